// Reading plate-like 1-bit TIFFs through pixio1, with libtiff as the
// reference: the plate imager's block loop with a reset, the line fetches,
// reversed and inverted reading, the synthetic kinds and refused files.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "KxDBWIN.h"
#include "KxImage.h"
#include "test_support.h"

using namespace pixio1test;

namespace {

// The imager's loop: blocks of `block` bytes until the end of the image.
std::vector<uint8_t> ReadBlocks(KxImageT image, uint32_t block, int32_t* last) {
    // This helper is for file images: it stops at the first nonzero result, so a read that kept
    // giving 0 with no bytes would hold it here for good.
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(block);
    for (;;) {
        // The count is cleared each round, so a call that fails without setting it adds nothing to
        // the output.
        uint32_t got = 0;
        const int32_t rc = KxImageRead(image, buffer.data(), block, &got);
        // The bytes are taken before the result is looked at; a short last block handed over
        // together with the end code would otherwise be lost.
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        if (rc != 0) {
            *last = rc;
            return out;
        }
    }
}

std::vector<uint8_t> ReadLines(KxImageT image, int32_t* last) {
    // The image must have real lines: a blank image answers 0 with a null line, and the copy below
    // would then read from null.
    std::vector<uint8_t> out;
    const uint32_t bpl = KxImageGetBytesPerLine(image);
    for (;;) {
        uint8_t* line = nullptr;
        const int32_t rc = KxImageGetNextLine(image, &line);
        if (rc != 0) {
            *last = rc;
            return out;
        }
        // The line is copied before the next fetch, so the result does not depend on how long the
        // library keeps the pointer valid.
        out.insert(out.end(), line, line + bpl);
    }
}

// Turns the bitmap by 180 degrees pixel by pixel, which gives the reversed tests a reference that
// shares no code with the library. Pixel (x, y) moves to (width - 1 - x, height - 1 - y), and the
// padding bits stay at the end of each row.
Bitmap Rotated(const Bitmap& b) {
    Bitmap r = b;
    // The copy supplies only the dimensions. Its bits must be cleared because the loop below sets
    // bits and does not clear them.
    std::fill(r.bits.begin(), r.bits.end(), 0);
    // For width 1003, pixel x = 0 goes to column 1002, which is byte 125 with mask 0x80 >> 2 =
    // 0x20; the five bits behind it are padding and stay zero.
    for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t x = 0; x < b.width; ++x)
            if (b.pixel(x, y))
                r.bits[size_t{b.height - 1 - y} * r.stride() + (b.width - 1 - x) / 8] |=
                    static_cast<uint8_t>(0x80 >> ((b.width - 1 - x) % 8));
    return r;
}

// One way of storing the plate. The name goes into the file name and the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct Variant {
    const char* name;
    const char* compression;
    uint32_t rows;
    bool reversedStrips;
};

class PlateRead : public ::testing::TestWithParam<Variant> {};

// Open, read block after block, reset, read again: the same pixels as
// libtiff decodes, twice, then 2007.
TEST_P(PlateRead, ImagerLoopGivesLibtiffPixelsBeforeAndAfterReset) {
    const Variant& v = GetParam();
    // 1003 pixels leave five padding bits in each row's last byte. The comparisons below are by
    // whole bytes, so those bits have to agree as well.
    const Bitmap plate = PlateLike(1003, 517, 11);
    TiffOptions o;
    o.compression = v.compression;
    o.rowsPerStrip = v.rows;
    o.reversedStrips = v.reversedStrips;
    const std::string path = WriteTiff(std::string("loop_") + v.name, plate, o);
    ASSERT_FALSE(path.empty());
    Bitmap reference;
    ASSERT_TRUE(ReadWithLibtiff(path, reference));
    // The file itself is checked first: if libtiff does not give the plate back, a later mismatch
    // would say nothing about the library being tested.
    ASSERT_EQ(reference.bits, plate.bits);

    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
    EXPECT_EQ(KxImageGetImageType(im.h), KX_IMAGE_TIFF);
    EXPECT_EQ(KxImageGetWidth(im.h), 1003);
    EXPECT_EQ(KxImageGetDepth(im.h), 517);
    // 1003 pixels round up to 126 bytes, and 517 such rows make 65142 bytes.
    EXPECT_EQ(KxImageGetBytesPerLine(im.h), 126u);
    EXPECT_EQ(KxImageGetTotalBytes(im.h), 126ull * 517);
    // The first size takes the whole 65142 bytes in less than one block. The second needs 65 full
    // blocks and one of 142 bytes, and since 1000 is no multiple of 126, its blocks end in the
    // middle of lines.
    for (uint32_t block : {65536u, 1000u}) {
        int32_t last = 0;
        EXPECT_EQ(ReadBlocks(im.h, block, &last), plate.bits) << block;
        EXPECT_EQ(last, 2007);
        // The reset follows each round, the last one included, because the line fetches below must
        // also start at the first row.
        ASSERT_EQ(KxImageResetImage(im.h), 0);
    }
    int32_t last = 0;
    EXPECT_EQ(ReadLines(im.h, &last), plate.bits);
    EXPECT_EQ(last, 2007);
    ASSERT_EQ(KxImageResetImage(im.h), 0);
    EXPECT_EQ(ReadLines(im.h, &last), plate.bits);
}

