// tracewin: the outside debug window that the support library's debug print
// writes to, as a console program.
//
// It owns the semaphore "KxDebugSemaphore" (created free, count 1), the
// shared area "TracewinSharedData" and the window "TracewindowClass" /
// "Debug Window" (a plat::MessagePort), and runs at idle priority. On each "DebugMsgDisplay" or
// "TracewindowTitle" message it takes the text from the start of the shared
// area, shows it and releases the semaphore once; it ends on the close
// request, SIGINT or SIGTERM.
//
// Lines and titles go to the standard output; with TRACEWIN_OUTPUT set to a
// file name they are also appended to that file ("TITLE: <title>" lines for
// titles, the lines as received).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/named.h"
#include "platform/shm.h"
#include "platform/thread.h"

namespace {

constexpr const char* kWindowClass = "TracewindowClass";
constexpr const char* kWindowTitle = "Debug Window";
constexpr const char* kSharedName = "TracewinSharedData";
constexpr const char* kSemaphoreName = "KxDebugSemaphore";
constexpr std::size_t kSharedSize = 4096;

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

class Display {
public:
    Display() {
        if (const char* path = std::getenv("TRACEWIN_OUTPUT"); path && *path)
            file_ = std::fopen(path, "ab");
    }
    ~Display() {
        if (file_) std::fclose(file_);
    }
    void title(const std::string& text) {
        title_ = text;
        emit("TITLE: " + text + "\n");
    }
    void line(const std::string& text) { emit(text); }

private:
    void emit(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        if (file_) {
            std::fwrite(text.data(), 1, text.size(), file_);
            std::fflush(file_);
        }
    }
    FILE* file_ = nullptr;
    std::string title_;
};

std::string TakeText(const plat::NamedMapping& shared) {
    const char* area = static_cast<const char*>(shared.data());
    return std::string(area, strnlen(area, shared.size()));
}

} // namespace

int main() {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    plat::MessagePort window;
    if (window.find(kWindowClass, kWindowTitle)) {
        std::fprintf(stderr, "tracewin: already running (process %u)\n", window.owner_pid());
        return 1;
    }
    window.close();
    plat::set_current_thread_priority(plat::kThreadPriorityIdle);

    auto semaphore = plat::SharedSemaphore::create(kSemaphoreName, 1, 1);
    // Clients of an earlier window may still hold the semaphore, taken.
    if (semaphore && semaphore->existed() && semaphore->count() == 0) semaphore->release();
    auto shared = plat::NamedMapping::create(kSharedName, kSharedSize);
    if (!semaphore || !shared || shared->size() < 2052) {
        std::fprintf(stderr, "tracewin: cannot create its objects (error %u)\n",
                     plat::last_error());
        return 1;
    }
    // Cleared before the window can be found: a client that finds it may
    // write its first text at once.
    std::memset(shared->data(), 0, shared->size());
    if (!window.create(kWindowClass, kWindowTitle)) {
        std::fprintf(stderr, "tracewin: cannot create its window (error %u)\n", plat::last_error());
        return 1;
    }
    const uint32_t displayMsg = plat::register_message("DebugMsgDisplay");
    const uint32_t titleMsg = plat::register_message("TracewindowTitle");

    Display display;
    while (!g_stop) {
        plat::MessagePort::Message m;
        if (!window.receive(m, 200)) continue;
        if (m.msg == plat::kWmClose) break;
        if (m.msg == displayMsg) {
            display.line(TakeText(*shared));
            semaphore->release();
        } else if (m.msg == titleMsg) {
            display.title(TakeText(*shared));
            semaphore->release();
        }
    }
    window.close();
    return 0;
}
