#pragma once
// The decoder's conversion of one row of decoded samples to output pixels:
// YCbCr to RGB with chroma upsampled by repetition (full-width or
// half-width chroma rows), and grey rows. The results equal those of the
// decoder's per-sample tables: with c = 1436, 352, 731, 1815 and
// k = m - 127, where m is the sample after the inversion rule, the products
// are (c * k) >> 10, and each output is limited to 0..255.
#include <cstdint>

namespace jpegcodec {

// `halfChroma`: cb and cr hold one sample per two pixels. `keep`: samples
// are used as decoded (the inversion flag set), else inverted first.
void convertYcc(const uint8_t* luma, const uint8_t* cb, const uint8_t* cr, bool halfChroma,
                bool keep, uint8_t* out, uint32_t width);
void convertGrey(const uint8_t* luma, bool keep, uint8_t* out, uint32_t width);

// The encoder's conversion of one row of RGB pixels to level-shifted Y, Cb
// and Cr samples, equal to its tables: with T(c, i) = c * i + 512 (0 for
// i = 0), Y = (T306(R) + T601(G) + T117(B)) >> 10, Cb = (B + 1) / 2 -
// ((T173(R) + T339(G)) >> 10) + 128, Cr = (R + 1) / 2 - ((T429(G) +
// T83(B)) >> 10) + 128, each limited to 0..255, inverted when asked, less
// 128. And the same for grey rows.
void rgbToPlanes(const uint8_t* pixels, int16_t* y, int16_t* cb, int16_t* cr, uint32_t width,
                 bool invert);
void greyToPlane(const uint8_t* pixels, int16_t* y, uint32_t width, bool invert);

} // namespace jpegcodec
