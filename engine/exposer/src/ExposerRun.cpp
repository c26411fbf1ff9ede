// KxExposerC: one exposure run.
//
//   StartExpose (owner) -> InitiateExpose: geometry, cover, GetReady, video
//   armed -> Write (owner) streams the raster -> PreLoadComplete (video
//   thread) starts the video and hands EXPOSE to the worker -> Go (worker):
//   shutter, carriage traverse, progress -> JobComplete (video thread) ->
//   StopExpose (owner) -> EndExpose -> the unwind on the worker.
//
// User states: USER_USING (StartExpose) -> USER_STOPPING (StopExpose) ->
// USER_ENDING (EndExpose) -> USER_UNWOUND (unwind done). The user state
// changes only under m_CS, so that only one end proceeds (a second
// EndExpose answers 36892, a second StopExpose waits for the first).
#include <cmath>
#include <sstream>

#include "BallScrew.h"
#include "BrakkaVideo.h"
#include "EngineStats.h"
#include "ExposeGeometry.h"
#include "ExposerCodes.h"
#include "ExposerUtil.h"
#include "KxErrorC.h"
#include "KxExposer.h"
#include "LogMod.h"
#include "Spinner.h"

using KxErrors::KxErrorT;
namespace dev = ExposerDevices;

namespace {

using ExposerUtil::ErrText;
using ExposerUtil::Signalled;

void Set(KxHandle h) {
    if (h) static_cast<plat::Event*>(h)->set();
}

} // namespace

KxErrorT KxExposerC::StartExpose(ExposeDataC& data, KxHandle hListenerDied) {
    static const char* const where = "KxExposerC::StartExpose(): ";
    m_ExposeData = data;
    m_JobAsReceived = data;
    KxErrorT r =
        InitialiseExposer(data.m_bNoUseTransport, data.m_bNoUsePressureRoller,
                          data.m_bIgnoreUserLoadPlate, data.m_pErrorListener, hListenerDied, 0);
    if (r) {
        Error(where, r, RealSecondsC());
        return r;
    }
    if ((r = PlantLampReset())) return r;
    if (!m_ExposeData.m_bNoUseTransport && !Signalled(hListenerDied)) {
        // The optional units that this engine does not have.
        for (ExposeDataC* d : {&m_ExposeData, &m_JobAsReceived}) {
            d->m_bNoUseAutoUnloader = 1;
            d->m_bNoUseBridge = 1;
            d->m_bNoUsePWS = 1;
            d->m_bNoUseVacuumSequencer = 1;
        }
        LogModNS::LogInfo(where, "NO AutoUnloader Fitted so ignoring it!");
        LogModNS::LogInfo(where, "NO PWS Fitted so ignoring it!");
        LogModNS::LogInfo(where, "NO Vacuum Sequencer Fitted so ignoring it!");
        r = m_EngineCalibration.VerifyGUIDs(m_pConfirmErrorListener, 0, m_ExposeData.m_bNoLoadPlate,
                                            m_ExposeData.m_bNoLoadPlate);
        if (r) {
            ExposerErrorCallback(where, r, RealSecondsC(), this);
            return r;
        }
    }
    // A stop that came before the engine was made ready ends the start.
    if (Signalled(m_hAbortPlateWaitEvent)) return KxErrors::e_Device_ToldToDie;
    for (;;) {
        r = InitiateExpose();
        if (r != KxErrors::e_Engine_NotReady) break;
        NotifyStateChange(StatusMonitorCommonC::ENGINE_NOT_READY, KxErrors::e_NoError);
        SleepEx(m_RetryPauseMS, false);
        if (Signalled(m_hAbortPlateWaitEvent)) {
            ExposerErrorCallback(where, r, RealSecondsC(), this);
            return r;
        }
    }
    if (r) ExposerErrorCallback(where, r, RealSecondsC(), this);
    return r;
}

KxErrorT KxExposerC::CheckPage(ExposeDataC& data, MachineTransformC& transform,
                               ExposeGeometryC& g) {
    g.m_NominalDrumRadiusMM = m_EngineCalibration.m_NominalDrumRadiusMM;
    g.m_MaxTravelMM = m_EngineCalibration.m_MaxTravelMM;
    g.m_PlateInClampLengthMM = m_EngineCalibration.m_PlateInClampLengthMM;
    g.m_RHSLimitToImageStartMM = m_EngineCalibration.m_RHSLimitToImageStartMM;
    g.m_DrumStartAngle = m_EngineCalibration.m_DrumStartAngle;
    g.m_FastImagebleDrumAngleDegrees = m_EngineCalibration.m_FastImagebleDrumAngleDegrees;
    KxErrorT r = ComputeExposeGeometry(g, transform, data, [this](double dotsPerMM, double& hz) {
        return GetPixelFrequencyHz(dotsPerMM, hz);
    });
    if (r) return r;
    // The video's check writes its own refusal.
    std::string why;
    return BrakkaVideoC::CheckGeometry(transform, data, why);
}

