/*
 * Measures how much of a spot of about one millimetre under the pointer is covered, per colour
 * channel. MeasureDotPercentage first checks that the render has passed the pointer, then maps the
 * pointer to an image pixel, lays the spot around it and reads those rows from the source rather
 * than from the screen. One-bit images are measured by counting bits, others by averaging sample
 * bytes. DotText joins the results into one line, which SplitDotLines takes apart again.
 */
#include "platescope/dot_percentage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace platescope {

namespace {

// Halves go upward for negative values too: 2.5 gives 3 and -2.5 gives -2. The limits keep the
// conversion to int within range.
int RoundHalfUp(double v) {
    const double r = std::floor(v + 0.5);
    if (r < -2e9) return -2000000000;
    if (r > 2e9) return 2000000000;
    return static_cast<int>(r);
}

std::vector<std::string> ChannelNames(int photometric) {
    switch (photometric) {
    case 0:
    case 1:
        return {"Black"};
    case 2:
        return {"Red", "Green", "Blue"};
    case 5:
        return {"Cyan", "Magenta", "Yellow", "Black"};
    default:
        return {"Value"};
    }
}

} // namespace

// With the flip bit set progress runs towards smaller lines, so the comparison turns round. The
// line equal to the progress counts as not yet drawn in both directions.
bool RenderPassedPointer(int orientation, int furthestProgress, int pointerLine) {
    if (orientation & kOrientFlipY) return pointerLine > furthestProgress;
    return pointerLine < furthestProgress;
}

// Undoes the view from the screen inwards: scroll, axis exchange, scale, then mirror and flip. The
// result may lie outside the image, and the return value tells whether it does not.
bool PointerToImage(const View& v, double px, double py, int& column, int& row) {
    const double ratio = v.image.Ratio();
    double dx = px + v.scrollX, dy = py + v.scrollY;
    if (v.orientation & kOrientSwap) std::swap(dx, dy);
    column = RoundHalfUp(dx / (ratio * v.zoom));
    row = RoundHalfUp(dy / v.zoom);
    // These are pixel indices, hence the extra 1: in a width of 100, column 0 mirrors to 99.
    if (v.orientation & kOrientMirrorX) column = static_cast<int>(v.image.width) - 1 - column;
    if (v.orientation & kOrientFlipY) row = static_cast<int>(v.image.height) - 1 - row;
    return column >= 0 && row >= 0 && static_cast<uint32_t>(column) < v.image.width &&
           static_cast<uint32_t>(row) < v.image.height;
}

void DotArea(const ImageShape& image, int column, int row, int& left, int& top, int& right,
             int& bottom) {
    // Dots per inch over 25.4 are pixels per millimetre, and half of that goes to each side. At
    // 254 dpi the half is 5, so column 100 gives 95 to 105, both ends included; near a border the
    // spot is cut off.
    const double hx = image.dpiX / 25.4 / 2, hy = image.dpiY / 25.4 / 2;
    auto clamp = [](int v, uint32_t size) {
        return std::max(0, std::min(v, static_cast<int>(size) - 1));
    };
    left = clamp(RoundHalfUp(column - hx), image.width);
    right = clamp(RoundHalfUp(column + hx), image.width);
    top = clamp(RoundHalfUp(row - hy), image.height);
    bottom = clamp(RoundHalfUp(row + hy), image.height);
}

bool DotNeedsWaiting(const SourceInfo& info, uint64_t pixels) {
    // Both conditions are needed: 99 pixels never ask for waiting, 100 do unless the compression
    // is 1.
    return info.compression != 1 && pixels > 99;
}

