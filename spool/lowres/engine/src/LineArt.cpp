// Lineart and contone: packed 1-bit lines (first pixel in the top bit, a set
// bit prints) become 8-bit samples (0 no ink, 255 full ink), averaging groups
// of 1, 2, 4 or 8 pixels on the way; 1-bit output rows are packed back by a
// threshold.
#include <array>
#include <bit>
#include <cstring>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"

namespace LowResNS {

namespace {

template <std::size_t N> constexpr std::array<uint8_t, N> MakeGreyness(int groupSize) {
    std::array<uint8_t, N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        const int bits = std::popcount(static_cast<unsigned>(i));
        table[i] = bits == 0 ? 0 : static_cast<uint8_t>(256 / groupSize * bits - 1);
    }
    return table;
}

constexpr auto kGrey8 = MakeGreyness<256>(8);
constexpr auto kGrey4 = MakeGreyness<16>(4);
constexpr auto kGrey2 = MakeGreyness<4>(2);

} // namespace

const uint8_t Greyness8[256] = {
#define G(i) kGrey8[i]
#define G4(i) G(i), G(i + 1), G(i + 2), G(i + 3)
#define G16(i) G4(i), G4(i + 4), G4(i + 8), G4(i + 12)
    G16(0),   G16(16),  G16(32),  G16(48),  G16(64),  G16(80),  G16(96),  G16(112),
    G16(128), G16(144), G16(160), G16(176), G16(192), G16(208), G16(224), G16(240),
#undef G16
#undef G4
#undef G
};
const uint8_t Greyness4[16] = {
    kGrey4[0], kGrey4[1], kGrey4[2],  kGrey4[3],  kGrey4[4],  kGrey4[5],  kGrey4[6],  kGrey4[7],
    kGrey4[8], kGrey4[9], kGrey4[10], kGrey4[11], kGrey4[12], kGrey4[13], kGrey4[14], kGrey4[15]};
const uint8_t Greyness2[4] = {kGrey2[0], kGrey2[1], kGrey2[2], kGrey2[3]};
const uint8_t LastBit[9] = {0, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

int StartLineart(LRSband* band, int isInput) {
    if (band->bits != 1) return 1;
    if (!isInput) {
        band->packedBytes = (band->width + 7) / 8;
        band->dataWidth = band->width;
        return 1;
    }
    band->lastByteBits = band->width % 8 == 0 ? 8 : band->width % 8;
    band->packedBytes = (band->width + 7) / 8;
    switch (band->lineartFactor) {
    case 1:
        band->dataWidth = band->width;
        break;
    case 2:
        band->dataWidth = (band->width + 1) / 2;
        break;
    case 4:
        band->dataWidth = (band->width + 3) / 4;
        break;
    case 8:
        band->dataWidth = (band->width + 7) / 8;
        break;
    default:
        // Mends a band sized from no data width: a factor the conversion
        // cannot take fails the band here, with the error its first line
        // would give.
        LRSsetError(kLRSLineartFactor, "Bad Lineart reduction factor (%d)", band->lineartFactor);
        return -1;
    }
    // Mends a plainly wrong result for a band cropped at x > 0: packed
    // bytes from the start of the line would take the crop's pixels from
    // the line's start. The image layer hands over each line up to the
    // crop's last pixel, and the crop's pixels are moved to the start of a
    // line of their own before they are grouped.
    band->lineartOrigin = band->xOrigin;
    band->lineartLineBytes = (band->xOrigin + band->width + 7) / 8;
    const std::size_t lineBytes = static_cast<std::size_t>(band->lineartLineBytes + band->linePad);
    band->lineartBuffer =
        static_cast<uint8_t*>(MemAlloc(lineBytes * static_cast<std::size_t>(band->bandRows) + 4));
    if (!band->lineartBuffer) return -1;
    std::memset(band->lineartBuffer, 0, lineBytes * static_cast<std::size_t>(band->bandRows) + 4);
    if (band->lineartOrigin != 0) {
        band->lineartScratch = static_cast<uint8_t*>(MemAlloc(band->packedBytes + 4));
        if (!band->lineartScratch) return -1;
    }
    return 1;
}

int LineartToContone(const uint8_t* packed, uint8_t* samples, int32_t packedBytes, int32_t factor,
                     int32_t lastByteBits) {
    if (factor != 1 && factor != 2 && factor != 4 && factor != 8) {
        LRSsetError(kLRSLineartFactor, "Bad Lineart reduction factor (%d)", factor);
        return -1;
    }
    if (packedBytes <= 0) return 1;
    if (lastByteBits < 1 || lastByteBits > 8) lastByteBits = 8;
    // A partial last group takes the value of its last real pixel.
    uint8_t last = packed[packedBytes - 1];
    const uint8_t padMask = static_cast<uint8_t>(LastBit[lastByteBits] - 1);
    if (last & LastBit[lastByteBits])
        last |= padMask;
    else
        last &= static_cast<uint8_t>(~padMask);

    uint8_t* out = samples;
    for (int32_t i = 0; i < packedBytes; ++i) {
        const bool isLast = i == packedBytes - 1;
        const uint8_t byte = isLast ? last : packed[i];
        switch (factor) {
        case 8:
            *out++ = Greyness8[byte];
            break;
        case 4:
            *out++ = Greyness4[byte >> 4];
            if (!isLast || lastByteBits > 4) *out++ = Greyness4[byte & 0x0F];
            break;
        case 2: {
            const int pairs = isLast ? (lastByteBits + 1) / 2 : 4;
            for (int p = 0; p < pairs; ++p)
                *out++ = Greyness2[(byte >> (6 - 2 * p)) & 3];
            break;
        }
        default: {
            const int bits = isLast ? lastByteBits : 8;
            for (int b = 0; b < bits; ++b)
                *out++ = (byte & LastBit[b + 1]) ? 255 : 0;
            break;
        }
        }
    }
    if (DbPrintoutOn)
        PrintPixels("Contone Equivalent Data=", static_cast<int>(out - samples), samples);
    return 1;
}

int ContoneToLineart(const uint8_t* samples, uint8_t* packed, int32_t count) {
    int32_t written = 0;
    for (int32_t i = 0; i < count; i += 8) {
        uint8_t byte = 0;
        const int32_t n = count - i < 8 ? count - i : 8;
        for (int32_t b = 0; b < n; ++b)
            if (samples[i + b] > 127) byte |= LastBit[b + 1];
        packed[written++] = byte;
    }
    if (DbPrintoutOn) PrintPixels("Lineart Equivalent Data=", written, packed);
    return 1;
}

} // namespace LowResNS
