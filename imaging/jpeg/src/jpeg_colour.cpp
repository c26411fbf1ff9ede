/*
 * Converts rows of pixels between interleaved 8-bit RGB or grey and separate planes: the decoding
 * side yields bytes, the encoding side 16-bit samples centred on zero. The four functions at the
 * end are the way in; each asks transformPath() on every call and goes to an AVX2 or a default
 * version, which turns the runtime flag into a template argument so that the pixel loops do not
 * branch on it. The AVX2 colour loops take 16 pixels at a time and leave the rest of the row to
 * the portable templates, so both must agree bit for bit or a row would change at its tail.
 */
#include "jpeg_colour.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>

#include "jpeg_dct.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jpegcodec {
namespace {

// Pixels converted per piece: the chroma of a piece is first spread to one
// sample per pixel, then every stage runs over the piece in vector lanes.
constexpr uint32_t kPiece = 256;

// Without Keep, b and r are the chroma with reversed sign, zero at 128 (255 - 128 - 127), and the
// result is RGB. With Keep the luma is complemented instead, chroma is zero at 127, and the result
// is the complement of RGB. n must not exceed kPiece.
template <bool Keep>
[[gnu::always_inline]] inline void convertPiece(const uint8_t* luma, const uint8_t* cb,
                                                const uint8_t* cr, uint8_t* out, uint32_t n) {
    alignas(32) uint8_t red[kPiece], green[kPiece], blue[kPiece];
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t y = Keep ? 255 - luma[i] : luma[i];
        const int32_t b = (Keep ? cb[i] : 255 - cb[i]) - 127;
        const int32_t r = (Keep ? cr[i] : 255 - cr[i]) - 127;
        // Factors are in 1024ths and the shift rounds down, for negative products too. Luma 100,
        // Cb 128, Cr 228 without Keep: r = -100, 1436 * r >> 10 = -141, so red is 241; green is
        // 100 + 0 - 72 = 28 and blue stays 100. Green's two terms are shifted separately; one
        // shift over their sum could give another value.
        red[i] = static_cast<uint8_t>(std::clamp(y - ((1436 * r) >> 10), 0, 255));
        green[i] =
            static_cast<uint8_t>(std::clamp(y + ((352 * b) >> 10) + ((731 * r) >> 10), 0, 255));
        blue[i] = static_cast<uint8_t>(std::clamp(y - ((1815 * b) >> 10), 0, 255));
    }
    // Interleaving has its own loop because the one above then writes only to local arrays, which
    // the input pointers cannot alias, and stays free to run in vector lanes.
    for (uint32_t i = 0; i < n; ++i) {
        out[3 * i] = red[i];
        out[3 * i + 1] = green[i];
        out[3 * i + 2] = blue[i];
    }
}

// With halfChroma, cb and cr hold one sample for two pixels, (width + 1) / 2 in all; otherwise
// they hold width samples.
template <bool Keep>
[[gnu::always_inline]] inline void convertYccVector(const uint8_t* luma, const uint8_t* cb,
                                                    const uint8_t* cr, bool halfChroma,
                                                    uint8_t* out, uint32_t width) {
    alignas(32) uint8_t wideCb[kPiece], wideCr[kPiece];
    for (uint32_t x = 0; x < width; x += kPiece) {
        const uint32_t n = std::min(kPiece, width - x);
        const uint8_t *pieceCb = cb + x, *pieceCr = cr + x;
        if (halfChroma) {
            // Each chroma sample twice (x is even: pieces are of even size).
            const uint8_t *halfCb = cb + x / 2, *halfCr = cr + x / 2;
            // Rounded up so that an odd last pixel still gets its chroma: n = 5 reads 3 samples
            // and writes 6, the sixth unused. As kPiece is even, this cannot overrun the wide
            // buffers.
            const uint32_t half = (n + 1) / 2;
            for (uint32_t j = 0; j < half; ++j) {
                wideCb[2 * j] = wideCb[2 * j + 1] = halfCb[j];
                wideCr[2 * j] = wideCr[2 * j + 1] = halfCr[j];
            }
            pieceCb = wideCb;
            pieceCr = wideCr;
        }
        convertPiece<Keep>(luma + x, pieceCb, pieceCr, out + 3 * x, n);
    }
}

