// Debug print, its log files, and the debug monitor.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>

#include "KxDBWIN.h"
#include "KxMessageQueue.h"
#include "KxMonitor.h"
#include "platform/clock.h"
#include "platform/named.h"
#include "platform/notify.h"
#include "shutdown_race.h"
#include "support_temp.h"

using namespace kxsup;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Lines in the order the outputs were called, so a test can compare both the choice of outputs and
// their sequence. RecFile alone records the module name too. There is no lock, so these recorders
// suit tests that print from one thread.
std::vector<std::string> g_calls;
void RecFile(const char* m, const char* t) {
    g_calls.push_back(std::string("file:") + m + ":" + t);
}
void RecWindow(const char*, const char* t) {
    g_calls.push_back(std::string("window:") + t);
}
void RecDebugger(const char*, const char* t) {
    g_calls.push_back(std::string("debugger:") + t);
}
void RecBox(const char*, const char* t) {
    g_calls.push_back(std::string("box:") + t);
}

// The debug print keeps its outputs, module name, level and forced type for the whole process, so
// they are put back both before and after a test. Own runtime and temporary folders keep log files
// and named objects of one run from meeting those of another.
class DebugPrint : public ::testing::Test {
protected:
    void SetUp() override {
        support_test::UseOwnRuntimeDir();
        support_test::EnterTempDir();
        Reset();
    }
    void TearDown() override {
        Reset();
        // Handlers installed by the tests refer to locals of the test body, so none may remain
        // once it has ended.
        plat::set_message_box_handler({});
    }
    static void Reset() {
        KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
        KxDBSetModuleName(nullptr);
        KxDBForceMsgType(0);
        KxDBSetLevel(0);
        // Cleared after the outputs are unregistered, so that nothing recorded earlier is left for
        // the next check.
        g_calls.clear();
    }
};

const char* Today() {
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    // The day number counts from Sunday as 0, so 3 gives "WED".
    return kDays[plat::system_time().wDayOfWeek];
}

} // namespace

TEST_F(DebugPrint, NothingRegisteredPrintsNothing) {
    // Type 15 asks for all four outputs and level 0 passes at debug level 0, so only the absence
    // of registered outputs can keep the line back.
    KxDBprintf(0, 15, "silent %d\r\n", 1);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_FALSE(Exists("KxDB.log"));
}

// The older message queue's trace lines (each send, the purge at open, the
// dump at close) reach the program's registered output at level 1 unless
// switched off; unregistering the outputs takes them away again.
TEST_F(DebugPrint, OlderQueueTracesThroughTheProgramsDebugPrint) {
    // The part up to the second colon comes from RecFile and the module name; the rest is the
    // queue's own text. Both ids are 7 because the test sends to the queue it opened itself.
    const std::string sendLine =
        "file:Mod:VdSendMessage: SrcID = 7, DestID = 7, Message = <hello>\r\n";
    // The one message has been received before the close, hence a count of 0.
    const std::string dumpLine = "file:Mod:Dumped 0 messages\r\n";
    enum Trace { kAsStarted, kOn, kOff };
    struct Case {
        Trace trace;
        uint32_t debugLevel;
        bool registered;
        bool seen;
    };
    // The first case leaves the switch as the program starts with it.
    const Case cases[] = {{kAsStarted, 1, true, true},
                          {kOn, 1, true, true},
                          {kOn, 0, true, false},
                          {kOn, 1, false, false},
                          {kOff, 1, true, false}};
    // The switch is read by setting it, as the call returns the earlier value; the next line puts
    // that back before the first case runs.
    const bool initial = KxLegacyCommsNS::VdSetTrace(true);
    KxLegacyCommsNS::VdSetTrace(initial);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "trace " << c.trace << " level " << c.debugLevel
                                        << " registered " << c.registered);
        if (c.trace != kAsStarted) KxLegacyCommsNS::VdSetTrace(c.trace == kOn);
        KxDBRegisterCallbacks(RecFile, nullptr, nullptr, nullptr);
        // Registered first and then taken away, so the case covers removal and not just a program
        // that never had an output.
        if (!c.registered) KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
        KxDBSetModuleName("Mod");
        KxDBSetLevel(c.debugLevel);
        // Cleared after the setup, so only lines from the queue calls below are judged.
        g_calls.clear();
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(7), 0);
        EXPECT_EQ(KxLegacyCommsNS::VdSendMessage("hello", 1000, 7), 0);
        char text[64] = {};
        EXPECT_EQ(KxLegacyCommsNS::VdReceiveMessage(text, sizeof text, 1000), 0);
        EXPECT_STREQ(text, "hello");
        KxLegacyCommsNS::VdCloseComms();
        for (const std::string& line : {sendLine, dumpLine})
            EXPECT_EQ(std::find(g_calls.begin(), g_calls.end(), line) != g_calls.end(), c.seen)
                << line;
        Reset();
    }
    // The trace switch is not covered by Reset, so it has to be restored here for later tests.
    KxLegacyCommsNS::VdSetTrace(initial);
}

