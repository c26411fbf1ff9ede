/*
 * Keeps calibration sets, archives and logs as plain files in three folders under one root and
 * carries out the file commands that arrive as binary pages. command() decodes a page and lists,
 * makes, deletes, renames, selects or copies files. Listings wait in reply_ and files bound for
 * the host in host_out_, to be fetched in pieces by take_reply() and take_host_out(). A copy from
 * the host only opens the target; host_in() then appends the blocks. The result of the latest
 * command, load or block is kept in status_, and there is no locking here.
 */
#include "scsiengine/filestore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace scsisim {

namespace {

// The device codes stand in byte 0 of a five-byte file reference; byte 3 of the same reference
// gives the kind, which folder() turns into a path.
constexpr uint8_t kDeviceStore = 1;
constexpr uint8_t kDeviceHost = 2;
constexpr size_t kMaxName = 63;

// Names the bad-names knob puts into log and archive listings; a copy of
// one to the host serves this text.
const char* const kBadNames[] = {"../x.log", "a/b"};
// The array ends in a NUL that is not part of the file; copy() leaves it off with sizeof - 1.
const char kBadNameContent[] = "file with an unsafe name\r\n";

bool is_bad_name(const std::string& name) {
    for (const char* n : kBadNames)
        if (name == n) return true;
    return false;
}

// The NUL-terminated text at `at`; false when no NUL lies within the page.
bool read_text(const uint8_t* page, size_t size, size_t at, std::string& out, size_t& next) {
    // A start equal to `size` passes this test but finds no NUL, so it fails too. On success
    // `next` is the index just after the NUL, where the caller looks for the following field.
    if (at > size) return false;
    for (size_t i = at; i < size; ++i)
        if (page[i] == 0) {
            out.assign(reinterpret_cast<const char*>(page + at), i - at);
            next = i + 1;
            return true;
        }
    return false;
}

// Looser than good_name(): wildcards are allowed, and so is empty text, which matches() takes as
// "all names".
bool ascii_pattern(const std::string& s) {
    if (s.size() > kMaxName) return false;
    for (unsigned char ch : s)
        if (ch < 0x20 || ch >= 0x7F || ch == '/' || ch == '\\') return false;
    return true;
}

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads the whole file into memory. An empty file is a success with no bytes; false means that it
// could not be opened or a read failed.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

FileStore::FileStore(std::string root) : root_(std::move(root)) {
    // With no root the store is switched off, and the commands answer kFsNotSupported.
    if (root_.empty()) return;
    // Errors are not looked at here, since a constructor has no result to give; ready() tests
    // afterwards that the folders exist.
    std::error_code ec;
    for (const char* sub : {"sets", "archives", "logs"})
        fs::create_directories(fs::path(root_) / sub, ec);
}

bool FileStore::ready(std::string& error) const {
    if (root_.empty()) {
        error = "no file-store folder";
        return false;
    }
    std::error_code ec;
    for (const char* sub : {"sets", "archives", "logs"})
        if (!fs::is_directory(fs::path(root_) / sub, ec)) {
            error = "cannot make the file-store folder " + (fs::path(root_) / sub).string();
            return false;
        }
    return true;
}

// Accepts 1 to 63 printable ASCII characters that form a single path component. Separators and the
// two dot names are refused because callers join the name to a folder with "/", and they would
// lead out of it. Wildcards are kept for patterns.
bool FileStore::good_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
    for (unsigned char ch : name)
        if (ch < 0x20 || ch >= 0x7F || ch == '/' || ch == '\\' || ch == '*' || ch == '?')
            return false;
    return true;
}

