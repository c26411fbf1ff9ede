/*
 * Changes the laser's power and watches the laser while no change is under way. Set() stores the
 * caller's call back, sends the power command and puts the machine in its waiting state.
 * GetWhatTheStateMachineNeeds() refreshes the two status pages that PerformStateProcessing() and
 * the state handlers judge, and the outcome leaves through ReturnResultAndStartIdling().
 * m_CommandAndStatus serves both as the last status read and as the command being built, so the
 * order of reads and writes on it matters. GetStatus(), ReadCondition() and GetDiodeCurrent() read
 * pages of their own.
 */
#include "Laser.h"

#include <cmath>
#include <sstream>

#include "EngineLocks.h"
#include "LogMod.h"
#include "SystemCalls.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {
constexpr unsigned long kInfinite = BrakkaStateMachineC::kInfinite;

const char* LaserStateName(unsigned long state) {
    switch (state) {
    case ls_ShutDown:
        return "ls_ShutDown";
    case ls_Cooling:
        return "ls_Cooling";
    case ls_Operating:
        return "ls_Operating";
    case ls_Calibrating:
        return "ls_Calibrating";
    }
    return "Unknown LaserStateT";
}
} // namespace

std::ostream& operator<<(std::ostream& os, const LaserC::StateMachineStateT& state) {
    switch (state) {
    case LaserC::IdleStateMachine_Idling:
        return os << "IdleStateMachine_Idling";
    case LaserC::ChangePowerStateMachine_WaitingForStableLaser:
        return os << "ChangePowerStateMachine_WaitingForStableLaser";
    }
    return os << "Unknown LaserC::StateMachineStateT(" << static_cast<int32_t>(state) << ")";
}

LaserC::LaserC(BrakkaUsbC& transport)
    : BrakkaStateMachineC(transport, 0xFD80, 128, "Laser", "Spinner") {
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) {
        SetBroken("Failed to take the object's lock");
        return;
    }
    NewState(IdleStateMachine_Idling);
}

LaserC::~LaserC() {
    char fn[300];
    FN("~LaserC()", fn);
    LogModNS::LogInfo(fn, "Called");
    // The threads are stopped here, while LaserC's own members still exist; a base class
    // destructor runs after they are gone. A failure can only be logged, since a destructor
    // returns nothing.
    const KxErrorT rc = StopThreads();
    if (rc) LogModNS::LogError(fn, "StopThreads()", rc);
}

// The power is a ten-bit number, with its high part in the low two bits of byte 2. For b[2] = 0x42
// and b[3] = 0x01 the mask leaves 2, so the result is 2 * 256 + 1 = 513.
unsigned short LaserC::ExtractLaserPower(const LaserCommandAndStatusPageT& page) {
    return static_cast<unsigned short>((page.b[2] & 3) * 256 + page.b[3]);
}

// Reading the power back shows whether it fitted in ten bits: 1024 is stored as 0, which differs,
// so the result is false. The page has been changed by then, so a caller must not send it.
bool LaserC::InsertLaserPower(LaserCommandAndStatusPageT& page, unsigned short power) {
    page.b[3] = static_cast<uint8_t>(power & 0xFF);
    page.b[2] = static_cast<uint8_t>((page.b[2] & ~3u) | ((power >> 8) & 3));
    return ExtractLaserPower(page) == power;
}

// Scales 0 to 100 percent onto 0 to 1023 and rounds to nearest: 25 percent is 255.75 and becomes
// 256.
long LaserC::PercentToRaw(double percent) {
    return std::lround(percent * 10.23);
}

KxErrorT LaserC::MapCallBackError(CallBackErrorT error) const {
    static constexpr CallBackCodesT codes{
        KxErrors::e_Laser_BadMagic,        KxErrors::e_Laser_NoEventProvided,
        KxErrors::e_Laser_BadEvent,        KxErrors::e_Laser_NoCallBackFunctionProvided,
        KxErrors::e_Laser_BadSignalAction, KxErrors::e_Laser_AlreadyHaveCallBack};
    return MapCallBackErrorTo("LaserC::MapCallBackError()", error, codes);
}

