// KxExposerC: initialisation, the hand-off of operations to the worker
// thread ("ExposerThreadC") and the worker's loop.
//
// Worker states (m_OperateState): OPERATE_NONE until the worker first runs,
// BUSY from Operate until the worker has handled the event, IDLE after each
// wake-up, OPERATE_ENDED once the loop has ended. The operation itself is in
// m_OpCode; m_hOperateEvt is auto-reset, so several Operate calls before
// the worker wakes are one wake-up performing the last op code written.
//
// The worker wakes on m_hOperateEvt, on the owner's listener-died event or
// every tick (2 s by default): on the tick it watches the cover and puts the
// spinner to sleep after the calibrated idle time.
#include <mutex>
#include <sstream>

#include "BallScrew.h"
#include "BrakkaManualRegister.h"
#include "BrakkaVideo.h"
#include "Buslink.h"
#include "EngineLocks.h"
#include "EngineStats.h"
#include "ExposerCodes.h"
#include "ExposerUtil.h"
#include "KxErrorC.h"
#include "KxExposer.h"
#include "Laser.h"
#include "LogMod.h"
#include "Spinner.h"
#include "SystemCalls.h"
#include "Usb.h"

using KxErrors::KxErrorT;

namespace {

using ExposerUtil::ErrText;
using ExposerUtil::LastSystemError;
using ExposerUtil::Signalled;

} // namespace

// Sets up events, listeners and call-backs but starts no thread. The operate event stays null
// until InitialiseExposer makes it, and Operate refuses work while it is null.
void KxExposerC::CommonConstruct(StatusMonitorCommonC::StatusNotificationListenerC* status,
                                 ProgressListenerC* progress) {
    LogModNS::LogInfo("KxExposerC::CommonConstruct()", "using KxCriticalSectionC");
    m_hOperateEvt = nullptr;
    m_OperateState = OPERATE_NONE;
    // These three events are manual-reset: once set they stay set for every waiter, until
    // InitialiseExposer resets them for a new session.
    m_hKillEventObject = std::make_unique<plat::Event>(true, false);
    m_hKillEvent = m_hKillEventObject.get();
    m_hAbortPlateWaitEventObject = std::make_unique<plat::Event>(true, false);
    m_hAbortPlateWaitEvent = m_hAbortPlateWaitEventObject.get();
    m_hAbortEventObject = std::make_unique<plat::Event>(true, false);
    m_hAbortEvent = m_hAbortEventObject.get();
    ResetCallBacks(0xFFFFFFFFu);
    m_pStatusListener = status;
    m_pProgressListener = progress;
    m_LaserCalibrate.SetParent(this);
    m_LaserCalibrate.m_pExposer = this;
    // Not a child of the worker: it is started only when needed, and the
    // destructor stops it before the devices go.
    m_AbortRunner.m_pExposer = this;
    // A call-back added to the class must be added here as well, with the array size here and the
    // room in m_pCallBacks raised to match.
    KxCallBackC* all[9] = {
        &m_BallScrewCallBack, &m_ExposeCallBack,         &m_InitialiseEngineCallBack,
        &m_LaserCallBack,     &m_LaserCalibrateCallBack, &m_OffsetTimerCallBack,
        &m_ShutterCallBack,   &m_SpinnerCallBack,        &m_UnwindCallBack};
    std::copy(std::begin(all), std::end(all), m_pCallBacks);
}

// A result of 0 means the cold start was handed to the worker, not that the engine is ready; the
// outcome comes later through m_InitialiseEngineCallBack.
KxErrorT KxExposerC::Initialise(int noTransport, int ignored, ErrorListenerC* listener,
                                KxHandle hListenerDied) {
    static const char* const where = "KxExposerC::Initialise()";
    KxErrorT r = InitialiseExposer(noTransport, ignored, 0, listener, hListenerDied, 1);
    LogModNS::LogInfo(where, "from InitialiseExposer", ErrText(r));
    if (r) return r;
    LogModNS::LogInfo(where, "about to trigger INITIALISE_ENGINE");
    r = Operate(DO_COLD_INITIALISE_ENGINE, 0xFFFFFFFFul);
    LogModNS::LogInfo(where, "from Operate( DO_COLD_INITIALISE_ENGINE )", ErrText(r));
    return r;
}

