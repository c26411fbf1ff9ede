// The stitcher: every stream is checked bit for bit against a composition
// made here from the test's own pictures and the images' offsets.
#include "platform/sync.h"
#include "ptlayout_fixture.h"

namespace ptlayouttest {
namespace {

// Builds small layouts from generated pictures, prepares them without an engine and checks the
// stitcher's byte stream, its added blanks and its refusals. StitchTest::build turns a list of
// Place entries into one area with a window and an image for each, and returns the preparation's
// code. Errors arrive through on_error, which stores them in a list shared by the tests; blanks
// and expect_composed then look at the expose block. Every build starts from cleared parameters,
// while the error list is cleared only in SetUp and where a test does so itself.
struct Reported {
    int32_t code;
    std::string detail;
};
// The callback is a plain function without a context argument, so what it records must be
// reachable from outside the fixture.
std::vector<Reported>& reported() {
    static std::vector<Reported> r;
    return r;
}
void on_error(int32_t code, Stitcher*, const char* detail) {
    // Keeps a copy of the text, and turns a null detail into an empty string because std::string
    // cannot be built from null.
    reported().push_back({code, detail ? detail : ""});
}

// One image for the area: pixel position, picture, plane, merge mode.
struct Place {
    int32_t x, y;
    Picture picture;
    int32_t plane = 0;
    int32_t merge = kPtMergeNormal;
};

class StitchTest : public LayoutTest {
protected:
    // The list of errors outlives a single test, so it is emptied here after the base fixture is
    // ready.
    void SetUp() override {
        LayoutTest::SetUp();
        reported().clear();
    }
    // One expose area (pixels, at 10 pixels a millimetre) holding the
    // images, each in a window of its own size at its position.
    int32_t build(uint8_t mode, uint32_t flags, PtRect area, const std::vector<Place>& places,
                  plat::Waitable* kill = nullptr) {
        ptDestroyParams();
        ptSetStitchMode(mode);
        ptSetLayoutFlags(flags);
        EXPECT_EQ(ptAddExposeArea(area.x0 / 10.0, area.y0 / 10.0, area.x1 / 10.0, area.y1 / 10.0),
                  0);
        // Flip keeps x offsets as given; otherwise they would be mirrored inside the data area and
        // the expected positions would not hold.
        EXPECT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
        names_.clear();
        for (std::size_t i = 0; i < places.size(); ++i) {
            const Place& p = places[i];
            // Ids start at 1 and pair each image with the window made in the same round.
            const uint16_t id = uint16_t(i + 1);
            // The far edge is the last pixel, hence the -1: x 24 and width 16 give 39, or 3.9 mm.
            // Converting back adds 0.5 before truncating, which absorbs small floating-point
            // errors.
            EXPECT_EQ(ptAddWindow(id, p.plane, 0.0, p.x / 10.0, p.y / 10.0,
                                  (p.x + int32_t(p.picture.width) - 1) / 10.0,
                                  (p.y + int32_t(p.picture.height) - 1) / 10.0, nullptr),
                      0);
            EXPECT_EQ(ptSetWindowAttributes(p.merge), 0);
            // Index i of names_ belongs to places[i]; tests rely on this to find the image an
            // error should name.
            names_.push_back(image("s" + std::to_string(i) + ".tif", p.picture));
            EXPECT_EQ(imgrAddImage(id, 0xFFFF, names_.back().c_str(), kPtImageFile, 0), 0);
        }
        // Most stitcher refusals already show in the code returned here, before any byte is read.
        PtLayoutRunParams run;
        run.flags = kLayoutRunNoEngine;
        return ptPrepareExpose(&run, nullptr, &on_error, kill);
    }
    // The blanks the stitcher added: name and rectangle (x0, y0, x1, y1).
    std::map<std::string, std::vector<int32_t>> blanks() {
        // Corners are inclusive, as in the layout, so a blank one column wide has equal x values.
        std::map<std::string, std::vector<int32_t>> out;
        for (KxImageT im = ptGetExposeList()->images; im; im = ptNextImage(im))
            if (KxImageGetImageType(im) == KX_IMAGE_BLANK)
                out[KxImageGetName(im)] = {im->xOffset, im->yOffset,
                                           im->xOffset + KxImageGetWidth(im) - 1,
                                           im->yOffset + KxImageGetDepth(im) - 1};
        return out;
    }
    void expect_composed(uint32_t piece) {
        ExposeParamBlock* e = ptGetExposeList();
        int32_t rc = 0;
        // Reads the stream to its end, so a second comparison needs a new build.
        const std::vector<uint8_t> got = read_stream(e, piece, &rc);
        EXPECT_EQ(rc, 2007);
        // Checked apart from the content: the announced total must match the bytes really
        // delivered.
        EXPECT_EQ(got.size(), StitchTotalBytes(e->stitcher));
        EXPECT_EQ(got, compose(e));
    }
    std::vector<std::string> names_;
};

TEST_F(StitchTest, LineModeGivesStackedImagesOneAfterTheOther) {
    const Picture a = MakePicture(20, 5, 1), b = MakePicture(20, 5, 2);
    ASSERT_EQ(build(kPtStitchLines, 0, {0, 0, 40, 40}, {{0, 0, a}, {0, 5, b}}), 0);
    int32_t rc = 0;
    const std::vector<uint8_t> got = read_stream(ptGetExposeList(), 4, &rc);
    EXPECT_EQ(rc, 2007);
    std::vector<uint8_t> want = a.data;
    want.insert(want.end(), b.data.begin(), b.data.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(blanks().empty());

    // 24 pixels wide where the others are 20; line mode wants one width and refuses with 9021,
    // naming the third image.
    const Picture c = MakePicture(24, 5, 3);
    EXPECT_EQ(build(kPtStitchLines, 0, {0, 0, 40, 40}, {{0, 0, a}, {0, 5, b}, {0, 10, c}}), 9021);
    ASSERT_FALSE(reported().empty());
    EXPECT_EQ(reported().back().code, 9021);
    EXPECT_NE(reported().back().detail.find(names_[2]), std::string::npos);
}

TEST_F(StitchTest, BlanksFillAroundAnImageInTheMiddle) {
    const Picture a = MakePicture(16, 10, 4);
    for (const uint8_t mode : {uint8_t(kPtStitchBytes), uint8_t(kPtStitchBits)}) {
        SCOPED_TRACE(int(mode));
        ASSERT_EQ(build(mode, kPtFillExpose, {0, 0, 39, 63}, {{24, 15, a}}), 0);
        const std::map<std::string, std::vector<int32_t>> want{
            {"Blank0", {0, 0, 63, 14}},
            {"Blank1", {0, 15, 23, 24}},
            {"Blank2", {40, 15, 63, 24}},
            {"Blank3", {0, 25, 63, 39}},
        };
        EXPECT_EQ(blanks(), want);
        expect_composed(64);
    }
}

TEST_F(StitchTest, CompositionsMatchBitForBit) {
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t flags;
        PtRect area;
        std::vector<Place> places;
    };
    const Case cases[] = {
        {"a one-line image on a strip boundary",
         kPtStitchBits,
         0,
         {0, 0, 40, 60},
         {{0, 0, MakePicture(20, 10, 5)},
          {23, 9, MakePicture(13, 1, 6)},
          {21, 10, MakePicture(13, 1, 7)},
          {3, 11, MakePicture(30, 4, 8)}}},
        {"images at odd bits side by side",
         kPtStitchBits,
         kPtFillExpose,
         {0, 0, 19, 59},
         {{1, 2, MakePicture(13, 7, 9)}, {17, 0, MakePicture(29, 5, 10)}}},
        {"a plane-1 merge-or overlay",
         kPtStitchBits,
         0,
         {0, 0, 40, 60},
         {{0, 0, MakePicture(32, 8, 11)}, {5, 2, MakePicture(16, 4, 12), 1, kPtMergeOr}}},
        {"an opaque plane-1 image over the base",
         kPtStitchBytes,
         0,
         {0, 0, 40, 60},
         {{0, 0, MakePicture(32, 8, 13)}, {8, 2, MakePicture(16, 4, 14), 1}}},
        {"two colour planes",
         kPtStitchBytes,
         kPtFillExpose,
         {0, 0, 9, 39},
         {{8, 2, MakePicture(24, 6, 15, 1, 2, 2)}}},
        {"8-bit images",
         kPtStitchBytes,
         kPtFillExpose,
         {0, 0, 9, 39},
         {{8, 2, MakePicture(5, 6, 16, 8)}, {16, 0, MakePicture(3, 3, 17, 8)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(build(c.mode, c.flags, c.area, c.places), 0);
        // Whole lines, pieces smaller than a line, and odd pieces across lines.
        for (const uint32_t piece : {4096u, 1u, 3u}) {
            SCOPED_TRACE(piece);
            // Built anew for each piece size, so that every read starts at the first byte.
            ASSERT_EQ(build(c.mode, c.flags, c.area, c.places), 0);
            expect_composed(piece);
        }
    }
}

TEST_F(StitchTest, FillExposeCoversThroughTheLastColumnAndLine) {
    ASSERT_EQ(
        build(kPtStitchBytes, kPtFillExpose, {0, 0, 39, 63}, {{0, 0, MakePicture(63, 39, 18)}}), 0);
    const std::map<std::string, std::vector<int32_t>> want{
        {"Blank0", {63, 0, 63, 38}},
        {"Blank1", {0, 39, 63, 39}},
    };
    EXPECT_EQ(blanks(), want);
    expect_composed(100);
}

TEST_F(StitchTest, RefusedLayouts) {
    struct Case {
        const char* what;
        uint8_t mode;
        std::vector<Place> places;
        int32_t rc;
        // Indexes into places, and so into names_.
        std::vector<int> named; // images the detail names
        // Needed by one case: filling widens the data area to the area's edge, beyond the base's
        // last column 31, so the strip walk goes on and meets the transparent overlay.
        uint32_t flags = 0;
    };
    const Case cases[] = {
        // The list is checked before the strips are walked: an overlay in
        // plane 0 after its base overlaps it (9015); listed before the base
        // it passes the check, and the strip walk refuses it (2006).
        {"a merge-or overlay in plane 0 after its base",
         kPtStitchBits,
         {{0, 0, MakePicture(32, 8, 1)}, {5, 2, MakePicture(16, 4, 2), 0, kPtMergeOr}},
         9015,
         {0, 1}},
        {"a merge-or overlay in plane 0 before its base",
         kPtStitchBits,
         {{5, 2, MakePicture(16, 4, 2), 0, kPtMergeOr}, {0, 0, MakePicture(32, 8, 1)}},
         2006,
         {0},
         kPtFillExpose},
        {"two images of one plane overlapping",
         kPtStitchBits,
         {{0, 0, MakePicture(32, 8, 1)}, {5, 2, MakePicture(16, 4, 2)}},
         9015,
         {0, 1}},
        {"a later image inside a larger one",
         kPtStitchBits,
         {{0, 0, MakePicture(32, 8, 1)}, {5, 2, MakePicture(16, 4, 2)}},
         9015,
         {0, 1}},
        {"a 1-bit and an 8-bit image in one area",
         kPtStitchBytes,
         {{0, 0, MakePicture(32, 8, 1)}, {0, 10, MakePicture(4, 4, 2, 8)}},
         2006,
         {0, 1}},
        {"a 1-bit and a two-plane image in one area",
         kPtStitchBytes,
         {{0, 0, MakePicture(32, 8, 1)}, {0, 10, MakePicture(8, 4, 2, 1, 2, 2)}},
         2006,
         {0, 1}},
        {"stacked images with different x in line mode",
         kPtStitchLines,
         {{0, 0, MakePicture(16, 4, 1)}, {8, 4, MakePicture(16, 4, 2)}},
         9020,
         {0, 1}},
        {"stacked images overlapping in line mode",
         kPtStitchLines,
         {{0, 0, MakePicture(16, 4, 1)}, {0, 2, MakePicture(16, 4, 2)}},
         9015,
         {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so an error left from the former one cannot pass for the expected
        // one.
        reported().clear();
        EXPECT_EQ(build(c.mode, c.flags, {0, 0, 40, 60}, c.places), c.rc);
        ASSERT_FALSE(reported().empty());
        EXPECT_EQ(reported().back().code, c.rc);
        for (int i : c.named)
            EXPECT_NE(reported().back().detail.find(names_[i]), std::string::npos)
                << reported().back().detail;
    }
}

// The strip walk stops once an opaque image reaches past the data area's
// last column: a transparent plane-0 image further right in that strip is
// not looked at, and the overlay merges as laid out.
TEST_F(StitchTest, TheStripWalkEndsAtTheLastColumn) {
    // Without kPtFillExpose the data ends at column 31, where the base ends too. The same two
    // images with filling are refused with 2006 in RefusedLayouts.
    ASSERT_EQ(build(kPtStitchBits, 0, {0, 0, 40, 60},
                    {{5, 2, MakePicture(16, 4, 2), 0, kPtMergeOr}, {0, 0, MakePicture(32, 8, 1)}}),
              0);
    EXPECT_TRUE(reported().empty());
    expect_composed(7);
}

TEST_F(StitchTest, DifferentPlanesMayOverlap) {
    // In plane 0 this pair gives 9015; moving the second image to plane 1 is all that makes it
    // valid.
    ASSERT_EQ(build(kPtStitchBits, 0, {0, 0, 40, 60},
                    {{0, 0, MakePicture(32, 8, 1)}, {5, 2, MakePicture(16, 4, 2), 1}}),
              0);
    expect_composed(9);
}

// An image is checked against the later ones by their first and last line
// and column: a later image that wholly holds an earlier one is accepted.
TEST_F(StitchTest, ALaterImageHoldingAnEarlierOneIsAccepted) {
    for (const uint8_t mode : {uint8_t(kPtStitchBits), uint8_t(kPtStitchBytes)}) {
        SCOPED_TRACE(int(mode));
        reported().clear();
        EXPECT_EQ(build(mode, 0, {0, 0, 40, 60},
                        {{5, 2, MakePicture(16, 4, 2)}, {0, 0, MakePicture(32, 8, 1)}}),
                  0);
        EXPECT_TRUE(reported().empty());
    }
}

TEST_F(StitchTest, AKillEndsTheStreamWithoutAnEngine) {
    plat::Event kill(true, false);
    for (const uint8_t mode : {uint8_t(kPtStitchLines), uint8_t(kPtStitchBytes)}) {
        SCOPED_TRACE(int(mode));
        // The former round leaves the event set, which would end the next stream before its first
        // read.
        kill.reset();
        // kPtNoEngine is what makes the stitcher watch the event; the last build below passes the
        // same event without it.
        ASSERT_EQ(build(mode, kPtNoEngine, {0, 0, 40, 60}, {{0, 0, MakePicture(32, 8, 1)}}, &kill),
                  0);
        ExposeParamBlock* e = ptGetExposeList();
        std::vector<uint8_t> buf(64);
        uint32_t got = 0;
        // Takes 4 of the 32 bytes, so there is still data to give when the kill comes and 2014
        // cannot be confused with the normal end.
        EXPECT_EQ(StitchRead(e->stitcher, buf.data(), 4, &got), 0);
        EXPECT_EQ(got, 4u);
        kill.set();
        EXPECT_EQ(StitchRead(e->stitcher, buf.data(), 64, &got), 2014);
    }
    // With an engine the kill is the sender's business: the stream goes on.
    kill.set();
    // The event is set before the build and stays set, yet the whole stream must come out and end
    // with 2007.
    ASSERT_EQ(build(kPtStitchBytes, 0, {0, 0, 40, 60}, {{0, 0, MakePicture(32, 8, 1)}}, &kill), 0);
    expect_composed(64);
}

} // namespace
} // namespace ptlayouttest
