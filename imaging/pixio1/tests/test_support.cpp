/*
 * Makes repeatable 1-bit test images, stores them as TIFFs and decodes TIFFs again, with libtiff
 * as the independent judge of the pixels. PlateLike draws the bitmap, WriteTiff stores it
 * uncompressed and passes it through tiffcp if a compression is asked for, and ReadWithLibtiff
 * returns rows in the same packed layout, so whole byte vectors can be compared. Log text gathers
 * in one string shared by the whole program.
 */
#include "test_support.h"

#include "platetest/temp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <tiffio.h>

namespace pixio1test {

const std::string& TempDir() {
    return platetest::ProgramFolder();
}

std::string& CapturedLog() {
    static std::string log;
    return log;
}

void CaptureLog(int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A message of more than 1023 characters is cut here.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    CapturedLog() += text;
}

namespace {
uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = seed * 0x9E3779B1u ^ x * 0x27D4EB2Du ^ y * 0x165667B1u;
    h ^= h >> 15;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    return h;
}
} // namespace

Bitmap PlateLike(uint32_t width, uint32_t height, uint32_t seed) {
    Bitmap b;
    b.width = width;
    b.height = height;
    b.bits.assign(size_t{b.stride()} * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            bool ink;
            // As x < width, the band is 0 to 3; at width 1003, x = 250 gives 0 and x = 251 gives
            // 1.
            const uint32_t band = (x * 4) / width;
            if (y % 97 < 3) {
                ink = true; // rules across the plate
            } else if (band == 0) {
                // a 45 degree screen whose tint grows down the plate
                const uint32_t cell = ((x + y) % 12) * ((x + 12 - y % 12) % 12);
                // The product runs from 0 to 121 and the threshold from 0 to 99. At height 300,
                // row 150 has threshold 50: x = 0 gives 6 * 6 = 36, ink; x = 3 gives 9 * 9 = 81,
                // none.
                ink = cell < (y * 100 / height);
            } else if (band == 1) {
                ink = (x / 37 + y / 41) % 2 == 0; // solid blocks
            } else if (band == 2) {
                ink = Hash(x / 3, y / 3, seed) % 7 == 0; // fine texture
            } else {
                ink = false; // margin
            }
            // Bits are only ever set, so row padding keeps the zeros from assign; x = 10 sets 0x20
            // in byte 1.
            if (ink)
                b.bits[size_t{y} * b.stride() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return b;
}

int Run(const std::string& command) {
    return std::system(command.c_str());
}

std::string WriteTiff(const std::string& name, const Bitmap& bitmap, const TiffOptions& o) {
    // The ".src" keeps tiffcp's input and output apart.
    const std::string base = TempDir() + "/" + name +
                             (o.compression == "none" && !o.reversedStrips ? "" : ".src") + ".tif";
    TIFF* t = TIFFOpen(base.c_str(), "w");
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, bitmap.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, bitmap.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, o.photometric);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, o.xres);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, o.yres);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, o.resolutionUnit);
    const uint32_t rows = o.rowsPerStrip ? o.rowsPerStrip : bitmap.height;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    // Rounds up: 257 rows at 32 per strip make 9 strips, the last holding 1 row.
    const uint32_t strips = (bitmap.height + rows - 1) / rows;
    for (uint32_t k = 0; k < strips; ++k) {
        // Only the writing order turns round; each strip number keeps its own rows.
        const uint32_t s = o.reversedStrips ? strips - 1 - k : k;
        const uint32_t first = s * rows;
        const uint32_t n = std::min(rows, bitmap.height - first);
        TIFFWriteEncodedStrip(
            t, s, const_cast<uint8_t*>(bitmap.bits.data() + size_t{first} * bitmap.stride()),
            tmsize_t(n) * bitmap.stride());
    }
    TIFFClose(t);
    if (o.compression == "none" && !o.reversedStrips) return base;
    if (o.reversedStrips && o.compression == "none") return base;
    const std::string out = TempDir() + "/" + name + ".tif";
    const std::string cmd = "tiffcp -c " + o.compression + (o.fillOrder == 2 ? " -f lsb2msb" : "") +
                            " -r " + std::to_string(rows) + " '" + base + "' '" + out + "'";
    if (Run(cmd) != 0) return {};
    return out;
}

bool ReadWithLibtiff(const std::string& path, Bitmap& out, int* photometric) {
    // This holds for the whole process and is not restored.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint32_t w = 0, h = 0;
    uint16_t photo = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photo);
    if (photometric) *photometric = photo;
    out.width = w;
    out.height = h;
    out.bits.assign(size_t{out.stride()} * h, 0);
    bool ok = true;
    // Stops at the first row that fails; the rows after it stay zero.
    for (uint32_t y = 0; y < h && ok; ++y)
        ok = TIFFReadScanline(t, out.bits.data() + size_t{y} * out.stride(), y, 0) == 1;
    TIFFClose(t);
    return ok;
}

void* TestAlloc(uint32_t size) {
    // A request for 0 bytes gets 1, so null can only mean failure.
    return std::malloc(size ? size : 1);
}
void TestFree(void* block, uint32_t) {
    std::free(block);
}

} // namespace pixio1test
