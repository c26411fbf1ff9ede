// LZW: code widths, table resets, untranslatable codes, the encoder's frame
// of Clear and end-of-information codes, and the horizontal predictor.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "support/test_support.h"

namespace sq2test {
namespace {

constexpr uint32_t kLzw = SQUEEZE2_COMPRESSION_LZW;

// Writes codes with the widths a TIFF LZW decoder reads them with.
class CodeStream {
public:
    void clear() {
        bits_.put(256, width_);
        reset();
    }
    void end() { bits_.put(257, width_); }
    void code(uint32_t c) {
        bits_.put(c, width_);
        ++next_;
        if (next_ == 511 || next_ == 1023 || next_ == 2047) ++width_;
        if (next_ == 4095) reset();
    }
    Bytes bytes() const { return bits_.bytes(); }

private:
    void reset() {
        width_ = 9;
        next_ = 257;
    }
    BitWriter bits_;
    uint32_t width_ = 9;
    uint32_t next_ = 257;
};

// Reads codes back with the same widths; stops after end-of-information.
std::vector<uint32_t> readCodes(const Bytes& data, size_t* bitsLeft) {
    std::vector<uint32_t> codes;
    size_t pos = 0;
    uint32_t width = 9, next = 257;
    auto read = [&](uint32_t w) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < w; ++i, ++pos)
            v = v << 1 | ((data[pos / 8] >> (7 - pos % 8)) & 1);
        return v;
    };
    while (pos + width <= data.size() * 8) {
        const uint32_t c = read(width);
        codes.push_back(c);
        if (c == 257) break;
        if (c == 256) {
            width = 9;
            next = 257;
            continue;
        }
        ++next;
        if (next == 511 || next == 1023 || next == 2047) ++width;
        if (next == 4095) {
            width = 9;
            next = 257;
        }
    }
    *bitsLeft = data.size() * 8 - pos;
    return codes;
}

TEST(LzwDecoder, ACodeEqualToTheNextFreeCodeIsThePreviousStringAndItsFirstByte) {
    CodeStream s;
    s.clear();
    s.code('a');
    s.code(258);
    s.code('b');
    s.code(259); // made when 'b' followed "aa"
    s.end();
    const Outcome out = decode(kLzw, s.bytes(), 8, 7);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.output, (Bytes{'a', 'a', 'a', 'b', 'a', 'a', 'b'}));
}

TEST(LzwDecoder, ACodeBeyondTheNextFreeCodeFailsWith9003) {
    CodeStream s;
    s.clear();
    s.code('a');
    s.code('b');
    s.code(261); // the next free code is 259
    s.end();
    const Outcome out = decode(kLzw, s.bytes(), 8, 4);
    EXPECT_EQ(out.result, SQUEEZE2_E_LZW_DATA);
    EXPECT_EQ(out.output, (Bytes{'a', 'b'}));
}

TEST(LzwDecoder, AFullTableResetsItselfWithoutAClearCode) {
    CodeStream s;
    Bytes expected;
    s.clear();
    for (uint32_t i = 0; i < 3838 + 5; ++i) {
        s.code(i % 251);
        expected.push_back(static_cast<uint8_t>(i % 251));
    }
    s.end();
    const Outcome out = decode(kLzw, s.bytes(), 8, static_cast<uint32_t>(expected.size()));
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.output, expected);
}

TEST(LzwDecoder, StopsAtTheImageSizeAndSkipsTheRestOfTheStrip) {
    const Bytes raw = greyImage(32, 10, 1, 4);
    const Bytes coded = encode(kLzw, raw, 256, 10);
    Squeeze2Params p = makeParams(kLzw, 256, 6, static_cast<uint32_t>(coded.size()), 8);
    const Outcome out = code(p, 0, coded, SIZE_MAX, 1000);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.output, Bytes(raw.begin(), raw.begin() + 6 * 32));
    EXPECT_EQ(out.consumed, coded.size());
}

TEST(LzwDecoder, ReadsTheFillOrderItIsGiven) {
    const Bytes raw = bilevelImage(120, 30, 2);
    const Outcome out = decode(kLzw, reverseBits(encode(kLzw, raw, 120, 30)), 120, 30, 2);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.output, raw);
}

