/*
 * Holds the arithmetic between image pixels, the scrolled and zoomed client area, and lengths in
 * real units. An orientation code from 0 to 7 combines an axis exchange with a mirror and a flip
 * of the image's own axes, and the conversions in both directions apply these in opposite order.
 * Crop rectangles stay in image pixels, so zooming, scrolling or turning the view does not change
 * them. The rest derives zoom limits, texts and cursors from the same values. Nothing here keeps
 * state between calls.
 */
#include "platescope/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platescope {

namespace {
// Each table gives the code after one action as seen on the screen. Four rotations return to the
// start: 0, 5, 3, 6, 0. Mirroring swaps 0 with 1 but 4 with 6, because with exchanged axes the
// screen's horizontal runs along the image's vertical.
constexpr int kRotate[8] = {5, 4, 7, 6, 2, 3, 0, 1};
constexpr int kMirror[8] = {1, 0, 3, 2, 6, 7, 4, 5};
constexpr int kFlip[8] = {2, 3, 0, 1, 5, 4, 7, 6};
// Rows are quarter turns, columns are plain, flipped, mirrored and both. The entries agree with
// applying kRotate first and then kMirror and kFlip: one turn gives 5, and mirrored 7.
constexpr int kInitial[4][4] = {{0, 2, 1, 3}, {5, 4, 7, 6}, {3, 1, 2, 0}, {6, 7, 4, 5}};
const char* const kUnitNames[4] = {"millimetres", "inches", "points", "pixels"};
} // namespace

int RotateOrientation(int code) {
    // The mask keeps the index inside the table for any int.
    return kRotate[code & 7];
}
int MirrorOrientation(int code) {
    return kMirror[code & 7];
}
int FlipOrientation(int code) {
    return kFlip[code & 7];
}
int InitialOrientation(int rotation, bool mirror, bool flip) {
    return kInitial[rotation & 3][(mirror ? 2 : 0) + (flip ? 1 : 0)];
}

DisplaySize DisplaySizeOf(const ImageShape& image, double zoom, int orientation) {
    const double w = image.width * zoom * image.Ratio();
    const double h = image.height * zoom;
    if (orientation & kOrientSwap) return {h, w};
    return {w, h};
}

// With exchanged axes the client width limits the image height. An image of 1000 by 500 at ratio
// 1, turned into a client of 500 by 500, gives 1 and 0.5, and the smaller one makes both sides
// fit. A side of zero length yields 1 instead of a division by zero.
double FitZoom(const ImageShape& image, int orientation, int clientW, int clientH) {
    const double wr = image.width * image.Ratio();
    const double h = image.height;
    double zx, zy;
    if (orientation & kOrientSwap) {
        zx = h > 0 ? clientW / h : 1.0;
        zy = wr > 0 ? clientH / wr : 1.0;
    } else {
        zx = wr > 0 ? clientW / wr : 1.0;
        zy = h > 0 ? clientH / h : 1.0;
    }
    return std::min(zx, zy);
}

// Finds the smallest whole step that brings the larger extent to 32767 or less: 100000 needs 4,
// which makes 25000.
int ScrollUnit(double displayW, double displayH) {
    const double m = std::max(displayW, displayH);
    return std::max(1, static_cast<int>(std::ceil(m / 32767.0)));
}

double MinZoom(const ImageShape& image, int orientation) {
    const DisplaySize d = DisplaySizeOf(image, 1.0, orientation);
    const double m = std::max(d.width, d.height);
    // At this zoom the longer side measures 16 pixels, so a side of 4000 allows 0.004. An image
    // without size gives the largest zoom, which avoids dividing by zero.
    return m > 0 ? 16.0 / m : kMaxZoom;
}

// The two factors are reciprocal, so a click in and a click out return to the same zoom unless a
// limit intervened. The upper limit is applied last and wins if an image is so small that its
// minimum lies above it.
double ClickZoom(const ImageShape& image, int orientation, double zoom, bool out) {
    double z = out ? zoom * 2.0 / 3.0 : zoom * 1.5;
    z = std::max(z, MinZoom(image, orientation));
    return std::min(z, kMaxZoom);
}

// The exact inverse of ImageToClient, with fractions kept. At width 100, zoom 2, ratio 1 and
// scroll 10, client x 30 is column 20, or 80 when mirrored.
PointD ClientToImage(const View& v, double cx, double cy) {
    const double zx = v.zoom * v.image.Ratio();
    const double dx = v.scrollX + cx;
    const double dy = v.scrollY + cy;
    double col, row;
    if (v.orientation & kOrientSwap) {
        row = dx / v.zoom;
        col = dy / zx;
    } else {
        col = dx / zx;
        row = dy / v.zoom;
    }
    // Positions here are points on a continuous scale, not pixel indices, so the mirror maps 0 to
    // the full width without subtracting 1.
    if (v.orientation & kOrientMirrorX) col = v.image.width - col;
    if (v.orientation & kOrientFlipY) row = v.image.height - row;
    return {col, row};
}

