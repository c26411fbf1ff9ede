// KxExposerC: errors, the code sets, the device error map and the
// notifications to the status listener, lamps, sounds and progress listener.
#include <algorithm>
#include <sstream>

#include "BrakkaVideo.h"
#include "EngineLocks.h"
#include "EngineStats.h"
#include "ExposerCodes.h"
#include "ExposerUtil.h"
#include "KxExposer.h"
#include "KxRegistry.h"
#include "Laser.h"
#include "LogMod.h"
#include "Shutter.h"
#include "Spinner.h"
#include "SystemCalls.h"
#include "platform/timer.h"

using KxErrors::KxErrorT;
namespace dev = ExposerDevices;

namespace {

using ExposerUtil::ErrText;

// Compares the codes as signed 32-bit numbers against a short list, in a plain linear search. The
// sets below can be in any order, and a code listed twice would do no harm.
bool In(KxErrorT err, std::initializer_list<int32_t> set) {
    return std::find(set.begin(), set.end(), static_cast<int32_t>(err)) != set.end();
}

// A null handle counts as not signalled and is never passed on to the event call, so callers may
// hand over optional events without a test of their own.
bool Signalled(KxHandle h) {
    unsigned long result = 0;
    return h && KxEventC::IsEventSignalled(h, &result, 0, nullptr);
}

} // namespace

// No error (0) belongs to the set. Code 21026 is accepted here but is not in WasDeviceStopped()'s
// set, so the two sets have to be kept up separately.
int KxExposerC::WasNotAnError(KxErrorT err) {
    return In(err, {0, 21025, 21026, 21276, 21532, 22301, 23324}) ? 1 : 0;
}

// The set holds 0 as well, so "no error" also tests as a stopped device. Callers for whom 0 has
// its own meaning must test for it first, as NotifyStateChange() does.
int KxExposerC::WasDeviceStopped(KxErrorT err) {
    return In(err, {0,     20745, 21005, 21007, 21025, 21261, 21264, 21276, 21517, 21520, 21532,
                    21769, 22032, 22285, 22287, 22301, 22538, 22541, 22793, 23049, 23309, 23311,
                    23324, 23561, 23821, 23823, 23837, 32776, 32779, 32839, 32840, 36874, 36893})
               ? 1
               : 0;
}

// Unlike WasDeviceStopped(), this set leaves out 0, and the two sets share no code: 21261 is a
// stopped code, while its neighbours 21259 and 21260 are signalled ones.
int KxExposerC::WasDeviceSignalled(KxErrorT err) {
    return In(err,
              {20483, 20492, 20744, 20753, 21003, 21004, 21029, 21259, 21260, 21279, 21515, 21516,
               21535, 21768, 21781, 22025, 22029, 22283, 22284, 22304, 22537, 22540, 22552, 22792,
               22800, 23048, 23063, 23307, 23308, 23327, 23560, 23571, 23819, 23820, 23841, 24073,
               24076, 24088, 32775, 32778, 32804, 32837, 32838, 33338, 40988})
               ? 1
               : 0;
}

// Device codes that MapError() hands out are listed here, so a laser time-out still tests as one
// after it was mapped to 38160. A new time-out code has to be added here to be recognised.
int KxExposerC::IsTimeOut(KxErrorT err) {
    return In(err, {2013, 36907, 37389, 38160, 38167, 38417, 39183, 39438}) ? 1 : 0;
}

