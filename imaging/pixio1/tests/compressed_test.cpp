// Reading compressed 1-bit TIFFs to their last row: Group 4, LZW and
// PackBits in both fill orders and several strip layouts, read in blocks of
// every size from one byte to 64 KiB and line by line, each compared with
// what libtiff decodes. Files whose compressed data end early give the rows
// they hold and then 2007.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KxImage.h"
#include "test_support.h"

using namespace pixio1test;

namespace {

// Reads blocks until a call reports something other than 0. A call that
// gives nothing and reports 0 would loop for ever: it fails the test.
std::vector<uint8_t> ReadBlocks(KxImageT image, uint32_t block, int32_t* last) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(block);
    for (;;) {
        uint32_t got = 0;
        const int32_t rc = KxImageRead(image, buffer.data(), block, &got);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        if (rc != 0) {
            *last = rc;
            return out;
        }
        if (got == 0) {
            ADD_FAILURE() << "a read gave nothing and reported success";
            *last = rc;
            return out;
        }
    }
}

std::vector<uint8_t> ReadLines(KxImageT image, int32_t* last) {
    std::vector<uint8_t> out;
    const uint32_t bpl = KxImageGetBytesPerLine(image);
    for (;;) {
        uint8_t* line = nullptr;
        const int32_t rc = KxImageGetNextLine(image, &line);
        if (rc != 0) {
            *last = rc;
            return out;
        }
        out.insert(out.end(), line, line + bpl);
    }
}

