// The message pool after a process died holding the queue's mutex: the next
// process takes the mutex (abandoned), checks the pool and repairs it, in
// both generations of the queue functions. Dead holders are forked children
// that take the mutex, change the pool by hand as the queue's own steps do,
// and end without cleaning up.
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

// The pool as the queue's shared layout gives it, written here from that
// layout alone, to look at what the queue leaves behind: little-endian, a
// 12-byte header and 200 slots of 272 bytes.
struct WireSlot {
    char text[256];
    uint16_t dest;
    uint16_t reserved1;
    int32_t inUse;
    uint16_t next;
    uint16_t prev;
    uint16_t self;
    uint16_t reserved2;
};
struct WirePool {
    uint16_t count;
    uint16_t reserved;
    uint32_t magic;
    uint16_t first;
    uint16_t last;
    WireSlot slots[200];
};
static_assert(sizeof(WireSlot) == 272 && offsetof(WireSlot, dest) == 256 &&
              offsetof(WireSlot, inUse) == 260 && offsetof(WireSlot, next) == 264 &&
              offsetof(WireSlot, prev) == 266 && offsetof(WireSlot, self) == 268);
static_assert(offsetof(WirePool, magic) == 4 && offsetof(WirePool, first) == 8 &&
              offsetof(WirePool, last) == 10 && offsetof(WirePool, slots) == 12 &&
              sizeof(WirePool) == 54412);
constexpr const char* kWireMapping = "Vandrel_Comms_Queue";

std::string TextOf(const WireSlot& s) {
    return std::string(s.text, strnlen(s.text, sizeof s.text));
}

unsigned SlotsInUse(const WirePool& p) {
    unsigned n = 0;
    for (const WireSlot& s : p.slots)
        if (s.inUse) ++n;
    return n;
}

// Checks that the pool keeps its invariants (the count is the number of
// slots in use; the list runs from the first to the last index through every
// slot in use once, each slot's own, previous and next indexes right; an
// empty pool has both indexes at 0) and returns the texts in list order.
std::vector<std::string> SoundList(const WirePool& p) {
    const unsigned used = SlotsInUse(p);
    EXPECT_EQ(p.count, used) << "the count is the number of slots in use";
    std::vector<std::string> texts;
    if (used == 0) {
        EXPECT_EQ(p.first, 0);
        EXPECT_EQ(p.last, 0);
        return texts;
    }
    unsigned i = p.first, prev = p.first;
    for (unsigned steps = 0; steps < 200; ++steps) {
        if (i >= 200) {
            ADD_FAILURE() << "a link past slot 199: " << i;
            break;
        }
        const WireSlot& s = p.slots[i];
        EXPECT_NE(s.inUse, 0) << "slot " << i << " is listed but free";
        EXPECT_EQ(s.self, i);
        EXPECT_EQ(s.prev, prev) << "slot " << i;
        texts.push_back(TextOf(s));
        if (s.next == i) {
            EXPECT_EQ(p.last, i) << "the list ends at its last index";
            break;
        }
        prev = i;
        i = s.next;
    }
    EXPECT_EQ(texts.size(), used) << "every slot in use is listed once";
    return texts;
}

