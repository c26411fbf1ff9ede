// Wake-ups of the message queue: a receiver of this build is woken by a
// sender of this build, a sender waiting for room by whoever frees a slot,
// and peers without wake-ups ("-plain", standing in for programs built
// without them) exchange with both exactly as before. Scenarios with several
// processes run comms_queue_peer; each has a runtime folder of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KxCommsLink.h"
#include "KxCommsPool.h"
#include "KxMessageQueue.h"
#include "platform/clock.h"
#include "platform/named.h"
#include "platform/process.h"
#include "platetest/bin_dir.h"
#include "platetest/temp.h"

using namespace KxCommsPoolNS;

namespace {

using platetest::BinDir;

// Waits (bounded) until `done` holds.
template <typename F> bool Eventually(F done, uint32_t ms = 20000) {
    for (uint32_t waited = 0; waited < ms; waited += 2) {
        if (done()) return true;
        plat::sleep_ms(2);
    }
    return done();
}

class WakeUps : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("msgwake");
        SetWakeUps(true);
        Fresh();
    }
    void TearDown() override {
        EndPeers();
        CloseBoth();
        SetWakeUps(false);
        SetPauseMs(100);
        unsetenv("PLATE_RUNTIME_DIR");
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    // A runtime folder of its own: the next open starts a new pool.
    void Fresh() {
        CloseBoth();
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run" + std::to_string(++runs_)).c_str(), 1);
    }
    static void CloseBoth() {
        VdCloseComms();
        VdOpenComms(0);
        KxLegacyCommsNS::VdCloseComms();
    }
    void EndPeers() {
        for (auto& p : peers_)
            if (p->running()) p->terminate(1);
        for (auto& p : peers_)
            plat::wait(*p, 10000);
        peers_.clear();
    }
    std::shared_ptr<plat::ProcessHandle> Peer(const std::string& gen, int id,
                                              std::vector<std::string> steps) {
        steps.insert(steps.begin(), {BinDir() + "/comms_queue_peer", gen, std::to_string(id)});
        auto p = plat::start_process(steps);
        if (p) peers_.push_back(p);
        return p;
    }
    static uint32_t ExitOf(const std::shared_ptr<plat::ProcessHandle>& p) {
        return p && plat::wait(*p, 60000) == plat::kWaitObject0 ? p->exit_code() : 999;
    }
    static std::shared_ptr<plat::NamedEvent> Event(const std::string& name) {
        return plat::NamedEvent::create(name, false, false);
    }
    static bool Wait(const std::shared_ptr<plat::NamedEvent>& e) {
        return e && plat::wait(*e, 60000) == plat::kWaitObject0;
    }
    static bool HasWakeUp(uint16_t id) { return plat::NamedMapping::open(WakeName(id)) != nullptr; }

    std::string tmp_;
    int runs_ = 0;
    std::vector<std::shared_ptr<plat::ProcessHandle>> peers_;
};

// The wake-ups are the user's alone, like the pool's objects, and go with
// their last holder; a process without wake-ups makes none.
TEST_F(WakeUps, WakeUpsAreTheUsersAloneAndGoWithTheirHolder) {
    const std::string objects = std::string(std::getenv("PLATE_RUNTIME_DIR")) + "/objects/";
    const auto mode = [&](const std::string& name) {
        struct stat st {};
        return stat((objects + plat::named_object_file(name)).c_str(), &st) == 0
                   ? static_cast<int>(st.st_mode & 0777)
                   : -1;
    };
    ASSERT_EQ(VdOpenComms(5), 0);
    EXPECT_EQ(mode(WakeName(5)), 0600);
    EXPECT_EQ(mode(kRoomName), 0600);
    VdCloseComms();
    EXPECT_EQ(mode(WakeName(5)), -1);
    EXPECT_EQ(mode(kRoomName), -1);

    SetWakeUps(false);
    ASSERT_EQ(KxLegacyCommsNS::VdOpenComms(6), 0);
    EXPECT_EQ(mode(WakeName(6)), -1);
    EXPECT_EQ(mode(kRoomName), -1);
}

