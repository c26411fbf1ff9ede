#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxThread.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {
// A body that runs until it is told to end.
class Worker : public KxThreadC {
public:
    explicit Worker(const char* name, KxThreadC* parent = nullptr,
                    unsigned long timeout = 0xFFFFFFFFul)
        : KxThreadC(name, parent, timeout) {}
    ~Worker() override { (void)stop(); }
    KxErrorT run() override {
        running = true;
        while (SleepEx(20, false) != 0xFFFFFFFFul) {
        }
        if (on_end) on_end();
        return e_NoError;
    }
    std::atomic<bool> running{false};
    std::function<void()> on_end;
};

class Quick : public KxThreadC {
public:
    using KxThreadC::KxThreadC;
    KxErrorT run() override { return e_NoError; }
};

// Ignores the end event until the test releases it (or, at the latest,
// after 20 s). It keeps to state that outlives the object.
struct StubbornState {
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    plat::Event done{true, false};
};
class Stubborn : public KxThreadC {
public:
    Stubborn(unsigned long timeout, StubbornState* state)
        : KxThreadC("stubborn", nullptr, timeout), state_(state) {}
    KxErrorT run() override {
        StubbornState* const s = state_;
        const uint64_t begun = plat::tick_count64();
        while (!s->release && plat::tick_count64() - begun < 20000)
            plat::sleep_ms(5);
        s->left = true;
        s->done.set();
        return e_NoError;
    }

private:
    StubbornState* state_;
};

int PoolSize() {
    int n = 0;
    for (KxThreadC* p = KxThreadC::m_pThreads; p; p = p->GetNext())
        ++n;
    return n;
}
} // namespace

class Threads : public ::testing::Test {
protected:
    LogCapture capture;
};

// Polls `done` for up to 20 s.
template <typename F> bool WaitUntil(F done) {
    const uint64_t start = plat::tick_count64();
    while (!done()) {
        if (plat::tick_count64() - start > 20000) return false;
        plat::sleep_ms(1);
    }
    return true;
}

