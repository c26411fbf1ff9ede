// Banners: the renderer's command file, the renderer call and its wait, the
// banner message and resolution text, and banner images placed
// and stitched. A small script stands in for the renderer: it keeps a copy
// of each command file, fails or waits for a gate file as told, and copies a
// prepared TIFF to the "-o" file.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/sync.h"
#include "ptbanner_engine.h"
#include "ptlayout_fixture.h"

namespace ptlayouttest {
namespace {

// Runs the banner code against a typeblit that the tests control and compares command files,
// message texts and placed images with the expected ones. BannerTest puts the script first on
// PATH; its tests call CreateCommand or CreateBannerText and read back the copies kept under seen.
// MessageTest adds a prepared area, and PlacedBannerTest goes through ptPrepareExpose to the
// stitched bytes. RealRendererTest swaps the script for the built program and reads its record
// file. The fixtures steer the renderer through environment variables, so each TearDown must undo
// them.
const char kRenderer[] = R"SH(#!/bin/sh
cmd="$2"
n=0
while [ -e "$TB_SEEN/seen$n.cmd" ]; do n=$((n+1)); done
cp "$cmd" "$TB_SEEN/seen$n.cmd"
pwd > "$TB_SEEN/cwd$n"
if [ -n "$TB_NICE" ]; then
  i=0
  while [ "$(nice)" != -10 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
  nice > "$TB_SEEN/nice$n"
fi
if [ -n "$TYPEBLIT_GATE" ]; then while [ ! -e "$TYPEBLIT_GATE" ]; do sleep 0.05; done; fi
if [ -n "$TYPEBLIT_EXIT" ]; then exit "$TYPEBLIT_EXIT"; fi
out=$(sed -n 's/^-o "\(.*\)" \r*$/\1/p' "$cmd")
cp "$TB_IMAGE" "$out"
)SH";

// Binary mode keeps the CR CR LF line ends as written. A file that cannot be opened gives an empty
// string, so a missing copy shows up as a failed comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of a quoted option in a command file, read back with the
// escape rule; empty when missing.
std::vector<std::string> quoted_values(const std::string& file, const std::string& option) {
    std::vector<std::string> out;
    const std::string start = option + " \"";
    for (std::size_t at = file.find(start); at != std::string::npos;
         at = file.find(start, at + 1)) {
        // An option counts only at the start of a line. In a text such as a" -o "x the inner -o
        // stands in the middle of the -t line and is passed over.
        if (at != 0 && file[at - 1] != '\n') continue;
        std::string v;
        std::size_t i = at + start.size();
        for (; i < file.size() && file[i] != '"'; ++i) {
            // The backslash is dropped and the character after it taken as it stands, so an
            // escaped quote does not end the value.
            if (file[i] == '\\' && i + 1 < file.size()) ++i;
            v += file[i];
        }
        out.push_back(v);
    }
    return out;
}

class BannerTest : public LayoutTest {
protected:
    // The base SetUp runs first because the folders are made below root_. bin goes in front of the
    // old PATH, so a typeblit installed elsewhere is not picked. The two TYPEBLIT variables are
    // cleared in case the shell that started the tests has them set.
    void SetUp() override {
        LayoutTest::SetUp();
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "seen");
        const fs::path script = root_ / "bin" / "typeblit";
        // The script takes its second argument as the command file because it is started as
        // typeblit -pr and the file name. Its copies go to the first free number, so seen(0) is
        // the first call of a test. It must be made executable next, or it could not be run.
        std::ofstream(script) << kRenderer;
        ::chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
        setenv("TB_SEEN", (root_ / "seen").c_str(), 1);
        unsetenv("TYPEBLIT_EXIT");
        unsetenv("TYPEBLIT_GATE");
    }
    // The environment belongs to the whole process and would carry over into the next test, so
    // PATH goes back to the saved value and the renderer's variables are removed.
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("TB_SEEN");
        unsetenv("TB_IMAGE");
        unsetenv("TB_NICE");
        unsetenv("TYPEBLIT_EXIT");
        unsetenv("TYPEBLIT_GATE");
        LayoutTest::TearDown();
    }
    std::string seen(int n) {
        return read_file(root_ / "seen" / ("seen" + std::to_string(n) + ".cmd"));
    }
    // The picture the renderer hands back.
    void rendered(const Picture& p) { setenv("TB_IMAGE", image("rendered.tif", p).c_str(), 1); }
    fs::path tmp() const { return root_ / "data" / "tmp"; }

    std::string old_path_;
};

// A zeroed record for a one-bit, one-plane target at 1200 dpi, which the tests change field by
// field. With photometric 1 the command file is expected to hold -invert; the RGB case with
// photometric 2 expects none.
BannerInfo Bilevel() {
    BannerInfo b{};
    b.planes = 1;
    b.samples = 1;
    b.photometric = 1;
    b.bitsPerSample = 1;
    b.xRes = b.yRes = 1200;
    return b;
}

