/*
 * Runs a switch-operated vacuum register as a state machine on its own thread. In each working
 * cycle the thread reads the I/O-ports page into m_Page, picks up switch and cover changes, lets
 * the state handlers edit that image and writes it back once. The handlers go from idle through
 * priming, registering and dwell to fixing, and then to fixed or failed, steered by the sensor
 * pins, time-outs and switch presses. Calls from other threads share m_Page under m_hMutex, and a
 * forced vacuum is left as a request that the thread carries out and answers through the
 * call-back.
 */
#include "BrakkaManualRegister.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "EngineLocks.h"
#include "LogMod.h"
#include "SystemCalls.h"
#include "platform/sync.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
const char* const kWhere = "BrakkaManualRegisterC";

// An entry's position is the enum value it stands for, both when printing and when looking up, so
// the order of these tables must follow the enumerators.
const char* const kExternalNames[] = {"es_Initial", "es_Broken",         "es_Idle",
                                      "es_Busy",    "es_FailedRegister", "es_Fixed"};
const char* const kInternalNames[] = {"is_Initial", "is_Broken",      "is_Idle",
                                      "is_Primed",  "is_Registering", "is_Dwell",
                                      "is_Fixing",  "is_Failed",      "is_Fixed"};
const char* const kLampNames[] = {"il_UserLamp1", "il_UserLamp2", "il_UserLamp3"};

template <std::size_t N>
std::ostream& PrintName(std::ostream& os, const char* const (&names)[N], int value,
                        const char* unknown) {
    // The sign is tested before the cast, since a negative value would turn into a huge index. A
    // value outside the table prints the unknown text followed by the number.
    if (value >= 0 && static_cast<std::size_t>(value) < N) return os << names[value];
    return os << unknown << value;
}

// The match is exact and case-sensitive. When name is null or not in the table, value keeps what
// it held.
template <typename T, std::size_t N>
bool FindName(const char* name, const char* const (&names)[N], T& value) {
    if (!name) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (std::strcmp(name, names[i]) == 0) {
            value = static_cast<T>(i);
            return true;
        }
    return false;
}

BrakkaManualRegisterC::ExternalStateT ExternalFor(int internal) {
    switch (internal) {
    case BrakkaManualRegisterC::is_Initial:
        return BrakkaManualRegisterC::es_Initial;
    case BrakkaManualRegisterC::is_Broken:
        return BrakkaManualRegisterC::es_Broken;
    case BrakkaManualRegisterC::is_Idle:
        return BrakkaManualRegisterC::es_Idle;
    case BrakkaManualRegisterC::is_Failed:
        return BrakkaManualRegisterC::es_FailedRegister;
    case BrakkaManualRegisterC::is_Fixed:
        return BrakkaManualRegisterC::es_Fixed;
    // Primed, Registering, Dwell and Fixing all show as es_Busy to callers, as does a value with
    // no case here. A new internal state therefore reads as busy until it gets its own case.
    default:
        return BrakkaManualRegisterC::es_Busy;
    }
}
} // namespace

std::ostream& operator<<(std::ostream& os, const BrakkaManualRegisterC::ExternalStateT& v) {
    return PrintName(os, kExternalNames, v, "Unknown (BrakkaManualRegisterC::ExternalStateT)");
}
std::ostream& operator<<(std::ostream& os, const BrakkaManualRegisterC::InternalStateT& v) {
    return PrintName(os, kInternalNames, v, "Unknown (BrakkaManualRegisterC::InternalStateT)");
}
std::ostream& operator<<(std::ostream& os, const BrakkaManualRegisterC::IndicatorLampT& v) {
    return PrintName(os, kLampNames, v, "Unknown (BrakkaManualRegisterC::IndicatorLampT)");
}
bool Unmap(const char* name, BrakkaManualRegisterC::ExternalStateT& value) {
    return FindName(name, kExternalNames, value);
}
bool Unmap(const char* name, BrakkaManualRegisterC::InternalStateT& value) {
    return FindName(name, kInternalNames, value);
}
bool Unmap(const char* name, BrakkaManualRegisterC::IndicatorLampT& value) {
    return FindName(name, kLampNames, value);
}

