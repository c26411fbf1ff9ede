#include "BallScrew.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "EngineLocks.h"
#include "LogMod.h"
#include "SystemCalls.h"

using namespace KxErrors;
using namespace BrakkaUsbStuff;

namespace {
double LowResolutionMetres(const BallScrewPositionPageT& page) {
    return static_cast<int16_t>(page.U16(2)) * MetresPerLowResolutionCount;
}
} // namespace

std::ostream& operator<<(std::ostream& os, const BallScrewC::StateMachineStateT& state) {
    switch (state) {
    case BallScrewC::StateMachineStateT::IdleStateMachine_Idling:
        return os << "IdleStateMachine_Idling";
    case BallScrewC::StateMachineStateT::StoppingStateMachine_WaitForStopped:
        return os << "StoppingStateMachine_WaitForStopped";
    case BallScrewC::StateMachineStateT::RunCypressInstructions:
        return os << "RunCypressInstructions";
    }
    return os << "Unknown BallScrewC::StateMachineStateT(" << static_cast<int32_t>(state) << ")";
}

std::ostream& operator<<(std::ostream& os, const BallScrewC::DirectionT& direction) {
    switch (direction) {
    case BallScrewC::Right:
        return os << "right";
    case BallScrewC::Left:
        return os << "left";
    }
    return os << "Bad DirectionT (" << static_cast<int32_t>(direction) << ")";
}

BallScrewC::BallScrewC(BrakkaUsbC& transport)
    : BrakkaStateMachineC(transport, 0xFF00, 0x100, "BallScrewC", "Motor") {
    // The base has started the worker: the first state and the state
    // information logged with it are set under the object's lock, as the
    // worker reads them (otherwise a data race with its first cycle).
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) {
        SetBroken("Failed to take the object's lock");
        return;
    }
    LogModNS::LogInfo("BallScrewC::BallScrewC()", "Called, this", static_cast<const void*>(this));
    NewState(StateMachineStateT::IdleStateMachine_Idling);
}

BallScrewC::~BallScrewC() {
    static const char fn[] = "BallScrewC::~BallScrewC()";
    LogModNS::LogInfo(fn, "Called, this", static_cast<const void*>(this));
    {
        // Under the object's lock, as the worker delivers it: the worker may
        // be finishing the same operation, and a result is delivered once.
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        if (!lock.IsGood()) LogModNS::LogError(fn, "Lock not taken", lock.Refused());
        if (lock.IsGood() && CallBackIsSet()) {
            LogModNS::LogInfo(fn, "Result", static_cast<KxErrorT>(32837));
            ClearSignalControl();
            DoCallBack(static_cast<KxErrorT>(32837));
        }
    }
    if (KxErrorT rc = StopThreads()) LogModNS::LogError(fn, "StopThreads()", rc);
}

KxErrorT BallScrewC::MapCallBackError(CallBackErrorT error) const {
    if (error == 0) return KxErrorT(0);
    if (error >= 1 && error <= 6) return static_cast<KxErrorT>(20991 + error);
    LogModNS::LogError("BallScrewC::MapCallBackError()", "Bad call back error",
                       KxErrToStr(static_cast<KxErrorT>(error)));
    return static_cast<KxErrorT>(error);
}

KxErrorT BallScrewC::GetStatus(unsigned long, void*) {
    switch (m_State) {
    case 0:
        return e_BallScrew_StateMachineBroken;
    case 1:
        return e_BallScrew_Initialising;
    case 2:
        return m_BallState != StateMachineStateT::IdleStateMachine_Idling
                   ? e_BallScrew_StateMachineNotIdle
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
    static const char fn[] = "BallScrewC::NewState()";
    if (KxIsValidLevel(LogModNS::kInfoLevel)) {
        std::ostringstream os;
        os << "Entering " << s;
        LogModNS::LogInfo(fn, os.str().c_str());
    }
    m_BallState = s;
    m_PollInstructionPage = s != StateMachineStateT::IdleStateMachine_Idling;
    BrakkaStateMachineC::NewState();
    if (m_LogOptions.load() & LogOnNewState) LogStateInformation(fn);
}

void BallScrewC::LogStateInformation(const char* where) const {
    if (!KxIsValidLevel(LogModNS::kInfoLevel)) return;
    const uint8_t options = m_LogOptions.load();
    std::ostringstream os;
    os << m_BallState << ": StartedAt: " << m_StateStartTime << ", TimeRemaining=";
    if (m_StateTimeOutMS == kInfinite)
        os << "INFINITE";
    else
        os << m_StateStartTime.NextTimeOut(m_StateTimeOutMS);
    if (m_bFirstCall) os << ", first call";
    if (m_BallState < StateMachineStateT::IdleStateMachine_Idling ||
        m_BallState > StateMachineStateT::RunCypressInstructions)
        os << ": Bad state(" << static_cast<int32_t>(m_BallState) << ")";
    const BallScrewSwitchSnapshotT sw = BallScrewSwitchRecordsC::Process().Snapshot();
    if (sw.Separation.Known) os << ", SwitchSeparation=" << sw.Separation.Separation * 1000 << "mm";
    if (sw.Left.PositionKnown) os << ", LeftSwitchAt=" << sw.Left.Position * 1000 << "mm";
    if (sw.Right.PositionKnown) os << ", RightSwitchAt=" << sw.Right.Position * 1000 << "mm";
    if (options & LogStatusPage) os << ", Status: " << m_StatusPage;
    if (options & LogPositionPage) os << ", Position: " << m_PositionPage;
    if (options & LogCommandPage) os << ", Command: " << m_CommandPage;
    if (options & LogInstructionPage) os << ", Command: " << m_InstructionPage;
    LogModNS::LogInfo(where, os.str().c_str());
}

bool BallScrewC::CurrentPositionKnown() const {
    return !std::isnan(m_CurrentPosition.load());
}

KxErrorT BallScrewC::ReadPositionPage(const char* where) {
    // Read into a page of its own, and kept only when the read succeeded:
    // this mends a wrong position, as the transport byte-swaps the page's
    // fields even when the read failed, so that the last page read would
    // come back scrambled and give the counter a position never read.
    BallScrewPositionPageT page{};
    if (KxErrorT rc = m_rTransport.GetBallScrewPositionPage(page)) {
        LogModNS::LogWarning(where, "GetBallScrewPositionPage()", rc);
        return rc;
    }
    m_PositionPage = page;
    m_CurrentPosition = LowResolutionMetres(page);
    return KxErrorT(0);
}

KxErrorT BallScrewC::GetWhatTheStateMachineNeeds() {
    static const char fn[] = "BallScrewC::GetWhatTheStateMachineNeeds()";
    m_LastReadError = ReadPositionPage(fn);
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
    (void)ReadPositionPage(fn);
    m_CommandPage = BallScrewCommandPageT{};
    if (KxErrorT rc = m_rTransport.SetBallScrewCommandPage(m_CommandPage))
        LogModNS::LogWarning(fn, "SetBallScrewCommandPage()", rc);
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) LogModNS::ReportUntestedCode(__FILE__, __LINE__);
    if (KxErrorT rc = m_rTransport.GetBallScrewStatusPage(m_StatusPage))
        LogModNS::LogWarning(fn, "GetBallScrewStatusPage()", rc);
    NoteSwitchStateBefore();
    NoteSwitchStateAfter();
}

