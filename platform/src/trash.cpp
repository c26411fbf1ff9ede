// The freedesktop.org Trash. The info file is created exclusively first (it
// reserves the name), then the item is renamed into "files"; a failed rename
// removes the info file again.
#include "platform/trash.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {
namespace {

std::string parent_of(const std::string& path) {
    const std::size_t sep = path.find_last_of('/');
    if (sep == std::string::npos) return ".";
    return sep == 0 ? "/" : path.substr(0, sep);
}

std::string name_of(const std::string& path) {
    const std::size_t sep = path.find_last_of('/');
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Percent-escapes everything but unreserved characters and '/', as the
// Trash standard asks of the Path key.
std::string escape_path(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' ||
                          c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Creates a private folder or accepts an existing one that is a real
// folder of this user.
bool private_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool make_trash(const std::string& trash) {
    return private_dir(trash) && private_dir(trash + "/files") && private_dir(trash + "/info");
}

// The top folder of the file system that holds `folder`.
std::string mount_top(const std::string& folder) {
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return {};
    std::string top = resolved;
    struct stat st {};
    if (::stat(top.c_str(), &st) != 0) return {};
    const dev_t device = st.st_dev;
    while (top != "/") {
        const std::string up = parent_of(top);
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
        top = up;
    }
    return top;
}

// The Trash of the top folder, created when needed; empty when there is
// none that may be used.
std::string top_trash(const std::string& top) {
    const std::string uid = std::to_string(::getuid());
    const std::string base = top == "/" ? "" : top;
    struct stat st {};
    const std::string shared = base + "/.Trash";
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const std::string mine = shared + "/" + uid;
        if (make_trash(mine)) return mine;
    }
    const std::string own = base + "/.Trash-" + uid;
    return make_trash(own) ? own : std::string();
}

std::string deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Reserves a name in the Trash by creating its info file exclusively.
// Returns the name, or empty (errno set).
std::string reserve(const std::string& trash, const std::string& name, const std::string& info) {
    const std::size_t dot = name.find('.', 1);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (unsigned n = 1; n < 100000; ++n) {
        const std::string candidate = n == 1 ? name : stem + "." + std::to_string(n) + ext;
        const std::string info_path = trash + "/info/" + candidate + ".trashinfo";
        struct stat st {};
        if (::lstat((trash + "/files/" + candidate).c_str(), &st) == 0) continue;
        const int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        const ssize_t written = ::write(fd, info.data(), info.size());
        const bool ok = written == static_cast<ssize_t>(info.size()) && ::fsync(fd) == 0;
        const int saved = errno;
        ::close(fd);
        if (!ok) {
            ::unlink(info_path.c_str());
            errno = saved ? saved : EIO;
            return {};
        }
        return candidate;
    }
    errno = EEXIST;
    return {};
}

bool trash_into(const std::string& trash, const std::string& item, const std::string& shown_path) {
    const std::string info = "[Trash Info]\nPath=" + escape_path(shown_path) +
                             "\nDeletionDate=" + deletion_date() + "\n";
    const std::string name = reserve(trash, name_of(item), info);
    if (name.empty()) return false;
    if (::rename(item.c_str(), (trash + "/files/" + name).c_str()) != 0) {
        const int saved = errno;
        ::unlink((trash + "/info/" + name + ".trashinfo").c_str());
        errno = saved;
        return false;
    }
    return true;
}

} // namespace

std::string home_trash_dir() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::string(data) + "/Trash";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/share/Trash";
}

bool move_to_trash(const std::string& path) {
    std::string item = path;
    while (item.size() > 1 && item.back() == '/')
        item.pop_back();
    struct stat st {};
    if (item.empty() || ::lstat(item.c_str(), &st) != 0) {
        set_last_error_from_errno(item.empty() ? ENOENT : errno);
        return false;
    }
    // The original path: the real folder of the item joined with its own
    // name (a link keeps its own name).
    char folder[PATH_MAX];
    if (!::realpath(parent_of(item).c_str(), folder)) {
        set_last_error_from_errno();
        return false;
    }
    const std::string base = name_of(item);
    if (base == "." || base == "..") {
        set_last_error_from_errno(EINVAL);
        return false;
    }
    const std::string absolute =
        (std::string(folder) == "/" ? "" : std::string(folder)) + "/" + base;

    const std::string home = home_trash_dir();
    struct stat home_st {};
    const bool home_ready =
        make_trash(home) && ::stat(home.c_str(), &home_st) == 0 && home_st.st_dev == st.st_dev;
    if (home_ready) {
        if (trash_into(home, absolute, absolute)) return true;
        if (errno != EXDEV) {
            set_last_error_from_errno();
            return false;
        }
    }
    // Another file system: the Trash of its top folder, with the path
    // relative to that folder as the Trash standard allows.
    const std::string top = mount_top(folder);
    const std::string trash = top.empty() ? std::string() : top_trash(top);
    if (trash.empty()) {
        set_last_error_from_errno(errno ? errno : EXDEV);
        return false;
    }
    const std::string relative = top == "/" ? absolute.substr(1) : absolute.substr(top.size() + 1);
    if (!trash_into(trash, absolute, relative)) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

} // namespace plat
