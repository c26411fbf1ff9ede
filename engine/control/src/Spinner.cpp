/*
 * Starts, stops and changes the speed of the spinner, and watches it while idle. Speeds travel as
 * scale factors, which fall as the speed rises, with 0 for stopped and kSlowScaleFactor for the
 * slow speed. Set() sends the command and enters a waiting state; fresh status pages then drive
 * PerformStateProcessing() until CompleteOperation() or an error brings the machine back to idle
 * and answers the call back. m_bSpeedKnown and m_CurrentScaleFactor remember the last confirmed
 * speed, against which the idle state checks.
 */
#include "Spinner.h"

#include <cmath>
#include <sstream>

#include "EngineLocks.h"
#include "KxThread.h"
#include "LogMod.h"
#include "SystemCalls.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {
constexpr unsigned long kInfinite = BrakkaStateMachineC::kInfinite;
constexpr double kClockTerm = 3.2e9;

// Spinner page bits.
bool ScaleFactorOutOfRange(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(0, 2);
}
bool FastSpinnerFitted(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(0, 3);
}
bool ServoOverSpeed(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(0, 4);
}
bool ServoLocked(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(0, 5);
}
bool StartingOrStopping(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(0, 6);
}
bool SpinnerStopped(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(0, 7);
}
// Off while Run is on means the slow speed; the scale factor field does not count then.
bool UseScalingFactor(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(1, 6);
}
// What was commanded, not what the spinner does: Run together with SpinnerStopped is how the idle
// state recognises a stall.
bool Run(const SpinnerCommandAndStatusPageT& p) {
    return p.Bit(1, 7);
}

// Limits given per minute and returned per second: 56075 / 60 is about 934.58 with the fast
// spinner, 38500 / 60 about 641.67 without.
double SpeedLimit(bool fast) {
    return fast ? 56075.0 / 60.0 : 38500.0 / 60.0;
}
} // namespace

std::ostream& operator<<(std::ostream& os, const SpinnerC::StateMachineStateT& state) {
    switch (state) {
    case SpinnerC::IdleStateMachine_Idling:
        return os << "IdleStateMachine_Idling";
    case SpinnerC::ChangeSpeedStateMachine_WaitingToGoOutOfLock:
        return os << "ChangeSpeedStateMachine_WaitingToGoOutOfLock";
    case SpinnerC::ChangeSpeedStateMachine_WaitingForStableLock:
        return os << "ChangeSpeedStateMachine_WaitingForStableLock";
    case SpinnerC::StopStateMachine_WaitingForSpinnerStoppedStatus:
        return os << "StopStateMachine_WaitingForSpinnerStoppedStatus";
    }
    return os << "Unknown SpinnerC::StateMachineStateT(" << static_cast<int32_t>(state) << ")";
}

SpinnerC::SpinnerC(BrakkaUsbC& transport)
    : BrakkaStateMachineC(transport, 0xFE00, 256, "SpinnerC", "Spinner") {
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) {
        SetBroken("Failed to take the object's lock");
        return;
    }
    NewState(IdleStateMachine_Idling);
}

SpinnerC::~SpinnerC() {
    char fn[300];
    FN("~SpinnerC()", fn);
    LogModNS::LogInfo(fn, "Called");
    const KxErrorT rc = StopThreads();
    if (rc) LogModNS::LogError(fn, "StopThreads()", rc);
}

// --- conversions -----------------------------------------------------------

double SpinnerC::ConvertToRPS(const uint32_t& scaleFactor) {
    // Speed is 25.6 million divided by the scale factor, so 40000 gives 640 revolutions per
    // second. 0 stands for stopped and must not reach the division.
    if (scaleFactor == 0) return 0.0;
    return kClockTerm / (scaleFactor * 125.0);
}

uint32_t SpinnerC::ConvertToScaleFactor(double RPS) {
    // The inverse of ConvertToRPS(), rounded to the nearest whole factor: 640 gives 40000. An
    // unsuitable speed is only logged here, and the caller has to refuse the result, as Set() does
    // through IsValidSpeed().
    if (RPS == 0.0) return 0;
    const double x = kClockTerm / (RPS * 125.0);
    // Speeds whose scale factor does not fit 32 bits (including negative
    // and non-finite ones) give a value outside every accepted range.
    const uint32_t scaleFactor = std::isfinite(x) && x >= 0.0 && x < 4294967295.0
                                     ? static_cast<uint32_t>(std::llround(x))
                                     : 0xFFFFFFFFu;
    if ((scaleFactor < kMinimumScaleFactor || scaleFactor > kMaximumScaleFactor) &&
        scaleFactor != kSlowScaleFactor)
        LogModNS::LogWarning("SpinnerC::ConvertToScaleFactor()", "Bad spinner speed", RPS);
    return scaleFactor;
}

