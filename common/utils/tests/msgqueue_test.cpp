// The message queue between processes. Scenarios with several processes run
// the helper program comms_queue_peer; each test has its own runtime folder,
// so it starts without a pool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KxCommsLink.h"
#include "KxCommsPool.h"
#include "KxLibrary.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platetest/bin_dir.h"
#include "platetest/temp.h"

using namespace KxCommsPoolNS;

namespace {

using platetest::BinDir;

// How long a peer may take to start, open and answer: on a busy machine
// starting a process alone can take seconds.
constexpr uint32_t kPeerMs = 60000;

class MessageQueue : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("msgqueue");
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run").c_str(), 1);
    }
    void TearDown() override {
        for (auto& p : peers_)
            if (p->running()) p->terminate(1);
        for (auto& p : peers_)
            plat::wait(*p, 10000);
        VdCloseComms();
        VdOpenComms(0);
        KxLegacyCommsNS::VdCloseComms();
        unsetenv("PLATE_RUNTIME_DIR");
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }

    std::shared_ptr<plat::ProcessHandle> Peer(const std::string& gen, int id,
                                              std::vector<std::string> steps) {
        steps.insert(steps.begin(), {BinDir() + "/comms_queue_peer", gen, std::to_string(id)});
        auto p = plat::start_process(steps);
        if (p) peers_.push_back(p);
        return p;
    }
    static uint32_t ExitOf(const std::shared_ptr<plat::ProcessHandle>& p) {
        return plat::wait(*p, kPeerMs) == plat::kWaitObject0 ? p->exit_code() : 999;
    }
    static std::shared_ptr<plat::NamedEvent> Event(const std::string& name) {
        return plat::NamedEvent::create(name, false, false);
    }
    // A view of the pool for looking at it from the test.
    struct View {
        std::unique_ptr<plat::NamedMapping> map;
        std::shared_ptr<plat::NamedEvent> event;
        PoolT* pool() const { return static_cast<PoolT*>(map->data()); }
    };
    static View Observe() {
        View v;
        v.map = plat::NamedMapping::open(kMappingName);
        v.event = plat::NamedEvent::open(kEventName);
        return v;
    }

    std::string tmp_;
    std::vector<std::shared_ptr<plat::ProcessHandle>> peers_;
};

TEST_F(MessageQueue, TwoProcessesExchangeInOrderAndTheEventIsResetWhenEmpty) {
    auto goA = Event("goA"), doneA = Event("doneA"), goB = Event("goB"), doneB = Event("doneB");
    auto a = Peer("new", 5,
                  {"open", "set:doneA", "wait:goA", "send:6:x", "set:doneA", "wait:goA", "send:6:y",
                   "set:doneA", "wait:goA", "send:5:z", "set:doneA", "wait:goA", "recv:z",
                   "set:doneA", "close"});
    auto b = Peer("new", 6,
                  {"open", "set:doneB", "wait:goB", "recv:x", "set:doneB", "wait:goB", "recv:y",
                   "set:doneB", "close"});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(plat::wait(*doneA, kPeerMs), plat::kWaitObject0);
    ASSERT_EQ(plat::wait(*doneB, kPeerMs), plat::kWaitObject0);
    View v = Observe();
    ASSERT_TRUE(v.map && v.event);
    EXPECT_EQ(v.pool()->nMessages, 0);

    struct StepT {
        plat::NamedEvent* go;
        plat::NamedEvent* done;
        int count;
    };
    const StepT steps[] = {{goA.get(), doneA.get(), 1}, {goA.get(), doneA.get(), 2},
                           {goA.get(), doneA.get(), 3}, {goB.get(), doneB.get(), 2},
                           {goB.get(), doneB.get(), 1}, {goA.get(), doneA.get(), 0}};
    for (const auto& s : steps) {
        s.go->set();
        ASSERT_EQ(plat::wait(*s.done, kPeerMs), plat::kWaitObject0);
        EXPECT_EQ(v.pool()->nMessages, s.count);
        EXPECT_EQ(v.event->is_set(), s.count != 0);
    }
    EXPECT_EQ(ExitOf(a), 0u);
    EXPECT_EQ(ExitOf(b), 0u);
}

