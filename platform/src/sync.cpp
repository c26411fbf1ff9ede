/*
 * Implements waiting on events, mutexes, semaphores and finished threads, one at a time or several
 * together. A single process-wide lock guards the state of these objects, their waiter lists and
 * the table of owned mutexes, so a wait can test several objects and take them in one step. A wait
 * first tries to take what it asked for; failing that, it puts a Waiter on the objects' lists,
 * sleeps, and tries again after being woken. State changes that can satisfy a wait go through
 * wake_waiters. Mutexes still owned when a thread ends are freed and marked abandoned, which the
 * next taker learns from its wait result.
 */
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/error.h"
#include "platform/thread.h"
#include "thread_end.h"

namespace plat {

// One blocked wait. It lives on the waiting thread's stack, so it must leave the waiter lists
// before the wait returns.
struct Waiter {
    std::condition_variable cv;
    // Set under sync_lock before the notify; it lets the sleeper tell a real wake from a spurious
    // one.
    bool woken = false;
    // Set for a wait that sleeps on a shared domain instead of `cv`.
    SharedDomain* domain = nullptr;
};

namespace {
std::mutex& sync_lock() {
    static std::mutex* m = new std::mutex; // never destroyed: threads may outlive statics
    return *m;
}

// Mutexes owned by each thread, so that they are handed over as abandoned
// when the thread ends.
std::map<uint64_t, std::set<Mutex*>>& owned_mutexes() {
    // Keyed by thread_serial and guarded by sync_lock. Like the lock, it is never destroyed, since
    // a thread may still end after statics are gone.
    static auto* m = new std::map<uint64_t, std::set<Mutex*>>;
    return *m;
}

// Starts at 1 because 0 means "no thread" in t_serial, in the exit hook and in a mutex's owner.
// Atomic, as serials are also handed out without sync_lock held.
std::atomic<uint64_t> g_next_serial{1};

// Its destructor runs at thread end and abandons what the thread still owns. The serial stays 0 in
// a thread that never took a mutex, and then nothing is done.
struct ThreadExitHook {
    uint64_t serial = 0;
    ~ThreadExitHook();
};
thread_local ThreadExitHook t_exit_hook;
thread_local uint64_t t_serial = 0;
} // namespace

// Identifies a thread for ownership. Unlike system thread ids, which can be reused, a serial is
// not handed out twice, so a new thread cannot pass for a dead owner.
uint64_t thread_serial() noexcept {
    if (t_serial == 0) t_serial = g_next_serial.fetch_add(1);
    return t_serial;
}

// Gives the free functions here access to the objects' internals. The tracking and waiter-list
// helpers expect the caller to hold sync_lock; abandon_all takes it itself, and as the lock is not
// recursive, must be called without it.
struct WaitEngine {
    static void track_owner(Mutex& m, uint64_t self) {
        // Touch the exit hook so that its destructor runs for this thread.
        t_exit_hook.serial = self;
        owned_mutexes()[self].insert(&m);
    }
    static void untrack_owner(Mutex& m, uint64_t owner) {
        auto it = owned_mutexes().find(owner);
        if (it == owned_mutexes().end()) return;
        it->second.erase(&m);
        // Dropping the empty set keeps the table from growing with each thread that ever owned a
        // mutex.
        if (it->second.empty()) owned_mutexes().erase(it);
    }
    // Frees the mutexes whatever their recursion count. A second call for the same thread, as when
    // the exit hook follows detail::abandon_owned_mutexes, finds no entry and returns.
    static void abandon_all(uint64_t serial) {
        std::lock_guard<std::mutex> g(sync_lock());
        auto it = owned_mutexes().find(serial);
        if (it == owned_mutexes().end()) return;
        for (Mutex* m : it->second) {
            m->owner_ = 0;
            m->owner_tid_ = 0;
            m->count_ = 0;
            m->abandoned_ = true;
            m->wake_waiters();
        }
        owned_mutexes().erase(it);
    }
    static void add_waiter(Waitable& w, Waiter* waiter) { w.waiters_.push_back(waiter); }
    static void remove_waiter(Waitable& w, Waiter* waiter) {
        auto& v = w.waiters_;
        // Removes every occurrence, so an object listed twice in one wait is also left without a
        // pointer to the dead Waiter.
        v.erase(std::remove(v.begin(), v.end(), waiter), v.end());
    }
    static bool ready(const Waitable& w, uint64_t self) { return w.ready_for(self); }
    static SharedDomain* domain(const Waitable& w) { return w.shared_domain(); }
    static bool take(Waitable& w, uint64_t self) { return w.take(self); }
    static std::mutex& lock() { return sync_lock(); }
};

namespace {
ThreadExitHook::~ThreadExitHook() {
    if (serial != 0) WaitEngine::abandon_all(serial);
}
} // namespace

void detail::abandon_owned_mutexes() {
    const uint64_t serial = t_exit_hook.serial;
    if (serial != 0) WaitEngine::abandon_all(serial);
}

Waitable::~Waitable() = default;

// Runs the change and the wake under one hold of the lock, so no waiter can look in between and
// then miss the wake. The callback must not take sync_lock again.
void Waitable::change_and_wake(void (*change)(Waitable&, void*), void* arg) {
    std::lock_guard<std::mutex> g(sync_lock());
    change(*this, arg);
    wake_waiters();
}

// Needs sync_lock held. Waiters are not removed here: each looks again by itself and unregisters
// when its wait ends, so several may wake while only one gets the object.
void Waitable::wake_waiters() {
    for (Waiter* w : waiters_) {
        w->woken = true;
        if (w->domain)
            w->domain->notify();
        else
            w->cv.notify_one();
    }
}

// ---- Event -----------------------------------------------------------------

Event::Event(bool manual_reset, bool initially_set)
    : manual_(manual_reset), signaled_(initially_set) {}

void Event::set() {
    std::lock_guard<std::mutex> g(sync_lock());
    signaled_ = true;
    wake_waiters();
}

// Wakes nobody, since clearing the signal cannot satisfy a wait.
void Event::reset() {
    std::lock_guard<std::mutex> g(sync_lock());
    signaled_ = false;
}

bool Event::is_set() const {
    std::lock_guard<std::mutex> g(sync_lock());
    return signaled_;
}

bool Event::ready_for(uint64_t) const {
    return signaled_;
}

// An auto-reset event is consumed by the wait that takes it, so one set releases one wait. The
// result tells whether the object was abandoned, which applies to mutexes alone.
bool Event::take(uint64_t) {
    if (!manual_) signaled_ = false;
    return false;
}

// ---- Mutex -----------------------------------------------------------------

Mutex::Mutex(bool initially_owned) {
    if (initially_owned) {
        std::lock_guard<std::mutex> g(sync_lock());
        take(thread_serial());
    }
}

Mutex::~Mutex() {
    std::lock_guard<std::mutex> g(sync_lock());
    // Without this, the owner's exit would write to a destroyed mutex.
    if (owner_ != 0) WaitEngine::untrack_owner(*this, owner_);
}

// Undoes one take. After two takes by the same thread the count is 2: the first release leaves it
// at 1 and still owned, the second frees the mutex and wakes the waiters. A free mutex fails the
// owner test too, as no thread has serial 0.
bool Mutex::release() {
    std::lock_guard<std::mutex> g(sync_lock());
    const uint64_t self = thread_serial();
    if (owner_ != self || count_ == 0) {
        set_last_error(kErrNotOwner);
        return false;
    }
    if (--count_ == 0) {
        WaitEngine::untrack_owner(*this, owner_);
        owner_ = 0;
        owner_tid_ = 0;
        wake_waiters();
    }
    return true;
}

bool Mutex::owned_by_caller() const {
    std::lock_guard<std::mutex> g(sync_lock());
    return owner_ == thread_serial();
}

uint32_t Mutex::owner_thread_id() const {
    std::lock_guard<std::mutex> g(sync_lock());
    return owner_tid_;
}

unsigned Mutex::recursion() const {
    std::lock_guard<std::mutex> g(sync_lock());
    return count_;
}

bool Mutex::ready_for(uint64_t self) const {
    return owner_ == 0 || owner_ == self;
}

// Call with sync_lock held and only after ready_for agreed, as it does not check for another
// owner. Returns true when the previous owner ended without releasing; the mark is cleared, so
// only one taker is told.
bool Mutex::take(uint64_t self) {
    if (owner_ == self) {
        ++count_;
        return false;
    }
    owner_ = self;
    owner_tid_ = current_thread_id();
    count_ = 1;
    WaitEngine::track_owner(*this, self);
    const bool was_abandoned = abandoned_;
    abandoned_ = false;
    return was_abandoned;
}

// ---- Semaphore -------------------------------------------------------------

Semaphore::Semaphore(long initial, long maximum) : count_(initial), max_(maximum) {}

// All or nothing. With a maximum of 5 and a count of 4, releasing 2 fails and leaves both the
// count and *previous untouched; releasing 1 stores 4 in *previous and makes the count 5.
bool Semaphore::release(long count, long* previous) {
    std::lock_guard<std::mutex> g(sync_lock());
    if (count <= 0 || count_ + count > max_) {
        set_last_error(count <= 0 ? kErrInvalidParameter : kErrTooManyPosts);
        return false;
    }
    if (previous) *previous = count_;
    count_ += count;
    wake_waiters();
    return true;
}

long Semaphore::count() const {
    std::lock_guard<std::mutex> g(sync_lock());
    return count_;
}

bool Semaphore::ready_for(uint64_t) const {
    return count_ > 0;
}

bool Semaphore::take(uint64_t) {
    // Cannot go below zero as long as ready_for was checked under the same hold of the lock.
    --count_;
    return false;
}

// ---- Waits -----------------------------------------------------------------

uint32_t wait(Waitable& object, uint32_t ms) {
    Waitable* one[1] = {&object};
    return wait_multiple(std::span<Waitable* const>(one, 1), false, ms);
}

namespace {

// Takes what the wait asks for when it is ready: every object for a wait on
// all, the first ready one otherwise. Locks held. Returns kWaitTimeout when
// the wait cannot be satisfied yet.
uint32_t try_take(std::span<Waitable* const> objects, bool wait_all, uint64_t self) {
    if (wait_all) {
        // All objects are tested before any is taken, so a wait that must go on sleeping holds
        // none of them.
        const bool all_ready = std::all_of(objects.begin(), objects.end(), [&](Waitable* w) {
            return WaitEngine::ready(*w, self);
        });
        if (!all_ready) return kWaitTimeout;
        int abandoned_index = -1;
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (WaitEngine::take(*objects[i], self) && abandoned_index < 0)
                abandoned_index = static_cast<int>(i);
        // Only the lowest abandoned index is reported: if objects 1 and 2 were abandoned, the
        // result is kWaitAbandoned0 + 1, though all were taken.
        return abandoned_index >= 0 ? kWaitAbandoned0 + static_cast<uint32_t>(abandoned_index)
                                    : kWaitObject0;
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (WaitEngine::ready(*objects[i], self)) {
            const bool abandoned = WaitEngine::take(*objects[i], self);
            return (abandoned ? kWaitAbandoned0 : kWaitObject0) + static_cast<uint32_t>(i);
        }
    }
    return kWaitTimeout;
}

// Longest sleep of a wait on shared objects between two looks.
constexpr uint32_t kSharedPollMs = 100;

// Used when at least one object belongs to a shared domain. Local objects may be mixed in: their
// wakes reach this wait through the domain's notify.
uint32_t wait_shared(SharedDomain& domain, std::span<Waitable* const> objects, bool wait_all,
                     uint32_t ms) {
    const uint64_t self = thread_serial();
    const auto start = std::chrono::steady_clock::now();
    Waiter waiter;
    waiter.domain = &domain;
    bool registered = false;
    for (;;) {
        // sync_lock comes before the domain's lock in each round, and both are released before
        // sleeping.
        std::unique_lock<std::mutex> g(sync_lock());
        domain.lock();
        // Read before the objects are tested, so that a change made after the locks are dropped
        // can be told from the state seen here.
        const uint32_t seen = domain.generation();
        const uint32_t r = try_take(objects, wait_all, self);
        uint32_t left = kInfinite;
        if (ms != kInfinite) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            // Of a 500 ms wait, 380 are left after 120; once the time is used up, 0 makes this
            // round the last.
            left = elapsed >= ms ? 0 : ms - static_cast<uint32_t>(elapsed);
        }
        if (r != kWaitTimeout || left == 0) {
            if (registered)
                for (Waitable* w : objects)
                    if (!WaitEngine::domain(*w)) WaitEngine::remove_waiter(*w, &waiter);
            domain.unlock();
            return r;
        }
        if (!registered) {
            for (Waitable* w : objects)
                if (!WaitEngine::domain(*w)) WaitEngine::add_waiter(*w, &waiter);
            registered = true;
        }
        domain.unlock();
        g.unlock();
        domain.wait_change(seen, std::min(left, kSharedPollMs));
    }
}

} // namespace

