#pragma once
// Shared by the squeeze2 decoder fuzz targets: the record and the way of
// feeding come from the input's first bytes, the compressed data are the
// rest. Each input is decoded in one call and again in small pieces of input
// and room; both must stay within the room and produce the same bytes.
//
// The room is sized from what the header declares, and the room and the
// output buffers are kept from one input to the next, so that an input costs
// what its own decoding costs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_memory.h"
#include "squeeze2/squeeze2.h"

namespace squeeze2fuzz {

inline void* alloc(uint32_t size) {
    return fuzzmem::Get(size);
}
inline void release(void* block, uint32_t) {
    fuzzmem::Put(block);
}

// Header: width (2 bytes), rows, flags: bit 0 fill order 2, bits 1-2 strips
// less one, bit 3 predictor, bits 4-5 sample layout, bits 6-7 row padding.
constexpr size_t kHeader = 4;

struct Layout {
    uint32_t bitsPerSample, samples;
};
constexpr Layout kLayouts[4] = {{1, 1}, {8, 1}, {8, 3}, {8, 4}};

constexpr size_t kGuard = 16;
constexpr size_t kMostRoom = 1 << 20;

// Decodes into `out` (cleared first). A zero `outPiece` offers room for the
// whole output in one call; larger images and inputs get larger pieces, so
// that they still take a few thousand calls at most. The loop itself leaves the
// coverage to the decoder.
__attribute__((no_sanitize("coverage"))) inline void
decode(uint32_t compression, const uint8_t* data, size_t size, size_t inPiece, size_t outPiece,
       int32_t* result, std::vector<uint8_t>& out) {
    out.clear();
    const uint8_t* h = data;
    const Layout layout =
        compression == SQUEEZE2_COMPRESSION_G4 ? kLayouts[0] : kLayouts[(h[3] >> 4) & 3];
    const uint32_t width = 1 + (h[0] | h[1] << 8) % 1024;
    const uint32_t rows = 1 + h[2] % 64;
    const uint32_t strips = 1 + ((h[3] >> 1) & 3);
    Squeeze2Params p{};
    p.magic = SQUEEZE2_MAGIC;
    p.compression = compression;
    p.fillOrder = (h[3] & 1) ? 2 : 1;
    p.bitsPerRow = width * layout.bitsPerSample * layout.samples;
    p.bytesPerRow = (p.bitsPerRow + 7) / 8 + (h[3] >> 6);
    p.outputSize = p.bytesPerRow * rows;
    p.planarConfig = 1;
    p.samplesPerPixel = layout.samples;
    p.bitsPerSample = layout.bitsPerSample;
    p.allocFn = alloc;
    p.freeFn = release;
    const uint8_t* coded = data + kHeader;
    const uint32_t codedSize = static_cast<uint32_t>(size - kHeader);
    // The data split evenly over the strips.
    std::vector<uint32_t> sizes(strips, codedSize / strips);
    sizes.back() += codedSize % strips;
    p.stripCount = strips;
    p.stripByteCounts = sizes.data();
    p.rowsPerStrip = strips > 1 ? (rows + strips - 1) / strips : 0;
    p.inputSize = codedSize;
    const uint32_t flags =
        (compression == SQUEEZE2_COMPRESSION_LZW && (h[3] & 8)) ? SQUEEZE2_PREDICTOR : 0;

    // Group 4 and LZW stop at the image's size; PackBits at the most its
    // packets can expand to.
    const size_t most = compression == SQUEEZE2_COMPRESSION_PACKBITS ? 64 * (size_t{codedSize} + 1)
                                                                     : size_t{p.outputSize};
    Squeeze2State* state = squeeze2_init(&p, result, flags);
    if (state == nullptr) return;
    // PackBits goes on for as long as it has input: it is taken as far as
    // the image's size, as callers take it.
    const size_t limit = compression == SQUEEZE2_COMPRESSION_PACKBITS
                             ? std::min(most, size_t{p.outputSize})
                             : SIZE_MAX;
    const size_t expected = std::min(limit, most);
    if (outPiece == 0)
        // Room for one call to show more than the image holds.
        outPiece = std::min(limit != SIZE_MAX ? limit : most + 64, kMostRoom);
    else
        outPiece += expected / 8192 * 8;
    if (inPiece != SIZE_MAX) inPiece += codedSize / 4096 * 4;
    // The room offered to each call is followed by guard bytes that must
    // stay untouched.
    static fuzzmem::Buffer buffer;
    uint8_t* const room = buffer.Take(outPiece + kGuard);
    size_t pos = 0;
    for (int calls = 0; calls < 1 << 20; ++calls) {
        const uint8_t* in = coded + pos;
        uint32_t inCount = static_cast<uint32_t>(std::min(inPiece, codedSize - pos));
        const uint32_t offered = inCount;
        const size_t roomOffered = std::min(outPiece, limit - out.size());
        if (roomOffered == 0) break;
        // The room is cleared first: the pad bytes of a row are the
        // caller's and keep what they held.
        std::memset(room, 0, roomOffered);
        std::memset(room + roomOffered, 0xE7, kGuard);
        uint32_t outCount = static_cast<uint32_t>(roomOffered);
        *result = squeeze2(state, &in, &inCount, room, &outCount);
        if (outCount > roomOffered || in != coded + pos + (offered - inCount)) std::abort();
        for (size_t i = roomOffered; i < roomOffered + kGuard; ++i)
            if (room[i] != 0xE7) std::abort();
        out.insert(out.end(), room, room + outCount);
        pos += offered - inCount;
        if (*result != 0 || (outCount == 0 && offered == inCount)) break;
        if (out.size() > most) std::abort();
    }
    squeeze2_close(state);
}

inline int run(uint32_t compression, const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    static std::vector<uint8_t> a, b;
    int32_t whole = 0, pieces = 0;
    decode(compression, data, size, SIZE_MAX, 0, &whole, a);
    decode(compression, data, size, 3, 7, &pieces, b);
    // Pieces give the same bytes up to where either stopped on an error.
    const size_t common = std::min(a.size(), b.size());
    if (common > 0 && std::memcmp(a.data(), b.data(), common) != 0) std::abort();
    if (whole == 0 && pieces == 0 && a != b) std::abort();
    return 0;
}

} // namespace squeeze2fuzz