PointD ImageToClient(const View& v, double col, double row) {
    const double zx = v.zoom * v.image.Ratio();
    // Mirror and flip work in image pixels and must come before the scaling and the scroll.
    if (v.orientation & kOrientMirrorX) col = v.image.width - col;
    if (v.orientation & kOrientFlipY) row = v.image.height - row;
    if (v.orientation & kOrientSwap) return {row * v.zoom - v.scrollX, col * zx - v.scrollY};
    return {col * zx - v.scrollX, row * v.zoom - v.scrollY};
}

CropMm CropToMm(const CropRect& r, bool valid, const ImageShape& image) {
    CropMm mm;
    mm.valid = valid;
    // A missing resolution is replaced by 1 so that the divisions stay defined; CropFromMm does
    // the same, which lets a crop survive the way there and back.
    const double dx = image.dpiX > 0 ? image.dpiX : 1, dy = image.dpiY > 0 ? image.dpiY : 1;
    mm.left = r.left / dx * 25.4;
    mm.right = r.right / dx * 25.4;
    mm.top = r.top / dy * 25.4;
    mm.bottom = r.bottom / dy * 25.4;
    return mm;
}

CropRect MiddleHalf(const ImageShape& image) {
    // The factor 3ull widens the product to 64 bits, so large sizes do not overflow. A width of
    // 1000 gives 250 to 750.
    return {static_cast<int>(image.width / 4), static_cast<int>(image.height / 4),
            static_cast<int>(image.width * 3ull / 4), static_cast<int>(image.height * 3ull / 4)};
}

CropRect CropFromMm(const CropMm& mm, const ImageShape& image, bool* insideOut) {
    const double dx = image.dpiX > 0 ? image.dpiX : 1, dy = image.dpiY > 0 ? image.dpiY : 1;
    auto px = [](double v, double dpi) {
        const double p = std::round(v * dpi / 25.4);
        // Limiting before the cast matters, because converting a double outside the range of int
        // is undefined.
        return p < -1e9 ? -1000000000 : p > 1e9 ? 1000000000 : static_cast<int>(p);
    };
    CropRect r{px(mm.left, dx), px(mm.top, dy), px(mm.right, dx), px(mm.bottom, dy)};
    const bool inside = r.right > 0 && r.bottom > 0 &&
                        r.right <= static_cast<int64_t>(image.width) &&
                        r.bottom <= static_cast<int64_t>(image.height);
    if (insideOut) *insideOut = inside;
    // A crop from another, larger image may not fit this one; the middle half then stands in, and
    // insideOut tells the caller which of the two it got.
    return inside ? r : MiddleHalf(image);
}

double MagnificationPercent(double imageDpiY, double zoom, double screenDpiY) {
    // Written as a negation so that a NaN is turned away as well as zero and negative values.
    if (!(screenDpiY > 0)) return 0;
    return imageDpiY * zoom / screenDpiY * 100.0;
}

std::string ViewerTitle(const std::string& path, double imageDpiY, double zoom, double screenDpiY) {
    if (path.empty()) return "platescope";
    const double pct = MagnificationPercent(imageDpiY, zoom, screenDpiY);
    // Three significant figures at least, a whole number from 100 % on.
    const int decimals = pct >= 100 ? 0 : pct >= 10 ? 1 : pct >= 1 ? 2 : 3;
    char text[64];
    // For example 250 prints as 250, 33.333 as 33.3 and 0.5 as 0.500.
    std::snprintf(text, sizeof text, "%.*f", decimals, pct);
    return "platescope - " + path + " (" + text + "%)";
}

int CropEdgesAt(const CropRect& r, double col, double row, double zoom, double ratio) {
    // The grab distance is four screen pixels turned into image pixels and cut to a whole number:
    // 8 at zoom 0.5, 1 at zoom 3, with ratio 1.
    const int nearX = static_cast<int>(4.0 / (zoom * ratio));
    const int nearY = static_cast<int>(4.0 / zoom);
    int f = 0;
    if (std::fabs(col - r.left) <= nearX) f |= kEdgeLeft;
    if (std::fabs(col - r.right) <= nearX) f |= kEdgeRight;
    if (std::fabs(row - r.top) <= nearY) f |= kEdgeTop;
    if (std::fabs(row - r.bottom) <= nearY) f |= kEdgeBottom;
    // In a crop so narrow that both opposite edges are within reach the choice would be arbitrary,
    // so neither is taken.
    if ((f & (kEdgeLeft | kEdgeRight)) == (kEdgeLeft | kEdgeRight)) f &= ~(kEdgeLeft | kEdgeRight);
    if ((f & (kEdgeTop | kEdgeBottom)) == (kEdgeTop | kEdgeBottom)) f &= ~(kEdgeTop | kEdgeBottom);
    return f;
}

