// The imager's data plane in one process: the threaded image reader, the
// block geometry of a job and the preload buffer log.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "BufferLog.h"
#include "Imager.h"
#include "KxDBContext.h"
#include "ThreadedReader.h"
#include "imager_test_support.h"
#include "platetest/temp.h"
#include "platform/named.h"
#include "platform/process.h"

using namespace imagertest;

// A read of the image held here blocks until it is let go: a file that stops
// giving data. Every other image reads through the library.
namespace {
struct HeldReadT {
    std::mutex lock;
    std::condition_variable changed;
    KxImageT image = nullptr;
    bool inside = false;
} held;
} // namespace

extern "C" int32_t KxImageRead(KxImageT image, void* buffer, uint32_t length, uint32_t* bytesRead) {
    using ReadFn = int32_t (*)(KxImageT, void*, uint32_t, uint32_t*);
    static const auto real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "KxImageRead"));
    {
        std::unique_lock<std::mutex> guard(held.lock);
        if (image && image == held.image) {
            held.inside = true;
            held.changed.notify_all();
            held.changed.wait(guard, [&] { return held.image != image; });
            held.inside = false;
        }
    }
    return real(image, buffer, length, bytesRead);
}

namespace {

// An open image of the test page and a reader configuration over it.
struct ReaderFixture : ::testing::Test {
    void Open(const TiffLayout& s) {
        layout = s;
        path = tmp.file("page.tif");
        WriteTiff(path, layout);
        image = KxImageCreate(nullptr, nullptr);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(KxImageOpen(image, path.c_str(), KX_IMAGE_READ, KX_IMAGE_TIFF, 0), 0);
        config.slotCount = 3;
        config.priority = 0;
        config.bytesPerLine = (layout.width + 7) / 8;
        config.slotSize = config.bytesPerLine * 5;
        config.logContext = &g.process;
        config.imagePath = path.c_str();
        config.image = image;
    }
    void TearDown() override {
        (void)ThreadedKxImageReaderStop();
        EXPECT_TRUE(ThreadedKxImageReaderWaitIdle(kReaderStopWaitMs));
        if (image) KxImageCloseHandle(image);
    }
    // Reads everything in requests of `chunk` bytes.
    std::string ReadAll(uint32_t chunk) {
        std::string out;
        std::vector<uint8_t> buffer(chunk);
        for (;;) {
            uint32_t got = 0;
            EXPECT_EQ(ThreadedKxImageRead(buffer.data(), chunk, &got), 0);
            out.append(reinterpret_cast<char*>(buffer.data()), got);
            if (got < chunk) return out;
        }
    }
    platetest::TempDir tmp{"reader"};
    TiffLayout layout;
    std::string path;
    KxImageT image = nullptr;
    FrConfigT config;
};

} // namespace

TEST_F(ReaderFixture, DeliversTheImageWhateverTheRequestSizes) {
    TiffLayout s;
    s.width = 64;
    s.lines = 37; // slots of 5 lines: the last slot is short
    Open(s);
    for (uint32_t chunk : {1u, 7u, 40u, 64u, 1000u}) {
        ASSERT_EQ(KxImageResetImage(image), 0);
        ASSERT_EQ(ThreadedKxImageReaderStart(&config), 0) << chunk;
        EXPECT_EQ(ReadAll(chunk), Raster(s)) << chunk;
        // The end was reached: a further read gives nothing, successfully.
        uint8_t byte = 0;
        uint32_t got = 1;
        EXPECT_EQ(ThreadedKxImageRead(&byte, 1, &got), 0);
        EXPECT_EQ(got, 0u);
        // The stopper releases the reader on its own thread.
        EXPECT_EQ(ThreadedKxImageReaderStop(), 0);
        ASSERT_TRUE(ThreadedKxImageReaderWaitIdle(kReaderStopWaitMs));
        EXPECT_EQ(config.running, 0);
        EXPECT_EQ(config.stopping, 0);
        EXPECT_EQ(config.stopper, nullptr);
    }
}

TEST_F(ReaderFixture, ThePaddingMaskIsOredIntoTheLastByteOfEveryLine) {
    TiffLayout s;
    s.width = 60; // 8 bytes a line
    s.lines = 12;
    Open(s);
    config.paddingMask = 1;
    ASSERT_EQ(ThreadedKxImageReaderStart(&config), 0);
    const std::string got = ReadAll(1000);
    std::string want = Raster(s);
    for (std::size_t end = 8; end <= want.size(); end += 8)
        want[end - 1] = static_cast<char>(want[end - 1] | 1);
    EXPECT_EQ(got, want);
}

