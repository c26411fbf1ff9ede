// The low-res log file and the progress throttle.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lowres/LowResGen.h"
#include "lowres/LrgLog.h"
#include "platetest/temp.h"

namespace {

using namespace LowResNS;

// Global because the console hook is a plain function with nothing to carry a target in.
std::string g_console;
void Capture(const char* text) {
    g_console += text;
}

// Gives -1 for a missing file, which keeps it apart from an empty one.
off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        g_console.clear();
        SetLogProgramFolder(dir_.path());
        SetLogConsole(Capture);
    }
    void TearDown() override {
        // Closes the log while its folder still exists, since dir_ is removed only after TearDown.
        closeLogFile();
        SetLogConsole(nullptr);
        SetLogProgramFolder("");
    }
    platetest::TempDir dir_{"lrglog"};
};

TEST_F(LogFile, LinesEndInCrLfInTheFileAndLfOnTheConsole) {
    // The return values differ: initLogFile gives 1 on success, the two message calls give 0.
    ASSERT_EQ(initLogFile("a.log"), 1);
    EXPECT_EQ(logMessage("first"), 0);
    EXPECT_EQ(logmess("second"), 0);
    const std::string text = platetest::ReadFile(dir_.path() + "/Logs/a.log");
    ASSERT_GT(text.size(), 9u);
    // logMessage writes its text bare, while logmess puts a time of 24 characters in front. The
    // second line starts at byte 7, so its text is looked for at 7 + 24.
    EXPECT_EQ(text.substr(0, 7), "first\r\n");
    // "Www Mmm dd hh:mm:ss yyyy: second"
    EXPECT_EQ(text.substr(7 + 24, 10), ": second\r\n");
    EXPECT_EQ(g_console.substr(0, 6), "first\n");
    EXPECT_EQ(g_console.back(), '\n');
}

// The same with the per-job process's flush before the trim.
TEST_F(LogFile, IsTrimmedOnlyAboveTheLimit) {
    struct Case {
        int64_t sizeAfterLine;
        int64_t expected;
        bool flush;
    };
    // The line "z" adds 3 bytes with its line end, so the filler is made 3 short of the size
    // wanted. Exactly at the limit nothing is cut; one byte above it, the file drops to
    // kLogKeepBytes.
    const Case cases[] = {{kLogTrimAbove, kLogTrimAbove, false},
                          {kLogTrimAbove + 1, kLogKeepBytes, false},
                          {kLogTrimAbove, kLogTrimAbove, true},
                          {kLogTrimAbove + 1, kLogKeepBytes, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flush);
        SetLogFlushBeforeTrim(c.flush);
        const std::string path = dir_.path() + "/Logs/t.log";
        ASSERT_EQ(initLogFile("t.log"), 1);
        // The log is closed so that the filler can replace it. logMessage opens it again by
        // itself.
        closeLogFile();
        std::string filler(static_cast<std::size_t>(c.sizeAfterLine - 3), 'a');
        // Marks the first byte. Trimming drops the oldest text from the front, so the F is gone
        // after a trim while the new line is still at the end.
        filler[0] = 'F';
        platetest::WriteFile(path, filler);
        EXPECT_EQ(logMessage("z"), 0);
        EXPECT_EQ(SizeOf(path), c.expected);
        const std::string text = platetest::ReadFile(path);
        EXPECT_EQ(text.substr(text.size() - 3), "z\r\n");
        EXPECT_EQ(text[0] == 'F', c.expected == c.sizeAfterLine);
    }
    SetLogFlushBeforeTrim(false);
}

TEST_F(LogFile, ADeletedLogIsMadeAgain) {
    ASSERT_EQ(initLogFile("d.log"), 1);
    EXPECT_EQ(logMessage("one"), 0);
    const std::string path = dir_.path() + "/Logs/d.log";
    // Removed while the log is in use: the next message must go to a new file under the same path,
    // which then holds only "two".
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(logMessage("two"), 0);
    EXPECT_EQ(platetest::ReadFile(path), "two\r\n");
}

