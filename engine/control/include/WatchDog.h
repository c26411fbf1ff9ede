#pragma once
// WatchDogC guards an object's long-running work with two periodic timers of
// the platform's timer thread: the tickle timer fires the owner's call-back
// (bTotalTimeExpired false) when a whole tickle period passes without a
// tickle, and the total timer fires it (true) once the total time has passed.
//
// States: stopped (both ids 0, no call-back) after construction and
// StopTimer; running after StartTimer; a total expiry stops both timers
// before the call-back runs; a tickle expiry leaves both running, so the
// call-back comes again after every further untickled period.
//
// Locks: no lock of its own. Every member takes the owner's recursive mutex
// (held by reference, so the owner may make it later); CallBack holds it
// while the owner's call-back runs, and that call-back may call StopTimer.
// Killing a timer (StopTimer, the destructor) waits for a call-back that is
// running on the timer thread; a call-back still waiting for the owner's
// mutex when its timer is killed gives up without firing, so a caller that
// holds the mutex while it stops the watchdog cannot deadlock with it.
#include <cstdint>

#include "EngineLocks.h"
#include "KxErrors.h"
#include "ValueTypes.h"

class WatchDogC {
public:
    using CallBackFnT = void (*)(const void* argument, bool bTotalTimeExpired);

    WatchDogC(const char* name, KxHandle& mutex);
    ~WatchDogC();
    WatchDogC(const WatchDogC&) = delete;
    WatchDogC& operator=(const WatchDogC&) = delete;

    // Times in ms; 0xFFFFFFFF starts no timer for that part.
    [[nodiscard]] KxErrors::KxErrorT StartTimer(unsigned long totalTime, unsigned long tickleTime,
                                                CallBackFnT callBack, const void* argument);
    KxErrors::KxErrorT TickleTimer();
    KxErrors::KxErrorT StopTimer();
    KxErrors::KxErrorT SetTickleTime(unsigned long tickleTime);
    bool IsBroken() const { return m_bBroken; }

    // The resolution asked for a period: a tenth of it, at least 1000 ms.
    static unsigned long ResolutionFor(unsigned long periodMS);
    // The running timers' ids (0 = none), for diagnostics.
    unsigned GetTotalTimerId() const { return m_TotalTimerId; }
    unsigned GetTickleTimerId() const { return m_TickleTimerId; }

private:
    KxErrors::KxErrorT SetTimer(unsigned& id, unsigned long ms);
    KxErrors::KxErrorT KillTimer(unsigned& id);
    void CallBack(unsigned id);
    static void WatchDogCallBackFunction(uint32_t id, uint32_t message, uintptr_t user,
                                         uintptr_t dw1, uintptr_t dw2);
    const char* FN(const char* function, char* buffer) const {
        return m_FN.MakeFN(function, buffer, 256);
    }

    MakeFNC m_FN;
    unsigned m_TotalTimerId = 0;
    unsigned m_TickleTimerId = 0;
    bool m_bTickled = false;
    CallBackFnT m_pCallBack = nullptr;
    const void* m_pCallBackArgument = nullptr;
    KxHandle& m_rMutex;
    bool m_bBroken = false;
    uint32_t m_TimerThreadId = 0;
};