bool BallScrewC::DelayCommand(unsigned long& timeOutMS) {
    // The command direction is the direction bit of the command page image
    // (bit 7 of its third byte): set is right, clear is left.
    const DirectionT commanded = (m_CommandPage.b[2] & 0x80u) ? Right : Left;
    const unsigned long delay = (m_StoppedDirection == commanded && m_StoppedCleanly) ? 250 : 500;
    const unsigned long remaining = m_StoppedAt.NextTimeOut(delay);
    if (remaining == 0) return false;
    std::memcpy(m_DelayedInstructionPage.b, m_Program.Page().b, 64);
    m_DelayedCommandStart = RealSecondsC();
    m_DelayedCommandMS = remaining;
    timeOutMS += remaining;
    return true;
}

KxErrorT BallScrewC::SendDelayedCommand() {
    static const char fn[] = "BallScrewC::SendDelayedCommand()";
    m_InstructionPage = m_DelayedInstructionPage;
    LogModNS::LogInfo(fn, "Initial command=", m_InstructionPage);
    if (KxErrorT rc = SendCommand(m_InstructionPage)) {
        LogModNS::LogError(fn, "SendCommand()", rc);
        NewState(StateMachineStateT::IdleStateMachine_Idling);
        return rc;
    }
    return KxErrorT(0);
}

KxErrorT BallScrewC::SendCommand(const CypressInstructionPageT& page) {
    static const char fn[] = "BallScrewC::SendCommand()";
    if (KxIsValidLevel(6)) {
        std::ostringstream os;
        os << page;
        LogModNS::LogInfo(fn, "Sending", os.str().c_str());
    }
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
    if (m_LogOptions.load() & LogEveryCycle)
        LogStateInformation("BallScrewC::PerformStateProcessing()");
    KxErrorT rc = KxErrorT(0);
    switch (m_BallState) {
    case StateMachineStateT::IdleStateMachine_Idling:
        rc = IdleStateMachine_Idling();
        break;
    case StateMachineStateT::StoppingStateMachine_WaitForStopped:
        rc = StoppingStateMachine_WaitForStopped();
        break;
    case StateMachineStateT::RunCypressInstructions:
        rc = RunCypressInstructions();
        break;
    default:
        LogModNS::LogError("BallScrewC::PerformStateProcessing()", "Bad state", int(m_BallState));
        rc = static_cast<KxErrorT>(sme_StateMachineBroken);
    }
    if (rc) {
        m_Result = rc;
        NewState(StateMachineStateT::StoppingStateMachine_WaitForStopped);
    }
    return KxErrorT(0);
}

KxErrorT BallScrewC::IdleStateMachine_Idling() {
    if (m_bFirstCall) {
        unsigned long local = 0;
        (void)StartingOperation(false, kInfinite, local);
        m_bFirstCall = false;
        m_StateTimeOutMS = kInfinite;
        m_OperationType = 0;
    }
    // A sample whose pages were not all read, or taken before the position
    // counter was ever read, says nothing of the switches. (The second
    // mends a corrupted switch record: an edge learned before the counter's
    // first reading would be stored as not a number.)
    if (m_LastReadError || !CurrentPositionKnown()) return KxErrorT(0);
    NoteSwitchStateBefore();
    const BallScrewSwitchFlagsT before{m_WasInLeftSwitch, m_WasInRightSwitch};
    const BallScrewSwitchFlagsT now{m_IsInLeftSwitch, m_IsInRightSwitch};
    NoteSwitchStateAfter();
    BallScrewSwitchRecordsC::Process().NoteIdleChange(now, before, m_CurrentPosition);
    return KxErrorT(0);
}

