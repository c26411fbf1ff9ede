/*
 * Turns formatted text, time values and error codes into log lines and message boxes. Log output
 * goes either through the KxDB debug printer or into files that are opened, appended to and closed
 * for each entry. Error boxes are either shown directly, sent to a window as an event, or queued
 * for a worker thread that shows them one after another. That worker shares the text list with its
 * callers under one lock, and a gate object with the box callbacks under another. A queue needs
 * Start before its texts appear, and Stop to wake and join the worker.
 */
#include "sgui/ConsoleLog.h"

#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include "KxDBWIN.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/sync.h"
#include "sgui/Events.h"

namespace sgui {

namespace {

std::mutex g_path_lock;
std::string g_engine_log_path;
std::mutex g_more_lock;

// Output longer than 4095 characters is cut. The call uses up args, so a caller needing them twice
// must va_copy first.
std::string VFormat(const char* format, va_list args) {
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

std::string LocalTime(const char* format, time_t t) {
    struct tm tm_local {};
    localtime_r(&t, &tm_local);
    char out[64];
    // strftime returns 0 when the result does not fit, and the buffer contents are then
    // unspecified.
    if (!strftime(out, sizeof out, format, &tm_local)) return "";
    return out;
}

} // namespace

// Built on first use and returned by reference, so a change made through it shows in the caption
// of later boxes.
ConsoleIdentity& Identity() {
    static ConsoleIdentity identity;
    return identity;
}

void DebugLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign in it is not read as a format
    // again.
    kxsup::KxDBprintf(1, kxsup::kKxDBFile, "%s", text.c_str());
}

void Trace(const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    kxsup::KxDBprintf(9, kxsup::kKxDBFile, "%s: %s\n", function, text.c_str());
}

void SetEngineLogPath(const std::string& path) {
    std::lock_guard<std::mutex> g(g_path_lock);
    g_engine_log_path = path;
}

std::string EngineLogPath() {
    std::lock_guard<std::mutex> g(g_path_lock);
    return g_engine_log_path;
}

std::string TodaysEngineLogPath(const std::string& home) {
    return home + "/logs/" + kxsup::KxDBGetTodaysLogName("Engine") + ".log";
}

// Keeps the directory of the engine log and swaps the file name: "/a/logs/x.log" gives
// "/a/logs/Engine_More.log". A path without a separator, or one not yet set, gives "", which makes
// WriteEngineMoreLog drop its text.
std::string EngineMoreLogPath() {
    const std::string path = EngineLogPath();
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1) + "Engine_More.log";
}

void WriteEngineMoreLog(const std::string& text) {
    const std::string path = EngineMoreLogPath();
    if (path.empty()) return;
    // Keeps stamp, text and line end of one entry together when several threads write. The path
    // lock has already been released here, so the two are not held at once.
    std::lock_guard<std::mutex> g(g_more_lock);
    FILE* f = fopen(path.c_str(), "ab");
    if (!f) return;
    const std::string stamp = LocalTime("%a %d %b %Y %H:%M:%S: ", time(nullptr));
    fputs(stamp.c_str(), f);
    fputs(text.c_str(), f);
    if (text.empty() || text.back() != '\n') fputc('\n', f);
    fclose(f);
}

void ReportInternalError(const char* function, const char* format, ...) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    va_list args;
    va_start(args, format);
    std::string text =
        std::string("Internal Error      : ") + function + " - " + VFormat(format, args);
    va_end(args);
    // Trailing line breaks go, because WriteEngineMoreLog adds one itself.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    WriteEngineMoreLog(text);
}

std::string FormatFileTime(uint64_t file_time) {
    if (file_time == 0) return "";
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr uint64_t kEpochDelta = 116444736000000000ULL;
    // Earlier times would wrap around in the unsigned subtraction below. A value of kEpochDelta +
    // 10000000 gives t = 1, one second into 1970.
    if (file_time < kEpochDelta) return "";
    const time_t t = time_t((file_time - kEpochDelta) / 10000000ULL);
    return LocalTime("%a %d %b %Y %H:%M:%S", t).substr(0, 32);
}

void QuitLog(const char* file, int line, const char* format, ...) {
    FILE* f = fopen("Quit.log", "ab");
    if (!f) return;
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tm_local {};
    const time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm_local);
    // Microseconds are cut to milliseconds: 45678 prints as 045.
    fprintf(f, "[%02d:%02d:%02d.%03d] {%s, line %d} ", tm_local.tm_hour, tm_local.tm_min,
            tm_local.tm_sec, int(tv.tv_usec / 1000), file, line);
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
}

void DeleteQuitLog() {
    std::remove("Quit.log");
}