// Slots shorter than a line (a line longer than a transfer block) hold no
// line end counted from their start: the mask is ORed nowhere, and nothing
// is written past the bytes read into a slot (the last slot ends the
// reader's buffers). The raster check refuses such an image when its lines
// take pad bits.
TEST_F(ReaderFixture, WithSlotsShorterThanALineTheMaskTouchesNothing) {
    TiffLayout s;
    s.width = 100; // 13 bytes a line, 4 pad bits
    s.lines = 9;
    Open(s);
    config.slotSize = 8;
    config.paddingMask = 0x0F;
    ASSERT_EQ(ThreadedKxImageReaderStart(&config), 0);
    EXPECT_EQ(ReadAll(8), Raster(s));
}

TEST_F(ReaderFixture, RefusesAConfigurationOutsideItsLimits) {
    Open(TiffLayout{});
    struct Case {
        uint32_t slots, size;
        int32_t priority;
        int32_t result;
    } cases[] = {{21, 100, 0, 1004}, {0, 100, 0, 1004},  {3, 0, 0, 1004},
                 {3, 100, 3, 1005},  {3, 100, -3, 1005}, {3, 100, 15, 0}};
    for (const Case& c : cases) {
        config.slotCount = c.slots;
        config.slotSize = c.size;
        config.priority = c.priority;
        EXPECT_EQ(ThreadedKxImageReaderStart(&config), c.result) << c.slots << " " << c.priority;
        (void)ThreadedKxImageReaderStop();
        ASSERT_TRUE(ThreadedKxImageReaderWaitIdle(kReaderStopWaitMs));
    }
    EXPECT_EQ(ThreadedKxImageReaderStart(nullptr), 123);
    config.imagePath = "";
    config.slotCount = 3;
    config.slotSize = 100;
    config.priority = 0;
    EXPECT_EQ(ThreadedKxImageReaderStart(&config), 1000);
    // The path is only named: the reader reads the image already open,
    // whatever folder the path names.
    const std::string elsewhere = tmp.path() + "/no-such-folder/page.tif";
    config.imagePath = elsewhere.c_str();
    EXPECT_EQ(ThreadedKxImageReaderStart(&config), 0);
}