void BallScrewC::NoteSwitchStateBefore() {
    const BallScrewSwitchFlagsT now = BallScrewSwitchFlagsT::FromStatus(m_StatusPage.b[0]);
    m_IsInLeftSwitch = now.InLeft;
    m_IsInRightSwitch = now.InRight;
    // No edge is learned before the position counter was first read. This
    // mends a corrupted switch record: the counter is not a number until
    // then, and an edge stored at that position would make every position
    // and the switch separation derived from it not a number.
    if (CurrentPositionKnown())
        BallScrewSwitchRecordsC::Process().NoteSwitchState(
            now, {m_WasInLeftSwitch, m_WasInRightSwitch}, m_CurrentPosition);
}

void BallScrewC::NoteSwitchStateAfter() {
    m_WasInLeftSwitch = m_IsInLeftSwitch;
    m_WasInRightSwitch = m_IsInRightSwitch;
}

KxErrorT BallScrewC::CheckSwitchesAndThings() {
    static const char fn[] = "BallScrewC::CheckSwitchesAndThings()";
    NoteSwitchStateBefore();
    const BallScrewSwitchFlagsT before{m_WasInLeftSwitch, m_WasInRightSwitch};
    const BallScrewSwitchFlagsT now{m_IsInLeftSwitch, m_IsInRightSwitch};
    NoteSwitchStateAfter();
    const uint8_t s = m_StatusPage.b[0];
    if (m_CarriageBoardStatusPage.b[0] & 0x80) {
        bool wasError = false;
        (void)m_rTransport.TestAndResetProtocolError(wasError);
        if (bIgnoreSpontaneousError(fn, e_CarriageBoard_ProtocolError)) return KxErrorT(0);
        LogModNS::LogError(fn, "CarriageBoardStatus", m_CarriageBoardStatusPage);
        return e_CarriageBoard_ProtocolError;
    }
    KxErrorT rc = KxErrorT(0);
    if ((now.InRight && !before.InRight && m_Direction == Left) ||
        (now.InLeft && !before.InLeft && m_Direction == Right))
        rc = e_BallScrew_WrongSwitch;
    else if (((now.InRight && m_WasInRightSwitchAtStartOfOperation) ||
              (now.InLeft && m_WasInLeftSwitchAtStartOfOperation)) &&
             std::fabs(m_CurrentPosition - m_PositionAtStart) > BallScrewPlan::SwitchOverTravel) {
        rc = e_BallScrew_DidNotLeaveSwitch;
        std::ostringstream os;
        os << std::boolalpha << "IsInRightSwitch=" << now.InRight
           << ", m_WasInRightSwitchAtStartOfOperation=" << m_WasInRightSwitchAtStartOfOperation
           << ", IsInLeftSwitch=" << now.InLeft
           << ", m_WasInLeftSwitchAtStartOfOperation=" << m_WasInLeftSwitchAtStartOfOperation
           << ", m_CurrentPosition=" << m_CurrentPosition.load()
           << ", m_PositionAtStart=" << m_PositionAtStart
           << ", SwitchOverTravel()=" << BallScrewPlan::SwitchOverTravel;
        LogModNS::LogInfo(fn, os.str().c_str());
    } else if (s & 0x40)
        rc = e_BallScrew_OverSpeed;
    else if (s & 0x10)
        rc = e_BallScrew_OverRun;
    else if ((m_StateTimeOutMS != kInfinite &&
              m_StateStartTime.NextTimeOut(m_StateTimeOutMS) == 0) ||
             (m_OperationStartTime.NextTimeOut(m_OperationTimeOutMS) == 0 &&
              m_OperationTimeOutMS != kInfinite))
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
           << ", m_CurrentPosition=" << m_CurrentPosition.load() << "\nStatus: " << m_StatusPage
           << "\nPosition: " << m_PositionPage;
        if (m_PollInstructionPage) os << "\nCypressInstructionPage: " << m_InstructionPage;
        if (rc == e_BallScrew_OverRun) {
            LogModNS::LogInfo(fn, os.str().c_str());
        } else {
            LogModNS::LogError(fn, os.str().c_str());
            BallScrewSwitchRecordsC::Process().ForgetPositions();
        }
    }
    return rc;
}

