#pragma once
// Periodic and one-shot timers in the form the engine code was written
// against (a timer id, a period, a resolution and a procedure called on the
// timer thread), the high-resolution performance counter and the processor's
// time-stamp counter.
//
// Timers: every procedure of the process runs on one timer thread, started
// by the first timer and kept for the life of the process, so two procedures
// never run at the same time. A periodic timer is due at start + k * period;
// a tick that is missed because a procedure ran long is dropped, never
// delivered twice. The resolution is kept with the timer (it is the lateness
// the caller accepts); the thread fires as close to the due time as it can.
//
// Killing: kill_timer removes the timer at once. When its procedure is
// running on the timer thread at that moment and the caller is another
// thread, kill_timer sets the procedure's kill signal and waits until the
// procedure has returned; after kill_timer returns the procedure is never
// called again for that id. Called on the timer thread itself (from inside a
// procedure) it does not wait. A procedure that blocks (for example on a lock
// that the killing thread holds) waits on its kill signal as well and gives
// up when it is set.
//
// Lock order: the timer service's own lock is never held while a procedure
// runs.
#include <cstdint>

#include "platform/sync.h"

namespace plat {

// (timer id, message (always 0), user value, two further values (0)).
using TimerProc = void (*)(uint32_t id, uint32_t message, uintptr_t user, uintptr_t dw1,
                           uintptr_t dw2);

enum : uint32_t {
    kTimerOneShot = 0,
    kTimerPeriodic = 1,
};

// Starts a timer; returns its id (never 0, never reused in the process), or
// 0 with the last error 87 for a zero period or a null procedure.
uint32_t set_timer(uint32_t period_ms, uint32_t resolution_ms, TimerProc proc, uintptr_t user,
                   uint32_t kind = kTimerPeriodic);
// Stops a timer (see the header comment). False with the last error 87 for
// an id that is not running.
bool kill_timer(uint32_t id);
// The period and resolution a running timer was given; false when the id is
// not running.
bool timer_settings(uint32_t id, uint32_t& period_ms, uint32_t& resolution_ms);
// The kill signal of the procedure running on the calling thread: set when
// its timer is killed while it runs. Null on any thread but the timer thread
// outside a procedure.
Waitable* timer_kill_signal();
// True when the calling thread is the timer thread.
bool on_timer_thread();

// The high-resolution counter and its ticks per second.
int64_t performance_counter() noexcept;
int64_t performance_frequency() noexcept;
// The processor's time-stamp counter (a monotonic nanosecond count where the
// processor has none).
uint64_t read_time_stamp_counter() noexcept;

} // namespace plat
