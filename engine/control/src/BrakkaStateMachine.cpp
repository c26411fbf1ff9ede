/*
 * Runs the shared part of a command-driven state machine over a USB transport. A thread waits on
 * an event or a poll period, takes the object's mutex, notes whether the engine is ready, sends a
 * delayed command when it is due and then processes the current state. m_State is 0 for broken, 1
 * for constructed and 2 for running, and a set call-back marks an operation in progress.
 * ReadyToStartOperation tells whether a new one may begin, and StartingOperation then sets its
 * time limit and watchdog. Both Stop and the watchdog end an operation by raising m_bStopRequested
 * for the thread.
 */
#include "BrakkaStateMachine.h"

#include <sstream>
#include <string>

#include "EngineLocks.h"
#include "LogMod.h"
#include "SystemCalls.h"
#include "platform/sync.h"

using KxErrors::KxErrorT;

BrakkaStateMachineC::BrakkaStateMachineC(BrakkaUsbC& transport, uint32_t eepromStart,
                                         uint32_t eepromLength, const char* name,
                                         const char* hardwareLocationName)
    : KxThreadC(name, nullptr, kInfinite, 0), HardErrorReporterC(), SignalControlC(), CallBackC(),
      BrakkaControlObjectC(transport, eepromStart, eepromLength, name, hardwareLocationName),
      m_FN("BrakkaStateMachineC", name), m_WatchDog(name, m_hMutex) {
    char fn[300];
    FN("BrakkaStateMachineC()", fn);
    m_hEvent = CreateEventA(fn, nullptr, false, false, nullptr);
    if (!m_hEvent) {
        LogModNS::LogError(fn, "CreateEvent()", LastErrorC());
        SetBroken("Failed to make event");
    }
    m_hMutex = CreateMutexA(fn, nullptr, false, nullptr);
    if (!m_hMutex) {
        LogModNS::LogError(fn, "CreateMutex()", LastErrorC());
        SetBroken("Failed to make mutex");
        return;
    }
    const KxErrorT rc = start();
    if (rc) {
        LogModNS::LogError(fn, "KxThreadC::start()", rc);
        SetBroken("Failed to start state machine thread");
    }
}

BrakkaStateMachineC::~BrakkaStateMachineC() {
    char fn[300];
    FN("~BrakkaStateMachineC()", fn);
    LogModNS::LogInfo(fn, "Entering");
    // The watchdog's timers are stopped first: a timer that fired after the
    // mutex below is closed would take a closed lock and stop an object that
    // is being torn down.
    m_WatchDog.StopTimer();
    // The endpoint is aborted and reset before the thread is stopped, so that a transfer waiting
    // on it can end instead of holding up the stop.
    if (m_rTransport.IsReady()) {
        if (KxIsValidLevel(6)) LogModNS::LogInfo(fn, "Abort and reset endpoint", 2);
        m_rTransport.AbortEndpoint(2);
        m_rTransport.ResetEndpoint(2);
    }
    const KxErrorT rc = StopThreads();
    if (rc) LogModNS::LogError(fn, "StopThreads()", rc);
    // The handles are closed after the thread has been stopped, since its loop waits on the event
    // and locks the mutex.
    CloseHandle(fn, m_hEvent);
    CloseHandle(fn, m_hMutex);
    LogModNS::LogInfo(fn, "Leaving");
}

KxErrorT BrakkaStateMachineC::StopThreads() {
    char fn[300];
    FN("StopThreads()", fn);
    LogModNS::LogInfo(fn, "Stop thread");
    const KxErrorT rc = stop();
    if (rc) LogModNS::LogError(fn, "KxThreadC::stop()", rc);
    return rc;
}

// The caller supplies the codes for states 0 and 1, so different reads can report them in their
// own terms. An unknown state breaks the object even when logUnknown is false.
KxErrors::KxErrorT BrakkaStateMachineC::CheckStateForConditionRead(const char* where,
                                                                   KxErrors::KxErrorT broken,
                                                                   KxErrors::KxErrorT notIdle,
                                                                   bool logUnknown) {
    switch (m_State) {
    case 0:
        return broken;
    case 1:
        return notIdle;
    case 2:
        return KxErrors::e_NoError;
    default:
        if (logUnknown) LogModNS::LogError(where, "Unknown state", m_State);
        SetBroken("Bad state in ReadCondition()");
        return broken;
    }
}

