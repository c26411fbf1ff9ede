// The status server: framing, broadcast to every viewer, engine state and
// progress messages, and bounded reads of what a viewer sends.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>

#include "KxCommsMessage.h"
#include "StatusClient.h"
#include "StatusServer.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

using KxErrors::KxErrorT;

// Counts the messages its connections receive.
class CountingServer : public CKxStatusServer {
public:
    // Port 0 lets the system choose a free port, so tests do not collide; ListeningPort finds out
    // which one it was.
    CountingServer() : CKxStatusServer(0, nullptr, 1) {}
    class Connection : public CKxStatusServerConnection {
    public:
        Connection(CountingServer* server, plat::Socket s)
            : CKxStatusServerConnection(server, s, 1), m_pOwner(server) {}
        // Counts only messages of type 3 with code 32. The counter is atomic because connections
        // raise it on their own threads while the test reads it.
        KxErrorT ProcessClientMessage(KxCommMsgC& message) override {
            if (message.m_Type == 3 && message.m_Code == 32) ++m_pOwner->requests;
            return KxErrors::e_NoError;
        }
        CountingServer* m_pOwner;
    };
    // Builds the counting connection in place of the plain one. The base constructor still
    // registers it, so ConnectionCount and Broadcast see it.
    KxErrorT CreateNewConnection(plat::Socket socket) override {
        auto* c = new Connection(this, socket);
        return c->start();
    }
    std::atomic<int> requests{0};
};

// Polls up to 500 times, 10 ms apart, so it gives up after about five seconds. The last call
// catches a condition that came true during the final sleep.
template <class Pred> bool WaitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        plat::sleep_ms(10);
    }
    return pred();
}

// The port the server listens on, read from its listening socket: 0 until
// it listens.
uint16_t ListeningPort(CKxSocketCommon& server) {
    const plat::Socket s = server.GetSocket();
    uint32_t host = 0;
    uint16_t port = 0;
    if (s == plat::kInvalidSocket || !plat::socket_local_address(s, host, port)) return 0;
    return port;
}

class StatusServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server_.start(), 0);
        // start() can return before the server thread is listening, so the port is awaited before
        // a client tries to connect.
        ASSERT_TRUE(WaitFor([&] { return ListeningPort(server_) != 0; }));
    }
    // The system can complete a client's connect before the server has made its connection object.
    // Waiting for the count, which includes this client, ensures that a following Broadcast
    // reaches it.
    void Connect(StatusClientC& client, std::size_t expected) {
        ASSERT_TRUE(client.Connect(ListeningPort(server_)));
        ASSERT_TRUE(WaitFor([&] { return server_.ConnectionCount() == expected; }));
    }
    CountingServer server_;
};

TEST_F(StatusServerTest, BroadcastReachesEveryViewerInOrder) {
    StatusClientC a, b;
    Connect(a, 1);
    Connect(b, 2);
    KxCommMsgC msg(true);
    msg.m_Type = 0;
    msg.m_Code = 212;
    msg.m_Val = 90;
    // The quotes, angle brackets and line break are characters that the markup and the line-based
    // framing use themselves; they must come back unchanged.
    msg.SetMessageString("engine \"7\" <id>\r\nline two");
    msg.SetQualifierString("q");
    ASSERT_EQ(server_.Broadcast(msg), 0);
    ASSERT_EQ(server_.SetEngineState(StatusMonitorCommonC::EXPOSING_50), 0);
    ASSERT_EQ(server_.Progress(42.5), 0);
    // Each viewer has a stream of its own, so both must yield all three messages in the order
    // sent.
    for (StatusClientC* client : {&a, &b}) {
        KxCommMsgC got(true);
        ASSERT_EQ(client->Next(got, 5000), 0);
        EXPECT_EQ(got.m_Code, 212);
        EXPECT_EQ(got.m_Val, 90);
        EXPECT_STREQ(got.GetMessageString(), "engine \"7\" <id>\r\nline two");
        EXPECT_STREQ(got.GetQualifierString(), "q");
        ASSERT_EQ(client->Next(got, 5000), 0);
        EXPECT_EQ(got.m_Code, CKxStatusServer::kEngineStateCode);
        EXPECT_EQ(got.m_Val, StatusMonitorCommonC::EXPOSING_50);
        ASSERT_EQ(client->Next(got, 5000), 0);
        EXPECT_EQ(got.m_Code, CKxStatusServer::kProgressCode);
        EXPECT_EQ(got.m_Val, 42);
        EXPECT_STREQ(got.GetMessageString(), "42.500000");
    }
}