TEST_F(MessageQueue, FullPoolTimesOutAtOnceOrAfterItsTime) {
    ASSERT_EQ(VdOpenComms(5), 0);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(VdSendMessage("nobody listens", 0, 77), 0);
        EXPECT_EQ(VdIsOverloaded(), i + 1 >= 180 ? 1 : 0);
    }
    EXPECT_EQ(VdSendMessage("one too many", 0, 77), 2013);
    EXPECT_EQ(VdSendMessage("one too many", 350, 77), 2013);
    // The older generation gives up at once with no time-out, and after its
    // tries with one.
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(8), 0);
    EXPECT_EQ(KxLegacyCommsNS::VdSendMessage("full", 0, 77), 2013);
    EXPECT_EQ(KxLegacyCommsNS::VdSendMessage("full", 20, 77), 2013);
}

// An older peer that finds the pool full answers 2013 at once when it sends
// with no time-out and leaves the pool as it was; with a time-out it tries
// again and a slot freed meanwhile takes its message.
TEST_F(MessageQueue, OlderPeerInAFullPoolGivesUpAtOnceOnlyWithNoTimeOut) {
    ASSERT_EQ(VdOpenComms(5), 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(VdSendMessage("to myself", 0, 5), 0);
    {
        auto older = Peer("old", 8, {"open", "send0:5:squeezed in", "close"});
        ASSERT_TRUE(older);
        EXPECT_EQ(ExitOf(older), 14u); // its send step failed
        View v = Observe();
        ASSERT_TRUE(v.map);
        EXPECT_EQ(v.pool()->nMessages, 200);
    }
    {
        auto older = Peer("old", 8, {"open", "send:5:squeezed in", "close"});
        ASSERT_TRUE(older);
        char buf[64];
        ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 0); // a slot is free again
        EXPECT_EQ(ExitOf(older), 0u);
        View v = Observe();
        ASSERT_TRUE(v.map);
        EXPECT_EQ(v.pool()->nMessages, 200);
    }
}

TEST_F(MessageQueue, HolderKilledWithTheMutexLeavesAWorkingQueue) {
    auto held = Event("held");
    auto peer = Peer("new", 8, {"open", "send:8:bait", "hang-holding-mutex:held"});
    ASSERT_TRUE(peer);
    ASSERT_EQ(plat::wait(*held, kPeerMs), plat::kWaitObject0);

    std::atomic<int> opened{-1};
    std::thread opener([&] { opened = VdOpenComms(5); });
    plat::sleep_ms(100);
    EXPECT_EQ(opened.load(), -1); // still waiting for the mutex
    ASSERT_TRUE(peer->terminate(9));
    opener.join();
    ASSERT_EQ(opened.load(), 0);
    ASSERT_EQ(VdSendMessage("after", 1000, 5), 0);
    char buf[256];
    ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, 1000), 0);
    EXPECT_STREQ(buf, "after");
}

TEST_F(MessageQueue, NextOpenAfterTheLastHolderStartsAnEmptyPool) {
    // The last holder closes in order ...
    auto p = Peer("new", 8, {"open", "send:9:left", "send:10:left", "close"});
    ASSERT_EQ(ExitOf(p), 0u);
    ASSERT_EQ(VdOpenComms(9), 0);
    {
        View v = Observe();
        EXPECT_EQ(v.pool()->nMessages, 0);
    }
    VdCloseComms();

    // ... or is killed.
    auto sent = Event("sent");
    auto q = Peer("new", 8, {"open", "send:9:left", "send:10:left", "set:sent", "wait:never"});
    ASSERT_EQ(plat::wait(*sent, kPeerMs), plat::kWaitObject0);
    q->terminate(9);
    ASSERT_EQ(plat::wait(*q, 10000), plat::kWaitObject0);
    ASSERT_EQ(VdOpenComms(9), 0);
    View v = Observe();
    EXPECT_EQ(v.pool()->nMessages, 0);
    EXPECT_EQ(v.pool()->magic, kMagic);
}

