// KxExposerC: the engine procedures: initialisation with the laser
// calibration, readiness for one exposure, the unwind after a run, spinner
// sleep and wake-up, and the attachment of the exposer to its devices.
#include <cmath>
#include <sstream>

#include "BallScrew.h"
#include "BrakkaManualRegister.h"
#include "BrakkaVideo.h"
#include "ExposerCodes.h"
#include "ExposerUtil.h"
#include "KxExposer.h"
#include "Laser.h"
#include "LogMod.h"
#include "Shutter.h"
#include "Spinner.h"

using KxErrors::KxErrorT;
namespace dev = ExposerDevices;

namespace {

using ExposerUtil::ErrText;
using ExposerUtil::Signalled;

unsigned long Left(const RealSecondsC& start, unsigned long timeOutMS) {
    return start.NextTimeOut(timeOutMS);
}

} // namespace

KxErrorT KxExposerC::Start_LaserCalibrate(unsigned long timeOutMS) {
    static const char* const where = "KxExposerC::Start_LaserCalibrate(): ";
    const RealSecondsC start;
    LogModNS::LogInfo(where, "called");
    LaserC* laser = Laser();
    // A missing device is refused with 2100, not called through a null pointer.
    if (!laser) return KxErrors::e_NullObjectProvided;
    KxErrorT r = laser->GetStatus(timeOutMS, m_hKillEvent);
    switch (r) {
    case KxErrors::e_Laser_StoppedWhenBusy:
    case KxErrors::e_Laser_BadPower:
    case KxErrors::e_Laser_Cooling:
    case KxErrors::e_Laser_Calibrating:
    case KxErrors::e_Laser_GoodPower:
        r = Operate(LASER_CALIBRATE, Left(start, timeOutMS));
        break;
    default:
        LogModNS::LogWarning(where, "exiting with:", ErrText(r));
        break;
    }
    return MapError(r, dev::LASER_CALIBRATE);
}

KxErrorT KxExposerC::DoCalibrateLaser(unsigned long timeOutMS) {
    static const char* const where = "KxExposerC::DoCalibrateLaser(): ";
    const RealSecondsC start;
    LogModNS::LogInfo(where, "called");
    KxErrorT r = Start_Laser(50.0);
    if (r) {
        LogModNS::LogError(where, "failed to set 50%% power");
        return r;
    }
    r = WaitForAll(Left(start, timeOutMS), dev::LASER);
    LaserC* laser = Laser();
    if (r == 0 && laser) {
        while (!EndEventSignalled()) {
            r = laser->GetStatus(Left(start, timeOutMS), m_hKillEvent);
            if (r == KxErrors::e_Laser_BadPower || r == KxErrors::e_Laser_Cooling ||
                r == KxErrors::e_Laser_Calibrating || r == 0) {
                r = KxErrors::e_NoError;
                // A laser that never reaches good power would be polled for
                // ever: the calibration's own time limit ends the wait.
                if (Left(start, timeOutMS) == 0) {
                    r = KxErrors::e_KxExposer_LaserCalibrate_TimedOut;
                    break;
                }
                continue;
            }
            break;
        }
    }
    if (r == KxErrors::e_Laser_GoodPower && laser) {
        SleepEx(750, false);
        double power = 0.0, current = 0.0;
        r = laser->GetDiodeCurrent(power, current);
        if (power != 50.0) {
            std::ostringstream text;
            text << " requested power( " << 50 << "% ) != measured power( " << power << "% )";
            LogModNS::LogWarning(where, text.str().c_str());
        }
        if (r == 0 && !m_bNoTransport) m_LaserHistory.SetCurrentValue(current);
    }
    KxErrorT r2 = KxErrors::e_NoError;
    if (!m_ExposeData.m_bNoUseLaser) {
        r2 = Start_Laser(0.0);
        if (r2 == 0) r2 = WaitForAll(Left(start, timeOutMS), dev::LASER);
    }
    return r ? r : r2;
}

