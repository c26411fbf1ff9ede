// The row conversions of the build the processor runs (every build under
// the test's variants) against the formulas they stand for, one sample at a
// time: rows of every length up to past two vector steps, noise and the
// extreme samples, both inversion choices, full and half chroma.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "jpeg_colour.h"

namespace jpegcodec {
namespace {

// Kind 0 draws the full range 0 to 255, kind 1 only 0 or 255 so that sums reach the clamps, and
// any other kind 0 to 2, where zero samples are frequent.
std::vector<uint8_t> row(uint32_t n, std::mt19937& random, int kind) {
    std::vector<uint8_t> v(n);
    std::uniform_int_distribution<int> any(0, 255);
    for (auto& x : v)
        x = static_cast<uint8_t>(kind == 0   ? any(random)
                                 : kind == 1 ? (any(random) % 2) * 255
                                             : any(random) % 3);
    return v;
}

TEST(JpegColour, YccRowsFollowTheirFormula) {
    // The seed is fixed, so a failure comes back with the same samples on the same standard
    // library.
    std::mt19937 random(3);
    for (uint32_t width = 1; width <= 70; ++width)
        for (int kind = 0; kind < 3; ++kind)
            for (bool half : {false, true})
                for (bool keep : {false, true}) {
                    // Half chroma rounds up so that an odd width has a sample for its last pixel:
                    // width 5 has 3, and x = 4 reads index 2.
                    const uint32_t chroma = half ? (width + 1) / 2 : width;
                    const auto y = row(width, random, kind), cb = row(chroma, random, kind),
                               cr = row(chroma, random, kind);
                    // One byte more than the row needs; it must still hold 0xA5 after the
                    // conversion.
                    std::vector<uint8_t> out(3 * width + 1, 0xA5);
                    convertYcc(y.data(), cb.data(), cr.data(), half, keep, out.data(), width);
                    for (uint32_t x = 0; x < width; ++x) {
                        const uint32_t c = half ? x / 2 : x;
                        const int m = keep ? y[x] : 255 - y[x];
                        // When the samples are not kept, 255 - cb - 127 is 128 - cb, the centred
                        // chroma with its sign turned, which is why the formulas below subtract
                        // where the usual ones add.
                        const int b = (keep ? cb[c] : 255 - cb[c]) - 127;
                        const int r = (keep ? cr[c] : 255 - cr[c]) - 127;
                        const int luma = 255 - m;
                        // Each product is shifted on its own, and the shift rounds towards minus
                        // infinity. Not kept, y = 100 and cr = 228 give luma 100 and r = -100;
                        // -143600 >> 10 is -141, so red is 241. Merging green's two shifts could
                        // change its result by one.
                        const int expected[3] = {
                            std::clamp(luma - ((1436 * r) >> 10), 0, 255),
                            std::clamp(luma + ((352 * b) >> 10) + ((731 * r) >> 10), 0, 255),
                            std::clamp(luma - ((1815 * b) >> 10), 0, 255)};
                        for (int k = 0; k < 3; ++k)
                            ASSERT_EQ(out[3 * x + k], expected[k])
                                << "width " << width << " x " << x << " half " << half << " keep "
                                << keep;
                    }
                    ASSERT_EQ(out[3 * width], 0xA5) << "written past the row, width " << width;
                }
}

TEST(JpegColour, RgbRowsFollowTheirFormula) {
    std::mt19937 random(4);
    // Every non-zero sample brings its own rounding half of 512, a zero sample none, so the sum is
    // not rounded just once.
    auto product = [](int c, int i) { return i == 0 ? 0 : c * i + 512; };
    for (uint32_t width = 1; width <= 70; ++width)
        for (int kind = 0; kind < 3; ++kind)
            for (bool invert : {false, true}) {
                const auto px = row(3 * width, random, kind);
                std::vector<int16_t> y(width + 1, 99), cb(width + 1, 99), cr(width + 1, 99);
                rgbToPlanes(px.data(), y.data(), cb.data(), cr.data(), width, invert);
                for (uint32_t x = 0; x < width; ++x) {
                    const int r = px[3 * x], g = px[3 * x + 1], b = px[3 * x + 2];
                    // White gives luma (1024 * 255 + 3 * 512) >> 10 = 256, and pure blue gives 128
                    // + 128 = 256 in the second plane, so the clamp is needed.
                    const int values[3] = {
                        (product(306, r) + product(601, g) + product(117, b)) >> 10,
                        (b + 1) / 2 - ((product(173, r) + product(339, g)) >> 10) + 128,
                        (r + 1) / 2 - ((product(429, g) + product(83, b)) >> 10) + 128};
                    const int16_t* planes[3] = {y.data(), cb.data(), cr.data()};
                    for (int k = 0; k < 3; ++k) {
                        const int limited = std::clamp(values[k], 0, 255);
                        // Inversion comes after the clamp and before centring, which keeps both
                        // choices within -128 to 127: white luma is stored as 127, or inverted as
                        // -128.
                        ASSERT_EQ(planes[k][x], (invert ? 255 - limited : limited) - 128)
                            << "width " << width << " x " << x << " plane " << k;
                    }
                }
                ASSERT_EQ(y[width], 99);
                ASSERT_EQ(cb[width], 99);
                ASSERT_EQ(cr[width], 99);
            }
}

// The flag has opposite senses in the two calls: true keeps the samples in convertGrey but inverts
// them in greyToPlane. A sample of 10 gives 10 and 117 with true, 245 and -118 with false.
TEST(JpegColour, GreyRowsAreInvertedOrKept) {
    std::mt19937 random(5);
    for (uint32_t width = 1; width <= 70; ++width)
        for (bool flag : {false, true}) {
            const auto px = row(width, random, 0);
            std::vector<uint8_t> out(width);
            std::vector<int16_t> plane(width);
            convertGrey(px.data(), flag, out.data(), width);
            greyToPlane(px.data(), plane.data(), width, flag);
            for (uint32_t x = 0; x < width; ++x) {
                ASSERT_EQ(out[x], flag ? px[x] : 255 - px[x]);
                ASSERT_EQ(plane[x], (flag ? 255 - px[x] : px[x]) - 128);
            }
        }
}

} // namespace
} // namespace jpegcodec