// The owner of an ended thread removes and deletes it while another thread
// is still inside that thread's stop (which looks at the object between its
// pauses): the removal waits for the stop to return.
TEST_F(Threads, RemovingAThreadWaitsForAStopUnderWayElsewhere) {
    auto* worker = new Worker("removed while stopped");
    ASSERT_EQ(worker->start(), e_NoError);
    ASSERT_TRUE(WaitUntil([&] { return worker->running.load(); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        (void)worker->stop();
        stopped = true;
    });
    // The thread ends at once on its end event; the stop goes on pausing.
    ASSERT_TRUE(WaitUntil([&] { return worker->IsDead(); }));
    EXPECT_EQ(worker->RemoveThread(1), e_NoError);
    EXPECT_TRUE(stopped.load()) << "deleted while its stop was still running";
    stopper.join();
}

// A child that deletes itself when it ends, stopped through its parent: the
// parent's stop still holds the child while the child's thread deletes it.
TEST_F(Threads, AChildThatDeletesItselfIsFreedOnlyAfterItsParentsStopLetsGo) {
    class SelfDeleting : public KxThreadC {
    public:
        explicit SelfDeleting(KxThreadC* parent)
            : KxThreadC("self-deleting", parent, 0xFFFFFFFFul, 1) {}
        KxErrorT run() override {
            while (SleepEx(20, false) != 0xFFFFFFFFul) {
            }
            return e_NoError;
        }
    };
    for (int round = 0; round < 5; ++round) {
        Worker parent("parent");
        ASSERT_EQ(parent.start(), e_NoError);
        auto* child = new SelfDeleting(&parent);
        ASSERT_EQ(child->start(), e_NoError);
        EXPECT_EQ(parent.stop(), e_NoError);
    }
}

TEST_F(Threads, BodyThatEndsAtOnce) {
    Quick t("quick");
    EXPECT_EQ(t.start(), e_NoError);
    EXPECT_EQ(t.stop(), e_NoError);
    EXPECT_EQ(t.GetThread(), nullptr);
    EXPECT_TRUE(t.HasEnded());
    // It can run again.
    EXPECT_EQ(t.start(), e_NoError);
    EXPECT_EQ(t.stop(), e_NoError);
}

TEST_F(Threads, BaseBodyReportsMissingCode) {
    KxThreadC t("empty");
    EXPECT_EQ(t.run(), e_NoThreadBodyCode);
    EXPECT_TRUE(capture.Contains("No thread body for: empty"));
}

// Giving up on a thread that ignores its end event is no error: the handle
// is closed, and the object can be destroyed at once, without waiting for
// the body (which is then left to run on its own).
TEST_F(Threads, StopThatTimesOutGivesUpAndClosesTheHandle) {
    StubbornState state;
    auto* t = new Stubborn(100, &state);
    ASSERT_EQ(t->start(), e_NoError);
    EXPECT_EQ(t->stop(), e_NoError);
    EXPECT_TRUE(capture.Contains("Could not stop thread"));
    EXPECT_TRUE(capture.Contains("DON'T KNOW HOW TO KILL THREADS"));
    EXPECT_EQ(t->GetThread(), nullptr);
    EXPECT_FALSE(t->IsEndEventSignalled()); // reset for a new start
    delete t;
    EXPECT_FALSE(state.left.load()); // the destructor did not wait for the body
    state.release = true;
    EXPECT_EQ(plat::wait(state.done, plat::kInfinite), plat::kWaitObject0);
}

// The body sleeps in plain pieces: an end event set while it sleeps is seen
// when the piece is over, not earlier.
TEST_F(Threads, SleepEndsAfterTheWholePieceWhenToldToEnd) {
    struct Sleeper : KxThreadC {
        Sleeper() : KxThreadC("sleeper") {}
        ~Sleeper() override { (void)stop(); }
        KxErrorT run() override {
            while (!IsEndEventSignalled())
                plat::sleep_ms(1);
            const uint64_t before = plat::tick_count64();
            result = SleepEx(300, false);
            slept = plat::tick_count64() - before;
            return e_NoError;
        }
        std::atomic<unsigned long> result{0};
        std::atomic<uint64_t> slept{0};
    } t;
    ASSERT_EQ(t.start(), e_NoError);
    EXPECT_EQ(t.stop(), e_NoError);
    EXPECT_EQ(t.result.load(), 0xFFFFFFFFul);
    // A sleep is never shorter than asked (one tick of rounding aside).
    EXPECT_GE(t.slept.load(), 299u);
}

TEST_F(Threads, StopFromInsideIsRefused) {
    struct SelfStopper : KxThreadC {
        SelfStopper() : KxThreadC("self") {}
        ~SelfStopper() override { (void)stop(); }
        KxErrorT run() override {
            result = stop();
            while (SleepEx(50, false) != 0xFFFFFFFFul) {
            }
            return e_NoError;
        }
        std::atomic<int> result{-1};
    } t;
    ASSERT_EQ(t.start(), e_NoError);
    while (t.result.load() == -1)
        plat::sleep_ms(1);
    EXPECT_EQ(t.result.load(), e_NoError);
    EXPECT_TRUE(t.IsAlive());
    EXPECT_EQ(t.stop(), e_NoError);
}

TEST_F(Threads, ParentStopsChildrenFirst) {
    std::mutex m;
    std::vector<std::string> order;
    Worker parent("parent");
    Worker a("child-a", &parent), b("child-b", &parent);
    std::atomic<bool> parent_told_when_a_ended{true};
    a.on_end = [&] {
        parent_told_when_a_ended = parent.IsEndEventSignalled();
        std::lock_guard<std::mutex> g(m);
        order.push_back("a");
    };
    b.on_end = [&] {
        std::lock_guard<std::mutex> g(m);
        order.push_back("b");
    };
    parent.on_end = [&] {
        std::lock_guard<std::mutex> g(m);
        order.push_back("parent");
    };
    ASSERT_EQ(parent.start(), e_NoError);
    ASSERT_EQ(a.start(), e_NoError);
    ASSERT_EQ(b.start(), e_NoError);
    EXPECT_FALSE(a.bIsParent());
    EXPECT_TRUE(parent.bIsParent());
    EXPECT_EQ(parent.FindChild(nullptr), &a);
    EXPECT_EQ(parent.FindChild(&a), &b);
    EXPECT_EQ(parent.FindChild(&b), nullptr);
    EXPECT_EQ(parent.stop(), e_NoError);
    EXPECT_FALSE(parent_told_when_a_ended.load());
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.back(), "parent");
}

TEST_F(Threads, WaitsEndWhenToldToFinish) {
    struct Waiter : KxThreadC {
        Waiter() : KxThreadC("waiter") {}
        ~Waiter() override { (void)stop(); }
        KxErrorT run() override {
            KxHandle handles[3] = {&e1, &e2, &e3};
            any = WaitForMultipleObjects(3, handles, 0, plat::kInfinite);
            all = WaitForMultipleObjects(3, handles, 1, plat::kInfinite);
            single = WaitForSingleObject(&e1, plat::kInfinite);
            slept = SleepEx(50, false);
            return e_NoError;
        }
        plat::Event e1{true, false}, e2{true, false}, e3{true, false};
        std::atomic<unsigned long> any{0}, all{0}, single{0}, slept{0};
    } t;
    ASSERT_EQ(t.start(), e_NoError);
    plat::sleep_ms(30);
    EXPECT_EQ(t.stop(), e_NoError);
    EXPECT_EQ(t.any.load(), 3ul);
    EXPECT_EQ(t.all.load(), 3ul);
    EXPECT_EQ(t.single.load(), 1ul);
    EXPECT_EQ(t.slept.load(), 0xFFFFFFFFul);

    // Never started: no end event, so waits for it end at once.
    KxThreadC idle("idle");
    EXPECT_EQ(idle.SleepEx(10, false), 0xFFFFFFFFul);
}

