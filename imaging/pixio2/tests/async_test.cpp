// Queued reads on the image's reader thread: completion in order, trimming,
// cancellation, closing with requests queued, and synchronous reads waiting
// for the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "image.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "support/test_support.h"

using namespace pixio2_test;

namespace {

constexpr uint32_t kRead = PIXIO2_MODE_READ;

struct Request {
    plat::Event event{true, false};
    plat::Completion completion;
    Bytes buffer;
    explicit Request(uint32_t size) : buffer(size) { completion.event = &event; }
};

// A raw bitmap of `lines` lines of 32 bytes whose bytes count up.
std::string RawFile(const TempDir& dir, uint32_t lines) {
    Bytes data(32 * lines);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    WriteFile(dir.file("a.mem"), data);
    return dir.file("a.mem");
}

// A TIFF large enough that one request for all of it takes a while.
std::string BigTiff(const TempDir& dir) {
    const std::string name = dir.file("big.tif");
    Image image;
    EXPECT_EQ(PixIO2OpenA(image, name.c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_TIFF), 0);
    EXPECT_EQ(PixIO2SetWidthPixels(image, 4000), 0);
    EXPECT_EQ(PixIO2SetHeightPixels(image, 6000), 0);
    EXPECT_EQ(PixIO2SetBitsPerSample(image, 8), 0);
    EXPECT_EQ(PixIO2SetResolutionDPI(image, 300, 300), 0);
    for (uint32_t y = 0; y < 6000; ++y)
        EXPECT_EQ(PixIO2WriteLine(image, PatternLine(y, 0, 4000).data()), 0);
    EXPECT_EQ(PixIO2Close(image), 0);
    return name;
}

TEST(Async, RequestsCompleteInOrderFromTheQueuedPositions) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, RawFile(dir, 100).c_str(), kRead, 0), 0);
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(std::make_unique<Request>(1000));
        ASSERT_EQ(
            PixIO2ReadEx(image, requests.back()->buffer.data(), 1000, &requests.back()->completion),
            0);
    }
    EXPECT_EQ(PixIO2Tell(image), 3000u) << "callers see the queue position";
    for (int i = 0; i < 3; ++i) {
        uint32_t bytes = 0;
        EXPECT_EQ(PixIO2GetOverlappedResult(image, &requests[i]->completion, &bytes, 1), 0);
        EXPECT_EQ(bytes, 1000u);
        for (int k = 0; k < 1000; k += 97)
            EXPECT_EQ(requests[i]->buffer[k], (i * 1000 + k) % 251) << i;
    }
    // A request beyond what is left is trimmed to it.
    Request last(1000);
    ASSERT_EQ(PixIO2ReadEx(image, last.buffer.data(), 1000, &last.completion), 0);
    uint32_t bytes = 0;
    EXPECT_EQ(PixIO2GetOverlappedResult(image, &last.completion, &bytes, 1), 0);
    EXPECT_EQ(bytes, 200u);
    EXPECT_EQ(PixIO2Tell(image), 3200u);
}

TEST(Async, RefusesWhatCannotBeQueued) {
    TempDir dir;
    Image image;
    Request request(10);
    EXPECT_EQ(PixIO2ReadEx(image, request.buffer.data(), 10, &request.completion),
              PIXIO2_E_NOT_OPEN_FOR_READ);
    EXPECT_EQ(PixIO2ReadEx(nullptr, request.buffer.data(), 10, &request.completion),
              PIXIO2_E_BAD_ARGUMENT);
    ASSERT_EQ(PixIO2OpenA(image, RawFile(dir, 4).c_str(), kRead, 0), 0);
    EXPECT_EQ(PixIO2GetOverlappedResult(image, &request.completion, nullptr, 0),
              PIXIO2_E_NO_OVERLAPPED_RESULT);
    EXPECT_EQ(PixIO2ReadEx(image, nullptr, 10, &request.completion), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2ReadEx(image, request.buffer.data(), 10, nullptr), PIXIO2_E_BAD_ARGUMENT);
    ASSERT_EQ(PixIO2ReadEx(image, request.buffer.data(), 10, &request.completion), 0);
    EXPECT_EQ(PixIO2GetOverlappedResult(image, nullptr, nullptr, 1), PIXIO2_E_BAD_ARGUMENT);
    EXPECT_EQ(PixIO2GetOverlappedResult(image, &request.completion, nullptr, 1), 0);
    Image written;
    ASSERT_EQ(
        PixIO2OpenA(written, dir.file("w.mem").c_str(), PIXIO2_MODE_WRITE, PIXIO2_TYPE_RAW_BITMAP),
        0);
    EXPECT_EQ(PixIO2ReadEx(written, request.buffer.data(), 10, &request.completion),
              PIXIO2_E_NOT_OPEN_FOR_READ);
}

