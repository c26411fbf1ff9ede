// The watchdog timer over the platform's periodic timers.
#include "WatchDog.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>

#include "KxTime.h"
#include "LogMod.h"
#include "SystemCalls.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "platform/timer.h"

using namespace KxErrors;

namespace {

// As a period it means no timer: SetTimer kills the old one and creates none, and TimeText prints
// INFINITE. The same value serves as the timeout of WATCHDOG_LOCK.
constexpr unsigned long kInfinite = 0xFFFFFFFFul;

// Shared by all watchdogs in the process: the first expiry of each kind reports its code path as
// untested, later ones skip the report.
std::atomic<bool> g_untestedTotal{false};
std::atomic<bool> g_untestedTickle{false};

// The owner's mutex for one member, taken with the file name the lock
// records carry.
#define WATCHDOG_LOCK(var) CriticalSectionC var(m_rMutex, "WatchDog", __LINE__, kInfinite)

std::string TimeText(unsigned long ms) {
    return ms == kInfinite ? std::string("INFINITE") : std::to_string(ms);
}

} // namespace

WatchDogC::WatchDogC(const char* name, KxHandle& mutex)
    : m_FN("WatchDogC", name), m_rMutex(mutex) {}

WatchDogC::~WatchDogC() {
    // After StopTimer both ids are 0, so these calls do nothing.
    KillTimer(m_TickleTimerId);
    KillTimer(m_TotalTimerId);
}

// A tenth of the period, but at least 1000: a period of 60000 gives 6000, while 5000 gives 500 and
// is raised to 1000.
unsigned long WatchDogC::ResolutionFor(unsigned long periodMS) {
    return std::max(periodMS / 10, 1000ul);
}

KxErrorT WatchDogC::StartTimer(unsigned long totalTime, unsigned long tickleTime,
                               CallBackFnT callBack, const void* argument) {
    char where[256];
    FN("StartTimer()", where);
    if (m_rMutex == nullptr) {
        LogModNS::LogError(where, "No mutex");
        return e_WatchDog_Broken;
    }
    WATCHDOG_LOCK(lock);
    if (!lock.IsGood() || m_bBroken) return e_WatchDog_Broken;
    // Checked before anything changes, so a call refused here leaves running timers and the
    // earlier callback as they were.
    if (callBack == nullptr) return cbe_NoCallBackFunctionProvided;
    if (argument == nullptr) LogModNS::LogWarning(where, "Null callback argument");
    m_pCallBack = callBack;
    m_pCallBackArgument = argument;
    // Both old timers go before new ones are made, so if SetTickleTime fails below, neither timer
    // is left running.
    KillTimer(m_TickleTimerId);
    KillTimer(m_TotalTimerId);
    KxErrorT e = SetTickleTime(tickleTime);
    if (e != e_NoError) {
        LogModNS::LogError(where, "SetTickleTimer()", e);
        return e;
    }
    e = SetTimer(m_TotalTimerId, totalTime);
    if (e != e_NoError) {
        LogModNS::LogError(where, "SetTimer(Total)", e);
        // The tickle timer was already set, so it is undone; a failed start must not leave half of
        // the pair running.
        KillTimer(m_TickleTimerId);
        return e;
    }
    std::ostringstream text;
    text << "m_TotalTimerId=" << m_TotalTimerId << ", TotalTime=" << TimeText(totalTime)
         << ", m_TickleTimerId=" << m_TickleTimerId << ", TickleTime=" << TimeText(tickleTime);
    LogModNS::LogInfo(where, text.str().c_str());
    return e_NoError;
}

// Also restarts the tickle period. A missing tickle is noticed between one and two periods after
// the last one: with 10000 ms and a last tickle at 12 s, the tick at 20 s clears the flag and the
// tick at 30 s fires.
KxErrorT WatchDogC::SetTickleTime(unsigned long tickleTime) {
    char where[256];
    if (m_rMutex == nullptr) {
        LogModNS::LogError(FN("SetTickleTime()", where), "No mutex");
        return e_WatchDog_Broken;
    }
    WATCHDOG_LOCK(lock);
    if (!lock.IsGood()) return e_WatchDog_Broken;
    // The first period after a start counts as tickled.
    m_bTickled = true;
    return SetTimer(m_TickleTimerId, tickleTime);
}

KxErrorT WatchDogC::SetTimer(unsigned& id, unsigned long ms) {
    char where[256];
    FN("SetTimer()", where);
    if (m_rMutex == nullptr) {
        LogModNS::LogError(where, "No mutex");
        return e_WatchDog_Broken;
    }
    WATCHDOG_LOCK(lock);
    if (!lock.IsGood() || m_bBroken) return e_WatchDog_Broken;
    const KxErrorT killed = KillTimer(id);
    id = 0;
    if (killed != e_NoError) return killed;
    if (ms == kInfinite) return e_NoError;
    id = plat::set_timer(static_cast<uint32_t>(ms), static_cast<uint32_t>(ResolutionFor(ms)),
                         &WatchDogC::WatchDogCallBackFunction, reinterpret_cast<uintptr_t>(this),
                         plat::kTimerPeriodic);
    if (id == 0) {
        // Captured before LogError runs, since logging could itself change the last error.
        const LastErrorC error;
        LogModNS::LogError(where, "timeSetEvent()", error);
        return static_cast<KxErrorT>(error);
    }
    return e_NoError;
}

