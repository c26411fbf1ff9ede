#pragma once
// DIB sections and the colour helpers that the DIB library and the drawing
// library share.
//
// A DibSection stands for the system's DIB section bitmap: pixel rows in
// plain memory that the program reads and writes directly, described by a
// BITMAPINFO (header and colour table) that the section keeps a copy of.
// Drawing code reaches the pixels through Qt images: View() wraps the rows
// for reading without copying them where Qt has the format.
#include <cstdint>
#include <memory>
#include <vector>

#include <QImage>

#include "dibkit/dib_format.h"

namespace dib {

// Colour-table entries per bit depth (1 -> 2, 4 -> 16, 8 -> 256, else 0).
uint32_t BitsToColorCount(uint32_t bits);
// Entries of the colour table behind a header of 12 or 40 bytes: for a
// 12-byte header the count of its bit depth; else biClrUsed when it is not
// 0, else the count of its bit depth.
uint32_t ColorCount(const void* header);
// Bytes of the three colour masks that follow a 40-byte header with
// compression 3 (BI_BITFIELDS) where the colour table would begin: 12, else
// 0. A colour table, when the header counts one, follows the masks.
uint32_t MaskBytes(const void* header);

// Black, dark red, dark green, dark yellow, dark blue, dark magenta, dark
// cyan, light grey (192), grey (128), red, green, yellow, blue, magenta,
// cyan, white; the dark components are 128.
extern const RGBQUAD kStandardColors16[16];

// A logical palette: version 0x300 and its entries; no entries means no
// palette.
struct PALETTEENTRY {
    uint8_t peRed;
    uint8_t peGreen;
    uint8_t peBlue;
    uint8_t peFlags;
};
struct LogPalette {
    uint16_t palVersion = 0x300;
    std::vector<PALETTEENTRY> entries;
    bool empty() const { return entries.empty(); }
};

// The largest pixel block a section is made for by default. Sizes come from
// the width, height and depth a file claims; this bound keeps a damaged or
// hostile header from making the libraries reserve (and then fill)
// gigabytes. A reader whose pixels are all in the file (it has checked their
// size against the file's) passes kSectionBytesInFile instead.
constexpr uint64_t kMaxSectionBytes = uint64_t{1} << 30;
// No bound beyond the 32-bit image size of the header.
constexpr uint64_t kSectionBytesInFile = 0xFFFFFFFFu;

class DibSection {
public:
    // A bitmap of the header's size and depth (1, 4, 8, 16, 24 or 32 bits,
    // uncompressed or, at 16 and 32 bits, with bit masks (BI_BITFIELDS); at
    // most maxBytes of pixels) with a copy of the colour table that follows
    // the header; the pixels start as zero.
    // Null when the header is refused or memory runs out.
    static std::unique_ptr<DibSection> Create(const BITMAPINFO* info,
                                              uint64_t maxBytes = kMaxSectionBytes);
    ~DibSection();
    DibSection(const DibSection&) = delete;
    DibSection& operator=(const DibSection&) = delete;

    const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(info_.data()); }
    const BITMAPINFOHEADER& header() const { return info()->bmiHeader; }
    int32_t width() const { return header().biWidth; }
    // As in the header: negative for a top-down bitmap.
    int32_t height() const { return header().biHeight; }
    uint32_t rows() const;
    uint16_t bitCount() const { return header().biBitCount; }
    bool topDown() const { return height() < 0; }
    uint32_t stride() const { return stride_; }
    uint64_t imageBytes() const { return uint64_t{stride_} * rows(); }
    uint8_t* bits() { return bits_; }
    const uint8_t* bits() const { return bits_; }
    // Row y of the picture, counted from its top whatever the row order.
    uint8_t* scanLine(uint32_t y);
    const uint8_t* scanLine(uint32_t y) const;

    uint32_t colorCount() const { return colorCount_; }
    const RGBQUAD* colors() const { return DibColors(info()); }
    // Replaces entries from `first` on; returns how many were set.
    uint32_t SetColors(uint32_t first, uint32_t count, const RGBQUAD* colors);

    // The picture top-down as a Qt image. Where Qt has the format and the
    // rows are stored top-down, the image wraps the section's own rows and
    // is valid only while the section lives and is unchanged; otherwise it
    // is a converted copy. `colors` (when given) replaces the colour table
    // of palette pictures in the image.
    QImage View(const std::vector<QRgb>* colors = nullptr) const;
    // The colour table as Qt colours.
    std::vector<QRgb> QtColors() const;

private:
    DibSection() = default;
    std::vector<uint8_t> info_; // header and colour table
    uint8_t* bits_ = nullptr;
    uint32_t stride_ = 0;
    uint32_t colorCount_ = 0;
};

// Qt's colour of a colour-table entry.
inline QRgb ToQRgb(const RGBQUAD& c) {
    return qRgb(c.rgbRed, c.rgbGreen, c.rgbBlue);
}

// The library's own GUI application object when the program has none: Qt
// needs one for fonts. It uses the offscreen platform, so no display is
// needed. False when the program runs a non-GUI application object.
bool EnsureGuiApplication();

} // namespace dib