// None of the strip heights 7, 9, 16 and 64 divides 517, so these variants end in a short strip:
// with 7 rows there are 73 full strips and one of 6 rows. Only none_gaps stores its strips out of
// order.
INSTANTIATE_TEST_SUITE_P(Variants, PlateRead,
                         ::testing::Values(Variant{"none_strip1", "none", 0, false},
                                           Variant{"none_r7", "none", 7, false},
                                           Variant{"none_gaps", "none", 64, true},
                                           Variant{"g4_strip1", "g4", 0, false},
                                           Variant{"g4_r64", "g4", 64, false},
                                           Variant{"lzw_r16", "lzw", 16, false},
                                           Variant{"packbits_r9", "packbits", 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlateReadModes, ReversedGivesTheImageTurnedBy180Degrees) {
    // The widths differ in their padding: 1003 leaves five bits, 1000 none, 1004 four and 17
    // seven. Merely reversing the bytes and bits of a row would put that padding in front, so the
    // reader has to shift it out for three of the four.
    for (uint32_t width : {1003u, 1000u, 1004u, 17u}) {
        const Bitmap plate = PlateLike(width, 131, 3);
        // With 10 rows per strip, 131 rows give 13 full strips and one of a single row, and the
        // reversed read starts in that short one.
        for (uint32_t rows : {0u, 10u}) {
            TiffOptions o;
            o.rowsPerStrip = rows;
            const std::string path =
                WriteTiff("rev_" + std::to_string(width) + "_" + std::to_string(rows), plate, o);
            Image im;
            ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ | KX_IMAGE_REVERSED, 1, 0), 0);
            int32_t last = 0;
            EXPECT_EQ(ReadLines(im.h, &last), Rotated(plate).bits) << width << " " << rows;
            EXPECT_EQ(last, 2007);
            // After a reset a reversed image has to start again at the file's last row, not at its
            // first.
            ASSERT_EQ(KxImageResetImage(im.h), 0);
            EXPECT_EQ(ReadLines(im.h, &last), Rotated(plate).bits) << "after reset";
        }
    }
}

// A seek empties the read caches: a file that another writer rewrote in
// place is read again from the file, never from what was cached before.
TEST(PlateReadModes, SeeksReadTheFileAgain) {
    const Bitmap before = PlateLike(200, 40, 5);
    const Bitmap after = PlateLike(200, 40, 6);
    // If both patterns were equal, stale cache contents would pass for fresh ones and the test
    // could not fail.
    ASSERT_NE(before.bits, after.bits);
    // 200 pixels are 25 bytes, so 40 rows make 1000 bytes. The relative seek goes back by exactly
    // this amount, from the end reached by the first read to the start.
    const uint64_t total = uint64_t{before.stride()} * before.height;
    const struct {
        const char* name;
        std::function<int32_t(KxImageT)> seek;
    } seeks[] = {
        {"reset", [](KxImageT h) { return KxImageResetImage(h); }},
        {"absolute", [](KxImageT h) { return KxImageSeek(h, 0, KX_SEEK_SET); }},
        {"relative",
         [total](KxImageT h) { return KxImageSeek(h, -int64_t(total), KX_SEEK_RELATIVE); }},
    };
    for (const auto& s : seeks) {
        SCOPED_TRACE(s.name);
        // Each kind of seek gets files of its own, so a rewrite done for one of them cannot affect
        // the next.
        const std::string path = WriteTiff(std::string("seek_") + s.name, before, {});
        const std::string next = WriteTiff(std::string("seek_next_") + s.name, after, {});
        std::ifstream in(next, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Equal lengths mean that the rewrite replaces the whole file and that the header read at
        // opening still describes it.
        ASSERT_EQ(bytes.size(), std::filesystem::file_size(path)) << "the same layout";
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
        int32_t last = 0;
        ASSERT_EQ(ReadBlocks(im.h, 4096, &last), before.bits);
        EXPECT_EQ(last, 2007);
        {
            // Opening for input and output together keeps the existing file instead of truncating
            // it, so the open image sees the new bytes. The inner block closes the stream, which
            // flushes it before the seek.
            std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_EQ(s.seek(im.h), 0);
        EXPECT_EQ(ReadBlocks(im.h, 4096, &last), after.bits);
        EXPECT_EQ(last, 2007);
    }
}

// The refusal has to come from the open itself, with 2006, and the handle must hold no open file
// afterwards, which the -1 shows.
TEST(PlateReadModes, ReversedCompressedIsRefusedBeforeAnyLine) {
    const Bitmap plate = PlateLike(200, 40, 1);
    TiffOptions o;
    o.compression = "g4";
    const std::string path = WriteTiff("rev_g4", plate, o);
    Image im;
    EXPECT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ | KX_IMAGE_REVERSED, 1, 0), 2006);
    EXPECT_EQ(KxImageGetFileHandle(im.h), -1);
}

