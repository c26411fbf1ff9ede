/*
 * Checks the driver's small calculations with fixed inputs: placing and measuring rectangles,
 * millimetres to pixels, merging bit rows, and the rule for which systems may lock memory. Most
 * tests are tables, where a new case is one more row. The last test differs, as it changes options
 * of the shared libraries for the whole process and then sets them again itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "KxImage.h"
#include "KxMessageQueue.h"
#include "kxlist.h"
#include "ptcore.h"
#include "ptscsi_fixture.h"

namespace {

// Turns a rectangle into an array that the test macros can compare and print, in the order y0, x0,
// y1, x1, which is also the order of the braces in the tables.
std::array<int32_t, 4> quad(const PtRect& r) {
    return {r.y0, r.x0, r.y1, r.x1};
}

// Far alignment counts the offset back from the far edge: 500 - 100 - 10 = 390. Centring halves
// what is left and drops the remainder: (1001 - 100) / 2 = 450. With both flags the offset is
// taken off before halving: (1000 - 100 - 10) / 2 = 445. The sum of the edges is what gets halved,
// towards zero, so -11 gives -5 and not -6.
TEST(LayoutTest, PlaceRectTable) {
    struct Case {
        const char* what;
        int32_t yoff, xoff;
        PtRect container;
        int32_t width, depth;
        uint32_t flags;
        PtRect expect;
    } cases[] = {
        {"centre y", 0, 0, {0, 0, 1001, 100}, 10, 100, kPtCentreY, {450, 0, 550, 10}},
        {"far y", 10, 0, {0, 0, 500, 100}, 10, 100, kPtFarY, {390, 0, 490, 10}},
        {"plain", 5, 7, {20, 30, 500, 600}, 10, 100, 0, {25, 37, 125, 47}},
        {"centre y far offset",
         10,
         0,
         {0, 0, 1000, 100},
         10,
         100,
         kPtCentreY | kPtFarY,
         {445, 0, 545, 10}},
        {"centre x", 0, 0, {0, 0, 10, 1001}, 100, 10, kPtCentreX, {0, 450, 10, 550}},
        {"far x", 0, 10, {0, 0, 10, 500}, 100, 10, kPtFarX, {0, 390, 10, 490}},
        {"negative halves truncate",
         0,
         0,
         {-11, -11, 0, 0},
         0,
         0,
         kPtCentreX | kPtCentreY,
         {-5, -5, -5, -5}},
    };
    for (const Case& c : cases) {
        PtRect r;
        PlaceRect(c.yoff, c.xoff, c.container, c.width, c.depth, c.flags, &r);
        EXPECT_EQ(quad(r), quad(c.expect)) << c.what;
    }
}

TEST(LayoutTest, ConversionsAndSizes) {
    EXPECT_EQ(MmToPixels(25.4, 600, 1), 600);
    // 600 / 25.4 is 23.6, so the result is rounded to the nearest pixel. The third argument
    // divides the resolution, as in 2400 / 2 = 1200 for one inch.
    EXPECT_EQ(MmToPixels(1.0, 600, 1), 24);
    EXPECT_EQ(MmToPixels(25.4, 2400, 2), 1200);
    EXPECT_EQ(MmToPixels(0.0, 600, 1), 0);
    // Sizes count both end pixels, so equal edges give 1, and reversed edges work too: 20 to 5 is
    // 16 rows.
    EXPECT_EQ(RectWidth(PtRect{0, 10, 0, 10}), 1);
    EXPECT_EQ(RectDepth(PtRect{20, 0, 5, 0}), 16);
    PtRect u;
    UnionRectPixels({-5, 10, 20, 30}, {0, -3, 40, 25}, &u);
    EXPECT_EQ(quad(u), quad(PtRect{-5, -3, 40, 30}));
    PtRectMm m;
    UnionRectMm({1.5, 2, 3, 4}, {0.5, 3, 2, 8}, &m);
    EXPECT_DOUBLE_EQ(m.y0, 0.5);
    EXPECT_DOUBLE_EQ(m.x0, 2);
    EXPECT_DOUBLE_EQ(m.y1, 3);
    EXPECT_DOUBLE_EQ(m.x1, 8);
}

// Bit 0 is the top bit of a byte, and bits outside the range keep their value. With source 0xA0,
// the bits 1, 0, 1 meet destination bits 6, 7 and 8, so only bit 7 is cleared and the first byte
// becomes 0xFE. A source offset of 13 is taken as 8, the start of byte 1.
TEST(LayoutTest, AndMergeBitsOverAByteBoundary) {
    struct Case {
        std::vector<uint8_t> dest;
        uint32_t dest_bit;
        std::vector<uint8_t> src;
        uint32_t src_bit, bits;
        std::vector<uint8_t> expect;
    } cases[] = {
        // Three bits from bit 6: the last two of byte 0 and the first of byte 1.
        {{0xFF, 0xFF}, 6, {0x00}, 0, 3, {0xFC, 0x7F}},
        {{0xFF, 0xFF}, 6, {0xA0}, 0, 3, {0xFE, 0xFF}},
        // The source's low three offset bits are not used.
        {{0xFF, 0xFF}, 6, {0xFF, 0x00}, 13, 3, {0xFC, 0x7F}},
        {{0x0F}, 0, {0xFF}, 0, 8, {0x0F}},
        {{0xFF, 0xFF, 0xFF}, 4, {0x0F, 0xF0}, 0, 12, {0xF0, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d = c.dest;
        EXPECT_EQ(AndMergeBits(d.data(), c.dest_bit, c.src.data(), c.src_bit, c.bits), d.data());
        EXPECT_EQ(d, c.expect) << c.dest_bit << "/" << c.bits;
    }
}

// Among these rows NT 5 and NT 4 with service pack 6 are refused. The other rows, a null version
// and the system running the test are allowed.
TEST(LayoutTest, CanLockWorkingSetByVersion) {
    struct Case {
        uint32_t platform, major;
        uint16_t sp;
        int expect;
    } cases[] = {
        {kPtPlatformNt, 5, 0, 0},
        {kPtPlatformNt, 6, 0, 1},
        {kPtPlatformNt, 4, 6, 0},
        {kPtPlatformNt, 4, 5, 1},
        {1, 4, 0, 1},
        {kPtPlatformOther, 5, 0, 1},
    };
    for (const Case& c : cases) {
        PtOsVersion v;
        v.platform = c.platform;
        v.major = c.major;
        v.service_pack_major = c.sp;
        EXPECT_EQ(CanLockWorkingSet(&v), c.expect) << c.platform << " " << c.major << " " << c.sp;
    }
    EXPECT_EQ(CanLockWorkingSet(nullptr), 1);
    const PtOsVersion here = PtCurrentOsVersion();
    EXPECT_EQ(CanLockWorkingSet(&here), 1);
}

TEST(LayoutTest, OsVersionReportOnThisPlatformIsHeaderAndFooter) {
    pttest::LogCapture log;
    kxsup::KxDBSetLevel(1);
    const PtOsVersion here = PtCurrentOsVersion();
    LogOsVersion(&here);
    EXPECT_EQ(log.lines(), "================== OS Information ==================\r\n"
                           "====================================================\r\n");
}

} // namespace

namespace {

// The driver's forms of the shared libraries are switched on together.
TEST(DriverForms, SwitchOnTheLibrariesOptions) {
    PtUseDriverLibraryForms();
    // Each setter returns the value it replaces, so these calls read what the switch put in and at
    // the same time replace it for later tests.
    const uint32_t minimum = KxImageSetOutputLineMinimum(0);
    const uint32_t options = KxImageSetOptions(0);
    const bool trace = KxLegacyCommsNS::VdSetTrace(true);
    kxsup::KxAppendListSetDriverForm(false);
    EXPECT_EQ(minimum, 524288u);
    EXPECT_EQ(options, KX_IMAGE_OPTION_PLAIN_DUMMY_OPEN | KX_IMAGE_OPTION_LAST_LINE_FIRST);
    EXPECT_FALSE(trace);
}

} // namespace
