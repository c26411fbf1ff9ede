/*
 * Runs one ball screw operation at a time and keeps the page's text and progress bar in step with
 * the carriage. Preamble checks that the operation may start and starts the position thread, Run
 * arms the call-back, gives the command and waits for its result, and Postamble stops the thread.
 * Run itself ends the thread once a command has finished, so each run needs its own Preamble for a
 * live position. Poke works without the thread and reads the software version. The device pointer
 * is shared with the position thread and so is atomic; the page's end event turns a run's result
 * into a cancel.
 */
#include "ScrewTest.h"

#include <cmath>
#include <sstream>

#include "KxErrorC.h"
#include "LogMod.h"

using namespace KxErrors;

namespace {
constexpr const char* kRunWhere = "CscrewpagePage::RunTest";
constexpr const char* kPreambleWhere = "CscrewpagePage::PreambleTest(): ";
constexpr const char* kVersionWhere = "CscrewpagePage::ReadObjectVersion";
constexpr unsigned long kRetryMS = 100;
} // namespace

CScrewTestC::CScrewTestC(ScrewPageI& page) : m_Page(page) {}

// Ends the thread while the members it reads through m_Test still exist.
CScrewTestC::~CScrewTestC() {
    (void)m_Thread.stop();
}

void CScrewTestC::SetDevice(ScrewDeviceI* device) {
    m_pDevice.store(device);
}

std::string CScrewTestC::ErrorText(KxErrorT code) {
    return KxErrToStr(code);
}

void CScrewTestC::Stack(const char* where, KxErrorT code, const std::string& text) {
    (void)KxErrorC::Stack(where, code, text.c_str());
}

KxErrorT CScrewTestC::CoverCheck(bool bench) {
    m_Page.ResetWarning();
    ScrewDeviceI* device = GetDevice();
    if (bench || !device || !device->HasCoverSwitch()) return e_NoError;
    for (;;) {
        int open = 0;
        const KxErrorT rc = device->IsCoverOpen(m_Page.EndEvent(), open);
        // A read that fails counts as an open cover: the warning comes up, and OK leads to another
        // read.
        if (rc == e_NoError && !open) return e_NoError;
        // Once the test has ended the cover is no longer read: with the
        // cover left open after a cancel, the warning would come back for
        // ever and the wait would never end.
        if (m_Page.Ended()) return kCancelled;
        if (m_Page.Warn(m_Page.Text(kStrCoverWarning), 0)) {
            // The safety text stays: the position thread writes no more.
            (void)m_Thread.stop();
            m_Page.ShowText(m_Page.Text(kStrSafety));
            m_Page.ResetWarning();
            return kCancelled;
        }
    }
}

KxErrorT CScrewTestC::Preamble(int poke) {
    if (poke) {
        m_Page.Status(kStrTesting);
        return e_NoError;
    }
    ScrewDeviceI* device = GetDevice();
    // Moves, the go-to-position and the position readout need a known position; the two runs to a
    // limit go ahead without one.
    if (m_Operation != kGotoRight && m_Operation != kGotoLeft) {
        m_Page.Sleep(500);
        const KxErrorT known = device ? device->PositionKnown() : e_NullObjectProvided;
        if (known) {
            const std::string notice = m_Page.Text(kStrPositionUnknown);
            (void)m_Page.Warn(notice, 1);
            m_Page.Log(" INFO: ", kPreambleWhere,
                       (m_Page.Text(kStrPreambleFailed) + ", reason: " + ErrorText(known)).c_str());
            Stack(kPreambleWhere, known, notice);
            m_Page.ErrorStatus(kStrFailed);
            return known;
        }
    }
    if (const KxErrorT rc = m_Thread.start()) {
        std::ostringstream text;
        text << m_Page.Text(kStrThreadFailed) << " " << static_cast<long>(rc);
        m_Page.Log(" ERROR: ", kPreambleWhere, text.str().c_str());
        Stack(kPreambleWhere, rc, text.str());
        m_Page.ReleaseObject();
        m_Page.ErrorStatus(kStrFailed);
        return rc;
    }
    m_Page.Status(kStrTesting);
    return e_NoError;
}

KxErrorT CScrewTestC::Postamble() {
    return m_Thread.stop();
}

