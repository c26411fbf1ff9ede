#pragma once
// The overview's arithmetic: the whole image fitted into a small window, the
// outline of the part the main view shows, and a click turned into the image
// point on which the main view is centred.
#include "platescope/geometry.h"

namespace platescope {

inline constexpr int kOverviewSize = 200;

// Overview pixels per unzoomed display pixel: the whole image fits a window
// of w by h.
double OverviewFactor(const ImageShape& image, int orientation, int w, int h);

struct RectD {
    double left = 0, top = 0, right = 0, bottom = 0;
};
// The part of the image the main view `v` shows, as overview pixels (ordered).
RectD OverviewVisibleRect(const View& v, int clientW, int clientH, int overviewW, int overviewH);

// The image point (column, row) under an overview click.
PointD OverviewClickToImage(const ImageShape& image, int orientation, int overviewW, int overviewH,
                            double x, double y);

// The scroll position that puts the image point in the middle of the client
// area of the main view (never below 0).
void CentreOnImagePoint(const View& v, int clientW, int clientH, double column, double row,
                        int& scrollX, int& scrollY);

} // namespace platescope