std::ostream& operator<<(std::ostream& os, const RegisterStateC& state) {
    os << "In " << state.m_State << " since " << state.m_Time.Time();
    if (state.m_bFirstCall) os << " FirstCall";
    return os;
}

// --- BlinkTimerC ---------------------------------------------------------------

void BlinkTimerC::SetPeriods(unsigned long onMS, unsigned long offMS) {
    // Each phase is held between 20 and 10000 ms, so a request for 0 gives 20. This also keeps the
    // cycle length that IsOn divides by above zero.
    auto clamp = [](unsigned long ms) { return ms <= 20 ? 20ul : ms >= 10000 ? 10000ul : ms; };
    m_OnMS = clamp(onMS);
    m_OffMS = clamp(offMS);
}

// Returns the length of the first phase in ms. The cycle counts from m_Origin with its lit part
// first.
unsigned long BlinkTimerC::Start(bool startOn) {
    const double now = m_Start.Ago();
    if (startOn) {
        m_Origin = now;
        return m_OnMS;
    }
    // Placing the origin one lit period in the past makes the cycle begin at its dark part. With
    // 222 on and 111 off, IsOn sees position 222 at once, answers false and gives 111 ms to the
    // change.
    m_Origin = now - m_OnMS * 0.001;
    return m_OffMS;
}

// Works out the phase from elapsed time alone, so late or irregular polling does not shift the
// rhythm. With 250 on and 250 off, 600 ms after a lit start the position is 100: lit, with 150 ms
// to the change.
bool BlinkTimerC::IsOn(unsigned long& msToChange) const {
    const double cycle = static_cast<double>(m_OnMS + m_OffMS);
    double ms = std::fmod((m_Start.Ago() - m_Origin) * 1000.0, cycle);
    // fmod keeps the sign of its first operand, so a negative elapsed time is folded back into the
    // cycle before the conversion to unsigned.
    if (ms < 0) ms += cycle;
    const unsigned long at = static_cast<unsigned long>(ms);
    if (at < m_OnMS) {
        msToChange = m_OnMS - at;
        return true;
    }
    msToChange = m_OnMS + m_OffMS - at;
    return false;
}

// --- BrakkaManualRegisterC ---------------------------------------------------

BrakkaManualRegisterC::BrakkaManualRegisterC(BrakkaUsbC& transport, bool monitorCover)
    : CallBackC(), BaseControlObjectC("BrakkaManualRegister", "Sarvenna"),
      KxThreadC("BrakkaManualRegister", nullptr), m_pTransport(&transport),
      m_bMonitorCover(monitorCover) {
    static const char* const where = "BrakkaManualRegisterC::BrakkaManualRegisterC()";
    m_hMutex = CreateMutexA(where, nullptr, false, nullptr);
    m_hEvent = CreateEventA(where, nullptr, false, false, nullptr);
    // Mend: without its event the thread's wait fails at once and the loop
    // spins; without the mutex no page transfer may run. The register is
    // broken and no thread starts.
    if (!m_hMutex || !m_hEvent) {
        m_InternalState.Restart(is_Broken);
        m_ExternalState.Restart(es_Broken);
        return;
    }
    const KxErrorT rc = start();
    if (rc) {
        LogModNS::LogError(where, "KxThreadC::start()", rc);
        m_InternalState.Restart(is_Broken);
        m_ExternalState.Restart(es_Broken);
    }
}

BrakkaManualRegisterC::~BrakkaManualRegisterC() {
    static const char* const where = "BrakkaManualRegisterC::~BrakkaManualRegisterC()";
    // The thread is stopped before the handles are closed, because its loop waits on the event and
    // locks the mutex.
    const KxErrorT rc = stop();
    if (rc) LogModNS::LogError(where, "StopThreads()", rc);
    CloseHandle(where, m_hMutex);
    CloseHandle(where, m_hEvent);
}

