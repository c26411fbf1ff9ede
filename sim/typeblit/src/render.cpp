// Rendering: the text is drawn by dibkit into a one-bit mask the size of
// the target, clipped to the box when asked, and merged into the target as
// ink: set bits (or full samples) normally, cleared ones with -invert, whose
// image is written as min-is-black so that it shows the same as the target
// it goes on. A new image starts as background (no ink) and has the box's
// size; an image given with -i keeps its own pixels and resolution.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <QFont>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QStringList>

#include "dibkit/dibkit.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "squeeze2/squeeze2.h"

namespace typeblit {
namespace {

// Limits for a new image: 1048576 pixels a side and 1 GiB of pixel rows. The side limit also
// bounds the box and text positions, so that they fit 32 bits.
constexpr int64_t kMaxSide = 1 << 20;
constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

struct DibDeleter {
    void operator()(KxDIBPrivT* dib) const { DisposeKxDIB(dib); }
};
using DibPtr = std::unique_ptr<KxDIBPrivT, DibDeleter>;

struct InfoDeleter {
    void operator()(dib::BITMAPINFO* info) const { DisposeDIBInfo(info); }
};

// A cleared top-down DIB with its own pixels.
DibPtr NewDib(int32_t width, int32_t height, uint16_t bits, int32_t xppm, int32_t yppm) {
    // The negative height is what makes the DIB top-down.
    std::unique_ptr<dib::BITMAPINFO, InfoDeleter> info(
        CreateDIBInfo(width, -height, bits, xppm, yppm));
    if (!info) return nullptr;
    std::unique_ptr<dib::DibSection> section = dib::DibSection::Create(info.get());
    if (!section) return nullptr;
    void* pixels = section->bits();
    // Until the handle exists the section still belongs to the local pointer, so a failure here
    // frees it on return. Without the release below it would be freed twice.
    DibPtr handle(CreateKxDIB(info.get(), pixels, section.get()));
    if (handle) section.release(); // the handle owns it now
    return handle;
}

// The stored height is negative for a top-down DIB. It is widened before the sign is dropped, so
// the lowest 32-bit value does not overflow.
uint32_t Rows(const KxDIBPrivT& d) {
    return static_cast<uint32_t>(std::llabs(static_cast<long long>(d.bmi.bmiHeader.biHeight)));
}

// Row y counted from the picture's top.
uint8_t* Row(KxDIBPrivT& d, uint32_t y) {
    const dib::BITMAPINFOHEADER& h = d.bmi.bmiHeader;
    const uint64_t stride = dib::DibStride(h.biWidth, h.biBitCount);
    // A bottom-up DIB stores its last row first: with 100 rows, picture row 0 is memory row 99.
    // Loaded images may be of either kind, so pixel access goes through here.
    const uint32_t row = h.biHeight < 0 ? y : Rows(d) - 1 - y;
    return static_cast<uint8_t*>(d.pBits) + stride * row;
}

// 300 dots per inch give 11811 per metre (11811.02 rounded).
int32_t PelsPerMeter(double dpi) {
    return static_cast<int32_t>(std::lround(dpi / 0.0254));
}

// 210 mm at 300 dpi give 2480 pixels (2480.3 rounded).
int64_t MmToPixels(double mm, double dpi) {
    return std::llround(mm * dpi / 25.4);
}

// The sides are tested first, which keeps the byte product small enough for 64 bits. Both tests
// are needed: 40000 x 40000 at 8 bits passes the sides but takes 1.6 billion bytes.
bool SizeAllowed(int64_t width, int64_t height, uint16_t bits) {
    return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
           dib::DibStride(width, bits) * static_cast<uint64_t>(height) <= kMaxBytes;
}

// The font dibkit draws with (see its text stamping): the point size at the
// vertical resolution, in whole pixels.
QFont DrawingFont(int32_t points, int32_t yPelsPerMeter) {
    QFont font;
    // The height is cut, not rounded: 12 points at 11811 pixels per metre come to 49.9999 and give
    // 49 pixels. Rounding here would make WrapText measure with another size than the one drawn.
    const double pixels = (double(yPelsPerMeter) * points * 25.4 + 0.5) / 72000.0;
    const int height = static_cast<int>(std::trunc(std::fabs(pixels)));
    if (height > 0) font.setPixelSize(height);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

// Expects the lower-case names MakeSettings leaves. G4 and LZW are used for 1-bit images only, and
// 8-bit ones get PackBits instead; a name not listed means no compression.
uint32_t CompressionCode(const std::string& name, uint16_t bits) {
    if (name == "g4") return bits == 1 ? SQUEEZE2_COMPRESSION_G4 : SQUEEZE2_COMPRESSION_PACKBITS;
    if (name == "lzw") return bits == 1 ? SQUEEZE2_COMPRESSION_LZW : SQUEEZE2_COMPRESSION_PACKBITS;
    if (name == "pb") return SQUEEZE2_COMPRESSION_PACKBITS;
    return SQUEEZE2_COMPRESSION_NONE;
}

bool Save(const Settings& s, KxDIBPrivT& target, std::string& error) {
    const uint16_t bits = target.bmi.bmiHeader.biBitCount;
    const uint32_t compression = CompressionCode(s.compression, bits);
    if (bits != 1 && (s.compression == "g4" || s.compression == "lzw"))
        std::fprintf(stderr, "typeblit: %s is for 1-bit images; 8-bit samples are packed\n",
                     s.compression.c_str());
    // The process id keeps two runs with the same output from writing into one temporary file.
    const std::string part = s.output + ".~typeblit" + std::to_string(plat::current_process_id());
    const kxsup::KxFileHandle file = kxsup::KxOpenFileEx(
        part.c_str(), 0, kxsup::kKxGenericRead | kxsup::kKxGenericWrite, kxsup::kKxCreateAlways, 0);
    if (file == kxsup::kKxInvalidHandle) {
        error = "cannot create " + part;
        return false;
    }
    const char* colourName = s.colourFormat.empty() ? "MONO" : s.colourFormat.c_str();
    // Without -colourvalue this is the same value that -1 gives.
    const uint32_t colourValue = s.colourValue.value_or(0xFFFFFFFFu);
    bool ok = SaveDIBasTIFF2(file, &target, compression, s.planar ? 0 : 1, colourName, colourValue,
                             s.invert ? 1 : target.Photometric) == 1;
    // The close stands first in the condition so that it also runs after a failed save; the other
    // way round the handle would stay open.
    ok = kxsup::KxCloseFile(file) && ok;
    // The rename comes only after a good save and close, so a failure in either leaves an earlier
    // output file as it was.
    if (ok && plat::commit_file(part, s.output) != 0) ok = false;
    if (!ok) {
        kxsup::Kxremove(part.c_str());
        error = "cannot write " + s.output;
    }
    return ok;
}

} // namespace

// Fills each line greedily, measuring the whole joined line before a word is added. Runs of blanks
// shrink to one and leading blanks are lost, while empty lines are kept.
std::string WrapText(const std::string& text, int32_t points, int32_t yPelsPerMeter,
                     int32_t width) {
    const QFontMetrics metrics(DrawingFont(points, yPelsPerMeter));
    QStringList out;
    // CR LF is tried first so that the pair counts as one line end and not two.
    const QStringList lines = QString::fromUtf8(text).split(QRegularExpression("\r\n|\r|\n"));
    for (const QString& line : lines) {
        QString current;
        for (const QString& word : line.split(' ', Qt::SkipEmptyParts)) {
            const QString joined = current.isEmpty() ? word : current + ' ' + word;
            // The test for an empty line lets a word wider than the limit stand alone instead of
            // pushing out an empty line before it.
            if (!current.isEmpty() && metrics.horizontalAdvance(joined) > width) {
                out << current;
                current = word;
            } else {
                current = joined;
            }
        }
        out << current;
    }
    return out.join('\n').toStdString();
}

// Prepares the target, works out the box and the text's start in pixels, draws the text into a
// mask, merges it and saves. Every early return releases the bitmaps through their owning
// pointers, and no file is written before Save.
bool Render(const Settings& s, std::string& error) {
    if (!dib::EnsureGuiApplication()) {
        error = "no fonts: the Qt application cannot be made";
        return false;
    }
    // The target and its resolution.
    DibPtr target;
    double dpi[2] = {s.resolution[0], s.resolution[1]};
    if (!s.image.empty()) {
        target.reset(LoadDIB(s.image.c_str(), nullptr));
        if (!target) {
            error = "cannot read the image " + s.image;
            return false;
        }
        const dib::BITMAPINFOHEADER& h = target->bmi.bmiHeader;
        if (h.biBitCount != 1 && h.biBitCount != 8) {
            error = "only 1-bit and 8-bit images are drawn over";
            return false;
        }
        // A resolution given with -r wins over the image's own, but only for turning millimetres
        // into pixels. The font size and the wrapping still follow the image's stored resolution.
        if (!s.haveResolution) {
            dpi[0] = h.biXPelsPerMeter * 0.0254;
            dpi[1] = h.biYPelsPerMeter * 0.0254;
        }
        if (dpi[0] <= 0 || dpi[1] <= 0) {
            error = "the image has no resolution";
            return false;
        }
    } else {
        // Naming any colour format, even MONO, makes the new image 8-bit.
        const uint16_t bits = s.colourFormat.empty() ? 1 : 8;
        // Only the size of the box counts for a new image, so its corners may come in either
        // order. 100 mm at 300 dpi give 1181 pixels, and a box without extent still gives one.
        const int64_t width =
            std::max<int64_t>(MmToPixels(std::fabs(s.box[2] - s.box[0]), dpi[0]), 1);
        const int64_t height =
            std::max<int64_t>(MmToPixels(std::fabs(s.box[3] - s.box[1]), dpi[1]), 1);
        if (!SizeAllowed(width, height, bits)) {
            error = "the image would be " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels";
            return false;
        }
        target = NewDib(static_cast<int32_t>(width), static_cast<int32_t>(height), bits,
                        PelsPerMeter(dpi[0]), PelsPerMeter(dpi[1]));
        if (!target) {
            error = "no memory for the image";
            return false;
        }
        // The new DIB is all zeros, which is background in the normal case. Inverted ink is
        // cleared bits, so the background has to be set first.
        if (s.invert) {
            for (uint32_t y = 0; y < Rows(*target); ++y)
                std::fill_n(Row(*target, y), dib::DibStride(width, bits), uint8_t{0xFF});
        }
    }
    const dib::BITMAPINFOHEADER& h = target->bmi.bmiHeader;
    const int32_t width = h.biWidth;
    const int32_t height = static_cast<int32_t>(Rows(*target));
    if (s.invert) target->Photometric = 1;

    // The box in the target's pixels.
    int64_t left = 0, top = 0, right = width, bottom = height;
    if (!s.image.empty() && s.haveBox) {
        left = MmToPixels(std::min(s.box[0], s.box[2]), dpi[0]);
        right = MmToPixels(std::max(s.box[0], s.box[2]), dpi[0]);
        top = MmToPixels(std::min(s.box[1], s.box[3]), dpi[1]);
        bottom = MmToPixels(std::max(s.box[1], s.box[3]), dpi[1]);
    }
    left = std::clamp<int64_t>(left, -kMaxSide, kMaxSide);
    right = std::clamp<int64_t>(right, -kMaxSide, kMaxSide);
    top = std::clamp<int64_t>(top, -kMaxSide, kMaxSide);
    bottom = std::clamp<int64_t>(bottom, -kMaxSide, kMaxSide);
    // The offset moves only the start of the text, while the right and bottom edges stay. With the
    // right edge at 1181 and an offset of 118 pixels, lines wrap at 1063.
    const int64_t x =
        std::clamp<int64_t>(left + MmToPixels(s.offset[0], dpi[0]), -kMaxSide, kMaxSide);
    const int64_t y =
        std::clamp<int64_t>(top + MmToPixels(s.offset[1], dpi[1]), -kMaxSide, kMaxSide);

    if (!s.text.empty()) {
        // The same size and resolution as the target make the mask's pixels match the target's one
        // to one and give the text the right scale.
        DibPtr mask = NewDib(width, height, 1, h.biXPelsPerMeter, h.biYPelsPerMeter);
        if (!mask) {
            error = "no memory for the text";
            return false;
        }
        // If the offset passes the right edge, the width is held at 1 and words end up on lines of
        // their own.
        const std::string text =
            s.noWrap ? s.text
                     : WrapText(s.text, s.points, h.biYPelsPerMeter,
                                static_cast<int32_t>(std::max<int64_t>(right - x, 1)));
        const dib::Rect placement{static_cast<int32_t>(x), static_cast<int32_t>(y),
                                  static_cast<int32_t>(std::max(right, x + 1)),
                                  static_cast<int32_t>(std::max(bottom, y + 1))};
        // fmod keeps the sign, so -90 becomes 270 and then 2700 tenths. The last remainder is for
        // angles just below a full turn: 359.96 rounds to 3600 and must become 0.
        double turn = std::fmod(s.rotation, 360.0);
        if (turn < 0) turn += 360.0;
        const int32_t tenths = static_cast<int32_t>(std::lround(turn * 10.0)) % 3600;
        if (TextInDIB2(nullptr, mask.get(), text.c_str(), s.points, tenths, &placement, nullptr,
                       s.noWrap ? uint32_t{DIB_TEXT_SINGLE_LINE} : 0u) != 1) {
            error = "the text could not be drawn";
            return false;
        }
        // Merge the mask as ink.
        const uint16_t bits = h.biBitCount;
        for (int32_t row = 0; row < height; ++row) {
            // The box is half-open: the top row and left column belong to it, the bottom row and
            // right column do not. Without -clip, text that runs over the box is kept.
            if (s.clip && (row < top || row >= bottom)) continue;
            const uint8_t* m = Row(*mask, static_cast<uint32_t>(row));
            uint8_t* t = Row(*target, static_cast<uint32_t>(row));
            for (int32_t col = 0; col < width; ++col) {
                // The leftmost pixel is the highest bit: column 10 is bit 0x20 of byte 1. Pixels
                // without text are skipped, so what the target already shows there remains.
                if (!(m[col / 8] & (0x80 >> (col % 8)))) continue;
                if (s.clip && (col < left || col >= right)) continue;
                if (bits == 1) {
                    const uint8_t bit = static_cast<uint8_t>(0x80 >> (col % 8));
                    t[col / 8] = s.invert ? uint8_t(t[col / 8] & ~bit) : uint8_t(t[col / 8] | bit);
                } else {
                    t[col] = s.invert ? 0 : 0xFF;
                }
            }
        }
    }
    // Reached with an empty text as well: the image is then written without any drawing.
    return Save(s, *target, error);
}

} // namespace typeblit
