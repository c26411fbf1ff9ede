// The pipe table, its listen threads and framed sends; see PipeComms.h.
//
// Locks: g_lock guards the table and every slot's pipe reference and flags
// that are not atomic. Nothing is waited for under it: connecting, waiting
// for a thread and writing happen on a copy of the slot's references.
#include "plugincomms/PipeComms.h"

#include <array>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "KxMonitor.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "plugincomms/PipeFrame.h"

namespace plugincomms {

namespace {

// The texts handed on in place of a message when a pipe breaks.
const char g_quit_marker_text[1] = "";
const char g_spreader_quit_marker_text[1] = "";

struct PipeSlot {
    std::string name;
    std::shared_ptr<plat::NamedPipe> pipe;
    std::shared_ptr<plat::ThreadHandle> thread;
    PipeMessageHandler handler = nullptr;
    void* context = nullptr;
    std::atomic<bool> connected{false};
    bool in_use = false;
    bool framed = true;
    bool reconnect = false;
    bool server = false;
    uint32_t spare = 0;
    uint16_t id = 0;
    // Set when the slot is closed: its listen thread ends at its next look.
    std::atomic<bool> closed{false};
};

std::mutex g_lock;
std::array<std::shared_ptr<PipeSlot>, kPipeSlots> g_slots;
int g_open = 0;
std::atomic<bool> g_quit{false};
std::atomic<PipeDefaultHandler> g_default_handler{nullptr};
std::mutex g_timings_lock;
PipeTimings g_timings;

PipeTimings timings() {
    std::lock_guard<std::mutex> g(g_timings_lock);
    return g_timings;
}

std::shared_ptr<PipeSlot> PipeFindSlot(uint16_t id) {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& s : g_slots)
        if (s && s->in_use && s->id == id) return s;
    return nullptr;
}

std::shared_ptr<plat::NamedPipe> pipe_of(const PipeSlot& s) {
    std::lock_guard<std::mutex> g(g_lock);
    return s.pipe;
}

// Takes the slot out of the table (if it is still there) and closes its
// pipe, under the lock: whoever no longer finds the slot finds its pipe
// closed too. (Closing a pipe never calls back into this library.) A listen
// thread's own reference to the pipe lasts one look at most. True when the
// slot was there.
bool close_slot(const std::shared_ptr<PipeSlot>& s) {
    std::lock_guard<std::mutex> g(g_lock);
    bool found = false;
    s->closed = true;
    for (auto& t : g_slots) {
        if (t != s) continue;
        t.reset();
        --g_open;
        found = true;
    }
    s->in_use = false;
    s->pipe.reset();
    return found;
}

bool stopping(const PipeSlot& s) {
    return g_quit.load() || s.closed.load();
}

void deliver(const PipeSlot& s, const char* text) {
    if (stopping(s)) return;
    if (s.handler) {
        s.handler(s.context, text);
    } else if (auto h = g_default_handler.load()) {
        h(text);
    }
}

void deliver_marker(const char* marker) {
    if (auto h = g_default_handler.load()) h(marker);
}

int32_t PipeConnect(const std::shared_ptr<PipeSlot>& s) {
    const PipeTimings t = timings();
    std::shared_ptr<plat::NamedPipe> pipe;
    if (s->server) {
        pipe = plat::NamedPipe::create_server(s->name, 2);
        if (!pipe) return kPipeErrFailed;
    } else {
        // Mends a hang: only waits that fail count, so a server that exists
        // but does not take the connection (its socket not bound yet, or
        // gone) would be tried for ever; it is bounded by the time all waits
        // together would take.
        uint32_t failed_waits = 0;
        const uint64_t give_up =
            plat::tick_count64() + uint64_t(t.connect_attempts) * t.connect_wait_ms;
        for (;;) {
            pipe = plat::NamedPipe::open_client(s->name, t.client_answer_ms);
            if (pipe) break;
            const uint32_t err = plat::last_error();
            // An error that no wait can cure (access denied, a bad or too
            // long name) ends the connect at once with 20, where the bounded
            // waits below would end it later with 2013; the open fails
            // with 20 either way.
            if (err == plat::kErrAccessDenied || err == plat::kErrInvalidName ||
                err == plat::kErrFilenameExcedRange)
                return kPipeErrFailed;
            if (stopping(*s)) return kPipeErrTimedOut;
            bool waited_in_vain = true;
            if (err == plat::kErrPipeBusy) {
                plat::sleep_ms(t.connect_wait_ms);
            } else {
                waited_in_vain = !plat::wait_named_pipe(s->name, t.connect_wait_ms);
                if (!waited_in_vain) plat::sleep_ms(1);
            }
            if ((waited_in_vain && ++failed_waits >= t.connect_attempts) ||
                plat::tick_count64() >= give_up)
                return kPipeErrTimedOut;
        }
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (s->closed) return kPipeErrFailed;
    s->pipe = std::move(pipe);
    return kPipeOk;
}

int32_t PipeReconnect(const std::shared_ptr<PipeSlot>& s) {
    std::shared_ptr<plat::NamedPipe> old;
    {
        std::lock_guard<std::mutex> g(g_lock);
        s->connected = false;
        old = std::move(s->pipe);
    }
    old.reset();
    return PipeConnect(s);
}

// Makes the end from the thread until it succeeds or the slot stops; false
// when it stopped.
bool reconnect_until_done(const std::shared_ptr<PipeSlot>& s) {
    while (!stopping(*s)) {
        if (PipeReconnect(s) == kPipeOk) return true;
        plat::sleep_ms(timings().reconnect_sleep_ms);
    }
    return false;
}

// Reads what waits on the pipe and hands on every whole frame.
void take_frames(const std::shared_ptr<PipeSlot>& s, plat::NamedPipe& pipe, PipeFrameReader& reader,
                 uint32_t available, std::vector<uint8_t>& buffer) {
    const PipeFrameReader::Sink sink = [&](const char* text, uint32_t) { deliver(*s, text); };
    while (available > 0 && !stopping(*s)) {
        uint32_t got = 0;
        const uint32_t want = std::min<uint32_t>(available, uint32_t(buffer.size()));
        if (!pipe.read(buffer.data(), want, got, 0)) return;
        reader.Feed(buffer.data(), got, sink);
        uint32_t copied = 0;
        if (!pipe.peek(nullptr, 0, &copied, &available)) return;
    }
}

uint32_t PluginListenThread(std::shared_ptr<PipeSlot> s) {
    const PipeTimings t = timings();
    if (s->reconnect && !s->connected && !reconnect_until_done(s)) {
        close_slot(s);
        return 0;
    }
    PipeFrameReader reader;
    std::vector<uint8_t> buffer(64 * 1024);
    bool break_reported = false;
    while (!stopping(*s)) {
        const auto pipe = pipe_of(*s);
        if (!pipe) {
            plat::sleep_ms(t.poll_ms);
            continue;
        }
        pipe->wait_readable(t.poll_ms);
        if (stopping(*s)) break;
        uint32_t copied = 0, available = 0;
        if (pipe->peek(nullptr, 0, &copied, &available)) {
            s->connected = true;
            break_reported = false;
            take_frames(s, *pipe, reader, available, buffer);
            continue;
        }
        if (plat::last_error() != plat::kErrBrokenPipe || break_reported) {
            // Not connected yet, or a break already acted on.
            if (plat::last_error() == plat::kErrBrokenPipe) plat::sleep_ms(t.poll_ms);
            continue;
        }
        break_reported = true;
        reader = PipeFrameReader();
        if (s->reconnect) {
            if (!reconnect_until_done(s)) break;
            break_reported = false;
            continue;
        }
        if (s->id == kPipeIdWebGui || IsPluginClientId(s->id)) {
            kxsup::p("PluginListenThread - ERROR: Pipe has been broken. Discarding client\n");
            close_slot(s);
            return 0;
        }
        if (s->id == kPipeIdSpreaderClient) {
            deliver_marker(g_spreader_quit_marker_text);
        } else {
            kxsup::p("PluginListenThread - ERROR: Pipe has been broken. Sending quit message to "
                     "message handler\n");
            deliver_marker(g_quit_marker_text);
        }
    }
    close_slot(s);
    return 0;
}

uint32_t PipeWriteWithTimeout(plat::NamedPipe& pipe, const uint8_t* data, uint32_t length,
                              uint32_t& written, uint32_t timeout_ms) {
    return pipe.write(data, length, written, timeout_ms) ? 0 : plat::last_error();
}

int32_t PipeSend(const char* text, uint32_t waitMs, uint16_t id) {
    const auto s = PipeFindSlot(id);
    if (!s) return kPipeErrFailed;
    auto pipe = pipe_of(*s);
    // Connected means the slot's listen thread has found the pipe readable.
    if (!s->connected) {
        if (s->reconnect) return kPipeErrTimedOut;
        plat::sleep_ms(waitMs);
        pipe = pipe_of(*s);
        if (!s->connected) return kPipeErrTimedOut;
    }
    if (!pipe) return kPipeErrFailed;
#if PLUGINCOMMS_BLOCKING_SEND
    // This build carries at most 2299 characters per text.
    if (text && std::strlen(text) > kPipeMaxText - 1) {
        kxsup::p("PipeSend - ERROR: A message of more than %u characters is not sent\n",
                 kPipeMaxText - 1);
        return kPipeErrTextTooLong;
    }
#endif
    PipeFrame frame;
    if (!PipeBuildFrame(text ? text : "", frame)) {
        kxsup::p("PipeSend - ERROR: A message of more than %u characters is not sent\n",
                 kPipeMaxText);
        return kPipeErrTextTooLong;
    }
    if (s->reconnect) {
        uint32_t copied = 0, available = 0;
        if (!pipe->peek(nullptr, 0, &copied, &available)) return kPipeErrTimedOut;
    }
#if PLUGINCOMMS_BLOCKING_SEND
    // A blocking write, repeated for the rest until every byte is out;
    // there is no time-out on the send. It ends when the peer takes the
    // bytes or its end goes (20). Mends a hang: each write waits a short
    // while only, and a stop of the library or a close of this pipe seen
    // between writes ends the send (20), so an engine that stopped reading
    // cannot hold a stopping program in its send for ever.
    constexpr uint32_t kStopLookMs = 100;
    uint32_t done = 0;
    while (done < frame.size) {
        if (stopping(*s)) return kPipeErrFailed;
        uint32_t written = 0;
        const uint32_t err = PipeWriteWithTimeout(*pipe, frame.bytes.data() + done,
                                                  frame.size - done, written, kStopLookMs);
        done += written;
        if (err != 0 && err != plat::kErrWaitTimeout) return kPipeErrFailed;
    }
    return kPipeOk;
#else
    const uint32_t timeout = timings().write_timeout_ms;
    uint32_t done = 0;
    while (done < frame.size) {
        uint32_t written = 0;
        if (PipeWriteWithTimeout(*pipe, frame.bytes.data() + done, frame.size - done, written,
                                 timeout) != 0)
            return kPipeErrFailed;
        if (written == 0) return kPipeErrTimedOut;
        done += written;
    }
    return kPipeOk;
#endif
}

bool PipeStartListener(const std::shared_ptr<PipeSlot>& s) {
    auto thread = plat::start_thread([s] { return PluginListenThread(s); }, "PluginListen",
                                     plat::kThreadPriorityNormal);
    if (!thread) return false;
    std::lock_guard<std::mutex> g(g_lock);
    s->thread = std::move(thread);
    return true;
}

} // namespace

uint32_t PipeQuitMarkerOf(const char* text) {
    if (text == g_quit_marker_text) return kPipeQuitMarker;
    if (text == g_spreader_quit_marker_text) return kPipeSpreaderQuitMarker;
    return 0;
}

void PipeSetTimings(const PipeTimings& t) {
    std::lock_guard<std::mutex> g(g_timings_lock);
    g_timings = t;
}

PipeTimings PipeGetTimings() {
    return timings();
}

void PipeSetDefaultHandler(PipeDefaultHandler handler) {
    g_default_handler = handler;
}

bool IsPluginClientId(uint16_t id) {
    return id >= 1024 && id < 32768;
}

int32_t PipeOpen(const char* name, PipeMessageHandler handler, void* context, bool startListener,
                 bool server, uint32_t spare, bool reconnect, uint32_t, uint16_t pipeId) {
    if (!name) return kPipeErrFailed;
    std::shared_ptr<PipeSlot> s;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_open >= kPipeSlots) return kPipeErrFailed;
        try {
            s = std::make_shared<PipeSlot>();
            s->name = name;
        } catch (const std::bad_alloc&) {
            return kPipeErrNoMemory;
        }
        s->handler = handler;
        s->context = context;
        s->in_use = true;
        s->framed = true;
        s->server = server;
        s->reconnect = reconnect;
        s->spare = spare;
        s->id = pipeId;
        for (auto& t : g_slots) {
            if (t) continue;
            t = s;
            ++g_open;
            break;
        }
    }
    if (!reconnect) {
        if (PipeConnect(s) != kPipeOk) {
            close_slot(s);
            return kPipeErrFailed;
        }
    }
    if (startListener && !PipeStartListener(s)) {
        close_slot(s);
        return kPipeErrFailed;
    }
    return kPipeOk;
}

