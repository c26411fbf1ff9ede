#pragma once
// Space on the file system that holds a path, and the local volumes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Bytes an unprivileged user may still write on the file system holding
// `path` (or its deepest existing folder). False (last error set) when the
// file system cannot be queried.
bool disk_free_bytes(const std::string& path, uint64_t& free_bytes);

// The free space of the file system holding `path` in the numbers the
// system's disk query gives: bytes per sector (the device's logical block
// size, 512 when it cannot be read), sectors per cluster (the file system's
// fragment size in sectors) and the clusters free for an unprivileged user
// and in all. False (last error set) when the file system cannot be queried.
struct DiskSpace {
    uint32_t sectors_per_cluster = 0;
    uint32_t bytes_per_sector = 0;
    uint64_t free_clusters = 0;
    uint64_t total_clusters = 0;
};
bool disk_free_space(const std::string& path, DiskSpace& space);

// A mounted file system of a local block device.
struct LocalVolume {
    std::string mount_point; // where it is mounted ("/", "/data", ...)
    std::string label;       // its label ("" when it has none)
    std::string device;      // the block device ("/dev/sda1")
};

// The local volumes: the mounted file systems whose source is a block device
// under /dev, each device once (its first mount of the whole file system),
// in mount order, at most `max`. Labels come from /dev/disk/by-label.
//
// $PLATE_LOCAL_VOLUMES, when set, names the volumes instead (tests name
// fixture folders so): entries separated by ";", each a mount point, or a
// mount point, "=" and a label.
std::vector<LocalVolume> local_volumes(std::size_t max = 26);

} // namespace plat
