// The SCSI command layer over the platform's own port, against a fake engine
// that serves the simulated engine's frame protocol from the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "ptscsi_fixture.h"
#include "scsi_fake_engine.h"

using namespace pttest;
using scsitest::FakeEngine;
using scsitest::WireReply;
using scsitest::WireRequest;

namespace {

// Gives each test its own port directory, named after the test, and short waits. The environment
// variables and the waits belong to the whole process, so TearDown puts them back before the next
// test.
class PtScsiWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TEST_TMPDIR");
        ASSERT_NE(tmp, nullptr);
        dir_ = std::string(tmp) + "/wire-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::setenv("PLATE_SCSI_DIR", dir_.c_str(), 1);
        ::unsetenv("PLATE_SCSI_SG");
        // 300 ms keeps the test with the swallowed command short; CommandsReachTheEngine also
        // finds this number in the frame's timeout_ms.
        PtScsiWaits w;
        w.command_timeout_ms = 300;
        w.diagnostic_timeout_ms = 300;
        w.ready_retry_ms = 1;
        ptScsiSetWaits(w);
        kxsup::KxDBSetLevel(1);
    }
    void TearDown() override {
        ptScsiClose();
        ptScsiSetWaits(PtScsiWaits{});
        ::unsetenv("PLATE_SCSI_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    LogCapture log_;
};

TEST_F(PtScsiWireTest, NoEngineAndNoDeviceIsAnOpenError) {
    EXPECT_EQ(ptScsiOpen(0, 7, 6, false), 2021u);
    EXPECT_TRUE(log_.has("Error opening \\\\.\\scsi0:. ")) << log_.lines();
}

TEST_F(PtScsiWireTest, NamedSgDevicesThatCannotBeUsedAreOpenErrors) {
    FakeEngine engine(0); // never used: the named device takes the port
    const std::string plain = dir_ + "-plain";
    std::ofstream(plain) << "not a device";
    // Every ioctl fails with ENOTTY, so the plain file is refused as a device; the previous hook
    // goes back below.
    auto previous = plat::set_sg_ioctl([](int, unsigned long, void*) {
        errno = ENOTTY;
        return -1;
    });
    // Both entries name port 0 and target 6, as the ptScsiOpen call does: first a path that does
    // not exist, then a file that is no device.
    const std::string entries[] = {"0:6=" + dir_ + "-missing", "0:6=" + plain};
    for (const std::string& entry : entries) {
        SCOPED_TRACE(entry);
        ::setenv("PLATE_SCSI_SG", entry.c_str(), 1);
        EXPECT_EQ(ptScsiOpen(0, 7, 6, false), 2021u);
        EXPECT_TRUE(log_.has("Error opening \\\\.\\scsi0:. ")) << log_.lines();
    }
    plat::set_sg_ioctl(previous);
    ::unsetenv("PLATE_SCSI_SG");
    std::filesystem::remove(plain);
    // An unusable named device must not fall back to the engine listening on the same port.
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(PtScsiWireTest, CommandsReachTheEngine) {
    FakeEngine engine(0, [](const WireRequest& r) {
        WireReply a;
        if (r.type == 1 && r.cdb[0] == 0x12) {
            a.data.assign(r.in_length, 0);
            if (!a.data.empty()) a.data[0] = 0x0A;
            // Byte 4 of inquiry data counts the bytes after the first five: 31 + 5 = 36, the
            // length the second inquiry asks for (0x24) and the caller gets back.
            if (a.data.size() > 4) a.data[4] = 31;
        }
        return a;
    });
    ASSERT_TRUE(engine.ok());
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    uint8_t inquiry[64];
    uint32_t length = sizeof(inquiry);
    ASSERT_EQ(ptScsiInquiry(inquiry, &length), 0u);
    EXPECT_EQ(length, 36u);
    EXPECT_EQ(inquiry[0], 0x0A);
    std::vector<uint8_t> data(300 * 512, 0x42);
    ASSERT_EQ(ptScsiWrite(data.data(), 0, 1, 300), 0u);

    const auto reqs = engine.requests();
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].type, 2); // capabilities
    const auto cmds = engine.commands();
    // One test-unit-ready, two inquiries (5 bytes, then 36) and one write; the capabilities
    // request is not among the commands.
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(scsitest::hex(cmds[0].cdb), "00 00 00 00 00 00");
    EXPECT_EQ(cmds[0].timeout_ms, 300u);
    EXPECT_EQ(scsitest::hex(cmds[1].cdb), "12 00 00 00 05 00");
    EXPECT_EQ(scsitest::hex(cmds[2].cdb), "12 00 00 00 24 00");
    // Block address 1 stands in bytes 2 to 5 and the count 300 = 0x012C in bytes 7 and 8, high
    // byte first.
    EXPECT_EQ(scsitest::hex(cmds[3].cdb), "2A 00 00 00 00 01 00 01 2C 00");
    EXPECT_EQ(cmds[3].data, data);
    EXPECT_EQ(cmds[3].target, 6);
}

TEST_F(PtScsiWireTest, ACompletionThatNeverComesEndsAfterTheTimeOut) {
    FakeEngine engine(0, [](const WireRequest& r) {
        WireReply a;
        // Only the reserve command (0x16) goes unanswered, so the open before it still succeeds.
        a.swallow = r.type == 1 && r.cdb[0] == 0x16;
        return a;
    });
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    EXPECT_EQ(ptScsiReserve(), 2021u);
    EXPECT_TRUE(log_.has("Send Command 0x16 DeviceIoControl")) << log_.lines();
    // The connection is gone; later commands fail at once rather than hang.
    EXPECT_EQ(ptScsiRelease(), 2021u);
}

TEST_F(PtScsiWireTest, ReservationConflictAndVendorSenseFromTheEngine) {
    FakeEngine engine(0, [](const WireRequest& r) {
        WireReply a;
        if (r.type != 1) return a;
        // Status 0x18 is a reservation conflict and comes out as 2021, while a check condition
        // (status 2) with the sense below gives 2024.
        if (r.cdb[0] == 0x16) a.status = 0x18;
        if (r.cdb[0] == 0x2A) {
            a.status = 2;
            // The 0xBEEF and the 3 packed here must come back through ptGetEngineError and
            // ptGetScsiResidue.
            a.sense = sense(0x09, 3, 0xBEEF, 0x81, 0x00);
        }
        return a;
    });
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    EXPECT_EQ(ptScsiReserve(), 2021u);
    std::vector<uint8_t> data(512);
    EXPECT_EQ(ptScsiWrite(data.data(), 0, 1, 1), 2024u);
    EXPECT_EQ(ptGetEngineError(), 0xBEEFu);
    EXPECT_EQ(ptGetScsiResidue(), 3u);
}

} // namespace
