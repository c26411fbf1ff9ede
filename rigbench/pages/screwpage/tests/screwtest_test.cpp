// The ball screw test's run class with a stand-in screw and page: the
// operations and their arguments, the busy retry, the position check, the
// cover check, failures, cancel, the progress bar and the version text.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../engine/support/tests/engine_log_capture.h"
#include "KxErrorC.h"
#include "ScrewTest.h"
#include "platform/clock.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {

// Drives CScrewTestC against two in-process fakes, so that its commands, messages and error
// handling can be checked without a board. The screw writes the commands it receives into a list
// of strings and answers from public fields that a test sets beforehand; the page collects what
// the run shows, warns and reports. An accepted command completes through its call-back on a
// separate thread about 20 ms later, so tests join that thread before the screw goes away. RunOp
// in the fixture takes an operation through SetOperation, Preamble, Run and Postamble in that
// order. Failures are also looked up on the global error stack, which is cleared around each
// fixture test.
class StandInScrew : public ScrewDeviceI {
public:
    // A std::thread that is still joinable when destroyed ends the process, so the last completer
    // is joined here.
    ~StandInScrew() override { Join(); }
    KxErrorT GotoLimit(const CallBackT& cb, int direction, unsigned long& t) override {
        return Start("GotoLimit " + std::to_string(direction), cb, t);
    }
    // The time-out is written into the text before Start can replace it, so the recorded number is
    // the one the run asked for. GotoLimit and GotoPosition leave theirs out of the record.
    KxErrorT Move(const CallBackT& cb, int direction, double speed, double distance,
                  unsigned long& t) override {
        char text[96];
        std::snprintf(text, sizeof text, "Move %d %g %g %lu", direction, speed, distance, t);
        return Start(text, cb, t);
    }
    KxErrorT GotoPosition(const CallBackT& cb, double position, unsigned long& t) override {
        // std::to_string prints six decimals, so 0.3875 is recorded as "0.387500", while the %g in
        // Move gives the short form "0.04".
        return Start("GotoPosition " + std::to_string(position), cb, t);
    }
    KxErrorT SetMoveCurrentOffsetPercent(double percent) override {
        Record("Offset " + std::to_string(static_cast<int>(percent)));
        return e_NoError;
    }
    KxErrorT PositionKnown() override { return known; }
    KxErrorT GetPosition(double& metres) override {
        metres = position;
        return positionError;
    }
    KxErrorT Stop() override {
        Record("Stop");
        return e_NoError;
    }
    uint64_t GetUserCallBackMagic() override { return 42; }
    KxErrorT GetSoftwareVersion(unsigned char& v, void*) override {
        v = version;
        return versionError;
    }
    const char* GetName() override { return "BallScrew"; }
    bool HasCoverSwitch() override { return true; }
    // Counts down with each read: a value of 2 answers open twice and closed from the third read
    // on.
    KxErrorT IsCoverOpen(void*, int& open) override {
        std::lock_guard<std::mutex> hold(lock);
        open = coverOpenReads > 0 ? 1 : 0;
        if (coverOpenReads > 0) --coverOpenReads;
        return e_NoError;
    }
    unsigned long GetMinCommandTimeoutMS() override { return 500; }

    // Hands out a copy made under the lock, so a test can compare it while another thread may
    // still record.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    void Join() {
        if (completer.joinable()) completer.join();
    }

    KxErrorT known = e_NoError;
    double position = 0.0;
    KxErrorT positionError = e_NoError;
    unsigned char version = 0x17;
    KxErrorT versionError = e_NoError;
    int busyAnswers = 0;            // answers 21023 this many times first
    KxErrorT result = e_NoError;    // what the call-back delivers
    bool neverCallsBack = false;    // the command runs until stopped
    unsigned long timeOutGiven = 0; // the time-out the command hands back
    int coverOpenReads = 0;

private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    // The call is recorded before the busy answer, so refused tries count too: busyAnswers of 3
    // leaves four entries, three refused and one accepted. A refused try returns before the
    // time-out is touched and starts no thread.
    KxErrorT Start(const std::string& call, const CallBackT& cb, unsigned long& t) {
        Record(call);
        if (busyAnswers > 0) {
            --busyAnswers;
            return e_BallScrew_StateMachineNotIdle;
        }
        // As the screw does: a time-out of 0 asks for the command's own.
        if (timeOutGiven)
            t = timeOutGiven;
        else if (t == 0)
            t = 5000;
        // With no completer started, the waiting run can end only by its time-out or by the page's
        // end event.
        if (neverCallsBack) return e_NoError;
        // Assigning to a joinable std::thread ends the process, so the previous command's thread
        // is joined before the new one replaces it.
        Join();
        // The thread gets its own copies, because cb refers to the caller's object and a test may
        // change result for the next command.
        const CallBackT copy = cb;
        const KxErrorT r = result;
        completer = std::thread([copy, r] {
            plat::sleep_ms(20);
            copy.pFunction(r, copy.pVoid);
        });
        return e_NoError;
    }
    std::mutex lock;
    std::vector<std::string> calls;
    std::thread completer;
};