TEST_F(ReaderFixture, AReadAfterTheStopFailsInsteadOfWaiting) {
    TiffLayout s;
    s.width = 64;
    s.lines = 200;
    Open(s);
    config.slotCount = 1;
    ASSERT_EQ(ThreadedKxImageReaderStart(&config), 0);
    uint8_t buffer[8];
    uint32_t got = 0;
    ASSERT_EQ(ThreadedKxImageRead(buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(ThreadedKxImageReaderStop(), 0);
    ASSERT_TRUE(ThreadedKxImageReaderWaitIdle(kReaderStopWaitMs));
    EXPECT_EQ(ThreadedKxImageRead(buffer, sizeof buffer, &got), 1010);
}

// A preload that finds the last reader being stopped waits for the stop, and
// a user abort ends that wait even while the reader is held in a read that
// does not return. The preload runs as a block's completion runs it, holding
// the general lock, and the abort comes as the listener sends it, taking that
// lock first (its cancel of the other jobs): the wait lets the lock go.
TEST_F(ReaderFixture, AnAbortEndsAPreloadWaitingForAReaderHeldInARead) {
    TiffLayout s;
    s.width = 64;
    s.lines = 40;
    Open(s);
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.image = image;
    }
    JobEntryT first, second;
    // The throughput logs that the block geometry opened for both jobs.
    struct CloseLogs {
        JobEntryT *a, *b;
        ~CloseLogs() {
            CloseBufferLog(a);
            CloseBufferLog(b);
        }
    } closeLogs{&first, &second};
    for (JobEntryT* job : {&first, &second}) {
        std::snprintf(job->imagePath, sizeof job->imagePath, "%s", path.c_str());
        job->info.pixelsPerLine = s.width;
        job->info.lines = s.lines;
        job->info.bytesPerLine = (s.width + 7) / 8;
        job->info.imageSize = job->info.bytesPerLine * s.lines;
        SetBlock(job);
        job->preloadAllowed = 1;
    }
    first.image = image;
    // The first job starts the reader, which is held in its first read; the
    // reader is then stopped (the stop waits for the read), and the first
    // job's preload, waiting for that read, ends with the reader's error.
    auto firstPreload =
        std::async(std::launch::async, [&] { return PreloadImageBuffers(&first, false); });
    bool inside = false;
    {
        std::unique_lock<std::mutex> guard(held.lock);
        inside = held.changed.wait_for(guard, std::chrono::seconds(60), [] { return held.inside; });
    }
    ASSERT_TRUE(inside) << "the reader never began its first read";
    EXPECT_EQ(ThreadedKxImageReaderStop(), 0);
    const bool firstEnded =
        firstPreload.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!firstEnded) {
        // Let the read go so that the preload can end before the test does.
        std::lock_guard<std::mutex> guard(held.lock);
        held.image = nullptr;
        held.changed.notify_all();
    }
    ASSERT_TRUE(firstEnded) << "the first preload still waits for the stopped reader";
    EXPECT_EQ(firstPreload.get(), 1010);
    g.abortSet = 0;
    SetGeneralLock(plat::SharedSemaphore::create(
        "imager_dataplane_Lock_" + std::to_string(plat::current_process_id()), 1, 1));
    struct DropLock {
        ~DropLock() { SetGeneralLock(nullptr); }
    } dropLock;
    std::promise<void> locked;
    auto preload = std::async(std::launch::async, [&] {
        GetLock();
        locked.set_value();
        const int32_t r = PreloadImageBuffers(&second, false);
        ReleaseLock();
        return r;
    });
    locked.get_future().wait();
    // The abort reaches the waiting preload; the held read is let go only
    // after the preload has ended (or after a bound far past any step).
    auto abort = std::async(std::launch::async, [] {
        GetLock();
        g.abortSet = 1;
        ReleaseLock();
    });
    const bool aborted = abort.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!aborted) g.abortSet = 1; // the lock was never let go: end the preload all the same
    const bool ended = preload.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(aborted) << "the abort waits for the general lock that the preload holds";
    // The aborted job's image is closed: the close is left to the stop, which
    // closes it once the held read has returned.
    auto close = std::async(std::launch::async, [&] { CloseTargetFile(&first.image); });
    const bool closed = close.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.image = nullptr;
        held.changed.notify_all();
    }
    EXPECT_TRUE(ended) << "the preload still waits for the held reader";
    EXPECT_TRUE(closed) << "the close still waits for the held reader";
    close.get();
    EXPECT_EQ(first.image, nullptr);
    image = nullptr; // closed by the stop
    EXPECT_TRUE(ThreadedKxImageReaderWaitIdle(kReaderStopWaitMs));
    EXPECT_EQ(preload.get(), 0);
    abort.get();
    EXPECT_EQ(second.preloadInfoSet, 0);
    EXPECT_EQ(second.blocksLoaded, 0u);
    g.abortSet = 0;
}

// Close-down does not wait for ever on a reader held in a read that does not
// return: after its bound the job's image is left to the stop, which closes
// it once the read has ended.
TEST_F(ReaderFixture, CloseDownEndsWhileTheReaderIsHeldInARead) {
    TiffLayout s;
    s.width = 64;
    s.lines = 40;
    Open(s);
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.image = image;
    }
    JobEntryT job;
    job.image = image;
    g.pool[0] = &job;
    struct Restore {
        uint32_t wait = g.readerCloseDownWaitMs;
        ~Restore() {
            g.readerCloseDownWaitMs = wait;
            g.pool[0] = nullptr;
        }
    } restore;
    g.readerCloseDownWaitMs = 50;
    ASSERT_EQ(ThreadedKxImageReaderStart(&config), 0);
    bool inside = false;
    {
        std::unique_lock<std::mutex> guard(held.lock);
        inside = held.changed.wait_for(guard, std::chrono::seconds(30), [] { return held.inside; });
    }
    ASSERT_TRUE(inside) << "the reader never reached its first read";
    auto closeDown = std::async(std::launch::async, [] { CloseDevice(); });
    const bool ended = closeDown.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.image = nullptr;
        held.changed.notify_all();
    }
    EXPECT_TRUE(ended) << "close-down still waits for the held reader";
    closeDown.get();
    // The stop closes the image: neither the entry nor the fixture does.
    EXPECT_EQ(job.image, nullptr);
    image = nullptr;
    EXPECT_TRUE(ThreadedKxImageReaderWaitIdle(kReaderStopWaitMs));
}

