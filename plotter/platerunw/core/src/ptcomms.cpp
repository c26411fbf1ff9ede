// Parent messages: the queue, the listen thread, the send fronts and the
// status window's text.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/sync.h"
#include "ptcore.h"
#include "ptlog.h"
#include "pttexts.h"

using ptcore::logl;
namespace q = KxLegacyCommsNS;

namespace {
// Parent and own queue ids. While both are 0, as before StartComms or after a failed open,
// ptSendParentMessage and ptSendParentStatus only write the trace line and send nothing.
std::atomic<uint16_t> g_parent{0};
std::atomic<uint16_t> g_own{0};
std::atomic<bool> g_running{true};
std::mutex g_listen_mu;
std::thread g_listen;
// True when no listen thread is at work. It lets EndComms wait with a limit, which std::thread's
// join cannot do.
std::atomic<bool> g_listen_done{true};
std::atomic<uint32_t> g_receive_ms{1000};
std::atomic<uint32_t> g_join_ms{2000};
std::atomic<PtStatusSink> g_status_sink{nullptr};
bool g_status_open = false;
std::mutex g_status_mu;

// The stop flag is read only between receives, so a stop can take up to one receive time-out plus
// the handling of a message in progress.
void listen_thread() {
    char buffer[256];
    while (g_running.load()) {
        // Cleared each round, so that a receive that returns 0 without writing text is told from a
        // real message and old text is not handled twice.
        buffer[0] = '\0';
        if (q::VdReceiveMessage(buffer, sizeof buffer, g_receive_ms.load()) != 0 || !buffer[0])
            continue;
        int cls = 0, code = 0, parameter = 0;
        uint16_t sender = 0;
        char t1[256] = "", t2[256] = "";
        // strnlen bounds the length even if all 256 bytes are filled without a terminator. A
        // message that does not parse is dropped and the loop goes on.
        if (KxExtractMessageN(buffer, strnlen(buffer, sizeof buffer), &cls, &code, &sender,
                              &parameter, t1, sizeof t1, t2, sizeof t2) != 0)
            continue;
        HandleParentMessage(cls, code, sender, parameter, t1, t2);
    }
    g_listen_done.store(true);
}

void send_message(uint32_t types, uint16_t dest, uint16_t sender, int cls, int code, int parameter,
                  const char* text1, const char* text2) {
    char text[256] = "";
    // Mend: a text that does not fit the buffer is refused here, not sent
    // or shown cut as if whole.
    if (KxCreateMessage(cls, code, sender, parameter, text1 ? text1 : "", text2 ? text2 : "", text,
                        sizeof text) != 0) {
        logl(0, "PLATERUN: Message too long");
        return;
    }
    // The id pair picks the route: 0 and 0 sends nothing, 0xFFFF and 0xFFFF goes to the status
    // window through Msg2Dlg, and other pairs, such as dest 0xFFFF with sender 5, go to the queue.
    // The trace line is written on all three routes.
    const bool none = dest == 0 && sender == 0;
    if (dest == 0xFFFF && sender == 0xFFFF) {
        char shown[255];
        Msg2Dlg(cls, code, text1, text2, shown, sizeof shown);
    } else if (!none) {
        (void)q::VdSendMessage(text, 0xFFFFFFFFu, dest);
    }
    char line[kxsup::kKxDBLineSize];
    std::snprintf(line, sizeof line, "%s%s\r\n", none ? "Not Sending: " : "", text);
    kxsup::KxDBprintf(0, types, "%s", line);
}
} // namespace

plat::Event& PtGlobalKill() {
    static plat::Event kill(true, false);
    return kill;
}

void PtSetListenWaits(uint32_t receive_ms, uint32_t join_ms) {
    g_receive_ms.store(receive_ms);
    g_join_ms.store(join_ms);
}

void GetCommsIds(uint16_t* parent_id, uint16_t* own_id) {
    if (parent_id) *parent_id = g_parent.load();
    if (own_id) *own_id = g_own.load();
}

void SetCommsIds(uint16_t parent_id, uint16_t own_id) {
    g_parent.store(parent_id);
    g_own.store(own_id);
}

// EndComms has to run before a second start: assigning to a g_listen that is still joinable would
// end the program through std::terminate.
uint32_t StartComms(uint16_t own_id, uint16_t parent_id) {
    const uint32_t rc = q::VdOpenComms(own_id);
    if (rc != 0) {
        // The stored ids are zeroed, so the failure report passes own_id and parent_id itself;
        // CommsSendMessage sends nothing when the sender is 0.
        SetCommsIds(0, 0);
        const std::string text = PtText(41, "Failed to open comms", "ID_PLATERUN_OPEN_COMMS");
        CommsSendMessage(1, static_cast<int>(rc), q::VdGetCommsOSError(), own_id, parent_id,
                         text.c_str(), "");
        return rc;
    }
    SetCommsIds(parent_id, own_id);
    std::lock_guard<std::mutex> lock(g_listen_mu);
    g_running.store(true);
    try {
        // Cleared before the thread is created. If this came after, a thread that ended quickly
        // could have its true overwritten, and EndComms would wait out its whole limit.
        g_listen_done.store(false);
        g_listen = std::thread(listen_thread);
    } catch (...) {
        // No thread exists to set the flag, so it is put back here. The function still returns 0:
        // the queue is open for sending, but nothing is received.
        g_listen_done.store(true);
        const std::string text = PtText(42, "Failed to start Listen thread", "ID_PLATERUN_LISTEN");
        CommsSendMessage(1, 20, 0, own_id, parent_id, text.c_str(), "");
    }
    return 0;
}

