// Bit runs on packed pixel lines and byte reversal.
//
// A run of `count` bits starting at destination bit `a` covers the
// destination bytes a / 8 .. (a + count - 1) / 8. Output byte k of that
// range is built from source bytes k - 1 and k shifted by a mod 8, and is
// merged under a mask that is clear outside the run, so the bits before and
// after the run keep their values.
#include <cstring>

#include "KxLegacy.h"

namespace kxlegacy {

const uint8_t kHighBitMask[9] = {0xff, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};
const uint8_t kLowBitMask[9] = {0xff, 0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f, 0x7f, 0xff};

namespace {

constexpr uint8_t Reverse8(unsigned v) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i)) r |= 0x80u >> i;
    return static_cast<uint8_t>(r);
}

struct ReverseTable {
    uint8_t v[256];
    constexpr ReverseTable() : v() {
        for (unsigned i = 0; i < 256; ++i)
            v[i] = Reverse8(i);
    }
};
constexpr ReverseTable kReverse{};

enum class Order { msb, lsb };
enum class Combine { copy, orInto };

// The run's mask within output byte k of n, for a run starting at bit
// `shift` of the first byte and ending at bit `end` (exclusive, 0 = the
// byte's end) of the last.
uint8_t RunMask(Order order, uint32_t k, uint32_t n, uint32_t shift, uint32_t end) {
    uint8_t m = 0xff;
    if (order == Order::msb) {
        if (k == 0) m &= static_cast<uint8_t>(0xff >> shift);
        if (k == n - 1 && end) m &= kHighBitMask[end];
    } else {
        if (k == 0) m &= static_cast<uint8_t>(0xff << shift);
        if (k == n - 1 && end) m &= kLowBitMask[end];
    }
    return m;
}

// The shared body of the bit copies; `table` (may be null) translates each
// source byte first. The run's source starts at bit `srcShift` (0 to 7) of
// src[0], counted in the run's bit order.
void Run(Order order, Combine combine, uint8_t* dst, uint32_t dstBit, const uint8_t* src,
         uint32_t count, const uint8_t* table, uint32_t srcShift = 0) {
    if (count == 0) return;
    uint8_t* d = dst + dstBit / 8;
    const uint32_t shift = dstBit % 8;
    const uint32_t end = (shift + count) % 8;
    const uint32_t n = (shift + count + 7) / 8;           // destination bytes touched
    const uint32_t srcBytes = (srcShift + count + 7) / 8; // source bytes read
    auto byteAt = [&](uint32_t i) -> uint32_t {
        if (i >= srcBytes) return 0;
        return table ? table[src[i]] : src[i];
    };
    // The 8 source bits of the run that make up its byte k.
    auto source = [&](uint32_t k) -> uint32_t {
        if (srcShift == 0) return byteAt(k);
        if (order == Order::msb)
            return ((byteAt(k) << srcShift) | (byteAt(k + 1) >> (8 - srcShift))) & 0xffu;
        return ((byteAt(k) >> srcShift) | (byteAt(k + 1) << (8 - srcShift))) & 0xffu;
    };
    uint32_t previous = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t current = source(k);
        uint8_t value;
        if (shift == 0)
            value = static_cast<uint8_t>(current);
        else if (order == Order::msb)
            value = static_cast<uint8_t>((previous << (8 - shift)) | (current >> shift));
        else
            value = static_cast<uint8_t>((previous >> (8 - shift)) | (current << shift));
        previous = current;
        const uint8_t mask = RunMask(order, k, n, shift, end);
        if (combine == Combine::orInto)
            d[k] = static_cast<uint8_t>(d[k] | (value & mask));
        else
            d[k] = static_cast<uint8_t>((d[k] & ~mask) | (value & mask));
    }
}

void Fill(Order order, uint8_t* dst, uint8_t fill, uint32_t bit, uint32_t count) {
    if (count == 0) return;
    uint8_t* d = dst + bit / 8;
    const uint32_t shift = bit % 8;
    const uint32_t end = (shift + count) % 8;
    const uint32_t n = (shift + count + 7) / 8;
    const uint8_t first = RunMask(order, 0, n, shift, end);
    d[0] = static_cast<uint8_t>((d[0] & ~first) | (fill & first));
    if (n == 1) return;
    if (n > 2) std::memset(d + 1, fill, n - 2);
    const uint8_t last = RunMask(order, n - 1, n, shift, end);
    d[n - 1] = static_cast<uint8_t>((d[n - 1] & ~last) | (fill & last));
}

} // namespace

const uint8_t kBitReverse[256] = {
#define R(i) kReverse.v[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};

void CopyBits(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit, uint32_t count) {
    if (srcBit % 8) return;
    Run(Order::msb, Combine::copy, dst, dstBit, src + srcBit / 8, count, nullptr);
}

void CopyBitsLsb(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                 uint32_t count) {
    if (srcBit % 8) return;
    Run(Order::lsb, Combine::copy, dst, dstBit, src + srcBit / 8, count, nullptr);
}

void CopyBitsTranslated(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                        uint32_t count, const uint8_t* table) {
    if (srcBit % 8) return;
    Run(Order::lsb, Combine::copy, dst, dstBit, src + srcBit / 8, count, table);
}

void CopyBitsByteSource(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                        uint32_t count) {
    Run(Order::msb, Combine::copy, dst, dstBit, src + srcBit / 8, count, nullptr);
}

// Any source bit offset: unlike the copies, the OR takes its run from where
// the source offset points.
void OrBits(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit, uint32_t count) {
    Run(Order::msb, Combine::orInto, dst, dstBit, src + srcBit / 8, count, nullptr, srcBit % 8);
}

void CopyNonZeroBytes(uint8_t* dst, uint32_t dstBit, const uint8_t* src, uint32_t srcBit,
                      uint32_t count) {
    if (count == 0) return;
    uint8_t* d = dst + dstBit / 8;
    const uint8_t* s = src + srcBit / 8;
    // Every source byte the run touches: a run starting inside a byte
    // reaches one byte further than its count alone would.
    const uint32_t n = (srcBit % 8 + count + 7) / 8;
    for (uint32_t i = 0; i < n; ++i)
        if (s[i]) d[i] = s[i];
}

void FillBits(uint8_t* dst, uint8_t fill, uint32_t bit, uint32_t count) {
    Fill(Order::msb, dst, fill, bit, count);
}

void FillBitsLsb(uint8_t* dst, uint8_t fill, uint32_t bit, uint32_t count) {
    Fill(Order::lsb, dst, fill, bit, count);
}

void ReverseBytesInPlace(uint8_t* buffer, uint32_t length) {
    if (length == 0) return;
    for (uint32_t i = 0, j = length - 1; i < (length + 1) / 2; ++i, --j) {
        const uint8_t t = buffer[i];
        buffer[i] = buffer[j];
        buffer[j] = t;
    }
}

void ReverseBytes(uint8_t* dst, const uint8_t* src, uint32_t length) {
    if (dst == src) {
        ReverseBytesInPlace(dst, length);
        return;
    }
    for (uint32_t i = 0; i < length; ++i)
        dst[i] = src[length - 1 - i];
}

} // namespace kxlegacy
