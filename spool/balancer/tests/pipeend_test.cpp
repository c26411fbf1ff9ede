// The Spreader's pipe end and what a failed send does: the send routine's
// results and refusals, a broken pipe, the start-of-world handshake, the
// request senders and the balance pass after a request the engine did not
// get; and the job-name masks.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "balancer/SPJobGroups.h"
#include "balancer/SPPipeEnd.h"
#include "balancer/Spreader.h"
#include "balancer_fixture.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/pipe.h"
#include "plugincomms/PipeComms.h"
#include "plugincomms/PipeFrame.h"

using namespace spreader;

namespace {

// A recorder whose sends of the given class/code fail as a time-out would.
class FailingLink : public Recorder {
public:
    int32_t IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter, const char* s1,
                       const char* s2, int32_t pipeId) override {
        const int32_t r = Recorder::IPCMessage(msgClass, msgCode, parameter, s1, s2, pipeId);
        return msgClass == failClass && msgCode == failCode ? 0 : r;
    }
    int32_t failClass = -1;
    int32_t failCode = -1;
};

class PipeEndTest : public BalancerTest {
protected:
    void SetUp() override {
        BalancerTest::SetUp();
        SPTimings().worldLockMs = 200;
        SPResetJobNameMasks();
    }
    void TearDown() override {
        SPPipeWaits() = SPPipeTimings{};
        SPTimings() = SpreaderTimings{};
        SPCloseWorldLock();
        SPSetJobNameMaskTest(nullptr, nullptr);
        BalancerTest::TearDown();
    }
    std::string Log() {
        SPCloseLogFile();
        return ReadHomeFile("SPLogfile.log");
    }
    bool Boxed(const std::string& text) const {
        for (const std::string& b : boxes_)
            if (b == text) return true;
        return false;
    }
};

// A request the engine did not get is not an error to the balancer: the
// senders give 0 and a move keeps its job pending.
TEST_F(PipeEndTest, SendersGive0WhateverTheSendGaveAndAMoveStaysPending) {
    FailingLink link;
    SPSetEngineLink(&link);
    MakeQueueTable(3);
    MakeGroup(0, 0, {1, 2});
    AddJob(0, 7, "seven.tif");
    struct Case {
        int32_t failCode;
        int32_t pending; // jobs pending in the group after the send
        std::function<int32_t()> send;
    } cases[] = {
        {13, 1, [] { return SPSendMoveRequest(7, "seven.tif", 0, 1); }},
        {11, 0, [] { return SPSendReorderRequest(7, -1); }},
        {37, 0,
         [] {
             SPSplitBoundary parts[2] = {{1, 1, 1}, {2, 2, 2}};
             return SPSendSplitRequest(7, 1, 2, parts, 0);
         }},
    };
    for (const Case& c : cases) {
        for (const int32_t fail : {-1, c.failCode}) {
            link.failClass = fail < 0 ? -1 : 0;
            link.failCode = fail;
            SPInitialisePendingJobs();
            EXPECT_EQ(c.send(), 0) << c.failCode << " failing " << fail;
            EXPECT_EQ(SPJobPending(0), c.pending) << c.failCode << " failing " << fail;
        }
    }
}

TEST_F(PipeEndTest, AMoveTheEngineDidNotGetLeavesThePassGoingOn) {
    WriteHomeFile("SPPrefs.cfg", "QUEUE_GROUP 0\nQUEUE_GROUP_ENABLED 1\nINPUT_QUEUE 0\n"
                                 "OUTPUT_QUEUE 1\nOUTPUT_QUEUE 2\nTIME_PRIORITY_VALUE 50\n");
    WriteHomeFile("Applications.cfg", "App::x\r\n");
    WriteHomeFile("Queues.cfg", "In::1::/q/in::101\r\nA::1::/q/a::101\r\nB::1::/q/b::101\r\n");
    FailingLink link;
    link.failClass = 0;
    link.failCode = 13;
    link.onWorld = [] {
        for (int32_t q = 0; q < 3; ++q)
            SPApplyEngineMessage(0, 22, q, "");
        SPApplyEngineMessage(0, 42, 0, EntryLine(1, 0, "a.tif").c_str());
        SPApplyEngineMessage(0, 42, 0, EntryLine(2, 0, "b.tif").c_str());
        SPApplyEngineMessage(0, 43, 0, "");
        return 0;
    };
    SPEngineFlags().ready = 0;
    ASSERT_EQ(SPStartup(link), SP_RUN_LOOP);
    ASSERT_EQ(link.worldRequests, 1);
    EXPECT_TRUE(SPMainLoopIteration());
    // The reorder follows the move whose send failed, and the pass ends
    // without an error.
    std::vector<int32_t> codes;
    for (const SentMessage& m : link.sent)
        if (m.msgClass == 0) codes.push_back(m.code);
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 13);
    EXPECT_EQ(codes[1], 11);
    EXPECT_EQ(Log().find("Error balancing world"), std::string::npos);
    SPShutdown();
}

