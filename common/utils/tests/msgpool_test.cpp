// The message pool after a process died holding the queue's mutex: the next
// process takes the mutex (abandoned) and goes on with the pool as it was
// left, in both generations of the queue functions. Dead holders are forked
// children that take the mutex and end without cleaning up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KxCommsLink.h"
#include "KxCommsPool.h"
#include "KxLibrary.h"
#include "KxMessageQueue.h"
#include "platform/named.h"
#include "platform/process.h"

using namespace KxCommsPoolNS;

namespace {

enum class Gen { New, Old };

const char* Name(Gen g) {
    return g == Gen::New ? "newer" : "older";
}

KxErrors::KxErrorT Open(Gen g, int id) {
    return g == Gen::New ? VdOpenComms(id) : KxLegacyCommsNS::VdOpenComms(id);
}
KxErrors::KxErrorT Send(Gen g, const char* text, uint32_t timeoutMs, uint32_t dest) {
    return g == Gen::New ? VdSendMessage(text, timeoutMs, dest)
                         : KxLegacyCommsNS::VdSendMessage(text, timeoutMs, dest);
}
KxErrors::KxErrorT Receive(Gen g, char* buf, int size, uint32_t timeoutMs) {
    return g == Gen::New ? VdReceiveMessage(buf, size, timeoutMs)
                         : KxLegacyCommsNS::VdReceiveMessage(buf, size, timeoutMs);
}
void Close(Gen g) {
    g == Gen::New ? VdCloseComms() : KxLegacyCommsNS::VdCloseComms();
}

// Runs `body` in a forked child that ends without any cleaning up (so a
// mutex it holds is left abandoned). Returns its exit status.
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child that takes the pool's mutex and dies holding it.
int TakeMutexAndDie() {
    return InChild([] {
        auto m = plat::NamedMutex::open(kMutexName);
        return m && plat::wait(*m, 5000) == plat::kWaitObject0 ? 0 : 1;
    });
}

class MessagePool : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TEST_TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/msgpool-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        tmp_ = templ;
        SetPauseMs(1);
        Fresh();
    }
    void TearDown() override {
        CloseAll();
        SetPauseMs(100);
        unsetenv("PLATE_RUNTIME_DIR");
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    // A runtime folder of its own, so the next open starts a new pool.
    void Fresh() {
        CloseAll();
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run" + std::to_string(++runs_)).c_str(), 1);
    }
    void CloseAll() {
        map_.reset();
        mutex_.reset();
        event_.reset();
        VdCloseComms();
        VdOpenComms(0);
        KxLegacyCommsNS::VdCloseComms();
    }
    // Holds the pool and its objects from the test, as the other processes
    // of a machine would.
    void Hold() {
        map_ = plat::NamedMapping::create(kMappingName, sizeof(PoolT));
        mutex_ = plat::NamedMutex::create(kMutexName, false);
        event_ = plat::NamedEvent::create(kEventName, true, false);
        ASSERT_TRUE(map_ && mutex_ && event_);
        if (!map_->existed()) Initialise(*pool());
    }
    PoolT* pool() const { return static_cast<PoolT*>(map_->data()); }

    std::string tmp_;
    int runs_ = 0;
    std::unique_ptr<plat::NamedMapping> map_;
    std::shared_ptr<plat::NamedMutex> mutex_;
    std::shared_ptr<plat::NamedEvent> event_;
};

// A pool of six messages whose slots are not in sending order, with stale
// leftovers in free slots, as a while of traffic leaves it.
struct SentT {
    uint16_t slot;
    uint16_t dest;
    const char* text;
};
constexpr SentT kSent[] = {{4, 51, "m0"}, {5, 52, "m1"}, {6, 51, "m2"},
                           {0, 51, "m3"}, {1, 52, "m4"}, {2, 51, "m5"}};

void Put(SlotT& s, const char* text, uint16_t dest, int32_t inUse, uint16_t self, uint16_t prev,
         uint16_t next) {
    std::memset(s.text, 0, sizeof s.text);
    std::strcpy(s.text, text);
    s.destId = dest;
    s.inUse = inUse;
    s.self = self;
    s.prev = prev;
    s.next = next;
}

void BuildSoundPool(PoolT& p) {
    Initialise(p);
    Put(p.slots[3], "gone-3", 51, 0, 3, 2, 4);
    Put(p.slots[7], "gone-7", 52, 0, 7, 6, 7);
    constexpr unsigned n = std::size(kSent);
    for (unsigned k = 0; k < n; ++k)
        Put(p.slots[kSent[k].slot], kSent[k].text, kSent[k].dest, 1, kSent[k].slot,
            kSent[k > 0 ? k - 1 : k].slot, kSent[k + 1 < n ? k + 1 : k].slot);
    p.nMessages = n;
    p.start_of_list = kSent[0].slot;
    p.end_of_list = kSent[n - 1].slot;
}