KxErrorT BallScrewC::RunCypressInstructions() {
    static const char fn[] = "BallScrewC::RunCypressInstructions()";
    if (m_bFirstCall) {
        m_bFirstCall = false;
        if (m_InstructionPage.b[1] == cir_NotStarted)
            LogModNS::LogWarning(fn, "Cypress program is not running");
        if (KxErrorT rc = BallScrewPlan::CheckOperationType(m_OperationType)) return rc;
        m_StateTimeOutMS = kInfinite;
        return KxErrorT(0);
    }
    // The first 50 ms after the state was entered the program is left to
    // start: nothing is checked or acted on.
    if (m_StateStartTime.Ago() < 0.05) return KxErrorT(0);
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
        NewState(StateMachineStateT::StoppingStateMachine_WaitForStopped);
        return KxErrorT(0);
    }
    const unsigned long ms = static_cast<unsigned long>(m_StateStartTime.Ago() * 1000.0);
    const uint8_t result = m_InstructionPage.b[1];
    bool positionTooBig = false;
    if (result == cir_ArmFailed) {
        ArmVideoPageT arm{};
        if (KxErrorT read = m_rTransport.GetArmVideoPage(arm)) {
            LogModNS::LogWarning(fn, "GetArmVideoPage()", read);
        } else {
            LogModNS::LogError(fn, "Cypress Arm failed", arm);
            positionTooBig = arm.Bit(1, 4);
        }
    } else if (result == cir_Stopped && m_OperationType == 3) {
        CypressStatusPageT status{};
        if (KxErrorT read = m_rTransport.GetCypressStatusPage(status)) {
            LogModNS::LogWarning(fn, "GetCypressStatusPage()", read);
        } else {
            std::ostringstream os;
            os << "Left S2 at "
               << static_cast<int16_t>(status.U16(60)) * MetresPerLowResolutionCount * 1000
               << " mm (ticks=" << status.U16(62) << ")";
            LogModNS::LogInfo(fn, os.str().c_str());
        }
    }
    const BallScrewProgramOutcomeT o = BallScrewPlan::InterpretResult(
        result, m_InstructionPage.b[0], m_Program, KxErrorT(0), ms, positionTooBig);
    if (o.Next == BallScrewProgramOutcomeT::KeepRunning) return KxErrorT(0);
    m_Result = o.Result;
    if (o.Next == BallScrewProgramOutcomeT::Stopping) {
        if (result == cir_NotStarted) {
            // What the controller says of itself, for the engineer who
            // finds that it never ran the program.
            CypressStatusPageT status{};
            if (KxErrorT read = m_rTransport.GetCypressStatusPage(status)) {
                LogModNS::LogWarning(fn, "GetCypressStatusPage()", read);
            } else {
                LogModNS::LogInfo(
                    fn, "Cypress instructions did not start; is this after 2 Sep 05?\n", status);
            }
        }
        LogModNS::LogError(fn, "Cypress instruction error\n", m_InstructionPage);
        NewState(StateMachineStateT::StoppingStateMachine_WaitForStopped);
        return KxErrorT(0);
    }
    LogModNS::LogInfo(fn, "Cypress Instruction stopped");
    m_StoppedDirection = m_Direction;
    m_StoppedAt = RealSecondsC();
    m_StoppedCleanly = m_Result == KxErrorT(0);
    Finish(fn, m_Result);
    return KxErrorT(0);
}

KxErrorT BallScrewC::StoppingStateMachine_WaitForStopped() {
    static const char fn[] = "BallScrewC::StoppingStateMachine_WaitForStopped()";
    if (m_bFirstCall) {
        m_bFirstCall = false;
        m_StateTimeOutMS = 5000;
        m_OperationTimeOutMS = kInfinite;
        BallScrewPlan::MakeStop(m_Program, Currents());
        (void)SendCommand(m_Program.Page());
        m_PollPeriodMS = 1000;
        m_StoppedDirection = m_Direction;
        m_StoppedAt = RealSecondsC();
        m_StoppedCleanly = false;
        return KxErrorT(0);
    }
    if (m_StateStartTime.Ago() < 0.05) return KxErrorT(0);
    if (m_LastReadError) {
        m_Result = m_LastReadError;
    } else {
        if (KxIsValidLevel(LogModNS::kInfoLevel)) {
            std::ostringstream status, position;
            status << m_StatusPage;
            position << m_PositionPage;
            LogModNS::LogInfo(fn, status.str().c_str());
            LogModNS::LogInfo(fn, position.str().c_str());
            if (m_PollInstructionPage) {
                std::ostringstream program;
                program << m_InstructionPage;
                LogModNS::LogInfo(fn, program.str().c_str());
            }
        }
        const bool stopped = (m_StatusPage.b[0] & 7) == 0;
        m_StoppedCleanly = stopped && !(m_StatusPage.b[0] & 0x10);
        if (!stopped) {
            if (m_StateStartTime.NextTimeOut(m_StateTimeOutMS) == 0) {
                LogModNS::LogError(fn, "Did not stop the motor in time");
                if (m_Result == KxErrorT(0)) m_Result = e_BallScrew_CommandDidNotFinish;
            } else {
                // While the stop program waits to start or runs, the motor
                // has its stop still to come; once it has ended, a pending
                // error is reported.
                const uint8_t program = m_InstructionPage.b[1];
                if (program == cir_NotStarted || program == cir_Running) {
                    LogModNS::LogWarning(fn,
                                         program == cir_NotStarted
                                             ? "Instructions not started after"
                                             : "Instructions not finished after",
                                         m_StateStartTime.Ago());
                    return KxErrorT(0);
                }
                if (m_Result == KxErrorT(0)) return KxErrorT(0);
            }
        }
    }
    m_StoppedDirection = m_Direction;
    m_StoppedAt = RealSecondsC();
    Finish(fn, m_Result);
    return KxErrorT(0);
}

void BallScrewC::Finish(const char* fn, KxErrorT result) {
    NewState(StateMachineStateT::IdleStateMachine_Idling);
    if (CallBackIsSet()) {
        LogModNS::LogInfo(fn, "Result", result);
        ClearSignalControl();
        DoCallBack(result);
    }
}

KxErrorT BallScrewC::Begin(const char* fn, const CallBackT& callBack) {
    const KxErrorT rc = Acceptable(callBack);
    if (rc) LogModNS::LogError(fn, "Bad call back", callBack);
    return rc;
}

