// The personality module against the simulated board, driven through its
// exports as a host drives it: a small 1-bit page goes out through
// RecordData, the board's captured plate must equal it, the error record
// stays zero and a status viewer on loopback hears the engine states of the
// run. A plate whose exposure is killed on the way is reported as failed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxCommsMessage.h"
#include "KxMagic.h"
#include "StatusClient.h"
#include "StatusServer.h"
#include "platform/clock.h"
#include "platetest/board_road.h"
#include "sim_board.h"
#include "support/personality_api.h"

namespace {

using KxErrors::KxErrorT;

constexpr uint32_t kDevice0 = 0xFFFFFFFFu;

// What the host's callbacks heard (they run on the engine's threads).
struct HostRecord {
    std::mutex lock;
    std::vector<uint32_t> states; // spooler state messages (code 205)
    std::vector<std::string> progress;
    std::atomic<uint32_t> errorFlag{0};
    std::atomic<int32_t> errorCode{0};
};
HostRecord* g_Host = nullptr;

void MessageReporter(uint32_t msgClass, uint32_t code, uint32_t value, const char*, const char*) {
    if (g_Host && msgClass == 0 && code == 205) {
        std::lock_guard<std::mutex> guard(g_Host->lock);
        g_Host->states.push_back(value);
    }
}
void ProgressReporter(const char*, const char* value) {
    if (g_Host) {
        std::lock_guard<std::mutex> guard(g_Host->lock);
        g_Host->progress.push_back(value);
    }
}
void SetErrorFlag(uint32_t flag, int32_t code, const char*) {
    if (!g_Host) return;
    g_Host->errorFlag = flag;
    if (flag && code) g_Host->errorCode = code;
}
uint32_t GetErrorFlag() {
    return g_Host ? g_Host->errorFlag.load() : 0;
}
// The debug print: to the standard error stream with PERSONALITY_TEST_LOG set.
int DebugPrint(unsigned, int, const char* text) {
    if (std::getenv("PERSONALITY_TEST_LOG")) std::fputs(text, stderr);
    return 0;
}
void* Allocate(unsigned size) {
    return std::calloc(1, size);
}
int Release(void* block, unsigned) {
    std::free(block);
    return 1;
}

struct Page {
    uint32_t pixels = 1000;
    uint32_t lines = 120;
    uint32_t BytesPerLine() const { return (pixels + 7) / 8; }
    std::vector<uint8_t> Raster() const {
        std::vector<uint8_t> r(size_t{BytesPerLine()} * lines);
        for (uint32_t l = 0; l < lines; ++l)
            for (uint32_t c = 0; c < BytesPerLine(); ++c)
                r[size_t{l} * BytesPerLine() + c] = static_cast<uint8_t>(l * 13 + c * 5 + (l ^ c));
        return r;
    }
};

using platetest::CaptureRecordValue;
using platetest::FreePort;

bool ReadPbm(const std::string& path, unsigned& width, unsigned& height,
             std::vector<uint8_t>& bits) {
    std::ifstream in(path, std::ios::binary);
    std::string magic, size;
    if (!std::getline(in, magic) || !std::getline(in, size) || magic != "P4") return false;
    std::istringstream fields(size);
    if (!(fields >> width >> height)) return false;
    bits.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_Host = &host_;
        const char* tmp = std::getenv("TMPDIR");
        // This machine's engine: its data folder, and the board's
        // calibration known (the GUID of its calibrated EEPROM image).
        ASSERT_TRUE(
            platetest::WriteEngineKeys(std::string(tmp ? tmp : "/tmp") + "/engine-data", false));

        board_ = std::make_unique<SimBoard>();
        ASSERT_TRUE(board_->Up());
        for (const std::string& knob : platetest::QuickBoardKnobs())
            ASSERT_EQ(board_->Control("knob " + knob).rfind("ok", 0), 0u) << knob;
        ASSERT_TRUE(board_->WaitReady());
        capture_ = board_->Dir() + "/plate.pbm";
        ASSERT_EQ(board_->Control("capture " + capture_).rfind("ok", 0), 0u);
        ASSERT_TRUE(api_.Load("setterdrive.dll")) << api_.module.error();
    }

