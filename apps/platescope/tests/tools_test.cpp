// The dot percentage, the overview's arithmetic, the printed page, the
// printer record, the Configuration rules and the Image info texts, all
// against images made here in memory.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platescope/colour_table.h"
#include "platescope/configuration.h"
#include "platescope/dot_percentage.h"
#include "platescope/image_info.h"
#include "platescope/overview.h"
#include "platescope/printing.h"
#include "platescope/settings.h"
#include "platetest/temp.h"

using namespace platescope;

namespace {

class Source : public ImageSource {
public:
    SourceInfo info;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<uint32_t> rowsRead;

    SourceInfo Info() override { return info; }
    int ReadRow(uint32_t plane, uint32_t row, uint64_t first, uint32_t count,
                uint8_t* out) override {
        // Logged for plane 0 alone, so a planar image does not enter each row once per channel.
        // The entry is made before the range check, so a refused read is logged too.
        if (plane == 0) rowsRead.push_back(row);
        if (plane >= planes.size() || row >= info.height || first + count > info.bytesPerLine)
            return 2080;
        std::memcpy(out, planes[plane].data() + row * info.bytesPerLine + first, count);
        return 0;
    }
    void SetBit(uint32_t x, uint32_t y, bool on) {
        uint8_t& b = planes[0][y * info.bytesPerLine + x / 8];
        if (on)
            b |= uint8_t(0x80 >> (x % 8));
        else
            b &= uint8_t(~(0x80 >> (x % 8)));
    }
    bool Bit(uint32_t x, uint32_t y) const {
        return (planes[0][y * info.bytesPerLine + x / 8] >> (7 - x % 8)) & 1;
    }
};

Source Bits(uint32_t w, uint32_t h, double dpi, int photometric = 0) {
    Source s;
    s.info = {w, h, 1, 1, photometric, false, 1, dpi, dpi, (w + 7) / 8};
    s.planes.assign(1, std::vector<uint8_t>(s.info.bytesPerLine * h, 0));
    return s;
}

Source Bytes(uint32_t w, uint32_t h, uint32_t spp, int photometric, bool planar, double dpi) {
    Source s;
    s.info = {w, h, 8, spp, photometric, planar, 1, dpi, dpi, planar ? w : w * spp};
    s.planes.assign(planar ? spp : 1, std::vector<uint8_t>(s.info.bytesPerLine * h, 0));
    return s;
}

View ViewOf(const Source& s, double zoom = 1.0, int orientation = 0) {
    View v;
    v.image = {s.info.width, s.info.height, s.info.dpiX, s.info.dpiY};
    v.zoom = zoom;
    v.orientation = orientation;
    return v;
}

// Columns 0 to 999 black on a 2400 dpi min-is-white plate.
Source HalfBlackPlate(int photometric = 0) {
    Source s = Bits(2000, 300, 2400, photometric);
    // The left half gets one bits when these are ink and zero bits when they are white, so both
    // photometrics give the same picture and the same percentages.
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 2000; ++x)
            s.SetBit(x, y, (x < 1000) == (photometric == 0));
    return s;
}

} // namespace

