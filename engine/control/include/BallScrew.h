#pragma once
// BallScrewC: the control object of the carriage's ball screw. Every
// movement is a program for the controller's instruction interpreter; the
// worker thread supervises it, keeps the switch records and reports the
// outcome through the caller's call-back.
#include <atomic>
#include <cstdint>
#include <limits>
#include <ostream>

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
    enum class StateMachineStateT : int32_t {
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
    // The slow velocity of the gotos (m/s) and the distance from switch 1 to
    // switch 2 at the right end (m).
    static constexpr double m_vDefaultSlow = 0.012;
    static constexpr double m_Switch1_to_Switch2 = 0.015;
    static double GetReferenceFlagTravelM() { return m_Switch1_to_Switch2; }
    // The distance from switch 1 to switch 2 at the right end: 0.015 m.
    static double NominalSwitch1toSwitch2() { return m_Switch1_to_Switch2; }
    // The distance covered while changing speed from a to b (m/s) at the one
    // acceleration of 0.05 m/s^2.
    static double GetRampDistanceM(double a, double b) { return BallScrewPlan::RampDistance(a, b); }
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

    // Current steps as percentages of the nominal current (NaN outside 0 to
    // 7), and back: the largest step not above the percentage; 21042
    // below 0 or above 130 % (`current` unchanged).
    static double CurrentAsPercentage(CurrentT current);
    static KxErrors::KxErrorT PercentageAsCurrent(const double& percent, CurrentT& current);
    // 0, 130 and 130 %.
    static void GetCurrentOffsetLimitsPercent(double& minimum, double& maximum, double& standard);
    // The switch separation shared by every ball screw of the process.
    static KxErrors::KxErrorT SetSwitchSeparation(double separation);

    // The cruising currents the programs are built with from now on: the
    // expose current of the exposing traverse (3, 42 %, at first) and the
    // non-expose current of every other movement (7, 130 %). Each returns
    // the one before; a step outside 0 to 7 is refused with an error line
    // and changes nothing.
    CurrentT SetExposeCurrent(CurrentT current);
    CurrentT SetNonExposeCurrent(CurrentT current);
    // The non-expose current as a percentage of the nominal current: the
    // largest current step not above it. 21042 outside 0 to 130 % (nothing
    // changes).
    KxErrors::KxErrorT SetMoveCurrentOffsetPercent(const double& percent);

protected:
    // What the state information holds and when it is logged: bit 0 on every
    // state change, bit 1 on every worker cycle; bits 2 to 5 add the status,
    // position, command and instruction pages. Bits 0 and 3 at first.
    enum : uint8_t {
        LogOnNewState = 0x01,
        LogEveryCycle = 0x02,
        LogStatusPage = 0x04,
        LogPositionPage = 0x08,
        LogCommandPage = 0x10,
        LogInstructionPage = 0x20,
    };
    std::atomic<uint8_t> m_LogOptions{LogOnNewState | LogPositionPage};

    KxErrors::KxErrorT PerformStateProcessing() override;
    KxErrors::KxErrorT GetWhatTheStateMachineNeeds() override;
    void EngineIsNowReady() override;
    bool DelayCommand(unsigned long& timeOutMS) override;
    KxErrors::KxErrorT SendDelayedCommand() override;

private:
    void NewState(StateMachineStateT s);
    // One information line under `where`: the state, its start, the time it
    // has left, the switch records and the pages that m_LogOptions asks for.
    void LogStateInformation(const char* where) const;
    KxErrors::KxErrorT Begin(const char* fn, const CallBackT& callBack);
    // The start of an operation that ReadyToStartOperation has let start:
    // the call-back and signal control are set, the start function runs,
    // and either the worker enters state 2 or, when the start failed, both
    // are cleared again and its error returned (the call-back is not called).
    template <typename StartT>
    KxErrors::KxErrorT StartSequence(const CallBackT& callBack, StartT start) {
        SetCallBack(callBack);
        SetSignalControl(callBack);
        if (const KxErrors::KxErrorT rc = start()) {
            ClearCallBack();
            ClearSignalControl();
            return rc;
        }
        NewState(StateMachineStateT::RunCypressInstructions);
        return KxErrors::KxErrorT(0);
    }
    // Starts the program built into m_Program (when `send` is set) and hands
    // its time-out to the base; the idle state registers itself with `send`
    // clear.
    KxErrors::KxErrorT StartingOperation(bool send, unsigned long programMS,
                                         unsigned long& timeOutMS);
    using BrakkaStateMachineC::StartingOperation;
    KxErrors::KxErrorT SendCommand(const BrakkaUsbStuff::CypressInstructionPageT& page);
    // The start functions of the operations: plan, build the program and
    // start it. The caller has asked ReadyToStartOperation before.
    KxErrors::KxErrorT Start_GotoStateMachine(DirectionT d, unsigned long& timeOutMS);
    KxErrors::KxErrorT Start_MoveStateMachine(DirectionT d, const CurrentT& current,
                                              const ScaleFactorC& scaleFactor, double distance,
                                              unsigned long& timeOutMS);
    KxErrors::KxErrorT Start_NewExposeStateMachine(const ScaleFactorC& scaleFactor, double start,
                                                   double end, BrakkaUsbStuff::ArmScaleFactorT a,
                                                   unsigned long& timeOutMS);
    KxErrors::KxErrorT Start_ExposeStripStateMachine(const ScaleFactorC& scaleFactor, double start,
                                                     double end, BrakkaUsbStuff::ArmScaleFactorT a,
                                                     unsigned long& timeOutMS);
    // The body shared by the two exposure start functions.
    KxErrors::KxErrorT StartExpose(const char* fn, const ScaleFactorC& scaleFactor, double start,
                                   double end, BrakkaUsbStuff::ArmScaleFactorT a, bool strip,
                                   unsigned long& timeOutMS);
    // Adds the start of imaging, in scan lines, to the video's pre-image
    // line register.
    KxErrors::KxErrorT AdjustPreImageLinesForStartOfImaging(double start,
                                                            BrakkaUsbStuff::ArmScaleFactorT a);
    // Reads the position page; only a page that was read replaces the last
    // one and the position counter (a warning under `where` otherwise).
    KxErrors::KxErrorT ReadPositionPage(const char* where);
    // Whether the position counter has been read since construction.
    bool CurrentPositionKnown() const;
    // The switch flags from the status page, and the switch records kept
    // from them; then the flags become the previous sample.
    void NoteSwitchStateBefore();
    void NoteSwitchStateAfter();
    // The handlers of the worker states 0, 1 and 2.
    KxErrors::KxErrorT IdleStateMachine_Idling();
    KxErrors::KxErrorT StoppingStateMachine_WaitForStopped();
    KxErrors::KxErrorT RunCypressInstructions();
    KxErrors::KxErrorT CheckSwitchesAndThings();
    void Finish(const char* fn, KxErrors::KxErrorT result);
    // The cruising currents the program builders are given.
    BallScrewCurrentsT Currents() const {
        return {static_cast<unsigned>(m_NonExposeCurrent), static_cast<unsigned>(m_ExposeCurrent),
                static_cast<unsigned>(m_StopCruisingCurrent)};
    }

    // The switch records and the learned separation: one set per process,
    // shared by every ball screw. BallScrewSwitchRecordsC reads and writes
    // them under its lock.
    using SwitchS = BallScrewSwitchS;
    using SwitchSeparationS = BallScrewSwitchSeparationS;
    static SwitchS m_LeftSwitch;
    static SwitchS m_RightSwitch;
    static SwitchSeparationS m_SwitchSeparation;
    friend class BallScrewSwitchRecordsC;

    StateMachineStateT m_BallState = StateMachineStateT::IdleStateMachine_Idling;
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
    // The image of the last command page written.
    BrakkaUsbStuff::BallScrewCommandPageT m_CommandPage{};
    bool m_PollInstructionPage = false;
    // The position counter in metres; NaN until it has first been read.
    // Clients read it while the worker writes it.
    std::atomic<double> m_CurrentPosition{std::numeric_limits<double>::quiet_NaN()};
    double m_PositionAtStart = std::numeric_limits<double>::quiet_NaN();
    bool m_IsInLeftSwitch = false, m_IsInRightSwitch = false;
    bool m_WasInLeftSwitch = false, m_WasInRightSwitch = false;
    bool m_WasInLeftSwitchAtStartOfOperation = false, m_WasInRightSwitchAtStartOfOperation = false;
    RealSecondsC m_StoppedAt;
    DirectionT m_StoppedDirection = Right;
    bool m_StoppedCleanly = false;
    CurrentT m_ExposeCurrent = Current_3;
    CurrentT m_NonExposeCurrent = Current_7;
    CurrentT m_StopCruisingCurrent = Current_1;
    // The slowest velocity, that of the scale factor 65534: the cruise
    // velocity of the stop programs.
    double m_PullInVelocity = ScaleFactorC(65534, 0).ConvertToVelocity();
};

std::ostream& operator<<(std::ostream& os, const BallScrewC::StateMachineStateT& state);
std::ostream& operator<<(std::ostream& os, const BallScrewC::DirectionT& direction);