KxErrorT KxExposerC::InitiateExpose() {
    static const char* const where = "KxExposerC::InitiateExpose(): ";
    // Every attempt starts from the record as it was received, so that a
    // repeated attempt applies the clamp and scrub adjustments once.
    m_ExposeData = m_JobAsReceived;
    m_bBallScrewAtRHS = 0;
    m_bJobComplete = 0;
    {
        KxLogStreamC log;
        KxSetMessageLevel(log, LogModNS::kInfoLevel);
        log << m_ExposeData;
    }
    BrakkaVideoC* video = Video();
    // A missing device is refused with 2100, not called through a null pointer.
    if (!video) return KxErrors::e_NullObjectProvided;
    // What the engine cannot expose (resolution, travel, margins, a line
    // wider than the bed, registers too narrow) is known before the cover,
    // the spinner or the carriage is asked for anything.
    // The speeds, travel and time-out start as they stand: each step of the
    // geometry that is reached sets its own, and a refusal leaves what the
    // steps before it set.
    ExposeGeometryC g;
    g.m_Spinner_RevsPerSec = m_Spinner_RevsPerSec;
    g.m_CarriageSpeed_MMPerSec = m_CarriageSpeed_MMPerSec;
    g.m_CarriageDistance_MM = m_CarriageDistance_MM;
    g.m_ExposeTimeoutMS = m_ExposeTimeoutMS;
    KxErrorT r = CheckPage(m_ExposeData, video->GetMachineTransform(), g);
    m_Spinner_RevsPerSec = g.m_Spinner_RevsPerSec;
    m_CarriageSpeed_MMPerSec = g.m_CarriageSpeed_MMPerSec;
    m_CarriageDistance_MM = g.m_CarriageDistance_MM;
    m_ExposeTimeoutMS = g.m_ExposeTimeoutMS;
    if (r) {
        m_PageRefusal = r;
        return r;
    }

    if ((r = ResetVideoControl())) {
        LogModNS::LogError(where, " pExposer->ResetVideoControl() returned ", ErrText(r));
        return r;
    }
    if (KxErrorT n = NotifyImageInfo(g.m_ImageArea, g.m_FastDPI, g.m_SlowDPI))
        LogModNS::LogWarning(where, "Failed to notify anyone of image info", ErrText(n));

    // The cover and the engine. A stop (abort, or the owner gone) ends the
    // waits here without arming the video. Watched on the owner's death
    // alone, these waits have no time limit and no abort could end them:
    // an aborted start would hang for as long as the cover stays open.
    KxHandle stops[3] = {ListenerDied(), m_hAbortPlateWaitEvent, m_hAbortEvent};
    const unsigned nStops = stops[0] ? 3 : 2;
    KxHandle* stopHandles = stops[0] ? stops : stops + 1;
    auto stopped = [&] {
        return EndEventSignalled() || Signalled(ListenerDied()) ||
               Signalled(m_hAbortPlateWaitEvent) || Signalled(m_hAbortEvent);
    };
    // The window of ignored cover errors is counted: the engine's
    // initialisation and an unwind open windows of their own meanwhile.
    const bool coverWindow = !m_ExposeData.m_bFailCoverOpen;
    if (coverWindow) ++m_bIgnoreCoversOpen;
    bool ready = true;
    if (m_ExposeData.m_bFailCoverOpen && !m_bNoTransport) {
        r = WaitForCover(stopHandles, nStops, 0, 0xFFFFFFFFul);
        // Mend: a stop that ended the wait (which then answers 0) ends the
        // start here; the engine was otherwise made ready after the abort.
        ready = r == 0 && !stopped();
    }
    if (ready) {
        r = GetReady();
        while (!m_bNoTransport && WasCoverOpened(r)) {
            r = WaitForCover(stopHandles, nStops, 0, 0xFFFFFFFFul);
            if (r || stopped()) break;
            r = GetReady();
        }
    }
    if (coverWindow) --m_bIgnoreCoversOpen;
    if (r == 0 && stopped()) r = KxErrors::e_Device_ToldToDie;

    int edge = 1;
    if (KxErrorT e = PlantIsEdgeRegister(edge))
        LogModNS::LogWarning(where, "IsEdgeRegister() failed", ErrText(e));
    const double pi = std::acos(-1.0);
    const StatusMonitorCommonC::EngineAreaC bed(
        0.0, 0.0,
        2.0 * pi * m_EngineCalibration.m_NominalDrumRadiusMM *
            m_EngineCalibration.m_FastImagebleDrumAngleDegrees / 360.0,
        550.0);
    if (KxErrorT n = NotifyPlateBedInfo(bed, StatusMonitorCommonC::ORIGIN_TOP_LEFT,
                                        StatusMonitorCommonC::ORIGIN_BOTTOM_RIGHT,
                                        StatusMonitorCommonC::ORIGIN_TOP_LEFT,
                                        m_EngineCalibration.m_PlateInClampLengthMM, edge == 0))
        LogModNS::LogWarning(where, "Failed to notify anyone of plate bed info", ErrText(n));
    const double o = m_ExposeData.GetPrivateData().m_SlowAxisImageOffsetMM;
    const StatusMonitorCommonC::EngineAreaC plate(0.0, o, m_ExposeData.m_PlateFastScanSizeM * 1000,
                                                  m_ExposeData.m_PlateSlowScanSizeM * 1000 + o);
    if (KxErrorT n =
            NotifyPlateInfo(plate, m_ExposeData.m_PlateThicknessMM, m_ExposeData.m_bPositivePlate,
                            m_ExposeData.m_LaserPower_Percent, nullptr, nullptr))
        LogModNS::LogWarning(where, "Failed to notify anyone of plate info", ErrText(n));
    if (r) return r;
    video->SetImageName(m_ExposeData.m_pImageName);
    return video->SetExposeData(
        ListenerDied(), m_ExposeData, static_cast<KxDMAVideoDeviceC::DMAPreloadListenerC*>(this),
        static_cast<KxDMAVideoDeviceC::JobCompleteListenerC*>(this), m_ExposeTimeoutMS, 60000);
}

