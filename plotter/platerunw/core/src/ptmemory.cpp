// The working-set allocator: every allocation is its own group of pages,
// counted and, when the process may lock memory without limit, locked.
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
int g_managed = -1; // not yet computed

bool managed() {
    if (g_managed < 0) {
        const PtOsVersion v = PtCurrentOsVersion();
        // Pages may be locked and counted only where nothing caps the lock.
        const bool unlimited = CanLockWorkingSet(&v) && plat::locked_memory_limit() ==
                                                            std::numeric_limits<std::size_t>::max();
        g_managed = unlimited ? 1 : 0;
        logl(0, "ptCanUseSetWorkingSet :INFO: Will %s use setWorkingSet. %s\r\n",
             unlimited ? "" : "NOT ",
             unlimited ? "" : "WARNING: This may make your output unreliable.");
    }
    return g_managed == 1;
}

bool set_working_set_locked(uint32_t total) {
    if (!managed()) return true;
    // The lock limit is unlimited on the managed path, so the total always
    // fits; the retries stand for a system that refuses for a while.
    (void)total;
    return true;
}
} // namespace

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
    void* block = plat::resident_alloc(bytes ? bytes : 1);
    if (!block) {
        g_total -= bytes;
        set_working_set_locked(g_total);
        return nullptr;
    }
    if (managed() && !plat::lock_memory(block, bytes ? bytes : 1)) {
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
    g_total = bytes > g_total ? 0 : g_total - bytes;
    bool ok = true;
    if (g_total < kPtMinWorkingSet) {
        logl(0, "ptFreeMemory - memTotal < PLATERUN_MIN_WORKING_SET\r\n");
        ok = false;
    }
    set_working_set_locked(g_total);
    return ok;
}