// A zero return means that the outcome comes later through the call back. Any other return is
// itself the answer, and no call back is left stored for the refused request.
KxErrorT LaserC::Set(const CallBackT& callBack, double powerPercent, unsigned long& dwTimeOutMS) {
    KxErrorT rc = Acceptable(callBack);
    if (rc) {
        LogModNS::LogError("LaserC::Set()", "Bad call back", callBack);
        return rc;
    }
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    if ((rc = ReadyToStartOperation())) return rc;
    SetCallBack(callBack);
    SetSignalControl(callBack);
    rc = Start_ChangePowerMachine(powerPercent, dwTimeOutMS);
    if (rc == 0) {
        NewState(ChangePowerStateMachine_WaitingForStableLaser);
    } else {
        ClearCallBack();
        ClearSignalControl();
    }
    return rc;
}

// Tests the last status page, chooses a time-out from the laser's present state, then turns
// m_CommandAndStatus into the command page and sends it through StartingOperation(). Set() calls
// it with the lock held.
KxErrorT LaserC::Start_ChangePowerMachine(double power, unsigned long& dwTimeOutMS) {
    char fn[300];
    FN("Start_ChangePowerMachine()", fn);
    if (m_CommandAndStatus.Bit(0, 5)) return KxErrors::e_Laser_OverRideOn;
    const int state = LaserState();
    if (m_CommandAndStatus.Bit(0, 4) && state == ls_Operating)
        return KxErrors::e_Laser_OverTemperature;
    // Milliseconds the change is expected to take, before a margin of 1000. A cooling laser gets
    // 32000 + 1000 = 33000, a calibrating one 3000.
    unsigned long expected = 0;
    switch (state) {
    case ls_ShutDown:
    case ls_Cooling:
        expected = 32000;
        break;
    case ls_Operating:
        expected = 0;
        break;
    default:
        expected = 2000;
        break;
    }
    if (m_CommandAndStatus.Bit(0, 3)) {
        LaserCommandAndStatusPageT standBy{};
        standBy.SetBit(2, 6, true);
        const KxErrorT rc = m_rTransport.SetLaserCommandAndStatusPage(standBy);
        if (rc) {
            LogModNS::LogError(fn, "SetLaserCommandAndStatusPage()", rc);
            return rc;
        }
    }
    // From here the member is no longer the status read but a blank command page, so the tests
    // above and the reading of the laser state must stay ahead of this line.
    m_CommandAndStatus = LaserCommandAndStatusPageT{};
    // NaN fails both comparisons, so it is refused here too.
    if (!(power >= 0.0 && power <= 100.0) ||
        !InsertLaserPower(m_CommandAndStatus, static_cast<unsigned short>(PercentToRaw(power)))) {
        LogModNS::LogError(fn, "Bad power %", power);
        return KxErrors::e_Laser_BadPower;
    }
    // Taken back from the page so that it is the rounded raw number GetStatus() will compare: 30
    // percent is 306.9, stored as 307.
    m_TargetPower = ExtractLaserPower(m_CommandAndStatus);
    m_LastLaserState = static_cast<unsigned long>(state);
    m_bPowerSet = true;
    return StartingOperation(true, expected + 1000, dwTimeOutMS);
}

// With bSendCommand false it only passes the time-out on, as the idle state needs. Otherwise,
// unless DelayCommand() returns true, it sends the command and reads it back. A failure returns
// before the base class is told of the operation.
KxErrorT LaserC::StartingOperation(bool bSendCommand, unsigned long MyTimeOut,
                                   unsigned long& dwTimeOutMS) {
    char fn[300];
    FN("StartingOperation()", fn);
    if (bSendCommand && !DelayCommand(MyTimeOut)) {
        if (KxIsValidLevel(6)) LogModNS::LogInfo(fn, "Initial command", m_CommandAndStatus);
        KxErrorT rc = m_rTransport.SetLaserCommandAndStatusPage(m_CommandAndStatus);
        if (rc) {
            LogModNS::LogError(fn, "Unable to send initial command", rc);
            return rc;
        }
        LaserCommandAndStatusPageT received{};
        rc = m_rTransport.GetLaserCommandAndStatusPage(received);
        if (rc) {
            LogModNS::LogError(fn, "Unable to retrieve command", rc);
            return rc;
        }
        // Only the power bits are compared, because on reading bytes 0 and 1 hold the laser state
        // and the diode current, not what was sent. A mismatch makes Set() fail, unlike in
        // SpinnerC, which logs it and goes on.
        if (ExtractLaserPower(received) != ExtractLaserPower(m_CommandAndStatus)) {
            std::ostringstream text;
            text << "Command not accepted\nSent:" << m_CommandAndStatus << "\nRecd:" << received;
            LogModNS::LogError(fn, text.str().c_str());
            return KxErrors::e_Transport_NotReady;
        }
    }
    BrakkaStateMachineC::StartingOperation(MyTimeOut, dwTimeOutMS);
    return KxErrors::e_NoError;
}

