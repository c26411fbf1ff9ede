/*
 * Translates between 64-bit masks and the kernel's CPU sets, bit i standing for CPU i, so CPUs
 * from 64 up are neither reported nor selectable.
 */
#include "platform/affinity.h"

#include <sched.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

bool process_affinity(uint64_t& mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0) {
        set_last_error_from_errno();
        return false;
    }
    mask = 0;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) mask |= uint64_t{1} << i;
    return true;
}

// A thread id of 0 means the calling thread to sched_setaffinity. An empty mask is refused before
// the kernel is asked.
bool set_thread_affinity_of(uint32_t thread_id, uint64_t mask) {
    if (mask == 0) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i)
        if (mask & (uint64_t{1} << i)) CPU_SET(i, &set);
    if (sched_setaffinity(static_cast<pid_t>(thread_id), sizeof set, &set) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

} // namespace plat