TEST_F(MessageQueue, QueueObjectsAreTheUsersAlone) {
    ASSERT_EQ(VdOpenComms(5), 0);
    const std::string objects = std::string(std::getenv("PLATE_RUNTIME_DIR")) + "/objects/";
    for (const char* name : {kMappingName, kMutexName, kEventName}) {
        struct stat st {};
        ASSERT_EQ(stat((objects + plat::named_object_file(name)).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    struct stat dir {};
    ASSERT_EQ(stat(std::getenv("PLATE_RUNTIME_DIR"), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

TEST_F(MessageQueue, WrongMagicGives2002AndLeavesNothingOpen) {
    for (bool legacy : {false, true}) {
        auto foreign = plat::NamedMapping::create(kMappingName, sizeof(PoolT));
        ASSERT_TRUE(foreign);
        static_cast<PoolT*>(foreign->data())->magic = 0xDEADBEEF;
        EXPECT_EQ(legacy ? KxLegacyCommsNS::VdOpenComms(5) : VdOpenComms(5), 2002);
        char buf[16];
        EXPECT_EQ(legacy ? KxLegacyCommsNS::VdSendMessage("x", 0, 6) : VdSendMessage("x", 0, 6),
                  2014);
        EXPECT_EQ(legacy ? KxLegacyCommsNS::VdReceiveMessage(buf, 16, 0)
                         : VdReceiveMessage(buf, 16, 0),
                  2014);
        foreign.reset();
        // With the test's mapping gone nothing of the queue is held any more.
        EXPECT_FALSE(plat::NamedMutex::open(kMutexName));
        EXPECT_FALSE(plat::NamedEvent::open(kEventName));
        EXPECT_FALSE(plat::NamedMapping::open(kMappingName));
    }
}

TEST_F(MessageQueue, OlderAndNewerGenerationsShareThePool) {
    auto ready = Event("ready");
    auto old = Peer("old", 10, {"open", "set:ready", "recv:from-new", "send:11:from-old", "close"});
    ASSERT_TRUE(old);
    ASSERT_EQ(VdOpenComms(11), 0);
    ASSERT_EQ(plat::wait(*ready, kPeerMs), plat::kWaitObject0);
    ASSERT_EQ(VdSendMessage("from-new", 1000, 10), 0);
    char buf[256];
    ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, kPeerMs), 0);
    EXPECT_STREQ(buf, "from-old");
    EXPECT_EQ(ExitOf(old), 0u);
}

TEST_F(MessageQueue, OlderGenerationKeepsMessagesForIdZeroTheNewerDropsThem) {
    ASSERT_EQ(VdOpenComms(12), 0);
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(13), 0);
    ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("to nobody", 0, 0), 0); // the older send takes id 0
    ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("for 12", 0, 12), 0);
    View v = Observe();
    EXPECT_EQ(v.pool()->nMessages, 2);
    char buf[256];
    EXPECT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 0), 2013);
    EXPECT_EQ(v.pool()->nMessages, 2); // the older fetch walked past it
    ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "for 12");
    EXPECT_EQ(v.pool()->nMessages, 0); // the newer fetch dropped it on the way
    EXPECT_FALSE(v.event->is_set());
}

TEST_F(MessageQueue, SingleProcessEdges) {
    char buf[256];
    // Id 0 takes no part.
    EXPECT_EQ(VdOpenComms(0), 0);
    EXPECT_EQ(VdSendMessage("x", 0, 5), 0);
    EXPECT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2014);
    EXPECT_FALSE(plat::NamedMapping::open(kMappingName));

    ASSERT_EQ(VdOpenComms(5), 0);
    EXPECT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2013);
    EXPECT_EQ(VdReceiveMultipleMessages(buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "");

    // Messages for another id ahead of ours are skipped and keep their order.
    ASSERT_EQ(VdSendMessage("other-1", 0, 6), 0);
    ASSERT_EQ(VdSendMessage("mine", 0, 5), 0);
    ASSERT_EQ(VdSendMessage("other-2", 0, 6), 0);
    ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "mine");
    View v = Observe();
    ASSERT_EQ(v.pool()->nMessages, 2);
    EXPECT_STREQ(v.pool()->slots[v.pool()->start_of_list].text, "other-1");
    EXPECT_STREQ(v.pool()->slots[v.pool()->end_of_list].text, "other-2");

    // Long texts are cut to 255; a small buffer gets size - 1 and the
    // message is gone all the same.
    const std::string longText(300, 'L');
    ASSERT_EQ(VdSendMessage(longText.c_str(), 0, 5), 0);
    ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 0);
    EXPECT_EQ(std::string(buf), longText.substr(0, 255));
    ASSERT_EQ(VdSendMessage("0123456789abc", 0, 5), 0);
    ASSERT_EQ(VdReceiveMessage(buf, 10, 0), 0);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2013);

    // Pending test sees only our messages and takes none.
    ASSERT_EQ(VdSendMessage("look", 0, 5), 0);
    auto isLook = [](const char* t, int user) {
        return std::strcmp(t, "look") == 0 && user == 3 ? 1 : 0;
    };
    EXPECT_EQ(VdHavePendingMessage(isLook, 3), 1);
    EXPECT_EQ(VdHavePendingMessage(
                  [](const char* t, int) { return std::strcmp(t, "other-1") == 0 ? 1 : 0; }, 0),
              0);
    EXPECT_EQ(v.pool()->nMessages, 3);

    // Receive-all lists what fits and leaves the rest.
    ASSERT_EQ(VdSendMessage("second", 0, 5), 0);
    char list[32];
    ASSERT_EQ(VdReceiveMultipleMessages(list, 8, 0), 0);
    EXPECT_STREQ(list, "look");
    EXPECT_EQ(list[5], 0);
    ASSERT_EQ(VdReceiveMultipleMessages(list, sizeof list, 0), 0);
    EXPECT_STREQ(list, "second");
    EXPECT_EQ(list[7], 0);

    // A later open under an id purges what was left for it.
    ASSERT_EQ(VdSendMessage("stale", 0, 5), 0);
    ASSERT_EQ(VdOpenComms(5), 0);
    EXPECT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2013);

    VdCloseComms();
    EXPECT_EQ(VdSendMessage("x", 0, 6), 2014);
    EXPECT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2014);
    EXPECT_EQ(VdHavePendingMessage(isLook, 3), 0);
}

