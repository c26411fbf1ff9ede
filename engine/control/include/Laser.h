#pragma once
// LaserC: the imaging laser on the carriage. Sets the laser power as a
// percentage, waits until the laser reports a stable operating state, and
// answers status questions (ready, broken, cover open, diode current).
//
// Machine: 0 idle (watches for rail faults, protocol errors and the cover
// opening, reported as hard errors), 1 waiting for a stable laser after a
// power change (the laser must stay in one state for that state's time; an
// operating laser completes with 0 after one second of it).
#include <cstdint>
#include <ostream>

#include "BrakkaStateMachine.h"
#include "SetterstatusBitVector.h"

class LaserC : public BrakkaStateMachineC {
public:
    enum StateMachineStateT : int32_t {
        IdleStateMachine_Idling = 0,
        ChangePowerStateMachine_WaitingForStableLaser = 1,
    };
    static constexpr uint64_t kCallBackMagic = 0x4C415345524B5801ull;

    explicit LaserC(BrakkaUsbC& transport);
    ~LaserC() override;

    // Starts a power change (percent, 0 to 100); the result arrives through
    // the call-back.
    KxErrors::KxErrorT Set(const CallBackT& callBack, double powerPercent,
                           unsigned long& dwTimeOutMS);
    KxErrors::KxErrorT GetDiodeCurrent(double& powerPercent, double& currentPercent);
    KxErrors::KxErrorT ReadCondition(void* event, unsigned long timeOutMS,
                                     SetterstatusBitVectorC& value, SetterstatusBitVectorC& wanted);

    KxErrors::KxErrorT Stop() override { return BrakkaStateMachineC::Stop(); }
    KxErrors::KxErrorT GetStatus(unsigned long what, void* event) override;
    KxErrors::KxErrorT GetStatusStr(void* event, std::ostream& out) override;

    uint64_t GetUserCallBackMagic() const override { return kCallBackMagic; }
    const char* MyName() const override { return "Laser"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override;

    StateMachineStateT GetStateMachineState() const { return m_MachineState; }

    // Power encoding of the laser page: 10 bits, the low 8 in byte 3 and
    // bits 8 and 9 in bits 0 and 1 of byte 2.
    static unsigned short ExtractLaserPower(const BrakkaUsbStuff::LaserCommandAndStatusPageT& page);
    static bool InsertLaserPower(BrakkaUsbStuff::LaserCommandAndStatusPageT& page,
                                 unsigned short power);
    // percent x 10.23 to the nearest integer, halves away from zero.
    static long PercentToRaw(double percent);

protected:
    KxErrors::KxErrorT PerformStateProcessing() override;
    KxErrors::KxErrorT GetWhatTheStateMachineNeeds() override;
    void EngineIsNowReady() override;

private:
    KxErrors::KxErrorT Start_ChangePowerMachine(double power, unsigned long& dwTimeOutMS);
    KxErrors::KxErrorT CheckSwitchesAndThings(bool withTimeOuts = true);
    KxErrors::KxErrorT IdleStateMachine_Idling_();
    KxErrors::KxErrorT ChangePowerStateMachine_WaitingForStableLaser_();
    KxErrors::KxErrorT StartingOperation(bool bSendCommand, unsigned long MyTimeOut,
                                         unsigned long& dwTimeOutMS);
    void ReturnResultAndStartIdling(KxErrors::KxErrorT result);
    void NewState(const StateMachineStateT& state);
    bool RailFault() const;
    int LaserState() const { return (m_CommandAndStatus.b[0] >> 6) & 3; }

    KxErrors::KxErrorT m_StatusError = KxErrors::e_NoError;
    BrakkaUsbStuff::LaserCommandAndStatusPageT m_CommandAndStatus{};
    BrakkaUsbStuff::CarriageBoardStatusPageT m_CarriageBoardStatus{};
    StateMachineStateT m_MachineState = IdleStateMachine_Idling;
    bool m_bRailFaultReported = false;
    bool m_bProtocolErrorReported = false;
    unsigned short m_TargetPower = 0;
    unsigned long m_LastLaserState = 0;
    bool m_bPowerSet = false;
    int m_LastCoverClosed = -1;
};

std::ostream& operator<<(std::ostream& os, const LaserC::StateMachineStateT& state);
