// The working-set allocator: every allocation is its own group of pages,
// counted and, when the process may lock memory without limit, locked.
// Setting the working set moves the process's soft limit of locked memory
// to the total (never past the hard limit); closing puts back the limit
// found at the start.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/system_info.h"
#include "ptcore.h"
#include "ptlog.h"

using ptcore::logl;

namespace {
std::mutex g_mu;
bool g_open = false;
uint32_t g_total = 0;
int g_tries = 30;
uint32_t g_wait_ms = 2000;
int g_managed = -1;            // not yet computed
std::size_t g_start_limit = 0; // the soft lock limit before the first change
bool g_limit_changed = false;

PtOsVersion g_version = PtCurrentOsVersion();

// True when this process may lock memory past its soft lock limit (the
// limit is unlimited, or a lock beyond it is granted).
bool may_lock_without_limit() {
    const std::size_t limit = plat::locked_memory_limit();
    if (limit == std::numeric_limits<std::size_t>::max()) return true;
    const std::size_t probe = limit + plat::page_size();
    void* block = plat::resident_alloc(probe);
    if (!block) return false;
    const bool locked = plat::lock_memory(block, probe);
    if (locked) plat::unlock_memory(block, probe);
    plat::resident_free(block, 0);
    return locked;
}

bool managed() {
    if (g_managed < 0) {
        const bool yes = CanLockWorkingSet(&g_version) && may_lock_without_limit();
        g_managed = yes ? 1 : 0;
        logl(0, "ptCanUseSetWorkingSet :INFO: Will %s use setWorkingSet. %s\r\n", yes ? "" : "NOT ",
             yes ? "" : "WARNING: This may make your output unreliable.");
    }
    return g_managed == 1;
}

// Whether `total` bytes may be held locked.
bool fits(uint32_t total) {
    const std::size_t limit = plat::locked_memory_limit();
    return limit == std::numeric_limits<std::size_t>::max() ||
           static_cast<std::size_t>(total) + plat::page_size() - 1 <= limit ||
           may_lock_without_limit();
}

bool set_working_set_locked(uint32_t total) {
    if (!managed()) return true;
    // Whole pages: the total plus a page less one byte, as the limit is set.
    const std::size_t wanted = static_cast<std::size_t>(total) + plat::page_size() - 1;
    for (int attempt = 0; attempt < g_tries; ++attempt) {
        // A refused change leaves the old limit, which fits() then judges.
        if (!g_limit_changed) {
            g_start_limit = plat::locked_memory_limit();
            g_limit_changed = true;
        }
        plat::set_locked_memory_limit(wanted);
        if (fits(total)) {
            if (attempt)
                logl(0,
                     "ptSetWorkingSet INFO: Took (%d retries) %2.2f seconds to "
                     "SetProcessWorkingSet\r\n",
                     attempt, attempt * (g_wait_ms / 1000.0));
            return true;
        }
        plat::sleep_ms(g_wait_ms);
    }
    logl(0, "ptSetWorkingSet SetProcessWorkingSetSize failed\r\n");
    return false;
}
} // namespace

void ptSetOsVersion(const PtOsVersion& version) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_version = version;
    g_managed = -1;
}

void ptSetWorkingSetRetry(int tries, uint32_t wait_ms) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_tries = tries > 0 ? tries : 1;
    g_wait_ms = wait_ms;
}

bool ptCanUseSetWorkingSet() {
    std::lock_guard<std::mutex> lock(g_mu);
    return managed();
}

bool ptSetWorkingSet(uint32_t total) {
    std::lock_guard<std::mutex> lock(g_mu);
    return set_working_set_locked(total);
}

bool ptOpenMemory() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_open = true;
    g_total = kPtMinWorkingSet;
    set_working_set_locked(g_total);
    return true;
}

bool ptCloseMemory() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_open = false;
    if (!g_limit_changed) return true;
    g_limit_changed = false;
    if (!plat::set_locked_memory_limit(g_start_limit)) {
        logl(0, "ptCloseMemory - SetProcessWorkingSetSize failed\r\n");
        return false;
    }
    return true;
}

uint32_t ptMemTotal() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_total;
}

void* ptGetMemory(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_open) return nullptr;
    const uint32_t remaining = ~g_total;
    if (bytes > remaining) {
        logl(0, "ptGetMemory - memRemaining %ld < bytes %ld\r\n", long(remaining), long(bytes));
        return nullptr;
    }
    g_total += bytes;
    if (!set_working_set_locked(g_total)) {
        g_total -= bytes;
        return nullptr;
    }
    // Reserving no bytes fails, as the system's reserve does.
    void* block = bytes ? plat::resident_alloc(bytes) : nullptr;
    if (!block) {
        g_total -= bytes;
        set_working_set_locked(g_total);
        return nullptr;
    }
    if (managed() && !plat::lock_memory(block, bytes)) {
        logl(0, "Failed to lock memory @%p, size %ld\r\n", block, long(bytes));
        plat::resident_free(block, 0);
        g_total -= bytes;
        set_working_set_locked(g_total);
        return nullptr;
    }
    return block;
}

bool ptFreeMemory(void* memory, uint32_t bytes) {
    if (!memory || bytes == 0) return true;
    if (managed() && !plat::unlock_memory(memory, bytes))
        logl(0, "Failed to unlock memory @%p, size %ld\r\n", memory, long(bytes));
    if (!plat::resident_free(memory, 0)) {
        logl(0, "Failed to free memory @%p, size %ld\r\n", memory, long(bytes));
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    // Mend: the total stops at 0; a free of more than was counted would
    // wrap it and refuse every later allocation.
    g_total = bytes > g_total ? 0 : g_total - bytes;
    bool ok = true;
    if (g_total < kPtMinWorkingSet) {
        logl(0, "ptFreeMemory - memTotal < PLATERUN_MIN_WORKING_SET\r\n");
        ok = false;
    }
    set_working_set_locked(g_total);
    return ok;
}
