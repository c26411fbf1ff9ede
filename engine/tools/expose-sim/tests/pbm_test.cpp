// The P4 reader: a good image, comments, and every kind of bad file.
#include <gtest/gtest.h>

#include "pbm.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(Pbm, ReadsRowsOfWholeBytes) {
    std::vector<uint8_t> data = Bytes("P4\n# a comment\n10 2\n");
    // Ten pixels take (10 + 7) / 8 = 2 bytes a row, so two rows need exactly these four bytes.
    data.insert(data.end(), {0xFF, 0xC0, 0x81, 0x40});
    PbmImageT image;
    std::string reason;
    ASSERT_TRUE(ParsePbm(data, image, reason)) << reason;
    EXPECT_EQ(image.width, 10u);
    EXPECT_EQ(image.height, 2u);
    EXPECT_EQ(image.BytesPerRow(), 2u);
    EXPECT_EQ(image.rows, (std::vector<uint8_t>{0xFF, 0xC0, 0x81, 0x40}));
}

TEST(Pbm, RefusesWhatIsNotACompleteImage) {
    // Among these, 99999999 exceeds the side limit, the data "A" is one row byte where 8 x 2
    // pixels need two, and "1x" lacks the white space after the height.
    const char* bad[] = {"",          "P1\n1 1\n0",       "P4\n",
                         "P4\n0 5\n", "P4\n8 x\n",        "P4\n8 2\nA",
                         "P4\n8 2",   "P4\n99999999 1\n", "P4\n8 1x"};
    for (const char* text : bad) {
        PbmImageT image;
        std::string reason;
        EXPECT_FALSE(ParsePbm(Bytes(text), image, reason)) << text;
        EXPECT_FALSE(reason.empty());
    }
}

} // namespace
