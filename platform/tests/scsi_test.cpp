// The SCSI port: the simulated-engine back end against a fake engine that
// serves the frame protocol from the test, and the sg back end through the
// ioctl seam (and, where the kernel's scsi_debug host exists, for real).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "scsi_fake_engine.h"

namespace fs = std::filesystem;
using scsitest::FakeEngine;
using scsitest::WireReply;
using scsitest::WireRequest;

namespace {

// Keeps the layer's log lines for the test to read.
class LogCapture {
public:
    LogCapture() {
        previous_ = plat::set_scsi_log_sink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_ += line + "\n";
        });
    }
    ~LogCapture() { plat::set_scsi_log_sink(previous_); }
    std::string text() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

private:
    plat::ScsiLogSink previous_;
    std::mutex mu_;
    std::string lines_;
};

class ScsiPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TEST_TMPDIR");
        ASSERT_NE(tmp, nullptr);
        dir_ = std::string(tmp) + "/scsi-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::setenv("PLATE_SCSI_DIR", dir_.c_str(), 1);
        ::unsetenv("PLATE_SCSI_SG");
    }
    void TearDown() override {
        ::unsetenv("PLATE_SCSI_DIR");
        ::unsetenv("PLATE_SCSI_SG");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
    LogCapture log_;
};

plat::ScsiCommand command(std::initializer_list<uint8_t> cdb, plat::ScsiDirection dir,
                          void* data = nullptr, uint32_t length = 0, uint32_t timeout = 5000) {
    plat::ScsiCommand c;
    c.target = 6;
    c.direction = dir;
    c.cdb_length = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), c.cdb);
    c.data = data;
    c.data_length = length;
    c.timeout_ms = timeout;
    return c;
}

