/*
 * Finds separators, joins and copies paths, matches wildcards and lists folders for the other path
 * code. ListFolder builds each entry's path with JoinPath and records what lstat reports;
 * EntryAttributes later turns such a record into attribute bits without going back to the disk.
 * WildcardMatch puts one extra rule on top of the matcher MatchFrom. No state is kept here between
 * calls, but a folder that cannot be opened sets the platform's last error.
 */
#include "KxPathInternal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include "platform/error.h"

namespace kxsup::detail {

// Both '/' and '\' count as separators; npos means there is none.
std::size_t LastSep(const std::string& path) {
    return path.find_last_of("/\\");
}

const char* LastSep(const char* path) {
    const char* last = nullptr;
    for (const char* c = path; c && *c; ++c)
        if (IsSep(*c)) last = c;
    return last;
}

// Always terminates what it writes: with size 4, "abcdef" is stored as "abc". A null buffer or
// size 0 writes nothing.
void CopyBounded(char* out, std::size_t size, const std::string& text) {
    if (!out || size == 0) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// An empty folder returns the name alone, so it stays relative instead of becoming a path under
// the root.
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || IsSep(folder.back())) return folder + name;
    return folder + "/" + name;
}

namespace {

bool MatchFrom(const char* p, const char* n) {
    // Iterative match with one back-tracking point for the last '*'.
    const char* star = nullptr;
    // Where in the name the last '*' stops matching; each retry moves it one character on.
    const char* resume = nullptr;
    while (*n) {
        // Tested before the literal comparison, or a '*' in the name itself would use up the
        // pattern's '*' as a plain character.
        if (*p == '*') {
            star = p++;
            resume = n;
        } else if (*p == '?' || (*p && std::tolower(static_cast<unsigned char>(*p)) ==
                                           std::tolower(static_cast<unsigned char>(*n)))) {
            ++p;
            ++n;
        } else if (star) {
            // Lets the '*' take one more character and tries again. For "*ab" and "aab", 'b' fails
            // against the second 'a', so matching restarts at that 'a' and succeeds.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == '\0';
}

} // namespace

bool WildcardMatch(const char* pattern, const char* name) {
    if (!pattern || !name) return false;
    if (MatchFrom(pattern, name)) return true;
    const std::size_t len = std::strlen(pattern);
    // A pattern ending in ".*" also matches names without a dot: "*.*" fails on "README" at first,
    // then is retried as "*" and matches.
    if (len >= 2 && pattern[len - 2] == '.' && pattern[len - 1] == '*' && !std::strchr(name, '.')) {
        const std::string shorter(pattern, len - 2);
        return MatchFrom(shorter.c_str(), name);
    }
    return false;
}

bool HasWildcard(const std::string& text) {
    return text.find_first_of("*?") != std::string::npos;
}

// The list is cleared first, so a failed open leaves it empty.
bool ListFolder(const std::string& folder, std::vector<DirEntry>& out) {
    out.clear();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) {
        plat::set_last_error_from_errno();
        return false;
    }
    while (const dirent* d = ::readdir(dir)) {
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
        DirEntry e;
        e.name = d->d_name;
        struct stat st {};
        // lstat describes a link itself, so a link to a folder has isLink set and isDir false. An
        // entry whose lstat fails is still listed, with the defaults of DirEntry.
        if (::lstat(JoinPath(folder, e.name).c_str(), &st) == 0) {
            e.isDir = S_ISDIR(st.st_mode);
            e.isLink = S_ISLNK(st.st_mode);
            e.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
            e.mode = st.st_mode;
        }
        out.push_back(std::move(e));
    }
    ::closedir(dir);
    // Ignores case, then breaks ties by exact bytes ("A" before "a"), so the result does not
    // depend on the order readdir gives.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
        const int c = ::strcasecmp(a.name.c_str(), b.name.c_str());
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return true;
}

// Bits add up, and 0x80 is returned just when no other applies: a writable plain file gives 0x80,
// one without owner write permission gives 0x01.
uint32_t EntryAttributes(const DirEntry& entry) {
    uint32_t attributes = 0;
    if (entry.isDir) attributes |= 0x10;
    if (entry.isLink) attributes |= 0x400;
    if (!entry.isDir && !entry.isLink && !(entry.mode & S_IWUSR)) attributes |= 0x01;
    return attributes ? attributes : 0x80;
}

} // namespace kxsup::detail