namespace {

// Closes the slot and waits (up to the close wait) for its listen thread,
// unless the caller is that thread.
void close_and_wait(const std::shared_ptr<PipeSlot>& s, uint32_t wait_ms) {
    close_slot(s);
    std::shared_ptr<plat::ThreadHandle> thread;
    {
        std::lock_guard<std::mutex> g(g_lock);
        thread = s->thread;
    }
    if (!thread || thread == plat::current_thread_handle()) return;
    // A thread still running after the wait is not stopped (no thread can
    // be ended safely from outside): it ends at its next look at the closed
    // slot.
    (void)plat::wait(*thread, wait_ms);
}

std::vector<std::shared_ptr<PipeSlot>> open_slots(bool all, uint16_t pipeId) {
    std::vector<std::shared_ptr<PipeSlot>> out;
    std::lock_guard<std::mutex> g(g_lock);
    for (auto& t : g_slots)
        if (t && t->in_use && (all || t->id == pipeId)) out.push_back(t);
    return out;
}

} // namespace

int32_t PipeClose(uint16_t pipeId) {
    const uint32_t wait_ms = timings().close_wait_ms;
    for (auto& s : open_slots(false, pipeId))
        close_and_wait(s, wait_ms);
    return kPipeOk;
}

void PipeResetQuitForTesting() {
    g_quit = false;
}

