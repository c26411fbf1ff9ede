// Laser history: the ring keeps the last 200 readings, logging passes write
// the running average to "laseravg.xml" and a daily line to "laser.hst",
// logging can be switched off and on, a damaged average file is reported
// with its code and left as it was, and a history file is appended to as found.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "LaserHistory.h"
#include "engine_folder_testing.h"
#include "platform/clock.h"

namespace {

using KxErrors::KxErrorT;

class TestHistory : public LaserHistoryC {
public:
    using LaserHistoryC::Create;
    using LaserHistoryC::GetAverage;
    // The last daily line was written on another day of the month.
    void LastLineOnAnotherDay() {
        m_LastLogTime = plat::local_time();
        m_LastLogTime.wDay = static_cast<uint16_t>(m_LastLogTime.wDay % 28 + 1);
    }
    uint16_t LastLogDay() const { return m_LastLogTime.wDay; }
    // An earlier request that was never answered, then the thread told to end.
    KxErrorT HoldRequestAndEndTheThread() {
        const KxErrorT held =
            m_CallBack.SetWaiting(nullptr, GetUserCallBackMagic(), StopAndCallBackImmediately, 0);
        if (held != KxErrors::e_NoError) return held;
        return NotifyEnd();
    }
};

class LaserHistoryTest : public EngineFolderTest {
protected:
    std::string History() const { return data_ + "/history"; }
    std::string HistoryFile() const { return History() + "/laser.hst"; }
    std::string AverageFile() const { return History() + "/laseravg.xml"; }

    static std::vector<std::string> DataLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.size() > 2 && line[2] == '/') lines.push_back(line);
        return lines;
    }
};

TEST(LaserRing, WritesReadsAndPeeksInOrder) {
    LogCapture quiet;
    KxRingC ring;
    double value = 0.0;
    EXPECT_EQ(ring.Write(1.0, nullptr, 0), KxErrorT(9413));
    EXPECT_EQ(ring.Peek(0, value, 0), KxErrorT(9413));
    EXPECT_EQ(ring.Create(0), KxErrors::e_BadCommandLineArguments);
    ASSERT_EQ(ring.Create(3), KxErrors::e_NoError);
    ASSERT_EQ(ring.Create(50), KxErrors::e_NoError); // made once
    EXPECT_EQ(ring.GetRingDepth(), 3u);
    EXPECT_EQ(ring.Read(0), KxErrorT(2007));
    EXPECT_EQ(ring.Peek(0, value, 0), KxErrorT(2007));
    for (double v : {1.0, 2.0, 3.0})
        ASSERT_EQ(ring.Write(v, nullptr, 0), KxErrors::e_NoError);
    EXPECT_TRUE(ring.IsFull());
    // A full ring waits for room: the time-out, or the end event.
    EXPECT_EQ(ring.Write(4.0, nullptr, 10), KxErrors::e_CommandTimedOut);
    plat::Event end(true, true);
    EXPECT_EQ(ring.Write(4.0, &end, 1000), KxErrors::e_Device_ToldToDie);
    ASSERT_EQ(ring.Read(0), KxErrors::e_NoError);
    ASSERT_EQ(ring.Write(4.0, nullptr, 0), KxErrors::e_NoError); // wraps
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_EQ(ring.Peek(i, value, 0), KxErrors::e_NoError);
        EXPECT_EQ(value, 2.0 + i);
    }
    EXPECT_EQ(ring.Peek(3, value, 0), KxErrorT(2007));
}

