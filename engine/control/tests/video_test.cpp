// The video DMA device against the simulated board: a small page with
// margins on all sides streamed through Write in blocks, the pre-load and
// job-complete reports, the captured raster, the black hole, an underrun, a
// page that never ends and an abandoned page; and the buffer provider.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "BrakkaVideo.h"
#include "BrakkaVideoMemoryBufferProvider.h"
#include "Spinner.h"
#include "optics_fixture.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

// The page: 2000 pixels in lines of 252 bytes (2 stripped), 300 lines, top
// and bottom margins of 10 and 12 lines, 64 pixels of right margin, and a
// bed 2224 pixels wide at 2540 dpi, which leaves 160 pixels (20 bytes) of
// left margin; 5 lines before the image start.
constexpr uint32_t kPixels = 2000, kBytesPerLine = 252, kLines = 300;
constexpr int32_t kTop = 10, kBottom = 12, kRight = 64;
// The left margin is 160 / 8 = 20 bytes. The right one is 64 / 8 = 8 plus one more byte that the
// device adds, and the image is 2000 / 8 = 250 of the 252 bytes in a line.
constexpr uint32_t kLeftBytes = 20, kRightBytes = 9, kImageBytes = 250;
// The raster of 75600 bytes goes out as nine full blocks and a last one of 1872 bytes.
constexpr uint32_t kBlock = 8192;

CtPDMAVideoDeviceC::ZaDExposeDataC MakePage(bool marginColour) {
    CtPDMAVideoDeviceC::ZaDExposeDataC data;
    data.SetDefaults();
    data.m_nPixelCount = kPixels;
    data.m_nBytesPerLine = kBytesPerLine;
    data.m_nLineCount = kLines;
    data.m_nSizeImageBytes = uint64_t{kBytesPerLine} * kLines;
    data.m_nTopMargin = kTop;
    data.m_nBottomMargin = kBottom;
    data.m_nLeftMargin = 160;
    data.m_nRightMargin = kRight;
    data.m_bStripBytes = 1;
    data.m_bMarginColor = marginColour ? 1 : 0;
    auto& p = data.GetPrivateData();
    // At 2540 dpi a millimetre is 100 pixels: 22.24 mm are 2224 pixels, less 2000 of image and 64
    // of right margin leaves 160. The 0.05 mm below become 5 lines.
    p.m_BedWidthMM = 22.24;
    p.m_RHSLimitToImageStartMM = 0.05;
    return data;
}

uint8_t RasterByte(uint32_t line, uint32_t column) {
    if (column >= kImageBytes) return 0xAA; // stripped
    return static_cast<uint8_t>(line * 31 + column * 7 + (line ^ column));
}

std::vector<uint8_t> Raster() {
    std::vector<uint8_t> raster(size_t{kBytesPerLine} * kLines);
    for (uint32_t line = 0; line < kLines; ++line)
        for (uint32_t column = 0; column < kBytesPerLine; ++column)
            raster[size_t{line} * kBytesPerLine + column] = RasterByte(line, column);
    return raster;
}

// What the plate should carry: margin lines and margin bytes in the margin
// colour around the image bytes of each line.
std::vector<uint8_t> ExpectedPlate(bool marginColour) {
    // A white or black margin is a whole byte of ones or zeros, because the plate holds eight
    // pixels to a byte.
    const uint8_t margin = marginColour ? 0xFF : 0x00;
    // 20 + 250 + 9 = 279 bytes in each of the 10 + 300 + 12 = 322 rows.
    const uint32_t width = kLeftBytes + kImageBytes + kRightBytes;
    std::vector<uint8_t> plate;
    for (int32_t i = 0; i < kTop; ++i)
        plate.insert(plate.end(), width, margin);
    for (uint32_t line = 0; line < kLines; ++line) {
        plate.insert(plate.end(), kLeftBytes, margin);
        for (uint32_t column = 0; column < kImageBytes; ++column)
            plate.push_back(RasterByte(line, column));
        plate.insert(plate.end(), kRightBytes, margin);
    }
    for (int32_t i = 0; i < kBottom; ++i)
        plate.insert(plate.end(), width, margin);
    return plate;
}