// The order matters: without Run the answer is 0 whatever the other fields hold, and the 16-bit
// field counts only if scaling is on. InsertScaleFactor() writes pages that read back as the same
// factor.
uint32_t SpinnerC::ExtractScaleFactor(const SpinnerCommandAndStatusPageT& page) {
    if (!Run(page)) return 0;
    if (!UseScalingFactor(page)) return kSlowScaleFactor;
    return page.U16(2);
}

// Sets Run, scaling and the 16-bit field together so that ExtractScaleFactor() returns what went
// in. The slow and stopped cases put kMinimumScaleFactor in the field as a filler, since it does
// not count with scaling off. After false only Run has been cleared, and the page must not be sent
// as a speed command.
bool SpinnerC::InsertScaleFactor(SpinnerCommandAndStatusPageT& page, uint32_t scaleFactor) {
    static const char* const where = "SpinnerC::InsertScaleFactor()";
    if (scaleFactor == kSlowScaleFactor) {
        page.SetBit(1, 6, false);
        page.SetU16(2, kMinimumScaleFactor);
        page.SetBit(1, 7, true);
        LogModNS::LogInfo(where, "InsertScaleFactor - stuffing MinimumScaleFactor");
        return true;
    }
    if (scaleFactor == 0) {
        page.SetU16(2, kMinimumScaleFactor);
        page.SetBit(1, 7, false);
        page.SetBit(1, 6, false);
        return true;
    }
    if (scaleFactor >= kMinimumScaleFactor && scaleFactor <= kMaximumScaleFactor) {
        page.SetU16(2, static_cast<uint16_t>(scaleFactor));
        page.SetBit(1, 7, true);
        page.SetBit(1, 6, true);
        if (scaleFactor == kMinimumScaleFactor)
            LogModNS::LogInfo(where, "Stuffing MinimumScaleFactor");
        else if (scaleFactor == kMaximumScaleFactor)
            LogModNS::LogInfo(where, "Stuffing MaximumScaleFactor");
        return true;
    }
    LogModNS::LogError(where, "Invalid scale factor", scaleFactor);
    page.SetBit(1, 7, false);
    return false;
}

// Low speeds have large factors, so the lower limit comes from kMaximumScaleFactor. The slow speed
// is matched exactly, which holds for a value from ConvertToRPS() or GetIdleSpeedInRPS() but may
// not for one rounded elsewhere.
KxErrorT SpinnerC::IsValidSpeed(double RPS) const {
    if (RPS == 0.0) return KxErrors::e_NoError;
    if (RPS == ConvertToRPS(kSlowScaleFactor)) return KxErrors::e_NoError;
    // The negated form also refuses NaN, for which the comparison is false.
    if (!(RPS >= ConvertToRPS(kMaximumScaleFactor))) return KxErrors::e_Spinner_SpeedTooLow;
    if (RPS > SpeedLimit(m_bFastSpinnerFitted)) return KxErrors::e_Spinner_SpeedTooHigh;
    return KxErrors::e_NoError;
}

// Follows m_bFastSpinnerFitted, so the answer changes when a status read shows the other spinner.
KxErrorT SpinnerC::GetMaximumSpeedInRPS(double& rps) const {
    rps = SpeedLimit(m_bFastSpinnerFitted);
    return KxErrors::e_NoError;
}
KxErrorT SpinnerC::GetMinimumSpeedInRPS(double& rps) {
    rps = ConvertToRPS(kMaximumScaleFactor);
    return KxErrors::e_NoError;
}
KxErrorT SpinnerC::GetIdleSpeedInRPS(double& rps) {
    rps = ConvertToRPS(kSlowScaleFactor);
    return KxErrors::e_NoError;
}
// Equals 56075 / 60, the fast spinner's limit, whichever spinner is fitted.
double SpinnerC::GetDefaultMaximumSpeedInRPS() {
    return 934.5833333333334;
}
double SpinnerC::GetDefaultMinimumSpeedInRPS() {
    const double slow = ConvertToRPS(kSlowScaleFactor);
    const double minimum = ConvertToRPS(kMaximumScaleFactor);
    return slow < minimum ? slow : minimum;
}
// b must differ from 0.27 and c from 0, or the division gives an infinity or NaN; IsValidSpeed()
// refuses both.
double SpinnerC::RequiredSpeed(double a, double b, double c) {
    return a / (2 * 3.14159265359 * (0.27 - b) * c);
}

// Three pairings are known: 100 lines per mm at standard speed, and 50 at standard or fast speed.
// 800 RPS is 48000 per minute, so it counts as fast and gives 75 MHz at 50 lines, but has no match
// at 100. The line count is compared exactly, and Hz is left untouched on failure.
KxErrorT SpinnerC::GetPixelFrequencyHz(double RPS, double linesPerMM, double& Hz) {
    const bool standard = ConvertToRPS(kMaximumScaleFactor) <= RPS && RPS * 60 <= 38500;
    const bool fast = 38500 < RPS * 60 && RPS * 60 <= 56075;
    if (linesPerMM == 100.0 && standard) {
        Hz = 100e6;
        return KxErrors::e_NoError;
    }
    if (linesPerMM == 50.0 && fast) {
        Hz = 75e6;
        return KxErrors::e_NoError;
    }
    if (linesPerMM == 50.0 && standard) {
        Hz = 50e6;
        return KxErrors::e_NoError;
    }
    std::ostringstream text;
    text << "Unmatched: " << RPS << " RPS at " << linesPerMM << " lpmm";
    LogModNS::LogError("SpinnerC::GetPixelFrequencyHz()", text.str().c_str());
    return KxErrors::e_Spinner_InvalidSpeed;
}

