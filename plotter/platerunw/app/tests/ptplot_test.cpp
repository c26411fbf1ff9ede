#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "ptrun.h"
#include "ptrun_engine.h"
#include "ptrun_home.h"
#include "ptscsi.h"
#include "ptrun_fakes.h"
#include "ptscsi_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using ptruntest::FakeArea;

constexpr uint16_t kParent = 1;
constexpr uint16_t kOwn = 21;

class PlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ptruntest::MakeHome("plot_home");
        old_cwd_ = fs::current_path();
        fs::current_path(home_);
        setenv("PLOTDATADIR", home_.c_str(), 1);
        PtResetConfig();
        // The log lines read back are written at level 1, and the engine
        // error a run reports is the driver's last one: neither may come
        // from whatever ran before.
        kxsup::KxDBSetLevel(1);
        ptSetEngineError(0);
        ASSERT_TRUE(ptOpenMemory());
        ASSERT_EQ(bInstrumentInitProc(0, "PlaterunCounters", nullptr, 8), 1);
        ASSERT_EQ(VdOpenComms(kParent), 0u);
        PtGlobalKill().reset();
        ptScsiSetKillEvent(&PtGlobalKill());
        ptruntest::ShortenDriverWaits();
        prun::PlotWaits pw;
        pw.carriage_ms = 200;
        prun::SetPlotWaits(pw);
        prun::ptInitRunParams(&params_);
        params_.own_id = kOwn;
        params_.parent_id = kParent;
        ptruntest::InstallFakeEngine(&waits_, &wait_result_);
    }
    void TearDown() override {
        EndComms();
        SetCommsIds(0, 0);
        ptScsiClose();
        VdCloseComms();
        ptScsiSetKillEvent(nullptr);
        PtGlobalKill().reset();
        prun::ptEngineHooks() = prun::EngineHooks{};
        prun::ptPlotHooks() = prun::PlotHooks{};
        ptScsiSetWaits(PtScsiWaits{});
        PtInstrumentClose();
        ptCloseMemory();
        fs::current_path(old_cwd_);
        PtResetConfig();
        unsetenv("PLOTDATADIR");
    }
    bool attach(const std::string& name, const std::vector<std::string>& knobs) {
        if (!engine_.start(name, knobs)) return false;
        EXPECT_EQ(StartComms(kOwn, kParent), 0u);
        EXPECT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
        return true;
    }
    Lines messages() { return ptruntest::ParentMessages(); }
    std::vector<uint8_t> capture(int n) {
        const std::string text = engine_.read("capture." + std::to_string(n));
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    Lines writes() {
        Lines out;
        for (const std::string& cdb : engine_.cdbs())
            if (cdb.rfind("2A", 0) == 0) out.push_back(cdb);
        return out;
    }

    fs::path home_, old_cwd_;
    prun::RunParams params_;
    std::vector<int> waits_;
    uint32_t wait_result_ = 0;
    ptruntest::EngineProcess engine_;
    pttest::LogCapture log_;
};

TEST_F(PlotTest, OneAreaReachesTheEngineWhole) {
    if (!attach("one_area", {"autoloader=0", "max_transfer=1048576", "max_pages=257"}))
        GTEST_SKIP() << "no stand-in engine";
    FakeArea area("img.tif");
    uint32_t engine_error = 1;
    EXPECT_EQ(prun::runPlot({&area}, params_, &engine_error), 0u);
    EXPECT_EQ(engine_error, 0u);
    const Lines expected_writes = {"2A 00 00 00 00 01 00 01 E9 00"};
    EXPECT_EQ(writes(), expected_writes);
    std::vector<uint8_t> expected = FakeArea::expected();
    expected.resize(489 * 512, 0);
    EXPECT_EQ(capture(1), expected);
    EXPECT_EQ(engine_.capture_field(1, "bits49"), std::to_string(0xF3));
    const Lines m = messages();
    const Lines expected_status = {"0;131;22;0;;img.tif", "0;133;22;0;;img.tif"};
    EXPECT_EQ(ptruntest::WithoutProgress(m), expected_status);
    EXPECT_TRUE(waits_.empty());
}