TEST(PlateReadModes, InvertModesInvertOnlyTheMatchingPhotometric) {
    const Bitmap plate = PlateLike(333, 90, 5);
    // The inversion covers whole bytes. 333 pixels fill 42 bytes with three padding bits, and
    // those bits are expected as ones in an inverted line.
    std::vector<uint8_t> inverted = plate.bits;
    for (auto& b : inverted)
        b = static_cast<uint8_t>(~b);
    // Inversion is expected when the photometric named by the mode differs from the file's: a file
    // of 0 read with PHOTOMETRIC1, or of 1 with PHOTOMETRIC0. When both agree, the bits come as
    // stored.
    struct Case {
        int photometric;
        uint32_t mode;
        bool invert;
    } cases[] = {{0, KX_IMAGE_PHOTOMETRIC1, true},
                 {1, KX_IMAGE_PHOTOMETRIC0, true},
                 {0, KX_IMAGE_PHOTOMETRIC0, false},
                 {1, KX_IMAGE_PHOTOMETRIC1, false},
                 {0, KX_IMAGE_PHOTOMETRIC1 | KX_IMAGE_REVERSED, true}};
    for (const Case& c : cases) {
        TiffOptions o;
        o.photometric = c.photometric;
        o.rowsPerStrip = 8;
        const std::string path = WriteTiff("inv" + std::to_string(c.photometric), plate, o);
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ | c.mode, 1, 0), 0);
        int32_t last = 0;
        std::vector<uint8_t> want = c.invert ? inverted : plate.bits;
        // The plate is turned first and inverted afterwards, so the padding that turning leaves at
        // zero is expected as ones. This branch inverts without looking at c.invert, so a reversed
        // row of the table must be one that inverts.
        if (c.mode & KX_IMAGE_REVERSED) {
            Bitmap r = Rotated(plate);
            want = r.bits;
            for (auto& b : want)
                b = static_cast<uint8_t>(~b);
        }
        EXPECT_EQ(ReadLines(im.h, &last), want) << c.photometric << " " << c.mode;
    }
}