// Turns a general command error into one that names the device. For the laser, e_CommandTimedOut
// becomes 38160 and e_DidNotGetStatus becomes 21775; another error is logged and returned
// unchanged. The device is compared for equality, not as a bit mask, so two device flags joined
// together match no row.
KxErrorT KxExposerC::MapError(KxErrorT err, unsigned device) {
    static const char* const where = "KxExposerC::MapError(): ";
    struct RowT {
        unsigned device;
        int32_t timedOut;
        int32_t noStatus; // 0: not mapped
        const char* name;
    };
    static const RowT rows[] = {
        {dev::BALL_SCREW, 37389, 21002, "Bad error for: BallScrew"},
        {dev::LASER, 38160, 21775, "Bad error for: Laser"},
        {dev::SHUTTER, 39183, 22801, "Bad error for: Shutter"},
        {dev::SPINNER, 39438, 23057, "Bad error for: Spinner"},
        {0x400, 38695, 22282, "Bad error for: PressureRoller"},
        {dev::OFFSET_TIMER, 38417, 0, "Bad error for: OffsetTimer"},
        {dev::LASER_CALIBRATE, 38167, 0, "Bad error for: LaserCalibrate"},
        {dev::INITIALISE_ENGINE, 36907, 0, "Bad error for: InitialiseEngine"},
    };
    for (const RowT& row : rows) {
        if (row.device != device) continue;
        if (err == 0) return err;
        if (err == KxErrors::e_CommandTimedOut) return KxErrorT(row.timedOut);
        // Without the test of noStatus, a row that has 0 there, such as the offset timer's, would
        // turn a missing status into "no error". Such a row falls through to the log and keeps the
        // error it was given.
        if (err == KxErrors::e_DidNotGetStatus && row.noStatus) return KxErrorT(row.noStatus);
        std::ostringstream text;
        text << " " << row.name << ": " << static_cast<uint32_t>(err);
        LogModNS::LogError(where, text.str().c_str());
        return err;
    }
    // Reached only when no row matches, so an unknown device gives this warning even when err is
    // 0.
    LogModNS::LogWarning(where, "No map for device: ", device);
    return err;
}

// Only a time-out is translated, and only for these two operations. Other errors, and time-outs of
// other operations, come back as they were.
KxErrorT KxExposerC::CreateError(OpCodeT op, KxErrorT err) {
    if (op == LASER_CALIBRATE && err == KxErrors::e_CommandTimedOut)
        return KxErrors::e_KxExposer_LaserCalibrate_TimedOut;
    if (op == EXPOSE && err == KxErrors::e_CommandTimedOut)
        return KxErrors::e_KxExposer_ExposeTimedOut;
    return err;
}

KxErrorT KxExposerC::MapCallBackError(CallBackErrorT e) const {
    switch (e) {
    case cbe_Acceptable:
        return KxErrors::e_NoError;
    case cbe_BadMagic:
        return KxErrors::e_KxExposer_BadMagic;
    case cbe_NoEvent:
        return KxErrors::e_KxExposer_NoEventProvided;
    case cbe_BadEvent:
        return KxErrors::e_KxExposer_BadEvent;
    case cbe_NoFunction:
        return KxErrors::e_KxExposer_NoCallBackFunctionProvided;
    case cbe_BadAction:
        return KxErrors::e_KxExposer_BadSignalAction;
    case cbe_AlreadyHaveCallBack:
        return KxErrors::e_KxExposer_AlreadyHaveCallBack;
    }
    // A value outside the enumeration is logged and then passed on as its own number, so the
    // caller still sees a code and not a false success, unless that number is 0.
    LogModNS::LogError("KxExposerC::MapCallBackError()", "Bad call back error",
                       ErrText(static_cast<KxErrorT>(e)));
    return static_cast<KxErrorT>(e);
}

// Gives a state number from 11 to 15, one step for each 25 percent: 0 and 24.9 give 11, 25 gives
// 12, 60 gives 13, and 100 or 130 give 15. Negative values count as 0. NotifyProgress() casts the
// result to StateT, so the numbers must stay in step with that enumeration.
int KxExposerC::ProgressState(double percent) {
    const long p = percent > 0.0 ? static_cast<long>(percent) : 0;
    return 11 + static_cast<int>(std::min(p / 25, 4L));
}

