// The KxImage calls over PixIO2.
#include <gtest/gtest.h>

#include <cmath>

#include "lowres/PixKx.h"
#include "platetest/temp.h"

namespace {

using namespace PixKxNS;

// Small positive values come back as reduced fractions. A value fits as long as its truncated
// whole part does: -2147483648.5 truncates to INT32_MIN and is kept, while 2147483648.0 is one
// past INT32_MAX and gives 0 over 1.
TEST(DoubleToRational, GivesFractions) {
    struct Case {
        double value;
        int32_t n, d;
    };
    const Case cases[] = {
        {2540.0, 2540, 1},
        {0.5, 1, 2},
        {0.25, 1, 4},
        {1200.5, 2401, 2},
        {72.0, 72, 1},
        {1.0 / 3, 1, 3},
        {0.0, 0, 1},
        {2147483647.0, INT32_MAX, 1},
        // A negative value: its whole part, truncated, over 1.
        {-5.0, -5, 1},
        {-2.5, -2, 1},
        {-72.75, -72, 1},
        {-0.5, 0, 1},
        {-2147483648.0, INT32_MIN, 1},
        {-2147483648.5, INT32_MIN, 1},
        // What no 32-bit whole part holds.
        {NAN, 0, 1},
        {INFINITY, 0, 1},
        {-INFINITY, 0, 1},
        {2147483648.0, 0, 1},
        {-2147483649.0, 0, 1},
        {1e12, 0, 1},
        {-1e12, 0, 1},
    };
    for (const Case& c : cases) {
        // No row expects -7, so a call that leaves either output unwritten fails, also in the rows
        // that expect 0 over 1.
        int32_t n = -7, d = -7;
        DoubleToRational(c.value, &n, &d);
        EXPECT_EQ(n, c.n) << c.value;
        EXPECT_EQ(d, c.d) << c.value;
    }
}

// The reading tests get their input from MakeTiff, so the same layer is exercised in both
// directions and the expected values follow from what is written there.
class KxImageOverPixIO2 : public ::testing::Test {
protected:
    // An 8 x 2 grey TIFF at 72 dpi made through the layer itself.
    std::string MakeTiff() {
        const std::string path = dir_.file("grey.tif");
        KxImageT out = KxImageCreate(nullptr, nullptr);
        // Mode 2 opens for writing; the reading tests pass 1. The checks are EXPECT because
        // gtest's ASSERT macros need a function that returns void, and this one returns the path.
        EXPECT_EQ(KxImageOpen(out, path.c_str(), 2, 1, 0), 0);
        EXPECT_EQ(KxImageSetWidthPixels(out, 8), 0);
        EXPECT_EQ(KxImageSetHeightPixels(out, 2), 0);
        EXPECT_EQ(KxImageSetBitsPerSample(out, 8), 0);
        EXPECT_EQ(KxImageSetSamplesPerPixel(out, 1), 0);
        EXPECT_EQ(KxImageSetResolutionDPI(out, 72.0, 72.0), 0);
        EXPECT_EQ(KxImageSetPhotoMetric(out, 1), 0);
        uint8_t rows[16];
        for (int i = 0; i < 16; ++i)
            rows[i] = static_cast<uint8_t>(i * 10);
        uint32_t written = 0;
        // Both lines go out in one call: 2 lines of 8 one-byte pixels are 16 bytes.
        EXPECT_EQ(KxImageWrite(out, rows, 16, &written), 0);
        EXPECT_EQ(KxImageCloseHandle(out), 0);
        return path;
    }
    platetest::TempDir dir_{"pixkx"};
};

// A refused call gives 2006 and leaves the handle usable: the same image goes through several bad
// calls and still closes with 0.
TEST_F(KxImageOverPixIO2, RefusesBadArgumentsWithoutTouchingTheLibrary) {
    const std::string path = MakeTiff();
    KxImageT image = KxImageCreate(nullptr, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(KxImageOpen(image, path.c_str(), 4, 0, 0), 2006);
    EXPECT_EQ(KxImageOpen(image, path.c_str(), 1, 9, 0), 2006);
    // The path names a real TIFF, so only the bad arguments can have stopped the two calls above;
    // the library's image must still be unopened.
    EXPECT_EQ(PixIO2IsOpen(image->image), 0);
    EXPECT_EQ(KxImageOpen(nullptr, path.c_str(), 1, 0, 0), 2006);
    uint8_t* line = nullptr;
    EXPECT_EQ(KxImageGetNextLine(nullptr, &line), 2006);
    EXPECT_EQ(KxImageGetNextLine(image, nullptr), 2006);
    for (const int32_t mode : {0, 5})
        EXPECT_EQ(KxImageSeek(image, 0, mode), 2006) << mode;
    // Without an image each call answers within its own return type: a width of 0, the code 2006
    // as an unsigned number, a file handle of -1, a null name. Closing null counts as success.
    EXPECT_EQ(KxImageGetWidth(nullptr), 0u);
    EXPECT_EQ(KxImagePixelsToBits(nullptr, 10), 2006u);
    EXPECT_EQ(KxImageGetFileHandle(nullptr), -1);
    EXPECT_EQ(KxImageGetName(nullptr), nullptr);
    EXPECT_EQ(KxImageCloseHandle(nullptr), 0);
    EXPECT_EQ(KxImageCloseHandle(image), 0);
}

// Reading from an image opened with mode 2 gives its own code, 20, not the 2006 of a bad argument,
// and the caller's pointer keeps its null.
TEST_F(KxImageOverPixIO2, ANextLineOnAWriteOnlyImageGives20) {
    KxImageT image = KxImageCreate(nullptr, nullptr);
    ASSERT_EQ(KxImageOpen(image, dir_.file("out.tif").c_str(), 2, 1, 0), 0);
    uint8_t* line = nullptr;
    EXPECT_EQ(KxImageGetNextLine(image, &line), 20);
    EXPECT_EQ(line, nullptr);
    // Nothing was written: the library reports the missing data on close.
    EXPECT_EQ(KxImageCloseHandle(image), 2079);
}

TEST_F(KxImageOverPixIO2, ReadsLinesAndResolution) {
    const std::string path = MakeTiff();
    KxImageT image = KxImageCreate(nullptr, nullptr);
    ASSERT_EQ(KxImageOpen(image, path.c_str(), 1, 0, 0), 0);
    EXPECT_EQ(KxImageGetWidth(image), 8u);
    EXPECT_EQ(KxImageGetDepth(image), 2u);
    // 8 pixels of one 8-bit sample make 64 bits.
    EXPECT_EQ(KxImageGetBitsPerLine(image), 64u);
    int32_t x = 0, y = 0;
    EXPECT_EQ(KxImageGetResPPMetre(image, &x, &y), 0);
    // 72 dots per inch over 0.0254 metres per inch is 2834.6, so the result is rounded; truncation
    // would give 2834.
    EXPECT_EQ(x, 2835);
    EXPECT_EQ(y, 2835);
    // Either axis may be left out by passing null.
    EXPECT_EQ(KxImageGetResPPMetre(image, nullptr, &y), 0);
    int32_t xn = 0, xd = 0, yn = 0, yd = 0, unit = 0;
    EXPECT_EQ(KxImageGetRes(image, &xn, &xd, &yn, &yd, &unit), 0);
    EXPECT_EQ(xn, 72);
    EXPECT_EQ(xd, 1);
    // 2 is the TIFF resolution unit for inches, so 72 over 1 reads as dots per inch.
    EXPECT_EQ(unit, 2);

    uint8_t* line = nullptr;
    ASSERT_EQ(KxImageGetNextLine(image, &line), 0);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line[1], 10);
    uint8_t* again = line;
    ASSERT_EQ(KxImageGetNextLine(image, &again), 0);
    EXPECT_EQ(again, line); // the handle's own buffer
    EXPECT_EQ(line[0], 80);
    // The image has two lines; the third read reports 2007, and the handle still closes normally.
    EXPECT_EQ(KxImageGetNextLine(image, &again), 2007);
    EXPECT_EQ(KxImageCloseHandle(image), 0);
}

} // namespace