TEST_F(DebugPrint, LevelsAndOutputTypes) {
    // All four outputs are registered, so an entry missing from the record means that the line was
    // not sent there.
    KxDBRegisterCallbacks(RecFile, RecWindow, RecDebugger, RecBox);
    KxDBSetModuleName("Mod");
    struct Case {
        // A line passes when its level is not above debugLevel, so 3 against 2 prints nothing. In
        // types, 1 is the file, 2 the window, 4 the debugger and 8 the box. A forced value other
        // than 0 replaces types: 2 forced to 8 reaches the box and not the window. The file gets a
        // copy in all the passing cases, after window and debugger and before the box.
        uint32_t level, debugLevel, types, forced;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {3, 2, 1, 0, {}},
        {0, 0, 1, 0, {"file:Mod:x"}},
        {2, 2, 2, 0, {"window:x", "file:Mod:x"}},
        {0, 0, 4, 0, {"debugger:x", "file:Mod:x"}},
        {0, 0, 8, 0, {"file:Mod:x", "box:x"}},
        {0, 0, 14, 0, {"window:x", "debugger:x", "file:Mod:x", "box:x"}},
        {0, 0, 2, 8, {"file:Mod:x", "box:x"}},
        {0, 0, 8, 1, {"file:Mod:x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "level " << c.level << " types " << c.types << " forced " << c.forced);
        g_calls.clear();
        KxDBSetLevel(c.debugLevel);
        KxDBForceMsgType(c.forced);
        KxDBprintf(c.level, c.types, "%s", "x");
        EXPECT_EQ(g_calls, c.expect);
    }
    // The return value is the argument, not the earlier setting, which the last case left at 1.
    // Were that 1 still in force, the next line would reach the file only; the window entry shows
    // that it is gone.
    EXPECT_EQ(KxDBForceMsgType(3), 3u);
    g_calls.clear();
    KxDBprintf(0, 2, "y");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"window:y", "file:Mod:y"})); // 3 stored 0
    EXPECT_EQ(KxDBGetLevel(), 0u);
}

TEST_F(DebugPrint, LogFileLinesAndDefaultModuleName) {
    KxDBRegisterCallbacks(KxDBLogToFile, nullptr, nullptr, nullptr);
    // An empty name falls back to "KxDB", which also names the log file.
    KxDBSetModuleName("");
    EXPECT_STREQ(KxDBGetModuleName(), "KxDB");
    KxDBprintf(0, 1, "Failed to read file, Error %d\r\n", 5);
    // Level 1 is above the debug level 0 left by Reset, so this line must be missing from the
    // file.
    KxDBprintf(1, 1, "detail hidden\r\n");
    KxDBSetLevel(1);
    KxDBprintf(1, 1, "detail shown\r\n");
    // Closing comes before the file is read, and it empties the module name without falling back
    // to the default, as the next check shows.
    KxDBCloseDebug();
    EXPECT_STREQ(KxDBGetModuleName(), "");
    EXPECT_EQ(support_test::ReadFile("KxDB.log"),
              "KxDB: Failed to read file, Error 5\r\nKxDB: detail shown\r\n");
}

