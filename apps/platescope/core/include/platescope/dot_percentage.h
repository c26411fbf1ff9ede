#pragma once
// The dot percentage: ink coverage over about one millimetre square round
// the pointer, read from the image row by row, and the texts and outline
// that show it.
#include <cstdint>
#include <string>
#include <vector>

#include "platescope/geometry.h"
#include "platescope/render.h"

namespace platescope {

struct DotChannel {
    std::string name;
    double percent = 0;
};

struct DotMeasure {
    enum class Outcome { Measured, NotRendered, Outside, ReadError };
    Outcome outcome = Outcome::Outside;
    int column = 0; // image point under the pointer
    int row = 0;
    int left = 0, top = 0, right = 0, bottom = 0; // measured area, inclusive
    uint64_t pixels = 0;
    std::vector<DotChannel> channels;
    int error = 0;
};

// True when the render has passed the pointer's client row (its column when
// the axes are exchanged): progress runs down from the top, or up from the
// bottom when the rows are reversed.
bool RenderPassedPointer(int orientation, int furthestProgress, int pointerLine);

// The image pixel under a client point (rounded half up), false outside the
// image.
bool PointerToImage(const View& v, double px, double py, int& column, int& row);

// The measured area round an image point, clipped to the image.
void DotArea(const ImageShape& image, int column, int row, int& left, int& top, int& right,
             int& bottom);

// Whether the waiting text goes out before measuring (a compressed image
// and more than 99 pixels to read).
bool DotNeedsWaiting(const SourceInfo& info, uint64_t pixels);

// Measures round the client point (px, py). `furthestProgress` is the
// furthest line the main render reached.
DotMeasure MeasureDotPercentage(ImageSource& source, const View& v, bool invert, double px,
                                double py, int furthestProgress);

// "Black 49.47%" items joined with ", ".
std::string DotText(const DotMeasure& m);
inline constexpr const char* kDotWaiting = "Measuring...";
inline constexpr const char* kDotWindowTitle = "Image Dot Percentage";

// The window's lines: the text split at every comma, the character after
// each comma skipped.
std::vector<std::string> SplitDotLines(const std::string& text);

// The outline round the measuring point in display pixels; false when it is
// too small to draw (neither side above 8).
bool DotOutline(const ImageShape& image, double zoom, double& w, double& h);

} // namespace platescope
