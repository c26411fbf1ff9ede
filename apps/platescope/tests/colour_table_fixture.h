#pragma once
// A CMYK colour table file for the tests: 64^4 entries of three bytes, a
// 4096 x 4096 RGB image, LZW, whose entries `entry` gives.
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platescope_test {

template <class Entry> bool WriteColourTable(const std::string& path, Entry entry) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4096u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4096u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(4096 * 3);
    bool ok = true;
    for (uint32_t y = 0; y < 4096 && ok; ++y) {
        for (uint32_t x = 0; x < 4096; ++x)
            entry(y * 4096 + x, &row[x * 3]);
        ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
    TIFFClose(t);
    return ok;
}

} // namespace platescope_test