KxErrorT KxExposerC::DoInitialiseEngine(unsigned long timeOutMS) {
    static const char* const where = "KxExposerC::DoInitialiseEngine(): ";
    LogModNS::LogInfo(where, "called");
    // Mend: the windows in which errors of an opened cover are ignored are
    // counted, not set and cleared. This initialisation runs inside the
    // start's own window (InitiateExpose waits for it through GetReady), and
    // an unwind started by an error can run while that window is open:
    // clearing the flag at the end of one window closed the other under it
    // (a cover opened while the carriage moved to its start ended the run
    // instead of being waited for), and saving and restoring the flag from
    // two threads wrote back a stale value.
    ++m_bIgnoreCoversOpen;
    const RealSecondsC start;
    KxErrorT r = InitialiseEngine();
    while (!m_bNoTransport && WasCoverOpened(r)) {
        LogModNS::LogInfo(where, "Cover was opened will retry initialisation afte cover closed");
        KxHandle handles[2] = {ListenerDied(), GetEndEvent()};
        KxHandle* h = handles[0] ? handles : handles + 1;
        r = WaitForCover(h, handles[0] ? 2 : 1, 0, 0xFFFFFFFFul);
        if (r) break;
        if (Left(start, timeOutMS) == 0) {
            LogModNS::LogError(where, "timed out");
            r = KxErrors::e_CommandTimedOut;
            break;
        }
        if (Signalled(ListenerDied()) || EndEventSignalled()) {
            // A stop is not a success: the engine is not initialised, and
            // GetReady, which waits for this result, would go on to load the
            // plate, move the carriage and switch the laser on.
            r = KxErrors::e_Device_ToldToDie;
            break;
        }
        r = InitialiseEngine();
    }
    --m_bIgnoreCoversOpen;
    LogModNS::LogInfo(where, "exiting");
    return r;
}

