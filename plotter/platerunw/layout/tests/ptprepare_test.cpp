// Preparation of the expose layout: placement in windows, plate-setup flags
// by position, merging, window binding, byte alignment and verification.
#include <sys/stat.h>

#include "ptcore.h"
#include "ptlayout_fixture.h"

namespace ptlayouttest {
namespace {

// Lays out expose jobs through the public building calls, runs the preparation without an engine
// and checks return codes, pixel offsets, flags, log lines and, in some tests, the stitched bytes.
// The building calls fill parameter lists that live outside the fixture, so a table-driven test
// calls ptDestroyParams before each case. The order of calls matters: an area first, then its
// window or gap, then the settings for it, then the images, and preparation last. Results are read
// back from the expose list that preparation leaves behind.
class PrepareTest : public LayoutTest {
protected:
    // With no error callback passed, a stitcher failure has to be reported by the preparation
    // itself; tests that need a callback call ptPrepareExpose directly.
    int32_t prepare(uint32_t runFlags = kLayoutRunNoEngine) {
        PtLayoutRunParams run;
        run.flags = runFlags;
        return ptPrepareExpose(&run, nullptr, nullptr, nullptr);
    }
};

// At 254 dpi a millimetre is 10 pixels: mm m gives trunc(10 m + 0.5).
struct PlaceCase {
    const char* what;
    // Both window edges belong to the window: 0 to 9.9 mm is pixels 0 to 99, so an image 100 wide
    // just fits.
    double wx0, wy0, wx1, wy1; // window, mm (unused for the gap window)
    bool gap;
    double gx, gy; // gaps, mm
    // A mix of kPtCentreX, kPtCentreY, kPtFarX and kPtFarY, which the test splits into the
    // separate arguments of the align, gap and centre calls.
    uint32_t placement;
    uint32_t width, depth;
    int32_t rc;
    // Expected offset in pixels, compared only when rc is 0.
    int32_t x, y;
};

TEST_F(PrepareTest, ImagesArePlacedInTheirWindows) {
    // Worked values: centring in pixels 10 to 109 with width 100 expects (10 + 109 - 100) / 2 = 9,
    // and from 0 to 99 the sum is -1, which halves to 0. The far edge subtracts the width from the
    // last pixel, 99 - 40 = 59. Gaps count from the area, 300 pixels wide: 300 - 10 - 40 = 250.
    // Centring with a far gap takes the gap off first: (300 - 10 - 41) / 2 = 124.
    const PlaceCase cases[] = {
        {"as wide and deep as the window", 0, 0, 9.9, 4.9, false, 0, 0, 0, 100, 50, 0, 0, 0},
        {"one pixel wider than the window", 0, 0, 9.9, 4.9, false, 0, 0, 0, 101, 50, 2006, 0, 0},
        {"one line deeper than the window", 0, 0, 9.9, 4.9, false, 0, 0, 0, 100, 51, 2006, 0, 0},
        {"odd negative centring surplus rounds towards zero", 0, 0, 9.9, 4.9, false, 0, 0,
         kPtCentreX | kPtCentreY, 100, 50, 0, 0, 0},
        {"odd positive centring surplus", 1.0, 2.0, 10.9, 7.9, false, 0, 0, kPtCentreX | kPtCentreY,
         100, 40, 0, 9, 29},
        {"far x edge without gap", 0, 0, 9.9, 4.9, false, 0, 0, kPtFarX, 40, 10, 0, 59, 0},
        {"far y edge without gap", 0, 0, 9.9, 4.9, false, 0, 0, kPtFarY, 40, 10, 0, 0, 39},
        {"gap from the near edges", 0, 0, 0, 0, true, 1.0, 2.0, 0, 40, 10, 0, 10, 20},
        {"gap from the far edges", 0, 0, 0, 0, true, 1.0, 2.0, kPtFarX | kPtFarY, 40, 10, 0, 250,
         270},
        {"centred with a gap measured from the far edge", 0, 0, 0, 0, true, 1.0, 0,
         kPtCentreX | kPtFarX, 41, 10, 0, 124, 0},
    };
    // Gives each case its own file name and its own picture content.
    uint32_t seed = 1;
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        ptDestroyParams();
        const std::string path =
            image("img" + std::to_string(seed) + ".tif", MakePicture(c.width, c.depth, seed));
        ++seed;
        ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
        // A gap and a window exclude each other, so the gap cases define no window and the image
        // is added with kPtAnyWindow.
        if (c.gap) {
            // Far flags go in with the gap itself; ptSetAlign is no use here because it needs a
            // window.
            ASSERT_EQ(
                ptSetGap(c.gx, c.gy, (c.placement & kPtFarX) != 0, (c.placement & kPtFarY) != 0),
                0);
            ASSERT_EQ(
                ptSetAutoCentre((c.placement & kPtCentreX) != 0, (c.placement & kPtCentreY) != 0),
                0);
            ASSERT_EQ(imgrAddImage(kPtAnyWindow, 0xFFFF, path.c_str(), kPtImageFile, 0), 0);
        } else {
            // The window has to exist before ptSetAlign, which returns 2005 without one.
            ASSERT_EQ(ptAddWindow(1, 0, 0.0, c.wx0, c.wy0, c.wx1, c.wy1, nullptr), 0);
            ASSERT_EQ(ptSetAlign((c.placement & kPtFarX) != 0, (c.placement & kPtFarY) != 0), 0);
            ASSERT_EQ(
                ptSetAutoCentre((c.placement & kPtCentreX) != 0, (c.placement & kPtCentreY) != 0),
                0);
            ASSERT_EQ(imgrAddImage(1, 0xFFFF, path.c_str(), kPtImageFile, 0), 0);
        }
        ASSERT_EQ(prepare(), c.rc);
        // An image too large for its window stops the preparation, so there is no offset to
        // compare for that case.
        if (c.rc != 0) {
            EXPECT_TRUE(log_.has("is bigger than window id="));
            continue;
        }
        KxImageT im = ptGetExposeList()->images;
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->xOffset, c.x);
        EXPECT_EQ(im->yOffset, c.y);
    }
}

