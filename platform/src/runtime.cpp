/*
 * Finds the per-user folders that the rest of the platform code uses. The runtime folder is
 * created on demand and handed out only after ensure_private_dir has checked its owner and mode,
 * with an empty string standing for failure; runtime_dir_info and runtime_dir_problem look at the
 * same path without creating it, to explain a refusal. The config and cache folders are only
 * computed, not created or checked.
 */
#include "platform/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/error.h"

namespace plat {

bool ensure_private_dir(const std::string& path) {
    if (path.empty()) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    // Creates the last folder of the path only. One that exists is no error here, since the checks
    // below decide whether it will do.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        set_last_error_from_errno();
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR
    // test.
    if (lstat(path.c_str(), &st) != 0) {
        set_last_error_from_errno();
        return false;
    }
    // A folder that someone else owns or may enter could hand our objects to
    // another user: refuse it rather than repair it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        set_last_error(kErrAccessDenied);
        return false;
    }
    return true;
}

namespace {

std::string runtime_dir_path() {
    std::string dir;
    if (const char* v = std::getenv("PLATE_RUNTIME_DIR"); v && *v) {
        dir = v;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = std::string(x) + "/plate";
    } else {
        dir = "/tmp/plate-" + std::to_string(static_cast<unsigned long>(geteuid()));
    }
    // With a slash at the end, lstat would follow a symbolic link instead of reporting it. The
    // size check keeps "/" itself.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

} // namespace

std::string runtime_dir() {
    const std::string dir = runtime_dir_path();
    if (!ensure_private_dir(dir)) return {};
    return dir;
}

std::string runtime_dir_problem(const RuntimeDirInfo& info) {
    // A missing folder is no problem, as runtime_dir creates it.
    if (!info.exists) return "";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", info.mode);
    if (!info.directory) return "it is not a folder";
    if (!info.owned) return "it belongs to another user";
    // The order matters, as the first match is reported. Mode 0755 leaves 0055 here and lets
    // others in; mode 0500 passes this test and fails the next one, for lack of write permission.
    if ((info.mode & 0077) != 0)
        return std::string("it has mode ") + mode + ", which lets other users in";
    if ((info.mode & 0700) != 0700)
        return std::string("it has mode ") + mode + ", which keeps this user out";
    return "";
}

RuntimeDirInfo runtime_dir_info() {
    RuntimeDirInfo info;
    info.path = runtime_dir_path();
    struct stat st {};
    // `exists` is left unset for any lstat failure, not just for a missing folder.
    if (lstat(info.path.c_str(), &st) != 0) return info;
    info.exists = true;
    info.directory = S_ISDIR(st.st_mode);
    info.owned = st.st_uid == geteuid();
    info.mode = unsigned(st.st_mode & 07777);
    return info;
}

std::string runtime_subdir(const std::string& name) {
    std::string dir = runtime_dir();
    // The parent is checked first, so a subfolder is never made inside a refused folder.
    if (dir.empty()) return {};
    dir += '/';
    dir += name;
    if (!ensure_private_dir(dir)) return {};
    return dir;
}

namespace {

// The variable names the complete folder, while `below_home` is added only to HOME or to /tmp as a
// last resort. Empty variables count as unset.
std::string user_dir(const char* variable, const char* below_home) {
    if (const char* dir = std::getenv(variable); dir && *dir) return dir;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + below_home;
}

} // namespace

std::string user_config_dir() {
    return user_dir("XDG_CONFIG_HOME", "/.config");
}

std::string user_cache_dir() {
    return user_dir("XDG_CACHE_HOME", "/.cache");
}

} // namespace plat