TEST_F(ScsiPortTest, AbsentPortsAreNotFound) {
    // No socket at all, a stale socket nobody listens on, a plain file, and a
    // port number past the last.
    EXPECT_EQ(plat::ScsiPort::open(0), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
    {
        // The engine's destructor removed its socket; leave a dead one behind.
        FakeEngine engine(1);
        ASSERT_TRUE(engine.ok());
        const std::string copy = dir_ + "/port2.sock";
        ::link(engine.path().c_str(), copy.c_str());
    }
    EXPECT_EQ(plat::ScsiPort::open(2), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
    std::ofstream(dir_ + "/port3.sock") << "not a socket";
    EXPECT_EQ(plat::ScsiPort::open(3), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
    EXPECT_EQ(plat::ScsiPort::open(8), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
}

TEST_F(ScsiPortTest, FolderIsPrivate) {
    const std::string dir = plat::scsi_sim_dir();
    ASSERT_EQ(dir, dir_);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(plat::scsi_sim_dir(), "");
    EXPECT_EQ(plat::ScsiPort::open(0), nullptr);
}

TEST_F(ScsiPortTest, CommandsTravelAsFramesAndAnswersComeBack) {
    FakeEngine engine(4, [](const WireRequest& r) {
        WireReply a;
        if (r.cdb[0] == 0x12) a.data = {0x0A, 0, 0, 0, 31};
        if (r.cdb[0] == 0x2A) a.residue = 100;
        if (r.cdb[0] == 0x00) {
            a.status = plat::kScsiStatusCheckCondition;
            a.sense.assign(32, 0);
            a.sense[0] = 0x70;
            a.sense[2] = 0x09;
            a.sense[31] = 0xEE;
        }
        return a;
    });
    ASSERT_TRUE(engine.ok());
    auto port = plat::ScsiPort::open(4);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->device_name(), "\\\\.\\scsi4:");

    plat::ScsiCapabilities caps;
    ASSERT_TRUE(port->capabilities(caps));
    EXPECT_EQ(caps.max_transfer_length, 65536u);
    EXPECT_EQ(caps.max_physical_pages, 17u);
    EXPECT_EQ(caps.supports_async_events, 1u);
    ASSERT_TRUE(port->rescan());

    uint8_t inquiry[5] = {};
    plat::Event done(true, false);
    plat::Completion completion;
    completion.event = &done;
    plat::ScsiOutcome out;
    ASSERT_TRUE(port->pass_through(
        command({0x12, 0, 0, 0, 5, 0}, plat::ScsiDirection::in, inquiry, 5, 1200000), out,
        &completion));
    EXPECT_TRUE(done.is_set());
    EXPECT_EQ(completion.bytes_done, 5u);
    EXPECT_EQ(completion.status, 0u);
    EXPECT_EQ(out.scsi_status, 0);
    EXPECT_EQ(out.data_transferred, 5u);
    EXPECT_EQ(inquiry[0], 0x0A);
    EXPECT_EQ(inquiry[4], 31);

    std::vector<uint8_t> blocks(1024, 0x5A);
    ASSERT_TRUE(port->pass_through(
        command({0x2A, 0, 0, 0, 0, 1, 0, 0, 2, 0}, plat::ScsiDirection::out, blocks.data(), 1024),
        out, nullptr));
    EXPECT_EQ(out.residue, 100u);
    EXPECT_EQ(out.data_transferred, 924u);

    // Sense: 32 bytes on the wire, the first 24 kept.
    ASSERT_TRUE(
        port->pass_through(command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none), out, nullptr));
    EXPECT_EQ(out.scsi_status, plat::kScsiStatusCheckCondition);
    EXPECT_EQ(out.sense_length, plat::kScsiSenseBytes);
    EXPECT_EQ(out.sense[2], 0x09);

    const auto reqs = engine.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].type, 2);
    EXPECT_EQ(reqs[1].type, 3);
    const WireRequest& inq = reqs[2];
    EXPECT_EQ(inq.type, 1);
    EXPECT_EQ(inq.target, 6);
    EXPECT_EQ(inq.direction, 1);
    EXPECT_EQ(inq.cdb_length, 6);
    EXPECT_EQ(inq.timeout_ms, 1200000u);
    EXPECT_EQ(inq.in_length, 5u);
    EXPECT_EQ(inq.out_length, 0u);
    EXPECT_EQ(scsitest::hex(inq.cdb), "12 00 00 00 05 00");
    const WireRequest& write = reqs[3];
    EXPECT_EQ(write.direction, 0);
    EXPECT_EQ(write.out_length, 1024u);
    EXPECT_EQ(write.in_length, 0u);
    EXPECT_EQ(write.data, blocks);
    EXPECT_EQ(reqs[4].direction, 2);
}

TEST_F(ScsiPortTest, HostStatusesAreErrors) {
    struct Case {
        uint8_t host;
        uint32_t error;
    } cases[] = {{1, plat::kErrDeviceNotConnected},
                 {2, plat::kErrOperationAborted},
                 {3, plat::kErrInvalidParameter},
                 {9, plat::kErrGenFailure}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.host));
        FakeEngine engine(0, [&](const WireRequest&) {
            WireReply a;
            a.host_status = c.host;
            return a;
        });
        auto port = plat::ScsiPort::open(0);
        ASSERT_NE(port, nullptr);
        plat::Completion completion;
        plat::ScsiOutcome out;
        EXPECT_FALSE(port->pass_through(command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none), out,
                                        &completion));
        EXPECT_EQ(plat::last_error(), c.error);
        EXPECT_EQ(completion.status, c.error);
    }
}

