// The viewer's plain parts: orientation tables, geometry and status texts,
// settings and the printer blocks' text form, start-up arguments, image types,
// job files and the display cache file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/module.h"
#include "platform/process.h"
#include "platescope/display_cache.h"
#include "platescope/geometry.h"
#include "platescope/log.h"
#include "platescope/settings.h"
#include "platescope/startup.h"
#include "platetest/temp.h"

using namespace platescope;

namespace {

// Takes plain ints so that a table can list values such as 0xAA without casts; each one is cut to
// its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

// The extensions of a table row, split on ";" independently of the code.
std::vector<std::string> Extensions(const std::string& list) {
    std::vector<std::string> out;
    size_t from = 0;
    // Stops once `from` reaches the end, so an empty list gives no entry and a trailing ";" adds
    // no empty one.
    while (from < list.size()) {
        const size_t semi = list.find(';', from);
        // Without a further ";" the count passed is npos itself, which makes substr take the rest.
        // For ".tif;.tiff" the first pass finds the separator at 4 and takes ".tif", and the
        // second starts at 5 and takes ".tiff".
        out.push_back(list.substr(from, semi == std::string::npos ? semi : semi - from));
        if (semi == std::string::npos) break;
        from = semi + 1;
    }
    return out;
}

} // namespace

