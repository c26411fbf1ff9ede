#pragma once
// The engine library's locks.
//
// CriticalSectionC: a scoped lock over a recursive mutex handle. While it
// waits and while it holds the mutex it is on one process-wide list of held
// locks (newest first), so a thread that waits logs, every five seconds, the
// entries that share its thread or its mutex. Its states:
//   Waiting -> Acquired | AcquiredAbandoned | TimedOut | Failed
// Only Acquired is good. A failed wait (for example on a null or closed
// handle) is logged and leaves the object Failed; the caller's thread goes
// on and the caller tests IsGood(). This mends ending the thread there:
// ended from inside the library, it left the mutexes it held abandoned and
// whoever waited for its work hanging. The destructor releases what was
// acquired.
//
// LazyLockC: a process-wide lock made on first use (the held-locks list and
// the record of reported hard errors use one each). Locks are never taken
// in the other order: the held-locks lock is taken last and held only for
// list work.
#include <atomic>
#include <cstdint>
#include <ostream>

#include "KxCriticalSection.h"
#include "KxTime.h"

class LazyLockC {
public:
    LazyLockC() = default;
    LazyLockC(const LazyLockC&) = delete;
    LazyLockC& operator=(const LazyLockC&) = delete;
    void Enter();
    void Leave();

private:
    // A recursive lock made on first Enter and kept for the process.
    std::atomic<void*> m_pLock{nullptr};
    std::atomic<int> m_Spin{0};
};

class CriticalSectionC {
public:
    enum LockStateT : int32_t {
        Waiting = 0,
        Acquired = 1,
        TimedOut = 2,
        AcquiredAbandoned = 3,
        Failed = 4
    };

    CriticalSectionC(KxHandle hMutex, const char* file, unsigned line, unsigned long timeOutMS);
    CriticalSectionC(KxHandle hMutex, unsigned long timeOutMS);
    CriticalSectionC(const CriticalSectionC&) = delete;
    CriticalSectionC& operator=(const CriticalSectionC&) = delete;
    ~CriticalSectionC();

    bool IsGood() const { return m_State == Acquired; }
    LockStateT GetState() const { return m_State; }
    // The failure of a wait in the engine form (0 unless Failed).
    KxErrors::KxErrorT GetError() const { return m_Error; }
    // What a caller that cannot go on without the lock returns: 0 when it
    // is held; the wait's error when it failed (20480 when it had none);
    // 2013 when it timed out; 20480 for an abandoned mutex, whose data the
    // holder that died may have left half changed.
    KxErrors::KxErrorT Refused() const;

    static void SetInterestingMutex(KxHandle h);
    static KxHandle GetInterestingMutex();
    static void SetInterestingThread(uint32_t id);
    static uint32_t GetInterestingThread();

    friend std::ostream& operator<<(std::ostream& os, const CriticalSectionC& lock);

private:
    void DoConstruction(unsigned long timeOutMS);
    void Link();
    bool UnLink();
    void LogRelevantLocks();

    KxHandle m_hMutex;
    uint32_t m_ThreadId;
    LockStateT m_State = Waiting;
    RealSecondsC m_Time;
    char m_File[260];
    unsigned m_Line;
    bool m_Interesting = false;
    CriticalSectionC* m_pPrev = nullptr;
    CriticalSectionC* m_pNext = nullptr;
    KxErrors::KxErrorT m_Error = KxErrors::e_NoError;
};

// A lock at the caller's source position.
#define KX_CRITICAL_SECTION(var, mutex, ms) CriticalSectionC var((mutex), __FILE__, __LINE__, (ms))

// Shortens the lock wait's slice for tests; the default is the constant
// 5,000 ms, which nothing else changes. Returns the previous slice.
unsigned long SetLockWarningSliceMS(unsigned long ms);

void SetInterestingEvent(KxHandle h);
KxHandle GetInterestingEvent();