// A received text that starts with the wide-text mark ends in three zeros
// inside the caller's buffer, so the message parser, which reads such a text
// up to a zero pair, stays inside it whatever the buffer held before.
TEST_F(MessageQueue, AWideMarkedTextIsParsedWithinTheReceiveBuffer) {
    ASSERT_EQ(VdOpenComms(5), 0);
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(6), 0);
    const std::string marked = "\xFF\xFE" + std::string(253, 'A');
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "older" : "newer");
        const uint16_t id = legacy ? 6 : 5;
        for (const std::size_t size : {std::size_t{256}, std::size_t{4}, std::size_t{3}}) {
            ASSERT_EQ(VdSendMessage(marked.c_str(), 0, id), 0);
            // Exactly `size` bytes on the heap, filled with non-zero bytes,
            // so that any read past the text's zeros is seen.
            std::vector<char> buf(size, 'x');
            ASSERT_EQ(legacy ? KxLegacyCommsNS::VdReceiveMessage(buf.data(), int(size), 0)
                             : VdReceiveMessage(buf.data(), int(size), 0),
                      0);
            EXPECT_EQ(std::string(buf.data()), marked.substr(0, size > 3 ? size - 3 : 0));
            int cls = 0, code = 0, param = 0;
            uint16_t sender = 0;
            char s1[64], s2[64];
            const int r = KxExtractMessage(buf.data(), &cls, &code, &sender, &param, s1, sizeof s1,
                                           s2, sizeof s2);
            if (size > 4) {
                EXPECT_NE(r, 0); // wide characters outside 7-bit
            }
        }
    }
}

TEST_F(MessageQueue, OlderReceivePollsAndFailsOnAClosedPool) {
    char buf[64];
    EXPECT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 0), 2014);
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(20), 0);
    EXPECT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 200), 2013);
    // A message behind others for other ids is found; they stay.
    ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("a", 0, 21), 0);
    ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("b", 0, 22), 0);
    ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("mine", 0, 20), 0);
    ASSERT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 1000), 0);
    EXPECT_STREQ(buf, "mine");
    View v = Observe();
    EXPECT_EQ(v.pool()->nMessages, 2);
}

// On a closed pool the older send and receive give 2014 and record the
// invalid-handle error in place of whatever an earlier step left.
TEST_F(MessageQueue, OlderSendAndReceiveOnAClosedPoolRecordTheInvalidHandle) {
    struct Case {
        const char* what;
        KxErrors::KxErrorT (*call)();
    } cases[] = {
        {"send", [] { return KxLegacyCommsNS::VdSendMessage("x", 1000, 21); }},
        {"receive",
         [] {
             char buf[64];
             return KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 1000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier failing step leaves another error behind.
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(20), 0);
        char buf[64];
        plat::set_last_error(plat::kErrAccessDenied);
        ASSERT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 0), 2013);
        ASSERT_EQ(KxLegacyCommsNS::VdGetCommsOSError(), int(plat::kErrAccessDenied));
        KxLegacyCommsNS::VdCloseComms();
        EXPECT_EQ(c.call(), 2014);
        EXPECT_EQ(KxLegacyCommsNS::VdGetCommsOSError(), int(plat::kErrInvalidHandle));
    }
}

