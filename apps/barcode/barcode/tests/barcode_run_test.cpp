// Runs of the barcode creator in this process: outputs, logs, exit codes,
// and the geometry of what it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <sys/stat.h>

#include "barcode/barcode_args.h"
#include "barcode/barcode_draw.h"
#include "barcode/barcode_run.h"
#include "barcode_test_support.h"
#include "platetest/temp.h"

using bctest::Contains;
using bctest::Picture;

namespace {

class RunTest : public ::testing::Test {
protected:
    std::string folder = bctest::NewFolder("run");
    std::string Out(const std::string& name) const { return folder + "/" + name; }
    int Run(std::vector<std::string> args) { return bctest::Run(folder, args); }
    // The same run as a child process, whose standard error goes to *err.
    int RunChild(std::vector<std::string> args, std::string* err) {
        setenv("PLOTHOME", folder.c_str(), 1);
        return bctest::RunProgram(bctest::ProgramPath(), args, {}, err);
    }
    std::string Log() const { return bctest::Log(folder); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Out(name)); }
    Picture Read(const std::string& name) {
        Picture p;
        EXPECT_TRUE(bctest::ReadPicture(Out(name), p)) << name;
        return p;
    }
};

// One drawing straight into a new DIB at `dpi`.
struct Drawn {
    int32_t ok = 0;
    barcode::BarcodeLayout layout;
    std::shared_ptr<KxDIBPrivT> dib;
    int32_t width() const { return dib->bmi.bmiHeader.biWidth; }
    int32_t rows() const { return std::abs(dib->bmi.bmiHeader.biHeight); }
    bool bit(int32_t x, int32_t y) const {
        return (dib->hBitmap->scanLine(static_cast<uint32_t>(y))[x / 8] >> (7 - x % 8)) & 1;
    }
};

Drawn Draw(const char* text, bool code128, double dpi, int32_t rotation = 0,
           barcode::BarcodeOptions options = {}, int32_t gain = 0) {
    const double dpmm = dpi / 25.4;
    const auto ppm = static_cast<int32_t>(std::lround(dpmm * 1000));
    dib::BITMAPINFO* info = CreateDIBInfo(0, 0, 1, ppm, ppm);
    Drawn d;
    d.dib.reset(CreateKxDIB(info, nullptr, nullptr), DisposeKxDIB);
    DisposeDIBInfo(info);
    const double dotsPerMm[2] = {dpmm, dpmm};
    d.ok = barcode::BarCodeInDIB(nullptr, d.dib.get(), code128, text, 6, gain, rotation, nullptr,
                                 nullptr, 0, true, true, &options, dotsPerMm, &d.layout);
    return d;
}

// Every line of a log ends in CR LF.
void ExpectCrLf(const std::string& log) {
    for (size_t i = log.find('\n'); i != std::string::npos; i = log.find('\n', i + 1))
        ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "bare line feed at " << i;
    EXPECT_TRUE(log.ends_with("\r\n"));
}

} // namespace

TEST_F(RunTest, DefaultOutputIsAnUncompressedTiff) {
    platetest::WriteFile(Out("bar.log"), "an old run\r\n");
    ASSERT_EQ(Run({"-o", Out("out"), "-t", "ABC"}), 0);
    const Picture p = Read("out.TIF");
    EXPECT_EQ(p.compression, 1);
    EXPECT_EQ(p.width % 32, 0u);
    const std::string log = Log();
    EXPECT_FALSE(Contains(log, "an old run"));
    EXPECT_TRUE(log.starts_with("Took "));
    EXPECT_TRUE(Contains(log, "Font is: "));
    EXPECT_TRUE(Contains(log, "BarCodeInDIB Finished OK\r\n"));
    EXPECT_TRUE(Contains(log, "to write " + Out("out.TIF") + "\r\n"));
    EXPECT_TRUE(log.ends_with("glyphtry finished\r\n"));
    ExpectCrLf(log);
}

