// Operator alerts (health check, cassette change) against the simulated
// engine, with scripted dialog answers and a recording status window.
#include "ptengine_fixture.h"

#include <mutex>
#include <thread>

#include "platform/host_name.h"

using namespace ptenginetest;

namespace {

// Checks what the engine code does when the operator must act: which dialog it raises, which SEND
// DIAGNOSTIC page follows the answer, and which texts reach the parent and the status window.
// script() installs two hooks that record into globals under g_mu, and the tests read copies of
// these. The lock matters because one test polls the dialogs from a second thread while
// waitForPlotter runs.
std::mutex g_mu;
std::vector<int> g_dialogs;       // the dialogs shown
int g_answer = 2;                 // what the health check dialog answers
std::vector<std::string> g_shown; // the status window's texts ("<closed>" for a close)

// Only the health check gets the scripted answer; another dialog is answered with 1.
int scripted_dialog(int number) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_dialogs.push_back(number);
    return number == kPtDialogHealthCheck ? g_answer : 1;
}

void status_window(const char* text) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_shown.push_back(text ? text : "<closed>");
}

class AlertsTest : public EngineTest {
protected:
    // The records are globals and outlive a test, so they are emptied here. The hooks are not
    // installed here: a test that needs them calls script().
    void SetUp() override {
        EngineTest::SetUp();
        std::lock_guard<std::mutex> lock(g_mu);
        g_dialogs.clear();
        g_shown.clear();
        g_answer = 2;
    }
    void script(int answer) {
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_answer = answer;
        }
        PtSetOperatorDialog(&scripted_dialog);
        PtSetStatusSink(&status_window);
    }
    std::vector<std::string> diagnostics() const {
        std::vector<std::string> out;
        for (const auto& data : sent(0x1D))
            out.push_back(pttest::hex(data));
        return out;
    }
    static std::vector<int> dialogs() {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_dialogs;
    }
    static std::vector<std::string> shown() {
        std::lock_guard<std::mutex> lock(g_mu);
        return g_shown;
    }
    // The text expected when an operator is called for. On a host named plotpc it ends in ";on
    // plotpc".
    std::string manual() const {
        const std::string host = plat::computer_name();
        // A name longer than 15 characters cannot be had: no second text.
        return "0;89;21;0;PlaterunW: Manual Input Required;" +
               (host.empty() || host.size() > 15 ? "" : "on " + host);
    }
};

// Postponing sends one diagnostic page, 85 02, and does not fail the wait: waitForPlotter still
// returns 0 and the status window stays untouched.
TEST_F(AlertsTest, RemindMeLaterPostponesOnly) {
    script(2);
    start({"health_due=1", "states=0"});
    EXPECT_EQ(waitForPlotter(PtRunParams{}, 0x27), 0u);
    EXPECT_EQ(dialogs(), std::vector<int>{kPtDialogHealthCheck});
    EXPECT_EQ(diagnostics(), std::vector<std::string>{"85 02"});
    EXPECT_EQ(messages(), (std::vector<std::string>{manual(), "0;20;21;0; ;", "0;20;21;0; ;"}));
    EXPECT_TRUE(shown().empty());
}

TEST_F(AlertsTest, AnswersMapToTheHealthCheckParameter) {
    struct Case {
        int answer;
        const char* page;
    } cases[] = {{7, "85 01"}, {3, "85 01"}, {2, "85 02"}};
    start({"states=0"});
    for (const Case& c : cases) {
        script(c.answer);
        // diagnostics() keeps adding up while the engine runs, so a case is judged by the one page
        // it adds.
        const size_t before = diagnostics().size();
        EXPECT_EQ(DoPlotterHealthCheck(PtRunParams{}), 0u);
        const auto all = diagnostics();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back(), c.page) << c.answer;
        messages();
    }
}

// script() is not called and the variable with prepared box answers is removed, so the box falls
// back to its default. The page is the same one that answer 2 gives.
TEST_F(AlertsTest, WithoutADialogTheBoxTakesRemindMeLater) {
    ::unsetenv("PLATE_BOX_ANSWERS");
    start({"states=0"});
    EXPECT_EQ(DoPlotterHealthCheck(PtRunParams{}), 0u);
    EXPECT_EQ(diagnostics(), std::vector<std::string>{"85 02"});
}

// Answer 1 sends 85 05, but only after the engine's states have run through open cover and busy to
// ready, with the status window following. The finishing text is logged with 65535 where parent
// messages carry 21, so the ids change during the wait and must be back at kParent and kOwn
// afterwards.
TEST_F(AlertsTest, DoItNowWaitsForTheCoverInTheStatusWindow) {
    script(1);
    start({"health_due=1", "states=0,129,129,4,0"});
    EXPECT_EQ(waitForPlotter(PtRunParams{}, 0x27), 0u) << log_.lines();
    EXPECT_EQ(diagnostics(), std::vector<std::string>{"85 05"});
    EXPECT_EQ(shown(), (std::vector<std::string>{"Cover Open", "Cover Open", " ", "Plotter Busy",
                                                 "<closed>"}));
    EXPECT_TRUE(log_.has("0;2;65535;0;Process Finished;"));
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    EXPECT_EQ(parent, kParent);
    EXPECT_EQ(own, kOwn);
    EXPECT_EQ(messages(), (std::vector<std::string>{manual(), "0;20;21;0; ;", "0;20;21;0; ;"}));
}

