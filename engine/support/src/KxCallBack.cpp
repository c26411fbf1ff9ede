// The blocking caller's side of the command contract.
#include "KxCallBack.h"

#include "KxLogStream.h"
#include "ValueTypes.h"
#include "platform/error.h"

using namespace KxErrors;

namespace {
// The engine form of the thread's last error (0 when there is none).
KxErrorT LastSystemError() {
    return static_cast<KxErrorT>(LastErrorC());
}
} // namespace

// The semaphore starts at 1 with a maximum of 1, so one command can be outstanding at a time. It
// and the event are held by shared_ptr so that Complete can keep them alive beyond this object.
KxCallBackC::KxCallBackC(const char* name, unsigned id)
    : ErrorReflectorC("KxCallBackC", 4, nullptr, nullptr),
      m_hCallBackEvent(std::make_shared<plat::Event>(false, false)), m_CallBackName(name), m_ID(id),
      m_hSemaphore(std::make_shared<plat::Semaphore>(1, 1)) {
    (void)Initialise(nullptr, 0, CallBackImmediately);
}

KxCallBackC::~KxCallBackC() = default;

// Claims the object for one command and must succeed before m_CallBack is handed out. timeOutMS
// limits only the wait for the previous command to finish; WaitForResult uses m_TimeOut. The claim
// is given back by Complete when the result arrives, or by SetIdle when the wait is given up.
KxErrorT KxCallBackC::SetWaiting(KxHandle hSignal, uint64_t magic, SignalActionT action,
                                 unsigned long timeOutMS) {
    if (IsValidInfoLevel()) {
        KxLogStreamC log;
        KxSetMessageLevel(log, m_MessageLevel)._LogInfo() << "KxCallBackC<" << LogName() << ">"
                                                          << "::SetWaiting";
        log._LogThread() << " about to wait for m_hSemaphore" << std::endl;
    }
    const uint32_t waited = plat::wait(*m_hSemaphore, static_cast<uint32_t>(timeOutMS));
    if (waited == plat::kWaitObject0) {
        const KxErrorT initialised = Initialise(hSignal, magic, action);
        // Initialise leaves the state Idle, so this has to follow it.
        if (initialised == e_NoError) m_State = WaitingForCallBack;
        // A completion left over from an abandoned command is dropped here.
        m_hCallBackEvent->reset();
        return initialised;
    }
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogError() << "KxCallBackC<" << LogName() << ">"
                                          << "::SetWaiting";
    log._LogThread();
    if (waited == plat::kWaitTimeout) {
        log << "Timed Out waiting on m_hSemaphore" << std::endl;
        return e_Device_TimedOutWhenBusy;
    }
    const KxErrorT e = LastSystemError();
    log << " while waiting on m_hSemaphore: " << KxErrToStr(e) << std::endl;
    return e;
}

// Both setters block until ReflectError calls on other threads have ended, so do not call this
// while holding a lock that the listener's Error needs. A listener also needs a live
// hListenerDied: ReflectError treats a missing event as a dead listener.
KxErrorT KxCallBackC::Initialise(ErrorListenerC* listener, KxHandle hListenerDied, KxHandle hSignal,
                                 uint64_t magic, SignalActionT action) {
    SethListenerDied(hListenerDied);
    SetListener(listener);
    return Initialise(hSignal, magic, action);
}

KxErrorT KxCallBackC::Initialise(KxHandle hSignal, uint64_t magic, SignalActionT action) {
    m_Result = e_NoError;
    // The request carries this object as its user pointer, so the object must outlive the command.
    // Its Event is the caller's hSignal, which can break off WaitForResult, and not
    // m_hCallBackEvent, which reports completion.
    m_CallBack = CallBackT{magic, hSignal, action, &KxCallBackC::CallBackWrapper, this};
    m_State = Idle;
    if (!m_hCallBackEvent) {
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError() << "KxCallBackC<" << LogName() << ">"
                                              << "::Initialise(b): "
                                              << "m_hCallBackEvent is NULL" << std::endl;
        return e_BadCallBackEvent;
    }
    return e_NoError;
}