// May be called again on a live exposer: the operate event, the devices and the statistics object
// are made once and kept, while the errors, listener and stop events are set afresh. The order
// matters: transport, listener, events, devices, worker, statistics, and the clamp monitor last.
KxErrorT KxExposerC::InitialiseExposer(int noTransport, int, int, ErrorListenerC* listener,
                                       KxHandle hListenerDied, int) {
    static const char* const where = "KxExposerC::InitialiseExposer(): ";
    m_FirstError = KxErrors::e_NoError;
    m_PageRefusal = KxErrors::e_NoError;
    m_EndResult = KxErrors::e_NoError;
    m_bNoTransport = noTransport;
    KxErrorT r =
        BuslinkC::IsValidTransport(m_pTransport, "KxExposerC::KxExposerC(): ", RUNTIME_CLASS(UsbC));
    if (r) return r;
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        if ((r = lock.EnterCriticalSection(where, 0xFFFFFFFFul))) return r;
        m_UserState = USER_USING;
    }
    // Mend: the listener is set after m_CS is left. Setting it waits for the
    // listener calls running on other threads; an owner whose Error calls
    // back into the exposer (a stop on an error) takes m_CS there, and with
    // m_CS held here the two threads waited for each other for ever.
    ErrorReflectorC::SethListenerDied(hListenerDied);
    ErrorReflectorC::SetListener(listener);
    if (!m_hKillEvent) {
        LogModNS::LogError(where, "Failed to create m_hKillEvent");
        return KxErrors::e_ResourceAllocationFailed;
    }
    // A kill or abort left set by an earlier session would otherwise stop the new one at its first
    // wait.
    m_hKillEventObject->reset();
    m_hAbortPlateWaitEventObject->reset();
    m_hAbortEventObject->reset();
    // Made only once, because a running worker may already be waiting on this handle.
    if (!m_hOperateEvt) {
        m_hOperateEvtObject = std::make_unique<plat::Event>(false, false);
        m_hOperateEvt = m_hOperateEvtObject.get();
    }
    // The flag is set only after the devices, the plate handler and the worker have all come up,
    // so a call that failed on the way goes through these steps again next time.
    if (!m_bDevicesInitialised) {
        if ((r = PlantInitDevices(noTransport ? 0x8000u : 0x2BFFFu))) {
            LogModNS::LogError(where, " m_ControlDevices.Init:", ErrText(r));
            return r;
        }
        if (!noTransport && (r = PlantCreatePlateHandler())) return r;
        // NO_OP starts the worker thread but returns from Operate before the operate event is set,
        // so no operation is performed.
        if (m_OperateState == OPERATE_NONE) {
            if ((r = Operate(NO_OP, 10000))) return r;
            const RealSecondsC start;
            while (m_OperateState == OPERATE_NONE) {
                if (ElapsedMS(start) >= 10000) {
                    LogModNS::LogError(where, "while waiting for Operate() to initialise");
                    return KxErrors::e_CommandTimedOut;
                }
                plat::sleep_ms(10);
            }
        }
        m_bDevicesInitialised = 1;
    }
    if ((r = AttachToDevices(noTransport))) return r;
    if (!m_pEngineStats) {
        // The nothrow form gives null instead of throwing, which is why the pointer is tested and
        // a failure becomes e_MemoryAllocationFailed.
        m_pEngineStats.reset(new (std::nothrow) KxEngineStatsC(
            Video(), m_EngineCalibration.GetGUID(), nullptr, nullptr));
        if (m_pEngineStats) {
            (void)m_pEngineStats->WakeUp();
        } else {
            LogModNS::LogError(where, "while allocating m_pEngineStats", LastErrorC());
            r = KxErrors::e_MemoryAllocationFailed;
        }
    }
    if (m_pEngineStats) {
        if (KxErrorT u = m_pEngineStats->Update(); r == 0) r = u;
    }
    if (r) return r;
    return PlantStartClampMonitor();
}

