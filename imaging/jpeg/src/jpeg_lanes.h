#pragma once
// The transforms on 16-bit lanes with 32-bit multiply-adds, for x86-64:
// the same arithmetic as the plain forms of jpeg_dct.cpp, one register per
// row (or column) of a block. Each product pair of the plain form is one
// multiply-add of two 16-bit inputs, with the shared factors folded in
// (e.g. (z2 + z3) * a + z3 * b = z2 * a + z3 * (a + b)), which is exact in
// integers. The inverse transform's inputs are limited as the plain form
// limits them, so that every sum it keeps in 16 bits fits there and its
// samples equal the plain form's for any coefficients. The forward
// transform's equal the plain form's for valid samples.
//
// Written once for two register widths: 128 bits hold one block row, 256
// bits the same row of two blocks (every operation stays within its 128-bit
// half). Each file that includes this compiles it for its own instruction
// set, so everything here has internal linkage.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

#include "jpeg_tables.h"

namespace jpegcodec {
namespace {

namespace k {
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

constexpr int32_t fix(double x) {
    return static_cast<int32_t>(x * (1 << kConstBits) + 0.5);
}

constexpr int32_t c0298 = fix(0.298631336), c0390 = fix(0.390180644), c0541 = fix(0.541196100),
                  c0765 = fix(0.765366865), c0899 = fix(0.899976223), c1175 = fix(1.175875602),
                  c1501 = fix(1.501321110), c1847 = fix(1.847759065), c1961 = fix(1.961570560),
                  c2053 = fix(2.053119869), c2562 = fix(2.562915447), c3072 = fix(3.072711026);
} // namespace k

using V128 = __m128i;

// ---- Operations by width ------------------------------------------------------

[[gnu::always_inline]] inline V128 add16(V128 a, V128 b) {
    return _mm_add_epi16(a, b);
}
[[gnu::always_inline]] inline V128 sub16(V128 a, V128 b) {
    return _mm_sub_epi16(a, b);
}
[[gnu::always_inline]] inline V128 shl16(V128 a, int n) {
    return _mm_slli_epi16(a, n);
}
[[gnu::always_inline]] inline V128 sar16(V128 a, int n) {
    return _mm_srai_epi16(a, n);
}
[[gnu::always_inline]] inline V128 min16(V128 a, V128 b) {
    return _mm_min_epi16(a, b);
}
[[gnu::always_inline]] inline V128 max16(V128 a, V128 b) {
    return _mm_max_epi16(a, b);
}
[[gnu::always_inline]] inline V128 add32(V128 a, V128 b) {
    return _mm_add_epi32(a, b);
}
[[gnu::always_inline]] inline V128 sub32(V128 a, V128 b) {
    return _mm_sub_epi32(a, b);
}
[[gnu::always_inline]] inline V128 sar32(V128 a, int n) {
    return _mm_srai_epi32(a, n);
}
[[gnu::always_inline]] inline V128 madd(V128 a, V128 b) {
    return _mm_madd_epi16(a, b);
}
[[gnu::always_inline]] inline V128 packs32(V128 a, V128 b) {
    return _mm_packs_epi32(a, b);
}
[[gnu::always_inline]] inline V128 lo16(V128 a, V128 b) {
    return _mm_unpacklo_epi16(a, b);
}
[[gnu::always_inline]] inline V128 hi16(V128 a, V128 b) {
    return _mm_unpackhi_epi16(a, b);
}
[[gnu::always_inline]] inline V128 lo32(V128 a, V128 b) {
    return _mm_unpacklo_epi32(a, b);
}
[[gnu::always_inline]] inline V128 hi32(V128 a, V128 b) {
    return _mm_unpackhi_epi32(a, b);
}
[[gnu::always_inline]] inline V128 lo64(V128 a, V128 b) {
    return _mm_unpacklo_epi64(a, b);
}
[[gnu::always_inline]] inline V128 hi64(V128 a, V128 b) {
    return _mm_unpackhi_epi64(a, b);
}
template <typename V> V splat32(int32_t v);
template <> [[gnu::always_inline]] inline V128 splat32<V128>(int32_t v) {
    return _mm_set1_epi32(v);
}
template <typename V> V zeros();
template <> [[gnu::always_inline]] inline V128 zeros<V128>() {
    return _mm_setzero_si128();
}
template <typename V> V splat16(int16_t v);
template <> [[gnu::always_inline]] inline V128 splat16<V128>(int16_t v) {
    return _mm_set1_epi16(v);
}

#if defined(__AVX2__)
using V256 = __m256i;
[[gnu::always_inline]] inline V256 add16(V256 a, V256 b) {
    return _mm256_add_epi16(a, b);
}
[[gnu::always_inline]] inline V256 sub16(V256 a, V256 b) {
    return _mm256_sub_epi16(a, b);
}
[[gnu::always_inline]] inline V256 shl16(V256 a, int n) {
    return _mm256_slli_epi16(a, n);
}
[[gnu::always_inline]] inline V256 sar16(V256 a, int n) {
    return _mm256_srai_epi16(a, n);
}
[[gnu::always_inline]] inline V256 min16(V256 a, V256 b) {
    return _mm256_min_epi16(a, b);
}
[[gnu::always_inline]] inline V256 max16(V256 a, V256 b) {
    return _mm256_max_epi16(a, b);
}
[[gnu::always_inline]] inline V256 add32(V256 a, V256 b) {
    return _mm256_add_epi32(a, b);
}
[[gnu::always_inline]] inline V256 sub32(V256 a, V256 b) {
    return _mm256_sub_epi32(a, b);
}
[[gnu::always_inline]] inline V256 sar32(V256 a, int n) {
    return _mm256_srai_epi32(a, n);
}
[[gnu::always_inline]] inline V256 madd(V256 a, V256 b) {
    return _mm256_madd_epi16(a, b);
}
[[gnu::always_inline]] inline V256 packs32(V256 a, V256 b) {
    return _mm256_packs_epi32(a, b);
}
[[gnu::always_inline]] inline V256 lo16(V256 a, V256 b) {
    return _mm256_unpacklo_epi16(a, b);
}
[[gnu::always_inline]] inline V256 hi16(V256 a, V256 b) {
    return _mm256_unpackhi_epi16(a, b);
}
[[gnu::always_inline]] inline V256 lo32(V256 a, V256 b) {
    return _mm256_unpacklo_epi32(a, b);
}
[[gnu::always_inline]] inline V256 hi32(V256 a, V256 b) {
    return _mm256_unpackhi_epi32(a, b);
}
[[gnu::always_inline]] inline V256 lo64(V256 a, V256 b) {
    return _mm256_unpacklo_epi64(a, b);
}
[[gnu::always_inline]] inline V256 hi64(V256 a, V256 b) {
    return _mm256_unpackhi_epi64(a, b);
}
template <> [[gnu::always_inline]] inline V256 splat32<V256>(int32_t v) {
    return _mm256_set1_epi32(v);
}
template <> [[gnu::always_inline]] inline V256 zeros<V256>() {
    return _mm256_setzero_si256();
}
template <> [[gnu::always_inline]] inline V256 splat16<V256>(int16_t v) {
    return _mm256_set1_epi16(v);
}
#endif

// ---- The transforms -------------------------------------------------------------

// Eight lanes of 32-bit results per block: lanes 0-3 and 4-7.
template <typename V> struct Wide { V lo, hi; };

// The multiplier pair (a for the first input, b for the second) of madd.
template <typename V> [[gnu::always_inline]] inline V pair(int32_t a, int32_t b) {
    const uint32_t packed = static_cast<uint16_t>(static_cast<int16_t>(a)) |
                            static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(b)))
                                << 16;
    return splat32<V>(static_cast<int32_t>(packed));
}

