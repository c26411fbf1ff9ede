#pragma once
// Huffman tables of the decoder: built from a DHT table (counts per code
// length and symbols, T.81 Annex C) into a 9-bit lookahead table for short
// codes and per-length limits for the rest.
#include <cstdint>

#include "jpeg/JpegCodec.h"

namespace jpegcodec {

inline constexpr int kLookaheadBits = 9;

// An AC code and the extra bits of its value that end within the lookahead
// bits: the value, the run of zeros before it and the bits of both. The
// end-of-block code has a run of 64; sixteen zeros are a run of 15 and a
// value of 0.
struct FastAc {
    int16_t value;
    uint8_t run;
    uint8_t length; // 0: not decodable in one lookup
};

struct DecodeTable {
    // (length << 8 | symbol) for codes of up to kLookaheadBits bits, 0 otherwise.
    uint16_t fast[1 << kLookaheadBits];
    FastAc fastAc[1 << kLookaheadBits]; // AC tables only
    int32_t maxCode[18];                // largest code of each length, -1 when none; [17] guards
    int32_t valueOffset[17];
    uint8_t symbols[256];
};

enum class TableClass : uint8_t { Dc = 0, Ac = 1 };

// Builds a table; JPEG_OK, or the code for a table the decoder refuses:
// -35 an AC table with more than 164 symbols; -18 a length with more codes
// than it can hold, or a DC table beyond 12 symbols or with a symbol above
// 11. Every other canonical table decodes, codes of up to 16 bits.
int32_t buildDecodeTable(TableClass kind, const uint8_t counts[16], const uint8_t* symbols,
                         DecodeTable& table);

// Encoder side: code and length per symbol. -3 for an AC table without
// exactly 162 symbols, -4 for a code overflow.
struct EncodeTable {
    uint16_t code[256];
    uint8_t length[256];
};
int32_t buildEncodeTable(TableClass kind, const uint8_t counts[16], const uint8_t* symbols,
                         uint32_t symbolCount, EncodeTable& table);

} // namespace jpegcodec
