// Text stamped into DIBs. The text is drawn in white on a transparent
// ground into a one-byte mask the size of the DIB (Qt's raster engine, no
// smoothing), and the mask is then merged into the pixels the way a pen
// mixing by OR does: each covered pixel gets the bits of the colour-table
// entry nearest to white (of white itself in DIBs without a table) ORed in.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QRegularExpression>

#include "dibkit_internal.h"

using namespace dib;

namespace dibkit {
namespace {

// Sine and cosine of an escapement in tenths of a degree, exact at the
// quarter turns.
struct Angle {
    int32_t tenths; // 0 .. 3599
    double sin;
    double cos;
};

Angle MakeAngle(int32_t escapement) {
    int32_t e = escapement % 3600;
    if (e < 0) e += 3600;
    switch (e) {
    case 0:
        return {e, 0.0, 1.0};
    case 900:
        return {e, 1.0, 0.0};
    case 1800:
        return {e, 0.0, -1.0};
    case 2700:
        return {e, -1.0, 0.0};
    default: {
        const double a = e * std::numbers::pi / 1800.0;
        return {e, std::sin(a), std::cos(a)};
    }
    }
}

// The font of `points` at the DIB's vertical resolution.
// The font's height in pixels (its magnitude) for `points` at the DIB's
// vertical resolution.
int FontHeight(int32_t yPelsPerMeter, int32_t points) {
    const double pixels = (double(yPelsPerMeter) * points * 25.4 + 0.5) / 72000.0;
    // Mend: a height beyond an int (an extreme resolution and size) is held
    // at the largest one instead of an undefined conversion.
    return static_cast<int>(std::min(std::trunc(std::fabs(pixels)), double(INT32_MAX)));
}

QFont MakeFont(int32_t yPelsPerMeter, int32_t points, bool logName) {
    QFont font;
    const int height = FontHeight(yPelsPerMeter, points);
    if (height > 0) font.setPixelSize(height);
    font.setWeight(QFont::Normal);
    font.setStyleStrategy(QFont::NoAntialias);
    if (logName) Log("Font is: %s", QFontInfo(font).family().toUtf8().constData());
    return font;
}

int QtFlags(uint32_t flags) {
    return Qt::AlignLeft | Qt::AlignTop | ((flags & DIB_TEXT_SINGLE_LINE) ? Qt::TextSingleLine : 0);
}

// The handle's DIB made ready for drawing: sizes from the box when it has
// none (`sized` tells whether it did), and a cleared DIB section when it has
// no bitmap (its size is the caller's, not a file's claim: any size a DIB
// section can hold). A box without width or height makes no section: the
// call fails and, releasing what it made, puts the header back as it was
// (mend: a handle left with a size and no bitmap would be taken for a
// sized DIB by the next call, which would then draw nothing into it). Bits the caller gave without
// a bitmap are left alone: the header may just have been sized from the box, and drawing into a
// buffer made for another size would run past its end.
bool PrepareTarget(HKXDIB dib, int32_t width, int32_t height, bool* sized = nullptr) {
    BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    if (sized) *sized = false;
    const BITMAPINFOHEADER before = h;
    if (!dib->hBitmap && (h.biWidth == 0 || h.biHeight == 0)) {
        h.biWidth = width;
        h.biHeight = height;
        if (width > 0 && height != 0 && height != INT32_MIN)
            h.biSizeImage =
                static_cast<uint32_t>(DibImageBytes(h.biWidth, h.biHeight, h.biBitCount));
        if (sized) *sized = true;
    }
    if (!dib->hBitmap) {
        std::unique_ptr<DibSection> section;
        if (h.biWidth > 0 && h.biHeight != 0 && h.biHeight != INT32_MIN)
            section = DibSection::Create(&dib->bmi, kSectionBytesInFile);
        if (!section) {
            h = before;
            if (sized) *sized = false;
            return false;
        }
        dib->pBits = section->bits();
        dib->hBitmap = section.release(); // stays with the handle
    }
    if (!dib->pBits && dib->hBitmap) dib->pBits = dib->hBitmap->bits();
    return dib->pBits && h.biWidth > 0 && h.biHeight != 0 && h.biHeight != INT32_MIN;
}

// Where the text goes: a mask over the DIB and the pen bits to merge. The
// mask, the painter and the font are values released when the drawing call
// returns, so there is no clean-up step of its own.
class Stamp {
public:
    explicit Stamp(HKXDIB dib) : dib_(dib) {
        const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
        width_ = h.biWidth;
        rows_ = static_cast<int32_t>(std::llabs(static_cast<long long>(h.biHeight)));
        mask_ = QImage(width_, rows_, QImage::Format_Grayscale8);
        if (!mask_.isNull()) mask_.fill(0);
    }
    bool valid() const { return !mask_.isNull(); }
    QImage& mask() { return mask_; }

