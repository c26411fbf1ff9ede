/*
 * Checks how the driver reads PLOTTER.CFG: expose formats, the temporary folder, an extra command
 * line and a format word. Each test writes its own file into the scratch working directory and
 * then calls the reader directly, so the file must be in place before the first call. The reader
 * keeps state between calls, so a test that needs a second file calls PtResetConfig before writing
 * it. Results are judged by return codes, by message boxes caught in BoxCapture and by captured
 * log lines.
 */
#include <chrono>
#include <fstream>
#include <vector>

#include "platform/notify.h"
#include "ptcore_fixture.h"

using namespace ptcoretest;

namespace {

// Collects message boxes as "title|text" and answers each with OK, so no test waits for an
// operator. The handler holds a pointer to this object, so the destructor has to take it out again
// before the vector goes away.
struct BoxCapture {
    BoxCapture() {
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned) {
                boxes.push_back(title + "|" + text);
                return plat::kIdOk;
            });
    }
    ~BoxCapture() { plat::set_message_box_handler({}); }
    std::vector<std::string> boxes;
};

class ConfigTest : public ScratchDir {};

// A file without a format line still counts as success: ReadFormats returns 1 with one forced
// entry.
TEST_F(ConfigTest, NoFormatLineGivesTheDefaultFormatWithBothWarnings) {
    write_cfg("# comment\nPLATERUN_TMPDIR work\n");
    pttest::LogCapture log;
    ASSERT_EQ(ReadFormats(), 1);
    ASSERT_EQ(PtExposeFormatCount(), 1);
    EXPECT_DOUBLE_EQ(PtExposeFormatAt(0).fast, 558.8);
    EXPECT_DOUBLE_EQ(PtExposeFormatAt(0).slow, 762.0);
    EXPECT_TRUE(log.has("ReadFormats WARNING:No format information found in PLOTTER.CFG"));
    EXPECT_TRUE(log.has("ReadFormats WARNING:forcing default format to 558.800000 762.000000"));
}

// A format accepts sizes from 20 mm below to 10 mm above its own in each direction, bounds
// included. For 558.8 x 762 that is 538.8 to 568.8 by 742 to 772, and 0.1 mm beyond any bound
// gives 7001. The caller gets the format's own size back, not the size it asked for.
TEST_F(ConfigTest, ExposeAreasMatchWithinTheirBounds) {
    write_cfg("PLATERUN_TMPDIR work\n");
    struct Case {
        double fast, slow;
        uint32_t rc;
    } cases[] = {
        {538.8, 772.0, 0},    {568.8, 742.0, 0},    {558.8, 762.0, 0},    {538.7, 762.0, 7001},
        {568.9, 742.0, 7001}, {558.8, 741.9, 7001}, {558.8, 772.1, 7001},
    };
    for (const Case& c : cases) {
        PtExposeFormat f;
        EXPECT_EQ(CheckExposeFormat(c.fast, c.slow, &f), c.rc) << c.fast << " x " << c.slow;
        if (c.rc == 0) {
            EXPECT_DOUBLE_EQ(f.fast, 558.8);
        }
    }
}

// 500 x 700 lies inside both formats, as the second one reaches down to 485.5 x 685, so file order
// decides. 515 x 715 is past the first one's upper bounds of 510 x 710 but within 515.5 x 715 of
// the second. The "=" after the keyword is skipped.
TEST_F(ConfigTest, FirstMatchingFormatInFileOrderWins) {
    write_cfg("EXPOSE_FORMAT 500 700\nEXPOSE_FORMAT = 505.5 705\nPLATERUN_TMPDIR w\n");
    PtExposeFormat f;
    ASSERT_EQ(CheckExposeFormat(500, 700, &f), 0u);
    EXPECT_DOUBLE_EQ(f.fast, 500.0);
    ASSERT_EQ(CheckExposeFormat(515, 715, &f), 0u);
    EXPECT_DOUBLE_EQ(f.fast, 505.5);
}

// No file is written here. The format check then answers 7000, which differs from the 7001 of a
// size that does not match, and neither a box nor a log line appears.
TEST_F(ConfigTest, MissingFileIsSilent) {
    BoxCapture boxes;
    pttest::LogCapture log;
    EXPECT_EQ(CheckExposeFormat(558.8, 762.0, nullptr), 7000u);
    std::string dir;
    EXPECT_EQ(GetTmpDir(dir), 0);
    EXPECT_EQ(GetConfigCmdLine(), nullptr);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(log.lines(), "");
}

