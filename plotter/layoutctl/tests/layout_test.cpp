// The layout control's state, arithmetic, menus, pictures and Open File,
// without a window.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../../../common/utils/tests/log_capture.h"
#include "KxLogStream.h"
#include "layoutctl/Layout.h"
#include "layoutctl/Tiff.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "tiff_fixtures.h"

namespace {

using namespace layoutctl;

// Request takes a single integer argument, so a string travels as its address. The address must
// stay valid for the whole call. Callers that pass c_str() of a temporary rely on that temporary
// living until the end of the Request statement.
intptr_t Text(const char* s) {
    return reinterpret_cast<intptr_t>(s);
}

// Log lines written since the last call that hold `part`.
int CountLogLines(const std::string& part) {
    int n = 0;
    // Each match adds a bool as 0 or 1, so a line that holds the text twice counts once. Take
    // hands over every waiting line, so lines that do not match are used up as well.
    for (const std::string& line : LogCapture::Take())
        n += line.find(part) != std::string::npos;
    return n;
}

// A job of w x h units (one pixel is one unit at 2540 dpi).
Job UnitJob(uint32_t w, uint32_t h) {
    Job job;
    job.preview = std::make_shared<CTiff>();
    // The order is width, height, both numerators, then both denominators. With 2540 / 1, UnitsOf
    // gives 3000 * 2540 / 2540 = 3000, so the tests can read pixel sizes straight as units.
    job.preview->SetResolution(w, h, 2540, 2540, 1, 1);
    job.header.width = w;
    job.header.height = h;
    // The header repeats the preview's size and resolution, so the two agree whichever of them a
    // calculation reads.
    job.header.xNum = job.header.yNum = 2540;
    job.header.xDen = job.header.yDen = 1;
    return job;
}

// One plate of 10000 x 5000 at (1000, 1000) on a 20000 x 10000 bed.
struct Fixture {
    PlateLayout layout;
    std::vector<uint32_t> notes;
    int redraws = 0;
    Fixture(int plates = 1) {
        // Both callbacks hold this fixture's address, so a Fixture must stay where it was built
        // and not be copied or moved while its layout is in use.
        layout.notify = [this](uint32_t w) { notes.push_back(w); };
        layout.scheduleRedraw = [this] { ++redraws; };
        layout.Request(kBedWidth, 20000);
        layout.Request(kBedHeight, 10000);
        layout.Request(kPlateWidth, 10000);
        layout.Request(kPlateHeight, 5000);
        // The count has to come before the loop: an index at or past the count makes the per-plate
        // requests that follow it ignored.
        layout.Request(kPlateCount, plates);
        for (int p = 0; p < plates; ++p) {
            layout.Request(kPlateIndex, p);
            // Plates stand edge to edge: plate 0 covers 1000 to 11000 across and plate 1 covers
            // 11000 to 21000, which runs past the bed's 20000. Down the bed both cover 1000 to
            // 6000.
            layout.Request(kPlateX, 1000 + p * 10000);
            layout.Request(kPlateY, 1000);
        }
        // The loop leaves the last plate selected. Going back to 0 makes a test's later per-plate
        // requests, such as margin or marks, act on the first plate.
        layout.Request(kPlateIndex, 0);
        layout.Request(kJobRotation, 0);
    }
    std::vector<Rect> JobRects() {
        std::vector<Rect> out;
        // The bed of 20000 x 10000 drawn at 2000 x 1000 pixels gives 10 units to a pixel on both
        // axes. The rectangles come back in bed units, so the plate's own 1000 is still in them.
        for (const auto& item : layout.Compute(2000, 1000).jobs)
            out.push_back(item.rect);
        return out;
    }
};

// One row of the horizontal placement table. The name becomes part of the test's name, so it must
// be unique and made of letters and digits.
struct SpreadCase {
    const char* name;
    bool fromLeft, spread;
    std::vector<int32_t> lefts; // relative to the plate's left edge
};

class JobPlacement : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(JobPlacement, ThreeJobsOnTenThousandUnits) {
    const SpreadCase& c = GetParam();
    // Plate width 10000, margin 500, gap 200 and job width 3000 are the same for each case; just
    // the starting side and the spreading differ.
    Fixture f;
    f.layout.Request(kMargin, 500);
    f.layout.Request(kGap, 200);
    f.layout.Request(kStartFromLeft, c.fromLeft);
    f.layout.Request(kSpreadJobs, c.spread);
    for (int i = 0; i < 3; ++i)
        f.layout.AddJob(UnitJob(3000, 2000));
    const std::vector<Rect> rects = f.JobRects();
    // Stops the test on a wrong count, since the loop below indexes the vector without a bounds
    // check.
    ASSERT_EQ(rects.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Takes off the plate's left edge of 1000, so the table can hold positions within the
        // plate.
        EXPECT_EQ(rects[i].left - 1000, c.lefts[i]) << i;
        EXPECT_EQ(rects[i].right - rects[i].left, 3000);
    }
}

// With the gap, each step is 3000 + 200: 500, 3700, 6900. Spread, the 10000 - 500 - 9000 = 500
// left over is shared by three jobs, 166 each, with half of that before the first: 500 + 83 = 583,
// then steps of 3166 to 3749 and 6915. From the right the first left edge is 10000 - 500 - 3000 =
// 6500, and the steps of 3200 go down to 100.
INSTANTIATE_TEST_SUITE_P(
    Layout, JobPlacement,
    ::testing::Values(SpreadCase{"FromLeftWithGap", true, false, {500, 3700, 6900}},
                      SpreadCase{"FromLeftSpread", true, true, {583, 3749, 6915}},
                      // The first job's right edge lies 500 inside the right edge.
                      SpreadCase{"FromRightWithGap", false, false, {6500, 3300, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobPlacementVertical, AnchorAtTheBottomAndCentred) {
    Fixture f;
    f.layout.Request(kAnchorAtTop, 0);
    f.layout.Request(kVerticalOffset, 100);
    f.layout.AddJob(UnitJob(3000, 2000));
    // Plate height 5000 less job height 2000 less offset 100 gives 2900: the offset is kept below
    // the job when the anchor is the bottom.
    EXPECT_EQ(f.JobRects().at(0).top - 1000, 2900);
    f.layout.Request(kCentreVertically, 1);
    // Centring halves the room that remains after the offset: (5000 - 2000 - 100) / 2 = 1450.
    // Anchored at the bottom, the offset stays below, so it is not added to the top.
    EXPECT_EQ(f.JobRects().at(0).top - 1000, 1450);
    f.layout.Request(kAnchorAtTop, 1);
    // Anchored at the top, the same 1450 is counted from below the offset, which gives 1550.
    EXPECT_EQ(f.JobRects().at(0).top - 1000, 100 + 1450);
}

TEST(JobPlacementVertical, RotationSwapsTheExtents) {
    Fixture f;
    // The rotation is requested before the job is added. A job of 3000 x 2000 turned by 270
    // degrees then takes 2000 across and 3000 down.
    f.layout.Request(kJobRotation, 270);
    f.layout.AddJob(UnitJob(3000, 2000));
    const Rect r = f.JobRects().at(0);
    EXPECT_EQ(r.right - r.left, 2000);
    EXPECT_EQ(r.bottom - r.top, 3000);
}

TEST(ClampBand, TypeTwoRunsAcrossBelowTheTop) {
    Fixture f;
    f.layout.Request(kBandType, 2);
    f.layout.Request(kBandDistance, 300);
    f.layout.Request(kBandWidth, 200);
    const Drawing d = f.layout.Compute(2000, 1000);
    ASSERT_EQ(d.plates.size(), 1u);
    ASSERT_TRUE(d.plates[0].hasBand);
    // One pixel in units plus one: 20000 / 2000 + 1 = 11 and 10000 / 1000 + 1 = 11. The band is
    // drawn in by this much, so it runs from 1011 to 10989 across and from 1311 to 1511 down,
    // still 200 high.
    const int32_t px = 20000 / 2000 + 1, py = 10000 / 1000 + 1;
    EXPECT_EQ(d.plates[0].band, (Rect{1000 + px, 1000 + py + 300, 11000 - px, 1000 + py + 500}));
    // Distance and width keep their values here, so it is the type alone that takes the band away.
    f.layout.Request(kBandType, 7);
    EXPECT_FALSE(f.layout.Compute(2000, 1000).plates[0].hasBand);
}

TEST(Orientation, FlippedReplacesIt) {
    // Each row holds the requested orientation and the one in force once flipped. For 0 to 3 the
    // flip gives 3 - n; 7 is reported unchanged until the flip, which turns it into 0.
    const int expected[][2] = {{0, 3}, {1, 2}, {2, 1}, {3, 0}, {7, 0}};
    for (const auto& e : expected) {
        // A new layout for each row, because a flip left on from the row before would spoil the
        // first check.
        PlateLayout layout;
        layout.Request(kOrientation, e[0]);
        EXPECT_EQ(layout.EffectiveOrientation(), e[0]);
        layout.Request(kDisplayFlipped, 1);
        EXPECT_EQ(layout.EffectiveOrientation(), e[1]) << e[0];
    }
}

TEST(Plates, OnePlateNeverChangesTheCurrentOne) {
    Fixture one(1);
    // Pixel 1500, 300 is unit 15000, 3000, which is to the right of the single plate's edge at
    // 11000.
    one.layout.LeftPress(1500, 300, 2000, 1000);
    one.layout.Command(kSelectNextPlate);
    EXPECT_EQ(one.layout.CurrentPlate(), 0);

    Fixture two(2);
    two.layout.Compute(2000, 1000);
    two.layout.LeftPress(1500, 300, 2000, 1000); // inside plate 1 (11000.. 21000)
    EXPECT_EQ(two.layout.CurrentPlate(), 1);
    // From the last plate the command wraps round: 1 goes back to 0.
    two.layout.Command(kSelectNextPlate);
    EXPECT_EQ(two.layout.CurrentPlate(), 0);

    // A drawing clamps the current plate to the plate count less one, so
    // without plates it is -1.
    for (const int plates : {0, 1}) {
        // Starts with two plates and plate 1 current, so that lowering the count leaves the
        // current index out of range. The drawing then brings it to -1 for no plates and to 0 for
        // one.
        Fixture f(2);
        f.layout.Compute(2000, 1000);
        f.layout.LeftPress(1500, 300, 2000, 1000);
        f.layout.Request(kPlateCount, plates);
        f.layout.Compute(2000, 1000);
        EXPECT_EQ(f.layout.CurrentPlate(), plates - 1);
    }
}

// The greyed commands are compared as a vector, so their order counts as well as their values.
struct MenuCase {
    const char* app;
    bool overJob;
    int menu;
    std::vector<unsigned> greyed;
};

TEST(ContextMenu, ByApplicationNameAndPointer) {
    // The name is matched with its case: "Plotter" off the job gives 145, while "plotter" is
    // treated as an unknown name and gives 131. Off the job, menus 148 and 131 grey kOpenFile;
    // over a job each menu listed greys kViewColour.
    const std::vector<MenuCase> cases = {
        {"Plotter", false, 145, {}},
        {"Vandrel", false, 145, {}},
        {"Plotter", true, 130, {kViewColour}},
        {"Serrat Layout Tool", false, 148, {kOpenFile}},
        {"Serrat Layout Tool", true, 130, {kViewColour}},
        {"plotter", false, 131, {kOpenFile}},
        {"Other", true, 133, {kViewColour}},
    };
    for (const MenuCase& c : cases) {
        Fixture f;
        f.layout.AddJob(UnitJob(3000, 2000));
        // The drawing comes before the pointer moves, so the job has been placed by the time its
        // position is tested. The other pointer position, 1900, 900, is unit 19000, 9000, outside
        // the plate.
        f.layout.Compute(2000, 1000);
        f.layout.Request(kApplicationName, Text(c.app));
        // The job lies at 1000..4000 x 1000..3000 units: pixels 100..400 x 100..300.
        f.layout.MouseMove(c.overJob ? 200 : 1900, c.overJob ? 200 : 900, 2000, 1000);
        const MenuChoice m = f.layout.ContextMenu();
        EXPECT_EQ(m.menu, c.menu) << c.app << " " << c.overJob;
        EXPECT_EQ(m.greyed, c.greyed) << c.app << " " << c.overJob;
    }
    Fixture busy;
    busy.layout.Request(kBusy, 1);
    // Menu 0 means that no menu is to be shown while the control is busy.
    EXPECT_EQ(busy.layout.ContextMenu().menu, 0);
}

TEST(Notifications, CarryTheControlsIdentifier) {
    Fixture f;
    f.layout.AddJob(UnitJob(3000, 2000)); // the first job: 8
    f.layout.Compute(2000, 1000);
    f.layout.MouseMove(200, 200, 2000, 1000); // over the job: 8
    // Moving over the job made it the selected one, index 0. The remove command below acts on that
    // selection, so the move has to come first.
    EXPECT_EQ(f.layout.Request(kSelectedJob, 0), 0);
    f.layout.Command(kRemoveJob); // 16
    f.layout.Command(kPlatePositions);
    f.layout.Command(kPlateBorders);
    // The low 16 bits hold the identifier 1046 and the bits above them the code. The shift binds
    // tighter than the bitwise or, so the first value is 8 * 65536 + 1046 = 525334. Comparing
    // whole vectors also checks the order and that no further notification was sent.
    const std::vector<uint32_t> expected = {1046 | 8 << 16, 1046 | 8 << 16, 1046 | 16 << 16,
                                            1046 | 3 << 16, 1046 | 4 << 16};
    EXPECT_EQ(f.notes, expected);
    EXPECT_EQ(f.layout.JobCount(), 0);
    // With its job removed the selection reads -1, which sets "none" apart from index 0.
    EXPECT_EQ(f.layout.Request(kSelectedJob, 0), -1);
}

TEST(Requests, IndexesOutsideTheirRangeTouchNothing) {
    Fixture f;
    f.layout.AddJob(UnitJob(3000, 2000));
    // Only plate 0 exists, so the two requests that follow have no plate to change.
    f.layout.Request(kPlateIndex, 5);
    f.layout.Request(kMargin, 777); // ignored
    f.layout.Request(kMarkText, Text("mark.tif,Left,Top Justified"));
    f.layout.Request(kPlateIndex, 0);
    // The left edge is still the plate's 1000. Had the margin of 777 been taken for plate 0, it
    // would be 1777.
    EXPECT_EQ(f.JobRects().at(0).left, 1000);
    // With one job, 1 is the first index past the end. The last value has its low 32 bits all
    // zero, so an index cut to 32 bits before the range check would wrongly pass as job 0. The
    // shift needs an intptr_t of 64 bits.
    for (intptr_t bad : {intptr_t(-1), intptr_t(1), intptr_t(20), intptr_t(1) << 40}) {
        EXPECT_EQ(f.layout.Request(kJobWidth, bad), 0);
        EXPECT_EQ(f.layout.Request(kJobPlate, bad), 0);
        // A bad index gives the address of an empty string and not null: EXPECT_STREQ would fail
        // for null against "". A caller can read the result without a null test.
        EXPECT_STREQ(reinterpret_cast<const char*>(f.layout.Request(kJobFileName, bad)), "");
        EXPECT_EQ(f.layout.Request(kMarkWidth, bad + 4), 0);
    }
    EXPECT_EQ(f.layout.Request(kJobWidth, 0), 3000);
    // Nothing is checked after these two requests, so they show just that a mark index out of
    // range does no harm to the run.
    f.layout.Request(kMarkIndex, 9);
    f.layout.Request(kMarkText, Text("x.tif,Left,Left Justified")); // ignored
}

TEST(Requests, OnlyPerPlateRequestsLookAtThePlateIndex) {
    Fixture f;
    f.layout.AddJob(UnitJob(3000, 2000));
    // The bad index is accepted here without complaint; it matters once a request needs a plate.
    f.layout.Request(kPlateIndex, 5);
    LogCapture log;
    LogCapture::SetLevel(UINT_MAX);
    // Job queries and the layout's setters touch no plate.
    EXPECT_EQ(f.layout.Request(kJobWidth, 0), 3000);
    EXPECT_EQ(f.layout.Request(kJobCount, 0), 1);
    f.layout.Request(kBedWidth, 20000);
    f.layout.Request(kSpreadJobs, 0);
    // This count also empties the captured log, so the 3 expected below comes from the three
    // per-plate requests alone. The shorter text matches a warning for any index.
    EXPECT_EQ(CountLogLines("ignored for plate index"), 0);
    // Each per-plate request is ignored once.
    f.layout.Request(kMargin, 777);
    f.layout.Request(kMarkText, Text("None"));
    // A mark query needs a plate just as a setter does: it is logged too, and answers 0.
    EXPECT_EQ(f.layout.Request(kMarkWidth, 0), 0);
    EXPECT_EQ(CountLogLines("ignored for plate index 5"), 3);
}

TEST(Marks, AreReadFromTheirFilesAndPlacedAlongTheEdges) {
    platetest::TempDir dir("marks");
    const std::string mark = dir.file("mark.tif");
    fixtures::TiffFields fields;
    fields.width = 400;  // down
    fields.height = 200; // across
    fixtures::WriteTiff(mark, fields);
    const std::string zeroRes = dir.file("zero.tif");
    // A zero denominator makes IntegerResolution return 0, and UnitsOf then gives a size of 0.
    // Everything else stays as in the first file, so this is the sole reason the mark is not
    // drawn.
    fields.xDen = 0;
    fixtures::WriteTiff(zeroRes, fields);

    Fixture f;
    f.layout.Request(kMarkIndex, 0);
    f.layout.Request(kMarkText, Text((mark + ",Right,Bottom Justified").c_str()));
    f.layout.Request(kMarkIndex, 1);
    f.layout.Request(kMarkText, Text((mark + "\tfront\tsomething").c_str()));
    f.layout.Request(kMarkIndex, 2);
    // A path with no separator is not a full mark text, so the mark stays unset until the next
    // request gives all three fields.
    f.layout.Request(kMarkText, Text(zeroRes.c_str())); // lacks fields: unchanged
    f.layout.Request(kMarkText, Text((zeroRes + ",Left,Left Justified").c_str()));
    f.layout.Request(kMarkIndex, 3);
    // A name of 300 characters is longer than the 255 that common file systems allow, so no such
    // file can be found.
    f.layout.Request(kMarkText, Text((std::string(300, 'n') + ",Left,Left").c_str()));
    const Drawing d = f.layout.Compute(2000, 1000);
    ASSERT_EQ(d.marks.size(), 2u); // the one of resolution 0 and the missing one are not shown
    // The right edge is at 11000 and the bottom at 6000. The mark is 200 across and 400 down, so
    // it starts at 10800, 5600.
    EXPECT_EQ(d.marks[0].rect, (Rect{11000 - 200, 6000 - 400, 11000, 6000}));
    // "front" puts the mark on the plate's top edge, and the justification "something" matches
    // nothing, so the mark is centred: 1000 + (10000 - 200) / 2 = 5900 to 6100.
    EXPECT_EQ(d.marks[1].rect,
              (Rect{1000 + (10000 - 200) / 2, 1000, 1000 + (10000 + 200) / 2, 1400}));
    // Queries answer with the file's own width, 400, which is the extent drawn down the plate.
    EXPECT_EQ(f.layout.Request(kMarkWidth, 0), 400);
    EXPECT_EQ(f.layout.Request(kMarkXResNum, 1), 2540);
}

// --- CTiff ---

TEST(Tiff, CentimetreResolutionIsHeldPerInch) {
    // Both byte orders must give the same numbers. A short value sits in the first two bytes of
    // its entry's value field in either order, which is why Value reads it from entry + 8 with
    // U16.
    for (bool big : {false, true}) {
        fixtures::TiffFields fields;
        fields.bigEndian = big;
        fields.unit = 3;
        // 11811 / 100 per centimetre is 118.11, and times 2.54 that is 299.9994 per inch. The
        // header keeps it over 10000 as 2999994 / 10000, so IntegerResolution gives 299 for it,
        // not 300.
        fields.xNum = fields.yNum = 11811;
        fields.xDen = fields.yDen = 100;
        const std::vector<uint8_t> bytes = fixtures::MakeTiff(fields);
        TiffHeader h;
        EXPECT_GT(CTiff::ReadHeader(bytes.data(), bytes.size(), 0, h), 0u);
        EXPECT_EQ(h.xNum, 2999994u);
        EXPECT_EQ(h.xDen, 10000u);
        EXPECT_EQ(h.width, 60u);
        EXPECT_EQ(h.height, 40u);
        CTiff t;
        ASSERT_EQ(t.Load(bytes.data(), bytes.size()), 1) << big;
        EXPECT_EQ(t.ImageWidth(), 60u);
    }
}

TEST(Tiff, HeaderValuesOutsideTheFileAreRefused) {
    // Photometric 5 with planar 2 makes ReadHeader use the plane number as an index into the strip
    // table. Four strips allow planes 0 to 3; plane 4 fails the check against the strip count.
    fixtures::TiffFields planes;
    planes.photometric = 5;
    planes.planar = 2;
    planes.samples = 4;
    planes.strips = 4;
    std::vector<uint8_t> ok = fixtures::MakeTiff(planes);
    TiffHeader h;
    EXPECT_GT(CTiff::ReadHeader(ok.data(), ok.size(), 3, h), 0u);
    EXPECT_EQ(CTiff::ReadHeader(ok.data(), ok.size(), 4, h), 0u); // no fifth plane

    struct Damage {
        const char* what;
        std::size_t at;
        std::vector<uint8_t> bytes;
    };
    // Read little-endian, the first count is 0x0FFF = 4095, which is within kMaxEntries; it is
    // refused because 8 + 2 + 4095 * 12 = 49150 lies past the end of the file. The third row
    // overwrites the value field of the sixth entry, at byte 78, and sends the lookup of strip 0
    // to offset 0x7FFFFFFF.
    const std::vector<Damage> damages = {
        {"entry count past the end", 8, {0xFF, 0x0F}},
        {"directory past the end", 4, {0xFF, 0xFF, 0xFF, 0x00}},
        {"strip table past the end", 10 + 5 * 12 + 8, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"byte order", 0, {'X', 'X'}},
    };
    for (const Damage& d : damages) {
        // Each row damages its own copy, so one fault at a time is tested. The bytes are replaced
        // in place and the file size stays the same.
        std::vector<uint8_t> bad = ok;
        std::copy(d.bytes.begin(), d.bytes.end(), bad.begin() + long(d.at));
        EXPECT_EQ(CTiff::ReadHeader(bad.data(), bad.size(), 0, h), 0u) << d.what;
    }
    fixtures::TiffFields big;
    // 30000 x 30000 is 900000000 bytes even with one sample, far over the limit of 64 << 20 =
    // 67108864. Load returns before it sizes the pixel buffer.
    big.width = 30000;
    big.height = 30000;
    big.withPixels = false;
    const std::vector<uint8_t> shortFile = fixtures::MakeTiff(big);
    CTiff t;
    EXPECT_EQ(t.Load(shortFile.data(), shortFile.size()), 0);
    EXPECT_FALSE(t.HasImage());
    fixtures::TiffFields oneBit;
    // ReadHeader accepts one bit per sample and reports it as such; it is Load that refuses, as it
    // takes 8-bit samples.
    oneBit.bits = 1;
    const std::vector<uint8_t> bits = fixtures::MakeTiff(oneBit);
    EXPECT_EQ(t.Load(bits.data(), bits.size()), 0);
}

// A TIFF of no width or height: its header is read and its picture loads
// empty (the header's size, no pixels), as no rows are there to read.
std::vector<uint8_t> NoSizeTiff(uint32_t w, uint32_t h, uint16_t samples) {
    fixtures::TiffFields fields;
    fields.width = w;
    fields.height = h;
    fields.samples = samples;
    std::vector<uint8_t> bytes = fixtures::MakeTiff(fields);
    // ReadHeader refuses a strip offset equal to the file size. With no pixel data written the
    // strip would begin exactly at the end, so one extra byte is needed for the header to pass.
    bytes.push_back(0); // the strip's offset lies inside the file
    return bytes;
}

TEST(Tiff, AHeaderOfNoSizeIsReadAndLoadsAnEmptyPicture) {
    struct Case {
        uint32_t w, h;
        uint16_t samples;
    } cases[] = {{0, 40, 1}, {60, 0, 1}, {0, 0, 3}};
    // Either side being 0 makes the byte count 0, and Load then succeeds with an empty buffer. The
    // sizes from the header are kept, so HasImage and not the return value tells whether there is
    // anything to draw.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<uint8_t> bytes = NoSizeTiff(c.w, c.h, c.samples);
        TiffHeader header;
        EXPECT_GT(CTiff::ReadHeader(bytes.data(), bytes.size(), 0, header), 0u);
        EXPECT_EQ(header.width, c.w);
        EXPECT_EQ(header.height, c.h);
        CTiff t;
        t.Placeholder(); // an earlier picture does not stay
        ASSERT_EQ(t.Load(bytes.data(), bytes.size()), 1);
        EXPECT_EQ(t.ImageWidth(), c.w);
        EXPECT_EQ(t.ImageHeight(), c.h);
        EXPECT_EQ(t.Samples(), c.samples);
        EXPECT_FALSE(t.HasImage());
    }
}

TEST(Tiff, TintTablesBySeparation) {
    struct Row {
        int sep;
        Rgb e0, e254, e255;
    };
    // Entry 254 of separation 4 follows from its index: 32 * (254 % 8) = 192, 32 * (31 % 8) = 224
    // and 64 * (254 / 64) = 192. By the same sums entry 255 would be 224, 224, 192, but SetTint
    // writes it apart as white. For the others v is 255 - 254 = 1.
    const std::vector<Row> rows = {
        {0, {255, 255, 255}, {1, 1, 1}, {0, 0, 0}},
        {1, {255, 255, 255}, {1, 255, 255}, {0, 255, 255}},
        {2, {255, 255, 255}, {255, 1, 255}, {255, 0, 255}},
        {3, {255, 255, 255}, {255, 255, 1}, {255, 255, 0}},
        {4, {0, 0, 0}, {192, 224, 192}, {255, 255, 255}},
    };
    for (const Row& r : rows) {
        CTiff t;
        t.SetTint(r.sep);
        EXPECT_EQ(t.TintTable()[0], r.e0) << r.sep;
        EXPECT_EQ(t.TintTable()[254], r.e254) << r.sep;
        EXPECT_EQ(t.TintTable()[255], r.e255) << r.sep;
        // The grey ramp does not depend on the separation: it runs from 255 down to 0.
        EXPECT_EQ(t.GreyTable()[255], (Rgb{0, 0, 0}));
    }
}

TEST(Tiff, PlaceholderIsASpikePointingUp) {
    CTiff t;
    t.Placeholder();
    ASSERT_EQ(t.ImageWidth(), 500u);
    ASSERT_EQ(t.ImageHeight(), 500u);
    // Returns how many pixels of the row are 255 and the first column that is. A row without such
    // a pixel would give 0 and 500.
    auto inked = [&](uint32_t row) {
        uint32_t n = 0, first = 500;
        for (uint32_t x = 0; x < 500; ++x)
            if (t.Pixels()[row * 500 + x] == 255) {
                ++n;
                first = std::min(first, x);
            }
        return std::pair(n, first);
    };
    // Row 0 uses a band of 2 * max(0, 1) = 2, centred at (500 - 2) / 2 = 249. Row 49 gives 2 * 49
    // = 98 from column 201, and from row 50 on the band stays at 100 from column 200.
    EXPECT_EQ(inked(0), std::pair(2u, 249u));
    EXPECT_EQ(inked(49), std::pair(98u, 201u));
    EXPECT_EQ(inked(50), std::pair(100u, 200u));
    EXPECT_EQ(inked(499), std::pair(100u, 200u));
}

TEST(Tiff, SeparationFromTheName) {
    // The letter looked at is the one before the dot, with digits skipped: "job12C03" steps back
    // over 03 to C. "007" runs out of characters and "c.d/plain" has its dot in the folder part,
    // so both give 0.
    const std::pair<const char*, int> names[] = {
        {"/a/job12C03.tif", 1}, {"job12.tif", 0}, {"K.tif", 0},     {"x/pageM.tif", 2},
        {"y7.tif", 3},          {"noext", 0},     {"c.d/plain", 0}, {"007.tif", 0},
    };
    for (const auto& [name, sep] : names)
        EXPECT_EQ(SeparationOfName(name), sep) << name;
}

TEST(Tiff, ResolutionsThatReadAsZeroGiveNoSize) {
    EXPECT_EQ(IntegerResolution(300, 0), 0u);
    // The division is done in whole numbers, so 3 / 4 per inch reads as 0, just like a zero
    // denominator. UnitsOf checks for this before it divides by the result.
    EXPECT_EQ(IntegerResolution(3, 4), 0u);
    EXPECT_EQ(UnitsOf(3000, 3, 4), 0);
    EXPECT_EQ(UnitsOf(300, 300, 1), 2540);
}

// The three fields are split at each comma, tab, CR or LF; a CR LF pair
// (fields written one to a line) separates like one character.
TEST(Marks, FieldsOfTheMarkText) {
    platetest::TempDir dir("markfields");
    const std::string mark = dir.file("mark.tif");
    fixtures::TiffFields fields;
    fields.width = 400;  // down
    fields.height = 200; // across
    fixtures::WriteTiff(mark, fields);
    struct Case {
        const char* what;
        std::string text;
        Rect rect;
    };
    // An empty side puts the mark on the bottom edge, 6000 - 400 = 5600. "Left" without
    // "Justified" is no known justification and centres it, 5900 to 6100. In the text with a
    // comma, CR and LF there are three separators, so side and justification are both empty and
    // "Right Justified" falls outside the three fields.
    const Case cases[] = {
        {"commas", mark + ",Left,Top Justified", {1000, 1000, 1200, 1400}},
        // CR and LF each separate: the side is the empty field between
        // them, the justification "Left".
        {"one field to a line, CR LF",
         mark + "\r\nLeft\r\nTop Justified",
         {5900, 5600, 6100, 6000}},
        {"CR LF before a side", mark + ",\r\nRight Justified", {5900, 5600, 6100, 6000}},
        {"one field to a line, LF", mark + "\nRight\nBottom Justified", {10800, 5600, 11000, 6000}},
        {"one field to a line, CR", mark + "\rFront\rRight Justified", {10800, 1000, 11000, 1400}},
        {"two tabs leave an empty side", mark + "\t\tLeft", {5900, 5600, 6100, 6000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new layout for each case, so a text that was not accepted cannot pass by leaving the
        // earlier case's mark in place.
        Fixture f;
        f.layout.Request(kMarkIndex, 0);
        f.layout.Request(kMarkText, Text(c.text.c_str()));
        const Drawing d = f.layout.Compute(2000, 1000);
        ASSERT_EQ(d.marks.size(), 1u);
        EXPECT_EQ(d.marks[0].rect, c.rect);
    }
}

// Marks are read at each drawing: a mark file that appears after the first
// drawing is shown at the next one, and one that goes is no longer shown.
TEST(Marks, AreReadAtEachDrawing) {
    platetest::TempDir dir("markagain");
    const std::string mark = dir.file("later.tif");
    Fixture f;
    f.layout.Request(kMarkIndex, 0);
    // The text is requested once, before the file exists. The later drawings find the file from
    // this same setting, with no new request.
    f.layout.Request(kMarkText, Text((mark + ",Left,Left Justified").c_str()));
    EXPECT_TRUE(f.layout.Compute(2000, 1000).marks.empty());
    fixtures::TiffFields fields;
    fields.width = 400;
    fields.height = 200;
    fixtures::WriteTiff(mark, fields);
    EXPECT_EQ(f.layout.Compute(2000, 1000).marks.size(), 1u);
    EXPECT_EQ(f.layout.Request(kMarkWidth, 0), 400);
    std::remove(mark.c_str());
    EXPECT_TRUE(f.layout.Compute(2000, 1000).marks.empty());
}

// --- Open File ---

class OpenFile : public ::testing::Test {
protected:
    // Declared before the layout, so it is destroyed after it: the folder is still there while the
    // layout is taken down.
    platetest::TempDir dir{"open"};
    Fixture f{2};
    std::vector<std::string> boxes;
    // The path the file dialog is to return. "None" stands for a dialog that was cancelled.
    std::string next = "None";
    std::vector<std::string> folders;

    std::shared_ptr<plat::RecordingSoundBackend> sound =
        std::make_shared<plat::RecordingSoundBackend>();
    std::shared_ptr<plat::SoundBackend> previousSound;

    void SetUp() override {
        // The former backend is kept so that TearDown can put it back; the setting is shared by
        // the whole process and would reach later tests.
        previousSound = plat::set_sound_backend(sound);
        // Answers every box with OK and records its text, so no test waits for a user. The handler
        // holds this fixture's address, which is why TearDown must remove it.
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string&, unsigned) {
                boxes.push_back(text);
                return plat::kIdOk;
            });
        f.layout.chooseFile = [this](const std::string& folder) {
            folders.push_back(folder);
            return next;
        };
        const std::string data = dir.file("data");
        ::mkdir(data.c_str(), 0700);
        ::mkdir(dir.file("data/view").c_str(), 0700);
        // The last part, plotdata, is not created. Previews are looked for in the view folder next
        // to it, data/view.
        f.layout.Request(kDataPath, Text((data + "/plotdata").c_str()));
        ::setenv("PLOTHOME", std::getenv("PLATE_BIN_DIR"), 1);
        ::setenv("PLOTDATADIR", dir.path().c_str(), 1);
        ::setenv("PPFLIFTER_RECORD", dir.file("lifter.txt").c_str(), 1);
        ::unsetenv("PPFLIFTER_STALL");
    }
    void TearDown() override {
        plat::set_message_box_handler({});
        plat::set_sound_backend(previousSound);
        // Every message came with the warning beep.
        EXPECT_EQ(sound->count(plat::RecordingSoundBackend::Kind::Alert), boxes.size());
    }

    std::string Tiff(const std::string& name, fixtures::TiffFields fields = {}) {
        const std::string path = dir.file("data/" + name);
        fixtures::WriteTiff(path, fields);
        return path;
    }
    void Open(const std::string& path) {
        // Must be set before the command runs, because the command calls chooseFile, which returns
        // it. The value stays for later commands until it is changed.
        next = path;
        f.layout.Command(kOpenFile);
    }
};

TEST_F(OpenFile, SeparationsFromTheNames) {
    const std::pair<const char*, int> files[] = {
        {"job12C03.tif", 1}, {"job12.tif", 0}, {"K.tif", 0}};
    for (const auto& [name, sep] : files)
        Open(Tiff(name));
    ASSERT_EQ(f.layout.JobCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.layout.JobAt(i).separation, files[i].second) << files[i].first;
        // None of these files has a preview in the view folder. A missing preview gives the
        // placeholder without a message, unlike a damaged one.
        EXPECT_TRUE(f.layout.JobAt(i).preview->HasImage()); // the placeholder
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_STREQ(reinterpret_cast<const char*>(f.layout.Request(kJobFileName, 1)),
                 dir.file("data/job12.tif").c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(f.layout.Request(kCurrentFile, 0)),
                 dir.file("data/K.tif").c_str());
    // The first dialog starts at the data path, later ones at the last folder.
    EXPECT_EQ(folders.at(0), dir.file("data/plotdata"));
    EXPECT_EQ(folders.at(1), dir.file("data"));
}

// The data path is held lower-cased; its folder and the previews in its
// view folder are found whatever their case on the disk.
TEST_F(OpenFile, TheDataPathIsFoundInAnyCase) {
    ::mkdir(dir.file("Jobs").c_str(), 0700);
    ::mkdir(dir.file("Jobs/View").c_str(), 0700);
    fixtures::TiffFields small;
    // A width of 12 differs from the placeholder's 500, so the width alone shows which picture was
    // loaded.
    small.width = 12;
    fixtures::WriteTiff(dir.file("Jobs/View/Page.tif"), small);
    const std::string job = dir.file("Jobs/Page.tif");
    fixtures::WriteTiff(job, {});
    // Replaces the data path from SetUp with one whose case matches neither folder on the disk.
    f.layout.Request(kDataPath, Text(dir.file("JOBS/PlotData").c_str()));
    Open(job);
    ASSERT_EQ(f.layout.JobCount(), 1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(f.layout.JobAt(0).preview->ImageWidth(), 12u); // not the placeholder
    // The dialog starts in the folder as it is on the disk; the part that
    // does not exist stays lower-cased.
    EXPECT_EQ(folders.at(0), dir.file("Jobs") + "/plotdata");
}

TEST_F(OpenFile, APpfFileRunsTheExtractorAndShowsItsPreview) {
    // The name ends in .tif but holds .ppf before it, and the file is still handled as a PPF file.
    const std::string ppf = Tiff("job.ppf.tif");
    Open(ppf);
    ASSERT_EQ(f.layout.JobCount(), 1) << (boxes.empty() ? "" : boxes[0]);
    EXPECT_EQ(f.layout.Request(kPpfFlag, 0), 1);
    EXPECT_EQ(platetest::ReadFile(dir.file("lifter.txt")), "-id\n15\n-pid\n10\n-fl\n" + ppf + "\n");
    const Job& job = f.layout.JobAt(0);
    // SeparationOfName returns at most 3, so this value does not come from the name. In SetTint it
    // picks the colour table built from the index bits.
    EXPECT_EQ(job.separation, 4);
    EXPECT_EQ(job.fileName, ppf); // the chosen file, not the extracted preview
    EXPECT_STREQ(reinterpret_cast<const char*>(f.layout.Request(kJobFileName, 0)), ppf.c_str());
    EXPECT_EQ(job.preview->ImageWidth(), 60u); // the extractor's preview, not the placeholder
    EXPECT_EQ(job.preview->Pixels().at(0), 7);
    EXPECT_TRUE(boxes.empty());
}

// An extractor that cannot be started leaves the preview as it is: missing,
// message 3 with the open's number (2); left by an earlier extraction of the
// same file, it is taken.
TEST_F(OpenFile, AnExtractorThatCannotStartLeavesThePreviewAsItIs) {
    struct Case {
        const char* what;
        bool program;
        bool earlierPreview;
        const char* box; // or null: the job is taken
    } cases[] = {
        {"missing", false, false, "File cannot be opened.[2]"},
        {"missing, with an earlier preview", false, true, nullptr},
    };
    // The boxes are not cleared between cases, so the expected list grows with them. The second
    // case adds nothing and still expects the first case's message.
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Points the program folder at one that holds no extractor, so starting it fails.
        if (!c.program) ::setenv("PLOTHOME", dir.file("data/view").c_str(), 1);
        if (c.earlierPreview) {
            ::mkdir(dir.file("plotdata").c_str(), 0700);
            ::mkdir(dir.file("plotdata/preview").c_str(), 0700);
            // The preview's name is built from the job's: 1, the name without its extension, then
            // K00.TIF. The quote in the name checks that it is passed through unchanged.
            fixtures::WriteTiff(dir.file("plotdata/preview/1quote\"dK00.TIF"), {});
        }
        Open(Tiff("quote\"d.ppf"));
        EXPECT_EQ(f.layout.JobCount(), c.box ? 0 : 1);
        if (c.box) expected.push_back(c.box);
        EXPECT_EQ(boxes, expected);
        ::setenv("PLOTHOME", std::getenv("PLATE_BIN_DIR"), 1);
    }
}

TEST_F(OpenFile, OneImagePerPlate) {
    f.layout.Request(kOneImagePerPlate, 1);
    Open(Tiff("a.tif"));
    // Plate 0 already has its image, so this open is refused with the box "pdata" and no job is
    // added. The same file is taken once plate 1 is current.
    Open(Tiff("b.tif"));
    EXPECT_EQ(boxes, std::vector<std::string>{"pdata"});
    f.layout.Command(kSelectNextPlate);
    Open(dir.file("data/b.tif"));
    ASSERT_EQ(f.layout.JobCount(), 2);
    EXPECT_EQ(f.layout.Request(kJobPlate, 1), 1);
}

TEST_F(OpenFile, RefusalsLeaveTheLayoutAsItWas) {
    Open(Tiff("first.tif"));
    ASSERT_EQ(f.layout.JobCount(), 1);
    fixtures::TiffFields other;
    other.xNum = 1200;
    Open(Tiff("otherres.tif", other));
    fixtures::TiffFields zero;
    // A zero denominator reads as resolution 0, and that is reported as a file that is not valid,
    // not as a resolution that differs.
    zero.yDen = 0;
    Open(Tiff("zerores.tif", zero));
    // Too damaged for ReadHeader, yet no read inside the file fails, so there is no "Read error"
    // box before the refusal.
    platetest::WriteFile(dir.file("data/bad.tif"), "II*\0garbage");
    Open(dir.file("data/bad.tif"));
    Open(dir.file("data/missing.tif"));
    // Cancelling adds neither a job nor a box, so the five attempts after the first file leave
    // four messages.
    next = "None";
    f.layout.Command(kOpenFile);
    EXPECT_EQ(f.layout.JobCount(), 1);
    const std::vector<std::string> expected = {
        "All images must have the same resolution.",
        "This is not a valid file.\nA PPF file or TIFF file must be used.",
        "This is not a valid file.\nA PPF file or TIFF file must be used.",
        "File cannot be opened.[2]"};
    EXPECT_EQ(boxes, expected);
}

TEST_F(OpenFile, DifferentSizesWithOneImagePerPlate) {
    f.layout.Request(kOneImagePerPlate, 1);
    Open(Tiff("a.tif"));
    f.layout.Command(kSelectNextPlate);
    fixtures::TiffFields bigger;
    bigger.width = 80;
    bigger.height = 50;
    Open(Tiff("b.tif", bigger));
    EXPECT_EQ(boxes, std::vector<std::string>{"All images must be the same size."});
    // Turns off the comparison of sizes; the same file that was refused above is then taken on
    // plate 1.
    f.layout.Request(kSkipSizeCheck, 1);
    Open(dir.file("data/b.tif"));
    EXPECT_EQ(f.layout.JobCount(), 2);
}

TEST_F(OpenFile, TwentyJobsAtMost) {
    const std::string path = Tiff("job.tif");
    // The same file may be opened again and again. The first 20 opens each add a job, and the 21st
    // gives the single box.
    for (int i = 0; i < 21; ++i)
        Open(path);
    EXPECT_EQ(f.layout.JobCount(), 20);
    EXPECT_EQ(boxes, std::vector<std::string>{"Too many images for the layout."});
}

TEST_F(OpenFile, ATicketPicksTheFirstTiffOfItsJobPath) {
    ::mkdir(dir.file("job").c_str(), 0700);
    fixtures::WriteTiff(dir.file("job/p2.tif"), {});
    // Written after p2.tif but first by name: the choice goes by name and not by the order of
    // creation. The Y before the dot gives separation 3.
    fixtures::WriteTiff(dir.file("job/p1Y.tif"), {});
    const std::string ticket = dir.file("data/job.tkt");
    platetest::WriteFile(ticket,
                         "VERSION 1\r\nDISPLAYNAME My job\r\nJOBPATH " + dir.file("job") + "\r\n");
    Open(ticket);
    ASSERT_EQ(f.layout.JobCount(), 1);
    EXPECT_EQ(f.layout.JobAt(0).fileName, dir.file("job/p1Y.tif"));
    EXPECT_EQ(f.layout.JobAt(0).separation, 3);
    EXPECT_EQ(f.layout.Request(kTicketFlag, 0), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.layout.Request(kTicketPath, 0)), ticket.c_str());

    // Without a JOBPATH line there is no folder to search, and the message comes without a number
    // in brackets.
    platetest::WriteFile(ticket, "VERSION 1\r\nDISPLAYNAME No path\r\n");
    Open(ticket);
    EXPECT_EQ(boxes, std::vector<std::string>{"File cannot be opened."});
}

// A ticket that is not of version 1 is read as the job file itself, and its
// header is no TIFF header.
TEST_F(OpenFile, ATicketOfAnotherVersionIsNoValidFile) {
    ::mkdir(dir.file("job").c_str(), 0700);
    fixtures::WriteTiff(dir.file("job/p1.tif"), {});
    const std::string ticket = dir.file("data/job.tkt");
    platetest::WriteFile(ticket,
                         "VERSION 2\r\nDISPLAYNAME My job\r\nJOBPATH " + dir.file("job") + "\r\n");
    Open(ticket);
    EXPECT_EQ(f.layout.JobCount(), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{
                         "This is not a valid file.\nA PPF file or TIFF file must be used."});
    // The flag is set for any ticket chosen, even one whose version is refused; the path stays
    // empty, so the flag alone does not show that a ticket was read.
    EXPECT_EQ(f.layout.Request(kTicketFlag, 0), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.layout.Request(kTicketPath, 0)), "");
}

TEST_F(OpenFile, AnUnreadablePreviewGivesThePlaceholder) {
    const std::string job = Tiff("page.tif");
    // LoadFrom reports any header it cannot get as a read error, so a damaged preview gives two
    // boxes. The job itself is still added, with the placeholder.
    platetest::WriteFile(dir.file("data/view/page.tif"), "MM\0*broken");
    Open(job);
    ASSERT_EQ(f.layout.JobCount(), 1);
    EXPECT_EQ(boxes,
              (std::vector<std::string>{"Read error", "Invalid low resolution image file."}));
    EXPECT_EQ(f.layout.JobAt(0).preview->ImageWidth(), 500u);
    // A readable preview in the view directory is used.
    fixtures::TiffFields small;
    small.width = 12;
    fixtures::WriteTiff(dir.file("data/view/page2.tif"), small);
    Open(Tiff("page2.tif"));
    EXPECT_EQ(f.layout.JobAt(1).preview->ImageWidth(), 12u);
}

// A preview of no width or height is an empty picture, not an unreadable
// one: the job is taken without a message and without the placeholder.
TEST_F(OpenFile, AnEmptyPreviewIsTakenWithoutAMessage) {
    const std::string job = Tiff("page.tif");
    const std::vector<uint8_t> empty = NoSizeTiff(0, 40, 1);
    // The length is passed along because the TIFF bytes contain zeros, at which a plain C string
    // would end.
    platetest::WriteFile(
        dir.file("data/view/page.tif"),
        std::string_view(reinterpret_cast<const char*>(empty.data()), empty.size()));
    Open(job);
    ASSERT_EQ(f.layout.JobCount(), 1);
    // The message is built only when the check fails, so at(0) is not reached while the list is
    // empty.
    EXPECT_TRUE(boxes.empty()) << boxes.at(0);
    const CTiff& preview = *f.layout.JobAt(0).preview;
    EXPECT_EQ(preview.ImageWidth(), 0u);
    EXPECT_EQ(preview.ImageHeight(), 40u);
    EXPECT_FALSE(preview.HasImage());
}

// A file that opens but whose reads fail (here a folder by that name) gives
// "Read error" before the refusal of its header or of its preview.
TEST_F(OpenFile, AFileThatCannotBeReadGivesReadError) {
    // Opening a folder for reading succeeds on POSIX systems, but reading from it fails. The
    // reported size must be at least 8: below that ReadHeader refuses before any read, and no
    // "Read error" would follow for a job file.
    const auto folder = [this](const std::string& rel) {
        ::mkdir(dir.file(rel).c_str(), 0700);
        for (const char* name : {"a", "b", "c"})
            platetest::WriteFile(dir.file(rel + "/" + name), "x");
        return dir.file(rel);
    };
    Open(folder("data/unreadable.tif"));
    EXPECT_EQ(f.layout.JobCount(), 0);
    EXPECT_EQ(boxes, (std::vector<std::string>{
                         "Read error",
                         "This is not a valid file.\nA PPF file or TIFF file must be used."}));

    const std::string job = Tiff("page.tif");
    folder("data/view/page.tif");
    Open(job);
    ASSERT_EQ(f.layout.JobCount(), 1);
    EXPECT_EQ(boxes,
              (std::vector<std::string>{
                  "Read error", "This is not a valid file.\nA PPF file or TIFF file must be used.",
                  "Read error", "Invalid low resolution image file."}));
    EXPECT_EQ(f.layout.JobAt(0).preview->ImageWidth(), 500u); // the placeholder

    // A mark's preview read the same way.
    const std::size_t before = boxes.size();
    const std::string mark = Tiff("mark.tif");
    folder("data/view/mark.tif");
    f.layout.Request(kMarkIndex, 0);
    f.layout.Request(kMarkText, Text((mark + ",Left,Left Justified").c_str()));
    // The mark's own file is good, so it is still placed and counted; just its preview fails,
    // which costs one box.
    EXPECT_EQ(f.layout.Compute(2000, 1000).marks.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(before), boxes.end()),
              std::vector<std::string>{"Read error"});

    // A mark whose own header cannot be read is not shown. Marks are read at
    // each drawing, so each drawing shows the box of either mark again.
    f.layout.Request(kMarkIndex, 1);
    f.layout.Request(kMarkText, Text((folder("data/mark2.tif") + ",Right,Left Justified").c_str()));
    const std::size_t second = boxes.size();
    EXPECT_EQ(f.layout.Compute(2000, 1000).marks.size(), 1u);
    EXPECT_EQ(f.layout.Compute(2000, 1000).marks.size(), 1u);
    // Two drawings with two failing marks each give 2 * 2 = 4 boxes.
    EXPECT_EQ(std::vector<std::string>(boxes.begin() + long(second), boxes.end()),
              std::vector<std::string>(4, "Read error"));
}

} // namespace
