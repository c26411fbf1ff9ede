#include "platescope/overview.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platescope {

double OverviewFactor(const ImageShape& image, int orientation, int w, int h) {
    const DisplaySize d = DisplaySizeOf(image, 1.0, orientation);
    if (!(d.width > 0) || !(d.height > 0)) return 1.0;
    return std::min(w / d.width, h / d.height);
}

RectD OverviewVisibleRect(const View& v, int clientW, int clientH, int overviewW, int overviewH) {
    const double f = OverviewFactor(v.image, v.orientation, overviewW, overviewH);
    // Mends an outline in the wrong place: the scroll positions and the
    // client size are display pixels, which already hold the resolution ratio
    // and the exchange of the axes of a swapped image. Dividing the
    // horizontal ones by zoom * ratio and exchanging them again drew the
    // outline too narrow (or too wide) on an image whose two resolutions
    // differ, and across the wrong axes on a swapped one; divided by the zoom
    // alone, on both axes, they are display pixels at zoom 1, as the fit
    // factor takes them. A zoom of 0 (no render yet) counts as 1 instead of
    // dividing by zero.
    const double z = v.zoom > 0 ? v.zoom : 1.0;
    RectD r;
    r.left = v.scrollX / z * f;
    r.top = v.scrollY / z * f;
    r.right = (v.scrollX + clientW) / z * f;
    r.bottom = (v.scrollY + clientH) / z * f;
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);
    return r;
}

PointD OverviewClickToImage(const ImageShape& image, int orientation, int overviewW, int overviewH,
                            double x, double y) {
    const double f = OverviewFactor(image, orientation, overviewW, overviewH);
    if (orientation & kOrientSwap) std::swap(x, y);
    const double wd = image.width * f * image.Ratio();
    const double hd = image.height * f;
    double m = wd > 0 ? x / wd : 0;
    double o = hd > 0 ? y / hd : 0;
    if (orientation & kOrientMirrorX) m = 1 - m;
    if (orientation & kOrientFlipY) o = 1 - o;
    return {image.width * m, image.height * o};
}

void CentreOnImagePoint(const View& v, int clientW, int clientH, double column, double row,
                        int& scrollX, int& scrollY) {
    View at0 = v;
    at0.scrollX = at0.scrollY = 0;
    const PointD d = ImageToClient(at0, column, row);
    auto clampInt = [](double p) {
        return p <= 0 ? 0 : p >= 2e9 ? 2000000000 : static_cast<int>(std::lround(p));
    };
    scrollX = clampInt(d.x - clientW / 2.0);
    scrollY = clampInt(d.y - clientH / 2.0);
}

} // namespace platescope