KxErrorT BallScrewC::StartingOperation(bool send, unsigned long programMS,
                                       unsigned long& timeOutMS) {
    if (send) {
        m_Result = KxErrorT(0);
        // A client that asks for the time-out (0) gets the settle delay added
        // to the program's; one that gives its own has the delay added to
        // that. (The delay added to a time-out of 0 would be taken as the
        // client's own, and its wait would end long before the program.)
        if (!DelayCommand(timeOutMS == 0 ? programMS : timeOutMS)) {
            m_DelayedCommandMS = 0;
            if (KxErrorT rc = SendCommand(m_Program.Page())) {
                LogModNS::LogError("BallScrewC::StartingOperation()",
                                   "Unable to send initial command", rc);
                return rc;
            }
            // The instruction page is the program sent (its result byte
            // 0, not started) until the first read-back replaces it, as a
            // delayed command's is.
            m_InstructionPage = m_Program.Page();
        }
    }
    m_PositionAtStart = m_CurrentPosition;
    m_WasInLeftSwitchAtStartOfOperation = m_IsInLeftSwitch;
    m_WasInRightSwitchAtStartOfOperation = m_IsInRightSwitch;
    BrakkaStateMachineC::StartingOperation(programMS, timeOutMS);
    return KxErrorT(0);
}

KxErrorT BallScrewC::GotoLimit(const CallBackT& callBack, DirectionT d, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::GotoLimit()";
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    if (KxIsValidLevel(6)) {
        std::ostringstream os;
        os << d;
        LogModNS::LogInfo(fn, "Direction", os.str().c_str());
    }
    if ((d == Left && m_IsInLeftSwitch) || (d == Right && m_IsInRightSwitch)) {
        // Nothing to do. Refused only while a call-back is set: this mends a
        // lost result, as the call-back of a running operation would be
        // overwritten and never called.
        if (CallBackIsSet()) return static_cast<KxErrorT>(sme_AlreadyHaveCallBack);
        SetCallBack(callBack);
        DoCallBack(KxErrorT(0));
        return KxErrorT(0);
    }
    // Asked before the direction, the type and the program change: a call
    // refused while an operation runs leaves that operation's own.
    if (KxErrorT rc = ReadyToStartOperation()) return rc;
    return StartSequence(callBack, [&] { return Start_GotoStateMachine(d, timeOutMS); });
}

