#pragma once
// Display geometry of the viewer: orientation codes and their tables, the fit
// zoom, the scroll unit, click zooming, the crop rectangle and the status
// texts of the measuring tools. Plain arithmetic, no window.
#include <cstdint>
#include <string>

namespace platescope {

// Orientation bits: 1 reverses the image's columns, 2 its rows, 4 exchanges
// the axes (applied after the reversals).
enum : int { kOrientMirrorX = 1, kOrientFlipY = 2, kOrientSwap = 4 };

int RotateOrientation(int code); // a quarter turn counter-clockwise on the screen
int MirrorOrientation(int code); // the screen's horizontal axis reversed
int FlipOrientation(int code);   // the screen's vertical axis reversed
// The orientation an image opens with: rotation 0..3 (0, 90, 180, 270 degrees).
int InitialOrientation(int rotation, bool mirror, bool flip);

struct ImageShape {
    uint32_t width = 0;
    uint32_t height = 0;
    double dpiX = 0; // horizontal resolution (image columns)
    double dpiY = 0; // vertical resolution (image rows)
    // Rows per inch over columns per inch; 1 when either is unknown.
    double Ratio() const { return dpiX > 0 && dpiY > 0 ? dpiY / dpiX : 1.0; }
};

struct DisplaySize {
    double width = 0;
    double height = 0;
};

DisplaySize DisplaySizeOf(const ImageShape& image, double zoom, int orientation);
double FitZoom(const ImageShape& image, int orientation, int clientW, int clientH);
// Display pixels per scroll-bar position: no range exceeds 32767 positions.
int ScrollUnit(double displayW, double displayH);
// The zoom limits: at least 16 display pixels on the longer side, at most 8.
double MinZoom(const ImageShape& image, int orientation);
constexpr double kMaxZoom = 8.0;
// A click: 1.5 times in, or 2/3 out with Shift or Ctrl, within the limits.
double ClickZoom(const ImageShape& image, int orientation, double zoom, bool out);

// Client (display) point to image pixel and back for a given geometry.
struct View {
    ImageShape image;
    double zoom = 1.0;
    int orientation = 0;
    int scrollX = 0;
    int scrollY = 0;
};
struct PointD {
    double x = 0;
    double y = 0;
};
// The image column and row under a client point (not clamped).
PointD ClientToImage(const View& v, double cx, double cy);
// The client position of an image column and row's top-left corner.
PointD ImageToClient(const View& v, double ix, double iy);

// Crop rectangle in image pixels, left <= right and top <= bottom.
struct CropRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const CropRect&) const = default;
};
struct CropMm {
    bool valid = false;
    double left = 0, top = 0, right = 0, bottom = 0;
};
CropMm CropToMm(const CropRect& r, bool valid, const ImageShape& image);
// The stored millimetres on this image; the middle half when the restored
// right edge or bottom is 0 or not inside the image (`inside`, when given,
// is then false). The left and top edges are taken as they come.
CropRect CropFromMm(const CropMm& mm, const ImageShape& image, bool* inside = nullptr);
CropRect MiddleHalf(const ImageShape& image);

// The magnification on screen in percent: the image's vertical resolution
// times the zoom over the screen's vertical resolution.
double MagnificationPercent(double imageDpiY, double zoom, double screenDpiY);
// The window's title: the image's path and its magnification, or the
// program's name alone without an image.
std::string ViewerTitle(const std::string& path, double imageDpiY, double zoom, double screenDpiY);
// Edge flags under the pointer.
enum : int { kEdgeLeft = 1, kEdgeRight = 2, kEdgeTop = 4, kEdgeBottom = 8 };
int CropEdgesAt(const CropRect& r, double col, double row, double zoom, double ratio);
// Moves the flagged edges to the pointer's column and row (only inside the
// image); edges that pass each other are exchanged and the flags follow.
void DragCropEdges(CropRect& r, int& flags, double col, double row, const ImageShape& image);

// Status texts. units: 0 millimetres, 1 inches, 2 points, 3 pixels.
std::string UnitName(int units);
int UnitFromName(const std::string& name);
std::string FormatLength(double pixels, double dpi, int units);
// kind 1 zoom band, 2 measure rectangle.
std::string RectangleText(int kind, double col0, double row0, double col1, double row1,
                          const ImageShape& image, int units);
double AngleDegrees(double dx, double dy);
std::string AngleText(double dx, double dy);
std::string CropText(const CropRect& r, const ImageShape& image, int units);

// Cursor choice: 0 arrow, 138 zoom in, 139 zoom out, and the sizing arrows.
enum class Cursor { Arrow, ZoomIn, ZoomOut, SizeWE, SizeNS, SizeNWSE, SizeNESW };
Cursor ChooseCursor(bool imageOpen, int keys, bool cropMode, int edges, int orientation);

} // namespace platescope
