// Queued reads through the library's read thread: completion, waiting,
// cancelling, ending the thread, and the line cache they feed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "KxImage.h"
#include "platform/sync.h"
#include "test_support.h"

using namespace pixio1test;

namespace {

// A read operation that holds the read thread until released.
std::atomic<bool> g_inside{false};
plat::Event g_release(true, false);
int32_t BlockingRead(_KxImageT*, void*, uint32_t length, uint32_t* bytes) {
    g_inside = true;
    plat::wait(g_release, plat::kInfinite);
    *bytes = length;
    return 0;
}

// A blank image of 80 pixels of depth 4 (40 bytes a line) open for reading.
bool OpenBlank(KxImageT image) {
    return KxImageOpen(image, "blank", KX_IMAGE_READ, KX_IMAGE_BLANK, 0) == 0 &&
           KxImageSetWidth(image, 80) == 0 && KxImageSetDepth(image, 4) == 0;
}

// Runs first in this program: without any queued read there is no queue,
// and the wait for its lock fails as on an invalid handle.
TEST(AsyncReads, AKillAllBeforeAnyReadFindsNoQueue) {
    CapturedLog().clear();
    const KxImageDebugFn before = KxImageRegisterDebugFn(CaptureLog, nullptr);
    EXPECT_EQ(KxImageKillAllImageIO(), 20);
    KxImageRegisterDebugFn(before, nullptr);
    EXPECT_EQ(CapturedLog().rfind("KxImAddIO WARNING: failed waiting for mutex, ", 0), 0u)
        << CapturedLog();
}

TEST(AsyncReads, CompleteAndCanBeWaitedFor) {
    const Bitmap plate = PlateLike(800, 200, 2);
    TiffOptions o;
    o.compression = "g4";
    o.rowsPerStrip = 50;
    const std::string path = WriteTiff("async_g4", plate, o);
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
    std::vector<uint8_t> first(5000), second(plate.bits.size());
    plat::Event e1(false, false), e2(false, false);
    plat::Completion c1, c2;
    c1.event = &e1;
    c2.event = &e2;
    ASSERT_EQ(KxImageReadEx(im.h, first.data(), 5000, 0, &c1), 0);
    ASSERT_EQ(KxImageReadEx(im.h, second.data(), static_cast<uint32_t>(second.size()), 0, &c2), 0);
    uint32_t bytes = 0;
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c1, &bytes, 1), 0);
    EXPECT_EQ(bytes, 5000u);
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c2, &bytes, 1), 0);
    EXPECT_EQ(bytes, plate.bits.size() - 5000);
    first.insert(first.end(), second.begin(), second.begin() + bytes);
    EXPECT_EQ(first, plate.bits);
    // Past the end the read reports the end of the image.
    ASSERT_EQ(KxImageReadEx(im.h, second.data(), 10, 0, &c1), 0);
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c1, &bytes, 1), 2007);
    EXPECT_EQ(bytes, 0u);
}

TEST(AsyncReads, CancelledReadsReport2014AndTheirEvents) {
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, "held", KX_IMAGE_READ, KX_IMAGE_DUMMY_TIMING, 0), 0);
    im.h->read = BlockingRead;
    g_release.reset();
    g_inside = false;
    uint8_t buffer[16];
    plat::Event events[4] = {{false, false}, {false, false}, {false, false}, {false, false}};
    plat::Completion c[4];
    for (int i = 0; i < 4; ++i) {
        c[i].event = &events[i];
        ASSERT_EQ(KxImageReadEx(im.h, buffer, 16, 0, &c[i]), 0);
        if (i == 0)
            while (!g_inside)
                std::this_thread::yield();
    }
    uint32_t bytes = 99;
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c[1], &bytes, 0), 109);
    // The kill returns once the read in progress has ended; the queued ones
    // are cancelled at once.
    std::thread killer([&] { EXPECT_EQ(KxImageKillImageIO(im.h), 0); });
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(plat::wait(events[i], 10000), plat::kWaitObject0) << i;
        EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c[i], &bytes, 1), 2014);
    }
    g_release.set();
    killer.join();
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c[0], &bytes, 1), 0);
    EXPECT_EQ(bytes, 16u);
    // The records went back: the image can queue its twenty again.
    im.h->read = BlockingRead;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(KxImageReadEx(im.h, buffer, 16, 0, &c[0]), 0);
        EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c[0], &bytes, 1), 0);
    }
}

