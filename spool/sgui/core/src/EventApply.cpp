#include "sgui/EventApply.h"

#include <cstdio>
#include <ctime>

#include "sgui/ConsoleLog.h"
#include "sgui/Workflow.h"

namespace sgui {

namespace {

void ApplyProcessUpdate(QueueBook& book, const GuiEvent& e, int kind) {
    const uint32_t v = uint32_t(e.lparam);
    const int process = int((v >> 16) & 0xFF);
    const int queue = int((v >> 24) & 0xFF);
    book.SetProcessStatus(int32_t(e.wparam), process, kind, int(v & 0xFF), "");
    // Mend: the queue byte comes from the engine; a queue that is not
    // configured has no header to redraw (it would index past the table).
    if ((kind == kProcessStart || kind == kProcessAborted) && book.ValidQueue(queue))
        book.Hooks().RedrawQueueHeader(queue);
}

TargetRecord* Queue(QueueBook& book, int64_t q) {
    return book.ValidQueue(q) ? &book.targets[std::size_t(q)] : nullptr;
}

} // namespace

std::optional<uint64_t> ErrorLineTime(const std::string& line) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(line.c_str(), "%4d%2d%2d-%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) !=
        6)
        return std::nullopt;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr int64_t kEpochDelta = 116444736000000000LL;
    if (when == time_t(-1) || int64_t(when) < -kEpochDelta / 10000000LL) return std::nullopt;
    return uint64_t(int64_t(when) * 10000000LL + kEpochDelta);
}

