#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KxImage.h"
#include "KxMessageQueue.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "platform/process.h"
#include "ptengine.h"
#include "ptrun.h"
#include "KxMessageText.h"
#include "KxTracewin.h"
#include "ptrun_engine.h"
#include "ptrun_home.h"
#include "ptrun_fakes.h"
#include "ptscsi.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The program run in this process, the test taking the parent's place (id 1)
// on the message queue and the stand-in engine on port 0.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ptruntest::MakeHome("program_home");
        old_cwd_ = fs::current_path();
        setenv("PLOTHOME", home_.c_str(), 1);
        setenv("PLOTDATADIR", home_.c_str(), 1);
        unsetenv("STITCH_HOME");
        PtResetConfig();
        ASSERT_EQ(VdOpenComms(1), 0u);
        ptruntest::ShortenDriverWaits();
        prun::ProgramWaits pw;
        pw.reserve_retry_ms = 1;
        pw.test_passes = 2;
        prun::SetProgramWaits(pw);
        prun::SetLogClock(nullptr);
        prun::ResetStartBanner();
        prun::ptSettings() = prun::ProgramSettings{};
        prun::ptRunHooks().is_plotter = [](const prun::RunParams&) {
            uint8_t inquiry[255] = {};
            uint32_t length = sizeof inquiry;
            if (const uint32_t e = ptScsiInquiry(inquiry, &length)) return e;
            return std::string(reinterpret_cast<char*>(inquiry) + 16, 8) == "VANDREL " ? 0u : 20u;
        };
    }
    void TearDown() override {
        VdCloseComms();
        prun::ptRunHooks() = prun::RunHooks{};
        prun::SetProgramWaits(prun::ProgramWaits{});
        ptScsiSetWaits(PtScsiWaits{});
        fs::current_path(old_cwd_);
        unsetenv("PLOTHOME");
        unsetenv("PLOTDATADIR");
        PtResetConfig();
    }
    int run(const std::vector<std::string>& args) {
        const int code = prun::RunPlaterun(args);
        fs::current_path(old_cwd_);
        return code;
    }
    Lines messages() { return ptruntest::ParentMessages(); }
    std::string log() {
        std::string all;
        for (const auto& entry : fs::directory_iterator(home_))
            if (entry.path().filename().string().rfind("PRUN_", 0) == 0) {
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream s;
                s << in.rdbuf();
                all += s.str();
            }
        return all;
    }
    // Command opcodes the engine saw, as the first CDB byte.
    Lines opcodes() {
        Lines out;
        for (const std::string& cdb : engine_.cdbs())
            out.push_back(cdb.substr(0, 2));
        return out;
    }

    fs::path home_, old_cwd_;
    ptruntest::EngineProcess engine_;
};

const Lines kStartEnd = {"0;0;21;0;Process Started;", "0;2;21;0;Process Finished;"};

// Without arguments the first pass refuses the command line: the log says
// so (the usage text is written from level 2 up; the start is at level 1),
// nothing is sent and the program ends with 0.
TEST_F(ProgramTest, NoArgumentsLogsTheRefusalAndSendsNothing) {
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(messages().empty());
    EXPECT_NE(log().find("Failed to process command line: "), std::string::npos) << log();
    EXPECT_EQ(log().find("USAGE:"), std::string::npos) << log();
}

