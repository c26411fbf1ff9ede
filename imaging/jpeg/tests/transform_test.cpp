// The transforms and the quantisation of every build the processor runs,
// side by side with the plain one on blocks of the kinds valid data hold
// (and, for the inverse transform, on any coefficients): the same samples,
// coefficients and quantised values to the last bit; and the inverse
// transform's samples of blocks worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "jpeg_dct.h"
#include "jpeg_tables.h"

namespace jpegcodec {
namespace {

using Block16 = std::array<int16_t, 64>;

constexpr TransformPath kLanePaths[] = {TransformPath::Sse2, TransformPath::Avx2};

// Sample blocks (-128..127): noise, the extremes, flat fields, stripes,
// steps and smooth ramps.
std::vector<Block16> sampleBlocks() {
    std::mt19937 random(7);
    std::vector<Block16> blocks;
    auto add = [&](auto f) {
        Block16 b{};
        for (int i = 0; i < 64; ++i)
            b[i] = static_cast<int16_t>(std::clamp(f(i / 8, i % 8), -128, 127));
        blocks.push_back(b);
    };
    add([](int, int) { return -128; });
    add([](int, int) { return 127; });
    add([](int r, int c) { return (r + c) % 2 ? 127 : -128; });
    add([](int r, int) { return r % 2 ? 127 : -128; });
    add([](int, int c) { return c < 4 ? -128 : 127; });
    add([](int r, int c) { return r * 32 + c * 4 - 128; });
    for (int n = 0; n < 3000; ++n) {
        const int spread = 1 << (n % 9);
        std::uniform_int_distribution<int> d(-spread, spread - 1);
        const int base = std::uniform_int_distribution<int>(-128, 127)(random);
        add([&](int, int) { return base + d(random); });
    }
    return blocks;
}

// Coefficients as a decoder meets them: the forward transform of a sample
// block, quantised by a step of 1 to 255 and multiplied back.
std::vector<Block16> coefficientBlocks() {
    std::mt19937 random(11);
    std::vector<Block16> blocks;
    for (const Block16& samples : sampleBlocks()) {
        Block16 coefficients{};
        forwardDctOn(TransformPath::Plain, samples.data(), 8, coefficients.data());
        const int step = std::uniform_int_distribution<int>(1, 255)(random);
        Block16 b{};
        for (int i = 0; i < 64; ++i) {
            // The encoder's coefficients are twice the T.81 ones.
            const int t81 = coefficients[i] / 2;
            const int q = (t81 >= 0 ? t81 + step / 2 : t81 - step / 2) / step;
            b[i] = static_cast<int16_t>(q * step);
        }
        blocks.push_back(b);
    }
    return blocks;
}

// Blocks worked by hand through the inverse transform's integer arithmetic
// (jpeg_dct.cpp): rows first, products by 799, 4017, 3406, 2276, 5352, 2217,
// inputs 0 and 4 times 4096, inputs 3 and 5 times the square root of 2 as
// v + (v >> 2) + (v >> 3) + (v >> 5) + (v >> 7), the rows shifted right by 12,
// the columns by 15 (both rounding down), then 128 added.
struct WorkedBlock {
    const char* name;
    std::array<std::pair<int, int16_t>, 10> coefficients; // (natural index, value); 0, 0 ends
    std::array<uint8_t, 64> samples;
};

const WorkedBlock kWorkedBlocks[] = {
    // DC -100. Rows: row 0 is (-100 * 4096) >> 12 = -100 throughout. Columns:
    // (-100 * 4096) >> 15 = -409600 / 32768 = -12.5, down to -13; -13 + 128.
    {"DC only", {{{0, -100}}}, {115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115,
                                115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115,
                                115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115,
                                115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115,
                                115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115, 115}},
    // Row 0, input 1 = 64: p = q = 64, r = s = 0, so a = b = 64, a2 = b2 = -64;
    // odd0 = 5682 * 64 = 363648, odd1 = 4816 * 64 = 308224,
    // odd2 = 3218 * 64 = 205952, odd3 = 1130 * 64 = 72320; even terms 0.
    // >> 12: 88, 75, 50, 17, -18, -51, -76, -89. Columns (DC only):
    // v * 4096 >> 15 = v >> 3: 11, 9, 6, 2, -3, -7, -10, -12; plus 128.
    {"one AC coefficient",
     {{{1, 64}}},
     {139, 137, 134, 130, 125, 121, 118, 116, 139, 137, 134, 130, 125, 121, 118, 116,
      139, 137, 134, 130, 125, 121, 118, 116, 139, 137, 134, 130, 125, 121, 118, 116,
      139, 137, 134, 130, 125, 121, 118, 116, 139, 137, 134, 130, 125, 121, 118, 116,
      139, 137, 134, 130, 125, 121, 118, 116, 139, 137, 134, 130, 125, 121, 118, 116}},
    // Row 0, input 4 = 84: e0 = 84 * 4096, e1 = -84 * 4096; outputs 0, 3, 4, 7
    // take e0, 1, 2, 5, 6 take e1: >> 12 gives 84, -84, -84, 84, 84, -84,
    // -84, 84. Columns: 84 >> 3 = 10, -84 >> 3 = -11 (-10.5 rounded down).
    {"fourth coefficient",
     {{{4, 84}}},
     {138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138,
      138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138,
      138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138,
      138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138, 138, 117, 117, 138}},
    // Row 0 = 40, -30, 20, -50, 0, 36, -12, 10: p = -20, q = -40,
    // r = -50 - 13 - 7 - 2 - 1 = -73, s = 36 + 9 + 4 + 1 + 0 = 50; a = -93,
    // b = 10, a2 = -53, b2 = 90; even0 = 40 * 4096 + 5352 * 20 + 2217 * -12 =
    // 244276, even1 = 40 * 4096 + 2217 * 20 - 5352 * -12 = 272404,
    // even2 = 55276, even3 = 83404; odd0 = 3406 * -93 + 2276 * 10 = -293998,
    // odd1 = -799 * -53 - 4017 * 90 = -319183, odd2 = 4017 * 53 + 799 * 90 =
    // 284811, odd3 = 2276 * 93 + 3406 * 10 = 245728. Row 0 >> 12:
    // -13, -12, 83, 80, -40, -57, 144, 131. Likewise row 1 (input 1 = -20):
    // -28, -24, -16, -6, 5, 15, 23, 27; row 2 (DC -16): -16 throughout; row 3
    // (input 3 = 12, r = 12 + 3 + 1 + 0 + 0 = 16): 13, -4, -16, -9, 8, 15, 3,
    // -14. Column 0 then takes -13, -28, -16, 13, 0, 0, 0, 0, and so on; the
    // rows first give other samples than the columns first would.
    {"mixed",
     {{{0, 40},
       {1, -30},
       {2, 20},
       {3, -50},
       {5, 36},
       {6, -12},
       {7, 10},
       {9, -20},
       {16, -16},
       {27, 12}}},
     {120, 118, 130, 132, 122, 122, 147, 144, 120, 122, 135, 136, 122, 121, 148, 147,
      122, 126, 140, 140, 123, 121, 148, 150, 126, 128, 142, 141, 125, 122, 149, 149,
      131, 129, 139, 139, 126, 124, 148, 144, 132, 128, 138, 137, 124, 122, 145, 140,
      129, 128, 139, 137, 121, 118, 141, 138, 126, 128, 141, 138, 118, 113, 139, 139}},
};

TEST(JpegTransforms, EveryBuildInvertsTheWorkedBlocksToTheWorkedSamples) {
    for (const WorkedBlock& w : kWorkedBlocks) {
        SCOPED_TRACE(w.name);
        alignas(32) Block16 block{};
        int last = 0; // the zig-zag index of the last coefficient set
        for (const auto& [index, value] : w.coefficients) {
            if (value == 0) continue;
            block[index] = value;
            last = std::max<int>(last, kZigZagIndex[index]);
        }
        const std::vector<uint8_t> expected(w.samples.begin(), w.samples.end());
        // Samples written into a plane wider than the block.
        auto samplesOf = [](const uint8_t* plane) {
            std::vector<uint8_t> s;
            for (int r = 0; r < 8; ++r)
                s.insert(s.end(), plane + r * 11, plane + r * 11 + 8);
            return s;
        };
        uint8_t plane[8 * 11], second[8 * 11];
        // As the decoder calls it (the DC-only and the 4 x 4 forms included).
        inverseDct(block.data(), plane, 11, last);
        EXPECT_EQ(samplesOf(plane), expected) << "chosen build, last " << last;
        for (TransformPath path :
             {TransformPath::Plain, TransformPath::Sse2, TransformPath::Avx2}) {
            for (int asLast : {63, last}) {
                if (!inverseDctOn(path, block.data(), plane, 11, asLast)) break;
                EXPECT_EQ(samplesOf(plane), expected) << "path " << int(path) << " last " << asLast;
                ASSERT_TRUE(
                    inverseDctPairOn(path, block.data(), plane, block.data(), second, 11, asLast));
                EXPECT_EQ(samplesOf(plane), expected) << "pair, path " << int(path);
                EXPECT_EQ(samplesOf(second), expected) << "pair, path " << int(path);
            }
        }
    }
}

// Coefficients of any value, as damaged data give: the extremes and noise
// over the whole 16-bit range and over the range where the inputs' limit
// starts to act.
std::vector<Block16> damagedBlocks() {
    std::mt19937 random(13);
    std::vector<Block16> blocks;
    for (int16_t v : {int16_t{32767}, int16_t{-32768}, int16_t{8191}, int16_t{-8192}}) {
        Block16 flat{}, alternating{};
        for (int i = 0; i < 64; ++i) {
            flat[i] = v;
            alternating[i] = static_cast<int16_t>(i % 2 ? v : -1 - v);
        }
        blocks.push_back(flat);
        blocks.push_back(alternating);
    }
    for (int spread : {32768, 12000, 8192, 4096}) {
        std::uniform_int_distribution<int> d(-spread, spread - 1);
        for (int n = 0; n < 500; ++n) {
            Block16 b{};
            for (auto& v : b)
                v = static_cast<int16_t>(d(random));
            blocks.push_back(b);
        }
    }
    return blocks;
}

TEST(JpegTransforms, TheLaneBuildsInvertAsThePlainOne) {
    std::vector<Block16> blocks = coefficientBlocks();
    for (const Block16& b : damagedBlocks())
        blocks.push_back(b);
    // And the same blocks cut to their first zig-zag terms, for the form that
    // takes the top left 4 x 4 only.
    const size_t full = blocks.size();
    for (size_t n = 0; n < full; ++n) {
        Block16 cut = blocks[n];
        for (int k = kSparseEnd; k < 64; ++k)
            cut[kZigZag[k]] = 0;
        blocks.push_back(cut);
    }
    for (TransformPath path : kLanePaths) {
        for (size_t n = 0; n < blocks.size(); ++n) {
            // A stride wider than the block: the bytes between rows stay.
            uint8_t expected[8 * 11], actual[8 * 11];
            std::memset(expected, 0x5A, sizeof expected);
            std::memset(actual, 0x5A, sizeof actual);
            const int last = n < full ? 63 : kSparseEnd - 1;
            ASSERT_TRUE(inverseDctOn(TransformPath::Plain, blocks[n].data(), expected, 11, last));
            if (!inverseDctOn(path, blocks[n].data(), actual, 11, last)) break;
            ASSERT_EQ(0, std::memcmp(expected, actual, sizeof actual))
                << "path " << int(path) << " block " << n;
        }
    }
}

TEST(JpegTransforms, PairsInvertAsSingleBlocks) {
    std::vector<Block16> blocks = coefficientBlocks();
    for (const Block16& b : damagedBlocks())
        blocks.push_back(b);
    for (TransformPath path : kLanePaths) {
        for (size_t n = 0; n + 1 < blocks.size(); n += 2) {
            for (int last : {63, kSparseEnd - 1}) {
                Block16 first = blocks[n], second = blocks[n + 1];
                if (last < kSparseEnd)
                    for (int k = kSparseEnd; k < 64; ++k)
                        first[kZigZag[k]] = second[kZigZag[k]] = 0;
                uint8_t expected[2][8 * 9], actual[2][8 * 9];
                std::memset(expected, 0x5A, sizeof expected);
                std::memset(actual, 0x5A, sizeof actual);
                ASSERT_TRUE(inverseDctOn(TransformPath::Plain, first.data(), expected[0], 9));
                ASSERT_TRUE(inverseDctOn(TransformPath::Plain, second.data(), expected[1], 9));
                if (!inverseDctPairOn(path, first.data(), actual[0], second.data(), actual[1], 9,
                                      last))
                    break;
                ASSERT_EQ(0, std::memcmp(expected, actual, sizeof actual))
                    << "path " << int(path) << " blocks " << n << " last " << last;
            }
        }
    }
}

TEST(JpegTransforms, TheLaneBuildsTransformAsThePlainOne) {
    const std::vector<Block16> blocks = sampleBlocks();
    for (TransformPath path : kLanePaths) {
        for (size_t n = 0; n < blocks.size(); ++n) {
            // The samples as they lie in a plane wider than the block.
            int16_t plane[8 * 12];
            for (int i = 0; i < 8 * 12; ++i)
                plane[i] = static_cast<int16_t>(i % 12 < 8 ? blocks[n][i / 12 * 8 + i % 12] : 999);
            Block16 expected{}, actual{};
            ASSERT_TRUE(forwardDctOn(TransformPath::Plain, plane, 12, expected.data()));
            if (!forwardDctOn(path, plane, 12, actual.data())) break;
            ASSERT_EQ(expected, actual) << "path " << int(path) << " block " << n;
        }
    }
}

TEST(JpegTransforms, PairsTransformAndQuantiseAsSingleBlocks) {
    const std::vector<Block16> blocks = sampleBlocks();
    std::mt19937 random(9);
    std::uniform_int_distribution<int> step(1, 255);
    for (TransformPath path : {TransformPath::Plain, TransformPath::Sse2, TransformPath::Avx2}) {
        for (size_t n = 0; n + 1 < blocks.size(); n += 2) {
            // The two blocks side by side in a plane of 20 samples a row.
            int16_t plane[8 * 20];
            for (int i = 0; i < 8 * 20; ++i) {
                const int r = i / 20, c = i % 20;
                plane[i] = static_cast<int16_t>(c < 16 ? blocks[n + c / 8][r * 8 + c % 8] : 999);
            }
            Block16 reciprocal{};
            for (auto& v : reciprocal) {
                const int s = step(random);
                v = static_cast<int16_t>((s / 2 + 16384) / s);
            }
            int16_t expected[128], actual[128];
            uint64_t expectedSet[2], actualSet[2];
            for (int i = 0; i < 2; ++i) {
                Block16 coef{};
                ASSERT_TRUE(forwardDctOn(TransformPath::Plain, plane + 8 * i, 20, coef.data()));
                ASSERT_TRUE(quantiseOn(TransformPath::Plain, coef.data(), reciprocal.data(),
                                       expected + 64 * i, &expectedSet[i]));
            }
            if (!forwardQuantisePairOn(path, plane, 20, reciprocal.data(), actual, actualSet))
                break;
            ASSERT_EQ(0, std::memcmp(expected, actual, sizeof actual))
                << "path " << int(path) << " blocks " << n;
            ASSERT_EQ(expectedSet[0], actualSet[0]) << "path " << int(path) << " blocks " << n;
            ASSERT_EQ(expectedSet[1], actualSet[1]) << "path " << int(path) << " blocks " << n;
        }
    }
}

TEST(JpegTransforms, TheLaneBuildsQuantiseAsThePlainOne) {
    std::mt19937 random(5);
    // Steps of 1 to 255: the reciprocals the encoder makes.
    std::uniform_int_distribution<int> step(1, 255), value(-3000, 3000);
    for (TransformPath path : kLanePaths) {
        for (int n = 0; n < 2000; ++n) {
            Block16 coefficients{}, reciprocal{};
            for (int i = 0; i < 64; ++i) {
                const int s = step(random);
                reciprocal[i] = static_cast<int16_t>((s / 2 + 16384) / s);
                coefficients[i] =
                    static_cast<int16_t>(n < 4 ? (n % 2 ? 2900 : -2900) : value(random));
            }
            Block16 expected{}, actual{};
            uint64_t expectedSet = 0, actualSet = 0;
            ASSERT_TRUE(quantiseOn(TransformPath::Plain, coefficients.data(), reciprocal.data(),
                                   expected.data(), &expectedSet));
            for (int k = 0; k < 64; ++k)
                ASSERT_EQ((expectedSet >> k) & 1, expected[kZigZag[k]] != 0 ? 1u : 0u) << k;
            if (!quantiseOn(path, coefficients.data(), reciprocal.data(), actual.data(),
                            &actualSet))
                break;
            ASSERT_EQ(expected, actual) << "path " << int(path) << " block " << n;
            ASSERT_EQ(expectedSet, actualSet) << "path " << int(path) << " block " << n;
        }
    }
}

} // namespace
} // namespace jpegcodec