KxErrorT CScrewTestC::StartOperation(const ScrewSettingsT& settings) {
    // An ended test starts nothing but is no start failure: Run finds the call-back idle, does not
    // wait, and shows the cancelled text.
    if (m_Page.Ended()) return e_NoError;
    ScrewDeviceI* device = GetDevice();
    if (!device) return e_NullObjectProvided;
    unsigned long start = 0;
    std::function<KxErrorT(unsigned long&)> command;
    switch (m_Operation) {
    case kGotoRight:
    case kGotoLeft:
        command = [&](unsigned long& t) { return device->GotoLimit(m_CallBack, m_Operation, t); };
        break;
    case kMoveRight:
    case kMoveLeft:
        (void)device->SetMoveCurrentOffsetPercent(static_cast<double>(settings.offsetPercent));
        // Mend: the ball screw reads the time-out in milliseconds. The
        // edit's seconds passed as they stand lie below the device's own
        // minimum, which the device then takes as the operation's time-out
        // (with a warning), so a move given N seconds would be stopped as
        // timed out after N milliseconds.
        start = static_cast<unsigned long>(settings.timeOutSec) * 1000ul;
        command = [&](unsigned long& t) {
            // kMoveRight is 2 and kMoveLeft 3, so the difference is the device's direction, 0
            // right or 1 left. The edits' mm/s and mm become metres: 40 mm/s is passed as 0.04.
            return device->Move(m_CallBack, m_Operation - kMoveRight, settings.speedMmps * 0.001,
                                settings.distanceMm * 0.001, t);
        };
        break;
    case kGotoPosition:
        command = [&](unsigned long& t) {
            return device->GotoPosition(m_CallBack, settings.positionMm * 0.001, t);
        };
        break;
    case kGetPosition:
        (void)PositionReport(false, true);
        return e_NoError;
    default:
        return e_BadCommandLineArguments;
    }
    // The time-out that counts until the command has returned its own, which SetTimeOut then puts
    // in.
    const unsigned long armMS = 2 * device->GetMinCommandTimeoutMS();
    for (;;) {
        // Armed before the command is given, so a call-back that arrives straight after the start
        // is not missed.
        if (const KxErrorT rc =
                m_CallBack.SetWaiting(m_Page.EndEvent(), device->GetUserCallBackMagic(),
                                      StopAndCallBackWhenStopped, armMS))
            return rc;
        // The command may change its argument, so each try starts again from the wanted value.
        unsigned long timeOut = start;
        const KxErrorT rc = command(timeOut);
        m_CallBack.SetTimeOut(timeOut);
        if (rc == e_NoError) return rc;
        // A refused start leaves the call-back armed: set idle, so that the
        // next try can arm it again instead of waiting out its time-out and
        // failing as busy.
        (void)m_CallBack.SetIdle(0);
        // Only a state machine that is not idle is worth another try; other errors go back to the
        // caller at once. The tries are not counted, so they go on until the screw accepts the
        // command or the test ends.
        if (rc != e_BallScrew_StateMachineNotIdle || m_Page.Ended()) return rc;
        m_Page.Sleep(kRetryMS);
    }
}

void CScrewTestC::StopScrew(ScrewDeviceI* device) {
    if (!device) return;
    (void)device->Stop();
}

KxErrorT CScrewTestC::Run(bool bench) {
    // A cancel at the cover returns before the side is switched, so the next run repeats the same
    // operation. Past this point the side changes even when the run failed or was cancelled.
    if (const KxErrorT rc = CoverCheck(bench)) return rc;
    (void)m_CallBack.SetIdle(0);
    m_Page.ShowText(m_Page.Text(kStrTesting));

    ScrewSettingsT settings;
    if (m_Operation >= kMoveRight && m_Operation <= kGotoPosition) settings = m_Page.ReadSettings();
    KxErrorT result = StartOperation(settings);
    ScrewDeviceI* device = GetDevice();
    if (result) {
        const std::string text = m_Page.Text(kStrInitiateFailed) + ErrorText(result);
        Stack(kRunWhere, kStartFailed, text);
        m_Page.ShowText(text);
    } else {
        if (m_CallBack.IsWaiting()) result = m_CallBack.WaitForResult();
        // The final texts stay: the position thread writes no more.
        (void)m_Thread.stop();
        if (!m_Page.Ended()) {
            if (result) {
                StopScrew(device);
                const std::string text = m_Page.Text(kStrFailed) + ": " + ErrorText(result);
                Stack(kRunWhere, result, text);
                m_Page.ShowText(text);
            } else {
                // The bar follows the final position too: the position
                // thread's last sample may be from before the move ended,
                // and the bar would show a position the carriage left.
                m_Page.Progress(ProgressForPosition(PositionReport(true, true)));
            }
        } else {
            StopScrew(device);
            m_Page.ShowText(m_Page.Text(kStrCancelled));
        }
    }
    // Repeated runs alternate the side.
    switch (m_Operation) {
    case kGotoRight:
        m_Operation = kGotoLeft;
        break;
    case kGotoLeft:
        m_Operation = kGotoRight;
        break;
    case kMoveRight:
        m_Operation = kMoveLeft;
        break;
    case kMoveLeft:
        m_Operation = kMoveRight;
        break;
    default:
        break;
    }
    m_Page.Sleep(100);
    // The end of the test outweighs the result, so a run that failed and was then cancelled is
    // returned as cancelled, and no final status is sent.
    if (m_Page.Ended()) return kCancelled;
    if (result)
        m_Page.ErrorStatus(kStrFailed);
    else
        m_Page.Status(kStrComplete);
    return result;
}