KxErrorT SpinnerC::MapCallBackError(CallBackErrorT error) const {
    static constexpr CallBackCodesT codes{
        KxErrors::e_Spinner_BadMagic,        KxErrors::e_Spinner_NoEventProvided,
        KxErrors::e_Spinner_BadEvent,        KxErrors::e_Spinner_NoCallBackFunctionProvided,
        KxErrors::e_Spinner_BadSignalAction, KxErrors::e_Spinner_AlreadyHaveCallBack};
    return MapCallBackErrorTo("SpinnerC::MapCallBackError()", error, codes);
}

// --- operations ------------------------------------------------------------

bool SpinnerC::AtSpeed(const double& RPS) {
    return AtSpeed(ConvertToScaleFactor(RPS));
}

// Asks the device afresh. A failed read also gives false, so false does not prove another speed.
// For 0 the stopped status decides; for other factors the command must match and the servo be
// locked with neither error bit set.
bool SpinnerC::AtSpeed(const uint32_t& scaleFactor) {
    SpinnerCommandAndStatusPageT page{};
    if (m_rTransport.GetSpinnerCommandAndStatusPage(page)) return false;
    if (scaleFactor == 0) return SpinnerStopped(page);
    return ExtractScaleFactor(page) == scaleFactor && ServoLocked(page) && !ServoOverSpeed(page) &&
           !ScaleFactorOutOfRange(page);
}

KxErrorT SpinnerC::Set(const CallBackT& callBack, const double& RPS, unsigned long& dwTimeOutMS) {
    return Set(callBack, ConvertToScaleFactor(RPS), dwTimeOutMS);
}

// A factor of 0 starts the stop machine, any other the speed change. A zero return means that the
// outcome comes through the call back; if the start fails, the call back is cleared and the return
// code is the only answer.
KxErrorT SpinnerC::Set(const CallBackT& callBack, const uint32_t& scaleFactor,
                       unsigned long& dwTimeOutMS) {
    char fn[300];
    FN("Set()", fn);
    if (KxIsValidLevel(6)) LogModNS::LogInfo(fn, "ScaleFactor", scaleFactor);
    KxErrorT rc = Acceptable(callBack);
    if (rc) {
        LogModNS::LogError(fn, "Bad call back", callBack);
        return rc;
    }
    // 0 and the slow factor skip the limits. The rest are judged as speeds because the upper limit
    // depends on the fitted spinner: 30000 is about 853 RPS, above the standard 641.67 but below
    // the fast 934.58.
    if (scaleFactor != 0 && scaleFactor != kSlowScaleFactor) {
        rc = IsValidSpeed(ConvertToRPS(scaleFactor));
        if (rc) {
            LogModNS::LogError(fn, "Bad scale factor", scaleFactor);
            return rc;
        }
    }
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    if ((rc = ReadyToStartOperation())) {
        LogModNS::LogError(fn, "ReadyToStartOperation()", rc);
        return rc;
    }
    SetCallBack(callBack);
    SetSignalControl(callBack);
    if (scaleFactor == 0) {
        rc = Start_StopStateMachine(dwTimeOutMS);
        if (rc == 0) NewState(StopStateMachine_WaitingForSpinnerStoppedStatus);
    } else {
        rc = Start_ChangeSpeedMachine(scaleFactor, dwTimeOutMS);
        if (rc == 0) NewState(ChangeSpeedStateMachine_WaitingToGoOutOfLock);
    }
    if (rc) {
        ClearCallBack();
        ClearSignalControl();
    }
    return rc;
}