// While a force request waits for the thread, the answer is es_Broken and barSelection is left
// untouched; callers must not read that result as a lasting fault.
BrakkaManualRegisterC::ExternalStateT BrakkaManualRegisterC::GetState(int& barSelection) {
    if (m_bForceRequest) {
        LogModNS::LogError("BrakkaManualRegisterC::GetState()", "Vacuum is currently forced");
        return es_Broken;
    }
    barSelection = m_BarSelection;
    return static_cast<ExternalStateT>(m_ExternalState.m_State);
}

unsigned long BrakkaManualRegisterC::SetDwellTimeout(unsigned long ms) {
    LogModNS::LogInfo("BrakkaManualRegisterC::SetDwellTimeout()", "Setting DwellTimeout (ms)", ms);
    // The former time-out is handed back, so a caller can restore it. A dwell already under way
    // follows the new value at its next step, because Dwell loads it on each call.
    return m_DwellTimeoutMS.exchange(ms);
}

unsigned long BrakkaManualRegisterC::SetFixingTimeout(unsigned long ms) {
    LogModNS::LogInfo("BrakkaManualRegisterC::SetFixingTimeout()", "Setting FixingTimeout (ms)",
                      ms);
    return m_FixingTimeoutMS.exchange(ms);
}

// Bar 2 stands for both bars, and a value outside 0 to 2 is ignored without a log entry.
void BrakkaManualRegisterC::SetBarCentred(int bar, int centred) {
    if (bar == 0 || bar == 1) {
        m_Centred[bar] = centred;
    } else if (bar == 2) {
        m_Centred[0] = centred;
        m_Centred[1] = centred;
    }
}

namespace {
// Where the user lamps and the vacuum sit on the I/O-ports page; the third
// lamp is lit by a clear bit.
struct PortBitT {
    unsigned byte;
    unsigned bit;
    // With this set, a 0 bit means on. IsOn and SetOn do the flipping, so code that goes through
    // them deals in lit and unlit and not in bit levels.
    bool onWhenClear;
};
constexpr PortBitT kUserLampBits[] = {{1, 6, false}, {1, 7, false}, {2, 6, true}};
constexpr PortBitT kVacuumBit{2, 7, false};

// For the third lamp a bit of 0 gives false != true, hence lit; for the others the bit is the
// answer as it stands.
bool IsOn(const IoPortsPageT& page, const PortBitT& at) {
    return page.Bit(at.byte, at.bit) != at.onWhenClear;
}
void SetOn(IoPortsPageT& page, const PortBitT& at, bool on) {
    page.SetBit(at.byte, at.bit, on != at.onWhenClear);
}
} // namespace

// Answers from the page image as last read or edited, without asking the device.
bool BrakkaManualRegisterC::IsVacuumOn() const {
    return IsOn(m_Page, kVacuumBit);
}

// Overwrites the whole of m_Page, so the caller must hold m_hMutex; otherwise a cycle of the
// thread could lose its edits.
KxErrorT BrakkaManualRegisterC::ReadLampPorts(const char* where) {
    const KxErrorT rc = m_pTransport->GetIoPortsPage(m_Page);
    if (rc) LogModNS::LogWarning(where, "GetIoPortsPage()", rc);
    return rc;
}

KxErrorT BrakkaManualRegisterC::SetIndicator(IndicatorLampT lamp, bool on) {
    static const char* const where = "BrakkaManualRegisterC::SetIndicator()";
    // The lock spans the read, the edit and the write. The page is transferred whole, so a change
    // made in between by the thread would be undone by the write.
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    KxErrorT rc = ReadLampPorts(where);
    if (rc) return rc;
    // The lamp number indexes kUserLampBits directly, so it has to pass this check first.
    if (!KnownLamp(where, lamp)) return static_cast<KxErrorT>(9498);
    SetOn(m_Page, kUserLampBits[lamp], on);
    if ((rc = m_pTransport->SetIoPortsPage(m_Page)))
        LogModNS::LogError(where, "SetIoPortsPage()", rc);
    return rc;
}