// Each position's flag set takes the place of the area's own flags; only
// mirror (0x08) and flip (0x10) are kept.
TEST_F(PrepareTest, PlateSetupFlagsFollowThePositionOfEachArea) {
    struct Case {
        const char* what;
        // The number of entries decides how many areas are built, and both vectors are in the
        // order the areas are added.
        std::vector<uint32_t> own; // flags set on each area
        std::vector<uint32_t> want;
    };
    // A single area is left as it is. With two, the first expects 0xA4 and the last 0x42; 0xE6
    // appears only for an area between them. A mirrored last area expects 0x46 beside the mirror
    // bit, 0x08 | 0x46 = 0x4E, where an unmirrored one expects 0x42.
    const Case cases[] = {
        {"three areas", {0, 0, 0}, {0xA4, 0xE6, 0x42}},
        {"three areas, the last mirrored", {0, 0, kPsMirror}, {0xA4, 0xE6, kPsMirror | 0x46}},
        {"a single area keeps its own", {kPsMirror | kPsOldPlate}, {kPsMirror | kPsOldPlate}},
        {"two areas", {0, 0}, {0xA4, 0x42}},
        {"an old plate first still waits for a new one", {kPsOldPlate, 0}, {0xA4, 0x42}},
        {"the last unloads and alerts whatever it asked",
         {0, kPsNoUnloadPlate | kPsNoAlert},
         {0xA4, 0x42}},
        {"the middle loads no plate whatever it asked", {0, kPsNoFlyBack, 0}, {0xA4, 0xE6, 0x42}},
        {"mirror and flip stay with every position",
         {kPsMirror | kPsFlip | kPsNoLoadPlate, kPsFlip, kPsFlip | kPsNoUnloadPlate},
         {0xA4 | kPsMirror | kPsFlip, 0xE6 | kPsFlip, 0x42 | kPsFlip}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ptDestroyParams();
        for (std::size_t i = 0; i < c.own.size(); ++i) {
            ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
            // The flag call acts on the area added last, so it must come before the next
            // ptAddExposeArea.
            ASSERT_EQ(ptSetPlateSetupFlag(c.own[i], 0), 0);
            // Window ids run on across the areas, since images find their window by id and a
            // duplicate id is refused.
            ASSERT_EQ(ptAddWindow(uint16_t(i + 1), 0, 0.0, 0, 0, 10, 10, nullptr), 0);
            const std::string path =
                image("a" + std::to_string(i) + ".tif", MakePicture(16, 4, uint32_t(i + 1)));
            ASSERT_EQ(imgrAddImage(uint16_t(i + 1), 0xFFFF, path.c_str(), kPtImageFile, 0), 0);
        }
        ASSERT_EQ(prepare(), 0);
        std::vector<uint32_t> got;
        // Collects the flags in list order, so a missing, extra or misplaced area also makes the
        // comparison fail.
        for (ExposeParamBlock* e = ptGetExposeList(); e;
             e = reinterpret_cast<ExposeParamBlock*>(e->header.pNext))
            got.push_back(e->plateSetup);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(PrepareTest, MergingJoinsAreasWithTheSameFlipAndMirror) {
    struct Case {
        const char* what;
        // Flags for the second area only; the first area keeps 0, so any flip or mirror here makes
        // the two differ.
        uint32_t secondFlags;
        int32_t rc;
    };
    const Case cases[] = {
        {"same flags merge", 0, 0},
        {"different flip flags cannot merge", kPsFlip, 2006},
        {"different mirror flags cannot merge", kPsMirror, 2006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ptDestroyParams();
        ASSERT_EQ(ptAddExposeArea(0, 0, 10, 10), 0);
        ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 10, 10, nullptr), 0);
        // The second area starts 10 mm below the end of the first, which makes the merged area
        // span a stretch that no image covers.
        ASSERT_EQ(ptAddExposeArea(0, 20, 10, 30), 0);
        ASSERT_EQ(ptAddWindow(2, 0, 0.0, 0, 20, 10, 30, nullptr), 0);
        // Called after the second area was added, so it leaves the first one alone.
        ASSERT_EQ(ptSetPlateSetupFlag(c.secondFlags, 0), 0);
        const std::string a = image("m1.tif", MakePicture(16, 4, 1));
        const std::string b = image("m2.tif", MakePicture(16, 4, 2));
        ASSERT_EQ(imgrAddImage(1, 0xFFFF, a.c_str(), kPtImageFile, 0), 0);
        ASSERT_EQ(imgrAddImage(2, 0xFFFF, b.c_str(), kPtImageFile, 0), 0);
        // Merging happens only on request, through kLayoutRunMerge; the other tests leave the flag
        // out and keep their areas apart.
        ASSERT_EQ(prepare(kLayoutRunNoEngine | kLayoutRunMerge), c.rc);
        if (c.rc) {
            EXPECT_TRUE(
                log_.has("mergeExposeAreas ERROR: Illegal combination of PlateSetup flags"));
            continue;
        }
        ExposeParamBlock* e = ptGetExposeList();
        // One block is left in the list: the second area has gone into the first.
        ASSERT_EQ(e->header.pNext, nullptr);
        EXPECT_EQ(e->areaMm.y1, 30.0);
        EXPECT_EQ(e->area.y1, 300);
        EXPECT_EQ(e->dataArea.y0, 0);
        EXPECT_EQ(e->dataArea.y1, 203);
        // Line mode: the first image, a blank up to the second, the second.
        int32_t rc = 0;
        // Reads in pieces of 7 bytes, which do not line up with the 2-byte lines. The closing code
        // 2007 is the normal end of the stream.
        const std::vector<uint8_t> got = read_stream(e, 7, &rc);
        EXPECT_EQ(rc, 2007);
        ASSERT_EQ(got.size(), 204u * 2);
        const Picture& pa = pictures_[a];
        const Picture& pb = pictures_[b];
        EXPECT_TRUE(std::equal(pa.data.begin(), pa.data.end(), got.begin()));
        // Each picture is 4 lines of 2 bytes, so the second one fills the last 8 bytes of the
        // stream.
        EXPECT_TRUE(std::equal(pb.data.begin(), pb.data.end(), got.end() - 8));
        EXPECT_TRUE(std::all_of(got.begin() + 8, got.end() - 8, [](uint8_t v) { return v == 0; }));
    }
}

TEST_F(PrepareTest, ImagesWithoutWindowIdsFillTheWindowsLeftInOrder) {
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
    ASSERT_EQ(ptAddWindow(2, 0, 0.0, 10, 0, 15, 5, nullptr), 0);
    ASSERT_EQ(ptAddWindow(3, 0, 0.0, 20, 0, 25, 5, nullptr), 0);
    const std::string a = image("first.tif", MakePicture(8, 4, 1));
    const std::string b = image("second.tif", MakePicture(8, 4, 2));
    const std::string c = image("third.tif", MakePicture(8, 4, 3));
    // The unbound images surround one bound to window 2. The bound image must get its window even
    // though an unbound one was added before it; the first unbound image then takes window 1 and
    // the other takes window 3.
    ASSERT_EQ(imgrAddImage(kPtAnyWindow, 0xFFFF, a.c_str(), kPtImageFile, 0), 0);
    ASSERT_EQ(imgrAddImage(2, 0xFFFF, b.c_str(), kPtImageFile, 0), 0);
    ASSERT_EQ(imgrAddImage(kPtAnyWindow, 0xFFFF, c.c_str(), kPtImageFile, 0), 0);
    // The windows lie side by side at different x, which line mode does not accept.
    ptSetStitchMode(kPtStitchBits);
    // Without the flip flag the x offsets would be mirrored and would no longer show which window
    // an image went to.
    ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
    ASSERT_EQ(prepare(), 0);
    std::map<std::string, int32_t> x;
    for (KxImageT im = ptGetExposeList()->images; im; im = ptNextImage(im))
        x[KxImageGetName(im)] = im->xOffset;
    // Windows start at 0, 10 and 20 mm, so the offset tells the window: 0, 100 or 200 pixels.
    EXPECT_EQ(x[b], 100);
    EXPECT_EQ(x[a], 0);
    EXPECT_EQ(x[c], 200);
    // Preparation empties the image parameter list; afterwards the images are found only on the
    // expose block.
    EXPECT_EQ(ptGetImageParamList(), nullptr);
}

TEST_F(PrepareTest, AFinishedLayoutIsLogged) {
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
    const std::string a = image("shown.tif", MakePicture(8, 4, 1));
    ASSERT_EQ(imgrAddImage(1, 0xFFFF, a.c_str(), kPtImageFile, 0), 0);
    // Remembers the length of the log so that only lines written by the preparation are searched.
    const std::size_t mark = log_.lines().size();
    ASSERT_EQ(prepare(), 0);
    const std::string lines = log_.lines().substr(mark);
    EXPECT_NE(lines.find("ptShowExpose Expose ID=0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("ptShowExpose     Image " + a), std::string::npos) << lines;
}

TEST_F(PrepareTest, ByteModeMovesImagesToByteBoundariesTowardsZero) {
    struct Case {
        const char* what;
        double wx0, wx1; // window, mm
        uint32_t placement;
        uint32_t width;
        int32_t want;
    };
    // In the second case the far edge is pixel 20 and the image is 23 wide, 20 - 23 = -3. Rounding
    // down would give -8, but the expected offset is 0. In the first, 1.3 mm is pixel 13, which
    // drops to 8.
    const Case cases[] = {
        {"13 moves to 8", 1.3, 9.9, 0, 16, 8},
        {"-3 moves to 0", -1.0, 2.0, kPtFarX, 23, 0},
        {"16 stays", 1.6, 9.9, 0, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ptDestroyParams();
        ptSetStitchMode(kPtStitchBytes);
        // The area begins at -1 mm because a window that reaches outside its area is refused, and
        // the second case needs a window starting there.
        ASSERT_EQ(ptAddExposeArea(-1, 0, 30, 30), 0);
        // Flip keeps the offsets unmirrored, so they show the alignment alone.
        ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
        ASSERT_EQ(ptAddWindow(1, 0, 0.0, c.wx0, 0, c.wx1, 5, nullptr), 0);
        ASSERT_EQ(ptSetAlign((c.placement & kPtFarX) != 0, 0), 0);
        const std::string path = image("b.tif", MakePicture(c.width, 3, 4));
        ASSERT_EQ(imgrAddImage(1, 0xFFFF, path.c_str(), kPtImageFile, 0), 0);
        ASSERT_EQ(prepare(), 0);
        ExposeParamBlock* e = ptGetExposeList();
        EXPECT_EQ(e->images->xOffset, c.want);
        // The data area has to start at the moved offset, not at the one before alignment.
        EXPECT_EQ(e->dataArea.x0, c.want);
    }
}

TEST_F(PrepareTest, FastCoordinatesAreMirroredUnlessFlipped) {
    // Two images side by side in byte mode: without the flip flag each x
    // offset is mirrored inside the data area.
    for (const bool flip : {false, true}) {
        SCOPED_TRACE(flip ? "flip" : "no flip");
        ptDestroyParams();
        // Bit mode, as 110 and 100 are not multiples of 8 and byte mode would shift such offsets.
        ptSetStitchMode(kPtStitchBits);
        ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
        if (flip) {
            ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
        }
        ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
        ASSERT_EQ(ptAddWindow(2, 0, 0.0, 10, 0, 15, 5, nullptr), 0);
        const std::string a = image("left.tif", MakePicture(20, 4, 1));
        const std::string b = image("right.tif", MakePicture(30, 4, 2));
        ASSERT_EQ(imgrAddImage(1, 0xFFFF, a.c_str(), kPtImageFile, 0), 0);
        ASSERT_EQ(imgrAddImage(2, 0xFFFF, b.c_str(), kPtImageFile, 0), 0);
        ASSERT_EQ(prepare(), 0);
        std::map<std::string, int32_t> x;
        for (KxImageT im = ptGetExposeList()->images; im; im = ptNextImage(im))
            x[KxImageGetName(im)] = im->xOffset;
        // Data area 0..129: mirrored, the right image starts at 0 and the
        // left one ends at 129.
        EXPECT_EQ(x[a], flip ? 0 : 110);
        EXPECT_EQ(x[b], flip ? 100 : 0);
        int32_t rc = 0;
        // Checks that the bytes follow the offsets too: the composition is made from the same
        // expose block the stream is read from.
        EXPECT_EQ(read_stream(ptGetExposeList(), 64, &rc), compose(ptGetExposeList()));
        EXPECT_EQ(rc, 2007);
    }
}

TEST_F(PrepareTest, FailuresGiveTheirCodesAndMessages) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and get the image path as an
        // argument. A failed ASSERT inside one returns from the lambda only, not from the test.
        void (*build)(const std::string& image);
        // A negative value stands for any non-zero code, used where the exact code of a failed
        // open is not fixed by the test.
        int32_t rc;
        const char* message;
        bool shown; // a failure once the areas are laid out: the layout is logged
    };
    // Problems in the window list expect 2006 and problems in binding images to windows expect 20.
    // In the last case the first area holds a real image, so the search for a non-blank image
    // succeeds and the second area, with ID 1 as ids count from 0, is the one that fails with
    // 2005.
    const Case cases[] = {
        {"a window left unused",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             // No image names id 7, so this window stays empty.
             ASSERT_EQ(ptAddWindow(7, 0, 0.0, 10, 0, 15, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
         },
         2006, "ptVerifyEPB ERROR: unused window id=7", true},
        {"two windows with one id",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 10, 0, 15, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
         },
         2006, "verifyWindowParamList ERROR:Duplicate window id's found in window list", false},
        {"two images for one window",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
         },
         20, "verifyImageParamList Duplicate window id's found in image list", false},
        {"a window outside its area",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             // The area ends at 30 mm and the window at 35.
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 25, 0, 35, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
         },
         2006, "verifyWindowParamList ERROR:window id 1 does not fit inside expose area 0", false},
        {"a rotation other than 0 and 180",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 90.0, 0, 0, 5, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
         },
         2006, "verifyWindowParamList ERROR: Unsupported rotation in window id=1", false},
        {"an image for a window that does not exist",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(4, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
         },
         20, "ptPrepareImages ERROR: unable to locate window for image", false},
        {"an image without a window id and no window left",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
             // The only window is already bound by id, so nothing is left for this image. The
             // message prints the any-window id as 65535.
             ASSERT_EQ(imgrAddImage(kPtAnyWindow, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
         },
         20, "ptFindImageWindowAnywhere INFO: failed to find window id=65535", false},
        {"only blanks",
         [](const std::string&) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             // A blank has no file, hence the null path.
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, nullptr, kPtImageBlank, 0), 0);
         },
         20, "ptPrepareExpose ERROR: unable to find a non-blank image", false},
        {"an image that is not there",
         [](const std::string&) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, "/nonexistent/none.tif", kPtImageFile, 0), 0);
         },
         -1, "/nonexistent/none.tif", false},
        {"an area left without images",
         [](const std::string& img) {
             ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
             ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
             ASSERT_EQ(ptAddExposeArea(0, 40, 30, 70), 0);
             ASSERT_EQ(ptAddWindow(2, 0, 0.0, 0, 40, 5, 45, nullptr), 0);
             ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
             // The blank uses up window 2, so the case does not end as an unused window instead.
             ASSERT_EQ(imgrAddImage(2, 0xFFFF, nullptr, kPtImageBlank, 0), 0);
         },
         2005, "ptPrepareExpose ERROR: Called with no images for Expose ID=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ptDestroyParams();
        const std::string img = image("f.tif", MakePicture(16, 4, 9));
        // Taken before the building calls, so the count below also covers anything they send to
        // the parent.
        const std::size_t mark = log_.lines().size();
        c.build(img);
        const int32_t rc = prepare();
        if (c.rc >= 0)
            EXPECT_EQ(rc, c.rc);
        else
            EXPECT_NE(rc, 0);
        EXPECT_TRUE(log_.has(c.message)) << log_.lines();
        // The failure reaches the parent (logged without comms) once; the
        // layout is logged when its areas were laid out, before the failure.
        const std::string lines = log_.lines().substr(mark);
        if (c.shown)
            EXPECT_NE(lines.find("ptShowExpose Expose ID=0"), std::string::npos) << lines;
        else
            EXPECT_EQ(lines.find("ptShowExpose"), std::string::npos) << lines;
        std::size_t n = 0;
        // Counts the messages to the parent by their common prefix, stepping one character past
        // each hit so that the search moves on.
        for (std::size_t at = lines.find("Not Sending: 1;"); at != std::string::npos;
             at = lines.find("Not Sending: 1;", at + 1))
            ++n;
        EXPECT_EQ(n, 1u) << lines;
        ptDestroyParams();
    }
}

