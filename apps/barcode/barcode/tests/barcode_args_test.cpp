// Options, argument files, the PIM code cut and the small texts of the run.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "barcode/barcode_args.h"
#include "barcode/barcode_run.h"
#include "barcode_test_support.h"
#include "platetest/temp.h"

using namespace barcode;

namespace {

bool Parses(const std::vector<std::string>& args, ArgumentParser* out = nullptr) {
    ArgumentParser parser;
    const bool ok = parser.Parse(args);
    if (out) *out = parser;
    return ok;
}

} // namespace

TEST(Arguments, AcceptedAndRefused) {
    const struct {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"-o", "out"}, true},
        {{}, false},                             // -o is mandatory
        {{"-t", "ABC"}, false},                  // still no -o
        {{"-t", "ABC", "-o"}, false},            // -o without its value
        {{"-o", "out", "-tr", "-90"}, true},     // a negative number
        {{"-o", "out", "-ro", "1", "2"}, false}, // not an option of the table
        {{"-o", "out", "-O"}, false},            // names match with case
        {{"/o", "out"}, false},                  // names match exactly: no "/o"
        {{"-o", "out", "/NoCheck"}, false},      // nor "/NoCheck"
        {{"-o", "out", "-r", "300"}, false},     // too few values
        {{"-o", "out", "-t", "-x"}, false},      // "-x" is then met as an option
        {{"-o", "out", "-t", "-5"}, true},       // a negative number is passed over
        {{"-o", "out", "-p", "big"}, true},      // a word reads as the number 0
        {{"-o", "out", "-r", "abc", "300"}, true},
        {{"-o", "out", "-pr", "-x"}, false},     // a file of that name (missing)
        {{"-o", "/abs/out", "-t", "ABC"}, true}, // a path is the option's value
        {{"-o", "out", "-f", "/abs/WexaABCD1234Y00.tif"}, true},
        {{"-o", "out", "-t", "/ABC"}, false},  // "/ABC" is then met as an option
        {{"-o", "out", "-cmp", "/g4"}, false}, // so is "/g4"
        {{"-o", "out", "-margins", "1", "2", "3", "4"}, true},
        {{"stray", "-o", "out", "words"}, true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(Parses(c.args), c.ok);
    }
}

TEST(Arguments, Values) {
    ArgumentParser p;
    ASSERT_TRUE(Parses({"-o", "out", "-tr", "-90", "-r", "300", "1200.5", "-bgain", "50%",
                        "-code128", "-NoCheck", "-p", "12", "-lead", "4", "-cmp", "G4"},
                       &p));
    const BarcodeArgs& a = p.args();
    EXPECT_EQ(a.output, "out");
    EXPECT_DOUBLE_EQ(a.rotation, -90);
    EXPECT_DOUBLE_EQ(a.resolution[0], 300);
    EXPECT_DOUBLE_EQ(a.resolution[1], 1200.5);
    EXPECT_EQ(a.blackGain, 50);
    EXPECT_EQ(a.code128, 1);
    EXPECT_EQ(a.noCheck, 1);
    EXPECT_EQ(a.noStopStart, 0);
    EXPECT_EQ(a.points, 12);
    EXPECT_TRUE(p.given("-lead"));
    EXPECT_FALSE(p.given("-trail"));
    EXPECT_EQ(a.trail, 3);
    EXPECT_EQ(a.length, 8);
    EXPECT_EQ(a.compression, "G4");
    EXPECT_DOUBLE_EQ(a.resolution[0], 300);

    // Defaults.
    ASSERT_TRUE(Parses({"-o", "x"}, &p));
    EXPECT_DOUBLE_EQ(p.args().resolution[1], 2540);
    EXPECT_EQ(p.args().points, 6);
    EXPECT_EQ(p.args().barPoints, 0);
}

TEST(Arguments, SplitArgumentText) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitArgumentText("-t \"two words\" -o out"), (V{"-t", "two words", "-o", "out"}));
    EXPECT_EQ(SplitArgumentText("  a\tb\r\n\"\"  c\"d e\"f "), (V{"a", "b", "", "cd ef"}));
    EXPECT_EQ(SplitArgumentText(""), V{});
    EXPECT_EQ(SplitArgumentText(" \n\t "), V{});
}

class ArgumentFiles : public ::testing::Test {
protected:
    std::string folder = bctest::NewFolder("argfiles");
    std::string File(const std::string& name, const std::string& text) {
        const std::string path = folder + "/" + name;
        platetest::WriteFile(path, text);
        return path;
    }
};

