#pragma once
// Waitable objects of one process with the semantics the system relies on:
// events (manual or auto reset), recursive mutexes that are handed over as
// abandoned when their owning thread ends, counting semaphores, and waits with
// millisecond time-outs on one object or on several (any or all).
//
// All state of these objects is guarded by one process-wide lock; a waiting
// thread registers itself with each object it waits on and is woken when one
// of them changes. An object must outlive every wait on it (share it with
// std::shared_ptr where threads may still wait on it).
//
// Objects shared between processes (platform/named.h) belong to a
// SharedDomain: their state lies in shared memory under the domain's own
// lock, and every change of any of them moves the domain's generation counter
// on and wakes its sleepers in every process. A wait whose set holds such an
// object runs the same any/all rules with both locks held (this process's
// first, then the domain's) and sleeps on the domain's counter instead of a
// condition variable; the in-process objects of that set wake it by moving
// the counter on too. So one wait covers events, mutexes, semaphores and
// thread handles of this process together with named objects. All named
// objects of one wait must share one domain (one runtime folder). Such a wait
// also wakes at least every 100 ms, so that a named mutex whose holder process
// died is noticed and handed over as abandoned.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/clock.h"

namespace plat {

enum : uint32_t {
    kWaitObject0 = 0,
    kWaitAbandoned0 = 0x80,
    kWaitTimeout = 258,
    kWaitFailed = 0xFFFFFFFFu,
};

// At most this many objects in one wait.
constexpr std::size_t kMaximumWaitObjects = 64;

struct Waiter;

// The lock and wake-up channel of objects that live outside this process.
class SharedDomain {
public:
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Changes with every change of any object of the domain; read it with the
    // domain locked.
    virtual uint32_t generation() const = 0;
    // Sleeps until the counter differs from `seen`, a wake arrives or `ms`
    // passed (spurious returns are allowed).
    virtual void wait_change(uint32_t seen, uint32_t ms) = 0;
    // Moves the counter on and wakes every sleeper of the domain.
    virtual void notify() = 0;

protected:
    ~SharedDomain() = default;
};

class Waitable {
public:
    Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable();

protected:
    friend struct WaitEngine;
    // Both are called with the process-wide lock held. `self` identifies the
    // waiting thread.
    virtual bool ready_for(uint64_t self) const = 0;
    // Takes the object (resets an auto-reset event, counts a semaphore down,
    // owns a mutex). Returns true when a mutex was taken over as abandoned.
    virtual bool take(uint64_t self) = 0;
    // The domain of an object shared between processes; null for objects of
    // this process. ready_for and take of a shared object are called with its
    // domain locked as well.
    virtual SharedDomain* shared_domain() const { return nullptr; }
    // Wakes every thread waiting on this object; lock held.
    void wake_waiters();
    // Runs `change` under the process-wide lock, then wakes the waiters.
    void change_and_wake(void (*change)(Waitable&, void*), void* arg);

private:
    std::vector<Waiter*> waiters_;
};

class Event : public Waitable {
public:
    Event(bool manual_reset, bool initially_set);
    void set();
    void reset();
    bool is_set() const;
    bool manual_reset() const { return manual_; }

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;

private:
    bool manual_;
    bool signaled_;
};

class Mutex : public Waitable {
public:
    explicit Mutex(bool initially_owned = false);
    ~Mutex() override;
    // Releases one level of ownership; false (last error 288) when the caller
    // does not own it.
    bool release();
    bool owned_by_caller() const;
    // Owner thread identifier (current_thread_id numbering), 0 when free.
    uint32_t owner_thread_id() const;
    unsigned recursion() const;

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;

private:
    friend struct WaitEngine;
    uint64_t owner_ = 0; // thread serial, 0 when free
    uint32_t owner_tid_ = 0;
    unsigned count_ = 0;
    bool abandoned_ = false;
};

class Semaphore : public Waitable {
public:
    Semaphore(long initial, long maximum);
    // Adds count; false (last error 298) when the maximum would be exceeded.
    bool release(long count = 1, long* previous = nullptr);
    long count() const;

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;

private:
    long count_;
    long max_;
};

// Waits for one object. Returns kWaitObject0, kWaitAbandoned0 (a mutex whose
// owner ended) or kWaitTimeout; ms may be kInfinite.
uint32_t wait(Waitable& object, uint32_t ms);
// Waits for any or all of the objects. Returns kWaitObject0 + index (the first
// ready object for any; 0 for all), kWaitAbandoned0 + index, kWaitTimeout, or
// kWaitFailed (last error 87) for an empty or oversized set.
uint32_t wait_multiple(std::span<Waitable* const> objects, bool wait_all, uint32_t ms);
inline uint32_t wait_multiple(std::initializer_list<Waitable*> objects, bool wait_all,
                              uint32_t ms) {
    return wait_multiple(std::span<Waitable* const>(objects.begin(), objects.size()), wait_all, ms);
}

// A serial number of the calling thread, never reused in the process.
uint64_t thread_serial() noexcept;

} // namespace plat
