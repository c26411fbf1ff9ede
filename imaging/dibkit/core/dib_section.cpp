// DIB sections, colour counts, the standard palette and the GUI application
// that text drawing needs.
#include "dibkit/dib_section.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <QGuiApplication>

namespace dib {

const RGBQUAD kStandardColors16[16] = {
    {0, 0, 0, 0},       {0, 0, 128, 0},   {0, 128, 0, 0},   {0, 128, 128, 0},
    {128, 0, 0, 0},     {128, 0, 128, 0}, {128, 128, 0, 0}, {192, 192, 192, 0},
    {128, 128, 128, 0}, {0, 0, 255, 0},   {0, 255, 0, 0},   {0, 255, 255, 0},
    {255, 0, 0, 0},     {255, 0, 255, 0}, {255, 255, 0, 0}, {255, 255, 255, 0},
};

uint32_t BitsToColorCount(uint32_t bits) {
    switch (bits) {
    case 1:
        return 2;
    case 4:
        return 16;
    case 8:
        return 256;
    default:
        return 0;
    }
}

uint32_t ColorCount(const void* header) {
    // Mend: a null header was read through; it has no colours.
    if (!header) return 0;
    uint32_t size = 0;
    std::memcpy(&size, header, sizeof size);
    if (size == kCoreHeaderSize) {
        BITMAPCOREHEADER core;
        std::memcpy(&core, header, sizeof core);
        return BitsToColorCount(core.bcBitCount);
    }
    BITMAPINFOHEADER info;
    std::memcpy(&info, header, sizeof info);
    return info.biClrUsed ? info.biClrUsed : BitsToColorCount(info.biBitCount);
}

uint32_t MaskBytes(const void* header) {
    // Mend: a null header was read through; it has no masks.
    if (!header) return 0;
    BITMAPINFOHEADER info;
    std::memcpy(&info.biSize, header, sizeof info.biSize);
    if (info.biSize != kInfoHeaderSize) return 0;
    std::memcpy(&info, header, sizeof info);
    return info.biCompression == 3 ? 3 * sizeof(uint32_t) : 0;
}

namespace {

bool KnownDepth(uint32_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

} // namespace

namespace {

// Pixels laid out plainly, row by row: uncompressed, or 16- and 32-bit pixels
// whose colours are picked by bit masks (BI_BITFIELDS, 3), the masks in front
// of the colour table.
bool PlainLayout(const BITMAPINFOHEADER& h) {
    return h.biCompression == 0 ||
           (h.biCompression == 3 && (h.biBitCount == 16 || h.biBitCount == 32));
}

} // namespace

std::unique_ptr<DibSection> DibSection::Create(const BITMAPINFO* info, uint64_t maxBytes) {
    if (!info) return nullptr;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize != kInfoHeaderSize || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biHeight == INT32_MIN || !KnownDepth(h.biBitCount) || !PlainLayout(h))
        return nullptr;
    const uint64_t bytes = DibImageBytes(h.biWidth, h.biHeight, h.biBitCount);
    // Mend: unless the caller has found the pixels in the file, the size is
    // only what a file's header claims; a damaged or hostile header made the
    // library reserve and fill gigabytes until the process ran out of
    // memory. Past the bound it is refused rather than reserved (see
    // kMaxSectionBytes).
    if (bytes == 0 || bytes > maxBytes || bytes > kSectionBytesInFile) return nullptr;

    // Palette pictures always get a full table, so that every pixel value
    // names a colour; deeper pictures keep at most 256 entries.
    const uint32_t depthColors = BitsToColorCount(h.biBitCount);
    uint32_t given = ColorCount(&h);
    uint32_t count = depthColors ? depthColors : std::min<uint32_t>(given, 256);
    if (depthColors)
        given = std::min(given, depthColors);
    else
        given = count;