// Two peers play ping-pong behind a message for an id that never reads (so
// the event stays set and every receiver that finds nothing pauses). Every
// pairing of the newer and older functions, with and without wake-ups, must
// deliver the same texts in order and leave the pool byte for byte as the
// pairing without any wake-up does.
TEST_F(WakeUps, EveryPairingExchangesInOrderAndLeavesThePoolAlike) {
    const char* const gens[] = {"new", "old", "new-plain", "old-plain"};
    const int rounds = 3;
    std::vector<unsigned char> reference;
    // The pairing without wake-ups first: it is the reference.
    std::vector<std::pair<std::string, std::string>> pairings = {{"new-plain", "old-plain"}};
    for (const char* a : gens)
        for (const char* b : gens)
            pairings.emplace_back(a, b);
    for (const auto& [genA, genB] : pairings) {
        SCOPED_TRACE(genA + " with " + genB);
        Fresh();
        ASSERT_EQ(VdOpenComms(90), 0);
        ASSERT_EQ(VdSendMessage("for nobody", 0, 91), 0);

        std::vector<std::string> stepsA = {"open", "wait:openB"};
        std::vector<std::string> stepsB = {"open", "set:openB"};
        for (int k = 1; k <= rounds; ++k) {
            const std::string n = std::to_string(k);
            stepsA.push_back("send:6:0;131;5;" + n + ";ping;");
            stepsA.push_back("recv:0;132;6;" + n + ";pong;");
            stepsB.push_back("recv:0;131;5;" + n + ";ping;");
            stepsB.push_back("send:5:0;132;6;" + n + ";pong;");
        }
        stepsA.insert(stepsA.end(), {"set:doneA", "wait:goA", "close"});
        stepsB.insert(stepsB.end(), {"set:doneB", "wait:goB", "close"});
        auto doneA = Event("doneA"), doneB = Event("doneB");
        auto goA = Event("goA"), goB = Event("goB"), openB = Event("openB");
        auto a = Peer(genA, 5, stepsA);
        auto b = Peer(genB, 6, stepsB);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(Wait(doneA));
        ASSERT_TRUE(Wait(doneB));

        // Only peers with wake-ups hold one.
        EXPECT_EQ(HasWakeUp(5), genA.find("plain") == std::string::npos);
        EXPECT_EQ(HasWakeUp(6), genB.find("plain") == std::string::npos);
        auto map = plat::NamedMapping::open(kMappingName);
        auto event = plat::NamedEvent::open(kEventName);
        ASSERT_TRUE(map && event);
        const auto* pool = static_cast<const PoolT*>(map->data());
        EXPECT_EQ(pool->nMessages, 1);
        EXPECT_STREQ(pool->slots[pool->start_of_list].text, "for nobody");
        EXPECT_TRUE(event->is_set());
        const auto* bytes = static_cast<const unsigned char*>(map->data());
        std::vector<unsigned char> now(bytes, bytes + sizeof(PoolT));
        if (reference.empty())
            reference = now;
        else
            EXPECT_TRUE(now == reference) << "the pool differs from the pairing without wake-ups";

        goA->set();
        goB->set();
        EXPECT_EQ(ExitOf(a), 0u);
        EXPECT_EQ(ExitOf(b), 0u);
        EndPeers();
    }
}

// In one process the newer and the older functions each take part under an
// id of their own. The receiver's pause is made long, so that the message
// reaches it early only through a wake-up: a sender with wake-ups ends the
// pause, one without leaves the receiver to find it at its next look.
TEST_F(WakeUps, AReceiverIsWokenBySendersWithWakeUpsOnly) {
    struct Case {
        bool receiverOld;
        bool senderWakes;
    };
    const Case cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.receiverOld ? "older" : "newer") + " receiver, sender " +
                     (c.senderWakes ? "with" : "without") + " wake-ups");
        Fresh();
        SetWakeUps(true);
        ASSERT_EQ(c.receiverOld ? KxLegacyCommsNS::VdOpenComms(5) : VdOpenComms(5), 0);
        ASSERT_EQ(c.receiverOld ? VdOpenComms(6) : KxLegacyCommsNS::VdOpenComms(6), 0);
        ASSERT_EQ(VdSendMessage("for nobody", 0, 77), 0);
        SetPauseMs(c.senderWakes ? 30000 : 200);

        const uint64_t pauses = PauseCount(), wakes = WakeCount();
        std::atomic<int> result{-1};
        char text[64] = {};
        std::thread receiver([&] {
            result = c.receiverOld ? KxLegacyCommsNS::VdReceiveMessage(text, sizeof text, 120000)
                                   : VdReceiveMessage(text, sizeof text, 120000);
        });
        // The receiver looked, found nothing and pauses.
        EXPECT_TRUE(Eventually([&] { return PauseCount() > pauses; }));
        SetWakeUps(c.senderWakes);
        // The older receive sleeps after the message it took as well: that
        // sleep is short.
        if (c.senderWakes) SetPauseMs(100);
        EXPECT_EQ(c.receiverOld ? VdSendMessage("hello", 1000, 5)
                                : KxLegacyCommsNS::VdSendMessage("hello", 1000, 5),
                  0);
        receiver.join();
        SetWakeUps(true);
        SetPauseMs(100);
        EXPECT_EQ(result.load(), 0);
        EXPECT_STREQ(text, "hello");
        EXPECT_EQ(WakeCount() - wakes, c.senderWakes ? 1u : 0u);
        CloseBoth();
    }
}

