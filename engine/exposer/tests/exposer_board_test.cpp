// The exposer against the simulated board: a whole exposure from the job
// record to the captured plate, an abort mid-traverse, and faults during a
// run.
#include <algorithm>
#include <filesystem>

#include "BrakkaManualRegister.h"
#include "ControlObjectProvider.h"
#include "exposer_board.h"

namespace {

TEST_F(ExposerBoardTest, ExposesAPageBitForBitAndEndsWithJobComplete) {
    Start();
    if (HasFatalFailure()) return;
    const PageT page;
    PlayOperator();
    const uint32_t good = exposer->GetEngineStats()->GetGoodExposures();
    const uint32_t bad = exposer->GetEngineStats()->GetBadExposures();
    // The traverse runs on the real-time clock, so that each quarter of the
    // page is seen by the progress reads.
    ASSERT_EQ(ExposeOnce(page), 0);

    // The plate carries the raster with its margins, bit for bit.
    const std::string rec = capture_ + ".txt";
    EXPECT_EQ(RecordValue(rec, "end"), "ended");
    EXPECT_EQ(RecordValue(rec, "underrun_lines"), "0");
    EXPECT_EQ(RecordValue(rec, "top_margin_lines"), std::to_string(page.top));
    EXPECT_EQ(RecordValue(rec, "bottom_margin_lines"), std::to_string(page.bottom));
    EXPECT_EQ(RecordValue(rec, "image_lines"), std::to_string(page.lines));
    EXPECT_EQ(RecordValue(rec, "right_margin_bytes"), std::to_string((page.right + 8) / 8));
    unsigned width = 0, height = 0;
    std::vector<uint8_t> bits;
    ASSERT_TRUE(ReadPbm(capture_, width, height, bits));
    EXPECT_EQ(height, page.top + page.lines + page.bottom);
    EXPECT_TRUE(bits == ExpectedPlate(page));

    // The engine states in order, and no error anywhere. Each progress read
    // reports the quarter the page has reached: a read delayed on a busy
    // machine can pass a quarter by, so the quarters heard need only rise.
    const auto states = recorder.States();
    EXPECT_TRUE(InOrder(states, {0, 24, 26, 11, 25, 0})) << ::testing::PrintToString(states);
    std::vector<int> quarters;
    for (auto s : states)
        if (s >= 12 && s <= 15) quarters.push_back(static_cast<int>(s));
    EXPECT_FALSE(quarters.empty()) << ::testing::PrintToString(states);
    EXPECT_TRUE(std::is_sorted(quarters.begin(), quarters.end()))
        << ::testing::PrintToString(states);
    EXPECT_TRUE(errors.Errors().empty()) << ::testing::PrintToString(errors.Errors());
    EXPECT_EQ(exposer->GetFirstError(), 0);
    EXPECT_EQ(exposer->GetEngineStats()->GetGoodExposures(), good + 1);
    EXPECT_EQ(exposer->GetEngineStats()->GetBadExposures(), bad);
}

// A laser history without its version line is taken as it is found, and
// exposures go on: the history switches its logging off and on around each
// of them, and what the file held stays at its start.
TEST_F(ExposerBoardTest, ALaserHistoryWithoutItsVersionLineIsKeptAndExposuresGoOn) {
    const std::string history = data_ + "/history";
    const std::string file = history + "/laser.hst";
    struct RemoveAtEnd {
        std::string path;
        ~RemoveAtEnd() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } removeAtEnd{file};
    std::filesystem::create_directories(history);
    const std::string damaged = "not a history\r\n";
    std::ofstream(file, std::ios::binary) << damaged;
    Start();
    if (HasFatalFailure()) return;
    PlayOperator();
    ASSERT_EQ(ExposeOnce(PageT()), 0);
    EXPECT_EQ(exposer->GetFirstError(), 0);
    std::ifstream in(file, std::ios::binary);
    const std::string now(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(now.substr(0, damaged.size()), damaged);
}

// The exposer's end asks once more for a plate left exposed on the drum,
// after the run that exposed it asked for it.
TEST_F(ExposerBoardTest, TheExposersEndAsksAgainForTheExposedPlate) {
    Start();
    if (HasFatalFailure()) return;
    PlayOperator();
    ASSERT_EQ(ExposeOnce(PageT{}, 0), 0);
    const size_t heardInRun = recorder.States().size();
    exposer.reset();
    const auto states = recorder.States();
    std::string heard;
    for (const auto state : states)
        heard += std::to_string(static_cast<int>(state)) + " ";
    const int unload = StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE;
    // The run asked for the plate; the end asked again.
    EXPECT_TRUE(InOrder(std::vector<StatusMonitorCommonC::StateT>(
                            states.begin(), states.begin() + static_cast<long>(heardInRun)),
                        {15, unload}))
        << heard;
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(static_cast<int>(states.back()), unload) << heard;
    EXPECT_GT(std::count(states.begin() + static_cast<long>(heardInRun), states.end(),
                         static_cast<StatusMonitorCommonC::StateT>(unload)),
              0)
        << heard;
}

// A stop of a run that a normal stop has unwound ends it again: an abort
// (the destructor's) stops the devices and restarts them, unwinds once more
// and makes the forced unload, which asks for the plate the drum may hold.
// It does not answer that the run is already stopped.
TEST_F(ExposerBoardTest, AnAbortAfterANormalStopEndsTheRunAgain) {
    Start();
    if (HasFatalFailure()) return;
    PlayOperator();
    // The plate stays on the drum: the run's own unload does not wait for
    // the operator.
    ASSERT_EQ(ExposeOnce(PageT{}, 0), 0);
    ASSERT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);
    recorder.Clear();
    EXPECT_EQ(exposer->StopExpose(1), 0);
    EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);
    const auto states = recorder.States();
    EXPECT_NE(
        std::find(states.begin(), states.end(), StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE),
        states.end())
        << ::testing::PrintToString(states);
    for (const auto state : states)
        EXPECT_FALSE(StatusMonitorCommonC::IsErrorState(state)) << ::testing::PrintToString(states);
    EXPECT_TRUE(errors.Errors().empty()) << ::testing::PrintToString(errors.Errors());
}

