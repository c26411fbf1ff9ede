// KxExposerC: starting device commands and collecting their completions.
//
// A command is started in three steps: its KxCallBackC is claimed
// (SetWaiting, watching m_hKillEvent), the device's command is called with
// the call-back's record, and the time the device expects is stored as the
// call-back's time-out. WaitForAll later collects every named command that
// is in hand with one time budget, in the order of m_pCallBacks, and gives
// the call-backs back (Idle). A device that answers busy is asked again
// within a retry window.
#include <algorithm>
#include <span>
#include <vector>
#include <sstream>

#include "BallScrew.h"
#include "EngineLocks.h"
#include "ExposerCodes.h"
#include "ExposerUtil.h"
#include "KxExposer.h"
#include "Laser.h"
#include "KxErrorC.h"
#include "LogMod.h"
#include "Shutter.h"
#include "Spinner.h"

using KxErrors::KxErrorT;
namespace dev = ExposerDevices;

namespace {

using ExposerUtil::ErrText;
using ExposerUtil::LastSystemError;
using ExposerUtil::Signalled;

std::string Hex(unsigned value) {
    std::ostringstream os;
    os << "0x" << std::hex << value;
    return os.str();
}

// The call-backs one wait collects: those named in the flags that are in
// hand, with their events (and the abort event behind them).
struct CallBackWaitT {
    static constexpr unsigned long kInfinite = 0xFFFFFFFFul;
    static constexpr const char* kWhere = "KxExposerC::WaitForAll()";

    std::span<KxCallBackC* const> callBacks;
    unsigned flags = 0;
    unsigned waitingOn = 0;
    unsigned count = 0;
    std::vector<KxHandle> handles;
    RealSecondsC start;

    double Seconds() const { return ElapsedMS(start) * 0.001; }

