// KxExposerC: construction and destruction, and what the exposer asks of the
// device provider, the plate handler, the cover monitor, the registration,
// the lamp flasher and the thermometers.
#include "BallScrew.h"
#include "BrakkaManualRegister.h"
#include "BrakkaVideo.h"
#include "ControlObjectProvider.h"
#include "CoverMonitor.h"
#include "EngineStats.h"
#include "ExposerCodes.h"
#include "KxBallScrew.h"
#include "KxExposer.h"
#include "LampFlasher.h"
#include "Laser.h"
#include "LogMod.h"
#include "PlateHandler.h"
#include "PlateRegistration.h"
#include "Shutter.h"
#include "Spinner.h"
#include "Thermometers.h"

using KxErrors::KxErrorT;

KxExposerC::KxExposerC(BuslinkC* transport, CalibrationC::ConfirmErrorListenerC* confirm,
                       StatusMonitorCommonC::StatusNotificationListenerC* status,
                       ProgressListenerC* progress)
    : KxThreadC("ExposerThreadC", nullptr, 60000, 0), CoverMonitorC(m_ControlDevices),
      ErrorReflectorC("KxExposerC", 3, nullptr, nullptr), m_pTransport(transport),
      m_BallScrewCallBack("BallScrewC", 2), m_ExposeCallBack("Expose", 0x10000),
      m_InitialiseEngineCallBack("InitialiseEngine", 0x80000), m_LaserCallBack("LaserC", 16),
      m_LaserCalibrateCallBack("LaserCalibrate", 0x40000),
      m_OffsetTimerCallBack("OffsetTimerC", 2048), m_SetLaserCallBack("SetLaser", 16),
      m_ShutterCallBack("ShutterC", 64), m_SpinnerCallBack("SpinnerC", 128),
      m_UnwindCallBack("Unwind", 0x100000),
      m_LampFlasher(std::make_unique<KxLampFlasherC>(m_ControlDevices, 1)),
      m_EngineCalibration(nullptr), m_pConfirmErrorListener(confirm) {
    (void)m_Beep.SetSounds();
    CommonConstruct(status, progress);
}

KxExposerC::~KxExposerC() {
    static const char* const where = "KxExposerC::~KxExposerC(): ";
    LogModNS::LogInfo(where, "about to call StopExpose()...");
    LogModNS::LogWarning(where, "********* ERROR messages after this point may be due to "
                                "destroying the objects *********");
    m_ExposeData.m_bFailCoverOpen = 1;
    m_JobAsReceived.m_bFailCoverOpen = 1;
    // Mends a destructor that hung while a cover opened after the cold start
    // stayed open: the stop's unwind waited for the cover to be closed, and
    // the stop without limit for the unwind. An open cover now ends the
    // unwind (it goes on with what it can do without the cover closed).
    m_DestroyingEvent.set();
    // Mends a destructor that hung for as long as a cover stayed open: an
    // engine initialisation waiting for the cover to be closed ends only on
    // the owner's listener-died event or the worker's end event, and the stop
    // below waits without limit for the unwind that the worker would run only
    // after it. An owner that goes without setting its event (a test host)
    // waited for the operator. The end event is set first: the start ends as
    // told to die and no unwind is run (it too would wait for the cover).
    if (m_InitialiseEngineCallBack.IsWaiting() && PlantCoverMonitorWaiting()) {
        LogModNS::LogWarning(where, "the engine's start waits for a cover to be closed: ending it");
        (void)NotifyEnd();
    }
    (void)StopExpose(1);
    if (!(m_EngineCalibration.m_SleepTimeHalfMinutes & 0x8000u)) (void)DoSleepSpinner();
    if (m_pPlateHandler && m_pPlateHandler->GetPlateState() == KxPlateHandlerC::EXPOSED) {
        LogModNS::LogInfo(where, "About to signal WAITING_USER_UNLOAD_PLATE");
        NotifyStateChange(m_hKillEvent, StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE,
                          KxErrors::e_NoError);
    }
    LogModNS::LogInfo(where, "StopExpose() returned, about to stop thread...");
    m_AbortRunner.Close();
    (void)m_LaserCalibrate.stop();
    (void)stop();
    LogModNS::LogInfo(where, "Thread stopped OK.");
    DetachFromDevices();
    m_pPlateHandler.reset();
    LogModNS::LogInfo(where, "About to release objects...");
    {
        KxCriticalSectionC::KxCriticalSectionUserC lock(&m_CSCanDevices);
        if (lock.EnterCriticalSection(where, 30000))
            LogModNS::LogInfo(where, "failed to obtain m_CSCanDevices, but will still attempt to "
                                     "destroy Control objects");
        // Mends a use of freed devices: the statistics hold the video
        // device and the lamp flasher's thread lights the lamps through the
        // manual register, so they go before the devices they use rather
        // than after them.
        m_pEngineStats.reset();
        m_LampFlasher.reset();
        (void)m_ControlDevices.DestroyObjects();
        LogModNS::LogInfo(where, "Objects released.");
    }
    // Mends a use of a freed event: the devices were given m_hKillEvent and
    // their threads may still wait on it until DestroyObjects above has
    // ended them, so the events are not closed before the devices go. The
    // handles are cleared here and the event objects themselves go with the
    // members.
    m_hOperateEvt = m_hKillEvent = m_hAbortPlateWaitEvent = m_hAbortEvent = nullptr;
}

