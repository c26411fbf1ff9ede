/*
 * Carries the traffic between the console and the spool engine over a named pipe: engine texts
 * become events for the window, and console requests become pipe messages. After InitComms, the
 * pipe's listen thread delivers each text to App_KxMessageHandler, which parses it and goes
 * through a code table or the error report path to Post or Send on the window's event queue. That
 * thread doesn't change job records itself; it reads the tables, and takes the book's lock to read
 * a job's names. IPCMessage goes the other way, with retries, and shares the abort flags with the
 * receiver so that a broken pipe silences later sends. A second thread watches the log folder, and
 * ClosePipeComms must end it before this object goes.
 */
#include "sgui/Comms.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <vector>

#include "KxMessageText.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/folder_watch.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "platform/sync.h"
#include "plugincomms/PipeComms.h"
#include "plugincomms/ThreadRegistry.h"
#include "sgui/ConsoleLog.h"
#include "sgui/StatusText.h"

namespace sgui {

namespace {

// The pipe library hands a broken pipe's quit marker to its default
// handler, which has no context: the comms object that opened the pipe.
std::atomic<EngineComms*> g_comms{nullptr};

// Passes a text on only while a comms object is registered; once ClosePipeComms has cleared
// g_comms, a late quit marker is dropped here.
void DefaultHandler(const char* text) {
    if (EngineComms* c = g_comms.load()) c->App_KxMessageHandler(text);
}

void ContextHandler(void* context, const char* text) {
    static_cast<EngineComms*>(context)->App_KxMessageHandler(text);
}

// The class 0 codes that App_KxMessageHandler drops while engine_ready_ is false. A new code that
// acts on job records before the engine is ready belongs here as well as in kClass0Routes.
bool IsJobListCode(int code) {
    switch (code) {
    case 11:
    case 42:
    case 44:
    case 45:
    case 131:
    case 133:
    case 192:
        return true;
    default:
        return false;
    }
}

// A code without a text gives an empty string, since building a std::string from a null pointer is
// undefined.
std::string CodeText(int code) {
    const char* t = KxConsoleErrToStr(KxErrors::KxErrorT(code));
    return t ? t : "";
}

} // namespace

// Reads up to `count` numbers, each closed by a colon, and sets `rest` to the offset after the
// last one accepted. With count 4, "2:1:0:45:Disk full" gives 2, 1, 0, 45, returns 4 and sets rest
// to 9, where "Disk full" starts. "2:x:" returns 1 with rest 2 and leaves the other values
// untouched, so callers must compare the result with the count they need.
int ReadColonNumbers(const std::string& text, int count, int* values, std::size_t& rest) {
    std::size_t pos = 0;
    int got = 0;
    for (; got < count; ++got) {
        std::size_t p = pos;
        while (p < text.size() && isspace(static_cast<unsigned char>(text[p])))
            ++p;
        std::size_t digits = p;
        if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
        const std::size_t first_digit = digits;
        while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        // A sign without digits, or a number that the text ends on, is not accepted: "3:4" read
        // for two numbers returns 1. The colon is what tells a prefix number from message text
        // that happens to begin with a digit.
        if (digits == first_digit || digits >= text.size() || text[digits] != ':') break;
        values[got] = int(strtol(text.c_str() + p, nullptr, 10));
        pos = digits + 1;
    }
    rest = pos;
    return got;
}

EngineComms::EngineComms(QueueBook& book, EventQueue& window, CommsTimings timings)
    : book_(book), window_(window), timings_(timings) {}

EngineComms::~EngineComms() {
    // The close has to come before the wait below, because the listen thread has no reason to end
    // while the pipe is open. The wait is skipped when this runs on the listen thread itself,
    // which would otherwise wait for its own end.
    ClosePipeComms();
    // Mends a use after free: PipeClose gives up on the listen thread after
    // its short wait, and a receiver released from a sent event (or a box)
    // then goes on in this object. The thread ends once it is released (the
    // window's queue closed or drained), and this object stays until then.
    if (listen_thread_ && listen_thread_ != plat::current_thread_handle()) {
        // The one-second wait only decides whether the delay is logged; the wait after it has no
        // limit.
        if (plat::wait(*listen_thread_, 1000) == plat::kWaitTimeout) {
            DebugLog("~EngineComms - waiting for the pipe listen thread to end\n");
            (void)plat::wait(*listen_thread_, plat::kInfinite);
        }
    }
}

// Returns 1 when both the pipe and the log-folder thread are up, otherwise 0. The default handler
// is registered before the pipe opens, so that a quit marker finds its object from the first
// moment. A failure of the log thread leaves the pipe open with open_ set, and ClosePipeComms then
// closes it.
int EngineComms::InitComms() {
    g_comms = this;
    plugincomms::PipeSetDefaultHandler(DefaultHandler);
    if (plugincomms::PipeOpen(plugincomms::kSpoolerViewerPipe, ContextHandler, this, true, true, 0,
                              false, 0, kEnginePipeId) != plugincomms::kPipeOk) {
        // The pause is taken before the failure is returned, so a caller that tries again at once
        // does not spin.
        plat::sleep_ms(timings_.open_fail_wait_ms);
        return 0;
    }
    open_ = true;
    closing_ = false;
    // The handle is kept for the destructor, which must see this thread end before the object's
    // memory goes.
    listen_thread_ = plugincomms::PipeListenThread(kEnginePipeId);
    // Must be cleared before the thread starts: left set by an earlier ClosePipeComms, it would
    // end the new thread at its first check.
    stop_watch_ = false;
    log_thread_ = plugincomms::StartRegisteredThread(&EngineComms::RunLogFolderThread, this,
                                                     plat::kThreadPriorityNormal);
    if (!log_thread_) {
        StopBox("Cannot start queue change thread.");
        return 0;
    }
    return 1;
}

uint32_t EngineComms::RunLogFolderThread(void* self) {
    static_cast<EngineComms*>(self)->LogFolderThread();
    return 0;
}

// Can be called more than once, and the destructor calls it again: a finished log thread has its
// handle reset and a closed pipe has open_ false, so both steps are then skipped. The flags are
// set first because the log thread and a receiver held in WaitForWindow leave their loops only
// when they see them.
void EngineComms::ClosePipeComms() {
    stop_watch_ = true;
    closing_ = true;
    // The registry's stop gives up on a thread after its bounded wait, but
    // this thread reads this object: it cannot be left running once the
    // object goes, so it is waited for here (it looks at the flag often).
    if (log_thread_) {
        if (plat::wait(*log_thread_, 1000) == plat::kWaitTimeout) {
            DebugLog("ClosePipeComms - waiting for the log-folder thread to end\n");
            (void)plat::wait(*log_thread_, plat::kInfinite);
        }
        log_thread_.reset();
    }
    if (open_) {
        DebugLog("Closing the engine interface pipe\n");
        (void)plugincomms::PipeClose(kEnginePipeId);
        open_ = false;
    }
    EngineComms* self = this;
    // The registration is taken back only if it is still this object's; another EngineComms that
    // has run InitComms since then keeps its own. The exchange writes the current holder into
    // `self` on failure, hence the local copy.
    if (g_comms.compare_exchange_strong(self, nullptr)) plugincomms::PipeSetDefaultHandler(nullptr);
}

// Tells the window of changes in the log folder until a stop is asked for. Without a watch, the
// operator is told, the first event is still posted, and the thread then idles until the stop.
void EngineComms::LogFolderThread() {
    const std::string folder = book_.settings.home + "/logs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto watch = plat::FolderWatch::create(folder);
    if (!watch)
        ShowSystemError("Cannot get first file change notification handle\r\nfor log file "
                        "directory:\r\n" +
                            folder,
                        nullptr);
    // Two stops count: this object's own flag and the stop event shared by the registered threads.
    auto stopping = [&] { return stop_watch_ || plugincomms::StopEvent().is_set(); };
    while (!window_.ConsumerReady()) {
        if (stopping() || window_.Closed()) return;
        plat::sleep_ms(timings_.window_poll_ms);
    }
    // Posted once without any change having been seen, so that the window learns of log files that
    // were there before the watch.
    Post(SGUI_MESSAGE__LOG_CHANGED, 0, 0);
    for (;;) {
        // Sleep in short steps so that a stop is seen quickly.
        for (uint32_t slept = 0; slept < timings_.log_poll_ms && !stopping(); slept += 10)
            plat::sleep_ms(10);
        if (stopping()) return;
        if (watch && watch->signalled(0)) {
            Post(SGUI_MESSAGE__LOG_CHANGED, 0, 0);
            // The watch has to be rearmed to report the next change. The event is posted first, so
            // the change just seen still reaches the window when rearming fails and the thread
            // ends.
            if (!watch->rearm()) {
                ShowSystemError("Cannot reset next file change notification.", &window_);
                return;
            }
        }
    }
}

// Builds and sends one message, retrying only on a timeout. The result tells whether sending may
// go on, not whether the message arrived: a text that is too long, or one given up after the last
// try, also returns 1. 0 means that the connection is finished or that `pipe` is not the engine's.
// Once stop_sending_ is set, later calls return 0 before building anything.
int EngineComms::IPCMessage(int msg_class, int code, int value, const std::string& s1,
                            const std::string& s2, uint16_t pipe) {
    if (stop_sending_) return 0;
    std::vector<char> text(kMessageBufferSize);
    if (KxCreateMessage(msg_class, code, kConsoleCommsId, value, s1.c_str(), s2.c_str(),
                        text.data(), uint16_t(text.size())) != 0) {
        WarnBox("Message to be sent to engine process is too long");
        return 1;
    }
    if (pipe != kEnginePipeId) return 0;
    // The first send counts as a try: send_tries of 3 means at most three sends with two sleeps
    // between them, and even 0 still sends once.
    uint32_t tries = 1;
    int32_t rc = plugincomms::PipeSendMessage(text.data(), timings_.connect_wait_ms, pipe);
    while (rc == plugincomms::kPipeErrTimedOut && tries < timings_.send_tries) {
        plat::sleep_ms(timings_.retry_sleep_ms);
        rc = plugincomms::PipeSendMessage(text.data(), timings_.connect_wait_ms, pipe);
        ++tries;
    }
    if (rc == plugincomms::kPipeErrTimedOut)
        ReportInternalError("IPCMessage",
                            "Tried %d times to send the (pipe) message:\n\n\t%s\n\nbut no "
                            "success.  Ignoring message.",
                            int(tries), text.data());
    if (rc == 0) return 1;
    // The receiver may have set this flag on a quit marker while the send was under way. The
    // window hears of that through ENGINE_DIED, so no box is added here.
    if (comms_aborted_) {
        stop_sending_ = true;
        return 0;
    }
    switch (rc) {
    case 2014:
        WarnBox("Comms aborted");
        comms_aborted_ = true;
        stop_sending_ = true;
        return 0;
    case plugincomms::kPipeErrFailed:
        // After a requested quit a broken pipe is expected, so the box is left out; the flags are
        // set either way.
        if (!quit_requested_) WarnBox("Pipe comms aborted");
        comms_aborted_ = true;
        stop_sending_ = true;
        return 0;
    case plugincomms::kPipeErrTimedOut:
        WarnBox("Comms send message timeout");
        return 1;
    default:
        WarnBox("Comms send message error");
        return 1;
    }
}

// The returned function holds a plain pointer to this object and must not be called after the
// object is gone. It leaves out the pipe argument, so the default pipe is used.
EngineSender EngineComms::Sender() {
    return [this](int c, int code, int v, const std::string& a, const std::string& b) {
        return IPCMessage(c, code, v, a, b);
    };
}

// Holds the calling thread until the window takes events, which keeps early engine messages from
// being lost. False means that the window's queue has closed or this object is closing, and the
// caller then drops its message.
bool EngineComms::WaitForWindow() {
    while (!window_.ConsumerReady()) {
        if (window_.Closed() || closing_) return false;
        plat::sleep_ms(timings_.window_poll_ms);
    }
    return true;
}

void EngineComms::Post(uint32_t message, int64_t wparam, int64_t lparam, std::string text) {
    GuiEvent e;
    e.message = message;
    e.wparam = wparam;
    e.lparam = lparam;
    e.text = std::move(text);
    window_.Post(std::move(e));
}

// Mend: a queue number from the engine indexes the queue table; one outside
// the configured queues would read or write past it, so the message is
// logged and dropped instead of being handed to the window.
bool EngineComms::QueueOk(int64_t queue, const char* what, int code) {
    if (book_.ValidQueue(queue)) return true;
    ReportInternalError("App_KxMessageHandler",
                        "Queue %lld of %s (code %d) is not a configured queue; message dropped",
                        static_cast<long long>(queue), what, code);
    return false;
}

// Entry point for the pipe's texts. The quit marker is looked for first, as it is not a message
// that can be parsed and must not be held up by WaitForWindow. Other texts are parsed, wait for
// the window, and are then routed by class: 0 through the table, 1 and 2 as error reports, 3 for
// the ready signal of code 4.
void EngineComms::App_KxMessageHandler(const char* text) {
    if (plugincomms::PipeQuitMarkerOf(text) == plugincomms::kPipeQuitMarker) {
        DebugLog("Pipe listen thread sent Quit signal. Sending ENGINE_DIED to ParentWnd\n");
        // Set before the event is sent, so that a send failing at the same time on another thread
        // finds the abort already known and stays quiet.
        comms_aborted_ = true;
        engine_ready_ = false;
        GuiEvent e;
        e.message = SGUI_MESSAGE__ENGINE_DIED;
        window_.Send(std::move(e));
        return;
    }
    if (!text || !*text) return;
    int msg_class = 0, code = 0, value = 0;
    uint16_t id = 0;
    std::vector<char> s1(2304), s2(2304);
    // The pipe hands over a zero-terminated text; its length bounds the
    // parse (a text that starts like a wide one is not read past its zero).
    if (KxExtractMessageN(text, strlen(text), &msg_class, &code, &id, &value, s1.data(),
                          uint16_t(s1.size()), s2.data(), uint16_t(s2.size())) != 0)
        return;
    if (!WaitForWindow()) return;
    switch (msg_class) {
    case 0:
        // Job messages that come before the engine is ready are dropped, not kept for later; other
        // class 0 codes pass.
        if (IsJobListCode(code) && !engine_ready_) return;
        HandleClass0(code, id, value, s1.data(), s2.data());
        break;
    case 1:
    case 2:
        HandleErrorReport(msg_class, code, id, value, s1.data(), s2.data());
        break;
    case 3:
        if (code == 4) Post(SGUI_MESSAGE__ENGINE_READY, 0, 0);
        break;
    default:
        break;
    }
}

// One row per code: the handler, the window event it raises and a log line. An event of 0 marks
// handlers that raise none or choose their own, as OnCheckQueue does. OnAborted and
// OnEngineResumed print the log line without a null check, so their rows must have one;
// OnPostEvent accepts null.
const EngineComms::Class0Route EngineComms::kClass0Routes[] = {
    {11, &EngineComms::OnReorder, SGUI_MESSAGE__MOVE_ENTRY, nullptr},
    {20, &EngineComms::OnStatusText, 0, nullptr},
    {115, &EngineComms::OnStatusText, 0, nullptr},
    {21, &EngineComms::OnQueueSwitched, SGUI_MESSAGE__QUEUE_SUSPENDED, nullptr},
    {22, &EngineComms::OnQueueSwitched, SGUI_MESSAGE__QUEUE_RESUMED, nullptr},
    {23, &EngineComms::OnPostEvent, SGUI_MESSAGE__LOG_FILE_FULL, nullptr},
    {27, &EngineComms::OnAborted, SGUI_MESSAGE__ENGINE_ABORTED,
     "Abort message received: Sending SGUI_MESSAGE__ENGINE_ABORTED\n"},
    {34, &EngineComms::OnQueueNote, SGUI_MESSAGE__QUEUE_NOTE, nullptr},
    {40, &EngineComms::OnProcessError, SGUI_MESSAGE__PROCESS_ERROR, nullptr},
    {42, &EngineComms::OnEntry, SGUI_MESSAGE__ADD_ENTRY, nullptr},
    {44, &EngineComms::OnEntry, SGUI_MESSAGE__MODIFY_ENTRY, nullptr},
    {43, &EngineComms::OnEngineStarted, 0, nullptr},
    {45, &EngineComms::OnRemoveEntry, SGUI_MESSAGE__REMOVE_ENTRY, nullptr},
    {65, &EngineComms::OnPostEvent, SGUI_MESSAGE__ENGINE_SUSPENDED,
     "Engine Suspended message received: Sending SGUI_MESSAGE__ENGINE_SUSPENDED\n"},
    {66, &EngineComms::OnEngineResumed, SGUI_MESSAGE__ENGINE_RESUMED,
     "Engine Resumed message received: Sending SGUI_MESSAGE__ENGINE_RESUMED\n"},
    {68, &EngineComms::OnPostEvent, SGUI_MESSAGE__ENGINE_SUSPENDING,
     "Engine Suspending message received: Sending SGUI_MESSAGE__ENGINE_SUSPENDING\n"},
    {112, &EngineComms::OnQueueState, SGUI_MESSAGE__QUEUE_RUNNING, nullptr},
    {113, &EngineComms::OnQueueState, SGUI_MESSAGE__QUEUE_IDLE, nullptr},
    {203, &EngineComms::OnQueueState, SGUI_MESSAGE__FILES_IN_USE, nullptr},
    {114, &EngineComms::OnProcessMessage, SGUI_MESSAGE__PROCESS_ABORTED, nullptr},
    {118, &EngineComms::OnProcessMessage, SGUI_MESSAGE__PROCESS_DIED, nullptr},
    {120, &EngineComms::OnCheckQueue, 0, nullptr},
    {122, &EngineComms::OnRunningProcess, SGUI_MESSAGE__QUEUE_PROCESS, nullptr},
    {131, &EngineComms::OnProcessStarted, SGUI_MESSAGE__PROCESS_STARTED, nullptr},
    {132, &EngineComms::OnProcessMessage, SGUI_MESSAGE__PROCESS_PROGRESS, nullptr},
    {133, &EngineComms::OnProcessMessage, SGUI_MESSAGE__PROCESS_COMPLETED, nullptr},
    {146, &EngineComms::OnJobText, SGUI_MESSAGE__JOB_LOWRES, nullptr},
    {181, &EngineComms::OnWorkflowText, SGUI_MESSAGE__WORKFLOW_TEXT, nullptr},
    {182, &EngineComms::OnJobText, SGUI_MESSAGE__LAUNCH_GUI, nullptr},
    {183, &EngineComms::OnJobText, SGUI_MESSAGE__IGNORED, nullptr},
    {192, &EngineComms::OnProcessMessage, SGUI_MESSAGE__PROCESS_CANCELLED, nullptr},
    {204, &EngineComms::OnNothing, 0, nullptr},
    {205, &EngineComms::OnActiveProcesses, 0, nullptr},
};

// The first row with the code wins, so a second row for the same code would never run. A code
// without a row is only logged.
void EngineComms::HandleClass0(int code, int id, int value, const std::string& s1,
                               const std::string& s2) {
    const Class0Message m{code, id, value, s1, s2};
    for (const Class0Route& route : kClass0Routes)
        if (route.code == code) return (this->*route.handle)(m, route);
    DebugLog("Message from engine: %s. MessageCode received: %s ", s1.c_str(),
             CodeText(code).c_str());
}

void EngineComms::OnPostEvent(const Class0Message&, const Class0Route& route) {
    if (route.log) DebugLog("%s", route.log);
    Post(route.message, 0, 0);
}

// The value packs two job numbers: 786439 is 12 * 65536 + 7, which moves job 7 before job 12. The
// unsigned bits keep a number of 32768 or more in the upper half from turning negative.
void EngineComms::OnReorder(const Class0Message& m, const Class0Route& route) {
    const uint32_t v = m.bits();
    DebugLog("Received: REORDER_ENTRY;  Job %d, Place before job %d\n", int(v & 0xFFFF),
             int((v >> 16) & 0xFFFF));
    Post(route.message, v & 0xFFFF, (v >> 16) & 0xFFFF);
}

void EngineComms::OnStatusText(const Class0Message& m, const Class0Route&) {
    DebugLog("Status message from engine: %s. MessageCode received: %s ", m.s1.c_str(),
             CodeText(m.code).c_str());
}

// Here the queue number comes in the id and goes out in wparam; OnQueueState takes it from the
// value and puts it in lparam. The window's handlers depend on that difference.
void EngineComms::OnQueueSwitched(const Class0Message& m, const Class0Route& route) {
    if (!QueueOk(m.id, "a queue message", m.code)) return;
    Post(route.message, m.id, m.value);
}

void EngineComms::OnAborted(const Class0Message& m, const Class0Route& route) {
    DebugLog("%s", route.log);
    Post(route.message, m.id, 0);
}

void EngineComms::OnQueueNote(const Class0Message& m, const Class0Route& route) {
    if (!QueueOk(m.id, "a queue note", m.code)) return;
    GuiEvent e;
    e.message = route.message;
    e.lparam = m.id;
    const std::size_t start = m.s1.find_first_not_of(" \t\r\n");
    e.text = start == std::string::npos ? std::string() : m.s1.substr(start);
    // A note that is empty or only blanks gets kind 0, which is no note, so it clears what the
    // queue showed; any other text is a status note, kind 2.
    e.note_kind = e.text.empty() ? 0 : 2;
    window_.Post(std::move(e));
}

// Takes a line with three leading numbers, of which the second is the process and the third the
// job. "3:1:45:Cannot open" with s2 "denied" gives process 1 and job 45, so wparam is 65536 + 45 =
// 65581 and the text is "Cannot open : denied".
void EngineComms::OnProcessError(const Class0Message& m, const Class0Route& route) {
    int numbers[3] = {};
    std::size_t rest = 0;
    // Mend: a line without its three numbers names no process or job; it
    // is logged and dropped rather than charged to job 0 with stale numbers.
    if (ReadColonNumbers(m.s1, 3, numbers, rest) != 3) {
        ReportInternalError("App_KxMessageHandler", "Process error line \"%s\" has no prefix",
                            m.s1.c_str());
        return;
    }
    const std::string body = m.s1.substr(rest);
    std::string line = body;
    if (!body.empty() && !m.s2.empty()) line += " : " + m.s2;
    // The process number is read as a signed byte, so 255 becomes -1.
    const int process = int(int8_t(numbers[1]));
    GuiEvent e;
    e.message = route.message;
    e.wparam = (int64_t(process) << 16) + (numbers[2] & 0xFFFF);
    e.text = line;
    window_.Send(std::move(e));
}

// Serves both adding and modifying; the route's event tells them apart. The record travels inside
// the event because job records are changed on the window's thread only.
void EngineComms::OnEntry(const Class0Message& m, const Class0Route& route) {
    GuiEvent e;
    e.message = route.message;
    e.record = MakeMsgRecord(m.bits(), m.s1);
    window_.Post(std::move(e));
}

// With the resume setting, asks the engine to resume (3/7) once. The flag is also set by
// OnEngineResumed, so an engine that has already reported a resume is not asked again, and a
// failed send is not repeated.
void EngineComms::OnEngineStarted(const Class0Message&, const Class0Route&) {
    if (book_.settings.resume && !engine_resumed_) {
        IPCMessage(3, 7, 0);
        engine_resumed_ = true;
    }
}

void EngineComms::OnRemoveEntry(const Class0Message& m, const Class0Route& route) {
    DebugLog("Received: REMOVE_ENTRY;  Job %d\n", m.value);
    Post(route.message, m.value, 0);
}

void EngineComms::OnEngineResumed(const Class0Message&, const Class0Route& route) {
    DebugLog("%s", route.log);
    engine_resumed_ = true;
    Post(route.message, 0, 0);
}

void EngineComms::OnQueueState(const Class0Message& m, const Class0Route& route) {
    if (!QueueOk(m.value, "a queue message", m.code)) return;
    Post(route.message, 0, m.value);
}

// A process's message: the queue in the value's top byte names only the
// header that is redrawn afterwards.
void EngineComms::OnProcessMessage(const Class0Message& m, const Class0Route& route) {
    Post(route.message, m.id, m.value);
}

void EngineComms::OnProcessStarted(const Class0Message& m, const Class0Route& route) {
    // A start with id 0 is passed over; the other process messages have no such check.
    if (m.id == 0) return;
    OnProcessMessage(m, route);
}

// The upper half of the value picks the event: 5 goes out as CHECK_QUEUE, while 131077 (2 * 65536
// + 5) goes out as CHECK_QUEUE_EX with the whole value kept for the window to split. The text may
// be cut to the record's length; the comparison allows for a cut list once 55 jobs match.
void EngineComms::OnCheckQueue(const Class0Message& m, const Class0Route&) {
    const uint32_t v = m.bits();
    GuiEvent e;
    // A queue that is not configured goes to the window too: the check logs
    // the call and leaves it (CheckQOrder).
    e.message = (v >> 16) == 0 ? SGUI_MESSAGE__CHECK_QUEUE : SGUI_MESSAGE__CHECK_QUEUE_EX;
    QueueCheckRecord r;
    r.value = v;
    r.text = m.s1.substr(0, kCheckRecordTextMax);
    e.check = r;
    window_.Post(std::move(e));
}

// The lower half of the value is the queue and the upper half goes on in lparam: 65539 is queue 3
// with 1. The upper half stays unsigned, so a -1 packed there arrives as 65535.
void EngineComms::OnRunningProcess(const Class0Message& m, const Class0Route& route) {
    const uint32_t v = m.bits();
    const int queue = int(v & 0xFFFF);
    // Only a configured queue has a running-process text; any other is
    // passed over without a word.
    if (!book_.ValidQueue(queue)) return;
    GuiEvent e;
    e.message = route.message;
    e.wparam = queue;
    e.lparam = (v >> 16) & 0xFFFF;
    e.text = m.s1.substr(0, kRunningTextMax);
    window_.Post(std::move(e));
}

void EngineComms::OnJobText(const Class0Message& m, const Class0Route& route) {
    Post(route.message, m.id, 0, m.s1);
}

void EngineComms::OnWorkflowText(const Class0Message& m, const Class0Route& route) {
    Post(route.message, m.id, m.value, m.s1);
}

// Gives its code a row, which keeps it out of the log line for unknown codes.
void EngineComms::OnNothing(const Class0Message&, const Class0Route&) {}

// Stored directly on the receiver's thread, with no event to the window.
void EngineComms::OnActiveProcesses(const Class0Message& m, const Class0Route&) {
    active_processes_ = m.value;
}

// Handles two kinds of report. Id 2 is an error of the engine itself and leads only to the pop-up.
// Any other id is a job, and s1 must then begin with queue, process, file flag and a fourth number
// that is read but not used; such a report marks the process, sets or clears the queue's note, and
// pops up only if the queue has alert_on_error. For job 45, "2:1:1:0:Cannot read" concerns queue
// 2, process 1 and a file.
void EngineComms::HandleErrorReport(int msg_class, int code, int id, int value,
                                    const std::string& s1_in, const std::string& s2) {
    std::string text;
    std::string s1 = s1_in;
    char buffer[512];
    if (id == 2) {
        if (code == 0 || code == 20)
            snprintf(buffer, sizeof buffer,
                     "Error from %s engine:", Identity().engine_name.c_str());
        else
            snprintf(buffer, sizeof buffer, "Error %d from %s engine:", code,
                     Identity().engine_name.c_str());
        text = buffer;
    } else {
        const int job = id;
        int n[4] = {};
        std::size_t rest = 0;
        // Mend: a report without its four numbers names no queue or
        // process; it is logged and dropped rather than read with stale
        // numbers.
        if (ReadColonNumbers(s1, 4, n, rest) != 4) {
            ReportInternalError("App_KxMessageHandler",
                                "Error report \"%s\" for job %d has no prefix; dropped", s1.c_str(),
                                job);
            return;
        }
        s1 = s1.substr(rest);
        const int queue = n[0], process = n[1], file_flag = n[2];
        // Mend: a job has four process records (0 to 3); index 4, and a
        // negative one, would address past them, so they are refused with
        // the same box as any index above 4.
        if (process < 0 || process >= kProcessesPerJob) {
            plat::message_box("Received invalid process index " + std::to_string(process) +
                                  " in error message string " + s1_in,
                              "Error", plat::kMbIconError | plat::kMbSetForeground);
            return;
        }
        // Has to come before book_.targets is indexed further down, and before any event is raised
        // for the report.
        if (!QueueOk(queue, "an error report", code)) return;
        std::string line = s1;
        if (!s1.empty() && !s2.empty()) line += " : " + s2;
        GuiEvent err;
        err.message = SGUI_MESSAGE__PROCESS_ERROR;
        err.wparam = (int64_t(process) << 16) + (job & 0xFFFF);
        err.text = line;
        window_.Send(std::move(err));

        GuiEvent note;
        note.message = SGUI_MESSAGE__QUEUE_NOTE;
        note.lparam = queue;
        // Only class 2 fills the note. For class 1 the event goes out empty with kind 0, which
        // clears the queue's note.
        if (msg_class == 2) {
            note.text = s1;
            if (!s1.empty() && !s2.empty()) note.text += ": ";
            note.text += s2;
            note.note_kind = note.text.empty() ? 0 : 1;
        }
        window_.Post(std::move(note));

        const TargetRecord& t = book_.targets[std::size_t(queue)];
        if (!t.alert_on_error) return;
        text = code == 0 ? "Error " : "Error " + std::to_string(code) + " ";
        text += "received from queue\r\n\"" + t.name + "\",\r\n\r\n";
        const AppRecord* app = book_.QueueApp(queue);
        // The last two table entries are the ones the console adds itself, so they don't count as
        // a recognised application: with 10 entries, only 0 to 7 get their path shown.
        if (app && t.application < int(book_.apps.size()) - 2)
            text += "running application\r\n\"" + app->path + "\"";
        else
            text += "from an unrecognised application";
        if (file_flag != 0) {
            std::string shown;
            bool known = false;
            {
                // This runs on the receiver's thread while the window's thread may change or free
                // job records. The name is copied into `shown` under the lock because the record
                // pointer must not be used after it is released.
                std::lock_guard<std::mutex> g(book_.lock);
                if (const QEntry* rec = book_.FindJobRecord(job)) {
                    known = true;
                    const std::string& name = rec->name;
                    // For a job whose file ends in ".tkt", in any case, the display name is shown
                    // in place of the ticket's file name. The length test keeps the pointer from
                    // starting before a short name.
                    const bool ticket =
                        name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".tkt") == 0;
                    shown = ticket ? rec->display_name : name;
                }
            }
            if (known)
                text += "\r\n\r\nOn file \"" + shown + "\" (job " + std::to_string(job) + "):";
            else
                text += "\r\n\r\nOn unrecognised file index \"" + std::to_string(job) + "\"";
        } else {
            text += "\r\n\r\nThis is not a file-specific error.";
        }
    }
    text += "\r\n\r\n" + s1 + "\r\n";
    text += "\r\n" + s2;
    uint32_t v = uint32_t(value);
    // This bit marks the value as a system error number and must be cleared before the lookup:
    // 0x20000002 is looked up as 2 and shown as "System error: 2 (0x2)".
    if (v & 0x20000000u) {
        v &= ~0x20000000u;
        std::string system_text;
        plat::error_message(v, system_text);
        snprintf(buffer, sizeof buffer, "System error: %ld (0x%lX) ", long(v), (unsigned long)v);
        text += buffer + system_text;
    }
    // The two message texts together can exceed this length. The cut takes the end, so the system
    // error text is lost before the queue and file lines are.
    if (text.size() > 2303) text.resize(2303);
    plat::message_beep(plat::kMbIconError); // the stop sound
    GuiEvent pop;
    pop.message = SGUI_MESSAGE__POP_UP_ERROR;
    pop.text = text;
    window_.Send(std::move(pop));
}

} // namespace sgui