KxErrorT SpinnerC::Start_ChangeSpeedMachine(const uint32_t& scaleFactor,
                                            unsigned long& dwTimeOutMS) {
    char fn[300];
    FN("Start_ChangeSpeedMachine()", fn);
    if (StartingOrStopping(m_CommandAndStatus)) {
        LogModNS::LogError(fn, "Changing speed while starting or stopping", m_CommandAndStatus);
        return KxErrors::e_Spinner_NotReady;
    }
    const RealSecondsC started;
    // An over-speed or bad-factor bit has to be gone before a new speed is sent. Each round writes
    // a stop page, waits 30 ms and reads the status again, for up to about 1000 ms. Set() holds
    // the lock meanwhile, so other callers wait.
    while (ServoOverSpeed(m_CommandAndStatus) || ScaleFactorOutOfRange(m_CommandAndStatus)) {
        if (started.NextTimeOut(1000) == 0) {
            LogModNS::LogError(fn, "Unable to reset error", m_CommandAndStatus);
            return ServoOverSpeed(m_CommandAndStatus) ? KxErrors::e_Spinner_OverSpeed
                                                      : KxErrors::e_Spinner_BadScaleFactor;
        }
        SpinnerCommandAndStatusPageT stop{};
        InsertScaleFactor(stop, 0);
        KxErrorT rc = m_rTransport.SetSpinnerCommandAndStatusPage(stop);
        if (rc) {
            LogModNS::LogError(fn, "Unable to reset error, SetSpinnerCommandAndStatusPage()", rc);
            return rc;
        }
        SleepEx(30, false);
        rc = m_rTransport.GetSpinnerCommandAndStatusPage(m_CommandAndStatus);
        if (rc) {
            LogModNS::LogError(fn, "Unable to reset error, GetSpinnerCommandAndStatusPage()", rc);
            return rc;
        }
    }
    m_CommandAndStatus = SpinnerCommandAndStatusPageT{};
    if (!InsertScaleFactor(m_CommandAndStatus, scaleFactor)) {
        LogModNS::LogError(fn, "Bad scale factor", scaleFactor);
        return KxErrors::e_Spinner_BadScaleFactor;
    }
    // Kept apart because the next status read overwrites m_CommandAndStatus; CompleteOperation()
    // is given this value at the end.
    m_ServoLock.TargetScaleFactor = scaleFactor;
    return StartingOperation(true, 30000, dwTimeOutMS);
}

// Unlike a speed change, a stop is sent without looking at the starting, stopping or error bits.
// It has 60000 ms against 30000 for a change.
KxErrorT SpinnerC::Start_StopStateMachine(unsigned long& dwTimeOutMS) {
    m_CommandAndStatus = SpinnerCommandAndStatusPageT{};
    InsertScaleFactor(m_CommandAndStatus, 0);
    return StartingOperation(true, 60000, dwTimeOutMS);
}

KxErrorT SpinnerC::StartingOperation(bool bSendCommand, unsigned long MyTimeOut,
                                     unsigned long& dwTimeOutMS) {
    char fn[300];
    FN("StartingOperation()", fn);
    // Cleared before DelayCommand() is asked, so that no delay from an earlier operation carries
    // over.
    m_DelayedCommandMS = 0;
    m_DelayedCommandStart = RealSecondsC();
    if (bSendCommand && !DelayCommand(MyTimeOut)) {
        if (KxIsValidLevel(6)) LogModNS::LogInfo(fn, "Initial command", m_CommandAndStatus);
        KxErrorT rc = m_rTransport.SetSpinnerCommandAndStatusPage(m_CommandAndStatus);
        if (rc) {
            LogModNS::LogError(fn, "Unable to send initial command", rc);
            return rc;
        }
        SpinnerCommandAndStatusPageT received{};
        rc = m_rTransport.GetSpinnerCommandAndStatusPage(received);
        if (rc) {
            LogModNS::LogError(fn, "Unable to retrieve initial command", rc);
            return rc;
        }
        // A factor that reads back differently is logged and the operation goes on, whereas LaserC
        // refuses on a mismatch.
        if (ExtractScaleFactor(received) != ExtractScaleFactor(m_CommandAndStatus)) {
            std::ostringstream text;
            text << "\nSent: " << m_CommandAndStatus << "\nRecd: " << received;
            LogModNS::LogInfo(fn, "Scale factor changed?", text.str());
        }
    }
    BrakkaStateMachineC::StartingOperation(MyTimeOut, dwTimeOutMS);
    return KxErrors::e_NoError;
}

void SpinnerC::NewState(const StateMachineStateT& state) {
    char fn[300];
    std::ostringstream name;
    name << state;
    LogModNS::LogInfo(FN("NewState()", fn), "Entering", name.str());
    m_MachineState = state;
    BrakkaStateMachineC::NewState();
    if (m_LogFlags & 1) LogStateInformation(fn);
}

// Bits of m_LogFlags choose the detail: 1 logs on entering a state, 2 on each pass, 4 and 8 add
// the two pages. Leaving early when the info level is off saves building the text.
void SpinnerC::LogStateInformation(const char* where) const {
    if (!KxIsValidLevel(LogModNS::kInfoLevel)) return;
    std::ostringstream text;
    text << m_MachineState << ": StartedAt: " << m_StateStartTime.Time() << ", TimeRemaining=";
    if (m_StateTimeOutMS == kInfinite)
        text << "infinite";
    else
        text << m_StateStartTime.NextTimeOut(m_StateTimeOutMS);
    if (m_bFirstCall) text << ", first call";
    text << "HaveReported( ";
    if (m_HaveReported.LossOfLock) text << "LossOfLock ";
    if (m_HaveReported.ChangeOfScaleFactor) text << "ChangeOfScaleFactor ";
    if (m_HaveReported.Stalled) text << "Stalled ";
    text << ")"
         << "ServoWasUnlocked: " << (m_ServoLock.ServoWasUnlocked ? "true" : "false")
         << ", LastLockSeen: " << m_ServoLock.LastLockSeen.Time()
         << ", TargetScaleFactor: " << m_ServoLock.TargetScaleFactor;
    if (m_LogFlags & 4) text << "CommandAndStatus: " << m_CommandAndStatus;
    if (m_LogFlags & 8) text << "CarriageBoardStatus: " << m_CarriageBoardStatus;
    LogModNS::LogInfo(where, text.str().c_str());
}

