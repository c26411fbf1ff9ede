#pragma once
// Shared pieces of the DIB library and drawing library tests: a temporary
// folder per test program, the outside tools used as references (libtiff,
// its tiffinfo, ImageMagick's identify and convert), and DIBs made from a
// pixel function.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dibkit/dibkit.h"

namespace dibtest {

// The test program's own folder, made on first use.
const std::string& TempDir();
std::string Path(const std::string& name);

// Runs a command through the shell; its standard output, and its exit code
// in *status.
std::string Capture(const std::string& command, int* status = nullptr);
bool HaveTool(const std::string& name);

// A log routine for InitDibkits that keeps every line in CapturedLog().
void CaptureLog(int32_t level, const char* format, ...);
std::string& CapturedLog();

// A TIFF as libtiff reads it: each plane's rows top-down, unpadded.
struct TiffPicture {
    uint32_t width = 0, height = 0, samples = 0, bitsPerSample = 0;
    uint32_t photometric = 0, compression = 0, planar = 0, strips = 0;
    std::vector<std::vector<uint8_t>> planes; // one plane unless planar
    uint32_t rowBytes = 0;                    // of one row of one plane
    const uint8_t* row(uint32_t plane, uint32_t y) const {
        return planes[plane].data() + std::size_t{y} * rowBytes;
    }
};
bool ReadTiff(const std::string& path, TiffPicture& out);

// Writes a chunky TIFF with libtiff from top-down unpadded rows.
struct TiffSource {
    uint32_t width = 0, height = 0, bitsPerSample = 1, samples = 1;
    uint32_t photometric = 0, compression = 1, rowsPerStrip = 0; // 0: one strip
    uint32_t predictor = 1;
    float xres = 300, yres = 300;
    std::vector<uint8_t> rows;
};
bool WriteTiff(const std::string& path, const TiffSource& source);

// ImageMagick's view of a file: width, height, depth and compression as
// identify reports them ("%w %h %z %C"), and the pixels as RGB bytes.
std::string Identify(const std::string& path);
bool MagickRgb(const std::string& path, std::vector<uint8_t>& rgb);

// A DIB section and handle of the size and depth, colour table from
// CreateDIBInfo, each pixel value from `pixel` (x, y counted from the top).
// A negative height makes a top-down DIB.
HKXDIB MakeDib(int32_t width, int32_t height, uint16_t bits,
               const std::function<uint32_t(int, int)>& pixel);
// The pixel value at (x, y) counted from the top.
uint32_t DibPixel(const KxDIBPrivT* dib, int x, int y);

// A plate-like 1-bit pattern: rules, a screen, blocks and noise.
bool PatternBit(int x, int y, uint32_t seed);

} // namespace dibtest