TEST_F(ConfigTest, TemporaryFolderNaming) {
    struct Case {
        std::string cfg;
        // The default name is joined to PLOTDATADIR without a slash, so ".../data" becomes
        // ".../datapruntmp/", a sibling of the data folder. A configured name gets a slash in
        // front. Both end in a slash, so callers can append a file name directly.
        std::string suffix; // after PLOTDATADIR
    } cases[] = {
        {"EXPOSE_FORMAT 1 2\n", "pruntmp/"},
        {"PLATERUN_TMPDIR  work\n", "/work/"},
        {"PLATERUN_TMPDIR\twork\r\n", "/work/"},
        // An empty value counts as missing: never PLOTDATADIR itself.
        {"PLATERUN_TMPDIR\n", "pruntmp/"},
        {"PLATERUN_TMPDIR   \r\n", "pruntmp/"},
        // Blanks after the value are part of the folder name.
        {"PLATERUN_TMPDIR work  \n", "/work  /"},
    };
    for (const Case& c : cases) {
        // Without the reset the settings of the previous row would still be in force.
        PtResetConfig();
        write_cfg(c.cfg);
        std::string dir;
        ASSERT_EQ(GetTmpDir(dir), 1) << c.cfg;
        EXPECT_EQ(dir, data() + c.suffix) << c.cfg;
        // GetTmpDir makes the folder as well as naming it; nothing in the test creates it.
        EXPECT_TRUE(fs::is_directory(dir));
    }
}

TEST_F(ConfigTest, MissingPlotDataDirShowsTheBox) {
    write_cfg("PLATERUN_TMPDIR work\n");
    // The cast gives both list elements the type const char*; a bare nullptr would leave the
    // list's type undeducible. Null stands for an unset variable, and an empty value must be
    // treated the same way.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        PtResetConfig();
        if (value)
            setenv("PLOTDATADIR", value, 1);
        else
            unsetenv("PLOTDATADIR");
        BoxCapture boxes;
        EXPECT_EQ(ReadFormats(), 0);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0], "Program Error|Missing environment variable: PLOTDATADIR");
    }
}

// The temporary folder itself is created, its missing parents are not: that
// failure shows the box; a name already taken is passed.
TEST_F(ConfigTest, TemporaryFolderIsCreatedWithoutItsParents) {
    struct Case {
        const char* folder;
        int rc;
        bool boxed;
    } cases[] = {
        {"newtmp", 1, false},
        {"nosuchparent/tmp", 0, true},
        {"takenbyfile", 1, false},
    };
    // The plain file must exist before the loop, so that creating the folder meets a name already
    // taken. The reader accepts that name without checking that it is a folder.
    std::ofstream(data() + "/takenbyfile") << "x";
    for (const Case& c : cases) {
        PtResetConfig();
        write_cfg(std::string("PLATERUN_TMPDIR ") + c.folder + "\n");
        BoxCapture boxes;
        EXPECT_EQ(ReadFormats(), c.rc) << c.folder;
        ASSERT_EQ(boxes.boxes.size(), c.boxed ? 1u : 0u) << c.folder;
        if (c.boxed) {
            // A search from the end limited to position 0 is a prefix test: the box must begin
            // with the title and the full path, and whatever follows the path is left open.
            EXPECT_EQ(boxes.boxes[0].rfind("Program Error|" + data() + "/nosuchparent/tmp", 0), 0u)
                << boxes.boxes[0];
        }
    }
    EXPECT_TRUE(fs::is_directory(data() + "/newtmp"));
    EXPECT_FALSE(fs::exists(data() + "/nosuchparent"));
}

// The lines run from 100 to 132. The first 32 stay stored, so index 31 holds 100 + 31 = 131, while
// the 33rd makes ReadFormats return 0 and show a box. A failed read therefore does not mean an
// empty table.
TEST_F(ConfigTest, ThirtyThirdFormatIsRefusedWithTheBox) {
    std::string cfg = "PLATERUN_TMPDIR work\n";
    for (int i = 0; i < 33; ++i)
        cfg += "EXPOSE_FORMAT " + std::to_string(100 + i) + " 700\n";
    write_cfg(cfg);
    BoxCapture boxes;
    pttest::LogCapture log;
    EXPECT_EQ(ReadFormats(), 0);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0], "Program Error|PLOTTER.CFGToo many expose formats");
    EXPECT_TRUE(log.has("PLOTTER.CFGToo many expose formats"));
    EXPECT_TRUE(log.has("ReadFormats INFO: No expose formats read in!"));
    EXPECT_EQ(PtExposeFormatCount(), kPtMaxExposeFormats);
    EXPECT_DOUBLE_EQ(PtExposeFormatAt(31).fast, 131.0);
}