TEST_F(ProgramTest, FirstPassFailureOnlyLogs) {
    if (!engine_.start("first_pass")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-PID", "1"}), -1);
    EXPECT_TRUE(messages().empty());
    EXPECT_NE(log().find("processArgs PID defined without ID"), std::string::npos);
    EXPECT_TRUE(opcodes().empty());
}

// A command line the second pass refuses ends the run as failed before the
// engine is touched: the parent hears the error and the end. No run started,
// so the run's parameters are not taken down either (the process ends).
TEST_F(ProgramTest, RefusedCommandLinesFailTheRunAndSendNothing) {
    int destroyed = 0;
    prun::ptRunHooks().destroy = [&destroyed] {
        ++destroyed;
        return 0u;
    };
    struct Case {
        const char* name;
        Lines args;
        std::string logged;
    } cases[] = {
        {"unknown", {"-FL", "page1.tif", "-bogus"}, "Unrecognised command line switch : -bogus"},
        {"missing",
         {"-D", "2", "-SID", "0", "7"},
         "   -flip       - plotter reverse data in fast axis"},
        {"refused", {"-THREADPRIORITY", "FASTEST"}, "processArgs ERROR: unknow priority: FASTEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!engine_.start(std::string("refused_") + c.name)) GTEST_SKIP() << "no stand-in engine";
        Lines args = {"-id", "21", "-pid", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        prun::ResetStartBanner();
        EXPECT_EQ(run(args), -1);
        const Lines expected = {
            kStartEnd[0], "1;2006;21;0;Bad Command Line arguments: 2006;ProcessCommandLine failed",
            kStartEnd[1]};
        EXPECT_EQ(messages(), expected);
        EXPECT_NE(log().find(c.logged), std::string::npos);
        EXPECT_TRUE(opcodes().empty());
        EXPECT_EQ(destroyed, 0);
        engine_.stop();
    }
}

TEST_F(ProgramTest, VersionAnswersWithoutTouchingTheEngine) {
    if (!engine_.start("version")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-VERSION"}), 0);
    const Lines expected = {"0;0;21;0;Process Started;", "0;20;21;5000;12.4.3.2;",
                            "0;2;21;0;Process Finished;"};
    EXPECT_EQ(messages(), expected);
    EXPECT_TRUE(opcodes().empty());
}

// The image library prints through the run's log, and its reader threads
// take the -THREADPRIORITY value (normal without the switch).
TEST_F(ProgramTest, ImageLibraryLogsToTheRunAndTakesTheThreadPriority) {
    struct Case {
        Lines args;
        std::string logged;
    } cases[] = {
        {{}, "KxImageSetThreadPriorities Thread Priorities set to 0 THREAD_PRIORITY_NORMAL"},
        {{"-THREADPRIORITY", "HIGHEST"},
         "KxImageSetThreadPriorities Thread Priorities set to 2 THREAD_PRIORITY_HIGHEST"},
        {{"-THREADPRIORITY", "LOWEST"},
         "KxImageSetThreadPriorities Thread Priorities set to -2 THREAD_PRIORITY_LOWEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        for (const auto& entry : fs::directory_iterator(home_))
            if (entry.path().filename().string().rfind("PRUN_", 0) == 0) fs::remove(entry.path());
        Lines args = {"-id", "21", "-pid", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("-VERSION");
        prun::ResetStartBanner();
        EXPECT_EQ(run(args), 0);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        messages();
    }
    KxImageSetThreadPriorities(0);
}

TEST_F(ProgramTest, NoLayoutAndNoRequestSendsStartAndEndOnly) {
    if (!engine_.start("empty_run")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1"}), 0);
    EXPECT_EQ(messages(), kStartEnd);
    // Open (TEST UNIT READY, INQUIRY), wait ready, identity, RESERVE,
    // RELEASE: no transfer test.
    const Lines expected = {"00", "00", "12", "12", "16", "17"};
    EXPECT_EQ(opcodes(), expected);
    // The home holds no text library: the work thread's end text names the
    // work thread in its log line, the detach's release text names no one.
    const std::string text = log();
    EXPECT_NE(text.find("ExecPlaterun Unable to load "), std::string::npos) << text;
    EXPECT_EQ(text.find("DetachPlotter Unable to load "), std::string::npos) << text;
}

// A priority request sets the flag of -TEST: with no expose area it starts
// the transfer test, which with no test letters moves no data (the buffer
// mark is set and cleared) and reports a rate of nothing; without an engine
// (-NS) it starts nothing.
TEST_F(ProgramTest, ThreadPriorityWithoutLayoutStartsTheTransferTest) {
    if (!engine_.start("priority_test")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-THREADPRIORITY", "NORMAL"}), 0);
    const Lines expected = {kStartEnd[0], "0;20;21;0;Scsi Data Rate: 0.00 bytes/s;", kStartEnd[1]};
    // The transfer test's progress monitor may tick before it ends.
    EXPECT_EQ(ptruntest::WithoutProgress(messages()), expected);
    const Lines ops = opcodes();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "3B"), 2) << engine_.read("record.txt");
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "3C"), 0) << engine_.read("record.txt");
    engine_.stop();

    if (!engine_.start("priority_no_scsi")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-NS", "-THREADPRIORITY", "HIGHEST"}), 0);
    EXPECT_EQ(messages(), kStartEnd);
    EXPECT_TRUE(opcodes().empty());
}

TEST_F(ProgramTest, NoScsiSkipsAttachAndDetach) {
    if (!engine_.start("no_scsi")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-NS", "-TEST", "wr", "-LOADPLATE"}), 0);
    EXPECT_EQ(messages(), kStartEnd);
    EXPECT_TRUE(opcodes().empty());
}

// An engine request that succeeds goes on to the output: loading a
// calibration with images exposes them; a failed request ends the run
// before any output.
TEST_F(ProgramTest, EngineRequestGoesOnToTheOutputUnlessItFails) {
    struct Case {
        const char* name;
        uint32_t calibrate;
        bool plotted;
        int code;
    } cases[] = {
        {"loadcal_ok", 0, true, 0},
        {"loadcal_failed", 2001, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!engine_.start(c.name)) GTEST_SKIP() << "no stand-in engine";
        std::vector<std::string> calls;
        prun::RunHooks& h = prun::ptRunHooks();
        h.wait_for_plotter = [&](int mode) {
            calls.push_back("wait " + std::to_string(mode));
            return 0u;
        };
        h.calibrate_action = [&](const prun::CalRequest& cal) {
            calls.push_back("calibrate " + cal.text1);
            return c.calibrate;
        };
        h.has_expose_areas = [] { return true; };
        h.run_plot = [&](prun::RunParams&, prun::CalRequest&, uint32_t*) {
            calls.push_back("plot");
            return 0u;
        };
        EXPECT_EQ(run({"-id", "21", "-pid", "1", "-CALIBRATE", "REFINE", "-LOADCAL", "std"}),
                  c.code);
        std::vector<std::string> expected = {"wait 39", "wait 5", "calibrate std"};
        if (c.plotted) expected.push_back("plot");
        EXPECT_EQ(calls, expected);
        messages();
        engine_.stop();
    }
}

TEST_F(ProgramTest, RefusedReservationsEndTheRun) {
    if (!engine_.start("reserve", {"reserve_conflicts=20"})) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1"}), -1);
    const Lines m = messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], kStartEnd[0]);
    EXPECT_EQ(m[1].rfind("1;2021;21;0;", 0), 0u) << m[1];
    EXPECT_NE(m[1].find(";reserve failed"), std::string::npos) << m[1];
    EXPECT_EQ(m[2], kStartEnd[1]);
}

TEST_F(ProgramTest, ProbeReportsEachDevice) {
    if (!engine_.start("probe")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-PROBE"}), 0);
    const Lines m = messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1], "0;26;21;0;0 7 6 CORVANE VANDREL PLATE   9.2 ;");
}

TEST_F(ProgramTest, ProbeWithoutDevices) {
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-PROBE"}), 0);
    const Lines expected = {kStartEnd[0], "0;20;21;0;No Devices Found;", kStartEnd[1]};
    EXPECT_EQ(messages(), expected);
}

TEST_F(ProgramTest, TransferTestReportsTheRate) {
    if (!engine_.start("transfer")) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-TEST", "wrv"}), 0);
    bool rate = false, failed = false;
    for (const std::string& m : messages()) {
        rate |= m.rfind("0;20;21;0;Scsi Data Rate: ", 0) == 0;
        failed |= m.find("Failed to verify") != std::string::npos;
    }
    EXPECT_TRUE(rate);
    EXPECT_FALSE(failed);
    EXPECT_NE(engine_.read("record.txt").find("cdb=3B"), std::string::npos);
    EXPECT_NE(engine_.read("record.txt").find("cdb=3C"), std::string::npos);
}

// The rate is the bytes moved over the time the transfers took. Every reply
// of the engine is held back 20 ms, so each transfer command (READ or WRITE
// BUFFER of buffer 1, as the engine records them) takes at least that long,
// and the transfers together take no longer than the whole run less the
// held-back replies of the other commands. The reported rate lies between
// the two; a rate off by a factor falls outside.
TEST_F(ProgramTest, TransferTestRateIsBytesOverTheTransferTime) {
    constexpr double kDelay = 0.020;
    if (!engine_.start("transfer_slow", {"delay_ms=20"})) GTEST_SKIP() << "no stand-in engine";
    // The parent's queue is drained while the test runs: its progress
    // messages would fill it.
    Lines sent;
    std::atomic<bool> running{true};
    std::thread parent([&] {
        char text[256];
        while (running)
            if (VdReceiveMessage(text, sizeof text, 50) == 0) sent.push_back(text);
    });
    const auto start = std::chrono::steady_clock::now();
    const int code = run({"-id", "21", "-pid", "1", "-TEST", "wr"});
    const double runSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    parent.join();
    for (const std::string& m : messages())
        sent.push_back(m);
    EXPECT_EQ(code, 0);

    double rate = -1;
    const std::string head = "0;20;21;0;Scsi Data Rate: ";
    for (const std::string& m : sent) {
        if (m.rfind(head, 0) != 0) continue;
        double value = 0;
        char unit[16] = "";
        ASSERT_EQ(std::sscanf(m.c_str() + head.size(), "%lf %15[^;]", &value, unit), 2) << m;
        const std::string u = unit;
        rate = u == "Mb/s" ? value * 1e6 : u == "Kb/s" ? value * 1e3 : value;
    }
    ASSERT_GT(rate, 0) << "no rate reported";

    int transfers = 0, others = 0;
    std::istringstream record(engine_.read("record.txt"));
    for (std::string line; std::getline(record, line);) {
        if (line.rfind("cmd\t", 0) != 0) continue;
        const bool transfer = line.find("cdb=3B 01 01 ") != std::string::npos ||
                              line.find("cdb=3C 01 01 ") != std::string::npos;
        ++(transfer ? transfers : others);
    }
    ASSERT_GT(transfers, 0);
    const double bytes = 4.0 * 1048576;
    // The program's clock counts whole milliseconds: 1 ms slack a reading.
    const double leastTime = transfers * kDelay - 0.008;
    const double mostTime = runSeconds - others * kDelay + 0.008;
    EXPECT_LE(rate, bytes / leastTime) << transfers << " transfers";
    EXPECT_GE(rate, bytes / mostTime)
        << "a run of " << runSeconds << " s, " << others << " other commands";
}

TEST_F(ProgramTest, TransferTestReportsBytesThatCameBackChanged) {
    if (!engine_.start("transfer_flip", {"flip_read=1"})) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-TEST", "wrv"}), 0);
    bool failed = false;
    for (const std::string& m : messages())
        failed |= m == "0;20;21;0;Failed to verify;";
    EXPECT_TRUE(failed);
}

// The engine drops the connection at the buffer mark that starts the
// transfer test (the sixth command, after the attach's five): the test sends
// the mark's failure once and moves no data; the run reports the test's
// result once more and goes on to the detach and the end message.
TEST_F(ProgramTest, TransferTestThatCannotSetTheMarkSendsItsFailureOnce) {
    if (!engine_.start("transfer_mark", {"drop_after=6"})) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-TEST", "wr"}), -1);
    const Lines m = ptruntest::WithoutProgress(messages());
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m.front(), kStartEnd[0]);
    EXPECT_EQ(m.back(), kStartEnd[1]);
    // The mark's failure: from the test, then the run's report of its result.
    ASSERT_EQ(m[1].rfind("1;", 0), 0u) << m[1];
    EXPECT_EQ(m[1].back(), ';') << m[1];
    EXPECT_EQ(m[2], m[1]);
    EXPECT_EQ(std::count(m.begin(), m.end(), m[1]), 2) << m[1];
    for (const std::string& text : m)
        EXPECT_EQ(text.find("Scsi Data Rate"), std::string::npos) << text;
    const Lines cdbs = engine_.cdbs();
    ASSERT_GE(cdbs.size(), 6u);
    EXPECT_EQ(cdbs[5].substr(0, 5), "3B 01") << cdbs[5];
    EXPECT_EQ(engine_.read("record.txt").find("cdb=3B 01 01 "), std::string::npos);
}

TEST_F(ProgramTest, MondayLogReplacesLastWeeksFile) {
    plat::SystemTime monday{};
    monday.wYear = 2026;
    monday.wMonth = 12;
    monday.wDay = 14;
    monday.wDayOfWeek = 1;
    prun::SetLogClock([monday] { return monday; });
    const fs::path file = home_ / "PRUN_MON.log";
    std::ofstream(file) << "last week's line\n";
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24 * 7));
    EXPECT_EQ(run({"-VERSION"}), 0);
    std::ifstream in(file);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str().find("last week's line"), std::string::npos);
    EXPECT_NE(s.str().find("Platerun version : 12.4.3.2"), std::string::npos);
}