// Reads the page from the device again rather than using the image at hand. The result in on is
// set only when the call returns e_NoError.
KxErrorT BrakkaManualRegisterC::GetIndicator(IndicatorLampT lamp, bool& on) {
    static const char* const where = "BrakkaManualRegisterC::GetIndicator()";
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    const KxErrorT rc = ReadLampPorts(where);
    if (rc) return rc;
    if (!KnownLamp(where, lamp)) return static_cast<KxErrorT>(9498);
    on = IsOn(m_Page, kUserLampBits[lamp]);
    return KxErrors::e_NoError;
}

bool BrakkaManualRegisterC::KnownLamp(const char* where, IndicatorLampT lamp) {
    if (lamp >= il_UserLamp1 && lamp <= il_UserLamp3) return true;
    LogModNS::LogError(where, "Unknown lamp", static_cast<int>(lamp));
    return false;
}

// Records the request and returns; the outcome comes later through the call-back, with the result
// of the page write. The event is not set here, so the thread picks the request up when its
// current wait ends. With force false the state machine runs as usual in that cycle and the
// call-back is still answered.
KxErrorT BrakkaManualRegisterC::ForceVacuum(const CallBackT& callBack, bool force, bool on) {
    const KxErrorT rc = Acceptable(callBack);
    if (rc) return rc;
    KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
    if (!lock.IsGood()) return lock.Refused();
    // A held call-back would be overwritten and its caller never answered;
    // a broken register's thread never runs to answer one.
    if (CallBackIsSet()) return KxErrors::e_Vacuum_AlreadyHaveCallBack;
    if (m_InternalState.m_State == is_Broken) return KxErrors::e_Vacuum_DeviceBroken;
    // Value, call-back and flag are stored under one lock, so the thread's cycle sees them
    // together.
    m_bForceValue = on;
    SetCallBack(callBack);
    m_bForceRequest = force;
    return KxErrors::e_NoError;
}

KxErrorT BrakkaVacuumC::Set(BrakkaManualRegisterC& reg, const CallBackT& callBack, bool on) {
    // ForceVacuum merely leaves a request, so a thread must be running to carry it out and answer
    // the call-back.
    if (!reg.IsAlive()) {
        const KxErrorT rc = reg.start();
        if (rc) return rc;
    }
    return reg.ForceVacuum(callBack, true, on);
}

// --- the thread --------------------------------------------------------------