    // ORs the pen into every covered pixel.
    void Merge() {
        const BITMAPINFOHEADER& h = dib_->bmi.bmiHeader;
        const uint32_t bits = h.biBitCount;
        const uint64_t stride = DibStride(h.biWidth, bits);
        uint32_t pen = 0;
        if (bits <= 8)
            // Only the entries the depth can index: a declared table may be
            // longer, and an index past them would be cut to another colour.
            pen = WhiteIndex(DibColors(&dib_->bmi), std::min(HandleColors(h), 1u << bits));
        else if (bits == 16)
            pen = 0x7FFF;
        else
            pen = 0xFFFFFF;
        // Mend: a bit-field picture is white with every bit of its three
        // masks set; 0x7FFF under 5-6-5 masks gave a coloured text.
        if (bits > 8 && MaskBytes(&dib_->bmi)) {
            uint32_t masks[3];
            std::memcpy(masks, DibColors(&dib_->bmi), sizeof masks);
            pen = masks[0] | masks[1] | masks[2];
        }
        auto* base = static_cast<uint8_t*>(dib_->pBits);
        for (int32_t y = 0; y < rows_; ++y) {
            const uint8_t* m = mask_.constScanLine(y);
            uint8_t* row =
                base + stride * static_cast<uint64_t>(h.biHeight < 0 ? y : rows_ - 1 - y);
            for (int32_t x = 0; x < width_; ++x) {
                if (m[x] < 128) continue;
                switch (bits) {
                case 1:
                    if (pen & 1) row[x / 8] |= uint8_t(0x80 >> (x % 8));
                    break;
                case 4:
                    row[x / 2] |= uint8_t((pen & 0x0F) << ((x & 1) ? 0 : 4));
                    break;
                case 8:
                    row[x] |= uint8_t(pen);
                    break;
                case 16:
                    row[2 * x] |= uint8_t(pen);
                    row[2 * x + 1] |= uint8_t(pen >> 8);
                    break;
                default: {
                    // 24 and 32 bits: the pen's bytes, lowest first (a
                    // 32-bit bit-field picture's masks may reach byte 3).
                    uint8_t* p = row + static_cast<std::size_t>(x) * (bits / 8);
                    for (uint32_t b = 0; b < bits / 8; ++b)
                        p[b] |= uint8_t(pen >> (8 * b));
                    break;
                }
                }
            }
        }
    }

private:
    HKXDIB dib_;
    int32_t width_ = 0;
    int32_t rows_ = 0;
    QImage mask_;
};

// Draws one run of text with its top-left corner at `origin`, turned
// anticlockwise by the angle.
void DrawRun(QPainter& painter, const QPointF& origin, const Angle& angle, const QSize& box,
             const QString& text, int qtFlags) {
    painter.save();
    painter.translate(origin);
    painter.rotate(-angle.tenths / 10.0);
    painter.drawText(QRect(QPoint(0, 0), box), qtFlags, text);
    painter.restore();
}

// Mend: a step of 0 (a box of no width or height) counts one repeat
// instead of dividing by zero.
int32_t RoundedCount(int32_t extent, int32_t step) {
    return step > 0 ? static_cast<int32_t>(std::lround(double(extent) / step)) : 1;
}

// Spacing: at least the box, written back; the repeat counts of the flags,
// rounded (0 when the DIB is under half a step), or at least 1 with
// `atLeastOne`.
void Repeats(HKXDIB dib, dib::Size* spacing, int32_t boxWidth, int32_t boxHeight, uint32_t flags,
             bool atLeastOne, int32_t& stepX, int32_t& stepY, int32_t& columns, int32_t& rows) {
    const BITMAPINFOHEADER& h = dib->bmi.bmiHeader;
    // Mend: a null spacing would be read and written through; it counts as
    // 0 (the box) and nothing is written back.
    stepX = std::max(spacing ? std::abs(spacing->cx) : 0, boxWidth);
    stepY = std::max(spacing ? std::abs(spacing->cy) : 0, boxHeight);
    if (spacing) *spacing = dib::Size{stepX, stepY};
    columns = (flags & DIB_TEXT_REPEAT_X) ? RoundedCount(std::abs(h.biWidth), stepX) : 1;
    rows = (flags & DIB_TEXT_REPEAT_Y)
               ? RoundedCount(static_cast<int32_t>(std::llabs(static_cast<long long>(h.biHeight))),
                              stepY)
               : 1;
    if (atLeastOne) {
        columns = std::max(columns, 1);
        rows = std::max(rows, 1);
    }
}

// A corner of a turned box, before it is rounded to whole pixels.
struct TurnedPoint {
    double x;
    double y;
};

// The box's four corners turned about its top-left corner by minus the
// escapement.
std::array<TurnedPoint, 4> TurnCorners(const Angle& a, int32_t W, int32_t H) {
    std::array<TurnedPoint, 4> corners{};
    const std::array<TurnedPoint, 4> box{
        {{0, 0}, {double(W), 0}, {0, double(H)}, {double(W), double(H)}}};
    for (std::size_t i = 0; i < box.size(); ++i)
        corners[i] = {box[i].x * a.cos + box[i].y * a.sin, -box[i].x * a.sin + box[i].y * a.cos};
    return corners;
}

// The smallest rectangle of whole pixels that holds every corner.
dib::Rect GetPointsBounds(const std::array<TurnedPoint, 4>& corners) {
    double minX = corners[0].x, minY = corners[0].y, maxX = corners[0].x, maxY = corners[0].y;
    for (const TurnedPoint& corner : corners) {
        minX = std::min(minX, corner.x);
        maxX = std::max(maxX, corner.x);
        minY = std::min(minY, corner.y);
        maxY = std::max(maxY, corner.y);
    }
    return {int32_t(std::floor(minX)), int32_t(std::floor(minY)), int32_t(std::ceil(maxX)),
            int32_t(std::ceil(maxY))};
}

bool Ready(HKXDIB dib, const char* text, const char* caller) {
    // Mend: a null text would be read through; the call fails instead.
    if (!CheckDIB(dib, caller) || !text) return false;
    if (!EnsureGuiApplication()) {
        return false;
    }
    return true;
}

} // namespace
} // namespace dibkit