void BrakkaStateMachineC::SetBroken(const char* reason) {
    // The reason is logged on the first break alone; later calls leave it as the one on record. No
    // path here leads out of state 0, because run moves only state 1 to 2.
    if (m_State != 0) {
        char fn[300];
        LogModNS::LogError(FN("SetBroken()", fn), "Setting state to broken", reason);
    }
    m_State = 0;
}

int BrakkaStateMachineC::IsReady() const {
    return m_State == 2 && m_rTransport.IsReady() ? 1 : 0;
}

KxErrorT BrakkaStateMachineC::run() {
    char fn[300];
    FN("run()", fn);
    LogModNS::LogThreadStart(fn, __FILE__, __LINE__);
    KxErrorT rc = m_rTransport.WaitForTransportReady(GetEndEvent(), kInfinite);
    if (rc && rc != static_cast<KxErrorT>(33338)) {
        LogModNS::LogError(fn, "WaitForReady()", rc);
        SetEvent(fn, GetEndEvent());
    }
    LogModNS::LogInfo(fn, "Starting");
    // Mend: only a constructed object starts running; setting 2 over a
    // broken one (its event or mutex could not be made) would revive it.
    if (m_State == 1) m_State = 2;
    bool engineReady = false;
    unsigned long waitOverride = 0;
    while (!IsEndEventSignalled()) {
        if (IsBroken()) break;
        if ((rc = m_WatchDog.TickleTimer())) LogModNS::LogWarning(fn, "TickleTimer()", rc);
        // While a delayed command is pending, the wait lasts exactly its remaining time; an
        // override of 0 means the normal poll period.
        const unsigned long result =
            WaitForSingleObject(m_hEvent, waitOverride ? waitOverride : m_PollPeriodMS);
        if (result == plat::kWaitObject0 + 1) {
            LogModNS::LogInfo(fn, "Killed");
            continue;
        }
        if (result != plat::kWaitObject0 && result != plat::kWaitTimeout) {
            LogModNS::LogError(fn, "WaitForSingleObject()", result);
            SetBroken("Bad result from WaitForSingleObject");
        }
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        if (!lock.IsGood()) {
            LogModNS::LogError(fn, "Lock not taken", lock.Refused());
            SetBroken("Failed to take the object's lock");
            continue;
        }
        // BrakkaIsReady returns an error code, so 0 means ready.
        const bool nowReady = m_rTransport.BrakkaIsReady() == 0;
        if (nowReady != engineReady) {
            // EngineIsNowReady runs on the change to ready and not on every pass. As engineReady
            // starts false, an engine that is ready from the outset triggers it on the first pass.
            if (nowReady) {
                LogModNS::LogWarning(fn, "Brakka has gone ready");
                EngineIsNowReady();
            } else {
                LogModNS::LogWarning(fn, "Brakka has gone not ready");
            }
            engineReady = nowReady;
        }
        if (!IsEndEventSignalled()) {
            // State processing is held back until a delayed command has been dealt with. The end
            // event is tested again between the steps, so that a shutdown does not have to wait
            // for the remaining ones.
            waitOverride = ProcessDelayedCommand();
            if (waitOverride == 0 && !IsEndEventSignalled()) {
                GetWhatTheStateMachineNeeds();
                if (!IsEndEventSignalled()) PerformStateProcessing();
            }
        }
    }
    m_WatchDog.StopTimer();
    LogModNS::LogThreadEnd(fn, __FILE__, __LINE__);
    return KxErrors::e_NoError;
}

