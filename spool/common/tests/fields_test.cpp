/*
 * Pins down how the text helpers cut lines and fields and read numbers. Lines are views compared
 * with literals, and fields are checked through a table of parameters, one row for each separator
 * rule. The remaining tests cover number parsing at its limits and the change of line ends.
 */
#include <gtest/gtest.h>

#include "spool/fields.h"

namespace {

using spool::SplitFields;
using spool::SplitLines;

TEST(SplitLines, AcceptsEveryLineEndOfTheFiles) {
    const std::vector<std::string_view> expected = {"a", "b", "c", "d"};
    EXPECT_EQ(SplitLines("a\nb\nc\nd"), expected);
    EXPECT_EQ(SplitLines("a\r\nb\r\nc\r\nd\r\n"), expected);
    // Two carriage returns before the line feed still make one line end.
    EXPECT_EQ(SplitLines("a\r\r\nb\r\r\nc\nd"), expected);
    EXPECT_TRUE(SplitLines("").empty());
    // A blank line in the middle is kept, while the final line end above adds no line.
    EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}

struct FieldCase {
    const char* line;
    // These views point at string literals, which outlive the parameter table.
    std::vector<std::string_view> fields;
};

class FieldReaderCases : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldReaderCases, SplitsAtDoubleColons) {
    EXPECT_EQ(SplitFields(GetParam().line), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(Lines, FieldReaderCases,
                         ::testing::Values(FieldCase{"a::b::c", {"a", "b", "c"}},
                                           // A single colon belongs to the field.
                                           FieldCase{"Q::C:\\hot::x", {"Q", "C:\\hot", "x"}},
                                           // A blank field is a field; an empty one ends the line.
                                           FieldCase{"a:: ::c", {"a", " ", "c"}},
                                           FieldCase{"a::::c", {"a"}},
                                           // A carriage return ends the field and the line.
                                           FieldCase{"a::b\rjunk::c", {"a", "b"}},
                                           FieldCase{"a::b::", {"a", "b"}},
                                           // Three colons: the third starts the next field.
                                           FieldCase{"a:::b", {"a", ":b"}}, FieldCase{"", {}}));

TEST(ParseInt, ReadsLikePercentD) {
    EXPECT_EQ(spool::ParseInt("12abc"), 12);
    EXPECT_EQ(spool::ParseInt(" -3"), -3);
    EXPECT_EQ(spool::ParseInt("abc"), std::nullopt);
    // Values beyond the range of int stop at its limits; the lowest is written as a subtraction
    // because 2147483648 does not fit an int.
    EXPECT_EQ(spool::ParseInt("99999999999999999999"), 2147483647);
    EXPECT_EQ(spool::ParseInt("-99999999999999999999"), -2147483647 - 1);
}

TEST(ToCrLf, TurnsLineFeedsIntoCrLfOnce) {
    EXPECT_EQ(spool::ToCrLf("a\nb\r\nc"), "a\r\nb\r\nc");
}

} // namespace