TEST(AsyncReads, KillAllEndsTheThreadAndANewReadStartsAnother) {
    Image im;
    ASSERT_TRUE(OpenBlank(im.h));
    uint8_t buffer[40];
    plat::Event e(false, false);
    plat::Completion c;
    c.event = &e;
    ASSERT_EQ(KxImageReadEx(im.h, buffer, 40, 0, &c), 0);
    uint32_t bytes = 0;
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c, &bytes, 1), 0);
    EXPECT_EQ(KxImageKillAllImageIO(), 0);
    EXPECT_EQ(KxImageKillAllImageIO(), 20);
    // A synthetic image is rewound by a seek to its start (it has no planes
    // to reset to).
    ASSERT_EQ(KxImageSeek(im.h, 0, 1), 0);
    ASSERT_EQ(KxImageReadEx(im.h, buffer, 40, 0, &c), 0);
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c, &bytes, 1), 0);
    EXPECT_EQ(bytes, 40u);
}

// The read thread is still inside a read when the kill-all gives up waiting
// for it: the queue stays until that read has ended, so that closing the
// image being read waits for it (AddressSanitizer reports a use after free
// otherwise) and no new read joins the old queue. Once the old thread has
// ended, a read starts a fresh one.
TEST(AsyncReads, ReadOutlivingKillAllKeepsItsImageUntilItEnds) {
    auto held = std::make_unique<Image>();
    ASSERT_EQ(KxImageOpen(held->h, "held", KX_IMAGE_READ, KX_IMAGE_DUMMY_TIMING, 0), 0);
    held->h->read = BlockingRead;
    Image blank;
    ASSERT_TRUE(OpenBlank(blank.h));
    g_release.reset();
    g_inside = false;
    uint8_t buffer[40];
    plat::Event heldEvent(false, false), blankEvent(false, false);
    plat::Completion heldRead, blankRead;
    heldRead.event = &heldEvent;
    blankRead.event = &blankEvent;
    ASSERT_EQ(KxImageReadEx(held->h, buffer, 16, 0, &heldRead), 0);
    while (!g_inside)
        std::this_thread::yield();

    EXPECT_EQ(KxImageKillAllImageIO(), 0); // gives up after its wait
    EXPECT_EQ(KxImageReadEx(blank.h, buffer, 40, 0, &blankRead), 20);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(held->Close(), 0);
        closed = true;
    });
    plat::sleep_ms(200);
    EXPECT_FALSE(closed.load()); // the close waits for the read
    g_release.set();
    closer.join();
    uint32_t bytes = 0;
    EXPECT_EQ(KxImageGetOverlappedResult(nullptr, &heldRead, &bytes, 1), 0);
    EXPECT_EQ(bytes, 16u);

    // The old thread ends after its read; then a read starts a new one.
    int32_t rc = 20;
    for (int i = 0; i < 30000 && rc == 20; ++i) {
        rc = KxImageReadEx(blank.h, buffer, 40, 0, &blankRead);
        if (rc == 20) plat::sleep_ms(1);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(KxImageGetOverlappedResult(blank.h, &blankRead, &bytes, 1), 0);
    EXPECT_EQ(bytes, 40u);
}

// The read thread's messages take their time (a slow log).
void SlowLog(int, const char*, ...) {
    plat::sleep_ms(50);
}