TEST(PlateReadModes, HeaderFieldsAndResolution) {
    const Bitmap plate = PlateLike(64, 8, 1);
    TiffOptions inch;
    inch.xres = 300;
    inch.yres = 600;
    TiffOptions cm;
    // Unit 3 is the centimetre in TIFF, so the 100 dots given here must come back as 100 * 100 =
    // 10000 per metre.
    cm.resolutionUnit = 3;
    cm.xres = cm.yres = 100;
    const std::string a = WriteTiff("res_inch", plate, inch);
    const std::string b = WriteTiff("res_cm", plate, cm);
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, a.c_str(), KX_IMAGE_READ, 0, 0), 0);
    int32_t x = 0, y = 0;
    ASSERT_EQ(KxImageGetResPPMetre(im.h, &x, &y), 0);
    // 300 dots per inch divided by 0.0254 are 11811.02 per metre, and 600 are 23622.05; the
    // results are whole numbers.
    EXPECT_EQ(x, 11811);
    EXPECT_EQ(y, 23622);
    double dx = 0, dy = 0;
    ASSERT_EQ(KxImageGetResolutionDPI(im.h, &dx, &dy), 0);
    EXPECT_DOUBLE_EQ(dx, 300.0);
    EXPECT_STREQ(KxImageShowType(im.h), "TiffImage");
    EXPECT_STREQ(KxImageShowCompression(im.h), "COMPRESSION_NONE");
    EXPECT_EQ(KxImageGetBitsPerPixel(im.h), 1u);
    EXPECT_EQ(KxImageGetPlaneCount(im.h), 1u);
    EXPECT_EQ(KxImagePixelsToBits(im.h, 10), 10u);
    EXPECT_EQ(KxImageGetMinColour(im.h), 0);
    EXPECT_EQ(KxImageGetMaxColour(im.h), -1);
    EXPECT_STREQ(KxImageGetName(im.h), a.c_str());
    int32_t l, t, r, bt;
    // The offset moves the data area, whose right and bottom edges are inclusive: 10 + 64 - 1 = 73
    // and 20 + 8 - 1 = 27.
    ASSERT_EQ(KxImageSetOffset(im.h, 10, 20), 0);
    ASSERT_EQ(KxImageGetDataArea(im.h, &l, &t, &r, &bt), 0);
    EXPECT_EQ(r, 10 + 64 - 1);
    EXPECT_EQ(bt, 20 + 8 - 1);
    // The width of an image opened from a file for reading cannot be set and gives 20, whereas the
    // blank kind below takes one.
    EXPECT_EQ(KxImageSetWidth(im.h, 10), 20);
    Image cmImage;
    ASSERT_EQ(KxImageOpen(cmImage.h, b.c_str(), KX_IMAGE_READ, 0, 0), 0);
    ASSERT_EQ(KxImageGetResPPMetre(cmImage.h, &x, &y), 0);
    EXPECT_EQ(x, 10000);
}

