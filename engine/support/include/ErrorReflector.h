#pragma once
// Carrying errors met on one thread to an object that can act on them.
//
// Error reflection: an ErrorReflectorC (the sender) holds a listener and the
// event by which the listener's side says it has gone. ReflectError forwards
// a failure to the listener while that event exists and is not signalled;
// otherwise, or without a listener, it logs a warning. The listener's Error
// runs on the thread that met the error; changing the listener waits for
// calls in progress on other threads.
//
// Hard errors: a HardErrorReporterC (a device) announces an error that no
// command waits for to every registered call-back. Each code is announced at
// most once per process until ResetErrorReporter: the record of reported
// codes is shared by all reporters and guarded by one process-wide lock
// (kept for the life of the process). Each reporter's call-back list is
// guarded by its own recursive mutex, which is held while the call-backs
// run, so a call-back may remove itself; removal from another thread waits
// until the walk is done.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxTime.h"
#include "LogMod.h"

class ErrorListenerC {
public:
    ErrorListenerC() = default;
    ErrorListenerC(const ErrorListenerC&) = default;
    ErrorListenerC& operator=(const ErrorListenerC&) { return *this; }
    virtual ~ErrorListenerC() = default;
    virtual KxErrors::KxErrorT Error(const char* where, KxErrors::KxErrorT error,
                                     const RealSecondsC& time) = 0;
};

class ErrorReflectorC : public KxLogModC {
public:
    ErrorReflectorC(const char* name, unsigned level, ErrorListenerC* listener,
                    KxHandle hListenerDied);
    ErrorReflectorC(const ErrorReflectorC& other);
    ErrorReflectorC& operator=(const ErrorReflectorC& other);
    ~ErrorReflectorC() override = default;

    void SetListener(ErrorListenerC* listener);
    void SethListenerDied(KxHandle hListenerDied);
    void SetListener(ErrorListenerC* listener, KxHandle hListenerDied);
    KxHandle GethListenerDied() const { return m_hListenerDied.load(); }

    // Forwards a failure to the listener (its result is returned), or logs
    // and returns error. Success (0) is never forwarded.
    virtual KxErrors::KxErrorT ReflectError(const char* where, KxErrors::KxErrorT error,
                                            const RealSecondsC& time);

protected:
    const char* m_Name;
    std::atomic<ErrorListenerC*> m_pErrorListener{nullptr};
    std::atomic<KxHandle> m_hListenerDied{nullptr};

private:
    // Counts the listener calls in progress. Changing the listener waits
    // until none runs on another thread, so a listener that was replaced or
    // removed is no longer called there once SetListener has returned. A
    // change made on a thread inside a call of this reflector (a listener
    // whose Error resets the listener, as the exposer's end does) does not
    // wait for that call, which is its own caller.
    void ChangeListener(ErrorListenerC* listener, KxHandle hListenerDied, bool listenerToo,
                        bool eventToo);
    void EnterCall();
    void LeaveCall();
    mutable std::mutex m_CallsLock;
    std::condition_variable m_CallsDone;
    unsigned m_Calls = 0;
};

class HardErrorReporterC {
public:
    using OnErrorFnT = void (*)(const char* name, KxErrors::KxErrorT error,
                                const RealSecondsC& time, void* user);

    virtual const char* MyName() const = 0;

    // Adds a call-back at the head of the list; false for a null function.
    bool OnError_Add(OnErrorFnT function, void* user);
    // Removes the first entry with this function and user; an entry whose
    // call is running is removed when its call returns. False when absent.
    bool OnError_Delete(OnErrorFnT function, const void* user);

    // Announces error to every call-back unless it was announced before.
    void ReportError(KxErrors::KxErrorT error, const RealSecondsC& time) const;
    void ReportError(KxErrors::KxErrorT error) const;

    // Forgets every reported code.
    static void ResetErrorReporter();

    // Every code reported so far, shared by all reporters (null when none),
    // and its number of entries. Guarded by one process-wide lock.
    static KxErrors::KxErrorT* m_ErrorList;
    static unsigned m_ErrorListLength;

protected:
    HardErrorReporterC();
    virtual ~HardErrorReporterC();
    // A copy would share the list and the mutex and free both twice.
    HardErrorReporterC(const HardErrorReporterC&) = delete;
    HardErrorReporterC& operator=(const HardErrorReporterC&) = delete;

private:
    struct OnErrorEntryT {
        OnErrorFnT function;
        void* user;
        OnErrorEntryT* next;
        int state; // 0 idle, 1 being called, 2 to be deleted when the call returns
    };

    mutable OnErrorEntryT* m_pOnErrorList = nullptr;
    KxHandle m_hMutex = nullptr;
};
