// The message pool after a process died half-way through changing it: the
// next process of the newer generation that takes the mutex (abandoned)
// checks and repairs the pool; the older generation uses it as it was left.
// Dead holders are forked children that take the mutex and end, or are
// killed, without cleaning up.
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

// Shared between the test and its forked children.
struct LoopShared {
    std::atomic<int64_t> openStart;
    std::atomic<int64_t> openEnd;
    std::atomic<int64_t> purgeStart;
    std::atomic<int64_t> purgeEnd;
    std::atomic<int> receiverOpen;
    std::atomic<int> go;
    std::atomic<int> repairs;
};
LoopShared* g_loop = nullptr;

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The repair lines the queue logs; forked children of the kill loop also
// note there when their purge starts and ends.
std::mutex g_log_lock;
std::vector<std::string> g_repairs;
int RecordLog(unsigned, int, const char* text) {
    if (g_loop && std::strncmp(text, "Purging messages", 16) == 0) g_loop->purgeStart = NowUs();
    if (g_loop && std::strncmp(text, "Purged ", 7) == 0) g_loop->purgeEnd = NowUs();
    if (std::strstr(text, "repaired")) {
        if (g_loop) ++g_loop->repairs;
        std::lock_guard<std::mutex> g(g_log_lock);
        g_repairs.emplace_back(text);
    }
    return 0;
}
std::vector<std::string> TakeRepairs() {
    std::lock_guard<std::mutex> g(g_log_lock);
    std::vector<std::string> out;
    out.swap(g_repairs);
    return out;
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
        KxDBNewRegisterCallback(RecordLog);
        TakeRepairs();
        Fresh();
    }
    void TearDown() override {
        CloseAll();
        KxDBNewRegisterCallback(nullptr);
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

// The texts for `dest` still in slots in use, in sending order.
std::vector<std::string> Expected(const PoolT& p, uint16_t dest) {
    std::vector<std::string> out;
    for (const auto& m : kSent)
        if (m.dest == dest && p.slots[m.slot].inUse) out.emplace_back(m.text);
    return out;
}

TEST_F(MessagePool, DamagedPoolsAreRepairedByTheNextHolderOfTheNewerGeneration) {
    struct DamageT {
        const char* what;
        void (*apply)(PoolT&);
    };
    const DamageT damages[] = {
        {"count one too high", [](PoolT& p) { ++p.nMessages; }},
        {"count one too low", [](PoolT& p) { --p.nMessages; }},
        {"first index on a free slot", [](PoolT& p) { p.start_of_list = 3; }},
        {"last index wrong", [](PoolT& p) { p.end_of_list = 5; }},
        {"a loop in the links", [](PoolT& p) { p.slots[6].next = 4; }},
        {"a link past slot 199", [](PoolT& p) { p.slots[5].next = 250; }},
        {"oldest freed, not yet unlinked",
         [](PoolT& p) { p.slots[4].inUse = 0; }}, // a fetch that died half-way
        {"newest in use, not yet linked",
         [](PoolT& p) { // a send that died half-way
             p.slots[1].next = 1;
             p.end_of_list = 1;
             --p.nMessages;
         }},
    };
    for (const auto& d : damages) {
        for (Gen first : {Gen::New}) {
            SCOPED_TRACE(std::string(d.what) + ", first taken by the " + Name(first) +
                         " generation");
            Fresh();
            // This process takes part twice: as 51 through the newer
            // functions and as 52 through the older ones.
            ASSERT_EQ(VdOpenComms(51), 0);
            ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(52), 0);
            Hold();
            BuildSoundPool(*pool());
            d.apply(*pool());
            event_->set();
            const std::vector<std::string> want51 = Expected(*pool(), 51),
                                           want52 = Expected(*pool(), 52);
            ASSERT_EQ(TakeMutexAndDie(), 0);
            ASSERT_TRUE(TakeRepairs().empty());

            // The first holder after the dead one repairs, then takes its
            // oldest message.
            std::vector<std::string> got51, got52;
            char buf[256];
            ASSERT_EQ(Receive(first, buf, sizeof buf, 0), 0);
            (first == Gen::New ? got51 : got52).emplace_back(buf);
            EXPECT_EQ(TakeRepairs().size(), 1u);
            EXPECT_TRUE(IsSound(*pool()));
            EXPECT_EQ(pool()->nMessages, want51.size() + want52.size() - 1);
            EXPECT_TRUE(event_->is_set());

            while (Receive(Gen::New, buf, sizeof buf, 0) == 0)
                got51.emplace_back(buf);
            while (Receive(Gen::Old, buf, sizeof buf, 0) == 0)
                got52.emplace_back(buf);
            EXPECT_EQ(got51, want51);
            EXPECT_EQ(got52, want52);
            EXPECT_EQ(pool()->nMessages, 0);
            EXPECT_EQ(pool()->start_of_list, 0);
            EXPECT_EQ(pool()->end_of_list, 0);
            EXPECT_FALSE(event_->is_set());

            // New messages flow both ways.
            ASSERT_EQ(Send(Gen::New, "to 52", 0, 52), 0);
            ASSERT_EQ(Send(Gen::Old, "to 51", 0, 51), 0);
            EXPECT_EQ(pool()->nMessages, 2);
            EXPECT_TRUE(event_->is_set());
            ASSERT_EQ(Receive(Gen::Old, buf, sizeof buf, 0), 0);
            EXPECT_STREQ(buf, "to 52");
            ASSERT_EQ(Receive(Gen::New, buf, sizeof buf, 0), 0);
            EXPECT_STREQ(buf, "to 51");
            EXPECT_EQ(pool()->nMessages, 0);
            EXPECT_FALSE(event_->is_set());
            EXPECT_TRUE(TakeRepairs().empty());
        }
    }
}

