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
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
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

} // namespace platetest
