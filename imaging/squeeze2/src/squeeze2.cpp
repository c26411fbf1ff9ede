// The three exports of the library: parameter checks, the table of coders by
// compression and direction, and the state that carries a coder from one
// call to the next.
#include <cstddef>
#include <cstring>
#include <new>

#include "codec.h"
#include "g4_decoder.h"
#include "g4_encoder.h"
#include "lzw_decoder.h"
#include "lzw_encoder.h"
#include "packbits.h"

struct Squeeze2State {
    sq2::Setup setup;
    uint64_t blockSize; // of this block, which also holds the coder
    uint32_t* strips;   // own copy of the strip sizes
    bool first;         // no squeeze2 call has finished yet
    int32_t failure;    // the result of a failed call, repeated by every later one
    sq2::Coder* coder;
};

namespace sq2 {
namespace {

struct CoderRow {
    uint32_t compression;
    bool encode;
    size_t size;
    size_t alignment;
    Coder* (*make)(void* where);
};

template <class T> constexpr CoderRow row(uint32_t compression, bool encode) {
    return {compression, encode, sizeof(T), alignof(T),
            [](void* where) -> Coder* { return new (where) T(); }};
}

constexpr CoderRow kCoders[] = {
    row<G4Decoder>(SQUEEZE2_COMPRESSION_G4, false),
    row<G4Encoder>(SQUEEZE2_COMPRESSION_G4, true),
    row<LzwDecoder>(SQUEEZE2_COMPRESSION_LZW, false),
    row<LzwEncoder>(SQUEEZE2_COMPRESSION_LZW, true),
    row<PackBitsDecoder>(SQUEEZE2_COMPRESSION_PACKBITS, false),
    row<PackBitsEncoder>(SQUEEZE2_COMPRESSION_PACKBITS, true),
};

const CoderRow* findCoder(uint32_t compression, bool encode) {
    for (const CoderRow& r : kCoders)
        if (r.compression == compression && r.encode == encode) return &r;
    return nullptr;
}

size_t coderOffset(size_t alignment) {
    return (sizeof(Squeeze2State) + alignment - 1) / alignment * alignment;
}

// The checks of squeeze2_init in their order; 0 when the record is usable.
int32_t check(const Squeeze2Params& p, uint32_t flags) {
    const bool encode = (flags & SQUEEZE2_ENCODE) != 0;
    if (p.magic != SQUEEZE2_MAGIC) return SQUEEZE2_E_BAD_MAGIC;
    if (p.allocFn == nullptr || p.freeFn == nullptr) return SQUEEZE2_E_BAD_PARAMETERS;
    if ((flags & SQUEEZE2_PREDICTOR) && p.compression != SQUEEZE2_COMPRESSION_LZW)
        return SQUEEZE2_E_BAD_PARAMETERS;
    if (p.bytesPerRow == 0) return SQUEEZE2_E_BAD_PARAMETERS;
    const uint32_t size = encode ? p.inputSize : p.outputSize;
    if (size == 0 || size % p.bytesPerRow != 0) return SQUEEZE2_E_BAD_PARAMETERS;
    if (encode && p.stripCount > 1) return SQUEEZE2_E_BAD_PARAMETERS;
    if (!encode && (flags & ~SQUEEZE2_PREDICTOR) != 0) return SQUEEZE2_E_BAD_PARAMETERS;
    if (p.compression == SQUEEZE2_COMPRESSION_NONE) return SQUEEZE2_E_UNCOMPRESSED;
    if (findCoder(p.compression, encode) == nullptr)
        return encode ? SQUEEZE2_E_UNKNOWN_ENCODE : SQUEEZE2_E_UNKNOWN_DECODE;
    // Mend: a Group 4 row must fit the row distance, and its coder needs
    // pixels; a wider row would be written past the row it belongs to, and a
    // row of no pixels never ends.
    if (p.compression == SQUEEZE2_COMPRESSION_G4 &&
        (p.bitsPerRow == 0 || (uint64_t{p.bitsPerRow} + 7) / 8 > p.bytesPerRow))
        return SQUEEZE2_E_BAD_PARAMETERS;
    // Mend: several strips need their sizes and a row count; the coder would
    // read the sizes through a null pointer, or never reach a strip's end.
    if (!encode && p.stripCount >= 2 && (p.stripByteCounts == nullptr || p.rowsPerStrip == 0))
        return SQUEEZE2_E_BAD_PARAMETERS;
    return SQUEEZE2_OK;
}

} // namespace
} // namespace sq2