TEST_F(Threads, WaitForAllReportsLastIndexWhenEverythingIsSignalled) {
    struct AllWaiter : KxThreadC {
        AllWaiter() : KxThreadC("all") {}
        ~AllWaiter() override { (void)stop(); }
        KxErrorT run() override {
            KxHandle handles[2] = {&e1, &s};
            result = WaitForMultipleObjects(2, handles, 1, 1000);
            timeout = WaitForMultipleObjects(2, handles, 1, 20);
            return e_NoError;
        }
        plat::Event e1{true, true};
        plat::Semaphore s{1, 1};
        std::atomic<unsigned long> result{99}, timeout{99};
    } t;
    ASSERT_EQ(t.start(), e_NoError);
    while (t.timeout.load() == 99)
        plat::sleep_ms(1);
    EXPECT_EQ(t.result.load(), 1ul);
    EXPECT_EQ(t.timeout.load(), static_cast<unsigned long>(plat::kWaitTimeout));
}

// The wait on all takes the handles one by one, so it has no limit of its
// own; the wait on any is one system wait and takes what that takes.
TEST_F(Threads, WaitsOnManyHandles) {
    const struct {
        unsigned long count;
        int all;
        unsigned long expected;
    } cases[] = {
        {64, 1, 63},
        {65, 1, 64},
        {64, 0, 0},
        {65, 0, static_cast<unsigned long>(plat::kWaitFailed)},
    };
    std::vector<std::unique_ptr<plat::Event>> events;
    std::vector<KxHandle> handles;
    for (int i = 0; i < 65; ++i) {
        events.push_back(std::make_unique<plat::Event>(true, true));
        handles.push_back(events.back().get());
    }
    Quick idle("idle"); // never started: no end event among the handles
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + (c.all ? " all" : " any"));
        EXPECT_EQ(idle.WaitForMultipleObjects(c.count, handles.data(), c.all, 1000), c.expected);
    }
}

TEST_F(Threads, AutoDeletingObjectLeavesThePool) {
    const int before = PoolSize();
    auto* t = new Quick("auto", nullptr, 0xFFFFFFFFul, 1);
    EXPECT_EQ(PoolSize(), before + 1);
    ASSERT_EQ(t->start(), e_NoError);
    for (int i = 0; i < 500 && PoolSize() != before; ++i)
        plat::sleep_ms(2);
    EXPECT_EQ(PoolSize(), before);
}

TEST_F(Threads, StopAllEndsEveryTopLevelThread) {
    Worker w1("w1"), w2("w2"), w3("w3"), w4("w4", &w1);
    for (Worker* w : {&w1, &w2, &w3, &w4})
        ASSERT_EQ(w->start(), e_NoError);
    EXPECT_EQ(KxThreadC::stopAll(), e_NoError);
    for (Worker* w : {&w1, &w2, &w3, &w4})
        EXPECT_FALSE(w->IsAlive()) << w->GetSafeThreadName();
}

TEST_F(Threads, CooperativeSuspendHoldsTheBodyAtItsNextWait) {
    struct Counter : KxThreadC {
        Counter() : KxThreadC("counter") {}
        ~Counter() override { (void)stop(); }
        KxErrorT run() override {
            while (SleepEx(1, false) != 0xFFFFFFFFul)
                ++count;
            return e_NoError;
        }
        std::atomic<int> count{0};
    } t;
    ASSERT_EQ(t.start(), e_NoError);
    EXPECT_EQ(t.SuspendThread(), 0ul);
    EXPECT_EQ(t.SuspendThread(), 1ul);
    plat::sleep_ms(20);
    const int held = t.count.load();
    plat::sleep_ms(50);
    EXPECT_LE(t.count.load(), held + 1);
    EXPECT_EQ(t.ResumeThread(), 2ul);
    EXPECT_EQ(t.stop(), e_NoError); // NotifyEnd resumes it fully
}

TEST_F(Threads, PriorityOfOwnThread) {
    Worker w("prio");
    ASSERT_EQ(w.start(), e_NoError);
    EXPECT_EQ(w.SetThreadPriority(plat::kThreadPriorityBelowNormal), 1);
    EXPECT_EQ(KxThreadC::SetThreadPriority(nullptr, 0), 0);
    EXPECT_TRUE(capture.Contains("SetThreadPriority failed on thread: "));
}
