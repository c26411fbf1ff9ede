// Band coders and the line predictor.
#include "pgb_fixtures.h"
#include "pgbrdwr/band_coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using pgbrdwr::predictor_decode;
using pgbrdwr::predictor_encode;

// Checks that bands come back unchanged through the line predictor and the two band coders, modes
// 0 and 7, and that coded blocks have an exact byte layout. The helpers compress and decompress
// wrap vectors in band forms, so a test can code a band, inspect the block and decode it into a
// second vector. The compression mode is a setting shared between tests, so those that compress
// hold a ModeGuard, which sets a mode and puts the previous one back when the scope ends. Decoding
// needs no such setting, because the first byte of a block names its mode.
struct ModeGuard {
    // The old mode is read in the initialiser, before the body replaces it.
    explicit ModeGuard(int mode) : saved(pgbrdwr::compression_mode()) {
        pgbrdwr::set_compression_mode(mode);
    }
    // Runs on an early return from a failed ASSERT too, so a failing test does not pass its mode
    // on to the next.
    ~ModeGuard() { pgbrdwr::set_compression_mode(saved); }
    int saved;
};

// Takes the band by value, so the caller's copy stays as it was for later comparison. The size of
// the destination form is the capacity the coder must stay within; a negative result becomes an
// empty vector.
std::vector<uint8_t> compress(std::vector<uint8_t> data, int capacity) {
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    BandForm source{2, 0, static_cast<int32_t>(data.size()), 0, data.data()};
    BandForm destination{2, 0, capacity, 0, out.data()};
    int length = compress1PageBuffer(&source, &destination);
    if (length < 0) return {};
    out.resize(static_cast<size_t>(length));
    return out;
}

// The size of out on entry is the raw size the block must decode to, so callers size it first; a
// block that yields fewer or more bytes is an error.
int decompress(std::vector<uint8_t> block, std::vector<uint8_t>& out) {
    BandForm source{2, 0, static_cast<int32_t>(block.size()), 0, block.data()};
    BandForm destination{2, 0, static_cast<int32_t>(out.size()), 0, out.data()};
    return decompress1PageBuffer(&source, &destination);
}

TEST(Predictor, LinesBecomeDifferencesAndComeBack) {
    std::vector<uint8_t> band = pgbtest::noise_band(10 * 12, 3);
    std::vector<uint8_t> original = band;
    BandForm form{2, 12, static_cast<int32_t>(band.size()), 10, band.data()};
    predictor_encode(form, 1);
    // The first line has no line above it, so checking starts at byte 12. The expected value uses
    // the original line above, not the encoded one: encoding in place must not read a line it has
    // already changed.
    for (size_t i = 12; i < band.size(); ++i)
        EXPECT_EQ(band[i], original[i] ^ original[i - 12]) << i;
    predictor_decode(form, 1);
    EXPECT_EQ(band, original);
}

TEST(Predictor, TailBytesOfLinesNotMultipleOfFourStay) {
    // B = 6: one word per line is predicted; the last (T-1)*2 bytes stay.
    std::vector<uint8_t> band = pgbtest::noise_band(3 * 6, 5);
    std::vector<uint8_t> original = band;
    BandForm form{2, 6, 18, 3, band.data()};
    predictor_encode(form, 1);
    // With three lines the unpredicted bytes are 14 to 17 of 18. They gather at the end of the
    // band and are not the last two bytes of each line.
    EXPECT_EQ(std::vector<uint8_t>(band.end() - 4, band.end()),
              std::vector<uint8_t>(original.end() - 4, original.end()));
    predictor_decode(form, 1);
    EXPECT_EQ(band, original);
}

