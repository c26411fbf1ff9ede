// The engine mode run with stand-in devices and page: the commands of each
// mode, the park preamble, a failing handler step, the cover, cancel, the
// busy retry, the position texts and the state listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../../engine/support/tests/engine_log_capture.h"
#include "KxErrorC.h"
#include "ModeRun.h"
#include "platform/clock.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {

// Plays the engine for CModeRunC: commands are written to `calls` in the order they arrive, and
// their results come from the public fields a test sets beforehand. Queries such as the cover,
// switches and position are not recorded, so a test can compare the call list exactly however
// often they are polled.
class StandInDevices : public ModeDevicesI {
public:
    // A std::thread destroyed while joinable ends the process, so the last completion thread is
    // joined here even if a test forgot to.
    ~StandInDevices() override { Join(); }
    KxErrorT Allocate(unsigned flags, void*, ModePageI&,
                      StatusMonitorCommonC::StatusNotificationListenerC& status,
                      ErrorListenerC&) override {
        // Recorded before the refusal is decided, so a failed allocation still leaves its
        // "Allocate" entry in the list.
        Record("Allocate " + std::to_string(flags));
        if (allocateError) return allocateError;
        // UnloadPlate reports through this pointer, so it needs a successful Allocate first.
        m_pStatus = &status;
        allocated = true;
        return e_NoError;
    }
    void Release() override {
        Record("Release");
        allocated = false;
    }
    void EnableClamp(int on) override { Record("EnableClamp " + std::to_string(on)); }
    KxErrorT LoadPlate(void*) override {
        Record("LoadPlate");
        if (holdHandler) {
            // As the plate handler does on a cancel: its wait ends on the
            // test's end event, but it returns only once its command is
            // over, here once the devices have been stopped (at most 10 s).
            handlerEntered.set();
            // `stops` is counted under the same lock and tested before waiting, so a stop that
            // arrives between the event above and this wait is not lost.
            std::unique_lock<std::mutex> hold(lock);
            (void)stopped.wait_for(hold, std::chrono::seconds(10), [&] { return stops > 0; });
            // Pushed directly because `hold` already owns the mutex; Record would lock it a second
            // time and deadlock.
            calls.push_back("LoadPlate ended");
        }
        return handlerError;
    }
    KxErrorT UnloadPlate(void*) override {
        // Two states are reported on the caller's thread before the result is returned, also when
        // handlerError is set. StateReportsAreLoggedWithTheirTexts looks for them in the log.
        Record("UnloadPlate");
        (void)m_pStatus->NotifyStateChange(StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE,
                                           e_NoError);
        (void)m_pStatus->NotifyStateChange(StatusMonitorCommonC::ENGINE_READY, e_NoError);
        return handlerError;
    }
    bool HasBallScrew() override { return true; }
    bool HasCoverSwitch() override { return true; }
    KxErrorT IsCoverOpen(void*, int& open) override {
        // Counts down one open answer per read: with coverOpenReads at 2 the first two reads say
        // open and the third says closed.
        open = coverOpenReads > 0 ? 1 : 0;
        if (coverOpenReads > 0) --coverOpenReads;
        return e_NoError;
    }
    KxErrorT PositionKnown() override { return known; }
    KxErrorT GetPosition(double& metres) override {
        // The output is filled even when an error is returned, so a caller that ignores the result
        // would show 0.25 instead of failing visibly.
        metres = position;
        return positionError;
    }
    KxErrorT ReadSwitches(void*, bool& atRight, bool& atLeft) override {
        atRight = right;
        atLeft = left;
        return switchError;
    }
    // As the screw does: a time-out of 0 asks for the command's own.
    KxErrorT GotoLimit(const CallBackT& cb, int direction, unsigned long& t) override {
        if (t == 0) t = 5000;
        return Start("GotoLimit " + std::to_string(direction), cb);
    }
    // `moving` must point to a bool; it becomes true before the start is tried, so it says nothing
    // about whether the command was accepted.
    KxErrorT ForcePark(void*, const CallBackT& cb, unsigned long& t, bool* moving,
                       int park) override {
        *moving = true;
        if (t == 0) t = 5000;
        return Start("ForcePark " + std::to_string(park), cb);
    }
    uint64_t GetUserCallBackMagic() override { return 7; }
    unsigned long GetMinCommandTimeoutMS() override { return 500; }
    // Counting the stop and notifying releases a LoadPlate held by holdHandler. A call-back
    // already scheduled by Start is not withdrawn and still arrives.
    KxErrorT StopDevices(unsigned flags) override {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back("StopDevices " + std::to_string(flags));
        ++stops;
        stopped.notify_all();
        return e_NoError;
    }

