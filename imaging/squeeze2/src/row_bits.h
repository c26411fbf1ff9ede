#pragma once
// Conversions between a packed 1-bit row (most significant bit first, 1 =
// black) and the positions of its changing elements.
#include <cstdint>
#include <cstring>

namespace sq2 {

// Sets the pixels [start, end) of a row to black.
inline void setBitRun(uint8_t* row, uint32_t start, uint32_t end) {
    if (end <= start) return;
    const uint32_t first = start >> 3;
    const uint32_t last = (end - 1) >> 3;
    const uint8_t head = static_cast<uint8_t>(0xFFu >> (start & 7));
    const uint8_t tail = static_cast<uint8_t>(0xFFu << (7 - ((end - 1) & 7)));
    if (first == last) {
        row[first] |= head & tail;
        return;
    }
    row[first] |= head;
    for (uint32_t i = first + 1; i < last; ++i)
        row[i] = 0xFF;
    row[last] |= tail;
}

// Writes the positions where the colour changes along the first `width`
// pixels of `row`, starting from white, and returns their count (at most
// `width`). Pad bits behind `width` are ignored.
uint32_t findChanges(const uint8_t* row, uint32_t width, uint32_t* changes);

} // namespace sq2