// x * a + y * b in 32 bits per lane.
template <typename V> struct Pairs {
    V lo, hi;
    [[gnu::always_inline]] Pairs(V x, V y) : lo(lo16(x, y)), hi(hi16(x, y)) {}
    [[gnu::always_inline]] Wide<V> times(int32_t a, int32_t b) const {
        const V ab = pair<V>(a, b);
        return {madd(lo, ab), madd(hi, ab)};
    }
};

template <typename V> [[gnu::always_inline]] inline Wide<V> operator+(Wide<V> a, Wide<V> b) {
    return {add32(a.lo, b.lo), add32(a.hi, b.hi)};
}
template <typename V> [[gnu::always_inline]] inline Wide<V> operator-(Wide<V> a, Wide<V> b) {
    return {sub32(a.lo, b.lo), sub32(a.hi, b.hi)};
}

// (x + bias) >> n per lane, packed to 16 bits with saturation.
template <typename V> [[gnu::always_inline]] inline V narrow(Wide<V> x, V bias, int n) {
    return packs32(sar32(add32(x.lo, bias), n), sar32(add32(x.hi, bias), n));
}

template <typename V> [[gnu::always_inline]] inline void transpose(V (&r)[8]) {
    const V a0 = lo16(r[0], r[1]), a1 = hi16(r[0], r[1]);
    const V a2 = lo16(r[2], r[3]), a3 = hi16(r[2], r[3]);
    const V a4 = lo16(r[4], r[5]), a5 = hi16(r[4], r[5]);
    const V a6 = lo16(r[6], r[7]), a7 = hi16(r[6], r[7]);
    const V b0 = lo32(a0, a2), b1 = hi32(a0, a2), b2 = lo32(a1, a3), b3 = hi32(a1, a3);
    const V b4 = lo32(a4, a6), b5 = hi32(a4, a6), b6 = lo32(a5, a7), b7 = hi32(a5, a7);
    r[0] = lo64(b0, b4);
    r[1] = hi64(b0, b4);
    r[2] = lo64(b1, b5);
    r[3] = hi64(b1, b5);
    r[4] = lo64(b2, b6);
    r[5] = hi64(b2, b6);
    r[6] = lo64(b3, b7);
    r[7] = hi64(b3, b7);
}

