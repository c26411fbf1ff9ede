// Opening and closing the connection, the second instance, and the SCSI lock
// with the kill event (also against a lock held by another process).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/clock.h"
#include "platform/named.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "ptscsi_fixture.h"

using namespace pttest;

namespace {

// Zero factory calls and no named lock show that the host ID is checked before either resource is
// touched.
TEST_F(PtScsiTest, HostIdOtherThanSevenIsRefusedBeforeAnythingOpens) {
    EXPECT_EQ(ptScsiOpen(0, 5, 6, false), 2021u);
    EXPECT_EQ(opens_, 0);
    EXPECT_EQ(plat::NamedMutex::open("PlaterunwSCSILock"), nullptr);
    EXPECT_TRUE(log_.has("ptScsiOpen Illegal host controller ID 5\r\n"));
}

TEST_F(PtScsiTest, TargetEqualToTheHostIsRefused) {
    open();
    EXPECT_EQ(ptScsiSetTarget(0, 7), 20u);
    ASSERT_EQ(ptScsiSetTarget(0, 3), 0u);
    uint8_t status = 0xFF;
    // The new target shows up in the next command: 3 is recorded, not the 6 given to open().
    ASSERT_EQ(ptTestUnitReady(&status), 0u);
    EXPECT_EQ(script_->commands().back().target, 3);
}

TEST_F(PtScsiTest, OpenTestsReadinessAndRescansOnlyWhenNeeded) {
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    EXPECT_EQ(script_->rescans, 0);
    EXPECT_EQ(script_->commands().size(), 1u);
    ptScsiClose();

    // Not ready at first: rescan, then wait until it is.
    script_->clear();
    // Commands 1 and 2 answer NOT READY and the third succeeds, which gives the three commands
    // expected below. Only one rescan happens, however many retries follow.
    int n = 0;
    script_->handler = [&](const Recorded&) {
        return ++n < 3 ? check(sense(0x02, 0, 0, 0x04, 0x01)) : Answer{};
    };
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    EXPECT_EQ(script_->rescans, 1);
    EXPECT_EQ(script_->commands().size(), 3u);
    EXPECT_TRUE(log_.has("Rescanning SCSI bus\r\nRescan bus completed\r\n"));
    ptScsiClose();

    // A probe never tests, always rescans.
    script_->clear();
    ASSERT_EQ(ptScsiOpen(0, 7, 6, true), 0u);
    // The total is 2 because clear() does not reset rescans: one from the open before and one from
    // this probe.
    EXPECT_EQ(script_->rescans, 2);
    EXPECT_TRUE(script_->commands().empty());
}

TEST_F(PtScsiTest, OpenFailuresCloseWhatWasOpened) {
    // The order of the cases matters. The first needs the scripted port in order to fail its
    // capabilities call; the second replaces the factory for the rest of the test, so run first it
    // would leave no port to ask. TearDown restores the factory.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* logged;
    } cases[] = {
        {"capabilities", [&] { script_->capabilities_fail = true; },
         "Error fetching capabilities "},
        {"no port",
         [&] {
             ptScsiSetPortFactory([](unsigned) {
                 plat::set_last_error(plat::kErrFileNotFound);
                 return std::unique_ptr<plat::ScsiPort>();
             });
         },
         "Error opening \\\\.\\scsi0:. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(ptScsiOpen(0, 7, 6, false), 2021u);
        EXPECT_TRUE(log_.has(c.logged)) << log_.lines();
        EXPECT_FALSE(ptScsiIsOpen());
        EXPECT_EQ(plat::NamedMutex::open("PlaterunwSCSILock"), nullptr);
    }
}

TEST_F(PtScsiTest, AdapterWithoutAsyncEventsIsNoted) {
    // Must be changed before open(), which is when the warning is logged. The missing feature is
    // no error, as the reserve shows.
    script_->caps.supports_async_events = 0;
    open();
    EXPECT_TRUE(log_.has("WARNING:this controller does not support Async event notification\r\n"));
    EXPECT_EQ(ptScsiReserve(), 0u);
}

TEST_F(PtScsiTest, SecondInstanceIsRefusedUnlessProbing) {
    // The existence of this named mutex is what marks another instance, so the handle has to live
    // through all the opens below.
    auto other = plat::NamedMutex::create("PlaterunwSCSILock", false);
    ASSERT_NE(other, nullptr);
    std::vector<std::string> boxes;
    auto previous = plat::set_message_box_handler(
        [&](const std::string& text, const std::string& title, unsigned flags) {
            boxes.push_back(title + "|" + text);
            EXPECT_NE(flags & plat::kMbTaskModal, 0u);
            return plat::kIdOk;
        });
    EXPECT_EQ(ptScsiOpen(0, 7, 6, false), 2021u);
    EXPECT_EQ(opens_, 0);
    EXPECT_TRUE(log_.has("ptScsiOpen ERROR: failed as GetLastError returned "));

    // The text library's string, when there is one.
    ptScsiSetTextLoader([](int id, std::string& text, std::string&) {
        if (id != 24) return 2;
        text = "Platerun already runs";
        return 0;
    });
    EXPECT_EQ(ptScsiOpen(0, 7, 6, false), 2021u);
    // TearDown resets neither the loader nor the message box handler. Both are put back before the
    // first ASSERT that could leave early, since the handler refers to the local boxes.
    ptScsiSetTextLoader({});
    plat::set_message_box_handler(previous);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], "PLATERUNW|Can only have one instance of platerun");
    EXPECT_EQ(boxes[1], "PLATERUNW|Platerun already runs");
    EXPECT_TRUE(log_.has("ptScsiOpen Unable to load "));

    EXPECT_EQ(ptScsiOpen(0, 7, 6, true), 0u);
    EXPECT_TRUE(log_.has("ptScsiOpen INFO: A copy of platerun is already using the SCSI\r\n"));
}

