// Device faults against the simulated board: the spinner stalls during the
// traverse, an overheated laser, which reports itself on its own thread
// only when it is given a power during the engine's initialisation (the
// start fails), and a page whose video runs dry. Each run ends with its
// code and the engine exposes again.
#include "exposer_board.h"
#include "platform/timer.h"

namespace {

// The job's own page-end listener. The video device calls it first, on the
// timer thread, with the page's failure; the end of the run calls it again
// with the end's result. That second call holds the end until a timer of
// the process has fired, or for the guard's limit when none can fire.
struct HoldingJobCompleteListener : KxDMAVideoDeviceC::JobCompleteListenerC {
    KxErrorT JobComplete(KxErrorT result) override {
        std::unique_lock<std::mutex> lock(mutex);
        results.push_back(result);
        if (results.size() != 2) return KxErrors::e_NoError;
        endOnTimerThread = plat::on_timer_thread();
        lock.unlock();
        plat::Event fired(true, false);
        const uint32_t id = plat::set_timer(
            1, 1,
            [](uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
                reinterpret_cast<plat::Event*>(user)->set();
            },
            reinterpret_cast<uintptr_t>(&fired), plat::kTimerOneShot);
        const bool heard = id != 0 && plat::wait(fired, 20000) == plat::kWaitObject0;
        if (id) (void)plat::kill_timer(id);
        lock.lock();
        timerFiredDuringEnd = heard;
        endHeard = true;
        return KxErrors::e_NoError;
    }
    bool EndHeard() {
        std::lock_guard<std::mutex> lock(mutex);
        return endHeard;
    }
    std::mutex mutex;
    std::vector<KxErrorT> results;
    bool endOnTimerThread = false;
    bool timerFiredDuringEnd = false;
    bool endHeard = false;
};

// A page whose FIFO runs dry is reported on the timer thread, which every
// timer of the process shares. The run's end, with its device stop and
// restart and its pause, is handed to the abort runner: the timers go on
// meanwhile. The run ends with the underrun and the engine exposes again.
TEST_F(ExposerBoardTest, AnUnderrunEndsTheRunOffTheTimerThread) {
    Start();
    if (HasFatalFailure()) return;
    PlayOperator();
    HoldingJobCompleteListener listener;
    // The exposer goes before the listener it may still call.
    struct DeleteExposerFirst {
        std::unique_ptr<KxExposerC>& exposer;
        ~DeleteExposerFirst() { exposer.reset(); }
    } deleteExposerFirst{exposer};
    PageT longPage;
    longPage.lines = 3000;
    KxExposerC::ExposeDataC job = Job(longPage);
    job.m_pJobCompleteListener = &listener;
    ASSERT_EQ(exposer->StartExpose(job, died_.get()), 0);
    ASSERT_TRUE(board->Knob("speed", "1"));
    ASSERT_TRUE(board->Knob("video_underrun", "100"));
    (void)WriteRaster(longPage);
    for (int i = 0; i < 1200 && !listener.EndHeard(); ++i)
        plat::sleep_ms(100);
    ASSERT_TRUE(listener.EndHeard());
    board->Knob("video_underrun", "0");
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        ASSERT_GE(listener.results.size(), 2u);
        EXPECT_NE(listener.results[0], 0);
        EXPECT_FALSE(listener.endOnTimerThread);
        EXPECT_TRUE(listener.timerFiredDuringEnd);
    }
    const auto heard = errors.Errors();
    ASSERT_FALSE(heard.empty());
    {
        std::lock_guard<std::mutex> lock(listener.mutex);
        EXPECT_EQ(heard.front(), listener.results[0]) << ::testing::PrintToString(heard);
    }
    (void)exposer->StopExpose(0);
    EXPECT_EQ(exposer->GetUserState(), KxExposerC::USER_UNWOUND);

    errors.Clear();
    ASSERT_EQ(ExposeOnce(PageT{}), 0);
    EXPECT_EQ(RecordValue(capture_ + ".txt", "end"), "ended");
    EXPECT_TRUE(errors.Errors().empty()) << ::testing::PrintToString(errors.Errors());
}

TEST_P(ExposerFaultTest, EndsWithItsCodeAndTheEngineRunsAgain) {
    RunFault(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Exposer, ExposerFaultTest,
    ::testing::Values(FaultT{"SpinnerStall", "spinner_stall", "1", "spinner_stall", "0",
                             KxErrors::e_Spinner_Stalled},
                      FaultT{"LaserOverTemperature", "laser_over_temperature", "1",
                             "laser_over_temperature", "0", KxErrors::e_Laser_OverTemperature,
                             true}),
    [](const ::testing::TestParamInfo<FaultT>& info) { return std::string(info.param.name); });

} // namespace