// ---- Inverse transform (the arithmetic told in jpeg_dct.cpp) ------------------

namespace inv {
constexpr int kLimit = 8192; // each pass's inputs: -8192..8191
constexpr int kRowShift = 12, kColumnShift = 15;
} // namespace inv

// Inputs 0 to N - 1 limited to -8192..8191 (the rest are zero). Written out,
// so that x stays in registers.
template <typename V, int N> [[gnu::always_inline]] inline void limitInputs(V (&x)[8]) {
    const V low = splat16<V>(-inv::kLimit), high = splat16<V>(inv::kLimit - 1);
    x[0] = min16(max16(x[0], low), high);
    x[1] = min16(max16(x[1], low), high);
    x[2] = min16(max16(x[2], low), high);
    x[3] = min16(max16(x[3], low), high);
    if constexpr (N > 4) {
        x[4] = min16(max16(x[4], low), high);
        x[5] = min16(max16(x[5], low), high);
        x[6] = min16(max16(x[6], low), high);
        x[7] = min16(max16(x[7], low), high);
    }
}

// The square root of 2 as v + v/4 + v/8 + v/32 + v/128, each shift rounding
// down; within 16 bits for limited inputs.
template <typename V> [[gnu::always_inline]] inline V rootTwo(V v) {
    return add16(add16(add16(v, sar16(v, 2)), add16(sar16(v, 3), sar16(v, 5))), sar16(v, 7));
}

