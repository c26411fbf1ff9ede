// Client of the outside debug window program.
//
// States: not connected -> connected (message numbers, window, shared area
// and semaphore present) through StartTracewindow, normally on the first
// window line; back through StopTracewindow. A fatal failure sets the
// failed flag for the life of the process. Calls arrive under the debug
// mutex of KxDBWIN.cpp or from the main thread.
#include "KxTracewin.h"

#include <cstring>
#include <memory>

#include "KxDBWIN.h"
#include "KxInternal.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/sync.h"

namespace kxsup {
namespace {

constexpr const char* kProgram = "./tracewin.exe"; // runs "tracewin" of the current folder
constexpr const char* kWindowClass = "TracewindowClass";
constexpr const char* kWindowTitle = "Debug Window";
constexpr const char* kSharedName = "TracewinSharedData";
constexpr const char* kSemaphoreName = "KxDebugSemaphore";
constexpr uint32_t kSemaphoreSliceMs = 1000;
constexpr const char* kCaption = "Fatal Program Error";

struct Client {
    std::shared_ptr<plat::SharedSemaphore> semaphore;
    plat::MessagePort window;
    bool windowKnown = false;
    uint32_t displayMsg = 0;
    uint32_t titleMsg = 0;
    std::unique_ptr<plat::NamedMapping> shared;
    std::shared_ptr<plat::ProcessHandle> child;
    bool started = false;
    bool failed = false;
    uint32_t closeDelayMs = 10000;
    uint32_t initWaitMs = 5000;
};

Client& client() {
    static Client c;
    return c;
}

void Fatal(const char* text, unsigned modality = plat::kMbSystemModal) {
    client().failed = true;
    detail::ShowBox(text, kCaption, plat::kMbIconError | modality);
}

void ForgetMessages() {
    client().displayMsg = 0;
    client().titleMsg = 0;
}

void ForgetWindow() {
    client().window.close();
    client().windowKnown = false;
}

bool FindWindow() {
    client().windowKnown = client().window.find(kWindowClass, kWindowTitle);
    return client().windowKnown;
}

// Starts the window program with an argument vector (no shell), at idle
// priority and with no descriptor of this process but the standard streams.
bool SpawnProgram() {
    plat::ProcessOptions options;
    options.nice = 19;
    options.standard_streams_only = true;
    client().child = plat::start_process({kProgram}, options);
    return client().child != nullptr;
}

// Waits until the started program shows its window, or ends, or time runs out.
bool WaitForWindow(uint32_t ms) {
    const uint32_t start = plat::tick_count();
    for (;;) {
        if (FindWindow()) return true;
        if (!client().child->running()) return false;
        if (plat::tick_count() - start >= ms) return false;
        plat::sleep_ms(10);
    }
}

// Waits for the semaphore while the window program lives. A window
// program that ended without releasing it would otherwise hold every
// printing thread of this process for ever; the caller then forgets the
// connection so that a later line connects afresh.
bool TakeSemaphore() {
    for (;;) {
        const uint32_t r = plat::wait(*client().semaphore, kSemaphoreSliceMs);
        if (r == plat::kWaitObject0) return true;
        if (r != plat::kWaitTimeout || !client().window.alive()) return false;
    }
}

// A text longer than the shared area is cut at its end rather than written
// past the mapping.
void PutText(const char* text) {
    auto* area = static_cast<char*>(client().shared->data());
    const std::size_t room = client().shared->size() - 1;
    std::size_t n = std::strlen(text);
    if (n > room) n = room;
    std::memcpy(area, text, n);
    area[n] = '\0';
}

bool Connected() {
    const Client& c = client();
    return c.displayMsg != 0 && c.windowKnown && c.shared && c.shared->size() > 0;
}

} // namespace

uint32_t SetTracewindowCloseDelay(uint32_t ms) {
    const uint32_t previous = client().closeDelayMs;
    client().closeDelayMs = ms;
    return previous;
}

uint32_t SetTracewindowStartWait(uint32_t ms) {
    const uint32_t previous = client().initWaitMs;
    client().initWaitMs = ms;
    return previous;
}

bool TracewindowRunning() {
    plat::MessagePort port;
    return port.find(kWindowClass, kWindowTitle);
}

void StartTracewindow(const char* title) {
    Client& c = client();
    c.displayMsg = plat::register_message("DebugMsgDisplay");
    if (c.displayMsg == 0) {
        Fatal("StartTracewindow : Failed to register show msg");
        return;
    }
    c.titleMsg = plat::register_message("TracewindowTitle");
    if (c.titleMsg == 0) {
        Fatal("StartTracewindow : Failed to register title msg");
        ForgetMessages();
        return;
    }
    const bool foundAtOnce = FindWindow();
    if (!foundAtOnce) {
        if (!SpawnProgram()) {
            Fatal("StartTracewindow : Failed to run tracewin.exe");
            ForgetMessages();
            return;
        }
        if (!WaitForWindow(c.initWaitMs)) {
            Fatal("StartTracewindow : Error waiting for tracewin.exe to init");
            ForgetMessages();
            return;
        }
        c.started = true;
    }
    if (!c.windowKnown && !FindWindow()) {
        ForgetMessages();
        return;
    }
    c.shared = plat::NamedMapping::open(kSharedName);
    if (!c.shared) {
        if (plat::last_error() == plat::kErrFileNotFound) {
            ForgetWindow();
            ForgetMessages();
            return;
        }
        Fatal("Error creating communication channel with Tracewin");
        ForgetWindow();
        ForgetMessages();
        return;
    }
    c.semaphore = plat::SharedSemaphore::open(kSemaphoreName);
    if (!c.semaphore) {
        Fatal("Could not open KxDebugSemaphore", plat::kMbTaskModal);
        return;
    }
    if (!TakeSemaphore()) {
        ForgetWindow();
        return;
    }
    if (title) PutText(title);
    c.window.post(c.titleMsg);
}

void KxDBLogToWindow(const char* module, const char* text) {
    Client& c = client();
    if (!Connected() && !c.failed) StartTracewindow(module);
    if (!Connected() || c.failed || !c.semaphore) return;
    if (!TakeSemaphore()) {
        // The window program died holding the semaphore: reconnect next time.
        ForgetWindow();
        c.shared.reset();
        c.semaphore.reset();
        return;
    }
    PutText(text ? text : "");
    // A window that no longer takes messages never releases the semaphore
    // for this text: forget it so that the next line reconnects instead of
    // waiting for ever.
    if (!c.window.post(c.displayMsg)) {
        ForgetWindow();
        c.shared.reset();
        c.semaphore.reset();
    }
}

void StopTracewindow() {
    Client& c = client();
    if (c.started) {
        if (c.windowKnown) {
            plat::sleep_ms(c.closeDelayMs);
            c.window.post(plat::kWmClose);
        }
        if (c.child) plat::wait(*c.child, plat::kInfinite);
        c.started = false;
    }
    c.child.reset();
    c.semaphore.reset();
    c.shared.reset();
    ForgetWindow();
}

} // namespace kxsup