TEST_F(LaserHistoryTest, TheAverageCoversTheLast200Readings) {
    TestHistory history;
    double average = 0.0;
    unsigned readings = 0;
    EXPECT_EQ(history.GetAverage(average, readings), KxErrorT(2007)); // no ring yet
    struct {
        unsigned count;   // readings 1, 2, ... count given so far
        unsigned held;    // readings averaged
        double plainMean; // mean of the readings held
    } const steps[] = {
        {1, 1, 1.0},       {150, 150, 75.5}, {200, 200, 100.5}, {201, 200, 101.5}, // 1 dropped
        {450, 200, 350.5}, // wrapped more than once
    };
    unsigned given = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.count);
        while (given < step.count)
            ASSERT_EQ(history.SetCurrentValue(++given), KxErrors::e_NoError);
        TestHistory fresh; // a first average is the plain mean
        for (unsigned v = step.count - step.held + 1; v <= step.count; ++v)
            ASSERT_EQ(fresh.SetCurrentValue(v), KxErrors::e_NoError);
        ASSERT_EQ(fresh.GetAverage(average, readings), KxErrors::e_NoError);
        EXPECT_EQ(readings, step.held);
        EXPECT_DOUBLE_EQ(average, step.plainMean);
    }
    // Later passes halve the distance to the new mean.
    ASSERT_EQ(history.GetAverage(average, readings), KxErrors::e_NoError);
    EXPECT_DOUBLE_EQ(average, 350.5);
    ASSERT_EQ(history.SetCurrentValue(1000.0), KxErrors::e_NoError); // drops 251
    ASSERT_EQ(history.GetAverage(average, readings), KxErrors::e_NoError);
    EXPECT_DOUBLE_EQ(average, (350.5 + (350.5 * 200 - 251 + 1000.0) / 200) * 0.5);
}

TEST_F(LaserHistoryTest, PassesWriteTheAverageAndADailyLine) {
    {
        TestHistory history;
        ASSERT_EQ(history.Create(), KxErrors::e_NoError);
        ASSERT_TRUE(history.IsCreated());
        const std::string started = PersistTempFolder::read(HistoryFile());
        EXPECT_TRUE(
            std::regex_match(started, std::regex("0x00000001\r\nFirst created: \\(mm/dd/yyyy\\): "
                                                 "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\r\n"
                                                 "date\ttime\tcurrent\tnSamples\r\n\r\n")))
            << started;
        for (double v : {1.0, 2.0, 3.0})
            ASSERT_EQ(history.SetCurrentValue(v), KxErrors::e_NoError);
        // Same day: a request makes no pass.
        ASSERT_EQ(history.EnableLogging(1), KxErrors::e_NoError);
        EXPECT_EQ(history.GetPassCount(), 0u);
        EXPECT_FALSE(Exists(AverageFile()));
        // A new day: the pass writes the average and the daily line.
        history.LastLineOnAnotherDay();
        ASSERT_EQ(history.EnableLogging(1), KxErrors::e_NoError);
        EXPECT_EQ(history.GetPassCount(), 1u);
        EXPECT_EQ(PersistTempFolder::read(AverageFile()), "<LaserAverage value = \"2\"  />\r\n");
        const auto lines = DataLines(PersistTempFolder::read(HistoryFile()));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex("\\d\\d/\\d\\d/\\d{4}\t\\d\\d:\\d\\d:\\d\\d\t2.000000\t3\r")))
            << lines[0];
        ASSERT_EQ(history.SetCurrentValue(5.0), KxErrors::e_NoError);
    } // the last pass: (2.75 + 2) / 2, no line on the same day
    EXPECT_EQ(PersistTempFolder::read(AverageFile()), "<LaserAverage value = \"2.375\"  />\r\n");
    EXPECT_EQ(DataLines(PersistTempFolder::read(HistoryFile())).size(), 1u);
    EXPECT_FALSE(Exists(AverageFile() + ".tmp"));

    // A new object goes on from the stored average; the enumerator sees the line.
    TestHistory again;
    ASSERT_EQ(again.Create(), KxErrors::e_NoError);
    EXPECT_TRUE(again.IsAverageValid());
    EXPECT_DOUBLE_EQ(again.GetRunningAverage(), 2.375);
    auto lines = again.GetEnumerator();
    LaserHistoryC::EntryC entry;
    EXPECT_EQ(lines.NextElement(entry), KxErrors::e_NoError);
    EXPECT_EQ(lines.NextElement(entry), KxErrorT(2007));
}

