// The balance pass over the groups, the main loop with its renewals, the
// minute rule, start-up and the log file.
#include "balancer_fixture.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <future>

#include "balancer/Spreader.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/presence.h"

using namespace spreader;

namespace {

class LoopTest : public BalancerTest {
protected:
    void SetUp() override {
        BalancerTest::SetUp();
        SPTimings().worldLockMs = 200;
    }
    void TearDown() override {
        SPTimings() = SpreaderTimings{};
        SPCloseWorldLock();
        BalancerTest::TearDown();
    }
    void WriteSpool(const std::string& prefs) {
        WriteHomeFile("SPPrefs.cfg", prefs);
        WriteHomeFile("Applications.cfg", "App::x\r\n");
        WriteHomeFile("Queues.cfg", "In::1::/q/in::101\r\nA::1::/q/a::101\r\nB::1::/q/b::101\r\n");
    }
    // The engine's answer to a world request: all three queues active and
    // one job waiting in the input queue.
    static int32_t SendWorld() {
        for (int32_t q = 0; q < 3; ++q)
            SPApplyEngineMessage(0, 22, q, "");
        SPApplyEngineMessage(0, 42, 0, EntryLine(1, 0, "a.tif").c_str());
        SPApplyEngineMessage(0, 43, 0, "");
        return 0;
    }
    std::string Log() {
        SPCloseLogFile();
        return ReadHomeFile("SPLogfile.log");
    }
};

constexpr const char* kGroup = "QUEUE_GROUP 0\n"
                               "QUEUE_GROUP_ENABLED 1\n"
                               "INPUT_QUEUE 0\n"
                               "OUTPUT_QUEUE 1\n"
                               "OUTPUT_QUEUE 2\n"
                               "TIME_PRIORITY_VALUE 50\n";

TEST_F(LoopTest, TimeElapsed) {
    auto t = [](int d, int h, int m, int s) {
        plat::SystemTime st;
        st.wYear = 2026;
        st.wMonth = 3;
        st.wDay = uint16_t(d);
        st.wHour = uint16_t(h);
        st.wMinute = uint16_t(m);
        st.wSecond = uint16_t(s);
        return st;
    };
    struct Case {
        plat::SystemTime a, b;
        int32_t minutes;
        int32_t elapsed;
    } cases[] = {
        {t(1, 10, 59, 59), t(1, 11, 0, 1), 1, 1}, {t(1, 10, 5, 10), t(1, 10, 5, 59), 1, 0},
        {t(1, 10, 5, 10), t(1, 10, 6, 0), 1, 1},  {t(1, 23, 59, 0), t(2, 0, 0, 0), 30, 1},
        {t(1, 10, 5, 0), t(1, 10, 34, 0), 30, 0}, {t(1, 10, 5, 0), t(1, 11, 4, 0), 60, 0},
        {t(1, 10, 5, 0), t(1, 11, 5, 0), 60, 1},  {t(1, 10, 5, 0), t(1, 10, 5, 0), 1440, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SPTimeElapsed(c.a, c.b, c.minutes), c.elapsed)
            << c.a.wHour << ":" << c.a.wMinute << " " << c.minutes;
}

TEST_F(LoopTest, LogIsAppendedOrCutToItsLastBytes) {
    struct Case {
        std::size_t size;
        bool cut;
    } cases[] = {{35536, false}, {35537, true}};
    for (const Case& c : cases) {
        const std::string old = "b" + std::string(c.size - 1, 'a');
        WriteHomeFile("SPLogfile.log", old);
        ASSERT_EQ(SPOpenLogFile(), 1);
        SPWriteLogFile("X");
        const std::string log = Log();
        const std::string expected =
            c.cut ? old.substr(old.size() - 35536) + "\r\n\r\nX" : old + "X";
        EXPECT_EQ(log.size(), expected.size()) << c.size;
        EXPECT_TRUE(log == expected) << c.size;
    }
}

// A cut log whose kept lines cannot be written back (here a file-size limit
// below the kept bytes, as on a full disk) is told in the box and left at
// its length, its last lines still in it.
TEST_F(LoopTest, LogWhoseKeptLinesCannotBeWrittenIsLeftWhole) {
    std::string old(80000, 'a');
    for (std::size_t i = 0; i < old.size(); ++i)
        old[i] = char('a' + i % 26);
    WriteHomeFile("SPLogfile.log", old);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 1000;
    void (*oldSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int32_t opened = SPOpenLogFile();
    SPCloseLogFile();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(boxes_, std::vector<std::string>{"Unable to preserve logfile information."});
    const std::string log = ReadHomeFile("SPLogfile.log");
    ASSERT_EQ(log.size(), old.size());
    EXPECT_TRUE(log.substr(log.size() - 35536) == old.substr(old.size() - 35536));
}

// A log that cannot be opened (here a folder of its name) is told in the
// box with the reason's number; file output is dropped.
TEST_F(LoopTest, LogThatCannotBeOpenedIsToldWithItsError) {
    std::filesystem::create_directory(home_ + "/SPLogfile.log");
    plat::set_last_error(0);
    EXPECT_EQ(SPOpenLogFile(), 0);
    EXPECT_EQ(boxes_, std::vector<std::string>{"Failed to open spreader logfile. Error 5"});
    SPWriteLogFile("dropped");
    SPCloseLogFile();
}

// The open's "Warning" box is shown once the log lock is let go: while the
// box waits for its answer, another thread's log line goes through (into
// the log when it is open, dropped when it is not).
TEST_F(LoopTest, LogBoxesLeaveTheLogFree) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*oldSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct Case {
        const char* what;
        std::function<void()> before;
        std::string box;
        bool lineLogged;
    } cases[] = {
        {"log cannot be opened",
         [&] { std::filesystem::create_directory(home_ + "/SPLogfile.log"); },
         "Failed to open spreader logfile. Error 5", false},
        {"kept lines cannot be written",
         [&] {
             WriteHomeFile("SPLogfile.log", std::string(80000, 'a'));
             rlimit small = saved;
             small.rlim_cur = 1000;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         "Unable to preserve logfile information.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(home_ + "/SPLogfile.log");
        std::vector<std::string> boxes;
        bool lineWentThrough = false;
        // Outside the box, so that a line held back by the lock is waited
        // for only once the open has let it go.
        std::future<void> line;
        plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned) {
            setrlimit(RLIMIT_FSIZE, &saved);
            boxes.push_back(text);
            line = std::async(std::launch::async,
                              [] { SPWriteLogFile("logged while the box is up\r\n"); });
            lineWentThrough = line.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            return plat::kIdOk;
        });
        c.before();
        SPOpenLogFile();
        setrlimit(RLIMIT_FSIZE, &saved);
        if (line.valid()) line.wait();
        SPCloseLogFile();
        EXPECT_EQ(boxes, std::vector<std::string>{c.box});
        EXPECT_TRUE(lineWentThrough);
        const bool logged =
            std::filesystem::is_regular_file(home_ + "/SPLogfile.log") &&
            ReadHomeFile("SPLogfile.log").find("logged while the box is up") != std::string::npos;
        EXPECT_EQ(logged, c.lineLogged);
    }
    std::signal(SIGXFSZ, oldSignal);
}

TEST_F(LoopTest, PassStopsOnBadTimePriority) {
    struct Case {
        int32_t value;
        int32_t result;
    } cases[] = {{101, SP_ERR_TIME_PRIORITY}, {-1, SP_ERR_TIME_PRIORITY}, {0, 0}, {100, 0}};
    for (const Case& c : cases) {
        SPDestroyWorldModel();
        MakeGroup(0, 0, {1, 2});
        SPSetQGroupTimePriority(0, c.value);
        EXPECT_EQ(SPBalanceQueueGroups(), c.result) << c.value;
    }
}

TEST_F(LoopTest, PassLogsEachGroup) {
    WriteSpool("QUEUE_GROUP 3\nINPUT_QUEUE 0\nQUEUE_GROUP 4\nQUEUE_GROUP_ENABLED 1\n");
    ASSERT_EQ(SPReadPrefs(), 0);
    SPSetLastPurgeTime(SPGetLocalSystemTime());
    SPSetDebugLevel(4);
    ASSERT_EQ(SPOpenLogFile(), 1);
    EXPECT_EQ(SPBalanceQueueGroups(), 0);
    const std::string log = Log();
    // Each group's line, with what the steps log on the way.
    auto segment = [&log](int32_t g) {
        const std::string head = "Balancing queue group " + std::to_string(g) + " - ";
        const std::size_t at = log.find(head);
        const std::size_t end = log.find("Balancing queue group ", at + 1);
        return at == std::string::npos ? std::string() : log.substr(at, end - at);
    };
    EXPECT_EQ(segment(2), "Balancing queue group 2 - Non-existent\r\n");
    EXPECT_NE(segment(3).find("PAUSED\r\n"), std::string::npos) << segment(3);
    EXPECT_NE(segment(4).find("ACTIVE\r\nFailed to get input Q"), std::string::npos);
}

TEST_F(LoopTest, SuspendedEngineRenewsOnceAMinuteAndNeverBalances) {
    WriteSpool(kGroup);
    SPEngineFlags().ready = 0;
    engine_.onWorld = SendWorld;
    ASSERT_EQ(SPStartup(engine_), SP_RUN_LOOP);
    EXPECT_EQ(engine_.worldRequests, 1);
    SPEngineFlags().suspended = 1;
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(SPMainLoopIteration()) << i;
    EXPECT_EQ(engine_.worldRequests, 4);
    EXPECT_TRUE(Sent(0, 13).empty());
    // Resumed, the next iteration balances the waiting job.
    SPEngineFlags().suspended = 0;
    SPEngineFlags().worldChanged = 1;
    SPSetLastRenewal(SPGetLocalSystemTime());
    ASSERT_TRUE(SPMainLoopIteration());
    ASSERT_EQ(Sent(0, 13).size(), 1u);
    EXPECT_EQ(SPEngineFlags().worldChanged, 0);
    SPShutdown();
}

TEST_F(LoopTest, LoopEndsWhenTheTidyStepCannotTakeTheLock) {
    WriteSpool(std::string(kGroup) + "TIME_PRIORITY_VALUE 101\n");
    SPEngineFlags().ready = 0;
    engine_.onWorld = SendWorld;
    ASSERT_EQ(SPStartup(engine_), SP_RUN_LOOP);
    // The world request of the renewal that follows the failed pass leaves
    // the lock taken by someone else.
    engine_.onWorld = [] {
        EXPECT_EQ(SPWaitWorldLock(), 0u);
        return 0;
    };
    EXPECT_FALSE(SPMainLoopIteration());
    EXPECT_EQ(engine_.worldRequests, 2);
    SPReleaseWorldLock();
    SPShutdown();
}

TEST_F(LoopTest, StartupFailures) {
    SPEngineFlags().ready = 0;
    EXPECT_EQ(SPStartup(engine_), 1); // no SPPrefs.cfg
    EXPECT_NE(Log().find("Failed to read preferences - exiting. Error -200."), std::string::npos);
    WriteSpool(kGroup);
    engine_.initComms = 0;
    EXPECT_EQ(SPStartup(engine_), 1);
    engine_.initComms = 1;
    engine_.onWorld = [] { return int32_t(SP_ERR_ENGINE_GONE); };
    EXPECT_EQ(SPStartup(engine_), 1);
    EXPECT_NE(Log().find("Spooler not responding - exiting. Error: -309"), std::string::npos);
    // Every start-up failure ends the process with a non-zero code.
    std::filesystem::remove(home_ + "/Queues.cfg");
    EXPECT_EQ(SPStartup(engine_), 1);
    EXPECT_NE(Log().find("Failed InitialliseQ() - exiting"), std::string::npos);
    WriteSpool(kGroup);
    std::filesystem::remove(home_ + "/Applications.cfg");
    EXPECT_EQ(SPStartup(engine_), 1);
    SPDestroyWorldModel();
}

// Files that give few or no groups neither stop the start nor any later
// renewal: the Spreader runs on with the groups they give.
TEST_F(LoopTest, StartAndRenewalsRunOnWhatTheFilesGive) {
    struct Case {
        const char* name;
        std::string prefs;
        std::string queues;
        int32_t groups;
    } cases[] = {
        {"empty SPPrefs.cfg", "", "In::1::/q/in::101\r\n", 0},
        {"no readable line", "\x01\x02\n\xff\xfe junk\n", "In::1::/q/in::101\r\n", 0},
        {"last line cut", std::string(kGroup) + "DEBUG_LEV",
         "In::1::/q/in::101\r\nA::1::/q/a::101\r\nB::1::/q/b::101\r\n", 1},
        {"short Queues.cfg line", kGroup, "In::1::/q/in::101\r\nA::1::/q/a::101\r\nB::1\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHomeFile("SPPrefs.cfg", c.prefs);
        WriteHomeFile("Applications.cfg", "App::x\r\n");
        WriteHomeFile("Queues.cfg", c.queues);
        SPEngineFlags().ready = 0;
        engine_.worldRequests = 0;
        engine_.onWorld = [] { return 0; };
        ASSERT_EQ(SPStartup(engine_), SP_RUN_LOOP);
        EXPECT_EQ(SPGetNumQGroups(), c.groups);
        // The loop renews the world once a minute of the clock that its
        // sleeps move on; run it until a renewal has asked for the world.
        for (int i = 0; i < 200 && engine_.worldRequests < 2; ++i)
            ASSERT_TRUE(SPMainLoopIteration()) << i;
        EXPECT_EQ(engine_.worldRequests, 2);
        EXPECT_EQ(SPGetNumQGroups(), c.groups);
        SPShutdown();
    }
}

// Queues.cfg gone between the start and the minute's renewal: the renewal
// cannot set up the queue lists, says so in the log and in a box, and the
// process ends with a non-zero code without asking for the world again.
TEST_F(LoopTest, RenewalThatCannotSetUpTheQueuesEndsTheProcess) {
    WriteSpool(std::string(kGroup) + "DEBUG_LEVEL 1\n");
    SPEngineFlags().ready = 0;
    engine_.onWorld = [this] {
        std::filesystem::remove(home_ + "/Queues.cfg");
        return SendWorld();
    };
    EXPECT_EQ(SpreaderMain(engine_), 1);
    EXPECT_EQ(engine_.worldRequests, 1);
    const std::string log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("Failed InitialliseQ() - exiting."), std::string::npos) << log;
    ASSERT_FALSE(boxes_.empty());
    EXPECT_EQ(boxes_.back(), "Failed InitialliseQ() - exiting.");
}

TEST_F(LoopTest, SecondInstanceEndsWithoutTouchingTheLog) {
    auto holder = plat::Presence::announce("Spreader", "", nullptr);
    ASSERT_NE(holder, nullptr);
    WriteSpool(kGroup);
    EXPECT_EQ(SpreaderMain(engine_), 0);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/SPLogfile.log"));
    EXPECT_EQ(engine_.worldRequests, 0);
}

TEST_F(LoopTest, RunEndsWhenTheEngineQuits) {
    WriteSpool(kGroup);
    SPEngineFlags().ready = 0;
    int calls = 0;
    engine_.onWorld = [&calls] {
        if (++calls == 2) SPApplyEngineMessage(3, 5, 0, "");
        return 0;
    };
    EXPECT_EQ(SpreaderMain(engine_), 0);
    EXPECT_EQ(calls, 2);
    // Written once the world arrived and again at the stop.
    EXPECT_TRUE(std::filesystem::exists(home_ + "/JobGroups"));
    EXPECT_NE(ReadHomeFile("SPLogfile.log").find("Spreader Logfile"), std::string::npos);
}

} // namespace