TEST_F(ProgramTest, LogPathNamesTheLogFolder) {
    const fs::path folder = home_ / "logs";
    fs::create_directories(folder);
    EXPECT_EQ(run({"-LogPath", folder.string(), "-VERSION"}), 0);
    bool found = false;
    for (const auto& entry : fs::directory_iterator(folder))
        found |= entry.path().filename().string().rfind("PRUN_", 0) == 0;
    EXPECT_TRUE(found);
}

// A missing log folder is made after the question, but only one level: with
// its parent missing too the failure box is shown and no folder is made. Both
// boxes carry the program's title and no icon: the question has OK and
// Cancel, the failure OK alone.
TEST_F(ProgramTest, MissingLogFolderIsMadeOneLevelOnly) {
    struct Case {
        const char* folder;
        bool made;
    } cases[] = {
        {"newlogs", true},
        {"noparent/logs", false},
    };
    struct Box {
        std::string text, title;
        unsigned flags;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path folder = home_ / c.folder;
        std::vector<Box> boxes;
        plat::set_message_box_handler(
            [&boxes](const std::string& text, const std::string& title, unsigned flags) {
                boxes.push_back({text, title, flags});
                return plat::kIdOk;
            });
        run({"-LogPath", folder.string() + "/", "-VERSION"});
        plat::set_message_box_handler({});
        EXPECT_EQ(fs::is_directory(folder), c.made);
        ASSERT_EQ(boxes.size(), c.made ? 1u : 2u);
        EXPECT_EQ(boxes[0].text, "Create the directory:" + folder.string());
        EXPECT_EQ(boxes[0].title, "Platerun For Windows");
        EXPECT_EQ(boxes[0].flags, static_cast<unsigned>(plat::kMbOkCancel));
        if (!c.made) {
            EXPECT_EQ(boxes[1].text, "\nFailed to create the directory:" + folder.string());
            EXPECT_EQ(boxes[1].title, "Platerun For Windows");
            EXPECT_EQ(boxes[1].flags, static_cast<unsigned>(plat::kMbOk));
            EXPECT_FALSE(fs::exists(home_ / "noparent"));
        }
    }
}