KxErrorT WatchDogC::KillTimer(unsigned& id) {
    if (id == 0) return e_NoError;
    const unsigned old = id;
    // Cleared before the kill, so a failed kill is not retried with the same id and CallBack no
    // longer matches late ticks from it.
    id = 0;
    if (!plat::kill_timer(old)) {
        char where[256];
        LogModNS::LogError(FN("KillTimer()", where), "Bad id", old);
        return e_WatchDog_Broken;
    }
    return e_NoError;
}

KxErrorT WatchDogC::TickleTimer() {
    if (m_rMutex == nullptr) {
        char where[256];
        LogModNS::LogError(FN("TickleTimer()", where), "No mutex");
        return e_WatchDog_Broken;
    }
    WATCHDOG_LOCK(lock);
    if (!lock.IsGood() || m_bBroken) return e_WatchDog_Broken;
    // Only sets the flag; the timer keeps its phase, and the next tickle tick in CallBack uses the
    // flag up.
    m_bTickled = true;
    return e_NoError;
}

KxErrorT WatchDogC::StopTimer() {
    char where[256];
    FN("StopTimer()", where);
    if (m_rMutex == nullptr) {
        LogModNS::LogError(where, "No mutex");
        return e_WatchDog_Broken;
    }
    LogModNS::LogInfo(where, "Called");
    WATCHDOG_LOCK(lock);
    if (!lock.IsGood()) return e_WatchDog_Broken;
    m_pCallBack = nullptr;
    m_pCallBackArgument = nullptr;
    KillTimer(m_TickleTimerId);
    KillTimer(m_TotalTimerId);
    return e_NoError;
}

// The user value is the object pointer that SetTimer passed when it created the timer.
void WatchDogC::WatchDogCallBackFunction(uint32_t id, uint32_t, uintptr_t user, uintptr_t,
                                         uintptr_t) {
    if (auto* self = reinterpret_cast<WatchDogC*>(user)) self->CallBack(id);
}

void WatchDogC::CallBack(unsigned id) {
    char where[256];
    FN("CallBack()", where);
    // A local copy, so the wait and the release at the end use the same handle.
    const KxHandle mutex = m_rMutex;
    if (mutex == nullptr) {
        LogModNS::LogError(where, "No mutex");
        return;
    }
    const uint32_t thread = plat::current_thread_id();
    if (thread != m_TimerThreadId) {
        m_TimerThreadId = thread;
        LogModNS::LogInfo(where, "Timer thread id", thread);
    }
    // Wait for the owner's mutex, or give up when this timer is killed
    // meanwhile (the killer may be the thread that holds the mutex).
    plat::Waitable* const killed = plat::timer_kill_signal();
    const uint32_t got = killed ? plat::wait_multiple({mutex, killed}, false, plat::kInfinite)
                                : plat::wait(*mutex, plat::kInfinite);
    // An abandoned mutex is still acquired, so the tick goes on. The kill signal is second in the
    // list and gives another result, so this returns without releasing a mutex it does not own.
    if (got != plat::kWaitObject0 && got != plat::kWaitAbandoned0) return;

    CallBackFnT function = nullptr;
    const void* argument = nullptr;
    bool totalExpired = false;
    bool fire = false;
    // SetTimer and KillTimer change the ids under the mutex, so they are compared only after the
    // wait. A tick whose id matches neither does nothing but release the mutex.
    if (id == m_TotalTimerId) {
        fire = true;
        totalExpired = true;
    } else if (id == m_TickleTimerId) {
        // Each tickle tick consumes the flag. While no tickle comes, every further period fires
        // again, because only a total expiry stops the timers.
        if (m_bTickled)
            m_bTickled = false;
        else
            fire = true;
    }
    if (fire) {
        std::atomic<bool>& reported = totalExpired ? g_untestedTotal : g_untestedTickle;
        if (!reported.exchange(true)) LogModNS::ReportUntestedCode("WatchDog", __LINE__);
        LogModNS::LogInfo(where, "TotalTimeExpired", totalExpired ? "true" : "false");
        function = m_pCallBack;
        argument = m_pCallBackArgument;
        // Makes the periodic total timer fire once. StopTimer clears the callback fields, hence
        // the copies above, and takes the mutex this thread already holds, so that mutex must
        // allow nested locking. Stopping before the call also means a StartTimer made inside the
        // callback is not undone.
        if (totalExpired) StopTimer();
        if (function) {
            const RealSecondsC started;
            // Runs on the timer thread with the mutex still held, so other threads wait in
            // TickleTimer, StartTimer or StopTimer until it returns.
            function(argument, totalExpired);
            LogModNS::LogInfo(where, "Callback took (seconds)", started.Ago());
        }
    }
    ReleaseMutex(where, mutex);
}
