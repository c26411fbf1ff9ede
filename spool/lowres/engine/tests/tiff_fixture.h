/*
 * Writes small uncompressed TIFF files from a description and a callback that supplies the
 * samples, and reads the main tags of a TIFF back for checking. WriteTiff sets the tags from a
 * TiffSpec, then asks the callback for one line at a time, plane by plane. ReadTiffInfo goes the
 * other way and fills a TiffInfo without reading pixels. Both report failure in their result, so
 * the caller has to check it.
 */
#pragma once
// Small TIFF inputs for the file image layer, written with libtiff.
#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lowrestest {

// The defaults describe an 8 x 8 grey image of one 8-bit sample at 72 dpi, so a test sets only the
// fields it cares about.
struct TiffSpec {
    uint32_t width = 8;
    uint32_t height = 8;
    uint16_t bits = 8;
    uint16_t samples = 1;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t unit = RESUNIT_INCH;
    float xres = 72, yres = 72;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
};

// Writes the image line by line; `row` fills one line (all samples, or one
// plane's line for separate planes) for (plane, y).
inline bool WriteTiff(const std::string& path, const TiffSpec& spec,
                      const std::function<void(int plane, uint32_t y, uint8_t* line)>& row) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, spec.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, spec.fillOrder);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, spec.unit);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, spec.xres);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, spec.yres);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.height);
    // The size is worked out from the tags, so it must be asked for after they are set. It covers
    // all samples of a contiguous line but one plane's line for separate planes, rounded up to
    // whole bytes: 10 one-bit pixels take 2.
    const tmsize_t bytes = TIFFScanlineSize(tif);
    std::vector<uint8_t> line(static_cast<std::size_t>(bytes));
    // Separate planes are written one after another, one per sample; contiguous data is a single
    // pass with plane 0.
    const int planes = spec.planar == PLANARCONFIG_SEPARATE ? spec.samples : 1;
    bool ok = true;
    for (int p = 0; p < planes && ok; ++p)
        for (uint32_t y = 0; y < spec.height && ok; ++y) {
            // The buffer is shared by all lines, so it is cleared each time; the callback need
            // only set what is not zero.
            std::fill(line.begin(), line.end(), 0);
            row(p, y, line.data());
            // libtiff returns 1 for a written line. Anything else ends both loops, and the file is
            // still closed below.
            ok = TIFFWriteScanline(tif, line.data(), y, static_cast<uint16_t>(p)) == 1;
        }
    TIFFClose(tif);
    return ok;
}

// The zeros stay where a file cannot be opened or a tag read without a default is absent; ok tells
// only that the file was opened.
struct TiffInfo {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, photometric = 0, compression = 0, unit = 0;
    float xres = 0, yres = 0;
    bool ok = false;
};

inline TiffInfo ReadTiffInfo(const std::string& path) {
    TiffInfo info;
    // This handler is process-wide and stays off after the return.
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return info;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &info.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &info.height);
    // The defaulted calls supply the TIFF default when a tag is absent, such as 1 bit and 1
    // sample; the plain calls leave the field at 0.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &info.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &info.samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &info.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &info.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &info.unit);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &info.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &info.yres);
    info.ok = true;
    TIFFClose(tif);
    return info;
}

} // namespace lowrestest