// Here Keep passes the samples through and its absence complements them, the other way round from
// convertPiece.
template <bool Keep>
[[gnu::always_inline]] inline void convertGreyVector(const uint8_t* luma, uint8_t* out,
                                                     uint32_t width) {
    for (uint32_t x = 0; x < width; ++x)
        out[x] = static_cast<uint8_t>(Keep ? luma[x] : 255 - luma[x]);
}

// One term of a weighted sum in 1024ths. The 512 is added for each nonzero input, not once for the
// sum: grey 100 gives (102400 + 1536) >> 10 = 101. The AVX2 version counts nonzero inputs to reach
// the same figure.
[[gnu::always_inline]] inline int32_t product(int32_t c, int32_t i) {
    return c * i + (i != 0 ? 512 : 0);
}

// The limit must come before the inversion, since the sums can pass 255: white gives a luma of
// 262656 >> 10 = 256. The result lies in -128..127.
[[gnu::always_inline]] inline int16_t level(int32_t v, bool invert) {
    const int32_t limited = std::clamp(v, 0, 255);
    return static_cast<int16_t>((invert ? 255 - limited : limited) - 128);
}

template <bool Invert>
[[gnu::always_inline]] inline void rgbToPlanesVector(const uint8_t* pixels, int16_t* y, int16_t* cb,
                                                     int16_t* cr, uint32_t width) {
    // Zeroed because the arithmetic loop runs over the whole piece even when n is smaller; a short
    // first piece would otherwise read uninitialised bytes.
    alignas(32) uint8_t red[kPiece] = {}, green[kPiece] = {}, blue[kPiece] = {};
    for (uint32_t x = 0; x < width; x += kPiece) {
        const uint32_t n = std::min(kPiece, width - x);
        const uint8_t* px = pixels + 3 * x;
        for (uint32_t i = 0; i < n; ++i) {
            red[i] = px[3 * i];
            green[i] = px[3 * i + 1];
            blue[i] = px[3 * i + 2];
        }
        // Whole pieces of lanes; the samples past n are not used.
        alignas(32) int16_t outY[kPiece], outCb[kPiece], outCr[kPiece];
        for (uint32_t i = 0; i < kPiece; ++i) {
            const int32_t r = red[i], g = green[i], b = blue[i];
            const int32_t yy = (product(306, r) + product(601, g) + product(117, b)) >> 10;
            // The weights 173 and 339 add up to 512, one half, and balance the halved blue: white
            // gives 128 - 128 + 128 = 128, which level() makes 0. Pure blue gives 128 - 0 + 128 =
            // 256 and needs the limit.
            const int32_t u = ((b + 1) >> 1) - ((product(173, r) + product(339, g)) >> 10) + 128;
            const int32_t v = ((r + 1) >> 1) - ((product(429, g) + product(83, b)) >> 10) + 128;
            outY[i] = level(yy, Invert);
            outCb[i] = level(u, Invert);
            outCr[i] = level(v, Invert);
        }
        // Only n samples leave the local arrays, so the planes need room for width samples and not
        // for a whole piece.
        std::memcpy(y + x, outY, n * sizeof(int16_t));
        std::memcpy(cb + x, outCb, n * sizeof(int16_t));
        std::memcpy(cr + x, outCr, n * sizeof(int16_t));
    }
}

// The same mapping as level(), without the limit because a byte is already in range.
template <bool Invert>
[[gnu::always_inline]] inline void greyToPlaneVector(const uint8_t* pixels, int16_t* y,
                                                     uint32_t width) {
    for (uint32_t x = 0; x < width; ++x)
        y[x] = static_cast<int16_t>((Invert ? 255 - pixels[x] : pixels[x]) - 128);
}

void rgbToPlanesDefault(const uint8_t* pixels, int16_t* y, int16_t* cb, int16_t* cr, uint32_t width,
                        bool invert) {
    if (invert)
        rgbToPlanesVector<true>(pixels, y, cb, cr, width);
    else
        rgbToPlanesVector<false>(pixels, y, cb, cr, width);
}

