#pragma once
// Helpers of the codec tests: a heap that keeps account of what the library
// obtains and releases, a driver that feeds a state in pieces of any size,
// test images, a small TIFF file reader and writer, and a runner for the
// outside tools used as oracles.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "squeeze2/squeeze2.h"
#include "support/tools.h"

namespace sq2test {

using codectest::haveTool;
using codectest::runTool;
using codectest::TempDir;

using Bytes = std::vector<uint8_t>;

// The heap handed to the library through the parameter record. It counts
// blocks, checks that each is released with the size it was asked for, and
// can be told to fail the n-th request.
struct Heap {
    static void reset(int failAt = -1);
    static size_t outstanding(); // blocks not yet released
    static size_t requests();
    static bool sizesMatched(); // every release named the size of its block
    static void* alloc(uint32_t size);
    static void release(void* block, uint32_t size);
};

// A record for `compression` with rows of `bitsPerRow` bits, filled for one
// strip of `rows` rows (inputSize for encoding, outputSize for decoding).
Squeeze2Params makeParams(uint32_t compression, uint32_t bitsPerRow, uint32_t rows,
                          uint32_t compressedSize = 0, uint32_t bitsPerSample = 1,
                          uint32_t samples = 1);

struct Outcome {
    int32_t result = 0;
    Bytes output;
    size_t consumed = 0; // input bytes the state took
    size_t calls = 0;
};

// Drives one state from init to close: at most `inPiece` bytes of input are
// offered per call and `outPiece` bytes of room. Encoding ends when a call
// with all input given writes less than the room offered; decoding when a
// call makes no progress or the output is complete.
Outcome code(const Squeeze2Params& params, uint32_t flags, const Bytes& input,
             size_t inPiece = SIZE_MAX, size_t outPiece = 1 << 20);

// Convenience: whole-buffer encode and decode with the default record.
Bytes encode(uint32_t compression, const Bytes& raw, uint32_t bitsPerRow, uint32_t rows);
Outcome decode(uint32_t compression, const Bytes& coded, uint32_t bitsPerRow, uint32_t rows,
               uint16_t fillOrder = 1, uint32_t flags = 0);

// Deterministic test images, rows of (width * bits + 7) / 8 bytes.
Bytes bilevelImage(uint32_t width, uint32_t height, uint32_t seed);
Bytes greyImage(uint32_t width, uint32_t height, uint32_t samples, uint32_t seed);

Bytes reverseBits(const Bytes& data);

// Bits written most significant first, for hand-made code streams.
class BitWriter {
public:
    void put(uint32_t value, unsigned width);
    void put(const std::string& bits); // "0101..."
    Bytes bytes() const;               // padded with 0 bits
    size_t size() const { return bitCount_; }

private:
    Bytes data_;
    size_t bitCount_ = 0;
};

// A TIFF image as the tests write and read it (classic TIFF, one image).
struct TiffImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t bitsPerSample = 1;
    uint16_t samplesPerPixel = 1;
    uint16_t compression = 1;
    uint16_t photometric = 0;
    uint16_t fillOrder = 1;
    uint16_t predictor = 1;
    uint16_t planarConfig = 1;
    uint32_t rowsPerStrip = 0;
    std::vector<Bytes> strips;

    uint32_t bytesPerRow() const { return (width * bitsPerSample * samplesPerPixel + 7) / 8; }
    Bytes joined() const;
};
void writeTiff(const std::filesystem::path& path, const TiffImage& image);
TiffImage readTiff(const std::filesystem::path& path); // throws on malformed files

} // namespace sq2test
