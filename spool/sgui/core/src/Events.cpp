/*
 * Gives message numbers their printable names, packs a number and a text into a record, and passes
 * GuiEvent items from producer threads to the caller of Drain. Post leaves an item and returns,
 * while Send adds a flag shared with the queue and sleeps until Drain sets it or Close is called.
 * One mutex guards the items, the flags and the state bits, and one condition variable serves both
 * sleeping senders and drainers. Once the queue is closed, new events are dropped.
 */
#include "sgui/Events.h"

#include <chrono>

namespace sgui {

const char* SguiMessageName(uint32_t message) {
    switch (message) {
// The # operator takes its argument unexpanded, so the text is the constant's name even if the
// constant is itself a macro.
#define SGUI_NAME(n)                                                                               \
    case n:                                                                                        \
        return #n;
        SGUI_NAME(SGUI_MESSAGE__ENGINE_READY)
        SGUI_NAME(SGUI_MESSAGE__PROCESS_STARTED)
        SGUI_NAME(SGUI_MESSAGE__PROCESS_PROGRESS)
        SGUI_NAME(SGUI_MESSAGE__PROCESS_COMPLETED)
        SGUI_NAME(SGUI_MESSAGE__PROCESS_DIED)
        SGUI_NAME(SGUI_MESSAGE__PROCESS_ABORTED)
        SGUI_NAME(SGUI_MESSAGE__ENGINE_ABORTED)
        SGUI_NAME(SGUI_MESSAGE__QUEUE_SUSPENDED)
        SGUI_NAME(SGUI_MESSAGE__QUEUE_RESUMED)
        SGUI_NAME(SGUI_MESSAGE__POP_UP_TEXT)
        SGUI_NAME(SGUI_MESSAGE__STATUS_TEXT)
        SGUI_NAME(SGUI_MESSAGE__CLEAR_SELECTIONS)
        SGUI_NAME(SGUI_MESSAGE__GET_SELECTIONS)
        SGUI_NAME(SGUI_MESSAGE__LOG_CHANGED)
        SGUI_NAME(SGUI_MESSAGE__LVIEW_LEFTUP)
        SGUI_NAME(SGUI_MESSAGE__LVIEW_MOUSEMOVE)
        SGUI_NAME(SGUI_MESSAGE__LVIEW_KEYDOWN)
        SGUI_NAME(SGUI_MESSAGE__LOG_FILE_FULL)
        SGUI_NAME(SGUI_MESSAGE__ENGINE_DIED)
        SGUI_NAME(SGUI_MESSAGE__LVIEW_LDOUBLECLICK)
        SGUI_NAME(SGUI_MESSAGE__LVIEW_LEFTDOWN)
        SGUI_NAME(SGUI_MESSAGE__QUEUE_RUNNING)
        SGUI_NAME(SGUI_MESSAGE__QUEUE_IDLE)
        SGUI_NAME(SGUI_MESSAGE__PROCESS_ERROR)
        SGUI_NAME(SGUI_MESSAGE__CHECK_QUEUE)
        SGUI_NAME(SGUI_MESSAGE__CHECK_QUEUE_EX)
        SGUI_NAME(SGUI_MESSAGE__QUEUE_PROCESS)
        SGUI_NAME(SGUI_MESSAGE__THUMBNAIL_SETTLE)
        SGUI_NAME(SGUI_MESSAGE__THUMBNAIL_LOADED)
        SGUI_NAME(SGUI_MESSAGE__THUMBNAIL_FAILED)
        SGUI_NAME(SGUI_MESSAGE__JOB_LOWRES)
        SGUI_NAME(SGUI_MESSAGE__WORKFLOW_TEXT)
        SGUI_NAME(SGUI_MESSAGE__LAUNCH_GUI)
        SGUI_NAME(SGUI_MESSAGE__IGNORED)
        SGUI_NAME(SGUI_MESSAGE__FILES_IN_USE)
        SGUI_NAME(SGUI_MESSAGE__POP_UP_ERROR)
        SGUI_NAME(SGUI_MESSAGE__DISABLE_WINDOW)
        SGUI_NAME(SGUI_MESSAGE__QUEUE_NOTE)
        SGUI_NAME(SGUI_MESSAGE__SHOW_WINDOW)
        SGUI_NAME(SGUI_MESSAGE__READY_TO_GO)
        SGUI_NAME(SGUI_MESSAGE__ADD_ENTRY)
        SGUI_NAME(SGUI_MESSAGE__MODIFY_ENTRY)
        SGUI_NAME(SGUI_MESSAGE__REMOVE_ENTRY)
        SGUI_NAME(SGUI_MESSAGE__MOVE_ENTRY)
        SGUI_NAME(SGUI_MESSAGE__ENGINE_SUSPENDED)
        SGUI_NAME(SGUI_MESSAGE__ENGINE_RESUMED)
        SGUI_NAME(SGUI_MESSAGE__REDRAW_ALL)
        SGUI_NAME(SGUI_MESSAGE__ENGINE_SUSPENDING)
        SGUI_NAME(SGUI_MESSAGE__PROCESS_CANCELLED)
#undef SGUI_NAME
    }
    return "";
}

// Only the low 16 bits of the number are kept, so 0x12345 is stored as 0x2345.
QMsgRecord MakeMsgRecord(uint32_t number, const std::string& text) {
    QMsgRecord r;
    r.number = uint16_t(number & 0xFFFF);
    r.text = text.substr(0, kMsgRecordTextMax);
    return r;
}

void EventQueue::Post(GuiEvent event) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return;
    items_.push_back(Item{std::move(event), nullptr});
    changed_.notify_all();
}

