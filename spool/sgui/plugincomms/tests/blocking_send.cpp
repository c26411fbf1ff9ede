// The blocking-send build of the pipe library (the load-balancing
// process's): the shorter text limit, and a peer that stops reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "plugincomms/PipeComms.h"
#include "plugincomms/PipeFrame.h"

using namespace plugincomms;

namespace {

constexpr const char* kName = "\\\\.\\pipe\\Blocking Send Test";

class BlockingSend : public ::testing::Test {
protected:
    void SetUp() override {
        PipeTimings t = PipeGetTimings();
        t.write_timeout_ms = 50;
        PipeSetTimings(t);
        ASSERT_EQ(PipeOpen(kName, nullptr, nullptr, false, true, 0, false, 0, 2), kPipeOk);
        client_ = plat::NamedPipe::open_client(kName, 2000);
        ASSERT_TRUE(client_);
    }
    void TearDown() override {
        client_.reset();
        (void)PipeClose(2);
        PipeSetTimings(PipeTimings{});
    }
    // Every whole text waiting at the client.
    std::vector<std::string> Drain(PipeFrameReader& reader) {
        std::vector<std::string> texts;
        std::vector<uint8_t> buf(64 * 1024);
        uint32_t got = 0;
        while (client_->read(buf.data(), uint32_t(buf.size()), got, 50))
            reader.Feed(buf.data(), got, [&](const char* t, uint32_t) { texts.emplace_back(t); });
        return texts;
    }
    std::unique_ptr<plat::NamedPipe> client_;
};

TEST_F(BlockingSend, TextsHoldAtMost2299Characters) {
    const std::string longest(2299, 'a');
    const std::string over(2300, 'b');
    EXPECT_EQ(PipeSendMessage(longest.c_str(), 1000, 2), kPipeOk);
    EXPECT_EQ(PipeSendMessage(over.c_str(), 1000, 2), kPipeErrTextTooLong);
    PipeFrameReader reader;
    EXPECT_EQ(Drain(reader), std::vector<std::string>{longest});
}

TEST_F(BlockingSend, PeerThatStopsReadingEndsInATimeOutNotAHang) {
    const std::string text(2299, 'c');
    int32_t r = kPipeOk;
    uint32_t sent = 0;
    for (; sent < 100000; ++sent) {
        r = PipeSendMessage(text.c_str(), 20, 2);
        if (r != kPipeOk) break;
    }
    ASSERT_NE(r, kPipeOk);
    PipeFrameReader reader;
    const std::vector<std::string> texts = Drain(reader);
    EXPECT_EQ(texts.size(), sent);
    for (const std::string& t : texts)
        ASSERT_EQ(t, text);
    if (r == kPipeErrTimedOut) {
        // No byte of the refused frame went out: the stream is whole and
        // the pipe usable again once the peer reads.
        EXPECT_FALSE(reader.Partial());
        EXPECT_EQ(PipeSendMessage("after", 1000, 2), kPipeOk);
        EXPECT_EQ(Drain(reader), std::vector<std::string>{"after"});
    } else {
        // Part of a frame went out and the rest did not: reported as broken.
        EXPECT_EQ(r, kPipeErrFailed);
        EXPECT_TRUE(reader.Partial());
    }
}

} // namespace
