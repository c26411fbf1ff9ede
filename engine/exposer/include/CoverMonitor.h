#pragma once
// The engine's covers.
//
// CoverSwitchC reads the cover switch, whose bit (Cover_Open) comes with the
// laser's status; it is small and copied by value where it is used.
//
// CoverMonitorC is a base of the exposer and of the plate handlers: it waits
// for the covers to close or open (a reading about once a second; a wait for
// closed needs two closed readings in a row), turns cover readings into
// changes, and tells which error codes mean that a cover was opened. Its
// provider's cover switch exists once the provider's Init has run; callers
// use the cover operations only after that.
//
// m_bWaitingCoverClosed is written by the waiting thread and read by others
// without a lock (a plain flag).
#include <cstdint>

#include "Buslink.h"
#include "KxErrors.h"
#include "StatusMonitorCommon.h"

class LaserC;
class ZADControlObjectProviderC;

class CoverSwitchC {
public:
    CoverSwitchC(BuslinkC& transport, LaserC* const laser)
        : m_Transport(&transport), m_pReferenceObject(laser) {}
    // The form for a provider without a transport: every reading gives 2100.
    explicit CoverSwitchC(LaserC* const laser) : m_Transport(nullptr), m_pReferenceObject(laser) {}

    // open = non-zero while the cover is open; 2100 without a laser (open
    // untouched), else the laser's status read.
    KxErrors::KxErrorT IsCoverOpen(void* hEvent, int& open);
    // Passes the setting to the laser and returns the previous one; false
    // without a laser.
    bool EnableSpontaneousErrors(bool on);

private:
    BuslinkC* m_Transport;
    LaserC* m_pReferenceObject;
};

class CoverMonitorC {
public:
    explicit CoverMonitorC(ZADControlObjectProviderC& provider)
        : m_ControlObjectProvider(provider) {}
    CoverMonitorC(const CoverMonitorC&) = default;
    CoverMonitorC& operator=(const CoverMonitorC&) = delete;
    virtual ~CoverMonitorC() = default;

    virtual int IsWaitingCoverClosed() const { return m_bWaitingCoverClosed; }
    virtual KxErrors::KxErrorT NotifyStateChange(void* hKillEvent,
                                                 StatusMonitorCommonC::StateT state,
                                                 KxErrors::KxErrorT error) = 0;

    // Reads a copy of the provider's cover switch (2100 when the provider has
    // none).
    KxErrors::KxErrorT IsCoverOpen(void* hEvent, int* open);
    // *closed holds the last state seen (1 closed, 0 open, -1 unknown);
    // non-zero when a good reading differs from it. A failed read sets -1 and
    // reports no change.
    int IsCoverStateChanged(void* hEvent, int* closed);
    // 20483 when hKillEvent is signalled, else NotifyStateChange.
    KxErrors::KxErrorT SafeNotifyStateChange(void* hKillEvent, StatusMonitorCommonC::StateT state,
                                             KxErrors::KxErrorT error);
    // handles[0] is also the kill event of the notifications; count >= 1.
    // 0 when the cover reached the state or one of the handles was
    // signalled; 40970 when timeOutMS (0xFFFFFFFF: none) ran out; a reading's
    // error; 2006 for no handles.
    KxErrors::KxErrorT WaitCoverClosed(void** handles, unsigned count, unsigned long timeOutMS) {
        return WaitForCover(handles, count, 0, timeOutMS);
    }
    KxErrors::KxErrorT WaitCoverOpen(void** handles, unsigned count, unsigned long timeOutMS) {
        return WaitForCover(handles, count, 1, timeOutMS);
    }

    static int WasCoverOpened(KxErrors::KxErrorT error);
    static int WasTiltTableCoverOpened(KxErrors::KxErrorT error);

    // The time between two readings of a wait (1000 ms); tests shorten it.
    void SetCoverReadingPeriodMS(unsigned long ms) { m_ReadingPeriodMS = ms ? ms : 1; }
    unsigned long GetCoverReadingPeriodMS() const { return m_ReadingPeriodMS; }

protected:
    KxErrors::KxErrorT WaitForCover(void** handles, unsigned count, int bWaitOpen,
                                    unsigned long timeOutMS);
    ZADControlObjectProviderC& GetCoverProvider() const { return m_ControlObjectProvider; }

    int m_bWaitingCoverClosed = 0;

private:
    ZADControlObjectProviderC& m_ControlObjectProvider;
    unsigned long m_ReadingPeriodMS = 1000;
};
