/*
 * Guides an operator through loading and unloading a plate: it polls the plate registration and
 * the cover switch, tells a status listener what is being waited for, and parks the ball screw
 * before an unload. The base class keeps the plate state and filters errors on their way to the
 * listener. LoadPlate() and UnloadPlate() both rest on one polling loop, WaitForPlateInClamp(),
 * and move the plate state on after it. Commands that finish through a call-back use a waiter from
 * the heap, which is armed, handed to the command, waited for, set idle and then retired, in that
 * order.
 */
#include "PlateHandler.h"

#include <sstream>
#include <string>

#include "BrakkaUsb.h"
#include "ControlObjectProvider.h"
#include "KxBallScrew.h"
#include "KxCriticalSection.h"
#include "KxTime.h"
#include "LogMod.h"
#include "PlateRegistration.h"
#include "RetiringCallBack.h"
#include "platform/clock.h"

using KxErrors::KxErrorT;
using namespace KxErrors;
using StateT = StatusMonitorCommonC::StateT;

namespace {

constexpr unsigned long kInfinite = 0xFFFFFFFFul;

// A null event counts as not signalled, so the waits also run without a kill event.
bool Signalled(void* event) {
    return event && KxEventC::IsEventSignalled(static_cast<KxHandle>(event), nullptr, 0, nullptr);
}

// Fractions are dropped: 1.2345 s gives 1234 ms.
unsigned long ElapsedMS(const RealSecondsC& since) {
    return static_cast<unsigned long>(since.Ago() * 1000.0);
}

} // namespace

// Frees a waiter once its command can no longer call it. An accepted command may still complete,
// so its completion is awaited for up to ms first. If none comes, the waiter is left allocated on
// purpose, because a late call-back would otherwise run on freed memory. A waiter whose command
// was not accepted is deleted at once.
void RetiringCallBackC::Retire(RetiringCallBackC* waiter, bool commandAccepted, unsigned long ms) {
    if (!waiter) return;
    if (commandAccepted &&
        plat::wait(*waiter->m_Done, static_cast<uint32_t>(ms)) != plat::kWaitObject0) {
        LogModNS::LogWarning("RetiringCallBackC::Retire()",
                             "no completion of an abandoned command - keeping its waiter",
                             waiter->GetName());
        return;
    }
    delete waiter;
}

// --- KxPlateHandlerC ---------------------------------------------------------------

KxPlateHandlerC::KxPlateHandlerC(ZADControlObjectProviderC& provider,
                                 ErrorListenerC* const errorListener, void* hListenerDied,
                                 StatusMonitorCommonC::StatusNotificationListenerC* const listener)
    : CoverMonitorC(provider),
      ErrorReflectorC("KxPlateHandlerC", 10, errorListener, static_cast<KxHandle>(hListenerDied)),
      m_Provider(provider), m_pStatusListener(listener) {}

// Returns the state it replaces, so a caller can compare it or put it back.
KxPlateHandlerC::PlateStateT KxPlateHandlerC::SetPlateState(PlateStateT state) {
    const PlateStateT old = m_PlateState;
    m_PlateState = state;
    return old;
}

// UNLOADED_EXPOSED counts here and in IsPlateUnloaded(), so both can be true together; for UNKNOWN
// both are false.
int KxPlateHandlerC::IsPlateExposed() const {
    const int exposed = m_PlateState == EXPOSED || m_PlateState == UNLOADED_EXPOSED ? 1 : 0;
    LogModNS::LogInfo("KxPlateHandlerC::IsPlateExposed()", exposed ? "TRUE" : "FALSE");
    return exposed;
}

int KxPlateHandlerC::IsPlateUnloaded() const {
    const int unloaded = m_PlateState == UNLOADED || m_PlateState == UNLOADED_EXPOSED ? 1 : 0;
    LogModNS::LogInfo("KxPlateHandlerC::IsPlateUnloaded()", unloaded ? "TRUE" : "FALSE");
    return unloaded;
}

KxErrorT KxPlateHandlerC::SetStateNotificationListener(
    StatusMonitorCommonC::StatusNotificationListenerC* listener) {
    m_pStatusListener = listener;
    return e_NoError;
}

// Once the kill event is signalled the state is dropped and success returned, so a shutdown does
// not look like a failing listener.
KxErrorT KxPlateHandlerC::NotifyStateChange(void* hKillEvent, StateT state, KxErrorT error) {
    if (Signalled(hKillEvent)) {
        LogModNS::LogWarning("KxPlateHandlerC::NotifyStateChange()",
                             "hKillEvent signalled - exiting.");
        return e_NoError;
    }
    return NotifyStateChange(state, error);
}

