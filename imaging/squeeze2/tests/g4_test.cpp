// Group 4: the codes the encoder chooses, and how the decoder treats strips,
// fill order and damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "support/test_support.h"

namespace sq2test {
namespace {

constexpr uint32_t kG4 = SQUEEZE2_COMPRESSION_G4;
const std::string kEndOfBlock = "000000000001000000000001";

Bytes codes(const std::string& bits) {
    BitWriter w;
    w.put(bits);
    return w.bytes();
}

TEST(G4Encoder, AWhiteImageIsOneV0CodePerRowAndTheEndOfBlock) {
    const Bytes raw(13 * 5, 0);
    EXPECT_EQ(encode(kG4, raw, 100, 5), codes("11111" + kEndOfBlock));
}

TEST(G4Encoder, ARowStartingBlackBeginsWithAWhiteRunOfZero) {
    Bytes raw(2, 0);
    raw[0] = 0xF0; // 4 black, 12 white
    // Horizontal, white 0, black 4, then V0 at the row's end.
    EXPECT_EQ(encode(kG4, raw, 16, 1), codes("001"
                                             "00110101"
                                             "011"
                                             "1" +
                                             kEndOfBlock));
}

TEST(G4Encoder, ALongRunUsesMakeupCodesOf2560FirstAndTheRest) {
    const uint32_t width = 6000;
    Bytes raw(width / 8, 0);
    for (uint32_t x = 0; x < 5000; ++x)
        raw[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    // Horizontal, white 0, black 2560 + 2432 + 8, then V0 ending the row.
    const std::string bits = "001"
                             "00110101"
                             "000000011111"
                             "000000011101"
                             "000101"
                             "1";
    EXPECT_EQ(encode(kG4, raw, width, 1), codes(bits + kEndOfBlock));
}

TEST(G4Encoder, PadBitsOfTheLastByteAreNotPixels) {
    const Bytes clean = bilevelImage(13, 9, 4);
    Bytes padded = clean;
    for (size_t i = 1; i < padded.size(); i += 2)
        padded[i] |= 0x07; // the three pad bits
    EXPECT_EQ(encode(kG4, padded, 13, 9), encode(kG4, clean, 13, 9));
    const Outcome back = decode(kG4, encode(kG4, padded, 13, 9), 13, 9);
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(back.output, clean);
}

// Rows that change colour at every pixel, against references that do the
// same out of step, code to the most bits a row can take.
TEST(G4Encoder, RowsOfTheMostChangesRoundTrip) {
    for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 63u, 64u, 65u, 1001u}) {
        const uint32_t bpr = (width + 7) / 8;
        Bytes raw(bpr * 8, 0);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < width; ++x)
                if ((x + y / 2) % 2 == 0 || (y == 5 && x % 3 == 0))
                    raw[y * bpr + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        const Outcome back = decode(kG4, encode(kG4, raw, width, 8), width, 8);
        ASSERT_EQ(back.result, 0) << width;
        EXPECT_EQ(back.output, raw) << width;
    }
}

TEST(G4Decoder, ReadsTheFillOrderItIsGiven) {
    const Bytes raw = bilevelImage(97, 20, 8);
    const Bytes msbFirst = encode(kG4, raw, 97, 20);
    const Outcome lsb = decode(kG4, reverseBits(msbFirst), 97, 20, 2);
    ASSERT_EQ(lsb.result, 0);
    EXPECT_EQ(lsb.output, raw);
    const Outcome wrong = decode(kG4, reverseBits(msbFirst), 97, 20, 1);
    EXPECT_TRUE(wrong.result == SQUEEZE2_E_G4_DATA || wrong.output != raw);
}

TEST(G4Decoder, DecodesEachStripFreshAndSkipsWhatFollowsItsRows) {
    const Bytes raw = bilevelImage(50, 12, 9);
    const uint32_t bpr = 7;
    Bytes all;
    std::vector<uint32_t> sizes;
    for (uint32_t s = 0; s < 3; ++s) {
        const Bytes part(raw.begin() + s * 4 * bpr, raw.begin() + (s + 1) * 4 * bpr);
        Bytes strip = encode(kG4, part, 50, 4);
        strip.insert(strip.end(), {0x00, 0x13, 0x37, 0xFF, 0x00}); // junk behind the strip's rows
        sizes.push_back(static_cast<uint32_t>(strip.size()));
        all.insert(all.end(), strip.begin(), strip.end());
    }
    Squeeze2Params p = makeParams(kG4, 50, 12);
    p.stripCount = 3;
    p.rowsPerStrip = 4;
    p.stripByteCounts = sizes.data();
    for (size_t piece : {size_t{1}, size_t{3}, all.size()}) {
        const Outcome out = code(p, 0, all, piece, 5);
        ASSERT_EQ(out.result, 0) << piece;
        EXPECT_EQ(out.output, raw) << piece;
        EXPECT_EQ(out.consumed, all.size()) << "the skipped bytes count as consumed";
    }
}

// Damaged data: every case ends with 9005, after the rows that came before
// the damage were delivered.
struct Damage {
    const char* name;
    std::string bits;
    uint32_t width;
    uint32_t rows;
    size_t rowsDelivered;
};

class G4Damage : public ::testing::TestWithParam<Damage> {};

TEST_P(G4Damage, IsReportedAs9005) {
    const Damage& d = GetParam();
    const Outcome out = decode(kG4, codes(d.bits), d.width, d.rows);
    EXPECT_EQ(out.result, SQUEEZE2_E_G4_DATA);
    EXPECT_EQ(out.output, Bytes(d.rowsDelivered * ((d.width + 7) / 8), 0));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, G4Damage,
    ::testing::Values(Damage{"extension_code",
                             "1"
                             "0000001"
                             "111",
                             16, 3, 1},
                      // Horizontal: white 10, black 10 passes a row of 16.
                      Damage{"run_past_the_row_end",
                             "1"
                             "001"
                             "00111"
                             "0000100"
                             "1",
                             16, 3, 1},
                      Damage{"vertical_past_the_row_end",
                             "1"
                             "000011",
                             16, 3, 1},
                      // A pass to the row's end must be followed by a 1 bit (V0).
                      Damage{"pass_to_the_end_not_closed",
                             "1"
                             "0001"
                             "0"
                             "1111",
                             16, 3, 1},
                      Damage{"no_code_in_a_run_position",
                             "001"
                             "000000000010"
                             "1111",
                             16, 3, 0}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// The end-of-block ends the data wherever it comes: the rows before it are
// delivered, an unfinished row is dropped, and every call from then on
// returns 0 and writes nothing, whatever input it is given.
TEST(G4Decoder, AnEndOfBlockBeforeTheLastRowEndsTheData) {
    struct Case {
        const char* name;
        std::string bits;
        Bytes rows; // what is delivered
    };
    const std::vector<Case> cases = {
        {"after_two_white_rows", "11" + kEndOfBlock, Bytes(4, 0)},
        // Row 2 is cut after its horizontal codes (white 4, black 8).
        {"inside_a_row",
         "001"
         "1011"
         "000101"
         "1"
         "001"
         "1011"
         "000101" +
             kEndOfBlock,
         Bytes{0x0F, 0xF0}},
        {"before_the_first_row", kEndOfBlock, Bytes{}},
    };
    for (const Case& c : cases) {
        const Bytes coded = codes(c.bits);
        for (size_t piece : {size_t{1}, coded.size()}) {
            const Outcome out = code(makeParams(kG4, 16, 4), 0, coded, piece, 3);
            EXPECT_EQ(out.result, 0) << c.name << " " << piece;
            EXPECT_EQ(out.output, c.rows) << c.name << " " << piece;
        }
        Squeeze2Params p = makeParams(kG4, 16, 4);
        int32_t rc = -1;
        Squeeze2State* state = squeeze2_init(&p, &rc, 0);
        ASSERT_NE(state, nullptr);
        Bytes room(8, 0xAA);
        const Bytes inputs[] = {coded, codes("1111"), Bytes{}};
        for (size_t i = 0; i < 3; ++i) {
            const uint8_t* in = inputs[i].data();
            uint32_t inCount = static_cast<uint32_t>(inputs[i].size());
            uint32_t outCount = static_cast<uint32_t>(room.size());
            EXPECT_EQ(squeeze2(state, &in, &inCount, room.data(), &outCount), 0) << c.name << i;
            if (i > 0) {
                EXPECT_EQ(outCount, 0u) << c.name << ": written after the end";
            }
        }
        squeeze2_close(state);
    }
}

// What is left of the input behind the end of the data is taken only by the
// call in which a row handed out in pieces completes the image. A last row
// decoded straight into the output and an end-of-block leave it where it is,
// and every later call takes nothing.
TEST(G4Decoder, InputBehindTheEndIsTakenOnlyWhenAHandedOutRowCompletesTheImage) {
    struct Case {
        const char* name;
        std::string bits;
        uint32_t room; // output room per call
        size_t rows;   // rows delivered
        bool takesAll;
    };
    const Case cases[] = {
        {"last_row_straight_into_the_output", "11", 64, 2, false},
        {"end_of_block", "1" + kEndOfBlock, 64, 1, false},
        {"end_of_block_after_a_row_in_pieces", "1" + kEndOfBlock, 1, 1, false},
        {"last_row_handed_out_in_pieces", "11", 1, 2, true},
    };
    constexpr size_t kTrailing = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = codes(c.bits);
        input.insert(input.end(), kTrailing, 0x5A);
        Squeeze2Params p = makeParams(kG4, 16, 2);
        int32_t rc = -1;
        Squeeze2State* state = squeeze2_init(&p, &rc, 0);
        ASSERT_NE(state, nullptr);
        const uint8_t* in = input.data();
        uint32_t inCount = static_cast<uint32_t>(input.size());
        Bytes output;
        for (int guard = 0; guard < 100; ++guard) {
            Bytes room(c.room, 0xAA);
            const uint32_t before = inCount;
            uint32_t outCount = c.room;
            ASSERT_EQ(squeeze2(state, &in, &inCount, room.data(), &outCount), 0);
            output.insert(output.end(), room.begin(), room.begin() + outCount);
            if (outCount == 0 && inCount == before) break;
        }
        EXPECT_EQ(output, Bytes(2 * c.rows, 0));
        if (c.takesAll) {
            EXPECT_EQ(inCount, 0u);
        } else {
            // At most a few bytes read ahead into the bit buffer.
            EXPECT_GE(inCount, kTrailing - 8);
        }
        squeeze2_close(state);
    }
}

TEST(G4Decoder, APassToTheRowsEndClosedByA1BitEndsTheRow) {
    // Row 1: black 4..12 (horizontal white 4, black 8, V0). Row 2, all white:
    // two passes take a0 to the row's end, and a 1 bit closes the row.
    const Bytes coded = codes("001"
                              "1011"
                              "000101"
                              "1"
                              "0001"
                              "0001"
                              "1" +
                              kEndOfBlock);
    const Outcome out = decode(kG4, coded, 16, 2);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.output, (Bytes{0x0F, 0xF0, 0x00, 0x00}));
}

TEST(G4Decoder, AStripWhoseDataEndBeforeItsRowsIsAnError) {
    const Bytes raw = bilevelImage(40, 8, 2);
    Bytes first = encode(kG4, Bytes(raw.begin(), raw.begin() + 20), 40, 4);
    first.resize(first.size() / 2);
    const Bytes second = encode(kG4, Bytes(raw.begin() + 20, raw.end()), 40, 4);
    std::vector<uint32_t> sizes = {static_cast<uint32_t>(first.size()),
                                   static_cast<uint32_t>(second.size())};
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    Squeeze2Params p = makeParams(kG4, 40, 8);
    p.stripCount = 2;
    p.rowsPerStrip = 4;
    p.stripByteCounts = sizes.data();
    EXPECT_EQ(code(p, 0, all).result, SQUEEZE2_E_G4_DATA);
}

TEST(G4Decoder, NeverWritesMoreThanTheImageOrTheRoom) {
    const Bytes raw = bilevelImage(64, 10, 6);
    Bytes coded = encode(kG4, raw, 64, 10);
    // Ask for 6 rows of a 10-row stream, with room for all 10 and guard bytes.
    Squeeze2Params p = makeParams(kG4, 64, 6);
    Squeeze2State* state = squeeze2_init(&p, nullptr, 0);
    ASSERT_NE(state, nullptr);
    Bytes out(80 + 16, 0xEE);
    const uint8_t* in = coded.data();
    uint32_t inCount = static_cast<uint32_t>(coded.size());
    uint32_t outCount = 80;
    ASSERT_EQ(squeeze2(state, &in, &inCount, out.data(), &outCount), 0);
    EXPECT_EQ(outCount, 48u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), Bytes(raw.begin(), raw.begin() + 48));
    for (size_t i = 48; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE) << i;
    squeeze2_close(state);
}

