#include "jpeg_dct.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "jpeg_tables.h"

#include "jpeg_dct_avx2.h"
#include "jpeg_lanes.h"

namespace jpegcodec {
namespace {

// The forward transform's constants carry 13 fraction bits, and its rows
// keep two extra bits for the columns.
constexpr int kConstBits = 13;
constexpr int kPass1Bits = 2;

constexpr int64_t fix(double x) {
    return static_cast<int64_t>(x * (1 << kConstBits) + 0.5);
}

constexpr int64_t k0298 = fix(0.298631336);
constexpr int64_t k0390 = fix(0.390180644);
constexpr int64_t k0541 = fix(0.541196100);
constexpr int64_t k0765 = fix(0.765366865);
constexpr int64_t k0899 = fix(0.899976223);
constexpr int64_t k1175 = fix(1.175875602);
constexpr int64_t k1501 = fix(1.501321110);
constexpr int64_t k1847 = fix(1.847759065);
constexpr int64_t k1961 = fix(1.961570560);
constexpr int64_t k2053 = fix(2.053119869);
constexpr int64_t k2562 = fix(2.562915447);
constexpr int64_t k3072 = fix(3.072711026);

constexpr int32_t descale(int32_t x, int n) {
    return (x + (1 << (n - 1))) >> n;
}

// ---- Inverse transform ---------------------------------------------------------
//
// The separable 8-point transform of Loeffler, Ligtenberg and Moschytz, rows
// first, then columns, on integers:
//   - products by the 12-bit constants 799, 4017, 3406, 2276 (sin and cos of
//     pi/16 and 3pi/16 times 4096) and 5352, 2217 (square root of 2 times cos
//     and sin of pi/8, times 4096); input 0 (the DC term) and input 4 are
//     scaled by shifting left by 12; the products are formed by
//     multiplying, the same integers as tables of c * (i - 2048), and with
//     no bounds to step over where a sum passes -2048..2047;
//   - inputs 3 and 5 are taken times the square root of 2 as the sum of
//     themselves shifted right by 0, 2, 3, 5 and 7 (1 + 1/4 + 1/8 + 1/32 +
//     1/128), each shift rounding towards minus infinity;
//   - the rows' results are shifted right by 12, the columns' by 15, with no
//     rounding term (towards minus infinity); 128 is then added and the
//     sample limited to 0..255.
// Mend: each pass's inputs are limited to -8192..8191 first. Damaged data
// carry dequantised coefficients (and DC predictors) far beyond -2048..2047:
// looked up in product tables of 4096 entries they would be read from outside
// the tables, and multiplied as here they overflow 32 bits in the sums. Valid
// data never reach the limit (coefficients within about 1200, the rows'
// results within about 2000), so their samples are exactly those of the
// tables; with it every intermediate stays within 16 bits before a product and
// within 32 bits after, the same in every build.
constexpr int32_t kInverseLimit = 8192;

constexpr int32_t limitInput(int32_t v) {
    return std::clamp(v, -kInverseLimit, kInverseLimit - 1);
}

// The square root of 2 as a sum of shifts.
constexpr int32_t rootTwo(int32_t v) {
    return v + (v >> 2) + (v >> 3) + (v >> 5) + (v >> 7);
}

// One 8-point inverse transform of inputs x[0..7] (limited); results shifted
// right by `shift`.
inline void inverse8(const int32_t (&x)[8], int32_t (&y)[8], int shift) {
    const int32_t e0 = (x[0] + x[4]) * 4096, e1 = (x[0] - x[4]) * 4096;
    const int32_t t3 = 5352 * x[2] + 2217 * x[6];
    const int32_t t2 = 2217 * x[2] - 5352 * x[6];
    const int32_t even0 = e0 + t3, even3 = e0 - t3, even1 = e1 + t2, even2 = e1 - t2;

    const int32_t p = x[1] + x[7], q = x[1] - x[7];
    const int32_t r = rootTwo(x[3]), s = rootTwo(x[5]);
    const int32_t a = r + p, b = s + q, a2 = r - p, b2 = s - q;
    const int32_t odd0 = 3406 * a + 2276 * b;
    const int32_t odd3 = -2276 * a + 3406 * b;
    const int32_t odd1 = -799 * a2 - 4017 * b2;
    const int32_t odd2 = -4017 * a2 + 799 * b2;

    y[0] = (even0 + odd0) >> shift;
    y[7] = (even0 - odd0) >> shift;
    y[1] = (even1 + odd1) >> shift;
    y[6] = (even1 - odd1) >> shift;
    y[2] = (even2 + odd2) >> shift;
    y[5] = (even2 - odd2) >> shift;
    y[3] = (even3 + odd3) >> shift;
    y[4] = (even3 - odd3) >> shift;
}

void inverseDctPlain(const int16_t* in, uint8_t* out, uint32_t stride, bool) {
    int32_t work[8][8];
    // Rows. A row without AC terms is its DC term throughout: (dc << 12) >> 12.
    for (int r = 0; r < 8; ++r) {
        const int16_t* row = in + 8 * r;
        if ((row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7]) == 0) {
            const int32_t dc = limitInput(row[0]);
            for (int c = 0; c < 8; ++c)
                work[r][c] = dc;
            continue;
        }
        int32_t x[8], y[8];
        for (int k = 0; k < 8; ++k)
            x[k] = limitInput(row[k]);
        inverse8(x, y, 12);
        for (int c = 0; c < 8; ++c)
            work[r][c] = y[c];
    }
    // Columns, to samples.
    for (int c = 0; c < 8; ++c) {
        int32_t x[8], y[8];
        for (int k = 0; k < 8; ++k)
            x[k] = limitInput(work[k][c]);
        inverse8(x, y, 15);
        for (int r = 0; r < 8; ++r)
            out[r * stride + c] = static_cast<uint8_t>(std::clamp(y[r] + 128, 0, 255));
    }
}

// One 8-point forward transform. The rows (`Rows`) keep two extra bits; the
// columns take the overall factor of 8 down to the factor of 2 wanted.
// 8-bit samples keep every intermediate within 32 bits.
template <bool Rows, typename In> inline void forward8(const In* d, int is, int32_t* o, int os) {
    const int rotShift = Rows ? kConstBits - kPass1Bits : kConstBits + kPass1Bits + 2;
    const int32_t t0 = d[0] + d[7 * is], t7 = d[0] - d[7 * is];
    const int32_t t1 = d[is] + d[6 * is], t6 = d[is] - d[6 * is];
    const int32_t t2 = d[2 * is] + d[5 * is], t5 = d[2 * is] - d[5 * is];
    const int32_t t3 = d[3 * is] + d[4 * is], t4 = d[3 * is] - d[4 * is];
    const int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    if (Rows) {
        o[0] = (e10 + e11) * (1 << kPass1Bits);
        o[4 * os] = (e10 - e11) * (1 << kPass1Bits);
    } else {
        o[0] = descale(e10 + e11, kPass1Bits + 2);
        o[4 * os] = descale(e10 - e11, kPass1Bits + 2);
    }
    const int32_t z = (e12 + e13) * int32_t{k0541};
    o[2 * os] = descale(z + e13 * int32_t{k0765}, rotShift);
    o[6 * os] = descale(z - e12 * int32_t{k1847}, rotShift);
    int32_t z1 = t4 + t7, z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
    const int32_t z5 = (z3 + z4) * int32_t{k1175};
    z1 *= -int32_t{k0899};
    z2 *= -int32_t{k2562};
    z3 = z3 * -int32_t{k1961} + z5;
    z4 = z4 * -int32_t{k0390} + z5;
    o[7 * os] = descale(t4 * int32_t{k0298} + z1 + z3, rotShift);
    o[5 * os] = descale(t5 * int32_t{k2053} + z2 + z4, rotShift);
    o[3 * os] = descale(t6 * int32_t{k3072} + z2 + z3, rotShift);
    o[os] = descale(t7 * int32_t{k1501} + z1 + z4, rotShift);
}

void forwardDctPlain(const int16_t* in, uint32_t stride, int16_t* out) {
    int32_t work[64], result[64];
    for (int r = 0; r < 8; ++r)
        forward8<true>(in + r * stride, 1, work + r * 8, 1);
    for (int c = 0; c < 8; ++c)
        forward8<false>(work + c, 8, result + c, 8);
    for (int i = 0; i < 64; ++i)
        out[i] = static_cast<int16_t>(result[i]);
}

uint64_t quantisePlain(const int16_t* in, const int16_t* reciprocal, int16_t* out) {
    uint64_t nonzero = 0;
    for (int n = 0; n < 64; ++n) {
        const int32_t x = std::clamp<int32_t>(in[n], -2048, 2048);
        const int32_t magnitude = (std::abs(x) * reciprocal[n] + 16384) >> 15;
        out[n] = static_cast<int16_t>(x < 0 ? -magnitude : magnitude);
        if (magnitude != 0) nonzero |= uint64_t{1} << kZigZagIndex[n];
    }
    return nonzero;
}

// ---- Lane forms (jpeg_lanes.h) --------------------------------------------------

#if defined(__x86_64__)
using V = V128;

[[gnu::always_inline]] inline uint64_t quantiseLanes(const int16_t* in, const int16_t* reciprocal,
                                                     int16_t* out) {
    uint64_t zero = 0; // natural order
    V previous = _mm_setzero_si128();
    const V low = _mm_set1_epi16(-2048), high = _mm_set1_epi16(2048);
    const V round = _mm_set1_epi16(16384);
    for (int r = 0; r < 8; ++r) {
        V x = _mm_loadu_si128(reinterpret_cast<const V*>(in + 8 * r));
        x = _mm_min_epi16(_mm_max_epi16(x, low), high);
        const V sign = _mm_srai_epi16(x, 15);
        const V magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
        const V rec = _mm_loadu_si128(reinterpret_cast<const V*>(reciprocal + 8 * r));
        // |x| * reciprocal + 16384 as one multiply-add of (|x|, 16384) by (reciprocal, 1).
        const V one = _mm_set1_epi16(1);
        const V a = _mm_unpacklo_epi16(magnitude, round), b = _mm_unpackhi_epi16(magnitude, round);
        const V ra = _mm_unpacklo_epi16(rec, one), rb = _mm_unpackhi_epi16(rec, one);
        const V q = _mm_packs_epi32(_mm_srai_epi32(_mm_madd_epi16(a, ra), 15),
                                    _mm_srai_epi32(_mm_madd_epi16(b, rb), 15));
        _mm_storeu_si128(reinterpret_cast<V*>(out + 8 * r),
                         _mm_sub_epi16(_mm_xor_si128(q, sign), sign));
        // Two rows of zero flags at a time, one bit per value.
        const V isZero = _mm_cmpeq_epi16(q, _mm_setzero_si128());
        if (r % 2 == 1) {
            const uint32_t bits =
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(previous, isZero)));
            zero |= uint64_t{bits} << (8 * (r - 1));
        }
        previous = isZero;
    }
    return zigzagSet(zero);
}