// Both reads are tried, and the last failure is kept in m_StatusError for the handlers. The
// fast-spinner flag is updated only from a page that was read, because it moves the limit in
// IsValidSpeed().
KxErrorT SpinnerC::GetWhatTheStateMachineNeeds() {
    char fn[300];
    FN("GetWhatTheStateMachineNeeds()", fn);
    m_StatusError = KxErrors::e_NoError;
    KxErrorT rc = m_rTransport.GetSpinnerCommandAndStatusPage(m_CommandAndStatus);
    if (rc) {
        LogModNS::LogWarning(fn, "GetSpinnerCommandAndStatusPage()", rc);
        m_StatusError = rc;
    } else if (FastSpinnerFitted(m_CommandAndStatus) != m_bFastSpinnerFitted) {
        m_bFastSpinnerFitted = FastSpinnerFitted(m_CommandAndStatus);
        LogModNS::LogWarning(fn, "Now FastSpinnerFitted", m_bFastSpinnerFitted ? 1 : 0);
    }
    rc = m_rTransport.GetCarriageBoardStatusPage(m_CarriageBoardStatus);
    if (rc) {
        LogModNS::LogWarning(fn, "GetCarriageBoardStatusPage()", rc);
        m_StatusError = rc;
    }
    return m_StatusError;
}

KxErrorT SpinnerC::PerformStateProcessing() {
    char fn[300];
    FN("PerformStateProcessing()", fn);
    if (m_LogFlags & 2) LogStateInformation(fn);
    KxErrorT rc;
    switch (m_MachineState) {
    case IdleStateMachine_Idling:
        rc = IdleStateMachine_Idling_();
        break;
    case ChangeSpeedStateMachine_WaitingToGoOutOfLock:
        rc = ChangeSpeedStateMachine_WaitingToGoOutOfLock_();
        break;
    case ChangeSpeedStateMachine_WaitingForStableLock:
        rc = ChangeSpeedStateMachine_WaitingForStableLock_();
        break;
    case StopStateMachine_WaitingForSpinnerStoppedStatus:
        rc = StopStateMachine_WaitingForSpinnerStoppedStatus_();
        break;
    default:
        LogModNS::LogError(fn, "Bad state", static_cast<int>(m_MachineState));
        rc = static_cast<KxErrorT>(sme_StateMachineBroken);
        break;
    }
    // An error leaves the true speed uncertain, so the idle state must not compare factors until
    // one is confirmed again. Idle is entered before the call back is made. A handler that
    // finishes well through CompleteOperation() returns 0 and so avoids a second report.
    if (rc) {
        m_bSpeedKnown = false;
        NewState(IdleStateMachine_Idling);
        if (CallBackIsSet()) {
            LogModNS::LogInfo(fn, "Result", rc);
            ClearSignalControl();
            DoCallBack(rc);
        } else {
            ReportError(rc, RealSecondsC());
        }
    }
    return rc;
}

bool SpinnerC::RailFault() const {
    return (m_CarriageBoardStatus.b[0] & 0x03) != 0 || m_CarriageBoardStatus.b[1] != 0;
}

// A failed write is only logged, since the callers go on to report the fault that made them stop
// the spinner.
void SpinnerC::WriteStopCommand(const char* where, const char* text) {
    SpinnerCommandAndStatusPageT stop{};
    InsertScaleFactor(stop, 0);
    const KxErrorT rc = m_rTransport.SetSpinnerCommandAndStatusPage(stop);
    if (rc) LogModNS::LogError(where, text, rc);
}

// Takes the starting speed from the device. A spinner neither locked nor stopped leaves
// m_bSpeedKnown false, and the idle state then reports no change of factor.
void SpinnerC::EngineIsNowReady() {
    char fn[300];
    FN("EngineIsNowReady()", fn);
    m_bSpeedKnown = false;
    KxErrorT rc = m_rTransport.GetSpinnerCommandAndStatusPage(m_CommandAndStatus);
    if (rc) {
        LogModNS::LogWarning(fn, "GetSpinnerCommandAndStatusPage()", rc);
        return;
    }
    LogModNS::LogInfo(fn, "Initially, m_CommandAndStatus", m_CommandAndStatus);
    if (ServoLocked(m_CommandAndStatus)) {
        m_bSpeedKnown = true;
        m_CurrentScaleFactor = UseScalingFactor(m_CommandAndStatus)
                                   ? ExtractScaleFactor(m_CommandAndStatus)
                                   : kSlowScaleFactor;
        LogModNS::LogInfo(fn, "Locked, ScaleFactor ", m_CurrentScaleFactor);
    } else if (SpinnerStopped(m_CommandAndStatus)) {
        m_bSpeedKnown = true;
        m_CurrentScaleFactor = 0;
        LogModNS::LogInfo(fn, "Stopped, ScaleFactor ", m_CurrentScaleFactor);
    } else {
        LogModNS::LogInfo(fn, "Initial state not known", m_CommandAndStatus);
    }
    bool wasError = false;
    rc = m_rTransport.TestAndResetProtocolError(wasError);
    if (rc)
        LogModNS::LogWarning(fn, "TestAndResetProtocolError()", rc);
    else if (wasError)
        LogModNS::LogWarning(fn, "I have reset the protocol error");
}