    // Returns a copy made under the lock, since other threads may still be recording while the
    // test looks at the list.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    // Waits until the pending call-back has returned; repeated calls do nothing. Run can return
    // while the completion thread is still on its way out of the call-back, so tests join before
    // they change results or let the run go. It must not be called from within the call-back,
    // where the thread would join itself.
    void Join() {
        if (completer.joinable()) completer.join();
    }

    // The result fields have no lock: set them before Run, or between two runs after Join.
    KxErrorT allocateError = e_NoError;
    KxErrorT handlerError = e_NoError;
    KxErrorT known = e_NoError;
    // Delivered later through the call-back, as the outcome of a command that started; startError
    // is instead returned by the start itself and no call-back follows.
    KxErrorT screwResult = e_NoError;
    KxErrorT startError = e_NoError; // a start refused with this code
    // The command is accepted but its end is never reported, so a run waiting for it can be ended
    // by a cancel.
    bool neverCallsBack = false;
    // The number of starts still to be refused as busy; each refusal uses one up.
    int busyAnswers = 0;
    int coverOpenReads = 0;
    bool right = false, left = false;
    KxErrorT switchError = e_NoError;
    double position = 0.25;
    KxErrorT positionError = e_NoError;
    std::atomic<bool> allocated{false};
    bool holdHandler = false; // LoadPlate holds as described there
    plat::Event handlerEntered{true, false};

private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    // Common part of both screw commands. The call is recorded first, so refused starts count as
    // tries too; then busy answers go before startError, and startError before neverCallsBack.
    // With busyAnswers at 2, three starts are recorded and the third gets through.
    KxErrorT Start(const std::string& call, const CallBackT& cb) {
        Record(call);
        if (busyAnswers > 0) {
            --busyAnswers;
            return e_BallScrew_StateMachineNotIdle;
        }
        if (startError) return startError;
        if (neverCallsBack) return e_NoError;
        // A run may start two commands, the park preamble and the screw step, and assigning to a
        // std::thread that is still joinable would end the process.
        Join();
        // The thread outlives this call, so it takes the call-back and the result by value instead
        // of referring to the caller's argument or to a field the test may change.
        const CallBackT copy = cb;
        const KxErrorT r = screwResult;
        completer = std::thread([copy, r] {
            // The short delay lets the start normally return before its call-back comes, as with a
            // command that takes time.
            plat::sleep_ms(20);
            copy.pFunction(r, copy.pVoid);
        });
        return e_NoError;
    }
    StatusMonitorCommonC::StatusNotificationListenerC* m_pStatus = nullptr;
    // Guards `calls` and `stops`, which the run's thread, its helpers and the test may touch at
    // the same time.
    std::mutex lock;
    std::condition_variable stopped;
    int stops = 0;
    std::vector<std::string> calls;
    std::thread completer;
};