TEST_F(LaserHistoryTest, AFileLastWrittenOnAnotherDayGetsALineOnTheFirstPass) {
    std::filesystem::create_directories(History());
    PersistTempFolder::write(HistoryFile(), "0x00000001\r\nFirst created: (mm/dd/yyyy): "
                                            "01/02/2025 03:04:05\r\ndate\ttime\tcurrent\tnSamples"
                                            "\r\n\r\n01/02/2025\t03:05:00\t1.500000\t7\r\n");
    std::filesystem::last_write_time(HistoryFile(), std::filesystem::file_time_type::clock::now() -
                                                        std::chrono::hours(24 * 3));
    TestHistory history;
    ASSERT_EQ(history.Create(), KxErrors::e_NoError);
    EXPECT_NE(history.LastLogDay(), plat::local_time().wDay);
    ASSERT_EQ(history.SetCurrentValue(4.0), KxErrors::e_NoError);
    ASSERT_EQ(history.EnableLogging(1), KxErrors::e_NoError);
    const auto lines = DataLines(PersistTempFolder::read(HistoryFile()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "01/02/2025\t03:05:00\t1.500000\t7\r");
    EXPECT_NE(lines[1].find("\t4.000000\t1"), std::string::npos);
}

TEST_F(LaserHistoryTest, LoggingOffStopsThePeriodicPassesRequestsAreAnswered) {
    TestHistory history;
    history.SetPassPeriodMS(10);
    ASSERT_EQ(history.Create(), KxErrors::e_NoError);
    for (int v = 0; v < 200; ++v)
        ASSERT_EQ(history.SetCurrentValue(v), KxErrors::e_NoError);
    // A full ring makes the periodic pass, which drops one reading.
    for (int i = 0; i < 2000 && history.GetPassCount() == 0; ++i)
        plat::sleep_ms(5);
    ASSERT_EQ(history.GetPassCount(), 1u);
    ASSERT_EQ(history.EnableLogging(0), KxErrors::e_NoError);
    ASSERT_EQ(history.SetCurrentValue(7.0), KxErrors::e_NoError); // full again
    plat::sleep_ms(100);
    EXPECT_EQ(history.GetPassCount(), 1u);
    ASSERT_EQ(history.EnableLogging(0), KxErrors::e_NoError); // still answered
    ASSERT_EQ(history.EnableLogging(1), KxErrors::e_NoError); // the request's pass
    EXPECT_EQ(history.GetPassCount(), 2u);
}

TEST_F(LaserHistoryTest, DamagedFilesGiveTheirCodeAndAreLeftAsTheyWere) {
    const std::string header = "0x00000001\r\nFirst created: (mm/dd/yyyy): 01/02/2025 03:04:05"
                               "\r\ndate\ttime\tcurrent\tnSamples\r\n\r\n";
    const std::string goodHistory = header + "01/02/2025\t03:05:00\t1.500000\t7\r\n";
    struct {
        const char* name;
        std::string history; // empty: no history file
        std::string average; // empty: no average file
        KxErrorT code;
    } const cases[] = {
        {"average cut short", goodHistory, "<LaserAverage value = \"2.3",
         KxErrors::e_BadlyFormedXml},
        {"average of another object", goodHistory, "<Other value = \"2.5\"  />\r\n",
         KxErrorT(9413)},
        {"average without its value", goodHistory, "<LaserAverage other = \"2.5\"  />\r\n",
         KxErrorT(2007)},
        {"average not a number", goodHistory, "<LaserAverage value = \"2.5x\"  />\r\n",
         KxErrors::e_BadlyFormedXml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(History());
        std::filesystem::create_directories(History());
        if (!c.history.empty()) PersistTempFolder::write(HistoryFile(), c.history);
        if (!c.average.empty()) PersistTempFolder::write(AverageFile(), c.average);
        {
            TestHistory history;
            EXPECT_EQ(history.Create(), c.code);
            // The warning names the object the file holds.
            if (c.code == KxErrorT(9413)) {
                EXPECT_TRUE(LogCapture::Contains(" WARNING: LaserHistoryC::LoadRunningAverage(): "
                                                 "Other not found in file:" +
                                                 AverageFile()));
            }
            EXPECT_FALSE(history.IsCreated());
            EXPECT_FALSE(history.IsAverageValid());
            // The thread runs all the same: logging can be switched off and on
            // for an exposure, and the history goes on.
            EXPECT_EQ(history.EnableLogging(0), KxErrors::e_NoError);
            ASSERT_EQ(history.SetCurrentValue(9.0), KxErrors::e_NoError);
            history.LastLineOnAnotherDay();
            EXPECT_EQ(history.EnableLogging(1), KxErrors::e_NoError);
        }
        EXPECT_EQ(DataLines(PersistTempFolder::read(HistoryFile())).size(), 2u);
        // The running average starts again from the readings of this run.
        EXPECT_EQ(PersistTempFolder::read(AverageFile()), "<LaserAverage value = \"9\"  />\r\n");
    }
}

TEST_F(LaserHistoryTest, AHistoryFileIsAppendedToAsFoundAndACutLineIsEnded) {
    const std::string header = "0x00000001\r\nFirst created: (mm/dd/yyyy): 01/02/2025 03:04:05"
                               "\r\ndate\ttime\tcurrent\tnSamples\r\n\r\n";
    struct {
        const char* name;
        std::string history;
        std::string kept; // what stays in front of the new line
    } const cases[] = {
        // A power cut took the last line's end: the line is ended, not joined.
        {"last line cut", header + "01/02/2025\t03:05:00\t1.50",
         header + "01/02/2025\t03:05:00\t1.50\r\n"},
        {"last line ended", header + "01/02/2025\t03:05:00\t1.500000\t7\r\n",
         header + "01/02/2025\t03:05:00\t1.500000\t7\r\n"},
        {"without its version line", "garbage\r\n", "garbage\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(History());
        std::filesystem::create_directories(History());
        PersistTempFolder::write(HistoryFile(), c.history);
        {
            TestHistory history;
            EXPECT_EQ(history.Create(), KxErrors::e_NoError);
            EXPECT_TRUE(history.IsCreated());
            ASSERT_EQ(history.SetCurrentValue(9.0), KxErrors::e_NoError);
            history.LastLineOnAnotherDay();
            EXPECT_EQ(history.EnableLogging(1), KxErrors::e_NoError);
        }
        const std::string now = PersistTempFolder::read(HistoryFile());
        ASSERT_EQ(now.compare(0, c.kept.size(), c.kept), 0) << now;
        EXPECT_TRUE(std::regex_match(now.substr(c.kept.size()),
                                     std::regex("\\d\\d/\\d\\d/\\d{4}\t\\d\\d:\\d\\d:\\d\\d\t"
                                                "9.000000\t1\r\n")))
            << now;
    }
}

TEST_F(LaserHistoryTest, ARequestWaitingBehindAnotherEndsWhenTheThreadIsToldToEnd) {
    TestHistory history;
    ASSERT_EQ(history.Create(), KxErrors::e_NoError);
    ASSERT_EQ(history.HoldRequestAndEndTheThread(), KxErrors::e_NoError);
    // The earlier request will never be answered: the wait for it ends with
    // the end event rather than running out its time.
    EXPECT_EQ(history.EnableLogging(1), KxErrors::e_Device_ToldToDie);
    EXPECT_TRUE(LogCapture::Contains(
        std::string(" WARNING: LaserHistoryC::EnableLogging(): While waiting for previous "
                    "operation to complete: ") +
        KxErrToStr(KxErrors::e_Device_ToldToDie)));
}

TEST_F(LaserHistoryTest, AHistoryFolderThatCannotBeWrittenStillStartsTheThread) {
    // A file stands where the history folder's parent should be: laser.hst
    // cannot be made there.
    const std::string blocked = data_ + "/blocked";
    std::filesystem::create_directories(data_);
    PersistTempFolder::write(blocked, "not a folder");
    const std::string folder = blocked + "/history";
    TestHistory history;
    EXPECT_EQ(history.Create(folder.c_str()), KxErrorT(1001));
    EXPECT_FALSE(history.IsCreated());
    // The thread runs all the same: logging is switched off and on for an
    // exposure.
    EXPECT_EQ(history.EnableLogging(0), KxErrors::e_NoError);
    EXPECT_EQ(history.EnableLogging(1), KxErrors::e_NoError);
    // Once the folder can be written, a logging pass saves the average there.
    std::filesystem::remove(blocked);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(history.SetCurrentValue(6.5), KxErrors::e_NoError);
    history.LastLineOnAnotherDay();
    EXPECT_EQ(history.EnableLogging(1), KxErrors::e_NoError);
    EXPECT_EQ(PersistTempFolder::read(folder + "/laseravg.xml"),
              "<LaserAverage value = \"6.5\"  />\r\n");
}

TEST_F(LaserHistoryTest, WithoutTheFolderValueNothingIsCreated) {
    UseRegistryWithoutStatsDir();
    TestHistory history;
    EXPECT_EQ(history.Create(), KxErrorT(9205));
    EXPECT_FALSE(history.IsCreated());
    EXPECT_FALSE(Exists(History()));
}

} // namespace
