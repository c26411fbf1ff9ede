/*
 * Drives two indicator lamps from a worker thread that shares a pattern, two lamp sequences with
 * an on and an off time, with its callers under one critical section. Callers change the pattern
 * and wake the worker, which is started when it is not running. The worker sleeps without limit
 * while both lamps are steady and otherwise flips a phase at each time-out. While the exposing
 * state is set, each wake-up replaces the pattern with a flash whose speed depends on the exposing
 * flag. Errors stay latched until a reset.
 */
#include "LampFlasher.h"

#include "BrakkaManualRegister.h"
#include "ControlObjectProvider.h"
#include "LogMod.h"
#include "platform/error.h"

using KxErrors::KxErrorT;
using namespace KxErrors;

namespace {
constexpr unsigned long kLockTimeOutMS = 1000;
constexpr unsigned long kInfinite = 0xFFFFFFFFul;

// Sets bit 0x20000000 on the system's code, so that 6 becomes 0x20000006. Zero stays e_NoError,
// which run() takes as a reason to carry on.
KxErrorT SystemError() {
    const uint32_t e = plat::last_error();
    return e ? static_cast<KxErrorT>(0x20000000u | e) : e_NoError;
}
} // namespace

KxLampFlasherC::KxLampFlasherC(ZADControlObjectProviderC& provider, int bOwnLamps)
    : KxThreadC("KxLampFlasherC"), m_bOwnLamps(bOwnLamps), m_ControlDevices(provider) {}

KxLampFlasherC::~KxLampFlasherC() {
    // The worker waits on the event, so it has to end before the event is freed.
    stop();
    m_hWakeUpEvent.reset();
}

// This is where the error latch is cleared; the state changes in Flash() can set it but not remove
// it. The section is left before WakeUp(), which enters it again for itself.
KxErrorT KxLampFlasherC::Reset() {
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
        if (const KxErrorT r = user.EnterCriticalSection("KxLampFlasherC::Reset()", kLockTimeOutMS))
            return r;
        m_bExposing = 0;
        m_bExposingState = 0;
        m_bErrorLatch = 0;
        m_Lamp1 = LAMP_ON;
        m_Lamp2 = LAMP_OFF;
        m_OnMS = 500;
        m_OffMS = 500;
    }
    return WakeUp();
}

// The flag shows on the lamps while the exposing state is set: WakeUp() then flashes lamp 1 with
// 1000 ms phases if the flag is non-zero and 200 ms if it is zero.
KxErrorT KxLampFlasherC::SetExposing(int exposing) {
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
        if (const KxErrorT r =
                user.EnterCriticalSection("KxLampFlasherC::SetExposing()", kLockTimeOutMS))
            return r;
        m_bExposing = exposing;
    }
    return WakeUp();
}

// The times are in milliseconds. While the exposing state is set, WakeUp() overwrites this pattern
// at once, so the values given here do not reach the lamps.
KxErrorT KxLampFlasherC::Flash(unsigned long onMS, unsigned long offMS, const FlashSequenceT& lamp1,
                               const FlashSequenceT& lamp2) {
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
        if (const KxErrorT r = user.EnterCriticalSection("KxLampFlasherC::Flash()", kLockTimeOutMS))
            return r;
        m_Lamp1 = lamp1;
        m_Lamp2 = lamp2;
        m_OnMS = onMS;
        m_OffMS = offMS;
    }
    return WakeUp();
}

// Turns a status change into a pattern. Lamp 1 is on and lamp 2 off, except that states 0 and 25
// let lamp 2 flash for a latched error. State 11 begins the exposing state, which lasts until
// state 0, state 25 or Reset(). For example, an error in state 12 is only latched; when state 0
// follows, lamp 2 starts to flash.
KxErrorT KxLampFlasherC::Flash(StatusMonitorCommonC::StateT state, KxErrorT error) {
    FlashSequenceT lamp1 = LAMP_ON, lamp2 = LAMP_OFF;
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
        if (const KxErrorT r =
                user.EnterCriticalSection("KxLampFlasherC::Flash(state)", kLockTimeOutMS))
            return r;
        switch (state) {
        case 0:
        case 25:
            if (m_bErrorLatch) lamp2 = LAMP_FLASH;
            m_bExposingState = 0;
            break;
        case 11:
            m_bExposingState = 1;
            if (error) m_bErrorLatch = 1;
            break;
        case 12:
        case 13:
        case 14:
        case 15:
            if (error) m_bErrorLatch = 1;
            break;
        // Has a case of its own so that it leaves the latch alone; the default case could set it.
        case 37:
            break;
        default:
            if (!m_bErrorLatch)
                m_bErrorLatch =
                    (error != e_NoError || StatusMonitorCommonC::IsErrorState(state)) ? 1 : 0;
            break;
        }
    }
    return Flash(500, 500, lamp1, lamp2);
}

// The section is held from the IsAlive() test through start(), so two callers cannot both find the
// worker dead and start it twice.
KxErrorT KxLampFlasherC::WakeUp() {
    static const char fn[] = "KxLampFlasherC::WakeUp()";
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
    if (const KxErrorT r = user.EnterCriticalSection(fn, kLockTimeOutMS)) return r;
    if (m_bExposingState) {
        m_OnMS = m_OffMS = m_bExposing ? 1000 : 200;
        m_Lamp1 = LAMP_FLASH;
        m_Lamp2 = LAMP_OFF;
    }
    if (!IsAlive()) {
        // The event must exist before start(), as run() waits on it at once. It is kept when an
        // ended worker is started again.
        if (!m_hWakeUpEvent) {
            m_hWakeUpEvent = std::make_unique<plat::Event>(false, false);
        }
        if (GetThread()) KxThreadC::stop(); // an ended run: close it before starting again
        if (const KxErrorT r = start()) return r;
    }
    m_hWakeUpEvent->set();
    return e_NoError;
}