TEST_F(ScsiPortTest, MalformedCommandsAreRefusedBeforeTheWire) {
    FakeEngine engine(0);
    auto port = plat::ScsiPort::open(0);
    ASSERT_NE(port, nullptr);
    uint8_t data[4] = {};
    struct Case {
        const char* what;
        plat::ScsiCommand c;
    };
    std::vector<Case> cases;
    cases.push_back({"cdb length 7", command({1, 2, 3, 4, 5, 6, 7}, plat::ScsiDirection::none)});
    cases.push_back({"data without direction",
                     command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none, data, 4)});
    cases.push_back({"length without buffer",
                     command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::in, nullptr, 4)});
    auto far = command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none);
    far.target = 16;
    cases.push_back({"target 16", far});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::ScsiOutcome out;
        EXPECT_FALSE(port->pass_through(c.c, out, nullptr));
        EXPECT_EQ(plat::last_error(), plat::kErrInvalidParameter);
    }
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(ScsiPortTest, BrokenAnswersEndTheConnection) {
    // Each fault leaves the port broken: later commands fail at once.
    struct Case {
        const char* what;
        WireReply reply;
        uint32_t error;
    };
    WireReply longer;
    longer.data.assign(8, 1); // more than the 4 asked for
    WireReply dropped;
    dropped.drop = true;
    WireReply silent;
    silent.swallow = true;
    const Case cases[] = {
        {"longer than asked", longer, plat::kErrConnectionAborted},
        {"connection dropped", dropped, plat::kErrConnectionAborted},
        {"never answered", silent, plat::kErrSemTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeEngine engine(
            0, [&](const WireRequest& r) { return r.cdb[0] == 0x12 ? c.reply : WireReply{}; });
        auto port = plat::ScsiPort::open(0);
        ASSERT_NE(port, nullptr);
        uint8_t buf[4];
        plat::ScsiOutcome out;
        EXPECT_FALSE(port->pass_through(
            command({0x12, 0, 0, 0, 4, 0}, plat::ScsiDirection::in, buf, 4, 200), out, nullptr));
        EXPECT_EQ(plat::last_error(), c.error);
        EXPECT_FALSE(port->pass_through(command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none), out,
                                        nullptr));
        EXPECT_EQ(plat::last_error(), plat::kErrConnectionAborted);
    }
    EXPECT_NE(log_.text().find("ended"), std::string::npos);
}

TEST_F(ScsiPortTest, TwoOpensAreTwoConnections) {
    FakeEngine engine(0);
    auto a = plat::ScsiPort::open(0);
    auto b = plat::ScsiPort::open(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    plat::ScsiOutcome out;
    EXPECT_TRUE(
        a->pass_through(command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none), out, nullptr));
    EXPECT_TRUE(
        b->pass_through(command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none), out, nullptr));
    EXPECT_EQ(engine.connections(), 2);
}

// ---- sg back end -------------------------------------------------------

TEST(ScsiSgSetting, Entries) {
    const auto e = plat::parse_sg_setting(
        "0:6=/dev/sg1, 3:0=/dev/sg4@2:0:5:0,bad,9:1=/dev/sg2,1:16=/dev/sg3,1:2=relative,1:2=");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].port, 0u);
    EXPECT_EQ(e[0].target, 6u);
    EXPECT_EQ(e[0].path, "/dev/sg1");
    EXPECT_FALSE(e[0].check_address);
    EXPECT_EQ(e[1].port, 3u);
    EXPECT_EQ(e[1].path, "/dev/sg4");
    EXPECT_TRUE(e[1].check_address);
    EXPECT_EQ(e[1].host, 2);
    EXPECT_EQ(e[1].id, 5);
    EXPECT_TRUE(plat::parse_sg_setting("0:6=/dev/sg1@1:2:3").empty());
}

// Stands in for the sg driver: answers the queries and keeps the last SG_IO
// header; `complete` fills in the answer.
struct FakeSg {
    int version = 30536;
    sg_scsi_id address{};
    int tablesize = 128;
    int max_bytes = 524288;
    std::vector<sg_io_hdr_t> calls;
    std::vector<std::vector<uint8_t>> cdbs;
    std::function<void(sg_io_hdr_t&)> complete;