TEST_F(DebugPrint, WeekdayLogFiles) {
    const std::string name = std::string("Controller_") + Today();
    // An old log of this weekday (written a week ago, upper-case extension)
    // is removed; the module name is the base name and the weekday.
    {
        // The temporary stream closes at the end of the statement, so the write is finished before
        // utime sets the old time; a later write would renew it.
        std::ofstream(name + ".LOG") << "old\r\n";
        // Seven days back falls on the same weekday, which is the case where the name of the old
        // log collides with today's.
        const time_t weekAgo = time(nullptr) - 7 * 24 * 3600;
        utimbuf times{weekAgo, weekAgo};
        ASSERT_EQ(utime((name + ".LOG").c_str(), &times), 0);
    }
    KxDBSetModuleNameToday("Controller");
    EXPECT_EQ(std::string(KxDBGetModuleName()), name);
    EXPECT_FALSE(Exists(name + ".LOG"));

    KxDBRegisterCallbacks(KxDBLogToFile, nullptr, nullptr, nullptr);
    KxDBprintf(0, 1, "first\r\n");
    // Closing empties the module name, so it is set again below; by then the log has a time of
    // today and must survive.
    KxDBCloseDebug();
    // A log written earlier today is kept and appended to.
    KxDBSetModuleNameToday("Controller");
    KxDBprintf(0, 1, "second\r\n");
    KxDBCloseDebug();
    EXPECT_EQ(support_test::ReadFile(name + ".log"), name + ": first\r\n" + name + ": second\r\n");
}

// The size argument goes in as the limit and comes back as the size of the log. The cases share
// one file of 100 bytes: a limit of 200 leaves it alone, 50 without truncation only reports 100,
// and 50 with truncation empties it and reports 0. The emptying case has to stay last.
TEST_F(DebugPrint, LogSizeCheckAndTruncation) {
    KxDBSetModuleName("sized");
    std::ofstream("sized.log") << std::string(100, 'a');
    struct Case {
        uint32_t limit;
        int32_t truncate;
        uint32_t reported;
        std::size_t left;
    };
    for (Case c : {Case{200, 1, 100, 100}, Case{50, 0, 100, 100}, Case{50, 1, 0, 0}}) {
        uint32_t size = c.limit;
        KxDBCheckLogSize(&size, c.truncate);
        EXPECT_EQ(size, c.reported);
        EXPECT_EQ(support_test::ReadFile("sized.log").size(), c.left);
    }
    // Closes the log that the size check may have left open.
    KxDBCloseDebug();
}

