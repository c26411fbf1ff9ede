#pragma once
// Shared by the codec benchmarks: where bench_make_inputs put its files. The
// folder comes from PLATE_BENCH_INPUTS; without it the benchmarks skip.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace codecbench {

inline std::filesystem::path inputFolder() {
    const char* dir = std::getenv("PLATE_BENCH_INPUTS");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path();
}

// The input file, or an empty path when it is not there.
inline std::filesystem::path input(const std::string& name) {
    const std::filesystem::path dir = inputFolder();
    if (dir.empty()) return {};
    std::filesystem::path p = dir / name;
    return std::filesystem::exists(p) ? p : std::filesystem::path();
}

inline std::vector<unsigned char> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

} // namespace codecbench
