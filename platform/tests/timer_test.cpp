// Periodic timers: firing on the one timer thread, killing (also while the
// procedure runs and from inside it), the kill signal, and the counters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

// Waits (bounded) until pred holds.
template <typename Pred> bool WaitFor(Pred pred, uint32_t ms = 10000) {
    // The 64-bit count keeps the deadline from wrapping. The predicate is tried before the clock,
    // so a condition that already holds succeeds at once.
    const uint64_t end = plat::tick_count64() + ms;
    while (!pred()) {
        if (plat::tick_count64() > end) return false;
        plat::sleep_ms(1);
    }
    return true;
}

// Shared between the timer thread and the test. `on_timer_thread` starts true and is only ever
// cleared, so a single call on another thread is enough to fail the check.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<bool> on_timer_thread{true};
    std::atomic<uint32_t> last_id{0};
};

// `user` carries the address of a Counter, which has to outlive the timer.
void Count(uint32_t id, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
    auto* c = reinterpret_cast<Counter*>(user);
    c->last_id = id;
    if (!plat::on_timer_thread()) c->on_timer_thread = false;
    // Counted last: a test that sees the new count also sees the id and thread flag stored by that
    // call.
    ++c->calls;
}

} // namespace

TEST(Timer, PeriodicFiresRepeatedlyOnTheTimerThreadUntilKilled) {
    Counter counter;
    const uint32_t id = plat::set_timer(5, 1000, &Count, reinterpret_cast<uintptr_t>(&counter));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return counter.calls.load() >= 3; }));
    EXPECT_TRUE(counter.on_timer_thread.load());
    EXPECT_EQ(counter.last_id.load(), id);
    ASSERT_TRUE(plat::kill_timer(id));
    // The count can be read right after the kill because no call is running or still to come. The
    // 30 ms that follow span six periods of 5 ms.
    const int after = counter.calls.load();
    plat::sleep_ms(30);
    EXPECT_EQ(counter.calls.load(), after);
    EXPECT_FALSE(plat::kill_timer(id));
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidParameter);
}

TEST(Timer, OneShotFiresOnce) {
    Counter counter;
    const uint32_t id = plat::set_timer(2, 1000, &Count, reinterpret_cast<uintptr_t>(&counter),
                                        plat::kTimerOneShot);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return counter.calls.load() == 1; }));
    // Ten periods of 2 ms, in which a periodic timer would have fired again.
    plat::sleep_ms(20);
    EXPECT_EQ(counter.calls.load(), 1);
}

TEST(Timer, SettingsAreKeptAndBadRequestsRefused) {
    Counter counter;
    // Id 0 means failure; a period of 0 and a missing procedure are both refused.
    EXPECT_EQ(plat::set_timer(0, 1000, &Count, 0), 0u);
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidParameter);
    EXPECT_EQ(plat::set_timer(10, 1000, nullptr, 0), 0u);
    // A period of 30 seconds keeps the timer from firing while its settings are read.
    const uint32_t id = plat::set_timer(30000, 3000, &Count, reinterpret_cast<uintptr_t>(&counter));
    uint32_t period = 0, resolution = 0;
    ASSERT_TRUE(plat::timer_settings(id, period, resolution));
    EXPECT_EQ(period, 30000u);
    EXPECT_EQ(resolution, 3000u);
    EXPECT_TRUE(plat::kill_timer(id));
    EXPECT_FALSE(plat::timer_settings(id, period, resolution));
    // The test thread is not inside a timer procedure, so there is no signal to hand out.
    EXPECT_EQ(plat::timer_kill_signal(), nullptr);
}

namespace {
// Both events are manual-reset and start unset: once set they stay so, whichever side comes first.
struct Blocker {
    plat::Event entered{true, false};
    plat::Event release{true, false};
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
};

void Block(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
    auto* b = reinterpret_cast<Blocker*>(user);
    // Later calls leave at once, so they neither block the timer thread nor clear `returned`.
    if (++b->calls > 1) return;
    b->returned = false;
    b->entered.set();
    plat::wait(b->release, 10000);
    b->returned = true;
}
} // namespace