// Decodes straight into one buffer filled with 0xEE, `piece` bytes of room
// at a time.
Bytes decodeInto(const Squeeze2Params& p, const Bytes& coded, uint32_t piece) {
    Bytes out(p.outputSize, 0xEE);
    Squeeze2State* state = squeeze2_init(&p, nullptr, 0);
    if (state == nullptr) return {};
    const uint8_t* in = coded.data();
    uint32_t inCount = static_cast<uint32_t>(coded.size());
    size_t done = 0;
    for (int calls = 0; calls < 10000 && done < out.size(); ++calls) {
        uint32_t room = static_cast<uint32_t>(std::min<size_t>(piece, out.size() - done));
        if (squeeze2(state, &in, &inCount, out.data() + done, &room) != 0) break;
        done += room;
    }
    squeeze2_close(state);
    return out;
}

TEST(G4Decoder, LeavesThePadBytesOfWideRowsUntouchedWhateverTheRoom) {
    // Rows of 20 pixels 4 bytes apart, as a caller of device-independent
    // bitmaps passes them.
    const Bytes raw = bilevelImage(20, 6, 11);
    const Bytes coded = encode(kG4, raw, 20, 6);
    Squeeze2Params p = makeParams(kG4, 20, 6, static_cast<uint32_t>(coded.size()));
    p.bytesPerRow = 4;
    p.outputSize = 24;
    for (uint32_t piece : {24u, 1u, 3u, 5u}) {
        SCOPED_TRACE(piece);
        const Bytes out = decodeInto(p, coded, piece);
        ASSERT_EQ(out.size(), 24u);
        for (int row = 0; row < 6; ++row) {
            EXPECT_EQ(Bytes(out.begin() + row * 4, out.begin() + row * 4 + 3),
                      Bytes(raw.begin() + row * 3, raw.begin() + row * 3 + 3));
            EXPECT_EQ(out[row * 4 + 3], 0xEE) << row;
        }
    }
}

