// The wide message text of the engine's web pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/EngineLink.h"
#include "ostrel/MessageW.h"
#include "ostrel/PipeW.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pipe.h"

using namespace ostrel;

namespace {

std::u16string Create(int cls, int code, uint16_t id, int param, const std::u16string& s1,
                      const std::u16string& s2, int* result, std::size_t size = kMessageWChars) {
    std::vector<char16_t> out(size + 1, u'#');
    *result = KxCreateMessageW(cls, code, id, param, s1.c_str(), s2.c_str(), out.data(), size);
    return *result ? std::u16string() : std::u16string(out.data());
}

} // namespace

TEST(MessageW, BuildsTheTextBehindTheMark) {
    int r = -1;
    EXPECT_EQ(Create(3, 33, 1, 65538, u"empty1", u"empty2", &r), u"\xFEFF"
                                                                 u"3;33;1;65538;empty1;empty2");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Create(-1, 0, 65535, -7, u"", u"", &r), u"\xFEFF-1;0;65535;-7;;");
    for (std::size_t size : {0u, 1u, 2u}) {
        Create(0, 0, 0, 0, u"", u"", &r, size);
        EXPECT_EQ(r, 124) << size;
    }
}

TEST(MessageW, LongestText) {
    // "\xFEFF" + "0;0;0;0;" + ";" is 10 characters; the second string fills the rest.
    const struct {
        std::size_t total;
        int result;
    } cases[] = {{2301, 0}, {2302, 124}};
    for (const auto& c : cases) {
        int r = -1;
        const std::u16string text = Create(0, 0, 0, 0, u"", std::u16string(c.total - 10, u'x'), &r);
        EXPECT_EQ(r, c.result) << c.total;
        if (r == 0) {
            EXPECT_EQ(text.size(), c.total);
        }
    }
}