// Lines printed after a size check that opened the log go after what the
// log held, whichever of the two size calls opened it.
TEST_F(DebugPrint, LinesAfterASizeCheckAreAppended) {
    const struct {
        const char* what;
        // The lambdas capture nothing, so they convert to a plain function pointer and one loop
        // can run both calls.
        void (*check)(uint32_t*);
    } cases[] = {
        {"check with the module name", [](uint32_t* size) { KxDBCheckLogSize(size, 1); }},
        {"find with a name", [](uint32_t* size) { KxDBFindLogSize("kept", size, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in each round, because the close at the end of the previous round emptied the name.
        KxDBSetModuleName("kept");
        KxDBRegisterCallbacks(KxDBLogToFile, nullptr, nullptr, nullptr);
        const std::string before = "kept: yesterday's line\r\nkept: another\r\n";
        // Binary mode keeps the line ends as written, and opening truncates, so the second round
        // does not see the line printed in the first.
        std::ofstream("kept.log", std::ios::binary) << before;
        // The log holds 39 bytes, far below this limit, so the variant that asks for truncation
        // leaves the content in place.
        uint32_t size = 1000;
        c.check(&size);
        EXPECT_EQ(size, before.size());
        KxDBprintf(0, 1, "today\r\n");
        KxDBCloseDebug();
        EXPECT_EQ(support_test::ReadFile("kept.log"), before + "kept: today\r\n");
    }
}

TEST_F(DebugPrint, SystemDebugerLineIsCutTo255Characters) {
    const std::string text(300, 't');
    testing::internal::CaptureStderr();
    KxDBSystemDebug("KxDB", text.c_str());
    const std::string out = testing::internal::GetCapturedStderr();
    // The limit includes the prefix: "KxDB : " takes 7 characters, which leaves 248 of the 300.
    EXPECT_EQ(out, "KxDB : " + std::string(248, 't'));
}

TEST_F(DebugPrint, BoxesAreShownOnlyOnceTheMutexIsFree) {
    // The log file cannot be opened (its folder does not exist), so the file
    // output raises boxes; each line also goes to the message-box output.
    std::vector<std::string> shown;
    int probes = 0, probesThatPrinted = 0;
    plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned flags) {
        shown.push_back(text);
        // Bounded because the other thread's print can fail to open the same log and come back
        // into this handler, which would otherwise start threads without end. From the fourth box
        // on it just answers.
        if (probes++ < 3) {
            // Another thread must be able to print while the box is up.
            auto other =
                std::async(std::launch::async, [] { KxDBprintf(0, 0, "from another thread\r\n"); });
            // The time limit tells a print that gets through from one still held up behind the
            // box.
            if (other.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
                ++probesThatPrinted;
            // Waiting before returning also keeps the list and the counters in use by one thread
            // at a time, although the handler runs on several.
            other.wait();
        }
        return plat::default_answer(flags);
    });
    KxDBRegisterCallbacks(KxDBLogToFile, nullptr, nullptr, KxDBShowInDialog);
    KxDBSetModuleName("missing-folder/log");
    KxDBprintf(0, 8, "boxed line\r\n");
    // The number of boxes is left open; three is the least needed for the probes to have run.
    EXPECT_GE(probes, 3);
    EXPECT_EQ(probesThatPrinted, 3);
    bool sawOpenFailure = false, sawLine = false;
    for (const std::string& s : shown) {
        // Searching backwards from position 0 makes this a test of the beginning only, so the
        // error number may vary.
        sawOpenFailure |=
            s.rfind("Failed to create/open log file missing-folder/log.log, error ", 0) == 0;
        sawLine |= s == "boxed line\r\n";
    }
    EXPECT_TRUE(sawOpenFailure);
    EXPECT_TRUE(sawLine);
}

namespace {
bool g_markerSeen = false;
// Looks for the marker at the moment the line is printed. The holder writes it just before letting
// go, so finding it proves that the print waited.
void CheckMarker(const char*, const char*) {
    g_markerSeen = std::ifstream("released.marker").good();
}
} // namespace

TEST_F(DebugPrint, SharedMutexSerialisesWithOtherHolders) {
    // Another holder of "CorvaneDebugMutex" (a thread with its own handle
    // here) keeps the print waiting until it lets go.
    std::promise<void> holding;
    std::thread holder([&] {
        auto m = plat::NamedMutex::create("CorvaneDebugMutex", true);
        // Signalled only once the mutex is held, so the main thread cannot register its output
        // before the holder owns it.
        holding.set_value();
        // Leaves the main thread time to reach its print while the mutex is still taken.
        plat::sleep_ms(200);
        // The temporary stream closes the file in this statement, so the marker is on disk before
        // the release.
        std::ofstream("released.marker") << "x";
        m->release();
    });
    holding.get_future().wait();
    // Switched on before the registration, which is where the mutex is created and the console
    // line checked below is printed.
    KxDBUseSharedMutex(true);
    testing::internal::CaptureStdout();
    KxDBRegisterCallbacks(CheckMarker, nullptr, nullptr, nullptr);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "Unique debug mutex created\n"); // it existed already
    KxDBSetModuleName("shared");
    KxDBprintf(0, 1, "waits for the other holder\r\n");
    holder.join();
    EXPECT_TRUE(g_markerSeen);
    // Giving up the shared mutex leaves the rest open.
    KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    EXPECT_STREQ(KxDBGetModuleName(), "shared");
    // The setting is not part of Reset, so later tests would otherwise go on using the shared
    // mutex.
    KxDBUseSharedMutex(false);
}

TEST_F(DebugPrint, LogTimeString) {
    char buf[32];
    GetLogTimeStr(buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d\d:\d\d:\d\d:\d\d\d )"))) << buf;
    // Room for five characters and the terminator: a time such as "12:34:56:789 " must be cut to
    // "12:34".
    char small[6];
    GetLogTimeStr(small, sizeof small);
    EXPECT_EQ(std::string(small).size(), 5u);
}

TEST(DebugMonitor, LinesHeaderAndFileCopies) {
    support_test::EnterTempDir();
    g_MonitorFileName = "monitor.log";
    // Output is off until EnableOutput, so this call must not even create the file.
    p("before enabling\n");
    EXPECT_FALSE(Exists("monitor.log"));

    // Content from an earlier run, which EnableOutput has to discard.
    std::ofstream("monitor.log") << "stale content\n";
    std::ofstream("copied_file_020c.txt") << "line one\nline two\n"; // a 20-character name
    EnableOutput();
    // Starts after EnableOutput, so the captured text holds only what the calls below print.
    testing::internal::CaptureStdout();
    p("value %d\n", 7);
    pTime();
    Log_File("%s", "copied_file_020c.txt");
    Log_File("%s", "no-such-file");
    pClose();
    const std::string console = testing::internal::GetCapturedStdout();
    // The file is closed by now; the line must not open it again or be added to it.
    p("after close\n");

    const std::string log = support_test::ReadFile("monitor.log");
    EXPECT_EQ(log.find("stale content"), std::string::npos);
    EXPECT_EQ(log.find("after close"), std::string::npos);
    // A log line starts with the time down to milliseconds and a hexadecimal number of four digits
    // or more.
    const std::string prefix = R"(\d\d:\d\d:\d\d:\d\d\d 0x[0-9a-f]{4,} )";
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex("^" + prefix +
                   R"(DEBUG MONITOR started at \d\d:\d\d on \d{1,2} [A-Z][a-z]+ \d{4}\.\n\n)")));
    EXPECT_TRUE(std::regex_search(
        log, std::regex(prefix + "---------------- Executable Details --------------------\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex(prefix + "File Path: \"[^\"]+\"\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex(prefix + "value 7\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex(prefix + R"(\nTIME: \d\d:\d\d\n)")));
    // The file name is filled up with underscores to 79 columns, here 20 + 59, to match the
    // closing rule of 79. The copied lines stand between the bars without the time prefix, so the
    // block can be searched for as one fixed text.
    const std::string frame = "\ncopied_file_020c.txt" + std::string(59, '_') +
                              "\n|\nline one\nline two\n\n|" + std::string(79, '_') + "\n\n";
    EXPECT_NE(log.find(frame), std::string::npos);
    EXPECT_NE(console.find("value 7\n"), std::string::npos);
    // A file that cannot be opened is reported on the console, and the monitor goes on.
    EXPECT_NE(console.find("Could not open the file for logging: \"no-such-file\""),
              std::string::npos);

    // Enabling again starts a fresh file.
    EnableOutput();
    p("second run\n");
    pClose();
    const std::string again = support_test::ReadFile("monitor.log");
    EXPECT_EQ(again.find("value 7"), std::string::npos);
    EXPECT_NE(again.find("second run"), std::string::npos);
    // The name is a global of the monitor and is put back for later tests.
    g_MonitorFileName = "debug.log";
}

