// The priority class reaches every thread of the process; a started child
// takes the priority asked for before it runs its program.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

    // The class of this program (normal unless it was started lowered).
    const int normal_class = std::max(NiceOf(getpid()), 0);
    // A lowered thread starts its child at the class's level.
    ASSERT_TRUE(ChildNice(15, plat::ProcessOptions{}, child, caller));
    EXPECT_EQ(child, normal_class);
    EXPECT_EQ(caller, 15);

    // From a raised caller: normal, by default as when asked.
    plat::ProcessOptions normal;
    normal.normal_priority = true;
    if (!ChildNice(-5, normal, child, caller))
        GTEST_SKIP() << "raising the priority is not permitted here";
    EXPECT_EQ(child, 0);
    EXPECT_EQ(caller, -5);
    ASSERT_TRUE(ChildNice(-5, plat::ProcessOptions{}, child, caller));
    EXPECT_EQ(child, normal_class);
    EXPECT_EQ(caller, -5);
}

// Exit codes: 0 all held, kRaiseRefused when raising was not permitted (after
// the lowering part held), else the failed check.
int ChildClassChecks() {
    int child = 100, caller = 100;
    plat::ProcessOptions level;
    level.nice = 3;
    plat::ProcessOptions normal;
    normal.normal_priority = true;
    // A below-normal class is the child's too; an explicit level still wins.
    if (!plat::set_process_priority_class(plat::kBelowNormalPriorityClass)) return 1;
    if (!ChildNice(10, plat::ProcessOptions{}, child, caller) || child != 10) return 2;
    if (!ChildNice(10, level, child, caller) || child != 3) return 3;
    if (!ChildNice(10, normal, child, caller) || child != 0) return 4;
    if (!plat::set_process_priority_class(plat::kIdlePriorityClass)) return 5;
    const int idle = NiceOf(OwnTid());
    if (!ChildNice(idle, plat::ProcessOptions{}, child, caller) || child != idle) return 6;

    // A raised class is not: its children start at normal priority.
    if (!plat::set_process_priority_class(plat::kHighPriorityClass))
        return plat::last_error() == plat::kErrAccessDenied ? kRaiseRefused : 7;
    if (!ChildNice(-10, plat::ProcessOptions{}, child, caller) || child != 0 || caller != -10)
        return 8;
    if (!ChildNice(-10, level, child, caller) || child != 3) return 9;
    if (!ChildNice(-10, normal, child, caller) || child != 0) return 10;
    return 0;
}

TEST(StartProcess, ChildTakesABelowNormalClassButNotARaisedOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
    ASSERT_EXIT(
        std::_Exit(ChildClassChecks()),
        [&code](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code == 0 || code == kRaiseRefused;
        },
        "")
        << "failed check " << code;
    if (code == kRaiseRefused) GTEST_SKIP() << "raising the priority is not permitted here";
}

// Exit codes: 0 all held, kRaiseRefused when a time-critical thread could
// not be raised, else the failed check.
int EndThreadChecks() {
    Parked parked;
    int idle_tid = 0, critical_tid = 0, plain_tid = 0;
    std::mutex ids;
    auto started = [&](int priority, int& tid) {
        return plat::start_thread(
            [&]() -> uint32_t {
                {
                    std::lock_guard<std::mutex> g(ids);
                    tid = OwnTid();
                }
                parked.Wait();
                return 0;
            },
            "end", priority);
    };
    auto idle = started(plat::kThreadPriorityIdle, idle_tid);
    auto critical = started(plat::kThreadPriorityTimeCritical, critical_tid);
    auto plain = started(plat::kThreadPriorityNormal, plain_tid);
    if (!idle || !critical || !plain) return 1;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(ids);
            if (idle_tid && critical_tid && plain_tid) break;
        }
        std::this_thread::yield();
    }
    auto finish = [&](int code) {
        parked.Release();
        for (const auto& t : {idle, critical, plain})
            plat::wait(*t, plat::kInfinite);
        return code;
    };
    if (NiceOf(idle_tid) != 19 || NiceOf(plain_tid) != 0) return finish(2);
    if (NiceOf(critical_tid) != -20) return finish(kRaiseRefused);
    // Lowering and going back (which needs no privilege for the threads the
    // class moves): the ends stay where they are, the others move.
    if (!plat::set_process_priority_class(plat::kBelowNormalPriorityClass)) return finish(3);
    if (NiceOf(idle_tid) != 19 || NiceOf(critical_tid) != -20 || NiceOf(plain_tid) != 10)
        return finish(4);
    if (!plat::set_process_priority_class(plat::kNormalPriorityClass)) return finish(5);
    if (NiceOf(idle_tid) != 19 || NiceOf(critical_tid) != -20 || NiceOf(plain_tid) != 0)
        return finish(6);
    // A thread moved to an end later stays there too.
    if (!plain->set_priority(plat::kThreadPriorityIdle)) return finish(7);
    if (!plat::set_process_priority_class(plat::kBelowNormalPriorityClass)) return finish(8);
    if (!plat::set_process_priority_class(plat::kNormalPriorityClass)) return finish(9);
    if (NiceOf(plain_tid) != 19) return finish(10);
    return finish(0);
}

TEST(PriorityClass, LeavesIdleAndTimeCriticalThreadsAtTheirEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
    ASSERT_EXIT(
        std::_Exit(EndThreadChecks()),
        [&code](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code == 0 || code == kRaiseRefused;
        },
        "")
        << "failed check " << code;
    if (code == kRaiseRefused) GTEST_SKIP() << "raising the priority is not permitted here";
}

} // namespace
