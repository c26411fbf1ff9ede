// The stand-in spool engine against a console made of the pipe library: its
// start, its answers to the console's commands, its scenarios and its end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "console_face.h"
#include "platform/clock.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platetest/temp.h"
#include "plugincomms/PipeComms.h"
#include "wire.h"
#include "world.h"

namespace fs = std::filesystem;

namespace {

// Global because the pipe library takes a plain function as its handler, which cannot carry a
// fixture. The lock and condition let the handler and the waiting test run on different threads.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> items;
} g_inbox;

void console_handler(const char* text) {
    std::string item = text;
    // The library's quit marker is stored as "#broken". Like the "#none" of next(), it starts with
    // a # and so cannot be taken for a message, which starts with its class number.
    if (plugincomms::PipeQuitMarkerOf(text)) item = "#broken";
    std::lock_guard<std::mutex> g(g_inbox.lock);
    g_inbox.items.push_back(item);
    g_inbox.changed.notify_all();
}

// An entry line of 32 fields with the given first six and current process.
std::string entry(int id, int queue, const std::string& name, int state, int process = 0) {
    // Fields not set below stay "0". The indexes count from zero, so f[5] is the state and f[10]
    // the process, while the case table further down counts from one.
    std::vector<std::string> f(32, "0");
    f[0] = std::to_string(id);
    f[1] = std::to_string(queue);
    f[2] = name;
    f[3] = "4";
    f[4] = "1";
    f[5] = std::to_string(state);
    f[6] = "Status of " + name;
    f[10] = std::to_string(process);
    f[23] = name;
    std::string line;
    // Joins with "::" between fields and none at the end: entry(3, 0, "a.tif", 0) starts
    // 3::0::a.tif::4::1::0::Status of a.tif. The tests compare whole lines with this text, so its
    // form must match what the engine writes.
    for (std::size_t i = 0; i < f.size(); ++i)
        line += (i ? "::" : "") + f[i];
    return line;
}

std::vector<std::string> fields_of(const std::string& line) {
    return spoolengine::split_fields(line);
}