TEST(LzwDecoder, SampleLayoutsWithoutAPredictorRoutineFailWith8999) {
    for (auto [bits, samples] : {std::pair<uint32_t, uint32_t>{16, 1}, {8, 2}, {4, 1}}) {
        Squeeze2Params p = makeParams(kLzw, 64, 2, 16, bits, samples);
        const Outcome out = code(p, 0, Bytes(16, 0));
        EXPECT_EQ(out.result, SQUEEZE2_E_UNSUPPORTED_LAYOUT) << bits << " x " << samples;
    }
}

TEST(LzwEncoder, FramesItsCodesWithClearAndEndsWithClearAndEndOfInformation) {
    const Bytes zeros(1000, 0);
    const Bytes coded = encode(kLzw, zeros, 8000, 1);
    size_t bitsLeft = 0;
    const std::vector<uint32_t> codes = readCodes(coded, &bitsLeft);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), 256u);
    EXPECT_EQ(codes[codes.size() - 2], 256u);
    EXPECT_EQ(codes.back(), 257u);
    EXPECT_LT(bitsLeft, 8u);
    EXPECT_EQ(coded.back() & ((1u << bitsLeft) - 1), 0u) << "padded with 0 bits";
    const Outcome back = decode(kLzw, coded, 8000, 1);
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(back.output, zeros);
}

// Data whose last byte is the one that assigns the last code (4093) end the
// batch it fills: its codes are followed by the last prefix code, one Clear
// and the end-of-information, with no further batch. libtiff reads the file
// back to the bytes it was made from.
TEST(LzwEncoder, DataEndingAsTheLastCodeIsAssignedEndTheirBatch) {
    // The test's own matcher finds the byte at which the 3836th new string
    // (codes 258 to 4093) is made.
    Bytes raw;
    {
        std::map<std::pair<uint32_t, uint8_t>, uint32_t> strings;
        uint32_t next = 258;
        uint32_t prefix = 0;
        uint64_t s = 0x9E3779B97F4A7C15ull;
        for (bool first = true; next <= 4093; first = false) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            const auto c = static_cast<uint8_t>((s >> 20) % 24); // repeats make long strings too
            raw.push_back(c);
            if (first) {
                prefix = c;
                continue;
            }
            const auto hit = strings.find({prefix, c});
            if (hit != strings.end()) {
                prefix = hit->second;
            } else {
                strings[{prefix, c}] = next++;
                prefix = c;
            }
        }
    }
    const auto width = static_cast<uint32_t>(raw.size());
    const Bytes coded = encode(kLzw, raw, 8 * width, 1);
    size_t bitsLeft = 0;
    const std::vector<uint32_t> codes = readCodes(coded, &bitsLeft);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 256u), 2) << "one batch, one closing Clear";
    EXPECT_EQ(codes.size(), 1u + (4093 - 258 + 1) + 1 + 2);
    EXPECT_EQ(codes[codes.size() - 3], raw.back()) << "the last prefix code";
    EXPECT_EQ(codes.back(), 257u);

    if (!haveTool("tiffcp")) GTEST_SKIP() << "libtiff's tiffcp is not on PATH";
    TempDir dir;
    TiffImage image;
    image.width = width;
    image.height = 1;
    image.bitsPerSample = 8;
    image.photometric = 1;
    image.compression = 5;
    image.rowsPerStrip = 1;
    image.strips = {coded};
    const auto ours = dir.path() / "ours.tif";
    const auto plain = dir.path() / "plain.tif";
    writeTiff(ours, image);
    std::string errors;
    ASSERT_EQ(runTool({"tiffcp", "-c", "none", ours.string(), plain.string()}, &errors), 0)
        << errors;
    EXPECT_EQ(readTiff(plain).joined(), raw);
}

