#pragma once
// Space on the file system that holds a path.
#include <cstdint>
#include <string>

namespace plat {

// Bytes an unprivileged user may still write on the file system holding
// `path` (or its deepest existing folder). False (last error set) when the
// file system cannot be queried.
bool disk_free_bytes(const std::string& path, uint64_t& free_bytes);

} // namespace plat