TEST_F(BannerTest, CommandFileLines) {
    // Strings in has must be found and those in hasNot must not; startsWith pins the beginning. An
    // empty startsWith compares zero characters and so fits any file.
    struct Case {
        const char* what;
        BannerInfo banner;
        const char* tmpFormat;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
        std::string startsWith;
    };
    BannerInfo wrapClip{};
    wrapClip.flags = kBannerNoWrap | kBannerClip;
    BannerInfo grey = Bilevel();
    grey.bitsPerSample = 8;
    BannerInfo rgb = Bilevel();
    rgb.photometric = 2;
    rgb.samples = 3;
    rgb.planes = 3;
    rgb.bitsPerSample = 8;
    // Copied from rgb after its fields are set, so it keeps 8 bits per sample. With one plane it
    // expects the plane format pixel, where rgb with three expects plane.
    BannerInfo cmyk = rgb;
    cmyk.photometric = 5;
    cmyk.samples = 4;
    cmyk.planes = 1;
    BannerInfo over{};
    over.imageName = "/jobs/page one.tif";
    const Case cases[] = {
        {"no wrap and clip with the default compression",
         wrapClip,
         "",
         {},
         {},
         "-nowrap \r\r\n-clip \r\r\n-cmp g4 \r\r\n"},
        {"the temporary format", BannerInfo{}, "lzw", {}, {"-nowrap", "-clip"}, "-cmp lzw \r\r\n"},
        {"a bilevel target",
         Bilevel(),
         "",
         {"-colourvalue -1\r\r\n-invert \r\r\n-planeformat pixel \r\r\n"},
         {"-colourformat"},
         ""},
        {"an 8-bit grey target",
         grey,
         "",
         {"-colourvalue -1\r\r\n-invert \r\r\n-colourformat MONO \r\r\n-planeformat pixel \r\r\n"},
         {},
         ""},
        {"an RGB target in planes",
         rgb,
         "",
         {"-colourvalue -1\r\r\n-colourformat RGB \r\r\n-planeformat plane \r\r\n"},
         {"-invert"},
         ""},
        {"a CMYK target", cmyk, "", {"-colourformat CMYK \r\r\n-planeformat pixel \r\r\n"}, {}, ""},
        {"no target format", BannerInfo{}, "", {}, {"-colourvalue", "-planeformat"}, ""},
        {"a new image",
         Bilevel(),
         "",
         {"-r 1200.000000 1200.000000 \r\r\n-tr 0.000000 \r\r\n"},
         {"-i "},
         ""},
        {"drawn over an image",
         over,
         "",
         {"-i \"/jobs/page one.tif\" \r\r\n"},
         {"-r ", "-tr "},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The configuration is written afresh with the case's temporary format, and PtResetConfig
        // comes after it so that the new file is the one read. Where the format is empty, -cmp g4
        // is expected.
        std::ofstream(root_ / "home" / "PLOTTER.CFG", std::ios::binary)
            << "PLATERUN_TMPDIR  tmp\r\nPLATERUN_TMPFMT  " << c.tmpFormat << "\r\n";
        PtResetConfig();
        BannerInfo b = c.banner;
        BannerCommand cmd{};
        ASSERT_EQ(CreateCommand(&b, &cmd), 0);
        const std::string file = read_file(cmd.commandFile);
        for (const std::string& s : c.has)
            EXPECT_NE(file.find(s), std::string::npos) << file;
        for (const std::string& s : c.hasNot)
            EXPECT_EQ(file.find(s), std::string::npos) << file;
        EXPECT_EQ(file.compare(0, c.startsWith.size(), c.startsWith), 0) << file;
        // Every line ends with CR CR LF.
        for (std::size_t at = file.find('\n'); at != std::string::npos;
             at = file.find('\n', at + 1))
            EXPECT_TRUE(at >= 2 && file.compare(at - 2, 2, "\r\r") == 0);
        DisposeCmd(&cmd);
    }
}

// Compares the file as a whole, which fixes the order of its lines. The fields for a target format
// stay zero, so no colour lines are expected. Each backslash in the text is doubled; left single,
// the one at the end would escape the closing quote.
TEST_F(BannerTest, AWholeCommandFile) {
    BannerInfo b{};
    b.flags = kBannerNoWrap;
    b.pointSize = 12;
    b.offset[0] = 1.5;
    b.offset[1] = 2;
    b.box[0] = 0;
    b.box[1] = 3;
    b.box[2] = 40;
    b.box[3] = 5.25;
    b.xRes = 2400;
    b.yRes = 1200;
    b.rotation = 180;
    char text[] = "Job \\one\\";
    b.text = text;
    BannerCommand cmd{};
    ASSERT_EQ(CreateCommand(&b, &cmd), 0);
    const std::string image = (tmp() / "bannerImg0.tmp").string();
    EXPECT_EQ(read_file(cmd.commandFile),
              "-nowrap \r\r\n-cmp g4 \r\r\n-o \"" + image +
                  "\" \r\r\n-r 2400.000000 1200.000000 \r\r\n-tr 180.000000 \r\r\n-p 12 \r\r\n"
                  "-ro 1.500000 2.000000 \r\r\n-box 0.000000 3.000000 40.000000 5.250000 \r\r\n"
                  "-t \"Job \\\\one\\\\\" \r\r\n");
    EXPECT_EQ(fs::path(cmd.commandFile).filename(), "bannercmd0.tmp");
    EXPECT_EQ(std::string(cmd.commandLine), "typeblit -pr " + std::string(cmd.commandFile));

    // A second command file while the first exists takes the next name.
    BannerCommand second{};
    ASSERT_EQ(CreateCommand(&b, &second), 0);
    EXPECT_EQ(fs::path(second.commandFile).filename(), "bannercmd1.tmp");
    const std::string first = cmd.commandFile;
    DisposeCmd(&cmd);
    EXPECT_FALSE(fs::exists(first));
    DisposeCmd(&second);
    b.text = nullptr;
}

// Without escaping, this text would close the -t value and begin a second -o with another output
// name. One value each for -t and -o shows that it stayed a single text.
TEST_F(BannerTest, QuotesInTheTextStayInsideIt) {
    rendered(MakePicture(16, 4, 1));
    BannerInfo b = Bilevel();
    char text[] = "a\" -o \"x";
    b.text = text;
    BannerCommand* cmd = nullptr;
    ASSERT_EQ(CreateBannerText(&b, &cmd), 0);
    const std::string file = seen(0);
    EXPECT_EQ(quoted_values(file, "-t"), std::vector<std::string>{"a\" -o \"x"});
    EXPECT_EQ(quoted_values(file, "-o"), std::vector<std::string>{cmd->imageFile});
    EXPECT_TRUE(fs::exists(cmd->imageFile));
    // The renderer ran in the home folder.
    EXPECT_EQ(read_file(root_ / "seen" / "cwd0"), (root_ / "home").string() + "\n");
    // Copied because cmd, and the name within it, must not be used after FreeCmd.
    const std::string commandFile = cmd->commandFile;
    FreeCmd(cmd);
    EXPECT_FALSE(fs::exists(commandFile));
    b.text = nullptr;
}

// The renderer runs in the high priority class: nice -10 on this system.
TEST_F(BannerTest, RendererRunsAtHighPriority) {
    if (::geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
    rendered(MakePicture(16, 4, 1));
    // Makes the script wait until its priority is -10 before it notes it, up to 200 times 0.05
    // seconds, or about 10 seconds. A single look could come before the priority has been raised.
    setenv("TB_NICE", "1", 1);
    BannerInfo b = Bilevel();
    BannerCommand* cmd = nullptr;
    ASSERT_EQ(CreateBannerText(&b, &cmd), 0) << log_.lines();
    EXPECT_EQ(read_file(root_ / "seen" / "nice0"), "-10\n");
    FreeCmd(cmd);
}

// Two causes share the return value 20, a renderer that exits with 3 and a missing PLOTHOME, so
// the log lines are what tells them apart.
TEST_F(BannerTest, RendererFailures) {
    setenv("TYPEBLIT_EXIT", "3", 1);
    {
        BannerInfo b = Bilevel();
        BannerCommand* cmd = nullptr;
        EXPECT_EQ(CreateBannerText(&b, &cmd), 20);
        EXPECT_EQ(cmd, nullptr);
        EXPECT_TRUE(log_.has("CreateBannerText ERROR: typeblit returned error code 3"))
            << log_.lines();
        // No command file is left behind.
        for (const auto& entry : fs::directory_iterator(tmp()))
            EXPECT_EQ(entry.path().filename().string().find("bannercmd"), std::string::npos);
    }
    unsetenv("TYPEBLIT_EXIT");
    unsetenv("PLOTHOME");
    BannerInfo b = Bilevel();
    BannerCommand* cmd = nullptr;
    EXPECT_EQ(CreateBannerText(&b, &cmd), 20);
    EXPECT_TRUE(log_.has("CreateCommand ERROR: PLOTHOME environment variable undefined"));
}

// The command file is opened before its lines are composed: one that cannot
// be opened (its folder is gone) fails with 1001 before the temporary format
// is read, and no command file is left behind.
TEST_F(BannerTest, ACommandFileThatCannotBeOpenedStopsFirst) {
    BannerInfo b = Bilevel();
    std::string folder;
    ASSERT_EQ(GetTmpDir(folder), 1); // the configuration is read, the folder made
    // Removed after GetTmpDir has run, as that call makes the folder. The check at the end that it
    // is still absent shows that it is not made a second time.
    fs::remove_all(tmp());
    BannerCommand* cmd = nullptr;
    EXPECT_EQ(CreateBannerText(&b, &cmd), 1001);
    EXPECT_EQ(cmd, nullptr);
    EXPECT_TRUE(log_.has("CreateCommand ERROR: Failed to open ")) << log_.lines();
    EXPECT_FALSE(log_.has("temporary files are compressed")) << log_.lines();
    EXPECT_FALSE(fs::exists(tmp()));
}

// The renderer is waited for until it ends: the kill event does not cut the
// wait short, and the banner it draws is used.
TEST_F(BannerTest, RendererIsWaitedForUntilItEnds) {
    rendered(MakePicture(16, 4, 1));
    const fs::path gate = root_ / "gate";
    setenv("TYPEBLIT_GATE", gate.c_str(), 1);
    // Set before the call, so the wait begins with the kill event already signalled; a wait that
    // watched it would come back at once.
    PtGlobalKill().set();
    // The gate opens once the renderer has its command file (or the call
    // has already come back).
    std::atomic<bool> returned{false};
    // The script copies its command file before it looks for the gate, so seen0.cmd proves that
    // the renderer is running. Should the call fail before that, returned ends the loop; without
    // it the join below would wait for good.
    std::thread opener([&] {
        while (!returned && !fs::exists(root_ / "seen" / "seen0.cmd"))
            plat::sleep_ms(10);
        std::ofstream(gate) << "open";
    });
    BannerInfo b = Bilevel();
    BannerCommand* cmd = nullptr;
    // EXPECT only records a failure. Leaving the test here would destroy opener while it can still
    // be joined, and that ends the program.
    EXPECT_EQ(CreateBannerText(&b, &cmd), 0) << log_.lines();
    returned = true;
    opener.join();
    // The event is global, so it is reset before the ASSERT below can leave the test and pass the
    // signal on to later ones.
    PtGlobalKill().reset();
    ASSERT_NE(cmd, nullptr);
    EXPECT_TRUE(fs::exists(cmd->imageFile));
    FreeCmd(cmd);
}

// A command file that cannot be deleted (here: already gone) is named in
// the log.
TEST_F(BannerTest, UndeletableCommandFileIsLogged) {
    BannerInfo b = Bilevel();
    BannerCommand cmd{};
    ASSERT_EQ(CreateCommand(&b, &cmd), 0);
    const std::string file = cmd.commandFile;
    // The file is taken away first, so DisposeCmd finds nothing to delete. The log text is
    // compared letter by letter, the capital A in FAiled included.
    fs::remove(file);
    DisposeCmd(&cmd);
    EXPECT_TRUE(log_.has("DisposeCmd WARNING: FAiled to delete " + file)) << log_.lines();
}

// FormatElapsed takes the starting tick. One that lies 10 ms ahead gives zero and not a huge
// unsigned difference; 1500 ms back gives 1.5 seconds and 90000 ms gives 1.5 minutes. The open
// last digit leaves room for time that passes between the two clock readings.
TEST_F(BannerTest, FormatElapsedPicksItsUnit) {
    const uint64_t now = plat::tick_count64();
    EXPECT_EQ(std::string(FormatElapsed(now + 10)), "0.00 milliseconds");
    const std::string secs = FormatElapsed(now - 1500);
    EXPECT_TRUE(std::regex_match(secs, std::regex(R"(1\.5\d seconds)"))) << secs;
    const std::string mins = FormatElapsed(now - 90000);
    EXPECT_TRUE(std::regex_match(mins, std::regex(R"(1\.5\d minutes)"))) << mins;
}

class MessageTest : public BannerTest {
protected:
    // One prepared area with one job image at 1200 dpi.
    ExposeParamBlock* area() {
        Picture p = MakePicture(16, 4, 1);
        p.dpi = 1200;
        job_ = image("job.tif", p);
        // EXPECT and not ASSERT, since the ASSERT macros return without a value and so cannot be
        // used in a function that returns one.
        EXPECT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
        EXPECT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 10, 10, nullptr), 0);
        EXPECT_EQ(imgrAddImage(1, 0, job_.c_str(), kPtImageFile, 0), 0);
        PtLayoutRunParams run;
        run.flags = kLayoutRunNoEngine;
        EXPECT_EQ(ptPrepareExpose(&run, nullptr, nullptr, nullptr), 0);
        return ptGetExposeList();
    }
    std::string job_;
};