void inverseDctSse2(const int16_t* in, uint8_t* out, uint32_t stride, bool sparse) {
    if (sparse)
        inverseDct128<true>(in, out, stride);
    else
        inverseDct128<false>(in, out, stride);
}
void forwardDctSse2(const int16_t* in, uint32_t stride, int16_t* out) {
    forwardDct128(in, stride, out);
}
uint64_t quantiseSse2(const int16_t* in, const int16_t* reciprocal, int16_t* out) {
    return quantiseLanes(in, reciprocal, out);
}
#endif

using InverseFn = void (*)(const int16_t*, uint8_t*, uint32_t, bool);
using InversePairFn = void (*)(const int16_t*, uint8_t*, uint32_t, const int16_t*, uint8_t*,
                               uint32_t, bool);
using ForwardFn = void (*)(const int16_t*, uint32_t, int16_t*);
using QuantiseFn = uint64_t (*)(const int16_t*, const int16_t*, int16_t*);
using ForwardPairFn = void (*)(const int16_t*, uint32_t, const int16_t*, int16_t*, uint64_t*);

struct Transforms {
    TransformPath path;
    InverseFn inverse;
    ForwardFn forward;
    QuantiseFn quantise;
    InversePairFn inversePair; // null: two single transforms
    ForwardPairFn forwardPair; // null: two single transforms and quantisations
};

