#pragma once
// The device-independent bitmap (DIB) and BMP file records, byte for byte as
// BMP files store them (little-endian, no padding), and the small rectangle,
// point and size records of the drawing interfaces.
//
// A DIB is an info header followed by its colour table (biClrUsed entries,
// or the full count of the bit depth when that is 0) and then, apart from
// it, its pixel rows: each row padded to a multiple of 4 bytes, the rows
// bottom-up when the height is positive and top-down when it is negative.
// 1-bit rows are packed most significant bit first; 24-bit pixels are blue,
// green, red; 32-bit pixels blue, green, red and a spare byte.
#include <cstdint>
#include <cstdlib>

namespace dib {

#pragma pack(push, 1)

// The 14 bytes in front of a BMP file's info header.
struct BITMAPFILEHEADER {
    uint16_t bfType; // "BM"
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits; // file offset of the pixel rows
};
static_assert(sizeof(BITMAPFILEHEADER) == 14);

struct BITMAPINFOHEADER {
    uint32_t biSize; // 40
    int32_t biWidth;
    int32_t biHeight; // negative: rows are stored top-down
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression; // 0: uncompressed rows
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// The older 12-byte header; its colour entries are RGBTRIPLEs.
struct BITMAPCOREHEADER {
    uint32_t bcSize; // 12
    uint16_t bcWidth;
    uint16_t bcHeight;
    uint16_t bcPlanes;
    uint16_t bcBitCount;
};
static_assert(sizeof(BITMAPCOREHEADER) == 12);

struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

struct RGBTRIPLE {
    uint8_t rgbtBlue;
    uint8_t rgbtGreen;
    uint8_t rgbtRed;
};
static_assert(sizeof(RGBTRIPLE) == 3);

// An info header and its colour table in one block. The table may be longer
// than the one entry declared here: reach it through DibColors().
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44);

#pragma pack(pop)

constexpr uint16_t kBmpMagic = 0x4D42; // "BM" read little-endian
constexpr uint32_t kInfoHeaderSize = sizeof(BITMAPINFOHEADER);
constexpr uint32_t kCoreHeaderSize = sizeof(BITMAPCOREHEADER);

// The colour table behind an info header.
inline RGBQUAD* DibColors(BITMAPINFO* info) {
    return reinterpret_cast<RGBQUAD*>(reinterpret_cast<uint8_t*>(info) + info->bmiHeader.biSize);
}
inline const RGBQUAD* DibColors(const BITMAPINFO* info) {
    return reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(info) +
                                            info->bmiHeader.biSize);
}

// Bytes of one row of `width` pixels at `bits` per pixel, padded to 4 bytes.
inline uint64_t DibStride(int64_t width, uint32_t bits) {
    return (static_cast<uint64_t>(std::llabs(width)) * bits + 31) / 32 * 4;
}
// Bytes of all rows.
inline uint64_t DibImageBytes(int64_t width, int64_t height, uint32_t bits) {
    return DibStride(width, bits) * static_cast<uint64_t>(std::llabs(height));
}

// A rectangle as the drawing interfaces take it: right and bottom lie just
// outside, so the width is right - left.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int32_t cx = 0;
    int32_t cy = 0;
    bool operator==(const Size&) const = default;
};

} // namespace dib