// In the replacement $& stands for the matched character, so job.tif becomes job\.tif and its dot
// matches only a dot. The folder names in a path may hold other special characters.
std::string regex_escape(const std::string& s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// With kLayoutRunNoEngine the product, speed and power parts are left out, and the job text with
// them: the pattern begins at Expose and must match the whole message.
TEST_F(MessageTest, WithoutAnEngine) {
    ExposeParamBlock* e = area();
    struct Case {
        const char* what;
        uint32_t flags;
        const char* sep;
    };
    const Case cases[] = {
        {"lines", 0, "\r\n"},
        {"no wrap joins with two spaces", kBannerNoWrap, "  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BannerInfo b{};
        b.flags = c.flags;
        char job[] = "job text";
        b.text = job;
        PtLayoutRunParams run;
        run.flags = kLayoutRunNoEngine;
        char* text = nullptr;
        ASSERT_EQ(ptCreateBannerMessage(e, &b, &run, nullptr, &text), 0);
        // c.sep goes in as plain characters, a real CR LF or two spaces, which a regex matches as
        // they are. Date and time are checked by shape only, as they change from run to run.
        const std::string want =
            std::string(R"(Expose: \(Time = \d\d:\d\d:\d\d date = \d\d/\d\d/\d{4}\))") + c.sep +
            R"(File:\( Name= )" + regex_escape(job_) + R"(\))" + c.sep +
            R"(Resolution = 1200\.00 x 1200\.00 dpi )" + c.sep;
        EXPECT_TRUE(std::regex_match(std::string(text), std::regex(want))) << text;
        std::free(text);
        b.text = nullptr;
    }
}

// The run does not set kLayoutRunNoEngine, so the engine parts are expected: 250 shows as 250 Hz
// and 87.5 as 87.50%. With no calibration passed there is no Cal or Filter line.
TEST_F(MessageTest, WithTheEngineSections) {
    ExposeParamBlock* e = area();
    BannerInfo b{};
    char job[] = "job text";
    b.text = job;
    PtLayoutRunParams run;
    run.scanRate = 250;
    run.laserPower = 87.5f;
    char* text = nullptr;
    ASSERT_EQ(ptCreateBannerMessage(e, &b, &run, nullptr, &text), 0);
    // No engine answers here: its product is unknown.
    const std::string want =
        R"(Prod: Unknown  , job text\r\nExpose: \(Time = [^)]*\)\r\nFile:\( Name= )" +
        regex_escape(job_) +
        R"(\)\r\nResolution = 1200\.00 x 1200\.00 dpi ,  Speed =250 Hz\r\n)"
        R"(Power = 87\.50%,  )";
    EXPECT_TRUE(std::regex_match(std::string(text), std::regex(want))) << text;
    std::free(text);
    // Without a job text the product is followed by the exposure at once.
    b.text = nullptr;
    // The text, the separator before it and the line end after it drop out together, which leaves
    // Expose directly behind Unknown.
    ASSERT_EQ(ptCreateBannerMessage(e, &b, &run, nullptr, &text), 0);
    EXPECT_EQ(std::string(text).rfind("Prod: UnknownExpose: (", 0), 0u) << text;
    std::free(text);
}

// The part shown is the second and third field between commas, with the comma kept. An empty field
// still counts, so a,,c,d gives ,c and two commas alone give one; a text without a comma gives
// nothing.
TEST(BannerFilter, TheMiddleOfTheFilterTextIsShown) {
    const std::pair<const char*, const char*> cases[] = {
        {"a,b,c,d", "b,c"}, {"a,b,c,d,e", "b,c"}, {"a,b,c", "b,c"}, {"a,b", "b"}, {"a", ""},
        {"", ""},           {",,", ","},          {"a,,c,d", ",c"},
    };
    for (const auto& [filter, want] : cases)
        EXPECT_EQ(ptlayout::PtBannerFilterPart(filter), want) << filter;
}

TEST_F(MessageTest, ResolutionTexts) {
    struct Case {
        const char* what;
        uint32_t xn, xd, yn, yd;
        uint16_t unit;
        const char* want;
    };
    // Each fraction is divided out: 2400 / 2 shows as 1200.00. Unit 3 is divided by ten as well,
    // so 11811 / 100 = 118.11 per centimetre becomes 11.81 per millimetre. A zero denominator
    // replaces the number on its own axis only.
    const Case cases[] = {
        {"dots per inch", 1200, 1, 2400, 2, 2, "1200.00 x 1200.00 dpi"},
        {"no unit at all", 100, 1, 100, 1, 0, "100.00 x 100.00 units undefined"},
        {"no unit", 300, 1, 300, 1, 1, "300.00 x 300.00 dpi"},
        {"per centimetre shown per millimetre", 11811, 100, 11811, 100, 3, "11.81 x 11.81 dpmm"},
        {"a zero denominator", 1200, 0, 1200, 1, 2, "!!!Divisor == 0 x 1200.00 dpi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (root_ / (std::string(c.what) + ".tif")).string();
        ASSERT_TRUE(WriteRawResTiff(path, 8, 2, c.xn, c.xd, c.yn, c.yd, c.unit));
        KxImageT im = KxImageCreate([](uint32_t n) { return std::calloc(1, n); },
                                    [](void* p, uint32_t) { std::free(p); });
        ASSERT_EQ(KxImageOpen(im, path.c_str(), KX_IMAGE_READ, 0, 0), 0);
        // The directory reader may turn centimetres into inches: the
        // fractions and unit are set as the case has them.
        kxsup::tiff& t = KxImageGetHeader(im)->tif;
        t.xres = int32_t(c.xn);
        t.xres_div = int32_t(c.xd);
        t.yres = int32_t(c.yn);
        t.yres_div = int32_t(c.yd);
        t.res_unit = c.unit;
        EXPECT_EQ(std::string(ptGetResolutionText(im)), c.want);
        EXPECT_EQ(KxImageCloseHandle(im), 0);
    }
    EXPECT_EQ(std::string(ptGetResolutionText(nullptr)), "unknown");
}

class PlacedBannerTest : public BannerTest {};

TEST_F(PlacedBannerTest, BannerWindowsGetTheirRenderedImages) {
    const Picture banner = MakePicture(40, 12, 21);
    // The picture is sized to the banner windows: at ten pixels per millimetre, 1.3 to 5.2 mm
    // covers pixels 13 to 52, 40 in all, and 6.0 to 7.1 mm covers 60 to 71, which is 12.
    rendered(banner);
    ptSetStitchMode(kPtStitchBits);
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 9.9, 4.9, nullptr), 0);
    const std::string job = image("job.tif", MakePicture(100, 50, 3));
    ASSERT_EQ(imgrAddImage(1, 0, job.c_str(), kPtImageFile, 0), 0);
    BannerInfo* b = nullptr;
    ASSERT_EQ(ptAddWindow(kPtBannerWindow, 0, 0.0, 1.3, 6.0, 5.2, 7.1, nullptr), 0);
    ASSERT_EQ(ptGetBannerInfo(&b), 0);
    ASSERT_EQ(ptSetBannerText(b, "as given"), 0);
    b->flags = kBannerAsGiven;
    ASSERT_EQ(ptAddWindow(kPtBannerWindow, 1, 0.0, 10.0, 6.0, 13.9, 7.1, nullptr), 0);
    ASSERT_EQ(ptGetBannerInfo(&b), 0);
    ASSERT_EQ(ptSetBannerText(b, "composed"), 0);
    // This window lacks kBannerAsGiven, so its message is composed; kBannerNoWrap joins the parts
    // with two spaces, which the search below looks for.
    b->flags = kBannerNoWrap;
    PtLayoutRunParams run;
    run.flags = kLayoutRunNoEngine;
    ASSERT_EQ(ptPrepareExpose(&run, nullptr, nullptr, nullptr), 0);

    ExposeParamBlock* e = ptGetExposeList();
    EXPECT_EQ(e->windows, nullptr);
    std::vector<std::vector<int32_t>> placed;
    for (KxImageT im = e->images; im; im = ptNextImage(im)) {
        if (KxImageGetImageType(im) == KX_IMAGE_BLANK || KxImageGetName(im) == job) continue;
        // The script handed out copies of TB_IMAGE under new names. Entering each name with that
        // picture lets compose(e) find the pixels to compare with.
        pictures_[KxImageGetName(im)] = pictures_[std::getenv("TB_IMAGE")];
        placed.push_back({im->xOffset, im->yOffset, im->zOrder, ptImageGetCommsId(im)});
    }
    EXPECT_EQ(placed,
              (std::vector<std::vector<int32_t>>{{13, 60, 0, 0xFFFF}, {100, 60, 1, 0xFFFF}}));
    // The first kept its text; the second got the composed message.
    EXPECT_EQ(quoted_values(seen(0), "-t"), std::vector<std::string>{"as given"});
    const std::vector<std::string> second = quoted_values(seen(1), "-t");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].rfind("Expose: (Time = ", 0), 0u) << second[0];
    EXPECT_NE(second[0].find("  File:( Name= " + job + ")  Resolution = 254.00 x 254.00 dpi   "),
              std::string::npos)
        << second[0];
    // The box is written with the height before the width: the window is 7.1 - 6.0 = 1.1 mm high
    // and 13.9 - 10.0 = 3.9 mm wide.
    EXPECT_NE(seen(1).find("-box 0.000000 0.000000 1.100000 3.900000 \r\r\n"), std::string::npos);

    // The stream: the job image and each banner inside its own window,
    // nothing set anywhere else.
    int32_t rc = 0;
    // Read in pieces of 333 bytes, which need not end where a line ends, so the rest of a line has
    // to be carried over to the next read.
    const std::vector<uint8_t> got = read_stream(e, 333, &rc);
    EXPECT_EQ(rc, 2007);
    EXPECT_EQ(got, compose(e));
    const PtRect& d = e->dataArea;
    const uint32_t stride = uint32_t(d.x1 - d.x0 + 1 + 7) / 8;
    const auto inside = [](int32_t x, int32_t y, int32_t x0, int32_t y0, int32_t w, int32_t h) {
        return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
    };
    for (int32_t y = d.y0; y <= d.y1; ++y)
        for (int32_t x = d.x0; x <= d.x1; ++x) {
            // The leftmost pixel of a byte is its highest bit: 13 pixels from d.x0 is byte 1 with
            // the mask 0x80 >> 5 = 0x04.
            const bool on =
                got[std::size_t(y - d.y0) * stride + (x - d.x0) / 8] & (0x80 >> ((x - d.x0) % 8));
            if (on) {
                EXPECT_TRUE(inside(x, y, 0, 0, 100, 50) || inside(x, y, 13, 60, 40, 12) ||
                            inside(x, y, 100, 60, 40, 12))
                    << x << "," << y;
            }
        }
}