// A heap that notes the size of every request in order, and can be told to
// fail one of them.
struct CountingHeap {
    static inline std::vector<uint32_t> sizes;
    static inline std::map<void*, uint32_t> blocks;
    static inline int failAt = -1;
    static void reset(int fail) {
        sizes.clear();
        failAt = fail;
    }
    static void* alloc(uint32_t size) {
        sizes.push_back(size);
        if (static_cast<int>(sizes.size()) - 1 == failAt) return nullptr;
        void* block = std::malloc(size);
        blocks[block] = size;
        return block;
    }
    static void release(void* block, uint32_t size) {
        auto it = blocks.find(block);
        ASSERT_NE(it, blocks.end());
        EXPECT_EQ(it->second, size);
        blocks.erase(it);
        std::free(block);
    }
};

// The first decoding call obtains, one after the other, the row buffer of a
// row and one byte, then the two changing-element lists of one entry per
// pixel padded to a multiple of 32, or of the row's largest number of
// elements and the sentinels behind them where that is more. The first
// request that fails ends the call with 2001 and asks for nothing more; what
// was obtained is released.
TEST(G4Decoder, ObtainsItsBuffersOneAtATimeAndStopsAtTheFirstFailure) {
    struct Case {
        uint32_t bitsPerRow, bytesPerRow, listBytes;
    };
    for (const Case c : {Case{100, 13, 128 * 4}, Case{100, 16, 128 * 4}, Case{32, 4, 40 * 4},
                         Case{1000, 125, 1024 * 4}, Case{1020, 128, 1028 * 4}}) {
        SCOPED_TRACE(c.bitsPerRow);
        const std::vector<uint32_t> expected = {c.bytesPerRow + 1, c.listBytes, c.listBytes};
        for (int fail = -1; fail < 3; ++fail) {
            SCOPED_TRACE(fail);
            CountingHeap::reset(-1);
            Squeeze2Params p = makeParams(kG4, c.bitsPerRow, 2);
            p.bytesPerRow = c.bytesPerRow;
            p.outputSize = 2 * c.bytesPerRow;
            p.allocFn = &CountingHeap::alloc;
            p.freeFn = &CountingHeap::release;
            Squeeze2State* state = squeeze2_init(&p, nullptr, 0);
            ASSERT_NE(state, nullptr);
            const size_t before = CountingHeap::sizes.size();
            CountingHeap::failAt = fail < 0 ? -1 : static_cast<int>(before) + fail;
            const Bytes coded = codes("11" + kEndOfBlock);
            const uint8_t* in = coded.data();
            uint32_t inCount = static_cast<uint32_t>(coded.size());
            Bytes out(p.outputSize);
            uint32_t outCount = p.outputSize;
            const int32_t rc = squeeze2(state, &in, &inCount, out.data(), &outCount);
            const std::vector<uint32_t> asked(CountingHeap::sizes.begin() +
                                                  static_cast<ptrdiff_t>(before),
                                              CountingHeap::sizes.end());
            if (fail < 0) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(outCount, p.outputSize);
                EXPECT_EQ(asked, expected);
            } else {
                EXPECT_EQ(rc, SQUEEZE2_E_NO_MEMORY);
                EXPECT_EQ(asked,
                          std::vector<uint32_t>(expected.begin(), expected.begin() + fail + 1));
            }
            squeeze2_close(state);
            EXPECT_TRUE(CountingHeap::blocks.empty());
        }
    }
}

} // namespace
} // namespace sq2test
