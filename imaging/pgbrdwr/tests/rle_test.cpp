// Expansion of run-length band records and the raw hand-out form.
#include "pgb_fixtures.h"
#include "pgbrdwr/rle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pgbrdwr::rle_expand_band;
using pgbrdwr::RleGeometry;

// Stored data of lines: each line is a list of blocks, each block its records.
using Block = std::vector<uint32_t>;
using Line = std::vector<Block>;

// Serialises the lines into the band layout that rle_expand_band and rle_handout read: words in
// little-endian byte order, and a two-word header before the records of each block. A line without
// blocks adds no bytes, so stored({}) gives an empty band.
std::vector<uint8_t> stored(const std::vector<Line>& lines) {
    std::vector<uint8_t> data;
    auto put = [&](uint32_t word) {
        for (int i = 0; i < 4; ++i)
            data.push_back(static_cast<uint8_t>(word >> (8 * i)));
    };
    for (const Line& line : lines) {
        for (size_t b = 0; b < line.size(); ++b) {
            // The first header word tells whether another block of the same line follows; 0 marks
            // the line's last block.
            put(b + 1 < line.size() ? 1 : 0);
            // The low half is the block type, 4, and the high half the length in bytes, which
            // counts this word and the records but not the word before it. A block of one record
            // has length 8 and takes 12 bytes.
            put(4u | ((4u + 4u * static_cast<uint32_t>(line[b].size())) << 16));
            for (uint32_t word : line[b])
                put(word);
        }
    }
    return data;
}

// Code 0 in the low byte, then the value, then a 16-bit length: fill(8, 0x80) is 0x00088000.
uint32_t fill(uint32_t length, uint8_t value) {
    return 0u | (uint32_t{value} << 8) | (length << 16);
}
// Code 1 with the run count above it. The runs follow in run_word words, two to a word, so n runs
// need n / 2 words rounded up.
uint32_t runs(uint32_t n) {
    return 1u | (n << 8);
}
// The run in the high half comes first in the line, with the value above the length in each half:
// run_word(2, 0x11, 3, 0x22) is 0x11022203.
uint32_t run_word(uint8_t len_hi, uint8_t val_hi, uint8_t len_lo, uint8_t val_lo) {
    return (uint32_t{val_hi} << 24) | (uint32_t{len_hi} << 16) | (uint32_t{val_lo} << 8) | len_lo;
}

std::vector<uint8_t> expand(const std::vector<Line>& lines, RleGeometry g, int* result = nullptr) {
    std::vector<uint8_t> data = stored(lines);
    size_t planes = g.multi_channel ? static_cast<size_t>(g.channels) : 1;
    // Multi-channel output has one plane per channel. The 0xEE filling makes bytes that the
    // expander leaves untouched stand out, so the zeros in the expected lines prove that gaps are
    // cleared.
    std::vector<uint8_t> out(static_cast<size_t>(g.bytes_per_line) * g.lines * planes, 0xEE);
    int rc = rle_expand_band(data.data(), data.size(), g, out.data(), out.size());
    if (result) *result = rc;
    return out;
}

// The mask is applied to run lengths; the default of 255 keeps all eight bits.
RleGeometry single(int bytes, int lines, uint32_t mask = 255) {
    RleGeometry g;
    g.bytes_per_line = bytes;
    g.lines = lines;
    g.mask = mask;
    return g;
}

