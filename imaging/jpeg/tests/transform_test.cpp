// The transforms and the quantisation of every build the processor runs,
// side by side with the plain one on blocks of the kinds valid data hold:
// the same samples, coefficients and quantised values to the last bit.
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

TEST(JpegTransforms, TheLaneBuildsInvertAsThePlainOne) {
    std::vector<Block16> blocks = coefficientBlocks();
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
