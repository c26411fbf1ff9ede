// The pipe library: the slot table, listen threads and their handlers,
// framed sends, broken pipes and their quit markers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "plugincomms/PipeComms.h"
#include "plugincomms/PipeFrame.h"

using namespace plugincomms;

namespace {

// What handlers received: texts, or "#marker <hex>" for quit markers.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> items;

    void put(const char* text) {
        std::string item;
        if (const uint32_t m = PipeQuitMarkerOf(text)) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "#marker %x", m);
            item = buf;
        } else {
            item = text;
        }
        std::lock_guard<std::mutex> g(lock);
        items.push_back(item);
        changed.notify_all();
    }
    // The next item within 5 s, or "#none".
    std::string next(uint32_t ms = 5000) {
        std::unique_lock<std::mutex> g(lock);
        if (!changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return !items.empty(); }))
            return "#none";
        std::string s = items.front();
        items.pop_front();
        return s;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return items.size();
    }
};

Inbox* g_default_inbox = nullptr;

void default_handler(const char* text) {
    if (g_default_inbox) g_default_inbox->put(text);
}

void inbox_handler(void* context, const char* text) {
    static_cast<Inbox*>(context)->put(text);
}

std::string pipe_name(const std::string& base) {
    return "\\\\.\\pipe\\" + base;
}

class PipeComms : public ::testing::Test {
protected:
    void SetUp() override {
        PipeTimings t;
        t.connect_wait_ms = 5;
        t.reconnect_sleep_ms = 5;
        t.write_timeout_ms = 2000;
        t.close_wait_ms = 2000;
        PipeSetTimings(t);
        g_default_inbox = &defaults_;
        PipeSetDefaultHandler(default_handler);
    }
    void TearDown() override {
        PipeCloseAll();
        PipeResetQuitForTesting();
        PipeSetDefaultHandler(nullptr);
        g_default_inbox = nullptr;
    }
    // Writes raw bytes as a client of `name` would.
    static void write_raw(plat::NamedPipe& p, const std::vector<uint8_t>& bytes) {
        uint32_t n = 0;
        ASSERT_TRUE(p.write(bytes.data(), uint32_t(bytes.size()), n, 2000));
    }
    static std::vector<uint8_t> frame(const std::string& text) {
        PipeFrame f;
        EXPECT_TRUE(PipeBuildFrame(text, f));
        return {f.bytes.begin(), f.bytes.begin() + f.size};
    }
    Inbox defaults_;
};

TEST_F(PipeComms, ServerAndClientSlotsExchangeMessages) {
    Inbox server_in, client_in;
    ASSERT_EQ(PipeOpen(kSpoolerViewerPipe, inbox_handler, &server_in, true, true, 0, false, 0, 2),
              0);
    ASSERT_EQ(PipeOpen(kSpoolerViewerPipe, inbox_handler, &client_in, true, false, 0, false, 0, 1),
              0);
    EXPECT_TRUE(PipeExists(1));
    EXPECT_TRUE(PipeExists(2));

    ASSERT_EQ(PipeSendMessage("3;4;2;0;;", 100, 1), 0);
    EXPECT_EQ(server_in.next(), "3;4;2;0;;");
    ASSERT_EQ(PipeSendMessage("3;32;1;0;;", 100, 2), 0);
    EXPECT_EQ(client_in.next(), "3;32;1;0;;");

    // Many messages in a burst all arrive, in order.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(PipeSendMessage(("0;42;1;" + std::to_string(i) + ";line;").c_str(), 100, 1), 0);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(server_in.next(), "0;42;1;" + std::to_string(i) + ";line;");

    // The longest text a sender may build arrives whole; a longer one is
    // refused and nothing of it is written.
    const std::string longest(kPipeMaxText, 'x');
    EXPECT_EQ(PipeSendMessage((longest + "y").c_str(), 100, 1), kPipeErrTextTooLong);
    ASSERT_EQ(PipeSendMessage(longest.c_str(), 100, 1), 0);
    EXPECT_EQ(server_in.next(), longest);
    EXPECT_EQ(defaults_.size(), 0u);
}

