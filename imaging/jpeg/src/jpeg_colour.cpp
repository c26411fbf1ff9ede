#include "jpeg_colour.h"

#include <algorithm>
#include <cstring>

#include "jpeg_dct.h"

namespace jpegcodec {
namespace {

// Pixels converted per piece: the chroma of a piece is first spread to one
// sample per pixel, then every stage runs over the piece in vector lanes.
constexpr uint32_t kPiece = 256;

template <bool Keep>
[[gnu::always_inline]] inline void convertPiece(const uint8_t* luma, const uint8_t* cb,
                                                const uint8_t* cr, uint8_t* out, uint32_t n) {
    alignas(32) uint8_t red[kPiece], green[kPiece], blue[kPiece];
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t y = Keep ? 255 - luma[i] : luma[i];
        const int32_t b = (Keep ? cb[i] : 255 - cb[i]) - 127;
        const int32_t r = (Keep ? cr[i] : 255 - cr[i]) - 127;
        red[i] = static_cast<uint8_t>(std::clamp(y - ((1436 * r) >> 10), 0, 255));
        green[i] =
            static_cast<uint8_t>(std::clamp(y + ((352 * b) >> 10) + ((731 * r) >> 10), 0, 255));
        blue[i] = static_cast<uint8_t>(std::clamp(y - ((1815 * b) >> 10), 0, 255));
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[3 * i] = red[i];
        out[3 * i + 1] = green[i];
        out[3 * i + 2] = blue[i];
    }
}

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

template <bool Keep>
[[gnu::always_inline]] inline void convertGreyVector(const uint8_t* luma, uint8_t* out,
                                                     uint32_t width) {
    for (uint32_t x = 0; x < width; ++x)
        out[x] = static_cast<uint8_t>(Keep ? luma[x] : 255 - luma[x]);
}

[[gnu::always_inline]] inline int32_t product(int32_t c, int32_t i) {
    return c * i + (i != 0 ? 512 : 0);
}

[[gnu::always_inline]] inline int16_t level(int32_t v, bool invert) {
    const int32_t limited = std::clamp(v, 0, 255);
    return static_cast<int16_t>((invert ? 255 - limited : limited) - 128);
}

template <bool Invert>
[[gnu::always_inline]] inline void rgbToPlanesVector(const uint8_t* pixels, int16_t* y, int16_t* cb,
                                                     int16_t* cr, uint32_t width) {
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
            const int32_t u = ((b + 1) >> 1) - ((product(173, r) + product(339, g)) >> 10) + 128;
            const int32_t v = ((r + 1) >> 1) - ((product(429, g) + product(83, b)) >> 10) + 128;
            outY[i] = level(yy, Invert);
            outCb[i] = level(u, Invert);
            outCr[i] = level(v, Invert);
        }
        std::memcpy(y + x, outY, n * sizeof(int16_t));
        std::memcpy(cb + x, outCb, n * sizeof(int16_t));
        std::memcpy(cr + x, outCr, n * sizeof(int16_t));
    }
}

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
[[gnu::target("avx2")]] void convertYccAvx2(const uint8_t* luma, const uint8_t* cb,
                                            const uint8_t* cr, bool halfChroma, bool keep,
                                            uint8_t* out, uint32_t width) {
    if (keep)
        convertYccVector<true>(luma, cb, cr, halfChroma, out, width);
    else
        convertYccVector<false>(luma, cb, cr, halfChroma, out, width);
}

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
        rgbToPlanesVector<true>(pixels, y, cb, cr, width);
    else
        rgbToPlanesVector<false>(pixels, y, cb, cr, width);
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

void rgbToPlanes(const uint8_t* pixels, int16_t* y, int16_t* cb, int16_t* cr, uint32_t width,
                 bool invert) {
#if defined(__x86_64__)
    if (transformPath() == TransformPath::Avx2)
        return rgbToPlanesAvx2(pixels, y, cb, cr, width, invert);
#endif
    rgbToPlanesDefault(pixels, y, cb, cr, width, invert);
}

void greyToPlane(const uint8_t* pixels, int16_t* y, uint32_t width, bool invert) {
#if defined(__x86_64__)
    if (transformPath() == TransformPath::Avx2) return greyToPlaneAvx2(pixels, y, width, invert);
#endif
    greyToPlaneDefault(pixels, y, width, invert);
}

} // namespace jpegcodec
