#include "plugincomms/ThreadRegistry.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "KxMonitor.h"
#include "platform/error.h"

namespace plugincomms {

namespace {

struct Registry {
    std::shared_ptr<plat::Event> stop = std::make_shared<plat::Event>(true, false);
    std::vector<std::shared_ptr<plat::ThreadHandle>> threads;
    uint32_t stop_wait_ms = 1000;
};

Registry& registry() {
    static Registry r;
    return r;
}

void remove_finished() {
    auto& v = registry().threads;
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto& t) { return !t->running(); }),
            v.end());
}

} // namespace

void CreateStopEvent() {
    // The event object is kept (cleared, not replaced): a worker of an
    // earlier run that still polls it never reads a freed event.
    registry().stop->reset();
    registry().threads.clear();
}

std::shared_ptr<plat::ThreadHandle> StartRegisteredThread(RegisteredThreadFunction function,
                                                          void* argument, int priority) {
    remove_finished();
    if (!function) return nullptr;
    if (registry().threads.size() >= kMaxRegisteredThreads) {
        kxsup::p("StartRegisteredThread - ERROR: %zu threads are registered already; not "
                 "starting another\n",
                 registry().threads.size());
        return nullptr;
    }
    auto t = plat::start_thread([function, argument] { return function(argument); }, {}, priority);
    if (!t) return nullptr;
    registry().threads.push_back(t);
    return t;
}

plat::Event& StopEvent() {
    return *registry().stop;
}

void StopRegisteredThreads() {
    remove_finished();
    registry().stop->set();
    auto& v = registry().threads;
    if (!v.empty()) {
        std::vector<plat::Waitable*> all;
        for (auto& t : v)
            all.push_back(t.get());
        // A thread cannot be terminated from outside on this system, so one
        // that outlives the wait is logged and left to end on its own; its
        // handle is released below all the same.
        if (plat::wait_multiple(all, true, registry().stop_wait_ms) == plat::kWaitTimeout) {
            for (auto& t : v)
                if (t->running())
                    kxsup::p("StopRegisteredThreads - Thread %u still runs after %u ms; it "
                             "ends on its own\n",
                             t->id(), registry().stop_wait_ms);
        }
    }
    v.clear();
}

void SetRegisteredThreadsStopWait(uint32_t ms) {
    registry().stop_wait_ms = ms;
}

std::size_t RegisteredThreadCount() {
    remove_finished();
    return registry().threads.size();
}

std::string SystemErrorText(uint32_t code) {
    std::string system_text;
    if (!plat::error_message(code, system_text)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Format message failed.  Error: %d", int(code));
        return buf;
    }
    char head[64];
    std::snprintf(head, sizeof head, "System error %lu (0x%lX): ", static_cast<unsigned long>(code),
                  static_cast<unsigned long>(code));
    std::string text = head + system_text;
    if (text.size() > 1024) text.resize(1024);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

} // namespace plugincomms
