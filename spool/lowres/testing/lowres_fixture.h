/*
 * Tests build their input here and then inspect what a program made of it. WritePage turns a Page
 * into a one-sample TIFF, and ReadSize reads the size, resolution and depth of such a file back.
 * The time setters change files that already exist, so they come after the write. The helpers
 * share no state of their own, but ReadSize changes libtiff's process-wide message handlers.
 */
#pragma once
// Inputs and checks shared by the low-res programs' tests: small TIFF pages
// written with libtiff, file times set by hand and a few file helpers.
#include <sys/stat.h>
#include <tiffio.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace lowrestest {

namespace fs = std::filesystem;

struct Page {
    uint32_t width = 240;
    uint32_t height = 240;
    uint16_t bits = 1;
    float dpi = 720;
    uint16_t compression = COMPRESSION_NONE;
    // With the defaults, 240 rows make four strips: three of 64 rows and a last one of 48.
    uint32_t rowsPerStrip = 64;
};

// A page with a diagonal band of set pixels; folders are made as needed.
inline bool WritePage(const std::string& path, const Page& page = {}) {
    std::error_code ec;
    // A bare file name has an empty parent path, so the error is ignored here; a folder that is
    // really missing makes TIFFOpen fail below.
    fs::create_directories(fs::path(path).parent_path(), ec);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    // Zero means white, so the zero-filled lines are blank and the 0xFF bytes show as black.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, page.dpi);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.dpi);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.rowsPerStrip);
    // The scanline size follows from the width, depth and sample tags, so they must be set first.
    std::vector<uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    bool ok = true;
    for (uint32_t y = 0; y < page.height && ok; ++y) {
        std::fill(line.begin(), line.end(), 0);
        // The byte index grows with y and stays below the line size. A 240 by 240 page at 1 bit
        // has 30-byte lines, so rows 0 to 7 set byte 0 and rows 232 to 239 set byte 29. At 8 bits
        // the band wraps instead, and other depths stay blank.
        if (page.bits == 1 && y * 8 / page.height < line.size())
            line[y * line.size() / page.height] = 0xFF;
        else if (page.bits == 8)
            line[y % line.size()] = 0xFF;
        ok = TIFFWriteScanline(tif, line.data(), y, 0) == 1;
    }
    TIFFClose(tif);
    return ok;
}

struct TiffSize {
    uint32_t width = 0, height = 0;
    float xres = 0;
    uint16_t bits = 0;
};

inline TiffSize ReadSize(const std::string& path) {
    TiffSize size;
    // Both handlers stay off for the rest of the process, so later libtiff messages are silent
    // too.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // A file that cannot be opened gives all zeros.
    if (!tif) return size;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &size.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &size.height);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &size.xres);
    // A file without this tag reports the TIFF default of 1, while the plain reads above leave 0.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &size.bits);
    TIFFClose(tif);
    return size;
}

// Sets the modification time `secondsAgo` seconds back from now (may be
// negative for the future).
inline void SetAge(const std::string& path, double secondsAgo) {
    // Each call reads the clock anew, so equal ages on two files can still differ slightly;
    // SetSameTime gives exact ties.
    const auto when =
        fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                               std::chrono::duration<double>(secondsAgo));
    fs::last_write_time(path, when);
}

// Sets the modification time to the same instant for all paths.
inline void SetSameTime(const std::vector<std::string>& paths, fs::file_time_type when) {
    for (const std::string& path : paths)
        fs::last_write_time(path, when);
}

// A missing file and an empty one both give an empty string; Exists tells them apart.
inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void Write(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace lowrestest
