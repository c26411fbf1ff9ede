// Reductions of synthetic grey, RGB, CMYK and 1-bit images checked against
// two oracles: ImageMagick's box scaling (-scale) for averages by integer
// factors, and a plain reference reduction written from the rules for the
// rest (non-integer factors, decimation, crops).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "lowres/LowRes.h"
#include "mem_layer.h"
#include "platetest/temp.h"
#include "reference.h"

namespace {

using namespace lowrestest;

// Fixed start, so a full run repeats the same samples. The tests share it without resetting it, so
// what one test draws depends on which tests ran before it.
uint32_t g_seed = 12345;
int Random() {
    // The unsigned product wraps modulo 2^32, which is well defined. Bits 16 to 30 are returned,
    // giving 0 to 32767, because the low bits of such a generator repeat after short periods.
    g_seed = g_seed * 1103515245u + 12345u;
    return static_cast<int>((g_seed >> 16) & 0x7FFF);
}

bool HaveConvert() {
    // The shell looks the program up with its output thrown away; status 0 means found. Callers
    // skip their test otherwise, so a machine without ImageMagick does not report failures.
    return std::system("command -v convert >/dev/null 2>&1") == 0;
}

// ImageMagick's box scaling of raw 8-bit samples ("gray", "rgb", "cmyk").
std::vector<uint8_t> MagickScale(const std::vector<uint8_t>& raw, const char* format, int32_t w,
                                 int32_t h, int32_t outW, int32_t outH) {
    platetest::TempDir dir("magick");
    const std::string in = dir.file("in.raw"), out = dir.file("out.raw");
    platetest::WriteFile(in, std::string(raw.begin(), raw.end()));
    // Raw samples carry no header, so size, depth and format have to be spelled out. The "!"
    // forces the exact output size; without it convert would keep the aspect ratio, and 21x14
    // could not become 7x2.
    const std::string command = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                                " -depth 8 " + format + ":'" + in + "' -scale " +
                                std::to_string(outW) + "x" + std::to_string(outH) + "! -depth 8 " +
                                format + ":'" + out + "'";
    // An empty vector stands for a failed command; the callers' size comparison turns it into a
    // test failure.
    if (std::system(command.c_str()) != 0) return {};
    const std::string bytes = platetest::ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The samples of separation s of an interleaved image as a plane.
Plane PlaneOfImage(const MemImage& image, int32_t s) {
    const int32_t seps = static_cast<int32_t>(image.spec.size());
    Plane p{image.width, image.height, {}};
    // Reads planes[0] only, so planar images must not be passed in. For RGB 4 pixels wide, x = 2
    // of separation 1 lies at 1 * 4 + 2 = 6 when interleaved by line and at 2 * 3 + 1 = 7 by
    // pixel.
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x)
            p.v.push_back(image.planes[0][static_cast<std::size_t>(y) * image.lineBytes +
                                          (image.interleave == kInterleaveLine ? s * image.width + x
                                                                               : x * seps + s)]);
    return p;
}

// The 1-bit image's pixels as contone samples (set = 255).
Plane Bits(const MemImage& image) {
    Plane p{image.width, image.height, {}};
    // The leftmost pixel is the top bit of its byte: x = 10 tests byte 1 with 0x80 >> 2 = 0x20.
    for (int32_t y = 0; y < image.height; ++y)
        for (int32_t x = 0; x < image.width; ++x)
            p.v.push_back((image.planes[0][static_cast<std::size_t>(y) * image.lineBytes + x / 8] &
                           (0x80 >> (x % 8)))
                              ? 255
                              : 0);
    return p;
}

// Gives each test a freshly reset layer and checks afterwards that no read or write state is left
// and no read asked for more than a line. Tests that loop over cases reset the layer in the loop,
// so there the final check covers the last case.
class Oracle : public ::testing::Test {
protected:
    void SetUp() override {
        MemLayer::Get().Reset();
        LRSsetLogger([](const char*) {});
    }
    void TearDown() override {
        EXPECT_EQ(MemLayer::Get().liveStates, 0);
        EXPECT_FALSE(MemLayer::Get().overread);
        LRSsetLogger(nullptr);
    }
    MemLayer& m = MemLayer::Get();
};

struct MagickCase {
    const char* spec;
    const char* format;
    int32_t w, h, outW, outH;
};

TEST_F(Oracle, IntegerAveragesMatchBoxScaling) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    // The output sizes divide the input sizes exactly, so both sides average the same whole
    // samples: 40x30 to 10x10 has cells of 4 by 3.
    const MagickCase cases[] = {
        {"K", "gray", 40, 30, 10, 10}, {"K", "gray", 21, 14, 7, 2},    {"RGB", "rgb", 24, 16, 8, 8},
        {"RGB", "rgb", 30, 9, 5, 3},   {"CMYK", "cmyk", 20, 20, 5, 4},
    };
    for (const MagickCase& c : cases) {
        m.Reset();
        const int32_t seps = static_cast<int32_t>(std::strlen(c.spec));
        m.in = Contone(c.w, c.h, c.spec, seps > 1 ? kInterleavePixel : kInterleaveNone,
                       [](int32_t, int32_t, int32_t) { return Random() % 256; });
        // StartWrite picks RGB or CMYK by this flag and not by the input's spec, so it has to
        // follow the separation count.
        m.cmykOutput = seps == 4;
        m.outWidth = c.outW;
        m.outHeight = c.outH;
        RunOptions options;
        options.averageRows = options.averageColumns = true;
        const RunResult run = RunEngine(options);
        ASSERT_EQ(run.result, 0) << run.text;
        const std::vector<uint8_t> expected =
            MagickScale(m.in.planes[0], c.format, c.w, c.h, c.outW, c.outH);
        ASSERT_EQ(expected.size(), m.written.size()) << c.spec;
        // The engine's average truncates, so a mean rounded to nearest can be one higher: 10.75
        // gives 10 here and 11 there.
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(m.written[i], expected[i], 1)
                << c.spec << " " << c.w << "x" << c.h << " sample " << i;
    }
}

