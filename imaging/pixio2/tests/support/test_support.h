#pragma once
// Helpers shared by the PixIO2 tests: a temporary folder per test, an owned
// image handle, reading a whole image, running the reference tools and
// decoding with libtiff.
#include <cstdint>
#include <string>
#include <vector>

#include "pixio2/PixIO2.h"
#include "platetest/temp.h"

namespace pixio2_test {

using Bytes = std::vector<uint8_t>;

// A folder of the test's own, removed with everything in it.
using TempDir = platetest::TempDir;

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
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);
bool HaveProgram(const std::string& name);

// True when the module (e.g. "squeeze2") loads from PLATE_BIN_DIR. Every
// module the tests use is built with them: one that is missing or does not
// load fails the calling test, with the loader's reason.
bool HaveModule(const std::string& name);

// The image decoded by libtiff, scanline by scanline, plane after plane.
std::vector<Bytes> DecodeWithLibtiff(const std::string& path);

// A TIFF file made field by field, for files that the tools would not write
// (damaged tables, odd tag forms). Strips are stored after the header; the
// directory follows them. StripOffsets and StripByteCounts are filled in from
// the strips unless set explicitly.
class TiffBuilder {
public:
    explicit TiffBuilder(bool bigEndian = false) : bigEndian_(bigEndian) {}
    TiffBuilder& Short(uint16_t tag, std::vector<uint16_t> values);
    TiffBuilder& Long(uint16_t tag, std::vector<uint32_t> values);
    TiffBuilder& Rational(uint16_t tag, uint32_t numerator, uint32_t denominator);
    TiffBuilder& Ascii(uint16_t tag, const std::string& text);
    // A field of any type; `value` holds the items in little-endian order.
    TiffBuilder& Field(uint16_t tag, uint16_t type, uint32_t count, Bytes value);
    TiffBuilder& Remove(uint16_t tag);
    TiffBuilder& Strip(Bytes data);
    Bytes Build() const;

    // Width, height, bits (one value per sample), samples, photometric,
    // rows per strip and a resolution of 300 per inch.
    static TiffBuilder Basic(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                             uint32_t rowsPerStrip, bool bigEndian = false);

private:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        Bytes value; // little-endian items
    };
    bool bigEndian_;
    std::vector<Entry> entries_;
    std::vector<Bytes> strips_;
};

// A test pattern: line y of a plane, `bytes` long, different in every line.
Bytes PatternLine(uint32_t y, uint32_t plane, uint32_t bytes);

// Line y of a smooth image (JPEG's home ground), `samples` bytes a pixel.
Bytes SmoothLine(uint32_t y, uint32_t width, uint32_t samples);

} // namespace pixio2_test