// Eight inverse transforms, input k of transform `lane` in x[k] (limited);
// the outputs replace the inputs, (value + bias) >> n.
template <typename V> [[gnu::always_inline]] inline void inverseLanes(V (&x)[8], V bias, int n) {
    const Pairs<V> p04(x[0], x[4]);
    const Wide<V> e0 = p04.times(4096, 4096), e1 = p04.times(4096, -4096);
    const Pairs<V> p26(x[2], x[6]);
    const Wide<V> t3 = p26.times(5352, 2217), t2 = p26.times(2217, -5352);
    const Wide<V> even0 = e0 + t3, even3 = e0 - t3, even1 = e1 + t2, even2 = e1 - t2;

    // |r| + |p| stays below 2 ^ 15 for inputs within -8192..8191.
    const V p = add16(x[1], x[7]), q = sub16(x[1], x[7]);
    const V r = rootTwo(x[3]), s = rootTwo(x[5]);
    const Pairs<V> ab(add16(r, p), add16(s, q)), ab2(sub16(r, p), sub16(s, q));
    const Wide<V> odd0 = ab.times(3406, 2276), odd3 = ab.times(-2276, 3406);
    const Wide<V> odd1 = ab2.times(-799, -4017), odd2 = ab2.times(-4017, 799);

    x[0] = narrow(even0 + odd0, bias, n);
    x[7] = narrow(even0 - odd0, bias, n);
    x[1] = narrow(even1 + odd1, bias, n);
    x[6] = narrow(even1 - odd1, bias, n);
    x[2] = narrow(even2 + odd2, bias, n);
    x[5] = narrow(even2 - odd2, bias, n);
    x[3] = narrow(even3 + odd3, bias, n);
    x[4] = narrow(even3 - odd3, bias, n);
}

// The same when inputs 4 to 7 are zero: with p = q = x1 and s = 0 the terms
// fold into one multiply-add per output pair, the same integers.
template <typename V>
[[gnu::always_inline]] inline void inverseLanesSparse(V (&x)[8], V bias, int n) {
    const Pairs<V> p02(x[0], x[2]);
    const Wide<V> even0 = p02.times(4096, 5352), even3 = p02.times(4096, -5352);
    const Wide<V> even1 = p02.times(4096, 2217), even2 = p02.times(4096, -2217);
    const Pairs<V> r1(rootTwo(x[3]), x[1]);
    const Wide<V> odd0 = r1.times(3406, 3406 + 2276), odd3 = r1.times(-2276, 3406 - 2276);
    const Wide<V> odd1 = r1.times(-799, 799 + 4017), odd2 = r1.times(-4017, 4017 - 799);

    x[0] = narrow(even0 + odd0, bias, n);
    x[7] = narrow(even0 - odd0, bias, n);
    x[1] = narrow(even1 + odd1, bias, n);
    x[6] = narrow(even1 - odd1, bias, n);
    x[2] = narrow(even2 + odd2, bias, n);
    x[5] = narrow(even2 - odd2, bias, n);
    x[3] = narrow(even3 + odd3, bias, n);
    x[4] = narrow(even3 - odd3, bias, n);
}

// Both passes of the inverse transform on rows x[0..7] of coefficients;
// the rows of samples (128 added, not yet limited to 0..255) come back in x.
// `Sparse`: only the top left 4 x 4 coefficients may be set; then the last
// four inputs of both passes are zero.
template <bool Sparse, typename V> [[gnu::always_inline]] inline void inverseBlock(V (&x)[8]) {
    // Rows first (each lane one row of coefficients), then columns (each
    // lane one column). The 128 rides in the second bias: (v + 128 * 2^15)
    // >> 15 is (v >> 15) + 128. A row's results saturate to 16 bits in the
    // packing, which the limit of the columns' inputs then takes within it.
    const V none = zeros<V>();
    const V levelShift = splat32<V>(128 << inv::kColumnShift);
    constexpr int used = Sparse ? 4 : 8;
    transpose(x);
    limitInputs<V, used>(x);
    if (Sparse)
        inverseLanesSparse(x, none, inv::kRowShift);
    else
        inverseLanes(x, none, inv::kRowShift);
    transpose(x);
    limitInputs<V, used>(x);
    if (Sparse)
        inverseLanesSparse(x, levelShift, inv::kColumnShift);
    else
        inverseLanes(x, levelShift, inv::kColumnShift);
}