// Orientations are codes 0 to 7. A quarter turn walks 0, 5, 3, 6 and back to 0, and mirroring the
// first turn, code 5, gives 7. The checks start from known codes and then test the rules that must
// hold for all eight.
TEST(Orientation, TablesComposeAsTurnsAndReflections) {
    std::vector<int> seen{0};
    int o = 0;
    for (int i = 0; i < 4; ++i)
        seen.push_back(o = RotateOrientation(o));
    EXPECT_EQ(seen, (std::vector<int>{0, 5, 3, 6, 0}));
    EXPECT_EQ(MirrorOrientation(RotateOrientation(0)), 7);
    // Starting from every code also covers the reflected ones, which the walk from 0 never
    // reaches. Mirror and flip must each undo themselves, and four turns must lead back to the
    // start.
    for (int c = 0; c < 8; ++c) {
        EXPECT_EQ(MirrorOrientation(MirrorOrientation(c)), c);
        EXPECT_EQ(FlipOrientation(FlipOrientation(c)), c);
        int r = c;
        for (int i = 0; i < 4; ++i)
            r = RotateOrientation(r);
        EXPECT_EQ(r, c);
    }
    // A start orientation combines turns with reflections, so different settings can meet in one
    // code. One turn mirrored and three turns flipped are the same picture, both 7, and a half
    // turn mirrored and flipped cancels out to 0.
    struct Case {
        int rotation;
        bool mirror, flip;
        int code;
    } cases[] = {{0, false, false, 0}, {1, true, false, 7}, {1, false, false, 5},
                 {2, false, false, 3}, {3, false, true, 7}, {2, true, true, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(InitialOrientation(c.rotation, c.mirror, c.flip), c.code) << c.rotation;
}

TEST(Geometry, ZoomLimitsScrollUnitAndFit) {
    // At the limits a click leaves the zoom as it is: 8.0 cannot grow and the value from MinZoom
    // cannot shrink. In between, one click in takes 1.0 to 1.5 and one click out takes 1.5 back to
    // 1.0.
    const ImageShape plate{19840, 14030, 2400, 2400};
    EXPECT_EQ(ScrollUnit(19840 * 8.0, 14030 * 8.0), 5);
    EXPECT_EQ(ScrollUnit(100, 50), 1);
    EXPECT_DOUBLE_EQ(ClickZoom(plate, 0, 8.0, false), 8.0);
    const double smallest = MinZoom(plate, 0);
    EXPECT_DOUBLE_EQ(ClickZoom(plate, 0, smallest, true), smallest);
    EXPECT_DOUBLE_EQ(ClickZoom(plate, 0, 1.0, false), 1.5);
    EXPECT_DOUBLE_EQ(ClickZoom(plate, 0, 1.5, true), 1.0);
    // Fit: the whole image inside, swapped axes swap the limits.
    const ImageShape wide{2000, 1000, 1200, 2400}; // ratio 2: shown 4000 x 1000
    // The tighter axis decides. Upright, 1600 / 4000 = 0.4 beats 1000 / 1000 = 1. Orientation 4
    // swaps the axes, so the image shows 1000 x 4000 and 1000 / 4000 = 0.25 beats 1600 / 1000. An
    // empty image has nothing to divide by and gets 1.0.
    EXPECT_DOUBLE_EQ(FitZoom(wide, 0, 1600, 1000), 0.4);
    EXPECT_DOUBLE_EQ(FitZoom(wide, 4, 1600, 1000), 0.25);
    EXPECT_DOUBLE_EQ(FitZoom(ImageShape{}, 0, 100, 100), 1.0);
}

TEST(Geometry, ClientAndImagePointsRoundTripInEveryOrientation) {
    for (int o = 0; o < 8; ++o) {
        // Width and height, the two resolutions and the last two values all differ, so a
        // conversion that mixes up the axes in some orientation cannot come back to the same point
        // by luck.
        View v{ImageShape{300, 200, 600, 1200}, 0.5, o, 7, 3};
        const PointD c = ImageToClient(v, 120, 40);
        const PointD back = ClientToImage(v, c.x, c.y);
        EXPECT_NEAR(back.x, 120, 1e-9) << o;
        EXPECT_NEAR(back.y, 40, 1e-9) << o;
    }
}

TEST(Geometry, MeasuresUseEachAxisResolution) {
    // The resolutions differ per axis: 2400 px across at 2400 dpi and 1200 px down at 1200 dpi are
    // both one inch, 25.40 mm. Using one resolution for both sides would double or halve one of
    // them.
    const ImageShape img{4800, 2400, 2400, 1200};
    const std::string text = RectangleText(2, 0, 0, 2400, 1200, img, 0);
    EXPECT_NE(text.find("width 25.40 mm"), std::string::npos) << text;
    EXPECT_NE(text.find("height 25.40 mm"), std::string::npos) << text;
    EXPECT_EQ(FormatLength(72, 72, 1), "1.000 in");
    EXPECT_EQ(FormatLength(72, 72, 2), "72.0 pt");
    // Pixels are cut to a whole number, not rounded: 72.9 gives 72. The last argument picks the
    // unit: 1 inches, 2 points, 3 pixels.
    EXPECT_EQ(FormatLength(72.9, 72, 3), "72 px");
    // Angles count from straight up and run anticlockwise on the screen, where y grows downwards:
    // up is 0, left 90, down 180 and right 270.
    struct Angle {
        double dx, dy, deg;
    } angles[] = {{0, -10, 0}, {-10, 0, 90}, {0, 10, 180}, {10, 0, 270}};
    for (const Angle& a : angles)
        EXPECT_NEAR(AngleDegrees(a.dx, a.dy), a.deg, 1e-9);
}

TEST(Geometry, RectangleShowsTheStartPointAndAbsoluteSize) {
    const ImageShape img{1000, 1000, 100, 100};
    // The four cases drag from each corner in turn. x and y stay at the point where the drag
    // began, even when that is the right or bottom side, while the size loses its sign: from 110
    // to 10 is a width of 100.
    struct Case {
        int kind;
        double c0, r0, c1, r1;
        const char* text;
    } cases[] = {
        {1, 10, 20, 110, 70, "Zoom: x 10 px, y 20 px, width 100 px, height 50 px"},
        {2, 110, 70, 10, 20, "Measure: x 110 px, y 70 px, width 100 px, height 50 px"},
        {2, 10, 70, 110, 20, "Measure: x 10 px, y 70 px, width 100 px, height 50 px"},
        {1, 110, 20, 10, 70, "Zoom: x 110 px, y 20 px, width 100 px, height 50 px"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RectangleText(c.kind, c.c0, c.r0, c.c1, c.r1, img, 3), c.text);
}

TEST(Geometry, CropKeepsItsMillimetresAcrossResolutions) {
    const ImageShape fine{4800, 4800, 2400, 2400}, coarse{2400, 2400, 1200, 1200};
    // The crop is kept as a length, so the same place on a plate of half the resolution has half
    // the pixel numbers: 400 px at 2400 dpi becomes 200 px at 1200 dpi.
    const CropMm mm = CropToMm({400, 800, 2000, 3000}, true, fine);
    EXPECT_EQ(CropFromMm(mm, coarse), (CropRect{200, 400, 1000, 1500}));
    // Outside the image or empty: the middle half.
    EXPECT_EQ(CropFromMm(CropMm{}, coarse), (CropRect{600, 600, 1800, 1800}));
    EXPECT_EQ(
        CropFromMm(CropToMm({0, 0, 4800, 4800}, true, fine), ImageShape{100, 100, 2400, 2400}),
        MiddleHalf(ImageShape{100, 100, 2400, 2400}));
    // Only the right edge and the bottom decide; the left and top edges
    // stay as restored.
    const ImageShape inch{2400, 2400, 2400, 2400};
    const CropRect middle = MiddleHalf(inch);
    struct Case {
        CropRect stored;
        bool inside;
    };
    // The limits for right and bottom are above 0 and up to the image's size: 2400 is accepted on
    // a 2400 px image, while 0 and 2401 are refused. At 2400 dpi the conversion to millimetres and
    // back must return the exact pixels for these to hold.
    const Case cases[] = {
        {{-240, 100, 1000, 1000}, true},  // left before the image
        {{100, -240, 1000, 1000}, true},  // top before the image
        {{1200, 1200, 1000, 1000}, true}, // left past right, top past bottom
        {{100, 100, 0, 1000}, false},     {{100, 100, 1000, 0}, false},
        {{100, 100, -100, 1000}, false},  {{100, 100, 2401, 1000}, false},
        {{100, 100, 1000, 2401}, false},  {{100, 100, 2400, 2400}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stored.left << " " << c.stored.top << " "
                                          << c.stored.right << " " << c.stored.bottom);
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails the check.
        bool inside = !c.inside;
        const CropRect r = CropFromMm(CropToMm(c.stored, true, inch), inch, &inside);
        EXPECT_EQ(inside, c.inside);
        EXPECT_EQ(r, c.inside ? c.stored : middle);
    }
}

TEST(Geometry, DraggingAnEdgePastItsPartnerSwapsThem) {
    // The image is 1000 px square, so the later drag to 5000 lies outside it.
    const ImageShape img{1000, 1000, 1200, 1200};
    CropRect r{100, 100, 300, 300};
    // The point is one pixel from the left edge at 100 and far from the other three, so just that
    // edge is caught.
    int flags = CropEdgesAt(r, 101, 200, 1.0, 1.0);
    EXPECT_EQ(flags, kEdgeLeft);
    // Both the rectangle and the flags are updated by the call. The left edge is dragged to 500,
    // past the right one at 300, so 300 becomes the new left, 500 the new right, and the flag
    // changes to the right edge. With the old flag, the next move would pull the wrong side.
    DragCropEdges(r, flags, 500, 200, img);
    EXPECT_EQ(r, (CropRect{300, 100, 500, 300}));
    EXPECT_EQ(flags, kEdgeRight);
    DragCropEdges(r, flags, 600, 200, img); // the drag goes on with the right edge
    EXPECT_EQ(r, (CropRect{300, 100, 600, 300}));
    DragCropEdges(r, flags, 5000, 200, img); // outside the image: unchanged
    EXPECT_EQ(r.right, 600);
    // Near both edges of a thin rectangle: no flag for that axis.
    EXPECT_EQ(CropEdgesAt(CropRect{10, 10, 12, 400}, 11, 200, 1.0, 1.0), 0);
}

TEST(Geometry, CursorFollowsKeysEdgesAndSwap) {
    EXPECT_EQ(ChooseCursor(false, 0, false, 0, 0), Cursor::Arrow);
    EXPECT_EQ(ChooseCursor(true, 0, false, 0, 0), Cursor::ZoomIn);
    EXPECT_EQ(ChooseCursor(true, 2, false, 0, 0), Cursor::ZoomOut);
    // The edge flags belong to the image and the cursor to the screen. Under orientation 4 the
    // axes are swapped, so the left edge needs the up-down arrow, and the two diagonal arrows
    // trade places as well.
    EXPECT_EQ(ChooseCursor(true, 0, true, kEdgeLeft, 0), Cursor::SizeWE);
    EXPECT_EQ(ChooseCursor(true, 0, true, kEdgeLeft, 4), Cursor::SizeNS);
    EXPECT_EQ(ChooseCursor(true, 0, true, kEdgeLeft | kEdgeTop, 0), Cursor::SizeNWSE);
    EXPECT_EQ(ChooseCursor(true, 0, true, kEdgeRight | kEdgeTop, 0), Cursor::SizeNESW);
    EXPECT_EQ(ChooseCursor(true, 0, true, kEdgeLeft | kEdgeTop, 4), Cursor::SizeNESW);
    EXPECT_EQ(ChooseCursor(true, 0, true, kEdgeLeft | kEdgeBottom, 4), Cursor::SizeNWSE);
}

TEST(RunHex, EncodesAndDecodes) {
    // Single bytes and pairs are two hex digits each. A longer run is "r", a count and the byte,
    // or "z" and a count for zeros, which need no byte. Count digits add up and an F means that
    // another digit follows: 16 is "F1", 31 is "FF1", and 15 needs a closing 0, "F0", or the next
    // digit would be taken for part of the count.
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {Bytes({0x41, 0x42, 0x42, 0x42, 0x42, 0, 0, 0, 7}), "41r442z307"},
        {std::vector<uint8_t>(16, 0), "zF1"},
        {std::vector<uint8_t>(15, 0xAA), "rF0AA"},
        {Bytes({0}), "00"},
        {Bytes({5, 5}), "0505"},
        {std::vector<uint8_t>(31, 1), "rFF101"},
    };
    // Each pair is checked in both directions, so the writer's exact text and the reader's
    // understanding of it cannot drift apart together.
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeRunHex(c.bytes.data(), c.bytes.size()), c.text);
        EXPECT_EQ(DecodeRunHex(c.text), c.bytes) << c.text;
    }
    // Lower case, blanks, a line feed ends, a bad digit stops with what was read.
    EXPECT_EQ(DecodeRunHex("41 \tr3aa\nff"), Bytes({0x41, 0xAA, 0xAA, 0xAA}));
    // The count digit G is no hex digit, so the run is dropped, but the byte read before it is
    // kept.
    EXPECT_EQ(DecodeRunHex("41rG"), Bytes({0x41}));
    EXPECT_EQ(DecodeRunHex("4"), Bytes({}));
    // Blanks may stand between items but not between the two digits of a byte: "4 1" yields
    // nothing, just as the lone digit above does.
    EXPECT_EQ(DecodeRunHex("4 1"), Bytes({}));
    EXPECT_EQ(DecodeRunHex("zFFFFF"), Bytes({})); // cut off inside the count
    // A long count: 15 for every F.
    EXPECT_EQ(DecodeRunHex("z" + std::string(200000, 'F') + "0"), std::vector<uint8_t>(3000000, 0));
}