KxErrorT BrakkaManualRegisterC::run() {
    static const char* const where = "BrakkaManualRegisterC::run()";
    LogModNS::LogThreadStart(where, __FILE__, __LINE__);
    KxErrorT rc = m_pTransport->WaitForTransportReady(GetEndEvent(), kInfinite);
    // Code 33338 passes without a log entry. After any other failure the end event is set, which
    // keeps the main loop below from being entered.
    if (rc && rc != static_cast<KxErrorT>(33338)) {
        LogModNS::LogError(where, "WaitForReady()", rc);
        SetEvent(where, GetEndEvent());
    }
    LogModNS::LogInfo(where, "Starting");
    {
        // The start-up read and write of the page are made under the mutex
        // that guards the page image and every page transfer: the lamp
        // flasher's SetIndicator may already read and write the same page
        // image. A lock that cannot be taken returns here instead of ending
        // the thread (the engine locks' mend), and breaks the machine as a
        // failed start-up transfer does.
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        if (!lock.IsGood()) {
            LogModNS::LogError(where, "Lock not taken", lock.Refused());
            SetState(is_Broken);
            return lock.Refused();
        }
        if ((rc = m_pTransport->GetIoPortsPage(m_Page))) {
            LogModNS::LogError(where, "GetIoPortsPage returned", rc);
            SetState(is_Broken);
            return rc;
        }
        // These are the unlit levels of the three user lamps in kUserLampBits; the third is set
        // because it lights on a clear bit.
        m_Page.SetBit(1, 6, false);
        m_Page.SetBit(1, 7, false);
        m_Page.SetBit(2, 6, true);
        if ((rc = m_pTransport->SetIoPortsPage(m_Page))) {
            LogModNS::LogError(where, "SetIoPortsPage returned", rc);
            SetState(is_Broken);
            return rc;
        }
        SetState(is_Idle);
        SetWait(166);
    }
    while (!IsEndEventSignalled() && m_InternalState.m_State != is_Broken) {
        const unsigned long result = WaitForSingleObject(m_hEvent, m_NextWaitMS);
        if (result == plat::kWaitObject0) {
            if (KxIsValidLevel(6)) LogModNS::LogInfo(where, "Prodded");
        } else if (result == plat::kWaitObject0 + 1) {
            LogModNS::LogInfo(where, "Killed");
            // Goes back to the loop test, which checks the end event; the page is neither read nor
            // written on this wake.
            continue;
        } else if (result != plat::kWaitTimeout) {
            LogModNS::LogError(where, "WaitForSingleObject()", result);
            SetState(is_Broken);
        }
        KX_CRITICAL_SECTION(lock, m_hMutex, kInfinite);
        // A lock that cannot be taken returns here instead of ending the
        // thread (the engine locks' mend); the machine is broken.
        if (!lock.IsGood()) {
            LogModNS::LogError(where, "Lock not taken", lock.Refused());
            SetState(is_Broken);
            continue;
        }
        if ((rc = m_pTransport->GetIoPortsPage(m_Page))) {
            LogModNS::LogWarning(where, "GetIoPortsPage()", rc);
            // A failed read here costs one cycle and is tried again after the next wait, whereas
            // the same failure at start-up breaks the register.
            continue;
        }
        const bool switchLevel = m_Page.Bit(0, 6);
        // A press is the change from low to high, so holding the switch down counts once. It stays
        // latched until TakePress uses it or a forced vacuum-off drops it.
        if (!m_bSwitchLevel && switchLevel) m_bSwitchPressed = true;
        m_bSwitchLevel = switchLevel;
        if (m_bMonitorCover) {
            const bool closed = m_Page.Bit(0, 7);
            // The first cycle merely records where the cover stands, so a cover that is open at
            // start-up is not taken for one that has just opened.
            if (m_bCoverKnown && closed != m_bCoverClosed) {
                if (!closed) {
                    LogModNS::LogInfo(where, "Cover has opened");
                    // Opening the cover abandons whatever state is active, including Fixing and
                    // Fixed, and the vacuum bit goes out with this cycle's page write.
                    SetState(is_Idle);
                    SetVacuum(false);
                } else {
                    LogModNS::LogInfo(where, "Cover has closed");
                }
            }
            m_bCoverKnown = true;
            m_bCoverClosed = closed;
        }
        bool callBackDue = false;
        // A force request takes the place of the state machine for this one cycle.
        if (m_bForceRequest) {
            LogModNS::ReportUntestedOnce([] {}, __FILE__, __LINE__);
            const bool value = m_bForceValue;
            // Forcing off also returns to idle and drops a latched press; otherwise the next cycle
            // could prime the register straight after the forced release.
            if (!value) {
                SetState(is_Idle);
                m_bSwitchPressed = false;
            }
            // SetVacuum returns the former setting, so the warning appears when the force really
            // changes the vacuum bit.
            if (SetVacuum(value) != value)
                LogModNS::LogWarning(where, "Forced vacuum", value ? "true" : "false");
            callBackDue = true;
            m_bForceRequest = false;
        } else {
            // A call-back taken without a forced value (force = false) was never
            // answered, and it blocked every later request with "already have
            // call-back": it is answered after this cycle's page write instead.
            callBackDue = CallBackIsSet();
            const RealSecondsC started;
            // A handler returns true after changing state, so the new state is entered in the same
            // cycle. With the pins of a bar already on, one press can lead from Idle through
            // Primed and Registering to Dwell before the page is written.
            while (true) {
                if (started.Ago() >= 1.0)
                    LogModNS::LogWarning(where, "Spending a long time here!", started.Ago());
                if (!CallStateMachine()) break;
            }
        }
        // One write carries the lamp and vacuum edits of the whole cycle to the device.
        rc = m_pTransport->SetIoPortsPage(m_Page);
        if (rc) LogModNS::LogError(where, "SetIoPortsPage()", rc);
        // Answered after the write, so that the caller learns whether the new setting reached the
        // device. The mutex is still held while the call-back runs.
        if (callBackDue && CallBackIsSet()) DoCallBack(rc);
    }
    LogModNS::LogThreadEnd(where, __FILE__, __LINE__);
    return KxErrors::e_NoError;
}

