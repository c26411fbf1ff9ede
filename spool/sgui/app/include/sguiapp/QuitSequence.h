#pragma once
// The quit sequence of the console, driven by a one-second tick.
//
// States: NotQuit -> (Quit) AskQuit -> (Yes, or no active jobs) WaitQuit ->
// (no active process, engine gone, or the operator agrees after 60 ticks)
// StartQuit -> WaitEngineDie -> (engine process ended) window destroyed.
// AskQuit -> (No) NotQuit. Abort and an engine abort enter WaitQuit
// directly. In WaitEngineDie the console waits at most `die_ticks` ticks;
// then it ends the engine process it started itself (never one it merely
// found) and closes.
//
// Everything runs on the window's thread; QuitHost is the window.
#include <cstdint>
#include <string>

namespace sguiapp {

enum QuitStatus : int {
    QS_NOT_QUIT = 0,
    QS_ASK_QUIT = 1,
    QS_WAIT_QUIT = 2,
    QS_START_QUIT = 3,
    QS_WAIT_ENGINE_DIE = 4,
};
const char* QuitStatusName(int status);

constexpr int kQuitWait = 60;
constexpr int kEngineDieTicks = 60;

class QuitHost {
public:
    virtual ~QuitHost() = default;
    virtual int Send(int cls, int code, int value) = 0;
    // A Yes/No question; returns 6 (Yes) or 7 (No).
    virtual int Ask(const std::string& text) = 0;
    virtual void Tell(const std::string& text) = 0;
    virtual bool IsEngineRunning() = 0;
    // Ends the engine process the console started; false when there is none.
    virtual bool EndStartedEngine() = 0;
    virtual void DestroyWindow() = 0;
    virtual void SetQuitTimer(bool on) = 0;
    virtual void EnableWindow(bool on) = 0;
    virtual void EnableLists(bool on) = 0;
    virtual void ClearSelection() = 0;
    virtual void ShowQuitting(bool show) = 0;
    virtual void StatusText(int level, const std::string& text) = 0;
    // The engine was resumed after a cancelled quit.
    virtual void EngineResumed() = 0;
    virtual bool ActiveJobs() = 0;
    virtual int ActiveProcessCount() = 0;
};

class QuitSequence {
public:
    QuitSequence(QuitHost& host, const std::string& caption, bool no_prompt,
                 int die_ticks = kEngineDieTicks)
        : host_(host), caption_(caption), no_prompt_(no_prompt), die_ticks_(die_ticks) {}

    // Quit (40004). `engine_active` and `suspend_pending` describe the
    // engine before the quit. Does nothing while a quit or an abort is
    // under way.
    void Quit(bool engine_active, bool& suspend_pending);
    // Abort (40021); false when the operator said No.
    bool Abort();
    void Tick();
    // The user logs off or the system shuts down: true when that may go on
    // (the engine not ready, no active jobs, or the operator's Yes). Starts
    // no quit sequence.
    bool QueryEndSession(bool engine_ready);
    void EngineAborted();
    void EngineDied();
    void WindowDestroying() { quitting_ = true; }

    int status() const { return status_; }
    int counter() const { return counter_; }
    bool quit_requested() const { return quit_requested_; }
    bool abort_requested() const { return abort_requested_; }
    bool resume_after_quit() const { return resume_after_quit_; }
    void ClearResumeAfterQuit() { resume_after_quit_ = false; }
    bool quitting() const { return quitting_; }
    bool destroyed() const { return destroyed_; }
    bool ended_engine() const { return ended_engine_; }

private:
    void SetStatus(int status);
    void Destroy();

    QuitHost& host_;
    std::string caption_;
    bool no_prompt_;
    int die_ticks_;
    int status_ = QS_NOT_QUIT;
    int counter_ = 0;
    int die_counter_ = 0;
    bool quit_requested_ = false;
    bool abort_requested_ = false;
    bool resume_after_quit_ = false;
    bool was_suspended_ = false;
    bool quitting_ = false;
    bool destroyed_ = false;
    bool ended_engine_ = false;
};

} // namespace sguiapp
