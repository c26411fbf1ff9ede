#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KxSocket.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/sync.h"

namespace {

// Serves each client by answering every text with "echo:" and the text.
class EchoConnection : public CKxServerConnection {
public:
    using CKxServerConnection::CKxServerConnection;
    ~EchoConnection() override { (void)stop(); }
    KxErrors::KxErrorT ClientListen() override {
        std::stringstream in;
        in << *this;
        if (!in) return KxErrors::KxErrorT(1);
        const std::string text = in.str();
        return text.empty() ? KxErrors::e_NoError : Send(("echo:" + text).c_str());
    }
};

class EchoServer : public CKxServerSocket {
public:
    EchoServer(KxHandle userEvent = nullptr) : CKxServerSocket("EchoServer", 0, userEvent) {}
    ~EchoServer() override { (void)stop(); }
    KxErrors::KxErrorT Notify(ServerStateT state) override {
        states.push_back(state);
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT CreateNewConnection(plat::Socket s) override {
        auto* c = new EchoConnection(this, s, 0);
        return c->start();
    }
    KxErrors::KxErrorT ServerIdle() override {
        ++idle;
        return KxErrors::e_NoError;
    }
    std::vector<int> states;
    std::atomic<int> idle{0};
};

// Sends one text per connection and keeps what comes back.
class TestClient : public CKxClientSocket {
public:
    TestClient() : CKxClientSocket("TestClient", 0, 1) {}
    ~TestClient() override { (void)stop(); }
    KxErrors::KxErrorT Notify(ClientStateT state) override {
        std::lock_guard<std::mutex> g(lock);
        states.push_back(state);
        // Refuses to go on from the second unknown-host report on.
        if (state == CS_HostNotFound && stopOnUnknownHost && ++unknownReports == 2) refusing = true;
        return refusing ? KxErrors::KxErrorT(1) : KxErrors::e_NoError;
    }
    KxErrors::KxErrorT ServerListen() override {
        if (!sent) {
            nodelay = GetNoTCPDelay();
            sent = true;
            return Send("hello");
        }
        std::stringstream in;
        in << *this;
        if (!in) return KxErrors::KxErrorT(1);
        received += in.str();
        if (received.find("echo:hello") != std::string::npos) answered.set();
        return KxErrors::e_NoError;
    }
    std::vector<int> States() {
        std::lock_guard<std::mutex> g(lock);
        return states;
    }
    std::mutex lock;
    std::vector<int> states;
    bool stopOnUnknownHost = false;
    int unknownReports = 0;
    bool refusing = false;
    bool sent = false;
    int nodelay = -1;
    std::string received;
    plat::Event answered{true, false};
};

// A connected pair of sockets on loopback.
struct Pair {
    plat::Socket listener = plat::socket_tcp(), client = plat::socket_tcp(),
                 server = plat::kInvalidSocket;
    Pair() {
        plat::socket_bind(listener, "127.0.0.1", 0);
        plat::socket_listen(listener, 1);
        uint16_t port = 0;
        plat::socket_local_port(listener, port);
        plat::socket_connect(client, 0x7F000001, port);
        server = plat::socket_accept(listener);
    }
    ~Pair() {
        plat::socket_close(listener);
        if (client != plat::kInvalidSocket) plat::socket_close(client);
    }
};

// The socket object on its own, not started.
class Holder : public CKxSocketCommon {
public:
    explicit Holder(plat::Socket s) : CKxSocketCommon("Holder", 0, nullptr, 0, 0) { SetSocket(s); }
};

// The port a server listens on, read from its listening socket (a server
// asked for port 0 listens where the system put it): 0 until it listens.
uint16_t ListeningPort(CKxSocketCommon& server) {
    const plat::Socket s = server.GetSocket();
    uint32_t host = 0;
    uint16_t port = 0;
    if (s == plat::kInvalidSocket || !plat::socket_local_address(s, host, port)) return 0;
    return port;
}

TEST(Sockets, ClientAndServerThreadsExchangeOnLoopback) {
    EchoServer server;
    ASSERT_EQ(server.start(), 0);
    for (int i = 0; i < 100 && server.GetSocket() == plat::kInvalidSocket; ++i)
        plat::sleep_ms(20);
    const uint16_t port = ListeningPort(server);
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.GetPort(), 0) << "the port asked for stays as it was given";

    TestClient client;
    ASSERT_EQ(client.SetHost("127.0.0.1", port), 0);
    ASSERT_EQ(plat::wait(client.answered, 20000), plat::kWaitObject0);
    EXPECT_EQ(client.received, "echo:hello");
    const auto states = client.States();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], CKxClientSocket::CS_Disconnected);
    EXPECT_EQ(states.back(), CKxClientSocket::CS_Connected);
    EXPECT_EQ(client.stop(), 0);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.states.front(), CKxServerSocket::SS_Stopped);
}

TEST(Sockets, ServerListensOnLoopbackOnlyByDefault) {
    EchoServer server;
    ASSERT_EQ(server.start(), 0);
    for (int i = 0; i < 100 && server.GetSocket() == plat::kInvalidSocket; ++i)
        plat::sleep_ms(20);
    const plat::Socket s = server.GetSocket();
    ASSERT_NE(s, plat::kInvalidSocket);
    uint32_t host = 0;
    uint16_t port = 0;
    ASSERT_TRUE(plat::socket_local_address(s, host, port));
    EXPECT_EQ(host, 0x7F000001u);
    EXPECT_NE(port, 0);
    server.stop();
}