TEST_F(ArgumentFiles, QuotedTextAndNesting) {
    const std::string inner = File("inner.txt", "-o out -p 9\n");
    const std::string outer = File("outer.txt", "-t \"two words\"\r\n-pr " + inner + "\n");
    ArgumentParser p;
    ASSERT_TRUE(Parses({"-pr", outer}, &p));
    EXPECT_EQ(p.args().text, "two words");
    EXPECT_EQ(p.args().output, "out");
    EXPECT_EQ(p.args().points, 9);
}

TEST_F(ArgumentFiles, MandatoryCheckAtTheEndOfEachFile) {
    const std::string noOutput = File("t.txt", "-t ABC");
    EXPECT_TRUE(Parses({"-o", "out", "-pr", noOutput}));
    EXPECT_FALSE(Parses({"-pr", noOutput, "-o", "out"}));
}

TEST_F(ArgumentFiles, EmptyMissingAndBlank) {
    const std::string empty = File("empty.txt", "");
    const std::string blank = File("blank.txt", "  \r\n\t\n");
    EXPECT_TRUE(Parses({"-o", "out", "-pr", empty}));
    EXPECT_FALSE(Parses({"-o", "out", "-pr", blank}));
    EXPECT_FALSE(Parses({"-o", "out", "-pr", folder + "/missing.txt"}));
}

// Only a regular file is read as an argument file: a device that never ends
// (/dev/zero), one that reads as empty (/dev/null), a folder and a pipe
// with no writer are refused at once, from the command line or from inside
// another argument file, and the parser says which file it refused.
TEST_F(ArgumentFiles, OnlyARegularFileIsRead) {
    const std::string pipe = folder + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string linkToZero = folder + "/zero-link";
    std::filesystem::create_symlink("/dev/zero", linkToZero);
    for (const std::string& file :
         {std::string("/dev/zero"), std::string("/dev/null"), folder, pipe, linkToZero}) {
        SCOPED_TRACE(file);
        const std::string said = "Argument file " + file + " is not a regular file\r\n";
        ArgumentParser direct;
        EXPECT_FALSE(direct.Parse({"-o", "out", "-pr", file}));
        EXPECT_EQ(direct.failure(), said);
        const std::string outer = File("outer.txt", "-o out -pr \"" + file + "\"");
        ArgumentParser nested;
        EXPECT_FALSE(nested.Parse({"-pr", outer}));
        EXPECT_EQ(nested.failure(), said);
    }
    // A regular file, through a link too, is read as before.
    const std::string plain = File("plain.txt", "-o out -p 5");
    std::filesystem::create_symlink(plain, folder + "/plain-link");
    ArgumentParser p;
    ASSERT_TRUE(p.Parse({"-pr", folder + "/plain-link"}));
    EXPECT_EQ(p.args().points, 5);
    EXPECT_EQ(p.failure(), "");
}

