// Ink-duct accumulation, the .idg file and its path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lowres/HFSLine.h"
#include "lowres/InkDuct.h"
#include "lowres/LowResGen.h"
#include "lowres/LrgLog.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "tiff_fixture.h"

namespace {

using namespace LowResNS;

// Builds the value from the highest byte down, since the .idg numbers are stored lowest byte
// first: 0A 00 00 00 gives 10. at() throws past the end, so a file that is too short fails the
// test instead of giving a made-up number.
uint32_t LE32(const std::string& bytes, std::size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return value;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The environment variables, log settings and options used here belong to the whole process, so
// SetUp points them at a fresh temporary folder for each test and TearDown undoes them.
class InkDuct : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.path() + "/data";
        home_ = dir_.path() + "/home";
        ::mkdir(data_.c_str(), 0777);
        ::mkdir(home_.c_str(), 0777);
        setenv("PLOTDATADIR", data_.c_str(), 1);
        setenv("PLOTHOME", home_.c_str(), 1);
        // The folder has to be set before initLogFile, which places ink.log by it.
        SetLogProgramFolder(dir_.path());
        SetLogConsole([](const char*) {});
        initLogFile("ink.log");
        IDGResetOptions();
        print_graph = -1;
    }
    void TearDown() override {
        // Comes first because a test may end with its output still open, as
        // ByteCountsMustBeWholeLines does. The environment is still set at this point, and dir_
        // outlives TearDown.
        IDGEndOutput();
        IDGResetOptions();
        unsetenv("PLOTDATADIR");
        unsetenv("PLOTHOME");
        SetLogConsole(nullptr);
        SetLogProgramFolder("");
    }
    void Config(const std::string& text) { platetest::WriteFile(home_ + "/plotter.cfg", text); }
    // sub is empty or ends in a slash. The image keeps its own extension: "jobs/" and "page.tif"
    // give .../Input/jobs/page.tif.idg.
    std::string IdgOf(const std::string& sub, const std::string& name) {
        return data_ + "/plotdata/InkDucts/Input/" + sub + name + ".idg";
    }
    platetest::TempDir dir_{"inkduct"};
    std::string data_, home_;
};

TEST_F(InkDuct, ConfigLookupMatchesTheKeyPrefix) {
    Config(
        "GENERATE_INK_DUCT_DATAX1\nIDG_OUTPUT_FORMAT=  \tryobi\r\nLOG_FILE_VIEWER_PATH /bin/v\n");
    struct Case {
        const char* key;
        const char* value;
    };
    // The character right after the key is skipped whatever it is, then blanks and tabs, and the
    // line end is dropped with its carriage return. So the X in DATAX1 goes and leaves "1", while
    // the shorter key IDG_OUTPUT loses the underscore and yields the rest of that line.
    const Case cases[] = {{"GENERATE_INK_DUCT_DATA", "1"},
                          {"IDG_OUTPUT_FORMAT", "ryobi"},
                          {"LOG_FILE_VIEWER_PATH", "/bin/v"},
                          {"IDG_OUTPUT", "FORMAT=  \tryobi"},
                          {"MISSING", nullptr}};
    for (const Case& c : cases) {
        const char* value = GetConfigString(c.key);
        if (!c.value)
            EXPECT_EQ(value, nullptr) << c.key;
        else
            EXPECT_STREQ(value, c.value) << c.key;
    }
    EXPECT_EQ(ConfigOutputFormat(), 2);
    // The file is still there, but without PLOTHOME the lookup has no folder to search and gives
    // null.
    unsetenv("PLOTHOME");
    EXPECT_EQ(GetConfigString("IDG_OUTPUT_FORMAT"), nullptr);
}

// The viewer path is read at the first call and kept, found or not: a key
// added later is not seen. (The only caller in this program.)
TEST_F(InkDuct, TheViewerPathIsReadOnceFoundOrNot) {
    char out[260] = "unchanged";
    // The order matters: the first round has no key, so "not found" is what gets kept, and the
    // second round shows that the key added since makes no difference.
    for (const char* config : {"", "LOG_FILE_VIEWER_PATH /bin/v\n"}) {
        Config(config);
        EXPECT_EQ(GetLogViewerPath(out), 0) << config;
        EXPECT_STREQ(out, "unchanged");
    }
}

