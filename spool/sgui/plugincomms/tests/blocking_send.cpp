// The blocking-send build of the pipe library (the load-balancing
// process's): the shorter text limit, and a peer that reads slowly or goes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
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
        Connect();
    }
    // Opens the server end with its listen thread and a client on it, and
    // waits until the slot counts as connected (its listen thread found the
    // pipe readable): a probe text goes through and is read back.
    void Connect() {
        ASSERT_EQ(PipeOpen(kName, nullptr, nullptr, true, true, 0, false, 0, 2), kPipeOk);
        client_ = plat::NamedPipe::open_client(kName, 2000);
        ASSERT_TRUE(client_);
        int32_t sent = kPipeErrTimedOut;
        for (int i = 0; i < 100 && sent == kPipeErrTimedOut; ++i)
            sent = PipeSendMessage("probe", 50, 2);
        ASSERT_EQ(sent, kPipeOk);
        PipeFrameReader reader;
        std::vector<std::string> texts;
        std::vector<uint8_t> buf(64);
        uint32_t got = 0;
        while (texts.empty() && client_->read(buf.data(), uint32_t(buf.size()), got, 5000))
            reader.Feed(buf.data(), got, [&](const char* t, uint32_t) { texts.emplace_back(t); });
        ASSERT_EQ(texts, std::vector<std::string>{"probe"});
    }
    void TearDown() override {
        client_.reset();
        (void)PipeClose(2);
        PipeResetQuitForTesting();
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

// A send waits for a peer that reads slowly, whatever its wait, and every
// text arrives whole and in order; a peer that goes ends a waiting send
// with 20.
TEST_F(BlockingSend, SendsWaitForTheReaderWithoutATimeOut) {
    const std::string text(2299, 'c');
    constexpr int kTexts = 400; // more than the stream holds unread
    std::atomic<int> failures{0};
    std::thread sender([&] {
        for (int i = 0; i < kTexts; ++i)
            if (PipeSendMessage(text.c_str(), 1, 2) != kPipeOk) ++failures;
    });
    plat::sleep_ms(200); // the sender runs into a full stream meanwhile
    PipeFrameReader reader;
    std::vector<std::string> texts;
    std::vector<uint8_t> buf(64 * 1024);
    while (texts.size() < size_t(kTexts)) {
        uint32_t got = 0;
        if (!client_->read(buf.data(), uint32_t(buf.size()), got, 5000)) break;
        reader.Feed(buf.data(), got, [&](const char* t, uint32_t) { texts.emplace_back(t); });
    }
    sender.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(texts.size(), size_t(kTexts));
    for (const std::string& t : texts)
        ASSERT_EQ(t, text);

    std::atomic<int32_t> last{kPipeOk};
    std::thread stuck([&] {
        for (int i = 0; i < 100000 && last == kPipeOk; ++i)
            last = PipeSendMessage(text.c_str(), 1, 2);
    });
    plat::sleep_ms(200);
    client_.reset();
    stuck.join();
    EXPECT_EQ(last.load(), kPipeErrFailed);
}

// A send to a peer that is there but no longer reads ends with 20 when the
// pipe is closed or the library stops, instead of holding the caller.
TEST_F(BlockingSend, AStopEndsASendThatWaitsForAReaderThatStoppedReading) {
    const std::string text(2299, 'd');
    for (const bool all : {false, true}) {
        if (all) {
            Connect();
            if (HasFatalFailure()) return;
        }
        std::atomic<int32_t> last{kPipeOk};
        std::atomic<bool> ended{false};
        std::thread stuck([&] {
            for (int i = 0; i < 100000 && last == kPipeOk; ++i)
                last = PipeSendMessage(text.c_str(), 1, 2);
            ended = true;
        });
        plat::sleep_ms(200); // the stream fills and the send waits
        if (all)
            PipeCloseAll();
        else
            (void)PipeClose(2);
        for (int i = 0; i < 2000 && !ended; ++i)
            plat::sleep_ms(10);
        const bool endedByStop = ended;
        client_.reset(); // lets a send still waiting end
        stuck.join();
        EXPECT_TRUE(endedByStop) << (all ? "stop" : "close");
        EXPECT_EQ(last.load(), kPipeErrFailed) << (all ? "stop" : "close");
    }
}

} // namespace