TEST(Sockets, PortInUseFailsAtBind) {
    plat::Socket taken = plat::socket_tcp();
    ASSERT_TRUE(plat::socket_bind(taken, "127.0.0.1", 0));
    ASSERT_TRUE(plat::socket_listen(taken, 1));
    uint16_t port = 0;
    plat::socket_local_port(taken, port);

    class Fixed : public EchoServer {
    public:
        explicit Fixed(uint16_t p) { SetPortID(p); }
    } server(port);
    ASSERT_EQ(server.start(), 0);
    ASSERT_EQ(plat::wait(*server.GetThread(), 10000), plat::kWaitObject0);
    EXPECT_EQ(server.GetThread() ? 0 : 1, 0);
    EXPECT_EQ(server.states.back(), CKxServerSocket::SS_SocketFailed);
    plat::socket_close(taken);
}

TEST(Sockets, UnknownHostIsReportedAndRetried) {
    TestClient client;
    client.stopOnUnknownHost = true;
    ASSERT_EQ(client.SetHost("", 1), 0);
    // Reported, retried a second later; the refusal leaves the attempts,
    // the connected notice is refused as well (so nothing is listened to),
    // and the refused closing notice ends the client.
    ASSERT_EQ(plat::wait(*client.GetThread(), 20000), plat::kWaitObject0);
    const auto after = client.States();
    EXPECT_EQ(std::count(after.begin(), after.end(), CKxClientSocket::CS_HostNotFound), 2);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], CKxClientSocket::CS_Connected);
    EXPECT_EQ(after.back(), CKxClientSocket::CS_Disconnected);
    EXPECT_FALSE(client.sent);
    client.stop();
}

TEST(Sockets, ConnectionTestStreamOperatorAndNoDelay) {
    Pair pair;
    ASSERT_NE(pair.server, plat::kInvalidSocket);
    Holder holder(pair.server);

    KxErrors::KxErrorT error = KxErrors::KxErrorT(-1);
    EXPECT_EQ(holder.IsConnected(&error), 1);
    std::stringstream empty;
    empty << holder;
    EXPECT_TRUE(empty.good());
    EXPECT_EQ(empty.str(), "");

    ASSERT_EQ(plat::socket_send(pair.client, "12345", 5), 5);
    plat::socket_wait_readable(pair.server, 5000);
    std::stringstream five;
    five << holder;
    EXPECT_EQ(five.str(), "12345");

    EXPECT_EQ(holder.Send(""), 0);
    EXPECT_EQ(holder.Send(nullptr), 0);
    EXPECT_EQ(holder.SetNoTCPDelay(1), 0);
    EXPECT_EQ(holder.GetNoTCPDelay(), 1);
    bool on = false;
    ASSERT_TRUE(plat::socket_get_nodelay(pair.server, on));
    EXPECT_TRUE(on);

    plat::socket_close(pair.client);
    pair.client = plat::kInvalidSocket;
    EXPECT_EQ(holder.IsConnected(&error), 0);
    EXPECT_EQ(error, 0);
    holder.CloseConnection(holder.GetSocket());
    EXPECT_EQ(holder.GetSocket(), plat::kInvalidSocket);
    std::stringstream lost;
    lost << holder;
    EXPECT_TRUE(lost.bad());
}

TEST(Sockets, SendToASocketThatNeverConnectsGivesUp) {
    plat::Socket s = plat::socket_tcp();
    Holder holder(s);
    EXPECT_NE(holder.Send("x"), 0);
    holder.CloseConnection(s);
}

// The server takes the user event over: its destructor closes it (a leak
// that the leak checker reports otherwise).
TEST(Sockets, UserEventWakesTheIdleServer) {
    auto* wake = new plat::Event(true, true); // stays set: the server never sleeps its second
    EchoServer server(wake);
    ASSERT_EQ(server.start(), 0);
    for (int i = 0; i < 250 && server.idle.load() < 20; ++i)
        plat::sleep_ms(20);
    EXPECT_GE(server.idle.load(), 20);
    server.stop();
}

} // namespace

namespace {

// Keeps the connection it makes without starting it.
class HoldingServer : public EchoServer {
public:
    KxErrors::KxErrorT CreateNewConnection(plat::Socket s) override {
        held.store(new EchoConnection(this, s, 0));
        return KxErrors::e_NoError;
    }
    std::atomic<EchoConnection*> held{nullptr};
};

} // namespace

// The clean-up, when idle and when the server goes, deletes only connections
// whose thread ran and ended: one the server made and never started is left
// to it, and outlives the server.
TEST(Sockets, AConnectionNeverStartedIsNotCleanedAway) {
    auto server = std::make_unique<HoldingServer>();
    ASSERT_EQ(server->start(), 0);
    for (int i = 0; i < 100 && server->GetSocket() == plat::kInvalidSocket; ++i)
        plat::sleep_ms(20);
    const uint16_t port = ListeningPort(*server);
    ASSERT_NE(port, 0);
    plat::Socket client = plat::socket_tcp();
    ASSERT_TRUE(plat::socket_connect(client, 0x7F000001, port));
    for (int i = 0; i < 500 && !server->held.load(); ++i)
        plat::sleep_ms(20);
    EchoConnection* const held = server->held.load();
    ASSERT_NE(held, nullptr);
    // Several idle rounds, each with its clean-up.
    const int idle = server->idle.load();
    for (int i = 0; i < 500 && server->idle.load() < idle + 3; ++i)
        plat::sleep_ms(20);
    EXPECT_GE(server->idle.load(), idle + 3);
    EXPECT_EQ(server->FindChild(nullptr), static_cast<KxThreadC*>(held));
    // The stop cannot end a thread that never ran (its end event was never
    // made), and the server's own clean-up leaves the connection alone: it
    // is still there after the server, for its holder to delete.
    server.reset();
    EXPECT_FALSE(held->WasStarted());
    EXPECT_NE(held->GetSocket(), plat::kInvalidSocket);
    delete held;
    plat::socket_close(client);
}
