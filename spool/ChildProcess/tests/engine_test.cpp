// childproc and keepproc against the stand-in spool engine, which starts
// them, answers their queries, sends them commands and records every text.
// Each run gets its own folder: working folder, runtime folder (so message
// pools never meet), scenario, record and the notifier's lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "KxMessageQueue.h"
#include "platetest/temp.h"
#include "platform/clock.h"

namespace {

struct Message {
    long ms = 0;
    std::string text;
};

struct ChildRun {
    std::string dir;
    std::vector<Message> from_child; // "msg" lines
    std::vector<Message> to_child;   // "sent" lines
    int child_exit = -1;
    int engine_exit = -1;
    std::string record;
    std::string boxes; // what the notifier logged (the programs' standard error)
    std::string log;   // the child's log file

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& m : from_child)
            out.push_back(m.text);
        return out;
    }
    bool has(const std::string& text) const {
        for (const auto& m : from_child)
            if (m.text == text) return true;
        return false;
    }
    // Index of the first message with this text, or -1.
    long index(const std::string& text) const {
        for (std::size_t i = 0; i < from_child.size(); ++i)
            if (from_child[i].text == text) return long(i);
        return -1;
    }
};

void ReadRecord(ChildRun& run) {
    std::istringstream in(run.record);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string kind;
        l >> kind;
        if (kind == "msg" || kind == "sent") {
            Message m;
            l >> m.ms;
            l.get();
            std::getline(l, m.text);
            (kind == "msg" ? run.from_child : run.to_child).push_back(m);
        } else if (kind == "exit") {
            l >> run.child_exit;
        }
    }
}