// A P4 file: its width, height and rows.
bool ReadPbm(const std::string& path, unsigned& width, unsigned& height,
             std::vector<uint8_t>& bits) {
    // Expects the magic and the size each on a line of its own, with the rows directly after.
    // Returns false for a missing file, which the black-hole case relies on.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string magic;
    std::getline(in, magic);
    std::string size;
    std::getline(in, size);
    std::istringstream fields(size);
    if (magic != "P4" || !(fields >> width >> height)) return false;
    // Stream-buffer iterators take every byte as it is; formatted reading would skip those that
    // look like white space.
    bits.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Returns the value of the first line that starts with the key and an equals sign, or an empty
// string if the file or key is absent, so a caller can poll before the record is written.
// Including the equals sign keeps a key from matching a longer one that begins the same way.
std::string RecordValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// The exposer's side of the device: it starts the video when the pre-load
// is complete and reads the progress from inside both reports (calling back
// into the device on the timer thread, with the device's lock held).
struct ExposerLike : KxDMAVideoDeviceC::DMAPreloadListenerC,
                     KxDMAVideoDeviceC::JobCompleteListenerC {
    explicit ExposerLike(BrakkaVideoC& video, bool stopInPreload = false)
        : device(video), stopInPreload(stopInPreload) {}

    KxErrorT PreLoadComplete(KxErrorT result) override {
        preloadResult = result;
        // Taken before StartVideo, so it is the amount written at the moment of the pre-load
        // report.
        bytesAtPreload = device.GetBytesWritten();
        device.StartVideo();
        double progress = -1;
        device.GetDMAProgress(&progress, 0);
        // Asks for the page's end while the report is still running, for the test where the
        // listener itself ends the page.
        if (stopInPreload) device.StopDMA(0);
        // The count is raised before the event is set, so a test that wakes on the event finds it,
        // and the values above, up to date.
        ++preloadCalls;
        preloadDone.set();
        return KxErrors::e_NoError;
    }
    KxErrorT JobComplete(KxErrorT result) override {
        jobResult = result;
        unsigned lines = 0;
        // If the line count can't be read, linesAtEnd stays 0 and the test's comparison fails.
        if (device.GetDMALineCount(&lines) == 0) linesAtEnd = lines;
        ++jobCalls;
        jobDone.set();
        return KxErrors::e_NoError;
    }

    BrakkaVideoC& device;
    bool stopInPreload;
    // Atomic because the reports arrive on the device's timer thread while the test reads from its
    // own.
    std::atomic<int> preloadCalls{0}, jobCalls{0};
    std::atomic<KxErrorT> preloadResult{KxErrors::e_NoError}, jobResult{KxErrors::e_NoError};
    std::atomic<uint64_t> bytesAtPreload{0};
    std::atomic<unsigned> linesAtEnd{0};
    plat::Event preloadDone{true, false}, jobDone{true, false};
};

class VideoTest : public OpticsBoardTest {
protected:
    // Brings up board, capture, spinner and video device, in that order. Each test adds its own
    // knobs and must check HasFatalFailure afterwards, since a failed ASSERT in here returns from
    // this method only.
    void Start(std::vector<std::string> knobs = {}) {
        knobs.push_back("spinner_spinup_ms=50");
        StartBoard(knobs);
        if (HasFatalFailure()) return;
        capture = board->Dir() + "/plate.pbm";
        ASSERT_EQ(board->Control("capture " + capture).rfind("ok", 0), 0u);
        // The spinner at its slow speed: 200 lines a second.
        SpinnerCommandAndStatusPageT spin{};
        SpinnerC::InsertScaleFactor(spin, SpinnerC::kSlowScaleFactor);
        ASSERT_EQ(usb->SetSpinnerCommandAndStatusPage(spin), 0);
        video = std::make_unique<BrakkaVideoC>(*usb);
        ASSERT_EQ(video->GetState(), BrakkaVideoC::fsm_Ready);
    }
    void TearDown() override {
        // The writer uses the video device, the transport and this fixture, so it is stopped and
        // joined before any of them goes. This also covers a test that failed early: destroying a
        // thread that is still joinable would end the program.
        stopWriter = true;
        if (writer.joinable()) writer.join();
        video.reset();
        OpticsBoardTest::TearDown();
    }

    // Streams the raster through Write in blocks on a thread of its own.
    void StreamRaster() {
        writer = std::thread([this] {
            BrakkaVideoMemoryBufferProviderC provider(nullptr, nullptr);
            void* buffer = nullptr;
            if (provider.AllocateBuffer(buffer, kBlock) != 0) return;
            const std::vector<uint8_t> raster = Raster();
            plat::Event done(true, false);
            plat::Completion completion;
            completion.event = &done;
            size_t at = 0;
            while (at < raster.size() && !stopWriter) {
                // The last block is shorter: 75600 - 73728 = 1872 bytes.
                const uint32_t length =
                    static_cast<uint32_t>(std::min<size_t>(kBlock, raster.size() - at));
                std::memcpy(buffer, raster.data() + at, length);
                uint32_t written = 0;
                KxErrorT rc = video->Write(buffer, length, &written, &completion);
                // The code 997, compared with bit 29 masked out, means that the transfer is still
                // under way and that its end will be signalled through the completion's event.
                if ((static_cast<uint32_t>(rc) & ~0x20000000u) == 997) {
                    // Waits in slices of 100 ms so that a stop from TearDown is noticed even if
                    // the transfer never ends.
                    while (!stopWriter && plat::wait(done, 100) != plat::kWaitObject0) {
                    }
                    if (stopWriter) {
                        // The buffer outlives the transfer: cancel it and
                        // wait for its end before the buffer goes.
                        usb->CancelIo();
                        plat::wait(done, 5000);
                        break;
                    }
                    // For a pending transfer the final result and byte count are known only now;
                    // they replace what Write gave.
                    rc = video->GetOverlappedResult(&completion, written);
                }
                if (rc != 0) {
                    writeError = rc;
                    break;
                }
                // Moves on by what was really taken and not by the block length, so a short
                // transfer continues at the right byte.
                at += written;
                streamed += written;
            }
            provider.FreeBuffer(buffer, kBlock);
            // Set after an error as well, so a test that needs a complete stream must also look at
            // writeError and streamed.
            writerDone.set();
        });
    }
    // Tells the board to begin the page; the tests do this once the pre-load has been reported.
    void Arm() {
        ArmVideoPageT arm{};
        arm.b[0] = 1;
        ASSERT_EQ(usb->SetArmVideoPage(arm), 0);
    }

    std::string capture;
    std::unique_ptr<BrakkaVideoC> video;
    std::thread writer;
    // Written by one thread and read by another, as are the two values below.
    std::atomic<bool> stopWriter{false};
    std::atomic<uint64_t> streamed{0};
    std::atomic<KxErrorT> writeError{KxErrors::e_NoError};
    plat::Event writerDone{true, false};
};

// 252 x 300 = 75600 bytes, counted with the stripped bytes, since those are written to the device
// too.
const uint64_t kRasterBytes = uint64_t{kBytesPerLine} * kLines;

struct PageCase {
    const char* name;
    bool blackHole;
    bool smallFifo; // pre-load on a FIFO more than half full
};

class VideoPageTest : public VideoTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(VideoPageTest, PageRunsAndEndsWithItsReports) {
    const PageCase& c = GetParam();
    // Half of a 16384-byte FIFO is 8192 bytes, far less than the raster, so the pre-load must
    // complete while the writer is still busy. With the default FIFO the whole raster has to be
    // written first.
    Start(c.smallFifo ? std::vector<std::string>{"fifo_size=16384"} : std::vector<std::string>{});
    if (HasFatalFailure()) return;
    ExposerLike exposer(*video);
    EXPECT_EQ(video->SetBlackHole(c.blackHole ? 1 : 0), 0);
    CtPDMAVideoDeviceC::ZaDExposeDataC page = MakePage(true);
    // One object serves as both listeners. The watchdog waits for the pre-load from here on,
    // before a single byte has been written.
    ASSERT_EQ(video->SetExposeData(nullptr, page, &exposer, &exposer, 60000, 20000), 0);
    EXPECT_EQ(video->GetWatchDogState(), BrakkaVideoC::wds_WaitingForPreload);
    EXPECT_EQ(board->Get("video.register.7"), "2");  // strip bytes
    EXPECT_EQ(board->Get("video.register.4"), "20"); // left margin bytes
    EXPECT_EQ(board->Get("video.register.6"), "9");  // right margin bytes
    EXPECT_EQ(board->Get("video.register.0"), "5");  // pre-image lines

    StreamRaster();
    ASSERT_EQ(plat::wait(exposer.preloadDone, 20000), plat::kWaitObject0);
    EXPECT_EQ(exposer.preloadResult.load(), 0);
    if (c.smallFifo && !c.blackHole) {
        // The FIFO filled past half before the whole image was written.
        EXPECT_LT(exposer.bytesAtPreload.load(), kRasterBytes);
    } else {
        EXPECT_EQ(exposer.bytesAtPreload.load(), kRasterBytes);
    }
    Arm();
    // The writer can finish only as the board takes the data, so with the small FIFO this wait has
    // to come after arming.
    ASSERT_EQ(plat::wait(writerDone, 30000), plat::kWaitObject0);
    EXPECT_EQ(writeError.load(), 0);
    EXPECT_EQ(streamed.load(), kRasterBytes);
    EXPECT_EQ(video->GetBytesWritten(), kRasterBytes);

    // StopDMA(0) says that no more data will come and lets the page run out; the end is then
    // reported to the job-complete listener. StopDMA(1) would abandon the page.
    ASSERT_EQ(video->StopDMA(0), 0);
    ASSERT_EQ(plat::wait(exposer.jobDone, 30000), plat::kWaitObject0);
    EXPECT_EQ(exposer.jobResult.load(), 0);
    // Margin lines count too: 10 + 300 + 12 = 322.
    EXPECT_EQ(exposer.linesAtEnd.load(), unsigned(kTop + kLines + kBottom));
    double progress = 0;
    EXPECT_EQ(video->GetDMAProgress(&progress, 1), 0);
    EXPECT_DOUBLE_EQ(progress, 100.0);
    EXPECT_EQ(video->GetWatchDogState(), BrakkaVideoC::wds_Idle);

    // The board writes its record on its own time, which may be after the job-complete report, so
    // it is polled.
    ASSERT_TRUE(WaitUntil([&] { return RecordValue(capture + ".txt", "end") == "ended"; }));
    EXPECT_EQ(RecordValue(capture + ".txt", "mode"), c.blackHole ? "black_hole" : "video");
    EXPECT_EQ(RecordValue(capture + ".txt", "lines_output"), "322");
    EXPECT_EQ(RecordValue(capture + ".txt", "underrun_lines"), "0");
    unsigned width = 0, height = 0;
    std::vector<uint8_t> bits;
    // In the black hole all lines are put out and counted but none is captured, so there must be
    // no picture file.
    if (c.blackHole) {
        EXPECT_EQ(RecordValue(capture + ".txt", "captured"), "0");
        EXPECT_FALSE(ReadPbm(capture, width, height, bits));
    } else {
        ASSERT_TRUE(ReadPbm(capture, width, height, bits));
        // The width is in pixels: 8 x 279 = 2232.
        EXPECT_EQ(width, 8 * (kLeftBytes + kImageBytes + kRightBytes));
        EXPECT_EQ(height, unsigned(kTop + kLines + kBottom));
        EXPECT_TRUE(bits == ExpectedPlate(true)) << "the plate differs from the streamed raster";
    }
    // Gives a repeated report time to arrive before the counts are checked.
    plat::sleep_ms(300);
    EXPECT_EQ(exposer.preloadCalls.load(), 1);
    EXPECT_EQ(exposer.jobCalls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Pages, VideoPageTest,
                         ::testing::Values(PageCase{"Video", false, false},
                                           PageCase{"VideoSmallFifo", false, true},
                                           PageCase{"BlackHole", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoTest, UnderrunReachesTheJobCompleteListener) {
    Start({"video_underrun=50"});
    if (HasFatalFailure()) return;
    ExposerLike exposer(*video);
    CtPDMAVideoDeviceC::ZaDExposeDataC page = MakePage(false);
    ASSERT_EQ(video->SetExposeData(nullptr, page, &exposer, &exposer, 60000, 20000), 0);
    StreamRaster();
    ASSERT_EQ(plat::wait(exposer.preloadDone, 20000), plat::kWaitObject0);
    Arm();
    ASSERT_EQ(plat::wait(writerDone, 30000), plat::kWaitObject0);
    ASSERT_EQ(video->StopDMA(0), 0);
    ASSERT_EQ(plat::wait(exposer.jobDone, 30000), plat::kWaitObject0);
    // StopDMA itself still succeeds; the underrun arrives as the result of the job, code 149.
    EXPECT_EQ(exposer.jobResult.load(), static_cast<KxErrorT>(149));
    EXPECT_EQ(exposer.jobCalls.load(), 1);
}

TEST_F(VideoTest, PageThatNeverEndsTimesOut) {
    Start({"video_never_ends=1"});
    if (HasFatalFailure()) return;
    ExposerLike exposer(*video);
    CtPDMAVideoDeviceC::ZaDExposeDataC page = MakePage(false);
    // The last argument limits the wait for the page's end. At 200 lines a second the 322 lines
    // take about 1.6 s, far more than 300 ms, so StopDMA must not be called while they are still
    // running.
    ASSERT_EQ(video->SetExposeData(nullptr, page, &exposer, &exposer, 60000, 300), 0);
    StreamRaster();
    ASSERT_EQ(plat::wait(exposer.preloadDone, 20000), plat::kWaitObject0);
    Arm();
    ASSERT_EQ(plat::wait(writerDone, 30000), plat::kWaitObject0);
    // Wait until the board has put out every line, so that only the missing
    // page end is left.
    ASSERT_TRUE(WaitFor("video.phase", "hanging", 20000));
    ASSERT_EQ(video->StopDMA(0), 0);
    ASSERT_EQ(plat::wait(exposer.jobDone, 30000), plat::kWaitObject0);
    EXPECT_EQ(exposer.jobResult.load(), KxErrors::e_Video_JobCompleteTimedOut);
    // After the time-out the page can still be abandoned without an error.
    EXPECT_EQ(video->StopDMA(1), 0);
}

TEST_F(VideoTest, AbandonedPageReportsNothingAndResetsTheVideo) {
    Start();
    if (HasFatalFailure()) return;
    ExposerLike exposer(*video);
    CtPDMAVideoDeviceC::ZaDExposeDataC page = MakePage(false);
    ASSERT_EQ(video->SetExposeData(nullptr, page, &exposer, &exposer, 60000, 20000), 0);
    StreamRaster();
    ASSERT_EQ(plat::wait(exposer.preloadDone, 20000), plat::kWaitObject0);
    Arm();
    // Makes sure the page is given up in the middle of the image and not before its first line.
    ASSERT_TRUE(WaitFor("video.phase", "image", 20000));
    ASSERT_EQ(video->StopDMA(1), 0);
    EXPECT_EQ(video->GetWatchDogState(), BrakkaVideoC::wds_Idle);
    ASSERT_TRUE(WaitUntil([&] { return RecordValue(capture + ".txt", "end") == "abandoned"; }));
    EXPECT_EQ(board->Get("video.phase"), "idle");
    EXPECT_EQ(board->Get("fifo.run"), "0");
    // Long enough for a late job-complete report to show itself; the pre-load report from before
    // stays the only one.
    plat::sleep_ms(1500);
    EXPECT_EQ(exposer.jobCalls.load(), 0);
    EXPECT_EQ(exposer.preloadCalls.load(), 1);
}

TEST_F(VideoTest, AbandonBeforeThePreloadSilencesBothListeners) {
    Start({"fifo_size=16384"});
    if (HasFatalFailure()) return;
    ExposerLike exposer(*video);
    CtPDMAVideoDeviceC::ZaDExposeDataC page = MakePage(false);
    ASSERT_EQ(video->SetExposeData(nullptr, page, &exposer, &exposer, 60000, 20000), 0);
    // Nothing has been written yet, so the pre-load is still open when the page is dropped.
    ASSERT_EQ(video->StopDMA(1), 0);
    // Everything written now would complete the pre-load of a page that no
    // longer exists.
    StreamRaster();
    // The writer is not waited for, as nothing promises that the data is taken now; TearDown stops
    // it.
    plat::sleep_ms(500);
    EXPECT_EQ(exposer.preloadCalls.load(), 0);
    EXPECT_EQ(exposer.jobCalls.load(), 0);
}

TEST_F(VideoTest, ListenerThatEndsThePageFromItsReportStillHearsTheEnd) {
    // The listener calls StopDMA(0) from inside the pre-load report, on the
    // timer thread with the device's lock held, while another thread keeps
    // asking the device for its progress and status.
    Start();
    if (HasFatalFailure()) return;
    ExposerLike exposer(*video, true);
    CtPDMAVideoDeviceC::ZaDExposeDataC page = MakePage(false);
    ASSERT_EQ(video->SetExposeData(nullptr, page, &exposer, &exposer, 60000, 20000), 0);
    std::atomic<bool> stop{false};
    // Competes for the device all through the page, so that a deadlock between the report and
    // these calls would show as a missing event.
    std::thread asker([&] {
        while (!stop) {
            double progress;
            video->GetDMAProgress(&progress, 0);
            video->GetStatus(0, nullptr);
            plat::sleep_ms(5);
        }
    });
    StreamRaster();
    // The outcomes are kept and asserted only after the asker is joined. An ASSERT that returned
    // before that would destroy a running thread and end the program.
    const bool preloaded = plat::wait(exposer.preloadDone, 20000) == plat::kWaitObject0;
    if (preloaded) Arm();
    const bool ended = plat::wait(exposer.jobDone, 30000) == plat::kWaitObject0;
    stop = true;
    asker.join();
    ASSERT_TRUE(preloaded);
    ASSERT_TRUE(ended);
    EXPECT_EQ(exposer.jobResult.load(), 0);
    EXPECT_EQ(exposer.linesAtEnd.load(), unsigned(kTop + kLines + kBottom));
}

TEST(VideoGeometry, ImageOffsetMovesIntoTheSectorOffset) {
    MachineTransformC transform(BrakkaVideoC::m_SupportedResolutions,
                                BrakkaVideoC::m_SupportedResolutions, 2);
    CtPDMAVideoDeviceC::ZaDExposeDataC data = MakePage(false);
    data.m_nRightMargin = 16;
    // Bed 2000 + 16 + (8 x 10 + 3) pixels: an image offset of 8q + 3.
    data.GetPrivateData().m_BedWidthMM = (2000 + 16 + 83) / 100.0;
    data.GetPrivateData().m_Offset = 5;
    BrakkaVideoC::GeometryT g = BrakkaVideoC::ComputeGeometry(transform, data);
    EXPECT_EQ(g.leftMarginBytes, 10u);
    // The 3 odd pixels are added to the offset: 5 + 3 = 8, which still stays in the sector offset.
    EXPECT_EQ(g.sectorOffset, 8u);
    EXPECT_EQ(g.rightMarginBytes, 3u);
    data.GetPrivateData().m_Offset = 9;
    g = BrakkaVideoC::ComputeGeometry(transform, data);
    // Here 9 + 3 = 12 is too much for the sector offset, so 8 pixels move over as one more margin
    // byte, giving 11 bytes and 4 pixels.
    EXPECT_EQ(g.leftMarginBytes, 11u);
    EXPECT_EQ(g.sectorOffset, 4u);
    data.m_nRightMargin = 0;
    // The right margin is its whole bytes plus one: 16 pixels gave 3 above, and no margin at all
    // still gives 1.
    EXPECT_EQ(BrakkaVideoC::ComputeGeometry(transform, data).rightMarginBytes, 1u);
}

TEST(VideoBuffers, ProviderHeadersAndForeignBuffers) {
    // Static so that the release lambda can count without a capture.
    static int released = 0;
    auto allocate = [](unsigned size) -> void* { return ::operator new(size); };
    auto release = [](void* block, unsigned) -> int {
        ++released;
        ::operator delete(block);
        return 1;
    };
    BrakkaVideoMemoryBufferProviderC provider(allocate, release);
    void* buffer = nullptr;
    ASSERT_EQ(provider.AllocateBuffer(buffer, 100), 0);
    ASSERT_NE(buffer, nullptr);
    // The provider hands out a pointer 50 bytes into its block. The header in front starts with
    // the magic, followed at byte 8 by the size, of which 100 fits in one byte.
    const uint8_t* header = static_cast<uint8_t*>(buffer) - 50;
    uint64_t magic = 0;
    std::memcpy(&magic, header, 8);
    EXPECT_EQ(magic, BrakkaUsbC::GetVideoMemoryBufferMagic());
    EXPECT_EQ(header[8], 100);

    void* none = nullptr;
    EXPECT_EQ(provider.FreeBuffer(none, 100), 0);
    // Another size: refused, the pointer is forgotten, nothing released.
    void* copy = buffer;
    // Called on a copy because a refused pointer is set to null too; the original is still needed
    // for the proper release below.
    EXPECT_EQ(provider.FreeBuffer(copy, 99), KxErrors::e_Video_BadBufferPointer);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(provider.FreeBuffer(buffer, 100), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(released, 1);

    BrakkaVideoMemoryBufferProviderC failing([](unsigned) -> void* { return nullptr; }, release);
    // An allocator that returns null becomes an error code, so the caller need not test the
    // pointer.
    EXPECT_EQ(failing.AllocateBuffer(buffer, 10), KxErrors::e_MemoryAllocationFailed);
}

} // namespace