void PipeCloseAll() {
    // The quit flag stays set: a pipe opened after the close-down gets no
    // live listen thread (an open used to clear it).
    g_quit = true;
    // Every slot open now is waited for, also one whose listen thread sees
    // the quit flag and closes it first.
    const uint32_t wait_ms = timings().close_wait_ms;
    for (auto& s : open_slots(true, 0))
        close_and_wait(s, wait_ms);
}

int32_t PipeSendMessage(const char* text, uint32_t waitMs, uint16_t pipeId) {
    if (!PipeExists(pipeId)) {
        plat::sleep_ms(waitMs);
        return kPipeErrTimedOut;
    }
    return PipeSend(text, waitMs, pipeId);
}

bool PipeExists(uint16_t pipeId) {
    return PipeFindSlot(pipeId) != nullptr;
}

std::shared_ptr<plat::ThreadHandle> PipeListenThread(uint16_t pipeId) {
    const auto s = PipeFindSlot(pipeId);
    if (!s) return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    return s->thread;
}

bool OpenSpoolerViewerPipeServer() {
    return PipeOpen(kSpoolerViewerPipe, nullptr, nullptr, true, true, 0, false, 0,
                    kPipeIdViewerServer) == kPipeOk;
}

bool OpenSpoolerViewerPipeClient() {
    return PipeOpen(kSpoolerViewerPipe, nullptr, nullptr, true, false, 0, false, 0,
                    kPipeIdViewerClient) == kPipeOk;
}

bool OpenSpreaderPipeServer() {
    return PipeOpen(kSpreaderPipe, nullptr, nullptr, true, true, 0, false, 0,
                    kPipeIdViewerServer) == kPipeOk;
}

bool OpenSpreaderPipeClient() {
    return PipeOpen(kSpreaderPipe, nullptr, nullptr, true, false, 0, false, 0,
                    kPipeIdSpreaderClient) == kPipeOk;
}

bool OpenWebGuiPipe() {
    return PipeOpen(kWebGuiPipe, nullptr, nullptr, true, true, 0, true, 0, kPipeIdWebGui) ==
           kPipeOk;
}

bool OpenWebViewerPipe() {
    return PipeOpen(kWebViewerPipe, nullptr, nullptr, true, true, 0, true, 0, kPipeIdWebViewer) ==
           kPipeOk;
}

} // namespace plugincomms
