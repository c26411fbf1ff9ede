#include "jpeg_dct.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace jpegcodec {
namespace {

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

constexpr int64_t descale(int64_t x, int n) {
    return (x + (int64_t{1} << (n - 1))) >> n;
}
constexpr int32_t descale(int32_t x, int n) {
    return (x + (1 << (n - 1))) >> n;
}

// One 8-point inverse transform; `in` and `out` step by `is` and `os`.
// Results carry `shift` bits less than the products.
template <typename In, typename Out, typename Store>
inline void inverse8(const In* in, int is, Out* out, int os, int shift, Store store) {
    int64_t z2 = in[2 * is], z3 = in[6 * is];
    int64_t z1 = (z2 + z3) * k0541;
    const int64_t t2 = z1 - z3 * k1847;
    const int64_t t3 = z1 + z2 * k0765;
    z2 = in[0];
    z3 = in[4 * is];
    const int64_t t0 = (z2 + z3) << kConstBits;
    const int64_t t1 = (z2 - z3) << kConstBits;
    const int64_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;

    int64_t o0 = in[7 * is], o1 = in[5 * is], o2 = in[3 * is], o3 = in[is];
    z1 = o0 + o3;
    z2 = o1 + o2;
    z3 = o0 + o2;
    int64_t z4 = o1 + o3;
    const int64_t z5 = (z3 + z4) * k1175;
    o0 *= k0298;
    o1 *= k2053;
    o2 *= k3072;
    o3 *= k1501;
    z1 *= -k0899;
    z2 *= -k2562;
    z3 = z3 * -k1961 + z5;
    z4 = z4 * -k0390 + z5;
    o0 += z1 + z3;
    o1 += z2 + z4;
    o2 += z2 + z3;
    o3 += z1 + z4;

    store(out[0], descale(e10 + o3, shift));
    store(out[7 * os], descale(e10 - o3, shift));
    store(out[1 * os], descale(e11 + o2, shift));
    store(out[6 * os], descale(e11 - o2, shift));
    store(out[2 * os], descale(e12 + o1, shift));
    store(out[5 * os], descale(e12 - o1, shift));
    store(out[3 * os], descale(e13 + o0, shift));
    store(out[4 * os], descale(e13 - o0, shift));
}

void inverseDctPlain(const int32_t* in, uint8_t* out, uint32_t stride, bool dcOnly) {
    if (dcOnly) {
        // Every sample is the DC term, descaled as the full transform does.
        const int64_t dc = (int64_t{in[0]} << kPass1Bits);
        const uint8_t v =
            static_cast<uint8_t>(std::clamp<int64_t>(descale(dc, kPass1Bits + 3) + 128, 0, 255));
        for (int r = 0; r < 8; ++r)
            std::memset(out + r * stride, v, 8);
        return;
    }
    int32_t work[64];
    // Columns. A column without AC terms is its DC term throughout.
    for (int c = 0; c < 8; ++c) {
        const int32_t* col = in + c;
        if ((col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56]) == 0) {
            const int32_t dc = col[0] * (1 << kPass1Bits);
            for (int r = 0; r < 8; ++r)
                work[r * 8 + c] = dc;
            continue;
        }
        inverse8(col, 8, work + c, 8, kConstBits - kPass1Bits,
                 [](int32_t& dst, int64_t v) { dst = static_cast<int32_t>(v); });
    }
    // Rows, to samples.
    const int shift = kConstBits + kPass1Bits + 3;
    for (int r = 0; r < 8; ++r) {
        uint8_t* row = out + r * stride;
        const int32_t* w = work + r * 8;
        if ((w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) {
            const uint8_t v = static_cast<uint8_t>(
                std::clamp<int64_t>(descale(w[0], kPass1Bits + 3) + 128, 0, 255));
            std::memset(row, v, 8);
            continue;
        }
        inverse8(work + r * 8, 1, row, 1, shift, [](uint8_t& dst, int64_t v) {
            dst = static_cast<uint8_t>(std::clamp<int64_t>(v + 128, 0, 255));
        });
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

void forwardDctPlain(const int16_t* in, uint32_t stride, int32_t* out) {
    int32_t work[64];
    for (int r = 0; r < 8; ++r)
        forward8<true>(in + r * stride, 1, work + r * 8, 1);
    for (int c = 0; c < 8; ++c)
        forward8<false>(work + c, 8, out + c, 8);
}

// ---- Vector forms ------------------------------------------------------------
//
// The same arithmetic as above, written one stage at a time over eight
// columns (or rows) at once, so that the compiler keeps eight lanes in
// vector registers. Products are formed in unsigned arithmetic, which wraps
// where the plain form's wider products would not: for coefficients of valid
// data every value fits 32 bits and the results are the same, and damaged
// data give damaged samples, never undefined behaviour.

using U = uint32_t;

[[gnu::always_inline]] inline int32_t shiftDown(U x, int n) {
    return static_cast<int32_t>(x + (U{1} << (n - 1))) >> n;
}

// One stage of eight inverse transforms: `in[k * 8 + lane]` is input k of
// transform `lane`; output k goes to `out[k * 8 + lane]`, `shift` bits down.
[[gnu::always_inline]] inline void inverse8x8(const int32_t* in, int32_t* out, int shift) {
    for (int i = 0; i < 8; ++i) {
        U z2 = static_cast<U>(in[16 + i]), z3 = static_cast<U>(in[48 + i]);
        U z1 = (z2 + z3) * U(k0541);
        const U t2 = z1 - z3 * U(k1847);
        const U t3 = z1 + z2 * U(k0765);
        z2 = static_cast<U>(in[i]);
        z3 = static_cast<U>(in[32 + i]);
        const U t0 = (z2 + z3) << kConstBits;
        const U t1 = (z2 - z3) << kConstBits;
        const U e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;

        U o0 = static_cast<U>(in[56 + i]), o1 = static_cast<U>(in[40 + i]);
        U o2 = static_cast<U>(in[24 + i]), o3 = static_cast<U>(in[8 + i]);
        z1 = o0 + o3;
        z2 = o1 + o2;
        z3 = o0 + o2;
        U z4 = o1 + o3;
        const U z5 = (z3 + z4) * U(k1175);
        o0 *= U(k0298);
        o1 *= U(k2053);
        o2 *= U(k3072);
        o3 *= U(k1501);
        z1 *= U(-k0899);
        z2 *= U(-k2562);
        z3 = z3 * U(-k1961) + z5;
        z4 = z4 * U(-k0390) + z5;
        o0 += z1 + z3;
        o1 += z2 + z4;
        o2 += z2 + z3;
        o3 += z1 + z4;

        out[i] = shiftDown(e10 + o3, shift);
        out[56 + i] = shiftDown(e10 - o3, shift);
        out[8 + i] = shiftDown(e11 + o2, shift);
        out[48 + i] = shiftDown(e11 - o2, shift);
        out[16 + i] = shiftDown(e12 + o1, shift);
        out[40 + i] = shiftDown(e12 - o1, shift);
        out[24 + i] = shiftDown(e13 + o0, shift);
        out[32 + i] = shiftDown(e13 - o0, shift);
    }
}

// Eight lanes of 32 bits, as the compiler's generic vectors: lowered to
// what the target has (two SSE2 registers, or one AVX2 register).
using Lanes = int32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void transpose8x8(const int32_t* in, int32_t* out) {
    Lanes r[8];
    std::memcpy(r, in, sizeof r);
    Lanes t[8], u[8], o[8];
    // Pairs of rows interleaved, then pairs of pairs, then the halves.
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int i = 0; i < 4; ++i) {
        o[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        o[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
    std::memcpy(out, o, sizeof o);
}

[[gnu::always_inline]] inline void inverseDctVector(const int32_t* in, uint8_t* out,
                                                    uint32_t stride) {
    alignas(32) int32_t work[64], turned[64], result[64];
    // Columns (each lane one column), then rows (each lane one row).
    inverse8x8(in, work, kConstBits - kPass1Bits);
    transpose8x8(work, turned);
    inverse8x8(turned, result, kConstBits + kPass1Bits + 3);
    // result[k * 8 + r] is row r, column k: turned round, each row is stored
    // from eight lanes.
    transpose8x8(result, work);
    using Bytes8 = uint8_t __attribute__((vector_size(8)));
    const Lanes zero{}, top = zero + 255;
    for (int r = 0; r < 8; ++r) {
        Lanes v;
        std::memcpy(&v, work + r * 8, sizeof v);
        v += 128;
        v = v < zero ? zero : v;
        v = v > top ? top : v;
        const Bytes8 row = __builtin_convertvector(v, Bytes8);
        std::memcpy(out + r * stride, &row, 8);
    }
}

// One stage of eight forward transforms, as forward8 above.
template <bool Rows> [[gnu::always_inline]] inline void forward8x8(const int32_t* d, int32_t* o) {
    constexpr int rotShift = Rows ? kConstBits - kPass1Bits : kConstBits + kPass1Bits + 2;
    for (int i = 0; i < 8; ++i) {
        const int32_t t0 = d[i] + d[56 + i], t7 = d[i] - d[56 + i];
        const int32_t t1 = d[8 + i] + d[48 + i], t6 = d[8 + i] - d[48 + i];
        const int32_t t2 = d[16 + i] + d[40 + i], t5 = d[16 + i] - d[40 + i];
        const int32_t t3 = d[24 + i] + d[32 + i], t4 = d[24 + i] - d[32 + i];
        const int32_t e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
        if (Rows) {
            o[i] = (e10 + e11) * (1 << kPass1Bits);
            o[32 + i] = (e10 - e11) * (1 << kPass1Bits);
        } else {
            o[i] = descale(e10 + e11, kPass1Bits + 2);
            o[32 + i] = descale(e10 - e11, kPass1Bits + 2);
        }
        const int32_t z = (e12 + e13) * int32_t{k0541};
        o[16 + i] = descale(z + e13 * int32_t{k0765}, rotShift);
        o[48 + i] = descale(z - e12 * int32_t{k1847}, rotShift);
        int32_t z1 = t4 + t7, z2 = t5 + t6, z3 = t4 + t6, z4 = t5 + t7;
        const int32_t z5 = (z3 + z4) * int32_t{k1175};
        z1 *= -int32_t{k0899};
        z2 *= -int32_t{k2562};
        z3 = z3 * -int32_t{k1961} + z5;
        z4 = z4 * -int32_t{k0390} + z5;
        o[56 + i] = descale(t4 * int32_t{k0298} + z1 + z3, rotShift);
        o[40 + i] = descale(t5 * int32_t{k2053} + z2 + z4, rotShift);
        o[24 + i] = descale(t6 * int32_t{k3072} + z2 + z3, rotShift);
        o[8 + i] = descale(t7 * int32_t{k1501} + z1 + z4, rotShift);
    }
}

[[gnu::always_inline]] inline void forwardDctVector(const int16_t* in, uint32_t stride,
                                                    int32_t* out) {
    alignas(32) int32_t samples[64], turned[64], work[64], rows[64];
    // Rows (each lane one row of the block), then columns (each lane one column).
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            samples[r * 8 + c] = in[r * stride + c];
    transpose8x8(samples, turned);
    forward8x8<true>(turned, work);
    transpose8x8(work, rows);
    forward8x8<false>(rows, out);
}

void inverseDctSse2(const int32_t* in, uint8_t* out, uint32_t stride, bool) {
    inverseDctVector(in, out, stride);
}
void forwardDctSse2(const int16_t* in, uint32_t stride, int32_t* out) {
    forwardDctVector(in, stride, out);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void inverseDctAvx2(const int32_t* in, uint8_t* out, uint32_t stride,
                                            bool) {
    inverseDctVector(in, out, stride);
}
[[gnu::target("avx2")]] void forwardDctAvx2(const int16_t* in, uint32_t stride, int32_t* out) {
    forwardDctVector(in, stride, out);
}
#endif

using InverseFn = void (*)(const int32_t*, uint8_t*, uint32_t, bool);
using ForwardFn = void (*)(const int16_t*, uint32_t, int32_t*);

struct Transforms {
    TransformPath path;
    InverseFn inverse;
    ForwardFn forward;
};

Transforms chooseTransforms() {
    const char* asked = std::getenv("PLATE_CODEC_SIMD");
    const std::string_view choice = asked != nullptr ? asked : "";
    if (choice == "plain") return {TransformPath::Plain, inverseDctPlain, forwardDctPlain};
#if defined(__x86_64__)
    if (choice != "sse2" && __builtin_cpu_supports("avx2"))
        return {TransformPath::Avx2, inverseDctAvx2, forwardDctAvx2};
    return {TransformPath::Sse2, inverseDctSse2, forwardDctSse2};
#else
    return {TransformPath::Plain, inverseDctPlain, forwardDctPlain};
#endif
}

const Transforms& transforms() {
    static const Transforms chosen = chooseTransforms();
    return chosen;
}

} // namespace

TransformPath transformPath() {
    return transforms().path;
}

void inverseDct(const int32_t* in, uint8_t* out, uint32_t stride, bool dcOnly) {
    if (dcOnly) {
        // Every sample is the DC term, descaled as the full transform does.
        const int64_t dc = (int64_t{in[0]} << kPass1Bits);
        const uint8_t v =
            static_cast<uint8_t>(std::clamp<int64_t>(descale(dc, kPass1Bits + 3) + 128, 0, 255));
        for (int r = 0; r < 8; ++r)
            std::memset(out + r * stride, v, 8);
        return;
    }
    transforms().inverse(in, out, stride, dcOnly);
}

void forwardDct(const int16_t* in, uint32_t stride, int32_t* out) {
    transforms().forward(in, stride, out);
}

} // namespace jpegcodec
