#pragma once
// BallScrewC: the control object of the carriage's ball screw. Every
// movement is a program for the controller's instruction interpreter; the
// worker thread supervises it, keeps the switch records and reports the
// outcome through the caller's call-back.
#include <cstdint>

#include "BallScrewProgram.h"
#include "BallScrewSwitches.h"
#include "BrakkaStateMachine.h"
#include "SetterstatusBitVector.h"

class BallScrewC : public BrakkaStateMachineC {
public:
    using ScaleFactorC = BallScrewScaleFactorC;
    enum DirectionT : int32_t { Right = 0, Left = 1 };
    // Motor current steps (27 % to 130 % of the nominal current above 0).
    enum CurrentT : int32_t {
        Current_0 = 0,
        Current_1,
        Current_2,
        Current_3,
        Current_4,
        Current_5,
        Current_6,
        Current_7,
    };
    enum StateMachineStateT : int32_t {
        IdleStateMachine_Idling = 0,
        StoppingStateMachine_WaitForStopped,
        RunCypressInstructions,
    };
    static constexpr uint64_t kCallBackMagic = 0x42414C4C53435257ull;

    // The fixed limits of the interface that the exposer's geometry and
    // commands rely on.
    static double DistanceUnit() { return 2e-05; }
    static double GetMaxRampDistanceM() { return (1.0 + 0.006 / 0.05) * 0.003; }
    // 0.6885 m.
    static double GetShippingPositionM();
    static double GetReferenceFlagTravelM() { return BallScrewPlan::NominalSwitch1toSwitch2; }
    // The velocities of the scale factors 2083 (maximum, retrace) and 65534.
    static double GetMaxVelocityMperSec() { return ScaleFactorC(2083, 0).ConvertToVelocity(); }
    static double GetRetraceVelocityMperSec() { return GetMaxVelocityMperSec(); }
    static double GetMinVelocityMperSec() { return ScaleFactorC(65534, 0).ConvertToVelocity(); }
    static unsigned long GetMaxTimeoutMS() { return 0xFFFFFFFFul; }
    // The carriage velocity that advances one line pitch per revolution of a
    // spinner drawing one pixel per pixel clock (drum radius 0.27 m).
    static double RequiredVelocity(double pixelHz, double thicknessM, double dotsPerM);
    // 0 for 0.0 and for velocities within the limits; 21039 below, 21038
    // above.
    static KxErrors::KxErrorT IsValidVelocity(double velocity);

    explicit BallScrewC(BrakkaUsbC& transport);
    ~BallScrewC() override;