// Every state change after construction goes through here. Broken is final: later requests are
// refused, and an out-of-range value leads to it as well.
void BrakkaManualRegisterC::SetState(InternalStateT state) {
    static const char* const where = "BrakkaManualRegisterC::SetState()";
    if (m_InternalState.m_State == is_Broken) {
        if (state != is_Broken) {
            std::ostringstream text;
            text << state;
            LogModNS::LogError(where, "We are broken so will ignore", text.str());
        }
        return;
    }
    if (state < is_Initial || state > is_Fixed) {
        LogModNS::LogError(where, "Bad state", static_cast<int>(state));
        state = is_Broken;
    }
    // Restarting also gives the state a new start time, which TimedStep measures from.
    m_InternalState.Restart(state);
    const ExternalStateT external = ExternalFor(state);
    // The external state restarts only when its value changes, so its time under es_Busy runs on
    // from Primed through to Fixing.
    if (external != m_ExternalState.m_State) m_ExternalState.Restart(external);
    std::ostringstream line;
    line << state << ": " << m_Page;
    std::cout << line.str() << std::endl;
    LogModNS::LogInfo(where, line.str().c_str());
}

// Reading a press uses it up. If it stayed latched, the press that takes Idle to Primed would send
// Primed back to Idle in the same cycle when no pin is on, and the loop would not settle.
bool BrakkaManualRegisterC::TakePress() {
    if (!m_bSwitchPressed) return false;
    m_bSwitchPressed = false;
    return true;
}

// Pins 0 to 2 belong to bar 0 and 3 to 5 to bar 1. On a centred bar the first two pins count as
// one sensor: with pin 4 alone on, bar 1 gives false when centred and true when not.
bool BrakkaManualRegisterC::AnyOn(int bar) const {
    if (bar == 0 || bar == 1) {
        const int base = bar * 3;
        if (m_Centred[bar]) return (Pin(base) && Pin(base + 1)) || Pin(base + 2);
        return Pin(base) || Pin(base + 1) || Pin(base + 2);
    }
    if (bar == 2) return AnyOn(0) || AnyOn(1);
    LogModNS::LogError("BrakkaManualRegisterC::AnyOn()", "Bad BarSelection", bar);
    return false;
}

// Centring makes no difference here: a bar needs its three pins, and bar 2 needs all six.
bool BrakkaManualRegisterC::AllOn(int bar) const {
    if (bar == 0 || bar == 1) {
        const int base = bar * 3;
        return Pin(base) && Pin(base + 1) && Pin(base + 2);
    }
    if (bar == 2) return AllOn(0) && AllOn(1);
    LogModNS::LogError("BrakkaManualRegisterC::AllOn()", "Bad BarSelection", bar);
    return false;
}

void BrakkaManualRegisterC::SetCurrentBarSelection(int bar) {
    if (bar < 0 || bar > 2) {
        LogModNS::LogError("BrakkaManualRegisterC::SetCurrentBarSelection()", "Bad BarSelection",
                           bar);
        return;
    }
    m_BarSelection = bar;
}

void BrakkaManualRegisterC::SetAllIndicators(int bar, bool on) {
    // Bar 0 covers indicators 0 to 2, bar 1 covers 3 to 5, and bar 2 covers 0 to 5.
    const int first = bar == 1 ? 3 : 0;
    const int last = bar == 0 ? 3 : 6;
    for (int i = first; i < last; ++i)
        SetIndicator(i, on);
}

void BrakkaManualRegisterC::ShowSensors(int bar) {
    if (bar == 2) {
        ShowSensors(0);
        ShowSensors(1);
        return;
    }
    if (bar != 0 && bar != 1) return;
    const int base = bar * 3;
    for (int i = 0; i < 3; ++i)
        SetIndicator(base + i, Pin(base + i));
    // On a centred bar the first indicator is set a second time, now lit only if both of the first
    // two pins are on. It has to follow the loop, which would otherwise overwrite it.
    if (m_Centred[bar]) SetIndicator(base, Pin(base) && Pin(base + 1));
}