TEST(RleSingle, RecordsExpandToTheExpectedLines) {
    struct Case {
        const char* name;
        std::vector<Line> lines;
        RleGeometry geometry;
        std::vector<uint8_t> expected;
    };
    // In the mask case 0xC5 & 63 is 5, hence five bytes of 0x44. In the STORE case, slot 7
    // outlives its line: the second line starts at position 4 and repeats 5, 5, 6, of which only
    // 5, 5 fit into six bytes.
    const Case cases[] = {
        {"fill of the whole line",
         {{{fill(8, 0x80)}}},
         single(8, 1),
         std::vector<uint8_t>(8, 0x80)},
        {"runs, n = 3, low half of the last word ignored",
         {{{runs(3), run_word(2, 0x11, 3, 0x22), run_word(1, 0x33, 7, 0x99)}}},
         single(8, 1),
         {0x11, 0x11, 0x22, 0x22, 0x22, 0x33, 0, 0}},
        {"mask 63 drops the top bits of lengths",
         {{{runs(1), run_word(0xC5, 0x44, 0, 0)}}},
         single(8, 1, 63),
         {0x44, 0x44, 0x44, 0x44, 0x44, 0, 0, 0}},
        {"position, no-effect and skip records",
         {{{2u | (3u << 8), 3, 5, 6, 13u | (1u << 8), 0xFFFFFFFF, fill(2, 7)}}},
         single(8, 1),
         {0, 0, 0, 7, 7, 0, 0, 0}},
        {"STORE then RUN_REPEAT_COPY of slot 7 on a later line",
         {{{9u | (2u << 8) | (7u << 24), run_word(2, 5, 1, 6)}},
          {{2u | (4u << 8), 8u | (7u << 24)}}},
         single(6, 2),
         {5, 5, 6, 0, 0, 0, 0, 0, 0, 0, 5, 5}},
        {"records continue in the next block of the line",
         {{{runs(2)}, {run_word(1, 9, 2, 8)}}},
         single(4, 1),
         {9, 8, 8, 0}},
        {"runs past the line end are cut at the line",
         {{{fill(200, 3), 2u | (0xFFFFFFu << 8), fill(0xFFFF, 4)}}},
         single(4, 1),
         {3, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        int rc = 0;
        EXPECT_EQ(expand(c.lines, c.geometry, &rc), c.expected) << c.name;
        EXPECT_EQ(rc, 0) << c.name;
    }
}

// Each damaged band must return -1 and name its cause. Header faults are reported on stderr, a bad
// record code on stdout, so the two groups capture different streams.
TEST(RleSingle, BadDataFailsTheBand) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* message;
    };
    std::vector<uint8_t> wrong_type = stored({{{fill(4, 1)}}});
    // Byte 4 is the low byte of the second header word, the block type; bytes 6 and 7 hold the
    // length.
    wrong_type[4] = 5;
    std::vector<uint8_t> odd_length = stored({{{fill(4, 1)}}});
    odd_length[6] = 6;
    std::vector<uint8_t> too_long = stored({{{fill(4, 1)}}});
    // 200 is a multiple of 4, so it passes that rule and fails only because the data is 12 bytes
    // long.
    too_long[6] = 200;
    // Nine runs need five words but one is present, and the header announces no further block in
    // which they could continue.
    std::vector<uint8_t> truncated_runs = stored({{{runs(9), run_word(1, 1, 1, 1)}}});
    const Case cases[] = {
        {"header type", wrong_type, "Bad RLE block header"},
        {"length not a multiple of 4", odd_length, "Bad RLE block length"},
        {"length past the data", too_long, "Bad RLE block length"},
        {"runs past the block", truncated_runs, "Bad RLE block length"},
        {"missing line", stored({}), "Bad RLE block length"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(8);
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            rle_expand_band(c.data.data(), c.data.size(), single(8, 1), out.data(), out.size()), -1)
            << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos)
            << c.name;
    }
    testing::internal::CaptureStdout();
    int rc = 0;
    expand({{{7u}}}, single(8, 1), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Wrong RLE Record header"),
              std::string::npos);
    // The output is captured only to keep it out of the test log. Each capture has to be fetched
    // before the next one starts, as gtest allows one capturer per stream.
    testing::internal::CaptureStdout();
    expand({{{8u | (3u << 24)}}}, single(8, 1), &rc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1) << "repeat of an empty slot";
}

RleGeometry multi(int bytes, int lines, int channels) {
    RleGeometry g;
    g.bytes_per_line = bytes;
    g.lines = lines;
    g.channels = channels;
    g.multi_channel = true;
    return g;
}