// Starts the engine with `scenario` in a folder of its own. `box_answers`
// is handed to the child through the notifier's variable.
pid_t StartEngine(ChildRun& run, const std::string& scenario, const std::string& box_answers,
                  const std::string& runtime, const char* receive_percent = "100") {
    run.dir = platetest::MakeTempFolder("child");
    const std::string rt = runtime.empty() ? run.dir + "/rt" : runtime;
    ::mkdir(rt.c_str(), 0700);
    platetest::WriteFile(run.dir + "/scenario", scenario);
    const std::string engine = std::string(std::getenv("PLATE_BIN_DIR")) + "/Engine";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(run.dir.c_str()) != 0) ::_exit(126);
        ::setenv("PLATE_RUNTIME_DIR", rt.c_str(), 1);
        ::setenv("PLATE_CHILD_TIME_PERCENT", "20", 1);
        // Answers come at once; a long receive time-out only keeps a busy
        // machine from losing one.
        ::setenv("PLATE_CHILD_RECEIVE_PERCENT", receive_percent, 1);
        ::setenv("PLATE_SIM_ENGINE_SCRIPT", (run.dir + "/scenario").c_str(), 1);
        ::setenv("PLATE_SIM_ENGINE_RECORD", (run.dir + "/record").c_str(), 1);
        ::setenv("PLATE_SIM_ENGINE_EXPECT_MS", "20000", 1);
        ::setenv("PLATE_BOX_ANSWERS", box_answers.c_str(), 1);
        const int err = ::open((run.dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        ::execl(engine.c_str(), engine.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void FinishEngine(ChildRun& run, pid_t pid) {
    int status = 0;
    // Bounded: the engine's own waits end well within this.
    for (int i = 0; i < 1200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.engine_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
            break;
        }
        plat::sleep_ms(100);
    }
    if (run.engine_exit < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.record = platetest::ReadFile(run.dir + "/record");
    run.boxes = platetest::ReadFile(run.dir + "/stderr");
    run.log = platetest::ReadFile(run.dir + "/childproc.Log") +
              platetest::ReadFile(run.dir + "/keepproc.log");
    ReadRecord(run);
}

ChildRun RunEngine(const std::string& scenario, const std::string& box_answers = "",
                   const char* receive_percent = "100") {
    ChildRun run;
    FinishEngine(run, StartEngine(run, scenario, box_answers, "", receive_percent));
    return run;
}

// The six queries of a job, from the base id and base + 1.
std::vector<std::string> Queries(int base) {
    const std::string b = std::to_string(base), j = std::to_string(base + 1);
    return {"0;194;" + b + ";0;;", "0;196;" + b + ";0;;", "0;197;" + j + ";0;;",
            "0;198;" + b + ";0;;", "0;199;" + j + ";0;;", "0;200;" + j + ";0;;"};
}

std::vector<std::string> JobReports(int base) {
    const std::string b = std::to_string(base);
    std::vector<std::string> out{"0;131;" + b + ";0;;"};
    for (int step = 0; step <= 100; ++step)
        out.push_back("0;132;" + b + ";" + std::to_string(step) + ";;");
    out.push_back("0;133;" + b + ";0;;");
    return out;
}

template <typename T> void Append(std::vector<T>& to, const std::vector<T>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

constexpr const char* kAnswers = "answer 194 Generic\n"
                                 "answer 196 Proof\n"
                                 "answer 197 42\n"
                                 "answer 198 operator\n"
                                 "answer 199 page1.tif\n"
                                 "answer 200 /jobs/page1.tif\n";

} // namespace

TEST(Childproc, RunsTheJobProtocolWhateverTheOrderOfItsIds) {
    for (const char* args : {"-id 10 -pid 2 -fl x", "-pid 2 -fl x -quitsleep 0 -id 10",
                             "-quitsleep 0 -fl x -pid 2 -id 10"}) {
        const ChildRun run =
            RunEngine(std::string(kAnswers) + "child childproc " + args + "\nwait\n");
        ASSERT_EQ(run.engine_exit, 0) << args << "\n" << run.record;
        std::vector<std::string> expected = Queries(10);
        expected.push_back("0;0;10;0;;");
        Append(expected, JobReports(10));
        expected.push_back("0;2;10;0;;");
        EXPECT_EQ(run.texts(), expected) << args;
        EXPECT_EQ(run.log, "Starting Child Process\nGeneric\nProof\n42\noperator\npage1.tif\n"
                           "/jobs/page1.tif\n")
            << args;
        EXPECT_EQ(run.child_exit, 1) << args;
        // Every answer went to the child's own id, also for queries sent as id + 1.
        for (const auto& m : run.to_child)
            EXPECT_EQ(m.text.substr(m.text.find(';', 2), 3), ";2;") << m.text;
    }
}

TEST(Childproc, QuitDelayLeavesTheEndReportLast) {
    const ChildRun run = RunEngine("child childproc -id 10 -pid 2 -fl x -quitsleep 3\nwait\n");
    ASSERT_EQ(run.child_exit, 1) << run.record;
    const long done = run.index("0;133;10;0;;"), finished = run.index("0;2;10;0;;");
    ASSERT_GE(done, 0);
    EXPECT_EQ(finished, done + 1);
    EXPECT_EQ(finished, long(run.from_child.size()) - 1);
    // The delay (3 s at the tests' 20 per cent) is recorded for the reader,
    // not asserted: arrival times are the engine's, taken as it polls.
    RecordProperty("quit_delay_ms", int(run.from_child[std::size_t(finished)].ms -
                                        run.from_child[std::size_t(done)].ms));
}

TEST(Childproc, Aborts) {
    struct Case {
        int param;
        std::vector<std::string> ending; // the last messages, in order
        int exit;
        const char* box; // a box that must have been logged, or null
    } cases[] = {
        // One job: reported after the next progress message; no completion.
        {11, {"0;114;10;0;;", "0;2;10;0;;"}, 1, nullptr},
        // Every job: the listen thread reports the abort and the end and
        // closes the queue; the job loop goes on with its progress until
        // then, and the main thread's own end report fails into the comms
        // error box.
        {10,
         {"0;114;10;0;All Jobs Aborted;Generic Child Process", "0;2;10;0;;"},
         0,
         "[Generic Child Process] COMMS aborted"},
    };
    for (const Case& c : cases) {
        const ChildRun run =
            RunEngine("child childproc -id 10 -pid 2 -fl x\nexpect 0;132;10\nabort " +
                      std::to_string(c.param) + "\nwait\n");
        ASSERT_EQ(run.engine_exit, 0) << run.record;
        const std::vector<std::string> texts = run.texts();
        if (c.param == 10) {
            // Progress of the job loop may come between and after the
            // listen thread's reports, up to the close of the queue.
            const long aborted = run.index(c.ending.front());
            ASSERT_GE(aborted, 0) << run.record;
            std::vector<std::string> after;
            for (std::size_t i = std::size_t(aborted); i < texts.size(); ++i)
                if (texts[i].rfind("0;132;10;", 0) != 0) after.push_back(texts[i]);
            EXPECT_EQ(after, c.ending) << run.record;
        } else {
            ASSERT_GE(texts.size(), c.ending.size());
            EXPECT_TRUE(
                std::equal(c.ending.begin(), c.ending.end(), texts.end() - long(c.ending.size())))
                << c.param << "\n"
                << run.record;
        }
        EXPECT_FALSE(run.has("0;133;10;0;;")) << c.param;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "0;2;10;0;;"), 1) << c.param;
        EXPECT_EQ(run.child_exit, c.exit) << c.param;
        if (c.box) {
            EXPECT_NE(run.boxes.find(c.box), std::string::npos) << run.boxes;
        } else {
            EXPECT_EQ(run.boxes.find("COMMS"), std::string::npos) << run.boxes;
        }
        if (c.param == 11) {
            // The abort is seen after a progress message, and only then.
            const long aborted = run.index("0;114;10;0;;");
            EXPECT_EQ(texts[std::size_t(aborted - 1)].rfind("0;132;10;", 0), 0u);
        }
    }
}

TEST(Childproc, UnusableCommandLinesEndWithZero) {
    std::string seventeen = "-id 10 -pid 2";
    for (int i = 0; i < 17; ++i)
        seventeen += " -fl j" + std::to_string(i);
    struct Case {
        std::string args;
        const char* box;
    } cases[] = {
        {"-id 10 -pid 2 -fl a -flx 2 b", "[Generic Child Process] COMMS aborted"},
        {"-id 10 -fl x", "[Generic Child Process] Command line options:"},
        {seventeen, "[Generic Child Process] Command line options:"},
    };
    for (const Case& c : cases) {
        const ChildRun run = RunEngine("child childproc " + c.args + "\nwait\n");
        ASSERT_EQ(run.engine_exit, 0) << c.args << "\n" << run.record;
        EXPECT_EQ(run.child_exit, 0) << c.args;
        EXPECT_TRUE(run.from_child.empty()) << c.args;
        EXPECT_NE(run.boxes.find(c.box), std::string::npos) << c.args << "\n" << run.boxes;
        EXPECT_EQ(run.log, "Starting Child Process\n") << c.args;
    }
}

TEST(Childproc, ErrorQuestionsTakeTheirAnswersInOrder) {
    const std::string start = "2;23;10;0;Process Error occurred before start of jobs.;Error "
                              "Qualifier String";
    const std::string end = "2;23;10;0;Process Error occurred at end of jobs.;Error Qualifier "
                            "String";
    struct Case {
        const char* answers;
        std::vector<std::string> ending;
        bool job_ran;
        bool finished;
        int exit;
    } cases[] = {
        {"Yes", {start, "0;2;10;0;;"}, false, true, 0},
        // start, job 1, during execution, at end, abnormal death
        {"No,No,No,No,Yes", {"0;133;10;0;;"}, true, false, 0},
        {"No No No Yes", {"0;133;10;0;;", end, "0;2;10;0;;"}, true, true, 0},
        // An error during execution changes nothing further.
        {"No,Yes,Yes", {"0;133;10;0;;", "0;2;10;0;;"}, true, true, 1},
        // Unattended, every question is answered No.
        {"", {"0;133;10;0;;", "0;2;10;0;;"}, true, true, 1},
    };
    for (const Case& c : cases) {
        const ChildRun run =
            RunEngine("child childproc -id 10 -pid 2 -fl x -error\nwait\n", c.answers);
        ASSERT_EQ(run.engine_exit, 0) << c.answers << "\n" << run.record;
        const std::vector<std::string> texts = run.texts();
        ASSERT_GE(texts.size(), c.ending.size()) << c.answers;
        EXPECT_TRUE(
            std::equal(c.ending.begin(), c.ending.end(), texts.end() - long(c.ending.size())))
            << c.answers << "\n"
            << run.record;
        EXPECT_EQ(run.has("0;194;10;0;;"), c.job_ran) << c.answers;
        EXPECT_EQ(run.has("0;2;10;0;;"), c.finished) << c.answers;
        EXPECT_EQ(run.child_exit, c.exit) << c.answers;
        EXPECT_NE(run.boxes.find("[Generic Child Process] General error at start?"),
                  std::string::npos);
    }
}

TEST(Childproc, ChangeQueueInsteadOfTheJob) {
    const ChildRun run = RunEngine("child childproc -id 10 -pid 2 -fl x -ChangeQueue Q2\nwait\n");
    EXPECT_EQ(run.texts(), (std::vector<std::string>{"3;93;10;0;Q2;", "0;2;10;0;;"}));
    EXPECT_EQ(run.child_exit, 0);
}

TEST(Childproc, QueriesWithoutUsableAnswersAreShownAndTheJobGoesOn) {
    struct Case {
        const char* knob;
        const char* box;
    } cases[] = {{"none", "] VdReceiveMessage"},
                 {"garbled", "] KxExtractMessage"},
                 // Answers that come long after every query has given up.
                 {"late 5000", "] VdReceiveMessage"}};
    for (const Case& c : cases) {
        // Short receive time-outs: every query waits for its whole time-out.
        const ChildRun run = RunEngine(std::string("answers ") + c.knob +
                                           "\nchild childproc -id 10 -pid 2 -fl x\nwait\n",
                                       "", "20");
        ASSERT_EQ(run.engine_exit, 0) << run.record;
        std::size_t boxes = 0;
        for (std::size_t at = run.boxes.find(c.box); at != std::string::npos;
             at = run.boxes.find(c.box, at + 1))
            ++boxes;
        EXPECT_EQ(boxes, 6u) << c.knob << "\n" << run.boxes;
        EXPECT_EQ(run.log, "Starting Child Process\n") << c.knob;
        EXPECT_TRUE(run.has("0;133;10;0;;")) << c.knob;
        EXPECT_EQ(run.child_exit, 1) << c.knob;
    }
}

TEST(Keepproc, RunsAJobPerCommandAndQuits) {
    const ChildRun run = RunEngine(std::string(kAnswers) +
                                   "child keepproc -id 20 -pid 2 -startsleep 1 -quitsleep 2\n"
                                   "expect 0;0\n"
                                   "job\n"
                                   "expect 0;133\n"
                                   // The second command waits in the queue while
                                   // the first job runs; sent during its queries
                                   // it would be taken as an answer.
                                   "job 1\n"
                                   "expect 0;131\n"
                                   "job\n"
                                   "expect 0;133\n"
                                   "expect 0;133\n"
                                   "tell 0;77;2;0;;\n"
                                   "quit\n"
                                   "wait\n");
    ASSERT_EQ(run.engine_exit, 0) << run.record;
    std::vector<std::string> job{"0;136;20;0;;"};
    Append(job, Queries(20));
    Append(job, JobReports(20));
    std::vector<std::string> expected{"0;0;20;0;;"};
    for (int i = 0; i < 3; ++i)
        Append(expected, job);
    expected.push_back("0;2;20;0;;");
    EXPECT_EQ(run.texts(), expected);
    EXPECT_EQ(run.child_exit, 0);
    const std::string answers = "Generic\nProof\n42\noperator\npage1.tif\n/jobs/page1.tif\n";
    EXPECT_EQ(run.log, "Starting keepproc\n" + answers + answers + answers);

    // The start sleep (1 s) and the quit sleep (2 s) at 20 per cent are
    // recorded for the reader, not asserted.
    ASSERT_GE(run.to_child.size(), 2u);
    RecordProperty("start_delay_ms", int(run.from_child[1].ms - run.from_child[0].ms));
    RecordProperty("quit_delay_ms", int(run.from_child.back().ms - run.to_child.back().ms));
}

TEST(Keepproc, WithoutArgumentsShowsItsUsage) {
    const ChildRun run = RunEngine("child keepproc\nwait\n");
    EXPECT_EQ(run.child_exit, 0);
    EXPECT_TRUE(run.from_child.empty());
    EXPECT_NE(run.boxes.find("[keepproc] Command line options:"), std::string::npos);
    EXPECT_EQ(run.log, "Starting keepproc\n");
}

TEST(SpoolEngineChildren, AnswersCopyInformationToTheChildsId) {
    struct Case {
        const char* knobs;
        const char* answer; // null: none
    } cases[] = {
        {"", "0;144;2;0;;2;3"},
        {"copies 4 7\n", "0;144;2;0;;4;7"},
        {"answers none\n", nullptr},
    };
    // The engine shares this process's runtime folder, and so its pool.
    const char* runtime = std::getenv("PLATE_RUNTIME_DIR");
    ASSERT_TRUE(runtime);
    for (const Case& c : cases) {
        ChildRun run;
        const pid_t engine = StartEngine(run,
                                         std::string(c.knobs) + "child keepproc -id 30 -pid 2\n"
                                                                "expect 0;144\n"
                                                                "sleep 200\n"
                                                                "quit\n"
                                                                "wait\n",
                                         "", runtime);
        // Once the child's 0/0 is recorded the engine's pool is open: this
        // process asks as id 31 on the child's behalf.
        bool started = false;
        for (int i = 0; i < 400 && !started; ++i) {
            started =
                platetest::ReadFile(run.dir + "/record").find(" 0;0;30;0;;") != std::string::npos;
            if (!started) plat::sleep_ms(50);
        }
        EXPECT_TRUE(started);
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(31), 0);
        EXPECT_EQ(KxLegacyCommsNS::VdSendMessage("0;144;30;0;;", 1000, 2), 0);
        KxLegacyCommsNS::VdCloseComms();
        FinishEngine(run, engine);
        ASSERT_EQ(run.engine_exit, 0) << c.knobs << run.record;
        bool answered = false;
        for (const auto& m : run.to_child) {
            if (c.answer && m.text == c.answer) answered = true;
            if (!c.answer) {
                EXPECT_EQ(m.text.find("0;144;"), std::string::npos) << m.text;
            }
        }
        EXPECT_EQ(answered, c.answer != nullptr) << c.knobs << run.record;
        EXPECT_EQ(run.child_exit, 0);
    }
}