// No banner window is defined here, so the banner is the area's own and is drawn over the first
// image. The drawn picture replaces job in the list and takes over its place at 10, 20 and its
// comms id 3, while next stays.
TEST_F(PlacedBannerTest, AnOldStyleBannerTakesTheFirstImagesPlace) {
    const Picture over = MakePicture(100, 50, 22);
    rendered(over);
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 1.0, 2.0, 10.9, 6.9, nullptr), 0);
    ASSERT_EQ(ptAddWindow(2, 0, 0.0, 1.0, 10.0, 10.9, 14.9, nullptr), 0);
    const std::string job = image("job.tif", MakePicture(100, 50, 4));
    const std::string next = image("next.tif", MakePicture(100, 50, 5));
    ASSERT_EQ(imgrAddImage(1, 3, job.c_str(), kPtImageFile, 0), 0);
    ASSERT_EQ(imgrAddImage(2, 4, next.c_str(), kPtImageFile, 0), 0);
    BannerInfo* b = nullptr;
    ASSERT_EQ(ptGetBannerInfo(&b), 0);
    EXPECT_TRUE(log_.has("ptGetBannerInfo INFO: No banner window defined for banner parameters"));
    EXPECT_EQ(b, ptGetExposeList()->banner);
    PtLayoutRunParams run;
    run.flags = kLayoutRunNoEngine;
    ASSERT_EQ(ptPrepareExpose(&run, nullptr, nullptr, nullptr), 0);
    ExposeParamBlock* e = ptGetExposeList();
    KxImageT first = e->images;
    EXPECT_EQ(fs::path(KxImageGetName(first)).parent_path(), tmp());
    EXPECT_EQ(first->xOffset, 10);
    EXPECT_EQ(first->yOffset, 20);
    EXPECT_EQ(ptImageGetCommsId(first), 3);
    std::vector<std::string> names;
    for (KxImageT im = ptNextImage(first); im; im = ptNextImage(im))
        if (KxImageGetImageType(im) != KX_IMAGE_BLANK) names.push_back(KxImageGetName(im));
    EXPECT_EQ(names, std::vector<std::string>{next});
    EXPECT_EQ(quoted_values(seen(0), "-i"), std::vector<std::string>{job});
}