// Builds a multi-channel data word: a 2-bit prefix and three 10-bit fields, read from the top
// down. A value field holds the 8-bit value times 4, so 0x100 stands for 0x40.
uint32_t fields(uint32_t top, uint32_t a, uint32_t b, uint32_t c) {
    return (top << 30) | (a << 20) | (b << 10) | c;
}

// The count sits in the top three bits and the channel numbers follow in three bits each from bit
// 26 down. At most seven fit: the seventh lands on bit 8, and an eighth would run into the record
// code. With keep, bit 0x80 leaves the other channels' earlier contents in place.
uint32_t select_channels(std::vector<uint32_t> channels, bool keep = false) {
    uint32_t w = 11u | (static_cast<uint32_t>(channels.size()) << 29) | (keep ? 0x80u : 0u);
    for (size_t i = 0; i < channels.size(); ++i)
        w |= channels[i] << (26 - 3 * i);
    return w;
}

TEST(RleMulti, RunsCarryOneValuePerSelectedChannel) {
    // Two channels selected; run 1: length 2 (prefix 10), values 0x40, 0x80
    // (10-bit 0x100, 0x200); run 2 (prefix 10): length 1, values 0x3FC>>2, 0.
    std::vector<Line> lines = {{{select_channels({0, 1}), 1u | (2u << 8),
                                 fields(2, 2, 0x100, 0x200), fields(2, 1, 0x3FC, 0)}}};
    // The planes follow one another: the first four bytes are channel 0, the next four channel 1.
    // The runs cover three bytes, and the fourth is cleared.
    std::vector<uint8_t> out = expand(lines, multi(4, 1, 2));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x40, 0x40, 0xFF, 0, 0x80, 0x80, 0, 0}));
}

// A runs record that names more runs than its words hold fails the band,
// also when its words end at a word boundary.
TEST(RleMulti, RunsPastTheRecordsWordsFailTheBand) {
    // The first run uses up all three fields of the only data word, so the second has nothing left
    // to read.
    std::vector<Line> lines = {
        {{select_channels({0, 1}), 1u | (2u << 8), fields(2, 2, 0x100, 0x200)}}};
    int rc = 0;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    expand(lines, multi(4, 1, 2), &rc);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Bad RLE block length"),
              std::string::npos);
    EXPECT_EQ(rc, -1);
}

TEST(RleMulti, LengthsInMidWordFieldsAndWordPrefixes) {
    // Three channels: a run is a length and three values. Runs 2 and 3 start
    // in the middle of a word (the field is the length); runs 4 to 6 start at
    // a word whose top bits say: previous length + 1, - 1, the same.
    std::vector<Line> lines = {{{select_channels({0, 1, 2}), 1u | (6u << 8),
                                 fields(2, 2, 4, 44),       // run 1: length 2, values 1, 11
                                 fields(0, 84, 1, 8),       // 21; run 2: length 1, value 2
                                 fields(0, 48, 88, 3),      // 12, 22; run 3: length 3
                                 fields(0, 12, 52, 92),     // 3, 13, 23
                                 fields(1, 16, 56, 96),     // run 4: length 4
                                 fields(3, 20, 60, 100),    // run 5: length 3
                                 fields(0, 24, 64, 104)}}}; // run 6: length 3
    // The lengths 2, 1, 3, 4, 3, 3 add up to the 16 bytes of the line. Run 4 takes 3 + 1 and run 5
    // takes 4 - 1; with those prefixes all three fields of the word are values.
    std::vector<uint8_t> out = expand(lines, multi(16, 1, 3));
    std::vector<uint8_t> expected;
    for (uint8_t base : {0, 10, 20}) {
        for (uint8_t value : {1, 1, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 6, 6, 6})
            expected.push_back(static_cast<uint8_t>(base + value));
    }
    EXPECT_EQ(out, expected);
}