// A stitch error callback as the program installs it: it sends the failure
// to the parent itself.
void send_stitch_error(int32_t code, Stitcher*, const char* detail) {
    // The detail may be null and is then sent as an empty text.
    ptSendParentMessage(1, code, 0, "stitch error", detail ? detail : "");
}

TEST_F(PrepareTest, EachFailureReachesTheParentOnceWithItsCode) {
    struct Case {
        const char* what;
        bool overlayInPlaneZero; // a stitcher failure (overlap, 9015); else a window failure
        // Null leaves the reporting to the preparation; with a callback set, the preparation must
        // not send the same failure again.
        StitchErrorFn onError;
        int32_t rc;
    };
    const Case cases[] = {
        {"stitcher failure, callback sends it", true, &send_stitch_error, 9015},
        {"stitcher failure, no callback", true, nullptr, 9015},
        {"window failure, callback installed", false, &send_stitch_error, 2006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ptDestroyParams();
        ptSetStitchMode(kPtStitchBits);
        ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
        ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
        // Pixels 0 to 31 by 0 to 7, exactly the size of the 32 by 8 base picture.
        ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 3.1, 0.7, nullptr), 0);
        const double x0 = c.overlayInPlaneZero ? 0.5 : 25.0; // 25: outside the area
        const double x1 = c.overlayInPlaneZero ? 2.0 : 35.0;
        // In the overlay cases this is pixels 5 to 20 by 2 to 5, inside the base and in the same
        // plane 0. Otherwise it runs from 25 to 35 mm, past the area's edge at 30, and fails the
        // window check before any stitching.
        ASSERT_EQ(ptAddWindow(2, 0, 0.0, x0, 0.2, x1, 0.5, nullptr), 0);
        ASSERT_EQ(ptSetWindowAttributes(kPtMergeOr), 0);
        const std::string base = image("base.tif", MakePicture(32, 8, 1));
        const std::string over = image("over.tif", MakePicture(16, 4, 2));
        ASSERT_EQ(imgrAddImage(1, 0xFFFF, base.c_str(), kPtImageFile, 0), 0);
        ASSERT_EQ(imgrAddImage(2, 0xFFFF, over.c_str(), kPtImageFile, 0), 0);
        const std::size_t mark = log_.lines().size();
        PtLayoutRunParams run;
        run.flags = kLayoutRunNoEngine;
        EXPECT_EQ(ptPrepareExpose(&run, nullptr, c.onError, nullptr), c.rc);
        const std::string lines = log_.lines().substr(mark);
        std::vector<std::string> sent;
        // Cuts each message at its carriage return, so the code is looked for in the message
        // itself and not in later log text.
        for (std::size_t at = lines.find("Not Sending: 1;"); at != std::string::npos;
             at = lines.find("Not Sending: 1;", at + 1))
            sent.push_back(lines.substr(at, lines.find('\r', at) - at));
        ASSERT_EQ(sent.size(), 1u) << lines;
        // The code must follow the leading 1 directly, for example "1;9015;".
        EXPECT_NE(sent[0].find("1;" + std::to_string(c.rc) + ";"), std::string::npos) << sent[0];
    }
    ptDestroyParams();
}