KxErrorT KxExposerC::PreLoadComplete(KxErrorT result) {
    static const char* const where = "KxExposerC::PreLoadComplete(): ";
    LogModNS::LogInfo(where, "called with: ", ErrText(result));
    KxErrorT r = result;
    if (result == 0) {
        r = WaitForBallScrewAtRHS(m_RetraceTimeOutMS);
        if (r == 0) {
            LogModNS::LogInfo(where, "about to start video");
            if ((r = GetVideo().StartVideo())) {
                LogModNS::LogError(
                    where,
                    "KxExposerC::PreLoadComplete(): StartVideo() has returned: ", ErrText(r));
                KxErrorC::Stack(where, r, "StartVideo failed.");
            }
        }
    }
    if (AreListenersAlive() && m_ExposeData.m_pPreloadCompleteListener)
        if (KxErrorT answer = m_ExposeData.m_pPreloadCompleteListener->PreLoadComplete(r))
            r = answer;
    LogModNS::LogInfo(where, "about to start CAN exposer");
    if (r) {
        ExposerErrorCallback(where, r, RealSecondsC(), this);
    } else if ((r = Operate(EXPOSE, m_ExposeTimeoutMS))) {
        ExposerErrorCallback(where, r, RealSecondsC(), this);
    }
    LogModNS::LogInfo(where, "returning: ", ErrText(r));
    return r;
}

KxErrorT KxExposerC::WaitForBallScrewAtRHS(unsigned long timeOutMS) {
    static const char* const where = "KxExposerC::WaitForBallScrewAtRHS(): ";
    if (m_bNoTransport) return KxErrors::e_NoError;
    const RealSecondsC start;
    for (;;) {
        const unsigned long kill = m_hKillEvent ? plat::wait(*m_hKillEvent, 0) : plat::kWaitTimeout;
        if (kill == plat::kWaitObject0) {
            LogModNS::LogInfo(where, "m_hKillEvent seen.");
            // A stop is not a success: 0 would make PreLoadComplete start
            // the video and the exposing traverse of an exposer that is
            // going away.
            return KxErrors::e_Device_ToldToDie;
        }
        if (kill == plat::kWaitFailed) {
            const KxErrorT e = ExposerUtil::LastSystemError();
            LogModNS::LogError(where, "m_hKillEvent: ", ErrText(e));
            return e;
        }
        if (m_bBallScrewAtRHS) return KxErrors::e_NoError;
        if (ElapsedMS(start) >= timeOutMS) return KxErrors::e_CommandTimedOut;
        plat::sleep_ms(10);
    }
}

