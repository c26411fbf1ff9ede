#pragma once
// BrakkaManualRegisterC: the manual register of a hand-laid plate. A thread
// of its own polls the I/O-ports page, shows each register-pin sensor on the
// indicator beside the pin, and once every pin of one bar has been touched
// for the dwell time switches the plate vacuum on; once the vacuum has held
// the plate for the fixing time the plate counts as registered. The object
// also owns the three user lamps and the vacuum pump output of the page.
//
// Internal states: Initial -> Idle -(switch)-> Primed -(a pin)-> Registering
// -(all pins of the bar)-> Dwell -(dwell time)-> Fixing -(fixing time)->
// Fixed; a lost pin while fixing gives Failed (vacuum stays on); the switch
// returns to Idle from any later state. Broken is never left.
#include <atomic>
#include <cstdint>
#include <ostream>

#include "BrakkaUsb.h"
#include "Buslink.h"
#include "CallBack.h"
#include "KxThread.h"
#include "KxTime.h"

// The time a state was entered, the state and its first-call flag.
class RegisterStateC {
public:
    RegisterStateC() = default;
    explicit RegisterStateC(int state) : m_State(state) {}
    void Restart(int state) {
        m_Time = RealSecondsC();
        m_State = state;
        m_bFirstCall = true;
    }
    RealSecondsC m_Time;
    int m_State = 0;
    bool m_bFirstCall = true;
};
std::ostream& operator<<(std::ostream& os, const RegisterStateC& state);

// An on/off blinker whose phase follows the clock.
class BlinkTimerC {
public:
    // Clamps each period into 20 to 10000 ms.
    void SetPeriods(unsigned long onMS, unsigned long offMS);
    // Starts on (returns the on period) or off (returns the off period).
    unsigned long Start(bool startOn);
    // Whether the blinker is on now, and the ms to its next change.
    bool IsOn(unsigned long& msToChange) const;
    unsigned long GetOnMS() const { return m_OnMS; }
    unsigned long GetOffMS() const { return m_OffMS; }

private:
    RealSecondsC m_Start;
    double m_Origin = 0.0;
    unsigned long m_OnMS = 500;
    unsigned long m_OffMS = 500;
};

class BrakkaManualRegisterC : public CallBackC, public BaseControlObjectC, public KxThreadC {
public:
    enum ExternalStateT : int32_t {
        es_Initial = 0,
        es_Broken,
        es_Idle,
        es_Busy,
        es_FailedRegister,
        es_Fixed,
    };
    enum InternalStateT : int32_t {
        is_Initial = 0,
        is_Broken,
        is_Idle,
        is_Primed,
        is_Registering,
        is_Dwell,
        is_Fixing,
        is_Failed,
        is_Fixed,
    };
    enum IndicatorLampT : int32_t { il_UserLamp1 = 0, il_UserLamp2, il_UserLamp3 };
    static constexpr uint64_t kCallBackMagic = 0x4D414E5245474901ull;

    BrakkaManualRegisterC(BrakkaUsbC& transport, bool monitorCover);
    ~BrakkaManualRegisterC() override;

    ExternalStateT GetState(int& barSelection);
    InternalStateT GetInternalState() const {
        return static_cast<InternalStateT>(m_InternalState.m_State);
    }
    unsigned long SetDwellTimeout(unsigned long ms);
    unsigned long SetFixingTimeout(unsigned long ms);
    void SetBarCentred(int bar, int centred);
    KxErrors::KxErrorT SetIndicator(IndicatorLampT lamp, bool on);
    KxErrors::KxErrorT GetIndicator(IndicatorLampT lamp, bool& on);
    bool IsVacuumOn() const;
    KxErrors::KxErrorT ForceVacuum(const CallBackT& callBack, bool force, bool on);

    int IsReady() const override { return m_InternalState.m_State != is_Initial ? 1 : 0; }
    KxErrors::KxErrorT Stop() override { return KxErrors::e_NoError; }
    uint64_t GetUserCallBackMagic() const override { return kCallBackMagic; }
    const char* MyName() const override { return "ManualRegister"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override {
        return static_cast<KxErrors::KxErrorT>(error);
    }

    KxErrors::KxErrorT run() override;

private:
    friend class ManualRegisterPins;

    void SetState(InternalStateT state);
    bool CallStateMachine();
    bool Idle();
    bool Primed();
    bool Registering();
    bool Dwell();
    bool Fixing();
    bool Failed();
    bool Fixed();
    bool TakePress();
    bool TimedStep(unsigned long timeoutMS, InternalStateT next);

    bool Pin(int index) const { return m_Page.Bit(0, static_cast<unsigned>(index)); }
    bool AnyOn(int bar) const;
    bool AllOn(int bar) const;
    void SetCurrentBarSelection(int bar);
    void SetIndicator(int index, bool on) { m_Page.SetBit(1, static_cast<unsigned>(index), on); }
    void SetAllIndicators(int bar, bool on);
    void ShowSensors(int bar);
    // Each indicator of the bar (2: both) shows its sensor or `value`.
    void ShowSensorsOr(int bar, bool value);
    void BlinkMissingSensors(int bar, bool* missing, bool phase);
    bool SetVacuum(bool on);
    // The user lamps' checks: a known lamp, and the ports page read (held
    // lock).
    static bool KnownLamp(const char* where, IndicatorLampT lamp);
    KxErrors::KxErrorT ReadLampPorts(const char* where);
    void SetWait(unsigned long ms) { m_NextWaitMS = ms; }
    static unsigned long Min100(unsigned long ms) { return ms < 100 ? ms : 100; }

    BrakkaUsbC* m_pTransport;
    bool m_bMonitorCover;
    RegisterStateC m_ExternalState{es_Initial};
    RegisterStateC m_InternalState{is_Initial};
    KxHandle m_hMutex = nullptr;
    KxHandle m_hEvent = nullptr;
    std::atomic<unsigned long> m_DwellTimeoutMS{2000};
    std::atomic<unsigned long> m_FixingTimeoutMS{1000};
    BrakkaUsbStuff::IoPortsPageT m_Page{};
    std::atomic<int> m_BarSelection{2};
    std::atomic<int> m_Centred[2] = {0, 1};
    std::atomic<bool> m_bForceRequest{false};
    std::atomic<bool> m_bForceValue{false};
    bool m_ScratchPins[3] = {false, false, false};
    BlinkTimerC m_Blink;
    unsigned long m_NextWaitMS = 0xFFFFFFFFul;
    bool m_bSwitchLevel = false;
    bool m_bSwitchPressed = false;
    bool m_bCoverKnown = false;
    bool m_bCoverClosed = false;
};

std::ostream& operator<<(std::ostream& os, const BrakkaManualRegisterC::ExternalStateT& v);
std::ostream& operator<<(std::ostream& os, const BrakkaManualRegisterC::InternalStateT& v);
std::ostream& operator<<(std::ostream& os, const BrakkaManualRegisterC::IndicatorLampT& v);
bool Unmap(const char* name, BrakkaManualRegisterC::ExternalStateT& value);
bool Unmap(const char* name, BrakkaManualRegisterC::InternalStateT& value);
bool Unmap(const char* name, BrakkaManualRegisterC::IndicatorLampT& value);

// The vacuum control's door to the manual register.
class BrakkaVacuumC {
public:
    // Restarts the register's thread when it has ended, then forces the
    // vacuum.
    static KxErrors::KxErrorT Set(BrakkaManualRegisterC& reg, const CallBackT& callBack, bool on);
    static bool IsVacuumOn(const BrakkaManualRegisterC& reg) { return reg.IsVacuumOn(); }
};
