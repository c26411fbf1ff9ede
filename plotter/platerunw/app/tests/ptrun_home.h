#pragma once
// What the program's run tests share: a fresh home folder with its
// PLOTTER.CFG, the driver's waits shortened, and the messages that reach
// the test in the parent's place.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include "KxMessageQueue.h"
#include "ptcore.h"
#include "ptscsi.h"

namespace ptruntest {

// "<TMPDIR>/<name>", emptied, holding a PLOTTER.CFG whose temporary folder
// is "work".
inline std::filesystem::path MakeHome(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path home = std::filesystem::path(tmp ? tmp : "/tmp") / name;
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    std::ofstream(home / "PLOTTER.CFG") << "PLATERUN_TMPDIR work\r\n";
    return home;
}

// The listen thread's, the progress reports' and the SCSI commands' waits,
// short enough for tests.
inline void ShortenDriverWaits() {
    PtSetListenWaits(50, 2000);
    PtSetProgressPeriod(20);
    PtScsiWaits w;
    w.command_timeout_ms = 5000;
    w.ready_retry_ms = 1;
    ptScsiSetWaits(w);
}

// Every message that has reached the parent so far.
inline std::vector<std::string> ParentMessages() {
    std::vector<std::string> out;
    char text[256];
    while (VdReceiveMessage(text, sizeof text, 100) == 0)
        out.push_back(text);
    return out;
}

// A 1-bit Group 4 TIFF (min-is-white, one strip) of `rows`, (width + 7) / 8
// bytes each, at `dpi`.
inline bool WriteG4(const std::string& path, uint32_t width, uint32_t height, float dpi,
                    const std::vector<uint8_t>& rows) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, dpi);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, dpi);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    const uint32_t stride = (width + 7) / 8;
    bool ok = true;
    for (uint32_t y = 0; y < height && ok; ++y)
        ok = TIFFWriteScanline(t, const_cast<uint8_t*>(rows.data() + std::size_t(y) * stride), y,
                               0) == 1;
    TIFFClose(t);
    return ok;
}

} // namespace ptruntest