class StandInPage : public ScrewPageI {
public:
    // Returns the id in angle brackets in place of a real text, so an expectation such as
    // "<163>0.3875<155>" shows which strings were used and in what order.
    std::string Text(unsigned id) override { return "<" + std::to_string(id) + ">"; }
    void ShowText(const std::string& text) override {
        std::lock_guard<std::mutex> hold(lock);
        shown.push_back(text);
    }
    // A null text leaves the bare id, as in "131"; otherwise the text follows a space, as in "141
    // 1.7".
    void Status(unsigned id, const char* text) override {
        std::lock_guard<std::mutex> hold(lock);
        statuses.push_back(std::to_string(id) + (text ? std::string(" ") + text : ""));
    }
    void ErrorStatus(unsigned id, const char*) override {
        std::lock_guard<std::mutex> hold(lock);
        errors.push_back(id);
    }
    void Progress(int percent) override { lastProgress = percent; }
    // The warning is added before the count is compared: with answersCancelAfter at 0, the first
    // warning makes the size 1 and is answered Cancel. A cancelOnly warning returns true whatever
    // that field holds.
    bool Warn(const std::string& text, int cancelOnly) override {
        std::lock_guard<std::mutex> hold(lock);
        warnings.push_back(text + (cancelOnly ? " (notice)" : ""));
        const bool cancel =
            answersCancelAfter >= 0 && static_cast<int>(warnings.size()) > answersCancelAfter;
        return cancel || cancelOnly;
    }
    void ResetWarning() override {}
    ScrewSettingsT ReadSettings() override { return settings; }
    KxHandle EndEvent() override { return &end; }
    bool Ended() override { return end.is_set(); }
    // Adds up the full time asked for but really waits 20 ms at most, so tests can check the run's
    // pauses without sitting through them.
    void Sleep(unsigned long ms) override {
        slept += ms;
        plat::sleep_ms(ms > 20 ? 20 : ms);
    }
    void Log(const char* kind, const char* where, const char* text) override {
        std::lock_guard<std::mutex> hold(lock);
        logged.push_back(std::string(kind) + where + text);
    }
    void ReleaseObject() override { ++released; }
    std::string LastShown() {
        std::lock_guard<std::mutex> hold(lock);
        return shown.empty() ? "" : shown.back();
    }

    // Guards the lists below against the run's threads. Tests that read a list directly do not
    // take it, so they must do so when no thread is writing.
    std::mutex lock;
    std::vector<std::string> shown, statuses, warnings, logged;
    std::vector<unsigned> errors;
    std::atomic<int> lastProgress{-1};
    std::atomic<unsigned long> slept{0};
    std::atomic<int> released{0};
    int answersCancelAfter = -1; // OK to this many warnings, then Cancel (-1: always OK)
    ScrewSettingsT settings;
    plat::Event end{true, false};
};