// Nothing in the library calls it: the indicators show what ShowSensors
// shows, lit as well when `value` is set, except the middle indicator of a
// centred bar, which shows its sensor alone.
void BrakkaManualRegisterC::ShowSensorsOr(int bar, bool value) {
    if (bar == 2) {
        ShowSensorsOr(0, value);
        ShowSensorsOr(1, value);
        return;
    }
    if (bar != 0 && bar != 1) return;
    const int base = bar * 3;
    for (int i = 0; i < 3; ++i)
        SetIndicator(base + i, Pin(base + i) || value);
    if (m_Centred[bar]) {
        SetIndicator(base, (Pin(base) && Pin(base + 1)) || value);
        SetIndicator(base + 1, Pin(base + 1));
    }
}

// The array missing must hold three entries and is both read and updated: an entry already true
// keeps blinking even when its pin is on. Bar 2 does nothing here.
void BrakkaManualRegisterC::BlinkMissingSensors(int bar, bool* missing, bool phase) {
    if (bar != 0 && bar != 1) return;
    const int base = bar * 3;
    for (int i = 0; i < 3; ++i) {
        if (missing[i] || !Pin(base + i)) {
            missing[i] = true;
            SetIndicator(base + i, phase);
        } else {
            SetIndicator(base + i, true);
        }
    }
    // On a centred bar the first indicator speaks for the first two pins, so it blinks when either
    // is missing.
    if (m_Centred[bar]) SetIndicator(base, (missing[0] || missing[1]) ? phase : true);
}

// Edits the page image and returns the former setting. The device follows when run writes the
// page, so the caller must be inside a cycle with the mutex held.
bool BrakkaManualRegisterC::SetVacuum(bool on) {
    const bool previous = IsOn(m_Page, kVacuumBit);
    SetOn(m_Page, kVacuumBit, on);
    return previous;
}

// True means that the state has changed and the new one should be called at once; false ends the
// cycle.
bool BrakkaManualRegisterC::CallStateMachine() {
    switch (m_InternalState.m_State) {
    case is_Initial:
    case is_Broken:
        return false;
    case is_Idle:
        return Idle();
    case is_Primed:
        return Primed();
    case is_Registering:
        return Registering();
    case is_Dwell:
        return Dwell();
    case is_Fixing:
        return Fixing();
    case is_Failed:
        return Failed();
    case is_Fixed:
        return Fixed();
    default: {
        std::ostringstream text;
        text << m_InternalState;
        LogModNS::LogError("BrakkaManualRegisterC::CallStateMachine()", "Bad state", text.str());
        return false;
    }
    }
}

bool BrakkaManualRegisterC::Idle() {
    if (m_InternalState.m_bFirstCall) {
        // Each handler clears this flag itself, so the set-up of a state is done once per entry
        // and not on every poll.
        m_InternalState.m_bFirstCall = false;
        SetVacuum(false);
        m_BarSelection = 2;
        SetAllIndicators(2, false);
        SetWait(166);
    }
    if (TakePress()) {
        SetState(is_Primed);
        return true;
    }
    return false;
}

bool BrakkaManualRegisterC::Primed() {
    if (m_InternalState.m_bFirstCall) {
        m_InternalState.m_bFirstCall = false;
        SetVacuum(false);
        m_BarSelection = 2;
        m_Blink.SetPeriods(250, 250);
        m_Blink.Start(true);
        SetAllIndicators(2, true);
    }
    // A press cancels priming only while no pin is on. Otherwise it stays latched, and Registering
    // or a later state acts on it.
    if (!AnyOn(0) && !AnyOn(1)) {
        if (TakePress()) {
            SetState(is_Idle);
            return true;
        }
        unsigned long toChange = 0;
        SetAllIndicators(2, m_Blink.IsOn(toChange));
        SetWait(Min100(toChange));
        return false;
    }
    // Bar 0 wins when both bars have pins on. The choice holds until Primed or Idle is entered
    // again.
    SetCurrentBarSelection(AnyOn(0) ? 0 : 1);
    SetState(is_Registering);
    return true;
}

