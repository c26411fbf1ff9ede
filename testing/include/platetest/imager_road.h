#pragma once
// What the imager's tests and the plate road's benchmarks give the resident
// imager: small uncompressed TIFF pages, the plate control file that takes
// them, a folder holding a copy of the imager with the suite's own modules,
// and the time stamps of the jobs' preload buffer logs. Header only.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platetest/bin_dir.h"

namespace platetest {

struct TiffLayout {
    uint32_t width = 64, lines = 16;
    uint16_t bitsPerSample = 1, samplesPerPixel = 1, compression = 1, photometric = 0;
    double xdpi = 1000, ydpi = 1000; // 0: no resolution tags
    uint32_t seed = 0;               // another raster pattern for each seed
};

// The raster of a test image: every byte its own pattern of line and column.
inline std::string Raster(const TiffLayout& s) {
    const uint32_t bpl = (s.width * s.bitsPerSample * s.samplesPerPixel + 7) / 8;
    std::string data(static_cast<std::size_t>(bpl) * s.lines, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * (7 + s.seed) + i / bpl * 13) & 0xFF);
    return data;
}

// A little-endian single-strip TIFF with the raster of Raster().
inline void WriteTiff(const std::string& path, const TiffLayout& s) {
    const std::string data = Raster(s);
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    std::vector<Entry> entries;
    const bool res = s.xdpi > 0 && s.ydpi > 0;
    const uint32_t count = res ? 12 : 9;
    const uint32_t ifdSize = 2 + count * 12 + 4;
    const uint32_t rationals = 8 + ifdSize;
    const uint32_t dataOffset = rationals + (res ? 16 : 0);
    entries.push_back({256, 4, 1, s.width});
    entries.push_back({257, 4, 1, s.lines});
    entries.push_back({258, 3, 1, s.bitsPerSample});
    entries.push_back({259, 3, 1, s.compression});
    entries.push_back({262, 3, 1, s.photometric});
    entries.push_back({273, 4, 1, dataOffset});
    entries.push_back({277, 3, 1, s.samplesPerPixel});
    entries.push_back({278, 4, 1, s.lines});
    entries.push_back({279, 4, 1, static_cast<uint32_t>(data.size())});
    if (res) {
        entries.push_back({282, 5, 1, rationals});
        entries.push_back({283, 5, 1, rationals + 8});
        entries.push_back({296, 3, 1, 2});
    }
    std::string out = std::string("II*\0", 4);
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    u32(8);
    u16(static_cast<uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        u32(e.value);
    }
    u32(0);
    if (res) {
        u32(static_cast<uint32_t>(s.xdpi * 100));
        u32(100);
        u32(static_cast<uint32_t>(s.ydpi * 100));
        u32(100);
    }
    out += data;
    std::ofstream(path, std::ios::binary) << out;
}

// A control file whose window, expose area and plate take a w x l mm image.
inline std::string ControlFile(double w, double l, const std::string& extra = {}) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "[ZadLayout]\r\nplate=pos\r\nplatesizeF=%.3f\r\nplatesizeS=%.3f\r\n"
                  "windowStartF=0\r\nwindowEndF=%.3f\r\nwindowStartS=0\r\nwindowEndS=%.3f\r\n"
                  "exposeStartF=0\r\nexposeEndF=%.3f\r\nexposeStartS=0\r\nexposeEndS=%.3f\r\n"
                  "laserpower=80\r\n",
                  w, l, w, l, w, l);
    return text + extra;
}

// A folder with a copy of the imager of `bin`, its settings file and the
// suite's own modules (the real personality, engine library, codecs), as
// the plate job runs it. Throws when the imager cannot be copied.
inline std::string MakeRoadFolder(const std::string& folder, const std::string& settings,
                                  const std::string& bin = BinDir()) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const std::string imager = folder + "/imager";
    fs::copy_file(bin + "/imager", imager, fs::copy_options::overwrite_existing);
    chmod(imager.c_str(), 0700);
    for (const auto& entry : fs::directory_iterator(bin)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".so" || name.rfind("imager_testpersona", 0) == 0) continue;
        std::error_code ec;
        fs::create_symlink(fs::absolute(entry.path()), folder + "/" + name, ec);
    }
    std::ofstream(folder + "/imager.ini", std::ios::binary) << settings;
    return imager;
}

// The time stamp of a preload buffer log line ("hh:mm:ss:mmm:" at the
// start of the table's part of the line) in milliseconds of the day, for the
// first (or last) line of the log that holds all of `marks`; -1 when none.
inline long BufferLogTime(const std::string& log, const std::vector<std::string>& marks,
                          bool last) {
    long found = -1;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!std::all_of(marks.begin(), marks.end(),
                         [&](const std::string& m) { return line.find(m) != std::string::npos; }))
            continue;
        const std::size_t tab = line.find(":\t");
        if (tab == std::string::npos || tab < 12) continue;
        int h = 0, m = 0, sec = 0, ms = 0;
        if (std::sscanf(line.c_str() + tab - 12, "%2d:%2d:%2d:%3d", &h, &m, &sec, &ms) != 4)
            continue;
        found = ((h * 60L + m) * 60L + sec) * 1000L + ms;
        if (!last) break;
    }
    return found;
}

} // namespace platetest