// A log folder that the operator does not want made (Cancel), or that
// cannot be made, leaves the log without a name: it then goes to the debug
// log's default file in the working directory (the home).
TEST_F(ProgramTest, LogWithoutItsFolderTakesTheDebugLogsDefaultName) {
    struct Case {
        const char* what;
        const char* folder;
        int answer;
    } cases[] = {
        {"cancelled", "wanted", plat::kIdCancel},
        {"not made", "noparent/logs", plat::kIdOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = home_ / "KxDB.log";
        fs::remove(file);
        plat::set_message_box_handler(
            [&c](const std::string&, const std::string&, unsigned) { return c.answer; });
        prun::ResetStartBanner();
        EXPECT_EQ(run({"-LogPath", (home_ / c.folder).string() + "/", "-VERSION"}), 0);
        plat::set_message_box_handler({});
        EXPECT_FALSE(fs::exists(home_ / c.folder));
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("Platerun version : 12.4.3.2"), std::string::npos) << text.str();
        EXPECT_FALSE(fs::exists(home_ / "PRUN.log"));
    }
}

TEST_F(ProgramTest, MissingHomeEndsStartUp) {
    unsetenv("PLOTHOME");
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-VERSION"}), -1);
    EXPECT_TRUE(messages().empty());
}

// With a debug level above 0 the log also goes to a debug window that is
// open at start-up (the stand-in tracewin records what it shows); with level
// 0, or without a window, nothing goes there and no window is started.
TEST_F(ProgramTest, DebugLogAlsoGoesToAnOpenDebugWindow) {
    struct Case {
        const char* what;
        bool window;
        Lines level; // the -D switch, or none for the start-up level 1
        bool shown;
    } cases[] = {
        {"window open, level 1", true, {}, true},
        {"window open, level 2", true, {"-D", "2"}, true},
        {"window open, level 0", true, {"-D", "0"}, false},
        {"no window", false, {}, false},
    };
    const char* bin = std::getenv("PLATE_BIN_DIR");
    const std::string program = std::string(bin ? bin : ".") + "/tracewin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path output = home_ / "tracewin.out";
        fs::remove(output);
        std::shared_ptr<plat::ProcessHandle> window;
        if (c.window) {
            setenv("TRACEWIN_OUTPUT", output.c_str(), 1);
            window = plat::start_process({program});
            unsetenv("TRACEWIN_OUTPUT");
            ASSERT_TRUE(window);
            for (int i = 0; i < 3000 && !kxsup::TracewindowRunning(); ++i)
                plat::sleep_ms(10);
            ASSERT_TRUE(kxsup::TracewindowRunning());
        }
        Lines args = {"-id", "21", "-pid", "1"};
        args.insert(args.end(), c.level.begin(), c.level.end());
        args.push_back("-VERSION");
        prun::ResetStartBanner();
        EXPECT_EQ(run(args), 0);
        EXPECT_NE(log().find("Platerun version : 12.4.3.2"), std::string::npos);
        const std::string last = "ExecPlaterun INFO:last debug message before closing";
        auto shown = [&] {
            std::ifstream in(output, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        };
        if (c.shown) {
            // The window takes the lines in its own time.
            for (int i = 0; i < 3000 && shown().find(last) == std::string::npos; ++i)
                plat::sleep_ms(10);
            EXPECT_NE(shown().find("Platerun version : 12.4.3.2"), std::string::npos) << shown();
            EXPECT_NE(shown().find(last), std::string::npos) << shown();
        }
        // The next case starts with a client that knows no window.
        kxsup::StopTracewindow();
        if (window) {
            ::kill(window->pid(), SIGTERM);
            plat::wait(*window, plat::kInfinite);
        }
        if (!c.shown) {
            EXPECT_EQ(shown().find("Platerun"), std::string::npos) << shown();
            EXPECT_FALSE(kxsup::TracewindowRunning());
        }
        messages();
    }
}

