#pragma once
// A 1-bit TIFF written with libtiff, for tests that need a page made by
// something other than the system's own writers (header only: the including
// program links libtiff).
#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platetest {

struct BilevelTiff {
    uint32_t width = 0, height = 0;
    double dpiX = 1200, dpiY = 1200;
    uint16_t compression = COMPRESSION_CCITTFAX4;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint32_t rowsPerStrip = 0; // 0: one strip
    uint16_t fillOrder = FILLORDER_MSB2LSB;
};

// Writes `rows`, (width + 7) / 8 bytes each, first row first; false when
// the file cannot be made or a row is refused.
inline bool WriteBilevelTiff(const std::string& path, const BilevelTiff& page,
                             const std::vector<uint8_t>& rows) {
    const std::size_t stride = (page.width + 7) / 8;
    if (rows.size() < stride * page.height) return false;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(t, TIFFTAG_FILLORDER, page.fillOrder);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.rowsPerStrip ? page.rowsPerStrip : page.height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, page.dpiX);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, page.dpiY);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    bool ok = true;
    for (uint32_t y = 0; y < page.height && ok; ++y)
        ok = TIFFWriteScanline(t, const_cast<uint8_t*>(rows.data() + y * stride), y, 0) == 1;
    TIFFClose(t);
    return ok;
}

// The rows as libtiff decodes them ((width + 7) / 8 bytes each); false when
// libtiff cannot read the file.
inline bool ReadBilevelTiff(const std::string& path, BilevelTiff& page,
                            std::vector<uint8_t>& rows) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &page.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &page.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &page.photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &page.fillOrder);
    const std::size_t stride = (page.width + 7) / 8;
    rows.assign(stride * page.height, 0);
    bool ok = TIFFScanlineSize(t) == static_cast<tmsize_t>(stride);
    for (uint32_t y = 0; y < page.height && ok; ++y)
        ok = TIFFReadScanline(t, rows.data() + y * stride, y, 0) == 1;
    TIFFClose(t);
    return ok;
}

// Rows with something in every bit position: a diagonal, runs of every
// length, a solid band and a blank band, and padding bits 0.
inline std::vector<uint8_t> BilevelPattern(uint32_t width, uint32_t height, uint32_t seed = 1) {
    const std::size_t stride = (width + 7) / 8;
    std::vector<uint8_t> rows(stride * height, 0);
    uint32_t h = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = rows.data() + y * stride;
        const bool solid = y % 11 == 3, blank = y % 11 == 7;
        bool on = false;
        uint32_t run = 0;
        for (uint32_t x = 0; x < width; ++x) {
            if (run == 0) {
                h = h * 1103515245u + 12345u;
                run = 1 + (h >> 16) % (1 + y % 23);
                on = !on;
            }
            --run;
            const bool set = !blank && (solid || on || x == y % width);
            if (set) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return rows;
}

// Writes BilevelPattern(seed) as `page` and gives libtiff's decode of the
// file in `reference`; false when the file cannot be made, libtiff cannot
// read it, or libtiff does not give back the rows it wrote (or the fill
// order), so that a test never compares with a broken reference.
inline bool WriteBilevelPage(const std::string& path, const BilevelTiff& page,
                             std::vector<uint8_t>& reference, uint32_t seed = 1) {
    const std::vector<uint8_t> rows = BilevelPattern(page.width, page.height, seed);
    BilevelTiff stored;
    return WriteBilevelTiff(path, page, rows) && ReadBilevelTiff(path, stored, reference) &&
           reference == rows && stored.fillOrder == page.fillOrder;
}

// One 1-bit page of the reading table: how it is stored.
struct BilevelCase {
    std::string name;
    BilevelTiff page;
};

// Every way an outside program stores a 1-bit page that the readers take:
// both fill orders, uncompressed, Group 4, LZW and PackBits, min-is-white and
// min-is-black, odd widths, one row a strip, a few rows a strip and one strip.
inline std::vector<BilevelCase> BilevelCases() {
    struct Coding {
        const char* name;
        uint16_t compression;
    };
    const Coding codings[] = {{"none", COMPRESSION_NONE},
                              {"g4", COMPRESSION_CCITTFAX4},
                              {"lzw", COMPRESSION_LZW},
                              {"packbits", COMPRESSION_PACKBITS}};
    std::vector<BilevelCase> cases;
    for (uint16_t fill : {uint16_t(FILLORDER_MSB2LSB), uint16_t(FILLORDER_LSB2MSB)})
        for (const Coding& c : codings)
            for (uint16_t photometric :
                 {uint16_t(PHOTOMETRIC_MINISWHITE), uint16_t(PHOTOMETRIC_MINISBLACK)})
                for (uint32_t width : {13u, 1003u})
                    for (uint32_t rowsPerStrip : {1u, 7u, 0u}) {
                        BilevelCase k;
                        k.page.width = width;
                        k.page.height = 40;
                        k.page.compression = c.compression;
                        k.page.photometric = photometric;
                        k.page.rowsPerStrip = rowsPerStrip;
                        k.page.fillOrder = fill;
                        k.name = std::string("fill") + std::to_string(fill) + "_" + c.name +
                                 (photometric == PHOTOMETRIC_MINISWHITE ? "_white" : "_black") +
                                 "_w" + std::to_string(width) + "_r" + std::to_string(rowsPerStrip);
                        cases.push_back(k);
                    }
    return cases;
}

} // namespace platetest
