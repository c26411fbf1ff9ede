#pragma once
// The 8x8 transforms: the inverse DCT of the decoder and the forward DCT of
// the encoder, both the separable Loeffler-Ligtenberg-Moschytz form in
// fixed point (13 fraction bits for the constants, two extra bits kept
// between the passes).
#include <cstdint>

namespace jpegcodec {

// Dequantised coefficients in natural order -> 8 rows of samples 0..255
// (level shift added, clamped) at `out` with the given row stride.
// `dcOnly`: no AC coefficient is set.
void inverseDct(const int32_t* coefficients, uint8_t* out, uint32_t stride, bool dcOnly = false);

// Level-shifted samples (-128..127), 8 rows `stride` apart -> twice the
// T.81 coefficients in natural order, the scale the encoder's quantisation
// tables expect.
void forwardDct(const int16_t* samples, uint32_t stride, int32_t* coefficients);

// The transforms come in three builds with the same results: plain C++ one
// sample at a time (the reference, for any processor), and on x86-64 a form
// that the compiler turns into vector code, built for SSE2 (every x86-64)
// and for AVX2, picked at run time by what the processor has. Setting the
// environment variable PLATE_CODEC_SIMD to "plain" or "sse2" before the
// first transform holds the choice at that build (tests run every path).
enum class TransformPath : uint8_t { Plain, Sse2, Avx2 };
TransformPath transformPath();

} // namespace jpegcodec