std::string ErrorCodeText(uint32_t code) {
    struct Entry {
        uint32_t code;
        const char* text;
    };
    static const Entry kTexts[] = {
        {0, "The operation completed successfully."},
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {4, "The system cannot open the file."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {7, "The storage control blocks were destroyed."},
        {8, "Not enough storage is available to process this command."},
        {9, "The storage control block address is invalid."},
        {10, "The environment is incorrect."},
        {11, "An attempt was made to load a program with an\r\nincorrect format."},
        {12, "The access code is invalid."},
        {14, "Not enough storage is available to complete this operation."},
        {15, "The system cannot find the drive specified."},
        {18, "There are no more files."},
        {19, "The media is write protected."},
        {21, "The device is not ready."},
        {22, "The device does not recognize the command."},
        {183, "The file already exists in the destination directory."},
    };
    // The signed cast prints codes from 0x80000000 up as negative numbers. Code 5 gives "Error 5:
    // Access is denied.", while code 13 has no entry and gives just "Error 13".
    const std::string head = "Error " + std::to_string(int32_t(code));
    for (const auto& e : kTexts)
        if (e.code == code) return head + ": " + e.text;
    return head;
}

std::string JoinSystemError(const std::string& text, uint32_t code) {
    constexpr std::size_t kLimit = 1000;
    const std::string error = ErrorCodeText(code);
    std::string caller = text;
    // The 4 stands for the two line breaks put between the parts. Only the caller's text is
    // shortened: with a 26-character error it keeps at most 970. The comparison comes first
    // because the unsigned subtraction would wrap for a very long error.
    if (caller.size() + error.size() + 4 > kLimit)
        caller.resize(error.size() + 4 >= kLimit ? 0 : kLimit - error.size() - 4);
    return caller + "\r\n\r\n" + error;
}

// An abandoned object counts as success too; a timeout or any other result gives false.
bool WaitSucceeded(plat::Waitable& object, uint32_t timeout_ms) {
    const uint32_t r = plat::wait(object, timeout_ms);
    return r == plat::kWaitObject0 || r == plat::kWaitAbandoned0;
}

void StopBox(const std::string& text) {
    plat::message_box(text, Identity().caption,
                      plat::kMbIconError | plat::kMbTaskModal | plat::kMbSetForeground);
}

void WarnBox(const std::string& text) {
    plat::message_box(text, Identity().caption,
                      plat::kMbIconWarning | plat::kMbTaskModal | plat::kMbSetForeground);
}

void ShowSystemError(const std::string& text, EventQueue* window) {
    // The error code is read before the window is touched, since later calls could replace it.
    const std::string joined = JoinSystemError(text, plat::last_error());
    if (window && window->ConsumerReady()) {
        GuiEvent e;
        e.message = SGUI_MESSAGE__POP_UP_ERROR;
        e.text = joined;
        window->Send(std::move(e));
        return;
    }
    StopBox(joined);
}

void PopUpQueue::QueuePopUpText(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    texts_.push_back(text);
    changed_.notify_all();
}

// A text whose box is already on screen has left the list and is not counted.
std::size_t PopUpQueue::Waiting() const {
    std::lock_guard<std::mutex> g(lock_);
    return texts_.size();
}

void PopUpQueue::Start() {
    // A worker stays joinable until Stop joins it, so a second Start does nothing. The stop flags
    // are cleared before the thread exists, otherwise a restarted worker would leave at once.
    if (worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = false;
    }
    {
        std::lock_guard<std::mutex> g(gate_->lock);
        gate_->stop = false;
    }
    worker_ = std::thread([this] { PopUpThread(); });
}

// The worker may be asleep on the text list or on the gate, so both flags are set and both
// conditions notified before the join. A box the worker shows itself must be closed before the
// join returns.
void PopUpQueue::Stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        changed_.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(gate_->lock);
        gate_->stop = true;
        gate_->changed.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

void PopUpQueue::PopUpThread() {
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> g(lock_);
            changed_.wait(g, [&] { return stop_ || !texts_.empty(); });
            // Stop wins over waiting texts; they stay in the list for a later Start.
            if (stop_) return;
            text = std::move(texts_.front());
            texts_.pop_front();
        }
        GuiEvent disable;
        disable.message = SGUI_MESSAGE__DISABLE_WINDOW;
        disable.wparam = 1;
        window_.Send(std::move(disable));
        if (show_) {
            // The box is built and shown by the windows' thread; this
            // worker waits until it is closed (or the queue stops).
            std::shared_ptr<BoxGate> gate = gate_;
            {
                std::lock_guard<std::mutex> g(gate->lock);
                if (gate->stop) return;
                // Set before show_ is called, because the close callback may run before show_
                // returns. Setting it afterwards would overwrite that close and leave the worker
                // waiting.
                gate->open = true;
            }
            // Both callbacks hold copies of what they use, so they can still run after the worker
            // has left on a stop.
            show_([text] { StopBox(text); },
                  [gate] {
                      std::lock_guard<std::mutex> g(gate->lock);
                      gate->open = false;
                      gate->changed.notify_all();
                  });
            std::unique_lock<std::mutex> g(gate->lock);
            gate->changed.wait(g, [&] { return gate->stop || !gate->open; });
            if (gate->stop) return;
        } else {
            StopBox(text);
        }
        GuiEvent enable;
        enable.message = SGUI_MESSAGE__DISABLE_WINDOW;
        enable.wparam = 0;
        window_.Send(std::move(enable));
    }
}

} // namespace sgui