// The renderer itself (sim/typeblit from the build's program folder): what
// it read of the command file, and real text stitched beside a job.
class RealRendererTest : public LayoutTest {
protected:
    void SetUp() override {
        LayoutTest::SetUp();
        const char* bin = std::getenv("PLATE_BIN_DIR");
        if (!bin || !fs::exists(fs::path(bin) / "typeblit")) GTEST_SKIP() << "no renderer built";
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (std::string(bin) + ":" + old_path_).c_str(), 1);
        setenv("TYPEBLIT_RECORD", (root_ / "record.txt").c_str(), 1);
        restore_ = true;
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when old_path_ is still empty; without
        // restore_ that would wipe PATH for the tests that follow.
        if (restore_) setenv("PATH", old_path_.c_str(), 1);
        unsetenv("TYPEBLIT_RECORD");
        LayoutTest::TearDown();
    }
    // The values the renderer recorded for an option, in order.
    std::vector<std::string> recorded(const std::string& option) {
        std::vector<std::string> out;
        std::istringstream in(read_file(root_ / "record.txt"));
        std::string line;
        while (std::getline(in, line)) {
            // The tab is part of what is compared, so a search for -r does not pick up the lines
            // of -ro.
            if (line.rfind(option + "\t", 0) != 0) continue;
            std::string v;
            for (std::size_t i = option.size() + 1; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    const char e = line[++i];
                    // After a backslash t, r and n stand for tab, CR and LF, and another character
                    // stands for itself, so two backslashes give one.
                    v += e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : e;
                } else {
                    v += line[i];
                }
            }
            out.push_back(v);
        }
        return out;
    }
    // A rendered TIFF read with libtiff (any compression).
    static Picture load(const std::string& path) {
        Picture p;
        TIFF* t = TIFFOpen(path.c_str(), "r");
        if (!t) return p;
        uint16_t bits = 1, samples = 1, photometric = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        p.bits = bits;
        p.samples = samples;
        p.photometric = photometric;
        p.data.resize(std::size_t(p.stride()) * p.height);
        for (uint32_t y = 0; y < p.height; ++y)
            TIFFReadScanline(t, p.data.data() + std::size_t(y) * p.stride(), y, 0);
        TIFFClose(t);
        return p;
    }
    std::string old_path_;
    bool restore_ = false;
};

