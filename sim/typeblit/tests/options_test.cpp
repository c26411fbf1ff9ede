// The command file as the renderer reads it: line ends, quoted values with
// their escapes, values over several lines, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_file.h"
#include "settings.h"

namespace {

using typeblit::Option;
using Options = std::vector<Option>;

// One command file that must be read without a fault. The options are expected in the order in
// which they stand in the text, with repeated ones kept.
struct ReadCase {
    // It becomes the last part of the test's name, where gtest takes only letters, digits and
    // underscores; two cases of one suite must not share a label.
    const char* label;
    std::string text;
    Options expected;
};

class Read : public testing::TestWithParam<ReadCase> {};

TEST_P(Read, GivesTheOptions) {
    const typeblit::ParseResult r = typeblit::ParseCommandText(GetParam().text);
    EXPECT_EQ(r.error, "");
    // This has to be an ASSERT: the loop below indexes the expected options with the count that
    // was read, so it may only run when both counts agree.
    ASSERT_EQ(r.options.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < r.options.size(); ++i) {
        EXPECT_EQ(r.options[i].name, GetParam().expected[i].name) << i;
        EXPECT_EQ(r.options[i].values, GetParam().expected[i].values) << i;
    }
}

// Two layers of escapes meet here. After the C++ ones are gone, the file of
// QuoteAndOptionInsideAText holds -t "a\" -o \"x", which must give the single value a" -o "x and
// no -o option. A doubled backslash in the file gives one, while a backslash before another
// character, as in a\nb, stays as it is. Line ends inside a quoted value come out as CR LF,
// whether the file had CR CR LF or a bare LF. The -1 after -colourvalue must be taken as its value
// and not as an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, Read,
    testing::Values(
        ReadCase{"CrCrLf",
                 "-nowrap \r\r\n-clip \r\r\n-cmp g4 \r\r\n",
                 {{"-nowrap", {}}, {"-clip", {}}, {"-cmp", {"g4"}}}},
        ReadCase{"CrLf", "-nowrap \r\n-cmp g4 \r\n", {{"-nowrap", {}}, {"-cmp", {"g4"}}}},
        ReadCase{"Lf", "-p 12 \n-ro 1.5 -2 \n", {{"-p", {"12"}}, {"-ro", {"1.5", "-2"}}}},
        ReadCase{
            "NoLastLineEnd", "-r 1200.000000 600.000000", {{"-r", {"1200.000000", "600.000000"}}}},
        ReadCase{"QuoteAndOptionInsideAText",
                 "-t \"a\\\" -o \\\"x\" \r\r\n-o \"out.tif\" \r\r\n",
                 {{"-t", {"a\" -o \"x"}}, {"-o", {"out.tif"}}}},
        ReadCase{"Backslashes",
                 "-i \"\\\\server\\\\plates\\\\job 1.tif\" \r\r\n",
                 {{"-i", {"\\server\\plates\\job 1.tif"}}}},
        ReadCase{"OtherBackslashKept", "-t \"a\\nb\\\"\" \n", {{"-t", {"a\\nb\""}}}},
        ReadCase{"TextOverLinesCrCrLf",
                 "-t \"Expose: (Time)\r\r\nFile:( Name= a.tif)\r\r\n\" \r\r\n-p 10 \r\r\n",
                 {{"-t", {"Expose: (Time)\r\nFile:( Name= a.tif)\r\n"}}, {"-p", {"10"}}}},
        ReadCase{"TextOverLinesLf", "-t \"one\ntwo\" \n", {{"-t", {"one\r\ntwo"}}}},
        ReadCase{"EmptyText", "-t \"\" \r\r\n-p 8", {{"-t", {""}}, {"-p", {"8"}}}},
        ReadCase{"NegativeValue",
                 "-colourvalue -1\r\r\n-tr -90.000000 \r\r\n",
                 {{"-colourvalue", {"-1"}}, {"-tr", {"-90.000000"}}}},
        ReadCase{
            "RepeatedOptionKeptTwice", "-o \"a\" \n-o \"b\" \n", {{"-o", {"a"}}, {"-o", {"b"}}}},
        ReadCase{"Empty", "", {}}, ReadCase{"BlankLinesOnly", "\r\r\n\r\n\n  \t", {}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

// A text the parser must refuse. The options before the fault are still returned, and the message
// has to match word for word.
struct RefuseCase {
    const char* label;
    std::string text;
    std::size_t kept; // options read before the fault
    std::string error;
};

class Refuse : public testing::TestWithParam<RefuseCase> {};

TEST_P(Refuse, NamesTheFault) {
    const typeblit::ParseResult r = typeblit::ParseCommandText(GetParam().text);
    // In UnclosedQuote the complete "-p 10" is kept and the broken -t is not, which gives 1. An
    // option with too few values is not kept either: "-box 1 2 3" gives 0.
    EXPECT_EQ(r.options.size(), GetParam().kept);
    EXPECT_EQ(r.error, GetParam().error);
}

// StrayValue shows how the number of values steers the reading: -p takes one, so the 12 after "-p
// 10" stands where an option name is due. QuotedName shows that quotes turn even a known name into
// a plain value. In UnclosedAfterEscape the last quote is escaped and so closes nothing.
// ValueUnclosed expects the message about the quote, not the one about a missing value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refuse,
    testing::Values(
        RefuseCase{"UnclosedQuote", "-p 10 \n-t \"abc \n", 1, "a quoted value is not closed"},
        RefuseCase{"UnclosedAfterEscape", "-t \"abc\\\"", 0, "a quoted value is not closed"},
        RefuseCase{"UnknownOption", "-nowrap \n-bogus 3 \n", 1, "not an option: \"-bogus\""},
        RefuseCase{"StrayValue", "-p 10 12", 1, "not an option: \"12\""},
        RefuseCase{"QuotedName", "\"-o\" x", 0, "not an option: \"-o\""},
        RefuseCase{"TooFewValues", "-box 1 2 3", 0, "-box needs 4 value(s)"},
        RefuseCase{"ValueMissingAtEnd", "-o", 0, "-o needs 1 value(s)"},
        RefuseCase{"ValueUnclosed", "-o \"x", 0, "a quoted value is not closed"}),
    [](const testing::TestParamInfo<RefuseCase>& info) { return std::string(info.param.label); });

// A record line separates its fields with tabs and ends with a line feed, so those characters, CR
// and the backslash itself must be escaped inside a value. Without the doubled backslash, a text
// holding a backslash and a t would look the same as an escaped tab. A double quote has no meaning
// in the record and stays bare.
TEST(Record, EscapesWhatWouldBreakALine) {
    EXPECT_EQ(typeblit::RecordLine({"-nowrap", {}}), "-nowrap\n");
    EXPECT_EQ(typeblit::RecordLine({"-r", {"300", "600"}}), "-r\t300\t600\n");
    EXPECT_EQ(typeblit::RecordLine({"-t", {"a\\b\tc\r\nd\"e"}}), "-t\ta\\\\b\\tc\\r\\nd\"e\n");
}

// Options handed straight to MakeSettings, without the parser, so that only the check of their
// values is tested.
struct SettingsCase {
    const char* label;
    Options options;
    std::string error; // empty: accepted
};

class Check : public testing::TestWithParam<SettingsCase> {};

TEST_P(Check, AcceptsOrNamesTheFault) {
    typeblit::Settings s;
    std::string error;
    // The result and the message must agree: true goes with an empty error, false with the
    // expected text.
    EXPECT_EQ(typeblit::MakeSettings(GetParam().options, s, error), GetParam().error.empty());
    EXPECT_EQ(error, GetParam().error);
}

// Together these three are enough for a new image. The cases below leave one out or add one
// option, so that a refusal can only come from that change.
const Option kOut{"-o", {"out.tif"}};
const Option kRes{"-r", {"300", "300"}};
// The order is y0 x0 y1 x1, so this box is 10 mm high and 5 mm wide.
const Option kBox{"-box", {"0", "0", "10", "5"}};

// OverAnImage passes with neither -r nor -box, because the image supplies both. "300dpi" must be
// refused although it begins with a number, and "nan" although common number parsers accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Check,
    testing::Values(
        SettingsCase{"NewImage", {kOut, kRes, kBox}, ""},
        SettingsCase{"OverAnImage", {kOut, {"-i", {"in.tif"}}}, ""},
        SettingsCase{"NoOutput", {kRes, kBox}, "no output file (-o)"},
        SettingsCase{
            "NoResolutionNorImage", {kOut, kBox}, "neither a resolution (-r) nor an image (-i)"},
        SettingsCase{"NoBoxForANewImage", {kOut, kRes}, "a new image needs its size (-box)"},
        SettingsCase{"ZeroResolution",
                     {kOut, kBox, {"-r", {"0", "300"}}},
                     "-r: needs two resolutions above 0"},
        SettingsCase{"ResolutionNotANumber",
                     {kOut, kBox, {"-r", {"300dpi", "300"}}},
                     "-r: needs two resolutions above 0"},
        SettingsCase{"BoxNotANumber",
                     {kOut, kRes, {"-box", {"0", "0", "nan", "5"}}},
                     "-box: needs four numbers"},
        SettingsCase{"PointsNotANumber",
                     {kOut, kRes, kBox, {"-p", {"ten"}}},
                     "-p: needs a point size from 1 to 10000, or 0 for the default"},
        SettingsCase{"PointsZeroTakesTheDefault", {kOut, kRes, kBox, {"-p", {"0"}}}, ""},
        SettingsCase{"PointsBelowZero",
                     {kOut, kRes, kBox, {"-p", {"-1"}}},
                     "-p: needs a point size from 1 to 10000, or 0 for the default"},
        SettingsCase{"UnknownCompression",
                     {kOut, kRes, kBox, {"-cmp", {"jpeg"}}},
                     "-cmp: unknown compression \"jpeg\""},
        SettingsCase{"UnknownColourFormat",
                     {kOut, kRes, kBox, {"-colourformat", {"LAB"}}},
                     "-colourformat: unknown colour format \"LAB\""},
        SettingsCase{"ColourValueBelowMinusOne",
                     {kOut, kRes, kBox, {"-colourvalue", {"-2"}}},
                     "-colourvalue: needs -1 or a value of 32 bits"},
        SettingsCase{"UnknownPlaneFormat",
                     {kOut, kRes, kBox, {"-planeformat", {"band"}}},
                     "-planeformat: needs pixel or plane"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.label); });

// The parameterised suite runs under the name Cases/Check, so this plain test can use Check
// without a clash.
TEST(Check, ValuesAsTheImageUsesThem) {
    typeblit::Settings s;
    std::string error;
    // The second -o comes after kOut and must win. The compression and the colour format are spelt
    // differently from the stored forms checked below.
    ASSERT_TRUE(typeblit::MakeSettings({kOut,
                                        kRes,
                                        kBox,
                                        {"-colourvalue", {"-1"}},
                                        {"-cmp", {"PackBits"}},
                                        {"-colourformat", {"cmyk"}},
                                        {"-planeformat", {"plane"}},
                                        {"-o", {"last.tif"}},
                                        {"-invert", {}}},
                                       s, error))
        << error;
    EXPECT_EQ(s.colourValue, 0xFFFFFFFFu);
    EXPECT_EQ(s.compression, "pb");
    EXPECT_EQ(s.colourFormat, "CMYK");
    EXPECT_TRUE(s.planar);
    EXPECT_TRUE(s.invert);
    EXPECT_EQ(s.output, "last.tif");

    // A fresh object, so that nothing set above can hide a default.
    typeblit::Settings plain;
    ASSERT_TRUE(typeblit::MakeSettings({kOut, kRes, kBox}, plain, error));
    // The field starts empty in Settings, so "none" shows that MakeSettings fills it in when -cmp
    // is absent.
    EXPECT_EQ(plain.compression, "none");
    EXPECT_FALSE(plain.colourValue.has_value());
    EXPECT_EQ(plain.points, 10);

    // A banner without a size switch sends 0: the default size stays.
    typeblit::Settings unsized;
    ASSERT_TRUE(typeblit::MakeSettings({kOut, kRes, kBox, {"-p", {"0"}}}, unsized, error));
    EXPECT_EQ(unsized.points, 10);
    typeblit::Settings sized;
    // 14 differs from the default of 10, so this fails if a given size is ignored.
    ASSERT_TRUE(typeblit::MakeSettings({kOut, kRes, kBox, {"-p", {"14"}}}, sized, error));
    EXPECT_EQ(sized.points, 14);
}

} // namespace