TEST(MessageW, ReadsTextsAndRefusesWhatDoesNotFit) {
    const struct {
        std::u16string text;
        int result;
        int cls, code, id, param;
        std::u16string s1, s2;
    } cases[] = {
        {u"\xFEFF"
         u"0;66;2;7;up;a;b;c",
         0, 0, 66, 2, 7, u"up", u"a;b;c"},
        {u"3;5;2;-4;;", 0, 3, 5, 2, -4, u"", u""},
        {u"1;2;70000;x;s;t", 0, 1, 2, 70000 & 0xFFFF, 0, u"s", u"t"},
        {u"\xFFFE"
         u"0;66;2;7;;",
         20, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7", 20, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7;" + std::u16string(16, u'a') + u";", 124, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7;;" + std::u16string(16, u'b'), 124, 0, 0, 0, 0, u"", u""},
        {u"0;66;2;7;;" + std::u16string(3000, u'b'), 124, 0, 0, 0, 0, u"", u""},
    };
    for (const auto& c : cases) {
        int cls = 0, code = 0, param = 0;
        uint16_t id = 0;
        char16_t s1[16] = {}, s2[16] = {};
        const int r = KxExtractMessageW(c.text.c_str(), &cls, &code, &id, &param, s1, 16, s2, 16);
        ASSERT_EQ(r, c.result) << std::string(c.text.begin(), c.text.begin() + 12);
        if (r) continue;
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(param, c.param);
        EXPECT_EQ(std::u16string(s1), c.s1);
        EXPECT_EQ(std::u16string(s2), c.s2);
    }
}

namespace {

std::vector<uint8_t> Frame(const std::u16string& text, int64_t claimed = -1) {
    const uint32_t length = claimed >= 0 ? uint32_t(claimed) : uint32_t((text.size() + 1) * 2);
    std::vector<uint8_t> f;
    for (int i = 0; i < 4; ++i)
        f.push_back(uint8_t(length >> (8 * i)));
    for (char16_t c : text + u'\0') {
        f.push_back(uint8_t(c));
        f.push_back(uint8_t(c >> 8));
    }
    return f;
}

} // namespace

TEST(PipeFrames, WholeShortAndOversizedFrames) {
    std::size_t used = 0;
    std::u16string text;
    auto f = Frame(u"\xFEFF"
                   u"0;66;2;0;;");
    EXPECT_TRUE(TakeFrameW(f.data(), f.size(), used, text));
    EXPECT_EQ(used, f.size());
    EXPECT_EQ(text, u"\xFEFF"
                    u"0;66;2;0;;");
    // Not all there yet: nothing taken.
    EXPECT_FALSE(TakeFrameW(f.data(), f.size() - 1, used, text));
    EXPECT_EQ(used, 0u);
    // A frame over 4608 bytes is used up without a text, never read past.
    const auto big = Frame(std::u16string(2400, u'x'));
    EXPECT_FALSE(TakeFrameW(big.data(), big.size(), used, text));
    EXPECT_EQ(used, big.size());
    // A length that claims more than is there, beyond the limit: dropped as it comes.
    const auto liar = Frame(u"abc", 1u << 30);
    EXPECT_FALSE(TakeFrameW(liar.data(), liar.size(), used, text));
    EXPECT_EQ(used, liar.size());
    // A length that stops inside the text: the text ends there.
    const auto cut = Frame(u"abcdef", 4);
    EXPECT_TRUE(TakeFrameW(cut.data(), cut.size(), used, text));
    EXPECT_EQ(text, u"ab");
}

namespace {

// Waits (generously) until `ready` holds.
template <class F> bool Eventually(F ready, int ms = 20000) {
    for (int waited = 0; !ready(); waited += 5) {
        if (waited >= ms) return false;
        plat::sleep_ms(5);
    }
    return true;
}

// The first n bytes of a frame, as a peer that stops writing leaves it.
std::vector<uint8_t> cut(std::vector<uint8_t> frame, std::size_t n) {
    frame.resize(n);
    return frame;
}

// Puts the default timings back whatever a test set.
struct TimingsScope {
    explicit TimingsScope(const PipeTimingsW& t) { PipeSetTimingsW(t); }
    ~TimingsScope() { PipeSetTimingsW(PipeTimingsW{}); }
};

} // namespace

TEST(PipeSlots, ReadGivesOneTextNothingOrAFailure) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool engineGone;
        int result;
        std::u16string text;
    } cases[] = {
        {"a whole frame", Frame(u"abc"), false, 0, u"abc"},
        {"nothing waiting", {}, false, 0, u""},
        {"a frame cut short by the engine leaving", cut(Frame(u"abcdef"), 8), true, 20, u""},
        {"an oversized frame cut short", cut(Frame(std::u16string(2400, u'x')), 2000), true, 20,
         u""},
        {"the engine gone, nothing left", {}, true, 20, u""},
    };
    uint16_t pipeId = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "\\\\.\\pipe\\PipeReadCase" + std::to_string(pipeId);
        auto server = plat::NamedPipe::create_server(name, 1);
        ASSERT_TRUE(server);
        ASSERT_EQ(PipeOpenW(name, nullptr, false, false, pipeId), 0);
        ASSERT_TRUE(Eventually([&] { return server->has_client(); }));
        uint32_t written = 0;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(server->write(c.bytes.data(), uint32_t(c.bytes.size()), written, 5000));
        }
        if (c.engineGone) server.reset();
        char16_t buffer[kMessageWChars] = {};
        std::size_t chars = 99;
        std::u16string text;
        int r = 0;
        // The bytes of a whole frame may still be on their way.
        ASSERT_TRUE(Eventually([&] {
            r = PipeReadW(pipeId, buffer, kMessageWChars, &chars);
            text.assign(buffer, chars);
            return r != 0 || chars > 0 || c.text.empty();
        }));
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(text, c.text);
        PipeCloseW(pipeId);
        ++pipeId;
    }
}

