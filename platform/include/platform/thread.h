#pragma once
// Threads with names and priorities in the numbering the system uses
// (-15 idle ... 0 normal ... 15 time critical), reckoned from the process's
// priority class (system_info.h) but for the two ends. Raising a priority needs a
// privilege the process may not have: then the request is kept and reported
// back, and the thread runs at the priority it already had.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

enum : int {
    kThreadPriorityIdle = -15,
    kThreadPriorityLowest = -2,
    kThreadPriorityBelowNormal = -1,
    kThreadPriorityNormal = 0,
    kThreadPriorityAboveNormal = 1,
    kThreadPriorityHighest = 2,
    kThreadPriorityTimeCritical = 15,
};

constexpr uint32_t kStillActive = 259;

// A running or finished thread. The handle is signalled when the thread has
// ended; it stays valid while anyone holds it, the thread itself included.
class ThreadHandle : public Waitable {
public:
    ~ThreadHandle() override;
    uint32_t id() const { return tid_.load(); }
    // kStillActive while running.
    uint32_t exit_code() const;
    bool running() const;
    // Always succeeds for a valid level; see the header comment.
    bool set_priority(int priority);
    int priority() const { return priority_.load(); }
    const std::string& name() const { return name_; }

protected:
    bool ready_for(uint64_t self) const override;
    bool take(uint64_t self) override;

private:
    friend std::shared_ptr<ThreadHandle> start_thread(std::function<uint32_t()>, std::string, int);
    friend void run_thread(std::shared_ptr<ThreadHandle>, std::function<uint32_t()>);
    friend bool set_current_thread_priority(int) noexcept;
    ThreadHandle() = default;
    void apply_priority();
    std::string name_;
    std::atomic<uint32_t> tid_{0};
    std::atomic<int> priority_{0};
    bool finished_ = false; // guarded by the wait lock
    std::atomic<uint32_t> exit_code_{kStillActive};
};

// Starts a thread running `body`; its result becomes the exit code. Returns
// null (last error set) when no thread could be made.
std::shared_ptr<ThreadHandle> start_thread(std::function<uint32_t()> body, std::string name = {},
                                           int priority = kThreadPriorityNormal);

// Operating-system identifier of the calling thread.
uint32_t current_thread_id() noexcept;
// Name of the calling thread ("" for one never named).
const std::string& current_thread_name();
void set_current_thread_name(const std::string& name);
// Priority of the calling thread in the numbering above.
int current_thread_priority() noexcept;
bool set_current_thread_priority(int priority) noexcept;
// Handle of the calling thread when it was started by start_thread, else null.
std::shared_ptr<ThreadHandle> current_thread_handle();

} // namespace plat
