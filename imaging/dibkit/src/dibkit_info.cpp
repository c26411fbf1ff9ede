// Handles, DIB headers, colour counts, palettes and the small name helpers.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "dibkit_internal.h"

using namespace dib;

HKXDIB CreateKxDIB(const BITMAPINFO* info, void* bits, DibSection* bitmap) {
    // Mend: a null header was read through; it makes no handle.
    if (!info) return nullptr;
    return dibkit::NewKxDIB(info->bmiHeader, DibColors(info), bits, bitmap);
}

void DisposeKxDIB(HKXDIB dib) {
    if (!dib) return;
    if (!dibkit::CheckDIB(dib, "DisposeKxDIB")) return;
    delete dib->hBitmap;
    dib->Magic = 0;
    dibkit::DIBFree(dib);
}

BITMAPINFO* CreateDIBInfo(int32_t width, int32_t height, uint16_t bitCount, int32_t xPelsPerMeter,
                          int32_t yPelsPerMeter) {
    if (bitCount == 0) bitCount = 8;
    const uint64_t imageBytes = DibImageBytes(width, height, bitCount);
    // Mend: rows of more than 4 GB are refused; the 32-bit image size would
    // wrap and describe far fewer bytes than the rows hold.
    if (imageBytes > 0xFFFFFFFFu) return nullptr;
    const uint32_t colors = BitsToColorCount(bitCount);
    const uint64_t size = std::max<uint64_t>(sizeof(BITMAPINFO),
                                             kInfoHeaderSize + uint64_t{colors} * sizeof(RGBQUAD));
    auto* info = static_cast<BITMAPINFO*>(dibkit::DIBAlloc(size));
    if (!info) return nullptr;
    std::memset(static_cast<void*>(info), 0, size);
    BITMAPINFOHEADER& h = info->bmiHeader;
    h.biSize = kInfoHeaderSize;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = bitCount;
    h.biCompression = 0;
    h.biSizeImage = static_cast<uint32_t>(imageBytes);
    h.biXPelsPerMeter = xPelsPerMeter;
    h.biYPelsPerMeter = yPelsPerMeter;
    h.biClrUsed = DibNumColors(&h);
    RGBQUAD* table = DibColors(info);
    if (bitCount == 1) {
        table[0] = RGBQUAD{0, 0, 0, 0};
        table[1] = RGBQUAD{255, 255, 255, 0};
    } else if (bitCount == 4) {
        std::memcpy(table, kStandardColors16, sizeof kStandardColors16);
    } else if (bitCount == 8) {
        for (uint32_t i = 0; i < colors; ++i) {
            // The colour value i x 0xFFFFFF / 255, stored as blue, green, red.
            const uint32_t value = i * 0xFFFFFFu / (colors - 1);
            table[i] = RGBQUAD{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), 0};
        }
    }
    return info;
}

void DisposeDIBInfo(BITMAPINFO* info) {
    dibkit::DIBFree(info);
}

uint32_t DibNumColors(const void* header) {
    return ColorCount(header);
}

uint32_t PaletteSize(const void* header) {
    // Mend: a null header was read through; it has no table.
    if (!header) return 0;
    uint32_t size = 0;
    std::memcpy(&size, header, sizeof size);
    // Mend: the three masks of a bit-field picture are counted with its
    // table, so that they are written with it (a bit-field BMP without them
    // is not valid) and its bits are found behind them.
    return DibNumColors(header) * (size == kCoreHeaderSize ? sizeof(RGBTRIPLE) : sizeof(RGBQUAD)) +
           MaskBytes(header);
}

LogPalette CreateBIPalette(const void* header) {
    LogPalette palette;
    if (!header) {
        dibkit::Log("CreateBIPalette: NULL != lpbi failed");
        return palette;
    }
    uint32_t size = 0;
    std::memcpy(&size, header, sizeof size);
    const auto* bytes = static_cast<const uint8_t*>(header);
    uint16_t bitCount = 0;
    if (size == kCoreHeaderSize) {
        BITMAPCOREHEADER core;
        std::memcpy(&core, header, sizeof core);
        bitCount = core.bcBitCount;
    } else {
        BITMAPINFOHEADER info;
        std::memcpy(&info, header, sizeof info);
        bitCount = info.biBitCount;
    }
    const uint32_t count = DibNumColors(header);
    if (count) {
        const uint32_t entry = size == kCoreHeaderSize ? sizeof(RGBTRIPLE) : sizeof(RGBQUAD);
        // Mend: a bit-field picture's colours lie behind its three masks;
        // read from the header's end, the masks became the first colours.
        const uint8_t* colors = bytes + size + MaskBytes(header);
        palette.entries.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* c = colors + i * entry; // blue, green, red
            palette.entries[i] = PALETTEENTRY{c[2], c[1], c[0], 0};
        }
    } else if (bitCount == 24) {
        palette = CreateColorPalette();
    }
    return palette;
}

LogPalette CreateColorPalette() {
    LogPalette palette;
    palette.entries.reserve(216);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 6; ++k)
                palette.entries.push_back(PALETTEENTRY{uint8_t(i * 255 / 6), uint8_t(j * 255 / 6),
                                                       uint8_t(k * 255 / 6), 0});
    return palette;
}

int32_t IsTIFFName(const char* path) {
    // Mend: a null name was read through; it is no TIFF name.
    if (!path) return 0;
    const char* dot = std::strrchr(path, '.');
    if (!dot) return 0;
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    if ((slash && slash > dot) || (backslash && backslash > dot)) return 0;
    return strcasecmp(dot, ".tif") == 0;
}

int32_t ColorFmtFromStr(const char* name) {
    static const struct {
        const char* name;
        int32_t format;
    } kFormats[] = {{"MONO", DIB_COLOR_MONO}, {"CMYK", DIB_COLOR_CMYK}, {"RGB", DIB_COLOR_RGB},
                    {"C", DIB_COLOR_C},       {"M", DIB_COLOR_M},       {"Y", DIB_COLOR_Y},
                    {"K", DIB_COLOR_K},       {"R", DIB_COLOR_R},       {"G", DIB_COLOR_G},
                    {"B", DIB_COLOR_B}};
    if (!name) return DIB_COLOR_RGB;
    for (const auto& f : kFormats)
        if (strcasecmp(name, f.name) == 0) return f.format;
    return DIB_COLOR_RGB;
}

void KxDIBTiffCleanUp() {}
