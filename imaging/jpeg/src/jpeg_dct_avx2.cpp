// The transforms of jpeg_lanes.h built for AVX2, and the quantisation by
// rounded high products. This file alone is compiled for AVX2 (see
// CMakeLists.txt); on other processors it is left out.
#include "jpeg_dct_avx2.h"

#include "jpeg_lanes.h"

#if !defined(__AVX2__)
#error "jpeg_dct_avx2.cpp is compiled for AVX2 only"
#endif

namespace jpegcodec::avx2 {

void inverseDct(const int16_t* in, uint8_t* out, uint32_t stride, bool sparse) {
    if (sparse)
        inverseDct128<true>(in, out, stride);
    else
        inverseDct128<false>(in, out, stride);
}

// Block a in the low half of each register, block b in the high half.
template <bool Sparse>
void inversePair(const int16_t* a, uint8_t* outA, uint32_t strideA, const int16_t* b, uint8_t* outB,
                 uint32_t strideB) {
    V256 x[8];
    for (int r = 0; r < 8; ++r) {
        if (Sparse && r >= 4) {
            x[r] = _mm256_setzero_si256();
            continue;
        }
        const V128 rowA = _mm_loadu_si128(reinterpret_cast<const V128*>(a + 8 * r));
        const V128 rowB = _mm_loadu_si128(reinterpret_cast<const V128*>(b + 8 * r));
        x[r] = _mm256_inserti128_si256(_mm256_castsi128_si256(rowA), rowB, 1);
    }
    inverseBlock<Sparse>(x);
    for (int r = 0; r < 8; r += 2) {
        // Rows r and r + 1 of each block, eight bytes each.
        const V256 bytes = _mm256_packus_epi16(x[r], x[r + 1]);
        const V128 low = _mm256_castsi256_si128(bytes), high = _mm256_extracti128_si256(bytes, 1);
        _mm_storel_epi64(reinterpret_cast<V128*>(outA + r * strideA), low);
        _mm_storel_epi64(reinterpret_cast<V128*>(outA + (r + 1) * strideA),
                         _mm_unpackhi_epi64(low, low));
        _mm_storel_epi64(reinterpret_cast<V128*>(outB + r * strideB), high);
        _mm_storel_epi64(reinterpret_cast<V128*>(outB + (r + 1) * strideB),
                         _mm_unpackhi_epi64(high, high));
    }
}

void inverseDctPair(const int16_t* a, uint8_t* outA, uint32_t strideA, const int16_t* b,
                    uint8_t* outB, uint32_t strideB, bool sparse) {
    if (sparse)
        inversePair<true>(a, outA, strideA, b, outB, strideB);
    else
        inversePair<false>(a, outA, strideA, b, outB, strideB);
}

void forwardDct(const int16_t* in, uint32_t stride, int16_t* out) {
    forwardDct128(in, stride, out);
}

// (|x| * r + 16384) >> 15 is exactly what the rounded high product forms,
// and the sign goes back by psignw.
uint64_t quantise(const int16_t* in, const int16_t* reciprocal, int16_t* out) {
    uint64_t zero = 0; // natural order
    const V128 low = _mm_set1_epi16(-2048), high = _mm_set1_epi16(2048);
    V128 previous = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r) {
        V128 x = _mm_loadu_si128(reinterpret_cast<const V128*>(in + 8 * r));
        x = _mm_min_epi16(_mm_max_epi16(x, low), high);
        const V128 rec = _mm_loadu_si128(reinterpret_cast<const V128*>(reciprocal + 8 * r));
        const V128 q = _mm_mulhrs_epi16(_mm_abs_epi16(x), rec);
        _mm_storeu_si128(reinterpret_cast<V128*>(out + 8 * r), _mm_sign_epi16(q, x));
        // Two rows of zero flags at a time, one bit per value.
        const V128 isZero = _mm_cmpeq_epi16(q, _mm_setzero_si128());
        if (r % 2 == 1) {
            const uint32_t bits =
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(previous, isZero)));
            zero |= uint64_t{bits} << (8 * (r - 1));
        }
        previous = isZero;
    }
    return zigzagSet(zero);
}

// The first block in the low half of each register, the second in the high.
void forwardQuantisePair(const int16_t* in, uint32_t stride, const int16_t* reciprocal,
                         int16_t* out, uint64_t* nonzero) {
    V256 x[8];
    for (int r = 0; r < 8; ++r)
        x[r] = _mm256_loadu_si256(reinterpret_cast<const V256*>(in + r * stride));
    forwardBlock(x);
    uint64_t zero[2] = {}; // natural order, per block
    const V256 low = _mm256_set1_epi16(-2048), high = _mm256_set1_epi16(2048);
    V256 previous = _mm256_setzero_si256();
    for (int r = 0; r < 8; ++r) {
        const V256 v = _mm256_min_epi16(_mm256_max_epi16(x[r], low), high);
        const V256 rec = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const V128*>(reciprocal + 8 * r)));
        const V256 q = _mm256_mulhrs_epi16(_mm256_abs_epi16(v), rec);
        const V256 signedQ = _mm256_sign_epi16(q, v);
        _mm_storeu_si128(reinterpret_cast<V128*>(out + 8 * r), _mm256_castsi256_si128(signedQ));
        _mm_storeu_si128(reinterpret_cast<V128*>(out + 64 + 8 * r),
                         _mm256_extracti128_si256(signedQ, 1));
        const V256 isZero = _mm256_cmpeq_epi16(q, _mm256_setzero_si256());
        if (r % 2 == 1) {
            // Bytes 0-15: rows r - 1 and r of the first block; 16-31: the second's.
            const uint32_t bits =
                static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(previous, isZero)));
            zero[0] |= uint64_t{bits & 0xFFFF} << (8 * (r - 1));
            zero[1] |= uint64_t{bits >> 16} << (8 * (r - 1));
        }
        previous = isZero;
    }
    nonzero[0] = zigzagSet(zero[0]);
    nonzero[1] = zigzagSet(zero[1]);
}

} // namespace jpegcodec::avx2