// Without reconnection a broken pipe is told to the handler on every pass
// of the listen thread, as the marker of the pipe id.
TEST(PipeSlots, BrokenPipeMarkerOnEveryPass) {
    PipeTimingsW t;
    t.listenPollMs = 1;
    t.reconnectPauseMs = 600000; // no pass may wait for this
    TimingsScope timings(t);
    const struct {
        uint16_t pipeId;
        uint32_t marker;
    } cases[] = {{7, 0x26021996u}, {8, 0x26021997u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pipeId);
        const std::string name = "\\\\.\\pipe\\PipeMarker" + std::to_string(c.pipeId);
        auto server = plat::NamedPipe::create_server(name, 1);
        ASSERT_TRUE(server);
        std::mutex lock;
        std::vector<uint32_t> markers;
        bool textSeen = false;
        auto handler = [&](const char16_t* text, uint32_t marker) {
            std::lock_guard<std::mutex> g(lock);
            if (text) textSeen = true;
            markers.push_back(marker);
        };
        ASSERT_EQ(PipeOpenW(name, handler, true, false, c.pipeId), 0);
        server.reset();
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(lock);
            return markers.size() >= 3;
        }));
        PipeCloseW(c.pipeId);
        std::lock_guard<std::mutex> g(lock);
        EXPECT_FALSE(textSeen);
        for (uint32_t m : markers)
            EXPECT_EQ(m, c.marker);
    }
}

// A frame whose read fails part-way (here the engine leaves in the middle
// of it) ends at what came: once its length field is whole, the text read
// so far goes to the handler, up to its last whole character.
TEST(PipeSlots, ListenerHandsOnWhatACutFrameHeld) {
    const std::u16string reply = u"\xFEFF"
                                 u"0;66;2;0;;details";
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        std::u16string text;
    } cases[] = {
        {"cut inside the last field", cut(Frame(reply), 4 + 2 * 13), reply.substr(0, 13)},
        {"cut inside a character", cut(Frame(reply), 4 + 2 * 11 + 1), reply.substr(0, 11)},
        {"cut before the zero character", cut(Frame(reply), 4 + 2 * reply.size()), reply},
        {"only the length field", cut(Frame(reply), 4), u""},
    };
    uint16_t pipeId = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "\\\\.\\pipe\\PipeCutFrame" + std::to_string(pipeId);
        auto server = plat::NamedPipe::create_server(name, 1);
        ASSERT_TRUE(server);
        std::mutex lock;
        std::vector<std::u16string> texts;
        bool broken = false;
        auto handler = [&](const char16_t* text, uint32_t) {
            std::lock_guard<std::mutex> g(lock);
            if (text)
                texts.push_back(text);
            else
                broken = true;
        };
        ASSERT_EQ(PipeOpenW(name, handler, true, false, pipeId), 0);
        ASSERT_TRUE(Eventually([&] { return server->has_client(); }));
        uint32_t written = 0;
        ASSERT_TRUE(server->write(c.bytes.data(), uint32_t(c.bytes.size()), written, 5000));
        server.reset();
        // The broken pipe is told only after what was left has been read.
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(lock);
            return broken;
        }));
        PipeCloseW(pipeId);
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.text);
        ++pipeId;
    }
}