// Two buffers of 64 KiB take turns, so the last one held earlier data; the
// bytes of the last WRITE past the end of the data are zeros.
TEST_F(PlotTest, LastWriteIsPaddedWithZeros) {
    if (!attach("padding", {"autoloader=0", "max_transfer=1048576", "max_pages=257"}))
        GTEST_SKIP() << "no stand-in engine";
    params_.buffer_size = 64 * 1024;
    params_.buffer_count = 2;
    FakeArea area("img.tif");
    EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 0u);
    // 250000 bytes: three whole buffers, then 53392 bytes in 105 blocks.
    const Lines expected_writes = {"2A 00 00 00 00 01 00 00 80 00", "2A 00 00 00 00 01 00 00 80 00",
                                   "2A 00 00 00 00 01 00 00 80 00",
                                   "2A 00 00 00 00 01 00 00 69 00"};
    EXPECT_EQ(writes(), expected_writes);
    std::vector<uint8_t> expected = FakeArea::expected();
    expected.resize(3 * 65536 + 105 * 512, 0);
    const std::vector<uint8_t> captured = capture(1);
    ASSERT_EQ(captured.size(), expected.size());
    EXPECT_EQ(captured, expected);
}

TEST_F(PlotTest, AutoloaderWaitsAndJobStartOrder) {
    // The stand-in's loader is on line: mode 39 before the expose (a new
    // plate), mode 1 after it.
    struct Case {
        bool after_wait;
        uint32_t wait_result;
        Lines expected;
        std::vector<int> waits;
    } cases[] = {
        {false, 0, {"0;131;22;0;;img.tif", "0;133;22;0;;img.tif"}, {39, 1}},
        {true, 0, {"0;131;22;0;;img.tif", "0;133;22;0;;img.tif"}, {39, 1}},
        // A cassette change asked for: no job start, the run ends well.
        {true, 2044, {}, {39}},
    };
    if (!attach("autoloader", {})) GTEST_SKIP() << "no stand-in engine";
    int exposed = 0;
    for (const Case& c : cases) {
        waits_.clear();
        wait_result_ = c.wait_result;
        params_.flags = c.after_wait ? uint32_t{prun::kRunAutoChangeQueue} : 0u;
        FakeArea area("img.tif");
        EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 0u);
        EXPECT_EQ(ptruntest::WithoutProgress(messages()), c.expected)
            << c.after_wait << c.wait_result;
        EXPECT_EQ(waits_, c.waits);
        if (c.wait_result == 0) {
            EXPECT_EQ(engine_.capture_field(++exposed, "bits49"), std::to_string(0xF1));
        }
    }
    EXPECT_TRUE(log_.has("runPlot INFO: "));
}

// Without an autoloading plate handler nothing is waited for: the job start
// goes out before the expose, and with -AUTOCHANGEQUEUE not at all.
TEST_F(PlotTest, WithoutAnAutoloaderAutoChangeQueueSendsNoJobStart) {
    struct Case {
        bool after_wait;
        Lines expected;
    } cases[] = {
        {false, {"0;131;22;0;;img.tif", "0;133;22;0;;img.tif"}},
        {true, {}},
    };
    if (!attach("no_autoloader", {"autoloader=0"})) GTEST_SKIP() << "no stand-in engine";
    int exposed = 0;
    for (const Case& c : cases) {
        params_.flags = c.after_wait ? uint32_t{prun::kRunAutoChangeQueue} : 0u;
        FakeArea area("img.tif");
        EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 0u) << c.after_wait;
        EXPECT_EQ(ptruntest::WithoutProgress(messages()), c.expected) << c.after_wait;
        EXPECT_TRUE(waits_.empty());
        EXPECT_EQ(engine_.capture_field(++exposed, "bits49"), std::to_string(0xF3));
    }
}

TEST_F(PlotTest, AbortFromTheParentEndsTheRun) {
    if (!attach("abort", {"autoloader=0"})) GTEST_SKIP() << "no stand-in engine";
    params_.buffer_size = 64 * 1024;
    params_.buffer_count = 2;
    FakeArea area("img.tif");
    area.gate_after = 2 * 64 * 1024;
    std::thread parent([this, &area] {
        // Once the data flows (the job has started), the parent asks for the
        // abort.
        EXPECT_TRUE(engine_.wait_for_record("cdb=2A"));
        char text[256];
        KxCreateMessage(3, 5, kParent, 0, "", "", text, sizeof text);
        VdSendMessage(text, 1000, kOwn);
        plat::wait(PtGlobalKill(), 60000);
        area.gate.set();
    });
    // The sender's wait for a full buffer ends at the kill: no buffer, 20.
    EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 20u);
    parent.join();
    EXPECT_NE(log_.lines().find("GetFullPlotBuffer - failed\r\n"), std::string::npos);
    const Lines s = ptruntest::WithoutProgress(messages());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], "0;131;22;0;;img.tif");
    EXPECT_EQ(s[1], std::string("1;20;22;0;") + KxErrToStr(static_cast<KxErrors::KxErrorT>(20)) +
                        ";img.tif");
    // The engine is free for the release.
    EXPECT_EQ(ptScsiRelease(), 0u);
}