// In an open file: SearchFromHere goes on from where the file stands (the
// next matching line), SearchFileForString starts again from the top.
TEST_F(InkDuct, SearchesInAnOpenFile) {
    const std::string path = home_ + "/search.cfg";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("KEY one\nOTHER x\nKEY two\n", f);
    std::fclose(f);
    f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char out[500];
    struct Step {
        bool fromTop;
        const char* key;
        const char* value; // null: not found
    };
    const Step steps[] = {{false, "KEY", "one"}, {false, "KEY", "two"}, {false, "KEY", nullptr},
                          {true, "KEY", "one"},  {false, "OTHER", "x"}, {true, "NONE", nullptr}};
    for (const Step& s : steps) {
        const int found =
            s.fromTop ? SearchFileForString(f, s.key, out) : SearchFromHere(f, s.key, out);
        EXPECT_EQ(found, s.value ? 1 : 0) << s.key;
        if (s.value) {
            EXPECT_STREQ(out, s.value);
        }
    }
    // Room for two characters and the terminator: "one" is cut to "on" and the search still counts
    // as found.
    char small[3];
    EXPECT_EQ(SearchFileForString(f, "KEY", small, sizeof small), 1);
    EXPECT_STREQ(small, "on");
    std::fclose(f);
}

TEST_F(InkDuct, NothingIsWrittenUnlessTurnedOn) {
    for (const char* config : {"", "GENERATE_INK_DUCT_DATA 0\n"}) {
        Config(config);
        // Comes after the new config text and before the start, so that options held from the
        // previous round cannot decide this one.
        IDGResetOptions();
        const std::string image = data_ + "/page.tif";
        // Being turned off is not an error: start and add both return 0, and only IDGIsOpen tells
        // the caller that nothing is being collected.
        EXPECT_EQ(IDGStartOutput(image.c_str(), 10, 1, 1), 0);
        EXPECT_FALSE(IDGIsOpen());
        const uint8_t line[2] = {0xFF, 0xC0};
        EXPECT_EQ(IDGAddLine(line, 2), 0);
        IDGEndOutput();
        EXPECT_FALSE(Exists(IdgOf("", "page.tif"))) << config;
    }
}

TEST_F(InkDuct, WritesRowAndColumnSums) {
    Config("GENERATE_INK_DUCT_DATA 1\n");
    ::mkdir((data_ + "/jobs").c_str(), 0777);
    const std::string image = data_ + "/jobs/page.tif";
    ASSERT_EQ(IDGStartOutput(image.c_str(), 10, 2, 1), 0);
    // 10 set; then 1 set, its pad bits masked. Column sum k counts position
    // k + 1 up to position 8 (the last whole byte's end): the first pixel of
    // a line and the rest of the partial byte are not counted.
    const uint8_t lines[4] = {0xFF, 0xC0, 0x80, 0x3F};
    ASSERT_EQ(IDGAddLine(lines, 4), 0);
    IDGEndOutput();
    const std::string bytes = platetest::ReadFile(IdgOf("jobs/", "page.tif"));
    // Layout: 4 signature bytes, 1 kind byte, the length of the row block, one number a row, a
    // marker of all one bits, one number a column. For 2 rows and 10 columns that is 61 bytes.
    ASSERT_EQ(bytes.size(), 4u + 1 + 4 + 2 * 4 + 4 + 10 * 4);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x97\x19\x12\x08", 4));
    // Kind 0 means sums follow; AnErrorTextReplacesTheSums expects 1 here.
    EXPECT_EQ(bytes[4], 0);
    // The row block is measured in bytes, not rows: 2 rows of 4 bytes.
    EXPECT_EQ(LE32(bytes, 5), 8u);
    EXPECT_EQ(LE32(bytes, 9), 10u);
    EXPECT_EQ(LE32(bytes, 13), 1u);
    EXPECT_EQ(LE32(bytes, 17), 0xFFFFFFFFu);
    // The first line sets positions 0 to 9, of which 1 to 8 land in columns 0 to 7. The second
    // sets only position 0, which no column counts, so columns 8 and 9 stay 0.
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(LE32(bytes, 21 + 4 * k), k < 8 ? 1u : 0u) << "column " << k;
}