    int operator()(int, unsigned long request, void* arg) {
        switch (request) {
        case SG_GET_VERSION_NUM:
            if (version < 0) {
                errno = ENOTTY;
                return -1;
            }
            *static_cast<int*>(arg) = version;
            return 0;
        case SG_GET_SCSI_ID:
            *static_cast<sg_scsi_id*>(arg) = address;
            return 0;
        case SG_GET_SG_TABLESIZE:
            *static_cast<int*>(arg) = tablesize;
            return 0;
        case BLKSECTGET:
            *static_cast<int*>(arg) = max_bytes;
            return 0;
        case SG_IO: {
            auto& h = *static_cast<sg_io_hdr_t*>(arg);
            calls.push_back(h);
            cdbs.emplace_back(h.cmdp, h.cmdp + h.cmd_len);
            if (complete) complete(h);
            return 0;
        }
        default:
            errno = ENOTTY;
            return -1;
        }
    }
};

class ScsiSgTest : public ScsiPortTest {
protected:
    void SetUp() override {
        ScsiPortTest::SetUp();
        device_ = dir_ + "-sg0";
        std::ofstream(device_) << "";
        previous_ = plat::set_sg_ioctl(
            [this](int fd, unsigned long request, void* arg) { return sg_(fd, request, arg); });
    }
    void TearDown() override {
        plat::set_sg_ioctl(previous_);
        ::unlink(device_.c_str());
        ScsiPortTest::TearDown();
    }
    void name(const std::string& entry) { ::setenv("PLATE_SCSI_SG", entry.c_str(), 1); }
    std::string device_;
    FakeSg sg_;
    plat::SgIoctlFn previous_;
};