void LaserC::NewState(const StateMachineStateT& state) {
    char fn[300];
    std::ostringstream name;
    name << state;
    LogModNS::LogInfo(FN("NewState()", fn), "Entering", name.str());
    m_MachineState = state;
    BrakkaStateMachineC::NewState();
}

// Reads both pages even if the first read fails. m_StatusError keeps the failure for the handlers;
// if both reads fail, the carriage board's error replaces the laser's.
KxErrorT LaserC::GetWhatTheStateMachineNeeds() {
    char fn[300];
    FN("GetWhatTheStateMachineNeeds()", fn);
    m_StatusError = KxErrors::e_NoError;
    KxErrorT rc = m_rTransport.GetLaserCommandAndStatusPage(m_CommandAndStatus);
    if (rc) {
        LogModNS::LogWarning(fn, "GetLaserCommandAndStatusPage()", rc);
        m_StatusError = rc;
    }
    rc = m_rTransport.GetCarriageBoardStatusPage(m_CarriageBoardStatus);
    if (rc) {
        LogModNS::LogWarning(fn, "GetCarriageBoardStatusPage()", rc);
        m_StatusError = rc;
    }
    return m_StatusError;
}

// A nonzero result from a handler ends the operation and is reported here. A handler that has
// already reported must therefore return e_NoError, or the outcome would be given out twice.
KxErrorT LaserC::PerformStateProcessing() {
    KxErrorT rc;
    switch (m_MachineState) {
    case IdleStateMachine_Idling:
        rc = IdleStateMachine_Idling_();
        break;
    case ChangePowerStateMachine_WaitingForStableLaser:
        rc = ChangePowerStateMachine_WaitingForStableLaser_();
        break;
    default: {
        char fn[300];
        LogModNS::LogError(FN("PerformStateProcessing()", fn), "Bad state",
                           static_cast<int>(m_MachineState));
        rc = static_cast<KxErrorT>(sme_StateMachineBroken);
        break;
    }
    }
    if (rc) ReturnResultAndStartIdling(rc);
    return rc;
}

// The idle state is entered before the call back is made, so the receiver finds the machine idle
// and not still waiting. Without a call back the result goes out through ReportError().
void LaserC::ReturnResultAndStartIdling(KxErrorT result) {
    char fn[300];
    FN("ReturnResultAndStartIdling()", fn);
    NewState(IdleStateMachine_Idling);
    if (CallBackIsSet()) {
        LogModNS::LogInfo(fn, "Result", result);
        ClearSignalControl();
        DoCallBack(result);
    } else {
        LogModNS::LogWarning(fn, "No one to report", result);
        ReportError(result, RealSecondsC());
    }
}

// Either of the low two bits of byte 0, or any bit of byte 1, counts as a voltage fault. A page
// with b[0] = 0x04 and b[1] = 0 is no fault.
bool LaserC::RailFault() const {
    return (m_CarriageBoardStatus.b[0] & 0x03) != 0 || m_CarriageBoardStatus.b[1] != 0;
}