// Eight forward transforms; `Rows` keeps two extra bits, the columns take
// the overall factor of 8 down to 2, as the plain form.
template <bool Rows, typename V> [[gnu::always_inline]] inline void forwardLanes(V (&x)[8]) {
    using namespace k;
    constexpr int n = Rows ? kConstBits - kPass1Bits : kConstBits + kPass1Bits + 2;
    const V t0 = add16(x[0], x[7]), t7 = sub16(x[0], x[7]);
    const V t1 = add16(x[1], x[6]), t6 = sub16(x[1], x[6]);
    const V t2 = add16(x[2], x[5]), t5 = sub16(x[2], x[5]);
    const V t3 = add16(x[3], x[4]), t4 = sub16(x[3], x[4]);
    const V e10 = add16(t0, t3), e13 = sub16(t0, t3);
    const V e11 = add16(t1, t2), e12 = sub16(t1, t2);
    if (Rows) {
        x[0] = shl16(add16(e10, e11), kPass1Bits);
        x[4] = shl16(sub16(e10, e11), kPass1Bits);
    } else {
        // The sum of all eight can pass 16 bits: formed in 32.
        const Pairs<V> p(e10, e11);
        const V bias = splat32<V>(1 << (kPass1Bits + 1));
        x[0] = narrow(p.times(1, 1), bias, kPass1Bits + 2);
        x[4] = narrow(p.times(1, -1), bias, kPass1Bits + 2);
    }
    const V bias = splat32<V>(1 << (n - 1));
    const Pairs<V> even(e12, e13);
    x[2] = narrow(even.times(c0541, c0541 + c0765), bias, n);
    x[6] = narrow(even.times(c0541 - c1847, c0541), bias, n);
    const Pairs<V> sums(add16(t4, t6), add16(t5, t7));
    const Wide<V> z3 = sums.times(c1175 - c1961, c1175);
    const Wide<V> z4 = sums.times(c1175, c1175 - c0390);
    const Pairs<V> p47(t4, t7), p56(t5, t6);
    x[7] = narrow(p47.times(c0298 - c0899, -c0899) + z3, bias, n);
    x[1] = narrow(p47.times(-c0899, c1501 - c0899) + z4, bias, n);
    x[5] = narrow(p56.times(c2053 - c2562, -c2562) + z4, bias, n);
    x[3] = narrow(p56.times(-c2562, c3072 - c2562) + z3, bias, n);
}

// Both passes of the forward transform on rows x[0..7] of samples; the
// coefficient rows come back in x.
template <typename V> [[gnu::always_inline]] inline void forwardBlock(V (&x)[8]) {
    // Rows (each lane one row of the block), then columns (each lane one column).
    transpose(x);
    forwardLanes<true>(x);
    transpose(x);
    forwardLanes<false>(x);
}

// The zig-zag set of a block's values from its zero flags in natural order.
[[gnu::always_inline]] inline uint64_t zigzagSet(uint64_t zero) {
    // The values set are few: each moves to its zig-zag position.
    uint64_t natural = ~zero, nonzero = 0;
    while (natural != 0) {
        nonzero |= uint64_t{1} << kZigZagIndex[__builtin_ctzll(natural)];
        natural &= natural - 1;
    }
    return nonzero;
}

// ---- One block on 128 bits ----------------------------------------------------

template <bool Sparse>
[[gnu::always_inline]] inline void inverseDct128(const int16_t* in, uint8_t* out, uint32_t stride) {
    V128 x[8];
    for (int r = 0; r < 8; ++r)
        x[r] = Sparse && r >= 4 ? _mm_setzero_si128()
                                : _mm_loadu_si128(reinterpret_cast<const V128*>(in + 8 * r));
    inverseBlock<Sparse>(x);
    for (int r = 0; r < 8; r += 2) {
        const V128 bytes = _mm_packus_epi16(x[r], x[r + 1]);
        _mm_storel_epi64(reinterpret_cast<V128*>(out + r * stride), bytes);
        _mm_storel_epi64(reinterpret_cast<V128*>(out + (r + 1) * stride),
                         _mm_unpackhi_epi64(bytes, bytes));
    }
}

[[gnu::always_inline]] inline void forwardDct128(const int16_t* in, uint32_t stride, int16_t* out) {
    V128 x[8];
    for (int r = 0; r < 8; ++r)
        x[r] = _mm_loadu_si128(reinterpret_cast<const V128*>(in + r * stride));
    forwardBlock(x);
    for (int r = 0; r < 8; ++r)
        _mm_storeu_si128(reinterpret_cast<V128*>(out + 8 * r), x[r]);
}

} // namespace
} // namespace jpegcodec
#endif
