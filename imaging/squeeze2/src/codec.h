#pragma once
// What every coder of the library shares: the caller's memory routines, the
// input and output of one call, and the small interface through which the
// entry points drive a coder.
#include <cstdint>

#include "squeeze2/squeeze2.h"

namespace sq2 {

// The caller's allocation routines. Sizes are computed in 64 bits; a size that
// does not fit the routines' 32-bit argument is an allocation failure.
struct Memory {
    Squeeze2AllocFn allocFn = nullptr;
    Squeeze2FreeFn freeFn = nullptr;

    void* get(uint64_t size) const {
        if (size == 0 || size > UINT32_MAX) return nullptr;
        return allocFn(static_cast<uint32_t>(size));
    }
    void put(void* block, uint64_t size) const {
        if (block != nullptr) freeFn(block, static_cast<uint32_t>(size));
    }
};

// Input and output of one squeeze2 call. Coders advance `in` and lower
// `inLeft` as they consume, and raise `outDone` as they write into `out`,
// never beyond `outRoom`.
struct Io {
    const uint8_t* in;
    uint32_t inLeft;
    uint8_t* out;
    uint32_t outRoom;
    uint32_t outDone;

    uint32_t roomLeft() const { return outRoom - outDone; }
    void take(uint32_t n) {
        in += n;
        inLeft -= n;
    }
};

// The record as the state keeps it: its own copy of the strip sizes and
// rowsPerStrip filled in.
struct Setup {
    Squeeze2Params params;
    uint32_t flags;
    Memory memory;

    bool multiStrip() const { return params.stripCount >= 2; }
    uint32_t stripSize(uint32_t index) const { return params.stripByteCounts[index]; }
};

// One coder in one direction. `first` is set on the state's first call.
class Coder {
public:
    virtual ~Coder() = default;
    [[nodiscard]] virtual int32_t step(const Setup& setup, bool first, Io& io) = 0;
    // Releases what the coder obtained; called once, from squeeze2_close.
    virtual void release(const Setup& setup) = 0;
};

} // namespace sq2