// Returns the ms still to wait, or 0 when nothing is pending any more and state processing may go
// on.
unsigned long BrakkaStateMachineC::ProcessDelayedCommand() {
    if (m_DelayedCommandMS == 0) return 0;
    if (m_bStopRequested) {
        LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
        // A stop drops the command unsent, and returning 0 lets the state processing go ahead in
        // this same pass.
        m_DelayedCommandMS = 0;
        return 0;
    }
    const unsigned long remaining = m_DelayedCommandStart.NextTimeOut(m_DelayedCommandMS);
    if (remaining != 0) return remaining;
    // Cleared before the send, so a command that fails is not tried again on the next pass.
    m_DelayedCommandMS = 0;
    const KxErrorT rc = SendDelayedCommand();
    char fn[300];
    FN("ProcessDelayedCommand()", fn);
    if (rc == 0) {
        // The event makes the next wait return at once instead of after a full poll period.
        SetEvent(fn, m_hEvent);
        return 0;
    }
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogError(fn, "Unable to send initial command", rc);
    // The call-back still set is given the error; left set, it would refuse
    // every later start with 32847.
    if (CallBackIsSet()) {
        LogModNS::LogInfo(fn, "Result", static_cast<int>(rc));
        ClearSignalControl();
        DoCallBack(rc);
    }
    return 0;
}

KxErrorT BrakkaStateMachineC::ReadyToStartOperation() const {
    // Tested before the state, because a call-back still set belongs to an operation that has not
    // been answered yet.
    if (CallBackIsSet()) return static_cast<KxErrorT>(sme_AlreadyHaveCallBack);
    switch (m_State) {
    case 0:
        return static_cast<KxErrorT>(sme_StateMachineBroken);
    case 1:
        return m_rTransport.IsReady() ? static_cast<KxErrorT>(sme_StateMachineNotIdle)
                                      : KxErrors::e_Transport_NotReady;
    case 2:
        if (m_bStopRequested) return static_cast<KxErrorT>(sme_StopAlreadyPending);
        // In the running state the engine's own readiness code is the answer, with 0 meaning that
        // an operation may start.
        return m_rTransport.BrakkaIsReady();
    default:
        break;
    }
    char fn[300];
    LogModNS::LogError(FN("ReadyToStartOperation()", fn), "Bad m_State", m_State);
    const_cast<BrakkaStateMachineC*>(this)->SetBroken("Bad state in ReadyToStartOperation");
    return static_cast<KxErrorT>(sme_StateMachineBroken);
}

// MyTimeOut is the operation's own estimate and dwTimeOutMS the caller's wish, where 0 asks for
// the value to be filled in. An estimate of 10000 becomes 10000 * 1.1 + 5000 = 16000. A caller's 0
// then gets 16000 back, 12000 is used as given with a warning, and 20000 is cut to 16000 for the
// operation while the caller's variable stays at 20000.
void BrakkaStateMachineC::StartingOperation(unsigned long MyTimeOut, unsigned long& dwTimeOutMS) {
    char fn[300];
    FN("StartingOperation()", fn);
    if (MyTimeOut != kInfinite) {
        // Mend: the scaled time-out is held below INFINITE; converted as it
        // stood, a time-out near the 32-bit limit wrapped round to a short one
        // (or became INFINITE) and the watchdog fired early or never.
        const double scaled = MyTimeOut * 1.1 + 5000.0;
        MyTimeOut = scaled >= static_cast<double>(kInfinite - 1)
                        ? kInfinite - 1
                        : static_cast<unsigned long>(scaled);
    }
    unsigned long operation;
    if (dwTimeOutMS == kInfinite) {
        LogModNS::LogWarning(fn, "Infinite timeout specified");
        operation = kInfinite;
    } else if (dwTimeOutMS == 0) {
        operation = MyTimeOut;
        dwTimeOutMS = MyTimeOut;
        if (MyTimeOut == kInfinite)
            LogModNS::LogInfo(fn, "Returning infinite timeout");
        else if (KxIsValidLevel(6))
            LogModNS::LogInfo(fn, "Returning timeout", MyTimeOut);
    } else if (dwTimeOutMS < MyTimeOut) {
        std::ostringstream text;
        text << "dwTimeOutMS=" << dwTimeOutMS << " < MyTimeOut=" << MyTimeOut;
        LogModNS::LogWarning(fn, text.str().c_str());
        operation = dwTimeOutMS;
    } else {
        operation = MyTimeOut;
    }
    m_OperationStartTime = RealSecondsC();
    m_OperationTimeOutMS = operation;
    // Cleared for the new operation, since ReadyToStartOperation and ProcessDelayedCommand would
    // go on acting on an old stop request.
    m_bStopRequested = false;
    // Mend: a time-out within 1000 ms of INFINITE would wrap round when the
    // second is added; it is taken as INFINITE.
    const unsigned long total =
        operation == kInfinite || operation >= kInfinite - 1000 ? kInfinite : operation + 1000;
    // The watchdog gets 1000 ms more than the operation, 17000 for a limit of 16000, so the
    // operation's own limit runs out first. If the timer cannot be started, the operation goes
    // ahead without it.
    const KxErrorT rc = m_WatchDog.StartTimer(total, 5000, &WatchDogCallBack, this);
    if (rc) {
        LogModNS::LogError(fn, "m_WatchDog.StartTimer(INFINITE)", rc);
        m_WatchDog.StopTimer();
    }
}