TEST_F(MessagePool, ASoundPoolIsLeftByteForByte) {
    for (Gen first : {Gen::New, Gen::Old}) {
        SCOPED_TRACE(Name(first));
        Fresh();
        ASSERT_EQ(VdOpenComms(51), 0);
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(53), 0); // has no messages
        Hold();
        BuildSoundPool(*pool());
        event_->reset(); // as a sender that died before setting it leaves it
        std::vector<char> before(sizeof(PoolT));
        std::memcpy(before.data(), pool(), sizeof(PoolT));
        ASSERT_EQ(TakeMutexAndDie(), 0);
        char buf[256];
        if (first == Gen::New) {
            EXPECT_EQ(VdHavePendingMessage([](const char*, int) { return 0; }, 0), 0);
        } else {
            // The older receive looks at the mutex only once the event is set.
            event_->set();
            EXPECT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 0), 2013);
        }
        EXPECT_EQ(std::memcmp(before.data(), pool(), sizeof(PoolT)), 0);
        // Nor is the event touched: it stays as the dead holder left it.
        if (first == Gen::New) {
            EXPECT_FALSE(event_->is_set());
        }
    }
}

// What a fetch killed between freeing the last slot and lowering the count
// leaves: one message counted, the list head on a free slot, the event set.
// Without any abandoned mutex, every process takes this for an empty list.
TEST_F(MessagePool, AListHeadOnAFreeSlotCountsAsEmptyForEveryone) {
    for (Gen g : {Gen::New, Gen::Old}) {
        SCOPED_TRACE(Name(g));
        Fresh();
        ASSERT_EQ(Open(g, 51), 0);
        Hold();
        Put(pool()->slots[9], "taken", 51, 0, 9, 9, 9);
        pool()->nMessages = 1;
        pool()->start_of_list = pool()->end_of_list = 9;
        event_->set();
        char buf[256];
        ASSERT_EQ(Send(g, "after", 0, 51), 0);
        EXPECT_EQ(pool()->nMessages, 1);
        ASSERT_EQ(Receive(g, buf, sizeof buf, 0), 0);
        EXPECT_STREQ(buf, "after");
        EXPECT_EQ(pool()->nMessages, 0);
        EXPECT_FALSE(event_->is_set());

        // Found by a receive instead of a send: nothing is there to take.
        Put(pool()->slots[9], "taken", 51, 0, 9, 9, 9);
        pool()->nMessages = 1;
        pool()->start_of_list = pool()->end_of_list = 9;
        event_->set();
        EXPECT_EQ(Receive(g, buf, sizeof buf, 0), 2013);
        Close(g);
    }
}

// The older functions take an abandoned mutex as acquired and go on with the
// pool as the dead holder left it: damaged or not, nothing is put right.
TEST_F(MessagePool, TheOlderFunctionsUseADamagedPoolAsItsDeadHolderLeftIt) {
    struct DamageT {
        const char* what;
        void (*apply)(PoolT&);
    };
    const DamageT damages[] = {
        {"first index on a free slot", [](PoolT& p) { p.start_of_list = 3; }},
        {"count one too high", [](PoolT& p) { ++p.nMessages; }},
        {"oldest freed, not yet unlinked", [](PoolT& p) { p.slots[4].inUse = 0; }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        Fresh();
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(53), 0); // has no messages
        Hold();
        BuildSoundPool(*pool());
        d.apply(*pool());
        event_->set();
        std::vector<char> before(sizeof(PoolT));
        std::memcpy(before.data(), pool(), sizeof(PoolT));
        ASSERT_EQ(TakeMutexAndDie(), 0);
        char buf[256];
        EXPECT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 0), 2013);
        EXPECT_EQ(std::memcmp(before.data(), pool(), sizeof(PoolT)), 0);
        EXPECT_TRUE(event_->is_set());
    }
}

TEST_F(MessagePool, OlderSendOnAFullPoolGivesUpAtOnceOrAfterItsTwentyFirstTry) {
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(60), 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("nobody listens", 0, 61), 0);
    // With no time-out one look and no pause; any other time-out makes 21
    // tries, with pauses between them and none after.
    const struct {
        uint32_t timeoutMs;
        uint64_t pauses;
    } cases[] = {{0u, 0u}, {50u, 20u}, {plat::kInfinite, 20u}};
    for (const auto& c : cases) {
        const uint64_t pauses = PauseCount();
        EXPECT_EQ(KxLegacyCommsNS::VdSendMessage("one too many", c.timeoutMs, 61), 2013)
            << c.timeoutMs;
        EXPECT_EQ(PauseCount() - pauses, c.pauses) << c.timeoutMs;
    }
}

// With another process's message in the pool the event stays set: the
// older receive looks under the mutex every step until its time runs out,
// then makes the event wait's closing step, one pause more.
TEST_F(MessagePool, OlderReceiveLooksUnderTheMutexUntilItsTimeRunsOut) {
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(60), 0);
    ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("for another", 0, 61), 0);
    const struct {
        uint32_t timeoutMs;
        uint64_t pauses;
    } cases[] = {{0u, 2u}, {200u, 4u}};
    for (const auto& c : cases) {
        char buf[64] = "x";
        const uint64_t pauses = PauseCount();
        EXPECT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, c.timeoutMs), 2013)
            << c.timeoutMs;
        EXPECT_EQ(PauseCount() - pauses, c.pauses) << c.timeoutMs;
        EXPECT_EQ(buf[0], 0) << c.timeoutMs;
    }
}

} // namespace