// The engine reports an error while the check waits: code 2024 comes back and no diagnostic page
// may be sent. The ids must be restored on this path as well.
TEST_F(AlertsTest, FailedWaitSkipsTheCheckButRestoresTheIds) {
    script(1);
    start({"states=130", "error_code=12"});
    EXPECT_EQ(DoPlotterHealthCheck(PtRunParams{}), 2024u);
    EXPECT_TRUE(diagnostics().empty());
    // "Process Finished" still goes to the status window (nothing was open).
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(log_.has("0;2;65535;0;Process Finished;"));
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    EXPECT_EQ(parent, kParent);
    EXPECT_EQ(own, kOwn);
    EXPECT_EQ(messages(), (std::vector<std::string>{manual(), "0;20;21;0; ;"}));
}

// With kPtRunAutoChangeQueue the wait gives up at once with 2044 and raises no manual-input
// message. Message 93 holds 3 and 5, the cassettes of the run and of the engine.
TEST_F(AlertsTest, WrongCassetteAsksForAnotherQueue) {
    start({"cassette=5", "states=0"});
    PtRunParams run;
    run.cassette = 3;
    run.flags = kPtRunAutoChangeQueue;
    EXPECT_EQ(waitForPlotter(run, 0x02), 2044u);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"0;20;21;0;Change cassette;id=5", "3;93;21;0;5;"}));
}

TEST_F(AlertsTest, WrongCassetteWithoutSwitchKeepsWaiting) {
    script(1);
    start({"cassette=5", "states=0"});
    PtSetEnginePauses(20, 5);
    PtRunParams run;
    run.cassette = 3;
    run.flags = kPtRunAlertChangeQueue;
    // The kill comes once two rounds have asked for the cassette, however
    // long they take.
    std::thread killer([] {
        // The limit of 6000 sleeps of 10 ms, about a minute, sets the kill even if the dialogs
        // never come, so the test fails instead of hanging.
        for (int i = 0; i < 6000 && dialogs().size() < 2; ++i)
            plat::sleep_ms(10);
        PtGlobalKill().set();
    });
    EXPECT_EQ(waitForPlotter(run, 0x02), 2014u);
    // Joined before the reset: a thread still running could set the kill again and leave it set
    // for later tests.
    killer.join();
    PtGlobalKill().reset();
    const auto got = messages();
    // Two rounds of two messages and the closing blank make five. More rounds may fit in before
    // the kill is seen, so only a lower bound is checked.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "0;20;21;0;Change cassette;id=5");
    EXPECT_EQ(got[1], manual());
    EXPECT_EQ(got[2], "0;20;21;0;Change cassette;id=5");
    EXPECT_EQ(got.back(), "0;20;21;0; ;");
    const auto shown_dialogs = dialogs();
    ASSERT_GE(shown_dialogs.size(), 2u);
    EXPECT_EQ(shown_dialogs[0], kPtDialogQueueChange);
}

// A wanted cassette of -1 accepts whatever is loaded. The auto-change flag is set on purpose: a
// false mismatch would return 2044 instead of 0.
TEST_F(AlertsTest, CassetteMatchesWhenNoneIsWantedOrTheRightOneIsLoaded) {
    start({"cassette=5", "states=0"});
    for (int wanted : {-1, 5}) {
        PtRunParams run;
        run.cassette = wanted;
        run.flags = kPtRunAutoChangeQueue;
        EXPECT_EQ(waitForPlotter(run, 0x02), 0u) << wanted;
        EXPECT_EQ(messages(), std::vector<std::string>{"0;20;21;0; ;"});
    }
}

// Needs no engine, hence the plain TEST. Button id 7 and default 2 are answers used in the mapping
// test above, and a number that belongs to neither dialog must be refused.
TEST(OperatorDialogTest, LayoutsOfTheTwoDialogs) {
    PtDialogLayout layout;
    ASSERT_TRUE(PtOperatorDialogLayout(kPtDialogHealthCheck, &layout));
    EXPECT_EQ(layout.caption, "PlaterunW");
    ASSERT_EQ(layout.button_count, 3);
    EXPECT_STREQ(layout.buttons[0].name, "Do It Now");
    EXPECT_EQ(layout.buttons[2].id, 7);
    EXPECT_EQ(layout.default_id, 2);
    ASSERT_TRUE(PtOperatorDialogLayout(kPtDialogQueueChange, &layout));
    EXPECT_EQ(layout.button_count, 1);
    EXPECT_FALSE(PtOperatorDialogLayout(103, &layout));
}

} // namespace