KxErrorT CScrewTestC::Poke() {
    m_Page.Status(kStrReadingEeprom);
    m_Page.Sleep(1000);
    m_Page.ShowText(m_Page.Text(kStrBlank));
    ScrewDeviceI* device = GetDevice();
    unsigned char version = 0;
    const KxErrorT rc =
        device ? device->GetSoftwareVersion(version, m_Page.EndEvent()) : e_NullObjectProvided;
    if (rc) {
        const std::string text =
            m_Page.Text(kStrFailedToLoad) + m_Page.Text(kStrSoftwareRevision) + ErrorText(rc);
        Stack(kVersionWhere, kPokeFailed, text);
        m_Page.ShowText(text);
        m_Page.ErrorStatus(kStrFailed);
        // The device's own code is only in the text; the caller gets 16960 for every cause.
        return kPokeFailed;
    }
    const std::string shown = VersionText(version);
    LogModNS::LogInfo(kVersionWhere, (std::string(device->GetName()) + " " +
                                      m_Page.Text(kStrSoftwareRevision) + "v" + shown)
                                         .c_str());
    m_Page.Status(kStrFirmwareVersion, shown.c_str());
    return e_NoError;
}

double CScrewTestC::PositionReport(bool final, bool show) {
    (void) final;
    ScrewDeviceI* device = GetDevice();
    if (!device) return 0.0;
    (void)device->PositionKnown();
    double metres = 0.0;
    const KxErrorT rc = device->GetPosition(metres);
    // Taken only after the device was read, so a slow read does not hold up the other thread. It
    // keeps the position texts of the position thread and the test thread from being written at
    // once.
    std::lock_guard<std::mutex> hold(m_ShowLock);
    if (rc) {
        if (show) m_Page.ShowText(m_Page.Text(kStrCurrentPosition) + m_Page.Text(kStrUnknown));
        return 0.0;
    }
    if (show) {
        std::ostringstream text;
        text << m_Page.Text(kStrCurrentPosition) << metres << m_Page.Text(kStrFromRight);
        m_Page.ShowText(text.str());
    }
    return metres;
}

int CScrewTestC::ProgressForPosition(double metres) {
    // Adding 0.5 before floor rounds to the nearest percent: 0.3875 m is half of 775 mm, so p is
    // 50 and the bar shows 50. A position below zero gives a negative p, held at 0 for a full bar.
    long p = static_cast<long>(std::floor(metres * 1000.0 / kBarTravelMm * 100.0 + 0.5));
    if (p < 0) p = 0;
    return p < 100 ? static_cast<int>(100 - p) : 0;
}

std::string CScrewTestC::VersionText(unsigned char version) {
    // Both halves are printed in decimal, so 0x1A reads "1.10".
    return std::to_string(version >> 4) + "." + std::to_string(version & 0x0F);
}

KxErrorT CScrewTestC::CPositionThread::run() {
    // The pause in each round is a wait on the end event, so a stop is noticed at once instead of
    // after the full 100 ms between samples.
    while (!IsEndEventSignalled()) {
        const double metres = m_Test.PositionReport(true, true);
        m_Test.m_Page.Progress(ProgressForPosition(metres));
        (void)WaitForSingleObject(GetEndEvent(), 100);
    }
    return e_NoError;
}