TEST_F(MessagePool, ASoundPoolIsLeftByteForByte) {
    for (Gen first : {Gen::New, Gen::Old}) {
        SCOPED_TRACE(Name(first));
        Fresh();
        ASSERT_EQ(VdOpenComms(51), 0);
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(53), 0); // has no messages
        Hold();
        BuildSoundPool(*pool());
        ASSERT_TRUE(IsSound(*pool()));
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
        EXPECT_TRUE(TakeRepairs().empty());
        EXPECT_TRUE(event_->is_set()); // messages wait
    }
    // An empty pool: the event is reset by the rule.
    Fresh();
    ASSERT_EQ(VdOpenComms(51), 0);
    Hold();
    event_->set();
    ASSERT_EQ(TakeMutexAndDie(), 0);
    EXPECT_EQ(VdHavePendingMessage([](const char*, int) { return 1; }, 0), 0);
    EXPECT_FALSE(event_->is_set());
    EXPECT_TRUE(TakeRepairs().empty());
}

// What a fetch killed between freeing the last slot and lowering the count
// leaves: one message counted, the list head on a free slot, the event set.
// Without any abandoned mutex, the newer functions take this for an empty
// list.
TEST_F(MessagePool, AListHeadOnAFreeSlotCountsAsEmptyForTheNewerFunctions) {
    for (Gen g : {Gen::New}) {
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
        EXPECT_EQ(TakeRepairs().size(), 1u);
        EXPECT_EQ(pool()->nMessages, 1);
        ASSERT_EQ(Receive(g, buf, sizeof buf, 0), 0);
        EXPECT_STREQ(buf, "after");
        EXPECT_EQ(pool()->nMessages, 0);
        EXPECT_FALSE(event_->is_set());

        // Found by a receive instead of a send: the pool reads as empty and
        // its event is reset.
        Put(pool()->slots[9], "taken", 51, 0, 9, 9, 9);
        pool()->nMessages = 1;
        pool()->start_of_list = pool()->end_of_list = 9;
        event_->set();
        EXPECT_EQ(Receive(g, buf, sizeof buf, 0), 2013);
        EXPECT_EQ(pool()->nMessages, 0);
        EXPECT_EQ(pool()->start_of_list, 0);
        EXPECT_FALSE(event_->is_set());
        EXPECT_EQ(TakeRepairs().size(), 1u);
        Close(g);
    }
}

