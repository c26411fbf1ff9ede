#pragma once
// KxLampFlasherC: the engine's two user lamps (the manual register's
// il_UserLamp1 and il_UserLamp2) driven from a thread of its own, so that the
// operator sees the engine's state: lamp 1 steady while idle, lamp 1
// flashing while exposing (1000/1000 ms while data flows, 200/200 ms while
// it waits), lamp 2 flashing after an error once the engine is back at rest.
//
// Callers change the pattern under the critical section and wake the
// thread, which starts on the first wake-up and rewrites both lamps on every
// wake and every phase change; a steady pattern costs no wake-ups. The error
// latch is cleared only by Reset.
//
// Life cycle: the destructor (or stop()) ends the thread, which darkens both
// lamps when it owns them; a later pattern change starts it again. The owner
// destroys the flasher before the provider destroys its manual register.
#include <cstdint>
#include <memory>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxThread.h"
#include "StatusMonitorCommon.h"
#include "platform/sync.h"

class ZADControlObjectProviderC;

class KxLampFlasherC : public KxThreadC {
public:
    enum FlashSequenceT : int32_t {
        LAMP_OFF = 0,
        LAMP_ON = 1,
        LAMP_FLASH = 2,         // follows the flash phase
        LAMP_FLASH_INVERSE = 3, // follows the inverse of the flash phase
    };

    KxLampFlasherC(ZADControlObjectProviderC& provider, int bOwnLamps);
    KxLampFlasherC(const KxLampFlasherC&) = delete;
    KxLampFlasherC& operator=(const KxLampFlasherC&) = delete;
    ~KxLampFlasherC() override;

    KxErrors::KxErrorT Reset();
    KxErrors::KxErrorT SetExposing(int exposing);
    KxErrors::KxErrorT Flash(unsigned long onMS, unsigned long offMS, const FlashSequenceT& lamp1,
                             const FlashSequenceT& lamp2);
    KxErrors::KxErrorT Flash(StatusMonitorCommonC::StateT state, KxErrors::KxErrorT error);
    KxErrors::KxErrorT WakeUp();
    static int IsSteadyState(const FlashSequenceT& sequence);
    static int GetNewLampState(const FlashSequenceT& sequence, int phase);

    KxErrors::KxErrorT run() override;

    // The pattern in force (for diagnostics and tests).
    struct PatternT {
        FlashSequenceT lamp1;
        FlashSequenceT lamp2;
        unsigned long onMS;
        unsigned long offMS;
        int exposing;
        int exposingState;
        int errorLatch;
    };
    KxErrors::KxErrorT GetPattern(PatternT& pattern);

    // The settling wait after a wake-up with a flashing pattern (500 ms).
    void SetSettleMS(unsigned long ms) { m_SettleMS = ms; }

private:
    KxErrors::KxErrorT SetLamps(int phase);

    KxCriticalSectionC m_CS;
    FlashSequenceT m_Lamp1 = LAMP_OFF;
    FlashSequenceT m_Lamp2 = LAMP_OFF;
    unsigned long m_OffMS = 500;
    unsigned long m_OnMS = 500;
    int m_bExposing = 0;
    int m_bExposingState = 0;
    int m_bErrorLatch = 0;
    int m_bOwnLamps;
    std::unique_ptr<plat::Event> m_hWakeUpEvent;
    ZADControlObjectProviderC& m_ControlDevices;
    unsigned long m_SettleMS = 500;
};
