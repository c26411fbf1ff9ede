#pragma once
// Plate handling.
//
// KxPlateHandlerC is the abstract handler: it keeps the plate's state,
// forwards state changes and progress to the status listener (filtering the
// errors the concrete handler ignores) and reflects errors to the owner.
//
// KxBrakkaPlateHandlerC is the handler of the engine whose plates the
// operator lays by hand against the register pins: loading waits, with
// status notifications (24 waiting for the plate, 37 badly registered, 26
// loaded), until a plate is registered and the cover closed; unloading parks
// the carriage at its away end, notifies 25 and waits until the operator has
// opened the cover (the vacuum is released after the cover has been open for
// a while) and taken the plate (state 0).
//
// Plate states: UNKNOWN | UNLOADED | UNLOADED_EXPOSED -> UNEXPOSED (loaded)
// -> EXPOSED (set by the exposer) -> UNLOADED_EXPOSED; UNEXPOSED -> UNLOADED.
// A wait that ends because its kill event was signalled gives 0 (the caller
// tells an abort by the event), and the load or unload goes on to its end
// as after the operator's step: the plate state changes as it would then
// (UNEXPOSED after a load; UNLOADED or UNLOADED_EXPOSED after an unload
// that waits for the operator).
//
// Everything runs on the caller's thread and blocks; the kill event is the
// only way to end the operator waits early.
#include <cstdint>
#include <ostream>

#include "CoverMonitor.h"
#include "ErrorReflector.h"
#include "KxErrors.h"
#include "SetterstatusBitVector.h"
#include "StatusMonitorCommon.h"

class ZADControlObjectProviderC;

class KxPlateHandlerC : public CoverMonitorC,
                        public ErrorReflectorC,
                        public StatusMonitorCommonC::StatusNotificationListenerC {
public:
    enum PlateStateT : int32_t {
        UNKNOWN = 0,
        EXPOSED = 1,
        UNEXPOSED = 2,
        UNLOADED = 3,
        UNLOADED_EXPOSED = 4,
    };
    enum ClampMonitorStateT : int32_t { CLAMP_MONITOR_OFF = 0, CLAMP_MONITOR_ON = 1 };
    // Plate handling actions; -4 (every bit but the lowest two) parks the
    // carriage at its away end.
    enum ActionBitT : int32_t { ACTION_PARK_AWAY = -4 };

    KxPlateHandlerC(ZADControlObjectProviderC& provider, ErrorListenerC* const errorListener,
                    void* hListenerDied,
                    StatusMonitorCommonC::StatusNotificationListenerC* const statusListener);
    KxPlateHandlerC(const KxPlateHandlerC&) = delete;
    KxPlateHandlerC& operator=(const KxPlateHandlerC&) = delete;
    ~KxPlateHandlerC() override = default;

    PlateStateT SetPlateState(PlateStateT state);
    PlateStateT GetPlateState() const { return m_PlateState; }
    int IsPlateExposed() const;
    int IsPlateUnloaded() const;
    KxErrors::KxErrorT
    SetStateNotificationListener(StatusMonitorCommonC::StatusNotificationListenerC* listener);
    void NotifyIgnoreCoversOpen(int ignore) { m_bIgnoreCoversOpen = ignore; }

    // 0 without a notification when hKillEvent is signalled.
    KxErrors::KxErrorT NotifyStateChange(void* hKillEvent, StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT error) override;
    KxErrors::KxErrorT NotifyStateChange(StatusMonitorCommonC::StateT state,
                                         KxErrors::KxErrorT error) override;
    KxErrors::KxErrorT NotifyStateProgress(double progress) override;
    KxErrors::KxErrorT ReflectError(const char* where, KxErrors::KxErrorT error,
                                    const RealSecondsC& time) override;

    virtual KxErrors::KxErrorT LoadPlate(double, double, double, void* hKillEvent,
                                         void* hSecondEvent, void*, int, int bSkipWait, int) = 0;
    virtual KxErrors::KxErrorT UnloadPlate(double, double, void* hKillEvent, void* hSecondEvent,
                                           void*, int, int bWaitForOperator, int, int) = 0;
    virtual KxErrors::KxErrorT CommandClampMonitor(ClampMonitorStateT state) = 0;
    virtual int IgnoreError(KxErrors::KxErrorT error) = 0;

protected:
    ZADControlObjectProviderC& m_Provider;
    int m_bIgnoreCoversOpen = 0;
    StatusMonitorCommonC::StatusNotificationListenerC* m_pStatusListener;
    PlateStateT m_PlateState = UNKNOWN;
};

