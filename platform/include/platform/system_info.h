#pragma once
// The running system as a program reports it, the process's scheduling
// class, and memory that must stay resident.
//
// - os_version: the running kernel (name, release, version, machine) and the
//   distribution's name and version from its os-release file.
// - Priority classes in the system's numbering (idle, below normal, normal,
//   above normal, high, real time), carried out as the process's nice value
//   (19, 10, 0, -5, -10, -15). The class holds for every thread of the
//   process, those already running included; a thread's own priority
//   (thread.h) is reckoned from it. Raising the priority needs a privilege
//   the process may not have: then the call fails with last error 5 and the
//   process keeps the class it had.
// - Resident memory: whole pages, committed read-write and zeroed; locking
//   keeps them in memory within the process's locked-memory limit. A refused
//   lock fails (last error 1453, the quota error) and leaves the block usable
//   but pageable.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

struct OsVersion {
    std::string kernel_name;                  // e.g. "Linux"
    std::string kernel_release;               // e.g. "6.1.0-18-amd64"
    std::string kernel_version;               // the build line of the kernel
    std::string machine;                      // e.g. "x86_64"
    std::string distribution;                 // PRETTY_NAME of os-release, or NAME
    std::string distribution_version;         // VERSION_ID of os-release
    uint32_t major = 0, minor = 0, build = 0; // of the kernel release
};
// False (last error set) when the kernel cannot be asked; the distribution
// fields stay empty when no os-release file exists.
bool os_version(OsVersion& version);

enum : uint32_t {
    kIdlePriorityClass = 0x40,
    kBelowNormalPriorityClass = 0x4000,
    kNormalPriorityClass = 0x20,
    kAboveNormalPriorityClass = 0x8000,
    kHighPriorityClass = 0x80,
    kRealtimePriorityClass = 0x100,
};
uint32_t process_priority_class();
bool set_process_priority_class(uint32_t priority_class);

std::size_t page_size();
// Reserves and commits `size` bytes (rounded up to pages); null (last error
// 8) when there is no room.
void* resident_alloc(std::size_t size);
// Releases a block of resident_alloc; `size` 0 takes the block's whole size.
bool resident_free(void* block, std::size_t size);
// The size that resident_alloc gave the block at `block`, 0 when unknown.
std::size_t resident_size(const void* block);
bool lock_memory(void* block, std::size_t size);
bool unlock_memory(void* block, std::size_t size);
// The process's limit of locked memory in bytes (SIZE_MAX: no limit): the
// soft limit that a lock is held to, and the hard limit that the soft one
// may be raised to without a privilege.
std::size_t locked_memory_limit();
std::size_t locked_memory_hard_limit();
// Sets the soft limit of locked memory to `bytes`, cut to the hard limit
// (SIZE_MAX asks for no limit). True when the soft limit is now `bytes` or
// the hard limit; false (last error set) when the system refused.
bool set_locked_memory_limit(std::size_t bytes);

} // namespace plat
