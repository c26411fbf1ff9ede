#pragma once
// The console's private window messages as events in a queue that the core
// owns. Threads of the core (the engine receiver, the log-folder watch, the
// pop-up queue) append events; the window's thread takes them out and
// handles them.
//
// "Post" appends and returns at once. "Send" appends and waits until the
// consumer has handled the event (or the queue is closed), as a synchronous
// window message does. Every event owns copies of its texts, so nothing a
// sender reuses afterwards can change what the window reads.
//
// Lock: one mutex guards the list and each sent event's "handled" mark; it
// is never held while a handler runs.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sgui {

// WM_USER + n, the numbers of the private messages.
constexpr uint32_t kWmUser = 0x400;
enum SguiMessage : uint32_t {
    SGUI_MESSAGE__ENGINE_READY = kWmUser + 101,
    SGUI_MESSAGE__PROCESS_STARTED = kWmUser + 102,
    SGUI_MESSAGE__PROCESS_PROGRESS = kWmUser + 103,
    SGUI_MESSAGE__PROCESS_COMPLETED = kWmUser + 104,
    SGUI_MESSAGE__PROCESS_DIED = kWmUser + 105,
    SGUI_MESSAGE__PROCESS_ABORTED = kWmUser + 106,
    SGUI_MESSAGE__ENGINE_ABORTED = kWmUser + 107,
    SGUI_MESSAGE__QUEUE_SUSPENDED = kWmUser + 108,
    SGUI_MESSAGE__QUEUE_RESUMED = kWmUser + 109,
    SGUI_MESSAGE__POP_UP_TEXT = kWmUser + 110,
    SGUI_MESSAGE__STATUS_TEXT = kWmUser + 111,
    SGUI_MESSAGE__CLEAR_SELECTIONS = kWmUser + 112,
    SGUI_MESSAGE__GET_SELECTIONS = kWmUser + 113,
    SGUI_MESSAGE__LOG_CHANGED = kWmUser + 114,
    SGUI_MESSAGE__LVIEW_LEFTUP = kWmUser + 119,
    SGUI_MESSAGE__LVIEW_MOUSEMOVE = kWmUser + 120,
    SGUI_MESSAGE__LVIEW_KEYDOWN = kWmUser + 121,
    SGUI_MESSAGE__LOG_FILE_FULL = kWmUser + 126,
    SGUI_MESSAGE__ENGINE_DIED = kWmUser + 127,
    SGUI_MESSAGE__LVIEW_LDOUBLECLICK = kWmUser + 128,
    SGUI_MESSAGE__LVIEW_LEFTDOWN = kWmUser + 129,
    SGUI_MESSAGE__QUEUE_RUNNING = kWmUser + 130,
    SGUI_MESSAGE__QUEUE_IDLE = kWmUser + 131,
    SGUI_MESSAGE__PROCESS_ERROR = kWmUser + 132,
    SGUI_MESSAGE__CHECK_QUEUE = kWmUser + 133,
    SGUI_MESSAGE__CHECK_QUEUE_EX = kWmUser + 134,
    SGUI_MESSAGE__QUEUE_PROCESS = kWmUser + 135,
    SGUI_MESSAGE__THUMBNAIL_SETTLE = kWmUser + 136,
    SGUI_MESSAGE__THUMBNAIL_LOADED = kWmUser + 137,
    // Keeps its number; nothing posts it: a load that fails settles.
    SGUI_MESSAGE__THUMBNAIL_FAILED = kWmUser + 138,
    SGUI_MESSAGE__JOB_LOWRES = kWmUser + 139,
    SGUI_MESSAGE__WORKFLOW_TEXT = kWmUser + 140,
    SGUI_MESSAGE__LAUNCH_GUI = kWmUser + 141,
    SGUI_MESSAGE__IGNORED = kWmUser + 142,
    SGUI_MESSAGE__FILES_IN_USE = kWmUser + 143,
    SGUI_MESSAGE__POP_UP_ERROR = kWmUser + 144,
    SGUI_MESSAGE__DISABLE_WINDOW = kWmUser + 145,
    SGUI_MESSAGE__QUEUE_NOTE = kWmUser + 146,
    SGUI_MESSAGE__SHOW_WINDOW = kWmUser + 147,
    SGUI_MESSAGE__READY_TO_GO = kWmUser + 150,
    SGUI_MESSAGE__ADD_ENTRY = kWmUser + 151,
    SGUI_MESSAGE__MODIFY_ENTRY = kWmUser + 152,
    SGUI_MESSAGE__REMOVE_ENTRY = kWmUser + 153,
    SGUI_MESSAGE__MOVE_ENTRY = kWmUser + 154,
    SGUI_MESSAGE__ENGINE_SUSPENDED = kWmUser + 160,
    SGUI_MESSAGE__ENGINE_RESUMED = kWmUser + 161,
    SGUI_MESSAGE__REDRAW_ALL = kWmUser + 163,
    SGUI_MESSAGE__ENGINE_SUSPENDING = kWmUser + 165,
    SGUI_MESSAGE__PROCESS_CANCELLED = kWmUser + 170,
};

// The name of a message ("SGUI_MESSAGE__ADD_ENTRY"), or "" for none.
const char* SguiMessageName(uint32_t message);

// An entry line handed to the window with ADD_ENTRY and MODIFY_ENTRY: the
// message's value (normally the job number) and the line, cut to 2047
// characters.
struct QMsgRecord {
    uint16_t number = 0;
    std::string text;
};
constexpr std::size_t kMsgRecordTextMax = 2047;
QMsgRecord MakeMsgRecord(uint32_t number, const std::string& text);

// The order check's record (code 0/120): the message value, the order text
// (at most 260 characters) and a second text the receiver leaves empty.
struct QueueCheckRecord {
    uint32_t value = 0;
    std::string text;
    std::string text2;
};
constexpr std::size_t kCheckRecordTextMax = 260;

struct GuiEvent {
    uint32_t message = 0;
    int64_t wparam = 0;
    int64_t lparam = 0;
    // The text of the message (s1, an error line, a pop-up text, a note).
    std::string text;
    // A queue note's kind (1 error, 2 status) for QUEUE_NOTE.
    int note_kind = 0;
    std::optional<QMsgRecord> record;
    std::optional<QueueCheckRecord> check;
};

class EventQueue {
public:
    void Post(GuiEvent event);
    // Appends and waits until the consumer handled the event; false when the
    // queue was closed first.
    bool Send(GuiEvent event);

    // The consumer: waits up to `wait_ms` for the first event, then handles
    // every event waiting, in order. Returns the number handled.
    std::size_t Drain(const std::function<void(GuiEvent&)>& handle, uint32_t wait_ms = 0);
    std::size_t Pending() const;

    // The window exists (a receiver waits for it before its first event).
    void SetConsumerReady(bool ready);
    bool ConsumerReady() const;

    // Releases every waiting sender and drops later events.
    void Close();
    bool Closed() const;

private:
    struct Item {
        GuiEvent event;
        std::shared_ptr<bool> handled; // set for a sent event
    };
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    bool ready_ = false;
    bool closed_ = false;
};

} // namespace sgui
