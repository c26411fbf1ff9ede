// Text fitting, path splitting and folder helpers.
#include "KxPaths.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KxMonitor.h"
#include "KxPathInternal.h"
#include "platform/error.h"

namespace kxsup {

using detail::CopyBounded;
using detail::IsSep;
using detail::kMaxPath;

namespace {

// Longest piece of a caller's path or text that the functions below copy; the rest is cut off
// silently.
constexpr std::size_t kQuotedCopy = 263;

std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

// A copy of the path without its quotes (when it holds any).
std::string Unquoted(const char* path) {
    std::string copy = Text(path).substr(0, kQuotedCopy);
    if (copy.find('"') != std::string::npos) {
        std::vector<char> buffer(copy.begin(), copy.end());
        buffer.push_back('\0');
        // StripQuotes edits in place, hence the terminated, writable buffer.
        StripQuotes(buffer.data());
        copy = buffer.data();
    }
    return copy;
}

// stat follows links, so a link whose target is gone counts as missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cuts the path at its last separator; the root folder keeps its '/'.
bool CutAtLastSep(std::string& path) {
    const std::size_t sep = detail::LastSep(path);
    if (sep == std::string::npos) return false;
    // "/a/b" becomes "/a" and "/usr" becomes "/". The path "/" itself stays as it is and still
    // returns true, so a caller that loops must test for it.
    path.erase(sep == 0 ? 1 : sep);
    return true;
}

// One result shared by the whole process. A search that finds nothing leaves the previous one in
// place.
std::string g_foundFile;

// The folder must end in a separator, since names are appended to it directly. The length limit
// also bounds how deep the recursion goes.
bool SearchThisDirectory(const std::string& folder, const std::string& name) {
    if (folder.size() + name.size() > kMaxPath) return false;
    std::vector<detail::DirEntry> entries;
    // A folder that cannot be read ends this branch alone; the caller goes on with the next
    // subfolder.
    if (!detail::ListFolder(folder, entries)) return false;
    for (const detail::DirEntry& e : entries) {
        if (detail::WildcardMatch(name.c_str(), e.name.c_str())) {
            g_foundFile = folder + name;
            return true;
        }
    }
    // Subfolders come after every entry of this folder has been tested, so a match higher up wins
    // over one further down the same branch. Links to folders have isDir false and are not
    // entered, which keeps link loops out.
    for (const detail::DirEntry& e : entries) {
        if (e.isDir && SearchThisDirectory(folder + e.name + "/", name)) return true;
    }
    return false;
}

} // namespace

// Makes the text exactly width characters, padding with blanks or replacing the middle by dots, so
// the buffer must hold width + 1 bytes. Below 7 there would be no room for three characters, the
// dots and a tail.
int32_t Fit_String(char* text, int32_t width) {
    if (!text || width < 7) return 0;
    const std::size_t len = std::strlen(text);
    const std::size_t w = static_cast<std::size_t>(width);
    if (len < w) {
        std::memset(text + len, ' ', w - len);
    } else if (len > w) {
        // With width 10, "abcdefghijkl" keeps "abc", the dots and a tail of 4: "abc...ijkl". The
        // tail starts at index 7 or later because len > w, so writing the dots to 3 to 5 first
        // does not damage it; memmove copes with the overlap.
        const std::size_t tail = w - 6;
        std::memcpy(text + 3, "...", 3);
        std::memmove(text + 6, text + len - tail, tail);
    }
    text[w] = '\0';
    p("Fit_String (%s )\n", text);
    return 1;
}

int32_t FitTextToWidthWith(KxTextMeasureFn measure, void* context, char* text, int32_t largest,
                           int32_t width) {
    if (!measure || !text) return 0;
    // Four units of the measure are kept free, also for text that is returned unchanged.
    const int32_t room = width - 4;
    const int32_t len = static_cast<int32_t>(std::strlen(text));
    if (measure(context, text, len) <= room) return 1;
    const int32_t dots = measure(context, "...", 3);
    std::string copy(text, std::min<std::size_t>(static_cast<std::size_t>(len), kQuotedCopy));
    int32_t result = 0;
    // Drops one character at a time until the rest plus dots fits both the room and largest. At
    // one unit per character, width 14 and largest 20, a text of 12 is cut to 7 characters plus
    // "...", which fills the room of 10.
    while (!copy.empty()) {
        copy.pop_back();
        if (copy.empty()) break;
        const int32_t n = static_cast<int32_t>(copy.size());
        if (measure(context, copy.c_str(), n) + dots <= room && n + 3 <= largest) {
            result = 1;
            break;
        }
    }
    // When no prefix fits, the text becomes just "..." and the result is 0, so the buffer needs at
    // least four bytes even then.
    copy += "...";
    std::memcpy(text, copy.c_str(), copy.size() + 1);
    return result;
}

// The buffer must hold 4096 bytes whatever the width, because CopyBounded is given that size.
// Placement 1 puts the dots in front, 2 at the end, 3 after the first separator; any other value
// copies the text unfitted and returns 0.
int32_t FitPathToWidthWith(KxTextMeasureFn measure, void* context, const char* path, char* out,
                           int32_t width, int32_t placement) {
    constexpr std::size_t kFitted = 4096;
    if (!measure || !out) return 0;
    // Leaves room for the three dots and the terminator: 4092 + 3 + 1 = 4096.
    std::string text = Text(path).substr(0, kFitted - 4);
    auto fits = [&](const std::string& s) {
        return measure(context, s.c_str(), static_cast<int32_t>(s.size())) <= width;
    };
    if (fits(text) || placement < 1 || placement > 3) {
        CopyBounded(out, kFitted, text);
        return (placement >= 1 && placement <= 3) ? 1 : 0;
    }
    const std::size_t first = text.find_first_of("/\\");
    // With no separator to put the dots behind, they go to the end.
    if (placement == 3 && first == std::string::npos) placement = 2;
    if (placement == 1) {
        text = "..." + text;
        while (!fits(text) && text.size() > 3)
            text.erase(3, 1);
    } else if (placement == 2) {
        text += "...";
        while (!fits(text) && text.size() > 3)
            text.erase(text.size() - 4, 1);
    } else {
        // For "/home/user/file" the text starts as "/...home/user/file" with at = 4. The rounds
        // then give "/.../user/file", "/.../file" and at last "/...", stopping at the first that
        // fits.
        const std::size_t at = first + 4; // right after the ellipsis
        text = text.substr(0, first + 1) + "..." + text.substr(first + 1);
        while (!text.empty() && !fits(text) && text.size() > at) {
            // Searching from at + 1 steps over the separator that stands at `at` after the first
            // round, so each round removes at least one character.
            const std::size_t next = text.find_first_of("/\\", at + 1);
            if (next == std::string::npos)
                text.erase(at);
            else
                text.erase(at, next - at);
        }
    }
    CopyBounded(out, kFitted, text);
    return 1;
}

// The dot is looked for after the last separator, so dots in folder names do not matter:
// "/a.b/report.tar.gz" gives "report.tar", and ".profile" gives an empty name. The output buffer
// must hold kMaxPath bytes.
void Get_FileName(char* out, const char* path) {
    if (!out) return;
    const std::string whole = Text(path);
    p("Get_FileName ( %s ) \n", whole.c_str());
    const std::size_t sep = detail::LastSep(whole);
    std::string name = sep == std::string::npos ? whole : whole.substr(sep + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    CopyBounded(out, kMaxPath, name);
    p("FileName = %s \n", out);
}

// Returns the bytes the name needs with its terminator, 6 for "/a/b.txt". Either output may be
// null, so a call can ask for the size alone; one that is given must hold kMaxPath bytes.
int32_t ParseFilePath(const char* path, char* dir, char* name) {
    const std::string whole = Text(path);
    const std::size_t sep = detail::LastSep(whole);
    const std::string file = sep == std::string::npos ? whole : whole.substr(sep + 1);
    if (name) CopyBounded(name, kMaxPath, file);
    if (dir)
        CopyBounded(dir, kMaxPath, sep == std::string::npos ? std::string() : whole.substr(0, sep));
    return static_cast<int32_t>(std::min(file.size(), kMaxPath - 1)) + 1;
}

void DitchTheDir(char* path) {
    if (!path) return;
    if (const char* sep = detail::LastSep(path))
        std::memmove(path, sep + 1, std::strlen(sep + 1) + 1);
}

// Cuts in place at the last separator, which goes too: "/a/b" becomes "/a", but "/a" becomes an
// empty text, unlike in CutAtLastSep.
int32_t GetTheDir(char* path) {
    if (!path) return 0;
    char* sep = const_cast<char*>(detail::LastSep(path));
    if (!sep) return 0;
    *sep = '\0';
    return 1;
}

// The result is either the buffer or the name pointer itself, so callers must use the return
// value: the buffer is left untouched when there is nothing to remove or the name is too long.
const char* RemoveFileExtn(const char* name, char* buffer) {
    if (!name) return name;
    const std::size_t len = std::strlen(name);
    if (len < 1 || len > kMaxPath || !buffer) return name;
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name) return name;
    const std::size_t keep = static_cast<std::size_t>(dot - name);
    std::memcpy(buffer, name, keep);
    buffer[keep] = '\0';
    return buffer;
}

// Lowers the name but not the extension, which must come in lower case and with its dot: "A.TXT"
// matches ".txt" but not ".TXT" or "txt".
int32_t CheckFileExtn2(const char* name, const char* extension) {
    if (!name || !*name || !extension) return 0;
    std::string lower = Text(name).substr(0, kMaxPath - 1);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t dot = lower.rfind('.');
    if (dot == std::string::npos) return 0;
    return lower.compare(dot, std::string::npos, extension) == 0 ? 1 : 0;
}

// Compares plain endings without regard to case; the ending needs no dot, and an empty one matches
// every name.
int32_t CheckFileExtn3(const char* name, const char* ending) {
    if (!name || !ending) return 0;
    const std::size_t n = std::strlen(name);
    const std::size_t e = std::strlen(ending);
    if (n < e) return 0;
    return ::strcasecmp(name + n - e, ending) == 0 ? 1 : 0;
}

// Drops the leading quotes, then cuts at the next one, so anything after a closing quote goes as
// well: "/a b" in quotes followed by -x leaves /a b.
void StripQuotes(char* text) {
    if (!text || !std::strchr(text, '"')) return;
    std::size_t lead = 0;
    while (text[lead] == '"')
        ++lead;
    std::memmove(text, text + lead, std::strlen(text + lead) + 1);
    if (char* close = std::strchr(text, '"')) *close = '\0';
}

// Anything stat finds that is not a folder counts, devices and pipes included. The path may be
// quoted.
int32_t FileExists(const char* path) {
    struct stat st {};
    const std::string clean = Unquoted(path);
    return (!clean.empty() && ::stat(clean.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ? 1 : 0;
}

int32_t DirExists(const char* path) {
    return IsFolder(Unquoted(path)) ? 1 : 0;
}

int32_t DirFormatCorrect(const char* path) {
    return (path && path[0] == '/') ? 1 : 0;
}

// Walks up until something exists: for "/usr/new/deep" with just "/usr" present, the result is
// "/usr". A relative path whose first part does not exist runs out of separators and returns 0
// with an empty output.
int32_t Get_ExistingDirRoot(const char* path, char* out) {
    if (!out) return 0;
    std::string root = Text(path).substr(0, kQuotedCopy);
    CopyBounded(out, kMaxPath, root);
    while (!Exists(root)) {
        // The test for "/" is needed because cutting it succeeds without shortening it, which
        // would loop forever.
        if (root == "/" || !CutAtLastSep(root)) {
            out[0] = '\0';
            return 0;
        }
    }
    // A file: its folder, when the path names one.
    if (!IsFolder(root) && !CutAtLastSep(root)) {
        out[0] = '\0';
        return 0;
    }
    CopyBounded(out, kMaxPath, root);
    return 1;
}

int32_t CreateDirectory_Multiple(const char* path, uint32_t* error) {
    std::string target = Unquoted(path);
    // Without its trailing separators the target can be compared by length with the root found
    // below; a lone "/" is kept.
    while (target.size() > 1 && IsSep(target.back()))
        target.pop_back();
    char rootBuffer[kMaxPath];
    if (target.empty() || !Get_ExistingDirRoot(target.c_str(), rootBuffer)) {
        if (error) *error = 1018;
        return 0;
    }
    std::string root = rootBuffer;
    // The root is the target or a folder above it, so equal length means the folder is already
    // there.
    if (root.size() >= target.size()) return 1;
    // Each further level in turn: the root extended up to the next separator.
    std::size_t at = root.size();
    // From "/usr" to "/usr/a/b" this makes "/usr/a", then "/usr/a/b". When a level fails, those
    // made before it stay.
    while (at < target.size()) {
        while (at < target.size() && IsSep(target[at]))
            ++at;
        std::size_t next = at;
        while (next < target.size() && !IsSep(target[next]))
            ++next;
        const std::string level = target.substr(0, next);
        // Checking first lets a level that has appeared meanwhile pass; a plain file of that name
        // makes mkdir fail and ends the call.
        if (!IsFolder(level) && ::mkdir(level.c_str(), 0777) != 0) {
            const uint32_t code = plat::set_last_error_from_errno();
            if (error) *error = code;
            return 0;
        }
        at = next;
    }
    return 1;
}

// Rewrites the path in place, and size is that of the whole buffer. Just the folder has to exist;
// the last name is appended unresolved, so a new file's name works too. Every failure leaves the
// path unchanged.
int32_t GetFullFileName(char* path, uint32_t size) {
    if (!path || size == 0) return 0;
    const std::string whole(path, strnlen(path, size));
    const std::size_t sep = detail::LastSep(whole);
    if (sep == std::string::npos) return 0;
    const std::string folder = sep == 0 ? std::string("/") : whole.substr(0, sep);
    const std::string name = whole.substr(sep + 1);
    // The folder is resolved by name, never by entering it: the process's
    // current folder belongs to every thread.
    if (!IsFolder(folder) || ::access(folder.c_str(), X_OK) != 0) return 0;
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return 0;
    std::string full = detail::JoinPath(resolved, name);
    // These names stand for folders, so they are resolved as well: "/a/b/.." becomes "/a" when no
    // links are involved.
    if (name == "." || name == "..") {
        if (!::realpath(full.c_str(), resolved)) return 0;
        full = resolved;
    }
    if (full.size() + 1 > size) return 0;
    std::memcpy(path, full.c_str(), full.size() + 1);
    return 1;
}

int32_t FindFirstFileAnywhere(const char* name, const char* folder) {
    if (!name || !*name || !folder || !*folder) return 0;
    std::string start = Text(folder).substr(0, kQuotedCopy);
    // SearchThisDirectory appends names directly and relies on this separator.
    if (!IsSep(start.back())) start += '/';
    return SearchThisDirectory(start, name) ? 1 : 0;
}

// The pointer refers to the shared result, so copy the text before the next search, which may
// replace it.
const char* FoundFile() {
    return g_foundFile.c_str();
}

} // namespace kxsup
