#include "ModeRun.h"

#include <sstream>

#include "KxErrorC.h"
#include "LogMod.h"

using namespace KxErrors;

namespace {
constexpr const char* kRunWhere = "CSerratModePage::RunTest";
constexpr const char* kStateWhere = "CSerratModePage::NotifyStateChange";
constexpr const char* kErrorWhere = "CSerratModePage::Error";
constexpr unsigned long kRetryMS = 100;
constexpr unsigned long kPositionPeriodMS = 1000;
} // namespace

CModeRunC::CModeRunC(ModePageI& page, ModeDevicesI& devices) : m_Page(page), m_Devices(devices) {}

CModeRunC::~CModeRunC() {
    (void)m_Thread.stop();
}

void CModeRunC::Stack(const char* where, KxErrorT code, const std::string& text) {
    (void)KxErrorC::Stack(where, code, text.c_str());
}

KxErrorT CModeRunC::NotifyStateChange(StatusMonitorCommonC::StateT state, KxErrorT error) {
    std::ostringstream text;
    StatusMonitorCommonC::GetEngineStateMessage(text, state);
    if (error) {
        std::ostringstream line;
        line << text.str() << " " << static_cast<long>(error);
        m_Page.Log(" ERROR: ", kStateWhere, line.str().c_str());
        Stack(kStateWhere, error, "");
    } else {
        LogModNS::LogInfo(kStateWhere, text.str().c_str());
    }
    return e_NoError;
}

KxErrorT CModeRunC::Error(const char* where, KxErrorT error, const RealSecondsC&) {
    Stack(kErrorWhere, error, where ? where : "");
    return error;
}

std::string CModeRunC::UpdatePositions() {
    if (!m_bAllocated.load() || !m_Devices.HasBallScrew()) return "";
    std::ostringstream text;
    bool atRight = false, atLeft = false;
    double metres = 0.0;
    if (m_Devices.ReadSwitches(m_Page.EndEvent(), atRight, atLeft) != e_NoError)
        text << "Unknown";
    else if (atRight)
        text << "At Right Switch";
    else if (atLeft)
        text << "At Left Switch";
    else if (m_Devices.GetPosition(metres) != e_NoError)
        text << "Unknown";
    else
        text << "Approx. " << metres << "m from Right Switch";
    m_Page.ShowPosition(text.str());
    return text.str();
}

KxErrorT CModeRunC::ScrewStep(const std::function<KxErrorT(unsigned long&, bool&)>& command) {
    bool moving = true;
    KxErrorT rc = e_NoError;
    for (;;) {
        // Each try may wait up to the whole budget for the call-back to be free.
        rc = m_BallScrewCB.SetWaiting(m_Page.EndEvent(), m_Devices.GetUserCallBackMagic(),
                                      StopAndCallBackWhenStopped, kScrewBudgetMS);
        if (rc) return rc;
        unsigned long timeOut = 0;
        moving = true;
        rc = command(timeOut, moving);
        m_BallScrewCB.SetTimeOut(timeOut);
        if (rc == e_BallScrew_StateMachineNotIdle && !m_Page.Ended()) {
            // A refused start leaves the call-back armed: set idle, so that
            // the next try can arm it again instead of waiting out the budget
            // and failing as busy.
            (void)m_BallScrewCB.SetIdle(0);
            m_Page.Sleep(kRetryMS);
            continue;
        }
        break;
    }
    // A start that failed leaves the call-back armed too: set idle, or the
    // next run could not arm it and would fail as busy.
    if (rc || !moving) (void)m_BallScrewCB.SetIdle(0);
    return rc;
}

KxErrorT CModeRunC::Preamble() {
    if (m_Mode == kUser) return e_NoError;
    if (m_Devices.PositionKnown() == e_NoError) return e_NoError;
    KxErrorT rc = m_BallScrewCB.SetWaiting(m_Page.EndEvent(), m_Devices.GetUserCallBackMagic(),
                                           StopAndCallBackImmediately,
                                           2 * m_Devices.GetMinCommandTimeoutMS());
    if (rc == e_NoError) {
        unsigned long timeOut = 0;
        bool started = false;
        rc = m_Devices.ForcePark(m_Page.EndEvent(), m_BallScrewCB, timeOut, &started, 0);
        if (rc == e_NoError && started) {
            m_BallScrewCB.SetTimeOut(timeOut);
            rc = m_BallScrewCB.WaitForResult();
        } else {
            (void)m_BallScrewCB.SetIdle(0);
        }
    }
    if (rc) (void)NotifyStateChange(static_cast<StatusMonitorCommonC::StateT>(19), rc);
    return rc;
}

KxErrorT CModeRunC::Commands() {
    void* event = m_Page.EndEvent();
    auto park = [&](unsigned long& t, bool& moving) {
        return m_Devices.ForcePark(event, m_BallScrewCB, t, &moving, 3);
    };
    KxErrorT rc = e_NoError;
    switch (m_Mode) {
    case kService:
        rc = m_Devices.LoadPlate(event);
        if (rc == e_NoError)
            rc = ScrewStep(
                [&](unsigned long& t, bool&) { return m_Devices.GotoLimit(m_BallScrewCB, 1, t); });
        break;
    case kShipping:
        rc = m_Devices.LoadPlate(event);
        if (rc == e_NoError) rc = ScrewStep(park);
        break;
    case kUser:
        rc = m_Devices.UnloadPlate(event);
        if (rc == e_NoError) rc = ScrewStep(park);
        break;
    default:
        rc = e_BadCommandLineArguments;
        break;
    }
    return rc;
}