// Handles an error in a fixed order: silence the devices, drop what is to be ignored, log it and
// flash the lamps, reflect it to the listeners, keep it if it is the first, and end the run. An
// ignored error returns e_NoError, but the spontaneous errors are already off by then.
KxErrorT KxExposerC::Error(const char* where, KxErrorT err, const RealSecondsC& time) {
    EnableSpontaneousErrors(0);
    if (bIgnoreThisError(err)) return KxErrors::e_NoError;
    if (err) {
        LogModNS::LogError("KxExposerC::Error(): ", " About to reflect this error:", ErrText(err));
        // The statistics are taken before the run is ended below, while the video device can still
        // be asked how far it got.
        LogStats(0);
        NotifyLampState(StatusMonitorCommonC::MapToState(err), err);
    }
    ReflectError(where, err, time);
    bool end = false;
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        // The first error is kept only under the lock; without it the run
        // still ends, as any error ends it.
        if (lock.EnterCriticalSection("KxExposerC::Error(): ", 0xFFFFFFFFul) ==
            KxErrors::e_NoError) {
            // Stores err only while m_FirstError still holds e_NoError. If 38160 came first and
            // 20745 follows from the stop, 38160 stays; the failed exchange only overwrites the
            // local variable.
            KxErrorT none = KxErrors::e_NoError;
            m_FirstError.compare_exchange_strong(none, err);
        }
        // Once the user state is USER_UNWOUND there is no run left to end. The answer is kept in a
        // local so that EndExpose() is called after the block, when the lock object is gone.
        end = m_UserState.load() != USER_UNWOUND;
    }
    if (end) {
        // The end stops and restarts the devices: a device's own thread
        // hands it on rather than wait for itself. So does the timer thread
        // (the video device reports a failed pre-load or page end on it,
        // with the video's lock held): one thread runs every timer of the
        // process, and an end run there, with its device stop and restart
        // of up to 20 s and its pause of a second, froze every watchdog and
        // the video's own watching until it was over.
        if (OnDeviceThread() || plat::on_timer_thread())
            m_AbortRunner.Request();
        else
            (void)EndExpose(1);
    }
    return err;
}

// The user pointer must be the KxExposerC itself, as it is cast without a check. Error() runs on
// the calling thread, which may be a device's own; that is why it may hand the end to
// m_AbortRunner.
void KxExposerC::ExposerErrorCallback(const char* where, KxErrorT err, const RealSecondsC& time,
                                      void* user) {
    std::ostringstream text;
    text << "called with: " << ErrText(err)
         << ", originated from:" << (where ? where : "NULL caller");
    LogModNS::LogInfo("KxExposerC::ExposerErrorCallback(): ", text.str().c_str());
    static_cast<KxExposerC*>(user)->Error(where, err, time);
}

// Switching on is held back for the spinner, shutter and laser while m_bIgnoreSpuriousExposeErrors
// is set; switching off always goes through. Devices that do not exist are passed over.
void KxExposerC::EnableSpontaneousErrors(int bEnable) {
    const bool e = bEnable && !m_ExposeData.m_bIgnoreSpuriousExposeErrors;
    if (SpinnerC* s = Spinner()) s->EnableSpontaneousErrors(e);
    if (ShutterC* s = Shutter()) s->EnableSpontaneousErrors(e);
    if (LaserC* l = Laser()) l->EnableSpontaneousErrors(e);
    // The cover switch follows bEnable alone, so an opened cover is still reported when spurious
    // expose errors are being ignored.
    PlantCoverSwitchSpontaneousErrors(bEnable != 0);
}

// Each flag opens its own set, and one match is enough: 21261 is ignored as soon as
// m_bIgnoreStoppedDevices is set. With that flag, 0 counts as ignored too, so Error() returns
// early for it.
int KxExposerC::bIgnoreThisError(KxErrorT err) {
    const bool ignore = (m_bIgnoreCoversOpen && WasCoverOpened(err)) ||
                        (m_bIgnoreStoppedDevices && WasDeviceStopped(err)) ||
                        (m_bIgnoreSignalledDevices && WasDeviceSignalled(err));
    if (ignore) {
        const std::string text = " " + ErrText(err) + "Ignored";
        LogModNS::LogWarning("KxExposerC::bIgnoreThisError(): ", text.c_str());
    }
    return ignore ? 1 : 0;
}

KxErrorT KxExposerC::NotifyError(KxErrorT err) {
    const StatusMonitorCommonC::StateT state = StatusMonitorCommonC::MapToState(err);
    LogModNS::LogInfo("KxExposerC::NotifyError()",
                      "About to notify error in state:", static_cast<int>(state));
    return NotifyStateChange(state, err);
}

// Drives the lamps only. Error() uses it to show an error at once, without the sound and the
// listener call that NotifyStateChange() adds.
KxErrorT KxExposerC::NotifyLampState(StatusMonitorCommonC::StateT state, KxErrorT err) {
    return PlantLampFlash(state, err);
}

// Once the kill event is signalled the change is dropped and reported as success, so a run being
// ended does not fail on its own notifications. A null handle lets the change through.
KxErrorT KxExposerC::NotifyStateChange(void* hKill, StatusMonitorCommonC::StateT state,
                                       KxErrorT err) {
    if (Signalled(static_cast<KxHandle>(hKill))) {
        LogModNS::LogWarning("KxExposerC::NotifyStateChange()", "hKillEvent signalled - exiting.");
        return KxErrors::e_NoError;
    }
    return NotifyStateChange(state, err);
}

