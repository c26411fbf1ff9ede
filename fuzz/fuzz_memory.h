#pragma once
// Memory for the fuzz targets' allocation routines. Libraries that take
// large working blocks for every image (caches, pools, output rooms) would
// otherwise have each block mapped, faulted in and unmapped again for every
// input; here large blocks are kept after release and handed out again for
// the same size. A kept block is poisoned, so that a use after its release
// is still reported, and its first bytes are filled as a fresh block's are.
#include <malloc.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// A target that routes the heap of the code under test through this file
// (see pgb_header_fuzz.cpp) names the heap's own routines here.
#ifndef FUZZMEM_MALLOC
#define FUZZMEM_MALLOC std::malloc
#define FUZZMEM_FREE std::free
#endif

namespace fuzzmem {

// Blocks below this size are cheap to take anew.
constexpr std::size_t kKeepFrom = 32 * 1024;
constexpr int kKept = 16;

struct Kept {
    void* block;
    std::size_t size;
};

inline Kept (&KeptBlocks())[kKept] {
    static Kept kept[kKept] = {};
    return kept;
}

inline void* Get(std::size_t size) {
    if (size == 0) size = 1;
    if (size >= kKeepFrom) {
        for (Kept& k : KeptBlocks()) {
            if (k.block != nullptr && k.size == size) {
                void* block = k.block;
                k.block = nullptr;
                ASAN_UNPOISON_MEMORY_REGION(block, size);
                std::memset(block, 0xBE, 4096);
                return block;
            }
        }
    }
    return FUZZMEM_MALLOC(size);
}

inline void Put(void* block) {
    if (block == nullptr) return;
    const std::size_t size = malloc_usable_size(block);
    if (size < kKeepFrom) {
        FUZZMEM_FREE(block);
        return;
    }
    Kept* slot = nullptr;
    for (Kept& k : KeptBlocks())
        if (k.block == nullptr) slot = &k;
    if (slot == nullptr) {
        // All taken: one goes back to the heap, in turn.
        static int next = 0;
        slot = &KeptBlocks()[next];
        next = (next + 1) % kKept;
        ASAN_UNPOISON_MEMORY_REGION(slot->block, slot->size);
        FUZZMEM_FREE(slot->block);
    }
    *slot = Kept{block, size};
    ASAN_POISON_MEMORY_REGION(block, size);
}

// A buffer kept from one input to the next. Take gives `size` bytes (set to
// `fill` unless it is negative); the bytes beyond them are poisoned, so that
// a read or write past the end is reported as it would be for a block of
// that size.
class Buffer {
public:
    uint8_t* Take(std::size_t size, int fill = -1) {
        ASAN_UNPOISON_MEMORY_REGION(bytes_.data(), bytes_.capacity());
        if (bytes_.size() < size || bytes_.empty()) bytes_.resize(size > 0 ? size : 1);
        if (fill >= 0) std::memset(bytes_.data(), fill, size);
        ASAN_POISON_MEMORY_REGION(bytes_.data() + size, bytes_.capacity() - size);
        return bytes_.data();
    }
    uint8_t* Take(const uint8_t* data, std::size_t size) {
        uint8_t* to = Take(size);
        if (size > 0) std::memcpy(to, data, size);
        return to;
    }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace fuzzmem