void greyToPlaneDefault(const uint8_t* pixels, int16_t* y, uint32_t width, bool invert) {
    if (invert)
        greyToPlaneVector<true>(pixels, y, width);
    else
        greyToPlaneVector<false>(pixels, y, width);
}

void convertYccDefault(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, bool halfChroma,
                       bool keep, uint8_t* out, uint32_t width) {
    if (keep)
        convertYccVector<true>(luma, cb, cr, halfChroma, out, width);
    else
        convertYccVector<false>(luma, cb, cr, halfChroma, out, width);
}

void convertGreyDefault(const uint8_t* luma, bool keep, uint8_t* out, uint32_t width) {
    if (keep)
        convertGreyVector<true>(luma, out, width);
    else
        convertGreyVector<false>(luma, out, width);
}

#if defined(__x86_64__)
// ---- Byte shuffles (AVX2 build) ----------------------------------------------
//
// Sixteen pixels at a time: three planes of 16 bytes against 48 bytes of
// interleaved RGB, by byte shuffles whose selectors are worked out here.

using V = __m128i;

// Selector of the shuffle that puts, into bytes 16 * part .. + 15 of the
// interleaved run, the bytes of plane `plane` (pixel i at byte 3 * i +
// plane); the others are cleared.
constexpr std::array<int8_t, 16> interleaveSelector(int part, int plane) {
    std::array<int8_t, 16> sel{};
    for (int j = 0; j < 16; ++j) {
        const int at = 16 * part + j;
        // A selector with its top bit set makes the shuffle write zero, so the three shuffled
        // planes can be combined with OR. Byte 16 of the run is 16 % 3 = 1, 16 / 3 = 5, the green
        // of pixel 5, so the selector for part 1, plane 1 starts with 5.
        sel[j] = at % 3 == plane ? static_cast<int8_t>(at / 3) : int8_t{-128};
    }
    return sel;
}

// Selector that takes, from bytes 16 * part .. + 15 of the interleaved run,
// the bytes of plane `plane` into their pixel positions; the others cleared.
constexpr std::array<int8_t, 16> deinterleaveSelector(int part, int plane) {
    std::array<int8_t, 16> sel{};
    for (int i = 0; i < 16; ++i) {
        const int at = 3 * i + plane - 16 * part;
        // Red of pixel 6 lies at byte 18, so selector 6 is 2 in part 1 and -128 in parts 0 and 2.
        // Each sample lies in exactly one part, which lets the three results be ORed.
        sel[i] = at >= 0 && at < 16 ? static_cast<int8_t>(at) : int8_t{-128};
    }
    return sel;
}

// Both tables are indexed by 3 * part + plane; the load and store helpers depend on that order.
template <size_t... I>
constexpr std::array<std::array<int8_t, 16>, 9> selectors(bool interleave,
                                                          std::index_sequence<I...>) {
    return {
        (interleave ? interleaveSelector(I / 3, I % 3) : deinterleaveSelector(I / 3, I % 3))...};
}
// Each entry is 16 bytes long, so aligning the table aligns every selector, as the aligned load in
// select() requires.
alignas(16) constexpr auto kInterleave = selectors(true, std::make_index_sequence<9>());
alignas(16) constexpr auto kDeinterleave = selectors(false, std::make_index_sequence<9>());

[[gnu::target("avx2")]] inline V select(const std::array<std::array<int8_t, 16>, 9>& table,
                                        int index) {
    return _mm_load_si128(reinterpret_cast<const V*>(table[index].data()));
}

[[gnu::target("avx2")]] inline void storeInterleaved(V r, V g, V b, uint8_t* out) {
    for (int part = 0; part < 3; ++part) {
        const V bytes =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, select(kInterleave, 3 * part)),
                                      _mm_shuffle_epi8(g, select(kInterleave, 3 * part + 1))),
                         _mm_shuffle_epi8(b, select(kInterleave, 3 * part + 2)));
        _mm_storeu_si128(reinterpret_cast<V*>(out + 16 * part), bytes);
    }
}