// A caller frees its completion's event as soon as it sees the result: the
// read thread must be done with the event by then, even when it still has a
// message to write about the read (AddressSanitizer reports a use after free
// otherwise).
TEST(AsyncReads, TheEventMayBeFreedOnceTheResultIsIn) {
    const Bitmap plate = PlateLike(64, 8, 1);
    const std::string path = WriteTiff("async_free", plate, TiffOptions{});
    Image im;
    ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
    std::vector<uint8_t> all(plate.bits.size());
    plat::Event first(false, false);
    plat::Completion c;
    c.event = &first;
    uint32_t bytes = 0;
    ASSERT_EQ(KxImageReadEx(im.h, all.data(), static_cast<uint32_t>(all.size()), 0, &c), 0);
    ASSERT_EQ(KxImageGetOverlappedResult(im.h, &c, &bytes, 1), 0);
    const KxImageDebugFn before = KxImageRegisterDebugFn(SlowLog, nullptr);
    // The image is read out: the next read ends it, with a message.
    for (const int32_t wait : {0, 1}) {
        auto e = std::make_unique<plat::Event>(false, false);
        c.event = e.get();
        ASSERT_EQ(KxImageReadEx(im.h, all.data(), 8, 0, &c), 0);
        int32_t rc = 0;
        while ((rc = KxImageGetOverlappedResult(im.h, &c, &bytes, wait)) == 109) {
        }
        EXPECT_NE(rc, 0);
        e.reset();
    }
    // Whatever the thread still does with the freed events happens now.
    EXPECT_EQ(KxImageKillAllImageIO(), 0);
    KxImageRegisterDebugFn(before, nullptr);
}

// A record without an event cannot be waited for: asking to wait fails with
// 20 and a message, even once the read has finished; without the wait the
// status is read as it stands.
TEST(AsyncReads, WaitingOnARecordWithoutEventFails) {
    Image im;
    ASSERT_TRUE(OpenBlank(im.h));
    uint8_t buffer[40];
    plat::Completion c;
    ASSERT_EQ(c.event, nullptr);
    ASSERT_EQ(KxImageReadEx(im.h, buffer, 40, 0, &c), 0);
    uint32_t bytes = 99;
    int32_t rc = 0;
    while ((rc = KxImageGetOverlappedResult(im.h, &c, &bytes, 0)) == 109)
        std::this_thread::yield();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(bytes, 40u);
    CapturedLog().clear();
    const KxImageDebugFn before = KxImageRegisterDebugFn(CaptureLog, nullptr);
    bytes = 99;
    EXPECT_EQ(KxImageGetOverlappedResult(im.h, &c, &bytes, 1), 20);
    KxImageRegisterDebugFn(before, nullptr);
    EXPECT_EQ(bytes, 99u) << "nothing is handed out";
    EXPECT_EQ(CapturedLog().rfind("KxImageGetOverlappedResult ERROR: waiting on event ", 0), 0u)
        << CapturedLog();
    EXPECT_GT(CapturedLog().size(),
              std::strlen("KxImageGetOverlappedResult ERROR: waiting on event \r\n"))
        << "the system's error text follows";
}

TEST(AsyncReads, ThreadPriorities) {
    const int32_t before = KxImageSetThreadPriorities(1);
    EXPECT_EQ(KxImageSetThreadPriorities(3), 1);
    EXPECT_EQ(KxImageSetThreadPriorities(-15), 1);
    EXPECT_EQ(KxImageSetThreadPriorities(before), -15);
}

// Halves of about 64 KiB of whole lines; the last, shorter chunk gives its
// lines and then the end.
TEST(LineCache, HalfGeometryAndShortLastChunk) {
    struct Case {
        uint32_t width, height, linesPerHalf;
    } cases[] = {{8000, 150, 66}, {524288, 3, 1}};
    for (const Case& c : cases) {
        const Bitmap plate = PlateLike(c.width, c.height, 6);
        TiffOptions o;
        o.rowsPerStrip = 16;
        const std::string path = WriteTiff("cache_" + std::to_string(c.width), plate, o);
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
        std::vector<uint8_t> all;
        uint8_t* line = nullptr;
        int32_t rc;
        while ((rc = KxImageGetNextLine(im.h, &line)) == 0)
            all.insert(all.end(), line, line + plate.stride());
        EXPECT_EQ(rc, 2007);
        EXPECT_EQ(im.h->linesPerHalf, c.linesPerHalf);
        EXPECT_EQ(all, plate.bits);
    }
}

TEST(LineCache, CloseWhileChunksAreQueuedIsSafe) {
    const Bitmap plate = PlateLike(8000, 400, 8);
    const std::string path = WriteTiff("cache_close", plate, {});
    for (int i = 0; i < 5; ++i) {
        Image im;
        ASSERT_EQ(KxImageOpen(im.h, path.c_str(), KX_IMAGE_READ, 1, 0), 0);
        uint8_t* line = nullptr;
        ASSERT_EQ(KxImageGetNextLine(im.h, &line), 0);
    }
}

} // namespace