// The time-out is worked out from the moment Operate began, so time spent on the lock and on
// starting the thread counts against the caller's limit.
KxErrorT KxExposerC::ArmOperation(KxCallBackC& cb, uint64_t tag, unsigned long semaphoreMS,
                                  unsigned long timeOutMS, const RealSecondsC& start) {
    KxErrorT r = cb.SetWaiting(m_hKillEvent, tag, CallBackImmediately, semaphoreMS);
    if (r) return r;
    cb.SetTimeOut(start.NextTimeOut(timeOutMS));
    return KxErrors::e_NoError;
}

// Hands an operation to the worker in a fixed order: store the op code under m_CS, make sure the
// thread runs, arm the call-back, then set the event. A result of 0 says only that the operation
// was started; its outcome goes to the call-back armed here.
KxErrorT KxExposerC::Operate(OpCodeT op, unsigned long timeOutMS) {
    static const char* const where = "KxExposerC::Operate(): ";
    const RealSecondsC begun;
    // A worker that has ended performs nothing more. Answering 0 would have
    // the caller take the dropped operation as started and wait for a
    // call-back that no worker gives (the cold start's, the unwind's, the
    // laser calibration's): the stop is answered with 33338 instead.
    if (EndEventSignalled() || m_OperateState == OPERATE_ENDED) return KxErrors::e_Device_ToldToDie;
    // An exposer whose InitialiseExposer stopped before the operate event
    // was made (a transport refused, say) has no event to signal and no
    // worker to wake: the operation is refused, not started on a null
    // handle.
    if (!m_hOperateEvt || !m_hOperateEvtObject) {
        LogModNS::LogError(
            where, "m_hOperateEvt not created, not accepting opcode:", static_cast<int>(op));
        return KxErrors::e_ResourceAllocationFailed;
    }
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        if (KxErrorT r = lock.EnterCriticalSection(where, 0xFFFFFFFFul)) return r;
        // Laser calibration has its own thread. Writing its op code here would replace the one the
        // worker is about to read, and mark the worker BUSY for work it does not do.
        if (op != LASER_CALIBRATE) {
            LogModNS::LogWarning(where, "Called while BUSY with opcode:", static_cast<int>(op));
            m_OpCode = op;
            m_OperateState = BUSY;
        }
    }
    // Starting the thread before the call-back is armed does no harm, since the worker performs
    // nothing until the operate event is set.
    if (!IsAlive()) {
        LogModNS::LogInfo(where, "About to start Operate thread");
        if (KxErrorT r = start()) {
            LogModNS::LogError(where, "Failed to start Operate thread: ", ErrText(r));
            return r;
        }
    } else {
        LogModNS::LogInfo(where, "Operate thread is already running");
    }
    KxErrorT r = KxErrors::e_NoError;
    switch (op) {
    case NO_OP:
        return KxErrors::e_NoError;
    case DO_COLD_INITIALISE_ENGINE:
    case INITIALISE_ENGINE:
        if ((r = ArmOperation(m_InitialiseEngineCallBack, kOperationTag, 0xFFFFFFFFul, timeOutMS,
                              begun)))
            return r;
        break;
    case LASER_CALIBRATE:
        if ((r = ArmOperation(m_LaserCalibrateCallBack, kOperationTag, 600000, timeOutMS, begun)))
            return r;
        // A calibration still running is stopped first, as the same thread object is started again
        // below.
        if (m_LaserCalibrate.IsAlive()) (void)m_LaserCalibrate.stop();
        m_LaserCalibrate.SetCallBack(m_LaserCalibrateCallBack);
        if ((r = m_LaserCalibrate.start())) {
            // No thread will answer the call-back now, so it is put back to idle instead of being
            // left waiting.
            m_LaserCalibrateCallBack.SetIdle(0);
            return r;
        }
        NotifyStateChange(m_hKillEvent, StatusMonitorCommonC::LASER_CALIBRATING,
                          KxErrors::e_NoError);
        return KxErrors::e_NoError;
    case EXPOSE:
        if ((r = ArmOperation(m_ExposeCallBack, kOperationTag, 600000, timeOutMS, begun))) return r;
        break;
    case UNWIND_ENGINE:
        if ((r = ArmOperation(m_UnwindCallBack, kUnwindTag, 600000, timeOutMS, begun))) return r;
        break;
    default:
        LogModNS::LogError(where, "Invalid OpCode: ", static_cast<int>(op));
        break;
    }
    // Set last: a worker woken earlier could look for its call-back before it was armed.
    m_hOperateEvtObject->set();
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::SetOperateState(OperateStateT state, const char* where) {
    KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
    if (KxErrorT r = lock.EnterCriticalSection(where, 0xFFFFFFFFul)) {
        ReflectError(where, r, RealSecondsC());
        return r;
    }
    m_OperateState = state;
    return KxErrors::e_NoError;
}

