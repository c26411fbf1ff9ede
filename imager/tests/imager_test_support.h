#pragma once
// Support of the imager's tests: small TIFF files and control files (shared
// with the plate road's benchmarks), and a folder that holds a copy of the
// imager with its settings and personality modules (the imager finds its
// settings, logs and modules beside itself).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platetest/bin_dir.h"
#include "platetest/imager_road.h"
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

using platetest::ControlFile;
using platetest::MakeRoadFolder;
using platetest::Raster;
using platetest::TiffLayout;
using platetest::WriteTiff;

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

} // namespace imagertest