uint32_t wait_multiple(std::span<Waitable* const> objects, bool wait_all, uint32_t ms) {
    if (objects.empty() || objects.size() > kMaximumWaitObjects ||
        std::any_of(objects.begin(), objects.end(), [](Waitable* w) { return w == nullptr; })) {
        set_last_error(kErrInvalidParameter);
        return kWaitFailed;
    }
    SharedDomain* domain = nullptr;
    for (Waitable* w : objects) {
        SharedDomain* d = WaitEngine::domain(*w);
        if (!d) continue;
        // A wait sleeps on one domain only, so objects from two different ones are refused.
        if (domain && d != domain) {
            set_last_error(kErrInvalidParameter);
            return kWaitFailed;
        }
        domain = d;
    }
    if (domain) return wait_shared(*domain, objects, wait_all, ms);

    const uint64_t self = thread_serial();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Waiter waiter;
    bool registered = false;
    std::unique_lock<std::mutex> g(sync_lock());

    // Has to run before each return below, because the objects hold pointers to the local waiter.
    auto unregister = [&] {
        if (registered)
            for (Waitable* w : objects)
                WaitEngine::remove_waiter(*w, &waiter);
    };

    for (;;) {
        const uint32_t r = try_take(objects, wait_all, self);
        if (r != kWaitTimeout) {
            unregister();
            return r;
        }
        if (ms == 0) {
            unregister();
            return kWaitTimeout;
        }
        if (!registered) {
            for (Waitable* w : objects)
                WaitEngine::add_waiter(*w, &waiter);
            registered = true;
        }
        // The lock stays held from the failed try until the condition variable releases it, so
        // clearing the flag here cannot lose a wake.
        waiter.woken = false;
        if (ms == kInfinite) {
            waiter.cv.wait(g, [&] { return waiter.woken; });
        } else if (!waiter.cv.wait_until(g, deadline, [&] { return waiter.woken; })) {
            // One last look: an object may have become ready at the deadline.
            ms = 0;
        }
    }
}

} // namespace plat