// A slot is connected once a peek on its end succeeds, not when the end is
// opened: without a listen thread a send waits its time and gives 2013
// until a read has looked at the pipe; that read takes the end that is
// open (and what the engine sent on it) rather than opening another.
TEST(PipeSlots, ConnectedOnceAPeekSucceeds) {
    const std::string name = "\\\\.\\pipe\\PipePeekConnects";
    constexpr uint16_t pipeId = 42;
    auto server = plat::NamedPipe::create_server(name, 1);
    ASSERT_TRUE(server);
    ASSERT_EQ(PipeOpenW(name, nullptr, false, false, pipeId), 0);
    ASSERT_TRUE(Eventually([&] { return server->has_client(); }));
    EXPECT_FALSE(PipeConnectedW(pipeId));
    EXPECT_EQ(PipeSendW(u"early", 1, pipeId), 2013);
    const auto reply = Frame(u"\xFEFF"
                             u"0;66;2;0;;");
    uint32_t written = 0;
    ASSERT_TRUE(server->write(reply.data(), uint32_t(reply.size()), written, 5000));
    char16_t buffer[kMessageWChars] = {};
    std::size_t chars = 0;
    ASSERT_TRUE(Eventually(
        [&] { return PipeReadW(pipeId, buffer, kMessageWChars, &chars) != 0 || chars > 0; }));
    EXPECT_EQ(std::u16string(buffer, chars), u"\xFEFF"
                                             u"0;66;2;0;;");
    EXPECT_TRUE(PipeConnectedW(pipeId));
    EXPECT_EQ(PipeSendW(u"late", 1000, pipeId), 0);
    std::vector<uint8_t> got(Frame(u"late").size());
    uint32_t have = 0;
    while (have < got.size()) {
        uint32_t n = 0;
        ASSERT_TRUE(server->read(got.data() + have, uint32_t(got.size() - have), n, 5000));
        have += n;
    }
    EXPECT_EQ(got, Frame(u"late"));
    PipeCloseW(pipeId);
}

// An engine that stops reading fills the pipe; a send then gives 2013 after
// its time limit (the write of nothing), never waits for ever.
TEST(PipeSlots, SendToAnEngineThatNeverReadsGivesUp) {
    const std::string name = "\\\\.\\pipe\\PipeNeverRead";
    constexpr uint16_t pipeId = 43;
    auto server = plat::NamedPipe::create_server(name, 1);
    ASSERT_TRUE(server);
    ASSERT_EQ(PipeOpenW(name, nullptr, true, false, pipeId), 0);
    ASSERT_TRUE(Eventually([&] { return PipeConnectedW(pipeId); }));
    const std::u16string text(2000, u'x');
    int r = 0;
    // Far more frames than any socket buffer holds; a frame cut part-way by
    // the limit may come first as a failed write (20).
    for (int i = 0; i < 20000 && r != 2013; ++i) {
        r = PipeSendW(text.c_str(), 20, pipeId);
        ASSERT_TRUE(r == 0 || r == 20 || r == 2013) << r;
    }
    EXPECT_EQ(r, 2013);
    PipeCloseW(pipeId);
}

// A send that waits out its tries holds the listen thread back: the engine's
// pipe appearing meanwhile does not let the send through.
TEST(PipeSlots, AWaitingSendHoldsTheListenerBack) {
    PipeTimingsW t;
    t.connectWaitMs = 20;
    t.connectWaits = 2;
    t.reconnectPauseMs = 20;
    t.sendRetryPauseMs = 100;
    t.sendRetries = 15;
    TimingsScope timings(t);
    const std::string name = "\\\\.\\pipe\\PipeHeldBack";
    constexpr uint16_t pipeId = 40;
    ASSERT_EQ(PipeOpenW(name, nullptr, true, true, pipeId), 0);
    std::atomic<bool> started{false};
    int result = -1;
    std::thread sender([&] {
        started = true;
        result = PipeSendMessageW(3, 33, 0x10002, u"empty1", u"empty2", pipeId, 1);
    });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    plat::sleep_ms(200);
    auto server = plat::NamedPipe::create_server(name, 1);
    ASSERT_TRUE(server);
    sender.join();
    EXPECT_EQ(result, 2013);
    // Once the send has given up, the listen thread connects.
    EXPECT_TRUE(Eventually([&] { return PipeConnectedW(pipeId); }));
    EXPECT_EQ(PipeSendMessageW(3, 33, 0x10002, u"empty1", u"empty2", pipeId, 1), 0);
    PipeCloseW(pipeId);
}