void DragCropEdges(CropRect& r, int& flags, double col, double row, const ImageShape& image) {
    // While the pointer is off the image along one axis, the edges of that axis stay where they
    // are.
    const bool colIn = col >= 0 && col < image.width;
    const bool rowIn = row >= 0 && row < image.height;
    const int c = static_cast<int>(col), w = static_cast<int>(row);
    if (colIn && (flags & kEdgeLeft)) r.left = c;
    if (colIn && (flags & kEdgeRight)) r.right = c;
    if (rowIn && (flags & kEdgeTop)) r.top = w;
    if (rowIn && (flags & kEdgeBottom)) r.bottom = w;
    // Keeps left at or below right when an edge is dragged across its opposite. With 10 to 20 and
    // the left edge pulled to 25 the crop becomes 20 to 25, and the flag changes to the right edge
    // so that the drag goes on with the edge under the pointer.
    if (r.left > r.right) {
        std::swap(r.left, r.right);
        if (flags & (kEdgeLeft | kEdgeRight)) flags ^= kEdgeLeft | kEdgeRight;
    }
    if (r.top > r.bottom) {
        std::swap(r.top, r.bottom);
        if (flags & (kEdgeTop | kEdgeBottom)) flags ^= kEdgeTop | kEdgeBottom;
    }
}

std::string UnitName(int units) {
    return kUnitNames[(units >= 0 && units < 4) ? units : 0];
}

int UnitFromName(const std::string& name) {
    std::string lower;
    for (char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < 4; ++i)
        if (lower == kUnitNames[i]) return i;
    return 0;
}

std::string FormatLength(double pixels, double dpi, int units) {
    char buf[64];
    // Without a resolution real lengths cannot be worked out, so the text falls back to pixels. At
    // 300 dpi, 150 pixels read 0.500 in, 36.0 pt or 12.70 mm.
    if (dpi <= 0) units = 3;
    switch (units) {
    case 1:
        std::snprintf(buf, sizeof buf, "%.3f in", pixels / dpi);
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "%.1f pt", pixels / dpi * 72.0);
        break;
    case 3:
        std::snprintf(buf, sizeof buf, "%lld px", static_cast<long long>(pixels));
        break;
    default:
        std::snprintf(buf, sizeof buf, "%.2f mm", pixels / dpi * 25.4);
        break;
    }
    return buf;
}

std::string RectangleText(int kind, double col0, double row0, double col1, double row1,
                          const ImageShape& image, int units) {
    // x and y are the band's start point (where the drag began), whichever way it goes.
    const double w = std::fabs(col1 - col0), h = std::fabs(row1 - row0);
    return std::string(kind == 1 ? "Zoom" : "Measure") + ": x " +
           FormatLength(col0, image.dpiX, units) + ", y " + FormatLength(row0, image.dpiY, units) +
           ", width " + FormatLength(w, image.dpiX, units) + ", height " +
           FormatLength(h, image.dpiY, units);
}

double AngleDegrees(double dx, double dy) {
    // Measured from straight up and growing anticlockwise, with y running downwards: a line to the
    // left gives 90, one to the right gives -90 and so 270.
    double a = std::atan2(-dx, -dy) * 180.0 / 3.14159265358979323846;
    if (a < 0) a += 360.0;
    return a;
}

std::string AngleText(double dx, double dy) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "Angle: %.1f degrees", AngleDegrees(dx, dy));
    return buf;
}

std::string CropText(const CropRect& r, const ImageShape& image, int units) {
    return "Crop: x " + FormatLength(r.left, image.dpiX, units) + ", y " +
           FormatLength(r.top, image.dpiY, units) + ", width " +
           FormatLength(r.right - r.left, image.dpiX, units) + ", height " +
           FormatLength(r.bottom - r.top, image.dpiY, units);
}

Cursor ChooseCursor(bool imageOpen, int keys, bool cropMode, int edges, int orientation) {
    if (!imageOpen) return Cursor::Arrow;
    const bool swap = (orientation & kOrientSwap) != 0;
    if (cropMode && edges) {
        const bool h = edges & (kEdgeLeft | kEdgeRight), v = edges & (kEdgeTop | kEdgeBottom);
        if (h && v) {
            const bool nwse =
                (edges == (kEdgeLeft | kEdgeTop)) || (edges == (kEdgeRight | kEdgeBottom));
            if (nwse) return swap ? Cursor::SizeNESW : Cursor::SizeNWSE;
            return swap ? Cursor::SizeNWSE : Cursor::SizeNESW;
        }
        // Edges are named in image axes. Once the axes are exchanged a left or right edge lies
        // horizontally on the screen, so it needs the vertical sizing cursor.
        if (h) return swap ? Cursor::SizeNS : Cursor::SizeWE;
        return swap ? Cursor::SizeWE : Cursor::SizeNS;
    }
    return keys & 3 ? Cursor::ZoomOut : Cursor::ZoomIn;
}

} // namespace platescope
