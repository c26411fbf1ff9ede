// Processor count and processor affinity.
#include "KxDBWIN.h"
#include "KxLegacy.h"
#include "platform/affinity.h"
#include "platform/file_io.h"
#include "platform/thread.h"

namespace kxlegacy {

uint32_t GetProcessorCount(uint64_t* activeMask) {
    const uint32_t n = plat::processor_count();
    // The mask is derived from the count alone: 4 processors give 0xF. From 64 up it is all ones,
    // because shifting a 64-bit value by 64 is undefined.
    if (activeMask) *activeMask = n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    return n;
}

// With one processor this succeeds at once, without looking at cpuId or the thread.
int32_t SetThreadProcessor(uint32_t threadId, uint32_t cpuId) {
    if (GetProcessorCount(nullptr) == 1) return 1;
    uint64_t mask = 0;
    if (!plat::process_affinity(mask)) return 0;
    // A process mask of exactly 1 is kept whatever cpuId is. Otherwise only cpuId's bit survives:
    // mask 0xC with cpuId 2 gives 0x4, while cpuId 0 gives 0 and fails below.
    if (mask != 1) mask &= cpuId < 64 ? uint64_t{1} << cpuId : 0;
    if (mask == 0) return 0;
    const uint32_t tid = threadId ? threadId : plat::current_thread_id();
    if (!plat::set_thread_affinity_of(tid, mask)) return 0;
    kxsup::KxDBprintf(
        0, kxsup::kKxDBFile,
        "SetThreadProcessor INFO: thread id %ld running on cpu %ld <affinity=0x%08lX>\r\n",
        static_cast<long>(tid), static_cast<long>(cpuId), static_cast<unsigned long>(mask));
    return 1;
}

int32_t SetProcessProcessor(uint32_t cpuId) {
    const uint32_t n = GetProcessorCount(nullptr);
    if (cpuId >= n) {
        kxsup::KxDBprintf(0, kxsup::kKxDBFile,
                          "SetProcessProcessor ERROR: Illegal cpu id %ld, nProcessors = %ld\r\n",
                          static_cast<long>(cpuId), static_cast<long>(n));
        return 0;
    }
    // If this query fails, the thread stays unbound; the mask's value goes unused here.
    uint64_t mask = 0;
    if (!plat::process_affinity(mask)) {
        kxsup::KxDBprintf(0, kxsup::kKxDBFile,
                          "SetProcessProcessor ERROR: GetProcessAffinityMask failed\r\n");
        return 0;
    }
    // Failure is only logged; the result is 0 either way.
    if (!SetThreadProcessor(0, cpuId))
        kxsup::KxDBprintf(0, kxsup::kKxDBFile,
                          "SetProcessProcessor ERROR: SetThreadProcessor failed\r\n");
    // Both messages follow even a successful binding.
    kxsup::KxDBprintf(
        0, kxsup::kKxDBFile,
        "SetProcessProcessor ERROR:SetProcessAffinityMask not supported on this platform\r\n");
    kxsup::KxDBprintf(0, kxsup::kKxDBFile,
                      "SetProcessProcessor ERROR: SetProcessAffinityMask failed\r\n");
    return 0;
}

} // namespace kxlegacy
