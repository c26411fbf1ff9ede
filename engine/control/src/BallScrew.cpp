#include "BallScrew.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "EngineLocks.h"
#include "LogMod.h"
#include "SystemCalls.h"

using namespace KxErrors;
using namespace BrakkaUsbStuff;

namespace {
constexpr unsigned long kSupervisePollMS = 20;
}

BallScrewC::BallScrewC(BrakkaUsbC& transport)
    : BrakkaStateMachineC(transport, 0xFF00, 0x100, "BallScrewC", "Motor") {
    NewState(IdleStateMachine_Idling);
}

BallScrewC::~BallScrewC() {
    if (CallBackIsSet()) {
        ClearSignalControl();
        DoCallBack(static_cast<KxErrorT>(32837));
    }
    if (KxErrorT rc = StopThreads())
        LogModNS::LogError("BallScrewC::~BallScrewC()", "StopThreads()", rc);
}

KxErrorT BallScrewC::MapCallBackError(CallBackErrorT error) const {
    if (error == 0) return KxErrorT(0);
    if (error >= 1 && error <= 6) return static_cast<KxErrorT>(20991 + error);
    LogModNS::LogError("BallScrewC::MapCallBackError()", "Bad call back error", int(error));
    return static_cast<KxErrorT>(error);
}

KxErrorT BallScrewC::GetStatus(unsigned long, void*) {
    switch (m_State) {
    case 0:
        return e_BallScrew_StateMachineBroken;
    case 1:
        return e_BallScrew_Initialising;
    case 2:
        return m_BallState != IdleStateMachine_Idling ? e_BallScrew_StateMachineNotIdle
                                                      : m_rTransport.BrakkaIsReady();
    default:
        LogModNS::LogError("BallScrewC::GetStatus()", "Bad state", m_State);
        return e_BallScrew_StateMachineBroken;
    }
}

KxErrorT BallScrewC::GetStatusStr(void* p, std::ostream& out) {
    const KxErrorT rc = GetStatus(0, p);
    out << rc;
    return rc;
}

void BallScrewC::NewState(StateMachineStateT s) {
    LogModNS::LogInfo("BallScrewC::NewState()", "Entering", int(s));
    m_BallState = s;
    m_PollInstructionPage = s != IdleStateMachine_Idling;
    BrakkaStateMachineC::NewState();
}

KxErrorT BallScrewC::GetWhatTheStateMachineNeeds() {
    static const char fn[] = "BallScrewC::GetWhatTheStateMachineNeeds()";
    m_LastReadError = KxErrorT(0);
    if (KxErrorT rc = m_rTransport.GetBallScrewPositionPage(m_PositionPage)) {
        LogModNS::LogWarning(fn, "GetBallScrewPositionPage()", rc);
        m_LastReadError = rc;
    }
    m_CurrentPosition = static_cast<int16_t>(m_PositionPage.U16(2)) * MetresPerLowResolutionCount;
    if (KxErrorT rc = m_rTransport.GetBallScrewStatusPage(m_StatusPage)) {
        LogModNS::LogWarning(fn, "GetBallScrewStatusPage()", rc);
        m_LastReadError = rc;
    }
    if (KxErrorT rc = m_rTransport.GetCarriageBoardStatusPage(m_CarriageBoardStatusPage)) {
        LogModNS::LogWarning(fn, "GetCarriageBoardStatusPage()", rc);
        m_LastReadError = rc;
    }
    if (m_PollInstructionPage) {
        if (KxErrorT rc = m_rTransport.GetCypressInstructionPage(m_InstructionPage)) {
            LogModNS::LogWarning(fn, "GetCypressInstructionPage()", rc);
            m_LastReadError = rc;
        }
    }
    return KxErrorT(0);
}

void BallScrewC::EngineIsNowReady() {
    static const char fn[] = "BallScrewC::EngineIsNowReady()";
    if (KxErrorT rc = m_rTransport.GetBallScrewPositionPage(m_PositionPage))
        LogModNS::LogWarning(fn, "GetBallScrewPositionPage()", rc);
    m_CurrentPosition = static_cast<int16_t>(m_PositionPage.U16(2)) * MetresPerLowResolutionCount;
    BallScrewCommandPageT command{};
    if (KxErrorT rc = m_rTransport.SetBallScrewCommandPage(command))
        LogModNS::LogWarning(fn, "SetBallScrewCommandPage()", rc);
    if (KxErrorT rc = m_rTransport.GetBallScrewStatusPage(m_StatusPage))
        LogModNS::LogWarning(fn, "GetBallScrewStatusPage()", rc);
    const BallScrewSwitchFlagsT now = BallScrewSwitchFlagsT::FromStatus(m_StatusPage.b[0]);
    m_IsInLeftSwitch = now.InLeft;
    m_IsInRightSwitch = now.InRight;
    BallScrewSwitchRecordsC::Process().NoteSwitchState(now, {m_WasInLeftSwitch, m_WasInRightSwitch},
                                                       m_CurrentPosition);
    m_WasInLeftSwitch = m_IsInLeftSwitch;
    m_WasInRightSwitch = m_IsInRightSwitch;
}

