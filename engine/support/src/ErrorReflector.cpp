// Error reflection and hard-error reporting.
#include "ErrorReflector.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "EngineLocks.h"
#include "KxLogStream.h"
#include "SystemCalls.h"

using namespace KxErrors;

// ---- ErrorReflectorC ----

ErrorReflectorC::ErrorReflectorC(const char* name, unsigned level, ErrorListenerC* listener,
                                 KxHandle hListenerDied)
    : KxLogModC(level), m_Name(name) {
    SetListener(listener);
    SethListenerDied(hListenerDied);
}

ErrorReflectorC::ErrorReflectorC(const ErrorReflectorC& other)
    : KxLogModC(other), m_Name(other.m_Name), m_pErrorListener(other.m_pErrorListener.load()),
      m_hListenerDied(other.m_hListenerDied.load()) {}

ErrorReflectorC& ErrorReflectorC::operator=(const ErrorReflectorC& other) {
    if (this == &other) return *this;
    KxLogModC::operator=(other);
    m_Name = other.m_Name;
    ChangeListener(other.m_pErrorListener.load(), other.m_hListenerDied.load(), true, true);
    return *this;
}

namespace {

// The reflectors whose listener this thread is calling, innermost last.
thread_local std::vector<const ErrorReflectorC*> t_callsInProgress;

unsigned CallsOnThisThread(const ErrorReflectorC* reflector) {
    return static_cast<unsigned>(
        std::count(t_callsInProgress.begin(), t_callsInProgress.end(), reflector));
}

} // namespace

void ErrorReflectorC::EnterCall() {
    {
        std::lock_guard<std::mutex> guard(m_CallsLock);
        ++m_Calls;
    }
    t_callsInProgress.push_back(this);
}

void ErrorReflectorC::LeaveCall() {
    t_callsInProgress.pop_back();
    std::lock_guard<std::mutex> guard(m_CallsLock);
    --m_Calls;
    m_CallsDone.notify_all();
}

// Mend: with a plain store of the listener, a call that had read the old
// listener on another thread could still call it after SetListener had
// replaced it and its owner had freed it. A change therefore waits until the
// calls in progress on other threads have ended. Calls on this thread are
// not waited for: a listener whose Error changes the listener of the
// reflector calling it is itself the caller.
void ErrorReflectorC::ChangeListener(ErrorListenerC* listener, KxHandle hListenerDied,
                                     bool listenerToo, bool eventToo) {
    const unsigned own = CallsOnThisThread(this);
    std::unique_lock<std::mutex> guard(m_CallsLock);
    if (listenerToo) m_pErrorListener = listener;
    if (eventToo) m_hListenerDied = hListenerDied;
    m_CallsDone.wait(guard, [&] { return m_Calls <= own; });
}

void ErrorReflectorC::SetListener(ErrorListenerC* listener) {
    ChangeListener(listener, nullptr, true, false);
    if (IsValidDebugLevel()) {
        KxLogStreamC log;
        KxSetMessageMode(KxSetMessageLevel(log, m_MessageLevel), 1)
            << " INFO: "
            << "ErrorReflectorC::SetListener(): "
            // Mend: a null name is written as "" (streaming a null pointer
            // is undefined behaviour).
            << " " << (m_Name ? m_Name : "")
            << ", m_pErrorListener = " << static_cast<const void*>(listener) << std::endl;
    }
}

void ErrorReflectorC::SethListenerDied(KxHandle hListenerDied) {
    ChangeListener(nullptr, hListenerDied, false, true);
    if (IsValidDebugLevel()) {
        KxLogStreamC log;
        KxSetMessageMode(KxSetMessageLevel(log, m_MessageLevel), 1)
            << " INFO: "
            << "ErrorReflectorC::SethListenerDied(): "
            // Mend: a null name is written as "" (streaming a null pointer
            // is undefined behaviour).
            << " " << (m_Name ? m_Name : "")
            << ", m_hListenerDied = " << static_cast<const void*>(hListenerDied) << std::endl;
    }
}

void ErrorReflectorC::SetListener(ErrorListenerC* listener, KxHandle hListenerDied) {
    SetListener(listener);
    SethListenerDied(hListenerDied);
}

KxErrorT ErrorReflectorC::ReflectError(const char* where, KxErrorT error,
                                       const RealSecondsC& time) {
    EnterCall();
    struct LeaveT {
        ErrorReflectorC* self;
        ~LeaveT() { self->LeaveCall(); }
    } leave{this};
    // Mend: a null name or origin is written as "" (streaming or copying a
    // null pointer is undefined behaviour).
    const std::string name = m_Name ? m_Name : "";
    const std::string origin = where ? where : "";
    // A signalled event, and also a missing one, means the listener is gone.
    if (KxEventC::IsEventSignalled(m_hListenerDied.load(), nullptr, 0, nullptr)) {
        if (IsValidWarningLevel()) {
            KxLogStreamC log;
            KxSetMessageMode(KxSetMessageLevel(log, m_WarningLevel), 1)
                << " WARNING: "
                << "ErrorReflectorC::ReflectError(): "
                << " " << name << " listener has died so cannot report: " << KxErrToStr(error)
                << " originated from: " << origin << std::endl;
        }
        return error;
    }
    ErrorListenerC* const listener = m_pErrorListener.load();
    if (listener != nullptr) {
        if (error == e_NoError) return e_NoError;
        return listener->Error(where, error, time);
    }
    const std::string text = name + " has no Listener so cannot report: " + KxErrToStr(error) +
                             " originated from: " + origin;
    KxLogModC::LogWarning("ErrorReflectorC::ReflectError(): ", text.c_str());
    return error;
}

