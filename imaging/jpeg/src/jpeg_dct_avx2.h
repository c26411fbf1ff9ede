#pragma once
// The transforms built for AVX2 (jpeg_dct_avx2.cpp, compiled for that
// instruction set): called only once the processor is known to have it.
#include <cstdint>

namespace jpegcodec::avx2 {

void inverseDct(const int16_t* in, uint8_t* out, uint32_t stride, bool sparse);
void inverseDctPair(const int16_t* a, uint8_t* outA, uint32_t strideA, const int16_t* b,
                    uint8_t* outB, uint32_t strideB, bool sparse);
void forwardDct(const int16_t* in, uint32_t stride, int16_t* out);
uint64_t quantise(const int16_t* in, const int16_t* reciprocal, int16_t* out);
void forwardQuantisePair(const int16_t* in, uint32_t stride, const int16_t* reciprocal,
                         int16_t* out, uint64_t* nonzero);

} // namespace jpegcodec::avx2
