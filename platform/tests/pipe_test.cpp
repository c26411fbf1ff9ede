// Named pipes: connecting, instances, looking, reading and writing with
// time-outs, the probe, and peers of another user.
//
// The tests of another user re-run this program as a child with
// PLATE_PIPE_CHILD set ("client <socket>" or "server <socket>"); when run as
// root the child gives up its user for 65534, keeping root's access to files
// (file-system user 0), so that only the socket's peer check can tell it
// apart. Its work is done before main().
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platetest/temp.h"

using namespace plat;

namespace {

// Exit codes: 10 the server took the connection in, 11 it closed it without
// an answer, 12 the server's end was connected to, 20 set-up failed.
struct PipeChild {
    PipeChild() {
        const char* task = std::getenv("PLATE_PIPE_CHILD");
        if (!task || !*task) return;
        const std::string s = task;
        const std::string mode = s.substr(0, s.find(' '));
        const std::string path = s.substr(s.find(' ') + 1);
        if (::geteuid() == 0) {
            if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0)
                std::_Exit(20);
            ::setfsuid(0);
        }
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (mode == "client") {
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::_Exit(20);
            char c = 0;
            std::_Exit(::recv(fd, &c, 1, 0) == 1 && c == 'A' ? 10 : 11);
        }
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            std::_Exit(20);
        const int peer = ::accept(fd, nullptr, nullptr);
        const char c = 'A';
        (void)!::send(peer, &c, 1, MSG_NOSIGNAL);
        sleep_ms(200);
        std::_Exit(12);
    }
} pipe_child;

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("pipe");
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PLATE_RUNTIME_DIR");
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    std::shared_ptr<ProcessHandle> child(const std::string& task) {
        ProcessOptions opt;
        opt.environment.push_back("PLATE_PIPE_CHILD=" + task);
        return start_process({current_program_path()}, opt);
    }
    static std::string read_all(NamedPipe& p, uint32_t want) {
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            uint32_t got = 0;
            if (!p.read(buf, sizeof buf, got, 2000)) break;
            out.append(buf, got);
        }
        return out;
    }
    std::string tmp_;
};

constexpr const char* kName = "\\\\.\\pipe\\Spooler Viewer Pipe";

TEST_F(PipeTest, ServerAndClientExchangeBothWays) {
    auto server = NamedPipe::create_server(kName, 2);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->is_server());
    EXPECT_FALSE(server->has_client());

    // Names are found without regard to case.
    auto client = NamedPipe::open_client("\\\\.\\PIPE\\spooler viewer pipe");
    ASSERT_TRUE(client) << last_error();
    // The client is taken in before its open returns.
    EXPECT_TRUE(server->has_client());

    uint32_t written = 0;
    ASSERT_TRUE(client->write("hello", 5, written, 1000));
    EXPECT_EQ(written, 5u);
    ASSERT_TRUE(server->wait_readable(2000));

    char look[3] = {};
    uint32_t copied = 0, available = 0;
    ASSERT_TRUE(server->peek(look, sizeof look, &copied, &available));
    EXPECT_EQ(copied, 3u);
    EXPECT_EQ(available, 5u);
    EXPECT_EQ(std::string(look, 3), "hel");
    EXPECT_EQ(read_all(*server, 5), "hello");

    ASSERT_TRUE(server->write("back", 4, written, 1000));
    EXPECT_EQ(read_all(*client, 4), "back");

    // Nothing waiting: the look succeeds with nothing available.
    ASSERT_TRUE(client->peek(nullptr, 0, &copied, &available));
    EXPECT_EQ(available, 0u);
    uint32_t got = 0;
    char buf[8];
    EXPECT_FALSE(client->read(buf, sizeof buf, got, 20));
    EXPECT_EQ(last_error(), kErrWaitTimeout);
}

TEST_F(PipeTest, ServerEndWithoutClientIsNotConnected) {
    auto server = NamedPipe::create_server(kName, 1);
    ASSERT_TRUE(server);
    uint32_t copied = 0, available = 0, n = 0;
    EXPECT_FALSE(server->peek(nullptr, 0, &copied, &available));
    EXPECT_EQ(last_error(), kErrPipeNotConnected);
    EXPECT_FALSE(server->write("x", 1, n, 10));
    EXPECT_EQ(last_error(), kErrPipeNotConnected);
    char buf[4];
    EXPECT_FALSE(server->read(buf, sizeof buf, n, 20));
    EXPECT_EQ(last_error(), kErrPipeNotConnected);
    EXPECT_FALSE(server->wait_readable(20));
}

TEST_F(PipeTest, ProbeAndWaitSeeOnlyWhetherAServerExists) {
    EXPECT_FALSE(named_pipe_exists(kName));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    EXPECT_FALSE(NamedPipe::open_client(kName));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    EXPECT_FALSE(wait_named_pipe(kName, 0));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    EXPECT_FALSE(wait_named_pipe(kName, 30));
    EXPECT_EQ(last_error(), kErrWaitTimeout);

    auto server = NamedPipe::create_server(kName, 1);
    ASSERT_TRUE(server);
    EXPECT_TRUE(named_pipe_exists(kName));
    EXPECT_TRUE(wait_named_pipe(kName, 0));
    // The probe makes no connection: the one instance is still free.
    EXPECT_FALSE(server->has_client());
    EXPECT_TRUE(NamedPipe::open_client(kName));

    server.reset();
    EXPECT_FALSE(named_pipe_exists(kName));
    EXPECT_EQ(last_error(), kErrFileNotFound);
    // The name can be served again.
    EXPECT_TRUE(NamedPipe::create_server(kName, 1));
}