TEST_F(PrepareTest, AReadOnlyOutputIsNamedInTheReport) {
    // An output path that exists and cannot be written: its open fails with
    // 1001 and the report says why.
    const fs::path out = root_ / "out.tif";
    // The output path is made a directory, so it exists but cannot be opened as a file for
    // writing.
    fs::create_directories(out);
    ::chmod(out.c_str(), 0555);
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
    const std::string img = image("o.tif", MakePicture(16, 4, 9));
    ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
    // The output is added here as an image of kind kPtImageOutput; further down ptSetOutputFile is
    // the other way to name it.
    ASSERT_EQ(imgrAddImage(0, 0, out.c_str(), kPtImageOutput, 0), 0);
    EXPECT_EQ(prepare(), 1001);
    EXPECT_TRUE(log_.has("(read-only): 1001;ptPrepareExpose")) << log_.lines();
    ::chmod(out.c_str(), 0755);

    // A writable output gets the data area's size.
    ptDestroyParams();
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
    const std::string good = (root_ / "good.tif").string();
    // Uses the picture file again: ptDestroyParams drops the parameters, not the files on disk.
    ASSERT_EQ(imgrAddImage(1, 0xFFFF, img.c_str(), kPtImageFile, 0), 0);
    ASSERT_EQ(ptSetOutputFile(good.c_str()), 0);
    EXPECT_EQ(prepare(), 0);
    ExposeParamBlock* e = ptGetExposeList();
    ASSERT_NE(e->output, nullptr);
    // The size is that of the data, 16 by 4, although the window is about 50 pixels wide and the
    // area 300.
    EXPECT_EQ(KxImageGetWidth(e->output), 16);
    EXPECT_EQ(KxImageGetDepth(e->output), 4);
}

