// The running system, scheduling classes and resident memory (see
// system_info.h).
#include "platform/system_info.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "priority_base.h"

namespace plat {

namespace {

// Strips one pair of matching quotes: "abc" becomes abc. The length check leaves a lone quote
// character as it is.
std::string Unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// Reads KEY=value lines, split at the first '='; lines without one are skipped. False means only
// that the file could not be opened.
bool ReadOsRelease(const char* path, OsVersion& v) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line, name;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = Unquote(line.substr(eq + 1));
        if (key == "PRETTY_NAME") v.distribution = value;
        if (key == "NAME") name = value;
        if (key == "VERSION_ID") v.distribution_version = value;
    }
    if (v.distribution.empty()) v.distribution = name;
    return true;
}

std::mutex g_sizes_lock;
// Rounded size of each live resident_alloc block by its start address, guarded by g_sizes_lock.
std::map<const void*, std::size_t> g_sizes;

// With 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives 8192.
std::size_t RoundUp(std::size_t size) {
    const std::size_t page = page_size();
    return (size + page - 1) / page * page;
}

} // namespace

bool os_version(OsVersion& v) {
    v = OsVersion{};
    utsname u{};
    if (uname(&u) != 0) {
        set_last_error_from_errno();
        return false;
    }
    v.kernel_name = u.sysname;
    v.kernel_release = u.release;
    v.kernel_version = u.version;
    v.machine = u.machine;
    unsigned a = 0, b = 0, c = 0;
    // Parts missing from the release stay 0: "6.8" yields 6, 8, 0, and "6.1.5-generic" yields 6,
    // 1, 5.
    if (std::sscanf(u.release, "%u.%u.%u", &a, &b, &c) >= 1) {
        v.major = a;
        v.minor = b;
        v.build = c;
    }
    // The second path is tried only if the first cannot be opened. If neither can, the
    // distribution fields stay empty and the call still succeeds.
    if (!ReadOsRelease("/etc/os-release", v)) ReadOsRelease("/usr/lib/os-release", v);
    return true;
}

// Maps ranges, since the process may have been started with any nice value: 5 counts as normal, -7
// as high, -15 as realtime. The tests run from the highest nice value down, so their order
// matters.
uint32_t process_priority_class() {
    const int nice = detail::process_nice();
    if (nice >= 19) return kIdlePriorityClass;
    if (nice >= 10) return kBelowNormalPriorityClass;
    if (nice >= 0) return kNormalPriorityClass;
    if (nice >= -5) return kAboveNormalPriorityClass;
    if (nice >= -10) return kHighPriorityClass;
    return kRealtimePriorityClass;
}

// Each value chosen here falls in the range that process_priority_class maps back to the same
// class; keep the two in step.
bool set_process_priority_class(uint32_t cls) {
    int nice = 0;
    switch (cls) {
    case kIdlePriorityClass:
        nice = 19;
        break;
    case kBelowNormalPriorityClass:
        nice = 10;
        break;
    case kNormalPriorityClass:
        nice = 0;
        break;
    case kAboveNormalPriorityClass:
        nice = -5;
        break;
    case kHighPriorityClass:
        nice = -10;
        break;
    case kRealtimePriorityClass:
        nice = -15;
        break;
    default:
        set_last_error(kErrInvalidParameter);
        return false;
    }
    // Every thread of the process, the ones already running included.
    return detail::set_process_nice(nice);
}

std::size_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

void* resident_alloc(std::size_t size) {
    // mmap refuses a length of zero, so an empty request gets one page.
    if (size == 0) size = 1;
    const std::size_t rounded = RoundUp(size);
    void* block =
        mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        set_last_error(kErrNotEnoughMemory);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_sizes_lock);
    g_sizes[block] = rounded;
    return block;
}

// Gives the rounded size, or 0 for an address that is not the start of a live block.
std::size_t resident_size(const void* block) {
    std::lock_guard<std::mutex> guard(g_sizes_lock);
    const auto it = g_sizes.find(block);
    return it == g_sizes.end() ? 0 : it->second;
}

// Freeing null succeeds. A size of 0 skips the size check; otherwise it need only round to the
// same pages: with 4096-byte pages, 5000 matches a block allocated with 6000, both being 8192.
bool resident_free(void* block, std::size_t size) {
    if (!block) return true;
    std::size_t rounded = 0;
    {
        std::lock_guard<std::mutex> guard(g_sizes_lock);
        const auto it = g_sizes.find(block);
        if (it == g_sizes.end()) {
            set_last_error(kErrInvalidAddress);
            return false;
        }
        rounded = it->second;
        if (size && RoundUp(size) != rounded) {
            set_last_error(kErrInvalidParameter);
            return false;
        }
        // The entry goes before the unmapping: afterwards another thread's resident_alloc could
        // get the same address, and its new entry would be the one erased.
        g_sizes.erase(it);
    }
    if (munmap(block, rounded) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

bool lock_memory(void* block, std::size_t size) {
    if (mlock(block, size) != 0) {
        // These three errno values include running into the locked-memory limit, so they are
        // reported as one quota error.
        set_last_error(errno == ENOMEM || errno == EPERM || errno == EAGAIN ? kErrWorkingSetQuota
                                                                            : from_errno(errno));
        return false;
    }
    return true;
}

bool unlock_memory(void* block, std::size_t size) {
    if (munlock(block, size) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

// SIZE_MAX stands for no limit, and is also returned when the limit cannot be read.
std::size_t locked_memory_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t locked_memory_hard_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_max);
}

// Changes only the soft limit; SIZE_MAX asks for no limit.
bool set_locked_memory_limit(std::size_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        set_last_error_from_errno();
        return false;
    }
    const rlim_t wanted = bytes == SIZE_MAX ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
    // A request above the hard limit is cut down rather than refused: asking for 64 MiB under a
    // hard limit of 8 MiB sets 8 MiB and returns true. Callers that need the exact amount should
    // read locked_memory_limit afterwards.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

} // namespace plat
