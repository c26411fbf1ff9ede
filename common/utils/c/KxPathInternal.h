#pragma once
// Private helpers of the path, folder and file modules: separators, bounded
// copies, the system's wildcard matching and folder listings.
//
// Paths are written with '/'; what the modules read may also use '\' (paths
// from configuration files), so both count as separators everywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxsup::detail {

// The system's path limit, terminator included.
constexpr std::size_t kMaxPath = 260;

inline bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Index of the last separator, or npos.
std::size_t LastSep(const std::string& path);
const char* LastSep(const char* path);

// Copies at most size - 1 characters and terminates (size 0: nothing).
void CopyBounded(char* out, std::size_t size, const std::string& text);

// Joins a folder and a name with one '/' (none added when the folder is
// empty or already ends in a separator).
std::string JoinPath(const std::string& folder, const std::string& name);

// The system's wildcard match of a file name: '*' any run, '?' one
// character, letter case ignored; a pattern ending in ".*" also matches
// names without a dot ("*.*" and "?*.*" match every name).
bool WildcardMatch(const char* pattern, const char* name);
bool HasWildcard(const std::string& text);

// One entry of a folder listing, as lstat sees it (links are not followed).
struct DirEntry {
    std::string name;
    bool isDir = false; // a real folder, not a link to one
    bool isLink = false;
    uint64_t size = 0; // regular files only
    uint32_t mode = 0;
};

// The entries of a folder (without "." and ".."), in name order ignoring
// case. False with the last error set when the folder cannot be read.
bool ListFolder(const std::string& folder, std::vector<DirEntry>& out);

// The pseudo attributes the system reports for an entry: 0x01 read-only,
// 0x10 folder, 0x80 normal, 0x400 link.
uint32_t EntryAttributes(const DirEntry& entry);

} // namespace kxsup::detail