TEST(Mode7, UniformBandsUseTheLongRunCodes) {
    ModeGuard mode(7);
    struct Case {
        size_t size;
        uint8_t value;
        std::vector<uint8_t> expected;
    };
    // Each block is the mode byte, a run code, the count and the end code 255. Codes 251 and 253
    // take a one-byte count of 0x00 or 0xFF bytes; 252 and 254 take two bytes, low byte first, so
    // 4000 becomes 0xA0, 0x0F. Where that makes the length odd, 163 pads it to even.
    const Case cases[] = {
        {20, 0x00, {7, 251, 20, 255}},
        {255, 0x00, {7, 251, 255, 255}},
        {256, 0x00, {7, 252, 0x00, 0x01, 255, 163}},
        {65535, 0x00, {7, 252, 0xFF, 0xFF, 255, 163}},
        {20, 0xFF, {7, 253, 20, 255}},
        {4000, 0xFF, {7, 254, 0xA0, 0x0F, 255, 163}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> band(c.size, c.value);
        std::vector<uint8_t> block = compress(band, static_cast<int>(c.size) & ~3);
        EXPECT_EQ(block, c.expected) << c.size << " of " << int(c.value);
        // The fill is neither 0x00 nor 0xFF, so a byte the decoder skips shows up in the
        // comparison.
        std::vector<uint8_t> back(c.size, 0x55);
        EXPECT_EQ(decompress(block, back), 0);
        EXPECT_EQ(back, band);
    }
}

TEST(Mode7, TheLastOneOrTwoBytesAreARawLiteral) {
    ModeGuard mode(7);
    // A run of 0xFF, then one or two bytes the run does not take: they
    // follow as a raw literal (200 + n) even where zeros would make a
    // sparse one shorter.
    for (const std::vector<uint8_t>& tail :
         {std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{0}, std::vector<uint8_t>{0, 9}}) {
        std::vector<uint8_t> band(40, 0xFF);
        band.insert(band.end(), tail.begin(), tail.end());
        const std::vector<uint8_t> block = compress(band, 64);
        // Keeps the iterators below inside the block, which must hold the literal code, the tail
        // and the end code, with perhaps a pad byte after them.
        ASSERT_GE(block.size(), tail.size() + 3);
        // An unpadded block ends in 255, so a last byte of 163 can only be the pad.
        const size_t end = block.back() == 163 ? block.size() - 1 : block.size();
        EXPECT_EQ(block[end - 1], 255);
        // For the tail {0, 9} the bytes before the end code must be 202, 0, 9.
        std::vector<uint8_t> expected{static_cast<uint8_t>(200 + tail.size())};
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + static_cast<long>(end - 1 - expected.size()),
                                       block.begin() + static_cast<long>(end - 1)),
                  expected)
            << tail.size();
        std::vector<uint8_t> back(band.size(), 0x55);
        EXPECT_EQ(decompress(block, back), 0);
        EXPECT_EQ(back, band);
    }
}

TEST(Coders, RoundTripOfMixedBands) {
    for (int mode : {0, 7}) {
        ModeGuard guard(mode);
        for (int seed = 0; seed < 12; ++seed) {
            std::vector<uint8_t> band = pgbtest::pattern_band(1000 + 24 * seed, seed);
            if (seed % 3 == 1) // sparse bytes in zeros
                for (size_t i = 0; i < band.size(); ++i)
                    band[i] = i % 13 == 0 ? static_cast<uint8_t>(i) : 0;
            std::vector<uint8_t> block = compress(band, static_cast<int>(band.size()) * 2);
            ASSERT_FALSE(block.empty()) << "mode " << mode << " seed " << seed;
            // Block lengths must be even because the device uses bit 0 of a stored length to mark
            // a compressed band.
            EXPECT_EQ(block.size() % 2, 0u);
            EXPECT_EQ(block[0], mode);
            std::vector<uint8_t> back(band.size());
            ASSERT_EQ(decompress(block, back), 0);
            EXPECT_EQ(back, band) << "mode " << mode << " seed " << seed;
        }
    }
}

// Predicted bands of page patterns through both coders, as the device
// stores them: predictor, coder with the raw size as capacity, and back.
TEST(Coders, PredictedPagePatternsRoundTrip) {
    // The byte function is a plain pointer, so the lambdas in the table must not capture anything.
    struct Case {
        const char* name;
        int32_t bytes_per_line;
        int32_t lines;
        uint8_t (*byte)(int32_t line, int32_t x);
    };
    const Case cases[] = {
        {"pairs of 0xFF lines every 29", 32, 32,
         [](int32_t line, int32_t) -> uint8_t { return line % 29 < 2 ? 0xFF : 0; }},
        {"all 0xFF", 32, 32, [](int32_t, int32_t) -> uint8_t { return 0xFF; }},
        {"alternating lines", 32, 16,
         [](int32_t line, int32_t) -> uint8_t { return line % 2 ? 0 : 0xFF; }},
        {"alternating bits", 32, 16,
         [](int32_t line, int32_t) -> uint8_t { return line % 2 ? 0x55 : 0xAA; }},
        {"single set bit per line", 32, 16,
         [](int32_t line, int32_t x) -> uint8_t {
             return x == (line * 7) / 8 ? static_cast<uint8_t>(1u << (line * 7 % 8)) : 0;
         }},
        {"odd line count", 32, 7,
         [](int32_t line, int32_t x) -> uint8_t { return (line + x / 4) % 5 ? 0 : 0xFF; }},
        {"one line", 32, 1, [](int32_t, int32_t) -> uint8_t { return 0xFF; }},
        {"six-byte lines", 6, 24,
         [](int32_t line, int32_t x) -> uint8_t {
             // Six-byte lines leave bytes the predictor does not touch, so the coder sees
             // differences and plain bytes in one band.
             return x == 5 ? 0x81 : (line / 4 % 2 ? 0xFF : 0);
         }},
    };
    for (int mode : {0, 7}) {
        ModeGuard guard(mode);
        for (const Case& c : cases) {
            std::vector<uint8_t> band(static_cast<size_t>(c.bytes_per_line * c.lines));
            for (int32_t line = 0; line < c.lines; ++line)
                for (int32_t x = 0; x < c.bytes_per_line; ++x)
                    band[static_cast<size_t>(line * c.bytes_per_line + x)] = c.byte(line, x);
            // The predictor works in place, so it gets a copy and band stays for the final
            // comparison.
            std::vector<uint8_t> predicted = band;
            BandForm form{2, c.bytes_per_line, static_cast<int32_t>(band.size()), c.lines,
                          predicted.data()};
            predictor_encode(form, 1);
            std::vector<uint8_t> block = compress(predicted, static_cast<int>(band.size()) & ~3);
            ASSERT_FALSE(block.empty()) << "mode " << mode << ": " << c.name;
            std::vector<uint8_t> back(band.size(), 0x5A);
            ASSERT_EQ(decompress(block, back), 0) << "mode " << mode << ": " << c.name;
            BandForm decoded{2, c.bytes_per_line, static_cast<int32_t>(back.size()), c.lines,
                             back.data()};
            // Undoing the predictor must come last, since the block holds differences, not page
            // bytes.
            predictor_decode(decoded, 1);
            EXPECT_EQ(back, band) << "mode " << mode << ": " << c.name;
        }
    }
}