TEST_F(PipeComms, SeventhOpenIsRefusedAndTheSixStayOpen) {
    for (uint16_t id = 10; id < 16; ++id)
        ASSERT_EQ(PipeOpen(pipe_name("p" + std::to_string(id)).c_str(), nullptr, nullptr, false,
                           true, 0, false, 0, id),
                  0);
    EXPECT_EQ(PipeOpen(pipe_name("p16").c_str(), nullptr, nullptr, false, true, 0, false, 0, 16),
              kPipeErrFailed);
    for (uint16_t id = 10; id < 16; ++id)
        EXPECT_TRUE(PipeExists(id)) << id;
    EXPECT_FALSE(PipeExists(16));
    EXPECT_FALSE(plat::named_pipe_exists(pipe_name("p16")));

    // A closed slot makes room again.
    EXPECT_EQ(PipeClose(12), 0);
    EXPECT_FALSE(PipeExists(12));
    EXPECT_FALSE(plat::named_pipe_exists(pipe_name("p12")));
    EXPECT_EQ(PipeOpen(pipe_name("p16").c_str(), nullptr, nullptr, false, true, 0, false, 0, 16),
              0);
}

TEST_F(PipeComms, SendsWithoutAPeerTimeOut) {
    // No slot with that id: the wait once, then a time-out.
    EXPECT_EQ(PipeSendMessage("3;6;1;0;;", 5, 2), kPipeErrTimedOut);
    // A server end that no client has reached yet.
    ASSERT_TRUE(OpenSpoolerViewerPipeServer());
    EXPECT_EQ(PipeSendMessage("3;6;1;0;;", 20, 2), kPipeErrTimedOut);
    // A server end opened without a listen thread is never found readable,
    // so it never counts as connected, even with a client on it: nothing is
    // sent.
    ASSERT_EQ(PipeOpen(pipe_name("quiet").c_str(), nullptr, nullptr, false, true, 0, false, 0, 9),
              0);
    auto client = plat::NamedPipe::open_client(pipe_name("quiet"), 2000);
    ASSERT_TRUE(client);
    EXPECT_EQ(PipeSendMessage("3;6;1;0;;", 20, 9), kPipeErrTimedOut);
    uint32_t copied = 0, available = 0;
    EXPECT_TRUE(client->peek(nullptr, 0, &copied, &available));
    EXPECT_EQ(available, 0u);
    // A client whose server never appears gives up after its waits: the open
    // fails as any failed connect does.
    EXPECT_EQ(PipeOpen(kSpreaderPipe, nullptr, nullptr, true, false, 0, false, 0, 7),
              kPipeErrFailed);
    EXPECT_FALSE(PipeExists(7));
}

TEST_F(PipeComms, ABrokenPipeGivesTheQuitMarkerOnce) {
    ASSERT_TRUE(OpenSpoolerViewerPipeServer());
    {
        auto engine = plat::NamedPipe::open_client(kSpoolerViewerPipe);
        ASSERT_TRUE(engine);
        write_raw(*engine, frame("3;4;2;0;;"));
        EXPECT_EQ(defaults_.next(), "3;4;2;0;;");
    }
    EXPECT_EQ(defaults_.next(), "#marker 26021997");
    // The listen thread stays and keeps looking, but does not repeat it.
    plat::sleep_ms(100);
    EXPECT_EQ(defaults_.size(), 0u);
    EXPECT_TRUE(PipeExists(2));
    EXPECT_EQ(PipeSendMessage("3;205;1;0;;", 5, 2), kPipeErrFailed);
}

TEST_F(PipeComms, BreaksOfOtherPipesByTheirIds) {
    struct Case {
        uint16_t id;
        const char* marker; // nullptr: the slot is discarded
    };
    const std::vector<Case> cases = {{7, "#marker 26021996"},
                                     {1, "#marker 26021997"},
                                     {8, nullptr},
                                     {1024, nullptr},
                                     {32767, nullptr}};
    for (const auto& c : cases) {
        const std::string name = pipe_name("ids" + std::to_string(c.id));
        auto server = plat::NamedPipe::create_server(name, 1);
        ASSERT_TRUE(server);
        ASSERT_EQ(PipeOpen(name.c_str(), nullptr, nullptr, true, false, 0, false, 0, c.id), 0);
        ASSERT_EQ(PipeSendMessage("hello", 100, c.id), 0);
        server.reset();
        if (c.marker) {
            EXPECT_EQ(defaults_.next(), c.marker) << c.id;
            EXPECT_TRUE(PipeExists(c.id)) << c.id;
        } else {
            for (int i = 0; i < 500 && PipeExists(c.id); ++i)
                plat::sleep_ms(5);
            EXPECT_FALSE(PipeExists(c.id)) << c.id;
        }
        EXPECT_EQ(PipeClose(c.id), 0);
    }
    EXPECT_EQ(defaults_.size(), 0u);
}