// After a set-up call it looks for faults that no request is waiting for. Errors go to
// ReportError() and the return stays 0, because a nonzero return would be handled as the end of an
// operation.
KxErrorT SpinnerC::IdleStateMachine_Idling_() {
    char fn[300];
    FN("IdleStateMachine_Idling()", fn);
    if (m_bFirstCall) {
        unsigned long local = 0;
        StartingOperation(false, kInfinite, local);
        m_bFirstCall = false;
        m_StateTimeOutMS = kInfinite;
        // A spinner that is unlocked on entry, as after a stop, counts as already reported, so its
        // missing lock raises no e_Spinner_Unlocked.
        m_HaveReported.LossOfLock = !ServoLocked(m_CommandAndStatus);
        m_HaveReported.ChangeOfScaleFactor = false;
        m_bRailFaultReported = false;
        SetEvent(fn, m_hEvent);
        return KxErrors::e_NoError;
    }
    // m_CommandAndStatus may be old after a failed read, so nothing is judged from it in this
    // pass.
    if (m_StatusError) return KxErrors::e_NoError;
    if (Run(m_CommandAndStatus) && SpinnerStopped(m_CommandAndStatus) && !m_HaveReported.Stalled) {
        LogModNS::LogError(fn, "Spinner has stalled", m_CommandAndStatus);
        WriteStopCommand(fn, "Unable to stop stalled spinner, SetSpinnerCommandAndStatusPage()");
        m_HaveReported.Stalled = true;
        ReportError(KxErrors::e_Spinner_Stalled, RealSecondsC());
    }
    if (m_bSpeedKnown && ExtractScaleFactor(m_CommandAndStatus) != m_CurrentScaleFactor &&
        !m_HaveReported.ChangeOfScaleFactor) {
        LogModNS::LogWarning(fn, "Unexpected scale factor change", m_CommandAndStatus);
        m_HaveReported.ChangeOfScaleFactor = true;
        ReportError(KxErrors::e_Spinner_NotReady, RealSecondsC());
    }
    if (!ServoLocked(m_CommandAndStatus) && !m_HaveReported.LossOfLock) {
        LogModNS::LogWarning(fn, "Unexpected loss of lock", m_CommandAndStatus);
        m_HaveReported.LossOfLock = true;
        ReportError(KxErrors::e_Spinner_Unlocked, RealSecondsC());
    }
    // Here the flag stays clear while bIgnoreSpontaneousError() suppresses the fault, so the
    // question is asked again on each pass and the stop is sent once the fault is no longer
    // ignored.
    if (RailFault() && !m_bRailFaultReported &&
        !bIgnoreSpontaneousError("SpinnerC::IdleStateMachine_Idling()",
                                 KxErrors::e_CarriageBoard_VoltageError)) {
        LogModNS::LogWarning(fn, "VoltageError: CarriageBoardStatus", m_CarriageBoardStatus);
        WriteStopCommand(
            fn, "Unable to stop spinner (voltage error), SetSpinnerCommandAndStatusPage()");
        m_bRailFaultReported = true;
        ReportError(KxErrors::e_CarriageBoard_VoltageError, RealSecondsC());
    }
    return KxErrors::e_NoError;
}

// Just after the command the lock bit may still belong to the old speed. Nothing is decided for 30
// ms; then a lost lock moves the machine on, and after 90 ms it moves on anyway. With the lock
// still on, a pass at 40 ms only checks for faults and one at 95 ms changes state.
KxErrorT SpinnerC::ChangeSpeedStateMachine_WaitingToGoOutOfLock_() {
    if (m_bFirstCall) {
        m_bFirstCall = false;
        m_StateTimeOutMS = kInfinite;
        m_PollPeriodMS = 1000;
    }
    if (m_StatusError) return m_StatusError;
    if (m_StateStartTime.NextTimeOut(30) != 0) return KxErrors::e_NoError;
    if (!ServoLocked(m_CommandAndStatus) || m_StateStartTime.NextTimeOut(90) == 0) {
        NewState(ChangeSpeedStateMachine_WaitingForStableLock);
        return KxErrors::e_NoError;
    }
    return CheckSwitchesAndThings();
}