TEST_F(PlotTest, EngineErrorOnAWriteEndsTheArea) {
    if (!attach("vendor_sense", {"autoloader=0", "vendor_sense_write=3", "error_code=4711"}))
        GTEST_SKIP() << "no stand-in engine";
    params_.buffer_size = 64 * 1024;
    FakeArea area("img.tif");
    uint32_t engine_error = 0;
    EXPECT_EQ(prun::runPlot({&area}, params_, &engine_error), 2024u);
    EXPECT_EQ(engine_error, 4711u);
    const Lines s = ptruntest::WithoutProgress(messages());
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1], std::string("1;2024;22;0;") +
                        KxErrToStr(static_cast<KxErrors::KxErrorT>(2024)) + ";img.tif");
}

// The engine's state cannot be read after the area: the run fails with the
// read's code, although the autoloader could still be read. One buffer, so
// every read while the data go out comes after the only write; the reads
// succeed until one has seen the carriage stand still.
TEST_F(PlotTest, AFailedStateReadAfterTheAreaIsTheResult) {
    if (!attach("state_read", {"autoloader=0", "max_transfer=1048576", "max_pages=257"}))
        GTEST_SKIP() << "no stand-in engine";
    auto read = prun::ptPlotHooks().read_state;
    std::atomic<bool> stopped{false};
    prun::ptPlotHooks().read_state = [read, &stopped](uint8_t* status, uint32_t* position) {
        if (stopped) return 2024u;
        const uint32_t e = read(status, position);
        stopped = e == 0 && (*status & 0x20) == 0;
        return e;
    };
    FakeArea area("img.tif");
    EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 2024u);
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(PlotTest, SecondAreaFailureKeepsTheFirstAndDeletesItsOutput) {
    // The first area takes four writes of 64 KiB buffers.
    if (!attach("two_areas", {"autoloader=0", "vendor_sense_write=6"}))
        GTEST_SKIP() << "no stand-in engine";
    params_.buffer_size = 64 * 1024;
    FakeArea first("a.tif"), second("b.tif");
    first.output = second.output = true;
    EXPECT_EQ(prun::runPlot({&first, &second}, params_, nullptr), 2024u);
    EXPECT_FALSE(first.deleted);
    EXPECT_TRUE(second.deleted);
    EXPECT_EQ(first.written, FakeArea::expected());
    const std::vector<uint8_t> one = capture(1);
    const std::vector<uint8_t> data = FakeArea::expected();
    ASSERT_GE(one.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), one.begin()));
}

TEST_F(PlotTest, NoEngineWritesTheOutputOnly) {
    params_.flags = prun::kRunNoScsi;
    FakeArea area("img.tif");
    area.output = true;
    EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 0u);
    EXPECT_EQ(area.written, FakeArea::expected());
    EXPECT_FALSE(ptScsiIsOpen());
    EXPECT_TRUE(waits_.empty());
}

// The output file's write failure names the file and the system's reason,
// and ends the area with the write's code.
TEST_F(PlotTest, AFailedOutputWriteNamesTheFileAndTheReason) {
    params_.flags = prun::kRunNoScsi;
    FakeArea area("img.tif");
    area.output = true;
    area.output_error = 29;
    EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 29u);
    std::string reason;
    ASSERT_TRUE(plat::error_message(plat::kErrDiskFull, reason));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    EXPECT_TRUE(log_.has(
        "plotSingleExpose ERROR: writing to file: img.tif.out, Error: 112 (0x70) " + reason))
        << log_.lines();
    EXPECT_TRUE(log_.has("plotSingleExpose ptScsiSend - failed")) << log_.lines();
    EXPECT_TRUE(area.deleted);
}

TEST_F(PlotTest, ChecksumIsTheSumOfTheSentBytes) {
    params_.flags = prun::kRunNoScsi | prun::kRunChecksum;
    FakeArea area("img.tif");
    EXPECT_EQ(prun::runPlot({&area}, params_, nullptr), 0u);
    uint32_t sum = 0;
    for (uint8_t b : FakeArea::expected())
        sum += b;
    EXPECT_EQ(prun::PlotChecksum(), sum);
}

TEST_F(PlotTest, NothingToOutput) {
    EXPECT_EQ(prun::runPlot({}, params_, nullptr), 2020u);
}

} // namespace