// Collects what the run shows, logs and reports, split by channel, so a test can also check that
// something did not appear on a given channel. Text ids are rendered as "<id>", which lets the
// expected texts name ids without needing the real strings.
class StandInPage : public ModePageI {
public:
    std::string Text(unsigned id) override { return "<" + std::to_string(id) + ">"; }
    void ShowText(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock);
        shown.push_back(text);
    }
    void ShowPosition(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock);
        positions.push_back(text);
    }
    void Status(unsigned id, const char*) override {
        std::lock_guard<std::mutex> hold(lock);
        statuses.push_back(id);
    }
    void ErrorStatus(unsigned id, const char*) override {
        std::lock_guard<std::mutex> hold(lock);
        errors.push_back(id);
    }
    void RepeatStatus(unsigned) override {}
    // The return value is the user's answer: true cancels the run, false makes it read the cover
    // again.
    bool Warn(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock);
        warnings.push_back(text);
        return cancelWarnings;
    }
    void ResetWarning() override {}
    KxHandle EndEvent() override { return &end; }
    bool Ended() override { return end.is_set(); }
    // Adds up the time asked for but really sleeps 5 ms, so retry pauses can be checked exactly
    // without slowing the test.
    void Sleep(unsigned long ms) override {
        slept += ms;
        plat::sleep_ms(5);
    }
    void Log(const char* kind, const char* where, const char* text) override {
        std::lock_guard<std::mutex> hold(lock);
        // Nothing is put between `kind` and `where`; any separator has to come with them.
        logged.push_back(std::string(kind) + where + ": " + text);
    }
    bool LoggedPart(const std::string& part) {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& line : logged)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    std::mutex lock;
    std::vector<std::string> shown, positions, warnings, logged;
    std::vector<unsigned> statuses, errors;
    bool cancelWarnings = false;
    std::atomic<unsigned long> slept{0};
    plat::Event end{true, false};
};

