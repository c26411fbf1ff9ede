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

// Refused runs leave no image and say in the log what was refused: a text
// the symbology cannot code (the encoder's own report naming the character
// goes to the debug print, never to the log), a symbol larger than the
// image size, an argument. Nothing goes to the screen.
TEST(Program, RefusalsSayWhyInTheLog) {
    const std::string folder = bctest::NewFolder("refusals");
    setenv("PLOTHOME", folder.c_str(), 1);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> said;
    } cases[] = {
        // Code 39's start and stop character cannot stand in the text.
        {"star", {"-t", "AB*C"}, {"BarCodeInDIB ERROR: Failed to create barcode string"}},
        {"star_first",
         {"-t", "*ABC", "-NoCheck"},
         {"BarCodeInDIB ERROR: Failed to create barcode string"}},
        {"lower", {"-t", "ABCd"}, {"BarCodeInDIB ERROR: Failed to create barcode string"}},
        {"control",
         {"-t", "A\tB", "-code128"},
         {"BarCodeInDIB ERROR: Failed to create barcode string"}},
        {"option", {"-t", "ABC", "-ro", "1", "1"}, {"Failed to process Arguments"}},
        {"compression", {"-t", "ABC", "-cmp", "zip"}, {"Failed to process Arguments"}},
        {"negative_2", {"-t", "ABC", "-neg", "2"}, {"Failed to process Arguments"}},
        {"linear_7", {"-t", "ABC", "-linear", "7"}, {"Failed to process Arguments"}},
        // A device as the argument file: refused at once, not read for ever.
        {"device_argfile",
         {"-t", "ABC", "-pr", "/dev/zero"},
         {"Argument file /dev/zero is not a regular file\r\nFailed to process Arguments\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = folder + "/" + c.name + ".tif";
        std::vector<std::string> args{"-o", out, "-margins", "2", "2", "2", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string err;
        EXPECT_EQ(bctest::RunProgram(bctest::ProgramPath(), args, {}, &err), 1);
        EXPECT_EQ(err, "");
        const std::string log = bctest::Log(folder);
        for (const std::string& part : c.said)
            EXPECT_TRUE(Contains(log, part)) << log;
        EXPECT_FALSE(Contains(log, "CreateCodeStr")) << log;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(bctest::Zbarimg(out), "");
    }
}

// A size given with -s is the image's size even when the drawing is
// larger: what lies outside it is clipped.
TEST(Program, GivenSizeIsKeptAndTheDrawingClipped) {
    const std::string folder = bctest::NewFolder("clipped");
    setenv("PLOTHOME", folder.c_str(), 1);
    const std::string out = folder + "/small.tif";
    // 10 x 5 mm at 600 dpi is smaller than three characters at 10 points.
    std::string err;
    ASSERT_EQ(bctest::RunProgram(bctest::ProgramPath(),
                                 {"-o", out, "-margins", "2", "2", "2", "2", "-t", "ABC", "-r",
                                  "600", "600", "-p", "10", "-s", "10", "5"},
                                 {}, &err),
              0)
        << bctest::Log(folder);
    std::string info;
    ASSERT_EQ(bctest::RunProgram("tiffinfo", {out}, {}, nullptr, &info), 0);
    EXPECT_TRUE(Contains(info, "Image Width: 236 Image Length: 118")) << info;
}

// What an outside reader decodes from runs that used to fail or come out
// wrong: a text that begins with "-", and a resolution that differs between
// the axes.
TEST(Program, OutsideReaderDecodesTheRepairedCases) {
    const std::string folder = bctest::NewFolder("repaired");
    setenv("PLOTHOME", folder.c_str(), 1);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string decoded;
        uint16_t compression;
    } cases[] = {
        {"dash", {"-t", "A-. $/+%"}, "A-. $/+%", 1},
        {"dash128", {"-t", "x-", "-code128"}, "x-", 1},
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

// Command lines as a user types them: the exit code, what the log says
// (nothing goes to the screen), and what an outside reader decodes from the
// image. "-h" is no option: it is refused like any unknown one, the usage
// going to the log. A failure names its cause: bars whose module rounds to
// no pixel at a low resolution, text too small for a pixel, a character
// that cannot be coded.
TEST(Program, CommandLinesExitCodesAndMessages) {
    const std::string folder = bctest::NewFolder("lines");
    setenv("PLOTHOME", folder.c_str(), 1);
    const struct {
        const char* name;
        std::vector<std::string> args; // after "-o <name>.tif" when `output`
        bool output;
        int rc;
        std::vector<std::string> out; // parts of the standard output
        std::vector<std::string> err; // parts of the log
        std::string decoded;
    } cases[] = {
        {"h", {"-h"}, false, 1, {}, {"USAGE:", "Failed to process Arguments"}, ""},
        {"help", {"--help"}, false, 1, {}, {"Failed to process Arguments"}, ""},
        {"h_after", {"-t", "ABC", "-h"}, true, 1, {}, {"Failed to process Arguments"}, ""},
        // A text that begins with "-" and a letter is met as an option.
        {"text_h", {"-t", "-h", "-code128"}, true, 1, {}, {"Failed to process Arguments"}, ""},
        {"unknown", {"-t", "ABC", "-x"}, true, 1, {}, {"Failed to process Arguments"}, ""},
        {"negative_pbar",
         {"-t", "ABC", "-pbar", "-3"},
         true,
         1,
         {},
         {"module width is 0: bars of -3 points have no width"},
         ""},
        {"low_dpi",
         {"-t", "ABC", "-r", "10", "10"},
         true,
         1,
         {},
         {"BarCodeInDIB ERROR: Failed to create font"},
         ""},
        {"low_dpi_128",
         {"-t", "ABC", "-code128", "-r", "100", "100", "-pbar", "5"},
         true,
         1,
         {},
         {"module width is 0: at 100 dpi the bars of 5 points are 7 pixels for 22 modules",
          "-pbar"},
         ""},
        {"tiny_text",
         {"-t", "ABC", "-r", "300", "300", "-p", "0", "-pbar", "20"},
         true,
         1,
         {},
         {"BarCodeInDIB ERROR: Failed to create font"},
         ""},
        {"e_acute_128",
         {"-t", "AB\xc3\xa9", "-code128"},
         true,
         1,
         {},
         {"BarCodeInDIB ERROR: Failed to create barcode string"},
         ""},
        {"e_acute_39",
         {"-t", "\xc3\x89T\xc3\x89"},
         true,
         1,
         {},
         {"BarCodeInDIB ERROR: Failed to create barcode string"},
         ""},
        {"latin1_byte",
         {"-t", "A\xe9", "-code128"},
         true,
         1,
         {},
         {"BarCodeInDIB ERROR: Failed to create barcode string"},
         ""},
        {"fine",
         {"-t", "AB-12", "-NoCheck", "-r", "300", "300", "-pbar", "20"},
         true,
         0,
         {},
         {},
         "AB-12"},
        {"fine_128", {"-t", "Ab~1", "-code128", "-r", "600", "600"}, true, 0, {}, {}, "Ab~1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder + "/bar.log");
        const std::string image = folder + "/" + c.name + ".tif";
        std::vector<std::string> args;
        if (c.output) args = {"-o", image, "-margins", "2", "2", "2", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string err, out;
        EXPECT_EQ(bctest::RunProgram(bctest::ProgramPath(), args, {}, &err, &out), c.rc) << err;
        EXPECT_EQ(err, "");
        const std::string log = bctest::Log(folder);
        for (const std::string& part : c.out)
            EXPECT_TRUE(Contains(out, part)) << out;
        for (const std::string& part : c.err)
            EXPECT_TRUE(Contains(log, part)) << log;
        EXPECT_FALSE(Contains(log, "CreateCodeStr")) << log;
        if (c.rc != 0) {
            EXPECT_EQ(out, "");
            EXPECT_FALSE(fs::exists(image));
        } else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(bctest::Zbarimg(image), c.decoded);
        }
    }
}

// One text written as a DIB, a TIFF and a PNG: `file` names each file's
// type, and the outside reader decodes each, the negative once inverted by
// ImageMagick; the TIFF keeps the resolution as given.
TEST(Program, EachOutputIsTheTypeItIsNamedAndReadsBack) {
    const std::string folder = bctest::NewFolder("types");
    setenv("PLOTHOME", folder.c_str(), 1);
    const struct {
        const char* name;
        const char* type; // the start of what `file -b` says
        bool negative;
    } cases[] = {
        {"code.dib", "PC bitmap", false},       {"code.bmp", "PC bitmap", false},
        {"code.tif", "TIFF image data", false}, {"code.tiff", "PC bitmap", false},
        {"code.png", "PNG image data", false},  {"upper.PNG", "PNG image data", false},
        {"negative.dib", "PC bitmap", true},    {"negative.png", "PNG image data", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = folder + "/" + c.name;
        std::vector<std::string> args{"-o",  out,        "-t", "TYPE-39", "-NoCheck", "-r", "600",
                                      "600", "-margins", "2",  "2",       "2",        "2"};
        if (c.negative) args.insert(args.end(), {"-neg", "1"});
        std::string err;
        ASSERT_EQ(bctest::RunProgram(bctest::ProgramPath(), args, {}, &err), 0) << err;
        std::string said;
        ASSERT_EQ(bctest::RunProgram("file", {"-b", out}, {}, nullptr, &said), 0);
        EXPECT_TRUE(said.starts_with(c.type)) << said;
        std::string read = out;
        if (c.negative) {
            read = out + ".inverted.png";
            ASSERT_EQ(bctest::RunProgram("convert", {out, "-negate", read}, {}), 0);
            EXPECT_EQ(bctest::Zbarimg(out), "") << "a negative is not read as it is";
        }
        EXPECT_EQ(bctest::Zbarimg(read), "TYPE-39");
    }
    std::string info;
    ASSERT_EQ(bctest::RunProgram("tiffinfo", {folder + "/code.tif"}, {}, nullptr, &info), 0);
    // The TIFF's resolution is the DIB's whole dots per metre (23622 for
    // 600 dpi) as the save writes it.
    EXPECT_TRUE(Contains(info, "Resolution: 599.999, 599.999 pixels/inch")) << info;
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(Contains(entry.path().filename().string(), ".tif.")) << entry.path();
}
