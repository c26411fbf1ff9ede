#pragma once
// BrakkaStateMachineC: the base of the engine devices whose operations take
// time. One worker thread per object polls the board's pages, runs the
// handler of the object's current state and completes the caller's
// call-back when an operation ends, guarded by a watchdog.
//
// States of the base: 1 constructed (thread not yet past its transport
// wait), 2 running, 0 broken (no way back: operations are refused with
// 32842 and the thread ends). Until the first NewState the thread waits
// without polling; each device constructor calls NewState (its idle state)
// as its last step, and each device destructor calls StopThreads first.
//
// One recursive mutex (m_hMutex) is shared by the thread's processing, the
// operations, Stop, and the watchdog's call-back.
#include <cstdint>

#include "BrakkaControlObject.h"
#include "CallBack.h"
#include "ErrorReflector.h"
#include "KxThread.h"
#include "KxTime.h"
#include "ValueTypes.h"
#include "WatchDog.h"

class BrakkaStateMachineC : public KxThreadC,
                            public HardErrorReporterC,
                            public SignalControlC,
                            public CallBackC,
                            public BrakkaControlObjectC {
public:
    enum : int32_t {
        sme_StateMachineBroken = 32842,
        sme_StateMachineNotIdle = 32843,
        sme_StopAlreadyPending = 32844,
        sme_AlreadyHaveCallBack = 32847,
        sme_StoppedWhenIdle = 32848,
    };
    static constexpr unsigned long kInfinite = 0xFFFFFFFFul;

    ~BrakkaStateMachineC() override;

    KxErrors::KxErrorT Stop() override;
    int IsReady() const override;
    bool IsBroken() const { return m_State == 0; }
    int GetMachineState() const { return m_State; }

protected:
    BrakkaStateMachineC(BrakkaUsbC& transport, uint32_t eepromStart, uint32_t eepromLength,
                        const char* name, const char* hardwareLocationName);

    KxErrors::KxErrorT run() override;
    virtual KxErrors::KxErrorT PerformStateProcessing() = 0;
    virtual bool DelayCommand(unsigned long& MyTimeOut) {
        (void)MyTimeOut;
        return false;
    }
    virtual KxErrors::KxErrorT SendDelayedCommand() { return KxErrors::e_NoError; }
    virtual KxErrors::KxErrorT GetWhatTheStateMachineNeeds() = 0;
    virtual void EngineIsNowReady() {}

    KxErrors::KxErrorT ReadyToStartOperation() const;
    void StartingOperation(unsigned long MyTimeOut, unsigned long& dwTimeOutMS);
    void NewState();
    unsigned long ProcessDelayedCommand();
    void SetBroken(const char* reason);
    // The state rule of a condition read: running (2) answers 0; broken
    // gives `broken`, constructed gives `notIdle`; any other state breaks
    // the object and gives `broken`, after an "Unknown state" error line
    // unless `logUnknown` is false.
    KxErrors::KxErrorT CheckStateForConditionRead(const char* where, KxErrors::KxErrorT broken,
                                                  KxErrors::KxErrorT notIdle,
                                                  bool logUnknown = true);
    KxErrors::KxErrorT StopThreads();
    void WatchDogExpired(bool bTotalTimeExpired);
    static void WatchDogCallBack(const void* object, bool bTotalTimeExpired);

    // The where-text of a log line: class, function and object name.
    const char* FN(const char* function, char (&buffer)[300]) const {
        return m_FN.MakeFN(function, buffer, sizeof buffer);
    }
    unsigned long GetOperationTimeOutMS() const { return m_OperationTimeOutMS; }

    MakeFNC m_FN;
    int m_State = 1;
    unsigned long m_PollPeriodMS = kInfinite;
    RealSecondsC m_DelayedCommandStart;
    unsigned long m_DelayedCommandMS = 0;
    bool m_bStopRequested = false;
    KxHandle m_hEvent = nullptr;
    KxHandle m_hMutex = nullptr;
    unsigned long m_OperationTimeOutMS = kInfinite;
    RealSecondsC m_OperationStartTime;
    bool m_bFirstCall = true;
    unsigned long m_StateTimeOutMS = kInfinite;
    RealSecondsC m_StateStartTime;
    WatchDogC m_WatchDog;
};
