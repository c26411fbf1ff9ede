// 1-bit pages as outside programs store them, written here with libtiff in
// both fill orders, uncompressed and in every compression the plate imager
// takes, both photometrics, odd widths and several strip layouts: reading
// through the library, in blocks and line by line, gives libtiff's rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxImage.h"
#include "platetest/bilevel_tiff.h"
#include "test_support.h"

using namespace pixio1test;

namespace {

std::vector<uint8_t> ReadInBlocks(KxImageT image, uint32_t block, int32_t* last) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(block);
    for (;;) {
        uint32_t got = 0;
        *last = KxImageRead(image, buffer.data(), block, &got);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        if (*last != 0 || got == 0) return out;
    }
}

TEST(OutsidePages, ReadEqualsLibtiffInEveryFillOrderCodingAndLayout) {
    for (const platetest::BilevelCase& c : platetest::BilevelCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = TempDir() + "/" + c.name + ".tif";
        std::vector<uint8_t> reference;
        ASSERT_TRUE(platetest::WriteBilevelPage(path, c.page, reference));

        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
        for (uint32_t block : {1u, 7u, 65536u}) {
            int32_t last = 0;
            EXPECT_EQ(ReadInBlocks(im.h, block, &last), reference) << "block " << block;
            EXPECT_EQ(last, 2007) << "block " << block;
            ASSERT_EQ(KxImageResetImage(im.h), 0);
        }
        std::vector<uint8_t> lines;
        const uint32_t bpl = KxImageGetBytesPerLine(im.h);
        for (uint8_t* line = nullptr; KxImageGetNextLine(im.h, &line) == 0;)
            lines.insert(lines.end(), line, line + bpl);
        EXPECT_EQ(lines, reference) << "line by line";
    }
}

// Reversed reading of an uncompressed page stored least significant bit
// first: the reads give libtiff's rows last first, the line fetch each of
// them mirrored.
TEST(OutsidePages, ReversedReadOfLeastSignificantBitFirstPageFollowsLibtiffsRows) {
    platetest::BilevelTiff page;
    page.width = 16;
    page.height = 5;
    page.compression = COMPRESSION_NONE;
    page.fillOrder = FILLORDER_LSB2MSB;
    const std::vector<uint8_t> rows = platetest::BilevelPattern(page.width, page.height, 3);
    const std::string path = TempDir() + "/reversed_lsb.tif";
    ASSERT_TRUE(platetest::WriteBilevelTiff(path, page, rows));
    std::vector<uint8_t> lastFirst, mirrored;
    for (uint32_t y = page.height; y-- > 0;) {
        lastFirst.insert(lastFirst.end(), rows.begin() + y * 2, rows.begin() + y * 2 + 2);
        for (uint32_t x = 2; x-- > 0;) {
            uint8_t m = 0;
            for (int i = 0; i < 8; ++i)
                m = static_cast<uint8_t>(m | ((rows[y * 2 + x] >> i & 1) << (7 - i)));
            mirrored.push_back(m);
        }
    }
    {
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ | KX_IMAGE_REVERSED, 0, 0), 0);
        int32_t last = 0;
        EXPECT_EQ(ReadInBlocks(im.h, 2, &last), lastFirst);
    }
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ | KX_IMAGE_REVERSED, 0, 0), 0);
    std::vector<uint8_t> lines;
    for (uint8_t* line = nullptr; KxImageGetNextLine(im.h, &line) == 0;)
        lines.insert(lines.end(), line, line + 2);
    EXPECT_EQ(lines, mirrored);
}

} // namespace