// The slot in use that holds `text`, or -1.
int SlotWith(const WirePool& p, const std::string& text) {
    for (unsigned i = 0; i < 200; ++i)
        if (p.slots[i].inUse && TextOf(p.slots[i]) == text) return static_cast<int>(i);
    return -1;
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
    const WirePool& wire() const { return *static_cast<const WirePool*>(map_->data()); }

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
        EXPECT_TRUE(event_->is_set()); // messages wait
    }
    // An empty pool: the event a dead holder left set is reset.
    for (Gen g : {Gen::New, Gen::Old}) {
        SCOPED_TRACE(Name(g));
        Fresh();
        ASSERT_EQ(Open(g, 51), 0);
        Hold();
        event_->set();
        ASSERT_EQ(TakeMutexAndDie(), 0);
        char buf[256];
        EXPECT_EQ(Receive(g, buf, sizeof buf, 0), 2013);
        EXPECT_FALSE(event_->is_set());
        EXPECT_TRUE(SoundList(wire()).empty());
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

// Damage a dead holder may leave, repaired by whichever generation takes
// the abandoned mutex first: every message still in a slot in use arrives,
// in sending order, and the pool is sound again.
TEST_F(MessagePool, DamagedPoolsAreRepairedByTheNextHolderOfEitherGeneration) {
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
        {"oldest freed, not yet unlinked", [](PoolT& p) { p.slots[4].inUse = 0; }},
        {"newest in use, not yet linked",
         [](PoolT& p) {
             p.slots[1].next = 1;
             p.end_of_list = 1;
             --p.nMessages;
         }},
    };
    const auto one = [&](const DamageT& d, Gen first) {
        Fresh();
        // This process takes part twice: as 51 through the newer
        // functions and as 52 through the older ones.
        ASSERT_EQ(VdOpenComms(51), 0);
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(52), 0);
        Hold();
        BuildSoundPool(*pool());
        d.apply(*pool());
        event_->set();
        std::vector<std::string> want51, want52;
        for (const auto& m : kSent)
            if (pool()->slots[m.slot].inUse) (m.dest == 51 ? want51 : want52).emplace_back(m.text);
        ASSERT_EQ(TakeMutexAndDie(), 0);

        // The first holder after the dead one repairs, then takes its
        // oldest message.
        std::vector<std::string> got51, got52;
        char buf[256];
        ASSERT_EQ(Receive(first, buf, sizeof buf, 0), 0);
        (first == Gen::New ? got51 : got52).emplace_back(buf);
        EXPECT_EQ(SoundList(wire()).size(), want51.size() + want52.size() - 1);
        EXPECT_TRUE(event_->is_set());

        while (Receive(Gen::New, buf, sizeof buf, 0) == 0)
            got51.emplace_back(buf);
        while (Receive(Gen::Old, buf, sizeof buf, 0) == 0)
            got52.emplace_back(buf);
        EXPECT_EQ(got51, want51);
        EXPECT_EQ(got52, want52);
        EXPECT_TRUE(SoundList(wire()).empty());
        EXPECT_FALSE(event_->is_set());

        // New messages flow both ways.
        ASSERT_EQ(Send(Gen::New, "to 52", 0, 52), 0);
        ASSERT_EQ(Send(Gen::Old, "to 51", 0, 51), 0);
        EXPECT_EQ(SoundList(wire()), (std::vector<std::string>{"to 52", "to 51"}));
        ASSERT_EQ(Receive(Gen::Old, buf, sizeof buf, 0), 0);
        EXPECT_STREQ(buf, "to 52");
        ASSERT_EQ(Receive(Gen::New, buf, sizeof buf, 0), 0);
        EXPECT_STREQ(buf, "to 51");
        EXPECT_TRUE(SoundList(wire()).empty());
        EXPECT_FALSE(event_->is_set());
    };
    for (const auto& d : damages) {
        for (Gen first : {Gen::New, Gen::Old}) {
            SCOPED_TRACE(std::string(d.what) + ", first taken by the " + Name(first) +
                         " generation");
            one(d, first);
        }
    }
}

// One store into the pool, as the queue makes it.
using StoreT = std::function<void(WirePool&)>;

// The stores of a fetch that takes slot `s` (its text already copied out),
// in the order the queue makes them: the slot freed, then unlinked (the
// first index or the next slot's previous index, the last index or the
// previous slot's next index), the count lowered, and both indexes set to 0
// when it reaches 0.
std::vector<StoreT> FetchStores(const WirePool& p, unsigned s) {
    const uint16_t next = p.slots[s].next, prev = p.slots[s].prev;
    std::vector<StoreT> stores;
    stores.emplace_back([s](WirePool& q) { q.slots[s].inUse = 0; });
    if (s == p.first) {
        stores.emplace_back([next](WirePool& q) { q.first = next; });
        stores.emplace_back([next](WirePool& q) { q.slots[next].prev = next; });
    } else {
        stores.emplace_back([next, prev](WirePool& q) { q.slots[next].prev = prev; });
    }
    if (s == p.last) {
        stores.emplace_back([prev](WirePool& q) { q.last = prev; });
        stores.emplace_back([prev](WirePool& q) { q.slots[prev].next = prev; });
    } else {
        stores.emplace_back([next, prev](WirePool& q) { q.slots[prev].next = next; });
    }
    stores.emplace_back([](WirePool& q) { --q.count; });
    if (p.count == 1) {
        stores.emplace_back([](WirePool& q) { q.first = 0; });
        stores.emplace_back([](WirePool& q) { q.last = 0; });
    }
    return stores;
}