// The exposer gives the manual register the machine's register-bar times
// ("RegisterBarDwellMS" 200 and "RegisterBarFixingMS" 100, written by the
// fixture) in place of the register's own 2000 ms and 1000 ms.
TEST_F(ExposerBoardTest, TheManualRegisterTakesTheMachinesRegisterBarTimes) {
    Start();
    if (HasFatalFailure()) return;
    BrakkaManualRegisterC* reg = exposer->GetControlDevices().m_pRegister;
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->SetDwellTimeout(200), 200u);
    EXPECT_EQ(reg->SetFixingTimeout(100), 100u);
}

// A laser that has been shut down is not calibrated by the engine's
// initialisation: nothing brings it up, and the initialisation ends with the
// laser's own answer.
TEST_F(ExposerBoardTest, AShutDownLaserIsNotCalibratedByTheInitialisation) {
    Start();
    if (HasFatalFailure()) return;
    BrakkaUsbStuff::LaserCommandAndStatusPageT off{};
    off.b[2] = 0x80; // ShutDownLaser
    ASSERT_EQ(usb->SetLaserCommandAndStatusPage(off), 0);
    ASSERT_EQ(board->Get("laser.state"), "shut_down");
    ASSERT_EQ(exposer->Initialise(0, 0, &errors, died_.get()), 0);
    KxCallBackC& init = exposer->GetInitialiseEngineCallBack();
    for (int i = 0; i < 6000 && !init.IsCalledBack(); ++i)
        plat::sleep_ms(10);
    ASSERT_TRUE(init.IsCalledBack());
    EXPECT_EQ(init.GetResult(), KxErrors::e_Laser_DeviceBroken);
    EXPECT_EQ(board->Get("laser.state"), "shut_down");
}