// A peer that announces a frame of nearly 4 GiB and keeps sending it does
// not hold a close back: the slot closes while the frame is still coming.
TEST(PipeSlots, CloseDoesNotWaitForAHugeFrame) {
    const std::string name = "\\\\.\\pipe\\PipeHugeFrame";
    constexpr uint16_t pipeId = 41;
    constexpr uint64_t kEnough = uint64_t(1) << 30; // far more than a close may take
    auto server = plat::NamedPipe::create_server(name, 1);
    ASSERT_TRUE(server);
    std::atomic<bool> textSeen{false};
    ASSERT_EQ(PipeOpenW(
                  name,
                  [&](const char16_t* text, uint32_t) {
                      if (text) textSeen = true;
                  },
                  true, false, pipeId),
              0);
    ASSERT_TRUE(Eventually([&] { return server->has_client(); }));
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> allSent{false}, quit{false};
    std::thread peer([&] {
        const uint8_t head[4] = {0xF0, 0xFF, 0xFF, 0xFF};
        uint32_t written = 0;
        if (!server->write(head, 4, written, 5000)) return;
        const std::vector<uint8_t> chunk(64 * 1024, 'x');
        while (!quit && sent < kEnough) {
            written = 0;
            const bool ok = server->write(chunk.data(), uint32_t(chunk.size()), written, 100);
            sent += written;
            if (!ok && plat::last_error() != 258) return; // the slot's end is gone
        }
        allSent = sent >= kEnough;
    });
    // The listen thread is dropping the frame once more has gone than the
    // pipe holds.
    EXPECT_TRUE(Eventually([&] { return sent >= (uint64_t(4) << 20); }));
    PipeCloseW(pipeId);
    EXPECT_FALSE(allSent);
    quit = true;
    peer.join();
    EXPECT_FALSE(textSeen);
}

TEST(EngineMessages, StatusFlags) {
    const struct {
        std::u16string text;
        int running, suspended, received;
    } cases[] = {
        {u"\xFEFF"
         u"0;66;2;0;;",
         1, 0, 1},
        {u"\xFEFF"
         u"0;65;2;0;;",
         1, 1, 1},
        // A reply cut in its last field still reads.
        {u"\xFEFF"
         u"0;66;2;0;;det",
         1, 0, 1},
        {u"3;4;2;0;;", 1, 9, 0},
        {u"3;5;2;0;;", 0, 9, 0},
        {u"0;3;2;0;;", 0, 9, 0},
        {u"0;27;2;0;;", 0, 9, 0},
        {u"0;44;2;0;;", 7, 9, 0},
        // Unreadable texts change nothing.
        {u"\xFFFE"
         u"0;66;2;0;;",
         7, 9, 0},
        {u"0;66;2;0", 7, 9, 0},
    };
    for (const auto& c : cases) {
        EngineStatus status;
        status.running = 7;
        status.suspended = 9;
        EngineLink link(status);
        link.OnEngineMessage(c.text.c_str());
        EXPECT_EQ(status.running, c.running) << std::string(c.text.begin() + 1, c.text.end());
        EXPECT_EQ(status.suspended, c.suspended);
        EXPECT_EQ(status.received, c.received);
    }
}

TEST(EngineLinkOps, TableWithoutAPipe) {
    EngineStatus status;
    EngineLink link(status);
    std::u16string version;
    EXPECT_EQ(link.Call(5, nullptr, &version)->result, -10);
    EXPECT_EQ(version, kLinkVersion);
    const std::u16string good = kLinkVersion;
    EXPECT_EQ(link.Call(5, &good)->result, 0);
    EXPECT_EQ(link.Call(4)->result, -1);
    EXPECT_EQ(link.Call(6)->result, -1);
    EXPECT_EQ(link.Call(2)->result, -7);
    const std::u16string text = u"x";
    EXPECT_EQ(link.Call(2, &text)->result, -7); // no pipe slot: 20
    link.openResult = -2;
    EXPECT_EQ(link.Call(2, &text)->result, -1);
    EXPECT_EQ(link.Call(1)->result, -6);
    EXPECT_EQ(sizeof(LinkRequest), 16u);
}