TEST(DotPercentage, MeasuresAMillimetreRoundThePointer) {
    // Half a millimetre at 2400 dpi is 47.24 pixels, taken as 47 on each side of the pointer:
    // columns 953 to 1047, both included, are 95, of which 953 to 999 are black. 47 / 95 is
    // 49.47%, and inverted 48 / 95 is 50.53%. At pointer 10 the area runs from 0 to 57.
    struct Case {
        int photometric;
        bool invert;
        double px, py;
        int left, top, right, bottom;
        const char* text;
    } cases[] = {
        {0, false, 1000, 150, 953, 103, 1047, 197, "Black 49.47%"},
        {1, false, 1000, 150, 953, 103, 1047, 197, "Black 49.47%"},
        {0, true, 1000, 150, 953, 103, 1047, 197, "Black 50.53%"},
        // Within half a millimetre of the edges the area is clipped.
        {0, false, 10, 10, 0, 0, 57, 57, "Black 100.00%"},
        {0, false, 1999, 299, 1952, 252, 1999, 299, "Black 0.00%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Source s = HalfBlackPlate(c.photometric);
        const DotMeasure m = MeasureDotPercentage(s, ViewOf(s), c.invert, c.px, c.py, 10000);
        ASSERT_EQ(m.outcome, DotMeasure::Outcome::Measured);
        EXPECT_EQ(m.left, c.left);
        EXPECT_EQ(m.top, c.top);
        EXPECT_EQ(m.right, c.right);
        EXPECT_EQ(m.bottom, c.bottom);
        EXPECT_EQ(m.pixels, uint64_t(c.right - c.left + 1) * uint64_t(c.bottom - c.top + 1));
        EXPECT_EQ(DotText(m), c.text);
    }
}

TEST(DotPercentage, FollowsTheOrientationAndTheRenderProgress) {
    Source s = HalfBlackPlate();
    // Mirrored: the black half is on the right of the screen.
    DotMeasure m = MeasureDotPercentage(s, ViewOf(s, 1.0, kOrientMirrorX), false, 999, 150, 1000);
    ASSERT_EQ(m.outcome, DotMeasure::Outcome::Measured);
    // Display column 999 of 2000 is image column 1999 - 999 = 1000, so the measured area and the
    // percentage are those of the plain view.
    EXPECT_EQ(m.column, 1000);
    EXPECT_EQ(DotText(m), "Black 49.47%");
    // Exchanged axes: the screen's rows are the image's columns.
    m = MeasureDotPercentage(s, ViewOf(s, 1.0, kOrientSwap), false, 150, 1000, 1000);
    EXPECT_EQ(m.column, 1000);
    EXPECT_EQ(m.row, 150);

    // Drawing downwards, progress is the number of rows done, so row 150 needs 151. Flipped, it
    // counts down and the rows below it are done, so 149 is enough and 150 is not. -1 and
    // 0x7FFFFFFF mean nothing drawn yet in the two directions. Row 400 is outside the 300 rows
    // however far the drawing has come.
    struct Case {
        int orientation;
        int progress;
        double py;
        DotMeasure::Outcome outcome;
    } cases[] = {
        {0, 151, 150, DotMeasure::Outcome::Measured},
        {0, 150, 150, DotMeasure::Outcome::NotRendered},
        {0, -1, 0, DotMeasure::Outcome::NotRendered},
        {kOrientFlipY, 149, 150, DotMeasure::Outcome::Measured},
        {kOrientFlipY, 150, 150, DotMeasure::Outcome::NotRendered},
        {kOrientFlipY, 0x7FFFFFFF, 150, DotMeasure::Outcome::NotRendered},
        {0, 100000, 400, DotMeasure::Outcome::Outside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orientation << " " << c.progress << " " << c.py);
        // The cases share s, so the log is emptied first. A pointer that is outside or not yet
        // drawn has to be turned down before a row is read.
        s.rowsRead.clear();
        m = MeasureDotPercentage(s, ViewOf(s, 1.0, c.orientation), false, 500, c.py, c.progress);
        EXPECT_EQ(m.outcome, c.outcome);
        if (c.outcome != DotMeasure::Outcome::Measured) {
            EXPECT_TRUE(s.rowsRead.empty());
        }
    }
}

TEST(DotPercentage, ChannelsByPhotometric) {
    // 254 dpi makes 10 pixels a millimetre, so the area round (50, 50) stays clear of the edges.
    // The channels are uniform: 51 / 255 is 20%, and the untouched blue is 0%.
    Source rgb = Bytes(100, 100, 3, 2, false, 254);
    for (size_t i = 0; i < rgb.planes[0].size(); i += 3) {
        rgb.planes[0][i] = 255;
        rgb.planes[0][i + 1] = 51;
    }
    DotMeasure m = MeasureDotPercentage(rgb, ViewOf(rgb), false, 50, 50, 1000);
    EXPECT_EQ(DotText(m), "Red 100.00%, Green 20.00%, Blue 0.00%");

    // For a planar image only the first plane is measured: 102 / 255 = 40% cyan. The black plane
    // is filled to show that it does not enter the text.
    Source cmyk = Bytes(100, 100, 4, 5, true, 254);
    std::fill(cmyk.planes[0].begin(), cmyk.planes[0].end(), 102);
    std::fill(cmyk.planes[3].begin(), cmyk.planes[3].end(), 255);
    m = MeasureDotPercentage(cmyk, ViewOf(cmyk), false, 50, 50, 1000);
    EXPECT_EQ(DotText(m), "Cyan 40.00%");

    Source chunky = Bytes(100, 100, 4, 5, false, 254);
    for (size_t i = 0; i < chunky.planes[0].size(); i += 4)
        chunky.planes[0][i + 3] = 255;
    m = MeasureDotPercentage(chunky, ViewOf(chunky), false, 50, 50, 1000);
    EXPECT_EQ(DotText(m), "Cyan 0.00%, Magenta 0.00%, Yellow 0.00%, Black 100.00%");

    // A further sample of each pixel (an extra alpha) is read over, not
    // measured as a channel of its own.
    struct Extra {
        uint32_t spp;
        int photometric;
        const char* text;
    } extras[] = {
        {4, 2, "Red 100.00%, Green 20.00%, Blue 0.00%"},
        {5, 5, "Cyan 100.00%, Magenta 20.00%, Yellow 0.00%, Black 0.00%"},
        {2, 1, "Black 100.00%"},
    };
    for (const Extra& e : extras) {
        SCOPED_TRACE(e.text);
        Source s = Bytes(100, 100, e.spp, e.photometric, false, 254);
        for (size_t i = 0; i < s.planes[0].size(); i += e.spp) {
            // Grey min-is-black measures 255 - v: its ink is black at 0.
            s.planes[0][i] = e.photometric == 1 ? 0 : 255;
            if (e.spp > 2) s.planes[0][i + 1] = 51;
            // Written last, at the end of the pixel. With 2 samples it is the byte after the ink
            // and with more it lies behind the 51, so it overwrites no measured channel. 77 would
            // give a percentage that is in none of the expected texts.
            s.planes[0][i + e.spp - 1] = 77; // the extra sample
        }
        m = MeasureDotPercentage(s, ViewOf(s), false, 50, 50, 1000);
        EXPECT_EQ(DotText(m), e.text);
    }

    SourceInfo compressed = rgb.info;
    compressed.compression = 5;
    EXPECT_TRUE(DotNeedsWaiting(compressed, 100));
    EXPECT_FALSE(DotNeedsWaiting(compressed, 99));
    EXPECT_FALSE(DotNeedsWaiting(rgb.info, 100000));
}

TEST(DotPercentage, OutlineAndWindowLines) {
    const ImageShape plate{2000, 300, 2400, 2400};
    double w = 0, h = 0;
    EXPECT_TRUE(DotOutline(plate, 1.0, w, h));
    // A millimetre is 2400 / 25.4 = 94.49 pixels at zoom 1. At 0.05 it would be 4.7 pixels, for
    // which no outline is given.
    EXPECT_NEAR(w, 94.49, 0.01);
    EXPECT_FALSE(DotOutline(plate, 0.05, w, h));
    EXPECT_EQ(SplitDotLines("Red 1.00%, Green 2.00%, Blue 3.00%"),
              (std::vector<std::string>{"Red 1.00%", "Green 2.00%", "Blue 3.00%"}));
    EXPECT_EQ(SplitDotLines("Black 49.47%"), (std::vector<std::string>{"Black 49.47%"}));
}

TEST(Overview, ClicksCentreTheMainView) {
    const ImageShape image{4000, 2000, 1200, 1200};
    // The overview fits the longer side: 200 / 4000 = 0.05, where the shorter side alone would
    // allow 0.1. Exchanging the axes only moves the limit from the width to the height.
    EXPECT_DOUBLE_EQ(OverviewFactor(image, 0, 200, 200), 200.0 / 4000);
    EXPECT_DOUBLE_EQ(OverviewFactor(image, kOrientSwap, 200, 200), 200.0 / 4000);

    // A click is divided by 0.05 and then turned back: (100, 50) is (2000, 1000). Positions run
    // from 0 to the full size, so a mirrored click at 0 gives 4000, not 3999. With exchanged axes
    // x = 50 leads to row 1000 and y = 100 to column 2000.
    struct Case {
        int orientation;
        double x, y;
        double col, row;
    } cases[] = {
        {0, 100, 50, 2000, 1000},
        {kOrientMirrorX, 0, 50, 4000, 1000},
        {kOrientFlipY, 0, 0, 0, 2000},
        {kOrientSwap, 50, 100, 2000, 1000},
        {kOrientSwap | kOrientMirrorX, 50, 0, 4000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        const PointD p = OverviewClickToImage(image, c.orientation, 200, 200, c.x, c.y);
        EXPECT_DOUBLE_EQ(p.x, c.col);
        EXPECT_DOUBLE_EQ(p.y, c.row);
    }

    // The image's centre goes to the middle of an 800 by 600 client area.
    View v{image, 0.5, 0, 0, 0};
    // Started at -1 so that a value left unset shows. The point (2000, 1000) is at (1000, 500) at
    // zoom 0.5, and half the client area is taken off each.
    int sx = -1, sy = -1;
    CentreOnImagePoint(v, 800, 600, 2000, 1000, sx, sy);
    EXPECT_EQ(sx, 1000 - 400);
    EXPECT_EQ(sy, 500 - 300);
    // Mirrored, the last column is the display's first: the scroll stays 0.
    v.orientation = kOrientMirrorX;
    // Mirrored, column 4000 is at display position 0; 0 - 400 would be negative and is held at 0.
    CentreOnImagePoint(v, 800, 600, 4000, 1000, sx, sy);
    EXPECT_EQ(sx, 0);
}

TEST(Overview, VisiblePartOutlined) {
    // Rows at 1200 dpi, columns at 600 dpi: columns are twice as wide.
    const ImageShape image{2000, 4000, 600, 1200};
    View v{image, 0.25, 0, 250, 100};
    // The factor is in units of the finer resolution: 2000 columns at 600 dpi are as wide as 4000
    // at 1200 dpi, so the overview picture is square.
    const double f = OverviewFactor(image, 0, 200, 200);
    EXPECT_DOUBLE_EQ(f, 200.0 / 4000);
    // The client area is scrolled to 250 and 400 wide, so it ends at 650. Divided by the zoom and
    // multiplied by 0.05 that gives 50 to 130 across and, likewise, 20 to 80 down.
    const RectD r = OverviewVisibleRect(v, 400, 300, 200, 200);
    EXPECT_DOUBLE_EQ(r.left, 250 / 0.25 * f);
    EXPECT_DOUBLE_EQ(r.right, 650 / 0.25 * f);
    EXPECT_DOUBLE_EQ(r.top, 100 / 0.25 * f);
    EXPECT_DOUBLE_EQ(r.bottom, 400 / 0.25 * f);
    // Showing everything covers the whole overview picture.
    v = {image, 0.05, 0, 0, 0};
    const RectD all = OverviewVisibleRect(v, 200, 200, 200, 200);
    EXPECT_DOUBLE_EQ(all.right, 200);
    EXPECT_DOUBLE_EQ(all.bottom, 200);
}

namespace {

struct Page {
    int width = 0, height = 0;
    std::vector<uint8_t> bgr; // 3 bytes a pixel, no padding
    std::vector<int> bandStarts;
    size_t largestBand = 0;
    const uint8_t* At(int x, int y) const { return bgr.data() + (size_t(y) * width + x) * 3; }
};

Page Print(Source& s, PrintRequest request, int* error = nullptr) {
    request.info = s.info;
    const PrintPlan plan = PlanPage(request);
    Page p;
    p.width = plan.outWidth;
    p.height = plan.outHeight;
    // 0x55 marks what no band has covered: it is neither the black nor the white that a 1-bit page
    // expects.
    p.bgr.assign(size_t(p.width) * p.height * 3, 0x55);
    const int e = RenderPage(s, request, plan,
                             [&](int y0, int rows, int width, const uint8_t* bgr, size_t stride) {
                                 // Bands may come in any order here, as y0 says where each
                                 // belongs. Rows in a band are stride bytes apart and those of the
                                 // page width * 3, so they are copied one by one.
                                 p.bandStarts.push_back(y0);
                                 p.largestBand = std::max(p.largestBand, stride * rows);
                                 for (int r = 0; r < rows; ++r)
                                     std::memcpy(&p.bgr[(size_t(y0 + r) * width) * 3],
                                                 bgr + r * stride, size_t(width) * 3);
                             });
    if (error) *error = e;
    return p;
}

PrintRequest Letter600() {
    PrintRequest request;
    request.deviceDpiX = request.deviceDpiY = 600;
    request.pageWidth = 4800;
    request.pageHeight = 6360;
    return request;
}

} // namespace

TEST(Printing, PlansThePhysicalSize) {
    // The size on paper is image pixels / image dpi * 600, cut to 4800 by 6360. block is how many
    // image pixels fall on a device pixel, 2400 / 600 = 4; for 4800 and 9600 dpi it would be 8 and
    // 16 but stops at 5. 16-bit samples are not printable and get no size.
    struct Case {
        uint32_t w, h;
        double dpiX, dpiY;
        uint32_t bits, spp;
        int orientation;
        bool crop;
        int outW, outH, block;
        bool printable;
        bool cut; // the page holds less than the printed area
    } cases[] = {
        {1200, 600, 600, 600, 1, 1, 0, false, 1200, 600, 1, true, false},
        {2400, 2400, 2400, 2400, 1, 1, 0, false, 600, 600, 4, true, false},
        {2400, 1200, 2400, 1200, 1, 1, kOrientSwap, false, 600, 600, 4, true, false},
        {19840, 14030, 2400, 2400, 1, 1, 0, false, 4800, 3507, 4, true, true},
        {14030, 19840, 2400, 2400, 1, 1, kOrientSwap, false, 4800, 3507, 4, true, true},
        {4800, 7200, 600, 600, 1, 1, 0, false, 4800, 6360, 1, true, true},
        {30000, 30000, 4800, 4800, 1, 1, 0, false, 3750, 3750, 5, true, false},
        {60000, 60000, 9600, 9600, 1, 1, 0, false, 3750, 3750, 5, true, false},
        {1200, 600, 600, 600, 8, 4, 0, true, 600, 300, 1, true, false},
        {1200, 600, 600, 600, 16, 1, 0, false, 0, 0, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.bits);
        PrintRequest request = Letter600();
        request.info = {c.w,   c.h, c.bits, c.spp,  c.spp == 4 ? 5 : 0,
                        false, 1,   c.dpiX, c.dpiY, (c.w * c.bits * c.spp + 7) / 8};
        request.orientation = c.orientation;
        request.useCrop = c.crop;
        request.crop = MiddleHalf({c.w, c.h, c.dpiX, c.dpiY});
        const PrintPlan plan = PlanPage(request);
        EXPECT_EQ(plan.printable, c.printable);
        EXPECT_EQ(plan.outWidth, c.outW);
        EXPECT_EQ(plan.outHeight, c.outH);
        EXPECT_EQ(plan.block, c.block);
        EXPECT_EQ(plan.outWidth < plan.fullWidth || plan.outHeight < plan.fullHeight, c.cut);
    }
    // 19840 by 14030 at 2400 dpi on Letter at 600 dpi: 4960 by 3507 wanted,
    // 4800 wide printed.
    PrintRequest big = Letter600();
    big.info = {19840, 14030, 1, 1, 0, false, 1, 2400, 2400, 2480};
    const PrintPlan cut = PlanPage(big);
    EXPECT_EQ(cut.fullWidth, 4960);
    EXPECT_EQ(cut.fullHeight, 3507);
    // At 96 dpi 2400 / 96 = 25 image pixels fall on a device pixel. The preview takes blocks of 8,
    // more than the 5 at which the printed plans above stop.
    PrintRequest preview = Letter600();
    preview.preview = true;
    preview.deviceDpiX = preview.deviceDpiY = 96;
    preview.info = {2400, 2400, 1, 1, 0, false, 1, 2400, 2400, 300};
    EXPECT_EQ(PlanPage(preview).block, 8);
}

TEST(Printing, OneBitAtDeviceResolutionEqualsTheImage) {
    Source s = Bits(1200, 600, 600);
    // At 600 dpi on a 600 dpi page one image pixel is one device pixel. The slanted pattern
    // differs from its own mirror image, so a wrong orientation is noticed.
    for (uint32_t y = 0; y < 600; ++y)
        for (uint32_t x = 0; x < 1200; ++x)
            s.SetBit(x, y, ((x * 7 + y * 3) / 5) % 3 == 0);
    for (int orientation : {0, int(kOrientFlipY), int(kOrientMirrorX | kOrientFlipY)}) {
        SCOPED_TRACE(orientation);
        s.rowsRead.clear();
        PrintRequest request = Letter600();
        request.orientation = orientation;
        const Page p = Print(s, request);
        ASSERT_EQ(p.width, 1200);
        ASSERT_EQ(p.height, 600);
        int wrong = 0;
        for (int y = 0; y < 600; ++y)
            for (int x = 0; x < 1200; ++x) {
                const uint32_t ix = (orientation & kOrientMirrorX) ? 1199 - x : x;
                const uint32_t iy = (orientation & kOrientFlipY) ? 599 - y : y;
                // Min-is-white: a one bit is ink.
                const uint8_t want = s.Bit(ix, iy) ? 0 : 255;
                wrong += p.At(x, y)[0] != want || p.At(x, y)[2] != want;
            }
        EXPECT_EQ(wrong, 0);
        // The file is read forward: rows in increasing order.
        EXPECT_TRUE(std::is_sorted(s.rowsRead.begin(), s.rowsRead.end()));
        EXPECT_LE(p.largestBand, kBandBytes);
    }
}

TEST(Printing, HighResolutionBitsPrintAsGreyBlocks) {
    // 2400 dpi on a 600 dpi page: each device pixel counts a 4 by 4 block.
    Source s = Bits(400, 400, 2400, 1); // min-is-black: one bits are white
    // The white bits of a block depend only on its row: 0 to 4 columns in three of the four lines,
    // so 0, 3, 6, 9 or 12 of 16. They print as 0, 47, 95, 143 and 191.
    for (uint32_t y = 0; y < 400; ++y)
        for (uint32_t x = 0; x < 400; ++x)
            s.SetBit(x, y, (x % 4) < (y / 4) % 5 && (y % 4) < 3);
    const Page p = Print(s, Letter600());
    ASSERT_EQ(p.width, 100);
    ASSERT_EQ(p.height, 100);
    for (int by = 0; by < 100; ++by)
        for (int bx = 0; bx < 100; ++bx) {
            uint32_t white = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    white += s.Bit(bx * 4 + i, by * 4 + j);
            ASSERT_EQ(p.At(bx, by)[1], white * 255 / 16) << bx << "," << by;
        }
}

TEST(Printing, ColourAndCropAndBands) {
    Source cmyk = Bytes(300, 200, 4, 5, false, 600);
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 300; ++x) {
            uint8_t* px = &cmyk.planes[0][y * 1200 + x * 4];
            px[0] = uint8_t(x);
            px[1] = uint8_t(y);
            px[2] = uint8_t(x + y);
            px[3] = uint8_t(x / 2);
        }
    PrintRequest request = Letter600();
    request.useCrop = true;
    request.crop = {100, 50, 250, 150};
    const Page p = Print(cmyk, request);
    ASSERT_EQ(p.width, 150);
    ASSERT_EQ(p.height, 100);
    // Printing adds the key to each ink and stops at full cover, unlike the screen's weighted
    // formula. Page pixel (0, 0) is image pixel (100, 50) with inks 100, 50, 150 and key 50, so
    // red is 105, green 155 and blue 55.
    auto ink = [](int v) { return v >= 255 ? 0 : 255 - v; };
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 150; ++x) {
            const uint8_t* src = &cmyk.planes[0][(y + 50) * 1200 + (x + 100) * 4];
            const uint8_t* got = p.At(x, y);
            ASSERT_EQ(got[2], ink(src[0] + src[3]));
            ASSERT_EQ(got[1], ink(src[1] + src[3]));
            ASSERT_EQ(got[0], ink(src[2] + src[3]));
        }

    // A wide page is built in several bands, each within the limit.
    Source grey = Bytes(4000, 300, 1, 1, false, 600);
    // Neighbouring rows differ by 4000 * 13, which is 32 modulo 256, so a row in the wrong place
    // is noticed. Column 17 holds 221 in row 0 and 61 in row 299.
    for (size_t i = 0; i < grey.planes[0].size(); ++i)
        grey.planes[0][i] = uint8_t(i * 13);
    PrintRequest flipped = Letter600();
    flipped.orientation = kOrientFlipY;
    const Page g = Print(grey, flipped);
    ASSERT_EQ(g.width, 4000);
    EXPECT_GT(g.bandStarts.size(), 1u);
    EXPECT_LE(g.largestBand, kBandBytes);
    // Read forward, the flipped image starts at the bottom of the page, so the bands are built
    // from the bottom up and the file is not read backwards.
    EXPECT_TRUE(std::is_sorted(grey.rowsRead.begin(), grey.rowsRead.end()));
    EXPECT_EQ(g.At(17, 0)[0], grey.planes[0][299 * 4000 + 17]);
    EXPECT_EQ(g.At(17, 299)[0], grey.planes[0][17]);

    Source deep = Bytes(100, 100, 1, 1, false, 600);
    deep.info.bitsPerSample = 16;
    // Started at -1 to show that RenderPage's result reaches it. An image that cannot be printed
    // is no failure: it gives 0 and no band.
    int error = -1;
    const Page none = Print(deep, Letter600(), &error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(none.bandStarts.empty());
}

TEST(Printing, HairlineFramesTheWholeImage) {
    PrintRequest request = Letter600();
    request.info = {2400, 1200, 1, 1, 0, false, 1, 2400, 1200, 300};
    PrintPlan plan = PlanPage(request);
    EXPECT_EQ(plan.hairRight, 600); // 2399 / 2400 * 600, rounded
    EXPECT_EQ(plan.hairBottom, 600);
    request.info.height = 1000;
    EXPECT_EQ(PlanPage(request).hairBottom, 500); // 999 / 1200 * 600 = 499.5
    // The frame follows the orientation, so its two ends change places, but not the crop: with 10
    // by 10 pixels selected it still goes round the whole image.
    request.orientation = kOrientSwap;
    request.useCrop = true;
    request.crop = {0, 0, 10, 10};
    plan = PlanPage(request);
    EXPECT_EQ(plan.hairRight, 500);
    EXPECT_EQ(plan.hairBottom, 600);
    EXPECT_EQ(PrintingTitle("platescope - a.tif"), "Printing - a.tif");
}

TEST(PrinterRecord, RoundTripsAndRefusesBadBlocks) {
    PrinterRecord r;
    r.printerName = "";
    r.outputFile = "/tmp/out put.pdf";
    r.pageSizeId = 2;
    r.pageWidthMm = 215.9;
    r.pageHeightMm = 279.4;
    r.landscape = 1;
    r.resolution = 600;
    r.copies = 2;
    r.colour = 0;
    r.duplex = 1;
    const std::vector<uint8_t> block = EncodePrinterRecord(r);
    ASSERT_EQ(block.size(), sizeof(PrinterRecordHeader) + r.outputFile.size());
    EXPECT_EQ(block[0], 'P');
    EXPECT_EQ(block[4], 1); // version, little-endian
    EXPECT_EQ(block[5], 0);
    EXPECT_EQ(DecodePrinterRecord(block), r);
    EXPECT_EQ(DecodeRunHex(EncodeRunHex(block.data(), block.size())), block);

    // Each bad block breaks one rule: a byte missing at the end, a wrong first letter, a name
    // length beyond the end of the block, and no bytes at all. They are refused with an empty
    // result instead of a partly filled record.
    std::vector<uint8_t> shortBlock(block.begin(), block.end() - 1);
    std::vector<uint8_t> wrongKind = block;
    wrongKind[0] = 'X';
    std::vector<uint8_t> overrun = block;
    overrun[offsetof(PrinterRecordHeader, nameLength)] = 0xFF;
    for (const auto& bad : {shortBlock, wrongKind, overrun, std::vector<uint8_t>{}})
        EXPECT_FALSE(DecodePrinterRecord(bad).has_value());

    EXPECT_EQ(DecodePrinterNames(EncodePrinterNames("Plate proofer")), "Plate proofer");
    EXPECT_FALSE(DecodePrinterNames({'a', 'b'}).has_value());
}

TEST(PrinterRecord, BothBlocksOrNeither) {
    platetest::TempDir dir("printer");
    const std::string path = dir.file("platescope.ini");
    ViewerSettings s;
    PrinterRecord r;
    r.outputFile = dir.file("out.pdf");
    r.resolution = 600;
    ASSERT_TRUE(WritePrinterBlocks(path, s, EncodePrinterRecord(r), EncodePrinterNames("")));
    EXPECT_EQ(LoadPrinterRecord(path), r);

    // Only one block: neither applies.
    std::ifstream in(path);
    // Copies the file without the lines that begin with kKeyDevNames; rfind with position 0
    // matches only at the start. The input is closed before the same path is truncated, and the
    // temporary ofstream closes at the end of its statement, so the text is written out before it
    // is loaded.
    std::string text, line;
    while (std::getline(in, line))
        if (line.rfind(kKeyDevNames, 0) != 0) text += line + "\n";
    in.close();
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(LoadPrinterRecord(path).has_value());
}

TEST(Configuration, MemoryFieldsAgainstTheMemory) {
    // An empty minimum becomes 10 and an empty maximum the 4096 MB of memory. A minimum below 10
    // is raised without a notice, while a value above the memory is lowered with one. A maximum of
    // 0 or below the minimum is refused, and the numbers are still returned as read.
    struct Case {
        const char* min;
        const char* max;
        bool accepted;
        int minMB, maxMB;
        bool minNotice, maxNotice;
    } cases[] = {
        {"", "500", true, 10, 500, false, false},    {"5", "500", true, 10, 500, false, false},
        {" 64 ", "", true, 64, 4096, false, false},  {"64", "9000", true, 64, 4096, false, true},
        {"9000", "", true, 4096, 4096, true, false}, {"10", "0", false, 10, 0, false, false},
        {"100", "50", false, 100, 50, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.min << "' '" << c.max << "'");
        const ConfigCheck r = CheckMemoryFields(c.min, c.max, 4096);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.minRamMB, c.minMB);
        EXPECT_EQ(r.maxRamMB, c.maxMB);
        EXPECT_EQ(!r.minNotice.empty(), c.minNotice);
        EXPECT_EQ(!r.maxNotice.empty(), c.maxNotice);
        EXPECT_EQ(r.warning.empty(), c.accepted);
    }
}