extern "C" {

Squeeze2State* squeeze2_init(const Squeeze2Params* params, int32_t* result, uint32_t flags) {
    using namespace sq2;
    if (result != nullptr) *result = SQUEEZE2_E_UNKNOWN;
    // Mend: a null record is refused instead of read through a null pointer.
    if (params == nullptr) {
        if (result != nullptr) *result = SQUEEZE2_E_BAD_PARAMETERS;
        return nullptr;
    }
    const Squeeze2Params& p = *params;
    const int32_t rc = check(p, flags);
    if (rc != SQUEEZE2_OK) {
        if (result != nullptr) *result = rc;
        return nullptr;
    }
    const bool encode = (flags & SQUEEZE2_ENCODE) != 0;
    const CoderRow& coder = *findCoder(p.compression, encode);
    const Memory memory{p.allocFn, p.freeFn};

    const size_t offset = coderOffset(coder.alignment);
    const uint64_t blockSize = offset + coder.size;
    void* block = memory.get(blockSize);
    if (block == nullptr) {
        if (result != nullptr) *result = SQUEEZE2_E_NO_MEMORY;
        return nullptr;
    }
    std::memset(block, 0, blockSize);
    auto* state = new (block) Squeeze2State{};
    state->blockSize = blockSize;

    Squeeze2Params copy = p;
    if (!encode && p.stripCount >= 2) {
        const uint64_t stripsSize = uint64_t{p.stripCount} * sizeof(uint32_t);
        state->strips = static_cast<uint32_t*>(memory.get(stripsSize));
        if (state->strips == nullptr) {
            memory.put(block, blockSize);
            if (result != nullptr) *result = SQUEEZE2_E_NO_MEMORY;
            return nullptr;
        }
        std::memcpy(state->strips, p.stripByteCounts, stripsSize);
        copy.stripByteCounts = state->strips;
    } else {
        copy.stripByteCounts = nullptr;
    }
    if (copy.rowsPerStrip == 0 && copy.stripCount <= 1)
        copy.rowsPerStrip = (encode ? p.inputSize : p.outputSize) / p.bytesPerRow;
    state->setup = Setup{copy, flags, memory};
    state->first = true;
    state->coder = coder.make(static_cast<uint8_t*>(block) + offset);
    if (result != nullptr) *result = SQUEEZE2_OK;
    return state;
}

int32_t squeeze2(Squeeze2State* state, const uint8_t** input, uint32_t* inputCount, uint8_t* output,
                 uint32_t* outputCount) {
    if (state == nullptr) return SQUEEZE2_E_UNKNOWN_DECODE;
    // Mend: missing counters or buffers are refused; the coder would go
    // through the null pointers.
    if (input == nullptr || inputCount == nullptr || outputCount == nullptr ||
        (*input == nullptr && *inputCount > 0) || (output == nullptr && *outputCount > 0))
        return SQUEEZE2_E_BAD_PARAMETERS;
    // Mend: after a failure every call answers it again; called on, the
    // coder would go on from the broken position and hand out wrong rows.
    if (state->failure != SQUEEZE2_OK) {
        *outputCount = 0;
        return state->failure;
    }
    sq2::Io io{*input, *inputCount, output, *outputCount, 0};
    const int32_t rc = state->coder->step(state->setup, state->first, io);
    *input = io.in;
    *inputCount = io.inLeft;
    *outputCount = io.outDone;
    state->first = false;
    state->failure = rc;
    return rc;
}

int32_t squeeze2_close(Squeeze2State* state) {
    if (state == nullptr) return SQUEEZE2_E_UNKNOWN;
    const sq2::Memory memory = state->setup.memory;
    state->coder->release(state->setup);
    state->coder->~Coder();
    if (state->strips != nullptr)
        memory.put(state->strips, uint64_t{state->setup.params.stripCount} * sizeof(uint32_t));
    const uint64_t blockSize = state->blockSize;
    state->~Squeeze2State();
    memory.put(state, blockSize);
    return SQUEEZE2_OK;
}

} // extern "C"