// Run again under a program name that names no file: the monitor then has
// no executable to describe and writes no details block.
TEST(DebugMonitor, NoDetailsWhenTheCommandLineNamesNoFile) {
    // This test runs in two processes. The variable is set only for the child started below, which
    // writes the log and returns; the parent then judges the file.
    if (const char* log = std::getenv("MONITOR_TEST_LOG")) {
        g_MonitorFileName = log;
        EnableOutput();
        p("child line\n");
        pClose();
        g_MonitorFileName = "debug.log";
        return;
    }
    const std::string log = support_test::TempDir() + "/named-no-file.log";
    // A file left from an earlier run could otherwise pass for the child's output.
    std::remove(log.c_str());
    const std::string variable = "MONITOR_TEST_LOG=" + log;
    // Built before the fork, so the child has nothing left to do but execute. The array holds
    // pointers into the environment and into variable, which must both last until then.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char name[] = "no-such-program";
        // Limits the child to this one test; without the filter it would run the whole program
        // again.
        char filter[] = "--gtest_filter=DebugMonitor.NoDetailsWhenTheCommandLineNamesNoFile";
        // The executed program is this one, but its first argument names no file, which is the
        // condition under test.
        char* argv[] = {name, filter, nullptr};
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The status is 0 only if the child's own test run passed; a failed execve ends with 127 and
    // is caught here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = support_test::ReadFile(log);
    // Shows that the monitor did write, so the missing details below cannot be explained by an
    // empty log.
    EXPECT_NE(text.find("child line\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Executable Details"), std::string::npos) << text;
    EXPECT_EQ(text.find("File Path"), std::string::npos) << text;
}