// Takes the named lock on a thread of its own until told to let go.
class OtherThreadHolder {
public:
    // The layer must already be open, because the thread opens the existing named lock and does
    // not create it. The constructor returns after held_ is set, so the lock is normally taken by
    // then.
    OtherThreadHolder() {
        thread_ = std::thread([this] {
            auto lock = plat::NamedMutex::open("PlaterunwSCSILock");
            if (lock && plat::wait(*lock, 10000) == plat::kWaitObject0) {
                held_.set();
                plat::wait(let_go_, 10000);
                lock->release();
            }
            // Also reached when the lock could not be taken, so the constructor does not sit out
            // its 10 seconds.
            held_.set();
        });
        plat::wait(held_, 10000);
    }
    ~OtherThreadHolder() {
        // Joining after the signal means the lock has been released, by the thread that owns it,
        // before the destructor returns; the code after the holder's scope relies on this.
        let_go_.set();
        thread_.join();
    }

private:
    plat::Event held_{true, false};
    plat::Event let_go_{true, false};
    std::thread thread_;
};

TEST_F(PtScsiTest, KillEndsTheWaitForTheLockAndNothingIsSent) {
    plat::Event kill(true, false);
    ptScsiSetKillEvent(&kill);
    open();
    {
        OtherThreadHolder holder;
        kill.set();
        EXPECT_EQ(ptScsiReserve(), 2014u);
        uint32_t length = 16;
        uint8_t buffer[16];
        EXPECT_EQ(ptScsiInquiry(buffer, &length), 2014u);
        EXPECT_EQ(ptScsiSend(buffer, 0, 1, 0), 2014u);
        EXPECT_TRUE(script_->commands().empty());
        EXPECT_TRUE(log_.has("abort requested while waiting for the SCSI lock"));
    }
    // With the lock free, commands still go after the kill (so the engine
    // can be released on the way out).
    EXPECT_EQ(ptScsiRelease(), 0u);
    EXPECT_EQ(script_->commands().size(), 1u);
}

TEST_F(PtScsiTest, KillReleasesACommandAlreadyWaiting) {
    plat::Event kill(true, false);
    ptScsiSetKillEvent(&kill);
    open();
    OtherThreadHolder holder;
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] { result = ptScsiReserve(); });
    // Gives the waiter time to block on the lock. The result does not hang on this delay: if the
    // kill comes first, the held lock still makes the call end with 2014.
    plat::sleep_ms(20);
    kill.set();
    waiter.join();
    EXPECT_EQ(result.load(), 2014u);
    EXPECT_TRUE(script_->commands().empty());
}

TEST_F(PtScsiTest, LockHeldByAnotherProcess) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    plat::Event kill(true, false);
    ptScsiSetKillEvent(&kill);
    open();
    // Both events are created before the peer starts, so their names already exist when it
    // receives them as arguments.
    auto ready = plat::NamedEvent::create("ptscsi-test-held", true, false);
    auto release = plat::NamedEvent::create("ptscsi-test-let-go", true, false);
    auto child = plat::start_process(
        {std::string(bin) + "/ptscsi_peer", "hold", "ptscsi-test-held", "ptscsi-test-let-go"});
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(plat::wait(*ready, 20000), plat::kWaitObject0);

    kill.set();
    uint8_t status = 0;
    EXPECT_EQ(ptTestUnitReady(&status), 2014u);
    EXPECT_EQ(ptScsiWaitReady(), 2014u);
    EXPECT_TRUE(script_->commands().empty());

    // The holder still owns the lock (nothing here released it) and lets go.
    release->set();
    // Once the process has ended it can no longer hold the lock, so the reserve below cannot be
    // delayed by it.
    ASSERT_EQ(plat::wait(*child, 20000), plat::kWaitObject0);
    EXPECT_EQ(child->exit_code(), 0u);
    kill.reset();
    EXPECT_EQ(ptScsiReserve(), 0u);
    EXPECT_EQ(script_->commands().size(), 1u);
}

TEST_F(PtScsiTest, CloseLetsTheLockGo) {
    open();
    // The handle opened here is a temporary that goes away with the statement. Kept in a variable,
    // it would hold the name alive and the check after the close would fail.
    EXPECT_NE(plat::NamedMutex::open("PlaterunwSCSILock"), nullptr);
    EXPECT_EQ(ptScsiClose(), 0u);
    EXPECT_EQ(plat::NamedMutex::open("PlaterunwSCSILock"), nullptr);
    // Closing twice is allowed and returns 0 again; TearDown depends on this, as it closes once
    // more.
    EXPECT_EQ(ptScsiClose(), 0u);
}

} // namespace