std::string ErrorText(uint32_t code) {
    return KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
}

class ProgramRunTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        PtSetProgressPeriod(20);
        prun::PlotWaits pw;
        pw.carriage_ms = 200;
        prun::SetPlotWaits(pw);
        ptruntest::InstallFakeEngine(&waits_, &wait_result_);
        prun::ptRunHooks().expose_list = [this] { return std::vector<prun::ExposeArea*>{&area_}; };
    }
    void TearDown() override {
        prun::ptEngineHooks() = prun::EngineHooks{};
        prun::ptPlotHooks() = prun::PlotHooks{};
        ProgramTest::TearDown();
    }
    ptruntest::FakeArea area_{"img.tif"};
    std::vector<int> waits_;
    uint32_t wait_result_ = 0;
};

TEST_F(ProgramRunTest, OneAreaFromStartToEnd) {
    if (!engine_.start("run_one", {"autoloader=0", "max_transfer=1048576", "max_pages=257"}))
        GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1"}), 0);
    const Lines expected = {kStartEnd[0], "0;131;22;0;;img.tif", "0;133;22;0;;img.tif",
                            kStartEnd[1]};
    const Lines all = messages();
    EXPECT_EQ(ptruntest::WithoutProgress(all), expected);
    // Reserve, the details page, one write of the whole image, release.
    Lines seen;
    for (const std::string& op : opcodes())
        if (op == "16" || op == "55" || op == "2A" || op == "17") seen.push_back(op);
    const Lines order = {"16", "55", "2A", "17"};
    EXPECT_EQ(seen, order);
    std::vector<uint8_t> data = ptruntest::FakeArea::expected();
    data.resize(489 * 512, 0);
    const std::string captured = engine_.read("capture.1");
    EXPECT_EQ(std::vector<uint8_t>(captured.begin(), captured.end()), data);
}