TEST(Async, CancelEndsTheRunningRequestEarlyAndTheQueuedOnesWith111) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, BigTiff(dir).c_str(), kRead | PIXIO2_MODE_CACHE_BUDGET, 0), 0);
    const uint32_t total = 4000 * 6000;
    Request running(total), waiting1(10), waiting2(10);
    ASSERT_EQ(PixIO2ReadEx(image, running.buffer.data(), total, &running.completion), 0);
    ASSERT_EQ(PixIO2ReadEx(image, waiting1.buffer.data(), 10, &waiting1.completion), 0);
    ASSERT_EQ(PixIO2ReadEx(image, waiting2.buffer.data(), 10, &waiting2.completion), 0);
    // Let the reader start on the first request.
    for (int i = 0; i < 5000 && running.completion.bytes_done == 0; ++i)
        plat::sleep_ms(1);
    EXPECT_EQ(PixIO2CancelAsync(image), 0);
    uint32_t bytes = 0;
    const int32_t status = PixIO2GetOverlappedResult(image, &running.completion, &bytes, 1);
    if (status == 0) {
        EXPECT_LE(bytes, total);
    } else {
        EXPECT_EQ(status,
                  static_cast<int32_t>(PIXIO2_STATUS_CANCELLED)); // cancelled before it began
    }
    EXPECT_EQ(PixIO2GetOverlappedResult(image, &waiting1.completion, nullptr, 1),
              static_cast<int32_t>(PIXIO2_STATUS_CANCELLED));
    EXPECT_EQ(PixIO2GetOverlappedResult(image, &waiting2.completion, &bytes, 1),
              static_cast<int32_t>(PIXIO2_STATUS_CANCELLED));
    EXPECT_EQ(bytes, 0u);

    // The image is idle and serves new requests.
    ASSERT_EQ(PixIO2Seek(image, 4000 * 10, PIXIO2_SEEK_SET), 0);
    Request next(4000);
    ASSERT_EQ(PixIO2ReadEx(image, next.buffer.data(), 4000, &next.completion), 0);
    EXPECT_EQ(PixIO2GetOverlappedResult(image, &next.completion, &bytes, 1), 0);
    EXPECT_EQ(bytes, 4000u);
    EXPECT_EQ(next.buffer, PatternLine(10, 0, 4000));
}

TEST(Async, CloseCompletesEveryQueuedRequest) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, BigTiff(dir).c_str(), kRead, 0), 0);
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 4; ++i) {
        requests.push_back(std::make_unique<Request>(4000 * 2000));
        ASSERT_EQ(PixIO2ReadEx(image, requests.back()->buffer.data(), 4000 * 2000,
                               &requests.back()->completion),
                  0);
    }
    EXPECT_EQ(PixIO2Close(image), 0);
    for (const auto& request : requests) {
        EXPECT_TRUE(request->event.is_set());
        EXPECT_NE(request->completion.status, PIXIO2_STATUS_PENDING);
    }
}

TEST(Async, SynchronousReadsWaitForTheReaderAndGoOnFromItsPosition) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, BigTiff(dir).c_str(), kRead, 0), 0);
    Request first(4000 * 300);
    ASSERT_EQ(PixIO2ReadEx(image, first.buffer.data(), 4000 * 300, &first.completion), 0);
    Bytes line(4000);
    ASSERT_EQ(PixIO2ReadLine(image, line.data()), 0);
    EXPECT_TRUE(first.event.is_set());
    EXPECT_EQ(line, PatternLine(300, 0, 4000));
    EXPECT_EQ(Bytes(first.buffer.end() - 4000, first.buffer.end()), PatternLine(299, 0, 4000));
}

// A format read that holds the reader thread until the test lets it go.
std::atomic<bool> g_heldInside{false};
plat::Event g_letGo(true, false);
const pixio2::ImageOps* g_realOps = nullptr;
int32_t HeldRead(PixIO2Image* image, void* buffer, uint32_t count, uint32_t* done) {
    g_heldInside = true;
    plat::wait(g_letGo, plat::kInfinite);
    return g_realOps->read(image, buffer, count, done);
}