TEST_F(PrepareTest, CommsIdsComeFromTheImages) {
    // The second value is the base: the first automatic id is 100 + 1, an explicit 7 becomes 107,
    // and 0xFFFF without the automatic switch stays as it is.
    SetCommsIds(3, 100);
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 5, 5, nullptr), 0);
    ASSERT_EQ(ptAddWindow(2, 0, 0.0, 0, 10, 5, 15, nullptr), 0);
    ASSERT_EQ(ptAddWindow(3, 0, 0.0, 0, 20, 5, 25, nullptr), 0);
    const std::string a = image("c1.tif", MakePicture(16, 4, 1));
    const std::string b = image("c2.tif", MakePicture(16, 4, 2));
    const std::string c = image("c3.tif", MakePicture(16, 4, 3));
    ASSERT_EQ(imgrAddImage(1, 0xFFFF, a.c_str(), kPtImageFile, 1), 0); // automatic: 101
    ASSERT_EQ(imgrAddImage(2, 7, b.c_str(), kPtImageFile, 0), 0);      // 107
    ASSERT_EQ(imgrAddImage(3, 0xFFFF, c.c_str(), kPtImageFile, 0), 0); // none
    std::vector<uint16_t> ids;
    // The list has to be read before the preparation, which empties it.
    for (ImageParam* p = ptGetImageParamList(); p;
         p = reinterpret_cast<ImageParam*>(p->header.pNext))
        ids.push_back(p->commsId);
    EXPECT_EQ(ids, (std::vector<uint16_t>{101, 107, 0xFFFF}));
    EXPECT_EQ(prepare(), 0);
    // The area takes over 101, the id of its first image.
    EXPECT_EQ(ptGetExposeList()->exposeCommsId, 101);
    SetCommsIds(0, 0);
}