// A sender that finds the pool full waits for room; the purge of an open
// (older functions) or a receive (newer) that frees a slot wakes it.
TEST_F(WakeUps, ASenderWaitingForRoomIsWokenWhenASlotIsFreed) {
    for (const bool senderOld : {false, true}) {
        SCOPED_TRACE(senderOld ? "older sender, newer receive frees"
                               : "newer sender, older open purges");
        Fresh();
        ASSERT_EQ(senderOld ? VdOpenComms(77) : KxLegacyCommsNS::VdOpenComms(70), 0);
        ASSERT_EQ(senderOld ? KxLegacyCommsNS::VdOpenComms(5) : VdOpenComms(5), 0);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(VdSendMessage("fill", 0, 77), 0);
        SetPauseMs(30000);
        const uint64_t pauses = PauseCount(), wakes = WakeCount();
        std::atomic<int> result{-1};
        std::thread sender([&] {
            result = senderOld ? KxLegacyCommsNS::VdSendMessage("late", 60000, 78)
                               : VdSendMessage("late", 120000, 78);
        });
        EXPECT_TRUE(Eventually([&] { return PauseCount() > pauses; }));
        if (senderOld) {
            char text[16];
            EXPECT_EQ(VdReceiveMessage(text, sizeof text, 0), 0);
        } else {
            EXPECT_EQ(KxLegacyCommsNS::VdOpenComms(77), 0); // purges the 200
        }
        sender.join();
        SetPauseMs(100);
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(WakeCount() - wakes, 1u);
        CloseBoth();
    }
}

// A receiver killed while it waits on its wake-up, and a sender killed after
// posting but before waking: the others go on exchanging, the dead
// receiver's wake-up is gone and the posted message is found all the same.
TEST_F(WakeUps, KilledReceiversAndSendersLeaveTheOthersExchanging) {
    ASSERT_EQ(VdOpenComms(90), 0);
    ASSERT_EQ(VdSendMessage("for nobody", 0, 91), 0);

    // The receiver pauses on its wake-up (the message for nobody keeps the
    // event set) when it is killed.
    auto opened = Event("opened");
    auto victim = Peer("new", 6, {"open", "set:opened", "recv:never sent"});
    ASSERT_TRUE(Wait(opened));
    ASSERT_TRUE(Eventually([] { return HasWakeUp(6); }));
    plat::sleep_ms(50);
    ASSERT_TRUE(victim->terminate(9));
    ASSERT_EQ(plat::wait(*victim, 10000), plat::kWaitObject0);
    EXPECT_FALSE(HasWakeUp(6));
    EXPECT_EQ(VdSendMessage("to the dead", 1000, 6), 0);

    // The sender dies between posting and waking; its receiver finds the
    // message at its next look and answers a third peer.
    auto hung = Event("hung"), ready8 = Event("ready8"), ready9 = Event("ready9");
    auto receiver = Peer("new", 8, {"open", "set:ready8", "recv:hello", "send:9:after"});
    auto third = Peer("old", 9, {"open", "set:ready9", "recv:after", "send:8:again"});
    ASSERT_TRUE(Wait(ready8));
    ASSERT_TRUE(Wait(ready9));
    auto sender = Peer("new", 7, {"open", "send-hang-before-wake:8:hello:hung"});
    ASSERT_TRUE(receiver && third && sender);
    ASSERT_TRUE(Wait(hung));
    ASSERT_TRUE(sender->terminate(9));
    EXPECT_EQ(ExitOf(receiver), 0u);
    EXPECT_EQ(ExitOf(third), 0u);

    // And the ping-pong of two new peers still works.
    auto openB = Event("openB");
    auto a = Peer("new", 10, {"open", "wait:openB", "send:11:ping", "recv:pong", "close"});
    auto b = Peer("new", 11, {"open", "set:openB", "recv:ping", "send:10:pong", "close"});
    EXPECT_EQ(ExitOf(a), 0u);
    EXPECT_EQ(ExitOf(b), 0u);
}

} // namespace