KxErrorT BallScrewC::Start_GotoStateMachine(DirectionT d, unsigned long& timeOutMS) {
    using namespace BallScrewPlan;
    static const char planning[] = "BallScrewC::Start_GotoStateMachine()";
    m_Direction = d;
    m_OperationType = 1;
    const BallScrewSwitchSnapshotT sw = BallScrewSwitchRecordsC::Process().Snapshot();
    const double vF = MaximumVelocity, vS = m_vDefaultSlow;
    const double tRF = vF / Acceleration, tFS = (vF - vS) / Acceleration;
    const double dRF = RampDistance(0, vF), dFS = RampDistance(vF, vS);
    const double tOT = SwitchOverTravel / vS;
    unsigned long programMS = 0;
    KxErrorT built;
    // Without a switch position the goto goes all the way at the slow
    // velocity. Mend: so does one made before the position counter has been
    // read, which would otherwise plan from a position that is not a number.
    if ((!sw.Left.PositionKnown && !sw.Right.PositionKnown) || !CurrentPositionKnown()) {
        built =
            MakeSingleStageGotoLimit(m_Program, Currents(), vS, NominalTravel / vS, d, programMS);
        LogModNS::LogInfo(planning, "No switch position known, MyTimeOut", programMS);
    } else {
        double s = sw.Separation.Separation, x = 0;
        if (!sw.Separation.Known) {
            s = EstimatedSwitchSeparation;
            x = (NominalTravel - s) / vS;
            LogModNS::LogWarning(planning, "Estimated SwitchSeparation (mm)", s * 1000);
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
            built = MakeTwoStageGotoLimit(m_Program, Currents(), vF, std::fabs(p - c) / vF + tRF, q,
                                          vS, tFS + x + tOT, d, programMS);
        else
            built =
                MakeSingleStageGotoLimit(m_Program, Currents(), vS,
                                         std::fabs(p - c) / vF + tFS + tRF + x + tOT, d, programMS);
    }
    if (built) return built;
    return StartingOperation(true, programMS, timeOutMS);
}

KxErrorT BallScrewC::GotoPosition(const CallBackT& callBack, double p, unsigned long& timeOutMS) {
    LogModNS::LogInfo("BallScrewC::GotoPosition()", "Called");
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
    if (KxIsValidLevel(LogModNS::kInfoLevel)) {
        std::ostringstream os;
        os << "Go " << d << " at " << v * 1000 << " mm/sec for " << distance * 1000 << " mm";
        LogModNS::LogInfo(fn, os.str().c_str());
    }
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    if (KxErrorT rc = BallScrewPlan::CheckMoveVelocity(v)) return rc;
    // A negative distance would put the deceleration point behind the
    // carriage and run a move of its low 16 bits the wrong way round: it is
    // taken as no distance to go.
    if (!(distance >= 0)) distance = 0;
    const long n = BallScrewPlan::ToLoRes(distance);
    if (n == 0 || (d == Left && m_IsInLeftSwitch) || (d == Right && m_IsInRightSwitch)) {
        // Nothing to do. Refused only while a call-back is set: this mends a
        // lost result, as the call-back of a running operation would be
        // overwritten and never called.
        if (CallBackIsSet()) return static_cast<KxErrorT>(sme_AlreadyHaveCallBack);
        LogModNS::LogInfo(fn, "Result", KxErrorT(0));
        SetCallBack(callBack);
        DoCallBack(KxErrorT(0));
        return KxErrorT(0);
    }
    const ScaleFactorC sf = ScaleFactorC::ConvertToScaleFactor(v == 0 ? m_PullInVelocity : v);
    if (KxIsValidLevel(6)) {
        std::ostringstream os;
        os << sf;
        LogModNS::LogInfo(fn, "MotorScaleFactor", os.str().c_str());
    }
    // Asked before the direction, the type and the program change: a call
    // refused while an operation runs leaves that operation's own.
    if (KxErrorT rc = ReadyToStartOperation()) return rc;
    // Mend: before the position counter's first reading there is no
    // position to plan from; the unknown position would be taken as counter
    // 0 (the lo-res conversion turns NaN into 0) and the deceleration point
    // placed there, so the move is refused with 21020.
    if (!CurrentPositionKnown()) {
        LogModNS::LogWarning(fn, "Position counter not read yet");
        return e_BallScrew_PositionNotKnown;
    }
    const CurrentT nonExpose = static_cast<CurrentT>(8);
    return StartSequence(
        callBack, [&] { return Start_MoveStateMachine(d, nonExpose, sf, distance, timeOutMS); });
}

KxErrorT BallScrewC::Start_MoveStateMachine(DirectionT d, const CurrentT& current,
                                            const ScaleFactorC& scaleFactor, double distance,
                                            unsigned long& timeOutMS) {
    m_Direction = d;
    m_OperationType = 2;
    unsigned long programMS = 0;
    if (KxErrorT built =
            BallScrewPlan::MakeMove(m_Program, Currents(), d, static_cast<unsigned>(current),
                                    scaleFactor, distance, m_CurrentPosition, programMS))
        return built;
    return StartingOperation(true, programMS, timeOutMS);
}

double BallScrewC::CurrentAsPercentage(CurrentT current) {
    if (current < Current_0 || current > Current_7) return std::numeric_limits<double>::quiet_NaN();
    return BallScrewCurrents::CurrentAsPercentage(static_cast<unsigned>(current));
}

KxErrorT BallScrewC::PercentageAsCurrent(const double& percent, CurrentT& current) {
    unsigned step = 0;
    if (KxErrorT rc = BallScrewCurrents::PercentageAsCurrent(percent, step)) return rc;
    current = static_cast<CurrentT>(step);
    return KxErrorT(0);
}

void BallScrewC::GetCurrentOffsetLimitsPercent(double& minimum, double& maximum, double& standard) {
    minimum = CurrentAsPercentage(Current_0);
    maximum = CurrentAsPercentage(Current_7);
    standard = CurrentAsPercentage(Current_7);
}

KxErrorT BallScrewC::SetSwitchSeparation(double separation) {
    return BallScrewSwitchRecordsC::Process().SetSwitchSeparation(separation);
}

namespace {
// Stores a current step into `slot` under the object's lock (a client
// thread may be building a program from the currents under it) and gives
// the one before. A step outside 0 to 7 is refused and changes nothing: this
// mends a wrong program, since the programs write a current as the op code
// 3 + step or 11 + step, and a step of 8 or more would become another
// instruction of the interpreter.
BallScrewC::CurrentT SwapCurrent(const char* where, KxHandle mutex, BallScrewC::CurrentT& slot,
                                 BallScrewC::CurrentT current) {
    KX_CRITICAL_SECTION(lock, mutex, BrakkaStateMachineC::kInfinite);
    if (!lock.IsGood()) {
        LogModNS::LogError(where, "Lock not taken", lock.Refused());
        return slot;
    }
    const BallScrewC::CurrentT before = slot;
    if (current < BallScrewC::Current_0 || current > BallScrewC::Current_7) {
        LogModNS::LogError(where, "Bad current", static_cast<int32_t>(current));
        return before;
    }
    slot = current;
    return before;
}
} // namespace

BallScrewC::CurrentT BallScrewC::SetExposeCurrent(CurrentT current) {
    return SwapCurrent("BallScrewC::SetExposeCurrent()", m_hMutex, m_ExposeCurrent, current);
}

BallScrewC::CurrentT BallScrewC::SetNonExposeCurrent(CurrentT current) {
    return SwapCurrent("BallScrewC::SetNonExposeCurrent()", m_hMutex, m_NonExposeCurrent, current);
}

KxErrorT BallScrewC::SetMoveCurrentOffsetPercent(const double& percent) {
    CurrentT step = Current_0;
    if (KxErrorT rc = PercentageAsCurrent(percent, step)) {
        LogModNS::LogError("BallScrewC::SetMoveCurrentOffsetPercent()", "PercentageAsCurrent()",
                           rc);
        return rc;
    }
    (void)SetNonExposeCurrent(step);
    return KxErrorT(0);
}

KxErrorT BallScrewC::GotoLimitAndLearn(const CallBackT& callBack, DirectionT d,
                                       unsigned long& timeOutMS) {
    return GotoLimit(callBack, d, timeOutMS);
}

KxErrorT BallScrewC::Move(const CallBackT& callBack, DirectionT d, const CurrentT& current,
                          const ScaleFactorC& scaleFactor, uint16_t distance,
                          unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::Move(old)";
    if (KxIsValidLevel(6)) {
        std::ostringstream os;
        os << scaleFactor;
        LogModNS::LogInfo(fn, "MotorScaleFactor", os.str().c_str());
    }
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    if (KxErrorT rc = BallScrewPlan::CheckMoveScaleFactor(scaleFactor)) return rc;
    // Steps 0 to 7, or 8 for the non-expose current; anything else is no
    // current the program can carry: its op code would land on another
    // instruction of the interpreter.
    if (current < Current_0 || current > Current_7 + 1) {
        LogModNS::LogError(fn, "Bad current", int(current));
        return e_BallScrew_BadCurrentOffset;
    }
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    if (distance == 0 || (d == Left && m_IsInLeftSwitch) || (d == Right && m_IsInRightSwitch)) {
        LogModNS::LogError(fn, "Already at limit or no distance to go");
        // Nothing to do. Refused only while a call-back is set: this mends a
        // lost result, as the call-back of a running operation would be
        // overwritten and never called.
        if (CallBackIsSet()) return static_cast<KxErrorT>(sme_AlreadyHaveCallBack);
        SetCallBack(callBack);
        DoCallBack(KxErrorT(0));
        return KxErrorT(0);
    }
    // Asked before the direction, the type and the program change: a call
    // refused while an operation runs leaves that operation's own.
    if (KxErrorT rc = ReadyToStartOperation()) return rc;
    // Mend: before the counter's first reading the unknown position would be
    // taken as counter 0 and the deceleration point placed there.
    if (!CurrentPositionKnown()) {
        LogModNS::LogWarning(fn, "Position counter not read yet");
        return e_BallScrew_PositionNotKnown;
    }
    return StartSequence(callBack, [&] {
        return Start_MoveStateMachine(d, current, scaleFactor, distance * DistanceUnit(),
                                      timeOutMS);
    });
}

KxErrorT BallScrewC::AdjustPreImageLinesForStartOfImaging(double start, ArmScaleFactorT a) {
    static const char fn[] = "BallScrewC::AdjustPreImageLinesForStartOfImaging()";
    VideoPageFormatPageT page{};
    if (KxErrorT rc = m_rTransport.GetVideoPageFormatPage(page, vri_PreImageLines, 5000)) {
        LogModNS::LogError(fn, "GetVideoPageFormatPage(..)", rc);
        return rc;
    }
    const uint32_t before = (uint32_t(page.b[1]) << 16) | page.U16(2);
    double lines = 0;
    if (a == OneStepPerScanLine)
        lines = start / MetresPerHighResolutionCount;
    else if (a == TwoStepsPerScanLine)
        lines = start / (2 * MetresPerHighResolutionCount);
    else {
        LogModNS::LogError(fn, "Bad ArmScaleFactor", int(a));
        return e_BallScrew_ArmScaleFactor;
    }
    const uint32_t after = (before + static_cast<uint32_t>(std::floor(lines + 0.5))) & 0xFFFFFF;
    page.b[0] &= 0x70;
    page.b[1] = static_cast<uint8_t>(after >> 16);
    page.SetU16(2, static_cast<uint16_t>(after));
    if (KxErrorT rc = m_rTransport.SetVideoPageFormatPage(page)) {
        LogModNS::LogError(fn, "SetVideoPageFormatPage()", rc);
        return rc;
    }
    std::ostringstream os;
    os << "Changing PreImageLines from " << before << " to " << after;
    LogModNS::LogInfo(fn, os.str().c_str());
    return KxErrorT(0);
}

KxErrorT BallScrewC::Start_NewExposeStateMachine(const ScaleFactorC& scaleFactor, double start,
                                                 double end, ArmScaleFactorT a,
                                                 unsigned long& timeOutMS) {
    return StartExpose("BallScrewC::Start_NewExposeStateMachine()", scaleFactor, start, end, a,
                       false, timeOutMS);
}

KxErrorT BallScrewC::Start_ExposeStripStateMachine(const ScaleFactorC& scaleFactor, double start,
                                                   double end, ArmScaleFactorT a,
                                                   unsigned long& timeOutMS) {
    return StartExpose("BallScrewC::Start_ExposeStripStateMachine()", scaleFactor, start, end, a,
                       true, timeOutMS);
}

KxErrorT BallScrewC::StartExpose(const char* fn, const ScaleFactorC& sf, double start, double end,
                                 ArmScaleFactorT a, bool strip, unsigned long& timeOutMS) {
    {
        std::ostringstream os;
        os << "StartOfImaging=" << start * 1000 << " mm, EndOfImaging=" << end * 1000 << " mm";
        LogModNS::LogInfo(fn, os.str().c_str());
    }
    if (KxErrorT rc = AdjustPreImageLinesForStartOfImaging(start, a)) {
        LogModNS::LogError(fn, "AdjustPreImageLinesForStartOfImaging()", rc);
        return rc;
    }
    m_Direction = Left;
    m_OperationType = 3;
    unsigned long programMS = 0;
    const uint16_t n = BallScrewPlan::ImagingCount(start, end);
    const KxErrorT built =
        strip ? BallScrewPlan::MakeExposeStrip(m_Program, Currents(), sf, n, a, programMS)
              : BallScrewPlan::MakeNewExpose(m_Program, Currents(), sf,
                                             BallScrewPlan::StartCount(start), n, a, programMS);
    // The register keeps the added lines when the program is not built or
    // not started: every exposure arms the video afresh, which writes the
    // register anew before its carriage run.
    return built ? built : StartingOperation(true, programMS, timeOutMS);
}

KxErrorT BallScrewC::NewExpose(const CallBackT& callBack, double v, double start, double end,
                               ArmScaleFactorT a, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::NewExpose()";
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    BallScrewPlan::WarnIfDoubtfulExposeVelocity(fn, v);
    // Where the carriage stands is checked first: outside the right switch
    // no argument matters. The switch flag and the status page are read
    // under the object's lock, as the worker rewrites both on every cycle
    // (without it, a data race); the lock is let go again before the
    // arguments are checked.
    bool inRightSwitch = false;
    BallScrewStatusPageT statusPage{};
    {
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        if (!lock.IsGood()) return lock.Refused();
        inRightSwitch = m_IsInRightSwitch;
        statusPage = m_StatusPage;
    }
    if (!inRightSwitch) {
        LogModNS::LogError(fn, "Expose must start from within right switch", statusPage);
        return e_BallScrew_BadPosition;
    }
    if (KxErrorT rc = BallScrewPlan::CheckExposeArguments(fn, v, start, end, a)) return rc;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    std::ostringstream os;
    os << "ExposeVelocity=" << v * 1000 << " mm/sec, StartOfImaging=" << start * 1000
       << " mm, EndOfImaging=" << end * 1000 << " mm";
    LogModNS::LogInfo(fn, os.str().c_str());
    if (KxErrorT rc = ReadyToStartOperation()) return rc;
    const ScaleFactorC sf = ScaleFactorC::ConvertToScaleFactor(v);
    return StartSequence(callBack,
                         [&] { return Start_NewExposeStateMachine(sf, start, end, a, timeOutMS); });
}

KxErrorT BallScrewC::ExposeStrip(const CallBackT& callBack, double v, double start, double end,
                                 ArmScaleFactorT a, unsigned long& timeOutMS) {
    static const char fn[] = "BallScrewC::ExposeStrip()";
    if (KxErrorT rc = Begin(fn, callBack)) return rc;
    BallScrewPlan::WarnIfDoubtfulExposeVelocity(fn, v);
    if (KxErrorT rc = PositionKnown()) {
        LogModNS::LogError(fn, "PositionKnown()", rc);
        return rc;
    }
    if (KxErrorT rc = BallScrewPlan::CheckExposeArguments(fn, v, start, end, a)) return rc;
    // Mend of a data race: the lock is taken before the log lines, since the
    // high-resolution position they show is read from the page the worker
    // thread rewrites on every cycle.
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    const double tU = v / BallScrewPlan::Acceleration;
    const double dU = v / 2 * tU;
    const double h = m_PositionPage.U16(0) * MetresPerHighResolutionCount;
    std::ostringstream os;
    os << "ExposeVelocity=" << v * 1000 << " mm/sec, StartOfImaging=" << start * 1000
       << " mm, EndOfImaging=" << end * 1000 << " mm, HighResolutionPosition=" << h * 1000
       << " mm, RampUpDistance=" << dU * 1000 << " mm";
    LogModNS::LogInfo(fn, os.str().c_str());
    if (dU + h >= start)
        LogModNS::LogInfo(fn, "Ramp-up will be inside imaging area - this is not a problem "
                              "provided pre-image lines and move distances account for this.");
    if (KxErrorT rc = ReadyToStartOperation()) return rc;
    const ScaleFactorC sf = ScaleFactorC::ConvertToScaleFactor(v);
    return StartSequence(
        callBack, [&] { return Start_ExposeStripStateMachine(sf, start, end, a, timeOutMS); });
}

KxErrorT BallScrewC::ReadCondition(void*, unsigned long, SetterstatusBitVectorC& value,
                                   SetterstatusBitVectorC& wanted) {
    static const char fn[] = "BallScrewC::ReadCondition()";
    SetterstatusBitVectorC mine(SetterstatusBitVectorC::BallScrew_AtLeft);
    mine |= SetterstatusBitVectorC(SetterstatusBitVectorC::BallScrew_AtRight);
    mine |= SetterstatusBitVectorC(SetterstatusBitVectorC::BallScrew_Stable);
    SetterstatusBitVectorC asked = wanted;
    asked &= mine;
    if (static_cast<uint64_t>(asked) == 0) return KxErrorT(0);
    wanted &= ~mine;
    // The ball screw breaks an unknown state without an error line of its own.
    if (const KxErrorT refused = CheckStateForConditionRead(fn, e_BallScrew_StateMachineBroken,
                                                            e_BallScrew_StateMachineNotIdle, false))
        return refused;
    // Read under the object's lock. This mends a data race: the worker
    // thread writes the switch flags (m_IsInLeftSwitch, m_IsInRightSwitch)
    // and sets and clears the call-back under this lock on every cycle, and
    // a read without it could see them half-way through a cycle.
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    const BallScrewSwitchSnapshotT sw = BallScrewSwitchRecordsC::Process().Snapshot();
    if (sw.Left.Seen) value.Set(SetterstatusBitVectorC::BallScrew_AtLeft, m_IsInLeftSwitch);
    if (sw.Right.Seen) value.Set(SetterstatusBitVectorC::BallScrew_AtRight, m_IsInRightSwitch);
    const bool stable = !CallBackIsSet();
    value.Set(SetterstatusBitVectorC::BallScrew_Stable, stable);
    if (!stable) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) LogModNS::ReportUntestedCode(__FILE__, __LINE__);
        LogModNS::LogError(fn, "Ball screw is not in a stable state");
    }
    return KxErrorT(0);
}

KxErrorT BallScrewC::PositionKnown() const {
    double p = 0;
    return GetPosition(p);
}

KxErrorT BallScrewC::GetPosition(double& position) const {
    // One reading of the counter. Mend: before its first reading there is
    // no position, whatever the switch records say; a known right switch
    // would otherwise give a NaN position reported as success.
    const double counter = m_CurrentPosition.load();
    if (std::isnan(counter)) return e_BallScrew_PositionNotKnown;
    return BallScrewSwitchRecordsC::Process().GetPosition(counter, position);
}

KxErrorT BallScrewC::GetSwitchSeparation(double& separation) const {
    return BallScrewSwitchRecordsC::Process().GetSwitchSeparation(separation);
}