TEST(Settings, LimitsOnReading) {
    platetest::TempDir dir("settings");
    const std::string path = dir.file("platescope.ini");
    // The minimum is raised to 10, the maximum is cut to the ceiling of 4096 given to the load,
    // and a minimum above the maximum comes down to it (40 and 20 give 20 and 20). The balance is
    // held within 0 to 100. A rotation of 7 becomes 0, and "MinRAM x", which is no number, leaves
    // 32.
    struct Case {
        std::string text;
        int minRam, maxRam, balance, rotation;
    } cases[] = {
        {"MinRAM 5\nMaxRAM 100\n", 10, 100, 25, 0},
        {"MinRAM 40\nMaxRAM 20\n", 20, 20, 25, 0},
        {"MaxRAM 999999\n", 32, 4096, 25, 0},
        {"CacheBalance 150\nInitialRotation 3\n", 32, 1000, 100, 3},
        {"CacheBalance -4\nInitialRotation 7\nMinRAM x\n", 32, 1000, 0, 0},
    };
    for (const Case& c : cases) {
        platetest::WriteFile(path, c.text);
        ViewerSettings s;
        // A value of its own before the load: the rows that expect 1000 show that a key missing
        // from the file leaves what the caller had set.
        s.maxRamMB = 1000;
        LoadViewerSettings(path, s, 4096);
        EXPECT_EQ(s.minRamMB, c.minRam) << c.text;
        EXPECT_EQ(s.maxRamMB, c.maxRam) << c.text;
        EXPECT_EQ(s.cacheBalance, c.balance) << c.text;
        EXPECT_EQ(s.rotation, c.rotation) << c.text;
    }
}