KxErrorT KxExposerC::StopBusySpinner(const char* where) {
    if (!m_SpinnerCallBack.IsWaiting()) return KxErrors::e_NoError;
    m_bIgnoreStoppedDevices = 1;
    (void)PlantStopDevices(dev::SPINNER, 0xFFFFFFFFul);
    LogModNS::LogInfo(where, "Stopping spinner and clearing callback.");
    SleepEx(1000, false);
    m_SpinnerCallBack.SetIdle(0);
    m_bIgnoreStoppedDevices = 0;
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::InitialiseEngine() {
    static const char* const where = "KxExposerC::InitialiseEngine(): ";
    bool ballBusy = false, spinnerBusy = false;
    KxErrorT r;
    if (m_ExposeData.m_bNoUseBallScrew)
        LogModNS::LogInfo(where, "m_bNoUseBallScrew defined not checking ballscrew busy");
    else if ((r = IsBallScrewBusy(&ballBusy)))
        return r;
    if ((r = IsSpinnerBusy(&spinnerBusy))) return r;
    if (spinnerBusy && !m_ExposeData.m_bWaitSpinnerBusy) {
        LogModNS::LogInfo(where, "Spinner is busy but we are NOT waiting for it to be ready.");
        spinnerBusy = false;
        StopBusySpinner(where);
    }
    if (ballBusy || spinnerBusy) {
        const RealSecondsC start;
        if (ballBusy)
            LogModNS::LogInfo(where, "KxExposerC::InitialiseEngine(): Ballscrew is busy re-winding "
                                     "head to reference - waiting.");
        if (spinnerBusy) {
            if (m_bIgnoreSpinnerBusy) {
                LogModNS::LogInfo(where, "KxExposerC::InitialiseEngine(): Spinner is busy - "
                                         "ignoring because m_bIgnoreSpinnerBusy.");
                spinnerBusy = false;
            } else {
                LogModNS::LogInfo(where,
                                  "KxExposerC::InitialiseEngine(): Spinner is busy - waiting.");
            }
        }
        while (ballBusy || spinnerBusy) {
            if (m_UserState != USER_USING) {
                LogModNS::LogWarning(where,
                                     "exiting because m_UserState has changed from USER_USING to:",
                                     static_cast<int>(m_UserState.load()));
                // A stop is not a success: the engine was not brought to
                // its ready state, and 0 would let GetReady go on with the
                // plate, the carriage and the laser.
                return KxErrors::e_Device_ToldToDie;
            }
            SleepEx(100, false);
            if (!m_ExposeData.m_bNoUseBallScrew && (r = IsBallScrewBusy(&ballBusy))) return r;
            if (m_ExposeData.m_bWaitSpinnerBusy && !m_bIgnoreSpinnerBusy &&
                (r = IsSpinnerBusy(&spinnerBusy)))
                return r;
            // Mend: the time-out ends the wait only while a device is still
            // busy; one that came free on the last read is no failure, and
            // an unconditional return gave 0 with the engine never
            // initialised.
            if (ElapsedMS(start) >= m_RetraceTimeOutMS && (ballBusy || spinnerBusy)) {
                r = KxErrors::e_NoError;
                if (spinnerBusy) {
                    LogModNS::LogError(where, "SPINNER is still busy!");
                    r = KxErrors::e_KxExposer_Spinner_TimedOut;
                }
                if (ballBusy) {
                    LogModNS::LogError(where, "BALLSCREW is still busy!");
                    r = KxErrors::e_KxExposer_BallScrew_TimedOut;
                }
                return r;
            }
        }
        SleepEx(250, false);
    }
    m_bIgnoreSpinnerBusy = 0;
    // In metres (PlantMaxRetraceTimeoutMS converts the millimetres):
    // millimetres would give a retrace time-out of hours.
    m_RetraceTimeOutMS =
        static_cast<uint32_t>(PlantMaxRetraceTimeoutMS(m_EngineCalibration.m_MaxTravelMM));
    LogModNS::LogInfo(where, " m_RetraceTimeOutMS = ", m_RetraceTimeOutMS);

    // The shutter: closed before anything moves. The shutter itself is
    // asked: the exposer's own ReadCondition fills nothing, so through it an
    // open shutter would always read closed and never be closed before the
    // engine moves (a plainly wrong result).
    unsigned flags = 0;
    SetterstatusBitVectorC wanted(SetterstatusBitVectorC::Shutter_Open);
    SetterstatusBitVectorC value;
    // Mend: an owner that gave no listener-died event is not taken as dead;
    // read as a wait on a null handle, every start of such an owner failed
    // with 20483.
    if (Signalled(ListenerDied())) return KxErrors::e_CoverMonitorSignalled;
    if (ShutterC* shutter = Shutter()) {
        SetterstatusBitVectorC asked(wanted);
        if ((r = shutter->ReadCondition(ListenerDied(), GetMinCommandTimeoutMS(), value, asked)))
            return r;
    }
    // Only the shutter's own bit is compared: its read reports the cover
    // and a broken shutter too, and with the cover open (as it often is
    // here) an open shutter read as closed.
    value &= wanted;
    if (value == wanted) {
        if ((r = Start_Shutter(false))) return r;
        flags = dev::SHUTTER;
    }
    if ((r = Start_OffsetTimer())) return r;
    if ((r = Start_Spinner(m_Spinner_RevsPerSec))) return r;
    flags |= dev::SPINNER | dev::OFFSET_TIMER;
    if (!m_ExposeData.m_bNoUseLaser &&
        (r = Start_LaserCalibrate(m_ExposeData.m_LaserCalibrateTimeoutMS)))
        return r;

    bool waited = false;
    if (!m_ExposeData.m_bNoUseBallScrew) {
        int atLoad = 0;
        const KxErrorT a = PlantIsAtPlateLoad(atLoad);
        if (a || (!atLoad && !m_ExposeData.m_bNoLoadPlate)) {
            int moving = 0;
            // 0: the device chooses the time-out of its motion. The
            // transport's command time-out (a second) would end the drive long
            // before the carriage arrives.
            unsigned long t = 0;
            if ((r = Start_ParkBallScrew(moving, t))) return r;
            if (moving) {
                flags |= dev::BALL_SCREW;
            } else {
                NotifyStateChange(m_hKillEvent, StatusMonitorCommonC::HEAD_REFERENCING,
                                  KxErrors::e_NoError);
                LogModNS::LogInfo(where,
                                  "Ballscrew position unknown re-winding head to reference.");
            }
            LogModNS::LogInfo(where, "Waiting for BallScrew, Shutter, and Spinner.");
            if ((r = WaitForAll(flags))) return r;
            waited = true;
        }
    }
    if (!waited) {
        LogModNS::LogInfo(where, "Waiting for Shutter, and Spinner.");
        r = WaitForAll(flags);
    }
    const KxErrorT r2 = WaitForAll(600000, dev::LASER_CALIBRATE);
    if (r == 0) r = r2;
    NotifyStateChange(m_hKillEvent, StatusMonitorCommonC::ENGINE_READY, r);
    return r;
}

KxErrorT KxExposerC::GetReady() {
    static const char* const where = "KxExposerC::GetReady(): ";
    if (m_bNoTransport) {
        LogModNS::LogInfo(where,
                          "m_bNoUseTransport is set therefore ignoring request to get ready");
        return KxErrors::e_NoError;
    }
    const double power = m_ExposeData.m_LaserPower_Percent;
    const double minimum = m_EngineCalibration.m_MinLaserPower;
    if (power > 100.0) {
        std::ostringstream text;
        text << "Power Setting: " << power << " is too high, max= 100.0%";
        LogModNS::LogError(where, text.str().c_str());
        return KxErrors::e_KxExposer_LaserPowerTooHigh;
    }
    if (!(minimum <= power)) {
        std::ostringstream text;
        text << "Power Setting: " << power << " is too low, min=" << minimum << "%";
        LogModNS::LogError(where, text.str().c_str());
        return KxErrors::e_KxExposer_LaserPowerTooLow;
    }
    KxErrorT r;
    if (m_InitialiseEngineCallBack.IsWaiting() &&
        (r = WaitForAll(0xFFFFFFFFul, dev::INITIALISE_ENGINE)))
        return r;
    if ((r = Operate(INITIALISE_ENGINE, 0xFFFFFFFFul))) return r;
    // An initialisation that has already called back is collected too: one
    // that failed fast is no longer waiting, and skipping it would report
    // its failure as an engine made ready.
    if ((m_InitialiseEngineCallBack.IsWaiting() || m_InitialiseEngineCallBack.IsCalledBack()) &&
        (r = WaitForAll(0xFFFFFFFFul, dev::INITIALISE_ENGINE)))
        return r;
    if ((r = LoadPlate())) return r;
    if (Signalled(ListenerDied())) {
        LogModNS::LogInfo(
            where, "m_hListenersDied is signalled so returning: ", ErrText(KxErrors::e_NoError));
        // The line names code 0 as the listener's departure was never an
        // error, but the engine is not ready (carriage not at its start,
        // laser off): returning 0 would let InitiateExpose arm the video
        // and StartExpose report a run that cannot happen as started.
        return KxErrors::e_Device_ToldToDie;
    }
    if (!m_ExposeData.m_bIgnoreUserLoadPlate && (r = PlantAdjustOffsetAndGrip())) return r;
    // The approach distance is already part of m_CarriageDistance_MM, and
    // the right margin was checked and reduced for the clamp by the
    // geometry: neither is counted again here.
    if (m_CarriageDistance_MM > m_EngineCalibration.m_MaxTravelMM) {
        std::ostringstream text;
        text << ErrText(KxErrors::e_KxExposer_CarriageTravelTooLong)
             << " adjusted carriage distance = " << m_CarriageDistance_MM
             << " mm, m_EngineCalibration.m_MaxTravelMM = " << m_EngineCalibration.m_MaxTravelMM
             << " mm";
        LogModNS::LogError(where, text.str().c_str());
        return KxErrors::e_KxExposer_CarriageTravelTooLong;
    }
    NotifyProgress(0.0);
    PlantCoverSwitchSpontaneousErrors(true);
    if (m_ExposeData.m_bFailCoverOpen) {
        KxHandle h[1] = {m_hKillEvent};
        r = WaitForCover(h, 1, 0, 0xFFFFFFFFul);
    }
    if (m_ExposeData.m_bNoUseBallScrew) {
        LogModNS::LogInfo(where, "m_bNoUseBallScrew defined not moving ballscrew to start");
    } else if ((r = PositionCarriage())) {
        PlantCoverSwitchSpontaneousErrors(false);
        return r;
    }
    m_bBallScrewAtRHS = 1;
    if (!m_ExposeData.m_bNoUseLaser) {
        r = Start_Laser(m_ExposeData.m_LaserPower_Percent);
        if (r == 0) r = WaitForAll(30000, dev::LASER);
    }
    PlantCoverSwitchSpontaneousErrors(false);
    return r;
}

KxErrorT KxExposerC::PositionCarriage() {
    static const char* const where = "KxExposerC::GetReady(): ";
    BallScrewC* screw = BallScrew();
    // A missing device is refused with 2100, not called through a null pointer.
    if (!screw) return KxErrors::e_NullObjectProvided;
    const double velocity = BallScrewC::ScaleFactorC(2083, 0).ConvertToVelocity();
    bool positionRead = false;
    for (;;) {
        double pos = 0.0;
        KxErrorT r = screw->GetPosition(pos);
        // 0: the device chooses the time-out of its motion. The
        // transport's command time-out (a second) would end the drive long
        // before the carriage arrives.
        unsigned long t = 0;
        if (r) {
            if ((r = Start_BallScrewMetric(BallScrewC::Right, true, t, 0.0, 0.0))) return r;
            if (PlantHasThermometers()) ReportTemperatures();
            r = WaitForAll(dev::BALL_SCREW);
            if (r && r != KxErrors::e_BallScrew_OverRun && r != KxErrors::e_BallScrew_WrongSwitch)
                return r;
            SleepEx(250, false);
            if (!positionRead || r) continue;
            return KxErrors::e_NoError;
        }
        positionRead = true;
        int direction = BallScrewC::Right;
        double dist = 0.0;
        const auto& p = m_ExposeData.GetPrivateData();
        if (m_ExposeData.m_bNoNewPlate) {
            const double offset = BallScrewC::NominalSwitch1toSwitch2() * 1000.0 +
                                  p.m_SlowAxisImageOffsetMM + p.m_RHSLimitToImageStartMM;
            dist = pos - (offset - 1.0) * 0.001;
            if (dist > 0.0 && pos == 0.0) dist = 0.0;
            if (dist == 0.0) return KxErrors::e_NoError;
            if (dist < 0.0) {
                direction = BallScrewC::Left;
                dist = -dist;
            }
            std::ostringstream current, image, move;
            current << " Current ballscrew pos : " << pos << " metres.";
            image << "Image offset from RHS reference : " << offset * 0.001 << " metres.";
            move << " Will move ballscrew by: " << dist << " metres, towards "
                 << (direction ? "left." : "right.");
            LogModNS::LogInfo(where, current.str().c_str());
            LogModNS::LogInfo(where, image.str().c_str());
            LogModNS::LogInfo(where, move.str().c_str());
        } else {
            LogModNS::LogInfo(where, "moveing ballscrew to RHS limit.");
        }
        SleepEx(250, false);
        if ((r = Start_BallScrewMetric(direction, !m_ExposeData.m_bNoNewPlate, t, velocity, dist)))
            return r;
        if (PlantHasThermometers()) ReportTemperatures();
        r = WaitForAll(dev::BALL_SCREW);
        if (r && r != KxErrors::e_BallScrew_OverRun && r != KxErrors::e_BallScrew_WrongSwitch)
            return r;
        double after = 0.0;
        (void)screw->GetPosition(after);
        LogModNS::LogInfo(where, "posAfterInitialMoveM", after);
        SleepEx(250, false);
        if (r) continue;
        return KxErrors::e_NoError;
    }
}

KxErrorT KxExposerC::UnwindEngine(int bAbort) {
    static const char* const where = "KxExposerC::UnwindEngine(): ";
    LogModNS::LogInfo(where, "called with: ", bAbort ? "ABORT" : "STOP");
    KxErrorT r1 = KxErrors::e_NoError, r2 = KxErrors::e_NoError, r;
    if (bAbort) r1 = AbortDMA();
    if (m_bNoTransport) {
        LogModNS::LogInfo(where,
                          "m_bNoUseTransport is set therefore ignoring request to EndExpose");
        return KxErrors::e_NoError;
    }
    const unsigned devices = PlantDevicesInitialised();
    if (devices == 0) {
        LogModNS::LogInfo(where, "No Control Devices initialised - exiting ");
        return KxErrors::e_NoError;
    }
    const RealSecondsC start;
    if (devices & dev::SHUTTER) {
        // Mends a destructor that waited for the operator: the unwind of
        // the destructor's stop waited here, without limit, for an open
        // cover to be closed. The destructor's event ends the wait as the
        // end event does.
        KxHandle handles[3] = {GetEndEvent(), &m_DestroyingEvent, ListenerDied()};
        r1 = WaitForCover(handles, 3, 0, 0xFFFFFFFFul);
        if (r1 == KxErrors::e_CoverMonitorSignalled) {
            LogModNS::LogWarning(where,
                                 "KxExposerC::UnwindEngine(): Ignoring Cover monitor signalled");
            r1 = KxErrors::e_NoError;
        } else if (r1) {
            return r1;
        }
        r = Start_Shutter(false);
        if (!WasNotAnError(r)) r2 = r;
    }
    if ((devices & dev::SPINNER) && m_ExposeData.m_bQuietSpinner) {
        r = Start_Spinner(SpinnerC::ConvertToRPS(SpinnerC::kSlowScaleFactor));
        if (r2 == 0 && !WasNotAnError(r)) r2 = r;
    }
    r = WaitForAll(Left(start, 10000), dev::SHUTTER);
    if (r2 == 0) r2 = r;
    if (bAbort) {
        if (m_ExposeData.m_bNoRecoverEngine) {
            LogModNS::LogInfo(where,
                              "this->m_ExposeData.m_bNoRecoverEngine is set will NOT attempt "
                              "to recover engine ");
            r = KxErrors::e_NoError;
        } else if (m_PageRefusal.load()) {
            // Mends a plate asked for that was never laid: a run whose page
            // its own check refused ended before its plate load, with no
            // plate of its own to take off, and the forced unload asked the
            // operator for one.
            LogModNS::LogInfo(where,
                              "the page was refused before a plate was loaded, none to unload");
            r = KxErrors::e_NoError;
        } else {
            r = UnloadPlate(1);
        }
    } else if (r1) {
        r = UnloadPlate(1);
    } else if (m_ExposeData.m_bNoUnloadPlate) {
        r = KxErrors::e_NoError;
    } else {
        r = UnloadPlate(0);
    }
    if (r2 == 0) r2 = r;
    return r1 ? r1 : r2;
}

KxErrorT KxExposerC::DoUnwindEngine() {
    static const char* const where = "KxExposerC::DoUnwindEngine(): ";
    KxErrorT first = KxErrors::e_NoError;
    // The window of ignored cover errors is counted, as in DoInitialiseEngine.
    const bool coverWindow = !m_ExposeData.m_bFailCoverOpen;
    if (coverWindow) ++m_bIgnoreCoversOpen;
    int tries = 2;
    KxErrorT r = UnwindEngine(m_bAbort);
    for (;;) {
        if (m_bNoTransport) break;
        if (WasCoverOpened(r)) {
            LogModNS::LogInfo(where, ErrText(r).c_str(),
                              ", ignored, retrying UnwindEngine after cover re-closed.");
            // Mend: the destructor's event ends this wait too, and the
            // unwind then ends with the open cover's failure (see below).
            KxHandle handles[3] = {ListenerDied(), m_hKillEvent, &m_DestroyingEvent};
            KxHandle* h = handles[0] ? handles : handles + 1;
            const KxErrorT w = WaitForCover(h, handles[0] ? 3 : 2, 0, 0xFFFFFFFFul);
            if (w == KxErrors::e_CoverMonitorSignalled) {
                LogModNS::LogWarning(
                    where, "KxExposerC::DoUnwindEngine(): Ignoring Cover monitor signalled");
            } else if (w) {
                // Mend: the window is closed on this return too; left open,
                // cover errors would be ignored in every later run.
                if (coverWindow) --m_bIgnoreCoversOpen;
                return w;
            }
        } else {
            if (r == 0 || tries == 0) break;
            LogModNS::LogInfo(where, ErrText(r).c_str(), ", ignored, retrying UnwindEngine.");
            if (first == 0) first = r;
            --tries;
            // Mends a failure reported as success: the failed retry's error
            // is kept, so that an abort whose unwind and retry both failed
            // does not return 0.
            if (tries == 0) break;
            r = KxErrors::e_NoError;
        }
        if (EndEventSignalled() || Signalled(ListenerDied()) || Signalled(&m_DestroyingEvent))
            break;
        r = UnwindEngine(1);
    }
    if (coverWindow) --m_bIgnoreCoversOpen;
    const KxErrorT result = m_bAbort ? r : first;
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        if (KxErrorT e = lock.EnterCriticalSection(where, 0xFFFFFFFFul)) return e;
        m_UserState = USER_UNWOUND;
    }
    // Mends a deadlock: the first error reaches the listener after m_CS is
    // left. A listener that waits for a thread which takes m_CS (a device
    // completion that ends the run, as at the laser start's lock) would
    // otherwise deadlock against m_CS held here.
    if (KxErrorT e = m_FirstError.load()) {
        if (result == 0 && e == m_PageRefusal.load()) {
            // Mends an engine shown in error for a page it refused: the
            // page's own check refused the run before the engine was asked
            // for anything, and the engine, now unwound, is ready for the
            // next. The refusal has reached the owner through its error
            // listener; shown as the engine's state it left the engine in
            // ERROR_GENERAL, as after a failure of the engine itself.
            NotifyStateChange(StatusMonitorCommonC::ENGINE_READY, KxErrors::e_NoError);
        } else {
            NotifyError(e);
        }
    }
    return result;
}

