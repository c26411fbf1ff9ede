#pragma once
// Constant tables of baseline JPEG shared by the decoder and the encoder.
#include <array>
#include <cstdint>

namespace jpegcodec {

// Natural (row-major) index of each zig-zag position.
extern const std::array<uint8_t, 64> kZigZag;
// Zig-zag position of each natural index.
extern const std::array<uint8_t, 64> kZigZagIndex;

// A Huffman table as DHT carries it: codes per length 1..16 and the symbols.
struct HuffmanSpec {
    uint8_t counts[16];
    const uint8_t* symbols;
    uint32_t symbolCount;
};
// The tables of T.81 Annex K: K.3 and K.4 (DC), K.5 and K.6 (AC).
extern const HuffmanSpec kLuminanceDc;
extern const HuffmanSpec kChrominanceDc;
extern const HuffmanSpec kLuminanceAc;
extern const HuffmanSpec kChrominanceAc;

} // namespace jpegcodec