// Pages the board cannot put on the plate are refused by the start before
// anything of them reaches the video, and reported to the owner's error
// listener like any other failure of the start. The refusal ends and
// unwinds the run itself: the owner's stop finds it already stopped. The
// engine is left as a normal end leaves it: no error state, no plate (none
// was laid) asked to be taken off, ready; the next page exposes.
TEST_F(ExposerBoardTest, APageTheEngineCannotExposeIsRefusedBeforeTheEngineMoves) {
    Start();
    if (HasFatalFailure()) return;
    PlayOperator();
    struct Case {
        const char* what;
        uint32_t pixels, lines;
        int32_t right;
        int code;
    };
    const Case cases[] = {
        {"wider than the bed", 64000, 8, 0, 130},
        {"right margin beyond the bed", 800, 8, 63000, 130},
        {"longer than the travel", 64, 70000, 0, KxErrors::e_KxExposer_CarriageTravelTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PageT page;
        page.pixels = c.pixels;
        page.lines = c.lines;
        page.right = c.right;
        KxExposerC::ExposeDataC job = Job(page);
        const std::string writes = board->Get("video.format_writes");
        const size_t reported = errors.Errors().size();
        recorder.Clear();
        EXPECT_EQ(static_cast<int>(exposer->StartExpose(job, died_.get())), c.code);
        EXPECT_EQ(exposer->StopExpose(1), KxErrors::e_KxExposer_AlreadyStopped);
        EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);
        const auto states = recorder.States();
        for (const auto state : states) {
            EXPECT_FALSE(StatusMonitorCommonC::IsErrorState(state))
                << ::testing::PrintToString(states);
            EXPECT_NE(state, StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE)
                << ::testing::PrintToString(states);
        }
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), StatusMonitorCommonC::ENGINE_READY)
            << ::testing::PrintToString(states);
        // Nothing of the page reached the video; the owner's error listener
        // heard the refusal like any other failure of the start.
        EXPECT_EQ(board->Get("video.format_writes"), writes);
        const auto heard = errors.Errors();
        ASSERT_GT(heard.size(), reported);
        EXPECT_EQ(static_cast<int>(heard[reported]), c.code) << ::testing::PrintToString(heard);
        // The geometry's steps before the refusal left their results: the
        // travel of this page (0.01 mm a line at 2540 dpi, the ramps, the
        // reference flag and the approach from the right-hand limit).
        const double travel = (c.lines + page.top + page.bottom) * 0.01 + 3.36 + 15.0 +
                              exposer->GetEngineCalibration().m_RHSLimitToImageStartMM;
        EXPECT_NEAR(exposer->GetCarriageDistanceMM(), travel, 0.01);
    }
    ASSERT_EQ(ExposeOnce(PageT{}), 0);
    EXPECT_EQ(RecordValue(capture_ + ".txt", "end"), "ended");
}

// A first attach that fails (the video's black-hole reset cannot reach the
// board) stops the lamp flasher with the rest; the next initialise starts
// it again, so that a start gets past the lamps to its own checks (here the
// refusal of a page wider than the bed).
struct BlackHoleExposerC : KxExposerC {
    using KxExposerC::KxExposerC;
    using KxExposerC::SetBlackHoleMode;
};

TEST_F(ExposerBoardTest, AFailedAttachLeavesTheLampFlasherFreeToStartAgain) {
    Start();
    if (HasFatalFailure()) return;
    // A second exposer on the same board, in black-hole mode, whose first
    // attach finds the board's endpoint page silent.
    exposer.reset();
    auto blackHole = std::make_unique<BlackHoleExposerC>(usb.get(), nullptr, &recorder, nullptr);
    ASSERT_EQ(blackHole->SetBlackHoleMode(1), 0);
    exposer = std::move(blackHole);
    exposer->SetRetryPauseMS(100);
    exposer->SetTickMS(50);
    ASSERT_TRUE(board->Knob("silent_page", "130"));
    EXPECT_EQ(static_cast<int>(exposer->Initialise(0, 0, &errors, died_.get())), 33559);
    ASSERT_TRUE(board->Knob("silent_page", "-1"));
    PageT page;
    page.pixels = 64000;
    KxExposerC::ExposeDataC job = Job(page);
    EXPECT_EQ(static_cast<int>(exposer->StartExpose(job, died_.get())), 130);
    // The refusal ended the run through the error path; in black-hole mode
    // the owner's stop does not wait for that end, and finds it still
    // running or already over.
    const KxErrorT stop = exposer->StopExpose(1);
    EXPECT_TRUE(stop == KxErrors::e_KxExposer_AlreadyStopped ||
                stop == KxErrors::e_KxExposer_AlreadyStopping)
        << KxErrToStr(stop);
}

// An exposer whose last page was refused by its own check (which ends the
// run itself, before any plate load) asks for no plate to be taken off when
// it goes: none was laid. One that ran its cold start alone ends as any
// aborted run does and asks for the plate the drum may hold. Neither leaves
// the engine shown in error.
TEST_F(ExposerBoardTest, OnlyAnExposerWhosePageWasRefusedAsksForNoPlateWhenItGoes) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "after a refused page" : "after the cold start alone");
        Start();
        if (HasFatalFailure()) return;
        recorder.Clear();
        if (refuse) {
            PageT page;
            page.pixels = 64000;
            KxExposerC::ExposeDataC job = Job(page);
            EXPECT_EQ(static_cast<int>(exposer->StartExpose(job, died_.get())), 130);
        }
        exposer.reset();
        const auto states = recorder.States();
        for (const auto state : states)
            EXPECT_FALSE(StatusMonitorCommonC::IsErrorState(state))
                << ::testing::PrintToString(states);
        const bool asked =
            std::find(states.begin(), states.end(),
                      StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE) != states.end();
        EXPECT_EQ(asked, !refuse) << ::testing::PrintToString(states);
        usb.reset();
        board.reset();
    }
}

} // namespace

