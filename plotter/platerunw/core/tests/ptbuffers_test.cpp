/*
 * Exercises the page-backed buffers and the list that hands them from a writer to a reader, then
 * the autoloader commands built on SCSI mode pages. The buffer tests share a fixture that opens
 * the working-set allocator first, because ptGetMemory refuses while it is closed. The autoloader
 * tests answer each command from a scripted handler, so that both well-formed and cut-off replies
 * can be tried. The last test starts a separate engine process and is skipped unless the
 * environment names its folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "ptcore.h"
#include "ptscsi_fixture.h"

namespace {

class BufferTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ptOpenMemory()); }
    void TearDown() override { ptCloseMemory(); }
};

// The size is rounded up to the multiple, and an alignment above 1 adds that many spare bytes. So
// 1000 with 512 and 512 gives 1024 usable and 1024 + 512 = 1536 allocated, while 100 at alignment
// 4096 with no multiple gives 100 usable and 4196 allocated.
TEST_F(BufferTest, AllocationSizesAndAlignment) {
    struct Case {
        uint32_t alignment, multiple, size;
        uint32_t usable, allocated;
    } cases[] = {
        {512, 512, 1000, 1024, 1536}, {1, 512, 1000, 1024, 1024}, {0, 0, 1000, 1000, 1000},
        {4096, 0, 100, 100, 4196},    {512, 0, 512, 512, 1024},
    };
    for (const Case& c : cases) {
        AlignedBuffer b;
        ASSERT_EQ(AllocateBuffer(c.alignment, c.multiple, c.size, &b), 1);
        EXPECT_EQ(b.size, c.usable);
        EXPECT_EQ(b.allocation_size, c.allocated);
        if (c.alignment > 1) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % c.alignment, 0u);
            // Moving the data up to an aligned address must not push its end past the allocation;
            // the spare bytes are there for this.
            EXPECT_LE(b.data + b.size, b.allocation + b.allocation_size);
        } else {
            EXPECT_EQ(b.data, b.allocation);
        }
        // Writing the first and last usable bytes shows that the whole range is really mapped.
        b.data[0] = 1;
        b.data[b.size - 1] = 2;
        EXPECT_EQ(FreeBuffer(&b), 1);
        EXPECT_EQ(b.allocation, nullptr);
        // Freeing a buffer that is already empty also succeeds.
        EXPECT_EQ(FreeBuffer(&b), 1);
    }
}

TEST_F(BufferTest, ChainsAndTheirRelease) {
    EXPECT_EQ(ptGetAlignedBuffers(512, 512, 0, 3), nullptr);
    EXPECT_EQ(ptGetAlignedBuffers(512, 512, 100, 0), nullptr);
    // The allocator's running total is the measure: it must rise with the chain and return to
    // exactly this figure, so a buffer missed by the release would show.
    const uint32_t before = ptMemTotal();
    AlignedBuffer* chain = ptGetAlignedBuffers(512, 512, 1000, 3);
    ASSERT_NE(chain, nullptr);
    int n = 0;
    for (AlignedBuffer* b = chain; b; b = b->chain_next)
        ++n;
    EXPECT_EQ(n, 3);
    EXPECT_GT(ptMemTotal(), before);
    EXPECT_EQ(FreeBufferChain(chain), 1);
    EXPECT_EQ(ptMemTotal(), before);
}

TEST_F(BufferTest, PrimingHoldsTheReaderUntilOneMoreThanTheCount) {
    // Without a priming count the first buffer already reaches it: it is
    // announced and wakes the reader.
    for (uint32_t priming : {3u, 0u}) {
        SCOPED_TRACE(priming);
        // Five buffers are just enough for the larger case: three that stay silent, one that wakes
        // the reader and one more after it.
        AlignedBuffer* chain = ptGetAlignedBuffers(1, 0, 64, 5);
        ASSERT_NE(chain, nullptr);
        BufferList list;
        pttest::LogCapture log;
        kxsup::KxDBSetLevel(1);
        ASSERT_EQ(InitialiseBufList(&list, nullptr, 0, priming), 1);
        EXPECT_EQ(log.has("InitialiseBufList INFO: nMinBuffers = 3 for list"), priming == 3);
        AlignedBuffer* b = chain;
        // With a count of 3, buffers 0, 1 and 2 leave the event unset and buffer 3 sets it. With a
        // count of 0 this loop does not run, and the append after it is the first.
        for (uint32_t i = 0; i < priming; ++i, b = b->chain_next) {
            ASSERT_EQ(AppendBuffer(&list, b), 1);
            EXPECT_EQ(plat::wait(*list.wake, 0), plat::kWaitTimeout) << i;
        }
        EXPECT_FALSE(log.has("about to set event"));
        ASSERT_EQ(AppendBuffer(&list, b), 1);
        EXPECT_TRUE(log.has("AppendBuffer INFO: about to set event on buffer " +
                            std::to_string(priming) + " for List"));
        EXPECT_EQ(plat::wait(*list.wake, 0), plat::kWaitObject0);
        ASSERT_EQ(AppendBuffer(&list, b->chain_next), 1);
        EXPECT_EQ(plat::wait(*list.wake, 0), plat::kWaitObject0);
        // First in, first out.
        int n = 0;
        // Only priming + 2 buffers were queued, so the walk stops there: at all five for a count
        // of 3, at two for a count of 0.
        for (AlignedBuffer* want = chain; want && n < int(priming) + 2;
             want = want->chain_next, ++n)
            EXPECT_EQ(GetBuffer(&list, 100, nullptr), want) << n;
        EXPECT_EQ(list.queued, 0u);
        DestroyBufList(&list);
        FreeBufferChain(chain);
    }
}

TEST_F(BufferTest, GetBufferEndsOnStopOrTimeOutAndWakesOnAppend) {
    BufferList list;
    ASSERT_EQ(InitialiseBufList(&list, nullptr, 0, 0), 1);
    plat::Event stop(true, true);
    // With an infinite wait on an empty list, only the stop event can bring this call back.
    EXPECT_EQ(GetBuffer(&list, plat::kInfinite, &stop), nullptr);
    stop.reset();
    EXPECT_EQ(GetBuffer(&list, 10, &stop), nullptr);
    AlignedBuffer one;
    // The delay gives the reader time to be waiting when the buffer arrives. The 10 second limit
    // below only keeps a lost wake-up from hanging the test.
    std::thread writer([&] {
        plat::sleep_ms(20);
        AppendBuffer(&list, &one);
    });
    EXPECT_EQ(GetBuffer(&list, 10000, &stop), &one);
    writer.join();
    DestroyBufList(&list);
    // A destroyed list still answers with null.
    EXPECT_EQ(GetBuffer(&list, 10, &stop), nullptr);
}

TEST_F(BufferTest, InitialiseQueuesAtMostTheLimit) {
    AlignedBuffer* chain = ptGetAlignedBuffers(1, 0, 16, 4);
    ASSERT_NE(chain, nullptr);
    // A limit of 0 means no limit, so the whole chain of 4 is queued; a limit of 2 queues two.
    for (uint32_t limit : {0u, 2u}) {
        BufferList list;
        ASSERT_EQ(InitialiseBufList(&list, chain, limit, 0), 1);
        EXPECT_EQ(list.queued, limit ? limit : 4u);
        // Destroying the list does not free its buffers: the same chain serves the next round and
        // is freed once after the loop.
        DestroyBufList(&list);
    }
    FreeBufferChain(chain);
}

// ------------------------------------------------------------ autoloader

class AutoloaderTest : public pttest::PtScsiTest {
protected:
    void SetUp() override {
        PtScsiTest::SetUp();
        ASSERT_TRUE(ptOpenMemory());
    }
    void TearDown() override {
        PtScsiTest::TearDown();
        ptCloseMemory();
    }
    // A MODE SENSE answer: header with its block-descriptor length, the
    // descriptors and page 0x37.
    static std::vector<uint8_t> sense_answer(uint16_t descriptors, size_t descriptor_bytes) {
        // The stated descriptor length and the bytes really present are separate arguments, so a
        // test can build an answer whose header claims more than it holds.
        std::vector<uint8_t> d(8 + descriptor_bytes, 0);
        d[6] = static_cast<uint8_t>(descriptors >> 8);
        d[7] = static_cast<uint8_t>(descriptors);
        // The second byte counts what follows it: 19 + 2 = 21 bytes. The fields the tests read
        // back are at offset 10 (0x3003), 12 (0x12345678) and 16 (1).
        std::vector<uint8_t> page = {0x37, 19,   0,    0,    0x00, 0x00, 0x00, 0x00, 0, 0, 0x30,
                                     0x03, 0x12, 0x34, 0x56, 0x78, 0x01, 0,    0,    0, 0};
        d.insert(d.end(), page.begin(), page.end());
        // The mode data length leaves out its own two bytes: with no descriptors the answer has 8
        // + 21 = 29 bytes and states 27.
        const uint16_t length = static_cast<uint16_t>(d.size() - 2);
        d[0] = static_cast<uint8_t>(length >> 8);
        d[1] = static_cast<uint8_t>(length);
        return d;
    }
};

TEST_F(AutoloaderTest, CommandNames) {
    EXPECT_STREQ(AutoLoadCommandName(1), "AL_LoadPlate");
    EXPECT_STREQ(AutoLoadCommandName(2), "AL_UnloadPlate");
    EXPECT_STREQ(AutoLoadCommandName(3), "AL_OffLine");
    EXPECT_STREQ(AutoLoadCommandName(4), "AL_OnLine");
    EXPECT_STREQ(AutoLoadCommandName(7), "Unknown command");
}

TEST_F(AutoloaderTest, LoadCommandIsATwentyByteModeSelect) {
    open();
    // The engine's block length comes from its block descriptor.
    script_->handler = [](const pttest::Recorded& r) {
        pttest::Answer a;
        // 0x5A is MODE SENSE(10). The descriptor starts at byte 8 and its block length fills bytes
        // 13 to 15, so a 2 in byte 14 means 0x000200, or 512.
        if (r.cdb[0] == 0x5A) {
            a.data.assign(32, 0);
            a.data[1] = 30;
            a.data[7] = 8;
            a.data[14] = 2;
        }
        return a;
    };
    // Forgets the commands recorded while the port was opened.
    script_->clear();
    ASSERT_EQ(plotterAutoLoadCommand(kAlLoadPlate), 0u) << log_.lines();
    const auto calls = script_->commands();
    ASSERT_GE(calls.size(), 1u);
    const auto& sent = calls.back();
    EXPECT_EQ(sent.cdb[0], 0x55);
    ASSERT_EQ(sent.out.size(), 20u);
    // An 8-byte header stating 8 descriptor bytes, the descriptor carrying the block length 02 00
    // read from the engine, then four page bytes, the last being the command number 1.
    EXPECT_EQ(pttest::hex(sent.out), "00 00 00 00 00 00 00 08 00 00 00 00 00 00 02 00 37 13 00 01");
    EXPECT_TRUE(log_.has("plotterAutoLoadCommand INFO: called with AL_LoadPlate"));
}

TEST_F(AutoloaderTest, StateIsReadBigEndianWhereverTheDescriptorsEnd) {
    open();
    // The page starts at byte 8, 16 or 24, so a reader with a fixed offset would fail two of the
    // three rounds.
    for (uint16_t descriptors : {0, 8, 16}) {
        script_->handler = [&](const pttest::Recorded&) {
            pttest::Answer a;
            a.data = sense_answer(descriptors, descriptors);
            return a;
        };
        AutoloaderState s;
        ASSERT_EQ(GetAutoLoaderState(&s), 0u) << descriptors;
        // The field is 0 here although HasAutoLoader gives 1, so don't take it for a plain yes or
        // no.
        EXPECT_EQ(s.present, 0u);
        EXPECT_EQ(s.word, 0x3003);
        EXPECT_EQ(s.value, 0x12345678u);
        EXPECT_EQ(s.byte, 1);
        EXPECT_EQ(HasAutoLoader(s), 1);
    }
}

TEST_F(AutoloaderTest, PageOutsideTheAnswerGives20) {
    open();
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"descriptor length past the data", sense_answer(0xFFF0, 0)},
        {"descriptor length past the buffer", sense_answer(250, 0)},
        {"short answer", {0, 4, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        script_->handler = [&](const pttest::Recorded&) {
            pttest::Answer a;
            a.data = c.data;
            return a;
        };
        AutoloaderState s;
        EXPECT_EQ(GetAutoLoaderState(&s), 20u) << c.what;
    }
}

TEST(ModePageTest, LocatorBoundsEveryOffset) {
    // The page starts at 8 + 8 = 16 and takes 6 + 2 = 8 bytes, so it ends at 24. A size of 24 is
    // therefore the smallest accepted, and 23 cuts off its last byte.
    uint8_t data[32] = {0, 30, 0, 0, 0, 0, 0, 8};
    data[16] = 0x37;
    data[17] = 6;
    uint32_t at = 0, length = 0;
    EXPECT_EQ(PtLocateModePage(data, 24, 0x37, &at, &length), 0u);
    EXPECT_EQ(at, 16u);
    EXPECT_EQ(length, 8u);
    // The page after the block descriptors is the answer, whatever its code.
    at = length = 0;
    EXPECT_EQ(PtLocateModePage(data, 24, 0x27, &at, &length), 0u);
    EXPECT_EQ(at, 16u);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(PtLocateModePage(data, 23, 0x37, &at, &length), 20u);
    // 17 bytes hold the page code but not its length byte, and 7 bytes do not even hold the
    // header.
    EXPECT_EQ(PtLocateModePage(data, 17, 0x37, &at, &length), 20u);
    EXPECT_EQ(PtLocateModePage(data, 7, 0x37, &at, &length), 20u);
    EXPECT_EQ(PtLocateModePage(nullptr, 32, 0x37, &at, &length), 20u);
}

// Against the simulated engine.
TEST(AutoloaderEngineTest, LoadReachesTheEngineAndStateReadsBack) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    const char* tmp = std::getenv("TEST_TMPDIR");
    if (!bin || !tmp) GTEST_SKIP() << "no build folder";
    const std::string dir = std::string(tmp) + "/autoloader";
    std::filesystem::create_directories(dir);
    ::setenv("PLATE_SCSI_DIR", (dir + "/ports").c_str(), 1);
    auto engine = plat::start_process({std::string(bin) + "/scsiengine", "--port", "0", "--record",
                                       dir + "/record.txt", "--store", dir + "/store"});
    ASSERT_TRUE(engine);
    bool ready = false;
    // Polls for up to about 20 seconds until the port opens, and gives up early if the engine
    // process ends.
    for (int i = 0; i < 2000 && engine->running() && !ready; ++i) {
        ready = static_cast<bool>(plat::ScsiPort::open(0));
        if (!ready) plat::sleep_ms(10);
    }
    ASSERT_TRUE(ready);
    PtScsiWaits w;
    w.command_timeout_ms = 5000;
    w.ready_retry_ms = 1;
    ptScsiSetWaits(w);
    ASSERT_TRUE(ptOpenMemory());
    ASSERT_EQ(ptScsiOpen(0, 7, 6, false), 0u);
    AutoloaderState s;
    ASSERT_EQ(GetAutoLoaderState(&s), 0u);
    EXPECT_EQ(HasAutoLoader(s), 1);
    EXPECT_EQ(s.word, 0x3003);
    EXPECT_EQ(s.byte, 1);
    EXPECT_EQ(plotterAutoLoadCommand(kAlOffLine), 0u);
    ASSERT_EQ(GetAutoLoaderState(&s), 0u);
    // Going offline clears both bits of 0x3000 and going online sets both again.
    EXPECT_EQ(s.word & 0x3000, 0);
    EXPECT_EQ(plotterAutoLoadCommand(kAlOnLine), 0u);
    ASSERT_EQ(GetAutoLoaderState(&s), 0u);
    EXPECT_EQ(s.word & 0x3000, 0x3000);
    ptScsiClose();
    ptCloseMemory();
    // The waits outlast this test, so the defaults are put back for whatever runs next in the
    // process.
    ptScsiSetWaits(PtScsiWaits{});
    engine->terminate(0);
    plat::wait(*engine, 10000);
}

} // namespace