// A split request the engine did not get is still awaited: the group is
// marked split pending with the job, as after a split that went out.
TEST_F(PipeEndTest, ASplitTheEngineDidNotGetIsStillPending) {
    FailingLink link;
    link.failClass = 0;
    link.failCode = 37;
    SPSetEngineLink(&link);
    MakeGroup(0, 0, {1, 2});
    SPSetQGroupMinCopiesSplit(0, 3);
    AddJob(0, 7, "ticket.tkt", 0, 1, 10, 10, 60, 1);
    EXPECT_EQ(SPBalanceQueueGroups(), 0);
    int32_t splits = 0;
    for (const SentMessage& m : link.sent)
        splits += m.msgClass == 0 && m.code == 37;
    EXPECT_EQ(splits, 1);
    EXPECT_EQ(WasJobSplitQGrp(0), 1);
}

// A send that times out is shown and counts as sent; the pipe stays usable.
TEST_F(PipeEndTest, ATimedOutSendIsShownAndGives1) {
    PipeEngineLink link;
    SPSetEngineLink(&link);
    SPPipeWaits().sendWaitMs = 1;
    // No pipe is open, so the send times out.
    EXPECT_EQ(IPCMessage(3, 32, 0, "", "", SP_ENGINE_PIPE_ID), 1);
    EXPECT_TRUE(Boxed("Comms send message timeout"));
    EXPECT_EQ(SPEngineFlags().commsAborted, 0);
    EXPECT_EQ(SPEngineFlags().commsDied, 0);
}

TEST_F(PipeEndTest, HandshakeWaits) {
    PipeEngineLink link;
    SPSetEngineLink(&link);
    int sleeps = 0;
    SPSetSleeper([&sleeps](uint32_t) { ++sleeps; });
    SPPipeWaits().readyWaitMs = 5;
    SPPipeWaits().readyWaits = 3;

    // A 0/43 that came before the world request satisfies the wait at once.
    SPEngineFlags().ready = 1;
    SPEngineFlags().worldSent = 1;
    EXPECT_EQ(link.SPWaitForWorld(), 0);
    EXPECT_EQ(sleeps, 0);

    // No ready message: the looks run out.
    SPEngineFlags().ready = 0;
    SPEngineFlags().worldSent = 0;
    EXPECT_EQ(link.SPWaitForWorld(), SP_ERR_ENGINE_GONE);

    // The close-down event ends the looks at once, even long ones.
    SPPipeWaits().readyWaitMs = 60000;
    auto event = plat::NamedEvent::create(SP_CLOSE_DOWN_EVENT, false, true);
    ASSERT_TRUE(event);
    EXPECT_EQ(link.SPWaitForWorld(), SP_ERR_ENGINE_GONE);
    EXPECT_FALSE(event->is_set()); // automatic reset: taken by the wait
}

// The Spreader's end and a client that plays the engine.
class PipeEndWireTest : public PipeEndTest {
protected:
    void SetUp() override {
        PipeEndTest::SetUp();
        SPSetEngineLink(&link_);
        plugincomms::PipeTimings t = plugincomms::PipeGetTimings();
        t.poll_ms = 5;
        plugincomms::PipeSetTimings(t);
        ASSERT_EQ(link_.InitComms(), 1);
        g_markers = 0;
        plugincomms::PipeSetDefaultHandler(&CountingHandler);
        client_ = plat::NamedPipe::open_client(plugincomms::kSpreaderPipe, 2000);
        ASSERT_TRUE(client_);
    }
    void TearDown() override {
        client_.reset();
        (void)plugincomms::PipeClose(SP_ENGINE_PIPE_ID);
        plugincomms::PipeSetDefaultHandler(nullptr);
        plugincomms::PipeSetTimings(plugincomms::PipeTimings{});
        PipeEndTest::TearDown();
    }
    static void CountingHandler(const char* text) {
        if (plugincomms::PipeQuitMarkerOf(text) == plugincomms::kPipeQuitMarker) ++g_markers;
        App_KxMessageHandler(text);
    }
    // The texts that arrive within `ms`.
    std::vector<std::string> Receive(uint32_t ms) {
        std::vector<std::string> texts;
        plugincomms::PipeFrameReader reader;
        const uint64_t end = plat::tick_count64() + ms;
        uint8_t buf[4096];
        while (plat::tick_count64() < end) {
            uint32_t got = 0;
            if (!client_->read(buf, sizeof buf, got, 10)) continue;
            reader.Feed(buf, got, [&](const char* t, uint32_t) { texts.emplace_back(t); });
        }
        return texts;
    }
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i)
            plat::sleep_ms(10);
        return done();
    }

    PipeEngineLink link_;
    std::unique_ptr<plat::NamedPipe> client_;
    static std::atomic<int> g_markers;
};
std::atomic<int> PipeEndWireTest::g_markers{0};

