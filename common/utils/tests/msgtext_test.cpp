/*
 * Checks both directions of a semicolon-separated message text: four numbers (class, code, sender,
 * parameter) and two strings are joined into a caller's buffer, then split back out. The number
 * codes these calls return are pinned along with the text left in the buffers, including after a
 * failure. The packet variants carry the same fields in one struct, and the variants ending in N
 * take the text's length as well. Tests share no state beyond the constant table of build cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KxMessageText.h"

namespace {

struct BuildCase {
    int cls, code;
    uint16_t sender;
    int param;
    const char* s1;
    const char* s2;
    const char* text;
};

// A null string is written like an empty one. A semicolon follows the first string but not the
// second, so {0, 131, 5, 0} with two nulls ends in ";;". Semicolons inside strings are not
// escaped. The smallest int is spelled as a subtraction because 2147483648 does not fit in an int.
const BuildCase kBuildCases[] = {
    {3, 5, 1, -2, "QueueA", nullptr, "3;5;1;-2;QueueA;"},
    {0, 131, 5, 0, nullptr, nullptr, "0;131;5;0;;"},
    {1, 2, 3, 4, "a;b", "c", "1;2;3;4;a;b;c"},
    {-2147483647 - 1, 2147483647, 65535, -1, "", "x;y;z", "-2147483648;2147483647;65535;-1;;x;y;z"},
};

TEST(MessageText, BuildsTheTextsOfTheTable) {
    for (const auto& c : kBuildCases) {
        char out[256];
        EXPECT_EQ(KxCreateMessage(c.cls, c.code, c.sender, c.param, c.s1, c.s2, out, sizeof out), 0)
            << c.text;
        EXPECT_STREQ(out, c.text);
    }
}

TEST(MessageText, ParsesBackNumbersAndStrings) {
    int cls, code, param;
    uint16_t sender;
    char s1[64], s2[64];
    ASSERT_EQ(KxExtractMessage("3;5;1;-2;QueueA;", &cls, &code, &sender, &param, s1, 64, s2, 64),
              0);
    EXPECT_EQ(cls, 3);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(sender, 1);
    EXPECT_EQ(param, -2);
    EXPECT_STREQ(s1, "QueueA");
    EXPECT_STREQ(s2, "");

    // A ";" in the first string moves the split; the second string keeps all.
    ASSERT_EQ(KxExtractMessage("1;2;3;4;a;b;c", &cls, &code, &sender, &param, s1, 64, s2, 64), 0);
    EXPECT_STREQ(s1, "a");
    EXPECT_STREQ(s2, "b;c");

    // The sender is cut to 16 bits rather than refused: 70000 - 65536 leaves 4464.
    ASSERT_EQ(KxExtractMessage("0;0;70000;0;;", &cls, &code, &sender, &param, s1, 64, s2, 64), 0);
    EXPECT_EQ(sender, 70000 & 0xFFFF);
}

TEST(MessageText, FitIsExactToTheTerminator) {
    const std::string text = "0;131;5;0;;";
    char out[64];
    // The text has 11 characters, so 12 bytes hold it with its terminator and 11 bytes give 2113.
    EXPECT_EQ(KxCreateMessage(0, 131, 5, 0, nullptr, nullptr, out, text.size() + 1), 0);
    EXPECT_EQ(KxCreateMessage(0, 131, 5, 0, nullptr, nullptr, out, text.size()), 2113);
    // A number that does not fit is 124, with the items before it kept.
    EXPECT_EQ(KxCreateMessage(3, 12345, 1, 7, nullptr, nullptr, out, 6), 124);
    // "3;" uses two of the six bytes, and the remaining four cannot take "12345".
    EXPECT_STREQ(out, "3;");
    EXPECT_EQ(KxCreateMessage(3, 5, 1, 7, "a", "b", nullptr, 10), 124);
    EXPECT_EQ(KxCreateMessage(3, 5, 1, 7, "a", "b", out, 0), 124);
    // The second string is written even when the first did not fit.
    EXPECT_EQ(KxCreateMessage(1, 2, 3, 4, "toolongforit", "z", out, 12), 2113);
    // The numbers take 8 of the 12 bytes. The first string is dropped together with its semicolon,
    // so a parser would read "z" as the first string.
    EXPECT_STREQ(out, "1;2;3;4;z");
}

TEST(MessageText, StringThatFillsItsBufferIsRefused) {
    int cls, code, param;
    uint16_t sender;
    char s1[8], s2[8];
    // "abc" needs four bytes with its terminator and s1 is given three. A string is refused, not
    // truncated.
    EXPECT_EQ(KxExtractMessage("1;2;3;4;abc;d", &cls, &code, &sender, &param, s1, 3, s2, 8), 124);
    EXPECT_EQ(cls, 1); // numbers are stored before the strings
    // Here "ab" just fits its three bytes, and the failure comes from "defgh" in five. The first
    // string is already stored by then.
    EXPECT_EQ(KxExtractMessage("1;2;3;4;ab;defgh", &cls, &code, &sender, &param, s1, 3, s2, 5),
              124);
    EXPECT_STREQ(s1, "ab");
}

TEST(MessageText, WideTextIsConvertedAndSwappedMarkRefused) {
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows, and "0" is one.
    const char16_t wide[] = u"\xFEFF"
                            u"0;194;8;0;who;";
    int cls, code, param;
    uint16_t sender;
    char s1[64], s2[64];
    ASSERT_EQ(KxExtractMessage(reinterpret_cast<const char*>(wide), &cls, &code, &sender, &param,
                               s1, 64, s2, 64),
              0);
    EXPECT_EQ(code, 194);
    EXPECT_EQ(sender, 8);
    EXPECT_STREQ(s1, "who");

    const char16_t accented[] = u"\xFEFF"
                                u"0;1;2;3;caf\u00e9;";
    EXPECT_EQ(KxExtractMessage(reinterpret_cast<const char*>(accented), &cls, &code, &sender,
                               &param, s1, 64, s2, 64),
              2035);
    const char swapped[] = "\xFE\xFF"
                           "0;1;2;3;;";
    EXPECT_EQ(KxExtractMessage(swapped, &cls, &code, &sender, &param, s1, 64, s2, 64), 2116);
}

TEST(MessageText, MalformedTextsGiveZerosAndEmptyStrings) {
    // Values other than zero and empty are set beforehand, so the checks show that the call
    // overwrites them.
    int cls = 9, code = 9, param = 9;
    uint16_t sender = 9;
    char s1[8] = "x", s2[8] = "x";
    EXPECT_EQ(KxExtractMessage("", &cls, &code, &sender, &param, s1, 8, s2, 8), 0);
    EXPECT_EQ(cls, 0);
    EXPECT_STREQ(s1, "");
    // An unreadable number becomes 0 and parsing goes on with the next item, so the sender is
    // still 3. The missing items come out empty.
    EXPECT_EQ(KxExtractMessage("7;x;3", &cls, &code, &sender, &param, s1, 8, s2, 8), 0);
    EXPECT_EQ(cls, 7);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sender, 3);
    EXPECT_STREQ(s2, "");
}

TEST(MessageText, LongTextsAreParsedWhole) {
    std::string second(3000, 'q');
    const std::string text = "0;1;2;3;first;" + second;
    int cls, code, param;
    uint16_t sender;
    char s1[16];
    std::string s2(4000, '\0');
    ASSERT_EQ(KxExtractMessage(text.c_str(), &cls, &code, &sender, &param, s1, 16, s2.data(), 4000),
              0);
    // s2 keeps its size of 4000, so c_str() is used to compare only up to the terminator.
    EXPECT_EQ(std::string(s2.c_str()), second);
}

TEST(MessageText, PacketRoundTrip) {
    char a[32] = "Strip_2_imager", b[32] = "2;5";
    // The second string may contain a semicolon and survive the round trip, because it takes the
    // whole rest of the text. In the first string it would move the split.
    KxErrors::KxMessagePacketT out{0, 144, 7, 48, a, sizeof a, b, sizeof b};
    char text[256];
    ASSERT_EQ(KxCreateMessageFromPacket(&out, text, sizeof text), 0);
    EXPECT_STREQ(text, "0;144;7;48;Strip_2_imager;2;5");
    char c[32], d[32];
    KxErrors::KxMessagePacketT in{};
    // The caller supplies the string buffers and their sizes in the packet before extracting.
    in.pString1 = c;
    in.nString1Size = sizeof c;
    in.pString2 = d;
    in.nString2Size = sizeof d;
    ASSERT_EQ(KxExtractMessagePacket(text, &in), 0);
    EXPECT_EQ(in.nCode, 144);
    EXPECT_EQ(in.nSenderID, 7);
    EXPECT_EQ(in.nParameter, 48);
    EXPECT_STREQ(c, "Strip_2_imager");
    EXPECT_STREQ(d, "2;5");
}

// Receivers parse with the length they received: a text that only starts
// with the wide mark is read within it, whatever follows in memory. Each
// text lies in a heap block of exactly its bytes and its zero, so that a
// read past them is caught.
TEST(MessageText, ReceivedTextsAreParsedWithinTheirLength) {
    struct Case {
        std::string bytes;
        int result;
        const char* first;
    };
    // The first text has only one byte after its mark, half a wide character, and yields empty
    // strings. In the second, bytes 0x30 0x01 form the character 0x0130, which is not ASCII and
    // gives 2035.
    const Case cases[] = {
        {"\xFF\xFE"
         "A",
         0, ""},
        {"\xFF\xFE"
         "0\x01",
         2035, ""},
        {"\xFE\xFF"
         "1;2;3;4;x;y",
         2116, ""},
        {"3;5;1;-2;QueueA;", 0, "QueueA"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<char> block(c.bytes.begin(), c.bytes.end());
        block.push_back(0);
        int cls = 0, code = 0, param = 0;
        uint16_t sender = 0;
        char s1[64] = "x", s2[64] = "x";
        EXPECT_EQ(KxExtractMessageN(block.data(), strnlen(block.data(), block.size()), &cls, &code,
                                    &sender, &param, s1, sizeof s1, s2, sizeof s2),
                  c.result);
        if (c.result == 0) {
            EXPECT_STREQ(s1, c.first);
        }
        char d1[64], d2[64];
        KxErrors::KxMessagePacketT packet{0, 0, 0, 0, d1, sizeof d1, d2, sizeof d2};
        EXPECT_EQ(
            KxExtractMessagePacketN(block.data(), strnlen(block.data(), block.size()), &packet),
            c.result);
        if (c.result == 0) {
            EXPECT_STREQ(d1, c.first);
        }
    }
}

} // namespace
