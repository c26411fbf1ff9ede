#pragma once
// Helpers shared by the PixIO2 tests: a temporary folder per test, an owned
// image handle, reading a whole image, running the reference tools and
// decoding with libtiff.
#include <cstdint>
#include <string>
#include <vector>

#include "pixio2/PixIO2.h"

namespace pixio2_test {

using Bytes = std::vector<uint8_t>;

// A folder below $TEST_TMPDIR (else /tmp) removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names in the folder (not . and ..).
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// An image object released at the end of the scope.
class Image {
public:
    Image() : image_(PixIO2Create(nullptr, nullptr)) {}
    ~Image() { PixIO2Destroy(image_); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    PixIO2Image* get() const { return image_; }
    operator PixIO2Image*() const { return image_; }

private:
    PixIO2Image* image_;
};

void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);

// Every line of every plane through PixIO2ReadLine, plane after plane;
// empty (with the error in *error) when a read fails.
std::vector<Bytes> ReadAllLines(PixIO2Image* image, int32_t* error = nullptr);

// Runs a program with arguments (no shell); its exit code, -1 when it could
// not run. Standard output is kept in *output when given.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);
bool HaveProgram(const std::string& name);

// True when the module (e.g. "squeeze2") lies in PLATE_BIN_DIR.
bool HaveModule(const std::string& name);

// The image decoded by libtiff, scanline by scanline, plane after plane.
std::vector<Bytes> DecodeWithLibtiff(const std::string& path);

// A test pattern: line y of a plane, `bytes` long, different in every line.
Bytes PatternLine(uint32_t y, uint32_t plane, uint32_t bytes);

} // namespace pixio2_test