    std::unique_ptr<DibSection> section(new DibSection);
    try {
        section->info_.assign(
            kInfoHeaderSize + MaskBytes(&h) + std::size_t{count} * sizeof(RGBQUAD), 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::memcpy(section->info_.data(), &h, kInfoHeaderSize);
    // The masks of a bit-field picture are kept with it: without them its
    // pixels cannot be read back nor written out.
    std::memcpy(section->info_.data() + kInfoHeaderSize, DibColors(info),
                MaskBytes(&h) + std::size_t{given} * sizeof(RGBQUAD));
    auto* own = reinterpret_cast<BITMAPINFOHEADER*>(section->info_.data());
    own->biSizeImage = static_cast<uint32_t>(bytes);
    own->biClrUsed = depthColors ? (given ? given : depthColors) : count;
    section->colorCount_ = count;
    section->stride_ = static_cast<uint32_t>(DibStride(h.biWidth, h.biBitCount));
    // Zeroed memory is handed out lazily, so a large section costs nothing
    // until its rows are written.
    section->bits_ = static_cast<uint8_t*>(std::calloc(bytes, 1));
    if (!section->bits_) return nullptr;
    return section;
}

DibSection::~DibSection() {
    std::free(bits_);
}

uint32_t DibSection::rows() const {
    return static_cast<uint32_t>(std::llabs(static_cast<long long>(height())));
}

uint8_t* DibSection::scanLine(uint32_t y) {
    const uint32_t row = topDown() ? y : rows() - 1 - y;
    return bits_ + uint64_t{row} * stride_;
}

const uint8_t* DibSection::scanLine(uint32_t y) const {
    return const_cast<DibSection*>(this)->scanLine(y);
}

uint32_t DibSection::SetColors(uint32_t first, uint32_t count, const RGBQUAD* colors) {
    if (!colors || first >= colorCount_) return 0;
    const uint32_t n = std::min(count, colorCount_ - first);
    std::memcpy(DibColors(reinterpret_cast<BITMAPINFO*>(info_.data())) + first, colors,
                std::size_t{n} * sizeof(RGBQUAD));
    return n;
}

std::vector<QRgb> DibSection::QtColors() const {
    std::vector<QRgb> table(colorCount_);
    for (uint32_t i = 0; i < colorCount_; ++i)
        table[i] = ToQRgb(colors()[i]);
    return table;
}

QImage DibSection::View(const std::vector<QRgb>* colors) const {
    const uint32_t bits = bitCount();
    const int w = width();
    const int h = static_cast<int>(rows());
    QImage::Format format = QImage::Format_Invalid;
    switch (bits) {
    case 1:
        format = QImage::Format_Mono;
        break;
    case 4:
    case 8:
        format = QImage::Format_Indexed8;
        break;
    case 16:
        format = QImage::Format_RGB555;
        break;
    case 24:
        format = QImage::Format_BGR888;
        break;
    case 32:
        format = QImage::Format_RGB32;
        break;
    }
    QImage image;
    if (bits != 4 && topDown()) {
        // Wrapping writable memory keeps Qt from copying it when the colour
        // table is set; the image is only ever read.
        image = QImage(const_cast<uint8_t*>(bits_), w, h, static_cast<qsizetype>(stride_), format);
    } else {
        image = QImage(w, h, format);
        if (image.isNull()) return image;
        for (int y = 0; y < h; ++y) {
            const uint8_t* src = scanLine(static_cast<uint32_t>(y));
            uint8_t* dst = image.scanLine(y);
            if (bits == 4) {
                for (int x = 0; x < w; ++x)
                    dst[x] = (x & 1) ? (src[x / 2] & 0x0F) : (src[x / 2] >> 4);
            } else {
                std::memcpy(
                    dst, src,
                    std::min<std::size_t>(stride_, static_cast<std::size_t>(image.bytesPerLine())));
            }
        }
    }
    if (bits <= 8) {
        QList<QRgb> table;
        const std::vector<QRgb> own = colors ? std::vector<QRgb>() : QtColors();
        const std::vector<QRgb>& source = colors ? *colors : own;
        const uint32_t needed = bits == 1 ? 2 : 256;
        for (uint32_t i = 0; i < needed; ++i)
            table.append(i < source.size() ? source[i] : qRgb(0, 0, 0));
        image.setColorTable(table);
    }
    return image;
}

bool EnsureGuiApplication() {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (QCoreApplication* app = QCoreApplication::instance())
        return qobject_cast<QGuiApplication*>(app) != nullptr;
    // Made once and kept for the life of the process; the offscreen platform
    // needs no display.
    static int argc = 3;
    static char name[] = "dibkit";
    static char option[] = "-platform";
    static char platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
    static QGuiApplication* own = new QGuiApplication(argc, argv);
    return own != nullptr;
}

} // namespace dib