TEST_F(RealRendererTest, AQuotedTextReachesTheRendererWhole) {
    BannerInfo b = Bilevel();
    b.photometric = 0;
    b.pointSize = 8;
    b.box[2] = 20;
    b.box[3] = 5;
    char text[] = "a\" -o \"x \\ y";
    b.text = text;
    BannerCommand* cmd = nullptr;
    ASSERT_EQ(CreateBannerText(&b, &cmd), 0) << log_.lines();
    EXPECT_EQ(recorded("-t"), std::vector<std::string>{"a\" -o \"x \\ y"});
    EXPECT_EQ(recorded("-o"), std::vector<std::string>{cmd->imageFile});
    EXPECT_TRUE(fs::exists(cmd->imageFile));
    FreeCmd(cmd);
    b.text = nullptr;
}

// A banner window's box reaches the renderer as the window's size: x from
// 0 to its width, y up to its height, the y start given by the size switch
// kept. Windows wider than high and higher than wide tell the axes apart.
TEST_F(RealRendererTest, TheBoxIsTheBannerWindowsSize) {
    struct Case {
        const char* what;
        double x0, y0, x1, y1;  // the banner window, mm
        double given[4];        // the record's box before preparation
        std::string box;        // what the renderer read
        uint32_t width, height; // the drawn image, pixels
    } cases[] = {
        {"wide",
         1.3,
         6.0,
         11.3,
         10.0,
         {0, 0, 0, 0},
         "0.000000\t0.000000\t4.000000\t10.000000",
         100,
         40},
        {"tall",
         2.0,
         1.0,
         4.0,
         9.0,
         {0.5, 3, 9, 7},
         "0.500000\t0.000000\t8.000000\t2.000000",
         20,
         75},
    };
    // For the tall window the given box 0.5, 3, 9, 7 becomes 0.5, 0, 8, 2: the y start is kept, x
    // starts at 0, and the ends are the window's height and width. The picture is then 2 mm or 20
    // pixels wide and 8 - 0.5 = 7.5 mm or 75 pixels high.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A record left from the case before could add its box to the values that recorded
        // returns, and the comparison expects exactly one.
        fs::remove(root_ / "record.txt");
        ptDestroyParams();
        ptSetStitchMode(kPtStitchBits);
        ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
        ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
        ASSERT_EQ(ptAddWindow(1, 0, 0.0, 15, 15, 24.9, 19.9, nullptr), 0);
        const std::string job = image("job.tif", MakePicture(100, 50, 3));
        ASSERT_EQ(imgrAddImage(1, 0, job.c_str(), kPtImageFile, 0), 0);
        ASSERT_EQ(ptAddWindow(kPtBannerWindow, 0, 0.0, c.x0, c.y0, c.x1, c.y1, nullptr), 0);
        BannerInfo* b = nullptr;
        ASSERT_EQ(ptGetBannerInfo(&b), 0);
        ASSERT_EQ(ptSetBannerText(b, "PLATE 7"), 0);
        b->flags = kBannerAsGiven | kBannerNoWrap;
        b->pointSize = 8;
        std::copy(std::begin(c.given), std::end(c.given), b->box);
        PtLayoutRunParams run;
        run.flags = kLayoutRunNoEngine;
        ASSERT_EQ(ptPrepareExpose(&run, nullptr, nullptr, nullptr), 0) << log_.lines();
        EXPECT_EQ(recorded("-box"), std::vector<std::string>{c.box});
        KxImageT banner = nullptr;
        for (KxImageT im = ptGetExposeList()->images; im; im = ptNextImage(im))
            if (KxImageGetImageType(im) != KX_IMAGE_BLANK && KxImageGetName(im) != job) banner = im;
        ASSERT_NE(banner, nullptr);
        const Picture drawn = load(KxImageGetName(banner));
        EXPECT_EQ(drawn.width, c.width);
        EXPECT_EQ(drawn.height, c.height);
    }
}

