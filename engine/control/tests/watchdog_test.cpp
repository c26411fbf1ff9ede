// The watchdog: its refusals, the tickle and total timers, the periods and
// resolutions it asks for, and stopping or destroying it while its call-back
// runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../../support/tests/engine_log_capture.h"
#include "EngineLocks.h"
#include "SystemCalls.h"
#include "WatchDog.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/timer.h"

using namespace KxErrors;

namespace {

// Polls about once a millisecond. The condition is tested before the clock, so one that already
// holds succeeds even with ms = 0, and false comes back only after a failed test past the
// deadline.
template <typename Pred> bool WaitFor(Pred pred, uint32_t ms = 10000) {
    const uint64_t end = plat::tick_count64() + ms;
    while (!pred()) {
        if (plat::tick_count64() > end) return false;
        plat::sleep_ms(1);
    }
    return true;
}

// Shared between the test's thread and the call-back, which gets it as its argument. The counters
// and flags are atomic because both sides touch them without a lock.
struct Fired {
    std::atomic<int> tickle{0};
    std::atomic<int> total{0};
    std::atomic<bool> offTimerThread{false};
    // Optional blocking of the call-back.
    plat::Event entered{true, false};
    // Starts signalled, so the call-back passes straight through unless a test resets it before
    // starting the timer.
    plat::Event release{true, true};
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
};

// Announces itself through inside and entered, waits for release, and only then counts. A test
// that sees a counter rise therefore knows that the blocking part is over.
void OnFire(const void* argument, bool totalExpired) {
    auto* f = static_cast<Fired*>(const_cast<void*>(argument));
    if (!plat::on_timer_thread()) f->offTimerThread = true;
    f->inside = true;
    f->entered.set();
    // Bounded, so a test that never sets release delays the call-back by 10 s at most instead of
    // hanging it.
    plat::wait(f->release, 10000);
    (totalExpired ? f->total : f->tickle)++;
    f->inside = false;
    // Set last: whoever reads true here also finds this call's count made. It stays true during
    // later calls, whereas inside goes up again.
    f->returned = true;
}

// Holds the mutex that the watchdog is given. The tests declare it before the watchdog, so that
// reverse destruction order closes the handle only after the watchdog is gone.
class Owner {
public:
    Owner() : mutex(CreateMutexA("Owner", nullptr, false, nullptr)) {}
    ~Owner() { CloseHandle("Owner", mutex); }
    KxHandle mutex;
};

} // namespace

TEST(WatchDog, RefusalsAndNullArgument) {
    EngineLogCapture capture;
    Owner owner;
    WatchDogC dog("Laser", owner.mutex);
    EXPECT_EQ(dog.StartTimer(1000, 1000, nullptr, &owner), cbe_NoCallBackFunctionProvided);
    EXPECT_EQ(dog.GetTickleTimerId(), 0u);
    EXPECT_EQ(dog.GetTotalTimerId(), 0u);
    Fired fired;
    // A null argument brings a warning but no refusal. The 60 s periods keep OnFire, which would
    // dereference the null, from running before StopTimer.
    EXPECT_EQ(dog.StartTimer(60000, 60000, &OnFire, nullptr), e_NoError);
    EXPECT_TRUE(EngineLogCapture::Contains(
        " WARNING: WatchDogC::StartTimer() (Laser): Null callback argument"));
    EXPECT_TRUE(EngineLogCapture::Contains("m_TotalTimerId="));
    EXPECT_NE(dog.GetTickleTimerId(), 0u);
    EXPECT_EQ(dog.StopTimer(), e_NoError);
    // Stopping again with no timer running is no error.
    EXPECT_EQ(dog.StopTimer(), e_NoError);
    EXPECT_EQ(dog.GetTickleTimerId(), 0u);
    EXPECT_FALSE(dog.IsBroken());

    KxHandle none = nullptr;
    WatchDogC broken("Spinner", none);
    EngineLogCapture::Take();
    EXPECT_EQ(broken.StartTimer(1000, 1000, &OnFire, &fired), e_WatchDog_Broken);
    EXPECT_EQ(broken.TickleTimer(), e_WatchDog_Broken);
    EXPECT_EQ(broken.StopTimer(), e_WatchDog_Broken);
    EXPECT_EQ(broken.SetTickleTime(1000), e_WatchDog_Broken);
    // One message for each of the four refused calls above.
    EXPECT_EQ(EngineLogCapture::Count(": No mutex"), 4);
}

