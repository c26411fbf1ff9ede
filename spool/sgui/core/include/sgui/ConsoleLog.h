#pragma once
// The console's own small logs, its trace hook, the operating-system error
// texts and the pop-up queue that shows error texts one after another.
//
// Engine_More.log sits beside the engine's log of the day (a file in the
// home's "logs" folder); internal errors of the console go there, one line
// each, under one lock so that lines from several threads stay whole.
// Quit.log, in the current folder, records the steps of a quit.
//
// Pop-up queue: texts are appended from any thread under the queue's lock;
// one worker takes them out in order and shows each through the message-box
// notifier, telling the window to disable itself (DISABLE_WINDOW 1) while a
// box is up and to enable itself (0) afterwards.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace plat {
class Waitable;
}

namespace sgui {

class EventQueue;

// The window caption and the engine's short name (the application profile's
// title and short name).
struct ConsoleIdentity {
    std::string caption = "Ostrel Output Controller";
    std::string engine_name;
};
ConsoleIdentity& Identity();

// Writes a line to the console's debug log ("controller.log").
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The trace hook: diagnostics that nobody is shown; kept at the debug log's
// most detailed level.
void Trace(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The engine's log of the day; Engine_More.log is written beside it.
void SetEngineLogPath(const std::string& path);
std::string EngineLogPath();
// "<home>/logs/Engine_<DAY>.log" for today's weekday (MON ... SUN), named
// as the debug log names the module "Engine" of today.
std::string TodaysEngineLogPath(const std::string& home);
// Engine_More.log's path, or "" when the engine log path has no folder.
std::string EngineMoreLogPath();

void ReportInternalError(const char* function, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void WriteEngineMoreLog(const std::string& text);

// "%a %d %b %Y %H:%M:%S" local time of a Windows file time (100 ns units
// since 1601), "" for 0.
std::string FormatFileTime(uint64_t file_time);

void QuitLog(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void DeleteQuitLog();

// "Error %d: <text>" for the codes of the table, "Error %d" for others.
std::string ErrorCodeText(uint32_t code);
// The caller's text (cut so that the whole stays within 1000 characters)
// and the text of the current last-error code, joined by a blank line.
std::string JoinSystemError(const std::string& text, uint32_t code);
// Shows JoinSystemError(text, last error): through the window (a sent
// POP_UP_ERROR) when `window` is given and ready, else at once.
void ShowSystemError(const std::string& text, EventQueue* window);

// True when a wait on the object ends because it is signalled or was
// abandoned.
bool WaitSucceeded(plat::Waitable& object, uint32_t timeout_ms);

// Shows a stop box with the console caption (task-modal, foreground).
void StopBox(const std::string& text);
void WarnBox(const std::string& text);

class PopUpQueue {
public:
    // Runs `box` on the thread that owns the windows and calls `closed` when
    // the operator has closed it.
    using ShowOnWindowThread =
        std::function<void(std::function<void()> box, std::function<void()> closed)>;

    // Without `show` the worker shows each box itself; a program with
    // windows passes `show`, so that every box is built on the windows'
    // thread while the worker waits for it to close.
    explicit PopUpQueue(EventQueue& window, ShowOnWindowThread show = nullptr)
        : window_(window), show_(std::move(show)) {}
    ~PopUpQueue() { Stop(); }
    PopUpQueue(const PopUpQueue&) = delete;
    PopUpQueue& operator=(const PopUpQueue&) = delete;

    void QueuePopUpText(const std::string& text);
    // Starts the worker (the pop-up thread); Stop ends it after the box
    // being shown, if any.
    void Start();
    void Stop();
    std::size_t Waiting() const;

private:
    void PopUpThread();

    EventQueue& window_;
    ShowOnWindowThread show_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> texts_;
    bool stop_ = false;
    // A box handed to the windows' thread and not yet closed; shared with
    // the handed-over closure, which may outlive this object.
    struct BoxGate {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
        bool stop = false;
    };
    std::shared_ptr<BoxGate> gate_ = std::make_shared<BoxGate>();
    std::thread worker_;
};

} // namespace sgui
