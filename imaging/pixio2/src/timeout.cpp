#include "timeout.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace pixio2 {
namespace {

struct TimerSlot {
    std::atomic<int32_t>* flag = nullptr; // null: free slot
    uint32_t deadline = 0;                // tick count
};

// Lives until the process ends, like the thread that serves it, so that the
// thread never waits on an object that static destruction took away.
struct TimerService {
    std::mutex lock;
    std::condition_variable wake;
    bool signalled = false; // the timer event (auto-reset)
    std::vector<TimerSlot> slots;

    void Signal() {
        signalled = true;
        wake.notify_one();
    }

    // Drops free slots from the end; the table keeps a multiple of 16 entries.
    void TrimTimerList() {
        while (!slots.empty() && !slots.back().flag)
            slots.pop_back();
        const std::size_t capacity = (slots.size() + 15) / 16 * 16;
        if (slots.capacity() > capacity + 16) slots.shrink_to_fit();
    }

    [[noreturn]] void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            const uint32_t now = plat::tick_count();
            int64_t nearest = 0x7FFFFFFF;
            for (TimerSlot& slot : slots) {
                if (!slot.flag) continue;
                const int32_t remaining = static_cast<int32_t>(slot.deadline - now);
                if (remaining <= 0) {
                    slot.flag->store(1);
                    slot.flag = nullptr;
                } else {
                    nearest = std::min<int64_t>(nearest, remaining);
                }
            }
            TrimTimerList();
            wake.wait_for(hold, std::chrono::milliseconds(nearest), [this] { return signalled; });
            signalled = false;
        }
    }
};

TimerService* Service() {
    static TimerService* service = [] {
        auto* created = new TimerService;
        std::thread([created] { created->Run(); }).detach();
        return created;
    }();
    return service;
}

} // namespace

int SetTimeoutFlag(int32_t ms, std::atomic<int32_t>* flag) {
    if (ms < 0 || !flag) return -1;
    if (ms == 0) {
        flag->store(1);
        return -1;
    }
    TimerService* service = Service();
    std::lock_guard<std::mutex> hold(service->lock);
    flag->store(0);
    std::size_t index = 0;
    while (index < service->slots.size() && service->slots[index].flag)
        ++index;
    if (index == service->slots.size()) service->slots.emplace_back();
    service->slots[index].flag = flag;
    service->slots[index].deadline = plat::tick_count() + static_cast<uint32_t>(ms);
    service->Signal();
    return static_cast<int>(index);
}

void ClearTimeoutFlag(int slot, std::atomic<int32_t>* flag) {
    if (slot < 0) return;
    TimerService* service = Service();
    std::lock_guard<std::mutex> hold(service->lock);
    // A slot that fired was freed and may serve another caller by now.
    if (static_cast<std::size_t>(slot) < service->slots.size() && service->slots[slot].flag == flag)
        service->slots[slot].flag = nullptr;
    service->TrimTimerList();
    service->Signal();
}

} // namespace pixio2
