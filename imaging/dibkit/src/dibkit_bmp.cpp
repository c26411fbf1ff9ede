// BMP files: loading (with or without a file header, 40- or 12-byte info
// headers) and writing, and the colour tint applied before a BMP is saved.
// Every size and count read from a file is checked against the file before
// anything is made for it.
#include <algorithm>

#include <sys/stat.h>

#include "dibkit_bmp.h"
#include "dibkit_internal.h"

using namespace dib;

namespace dibkit {
namespace {

bool KnownDepth(uint32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Reads the info header at the current position, widening a core header.
bool ReadInfoHeader(kxsup::KxFileHandle file, BITMAPINFOHEADER& header, bool& core) {
    uint32_t size = 0;
    if (!ReadAll(file, &size, sizeof size)) {
        return false;
    }
    header = BITMAPINFOHEADER{};
    core = size == kCoreHeaderSize;
    if (size == kInfoHeaderSize) {
        header.biSize = size;
        if (!ReadAll(file, reinterpret_cast<uint8_t*>(&header) + 4, kInfoHeaderSize - 4)) {
            return false;
        }
        return true;
    }
    if (core) {
        BITMAPCOREHEADER c{};
        if (!ReadAll(file, reinterpret_cast<uint8_t*>(&c) + 4, kCoreHeaderSize - 4)) {
            return false;
        }
        header.biSize = kInfoHeaderSize;
        header.biWidth = c.bcWidth;
        header.biHeight = c.bcHeight;
        header.biPlanes = c.bcPlanes;
        header.biBitCount = c.bcBitCount;
        return true;
    }
    return false;
}

} // namespace

HKXDIB ReadBmp(kxsup::KxFileHandle file, uint64_t fileSize) {
    BITMAPFILEHEADER fileHeader{};
    const int32_t got = kxsup::KxreadFile(file, &fileHeader, sizeof fileHeader);
    const bool haveFileHeader =
        got == static_cast<int32_t>(sizeof fileHeader) && fileHeader.bfType == kBmpMagic;
    // Without "BM" the file is a DIB without its file header.
    if (!haveFileHeader && !kxsup::Kxlseek(file, 0, kxsup::kKxFileBegin)) return nullptr;
    uint64_t position = haveFileHeader ? sizeof fileHeader : 0;

    BITMAPINFOHEADER header;
    bool core = false;
    if (!ReadInfoHeader(file, header, core)) return nullptr;
    position += core ? kCoreHeaderSize : kInfoHeaderSize;

    // Mend: a zero or negative width, a height of 0 or one whose size cannot
    // be negated, or a depth with no row layout is refused; the bitmap would
    // be sized from a wrapped stride and its rows read past their end.
    if (header.biWidth <= 0 || header.biHeight == 0 || header.biHeight == INT32_MIN ||
        !KnownDepth(header.biBitCount)) {
        return nullptr;
    }
    const uint64_t rowBytes = DibImageBytes(header.biWidth, header.biHeight, header.biBitCount);
    // The image size is computed when the header gives none. One the header
    // gives is read as it is, but never more than the bitmap's rows hold
    // (mend: the rest would be written past the end of the pixel block;
    // writers that pad the size by a few bytes are common).
    const uint64_t imageBytes =
        header.biSizeImage ? std::min<uint64_t>(header.biSizeImage, rowBytes) : rowBytes;
    header.biSizeImage = static_cast<uint32_t>(imageBytes);

    // Mend: a bit-field picture (compression 3) has its three colour masks
    // in front of its colour table; they are read and kept, or a file
    // without a file header would take its bits 12 bytes too early and a
    // save would leave the masks out.
    const uint32_t masks = MaskBytes(&header);
    // The colour table, widened from 3-byte entries for a core header. A
    // colour count of 0 stands for the whole table of the depth and is
    // written into the header as such, so that a save gives it again.
    header.biClrUsed = DibNumColors(&header);
    const uint32_t colors = ColorCount(&header);
    const uint32_t entrySize = core ? sizeof(RGBTRIPLE) : sizeof(RGBQUAD);
    if (position + masks + uint64_t{colors} * entrySize > fileSize) {
        return nullptr;
    }
    std::vector<uint8_t> info(kInfoHeaderSize + masks + std::size_t{colors} * sizeof(RGBQUAD));
    std::memcpy(info.data(), &header, kInfoHeaderSize);
    if (masks && !ReadAll(file, info.data() + kInfoHeaderSize, masks)) {
        return nullptr;
    }
    position += masks;
    // The colours follow the masks.
    auto* table = reinterpret_cast<RGBQUAD*>(info.data() + kInfoHeaderSize + masks);
    for (uint32_t i = 0; i < colors; ++i) {
        uint8_t entry[4] = {0, 0, 0, 0};
        if (!ReadAll(file, entry, entrySize)) {
            return nullptr;
        }
        table[i] = RGBQUAD{entry[0], entry[1], entry[2], 0};
    }
    position += uint64_t{colors} * entrySize;

    const uint64_t bitsAt = haveFileHeader ? fileHeader.bfOffBits : position;
    if (bitsAt + imageBytes > fileSize || bitsAt > 0x7FFFFFFF) {
        return nullptr;
    }

    // Rows that are all in the file are made whatever their size; a header
    // that claims more rows than the file holds keeps the section's default
    // bound.
    const bool rowsInFile = rowBytes <= fileSize - bitsAt;
    std::unique_ptr<DibSection> section =
        DibSection::Create(reinterpret_cast<const BITMAPINFO*>(info.data()),
                           rowsInFile ? kSectionBytesInFile : kMaxSectionBytes);
    if (!section) {
        return nullptr;
    }
    HKXDIB result = NewKxDIB(header, DibColors(reinterpret_cast<BITMAPINFO*>(info.data())),
                             section->bits(), section.get());
    if (!result) return nullptr;
    DibSection* bitmap = section.release();
    if (!kxsup::Kxlseek(file, static_cast<int32_t>(bitsAt), kxsup::kKxFileBegin) ||
        !ReadAll(file, bitmap->bits(), static_cast<uint32_t>(imageBytes))) {
        DisposeKxDIB(result);
        return nullptr;
    }
    return result;
}

bool WriteBmp(kxsup::KxFileHandle file, const KxDIBPrivT* dib) {
    const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    const uint32_t paletteBytes = PaletteSize(&h);
    const uint64_t stride = DibStride(h.biWidth, h.biBitCount);
    const uint32_t rows = static_cast<uint32_t>(std::llabs(static_cast<long long>(h.biHeight)));
    // Mend: the bits written, and the image size in the header, are the
    // bitmap's whole rows, not the handle's image size: a header that left
    // it 0 (as an uncompressed DIB may) saved a file with no pixels, and one
    // larger than the rows read past the end of the bits.
    const uint64_t imageBytes = stride * rows;
    const uint32_t bitsAt = (sizeof(BITMAPFILEHEADER) + kInfoHeaderSize + paletteBytes + 3) / 4 * 4;
    // Mend: a file past 4 GB is refused; its 32-bit file size would wrap and
    // make a damaged file.
    if (imageBytes + bitsAt > 0xFFFFFFFFu) {
        return false;
    }

    std::vector<uint8_t> head(bitsAt, 0);
    BITMAPFILEHEADER fileHeader{};
    fileHeader.bfType = kBmpMagic;
    // Mend: the file size left out the gap that puts the bits on a multiple
    // of 4, so the size in the header was short of the file's length (a
    // wrong field); it is the whole file's length.
    fileHeader.bfSize = static_cast<uint32_t>(bitsAt + imageBytes);
    fileHeader.bfOffBits = bitsAt;
    BITMAPINFOHEADER info = h;
    info.biSize = kInfoHeaderSize;
    info.biWidth = std::abs(h.biWidth);
    info.biHeight = static_cast<int32_t>(rows);
    info.biSizeImage = static_cast<uint32_t>(imageBytes);
    std::memcpy(head.data(), &fileHeader, sizeof fileHeader);
    std::memcpy(head.data() + sizeof fileHeader, &info, kInfoHeaderSize);
    std::memcpy(head.data() + sizeof fileHeader + kInfoHeaderSize, DibColors(&dib->bmi),
                paletteBytes);
    if (!WriteAll(file, head.data(), head.size())) return false;

    // Mend: the rows went out in memory order under a header that always
    // says bottom-up, which turned a top-down DIB upside down; a top-down
    // DIB is written last row first.
    const auto* bits = static_cast<const uint8_t*>(dib->pBits);
    if (h.biHeight > 0) return WriteAll(file, bits, imageBytes);
    for (uint32_t i = 0; i < rows; ++i)
        if (!WriteAll(file, bits + uint64_t{rows - 1 - i} * stride, stride)) return false;
    return true;
}

void TintColorTable(KxDIBPrivT* dib, const char* colorName, uint32_t value) {
    const uint32_t count = HandleColors(dib->bmi.bmiHeader);
    // Mend: a bit-field picture's colours lie behind its masks; tinted from
    // the table's start, the masks were rewritten and the last colours left.
    RGBQUAD* table = DibColors(&dib->bmi) + MaskBytes(&dib->bmi) / sizeof(RGBQUAD);
    const auto byte = [value](int n) { return static_cast<uint32_t>((value >> (8 * n)) & 0xFF); };
    const auto mul = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * y / 255); };
    const uint32_t v = byte(0);
    // The name gives the colour format as ColorFmtFromStr reads it (an
    // unknown name is RGB); the last formula serves the formats without one
    // of their own.
    const int32_t format = ColorFmtFromStr(colorName);
    for (uint32_t i = 0; i < count; ++i) {
        RGBQUAD& c = table[i];
        const uint32_t r = c.rgbRed, g = c.rgbGreen, b = c.rgbBlue;
        uint8_t nr, ng, nb;
        switch (format) {
        case DIB_COLOR_CMYK:
            nr = uint8_t(255 - mul(r, (byte(2) + byte(3)) % 256));
            ng = uint8_t(255 - mul(g, (byte(3) + byte(1)) % 256));
            nb = uint8_t(255 - mul(b, (byte(0) + byte(3)) % 256));
            break;
        case DIB_COLOR_RGB:
            nr = mul(r, byte(2));
            ng = mul(g, byte(1));
            nb = mul(b, byte(0));
            break;
        case DIB_COLOR_C:
            nr = uint8_t(255 - mul(r, v));
            ng = nb = 255;
            break;
        case DIB_COLOR_M:
            ng = uint8_t(255 - mul(g, v));
            nr = nb = 255;
            break;
        case DIB_COLOR_Y:
            nb = uint8_t(255 - mul(b, v));
            nr = ng = 255;
            break;
        case DIB_COLOR_R:
            nr = mul(r, v);
            ng = nb = 0;
            break;
        case DIB_COLOR_G:
            ng = mul(g, v);
            nr = nb = 0;
            break;
        case DIB_COLOR_B:
            nb = mul(b, v);
            nr = ng = 0;
            break;
        default: // MONO, K
            nr = mul(255 - r, v);
            ng = mul(255 - g, v);
            nb = mul(255 - b, v);
            break;
        }
        c.rgbRed = nr;
        c.rgbGreen = ng;
        c.rgbBlue = nb;
    }
}

} // namespace dibkit

HKXDIB LoadDIB(const char* fileName, QPainter* dc) {
    // Mend: a null name was read through; it names no file to load.
    if (!fileName) return nullptr;
    // Opened "always": a missing file is created empty, and the load of it
    // then fails.
    const kxsup::KxFileHandle file =
        kxsup::KxOpenFileEx(fileName, kxsup::kKxShareRead | kxsup::kKxShareWrite,
                            kxsup::kKxGenericRead, kxsup::kKxOpenAlways, 0);
    if (file == kxsup::kKxInvalidHandle) return nullptr;
    HKXDIB result = nullptr;
    if (IsTIFFName(fileName)) {
        result = LoadDIBFromTIFF(file, dc);
    } else {
        // The size of the file opened, not of whatever the name names by
        // now: the reader's bounds are checked against it.
        struct stat st {};
        if (fstat(file, &st) == 0)
            result = dibkit::ReadBmp(file, static_cast<uint64_t>(st.st_size));
    }
    kxsup::KxCloseFile(file);
    return result;
}
