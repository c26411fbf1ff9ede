#pragma once
// SpinnerC: the rotating mirror whose servo sets the scan speed. A speed is
// commanded as a scale factor in the spinner page; the object then waits
// for the servo to drop out of lock and to hold a stable lock again, or,
// for a stop, for the stopped status. In idle it watches for stalls,
// unexpected speed changes, loss of lock and rail faults (hard errors).
//
// Machine: 0 idle; a speed change 0 -> 1 (waiting to go out of lock) -> 2
// (waiting for a stable lock) -> 0; a stop 0 -> 3 (waiting for the stopped
// status) -> 0.
#include <cstdint>
#include <ostream>

#include "BrakkaStateMachine.h"
#include "SetterstatusBitVector.h"

class SpinnerC : public BrakkaStateMachineC {
public:
    enum StateMachineStateT : int32_t {
        IdleStateMachine_Idling = 0,
        ChangeSpeedStateMachine_WaitingToGoOutOfLock = 1,
        ChangeSpeedStateMachine_WaitingForStableLock = 2,
        StopStateMachine_WaitingForSpinnerStoppedStatus = 3,
    };
    static constexpr uint64_t kCallBackMagic = 0x5350494E4E455201ull;
    static constexpr uint32_t kSlowScaleFactor = 128000;
    static constexpr uint32_t kMinimumScaleFactor = 27392;
    static constexpr uint32_t kMaximumScaleFactor = 45055;

    explicit SpinnerC(BrakkaUsbC& transport);
    ~SpinnerC() override;

    KxErrors::KxErrorT Set(const CallBackT& callBack, const double& RPS,
                           unsigned long& dwTimeOutMS);
    bool AtSpeed(const double& RPS);
    KxErrors::KxErrorT IsValidSpeed(double RPS) const;
    KxErrors::KxErrorT GetMaximumSpeedInRPS(double& rps) const;
    static KxErrors::KxErrorT GetMinimumSpeedInRPS(double& rps);
    static KxErrors::KxErrorT GetIdleSpeedInRPS(double& rps);
    static double GetDefaultMaximumSpeedInRPS();
    static double GetDefaultMinimumSpeedInRPS();
    static double GetSectorsPerRevolution() { return 125.0; }
    // Whether the board reports the fast spinner (read with the status).
    bool IsFastSpinnerFitted() const { return m_bFastSpinnerFitted; }
    unsigned long GetMaxTimeoutMS() const { return kInfinite; }
    static KxErrors::KxErrorT GetPixelFrequencyHz(double RPS, double linesPerMM, double& Hz);
    static double RequiredSpeed(double a, double b, double c);

    KxErrors::KxErrorT ReadCondition(void* event, unsigned long timeOutMS,
                                     SetterstatusBitVectorC& value, SetterstatusBitVectorC& wanted);
    KxErrors::KxErrorT Stop() override { return BrakkaStateMachineC::Stop(); }
    KxErrors::KxErrorT GetStatus(unsigned long what, void* event) override;
    KxErrors::KxErrorT GetStatusStr(void* event, std::ostream& out) override;

    uint64_t GetUserCallBackMagic() const override { return kCallBackMagic; }
    const char* MyName() const override { return "Spinner"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override;

    StateMachineStateT GetStateMachineState() const { return m_MachineState; }

    static uint32_t ConvertToScaleFactor(double RPS);
    static double ConvertToRPS(const uint32_t& scaleFactor);
    static uint32_t ExtractScaleFactor(const BrakkaUsbStuff::SpinnerCommandAndStatusPageT& page);
    static bool InsertScaleFactor(BrakkaUsbStuff::SpinnerCommandAndStatusPageT& page,
                                  uint32_t scaleFactor);

protected:
    KxErrors::KxErrorT Set(const CallBackT& callBack, const uint32_t& scaleFactor,
                           unsigned long& dwTimeOutMS);
    bool AtSpeed(const uint32_t& scaleFactor);

    KxErrors::KxErrorT PerformStateProcessing() override;
    bool DelayCommand(unsigned long&) override { return false; }
    KxErrors::KxErrorT GetWhatTheStateMachineNeeds() override;
    void EngineIsNowReady() override;

private:
    KxErrors::KxErrorT Start_ChangeSpeedMachine(const uint32_t& scaleFactor,
                                                unsigned long& dwTimeOutMS);
    KxErrors::KxErrorT Start_StopStateMachine(unsigned long& dwTimeOutMS);
    KxErrors::KxErrorT IdleStateMachine_Idling_();
    KxErrors::KxErrorT ChangeSpeedStateMachine_WaitingToGoOutOfLock_();
    KxErrors::KxErrorT ChangeSpeedStateMachine_WaitingForStableLock_();
    KxErrors::KxErrorT StopStateMachine_WaitingForSpinnerStoppedStatus_();
    KxErrors::KxErrorT CheckSwitchesAndThings();
    KxErrors::KxErrorT StartingOperation(bool bSendCommand, unsigned long MyTimeOut,
                                         unsigned long& dwTimeOutMS);
    void NewState(const StateMachineStateT& state);
    void LogStateInformation(const char* where) const;
    void CompleteOperation(const char* where, uint32_t newScaleFactor);
    void WriteStopCommand(const char* where, const char* text);
    bool RailFault() const;

    bool m_bFastSpinnerFitted = false;
    bool m_bSpeedKnown = false;
    uint32_t m_CurrentScaleFactor = 0;
    KxErrors::KxErrorT m_StatusError = KxErrors::e_NoError;
    BrakkaUsbStuff::SpinnerCommandAndStatusPageT m_CommandAndStatus{};
    BrakkaUsbStuff::CarriageBoardStatusPageT m_CarriageBoardStatus{};
    StateMachineStateT m_MachineState = IdleStateMachine_Idling;
    struct {
        bool LossOfLock = false;
        bool ChangeOfScaleFactor = false;
        bool Stalled = false;
    } m_HaveReported;
    bool m_bRailFaultReported = false;
    struct {
        bool ServoWasUnlocked = false;
        RealSecondsC LastLockSeen;
        uint32_t TargetScaleFactor = 0;
    } m_ServoLock;
    unsigned m_LogFlags = 1;
};

std::ostream& operator<<(std::ostream& os, const SpinnerC::StateMachineStateT& state);