void EndComms() {
    g_running.store(false);
    std::lock_guard<std::mutex> lock(g_listen_mu);
    if (g_listen.joinable()) {
        // The receive in progress ends within its time-out; the queue is not
        // closed under it.
        const uint32_t limit = g_join_ms.load();
        uint32_t waited = 0;
        while (!g_listen_done.load() && waited < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Counts 10 ms a round, so the default limit of 2000 gives 200 rounds. The limit only
            // decides whether the log line below is written; join then waits as long as the thread
            // needs.
            waited += 10;
        }
        if (!g_listen_done.load()) logl(0, "EndComms ListenThread did not die");
        g_listen.join();
    }
    q::VdCloseComms();
}

void HandleParentMessage(int cls, int code, uint16_t sender, int parameter, const char* text1,
                         const char* text2) {
    logl(1, "Had <%d:%d:%s:%s:%d> from buffer", cls, code, text1 ? text1 : "", text2 ? text2 : "",
         parameter);
    (void)sender;
    if (cls == 3 && code == 5) {
        PtGlobalKill().set();
    } else if (cls != 3) {
        logl(0, "Don't understand message %d %d %s", cls, code, text1 ? text1 : "");
    } else {
        logl(0, "Don't recognise command %d %s", code, text1 ? text1 : "");
    }
}

void CommsSendMessage(int cls, int code, int parameter, uint16_t sender, uint16_t dest,
                      const char* text1, const char* text2) {
    if (sender == 0) return;
    char text[256] = "";
    if (KxCreateMessage(cls, code, sender, parameter, text1 ? text1 : "", text2 ? text2 : "", text,
                        sizeof text) != 0) {
        logl(0, "PLATERUN: Message too long");
        return;
    }
    if (q::VdSendMessage(text, 0xFFFFFFFFu, dest) != 0) logl(0, "PLATERUN: Cannot send message");
}

void ptSendMessage(uint16_t dest, uint16_t sender, int cls, int code, int parameter,
                   const char* text1, const char* text2) {
    send_message(0, dest, sender, cls, code, parameter, text1, text2);
}

void ptSendMessageQuiet(uint16_t dest, uint16_t sender, int cls, int code, int parameter,
                        const char* text1, const char* text2) {
    send_message(kxsup::kKxDBSystemDebugger, dest, sender, cls, code, parameter, text1, text2);
}

void ptSendParentMessage(int cls, int code, int parameter, const char* text1, const char* text2) {
    ptSendMessage(g_parent.load(), g_own.load(), cls, code, parameter, text1, text2);
}

void ptSendParentStatus(int cls, int code, int parameter, const char* text1, const char* text2) {
    ptSendMessageQuiet(g_parent.load(), g_own.load(), cls, code, parameter, text1, text2);
}

void PtSetStatusSink(PtStatusSink sink) {
    g_status_sink.store(sink);
}

// The lock is held while the sink runs, so a sink must not call Msg2Dlg, directly or through a
// send to the 0xFFFF pair: the mutex is not recursive.
void Msg2Dlg(int cls, int code, const char* text1, const char* text2, char* buffer, uint32_t size) {
    std::lock_guard<std::mutex> lock(g_status_mu);
    const PtStatusSink sink = g_status_sink.load();
    if (cls == 0 && code == 2) {
        // A null text tells the sink that the status is closed. The caller's buffer is left
        // unwritten on this path.
        if (g_status_open && sink) sink(nullptr);
        g_status_open = false;
        return;
    }
    if (!buffer || size == 0) return;
    // Mends a text used as a format: file names and engine texts may hold
    // '%', which would read arguments that are not there; the text is shown
    // as it stands.
    const char* shown = (text1 && *text1) ? text1 : (text2 ? text2 : "");
    // text1 is shown unless it is null or empty, then text2. A longer text is cut to size - 1
    // characters and still terminated.
    std::snprintf(buffer, size, "%s", shown);
    if (sink) {
        // The window is the program's own dialog 103; the line says why.
        if (!g_status_open) PtLogLibraryDialog("Msg2Dlg", "Status");
        g_status_open = true;
        sink(buffer);
    } else {
        PtLogLibraryDialog("Msg2Dlg", "Status");
        logl(0, "Msg2Dlg ERROR:failed to create hMsg2Dlg");
        logl(0, "PLATERUNW Status: %s", buffer);
    }
}