BallScrewC* KxExposerC::BallScrew() const {
    return m_ControlDevices.m_pBallScrew;
}
LaserC* KxExposerC::Laser() const {
    return m_ControlDevices.m_pLaser;
}
SpinnerC* KxExposerC::Spinner() const {
    return m_ControlDevices.m_pSpinner;
}
ShutterC* KxExposerC::Shutter() const {
    return m_ControlDevices.m_pShutter;
}
OffsetTimerC* KxExposerC::OffsetTimer() const {
    return m_ControlDevices.m_pOffsetTimer;
}
BrakkaVideoC* KxExposerC::Video() const {
    return m_ControlDevices.m_pVideo;
}
BrakkaManualRegisterC* KxExposerC::ManualRegister() const {
    return m_ControlDevices.m_pRegister;
}

KxErrorT KxExposerC::PlantInitDevices(unsigned flags) {
    if (bWriteToFile()) flags |= 0x80000000u;
    return m_ControlDevices.Init(m_pTransport, flags, m_hKillEvent);
}

unsigned KxExposerC::PlantDevicesInitialised() {
    return m_ControlDevices.DevicesInitialised();
}

KxErrorT KxExposerC::PlantStopDevices(unsigned flags, unsigned long timeOutMS) {
    return m_ControlDevices.StopDevices(static_cast<KxControlObjectProviderC::FlagsT>(flags),
                                        timeOutMS);
}

KxErrorT KxExposerC::PlantRestartDevices(unsigned flags, unsigned long timeOutMS) {
    return m_ControlDevices.RestartDevices(
        m_hKillEvent, static_cast<KxControlObjectProviderC::FlagsT>(flags), timeOutMS);
}

void KxExposerC::PlantDestroyDevices() {
    (void)m_ControlDevices.DestroyObjects();
}

KxErrorT KxExposerC::PlantCreatePlateHandler() {
    // Mends a second plate handler and the leak of the first: an initialise
    // that failed after the handler was made (waiting for the worker) is
    // retried with the devices still uninitialised, and keeps the handler it
    // has.
    if (m_pPlateHandler) return KxErrors::e_NoError;
    m_pPlateHandler.reset(new (std::nothrow) KxBrakkaPlateHandlerC(
        m_ControlDevices, static_cast<ErrorListenerC*>(this), m_hKillEvent,
        static_cast<StatusMonitorCommonC::StatusNotificationListenerC*>(this)));
    if (!m_pPlateHandler) {
        LogModNS::LogError("KxExposerC::InitialiseExposer(): ", "while allocating m_pPlateHandler");
        return KxErrors::e_MemoryAllocationFailed;
    }
    return KxErrors::e_NoError;
}

KxErrorT KxExposerC::PlantStartClampMonitor() {
    if (!m_pPlateHandler) return KxErrors::e_NoError;
    m_pPlateHandler->SetStateNotificationListener(this);
    return m_pPlateHandler->CommandClampMonitor(KxPlateHandlerC::CLAMP_MONITOR_ON);
}