constexpr Transforms kPlain{TransformPath::Plain, inverseDctPlain, forwardDctPlain,
                            quantisePlain,        nullptr,         nullptr};
#if defined(__x86_64__)
constexpr Transforms kSse2{TransformPath::Sse2, inverseDctSse2, forwardDctSse2,
                           quantiseSse2,        nullptr,        nullptr};
constexpr Transforms kAvx2{TransformPath::Avx2, avx2::inverseDct,     avx2::forwardDct,
                           avx2::quantise,      avx2::inverseDctPair, avx2::forwardQuantisePair};
#endif

// The build of a path, or null when the processor cannot run it.
const Transforms* build(TransformPath path) {
    switch (path) {
    case TransformPath::Plain:
        return &kPlain;
#if defined(__x86_64__)
    case TransformPath::Sse2:
        return &kSse2;
    case TransformPath::Avx2:
        return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
#else
    default:
        return nullptr;
#endif
    }
    return nullptr;
}

Transforms chooseTransforms() {
    const char* asked = std::getenv("PLATE_CODEC_SIMD");
    const std::string_view choice = asked != nullptr ? asked : "";
    if (choice == "plain") return kPlain;
#if defined(__x86_64__)
    if (choice != "sse2" && __builtin_cpu_supports("avx2")) return kAvx2;
    return kSse2;
#else
    return kPlain;
#endif
}