KxErrorT KxExposerC::ExposeStep(KxErrorT r) {
    const bool transport = !m_bNoTransport;
    if (r == 0) r = PlantCommandClampMonitor(0);
    if (transport && r == 0) r = m_LaserHistory.EnableLogging(0);
    if (m_pEngineStats && r == 0) r = m_pEngineStats->Update();
    if (r == 0) {
        r = PlantLampExposing(1);
        if (r == 0) {
            r = Go(m_ExposeCallBack.GetTimeOut());
            PlantSetPlateExposed();
            if (!m_ExposeData.m_bIgnoreUserLoadPlate) {
                const KxErrorT c = PlantCommandClampMonitor(1);
                if (r == 0) r = c;
            }
        }
    }
    const KxErrorT lamp = PlantLampExposing(0);
    if (r == 0) r = lamp;
    if (transport) {
        const KxErrorT history = m_LaserHistory.EnableLogging(1);
        if (r == 0) r = history;
    }
    if (m_pEngineStats) {
        const KxErrorT wake = m_pEngineStats->WakeUp();
        if (r == 0) r = wake;
    }
    return r;
}

KxErrorT KxExposerC::ReadProgress(double& percent, int final, KxErrorT& r, const char* text) {
    const KxErrorT e = GetVideo().GetDMAProgress(&percent, final);
    if (e) {
        if (!Signalled(m_hKillEvent) && !EndEventSignalled() && !Signalled(m_hAbortPlateWaitEvent))
            KxErrorC::Stack("KxExposerC::Go(): ", e, text);
        return e;
    }
    r = NotifyProgress(percent);
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::Go(unsigned long timeOutMS) {
    static const char* const where = "KxExposerC::Go(): ";
    const bool transport = !m_bNoTransport;
    KxErrorT r = KxErrors::e_NoError;
    if (transport) {
        // The shutter; an opened cover is waited out and the opening tried
        // again until the worker's end. Mend: the worker's end or the
        // owner's departure answers 33338 and does not try the shutter
        // again: with the owner's death event signalled the cover wait
        // returns at once, and the opening would be retried without pause
        // for as long as the cover stays open.
        for (;;) {
            r = Start_Shutter(true);
            if (!WasCoverOpened(r)) break;
            KxHandle handles[2] = {GetEndEvent(), ListenerDied()};
            const KxErrorT w = WaitForCover(handles, handles[1] ? 2 : 1, 0, 0xFFFFFFFFul);
            if (w) return w;
            if (EndEventSignalled() || Signalled(ListenerDied()))
                return KxErrors::e_Device_ToldToDie;
        }
        if (r) return r;
        if (m_ExposeData.m_bNoUseBallScrew) {
            LogModNS::LogInfo(where,
                              "KxExposerC::Go(): m_bNoUseBallScrew is set NOT starting traverse");
        } else if ((r = BallScrewNewExpose())) {
            return r;
        }
    }
    NotifyProgress(0.0);
    bool skipLoop = false;
    if (transport) {
        r = WaitForAll(m_hAbortPlateWaitEvent, 4000, dev::SHUTTER, 1);
        skipLoop = r != 0;
    }
    if (!skipLoop) {
        EnableSpontaneousErrors(1);
        if (!Signalled(m_hKillEvent)) {
            unsigned long left = timeOutMS;
            for (;;) {
                if (EndEventSignalled() || Signalled(m_hAbortPlateWaitEvent)) break;
                const unsigned long slice = std::min(m_TickMS, left);
                if (left != 0xFFFFFFFFul) left -= slice;
                if (!transport || m_ExposeData.m_bNoUseBallScrew) {
                    const uint32_t w = plat::wait(*m_hAbortPlateWaitEvent, slice);
                    r = w == plat::kWaitObject0 ? KxErrors::e_NoError
                        : w == plat::kWaitTimeout
                            ? KxErrors::e_CommandTimedOut
                            : KxErrorT(plat::last_error() | ExposerCodes::kSystemErrorBit);
                    if (m_LastProgress.load() >= 100.0) {
                        r = KxErrors::e_NoError;
                        break;
                    }
                } else {
                    r = WaitForAll(m_hAbortPlateWaitEvent, slice, dev::BALL_SCREW, 1);
                }
                if (!IsTimeOut(r)) break;
                if (left == 0) {
                    KxErrorC::Stack(where, r, "while waiting for motion to complete");
                    break;
                }
                double percent = 0.0;
                if (KxErrorT e = ReadProgress(percent, 0, r, "returned by GetDMAProgress()")) r = e;
                if (Signalled(m_hKillEvent)) break;
            }
        }
    }
    EnableSpontaneousErrors(0);
    if (Signalled(m_hKillEvent))
        LogModNS::LogInfo(where, "KxExposerC::Go(): m_hKillEvent set so exiting...");
    if (EndEventSignalled())
        LogModNS::LogInfo(where, "KxExposerC::Go(): m_hEndEvent set so exiting...");
    if (Signalled(m_hAbortPlateWaitEvent))
        LogModNS::LogInfo(where, "KxExposerC::Go(): m_hAbortPlateWaitEvent set so exiting...");
    if (transport && !m_ExposeData.m_bNoUseBallScrew) {
        double position = 0.0;
        if (BallScrewC* screw = BallScrew()) {
            if (KxErrorT e = screw->GetPosition(position)) {
                KxErrorC::Stack(where, e, "From: m_pBallScrew->GetPosition()");
                if (r == 0) r = e;
            }
        }
        LogModNS::LogInfo(where, "Ballscrew position is (mm): ", position * 1000.0);
    }
    LogModNS::LogInfo(where, "about to make final progress notify before exiting ");
    double percent = 0.0;
    KxErrorT notified = KxErrors::e_NoError;
    const KxErrorT e = ReadProgress(percent, 1, notified, "returned by: GetDMAProgress()");
    if (r == 0) r = e ? e : notified;
    if (r) LogModNS::LogError(where, "returning:", ErrText(r));
    return r;
}

KxErrorT KxExposerC::BallScrewNewExpose() {
    const double velocity = m_CarriageSpeed_MMPerSec * 0.001;
    const double distance = m_CarriageDistance_MM * 0.001;
    unsigned long t = 0;
    KxErrorT r;
    if (m_ExposeData.m_bNoNewPlate) {
        r = Start_BallScrewNewExpose(velocity, 0.0, distance, t);
    } else {
        const double start = m_ExposeData.GetPrivateData().m_SlowAxisImageOffsetMM * 0.001;
        r = Start_BallScrewNewExpose(velocity, start, start + distance, t);
    }
    if (t != m_ExposeTimeoutMS)
        LogModNS::LogInfo(
            "KxExposerC::BallScrewNewExpose(): ", "m_ExposeTimeoutMS != dwExpectedTimeoutMS", t);
    return r;
}

KxErrorT KxExposerC::Start_BallScrewNewExpose(double velocity, double startM, double endM,
                                              unsigned long& t) {
    static const char* const where = "KxExposerC::Start_BallScrewNewExpose(): ";
    if (m_ExposeData.m_bNoUseBallScrew) {
        LogModNS::LogInfo(where, "m_bNoUseBallScrew is set ignoring request for movement");
        return KxErrors::e_NoError;
    }
    BallScrewC* screw = BallScrew();
    // A missing device is refused with 2100, not called through a null pointer.
    if (!screw) return KxErrors::e_NullObjectProvided;
    {
        std::ostringstream text;
        text << "Called with: dVelocityMperSec = " << velocity << "dStartOfImagingM = " << startM
             << "dEndOfImagingM = " << endM;
        LogModNS::LogInfo(where, text.str().c_str());
    }
    KxErrorT r = m_BallScrewCallBack.SetWaiting(m_hKillEvent, screw->GetUserCallBackMagic(),
                                                StopAndCallBackImmediately, 0xFFFFFFFFul);
    if (r) return r;
    const unsigned long window = GetMinCommandTimeoutMS();
    const RealSecondsC start;
    for (;;) {
        t = 0;
        // A plate in place is exposed from where the carriage was put
        // (the strip's offset); a new plate from within the right switch.
        if (m_ExposeData.m_bNoNewPlate) {
            LogModNS::LogInfo(where, "About to call pBallScrew->ExposeStrip");
            r = screw->ExposeStrip(m_BallScrewCallBack, velocity, startM, endM,
                                   BrakkaUsbStuff::OneStepPerScanLine, t);
        } else {
            LogModNS::LogInfo(where, "About to call pBallScrew->NewExpose");
            r = screw->NewExpose(m_BallScrewCallBack, velocity, startM, endM,
                                 BrakkaUsbStuff::OneStepPerScanLine, t);
        }
        if (r != KxErrors::e_BallScrew_Busy || ElapsedMS(start) >= window) break;
    }
    if (r) {
        m_BallScrewCallBack.SetIdle(0);
        return r;
    }
    m_BallScrewCallBack.SetTimeOut(t);
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::JobComplete(KxErrorT result) {
    static const char* const where = "KxExposerC::JobComplete(): ";
    LogModNS::LogInfo(where, "called with: ", ErrText(result));
    if (AreListenersAlive() && m_ExposeData.m_pJobCompleteListener)
        m_ExposeData.m_pJobCompleteListener->JobComplete(result);
    if (result) ExposerErrorCallback(where, result, RealSecondsC(), this);
    m_bJobComplete = 1;
    LogStats(result == 0);
    return result;
}

KxErrorT KxExposerC::Write(KxErrors::KxERROR_ST* err, const void* data, uint32_t bytes,
                           uint32_t* written, plat::Completion* completion) {
    BrakkaVideoC* video = Video();
    // A missing device is refused with 2100, not called through a null pointer.
    const KxErrorT r =
        video ? video->Write(data, bytes, written, completion) : KxErrors::e_NullObjectProvided;
    if (r) {
        const uint32_t code = static_cast<uint32_t>(r) & ~ExposerCodes::kSystemErrorBit;
        // Mend: a caller that gives no error record is not written through.
        if (err) err->value = static_cast<int32_t>(code);
        if (code != static_cast<uint32_t>(ExposerCodes::e_IoPending))
            ExposerErrorCallback("KxExposerC::Write(): ", r, RealSecondsC(), this);
    }
    return r;
}

KxErrorT KxExposerC::GetOverlappedResult(KxErrors::KxERROR_ST*, plat::Completion* completion,
                                         uint32_t& bytes) {
    BrakkaVideoC* video = Video();
    // A missing device is refused with 2100, not called through a null pointer.
    return video ? video->GetOverlappedResult(completion, bytes) : KxErrors::e_NullObjectProvided;
}

KxErrorT KxExposerC::ResetVideoControl() {
    BrakkaVideoC* video = Video();
    // A missing device is refused with 2100, not called through a null pointer.
    return video ? video->ResetVideoControl() : KxErrors::e_NullObjectProvided;
}

KxErrorT KxExposerC::StopExpose(int bAbort) {
    static const char* const where = "KxExposerC::StopExpose(): ";
    LogModNS::LogInfo(where, "called with bAbort = ", bAbort ? "ABORT" : "STOP");
    // An unwind that has already called back is collected too: one that
    // failed fast is no longer waiting, and skipping it would report its
    // failure as a stop that succeeded.
    auto collectUnwind = [&](KxErrorT r) {
        if (m_UnwindCallBack.IsWaiting() || m_UnwindCallBack.IsCalledBack()) {
            const KxErrorT u = WaitForAll(0xFFFFFFFFul, dev::UNWIND_ENGINE);
            if (r == 0) r = u;
        }
        return r;
    };
    // The unwind of an unwound run's end (an error's, which nobody waits
    // for) is collected before the run is ended again: its failure is
    // answered rather than lost, and its call-back, held until collected,
    // would keep the new end from handing over its own unwind for minutes.
    auto earlierUnwind = [&] {
        return m_UserState.load() == USER_UNWOUND ? collectUnwind(KxErrors::e_NoError)
                                                  : KxErrors::e_NoError;
    };
    // Mends a plate asked for that was never laid, an engine left in error
    // and a failure reported as success: some unwound runs are not ended
    // again. A run whose page its own check refused (before anything of the
    // engine moved) ended on ENGINE_READY; each further end stopped the
    // devices once more, unwound again and showed the refusal as the
    // engine's error state: the owner's stop after the failed start and the
    // destructor's each did. A run whose end failed (its device stop or
    // restart, the unwind refused, or the unwind itself) is over but not
    // stopped as it should be: a stop that ended it again, or answered it as
    // stopped, lost that failure and the owner went on as if the devices had
    // been stopped. Such a stop answers the end's or the unwind's failure,
    // or that the run is already stopped (36893, which the owner takes as a
    // stop that succeeded). Every other unwound run is ended again.
    auto staysEnded = [&](UserStateT state, KxErrorT earlier) {
        return state == USER_UNWOUND && (earlier || m_PageRefusal.load() || m_EndResult.load());
    };
    auto ended = [&](KxErrorT earlier) {
        const KxErrorT failed = m_EndResult.load();
        const KxErrorT r = collectUnwind(failed ? failed : earlier);
        if (r) return r;
        LogModNS::LogWarning(where, "Exiting with", ErrText(KxErrors::e_KxExposer_AlreadyStopped));
        return KxErrors::e_KxExposer_AlreadyStopped;
    };
    auto end = [&] { return collectUnwind(EndExpose(bAbort)); };

    KxErrorT earlier = earlierUnwind();
    bool already = false, unwound = false;
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        if (KxErrorT r = lock.EnterCriticalSection(where, 0xFFFFFFFFul)) return r;
        const UserStateT state = m_UserState.load();
        if (staysEnded(state, earlier)) {
            unwound = true;
        } else if (state != USER_STOPPING && state != USER_ENDING) {
            m_UserState = USER_STOPPING;
            m_bAbort = bAbort;
        } else {
            already = true;
        }
        if (bAbort) Set(m_hAbortEvent);
    }
    if (unwound) return ended(earlier);
    if (!already) return end();
    // Another stop is in progress: wait for it, then end once more unless
    // the run stays ended.
    RealSecondsC since;
    const unsigned long limit = m_RetraceTimeOutMS + 60000ul;
    for (;;) {
        const UserStateT state = m_UserState.load();
        if (state == USER_UNWOUND) {
            earlier = earlierUnwind();
            if (staysEnded(m_UserState.load(), earlier)) return ended(earlier);
        }
        if (EndEventSignalled()) return end();
        if (state != USER_STOPPING && state != USER_ENDING) return end();
        if (IsWaitingCoverClosed()) {
            since = RealSecondsC();
        } else {
            if (m_bBlackHoleMode) return end();
            if (ElapsedMS(since) >= limit) {
                LogModNS::LogWarning(where, "Exiting with",
                                     ErrText(KxErrors::e_KxExposer_TimedOut_AlreadyStopping));
                return KxErrors::e_KxExposer_TimedOut_AlreadyStopping;
            }
        }
        plat::sleep_ms(500);
    }
}

KxErrorT KxExposerC::EndExpose(int bAbort) {
    static const char* const where = "KxExposerC::EndExpose(): ";
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        KxErrorT r = lock.EnterCriticalSection(where, 0xFFFFFFFFul);
        if (r == 0) {
            if (m_UserState == USER_ENDING) {
                r = KxErrors::e_KxExposer_AlreadyStopping;
            } else {
                m_UserState = USER_ENDING;
                m_bAbort = bAbort;
                m_EndResult = KxErrors::e_NoError;
            }
        }
        if (r) {
            LogModNS::LogWarning(where, "returning with: ", ErrText(r));
            return r;
        }
    }
    KxErrorT r1 = KxErrors::e_NoError, r2 = KxErrors::e_NoError, r3 = KxErrors::e_NoError;
    bool unwinding = false;
    if (!m_bAbort) r1 = StopDMA();
    if (!m_bAbort) {
        LogModNS::LogInfo(where, "waiting for ballscrew (EXPOSER) motion to complete");
        r2 = WaitForAll(60000, dev::EXPOSER);
        if (r2) {
            LogModNS::LogError(where, "while waiting for expose motion to complete", ErrText(r2));
            ReflectError(where, r2, RealSecondsC());
            LogModNS::LogError(where, "force aborting output");
            m_bAbort = 1;
        }
        // Kept before the unwind is handed over: it may mark the run unwound
        // before this call returns.
        m_EndResult = r1 ? r1 : r2;
        r3 = Operate(UNWIND_ENGINE, 60000);
        unwinding = r3 == 0;
    } else {
        m_bIgnoreStoppedDevices = 1;
        m_bIgnoreSignalledDevices = 1;
        Set(m_hAbortPlateWaitEvent);
        r2 = PlantStopDevices(0xFFFF, 20000);
        if (r2 == 0) r2 = PlantRestartDevices(0xFFFF, 20000);
        SleepEx(1000, false);
        ResetCallBacks(0xFFFF);
        m_bIgnoreStoppedDevices = 0;
        m_bIgnoreSignalledDevices = 0;
        if (WasNotAnError(r2)) r2 = KxErrors::e_NoError;
        if (r2 == 0) {
            m_EndResult = r1;
            r3 = Operate(UNWIND_ENGINE, 60000);
            unwinding = r3 == 0;
        }
    }
    const KxErrorT result = r1 ? r1 : r2 ? r2 : r3;
    if (!unwinding) {
        // No unwind will run, so the end is over here. Left ending, the
        // state would make every later stop (the destructor's too) wait
        // m_RetraceTimeOutMS + 60 s, minutes, for an end that has already
        // finished, and then fail with 36906: after a start refused for its
        // transport no worker exists to unwind at all.
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CS);
        m_EndResult = result;
        if (lock.EnterCriticalSection(where, 0xFFFFFFFFul) == 0) m_UserState = USER_UNWOUND;
    }
    if (result) LogModNS::LogError(where, "Exiting with", ErrText(result));
    if (m_ExposeData.m_pJobCompleteListener)
        m_ExposeData.m_pJobCompleteListener->JobComplete(result);
    return result;
}