    void TearDown() override {
        stop_ = true;
        for (std::thread& t : helpers_)
            if (t.joinable()) t.join();
        if (api_.deinit) {
            PERSONALITY_ERROR_ST e;
            EXPECT_EQ(api_.deinit(kDevice0, &e), 0);
        }
        board_.reset();
        g_Host = nullptr;
    }

    // The host's start-up: callbacks, the child-error event, reporters,
    // hardware defaults, initialisation, status server and configuration;
    // then, with `waitReady`, the engine's cold start.
    void StartPersonality(uint16_t port, bool waitReady = true) {
        PERSONALITY_ERROR_ST e;
        ASSERT_EQ(api_.registerCallbacks(kDevice0, nullptr, &DebugPrint, &e), 0);
        PERS_CMD_EVENT_ST event{&childError_};
        ASSERT_EQ(api_.serialCmd(kDevice0, kPersCmdChildErrorEvent, &event, &e), 0);
        PERS_CMD_REPORTERS_ST reporters{&MessageReporter, &ProgressReporter, &SetErrorFlag,
                                        &GetErrorFlag};
        ASSERT_EQ(api_.serialCmd(kDevice0, kPersCmdSetReporters, &reporters, &e), 0);
        PERS_CMD_HARDWARE_ST hardware{0, 0, 0};
        ASSERT_EQ(api_.serialCmd(kDevice0, kPersCmdHardwareDefaults, &hardware, &e), 0);
        ASSERT_EQ(api_.init(kDevice0, std::getenv("PERSONALITY_TEST_LOG") ? 99 : 0, &e), 0)
            << Word(e, 0) << " / " << Word(e, 4);
        EXPECT_TRUE(AllZero(e));
        PERS_CMD_PORT_ST server{port};
        ASSERT_EQ(api_.serialCmd(kDevice0, kPersCmdStartStatusServer, &server, &e), 0);
        CONFIGURE_INFO_ST config{};
        std::strcpy(config.setterName, "ZaD");
        config.debugLevel = std::getenv("PERSONALITY_TEST_LOG") ? 99 : 0;
        // The host's debug print stays hooked after the configuration.
        config.debugCallback = &DebugPrint;
        ASSERT_EQ(api_.configure(kDevice0, &config, sizeof(config), &e), 0);
        if (!waitReady) return;
        // The engine's cold start runs on; the operator waits for it before
        // opening the cover to lay a plate.
        bool ready = false;
        for (int i = 0; i < 6000 && !ready; ++i) {
            {
                std::lock_guard<std::mutex> guard(host_.lock);
                ready =
                    std::find(host_.states.begin(), host_.states.end(), 0u) != host_.states.end();
            }
            if (!ready) plat::sleep_ms(10);
        }
        ASSERT_TRUE(ready) << "the engine never reported ready";
    }

    // Plays the operator: lays a plate when the engine asks for one (state
    // 24), holding the vacuum switch long enough for the register's polling
    // on the fast clock, and takes it off when asked (state 25), with the
    // cover open long enough for the engine to release the vacuum.
    void Operator() {
        helpers_.emplace_back([this] {
            if (!WaitForState(platetest::kEngineWantsPlate, 0)) return;
            for (const std::string& line : platetest::OperatorLines(platetest::kEngineWantsPlate))
                board_->Control(line);
            std::size_t seen = 0;
            {
                std::lock_guard<std::mutex> guard(host_.lock);
                seen = host_.states.size();
            }
            if (!WaitForState(platetest::kEngineUnloadsPlate, seen)) return;
            for (const std::string& line : platetest::OperatorLines(platetest::kEngineUnloadsPlate))
                board_->Control(line);
        });
    }