const Transforms& transforms() {
    static const Transforms chosen = chooseTransforms();
    return chosen;
}

// Every sample is the DC term through both passes: (dc << 12) >> 12, then
// (dc << 12) >> 15.
void dcOnlyBlock(int16_t dcTerm, uint8_t* out, uint32_t stride) {
    const uint8_t v = static_cast<uint8_t>(std::clamp((limitInput(dcTerm) >> 3) + 128, 0, 255));
    for (int r = 0; r < 8; ++r)
        std::memset(out + r * stride, v, 8);
}

} // namespace

TransformPath transformPath() {
    return transforms().path;
}

void inverseDct(const int16_t* in, uint8_t* out, uint32_t stride, int last) {
    if (last == 0) return dcOnlyBlock(in[0], out, stride);
    transforms().inverse(in, out, stride, last < kSparseEnd);
}

void inverseDctPair(const int16_t* first, uint8_t* firstOut, uint32_t firstStride, int firstLast,
                    const int16_t* second, uint8_t* secondOut, uint32_t secondStride,
                    int secondLast) {
    const Transforms& t = transforms();
    if (t.inversePair == nullptr || firstLast == 0 || secondLast == 0) {
        inverseDct(first, firstOut, firstStride, firstLast);
        inverseDct(second, secondOut, secondStride, secondLast);
        return;
    }
    t.inversePair(first, firstOut, firstStride, second, secondOut, secondStride,
                  firstLast < kSparseEnd && secondLast < kSparseEnd);
}

void forwardDct(const int16_t* in, uint32_t stride, int16_t* out) {
    transforms().forward(in, stride, out);
}

namespace {
void forwardQuantisePairWith(const Transforms& t, const int16_t* samples, uint32_t stride,
                             const int16_t* reciprocal, int16_t* quantised, uint64_t* nonzero) {
    if (t.forwardPair != nullptr)
        return t.forwardPair(samples, stride, reciprocal, quantised, nonzero);
    for (int i = 0; i < 2; ++i) {
        alignas(16) int16_t coef[64];
        t.forward(samples + 8 * i, stride, coef);
        nonzero[i] = t.quantise(coef, reciprocal, quantised + 64 * i);
    }
}
} // namespace

void forwardQuantisePair(const int16_t* samples, uint32_t stride, const int16_t* reciprocal,
                         int16_t* quantised, uint64_t* nonzero) {
    forwardQuantisePairWith(transforms(), samples, stride, reciprocal, quantised, nonzero);
}

bool forwardQuantisePairOn(TransformPath path, const int16_t* samples, uint32_t stride,
                           const int16_t* reciprocal, int16_t* quantised, uint64_t* nonzero) {
    const Transforms* t = build(path);
    if (t == nullptr) return false;
    forwardQuantisePairWith(*t, samples, stride, reciprocal, quantised, nonzero);
    return true;
}

uint64_t quantise(const int16_t* in, const int16_t* reciprocal, int16_t* out) {
    return transforms().quantise(in, reciprocal, out);
}

bool inverseDctOn(TransformPath path, const int16_t* in, uint8_t* out, uint32_t stride, int last) {
    const Transforms* t = build(path);
    if (t == nullptr) return false;
    t->inverse(in, out, stride, last < kSparseEnd);
    return true;
}

bool inverseDctPairOn(TransformPath path, const int16_t* first, uint8_t* firstOut,
                      const int16_t* second, uint8_t* secondOut, uint32_t stride, int last) {
    const Transforms* t = build(path);
    if (t == nullptr) return false;
    if (t->inversePair == nullptr) {
        t->inverse(first, firstOut, stride, last < kSparseEnd);
        t->inverse(second, secondOut, stride, last < kSparseEnd);
    } else {
        t->inversePair(first, firstOut, stride, second, secondOut, stride, last < kSparseEnd);
    }
    return true;
}

bool forwardDctOn(TransformPath path, const int16_t* in, uint32_t stride, int16_t* out) {
    const Transforms* t = build(path);
    if (t == nullptr) return false;
    t->forward(in, stride, out);
    return true;
}

bool quantiseOn(TransformPath path, const int16_t* in, const int16_t* reciprocal, int16_t* out,
                uint64_t* nonzero) {
    const Transforms* t = build(path);
    if (t == nullptr) return false;
    *nonzero = t->quantise(in, reciprocal, out);
    return true;
}

} // namespace jpegcodec
