// The timer service: one thread, a table of timers keyed by id, and the
// record of the procedure that is running (its id and kill signal).
//
// The service lock guards the table and the running record; it is released
// while a procedure runs. kill_timer waits on `done` until the running
// record no longer names its id.
#include "platform/timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/error.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// resolution_ms is kept for settings() to report; the loop schedules by due alone, an absolute
// time on the steady clock.
struct Timer {
    uint32_t period_ms;
    uint32_t resolution_ms;
    TimerProc proc;
    uintptr_t user;
    uint32_t kind;
    Clock::time_point due;
};

// Set once by loop(), so kill() can tell a call made from inside a procedure from one made by
// another thread.
thread_local bool t_on_timer_thread = false;

class TimerService {
public:
    uint32_t add(uint32_t period, uint32_t resolution, TimerProc proc, uintptr_t user,
                 uint32_t kind) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!started_) {
            std::thread(&TimerService::loop, this).detach();
            started_ = true;
        }
        // Counting starts at 1, which leaves 0 free to mean failure in set_timer() and "nothing
        // running" in running_.
        const uint32_t id = ++last_id_;
        timers_.emplace(id, Timer{period, resolution, proc, user, kind,
                                  Clock::now() + std::chrono::milliseconds(period)});
        // The thread may be asleep until a later due time; waking it makes it choose the earliest
        // timer again.
        wake_.notify_all();
        return id;
    }

    bool kill(uint32_t id) {
        std::unique_lock<std::mutex> guard(lock_);
        bool found = timers_.erase(id) != 0;
        // A running one-shot has already left the table, so only running_ can still find it here.
        if (running_ == id && id != 0) {
            found = true;
            kill_signal_.set();
            // The signal is set before the wait so that a procedure watching it can end early. On
            // the timer thread the wait is skipped: the procedure would be waiting for its own
            // return.
            if (!t_on_timer_thread) done_.wait(guard, [&] { return running_ != id; });
        }
        wake_.notify_all();
        return found;
    }

    bool settings(uint32_t id, uint32_t& period, uint32_t& resolution) {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = timers_.find(id);
        if (found == timers_.end()) return false;
        period = found->second.period_ms;
        resolution = found->second.resolution_ms;
        return true;
    }

    // The thread test comes first, so other threads get null without reading running_. The timer
    // thread is its only writer, which is why no lock is taken here.
    Waitable* kill_signal() { return t_on_timer_thread && running_ != 0 ? &kill_signal_ : nullptr; }

private:
    void loop() {
        t_on_timer_thread = true;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (timers_.empty()) {
                wake_.wait(guard);
                continue;
            }
            auto next = timers_.begin();
            // A linear search for the earliest due time; the strict comparison lets the lowest id
            // win a tie.
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->second.due < next->second.due) next = it;
            const Clock::time_point now = Clock::now();
            if (next->second.due > now) {
                // A copy: the entry may be erased while the thread sleeps.
                const Clock::time_point due = next->second.due;
                // After a wake-up or a timeout the search starts over, because the table may have
                // changed while the lock was released.
                wake_.wait_until(guard, due);
                continue;
            }
            // Copied out because the entry may be gone before or during the call, which runs
            // without the lock.
            const uint32_t id = next->first;
            const TimerProc proc = next->second.proc;
            const uintptr_t user = next->second.user;
            if (next->second.kind == kTimerPeriodic) {
                // The next due time is set before the procedure runs and stays on the original
                // grid. With a period of 10, due 100 and now 135, due steps to 140 and the
                // procedure runs once.
                const auto period = std::chrono::milliseconds(next->second.period_ms);
                // Ticks missed while an earlier procedure ran are dropped.
                while (next->second.due <= now)
                    next->second.due += period;
            } else {
                timers_.erase(next);
            }
            // Set under the same lock hold that chose the timer, so kill() finds it in the table
            // or in running_. The reset clears a signal left by an earlier kill.
            running_ = id;
            kill_signal_.reset();
            guard.unlock();
            proc(id, 0, user, 0, 0);
            guard.lock();
            running_ = 0;
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::map<uint32_t, Timer> timers_;
    uint32_t last_id_ = 0;
    uint32_t running_ = 0;
    Event kill_signal_{true, false};
    bool started_ = false;
};

// Never destroyed: the detached timer thread may outlive static objects.
TimerService& Service() {
    static TimerService* service = new TimerService;
    return *service;
}

} // namespace

uint32_t set_timer(uint32_t period_ms, uint32_t resolution_ms, TimerProc proc, uintptr_t user,
                   uint32_t kind) {
    // A zero period must be refused: the catch-up loop for periodic timers would never move past
    // the current time.
    if (period_ms == 0 || proc == nullptr || (kind != kTimerOneShot && kind != kTimerPeriodic)) {
        set_last_error(kErrInvalidParameter);
        return 0;
    }
    return Service().add(period_ms, resolution_ms, proc, user, kind);
}

// Fails for a one-shot whose procedure has already returned, since neither the table nor the
// running record knows it any more.
bool kill_timer(uint32_t id) {
    if (id == 0 || !Service().kill(id)) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    return true;
}

bool timer_settings(uint32_t id, uint32_t& period_ms, uint32_t& resolution_ms) {
    return Service().settings(id, period_ms, resolution_ms);
}

Waitable* timer_kill_signal() {
    return Service().kill_signal();
}

bool on_timer_thread() {
    return t_on_timer_thread;
}

// Counts nanoseconds, matching performance_frequency(): a difference of 2,500,000 divided by
// 1,000,000,000 is 2.5 ms.
int64_t performance_counter() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

int64_t performance_frequency() noexcept {
    return 1000000000LL;
}

// On x86 this is the processor's own counter, so performance_frequency() does not give its rate.
uint64_t read_time_stamp_counter() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(performance_counter());
#endif
}

} // namespace plat