// The stack's text comes as a new[] array that the caller must free, hence the copy; a null text
// reads as empty.
std::string StackText() {
    char* text = KxErrorC::GetStack()->ToString(false, false);
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

// Takes the wording from the engine library itself, so the expected log lines follow its texts and
// the tests fix just the state numbers.
std::string StateText(int state) {
    std::ostringstream text;
    StatusMonitorCommonC::GetEngineStateMessage(text,
                                                static_cast<StatusMonitorCommonC::StateT>(state));
    return text.str();
}

// The engine library's module log lines that hold `part`, and whether each
// was written at `level` (warnings 3, information 6).
int ModuleLogLines(const std::vector<EngineLogCapture::Line>& lines, const std::string& part,
                   unsigned level) {
    int found = 0;
    for (const EngineLogCapture::Line& line : lines) {
        if (line.text.find(part) == std::string::npos) continue;
        // A wrong level fails the test but the line is still counted, so the count and the level
        // are judged separately.
        EXPECT_EQ(line.level, level) << line.text;
        ++found;
    }
    return found;
}

// `run` keeps using the page and the devices, so it is declared last and destroyed first. For the
// same reason a test joins the devices before it ends: their destructor would join only after
// `run` is gone.
class ModeRun : public ::testing::Test {
protected:
    // The error stack is reached through static calls and outlives a test; clearing it on both
    // sides keeps one test's errors out of another's text search.
    void SetUp() override { KxErrorC::ClearStack(); }
    void TearDown() override { KxErrorC::ClearStack(); }
    StandInDevices devices;
    StandInPage page;
    CModeRunC run{page, devices};
};

TEST_F(ModeRun, EachModeRunsItsHandlerStepThenItsScrewStep) {
    struct Case {
        int mode;
        const char* handler;
        const char* screw;
        unsigned text;
    } cases[] = {
        {CModeRunC::kService, "LoadPlate", "GotoLimit 1", CModeRunC::kStrServicing},
        {CModeRunC::kShipping, "LoadPlate", "ForcePark 3", CModeRunC::kStrShipping},
        {CModeRunC::kUser, "UnloadPlate", "ForcePark 3", CModeRunC::kStrRestoring},
    };
    // Each mode gets its own devices, page and run, so the lists below hold one run's entries. The
    // position is known by default, so no "ForcePark 0" appears.
    for (const Case& c : cases) {
        StandInDevices fresh;
        StandInPage shown;
        CModeRunC one(shown, fresh);
        one.SetMode(c.mode);
        EXPECT_EQ(one.Run(), e_NoError) << c.mode;
        fresh.Join();
        const std::vector<std::string> expected = {"Allocate 132382", "EnableClamp 0", c.handler,
                                                   c.screw, "Release"};
        EXPECT_EQ(fresh.Calls(), expected) << c.mode;
        const std::vector<std::string> texts = {"<158>", "<" + std::to_string(c.text) + ">",
                                                "<152>"};
        EXPECT_EQ(shown.shown, texts) << c.mode;
        EXPECT_EQ(shown.statuses, (std::vector<unsigned>{130, 131})) << c.mode;
        EXPECT_FALSE(fresh.allocated);
        // Run must have ended its position thread by the time it returns; otherwise that thread
        // could still use the page and devices going out of scope here.
        EXPECT_FALSE(one.PositionThreadRunning());
    }
}

TEST_F(ModeRun, AnUnknownPositionParksAtHomeFirstExceptInUserMode) {
    devices.known = e_BallScrew_PositionNotKnown;
    run.SetMode(CModeRunC::kShipping);
    EXPECT_EQ(run.Run(), e_NoError);
    devices.Join();
    std::vector<std::string> calls = devices.Calls();
    ASSERT_GE(calls.size(), 4u);
    // Indexes 0 and 1 are Allocate and EnableClamp, so the preamble park comes third, ahead of the
    // handler step.
    EXPECT_EQ(calls[2], "ForcePark 0");
    EXPECT_EQ(calls[3], "LoadPlate");

    StandInDevices user;
    user.known = e_BallScrew_PositionNotKnown;
    CModeRunC userRun(page, user);
    userRun.SetMode(CModeRunC::kUser);
    EXPECT_EQ(userRun.Run(), e_NoError);
    user.Join();
    for (const std::string& call : user.Calls())
        EXPECT_NE(call, "ForcePark 0");
}

// The park is accepted and then fails in its call-back with 21009, which must become the run's
// result, skip the plate handler and still release the devices.
TEST_F(ModeRun, AFailingParkPreambleIsReportedAsStateNineteen) {
    devices.known = e_BallScrew_PositionNotKnown;
    devices.screwResult = static_cast<KxErrorT>(21009);
    run.SetMode(CModeRunC::kService);
    EXPECT_EQ(run.Run(), static_cast<KxErrorT>(21009));
    devices.Join();
    EXPECT_TRUE(page.LoggedPart(StateText(19) + " 21009")) << page.logged.size();
    EXPECT_NE(StackText().find("Preamble failed."), std::string::npos);
    EXPECT_EQ(page.errors, std::vector<unsigned>{132});
    // The status field keeps what the run was doing when the park failed;
    // the failure itself is the host's status line.
    EXPECT_EQ(page.shown, std::vector<std::string>{"<158>"});
    EXPECT_EQ(devices.Calls().back(), "Release");
    for (const std::string& call : devices.Calls())
        EXPECT_NE(call, "LoadPlate");
}

TEST_F(ModeRun, AFailingHandlerStepSkipsTheScrewStep) {
    devices.handlerError = static_cast<KxErrorT>(2013);
    for (int mode : {CModeRunC::kService, CModeRunC::kShipping, CModeRunC::kUser}) {
        StandInDevices fresh;
        fresh.handlerError = static_cast<KxErrorT>(2013);
        StandInPage shown;
        CModeRunC one(shown, fresh);
        one.SetMode(mode);
        EXPECT_EQ(one.Run(), static_cast<KxErrorT>(2013));
        const std::vector<std::string> calls = fresh.Calls();
        for (const std::string& call : calls) {
            EXPECT_EQ(call.find("GotoLimit"), std::string::npos) << mode;
            EXPECT_EQ(call.find("ForcePark 3"), std::string::npos) << mode;
        }
        EXPECT_NE(std::find(calls.begin(), calls.end(), "StopDevices 132382"), calls.end());
        // rfind with position 0 tests for a prefix: the text must begin with "<132>", and the next
        // check rules out a ": " after it.
        EXPECT_EQ(shown.shown.back().rfind("<132>", 0), 0u) << shown.shown.back();
        EXPECT_NE(shown.shown.back().rfind("<132>: ", 0), 0u) << shown.shown.back();
        EXPECT_EQ(shown.errors, std::vector<unsigned>{132});
    }
}

// Two open reads give two warnings, then the third read is closed and the run completes. In the
// second part the first warning is answered with cancel, so the run ends with 2050 after one
// warning, before any handler or screw command.
TEST_F(ModeRun, AnOpenCoverAsksAgainUntilCancelledAndMovesNothing) {
    devices.coverOpenReads = 2;
    run.SetMode(CModeRunC::kUser);
    EXPECT_EQ(run.Run(), e_NoError);
    devices.Join();
    EXPECT_EQ(page.warnings.size(), 2u);

    StandInDevices open;
    open.coverOpenReads = 1000;
    StandInPage cancelling;
    cancelling.cancelWarnings = true;
    CModeRunC cancelled(cancelling, open);
    cancelled.SetMode(CModeRunC::kUser);
    EXPECT_EQ(cancelled.Run(), static_cast<KxErrorT>(2050));
    EXPECT_EQ(cancelling.warnings, std::vector<std::string>{"<143>"});
    EXPECT_EQ(cancelling.shown.back(), "<135>");
    EXPECT_EQ(open.Calls(),
              (std::vector<std::string>{"Allocate 132382", "EnableClamp 0", "Release"}));
}

TEST_F(ModeRun, ACancelDuringTheCommandsStopsTheDevices) {
    EngineLogCapture log;
    // The screw command would otherwise finish in about 20 ms, long before the cancel at 200 ms;
    // without a call-back the run is still waiting when the end event is set.
    devices.neverCallsBack = true;
    run.SetMode(CModeRunC::kShipping);
    std::thread canceller([&] {
        plat::sleep_ms(200);
        page.end.set();
    });
    EXPECT_EQ(run.Run(), static_cast<KxErrorT>(2050));
    canceller.join();
    const std::vector<std::string> calls = devices.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StopDevices 132382"), calls.end());
    EXPECT_EQ(page.shown.back(), "<135>");
    // The cancel is a warning of the engine library's module log.
    EXPECT_EQ(
        ModuleLogLines(EngineLogCapture::Take(),
                       " WARNING: CSerratModePage::RunTest: Operation was cancelled by User\n", 3u),
        1);
    // The cancel belongs to the module log alone: the page's own log and its error status must
    // stay free of it.
    EXPECT_FALSE(page.LoggedPart("cancelled by User"));
    EXPECT_TRUE(page.errors.empty());
}

// A cancel stops the devices while the plate handler is still in its
// wait, not only once it has returned; the run stops them again after the
// waits.
TEST_F(ModeRun, ACancelStopsTheDevicesWhileTheHandlerStillWaits) {
    devices.holdHandler = true;
    // The handler's own error must not hide the cancel: the run still has to return 2050.
    devices.handlerError = e_CommandTimedOut;
    run.SetMode(CModeRunC::kShipping);
    // Waiting for handlerEntered instead of a fixed time makes sure the cancel falls inside the
    // handler's wait.
    std::thread canceller([&] {
        (void)plat::wait(devices.handlerEntered, plat::kInfinite);
        page.end.set();
    });
    EXPECT_EQ(run.Run(), static_cast<KxErrorT>(2050));
    canceller.join();
    // The first stop before "LoadPlate ended" shows that the devices were stopped during the wait;
    // if the run stopped them only afterwards, the hold would last its 10 s and the order would
    // differ. No screw command appears.
    const std::vector<std::string> expected = {
        "Allocate 132382", "EnableClamp 0",      "LoadPlate", "StopDevices 132382",
        "LoadPlate ended", "StopDevices 132382", "Release"};
    EXPECT_EQ(devices.Calls(), expected);
    EXPECT_EQ(page.shown.back(), "<135>");
}

TEST_F(ModeRun, ACancelDuringTheParkPreambleIsAWarningAndNoFailure) {
    EngineLogCapture log;
    // An unknown position brings in the preamble, and its "ForcePark 0" never calls back, so the
    // cancel meets the run there and the plate handler is not reached.
    devices.known = e_BallScrew_PositionNotKnown;
    devices.neverCallsBack = true;
    run.SetMode(CModeRunC::kService);
    std::thread canceller([&] {
        plat::sleep_ms(200);
        page.end.set();
    });
    EXPECT_EQ(run.Run(), static_cast<KxErrorT>(2050));
    canceller.join();
    EXPECT_EQ(page.shown.back(), "<135>");
    EXPECT_EQ(ModuleLogLines(EngineLogCapture::Take(),
                             " WARNING: CSerratModePage::RunTest: Preamble cancelled by User.\n",
                             3u),
              1);
    EXPECT_FALSE(page.LoggedPart("cancelled by User"));
    EXPECT_FALSE(page.LoggedPart("Preamble failed."));
    EXPECT_TRUE(page.errors.empty());
    EXPECT_EQ(devices.Calls().back(), "Release");
    for (const std::string& call : devices.Calls())
        EXPECT_NE(call, "LoadPlate");
}

TEST_F(ModeRun, ABusyScrewIsTriedAgain) {
    devices.busyAnswers = 2;
    run.SetMode(CModeRunC::kService);
    EXPECT_EQ(run.Run(), e_NoError);
    devices.Join();
    int tries = 0;
    for (const std::string& call : devices.Calls())
        tries += call == "GotoLimit 1" ? 1 : 0;
    // Two busy answers and the accepted start make three tries; the two pauses between them add up
    // to the 200 ms checked next.
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(page.slept.load(), 200u);
}

TEST_F(ModeRun, TheScrewFailureIsShownWithItsText) {
    devices.screwResult = static_cast<KxErrorT>(21009);
    run.SetMode(CModeRunC::kUser);
    EXPECT_EQ(run.Run(), static_cast<KxErrorT>(21009));
    devices.Join();
    // The error text follows "<132>" directly, with no separator.
    EXPECT_EQ(page.shown.back(), std::string("<132>") + KxErrToStr(static_cast<KxErrorT>(21009)));
    EXPECT_NE(StackText().find("21009"), std::string::npos);
}

// A screw step that failed, at its start or in its result, leaves the
// call-back free: the next run arms it at once and completes.
TEST_F(ModeRun, AFailedScrewStepLeavesTheNextRunFree) {
    const struct {
        const char* name;
        KxErrorT startError;
        KxErrorT result;
    } cases[] = {
        {"start refused", static_cast<KxErrorT>(21009), e_NoError},
        {"failed result", e_NoError, static_cast<KxErrorT>(21009)},
    };
    // The same run object is used twice, because a call-back left armed by the failed run would
    // show up in the second one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInDevices fresh;
        StandInPage shown;
        CModeRunC one(shown, fresh);
        one.SetMode(CModeRunC::kService);
        fresh.startError = c.startError;
        fresh.screwResult = c.result;
        EXPECT_EQ(one.Run(), static_cast<KxErrorT>(21009));
        // The completion thread has to be finished before the results are changed for the second
        // run; after a refused start there is none and this does nothing.
        fresh.Join();
        fresh.startError = e_NoError;
        fresh.screwResult = e_NoError;
        EXPECT_EQ(one.Run(), e_NoError);
        fresh.Join();
    }
}

