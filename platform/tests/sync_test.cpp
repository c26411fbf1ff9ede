/*
 * Checks the waitable objects (events, mutexes, semaphores and threads) through the shared wait
 * calls, then clocks, error texts and message boxes. A wait both reports and takes: success uses
 * up an auto-reset event or a semaphore count, or adds a level of mutex ownership, so the order of
 * waits in a test decides what later ones see. Zero time-outs probe a state without blocking.
 * Threads are waited for before their exit codes are read. The message box handler is process-wide
 * and is put back by the test that sets it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "platform/thread.h"

using namespace plat;

TEST(Event, ManualResetStaysSetAutoResetReleasesOne) {
    // The first argument selects manual reset, the second the initial state.
    Event manual(true, true);
    EXPECT_EQ(wait(manual, 0), kWaitObject0);
    EXPECT_EQ(wait(manual, 0), kWaitObject0);
    manual.reset();
    EXPECT_EQ(wait(manual, 10), kWaitTimeout);

    Event autoev(false, true);
    EXPECT_EQ(wait(autoev, 0), kWaitObject0);
    // The wait before this one consumed the auto-reset event.
    EXPECT_EQ(wait(autoev, 0), kWaitTimeout);
}

TEST(Event, WakesWaiterInOtherThread) {
    Event ev(false, false);
    // A waiter that times out ends with 1, so the exit code tells a real wake-up from a late one.
    auto t = start_thread([&] { return wait(ev, 5000) == kWaitObject0 ? 7u : 1u; }, "waiter");
    ASSERT_TRUE(t);
    // Gives the waiter time to block first. The result holds in either order, since the event
    // stays set until a wait takes it.
    sleep_ms(20);
    ev.set();
    ASSERT_EQ(wait(*t, 5000), kWaitObject0);
    EXPECT_EQ(t->exit_code(), 7u);
}

TEST(Mutex, RecursiveForOwnerAndExclusiveForOthers) {
    Mutex m;
    ASSERT_EQ(wait(m, 0), kWaitObject0);
    ASSERT_EQ(wait(m, 0), kWaitObject0);
    EXPECT_EQ(m.recursion(), 2u);
    // 99 is a marker that shows if the thread never stored its result.
    std::atomic<uint32_t> other{99};
    auto t = start_thread([&] {
        // The time-out has to be 0: this thread cannot get the mutex while the main thread holds
        // it and waits for the thread to end.
        other = wait(m, 0);
        return 0u;
    });
    wait(*t, kInfinite);
    EXPECT_EQ(other.load(), kWaitTimeout);
    EXPECT_TRUE(m.release());
    EXPECT_TRUE(m.release());
    // Two waits took the mutex twice, so two releases free it and the third finds no owner.
    EXPECT_FALSE(m.release());
    EXPECT_EQ(last_error(), static_cast<uint32_t>(kErrNotOwner));
}

TEST(Mutex, HandedOverAsAbandonedWhenOwnerEnds) {
    Mutex m;
    // The thread takes the mutex and ends without releasing it.
    auto t = start_thread([&] { return wait(m, 0); });
    wait(*t, kInfinite);
    EXPECT_EQ(t->exit_code(), kWaitObject0);
    // An abandoned result still grants ownership, so it needs a release like any other.
    EXPECT_EQ(wait(m, 1000), kWaitAbandoned0);
    EXPECT_TRUE(m.release());
    EXPECT_EQ(wait(m, 0), kWaitObject0); // no longer abandoned
    m.release();
}

// A thread-local that is slow to go: a thread that ends spends a while in
// its thread-local destructors.
struct SlowToGo {
    // Keeps the delay to the one thread that sets it; others end without sleeping.
    bool used = false;
    ~SlowToGo() {
        if (used) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};
thread_local SlowToGo t_slow_to_go;

// The thread is seen to end only once its mutex is handed over: the waiter
// that saw it end takes the mutex at once, abandoned.
TEST(Mutex, AbandonedBeforeTheOwnersEndIsSeen) {
    Mutex m;
    auto t = start_thread([&] {
        const uint32_t r = wait(m, 0);
        t_slow_to_go.used = true; // destroyed before the mutexes' own exit hook
        return r;
    });
    ASSERT_EQ(wait(*t, 5000), kWaitObject0);
    EXPECT_EQ(t->exit_code(), kWaitObject0);
    // The zero time-out is the test: were the thread's end seen before the hand-over, the mutex
    // would still be owned during the 300 ms and this wait would time out.
    EXPECT_EQ(wait(m, 0), kWaitAbandoned0);
    EXPECT_TRUE(m.release());
}

TEST(Semaphore, CountsAndRefusesBeyondMaximum) {
    Semaphore s(1, 2);
    EXPECT_EQ(wait(s, 0), kWaitObject0);
    EXPECT_EQ(wait(s, 0), kWaitTimeout);
    long prev = -1;
    // `prev` receives the count before the release. 0 + 2 reaches the maximum of 2, so one more is
    // refused.
    EXPECT_TRUE(s.release(2, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_FALSE(s.release(1));
    EXPECT_EQ(last_error(), static_cast<uint32_t>(kErrTooManyPosts));
}

TEST(WaitMultiple, AnyReturnsFirstReadyAllTakesEveryObject) {
    Event a(true, false), b(false, true);
    Semaphore s(1, 1);
    // Only `b`, at index 1, is ready. The wait consumes it, which is why the same call then times
    // out.
    EXPECT_EQ(wait_multiple({&a, &b}, false, 0), kWaitObject0 + 1);
    EXPECT_EQ(wait_multiple({&a, &b}, false, 10), kWaitTimeout);
    b.set();
    EXPECT_EQ(wait_multiple({&b, &s}, true, 0), kWaitObject0);
    EXPECT_FALSE(b.is_set());
    EXPECT_EQ(s.count(), 0);
    // All: one missing object takes nothing.
    b.set();
    EXPECT_EQ(wait_multiple({&b, &s}, true, 10), kWaitTimeout);
    EXPECT_TRUE(b.is_set());
    EXPECT_EQ(wait_multiple(std::span<Waitable* const>(), false, 0), kWaitFailed);
}

TEST(Thread, NamePriorityAndExitCode) {
    std::string seen;
    auto t = start_thread(
        [&] {
            seen = current_thread_name();
            // Below normal is -1, so the exit code becomes 99; the offset keeps it from going
            // negative.
            return static_cast<uint32_t>(current_thread_priority() + 100);
        },
        "worker-1", kThreadPriorityBelowNormal);
    ASSERT_EQ(wait(*t, 5000), kWaitObject0);
    EXPECT_EQ(seen, "worker-1");
    EXPECT_EQ(t->exit_code(), 99u);
    EXPECT_FALSE(t->running());
    // Raising may be refused by the system; the request is still kept.
    EXPECT_TRUE(t->set_priority(kThreadPriorityHighest));
    EXPECT_EQ(t->priority(), kThreadPriorityHighest);
    EXPECT_FALSE(t->set_priority(99));
}

TEST(Clock, FileTimeRoundTripAndKnownDates) {
    // The third field is the weekday, wrongly 0 here: the conversion must ignore it and work out
    // Friday from the date.
    SystemTime st{2006, 3, 0, 3, 14, 3, 7, 45};
    FileTime ft = 0;
    ASSERT_TRUE(system_time_to_file_time(st, ft));
    SystemTime back;
    ASSERT_TRUE(file_time_to_system_time(ft, back));
    EXPECT_EQ(back.wYear, 2006);
    EXPECT_EQ(back.wMonth, 3);
    EXPECT_EQ(back.wDay, 3);
    EXPECT_EQ(back.wDayOfWeek, 5); // a Friday
    EXPECT_EQ(back.wHour, 14);
    EXPECT_EQ(back.wMilliseconds, 45);
    // File times count 100 ns steps from 1601; 1970 lies 11644473600 seconds later.
    EXPECT_EQ(file_time_from_unix(0), 116444736000000000ULL);
    SystemTime bad{2006, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(system_time_to_file_time(bad, ft));
    // The tick count runs with the monotonic clock: compared between readings
    // of it, not against a fixed time.
    using std::chrono::steady_clock;
    const auto before = steady_clock::now();
    const uint32_t t0 = tick_count();
    const auto afterFirst = steady_clock::now();
    sleep_ms(15);
    const auto beforeLast = steady_clock::now();
    const uint32_t t1 = tick_count();
    const auto after = steady_clock::now();
    auto ms = [](steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The unsigned difference stays right when the 32-bit count wraps. The inner pair of clock
    // readings gives the least time that can have passed, the outer pair the most, and the small
    // allowances cover rounding to whole milliseconds.
    EXPECT_GE(int64_t{t1 - t0} + 1, ms(beforeLast - afterFirst));
    EXPECT_LE(int64_t{t1 - t0}, ms(after - before) + 2);
}

TEST(Errors, ErrnoMappingAndMessages) {
    EXPECT_EQ(from_errno(ENOENT), 2u);
    EXPECT_EQ(from_errno(EACCES), 5u);
    EXPECT_EQ(from_errno(EEXIST), 183u);
    std::string text;
    ASSERT_TRUE(error_message(5, text));
    EXPECT_EQ(text, "Access is denied.\r\n");
    EXPECT_FALSE(error_message(0x7FFF0000u, text));
}

TEST(Notify, WithoutHandlerReturnsDefaultButton) {
    EXPECT_EQ(message_box("x", "t", kMbOk), kIdOk);
    EXPECT_EQ(message_box("x", "t", kMbYesNo | kMbDefButton2), kIdNo);
    EXPECT_FALSE(has_message_box_handler());
    // The earlier handler, here none, is returned so that it can be put back.
    auto prev = set_message_box_handler(
        [](const std::string&, const std::string&, unsigned) { return kIdRetry; });
    EXPECT_TRUE(has_message_box_handler());
    EXPECT_EQ(message_box("x", "t", kMbRetryCancel), kIdRetry);
    set_message_box_handler(prev);
    EXPECT_FALSE(has_message_box_handler());
}

TEST(Errors, SocketErrorsHaveTexts) {
    std::string text;
    for (uint32_t code : {10035u, 10054u, 10061u})
        EXPECT_TRUE(error_message(code, text)) << code;
    ASSERT_TRUE(error_message(10061, text));
    EXPECT_EQ(text,
              "No connection could be made because the target machine actively refused it.\r\n");
}