KxErrorT KxExposerC::DoSleepSpinner() {
    static const char* const where = "KxExposerC::DoSleepSpinner(): ";
    if (!Spinner()) {
        LogModNS::LogInfo(where, "No Spinner!!!");
        return KxErrors::e_NoError;
    }
    LogModNS::LogInfo(where, "About to sleep Spinner...");
    return Start_Spinner(SpinnerC::ConvertToRPS(SpinnerC::kSlowScaleFactor));
}

KxErrorT KxExposerC::DoAwakenSpinner() {
    static const char* const where = "KxExposerC::DoAwakenSpinner(): ";
    if (!Spinner()) {
        LogModNS::LogInfo(where, "No Spinner!!!");
        return KxErrors::e_NoError;
    }
    LogModNS::LogInfo(where, "About to awaken Spinner...");
    bool busy = false;
    KxErrorT r = IsSpinnerBusy(&busy);
    if (r == 0 && busy) {
        if (m_ExposeData.m_bWaitSpinnerBusy && !m_bIgnoreSpinnerBusy) {
            LogModNS::LogInfo(where, "Spinner is busy and we are waiting for it to be ready.");
        } else {
            busy = false;
            StopBusySpinner(where);
        }
    }
    if (r == 0 && busy) {
        LogModNS::LogInfo(where, "KxExposerC::DoAwakenSpinner(): Spinner is busy - waiting.");
        const RealSecondsC start;
        while (busy) {
            if (m_UserState != USER_USING) {
                LogModNS::LogWarning(where,
                                     "exiting because m_UserState has changed from USER_USING to:",
                                     static_cast<int>(m_UserState.load()));
                // A stop is not a success: the worker's operation that
                // follows the awakening (the exposing traverse among them)
                // must not run with the spinner not at speed.
                return KxErrors::e_Device_ToldToDie;
            }
            SleepEx(100, false);
            if ((r = IsSpinnerBusy(&busy))) break;
            // Mend: the time-out fails only a spinner still busy; one found
            // free on the last read is ready, and failing it left a ready
            // spinner never started.
            if (busy && ElapsedMS(start) >= 60000) {
                LogModNS::LogError(where, "SPINNER is still busy!");
                r = KxErrors::e_KxExposer_Spinner_TimedOut;
                break;
            }
        }
    }
    if (r == 0) {
        r = Start_Spinner(m_Spinner_RevsPerSec);
        if (r == 0) r = WaitForAll(m_hKillEvent, 120000, dev::SPINNER, 0);
    }
    if (r) LogModNS::LogWarning(where, "returning", ErrText(r));
    return r;
}

