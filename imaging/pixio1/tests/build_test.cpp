// The output-line builder: an image written through it, first line first
// and last line first, in pieces of any size and with buffers of one line,
// a few lines or the driver's half megabyte, is the image written line by
// line. Also the write from the last line and the plain open of a timing
// dummy.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "KxImage.h"
#include "test_support.h"

using namespace pixio1test;

namespace {

struct Minimum {
    explicit Minimum(uint32_t bytes) : old(KxImageSetOutputLineMinimum(bytes)) {}
    ~Minimum() { KxImageSetOutputLineMinimum(old); }
    uint32_t old;
};

// Library options for the life of a test.
struct Options {
    explicit Options(uint32_t options) : old(KxImageSetOptions(options)) {}
    ~Options() { KxImageSetOptions(old); }
    uint32_t old;
};

// The reference: the bitmap written line by line.
std::string LineByLine(const Bitmap& b, const std::string& name) {
    const std::string path = TempDir() + "/" + name;
    Image im;
    EXPECT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    EXPECT_EQ(KxImageSetWidth(im.h, b.width), 0);
    EXPECT_EQ(KxImageSetDepth(im.h, b.height), 0);
    for (uint32_t y = 0; y < b.height; ++y) {
        uint32_t n = 0;
        EXPECT_EQ(KxImageWrite(im.h, b.bits.data() + y * b.stride(), b.stride(), &n), 0);
    }
    EXPECT_EQ(im.Close(), 0);
    return path;
}

// Feeds `stream` to the builder in pieces of `chunk` bytes and writes each
// full buffer. The number of buffers written goes to `buffers`.
void Build(KxImageT image, const std::vector<uint8_t>& stream, uint32_t chunk, int* buffers) {
    *buffers = 0;
    std::size_t at = 0;
    while (at < stream.size()) {
        const uint32_t n = static_cast<uint32_t>(std::min<std::size_t>(chunk, stream.size() - at));
        uint32_t used = 0;
        const int32_t rc = KxImageBuildOutputLine(image, stream.data() + at, n, &used);
        ASSERT_TRUE(rc == 0 || rc == 2007) << rc;
        at += used;
        if (rc == 0) {
            ASSERT_EQ(used, n);
            continue;
        }
        const uint8_t* lines = nullptr;
        uint32_t bytes = 0;
        ASSERT_EQ(KxImageGetOutputLines(image, &lines, &bytes), 0);
        ASSERT_GT(bytes, 0u);
        uint32_t written = 0;
        ASSERT_EQ(KxImageWrite(image, lines, bytes, &written), 0);
        ASSERT_EQ(written, bytes);
        ++*buffers;
    }
}

// The bitmap's lines, last line first.
std::vector<uint8_t> LastLineFirst(const Bitmap& b) {
    std::vector<uint8_t> out;
    out.reserve(b.bits.size());
    for (uint32_t y = b.height; y-- > 0;)
        out.insert(out.end(), b.bits.begin() + y * b.stride(),
                   b.bits.begin() + (y + 1) * b.stride());
    return out;
}

TEST(BuildOutputLine, EqualsTheImageWrittenLineByLine) {
    const Options driverForm(KX_IMAGE_OPTION_LAST_LINE_FIRST);
    // 1000 bytes a line, 1300 lines: the driver's minimum makes buffers of
    // 525 lines, the first of 250.
    const Bitmap plate = PlateLike(8000, 1300, 5);
    Bitmap expected;
    ASSERT_TRUE(ReadWithLibtiff(LineByLine(plate, "reference.tif"), expected));
    ASSERT_EQ(expected.bits, plate.bits);
    const std::vector<uint8_t> backwards = LastLineFirst(plate);

    const struct {
        const char* name;
        uint32_t minimum;
        bool fromEnd;
        uint32_t chunk;
        int buffers;
    } cases[] = {
        {"one line, whole lines", 0, false, 1000, 1300},
        {"one line, odd pieces", 0, false, 777, 1300},
        {"three lines, bytes one by one at the start", 3000, false, 1, 434},
        {"driver minimum, large pieces", 524288, false, 65536, 3},
        {"driver minimum, pieces over line ends", 524288, false, 1001, 3},
        {"last line first, one line", 0, true, 1000, 1300},
        {"last line first, three lines", 3000, true, 333, 434},
        {"last line first, driver minimum", 524288, true, 4099, 3},
        {"whole image in one buffer", 2000000, false, 12345, 1},
        {"whole image in one buffer, last line first", 2000000, true, 1300000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Minimum minimum(c.minimum);
        const std::string path = TempDir() + "/built.tif";
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(),
                              KX_IMAGE_WRITE | (c.fromEnd ? KX_IMAGE_LAST_LINE_FIRST : 0u), 1, 0),
                  0);
        ASSERT_EQ(KxImageSetWidth(im.h, plate.width), 0);
        ASSERT_EQ(KxImageSetDepth(im.h, plate.height), 0);
        std::vector<uint8_t> stream = c.fromEnd ? backwards : plate.bits;
        int buffers = 0;
        if (c.chunk == 1) {
            // A few single bytes, then the rest in whole lines.
            std::vector<uint8_t> head(stream.begin(), stream.begin() + 2500);
            std::vector<uint8_t> tail(stream.begin() + 2500, stream.end());
            int first = 0, second = 0;
            Build(im.h, head, 1, &first);
            Build(im.h, tail, 1000, &second);
            buffers = first + second;
        } else {
            Build(im.h, stream, c.chunk, &buffers);
        }
        EXPECT_EQ(buffers, c.buffers);
        // The image is complete: nothing more is taken.
        uint32_t used = 99;
        EXPECT_EQ(KxImageBuildOutputLine(im.h, stream.data(), 10, &used), 2007);
        EXPECT_EQ(used, 0u);
        const uint8_t* lines = nullptr;
        uint32_t bytes = 99;
        EXPECT_EQ(KxImageGetOutputLines(im.h, &lines, &bytes), 0);
        EXPECT_EQ(bytes, 0u);
        ASSERT_EQ(im.Close(), 0);
        Bitmap back;
        ASSERT_TRUE(ReadWithLibtiff(path, back));
        EXPECT_EQ(back.width, plate.width);
        EXPECT_EQ(back.height, plate.height);
        EXPECT_TRUE(back.bits == plate.bits);
    }
}

