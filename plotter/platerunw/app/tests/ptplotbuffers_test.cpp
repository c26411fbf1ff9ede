/*
 * Checks the pool of buffers that carries data from a source to a sender. SetupPlotBuffers fills
 * the pool before it returns, a reader refills buffers as they come back, and each test plays the
 * sender, taking buffers with GetFullPlotBuffer and handing them back with PutEmptyPlotBuffer
 * until FreePlotBuffers ends the run. A status travels with the bytes of each buffer: 0, end of
 * data, or the source's error. The tests steer the timing with a gate inside the source and share
 * the global kill event and the named counters, which the fixture sets up and takes down around
 * each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/named.h"
#include "platform/sync.h"
#include "ptrun.h"
#include "ptscsi_fixture.h"

namespace {

// A source of `total` bytes (byte i is i * 7 + 3), or an error after
// `fail_after` bytes; after `gate_after` bytes each fill waits for the gate.
class PatternSource : public prun::ExposeSource {
public:
    explicit PatternSource(uint64_t total) : total_(total) {}
    bool has_images() const override { return true; }
    uint64_t image_bytes() const override { return total_; }
    // The last bytes and kEndOfData come back from the same call. A call after the end yields 0
    // bytes and kEndOfData again, since done_ still equals total_. Both limits are checked only
    // when a fill starts, so one set inside a buffer's range would take effect at the next fill.
    uint32_t fill(uint8_t* dest, uint32_t capacity, uint32_t* filled) override {
        *filled = 0;
        if (done_ >= gate_after) plat::wait(gate, 60000);
        if (done_ >= fail_after) return 9021;
        const uint64_t left = total_ - done_;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, capacity));
        for (uint32_t i = 0; i < n; ++i)
            dest[i] = static_cast<uint8_t>((done_ + i) * 7 + 3);
        done_ += n;
        *filled = n;
        return done_ == total_ ? prun::kEndOfData : 0;
    }
    void stop_input() override { stopped = true; }

    // Each value depends on the offset in the whole stream and is cut to 8 bits: byte 40 is 283,
    // stored as 27.
    static std::vector<uint8_t> expected(uint64_t total) {
        std::vector<uint8_t> v(total);
        for (uint64_t i = 0; i < total; ++i)
            v[i] = static_cast<uint8_t>(i * 7 + 3);
        return v;
    }

    // The default is larger than any total used here, so a limit that is not set never triggers.
    uint64_t fail_after = ~uint64_t{0};
    uint64_t gate_after = ~uint64_t{0};
    plat::Event gate{true, false};
    std::atomic<bool> stopped{false};

private:
    uint64_t total_;
    uint64_t done_ = 0;
};

class PlotBuffersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lines read back are written at level 1, whatever ran before.
        kxsup::KxDBSetLevel(1);
        ASSERT_TRUE(ptOpenMemory());
        ASSERT_EQ(bInstrumentInitProc(0, "PlaterunCounters", nullptr, 8), 1);
        PtGlobalKill().reset();
        prun::ptInitRunParams(&params_);
        params_.flags = prun::kRunNoScsi;
        // Two blocks of 512 are the smallest size the setup takes. Three such buffers make a
        // pre-fill of 3072 bytes, the figure the gate_after values below rely on.
        params_.buffer_size = 1024;
        params_.buffer_count = 3;
    }
    void TearDown() override {
        // Runs also when an ASSERT has left the test early, so no pool reaches the next test. It
        // comes first, while the counters and the memory are still open.
        prun::FreePlotBuffers();
        PtInstrumentClose();
        PtGlobalKill().reset();
        ptCloseMemory();
    }
    // What the sender receives: (bytes, status) per buffer and the data.
    struct Sent {
        std::vector<std::pair<uint32_t, uint32_t>> buffers;
        std::vector<uint8_t> data;
    };
    Sent drain() {
        Sent s;
        for (;;) {
            AlignedBuffer* b = prun::GetFullPlotBuffer(5000, nullptr);
            if (!b) break;
            s.buffers.emplace_back(b->used, b->flags);
            s.data.insert(s.data.end(), b->data, b->data + b->used);
            // Bytes and status are taken before the buffer goes back, because the reader may
            // refill it from then on.
            const uint32_t status = b->flags;
            EXPECT_TRUE(prun::PutEmptyPlotBuffer(b));
            if (status) break;
        }
        return s;
    }
    uint32_t counter(int slot) { return PtCounters()[slot]; }

    prun::RunParams params_;
    pttest::LogCapture log_;
};

TEST_F(PlotBuffersTest, BufferOfFewerThanTwoBlocksIsRefused) {
    PatternSource source(5000);
    params_.buffer_size = 1023;
    EXPECT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 20u);
    EXPECT_TRUE(log_.has("buffer blocks = 1 too small"));
}

TEST_F(PlotBuffersTest, DataArrivesInOrderAndWhole) {
    // 10000 bytes need refills beyond the pool (nine full buffers and 784 bytes), 3072 fill the
    // pool exactly, and 1 leaves a single short buffer.
    for (uint64_t total : {uint64_t{10000}, uint64_t{3072}, uint64_t{1}}) {
        PatternSource source(total);
        ASSERT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 0u) << total;
        const Sent s = drain();
        EXPECT_EQ(s.data, PatternSource::expected(total)) << total;
        ASSERT_FALSE(s.buffers.empty());
        EXPECT_EQ(s.buffers.back().second, prun::kEndOfData);
        EXPECT_EQ(prun::FreePlotBuffers(), 0u);
    }
}

TEST_F(PlotBuffersTest, ImageSmallerThanThePoolEndsThePreFillThenAnEmptyEndBufferFollows) {
    PatternSource source(1500);
    ASSERT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 0u);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // A fixed count instead of drain(), which would stop at the second buffer, the first with a
    // status.
    for (int i = 0; i < 3; ++i) {
        AlignedBuffer* b = prun::GetFullPlotBuffer(5000, nullptr);
        ASSERT_NE(b, nullptr) << i;
        seen.emplace_back(b->used, b->flags);
        prun::PutEmptyPlotBuffer(b);
    }
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {1024, 0}, {476, prun::kEndOfData}, {0, prun::kEndOfData}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(prun::FreePlotBuffers(), 0u);
    EXPECT_TRUE(source.stopped.load());
}

TEST_F(PlotBuffersTest, SourceErrorInThePreFillLeavesNothingAllocated) {
    const uint32_t before = ptMemTotal();
    PatternSource source(100000);
    // The first fill succeeds and the second fails, still within the pre-fill, so the setup itself
    // returns the error.
    source.fail_after = 1024;
    EXPECT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 9021u);
    EXPECT_EQ(ptMemTotal(), before);
    EXPECT_EQ(prun::GetFullPlotBuffer(0, nullptr), nullptr);
}

TEST_F(PlotBuffersTest, SourceErrorLaterTravelsInTheBufferStatus) {
    PatternSource source(100000);
    // The pre-fill takes 3072 bytes and the reader 1024 more; the fifth fill fails with no bytes,
    // giving the pair (0, 9021).
    source.fail_after = 4096;
    ASSERT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 0u);
    const Sent s = drain();
    EXPECT_EQ(s.data.size(), 4096u);
    EXPECT_EQ(s.buffers.back(), std::make_pair(0u, 9021u));
    EXPECT_EQ(prun::FreePlotBuffers(), 0u);
    EXPECT_TRUE(source.stopped.load());
}

TEST_F(PlotBuffersTest, KillEndsTheSendersWaitAndTheReader) {
    PatternSource source(100000);
    source.gate_after = 3072; // the pre-fill, then the reader waits
    ASSERT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 0u);
    for (int i = 0; i < 3; ++i) {
        AlignedBuffer* b = prun::GetFullPlotBuffer(5000, nullptr);
        ASSERT_NE(b, nullptr);
        prun::PutEmptyPlotBuffer(b);
    }
    std::thread killer([&source] {
        plat::sleep_ms(20);
        // The kill is set before the gate opens, so it is already there when the reader leaves the
        // gate.
        PtGlobalKill().set();
        source.gate.set();
    });
    // Without the kill this wait would have no end: the reader delivers no
    // buffer after it.
    AlignedBuffer* b = prun::GetFullPlotBuffer(plat::kInfinite, nullptr);
    killer.join();
    if (b) {
        // The reader may have filled one more before it saw the kill.
        prun::PutEmptyPlotBuffer(b);
        EXPECT_EQ(prun::GetFullPlotBuffer(plat::kInfinite, nullptr), nullptr);
    }
    EXPECT_EQ(prun::FreePlotBuffers(), 0u);
    EXPECT_TRUE(log_.has("ReadNextBuffer INFO: hEvGlobalKill seen"));
}

// The abort event ends a wait that has begun, not only one before it.
TEST_F(PlotBuffersTest, AbortEventEndsTheSendersWait) {
    PatternSource source(100000);
    source.gate_after = 3072; // the pre-fill, then the reader waits
    ASSERT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 0u);
    for (int i = 0; i < 3; ++i) {
        AlignedBuffer* b = prun::GetFullPlotBuffer(5000, nullptr);
        ASSERT_NE(b, nullptr);
        prun::PutEmptyPlotBuffer(b);
    }
    plat::Event abort(true, false);
    std::thread parent([&abort] {
        plat::sleep_ms(20);
        abort.set();
    });
    EXPECT_EQ(prun::GetFullPlotBuffer(plat::kInfinite, &abort), nullptr);
    parent.join();
    // The abort was given to the sender's wait only. The reader may still stand at the gate, so it
    // is let go before the free.
    source.gate.set();
    EXPECT_EQ(prun::FreePlotBuffers(), 0u);
}

TEST_F(PlotBuffersTest, CountersMoveDuringARunAndReadZeroAfterTheFree) {
    auto view = plat::NamedMapping::open("PlaterunCounters");
    ASSERT_NE(view, nullptr);
    // Volatile, since the values change behind this view and must be read afresh each time.
    const auto* seen = static_cast<const volatile uint32_t*>(view->data());
    PatternSource source(10000);
    source.gate_after = 3072;
    ASSERT_EQ(prun::SetupPlotBuffers(&source, params_, 512), 0u);
    AlignedBuffer* b = prun::GetFullPlotBuffer(5000, nullptr);
    ASSERT_NE(b, nullptr);
    // Three buffers were filled and one is taken; the closed gate keeps the reader from adding
    // another.
    EXPECT_EQ(seen[prun::kCounterFull], 2u);
    prun::PutEmptyPlotBuffer(b);
    EXPECT_EQ(seen[prun::kCounterSentBytes], 1024u);
    source.gate.set();
    drain();
    EXPECT_EQ(prun::FreePlotBuffers(), 0u);
    for (int slot = 1; slot <= 6; ++slot)
        EXPECT_EQ(seen[slot], 0u) << slot;
}

} // namespace