TEST_F(InkDuct, ByteCountsMustBeWholeLines) {
    Config("GENERATE_INK_DUCT_DATA 1\n");
    const std::string image = data_ + "/p.tif";
    ASSERT_EQ(IDGStartOutput(image.c_str(), 10, 3, 1), 0);
    const uint8_t lines[6] = {0xFF, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0};
    // Ten pixels take 2 bytes a line, so 5 bytes would end inside a line. The refused call leaves
    // the output usable: all three lines are accepted right after it.
    EXPECT_EQ(IDGAddLine(lines, 5), kIdgBadByteCount);
    EXPECT_EQ(IDGAddLine(lines, 6), 0);
}

TEST_F(InkDuct, AnErrorTextReplacesTheSums) {
    Config("GENERATE_INK_DUCT_DATA 1\n");
    const std::string image = data_ + "/e.tif";
    ASSERT_EQ(IDGStartOutput(image.c_str(), 16, 4, 1), 0);
    IDGError("scan failed");
    IDGEndOutput();
    const std::string bytes = platetest::ReadFile(IdgOf("", "e.tif"));
    EXPECT_EQ(bytes[4], 1);
    // The row block length is still written, 4 rows of 4 bytes, although no rows follow it.
    EXPECT_EQ(LE32(bytes, 5), 16u);
    // The text starts where the row sums would and runs to the end of the file, with no terminator
    // stored.
    EXPECT_EQ(bytes.substr(9), "scan failed");
}

TEST_F(InkDuct, IdgPathsStayUnderTheInputFolder) {
    struct Case {
        std::string image;
        std::string idg;
    };
    const std::string input = data_ + "/plotdata/InkDucts/Input/";
    // The ".." parts are dropped, not resolved, so no path can climb out of the input folder. In
    // the case outside the data folder, "/other" is as long as "/data/", six characters, which
    // leaves sub/deeper. A path that is already an .idg under the input folder is kept unchanged.
    const Case cases[] = {
        {data_ + "/a/b/page.tif", input + "a/b/page.tif.idg"},
        {data_ + "/a/../../../escape/page.tif", input + "a/escape/page.tif.idg"},
        {"/elsewhere/x/page.tif", input + "page.tif.idg"},
        // Outside the data folder: the folder without as many characters as
        // the data folder and its separator.
        {dir_.path() + "/other/sub/deeper/page.tif", input + "sub/deeper/page.tif.idg"},
        {"/p.tif", input + "p.tif.idg"},
        {input + "done.tif.idg", input + "done.tif.idg"},
    };
    for (const Case& c : cases) {
        // GetIDGFileName writes its result over the image path, so the buffer must have room for
        // the longer name.
        char path[kIdgPathSize];
        std::snprintf(path, sizeof path, "%s", c.image.c_str());
        int32_t error = -1;
        EXPECT_EQ(GetIDGFileName(path, nullptr, 0, &error), 1) << c.image;
        EXPECT_EQ(std::string(path), c.idg);
    }
    char path[kIdgPathSize] = "/x/page.tif";
    int32_t error = 0;
    // A variable set to nothing and one not set at all both fail, but with different error codes.
    setenv("PLOTDATADIR", "", 1);
    EXPECT_EQ(GetIDGFileName(path, nullptr, 0, &error), 0);
    EXPECT_EQ(error, kIdgEmptyDataDir);
    unsetenv("PLOTDATADIR");
    EXPECT_EQ(GetIDGFileName(path, nullptr, 0, &error), 0);
    EXPECT_EQ(error, kIdgNoDataDir);
}