    // The named call-backs that have called back (or, unless
    // `calledBackOnly`, are still waiting).
    unsigned StateOf(bool calledBackOnly) const {
        unsigned mask = 0;
        for (KxCallBackC* cb : callBacks)
            if ((cb->GetID() & flags) &&
                (cb->IsCalledBack() || (!calledBackOnly && cb->IsWaiting())))
                mask |= cb->GetID();
        return mask;
    }
};

enum class WaitStepT { Wait, Finish, Return };

// Under the lock: the named call-backs in hand and their events.
void CollectWaiting(KxCriticalSectionC& cs, KxHandle hAbort,
                    std::span<KxCallBackC* const> callBacks, unsigned long timeOutMS,
                    unsigned flags, std::vector<KxHandle>& handles, unsigned& waitingOn) {
    const char* const where = CallBackWaitT::kWhere;
    KxCriticalSectionC::KxCriticalSectionUserC lock(&cs);
    (void)lock.EnterCriticalSection(where, hAbort, 0xFFFFFFFFul);
    std::ostringstream text;
    text << "called with timeout: " << timeOutMS * 0.001
         << " seconds, and wait flags: " << Hex(flags);
    LogModNS::LogInfo(where, text.str().c_str());
    for (KxCallBackC* cb : callBacks)
        if ((cb->GetID() & flags) && (cb->IsWaiting() || cb->IsCalledBack())) {
            handles.push_back(cb->GetEvent());
            waitingOn |= cb->GetID();
        }
}

// The whole budget is spent: the devices still waiting give their time-out
// code, unless all of them have called back after all.
WaitStepT OnBudgetSpent(const CallBackWaitT& w, int bQuiet, KxErrorT& result) {
    const char* const where = CallBackWaitT::kWhere;
    unsigned still = 0, done = 0;
    result = KxErrors::e_NoError;
    for (KxCallBackC* cb : w.callBacks) {
        if ((cb->GetID() & w.flags) == 0) continue;
        if (cb->IsWaiting()) {
            still |= cb->GetID();
            result = KxExposerC::MapError(KxErrors::e_CommandTimedOut, cb->GetID());
        }
        if (cb->IsCalledBack()) done |= cb->GetID();
    }
    if (done == w.waitingOn) {
        LogModNS::LogInfo(where, ", All objects signalled - exiting after:", w.Seconds());
        result = KxErrors::e_NoError;
        return WaitStepT::Finish;
    }
    if (still == 0) {
        LogModNS::LogError(where, "there were no devices waiting but we failed to be "
                                  "notified of their completion");
        result = ExposerCodes::e_NoDevicesPresent;
    }
    std::ostringstream text;
    text << ", TIMED OUT after: " << w.Seconds() << ", waiting for: " << Hex(still);
    if (bQuiet)
        LogModNS::LogWarning(where, text.str().c_str());
    else
        LogModNS::LogError(where, text.str().c_str());
    return WaitStepT::Return;
}

// A slice ended without an event: a device that is neither waiting nor
// called back any more ends the wait.
WaitStepT OnSliceEnded(const CallBackWaitT& w, KxErrorT& result) {
    const unsigned alive = w.StateOf(false);
    if ((alive & w.waitingOn) == w.waitingOn) return WaitStepT::Wait;
    std::ostringstream text;
    text << "waiting devices have disappeared without signalling, while waiting for:"
         << Hex(w.waitingOn) << ", have: " << Hex(alive) << " - exiting after:" << w.Seconds();
    LogModNS::LogError(CallBackWaitT::kWhere, text.str().c_str());
    result = ExposerCodes::e_DeviceHasDisappeared;
    return WaitStepT::Return;
}

// An event (or a failed wait) woke the wait up.
WaitStepT OnWokenUp(const CallBackWaitT& w, unsigned long woken, KxErrorT& result) {
    const char* const where = CallBackWaitT::kWhere;
    if (woken < w.handles.size()) {
        const unsigned done = w.StateOf(true);
        if (done == w.waitingOn) {
            LogModNS::LogInfo(where, ", All objects signalled - exiting after:", w.Seconds());
            return WaitStepT::Finish;
        }
        LogModNS::LogInfo(where, "the following are signalled:", Hex(done));
        return WaitStepT::Wait;
    }
    if (woken == w.handles.size()) {
        // The worker's end event: the exposer is going away.
        LogModNS::LogInfo(where, ", hKillEvent signalled - exiting after:", w.Seconds());
        // A stop is not a success: the commands did not complete, and 0
        // would let the caller go on as if they had (the engine reported
        // ready, the laser switched on).
        result = KxErrors::e_Device_ToldToDie;
        return WaitStepT::Return;
    }
    const KxErrorT e = LastSystemError();
    std::ostringstream text;
    text << ", while waiting for:" << Hex(w.waitingOn) << ErrText(e)
         << " - exiting after:" << w.Seconds();
    LogModNS::LogError(where, text.str().c_str());
    result = e;
    return WaitStepT::Return;
}

// Finish: the first failure in table order, and the call-backs given back.
KxErrorT GiveBackCallBacks(KxCriticalSectionC& cs, KxHandle hKill, const CallBackWaitT& w,
                           KxErrorT result) {
    const char* const where = CallBackWaitT::kWhere;
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&cs);
        (void)lock.EnterCriticalSection(where, hKill, 0xFFFFFFFFul);
        for (KxCallBackC* cb : w.callBacks) {
            if ((cb->GetID() & w.waitingOn) == 0) continue;
            if (result == 0 && cb->IsCalledBack()) result = cb->GetResult();
            cb->SetIdle(0);
        }
    }
    if (KxIsValidLevel(LogModNS::kInfoLevel)) {
        std::ostringstream text;
        text << " thread: 0x" << std::hex << plat::current_thread_id() << std::dec
             << "exiting with:" << ErrText(result);
        LogModNS::LogInfo(where, text.str().c_str());
    }
    return result;
}

} // namespace

bool KxExposerC::EndEventSignalled() const {
    return Signalled(GetEndEvent());
}

void KxExposerC::ResetCallBacks(unsigned flags) {
    struct {
        KxCallBackC& callBack;
        unsigned mask;
    } table[] = {
        {m_BallScrewCallBack, dev::BALL_SCREW},
        {m_ExposeCallBack, 0xC8D2},
        {m_InitialiseEngineCallBack, dev::INITIALISE_ENGINE},
        {m_LaserCallBack, dev::LASER},
        {m_LaserCalibrateCallBack, dev::LASER_CALIBRATE},
        {m_OffsetTimerCallBack, dev::OFFSET_TIMER},
        {m_SetLaserCallBack, dev::SET_LASER},
        {m_ShutterCallBack, dev::SHUTTER},
        {m_SpinnerCallBack, dev::SPINNER},
    };
    for (auto& row : table) {
        if ((row.mask & flags) == 0) continue;
        row.callBack.SetIdle(1);
        row.callBack.SetListener(static_cast<ErrorListenerC*>(this), m_hKillEvent);
    }
}