// Blocks until the result arrives, the caller's signal is set or m_TimeOut passes. A null signal
// leaves only the first and last of these. After a result there is no SetIdle, because Complete
// gives the semaphore back; the other exits call it themselves so that the next SetWaiting is not
// locked out.
KxErrorT KxCallBackC::WaitForResult() {
    const KxHandle signal = m_CallBack.Event;
    const uint32_t ms = static_cast<uint32_t>(m_TimeOut);
    const uint32_t waited = signal
                                ? plat::wait_multiple({m_hCallBackEvent.get(), signal}, false, ms)
                                : plat::wait(*m_hCallBackEvent, ms);
    if (waited == plat::kWaitObject0) return m_Result.load();
    // Index 1 is the caller's signal, second in the wait list.
    if (waited == plat::kWaitObject0 + 1) {
        SetIdle(0);
        return e_WaitForcedToExit;
    }
    if (waited == plat::kWaitTimeout) {
        KxLogModC::LogWarning("KxCallBackC::WaitForResult(): ", "Time Out for:", GetName());
        SetIdle(0);
        return e_CommandTimedOut;
    }
    const KxErrorT e = LastSystemError();
    KxLogModC::LogError("KxCallBackC::WaitForResult(): ", "Error waiting on: m_hCallBackEvent",
                        KxErrToStr(e), 0);
    SetIdle(0);
    return e;
}

// Gives up the current command, if there is one, and frees the object for the next. Calling it
// when already idle is harmless to the semaphore, whose count cannot pass 1.
KxErrorT KxCallBackC::SetIdle(int pulse) {
    {
        KxLogStreamC log;
        KxSetMessageLevel(log, 5)._LogInfo() << "KxCallBackC<" << LogName() << ">"
                                             << "::SetIdle(): "
                                             << "called" << std::endl;
    }
    if (m_State.load() == WaitingForCallBack && IsValidInfoLevel()) {
        KxLogStreamC log;
        KxSetMessageLevel(log, m_MessageLevel)._LogWarning() << "KxCallBackC<" << LogName() << ">"
                                                             << "::SetIdle(): ";
        log._LogThread()
            << "about to wait force m_State to: Idle , when m_State is: WaitingForCallBack"
            << std::endl;
    }
    m_State = Idle;
    // A pulse wakes a thread blocked in WaitForResult; the event is set
    // rather than pulsed so that the wake-up cannot be lost, and the next
    // SetWaiting resets it.
    if (pulse)
        m_hCallBackEvent->set();
    else
        m_hCallBackEvent->reset();
    m_hSemaphore->release(1); // beyond the maximum of 1 it fails without effect
    return e_NoError;
}

void KxCallBackC::Complete() {
    // Setting the event can let the waiting thread return and destroy this object before the
    // semaphore is released. The local copies keep both alive, and no member may be used after the
    // set.
    const std::shared_ptr<plat::Event> event = m_hCallBackEvent;
    const std::shared_ptr<plat::Semaphore> semaphore = m_hSemaphore;
    event->set();
    semaphore->release(1);
}

// Runs on the thread that delivers the result. m_Result is stored before the event is set, so the
// woken thread reads the new value. Success completes here, while an error completes inside
// ErrorCallBack, so either way Complete runs once.
void KxCallBackC::CallBackFunction(KxErrorT result) {
    m_Result = result;
    m_State = CalledBack;
    {
        std::ostringstream text;
        text << result;
        KxLogStreamC log;
        KxSetMessageLevel(log, 5)._LogInfo()
            << "KxCallBackC<" << LogName() << ">"
            << "::CallBackFunction(): "
            << " about to set m_hCallBackEvent, Result = " << text.str() << std::endl;
    }
    if (result == e_NoError) {
        Complete();
        return;
    }
    std::string where = "KxCallBackC<";
    where += LogName();
    where += ">::CallBackFunction(): ";
    ErrorCallBack(where.c_str(), result, RealSecondsC(), this);
}

void KxCallBackC::ErrorCallBack(const char* where, KxErrorT error, const RealSecondsC& time,
                                void* user) {
    auto* self = static_cast<KxCallBackC*>(user);
    if (self == nullptr) return;
    {
        std::ostringstream text;
        text << error;
        KxLogStreamC log;
        KxSetMessageLevel(log, 0)._LogError() << "KxCallBackC<" << self->LogName() << ">"
                                              << ":: ErrorCallBack(): "
                                              << " reported " << text.str() << std::endl;
    }
    // The listener hears of the error before the waiting thread wakes. ReflectError must stay
    // ahead of Complete, after which self may be gone. Its return value is dropped: WaitForResult
    // returns the original error from m_Result.
    self->ReflectError(where, error, time);
    self->Complete();
}

// A plain function pointer cannot carry an object, so the object travels as the user pointer set
// in Initialise. The const_cast only undoes the const of the call back signature, as the pointer
// began as a non-const this.
void KxCallBackC::CallBackWrapper(KxErrorT result, const void* user) {
    auto* self = static_cast<KxCallBackC*>(const_cast<void*>(user));
    if (self) self->CallBackFunction(result);
}