TEST_F(Oracle, LineartAveragesMatchBoxScaling) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    struct Case {
        int32_t w, h, outW, outH;
    };
    // Factors 2, 4 and 8: the lineart grouping does the columns.
    for (const Case c : {Case{48, 24, 12, 6}, Case{64, 16, 8, 2}, Case{36, 10, 18, 5}}) {
        m.Reset();
        m.in = Lineart(c.w, c.h, [](int32_t, int32_t) { return Random() % 3 == 0; });
        // Rows shrink by the same factor as columns in these cases (48x24 to 12x6 is 4 both ways).
        // Grouping already brings the columns down to the output width, which leaves the rows to
        // average.
        m.outWidth = c.outW;
        m.outHeight = c.outH;
        RunOptions options;
        options.averageRows = options.averageColumns = true;
        const RunResult run = RunEngine(options);
        ASSERT_EQ(run.result, 0) << run.text;
        const std::vector<uint8_t> expected =
            MagickScale(Bits(m.in).v, "gray", c.w, c.h, c.outW, c.outH);
        ASSERT_EQ(expected.size(), m.written.size());
        // A group of n of f pixels is 256 / f * n - 1, up to one level below
        // its mean, before the truncating average.
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(m.written[i], expected[i], 2) << c.w << "x" << c.h << " sample " << i;
    }
}

// A cropW or cropH of 0 stands for the full width or height, and one flag turns averaging on for
// rows and columns together.
struct ReferenceCase {
    const char* what;
    const char* spec;
    int32_t interleave;
    int32_t w, h, outW, outH;
    bool average;
    int32_t cropX = 0, cropY = 0, cropW = 0, cropH = 0;
};

class ReferenceReduction : public Oracle, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(ReferenceReduction, MatchesThePlainReduction) {
    const ReferenceCase& c = GetParam();
    const int32_t seps = static_cast<int32_t>(std::strlen(c.spec));
    m.in = Contone(c.w, c.h, c.spec, c.interleave,
                   [](int32_t, int32_t, int32_t) { return Random() % 256; });
    m.cmykOutput = seps == 4;
    m.outWidth = c.outW;
    m.outHeight = c.outH;
    RunOptions options;
    options.averageRows = options.averageColumns = c.average;
    options.cropX = c.cropX;
    options.cropY = c.cropY;
    options.cropWidth = c.cropW;
    options.cropHeight = c.cropH;
    const RunResult run = RunEngine(options);
    ASSERT_EQ(run.result, 0) << run.text;
    // The output is interleaved by pixel without padding even when the input comes in lines or
    // planes, so its size follows from the output dimensions and the separation count.
    ASSERT_EQ(m.written.size(), static_cast<std::size_t>(c.outW) * c.outH * seps);
    const int32_t cw = c.cropW ? c.cropW : c.w, ch = c.cropH ? c.cropH : c.h;
    for (int32_t s = 0; s < seps; ++s) {
        Plane full = c.interleave == kInterleavePlanes ? Plane{c.w, c.h, m.in.planes[s]}
                                                       : PlaneOfImage(m.in, s);
        // The crop is cut out before the reduction because the factors come from its size: "grey
        // crop averaged" takes 22 columns to 7, not 40 to 7.
        Plane crop{cw, ch, {}};
        for (int32_t y = 0; y < ch; ++y)
            for (int32_t x = 0; x < cw; ++x)
                crop.v.push_back(full.at(c.cropX + x, c.cropY + y));
        const Plane expected = Reduce(crop, c.outW, c.outH, c.average);
        // Exact equality is asked for here, as Reduce has to follow the engine's own choice of
        // cells and rounding. Sample s of pixel i is at i * seps + s, so the last RGB sample of
        // pixel 3 is byte 11.
        for (int32_t i = 0; i < c.outW * c.outH; ++i)
            ASSERT_EQ(m.written[static_cast<std::size_t>(i) * seps + s], expected.v[i])
                << c.what << " separation " << s << " sample " << i;
    }
}