KxErrorT CModeRunC::Run() {
    m_Page.RepeatStatus(0);
    m_bCancel = 0;
    m_Flags = kDefaultFlags;
    KxErrorT rc = m_Devices.Allocate(kDefaultFlags, m_Page.EndEvent(), m_Page, *this, *this);
    if (rc) {
        m_Page.ErrorStatus(kStrFailed);
        Stack(kRunWhere, rc, "Failed to allocate resources.");
        return rc;
    }
    m_bAllocated = true;
    auto release = [&] {
        m_bAllocated = false;
        m_Devices.Release();
    };

    m_Devices.EnableClamp(0);
    if ((rc = m_Thread.start())) {
        m_Page.Log(" ERROR: ", kRunWhere, "Failed to start Update thread.");
        Stack(kRunWhere, rc, "Failed to start Update thread.");
        m_Page.ErrorStatus(kStrFailed);
        release();
        return rc;
    }

    // The cover: OK asks again, Cancel stops the run.
    (void)UpdatePositions();
    m_bCancel = 0;
    if (m_Devices.HasCoverSwitch()) {
        while (!m_bCancel) {
            int open = 0;
            if (m_Devices.IsCoverOpen(m_Page.EndEvent(), open) == e_NoError && !open) break;
            // Once the test has ended the cover is no longer read: with the
            // cover left open after a cancel, the warning would come back for
            // ever and the wait would never end.
            if (m_Page.Ended() || m_Page.Warn(m_Page.Text(kStrCoverWarning))) m_bCancel = 1;
            m_Page.ResetWarning();
        }
    }
    if (m_bCancel) {
        m_Page.ShowText(m_Page.Text(kStrCancelled));
        (void)m_Thread.stop();
        release();
        return kCancelled;
    }

    m_Page.ShowText(m_Page.Text(kStrKnownState));
    if ((rc = Preamble())) {
        (void)m_Thread.stop();
        if (!m_Page.Ended()) {
            m_Page.Log(" ERROR: ", kRunWhere, "Preamble failed.");
            Stack(kRunWhere, rc, "Preamble failed.");
            m_Page.ErrorStatus(kStrFailed);
        } else {
            m_Page.ShowText(m_Page.Text(kStrCancelled));
            LogModNS::LogWarning(kRunWhere, "Preamble cancelled by User.");
            rc = kCancelled;
        }
        release();
        return rc;
    }

    m_Page.Status(kStrTesting);
    m_Page.ShowText(m_Page.Text(m_Mode == kService    ? kStrServicing
                                : m_Mode == kShipping ? kStrShipping
                                                      : kStrRestoring));
    (void)UpdatePositions();

    rc = Commands();
    if (rc == e_NoError) {
        for (;;) {
            KxErrorT result = e_NoError;
            if (m_CrossBarCB.IsWaiting())
                result = m_CrossBarCB.WaitForResult();
            else if (m_BallScrewCB.IsWaiting())
                result = m_BallScrewCB.WaitForResult();
            else
                break;
            if (result) {
                rc = result;
                break;
            }
        }
    }

    if (m_Page.Ended()) {
        (void)m_Devices.StopDevices(m_Flags);
        LogModNS::LogWarning(kRunWhere, "Operation was cancelled by User");
        m_Page.ShowText(m_Page.Text(kStrCancelled));
        rc = e_NoError;
    } else if (rc) {
        (void)m_Devices.StopDevices(m_Flags);
        m_bCancel = 1;
        const std::string text = m_Page.Text(kStrFailed) + KxErrToStr(rc);
        m_Page.ShowText(text);
        Stack(kRunWhere, rc, text);
    } else {
        m_Page.ShowText(m_Page.Text(kStrInState));
    }

    (void)m_Thread.stop();
    (void)UpdatePositions();
    m_Page.RepeatStatus(0);
    release();
    if (m_Page.Ended()) return kCancelled;
    if (rc)
        m_Page.ErrorStatus(kStrFailed);
    else
        m_Page.Status(kStrComplete);
    return rc;
}

KxErrorT CModeRunC::CPositionThread::run() {
    // Mend: a cancel stops the devices at once, before the run's own stop
    // after the waits. The plate handler's wait ends on the cancel but
    // leaves its park command running, and the handler then waits up to 5 s
    // for that command to complete before it returns: with the stop only
    // after the waits, the carriage ran on for those seconds after the
    // cancel, and the handler kept (leaked) the waiter of a command that had
    // not completed.
    bool stopped = false;
    while (!IsEndEventSignalled()) {
        (void)m_Run.UpdatePositions();
        if (!stopped) {
            const KxHandle handles[2] = {GetEndEvent(), m_Run.m_Page.EndEvent()};
            (void)WaitForMultipleObjects(2, handles, 0, kPositionPeriodMS);
            if (m_Run.m_Page.Ended()) {
                (void)m_Run.m_Devices.StopDevices(m_Run.m_Flags);
                stopped = true;
            }
        } else {
            (void)WaitForSingleObject(GetEndEvent(), kPositionPeriodMS);
        }
    }
    return e_NoError;
}
