// The thread registry's bounded stop and the system error text.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "plugincomms/ThreadRegistry.h"

using namespace plugincomms;

namespace {

// Shared by the workers and the tests, hence atomic. The counter is reset by the test that reads
// it, because another test runs polite_worker too.
std::atomic<int> g_polite_ended{0};
std::atomic<bool> g_stubborn_may_end{false};

uint32_t polite_worker(void*) {
    // A wait that times out after 1000 ms just loops, so only the stop event ends this worker.
    while (plat::wait(StopEvent(), 1000) != plat::kWaitObject0) {
    }
    ++g_polite_ended;
    return 0;
}

uint32_t stubborn_worker(void*) {
    // Polls its own flag and never looks at the stop event, so a stop request cannot end it.
    while (!g_stubborn_may_end)
        plat::sleep_ms(5);
    return 7;
}

uint32_t quick_worker(void* arg) {
    return uint32_t(reinterpret_cast<uintptr_t>(arg));
}

TEST(ThreadRegistry, StopEndsWorkersThatWatchTheStopEvent) {
    CreateStopEvent();
    g_polite_ended = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(StartRegisteredThread(polite_worker, nullptr, plat::kThreadPriorityNormal));
    EXPECT_EQ(RegisteredThreadCount(), 3u);
    StopRegisteredThreads();
    // Read with no wait in between: the stop must return only after all three workers have counted
    // themselves.
    EXPECT_EQ(g_polite_ended.load(), 3);
    EXPECT_EQ(RegisteredThreadCount(), 0u);
}

TEST(ThreadRegistry, AWorkerThatIgnoresTheStopIsLeftToEndOnItsOwn) {
    CreateStopEvent();
    // Keeps the stop short for a worker that will not end. The setting outlives the test, so the
    // last line sets 1000 again.
    SetRegisteredThreadsStopWait(20);
    g_stubborn_may_end = false;
    auto stubborn = StartRegisteredThread(stubborn_worker, nullptr, plat::kThreadPriorityNormal);
    ASSERT_TRUE(stubborn);
    StopRegisteredThreads();
    // The registry has forgotten the thread while it still runs; the handle kept here is what lets
    // the test wait for it.
    EXPECT_TRUE(stubborn->running());
    EXPECT_EQ(RegisteredThreadCount(), 0u);
    // Must come before the wait, or the worker loops on and the 5000 ms run out.
    g_stubborn_may_end = true;
    EXPECT_EQ(plat::wait(*stubborn, 5000), plat::kWaitObject0);
    EXPECT_EQ(stubborn->exit_code(), 7u);
    SetRegisteredThreadsStopWait(1000);
}

TEST(ThreadRegistry, FinishedThreadsLeaveRoomForNewOnes) {
    CreateStopEvent();
    std::vector<std::shared_ptr<plat::ThreadHandle>> done;
    for (std::size_t i = 0; i < kMaxRegisteredThreads; ++i) {
        auto t = StartRegisteredThread(quick_worker, reinterpret_cast<void*>(uintptr_t(i)),
                                       plat::kThreadPriorityNormal);
        ASSERT_TRUE(t);
        done.push_back(t);
    }
    for (auto& t : done)
        ASSERT_EQ(plat::wait(*t, 5000), plat::kWaitObject0);
    // No stop was requested: threads that have ended no longer count, so a further start succeeds
    // after kMaxRegisteredThreads earlier ones.
    EXPECT_EQ(RegisteredThreadCount(), 0u);
    EXPECT_TRUE(StartRegisteredThread(quick_worker, nullptr, plat::kThreadPriorityNormal));
    EXPECT_FALSE(StartRegisteredThread(nullptr, nullptr, plat::kThreadPriorityNormal));
    StopRegisteredThreads();
}

TEST(ThreadRegistry, RegistryHoldsAtMostItsLimit) {
    CreateStopEvent();
    // Polite workers stay blocked until the stop, so each keeps its place, unlike quick_worker.
    for (std::size_t i = 0; i < kMaxRegisteredThreads; ++i)
        ASSERT_TRUE(StartRegisteredThread(polite_worker, nullptr, plat::kThreadPriorityNormal));
    EXPECT_FALSE(StartRegisteredThread(polite_worker, nullptr, plat::kThreadPriorityNormal));
    StopRegisteredThreads();
    EXPECT_EQ(RegisteredThreadCount(), 0u);
}

TEST(SystemErrorText, OneLineWithCodeAndSystemText) {
    EXPECT_EQ(SystemErrorText(2),
              "System error 2 (0x2): The system cannot find the file specified.");
    EXPECT_EQ(SystemErrorText(109), "System error 109 (0x6D): The pipe has been ended.");
    // The mask gives 0x6ADBEEF, and the fallback text shows it in decimal only: 112049903.
    EXPECT_EQ(SystemErrorText(0xDEADBEEF & 0x7FFFFFF),
              "Format message failed.  Error: " + std::to_string(0xDEADBEEF & 0x7FFFFFF));
    for (uint32_t code : {2u, 5u, 109u, 231u, 233u, 258u}) {
        const std::string t = SystemErrorText(code);
        EXPECT_EQ(t.find_first_of("\r\n"), std::string::npos) << code;
        EXPECT_LE(t.size(), 1024u);
    }
}

} // namespace