    // Waits (until the test ends) for a state heard after the first `from`.
    bool WaitForState(uint32_t state, std::size_t from) {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> guard(host_.lock);
                for (std::size_t i = from; i < host_.states.size(); ++i)
                    if (host_.states[i] == state) return true;
            }
            plat::sleep_ms(20);
        }
        return false;
    }

    int32_t StartRecord(const Page& page) {
        PLATE_INFO_ST plate{};
        plate.version = kPlateInfoVersion;
        plate.plateThicknessMM = 0.2;
        plate.fastScanSizeMM = 500.0;
        plate.slowScanSizeMM = 400.0;
        plate.extraScrubMM = 2.0;
        plate.laserPowerPercent = 100.0;
        plate.IgnoreUnknownLimits = 1; // the calibrated engine's bar 0 is not calibrated
        PERS_CMD_PLATE_ST cmd{&plate, sizeof(plate)};
        PERSONALITY_ERROR_ST e;
        if (const int32_t r = api_.serialCmd(kDevice0, kPersCmdPlateInfo, &cmd, &e)) return r;
        RECORD_INFO_ST info{};
        info.pixelsPerLine = page.pixels;
        info.lines = page.lines;
        info.samplesPerPixel = 1;
        info.bitsPerSample = 1;
        info.bytesPerLine = page.BytesPerLine();
        info.imageSize = page.BytesPerLine() * page.lines;
        info.xResNumerator = info.yResNumerator = 2540000;
        info.xResDenominator = info.yResDenominator = 1000;
        info.topMargin = 10;
        info.bottomMargin = 12;
        info.leftMargin = 160;
        info.rightMargin = 64;
        std::strcpy(info.imageFileName, "page.tif");
        std::strcpy(info.displayName, "Page");
        std::strcpy(info.lowResPath, "low/page.tif");
        const int32_t r = api_.initRecord(kDevice0, &info, &e);
        if (r != 0) ADD_FAILURE() << "InitialiseRecord: " << Word(e, 0) << " / " << Word(e, 4);
        return r;
    }

    // Sends the raster in blocks from a transfer buffer of the module's
    // provider; `beforeBlock` runs before each block. The first failure, its
    // record in `failed`.
    int32_t SendRaster(const Page& page, PERSONALITY_ERROR_ST& failed,
                       const std::function<void(size_t)>& beforeBlock = {}) {
        constexpr uint32_t kBlock = 4096;
        PERSONALITY_ERROR_ST e;
        PERS_CMD_OPEN_PROVIDER_ST open{&Allocate, &Release, nullptr};
        if (const int32_t r = api_.serialCmd(kDevice0, kPersCmdOpenBufferProvider, &open, &e))
            return r;
        PERS_CMD_ALLOCATE_ST alloc{open.provider, kBlock, nullptr};
        int32_t result = api_.serialCmd(kDevice0, kPersCmdAllocateBuffer, &alloc, &e);
        const std::vector<uint8_t> raster = page.Raster();
        plat::Event done(true, false);
        for (size_t at = 0, n = 0; result == 0 && at < raster.size(); ++n) {
            if (beforeBlock) beforeBlock(n);
            const uint32_t length =
                static_cast<uint32_t>(std::min<size_t>(kBlock, raster.size() - at));
            std::memcpy(alloc.buffer, raster.data() + at, length);
            RECORD_DATA_ST data{static_cast<uint8_t*>(alloc.buffer), length, {}};
            done.reset();
            data.overlapped.event = &done;
            result = api_.recordData(kDevice0, &data, 0, &failed);
            if (result != 0) break;
            EXPECT_TRUE(AllZero(failed));
            for (int tries = 0; tries < 3000; ++tries) {
                result = api_.recordComplete(kDevice0, &data, &failed);
                if (result != 7) break;
                plat::sleep_ms(10);
            }
            at += length;
        }
        PERS_CMD_FREE_ST freeCmd{open.provider, alloc.buffer, kBlock};
        (void)api_.serialCmd(kDevice0, kPersCmdFreeBuffer, &freeCmd, &e);
        PERS_CMD_CLOSE_PROVIDER_ST close{open.provider};
        (void)api_.serialCmd(kDevice0, kPersCmdCloseBufferProvider, &close, &e);
        return result;
    }

    HostRecord host_;
    plat::Event childError_{true, false};
    PersonalityApi api_;
    std::unique_ptr<SimBoard> board_;
    std::string capture_;
    std::vector<std::thread> helpers_;
    std::atomic<bool> stop_{false};
};