TEST_F(ScsiSgTest, RequestHeadersCarryTheCommand) {
    name("0:6=" + device_);
    FakeEngine engine(0); // the named device takes precedence over the socket
    auto port = plat::ScsiPort::open(0);
    ASSERT_NE(port, nullptr);

    plat::ScsiCapabilities caps;
    ASSERT_TRUE(port->capabilities(caps));
    EXPECT_EQ(caps.max_physical_pages, 128u);
    EXPECT_EQ(caps.max_transfer_length, 524288u);
    EXPECT_EQ(caps.supports_async_events, 0u);
    EXPECT_TRUE(port->rescan());

    std::vector<uint8_t> data(2048);
    struct Case {
        plat::ScsiDirection dir;
        int sg_dir;
        uint32_t length;
        uint32_t timeout;
        unsigned expected_timeout;
    } cases[] = {
        {plat::ScsiDirection::out, SG_DXFER_TO_DEV, 2048, 1200000, 1200000},
        {plat::ScsiDirection::in, SG_DXFER_FROM_DEV, 512, 3000, 3000},
        {plat::ScsiDirection::none, SG_DXFER_NONE, 0, 0, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        plat::ScsiOutcome out;
        ASSERT_TRUE(
            port->pass_through(command({0x2A, 0, 0, 0, 0, 1, 0, 0, 4, 0}, c.dir,
                                       c.length ? data.data() : nullptr, c.length, c.timeout),
                               out, nullptr));
        const sg_io_hdr_t& h = sg_.calls.back();
        EXPECT_EQ(h.interface_id, 'S');
        EXPECT_EQ(h.dxfer_direction, c.sg_dir);
        EXPECT_EQ(h.dxfer_len, c.length);
        EXPECT_EQ(h.cmd_len, 10);
        EXPECT_EQ(h.mx_sb_len, plat::kScsiSenseBytes);
        EXPECT_EQ(h.timeout, c.expected_timeout);
        EXPECT_EQ(scsitest::hex(sg_.cdbs.back()), "2A 00 00 00 00 01 00 00 04 00");
    }
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(ScsiSgTest, CompletionsMapToStatusOrError) {
    name("0:6=" + device_);
    auto port = plat::ScsiPort::open(0);
    ASSERT_NE(port, nullptr);
    struct Case {
        const char* what;
        uint8_t status;
        uint16_t host, driver;
        int resid;
        uint8_t sense_written;
        bool ok;
        uint32_t error;
    } cases[] = {
        {"good", 0, 0, 0, 0, 0, true, 0},
        {"check condition with sense", 2, 0, 0x08, 100, 18, true, 0},
        {"sense cut to 24", 2, 0, 0x08, 0, 32, true, 0},
        {"no connect", 0, 0x01, 0, 0, 0, false, plat::kErrDeviceNotConnected},
        {"bad target", 0, 0x04, 0, 0, 0, false, plat::kErrDeviceNotConnected},
        {"host time-out", 0, 0x03, 0, 0, 0, false, plat::kErrSemTimeout},
        {"driver time-out", 0, 0, 0x06, 0, 0, false, plat::kErrSemTimeout},
        {"abort", 0, 0x05, 0, 0, 0, false, plat::kErrOperationAborted},
        {"reset", 0, 0x08, 0, 0, 0, false, plat::kErrOperationAborted},
        {"driver error", 0, 0, 0x04, 0, 0, false, plat::kErrGenFailure},
        {"bus busy", 0, 0x02, 0, 0, 0, false, plat::kErrGenFailure},
        {"residue past length", 0, 0, 0, 5000, 0, true, 0},
    };
    std::vector<uint8_t> data(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sg_.complete = [&](sg_io_hdr_t& h) {
            h.status = c.status;
            h.host_status = c.host;
            h.driver_status = c.driver;
            h.resid = c.resid;
            h.sb_len_wr = c.sense_written;
            for (unsigned i = 0; i < c.sense_written && i < h.mx_sb_len; ++i)
                h.sbp[i] = static_cast<unsigned char>(0x70 + i);
        };
        plat::ScsiOutcome out;
        plat::Completion completion;
        const bool ok = port->pass_through(
            command({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, plat::ScsiDirection::in, data.data(), 1024),
            out, &completion);
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(plat::last_error(), c.error);
            EXPECT_EQ(completion.status, c.error);
            continue;
        }
        EXPECT_EQ(out.scsi_status, c.status);
        EXPECT_EQ(out.sense_length, std::min<unsigned>(c.sense_written, plat::kScsiSenseBytes));
        const uint32_t resid = std::min<uint32_t>(static_cast<uint32_t>(c.resid), 1024u);
        EXPECT_EQ(out.residue, resid);
        EXPECT_EQ(out.data_transferred, 1024u - resid);
        EXPECT_EQ(completion.bytes_done, 1024u - resid);
    }
}

TEST_F(ScsiSgTest, DevicesThatAreNotTheNamedSgDeviceAreRefused) {
    struct Case {
        const char* what;
        std::string entry;
        int version;
        uint32_t error;
    } cases[] = {
        {"missing", "0:6=" + dir_ + "-missing", 30536, plat::kErrFileNotFound},
        {"not an sg device", "0:6=" + device_, -1, plat::kErrInvalidFunction},
        {"old sg driver", "0:6=" + device_, 20000, plat::kErrInvalidFunction},
        {"another address", "0:6=" + device_ + "@1:0:0:0", 30536, plat::kErrInvalidFunction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        name(c.entry);
        sg_.version = c.version;
        EXPECT_EQ(plat::ScsiPort::open(0), nullptr);
        EXPECT_EQ(plat::last_error(), c.error);
    }
    sg_.version = 30536;
    sg_.address.host_no = 1;
    name("0:6=" + device_ + "@1:0:0:0");
    EXPECT_NE(plat::ScsiPort::open(0), nullptr);
    // A port the setting does not name is absent, with no stand-in either.
    EXPECT_EQ(plat::ScsiPort::open(1), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
}

TEST_F(ScsiSgTest, TargetsNotNamedHaveNoDevice) {
    name("0:6=" + device_);
    auto port = plat::ScsiPort::open(0);
    ASSERT_NE(port, nullptr);
    auto c = command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none);
    c.target = 5;
    plat::ScsiOutcome out;
    EXPECT_FALSE(port->pass_through(c, out, nullptr));
    EXPECT_EQ(plat::last_error(), plat::kErrDeviceNotConnected);
    EXPECT_TRUE(sg_.calls.empty());
}

} // namespace