// Compares without regard to case, and "*.*" also matches names that have no dot.
bool FileStore::matches(const std::string& pattern, const std::string& name) {
    if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
    // Iterative wildcard match with one back-tracking point.
    size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and lets it stand for nothing at first. On a later mismatch the
            // star takes one more character and the match resumes behind it. With "a*c" and "abac"
            // the star starts empty, grows to "b" and then "ba", after which "c" fits.
            star = p++;
            mark = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // The name is used up, so only stars, which can stand for nothing, may remain in the pattern.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Gives an empty string for an unknown kind. Callers that take the kind from a page must test for
// it, or the joined path would begin at the file system's root.
std::string FileStore::folder(uint8_t kind) const {
    switch (kind) {
    case kKindSet:
        return root_ + "/sets";
    case kKindArchive:
        return root_ + "/archives";
    case kKindLog:
        return root_ + "/logs";
    default:
        return {};
    }
}

// Lists regular files only and sorts them, because a directory is walked in no set order. The
// error-code forms keep a folder that cannot be read from throwing; the list is then short or
// empty.
std::vector<std::string> FileStore::names(uint8_t kind) const {
    std::vector<std::string> out;
    std::string dir = folder(kind);
    std::error_code ec;
    if (dir.empty()) return out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A record is a five-byte head with the kind in byte 3, the text and a NUL, so "log" takes 5 + 3 +
// 1 = 9 bytes.
void FileStore::add_record(uint8_t kind, const std::string& text) {
    const uint8_t header[5] = {0, 0, 0, kind, 0};
    reply_.insert(reply_.end(), header, header + 5);
    reply_.insert(reply_.end(), text.begin(), text.end());
    reply_.push_back(0);
}

// Walks the blocks that calibration_block() appended, each with an eight-byte little-endian head
// of id and size, and makes a line of text from the last fitting block with id 0. The fields
// inside the block are big-endian. A file that cannot be read, or has no such block, gives empty
// text.
std::string FileStore::filter_text(const std::string& set) const {
    std::vector<uint8_t> bytes;
    if (!read_file(folder(kKindSet) + "/" + set, bytes)) return {};
    std::string text;
    size_t at = 0;
    // `at` never passes the end, because a size larger than the rest stops the loop below; without
    // that the unsigned subtraction would wrap.
    while (bytes.size() - at >= 8) {
        uint32_t id = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                      static_cast<uint32_t>(bytes[at + 3]) << 24;
        uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 |
                        static_cast<uint32_t>(bytes[at + 7]) << 24;
        at += 8;
        if (size > bytes.size() - at) break;
        const uint8_t* b = bytes.data() + at;
        // 84 bytes are needed because the last field read covers bytes 80 to 83. That field is in
        // 1/256 steps, so 640 prints as 2.5000.
        if (id == 0 && size >= 84 && be32(b + 72) != 0) {
            char line[64];
            std::snprintf(line, sizeof line, "%d %.4f", static_cast<int32_t>(be32(b + 76)),
                          static_cast<int32_t>(be32(b + 80)) / 256.0);
            text = line;
        }
        at += size;
    }
    return text;
}

// Starts a new listing and throws away what was not yet fetched of the last one. Code 5 lists
// folders only, code 6 files only and code 4 both. Finding nothing is still kFsOk, with an empty
// reply.
uint8_t FileStore::list(uint8_t code, uint8_t kind, const std::string& pattern, bool bad_names) {
    reply_.clear();
    reply_at_ = 0;
    auto add_names = [&](uint8_t folder_kind, uint8_t record_kind) {
        for (const auto& n : names(folder_kind))
            if (matches(pattern, n)) add_record(record_kind, n);
        // The bad names are added whatever the pattern says, but not to the listing of sets.
        if (bad_names && folder_kind != kKindSet)
            for (const char* n : kBadNames)
                add_record(record_kind, n);
    };
    if (code >= 4 && code <= 6) {
        if (code != 6)
            for (const char* d : {"archives", "logs", "sets"})
                if (matches(pattern, d)) add_record(1, d);
        if (code != 5)
            for (uint8_t k : {kKindArchive, kKindLog, kKindSet})
                for (const auto& n : names(k))
                    if (matches(pattern, n)) add_record(2, n);
        return kFsOk;
    }
    if (code == 8) {
        add_names(kKindLog, kKindLog);
        return kFsOk;
    }
    // code 7: calibration data, by the kind asked for.
    if (kind == kKindArchive) {
        add_names(kKindArchive, kKindArchive);
    } else if (kind == kKindLog) {
        add_names(kKindLog, kKindLog);
    } else if (kind == kKindFilterText) {
        // Each set is followed at once by its filter line, if it has one, so the reader can pair
        // the two by order.
        for (const auto& n : names(kKindSet))
            if (matches(pattern, n)) {
                add_record(kKindSet, n);
                std::string filter = filter_text(n);
                if (!filter.empty()) add_record(kKindFilterText, filter);
            }
    } else {
        add_names(kKindSet, kKindSet);
    }
    return kFsOk;
}

// The device bytes choose between store to host, host to store and store to store; other pairs are
// a bad node. The references must hold at least four readable bytes, as the kind is in byte 3.
uint8_t FileStore::copy(const uint8_t* src, const std::string& src_name, const uint8_t* dst,
                        const std::string& dst_name, bool bad_names) {
    std::error_code ec;
    // A new copy ends the transfer from the host that an earlier one began.
    host_in_path_.clear();
    if (src[0] == kDeviceStore && dst[0] == kDeviceHost) {
        host_out_.clear();
        host_out_at_ = 0;
        // This must come before good_name(), which would refuse these names for their slash.
        if (bad_names && is_bad_name(src_name)) {
            host_out_.assign(kBadNameContent, kBadNameContent + sizeof kBadNameContent - 1);
            return kFsOk;
        }
        std::string dir = folder(src[3]);
        if (dir.empty()) return kFsBadPath;
        if (!good_name(src_name)) return kFsBadName;
        if (!fs::is_regular_file(dir + "/" + src_name, ec)) return kFsBadName;
        return read_file(dir + "/" + src_name, host_out_) ? kFsOk : kFsFailed;
    }
    if (src[0] == kDeviceHost && dst[0] == kDeviceStore) {
        std::string dir = folder(dst[3]);
        if (dir.empty()) return kFsBadPath;
        if (!good_name(dst_name)) return kFsBadName;
        // Makes the file, or empties one already there, before data arrives, so that host_in() can
        // simply append. Unlike a copy within the store, this direction replaces an existing file.
        std::ofstream out(dir + "/" + dst_name, std::ios::binary | std::ios::trunc);
        if (!out) return kFsFailed;
        host_in_path_ = dir + "/" + dst_name;
        return kFsOk;
    }
    if (src[0] == kDeviceStore && dst[0] == kDeviceStore) {
        std::string from = folder(src[3]), to = folder(dst[3]);
        if (from.empty() || to.empty()) return kFsBadPath;
        if (!good_name(src_name) || !good_name(dst_name)) return kFsBadName;
        if (!fs::is_regular_file(from + "/" + src_name, ec)) return kFsBadName;
        if (fs::exists(to + "/" + dst_name, ec)) return kFsExists;
        fs::copy_file(from + "/" + src_name, to + "/" + dst_name, ec);
        return ec ? kFsFailed : kFsOk;
    }
    return kFsBadNode;
}

// Copies all sets to the archives or back, replacing files of the same name and leaving others in
// the target alone. It stops at the first failure, and files copied by then stay.
uint8_t FileStore::archive_all(bool to_archive) {
    uint8_t from = to_archive ? kKindSet : kKindArchive;
    uint8_t to = to_archive ? kKindArchive : kKindSet;
    std::error_code ec;
    for (const auto& n : names(from)) {
        fs::copy_file(folder(from) + "/" + n, folder(to) + "/" + n,
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return kFsFailed;
    }
    return kFsOk;
}

uint8_t FileStore::command(const uint8_t* page, size_t size, bool bad_names) {
    // The work sits in a lambda so that each early return also lands in status_.
    status_ = [&]() -> uint8_t {
        if (root_.empty()) return kFsNotSupported;
        if (size < 7) return kFsFailed;
        uint8_t code = page[2];
        // These two codes use no name or reference, so they are dealt with before the length test
        // for the longer pages.
        if (code == 241 || code == 242) return archive_all(code == 241);
        if (size < 11) return kFsFailed;
        std::string first;
        size_t next = 0;
        // The page has its code in byte 2, a file reference in bytes 6 to 10 and the first name
        // from byte 11. `next` then marks where the fields after that name begin.
        if (!read_text(page, size, 11, first, next)) return kFsBadName;
        const uint8_t* ref = page + 6;
        switch (code) {
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            if (!ascii_pattern(first)) return kFsBadName;
            return list(code, ref[3], first, bad_names);
        case 9:
        case 13:
        case 240: {
            if (ref[0] != kDeviceStore) return kFsBadNode;
            if (ref[3] != kKindSet) return kFsBadPath;
            if (!good_name(first)) return kFsBadName;
            std::string path = folder(kKindSet) + "/" + first;
            std::error_code ec;
            bool exists = fs::is_regular_file(path, ec);
            // Making a set (9) needs a free name, while deleting (13) and selecting (240) need an
            // existing file.
            if (code == 9) {
                if (exists) return kFsExists;
                std::ofstream out(path, std::ios::binary);
                return out ? kFsOk : kFsFailed;
            }
            if (!exists) return kFsBadName;
            if (code == 240) {
                current_set_ = first;
                return kFsOk;
            }
            if (!fs::remove(path, ec)) return kFsFailed;
            // A deleted set must not stay current, as calibration_block() would bring it back by
            // appending to that name.
            if (current_set_ == first) current_set_.clear();
            return kFsOk;
        }
        case 12: {
            if (ref[0] != kDeviceStore) return kFsBadNode;
            std::string second;
            size_t end = 0;
            // The second name starts two bytes after the end of the first: with first name "a" its
            // NUL is at 12, next is 13 and the second name begins at 15.
            if (next + 2 > size || !read_text(page, size, next + 2, second, end)) return kFsBadName;
            if (!good_name(first) || !good_name(second)) return kFsBadName;
            std::string dir = folder(kKindSet);
            std::error_code ec;
            if (!fs::is_regular_file(dir + "/" + first, ec)) return kFsBadName;
            // Tested beforehand because a rename may silently replace an existing file.
            if (fs::exists(dir + "/" + second, ec)) return kFsExists;
            fs::rename(dir + "/" + first, dir + "/" + second, ec);
            if (ec) return kFsFailed;
            // Keeps the selection on the same file under its new name.
            if (current_set_ == first) current_set_ = second;
            return kFsOk;
        }
        case 14: {
            // The target's five-byte reference follows the first name directly. This test makes it
            // readable before copy() looks into dst, and the second name starts right behind it.
            if (next + 5 > size) return kFsFailed;
            const uint8_t* dst = page + next;
            std::string second;
            size_t end = 0;
            if (!read_text(page, size, next + 5, second, end)) return kFsBadName;
            return copy(ref, first, dst, second, bad_names);
        }
        default:
            return kFsNotSupported;
        }
    }();
    return status_;
}

// Uses the same page layout as command(), so byte 9 is the kind in the reference at byte 6. It
// only makes the set current; the file's contents are not read.
uint8_t FileStore::load_calibration(const uint8_t* page, size_t size) {
    status_ = [&]() -> uint8_t {
        if (root_.empty()) return kFsNotSupported;
        std::string name;
        size_t next = 0;
        if (size < 11 || !read_text(page, size, 11, name, next)) return kFsBadName;
        if (page[9] != kKindSet) return kFsBadPath;
        if (!good_name(name)) return kFsBadName;
        std::error_code ec;
        if (!fs::is_regular_file(folder(kKindSet) + "/" + name, ec)) return kFsBadName;
        current_set_ = name;
        return kFsOk;
    }();
    return status_;
}

// Hands out the listing in order and moves reply_at_ on. With 9 bytes left and a max of 4, the
// calls give 4, 4 and 1 bytes and then an empty vector.
std::vector<uint8_t> FileStore::take_reply(size_t max) {
    size_t n = std::min(max, reply_left());
    std::vector<uint8_t> out(reply_.begin() + static_cast<std::ptrdiff_t>(reply_at_),
                             reply_.begin() + static_cast<std::ptrdiff_t>(reply_at_ + n));
    reply_at_ += n;
    return out;
}

// Works like take_reply() on the file that copy() read into memory, so later changes to the file
// on disk do not reach the host.
std::vector<uint8_t> FileStore::take_host_out(size_t max) {
    size_t n = std::min(max, host_out_left());
    std::vector<uint8_t> out(host_out_.begin() + static_cast<std::ptrdiff_t>(host_out_at_),
                             host_out_.begin() + static_cast<std::ptrdiff_t>(host_out_at_ + n));
    host_out_at_ += n;
    return out;
}

// Appends one block to the file named by the last copy from the host, and fails if no such copy is
// open. The file is opened anew for each block, so nothing is held open between commands.
uint8_t FileStore::host_in(const uint8_t* data, size_t size) {
    if (root_.empty()) return status_ = kFsNotSupported;
    if (host_in_path_.empty()) return status_ = kFsFailed;
    std::ofstream out(host_in_path_, std::ios::binary | std::ios::app);
    if (out) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Flushing before the stream is tested brings out write errors that the buffer would hide. An
    // open that failed is reported the same way, as a full disk.
    out.flush();
    return status_ = out ? kFsOk : kFsDiskFull;
}

// Appends one block to a set, making the file if needed. The first 64 bytes of the data hold the
// set's name, and an empty name means the current set. These bytes are stored too, so the offsets
// in filter_text() count from the start of the name.
uint8_t FileStore::calibration_block(uint16_t id, const uint8_t* data, size_t size) {
    status_ = [&]() -> uint8_t {
        if (root_.empty()) return kFsNotSupported;
        if (size < 64) return kFsFailed;
        size_t len = 0;
        // The name may fill the field with no NUL, hence the bound. good_name() then refuses it,
        // as 64 is over the limit of 63.
        while (len < 64 && data[len])
            ++len;
        std::string name(reinterpret_cast<const char*>(data), len);
        if (name.empty()) name = current_set_;
        if (!good_name(name)) return kFsBadName;
        std::ofstream out(folder(kKindSet) + "/" + name, std::ios::binary | std::ios::app);
        uint8_t head[8];
        // Writes the head byte by byte, low byte first, so the file does not depend on the
        // machine. Id 0x0102 with 84 bytes gives 02 01 00 00 54 00 00 00.
        for (int i = 0; i < 4; ++i) {
            head[i] = static_cast<uint8_t>(static_cast<uint32_t>(id) >> (8 * i));
            head[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        }
        out.write(reinterpret_cast<const char*>(head), 8);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.flush();
        return out ? kFsOk : kFsDiskFull;
    }();
    return status_;
}

} // namespace scsisim