bool BallScrewC::DelayCommand(unsigned long& timeOutMS) {
    const unsigned long delay = (m_StoppedDirection == m_Direction && m_StoppedCleanly) ? 250 : 500;
    const unsigned long remaining = m_StoppedAt.NextTimeOut(delay);
    if (remaining == 0) return false;
    std::memcpy(m_DelayedInstructionPage.b, m_Program.Page().b, 64);
    m_DelayedCommandStart = RealSecondsC();
    m_DelayedCommandMS = remaining;
    timeOutMS += remaining;
    return true;
}

KxErrorT BallScrewC::SendDelayedCommand() {
    if (KxErrorT rc = SendCommand(m_DelayedInstructionPage)) {
        LogModNS::LogError("BallScrewC::SendDelayedCommand()", "SendCommand()", rc);
        NewState(IdleStateMachine_Idling);
        return rc;
    }
    return KxErrorT(0);
}

KxErrorT BallScrewC::SendCommand(const CypressInstructionPageT& page) {
    static const char fn[] = "BallScrewC::SendCommand()";
    if (KxErrorT rc = m_rTransport.SetCypressInstructionPage(page)) {
        LogModNS::LogError(fn, "SetBallScrewCommandPage()", rc);
        return rc;
    }
    CypressInstructionPageT back{};
    if (KxErrorT rc = m_rTransport.GetCypressInstructionPage(back)) {
        LogModNS::LogError(fn, "Unable to retrieve command", rc);
        return rc;
    }
    if (std::memcmp(page.b + 2, back.b + 2, 62) != 0) {
        std::ostringstream os;
        os << "Command not accepted\nSent:" << page << "\nRecd:" << back;
        LogModNS::LogError(fn, os.str().c_str());
        return e_Transport_NotReady;
    }
    return KxErrorT(0);
}

KxErrorT BallScrewC::PerformStateProcessing() {
    KxErrorT rc = KxErrorT(0);
    switch (m_BallState) {
    case IdleStateMachine_Idling:
        rc = Idle();
        break;
    case StoppingStateMachine_WaitForStopped:
        rc = Stopping();
        break;
    case RunCypressInstructions:
        rc = Supervise();
        break;
    default:
        LogModNS::LogError("BallScrewC::PerformStateProcessing()", "Bad state", int(m_BallState));
        rc = static_cast<KxErrorT>(sme_StateMachineBroken);
    }
    if (rc) {
        m_Result = rc;
        NewState(StoppingStateMachine_WaitForStopped);
    }
    return KxErrorT(0);
}

KxErrorT BallScrewC::Idle() {
    if (m_bFirstCall) {
        unsigned long local = 0;
        m_PositionAtStart = m_CurrentPosition;
        StartingOperation(kInfinite, local);
        m_bFirstCall = false;
        m_StateTimeOutMS = kInfinite;
        m_OperationType = 0;
    }
    if (m_LastReadError) return KxErrorT(0);
    const BallScrewSwitchFlagsT before{m_WasInLeftSwitch, m_WasInRightSwitch};
    const BallScrewSwitchFlagsT now = BallScrewSwitchFlagsT::FromStatus(m_StatusPage.b[0]);
    m_IsInLeftSwitch = now.InLeft;
    m_IsInRightSwitch = now.InRight;
    auto& records = BallScrewSwitchRecordsC::Process();
    records.NoteSwitchState(now, before, m_CurrentPosition);
    records.NoteIdleChange(now, before, m_CurrentPosition);
    m_WasInLeftSwitch = m_IsInLeftSwitch;
    m_WasInRightSwitch = m_IsInRightSwitch;
    return KxErrorT(0);
}