// The success path of both speed changes and stops. The log needs the old factor, so it comes
// before the new one is stored, and the new one is stored before idling starts, since the idle
// state compares with it.
void SpinnerC::CompleteOperation(const char* where, uint32_t newScaleFactor) {
    if (m_bSpeedKnown) {
        std::ostringstream text;
        text << "Changed from " << std::lround(ConvertToRPS(m_CurrentScaleFactor) * 60)
             << " RPM to " << std::lround(ConvertToRPS(newScaleFactor) * 60) << " RPM in "
             << std::lround(m_OperationStartTime.Ago() * 1000.0) << " msec";
        LogModNS::LogInfo(where, text.str().c_str());
    }
    m_bSpeedKnown = true;
    m_CurrentScaleFactor = newScaleFactor;
    NewState(IdleStateMachine_Idling);
    if (CallBackIsSet()) {
        LogModNS::LogInfo(where, "Result", 0);
        ClearSignalControl();
        DoCallBack(KxErrors::e_NoError);
    } else {
        LogModNS::LogWarning(where, "No call back set!");
    }
}

// The lock must be seen to hold for 1000 ms without a break. If it is seen at 0, lost at 600 and
// seen again at 700, the earliest completion is at 1700.
KxErrorT SpinnerC::ChangeSpeedStateMachine_WaitingForStableLock_() {
    char fn[300];
    FN("ChangeSpeedStateMachine_WaitingForStableLock()", fn);
    if (m_bFirstCall) {
        m_bFirstCall = false;
        m_StateTimeOutMS = 30000;
        m_PollPeriodMS = 1000;
        // Starting as unlocked makes a lock that is present on entry serve its full 1000 ms too.
        m_ServoLock.ServoWasUnlocked = true;
        return KxErrors::e_NoError;
    }
    if (m_StatusError) {
        LogModNS::LogError(fn, "Returning", m_StatusError);
        return m_StatusError;
    }
    // Being stopped is a stall here and not an arrival, as Set() sends a factor of 0 to the stop
    // machine instead.
    if (SpinnerStopped(m_CommandAndStatus)) {
        LogModNS::LogError(fn, "Spinner has stalled", m_CommandAndStatus);
        WriteStopCommand(fn, "Unable to stop stalled spinner, SetSpinnerCommandAndStatusPage()");
        return KxErrors::e_Spinner_Stalled;
    }
    if (ServoLocked(m_CommandAndStatus)) {
        if (m_ServoLock.ServoWasUnlocked) {
            m_ServoLock.ServoWasUnlocked = false;
            m_ServoLock.LastLockSeen = RealSecondsC();
            LogModNS::LogInfo(fn, "Servo is locked");
        } else if (m_ServoLock.LastLockSeen.NextTimeOut(1000) == 0) {
            // A fault seen with the lock is the result: completing with 0
            // would report a failed speed change as success.
            const KxErrorT rc = CheckSwitchesAndThings();
            if (rc) return rc;
            CompleteOperation(fn, m_ServoLock.TargetScaleFactor);
            return KxErrors::e_NoError;
        }
    } else if (!m_ServoLock.ServoWasUnlocked) {
        m_ServoLock.ServoWasUnlocked = true;
        LogModNS::LogInfo(fn, "Servo is not locked");
    }
    return CheckSwitchesAndThings();
}

KxErrorT SpinnerC::StopStateMachine_WaitingForSpinnerStoppedStatus_() {
    char fn[300];
    FN("StopStateMachine_WaitingForSpinnerStoppedStatus()", fn);
    if (m_bFirstCall) {
        m_bFirstCall = false;
        m_StateTimeOutMS = 60000;
    }
    // Faults and time-outs are checked first, so a stop that ends with an error bit set is
    // reported as that error even if the spinner stands still.
    const KxErrorT rc = CheckSwitchesAndThings();
    if (rc) return rc;
    if (SpinnerStopped(m_CommandAndStatus)) CompleteOperation(fn, 0);
    return KxErrors::e_NoError;
}