// A kept .idg path is written where it says. When the first open fails, the
// folders of the path are made and the file opened once more; a path with no
// folder to make is reported as a file that cannot be created.
TEST_F(InkDuct, AnIdgPathThatCannotBeOpenedAtFirst) {
    Config("GENERATE_INK_DUCT_DATA 1\n");
    struct Case {
        std::string path;
        bool written;
    };
    const std::string work = dir_.path() + "/work";
    const Case cases[] = {
        {work + "/new/deeper/page.tif.idg", true},
        // A bare name in the working folder, where a folder is in its way.
        {"blocked.idg", false},
    };
    ASSERT_EQ(::mkdir(work.c_str(), 0777), 0);
    // A folder of this name makes opening the file for writing fail, and a bare name has no parent
    // folder that could be made to help.
    ASSERT_EQ(::mkdir((work + "/blocked.idg").c_str(), 0777), 0);
    // The working folder is shared by the whole process, so it is saved here and put back at the
    // end.
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(work.c_str()), 0);
    // Static so that the lambda can reach it without a capture. It therefore outlives the test and
    // is cleared before use.
    static std::vector<std::string> boxes;
    boxes.clear();
    const auto previous =
        plat::set_message_box_handler([](const std::string& text, const std::string&, unsigned) {
            boxes.push_back(text);
            return plat::kIdOk;
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        boxes.clear();
        // Start and add return 0 for the blocked path too; its failure shows only in the message
        // box and the missing file.
        ASSERT_EQ(IDGStartOutput(c.path.c_str(), 8, 1, 1), 0);
        const uint8_t line[1] = {0xF0};
        ASSERT_EQ(IDGAddLine(line, 1), 0);
        IDGEndOutput();
        struct stat st {};
        // Existence alone would not do, as the folder blocked.idg exists: it must be a regular
        // file.
        const bool file = ::stat(c.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_EQ(file, c.written);
        if (c.written) {
            EXPECT_TRUE(boxes.empty());
            // 0xF0 has four pixels set, and offset 9 holds the sum of the first row.
            EXPECT_EQ(LE32(platetest::ReadFile(c.path), 9), 4u);
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_NE(boxes[0].find("This file will not be created"), std::string::npos);
        }
    }
    plat::set_message_box_handler(previous);
    ASSERT_EQ(::chdir(old), 0);
}

// Only the lines the engine reads are counted: decimation stops reading at
// the last sampled row, averaging reads every line.
TEST_F(InkDuct, OnlyTheLinesReadAreCounted) {
    Config("GENERATE_INK_DUCT_DATA 1\n");
    SetLowResGen(low_res_gen);
    SetPcntPrinter([](int) {});
    conf_low_types = kLowTypeTIFF;
    lowrestest::TiffSpec spec;
    spec.width = 32;
    spec.height = 40;
    spec.bits = 1;
    spec.xres = spec.yres = 720;
    const std::string image = data_ + "/lines.tif";
    // The pixel set is at position 1 because position 0 is left out of the column sums. Each line
    // read then adds one to its own row sum and one to column sum 0, which lets the two be
    // compared.
    ASSERT_TRUE(
        lowrestest::WriteTiff(image, spec, [](int, uint32_t, uint8_t* line) { line[0] = 0x40; }));
    // Both methods write the same lines.tif.idg, so each round has to read it before the next one
    // replaces it.
    for (const int method : {0, 1}) {
        const std::string out = dir_.file("lines" + std::to_string(method) + ".tif");
        ASSERT_EQ(genlow(image.c_str(), out.c_str(), method, 72.0f, 8, nullptr, nullptr), 0);
        const std::string bytes = platetest::ReadFile(IdgOf("", "lines.tif"));
        // All 40 rows have a place in the file whether or not they were read; a row that was not
        // read holds 0.
        ASSERT_EQ(bytes.size(), 9u + 40 * 4 + 4 + 32 * 4);
        uint32_t counted = 0;
        for (int y = 0; y < 40; ++y)
            counted += LE32(bytes, 9 + 4 * y);
        EXPECT_EQ(LE32(bytes, 9), 1u) << "method " << method;
        if (method == 1) {
            EXPECT_EQ(counted, 40u);
        } else {
            EXPECT_LT(counted, 40u);
            EXPECT_EQ(LE32(bytes, 9 + 4 * 39), 0u) << "the last line is not read";
        }
        // Position 1 of each line read is column sum 0.
        EXPECT_EQ(LE32(bytes, 9 + 160 + 4), counted) << "method " << method;
    }
    SetLowResGen(nullptr);
}

TEST_F(InkDuct, PrintGraphHandsTheFileToTheViewer) {
    const std::string record = dir_.file("viewer.txt");
    setenv("ARGREC_FILE", record.c_str(), 1);
    std::snprintf(szIDGViewer, sizeof szIDGViewer, "%s", LOWRES_VIEWER_STUB);
    // A shell would split or expand this name at the space, the semicolon and the $(x). It is
    // expected to arrive whole, as one argument after /p.
    const std::string file = dir_.file("a b;$(x).idg");
    PrintGraph(file.c_str());
    // The viewer is a process of its own, so the record is polled until it has text, for at most
    // 500 waits of 10 ms, five seconds.
    for (int i = 0; i < 500 && platetest::ReadFile(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platetest::ReadFile(record), "/p\n" + file + "\n");
    // A missing viewer never blocks: printing is turned off.
    std::snprintf(szIDGViewer, sizeof szIDGViewer, "%s", dir_.file("none").c_str());
    // Set to 1 first, so that the 0 seen afterwards can only come from the failed PrintGraph call.
    print_graph = 1;
    PrintGraph(file.c_str());
    EXPECT_EQ(print_graph, 0);
    szIDGViewer[0] = '\0';
    unsetenv("ARGREC_FILE");
}

TEST_F(InkDuct, ColumnSumsOfManyLinesMatchACount) {
    Config("GENERATE_INK_DUCT_DATA 1\n");
    struct Case {
        int32_t width, height, fillOrder;
    };
    // Widths 13 and 21 leave 3 pad bits, one case for each fill order, and 64 leaves none. With
    // about half the bits set, 1000 lines give column sums near 500, more than one byte can hold.
    const Case cases[] = {{13, 600, 1}, {64, 1000, 1}, {21, 300, 2}};
    for (const Case& c : cases) {
        const std::string image = data_ + "/many.tif";
        ASSERT_EQ(IDGStartOutput(image.c_str(), c.width, c.height, c.fillOrder), 0);
        const int32_t bpl = (c.width + 7) / 8;
        std::vector<uint8_t> lines(static_cast<std::size_t>(bpl * c.height));
        // A fixed seed gives the same lines in every run. The product wraps as unsigned arithmetic
        // does, and the byte is taken from bits 16 to 23 because the low bits of such a generator
        // repeat quickly.
        uint32_t seed = 12345;
        for (uint8_t& b : lines) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        // The reference: column sum k counts bit position k + 1 of each line
        // (first in the high bit) up to the end of the last whole byte (of
        // the line, when the width is a multiple of 8); pad bits (low bits
        // with fill order 1, high ones otherwise) ignored.
        const int pad = 8 * bpl - c.width;
        // Width 13 gives 8 and width 21 gives 16, the first position of the partial byte. Width 64
        // gives 64, which no position reaches, so its last column stays 0.
        const int32_t last = 8 * (pad ? bpl - 1 : bpl);
        std::vector<uint32_t> columns(static_cast<std::size_t>(c.width));
        std::vector<uint32_t> rows(static_cast<std::size_t>(c.height));
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t b = 0; b < bpl; ++b) {
                uint8_t byte = lines[static_cast<std::size_t>(y * bpl + b)];
                // With 3 pad bits the mask is 0xF8 for fill order 1 and 0x1F otherwise.
                if (b == bpl - 1 && pad)
                    byte &= c.fillOrder == 1 ? static_cast<uint8_t>(0xFF << pad)
                                             : static_cast<uint8_t>(0xFF >> pad);
                for (int j = 0; j < 8; ++j)
                    if (byte & (0x80 >> j)) {
                        // The row sum takes in each real pixel, including position 0 and the
                        // partial byte that the column sums leave out.
                        ++rows[static_cast<std::size_t>(y)];
                        const int32_t position = 8 * b + j;
                        if (position >= 1 && position <= last)
                            ++columns[static_cast<std::size_t>(position - 1)];
                    }
            }
        ASSERT_EQ(IDGAddLine(lines.data(), static_cast<int32_t>(lines.size())), 0);
        IDGEndOutput();
        const std::string bytes = platetest::ReadFile(IdgOf("", "many.tif"));
        ASSERT_EQ(bytes.size(), 9u + 4 * c.height + 4 + 4 * c.width);
        for (int32_t y = 0; y < c.height; ++y)
            ASSERT_EQ(LE32(bytes, 9 + 4 * y), rows[static_cast<std::size_t>(y)]) << "row " << y;
        for (int32_t x = 0; x < c.width; ++x)
            EXPECT_EQ(LE32(bytes, 13 + 4 * c.height + 4 * x), columns[static_cast<std::size_t>(x)])
                << "width " << c.width << " column " << x;
    }
}

} // namespace