TEST_F(RunTest, OutputFormats) {
    ASSERT_EQ(Run({"-o", Out("plain.dib"), "-t", "ABC"}), 0);
    EXPECT_TRUE(platetest::ReadFile(Out("plain.dib")).starts_with("BM"));

    ASSERT_EQ(Run({"-o", Out("g4.dib"), "-t", "ABC", "-cmp", "g4"}), 0);
    EXPECT_EQ(Read("g4.dib").compression, 4);
    ASSERT_EQ(Run({"-o", Out("pb.tif"), "-t", "ABC", "-cmp", "PB"}), 0);
    EXPECT_EQ(Read("pb.tif").compression, 32773);
    ASSERT_EQ(Run({"-o", Out("none.dib"), "-t", "ABC", "-cmp", "None"}), 0);
    EXPECT_EQ(Read("none.dib").compression, 1);

    ASSERT_EQ(Run({"-o", Out("sized"), "-t", "ABC", "-s", "50", "20", "-r", "300", "300"}), 0);
    const Picture sized = Read("sized.TIF");
    EXPECT_EQ(sized.width, 591u);
    EXPECT_EQ(sized.height, 236u);
}

// The output name is split into folder, name and extension and joined
// again, an empty extension becoming "TIF"; a name ending in a dot has the
// extension "." and is written as it stands, in the DIB file format.
TEST_F(RunTest, OutputNamesFromTheirParts) {
    std::filesystem::create_directory(Out("sub"));
    const struct {
        std::string given, written;
        bool tiff;
    } cases[] = {{"plain", "plain.TIF", true},
                 {"dotted.", "dotted.", false},
                 {".tif", ".tif", true},
                 {"sub/.x", "sub/.x", false},
                 {"sub/", "sub/.TIF", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_EQ(Run({"-o", Out(c.given), "-t", "ABC"}), 0) << Log();
        EXPECT_FALSE(Contains(Log(), "Failed to create tmpName"));
        EXPECT_TRUE(Contains(Log(), "to write " + Out(c.written) + "\r\n"));
        ASSERT_TRUE(Exists(c.written));
        EXPECT_EQ(platetest::ReadFile(Out(c.written)).starts_with("BM"), !c.tiff);
    }
    EXPECT_FALSE(Exists("dotted.TIF"));
}

TEST_F(RunTest, ArgumentFailures) {
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {{{"-t", "ABC"}, "no -o"},
                 {{"-t", "ABC", "-o"}, "-o without its value"},
                 {{"-o", "x", "-cmp", "xyz"}, "unknown compression"},
                 {{"-o", "x", "-ro", "1", "2"}, "-ro"},
                 {{"-o", "x", "-h"}, "-h"},
                 {{"/o", "x", "-t", "ABC"}, "/o"},
                 {{"-o", "x", "-t", "-ABC"}, "a text met as an option"},
                 {{"-o", "x", "-t", "ABC", "-neg", "2"}, "-neg 2"},
                 {{"-o", "x", "-pr", Out("none.txt")}, "a missing argument file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::string err;
        EXPECT_EQ(RunChild(c.args, &err), 1);
        // The log holds the usage and one closing line; nothing goes to the
        // screen.
        EXPECT_EQ(err, "");
        const std::string log = Log();
        EXPECT_TRUE(log.starts_with("USAGE:\r\n"));
        EXPECT_TRUE(log.ends_with("\r\nFailed to process Arguments\r\n"));
        EXPECT_EQ(log.find("Failed to process Arguments"), log.rfind("Failed to process Arguments"))
            << log;
        ExpectCrLf(log);
    }
}

// The usage lists each option of the table once, none that the parser
// refuses, and the defaults the run takes.
TEST_F(RunTest, UsageListsTheOptionsThatWork) {
    EXPECT_EQ(Run({}), 1);
    const std::string log = Log();
    std::vector<std::string> listed;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find("\r\n", at);
        const std::string line = log.substr(at, end - at);
        at = end + 2;
        if (line.starts_with("-")) listed.push_back(line.substr(0, line.find_first_of(" \t")));
    }
    std::vector<std::string> table;
    for (const barcode::OptionRow& row : barcode::kOptionTable)
        table.push_back(row.name);
    std::sort(listed.begin(), listed.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(listed, table);
    EXPECT_TRUE(log.starts_with("USAGE:\r\n      barcode -o outFile  -t message [-s width height] "
                                "[-r resolution] [-bgain pc] \r\n\r\nMandatory switches:\r\n"
                                "-o   outFile      This is the name of the output .TIF or .DIB.\r\n"
                                "                  TIF is assumed if no extension given\r\n\r\n"
                                "Optional switches:\r\n-t\tmessage\t"))
        << log;
    EXPECT_FALSE(Contains(log, "barcode -h"));
    EXPECT_TRUE(Contains(log, "The point size of the text - default is 10\r\n"));
    EXPECT_TRUE(Contains(log, "pb|g4|lzw|none"));
}

TEST_F(RunTest, ArgumentFileGivesTheText) {
    platetest::WriteFile(Out("args.txt"), "-t \"TWO WORDS\"\n-o " + Out("words") + "\n");
    ASSERT_EQ(Run({"-pr", Out("args.txt")}), 0);
    const Picture p = Read("words.TIF");
    EXPECT_EQ(bctest::ZxingRead(p, false, true), "TWO WORDS");
}

namespace {
// What the log holds after the drawing.
std::string AfterDrawing(const std::string& log) {
    const std::string mark = " to process data\r\n";
    const size_t at = log.find(mark);
    return at == std::string::npos ? log : log.substr(at + mark.size());
}
} // namespace

// A save that fails is one line of the log after the saver's own, leaves
// no file, and never removes a folder that bears the output's name, empty
// or not, whatever the output's type.
TEST_F(RunTest, SaveFailuresAreOneLineAndLeaveNoFile) {
    namespace fs = std::filesystem;
    fs::create_directories(Out("empty.tif"));
    fs::create_directories(Out("empty.png"));
    fs::create_directories(Out("empty.dib"));
    fs::create_directories(Out("full.tif"));
    platetest::WriteFile(Out("full.tif/inside"), "kept");
    for (const char* output : {"missing/out.tif", "missing/out.png", "missing/out.dib", "empty.tif",
                               "empty.png", "empty.dib", "full.tif"}) {
        SCOPED_TRACE(output);
        std::string err;
        EXPECT_EQ(RunChild({"-o", Out(output), "-t", "ABC"}, &err), 2);
        EXPECT_EQ(AfterDrawing(Log()),
                  "SaveDIB Failed for " + Out(output) + "\r\nglyphtry finished\r\n");
        EXPECT_EQ(err, "");
    }
    EXPECT_FALSE(Exists("missing"));
    for (const char* kept : {"empty.tif", "empty.png", "empty.dib", "full.tif"})
        EXPECT_TRUE(fs::is_directory(Out(kept))) << kept;
    EXPECT_EQ(platetest::ReadFile(Out("full.tif/inside")), "kept");
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_TRUE(entry.path().filename() == "bar.log" || fs::is_directory(entry.path()))
            << entry.path();
}

// LZW is asked for by name but the saver refuses it: its message is a line
// of its own before the save failure, and no file is left.
TEST_F(RunTest, LzwCompressionIsRefusedBySaving) {
    for (const char* name : {"lzw", "LZW", "Lzw"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Run({"-o", Out("lzw.tif"), "-t", "ABC", "-cmp", name}), 2);
        const std::string log = Log();
        EXPECT_EQ(AfterDrawing(log),
                  "SaveDIB Unsupported DIB Save format 05\r\nSaveDIB Failed for " + Out("lzw.tif") +
                      "\r\nglyphtry finished\r\n");
        ExpectCrLf(log);
        EXPECT_FALSE(Exists("lzw.tif"));
    }
}

// Every output is the user's file: PNG, TIFF and DIB alike take the
// permissions the umask leaves.
TEST_F(RunTest, OutputsFollowTheUmask) {
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
        for (const char* ext : {"png", "tif", "dib"}) {
            SCOPED_TRACE(std::string(ext) + " umask " + std::to_string(mask));
            const std::string name = "m" + std::to_string(mask) + "." + ext;
            const mode_t old = ::umask(mask);
            const int rc = Run({"-o", Out(name), "-t", "ABC"});
            ::umask(old);
            ASSERT_EQ(rc, 0);
            struct stat st {};
            ASSERT_EQ(::stat(Out(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        }
    }
}

// The layout is sized from the y resolution: whatever the x resolution,
// the image has the pixels of the y resolution on both axes (here without
// text to the right of the bars, whose gap alone takes x), turned or not.
TEST_F(RunTest, LayoutIsSizedFromTheYResolution) {
    const struct {
        const char* name;
        std::vector<std::string> xy, same; // -r values
        std::vector<std::string> more;
    } cases[] = {
        {"wide", {"1200", "600"}, {"600", "600"}, {}},
        {"tall", {"600", "1200"}, {"1200", "1200"}, {}},
        {"turned", {"600", "1200"}, {"1200", "1200"}, {"-tr", "90"}},
        {"code128", {"2400", "600"}, {"600", "600"}, {"-code128"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mixed = std::string(c.name) + "_mixed";
        const std::string square = std::string(c.name) + "_square";
        for (const auto& [name, r] : {std::pair{mixed, c.xy}, std::pair{square, c.same}}) {
            std::vector<std::string> args{"-o", Out(name), "-t", "ABC", "-r", r[0], r[1]};
            args.insert(args.end(), c.more.begin(), c.more.end());
            ASSERT_EQ(Run(args), 0) << Log();
        }
        const Picture a = Read(mixed + ".TIF");
        const Picture b = Read(square + ".TIF");
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        size_t differ = 0;
        for (uint32_t y = 0; y < a.height; ++y)
            for (uint32_t x = 0; x < a.width; ++x)
                differ += a.bit(x, y) != b.bit(x, y);
        EXPECT_EQ(differ, 0u);
    }
    // To the right of the bars, the gap is 6.35 mm at the x resolution.
    ASSERT_EQ(Run({"-o", Out("gap1200"), "-t", "ABC", "-r", "1200", "600", "-linear", "1"}), 0);
    ASSERT_EQ(Run({"-o", Out("gap600"), "-t", "ABC", "-r", "600", "600", "-linear", "1"}), 0);
    EXPECT_GT(Read("gap1200.TIF").width, Read("gap600.TIF").width);
}

TEST_F(RunTest, DrawingFailures) {
    // Lower case cannot be coded in Code 39; the old file of that name goes.
    platetest::WriteFile(Out("lower.TIF"), "old");
    EXPECT_EQ(Run({"-o", Out("lower"), "-t", "abc"}), 1);
    std::string log = Log();
    EXPECT_FALSE(Contains(log, "CreateCodeStr")) << "the encoder reports to the debug print only";
    EXPECT_TRUE(Contains(log, "BarCodeInDIB ERROR: Failed to create barcode string\r\n"));
    EXPECT_TRUE(log.ends_with("TextInDIB Failed\r\n"));
    EXPECT_FALSE(Exists("lower.TIF"));

    // At 200 dpi the module width rounds down to nothing.
    EXPECT_EQ(Run({"-o", Out("low"), "-t", "ABC", "-r", "200", "200"}), 1);
    log = Log();
    EXPECT_TRUE(Contains(log, "BarCodeInDIB ERROR: module width is 0: at 200 dpi the bars of 6 "
                              "points are 17 pixels for 24 modules"))
        << log;
    EXPECT_TRUE(log.ends_with("TextInDIB Failed\r\n"));
    EXPECT_FALSE(Exists("low.TIF"));

    EXPECT_EQ(Run({"-o", Out("none")}), 1);
    EXPECT_TRUE(
        Log().ends_with("Neither text [-t] or name [-f] contained codeable information\r\n"));
}

TEST_F(RunTest, FailedCodeCutDrawsCodeErrorAndFails) {
    EXPECT_EQ(Run({"-o", Out("short"), "-f", "short.tif", "-r", "300", "300", "-pbar", "20"}), 1);
    const std::string log = Log();
    EXPECT_TRUE(Contains(log, "Failed to extract code from file name \"short.tif\", invalid code "
                              "length = 8, trail chars 4+3, file name is too short.\r\n"));
    EXPECT_TRUE(log.ends_with("glyphtry finished\r\n"));
    const Picture p = Read("short.TIF");
    EXPECT_EQ(bctest::ZbarRead(p, false), "CODE ERROR 0");
}

// Numbers far out of range fail the run with a log line, never a crash.
TEST_F(RunTest, OutOfRangeNumbers) {
    const struct {
        std::vector<std::string> args;
        int rc;
        const char* line;
    } cases[] = {
        {{"-r", "1e300", "1e300"}, 1, "Failed to create DIB Info\r\n"},
        {{"-s", "1e5", "1e5"}, 1, "Failed to create DIB Info\r\n"},
        {{"-s", "-5", "5"}, 1, "Failed to create DIB Info\r\n"},
        {{"-p", "100000"}, 1, "BarCodeInDIB ERROR: Failed to create font\r\n"},
        {{"-p", "0"}, 1, "BarCodeInDIB ERROR: Failed to create font\r\n"},
        {{"-p", "0", "-pbar", "20"}, 1, "BarCodeInDIB ERROR: Failed to create font\r\n"},
        {{"-pbar", "-3"}, 1, "module width is 0: bars of -3 points have no width"},
        {{"-pbar", "2000000"}, 1, "BarCodeInDIB ERROR: barcode too large\r\n"},
        // Negative margins (millimetres) clip the drawing; margins that
        // leave no image at all fail.
        {{"-margins", "-1", "0", "0", "0"}, 0, nullptr},
        {{"-margins", "-4", "-2", "-1", "-1"}, 0, nullptr},
        {{"-margins", "-2000000", "0", "0", "0"}, 1, "Failed to create DIB section\r\n"},
        {{"-r", "300", "300", "-pbar", "20", "-bgain", "2147483647", "-tr", "45"}, 0, nullptr},
        {{"-r", "300", "300", "-pbar", "20", "-bgain", "-500"}, 0, nullptr},
        {{"-r", "300", "300", "-pbar", "20", "-bgain", "99", "-tr", "45"}, 0, nullptr},
        {{"-r", "300", "300", "-pbar", "20", "-tr", "nan"}, 0, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-o", Out("range"), "-t", "ABC"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(Run(args), c.rc);
        if (c.line) {
            EXPECT_TRUE(Contains(Log(), c.line)) << Log();
        }
    }
}

TEST(Geometry, SizesAtTheDefaults) {
    const Drawn d = Draw("ABC", false, 2540);
    ASSERT_EQ(d.ok, 1);
    EXPECT_FALSE(d.layout.face.empty());
    EXPECT_EQ(d.layout.fontHeight, 211);
    EXPECT_EQ(d.layout.moduleWidth, 8);
    // The asterisk starts with a narrow bar and a wide space.
    for (int x = 0; x < 8; ++x)
        EXPECT_TRUE(d.bit(x, 0)) << x;
    for (int x = 8; x < 24; ++x)
        EXPECT_FALSE(d.bit(x, 0)) << x;
    EXPECT_TRUE(d.bit(24, 0));
    // Without a size: the turned extent rounded up to 32 pixels.
    EXPECT_EQ(d.width() % 32, 0);
    EXPECT_GE(d.width(), d.layout.barcodeWidth);
    EXPECT_LT(d.width(), d.layout.barcodeWidth + 32);
}

TEST(Geometry, BarPointSize) {
    barcode::BarcodeOptions options;
    options.barPoints = 20;
    EXPECT_EQ(Draw("ABC", false, 2540, 0, options).layout.moduleWidth, 29);
    EXPECT_EQ(Draw("Ab", true, 2540, 0, options).layout.moduleWidth, 32);
}

TEST_F(RunTest, BlackGainWidensBarsOnly) {
    ASSERT_EQ(Run({"-o", Out("gain"), "-t", "ABC", "-r", "1200", "1200", "-bgain", "50"}), 0);
    const Picture p = Read("gain.TIF");
    // Modules of 4 pixels: the first bar is 6 wide, the next still starts at 12.
    for (uint32_t x = 0; x < 6; ++x)
        EXPECT_TRUE(p.bit(x, 0)) << x;
    for (uint32_t x = 6; x < 12; ++x)
        EXPECT_FALSE(p.bit(x, 0)) << x;
    EXPECT_TRUE(p.bit(12, 0));
}

TEST(Geometry, LinearTextRightOfTheBars) {
    barcode::BarcodeOptions options;
    options.linear = true;
    const Drawn d = Draw("ABC", false, 2540, 0, options);
    ASSERT_EQ(d.ok, 1);
    const int32_t textLeft = d.layout.barcodeWidth + static_cast<int32_t>(std::lround(100 * 6.35));
    // The last bar ends one module and its gap before the barcode's width.
    const int32_t barsEnd = d.layout.barcodeWidth - d.layout.moduleWidth;
    EXPECT_TRUE(d.bit(barsEnd - 1, 0));
    bool inkBefore = false, inkAfter = false;
    for (int32_t y = 0; y < d.rows(); ++y) {
        for (int32_t x = barsEnd; x < textLeft; ++x)
            inkBefore |= d.bit(x, y);
        for (int32_t x = textLeft; x < textLeft + d.layout.textHeight && x < d.width(); ++x)
            inkAfter |= d.bit(x, y);
    }
    EXPECT_FALSE(inkBefore);
    EXPECT_TRUE(inkAfter);
}

TEST_F(RunTest, NegativeIsTheComplement) {
    const std::vector<std::string> common{"-t",       "ABC", "-r", "300", "300", "-pbar", "20",
                                          "-margins", "5",   "3",  "4",   "2",   "-tr",   "30"};
    auto args = common;
    args.insert(args.end(), {"-o", Out("pos")});
    ASSERT_EQ(Run(args), 0);
    args.insert(args.end(), {"-neg", "1"});
    args[args.size() - 3] = Out("neg");
    ASSERT_EQ(Run(args), 0);
    const Picture pos = Read("pos.TIF"), neg = Read("neg.TIF");
    ASSERT_EQ(pos.width, neg.width);
    ASSERT_EQ(pos.height, neg.height);
    size_t differing = 0;
    for (size_t i = 0; i < pos.bits.size(); ++i)
        differing += pos.bits[i] != neg.bits[i];
    EXPECT_EQ(differing, pos.bits.size());
    EXPECT_TRUE(neg.bit(0, 0)); // a margin pixel
    // Margins of 5 and 4 mm on the sides: the width is a multiple of 32 plus both.
    EXPECT_EQ((pos.width - 59 - 47) % 32, 0u);
}

// Quarter turns move the bars as a whole: each pixel of the upright bars is
// found where the turn puts it, and the image takes the turned size.
TEST(Geometry, QuarterTurns) {
    const Drawn upright = Draw("AB", false, 600);
    ASSERT_EQ(upright.ok, 1);
    const int32_t bw = upright.layout.barcodeWidth, bh = upright.layout.barHeight;
    for (int32_t rotation : {900, 1800, 2700}) {
        SCOPED_TRACE(rotation);
        const Drawn turned = Draw("AB", false, 600, rotation);
        ASSERT_EQ(turned.ok, 1);
        const int32_t ox = turned.layout.originX, oy = turned.layout.originY;
        if (rotation != 1800) {
            EXPECT_EQ(turned.width() % 32, 0);
            EXPECT_GE(turned.width(), upright.rows());
            EXPECT_GE(turned.rows(), bw);
        } else {
            EXPECT_EQ(turned.width(), upright.width());
            EXPECT_EQ(turned.rows(), upright.rows());
        }
        int mismatches = 0, clipped = 0;
        for (int32_t y = 0; y < bh; ++y) {
            for (int32_t x = 0; x < bw; ++x) {
                int32_t tx = 0, ty = 0;
                if (rotation == 900) {
                    tx = ox + y;
                    ty = oy - x;
                } else if (rotation == 1800) {
                    tx = ox - x;
                    ty = oy - y;
                } else {
                    tx = ox - y;
                    ty = oy + x;
                }
                // The extent is its size without the far edge's pixel, so
                // the one line of pixels that turns onto that edge is clipped.
                if (tx < 0 || ty < 0 || tx >= turned.width() || ty >= turned.rows()) {
                    ++clipped;
                    continue;
                }
                mismatches += upright.bit(x, y) != turned.bit(tx, ty);
            }
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_LE(clipped, std::max(bw, bh));
    }
}

// A given size is used as it is: a drawing larger than it is clipped to
// it, its first bar still at the top left corner.
TEST(Geometry, GivenSizeIsUsedAsItIs) {
    const double dpmm = 300 / 25.4;
    const double dotsPerMm[2] = {dpmm, dpmm};
    const struct { int32_t width, height; } cases[] = {{40, 30}, {256, 200}, {256, 60}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        dib::BITMAPINFO* info = CreateDIBInfo(c.width, -c.height, 1, 11811, 11811);
        std::shared_ptr<KxDIBPrivT> dib(CreateKxDIB(info, nullptr, nullptr), DisposeKxDIB);
        DisposeDIBInfo(info);
        barcode::BarcodeOptions options;
        options.barPoints = 20;
        EXPECT_EQ(barcode::BarCodeInDIB(nullptr, dib.get(), true, "Ab", 6, 0, 0, nullptr, nullptr,
                                        0, true, true, &options, dotsPerMm),
                  1);
        EXPECT_EQ(dib->bmi.bmiHeader.biWidth, c.width);
        EXPECT_EQ(dib->bmi.bmiHeader.biHeight, -c.height);
        ASSERT_NE(dib->hBitmap, nullptr);
        EXPECT_TRUE(dib->hBitmap->scanLine(0)[0] & 0x80);
    }
}