KxErrorT KxExposerC::PlantCommandClampMonitor(int on) {
    if (!m_pPlateHandler) return KxErrors::e_NoError;
    return m_pPlateHandler->CommandClampMonitor(on ? KxPlateHandlerC::CLAMP_MONITOR_ON
                                                   : KxPlateHandlerC::CLAMP_MONITOR_OFF);
}

void KxExposerC::PlantSetPlateExposed() {
    if (m_pPlateHandler) m_pPlateHandler->SetPlateState(KxPlateHandlerC::EXPOSED);
}

int KxExposerC::PlantIsPlateExposed() {
    return m_pPlateHandler && m_pPlateHandler->GetPlateState() == KxPlateHandlerC::EXPOSED;
}

int KxExposerC::PlantPlateHandlerWaitingCover() const {
    return m_pPlateHandler && m_pPlateHandler->IsWaitingCoverClosed();
}

KxErrorT KxExposerC::PlantLoadPlate() {
    if (!m_pPlateHandler) return KxErrors::e_NoError;
    const ExposeDataC& d = m_ExposeData;
    return m_pPlateHandler->LoadPlate(d.m_PlateFastScanSizeM, d.m_PlateSlowScanSizeM,
                                      d.m_PlateThicknessMM, m_hAbortPlateWaitEvent, ListenerDied(),
                                      m_hAbortEvent, d.m_bFailCoverOpen, d.m_bIgnoreUserLoadPlate,
                                      d.m_bAlwaysCycleClamp);
}

KxErrorT KxExposerC::PlantUnloadPlate(int bForce) {
    if (!m_pPlateHandler) return KxErrors::e_NoError;
    const ExposeDataC& d = m_ExposeData;
    return m_pPlateHandler->UnloadPlate(d.m_PlateFastScanSizeM, d.m_PlateThicknessMM, m_hKillEvent,
                                        ListenerDied(), m_hAbortEvent, d.m_bFailCoverOpen,
                                        d.m_bWaitUnload, d.m_bAlwaysCycleClamp, bForce);
}

KxErrorT KxExposerC::PlantLampReset() {
    return m_LampFlasher ? m_LampFlasher->Reset() : KxErrors::e_NoError;
}

KxErrorT KxExposerC::PlantLampExposing(int on) {
    return m_LampFlasher ? m_LampFlasher->SetExposing(on) : KxErrors::e_NoError;
}

KxErrorT KxExposerC::PlantLampFlash(StatusMonitorCommonC::StateT state, KxErrorT err) {
    return m_LampFlasher ? m_LampFlasher->Flash(state, err) : KxErrors::e_NoError;
}

bool KxExposerC::PlantLampStop() {
    return !m_LampFlasher || m_LampFlasher->stop() == KxErrors::e_NoError;
}

int KxExposerC::WasCoverOpened(KxErrorT err) {
    return CoverMonitorC::WasCoverOpened(err);
}

int KxExposerC::PlantIsCoverStateChanged(KxHandle hEvent, int* closed) {
    if (!m_ControlDevices.m_pCoverSwitch) return 0;
    return IsCoverStateChanged(hEvent, closed);
}

void KxExposerC::PlantCoverSwitchSpontaneousErrors(bool on) {
    if (CoverSwitchC* cover = m_ControlDevices.m_pCoverSwitch) cover->EnableSpontaneousErrors(on);
}

int KxExposerC::PlantCoverMonitorWaiting() const {
    return CoverMonitorC::IsWaitingCoverClosed();
}

KxErrorT KxExposerC::WaitForCover(KxHandle* handles, unsigned count, int bWaitOpen,
                                  unsigned long timeOutMS) {
    if (!m_ControlDevices.m_pCoverSwitch) return KxErrors::e_NoError;
    // Mend: a null handle (an owner that gave no listener-died event) is
    // left out of the wait; waited on, it failed every cover wait.
    void* list[8] = {};
    unsigned n = 0;
    for (unsigned i = 0; i < count && n < 8; ++i)
        if (handles[i]) list[n++] = handles[i];
    return CoverMonitorC::WaitForCover(list, n, bWaitOpen, timeOutMS);
}