KxErrorT KxExposerC::StopDMA() {
    static const char* const where = "KxExposerC::StopDMA(): ";
    LogModNS::LogInfo(where, "Entered");
    LogModNS::LogInfo(where, "Waiting for run bit to clear");
    KxErrorT r = KxErrors::e_NoError;
    const RealSecondsC start;
    // The video device is told that no more data comes once its page runs
    // (after the pre-load): it then reports the page's end through
    // JobComplete. Its normal end is reached only through this call; without
    // it every page would end in the video's DMA time-out and be reported as
    // failed.
    bool told = false;
    BrakkaVideoC* video = Video();
    while (!m_bJobComplete) {
        if (!told && video && video->IsPreloadComplete()) {
            if (KxErrorT e = video->StopDMA(0)) LogModNS::LogError(where, "StopDMA(0)", ErrText(e));
            told = true;
        }
        if (ElapsedMS(start) >= 60000) {
            LogModNS::LogError(where, "timed out wiating for video completion");
            r = KxErrors::e_KxExposer_JobVideoDidNotComplete;
            break;
        }
        plat::sleep_ms(10);
    }
    LogModNS::LogInfo(where, "Returning:", ErrText(r));
    return r;
}

KxErrorT KxExposerC::AbortDMA() {
    BrakkaVideoC* video = Video();
    if (!video) {
        LogModNS::LogWarning("KxExposerC::AbortDMA(): ",
                             "No video device constructed so returning with no error");
        return KxErrors::e_NoError;
    }
    const KxErrorT r = video->StopDMA(1);
    m_bJobComplete = 1;
    return r;
}