bool BrakkaManualRegisterC::Registering() {
    const int bar = m_BarSelection;
    if (m_InternalState.m_bFirstCall) {
        m_InternalState.m_bFirstCall = false;
        SetVacuum(false);
        SetAllIndicators(2, false);
        SetWait(100);
    }
    ShowSensors(bar);
    if (AllOn(bar)) {
        SetState(is_Dwell);
        return true;
    }
    // Losing the last pin goes back to Primed, where the other bar can be chosen.
    if (!AnyOn(bar)) {
        SetState(is_Primed);
        return true;
    }
    if (TakePress()) {
        SetState(is_Idle);
        return true;
    }
    return false;
}

// A timed state: on to `next` once the state has lasted `timeoutMS`, back
// to idle on a press, else polled again within 100 ms.
bool BrakkaManualRegisterC::TimedStep(unsigned long timeoutMS, InternalStateT next) {
    // An expired time-out is handled before a press. The press then stays latched, and the next
    // state sees it in the same cycle.
    const unsigned long rest = m_InternalState.m_Time.NextTimeOut(timeoutMS);
    if (rest == 0) {
        SetState(next);
        return true;
    }
    SetWait(Min100(rest));
    if (TakePress()) {
        SetState(is_Idle);
        return true;
    }
    return false;
}

bool BrakkaManualRegisterC::Dwell() {
    const int bar = m_BarSelection;
    if (m_InternalState.m_bFirstCall) {
        m_InternalState.m_bFirstCall = false;
        SetVacuum(false);
    }
    ShowSensors(bar);
    // Going back to Registering and in again restarts the state's clock, so the pins must stay on
    // for the whole dwell time without a break.
    if (!AllOn(bar)) {
        SetState(is_Registering);
        return true;
    }
    return TimedStep(m_DwellTimeoutMS.load(), is_Fixing);
}

bool BrakkaManualRegisterC::Fixing() {
    const int bar = m_BarSelection;
    if (m_InternalState.m_bFirstCall) {
        m_InternalState.m_bFirstCall = false;
        SetVacuum(true);
    }
    // A lost pin leads to Failed with the vacuum left on. When the pins come back, Fixing starts
    // again with its full time-out.
    if (!AllOn(bar)) {
        SetState(is_Failed);
        return true;
    }
    return TimedStep(m_FixingTimeoutMS.load(), is_Fixed);
}

bool BrakkaManualRegisterC::Failed() {
    const int bar = m_BarSelection;
    if (m_InternalState.m_bFirstCall) {
        m_InternalState.m_bFirstCall = false;
        SetWait(100);
        m_Blink.SetPeriods(222, 111);
        // Blinking starts with the dark phase of 111 ms, so the missing pins' indicators go out as
        // soon as the state is entered.
        m_Blink.Start(false);
    }
    if (AllOn(bar)) {
        ShowSensors(bar);
        SetState(is_Fixing);
        return true;
    }
    // The list is rebuilt on each call, so an indicator stops blinking as soon as its pin is back.
    if (bar == 0 || bar == 1) {
        for (int i = 0; i < 3; ++i)
            m_ScratchPins[i] = !Pin(bar * 3 + i);
    }
    unsigned long toChange = 0;
    const bool phase = m_Blink.IsOn(toChange);
    BlinkMissingSensors(bar, m_ScratchPins, phase);
    SetWait(Min100(toChange));
    if (TakePress()) {
        SetState(is_Idle);
        return true;
    }
    return false;
}

// The pins are no longer looked at: the vacuum stays on until a press, an opened cover or a forced
// release.
bool BrakkaManualRegisterC::Fixed() {
    if (m_InternalState.m_bFirstCall) {
        m_InternalState.m_bFirstCall = false;
        SetVacuum(true);
        SetWait(166);
    }
    if (TakePress()) {
        SetState(is_Idle);
        return true;
    }
    return false;
}