KxErrorT KxExposerC::AttachToDevices(int noTransport) {
    static const char* const where = "KxExposerC::AttachToDevices(): ";
    HardErrorReporterC::ResetErrorReporter();
    if (!m_bAttachedToDevices) {
        bool ok = true;
        if (!noTransport) {
            if (BallScrewC* s = BallScrew())
                ok &= s->OnError_Add(KxCallBackC::ErrorCallBack, &m_BallScrewCallBack);
            if (LaserC* l = Laser())
                ok &= l->OnError_Add(KxCallBackC::ErrorCallBack, &m_LaserCallBack);
            if (SpinnerC* s = Spinner())
                ok &= s->OnError_Add(KxCallBackC::ErrorCallBack, &m_SpinnerCallBack);
        }
        if (BrakkaVideoC* video = Video()) {
            if (m_bBlackHoleMode) ok &= video->ResetVideoControl() == 0;
            ok &= video->SetBlackHole(m_bBlackHoleMode) == 0;
        }
        if (!ok) {
            LogModNS::LogError(where, "Failed to attach to all devices");
            DetachFromDevices();
            return ExposerCodes::e_FailedToAttachToDevices;
        }
        m_bAttachedToDevices = 1;
    }
    if (noTransport) {
        LogModNS::LogInfo(where, "m_bNoUseTransport is set therefore ignoring request to attach to "
                                 "non-video devices");
        return KxErrors::e_NoError;
    }
    m_EngineCalibration.SetShutter(Shutter());
    m_EngineCalibration.SetBallScrew(BallScrew());
    KxErrorT r = m_EngineCalibration.ReloadIfChanged();
    if (r == 0) {
        if (KxErrorT n = NotifyInfo(StatusMonitorCommonC::MSG_ENGINE_IDENTITY,
                                    m_EngineCalibration.m_Identity))
            LogModNS::LogWarning(where, "Failed to send Engine Identity to listeners", ErrText(n));
    }
    (void)PlantRegistrationSetCalibration();
    if (BrakkaManualRegisterC* reg = ManualRegister()) {
        unsigned long ms = 0;
        if (GetRegisterBarDwellTimeMS(ms) == 0 && ms) reg->SetDwellTimeout(ms);
        if (GetRegisterBarFixingTimeMS(ms) == 0 && ms) reg->SetFixingTimeout(ms);
    }
    return r;
}