// The encoder's three buffers are asked for in turn; the first refusal ends
// the set-up with 2001 and nothing left behind.
TEST(LzwEncoder, TheFirstRefusedBufferEndsTheSetUp) {
    const Bytes raw(64, 7);
    for (int failAt = 1; failAt <= 3; ++failAt) {
        SCOPED_TRACE("failing request " + std::to_string(failAt));
        Heap::reset(failAt);
        const Squeeze2Params p = makeParams(kLzw, 512, 1);
        int32_t rc = -1;
        Squeeze2State* state = squeeze2_init(&p, &rc, SQUEEZE2_ENCODE);
        ASSERT_NE(state, nullptr);
        const uint8_t* in = raw.data();
        uint32_t inCount = static_cast<uint32_t>(raw.size());
        Bytes out(256);
        uint32_t outCount = static_cast<uint32_t>(out.size());
        EXPECT_EQ(squeeze2(state, &in, &inCount, out.data(), &outCount), SQUEEZE2_E_NO_MEMORY);
        EXPECT_EQ(Heap::requests(), static_cast<size_t>(failAt) + 1) << "asked on after a refusal";
        EXPECT_EQ(squeeze2_close(state), 0);
        EXPECT_EQ(Heap::outstanding(), 0u);
        EXPECT_TRUE(Heap::sizesMatched());
    }
    Heap::reset();
}

TEST(LzwEncoder, LongDataSpansSeveralTables) {
    // Noise fills the table quickly; every batch opens with Clear.
    Bytes raw = greyImage(1024, 64, 1, 9);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(raw[i] * 31 + i * 7);
    const Bytes coded = encode(kLzw, raw, 8192, 64);
    size_t bitsLeft = 0;
    const std::vector<uint32_t> codes = readCodes(coded, &bitsLeft);
    EXPECT_GT(std::count(codes.begin(), codes.end(), 256u), 3);
    const Outcome back = decode(kLzw, coded, 8192, 64);
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(back.output, raw);
}

TEST(LzwPredictor, RestoresEachComponentFromThePixelBefore) {
    const Bytes differenced = {0x10, 0x20, 0x30, 0x01, 0x01, 0x01,
                               0x05, 0x06, 0x07, 0x01, 0x01, 0x01};
    const Bytes coded = encode(kLzw, differenced, 48, 2);
    Squeeze2Params p = makeParams(kLzw, 48, 2, static_cast<uint32_t>(coded.size()), 8, 3);
    const Bytes expected = {0x10, 0x20, 0x30, 0x11, 0x21, 0x31, 0x05, 0x06, 0x07, 0x06, 0x07, 0x08};
    for (size_t room : {size_t{1000}, size_t{1}, size_t{4}}) {
        const Outcome out = code(p, SQUEEZE2_PREDICTOR, coded, SIZE_MAX, room);
        ASSERT_EQ(out.result, 0);
        EXPECT_EQ(out.output, expected) << "room " << room;
    }
}