void SetRow(Bitmap& b, uint32_t y, bool black) {
    uint8_t* row = b.bits.data() + size_t{y} * b.stride();
    std::fill(row, row + b.stride(), 0);
    if (black)
        for (uint32_t x = 0; x < b.width; ++x)
            row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

// A plate-like image with all-black rows at the top and in the middle and
// `blankRows` white rows at the bottom.
Bitmap Page(uint32_t width, uint32_t height, uint32_t blankRows, uint32_t seed) {
    Bitmap b = PlateLike(width, height, seed);
    SetRow(b, 0, true);
    if (height > 4) SetRow(b, height / 2, true);
    for (uint32_t y = height - std::min(blankRows, height); y < height; ++y)
        SetRow(b, y, false);
    return b;
}

struct Shape {
    const char* name;
    uint32_t width;
    uint32_t height;
    uint32_t blankRows;
};

// Widths that are not multiples of 8, and one that is.
constexpr Shape kShapes[] = {
    {"w1", 1, 7, 3},
    {"w13", 13, 9, 4},
    {"w64black", 64, 5, 0},
    {"w1003", 1003, 40, 12},
};

// One strip, one row per strip, a few rows per strip.
constexpr uint32_t kRowsPerStrip[] = {0, 1, 3};

constexpr uint32_t kBlocks[] = {1, 2, 3, 5, 7, 8, 13, 64, 127, 500, 4095, 65536};

struct Coding {
    const char* name;
    const char* compression;
    int fillOrder;
};

class CompressedRead : public ::testing::TestWithParam<Coding> {};

// Every block size and the line fetch give exactly libtiff's bytes; the read
// after the last byte, and every read after that, gives 2007 and nothing.
TEST_P(CompressedRead, EveryBlockSizeAndTheLineFetchGiveAllOfLibtiffsBytes) {
    const Coding& c = GetParam();
    for (const Shape& s : kShapes) {
        for (uint32_t rows : kRowsPerStrip) {
            const std::string name =
                std::string(c.name) + "_" + s.name + "_r" + std::to_string(rows);
            SCOPED_TRACE(name);
            const Bitmap page = Page(s.width, s.height, s.blankRows, rows + 1);
            TiffOptions o;
            o.compression = c.compression;
            o.fillOrder = c.fillOrder;
            o.rowsPerStrip = rows;
            const std::string path = WriteTiff(name, page, o);
            ASSERT_FALSE(path.empty());
            Bitmap reference;
            ASSERT_TRUE(ReadWithLibtiff(path, reference));
            ASSERT_EQ(reference.bits, page.bits);

            Image im;
            ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
            ASSERT_EQ(KxImageGetFillOrder(im.h), static_cast<uint32_t>(c.fillOrder));
            for (uint32_t block : kBlocks) {
                int32_t last = 0;
                EXPECT_EQ(ReadBlocks(im.h, block, &last), reference.bits) << "block " << block;
                EXPECT_EQ(last, 2007) << "block " << block;
                uint8_t byte = 0;
                uint32_t got = 1;
                EXPECT_EQ(KxImageRead(im.h, &byte, 1, &got), 2007);
                EXPECT_EQ(got, 0u);
                ASSERT_EQ(KxImageResetImage(im.h), 0);
            }
            int32_t last = 0;
            EXPECT_EQ(ReadLines(im.h, &last), reference.bits);
            EXPECT_EQ(last, 2007);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, CompressedRead,
                         ::testing::Values(Coding{"g4", "g4", 1}, Coding{"g4lsb", "g4", 2},
                                           Coding{"lzw", "lzw", 1}, Coding{"lzwlsb", "lzw", 2},
                                           Coding{"packbits", "packbits", 1},
                                           Coding{"packbitslsb", "packbits", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 4000 x 400 Group 4 page whose bottom rows are blank, read in the plate
// imager's 64 KiB blocks: all 200,000 bytes, then 2007.
TEST(CompressedReadExamples, G4PageWithBlankBottomRowsIn64KiBBlocks) {
    const Bitmap page = Page(4000, 400, 60, 7);
    for (uint32_t rows : {0u, 64u}) {
        TiffOptions o;
        o.compression = "g4";
        o.rowsPerStrip = rows;
        const std::string path = WriteTiff("page4000_r" + std::to_string(rows), page, o);
        Bitmap reference;
        ASSERT_TRUE(ReadWithLibtiff(path, reference));
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
        int32_t last = 0;
        const std::vector<uint8_t> got = ReadBlocks(im.h, 65536, &last);
        EXPECT_EQ(got.size(), 200000u);
        EXPECT_EQ(got, reference.bits);
        EXPECT_EQ(last, 2007);
        ASSERT_EQ(KxImageResetImage(im.h), 0);
        EXPECT_EQ(ReadLines(im.h, &last).size(), 200000u);
        EXPECT_EQ(last, 2007);
    }
}

// One black row of 64 pixels is one PackBits packet of two bytes; read in
// 5-byte blocks it gives 5 bytes, then 3, then 2007.
// A Group 4 directory that states 8 bits per sample is left to the codec,
// which takes the rows as rows of eight times the pixels: the image opens.
TEST(CompressedReadExamples, GroupFourStating8BitsIsLeftToTheCodec) {
    TiffOptions o;
    o.compression = "g4";
    const std::string path = WriteTiff("g4_8bit", Page(64, 16, 0, 3), o);
    ASSERT_EQ(pixio1test::Run("tiffset -s 258 8 '" + path + "' 2>/dev/null"), 0);
    Image im;
    EXPECT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
}

TEST(CompressedReadExamples, OneBlackPackBitsRowInFiveByteBlocks) {
    Bitmap row;
    row.width = 64;
    row.height = 1;
    row.bits.assign(8, 0xFF);
    TiffOptions o;
    o.compression = "packbits";
    const std::string path = WriteTiff("black64", row, o);
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
    uint8_t buffer[5] = {};
    uint32_t got = 0;
    EXPECT_EQ(KxImageRead(im.h, buffer, 5, &got), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(KxImageRead(im.h, buffer, 5, &got), 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), std::vector<uint8_t>(3, 0xFF));
    EXPECT_EQ(KxImageRead(im.h, buffer, 5, &got), 2007);
    EXPECT_EQ(got, 0u);
}

// Copies a compressed TIFF strip by strip with libtiff, keeping only the
// first `keep` of each strip from `cutFrom` on (a file whose compressed data
// end before its rows do), and adding `tail` to the last strip.
std::string CutStrips(const std::string& from, const std::string& name, uint32_t cutFrom,
                      double keep, const std::vector<uint8_t>& tail = {}) {
    TIFF* in = TIFFOpen(from.c_str(), "r");
    if (!in) return {};
    const std::string path = TempDir() + "/" + name + ".tif";
    TIFF* out = TIFFOpen(path.c_str(), "w");
    if (!out) {
        TIFFClose(in);
        return {};
    }
    uint32_t w = 0, h = 0, rows = 0;
    uint16_t compression = 0, photometric = 0, fill = 1;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(in, TIFFTAG_FILLORDER, &fill);
    TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(out, TIFFTAG_FILLORDER, fill);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
    const uint32_t strips = TIFFNumberOfStrips(in);
    for (uint32_t s = 0; s < strips; ++s) {
        std::vector<uint8_t> raw(size_t(TIFFRawStripSize(in, s)));
        const tmsize_t n = TIFFReadRawStrip(in, s, raw.data(), tmsize_t(raw.size()));
        tmsize_t kept = s >= cutFrom ? std::max<tmsize_t>(1, tmsize_t(double(n) * keep)) : n;
        if (s + 1 == strips) {
            raw.resize(size_t(kept));
            raw.insert(raw.end(), tail.begin(), tail.end());
            kept = tmsize_t(raw.size());
        }
        TIFFWriteRawStrip(out, s, raw.data(), kept);
    }
    TIFFClose(in);
    TIFFClose(out);
    return path;
}

// Compressed data that end early: the rows before the end come out as
// libtiff decodes them, nothing is invented after them, and the read ends
// with 2007 in every block size and in the line fetch; every later read
// ends the same way. A Group 4 strip of a multi-strip image that ends
// before its last row is the codec's data error (9005) instead, as it is
// for any strip of such an image.
TEST(CompressedReadTruncated, EndsWith2007AfterTheRowsItHolds) {
    const Bitmap page = Page(1003, 48, 0, 5);
    for (const char* compression : {"g4", "lzw", "packbits"}) {
        for (uint32_t rows : {0u, 8u}) {
            const std::string name =
                std::string("cut_") + compression + "_r" + std::to_string(rows);
            SCOPED_TRACE(name);
            TiffOptions o;
            o.compression = compression;
            o.rowsPerStrip = rows;
            const std::string whole = WriteTiff(name + "_whole", page, o);
            // One strip: half of it; several: the last strip cut in half.
            const uint32_t strips = rows ? (page.height + rows - 1) / rows : 1;
            const std::string path = CutStrips(whole, name, strips - 1, 0.5);
            ASSERT_FALSE(path.empty());
            const uint64_t total = page.bits.size();
            const int32_t end = (rows && std::string(compression) == "g4") ? 9005 : 2007;
            for (uint32_t block : {1u, 7u, 500u, 65536u}) {
                Image im;
                ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
                int32_t last = 0;
                const std::vector<uint8_t> got = ReadBlocks(im.h, block, &last);
                EXPECT_EQ(last, end) << "block " << block;
                EXPECT_LT(got.size(), total) << "block " << block;
                // The whole strips before the cut are all there.
                const size_t before = rows ? size_t{strips - 1} * rows * page.stride() : 0;
                EXPECT_GE(got.size(), before) << "block " << block;
                EXPECT_TRUE(std::equal(got.begin(), got.end(), page.bits.begin()))
                    << "block " << block;
                uint32_t again = 1;
                uint8_t byte = 0;
                EXPECT_EQ(KxImageRead(im.h, &byte, 1, &again), end);
                EXPECT_EQ(again, 0u);
            }
            Image im;
            ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
            int32_t last = 0;
            const std::vector<uint8_t> lines = ReadLines(im.h, &last);
            // A last line that is only partly there is a premature end.
            EXPECT_TRUE(last == end || last == 2042) << last;
            EXPECT_LT(lines.size(), total);
            EXPECT_TRUE(std::equal(lines.begin(), lines.end(), page.bits.begin()));
        }
    }
}

// PackBits packets after the last row (a strip longer than its rows) are
// not handed out: the image ends at its last row in every block size.
TEST(CompressedReadTruncated, PackBitsDataAfterTheLastRowAreNotHandedOut) {
    const Bitmap page = Page(100, 6, 2, 9);
    TiffOptions o;
    o.compression = "packbits";
    const std::string whole = WriteTiff("tail_whole", page, o);
    // Two more rows of 0xAA as one repeat packet.
    const std::string path = CutStrips(whole, "tail", 1, 1.0, {uint8_t(1 - 26), 0xAA});
    ASSERT_FALSE(path.empty());
    for (uint32_t block : {1u, 7u, 64u, 65536u}) {
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
        int32_t last = 0;
        EXPECT_EQ(ReadBlocks(im.h, block, &last), page.bits) << "block " << block;
        EXPECT_EQ(last, 2007);
    }
}

} // namespace