KxErrorT KxExposerC::PlantRegistrationSetCalibration() {
    KxPlateRegistrationC* registration = m_ControlDevices.m_pPlateRegistration;
    return registration ? registration->SetCalibration(&m_EngineCalibration) : KxErrors::e_NoError;
}

KxErrorT KxExposerC::PlantIsEdgeRegister(int& edge) {
    KxPlateRegistrationC* registration = m_ControlDevices.m_pPlateRegistration;
    // Mend: without a plate registration (an engine driven without its
    // transport) there is nothing to ask; the call went through a null one.
    if (!registration) return KxErrors::e_NoError;
    return registration->IsEdgeRegister(m_hKillEvent, edge, m_ExposeData.m_bIgnoreUnknownLimits);
}

KxErrorT KxExposerC::PlantAdjustOffsetAndGrip() {
    // Without a plate registration (an engine driven without its transport)
    // the measurement would be called on a null device: it is skipped and
    // the offsets stay as they are.
    KxPlateRegistrationC* registration = m_ControlDevices.m_pPlateRegistration;
    if (!registration) return KxErrors::e_NoError;
    auto& p = m_ExposeData.GetPrivateData();
    KxErrorT r = registration->AdjustOffsetMM(
        m_hKillEvent, m_ExposeData.m_PlateSlowScanSizeM * 1000,
        "KxExposerC.ExposeDataC.PrivateData.m_SlowAxisImageOffsetMM", p.m_SlowAxisImageOffsetMM,
        m_ExposeData.m_bIgnoreUnknownLimits);
    if (r) return r;
    return registration->AdjustGripMM(
        m_hKillEvent, m_ExposeData.m_PlateFastScanSizeM * 1000,
        "KxExposerC.ExposeDataC.PrivateData.m_UnimageablePlateAtClampMM",
        p.m_UnimageablePlateAtClampMM, m_ExposeData.m_bIgnoreUnknownLimits);
}

KxErrorT KxExposerC::PlantForcePark(unsigned long& timeOutMS, int& moving) {
    KxBallScrewC* screw = m_ControlDevices.m_pBallScrew;
    moving = 0;
    // A missing device is refused with 2100, not called through a null pointer.
    if (!screw) return KxErrors::e_NullObjectProvided;
    KxErrorT r = m_BallScrewCallBack.SetWaiting(m_hKillEvent, screw->GetUserCallBackMagic(),
                                                StopAndCallBackImmediately, 0xFFFFFFFFul);
    if (r) return r;
    bool started = false;
    timeOutMS = 0; // the ball screw chooses the time-out of the park
    r = screw->ForcePark(m_hKillEvent, m_BallScrewCallBack, timeOutMS, &started,
                         KxBallScrewC::PARK_AWAY);
    moving = started ? 1 : 0;
    if (r == 0 && started)
        m_BallScrewCallBack.SetTimeOut(timeOutMS);
    else
        m_BallScrewCallBack.SetIdle(0);
    return r;
}

KxErrorT KxExposerC::PlantIsAtPlateLoad(int& atLoad) {
    KxBallScrewC* screw = m_ControlDevices.m_pBallScrew;
    // A missing device is refused with 2100, not called through a null pointer.
    if (!screw) return KxErrors::e_NullObjectProvided;
    return screw->IsAtPlateLoad(m_hKillEvent, atLoad);
}

unsigned long KxExposerC::PlantMaxRetraceTimeoutMS(double maxTravelMM) {
    // The ball screw's time-out takes the travel in metres: the calibration's
    // millimetres passed as they are would give a retrace time-out of hours.
    return KxBallScrewC::GetMaxRetraceTimeoutMS(maxTravelMM * 0.001);
}

bool KxExposerC::PlantHasThermometers() const {
    return m_ControlDevices.m_pThermometers;
}

void KxExposerC::ReportTemperatures() {
    if (BasicThermometersC* t = m_ControlDevices.m_pThermometers)
        (void)t->ReportTemperatures(m_hKillEvent);
}