TEST(Timer, KillWaitsForTheRunningProcedureAndNothingComesAfter) {
    Blocker blocker;
    const uint32_t id = plat::set_timer(2, 1000, &Block, reinterpret_cast<uintptr_t>(&blocker));
    ASSERT_EQ(plat::wait(blocker.entered, 10000), plat::kWaitObject0);
    // The release must come from another thread: kill_timer() blocks this one until Block returns,
    // so a release written after it would come too late.
    std::thread releaser([&] {
        plat::sleep_ms(20);
        blocker.release.set();
    });
    ASSERT_TRUE(plat::kill_timer(id));
    // True only if kill_timer() waited for the procedure to get past its wait.
    EXPECT_TRUE(blocker.returned.load());
    const int calls = blocker.calls.load();
    releaser.join();
    plat::sleep_ms(20);
    EXPECT_EQ(blocker.calls.load(), calls);
}

namespace {
struct LockedProc {
    plat::Mutex* mutex = nullptr;
    plat::Event entered{true, false};
    std::atomic<bool> gave_up{false};
    std::atomic<bool> got_lock{false};
};

// Takes a lock that the killer holds, watching the kill signal.
void TakeLock(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
    auto* p = reinterpret_cast<LockedProc*>(user);
    // Fetched inside the procedure, where the signal exists.
    plat::Waitable* killed = plat::timer_kill_signal();
    p->entered.set();
    // The mutex is index 0 and the signal index 1. Waiting on both lets the procedure give up when
    // its killer owns the lock.
    const uint32_t got = plat::wait_multiple({p->mutex, killed}, false, 10000);
    if (got == plat::kWaitObject0) {
        p->got_lock = true;
        p->mutex->release();
    } else if (got == plat::kWaitObject0 + 1) {
        p->gave_up = true;
    }
}
} // namespace

TEST(Timer, KillSignalReleasesAProcedureWaitingForTheKillersLock) {
    plat::Mutex mutex;
    LockedProc proc;
    proc.mutex = &mutex;
    ASSERT_EQ(plat::wait(mutex, 0), plat::kWaitObject0);
    const uint32_t id = plat::set_timer(2, 1000, &TakeLock, reinterpret_cast<uintptr_t>(&proc));
    ASSERT_EQ(plat::wait(proc.entered, 10000), plat::kWaitObject0);
    ASSERT_TRUE(plat::kill_timer(id)); // would deadlock without the kill signal
    EXPECT_TRUE(proc.gave_up.load());
    EXPECT_FALSE(proc.got_lock.load());
    mutex.release();
}

namespace {
struct SelfKill {
    std::atomic<uint32_t> id{0};
    std::atomic<int> calls{0};
    std::atomic<bool> killed{false};
};
// The killer is the running procedure itself, so this kill cannot wait for the procedure to
// finish.
void KillSelf(uint32_t id, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
    auto* s = reinterpret_cast<SelfKill*>(user);
    ++s->calls;
    // Uses the id passed in: the timer may fire before the test has stored the result of
    // set_timer() in `s->id`.
    s->killed = plat::kill_timer(id);
}
} // namespace

TEST(Timer, AProcedureMayKillItsOwnTimer) {
    SelfKill self;
    self.id = plat::set_timer(2, 1000, &KillSelf, reinterpret_cast<uintptr_t>(&self));
    ASSERT_TRUE(WaitFor([&] { return self.calls.load() >= 1; }));
    // A separate wait, because the call is counted before the kill has returned.
    ASSERT_TRUE(WaitFor([&] { return self.killed.load(); }));
    plat::sleep_ms(20);
    EXPECT_EQ(self.calls.load(), 1);
}

TEST(Counters, MoveForward) {
    // One count is one nanosecond.
    EXPECT_EQ(plat::performance_frequency(), 1000000000LL);
    const int64_t a = plat::performance_counter();
    const uint64_t t1 = plat::read_time_stamp_counter();
    plat::sleep_ms(2);
    EXPECT_GT(plat::performance_counter(), a);
    EXPECT_GT(plat::read_time_stamp_counter(), t1);
}