TEST_F(PipeEndWireTest, SendsFramedTextsAndRefusesOverlongOnes) {
    ASSERT_EQ(SPOpenLogFile(), 1);
    EXPECT_EQ(IPCMessage(3, 32, 0, "", "", SP_ENGINE_PIPE_ID), 1);
    const std::string big(3000, 'x');
    EXPECT_EQ(IPCMessage(1, 20, 0, big.c_str(), "", SP_ENGINE_PIPE_ID), 1);
    // Only pipe id 2 is sent to.
    EXPECT_EQ(IPCMessage(3, 32, 0, "", "", 5), 0);
    EXPECT_TRUE(Boxed("Message to be sent to engine process is too long"));
    // A text that fits the buffer but not the pipe (2300 characters) is
    // refused by the pipe: shown as a send error, and it gives 1 too.
    const std::string wide(2290, 'y');
    EXPECT_EQ(IPCMessage(1, 20, 0, wide.c_str(), "", SP_ENGINE_PIPE_ID), 1);
    EXPECT_TRUE(Boxed("Comms send message error"));
    EXPECT_EQ(SPEngineFlags().commsAborted, 0);
    EXPECT_EQ(IPCMessage(3, 32, 0, "", "", SP_ENGINE_PIPE_ID), 1);
    EXPECT_EQ(Receive(200), (std::vector<std::string>{"3;32;7;0;;", "3;32;7;0;;"}));
    // The boxes are shown, not logged.
    const std::string log = Log();
    EXPECT_EQ(log.find("Message to be sent to engine process is too long"), std::string::npos);
    EXPECT_EQ(log.find("Comms send message error"), std::string::npos);
}

// A split request goes to the send routine whatever its number of parts:
// one that fits a message reaches the engine, a longer one is refused there
// with its message box.
TEST_F(PipeEndWireTest, SplitRequestsOfManyPartsReachTheSendRoutine) {
    ASSERT_EQ(SPOpenLogFile(), 1);
    struct Case {
        int32_t parts;
        int32_t value; // every queue, low and high number
        bool fits;
    } cases[] = {{40, 1, true}, {200, 1000000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parts);
        std::vector<SPSplitBoundary> parts(static_cast<std::size_t>(c.parts),
                                           SPSplitBoundary{c.value, c.value, c.value});
        EXPECT_EQ(SPSendSplitRequest(7, 1, c.parts, parts.data(), 0), 0);
        std::string text = "7::1::" + std::to_string(c.parts);
        for (int32_t i = 0; i < c.parts; ++i)
            text += "::" + std::to_string(c.value) + "::" + std::to_string(c.value) +
                    "::" + std::to_string(c.value);
        text += "::0";
        if (c.fits) {
            EXPECT_EQ(Receive(200), (std::vector<std::string>{"0;37;7;0;" + text + ";"}));
        } else {
            EXPECT_GT(text.size(), 2304u);
            EXPECT_TRUE(Receive(200).empty());
            EXPECT_TRUE(Boxed("Message to be sent to engine process is too long"));
        }
    }
}

TEST_F(PipeEndWireTest, BrokenPipeEndsTheEngineAndDropsEveryLaterSend) {
    SPEngineFlags().ready = 1;
    ASSERT_EQ(IPCMessage(3, 32, 0, "", "", SP_ENGINE_PIPE_ID), 1);
    client_.reset();
    ASSERT_TRUE(WaitFor([] { return SPEngineFlags().ready == 0; }));
    plat::sleep_ms(100);
    EXPECT_EQ(g_markers.load(), 1);
    EXPECT_EQ(SPEngineFlags().commsDied, 1);

    EXPECT_EQ(IPCMessage(0, 13, 65537, "", "", SP_ENGINE_PIPE_ID), 0);
    EXPECT_TRUE(Boxed("Pipe comms aborted"));
    EXPECT_EQ(SPEngineFlags().commsAborted, 1);
    const std::size_t shown = boxes_.size();
    // Requests and answers alike are dropped without another report.
    EXPECT_EQ(SPSendReorderRequest(1, -1), 0);
    App_KxMessageHandler("0;48;2;65635;;");
    EXPECT_EQ(boxes_.size(), shown);
}