// Reads exactly 48 bytes, so the caller must have 16 whole pixels left.
[[gnu::target("avx2")]] inline void loadDeinterleaved(const uint8_t* in, V& r, V& g, V& b) {
    const V part[3] = {_mm_loadu_si128(reinterpret_cast<const V*>(in)),
                       _mm_loadu_si128(reinterpret_cast<const V*>(in + 16)),
                       _mm_loadu_si128(reinterpret_cast<const V*>(in + 32))};
    V plane[3];
    for (int c = 0; c < 3; ++c)
        plane[c] =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(part[0], select(kDeinterleave, c)),
                                      _mm_shuffle_epi8(part[1], select(kDeinterleave, 3 + c))),
                         _mm_shuffle_epi8(part[2], select(kDeinterleave, 6 + c)));
    r = plane[0];
    g = plane[1];
    b = plane[2];
}

// (c * v) >> 10 for v in -127..128: the high half of (4 v) * (16 c), exact.
[[gnu::target("avx2")]] inline V scaled(V v, int c) {
    // The factors 4 and 16 add 6 bits and the high half drops 16, leaving the shift by 10. 16 * c
    // must fit a signed 16-bit lane, so c may not exceed 2047. For v = -100, c = 1436: -400 *
    // 22976 >> 16 = -141, as in convertPiece.
    return _mm_mulhi_epi16(_mm_slli_epi16(v, 2), _mm_set1_epi16(static_cast<int16_t>(16 * c)));
}

// The arithmetic of convertPiece in 16-bit lanes. The sums stay within -226..481, so no lane wraps
// before the final packing.
template <bool Keep>
[[gnu::target("avx2")]] void convertYccShuffled(const uint8_t* luma, const uint8_t* cb,
                                                const uint8_t* cr, bool halfChroma, uint8_t* out,
                                                uint32_t width) {
    const V zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1), bias = _mm_set1_epi16(127);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        V y = _mm_loadu_si128(reinterpret_cast<const V*>(luma + x));
        V b, r;
        if (halfChroma) {
            // Only 8 chroma bytes are loaded for 16 pixels, which keeps the read inside a
            // half-width row; unpacking a register with itself then doubles each sample.
            b = _mm_loadl_epi64(reinterpret_cast<const V*>(cb + x / 2));
            r = _mm_loadl_epi64(reinterpret_cast<const V*>(cr + x / 2));
            b = _mm_unpacklo_epi8(b, b);
            r = _mm_unpacklo_epi8(r, r);
        } else {
            b = _mm_loadu_si128(reinterpret_cast<const V*>(cb + x));
            r = _mm_loadu_si128(reinterpret_cast<const V*>(cr + x));
        }
        // 255 - v as a bitwise not.
        if (Keep) {
            y = _mm_xor_si128(y, ones);
        } else {
            b = _mm_xor_si128(b, ones);
            r = _mm_xor_si128(r, ones);
        }
        V red[2], green[2], blue[2];
        for (int h = 0; h < 2; ++h) {
            const V yy = h == 0 ? _mm_unpacklo_epi8(y, zero) : _mm_unpackhi_epi8(y, zero);
            const V bb = _mm_sub_epi16(
                h == 0 ? _mm_unpacklo_epi8(b, zero) : _mm_unpackhi_epi8(b, zero), bias);
            const V rr = _mm_sub_epi16(
                h == 0 ? _mm_unpacklo_epi8(r, zero) : _mm_unpackhi_epi8(r, zero), bias);
            red[h] = _mm_sub_epi16(yy, scaled(rr, 1436));
            green[h] = _mm_add_epi16(_mm_add_epi16(yy, scaled(bb, 352)), scaled(rr, 731));
            blue[h] = _mm_sub_epi16(yy, scaled(bb, 1815));
        }
        // The unsigned pack saturates to 0..255, which does the work of the scalar clamp, and
        // taking the low half first restores pixel order.
        storeInterleaved(_mm_packus_epi16(red[0], red[1]), _mm_packus_epi16(green[0], green[1]),
                         _mm_packus_epi16(blue[0], blue[1]), out + 3 * x);
    }
    // x is a multiple of 16 here, so x / 2 is exact. A row of fewer than 16 pixels is converted
    // entirely by this call.
    if (x < width)
        convertYccVector<Keep>(luma + x, halfChroma ? cb + x / 2 : cb + x,
                               halfChroma ? cr + x / 2 : cr + x, halfChroma, out + 3 * x,
                               width - x);
}

