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
#include <vector>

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
    // The start of an open: the new values replace those of an earlier open
    // that was not closed. The earlier objects are not closed: they stay
    // held for the life of the process, as the handles of a replaced open
    // do, so a process that was the pool's only holder keeps the pool and
    // the messages waiting in it for other ids.
    void Replace(const Link& link) {
        std::lock_guard<std::mutex> g(lock_);
        if (link_.mapping || link_.mutex || link_.event) replaced_.push_back(link_);
        link_ = link;
    }
    void StoreError(uint32_t e) { os_error_.store(static_cast<int>(e)); }
    void StoreLastError() { StoreError(plat::last_error()); }
    int OsError() const { return os_error_.load(); }

private:
    std::mutex lock_;
    Link link_;
    std::vector<Link> replaced_;
    std::atomic<int> os_error_{0};
};

// The answer of an operation that finds the pool closed: its wait would
// fail on the invalid handle, and that error is recorded as at any failing
// wait. 2014.
inline KxErrors::KxErrorT ClosedPool(LinkState& state) {
    state.StoreError(plat::kErrInvalidHandle);
    return KxErrors::KxErrorT(2014);
}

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

// What the check of a pool after a dead holder found: whether the list was
// rebuilt, and the header as the dead holder left it.
struct RepairT {
    bool repaired = false;
    unsigned count = 0;
    unsigned first = 0;
    unsigned last = 0;
};

// Called by both generations each time they have taken the pool's mutex,
// with the wait's result, before they use the pool. When the mutex came
// abandoned, the pool is checked and, unless sound, repaired (Repair), and
// the event is set when messages lie in the pool and reset when none do.
// Otherwise nothing happens. The caller logs a repair in its own way.
RepairT CheckAbandoned(const Link& link, uint32_t waitResult);

// The queue's pauses of 100 ms (a send on a full pool, a receive that found
// nothing, the older receive's polling sleeps). Tests shorten them; the
// waits for the event and the mutex keep their lengths.
void SetPauseMs(uint32_t ms);
uint32_t PauseMs();
// Sleeps `ms` and counts the pause.
void Pause(uint32_t ms);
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
    // Sleeps for the smaller of the pause (100 ms) and the time left, and
    // subtracts the pause.
    void Pause() {
        const uint32_t step = PauseMs();
        const uint32_t ms = Infinite() || left_ > step ? step : left_;
        KxCommsPoolNS::Pause(ms);
        if (!Infinite()) left_ -= ms;
    }

private:
    uint32_t left_;
};

} // namespace KxCommsPoolNS