// An error that is to be ignored is replaced by e_NoError, but the state itself still goes out. An
// opened cover is ignored here while m_bIgnoreCoversOpen is set. The listener's answer becomes the
// result; having no listener is logged and counts as success.
KxErrorT KxPlateHandlerC::NotifyStateChange(StateT state, KxErrorT error) {
    static const char fn[] = "KxPlateHandlerC::NotifyStateChange()";
    if (error && (IgnoreError(error) || (m_bIgnoreCoversOpen && WasCoverOpened(error)))) {
        LogModNS::LogInfoAlways(fn, (std::string("ignoring: ") + KxErrToStr(error)).c_str());
        error = e_NoError;
    }
    if (m_pStatusListener) return m_pStatusListener->NotifyStateChange(state, error);
    std::ostringstream text;
    text << "No listener to receive state change to: " << static_cast<int>(state)
         << " eVal = " << KxErrToStr(error);
    LogModNS::LogInfo(fn, text.str().c_str());
    return e_NoError;
}

KxErrorT KxPlateHandlerC::NotifyStateProgress(double progress) {
    if (m_pStatusListener) return m_pStatusListener->NotifyStateProgress(progress);
    LogModNS::LogInfo("KxPlateHandlerC::NotifyStateProgress()",
                      "No listener to receive state progress: ", progress);
    return e_NoError;
}

// Applies the IgnoreError() test as NotifyStateChange() does, but not the rule for opened covers,
// so a cover error can still reach the error listener from here.
KxErrorT KxPlateHandlerC::ReflectError(const char* where, KxErrorT error,
                                       const RealSecondsC& time) {
    if (IgnoreError(error)) {
        LogModNS::LogInfo("KxPlateHandlerC::ReflectError()", "ignoring: ", KxErrToStr(error));
        return e_NoError;
    }
    return ErrorReflectorC::ReflectError(where, error, time);
}

std::ostream& operator<<(std::ostream& os, const KxPlateHandlerC::PlateStateT& state) {
    switch (state) {
    case KxPlateHandlerC::UNKNOWN:
        return os << "KxPlateHandlerC::UNKNOWN";
    case KxPlateHandlerC::EXPOSED:
        return os << "KxPlateHandlerC::EXPOSED";
    case KxPlateHandlerC::UNEXPOSED:
        return os << "KxPlateHandlerC::UNEXPOSED";
    case KxPlateHandlerC::UNLOADED:
        return os << "KxPlateHandlerC::UNLOADED";
    case KxPlateHandlerC::UNLOADED_EXPOSED:
        return os << "KxPlateHandlerC::UNLOADED_EXPOSED";
    }
    // Reached by a value outside the enumeration, so 17 prints as 0x11. The stream's flags are put
    // back so that the caller's later numbers are not printed in hex.
    const std::ios::fmtflags flags = os.flags();
    os << "illegal plate state: 0x" << std::hex << static_cast<unsigned>(state);
    os.flags(flags);
    return os;
}

// --- KxBrakkaPlateHandlerC -----------------------------------------------------------

KxBrakkaPlateHandlerC::KxBrakkaPlateHandlerC(
    ZADControlObjectProviderC& provider, ErrorListenerC* const errorListener, void* hListenerDied,
    StatusMonitorCommonC::StatusNotificationListenerC* const statusListener)
    : KxPlateHandlerC(provider, errorListener, hListenerDied, statusListener) {}

// The flag is set even when there is no registration device. LoadPlate() reads it to skip its
// clamp check and the request to unload.
void KxBrakkaPlateHandlerC::EnableClamp(int on) {
    if (m_Provider.m_pPlateRegistration) m_Provider.m_pPlateRegistration->EnableClamp(on);
    m_bClampDisabled = on ? 0 : 1;
}

// Accepts either command and does nothing with it, so the waits that switch the monitor on and off
// need no special case for this handler.
KxErrorT KxBrakkaPlateHandlerC::CommandClampMonitor(ClampMonitorStateT) {
    return e_NoError;
}

// Ignores no error, which leaves the opened-cover rule in NotifyStateChange() as the one way an
// error is dropped.
int KxBrakkaPlateHandlerC::IgnoreError(KxErrorT) {
    return 0;
}

// Reports success without reading anything; both vectors keep what the caller put in them.
KxErrorT KxBrakkaPlateHandlerC::SafeReadCondition(void** const, unsigned int, unsigned long,
                                                  SetterstatusBitVectorC&,
                                                  SetterstatusBitVectorC&) {
    return e_NoError;
}