KxErrorT KxExposerC::WaitForAll(unsigned flags) {
    static const char* const where = "KxExposerC::WaitForAll(waitObjs): ";
    unsigned long t = 0;
    for (KxCallBackC* cb : m_pCallBacks) {
        if ((cb->GetID() & flags) == 0) continue;
        t = std::max(t, cb->GetTimeOut());
        if (cb->GetTimeOut() == 0xFFFFFFFFul)
            LogModNS::LogWarning(where, "Infinite wait for mechanism:", cb->GetName());
    }
    if (t == 0xFFFFFFFFul)
        LogModNS::LogWarning(where, "Infinite wait!!!!");
    else
        t += 1000;
    return WaitForAll(m_hKillEvent, t, flags, 0);
}

KxErrorT KxExposerC::WaitForAll(unsigned long timeOutMS, unsigned flags) {
    return WaitForAll(m_hKillEvent, timeOutMS, flags, 0);
}

KxErrorT KxExposerC::WaitForAll(KxHandle hAbort, unsigned long timeOutMS, unsigned flags,
                                int bQuiet) {
    const char* const where = CallBackWaitT::kWhere;
    std::vector<KxHandle> handles;
    unsigned waitingOn = 0;
    CollectWaiting(m_CS, hAbort, m_pCallBacks, timeOutMS, flags, handles, waitingOn);
    if (handles.empty()) {
        LogModNS::LogInfo(where, "no mechanisms were waiting");
        return KxErrors::e_NoError;
    }
    CallBackWaitT w{m_pCallBacks,       flags,
                    waitingOn,          static_cast<unsigned>(handles.size()),
                    std::move(handles), RealSecondsC()};
    if (hAbort) w.handles.push_back(hAbort);
    unsigned long slice = 2000, left = timeOutMS;
    unsigned loops = 0;
    KxErrorT result = KxErrors::e_NoError;
    for (;;) {
        if (EndEventSignalled()) break;
        if (timeOutMS != CallBackWaitT::kInfinite) {
            slice = std::min(slice, left);
            left -= slice;
        }
        ++loops;
        if (KxIsValidLevel(LogModNS::kInfoLevel)) {
            std::ostringstream text;
            text << ", nLoopCount= " << loops << ", waitingOn: " << w.count
                 << " objects: " << Hex(w.waitingOn);
            LogModNS::LogInfo(where, text.str().c_str());
        }
        const unsigned long woken = WaitForMultipleObjects(
            static_cast<unsigned long>(w.handles.size()), w.handles.data(), 0, slice);
        WaitStepT step;
        if (woken != plat::kWaitTimeout)
            step = OnWokenUp(w, woken, result);
        else if (timeOutMS != CallBackWaitT::kInfinite && left == 0)
            step = OnBudgetSpent(w, bQuiet, result);
        else
            step = OnSliceEnded(w, result);
        if (step == WaitStepT::Return) return result;
        if (step == WaitStepT::Finish) break;
        if (Signalled(hAbort)) break;
    }
    return GiveBackCallBacks(m_CS, m_hKillEvent, w, result);
}

