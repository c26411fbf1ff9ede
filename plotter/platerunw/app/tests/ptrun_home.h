#pragma once
// What the program's run tests share: a fresh home folder with its
// PLOTTER.CFG, the driver's waits shortened, and the messages that reach
// the test in the parent's place.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KxMessageQueue.h"
#include "platetest/bilevel_tiff.h"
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

// Messages without the progress reports: how many come depends on the
// reporter's period against the run's pace.
inline std::vector<std::string> WithoutProgress(const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (const std::string& m : all)
        if (m.rfind("0;1;", 0) != 0) out.push_back(m);
    return out;
}

// A 1-bit Group 4 TIFF (min-is-white, one strip) of `rows`, (width + 7) / 8
// bytes each, at `dpi`.
inline bool WriteG4(const std::string& path, uint32_t width, uint32_t height, float dpi,
                    const std::vector<uint8_t>& rows) {
    platetest::BilevelTiff page;
    page.width = width;
    page.height = height;
    page.dpiX = page.dpiY = dpi;
    return platetest::WriteBilevelTiff(path, page, rows);
}

} // namespace ptruntest