TEST_F(LogFile, GoesToTheProgramFolderWhenLogsCannotBeMade) {
    // A regular file with the name of the log folder keeps that folder from being made.
    platetest::WriteFile(dir_.path() + "/Logs", "a file, not a folder");
    ASSERT_EQ(initLogFile("p.log"), 1);
    EXPECT_EQ(logMessage("here"), 0);
    EXPECT_EQ(LogFolder(), dir_.path());
    EXPECT_EQ(platetest::ReadFile(dir_.path() + "/p.log"), "here\r\n");
}

TEST_F(LogFile, TwoThreadsLeaveOnlyWholeLines) {
    // Replaces Capture, which would have both threads appending to one string.
    SetLogConsole([](const char*) {});
    ASSERT_EQ(initLogFile("m.log"), 1);
    auto writer = [](char tag) {
        for (int i = 0; i < 300; ++i) {
            // Each line is its tag, a number and 200 more tags, such as a12aaa..., so a piece of
            // another line inside it is noticed.
            const std::string line =
                std::string(1, tag) + std::to_string(i) + std::string(200, tag);
            logMessage(line.c_str());
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::istringstream in(platetest::ReadFile(dir_.path() + "/Logs/m.log"));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        const char tag = line[0];
        // Finds the end of the number; everything after it must be the 200 tags, and what stands
        // before it names the line.
        const std::size_t digits = line.find_first_not_of("0123456789", 1);
        ASSERT_EQ(line.substr(digits), std::string(200, tag)) << line;
        seen.insert(line.substr(0, digits));
    }
    // Two writers of 300 lines each: fewer names would mean that lines were lost.
    EXPECT_EQ(seen.size(), 600u);
}

TEST(ProgressThrottle, ReportsAboutEightyTimesAnImage) {
    struct Case {
        int32_t outputRows;
        int32_t inputRows;
        std::vector<int> firstRows;
        std::size_t count;
    };
    // With 1000 rows the reports come at row 1, at the 83 multiples of 12 up to 996, and at the
    // last row: 85. With 50 rows each row is reported.
    const Case cases[] = {{1000, 16000, {1, 12, 24, 36}, 85}, {50, 800, {1, 2, 3, 4}, 50}};
    for (const Case& c : cases) {
        std::vector<int> rows;
        std::vector<int> percents;
        // Static so that the lambda can reach it without a capture, and pointed at the new vector
        // in each round.
        static std::vector<int>* sink;
        sink = &percents;
        SetPcntPrinter([](int p) { sink->push_back(p); });
        // The call for row 0 begins an image and comes before the rows that are counted.
        PcntDone(0, c.inputRows, 0, c.outputRows);
        for (int32_t r = 1; r <= c.outputRows; ++r) {
            const std::size_t before = percents.size();
            PcntDone(r * c.inputRows / c.outputRows, c.inputRows, r, c.outputRows);
            // A report is noticed by percents having grown during the call.
            if (percents.size() != before) rows.push_back(r);
        }
        ASSERT_GE(rows.size(), 4u);
        EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + 4), c.firstRows);
        EXPECT_EQ(rows.size(), c.count) << c.outputRows;
        EXPECT_EQ(rows.back(), c.outputRows);
        for (const int p : percents) {
            EXPECT_GE(p, 1);
            EXPECT_LE(p, 100);
        }
    }
    // The per-job form stores the plain percentage, 0 included.
    static std::vector<int> stored;
    static int started = 0;
    SetJobProgressHooks([] { ++started; }, [](int p) { stored.push_back(p); });
    // Three calls give one start and two stored values, 0 and 100.
    PcntDoneJob(0, 100, 0, 10);
    PcntDoneJob(0, 100, 1, 10);
    PcntDoneJob(100, 100, 10, 10);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(stored, (std::vector<int>{0, 100}));
    SetJobProgressHooks(nullptr, nullptr);
    // The printer writes through sink, whose vector ended with the loop, so it must be taken out
    // before any later progress call.
    SetPcntPrinter(nullptr);
}

} // namespace