KxErrorT BallScrewC::CheckSwitchesAndThings() {
    static const char fn[] = "BallScrewC::CheckSwitchesAndThings()";
    const BallScrewSwitchFlagsT before{m_WasInLeftSwitch, m_WasInRightSwitch};
    const BallScrewSwitchFlagsT now = BallScrewSwitchFlagsT::FromStatus(m_StatusPage.b[0]);
    m_IsInLeftSwitch = now.InLeft;
    m_IsInRightSwitch = now.InRight;
    auto& records = BallScrewSwitchRecordsC::Process();
    records.NoteSwitchState(now, before, m_CurrentPosition);
    m_WasInLeftSwitch = m_IsInLeftSwitch;
    m_WasInRightSwitch = m_IsInRightSwitch;
    const uint8_t s = m_StatusPage.b[0];
    if (m_CarriageBoardStatusPage.b[0] & 0x80) {
        LogModNS::LogError(fn, "CarriageBoardStatus");
        return e_CarriageBoard_ProtocolError;
    }
    KxErrorT rc = KxErrorT(0);
    if ((now.InRight && !before.InRight && m_Direction == Left) ||
        (now.InLeft && !before.InLeft && m_Direction == Right))
        rc = e_BallScrew_WrongSwitch;
    else if (((now.InRight && m_WasInRightSwitchAtStart) ||
              (now.InLeft && m_WasInLeftSwitchAtStart)) &&
             std::fabs(m_CurrentPosition - m_PositionAtStart) > BallScrewPlan::SwitchOverTravel)
        rc = e_BallScrew_DidNotLeaveSwitch;
    else if (s & 0x40)
        rc = e_BallScrew_OverSpeed;
    else if (s & 0x10)
        rc = e_BallScrew_OverRun;
    else if (m_OperationStartTime.NextTimeOut(m_OperationTimeOutMS) == 0 &&
             m_OperationTimeOutMS != kInfinite)
        rc = e_BallScrew_CommandDidNotFinish;
    else if (m_StatusPage.b[1] != 0)
        rc = e_BallScrew_VoltageError;
    else if (m_bStopRequested) {
        m_bStopRequested = false;
        return e_BallScrew_Stopped;
    }
    if (rc) {
        std::ostringstream os;
        os << "Result: " << rc << ", m_PositionAtStart=" << m_PositionAtStart
           << ", m_CurrentPosition=" << m_CurrentPosition << "\nStatus: " << m_StatusPage
           << "\nPosition: " << m_PositionPage;
        if (rc == e_BallScrew_OverRun) {
            LogModNS::LogInfo(fn, os.str().c_str());
        } else {
            LogModNS::LogError(fn, os.str().c_str());
            records.ForgetPositions();
        }
    }
    return rc;
}

KxErrorT BallScrewC::Supervise() {
    static const char fn[] = "BallScrewC::RunCypressInstructions()";
    m_PollPeriodMS = kSupervisePollMS;
    if (m_bFirstCall) {
        m_bFirstCall = false;
        return KxErrorT(0);
    }
    if (m_DelayedCommandMS != 0) return KxErrorT(0); // program not yet sent
    if (m_LastReadError) return m_LastReadError;
    KxErrorT rc = CheckSwitchesAndThings();
    if (rc) {
        // A goto that over-ran into the switch it was going to is still done.
        const bool inTarget = m_Direction == Left ? m_IsInLeftSwitch : m_IsInRightSwitch;
        if (rc == e_BallScrew_OverRun && m_OperationType == 1 && inTarget) {
            LogModNS::LogWarning(fn, "Ignoring overrun as in switch");
            rc = KxErrorT(0);
        }
        m_Result = rc;
        if (rc == KxErrorT(0))
            LogModNS::LogInfo(fn, "Operation completed successfully");
        else
            LogModNS::LogError(fn, "OperationResult", rc);
        NewState(StoppingStateMachine_WaitForStopped);
        return KxErrorT(0);
    }
    const unsigned long ms = static_cast<unsigned long>(m_StateStartTime.Ago() * 1000.0);
    const BallScrewProgramOutcomeT o = BallScrewPlan::InterpretResult(
        m_InstructionPage.b[1], m_InstructionPage.b[0], m_Program, KxErrorT(0), ms, false);
    if (o.Next == BallScrewProgramOutcomeT::KeepRunning) return KxErrorT(0);
    m_Result = o.Result;
    if (o.Next == BallScrewProgramOutcomeT::Stopping) {
        std::ostringstream os;
        os << "Cypress instruction error\n" << m_InstructionPage;
        LogModNS::LogError(fn, os.str().c_str());
        NewState(StoppingStateMachine_WaitForStopped);
        return KxErrorT(0);
    }
    LogModNS::LogInfo(fn, "Cypress Instruction stopped");
    m_StoppedDirection = m_Direction;
    m_StoppedAt = RealSecondsC();
    m_StoppedCleanly = m_Result == KxErrorT(0);
    Finish(m_Result);
    return KxErrorT(0);
}