std::ostream& operator<<(std::ostream& os, const KxPlateHandlerC::PlateStateT& state);

class KxBrakkaPlateHandlerC : public KxPlateHandlerC {
public:
    // The fixed times of the operator waits; tests shorten them.
    struct WaitsT {
        unsigned long pollMS = 1000;      // between two registration polls
        unsigned long sleepMS = 200;      // one pass of the polling loop
        unsigned long coverOpenMS = 1000; // cover open this long releases the vacuum
        unsigned long coverWaitMS = 3000; // one cover wait while loading
        unsigned long vacuumOffMS = 1000; // claim of the vacuum-off waiter
        unsigned long retireMS = 5000;    // late completion of an abandoned command
    };

    KxBrakkaPlateHandlerC(ZADControlObjectProviderC& provider, ErrorListenerC* const errorListener,
                          void* hListenerDied,
                          StatusMonitorCommonC::StatusNotificationListenerC* const statusListener);
    ~KxBrakkaPlateHandlerC() override = default;

    KxErrors::KxErrorT LoadPlate(double, double, double, void* hKillEvent, void* hSecondEvent,
                                 void*, int, int bSkipWait, int) override;
    KxErrors::KxErrorT UnloadPlate(double, double, void* hKillEvent, void* hSecondEvent, void*, int,
                                   int bWaitForOperator, int, int) override;
    KxErrors::KxErrorT PerformAction(void* hKillEvent, void* hSecondEvent, unsigned long timeOutMS,
                                     const ActionBitT& action, int);
    KxErrors::KxErrorT WaitUserLoadPlate(void* hKillEvent, void* hSecondEvent, unsigned long ms);
    KxErrors::KxErrorT WaitUserUnloadPlate(void* hKillEvent, void* hSecondEvent, unsigned long ms);
    KxErrors::KxErrorT WaitForPlateInClamp(void* hKillEvent, int bLoading, unsigned long ms,
                                           int bNotifyWhenDone);
    KxErrors::KxErrorT CommandClampMonitor(ClampMonitorStateT state) override;
    int IgnoreError(KxErrors::KxErrorT error) override;
    ZADControlObjectProviderC& GetControlObjectProvider() { return m_Provider; }
    KxErrors::KxErrorT SafeReadCondition(void** const events, unsigned int count,
                                         unsigned long timeOutMS, SetterstatusBitVectorC& value,
                                         SetterstatusBitVectorC& wanted);

    void EnableBallScrew(int on) { m_bIgnoreBallScrew = on ? 0 : 1; }
    void EnableClamp(int on);
    void EnableArmClamp(int) {}
    void EnableAutoUnloader(int) {}
    void EnableBridge(int) {}
    void EnableCrossBar(int) {}
    void EnableLaser(int) {}
    void EnableOffsetTimer(int) {}
    void EnablePlateHandler(int) {}
    void EnablePressureRoller(int) {}
    void EnablePWS(int) {}
    void EnableShutter(int) {}
    void EnableSpinner(int) {}
    void EnableTiltTable(int) {}
    void EnableVacuum(int) {}
    void EnableUserPlateLoad(int) {}
    void EnableFailBadExpectedPlateSize(int) {}
    void SetWaitUnloaderNotReady(int) {}
    void EnableVacuumSequencer(int, int) {}

    void SetWaits(const WaitsT& waits) { m_Waits = waits; }
    const WaitsT& GetWaits() const { return m_Waits; }

private:
    void ReleaseVacuum(void* hKillEvent);

    int m_bIgnoreBallScrew = 0;
    int m_bClampDisabled = 0;
    WaitsT m_Waits;
};
