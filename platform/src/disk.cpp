#include "platform/disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/error.h"

namespace plat {

bool disk_free_bytes(const std::string& path, uint64_t& free_bytes) {
    free_bytes = 0;
    std::string probe = path.empty() ? std::string(".") : path;
    struct stat st {};
    // A path that does not exist yet lies on the file system of its parent.
    while (::stat(probe.c_str(), &st) != 0) {
        const std::size_t sep = probe.find_last_of('/');
        if (sep == std::string::npos) {
            probe = ".";
            break;
        }
        probe.erase(sep == 0 ? 1 : sep);
    }
    struct statvfs vfs {};
    if (::statvfs(probe.c_str(), &vfs) != 0) {
        set_last_error_from_errno();
        return false;
    }
    free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}

} // namespace plat
