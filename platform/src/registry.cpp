/*
 * Keeps keys and typed values in one text file per hive and serves them through handles. A handle
 * holds a hive number, a path and rights but no pointer into the tree, so an operation on a key
 * takes g_lock, resolves the handle, lets load_hive refresh the tree from the file and walks the
 * path again. A change also takes the hive's HiveWriteLock, repeats the lookup, edits the tree and
 * writes the whole hive back through store_hive. A Node pointer is therefore good only until the
 * next load_hive call and only while g_lock is held.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/runtime.h"
#include "ascii_name.h"

namespace plat {

// An open key: which root, the names of the path as stored, and its rights.
struct RegistryKey {
    // Indexes g_cache and kHiveFile directly, so it must be kCurrentUser or kLocalMachine.
    int hive = 0;
    // Names rather than a Node pointer, because load_hive frees the whole tree when it parses a
    // changed file. A key that is deleted and created again is found again through the same
    // handle.
    std::vector<std::string> path;
    // Stored as the caller of open or create passed it; node_of compares it with what each
    // operation needs.
    uint32_t access = 0;
};

namespace {

// Must be the first line of a non-empty hive file. Changing it makes parse_hive reject the files
// already written.
constexpr std::string_view kHeader = "plate-registry 1";

// The values index kHiveFile and g_cache, so the order here and the order of the file names have
// to change together.
enum Hive { kCurrentUser = 0, kLocalMachine = 1, kHiveCount = 2 };
// Base names of the .reg and .lock files. reg_delete_tree spells the same names on its own, and
// the two must agree or they would lock and edit different files.
constexpr const char* kHiveFile[kHiveCount] = {"current_user", "local_machine"};

// --- the tree -------------------------------------------------------------

struct Value {
    // May be empty: reg_set_value stores a null name as the empty name, and it is looked up like
    // the others.
    std::string name;
    unsigned long type = REG_NONE;
    // Raw bytes, zeros included. The type is kept beside them and does not change how they are
    // stored.
    std::string data;
};

using detail::ascii_folded;
using detail::same_ascii_name;

// One key. The map is keyed by the folded name so that lookups find a key under another spelling,
// while `name` keeps the spelling it was created with for output and enumeration.
struct Node {
    std::string name;
    FileTime lastWrite = 0;
    // Kept in order of insertion, which is both the order in the file and the index order of
    // reg_enum_value.
    std::vector<Value> values;
    std::map<std::string, std::unique_ptr<Node>> children; // by folded name

    Node* child(std::string_view n) const {
        const auto it = children.find(ascii_folded(n));
        return it == children.end() ? nullptr : it->second.get();
    }
    // A linear search by folded comparison. The pointer goes stale when something is added to
    // `values`.
    Value* value(std::string_view n) {
        for (auto& v : values)
            if (same_ascii_name(v.name, n)) return &v;
        return nullptr;
    }
};

// --- escaping ---------------------------------------------------------------

bool plain_byte(unsigned char c) {
    // Blanks, control bytes and bytes above '~' are not plain, so an escaped token cannot contain
    // the blank or newline that separates tokens and lines. '%' and '=' are left out because the
    // format uses them itself. The backslash is plain, so paths stay readable in the file.
    return c >= '!' && c <= '~' && c != '%' && c != '=';
}

// Writes a token that begins with '=', so that an empty string still gives a token for
// split_blanks to find. For example "A b" becomes "=A%20b", and the byte 0xE9 becomes "%E9" from
// its halves 14 and 9.
void escape_into(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    out += '=';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (plain_byte(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reverses escape_into and is strict about it: a missing '=', a byte that should have been escaped
// or a broken %XX fails the token. `out` may hold a partial result after a failure.
bool unescape(std::string_view token, std::string& out) {
    if (token.empty() || token[0] != '=') return false;
    out.clear();
    for (size_t i = 1; i < token.size(); ++i) {
        const char c = token[i];
        if (c != '%') {
            if (!plain_byte(static_cast<unsigned char>(c))) return false;
            out += c;
            continue;
        }
        // Both digits must lie inside the token. In "=%41" the '%' is at 1 and the size is 4, so 3
        // >= 4 is false and the digits are read; in "=%4" it is 3 >= 3 and the token fails.
        if (i + 2 >= token.size()) return false;
        const int hi = hex_digit(token[i + 1]);
        const int lo = hex_digit(token[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Accepts a token only if it is a decimal number from end to end. "12x" fails because parsing
// stops before the end, and a number too large for 64 bits fails through `ec`.
bool parse_number(std::string_view token, uint64_t& out) {
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    return ec == std::errc() && end == token.data() + token.size() && !token.empty() &&
           token[0] != '-' && token[0] != '+';
}

// The parts are views into `line` and must not outlive its text. Runs of blanks count as one
// separator.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start) parts.push_back(line.substr(start, i - start));
    }
    return parts;
}

// Drops empty names, so a leading, trailing or doubled backslash makes no difference, and an empty
// path gives no parts, which stands for the starting key itself.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The last name has no backslash after it; `end` is then the size, and start = size + 1 ends
    // the loop.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// --- reading and writing a hive file ---------------------------------------

std::unique_ptr<Node> parse_hive(std::string_view text) {
    // Returns null for text that breaks the format anywhere, so a damaged file is refused as a
    // whole instead of being loaded in part and later written back with the rest lost.
    auto root = std::make_unique<Node>();
    // An empty file counts as an empty hive and needs no header.
    if (text.empty()) return root;
    // The key that the following value lines belong to. It is null until the first key line, so a
    // value line before that is an error.
    Node* current = nullptr;
    size_t pos = 0;
    bool first = true;
    std::string name, data;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // Lets a file with CRLF line ends load; it runs before the header check so that the header
        // passes too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            if (line != kHeader) return nullptr;
            first = false;
            continue;
        }
        if (line.empty()) continue;
        const auto parts = split_blanks(line);
        if (parts[0] == "key" && parts.size() == 3) {
            uint64_t time = 0;
            if (!unescape(parts[1], name) || !parse_number(parts[2], time)) return nullptr;
            Node* node = root.get();
            // Keys missing on the way are created, so a file need not list parents first. They
            // keep a time of 0 until a key line of their own sets it. The root's own line has an
            // empty path, gives no parts and stays at the root.
            for (const auto& part : split_path(name)) {
                if (part.size() > kMaxKeyNameLength) return nullptr;
                Node* next = node->child(part);
                if (!next) {
                    auto made = std::make_unique<Node>();
                    made->name = part;
                    next = made.get();
                    node->children.emplace(ascii_folded(part), std::move(made));
                }
                node = next;
            }
            node->lastWrite = time;
            current = node;
        } else if (parts[0] == "value" && parts.size() == 4 && current) {
            uint64_t type = 0;
            if (!unescape(parts[1], name) || !parse_number(parts[2], type) || type > 0xFFFFFFFFu ||
                !unescape(parts[3], data))
                return nullptr;
            // A repeated value line under one key replaces the earlier one, so names stay unique
            // within a key.
            if (Value* v = current->value(name)) {
                v->type = static_cast<unsigned long>(type);
                v->data = data;
            } else {
                current->values.push_back({name, static_cast<unsigned long>(type), data});
            }
        } else {
            return nullptr;
        }
    }
    return root;
}

// Writes a key, then its values, then its subkeys, since value lines belong to the key line last
// seen. Each key line carries the full path, which reg_delete_tree relies on to judge every key
// line by itself.
void write_node(std::string& out, const Node& node, const std::string& path) {
    out += "key ";
    escape_into(out, path);
    out += ' ';
    out += std::to_string(node.lastWrite);
    out += '\n';
    for (const auto& v : node.values) {
        out += "value ";
        escape_into(out, v.name);
        out += ' ';
        out += std::to_string(v.type);
        out += ' ';
        escape_into(out, v.data);
        out += '\n';
    }
    // The root has an empty path, so its children are written as "Software" and not with a leading
    // backslash; one level down the path becomes "Software\App".
    for (const auto& [key, child] : node.children)
        write_node(out, *child, path.empty() ? child->name : path + '\\' + child->name);
}

std::string serialise(const Node& root) {
    std::string out(kHeader);
    out += '\n';
    write_node(out, root, std::string());
    return out;
}

// --- the files and their in-process copies ----------------------------------

struct CachedHive {
    std::string file;
    bool present = false; // the file existed when it was read
    std::string text;     // its content, to notice a change by another process
    std::unique_ptr<Node> root;
};

std::mutex g_lock; // guards everything below and every tree operation
CachedHive g_cache[kHiveCount];
// The live handles. A pointer is looked up here before it is dereferenced, so a closed or foreign
// handle is rejected without touching its memory.
std::unordered_set<RegistryKey*> g_handles;

std::string hive_path(int hive) {
    return registry_folder() + "/" + kHiveFile[hive] + ".reg";
}

bool read_fd(int fd, std::string& out) {
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal may interrupt the read before it gets data; trying again keeps that from
            // looking like a failed file.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Brings the copy of a hive up to date with its file; g_lock held. Returns 0,
// kErrBadDb for a file that is not a registry file, or the read error. The
// file is read on every call (it is small, and its content is the only
// reliable sign of a change by another process); it is parsed again only when
// it changed.
uint32_t load_hive(int hive, Node*& root) {
    CachedHive& c = g_cache[hive];
    const std::string file = hive_path(hive);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return from_errno(errno);
        // A missing file is an empty hive, not an error. The copy is replaced if it came from
        // another folder, if the file was there before and has gone, or if a failed write dropped
        // it.
        if (c.file != file || c.present || !c.root) {
            c.file = file;
            c.present = false;
            c.text.clear();
            c.root = std::make_unique<Node>();
        }
        root = c.root.get();
        return 0;
    }
    std::string text;
    const bool ok = read_fd(fd, text);
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    if (!ok) return from_errno(err);
    // The path is compared as well because PLATE_REGISTRY_DIR is read on every call, and two
    // folders may hold files with equal text. Keeping the tree here also keeps existing Node
    // pointers good.
    if (c.file == file && c.present && c.root && c.text == text) {
        root = c.root.get();
        return 0;
    }
    auto parsed = parse_hive(text);
    if (!parsed) {
        // Dropping the copy keeps later calls from working on a tree that no longer matches the
        // file.
        c.root.reset();
        c.file.clear();
        return kErrBadDb;
    }
    c.file = file;
    c.present = true;
    c.text = std::move(text);
    c.root = std::move(parsed);
    root = c.root.get();
    return 0;
}

// Creates each missing parent in turn. The search starts at pos + 1 to step over a leading slash:
// "/a/b" first gives "/a", then finds no further slash and gives "/a/b". Folders that exist are
// passed over.
uint32_t make_folder(const std::string& folder) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return from_errno(errno);
    }
    return 0;
}

// Holds the exclusive cross-process lock of one hive for a change.
class HiveWriteLock {
public:
    explicit HiveWriteLock(int hive) {
        const std::string folder = registry_folder();
        error_ = make_folder(folder);
        if (error_) return;
        // The lock is on a file of its own beside the .reg file, and reg_delete_tree locks the
        // same name, so the two kinds of change wait for each other.
        const std::string name = folder + "/" + kHiveFile[hive] + ".lock";
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = from_errno(errno);
            return;
        }
        // Waits without a time limit, and callers hold g_lock meanwhile, so other calls in this
        // process that need g_lock wait as well.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = from_errno(errno);
                return;
            }
        }
    }
    ~HiveWriteLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the flock
    }
    HiveWriteLock(const HiveWriteLock&) = delete;
    HiveWriteLock& operator=(const HiveWriteLock&) = delete;
    // Must be checked after construction: when it is not 0 the lock is not held and nothing may be
    // changed.
    uint32_t error() const { return error_; }

private:
    int fd_ = -1;
    uint32_t error_ = 0;
};

// Writes the changed tree; on failure the copy is dropped so that the next
// call reads the file again. g_lock and the hive's write lock held.
uint32_t store_hive(int hive) {
    CachedHive& c = g_cache[hive];
    const std::string file = hive_path(hive);
    std::string text = serialise(*c.root);
    if (const uint32_t rc = replace_file_contents(file, text); rc != 0) {
        // The tree already holds the change that did not reach the file. Without this, load_hive
        // would find the text unchanged and serve the unsaved change.
        c.root.reset();
        c.file.clear();
        return rc;
    }
    c.file = file;
    c.present = true;
    c.text = std::move(text);
    return 0;
}

// --- handles -----------------------------------------------------------------

int predefined_hive(HKEY key) {
    if (key == HKEY_CURRENT_USER) return kCurrentUser;
    if (key == HKEY_LOCAL_MACHINE) return kLocalMachine;
    return -1;
}

// Root, path and rights of a handle; g_lock held.
bool resolve(HKEY key, int& hive, const std::vector<std::string>*& path, uint32_t& access) {
    // Predefined keys have no RegistryKey, so their path points to this empty list, which outlives
    // every call. For other handles `path` points into the handle and is good until it is closed.
    static const std::vector<std::string> kNone;
    const int h = predefined_hive(key);
    if (h >= 0) {
        hive = h;
        path = &kNone;
        access = KEY_ALL_ACCESS;
        return true;
    }
    if (!key || !g_handles.count(key)) return false;
    hive = key->hive;
    path = &key->path;
    access = key->access;
    return true;
}

// An empty path yields the root, and null means that some key on the way no longer exists.
Node* find_node(Node* root, const std::vector<std::string>& path) {
    Node* node = root;
    for (const auto& part : path) {
        node = node->child(part);
        if (!node) return nullptr;
    }
    return node;
}

// The node of an open handle with the rights asked for; g_lock held.
uint32_t node_of(HKEY key, uint32_t need, Node*& node, int* hiveOut = nullptr) {
    int hive = 0;
    const std::vector<std::string>* path = nullptr;
    uint32_t access = 0;
    if (!resolve(key, hive, path, access)) return kErrInvalidHandle;
    // All the rights in `need` must be present, not just one of them.
    if ((access & need) != need) return kErrAccessDenied;
    Node* root = nullptr;
    if (const uint32_t rc = load_hive(hive, root); rc != 0) return rc;
    node = find_node(root, *path);
    // The handle is open but its key is gone from the file, for instance after reg_delete_tree.
    if (!node) return kErrKeyDeleted;
    if (hiveOut) *hiveOut = hive;
    return 0;
}

// The same limit that parse_hive applies, so that a key accepted here can be loaded again later.
uint32_t valid_path(const std::vector<std::string>& parts) {
    for (const auto& p : parts)
        if (p.size() > kMaxKeyNameLength) return kErrInvalidParameter;
    return 0;
}

// The caller owns the handle and gives it back through reg_close_key, which deletes it. g_lock
// must be held for the insert.
HKEY new_handle(int hive, std::vector<std::string> path, uint32_t access) {
    auto* k = new RegistryKey{hive, std::move(path), access};
    g_handles.insert(k);
    return k;
}

} // namespace

// An empty variable counts as unset. The folder is worked out again on each call and is not
// created here; HiveWriteLock does that before the first change.
std::string registry_folder() {
    if (const char* dir = std::getenv("PLATE_REGISTRY_DIR"); dir && *dir) return dir;
    return user_config_dir() + "/plate-registry";
}

namespace {

// The key a path below an open key names; g_lock held.
struct Target {
    int hive = 0;
    // Points into the open handle or to resolve's empty list, so a Target must not outlive the
    // g_lock section it was filled in.
    const std::vector<std::string>* base = nullptr;
    uint32_t baseAccess = 0;
    std::vector<std::string> parts;
};

uint32_t target_of(HKEY root, const char* subKey, Target& t) {
    if (!resolve(root, t.hive, t.base, t.baseAccess)) return kErrInvalidHandle;
    // A null or empty subKey names the base key itself.
    t.parts = split_path(subKey ? subKey : "");
    return valid_path(t.parts);
}

// Walks from the target's base along its parts as far as they exist: `node`
// is the last key found, `path` its stored names, `matched` how many parts
// were found. g_lock held.
uint32_t walk(const Target& t, Node*& node, std::vector<std::string>& path, size_t& matched) {
    Node* top = nullptr;
    if (const uint32_t rc = load_hive(t.hive, top); rc != 0) return rc;
    node = find_node(top, *t.base);
    if (!node) return kErrKeyDeleted;
    // Both outputs are reset on each call, so reg_create_key can walk a second time with the same
    // variables.
    path = *t.base;
    for (matched = 0; matched < t.parts.size(); ++matched) {
        Node* next = node->child(t.parts[matched]);
        if (!next) break;
        node = next;
        // Takes the stored spelling and not the caller's, so the handle's path matches the tree.
        path.push_back(node->name);
    }
    return 0;
}

} // namespace

uint32_t reg_open_key(HKEY root, const char* subKey, uint32_t access, HKEY* out) {
    if (!out) return kErrInvalidParameter;
    *out = nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    Target t;
    if (const uint32_t rc = target_of(root, subKey, t); rc != 0) return rc;
    Node* node = nullptr;
    std::vector<std::string> path;
    size_t matched = 0;
    if (const uint32_t rc = walk(t, node, path, matched); rc != 0) return rc;
    if (matched < t.parts.size()) return kErrFileNotFound;
    *out = new_handle(t.hive, std::move(path), access);
    return 0;
}

uint32_t reg_create_key(HKEY root, const char* subKey, uint32_t access, HKEY* out, bool* created) {
    if (!out) return kErrInvalidParameter;
    *out = nullptr;
    if (created) *created = false;
    std::lock_guard<std::mutex> guard(g_lock);
    Target t;
    if (const uint32_t rc = target_of(root, subKey, t); rc != 0) return rc;
    Node* node = nullptr;
    std::vector<std::string> path;
    size_t matched = 0;
    // Look first without the write lock: opening an existing key writes nothing.
    if (const uint32_t rc = walk(t, node, path, matched); rc != 0) return rc;
    if (matched == t.parts.size()) {
        *out = new_handle(t.hive, std::move(path), access);
        return 0;
    }
    // Checked only once a key has to be made; opening an existing key through this function does
    // not need the right on the base.
    if ((t.baseAccess & KEY_CREATE_SUB_KEY) == 0) return kErrAccessDenied;

    HiveWriteLock lock(t.hive);
    if (lock.error()) return lock.error();
    // The file may have changed while the lock was awaited.
    if (const uint32_t rc = walk(t, node, path, matched); rc != 0) return rc;
    const FileTime now = file_time_now();
    // If another process made some of the keys during the wait, `matched` has grown and only the
    // rest are created. For "A\B\C" with A present, matched is 1, and B and C are added.
    for (size_t i = matched; i < t.parts.size(); ++i) {
        auto fresh = std::make_unique<Node>();
        fresh->name = t.parts[i];
        fresh->lastWrite = now;
        Node* next = fresh.get();
        node->children.emplace(ascii_folded(t.parts[i]), std::move(fresh));
        // Gaining a subkey counts as a change of the parent.
        node->lastWrite = now;
        node = next;
        path.push_back(node->name);
    }
    // All new keys go out in one write. When the second walk found everything there is nothing to
    // store, and the call becomes a plain open.
    if (matched < t.parts.size()) {
        if (const uint32_t rc = store_hive(t.hive); rc != 0) return rc;
    }
    if (created) *created = matched < t.parts.size();
    *out = new_handle(t.hive, std::move(path), access);
    return 0;
}

uint32_t reg_close_key(HKEY key) {
    // Predefined keys were never allocated, so closing them succeeds and does nothing.
    if (predefined_hive(key) >= 0) return 0;
    std::lock_guard<std::mutex> guard(g_lock);
    // Erasing first proves that the handle is live, so closing it twice gives an error and not a
    // second delete.
    if (!key || g_handles.erase(key) == 0) return kErrInvalidHandle;
    delete key;
    return 0;
}

// Only checks the handle: reg_create_key and reg_set_value write their change before they return,
// so nothing is pending.
uint32_t reg_flush_key(HKEY key) {
    std::lock_guard<std::mutex> guard(g_lock);
    int hive = 0;
    const std::vector<std::string>* path = nullptr;
    uint32_t access = 0;
    return resolve(key, hive, path, access) ? 0u : static_cast<uint32_t>(kErrInvalidHandle);
}

uint32_t reg_set_value(HKEY key, const char* name, unsigned long type, const void* data,
                       uint32_t size) {
    if (!data && size) return kErrNoaccess;
    const std::string valueName = name ? name : "";
    if (valueName.size() > kMaxValueNameLength) return kErrInvalidParameter;
    std::lock_guard<std::mutex> guard(g_lock);
    Node* node = nullptr;
    int hive = 0;
    // A first check before locking, so that a bad handle or a missing right fails without creating
    // the folder or waiting for the lock.
    if (const uint32_t rc = node_of(key, KEY_SET_VALUE, node, &hive); rc != 0) return rc;
    HiveWriteLock lock(hive);
    if (lock.error()) return lock.error();
    // The file may have changed while the lock was awaited.
    if (const uint32_t rc = node_of(key, KEY_SET_VALUE, node); rc != 0) return rc;
    std::string bytes(static_cast<const char*>(data), size);
    // An existing value keeps its place and its stored spelling; only type and bytes change.
    if (Value* v = node->value(valueName)) {
        v->type = type;
        v->data = std::move(bytes);
    } else {
        node->values.push_back({valueName, type, std::move(bytes)});
    }
    node->lastWrite = file_time_now();
    return store_hive(hive);
}

uint32_t reg_query_value(HKEY key, const char* name, unsigned long* type, void* data,
                         uint32_t* size) {
    if (data && !size) return kErrInvalidParameter;
    std::lock_guard<std::mutex> guard(g_lock);
    Node* node = nullptr;
    if (const uint32_t rc = node_of(key, KEY_QUERY_VALUE, node); rc != 0) return rc;
    const Value* v = node->value(name ? name : "");
    if (!v) return kErrFileNotFound;
    // Set before the size check, so the caller learns the type even when the buffer is too small.
    if (type) *type = v->type;
    if (!size) return 0;
    const auto needed = static_cast<uint32_t>(v->data.size());
    // With a null `data` this is skipped and the call succeeds with the size alone, which lets a
    // caller ask first and allocate next.
    if (data && *size < needed) {
        *size = needed;
        return kErrMoreData;
    }
    if (data) std::memcpy(data, v->data.data(), needed);
    *size = needed;
    return 0;
}

uint32_t reg_enum_key(HKEY key, uint32_t index, char* name, uint32_t* nameLength,
                      FileTime* lastWrite) {
    if (!name || !nameLength) return kErrInvalidParameter;
    std::lock_guard<std::mutex> guard(g_lock);
    Node* node = nullptr;
    if (const uint32_t rc = node_of(key, KEY_ENUMERATE_SUB_KEYS, node); rc != 0) return rc;
    // Callers count up from 0 until this result. The index follows the folded names in map order,
    // so adding or removing a key between calls can shift it.
    if (index >= node->children.size()) return kErrNoMoreItems;
    auto it = node->children.begin();
    std::advance(it, index);
    const Node& child = *it->second;
    const auto length = static_cast<uint32_t>(child.name.size());
    // On entry the length counts room for the final zero, on return it does not. "Run" needs 4 on
    // entry and reports 3, also on failure, so a caller that retries must add one.
    if (*nameLength < length + 1) {
        *nameLength = length;
        return kErrMoreData;
    }
    std::memcpy(name, child.name.c_str(), length + 1);
    *nameLength = length;
    if (lastWrite) *lastWrite = child.lastWrite;
    return 0;
}

uint32_t reg_enum_value(HKEY key, uint32_t index, char* name, uint32_t* nameLength,
                        unsigned long* type, void* data, uint32_t* dataSize) {
    if (!name || !nameLength || (data && !dataSize)) return kErrInvalidParameter;
    std::lock_guard<std::mutex> guard(g_lock);
    Node* node = nullptr;
    if (const uint32_t rc = node_of(key, KEY_QUERY_VALUE, node); rc != 0) return rc;
    if (index >= node->values.size()) return kErrNoMoreItems;
    const Value& v = node->values[index];
    const auto length = static_cast<uint32_t>(v.name.size());
    const auto bytes = static_cast<uint32_t>(v.data.size());
    // One check covers both buffers, and both sizes are reported before anything is copied, so a
    // caller can enlarge them together.
    if (*nameLength < length + 1 || (data && *dataSize < bytes)) {
        *nameLength = length;
        if (dataSize) *dataSize = bytes;
        return kErrMoreData;
    }
    std::memcpy(name, v.name.c_str(), length + 1);
    *nameLength = length;
    if (type) *type = v.type;
    if (data) std::memcpy(data, v.data.data(), bytes);
    if (dataSize) *dataSize = bytes;
    return 0;
}

uint32_t reg_query_info_key(HKEY key, RegKeyInfo* info) {
    if (!info) return kErrInvalidParameter;
    std::lock_guard<std::mutex> guard(g_lock);
    Node* node = nullptr;
    if (const uint32_t rc = node_of(key, KEY_QUERY_VALUE, node); rc != 0) return rc;
    // Filled apart from *info. The maximum name lengths leave out the final zero, so a buffer for
    // reg_enum_key needs maxSubKeyLength + 1.
    RegKeyInfo out;
    out.subKeys = static_cast<uint32_t>(node->children.size());
    for (const auto& [k, child] : node->children)
        out.maxSubKeyLength =
            std::max(out.maxSubKeyLength, static_cast<uint32_t>(child->name.size()));
    out.values = static_cast<uint32_t>(node->values.size());
    for (const auto& v : node->values) {
        out.maxValueNameLength =
            std::max(out.maxValueNameLength, static_cast<uint32_t>(v.name.size()));
        out.maxValueLength = std::max(out.maxValueLength, static_cast<uint32_t>(v.data.size()));
    }
    out.lastWrite = node->lastWrite;
    *info = out;
    return 0;
}

} // namespace plat