DotMeasure MeasureDotPercentage(ImageSource& source, const View& v, bool invert, double px,
                                double py, int furthestProgress) {
    DotMeasure m;
    const SourceInfo info = source.Info();
    // Mend: with the axes exchanged the render's progress counts output
    // columns, not rows, so the pointer's client column is what is compared
    // with it; its row would be measured against a column count.
    const int line = static_cast<int>(std::floor((v.orientation & kOrientSwap) ? px : py));
    if (!RenderPassedPointer(v.orientation, furthestProgress, line)) {
        m.outcome = DotMeasure::Outcome::NotRendered;
        return m;
    }
    if (info.width == 0 || info.height == 0 || !PointerToImage(v, px, py, m.column, m.row)) {
        m.outcome = DotMeasure::Outcome::Outside;
        return m;
    }
    DotArea(v.image, m.column, m.row, m.left, m.top, m.right, m.bottom);
    const uint64_t cols = static_cast<uint64_t>(m.right - m.left + 1);
    m.pixels = cols * static_cast<uint64_t>(m.bottom - m.top + 1);
    // The mask complements the samples when exactly one of invert and photometric 1 holds;
    // together they cancel. With photometric 1 alone a byte of 0 therefore counts as full
    // coverage.
    const uint8_t x = (invert != (info.photometric == 1)) ? 0xFF : 0x00;
    const std::vector<std::string> names = ChannelNames(info.photometric);
    std::vector<uint8_t> buf;
    if (info.bitsPerSample == 1) {
        // Pixels are packed eight to a byte, so whole bytes are read: left 10 and right 21 need
        // bytes 1 and 2.
        const uint64_t first = static_cast<uint64_t>(m.left) / 8;
        const uint64_t last = static_cast<uint64_t>(m.right) / 8;
        buf.resize(last - first + 1);
        uint64_t count = 0;
        for (int row = m.top; row <= m.bottom; ++row) {
            m.error = source.ReadRow(0, static_cast<uint32_t>(row), first,
                                     static_cast<uint32_t>(buf.size()), buf.data());
            if (m.error) {
                m.outcome = DotMeasure::Outcome::ReadError;
                return m;
            }
            for (size_t i = 0; i < buf.size(); ++i) {
                uint8_t b = buf[i] ^ x;
                // The outer bytes hold neighbours of the spot. For left 10 the mask 3F keeps
                // pixels 10 to 15, for right 21 the mask FC keeps 16 to 21, together the 12
                // wanted. When the spot lies within one byte both masks apply to it.
                if (i == 0) b &= static_cast<uint8_t>(0xFF >> (m.left % 8));
                if (i + 1 == buf.size()) b &= static_cast<uint8_t>(0xFF << (7 - m.right % 8));
                count += static_cast<uint64_t>(std::popcount(b));
            }
        }
        m.channels.push_back({names[0], static_cast<double>(count) / m.pixels * 100.0});
    } else {
        // The channels come from the photometric; a pixel's further samples
        // (an extra alpha, say) are read over but not measured.
        const uint32_t spp = info.planar ? 1 : std::max<uint32_t>(1, info.samplesPerPixel);
        const uint32_t channels = std::min<uint32_t>(spp, static_cast<uint32_t>(names.size()));
        // Each sample is taken as one byte, so cols * spp is the length of a row of the spot.
        buf.resize(cols * spp);
        std::vector<uint64_t> sums(channels, 0);
        for (int row = m.top; row <= m.bottom; ++row) {
            m.error =
                source.ReadRow(0, static_cast<uint32_t>(row), static_cast<uint64_t>(m.left) * spp,
                               static_cast<uint32_t>(buf.size()), buf.data());
            if (m.error) {
                m.outcome = DotMeasure::Outcome::ReadError;
                return m;
            }
            for (size_t i = 0; i < buf.size(); i += spp)
                for (uint32_t c = 0; c < channels; ++c)
                    sums[c] += static_cast<uint8_t>(buf[i + c] ^ x);
        }
        // The percentage is the mean sample over 255: two pixels of 255 and 0 give 50.
        for (uint32_t c = 0; c < channels; ++c)
            m.channels.push_back(
                {names[c], static_cast<double>(sums[c]) / 255.0 / m.pixels * 100.0});
    }
    m.outcome = DotMeasure::Outcome::Measured;
    return m;
}

std::string DotText(const DotMeasure& m) {
    std::string out;
    for (const DotChannel& c : m.channels) {
        char item[96];
        std::snprintf(item, sizeof item, "%s %.2f%%", c.name.c_str(), c.percent);
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

std::vector<std::string> SplitDotLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',') {
            lines.push_back(cur);
            cur.clear();
            ++i; // the blank after the comma
            continue;
        }
        cur += text[i];
    }
    // Empty text still yields one empty line, so the result is never an empty list.
    if (!cur.empty() || lines.empty()) lines.push_back(cur);
    return lines;
}

// Gives the size of a millimetre at this zoom and says whether it is worth outlining: 254 dpi at
// zoom 1 makes 10 and passes, at zoom 0.5 it makes 5 and does not.
bool DotOutline(const ImageShape& image, double zoom, double& w, double& h) {
    w = image.dpiX * zoom / 25.4;
    h = image.dpiY * zoom / 25.4;
    return w > 8 || h > 8;
}

} // namespace platescope