// In each case the output width does not divide the input or crop width (37 to 10, crop 22 to 7),
// so cells of different widths occur. The third value is the interleave, and all four kinds
// appear.
INSTANTIATE_TEST_SUITE_P(
    Contone, ReferenceReduction,
    ::testing::Values(
        ReferenceCase{"grey decimated", "K", 0, 37, 23, 10, 7, false},
        ReferenceCase{"grey averaged", "K", 0, 37, 23, 10, 7, true},
        ReferenceCase{"rgb decimated", "RGB", 1, 29, 31, 9, 13, false},
        ReferenceCase{"rgb averaged", "RGB", 1, 29, 31, 9, 13, true},
        ReferenceCase{"cmyk averaged", "CMYK", 1, 17, 11, 5, 4, true},
        ReferenceCase{"cmyk planes averaged", "CMYK", 3, 17, 11, 5, 4, true},
        ReferenceCase{"rgb planes decimated", "RGB", 3, 17, 11, 6, 4, false},
        ReferenceCase{"grey crop averaged", "K", 0, 40, 30, 7, 6, true, 5, 3, 22, 19},
        ReferenceCase{"rgb crop decimated", "RGB", 1, 40, 30, 7, 6, false, 9, 11, 17, 13},
        ReferenceCase{"cmyk crop averaged", "CMYK", 1, 25, 25, 4, 4, true, 3, 2, 13, 21},
        ReferenceCase{"rgb lines averaged", "RGB", 2, 23, 19, 7, 5, true},
        ReferenceCase{"cmyk lines crop decimated", "CMYK", 2, 30, 20, 6, 5, false, 7, 4, 20, 15}));

struct LineartCase {
    const char* what;
    int32_t w, h, outW, outH;
    bool average;
    int32_t cropX = 0, cropY = 0, cropW = 0, cropH = 0;
};

class LineartReduction : public Oracle, public ::testing::WithParamInterface<LineartCase> {};

// The expected output is built in two stages: pixels are first grouped into 8-bit samples by a
// power of two, then the samples go through the same Reduce as contone images.
TEST_P(LineartReduction, GroupsThenReduces) {
    const LineartCase& c = GetParam();
    m.in = Lineart(c.w, c.h, [](int32_t, int32_t) { return Random() % 2 == 0; });
    m.outWidth = c.outW;
    m.outHeight = c.outH;
    RunOptions options;
    options.averageRows = options.averageColumns = c.average;
    options.cropX = c.cropX;
    options.cropY = c.cropY;
    options.cropWidth = c.cropW;
    options.cropHeight = c.cropH;
    const RunResult run = RunEngine(options);
    ASSERT_EQ(run.result, 0) << run.text;
    const int32_t cw = c.cropW ? c.cropW : c.w, ch = c.cropH ? c.cropH : c.h;
    const int32_t ratio = cw / c.outW;
    // The largest of 1, 2, 4 and 8 that does not exceed the whole-number ratio: 45 to 6 has ratio
    // 7 and factor 4, 13 to 1 has factor 8, and 19 to 12 has factor 1.
    const int32_t factor = ratio < 2 ? 1 : ratio < 4 ? 2 : ratio < 8 ? 4 : 8;
    const Plane bits = Bits(m.in);
    // Rounded up so that a part-filled last group still gets a sample: 13 pixels by 8 give (13 +
    // 7) / 8 = 2.
    Plane grouped{(cw + factor - 1) / factor, ch, {}};
    for (int32_t y = 0; y < ch; ++y) {
        // Groups are counted from the crop's first column, not from a byte border. With cropX 11
        // and factor 8 the first group is columns 11 to 18, which spans two input bytes.
        std::vector<bool> line;
        for (int32_t x = 0; x < cw; ++x)
            line.push_back(bits.at(c.cropX + x, c.cropY + y) != 0);
        const std::vector<uint8_t> samples = Group(line, factor);
        grouped.v.insert(grouped.v.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(m.written, Reduce(grouped, c.outW, c.outH, c.average).v) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Bits, LineartReduction,
    ::testing::Values(LineartCase{"width 13, factor 8 pad", 13, 9, 1, 3, true},
                      LineartCase{"width 45 decimated", 45, 20, 6, 7, false},
                      LineartCase{"width 45 averaged", 45, 20, 6, 7, true},
                      LineartCase{"width 100 factor 4", 100, 33, 19, 10, true},
                      LineartCase{"width 19 factor 1", 19, 5, 12, 5, true},
                      LineartCase{"crop off the byte grid", 70, 40, 5, 6, true, 11, 7, 45, 30},
                      LineartCase{"crop decimated", 70, 40, 9, 4, false, 3, 13, 37, 17}));

} // namespace
