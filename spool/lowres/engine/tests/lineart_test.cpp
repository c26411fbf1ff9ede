// Lineart to contone and back.
#include <gtest/gtest.h>

#include <vector>

#include "lowres/LowRes.h"
#include "lowres/LowResUtil.h"

namespace {

using namespace LowResNS;

TEST(Greyness, TablesStepByGroupSize) {
    const std::vector<int> eight = {0, 31, 63, 95, 127, 159, 191, 223, 255};
    // The index (1 << n) - 1 has its n low bits set, and the value is n * 32 - 1, or 0 for none:
    // four bits give 127.
    for (int n = 0; n <= 8; ++n)
        EXPECT_EQ(Greyness8[(1 << n) - 1], eight[n]) << n;
    // Four scattered bits give the same 127, so only the number of set bits matters, not their
    // places.
    EXPECT_EQ(Greyness8[0xA5], 127);
    EXPECT_EQ(
        std::vector<int>({Greyness4[0], Greyness4[1], Greyness4[3], Greyness4[7], Greyness4[15]}),
        std::vector<int>({0, 63, 127, 191, 255}));
    EXPECT_EQ(std::vector<int>({Greyness2[0], Greyness2[2], Greyness2[3]}),
              std::vector<int>({0, 127, 255}));
    // The index is a count of pixels from the high bit down, and the entry is the mask of the last
    // of them.
    EXPECT_EQ(LastBit[1], 0x80);
    EXPECT_EQ(LastBit[8], 0x01);
}

TEST(LineartToContone, ExpandsGroupsAndFillsThePad) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packed;
        int32_t factor, lastBits;
        std::vector<uint8_t> samples;
    };
    // Pad bits take the value of the last real pixel before the groups are looked up. With 5 real
    // bits, 0x08 becomes 0x0F and 0xF7 becomes 0xF0, four set bits each, so 127. At factor 2, 0x60
    // with 3 bits gives the pairs 01 and 11: 127 and 255.
    const Case cases[] = {
        // Width 13: the second byte has 5 real pixels, the last one set.
        {"factor 8, pad set", {0xFF, 0x08}, 8, 5, {255, 127}},
        {"factor 8, pad cleared", {0x00, 0xF7}, 8, 5, {0, 127}},
        {"factor 4, 4 bits in the last byte", {0xF0, 0xF0}, 4, 4, {255, 0, 255}},
        {"factor 4, 5 bits in the last byte", {0x0F, 0x08}, 4, 5, {0, 255, 0, 255}},
        {"factor 2, started pairs", {0xC0, 0x60}, 2, 3, {255, 0, 0, 0, 127, 255}},
        {"factor 1", {0xA0}, 1, 3, {255, 0, 255}},
    };
    for (const Case& c : cases) {
        // The spare bytes keep 0xEE, so a sample written for a group made only of pad would show.
        std::vector<uint8_t> out(c.samples.size() + 8, 0xEE);
        ASSERT_EQ(LineartToContone(c.packed.data(), out.data(),
                                   static_cast<int32_t>(c.packed.size()), c.factor, c.lastBits),
                  1)
            << c.what;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.samples.size()), c.samples)
            << c.what;
        EXPECT_EQ(out[c.samples.size()], 0xEE) << c.what << ": wrote past its samples";
    }
}

TEST(LineartToContone, RefusesAFactorOfThree) {
    const uint8_t packed[1] = {0xFF};
    uint8_t out[8];
    // Clears the error first, so that the code and text checked below come from this call.
    LRSsetError(0, "%s", "");
    EXPECT_EQ(LineartToContone(packed, out, 1, 3, 8), -1);
    EXPECT_EQ(ErrorCode, kLRSLineartFactor);
    EXPECT_STREQ(ErrorString, "Bad Lineart reduction factor (3)");
}

TEST(StartLineart, SizesAnInputBand) {
    LRSband* band = NewBand();
    band->bits = 1;
    band->width = 13;
    band->bandRows = 1;
    band->lineartFactor = 8;
    ASSERT_EQ(StartLineart(band, 1), 1);
    // 13 pixels take two bytes, the second with 5 real bits, and at factor 8 each byte becomes one
    // sample.
    EXPECT_EQ(band->packedBytes, 2);
    EXPECT_EQ(band->lastByteBits, 5);
    EXPECT_EQ(band->dataWidth, 2);
    FreeBandInfo(band);
    // FreeBandInfo leaves the band itself usable, so it is started again with a bad factor;
    // MemFree releases it at the end.
    band->lineartFactor = 3;
    LRSsetError(0, "%s", "");
    EXPECT_EQ(StartLineart(band, 1), -1);
    EXPECT_STREQ(ErrorString, "Bad Lineart reduction factor (3)");
    FreeBandInfo(band);
    MemFree(band);
}

TEST(ContoneToLineart, PacksByThresholdFromTheTopBit) {
    struct Case {
        std::vector<uint8_t> samples;
        std::vector<uint8_t> packed;
    };
    // A sample of 128 or more sets its bit: 128, 127, 255 gives 101 and so 0xA0. Ten samples start
    // a second byte whose unused low bits are zero. No samples write nothing and still return 1.
    const Case cases[] = {
        {{128, 127, 255}, {0xA0}},
        {{255, 255, 255, 255, 255, 255, 255, 255, 0, 200}, {0xFF, 0x40}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.packed.size() + 1, 0xEE);
        EXPECT_EQ(
            ContoneToLineart(c.samples.data(), out.data(), static_cast<int32_t>(c.samples.size())),
            1);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.packed.size()), c.packed);
        EXPECT_EQ(out.back(), 0xEE);
    }
}

} // namespace