// The rows fix the precedence: a switch error gives "Unknown" although a position could be read,
// the right switch wins when both are closed, and the position is used when neither is closed.
// There 0.25 reads "Approx. 0.25m from Right Switch", and a position error again gives "Unknown".
TEST_F(ModeRun, PositionTextsFollowTheSwitchesAndThePosition) {
    struct Case {
        KxErrorT switchError;
        bool right, left;
        KxErrorT positionError;
        const char* text;
    } cases[] = {
        {static_cast<KxErrorT>(21012), false, false, e_NoError, "Unknown"},
        {e_NoError, true, false, e_NoError, "At Right Switch"},
        {e_NoError, true, true, e_NoError, "At Right Switch"},
        {e_NoError, false, true, e_NoError, "At Left Switch"},
        {e_NoError, false, false, e_NoError, "Approx. 0.25m from Right Switch"},
        {e_NoError, false, false, e_BallScrew_PositionNotKnown, "Unknown"},
    };
    run.SetMode(CModeRunC::kUser);
    for (const Case& c : cases) {
        StandInDevices fresh;
        fresh.switchError = c.switchError;
        fresh.right = c.right;
        fresh.left = c.left;
        fresh.positionError = c.positionError;
        StandInPage shown;
        CModeRunC one(shown, fresh);
        one.SetMode(CModeRunC::kUser);
        EXPECT_EQ(one.Run(), e_NoError);
        fresh.Join();
        ASSERT_FALSE(shown.positions.empty());
        // The run may show several positions, so the last one is compared.
        EXPECT_EQ(shown.positions.back(), c.text);
    }
}

