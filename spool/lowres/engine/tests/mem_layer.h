#pragma once
// An in-memory image layer for the engine's tests: the input's rows come from
// a vector, the output's rows go to another, and each step can be made to
// fail. It also counts the read and write states, so a test sees what a run
// leaves behind, and notes any read that asks for more bytes than a line has.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lowres/LowRes.h"

namespace lowrestest {

using namespace LowResNS;

struct MemImage {
    int32_t width = 0, height = 0, bits = 8;
    std::string spec = "K";
    int32_t interleave = kInterleaveNone; // 0, 1, 2 or 3 (planes)
    bool minIsBlack = false;
    int32_t lineBytes = 0;                    // of one line of one plane
    std::vector<std::vector<uint8_t>> planes; // each height * lineBytes
};

struct MemLayer {
    MemImage in;
    // The output the layer "computes" from the resolution.
    int32_t outWidth = 0, outHeight = 0;
    bool cmykOutput = false;
    int32_t outBits = 8;

    // Failure knobs.
    bool failHeader = false;
    bool failStartWrite = false;
    int32_t failReadAtLine = -1;
    int32_t writesBeforeFailure = -1; // -1 never
    int headerResult = 1;

    // What happened.
    std::vector<uint8_t> written;
    int32_t writtenBytesPerLine = 0;
    std::vector<int32_t> rowsRead; // rows handed over per read call
    int liveStates = 0;
    bool overread = false;
    int32_t linesRead = 0;
    int stopReads = 0;

    static MemLayer& Get();
    void Reset() { *this = MemLayer{}; }
};

ImageLineFuncs* UseMemLayer(ImageLineFuncs* table);

// Builds a grey / multi-sample 8-bit image from a function of (x, y, s).
template <typename F>
MemImage Contone(int32_t width, int32_t height, const std::string& spec, int32_t interleave, F f) {
    MemImage image;
    image.width = width;
    image.height = height;
    image.bits = 8;
    image.spec = spec;
    image.interleave = interleave;
    const int32_t seps = static_cast<int32_t>(spec.size());
    if (interleave == kInterleavePlanes) {
        image.lineBytes = width;
        image.planes.assign(seps, std::vector<uint8_t>(static_cast<std::size_t>(width) * height));
        for (int32_t s = 0; s < seps; ++s)
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x)
                    image.planes[s][static_cast<std::size_t>(y) * width + x] =
                        static_cast<uint8_t>(f(x, y, s));
    } else {
        image.lineBytes = width * seps;
        image.planes.assign(
            1, std::vector<uint8_t>(static_cast<std::size_t>(image.lineBytes) * height));
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int32_t s = 0; s < seps; ++s) {
                    const int32_t at = interleave == kInterleaveLine ? s * width + x : x * seps + s;
                    image.planes[0][static_cast<std::size_t>(y) * image.lineBytes + at] =
                        static_cast<uint8_t>(f(x, y, s));
                }
    }
    return image;
}

// A 1-bit image from a function of (x, y) -> set.
template <typename F> MemImage Lineart(int32_t width, int32_t height, F f) {
    MemImage image;
    image.width = width;
    image.height = height;
    image.bits = 1;
    image.spec = "L";
    image.lineBytes = (width + 7) / 8;
    image.planes.assign(1,
                        std::vector<uint8_t>(static_cast<std::size_t>(image.lineBytes) * height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (f(x, y))
                image.planes[0][static_cast<std::size_t>(y) * image.lineBytes + x / 8] |=
                    static_cast<uint8_t>(0x80 >> (x % 8));
    return image;
}

// One run of MakeLowRes over the layer's input.
struct RunResult {
    int result = 0;
    LRSerrorRec error{};
    std::string text;
};

struct RunOptions {
    int32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    int32_t inputBandRows = 1, outputBandRows = 1;
    bool averageRows = false, averageColumns = false;
    LRSprogressFn progress = nullptr;
    const char* inputPath = "page.tif";
};

RunResult RunEngine(const RunOptions& options);

} // namespace lowrestest