// On a closed pool every newer operation records the invalid-handle error,
// in place of whatever an earlier failing step left, and gives its usual
// answer: 2014, or 0 for the pending test. A second close records it too.
TEST_F(MessageQueue, NewerOperationsOnAClosedPoolRecordTheInvalidHandle) {
    struct Case {
        const char* what;
        int expected;
        int (*call)();
    } cases[] = {
        {"send", 2014, [] { return int(VdSendMessage("x", 1000, 21)); }},
        {"receive", 2014,
         [] {
             char buf[64];
             return int(VdReceiveMessage(buf, sizeof buf, 1000));
         }},
        {"receive all", 2014,
         [] {
             char buf[64];
             return int(VdReceiveMultipleMessages(buf, sizeof buf, 1000));
         }},
        {"pending test", 0,
         [] { return VdHavePendingMessage([](const char*, int) { return 1; }, 0); }},
        {"second close", 0,
         [] {
             VdCloseComms();
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(VdOpenComms(20), 0);
        // An earlier failing step leaves another error behind.
        char buf[64];
        plat::set_last_error(plat::kErrAccessDenied);
        ASSERT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2013);
        ASSERT_EQ(VdGetCommsOSError(), int(plat::kErrAccessDenied));
        VdCloseComms();
        ASSERT_EQ(VdGetCommsOSError(), int(plat::kErrAccessDenied));
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(VdGetCommsOSError(), int(plat::kErrInvalidHandle));
    }
}

// A second open without a close, by the pool's only holder, keeps the pool:
// a message waiting for another id is still there, and the process goes on
// under its new id in the same pool. The replaced objects stay held for the
// life of the process, a close included, so each generation runs in a child
// of its own; the pool goes with the child.
TEST_F(MessageQueue, ASecondOpenWithoutACloseKeepsThePoolAndItsMessages) {
    struct Gen {
        const char* name;
        KxErrors::KxErrorT (*open)(int);
        KxErrors::KxErrorT (*send)(const char*, uint32_t, uint32_t);
        KxErrors::KxErrorT (*receive)(char*, int, uint32_t);
        void (*close)();
    } gens[] = {
        {"newer", VdOpenComms, VdSendMessage, VdReceiveMessage, VdCloseComms},
        {"older", KxLegacyCommsNS::VdOpenComms, KxLegacyCommsNS::VdSendMessage,
         KxLegacyCommsNS::VdReceiveMessage, KxLegacyCommsNS::VdCloseComms},
    };
    for (const Gen& g : gens) {
        SCOPED_TRACE(g.name);
        ASSERT_FALSE(plat::NamedMapping::open(kMappingName));
        // Each failed step ends the child with its own code.
        const auto child = [&g]() -> int {
            if (g.open(30) != 0) return 1;
            if (g.send("for-31", 0, 31) != 0) return 2;
            if (g.open(32) != 0) return 3;
            const auto held = [](int step) -> int {
                View v = Observe();
                if (!v.map) return step;
                const PoolT* pool = v.pool();
                if (pool->nMessages != 1) return step + 1;
                const SlotT& slot = pool->slots[pool->start_of_list];
                if (slot.inUse != 1 || slot.destId != 31) return step + 2;
                if (std::strcmp(slot.text, "for-31") != 0) return step + 3;
                return 0;
            };
            if (const int r = held(10)) return r;
            char buf[64];
            if (g.send("for-32", 0, 32) != 0) return 4;
            if (g.receive(buf, sizeof buf, 1000) != 0) return 5;
            if (std::strcmp(buf, "for-32") != 0) return 6;
            g.close();
            // The close lets go of the current objects only: the pool and
            // the message for 31 are still held.
            if (const int r = held(20)) return r;
            return 0;
        };
        EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
        EXPECT_FALSE(plat::NamedMapping::open(kMappingName));
    }
}

// The older receive waits 100 ms for a held mutex, pauses and then gives up
// with 2013, whatever its own time-out; the message stays for the next look. The
// test's thread holds the mutex until the receive has answered.
TEST_F(MessageQueue, OlderReceiveTimesOutOnAMutexHeldLongerThanItsStep) {
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(20), 0);
    auto mutex = plat::NamedMutex::open(kMutexName);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(plat::wait(*mutex, 0), plat::kWaitObject0);
    // The message sets the event, so the receive goes for the mutex at once.
    ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("mine", 0, 20), 0);
    const uint64_t pauses = KxCommsPoolNS::PauseCount();
    char buf[64] = {};
    auto received = std::async(std::launch::async, [&] {
        return KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 60000);
    });
    const bool answered = received.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(mutex->release());
    EXPECT_TRUE(answered) << "the receive waited on beyond its mutex step";
    EXPECT_EQ(received.get(), 2013);
    EXPECT_EQ(KxCommsPoolNS::PauseCount() - pauses, 1u) << "2013 comes after the usual pause";
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Observe().pool()->nMessages, 1);
    ASSERT_EQ(KxLegacyCommsNS::VdReceiveMessage(buf, sizeof buf, 1000), 0);
    EXPECT_STREQ(buf, "mine");
}

