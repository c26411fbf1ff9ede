/*
 * Reports the allocator's totals through glibc's mallinfo2, present from 2.33 on; elsewhere the
 * figures are zero and the call returns false.
 */
#include "platform/heap.h"

#include <malloc.h>

namespace plat {

bool heap_usage(HeapUsage& usage) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
    // Blocks mapped on their own are not part of uordblks, so they are added.
    usage.bytes_in_use = info.uordblks + info.hblkhd;
    usage.blocks_in_use = info.hblks;
    usage.bytes_free = info.fordblks;
    usage.blocks_free = info.ordblks;
    return true;
#else
    usage = HeapUsage{};
    return false;
#endif
}

} // namespace plat
