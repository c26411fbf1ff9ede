/*
 * Gives tests uniquely named scratch folders and whole-file reads and writes; a TempDir removes
 * its folder when destroyed, while the program folder is one per process.
 */
#include "platetest/temp.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace platetest {

std::string TempRoot() {
    // The first variable that is set and not empty wins, so an empty PLATE_TEST_TMP falls through
    // to TEST_TMPDIR.
    for (const char* variable : {"PLATE_TEST_TMP", "TEST_TMPDIR", "TMPDIR"})
        if (const char* value = std::getenv(variable); value && *value) return value;
    return "/tmp";
}

std::string MakeTempFolder(std::string_view prefix) {
    std::string pattern = TempRoot() + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern then holds the real path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder below " + TempRoot());
    return pattern;
}

TempDir::TempDir(std::string_view prefix) : path_(MakeTempFolder(prefix)) {}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    // The iterator skips "." and ".." and gives names in no set order.
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    return names;
}

const std::string& ProgramFolder() {
    static const std::string folder = MakeTempFolder("program");
    return folder;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace platetest