KxErrorT BallScrewC::Stopping() {
    static const char fn[] = "BallScrewC::StoppingStateMachine_WaitForStopped()";
    if (m_bFirstCall) {
        m_bFirstCall = false;
        m_StateTimeOutMS = 5000;
        m_OperationTimeOutMS = kInfinite;
        BallScrewPlan::MakeStop(m_Program, m_Currents);
        (void)SendCommand(m_Program.Page());
        m_PollPeriodMS = kSupervisePollMS;
        m_StoppedDirection = m_Direction;
        m_StoppedAt = RealSecondsC();
        m_StoppedCleanly = false;
        return KxErrorT(0);
    }
    if (m_StateStartTime.Ago() < 0.05) return KxErrorT(0);
    if (m_LastReadError) {
        m_Result = m_LastReadError;
    } else {
        const bool stopped = (m_StatusPage.b[0] & 7) == 0;
        m_StoppedCleanly = stopped && !(m_StatusPage.b[0] & 0x10);
        if (!stopped) {
            if (m_StateStartTime.NextTimeOut(m_StateTimeOutMS) != 0) return KxErrorT(0);
            LogModNS::LogError(fn, "Did not stop the motor in time");
            if (m_Result == KxErrorT(0)) m_Result = e_BallScrew_CommandDidNotFinish;
        }
    }
    m_StoppedDirection = m_Direction;
    m_StoppedAt = RealSecondsC();
    Finish(m_Result);
    return KxErrorT(0);
}

void BallScrewC::Finish(KxErrorT result) {
    NewState(IdleStateMachine_Idling);
    if (CallBackIsSet()) {
        ClearSignalControl();
        DoCallBack(result);
    }
}

KxErrorT BallScrewC::Begin(const char* fn, const CallBackT& callBack) {
    const KxErrorT rc = Acceptable(callBack);
    if (rc) LogModNS::LogError(fn, "Bad call back", rc);
    return rc;
}

KxErrorT BallScrewC::Launch(const CallBackT& callBack, KxErrorT built, unsigned long programMS,
                            unsigned long& timeOutMS) {
    if (KxErrorT rc = ReadyToStartOperation()) return rc;
    if (built) return built;
    SetCallBack(callBack);
    SetSignalControl(callBack);
    m_Result = KxErrorT(0);
    // A client that asks for the time-out (0) gets the settle delay added to
    // the program's; one that gives its own has the delay added to that.
    if (!DelayCommand(timeOutMS == 0 ? programMS : timeOutMS)) {
        m_DelayedCommandMS = 0;
        if (KxErrorT rc = SendCommand(m_Program.Page())) {
            LogModNS::LogError("BallScrewC::StartingOperation()", "Unable to send initial command",
                               rc);
            ClearCallBack();
            ClearSignalControl();
            return rc;
        }
    }
    m_PositionAtStart = m_CurrentPosition;
    m_WasInLeftSwitchAtStart = m_IsInLeftSwitch;
    m_WasInRightSwitchAtStart = m_IsInRightSwitch;
    StartingOperation(programMS, timeOutMS);
    NewState(RunCypressInstructions);
    return KxErrorT(0);
}

