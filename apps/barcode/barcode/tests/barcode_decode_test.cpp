// What the barcode creator writes, read back by libtiff and decoded by zbar
// and ZXing, for every compression and quarter turn.
#include <gtest/gtest.h>

#include "barcode_test_support.h"

using bctest::Contains;
using bctest::Picture;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> args; // besides -o and the common ones
    bool code128;
    std::string zbar;      // what zbar and ZXing read without validating
                           // (Code 39 with its check symbol)
    std::string validated; // what ZXing reads, validating a Code 39 check symbol
    bool checked = true;   // the symbol has a check symbol to validate
};

const std::string kLongCode = [] {
    std::string code;
    for (int i = 0; i < 300; ++i)
        code += "ABCDEFGHIJ0123456789"[i % 20];
    return code;
}();

// 15 times the values of A to J and 0 to 9 (190): 2850 mod 43 = 12, C.
const std::string kLongCheck = "C";

std::vector<Case> Cases() {
    return {
        {"abc39", {"-t", "ABC"}, false, "ABCX", "ABC"},
        {"nocheck", {"-t", "ABC", "-NoCheck"}, false, "ABC", "ABC", false},
        {"ab128", {"-t", "Ab", "-code128"}, true, "Ab", "Ab"},
        {"check100", {"-t", "ABCD1232", "-code128"}, true, "ABCD1232", "ABCD1232"},
        {"check98", {"-t", "a0", "-code128"}, true, "a0", "a0"},
        {"trail", {"-f", "WexaABCD1234Y00.tif"}, false, "ABCD1234D", "ABCD1234"},
        {"lead", {"-f", "WexaABCD1234Y00.tif", "-lead", "4"}, false, "ABCD1234D", "ABCD1234"},
        {"long",
         {"-f", "Wexa" + kLongCode + "Y00.tif", "-lead", "4", "-l", "300"},
         false,
         kLongCode + kLongCheck,
         kLongCode},
    };
}

} // namespace

class Decode : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(Decode, BothDecodersReadTheCode) {
    const auto [compression, degrees] = GetParam();
    const std::string folder = bctest::NewFolder("decode");
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string out = folder + "/" + c.name + ".tif";
        std::vector<std::string> args{
            "-o",       out,   "-cmp",  compression, "-tr", std::to_string(degrees),
            "-margins", "5",   "5",     "5",         "5",   "-r",
            "300",      "300", "-pbar", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(bctest::Run(folder, args), 0) << bctest::Log(folder);
        Picture p;
        ASSERT_TRUE(bctest::ReadPicture(out, p));
        EXPECT_EQ(p.compression, std::string(compression) == "g4"   ? 4
                                 : std::string(compression) == "pb" ? 32773
                                                                    : 1);
        const std::string zbar = bctest::ZbarRead(p, c.code128);
        // zbar's decoder holds at most 256 characters of a symbol: the long
        // code is ZXing's alone.
        if (c.zbar.size() < 256) {
            EXPECT_EQ(bctest::ZbarRead(p, c.code128), c.zbar);
        }
        EXPECT_EQ(bctest::ZxingRead(p, c.code128, c.checked), c.validated);
        if (!c.code128) {
            EXPECT_EQ(bctest::ZxingRead(p, false, false), c.zbar);
        }
        if (c.args[0] == "-f") {
            EXPECT_TRUE(Contains(bctest::Log(folder), "Extracted code \"" + c.validated +
                                                          "\" from file name \"" + c.args[1] +
                                                          "\"\r\n"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CompressionsAndTurns, Decode,
                         ::testing::Combine(::testing::Values("none", "pb", "g4"),
                                            ::testing::Values(0, 90, 180, 270)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Every character of both sets, so that each pattern of the tables meets
// the decoders.
TEST(DecodeTables, WholeCharacterSets) {
    const std::string folder = bctest::NewFolder("sets");
    std::string set128;
    for (char c = ' '; c <= '~'; ++c)
        set128 += c;
    const std::string set39 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";
    const struct {
        std::string text;
        bool code128;
    } cases[] = {
        {set39, false}, {set128, true}, {set128.substr(0, 47), true}, {set128.substr(47), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string out = folder + "/set.tif";
        std::vector<std::string> args{"-o",    out,  "-t",       c.text, "-r", "300", "300",
                                      "-pbar", "20", "-margins", "5",    "5",  "5",   "5"};
        if (c.code128) args.push_back("-code128");
        ASSERT_EQ(bctest::Run(folder, args), 0) << bctest::Log(folder);
        Picture p;
        ASSERT_TRUE(bctest::ReadPicture(out, p));
        EXPECT_EQ(bctest::ZxingRead(p, c.code128, true), c.text);
        if (c.code128) {
            EXPECT_EQ(bctest::ZbarRead(p, true), c.text);
        }
    }
}