KxErrorT KxExposerC::NotifyStateChange(StatusMonitorCommonC::StateT state, KxErrorT err) {
    static const char* const where = "KxExposerC::NotifyStateChange()";
    // The test for a non-zero err is needed because bIgnoreThisError(0) is true while stopped
    // devices are ignored; without it, plain state changes would be swallowed then.
    if (err && bIgnoreThisError(err)) return KxErrors::e_NoError;
    m_Beep.StateChange(state, err);
    // The results of the sound and the lamps are not looked at, so a fault there does not keep the
    // change from the listener, whose answer is the one returned.
    NotifyLampState(state, err);
    // The pointer is loaded once, so the null test and the call use the same value even if the
    // listener is changed in between.
    if (auto* listener = m_pStatusListener.load()) {
        LogModNS::LogInfo(where, "About to notify state change to:", static_cast<int>(state));
        return listener->NotifyStateChange(state, err);
    }
    std::ostringstream text;
    text << "No listener to receive state change to: " << static_cast<int>(state)
         << " eVal = " << ErrText(err);
    LogModNS::LogInfo(where, text.str().c_str());
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::NotifyStateProgress(double percent) {
    static const char* const where = "KxExposerC::NotifyStateProgress()";
    if (auto* listener = m_pStatusListener.load()) {
        LogModNS::LogInfo(where, "About to notify state progress:", percent);
        return listener->NotifyStateProgress(percent);
    }
    LogModNS::LogInfo(where, "No listener to receive progress: ", percent);
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::NotifyPlateBedInfo(const StatusMonitorCommonC::EngineAreaC& bed,
                                        StatusMonitorCommonC::OriginT bedOrigin,
                                        StatusMonitorCommonC::OriginT plateOrigin,
                                        StatusMonitorCommonC::OriginT imageOrigin,
                                        double drumRadiusMM, int flags) {
    static const char* const where = "KxExposerC::NotifyPlateBedInfo()";
    LogModNS::LogInfo(where, "About to notify PlateBedInfo");
    if (auto* listener = m_pStatusListener.load())
        return listener->NotifyPlateBedInfo(bed, bedOrigin, plateOrigin, imageOrigin, drumRadiusMM,
                                            flags);
    LogModNS::LogInfo(where, "No listener to receive plate bed info");
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::NotifyPlateInfo(const StatusMonitorCommonC::EngineAreaC& plate,
                                     double thicknessMM, int positive, double laserPower,
                                     const char* media, const char* calibration) {
    if (auto* listener = m_pStatusListener.load())
        return listener->NotifyPlateInfo(plate, thicknessMM, positive, laserPower, media,
                                         calibration);
    LogModNS::LogInfo("KxExposerC::NotifyPlateInfo()", "No listener to receive plate info");
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::NotifyImageInfo(const StatusMonitorCommonC::EngineAreaC& image,
                                     double resolution0, double resolution1) {
    if (auto* listener = m_pStatusListener.load())
        return listener->NotifyImageInfo(image, resolution0, resolution1);
    LogModNS::LogInfo("KxExposerC::NotifyImageInfo()", "No listener to receive image info");
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::NotifyInfo(KxErrors::KxMessageCodeT code, const char* text) {
    if (auto* listener = m_pStatusListener.load()) return listener->NotifyInfo(code, text);
    // Without a listener neither the code nor the text is kept; the log shows only that nobody was
    // there to receive them.
    LogModNS::LogInfo("KxExposerC::NotifyInfo()", "No listener to receive info");
    return KxErrors::e_NoError;
}

// Reports progress twice over: first as a coarse state, then as the exact figure. 60 percent sends
// state 13 and then 60. After the kill event nothing is sent, and m_LastProgress keeps its earlier
// value.
KxErrorT KxExposerC::NotifyProgress(double percent) {
    static const char* const where = "KxExposerC::NotifyProgress(): ";
    if (Signalled(m_hKillEvent)) {
        LogModNS::LogInfo(where, "m_hKillEvent signalled so exiting");
        return KxErrors::e_NoError;
    }
    m_LastProgress.store(percent);
    KxErrorT r = NotifyStateChange(
        m_hKillEvent, static_cast<StatusMonitorCommonC::StateT>(ProgressState(percent)),
        KxErrors::e_NoError);
    // The exact figure is sent only if the state change succeeded, so r keeps the first failure.
    if (r == 0)
        if (auto* listener = m_pStatusListener.load()) r = listener->NotifyStateProgress(percent);
    // This listener is called even when the status listener failed, and it has no influence on the
    // result.
    if (m_pProgressListener) {
        LogModNS::LogInfo(where, "About to notify state progress:", percent);
        m_pProgressListener->NotifyExposeProgress(percent);
    } else {
        LogModNS::LogInfo(where, "No one listening for progress: ", percent);
    }
    return r;
}

// Either the cover monitor or the plate handler may be the one waiting. The monitor is asked
// through PlantCoverMonitorWaiting(), which names the CoverMonitorC method explicitly and so does
// not come back here.
int KxExposerC::IsWaitingCoverClosed() const {
    return (PlantCoverMonitorWaiting() || PlantPlateHandlerWaitingCover()) ? 1 : 0;
}

int KxExposerC::AreListenersAlive() {
    const unsigned long w =
        ::WaitForSingleObject("KxExposerC::AreListenersAlive(): ", ListenerDied(), 0, true);
    // Only a time-out of this zero-length wait means that the listeners live. Any other result, a
    // failed wait included, counts as dead.
    if (w == plat::kWaitTimeout) return 1;
    LogModNS::LogWarning("KxExposerC::AreListenersAlive()", "Listeners are not alive");
    return 0;
}

KxErrorT KxExposerC::ReadCondition(KxHandle, unsigned long, SetterstatusBitVectorC&,
                                   SetterstatusBitVectorC&) {
    return KxErrors::e_NoError;
}

// The handles are checked once, before the read; an event set later is not noticed by this loop.
KxErrorT KxExposerC::SafeReadCondition(KxHandle* handles, unsigned count, unsigned long timeOutMS,
                                       SetterstatusBitVectorC& condition,
                                       SetterstatusBitVectorC& mask) {
    // Mend: a null handle (an owner that gave no listener-died event) is
    // not taken as signalled; as a wait on it, every read failed with 20483.
    for (unsigned i = 0; i < count; ++i)
        if (Signalled(handles[i])) return KxErrors::e_CoverMonitorSignalled;
    // ReadCondition() takes the mask by non-const reference, so it gets a copy and the caller's
    // mask stays as it was.
    SetterstatusBitVectorC copy(mask);
    return ReadCondition(count ? handles[0] : nullptr, timeOutMS, condition, copy);
}

KxErrorT KxExposerC::LogStats(int bOK) {
    static const char* const where = "KxExposerC::LogStats(): ";
    if (!m_pEngineStats) {
        LogModNS::LogWarning(where, "No statistics are being recorded");
        return KxErrors::e_NoError;
    }
    // The destructor takes the same lock around the destruction of the devices, so the video
    // device is not taken away while its progress is read. If the lock is not obtained within 30
    // seconds, its error is returned and nothing is recorded.
    KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CSCanDevices);
    if (KxErrorT r = lock.EnterCriticalSection(where, 30000)) return r;
    double progress = 0.0;
    if (BrakkaVideoC* video = Video()) {
        if (KxErrorT r = video->GetDMAProgress(&progress, 0)) {
            LogModNS::LogWarning(where, "GetDMAProgress() returned:", ErrText(r));
            // The failed call may have written to progress, so it is set back to 0. The statistics
            // are still updated, as a missing figure should not cost the whole record.
            progress = 0.0;
        }
    }
    return m_pEngineStats->Update(m_ExposeData, progress, bOK);
}

// Needs no m_CSCanDevices, unlike LogStats(), because it does not ask the video device for its
// progress. Missing statistics are no failure.
KxErrorT KxExposerC::LogPlateLoadStats(int bOK) {
    if (!m_pEngineStats) {
        LogModNS::LogWarning("KxExposerC::LogPlateLoadStats(): ",
                             "No statistics are being recorded");
        return KxErrors::e_NoError;
    }
    return m_pEngineStats->UpdatePlateLoad(bOK);
}

KxErrorT KxExposerC::LogPlateUnloadStats(int bOK) {
    if (!m_pEngineStats) {
        LogModNS::LogWarning("KxExposerC::LogPlateUnloadStats(): ",
                             "No statistics are being recorded");
        return KxErrors::e_NoError;
    }
    return m_pEngineStats->UpdatePlateUnload(bOK);
}
