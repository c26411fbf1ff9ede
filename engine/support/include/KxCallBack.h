#pragma once
// The caller's side of the command contract for a thread that blocks until
// the result arrives. A KxCallBackC owns an auto-reset completion event and
// a one-slot semaphore, hands out a CallBackT whose function completes it,
// and returns the result from WaitForResult.
//
//   KxCallBackC cb("Plate", 1);
//   if (cb.SetWaiting(hSignal, device.GetUserCallBackMagic(), CallBackImmediately, t) == 0) {
//       if (device.Command(cb, timeout) == 0) result = cb.WaitForResult();
//       cb.SetIdle(0);
//   }
//
// States: Idle --SetWaiting--> WaitingForCallBack --completion--> CalledBack
// --SetIdle--> Idle; SetIdle also leads from WaitingForCallBack to Idle. The
// semaphore is held from a successful SetWaiting until the completion or
// SetIdle releases it. m_State and m_Result are written by the completing
// thread before it sets the event.
#include <atomic>
#include <cstdint>
#include <memory>

#include "CallBack.h"
#include "ErrorReflector.h"
#include "KxErrors.h"
#include "platform/sync.h"

class KxCallBackC : public ErrorReflectorC {
public:
    enum CallBackStateT : int32_t { Idle = 0, WaitingForCallBack = 1, CalledBack = 2 };

    KxCallBackC(const char* name, unsigned id);
    // Owns its event and semaphore: never copied.
    KxCallBackC(const KxCallBackC&) = delete;
    KxCallBackC& operator=(const KxCallBackC&) = delete;
    ~KxCallBackC() override;

    // Claims the object for one command, waiting at most timeOutMS for it to
    // be free: 0, 33339 when busy, 33539 without a completion event, or the
    // system error of a failed wait.
    [[nodiscard]] virtual KxErrors::KxErrorT
    SetWaiting(KxHandle hSignal, uint64_t magic, SignalActionT action, unsigned long timeOutMS);
    operator CallBackT&() { return m_CallBack; }
    // The command's result, 2049 when the signal handle was signalled, 2013
    // after m_TimeOut, or the system error of a failed wait.
    [[nodiscard]] KxErrors::KxErrorT WaitForResult();
    // Gives the object up; pulse releases a thread blocked in WaitForResult.
    KxErrors::KxErrorT SetIdle(int pulse);

    // The OnError-shaped completion with a failure: logs, reflects and
    // completes the call-back that user points to.
    static void ErrorCallBack(const char* where, KxErrors::KxErrorT error, const RealSecondsC& time,
                              void* user);

    CallBackStateT GetState() const { return m_State.load(); }
    int IsWaiting() const { return m_State.load() == WaitingForCallBack ? 1 : 0; }
    int IsCalledBack() const { return m_State.load() == CalledBack ? 1 : 0; }
    KxHandle GetEvent() const { return m_hCallBackEvent.get(); }
    unsigned GetID() const { return m_ID; }
    const char* GetName() const { return m_CallBackName ? m_CallBackName : "Unknown"; }
    KxErrors::KxErrorT GetResult() const { return m_Result.load(); }
    unsigned long GetTimeOut() const { return m_TimeOut; }
    void SetTimeOut(unsigned long ms) { m_TimeOut = ms; }

protected:
    virtual void CallBackFunction(KxErrors::KxErrorT result);
    KxErrors::KxErrorT Initialise(ErrorListenerC* listener, KxHandle hListenerDied,
                                  KxHandle hSignal, uint64_t magic, SignalActionT action);
    KxErrors::KxErrorT Initialise(KxHandle hSignal, uint64_t magic, SignalActionT action);

private:
    static void CallBackWrapper(KxErrors::KxErrorT result, const void* user);
    // Sets the event, then releases the semaphore, through copies that
    // outlive the object.
    void Complete();
    const char* LogName() const { return m_CallBackName ? m_CallBackName : "UnknownClass"; }

    std::atomic<KxErrors::KxErrorT> m_Result{KxErrors::e_NoError};
    std::atomic<CallBackStateT> m_State{Idle};
    CallBackT m_CallBack{};
    // Shared with a completing thread for the length of its completion, so
    // the waiter may destroy the object as soon as it has seen the event.
    std::shared_ptr<plat::Event> m_hCallBackEvent;
    const char* m_CallBackName;
    unsigned m_ID;
    std::shared_ptr<plat::Semaphore> m_hSemaphore;
    unsigned long m_TimeOut = 0xFFFFFFFFul;
};
