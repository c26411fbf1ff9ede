#pragma once
// Helpers of the JPEG codec tests: a heap that keeps account of blocks,
// drivers for the decoder and the encoder (buffers of any size, or the
// callbacks), test images and PNM files for the oracle programs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg/JpegCodec.h"
#include "support/tools.h"

namespace jpegtest {

using codectest::haveTool;
using codectest::runTool;
using codectest::TempDir;
using Bytes = std::vector<uint8_t>;

struct Heap {
    static void reset(int failAt = -1);
    static size_t outstanding();
    static void* alloc(uint32_t size);
    static void release(void* block);
    static bool guardsIntact(); // every live decoder block still ends in 0xFE 0xED
    // Every release since the reset freed the block obtained last of those
    // still held: blocks go back in the reverse order of their obtaining.
    static bool releasedInReverse();
};

struct Image {
    uint32_t width = 0, height = 0, components = 0;
    Bytes pixels; // interleaved, top row first
};

Image photo(uint32_t width, uint32_t height, uint32_t components, uint32_t seed);

// The largest difference between two samples at the same place of two
// images of the same size.
int worstDifference(const Image& a, const Image& b);
// The mean of the differences' magnitudes.
double meanDifference(const Image& a, const Image& b);

// The decoder's inverse transform rounds both its passes down and takes the
// square root of 2 as a sum of shifts that each round down: a plane's samples
// lie up to 5 levels below the exact transform's, about half a level on
// average. A colour sample made from luminance and chroma carries the
// luminance's shortfall and up to 1.772 times the chroma's (blue from the
// first chroma): up to 14 levels.
inline constexpr int kPlaneShortfall = 5;
inline constexpr int kColourShortfall = 14;
inline int decoderShortfall(uint32_t components) {
    return components == 1 ? kPlaneShortfall : kColourShortfall;
}
// The mean distance from djpeg's integer transform that the shortfall gives
// on photo-like images: about half a level per plane, and up to about twice
// that where chroma is converted; at most a level, and two. A fault of the
// transform moves whole blocks and lifts the mean far beyond.
inline double decoderMeanShortfall(uint32_t components) {
    return components == 1 ? 1.0 : 2.0;
}

void writePnm(const std::filesystem::path& path, const Image& image);
Image readPnm(const std::filesystem::path& path); // throws on malformed files
Bytes readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const Bytes& data);

struct DecodeOptions {
    size_t inPiece = SIZE_MAX;  // compressed bytes offered per call
    size_t outPiece = SIZE_MAX; // room offered per call (SIZE_MAX: the whole image)
    bool callbacks = false;     // input and output through the callbacks
    uint32_t invert = 0;
    uint32_t assumeNoTransform = 0;
};

struct Decoded {
    int32_t init = 0;   // InitJPEGDecomp's result
    int32_t result = 0; // the last DoJPEGDecomp's result (1 when complete)
    int32_t term = 0;   // TermJPEGDecomp's result on a decoder left by a failed start
    JpegDecodeParams params{};
    Image image;
    size_t calls = 0;
};

Decoded decode(const Bytes& jpeg, const DecodeOptions& options = {});

struct EncodeOptions {
    int32_t level = 1;
    uint32_t colourTransform = 1;
    uint32_t colourKind = 4;
    uint16_t jfif = 1, adobe = 1, own = 1;
    uint32_t invert = 0;
    uint32_t reduce = 0;
    uint32_t resolution = 300;
    std::string text;
    size_t inPiece = SIZE_MAX;
    size_t outPiece = 65536;
    bool callbacks = false;
};

struct Encoded {
    int32_t result = 0;
    Bytes jpeg;
};

// The encoder's record for `image` as the options say, with the test heap.
void setEncodeParams(JpegEncodeParams& p, const Image& image, const EncodeOptions& options = {});
Encoded encode(const Image& image, const EncodeOptions& options = {});

// Offsets of a marker (0xFF, code), in order (entropy-coded data never
// holds one: its 0xFF bytes are followed by 0x00).
std::vector<size_t> findMarkers(const Bytes& jpeg, uint8_t code);

// Editing the segments in front of the scan. The payload excludes the
// marker and the length field.
struct Segment {
    uint8_t marker;
    Bytes payload;
};
std::vector<Segment> segments(const Bytes& jpeg); // SOI excluded, up to SOS
Bytes replaceSegment(const Bytes& jpeg, uint8_t marker, const Bytes& payload);
Bytes insertSegment(const Bytes& jpeg, uint8_t before, uint8_t marker, const Bytes& payload);
Bytes removeSegments(const Bytes& jpeg, uint8_t marker);

} // namespace jpegtest