// Binary mode keeps carriage returns visible to the checks. A file that cannot be opened reads as
// empty, so a missing record fails an expectation instead of stopping the test.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the engine as a child process in a temporary home of its own. A test writes its scenario,
// starts the engine, sends commands over the pipe and takes the answers from the inbox in order of
// arrival; the record, the queue file and the exit code show the rest.
class SpoolEngine : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = platetest::MakeTempFolder("spool");
        fs::create_directories(home_ + "/queue");
        fs::create_directories(home_ + "/hot/proof");
        fs::create_directories(home_ + "/hot/plates");
        // Queue 0 names its hot directory relative to the home and queue 1 by its full path, so
        // both forms are in use. The unnamed stream closes at the end of the statement, which
        // leaves the file complete before an engine starts.
        std::ofstream(home_ + "/Queues.cfg")
            << "Proof::0::hot/proof::202:: ::-3::4::1:: ::0::1::0::0::5\n"
            << "Plates::0::" << home_ << "/hot/plates::202:: ::-3::4::1:: ::0::1::0::0::5\n";
        // Queue 0: jobs 3 and 9 (9 active); queue 1: jobs 5 and 7.
        std::ofstream(home_ + "/queue/engine.q", std::ios::binary)
            << entry(3, 0, "a.tif", 0) << "\n"
            << entry(5, 1, "b.tif", 0) << "\n"
            << entry(9, 0, "c.tif", 2, 1) << "\r\n"
            << entry(7, 1, "d.tif", 0) << "\n"
            << "END OF QUEUE";
        plugincomms::PipeTimings t;
        t.connect_wait_ms = 5;
        t.close_wait_ms = 1000;
        plugincomms::PipeSetTimings(t);
        plugincomms::PipeSetDefaultHandler(console_handler);
        // The inbox outlives each test, so whatever the previous one left unread has to go before
        // new answers come in.
        std::lock_guard<std::mutex> g(g_inbox.lock);
        g_inbox.items.clear();
    }

    // The child is ended and waited for before its home is deleted, so that it is not still
    // writing there. Pipes close before the library's quit state is reset, which readies the
    // library for the next test in this process.
    void TearDown() override {
        if (engine_ && engine_->running()) engine_->terminate(1);
        if (engine_) plat::wait(*engine_, 5000);
        plugincomms::PipeCloseAll();
        plugincomms::PipeResetQuitForTesting();
        plugincomms::PipeSetDefaultHandler(nullptr);
        (void)!std::system(("rm -rf '" + home_ + "'").c_str());
    }

    // Call this before start(), which passes the scenario on only if the file exists by then. A
    // second call replaces the earlier text.
    void script(const std::string& text) { std::ofstream(home_ + "/scenario") << text; }

    // Opens the console's server end and starts the engine.
    void start(std::vector<std::string> args = {}, bool with_console = true) {
        // A server left open by an earlier start() in the same test is used again. The ASSERTs in
        // this helper leave only the helper, not the test that called it.
        if (with_console && !plugincomms::PipeExists(2)) {
            ASSERT_TRUE(plugincomms::OpenSpoolerViewerPipeServer());
        }
        plat::ProcessOptions opt;
        opt.environment = {
            "PLATE_SPOOL_HOME=" + home_, "PLATE_SIM_ENGINE_RECORD=" + home_ + "/record",
            "PLATE_SIM_ENGINE_WAIT_MS=5", "PLATE_SIM_ENGINE_EXPECT_MS=" + expect_ms_};
        if (fs::exists(home_ + "/scenario"))
            opt.environment.push_back("PLATE_SIM_ENGINE_SCRIPT=" + home_ + "/scenario");
        const char* bin = std::getenv("PLATE_BIN_DIR");
        ASSERT_TRUE(bin);
        // The program's path has to come first; the test's own arguments follow it.
        args.insert(args.begin(), std::string(bin) + "/Engine.exe");
        engine_ = plat::start_process(args, opt);
        ASSERT_TRUE(engine_);
    }

    // Takes the oldest text, or gives "#none" when nothing comes in time. With 0 it only looks at
    // what has already arrived.
    static std::string next(uint32_t ms = 10000) {
        std::unique_lock<std::mutex> g(g_inbox.lock);
        if (!g_inbox.changed.wait_for(g, std::chrono::milliseconds(ms),
                                      [] { return !g_inbox.items.empty(); }))
            return "#none";
        std::string s = g_inbox.items.front();
        g_inbox.items.pop_front();
        return s;
    }

    static void send(const std::string& text) {
        ASSERT_EQ(plugincomms::PipeSendMessage(text.c_str(), 100, 2), 0) << text;
    }

    // Sends a command and returns the first answer.
    static spoolengine::Message ask(const std::string& text) {
        // The inbox must be empty at this point, or an older text would be taken for the answer.
        send(text);
        spoolengine::Message m;
        const std::string answer = next();
        EXPECT_TRUE(spoolengine::parse_message(answer, m)) << text << " -> " << answer;
        return m;
    }

    // Waits for the engine to end by itself. EXPECT is used because gtest's ASSERT macros cannot
    // stand in a function that returns a value.
    uint32_t exit_code() {
        EXPECT_EQ(plat::wait(*engine_, 10000), plat::kWaitObject0);
        return engine_->exit_code();
    }

    std::string home_;
    std::string expect_ms_ = "5000";
    std::shared_ptr<plat::ProcessHandle> engine_;
};