TEST_F(BoardTest, ExposesAPageThatTheBoardCapturesBitForBit) {
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    StartPersonality(port);
    if (HasFatalFailure()) return;

    // A viewer on loopback, greeted first.
    StatusClientC viewer;
    bool connected = false;
    for (int i = 0; i < 500 && !(connected = viewer.Connect(port)); ++i)
        plat::sleep_ms(10); // the server's thread starts listening
    ASSERT_TRUE(connected);
    KxCommMsgC msg(true);
    ASSERT_EQ(viewer.Next(msg, 10000), 0);
    EXPECT_EQ(msg.m_Code, 194);
    EXPECT_STREQ(msg.GetMessageString(), "CKxStatusServer");

    const Page page;
    Operator();
    PERSONALITY_ERROR_ST e;
    ASSERT_EQ(StartRecord(page), 0);
    // The traverse on the real-time clock, so that the progress reads see
    // each quarter of the page.
    ASSERT_TRUE(board_->Knob("speed", "1"));
    Poison(e);
    ASSERT_EQ(SendRaster(page, e), 0) << Word(e, 0) << " / " << Word(e, 4);
    Poison(e);
    ASSERT_EQ(api_.deinitRecord(kDevice0, &e), 0) << Word(e, 0) << " / " << Word(e, 4);
    EXPECT_TRUE(AllZero(e));
    EXPECT_FALSE(childError_.is_set());
    EXPECT_EQ(host_.errorFlag.load(), 0u);

    // The plate carries the page inside its margins, bit for bit.
    const std::string rec = capture_ + ".txt";
    EXPECT_EQ(CaptureRecordValue(rec, "end"), "ended");
    EXPECT_EQ(CaptureRecordValue(rec, "underrun_lines"), "0");
    EXPECT_EQ(CaptureRecordValue(rec, "image_lines"), std::to_string(page.lines));
    unsigned width = 0, height = 0;
    std::vector<uint8_t> bits;
    ASSERT_TRUE(ReadPbm(capture_, width, height, bits));
    const unsigned left = std::stoul(CaptureRecordValue(rec, "left_margin_bytes"));
    const unsigned right = std::stoul(CaptureRecordValue(rec, "right_margin_bytes"));
    const unsigned top = std::stoul(CaptureRecordValue(rec, "top_margin_lines"));
    const unsigned rowBytes = left + page.BytesPerLine() + right;
    ASSERT_EQ(size_t{rowBytes} * height, bits.size());
    const std::vector<uint8_t> raster = page.Raster();
    std::vector<uint8_t> image;
    for (uint32_t l = 0; l < page.lines; ++l) {
        const auto row = bits.begin() + static_cast<std::ptrdiff_t>((top + l) * rowBytes + left);
        image.insert(image.end(), row, row + page.BytesPerLine());
    }
    EXPECT_TRUE(image == raster);

    // The viewer heard the engine states of the run, exposing included.
    std::vector<int32_t> states;
    while (viewer.Next(msg, 500) == 0)
        if (msg.m_Code == CKxStatusServer::kEngineStateCode) states.push_back(msg.m_Val);
    EXPECT_NE(std::find(states.begin(), states.end(), 11), states.end())
        << ::testing::PrintToString(states);
    EXPECT_NE(std::find(states.begin(), states.end(), 15), states.end())
        << ::testing::PrintToString(states);
    std::lock_guard<std::mutex> guard(host_.lock);
    EXPECT_FALSE(host_.progress.empty());
}

