// The barcode drawing. Coordinates are those of the unturned drawing with
// the bars' top-left corner at (0, 0); points are turned about that corner,
// rounded to whole pixels, and moved by the origin that puts the turned
// drawing's top-left at the margins. Bars are filled as polygons straight
// into the 1-bit rows; the text is drawn by Qt into a byte mask over its
// own turned box and ORed into the rows.
#include "barcode/barcode_draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include "barcode/barcode_args.h"
#include "barcode/codestr.h"

namespace barcode {
namespace {

BarcodeLogFn g_log = nullptr;

void LogLine(const char* format, const char* a, const char* b) {
    char line[1024];
    std::snprintf(line, sizeof line, format, a, b);
    if (g_log) {
        g_log(line);
    } else {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
}

// Limits, so that a huge size, resolution, margin or point size cannot
// overflow the coordinates or exhaust memory: a drawing beyond them is
// refused with its own reason ("barcode too large", "margins out of range",
// "text too large") instead of drawn wrong.
// The largest turned drawing, in pixels each way, and the largest font.
constexpr int64_t kMaxExtent = int64_t{1} << 20;
constexpr int32_t kMaxFontPixels = 32767;
// The largest box of turned text drawn at once (one byte a pixel).
constexpr int64_t kMaxMaskPixels = int64_t{1} << 28;

struct Pt {
    int64_t x = 0, y = 0;
};

// A turn by tenths of a degree (anticlockwise on the page, whose y runs
// down), exact at the quarter turns.
class Turn {
public:
    explicit Turn(int32_t rotation) {
        const int32_t r = -(rotation % 3600); // remainder with the dividend's sign
        if (r % 900 == 0) {
            static constexpr double kSin[4] = {0, 1, 0, -1};
            const int q = ((r / 900) % 4 + 4) % 4;
            sin_ = kSin[q];
            cos_ = kSin[(q + 1) % 4];
        } else {
            const double a = 2 * std::numbers::pi * r / 3600.0;
            sin_ = std::sin(a);
            cos_ = std::cos(a);
        }
    }
    // Rounded to the nearest pixel, halves away from zero.
    Pt operator()(double x, double y) const {
        return {static_cast<int64_t>(std::round(cos_ * x - sin_ * y)),
                static_cast<int64_t>(std::round(cos_ * y + sin_ * x))};
    }

private:
    double sin_ = 0, cos_ = 1;
};

struct Box {
    int64_t minX = INT64_MAX, minY = INT64_MAX, maxX = INT64_MIN, maxY = INT64_MIN;
    void Add(const Pt& p) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
};

// The four corners of a rectangle, turned, in drawing order.
std::array<Pt, 4> TurnRect(const Turn& turn, double left, double top, double right, double bottom) {
    return {turn(left, top), turn(right, top), turn(right, bottom), turn(left, bottom)};
}

// OR access to the 1 bits of a 1-bit DIB section, clipped to the image.
class Bits {
public:
    explicit Bits(dib::DibSection& section) : section_(section) {
        width_ = section.width();
        rows_ = section.rows();
    }
    int64_t width() const { return width_; }
    int64_t rows() const { return rows_; }
    void Set(int64_t x, int64_t y) {
        if (x < 0 || y < 0 || x >= width_ || y >= rows_) return;
        section_.scanLine(static_cast<uint32_t>(y))[x >> 3] |=
            static_cast<uint8_t>(0x80 >> (x & 7));
    }
    void Invert() {
        for (int64_t y = 0; y < rows_; ++y) {
            uint8_t* row = section_.scanLine(static_cast<uint32_t>(y));
            for (int64_t x = 0; x < width_ / 8; ++x)
                row[x] = static_cast<uint8_t>(~row[x]);
            if (width_ % 8) row[width_ / 8] ^= static_cast<uint8_t>(0xFF << (8 - width_ % 8));
        }
    }

private:
    dib::DibSection& section_;
    int64_t width_ = 0, rows_ = 0;
};

// A straight one-pixel line.
void Line(Bits& bits, Pt a, Pt b) {
    const int64_t dx = std::llabs(b.x - a.x), dy = -std::llabs(b.y - a.y);
    const int64_t sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
    int64_t err = dx + dy;
    for (;;) {
        bits.Set(a.x, a.y);
        if (a.x == b.x && a.y == b.y) break;
        const int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            a.x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            a.y += sy;
        }
    }
}

// Integer division rounded down and up.
int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
int64_t CeilDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

// A convex quadrilateral filled with its one-pixel outline: every pixel
// inside or on its edges, row by row, and the lines between its corners.
void FillQuad(Bits& bits, const std::array<Pt, 4>& q) {
    Box box;
    for (const Pt& p : q)
        box.Add(p);
    const int64_t top = std::max<int64_t>(box.minY, 0);
    const int64_t bottom = std::min<int64_t>(box.maxY, bits.rows() - 1);
    for (int64_t y = top; y <= bottom; ++y) {
        int64_t left = INT64_MAX, right = INT64_MIN;
        for (int i = 0; i < 4; ++i) {
            const Pt& a = q[i];
            const Pt& b = q[(i + 1) % 4];
            if (y < std::min(a.y, b.y) || y > std::max(a.y, b.y)) continue;
            if (a.y == b.y) {
                left = std::min({left, a.x, b.x});
                right = std::max({right, a.x, b.x});
                continue;
            }
            // x = a.x + (y - a.y) (b.x - a.x) / (b.y - a.y), to the pixels
            // whose centres lie on or inside the edge.
            const int64_t num = (y - a.y) * (b.x - a.x), den = b.y - a.y;
            left = std::min(left, a.x + CeilDiv(num, den));
            right = std::max(right, a.x + FloorDiv(num, den));
        }
        left = std::max<int64_t>(left, 0);
        right = std::min<int64_t>(right, bits.width() - 1);
        for (int64_t x = left; x <= right; ++x)
            bits.Set(x, y);
    }
    // Edges along the axes lie on the filled pixels already.
    for (int i = 0; i < 4; ++i) {
        const Pt& a = q[i];
        const Pt& b = q[(i + 1) % 4];
        if (a.x != b.x && a.y != b.y) Line(bits, a, b);
    }
}

QFont MakeFont(int32_t pixels) {
    QFont font;
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setWeight(QFont::Normal);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

// Owns what the drawing makes until it succeeds.
struct Drawing {
    CodeStr* code = nullptr;
    ~Drawing() { FreeCodeStr(code, true); }
};

// The printable line's rectangle (unturned) and the line's own size.
struct TextBox {
    double left, top, width, height;
    int64_t w, h;
};

// The printable line, centred at the bottom of its rectangle, drawn into a
// mask over its own turned box and set into the bits; null, or why not.
const char* DrawPrintableLine(Bits& bits, const Turn& turn, const Pt& origin, const QFont& font,
                              const QString& line, const TextBox& t, int32_t rotation) {
    const Pt anchor = turn(t.left, t.top);
    const double glyphLeft = t.left + (t.width - static_cast<double>(t.w)) / 2;
    const double glyphTop = t.top + t.height - static_cast<double>(t.h);
    const double slack = static_cast<double>(t.h);
    Box glyphs;
    for (const Pt& p :
         TurnRect(turn, glyphLeft - slack, glyphTop - slack,
                  glyphLeft + static_cast<double>(t.w) + slack, t.top + t.height + slack))
        glyphs.Add(p);
    const int64_t left = std::max<int64_t>(glyphs.minX + origin.x, 0);
    const int64_t top = std::max<int64_t>(glyphs.minY + origin.y, 0);
    const int64_t right = std::min<int64_t>(glyphs.maxX + origin.x + 1, bits.width());
    const int64_t bottom = std::min<int64_t>(glyphs.maxY + origin.y + 1, bits.rows());
    if (right <= left || bottom <= top) return nullptr;
    // A text box too large to draw in memory is refused, not drawn in part.
    if ((right - left) * (bottom - top) > kMaxMaskPixels) return "text too large";
    QImage mask(static_cast<int>(right - left), static_cast<int>(bottom - top),
                QImage::Format_Grayscale8);
    if (mask.isNull()) return "Failed to create DC";
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setRenderHint(QPainter::TextAntialiasing, false);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.translate(static_cast<double>(anchor.x + origin.x - left),
                          static_cast<double>(anchor.y + origin.y - top));
        // The text turns with the bars also when a bar point size is given
        // (the turned font is made only on the way without one); text left
        // unturned beside turned bars would be a wrong image.
        painter.rotate(-rotation / 10.0);
        painter.drawText(QRectF(0, 0, t.width, t.height),
                         Qt::AlignHCenter | Qt::AlignBottom | Qt::TextSingleLine | Qt::TextDontClip,
                         line);
    }
    for (int y = 0; y < mask.height(); ++y) {
        const uint8_t* m = mask.constScanLine(y);
        for (int x = 0; x < mask.width(); ++x)
            if (m[x] >= 128) bits.Set(left + x, top + y);
    }
    return nullptr;
}

// The bars. Spaces are black under the OR pen, which leaves the pixels as
// they are, so only bars are painted.
void DrawBars(Bits& bits, const CodeStr& code, const Turn& turn, const Pt& origin,
              int64_t moduleWidth, int64_t barHeight, int32_t blackGain) {
    // No bar reaches further than this from the origin and still meets the
    // image.
    const int64_t reach =
        2 * (std::llabs(origin.x) + std::llabs(origin.y) + bits.width() + bits.rows()) + 2;
    const int64_t symbols = code.symbolCount;
    int64_t offset = 0; // modules
    for (int64_t s = 0; s < symbols; ++s) {
        const int32_t used =
            (code.startStop && s == symbols - 1) ? code.lastSymbolModules : code.symbolModules;
        const uint16_t pattern = code.patterns[s];
        int32_t bit = used - 1;
        while (bit >= 0) {
            const int on = (pattern >> bit) & 1;
            int32_t run = 0;
            while (bit >= 0 && ((pattern >> bit) & 1) == on) {
                ++run;
                --bit;
            }
            if (on) {
                const int64_t width =
                    std::min(run * moduleWidth * (100 + int64_t{blackGain}) / 100, reach);
                if (width > 0) {
                    const double x0 = static_cast<double>(offset * moduleWidth);
                    std::array<Pt, 4> q = TurnRect(turn, x0, 0, x0 + static_cast<double>(width - 1),
                                                   static_cast<double>(barHeight));
                    for (Pt& p : q) {
                        p.x += origin.x;
                        p.y += origin.y;
                    }
                    FillQuad(bits, q);
                }
            }
            offset += run;
        }
        offset += code.gapModules;
    }
}

// A DIB with a size keeps it, and what lies outside it is clipped; one
// without takes the drawing's. Empty, or why not.
std::string SizeDib(HKXDIB dib, const BarcodeOptions& opts, int64_t extentWidth,
                    int64_t extentHeight) {
    dib::BITMAPINFOHEADER& header = dib->bmi.bmiHeader;
    if (header.biWidth != 0 && header.biHeight != 0) return {};
    if (dib->hBitmap) return "DIB Section already exists";
    const int64_t width = opts.marginLeft + opts.marginRight + (extentWidth + 31) / 32 * 32;
    const int64_t height = opts.marginTop + opts.marginBottom + extentHeight;
    if (width <= 0 || height <= 0) return "Failed to create DIB section";
    header.biWidth = static_cast<int32_t>(width);
    header.biHeight = static_cast<int32_t>(-height);
    const uint64_t stride = (static_cast<uint64_t>(width) * header.biBitCount + 31) / 32 * 4;
    header.biSizeImage = static_cast<uint32_t>(
        std::min<uint64_t>(stride * static_cast<uint64_t>(height), UINT32_MAX));
    return {};
}

// The bars' size in pixels before it is split into modules: from the bar
// point size when there is one, else the text's size z.
double BarPixels(double z, double pelsPerMeter, const BarcodeOptions& opts) {
    return opts.barPoints != 0 ? (pelsPerMeter * opts.barPoints * 25.4 + 0.5) / 72000.0 : z;
}

// Why the bars' module would round to 0 pixels (empty when it does not):
// the resolution, the point size the bars take and the pixels they give
// for the symbol's modules.
std::string ModulesTooNarrow(const CodeStr& code, double z, double pelsPerMeter, double dpi,
                             int32_t points, const BarcodeOptions& opts) {
    const double b = BarPixels(z, pelsPerMeter, opts);
    if (!(std::fabs(b) < double(kMaxExtent))) return {};
    const int64_t pixels = static_cast<int64_t>(std::round(b));
    if (pixels / (2 * code.symbolModules) > 0) return {};
    const double size = opts.barPoints != 0 ? opts.barPoints : double(points);
    const char* option = opts.barPoints != 0 ? "-pbar" : "-p, or -pbar for the bars alone";
    if (pixels <= 0)
        return FormatText("module width is 0: bars of %g points have no width; give a larger "
                          "point size (%s)",
                          size, option);
    return FormatText("module width is 0: at %.4g dpi the bars of %g points are %lld pixel%s for "
                      "%d modules, less than one pixel a module; give a higher resolution (-r) "
                      "or a larger point size (%s)",
                      dpi, size, static_cast<long long>(pixels), pixels == 1 ? "" : "s",
                      2 * code.symbolModules, option);
}

// The bars' height, module width and whole width for the code, the text's
// size z and line height h; null, or why not.
struct BarSizes {
    int64_t height = 0, moduleWidth = 0, width = 0;
};
const char* SizeBars(CodeStr& code, double z, int64_t h, double pelsPerMeter, int32_t points,
                     const BarcodeOptions& opts, BarSizes& bars) {
    int64_t barHeight = h;
    double b = z;
    if (opts.barPoints != 0) {
        barHeight = static_cast<int64_t>(static_cast<double>(h) * opts.barPoints / points);
        b = BarPixels(z, pelsPerMeter, opts);
    }
    if (!(std::fabs(b) < double(kMaxExtent)) || barHeight < 0 || barHeight > kMaxExtent)
        return "barcode too large";
    const int64_t moduleWidth = static_cast<int64_t>(std::round(b)) / (2 * code.symbolModules);
    if (moduleWidth <= 0) return "module width is 0";
    code.moduleWidth = static_cast<int32_t>(moduleWidth);
    code.barHeight = static_cast<int32_t>(barHeight);
    const int64_t symbols = code.symbolCount;
    const int64_t modules =
        code.startStop ? code.gapModules + (code.gapModules + code.symbolModules) * (symbols - 1) +
                             code.lastSymbolModules
                       : (code.gapModules + code.symbolModules) * symbols;
    bars.height = barHeight;
    bars.moduleWidth = moduleWidth;
    bars.width = modules * moduleWidth;
    if (bars.width > kMaxExtent) return "barcode too large";
    return nullptr;
}

// The box that text and bars cover once turned.
Box TurnedExtent(const Turn& turn, const TextBox& box, int64_t barcodeWidth, int64_t barHeight) {
    Box extent;
    for (const Pt& p :
         TurnRect(turn, box.left, box.top, box.left + box.width, box.top + box.height))
        extent.Add(p);
    for (const Pt& p :
         TurnRect(turn, 0, 0, static_cast<double>(barcodeWidth), static_cast<double>(barHeight)))
        extent.Add(p);
    return extent;
}

int32_t Fail(const char* reason) {
    LogLine("BarCodeInDIB %s%s\r\n", "ERROR: ", reason);
    return 0;
}
int32_t Fail(const std::string& reason) {
    return Fail(reason.c_str());
}

} // namespace

void SetBarcodeLog(BarcodeLogFn log) {
    g_log = log;
}

int32_t BarCodeInDIB(QPainter*, HKXDIB dib, bool code128, const char* text, int32_t points,
                     int32_t blackGain, int32_t rotation, const dib::Rect*, const dib::Point*,
                     int32_t, bool startStop, bool check, const BarcodeOptions* options,
                     const double* dotsPerMm, BarcodeLayout* layout) {
    // A missing or foreign handle, or a DIB of another depth, is refused
    // instead of drawn into as if it held one bit a pixel.
    if (!dib || dib->Magic != DIBPrivMagic || dib->bmi.bmiHeader.biBitCount != 1)
        return Fail("not a 1-bit DIB");
    const BarcodeOptions opts = options ? *options : BarcodeOptions{};
    const double xDotsPerMm =
        dotsPerMm ? dotsPerMm[0] : dib->bmi.bmiHeader.biXPelsPerMeter / 1000.0;
    const double yDotsPerMm =
        dotsPerMm ? dotsPerMm[1] : dib->bmi.bmiHeader.biYPelsPerMeter / 1000.0;

    // Text and bars are sized from the y resolution; only
    // the gap before text to the right of the bars takes the x resolution.
    // A resolution of 0 or less would give text and bars of no pixels or
    // of negative ones: refused.
    const double pelsPerMeter = dib->bmi.bmiHeader.biYPelsPerMeter;
    if (!(pelsPerMeter > 0)) return Fail("resolution out of range");

    // 1. The symbols.
    Drawing drawing;
    uint32_t flags = kCodeStrPrintable;
    if (code128) flags |= kCodeStrCode128;
    if (startStop) flags |= kCodeStrStartStop;
    if (check) flags |= kCodeStrCheck;
    drawing.code = NewCodeStr(flags);
    if (!drawing.code) return Fail("Failed to create barcode");
    CodeStr& code = *drawing.code;
    code.rotation = rotation;
    code.blackGain = blackGain;
    if (CreateCodeStr(&code, text) != 0) return Fail("Failed to create barcode string");

    // 3. The text size. A height beyond the largest font gives no font here.
    // Mend: a height below one pixel is refused too: a font of height 0
    // would draw the text at the font's default size, not at the size asked
    // for, with a bar point size as without one.
    const double dpi = yDotsPerMm * 25.4;
    const double z = (pelsPerMeter * points * 25.4 + 0.5) / 72000.0;
    if (!(z >= 1 && z <= kMaxFontPixels)) return Fail("Failed to create font");
    const auto fontHeight = static_cast<int32_t>(z);
    QFont font = MakeFont(fontHeight);
    const std::string face = QFontInfo(font).family().toStdString();
    LogLine("Font is: %s%s\r\n", face.c_str(), "");

    // 4. The printable line's size.
    const QString line = QString::fromLatin1(code.printable);
    int64_t w = QFontMetrics(font).horizontalAdvance(line);
    int64_t h = QFontMetrics(font).height();

    // 5. Bars and modules; 6. the bars' width.
    BarSizes bars;
    // Bars whose module rounds to no pixel would leave an image of text
    // alone, written as if it held a barcode: refused, with the resolution
    // and point size that made it.
    if (const std::string tooNarrow = ModulesTooNarrow(code, z, pelsPerMeter, dpi, points, opts);
        !tooNarrow.empty())
        return Fail(tooNarrow);
    if (const char* failed = SizeBars(code, z, h, pelsPerMeter, points, opts, bars))
        return Fail(failed);
    const int64_t barHeight = bars.height, moduleWidth = bars.moduleWidth;
    const int64_t barcodeWidth = bars.width;

    // 7. Without a bar size the text is as wide as the bars. The font is made
    // again unturned in both cases: the text is turned where it is drawn, as
    // the bars are, so it turns with them with a bar size too.
    if (w == 0) return Fail("Text rectangle has no width");
    int64_t textPixels = fontHeight;
    if (opts.barPoints == 0) {
        textPixels = barcodeWidth * fontHeight / w;
        if (textPixels < 1 || textPixels > kMaxFontPixels) return Fail("Failed to create font");
        font = MakeFont(static_cast<int32_t>(textPixels));
        w = QFontMetrics(font).horizontalAdvance(line);
        h = QFontMetrics(font).height();
    }

    // 8. The text's rectangle, unturned.
    TextBox box{0, 0, 0, 0, w, h};
    if (!opts.linear) {
        box.top = static_cast<double>(barHeight);
        box.width = static_cast<double>(std::max(w, barcodeWidth));
        box.height = static_cast<double>(h);
    } else {
        const double gap = std::round(xDotsPerMm * 6.35);
        if (!(gap >= 0 && gap < double(kMaxExtent))) return Fail("barcode too large");
        box.left = static_cast<double>(barcodeWidth) + gap;
        box.width = static_cast<double>(w);
        box.height = static_cast<double>(std::max(h, barHeight));
    }

    // 9. The turned extent of text and bars.
    const Turn turn(rotation);
    const Box extent = TurnedExtent(turn, box, barcodeWidth, barHeight);
    const int64_t extentWidth = extent.maxX - extent.minX;
    const int64_t extentHeight = extent.maxY - extent.minY;
    const int64_t margins[4] = {opts.marginLeft, opts.marginTop, opts.marginRight,
                                opts.marginBottom};
    // A negative margin moves the drawing out of the image, where it is
    // clipped pixel by pixel.
    // Margins beyond the largest drawing would overflow the image's size.
    for (int64_t m : margins)
        if (m > kMaxExtent) return Fail("margins out of range");
    if (extentWidth > kMaxExtent || extentHeight > kMaxExtent) return Fail("barcode too large");

    // 10. The origin puts the extent at the margins.
    const Pt origin{opts.marginLeft - extent.minX, opts.marginTop - extent.minY};

    // 12. A DIB without a size takes the drawing's; one with a size keeps
    // it. 13. The section, cleared.
    if (const std::string failed = SizeDib(dib, opts, extentWidth, extentHeight); !failed.empty())
        return Fail(failed.c_str());
    std::unique_ptr<dib::DibSection> made;
    dib::DibSection* section = dib->hBitmap;
    if (!section) {
        made = dib::DibSection::Create(&dib->bmi);
        if (!made) return Fail("Failed to create DIB section");
        section = made.get();
        if (!section->bits()) return Fail("NULL == pvBits");
        std::fill_n(section->bits(), section->imageBytes(), uint8_t{0});
    }
    if (CreateBIPalette(&dib->bmi.bmiHeader).empty()) return Fail("Failed to create BI palette");
    Bits bits(*section);

    // 11 and 14. The printable line; 15. the bars.
    if (const char* failed = DrawPrintableLine(bits, turn, origin, font, line, box, rotation))
        return Fail(failed);
    DrawBars(bits, code, turn, origin, moduleWidth, barHeight, blackGain);

    // 16. Negative.
    if (opts.negative) bits.Invert();

    // 17. The DIB keeps the section.
    if (made) {
        dib->hBitmap = made.release();
        dib->pBits = dib->hBitmap->bits();
    }
    if (layout) {
        layout->face = face;
        layout->fontHeight = fontHeight;
        layout->textHeight = static_cast<int32_t>(textPixels);
        layout->moduleWidth = code.moduleWidth;
        layout->barHeight = code.barHeight;
        layout->barcodeWidth = static_cast<int32_t>(barcodeWidth);
        layout->symbols = code.symbolCount;
        layout->originX = static_cast<int32_t>(origin.x);
        layout->originY = static_cast<int32_t>(origin.y);
    }
    LogLine("BarCodeInDIB %s%s\r\n", "", "Finished OK");
    return 1;
}

} // namespace barcode