bool KxExposerC::DetachFromDevices() {
    if (m_hKillEventObject) m_hKillEventObject->set();
    bool ok = PlantLampStop();
    if (SpinnerC* s = Spinner())
        ok &= s->OnError_Delete(KxCallBackC::ErrorCallBack, &m_SpinnerCallBack);
    if (LaserC* l = Laser()) ok &= l->OnError_Delete(KxCallBackC::ErrorCallBack, &m_LaserCallBack);
    if (BallScrewC* s = BallScrew())
        ok &= s->OnError_Delete(KxCallBackC::ErrorCallBack, &m_BallScrewCallBack);
    if (BrakkaVideoC* video = Video(); video && m_bBlackHoleMode)
        ok &= video->ResetVideoControl() == 0;
    if (!ok)
        LogModNS::LogError("KxExposerC::DetachFromDevices(): ",
                           "Failed to detach from all devices");
    return ok;
}

KxErrorT KxExposerC::GetPixelFrequencyHz(double resolution, double& hz) {
    double rps = SpinnerC::GetDefaultMinimumSpeedInRPS();
    if (!m_bNoTransport) {
        SpinnerC* spinner = Spinner();
        // Mend: without a spinner the slower speed is taken instead of a
        // call through a null one.
        rps = (spinner && spinner->IsFastSpinnerFitted()) ? 56075.0 / 60.0 : 38500.0 / 60.0;
    }
    return SpinnerC::GetPixelFrequencyHz(rps, resolution, hz);
}