TEST(SyntheticKinds, BlankGivesZeroLinesThenEndDummyCountsWrites) {
    Image blank;
    // The type argument selects the kind here, so "blank" names no file. Eight pixels by two lines
    // make an image of two bytes, and the positions below count in bytes.
    ASSERT_EQ(KxImageOpen(blank.h, "blank", 0, KX_IMAGE_BLANK, 0), 0);
    ASSERT_EQ(KxImageSetWidth(blank.h, 8), 0);
    ASSERT_EQ(KxImageSetDepth(blank.h, 2), 0);
    // The buffer starts as 0xff, so a zero found in it later was written by the read.
    uint8_t line[4] = {0xff, 0xff, 0xff, 0xff};
    uint32_t got = 0;
    EXPECT_EQ(KxImageRead(blank.h, line, 1, &got), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(line[0], 0);
    line[0] = 0xff;
    // Four bytes are asked for and one is left: the short read still answers 0, and the end code
    // comes only with the next call.
    EXPECT_EQ(KxImageRead(blank.h, line, 4, &got), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(line[0], 0);
    EXPECT_EQ(KxImageRead(blank.h, line, 1, &got), 2007);
    EXPECT_EQ(got, 0u);
    // The synthetic kinds seek from the start, by an offset or from the end
    // only: a reset (a seek to a plane) fails and leaves the position.
    EXPECT_EQ(KxImageResetImage(blank.h), 20);
    uint8_t* p = line;
    // The failed reset left the position at 2, so the line fetch meets the end as well.
    EXPECT_EQ(KxImageGetNextLine(blank.h, &p), 2007);
    // The origins are given as numbers: 1 counts from the start, 2 from the current position, and
    // 3 backwards from the end, so that an offset of 1 with origin 3 lands on 2 - 1 = 1.
    ASSERT_EQ(KxImageSeek(blank.h, 0, 1), 0);
    EXPECT_EQ(KxImageGetNextLine(blank.h, &p), 0);
    // A blank line is reported by a null pointer together with result 0, so a caller must test the
    // pointer before using the line.
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(KxImageSeek(blank.h, 1, 3), 0);
    EXPECT_EQ(KxImageRead(blank.h, line, 4, &got), 0);
    EXPECT_EQ(got, 1u);
    // A position before the start is taken: nothing is read there, and a
    // relative seek counts from it.
    ASSERT_EQ(KxImageSeek(blank.h, 5, 3), 0); // 2 - 5
    line[0] = 0xff;
    EXPECT_EQ(KxImageRead(blank.h, line, 1, &got), 2007);
    EXPECT_EQ(got, 0u);
    // A read that gives no bytes leaves the caller's buffer as it was.
    EXPECT_EQ(line[0], 0xff);
    ASSERT_EQ(KxImageSeek(blank.h, 4, 2), 0); // -3 + 4
    // The position is 1 of 2 again, so only one of the four bytes can be delivered.
    EXPECT_EQ(KxImageRead(blank.h, line, 4, &got), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(line[0], 0);
    EXPECT_STREQ(KxImageShowType(blank.h), "BlankImage");
    // No file: no data area.
    int32_t l, t, r, bt;
    EXPECT_EQ(KxImageGetDataArea(blank.h, &l, &t, &r, &bt), 20);
    // A size the record cannot hold is refused as too big.
    EXPECT_EQ(KxImageSetWidth(blank.h, 0x80000000u), 20);
    // 0x80000000 is one more than a signed 32-bit number can hold. The refused call keeps the
    // width set before.
    EXPECT_EQ(KxImageGetWidth(blank.h), 8);

    Image dummy;
    ASSERT_EQ(KxImageOpen(dummy.h, "timing", KX_IMAGE_WRITE, KX_IMAGE_DUMMY_TIMING, 0), 0);
    EXPECT_EQ(KxImageWrite(dummy.h, line, 4, &got), 0);
    EXPECT_EQ(got, 4u);
    // Neither 9 nor 4 is an origin these kinds take, so both fail even with an offset of 0.
    EXPECT_EQ(KxImageSeek(dummy.h, 0, 9), 20);
    EXPECT_EQ(KxImageSeek(dummy.h, 0, 4), 20);
    EXPECT_EQ(KxImageGetDataArea(dummy.h, &l, &t, &r, &bt), 20);
}

TEST(HandleList, FindSkipsSyntheticKindsForAnyFile) {
    Image a, b, c;
    const Bitmap plate = PlateLike(16, 4, 1);
    const std::string path = WriteTiff("list", plate, {});
    ASSERT_EQ(KxImageOpen(a.h, "dummy", 0, KX_IMAGE_DUMMY_TIMING, 0), 0);
    ASSERT_EQ(KxImageOpen(b.h, "blank", 0, KX_IMAGE_BLANK, 0), 0);
    ASSERT_EQ(KxImageOpen(c.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
    // The three handles are linked by hand in the order dummy, blank, file, with both directions
    // set.
    a.h->header.pNext = &b.h->header;
    b.h->header.pPrev = &a.h->header;
    b.h->header.pNext = &c.h->header;
    c.h->header.pPrev = &b.h->header;
    // The search starts at the handle given and passes over the two synthetic ones, while a search
    // for a particular kind does find them.
    EXPECT_EQ(KxFindFirstImage(a.h, KX_IMAGE_ANY_FILE), c.h);
    EXPECT_EQ(KxFindFirstImage(a.h, KX_IMAGE_BLANK), b.h);
    // The next search starts behind the handle given, so c, though it matches, is not returned
    // again.
    EXPECT_EQ(KxFindNextImage(c.h, KX_IMAGE_ANY_FILE), nullptr);
    // The links are undone before a, b and c go out of scope, so that no handle still points to
    // one that is already gone.
    a.h->header.pNext = b.h->header.pPrev = b.h->header.pNext = c.h->header.pPrev = nullptr;
}

// Files that point outside themselves are refused before any strip is read.
TEST(BadFiles, AreRefusedWithTheirCodes) {
    const Bitmap plate = PlateLike(64, 16, 2);
    const std::string good = WriteTiff("good", plate, {});
    std::ifstream in(good, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // Find the strip-offsets entry (tag 273) and point it past the end.
    std::vector<char> bad = bytes;
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, read here as
    // little-endian. The casts to uint8_t matter where char is signed, since bytes from 0x80 up
    // would otherwise extend their sign into the result.
    const uint32_t ifd =
        uint8_t(bad[4]) | uint8_t(bad[5]) << 8 | uint8_t(bad[6]) << 16 | uint8_t(bad[7]) << 24;
    const uint16_t n = uint8_t(bad[ifd]) | uint8_t(bad[ifd + 1]) << 8;
    for (uint16_t i = 0; i < n; ++i) {
        // A directory is a two-byte count followed by entries of 12 bytes, each with its tag at
        // byte 0 and its value or offset at byte 8.
        char* e = bad.data() + ifd + 2 + 12 * i;
        if ((uint8_t(e[0]) | uint8_t(e[1]) << 8) == 273) {
            // The offset itself still lies inside the file, ten bytes before its end. Rows of 64
            // pixels by 16 take 128 bytes, so it is the extent of the data that leaves the file.
            // The copy below stores the number in the host's byte order, which has to be
            // little-endian as well.
            const uint32_t past = static_cast<uint32_t>(bad.size()) - 10;
            std::memcpy(e + 8, &past, 4);
        }
    }
    const std::string badPath = TempDir() + "/bad_strip.tif";
    std::ofstream(badPath, std::ios::binary)
        .write(bad.data(), static_cast<std::streamsize>(bad.size()));
    const std::string notTiff = TempDir() + "/not_tiff.tif";
    std::ofstream(notTiff) << "hello, this is no image";
    Image im;
    // One handle goes through all the failures on purpose. A missing file gives 1001, while a file
    // whose contents are not accepted gives 2003.
    EXPECT_EQ(KxImageOpen(im.h, (TempDir() + "/missing.tif").c_str(), KX_IMAGE_READ, 0, 0), 1001);
    EXPECT_EQ(KxImageOpen(im.h, notTiff.c_str(), KX_IMAGE_READ, 0, 0), 2003);
    EXPECT_EQ(KxImageOpen(im.h, badPath.c_str(), KX_IMAGE_READ, 0, 0), 2003);
    // The handle stays usable after failed opens.
    ASSERT_EQ(KxImageOpen(im.h, good.c_str(), KX_IMAGE_READ, 0, 0), 0);
    int32_t last = 0;
    EXPECT_EQ(ReadBlocks(im.h, 4096, &last), plate.bits);
}

// Pages of a depth other than 1 or 8 bits (made by libtiff, with data behind
// the strip) are refused, never read as 8-bit lines.
TEST(BadFiles, OtherDepthsAreRefused) {
    for (const uint16_t bits : {2, 4, 16}) {
        SCOPED_TRACE(bits);
        const uint32_t w = 64, h = 16;
        const std::string path = TempDir() + "/depth" + std::to_string(bits) + ".tif";
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        // A row takes 16, 32 or 128 bytes for 2, 4 or 16 bits per pixel.
        std::vector<uint8_t> row(w * bits / 8, 0x5A);
        for (uint32_t y = 0; y < h; ++y)
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        // libtiff must have written its directory and closed the file before anything is appended
        // behind it.
        TIFFClose(t);
        // Other data behind the image, so that 8-bit lines could be read.
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(4096, '\0');
        // Taken as 8-bit lines the page would need 64 * 16 = 1024 bytes, but the 2-bit strip has
        // only 256 and the 4-bit one 512. With 4096 bytes appended, a check of the file's size
        // alone would not refuse them.
        Image im;
        EXPECT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 2003);
    }
}

std::string g_tiffLog;
void CaptureTiffLog(const char*, const char* text) {
    // Text is appended, so a message that arrives in several calls can still be found as a whole.
    g_tiffLog += text;
}

// Strips that lie back to back are read as one; a gap makes the layer read
// strip by strip. Messages go to the common debug log and the registered
// debug function.
TEST(Messages, ContiguityAndInvalidHandle) {
    // The callbacks and the level are global to the process, so the callbacks are taken out again
    // at the end of the test.
    kxsup::KxDBRegisterCallbacks(CaptureTiffLog, nullptr, nullptr, nullptr);
    kxsup::KxDBSetLevel(10);
    KxImageRegisterDebugFn(CaptureLog, nullptr);
    const Bitmap plate = PlateLike(64, 40, 3);
    TiffOptions together;
    // 40 rows in strips of 8 give five strips; the second set of options differs only in how they
    // lie in the file.
    together.rowsPerStrip = 8;
    TiffOptions apart = together;
    apart.reversedStrips = true;
    for (const auto& [options, expect] :
         {std::pair{together, "StripsAreContiguous Strips are contiguous\r\n"},
          std::pair{apart, "StripsAreContiguous Strips are not contiguous\r\n"}}) {
        // Without this the second round would still see the messages of the first.
        g_tiffLog.clear();
        const std::string path =
            WriteTiff(options.reversedStrips ? "log_apart" : "log_together", plate, options);
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
        EXPECT_NE(g_tiffLog.find(expect), std::string::npos) << g_tiffLog;
    }
    // The messages of the opens above are dropped, because the comparison below is with the entire
    // log and not a search in it.
    CapturedLog().clear();
    // Closing a null handle counts as success and leaves only a warning.
    EXPECT_EQ(KxImageCloseHandle(nullptr), 0);
    EXPECT_EQ(CapturedLog(), "KxImageCloseHandle WARNING: called with invalid handle\r\n");
    KxImageRegisterDebugFn(nullptr, nullptr);
    kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
}

} // namespace