// Performs one operation on the worker thread. The caller gives the owner its call-back only if
// callBack comes back true, and sleeping carries the spinner's state from one operation to the
// next.
KxErrorT KxExposerC::RunOperation(OpCodeT op, bool& sleeping, bool& callBack) {
    static const char* const where = "KxExposerC::run(): ";
    KxErrorT result = KxErrors::e_NoError;
    // Unwinding goes ahead with the spinner asleep; other operations wake it first. A failure to
    // wake is kept in result, which skips the engine initialisation and is handed to ExposeStep.
    if (sleeping && op != UNWIND_ENGINE) {
        result = DoAwakenSpinner();
        if (result)
            LogModNS::LogError(
                where, "KxExposerC::run(): DoAwakenSpinner() failed with: ", ErrText(result));
        // After a failed wake-up the spinner still counts as asleep, so the next operation tries
        // again.
        sleeping = result != 0;
    }
    switch (op) {
    case DO_COLD_INITIALISE_ENGINE:
    case INITIALISE_ENGINE:
        SetCallBack(m_InitialiseEngineCallBack);
        break;
    case EXPOSE:
        SetCallBack(m_ExposeCallBack);
        break;
    case UNWIND_ENGINE:
        SetCallBack(m_UnwindCallBack);
        break;
    default:
        break;
    }
    callBack = false;
    // An operation that nobody waits for is not performed: the error is reported, and 0 with
    // callBack false keeps the worker from calling back. During a stop this check is passed over.
    if (!CallBackIsSet() && !EndEventSignalled()) {
        ExposerErrorCallback(where, KxErrors::e_KxExposer_Operate_NoCallback, RealSecondsC(), this);
        return KxErrors::e_NoError;
    }
    callBack = true;
    switch (op) {
    case DO_COLD_INITIALISE_ENGINE:
    case INITIALISE_ENGINE:
        if (result == 0) {
            (void)m_LaserHistory.Create();
            result = DoInitialiseEngine(0xFFFFFFFFul);
            if (result == 0) LogModNS::LogInfo(where, "Engine Initialised OK");
        }
        break;
    case EXPOSE:
        result = ExposeStep(result);
        break;
    case UNWIND_ENGINE:
        result = DoUnwindEngine();
        if (result)
            LogModNS::LogError(where,
                               "KxExposerC::run(): Engine Unwind returned error:", ErrText(result));
        else
            LogModNS::LogInfo(where, "Engine Unwind OK");
        break;
    default:
        LogModNS::LogError(where, "KxExposerC::run(): Invalid OpCode: ", static_cast<int>(op));
        callBack = false;
        break;
    }
    // The error listener hears of the failure before the call-back is performed. During a stop the
    // error is only returned.
    if (result && !EndEventSignalled()) ExposerErrorCallback(where, result, RealSecondsC(), this);
    return result;
}

// Once the worker's end event is set the owner gets no call-back, so an owner that stops the
// worker must not go on waiting for one.
void KxExposerC::PerformCallBack(KxErrorT result) {
    static const char* const where = "KxExposerC::run(): ";
    if (EndEventSignalled()) {
        LogModNS::LogWarning(where, "KxExposerC::run(): EndEvent is signalled so not "
                                    "performing callback");
    } else {
        LogModNS::LogInfo(where, "About to perform callback");
        DoCallBack(result);
    }
}