// ------------------------------------------------------------ block geometry

struct GeometryCase {
    uint32_t width, lines, maxXfer;
    int32_t packLastByte;
    uint32_t blockSize, blockCount, padding, mask;
};

class BlockGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(BlockGeometry, SplitsTheImageIntoBlocksOfWholeLines) {
    const GeometryCase& c = GetParam();
    const uint32_t saved = g.process.control.maxXferSize;
    g.process.control.maxXferSize = c.maxXfer;
    JobEntryT job;
    job.info.pixelsPerLine = c.width;
    job.info.lines = c.lines;
    job.info.bytesPerLine = (c.width + 7) / 8;
    job.info.imageSize = job.info.bytesPerLine * c.lines;
    job.control.packLastByte = c.packLastByte;
    SetBlock(&job);
    SetPaddingMask(&job);
    g.process.control.maxXferSize = saved;
    EXPECT_EQ(job.blockSize, c.blockSize);
    EXPECT_EQ(job.blockCount, c.blockCount);
    EXPECT_EQ(job.lastBlockPadding, c.padding);
    EXPECT_EQ(job.paddingMask, c.mask);
    // Every block, padded, fits the transfer buffer.
    const uint32_t last = job.info.imageSize - (job.blockCount - 1) * job.blockSize;
    EXPECT_LE(last + job.lastBlockPadding, std::max(c.maxXfer, job.blockSize));
    // A last block shorter than its block size is padded to a multiple of 4
    // bytes; blocks that fill the image exactly are sent as they are.
    if (uint64_t(job.blockCount) * job.blockSize > job.info.imageSize) {
        EXPECT_EQ((last + job.lastBlockPadding) % 4 == 0 || job.info.bytesPerLine % 4 == 0, true);
    }
    // The job's throughput log is made with its geometry, for the blocks
    // that the ring holds of it at once.
    ASSERT_NE(job.bufferLog, nullptr);
    EXPECT_EQ(job.bufferLog->transferBlocks,
              std::min(job.blockCount, g.process.control.maxXferBlocks));
    CloseBufferLog(&job);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockGeometry,
                         ::testing::Values(
                             // One block holding the whole image, padded to four lines.
                             GeometryCase{1001, 10, 1 << 20, 1, 1 << 20, 1, 2 * 126, 127},
                             // Lines of a multiple of 4 bytes need no padding.
                             GeometryCase{1024, 10, 1 << 20, 0, 1 << 20, 1, 0, 0},
                             // Blocks of 32 lines; the last of 4 lines needs none.
                             GeometryCase{1001, 100, 4096, 0, 4032, 4, 0, 0},
                             // The last block of 5 lines gets 3 more.
                             GeometryCase{1001, 101, 4096, 0, 4032, 4, 3 * 126, 0},
                             // A buffer of fewer than four lines: blocks of whole lines.
                             GeometryCase{8000, 10, 2048, 0, 2000, 5, 0, 0},
                             // A buffer exactly the image's size: one block, no padding.
                             GeometryCase{1001, 7, 882, 0, 882, 1, 0, 0},
                             // A single block whose padding would overflow its buffer is split.
                             GeometryCase{1001, 7, 900, 0, 504, 2, 126, 0},
                             // A line longer than the buffer: blocks of the buffer's size,
                             // the last one short and not padded (it holds no whole line).
                             GeometryCase{8400, 10, 1024, 0, 1024, 11, 0, 0},
                             // A line exactly the buffer's size: a line a block.
                             GeometryCase{8192, 3, 1024, 0, 1024, 3, 0, 0}));

