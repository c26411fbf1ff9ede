#pragma once
// The asynchronous command contract of the engine's control objects.
//
// A client starts a command with a CallBackT: the magic of the class it is
// meant for, an event that it may signal to cut the command short, what the
// object does then (SignalActionT), and the function to call with the
// result. The control object keeps the call-back part in its CallBackC base
// and the signal part in its SignalControlC base:
//   start:  Acceptable -> (state machine may start) -> SetCallBack and
//           SetSignalControl; a refused start clears both and never calls
//           the function.
//   end:    ClearSignalControl, then DoCallBack(result), which clears the
//           stored function before calling it, so each result is delivered
//           once.
// The fields carry no lock: a control object accepts a new command only while
// idle, so the client's thread and the object's worker never write them at
// the same time.
#include <cstdint>
#include <ostream>

#include "KxCriticalSection.h"
#include "KxErrors.h"

enum SignalActionT : int32_t {
    StopAndCallBackImmediately = 1,
    CallBackImmediately = 2,
    StopAndCallBackWhenStopped = 3,
};

using CallBackFunctionT = void (*)(KxErrors::KxErrorT result, const void* user);

struct CallBackT {
    uint64_t Magic; // the target class's GetUserCallBackMagic
    KxHandle Event; // the client's signal event; must exist, not signalled
    SignalActionT Action;
    CallBackFunctionT pFunction;
    const void* pVoid; // the client's context, passed back
};

class CallBackC {
public:
    enum CallBackErrorT : int32_t {
        cbe_Acceptable = 0,
        cbe_BadMagic = 1,
        cbe_NoEvent = 2,
        cbe_BadEvent = 3, // signalled already, or not a valid handle
        cbe_NoFunction = 4,
        cbe_BadAction = 5,
        cbe_AlreadyHaveCallBack = 6,
    };

    CallBackC() = default;
    // A copy holds the function, the context and the last result.
    CallBackC(const CallBackC&) = default;
    CallBackC& operator=(const CallBackC&) = default;

    virtual uint64_t GetUserCallBackMagic() const = 0;
    virtual const char* MyName() const = 0;
    virtual KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const = 0;
    virtual ~CallBackC();

    // A device's codes for the call-back errors cbe_BadMagic to
    // cbe_AlreadyHaveCallBack, in that order.
    struct CallBackCodesT {
        KxErrors::KxErrorT badMagic, noEvent, badEvent, noFunction, badAction, alreadyHaveCallBack;
    };
    // MapCallBackError by a device's codes: cbe_Acceptable gives 0; an error
    // without a code is logged under `where` and returned as it is.
    static KxErrors::KxErrorT MapCallBackErrorTo(const char* where, CallBackErrorT error,
                                                 const CallBackCodesT& codes);

    // The first failing check, mapped through MapCallBackError (logged).
    [[nodiscard]] KxErrors::KxErrorT Acceptable(const CallBackT& request) const;
    void SetCallBack(const CallBackT& request);
    // Delivers result once on the calling thread; logs when nobody waits.
    void DoCallBack(KxErrors::KxErrorT result);

    bool CallBackIsSet() const { return m_pUserFunction != nullptr; }
    void ClearCallBack() {
        m_pUserFunction = nullptr;
        m_pUserVoid = nullptr;
    }

protected:
    KxErrors::KxErrorT GetLastResult() const { return m_LastResult; }

private:
    CallBackFunctionT m_pUserFunction = nullptr;
    const void* m_pUserVoid = nullptr;
    KxErrors::KxErrorT m_LastResult = KxErrors::e_NoError;
};

class SignalControlC {
public:
    SignalControlC() = default;
    SignalControlC(const SignalControlC&) = default;
    SignalControlC& operator=(const SignalControlC&) = default;
    virtual ~SignalControlC() { ClearSignalControl(); }

    void SetSignalControl(const CallBackT& request);
    KxHandle SignalControlEvent() const { return m_bSet ? m_hEvent : nullptr; }
    SignalActionT SignalControlAction() const { return m_Action; }
    bool SignalControlIsSet() const { return m_bSet; }
    void ClearSignalControl() {
        m_bSet = false;
        m_hEvent = nullptr;
        m_Action = static_cast<SignalActionT>(0);
    }

private:
    bool m_bSet = false;
    KxHandle m_hEvent = nullptr;
    SignalActionT m_Action = static_cast<SignalActionT>(0);
};

std::ostream& operator<<(std::ostream& os, const SignalActionT& action);
std::ostream& operator<<(std::ostream& os, const CallBackT& request);

// Byte helpers of the engine library.
void ReverseCopy(void* destination, const void* source, unsigned count);
void ReverseOrderOfBytes(unsigned char* bytes, unsigned count);
// The frame pointer of the calling function (a debugging aid).
void* GetBP();
// Stores the processor's time-stamp counter.
void ReadTimeStampCounter(int64_t* counter);