// Runs when a wait times out with no operation to do. It follows the cover first and then decides
// on the spinner's sleep; without a transport there is nothing to watch.
void KxExposerC::RunTick(bool& sleeping, int& coverState, RealSecondsC& idleSince) {
    static const char* const where = "KxExposerC::run(): ";
    if (m_bNoTransport) return;
    bool justClosed = false;
    if (PlantIsCoverStateChanged(GetEndEvent(), &coverState)) {
        LogModNS::LogInfo(where, coverState == 1 ? "Cover closed" : "Cover opened");
        m_Beep.SignalKbHit();
        // A cover that has just closed gets one second to settle. If its state changes again
        // within that time it counts as re-opened, and the tick ends without waking the spinner.
        if (coverState == 1 && m_OpCode != UNWIND_ENGINE) {
            SleepEx(1000, false);
            if (PlantIsCoverStateChanged(GetEndEvent(), &coverState)) {
                LogModNS::LogInfo(where, "Cover re-opened");
                return;
            }
            justClosed = true;
        }
    }
    // While asleep, only a cover that has just closed wakes the spinner here. The idle time then
    // starts anew, or the next tick could send it straight back to sleep.
    if (sleeping) {
        if (justClosed) {
            sleeping = DoAwakenSpinner() != 0;
            if (!sleeping) idleSince = RealSecondsC();
        }
        return;
    }
    const uint16_t sleep = m_EngineCalibration.m_SleepTimeHalfMinutes;
    // The top bit switches idle sleep off; the lower 15 bits count half minutes. A value of 20
    // gives 20 * 30000 = 600000 ms, ten minutes, and 0 lets the spinner sleep on the first idle
    // tick.
    if (sleep & 0x8000u) return;
    const double idleMS = (sleep & 0x7FFFu) * 30000.0;
    // If the spinner does not go to sleep, sleeping stays false and the idle time keeps running,
    // so the next tick tries again.
    if (idleSince.Ago() * 1000.0 >= idleMS) sleeping = DoSleepSpinner() == 0;
}

// The worker's loop: each round waits, handles what woke it and sets the state to IDLE. The
// spinner, cover and idle-time state are locals, handed by reference to RunOperation and RunTick,
// so no other thread touches them.
KxErrorT KxExposerC::run() {
    static const char* const where = "KxExposerC::run(): ";
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        if (KxErrorT r = lock.EnterCriticalSection(where, 0xFFFFFFFFul)) {
            ReflectError(where, r, RealSecondsC());
            return r;
        }
        // A thread started for a real operation keeps the BUSY that Operate wrote, until that
        // operation has been handled.
        if (m_OpCode == NO_OP) {
            LogModNS::LogInfo(where, "started, setting m_OperateState to IDLE ");
            m_OperateState = IDLE;
        } else {
            LogModNS::LogInfo(where, "started.");
        }
    }
    bool sleeping = false;
    bool listenerGone = false;
    // -1 is neither open nor closed, so the first good reading of either kind differs from it.
    int coverState = -1;
    RealSecondsC idleSince;
    while (!EndEventSignalled()) {
        // Fetched anew in each round, because InitialiseExposer can set another event while the
        // worker runs.
        KxHandle died = ListenerDied();
        KxHandle handles[2] = {m_hOperateEvt, died};
        // Once the owner's departure has been handled the worker stops
        // waiting on its event: the manual-reset event stays signalled, and
        // the wait would return at once for ever, a busy loop that reports
        // the departure (Error, with its statistics line) again and again.
        const unsigned long count = (died && !listenerGone) ? 2 : 1;
        // The end event answers one index past the handles given: index 1 when count is 1, index 2
        // when count is 2. The branches below depend on this, so a handle added to the array
        // shifts them.
        const unsigned long w = WaitForMultipleObjects(count, handles, 0, m_TickMS);
        const OpCodeT op = m_OpCode.load();
        if (w == plat::kWaitObject0) {
            bool callBack = false;
            const KxErrorT result = RunOperation(op, sleeping, callBack);
            if (listenerGone) NotifyEnd();
            // Idle time counts from the end of an operation, so a long exposure does not use it
            // up.
            idleSince = RealSecondsC();
            if (callBack) PerformCallBack(result);
        } else if (count == 2 && (w == plat::kWaitObject0 + 1 || w == plat::kWaitObject0 + 2)) {
            // The index may also stand for the end event, so the owner's event itself is asked
            // before the job is aborted.
            if (Signalled(died)) {
                LogModNS::LogInfo(where, "Listener has died so aborting job.");
                Error(where, KxErrors::e_KxExposer_ListenersDied, RealSecondsC());
                listenerGone = true;
            }
        } else if (count == 1 && w == plat::kWaitObject0 + 1) {
            LogModNS::LogWarning(where, "End event signalled so exiting: nWaits = ", 1);
            return KxErrors::e_NoError;
        } else if (w == plat::kWaitTimeout) {
            RunTick(sleeping, coverState, idleSince);
        } else {
            // Fetched before any logging, since later system calls can overwrite the last error.
            const KxErrorT e = LastSystemError();
            KxErrorC::Stack(where, e,
                            (std::string("while waiting on m_hOperateEvt: ") + ErrText(e)).c_str());
            // A failed wait is treated like the owner's departure: the following rounds leave the
            // owner's event out of the wait.
            listenerGone = true;
            NotifyEnd();
        }
        if (KxErrorT r = SetOperateState(IDLE, where)) return r;
    }
    return SetOperateState(OPERATE_ENDED, where);
}

