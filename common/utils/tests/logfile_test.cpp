// The process log file. Its state is per process and its hooks cannot be
// removed, so each "program run" here is a child process (fork) that starts
// from the untouched state of this test program; the parent only prepares
// files and reads them afterwards.
#include "platetest/boxes.h"
#include "KxLogFile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxLogClock.h"
#include "platform/notify.h"
#include "platform/thread.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;

namespace {

// The header of a log file holds this line twice, above and below the creation details, so a count
// of 2 stands for one header and a count of 0 for none.
const char kHeaderStars[] = "****************************************************************";

// Runs `body` as one program run in a child process; a failed expectation in
// the child fails the test.
void RunProgram(const std::function<void()>& body) {
    // Text still waiting in the stdio buffers would be copied by fork and then printed by both
    // processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit leaves without static destructors or exit handlers and without going back into the
        // test runner, so the child neither runs the remaining tests nor removes the folder in
        // TearDown. It does not flush stdio either, hence the two calls before it.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so that case is asked for first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "program run failed (wait status " << status << ")";
}

// One statement at level 0 through a fresh stream.
void Log(const std::string& text, unsigned mode = 1) {
    // The stream lives for one call, so no level, mode or unfinished text is carried from one Log
    // to the next. Level 0 passes whenever the debug level is at least 1.
    KxLogStreamC log;
    KxSetMessageMode(KxSetMessageLevel(log, 0), mode) << text << std::endl;
}

// Binary mode keeps the CR visible for the line checks. A file that cannot be opened reads as
// empty text, which ReadLines turns into no lines at all.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines of a file, each checked to end in exactly CR LF.
std::vector<std::string> ReadLines(const fs::path& path) {
    const std::string text = ReadFile(path);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "unterminated last line in " << path;
        // Going on with npos would make the next start position wrap round to 0 and repeat the
        // loop for ever.
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "line without CR: " << line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // One CR has just been taken off, so another one here means that the line end was
        // translated twice.
        EXPECT_TRUE(line.empty() || line.back() != '\r') << "CR CR LF: " << line;
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The message of a tagged line, empty when the line has no valid tag.
std::string Message(const std::string& line) {
    static const std::regex tag(
        R"(^\d\d:\d\d:\d\d\.\d{3} [0-9a-f]{3} 0x[0-9a-f]{4,} 0x[0-9a-f]{4,8} (.*)$)");
    std::smatch m;
    return std::regex_match(line, m, tag) ? m[1].str() : std::string();
}

// Accepts the text behind a tag or as the whole raw line, since the last two header lines and text
// planted by a test carry no tag. An empty message is no use here: untagged lines would be counted
// as well.
int Count(const std::vector<std::string>& lines, const std::string& message) {
    int n = 0;
    for (const auto& line : lines)
        n += Message(line) == message || line == message;
    return n;
}

// The time that FixedClock reports. Tests set it inside the child, so a changed clock ends with
// that child and does not reach the next test.
plat::SystemTime g_clock;
plat::SystemTime FixedClock() {
    return g_clock;
}

// Makes the weekday agree with the date by converting to a FileTime and back. Daily names depend
// on it: 2024, 5, 7 comes back as a Tuesday and leads to _TUE.
plat::SystemTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                    uint16_t ms) {
    plat::SystemTime t;
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    plat::FileTime ft = 0;
    plat::system_time_to_file_time(t, ft);
    plat::file_time_to_system_time(ft, t); // fills in the weekday
    return t;
}

// The file clock may count from another epoch than Unix time, so the value goes through from_sys
// and is not used as a raw count.
void SetLastWrite(const fs::path& path, int64_t unix_seconds) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// The folder is made in the parent before the fork, so parent and child know the same path.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override { dir_ = platetest::MakeTempFolder("logfile"); }
    void TearDown() override {
        // With an error code the removal reports a failure instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(LogFileTest, NothingIsLoggedBeforeANameIsSet) {
    RunProgram([&] {
        int boxes = 0;
        // Counts the boxes and answers OK at once, so nothing waits for a user.
        plat::set_message_box_handler([&](const std::string&, const std::string&, unsigned) {
            ++boxes;
            return plat::kIdOk;
        });
        KxLogFileC log(false);
        // Mode 3 asks for both the file and a box, yet without a name neither may appear.
        Log("lost", 3);
        EXPECT_EQ(KxLogFileC::GetLogName(), nullptr);
        EXPECT_EQ(boxes, 0);
    });
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LogFileTest, HeaderOncePerRunAndRunsAppend) {
    const fs::path file = dir_ / "app.log";
    // Two children stand for two starts of a program. Auto-delete is off, so the second has to
    // append to the file of the first.
    for (const char* text : {"first run", "second run"}) {
        RunProgram([&] {
            KxLogFileC log(file.c_str(), false, false, false);
            Log(text);
            Log(std::string(text) + " again");
        });
    }
    const auto lines = ReadLines(file);
    const std::vector<std::string> header_end = {"TagFields:",
                                                 "TimeStamp Level Thread ThreadPriority Message"};
    // Each run leaves 6 header lines and 2 messages, 16 lines in all, so the second run starts at
    // index 8.
    ASSERT_EQ(lines.size(), 2u * (6 + 2));
    for (std::size_t run = 0; run < 2; ++run) {
        const std::size_t at = run * 8;
        EXPECT_EQ(Message(lines[at]), kHeaderStars);
        EXPECT_TRUE(
            std::regex_match(Message(lines[at + 1]),
                             std::regex(R"(\*\* .*/app\.log Created on: \d\d\\\d\d\\\d{4} )")))
            << lines[at + 1];
        EXPECT_EQ(Message(lines[at + 2]), "** No extra header info function defined.");
        EXPECT_EQ(Message(lines[at + 3]), kHeaderStars);
        // The last two header lines are compared raw because they are written without a tag.
        EXPECT_EQ(lines[at + 4], header_end[0]);
        EXPECT_EQ(lines[at + 5], header_end[1]);
    }
    EXPECT_EQ(Message(lines[6]), "first run");
    EXPECT_EQ(Message(lines[7]), "first run again");
    EXPECT_EQ(Message(lines[14]), "second run");
    EXPECT_EQ(Message(lines[15]), "second run again");
}

TEST_F(LogFileTest, TagShowsLevelThreadAndPriority) {
    const fs::path file = dir_ / "tags.log";
    RunProgram([&] {
        KxLogFileC log(file.c_str(), false, false, false);
        // A message passes when its level is below the debug level: at 20, level 10 passes and
        // level 20 itself is dropped.
        KxLogFileC::SetDebugLevel(20);
        EXPECT_EQ(KxLogStreamC::GetDebugLevel(), 20u);
        {
            KxLogStreamC stream;
            KxSetMessageLevel(stream, 10) << "level ten" << std::endl;
            KxSetMessageLevel(stream, 20) << "dropped" << std::endl;
        }
        // Priority belongs to a thread, so it is lowered in a separate one and the main thread
        // keeps the 0 expected for its own line.
        std::thread low([] {
            plat::set_current_thread_priority(plat::kThreadPriorityLowest);
            Log("low priority");
        });
        low.join();
        std::ostringstream expected;
        // Level 10 shows as 00a. The width of 4 holds for the thread id alone, and a longer id is
        // not cut.
        expected << std::hex << std::setfill('0') << " 00a 0x" << std::setw(4)
                 << plat::current_thread_id() << " 0x0000 level ten";
        const auto lines = ReadLines(file);
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_NE(lines[6].find(expected.str()), std::string::npos) << lines[6];
        EXPECT_EQ(Message(lines[6]), "level ten");
        // A negative priority shows as its 32-bit pattern, so -2 becomes 0xfffffffe.
        EXPECT_NE(lines[7].find(" 0xfffffffe low priority"), std::string::npos) << lines[7];
    });
}

TEST_F(LogFileTest, ExtraHeaderInfoOfTheRegisteredObject) {
    struct VersionedLog : KxLogFileC {
        VersionedLog() : KxLogFileC(false) {}
        char* GetExtraHeaderInfo() override {
            const char text[] = "Version 1.2";
            // The local array ends with the call, so a heap copy is returned. sizeof includes the
            // closing null: 12 bytes for the 11 characters.
            char* copy = new char[sizeof(text)];
            std::memcpy(copy, text, sizeof(text));
            return copy;
        }
    };
    // Overrides nothing, so the header shows the answer of the base class. That line differs from
    // the "function defined" one which a log built with a name and false as last argument gets.
    struct SilentLog : KxLogFileC {
        SilentLog() : KxLogFileC(false) {}
    };
    const fs::path with = dir_ / "with.log", without = dir_ / "without.log";
    RunProgram([&] {
        {
            // The scope ends the first object before the second is built, so a header that still
            // showed its version would come from a destroyed object.
            VersionedLog log;
            KxLogFileC::SetName(with.c_str(), false, false);
            Log("one");
        }
        // The first object is gone and no longer asked.
        SilentLog log;
        KxLogFileC::SetName(without.c_str(), false, false);
        Log("two");
    });
    EXPECT_EQ(Count(ReadLines(with), "** Version 1.2"), 1);
    EXPECT_EQ(Count(ReadLines(without), "** No extra header info available."), 1);
}

TEST_F(LogFileTest, AutoDeleteRenewsTheFileOncePerRun) {
    const fs::path file = dir_ / "renew.log";
    std::ofstream(file) << "previous run\n";
    RunProgram([&] {
        KxLogFileC log(file.c_str(), true, false, false);
        Log("one");
        Log("two");
    });
    const auto lines = ReadLines(file);
    EXPECT_EQ(Count(lines, "previous run"), 0);
    // One header together with both messages shows that the old file goes before the first write
    // only; deleting at every write would have lost "one".
    EXPECT_EQ(Count(lines, kHeaderStars), 2);
    EXPECT_EQ(Count(lines, "one"), 1);
    EXPECT_EQ(Count(lines, "two"), 1);
}

TEST_F(LogFileTest, DailyNames) {
    // The weekday goes in front of the first dot of the file name, so imager.old.log becomes
    // imager_TUE.old.log. Dots in a folder name such as run.d do not count, and a name without a
    // dot gets .txt.
    struct Case {
        std::string root;
        std::string expected;
    };
    const std::string d = dir_.string();
    const Case cases[] = {{d + "/imager.log", d + "/imager_TUE.log"},
                          {d + "/imager", d + "/imager_TUE.txt"},
                          {d + "/run.d/imager", d + "/run.d/imager_TUE.txt"},
                          {d + "/imager.old.log", d + "/imager_TUE.old.log"},
                          {"logs\\imager.log", "logs\\imager_TUE.log"}};
    RunProgram([&] {
        // The clock has to be fixed before SetName, which builds the daily name at once and needs
        // no log object for it.
        g_clock = At(2024, 5, 7, 12, 0, 0, 0); // a Tuesday
        KxLogClock::SetSource(FixedClock);
        for (const Case& c : cases) {
            KxLogFileC::SetName(c.root.c_str(), false, true);
            EXPECT_EQ(KxLogFileC::GetLogName(), c.expected);
        }
        KxLogFileC::SetName(nullptr, false, false);
        EXPECT_EQ(KxLogFileC::GetLogName(), nullptr);
    });
}

TEST_F(LogFileTest, DailyFileOfAnotherDateIsReplaced) {
    const fs::path root = dir_ / "daily.log";
    std::string name;
    // The weekday file of today, written a week ago.
    RunProgram([&] {
        // Naming the log first is how the test learns today's weekday name; the file planted under
        // it is then met by the log object below.
        KxLogFileC::SetName(root.c_str(), true, true);
        // The temporary stream closes at the end of this statement. Were it still open, its late
        // flush would overwrite the date set next.
        std::ofstream(KxLogFileC::GetLogName()) << "last week\n";
        // Seven days, 604800 seconds, back gives the same weekday and so the same name, but
        // another date.
        SetLastWrite(KxLogFileC::GetLogName(), std::time(nullptr) - 7 * 86400);
        KxLogFileC log(root.c_str(), true, true, false);
        Log("today");
    });
    // The parent does not know which weekday the child used, so it takes the name from the folder.
    for (const auto& entry : fs::directory_iterator(dir_))
        name = entry.path().string();
    const auto lines = ReadLines(name);
    EXPECT_EQ(Count(lines, "last week"), 0);
    EXPECT_EQ(Count(lines, kHeaderStars), 2);
    EXPECT_EQ(Count(lines, "today"), 1);
}

TEST_F(LogFileTest, DailyFileOfTodayIsContinuedWithoutHeader) {
    const fs::path root = dir_ / "daily.log";
    for (const char* text : {"first run", "second run"}) {
        RunProgram([&] {
            // Auto-delete is on, but a daily file is replaced only when its date is another one,
            // so the second run appends. Unlike a plain log, it adds no second header.
            KxLogFileC log(root.c_str(), true, true, false);
            Log(text);
        });
    }
    ASSERT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    const auto lines = ReadLines(fs::directory_iterator(dir_)->path());
    EXPECT_EQ(Count(lines, kHeaderStars), 2); // one header
    EXPECT_EQ(Count(lines, "first run"), 1);
    EXPECT_EQ(Count(lines, "second run"), 1);
}

TEST_F(LogFileTest, DailyCheckComparesLocalDates) {
    // 14 hours east of UTC: a file written at 00:30 local time on the day of
    // "now" (23:00) carries the previous date in UTC. It is today's file.
    const fs::path root = dir_ / "zone.log";
    RunProgram([&] {
        // POSIX time zone strings count westward, so -14 means 14 hours east of UTC. tzset makes
        // the C library take the new value, and the child keeps the change to itself.
        setenv("TZ", "<+14>-14", 1);
        tzset();
        g_clock = At(2024, 5, 7, 23, 0, 0, 0);
        KxLogClock::SetSource(FixedClock);
        KxLogFileC::SetName(root.c_str(), true, true);
        const std::string name = KxLogFileC::GetLogName();
        std::ofstream(name) << "written after local midnight\r\n";
        plat::FileTime utc = 0;
        // 10:30 UTC on 6 May plus 14 hours is 00:30 local time on 7 May, the local date of the
        // clock.
        plat::system_time_to_file_time(At(2024, 5, 6, 10, 30, 0, 0), utc);
        SetLastWrite(name, plat::unix_from_file_time(utc));

        KxLogFileC log(root.c_str(), true, true, false);
        Log("later today");
        const auto lines = ReadLines(name);
        EXPECT_EQ(Count(lines, "written after local midnight"), 1);
        EXPECT_EQ(Count(lines, kHeaderStars), 0);
        EXPECT_EQ(Count(lines, "later today"), 1);
    });
}

TEST_F(LogFileTest, FileDeletedDuringTheRunIsRecreatedWithANote) {
    const fs::path file = dir_ / "gone.log";
    RunProgram([&] {
        KxLogFileC log(file.c_str(), false, false, false);
        Log("before");
        // The loss is noticed at the next statement: the file is made anew with a full header and
        // the note, and "before" is gone with the old one.
        fs::remove(file);
        Log("after");
    });
    const auto lines = ReadLines(file);
    EXPECT_EQ(Count(lines, "before"), 0);
    EXPECT_EQ(Count(lines, kHeaderStars), 2);
    EXPECT_EQ(Count(lines, "Previous log file was deleted during this session"), 1);
    EXPECT_EQ(Count(lines, "after"), 1);
}

TEST_F(LogFileTest, DaySwitchAtMidnight) {
    const fs::path root = dir_ / "shift.log";
    const std::string monday = (dir_ / "shift_MON.log").string();
    const std::string tuesday = (dir_ / "shift_TUE.log").string();
    RunProgram([&] {
        g_clock = At(2024, 5, 6, 23, 59, 59, 900);
        KxLogClock::SetSource(FixedClock);
        KxLogFileC log(root.c_str(), false, true, false);
        Log("before midnight");
        // Moving the clock changes nothing by itself; the switch happens when the next statement
        // is logged, 200 ms later by this clock.
        g_clock = At(2024, 5, 7, 0, 0, 0, 100);
        Log("after midnight");
        EXPECT_EQ(KxLogFileC::GetLogName(), tuesday);
    });
    const auto mon = ReadLines(monday);
    ASSERT_GE(mon.size(), 2u);
    // The notice of the switch is the last line of the old file, so the message logged before it
    // is the second from the end.
    EXPECT_EQ(mon[mon.size() - 2].substr(0, 13), "23:59:59.900 ");
    EXPECT_EQ(Message(mon[mon.size() - 2]), "before midnight");
    EXPECT_EQ(Message(mon.back()), "Log file day has changed: switching to: " + tuesday);

    const auto tue = ReadLines(tuesday);
    // Six header lines, the note and one message. The note stands inside the header, at index 4,
    // between the second line of stars and "TagFields:".
    ASSERT_EQ(tue.size(), 8u);
    EXPECT_EQ(Message(tue[4]), "Log output continuing from: " + monday);
    EXPECT_NE(tue[1].find("Created on: 07\\05\\2024 "), std::string::npos) << tue[1];
    EXPECT_EQ(tue[7].substr(0, 13), "00:00:00.100 ");
    EXPECT_EQ(Message(tue[7]), "after midnight");
}

TEST_F(LogFileTest, ModesChooseFileAndBoxes) {
    const fs::path file = dir_ / "boxes.log";
    RunProgram([&] {
        std::vector<platetest::ShownBox> boxes;
        {
            // The log lock is free while a box is up: another thread can
            // log at once.
            platetest::BoxRecorder shown(plat::kIdOk, [] {
                // Logging needs another thread here, since a lock that its owner may take twice
                // would let the same thread pass. The time limit turns a held lock into a recorded
                // failure.
                auto other = std::async(std::launch::async, [] { Log("meanwhile"); });
                EXPECT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            });
            KxLogFileC log(file.c_str(), false, false, false);
            // The mode is a sum of targets: 1 is the file, 2 the immediate box, 4 the system box
            // and 8 the user box, so 3 is file and immediate box.
            Log("file and immediate box", 3);
            Log("system box only", 4);
            Log("user box only", 8);
            // Copied out because the recorder ends with this scope, while the checks come after
            // it.
            boxes = shown.boxes;
        }

        ASSERT_EQ(boxes.size(), 3u);
        EXPECT_EQ(boxes[0].text, "file and immediate box\n");
        EXPECT_EQ(boxes[0].title, "KxLogFileC::WriteToImmediate");
        EXPECT_EQ(boxes[0].flags & plat::kMbButtonMask, plat::kMbOk);
        EXPECT_EQ(boxes[1].title, "KxLogFileC::WriteToSystem");
        EXPECT_EQ(boxes[1].flags, plat::kMbOk | plat::kMbSystemModal | plat::kMbIconError);
        EXPECT_EQ(boxes[2].title, "KxLogFileC::WriteToUser");
    });
    const auto lines = ReadLines(file);
    EXPECT_EQ(Count(lines, "file and immediate box"), 1);
    EXPECT_EQ(Count(lines, "system box only"), 0);
    EXPECT_EQ(Count(lines, "user box only"), 0);
    // Each of the three boxes made the callback log once.
    EXPECT_EQ(Count(lines, "meanwhile"), 3);
}

TEST_F(LogFileTest, LinesOfSeveralThreadsStayWhole) {
    const fs::path file = dir_ / "threads.log";
    constexpr int kThreads = 3, kLines = 200;
    RunProgram([&] {
        KxLogFileC log(file.c_str(), false, false, false);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    // Every line has a stream of its own, so the threads share only the log behind
                    // the streams.
                    KxLogStreamC stream;
                    KxSetMessageLevel(stream, 0) << "thread " << t << " line " << i << " "
                                                 << std::string(60, 'a' + t) << std::endl;
                }
            });
        for (auto& thread : threads)
            thread.join();
    });
    const auto lines = ReadLines(file);
    // 6 header lines and 3 * 200 messages make 606; a torn or lost line changes this number or
    // fails the pattern below.
    ASSERT_EQ(lines.size(), 6u + kThreads * kLines);
    EXPECT_EQ(Count(lines, kHeaderStars), 2);
    // One captured letter and 59 repeats of it make the 60 letters of a thread, so letters of two
    // threads in one line do not match.
    const std::regex whole(R"(thread (\d) line \d+ ([a-c])\2{59})");
    for (std::size_t i = 6; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(Message(lines[i]), whole)) << lines[i];
}

} // namespace