// The stores of a send of `text` to `dest` into the lowest free slot of a
// pool with messages, in the order the queue makes them: the slot filled
// (text, destination, its own, next and previous indexes), marked in use,
// linked behind the last slot, the count raised, the last index moved.
std::vector<StoreT> SendStores(const WirePool& p, const char* text, uint16_t dest) {
    unsigned i = 0;
    while (p.slots[i].inUse)
        ++i;
    const uint16_t self = static_cast<uint16_t>(i), last = p.last;
    std::vector<StoreT> stores;
    stores.emplace_back([=](WirePool& q) {
        WireSlot& s = q.slots[self];
        std::memset(s.text, 0, sizeof s.text);
        std::strcpy(s.text, text);
        s.dest = dest;
        s.self = self;
        s.next = self;
        s.prev = last;
    });
    stores.emplace_back([=](WirePool& q) { q.slots[self].inUse = 1; });
    stores.emplace_back([=](WirePool& q) { q.slots[last].next = self; });
    stores.emplace_back([](WirePool& q) { ++q.count; });
    stores.emplace_back([=](WirePool& q) { q.last = self; });
    return stores;
}

// A child that takes the pool's mutex, makes the first `cut` of the stores
// that `plan` gives for the pool it finds, and dies holding the mutex.
int ChangeHalfAndDie(const std::function<std::vector<StoreT>(const WirePool&)>& plan,
                     std::size_t cut) {
    return InChild([&] {
        auto mutex = plat::NamedMutex::open(kVdCommsMutexName);
        if (!mutex || plat::wait(*mutex, 5000) != plat::kWaitObject0) return 1;
        auto map = plat::NamedMapping::open(kWireMapping);
        if (!map || map->size() < sizeof(WirePool)) return 2;
        auto& pool = *static_cast<WirePool*>(map->data());
        const std::vector<StoreT> stores = plan(pool);
        if (cut > stores.size()) return 3;
        for (std::size_t k = 0; k < cut; ++k)
            stores[k](pool);
        return 0;
    });
}

// A process dies holding the mutex after any store of a fetch or a send. The
// next holder, of either generation, lists every message still in a slot in
// use again, in sending order: this process (51) receives all of its own
// that wait, then one sent after the death; the others stay listed, the
// count equals the slots in use and the event tells whether any wait.
TEST_F(MessagePool, AHolderKilledHalfWayThroughAChangeLosesNoMessage) {
    struct MessageT {
        const char* text;
        uint16_t dest;
    };
    struct DeathT {
        const char* what;
        std::vector<MessageT> sent; // by this process, before the death
        std::function<std::vector<StoreT>(const WirePool&)> plan;
        const char* halfSent; // sent to 51 by the dead holder, if any
    };
    const auto fetchOf = [](const char* text) {
        return [text](const WirePool& p) {
            return FetchStores(p, static_cast<unsigned>(SlotWith(p, text)));
        };
    };
    const DeathT deaths[] = {
        {"a fetch of the oldest message",
         {{"gone", 52}, {"keep", 53}, {"first", 51}, {"second", 51}},
         fetchOf("gone"),
         nullptr},
        {"a fetch in the middle of the list",
         {{"keep", 53}, {"gone", 52}, {"first", 51}, {"second", 51}},
         fetchOf("gone"),
         nullptr},
        {"a fetch of the newest message",
         {{"first", 51}, {"keep", 53}, {"second", 51}, {"gone", 52}},
         fetchOf("gone"),
         nullptr},
        {"a fetch of the only message", {{"gone", 52}}, fetchOf("gone"), nullptr},
        {"a send",
         {{"first", 51}, {"keep", 53}, {"second", 51}},
         [](const WirePool& p) { return SendStores(p, "third", 51); },
         "third"},
    };
    enum class Taker { Send, Receive };
    // One death and what follows it, on a pool of its own; `stores` tells
    // how many stores the change makes on that pool.
    const auto one = [&](Gen g, const DeathT& d, Taker taker, std::size_t cut,
                         std::size_t& stores) {
        Fresh();
        ASSERT_EQ(Open(g, 51), 0);
        Hold();
        for (const auto& m : d.sent)
            ASSERT_EQ(Send(g, m.text, 0, m.dest), 0);
        ASSERT_EQ(plat::wait(*mutex_, 5000), plat::kWaitObject0);
        stores = d.plan(wire()).size();
        mutex_->release();
        ASSERT_EQ(ChangeHalfAndDie(d.plan, cut), 0);

        // What the dead holder left in slots in use, in sending order, and
        // the messages for 51 among them.
        std::vector<std::string> order, mine;
        for (const auto& m : d.sent)
            order.emplace_back(m.text);
        if (d.halfSent) order.emplace_back(d.halfSent);
        std::erase_if(order, [&](const std::string& t) { return SlotWith(wire(), t) < 0; });
        for (const auto& t : order)
            if (wire().slots[SlotWith(wire(), t)].dest == 51) mine.push_back(t);

        char buf[256];
        std::vector<std::string> got;
        if (taker == Taker::Send) {
            ASSERT_EQ(Send(g, "after", 0, 51), 0);
            order.emplace_back("after");
        } else if (!mine.empty()) {
            ASSERT_EQ(Receive(g, buf, sizeof buf, 1000), 0);
            got.emplace_back(buf);
            std::erase(order, got.back());
        } else {
            EXPECT_EQ(Receive(g, buf, sizeof buf, 0), 2013);
        }
        EXPECT_EQ(SoundList(wire()), order);
        EXPECT_EQ(event_->is_set(), !order.empty());

        if (taker == Taker::Receive) {
            ASSERT_EQ(Send(g, "after", 0, 51), 0);
        }
        while (got.size() <= mine.size()) {
            ASSERT_EQ(Receive(g, buf, sizeof buf, 1000), 0);
            got.emplace_back(buf);
        }
        EXPECT_EQ(Receive(g, buf, sizeof buf, 0), 2013);
        mine.emplace_back("after");
        EXPECT_EQ(got, mine);
        std::vector<std::string> others;
        for (const auto& m : d.sent)
            if (m.dest != 51 && SlotWith(wire(), m.text) >= 0) others.emplace_back(m.text);
        EXPECT_EQ(SoundList(wire()), others);
        EXPECT_EQ(event_->is_set(), !others.empty());
    };
    for (Gen g : {Gen::New, Gen::Old}) {
        for (const auto& d : deaths) {
            for (Taker taker : {Taker::Send, Taker::Receive}) {
                std::size_t stores = 0;
                for (std::size_t cut = 0; cut <= stores; ++cut) {
                    SCOPED_TRACE(std::string(Name(g)) + " generation, " + d.what + " cut after " +
                                 std::to_string(cut) + " stores, first taken by a " +
                                 (taker == Taker::Send ? "send" : "receive"));
                    one(g, d, taker, cut, stores);
                }
            }
        }
    }
}