// A banner given no size switch keeps the zeroed record's point size 0;
// the renderer draws it at its default size.
TEST_F(RealRendererTest, ABannerWithoutASizeSwitchIsRendered) {
    ptSetStitchMode(kPtStitchBits);
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 9.9, 4.9, nullptr), 0);
    const std::string job = image("job.tif", MakePicture(100, 50, 3));
    ASSERT_EQ(imgrAddImage(1, 0, job.c_str(), kPtImageFile, 0), 0);
    ASSERT_EQ(ptAddWindow(kPtBannerWindow, 0, 0.0, 1.3, 6.0, 11.3, 10.0, nullptr), 0);
    BannerInfo* b = nullptr;
    ASSERT_EQ(ptGetBannerInfo(&b), 0);
    ASSERT_EQ(ptSetBannerText(b, "PLATE 7"), 0);
    b->flags = kBannerAsGiven | kBannerNoWrap;
    PtLayoutRunParams run;
    run.flags = kLayoutRunNoEngine;
    ASSERT_EQ(ptPrepareExpose(&run, nullptr, nullptr, nullptr), 0) << log_.lines();
    EXPECT_EQ(recorded("-p"), std::vector<std::string>{"0"});
    KxImageT banner = nullptr;
    for (KxImageT im = ptGetExposeList()->images; im; im = ptNextImage(im))
        if (KxImageGetImageType(im) != KX_IMAGE_BLANK && KxImageGetName(im) != job) banner = im;
    ASSERT_NE(banner, nullptr);
    const Picture drawn = load(KxImageGetName(banner));
    ASSERT_EQ(drawn.width, 100u);
    ASSERT_EQ(drawn.height, 40u);
    // A picture of the right size could still be empty; one byte other than zero shows that
    // something was drawn.
    EXPECT_TRUE(std::any_of(drawn.data.begin(), drawn.data.end(), [](uint8_t v) { return v != 0; }))
        << "the text is drawn";
}

