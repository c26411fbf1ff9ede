/*
 * Removes a key and everything below it by filtering the lines of the hive file, without building
 * a tree. It works under the same .lock file as the writers in registry.cpp and does not touch
 * their cached copy, which is refreshed when load_hive next sees different text. KeyPath picks out
 * the key lines, and the value lines after one share its fate.
 */
#include "platform/registry_tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/atomic_file.h"

namespace plat {

namespace {

// More lenient than the strict parser of registry.cpp: a '%' without two hex digits after it is
// kept as it stands.
std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const std::string hex = s.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(hex.c_str(), &end, 16);
            if (hex.size() == 2 && *end == 0) {
                out += char(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The path of a "key =<path> <time>" line, unescaped; false for other lines.
bool KeyPath(const std::string& line, std::string& path) {
    // The path ends at the first blank after the 5 characters of "key =", because blanks inside a
    // path are written as %20.
    if (line.rfind("key =", 0) != 0) return false;
    const std::size_t blank = line.find(' ', 5);
    path = Unescape(line.substr(5, blank == std::string::npos ? std::string::npos : blank - 5));
    return true;
}

} // namespace

uint32_t reg_delete_tree(HKEY root, const char* subKey) {
    const char* hive = root == HKEY_CURRENT_USER    ? "current_user"
                       : root == HKEY_LOCAL_MACHINE ? "local_machine"
                                                    : nullptr;
    // Only the two predefined keys are accepted here, not handles from reg_open_key.
    if (!hive) return kErrInvalidHandle;
    std::string target = subKey ? subKey : "";
    while (!target.empty() && target.back() == '\\')
        target.pop_back();
    // An empty path would mean the whole hive, which is refused.
    if (target.empty()) return kErrAccessDenied;
    const std::string folder = registry_folder();
    const std::string lockName = folder + "/" + hive + ".lock";
    const int fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return from_errno(errno);
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const std::string file = folder + "/" + hive + ".reg";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ::close(fd);
        return kErrFileNotFound;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string wanted = Lower(target);
    std::istringstream lines(text.str());
    std::string line, out, path;
    bool dropping = false, found = false;
    while (std::getline(lines, line)) {
        if (KeyPath(line, path)) {
            const std::string p = Lower(path);
            // The added backslash keeps siblings apart: deleting "Software\App" also drops
            // "software\app\x" but keeps "software\apple". The flag holds until the next key line,
            // which takes the values along.
            dropping = p == wanted || p.rfind(wanted + "\\", 0) == 0;
            found = found || dropping;
        }
        if (!dropping) out += line + "\n";
    }
    // The file is rewritten only if a key matched, and before close releases the lock.
    uint32_t rc = found ? replace_file_contents(file, out) : kErrFileNotFound;
    ::close(fd);
    return rc;
}

} // namespace plat
