#pragma once
// A CMYK colour table file for the tests: 64^4 entries of three bytes, a
// 4096 x 4096 RGB image, LZW, whose entries `entry` gives.
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platescope_test {

// An 8-bit LZW image of `samples` samples a pixel (3: RGB, 1: grey) at 72
// dpi, whose rows `fill(y, row)` gives.
template <class Fill>
bool WriteTableImage(const std::string& path, uint32_t width, uint32_t height, int samples,
                     int rowsPerStrip, Fill fill) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(size_t{width} * static_cast<size_t>(samples));
    bool ok = true;
    for (uint32_t y = 0; y < height && ok; ++y) {
        fill(y, row.data());
        ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
    TIFFClose(t);
    return ok;
}

template <class Entry> bool WriteColourTable(const std::string& path, Entry entry) {
    return WriteTableImage(path, 4096, 4096, 3, 16, [&](uint32_t y, uint8_t* row) {
        for (uint32_t x = 0; x < 4096; ++x)
            entry(y * 4096 + x, &row[x * 3]);
    });
}

// The same entries laid out as one flat byte stream in a grey image `width`
// bytes wide, so that some entries cross the end of a row; the last row is
// padded with zeros.
template <class Entry>
bool WriteColourTableAsGrey(const std::string& path, uint32_t width, Entry entry) {
    const uint64_t total = uint64_t{64 * 64 * 64 * 64} * 3;
    const uint32_t height = static_cast<uint32_t>((total + width - 1) / width);
    return WriteTableImage(path, width, height, 1, 64, [&](uint32_t y, uint8_t* row) {
        uint8_t rgb[3];
        for (uint32_t x = 0; x < width; ++x) {
            const uint64_t at = uint64_t{y} * width + x;
            if (at >= total) {
                row[x] = 0;
                continue;
            }
            entry(static_cast<uint32_t>(at / 3), rgb);
            row[x] = rgb[at % 3];
        }
    });
}

} // namespace platescope_test
