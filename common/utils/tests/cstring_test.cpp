// The foundation library's string class.
#include "KxCString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Six characters, so positions 0 to 5 hold text and 6 is the end; the cases below probe both sides
// of that limit.
const KxCString kText("abcdef");

TEST(CString, ConstructAssignAppend) {
    KxCString empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_STREQ(empty, "");
    EXPECT_STREQ(KxCString(nullptr), "");

    KxCString s("plate");
    KxCString copy(s);
    s += " job";
    s += '!';
    EXPECT_STREQ(s, "plate job!");
    // The copy was taken before the appends and must not follow them.
    EXPECT_STREQ(copy, "plate");
    EXPECT_EQ(s.GetLength(), 10);

    s = 'x';
    EXPECT_STREQ(s, "x");
    s = copy;
    EXPECT_STREQ(s, "plate");
    s.Empty();
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, JoiningOperators) {
    const KxCString s("mid");
    EXPECT_STREQ(s + '>', "mid>");
    EXPECT_STREQ('<' + s, "<mid");
    EXPECT_STREQ("pre" + s, "premid");
    EXPECT_STREQ(s + "post", "midpost");
    EXPECT_STREQ(s + s, "midmid");
}

TEST(CString, Pieces) {
    struct Case {
        // Holds its own string, because the pieces in the table are built from temporaries.
        KxCString piece;
        const char* expected;
    };
    // Counts are cut to what is there and negative ones give an empty string. A negative start
    // counts as 0, so Mid(-2, 2) is "ab". Mid without a count takes one character: Mid(2) is "c",
    // not "cdef".
    const Case cases[] = {
        {kText.Left(3), "abc"},   {kText.Left(10), "abcdef"}, {kText.Left(0), ""},
        {kText.Left(-1), ""},     {kText.Right(2), "ef"},     {kText.Right(10), "abcdef"},
        {kText.Right(0), ""},     {kText.Right(-3), ""},      {kText.Mid(2, 3), "cde"},
        {kText.Mid(4, 10), "ef"}, {kText.Mid(2), "c"},        {kText.Mid(2, 0), ""},
        {kText.Mid(2, -1), ""},   {kText.Mid(6, 1), ""},      {kText.Mid(100, 2), ""},
        {kText.Mid(-2, 2), "ab"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_STREQ(cases[i].piece, cases[i].expected) << "case " << i;
}

TEST(CString, FindAndCharacterAccess) {
    struct Case {
        int found;
        int expected;
    };
    // Positions count from the start of the string, not from the search start: "ef" searched from
    // 3 is found at 4. An empty text is found at the start position itself up to the end, 6, but
    // not at 7. A negative start searches from 0.
    const Case cases[] = {
        {kText.Find("cd"), 2},    {kText.Find('x'), -1},       {kText.Find(""), 0},
        {kText.Find('a'), 0},     {kText.Find('a', 1), -1},    {kText.Find("ef", 3), 4},
        {kText.Find("", 3), 3},   {kText.Find("", 6), 6},      {kText.Find("", 7), -1},
        {kText.Find('f', 6), -1}, {kText.Find("abcdefg"), -1}, {kText.Find('c', -5), 2},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].found, cases[i].expected) << "case " << i;

    EXPECT_EQ(kText.GetAt(0), 'a');
    EXPECT_EQ(kText[5], 'f');
    // An index outside the text reads as 0, on either side.
    EXPECT_EQ(kText.GetAt(6), 0);
    EXPECT_EQ(kText.GetAt(100), 0);
    EXPECT_EQ(kText[-1], 0);
}

TEST(CString, Comparisons) {
    const KxCString abc("abc");
    EXPECT_EQ(abc.Compare("abd"), -1);
    EXPECT_EQ(abc.Compare("ab"), 1);
    EXPECT_EQ(abc.Compare("abc"), 0);
    // 0xE9 is 233 unsigned and sorts after 'a' (97); as a signed char it would be -23 and sort
    // before it.
    EXPECT_EQ(abc.Compare("\xE9"), -1) << "bytes compare as unsigned values";
    EXPECT_EQ(abc.Compare(nullptr), 1);

    EXPECT_EQ(abc.CompareNoCase("ABC"), 0);
    EXPECT_LT(abc.CompareNoCase("ABD"), 0);
    EXPECT_GT(abc.CompareNoCase("AB"), 0);
    EXPECT_GT(KxCString("b").CompareNoCase("A"), 0);
}

TEST(CString, FormatGivesTheWholeText) {
    KxCString s;
    s.Format("%c%s", 'x', "yz");
    EXPECT_STREQ(s, "xyz");

    // Long enough to show that the result is not cut to a small formatting buffer.
    const std::string longText(100000, 'q');
    s.Format("[%s] %d", longText.c_str(), 7);
    EXPECT_EQ(std::string(s), "[" + longText + "] 7");

    // I64 and I32 are the Microsoft size prefixes. 2.25 is exact in binary, so it is a tie that
    // rounds to the even digit, 2.2, padded to five places.
    s.Format("%I64d and %I64u, %I32d, %5.1f%%", static_cast<int64_t>(-5000000000LL),
             static_cast<uint64_t>(18000000000ULL), 12, 2.25);
    EXPECT_STREQ(s, "-5000000000 and 18000000000, 12,   2.2%");

    // Both %S and %ls take wide text here, and the star reads its width, 3, from the arguments.
    s.Format("%S|%ls|%-4s|%*d", L"wide", L"too", "ab", 3, 9);
    EXPECT_STREQ(s, "wide|too|ab  |  9");

    int count = 0;
    // %n must store the number of characters written so far.
    s.Format("abc%n", &count);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(s, "abc");
}

} // namespace