TEST_F(StatusServerTest, ViewerRequestsReachTheConnection) {
    StatusClientC a;
    Connect(a, 1);
    KxCommMsgC request(true);
    request.m_Type = 3;
    request.m_Code = 32;
    request.m_Val = 15;
    ASSERT_EQ(a.SendMsg(request), 0);
    // Two frames in one write, and a frame split over two writes.
    std::ostringstream two;
    two << request;
    std::string frame = two.str();
    // Removes trailing NUL bytes, so that the line end of each copy is exactly the one added
    // below.
    while (!frame.empty() && frame.back() == '\0')
        frame.pop_back();
    // Sends two whole frames, one ended by a line feed and one by CR LF, then the first ten
    // characters of a third.
    ASSERT_TRUE(a.SendRaw(frame + "\n" + frame + "\r\n" + frame.substr(0, 10)));
    ASSERT_TRUE(a.SendRaw(frame.substr(10) + "\n"));
    // One message from SendMsg, two frames from the first write and the one completed by the
    // second write make 4.
    EXPECT_TRUE(WaitFor([&] { return server_.requests == 4; })) << server_.requests;
}

TEST_F(StatusServerTest, FramesThatBreakTheRulesEndTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"overlong frame", std::string(StatusMonitorCommonC::kMaxFrameBytes + 10, 'x')},
        {"not a message", "<Other a=\"1\" />\n"},
        {"bad escape", "<KxCommMsgC m_pString=\"&#zz;\" />\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusClientC client;
        Connect(client, 1);
        ASSERT_TRUE(client.SendRaw(c.bytes));
        KxCommMsgC got(true);
        EXPECT_NE(client.Next(got, 5000), 258) << "the server closes the connection";
        // The count must fall back to 0 before the next case, because Connect there waits for
        // exactly 1.
        EXPECT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 0; }));
    }
    // The server itself still serves.
    StatusClientC again;
    // Reaching a count of 1 again shows that the broken frames ended only their own connections.
    Connect(again, 1);
}

TEST(StatusFrames, ReceiverBoundsTheFrameInHand) {
    StatusMonitorCommonC::ReceiverC receiver;
    EXPECT_EQ(receiver.Append("abc", 3), 0);
    const std::string big(StatusMonitorCommonC::kMaxFrameBytes, 'y');
    // Three bytes are already held, so this append would exceed the limit by three. It is refused,
    // and the held "abc" is dropped as well, leaving nothing pending.
    EXPECT_EQ(receiver.Append(big.data(), big.size()), KxErrors::e_BufferHasOverflowed);
    EXPECT_EQ(receiver.Pending(), 0u);
    // Exactly the limit, line feed included, is allowed.
    std::string fits(StatusMonitorCommonC::kMaxFrameBytes - 1, 'z');
    fits += '\n';
    EXPECT_EQ(receiver.Append(fits.data(), fits.size()), 0);
    KxCommMsgC msg(true);
    // Starts as true so that the check below proves ProcessResidue cleared it. The line of z's
    // fits the limit but is no message, and it is used up all the same.
    bool got = true;
    EXPECT_EQ(receiver.ProcessResidue(msg, got), KxErrors::e_BadlyFormedXml);
    EXPECT_FALSE(got);
    EXPECT_EQ(receiver.Pending(), 0u);
}

} // namespace