// The first call after entry only sets up; later calls look for faults. All paths return
// e_NoError, since PerformStateProcessing() would handle an error as the end of an operation.
KxErrorT LaserC::IdleStateMachine_Idling_() {
    char fn[300];
    FN("IdleStateMachine_Idling()", fn);
    if (m_bFirstCall) {
        unsigned long local = 0;
        StartingOperation(false, kInfinite, local);
        m_bFirstCall = false;
        m_StateTimeOutMS = kInfinite;
        m_bRailFaultReported = false;
        m_bProtocolErrorReported = false;
        SetEvent(fn, m_hEvent);
        return KxErrors::e_NoError;
    }
    // The flag is set even if bIgnoreSpontaneousError() then suppresses the report, so a lasting
    // fault is dealt with once per stay in the idle state.
    if (RailFault() && !m_bRailFaultReported) {
        m_bRailFaultReported = true;
        if (!bIgnoreSpontaneousError("LaserC::IdleStateMachine_Idling",
                                     KxErrors::e_CarriageBoard_VoltageError))
            ReportError(KxErrors::e_CarriageBoard_VoltageError, RealSecondsC());
    }
    if (m_CarriageBoardStatus.Bit(0, 7) && !m_bProtocolErrorReported) {
        bool wasError = false;
        m_rTransport.TestAndResetProtocolError(wasError);
        m_bProtocolErrorReported = true;
        if (!bIgnoreSpontaneousError("LaserC::IdleStateMachine_Idling",
                                     KxErrors::e_CarriageBoard_ProtocolError))
            ReportError(KxErrors::e_CarriageBoard_ProtocolError, RealSecondsC());
    }
    IoPortsPageT io{};
    const KxErrorT rc = m_rTransport.GetIoPortsPage(io);
    if (rc) {
        LogModNS::LogWarning(fn, "GetIoPortsPage()", rc);
        return KxErrors::e_NoError;
    }
    // A set bit means closed. Only a change to open is reported: going from 1 to 0 reports once
    // and stores 0, the next pass sees 0 again and stays silent, and closing just stores 1.
    const int closed = io.Bit(0, 7) ? 1 : 0;
    if (closed != m_LastCoverClosed) {
        if (closed == 0 && !bIgnoreSpontaneousError("LaserC::IdleStateMachine_Idling",
                                                    KxErrors::e_Laser_CoversOpen))
            ReportError(KxErrors::e_Laser_CoversOpen, RealSecondsC());
        m_LastCoverClosed = closed;
    }
    return KxErrors::e_NoError;
}

// Success is an operating laser that has kept its state for 1000 ms without a fault. Each change
// of state restarts the wait: a move from cooling to operating is noticed in one pass, and the
// next pass sets the 1000 ms limit.
KxErrorT LaserC::ChangePowerStateMachine_WaitingForStableLaser_() {
    char fn[300];
    FN("ChangePowerStateMachine_WaitingForStableLaser()", fn);
    const int state = LaserState();
    if (m_bFirstCall) {
        m_bFirstCall = false;
        // A change of laser state does not go through NewState(), so the start time is renewed
        // here for the new limit.
        m_StateStartTime = RealSecondsC();
        switch (state) {
        case ls_ShutDown:
            m_StateTimeOutMS = 45000;
            break;
        case ls_Cooling:
            m_StateTimeOutMS = 30000;
            break;
        case ls_Operating:
            m_StateTimeOutMS = 1000;
            break;
        default:
            m_StateTimeOutMS = 2000;
            break;
        }
    }
    if (m_StatusError) {
        LogModNS::LogWarning(fn, "Returning", m_StatusError);
        return m_StatusError;
    }
    if (static_cast<unsigned long>(state) == m_LastLaserState) {
        // Tested ahead of CheckSwitchesAndThings(), which would turn the same expiry into
        // e_Laser_CommandDidNotFinish instead of a result that names the laser's state.
        if (m_StateStartTime.NextTimeOut(m_StateTimeOutMS) == 0) {
            KxErrorT result;
            switch (state) {
            case ls_Operating:
                // A fault present at the end of the wait is the result:
                // completing with 0 would report a failed power change as
                // success.
                result = CheckSwitchesAndThings(false);
                break;
            case ls_Cooling:
                result = KxErrors::e_Laser_Cooling;
                break;
            case ls_Calibrating:
                result = KxErrors::e_Laser_Calibrating;
                break;
            default:
                result = KxErrors::e_Laser_ShutDown;
                break;
            }
            // Reported here even when the result is an error, hence the e_NoError below: it keeps
            // PerformStateProcessing() from reporting a second time.
            ReturnResultAndStartIdling(result);
            return KxErrors::e_NoError;
        }
        return CheckSwitchesAndThings();
    }
    const unsigned long old = m_LastLaserState;
    const bool silent = old == ls_ShutDown ||
                        (old == ls_Cooling && (state == ls_Calibrating || state == ls_Operating)) ||
                        (old == ls_Calibrating && state == ls_Operating);
    if (!silent) {
        std::ostringstream text;
        text << "Laser changed from " << LaserStateName(old) << " to " << LaserStateName(state);
        LogModNS::LogWarning(fn, text.str().c_str());
    }
    m_bFirstCall = true;
    m_LastLaserState = static_cast<unsigned long>(state);
    return KxErrors::e_NoError;
}