TEST_F(PrepareTest, BuildingOperationsNeedAnArea) {
    // No area has been added yet, so each of these calls must refuse instead of building something
    // on its own.
    EXPECT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 2005);
    EXPECT_EQ(ptSetOutputFile("x"), 2005);
    EXPECT_EQ(ptAddWindow(1, 0, 0, 0, 0, 1, 1, nullptr), 2005);
    EXPECT_EQ(ptSetGap(1, 1, 0, 0), 2005);
    EXPECT_EQ(ptSetAlign(1, 0), 2005);
    EXPECT_EQ(ptSetAutoCentre(1, 0), 2005);
    EXPECT_EQ(ptSetWindowAttributes(kPtMergeOr), 2005);
    BannerInfo* b = nullptr;
    EXPECT_EQ(ptGetBannerInfo(&b), 2006);
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    // Same code as without an area, but now the cause is the missing window, which the log message
    // tells apart.
    EXPECT_EQ(ptSetAlign(1, 0), 2005);
    EXPECT_TRUE(log_.has("ptSetAlign ERROR: no window defined for settings"));
    ASSERT_EQ(ptAddWindow(1, 0, 0, 0, 0, 1, 1, nullptr), 0);
    // The area has a window by now, so a gap comes too late.
    EXPECT_EQ(ptSetGap(1, 1, 0, 0), 2006);
    EXPECT_TRUE(log_.has("ptSetGap ERROR: gap switch incompatible with window switch"));
    // With no expose area preparation has nothing to do.
    ptDestroyParams();
    // Null run parameters are accepted here, and an empty layout counts as success.
    EXPECT_EQ(ptPrepareExpose(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(log_.has("ptPrepareExpose INFO: called with no expose Areas defined"));
}

} // namespace
} // namespace ptlayouttest