// The spinner stalls during the exposure: RecordData answers 6 with outer
// code 33329 and the engine's error (spinner stalled) carried, the first
// error is kept for the host, a normal stop fails with it, and the record can
// be aborted.
TEST_F(BoardTest, AKilledExposureFailsTheNextBlockWithItsError) {
    StartPersonality(FreePort());
    if (HasFatalFailure()) return;
    Page page;
    page.lines = 2000;
    Operator();
    ASSERT_EQ(StartRecord(page), 0);
    ASSERT_TRUE(board_->Knob("speed", "1"));
    PERSONALITY_ERROR_ST e;
    Poison(e);
    // The spinner stalls after the first blocks: the engine stops the
    // exposure, and no later block may be taken as written.
    const int32_t r = SendRaster(page, e, [&](size_t block) {
        if (block == 2) board_->Knob("spinner_stall", "1");
        if (block > 2) plat::sleep_ms(50);
    });
    board_->Knob("spinner_stall", "0");
    EXPECT_EQ(r, 6);
    EXPECT_EQ(Word(e, 0), 33329);
    EXPECT_NE(Word(e, 4), 0) << "the engine's error is carried";
    EXPECT_TRUE(childError_.is_set());
    EXPECT_NE(host_.errorFlag.load(), 0u);

    // The host asks for the first error.
    PERSONALITY_ERROR_ST stored;
    Poison(stored);
    EXPECT_EQ(api_.getRecordError(kDevice0, &stored), 0);
    EXPECT_EQ(Word(stored, 0), 33336);
    EXPECT_NE(Word(stored, 4), 0);
    // A normal stop does not end the failed record as a good one: it fails
    // (outer code 33331) with the exposure's error carried, or, when it came
    // before the engine had ended the failed run (a busy machine), with its
    // own failure to see the page's video complete. The record can still be
    // aborted.
    PERSONALITY_ERROR_ST stop;
    Poison(stop);
    EXPECT_NE(api_.deinitRecord(kDevice0, &stop), 0);
    EXPECT_EQ(Word(stop, 0), 33331);
    const int32_t inner = Word(stop, 4);
    EXPECT_TRUE(inner == Word(stored, 4) ||
                inner == int32_t(KxErrors::e_KxExposer_JobVideoDidNotComplete))
        << inner;
    PERSONALITY_ERROR_ST abort;
    (void)api_.abortRecord(kDevice0, &abort);
}

// The cover is open while the engine's cold start runs, so the start waits
// for the operator to close it; the host closes down meanwhile (the imager
// quits). DeinitPersonality returns with the cover still open, and lets the
// board go: the module starts on it again once the cover is closed.
TEST_F(BoardTest, ClosingDownReturnsWhileAnOpenCoverHoldsTheEngineStart) {
    constexpr uint32_t kEngineWaitsForCover = 23;
    ASSERT_TRUE(board_->Knob("cover_closed", "0"));
    StartPersonality(FreePort(), false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForState(kEngineWaitsForCover, 0));

    PERSONALITY_ERROR_ST e;
    Poison(e);
    EXPECT_EQ(api_.deinit(kDevice0, &e), 0);
    EXPECT_TRUE(AllZero(e));
    EXPECT_EQ(host_.errorCode.load(), 0) << "the close-down reported no engine error";
    const unsigned inputs = static_cast<unsigned>(std::stoul(board_->Get("io.inputs")));
    EXPECT_EQ(inputs & 0x80u, 0u) << "the cover was never closed";
    ASSERT_TRUE(board_->Knob("cover_closed", "1"));
    StartPersonality(FreePort());
}

} // namespace