namespace {

bool ApplyLocked(QueueBook& book, const EngineSender& send, GuiEvent& e) {
    switch (e.message) {
    case SGUI_MESSAGE__ADD_ENTRY:
    case SGUI_MESSAGE__MODIFY_ENTRY:
        if (!e.record) {
            DebugLog("ADD / MODIFY message failed; wParam empty\n");
            return true;
        }
        DebugLog(e.message == SGUI_MESSAGE__ADD_ENTRY ? "Executing ADD_ENTRY       Job %d\n"
                                                      : "Executing MODIFY_ENTRY    Job %d\n",
                 int(e.record->number));
        book.AddQEntry(e.record->number, e.record->text);
        return true;
    case SGUI_MESSAGE__REMOVE_ENTRY:
        DebugLog("Executing REMOVE_ENTRY      Job %d\n", int(e.wparam));
        book.RemoveQEntry(int32_t(e.wparam));
        return true;
    case SGUI_MESSAGE__MOVE_ENTRY:
        DebugLog("Executing MOVE_ENTRY      Job %d; place before job %d\n", int(e.wparam),
                 int(e.lparam));
        book.MoveQEntry(int32_t(e.wparam), e.lparam == 65535 ? -1 : int32_t(e.lparam));
        return true;
    case SGUI_MESSAGE__PROCESS_STARTED:
        ApplyProcessUpdate(book, e, kProcessStart);
        return true;
    case SGUI_MESSAGE__PROCESS_PROGRESS:
        ApplyProcessUpdate(book, e, kProcessProgress);
        return true;
    case SGUI_MESSAGE__PROCESS_COMPLETED:
        ApplyProcessUpdate(book, e, kProcessCompleted);
        return true;
    case SGUI_MESSAGE__PROCESS_ABORTED:
        ApplyProcessUpdate(book, e, kProcessAborted);
        return true;
    case SGUI_MESSAGE__PROCESS_DIED:
        ApplyProcessUpdate(book, e, kProcessDied);
        return true;
    case SGUI_MESSAGE__PROCESS_CANCELLED:
        ApplyProcessUpdate(book, e, kProcessCancelled);
        return true;
    case SGUI_MESSAGE__PROCESS_ERROR: {
        const int process = int(int16_t((e.wparam >> 16) & 0xFFFF));
        QEntry* job = book.FindJobRecord(int32_t(e.wparam & 0xFFFF));
        if (!job) return true;
        // A stamped line gives the job its error time; the process gets the
        // text after the line's first colon (the whole line without one).
        if (const auto stamp = ErrorLineTime(e.text)) job->error_time = *stamp;
        std::string text = e.text;
        if (const std::size_t colon = e.text.find(':'); colon != std::string::npos)
            text = e.text.substr(colon + 1);
        // Redraws the job's queue header too.
        book.SetProcessStatus(job->job_id, process, kProcessError, 0, text);
        return true;
    }
    case SGUI_MESSAGE__QUEUE_SUSPENDED:
    case SGUI_MESSAGE__QUEUE_RESUMED:
        if (TargetRecord* t = Queue(book, e.wparam)) {
            const bool suspended = e.message == SGUI_MESSAGE__QUEUE_SUSPENDED;
            if (t->suspended != suspended) {
                t->suspended = suspended;
                book.Hooks().RedrawQueueHeader(int(e.wparam));
            }
        }
        return true;
    case SGUI_MESSAGE__QUEUE_RUNNING:
    case SGUI_MESSAGE__QUEUE_IDLE:
        if (TargetRecord* t = Queue(book, e.lparam)) {
            t->running = e.message == SGUI_MESSAGE__QUEUE_RUNNING;
            // The queue took its files after all: it no longer waits for them.
            t->files_in_use = false;
            if (!t->running) {
                t->running_process = -1;
                t->running_text.clear();
            }
            book.Hooks().QueueActivityChanged(int(e.lparam), t->running);
        }
        return true;
    case SGUI_MESSAGE__FILES_IN_USE:
        if (TargetRecord* t = Queue(book, e.lparam)) {
            t->files_in_use = true;
            book.Hooks().QueueActivityChanged(int(e.lparam), true);
        }
        return true;
    case SGUI_MESSAGE__QUEUE_NOTE:
        if (TargetRecord* t = Queue(book, e.lparam)) {
            t->note = e.text;
            t->note_kind = e.text.empty() ? 0 : e.note_kind;
            book.Hooks().RedrawQueueHeader(int(e.lparam));
        }
        return true;
    case SGUI_MESSAGE__QUEUE_PROCESS:
        if (TargetRecord* t = Queue(book, e.wparam)) {
            t->running_text = e.text.substr(0, kRunningTextMax);
            // The queue's current process: waiting jobs of that process
            // show the running text.
            t->running_process = int(e.lparam);
            book.Hooks().RedrawQueueHeader(int(e.wparam));
        }
        return true;
    case SGUI_MESSAGE__CHECK_QUEUE:
        if (e.check) CheckQOrder(book, send, int(e.check->value), e.check->text);
        return true;
    case SGUI_MESSAGE__CHECK_QUEUE_EX:
        if (e.check) CheckQOrderEx(book, send, e.check->value, e.check->text);
        return true;
    case SGUI_MESSAGE__WORKFLOW_TEXT:
        // The value is shifted as unsigned: an arithmetic shift of an engine
        // value of 0xFFFF0000 or above gave -1, the selector that installs the
        // re-read list.
        ReInitWorkFlow(book, e.text, int32_t(uint32_t(e.lparam) >> 16), int32_t(e.lparam));
        return true;
    default:
        return false;
    }
}

} // namespace

// Mends a hang: a box shown under the book's lock runs a nested event loop
// in which the window takes the next engine event (or another change of a
// job record) and locks the same, non-re-entrant, mutex on the same thread.
// The boxes an event brings are collected under the lock and shown after it
// is let go.
bool ApplyEngineEvent(QueueBook& book, const EngineSender& send, GuiEvent& e) {
    std::vector<std::string> boxes;
    bool applied = false;
    {
        std::lock_guard<std::mutex> g(book.lock);
        book.held_boxes = &boxes;
        struct Release {
            QueueBook& book;
            ~Release() { book.held_boxes = nullptr; }
        } release{book};
        applied = ApplyLocked(book, send, e);
    }
    for (const std::string& text : boxes)
        StopBox(text);
    return applied;
}

} // namespace sgui
