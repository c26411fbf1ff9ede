/*
 * Answers how much room the file system under a path has, and which block devices are mounted.
 * Both space queries first climb from the path to something that exists, so they also work for a
 * file about to be created. They reset their output before asking the system; on failure they
 * store the translated errno as the thread's last error and return false. The volume list comes
 * from an environment variable if one is set, otherwise from the kernel's mount table, with device
 * names resolved through links for comparison.
 */
#include "platform/disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <climits>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/error.h"

namespace plat {

namespace {

// The deepest existing folder of a path (a path that does not exist yet
// lies on the file system of its parent).
std::string ExistingProbe(const std::string& path) {
    // An empty path stands for the current folder.
    std::string probe = path.empty() ? std::string(".") : path;
    struct stat st {};
    // A path that does not exist yet lies on the file system of its parent.
    while (::stat(probe.c_str(), &st) != 0) {
        // Cuts one component per round: "/a/b" becomes "/a", then "/", whose slash is kept. A
        // relative "x/y" becomes "x" and finally ".". Any failure of stat moves up a level, not
        // just a missing entry.
        const std::size_t sep = probe.find_last_of('/');
        if (sep == std::string::npos) {
            probe = ".";
            break;
        }
        probe.erase(sep == 0 ? 1 : sep);
    }
    return probe;
}

// The logical block size of the device holding the file system of `st`,
// 512 when the system does not tell.
uint32_t LogicalBlockSize(const struct stat& st) {
    const std::string base = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev));
    // A partition's queue is that of its disk, one folder up.
    for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
        // The entry under /sys/dev/block is a link, and the system follows it before applying
        // "..", which therefore leads to the disk's own folder.
        std::ifstream in(base + queue);
        unsigned long size = 0;
        // Only a power of two from 512 to 65536 is accepted, so callers can divide by the result.
        if (in >> size && size >= 512 && size <= 65536 && (size & (size - 1)) == 0)
            return static_cast<uint32_t>(size);
    }
    return 512;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string Unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash. In "a\040b" the digits 040 give character
        // 32, and the index moves on to the "b". Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Lets two names of one device compare equal, such as a link and its target; a name that can't be
// resolved is returned unchanged.
std::string ResolvedDevice(const std::string& device) {
    char buffer[PATH_MAX];
    if (::realpath(device.c_str(), buffer)) return buffer;
    return device;
}

// The label of each device that has one.
std::string LabelOf(const std::string& device) {
    // The folder holds one link per label, named after the label and pointing at the device, so
    // the search compares targets and returns the link's name.
    const std::string wanted = ResolvedDevice(device);
    std::error_code ec;
    // The error code keeps a missing folder from throwing; the loop then doesn't run and the label
    // is empty.
    for (std::filesystem::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (ResolvedDevice(it->path().string()) != wanted) continue;
        // udev escapes blanks and other characters as "\x20".
        std::string name = it->path().filename().string(), label;
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
                // "My\x20Disk" turns into "My Disk": the two hex digits give one character, and
                // the index skips the rest of the escape.
                label += static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16));
                i += 3;
            } else {
                label += name[i];
            }
        }
        return label;
    }
    return std::string();
}

} // namespace

bool disk_free_bytes(const std::string& path, uint64_t& free_bytes) {
    free_bytes = 0;
    const std::string probe = ExistingProbe(path);
    struct statvfs vfs {};
    if (::statvfs(probe.c_str(), &vfs) != 0) {
        set_last_error_from_errno();
        return false;
    }
    // f_bavail leaves out blocks reserved for the superuser, and it counts units of f_frsize, not
    // f_bsize.
    free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return true;
}

bool disk_free_space(const std::string& path, DiskSpace& space) {
    space = DiskSpace();
    const std::string probe = ExistingProbe(path);
    struct statvfs vfs {};
    struct stat st {};
    if (::statvfs(probe.c_str(), &vfs) != 0 || ::stat(probe.c_str(), &st) != 0) {
        set_last_error_from_errno();
        return false;
    }
    const uint32_t sector = LogicalBlockSize(st);
    const uint64_t fragment = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    space.bytes_per_sector = sector;
    // A 4096-byte fragment on 512-byte sectors gives 8 sectors per cluster. A fragment smaller
    // than a sector would give 0, so at least 1 is used.
    space.sectors_per_cluster = static_cast<uint32_t>(std::max<uint64_t>(1, fragment / sector));
    const uint64_t cluster = uint64_t{space.sectors_per_cluster} * sector;
    // Goes through bytes because a cluster can be larger than a fragment: 80 fragments of 512
    // bytes make 10 clusters of 4096.
    space.free_clusters = static_cast<uint64_t>(vfs.f_bavail) * fragment / cluster;
    space.total_clusters = static_cast<uint64_t>(vfs.f_blocks) * fragment / cluster;
    return true;
}

std::vector<LocalVolume> local_volumes(std::size_t max) {
    std::vector<LocalVolume> volumes;
    // If set, even to nothing, the variable replaces the mount table entirely.
    // "/mnt/a=Data;/mnt/b" yields two volumes, the first labelled Data; neither has its device
    // filled in.
    if (const char* named = std::getenv("PLATE_LOCAL_VOLUMES")) {
        std::stringstream list(named);
        for (std::string entry; std::getline(list, entry, ';') && volumes.size() < max;) {
            if (entry.empty()) continue;
            LocalVolume v;
            const std::size_t eq = entry.find('=');
            v.mount_point = entry.substr(0, eq);
            if (eq != std::string::npos) v.label = entry.substr(eq + 1);
            if (!v.mount_point.empty()) volumes.push_back(v);
        }
        return volumes;
    }
    // Each line: id parent major:minor root mount-point options [optional
    // fields] - type source super-options.
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line) && volumes.size() < max;) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mountPoint, word;
        if (!(fields >> id >> parent >> numbers >> root >> mountPoint)) continue;
        // The number of optional fields varies, so the lone "-" is the only way to find where the
        // type begins.
        while (fields >> word && word != "-") {
        }
        std::string type, source;
        if (word != "-" || !(fields >> type >> source)) continue;
        // A root other than "/" marks a mount of just part of a file system, such as a bind mount;
        // sources outside /dev are virtual or network file systems.
        if (root != "/" || source.rfind("/dev/", 0) != 0) continue;
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        const std::string device = ResolvedDevice(source);
        bool seen = false;
        // A device mounted in several places is listed once, under the first mount point in the
        // table.
        for (const LocalVolume& v : volumes)
            seen = seen || ResolvedDevice(v.device) == device;
        if (seen) continue;
        LocalVolume v;
        v.mount_point = Unescape(mountPoint);
        v.device = source;
        v.label = LabelOf(source);
        volumes.push_back(v);
    }
    return volumes;
}

} // namespace plat
