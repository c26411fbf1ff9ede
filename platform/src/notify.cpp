#include "platform/notify.h"

#include <cstdio>
#include <mutex>

namespace plat {
namespace {
std::mutex g_handler_lock;
MessageBoxHandler& handler() {
    static MessageBoxHandler h;
    return h;
}
} // namespace

MessageBoxHandler set_message_box_handler(MessageBoxHandler h) {
    std::lock_guard<std::mutex> g(g_handler_lock);
    MessageBoxHandler previous = std::move(handler());
    handler() = std::move(h);
    return previous;
}

bool has_message_box_handler() {
    std::lock_guard<std::mutex> g(g_handler_lock);
    return static_cast<bool>(handler());
}

int default_answer(unsigned flags) noexcept {
    static const int kButtons[][3] = {
        {kIdOk, kIdOk, kIdOk},      {kIdOk, kIdCancel, kIdCancel}, {kIdAbort, kIdRetry, kIdIgnore},
        {kIdYes, kIdNo, kIdCancel}, {kIdYes, kIdNo, kIdNo},        {kIdRetry, kIdCancel, kIdCancel},
    };
    unsigned set = flags & kMbButtonMask;
    if (set > 5) set = 0;
    unsigned which = (flags & kMbDefButtonMask) >> 8;
    if (which > 2) which = 0;
    return kButtons[set][which];
}

int message_box(const std::string& text, const std::string& title, unsigned flags) {
    MessageBoxHandler h;
    {
        std::lock_guard<std::mutex> g(g_handler_lock);
        h = handler();
    }
    if (h) return h(text, title, flags);
    std::fprintf(stderr, "[%s] %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    return default_answer(flags);
}

} // namespace plat
