#pragma once
// The 8x8 transforms: the inverse DCT of the decoder and the forward DCT of
// the encoder, both the separable Loeffler-Ligtenberg-Moschytz form in
// fixed point (13 fraction bits for the constants, two extra bits kept
// between the passes).
#include <cstdint>

namespace jpegcodec {

// Dequantised coefficients in natural order -> 8 rows of samples 0..255
// (level shift added, clamped) at `out` with the given row stride.
void inverseDct(const int32_t* coefficients, uint8_t* out, uint32_t stride);

// Level-shifted samples (-128..127) in natural order -> twice the T.81
// coefficients, the scale the encoder's quantisation tables expect.
void forwardDct(const int32_t* samples, int32_t* coefficients);

} // namespace jpegcodec