TEST_F(PipeTest, InstancesServeOneClientEach) {
    auto first = NamedPipe::create_server(kName, 2);
    auto second = NamedPipe::create_server(kName, 2);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(NamedPipe::create_server(kName, 2));
    EXPECT_EQ(last_error(), kErrPipeBusy);

    auto a = NamedPipe::open_client(kName);
    auto b = NamedPipe::open_client(kName);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(NamedPipe::open_client(kName));
    EXPECT_EQ(last_error(), kErrPipeBusy);
    EXPECT_TRUE(first->has_client());
    EXPECT_TRUE(second->has_client());

    // Each client talks to its own instance.
    uint32_t n = 0;
    ASSERT_TRUE(a->write("a", 1, n, 1000));
    ASSERT_TRUE(b->write("b", 1, n, 1000));
    EXPECT_EQ(read_all(*first, 1), "a");
    EXPECT_EQ(read_all(*second, 1), "b");

    // An instance whose client left does not take a new one.
    a.reset();
    EXPECT_FALSE(NamedPipe::open_client(kName));
    EXPECT_EQ(last_error(), kErrPipeBusy);
}

TEST_F(PipeTest, ClosedPeerLeavesItsDataThenBreaks) {
    auto server = NamedPipe::create_server(kName, 1);
    ASSERT_TRUE(server);
    auto client = NamedPipe::open_client(kName);
    ASSERT_TRUE(client);
    uint32_t n = 0;
    ASSERT_TRUE(client->write("last", 4, n, 1000));
    client.reset();
    EXPECT_EQ(read_all(*server, 4), "last");
    uint32_t copied = 0, available = 0;
    EXPECT_FALSE(server->peek(nullptr, 0, &copied, &available));
    EXPECT_EQ(last_error(), kErrBrokenPipe);
    char buf[4];
    EXPECT_FALSE(server->read(buf, sizeof buf, n, 100));
    EXPECT_EQ(last_error(), kErrBrokenPipe);
    EXPECT_FALSE(server->write("x", 1, n, 100));
    EXPECT_EQ(last_error(), kErrBrokenPipe);
}

TEST_F(PipeTest, WriteStopsAtItsTimeOut) {
    auto server = NamedPipe::create_server(kName, 1);
    auto client = NamedPipe::open_client(kName);
    ASSERT_TRUE(server && client);
    // Nobody reads: the write fills what the connection holds, then waits.
    std::vector<char> big(32u << 20, 'x');
    uint32_t written = 0;
    EXPECT_FALSE(client->write(big.data(), uint32_t(big.size()), written, 50));
    EXPECT_EQ(last_error(), kErrWaitTimeout);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
}

TEST_F(PipeTest, NamesThatCannotBeUsed) {
    struct Case {
        std::string name;
        uint32_t error;
    };
    const std::vector<Case> cases = {
        {"Spooler Viewer Pipe", kErrInvalidName},
        {"\\\\.\\pipe\\", kErrInvalidName},
        {"//./pipe/x", kErrInvalidName},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(NamedPipe::create_server(c.name, 1)) << c.name;
        EXPECT_EQ(last_error(), c.error) << c.name;
        EXPECT_FALSE(named_pipe_exists(c.name)) << c.name;
        EXPECT_EQ(last_error(), c.error) << c.name;
    }
    // Names with folder parts stay in the pipes folder.
    auto odd = NamedPipe::create_server("\\\\.\\pipe\\..\\..\\x/y", 1);
    ASSERT_TRUE(odd);
    const std::string path = named_pipe_socket_path("\\\\.\\pipe\\..\\..\\x/y");
    EXPECT_EQ(path.rfind(tmp_ + "/run/pipes/", 0), 0u) << path;
    EXPECT_EQ(path.find('/', (tmp_ + "/run/pipes/").size()), std::string::npos) << path;

    // A runtime folder whose socket paths do not fit.
    const std::string deep = tmp_ + "/" + std::string(90, 'd');
    setenv("PLATE_RUNTIME_DIR", deep.c_str(), 1);
    EXPECT_FALSE(NamedPipe::create_server(kName, 1));
    EXPECT_EQ(last_error(), kErrFilenameExcedRange);
    EXPECT_FALSE(NamedPipe::open_client(kName));
    EXPECT_EQ(last_error(), kErrFilenameExcedRange);
}

TEST_F(PipeTest, ServerClosesAClientOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    auto server = NamedPipe::create_server(kName, 1);
    ASSERT_TRUE(server);
    auto peer = child("client " + named_pipe_socket_path(kName));
    ASSERT_TRUE(peer);
    ASSERT_EQ(wait(*peer, 10000), kWaitObject0);
    EXPECT_EQ(peer->exit_code(), 11u);
    EXPECT_FALSE(server->has_client());
    // The instance is still free for this user's client.
    EXPECT_TRUE(NamedPipe::open_client(kName));
    EXPECT_TRUE(server->has_client());
}

TEST_F(PipeTest, ClientRefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const std::string path = named_pipe_socket_path(kName);
    ASSERT_FALSE(path.empty());
    auto peer = child("server " + path);
    ASSERT_TRUE(peer);
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        auto c = NamedPipe::open_client(kName, 1000);
        refused = !c && last_error() == kErrAccessDenied;
        if (!refused) sleep_ms(5);
    }
    EXPECT_TRUE(refused);
    peer->terminate(1);
}

} // namespace
