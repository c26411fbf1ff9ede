// The readers of engine replies and calibration data files, without an
// engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ptengine.h"

namespace {

// Builds one reply record: a five-byte head with the kind in byte 3, then the text and its NUL.
// The size is 6 plus the text length, so "alpha" takes 11 bytes and "2 1.5000" takes 14. The valid
// counts in the first test follow from these sizes.
std::vector<uint8_t> record(uint8_t kind, const std::string& text) {
    std::vector<uint8_t> r = {0, 0, 0, kind, 0};
    r.insert(r.end(), text.begin(), text.end());
    r.push_back(0);
    return r;
}

// Collects texts until NextReplyRecord returns null. The cursor carries the position from call to
// call, so one cursor has to serve the whole loop. `valid` may be smaller than the vector, which
// lets a test cut the data short without rebuilding it.
std::vector<std::string> walk(const std::vector<uint8_t>& reply, uint32_t valid,
                              std::vector<uint8_t>* kinds = nullptr) {
    PtReplyCursor cursor{reply.data(), valid, 0};
    std::vector<std::string> out;
    uint8_t kind = 0;
    while (const char* text = NextReplyRecord(&cursor, &kind)) {
        out.push_back(text);
        if (kinds) kinds->push_back(kind);
    }
    return out;
}

// A record is read when its text, the text's NUL and two further bytes lie
// inside the valid data.
TEST(ReplyRecordTest, RecordsInsideTheValidBytesOnly) {
    std::vector<uint8_t> reply = record(0xFE, "alpha");
    const auto b = record(0xFA, "2 1.5000");
    reply.insert(reply.end(), b.begin(), b.end());
    // 11 + 14 = 25 bytes, taken before the padding is added because the table below counts from
    // the end of the second record, not from the end of the block.
    const uint32_t whole = static_cast<uint32_t>(reply.size());
    reply.resize(reply.size() + 40, 0); // zero padding up to the block
    std::vector<uint8_t> kinds;
    // The padding counts as valid data here, yet its zeros must end the walk and not come back as
    // records with empty texts.
    EXPECT_EQ(walk(reply, static_cast<uint32_t>(reply.size()), &kinds),
              (std::vector<std::string>{"alpha", "2 1.5000"}));
    EXPECT_EQ(kinds, (std::vector<uint8_t>{0xFE, 0xFA}));
    struct Case {
        uint32_t valid;
        size_t records;
    } cases[] = {
        {whole + 2, 2}, // two bytes follow the last record's terminator
        {whole + 1, 1}, // one byte only
        {whole, 1},     // the last record ends at the last valid byte
        {13, 1},        // the first record and two bytes
        {12, 0},        // the first record and one byte
        {11, 0},        // the first record exactly
        {10, 0},        // the first text without its terminator
        {5, 0},         // a head alone
        {0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(walk(reply, c.valid).size(), c.records) << c.valid;
    // A text that runs to the end of the data without a terminator.
    std::vector<uint8_t> open = {0, 0, 0, 2, 0, 'a', 'b', 'c'};
    EXPECT_TRUE(walk(open, static_cast<uint32_t>(open.size())).empty());
    // A zeroed cursor holds no data, and a caller that does not need the kind may pass null for
    // it.
    PtReplyCursor none{};
    EXPECT_EQ(NextReplyRecord(&none, nullptr), nullptr);
}

// Laser power and its readings are stored in 256ths: 50.5 becomes 12928 and 10 becomes 2560.
// Backlash and lead screw values stay plain integers. The number after the laser power is the
// reading count: with 4, the readings 1, 2, 3 and 4 are gathered across lines, past the blank and
// rem lines, and the final 5 is left out.
TEST(CalDataTest, StatementsFillTheRecord) {
    struct Case {
        std::string text;
        uint32_t result;
        int32_t qualifier;
        const char* set;
        int32_t value1;
        std::vector<int32_t> readings;
    } cases[] = {
        {"calset std\nlaserpower 50.5 3 10 20 30\n",
         0,
         kPtQualLaserPower,
         "std",
         12928,
         {2560, 5120, 7680}},
        {"calset std\r\nlaserpower 1 4 1\r\n\r\nrem 99\r\n2\r\n3 4 5\r\n",
         0,
         kPtQualLaserPower,
         "std",
         256,
         {256, 512, 768, 1024}},
        {"calset  two words\r\nbacklash 12 34\n", 0, kPtQualBacklash, "two words", 12, {}},
        {"leadscrewscale -7\n", 0, kPtQualLeadScrew, "", -7, {}},
        {"# zigzag 5\n", 0, kPtQualZigZag, "", 0, {}}, // values from the second token
        {"REM laserpower 1 1 1\nbacklash 1\n", 0, kPtQualBacklash, "", 1, {}}, // "rem" only
        {"rem laserpower 1 1 1\n", 20, kPtQualNone, "", 0, {}},
        {"", 20, kPtQualNone, "", 0, {}},
        {"laserpower 1 -2 3\n", 20, kPtQualLaserPower, "", 256, {}},
    };
    for (const Case& c : cases) {
        CalibrationData d;
        // A failed parse can leave fields set: "laserpower 1 -2 3" returns 20 for its negative
        // count, with the qualifier and value1 (256) already filled. These fields are therefore
        // compared in every case, the readings only after a success.
        EXPECT_EQ(ParseCalData(c.text.data(), c.text.size(), &d), c.result) << c.text;
        EXPECT_EQ(d.qualifier, c.qualifier) << c.text;
        EXPECT_STREQ(d.set_name, c.set) << c.text;
        EXPECT_EQ(d.value1, c.value1) << c.text;
        if (c.result == 0 && c.qualifier == kPtQualLaserPower) {
            EXPECT_EQ(d.count, c.readings.size()) << c.text;
            for (size_t i = 0; i < c.readings.size() && i < d.count; ++i)
                EXPECT_EQ(d.readings[i], c.readings[i]) << c.text;
        }
        FreeCalData(&d);
    }
}

TEST(CalDataTest, FilterAloneIsLaserPowerWithoutReadings) {
    const std::string text = "calset std\nfilter 2 1.5\n";
    CalibrationData d;
    ASSERT_EQ(ParseCalData(text.data(), text.size(), &d), 0u);
    EXPECT_EQ(d.qualifier, kPtQualLaserPower);
    EXPECT_EQ(d.filter_valid, 1);
    EXPECT_EQ(d.filter_index, 2);
    EXPECT_DOUBLE_EQ(d.filter_value, 1.5);
    EXPECT_EQ(d.count, 0u);
    std::string block;
    ASSERT_EQ(BuildCalDataBlock(d, &block), 0u);
    EXPECT_EQ(block.size(), 90u);
    FreeCalData(&d);
}

TEST(CalDataTest, PowerDetectorAndTheOtherBlocks) {
    // The first three numbers are decimals scaled by 256 (1.5 gives 384, -2.25 gives -576). The
    // last two are hexadecimal, in either letter case.
    const std::string text = "calset pd\npowerdetector 1.5 -2.25 3 1F 2a\n";
    CalibrationData d;
    ASSERT_EQ(ParseCalData(text.data(), text.size(), &d), 0u);
    std::string block;
    ASSERT_EQ(BuildCalDataBlock(d, &block), 0u);
    ASSERT_EQ(block.size(), 92u);
    // Reads a big-endian 32-bit value. The bytes go through uint8_t because a plain char may be
    // signed, and its sign extension would spoil the higher bytes of values such as -576 (FF FF FD
    // C0).
    auto be = [&](size_t at) {
        const auto* b = reinterpret_cast<const uint8_t*>(block.data()) + at;
        return static_cast<int32_t>((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) |
                                    (uint32_t(b[2]) << 8) | b[3]);
    };
    EXPECT_EQ(std::string(block.data()), "pd");
    EXPECT_EQ(be(64), 0);
    EXPECT_EQ(be(68), 256);
    EXPECT_EQ(be(72), 384);
    EXPECT_EQ(be(76), -576);
    EXPECT_EQ(be(80), 768);
    EXPECT_EQ(be(84), 0x1F);
    EXPECT_EQ(be(88), 0x2A);
    FreeCalData(&d);

    CalibrationData z;
    z.qualifier = kPtQualZigZag;
    z.value1 = -3;
    ASSERT_EQ(BuildCalDataBlock(z, &block), 0u);
    ASSERT_EQ(block.size(), 72u);
    // `be` refers to `block` itself, so after the second build it reads the new 72 bytes.
    EXPECT_EQ(be(68), -3);
    EXPECT_EQ(be(64), 0);
    z.qualifier = 4;
    EXPECT_EQ(BuildCalDataBlock(z, &block), 20u);
}

TEST(CalDataTest, LongLinesAndLongSetNamesStayBounded) {
    // The 300-character name is cut to 63 plus its NUL, which fits the 64 bytes ahead of the first
    // number in a block. The 2000-digit number is far beyond 32 bits; the parse must still return
    // 0, and no particular value is expected.
    std::string text =
        "calset " + std::string(300, 'n') + "\n" + "backlash " + std::string(2000, '9') + "\n";
    CalibrationData d;
    ASSERT_EQ(ParseCalData(text.data(), text.size(), &d), 0u);
    EXPECT_EQ(std::strlen(d.set_name), 63u);
    FreeCalData(&d);
}

} // namespace
