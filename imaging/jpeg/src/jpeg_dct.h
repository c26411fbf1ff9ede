#pragma once
// The 8x8 transforms: the inverse DCT of the decoder and the forward DCT of
// the encoder, both separable Loeffler-Ligtenberg-Moschytz forms in fixed
// point, and the encoder's quantisation. The inverse transform's integer
// arithmetic is told in jpeg_dct.cpp; every build computes exactly it.
#include <cstdint>

namespace jpegcodec {

// Dequantised coefficients in natural order -> 8 rows of samples 0..255
// (the transform's result plus 128, limited) at `out` with the given row
// stride. `last`:
// the zig-zag index of the last coefficient set (0: only the DC term); below
// kSparseEnd they all lie in the top left 4 x 4, which takes less work.
inline constexpr int kSparseEnd = 10;
void inverseDct(const int16_t* coefficients, uint8_t* out, uint32_t stride, int last = 63);
// Two blocks, as two calls of inverseDct (in one pass of wider lanes where
// the processor has them).
void inverseDctPair(const int16_t* first, uint8_t* firstOut, uint32_t firstStride, int firstLast,
                    const int16_t* second, uint8_t* secondOut, uint32_t secondStride,
                    int secondLast);

// Level-shifted samples (-128..127), 8 rows `stride` apart -> twice the
// T.81 coefficients in natural order, the scale the encoder's quantisation
// tables expect (they fit 16 bits: at most about 2900 in magnitude).
void forwardDct(const int16_t* samples, uint32_t stride, int16_t* coefficients);

// Quantises coefficients in natural order: each is limited to -2048..2048
// and its magnitude becomes (|x| * reciprocal + 16384) >> 15, with the sign
// of x (reciprocals at most 16384). The results go out in natural order; the
// answer has bit k set when the value at zig-zag position k is not zero.
uint64_t quantise(const int16_t* coefficients, const int16_t* reciprocal, int16_t* quantised);

// Two blocks side by side (the second one 8 samples right of the first):
// forwardDct then quantise of each, in one pass of wider lanes where the
// processor has them. `quantised` takes 2 x 64 values, `nonzero` 2 sets.
void forwardQuantisePair(const int16_t* samples, uint32_t stride, const int16_t* reciprocal,
                         int16_t* quantised, uint64_t* nonzero);

// The transforms come in three builds with the same results (the inverse
// for any coefficients, the forward for valid samples): plain C++ one sample at a time (the
// reference, for any processor), and on x86-64 a form on 16-bit lanes with
// 32-bit multiply-adds, built for SSE2 (every x86-64) and for AVX2, picked at
// run time by what the processor has. Setting the environment variable
// PLATE_CODEC_SIMD to "plain" or "sse2" before the first transform holds the
// choice at that build (tests run every path).
enum class TransformPath : uint8_t { Plain, Sse2, Avx2 };
TransformPath transformPath();

// The same on a given build, for tests that hold the builds side by side;
// false when this processor cannot run it.
bool inverseDctOn(TransformPath path, const int16_t* coefficients, uint8_t* out, uint32_t stride,
                  int last = 63);
bool inverseDctPairOn(TransformPath path, const int16_t* first, uint8_t* firstOut,
                      const int16_t* second, uint8_t* secondOut, uint32_t stride, int last = 63);
bool forwardDctOn(TransformPath path, const int16_t* samples, uint32_t stride,
                  int16_t* coefficients);
bool forwardQuantisePairOn(TransformPath path, const int16_t* samples, uint32_t stride,
                           const int16_t* reciprocal, int16_t* quantised, uint64_t* nonzero);
bool quantiseOn(TransformPath path, const int16_t* coefficients, const int16_t* reciprocal,
                int16_t* quantised, uint64_t* nonzero);

} // namespace jpegcodec
