// 1-bit pages as outside programs store them, written here with libtiff in
// both fill orders, uncompressed and in every compression the readers take,
// both photometrics, odd widths and several strip layouts: reading through
// PixIO2, line by line and in blocks, gives libtiff's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platetest/bilevel_tiff.h"
#include "support/test_support.h"

using namespace pixio2_test;

namespace {

TEST(OutsidePages, ReadEqualsLibtiffInEveryFillOrderCodingAndLayout) {
    ASSERT_TRUE(HaveModule("squeeze2"));
    TempDir dir;
    for (const platetest::BilevelCase& c : platetest::BilevelCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name + ".tif");
        std::vector<uint8_t> reference;
        ASSERT_TRUE(platetest::WriteBilevelPage(path, c.page, reference));

        Image image;
        ASSERT_EQ(PixIO2Open(image.get(), path.c_str(), PIXIO2_MODE_READ, PIXIO2_TYPE_TIFF), 0);
        const size_t stride = (c.page.width + 7) / 8;
        int32_t error = 0;
        const std::vector<Bytes> lines = ReadAllLines(image.get(), &error);
        ASSERT_EQ(error, 0);
        ASSERT_EQ(lines.size(), c.page.height);
        std::vector<uint8_t> got;
        for (const Bytes& line : lines) {
            ASSERT_GE(line.size(), stride);
            got.insert(got.end(), line.begin(), line.begin() + stride);
        }
        EXPECT_EQ(got, reference) << "line by line";

        if (PixIO2GetBytesPerLine(image.get()) != stride) continue;
        Image again;
        ASSERT_EQ(PixIO2Open(again.get(), path.c_str(), PIXIO2_MODE_READ, PIXIO2_TYPE_TIFF), 0);
        std::vector<uint8_t> blocks(reference.size() + 16, 0xEE);
        uint32_t at = 0;
        for (;;) {
            uint32_t n = 0;
            const uint32_t want = std::min<uint32_t>(7, uint32_t(blocks.size()) - at);
            if (PixIO2Read(again.get(), blocks.data() + at, want, &n) != 0 || n == 0) break;
            at += n;
        }
        blocks.resize(at);
        EXPECT_EQ(blocks, reference) << "in blocks of 7 bytes";
    }
}

} // namespace