TEST_F(SpoolEngine, SendsItsWorldAndEndsOnTerminateAll) {
    start({"-resume", "-noprompt"});
    EXPECT_EQ(next(), "3;4;2;0;;");

    // The whole world: queue 0, then queue 1, in list order.
    send("3;32;1;0;;");
    // engine.q lists the jobs as 3, 5, 9, 7; the answer groups them by queue and keeps the file's
    // order within each.
    const std::vector<std::pair<int, int>> order = {{0, 3}, {0, 9}, {1, 5}, {1, 7}};
    for (const auto& [queue, job] : order) {
        spoolengine::Message m;
        ASSERT_TRUE(spoolengine::parse_message(next(), m));
        EXPECT_EQ(m.cls, 0);
        EXPECT_EQ(m.code, 42);
        EXPECT_EQ(m.id, queue);
        EXPECT_EQ(m.value, job);
        const auto f = fields_of(m.s1);
        ASSERT_EQ(f.size(), 32u);
        EXPECT_EQ(f[0], std::to_string(job));
        EXPECT_EQ(f[1], std::to_string(queue));
    }
    EXPECT_EQ(next(), "0;43;2;0;;");
    // The line is the one engine.q holds.
    send("3;32;1;1;;");
    // With value 1 only queue 0's jobs come, where value 0 brought both queues. Job 9's line ended
    // in CR LF in the file, and the exact comparison shows that no CR came along.
    EXPECT_EQ(next(), "0;42;0;3;" + entry(3, 0, "a.tif", 0) + ";");
    EXPECT_EQ(next(), "0;42;0;9;" + entry(9, 0, "c.tif", 2, 1) + ";");
    EXPECT_EQ(next(), "0;43;2;0;;");

    auto m = ask("3;30;1;7;;");
    EXPECT_EQ(m.code, 44);
    EXPECT_EQ(m.value, 7);
    EXPECT_EQ(fields_of(m.s1)[5], "7");

    // Nothing may be left over here, as the checks below depend on the exact order of what
    // follows.
    EXPECT_EQ(next(0), "#none");
    send("3;205;1;0;;");
    EXPECT_EQ(next(), "0;205;2;1;;");
    send("3;5;1;-2;;");
    // 65536 is 1 * 65536 + 0, the process in the high half and the queue in the low one.
    EXPECT_EQ(next(), "0;114;9;65536;;"); // queue 0, process 1
    m = spoolengine::Message();
    ASSERT_TRUE(spoolengine::parse_message(next(), m));
    EXPECT_EQ(m.code, 44);
    EXPECT_EQ(fields_of(m.s1)[5], "6");
    send("3;205;1;0;;");
    EXPECT_EQ(next(), "0;205;2;0;;");

    send("3;5;1;-4;;");
    EXPECT_EQ(exit_code(), 0u);
    const std::string q = read_file(home_ + "/queue/engine.q");
    // Without this check a shorter file would make the subtraction below wrap round, and substr
    // would throw.
    ASSERT_GE(q.size(), 12u);
    EXPECT_EQ(q.substr(q.size() - 12), "END OF QUEUE");
    EXPECT_NE(q.find(entry(3, 0, "a.tif", 0) + "\n"), std::string::npos);
    // The sixth field shows that the states reached during the run were saved: 7 for job 7 here
    // and 6 for job 9 on the next line.
    EXPECT_NE(q.find("7::1::d.tif::4::1::7::"), std::string::npos);
    EXPECT_NE(q.find("9::0::c.tif::4::1::6::"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ + "/queue/engine.q.tmp"));

    const std::string rec = read_file(home_ + "/record");
    EXPECT_NE(rec.find("argv -resume\nargv -noprompt\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("recv 3;32;1;0;;\n"), std::string::npos);
    EXPECT_NE(rec.find("recv 3;5;1;-4;;\n"), std::string::npos);
}

// One engine takes the whole sequence, so each part builds on the state left by those before it;
// moving or removing a command changes what later checks should find.
TEST_F(SpoolEngine, AnswersTheConsolesCommands) {
    start();
    EXPECT_EQ(next(), "3;4;2;0;;");
    struct Case {
        std::string command;
        int code;
        long value;
        int field;            // an entry line field to check (1-based), 0 for none
        std::string expected; // its text
    };
    // Where a command carries two numbers, the high half holds the new setting and the low half
    // the job: 196613 is 3 * 65536 + 5 and 655365 is 10 * 65536 + 5.
    const std::vector<Case> cases = {
        {"3;8;1;196613;;", 44, 5, 4, "3"},   // priority 3 for job 5
        {"3;18;1;655365;;", 44, 5, 5, "10"}, // 10 copies
        {"3;9;1;5;;", 44, 5, 6, "1"},        // held
        {"3;17;1;5;;", 44, 5, 6, "0"},       // resumed
        {"3;12;1;5;;2", 44, 5, 11, "2"},     // requeued at process 2
        {"3;13;1;5;;", 44, 5, 2, "0"},       // moved to queue 0
        {"3;11;1;196615;;", 11, 196615, 0, ""}, {"3;15;1;1;;", 21, 0, 0, ""},
        {"3;16;1;1;;", 22, 0, 0, ""},           {"3;7;1;0;;", 66, 0, 0, ""},
        {"3;28;1;7;;", 45, 7, 0, ""},           {"3;119;1;0;;", 120, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto m = ask(c.command);
        EXPECT_EQ(m.cls, 0) << c.command;
        EXPECT_EQ(m.code, c.code) << c.command;
        EXPECT_EQ(m.value, c.value) << c.command;
        if (c.field) {
            EXPECT_EQ(fields_of(m.s1)[std::size_t(c.field - 1)], c.expected) << c.command;
        }
    }

    // Queue 0 now lists 3, 5 (moved there) and 9; the order answer names them.
    send("3;119;1;0;;");
    // The file had job 5 between 3 and 9, and it keeps that place after changing queues.
    EXPECT_EQ(next(), "0;120;2;0;3 5 9;");

    // Suspending with an active job: suspending, then suspended once the job
    // is aborted.
    EXPECT_EQ(ask("3;6;1;0;;").code, 68);
    EXPECT_EQ(ask("3;5;1;9;;").code, 114);
    EXPECT_EQ(next().substr(0, 9), "0;44;0;9;");
    // Nobody asks for this text: it follows once job 9, the only active job, has been aborted. The
    // next 3;6 is then answered with 65 at once.
    EXPECT_EQ(next(), "0;65;2;0;;");
    EXPECT_EQ(ask("3;6;1;0;;").code, 65);

    // A copy of job 3 to queue 1 is a new job there.
    auto m = ask("3;55;1;65539;;");
    EXPECT_EQ(m.code, 42);
    EXPECT_EQ(m.id, 1);
    // 65539 is 1 * 65536 + 3, queue 1 and job 3. The copy gets 10, one above the highest number in
    // use, and the file added next gets 11.
    EXPECT_EQ(m.value, 10);
    EXPECT_EQ(fields_of(m.s1)[2], "a.tif");

    // A file added to queue 1 is moved into its hot directory.
    std::ofstream(home_ + "/new.tif") << "II*";
    m = ask("3;64;1;1;" + home_ + "/new.tif::MOVE;");
    EXPECT_EQ(m.code, 42);
    EXPECT_EQ(m.value, 11);
    EXPECT_EQ(fields_of(m.s1)[2], "new.tif");
    EXPECT_TRUE(fs::exists(home_ + "/hot/plates/new.tif"));
    EXPECT_FALSE(fs::exists(home_ + "/new.tif"));

    // Deleting it to the Trash takes the file out of the hot directory.
    m = ask("3;10;1;" + std::to_string(0x10000 | 11) + ";;");
    EXPECT_EQ(m.code, 45);
    EXPECT_EQ(m.value, 11);
    EXPECT_FALSE(fs::exists(home_ + "/hot/plates/new.tif"));

    // The log starts afresh on 3/24.
    send("3;24;1;2;;");
    // 3;24 has no answer of its own. Commands are read in order, so the answer to 3;205 shows that
    // the log has been restarted before it is read.
    EXPECT_EQ(ask("3;205;1;0;;").code, 205);
    const auto day = fs::directory_iterator(home_ + "/logs")->path().string();
    const std::string log = read_file(day);
    EXPECT_EQ(log.find("3;24"), std::string::npos) << log;
    // Finding the later command proves that the log was being written, so the missing 3;24 is not
    // just an empty file.
    EXPECT_NE(log.find("Received: 3;205;1;0;;"), std::string::npos) << log;

    // A log-in resumes the suspended engine; a log-out, a log-in without a
    // name and a log-in while it runs are only recorded.
    send("0;202;1;0;operator;");
    // Silence can only be shown by waiting, so each of these checks costs its full 300 ms.
    EXPECT_EQ(next(300), "#none");
    send("0;201;1;0;;");
    EXPECT_EQ(next(300), "#none");
    // The engine is still suspended from the 3;6 above, which is why this log-in brings a 66 and
    // the same text sent again brings nothing.
    EXPECT_EQ(ask("0;201;1;0;operator;").code, 66);
    send("0;201;1;0;operator;");
    EXPECT_EQ(next(300), "#none");
    EXPECT_NE(read_file(home_ + "/record").find("recv 0;201;1;0;operator;"), std::string::npos);
}

TEST_F(SpoolEngine, ScenarioRunsAJobAfterReady) {
    script("# a job runs through process 0\nrun 7 0 50\n");
    start();
    EXPECT_EQ(next(), "3;4;2;0;;");
    auto line = next();
    EXPECT_EQ(line.substr(0, 9), "0;44;1;7;");
    spoolengine::Message m;
    ASSERT_TRUE(spoolengine::parse_message(line, m));
    EXPECT_EQ(fields_of(m.s1)[5], "2");
    // The middle value, 16777266, is 16777216 + 50, and 50 is the last number of the `run` line.
    // The job's state goes from 2 before these three messages to 4 after them.
    EXPECT_EQ(next(), "0;131;7;16777216;;");
    EXPECT_EQ(next(), "0;132;7;16777266;;");
    EXPECT_EQ(next(), "0;133;7;16777216;;");
    ASSERT_TRUE(spoolengine::parse_message(next(), m));
    EXPECT_EQ(m.code, 44);
    EXPECT_EQ(fields_of(m.s1)[5], "4");
}

TEST_F(SpoolEngine, ScenarioSwitchesShapeTheAnswers) {
    script("busy 2\nnodie\n");
    start();
    EXPECT_EQ(next(), "3;4;2;0;;");
    send("3;205;1;0;;");
    // `busy 2` fixes the value for two answers only; the third shows the real count again, the one
    // active job 9.
    EXPECT_EQ(next(), "0;205;2;2;;");
    send("3;205;1;0;;");
    EXPECT_EQ(next(), "0;205;2;2;;");
    send("3;205;1;0;;");
    EXPECT_EQ(next(), "0;205;2;1;;");
    // nodie: terminate-all is ignored; the engine still answers.
    send("3;5;1;-4;;");
    send("3;7;1;0;;");
    EXPECT_EQ(next(), "0;66;2;0;;");
    // This engine does not end on request, so TearDown has to terminate it.
    EXPECT_TRUE(engine_->running());
}

TEST_F(SpoolEngine, ScenarioWaitsSendsRawBytesAndDrops) {
    // The steps halt at `expect 3;7`, so nothing after it is sent until the test sends that
    // command. The first raw frame has length 0; the second announces two bytes, 41 and 42, with
    // no closing zero.
    script("noready\nmute205\nexpect 3;7\nraw 00000000 020000004142\nsend after;expect\n"
           "expect 3;5;-2\nsleep 20\ndrop\nsleep 50\n");
    start();
    // Nothing announces this engine: send once it has connected.
    int32_t rc = plugincomms::kPipeErrTimedOut;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Starting from the timeout code gets the loop going. Only a timeout is tried again; another
    // error leaves the loop and fails the check below.
    while (rc == plugincomms::kPipeErrTimedOut && std::chrono::steady_clock::now() < until)
        rc = plugincomms::PipeSendMessage("3;205;1;0;;", 50, 2); // muted
    ASSERT_EQ(rc, 0);
    send("3;7;1;0;;");
    EXPECT_EQ(next(), "0;66;2;0;;");
    // The two refused frames (no text; no zero) never arrive.
    EXPECT_EQ(next(), "after;expect");
    send("3;5;1;-3;;1"); // not what the expect waits for; queue 1 has no active job
    // The value -2 meets the second `expect`. Both answers still arrive ahead of the drop, which
    // the console sees as "#broken".
    send("3;5;1;-2;;");
    EXPECT_EQ(next(), "0;114;9;65536;;");
    EXPECT_EQ(next().substr(0, 9), "0;44;0;9;");
    EXPECT_EQ(next(), "#broken");
    EXPECT_EQ(exit_code(), 0u);
    EXPECT_NE(read_file(home_ + "/record").find("recv 3;205;1;0;;\n"), std::string::npos);
}

TEST_F(SpoolEngine, EndsWithTheConsolesPipe) {
    start();
    EXPECT_EQ(next(), "3;4;2;0;;");
    EXPECT_EQ(plugincomms::PipeClose(2), 0);
    EXPECT_EQ(exit_code(), 0u);
}

// Three engines run one after another, each waited for before start() replaces its handle. The
// order matters: the first must find neither a console pipe nor a scenario, and both exist from
// the second start on.
TEST_F(SpoolEngine, FailedStarts) {
    // No console: twenty waits, then exit 1.
    start({}, false);
    EXPECT_EQ(exit_code(), 1u);
    // A scenario that cannot be read: exit 2 before anything else.
    script("sleep soon\n");
    start();
    EXPECT_EQ(exit_code(), 2u);
    EXPECT_NE(read_file(home_ + "/record").find("note bad scenario: line 1"), std::string::npos);
    // An expect that never comes: exit 3.
    script("expect 3;99\n");
    // Set before start(), because the engine receives the limit through its environment.
    expect_ms_ = "100";
    start();
    EXPECT_EQ(next(), "3;4;2;0;;");
    EXPECT_EQ(exit_code(), 3u);
}

TEST_F(SpoolEngine, WithoutAConsoleItRunsUntilAskedToClose) {
    start({"noconsole"}, false);
    // Polls for up to about five seconds, since the process needs time to start and a close
    // request needs something to receive it.
    for (int i = 0; i < 1000 && !plat::presence_held("Engine"); ++i)
        plat::sleep_ms(5);
    ASSERT_TRUE(plat::presence_held("Engine"));
    // A short pause, so that an engine which gives up without a console would have ended before
    // the next check.
    plat::sleep_ms(50);
    EXPECT_TRUE(engine_->running());
    EXPECT_TRUE(plat::presence_request("Engine", plat::PresenceRequest::Close));
    EXPECT_EQ(exit_code(), 0u);
}

TEST(SpoolEngineWire, FramesAndQueueLines) {
    spoolengine::Wire wire(nullptr);
    std::vector<std::string> texts;
    // Each frame is a four-byte length, low byte first, followed by text whose closing zero is
    // counted: 4 for "abc". The explicit sizes are needed because a string built from a plain
    // literal would end at its first zero byte.
    const std::string stream = std::string("\x04\0\0\0abc\0", 8) + std::string("\0\0\0\0", 4) +
                               std::string("\x02\0\0\0xy", 6) + std::string("\x02\0\0\0z\0", 6);
    // Feeding single bytes splits lengths and texts at each possible place, so the wire has to
    // keep partial frames between calls.
    for (char c : stream)
        wire.take(&c, 1, texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"abc", "z"}));
    // The empty frame and "xy" without its zero are refused, yet "z" after them is still read, so
    // a refused frame does not put the reader out of step.
    EXPECT_EQ(wire.refused(), 2u);

    spoolengine::Job j;
    EXPECT_TRUE(spoolengine::parse_queue_line("1::2::C:\\jobs\\x.tif::4::1::0::", j));
    EXPECT_EQ(j.name(), "C:\\jobs\\x.tif");
    // Only six fields are given; the rest are filled up to 32. The single colon in C: does not
    // split the name.
    EXPECT_EQ(j.fields.size(), 32u);
    // Refused for an id that is no number; the line after it is refused because it stops at five
    // fields, before the state.
    EXPECT_FALSE(spoolengine::parse_queue_line("x::2::a::4::1::0::", j));
    EXPECT_FALSE(spoolengine::parse_queue_line("1::2::a::4::1", j));
}

} // namespace