TEST(LzwPredictor, RestoresTheWholeRowPadBytesIncluded) {
    // Rows of 4 bytes whose samples fill fewer: the pad bytes are restored
    // with the rest of the row.
    struct Case {
        const char* what;
        uint32_t bitsPerRow, bits, samples;
        Bytes differenced, expected;
    } cases[] = {
        {"grey", 24, 8, 1, {10, 1, 1, 5, 20, 2, 2, 2}, {10, 11, 12, 17, 20, 22, 24, 26}},
        {"rgb", 24, 8, 3, {10, 20, 30, 5, 1, 2, 3, 4}, {10, 20, 30, 15, 1, 2, 3, 5}},
        {"bilevel",
         8,
         1,
         1,
         {0x01, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x00},
         {0x01, 0xFF, 0xFF, 0x00, 0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes coded = encode(kLzw, c.differenced, 32, 2);
        Squeeze2Params p = makeParams(kLzw, c.bitsPerRow, 2, static_cast<uint32_t>(coded.size()),
                                      c.bits, c.samples);
        p.bytesPerRow = 4;
        p.outputSize = 8;
        for (size_t room : {size_t{1000}, size_t{1}, size_t{3}}) {
            const Outcome out = code(p, SQUEEZE2_PREDICTOR, coded, SIZE_MAX, room);
            ASSERT_EQ(out.result, 0);
            EXPECT_EQ(out.output, c.expected) << "room " << room;
        }
    }
}

TEST(LzwDecoder, AStripSizeOf0LeavesNothingToSkipAndDecodesTheImage) {
    const Bytes raw = greyImage(40, 6, 1, 3);
    const Bytes coded = encode(kLzw, raw, 320, 6);
    Squeeze2Params p = makeParams(kLzw, 320, 6, static_cast<uint32_t>(coded.size()), 8);
    p.inputSize = 0;
    for (size_t in : {SIZE_MAX, size_t{1}}) {
        const Outcome out = code(p, 0, coded, in);
        ASSERT_EQ(out.result, 0);
        EXPECT_EQ(out.output, raw) << "pieces of " << in;
    }
}

// One strip's size only bounds the pass over what follows its end; its codes
// are read on past a size that is too small, and the bytes after the strip
// are left alone.
TEST(LzwDecoder, OneStripDecodesWholePastASizeTooSmall) {
    const Bytes raw = greyImage(200, 60, 1, 11);
    const Bytes coded = encode(kLzw, raw, 1600, 60);
    const size_t size = coded.size();
    struct Case {
        const char* what;
        size_t count;     // the strip's size as given
        size_t tail;      // bytes after the codes
        bool tailInStrip; // the size covers the tail
    } cases[] = {
        {"size 1", 1, 9, false},
        {"half the size", size / 2, 9, false},
        {"one byte short", size - 1, 9, false},
        {"exact size", size, 9, false},
        {"size with a padded end", size + 9, 9, true},
    };
    for (const Case& c : cases) {
        Bytes input = coded;
        input.insert(input.end(), c.tail, 0xEE);
        Squeeze2Params p = makeParams(kLzw, 1600, 60, static_cast<uint32_t>(c.count), 8);
        for (size_t in : {SIZE_MAX, size_t{1}, size_t{7}}) {
            for (size_t room : {size_t{1} << 20, size_t{5}}) {
                SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(in) + ", room " +
                             std::to_string(room));
                const Outcome out = code(p, 0, input, in, room);
                ASSERT_EQ(out.result, 0);
                EXPECT_EQ(out.output, raw);
                // Bytes after the strip are never taken; a size that covers
                // the tail has it passed over (in the call that completes the
                // image, when the input is all there).
                EXPECT_LE(out.consumed, c.tailInStrip ? input.size() : size);
                if (c.tailInStrip && in == SIZE_MAX) {
                    EXPECT_EQ(out.consumed, input.size());
                }
            }
        }
    }
}

TEST(LzwPredictor, RestoresGreyAndBilevelRows) {
    struct Layout {
        uint32_t width, bits;
    };
    for (Layout l : {Layout{37, 8}, Layout{53, 1}}) {
        const uint32_t rows = 9;
        const Bytes raw =
            l.bits == 8 ? greyImage(l.width, rows, 1, 5) : bilevelImage(l.width, rows, 5);
        const uint32_t bpr = (l.width * l.bits + 7) / 8;
        // Difference each row the way a writer with Predictor 2 does.
        Bytes diff = raw;
        for (uint32_t y = 0; y < rows; ++y) {
            uint8_t* r = diff.data() + y * bpr;
            const uint8_t* o = raw.data() + y * bpr;
            if (l.bits == 8) {
                for (uint32_t x = l.width; x-- > 1;)
                    r[x] = static_cast<uint8_t>(o[x] - o[x - 1]);
            } else {
                for (uint32_t x = 1; x < l.width; ++x) {
                    const int prev = (o[(x - 1) / 8] >> (7 - (x - 1) % 8)) & 1;
                    if (prev) r[x / 8] ^= static_cast<uint8_t>(0x80 >> (x % 8));
                }
            }
        }
        const Bytes coded = encode(kLzw, diff, l.width * l.bits, rows);
        Squeeze2Params p =
            makeParams(kLzw, l.width * l.bits, rows, static_cast<uint32_t>(coded.size()), l.bits);
        for (size_t room : {size_t{1 << 16}, size_t{1}, size_t{3}}) {
            const Outcome out = code(p, SQUEEZE2_PREDICTOR, coded, SIZE_MAX, room);
            ASSERT_EQ(out.result, 0);
            if (l.bits == 1) {
                // Pad bits of a row's last byte carry no pixels.
                Bytes got = out.output;
                for (uint32_t y = 0; y < rows; ++y)
                    got[y * bpr + bpr - 1] &=
                        static_cast<uint8_t>(0xFF00u >> (l.width % 8 ? l.width % 8 : 8));
                EXPECT_EQ(got, raw) << "bilevel, room " << room;
            } else {
                EXPECT_EQ(out.output, raw) << "grey, room " << room;
            }
        }
    }
}

} // namespace
} // namespace sq2test
