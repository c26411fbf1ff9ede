/*
 * Reads the cover bit of the machine's status and answers three questions from it: is a cover
 * open, has that changed since the last call, and has the cover reached a wanted state within a
 * time limit. CoverMonitorC works on a copy of the provider's CoverSwitchC, which does the reading
 * through its reference object and transport. The provider must have made its switch first, or the
 * readings end with e_NullObjectProvided. The last two methods sort error codes that stand for an
 * opened cover.
 */
#include "CoverMonitor.h"

#include "ControlObjectProvider.h"
#include "KxCriticalSection.h"
#include "KxTime.h"
#include "Laser.h"
#include "LogMod.h"
#include "SetterstatusBitVector.h"

using KxErrors::KxErrorT;
using namespace KxErrors;

// On a refusal for a missing object or transport, open keeps the caller's value; once a reading
// was tried it is written whatever the result, so check the result first.
KxErrorT CoverSwitchC::IsCoverOpen(void* hEvent, int& open) {
    if (!m_pReferenceObject || !m_Transport) {
        LogModNS::LogWarning(
            "CoverSwitchC::IsCoverOpen(): ", "NULL == m_pReferenceObject returning",
            KxErrToStr(e_NullObjectProvided));
        return e_NullObjectProvided;
    }
    const SetterstatusBitVectorC mask(SetterstatusBitVectorC::Cover_Open);
    SetterstatusBitVectorC read;
    SetterstatusBitVectorC wanted(mask);
    const KxErrorT r = m_pReferenceObject->ReadCondition(
        hEvent, m_Transport->GetMinCommandTimeoutMS(), read, wanted);
    SetterstatusBitVectorC answer(read);
    // Other status bits may be set in the reply; the mask drops them, so open is non-zero only for
    // Cover_Open. It holds the bit's own value, not necessarily 1.
    answer &= mask;
    open = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(answer)));
    return r;
}

bool CoverSwitchC::EnableSpontaneousErrors(bool on) {
    if (!m_pReferenceObject) {
        LogModNS::LogWarning("CoverSwitchC::EnableSpontaneousErrors(): ",
                             "NULL == m_pReferenceObject returning: false");
        return false;
    }
    return m_pReferenceObject->EnableSpontaneousErrors(on);
}

KxErrorT CoverMonitorC::IsCoverOpen(void* hEvent, int* open) {
    // Asked before the provider made its cover switch, the monitor answers
    // 2100 rather than read through a null switch.
    if (!m_ControlObjectProvider.m_pCoverSwitch || !open) return e_NullObjectProvided;
    CoverSwitchC coverSwitch = *m_ControlObjectProvider.m_pCoverSwitch;
    return coverSwitch.IsCoverOpen(hEvent, *open);
}

// The caller keeps *closed between calls: 1 closed, 0 open, -1 not known. With 1 stored and an
// open cover read, it becomes 0 and the answer is 1.
int CoverMonitorC::IsCoverStateChanged(void* hEvent, int* closed) {
    int open = 0;
    const KxErrorT r = IsCoverOpen(hEvent, &open);
    // A failed reading is no change, but it stores -1, so the next good reading counts as one.
    if (r) {
        *closed = -1;
        return 0;
    }
    const int now = open == 0 ? 1 : 0;
    const int changed = now != *closed ? 1 : 0;
    *closed = now;
    return changed;
}

KxErrorT CoverMonitorC::SafeNotifyStateChange(void* hKillEvent, StatusMonitorCommonC::StateT state,
                                              KxErrorT error) {
    if (hKillEvent &&
        KxEventC::IsEventSignalled(static_cast<KxHandle>(hKillEvent), nullptr, 0, nullptr))
        return e_CoverMonitorSignalled;
    return NotifyStateChange(hKillEvent, state, error);
}