// The buffer from ToString belongs to the caller and is released with delete[]; a null one becomes
// an empty string.
std::string StackText() {
    char* text = KxErrorC::GetStack()->ToString(false, false);
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

class ScrewRun : public ::testing::Test {
protected:
    void SetUp() override { KxErrorC::ClearStack(); }
    void TearDown() override { KxErrorC::ClearStack(); }
    // Run is skipped when Preamble fails, but Postamble follows in either case. Its result is
    // dropped, so the caller sees the error of Preamble or Run.
    KxErrorT RunOp(int op) {
        test.SetOperation(op);
        KxErrorT rc = test.Preamble(0);
        if (rc == e_NoError) rc = test.Run(false);
        (void)test.Postamble();
        return rc;
    }
    StandInScrew screw;
    StandInPage page;
    // Declared after the fakes so that it is destroyed before them; it is built on a reference to
    // page.
    CScrewTestC test{page};
};

TEST_F(ScrewRun, EachOperationCallsTheScrewWithItsArgumentsInMetres) {
    // The settings are in the page's units and the expected calls in the screw's: 40 mm/s becomes
    // 0.04, 12.5 mm becomes 0.0125, 3 s becomes 3000 ms and 387.5 mm becomes 0.3875.
    page.settings.offsetPercent = 27;
    page.settings.timeOutSec = 3;
    page.settings.speedMmps = 40;
    page.settings.distanceMm = 12.5;
    page.settings.positionMm = 387.5;
    screw.position = 0.3875;
    test.SetDevice(&screw);
    struct Case {
        int op;
        std::vector<std::string> calls;
    } cases[] = {
        {CScrewTestC::kGotoRight, {"GotoLimit 0"}},
        {CScrewTestC::kGotoLeft, {"GotoLimit 1"}},
        {CScrewTestC::kMoveRight, {"Offset 27", "Move 0 0.04 0.0125 3000"}},
        {CScrewTestC::kMoveLeft, {"Offset 27", "Move 1 0.04 0.0125 3000"}},
        {CScrewTestC::kGotoPosition, {"GotoPosition 0.387500"}},
        {CScrewTestC::kGetPosition, {}},
    };
    for (const Case& c : cases) {
        // A new screw for each case keeps the recorded calls of one operation out of the next
        // comparison.
        StandInScrew fresh;
        fresh.position = 0.3875;
        test.SetDevice(&fresh);
        page.statuses.clear();
        EXPECT_EQ(RunOp(c.op), e_NoError) << c.op;
        fresh.Join();
        EXPECT_EQ(fresh.Calls(), c.calls) << c.op;
        EXPECT_EQ(page.LastShown(), "<163>0.3875<155>") << c.op;
        EXPECT_EQ(page.statuses.back(), "131") << c.op;
        // Detached before fresh goes out of scope, or the run object would keep a pointer to a
        // destroyed screw.
        test.SetDevice(nullptr);
    }
}

TEST_F(ScrewRun, RepeatedRunsAlternateTheSideAndKeepPositionOperations) {
    test.SetDevice(&screw);
    // Each pair is the operation before and after one run. The run itself changes the stored
    // operation: 0 and 1 swap, 2 and 3 swap, 4 and 5 stay.
    const std::pair<int, int> swaps[] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {4, 4}, {5, 5}};
    for (auto [before, after] : swaps) {
        EXPECT_EQ(RunOp(before), e_NoError);
        screw.Join();
        EXPECT_EQ(test.GetOperation(), after) << before;
    }
}

TEST_F(ScrewRun, ABusyScrewIsAskedAgainEveryHundredMilliseconds) {
    screw.busyAnswers = 3;
    test.SetDevice(&screw);
    EXPECT_EQ(RunOp(CScrewTestC::kGotoRight), e_NoError);
    screw.Join();
    EXPECT_EQ(screw.Calls().size(), 4u);
    // 100 ms between the tries, 100 ms after the run.
    EXPECT_EQ(page.slept.load(), 400u);
}

TEST_F(ScrewRun, TheTimeOutTheScrewHandsBackBoundsTheWait) {
    screw.neverCallsBack = true;
    // Written back through the reference argument of GotoLimit. As no call-back comes and the end
    // event is not set, these 50 ms are what ends the wait.
    screw.timeOutGiven = 50;
    test.SetDevice(&screw);
    const KxErrorT rc = RunOp(CScrewTestC::kGotoLeft);
    EXPECT_EQ(rc, e_CommandTimedOut);
    // The failed command stops the screw and is stacked and shown.
    EXPECT_EQ(screw.Calls().back(), "Stop");
    EXPECT_NE(StackText().find("CscrewpagePage::RunTest"), std::string::npos);
    EXPECT_EQ(page.LastShown().rfind("<132>: ", 0), 0u);
    EXPECT_EQ(page.errors.back(), CScrewTestC::kStrFailed);
}

TEST_F(ScrewRun, MovesNeedAKnownPosition) {
    screw.known = e_BallScrew_PositionNotKnown;
    test.SetDevice(&screw);
    for (int op : {CScrewTestC::kMoveRight, CScrewTestC::kMoveLeft, CScrewTestC::kGotoPosition,
                   CScrewTestC::kGetPosition}) {
        // Stack and warnings are emptied on each pass, so that an entry from the previous
        // operation cannot satisfy the checks.
        KxErrorC::ClearStack();
        page.warnings.clear();
        test.SetOperation(op);
        EXPECT_EQ(test.Preamble(0), e_BallScrew_PositionNotKnown) << op;
        EXPECT_FALSE(test.PositionThreadRunning());
        EXPECT_EQ(page.warnings, std::vector<std::string>{"<152> (notice)"});
        EXPECT_NE(StackText().find("21020"), std::string::npos) << StackText();
        EXPECT_EQ(page.errors.back(), CScrewTestC::kStrFailed);
    }
    // The limit switches need none.
    for (int op : {CScrewTestC::kGotoRight, CScrewTestC::kGotoLeft}) {
        test.SetOperation(op);
        EXPECT_EQ(test.Preamble(0), e_NoError);
        EXPECT_TRUE(test.PositionThreadRunning());
        // Ends what the successful Preamble started before the next pass calls Preamble again.
        EXPECT_EQ(test.Postamble(), e_NoError);
    }
    EXPECT_EQ(screw.Calls().size(), 0u);
}

