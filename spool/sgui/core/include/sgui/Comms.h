#pragma once
// The console's side of the conversation with the spool engine over
// "\\.\pipe\Spooler Viewer Pipe" (pipe id 2): IPCMessage sends a command,
// App_KxMessageHandler turns every engine message into an event for the
// window, and a watch on the engine's log folder tells the window when a
// log changed.
//
// Threads: IPCMessage runs on the window's thread (and for 0/43 on the
// receiver's); App_KxMessageHandler runs on the pipe library's listen
// thread and changes no record itself: notes and running-process texts
// travel in their events and the window stores them. The receiver reads
// the tables (fixed after start-up) and a job's names under the book's
// lock. The flags are atomics.
//
// Every wait can be shortened through CommsTimings.
//
// Close-down: a receiver waits for the window before its first event and
// inside every sent event. The destructor waits for the pipe's listen
// thread to end: close the event queue (or keep draining it) before this
// object goes, so that the thread is released.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "sgui/Events.h"
#include "sgui/OrderCheck.h"
#include "sgui/Records.h"

namespace sgui {

constexpr uint16_t kEnginePipeId = 2;
constexpr uint16_t kConsoleCommsId = 1;
// The engine reads a command into a buffer of 256 bytes: a message text
// that does not fit it (with its zero) is refused before it is sent.
constexpr std::size_t kMessageBufferSize = 256;

struct CommsTimings {
    uint32_t connect_wait_ms = 100; // one send's wait for the engine
    uint32_t retry_sleep_ms = 100;  // between send tries
    uint32_t send_tries = 102;      // tries before a send is given up
    uint32_t window_poll_ms = 500;  // the receiver's wait for the window
    uint32_t log_poll_ms = 1000;    // the log-folder watch's look
    uint32_t open_fail_wait_ms = 5000;
};

class EngineComms {
public:
    EngineComms(QueueBook& book, EventQueue& window, CommsTimings timings = {});
    ~EngineComms();
    EngineComms(const EngineComms&) = delete;
    EngineComms& operator=(const EngineComms&) = delete;

    // Opens the server end of the engine's pipe with this object as its
    // handler and starts the log-folder watch. 1 or 0.
    int InitComms();
    void ClosePipeComms();

    // 1 when sent or given up after telling the operator, 0 when not sent
    // because comms are down.
    int IPCMessage(int msg_class, int code, int value, const std::string& s1 = "",
                   const std::string& s2 = "", uint16_t pipe = kEnginePipeId);
    EngineSender Sender();

    void App_KxMessageHandler(const char* text);

    // READY_TO_GO handled (true) or the engine gone (false): job-list
    // messages are dropped while not ready.
    void SetEngineReady(bool ready) { engine_ready_ = ready; }
    bool EngineReady() const { return engine_ready_; }
    void SetQuitRequested(bool quit) { quit_requested_ = quit; }
    bool QuitRequested() const { return quit_requested_; }
    bool CommsAborted() const { return comms_aborted_; }
    bool StopSending() const { return stop_sending_; }
    bool EngineResumed() const { return engine_resumed_; }
    void SetEngineResumed(bool resumed) { engine_resumed_ = resumed; }
    int32_t ActiveProcessCount() const { return active_processes_; }

private:
    // One class 0 message as its handler sees it.
    struct Class0Message {
        int code;
        int id;
        int value;
        const std::string& s1;
        const std::string& s2;
        uint32_t bits() const { return uint32_t(value); }
    };
    // A class 0 code and its handler; a handler that serves several codes
    // takes the event it posts (and a line it logs) from its row.
    struct Class0Route {
        int code;
        void (EngineComms::*handle)(const Class0Message& m, const Class0Route& route);
        uint32_t message;
        const char* log;
    };
    // Every class 0 code the console acts on (Comms.cpp); the others are
    // logged.
    static const Class0Route kClass0Routes[];

    void HandleClass0(int code, int id, int value, const std::string& s1, const std::string& s2);
    void OnPostEvent(const Class0Message& m, const Class0Route& route);
    void OnReorder(const Class0Message& m, const Class0Route& route);
    void OnStatusText(const Class0Message& m, const Class0Route& route);
    void OnQueueSwitched(const Class0Message& m, const Class0Route& route);
    void OnAborted(const Class0Message& m, const Class0Route& route);
    void OnQueueNote(const Class0Message& m, const Class0Route& route);
    void OnProcessError(const Class0Message& m, const Class0Route& route);
    void OnEntry(const Class0Message& m, const Class0Route& route);
    void OnEngineStarted(const Class0Message& m, const Class0Route& route);
    void OnRemoveEntry(const Class0Message& m, const Class0Route& route);
    void OnEngineResumed(const Class0Message& m, const Class0Route& route);
    void OnQueueState(const Class0Message& m, const Class0Route& route);
    void OnProcessMessage(const Class0Message& m, const Class0Route& route);
    void OnProcessStarted(const Class0Message& m, const Class0Route& route);
    void OnCheckQueue(const Class0Message& m, const Class0Route& route);
    void OnRunningProcess(const Class0Message& m, const Class0Route& route);
    void OnJobText(const Class0Message& m, const Class0Route& route);
    void OnWorkflowText(const Class0Message& m, const Class0Route& route);
    void OnNothing(const Class0Message& m, const Class0Route& route);
    void OnActiveProcesses(const Class0Message& m, const Class0Route& route);
    void HandleErrorReport(int msg_class, int code, int id, int value, const std::string& s1,
                           const std::string& s2);
    bool WaitForWindow();
    void Post(uint32_t message, int64_t wparam, int64_t lparam, std::string text = {});
    bool QueueOk(int64_t queue, const char* what, int code);
    void LogFolderThread();
    static uint32_t RunLogFolderThread(void* self);

    QueueBook& book_;
    EventQueue& window_;
    CommsTimings timings_;
    std::atomic<bool> comms_aborted_{false};
    std::atomic<bool> stop_sending_{false};
    std::atomic<bool> engine_resumed_{false};
    std::atomic<bool> engine_ready_{false};
    std::atomic<bool> quit_requested_{false};
    // 1 until the engine has answered 3/205: the first wait of a quit asks.
    std::atomic<int32_t> active_processes_{1};
    std::atomic<bool> stop_watch_{false};
    // Started through the thread registry; its stop event ends it too.
    std::shared_ptr<plat::ThreadHandle> log_thread_;
    // The pipe's listen thread, which runs the receiver.
    std::shared_ptr<plat::ThreadHandle> listen_thread_;
    std::atomic<bool> closing_{false};
    bool open_ = false;
};

// "%d:" numbers at the start of a text: how many were read, their values
// and where the rest begins.
int ReadColonNumbers(const std::string& text, int count, int* values, std::size_t& rest);

} // namespace sgui
