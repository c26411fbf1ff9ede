/*
 * Takes the console through its shutdown in stages: ask, wait for the active processes, end them,
 * wait for the engine to end, close the window. Quit and Abort start the sequence and Tick moves
 * it on, passing through several stages in one call where nothing has to be waited for and
 * starting the timer again where something has. EngineAborted and EngineDied join from the
 * engine's side. status_ holds the stage, and Destroy is the common end of these paths.
 */
#include "sguiapp/QuitSequence.h"

#include "sgui/ConsoleLog.h"

#define QLOG(...) sgui::QuitLog(__FILE__, __LINE__, __VA_ARGS__)

namespace sguiapp {

const char* QuitStatusName(int status) {
    switch (status) {
    case QS_NOT_QUIT:
        return "QS_NOT_QUIT";
    case QS_ASK_QUIT:
        return "QS_ASK_QUIT";
    case QS_WAIT_QUIT:
        return "QS_WAIT_QUIT";
    case QS_START_QUIT:
        return "QS_START_QUIT";
    case QS_WAIT_ENGINE_DIE:
        return "QS_WAIT_ENGINE_DIE";
    default:
        return "unknown";
    }
}

void QuitSequence::SetStatus(int status) {
    status_ = status;
    QLOG("Setting QuitStatus to %s", QuitStatusName(status));
}

// Several paths end here, and a second call does nothing, so the host is told to close its window
// once.
void QuitSequence::Destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    host_.DestroyWindow();
}

void QuitSequence::Quit(bool engine_active, bool& suspend_pending) {
    sgui::DebugLog("QUIT\n");
    // Mends a re-entry. The disabled window still takes a close (from its
    // title bar, or asked for by another program), which arrives here as a
    // Quit: starting again would suspend the engine a second time, put a
    // quit that already ended the jobs back to asking, and let a No there
    // clear QuitRequested after the jobs were told to end. A quit or abort
    // under way goes on as it is.
    if (status_ != QS_NOT_QUIT || quit_requested_) {
        QLOG("QuitStatus is %s; a quit is already under way", QuitStatusName(status_));
        return;
    }
    if (!host_.IsEngineRunning()) {
        QLOG("IsEngineRunning() returned FALSE");
        QLOG("Sending WM_DESTROY");
        Destroy();
        return;
    }
    // Must be worked out before suspend_pending is set below. It is true if the engine was already
    // suspended or about to be, and a No in Tick then leaves it so; otherwise a No resumes the
    // engine.
    was_suspended_ = !engine_active || suspend_pending;
    host_.Send(3, 6, 0);
    SetStatus(QS_ASK_QUIT);
    suspend_pending = true;
    resume_after_quit_ = false;
    QLOG("Sending fake ID_QUIT_TIMER");
    Tick();
}

bool QuitSequence::Abort() {
    sgui::DebugLog("ABORT_SPOOLER\n");
    QLOG("Received ABORT_SPOOLER");
    if (host_.Ask("Sure you want to abort " + caption_ + "\r\nand kill all active jobs?") != 6) {
        QLOG("Answer is IDNO");
        return false;
    }
    host_.Send(3, 5, -2);
    abort_requested_ = true;
    if (!quit_requested_) {
        quit_requested_ = true;
        host_.ClearSelection();
        host_.EnableLists(false);
    }
    host_.StatusText(4, "Waiting for " + caption_ + " to abort...");
    // A sequence already at a later stage is not pulled back; this relies on the order of the
    // status values. The asking stage is skipped, as the user has just agreed.
    if (status_ < QS_WAIT_QUIT) {
        SetStatus(QS_WAIT_QUIT);
        counter_ = 0;
    }
    Tick();
    return true;
}

// True lets the session end. The user is asked only if the engine is ready and has active jobs;
// nothing is sent to the engine here.
bool QuitSequence::QueryEndSession(bool engine_ready) {
    if (!engine_ready || !host_.ActiveJobs()) return true;
    return host_.Ask("Shutdown Query:\r\n\r\nSure you want to abort " + caption_ +
                     "\r\nand kill all active jobs?") == 6;
}