TEST_F(ScrewRun, AnOpenCoverWarnsUntilClosedOrCancelled) {
    test.SetDevice(&screw);
    // Closed after two warnings answered OK: the run goes on.
    screw.coverOpenReads = 2;
    EXPECT_EQ(RunOp(CScrewTestC::kGotoRight), e_NoError);
    screw.Join();
    EXPECT_EQ(page.warnings.size(), 2u);
    EXPECT_EQ(screw.Calls().size(), 1u);
    // Cancel: nothing moves.
    page.warnings.clear();
    // The first warning is now cancelled, and 100 open reads make sure the cover does not close by
    // itself first.
    page.answersCancelAfter = 0;
    screw.coverOpenReads = 100;
    EXPECT_EQ(RunOp(CScrewTestC::kGotoRight), static_cast<KxErrorT>(2050));
    EXPECT_EQ(page.warnings, std::vector<std::string>{"<143>"});
    EXPECT_EQ(page.LastShown(), "<134>");
    EXPECT_EQ(screw.Calls().size(), 1u);
    // On the bench the cover is not looked at.
    test.SetOperation(CScrewTestC::kGotoRight);
    EXPECT_EQ(test.Run(true), e_NoError);
    screw.Join();
    EXPECT_EQ(screw.Calls().size(), 2u);
}

TEST_F(ScrewRun, ACancelDuringTheCommandStopsTheScrew) {
    screw.neverCallsBack = true;
    test.SetDevice(&screw);
    test.SetOperation(CScrewTestC::kGotoRight);
    ASSERT_EQ(test.Preamble(0), e_NoError);
    // Sets the end event 100 ms in, while Run waits for a call-back that never comes. The result
    // is 2050, as for a cancelled cover warning, but the text shown is 135 instead of 134 and no
    // error status is sent.
    std::thread canceller([&] {
        plat::sleep_ms(100);
        page.end.set();
    });
    EXPECT_EQ(test.Run(false), static_cast<KxErrorT>(2050));
    canceller.join();
    (void)test.Postamble();
    EXPECT_EQ(screw.Calls().back(), "Stop");
    EXPECT_EQ(page.LastShown(), "<135>");
    EXPECT_TRUE(page.errors.empty());
}

TEST_F(ScrewRun, PokeShowsTheVersionOrStacksTheFailure) {
    // Has to exist before Poke, as it collects the engine log lines that are taken further down.
    EngineLogCapture log;
    test.SetDevice(&screw);
    EXPECT_EQ(test.Poke(), e_NoError);
    EXPECT_EQ(page.statuses.back(), "141 1.7");
    // The version is an information line of the engine library's module
    // log (message level 6), not a line of the page's own.
    int versionLines = 0;
    for (const EngineLogCapture::Line& line : EngineLogCapture::Take()) {
        if (line.text.find("ReadObjectVersion") == std::string::npos) continue;
        ++versionLines;
        EXPECT_EQ(line.text, " INFO: CscrewpagePage::ReadObjectVersion: BallScrew <161>v1.7\n");
        EXPECT_EQ(line.level, 6u);
    }
    EXPECT_EQ(versionLines, 1);
    EXPECT_TRUE(page.logged.empty());
    // A failed read makes Poke return its own kPokeFailed, not the screw's error.
    screw.versionError = e_CommandTimedOut;
    EXPECT_EQ(test.Poke(), CScrewTestC::kPokeFailed);
    EXPECT_NE(StackText().find("16960"), std::string::npos);
    EXPECT_EQ(page.LastShown().rfind("<162><161>", 0), 0u);
}

TEST(ScrewProgress, FullAtTheRightLimitHalfAtTheMiddleEmptyBeyond) {
    // The bar is 100 less the rounded percentage of 0.775 m, held within 0 to 100. 0.00387 m is
    // 0.499 percent and rounds to 0, leaving 100; 0.0039 m is 0.503 percent and rounds to 1,
    // leaving 99. 0.8 m would give -3 and is held at 0.
    const std::pair<double, int> cases[] = {
        {0.0, 100}, {-0.01, 100}, {0.3875, 50}, {0.775, 0}, {0.8, 0}, {0.00387, 100}, {0.0039, 99},
    };
    for (auto [metres, bar] : cases)
        EXPECT_EQ(CScrewTestC::ProgressForPosition(metres), bar) << metres;
}

TEST(ScrewVersion, HighNibbleDotLowNibble) {
    EXPECT_EQ(CScrewTestC::VersionText(0x17), "1.7");
    EXPECT_EQ(CScrewTestC::VersionText(0x02), "0.2");
    // Each nibble is printed as a decimal number, so 0xAF gives 10 and 15, not letters.
    EXPECT_EQ(CScrewTestC::VersionText(0xAF), "10.15");
}

} // namespace