// A line longer than a transfer block is streamed in blocks of the block's
// size; only where its last byte takes the padding mask (PackLastByte, a
// width that is not a whole number of bytes) is it refused as a bad file,
// whatever the size checking says.
TEST(RasterCheckLimits, ALineLongerThanATransferBlockIsRefusedOnlyWhereItsPadBitsAreSet) {
    struct Case {
        uint32_t width;
        int32_t packLastByte;
        int32_t result;
    } const cases[] = {
        {8 * 1025 + 1, 1, 2003},
        {8 * 1025 + 1, 0, 0},
        {8 * 1025, 1, 0},
    };
    platetest::TempDir tmp("wide");
    const uint32_t saved = g.process.control.maxXferSize;
    g.process.control.maxXferSize = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " pixels, PackLastByte " << c.packLastByte);
        const std::string image = tmp.file("wide" + std::to_string(c.width) + ".tif");
        TiffLayout layout;
        layout.width = c.width;
        layout.lines = 4;
        WriteTiff(image, layout);
        JobEntryT entry;
        std::snprintf(entry.imagePath, sizeof entry.imagePath, "%s", image.c_str());
        entry.control.ignoreSizeChecking = 1;
        entry.control.packLastByte = c.packLastByte;
        EXPECT_EQ(Read_TIFF_Header(&entry), c.result);
        if (c.result) {
            // A bad file, not the window's size: the size checking is off.
            EXPECT_EQ(entry.recorded.code, 2003);
            EXPECT_STREQ(entry.recorded.string,
                         "A line of the image that takes pad bits is longer than a transfer "
                         "block.");
            EXPECT_EQ(entry.image, nullptr);
        } else {
            EXPECT_EQ(entry.recorded.stored, 0);
            EXPECT_EQ(entry.blockSize, 1024u);
            CloseTargetFile(&entry.image);
        }
        CloseBufferLog(&entry);
    }
    g.process.control.maxXferSize = saved;
}

// ------------------------------------------------------------ buffer log

TEST(BufferLog, KeepsCapacityLessOneEntriesAndCountsEveryAddition) {
    JobEntryT job;
    job.blockCount = 2; // room for 2 x 14 - 1 entries
    ASSERT_EQ(OpenBufferLog(&job, 2), 1);
    for (int i = 0; i < 29; ++i)
        AddBufferLogEntry(&job, i % 2, kBufFilling + i % 3, 0, 0);
    ASSERT_NE(job.bufferLog, nullptr);
    EXPECT_EQ(job.bufferLog->capacity, 28u);
    EXPECT_EQ(job.bufferLog->added, 29u);
    EXPECT_EQ(job.bufferLog->next, 27u);
    DumpBufferLogs(&job, 0);
    CloseBufferLog(&job);
    EXPECT_EQ(job.bufferLog, nullptr);
    // A closed log takes nothing.
    AddBufferLogEntry(&job, 0, kBufFull, 0, 0);
    DumpBufferLogs(&job, 0);
}

TEST(BufferLog, CapacityFollowsTheBlockCountOfALargeImage) {
    // 14 entries a block also for an image of many blocks.
    JobEntryT job;
    job.blockCount = 300000;
    ASSERT_EQ(OpenBufferLog(&job, 20), 1);
    ASSERT_NE(job.bufferLog, nullptr);
    EXPECT_EQ(job.bufferLog->capacity, 4200000u);
    CloseBufferLog(&job);
}

// The dump's counters: a counter that falls below zero is shown as 0 from
// then on, whatever the later changes.
TEST(BufferLog, ACounterThatFallsBelowZeroIsShownAsZeroFromThenOn) {
    platetest::TempDir tmp("dump");
    KxDBInitialise(10, "imager", "", KxDBFileHook, nullptr, nullptr, nullptr);
    JobEntryT job;
    job.logId = KxDBOpenContext();
    KxDBSetContextFolder(job.logId, tmp.path().c_str());
    KxDBSetContextLogName(job.logId, "dump");
    KxDBSetContextLevel(job.logId, 10);
    KxDBRegisterContextCallbacks(job.logId, KxDBFileHook, nullptr, nullptr, nullptr);
    job.blockCount = 2;
    ASSERT_EQ(OpenBufferLog(&job, 2), 1);
    AddBufferLogEntry(&job, 0, kBufFull, 0, 0);    // filling 0 -> -1
    AddBufferLogEntry(&job, 1, kBufFilling, 0, 0); // empty 1, filling back to 0
    AddBufferLogEntry(&job, 0, kBufFilling, 0, 0); // empty 0, filling 1
    DumpBufferLogs(&job, 0);
    CloseBufferLog(&job);
    KxDBCloseContext(job.logId);
    KxDBDeinitialise();

    std::string log;
    for (const auto& f : std::filesystem::recursive_directory_iterator(tmp.path()))
        if (f.path().filename() == "dump.log") log = Read(f.path().string());
    ASSERT_FALSE(log.empty());
    for (const char* line : {"\t00\t2\t0\t1\t0\tFull     \tTime Taken = ",
                             "\t01\t1\t0\t1\t0\tFilling  \r\n", "\t00\t0\t0\t1\t0\tFilling  \r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}