// Ends with the plate state UNEXPOSED, after the operator has removed an old plate if need be and
// loaded a new one. bSkipWait leaves out both waits and sets the state directly. An error on the
// way returns before the state is changed.
KxErrorT KxBrakkaPlateHandlerC::LoadPlate(double, double, double, void* hKillEvent,
                                          void* hSecondEvent, void*, int, int bSkipWait, int) {
    static const char fn[] = "KxBrakkaPlateHandlerC::LoadPlate()";
    int registered = 1, badlyRegistered = 0;
    if (!m_bClampDisabled) {
        KxPlateRegistrationC* registration = m_Provider.m_pPlateRegistration;
        // A missing device is refused with 2100, not called through a null pointer.
        if (!registration) return e_NullObjectProvided;
        // The last argument is 0 for an unexposed plate and 1 otherwise, the same values
        // WaitForPlateInClamp() passes for loading and unloading.
        if (const KxErrorT r = registration->IsPlateInClamp(hKillEvent, registered, badlyRegistered,
                                                            m_PlateState == UNEXPOSED ? 0 : 1))
            return r;
    }
    // A plate in the clamp has to come out if it is exposed or its state is unknown. An unexposed
    // one may stay, and the load wait below is then met by it.
    if (!bSkipWait && !m_bClampDisabled && registered &&
        (m_PlateState == UNKNOWN || m_PlateState == EXPOSED)) {
        std::ostringstream state;
        state << m_PlateState;
        LogModNS::LogInfoAlways(
            fn, ("Requesting User unload plate because plate state is:" + state.str()).c_str());
        if (const KxErrorT r = WaitUserUnloadPlate(hKillEvent, hSecondEvent, kInfinite)) {
            LogModNS::LogWarning(fn,
                                 "exiting because WaitUserUnloadPlate() returned:", KxErrToStr(r));
            return r;
        }
    }
    if (!bSkipWait) {
        if (const KxErrorT r = WaitUserLoadPlate(hKillEvent, hSecondEvent, kInfinite)) return r;
    }
    SetPlateState(UNEXPOSED);
    return e_NoError;
}

// Parks the screw away, announces that the plate can be taken, and waits for its removal if asked
// to. The announcement goes out whatever the park returned.
KxErrorT KxBrakkaPlateHandlerC::UnloadPlate(double, double, void* hKillEvent, void* hSecondEvent,
                                            void*, int first, int bWaitForOperator, int, int) {
    const KxErrorT parked = PerformAction(hKillEvent, hSecondEvent, 0, ACTION_PARK_AWAY, first);
    (void)NotifyStateChange(hKillEvent, StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE, e_NoError);
    // Without a wait the park's result is the answer; with one, the result of the wait is.
    if (!bWaitForOperator) return parked;
    if (const KxErrorT r = WaitUserUnloadPlate(hKillEvent, hSecondEvent, kInfinite)) return r;
    // An exposed plate is remembered as such after it has gone, so IsPlateExposed() still answers
    // yes; any other state becomes plain UNLOADED.
    SetPlateState(m_PlateState == EXPOSED ? UNLOADED_EXPOSED : UNLOADED);
    return e_NoError;
}

// Blocks until the park has ended or its wait has timed out. With m_bIgnoreBallScrew set it
// succeeds without touching the screw, even if there is none.
KxErrorT KxBrakkaPlateHandlerC::PerformAction(void* hKillEvent, void*, unsigned long timeOutMS,
                                              const ActionBitT& action, int) {
    static const char fn[] = "KxBrakkaPlateHandlerC::PerformAction(): ";
    if (action != ACTION_PARK_AWAY)
        LogModNS::LogInfo(fn, "Unsupported action:", static_cast<int>(action));
    if (m_bIgnoreBallScrew) {
        LogModNS::LogInfo(fn, "m_bIgnoreBallScrew is TRUE so faking a good result");
        return e_NoError;
    }
    KxBallScrewC* ballScrew = m_Provider.m_pBallScrew;
    // A missing device is refused with 2100, not called through a null pointer.
    if (!ballScrew) return e_NullObjectProvided;
    // The waiter lives on the heap because it may have to outlast this call, see Retire(). The
    // nothrow form turns a lack of memory into an error code.
    auto* waiter = new (std::nothrow) RetiringCallBackC(fn, 0xFFFFFFFFu);
    if (!waiter) return e_MemoryAllocationFailed;
    bool accepted = false;
    KxErrorT r = waiter->SetWaiting(static_cast<KxHandle>(hKillEvent),
                                    ballScrew->GetUserCallBackMagic(), StopAndCallBackImmediately,
                                    4 * ballScrew->GetBrakkaTransport().GetMinCommandTimeoutMS());
    if (r == e_NoError) {
        // ForcePark() takes the time-out by reference, so what goes to SetTimeOut() afterwards is
        // the value an accepted move left there, not necessarily the caller's.
        unsigned long token = timeOutMS;
        bool moving = false;
        r = ballScrew->ForcePark(hKillEvent, *waiter, token, &moving, KxBallScrewC::PARK_AWAY);
        // A park that asks for a wait is waited for, and the wait's result is
        // the park's: a move refused after the park asked for one leaves the
        // token as it was, and no call-back comes, so the wait ends with its
        // time-out. Only an accepted move can still call the waiter back.
        if (moving) {
            accepted = r == e_NoError;
            waiter->SetTimeOut(token);
            r = waiter->WaitForResult();
        }
        waiter->SetIdle(0);
    }
    // If the screw was parked already, accepted is still false and the waiter is deleted at once.
    // After an accepted move this call may block for up to m_Waits.retireMS more.
    RetiringCallBackC::Retire(waiter, accepted, m_Waits.retireMS);
    return r;
}