TEST(WatchDog, PeriodsAndResolutions) {
    // The three results fit a tenth of the period with a floor of 1000: 30000 gives 3000, while
    // 3000 (300) and 50 (5) are raised to 1000.
    EXPECT_EQ(WatchDogC::ResolutionFor(3000), 1000ul);
    EXPECT_EQ(WatchDogC::ResolutionFor(30000), 3000ul);
    EXPECT_EQ(WatchDogC::ResolutionFor(50), 1000ul);
    EngineLogCapture capture(1);
    Owner owner;
    WatchDogC dog("Video", owner.mutex);
    Fired fired;
    // The total time comes first and the tickle time second, so the tickle timer must show 3000
    // and the total timer 30000.
    ASSERT_EQ(dog.StartTimer(30000, 3000, &OnFire, &fired), e_NoError);
    uint32_t period = 0, resolution = 0;
    ASSERT_TRUE(plat::timer_settings(dog.GetTickleTimerId(), period, resolution));
    EXPECT_EQ(period, 3000u);
    EXPECT_EQ(resolution, 1000u);
    ASSERT_TRUE(plat::timer_settings(dog.GetTotalTimerId(), period, resolution));
    EXPECT_EQ(period, 30000u);
    EXPECT_EQ(resolution, 3000u);
    dog.StopTimer();
}

TEST(WatchDog, InfiniteTimesStartNoTimer) {
    EngineLogCapture capture(1);
    Owner owner;
    WatchDogC dog("Shutter", owner.mutex);
    Fired fired;
    ASSERT_EQ(dog.StartTimer(0xFFFFFFFFul, 0xFFFFFFFFul, &OnFire, &fired), e_NoError);
    EXPECT_EQ(dog.GetTickleTimerId(), 0u);
    EXPECT_EQ(dog.GetTotalTimerId(), 0u);
    // Each time is judged by itself: an infinite total time leaves only the tickle timer running.
    // The start is also accepted without a StopTimer after the previous one.
    ASSERT_EQ(dog.StartTimer(0xFFFFFFFFul, 60000, &OnFire, &fired), e_NoError);
    EXPECT_NE(dog.GetTickleTimerId(), 0u);
    EXPECT_EQ(dog.GetTotalTimerId(), 0u);
}

TEST(WatchDog, TickledRegularlyItNeverFires) {
    EngineLogCapture capture(1);
    Owner owner;
    WatchDogC dog("Ballscrew", owner.mutex);
    Fired fired;
    ASSERT_EQ(dog.StartTimer(0xFFFFFFFFul, 300, &OnFire, &fired), e_NoError);
    // The watchdog may fire only after a whole period without a tickle; a
    // busy machine can hold this thread that long, so the longest gap
    // between tickles says whether a firing was allowed.
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    // 1200 rounds of at least about 1 ms last some 1.2 s, or four periods of 300 ms, so a tickle
    // that failed to restart the period would show up as a firing.
    for (int i = 0; i < 1200; ++i) {
        ASSERT_EQ(dog.TickleTimer(), e_NoError);
        const Clock::time_point now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        plat::sleep_ms(1);
    }
    EXPECT_EQ(dog.StopTimer(), e_NoError);
    // The stretch from the last tickle to the end of StopTimer counts as a gap too, since the
    // timer could still fire in it.
    longest = std::max(longest, Clock::now() - last);
    if (longest < std::chrono::milliseconds(300)) {
        EXPECT_EQ(fired.tickle.load(), 0);
    }
    EXPECT_EQ(fired.total.load(), 0);
}

TEST(WatchDog, LeftAloneItFiresOncePerPeriodOnTheTimerThread) {
    EngineLogCapture capture(1);
    Owner owner;
    WatchDogC dog("Spinner", owner.mutex);
    Fired fired;
    ASSERT_EQ(dog.StartTimer(0xFFFFFFFFul, 10, &OnFire, &fired), e_NoError);
    // Three firings from one start show that the tickle timer repeats, unlike the total timer.
    ASSERT_TRUE(WaitFor([&] { return fired.tickle.load() >= 3; }));
    EXPECT_EQ(dog.StopTimer(), e_NoError);
    // Read after StopTimer has returned; the 50 ms that follow cover five periods, so a timer
    // still alive would change the count.
    const int after = fired.tickle.load();
    plat::sleep_ms(50);
    EXPECT_EQ(fired.tickle.load(), after);
    EXPECT_EQ(fired.total.load(), 0);
    EXPECT_FALSE(fired.offTimerThread.load());
}

