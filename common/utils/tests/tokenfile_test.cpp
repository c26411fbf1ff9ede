/*
 * Exercises KxReadCfgC on settings files in a temporary folder: finding a token by text search,
 * reading the numbers after it, changing values in memory and putting them on disk at close. The
 * fixture writes the same CR LF file and opens it before each of its tests, so a test may change
 * the file freely. The tests without the fixture build one very long file or try to open one that
 * does not exist. Results are checked as return codes, as values in the caller's buffer and, for
 * some failures, as captured log lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxTokenFile.h"
#include "log_capture.h"
#include "persist_temp.h"

namespace {

// A plotter settings file of the kind the calibration page reads.
const char kPlotterCfg[] = "# plotter settings\r\n"
                           "MIN_FRONT_GAP 12.5\r\n"
                           "MAX_FRONT_GAP\t40\r\n"
                           "DRUM_SIZE 1.032e3 745.0\r\n"
                           "   -0.25\r\n"
                           "OFFSETS +3 .5 7.\r\n"
                           "LABEL none\r\n"
                           "GAP_TABLE 1 2\r\n"
                           "GAP_TABLE 3 4\r\n"
                           "HUGE 1e999\r\n"
                           "TINY 1e-400\r\n";

class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = tmp_.file("plotter.cfg");
        PersistTempFolder::write(path_, kPlotterCfg);
        // A failed assertion here makes the framework skip the test body, so the tests can rely on
        // an open file.
        ASSERT_EQ(cfg_.OpenFileName(path_.c_str()), 0);
    }
    // Declared before cfg_ and so destroyed after it.
    PersistTempFolder tmp_;
    std::string path_;
    KxReadCfgC cfg_;
    LogCapture capture_;
};

TEST_F(TokenFile, ReadsTheNumbersAfterAToken) {
    struct Case {
        const char* token;
        unsigned count;
        KxErrors::KxErrorT result;
        std::vector<double> values;
    } cases[] = {
        {"MIN_FRONT_GAP", 1, KxErrors::e_NoError, {12.5}},
        {"MAX_FRONT_GAP", 1, KxErrors::e_NoError, {40}},
        {"GAP", 1, KxErrors::e_NoError, {12.5}}, // plain text search finds MIN_FRONT_GAP
        {"DRUM_SIZE", 3, KxErrors::e_NoError, {1032, 745, -0.25}}, // numbers on later lines
        {"OFFSETS", 3, KxErrors::e_NoError, {3, 0.5, 7}},
        {"LABEL", 1, KxErrors::KxErrorT(2056), {}},
        {"HUGE", 1, KxErrors::KxErrorT(2056), {}}, // no double holds it
        {"TINY", 1, KxErrors::e_NoError, {0}},
        {"NO_SUCH", 1, KxErrors::KxErrorT(2007), {}},
        {"DRUM_SIZE", 0, KxErrors::e_NoError, {}},
    };
    for (const auto& c : cases) {
        // -99 marks the slots a read left alone; the log line checked below shows it for a read
        // that got 0 of 1 numbers.
        std::vector<double> got(c.count, -99);
        EXPECT_EQ(cfg_.ReadToken(c.token, got.data(), c.count, 0), c.result) << c.token;
        // A failed case lists no values while got still has count elements, so comparing the two
        // would report a mismatch.
        if (c.result == 0) {
            EXPECT_EQ(got, c.values) << c.token;
        }
    }
    EXPECT_TRUE(LogCapture::Contains("failed while reading object: 0 of 1, -99"));
}

TEST_F(TokenFile, ContinuedReadsFindTheNextOccurrence) {
    double v[2] = {};
    ASSERT_EQ(cfg_.ReadToken("GAP_TABLE", v, 2, 0), 0);
    EXPECT_EQ(v[1], 2);
    // A last argument of 1 goes on after the previous find, while 0 searches from the top. The
    // third read finds no further GAP_TABLE and gives 2007 instead of wrapping round to the first.
    ASSERT_EQ(cfg_.ReadToken("GAP_TABLE", v, 2, 1), 0);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 4);
    EXPECT_EQ(cfg_.ReadToken("GAP_TABLE", v, 2, 1), KxErrors::KxErrorT(2007));
}

TEST_F(TokenFile, WritesGoToTheFileOnlyWhenClosedForWriting) {
    const double gap = 15.25;
    ASSERT_EQ(cfg_.WriteToken("MIN_FRONT_GAP", &gap, 1, 0), 0);
    const double fresh[2] = {1, 2.5};
    ASSERT_EQ(cfg_.WriteToken("NEW_TOKEN", fresh, 2, 0), 0);
    double v = 0;
    ASSERT_EQ(cfg_.ReadToken("MIN_FRONT_GAP", &v, 1, 0), 0);
    EXPECT_EQ(v, 15.25);
    EXPECT_EQ(PersistTempFolder::read(path_), kPlotterCfg);

    // Written in text mode: every line of the file ends in CR LF, the
    // written ones too.
    EXPECT_EQ(cfg_.CloseFile(1), 0);
    const std::string text = PersistTempFolder::read(path_);
    std::string expected = kPlotterCfg;
    // 20 is the length of the old line: 13 for the token, 1 blank, 4 for the number, 2 for CR LF.
    // A written line has a tab and a blank after its token, and a token the file lacked goes to
    // the end.
    expected.replace(expected.find("MIN_FRONT_GAP 12.5\r\n"), 20, "MIN_FRONT_GAP\t 15.25\r\n");
    expected += "NEW_TOKEN\t 1 2.5\r\n";
    EXPECT_EQ(text, expected);

    ASSERT_EQ(cfg_.OpenFileName(path_.c_str()), 0);
    ASSERT_EQ(cfg_.WriteToken("MIN_FRONT_GAP", &gap, 1, 0), 0);
    EXPECT_EQ(cfg_.CloseFile(0), 0);
    EXPECT_EQ(PersistTempFolder::read(path_), text) << "closing without writing changes nothing";
    EXPECT_EQ(cfg_.CloseFile(0), 0); // nothing open
}

// The whole file is read, however long: a setting after 17 MB of comment
// is found.
TEST(TokenFileLength, ALongFileIsReadWhole) {
    PersistTempFolder tmp;
    const std::string path = tmp.file("long.cfg");
    // A single line of 17,825,792 characters; the line break that starts the next string ends it.
    std::string text(17u * 1024u * 1024u, '#');
    text += "\nLAST_GAP 7.25\n";
    PersistTempFolder::write(path, text);
    KxReadCfgC cfg;
    ASSERT_EQ(cfg.OpenFileName(path.c_str()), KxErrors::e_NoError);
    double v = 0;
    EXPECT_EQ(cfg.ReadToken("LAST_GAP", &v, 1, 0), KxErrors::e_NoError);
    EXPECT_EQ(v, 7.25);
}

TEST(TokenFileErrors, OpenAndReadFailures) {
    LogCapture capture;
    KxReadCfgC cfg;
    double v = 0;
    // Reading with no file open gives the same 1001 as a failed open.
    EXPECT_EQ(cfg.ReadToken("X", &v, 1, 0), KxErrors::KxErrorT(1001));
    EXPECT_EQ(cfg.OpenFileName("/nonexistent/plotter.cfg"), KxErrors::KxErrorT(1001));
    EXPECT_TRUE(LogCapture::Contains("failed to open file: /nonexistent/plotter.cfg"));
}

} // namespace