TEST(Coders, BlockThatDoesNotFitFails) {
    for (int mode : {0, 7}) {
        ModeGuard guard(mode);
        std::vector<uint8_t> band = pgbtest::noise_band(4096, 9);
        // Noise offers too few runs to make up for the mode byte and the literal codes, so the
        // block cannot fit in the raw size.
        EXPECT_TRUE(compress(band, 4096).empty()) << mode;
    }
}

TEST(Mode0, ShortTailsJoinTheLiteralAndLongRunsSplit) {
    ModeGuard mode(0);
    std::vector<uint8_t> three = {1, 2, 1, 2, 1, 2};
    // A literal control word is the word count less one, so 2 announces three words. The run of
    // three equal words is stored as a literal, and 0x8000 ends the block.
    EXPECT_EQ(compress(three, 64), (std::vector<uint8_t>{0, 0, 2, 0, 1, 2, 1, 2, 1, 2, 0, 0x80}));

    // 40000 equal words, more than one run holds: the coder writes runs of 32761 and 7239 words.
    std::vector<uint8_t> many(80000, 0);
    for (size_t i = 0; i < many.size(); i += 2)
        many[i] = 9;
    std::vector<uint8_t> block = compress(many, 64);
    // Two header bytes, two runs of a control word and a data word each, and the end word: 2 + 4 +
    // 4 + 2.
    ASSERT_EQ(block.size(), 12u);
    EXPECT_EQ(pgbtest::le32(block.data() + 2) & 0xFFFF, 32761u + 32766u);
    EXPECT_EQ(block[6] | (block[7] << 8), 7239 + 32766);
    EXPECT_EQ(block[10] | (block[11] << 8), 0x8000);
}

TEST(Mode0, RunControlWordsRepeatTheirWord) {
    for (uint16_t control : {uint16_t(0x8001), uint16_t(0xFFFF)}) {
        // A run control word is the count plus 32766, so these two stand for 3 and 32769 words,
        // the shortest and longest runs it can express.
        size_t count = control - 32766u;
        std::vector<uint8_t> block = {0,
                                      0,
                                      static_cast<uint8_t>(control),
                                      static_cast<uint8_t>(control >> 8),
                                      0x34,
                                      0x12,
                                      0x00,
                                      0x80};
        std::vector<uint8_t> out(count * 2);
        ASSERT_EQ(decompress(block, out), 0) << control;
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(out[2 * i] | (out[2 * i + 1] << 8), 0x1234);
    }
}

TEST(Decoders, BadBlocksFail) {
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        size_t out;
    };
    // Each block breaks one rule of its format. In {7, 201, 255} the literal code claims the 255
    // as its data byte, which leaves no end code; the mode 0 literal with control 3 holds four
    // words, 8 bytes for a band of 4.
    const Case cases[] = {
        {"mode 7 without end code", {7, 251, 4, 250}, 4},
        {"mode 7 skip past the band", {7, 251, 9, 255}, 4},
        {"mode 7 ends short of the band", {7, 251, 2, 255}, 4},
        {"mode 7 operand past the block", {7, 201, 255}, 4},
        {"mode 0 literal past the band", {0, 0, 3, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0x80}, 4},
        {"mode 0 without end word", {0, 0, 0, 0, 5, 5}, 4},
        {"obsolete mode", {3, 0, 0, 0}, 4},
        {"mode without coder", {1, 0}, 4},
        {"unknown mode", {9, 0}, 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.out);
        // The decoder must report a bad block on standard output as well as return -1.
        testing::internal::CaptureStdout();
        EXPECT_EQ(decompress(c.block, out), -1) << c.name;
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(said.empty()) << c.name;
    }
}

TEST(Compress, BadModeFallsBackToModeZeroForGood) {
    // The 5 is replaced at once; the guard is here to restore the mode from before the test.
    ModeGuard guard(5);
    pgbrdwr::set_compression_mode(12);
    testing::internal::CaptureStdout();
    std::vector<uint8_t> block = compress(std::vector<uint8_t>(64, 0), 64);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Bad compression mode 12"),
              std::string::npos);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block[0], 0);
    // The fallback changes the setting itself, not just this one call.
    EXPECT_EQ(pgbrdwr::compression_mode(), 0);
}

} // namespace