// The tests run in order of precedence and the first that applies is the answer. withTimeOuts is
// false when the state's time has already run out as a settling time, which would otherwise be
// taken for a failure.
KxErrorT LaserC::CheckSwitchesAndThings(bool withTimeOuts) {
    char fn[300];
    FN("CheckSwitchesAndThings()", fn);
    if (m_StatusError) return m_StatusError;
    if (m_CommandAndStatus.Bit(0, 5)) return KxErrors::e_Laser_OverRideOn;
    if (m_CommandAndStatus.Bit(0, 4) && LaserState() == ls_Operating)
        return KxErrors::e_Laser_OverTemperature;
    if (m_CommandAndStatus.Bit(0, 3)) return KxErrors::e_Laser_CoversOpen;
    if (withTimeOuts && (m_StateStartTime.NextTimeOut(m_StateTimeOutMS) == 0 ||
                         m_OperationStartTime.NextTimeOut(m_OperationTimeOutMS) == 0))
        return KxErrors::e_Laser_CommandDidNotFinish;
    if (RailFault()) {
        if (bIgnoreSpontaneousError("LaserC::CheckSwitchesAndThings",
                                    KxErrors::e_CarriageBoard_VoltageError))
            return KxErrors::e_NoError;
        LogModNS::LogWarning(fn, "CarriageBoardStatus", m_CarriageBoardStatus);
        return KxErrors::e_CarriageBoard_VoltageError;
    }
    if (m_CarriageBoardStatus.Bit(0, 7)) {
        bool wasError = false;
        m_rTransport.TestAndResetProtocolError(wasError);
        if (!bIgnoreSpontaneousError("LaserC::CheckSwitchesAndThings",
                                     KxErrors::e_CarriageBoard_ProtocolError)) {
            LogModNS::LogError(fn, "CarriageBoardStatus", m_CarriageBoardStatus);
            return KxErrors::e_CarriageBoard_ProtocolError;
        }
    }
    // Cleared as it is consumed, so one stop request ends one operation.
    if (m_bStopRequested) {
        m_bStopRequested = false;
        return KxErrors::e_Laser_StoppedWhenBusy;
    }
    return KxErrors::e_NoError;
}

// Sets the starting point for idle monitoring. A cover that is already open is stored as 0, so the
// idle state reports no e_Laser_CoversOpen until it has been closed and opened again.
void LaserC::EngineIsNowReady() {
    char fn[300];
    FN("EngineIsNowReady()", fn);
    bool wasError = false;
    KxErrorT rc = m_rTransport.TestAndResetProtocolError(wasError);
    if (rc) {
        LogModNS::LogWarning(fn, "TestAndResetProtocolError()", rc);
        return;
    }
    if (wasError) LogModNS::LogWarning(fn, "I have reset the protocol error");
    IoPortsPageT io{};
    rc = m_rTransport.GetIoPortsPage(io);
    if (rc) {
        LogModNS::LogWarning(fn, "GetIoPortsPage()", rc);
        return;
    }
    m_LastCoverClosed = io.Bit(0, 7) ? 1 : 0;
}

// Both outputs are filled in before the state is judged, so they hold readings even when the
// return says cooling or shut down. A current byte of 51 gives 20 percent.
KxErrorT LaserC::GetDiodeCurrent(double& powerPercent, double& currentPercent) {
    KxErrorT rc = m_rTransport.BrakkaIsReady();
    if (rc) return rc;
    LaserCommandAndStatusPageT page{};
    if ((rc = m_rTransport.GetLaserCommandAndStatusPage(page))) return rc;
    powerPercent = ExtractLaserPower(page) * 100.0 / 1023.0;
    currentPercent = page.b[1] * 100.0 / 255.0;
    switch ((page.b[0] >> 6) & 3) {
    case ls_ShutDown:
        return KxErrors::e_Laser_ShutDown;
    case ls_Cooling:
        return KxErrors::e_Laser_Cooling;
    case ls_Calibrating:
        return KxErrors::e_Laser_Calibrating;
    default:
        return page.Bit(0, 4) ? KxErrors::e_Laser_OverTemperature : KxErrors::e_NoError;
    }
}

