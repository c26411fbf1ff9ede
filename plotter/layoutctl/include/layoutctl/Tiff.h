#pragma once
// CTiff: one picture of the plate layout. It reads a baseline TIFF header
// (either byte order) for the size and resolution of a job or mark, and an
// uncompressed 8-bit preview image, and keeps the colour tables with which
// the preview is shown: the tint table of the job's separation and a grey
// table. Every count, size and offset taken from a file is checked against
// the file's length.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace layoutctl {

// Header values of one TIFF image.
struct TiffHeader {
    uint32_t width = 0, height = 0;
    uint32_t bits = 1; // 1 when the file says 1, else 8
    uint32_t xNum = 0, yNum = 0, xDen = 0, yDen = 0;
    uint32_t planar = 1, samples = 1, photometric = 0, compression = 1;
    uint32_t rowsPerStrip = 0;
};

// Reads `size` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(uint64_t offset, void* buffer, std::size_t size)>;

// Integer resolution (numerator / denominator); 0 for a denominator of 0 or
// one above the numerator.
uint32_t IntegerResolution(uint32_t num, uint32_t den);
// Length in layout units (0.01 mm) of `pixels` at num/den dots per inch; 0
// when the integer resolution is 0.
int32_t UnitsOf(uint32_t pixels, uint32_t num, uint32_t den);

// Separation of a file name: 1 cyan, 2 magenta, 3 yellow, 0 black.
int SeparationOfName(const std::string& path);

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

class CTiff {
public:
    // Reads the header from a source of `fileSize` bytes. Returns the offset
    // of the image data of `plane`, or 0 when the header is not a TIFF header
    // this reader can take (out of bounds, missing size or data offset) or a
    // read of the source failed; `readError`, when given, tells the last.
    static uint64_t ReadHeader(const ReadAt& read, uint64_t fileSize, int plane, TiffHeader& out,
                               bool* readError = nullptr);
    static uint64_t ReadHeader(const uint8_t* data, std::size_t size, int plane, TiffHeader& out);
    // The same from a file; 0 also when it cannot be opened.
    static uint64_t ReadHeaderFile(const std::string& path, int plane, TiffHeader& out,
                                   bool* readError = nullptr);

    // Stores the values from which the size on the layout is taken.
    int SetResolution(uint32_t width, uint32_t height, uint32_t xNum, uint32_t yNum, uint32_t xDen,
                      uint32_t yDen);
    // Loads the preview image of a file: 1, or 0 (the picture stays empty)
    // when the header cannot be read or the image is not uncompressed 8-bit
    // data that lies wholly in the file. `readError`, when given, tells
    // whether a read of the file failed.
    int Load(const std::string& path, bool* readError = nullptr);
    int Load(const uint8_t* data, std::size_t size);
    // The placeholder: 500 x 500, a spike of full ink pointing up.
    void Placeholder();
    // Fills the tint table for separation 0..4 (others: black).
    void SetTint(int separation);
    // Frees the image and clears both tables.
    void Release();

    bool HasImage() const { return !pixels_.empty(); }
    uint32_t ImageWidth() const { return imgWidth_; }
    uint32_t ImageHeight() const { return imgHeight_; }
    uint32_t Samples() const { return samples_; }
    // Rows top first, width x samples bytes each.
    const std::vector<uint8_t>& Pixels() const { return pixels_; }
    const Rgb* TintTable() const { return tint_; }
    const Rgb* GreyTable() const { return grey_; }

    // Size on the layout in units of 0.01 mm (0 for a resolution of 0).
    int32_t WidthUnits() const { return UnitsOf(width_, xNum_, xDen_); }
    int32_t HeightUnits() const { return UnitsOf(height_, yNum_, yDen_); }

private:
    uint32_t width_ = 0, height_ = 0, xNum_ = 0, yNum_ = 0, xDen_ = 0, yDen_ = 0;
    uint32_t imgWidth_ = 0, imgHeight_ = 0, samples_ = 1;
    std::vector<uint8_t> pixels_;
    Rgb tint_[256] = {};
    Rgb grey_[256] = {};
};

} // namespace layoutctl