// The monitor is commanded on even if the wait failed, and an error from the wait takes precedence
// over one from the monitor.
KxErrorT KxBrakkaPlateHandlerC::WaitUserUnloadPlate(void* hKillEvent, void*, unsigned long ms) {
    const KxErrorT r1 = WaitForPlateInClamp(hKillEvent, 0, ms, 1);
    const KxErrorT r2 = CommandClampMonitor(CLAMP_MONITOR_ON);
    return r1 ? r1 : r2;
}

// Waits for a plate, then for a closed cover, and then checks the plate once more, since it can be
// moved while the cover is open. The loop is left with success just when the plate is found after
// the cover was seen closed.
KxErrorT KxBrakkaPlateHandlerC::WaitUserLoadPlate(void* hKillEvent, void* hSecondEvent,
                                                  unsigned long ms) {
    static const char fn[] = "KxBrakkaPlateHandlerC::WaitUserLoadPlate()";
    if (const KxErrorT r = CommandClampMonitor(CLAMP_MONITOR_ON)) return r;
    const RealSecondsC start;
    bool coverClosed = false;
    int notify = 1;
    for (;;) {
        if (const KxErrorT r = WaitForPlateInClamp(hKillEvent, 1, ms, notify)) return r;
        if (coverClosed) break;
        void* handles[2] = {hKillEvent, hSecondEvent};
        const KxErrorT r = WaitForCover(handles, 2, 0, m_Waits.coverWaitMS);
        // A time-out here only means the cover is still open, so the loop goes round and checks
        // the plate again.
        if (r && r != e_Phs_TimedOut) return r;
        coverClosed = r == e_NoError;
        // Keeps PLATE_LOADED from being repeated while the cover stays open. The first round sends
        // it, later rounds are silent, and the last check after the cover has closed sends it
        // again.
        notify = coverClosed ? 1 : 0;
        // Tested once per round and counted from the start of the call. Each clamp wait is given
        // the full ms again, so the whole can take longer than ms.
        if (ms != kInfinite && ElapsedMS(start) >= ms) {
            LogModNS::LogError(fn, "Timed out waiting for cover closed");
            return e_CommandTimedOut;
        }
    }
    return CommandClampMonitor(CLAMP_MONITOR_OFF);
}

// A best effort that returns nothing: with no vacuum device or no memory it just ends, and the
// unload wait goes on. While it waits for the completion, the polling loop that called it stands
// still.
void KxBrakkaPlateHandlerC::ReleaseVacuum(void* hKillEvent) {
    KxVacuumC* vacuum = m_Provider.m_pVacuum;
    if (!vacuum) return;
    auto* waiter =
        new (std::nothrow) RetiringCallBackC("KxBrakkaPlateHandlerC::VacOff", 0xFFFFFFFFu);
    if (!waiter) return;
    bool accepted = false;
    if (waiter->SetWaiting(static_cast<KxHandle>(hKillEvent), vacuum->GetUserCallBackMagic(),
                           CallBackImmediately, m_Waits.vacuumOffMS) == e_NoError) {
        if (vacuum->Set(*waiter, 0) == e_NoError) {
            accepted = true;
            // Mends an endless wait: a fresh waiter's time-out is infinite,
            // so the wait for the result is bounded (5000 ms by default).
            waiter->SetTimeOut(m_Waits.retireMS);
            (void)waiter->WaitForResult();
        }
        // The waiter is set idle if it was armed, whether or not the vacuum took the command, and
        // before Retire() may delete it.
        waiter->SetIdle(0);
    }
    RetiringCallBackC::Retire(waiter, accepted, m_Waits.retireMS);
}