TEST(Configuration, DigitsOnlyKeepsTheSelection) {
    // Each end of the selection moves left by the number of characters removed before it. In
    // a1b2c3 from 1 to 4, one is removed before the start and two before the end, giving 0 to 2.
    struct Case {
        const char* text;
        int start, end;
        const char* out;
        int outStart, outEnd;
    } cases[] = {
        {"12a", 3, 3, "12", 2, 2},     {"a12", 1, 1, "12", 0, 0}, {"1x2y3", 3, 3, "123", 2, 2},
        {"123", 2, 2, "123", 2, 2},    {"abc", 2, 2, "", 0, 0},   {"a1b2c3", 1, 4, "123", 0, 2},
        {"12x34", 0, 5, "1234", 0, 4}, {"x12", 2, 3, "12", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int start = c.start, end = c.end;
        EXPECT_EQ(DigitsOnly(c.text, start, end), c.out);
        EXPECT_EQ(start, c.outStart);
        EXPECT_EQ(end, c.outEnd);
    }
}

TEST(ImageInfo, NumbersInTheUsersFormat) {
    const NumberFormat en{".", ","}, de{",", "."};
    // NumberFormat holds the decimal sign first and then the thousands sign. Three digits take no
    // separator, and a minus sign does not count as a digit. 0.5 without decimals gives 0, not 1.
    struct Case {
        double v;
        int decimals;
        const NumberFormat* f;
        const char* text;
    } cases[] = {
        {10000, 0, &en, "10,000"},     {10000, 0, &de, "10.000"},
        {105.8333, 1, &en, "105.8"},   {105.8333, 1, &de, "105,8"},
        {999, 0, &en, "999"},          {1234567.891, 2, &en, "1,234,567.89"},
        {-1234.5, 1, &de, "-1.234,5"}, {0.5, 0, &en, "0"},
        {12.0, 2, &en, "12.00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatNumber(c.v, c.decimals, *c.f), c.text);

    struct LocaleCase {
        const char* name;
        const char* dec;
        const char* thousands;
    } locales[] = {{"en_GB.UTF-8", ".", ","}, {"de_DE.UTF-8", ",", "."}, {"C", ".", ","}};
    const char* old = std::getenv("LC_ALL");
    // Copied into a string because setenv may make the pointer from getenv invalid. The variable
    // is put back at the end, or removed if it was not set, so later tests find the environment as
    // it was.
    const std::string saved = old ? old : "";
    for (const LocaleCase& l : locales) {
        setenv("LC_ALL", l.name, 1);
        const NumberFormat f = UserNumberFormat();
        EXPECT_EQ(f.decimal, l.dec) << l.name;
        EXPECT_EQ(f.thousands, l.thousands) << l.name;
    }
    if (old)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST(ImageInfo, NineTexts) {
    ImageFacts facts;
    facts.info = {10000, 8000, 1, 1, 0, false, 125, 2400, 2400, 1250};
    facts.compression = "CCITT Group 4";
    facts.photometric = "";
    const NumberFormat en{".", ","}, de{",", "."};
    ImageInfoTexts t = MakeImageInfo(facts, 0, en);
    // 10,000 / 2400 * 25.4 = 105.83 mm. Unit 0 gives millimetres with one decimal; unit 1, further
    // down, gives inches with two.
    EXPECT_EQ(t.width, "10,000 pixels (105.8 mm)");
    EXPECT_EQ(t.height, "8,000 pixels (84.7 mm)");
    EXPECT_EQ(t.bitsPerPixel, "1 bit");
    EXPECT_EQ(t.resolution, "2400 dpi");
    EXPECT_EQ(t.compression, "CCITT Group 4");
    EXPECT_EQ(t.strips, "125");
    EXPECT_EQ(t.photometric, "(none)");
    EXPECT_EQ(t.planar, "One bit per pixel");
    EXPECT_EQ(t.size, "9,765.6 kilobytes");
    t = MakeImageInfo(facts, 0, de);
    EXPECT_EQ(t.width, "10.000 pixels (105,8 mm)");

    // Equal resolutions are given once, and 72.00001 against 72.00002 counts as equal. Whole
    // numbers have no decimals; the pair with fractions gets two each, so 1200.5 is written
    // 1200.50.
    struct Res {
        double x, y;
        const char* text;
    } res[] = {{2400, 2400, "2400 dpi"},
               {2400, 1200, "2400 x 1200 dpi"},
               {2540.5, 2540.5, "2540.5 dpi"},
               {2400.25, 1200.5, "2400.25 x 1200.50 dpi"},
               {72.00001, 72.00002, "72 dpi"}};
    for (const Res& r : res) {
        facts.info.dpiX = r.x;
        facts.info.dpiY = r.y;
        EXPECT_EQ(MakeImageInfo(facts, 3, en).resolution, r.text);
    }

    // A unit is kept while its number is below 10,000: 9,999 bytes stay bytes and 10,000 become
    // 9.8 kilobytes. 12,000,000 bytes would be 11,718.75 kilobytes, so they are shown as 11.4
    // megabytes. A planar image counts its bytes per line once for each of the 4 planes.
    struct Size {
        uint32_t height;
        uint64_t bytesPerLine;
        uint32_t spp;
        bool planar;
        const char* text;
    } sizes[] = {{1000, 12000, 1, false, "11.4 megabytes"},
                 {1, 9999, 1, false, "9,999.0 bytes"},
                 {1, 10000, 1, false, "9.8 kilobytes"},
                 {1000, 3000, 4, true, "11.4 megabytes"}};
    for (const Size& s : sizes) {
        facts.info = {100, s.height, 8, s.spp, 2, s.planar, 1, 300, 300, s.bytesPerLine};
        EXPECT_EQ(MakeImageInfo(facts, 3, en).size, s.text);
    }
    facts.info.samplesPerPixel = 3;
    facts.info.planar = false;
    t = MakeImageInfo(facts, 1, en);
    EXPECT_EQ(t.bitsPerPixel, "24 bits");
    EXPECT_EQ(t.planar, "Chunky (channels interleaved)");
    EXPECT_EQ(t.width, "100 pixels (0.33 in)");
}

namespace {

// Entries computed from the index; one index can be made to fail.
class TableSource : public ColourTableSource {
public:
    // The default lies above the highest index of the table, so no entry fails until a test sets
    // one.
    uint32_t failing = 0xFFFFFFFF;
    static void Entry(uint32_t index, uint8_t rgb[3]) {
        rgb[0] = uint8_t(index >> 16);
        rgb[1] = uint8_t(index >> 8);
        rgb[2] = uint8_t(index * 7);
    }
    int ReadEntry(uint32_t index, uint8_t rgb[3]) override {
        if (index == failing) return 2056;
        Entry(index, rgb);
        return 0;
    }
    uint64_t TotalBytes() override { return uint64_t{kColourTableEntries} * 3; }
    void SetCacheMemory(uint64_t) override {}
};

} // namespace

TEST(ColourTable, LooksUpThroughTheHashCache) {
    // The top six bits of each ink make a 24-bit index, with the first ink highest. 19 >> 2 is 4,
    // so the third line expects the digits 1, 2, 3, 4 in base 64.
    EXPECT_EQ(ColourTable::Index(0, 0, 0, 0), 0u);
    EXPECT_EQ(ColourTable::Index(255, 255, 255, 255), kColourTableEntries - 1);
    EXPECT_EQ(ColourTable::Index(4, 8, 12, 19), 1u * 262144 + 2 * 4096 + 3 * 64 + 4);
    // 1 MB: 29127 buckets wanted (odd), the next prime is 29129.
    EXPECT_EQ(ColourTable::BucketCountFor(1048576), 29129u);
    EXPECT_EQ(ColourTable::BucketCountFor(36 * 10), 11u);

    auto owned = std::make_unique<TableSource>();
    // The table takes over the source, so this plain pointer is kept to make a read fail later. It
    // is good as long as the table lives.
    TableSource* source = owned.get();
    ColourTable table(std::move(owned));
    EXPECT_EQ(table.CacheBytes(), 1048576u);
    const size_t n = table.Buckets();
    uint8_t rgb[3], want[3];

    // Six inks that share one bucket: the first four stay, the fifth drops
    // the oldest, so the first is read again.
    std::vector<std::array<uint8_t, 4>> inks;
    for (uint32_t i = 0; inks.size() < 6; ++i) {
        // Indices n apart have the same remainder and so the same bucket. Shifting each six-bit
        // part up by two turns an index back into inks: for i = 1, 5 + 29129 = 29134 gives 0, 28,
        // 28, 56.
        const uint32_t index = uint32_t(5 + i * n);
        if (index >= kColourTableEntries) break;
        inks.push_back({uint8_t((index >> 18) << 2), uint8_t(((index >> 12) & 63) << 2),
                        uint8_t(((index >> 6) & 63) << 2), uint8_t((index & 63) << 2)});
    }
    ASSERT_EQ(inks.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        table.Convert(inks[i][0], inks[i][1], inks[i][2], inks[i][3], rgb);
        TableSource::Entry(ColourTable::Index(inks[i][0], inks[i][1], inks[i][2], inks[i][3]),
                           want);
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(want, want + 3));
    }
    EXPECT_EQ(table.Reads(), 4u);
    // The low two bits of each ink do not matter: still a hit.
    table.Convert(inks[1][0] | 3, inks[1][1] | 1, inks[1][2], inks[1][3] | 2, rgb);
    EXPECT_EQ(table.Reads(), 4u);
    table.Convert(inks[4][0], inks[4][1], inks[4][2], inks[4][3], rgb);
    EXPECT_EQ(table.Reads(), 5u);
    // Asked before the first ink, because reading that one again pushes another entry out of the
    // full bucket.
    table.Convert(inks[1][0], inks[1][1], inks[1][2], inks[1][3], rgb);
    EXPECT_EQ(table.Reads(), 5u);
    table.Convert(inks[0][0], inks[0][1], inks[0][2], inks[0][3], rgb);
    EXPECT_EQ(table.Reads(), 6u);

    // Resizing discards the cache.
    table.Resize(100);
    // The 100 bytes asked for are raised to 1 MB. The size is the same as before, yet the next
    // lookup has to read again.
    EXPECT_EQ(table.CacheBytes(), 1048576u);
    table.Convert(inks[1][0], inks[1][1], inks[1][2], inks[1][3], rgb);
    EXPECT_EQ(table.Reads(), 7u);

    // An entry that cannot be read gives the formula's colour.
    source->failing = ColourTable::Index(200, 100, 50, 25);
    table.Convert(200, 100, 50, 25, rgb);
    CmykToRgb(200, 100, 50, 25, want);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(want, want + 3));
}

TEST(ColourTable, SharesTheMemoryBudget) {
    const uint64_t mb = 1048576;
    // 6 MB go off first, so 106 MB leave 100. The 48 MB table gets 10 MB for its cache and 10 for
    // its file; the 10 MB table gets 5 and 5, together no more than its own size, and the image
    // has the remaining 90. 4 MB do not cover the 6, so every share is 0.
    struct Case {
        uint64_t budget;
        bool table;
        uint64_t tableBytes;
        uint64_t image, tableCache, tableFile;
    } cases[] = {
        {106 * mb, false, 0, 100 * mb, 0, 0},
        {106 * mb, true, 48 * mb, 80 * mb, 10 * mb, 10 * mb},
        {106 * mb, true, 10 * mb, 90 * mb, 5 * mb, 5 * mb},
        {4 * mb, true, 48 * mb, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const CacheShares s = ShareCacheBudget(c.budget, c.table, c.tableBytes);
        EXPECT_EQ(s.image, c.image);
        EXPECT_EQ(s.tableCache, c.tableCache);
        EXPECT_EQ(s.tableFile, c.tableFile);
    }
}

// The wait cursor comes up only when what the caches hold (with 6 MB of
// working memory) is more than 1 MB over both the budget and one strip (with
// those 6 MB; without the colour table the 6 MB alone).
TEST(ColourTable, WaitsWhenABudgetTrimsAFullCache) {
    const uint64_t mb = 1048576;
    // In a load the second number divided by the third is one strip. 5 + 6 = 11 MB is just 1 MB
    // over a budget of 10, so there is no wait until a byte is added. With the table, 40 + 6 MB
    // are compared with a strip of 40 + 6; without it they are compared with 6 alone, which brings
    // the wait. A strip count of 0 is taken as 1.
    struct Case {
        const char* what;
        uint64_t budget;
        CacheLoad load;
        bool wait;
    } cases[] = {
        {"exactly 1 MB over the budget", 10 * mb, {5 * mb, 100 * mb, 100}, false},
        {"a byte more", 10 * mb, {5 * mb + 1, 100 * mb, 100}, true},
        {"well inside the budget", 512 * mb, {40 * mb, 40 * mb, 40}, false},
        {"one strip as large as the cache, table", 10 * mb, {40 * mb, 40 * mb, 1, true}, false},
        {"one strip 1 MB short, table", 10 * mb, {40 * mb, 39 * mb, 1, true}, false},
        {"one strip just over 1 MB short, table", 10 * mb, {40 * mb, 39 * mb - 1, 1, true}, true},
        {"no strip count, table", 10 * mb, {40 * mb, 40 * mb, 0, true}, false},
        {"one strip as large as the cache, no table", 10 * mb, {40 * mb, 40 * mb, 1}, true},
        {"no strip count, no table", 10 * mb, {40 * mb, 40 * mb, 0}, true},
        {"1 MB over the working memory, no table", 0, {1 * mb, 40 * mb, 1}, false},
        {"a byte more, no table", 0, {1 * mb + 1, 40 * mb, 1}, true},
        {"the colour table counts", 10 * mb, {0, 40 * mb, 40, true, mb, 48 * mb}, true},
        {"only when loaded", 10 * mb, {0, 40 * mb, 40, false, mb, 48 * mb}, false},
        {"a budget below the working memory", 0, {0, 0, 1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BudgetTrimNeedsWaiting(c.budget, c.load), c.wait) << c.what;
}

TEST(RecentFiles, LatestFirstAtMostFour) {
    struct Case {
        std::vector<std::string> before;
        const char* added;
        std::vector<std::string> after;
    } cases[] = {
        {{}, "/a.tif", {"/a.tif"}},
        {{"/a.tif", "/b.tif"}, "/b.tif", {"/b.tif", "/a.tif"}},
        {{"/a", "/b", "/c", "/d"}, "/e", {"/e", "/a", "/b", "/c"}},
        {{"/a", "/b", "/c", "/d"}, "/d", {"/d", "/a", "/b", "/c"}},
        {{"/a"}, "", {"/a"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> files = c.before;
        AddRecentFile(files, c.added);
        EXPECT_EQ(files, c.after) << c.added;
    }
    platetest::TempDir dir("recent");
    const std::string path = dir.file("p.ini");
    ViewerSettings s;
    s.units = 2;
    ASSERT_TRUE(SaveViewerSettings(path, s));
    ASSERT_TRUE(SaveRecentFiles(path, {"/x/one.tif", "/y/two words.tif"}));
    EXPECT_EQ(LoadRecentFiles(path), (std::vector<std::string>{"/x/one.tif", "/y/two words.tif"}));
    ViewerSettings back;
    LoadViewerSettings(path, back, 4096);
    EXPECT_EQ(back.units, 2); // the other settings survive
    // Built as a string of one character, because a NUL given as a C string literal would write
    // nothing. With this byte in the file the list is neither saved nor read.
    std::ofstream(path, std::ios::app) << std::string(1, '\0');
    EXPECT_FALSE(SaveRecentFiles(path, {"/z.tif"}));
    EXPECT_TRUE(LoadRecentFiles(path).empty());
}