TEST(RleMulti, SelectionMaximumAndUnselectedChannels) {
    // With no selection record yet, channels 0 to 3 are selected. The fill's own value goes to
    // channel 0 and the three fields give 0x20, 0x30 and 0x40 to the others; the last is dropped
    // as the page has three channels.
    std::vector<Line> lines = {{{
        fill(4, 0x10) /* channels 0-3 selected; other values in following word */,
        fields(0, 0x80, 0xC0, 0x100),
        2u,                                        // back to 0
        select_channels({1}, true),                // only channel 1, keep the others
        1u | (1u << 8), ((2u << 6 | 0) << 16) | 0, // one run: len 0? see below
    }}};
    // Replace the last run word: one channel runs have 6-bit length, 10-bit value.
    lines[0][0].back() = ((0x3FCu << 6 | 2u) << 16);
    // The replaced word has 0xFF02 in its high half: length 2 in the low six bits and value 0x3FC,
    // or 0xFF, above them. It overwrites only the first two bytes of channel 1.
    std::vector<uint8_t> out = expand(lines, multi(4, 1, 3));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x10,    // channel 0 kept
                                         0xFF, 0xFF, 0x20, 0x20,    // channel 1 rewritten over 2
                                         0x30, 0x30, 0x30, 0x30})); // channel 2 kept

    // Record 14 uses the selection layout to put channel 2 into maximum mode. The second fill
    // offers it 0x100 >> 2 = 0x40, which loses to the 0x80 already there; a plain overwrite would
    // show 0x40 in the first two bytes.
    std::vector<Line> max_lines = {
        {{select_channels({0, 2}), fill(4, 0x50), fields(0, 0x200, 0, 0),
          14u | (1u << 29) | (2u << 26), 2u, fill(2, 0x90), fields(0, 0x100, 0, 0)}}};
    out = expand(max_lines, multi(4, 1, 3));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x90, 0x90, 0x50, 0x50, 0, 0, 0, 0, //
                                         0x80, 0x80, 0x80, 0x80}));
}

TEST(RleMulti, ChannelNumbersBeyondThePageAreIgnored) {
    // Record 12 holds its count from bit 20 and its first channel from bit 10, with further
    // channels in the fields of the next words. The list here is 1, 900, 5. Values go by place in
    // the list, so channel 1 takes the fill's 0x20 and the two 0x3FC values are consumed without
    // being written.
    std::vector<uint32_t> list_select = {12u | (3u << 20) | (1u << 10), fields(0, 900, 5, 0)};
    std::vector<Line> lines = {
        {{list_select[0], list_select[1], fill(2, 0x20), fields(0, 0x3FC, 0x3FC, 0)}}};
    std::vector<uint8_t> out = expand(lines, multi(2, 1, 2));
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0x20, 0x20}));
}