// Pools left half-changed by a holder that died: no walk may loop or read
// outside the pool.
TEST_F(MessageQueue, BrokenListsEndEveryWalk) {
    ASSERT_EQ(VdOpenComms(5), 0);
    ASSERT_EQ(VdSendMessage("a", 0, 99), 0);
    ASSERT_EQ(VdSendMessage("b", 0, 99), 0);
    View v = Observe();
    PoolT* pool = v.pool();
    struct Damage {
        const char* what;
        void (*apply)(PoolT&);
    };
    const Damage damages[] = {
        {"cycle",
         [](PoolT& p) {
             p.slots[0].next = 1;
             p.slots[1].next = 0;
             p.end_of_list = 7;
         }},
        {"start out of range", [](PoolT& p) { p.start_of_list = 500; }},
        {"next out of range",
         [](PoolT& p) {
             p.slots[0].next = 60000;
             p.end_of_list = 7;
         }},
        {"end out of range",
         [](PoolT& p) {
             p.end_of_list = 300;
             p.slots[0].prev = 999;
         }},
    };
    char buf[64];
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        d.apply(*pool);
        EXPECT_EQ(VdReceiveMessage(buf, sizeof buf, 0), 2013);
        EXPECT_EQ(VdHavePendingMessage([](const char*, int) { return 0; }, 0), 0);
        EXPECT_EQ(VdReceiveMultipleMessages(buf, sizeof buf, 0), 0);
        // Sending and taking a message of our own still works.
        ASSERT_EQ(VdSendMessage("own", 0, 5), 0);
        EXPECT_EQ(KxLegacyCommsNS::VdOpenComms(6), 0);
        KxLegacyCommsNS::VdCloseComms();
        // Start over with a sound pool for the next damage.
        VdCloseComms();
        v = View{};
        ASSERT_EQ(VdOpenComms(5), 0);
        ASSERT_EQ(VdSendMessage("a", 0, 99), 0);
        ASSERT_EQ(VdSendMessage("b", 0, 99), 0);
        v = Observe();
        pool = v.pool();
    }
}

// The older generation's trace lines go through the debug print; switched
// off, the queue writes none of its own (its callers' lines still go).
std::vector<std::string>& TraceLines() {
    static std::vector<std::string> lines;
    return lines;
}
int CollectTrace(unsigned, int, const char* text) {
    TraceLines().push_back(text);
    return 0;
}

TEST_F(MessageQueue, OlderGenerationTraceCanBeSilenced) {
    const KxDBCallbackT old = KxDBNewRegisterCallback(CollectTrace);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        TraceLines().clear();
        const bool previous = KxLegacyCommsNS::VdSetTrace(on);
        ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(8), 0);
        ASSERT_EQ(KxLegacyCommsNS::VdSendMessage("0;1;8;50;;", 0, 9), 0);
        KxLegacyCommsNS::VdCloseComms();
        KxDBprintf(1, 1, "caller's own line");
        KxLegacyCommsNS::VdSetTrace(previous);
        std::string all;
        for (const std::string& l : TraceLines())
            all += l;
        EXPECT_EQ(all.find("VdSendMessage: SrcID = 8, DestID = 9, Message = <0;1;8;50;;>") !=
                      std::string::npos,
                  on)
            << all;
        // The dump at close, framed as the newer one frames it.
        for (const char* line :
             {"Dumping messages\r\n", "pChan->nMessages:     1\r\n",
              "===========================\r\n", "DestID=9, Taken=1, Msg=<0;1;8;50;;>\r\n",
              "Dumped 1 messages\r\n"})
            EXPECT_EQ(all.find(line) != std::string::npos, on) << line << all;
        EXPECT_EQ(TraceLines().back(), "caller's own line");
        if (!on) {
            EXPECT_EQ(TraceLines().size(), 1u) << all;
        }
    }
    KxDBNewRegisterCallback(old);
}

} // namespace