int KxLampFlasherC::IsSteadyState(const FlashSequenceT& sequence) {
    return sequence == LAMP_OFF || sequence == LAMP_ON ? 1 : 0;
}

// In phase 1 LAMP_FLASH is lit and LAMP_FLASH_INVERSE dark, in phase 0 the reverse, so two lamps
// given one each alternate. An unknown sequence is logged and leaves the lamp dark.
int KxLampFlasherC::GetNewLampState(const FlashSequenceT& sequence, int phase) {
    switch (sequence) {
    case LAMP_OFF:
        return 0;
    case LAMP_ON:
        return 1;
    case LAMP_FLASH:
        return phase ? 1 : 0;
    case LAMP_FLASH_INVERSE:
        return phase ? 0 : 1;
    default:
        LogModNS::LogWarning("KxLampFlasherC::GetNewLampState()",
                             "Unrecognised lamp state:", static_cast<int>(sequence));
        return 0;
    }
}

KxErrorT KxLampFlasherC::GetPattern(PatternT& pattern) {
    KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
    if (const KxErrorT r =
            user.EnterCriticalSection("KxLampFlasherC::GetPattern()", kLockTimeOutMS))
        return r;
    // Copied in one go under the section, so the values belong together. The order has to match
    // the fields of PatternT.
    pattern = {m_Lamp1, m_Lamp2, m_OnMS, m_OffMS, m_bExposing, m_bExposingState, m_bErrorLatch};
    return e_NoError;
}

// The sequences are copied under the section and the register is driven after leaving it, so
// callers are not held up by the device.
KxErrorT KxLampFlasherC::SetLamps(int phase) {
    FlashSequenceT lamp1, lamp2;
    {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
        if (const KxErrorT r = user.EnterCriticalSection("KxLampFlasherC::run()", kLockTimeOutMS))
            return r;
        lamp1 = m_Lamp1;
        lamp2 = m_Lamp2;
    }
    BrakkaManualRegisterC* reg = m_ControlDevices.m_pRegister;
    if (!reg) return e_NullObjectProvided;
    if (const KxErrorT r =
            reg->SetIndicator(BrakkaManualRegisterC::il_UserLamp1, GetNewLampState(lamp1, phase)))
        return r;
    return reg->SetIndicator(BrakkaManualRegisterC::il_UserLamp2, GetNewLampState(lamp2, phase));
}

// The time-out of the wait serves as the flash timer: a wake-up re-reads the pattern, a time-out
// flips the phase, and both end by setting the lamps. A worker that owns the lamps lights lamp 1
// at the start and puts both out when the loop ends.
KxErrorT KxLampFlasherC::run() {
    static const char fn[] = "KxLampFlasherC::run()";
    LogModNS::LogThreadStart(fn, __FILE__, __LINE__);
    BrakkaManualRegisterC* reg = m_ControlDevices.m_pRegister;
    if (!reg) {
        LogModNS::LogError(fn, "m_ControlDevices.m_pRegister is NULL!!!! - Thread activated too "
                               "early!");
        return e_NullObjectProvided;
    }
    if (m_bOwnLamps) {
        KxErrorT r = reg->SetIndicator(BrakkaManualRegisterC::il_UserLamp1, true);
        if (!r) r = reg->SetIndicator(BrakkaManualRegisterC::il_UserLamp2, false);
        if (r) return r;
    }
    int phase = 0;
    unsigned long wait = kInfinite;
    KxErrorT result = e_NoError;
    for (;;) {
        const unsigned long w = WaitForSingleObject(m_hWakeUpEvent.get(), wait);
        if (w == plat::kWaitObject0) {
            KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
            // Leaves the loop instead of returning, so that the lamps are still put out below.
            if ((result = user.EnterCriticalSection(fn, kLockTimeOutMS))) break;
            // After a wake-up a flashing pattern holds its present phase for m_SettleMS before the
            // regular times take over. Each further wake-up starts this interval again.
            wait = IsSteadyState(m_Lamp1) && IsSteadyState(m_Lamp2) ? kInfinite : m_SettleMS;
        } else if (w == plat::kWaitTimeout) {
            phase = phase ? 0 : 1;
            KxCriticalSectionC::KxCriticalSectionUserC user(&m_CS);
            if ((result = user.EnterCriticalSection(fn, kLockTimeOutMS))) break;
            // The time belongs to the phase just entered: with 300 ms on and 700 ms off, the flip
            // to phase 1 waits 300 ms and the next one, to phase 0, waits 700 ms.
            wait = phase ? m_OnMS : m_OffMS;
        } else if (w == plat::kWaitObject0 + 1) {
            result = e_Device_ToldToDie;
            break;
        } else {
            // An unexpected wait result ends the worker if the system reports an error. Without
            // one the lamps are set again and the wait is repeated with the same time-out.
            const KxErrorT e = SystemError();
            LogModNS::LogWarning(fn, "Exiting with:", e);
            if (e) {
                result = e;
                break;
            }
        }
        if ((result = SetLamps(phase))) break;
    }
    reg = m_ControlDevices.m_pRegister;
    if (m_bOwnLamps && reg) {
        (void)reg->SetIndicator(BrakkaManualRegisterC::il_UserLamp1, false);
        (void)reg->SetIndicator(BrakkaManualRegisterC::il_UserLamp2, false);
    }
    LogModNS::LogThreadEnd(fn, __FILE__, __LINE__);
    return result;
}
