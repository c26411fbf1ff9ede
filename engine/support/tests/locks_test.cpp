// CriticalSectionC: acquiring, timing out, abandoned mutexes, failed waits
// (the thread goes on), the periodic waiting warning and the held-locks list.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "EngineLocks.h"
#include "SystemCalls.h"
#include "engine_log_capture.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {
// Holds a mutex on another thread until released.
class Holder {
public:
    // The thread signals m_Held once it owns the mutex, and the constructor waits for that, so a
    // test can count on the mutex being taken as soon as the Holder exists. The wait is capped at
    // 10 s.
    explicit Holder(plat::Mutex& m)
        : m_Thread([this, &m] {
              plat::wait(m, plat::kInfinite);
              m_Held.set();
              // The limit ends the thread after 10 s even if nobody calls Release().
              plat::wait(m_Release, 10000);
              // When abandoning, the thread ends while it still owns the mutex, which is what
              // makes the mutex abandoned.
              if (!m_Abandon) m.release();
          }) {
        plat::wait(m_Held, 10000);
    }
    ~Holder() { Release(); }
    // The event is set before the join, since the thread ends only after waking from it. The
    // joinable() test allows a second call, as when the destructor runs after an explicit
    // Release() or Abandon().
    void Release() {
        m_Release.set();
        if (m_Thread.joinable()) m_Thread.join();
    }
    void Abandon() {
        // Must be set before Release(), because the thread reads the flag as soon as it wakes.
        m_Abandon = true;
        Release();
    }

private:
    plat::Event m_Held{true, false};
    plat::Event m_Release{true, false};
    std::atomic<bool> m_Abandon{false};
    // Declared last because members are initialised in this order: the thread starts in the
    // constructor's initialiser list and at once uses both events and the flag.
    std::thread m_Thread;
};
} // namespace

TEST(CriticalSection, AcquiresAndReleases) {
    // Debug level 1 still lets error lines through, so the empty capture at the end shows that no
    // error was logged.
    EngineLogCapture capture(1);
    plat::Mutex mutex;
    {
        KX_CRITICAL_SECTION(lock, &mutex, 1000);
        EXPECT_TRUE(lock.IsGood());
        EXPECT_EQ(lock.GetState(), CriticalSectionC::Acquired);
        EXPECT_EQ(lock.Refused(), e_NoError);
        CriticalSectionC again(&mutex, 0); // recursive for its thread
        EXPECT_TRUE(again.IsGood());
    }
    // Both locks have left their scope, each giving back one level of ownership, so the count must
    // be 0 again.
    EXPECT_EQ(mutex.recursion(), 0u);
    EXPECT_TRUE(EngineLogCapture::Take().empty());
}

TEST(CriticalSection, ZeroTimeOutOnABusyMutexTimesOutAtOnce) {
    EngineLogCapture capture;
    plat::Mutex mutex;
    Holder holder(mutex);
    {
        CriticalSectionC lock(&mutex, "engine.cpp", 42, 0);
        EXPECT_FALSE(lock.IsGood());
        EXPECT_EQ(lock.GetState(), CriticalSectionC::TimedOut);
        EXPECT_EQ(lock.Refused(), e_CommandTimedOut);
    }
    EXPECT_TRUE(EngineLogCapture::Contains(
        " ERROR: CriticalSectionC::DoConstruction(engine.cpp, 42): Thread 0x"));
    EXPECT_TRUE(EngineLogCapture::Contains(" interesting locks relating to thread "));
    EXPECT_TRUE(EngineLogCapture::Contains(
        " INFO: CriticalSectionC::LogRelevantLocks(): Interesting lock: tid 0x"));
    EXPECT_TRUE(EngineLogCapture::Contains(" timed out waiting for ") ||
                EngineLogCapture::Contains(" is waiting for "));
    // Nothing was released for the holder.
    EXPECT_EQ(mutex.owner_thread_id() != 0, true);
}

TEST(CriticalSection, WaitsWithoutLimitWarningEverySlice) {
    EngineLogCapture capture;
    // The former slice is kept and put back below, so the 10 ms slice does not leak into other
    // tests.
    const unsigned long previous = SetLockWarningSliceMS(10);
    plat::Mutex mutex;
    auto holder = std::make_unique<Holder>(mutex);
    // The mutex stays busy for about 60 ms, several slices of 10 ms. The test asks for just one
    // warning, since thread scheduling decides how many slices really pass.
    std::thread releaser([&] {
        plat::sleep_ms(60);
        holder->Release();
    });
    {
        CriticalSectionC lock(&mutex, 0xFFFFFFFFul);
        EXPECT_TRUE(lock.IsGood());
    }
    // Joined before the function ends, because the thread uses holder by reference.
    releaser.join();
    SetLockWarningSliceMS(previous);
    EXPECT_GE(EngineLogCapture::Count(" WARNING: CriticalSectionC::DoConstruction(): Thread 0x"),
              1);
    EXPECT_FALSE(EngineLogCapture::Contains(" ERROR: CriticalSectionC"));
}

TEST(CriticalSection, AbandonedMutexIsOwnedButNotGood) {
    EngineLogCapture capture;
    plat::Mutex mutex;
    Holder holder(mutex);
    // Abandon() joins the thread, so its owner has already ended when the lock below starts to
    // wait.
    holder.Abandon();
    {
        CriticalSectionC lock(&mutex, 1000);
        EXPECT_FALSE(lock.IsGood());
        EXPECT_EQ(lock.GetState(), CriticalSectionC::AcquiredAbandoned);
        EXPECT_EQ(lock.Refused(), e_SystemError); // what the holder left is not trusted
        // Not good, yet owned: the lock's destructor must still release the mutex, which the check
        // after the scope confirms.
        EXPECT_TRUE(mutex.owned_by_caller());
    }
    EXPECT_FALSE(mutex.owned_by_caller());
    EXPECT_TRUE(EngineLogCapture::Contains(" and it was abandoned"));
}

TEST(CriticalSection, FailedWaitLeavesTheThreadRunningAndReportsTheError) {
    EngineLogCapture capture;
    std::atomic<bool> wentOn{false};
    std::atomic<KxErrorT> error{e_NoError}, refused{e_NoError};
    std::atomic<int> state{-1};
    // The lock runs on a thread of its own, and its results come back through atomics that are
    // read after the join. wentOn is set after the lock's scope, so it also proves that destroying
    // a failed lock returns normally.
    std::thread worker([&] {
        {
            CriticalSectionC lock(nullptr, 1000);
            state = lock.GetState();
            error = lock.GetError();
            refused = lock.Refused();
        }
        wentOn = true;
    });
    worker.join();
    EXPECT_TRUE(wentOn.load());
    EXPECT_EQ(state.load(), CriticalSectionC::Failed);
    EXPECT_EQ(static_cast<uint32_t>(error.load()), 0x20000000u | 6u);
    EXPECT_EQ(refused.load(), error.load());
    EXPECT_TRUE(EngineLogCapture::Contains(" waiting for 0 got Ans=0xffffffff, LastError:"));
}

TEST(CriticalSection, PrinterNamesStateAndPlace) {
    plat::Mutex mutex;
    CriticalSectionC lock(&mutex, "file.cpp", 7, 0);
    std::ostringstream os;
    os << lock;
    // rfind with start position 0 can match only at the beginning, so this checks the prefix.
    EXPECT_EQ(os.str().rfind("tid 0x", 0), 0u);
    EXPECT_NE(os.str().find(" acquired "), std::string::npos);
    EXPECT_NE(os.str().find(" from (file.cpp, 7)"), std::string::npos);
}