TEST_F(ProgramRunTest, AbortFromTheParentEndsTheRunThroughItsNormalEnd) {
    if (!engine_.start("run_abort", {"autoloader=0"})) GTEST_SKIP() << "no stand-in engine";
    area_.gate_after = 2 * 64 * 1024;
    std::thread parent([this] {
        // Once the data flows, the parent asks for the abort.
        EXPECT_TRUE(engine_.wait_for_record("cdb=2A"));
        char text[256];
        KxCreateMessage(3, 5, 1, 0, "", "", text, sizeof text);
        VdSendMessage(text, 1000, 21);
        plat::wait(PtGlobalKill(), 60000);
        area_.gate.set();
    });
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-BS", "64", "-NB", "2"}), -1);
    parent.join();
    const Lines m = ptruntest::WithoutProgress(messages());
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[1], "0;131;22;0;;img.tif");
    EXPECT_EQ(m[2], "1;20;22;0;" + ErrorText(20) + ";img.tif");
    EXPECT_EQ(m.back(), kStartEnd[1]);
    EXPECT_EQ(opcodes().back(), "17");
}

TEST_F(ProgramRunTest, EngineErrorOnTheThirdWrite) {
    if (!engine_.start("run_sense", {"autoloader=0", "vendor_sense_write=3", "error_code=4711"}))
        GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-BS", "64"}), -1);
    const Lines m = ptruntest::WithoutProgress(messages());
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[2], "1;2024;22;0;" + ErrorText(2024) + ";img.tif");
    EXPECT_EQ(m.back(), kStartEnd[1]);
}