// One chain in order of precedence: the first condition that holds gives the result. A failed read
// comes first, as the bits tested after it may be old.
KxErrorT SpinnerC::CheckSwitchesAndThings() {
    char fn[300];
    FN("CheckSwitchesAndThings()", fn);
    KxErrorT rc = KxErrors::e_NoError;
    if (m_StatusError) {
        rc = m_StatusError;
    } else if (ScaleFactorOutOfRange(m_CommandAndStatus)) {
        rc = KxErrors::e_Spinner_BadScaleFactor;
    } else if (ServoOverSpeed(m_CommandAndStatus)) {
        rc = KxErrors::e_Spinner_OverSpeed;
    } else if (m_OperationStartTime.NextTimeOut(m_OperationTimeOutMS) == 0) {
        // Both time-outs return the same code; the logged start time tells which one ran out.
        LogModNS::LogInfo(fn, "m_OperationStartTime", m_OperationStartTime.Time());
        rc = KxErrors::e_Spinner_CommandDidNotFinish;
    } else if (m_StateStartTime.NextTimeOut(m_StateTimeOutMS) == 0) {
        LogModNS::LogInfo(fn, "m_StateStartTime", m_StateStartTime.Time());
        rc = KxErrors::e_Spinner_CommandDidNotFinish;
    } else if (RailFault()) {
        if (bIgnoreSpontaneousError("SpinnerC::CheckSwitchesAndThings()",
                                    KxErrors::e_CarriageBoard_VoltageError))
            return KxErrors::e_NoError;
        LogModNS::LogWarning(fn, "CarriageBoardStatus", m_CarriageBoardStatus);
        rc = KxErrors::e_CarriageBoard_VoltageError;
    } else if (m_CarriageBoardStatus.Bit(0, 7)) {
        bool wasError = false;
        m_rTransport.TestAndResetProtocolError(wasError);
        if (!bIgnoreSpontaneousError("SpinnerC::CheckSwitchesAndThings()",
                                     KxErrors::e_CarriageBoard_ProtocolError)) {
            LogModNS::LogError(fn, "CarriageBoardStatus", m_CarriageBoardStatus);
            rc = KxErrors::e_CarriageBoard_ProtocolError;
        }
    }
    // A stop request counts only if nothing else is wrong, and it is cleared as it is used, so it
    // ends one operation.
    if (rc == 0 && m_bStopRequested) {
        m_bStopRequested = false;
        rc = KxErrors::e_Spinner_StoppedWhenBusy;
    }
    if (rc) {
        LogModNS::LogInfo(fn, "m_CommandAndStatus", m_CommandAndStatus);
        LogModNS::LogWarning(fn, "Result", rc);
    }
    return rc;
}

KxErrorT SpinnerC::ReadCondition(void*, unsigned long, SetterstatusBitVectorC& value,
                                 SetterstatusBitVectorC& wanted) {
    char fn[300];
    FN("ReadCondition()", fn);
    const SetterstatusBitVectorC mine = SetterstatusBitVectorC::Of(
        {SetterstatusBitVectorC::Spinner_Ready, SetterstatusBitVectorC::Spinner_Slow,
         SetterstatusBitVectorC::Spinner_Stopped, SetterstatusBitVectorC::Spinner_Broken});
    if (!wanted.AnyOf(mine)) return KxErrors::e_NoError;
    wanted &= ~mine;
    if (const KxErrorT refused = CheckStateForConditionRead(
            fn, KxErrors::e_Spinner_StateMachineBroken, KxErrors::e_Spinner_StateMachineNotIdle))
        return refused;
    SpinnerCommandAndStatusPageT page{};
    KxErrorT rc = m_rTransport.GetSpinnerCommandAndStatusPage(page);
    if (rc) return rc;
    // Broken, stopped and ready are tried in that order and one at most is set, while slow comes
    // on top of ready. A voltage fault on the carriage board can still add the broken bit
    // afterwards.
    if (ServoOverSpeed(page) || ScaleFactorOutOfRange(page)) {
        value.Set(SetterstatusBitVectorC::Spinner_Broken, true);
    } else if (SpinnerStopped(page)) {
        value.Set(SetterstatusBitVectorC::Spinner_Stopped, true);
    } else if (ServoLocked(page) && !CallBackIsSet()) {
        value.Set(SetterstatusBitVectorC::Spinner_Ready, true);
        if (!UseScalingFactor(page)) value.Set(SetterstatusBitVectorC::Spinner_Slow, true);
    } else {
        LogModNS::LogWarning(fn, "Spinner is busy");
    }
    CarriageBoardStatusPageT board{};
    rc = m_rTransport.GetCarriageBoardStatusPage(board);
    // The bits already set do not depend on the board page, so this failure is logged and not
    // returned.
    if (rc) {
        LogModNS::LogWarning(fn, "GetCarriageBoardStatusPage()", rc);
        return KxErrors::e_NoError;
    }
    if ((board.b[0] & 0x03) != 0 || board.b[1] != 0)
        value.Set(SetterstatusBitVectorC::Spinner_Broken, true);
    return KxErrors::e_NoError;
}

// e_Spinner_Ready means that the machine is idle and the transport ready. The spinner's page is
// not read, so it says nothing about whether the spinner turns.
KxErrorT SpinnerC::GetStatus(unsigned long, void*) {
    switch (m_State) {
    case 0:
        return KxErrors::e_Spinner_StateMachineBroken;
    case 1:
        return KxErrors::e_Spinner_NotReady;
    case 2:
        break;
    default: {
        char fn[300];
        LogModNS::LogError(FN("GetStatus()", fn), "Bad state", m_State);
        return KxErrors::e_Spinner_StateMachineBroken;
    }
    }
    const KxErrorT rc = m_rTransport.BrakkaIsReady();
    if (rc) return rc;
    if (m_MachineState != IdleStateMachine_Idling) return KxErrors::e_Spinner_StateMachineNotIdle;
    return KxErrors::e_Spinner_Ready;
}

KxErrorT SpinnerC::GetStatusStr(void* event, std::ostream& out) {
    const KxErrorT rc = GetStatus(0, event);
    out << KxErrToStr(rc);
    return rc;
}