TEST_F(ArgumentFiles, NestAsDeepAsWrittenButNeverInsideThemselves) {
    // A chain of files, each naming the next; the last gives -o and -p.
    const auto chain = [&](const std::string& stem, int length) {
        std::string next = File(stem + std::to_string(length) + ".txt", "-o out -p 7");
        for (int i = length - 1; i >= 1; --i)
            next = File(stem + std::to_string(i) + ".txt", "-o out -pr " + next);
        return next;
    };
    const std::string deep = chain("deep", 40);

    const std::string self = folder + "/self.txt";
    File("self.txt", "-o out -pr " + self);
    // The same file through another spelling of its path, and through a link.
    const std::string dotted = folder + "/dotted.txt";
    File("dotted.txt", "-o out -pr " + folder + "/./dotted.txt");
    const std::string linked = folder + "/linked.txt";
    std::filesystem::create_symlink(linked, folder + "/link.txt");
    File("linked.txt", "-o out -pr " + folder + "/link.txt");
    // Two files naming each other.
    const std::string ping = folder + "/ping.txt", pong = folder + "/pong.txt";
    File("ping.txt", "-o out -pr " + pong);
    File("pong.txt", "-o out -pr " + ping);
    // A file named twice one after the other is read twice, not refused.
    const std::string leaf = File("leaf.txt", "-o out -p 8");
    const std::string twice = File("twice.txt", "-pr " + leaf + " -pr " + leaf);

    const struct {
        std::string file;
        bool ok;
        int32_t points;
    } cases[] = {
        {deep, true, 7},    {self, false, 0}, {dotted, false, 0},
        {linked, false, 0}, {ping, false, 0}, {twice, true, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ArgumentParser p;
        EXPECT_EQ(Parses({"-pr", c.file}, &p), c.ok);
        if (c.ok) {
            EXPECT_EQ(p.args().points, c.points);
        }
    }
    // A file refused inside another fails the whole parse, from the command
    // line too.
    EXPECT_FALSE(Parses({"-o", "out", "-pr", ping}));
}

TEST(PimCode, Cuts) {
    const std::string longCode(300, 'Q');
    const struct {
        std::string name;
        int32_t length;
        bool leadGiven;
        int32_t lead, trail;
        bool ok;
        std::string code;
        std::string message;
    } cases[] = {
        {"WexaABCD1234Y00.tif", 8, false, 0, 3, true, "ABCD1234",
         "Extracted code \"ABCD1234\" from file name \"WexaABCD1234Y00.tif\"\r\n"},
        {"WexaABCD1234Y00.tif", 8, true, 4, 3, true, "ABCD1234", ""},
        {"jobs/WexaABCD1234Y00.tif", 8, false, 0, 3, true, "ABCD1234", ""},
        {"short.tif", 8, false, 0, 3, false, "",
         "Failed to extract code from file name \"short.tif\", invalid code length = 8, trail "
         "chars 4+3, file name is too short.\r\n"},
        {"WexaABCD1234Y00", 8, false, 0, 3, false, "",
         "Failed to extract code from file name \"WexaABCD1234Y00\", no .ext\r\n"},
        {"WexaABCD1234Y00.tif", 0, false, 0, 3, false, "",
         "Failed to extract code from file name \"WexaABCD1234Y00.tif\", invalid code length = "
         "0\r\n"},
        {"Wexa1234", 8, true, 4, 3, false, "",
         "Failed to extract code from file name \"Wexa1234\", code length = 8, lead chars 4, file "
         "name length (8) is too short.\r\n"},
        {"a.b.WexaABCD1234Y00.tif", 8, false, 0, 3, false, "", ""}, // the first dot counts
        {"WexaABCD1234Y00.tif", 8, true, -4, 3, false, "", ""},     // no negative counts
        // A negative trail that stays inside the text ends the code after
        // the dot; one whose cut would end past the text is refused.
        {"WexaABCD1234Y00.tif", 8, false, 0, -1, true, "1234Y00.",
         "Extracted code \"1234Y00.\" from file name \"WexaABCD1234Y00.tif\"\r\n"},
        {"WexaABCD1234Y00.tif", 8, false, 0, -4, true, "4Y00.tif", ""},
        {"WexaABCD1234Y00.tif", 8, false, 0, -5, false, "",
         "Failed to extract code from file name \"WexaABCD1234Y00.tif\", invalid code length = "
         "8, trail chars 4+-5, file name is too short.\r\n"},
        {"WexaABCD1234Y00.tif", 8, false, 0, INT32_MIN, false, "", ""},
        {"WexaABCD1234Y00.tif", INT32_MAX, true, INT32_MAX, 3, false, "", ""},
        {"Wexa" + longCode + "Y00.tif", 300, true, 4, 3, true, longCode, ""},
        {"Wexa" + longCode + "Y00.tif", 300, false, 0, 3, true, longCode, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.length));
        std::string code = "CODE ERROR ", message;
        EXPECT_EQ(CutPimCode(c.name, c.length, c.leadGiven, c.lead, c.trail, code, message), c.ok);
        EXPECT_EQ(code, c.ok ? c.code : "CODE ERROR ");
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_TRUE(message.ends_with("\r\n"));
    }
}

TEST(RunTexts, ElapsedTime) {
    EXPECT_EQ(ElapsedText(1000, 1250), "250.00 milliseconds");
    EXPECT_EQ(ElapsedText(0, 1500), "1.50 seconds");
    EXPECT_EQ(ElapsedText(0, 90000), "1.50 minutes");
    // A wrapped tick count.
    EXPECT_EQ(ElapsedText(0xFFFFFF00u, 0x10), "271.00 milliseconds");
}

TEST(RunTexts, PlotHomeBesideTheController) {
    const std::string root = bctest::NewFolder("plothome");
    const std::string plain = root + "/plain", withExe = root + "/withexe",
                      withName = root + "/withname";
    for (const auto& f : {plain, withExe, withName})
        std::filesystem::create_directories(f);
    platetest::WriteFile(withExe + "/controller.exe", "");
    platetest::WriteFile(withName + "/CONTROLLER", "");
    EXPECT_EQ(PlotHomeFor(plain + "/barcode"), plain);
    EXPECT_EQ(PlotHomeFor(withExe + "/barcode"), root);
    EXPECT_EQ(PlotHomeFor(withName + "/barcode"), root);
}