// A process that takes the mutex itself and holds it around the older open
// (so that nobody uses the pool between the open and its first report)
// gives the open the result of its own wait: a mutex it took from a dead
// holder leads to the same repair, before the open purges its id.
TEST_F(MessagePool, AnOlderOpenInsideTheCallersOwnHoldRepairsAfterADeadHolder) {
    const auto plan = [](const WirePool& p) {
        return FetchStores(p, static_cast<unsigned>(SlotWith(p, "gone")));
    };
    std::size_t stores = 0;
    const auto one = [&](std::size_t cut) {
        Fresh();
        ASSERT_EQ(VdOpenComms(51), 0);
        Hold();
        ASSERT_EQ(VdSendMessage("gone", 0, 52), 0);
        ASSERT_EQ(VdSendMessage("first", 0, 51), 0);
        ASSERT_EQ(VdSendMessage("keep", 0, 53), 0);
        ASSERT_EQ(VdSendMessage("second", 0, 51), 0);
        stores = plan(wire()).size();
        ASSERT_EQ(ChangeHalfAndDie(plan, cut), 0);
        const bool gone = SlotWith(wire(), "gone") < 0;

        const uint32_t waited = plat::wait(*mutex_, 5000);
        ASSERT_EQ(waited, plat::kWaitAbandoned0);
        ASSERT_EQ(KxLegacyCommsNS::VdOpenCommsHolding(53, waited), 0); // purges "keep"
        std::vector<std::string> left = {"gone", "first", "second"};
        if (gone) left.erase(left.begin());
        EXPECT_EQ(SoundList(wire()), left);
        EXPECT_TRUE(event_->is_set());
        ASSERT_TRUE(mutex_->release());

        char buf[256];
        for (const char* want : {"first", "second"}) {
            ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, 1000), 0);
            EXPECT_STREQ(buf, want);
        }
        EXPECT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2013);
    };
    for (std::size_t cut = 0; cut <= stores; ++cut) {
        SCOPED_TRACE("a fetch cut after " + std::to_string(cut) + " stores");
        one(cut);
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