KxErrorT KxExposerC::LoadPlate() {
    static const char* const where = "KxExposerC::LoadPlate(): ";
    if (m_ExposeData.m_bNoLoadPlate) {
        LogModNS::LogWarning(where, "No plate load requested, returning.");
        return KxErrors::e_NoError;
    }
    const KxErrorT r = PlantLoadPlate();
    if (Signalled(m_hAbortPlateWaitEvent)) {
        LogModNS::LogWarning(where,
                             "m_hAbortPlateWaitEvent was signalled so returning KxErr_Signalled");
        return KxErrors::e_Device_ToldToDie;
    }
    if (Signalled(ListenerDied())) {
        LogModNS::LogWarning(where, "m_hListenerDied was signalled so returning KxErr_Signalled");
        return KxErrors::e_Device_ToldToDie;
    }
    if (!WasCoverOpened(r)) LogPlateLoadStats(r == 0);
    return r;
}

KxErrorT KxExposerC::UnloadPlate(int bForce) {
    static const char* const where = "KxExposerC::UnloadPlate(): ";
    if (!bForce && m_ExposeData.m_bNoUnloadPlate) {
        LogModNS::LogWarning(where, "No plate unload requested, returning.");
        return KxErrors::e_NoError;
    }
    LogModNS::LogInfo(where, "NO AutoUnloader Fitted so ignoring it!");
    m_ExposeData.m_bNoUseAutoUnloader = 1;
    const KxErrorT r = PlantUnloadPlate(bForce);
    if (m_ExposeData.m_bWaitUnload && !bForce)
        NotifyStateChange(StatusMonitorCommonC::ENGINE_READY, r);
    if (!WasCoverOpened(r)) LogPlateUnloadStats(r == 0);
    return r;
}

KxErrorT KxExposerC::Start_LoadPlate() {
    static const char* const where = "KxExposerC::Start_LoadPlate(): ";
    LogModNS::LogInfo(where, "called");
    LogModNS::LogInfo(where, m_ExposeData.m_bNoLoadPlate
                                 ? "m_ExposeData.m_bNoLoadPlate is TRUE, therefore ignoring load "
                                   "plate request"
                                 : "starting plate load activity");
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::Start_UnloadPlate() {
    LogModNS::LogInfo("KxExposerC::Start_UnloadPlate(): ", "called");
    return ExposerCodes::e_NoMethodBodyCode;
}
