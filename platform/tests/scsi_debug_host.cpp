// The SCSI port's sg back end against the kernel's scsi_debug host, when it
// is loaded; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/scsi.h"

namespace fs = std::filesystem;

namespace {

plat::ScsiCommand command(std::initializer_list<uint8_t> cdb, plat::ScsiDirection dir,
                          void* data = nullptr, uint32_t length = 0) {
    plat::ScsiCommand c;
    c.target = 6;
    c.direction = dir;
    c.cdb_length = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), c.cdb);
    c.data = data;
    c.data_length = length;
    c.timeout_ms = 5000;
    return c;
}

// The kernel's scsi_debug host, when it is loaded: TUR, INQUIRY and a
// WRITE(10)/READ(10) round trip through the real sg driver.
std::string scsi_debug_sg_device() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/scsi_generic", ec)) {
        std::ifstream model(entry.path() / "device/model");
        std::string text;
        std::getline(model, text);
        if (text.rfind("scsi_debug", 0) == 0) return "/dev/" + entry.path().filename().string();
    }
    return {};
}

TEST(ScsiDebugHost, TurInquiryAndBlockRoundTrip) {
    if (!fs::exists("/sys/bus/pseudo/drivers/scsi_debug"))
        GTEST_SKIP() << "the kernel's scsi_debug host is not loaded (modprobe scsi_debug)";
    const std::string dev = scsi_debug_sg_device();
    if (dev.empty() || ::access(dev.c_str(), R_OK | W_OK) != 0)
        GTEST_SKIP() << "no accessible sg device of the scsi_debug host";
    ::setenv("PLATE_SCSI_SG", ("0:6=" + dev).c_str(), 1);
    auto port = plat::ScsiPort::open(0);
    ASSERT_NE(port, nullptr);
    plat::ScsiOutcome out;
    // The first command may report a unit attention; the second is ready.
    port->pass_through(command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none), out, nullptr);
    ASSERT_TRUE(
        port->pass_through(command({0, 0, 0, 0, 0, 0}, plat::ScsiDirection::none), out, nullptr));
    EXPECT_EQ(out.scsi_status, 0);
    uint8_t inq[36] = {};
    ASSERT_TRUE(port->pass_through(
        command({0x12, 0, 0, 0, 36, 0}, plat::ScsiDirection::in, inq, 36), out, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 5), "Linux");
    std::vector<uint8_t> block(512), back(512);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(port->pass_through(
        command({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, plat::ScsiDirection::out, block.data(), 512),
        out, nullptr));
    EXPECT_EQ(out.scsi_status, 0);
    ASSERT_TRUE(port->pass_through(
        command({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, plat::ScsiDirection::in, back.data(), 512), out,
        nullptr));
    EXPECT_EQ(back, block);
}

} // namespace