    uint64_t GetUserCallBackMagic() const override { return kCallBackMagic; }
    const char* MyName() const override { return "BallScrew"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override;
    KxErrors::KxErrorT GetStatus(unsigned long, void*) override;
    KxErrors::KxErrorT GetStatusStr(void*, std::ostream& out) override;

    KxErrors::KxErrorT GotoLimit(const CallBackT& callBack, DirectionT d, unsigned long& timeOutMS);
    // The same as GotoLimit: every goto learns the switch it reaches.
    KxErrors::KxErrorT GotoLimitAndLearn(const CallBackT& callBack, DirectionT d,
                                         unsigned long& timeOutMS);
    KxErrors::KxErrorT GotoPosition(const CallBackT& callBack, double position,
                                    unsigned long& timeOutMS);
    KxErrors::KxErrorT Move(const CallBackT& callBack, DirectionT d, bool unused, double velocity,
                            double distance, unsigned long& timeOutMS);
    // The older move: a cruising current (8: the non-expose current), a
    // velocity code and a distance in units of DistanceUnit().
    KxErrors::KxErrorT Move(const CallBackT& callBack, DirectionT d, const CurrentT& current,
                            const ScaleFactorC& scaleFactor, uint16_t distance,
                            unsigned long& timeOutMS);
    // The exposing traverse of a new plate, from within the right switch.
    KxErrors::KxErrorT NewExpose(const CallBackT& callBack, double velocity, double start,
                                 double end, BrakkaUsbStuff::ArmScaleFactorT a,
                                 unsigned long& timeOutMS);
    // A strip exposed from where the carriage stands (its position known).
    KxErrors::KxErrorT ExposeStrip(const CallBackT& callBack, double velocity, double start,
                                   double end, BrakkaUsbStuff::ArmScaleFactorT a,
                                   unsigned long& timeOutMS);

    // Answers BallScrew_AtLeft, BallScrew_AtRight and BallScrew_Stable and
    // removes them from `wanted`.
    KxErrors::KxErrorT ReadCondition(void*, unsigned long, SetterstatusBitVectorC& value,
                                     SetterstatusBitVectorC& wanted);

    KxErrors::KxErrorT PositionKnown() const;
    KxErrors::KxErrorT GetPosition(double& position) const;
    KxErrors::KxErrorT GetSwitchSeparation(double& separation) const;

    // The cruising current of the next Move (the metre form) as a
    // percentage of the nominal current: the largest current step not above
    // it. That one Move uses it, later ones the non-expose current again.
    // 21042 outside 0 to 130 % (nothing changes).
    KxErrors::KxErrorT SetMoveCurrentOffsetPercent(const double& percent);
    // The ball screw controller's software version (byte 2 of its status
    // page) into buffer[0]; the page read's error otherwise.
    KxErrors::KxErrorT GetSoftwareVersion(unsigned char* buffer, void* event,
                                          unsigned long timeOutMS) override;

protected:
    KxErrors::KxErrorT PerformStateProcessing() override;
    KxErrors::KxErrorT GetWhatTheStateMachineNeeds() override;
    void EngineIsNowReady() override;
    bool DelayCommand(unsigned long& timeOutMS) override;
    KxErrors::KxErrorT SendDelayedCommand() override;

private:
    void NewState(StateMachineStateT s);
    KxErrors::KxErrorT Begin(const char* fn, const CallBackT& callBack);
    KxErrors::KxErrorT Launch(const CallBackT& callBack, KxErrors::KxErrorT built,
                              unsigned long programMS, unsigned long& timeOutMS);
    KxErrors::KxErrorT SendCommand(const BrakkaUsbStuff::CypressInstructionPageT& page);
    // Under the lock: the start shared by NewExpose and ExposeStrip.
    KxErrors::KxErrorT StartExpose(const char* fn, const CallBackT& callBack, double velocity,
                                   double start, double end, BrakkaUsbStuff::ArmScaleFactorT a,
                                   bool strip, unsigned long& timeOutMS);
    // Adds the start of imaging, in scan lines, to the video's pre-image
    // line register and keeps the former count until the program is sent.
    KxErrors::KxErrorT AdjustPreImageLinesForStartOfImaging(double start,
                                                            BrakkaUsbStuff::ArmScaleFactorT a);
    // Puts the former count back after an exposure that did not start.
    void RestorePreImageLines();
    KxErrors::KxErrorT Idle();
    KxErrors::KxErrorT Stopping();
    KxErrors::KxErrorT Supervise();
    KxErrors::KxErrorT CheckSwitchesAndThings();
    void Finish(KxErrors::KxErrorT result);
    BallScrewSwitchFlagsT Flags() const { return {m_IsInLeftSwitch, m_IsInRightSwitch}; }

    StateMachineStateT m_BallState = IdleStateMachine_Idling;
    int m_OperationType = 0;
    DirectionT m_Direction = Right;
    KxErrors::KxErrorT m_Result = KxErrors::e_SystemError;
    KxErrors::KxErrorT m_LastReadError = KxErrors::KxErrorT(0);
    BallScrewProgramC m_Program;
    BrakkaUsbStuff::CypressInstructionPageT m_InstructionPage{};
    BrakkaUsbStuff::CypressInstructionPageT m_DelayedInstructionPage{};
    BrakkaUsbStuff::BallScrewStatusPageT m_StatusPage{};
    BrakkaUsbStuff::BallScrewPositionPageT m_PositionPage{};
    BrakkaUsbStuff::CarriageBoardStatusPageT m_CarriageBoardStatusPage{};
    bool m_PollInstructionPage = false;
    double m_CurrentPosition = 0.0;
    // Where a switch entered in this sample has its edge (see the poll).
    double m_SwitchEdgePosition = 0.0;
    double m_PositionAtStart = 0.0;
    bool m_IsInLeftSwitch = false, m_IsInRightSwitch = false;
    bool m_WasInLeftSwitch = false, m_WasInRightSwitch = false;
    bool m_WasInLeftSwitchAtStart = false, m_WasInRightSwitchAtStart = false;
    // How far the operation may travel while still in the switch it started in.
    double m_LeaveSwitchTravel = 0.0;
    RealSecondsC m_StoppedAt;
    DirectionT m_StoppedDirection = Right;
    bool m_StoppedCleanly = false;
    BallScrewCurrentsT m_Currents;
    bool m_PreImageLinesChanged = false;
    uint32_t m_PreImageLinesBefore = 0;
    // The current step of the next Move; 8: the non-expose current.
    unsigned m_NextMoveCurrent = 8;
};
