#pragma once
// A summary of the run-time library's heap.
#include <cstdint>

namespace plat {

struct HeapUsage {
    uint64_t bytes_in_use = 0;
    uint64_t blocks_in_use = 0;
    uint64_t bytes_free = 0;
    uint64_t blocks_free = 0;
};

// The allocator's own totals; false where the allocator keeps none.
bool heap_usage(HeapUsage& usage) noexcept;

} // namespace plat