TEST(DebugMonitor, SayShowsAnInformationBox) {
    std::string text, caption;
    unsigned flags = 0;
    plat::set_message_box_handler([&](const std::string& t, const std::string& c, unsigned f) {
        text = t;
        caption = c;
        flags = f;
        return plat::kIdOk;
    });
    // A long text, to show that it reaches the box whole.
    const std::string long1039(1039, 's');
    Say("%s", long1039.c_str());
    // This test has no fixture to remove the handler, and the handler refers to locals of this
    // function.
    plat::set_message_box_handler({});
    EXPECT_EQ(text, long1039);
    EXPECT_EQ(caption, "");
    EXPECT_EQ(flags, plat::kMbIconInformation | plat::kMbTaskModal | plat::kMbSetForeground);
}

namespace {
// Atomic because the hook runs on the printing thread while the main thread reads the count.
std::atomic<int> g_counted{0};
void CountLine(const char*, const char*) {
    ++g_counted;
}
} // namespace

// A hook set and removed on one thread while another prints: every line
// either reaches the hook or is dropped; none calls through a hook or a
// debug mutex that has just gone.
TEST_F(DebugPrint, HooksComeAndGoWhileAnotherThreadPrints) {
    KxDBSetLevel(9);
    std::atomic<bool> stop{false};
    std::thread printer([&] {
        while (!stop)
            KxDBprintf(0, 15, "line\r\n");
    });
    // Many rounds, so that a registration or removal is likely to fall in the middle of a print.
    for (int i = 0; i < 3000; ++i) {
        KxDBRegisterCallbacks(CountLine, CountLine, CountLine, nullptr);
        KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    }
    stop = true;
    printer.join();
    // Read after the join, when nobody else counts. One more line must then add exactly 1, which
    // shows that the hooks still work after all the changes.
    const int before = g_counted;
    KxDBRegisterCallbacks(CountLine, nullptr, nullptr, nullptr);
    KxDBprintf(0, 1, "last\r\n");
    EXPECT_EQ(g_counted, before + 1);
}

// The print shut down and set up again on one thread while another prints
// through the ready file output: every line lands whole in the named log,
// none reaches a ".log" made from the emptied module name, and none is
// written through a log file that the shutdown has closed.
TEST_F(DebugPrint, ShutdownWaitsForALineInFlightToTheLogFile) {
    // Boxes may be raised from the printing threads as well as from the main one.
    std::mutex boxesHeld;
    std::vector<std::string> boxes;
    plat::set_message_box_handler([&](const std::string& t, const std::string&, unsigned f) {
        std::lock_guard<std::mutex> hold(boxesHeld);
        boxes.push_back(t);
        return plat::default_answer(f);
    });
    support_test::RunShutdownRace({1, KxDBLogToFile, support_test::InTwoPieces<KxDBLogToFile>}, 25,
                                  1000);
    // Removed once the race is over, before the list is read without the lock.
    plat::set_message_box_handler({});

    EXPECT_FALSE(Exists(".log"));
    // A box would mean that a print failed to open or write its log during the shutdown.
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    std::ifstream in("Race.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string log = content.str();
    // Needed for the next line, where size minus 2 would wrap round on a shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    // Whole lines only, and a line begun in two pieces is ended right after.
    const std::regex whole(R"(Race: (line (\d{6}) (begun|of the printing thread)|last line)\r)");
    std::istringstream lines(log);
    std::string line, last, open;
    int bad = 0;
    // Only the line feed is taken off, so the carriage return is still there and the pattern asks
    // for it.
    while (std::getline(lines, line)) {
        std::smatch m;
        const bool ok =
            std::regex_match(line, m, whole) && (open.empty() || (m[2] == open && m[3] != "begun"));
        // Reports the first three torn lines in full and only counts the rest, so a bad run does
        // not flood the output.
        if (!ok && ++bad <= 3) ADD_FAILURE() << "torn line: " << line;
        open = ok && m[3] == "begun" ? m[2].str() : "";
        last = line;
    }
    EXPECT_EQ(bad, 0);
    // The line printed after the race arrived last, so the print still works after the repeated
    // shutdowns.
    EXPECT_EQ(last, "Race: last line\r");
}