void QuitSequence::Tick() {
    QLOG("Received ID_QUIT_TIMER");
    QLOG("Killing ID_QUIT_TIMER");
    // The timer is stopped first, so a branch that still has to wait must start it again to get
    // another tick.
    host_.SetQuitTimer(false);
    QLOG("QuitStatus is %s", QuitStatusName(status_));
    if (destroyed_) return;
    if (status_ == QS_ASK_QUIT) {
        host_.EnableWindow(false);
        const bool active = host_.ActiveJobs();
        QLOG("ActiveJobs is %s", active ? "TRUE" : "FALSE");
        // 6 is Yes: without active jobs, or with prompting off, the quit goes on as if the user
        // had agreed.
        int answer = 6;
        if (active && !no_prompt_) {
            answer = host_.Ask(
                "There are jobs that are still active. Do you wish to end them and then quit?");
        } else if (active) {
            QLOG("Prompting disabled, so not asking whether to kill jobs");
        }
        if (answer != 6) {
            QLOG("Answer isn't IDYES (it's %d)", answer);
            SetStatus(QS_NOT_QUIT);
            host_.EnableWindow(true);
            // Undoes the suspend sent by Quit, but only if Quit was what suspended the engine.
            if (!was_suspended_) {
                host_.Send(3, 7, 0);
                host_.StatusText(-1, "");
                host_.EngineResumed();
                resume_after_quit_ = true;
            }
            quit_requested_ = false;
            QLOG("Setting QuitRequested to FALSE");
            return;
        }
        QLOG("Answer is IDYES");
        SetStatus(QS_WAIT_QUIT);
        counter_ = 0;
        QLOG("Sending KxCodeAbort_QuitImmediately");
        host_.Send(3, 5, -2);
        quit_requested_ = true;
    }
    if (status_ == QS_WAIT_QUIT) {
        ++counter_;
        QLOG("Incrementing QuitCounter to %d", counter_);
        const int processes = host_.ActiveProcessCount();
        QLOG("ActiveProcessCount is %d", processes);
        if (processes > 0 && host_.IsEngineRunning()) {
            QLOG("Processes still active");
            if (counter_ <= kQuitWait) {
                host_.SetQuitTimer(true);
                QLOG("Sending KxCode_GetActiveProcessCount");
                host_.Send(3, 205, 0);
            } else {
                QLOG("QuitCounter exceeded QUIT_WAIT");
                host_.ShowQuitting(false);
                // Here prompting off counts as No, unlike in the asking stage: processes are not
                // ended without a Yes, and the wait starts over.
                int answer = 7;
                if (no_prompt_)
                    QLOG("Prompting disabled, so not asking whether to kill processes");
                else
                    answer = host_.Ask("There are processes that still haven't quit. Do you wish "
                                       "to end them now?");
                if (answer == 6) {
                    SetStatus(QS_START_QUIT);
                } else {
                    QLOG("Answer is IDNO");
                    // Counting again from 1 puts the next question kQuitWait ticks away: with a
                    // limit of 10, the counter reaches 11 ten ticks later.
                    counter_ = 1;
                    host_.SetQuitTimer(true);
                    host_.Send(3, 205, 0);
                }
            }
            if (status_ == QS_WAIT_QUIT) host_.ShowQuitting(true);
        } else {
            SetStatus(QS_START_QUIT);
        }
    }
    if (status_ == QS_START_QUIT) {
        host_.ShowQuitting(true);
        QLOG("Sending KxCodeAbort_TerminateAllProcesses");
        host_.Send(3, 5, -4);
        host_.EnableLists(false);
        host_.ClearSelection();
        quit_requested_ = true;
        abort_requested_ = true;
        SetStatus(QS_WAIT_ENGINE_DIE);
        die_counter_ = 0;
    }
    if (status_ == QS_WAIT_ENGINE_DIE) {
        if (host_.IsEngineRunning()) {
            QLOG("IsEngineRunning() returned TRUE");
            // The first check runs in the same call that sent the order to end, and it counts:
            // with die_ticks_ at 3, checks 1 to 3 start the timer again and the fourth ends the
            // engine.
            if (++die_counter_ <= die_ticks_) {
                host_.SetQuitTimer(true);
                return;
            }
            // Mends a hang. The engine did not end after being told to: end
            // the process this console started (a found one is never
            // touched). Waiting on without a bound would leave the console
            // open for ever, its window disabled, for an engine that never
            // ends.
            QLOG("Engine did not end within %d ticks; ending the engine process", die_ticks_);
            ended_engine_ = host_.EndStartedEngine();
        }
        QLOG("Destroying hWnd");
        host_.ShowQuitting(false);
        Destroy();
    }
}

void QuitSequence::EngineAborted() {
    QLOG("Received SGUI_MESSAGE__ENGINE_ABORTED");
    QLOG("Quitting is %s", quitting_ ? "TRUE" : "FALSE");
    QLOG("QuitRequested is %s", quit_requested_ ? "TRUE" : "FALSE");
    if (quitting_) return;
    // Only an abort that nobody asked for is announced; the flag set here keeps a second such
    // message, or EngineDied, from announcing it again.
    if (!quit_requested_) {
        quit_requested_ = true;
        host_.Tell("The engine process has aborted. Closing the Viewer");
    }
    if (!host_.IsEngineRunning()) {
        host_.SetQuitTimer(false);
        QLOG("Engine has died. Calling WM_DESTROY\n");
        Destroy();
        return;
    }
    // The process is still there, so the sequence joins at the waiting stage without asking; a
    // later stage is kept.
    if (status_ < QS_WAIT_QUIT) {
        SetStatus(QS_WAIT_QUIT);
        counter_ = 0;
    }
    host_.SetQuitTimer(true);
}

// The engine is gone, so no stage is left to wait for and the window closes at once, whatever
// status_ says.
void QuitSequence::EngineDied() {
    QLOG("Received SGUI_MESSAGE__ENGINE_DIED");
    QLOG("SGUI_MESSAGE__SPOOLER_DIED\n");
    QLOG("Quitting is %s", quitting_ ? "TRUE" : "FALSE");
    QLOG("QuitRequested is %s", quit_requested_ ? "TRUE" : "FALSE");
    if (quitting_) return;
    if (!quit_requested_) host_.Tell("The engine has died. Closing the Viewer");
    host_.SetQuitTimer(false);
    QLOG("Engine has died. Calling WM_DESTROY\n");
    Destroy();
}

} // namespace sguiapp