// The command line is kept whole, inner blanks included, but loses its carriage return. The format
// word is cut to 19 characters, which here ends at "packbits_and_more_t".
TEST_F(ConfigTest, ExtraCommandLineAndFormatWord) {
    write_cfg(
        "PLATERUN_CMD -d 4 -cs\r\nPLATERUN_TMPFMT  packbits_and_more_than_19\nPLATERUN_TMPDIR w\n");
    const char* cmd = GetConfigCmdLine();
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(cmd, "-d 4 -cs");
    std::string word;
    ASSERT_EQ(GetTmpFormat(word), 1);
    EXPECT_EQ(word, "packbits_and_more_t");
}

// Every format line is stored as it reads, in file order: a number that does
// not scan is 0, and a file whose only format line is odd gets no default.
TEST_F(ConfigTest, LongLinesAndOddNumbersAreStoredAsTheyRead) {
    // The first format keyword stands behind 5000 other characters on its line and is still
    // counted. It has no numbers, so it becomes the 0 x 0 entry at index 0, ahead of the "abc"
    // line.
    std::string cfg = "PLATERUN_TMPDIR w\n" + std::string(5000, 'x') + "EXPOSE_FORMAT\n";
    cfg += "EXPOSE_FORMAT abc\nEXPOSE_FORMAT 12\nEXPOSE_FORMAT 600 800\n";
    write_cfg(cfg);
    ASSERT_EQ(ReadFormats(), 1);
    const double expected[][2] = {{0, 0}, {0, 0}, {12, 0}, {600, 800}};
    ASSERT_EQ(PtExposeFormatCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(PtExposeFormatAt(i).fast, expected[i][0]) << i;
        EXPECT_DOUBLE_EQ(PtExposeFormatAt(i).slow, expected[i][1]) << i;
    }

    // An odd line still counts as a format line, so the table holds 0 x 0 and not the default
    // 558.8 x 762.
    PtResetConfig();
    write_cfg("PLATERUN_TMPDIR w\nEXPOSE_FORMAT wide\n");
    ASSERT_EQ(ReadFormats(), 1);
    ASSERT_EQ(PtExposeFormatCount(), 1);
    EXPECT_DOUBLE_EQ(PtExposeFormatAt(0).fast, 0.0);
    EXPECT_DOUBLE_EQ(PtExposeFormatAt(0).slow, 0.0);
}

TEST_F(ConfigTest, TemporaryNamesRunOutAfter999) {
    write_cfg("PLATERUN_TMPDIR work\n");
    std::string name;
    // The name is built from the file's base name, without folder and extension. This call must
    // come before the loop, because it also creates the work folder and an output stream cannot
    // create one.
    ASSERT_EQ(CreateTmpName("/some/where/banner.ps", name), 0u);
    EXPECT_EQ(name, data() + "/work/banner0.tmp");
    // Numbers 0 to 998 are tried, 999 names in all. With each of them taken the call gives 20, and
    // freeing number 517 makes it succeed again with exactly that number.
    for (int i = 0; i < 999; ++i)
        std::ofstream(data() + "/work/banner" + std::to_string(i) + ".tmp") << "x";
    pttest::LogCapture log;
    EXPECT_EQ(CreateTmpName("banner.ps", name), 20u);
    EXPECT_TRUE(log.has("CreateTmpName ERROR: Failed to create tmp file name for banner.ps"));
    fs::remove(data() + "/work/banner517.tmp");
    ASSERT_EQ(CreateTmpName("banner", name), 0u);
    EXPECT_EQ(name, data() + "/work/banner517.tmp");
}

// The limit is 120 minutes: 200 minutes old is removed and 30 is kept. An age of -600 sets a time
// ten hours ahead, which must not count as old. Names starting with a dot and subfolders stay
// whatever their age.
TEST_F(ConfigTest, CleaningKeepsNewAndFutureFiles) {
    write_cfg("PLATERUN_TMPDIR work\n");
    std::string dir;
    ASSERT_EQ(GetTmpDir(dir), 1);
    const auto now = fs::file_time_type::clock::now();
    struct File {
        const char* name;
        std::chrono::minutes age;
        bool kept;
    } files[] = {
        {"old.tmp", std::chrono::minutes(200), false},
        {"new.tmp", std::chrono::minutes(30), true},
        {"future.tmp", std::chrono::minutes(-600), true},
        {".hidden.tmp", std::chrono::minutes(200), true},
    };
    for (const File& f : files) {
        std::ofstream(dir + f.name) << "x";
        // The time is set after the stream has closed, since writing would set it to the present
        // again.
        fs::last_write_time(dir + f.name, now - f.age);
    }
    fs::create_directories(dir + "sub");
    fs::last_write_time(dir + "sub", now - std::chrono::minutes(500));
    CleanTmpDir(120);
    for (const File& f : files)
        EXPECT_EQ(fs::exists(dir + f.name), f.kept) << f.name;
    EXPECT_TRUE(fs::exists(dir + "sub"));
}

} // namespace