TEST(Settings, RoundTripAndBinaryFilesLeftAlone) {
    platetest::TempDir dir("settings");
    const std::string path = dir.file("platescope.ini");
    platetest::WriteFile(path, "# kept\nOther 1\n");
    ViewerSettings s;
    s.units = 2;
    s.rotation = 1;
    s.mirror = true;
    s.hairline = true;
    s.minRamMB = 64;
    s.maxRamMB = 512;
    s.cropValid = true;
    s.cropLeft = 1.25;
    s.cropBottom = 300.5;
    ASSERT_TRUE(SaveViewerSettings(path, s));
    const std::string text = platetest::ReadFile(path);
    EXPECT_NE(text.find("# kept"), std::string::npos);
    EXPECT_NE(text.find("Other 1"), std::string::npos);
    ViewerSettings r;
    // Differs from the saved 512, so the check below passes just when the value really came from
    // the file.
    r.maxRamMB = 1;
    LoadViewerSettings(path, r, 4096);
    EXPECT_EQ(r.units, 2);
    EXPECT_EQ(r.rotation, 1);
    EXPECT_TRUE(r.mirror);
    EXPECT_TRUE(r.hairline);
    EXPECT_EQ(r.minRamMB, 64);
    EXPECT_EQ(r.maxRamMB, 512);
    EXPECT_TRUE(r.cropValid);
    EXPECT_DOUBLE_EQ(r.cropLeft, 1.25);
    EXPECT_DOUBLE_EQ(r.cropBottom, 300.5);

    // The zero byte is added as a char, since a C string literal would end there when turned into
    // a std::string. A readable setting stands in front of it on purpose.
    const std::string binary = std::string("Units inches\n") + '\0' + "x\n";
    platetest::WriteFile(path, binary);
    EXPECT_FALSE(IsPlainTextFile(path));
    ViewerSettings b;
    LoadViewerSettings(path, b, 4096);
    // The file is refused as a whole: units stay 0 although "Units inches" comes before the zero
    // byte.
    EXPECT_EQ(b.units, 0);
    EXPECT_FALSE(SaveViewerSettings(path, s));
    EXPECT_FALSE(WritePrinterBlocks(path, s, Bytes({1}), Bytes({2})));
    // The refused calls must leave the file byte for byte as it was, not cut short or partly
    // rewritten.
    EXPECT_EQ(platetest::ReadFile(path), binary);
    EXPECT_FALSE(SaveViewerSettings("", s));
}