// ---- HardErrorReporterC ----

KxErrorT* HardErrorReporterC::m_ErrorList = nullptr;
unsigned HardErrorReporterC::m_ErrorListLength = 0;

namespace {

// The lock of the record of reported codes. It lives as long as the process:
// reporters come and go on several threads, and a lock deleted by one
// reporter's destructor could be in use by another.
LazyLockC& ErrorListLock() {
    static LazyLockC* lock = new LazyLockC;
    return *lock;
}

std::atomic<bool> g_reportedDeferredDelete{false};

} // namespace

HardErrorReporterC::HardErrorReporterC() {
    LogModNS::LogInfo("HardErrorReporterC::HardErrorReporterC()", "Called");
    m_hMutex = CreateMutexA("HardErrorReporterC::HardErrorReporterC()", nullptr, false, nullptr);
    if (m_hMutex == nullptr)
        LogModNS::LogError("HardErrorReporterC::HardErrorReporterC()", "CreateMutex() failed");
}

HardErrorReporterC::~HardErrorReporterC() {
    LogModNS::LogInfo("HardErrorReporterC::~HardErrorReporterC()", "Called");
    while (m_pOnErrorList) {
        OnErrorEntryT* next = m_pOnErrorList->next;
        delete m_pOnErrorList;
        m_pOnErrorList = next;
    }
    CloseHandle("HardErrorReporterC::~HardErrorReporterC()", m_hMutex);
    ResetErrorReporter();
}

namespace {
// The list's mutex is held: taken, or taken over from a holder that died (an
// abandoned mutex is owned once the wait returns). Only a failed or timed-out
// wait leaves the list alone.
bool Held(const CriticalSectionC& lock) {
    return lock.GetState() == CriticalSectionC::Acquired ||
           lock.GetState() == CriticalSectionC::AcquiredAbandoned;
}
} // namespace

bool HardErrorReporterC::OnError_Add(OnErrorFnT function, void* user) {
    if (function == nullptr) {
        LogModNS::LogError("HardErrorReporterC::OnError_Add()", "No call back function provided\n");
        return false;
    }
    auto* entry = new (std::nothrow) OnErrorEntryT{function, user, nullptr, 0};
    if (entry == nullptr) {
        LogModNS::LogError("HardErrorReporterC::OnError_Add()", "No memory\n");
        return false;
    }
    KX_CRITICAL_SECTION(lock, m_hMutex, 0xFFFFFFFFul);
    if (!Held(lock)) {
        delete entry;
        return false;
    }
    entry->next = m_pOnErrorList;
    m_pOnErrorList = entry;
    return true;
}

bool HardErrorReporterC::OnError_Delete(OnErrorFnT function, const void* user) {
    KX_CRITICAL_SECTION(lock, m_hMutex, 0xFFFFFFFFul);
    if (!Held(lock)) return false;
    for (OnErrorEntryT** link = &m_pOnErrorList; *link; link = &(*link)->next) {
        OnErrorEntryT* entry = *link;
        if (entry->function != function || entry->user != user) continue;
        if (entry->state != 0) {
            entry->state = 2;
        } else {
            *link = entry->next;
            delete entry;
        }
        return true;
    }
    return false;
}

void HardErrorReporterC::ReportError(KxErrorT error) const {
    ReportError(error, RealSecondsC());
}

void HardErrorReporterC::ReportError(KxErrorT error, const RealSecondsC& time) const {
    LazyLockC& listLock = ErrorListLock();
    listLock.Enter();
    for (unsigned i = m_ErrorListLength; i-- > 0;)
        if (m_ErrorList[i] == error) {
            listLock.Leave();
            return;
        }
    auto* grown = new (std::nothrow) KxErrorT[m_ErrorListLength + 1]();
    if (grown == nullptr) {
        LogModNS::LogWarning("HardErrorReporterC::ReportError()", "No memory\n");
    } else {
        std::copy(m_ErrorList, m_ErrorList + m_ErrorListLength, grown);
        delete[] m_ErrorList;
        m_ErrorList = grown;
        m_ErrorList[m_ErrorListLength++] = error;
    }
    listLock.Leave();

    KX_CRITICAL_SECTION(lock, m_hMutex, 0xFFFFFFFFul);
    if (!Held(lock)) return;
    bool deferred = false;
    for (OnErrorEntryT* entry = m_pOnErrorList; entry; entry = entry->next) {
        if (entry->state != 0) continue;
        entry->state = 1;
        entry->function(MyName(), error, time, entry->user);
        if (entry->state == 1)
            entry->state = 0;
        else
            deferred = true;
    }
    if (!deferred) return;
    if (!g_reportedDeferredDelete.exchange(true)) {
        LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    }
    auto* self = const_cast<HardErrorReporterC*>(this);
    for (bool again = true; again;) {
        again = false;
        for (OnErrorEntryT* entry = m_pOnErrorList; entry; entry = entry->next) {
            if (entry->state != 2) continue;
            entry->state = 0;
            self->OnError_Delete(entry->function, entry->user);
            again = true;
            break;
        }
    }
}

void HardErrorReporterC::ResetErrorReporter() {
    LazyLockC& listLock = ErrorListLock();
    listLock.Enter();
    delete[] m_ErrorList;
    m_ErrorList = nullptr;
    m_ErrorListLength = 0;
    listLock.Leave();
}