TEST_F(PipeComms, FramesSplitOrRefusedOnTheWire) {
    ASSERT_TRUE(OpenSpoolerViewerPipeServer());
    auto engine = plat::NamedPipe::open_client(kSpoolerViewerPipe);
    ASSERT_TRUE(engine);

    // A frame written in two parts arrives once, whole.
    const auto f = frame("3;32;1;0;;");
    write_raw(*engine, {f.begin(), f.begin() + 6});
    plat::sleep_ms(50);
    EXPECT_EQ(defaults_.size(), 0u);
    write_raw(*engine, {f.begin() + 6, f.end()});
    EXPECT_EQ(defaults_.next(), "3;32;1;0;;");

    // Lengths 0 and 5000 are dropped; the next good frame arrives.
    write_raw(*engine, {0, 0, 0, 0});
    std::vector<uint8_t> big = {0x88, 0x13, 0, 0}; // 5000
    big.resize(4 + 5000, 'z');
    write_raw(*engine, big);
    write_raw(*engine, frame("0;43;2;0;;"));
    EXPECT_EQ(defaults_.next(), "0;43;2;0;;");
    EXPECT_EQ(defaults_.size(), 0u);
}

TEST_F(PipeComms, ReconnectingServerTakesTheNextClient) {
    Inbox in;
    ASSERT_EQ(PipeOpen(kWebViewerPipe, inbox_handler, &in, true, true, 0, true, 0, 9), 0);
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<plat::NamedPipe> client;
        for (int i = 0; i < 400 && !client; ++i) {
            client = plat::NamedPipe::open_client(kWebViewerPipe, 1000);
            if (!client) plat::sleep_ms(5);
        }
        ASSERT_TRUE(client) << round;
        write_raw(*client, frame("round " + std::to_string(round)));
        EXPECT_EQ(in.next(), "round " + std::to_string(round));
    }
    EXPECT_EQ(defaults_.size(), 0u);
}

TEST_F(PipeComms, CloseAllEndsEveryListener) {
    ASSERT_TRUE(OpenSpoolerViewerPipeServer());
    ASSERT_TRUE(OpenWebGuiPipe());
    PipeCloseAll();
    EXPECT_FALSE(PipeExists(2));
    EXPECT_FALSE(PipeExists(8));
    EXPECT_FALSE(plat::named_pipe_exists(kSpoolerViewerPipe));
    EXPECT_FALSE(plat::named_pipe_exists(kWebGuiPipe));
    // The quit flag stays set: a pipe opened after the close-down gets a
    // listen thread that ends at once and closes it.
    ASSERT_TRUE(OpenSpoolerViewerPipeServer());
    for (int i = 0; i < 500 && PipeExists(2); ++i)
        plat::sleep_ms(10);
    EXPECT_FALSE(PipeExists(2));
    // Only the test hook clears it.
    PipeResetQuitForTesting();
    ASSERT_TRUE(OpenSpoolerViewerPipeServer());
    plat::sleep_ms(50);
    EXPECT_TRUE(PipeExists(2));
}

TEST_F(PipeComms, CloseWaitsForAHandlerOnlyItsBound) {
    PipeTimings t = PipeGetTimings();
    t.close_wait_ms = 20;
    PipeSetTimings(t);
    struct Slow {
        std::mutex lock;
        std::condition_variable cv;
        bool release = false;
        int calls = 0;
    } slow;
    auto handler = [](void* ctx, const char*) {
        auto* s = static_cast<Slow*>(ctx);
        std::unique_lock<std::mutex> g(s->lock);
        ++s->calls;
        s->cv.wait_for(g, std::chrono::seconds(5), [&] { return s->release; });
    };
    ASSERT_EQ(PipeOpen(kSpoolerViewerPipe, handler, &slow, true, true, 0, false, 0, 2), 0);
    auto engine = plat::NamedPipe::open_client(kSpoolerViewerPipe);
    ASSERT_TRUE(engine);
    write_raw(*engine, frame("first"));
    write_raw(*engine, frame("second"));
    for (int i = 0; i < 500; ++i) {
        std::lock_guard<std::mutex> g(slow.lock);
        if (slow.calls > 0) break;
        plat::sleep_ms(5);
    }
    // The handler holds the listen thread: the close goes on without it.
    EXPECT_EQ(PipeClose(2), 0);
    EXPECT_FALSE(PipeExists(2));
    {
        std::lock_guard<std::mutex> g(slow.lock);
        slow.release = true;
    }
    slow.cv.notify_all();
    plat::sleep_ms(100);
    std::lock_guard<std::mutex> g(slow.lock);
    // The closed slot's thread hands on nothing more.
    EXPECT_EQ(slow.calls, 1);
}

} // namespace