KxErrorT KxExposerC::Start_BallScrewMetric(int direction, bool bToLimit, unsigned long& t,
                                           double velocity, double distance) {
    static const char* const where = "KxExposerC::Start_BallScrewMetric(): ";
    if (m_ExposeData.m_bNoUseBallScrew) {
        LogModNS::LogInfo(where, "m_bNoUseBallScrew is set ignoring request for movement");
        return KxErrors::e_NoError;
    }
    // Without a ball screw (an engine driven without its transport) the
    // command would be called on a null device: refused with 2100 instead.
    BallScrewC* screw = BallScrew();
    if (!screw) return KxErrors::e_NullObjectProvided;
    {
        std::ostringstream text;
        text << "Called with: Direction = " << (direction ? "left" : "right")
             << "ToLimit = " << (bToLimit ? "true" : "false") << "dVelocityMperS = " << velocity
             << "dDistanceM = " << distance << "dwExpectedTimeoutMS = " << t;
        LogModNS::LogInfo(where, text.str().c_str());
    }
    KxErrorT r = m_BallScrewCallBack.SetWaiting(m_hKillEvent, screw->GetUserCallBackMagic(),
                                                StopAndCallBackImmediately, 0xFFFFFFFFul);
    if (r) return r;
    const unsigned long window = GetMinCommandTimeoutMS();
    const RealSecondsC start;
    const auto d = static_cast<BallScrewC::DirectionT>(direction);
    for (;;) {
        // 0 on each attempt: the device chooses the time-out of its motion.
        // The transport's command time-out (a second) would end the drive
        // long before the carriage arrives.
        t = 0;
        r = bToLimit ? screw->GotoLimit(m_BallScrewCallBack, d, t)
                     : screw->Move(m_BallScrewCallBack, d, false, velocity, distance, t);
        SleepEx(10, false);
        if (r != KxErrors::e_BallScrew_Busy) break;
        if (ElapsedMS(start) >= window) break;
    }
    if (r) {
        m_BallScrewCallBack.SetIdle(0);
        return r;
    }
    m_BallScrewCallBack.SetTimeOut(t);
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::Start_ParkBallScrew(int& bMoving, unsigned long& t) {
    return PlantForcePark(t, bMoving);
}

namespace {

// The busy-retried start of one command (the pattern of the spinner, laser
// and shutter): busy answers are retried within the window, 10 ms apart.
template <typename CommandT>
KxErrorT StartWithRetries(KxExposerC& exposer, KxCallBackC& cb, KxErrorT busy, unsigned long window,
                          CommandT command, unsigned* attempts = nullptr) {
    const RealSecondsC start;
    KxErrorT r;
    unsigned n = 0;
    unsigned long t = 0;
    for (;;) {
        // 0 on each attempt: the device chooses the time-out of the operation,
        // as for the ball screw's moves. The transport's command time-out (a
        // second) could end a spin-up, a laser's power-up or a shutter's move
        // before it completes.
        t = 0;
        ++n;
        r = command(t);
        exposer.SleepEx(10, false);
        if (r != busy) break;
        if (ElapsedMS(start) >= window) break;
    }
    if (attempts) *attempts = n;
    if (r) {
        cb.SetIdle(0);
        return r;
    }
    cb.SetTimeOut(t);
    return KxErrors::e_NoError;
}

} // namespace

KxErrorT KxExposerC::Start_Spinner(double revsPerSec) {
    static const char* const where = "KxExposerC::Start_Spinner(): ";
    LogModNS::LogInfo(where, "called");
    SpinnerC* spinner = Spinner();
    if (!spinner) {
        LogModNS::LogError(where, "No spinner!!!");
        return KxErrors::e_NullObjectProvided;
    }
    const unsigned long t2 = 2 * GetMinCommandTimeoutMS();
    KxErrorT r = m_SpinnerCallBack.SetWaiting(m_hKillEvent, spinner->GetUserCallBackMagic(),
                                              CallBackImmediately, t2);
    if (r) return r;
    return StartWithRetries(
        *this, m_SpinnerCallBack, KxErrors::e_Spinner_AlreadyHaveCallBack, t2,
        [&](unsigned long& t) { return spinner->Set(m_SpinnerCallBack, revsPerSec, t); });
}

KxErrorT KxExposerC::Start_Laser(double percent) {
    static const char* const where = "KxExposerC::Start_Laser(): ";
    LogModNS::LogInfo(where, "called with PowerPercent =", percent);
    const double minimum = m_EngineCalibration.m_MinLaserPower;
    if (minimum > percent) {
        std::ostringstream text;
        text << "requested laser PowerPercent: " << percent << " < " << minimum
             << ", minimum value.";
        if (percent != 0.0) {
            LogModNS::LogError(where, text.str().c_str());
            return KxErrors::e_KxExposer_LaserPowerTooLow;
        }
        LogModNS::LogInfo(where, text.str().c_str());
    }
    LaserC* laser = Laser();
    // A missing device is refused with 2100, not called through a null pointer.
    if (!laser) return KxErrors::e_NullObjectProvided;
    // Laser starts are serialised by a lock of their own, not m_CS: a laser
    // completion that ends the run takes m_CS on the laser's thread while the
    // laser holds its own lock, and holding m_CS here deadlocked the two.
    KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CSLaser);
    if (KxErrorT r = lock.EnterCriticalSection(where, 0xFFFFFFFFul)) return r;
    const unsigned long t2 = 2 * GetMinCommandTimeoutMS();
    KxErrorT r = m_LaserCallBack.SetWaiting(m_hKillEvent, laser->GetUserCallBackMagic(),
                                            CallBackImmediately, t2);
    if (r) return r;
    return StartWithRetries(
        *this, m_LaserCallBack, KxErrors::e_Laser_AlreadyHaveCallBack, t2,
        [&](unsigned long& t) { return laser->Set(m_LaserCallBack, percent, t); });
}

