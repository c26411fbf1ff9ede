#pragma once
// KxExposerC: the exposure engine of the engine library, the one object
// through which the personality module and the test plug-ins drive a
// platesetter. Built over an attached transport; owns the device provider
// (and through it every control object), the plate handler, the lamp
// flasher, the engine calibration, the laser history, the engine statistics
// and the engine sounds.
//
// Calling order expected of the owner:
//   KxExposerC exposer(transport, confirm, status, progress);
//   exposer.Initialise(0, 0, errorListener, hOwnerGone);   // cold start on the worker
//   per job: exposer.StartExpose(job, hOwnerGone);          // plate loaded, video armed
//            exposer.Write(&err, block, n, &written, &completion); ...
//            exposer.GetOverlappedResult(&err, &completion, done);   // for 997
//            exposer.StopExpose(0);                          // or StopExpose(1) to abort
//
// Threads: the owner's thread (public operations), the worker
// "ExposerThreadC" (operations handed over by Operate: engine
// initialisation, the exposing traverse, the unwind, spinner sleep and cover
// watching), the laser-calibration thread, the abort runner (the end of a
// run failed by an error that a device reported on its own thread or on
// the timer thread), the
// devices' threads (command completions, hard errors) and the video
// device's timer thread (PreLoadComplete, JobComplete).
//
// Locks: m_CS guards the operate and user states, the op code and the first
// error; it is never held across a call into a device. m_CSLaser serialises
// the start of laser commands. m_CSCanDevices keeps the devices alive while statistics are
// logged. Every device wait also watches m_hKillEvent (set when the devices
// are detached), the worker's end event or the owner's listener-died event.
//
// Life-cycle (m_UserState): USER_NONE -> USER_USING (InitialiseExposer) ->
// USER_STOPPING (StopExpose) -> USER_ENDING (EndExpose) -> USER_UNWOUND (the
// unwind is done) -> USER_USING at the next StartExpose.
// A stop of a run that has already been unwound ends it again, unless its
// page was refused by its own check or its end failed: then it answers that
// failure or 36893 (already stopped) and ends nothing again.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CallBack.h"
#include "ControlObjectProvider.h"
#include "CoverMonitor.h"
#include "EngineCalibration.h"
#include "ErrorReflector.h"
#include "KxCallBack.h"
#include "KxCriticalSection.h"
#include "KxDMAVideoDevice.h"
#include "KxErrors.h"
#include "KxLogStream.h"
#include "KxThread.h"
#include "LaserHistory.h"
#include "SetterstatusBitVector.h"
#include "StatusMonitorCommon.h"
#include "ZadBeep.h"
#include "platform/file_io.h"

class BuslinkC;
class KxEngineStatsC;
class KxPlateHandlerC;
class KxLampFlasherC;
class BrakkaVideoC;
class BallScrewC;
class BrakkaManualRegisterC;
class LaserC;
class SpinnerC;
class ShutterC;
class OffsetTimerC;
class MachineTransformC;
struct ExposeGeometryC;
enum class ExposeGeometryStepT : int;

// The engine calibration as the exposer reads it: the values that the
// geometry, the engine operations and the spinner sleep use.
class ExposerCalibrationC : public EngineCalibrationC {
public:
    using EngineCalibrationC::EngineCalibrationC;
    using EngineCalibrationC::m_BrightupAngle;
    using EngineCalibrationC::m_DrumStartAngle;
    using EngineCalibrationC::m_FastImagebleDrumAngleDegrees;
    using EngineCalibrationC::m_Identity;
    using EngineCalibrationC::m_MaxTravelMM;
    using EngineCalibrationC::m_MinLaserPower;
    using EngineCalibrationC::m_NominalDrumRadiusMM;
    using EngineCalibrationC::m_PlateInClampLengthMM;
    using EngineCalibrationC::m_RHSLimitToImageStartMM;
    using EngineCalibrationC::m_SleepTimeHalfMinutes;
};

