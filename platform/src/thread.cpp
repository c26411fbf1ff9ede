#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "priority_base.h"
#include "thread_end.h"

namespace plat {
namespace {
thread_local std::string t_name;
thread_local int t_priority = kThreadPriorityNormal;
thread_local std::weak_ptr<ThreadHandle> t_self;

// Absent a class (nice 0), the nice value of a thread priority; the class's
// nice value is added to it, except at the two ends of the range.
int offset_nice(int priority) {
    switch (priority) {
    case kThreadPriorityLowest:
        return 10;
    case kThreadPriorityBelowNormal:
        return 5;
    case kThreadPriorityAboveNormal:
        return -5;
    case kThreadPriorityHighest:
        return -10;
    default:
        return priority < 0 ? 10 : priority > 0 ? -10 : 0;
    }
}

int clamp_nice(int nice) {
    return std::clamp(nice, -20, 19);
}

int nice_for(int priority, int base) {
    if (priority <= kThreadPriorityIdle) return 19;
    if (priority >= kThreadPriorityTimeCritical) return -20;
    return clamp_nice(base + offset_nice(priority));
}

bool valid_priority(int p) {
    return p >= kThreadPriorityIdle && p <= kThreadPriorityTimeCritical;
}

// The class's nice value: the process's own when it was loaded, until a
// class is set. Guarded by priority_lock.
int initial_nice() {
    const int saved = errno;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    const int result = errno == 0 ? nice : 0;
    errno = saved;
    return result;
}
int g_process_nice = initial_nice();

void apply_nice(uint32_t tid, int priority) {
    // Failing to raise the priority is expected without the privilege.
    const int saved = errno;
    std::lock_guard<std::mutex> hold(detail::priority_lock());
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_for(priority, g_process_nice));
    errno = saved;
}

// The threads start_thread started, by id, while they run, each with its
// priority. Guarded by priority_lock.
std::map<int, const std::atomic<int>*>& started_threads() {
    static std::map<int, const std::atomic<int>*> threads;
    return threads;
}

// The ids of the process's threads.
std::vector<int> thread_ids() {
    std::vector<int> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return ids;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long id = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && id > 0) ids.push_back(static_cast<int>(id));
    }
    closedir(dir);
    return ids;
}

} // namespace

namespace detail {

std::mutex& priority_lock() {
    static std::mutex lock;
    return lock;
}

int process_nice() {
    std::lock_guard<std::mutex> hold(priority_lock());
    return g_process_nice;
}

bool set_process_nice(int nice) {
    std::lock_guard<std::mutex> hold(priority_lock());
    const int delta = nice - g_process_nice;
    // Linux keeps a nice value per thread: the class reaches every thread
    // of the process, not only the calling one.
    std::vector<std::pair<int, int>> moved; // thread id, its nice before
    for (const int tid : thread_ids()) {
        // Threads started here at idle or time critical are at an end of the
        // range whatever the class: moved with it they would leave it.
        if (const auto it = started_threads().find(tid); it != started_threads().end()) {
            const int priority = it->second->load();
            if (priority <= kThreadPriorityIdle || priority >= kThreadPriorityTimeCritical)
                continue;
        }
        errno = 0;
        const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (errno != 0) continue; // ended meanwhile
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), clamp_nice(before + delta)) == 0) {
            moved.emplace_back(tid, before);
            continue;
        }
        const int err = errno;
        if (err == ESRCH) continue;
        // Only raising the priority can be refused; lowering it again, as
        // going back does, needs no privilege.
        for (const auto& [id, old] : moved)
            setpriority(PRIO_PROCESS, static_cast<id_t>(id), old);
        set_last_error(err == EACCES || err == EPERM ? kErrAccessDenied : from_errno(err));
        return false;
    }
    g_process_nice = nice;
    return true;
}

} // namespace detail

uint32_t current_thread_id() noexcept {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

const std::string& current_thread_name() {
    return t_name;
}

void set_current_thread_name(const std::string& name) {
    t_name = name;
    std::string shortname = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortname.c_str());
}

int current_thread_priority() noexcept {
    return t_priority;
}

bool set_current_thread_priority(int priority) noexcept {
    if (!valid_priority(priority)) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    t_priority = priority;
    if (auto self = t_self.lock()) self->priority_.store(priority);
    apply_nice(current_thread_id(), priority);
    return true;
}

std::shared_ptr<ThreadHandle> current_thread_handle() {
    return t_self.lock();
}

ThreadHandle::~ThreadHandle() = default;

uint32_t ThreadHandle::exit_code() const {
    return exit_code_.load();
}

bool ThreadHandle::running() const {
    return wait(const_cast<ThreadHandle&>(*this), 0) != kWaitObject0;
}

bool ThreadHandle::set_priority(int priority) {
    if (!valid_priority(priority)) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    priority_.store(priority);
    if (tid_.load() != 0) apply_priority();
    return true;
}

void ThreadHandle::apply_priority() {
    apply_nice(tid_.load(), priority_.load());
}

bool ThreadHandle::ready_for(uint64_t) const {
    return finished_;
}
bool ThreadHandle::take(uint64_t) {
    return false;
}

// Runs on the new thread.
void run_thread(std::shared_ptr<ThreadHandle> self, std::function<uint32_t()> body) {
    self->tid_.store(current_thread_id());
    self->tid_.notify_all();
    t_self = self;
    t_priority = self->priority_.load();
    if (!self->name_.empty()) set_current_thread_name(self->name_);
    const int tid = static_cast<int>(self->tid_.load());
    {
        std::lock_guard<std::mutex> hold(detail::priority_lock());
        started_threads()[tid] = &self->priority_;
    }
    self->apply_priority();
    uint32_t code = body();
    {
        std::lock_guard<std::mutex> hold(detail::priority_lock());
        started_threads().erase(tid);
    }
    self->exit_code_.store(code);
    // As a thread that ends does, its mutexes are handed over before a
    // waiter on the thread sees it end.
    detail::abandon_owned_named_mutexes();
    detail::abandon_owned_mutexes();
    self->change_and_wake(
        [](Waitable& w, void*) { static_cast<ThreadHandle&>(w).finished_ = true; }, nullptr);
}

std::shared_ptr<ThreadHandle> start_thread(std::function<uint32_t()> body, std::string name,
                                           int priority) {
    std::shared_ptr<ThreadHandle> h(new ThreadHandle);
    h->name_ = std::move(name);
    h->priority_.store(valid_priority(priority) ? priority : kThreadPriorityNormal);
    try {
        std::thread t(run_thread, h, std::move(body));
        t.detach();
        // As the system's thread creation does, report the identifier at once.
        h->tid_.wait(0);
    } catch (const std::system_error& e) {
        set_last_error_from_errno(e.code().value());
        return nullptr;
    }
    return h;
}

} // namespace plat
