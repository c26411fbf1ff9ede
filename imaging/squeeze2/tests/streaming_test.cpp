// Every coder gives the same bytes whether its input and output come in one
// piece or one byte at a time, and decoding gives back what encoding took.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace sq2test {
namespace {

struct Case {
    const char* name;
    uint32_t compression;
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerSample;
    uint32_t samples;
};

// The width serves as seed, so a case has the same image on every run.
Bytes imageFor(const Case& c) {
    return c.bitsPerSample == 1 ? bilevelImage(c.width, c.height, c.width)
                                : greyImage(c.width, c.height, c.samples, c.width);
}

class Streaming : public ::testing::TestWithParam<Case> {};

// The output of the first run is the reference for the other piece sizes, and it then becomes the
// decoder's input.
TEST_P(Streaming, PiecesOfAnySizeGiveTheSameBytes) {
    const Case& c = GetParam();
    const Bytes raw = imageFor(c);
    const uint32_t bitsPerRow = c.width * c.bitsPerSample * c.samples;
    // A compressed size of 0 makes inputSize the raw size, which is what an encoder is fed: for
    // g4_odd, 8 bytes by 23 rows is 184.
    Squeeze2Params enc =
        makeParams(c.compression, bitsPerRow, c.height, 0, c.bitsPerSample, c.samples);

    // Clears blocks and flags left by earlier tests, so the checks at the end speak for this one.
    Heap::reset();
    const Outcome whole = code(enc, SQUEEZE2_ENCODE, raw);
    ASSERT_EQ(whole.result, 0);
    // Two empty outputs would compare equal below and prove nothing.
    ASSERT_FALSE(whole.output.empty());
    // The pairs starve the input, the output and then both; 7 and 5 share no factor, so the
    // borders of input and output pieces drift against each other.
    for (auto [in, out] : {std::pair<size_t, size_t>{1, 1 << 20}, {SIZE_MAX, 1}, {1, 1}, {7, 5}}) {
        const Outcome pieces = code(enc, SQUEEZE2_ENCODE, raw, in, out);
        ASSERT_EQ(pieces.result, 0) << "encode in " << in << " out " << out;
        EXPECT_EQ(pieces.output, whole.output) << "encode in " << in << " out " << out;
        EXPECT_EQ(pieces.consumed, raw.size());
    }

    // outputSize already holds the raw size, by which code knows when decoding is done, so
    // inputSize is the one field to change.
    Squeeze2Params dec = enc;
    dec.inputSize = static_cast<uint32_t>(whole.output.size());
    const Outcome decoded = code(dec, 0, whole.output);
    ASSERT_EQ(decoded.result, 0);
    // The comparison includes the unused bits at row ends, which bilevelImage leaves clear.
    EXPECT_EQ(decoded.output, raw);
    for (auto [in, out] : {std::pair<size_t, size_t>{1, 1 << 20}, {SIZE_MAX, 1}, {1, 1}, {3, 11}}) {
        const Outcome pieces = code(dec, 0, whole.output, in, out);
        ASSERT_EQ(pieces.result, 0) << "decode in " << in << " out " << out;
        EXPECT_EQ(pieces.output, raw) << "decode in " << in << " out " << out;
    }
    // code closes its state after each run, so no block may remain, and each must have been
    // released with the size it was requested with.
    EXPECT_EQ(Heap::outstanding(), 0u);
    EXPECT_TRUE(Heap::sizesMatched());
}

INSTANTIATE_TEST_SUITE_P(
    Coders, Streaming,
    ::testing::Values(Case{"g4_odd", SQUEEZE2_COMPRESSION_G4, 61, 23, 1, 1},
                      Case{"g4_wide", SQUEEZE2_COMPRESSION_G4, 6007, 9, 1, 1},
                      Case{"lzw_bilevel", SQUEEZE2_COMPRESSION_LZW, 203, 31, 1, 1},
                      Case{"lzw_grey", SQUEEZE2_COMPRESSION_LZW, 77, 40, 8, 1},
                      Case{"lzw_rgb", SQUEEZE2_COMPRESSION_LZW, 33, 17, 8, 3},
                      Case{"packbits_bilevel", SQUEEZE2_COMPRESSION_PACKBITS, 203, 31, 1, 1},
                      Case{"packbits_grey", SQUEEZE2_COMPRESSION_PACKBITS, 301, 7, 8, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace sq2test