TEST_F(RealRendererTest, ARenderedBannerSetsBitsOnlyInsideItsWindow) {
    ptSetStitchMode(kPtStitchBits);
    ASSERT_EQ(ptAddExposeArea(0, 0, 30, 30), 0);
    ASSERT_EQ(ptSetPlateSetupFlag(kPsFlip, 0), 0);
    ASSERT_EQ(ptAddWindow(1, 0, 0.0, 0, 0, 9.9, 4.9, nullptr), 0);
    const std::string job = image("job.tif", MakePicture(100, 50, 3));
    ASSERT_EQ(imgrAddImage(1, 0, job.c_str(), kPtImageFile, 0), 0);
    ASSERT_EQ(ptAddWindow(kPtBannerWindow, 0, 0.0, 1.3, 6.0, 11.3, 10.0, nullptr), 0);
    BannerInfo* b = nullptr;
    ASSERT_EQ(ptGetBannerInfo(&b), 0);
    ASSERT_EQ(ptSetBannerText(b, "PLATE 7"), 0);
    b->flags = kBannerAsGiven | kBannerNoWrap | kBannerClip;
    b->pointSize = 8;
    PtLayoutRunParams run;
    run.flags = kLayoutRunNoEngine;
    ASSERT_EQ(ptPrepareExpose(&run, nullptr, nullptr, nullptr), 0) << log_.lines();
    ExposeParamBlock* e = ptGetExposeList();
    KxImageT banner = nullptr;
    for (KxImageT im = e->images; im; im = ptNextImage(im))
        if (KxImageGetImageType(im) != KX_IMAGE_BLANK && KxImageGetName(im) != job) banner = im;
    ASSERT_NE(banner, nullptr);
    const Picture drawn = load(KxImageGetName(banner));
    ASSERT_EQ(drawn.width, 100u);
    ASSERT_EQ(drawn.height, 40u);
    pictures_[KxImageGetName(banner)] = drawn;
    EXPECT_EQ(banner->xOffset, 13);
    EXPECT_EQ(banner->yOffset, 60);

    int32_t rc = 0;
    const std::vector<uint8_t> got = read_stream(e, 500, &rc);
    EXPECT_EQ(rc, 2007);
    EXPECT_EQ(got, compose(e));
    const PtRect& d = e->dataArea;
    const uint32_t stride = uint32_t(d.x1 - d.x0 + 1 + 7) / 8;
    std::size_t inBanner = 0, outside = 0;
    for (int32_t y = d.y0; y <= d.y1; ++y)
        for (int32_t x = d.x0; x <= d.x1; ++x) {
            if (!(got[std::size_t(y - d.y0) * stride + (x - d.x0) / 8] &
                  (0x80 >> ((x - d.x0) % 8))))
                continue;
            if (x < 100 && y < 50) continue; // the job image
            if (x >= 13 && x < 113 && y >= 60 && y < 100)
                ++inBanner;
            else
                ++outside;
        }
    // Backs up the next check: with an empty banner nothing would lie outside either, and the test
    // would pass without any text drawn.
    EXPECT_GT(inBanner, 0u);
    EXPECT_EQ(outside, 0u);
}

} // namespace
} // namespace ptlayouttest