// The last record of a line is found by walking the records as the
// expanders read them; data words of longer records are never taken for it.
TEST(RleLastRecord, WalksTheRecordsOfTheLine) {
    const uint32_t select_two = 11u | (2u << 29) | (0u << 26) | (1u << 23);
    const uint32_t select_one = 11u | (1u << 29);
    struct Case {
        const char* name;
        bool multi;
        std::vector<uint32_t> words;
        int64_t last;
    };
    // The result is the word index at which the last record starts, or -1 for an empty or
    // malformed line. Many data words end in 5, the code of the end record, so a scan backwards
    // for that code would give a wrong index. One run over four channels, for example, takes five
    // fields and so two words, the sixth field being padding.
    const std::vector<Case> cases = {
        {"empty line", false, {}, -1},
        {"single: fill then end", false, {fill(3, 1), 5u}, 1},
        {"single: runs of three", false, {1u | (3u << 8), 0x01020304u, 0x07080005u}, 0},
        {"single: store", false, {9u | (2u << 8) | (7u << 24), 0x07030905u}, 0},
        {"single: skip of two", false, {13u | (2u << 8), 5u, 5u}, 0},
        {"single: runs past the line", false, {1u | (4u << 8), 0x07030905u}, -1},
        {"single: unknown record", false, {fill(3, 1), 7u}, -1},
        {"single: selection is no record here", false, {select_one}, -1},
        {"multi: runs over four channels",
         true,
         {1u | (1u << 8), fields(2, 3, 0x100, 0x100), fields(0, 0x100, 0x100, 5)},
         0},
        {"multi: same, then end",
         true,
         {1u | (1u << 8), fields(2, 3, 0x100, 0x100), fields(0, 0x100, 0x100, 5), 5u},
         3},
        {"multi: two runs over two channels",
         true,
         {select_two, 1u | (2u << 8), fields(2, 3, 1, 2), fields(0, 4, 5, 5)},
         1},
        {"multi: runs over one channel",
         true,
         {select_one, 1u | (3u << 8), 0x10051005u, 0x10050005u},
         1},
        {"multi: fill of four channels", true, {fill(3, 1), fields(0, 0, 0, 5)}, 0},
        {"multi: channel list of five",
         true,
         {12u | (5u << 20), fields(0, 1, 2, 3), fields(0, 4, 0, 5)},
         0},
        {"multi: one-word skip", true, {13u | 0x80u | (2u << 8), 5u}, 1},
        {"multi: runs with no channel selected", true, {11u, 1u | (1u << 8), 5u}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pgbrdwr::rle_last_record(c.words.data(), c.words.size(), c.multi), c.last)
            << c.name;
}

// Every block leads on to the next slot (1036 bytes on), the last of a call
// cut short by the room too; only the band's last block ends the chain.
TEST(RleHandout, BlocksGoIntoSlotsChainedByDistance) {
    // Three blocks of 12, 16 and 12 bytes; the first two belong to one line. The second block's
    // stored flag is 0, yet its slot must still lead on.
    std::vector<uint8_t> data = stored({{{fill(4, 1)}, {fill(4, 2), 5}}, {{fill(4, 3)}}});
    std::vector<uint8_t> out(3 * 1036 + 100, 0);
    size_t offset = 0;
    // Room is counted in 32-bit words and a slot is 259 of them, 1036 bytes. Two slots fit, and
    // the 10 words left over are too few for a third.
    int32_t room = 2 * 259 + 10;
    int32_t state = -1;
    int64_t bytes =
        pgbrdwr::rle_handout(data.data(), data.size(), &offset, out.data(), &room, &state);
    EXPECT_EQ(state, pgbrdwr::kHandoutMore);
    // The return value counts the blocks' own bytes, not the slots they occupy.
    EXPECT_EQ(bytes, 12 + 16);
    EXPECT_EQ(room, 10);
    EXPECT_EQ(pgbtest::le32(out.data()), 1036u);
    // The hand-out sets the second byte of the type word to 0xFF, where the stored data had 0.
    EXPECT_EQ(out[5], 0xFF);
    EXPECT_EQ(pgbtest::le32(out.data() + 1036), 1036u);
    EXPECT_EQ(out[1036 + 5], 0xFF);
    // The offset carries over from the first call, so this one resumes at the third block, and a
    // room of exactly one slot is enough.
    room = 259;
    bytes = pgbrdwr::rle_handout(data.data(), data.size(), &offset, out.data(), &room, &state);
    EXPECT_EQ(state, pgbrdwr::kHandoutComplete);
    EXPECT_EQ(bytes, 12);
    EXPECT_EQ(pgbtest::le32(out.data()), 0u);

    // An empty band still yields one block of 12 bytes: a header and a lone end record, code 5.
    offset = 0;
    room = 259;
    EXPECT_EQ(pgbrdwr::rle_handout(nullptr, 0, &offset, out.data(), &room, &state), 12);
    EXPECT_EQ(state, pgbrdwr::kHandoutComplete);
    EXPECT_EQ(pgbtest::le32(out.data() + 8), 5u);
}

} // namespace