// The run with the engine request library doing the engine's part.
class WiredRunTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        prun::InstallEngineRequests();
        PtSetEnginePauses(1, 1);
        prun::PlotWaits pw;
        pw.carriage_ms = 200;
        prun::SetPlotWaits(pw);
        prun::ptRunHooks().expose_list = [this] { return std::vector<prun::ExposeArea*>{&area_}; };
    }
    void TearDown() override {
        prun::ptEngineHooks() = prun::EngineHooks{};
        prun::ptPlotHooks() = prun::PlotHooks{};
        ProgramTest::TearDown();
    }
    ptruntest::FakeArea area_{"img.tif"};
};

TEST_F(WiredRunTest, OneAreaWithoutAutoloader) {
    if (!engine_.start("wired_one", {"autoloader=0", "max_transfer=1048576", "max_pages=257"}))
        GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1"}), 0);
    const Lines expected = {kStartEnd[0], "0;131;22;0;;img.tif", "0;133;22;0;;img.tif",
                            kStartEnd[1]};
    EXPECT_EQ(ptruntest::WithoutProgress(messages()), expected);
    const Lines cdbs = engine_.cdbs();
    const auto has = [&cdbs](const std::string& start) {
        for (const std::string& c : cdbs)
            if (c.rfind(start, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has("12 01 E0")); // the engine's version
    EXPECT_TRUE(has("16"));
    EXPECT_TRUE(has("2A 00 00 00 00 01 00 01 E9 00"));
    EXPECT_EQ(cdbs.back().substr(0, 2), "17");
    EXPECT_EQ(engine_.capture_field(1, "expose"), "0,0,2456,4818");
    EXPECT_EQ(engine_.capture_field(1, "data"), "681,3362,1681,1362");
    EXPECT_EQ(engine_.capture_field(1, "bits49"), std::to_string(0xF3));
    EXPECT_EQ(engine_.capture_field(1, "power"), "25600");
}

TEST_F(WiredRunTest, AutoloaderWaitsForAPlateAndLoadsIt) {
    // State 4 first: waiting for a plate; the wait loads one.
    if (!engine_.start("wired_loader", {"states=4,0"})) GTEST_SKIP() << "no stand-in engine";
    EXPECT_EQ(run({"-id", "21", "-pid", "1"}), 0);
    const Lines m = ptruntest::WithoutProgress(messages());
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[1], "0;131;22;0;;img.tif");
    bool waiting = false;
    for (const std::string& line : m)
        waiting |= line.find("Waiting for Plate") != std::string::npos;
    EXPECT_TRUE(waiting);
    EXPECT_EQ(engine_.capture_field(1, "bits49"), std::to_string(0xF1));
    EXPECT_EQ(m.back(), kStartEnd[1]);
}

// A failed engine request sends the file-store status text as text 2; when
// that status cannot be read either (the engine is gone), the text says so.
TEST_F(WiredRunTest, FailedRequestWhoseFileStoreStatusCannotBeRead) {
    if (!engine_.start("wired_cal_status")) GTEST_SKIP() << "no stand-in engine";
    prun::RunHooks& h = prun::ptRunHooks();
    h.expose_list = nullptr;
    h.wait_for_plotter = [](int) { return 0u; };
    h.calibrate_action = [this](const prun::CalRequest&) {
        engine_.stop();
        return 2001u;
    };
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-CALIBRATE", "REFINE", "-LOADCAL", "std"}), -1);
    const Lines m = messages();
    const std::string expected =
        "1;2001;21;0;" + ErrorText(2001) + ";Failed to get filestore status";
    EXPECT_NE(std::find(m.begin(), m.end(), expected), m.end()) << ::testing::PrintToString(m);
}

TEST_F(WiredRunTest, VersionOfTheEngine) {
    if (!engine_.start("wired_version")) GTEST_SKIP() << "no stand-in engine";
    prun::ptRunHooks().expose_list = nullptr;
    EXPECT_EQ(run({"-id", "21", "-pid", "1", "-PLOTVERSION"}), 0);
    const Lines expected = {kStartEnd[0], "0;20;21;5000;9.2;", kStartEnd[1]};
    EXPECT_EQ(messages(), expected);
}

TEST(ProgramProcess, ExitCodesOfTheProgram) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    const char* tmp = std::getenv("TMPDIR");
    if (!bin || !tmp) GTEST_SKIP() << "no build folder";
    const fs::path home = fs::path(tmp) / "process_home";
    fs::create_directories(home);
    std::ofstream(home / "PLOTTER.CFG") << "PLATERUN_TMPDIR work\r\n";
    // A command line refused after its pages were named ends the process
    // with the pages' records in place: they live in the run's locked
    // working-set pages, which the leak checker of a sanitized build does not
    // search, so the names they point at would be taken for leaks.
    const fs::path suppressions = home / "leaks.supp";
    std::ofstream(suppressions) << "leak:imgrAddImage\n";
    plat::ProcessOptions options;
    options.environment = {"PLOTHOME=" + home.string(), "PLOTDATADIR=" + home.string(),
                           "PLATE_SCSI_DIR=" + (home / "ports").string(),
                           "LSAN_OPTIONS=suppressions=" + suppressions.string()};
    options.null_input = true;
    struct Case {
        std::vector<std::string> args;
        uint32_t code;
    } cases[] = {
        {{}, 0},
        {{"-VERSION"}, 0},
        // No engine on the port: the attach fails.
        {{"-cs"}, 255},
        // Command lines that are refused.
        {{"-FL", "page1.tif", "-bogus"}, 255},
        {{"-PID", "1"}, 255},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {std::string(bin) + "/PlaterunW"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto child = plat::start_process(argv, options);
        ASSERT_TRUE(child);
        ASSERT_EQ(plat::wait(*child, 60000), plat::kWaitObject0);
        EXPECT_EQ(child->exit_code(), c.code) << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(PlotHome, FromTheConsoleProgramBesideThisOne) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path a = fs::path(tmp ? tmp : "/tmp") / "plothome_a";
    fs::create_directories(a / "b");
    unsetenv("PLOTHOME");
    EXPECT_FALSE(prun::SetPlotHomeFromProgram((a / "b" / "PlaterunW").string()));
    EXPECT_EQ(std::getenv("PLOTHOME"), nullptr);
    std::ofstream(a / "b" / "Controller") << "";
    EXPECT_TRUE(prun::SetPlotHomeFromProgram((a / "b" / "PlaterunW").string()));
    ASSERT_NE(std::getenv("PLOTHOME"), nullptr);
    EXPECT_EQ(fs::path(std::getenv("PLOTHOME")), a);
    unsetenv("PLOTHOME");
    fs::remove_all(a);
}

} // namespace