// A record without an event is never waited for: the wait flag gives its
// status as it stands, 109 while it is queued, its result once served.
TEST(Async, ARecordWithoutEventIsNotWaitedFor) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, RawFile(dir, 10).c_str(), kRead, 0), 0);
    g_realOps = image.get()->ops;
    pixio2::ImageOps held = *g_realOps;
    held.read = HeldRead;
    image.get()->ops = &held;
    g_heldInside = false;
    g_letGo.reset();
    // Whatever check fails, the held read is let go and the image's own
    // operations are back before the image closes.
    struct LetGo {
        PixIO2Image* image;
        ~LetGo() {
            g_letGo.set();
            image->ops = g_realOps;
        }
    } letGo{image.get()};

    Request first(32);
    ASSERT_EQ(PixIO2ReadEx(image, first.buffer.data(), 32, &first.completion), 0);
    while (!g_heldInside)
        std::this_thread::yield();
    Bytes second(32);
    plat::Completion bare;
    ASSERT_EQ(PixIO2ReadEx(image, second.data(), 32, &bare), 0);

    std::atomic<int32_t> status{-1};
    uint32_t bytes = 99;
    plat::Event answered(true, false);
    std::thread asker([&] {
        status = PixIO2GetOverlappedResult(image, &bare, &bytes, 1);
        answered.set();
    });
    const bool returned = plat::wait(answered, 10000) == plat::kWaitObject0;
    g_letGo.set();
    asker.join();
    EXPECT_TRUE(returned) << "the call waited for the queued request";
    EXPECT_EQ(status.load(), static_cast<int32_t>(PIXIO2_STATUS_PENDING));
    EXPECT_EQ(bytes, 0u);

    EXPECT_EQ(PixIO2GetOverlappedResult(image, &first.completion, &bytes, 1), 0);
    int32_t result = 0;
    while ((result = PixIO2GetOverlappedResult(image, &bare, &bytes, 0)) ==
           static_cast<int32_t>(PIXIO2_STATUS_PENDING))
        std::this_thread::yield();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(PixIO2GetOverlappedResult(image, &bare, &bytes, 1), 0);
    EXPECT_EQ(bytes, 32u);
    EXPECT_EQ(second[5], 32 + 5);
}

// A cancel of every image on one thread beside a close of one of them on
// another: the cancel waits for the reader while the close ends it and drops
// its events. Both return, every request completes, and the cancel touches
// nothing the close dropped (the address checker of the test build sees it
// otherwise). The state is held at each step: the reader inside its read,
// the cancel waiting (cancel flag up), the close waiting (stop flag up).
TEST(Async, CancelAllBesideACloseOnAnotherThread) {
    TempDir dir;
    const std::string file = RawFile(dir, 10);
    for (int round = 0; round < 20; ++round) {
        Image image;
        ASSERT_EQ(PixIO2OpenA(image, file.c_str(), kRead, 0), 0);
        g_realOps = image.get()->ops;
        pixio2::ImageOps held = *g_realOps;
        held.read = HeldRead;
        image.get()->ops = &held;
        g_heldInside = false;
        g_letGo.reset();
        // Whatever check fails, the held read is let go before the image
        // is destroyed.
        struct LetGo {
            ~LetGo() { g_letGo.set(); }
        } letGo;

        Request first(32), second(32);
        ASSERT_EQ(PixIO2ReadEx(image, first.buffer.data(), 32, &first.completion), 0);
        ASSERT_EQ(PixIO2ReadEx(image, second.buffer.data(), 32, &second.completion), 0);
        while (!g_heldInside)
            std::this_thread::yield();

        std::atomic<int32_t> cancelled{-1}, closed{-1};
        std::thread canceller([&] { cancelled = PixIO2CancelAllAsync(); });
        while (!image.get()->cancel.load())
            std::this_thread::yield();
        std::thread closer([&] { closed = PixIO2Close(image); });
        while (!image.get()->stop.load())
            std::this_thread::yield();
        g_letGo.set();
        closer.join();
        canceller.join();

        EXPECT_EQ(cancelled.load(), 0);
        EXPECT_EQ(closed.load(), 0);
        EXPECT_EQ(PixIO2IsOpen(image), 0);
        EXPECT_TRUE(first.event.is_set());
        EXPECT_EQ(first.completion.status, 0u);
        EXPECT_TRUE(second.event.is_set());
        EXPECT_EQ(second.completion.status, PIXIO2_STATUS_CANCELLED);
    }
}

TEST(Async, PriorityAndCancelAll) {
    TempDir dir;
    Image image;
    ASSERT_EQ(PixIO2OpenA(image, RawFile(dir, 10).c_str(), kRead, 0), 0);
    const int32_t previous = PixIO2SetAsyncPriority(plat::kThreadPriorityBelowNormal);
    Request request(64);
    ASSERT_EQ(PixIO2ReadEx(image, request.buffer.data(), 64, &request.completion), 0);
    EXPECT_EQ(PixIO2SetAsyncPriority(previous), plat::kThreadPriorityBelowNormal);
    EXPECT_EQ(PixIO2CancelAllAsync(), 0);
    EXPECT_NE(PixIO2GetOverlappedResult(image, &request.completion, nullptr, 1),
              static_cast<int32_t>(PIXIO2_STATUS_PENDING));
}

} // namespace