// A peer that runs as another user: exit status 0 when the pipe gave it
// nothing (no connection, or closed at once), else 3 or 4.
int OtherUserTries(const std::string& path) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Only calls that are safe after fork in a threaded program.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(0);
        const char frame[] = {10, 0, 0, 0, '3', ';', '4', ';', '2', ';', '0', ';', ';', 0};
        (void)!write(fd, frame, sizeof frame);
        pollfd pfd{fd, POLLIN, 0};
        char b = 0;
        if (poll(&pfd, 1, 3000) != 1) _exit(3);
        _exit(read(fd, &b, 1) <= 0 ? 0 : 4);
    }
    int status = -1;
    for (int i = 0; i < 1000 && waitpid(child, &status, WNOHANG) == 0; ++i)
        plat::sleep_ms(10);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PipeEndTest, TheEngineIsOneClientOfTheSameUser) {
    PipeEngineLink link;
    SPSetEngineLink(&link);
    SPEngineFlags().ready = 0;
    ASSERT_EQ(link.InitComms(), 1);
    if (geteuid() == 0) {
        const std::string path = plat::named_pipe_socket_path(plugincomms::kSpreaderPipe);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(OtherUserTries(path), 0);
        plat::sleep_ms(50);
        EXPECT_EQ(SPEngineFlags().ready, 0); // its 3/4 never reached the handler
    }
    // The pipe is still free for the engine; a second client is turned away.
    auto engine = plat::NamedPipe::open_client(plugincomms::kSpreaderPipe, 2000);
    ASSERT_TRUE(engine);
    uint32_t written = 0;
    const char frame[] = {10, 0, 0, 0, '3', ';', '4', ';', '2', ';', '0', ';', ';', 0};
    ASSERT_TRUE(engine->write(frame, sizeof frame, written, 1000));
    for (int i = 0; i < 500 && !SPEngineFlags().ready; ++i)
        plat::sleep_ms(10);
    EXPECT_EQ(SPEngineFlags().ready, 1);
    EXPECT_EQ(plat::NamedPipe::open_client(plugincomms::kSpreaderPipe, 500), nullptr);
    EXPECT_EQ(plat::last_error(), 231u);
    engine.reset();
    (void)plugincomms::PipeClose(SP_ENGINE_PIPE_ID);
    plugincomms::PipeSetDefaultHandler(nullptr);
}

TEST_F(PipeEndTest, HandlerReadsNoTextPastItsEnd) {
    // Texts marked as wide end only at a pair of zeros; these end at one.
    const std::vector<std::string> texts = {"\xFF\xFE\xFF\xFF::0",
                                            "\xFF\xFE"
                                            "3",
                                            "\xFF\xFE", "0;42;2;0;\\", std::string(2303, '7')};
    for (const std::string& t : texts) {
        std::unique_ptr<char[]> exact(new char[t.size() + 1]);
        std::memcpy(exact.get(), t.c_str(), t.size() + 1);
        App_KxMessageHandler(exact.get());
    }
    EXPECT_EQ(SPEngineFlags().ready, 1);
}

TEST_F(PipeEndTest, JobNameMasks) {
    SPInstallJobNameMasks();
    // Picks the three digits after "job"; one free character follows.
    const std::string withMask =
        "SPOOLER_JOBNAME_SEPIDMASK 0>\nSPOOLER_JOBNAME_GROUPMASK job1110.tif\n";
    struct Case {
        const char* preferences; // nullptr: no Preferences.cfg
        const char* name1;
        const char* name2;
        int32_t same;
    } cases[] = {
        {nullptr, "job042a.tif", "job042a.tif", 0},
        {"SPOOLER_JOBNAME_SEPIDMASK 0>\n", "job042a.tif", "job042a.tif", 0},
        {"SPOOLER_JOBNAME_GROUPMASK \n", "job042a.tif", "job042a.tif", 0},
        {withMask.c_str(), "job042a.tif", "JOB042B.TIF", 1},
        {withMask.c_str(), "job042a.tif", "job043a.tif", 0},
        {withMask.c_str(), "job042a.tif", "plate42.tif", 0},
        {withMask.c_str(), "plate42.tif", "job042a.tif", 0},
        {withMask.c_str(), "plate42.tif", "plate42.tif", 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(home_ + "/Preferences.cfg");
        if (c.preferences) WriteHomeFile("Preferences.cfg", c.preferences);
        SPResetJobGroups();
        SPLoadJobGroups();
        EXPECT_EQ(SPJobsInSameGroup(c.name1, c.name2, "*C*"), c.same)
            << (c.preferences ? c.preferences : "(none)") << c.name1 << " " << c.name2;
        EXPECT_EQ(SPJobNamesMatchByMask(0, c.name1, c.name2), c.same);
    }
}

} // namespace