// The builder feeds a compressing output as well (first line first).
TEST(BuildOutputLine, FeedsACompressedOutput) {
    const Options driverForm(KX_IMAGE_OPTION_LAST_LINE_FIRST);
    const Bitmap plate = PlateLike(2001, 257, 3);
    TiffOptions o;
    const std::string source = WriteTiff("build_templ", plate, o);
    Image templ;
    ASSERT_EQ(KxImageOpen(templ.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    const Minimum minimum(524288);
    for (const uint32_t compression : {4u, 32773u}) {
        SCOPED_TRACE(compression);
        const std::string path = TempDir() + "/built_compressed.tif";
        Image im;
        ASSERT_EQ(KxImageOpenEx(im.h, path.c_str(), KX_IMAGE_WRITE, 1, 0, compression, templ.h), 0);
        int buffers = 0;
        Build(im.h, plate.bits, 999, &buffers);
        EXPECT_EQ(buffers, 1);
        ASSERT_EQ(im.Close(), 0);
        Bitmap back;
        ASSERT_TRUE(ReadWithLibtiff(path, back));
        EXPECT_TRUE(back.bits == plate.bits);
    }
    // Written from the last line, only uncompressed data can go backwards.
    const std::string path = TempDir() + "/built_refused.tif";
    Image im;
    ASSERT_EQ(KxImageOpenEx(im.h, path.c_str(), KX_IMAGE_WRITE | KX_IMAGE_LAST_LINE_FIRST, 1, 0, 4,
                            templ.h),
              0);
    uint32_t n = 0;
    EXPECT_EQ(KxImageWrite(im.h, plate.bits.data(), plate.stride(), &n), 2006);
    EXPECT_EQ(n, 0u);
}

// What the builder and the backward write refuse.
TEST(BuildOutputLine, Refusals) {
    const Options driverForm(KX_IMAGE_OPTION_LAST_LINE_FIRST);
    const Bitmap plate = PlateLike(64, 4, 1);
    uint32_t used = 5;
    EXPECT_EQ(KxImageBuildOutputLine(nullptr, plate.bits.data(), 8, &used), 2006);
    EXPECT_EQ(used, 0u);
    Image neverOpened;
    used = 5;
    EXPECT_EQ(KxImageBuildOutputLine(neverOpened.h, plate.bits.data(), 8, &used), 2006);
    EXPECT_EQ(used, 0u);

    Image noSize;
    const std::string path = TempDir() + "/nosize.tif";
    ASSERT_EQ(KxImageOpen(noSize.h, path.c_str(), KX_IMAGE_WRITE | KX_IMAGE_LAST_LINE_FIRST, 1, 0),
              0);
    EXPECT_EQ(KxImageBuildOutputLine(noSize.h, plate.bits.data(), 8, &used), 2006);
    uint32_t n = 0;
    EXPECT_EQ(KxImageWrite(noSize.h, plate.bits.data(), 8, &n), 2006);

    // More than the image holds, written from its end.
    ASSERT_EQ(KxImageSetWidth(noSize.h, plate.width), 0);
    ASSERT_EQ(KxImageSetDepth(noSize.h, plate.height), 0);
    std::vector<uint8_t> twice(plate.bits.size() * 2);
    EXPECT_EQ(KxImageWrite(noSize.h, twice.data(), static_cast<uint32_t>(twice.size()), &n), 2006);
    EXPECT_EQ(n, 0u);

    // Bytes without data.
    Image sized;
    ASSERT_EQ(KxImageOpen(sized.h, (TempDir() + "/sized.tif").c_str(), KX_IMAGE_WRITE, 1, 0), 0);
    ASSERT_EQ(KxImageSetWidth(sized.h, plate.width), 0);
    ASSERT_EQ(KxImageSetDepth(sized.h, plate.height), 0);
    used = 5;
    EXPECT_EQ(KxImageBuildOutputLine(sized.h, nullptr, 8, &used), 2006);
    EXPECT_EQ(used, 0u);
}

// Any open image has lines to collect: one open for reading is taken like
// an output, and its buffer holds the lines as given.
TEST(BuildOutputLine, AnImageOpenForReadingIsTaken) {
    const Bitmap plate = PlateLike(64, 4, 1);
    const Minimum minimum(16); // two lines of 8 bytes a buffer
    const std::string source = WriteTiff("build_read", plate, TiffOptions{});
    Image reading;
    ASSERT_EQ(KxImageOpen(reading.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    uint32_t used = 0;
    EXPECT_EQ(KxImageBuildOutputLine(reading.h, plate.bits.data(), 12, &used), 0);
    EXPECT_EQ(used, 12u);
    EXPECT_EQ(KxImageBuildOutputLine(reading.h, plate.bits.data() + 12, 20, &used), 2007);
    EXPECT_EQ(used, 4u);
    const uint8_t* lines = nullptr;
    uint32_t bytes = 0;
    ASSERT_EQ(KxImageGetOutputLines(reading.h, &lines, &bytes), 0);
    ASSERT_EQ(bytes, 16u);
    EXPECT_TRUE(std::equal(lines, lines + bytes, plate.bits.begin()));
}

// A timing dummy opened from a template copies its size, unless the plain
// open is asked for.
TEST(OpenOptions, PlainDummyOpenTakesNothingFromTheTemplate) {
    const Bitmap plate = PlateLike(800, 30, 2);
    const std::string source = WriteTiff("dummy_templ", plate, TiffOptions{});
    Image templ;
    ASSERT_EQ(KxImageOpen(templ.h, source.c_str(), KX_IMAGE_READ, 1, 0), 0);
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain);
        const uint32_t old = KxImageSetOptions(plain ? KX_IMAGE_OPTION_PLAIN_DUMMY_OPEN : 0u);
        Image dummy;
        ASSERT_EQ(
            KxImageOpenEx(dummy.h, "timing", KX_IMAGE_WRITE, KX_IMAGE_DUMMY_TIMING, 0, 1, templ.h),
            0);
        KxImageSetOptions(old);
        EXPECT_EQ(KxImageGetImageType(dummy.h), KX_IMAGE_DUMMY_TIMING);
        EXPECT_EQ(KxImageGetWidth(dummy.h), plain ? 0 : 800);
        EXPECT_EQ(KxImageGetDepth(dummy.h), plain ? 0 : 30);
        EXPECT_EQ(KxImageGetBytesPerLine(dummy.h), plain ? 0u : 100u);
        EXPECT_EQ(KxImageGetTotalBytes(dummy.h), plain ? 0u : 3000u);
        EXPECT_STREQ(KxImageGetName(dummy.h), plain ? "timing" : source.c_str());
        // The other kinds still copy the header.
        Image blank;
        const uint32_t again = KxImageSetOptions(plain ? KX_IMAGE_OPTION_PLAIN_DUMMY_OPEN : 0u);
        ASSERT_EQ(KxImageOpenEx(blank.h, "blank", KX_IMAGE_READ, KX_IMAGE_BLANK, 0, 1, templ.h), 0);
        KxImageSetOptions(again);
        EXPECT_EQ(KxImageGetWidth(blank.h), 800);
        EXPECT_STREQ(KxImageGetName(blank.h), "blank"); // keeps its own name
    }
}

// Without the driver's option the last-line-first bit has no effect: the
// lines are written in the order they come, through plain writes and through
// the builder alike. The mode is kept as the caller gave it either way.
TEST(OpenOptions, LastLineFirstOnlyWithItsOption) {
    const Bitmap plate = PlateLike(64, 5, 4);
    const std::vector<uint8_t> stream = LastLineFirst(plate);
    const uint32_t mode = KX_IMAGE_WRITE | KX_IMAGE_LAST_LINE_FIRST;
    for (const bool option : {false, true}) {
        for (const bool builder : {false, true}) {
            SCOPED_TRACE(testing::Message() << "option " << option << " builder " << builder);
            const Options form(option ? KX_IMAGE_OPTION_LAST_LINE_FIRST : 0u);
            const std::string path = TempDir() + "/last_line_first.tif";
            Image im;
            ASSERT_EQ(KxImageOpen(im.h, path.c_str(), mode, 1, 0), 0);
            EXPECT_EQ(KxImageGetMode(im.h), mode);
            ASSERT_EQ(KxImageSetWidth(im.h, plate.width), 0);
            ASSERT_EQ(KxImageSetDepth(im.h, plate.height), 0);
            if (builder) {
                int buffers = 0;
                Build(im.h, stream, 7, &buffers);
                EXPECT_EQ(buffers, 5);
            } else {
                for (uint32_t y = 0; y < plate.height; ++y) {
                    uint32_t n = 0;
                    ASSERT_EQ(
                        KxImageWrite(im.h, stream.data() + y * plate.stride(), plate.stride(), &n),
                        0);
                }
            }
            EXPECT_EQ(KxImageGetMode(im.h), mode);
            ASSERT_EQ(im.Close(), 0);
            Bitmap back;
            ASSERT_TRUE(ReadWithLibtiff(path, back));
            EXPECT_EQ(back.bits == plate.bits, option);
            EXPECT_EQ(back.bits == stream, !option);
        }
    }
}

} // namespace
