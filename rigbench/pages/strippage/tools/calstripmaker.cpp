// calstripmaker: writes the strip page's default test image, a 1-bit Group 4
// TIFF at 2540 dpi the size of the default strip (100 x 10 mm): ten patches
// of a 175 lpi round-dot screen from 5 % to 95 % along the fast scan, each
// with a solid bar and a tick at its start, so that each power's strip shows
// how the laser holds highlights and shadows.
//   calstripmaker OUT.TIF
#include <cmath>
#include <cstdio>
#include <memory>

#include "dibkit/dib_section.h"
#include "dibkit/dibkit.h"

namespace {

constexpr int kDpi = 2540;
constexpr int kWidth = 10000; // 100 mm
constexpr int kHeight = 1000; // 10 mm
constexpr int kPatches = 10;
constexpr double kLpi = 175.0;

// The screen's spot function at 45 degrees: a value in [0, 1) per pixel;
// the pixel is inked when it lies below the patch's tint.
double Spot(int x, int y) {
    const double cell = kDpi / kLpi;
    const double c = std::cos(M_PI / 4), s = std::sin(M_PI / 4);
    const double u = (x * c + y * s) / cell, v = (-x * s + y * c) / cell;
    const double fu = u - std::floor(u) - 0.5, fv = v - std::floor(v) - 0.5;
    // Round dots growing from the cell's centre.
    return std::min(0.999, std::sqrt(fu * fu + fv * fv) / std::sqrt(0.5));
}

bool Inked(int x, int y) {
    const int patch = x * kPatches / kWidth;
    const int inPatch = x - patch * kWidth / kPatches;
    if (inPatch < 20) return y < 150;    // the patch's tick
    if (y >= kHeight - 100) return true; // the solid bar along the bottom
    const double tint = 0.05 + 0.10 * patch;
    return Spot(x, y) * Spot(x, y) < tint; // the dot's area grows with the tint
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: calstripmaker OUT.TIF\n");
        return 1;
    }
    const int32_t perMetre = static_cast<int32_t>(std::lround(kDpi / 0.0254));
    dib::BITMAPINFO* info = CreateDIBInfo(kWidth, -kHeight, 1, perMetre, perMetre);
    if (!info) return 1;
    std::unique_ptr<dib::DibSection> section = dib::DibSection::Create(info);
    HKXDIB image = section ? CreateKxDIB(info, section->bits(), section.get()) : nullptr;
    DisposeDIBInfo(info);
    if (!image) return 1;
    dib::DibSection* bits = section.release();
    // As the DIB writer stores a 1-bit image, a set bit is ink.
    for (uint32_t row = 0; row < bits->rows(); ++row) {
        uint8_t* line = bits->scanLine(row);
        for (int x = 0; x < kWidth; ++x)
            if (Inked(x, static_cast<int>(row))) line[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    const uint32_t white = 0xFFFFFF;
    constexpr uint32_t kGroup4Tiff = 4;
    const int32_t saved = SaveDIB2(argv[1], image, kGroup4Tiff, nullptr, &white, 2, 0);
    DisposeKxDIB(image);
    if (!saved) {
        std::fprintf(stderr, "calstripmaker: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
