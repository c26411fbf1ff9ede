#pragma once
// Blocks from the caller's routines. Every block of the decoder is asked for
// two bytes larger and carries the guard bytes 0xFE 0xED behind its end; the
// encoder asks for exact sizes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpeg/JpegCodec.h"

namespace jpegcodec {

inline void* obtain(JpegAllocFn allocFn, size_t size, bool guarded) {
    const size_t total = size + (guarded ? 2 : 0);
    if (allocFn == nullptr || size == 0 || total > UINT32_MAX) return nullptr;
    auto* block = static_cast<uint8_t*>(allocFn(static_cast<uint32_t>(total)));
    if (block != nullptr && guarded) {
        block[size] = 0xFE;
        block[size + 1] = 0xED;
    }
    return block;
}

inline void release(JpegFreeFn freeFn, void* block) {
    if (block != nullptr && freeFn != nullptr) freeFn(block);
}

} // namespace jpegcodec