// The older functions take an abandoned mutex as acquired and go on with the
// pool as the dead holder left it: damaged or not, nothing is put right and
// nothing is logged.
TEST_F(MessagePool, TheOlderFunctionsUseAPoolAsItsDeadHolderLeftIt) {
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
        EXPECT_TRUE(TakeRepairs().empty());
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

// Waits for a forked child up to `ms`; kills it when it takes longer.
int Reap(pid_t pid, int ms) {
    int status = 0;
    for (int waited = 0; waited < ms; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 999;
}

// A process opens a pool of 199 messages, most of them its own, and is
// killed at a random moment of its open and purge. Afterwards two fresh
// processes always exchange a message, and every message that was still in
// a slot in use is listed in order. 300 rounds, or as many as 25 seconds
// allow on a busy machine (at least 100).
TEST_F(MessagePool, ProcessesKilledWhilePurgingLeaveAWorkingPool) {
    constexpr uint16_t kVictim = 30, kSender = 31, kReceiver = 32, kBystander = 40;
    constexpr int kRounds = 300, kMinRounds = 100;
    const int64_t budgetEnd = NowUs() + 25000000;
    auto* shared = static_cast<LoopShared*>(mmap(
        nullptr, sizeof(LoopShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    shared->repairs = 0;
    g_loop = shared;
    Hold(); // the test holds the objects, so a dead holder leaves the mutex abandoned

    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int victimSeq = 0, bystanders = 0;
    // How long an open and its purge last, to spread the kills over them.
    int64_t openUs = 2000, purgeUs = 200;
    int partial = 0;
    char text[kTextSize];

    // Tops the pool up to 199 messages: the victim's, and one for a bystander
    // id that nobody receives now and then. Under the test's own hold of the
    // mutex, which is never abandoned: the children repaired the pool before.
    const auto refill = [&] {
        ASSERT_EQ(plat::wait(*mutex_, 5000), plat::kWaitObject0);
        while (pool()->nMessages < kSlots - 1) {
            const bool bystander = bystanders < 8 && random() % 20 == 0;
            std::snprintf(text, sizeof text, "%s-%d", bystander ? "keep" : "victim",
                          bystander ? bystanders++ : victimSeq++);
            Append(*pool(), FindFreeSlot(*pool()), text, bystander ? kBystander : kVictim);
        }
        mutex_->release();
        event_->set();
    };
    // Every message still in a slot in use is listed: the bystander's in
    // order and all of them, the victim's a run in sending order that ends
    // with the newest one.
    const auto check = [&] {
        ASSERT_EQ(plat::wait(*mutex_, 5000), plat::kWaitObject0);
        EXPECT_TRUE(IsSound(*pool()));
        std::vector<int> kept, victims;
        ForEachListed(*pool(), [&](const SlotT& s) {
            if (!s.inUse) return;
            const char* dash = std::strchr(s.text, '-');
            (s.destId == kBystander ? kept : victims).push_back(dash ? std::atoi(dash + 1) : -1);
        });
        const bool messages = pool()->nMessages > 0;
        mutex_->release();
        for (int k = 0; k < static_cast<int>(kept.size()); ++k)
            EXPECT_EQ(kept[k], k);
        EXPECT_EQ(static_cast<int>(kept.size()), bystanders);
        for (std::size_t k = 0; k < victims.size(); ++k)
            EXPECT_EQ(victims[k], victimSeq - static_cast<int>(victims.size() - k));
        if (!victims.empty() &&
            static_cast<int>(victims.size()) < static_cast<int>(kSlots) - 1 - bystanders)
            ++partial;
        // Set while messages wait (a sender sets it just after its release,
        // so it may also be set over an empty pool).
        if (messages) {
            EXPECT_TRUE(event_->is_set());
        }
    };

    refill();
    int round = 0;
    for (; round < kRounds && !HasFailure() && (round < kMinRounds || NowUs() < budgetEnd);
         ++round) {
        const Gen victimGen = round % 2 ? Gen::Old : Gen::New;
        // Only the newer functions repair what the victim left (the older
        // ones use the pool as it is), so the receiver, the first to take
        // the mutex after the victim, is always a newer one.
        const Gen senderGen = round / 2 % 2 ? Gen::Old : Gen::New;
        const Gen receiverGen = Gen::New;
        shared->openStart = shared->openEnd = shared->purgeStart = shared->purgeEnd = 0;
        shared->receiverOpen = shared->go = 0;

        // Two fresh processes that exchange a message once the victim is
        // dead: the receiver opens first, so that its open does not purge
        // the message. They are started now and get ready while the victim
        // runs; neither touches the queue before the go.
        const auto fresh = [&](const std::function<int()>& body) {
            const pid_t pid = fork();
            if (pid == 0) {
                (void)plat::current_process_start_time(); // read by its first wait
                for (const int64_t limit = NowUs() + 30000000; !shared->go;) {
                    if (NowUs() > limit) _exit(5);
                    usleep(200);
                }
                _exit(body());
            }
            return pid;
        };
        const std::string ping = "ping-" + std::to_string(round);
        const pid_t receiver = fresh([&] {
            if (Open(receiverGen, kReceiver) != 0) return 1;
            shared->receiverOpen = 1;
            // The older receive also gives 2013 when the mutex is busy for
            // 100 ms; its callers ask again.
            char buf[kTextSize];
            KxErrors::KxErrorT r = KxErrors::e_CommandTimedOut;
            for (const int64_t limit = NowUs() + 20000000;
                 r == KxErrors::e_CommandTimedOut && NowUs() < limit;)
                r = Receive(receiverGen, buf, sizeof buf, 1000);
            return r != 0 ? 2 : ping == buf ? 0 : 3;
        });
        // The sender opens once the receiver has: an older one that took the
        // victim's mutex first would use the pool as the victim left it.
        const pid_t sender = fresh([&] {
            for (int waited = 0; !shared->receiverOpen; ++waited) {
                if (waited > 50000) return 4;
                usleep(200);
            }
            if (Open(senderGen, kSender) != 0) return 1;
            return Send(senderGen, ping.c_str(), 5000, kReceiver) != 0 ? 2 : 0;
        });
        ASSERT_GT(receiver, 0);
        ASSERT_GT(sender, 0);

        const pid_t victim = fork();
        if (victim == 0) {
            (void)plat::current_process_start_time();
            shared->openStart = NowUs();
            const int r = Open(victimGen, kVictim);
            shared->openEnd = NowUs();
            pause(); // until killed
            _exit(r);
        }
        ASSERT_GT(victim, 0);
        // Every other kill falls in the purge, the rest anywhere in the open.
        const bool inPurge = round / 8 % 2 != 0;
        std::atomic<int64_t>& from = inPurge ? shared->purgeStart : shared->openStart;
        const int64_t span = inPurge ? purgeUs : openUs;
        for (const int64_t limit = NowUs() + 10000000;
             from == 0 && shared->openEnd == 0 && NowUs() < limit;)
            std::this_thread::yield();
        const int64_t at = from.load() + static_cast<int64_t>(random() % (span + span / 4 + 1));
        while (NowUs() < at && shared->openEnd == 0)
            std::this_thread::yield();
        kill(victim, SIGKILL);
        EXPECT_EQ(Reap(victim, 10000), 128 + SIGKILL);
        if (shared->openEnd != 0) {
            openUs = std::max<int64_t>(shared->openEnd - shared->openStart, 100);
            purgeUs = std::max<int64_t>(shared->purgeEnd - shared->purgeStart, 20);
        } else {
            (inPurge ? purgeUs : openUs) *= 2;
        }

        shared->go = 1;
        EXPECT_EQ(Reap(sender, 30000), 0) << "round " << round;
        EXPECT_EQ(Reap(receiver, 30000), 0) << "round " << round;
        check();
        refill();
    }
    std::printf("%d rounds, %d kills left part of the purge undone, %d repairs logged\n", round,
                partial, shared->repairs.load());
    g_loop = nullptr;
    munmap(shared, sizeof(LoopShared));
}

} // namespace