TEST_F(ModeRun, StateReportsAreLoggedWithTheirTexts) {
    // The capture is made before the run so that the lines written during it are caught.
    EngineLogCapture log;
    run.SetMode(CModeRunC::kUser);
    EXPECT_EQ(run.Run(), e_NoError);
    devices.Join();
    // A state without an error is an information line of the engine
    // library's module log.
    const std::vector<EngineLogCapture::Line> lines = EngineLogCapture::Take();
    // The two states UnloadPlate reports in user mode, each expected exactly once.
    for (int state : {25, 0})
        EXPECT_EQ(
            ModuleLogLines(
                lines, " INFO: CSerratModePage::NotifyStateChange: " + StateText(state) + "\n", 6u),
            1)
            << state;
    EXPECT_FALSE(page.LoggedPart(" INFO: "));
    // A state with an error takes the other route: it goes to the page's log and onto the error
    // stack. The listener still answers e_NoError, since the report itself was taken.
    EXPECT_EQ(
        run.NotifyStateChange(StatusMonitorCommonC::ERROR_GENERAL, static_cast<KxErrorT>(2013)),
        e_NoError);
    EXPECT_TRUE(
        page.LoggedPart(" ERROR: CSerratModePage::NotifyStateChange: " + StateText(2) + " 2013"));
    EXPECT_NE(StackText().find("2013"), std::string::npos);
    // Error hands back the code it was given, so a caller can report and return in one step.
    EXPECT_EQ(run.Error("somewhere", static_cast<KxErrorT>(21009), RealSecondsC()),
              static_cast<KxErrorT>(21009));
    EXPECT_NE(StackText().find("CSerratModePage::Error"), std::string::npos);
}

TEST_F(ModeRun, ResourcesThatCannotBeMadeFailTheRun) {
    devices.allocateError = static_cast<KxErrorT>(2011);
    EXPECT_EQ(run.Run(), static_cast<KxErrorT>(2011));
    EXPECT_NE(StackText().find("Failed to allocate resources."), std::string::npos);
    EXPECT_EQ(page.errors, std::vector<unsigned>{132});
    // A refused Allocate leaves nothing to undo, so neither Release nor StopDevices may follow.
    EXPECT_EQ(devices.Calls(), std::vector<std::string>{"Allocate 132382"});
    // Nothing is shown of a run that could not reach the engine: neither
    // positions nor a status text (the failure goes to the host's status).
    EXPECT_TRUE(page.positions.empty());
    EXPECT_TRUE(page.shown.empty());
}

} // namespace
