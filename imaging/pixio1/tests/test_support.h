#pragma once
// Shared pieces of the pixio1 tests: a temporary folder per test program,
// plate-like 1-bit images written and decoded through libtiff and its tools
// (the reference), and the memory routines handed to the library.
#include <cstdint>
#include <string>
#include <vector>

#include "KxImage.h"

namespace pixio1test {

// The test program's own folder (TEST_TMPDIR, else a new folder under /tmp).
const std::string& TempDir();

// A debug function for KxImageRegisterDebugFn that appends every message
// to CapturedLog().
void CaptureLog(int level, const char* format, ...);
std::string& CapturedLog();

// A 1-bit image, rows of (width + 7) / 8 bytes, most significant bit first.
struct Bitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bits;
    uint32_t stride() const { return (width + 7) / 8; }
    bool pixel(uint32_t x, uint32_t y) const {
        return bits[y * stride() + x / 8] & (0x80 >> (x % 8));
    }
};

// Screened tints, rules and solid blocks, as on a plate; padding bits 0.
Bitmap PlateLike(uint32_t width, uint32_t height, uint32_t seed);

struct TiffOptions {
    std::string compression = "none"; // tiffcp's -c value
    uint32_t rowsPerStrip = 0;        // 0: one strip
    int photometric = 0;              // 0 min-is-white, 1 min-is-black
    int resolutionUnit = 2;
    float xres = 2400, yres = 2400;
    bool reversedStrips = false; // strips stored last first (not back to back)
    int fillOrder = 1;           // 2: compressed data least significant bit first
};

// Writes the bitmap with libtiff (uncompressed) and converts it with tiffcp
// when asked for; returns the path.
std::string WriteTiff(const std::string& name, const Bitmap& bitmap, const TiffOptions& options);
// Decodes a TIFF with libtiff: rows of stride bytes; false when it cannot.
bool ReadWithLibtiff(const std::string& path, Bitmap& out, int* photometric = nullptr);
// Runs a command; its exit code.
int Run(const std::string& command);

// The memory routines given to KxImageCreate.
void* TestAlloc(uint32_t size);
void TestFree(void* block, uint32_t size);

// An image handle on the test routines, closed at the end of its scope
// unless Close() took it first.
struct Image {
    KxImageT h = KxImageCreate(TestAlloc, TestFree);
    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
        if (h) KxImageCloseHandle(h);
    }
    int32_t Close() {
        const int32_t rc = KxImageCloseHandle(h);
        h = nullptr;
        return rc;
    }
};

} // namespace pixio1test