namespace {

// StopExpose(1) while the carriage traverses: the motion stops, the video is
// disarmed (the page is abandoned), the carriage is wound back and parked,
// and the next exposure works.
TEST_F(ExposerBoardTest, AnAbortMidTraverseStopsDisarmsParksAndTheNextExposureWorks) {
    Start();
    if (HasFatalFailure()) return;
    PlayOperator();
    // A page of 3000 lines runs for five seconds on the real-time clock.
    PageT longPage;
    longPage.lines = 3000;
    KxExposerC::ExposeDataC job = Job(longPage);
    ASSERT_EQ(exposer->StartExpose(job, died_.get()), 0);
    ASSERT_TRUE(board->Knob("speed", "1"));
    ASSERT_EQ(WriteRaster(longPage), 0);
    // A quarter of the page is out: abort.
    ASSERT_TRUE(WaitForState(StatusMonitorCommonC::EXPOSING_25, 0));
    ASSERT_EQ(exposer->StopExpose(1), 0);
    EXPECT_EQ(board->Get("video.last_end"), "abandoned");
    EXPECT_EQ(board->Get("carriage.state"), "0");
    // Parked at the away (left) end, near the left switch (650 mm).
    EXPECT_GT(std::stol(board->Get("carriage.um")), 600000);
    EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);

    recorder.Clear();
    const uint32_t good = exposer->GetEngineStats()->GetGoodExposures();
    const PageT page;
    ASSERT_EQ(ExposeOnce(page), 0);
    EXPECT_EQ(RecordValue(capture_ + ".txt", "end"), "ended");
    unsigned width = 0, height = 0;
    std::vector<uint8_t> bits;
    ASSERT_TRUE(ReadPbm(capture_, width, height, bits));
    EXPECT_TRUE(bits == ExpectedPlate(page));
    EXPECT_EQ(exposer->GetEngineStats()->GetGoodExposures(), good + 1);
}

// An owner that has gone before the engine was made ready: the start is not
// reported as made, and no page is armed for a run that will not come.
TEST_F(ExposerBoardTest, AStartWhoseOwnerHasGoneIsNotReportedAsMade) {
    Start();
    if (HasFatalFailure()) return;
    const std::string pagesBefore = board->Get("video.pages");
    const PageT page;
    KxExposerC::ExposeDataC job = Job(page);
    job.m_bNoLoadPlate = 1;
    died_->set();
    // The start sees the owner gone (33338), or the engine's own check of
    // the owner's death answers first (20483): either way it is refused.
    const KxErrorT r = exposer->StartExpose(job, died_.get());
    EXPECT_TRUE(r == KxErrors::e_Device_ToldToDie || r == KxErrors::e_CoverMonitorSignalled)
        << KxErrToStr(r);
    EXPECT_EQ(board->Get("video.pages"), pagesBefore);
}

// An initialised exposer whose worker thread has been ended by its stop.
class ExposerWorkerEndedTest : public ExposerBoardTest {
protected:
    void SetUp() override {
        ExposerBoardTest::SetUp();
        if (HasFatalFailure()) return;
        Start();
        if (HasFatalFailure()) return;
        ASSERT_EQ(exposer->stop(), 0);
    }
    // A page job that loads no plate, handed to the ended worker.
    KxErrorT StartAJob() {
        KxExposerC::ExposeDataC job = Job(PageT{});
        job.m_bNoLoadPlate = 1;
        return exposer->StartExpose(job, died_.get());
    }
};

// Once the worker thread has ended, an operation handed to it is refused
// with 33338 instead of being accepted and never carried out.
TEST_F(ExposerWorkerEndedTest, AnOperationAfterTheWorkerEndedIsRefused) {
    EXPECT_EQ(StartAJob(), KxErrors::e_Device_ToldToDie);
}

// A run whose own end failed (here its unwind could not be handed to the
// worker, which has ended) is over, but not stopped as it should be: the
// owner's stops that find it ended answer the end's failure, not that it is
// already stopped (which the owner takes as a stop that succeeded).
TEST_F(ExposerWorkerEndedTest, AStopAfterAFailedEndAnswersTheEndsFailure) {
    ASSERT_EQ(StartAJob(), KxErrors::e_Device_ToldToDie);
    // The start's failure ends the run through the error path.
    for (int i = 0; i < 600 && exposer->GetUserState() != KxExposerC::USER_UNWOUND; ++i)
        plat::sleep_ms(100);
    ASSERT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);
    for (const int bAbort : {1, 0}) {
        SCOPED_TRACE(bAbort ? "abort" : "stop");
        EXPECT_EQ(exposer->StopExpose(bAbort), KxErrors::e_Device_ToldToDie);
    }
}

} // namespace

