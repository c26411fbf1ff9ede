// The priority class reaches every thread of the process; a started child
// takes the priority asked for before it runs its program.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/thread.h"

namespace {

int NiceOf(int tid) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? nice : 100;
}

int OwnTid() {
    return static_cast<int>(syscall(SYS_gettid));
}

// Threads that stay until told to go.
class Parked {
public:
    void Release() {
        std::lock_guard<std::mutex> g(lock_);
        go_ = true;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return go_; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool go_ = false;
};

// Exit codes of the child below: 0 all held, kRaiseRefused when raising was
// not permitted (after the lowering part held), else the failed check.
constexpr int kRaiseRefused = 77;

int ClassChecks() {
    Parked parked;
    // Each thread gives its id once it runs at its own priority.
    int plain_tid = 0, below_tid = 0;
    std::mutex ids;
    auto report = [&](int& tid) {
        std::lock_guard<std::mutex> g(ids);
        tid = OwnTid();
    };
    std::thread plain([&] {
        report(plain_tid);
        parked.Wait();
    });
    auto below = plat::start_thread(
        [&]() -> uint32_t {
            report(below_tid);
            parked.Wait();
            return 0;
        },
        "below", plat::kThreadPriorityBelowNormal);
    if (!below) return 1;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(ids);
            if (plain_tid && below_tid) break;
        }
        std::this_thread::yield();
    }
    auto finish = [&](int code) {
        parked.Release();
        plain.join();
        plat::wait(*below, plat::kInfinite);
        return code;
    };
    if (NiceOf(plain_tid) != 0 || NiceOf(below_tid) != 5) return finish(2);

    // Lowering needs no privilege: every thread moves, each keeping its own
    // offset, and a thread started later takes the class too.
    if (!plat::set_process_priority_class(plat::kBelowNormalPriorityClass)) return finish(3);
    if (plat::process_priority_class() != plat::kBelowNormalPriorityClass) return finish(4);
    if (NiceOf(OwnTid()) != 10 || NiceOf(plain_tid) != 10 || NiceOf(below_tid) != 15)
        return finish(5);
    int later = 100;
    auto after = plat::start_thread([&]() -> uint32_t {
        later = NiceOf(OwnTid());
        return 0;
    });
    if (!after || plat::wait(*after, plat::kInfinite) != plat::kWaitObject0 || later != 10)
        return finish(6);

    // Raising needs the right to do so.
    if (!plat::set_process_priority_class(plat::kHighPriorityClass)) {
        if (plat::last_error() != plat::kErrAccessDenied) return finish(7);
        // Refused, the class and every thread stay as they were.
        if (plat::process_priority_class() != plat::kBelowNormalPriorityClass ||
            NiceOf(OwnTid()) != 10 || NiceOf(plain_tid) != 10 || NiceOf(below_tid) != 15)
            return finish(8);
        return finish(kRaiseRefused);
    }
    if (NiceOf(OwnTid()) != -10 || NiceOf(plain_tid) != -10 || NiceOf(below_tid) != -5)
        return finish(9);
    if (!plat::set_process_priority_class(plat::kNormalPriorityClass)) return finish(10);
    if (NiceOf(OwnTid()) != 0 || NiceOf(plain_tid) != 0 || NiceOf(below_tid) != 5)
        return finish(11);
    return finish(0);
}

// In a process of its own (the test program started again), so that the
// test program keeps its priority whatever the checks leave behind.
TEST(PriorityClass, ReachesThreadsStartedBeforeAndAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
    ASSERT_EXIT(
        std::_Exit(ClassChecks()),
        [&code](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code == 0 || code == kRaiseRefused;
        },
        "")
        << "failed check " << code;
    if (code == kRaiseRefused) GTEST_SKIP() << "raising the priority is not permitted here";
}

// What a child started with `options` reads as its nice value while it runs
// its program, started from a thread at `caller_nice`. False when that
// thread may not run at that level.
bool ChildNice(int caller_nice, const plat::ProcessOptions& options, int& child_nice,
               int& caller_after) {
    const std::string out = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                            "/priority_test_" + std::to_string(getpid());
    bool ran = false;
    std::thread caller([&] {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(OwnTid()), caller_nice) != 0) return;
        ran = true;
        auto p = plat::start_process(
            {"/bin/sh", "-c", "exec cut -d' ' -f19 /proc/self/stat > \"$0\"", out}, options);
        if (p) plat::wait(*p, plat::kInfinite);
        caller_after = NiceOf(OwnTid());
    });
    caller.join();
    if (!ran) return false;
    std::ifstream in(out);
    child_nice = 100;
    in >> child_nice;
    std::filesystem::remove(out);
    return true;
}

TEST(StartProcess, ChildStartsAtThePriorityAskedFor) {
    plat::ProcessOptions level;
    level.nice = 7;
    int child = 0, caller = 0;
    ASSERT_TRUE(ChildNice(0, level, child, caller));
    EXPECT_EQ(child, 7);
    EXPECT_EQ(caller, 0) << "the caller keeps its own";

    // From a raised caller: its own by default, normal when asked.
    plat::ProcessOptions normal;
    normal.normal_priority = true;
    if (!ChildNice(-5, normal, child, caller))
        GTEST_SKIP() << "raising the priority is not permitted here";
    EXPECT_EQ(child, 0);
    EXPECT_EQ(caller, -5);
    ASSERT_TRUE(ChildNice(-5, plat::ProcessOptions{}, child, caller));
    EXPECT_EQ(child, -5);
}

} // namespace