// A pipe at the settings path is neither opened (which would wait for a
// writer without end) nor written over; each call is made on a thread of its
// own while this one stands ready as the writer, so that a call which does
// open the pipe is seen and released instead of hanging the test.
TEST(Settings, PipeAtThePathIsNeitherOpenedNorReplaced) {
    platetest::TempDir dir("pipe");
    const std::string path = dir.file("platescope.ini");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ViewerSettings s;
    s.units = 2;
    struct Case {
        const char* call;
        std::function<bool()> run; // false when the call refused the path
    };
    const std::vector<Case> cases = {
        {"IsPlainTextFile", [&] { return IsPlainTextFile(path); }},
        {"LoadViewerSettings",
         [&] {
             // The load returns nothing, so its refusal is read from the result: units still at 0
             // means that no setting was taken.
             ViewerSettings r;
             LoadViewerSettings(path, r, 4096);
             return r.units != 0;
         }},
        {"SaveViewerSettings", [&] { return SaveViewerSettings(path, s); }},
        {"SaveRecentFiles", [&] { return SaveRecentFiles(path, {"/a.tif"}); }},
        {"WritePrinterBlocks", [&] { return WritePrinterBlocks(path, s, Bytes({1}), Bytes({2})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Set after `result`, as the last act of the thread, so the loop below ends just when the
        // call has returned. The result is read after the join.
        std::atomic<bool> done{false};
        bool result = true;
        std::thread call([&] {
            result = c.run();
            done = true;
        });
        bool opened = false;
        // Tries over and over, because the call may reach its open at any moment. Each failed try
        // means that no reader has the pipe open at that instant.
        while (!done) {
            // Opening for writing without waiting succeeds only while a
            // reader holds the pipe open; closing it again gives that reader
            // the end of the file.
            const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) {
                opened = true;
                ::close(w);
            }
            std::this_thread::yield();
        }
        call.join();
        EXPECT_FALSE(opened) << "the pipe was opened";
        EXPECT_FALSE(result);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was written over";
        // A case that replaced the pipe has already failed. The pipe is made anew so that the next
        // case meets one too and is judged on its own.
        if (!S_ISFIFO(st.st_mode)) {
            ::unlink(path.c_str());
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
    }
}

TEST(Settings, PrinterBlocksNeedBoth) {
    platetest::TempDir dir("printer");
    const std::string path = dir.file("p.ini");
    ViewerSettings s;
    // Mixes a single byte, three zeros and a run of four, so the stored text has to bring back
    // different kinds of content. The second block is short and has no runs.
    const auto mode = Bytes({0x41, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA});
    const auto names = Bytes({1, 2, 3});
    ASSERT_TRUE(WritePrinterBlocks(path, s, mode, names));
    std::vector<uint8_t> m, n;
    ASSERT_TRUE(ReadPrinterBlocks(path, m, n));
    EXPECT_EQ(m, mode);
    EXPECT_EQ(n, names);
    // Replaces the file with one that holds a single block. Reading must then fail as a whole and
    // leave the outputs empty, so a caller never gets one block without the other.
    platetest::WriteFile(path, "PrinterDeviceMode 4142\n");
    std::vector<uint8_t> m2, n2;
    EXPECT_FALSE(ReadPrinterBlocks(path, m2, n2));
    EXPECT_TRUE(m2.empty());
}

TEST(Settings, MemoryDefaults) {
    // The default is the machine's memory less 128 MB: 512 gives 384 and 1024 gives 896. The last
    // figure is exactly 516 x 1048576 bytes and gives 388, so totals that are no power of two are
    // not rounded to one.
    EXPECT_EQ(DefaultMaxRamMB(512ull << 20), 384);
    EXPECT_EQ(DefaultMaxRamMB(1024ull << 20), 896);
    EXPECT_EQ(DefaultMaxRamMB(541065216ull), 516 - 128);
    const MemoryFigures m = ReadMemoryFigures();
    EXPECT_GT(m.totalBytes, 0u);
    EXPECT_LE(m.availableBytes, m.totalBytes);
}

TEST(Settings, LibraryCacheFolderIsPerUser) {
    platetest::TempDir dir("cachehome");
    setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    // This variable wins over XDG_CACHE_HOME, so a value inherited from the environment would
    // spoil the first half of the test.
    unsetenv(kTempVariable);
    const std::string folder = LibraryCacheFolder();
    EXPECT_EQ(folder, dir.path() + "/platescope");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner has full access and
    // nobody else has any.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    setenv(kTempVariable, "/elsewhere", 1);
    // A folder named by the variable is used as it stands, with no "/platescope" added. The
    // variable is removed afterwards because the environment is shared with the tests that run
    // later in this process.
    EXPECT_EQ(LibraryCacheFolder(), "/elsewhere");
    unsetenv(kTempVariable);
}

// Saving sets the first entry of each key (or adds one) and keeps every
// other line of the file; a key left empty adds nothing, and saving again
// changes nothing.
TEST(Settings, SavingKeepsEveryOtherLine) {
    platetest::TempDir dir("once");
    const std::string path = dir.file("p.ini");
    platetest::WriteFile(path, "# mine\nRecentFile1 /a.tif\nRecentFile2\nRecentFile2 /b.tif\n"
                               "Units inches\nunits points\nRecentFile3\nMinRAM 40\n");
    ASSERT_TRUE(SaveRecentFiles(path, {"/c.tif", "/a.tif"}));
    ViewerSettings s;
    s.maxRamMB = 500;
    ASSERT_TRUE(SaveViewerSettings(path, s));
    const std::string once = platetest::ReadFile(path);
    std::vector<std::string> lines;
    {
        // Blanks and carriage returns at the end are trimmed so that lines compare by content. For
        // a line of blanks alone find_last_not_of gives npos, and npos + 1 is 0, which leaves an
        // empty string.
        std::istringstream in(once);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(0, line.find_last_not_of(" \r") + 1));
    }
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // A key without a value does not count as an entry: the bare "RecentFile2" stays, and the
    // later "RecentFile2 /b.tif" is the line that receives "/a.tif". Likewise "Units inches" is
    // rewritten, while "units points" after it is left alone.
    for (const char* kept : {"# mine", "RecentFile2", "units points", "RecentFile3"})
        EXPECT_TRUE(has(kept)) << kept << " in\n" << once;
    for (const char* gone :
         {"RecentFile1 /a.tif", "RecentFile2 /b.tif", "Units inches", "MinRAM 40"})
        EXPECT_FALSE(has(gone)) << gone << " in\n" << once;
    EXPECT_EQ(once.find("RecentFile4"), std::string::npos) << once;
    EXPECT_EQ(LoadRecentFiles(path), (std::vector<std::string>{"/c.tif", "/a.tif"}));
    ViewerSettings read;
    LoadViewerSettings(path, read, 65536);
    EXPECT_EQ(read.maxRamMB, 500);
    ASSERT_TRUE(SaveRecentFiles(path, {"/c.tif", "/a.tif"}));
    ASSERT_TRUE(SaveViewerSettings(path, s));
    // Compared with the whole text of the first save, so an added line, a changed order or a blank
    // more at the end would show.
    EXPECT_EQ(platetest::ReadFile(path), once);

    // A recent file no longer listed is emptied where it stood.
    ASSERT_TRUE(SaveRecentFiles(path, {"/c.tif"}));
    EXPECT_EQ(LoadRecentFiles(path), (std::vector<std::string>{"/c.tif"}));
}

// The settings file lies beside the program: its full path with a dot in
// the last 5 characters cut, then ".ini"; a setting may name another file.
// No folder is made for it.
TEST(Settings, FileBesideTheProgram) {
    const struct {
        const char* program;
        const char* settings;
    } cases[] = {
        {"/opt/plate/bin/platescope", "/opt/plate/bin/platescope.ini"},
        {"/opt/plate/bin/platescope.exe", "/opt/plate/bin/platescope.ini"},
        {"/opt/plate/bin/scope.1234", "/opt/plate/bin/scope.ini"},        // dot 5th from the end
        {"/opt/plate/bin/scope.12345", "/opt/plate/bin/scope.12345.ini"}, // 6th: kept
        {"/opt/v1.2/bin/platescope", "/opt/v1.2/bin/platescope.ini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsPathFor(c.program), c.settings) << c.program;

    platetest::TempDir dir("beside");
    // Must be gone first, since a value from the environment would take the place of the path
    // beside the program.
    unsetenv(kSettingsVariable);
    const std::string path = DefaultSettingsPath();
    EXPECT_EQ(path, SettingsPathFor(plat::current_program_path()));
    EXPECT_EQ(path.rfind(plat::program_folder() + "/", 0), 0u) << path;
    setenv(kSettingsVariable, dir.file("elsewhere.ini").c_str(), 1);
    EXPECT_EQ(DefaultSettingsPath(), dir.file("elsewhere.ini"));
    // An empty value counts as not set, so the path beside the program comes back.
    setenv(kSettingsVariable, "", 1);
    EXPECT_EQ(DefaultSettingsPath(), path);
    unsetenv(kSettingsVariable);

    // The parent folder does not exist. The save has to report failure, and the stat below proves
    // that it did not create the folder on the way.
    const std::string missing = dir.path() + "/none/platescope.ini";
    EXPECT_FALSE(SaveViewerSettings(missing, ViewerSettings{}));
    struct stat st {};
    EXPECT_NE(stat((dir.path() + "/none").c_str(), &st), 0) << "no folder is made";
}

TEST(Title, PathAndMagnification) {
    // The percentage is zoom x image dpi / screen dpi x 100: 0.04 x 2400 / 96 = 1, shown as 100%.
    // Three significant digits are shown, hence 3.75%, 13.0% and 600%. Without a path the title is
    // the program's name alone.
    struct Case {
        const char* path;
        double dpiY, zoom, screen;
        const char* title;
    } cases[] = {
        {"/p/plate.tif", 2400, 0.04, 96, "platescope - /p/plate.tif (100%)"},
        {"/p/plate.tif", 2400, 0.06, 96, "platescope - /p/plate.tif (150%)"},
        {"/p/plate.tif", 2400, 0.0015, 96, "platescope - /p/plate.tif (3.75%)"},
        {"/p/a b.tif", 1200, 0.0104, 96, "platescope - /p/a b.tif (13.0%)"},
        {"/p/x.jpg", 72, 8, 96, "platescope - /p/x.jpg (600%)"},
        {"", 2400, 1, 96, "platescope"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ViewerTitle(c.path, c.dpiY, c.zoom, c.screen), c.title) << c.zoom;
    EXPECT_DOUBLE_EQ(MagnificationPercent(1200, 0.5, 120), 500.0);
}

TEST(Startup, SplitsCommandLines) {
    // Blanks and tabs separate arguments outside quotes. Inside quotes a doubled quote stands for
    // one quote character, an unclosed quote runs to the end of the line, and "" is an argument of
    // its own although it is empty.
    struct Case {
        std::string line;
        std::vector<std::string> args;
    } cases[] = {
        {R"(a "b ""c"" d" e)", {"a", "b \"c\" d", "e"}},
        {"  one\ttwo  ", {"one", "two"}},
        {R"("open to end)", {"open to end"}},
        {R"("" x)", {"", "x"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(Startup, SwitchesAndFileNames) {
    // Every argument beginning with "-" is a switch, dropped whether known
    // or not, even when a file has that name; a path beginning with "/" is a
    // file unless it is the print switch.
    platetest::TempDir dir("startargs");
    const std::string plate = dir.file("plate.tif");
    platetest::WriteFile(plate, "x");
    const std::string dashed = dir.file("-print");
    platetest::WriteFile(dashed, "x");
    // The print switch is known in either case and with "-" or "/", but a bare "print" is a file.
    // Empty arguments and the program's own name are dropped. The full path ending in "/-print"
    // stays a file because it begins with "/". Files need not exist to be listed.
    struct Case {
        std::vector<std::string> args;
        bool print;
        std::vector<std::string> files;
    } cases[] = {
        {{"-PRINT", "a.tif"}, true, {"a.tif"}},
        {{"/Print", "a.tif", "b.tif"}, true, {"a.tif", "b.tif"}},
        {{"-other", "", "PlateScope", "x.tif"}, false, {"x.tif"}},
        {{"print"}, false, {"print"}},
        {{plate}, false, {plate}},
        {{"-print", plate}, true, {plate}},
        {{dashed}, false, {dashed}},
        {{"/no/such/plate.tif"}, false, {"/no/such/plate.tif"}},
        {{"-print", "-print"}, true, {}},
        {{"-plate.tif", "plate.tif"}, false, {"plate.tif"}},
    };
    // The folder is changed so that the relative name "-plate.tif" really exists, which shows that
    // existence does not save it from being dropped as a switch.
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    platetest::WriteFile("-plate.tif", "x");
    for (const Case& c : cases) {
        const StartArgs a = ParseStartArgs(c.args);
        EXPECT_EQ(a.print, c.print) << c.args[0];
        EXPECT_EQ(a.files, c.files) << c.args[0];
    }
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow. The checks in the loop do not leave the test early, so this line is reached after a
    // failure too.
    std::filesystem::current_path(was);
}

TEST(Startup, ImageTypes) {
    // Case does not matter. The extension is looked for in the last part of the path alone: the
    // dot in "a.b/noext" belongs to the folder, and the type is 0, as for an unknown, overlong or
    // empty extension.
    struct Case {
        std::string path;
        int type;
    } cases[] = {{"/a/plate.tif", 1}, {"/a/PLATE.TIF", 1},
                 {"x.TiFf", 1},       {"p.pgb", 5},
                 {"p.jpeg", 8},       {"noext", 0},
                 {"a.b/noext", 0},    {"a.unknown", 0},
                 {"a.toolongx", 0},   {"a.", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(GuessType(c.path), c.type) << c.path;
    EXPECT_EQ(GetTypeCount(), 5);
    ImageType t{};
    // Rows run from 0 to 4, so 5 and -1 lie just outside and return 20, where a valid row returns
    // 0. The row is not the type code: the codes 1, 5, 6, 7 and 8 have gaps.
    EXPECT_EQ(GetTypeInfo(5, t), 20);
    EXPECT_EQ(GetTypeInfo(-1, t), 20);
    ASSERT_EQ(GetTypeInfo(0, t), 0);
    EXPECT_EQ(t.type, 1);
    for (int type : {1, 5, 6, 7, 8})
        EXPECT_TRUE(IsSupportedType(type));
    for (int type : {0, 2, 3, 4, 9})
        EXPECT_FALSE(IsSupportedType(type));
    // One entry per type in the table's order, then all files.
    const auto filter = OpenFilter();
    ASSERT_EQ(filter.size(), 6u);
    // Ties each row of the filter to the same row of the type table, so a type added to one has to
    // appear in the other at the same place.
    for (int row = 0; row < GetTypeCount(); ++row) {
        ASSERT_EQ(GetTypeInfo(row, t), 0);
        for (const std::string& ext : Extensions(t.exts))
            EXPECT_NE(filter[size_t(row)].second.find("*" + ext), std::string::npos) << ext;
    }
    EXPECT_EQ(filter[0].first, "Tiff Image files (*.tif;*.tiff)");
    EXPECT_EQ(filter.back().second, "*");
}

TEST(Startup, JobFilesNameTheirImage) {
    platetest::TempDir dir("jobs");
    const std::string job = dir.file("a.JOB");
    EXPECT_TRUE(HasJobExtension(job));
    // The image name is what follows the two underscores of a folder such as PLATE_12_A1, up to
    // the next separator, and the file is looked for in the full folder given: "/j/P_1_B2/sub"
    // leads to "/j/P_1_B2/sub/B2.tif". The key may be in any case and indented, but must be a
    // whole word, so JOBPATHX is no match. With one underscore there is no name and no result.
    struct Case {
        std::string text;
        std::optional<std::string> result;
    } cases[] = {
        {"x=1\n  jobpath   " + dir.path() + "/PLATE_12_A1  \n", dir.path() + "/PLATE_12_A1/A1.tif"},
        {"JOBPATH /j/P_1_B2/sub\n", "/j/P_1_B2/sub/B2.tif"},
        // A folder written with backslashes: the name ends at the first one.
        {"JOBPATH D:\\jobs\\PLATE_12_A1\\sub\n", "D:\\jobs\\PLATE_12_A1\\sub/A1.tif"},
        {"JOBPATH D:\\jobs\\PLATE_12_A1\n", "D:\\jobs\\PLATE_12_A1/A1.tif"},
        {"JOBPATH /j/NOUNDERSCORE_1\n", std::nullopt},
        {"JOBPATHX /j/P_1_B2\n", std::nullopt},
        {std::string(400, 'x') + "\nJOBPATH /j/P_1_C\n", "/j/P_1_C/C.tif"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        platetest::WriteFile(job, c.text);
        EXPECT_EQ(ResolveJobImagePath(job), c.result) << c.text;
    }
    EXPECT_EQ(ResolveJobImagePath(dir.file("missing.job")), std::nullopt);
}

TEST(DisplayCachePacking, RunsAndEscapes) {
    // 0xAA is the escape byte, followed by the count less one and the value. 1000 bytes make three
    // runs of 256 and one of 232, whose count byte is 0xE7. Counts of 0 to 2 carry no value and
    // mean one to three bytes of 0xAA itself; that leaves runs of up to three other bytes to be
    // stored plain, as in 3, 3, 3.
    struct Case {
        std::vector<uint8_t> in;
        std::vector<uint8_t> packed;
    } cases[] = {
        {std::vector<uint8_t>(1000, 0x88),
         Bytes({0xAA, 0xFF, 0x88, 0xAA, 0xFF, 0x88, 0xAA, 0xFF, 0x88, 0xAA, 0xE7, 0x88})},
        {Bytes({0xAA}), Bytes({0xAA, 0})},
        {Bytes({0xAA, 0xAA, 0xAA, 0xAA}), Bytes({0xAA, 3, 0xAA})},
        {Bytes({0xAA, 0xAA, 0xAA}), Bytes({0xAA, 2})},
        {Bytes({1, 2, 2, 3, 3, 3}), Bytes({1, 2, 2, 3, 3, 3})},
        {std::vector<uint8_t>(257, 0xAA), Bytes({0xAA, 0xFF, 0xAA, 0xAA, 0})},
        {Bytes({}), Bytes({})},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        PackBytes(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.packed);
        // Has exactly the original size, since unpacking succeeds just when the data fills the
        // buffer to its end.
        std::vector<uint8_t> back(c.in.size());
        EXPECT_TRUE(UnpackBytes(out.data(), out.size(), back.data(), back.size()));
        EXPECT_EQ(back, c.in);
    }
    // Malformed data never writes past the buffer.
    uint8_t small[4];
    const auto overrun = Bytes({0xAA, 0xFF, 0});
    EXPECT_FALSE(UnpackBytes(overrun.data(), overrun.size(), small, 4));
    const auto cut = Bytes({0xAA, 5});
    EXPECT_FALSE(UnpackBytes(cut.data(), cut.size(), small, 4));
    const auto shortData = Bytes({1, 2});
    EXPECT_FALSE(UnpackBytes(shortData.data(), shortData.size(), small, 4));
}

class CacheFile : public ::testing::Test {
protected:
    // The keys of these tests differ in the scroll value alone, so a lookup that ignored it would
    // return another record's picture.
    CacheKey Key(int scroll, uint32_t w = 10, uint32_t h = 4) {
        return {false, 0, scroll, 0, 0.5, w, h};
    }
    std::vector<uint8_t> Buffer(const CacheKey& k, uint8_t seed, bool noisy) {
        // One value throughout packs into a few bytes. The noisy form steps by 37 from byte to
        // byte, so neighbours never match and nothing packs. The tests use the two to make small
        // and large records at will.
        std::vector<uint8_t> b(DisplayBufferBytes(k.width, k.height), seed);
        if (noisy)
            for (size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<uint8_t>(i * 37 + seed);
        return b;
    }
};

TEST_F(CacheFile, StoresRestoresAndReusesRecords) {
    DisplayCache cache;
    ASSERT_TRUE(cache.Valid());
    std::vector<uint8_t> out(DisplayBufferBytes(10, 4));
    CacheState st;
    // An empty cache has to answer with a plain miss.
    EXPECT_FALSE(cache.Restore(Key(0), out.data(), st));
    const auto noisy = Buffer(Key(0), 3, true);
    ASSERT_TRUE(cache.Store(Key(0), {4, 17, 1}, noisy.data()));
    ASSERT_TRUE(cache.Store(Key(1), {1, 0, 16}, Buffer(Key(1), 9, false).data()));
    ASSERT_TRUE(cache.Restore(Key(0), out.data(), st));
    EXPECT_EQ(out, noisy);
    EXPECT_EQ(st.step, 4u);
    EXPECT_EQ(st.progress, 17);
    EXPECT_FALSE(cache.Restore(Key(2), out.data(), st));
    // Inversion is part of the key: the same view inverted is a different picture and must not be
    // served from the stored one.
    CacheKey inverted = Key(0);
    inverted.invert = true;
    EXPECT_FALSE(cache.Restore(inverted, out.data(), st));

    // Same key, smaller data: written in place.
    ASSERT_TRUE(cache.Store(Key(0), {8, 3, 1}, Buffer(Key(0), 5, false).data()));
    auto recs = cache.Records();
    // Still two records after three stores: the rewrite reused the old place instead of adding a
    // third.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_FALSE(recs[0].dead);
    ASSERT_TRUE(cache.Restore(Key(0), out.data(), st));
    EXPECT_EQ(out, Buffer(Key(0), 5, false));
    EXPECT_EQ(st.step, 8u);

    // Same key, data too large for the record: old one dead, new one appended
    // (or compacted away when the dead reach half the file).
    const auto big = Buffer(Key(1), 1, true);
    ASSERT_TRUE(cache.Store(Key(1), {2, 0, 1}, big.data()));
    recs = cache.Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().key, Key(1));
    EXPECT_FALSE(recs.back().dead);
    // Whether an older record of this key is still in the file depends on compaction, so the loop
    // accepts both outcomes and insists just that any copy before the last is dead.
    for (size_t i = 0; i + 1 < recs.size(); ++i)
        if (recs[i].key == Key(1)) {
            EXPECT_TRUE(recs[i].dead);
        }
    ASSERT_TRUE(cache.Restore(Key(1), out.data(), st));
    EXPECT_EQ(out, big);
}

TEST_F(CacheFile, CompactionKeepsEveryLiveRecord) {
    DisplayCache cache;
    ASSERT_TRUE(cache.Valid());
    for (int k = 0; k < 5; ++k)
        ASSERT_TRUE(cache.Store(Key(k), {1, k, 1}, Buffer(Key(k), uint8_t(k), false).data()));
    // Each grows past its record: the dead ones fill half the file.
    for (int k = 0; k < 5; ++k)
        ASSERT_TRUE(cache.Store(Key(k), {2, k, 1}, Buffer(Key(k), uint8_t(k), true).data()));
    uint64_t dead = 0;
    // Adds up the dead records' lengths. Having grown all five, the file must have been compacted
    // at some point, since the dead part has to stay below half of it.
    for (const auto& r : cache.Records())
        dead += r.dead ? r.length : 0;
    EXPECT_LT(dead * 2, cache.FileSize());
    std::vector<uint8_t> out(DisplayBufferBytes(10, 4));
    // Seed and progress are both derived from k, so a record that compaction moved but attached to
    // the wrong key would be noticed.
    for (int k = 0; k < 5; ++k) {
        CacheState st;
        ASSERT_TRUE(cache.Restore(Key(k), out.data(), st)) << k;
        EXPECT_EQ(out, Buffer(Key(k), uint8_t(k), true));
        EXPECT_EQ(st.progress, k);
    }
}

TEST_F(CacheFile, LimitDiscardsTheFileWhole) {
    // The limit of 600 bytes is far below what ten unpackable pictures need, so it is passed on
    // the way.
    DisplayCache cache("", 600);
    ASSERT_TRUE(cache.Valid());
    for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(cache.Store(Key(k), {1, 0, 1}, Buffer(Key(k), 0, true).data()));
    EXPECT_LE(cache.FileSize(), 600u + DisplayBufferBytes(10, 4) * 2 + kRecordFixed);
    // The newest record survives because the file is emptied before it is written, and the first
    // one is gone with everything else stored before that.
    std::vector<uint8_t> out(DisplayBufferBytes(10, 4));
    CacheState st;
    EXPECT_TRUE(cache.Restore(Key(9), out.data(), st));
    EXPECT_FALSE(cache.Restore(Key(0), out.data(), st));
}

TEST_F(CacheFile, UnmakeableFileLeavesNoCache) {
    DisplayCache cache("/nonexistent/folder");
    EXPECT_FALSE(cache.Valid());
    std::vector<uint8_t> out(DisplayBufferBytes(10, 4));
    CacheState st;
    // With no file behind it the cache still accepts calls, and both storing and restoring simply
    // report failure.
    EXPECT_FALSE(cache.Store(Key(0), st, out.data()));
    EXPECT_FALSE(cache.Restore(Key(0), out.data(), st));
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    platetest::TempDir dir("log");
    const std::string path = dir.file("platescope.log");
    platetest::WriteFile(path, "old run\n");
    // Opening the log empties it, so the line of the earlier run must be gone before anything is
    // written.
    LogWriter log(path);
    EXPECT_EQ(platetest::ReadFile(path), "");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            // `t` is captured by value, since the loop changes it while the threads run. The log
            // is shared by reference and outlives them because they are joined below.
            for (int i = 0; i < 25; ++i)
                log.Write("thread " + std::to_string(t) + " line");
        });
    for (auto& th : threads)
        th.join();
    // A message that formats to nothing still has its time; no message at
    // all is a bare line feed.
    log.Write("");
    log.Write(nullptr);
    const std::string text = platetest::ReadFile(path);
    size_t lines = 0, start = 0, stamped = 0, bare = 0;
    // Steps from line feed to line feed. Text after the last one would not be counted, so an
    // unfinished line shows up as a wrong total.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
        const std::string line = text.substr(start, nl - start);
        if (line.empty()) {
            ++bare;
            continue;
        }
        EXPECT_EQ(line[2], ':') << line;
        if (line.size() == 13) { // "HH:MM:SS.mmm "
            ++stamped;
            EXPECT_EQ(line[12], ' ');
            continue;
        }
        // Stops the test on a wrong length, as the positions used next rely on it: 12 characters
        // of time, then " thread N line" with the digit at 20. Two lines run together or torn
        // apart would fail here.
        ASSERT_EQ(line.size(), 26u) << line; // "HH:MM:SS.mmm thread N line"
        EXPECT_EQ(line.substr(12), " thread " + line.substr(20, 1) + " line");
    }
    // Four threads with 25 lines each make 100, plus the line with a time alone and the bare one.
    EXPECT_EQ(lines, 102u);
    EXPECT_EQ(stamped, 1u);
    EXPECT_EQ(bare, 1u);
    EXPECT_EQ(text.substr(text.size() - 3), " \n\n") << "the stamped line, then the bare one";
}
