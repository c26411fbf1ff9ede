/*
 * Turns differences back into samples by a running sum along each row, or a running XOR for 1-bit
 * samples. choose must come before apply, as it sets the routine and the row length at which the
 * sum restarts. previous_ holds whatever the chosen routine carries on: the last bit, the last
 * byte, or one byte per component.
 */
#include "predictor.h"

#include <algorithm>
#include <array>

namespace sq2 {
namespace {

// Running XOR of the bits of a byte from its most significant bit on: the
// 1-bit form of adding each sample to the one before it.
constexpr std::array<uint8_t, 256> makePrefixXor() {
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned bit = 0;
        unsigned out = 0;
        // 0x48 (01001000) becomes 0x70 (01110000): each 1 bit flips the colour from there on.
        for (int b = 7; b >= 0; --b) {
            bit ^= (v >> b) & 1;
            out |= bit << b;
        }
        table[v] = static_cast<uint8_t>(out);
    }
    return table;
}
constinit const std::array<uint8_t, 256> kPrefixXor = makePrefixXor();

} // namespace

bool Predictor::choose(const Squeeze2Params& p) {
    bytesPerRow_ = p.bytesPerRow;
    if (p.samplesPerPixel == 1 && p.bitsPerSample == 1) {
        kind_ = Kind::Bits;
        return true;
    }
    if (p.samplesPerPixel == 1 && p.bitsPerSample == 8) {
        kind_ = Kind::Bytes;
        return true;
    }
    if ((p.samplesPerPixel == 3 || p.samplesPerPixel == 4) && p.bitsPerSample == 8) {
        if (p.planarConfig == 1) {
            kind_ = Kind::Pixels;
            // At most 4, the size of previous_. Separate planes need no stride, as neighbouring
            // bytes already belong to the same component.
            stride_ = p.samplesPerPixel;
        } else {
            kind_ = Kind::Bytes;
        }
        return true;
    }
    return false;
}

void Predictor::apply(uint8_t* data, uint32_t count) {
    switch (kind_) {
    case Kind::Bits:
        applyBits(data, count);
        break;
    case Kind::Bytes:
        applyBytes(data, count);
        break;
    case Kind::Pixels:
        applyPixels(data, count);
        break;
    }
}

void Predictor::applyBits(uint8_t* data, uint32_t count) {
    uint8_t carry = previous_[0];
    for (uint32_t i = 0; i < count; ++i) {
        if (rowPos_ == 0) carry = 0; // the row's first bit is taken as it is
        uint8_t v = kPrefixXor[data[i]];
        // The table assumes a 0 before the byte. After a 1 every bit comes out inverted: 0x48 then
        // gives 0x8F, and its lowest bit is the next carry.
        if (carry) v = static_cast<uint8_t>(~v);
        data[i] = v;
        carry = v & 1;
        if (++rowPos_ == bytesPerRow_) rowPos_ = 0;
    }
    previous_[0] = carry;
}

void Predictor::applyBytes(uint8_t* data, uint32_t count) {
    uint8_t previous = previous_[0];
    uint32_t i = 0;
    while (i < count) {
        if (rowPos_ == 0) {
            previous = data[i++];
            if (++rowPos_ == bytesPerRow_) rowPos_ = 0;
            continue;
        }
        // Stops at the row's end, so the inner loop needs no row test. Sums wrap at 256: 10, 5,
        // 250 become 10, 15, 9.
        const uint32_t n = std::min(count - i, bytesPerRow_ - rowPos_);
        for (uint32_t k = 0; k < n; ++k) {
            previous = static_cast<uint8_t>(previous + data[i + k]);
            data[i + k] = previous;
        }
        i += n;
        rowPos_ += n;
        if (rowPos_ == bytesPerRow_) rowPos_ = 0;
    }
    previous_[0] = previous;
}

void Predictor::applyPixels(uint8_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t v = data[i];
        // The first pixel of a row has no left neighbour and is stored unchanged, which also
        // replaces the values left from the row before.
        if (rowPos_ >= stride_) v = static_cast<uint8_t>(v + previous_[sample_]);
        data[i] = v;
        previous_[sample_] = v;
        if (++sample_ == stride_) sample_ = 0;
        if (++rowPos_ == bytesPerRow_) {
            rowPos_ = 0;
            // Realigns the components even when the row length is not a multiple of the pixel
            // size.
            sample_ = 0;
        }
    }
}

} // namespace sq2