KxErrorT KxExposerC::Start_Shutter(bool bOpen) {
    static const char* const where = "KxExposerC::Start_Shutter(): ";
    LogModNS::LogInfo(where, bOpen ? "Called - Opening" : "Called - Closing");
    ShutterC* shutter = Shutter();
    // A missing device is refused with 2100, not called through a null pointer.
    if (!shutter) return KxErrors::e_NullObjectProvided;
    const unsigned long t2 = 2 * GetMinCommandTimeoutMS();
    KxErrorT r = m_ShutterCallBack.SetWaiting(m_hKillEvent, shutter->GetUserCallBackMagic(),
                                              CallBackImmediately, t2);
    if (r) return r;
    unsigned attempts = 0;
    r = StartWithRetries(
        *this, m_ShutterCallBack, KxErrors::e_Shutter_AlreadyHaveCallBack, t2,
        [&](unsigned long& t) { return shutter->Set(m_ShutterCallBack, bOpen, t); }, &attempts);
    LogModNS::LogInfo(where, "retried:", attempts);
    return r;
}

KxErrorT KxExposerC::Start_OffsetTimer() {
    static const char* const where = "KxExposerC::Start_OffsetTimer(): ";
    LogModNS::LogInfo(where, "called");
    OffsetTimerC* timer = OffsetTimer();
    // A missing device is refused with 2100, not called through a null pointer.
    if (!timer) return KxErrors::e_NullObjectProvided;
    const double angle = m_EngineCalibration.m_BrightupAngle + m_EngineCalibration.m_DrumStartAngle;
    LogModNS::LogInfo(where, "KxExposerC::Start_OffsetTimer(): setting offset timer to: ", angle);
    KxErrorT r = m_OffsetTimerCallBack.SetWaiting(m_hKillEvent, timer->GetUserCallBackMagic(),
                                                  CallBackImmediately, 60000);
    if (r) {
        m_OffsetTimerCallBack.SetIdle(0);
        return r;
    }
    uint16_t precompensation = 0, balance = 0, discharge = 0;
    (void)m_EngineCalibration.GetVideoPrecompensation(precompensation);
    (void)m_EngineCalibration.GetVideoPixelBalance(balance);
    (void)m_EngineCalibration.GetVideoDiodeDischarge(discharge);
    LogModNS::LogInfo(where, "KxExposerC::Start_OffsetTimer(): setting video precompensation to: ",
                      precompensation);
    const uint8_t pre = static_cast<uint8_t>(precompensation & 0xFF);
    const int8_t bal = static_cast<int8_t>(balance & 0xFF);
    const uint8_t dis = static_cast<uint8_t>(discharge & 0xFF);
    // 0: the device chooses the time-out of the setting, as for the other
    // starts, rather than the transport's command time-out of a second.
    unsigned long t = 0;
    r = timer->Set(m_OffsetTimerCallBack, angle, pre, bal, dis, t);
    if (r) {
        m_OffsetTimerCallBack.SetIdle(0);
        return r;
    }
    m_OffsetTimerCallBack.SetTimeOut(t);
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::SetLaserPower(double percent, KxHandle, unsigned long timeOutMS) {
    static const char* const where = "KxExposerC::SetLaserPower(): ";
    LogModNS::LogInfo(where, "Called with (%):", percent);
    LaserC* laser = Laser();
    if (!laser) {
        LogModNS::LogError(where, "No laser object for power setting");
        return KxErrors::e_NullObjectProvided;
    }
    if (percent < 0.0 || percent > 100.0) {
        std::ostringstream text;
        text << "Power Setting: " << percent << (percent < 0.0 ? " Too Low." : " Too high.");
        LogModNS::LogError(where, text.str().c_str());
        KxErrorC::Stack(where, KxErrors::e_Laser_BadPower, text.str().c_str());
        return KxErrors::e_Laser_BadPower;
    }
    const RealSecondsC start;
    KxErrorT r = m_SetLaserCallBack.SetWaiting(m_hKillEvent, laser->GetUserCallBackMagic(),
                                               CallBackImmediately, timeOutMS);
    if (r) return r;
    auto left = [&] {
        const unsigned long used = static_cast<unsigned long>(ElapsedMS(start));
        return used >= timeOutMS ? 0ul : timeOutMS - used;
    };
    while (left() > 0) {
        LogModNS::LogInfo(where, "about to call pLaser->Set()");
        unsigned long t = 0;
        r = laser->Set(m_SetLaserCallBack, percent, t);
        if (r) LogModNS::LogWarning(where, "pLaser->Set() returned:", ErrText(r));
        if (r == KxErrors::e_Laser_AlreadyHaveCallBack) {
            SleepEx(10, false);
            continue;
        }
        if (r) {
            m_SetLaserCallBack.SetIdle(0);
            return r;
        }
        break;
    }
    if (left() > 0)
        LogModNS::LogInfo(where, "time left to wait for result (seconds):", left() * 0.001);
    KxHandle handles[2] = {m_SetLaserCallBack.GetEvent(), m_hKillEvent};
    const unsigned long w = WaitForMultipleObjects(2, handles, 0, left());
    switch (w) {
    case plat::kWaitObject0:
        LogModNS::LogInfo(where, "my event signalled - operation complete OK");
        return KxErrors::e_NoError;
    // A stop is not a success: the power was not confirmed as set, and the
    // caller must not go on as if it were.
    case plat::kWaitObject0 + 1:
        LogModNS::LogInfo(where, "m_hKillEvent signalled so exiting");
        return KxErrors::e_Device_ToldToDie;
    case plat::kWaitObject0 + 2:
        LogModNS::LogInfo(where, "m_hEndEvent signalled so exiting");
        return KxErrors::e_Device_ToldToDie;
    case plat::kWaitTimeout:
        return KxErrors::e_KxExposer_SetLaser_TimedOut;
    default: {
        const KxErrorT e = LastSystemError();
        LogModNS::LogError(where,
                           "KxExposerC::SetLaserPower(): while waiting for operation to "
                           "complete: ",
                           ErrText(e));
        return e;
    }
    }
}

KxErrorT KxExposerC::IsSpinnerBusy(bool* pbBusy) {
    // The spinner itself is asked: it is busy while it changes speed, that
    // is while it reads neither ready, stopped nor broken. The exposer's own
    // ReadCondition fills nothing, so asked through it the spinner would
    // always read busy and every start would wait out the retrace time-out:
    // a plainly wrong result, mended by reading the real spinner.
    SetterstatusBitVectorC rest(SetterstatusBitVectorC::Spinner_Ready);
    rest |= SetterstatusBitVectorC(SetterstatusBitVectorC::Spinner_Stopped);
    rest |= SetterstatusBitVectorC(SetterstatusBitVectorC::Spinner_Broken);
    SetterstatusBitVectorC wanted(rest);
    SetterstatusBitVectorC value;
    KxErrorT r = KxErrors::e_NoError;
    KxHandle died = ListenerDied();
    *pbBusy = false;
    if (Signalled(died)) {
        r = KxErrors::e_CoverMonitorSignalled;
    } else if (SpinnerC* spinner = Spinner()) {
        r = spinner->ReadCondition(died, GetMinCommandTimeoutMS(), value, wanted);
        value &= rest;
        *pbBusy = r == 0 && static_cast<uint64_t>(value) == 0;
    }
    if (r) LogModNS::LogError("KxExposerC::IsSpinnerBusy()", "failed", ErrText(r));
    return r;
}

KxErrorT KxExposerC::IsBallScrewBusy(bool* pbBusy) {
    BallScrewC* screw = BallScrew();
    // A missing ball screw reads as not busy, not called through a null
    // pointer.
    *pbBusy = screw && screw->GetStatus(4 * GetMinCommandTimeoutMS(), ListenerDied()) ==
                           KxErrors::e_BallScrew_DeviceBusy;
    return KxErrors::e_NoError;
}