// Returns when the clamp holds a plate, if bLoading is set, or when it is empty, if not. Three
// timers run side by side: one for the whole wait, one that spaces the device queries, and one for
// how long the cover has been open.
KxErrorT KxBrakkaPlateHandlerC::WaitForPlateInClamp(void* hKillEvent, int bLoading,
                                                    unsigned long ms, int bNotifyWhenDone) {
    static const char fn[] = "KxBrakkaPlateHandlerC::WaitForPlateInClamp()";
    const RealSecondsC whole;
    RealSecondsC poll, cover;
    for (;;) {
        // Ends with e_NoError, so the result alone does not tell a stop from a finished wait; a
        // caller that needs to know looks at hKillEvent.
        if (Signalled(hKillEvent)) {
            LogModNS::LogWarning(fn, "hKillEvent signalled - exiting.");
            return e_NoError;
        }
        // The loop turns every sleepMS but asks the device less often: with a sleep of 100 ms and
        // a poll time of 250 ms, about every third pass does. The timer starts with the call, so a
        // plate already in place is also noticed only after pollMS.
        if (ElapsedMS(poll) >= m_Waits.pollMS) {
            poll = RealSecondsC();
            KxPlateRegistrationC* registration = m_Provider.m_pPlateRegistration;
            // A missing device is refused with 2100, not called through a null pointer.
            if (!registration) return e_NullObjectProvided;
            int registered = 0, badlyRegistered = 0;
            if (const KxErrorT r = registration->IsPlateInClamp(hKillEvent, registered,
                                                                badlyRegistered, bLoading ? 0 : 1))
                return r;
            // The states are sent; what the listener answers does not
            // change the wait.
            if (bLoading && registered) {
                // The flag governs PLATE_LOADED alone; the waiting states and ENGINE_READY are
                // sent regardless of it.
                if (bNotifyWhenDone)
                    (void)NotifyStateChange(hKillEvent, StatusMonitorCommonC::PLATE_LOADED,
                                            e_NoError);
                return e_NoError;
            }
            // A badly registered plate does not end the wait. It is reported in place of the
            // waiting state, at each query, until the plate sits right or is taken out.
            if (bLoading) {
                (void)NotifyStateChange(hKillEvent,
                                        badlyRegistered
                                            ? StatusMonitorCommonC::PLATE_BAD_REGISTER
                                            : StatusMonitorCommonC::WAITING_USER_LOAD_PLATE,
                                        e_NoError);
            } else if (!registered) {
                (void)NotifyStateChange(hKillEvent, StatusMonitorCommonC::ENGINE_READY, e_NoError);
                return e_NoError;
            } else {
                LogModNS::LogInfo(fn, "About to signal WAITING_USER_UNLOAD_PLATE");
                (void)NotifyStateChange(hKillEvent, StatusMonitorCommonC::WAITING_USER_UNLOAD_PLATE,
                                        e_NoError);
            }
        }
        // Applies to unloading alone. Without a cover switch open stays 0, so the vacuum is not
        // released from here.
        if (!bLoading) {
            int open = 0;
            if (m_Provider.m_pCoverSwitch) {
                CoverSwitchC coverSwitch = *m_Provider.m_pCoverSwitch;
                (void)coverSwitch.IsCoverOpen(hKillEvent, open);
            }
            // A closed cover restarts the timer, so it measures one unbroken opening: open for
            // 1500 ms, closed, and open again counts from zero. Once coverOpenMS is reached the
            // release is repeated on each pass for as long as the cover stays open.
            if (!open)
                cover = RealSecondsC();
            else if (ElapsedMS(cover) >= m_Waits.coverOpenMS)
                ReleaseVacuum(hKillEvent);
        }
        plat::sleep_ms(static_cast<uint32_t>(m_Waits.sleepMS));
        // Tested at the end of a pass, so even a limit of 0 gets one pass, and a plate change
        // found in the same pass wins over the time-out.
        if (ms != kInfinite && ElapsedMS(whole) >= ms) {
            LogModNS::LogError(fn, bLoading ? "timed out waiting for operator to load plate."
                                            : "timed out waiting for operator to unload plate.");
            return e_Phs_Operator_Action_TimedOut;
        }
    }
}