// Answers only for the three bits in mine and returns at once if none is wanted. They are cleared
// in value first, so after a refusal or a failed laser read they are unset and not left over from
// before.
KxErrorT LaserC::ReadCondition(void*, unsigned long, SetterstatusBitVectorC& value,
                               SetterstatusBitVectorC& wanted) {
    char fn[300];
    FN("ReadCondition()", fn);
    const SetterstatusBitVectorC mine = SetterstatusBitVectorC::Of(
        {SetterstatusBitVectorC::Cover_Open, SetterstatusBitVectorC::Laser_Ready,
         SetterstatusBitVectorC::Laser_Broken});
    if (!wanted.AnyOf(mine)) return KxErrors::e_NoError;
    value &= ~mine;
    if (const KxErrorT refused = CheckStateForConditionRead(
            fn, KxErrors::e_Laser_StateMachineBroken, KxErrors::e_Laser_StateMachineNotIdle))
        return refused;
    LaserCommandAndStatusPageT page{};
    KxErrorT rc = m_rTransport.GetLaserCommandAndStatusPage(page);
    if (rc) return rc;
    value.Set(SetterstatusBitVectorC::Laser_Ready, ((page.b[0] >> 6) & 3) == ls_Operating);
    bool broken = page.Bit(0, 4);
    CarriageBoardStatusPageT board{};
    rc = m_rTransport.GetCarriageBoardStatusPage(board);
    if (rc)
        LogModNS::LogWarning(fn, "GetCarriageBoardStatusPage()", rc);
    else if ((board.b[0] & 0x03) != 0 || board.b[1] != 0)
        broken = true;
    value.Set(SetterstatusBitVectorC::Laser_Broken, broken);
    IoPortsPageT io{};
    rc = m_rTransport.GetIoPortsPage(io);
    if (rc) {
        LogModNS::LogError(fn, "GetIoPortsPage()", rc);
        return rc;
    }
    value.Set(SetterstatusBitVectorC::Cover_Open, !io.Bit(0, 7));
    return KxErrors::e_NoError;
}

KxErrorT LaserC::GetStatus(unsigned long, void*) {
    char fn[300];
    FN("GetStatus()", fn);
    switch (m_State) {
    case 0:
        return KxErrors::e_Laser_StateMachineBroken;
    case 1:
        return KxErrors::e_Laser_NotReady;
    case 2:
        break;
    default:
        LogModNS::LogError(fn, "Bad state", m_State);
        return static_cast<KxErrorT>(9498);
    }
    if (m_MachineState != IdleStateMachine_Idling) return KxErrors::e_Laser_StateMachineNotIdle;
    KxErrorT rc = m_rTransport.BrakkaIsReady();
    if (rc) return rc;
    LaserCommandAndStatusPageT page{};
    if ((rc = m_rTransport.GetLaserCommandAndStatusPage(page))) return rc;
    switch ((page.b[0] >> 6) & 3) {
    case ls_ShutDown:
        return KxErrors::e_Laser_DeviceBroken;
    case ls_Cooling:
        return KxErrors::e_Laser_Cooling;
    case ls_Calibrating:
        return KxErrors::e_Laser_Calibrating;
    default:
        // Mend: an operating laser that reports over temperature was
        // answered as at good power. It is not: it answers 21785, as the
        // diode current read and a power change do, instead of reporting
        // the requested power as set.
        if (page.Bit(0, 4)) return KxErrors::e_Laser_OverTemperature;
        // Until a power has been requested there is no target, and an operating laser counts as
        // good. Afterwards raw values are compared exactly, which works because m_TargetPower was
        // rounded the same way: 307 against 307 for 30 percent.
        return !m_bPowerSet || ExtractLaserPower(page) == m_TargetPower
                   ? KxErrors::e_Laser_GoodPower
                   : KxErrors::e_Laser_BadPower;
    }
}

KxErrorT LaserC::GetStatusStr(void* event, std::ostream& out) {
    const KxErrorT rc = GetStatus(0, event);
    out << KxErrToStr(rc);
    return rc;
}
