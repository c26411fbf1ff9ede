#pragma once
// The process side of the message queue: the comms id and the handles of
// the three named objects, kept once per generation of the queue functions.
//
// Open and close replace the values; every operation works on a copy taken
// under a small lock, so a close on one thread cannot pull the pool from
// under an operation still running on another (that operation ends with the
// objects it started with, and the next one sees the close).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "KxCommsPool.h"
#include "KxErrors.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/sync.h"

namespace KxCommsPoolNS {

struct Link {
    uint16_t id = 0;
    std::shared_ptr<plat::NamedMutex> mutex;
    std::shared_ptr<plat::NamedEvent> event;
    std::shared_ptr<plat::NamedMapping> mapping;
    // This process's wake-up (null without wake-ups) and the pool's room
    // wake-up (see below).
    std::shared_ptr<plat::NamedMapping> wake;
    std::shared_ptr<plat::NamedMapping> room;
    PoolT* pool() const { return mapping ? static_cast<PoolT*>(mapping->data()) : nullptr; }
};

class LinkState {
public:
    Link Get() {
        std::lock_guard<std::mutex> g(lock_);
        return link_;
    }
    void Set(const Link& link) {
        std::lock_guard<std::mutex> g(lock_);
        link_ = link;
    }
    void StoreError(uint32_t e) { os_error_.store(static_cast<int>(e)); }
    void StoreLastError() { StoreError(plat::last_error()); }
    int OsError() const { return os_error_.load(); }

private:
    std::mutex lock_;
    Link link_;
    std::atomic<int> os_error_{0};
};

// The steps of an open once the mutex is held: the event, the mapping and
// the pool's magic; a new pool is set up. 0 (with `joined` telling whether
// the pool existed before), 2011, 2012 or 2002. What was made stays in
// `link` for the caller to close; each step's system error is stored.
KxErrors::KxErrorT OpenEventAndPool(Link& link, LinkState& state, bool& joined);

// A wait result that counts an abandoned mutex (its holder died) as taken.
inline bool Acquired(uint32_t r) {
    return r < plat::kWaitAbandoned0 + plat::kMaximumWaitObjects && r != plat::kWaitTimeout;
}

// A wait result that took a mutex whose holder died.
inline bool Abandoned(uint32_t r) {
    return r >= plat::kWaitAbandoned0 && r < plat::kWaitAbandoned0 + plat::kMaximumWaitObjects;
}

// Called by both generations each time they have taken the pool's mutex,
// before they use the pool. When the mutex came abandoned (its holder died,
// perhaps half-way through a change) the pool is checked and repaired
// (Repair) and the event set when messages wait, reset when none do. A list
// head on a free slot, whoever finds it, leads to the same check. A sound
// pool is left as it is; a repair logs one line.
void CheckPool(const Link& link, bool abandoned);

// Wake-ups. Beside the pool's three objects, a receiver of this build holds
// a wake-up of its own id: the named mapping "Vandrel_Comms_Wake_<id>" (id in
// decimal), private to the user as the others are, whose first 32 bits are
// an auto-reset wake word (platform/wake_word.h). A sender sets the
// destination's word, when the receiver holds one, once it has posted the
// message and released the mutex; a receiver that found nothing waits on its
// word for at most the pause instead of sleeping, then looks again. A sender
// that found the pool full waits the same way on the manual-reset word of
// "Vandrel_Comms_Room", which it clears under the mutex and which whoever
// frees a slot of a full pool sets. Peers that know nothing of these objects
// never touch them and poll as they always did; the objects vanish with
// their last holder like the others, and a word has no owner, so a process
// killed while waiting or waking blocks nobody. Nothing of the pool changes.
constexpr const char* kWakePrefix = "Vandrel_Comms_Wake_";
constexpr const char* kRoomName = "Vandrel_Comms_Room";
std::string WakeName(uint16_t id);
inline uint32_t* WakeWord(const std::shared_ptr<plat::NamedMapping>& m) {
    return m ? static_cast<uint32_t*>(m->data()) : nullptr;
}
// Makes the link's own wake-up and the room wake-up (when wake-ups are on),
// and forgets the wake-ups of other ids that this process holds.
void OpenWakeUps(Link& link);
// Lets go of the link's wake-ups and those of other ids held.
void CloseWakeUps(Link& link);
// Sets the wake-up of `dest` when a receiver holds one (not for id 0).
void WakeReceiver(uint16_t dest);
// Wakes every destination of the messages that wait in the pool (mutex held).
void WakeAllListed(const PoolT& pool);
// Processes that take no part in wake-ups behave as builds without them: no
// wake-up of their own, none set for others. Off by default, so that every
// pause of the queue is the plain 100 ms sleep and the pool's own objects are
// all a process uses; SetWakeUps(true) makes a process take part.
void SetWakeUps(bool on);
bool WakeUps();
// Called by a send between posting and waking its destination (tests only).
void SetWakeHook(void (*hook)(uint16_t dest));
// The number of pauses that a wake-up ended early.
uint64_t WakeCount();

// Notes whether the pool is full when taken; Freed tells after a change
// whether a slot of a full pool was freed, so that the room wake-up is due.
struct RoomWatch {
    explicit RoomWatch(const PoolT* pool) : full(pool && pool->nMessages >= kSlots) {}
    bool Freed(const PoolT* pool) const { return full && pool && pool->nMessages < kSlots; }
    bool full;
};
// Sets the room wake-up, when `freed`, after the mutex was released.
void WakeRoom(const Link& link, bool freed);
// Clears the room wake-up (mutex held, the pool found full).
void ClearRoom(const Link& link);

// The queue's pauses of 100 ms (a send on a full pool, a receive that found
// nothing, the older receive's polling sleeps). Tests shorten them; the
// waits for the event and the mutex keep their lengths.
void SetPauseMs(uint32_t ms);
uint32_t PauseMs();
// What a pause may wait on instead of sleeping: an auto-reset wake word
// (taken when set) or a manual-reset one (left set).
struct WakeT {
    uint32_t* word = nullptr;
    bool manual = false;
};
// Sleeps `ms` and counts the pause; with a wake word, waits on it for `ms`
// instead (`woken` tells whether it was set). Returns the milliseconds spent.
uint32_t Pause(uint32_t ms, WakeT wake = {}, bool* woken = nullptr);
// The number of pauses this process has made.
uint64_t PauseCount();

// The time left of an operation with a time-out.
class Remaining {
public:
    explicit Remaining(uint32_t ms) : left_(ms) {}
    uint32_t Left() const { return left_; }
    bool Infinite() const { return left_ == plat::kInfinite; }
    bool None() const { return left_ == 0; }
    // Subtracts the time since `start` (a tick count), at most what is left.
    void AfterWait(uint32_t start) {
        if (Infinite()) return;
        const uint32_t spent = plat::tick_count() - start;
        left_ = spent >= left_ ? 0 : left_ - spent;
    }
    // Sleeps for the smaller of the pause (100 ms) and the time left, or
    // waits that long on `wake`, and subtracts the time spent.
    void Pause(WakeT wake = {}) {
        const uint32_t step = PauseMs();
        const uint32_t ms = Infinite() || left_ > step ? step : left_;
        const uint32_t spent = KxCommsPoolNS::Pause(ms, wake);
        if (!Infinite()) left_ -= spent < ms ? spent : ms;
    }

private:
    uint32_t left_;
};

} // namespace KxCommsPoolNS