// Polls until the cover is open (bWaitOpen non-zero) or closed. A kill event also ends the wait
// with e_NoError, so a caller that must tell the two apart has to look at the event itself. A
// time-out of 0 takes no reading and ends as timed out; 0xFFFFFFFF sets no limit.
KxErrorT CoverMonitorC::WaitForCover(void** handles, unsigned count, int bWaitOpen,
                                     unsigned long timeOutMS) {
    static const char fn[] = "CoverMonitorC::WaitForCover(): ";
    // The first handle is the kill event that every reading watches: a wait
    // given none is refused instead of reading past the list, and a monitor
    // whose provider has no cover switch yet answers 2100 rather than copy a
    // null switch.
    if (!handles || count == 0) return e_BadCommandLineArguments;
    if (!m_ControlObjectProvider.m_pCoverSwitch) return e_NullObjectProvided;
    CoverSwitchC coverSwitch = *m_ControlObjectProvider.m_pCoverSwitch;
    const RealSecondsC start;
    // Set only while waiting for closed, and cleared on every way out below; a new return must
    // clear it too.
    m_bWaitingCoverClosed = bWaitOpen ? 0 : 1;
    bool seenClosed = false;
    // The handles share one reading period: 500 ms and two handles give 250 ms each.
    const unsigned long slice = m_ReadingPeriodMS / count;
    while (timeOutMS == 0xFFFFFFFFul || (timeOutMS != 0 && start.NextTimeOut(timeOutMS) != 0)) {
        int open = 0;
        const KxErrorT r = coverSwitch.IsCoverOpen(handles[0], open);
        if (r == e_NullObjectProvided) {
            LogModNS::LogWarning(
                fn, "Cover switch is using an invalid object - ignoring cover switch!");
            // A switch without an object counts as closed: a wait for closed can still succeed, a
            // wait for open runs until its time-out or a kill event.
            open = 0;
        } else if (r) {
            m_bWaitingCoverClosed = 0;
            return r;
        }
        if (bWaitOpen) {
            if (open) {
                m_bWaitingCoverClosed = 0;
                return e_NoError;
            }
        } else if (!open) {
            // Two closed readings in a row are needed. Closed, open, closed, closed ends the wait
            // on the fourth.
            if (seenClosed) {
                m_bWaitingCoverClosed = 0;
                return e_NoError;
            }
            seenClosed = true;
        } else {
            seenClosed = false;
            (void)SafeNotifyStateChange(handles[0], StatusMonitorCommonC::WAITING_CLOSE_COVER,
                                        e_NoError);
        }
        for (unsigned i = 0; i < count; ++i) {
            if (handles[i] && KxEventC::IsEventSignalled(static_cast<KxHandle>(handles[i]), nullptr,
                                                         slice, nullptr)) {
                LogModNS::LogWarning(fn, "Kill event signalled so exiting.");
                m_bWaitingCoverClosed = 0;
                return e_NoError;
            }
            // A null handle in the list is never asked about (it names no
            // event); its slice is slept instead, so the round keeps its pace.
            if (!handles[i]) plat::sleep_ms(static_cast<uint32_t>(slice));
        }
    }
    LogModNS::LogError(fn, bWaitOpen ? "timedout waiting for cover open"
                                     : "timedout waiting for cover closed");
    m_bWaitingCoverClosed = 0;
    return e_Phs_TimedOut;
}

// A new error code for an open cover must be added to this list, or it is answered with 0.
int CoverMonitorC::WasCoverOpened(KxErrorT error) {
    switch (error) {
    case e_BallScrew_CoversOpen:
    case e_CrossBar_CoversOpen:
    case e_Laser_CoversOpen:
    case e_PressureRoller_CoversOpen:
    case e_Shutter_CoversOpen:
    case e_Phs_CoverOpen:
    case e_TiltTable_CoversOpen:
        return 1;
    default:
        return 0;
    }
}

int CoverMonitorC::WasTiltTableCoverOpened(KxErrorT error) {
    return error == e_TiltTable_CoversOpen ? 1 : 0;
}
