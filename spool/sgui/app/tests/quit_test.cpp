// The quit sequence against a scripted window.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <utility>

#include "sguiapp/QuitSequence.h"

using namespace sguiapp;
using V = std::vector<std::string>;

namespace {

// Plays the window and the engine for QuitSequence: it records what is sent, asked and told, and
// takes its answers from a script. Tests start a sequence with Quit or Abort, change the engine's
// flags and the process count as a real engine would, and call Tick themselves, since the quit
// timer is only a flag here. A sequence is finished when the window is destroyed or the status is
// back at QS_NOT_QUIT.
struct Host : QuitHost {
    V sent;
    std::deque<int> answers;
    V asked, told;
    bool engine_running = true;
    bool started_engine = true;
    bool ended_engine = false;
    bool destroyed = false;
    bool timer = false;
    bool active_jobs = false;
    int processes = 1;
    bool resumed = false;

    int Send(int c, int code, int v) override {
        // Joins class, code and value, so a test can compare the whole exchange in order, such as
        // "3;5;-2".
        sent.push_back(std::to_string(c) + ";" + std::to_string(code) + ";" + std::to_string(v));
        return 1;
    }
    // Runs once, while the next question is up (a window that still takes
    // events then).
    std::function<void()> during_ask;

    int Ask(const std::string& text) override {
        asked.push_back(text);
        // The hook is emptied before it runs, so a question raised from inside it cannot start it
        // again.
        if (auto f = std::exchange(during_ask, nullptr)) f();
        // An unscripted question is answered with 7, No, so a test that expects Yes has to put 6
        // in the queue.
        if (answers.empty()) return 7;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    void Tell(const std::string& text) override { told.push_back(text); }
    bool IsEngineRunning() override { return engine_running; }
    bool EndStartedEngine() override {
        // Only an engine this console started can be ended. Ending it also clears engine_running,
        // so the sequence sees it gone from then on.
        if (!started_engine) return false;
        ended_engine = true;
        engine_running = false;
        return true;
    }
    void DestroyWindow() override { destroyed = true; }
    void SetQuitTimer(bool on) override { timer = on; }
    void EnableWindow(bool) override {}
    void EnableLists(bool) override {}
    void ClearSelection() override {}
    void ShowQuitting(bool) override {}
    void StatusText(int, const std::string&) override {}
    void EngineResumed() override { resumed = true; }
    bool ActiveJobs() override { return active_jobs; }
    int ActiveProcessCount() override { return processes; }
};

// Runs ticks while the timer is set, at most `max`.
int RunTicks(QuitSequence& q, Host& h, int max) {
    int n = 0;
    // Stops as soon as the sequence turns its timer off or destroys the window; max keeps a
    // sequence that never ends from hanging the test. The count returned shows how long it took.
    while (h.timer && n < max && !h.destroyed) {
        q.Tick();
        ++n;
    }
    return n;
}

TEST(QuitSequence, NoActiveJobsEndsWhenTheEngineGoes) {
    Host h;
    // The last argument bounds the wait for the engine to end, in ticks; tests that leave it out
    // get the default.
    QuitSequence q(h, "Console", false, 5);
    bool pending = false;
    q.Quit(true, pending);
    EXPECT_TRUE(pending);
    // 3/6, then 3/5 -2 in the same tick; the first wait asks for the count.
    EXPECT_EQ(h.sent, (V{"3;6;0", "3;5;-2", "3;205;0"}));
    EXPECT_TRUE(h.asked.empty());
    // With no processes left, one tick moves from waiting for them to waiting for the engine
    // itself.
    h.processes = 0;
    q.Tick();
    EXPECT_EQ(h.sent.back(), "3;5;-4");
    EXPECT_EQ(q.status(), QS_WAIT_ENGINE_DIE);
    // The engine goes by itself within the bound of 5, so the window closes without
    // EndStartedEngine being called.
    h.engine_running = false;
    RunTicks(q, h, 10);
    EXPECT_TRUE(h.destroyed);
    EXPECT_FALSE(h.ended_engine);
}

TEST(QuitSequence, QuitWithTheEngineGoneClosesAtOnce) {
    Host h;
    h.engine_running = false;
    QuitSequence q(h, "Console", false);
    bool pending = false;
    q.Quit(true, pending);
    EXPECT_TRUE(h.destroyed);
    EXPECT_TRUE(h.sent.empty());
}

TEST(QuitSequence, AnEngineThatNeverEndsIsEndedAfterTheBound) {
    Host h;
    h.processes = 0;
    QuitSequence q(h, "Console", false, 3);
    bool pending = false;
    q.Quit(true, pending);
    const int ticks = RunTicks(q, h, 100);
    EXPECT_TRUE(h.destroyed);
    EXPECT_TRUE(h.ended_engine);
    // The engine never stops by itself, so the bound of 3 decides: the window is destroyed on the
    // third tick, long before the limit of 100.
    EXPECT_EQ(ticks, 3);
}

TEST(QuitSequence, AnswerNoResumesOnlyAnEngineThatWasActive) {
    struct Case {
        bool engine_active;
        bool pending;
        bool resumes;
    } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
    // The pending flag goes in as well as out. If it is already set, or the engine was not active,
    // the last message stays "3;6;0" and no "3;7;0" follows the No.
    for (const auto& k : cases) {
        Host h;
        h.active_jobs = true;
        h.answers = {7};
        QuitSequence q(h, "Console", false);
        bool pending = k.pending;
        q.Quit(k.engine_active, pending);
        EXPECT_EQ(q.status(), QS_NOT_QUIT);
        EXPECT_FALSE(q.quit_requested());
        EXPECT_EQ(h.resumed, k.resumes);
        EXPECT_EQ(q.resume_after_quit(), k.resumes);
        EXPECT_EQ(h.sent.back(), k.resumes ? "3;7;0" : "3;6;0");
    }
}

TEST(QuitSequence, NoPromptKeepsWaitingAfterSixtyTicks) {
    Host h;
    h.active_jobs = true;
    QuitSequence q(h, "Console", true);
    bool pending = false;
    q.Quit(true, pending);
    EXPECT_TRUE(h.asked.empty());
    // Goes five ticks past the limit with a process still running; the counter has to start over
    // there, which is why it is below kQuitWait afterwards.
    for (int i = 0; i < kQuitWait + 5; ++i)
        q.Tick();
    EXPECT_EQ(q.status(), QS_WAIT_QUIT);
    EXPECT_LT(q.counter(), kQuitWait);
    EXPECT_FALSE(h.destroyed);
}

TEST(QuitSequence, AfterSixtyTicksTheOperatorMayEndTheProcesses) {
    Host h;
    h.answers = {6};
    QuitSequence q(h, "Console", false, 2);
    bool pending = false;
    q.Quit(true, pending);
    // The process count stays at 1, so only the scripted Yes can lead on to QS_WAIT_ENGINE_DIE.
    // The loop ends before the bound of 2 has run out, with the window still open.
    for (int i = 0; i < kQuitWait && !h.destroyed; ++i)
        q.Tick();
    EXPECT_EQ(q.status(), QS_WAIT_ENGINE_DIE);
    EXPECT_EQ(h.asked, (V{"There are processes that still haven't quit. Do you wish to end them "
                          "now?"}));
}

// A second Quit (the window closed from its title bar) while a quit or an
// abort is under way changes nothing: nothing is sent, and the state, the
// wait and QuitRequested stay as they were.
TEST(QuitSequence, QuitWhileAQuitIsUnderWayStartsNothing) {
    enum class At { question, wait, abort_wait, engine_die };
    for (const At at : {At::question, At::wait, At::abort_wait, At::engine_die}) {
        Host h;
        QuitSequence q(h, "Console", false);
        bool pending = false;
        V sent_then;
        int status_then = -1, counter_then = -1;
        bool requested_then = false;
        // Takes its snapshot right before the second Quit, so the same check works from inside a
        // question and between two ticks.
        auto again = [&] {
            sent_then = h.sent;
            status_then = q.status();
            counter_then = q.counter();
            requested_then = q.quit_requested();
            q.Quit(true, pending);
            EXPECT_EQ(h.sent, sent_then) << int(at);
            EXPECT_EQ(q.status(), status_then) << int(at);
            EXPECT_EQ(q.counter(), counter_then) << int(at);
            EXPECT_EQ(q.quit_requested(), requested_then) << int(at);
        };
        if (at == At::question) {
            // Closed while the jobs question is up; the operator then says
            // No: the engine is resumed once and the quit is over.
            h.active_jobs = true;
            h.answers = {7};
            // Runs the second Quit from within Ask, while the first call has not yet returned.
            h.during_ask = again;
            q.Quit(true, pending);
            // The value was -1 at the start, so this also proves that the hook ran.
            EXPECT_EQ(status_then, QS_ASK_QUIT);
            EXPECT_EQ(h.sent, (V{"3;6;0", "3;7;0"}));
            EXPECT_EQ(q.status(), QS_NOT_QUIT);
            continue;
        }
        if (at == At::abort_wait) {
            // Abort asks for confirmation first; without the Yes it would not start.
            h.answers = {6};
            ASSERT_TRUE(q.Abort());
        } else {
            q.Quit(true, pending);
        }
        q.Tick();
        if (at == At::engine_die) {
            // A further tick without processes takes the sequence past QS_WAIT_QUIT.
            h.processes = 0;
            q.Tick();
            ASSERT_EQ(q.status(), QS_WAIT_ENGINE_DIE);
        } else {
            ASSERT_EQ(q.status(), QS_WAIT_QUIT);
            // Starting the sequence counts as the first wait, so a single Tick brings the counter
            // to 2.
            ASSERT_EQ(q.counter(), 2);
        }
        again();
        EXPECT_FALSE(h.destroyed) << int(at);
    }
}

TEST(QuitSequence, EngineDiedAndAborted) {
    {
        Host h;
        QuitSequence q(h, "Console", false);
        q.EngineDied();
        EXPECT_EQ(h.told, (V{"The engine has died. Closing the Viewer"}));
        EXPECT_TRUE(h.destroyed);
    }
    {
        Host h;
        QuitSequence q(h, "Console", false);
        h.answers = {6};
        EXPECT_TRUE(q.Abort());
        // Unlike Quit, Abort opens with "3;5;-2" and sends no "3;6;0" before it.
        EXPECT_EQ(h.sent.front(), "3;5;-2");
        q.EngineDied();
        EXPECT_TRUE(h.told.empty()); // a quit was under way
    }
    {
        Host h;
        QuitSequence q(h, "Console", false);
        q.EngineAborted();
        EXPECT_EQ(h.told, (V{"The engine process has aborted. Closing the Viewer"}));
        // An aborted engine does not close the window at once: the operator is told and the
        // sequence waits on its timer.
        EXPECT_EQ(q.status(), QS_WAIT_QUIT);
        EXPECT_TRUE(h.timer);
        // Once the window reports that it is going, a late EngineDied must not ask for it to be
        // destroyed a second time.
        q.WindowDestroying();
        q.EngineDied();
        EXPECT_FALSE(h.destroyed);
    }
}

} // namespace

// Logging off or shutting down: asked only with a ready engine running jobs,
// "-noprompt" or not; the answer decides, and no quit sequence starts.
TEST(QuitSequence, EndOfSessionAsksOnlyWhileJobsRun) {
    struct Case {
        bool ready, active, no_prompt;
        int answer; // 6 Yes, 7 No
        bool asked, may_end;
    } cases[] = {
        {false, true, false, 7, false, true}, {true, false, false, 7, false, true},
        {true, true, true, 7, true, false},   {true, true, false, 6, true, true},
        {true, true, false, 7, true, false},
    };
    for (const Case& c : cases) {
        Host h;
        h.active_jobs = c.active;
        // The first two cases script a No and still may end, which shows that the answer is not
        // used when nothing is asked.
        h.answers = {c.answer};
        QuitSequence q(h, "Ostrel", c.no_prompt);
        EXPECT_EQ(q.QueryEndSession(c.ready), c.may_end) << c.ready << c.active << c.no_prompt;
        EXPECT_EQ(h.asked.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // The name given to the constructor appears in the question, so the text changes with
            // it.
            EXPECT_EQ(h.asked[0], "Shutdown Query:\r\n\r\nSure you want to abort Ostrel\r\nand "
                                  "kill all active jobs?");
        }
        EXPECT_TRUE(h.sent.empty());
        EXPECT_FALSE(q.quit_requested());
        EXPECT_FALSE(h.timer);
    }
}