void BrakkaStateMachineC::NewState() {
    // These are defaults for the state being entered; a state that needs another poll period or a
    // time-out must set it after this call.
    m_bFirstCall = true;
    m_StateStartTime = RealSecondsC();
    m_PollPeriodMS = 1000;
    m_StateTimeOutMS = kInfinite;
    char fn[300];
    FN("NewState()", fn);
    // Wakes the thread, so the new state is processed without waiting out the poll period.
    if (!SetEvent(fn, m_hEvent)) {
        LogModNS::LogError(fn, "SetEvent() failed");
        SetBroken("Unable to prod state machine event");
    }
}

// Asks for a stop and returns without waiting for it; the operation ends later on the thread.
// Without a call-back there is nothing to stop, and a second request is refused while the first is
// pending.
KxErrorT BrakkaStateMachineC::Stop() {
    char fn[300];
    FN("Stop()", fn);
    LogModNS::LogInfo(fn, "Called");
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    if (!CallBackIsSet()) return static_cast<KxErrorT>(sme_StoppedWhenIdle);
    if (m_bStopRequested) return static_cast<KxErrorT>(sme_StopAlreadyPending);
    m_bStopRequested = true;
    if (!SetEvent(fn, m_hEvent)) {
        LogModNS::LogError(fn, "SetEvent() failed");
        SetBroken("Unable to set event in Stop()");
        return static_cast<KxErrorT>(sme_StateMachineBroken);
    }
    return KxErrors::e_NoError;
}

void BrakkaStateMachineC::WatchDogCallBack(const void* object, bool bTotalTimeExpired) {
    if (!object) return;
    // The pointer is the one StartingOperation passed as this, so the cast back to the class is
    // exact.
    const_cast<BrakkaStateMachineC*>(static_cast<const BrakkaStateMachineC*>(object))
        ->WatchDogExpired(bTotalTimeExpired);
}

void BrakkaStateMachineC::WatchDogExpired(bool bTotalTimeExpired) {
    char fn[300];
    FN("WatchDogExpired()", fn);
    LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
    LogModNS::LogError(fn, "Called, bTotalTimeExpired", bTotalTimeExpired ? "true" : "false");
    // The timers are stopped before the lock is requested, so they do not expire again while this
    // call waits for a cycle to release the mutex.
    m_WatchDog.StopTimer();
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) {
        LogModNS::LogError(fn, "Lock not taken", lock.Refused());
        return;
    }
    if (CallBackIsSet()) {
        LogModNS::LogError(fn, "Is it right to stop the operation?");
        // Stop takes the same mutex again on this thread, so m_hMutex has to allow nested locking
        // by its owner.
        const KxErrorT rc = Stop();
        if (rc) LogModNS::LogError(fn, "Stop()", rc);
    }
}
