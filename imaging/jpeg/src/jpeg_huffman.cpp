#include "jpeg_huffman.h"

#include <cstring>

namespace jpegcodec {

int32_t buildDecodeTable(TableClass kind, const uint8_t counts[16], const uint8_t* symbols,
                         DecodeTable& t) {
    uint32_t total = 0;
    for (int i = 0; i < 16; ++i)
        total += counts[i];
    if (kind == TableClass::Ac && total > 164) return JPEG_E_AC_TABLE_SIZE;
    if (kind == TableClass::Dc) {
        if (total > 12) return JPEG_E_HUFFMAN_TABLE;
        for (uint32_t i = 0; i < total; ++i)
            if (symbols[i] > 11) return JPEG_E_HUFFMAN_TABLE;
    }
    std::memset(&t, 0, sizeof t);
    std::memcpy(t.symbols, symbols, total);

    int32_t code = 0;
    uint32_t k = 0;
    for (int length = 1; length <= 16; ++length) {
        const uint32_t n = counts[length - 1];
        t.valueOffset[length] = static_cast<int32_t>(k) - code;
        for (uint32_t i = 0; i < n; ++i, ++code, ++k) {
            // Mend: any canonical table of T.81 Annex C is taken, whatever
            // bits its long AC codes begin with. Only tables whose AC codes
            // of 8 bits and more begin with 1111 were taken, so standard
            // baseline files with optimised tables, as common writers make
            // them, were refused as an unsupported compression. Codes
            // longer than the lookahead are found by their length's largest
            // code.
            if (code >= (1 << length)) return JPEG_E_HUFFMAN_TABLE;
            if (length <= kLookaheadBits) {
                const int spare = kLookaheadBits - length;
                for (int fill = 0; fill < (1 << spare); ++fill)
                    t.fast[(code << spare) | fill] =
                        static_cast<uint16_t>(length << 8 | t.symbols[k]);
            }
        }
        t.maxCode[length] = n > 0 ? code - 1 : -1;
        code <<= 1;
    }
    t.maxCode[17] = 0x7FFFFFFF;
    if (kind == TableClass::Ac) {
        for (uint32_t i = 0; i < (1u << kLookaheadBits); ++i) {
            const uint32_t length = t.fast[i] >> 8, symbol = t.fast[i] & 0xFF;
            const uint32_t size = symbol & 15;
            if (length == 0) continue;
            if (size == 0) {
                // The end of the block (a run past its end), or sixteen zeros
                // (fifteen and a zero value).
                const uint8_t run = (symbol >> 4) == 15 ? 15 : 64;
                t.fastAc[i] = FastAc{0, run, static_cast<uint8_t>(length)};
                continue;
            }
            if (length + size > kLookaheadBits) continue;
            const uint32_t extra = (i >> (kLookaheadBits - length - size)) & ((1u << size) - 1);
            // Extra bits below half the range are negative values (T.81 F.12).
            const int32_t value = extra < (1u << (size - 1))
                                      ? static_cast<int32_t>(extra) - (1 << size) + 1
                                      : static_cast<int32_t>(extra);
            t.fastAc[i] = FastAc{static_cast<int16_t>(value), static_cast<uint8_t>(symbol >> 4),
                                 static_cast<uint8_t>(length + size)};
        }
    }
    return JPEG_OK;
}

int32_t buildEncodeTable(TableClass kind, const uint8_t counts[16], const uint8_t* symbols,
                         uint32_t symbolCount, EncodeTable& t) {
    uint32_t total = 0;
    for (int i = 0; i < 16; ++i)
        total += counts[i];
    if (kind == TableClass::Ac && total != 162) return JPEG_E_BAD_AC_TABLE;
    if (total > symbolCount) return JPEG_E_CODE_OVERFLOW;
    std::memset(&t, 0, sizeof t);
    uint32_t code = 0, k = 0;
    for (int length = 1; length <= 16; ++length) {
        for (uint32_t i = 0; i < counts[length - 1]; ++i, ++code, ++k) {
            if (code >= (1u << length)) return JPEG_E_CODE_OVERFLOW;
            t.code[symbols[k]] = static_cast<uint16_t>(code);
            t.length[symbols[k]] = static_cast<uint8_t>(length);
        }
        code <<= 1;
    }
    return JPEG_OK;
}

} // namespace jpegcodec