KxExposerC::LaserCalibrateC::LaserCalibrateC()
    : KxThreadC("KxThreadC::LaserCalibrateC", nullptr, 0xFFFFFFFFul, 0) {}

// The thread has to be stopped here, while the derived object still exists; in the base destructor
// its run() and members would already be gone.
KxExposerC::LaserCalibrateC::~LaserCalibrateC() {
    (void)stop();
}

// Runs beside the worker, allowing the calibration 180000 ms, three minutes. The call-back is
// given the result on failure too, so the waiting caller gets an answer either way.
KxErrorT KxExposerC::LaserCalibrateC::run() {
    const KxErrorT r = m_pExposer->DoCalibrateLaser(180000);
    if (r == 0) LogModNS::LogInfo("KxExposerC::LaserCalibrateC::run() ", "Laser Calibrated OK");
    DoCallBack(r);
    return r;
}

KxExposerC::AbortRunnerC::AbortRunnerC()
    : KxThreadC("KxThreadC::AbortRunnerC", nullptr, 0xFFFFFFFFul, 0) {}

KxExposerC::AbortRunnerC::~AbortRunnerC() {
    (void)stop();
}

// Asks for an EndExpose on this thread instead of the caller's. Requests made while one is pending
// merge into one, and after Close they are dropped.
void KxExposerC::AbortRunnerC::Request() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_bClosed) return;
    m_bPending = true;
    // The running body looks at m_bPending under the same lock before it ends, so the mark just
    // set is enough.
    if (m_bRunning) return;
    // The previous body has returned (or none ran): close it, run anew.
    (void)stop();
    if (KxErrorT r = start()) {
        LogModNS::LogError(
            "KxExposerC::AbortRunnerC::Request(): ", "Failed to start: ", ErrText(r));
        m_bPending = false;
        return;
    }
    m_bRunning = true;
}

// m_bClosed is set first so that no later request starts the thread again. The stop comes after
// the lock is released, because run() needs m_Lock to finish its round.
void KxExposerC::AbortRunnerC::Close() {
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_bClosed = true;
        m_bPending = false;
    }
    (void)stop();
}

KxErrorT KxExposerC::AbortRunnerC::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            // Testing m_bPending and clearing m_bRunning under one lock leaves no gap: a request
            // comes either before the test and is served here, or after it and starts a new
            // thread.
            if (!m_bPending) {
                m_bRunning = false;
                return KxErrors::e_NoError;
            }
            // Cleared before EndExpose, so a request that arrives during the call gets a further
            // round.
            m_bPending = false;
        }
        (void)m_pExposer->EndExpose(1);
    }
}

// Tells whether the caller is running on the thread of one of these four devices, by comparing
// thread ids. A device that does not exist is passed over.
bool KxExposerC::OnDeviceThread() const {
    const uint32_t self = plat::current_thread_id();
    const KxThreadC* devices[] = {BallScrew(), Laser(), Spinner(), ManualRegister()};
    for (const KxThreadC* device : devices)
        if (device && device->GetThreadID() == self) return true;
    return false;
}

// Without a transport the answer is 0, so a caller must not take it for a usable time-out.
unsigned long KxExposerC::GetMinCommandTimeoutMS() {
    return m_pTransport ? m_pTransport->GetMinCommandTimeoutMS() : 0;
}

// Call this only once the video device exists: a reference cannot stand for a missing one.
BrakkaVideoC& KxExposerC::GetVideo() {
    return *Video();
}