KxErrorT BallScrewC::GotoLimit(const CallBackT& callBack, DirectionT d, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::GotoLimit()";
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if ((d == Left && m_IsInLeftSwitch) || (d == Right && m_IsInRightSwitch)) {
        if (KxErrorT rc = ReadyToStartOperation()) return rc;
        SetCallBack(callBack);
        DoCallBack(KxErrorT(0));
        return KxErrorT(0);
    }
    using namespace BallScrewPlan;
    m_Direction = d;
    m_OperationType = 1;
    const BallScrewSwitchSnapshotT sw = BallScrewSwitchRecordsC::Process().Snapshot();
    const double vF = MaximumVelocity, vS = DefaultSlowVelocity;
    const double tRF = vF / Acceleration, tFS = (vF - vS) / Acceleration;
    const double dRF = RampDistance(0, vF), dFS = RampDistance(vF, vS);
    const double tOT = SwitchOverTravel / vS;
    unsigned long programMS = 0;
    KxErrorT built;
    if (!sw.Left.PositionKnown && !sw.Right.PositionKnown) {
        built =
            MakeSingleStageGotoLimit(m_Program, m_Currents, vS, NominalTravel / vS, d, programMS);
        LogModNS::LogInfo(fn, "No switch position known, MyTimeOut", programMS);
    } else {
        double s = sw.Separation.Separation, x = 0;
        if (!sw.Separation.Known) {
            s = EstimatedSwitchSeparation;
            x = (NominalTravel - s) / vS;
            LogModNS::LogWarning(fn, "Estimated SwitchSeparation (mm)", s * 1000);
        }
        double p, q;
        if (d == Left) {
            p = sw.Left.PositionKnown ? sw.Left.Position : sw.Right.Position + s;
            q = p - (dFS + SwitchOverTravel);
        } else {
            p = sw.Right.PositionKnown ? sw.Right.Position : sw.Left.Position - s;
            q = p + (dFS + SwitchOverTravel);
        }
        const double c = m_CurrentPosition;
        const bool twoStage = d == Left ? q - dRF > c : q + dRF < c;
        if (twoStage)
            built = MakeTwoStageGotoLimit(m_Program, m_Currents, vF, std::fabs(p - c) / vF + tRF, q,
                                          vS, tFS + x + tOT, d, programMS);
        else
            built =
                MakeSingleStageGotoLimit(m_Program, m_Currents, vS,
                                         std::fabs(p - c) / vF + tFS + tRF + x + tOT, d, programMS);
    }
    return Launch(callBack, built, programMS, timeOutMS);
}

KxErrorT BallScrewC::GotoPosition(const CallBackT& callBack, double p, unsigned long& timeOutMS) {
    if (p <= 0) return GotoLimit(callBack, Right, timeOutMS);
    if (p >= BallScrewPlan::NominalTravel) return GotoLimit(callBack, Left, timeOutMS);
    double c = 0;
    if (KxErrorT rc = GetPosition(c)) {
        LogModNS::LogWarning("BallScrewC::GotoPosition()", "Position not known");
        return rc;
    }
    return Move(callBack, c < p ? Left : Right, false, BallScrewPlan::MaximumVelocity,
                std::fabs(c - p), timeOutMS);
}

KxErrorT BallScrewC::Move(const CallBackT& callBack, DirectionT d, bool, double v, double distance,
                          unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::Move(new)";
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (KxErrorT rc = BallScrewPlan::CheckMoveVelocity(v)) return rc;
    if (!(distance >= 0)) distance = 0;
    const long n = BallScrewPlan::ToLoRes(distance);
    if (n == 0 || (d == Left && m_IsInLeftSwitch) || (d == Right && m_IsInRightSwitch)) {
        if (KxErrorT rc = ReadyToStartOperation()) return rc;
        SetCallBack(callBack);
        DoCallBack(KxErrorT(0));
        return KxErrorT(0);
    }
    const ScaleFactorC sf =
        ScaleFactorC::ConvertToScaleFactor(v == 0 ? BallScrewPlan::PullInVelocity : v);
    m_Direction = d;
    m_OperationType = 2;
    unsigned long programMS = 0;
    const KxErrorT built = BallScrewPlan::MakeMove(m_Program, m_Currents, d, 8, sf, distance,
                                                   m_CurrentPosition, programMS);
    return Launch(callBack, built, programMS, timeOutMS);
}

KxErrorT BallScrewC::NewExpose(const CallBackT& callBack, double v, double start, double end,
                               ArmScaleFactorT a, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::NewExpose()";
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    if (KxErrorT rc = BallScrewPlan::CheckExposeArguments(fn, v, start, end, a)) return rc;
    if (!m_IsInRightSwitch) {
        LogModNS::LogError(fn, "Expose must start from within right switch");
        return e_BallScrew_BadPosition;
    }
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    m_Direction = Left;
    m_OperationType = 3;
    unsigned long programMS = 0;
    const KxErrorT built = BallScrewPlan::MakeNewExpose(
        m_Program, m_Currents, ScaleFactorC::ConvertToScaleFactor(v),
        BallScrewPlan::StartCount(start), BallScrewPlan::ImagingCount(start, end), a, programMS);
    return Launch(callBack, built, programMS, timeOutMS);
}

KxErrorT BallScrewC::PositionKnown() const {
    double p = 0;
    return GetPosition(p);
}

KxErrorT BallScrewC::GetPosition(double& position) const {
    return BallScrewSwitchRecordsC::Process().GetPosition(m_CurrentPosition, position);
}

KxErrorT BallScrewC::GetSwitchSeparation(double& separation) const {
    return BallScrewSwitchRecordsC::Process().GetSwitchSeparation(separation);
}
