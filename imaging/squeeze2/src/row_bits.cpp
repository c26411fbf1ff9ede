#include "row_bits.h"

#include "bits.h"

namespace sq2 {

uint32_t findChanges(const uint8_t* row, uint32_t width, uint32_t* changes) {
    uint32_t n = 0;
    uint64_t previous = 0; // colour of the pixel before the word, as all-0 or all-1
    uint32_t pos = 0;
    // Whole 64-pixel words: a change is where a pixel differs from the one
    // before it, which the word XOR itself shifted by one shows.
    for (; pos + 64 <= width; pos += 64) {
        const uint64_t word = loadBigEndian64(row + (pos >> 3));
        uint64_t diff = word ^ ((word >> 1) | (previous << 63));
        previous = word & 1;
        while (diff != 0) {
            const uint32_t bit = static_cast<uint32_t>(__builtin_clzll(diff));
            changes[n++] = pos + bit;
            diff &= ~(0x8000000000000000ull >> bit);
        }
    }
    if (pos < width) {
        const uint32_t bitsLeft = width - pos;
        const uint32_t bytes = (bitsLeft + 7) >> 3;
        uint64_t word = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            word |= static_cast<uint64_t>(row[(pos >> 3) + i]) << (56 - 8 * i);
        word &= ~0ull << (64 - bitsLeft);
        uint64_t diff = word ^ ((word >> 1) | (previous << 63));
        // Pixels behind the row's end are not pixels: no change there.
        diff &= ~0ull << (64 - bitsLeft);
        while (diff != 0) {
            const uint32_t bit = static_cast<uint32_t>(__builtin_clzll(diff));
            changes[n++] = pos + bit;
            diff &= ~(0x8000000000000000ull >> bit);
        }
    }
    return n;
}

} // namespace sq2
