/*
 * Tests a critical section that counts nested entries per thread, the scoped user object that
 * undoes its own entries, the plain functions over the same section, and the named lock and event
 * wrappers. Since a thread that already owns a section just nests deeper, contention is produced
 * with a second thread, whose result comes back as its exit code. Log text is checked through a
 * capture that must exist before the call that writes it. Several tests rely on scopes and thread
 * ends to make destructors run before the final counts are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>

#include "KxCriticalSection.h"
#include "log_capture.h"
#include "platform/thread.h"

using namespace KxErrors;
using User = KxCriticalSectionC::KxCriticalSectionUserC;

namespace {
// Runs fn on another thread and waits for it.
template <class F> uint32_t OnOtherThread(F fn) {
    // The result travels back as the thread's exit code, so error codes become uint32_t here and
    // callers cast the code they expect in the same way.
    auto t = plat::start_thread([&] { return static_cast<uint32_t>(fn()); });
    EXPECT_EQ(plat::wait(*t, 10000), plat::kWaitObject0);
    return t->exit_code();
}
} // namespace

class CriticalSection : public ::testing::Test {
protected:
    // Built before the test body and destroyed after the body's locals, so it is still there while
    // their destructors log.
    LogCapture capture;
};

TEST_F(CriticalSection, UserUndoesItsNestedEntries) {
    KxCriticalSectionC cs;
    {
        // The inner scope runs the user's destructor before the last checks. Three entries and one
        // explicit leave give 3, then 2, and the destructor undoes the remaining two to reach 0.
        User user(&cs);
        ASSERT_EQ(user.EnterCriticalSection("a", 1000), e_NoError);
        ASSERT_EQ(user.EnterCriticalSection("b", 1000), e_NoError);
        ASSERT_EQ(user.EnterCriticalSection("c", 1000), e_NoError);
        EXPECT_EQ(cs.GetLockCount(), 3u);
        EXPECT_EQ(std::string(cs.GetSafeOwnerName()), "c");
        EXPECT_EQ(user.LeaveCriticalSection("c"), e_NoError);
        EXPECT_EQ(cs.GetLockCount(), 2u);
        EXPECT_EQ(cs.GetOwnerTID(), plat::current_thread_id());
    }
    EXPECT_EQ(cs.GetLockCount(), 0u);
    // An owner thread ID of 0 means that nobody holds the section.
    EXPECT_EQ(cs.GetOwnerTID(), 0u);
}

TEST_F(CriticalSection, RollbackKeepsEntriesMadeOutsideTheUser) {
    KxCriticalSectionC cs;
    User outer(&cs);
    ASSERT_EQ(outer.EnterCriticalSection("outer", 1000), e_NoError);
    {
        User idle(&cs); // constructed, never entered
    }
    // The idle user's probe found count 1 after leaving once more: logged.
    EXPECT_TRUE(capture.Contains("Critcal Section was not locked but nLockCount is: 1"));
    // The probe undid itself, so the entry made through outer still counts.
    EXPECT_EQ(cs.GetLockCount(), 1u);
    {
        // Raises the count from 1 to 3. Its destructor must take back just its own two entries,
        // not go down to 0.
        User inner(&cs);
        ASSERT_EQ(inner.EnterCriticalSection("inner", 1000), e_NoError);
        ASSERT_EQ(inner.EnterCriticalSection("inner", 1000), e_NoError);
        EXPECT_EQ(cs.GetLockCount(), 3u);
    }
    EXPECT_EQ(cs.GetLockCount(), 1u);
    EXPECT_EQ(outer.LeaveCriticalSection("outer"), e_NoError);
    EXPECT_EQ(cs.GetLockCount(), 0u);
}

TEST_F(CriticalSection, OtherThreadTimesOutAndCannotLeave) {
    KxCriticalSectionC cs;
    User holder(&cs);
    ASSERT_EQ(holder.EnterCriticalSection("holder", 1000), e_NoError);
    // The attempt needs another thread, because on the holder's thread it would nest instead of
    // waiting.
    const uint32_t timed_out = OnOtherThread([&] {
        User user(&cs);
        return user.EnterCriticalSection("waiter", 100);
    });
    EXPECT_EQ(timed_out, static_cast<uint32_t>(e_CriticalSection_TimeOut));
    EXPECT_TRUE(capture.Contains(
        "timed out waiting to obtain critical section, already owned by thread ID:"));
    EXPECT_TRUE(capture.Contains("owner name: holder"));

    // The plain functions take the address of a section pointer, so a local pointer to cs serves
    // as that cell.
    KxCriticalSectionC* cell = &cs;
    const uint32_t non_owner =
        OnOtherThread([&] { return KxLeaveCriticalSectionEx(&cell, "x", 0); });
    EXPECT_EQ(non_owner, static_cast<uint32_t>(e_CriticalSection_NonOwnerLeave));
    // The refused leave must not touch the count, or the holder would lose an entry it still has
    // to undo.
    EXPECT_EQ(cs.GetLockCount(), 1u);
}

TEST_F(CriticalSection, WaiterGetsSectionWhenFreed) {
    KxCriticalSectionC cs;
    // Held by pointer so that the test chooses the moment of release by deleting it.
    auto* user = new User(&cs);
    ASSERT_EQ(user->EnterCriticalSection("first", 1000), e_NoError);
    // Starts at -1 because e_NoError is 0, so a waiter that never stored a result cannot pass for
    // a success.
    std::atomic<int> got{-1};
    auto t = plat::start_thread([&] {
        User u(&cs);
        got = u.EnterCriticalSection("second", 5000);
        return 0u;
    });
    // Gives the waiter time to start waiting. If it is slower than this, it finds the section free
    // and the test still passes.
    plat::sleep_ms(30);
    delete user; // frees the section and wakes the waiter
    ASSERT_EQ(plat::wait(*t, 10000), plat::kWaitObject0);
    EXPECT_EQ(got.load(), e_NoError);
    // The waiter's own user was destroyed before its thread ended, so the count is back at 0 once
    // the wait above returns.
    EXPECT_EQ(cs.GetLockCount(), 0u);
}

TEST_F(CriticalSection, KillEventEndsTheWait) {
    KxCriticalSectionC cs;
    User holder(&cs);
    ASSERT_EQ(holder.EnterCriticalSection("holder", 1000), e_NoError);
    plat::Event kill(true, false);
    auto setter = plat::start_thread([&] {
        plat::sleep_ms(30);
        kill.set();
        return 0u;
    });
    // With an infinite time-out and the holder keeping its entry, the event is what can end this
    // wait. If it were ignored, the 10 second limit in OnOtherThread would report it.
    const uint32_t result = OnOtherThread([&] {
        User user(&cs);
        return user.EnterCriticalSection("victim", &kill, plat::kInfinite);
    });
    // The setter uses kill by reference, so it has to finish before kill goes out of scope.
    ASSERT_EQ(plat::wait(*setter, 10000), plat::kWaitObject0);
    EXPECT_EQ(result, static_cast<uint32_t>(e_CriticalSection_KillSignalled));
}

TEST_F(CriticalSection, ImbalancedDestructionAndPlainInterface) {
    KxCriticalSectionC** cell = KxCreateCriticalSection(0);
    ASSERT_NE(cell, nullptr);
    ASSERT_NE(*cell, nullptr);
    EXPECT_EQ(KxEnterCriticalSectionEx(cell, "plain", 7, 1000), e_NoError);
    // The entry above is never left, so the count is 1 here. Destruction still succeeds and the
    // imbalance shows up in the log.
    EXPECT_EQ(KxDestroyCriticalSection(cell), e_NoError);
    EXPECT_TRUE(capture.Contains(
        "Critical section being deleted with imbalanced lock count: KxCriticalSectionC = {"));

    // A null cell and a cell holding null give the same code, while a user built on null reports
    // its own code when it is entered.
    EXPECT_EQ(KxEnterCriticalSectionEx(nullptr, "x", 0, 0), e_BadCommandLineArguments);
    KxCriticalSectionC* empty = nullptr;
    EXPECT_EQ(KxLeaveCriticalSectionEx(&empty, "x", 0), e_BadCommandLineArguments);
    EXPECT_EQ(User(nullptr).EnterCriticalSection("x", 0), e_CriticalSectionUser_InvalidSection);
}

TEST_F(CriticalSection, ToStringFillsExactlyTheBuffer) {
    char buffer[30];
    std::memset(buffer, 'z', sizeof buffer);
    // The result counts the terminator: 23 characters plus 1. The six bytes left of the 30 are
    // filled with 0xFF, and the 'z' fill above makes any untouched byte visible.
    EXPECT_EQ(KxCriticalSectionToString(nullptr, buffer, 30), 24);
    EXPECT_STREQ(buffer, "Invalid (NULL pointer).");
    for (int i = 24; i < 30; ++i)
        EXPECT_EQ(static_cast<unsigned char>(buffer[i]), 0xFF) << i;
    char small[10];
    // A short buffer is filled to its last byte with no terminator, hence the explicit length
    // below. The result stays the full 24, also for a null buffer.
    EXPECT_EQ(KxCriticalSectionToString(nullptr, small, 10), 24);
    EXPECT_EQ(std::string(small, 10), "Invalid (N");
    EXPECT_EQ(KxCriticalSectionToString(nullptr, nullptr, 10), 24);
}

TEST_F(CriticalSection, TextForm) {
    KxCriticalSectionC cs;
    std::ostringstream os;
    // The 8 printed afterwards must read as octal 10, which shows that writing the section leaves
    // the stream's number base as the caller set it.
    os << std::oct << cs << 8;
    const std::string text = os.str();
    // Searching backwards from position 0 can match at the start only, so this is a prefix check.
    EXPECT_EQ(text.rfind("KxCriticalSectionC = {m_dwCurrentOwnerTID = 0, ", 0), 0u);
    EXPECT_NE(text.find("m_nLockCount = 0, m_pOwnerName = unknown, }10"), std::string::npos);
}

TEST(KxLock, TimesOutOnAnotherThreadsMutexAndReleases) {
    LogCapture capture;
    KxLockC lock("tester", 0);
    ASSERT_EQ(lock.fail(), e_NoError);
    ASSERT_EQ(lock.lock(), e_NoError);
    const uint32_t other = OnOtherThread([&] { return lock.lock(); });
    EXPECT_EQ(other, static_cast<uint32_t>(e_CommandTimedOut));
    EXPECT_TRUE(capture.Contains("KxLockC::lock(): owner: testerwaiting for mutex"));
    EXPECT_EQ(lock.unlock(), e_NoError);
    // The single lock was given back by the first unlock, so there is nothing left to release.
    EXPECT_EQ(lock.unlock(), e_FailedToReleaseMutex);
}

// A lock whose holder ended without unlocking it: the next lock reports the
// failed wait, and the wait has made its thread the holder, which keeps it
// until it unlocks.
TEST(KxLock, ALockLeftByAnEndedHolderIsReportedAndHeldByTheWaiter) {
    LogCapture capture;
    KxLockC lock("tester", 0);
    ASSERT_EQ(OnOtherThread([&] { return lock.lock(); }), 0u);
    EXPECT_EQ(lock.lock(), e_CommandTimedOut);
    EXPECT_TRUE(capture.Contains("KxLockC::lock(): owner: testerwaiting for mutex"));
    // Shows that the failed lock above did make this thread the holder, since others are still
    // turned away.
    EXPECT_EQ(OnOtherThread([&] { return lock.lock(); }), static_cast<uint32_t>(e_CommandTimedOut));
    EXPECT_EQ(lock.unlock(), e_NoError);
    EXPECT_EQ(OnOtherThread([&] {
                  const KxErrorT r = lock.lock();
                  // Unlocks before the thread ends, so that the lock is not left behind by an
                  // ended holder again.
                  if (r == e_NoError) (void)lock.unlock();
                  return r;
              }),
              0u);
}

TEST(KxEvent, SignalledStates) {
    plat::Event ev(true, false);
    std::ostringstream os;
    unsigned long result = 0;
    EXPECT_EQ(KxEventC::IsEventSignalled(&ev, &result, 0, &os), 0);
    EXPECT_NE(os.str().find(" is valid but NOT signalled."), std::string::npos);
    ev.set();
    KxEventC holder(&ev);
    EXPECT_EQ(holder.IsEventSignalled(&result, 0, nullptr), 1);
    EXPECT_EQ(result, 0u);
    // Clears the earlier message so that the next search sees new text alone.
    os.str("");
    // A null event also gives 1, so that result does not prove the event is valid; the stream text
    // and IsEventValid tell the two apart.
    EXPECT_EQ(KxEventC::IsEventSignalled(nullptr, nullptr, 0, &os), 1);
    EXPECT_NE(os.str().find(" is invalid: "), std::string::npos);
    EXPECT_FALSE(KxEventC::IsEventValid(nullptr));
    EXPECT_TRUE(holder.IsEventValid());
}
