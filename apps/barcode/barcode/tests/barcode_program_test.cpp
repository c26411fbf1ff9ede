// The barcode program as a child process: where its log goes without
// PLOTHOME, the box when the log cannot be opened, and its exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "barcode_test_support.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;
using bctest::Contains;

// Without PLOTHOME the log goes beside the program, or to the folder above
// it when the controller console is there.
TEST(Program, LogBesideTheControllerConsole) {
    if (std::getenv("PLOTHOME")) unsetenv("PLOTHOME");
    const std::string root = bctest::NewFolder("install");
    const std::string bin = root + "/bin";
    fs::create_directories(bin);
    fs::copy_file(bctest::ProgramPath(), bin + "/barcode");
    platetest::WriteFile(bin + "/Controller", "");

    const int rc = bctest::RunProgram(bin + "/barcode", {"-o", root + "/out", "-t", "ABC"}, {});
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(root + "/out.TIF"));
    EXPECT_TRUE(bctest::Log(root).ends_with("glyphtry finished\r\n"));
    EXPECT_FALSE(fs::exists(bin + "/bar.log"));

    fs::remove(bin + "/Controller");
    EXPECT_EQ(bctest::RunProgram(bin + "/barcode", {"-o", root + "/out", "-t", "abc"}, {}), 1);
    EXPECT_TRUE(bctest::Log(bin).ends_with("TextInDIB Failed\r\n"));
}

TEST(Program, LogThatCannotBeOpened) {
    const std::string missing = bctest::NewFolder("nolog") + "/missing";
    setenv("PLOTHOME", missing.c_str(), 1);
    std::string err;
    EXPECT_EQ(
        bctest::RunProgram(bctest::ProgramPath(), {"-o", missing + "/x", "-t", "ABC"}, {}, &err),
        1);
    EXPECT_TRUE(Contains(err, "Could NOT open log: " + missing + "/bar.log")) << err;
    EXPECT_TRUE(Contains(err, "barcode.exe")) << err;
}

TEST(Program, ExitCodes) {
    const std::string folder = bctest::NewFolder("codes");
    setenv("PLOTHOME", folder.c_str(), 1);
    const std::string program = bctest::ProgramPath();
    EXPECT_EQ(bctest::RunProgram(program, {"-o", folder + "/a", "-t", "ABC", "-code128"}, {}), 0);
    EXPECT_EQ(bctest::RunProgram(program, {"-t", "ABC"}, {}), 1);
    EXPECT_EQ(bctest::RunProgram(program, {"-o", folder + "/missing/b", "-t", "A"}, {}), 2);
    EXPECT_EQ(bctest::RunProgram(program, {"-o", folder + "/c", "-f", "short.tif"}, {}), 1);
    EXPECT_TRUE(fs::exists(folder + "/c.TIF"));
}

// Refused runs leave no image and say on standard error what was refused:
// a character the symbology cannot code there and its place in the text,
// a symbol larger than the image size, an argument.
TEST(Program, RefusalsSayWhyOnStandardError) {
    const std::string folder = bctest::NewFolder("refusals");
    setenv("PLOTHOME", folder.c_str(), 1);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> said;
    } cases[] = {
        // Code 39's start and stop character cannot stand in the text.
        {"star", {"-t", "AB*C"}, {"'*'", "position 3"}},
        {"star_first", {"-t", "*ABC", "-NoCheck"}, {"'*'", "position 1"}},
        {"lower", {"-t", "ABCd"}, {"'d'", "position 4"}},
        {"control", {"-t", "A\tB", "-code128"}, {"0x09", "position 2"}},
        // 10 x 5 mm at 600 dpi cannot hold three characters at 10 points.
        {"small", {"-t", "ABC", "-r", "600", "600", "-p", "10", "-s", "10", "5"}, {"does not fit"}},
        {"option", {"-t", "ABC", "-ro", "1", "1"}, {"-ro"}},
        {"compression", {"-t", "ABC", "-cmp", "zip"}, {"zip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = folder + "/" + c.name + ".tif";
        std::vector<std::string> args{"-o", out, "-margins", "2", "2", "2", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string err;
        EXPECT_EQ(bctest::RunProgram(bctest::ProgramPath(), args, {}, &err), 1);
        for (const std::string& part : c.said)
            EXPECT_TRUE(Contains(err, part)) << err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(bctest::Zbarimg(out), "");
    }
    std::string err;
    EXPECT_EQ(bctest::RunProgram(bctest::ProgramPath(), {"-t", "ABC"}, {}, &err), 1);
    EXPECT_TRUE(Contains(err, "-o")) << err;
}

// What an outside reader decodes from runs that used to fail or come out
// wrong: a text that begins with "-", LZW compression, and a resolution
// that differs between the axes.
TEST(Program, OutsideReaderDecodesTheRepairedCases) {
    const std::string folder = bctest::NewFolder("repaired");
    setenv("PLOTHOME", folder.c_str(), 1);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string decoded;
        uint16_t compression;
    } cases[] = {
        {"dash", {"-t", "-. $/+%"}, "-. $/+%", 1},
        {"dash128", {"-t", "-x", "-code128"}, "-x", 1},
        {"lzw", {"-t", "LZW1", "-cmp", "lzw"}, "LZW1", 5},
        {"lzw_upper", {"-t", "LZW2", "-cmp", "LZW"}, "LZW2", 5},
        {"xy", {"-t", "ABC", "-r", "1200", "600"}, "ABC", 1},
        {"xy_turned", {"-t", "ABC", "-r", "600", "1200", "-tr", "90"}, "ABC", 1},
        // Without start and stop symbols the text may bring its own.
        {"framed", {"-t", "*ABC*", "-NoStopStart"}, "ABC", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = folder + "/" + c.name + ".tif";
        std::vector<std::string> args{"-o", out, "-NoCheck", "-margins", "2", "2", "2", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string err;
        ASSERT_EQ(bctest::RunProgram(bctest::ProgramPath(), args, {}, &err), 0) << err;
        EXPECT_EQ(err, "");
        bctest::Picture picture;
        ASSERT_TRUE(bctest::ReadPicture(out, picture));
        EXPECT_EQ(picture.compression, c.compression);
        EXPECT_EQ(bctest::Zbarimg(out), c.decoded);
    }
}