// Must not run on the only thread that drains, since it would then wait for itself. False means
// that the queue was closed before the flag was set, even if the handler was already running.
bool EventQueue::Send(GuiEvent event) {
    auto handled = std::make_shared<bool>(false);
    std::unique_lock<std::mutex> g(lock_);
    if (closed_) return false;
    items_.push_back(Item{std::move(event), handled});
    // Senders and drainers sleep on the same variable, so waking just one could pick the wrong
    // sleeper.
    changed_.notify_all();
    changed_.wait(g, [&] { return *handled || closed_; });
    return *handled;
}

std::size_t EventQueue::Drain(const std::function<void(GuiEvent&)>& handle, uint32_t wait_ms) {
    std::size_t count = 0;
    std::unique_lock<std::mutex> g(lock_);
    if (wait_ms)
        changed_.wait_for(g, std::chrono::milliseconds(wait_ms),
                          [&] { return !items_.empty() || closed_; });
    while (!items_.empty()) {
        Item item = std::move(items_.front());
        items_.pop_front();
        // The handler runs unlocked so that it can post to this queue. Items it posts are handled
        // in the same call, because the loop looks at the queue again.
        g.unlock();
        handle(item.event);
        ++count;
        g.lock();
        if (item.handled) {
            *item.handled = true;
            changed_.notify_all();
        }
    }
    return count;
}

// An item being handled is not counted, as Drain takes it off the queue first.
std::size_t EventQueue::Pending() const {
    std::lock_guard<std::mutex> g(lock_);
    return items_.size();
}

void EventQueue::SetConsumerReady(bool ready) {
    std::lock_guard<std::mutex> g(lock_);
    ready_ = ready;
    changed_.notify_all();
}

bool EventQueue::ConsumerReady() const {
    std::lock_guard<std::mutex> g(lock_);
    return ready_;
}

void EventQueue::Close() {
    std::lock_guard<std::mutex> g(lock_);
    closed_ = true;
    // Senders whose items are dropped here wake up through closed_ and return false.
    items_.clear();
    changed_.notify_all();
}

bool EventQueue::Closed() const {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

} // namespace sgui