// a sits in the low half of each 32-bit lane and b in the high half, matching the order unpack16
// gives its arguments, so the multiply-add pairs each factor with its own input.
[[gnu::target("avx2")]] inline __m256i pair(int a, int b) {
    return _mm256_set1_epi32(
        static_cast<int32_t>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 16));
}

// Works within each 128-bit half: h = 0 yields pixels 0-3 and 8-11, h = 1 yields 4-7 and 12-15.
[[gnu::target("avx2")]] inline __m256i unpack16(int h, __m256i a, __m256i b) {
    return h == 0 ? _mm256_unpacklo_epi16(a, b) : _mm256_unpackhi_epi16(a, b);
}

// Limited to 0..255, inverted when asked, less 128.
template <bool Invert> [[gnu::target("avx2")]] inline __m256i finish(__m256i v) {
    v = _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
    // 255 - v - 128 folded into 127 - v, so 255 becomes -128 just as in level().
    return Invert ? _mm256_sub_epi16(_mm256_set1_epi16(127), v)
                  : _mm256_add_epi16(v, _mm256_set1_epi16(-128));
}

// Y, Cb and Cr as rgbToPlanes gives them: each T(c, v) sum is the pairs'
// c * v products plus 512 for each input not zero, in 32 bits.
template <bool Invert>
[[gnu::target("avx2")]] void rgbToPlanesShuffled(const uint8_t* pixels, int16_t* y, int16_t* cb,
                                                 int16_t* cr, uint32_t width) {
    using W = __m256i;
    const W zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
    const W half = _mm256_set1_epi16(128);
    // 601 * 255 = 153255 does not fit 16 bits, hence the multiply-adds into 32. The 512 in kYb
    // multiplies the count of nonzero inputs, which shares a pair with blue; the chroma sums have
    // no free slot and use kRound.
    const W kY = pair(306, 601), kYb = pair(117, 512), kCb = pair(173, 339), kCr = pair(429, 83);
    const W kRound = pair(512, 0);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        V r8, g8, b8;
        loadDeinterleaved(pixels + 3 * x, r8, g8, b8);
        const W r = _mm256_cvtepu8_epi16(r8), g = _mm256_cvtepu8_epi16(g8),
                b = _mm256_cvtepu8_epi16(b8);
        // 1 for each input not zero.
        const W nr = _mm256_add_epi16(_mm256_cmpeq_epi16(r, zero), one);
        const W ng = _mm256_add_epi16(_mm256_cmpeq_epi16(g, zero), one);
        const W nb = _mm256_add_epi16(_mm256_cmpeq_epi16(b, zero), one);
        // The counts leave out blue for Cb and red for Cr, because those channels enter halved and
        // not through product().
        const W nrg = _mm256_add_epi16(nr, ng), ngb = _mm256_add_epi16(ng, nb);
        const W nrgb = _mm256_add_epi16(nrg, nb);
        W outY[2], outCb[2], outCr[2];
        for (int h = 0; h < 2; ++h) {
            const W rg = unpack16(h, r, g);
            outY[h] =
                _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(rg, kY),
                                                   _mm256_madd_epi16(unpack16(h, b, nrgb), kYb)),
                                  10);
            outCb[h] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_madd_epi16(rg, kCb),
                                 _mm256_madd_epi16(unpack16(h, nrg, zero), kRound)),
                10);
            outCr[h] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_madd_epi16(unpack16(h, g, b), kCr),
                                 _mm256_madd_epi16(unpack16(h, ngb, zero), kRound)),
                10);
        }
        // The packs undo the unpacks' order within each half.
        const W yy = _mm256_packs_epi32(outY[0], outY[1]);
        // b + 1 is at most 256, so the logical shift is exact. The result can reach 256, which
        // finish() still has to limit.
        const W u =
            _mm256_add_epi16(_mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(b, one), 1),
                                              _mm256_packs_epi32(outCb[0], outCb[1])),
                             half);
        const W v =
            _mm256_add_epi16(_mm256_sub_epi16(_mm256_srli_epi16(_mm256_add_epi16(r, one), 1),
                                              _mm256_packs_epi32(outCr[0], outCr[1])),
                             half);
        _mm256_storeu_si256(reinterpret_cast<W*>(y + x), finish<Invert>(yy));
        _mm256_storeu_si256(reinterpret_cast<W*>(cb + x), finish<Invert>(u));
        _mm256_storeu_si256(reinterpret_cast<W*>(cr + x), finish<Invert>(v));
    }
    if (x < width) rgbToPlanesVector<Invert>(pixels + 3 * x, y + x, cb + x, cr + x, width - x);
}