int32_t TextInDIB(QPainter*, HKXDIB dib, const char* text, int32_t points, int32_t escapement,
                  const dib::Rect* placement, dib::Size* spacing, uint32_t flags) {
    using namespace dibkit;
    if (!Ready(dib, text, "TextInDIB")) return 0;
    const QString string = QString::fromUtf8(text);
    const QFont font = MakeFont(dib->bmi.bmiHeader.biYPelsPerMeter, points, true);
    const int qtFlags = QtFlags(flags);
    const QRect measured = QFontMetrics(font).boundingRect(QRect(0, 0, 0, 0), qtFlags, string);
    const int32_t W = measured.width(), H = measured.height();

    // The box the turned text covers, its corner at the placement's.
    dib::Rect box{0, 0, W, H};
    const Angle a = MakeAngle(escapement);
    if (placement) {
        const int32_t L = placement->left, T = placement->top;
        double dy = 0, dx = 0;
        if (a.tenths < 900) {
            dy = W * a.sin;
        } else if (a.tenths < 1800) {
            dy = W * a.sin - H * a.cos;
            dx = -W * a.cos;
        } else if (a.tenths < 2700) {
            dy = -H * a.cos;
            dx = -H * a.sin - W * a.cos;
        } else {
            dx = -H * a.sin;
        }
        box.top = T + static_cast<int32_t>(std::trunc(dy));
        box.left = L + static_cast<int32_t>(std::trunc(dx));
        box.bottom = placement->bottom ? placement->bottom + (box.top - T) : box.top + H;
        box.right = placement->right ? placement->right + (box.left - L) : box.left + W;
    }
    if (!PrepareTarget(dib, box.right, box.bottom)) return 0;

    Stamp stamp(dib);
    if (!stamp.valid()) return 0;
    int32_t stepX, stepY, columns, rows;
    Repeats(dib, spacing, box.width(), box.height(), flags, false, stepX, stepY, columns, rows);
    {
        QPainter painter(&stamp.mask());
        painter.setFont(font);
        painter.setPen(Qt::white);
        for (int32_t j = 0; j < rows; ++j)
            for (int32_t i = 0; i < columns; ++i)
                DrawRun(painter, QPointF(box.left + i * stepX, box.top + j * stepY), a, QSize(W, H),
                        string, qtFlags);
    }
    stamp.Merge();
    return 1;
}

