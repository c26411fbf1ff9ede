#pragma once
// Support of the imager's tests: small TIFF files, control files, and a
// folder that holds a copy of the imager with its settings and personality
// modules (the imager finds its settings, logs and modules beside itself).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platetest/bin_dir.h"
#include "platform/process.h"

namespace imagertest {

using platetest::BinDir;

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct TiffLayout {
    uint32_t width = 64, lines = 16;
    uint16_t bitsPerSample = 1, samplesPerPixel = 1, compression = 1, photometric = 0;
    double xdpi = 1000, ydpi = 1000; // 0: no resolution tags
};

// The raster of a test image: every byte its own pattern of line and column.
inline std::string Raster(const TiffLayout& s) {
    const uint32_t bpl = (s.width * s.bitsPerSample * s.samplesPerPixel + 7) / 8;
    std::string data(static_cast<std::size_t>(bpl) * s.lines, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7 + i / bpl * 13) & 0xFF);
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
    Write(path, out);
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

// A folder with a copy of the imager, its settings file and the personality
// modules it loads by name (the test module under every name of the
// required-library check and as the file-output personality).
inline std::string MakeImagerFolder(const std::string& folder, const std::string& settings) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const std::string imager = folder + "/imager";
    fs::copy_file(BinDir() + "/imager", imager, fs::copy_options::overwrite_existing);
    chmod(imager.c_str(), 0700);
    for (const char* name : {"VuVUZI.so", "setterdrive.so", "enginelink.so", "setterstatus.so"})
        fs::copy_file(BinDir() + "/imager_testpersona.so", folder + "/" + name,
                      fs::copy_options::overwrite_existing);
    Write(folder + "/imager.ini", settings);
    return imager;
}

// A folder with a copy of the imager, its settings file and the suite's own
// modules (the real personality, engine library, codecs), as the plate job
// runs it.
inline std::string MakeRoadFolder(const std::string& folder, const std::string& settings) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const std::string imager = folder + "/imager";
    fs::copy_file(BinDir() + "/imager", imager, fs::copy_options::overwrite_existing);
    chmod(imager.c_str(), 0700);
    for (const auto& entry : fs::directory_iterator(BinDir())) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".so" || name.rfind("imager_testpersona", 0) == 0) continue;
        std::error_code ec;
        fs::create_symlink(fs::absolute(entry.path()), folder + "/" + name, ec);
    }
    Write(folder + "/imager.ini", settings);
    return imager;
}

} // namespace imagertest