class KxExposerC : public HardErrorReporterC,
                   public KxThreadC,
                   public KxLogStreamC,
                   public KxDMAVideoDeviceC::DMAPreloadListenerC,
                   public KxDMAVideoDeviceC::JobCompleteListenerC,
                   public CoverMonitorC,
                   public CallBackC,
                   public ErrorListenerC,
                   public ErrorReflectorC,
                   public StatusMonitorCommonC::StatusNotificationListenerC {
public:
    // Written as a number in log lines.
    enum OpCodeT : int32_t {
        NO_OP = 0,
        DO_COLD_INITIALISE_ENGINE = 1,
        INITIALISE_ENGINE = 2,
        LASER_CALIBRATE = 3,
        EXPOSE = 4,
        UNWIND_ENGINE = 5,
    };
    enum UserStateT : int32_t {
        USER_NONE = 0,
        USER_USING = 1,
        USER_STOPPING = 2,
        USER_ENDING = 3,
        USER_UNWOUND = 5,
    };
    enum OperateStateT : int32_t {
        OPERATE_NONE = 0,
        IDLE = 2,
        BUSY = 3,
        OPERATE_ENDED = 4,
    };

    // Told the exposure progress in percent.
    class ProgressListenerC {
    public:
        virtual void NotifyExposeProgress(double percent) = 0;

    protected:
        ~ProgressListenerC() = default;
    };

    // The job record of one exposure. The personality fills one per plate;
    // StartExpose copies it whole, and only the copy is used from then on.
    class ExposeDataC : public CtPDMAVideoDeviceC::ZaDExposeDataC {
    public:
        ExposeDataC();
        ExposeDataC(const ExposeDataC&) = default;
        ExposeDataC& operator=(const ExposeDataC&) = default;

        // The image name handed to the video device (SetImageName), which
        // keeps the pointer: the caller's text must outlive the exposure.
        // It is declared here because the transport's record, through which
        // the device is given the job, has no such field; placed first among
        // this record's own fields, it lies where the engine library reads
        // the image name.
        const char* m_pImageName = nullptr;
        double m_PlateThicknessMM;
        double m_LaserPower_Percent;
        int32_t m_bNoFlyback; // logged only
        int32_t m_bNoUseTransport;
        int32_t m_bNoLoadPlate;
        int32_t m_bNoUnloadPlate;
        int32_t m_bNoNewPlate;
        int32_t m_bReservedFlag; // carried, never read (the personality writes 0)
        int32_t m_bFailCoverOpen;
        int32_t m_bIgnoreUserLoadPlate;
        int32_t m_bWaitUnload;
        int32_t m_bNoUseAutoUnloader;
        int32_t m_bNoUseBridge;
        int32_t m_bNoUsePWS;
        int32_t m_bNoUsePressureRoller;
        int32_t m_bNoUseVacuumSequencer;
        int32_t m_nReservedCount; // carried, never read (default 1)
        int32_t m_bIgnoreUnknownLimits;
        int32_t m_bIgnoreSizeChecking;
        int32_t m_bAlwaysCycleVacSequencer; // logged only
        uint32_t m_LaserCalibrateTimeoutMS;
        ErrorListenerC* m_pErrorListener;
        KxDMAVideoDeviceC::JobCompleteListenerC* m_pJobCompleteListener;
        KxDMAVideoDeviceC::DMAPreloadListenerC* m_pPreloadCompleteListener;
        int32_t m_bPositivePlate;
        int32_t m_PlateTypeId;
        double m_PlateFastScanSizeM;
        double m_PlateSlowScanSizeM;
        double m_ReservedLength; // carried, never read (default 26.0)
        double m_ExtraScrubDistanceMM;
        int32_t m_bTrueRightMargin;
        int32_t m_bWaitSpinnerBusy;
        int32_t m_bQuietSpinner;
        int32_t m_bIgnoreSpuriousExposeErrors;
        int32_t m_bNoRecoverEngine;
        int32_t m_bIgnoreClamp; // logged only
        int32_t m_bNoUseBallScrew;
        int32_t m_bAlwaysCycleClamp;
        int32_t m_bNoUseLaser;
    };

    KxExposerC(BuslinkC* transport, CalibrationC::ConfirmErrorListenerC* confirm,
               StatusMonitorCommonC::StatusNotificationListenerC* status,
               ProgressListenerC* progress);
    // Never copied: a copy would own the same events twice.
    KxExposerC(const KxExposerC&) = delete;
    KxExposerC& operator=(const KxExposerC&) = delete;
    ~KxExposerC() override;

    // Initialises the exposer and hands the cold engine initialisation to
    // the worker; its result reaches the initialise call-back.
    [[nodiscard]] KxErrors::KxErrorT Initialise(int noTransport, int ignored,
                                                ErrorListenerC* listener, KxHandle hListenerDied);
    [[nodiscard]] KxErrors::KxErrorT StartExpose(ExposeDataC& data, KxHandle hListenerDied);
    // A pending block answers 997 (with bit 0x20000000) and 997 in the
    // record's value; complete it with GetOverlappedResult.
    [[nodiscard]] KxErrors::KxErrorT Write(KxErrors::KxERROR_ST* err, const void* data,
                                           uint32_t bytes, uint32_t* written,
                                           plat::Completion* completion);
    [[nodiscard]] KxErrors::KxErrorT
    GetOverlappedResult(KxErrors::KxERROR_ST* err, plat::Completion* completion, uint32_t& bytes);
    // Returns once the engine has been brought back to rest.
    KxErrors::KxErrorT StopExpose(int bAbort);
    KxErrors::KxErrorT ResetVideoControl();
    KxErrors::KxErrorT SetLaserPower(double percent, KxHandle hSignal, unsigned long timeOutMS);
    void SetStatusListener(StatusMonitorCommonC::StatusNotificationListenerC* listener) {
        m_pStatusListener.store(listener);
    }

    // ErrorListenerC: every device failure meets here.
    KxErrors::KxErrorT Error(const char* where, KxErrors::KxErrorT err,
                             const RealSecondsC& time) override;
    static void ExposerErrorCallback(const char* where, KxErrors::KxErrorT err,
                                     const RealSecondsC& time, void* user);

    // Status listener slots (the plate handler reports through them).
    KxErrors::KxErrorT NotifyStateChange(StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT err) override;
    KxErrors::KxErrorT NotifyStateProgress(double percent) override;
    KxErrors::KxErrorT NotifyPlateBedInfo(const StatusMonitorCommonC::EngineAreaC& bed,
                                          StatusMonitorCommonC::OriginT bedOrigin,
                                          StatusMonitorCommonC::OriginT plateOrigin,
                                          StatusMonitorCommonC::OriginT imageOrigin,
                                          double drumRadiusMM, int flags) override;
    KxErrors::KxErrorT NotifyPlateInfo(const StatusMonitorCommonC::EngineAreaC& plate,
                                       double thicknessMM, int positive, double laserPower,
                                       const char* media, const char* calibration) override;
    KxErrors::KxErrorT NotifyImageInfo(const StatusMonitorCommonC::EngineAreaC& image,
                                       double resolution0, double resolution1) override;
    KxErrors::KxErrorT NotifyInfo(KxErrors::KxMessageCodeT code, const char* text) override;
    // The cover monitor's slots: a state change (nothing when hKill is
    // signalled), and whether the exposer or its plate handler waits for the
    // cover to be closed.
    KxErrors::KxErrorT NotifyStateChange(void* hKill, StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT err) override;
    int IsWaitingCoverClosed() const override;

    // Error code sets.
    static int WasNotAnError(KxErrors::KxErrorT err);
    static int WasDeviceStopped(KxErrors::KxErrorT err);
    static int WasDeviceSignalled(KxErrors::KxErrorT err);
    static int IsTimeOut(KxErrors::KxErrorT err);
    // Turns the generic time-out and no-status codes into the device's own.
    static KxErrors::KxErrorT MapError(KxErrors::KxErrorT err, unsigned device);
    static KxErrors::KxErrorT CreateError(OpCodeT op, KxErrors::KxErrorT err);
    static int ProgressState(double percent);

    // CallBackC
    uint64_t GetUserCallBackMagic() const override { return kExposerMagic; }
    const char* MyName() const override { return "KxExposerC"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override;

    virtual KxErrors::KxErrorT ReadCondition(KxHandle hSignal, unsigned long timeOutMS,
                                             SetterstatusBitVectorC& condition,
                                             SetterstatusBitVectorC& mask);

    // The owner may wait on the cold initialisation's call-back.
    KxCallBackC& GetInitialiseEngineCallBack() { return m_InitialiseEngineCallBack; }
    // Diagnostics for tests and tools.
    UserStateT GetUserState() const { return m_UserState.load(); }
    OperateStateT GetOperateState() const { return m_OperateState.load(); }
    KxErrors::KxErrorT GetFirstError() const { return m_FirstError.load(); }
    const ExposeDataC& GetExposeData() const { return m_ExposeData; }
    ZADControlObjectProviderC& GetControlDevices() { return m_ControlDevices; }
    KxEngineStatsC* GetEngineStats() const { return m_pEngineStats.get(); }
    const ExposerCalibrationC& GetEngineCalibration() const { return m_EngineCalibration; }
    double GetSpinnerRevsPerSec() const { return m_Spinner_RevsPerSec; }
    double GetCarriageSpeedMMPerSec() const { return m_CarriageSpeed_MMPerSec; }
    double GetCarriageDistanceMM() const { return m_CarriageDistance_MM; }
    uint32_t GetExposeTimeoutMS() const { return m_ExposeTimeoutMS; }

    // Waits of seconds that tests shorten: the pause between not-ready
    // retries (2000 ms), the traverse slice (2000 ms) and the worker's tick
    // (2000 ms).
    void SetRetryPauseMS(unsigned long ms) { m_RetryPauseMS = ms; }
    void SetTickMS(unsigned long ms) { m_TickMS = ms; }

    static constexpr uint64_t kExposerMagic = 0x4B784578706F7365ull;
    static constexpr uint64_t kLaserCalibrateMagic = 0x4B784C6173436162ull;
    static constexpr uint64_t kOperationTag = 0x4B784F7065726174ull;
    static constexpr uint64_t kUnwindTag = 0x4B78556E77696E64ull;

protected:
    KxErrors::KxErrorT run() override;
    KxErrors::KxErrorT PreLoadComplete(KxErrors::KxErrorT result) override;
    KxErrors::KxErrorT JobComplete(KxErrors::KxErrorT result) override;
    BrakkaVideoC& GetVideo();
    unsigned long GetMinCommandTimeoutMS();
    void IgnoreCoversOpen(int on) { m_bIgnoreCoversOpen = on; }
    void IgnoreStoppedDevices(int on) { m_bIgnoreStoppedDevices = on; }
    void IgnoreSignalledDevices(int on) { m_bIgnoreSignalledDevices = on; }
    KxErrors::KxErrorT SetBlackHoleMode(int on) {
        m_bBlackHoleMode = on;
        return KxErrors::e_NoError;
    }

private:
    class LaserCalibrateC : public KxThreadC, public CallBackC {
    public:
        LaserCalibrateC();
        ~LaserCalibrateC() override;
        KxErrors::KxErrorT run() override;
        uint64_t GetUserCallBackMagic() const override { return kLaserCalibrateMagic; }
        const char* MyName() const override { return "KxThreadC::LaserCalibrateC"; }
        KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override {
            return static_cast<KxErrors::KxErrorT>(error);
        }
        KxExposerC* m_pExposer = nullptr;
    };

    // Ends a failed run (EndExpose(1)) for an error that a device reported
    // on its own thread: the end stops and restarts every device, which
    // that thread cannot wait for (run there, the end would wait on its own
    // thread and hang the engine). Ends that arrive while one is running
    // are performed after it.
    class AbortRunnerC : public KxThreadC {
    public:
        AbortRunnerC();
        ~AbortRunnerC() override;
        KxErrors::KxErrorT run() override;
        // Asks for one more end; starts the thread when it is not running.
        // Nothing once closed.
        void Request();
        // Refuses later requests and waits for the end in progress (the
        // exposer's destructor, before the devices go).
        void Close();
        KxExposerC* m_pExposer = nullptr;

    private:
        std::mutex m_Lock;
        bool m_bPending = false;
        bool m_bRunning = false;
        bool m_bClosed = false;
    };

    // Object and threads.
    void CommonConstruct(StatusMonitorCommonC::StatusNotificationListenerC* status,
                         ProgressListenerC* progress);
    KxErrors::KxErrorT InitialiseExposer(int noTransport, int ignored2, int ignored3,
                                         ErrorListenerC* listener, KxHandle hListenerDied,
                                         int ignored6);
    KxErrors::KxErrorT Operate(OpCodeT op, unsigned long timeOutMS);
    KxErrors::KxErrorT ArmOperation(KxCallBackC& callBack, uint64_t tag, unsigned long semaphoreMS,
                                    unsigned long timeOutMS, const RealSecondsC& start);
    KxErrors::KxErrorT RunOperation(OpCodeT op, bool& sleeping, bool& callBack);
    void PerformCallBack(KxErrors::KxErrorT result);
    void RunTick(bool& sleeping, int& coverState, RealSecondsC& idleSince);
    KxErrors::KxErrorT SetOperateState(OperateStateT state, const char* where);
    bool EndEventSignalled() const;
    // True on the thread of a device that the end of a run stops.
    bool OnDeviceThread() const;

    // Exposure run.
    KxErrors::KxErrorT InitiateExpose();
    // The geometry of the record on this engine and the video's check of
    // it, without touching the engine.
    KxErrors::KxErrorT CheckPage(ExposeDataC& data, MachineTransformC& transform,
                                 ExposeGeometryC& geometry);
    KxErrors::KxErrorT ExposeStep(KxErrors::KxErrorT r);
    KxErrors::KxErrorT Go(unsigned long timeOutMS);
    KxErrors::KxErrorT BallScrewNewExpose();
    KxErrors::KxErrorT Start_BallScrewNewExpose(double velocityMPerS, double startM, double endM,
                                                unsigned long& timeOutMS);
    KxErrors::KxErrorT EndExpose(int bAbort);
    KxErrors::KxErrorT StopDMA();
    KxErrors::KxErrorT AbortDMA();
    KxErrors::KxErrorT WaitForBallScrewAtRHS(unsigned long timeOutMS);
    KxErrors::KxErrorT LoadPlate();
    KxErrors::KxErrorT UnloadPlate(int bForce);
    KxErrors::KxErrorT Start_LoadPlate();
    KxErrors::KxErrorT Start_UnloadPlate();
    KxErrors::KxErrorT ReadProgress(double& percent, int final, KxErrors::KxErrorT& r,
                                    const char* text);

    // Engine operations.
    KxErrors::KxErrorT Start_LaserCalibrate(unsigned long timeOutMS);
    KxErrors::KxErrorT DoCalibrateLaser(unsigned long timeOutMS);
    KxErrors::KxErrorT DoInitialiseEngine(unsigned long timeOutMS);
    KxErrors::KxErrorT InitialiseEngine();
    KxErrors::KxErrorT GetReady();
    KxErrors::KxErrorT PositionCarriage();
    KxErrors::KxErrorT UnwindEngine(int bAbort);
    KxErrors::KxErrorT DoUnwindEngine();
    KxErrors::KxErrorT DoSleepSpinner();
    KxErrors::KxErrorT DoAwakenSpinner();
    KxErrors::KxErrorT StopBusySpinner(const char* where);
    KxErrors::KxErrorT AttachToDevices(int noTransport);
    bool DetachFromDevices();
    KxErrors::KxErrorT GetPixelFrequencyHz(double resolution, double& hz);
    KxErrors::KxErrorT GetRegisterBarDwellTimeMS(unsigned long& ms);
    KxErrors::KxErrorT GetRegisterBarFixingTimeMS(unsigned long& ms);
    KxErrors::KxErrorT WaitForCover(KxHandle* handles, unsigned count, int bWaitOpen,
                                    unsigned long timeOutMS);
    void ReportTemperatures();

    // Errors and notifications.
    void EnableSpontaneousErrors(int bEnable);
    int bIgnoreThisError(KxErrors::KxErrorT err);
    KxErrors::KxErrorT NotifyError(KxErrors::KxErrorT err);
    KxErrors::KxErrorT NotifyLampState(StatusMonitorCommonC::StateT state, KxErrors::KxErrorT err);
    KxErrors::KxErrorT NotifyProgress(double percent);
    int AreListenersAlive();
    KxErrors::KxErrorT SafeReadCondition(KxHandle* handles, unsigned count, unsigned long timeOutMS,
                                         SetterstatusBitVectorC& condition,
                                         SetterstatusBitVectorC& mask);
    KxErrors::KxErrorT LogStats(int bOK);
    KxErrors::KxErrorT LogPlateLoadStats(int bOK);
    KxErrors::KxErrorT LogPlateUnloadStats(int bOK);
    int bWriteToFile();

    // Device commands and waits.
    KxErrors::KxErrorT WaitForAll(unsigned flags);
    KxErrors::KxErrorT WaitForAll(unsigned long timeOutMS, unsigned flags);
    KxErrors::KxErrorT WaitForAll(KxHandle hAbort, unsigned long timeOutMS, unsigned flags,
                                  int bQuiet);
    void ResetCallBacks(unsigned flags);
    KxErrors::KxErrorT Start_BallScrewMetric(int direction, bool bToLimit, unsigned long& timeOutMS,
                                             double velocityMPerS, double distanceM);
    KxErrors::KxErrorT Start_ParkBallScrew(int& bMoving, unsigned long& timeOutMS);
    KxErrors::KxErrorT Start_Spinner(double revsPerSec);
    KxErrors::KxErrorT Start_Laser(double percent);
    KxErrors::KxErrorT Start_Shutter(bool bOpen);
    KxErrors::KxErrorT Start_OffsetTimer();
    KxErrors::KxErrorT IsSpinnerBusy(bool* pbBusy);
    KxErrors::KxErrorT IsBallScrewBusy(bool* pbBusy);

    // The devices of the provider (any may be absent) and the parts of the
    // plant that the provider, plate handler, cover monitor, registration,
    // lamp flasher and thermometers give (ExposerPlant.cpp).
    BallScrewC* BallScrew() const;
    LaserC* Laser() const;
    SpinnerC* Spinner() const;
    ShutterC* Shutter() const;
    OffsetTimerC* OffsetTimer() const;
    BrakkaVideoC* Video() const;
    BrakkaManualRegisterC* ManualRegister() const;
    KxHandle ListenerDied() const { return GethListenerDied(); }
    KxErrors::KxErrorT PlantInitDevices(unsigned flags);
    unsigned PlantDevicesInitialised();
    KxErrors::KxErrorT PlantStopDevices(unsigned flags, unsigned long timeOutMS);
    KxErrors::KxErrorT PlantRestartDevices(unsigned flags, unsigned long timeOutMS);
    void PlantDestroyDevices();
    KxErrors::KxErrorT PlantCreatePlateHandler();
    KxErrors::KxErrorT PlantStartClampMonitor();
    KxErrors::KxErrorT PlantCommandClampMonitor(int on);
    void PlantSetPlateExposed();
    int PlantIsPlateExposed();
    int PlantPlateHandlerWaitingCover() const;
    KxErrors::KxErrorT PlantLoadPlate();
    KxErrors::KxErrorT PlantUnloadPlate(int bForce);
    KxErrors::KxErrorT PlantLampReset();
    KxErrors::KxErrorT PlantLampExposing(int on);
    KxErrors::KxErrorT PlantLampFlash(StatusMonitorCommonC::StateT state, KxErrors::KxErrorT err);
    // False when the lamp flasher's thread could not be stopped.
    bool PlantLampStop();
    static int WasCoverOpened(KxErrors::KxErrorT err);
    int PlantIsCoverStateChanged(KxHandle hEvent, int* closed);
    void PlantCoverSwitchSpontaneousErrors(bool on);
    int PlantCoverMonitorWaiting() const;
    KxErrors::KxErrorT PlantRegistrationSetCalibration();
    KxErrors::KxErrorT PlantIsEdgeRegister(int& edge);
    KxErrors::KxErrorT PlantAdjustOffsetAndGrip();
    KxErrors::KxErrorT PlantForcePark(unsigned long& timeOutMS, int& moving);
    KxErrors::KxErrorT PlantIsAtPlateLoad(int& atLoad);
    unsigned long PlantMaxRetraceTimeoutMS(double maxTravelMM);
    bool PlantHasThermometers() const;

    BuslinkC* m_pTransport;
    ExposeDataC m_ExposeData;
    // The record as StartExpose received it: every attempt of the geometry
    // starts from it.
    ExposeDataC m_JobAsReceived;
    std::unique_ptr<plat::Event> m_hOperateEvtObject;
    KxHandle m_hOperateEvt = nullptr;
    std::unique_ptr<plat::Event> m_hKillEventObject;
    KxHandle m_hKillEvent = nullptr;
    std::unique_ptr<plat::Event> m_hAbortPlateWaitEventObject;
    KxHandle m_hAbortPlateWaitEvent = nullptr;
    std::unique_ptr<plat::Event> m_hAbortEventObject;
    KxHandle m_hAbortEvent = nullptr;
    // Set when the destructor starts: the unwind of its stop does not wait
    // for a cover to be closed.
    plat::Event m_DestroyingEvent{true, false};
    // The cover monitor base is built on this provider before the provider
    // itself is: it only keeps the reference, and reads the cover switch
    // once the provider's Init has made it.
    ZADControlObjectProviderC m_ControlDevices;
    std::atomic<int> m_bBallScrewAtRHS{0};
    int m_bDevicesInitialised = 0;
    int m_bAttachedToDevices = 0;
    // Non-zero while errors of an opened cover are ignored: the number of
    // windows open (the start, the engine initialisation, an unwind).
    std::atomic<int> m_bIgnoreCoversOpen{0};
    std::atomic<int> m_bIgnoreSignalledDevices{0};
    int m_bIgnoreSpinnerBusy = 1;
    std::atomic<int> m_bIgnoreStoppedDevices{0};
    double m_Spinner_RevsPerSec = 200.0;
    double m_CarriageSpeed_MMPerSec = 6.0;
    double m_CarriageDistance_MM = 736.0;
    uint32_t m_RetraceTimeOutMS = 300000;
    uint32_t m_ExposeTimeoutMS = 0;
    std::atomic<KxErrors::KxErrorT> m_FirstError{KxErrors::e_NoError};
    // Since InitialiseExposer: the code with which the page's own check
    // refused the run before the engine was asked for anything (0: none).
    std::atomic<KxErrors::KxErrorT> m_PageRefusal{KxErrors::e_NoError};
    // The failure of the run's last end (EndExpose) itself, before the
    // unwind's (0: none), kept for the stops that find the run ended.
    std::atomic<KxErrors::KxErrorT> m_EndResult{KxErrors::e_NoError};
    KxCallBackC m_BallScrewCallBack;
    KxCallBackC m_ExposeCallBack;
    KxCallBackC m_InitialiseEngineCallBack;
    KxCallBackC m_LaserCallBack;
    KxCallBackC m_LaserCalibrateCallBack;
    KxCallBackC m_OffsetTimerCallBack;
    KxCallBackC m_SetLaserCallBack;
    KxCallBackC m_ShutterCallBack;
    KxCallBackC m_SpinnerCallBack;
    KxCallBackC m_UnwindCallBack;
    KxCallBackC* m_pCallBacks[9] = {};
    mutable KxCriticalSectionC m_CS;
    KxCriticalSectionC m_CSCanDevices;
    // Serialises the starts of laser commands (worker, calibration thread,
    // owner). Not m_CS: a laser completion that ends the run takes m_CS on
    // the laser's thread while the laser holds its own lock.
    KxCriticalSectionC m_CSLaser;
    std::atomic<OperateStateT> m_OperateState{OPERATE_NONE};
    std::atomic<UserStateT> m_UserState{USER_NONE};
    std::atomic<OpCodeT> m_OpCode{NO_OP};
    std::atomic<int> m_bJobComplete{0};
    std::atomic<int> m_bAbort{0};
    int m_bBlackHoleMode = 0;
    std::unique_ptr<KxPlateHandlerC> m_pPlateHandler;
    std::unique_ptr<KxLampFlasherC> m_LampFlasher;
    ExposerCalibrationC m_EngineCalibration;
    std::atomic<StatusMonitorCommonC::StatusNotificationListenerC*> m_pStatusListener{nullptr};
    ProgressListenerC* m_pProgressListener = nullptr;
    int m_bNoTransport = 0;
    LaserCalibrateC m_LaserCalibrate;
    AbortRunnerC m_AbortRunner;
    LaserHistoryC m_LaserHistory;
    std::unique_ptr<KxEngineStatsC> m_pEngineStats;
    CalibrationC::ConfirmErrorListenerC* m_pConfirmErrorListener;
    ZadBeepC m_Beep;
    std::atomic<double> m_LastProgress{0.0};
    unsigned long m_RetryPauseMS = 2000;
    unsigned long m_TickMS = 2000;
};

// Writes the record's own fields, then the base record.
KxLogStreamC& operator<<(KxLogStreamC& log, KxExposerC::ExposeDataC& data);