[[gnu::target("avx2")]] void convertYccAvx2(const uint8_t* luma, const uint8_t* cb,
                                            const uint8_t* cr, bool halfChroma, bool keep,
                                            uint8_t* out, uint32_t width) {
    if (keep)
        convertYccShuffled<true>(luma, cb, cr, halfChroma, out, width);
    else
        convertYccShuffled<false>(luma, cb, cr, halfChroma, out, width);
}

// No shuffles are needed: the forced inlining compiles the portable loop again inside this AVX2
// function, where it may use wider lanes. greyToPlaneAvx2 works the same way.
[[gnu::target("avx2")]] void convertGreyAvx2(const uint8_t* luma, bool keep, uint8_t* out,
                                             uint32_t width) {
    if (keep)
        convertGreyVector<true>(luma, out, width);
    else
        convertGreyVector<false>(luma, out, width);
}

[[gnu::target("avx2")]] void rgbToPlanesAvx2(const uint8_t* pixels, int16_t* y, int16_t* cb,
                                             int16_t* cr, uint32_t width, bool invert) {
    if (invert)
        rgbToPlanesShuffled<true>(pixels, y, cb, cr, width);
    else
        rgbToPlanesShuffled<false>(pixels, y, cb, cr, width);
}

[[gnu::target("avx2")]] void greyToPlaneAvx2(const uint8_t* pixels, int16_t* y, uint32_t width,
                                             bool invert) {
    if (invert)
        greyToPlaneVector<true>(pixels, y, width);
    else
        greyToPlaneVector<false>(pixels, y, width);
}
#endif

} // namespace

// out needs 3 * width bytes; no pointer has to be aligned. Nothing here checks the processor, so
// transformPath() must answer Avx2 only where those instructions exist.
void convertYcc(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, bool halfChroma,
                bool keep, uint8_t* out, uint32_t width) {
#if defined(__x86_64__)
    if (transformPath() == TransformPath::Avx2)
        return convertYccAvx2(luma, cb, cr, halfChroma, keep, out, width);
#endif
    convertYccDefault(luma, cb, cr, halfChroma, keep, out, width);
}

void convertGrey(const uint8_t* luma, bool keep, uint8_t* out, uint32_t width) {
#if defined(__x86_64__)
    if (transformPath() == TransformPath::Avx2) return convertGreyAvx2(luma, keep, out, width);
#endif
    convertGreyDefault(luma, keep, out, width);
}

// Reads 3 * width bytes and writes width samples to each plane. invert complements the finished Y,
// Cb and Cr values, not the RGB input.
void rgbToPlanes(const uint8_t* pixels, int16_t* y, int16_t* cb, int16_t* cr, uint32_t width,
                 bool invert) {
#if defined(__x86_64__)
    if (transformPath() == TransformPath::Avx2)
        return rgbToPlanesAvx2(pixels, y, cb, cr, width, invert);
#endif
    rgbToPlanesDefault(pixels, y, cb, cr, width, invert);
}

// A pixel of 200 becomes 72, or 55 - 128 = -73 with invert.
void greyToPlane(const uint8_t* pixels, int16_t* y, uint32_t width, bool invert) {
#if defined(__x86_64__)
    if (transformPath() == TransformPath::Avx2) return greyToPlaneAvx2(pixels, y, width, invert);
#endif
    greyToPlaneDefault(pixels, y, width, invert);
}

} // namespace jpegcodec