TEST(WatchDog, TotalTimeFiresOnceAndStopsBothTimers) {
    EngineLogCapture capture;
    Owner owner;
    WatchDogC dog("Laser", owner.mutex);
    Fired fired;
    ASSERT_EQ(dog.StartTimer(20, 60000, &OnFire, &fired), e_NoError);
    ASSERT_TRUE(WaitFor([&] { return fired.total.load() == 1; }));
    // The count rises inside the call-back, so finding both ids at 0 straight away requires that
    // they are cleared before the call-back is called.
    EXPECT_EQ(dog.GetTotalTimerId(), 0u);
    EXPECT_EQ(dog.GetTickleTimerId(), 0u);
    // Three times the total time, enough for a repeating timer to fire again.
    plat::sleep_ms(60);
    EXPECT_EQ(fired.total.load(), 1);
    EXPECT_EQ(fired.tickle.load(), 0);
    EXPECT_TRUE(
        EngineLogCapture::Contains(" INFO: WatchDogC::CallBack() (Laser): TotalTimeExpired: true"));
    // The count goes up inside the call-back; its duration is logged after it returns.
    EXPECT_TRUE(WaitFor([] {
        return EngineLogCapture::Contains(
            " INFO: WatchDogC::CallBack() (Laser): Callback took (seconds): ");
    }));
}

TEST(WatchDog, StoppingWhileTheCallBackRunsWaitsForIt) {
    EngineLogCapture capture(1);
    Owner owner;
    WatchDogC dog("Video", owner.mutex);
    Fired fired;
    // Must come before StartTimer, because the first firing may follow only 5 ms later and would
    // otherwise run through unblocked.
    fired.release.reset();
    ASSERT_EQ(dog.StartTimer(0xFFFFFFFFul, 5, &OnFire, &fired), e_NoError);
    ASSERT_EQ(plat::wait(fired.entered, 10000), plat::kWaitObject0);
    std::atomic<bool> stopped{false};
    std::atomic<bool> callBackDoneAtStop{false};
    std::thread stopper([&] {
        dog.StopTimer();
        // Sampled right after StopTimer returns, to record whether the call-back had finished by
        // that moment.
        callBackDoneAtStop = fired.returned.load();
        stopped = true;
    });
    plat::sleep_ms(30);
    // The call-back is still held at release, so StopTimer must not have returned yet.
    EXPECT_FALSE(stopped.load());
    fired.release.set();
    stopper.join();
    EXPECT_TRUE(callBackDoneAtStop.load());
    const int calls = fired.tickle.load();
    plat::sleep_ms(40);
    EXPECT_EQ(fired.tickle.load(), calls);
}

TEST(WatchDog, DestroyingWhileTheCallBackRunsWaitsForIt) {
    EngineLogCapture capture(1);
    Owner owner;
    auto dog = std::make_unique<WatchDogC>("Video", owner.mutex);
    Fired fired;
    fired.release.reset();
    ASSERT_EQ(dog->StartTimer(0xFFFFFFFFul, 5, &OnFire, &fired), e_NoError);
    ASSERT_EQ(plat::wait(fired.entered, 10000), plat::kWaitObject0);
    // Another thread has to set release, because dog.reset() blocks this one until the call-back
    // has ended.
    std::thread releaser([&] {
        plat::sleep_ms(30);
        fired.release.set();
    });
    dog.reset();
    EXPECT_TRUE(fired.returned.load());
    EXPECT_FALSE(fired.inside.load());
    releaser.join();
}

TEST(WatchDog, StoppingWhileHoldingTheOwnersMutexNeverDeadlocks) {
    EngineLogCapture capture(1);
    Owner owner;
    WatchDogC dog("Spinner", owner.mutex);
    Fired fired;
    ASSERT_EQ(dog.StartTimer(0xFFFFFFFFul, 5, &OnFire, &fired), e_NoError);
    std::atomic<bool> done{false};
    std::thread holder([&] {
        // Held across StopTimer: if the stop waited for a call-back that itself waits for this
        // mutex, neither would go on.
        CriticalSectionC lock(owner.mutex, 0xFFFFFFFFul);
        ASSERT_TRUE(lock.IsGood());
        plat::sleep_ms(40); // the timer is due meanwhile and waits for the mutex
        dog.StopTimer();
        done = true;
    });
    // A bounded wait instead of a plain join turns a deadlock into a failed expectation after 10
    // s.
    const bool finished = WaitFor([&] { return done.load(); });
    EXPECT_TRUE(finished);
    // Joining a stuck thread would hang the test, and destroying a std::thread that is still
    // joinable ends the process, hence the detach.
    if (finished)
        holder.join();
    else
        holder.detach();
    const int calls = fired.tickle.load();
    plat::sleep_ms(30);
    EXPECT_EQ(fired.tickle.load(), calls);
}