int32_t TextInDIB2(QPainter*, HKXDIB dib, const char* text, int32_t points, int32_t escapement,
                   const dib::Rect* placement, dib::Size* spacing, uint32_t flags) {
    using namespace dibkit;
    if (!Ready(dib, text, "TextInDIB2")) return 0;
    // Mend: the placement is required; a null one would be read through,
    // so the call fails instead.
    if (!placement) {
        return 0;
    }
    const QString string = QString::fromUtf8(text);
    const QFont font = MakeFont(dib->bmi.bmiHeader.biYPelsPerMeter, points, false);
    const int32_t lineHeight = FontHeight(dib->bmi.bmiHeader.biYPelsPerMeter, points);
    const int measureFlags = QtFlags(flags | DIB_TEXT_SINGLE_LINE);
    const QRect room(0, 0, std::max(placement->width(), 1), std::max(placement->height(), 1));
    const QRect measured = QFontMetrics(font).boundingRect(room, measureFlags, string);
    const int32_t W = measured.width(), H = measured.height();

    // The corners of the turned box and their bounds.
    const Angle a = MakeAngle(escapement);
    const dib::Rect bounds = GetPointsBounds(TurnCorners(a, W, H));
    int32_t newWidth = bounds.width(), newHeight = bounds.height();
    if (!(flags & DIB_TEXT_NO_SIZE_LIMIT)) {
        newWidth = std::min(newWidth, placement->width());
        newHeight = std::min(newHeight, placement->height());
    }
    if (flags & DIB_TEXT_TOP_DOWN) newHeight = -newHeight;
    bool sized = false;
    if (!PrepareTarget(dib, newWidth, newHeight, &sized)) return 0;

    Stamp stamp(dib);
    if (!stamp.valid()) return 0;
    int32_t stepX, stepY, columns, rows;
    Repeats(dib, spacing, bounds.width(), bounds.height(), flags, true, stepX, stepY, columns,
            rows);

    // The lines of the text: one, or split at runs of line ends.
    std::vector<QString> lines;
    if (flags & DIB_TEXT_SINGLE_LINE) {
        lines.push_back(string);
    } else {
        for (const QString& line : string.split(QRegularExpression("[\n\r]+"), Qt::SkipEmptyParts))
            lines.push_back(line);
    }
    // The origin is the placement's corner, moved back by the turned box when
    // the box is larger than the DIB.
    const BITMAPINFOHEADER& target = dib->bmi.bmiHeader;
    const int64_t dibWidth = std::abs(target.biWidth);
    const int64_t dibHeight = std::llabs(static_cast<long long>(target.biHeight));
    const bool larger = bounds.width() > dibWidth || bounds.height() > dibHeight;
    // Mend: a DIB sized from the box just now holds the turned box exactly,
    // and text turned upwards or backwards from a corner at 0,0 fell wholly
    // outside it: the DIB stayed blank and the call still succeeded. Only
    // then is the origin moved back too; a corner that already allows for
    // the turn is kept as given.
    const int64_t left = int64_t{placement->left} + bounds.left;
    const int64_t top = int64_t{placement->top} + bounds.top;
    const bool outside = left + bounds.width() <= 0 || top + bounds.height() <= 0 ||
                         left >= dibWidth || top >= dibHeight;
    QPointF origin(placement->left, placement->top);
    if (larger || (sized && outside)) origin -= QPointF(bounds.left, bounds.top);
    const int lineFlags = QtFlags(DIB_TEXT_SINGLE_LINE);
    {
        QPainter painter(&stamp.mask());
        painter.setFont(font);
        painter.setPen(Qt::white);
        const QFontMetrics metrics(font);
        for (int32_t j = 0; j < rows; ++j) {
            for (int32_t i = 0; i < columns; ++i) {
                const QPointF cell = origin + QPointF(i * stepX, j * stepY);
                for (std::size_t k = 0; k < lines.size(); ++k) {
                    const QPointF start =
                        cell + QPointF(k * lineHeight * a.sin, k * lineHeight * a.cos);
                    const QString& line = lines[k];
                    if ((escapement == 900 || escapement == 2700) && !line.isEmpty()) {
                        // Escapements of exactly 900 and 2700: one character
                        // at a time, stepping by the box height over the
                        // length of the whole text (other forms of the same
                        // turn, -2700 or 4500, draw the whole run).
                        const double step = std::round(double(bounds.height()) / string.size());
                        for (qsizetype c = 0; c < line.size(); ++c) {
                            const double along = c * step * (a.tenths == 900 ? -1 : 1);
                            const QString ch = line.mid(c, 1);
                            DrawRun(painter, start + QPointF(0, along), a,
                                    metrics.boundingRect(ch).size().expandedTo(QSize(W, H)), ch,
                                    lineFlags);
                        }
                    } else {
                        DrawRun(painter, start, a, QSize(W, H), line, lineFlags);
                    }
                }
            }
        }
    }
    stamp.Merge();
    return 1;
}