namespace {

// The cover is open while the engine's cold start runs, so the start waits
// for the operator to close it; the owner deletes the exposer meanwhile
// without having set its listener-died event (a test host ending). The
// destructor returns with the cover still open.
TEST_F(ExposerBoardTest, DeletingTheExposerWhileTheColdStartWaitsForTheCoverReturns) {
    Start({"cover_closed=0"}, false);
    if (HasFatalFailure()) return;
    bool waiting = false;
    for (int i = 0; i < 6000 && !(waiting = exposer->IsWaitingCoverClosed()); ++i)
        plat::sleep_ms(10);
    ASSERT_TRUE(waiting) << "the cold start never waited for the cover";
    ASSERT_TRUE(exposer->GetInitialiseEngineCallBack().IsWaiting());

    ExpectDeletingTheExposerReturnsWithTheCoverOpen();
}

// The cold start is done; then the cover is opened and stays open, and the
// owner deletes the exposer without having set its listener-died event. The
// destructor's stop unwinds the engine, which meets the open cover: the
// destructor returns rather than wait for the operator to close it.
TEST_F(ExposerBoardTest, DeletingTheExposerWhileACoverOpenedAfterTheColdStartStaysOpenReturns) {
    Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(board->Knob("cover_closed", "0"));
    ExpectDeletingTheExposerReturnsWithTheCoverOpen();
}

// The cover opens while the carriage moves to the start; the exposer waits
// for it to close. A stop meanwhile ends that wait: the start returns 33338
// and no page is armed; once the cover is closed the stop completes.
TEST_F(ExposerBoardTest, AStopWhileWaitingForTheCoverEndsTheStartWithoutArming) {
    Start();
    if (HasFatalFailure()) return;
    PlayOperator();
    ASSERT_TRUE(board->Knob("cover_open_after_ms", "300"));
    const std::string pagesBefore = board->Get("video.pages");
    KxErrorT stopped = KxErrorT(-1);
    std::thread stopper([&] {
        if (WaitForState(StatusMonitorCommonC::WAITING_CLOSE_COVER, 0))
            stopped = exposer->StopExpose(1);
    });
    const PageT page;
    KxExposerC::ExposeDataC job = Job(page);
    EXPECT_EQ(exposer->StartExpose(job, died_.get()), KxErrors::e_Device_ToldToDie);
    EXPECT_EQ(board->Get("video.pages"), pagesBefore);
    ASSERT_TRUE(board->Knob("cover_closed", "1"));
    stopper.join();
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);
}

// An owner whose error listener stops the exposer (it takes the exposer's
// lock) while the owner initialises the exposer again on another thread:
// the initialise waits for that listener call to end without holding the
// lock the call needs, and both return.
TEST_F(ExposerBoardTest, AnInitialiseWaitsForAListenerThatStopsTheExposer) {
    Start();
    if (HasFatalFailure()) return;
    struct StoppingListener : ErrorListenerC {
        KxErrorT Error(const char*, KxErrorT error, const RealSecondsC&) override {
            if (first.exchange(false)) {
                entered.set();
                plat::wait(go, plat::kInfinite);
                stopped = exposer->StopExpose(1);
            }
            return error;
        }
        KxExposerC* exposer = nullptr;
        std::atomic<bool> first{true};
        plat::Event entered{true, false};
        plat::Event go{true, false};
        std::atomic<KxErrorT> stopped{KxErrorT(-1)};
    } owner;
    owner.exposer = exposer.get();
    plat::Event died(true, false);
    exposer->SetListener(&owner, died_.get());
    std::thread reporter(
        [&] { exposer->ReflectError("test()", KxErrors::e_CommandTimedOut, RealSecondsC()); });
    ASSERT_EQ(plat::wait(owner.entered, plat::kInfinite), plat::kWaitObject0);
    KxErrorT initialised = KxErrorT(-1);
    std::thread initialiser([&] { initialised = exposer->Initialise(0, 0, &owner, &died); });
    // The initialise has begun setting the listener: its call is still held.
    while (exposer->GethListenerDied() != &died)
        plat::sleep_ms(1);
    owner.go.set();
    reporter.join();
    initialiser.join();
    EXPECT_EQ(owner.stopped.load(), 0);
    EXPECT_EQ(initialised, 0);
    // The exposer goes before its owner's listener and event.
    exposer.reset();
}

} // namespace
