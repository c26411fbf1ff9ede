/*
 * Checks the message link between a child and its parent, the progress monitors that report over
 * it, and the counter block. The fixture plays the parent: it opens the queue under the parent's
 * id, while StartComms makes the same process act as the child too. Messages are compared as whole
 * lines of class, code, sender, parameter and two texts, separated by semicolons. The ids, the
 * kill event and the periods are shared by the whole process, so set-up and tear-down bring the
 * ids and the event back to a known state.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/clock.h"
#include "platform/named.h"
#include "platform/sync.h"
#include "ptcore.h"
#include "ptscsi_fixture.h"

namespace {

constexpr uint16_t kParent = 1;
constexpr uint16_t kChild = 9;

// The test process takes the parent's place on the queue.
class CommsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VdOpenComms(kParent), 0u);
        PtSetListenWaits(50, 2000);
        // The default period of 2000 ms would make each progress test wait seconds for its first
        // report.
        PtSetProgressPeriod(20);
        PtGlobalKill().reset();
        ASSERT_TRUE(ptOpenMemory());
    }
    void TearDown() override {
        EndComms();
        // Ids of 0 keep later calls from sending to a parent that is gone.
        SetCommsIds(0, 0);
        VdCloseComms();
        ptCloseMemory();
        PtGlobalKill().reset();
    }
    // The next message for the parent within a bounded wait; empty if none.
    std::string receive(uint32_t ms = 3000) {
        char text[256] = "";
        // An error and a timeout both come back as an empty string, so a test that expects silence
        // compares with "".
        if (VdReceiveMessage(text, sizeof text, ms) != 0) return "";
        return text;
    }
    void send_to_child(int cls, int code, int parameter, const char* text1) {
        char text[256];
        ASSERT_EQ(KxCreateMessage(cls, code, kParent, parameter, text1, "", text, sizeof text), 0u);
        ASSERT_EQ(VdSendMessage(text, 1000, kChild), 0u);
    }
};

TEST_F(CommsTest, StartSendsAndIdsAreKept) {
    ASSERT_EQ(StartComms(kChild, kParent), 0u);
    uint16_t parent = 0, own = 0;
    GetCommsIds(&parent, &own);
    EXPECT_EQ(parent, kParent);
    EXPECT_EQ(own, kChild);
    ptSendParentMessage(0, 0, 0, "Process Started", "");
    EXPECT_EQ(receive(), "0;0;9;0;Process Started;");
}

TEST_F(CommsTest, AbortFromTheParentSetsTheKillEventWhateverItsParameter) {
    ASSERT_EQ(StartComms(kChild, kParent), 0u);
    pttest::LogCapture log;
    // An unknown command is sent first to show that the listen thread logs it and carries on. It
    // was queued ahead of the aborts, so its log line can be checked once they have arrived.
    send_to_child(3, 6, 0, "what");
    for (int parameter : {0, 77}) {
        // The event is reset each round; otherwise the first abort would satisfy the second wait.
        PtGlobalKill().reset();
        send_to_child(3, 5, parameter, "");
        EXPECT_EQ(plat::wait(PtGlobalKill(), 5000), plat::kWaitObject0) << parameter;
    }
    EXPECT_TRUE(log.has("Don't recognise command 6 what"));
}

TEST_F(CommsTest, EndCommsJoinsTheListenThreadBeforeClosing) {
    PtSetListenWaits(300, 20);
    ASSERT_EQ(StartComms(kChild, kParent), 0u);
    EndComms();
    // The listen thread ended before the close: a later abort is not taken.
    send_to_child(3, 5, 0, "");
    // The wait must time out: an event set here would mean that a listener was still taking
    // messages.
    EXPECT_EQ(plat::wait(PtGlobalKill(), 100), plat::kWaitTimeout);
}

TEST_F(CommsTest, ZeroIdsSendNothingAndLog) {
    SetCommsIds(0, 0);
    pttest::LogCapture log;
    ptSendParentMessage(1, 2001, 0, "Memory allocation failed", "x");
    // The message that was held back is logged in full, with 0 as its sender.
    EXPECT_TRUE(log.has("Not Sending: 1;2001;0;0;Memory allocation failed;x"));
    EXPECT_EQ(receive(100), "");
}

// The queue's own front does nothing at all for a sender id of 0: no
// message and no log line.
TEST_F(CommsTest, TheQueueFrontIgnoresASenderIdOfZero) {
    ASSERT_EQ(StartComms(kChild, kParent), 0u);
    pttest::LogCapture log;
    CommsSendMessage(1, 2011, 0, 0, kParent, "Failed to open comms", "");
    EXPECT_EQ(receive(100), "");
    EXPECT_FALSE(log.has("2011")) << log.lines();
    CommsSendMessage(1, 2011, 0, kChild, kParent, "Failed to open comms", "");
    EXPECT_EQ(receive(2000), "1;2011;9;0;Failed to open comms;");
}

TEST_F(CommsTest, ProgressReportsPercentagesToTheParent) {
    ASSERT_EQ(StartComms(kChild, kParent), 0u);
    ProgressMonitor* m = nullptr;
    ASSERT_EQ(CreateProgress(kChild, kParent, 0, 256, nullptr, 0, &m), 0u);
    SetProgress(m, 128);
    std::string got;
    // The monitor may report 0 percent before SetProgress takes effect, so earlier messages are
    // read and dropped until 128 of 256 arrives as 50.
    for (int i = 0; i < 20 && got != "0;1;9;50;;"; ++i)
        got = receive(500);
    EXPECT_EQ(got, "0;1;9;50;;");
    EndProgress(&m);
    EXPECT_EQ(m, nullptr);
    // EndProgress cleared the pointer, so a second call does nothing.
    EndProgress(&m);
}

TEST_F(CommsTest, ProgressCallbackErrorStopsTheMonitor) {
    ProgressMonitor* m = nullptr;
    auto failing = [](int64_t*) -> uint32_t { return 2021; };
    // The error comes from the call CreateProgress itself makes, so it is returned at once and
    // there is no monitor left to end.
    EXPECT_EQ(CreateProgress(kChild, kParent, 0, 10, failing, 0, &m), 2021u);
    EXPECT_EQ(m, nullptr);
}

// The monitor's own calls come from a thread below normal priority (a
// higher nice value); the error that ends it is logged by its text.
std::atomic<int> g_monitor_nice{-100};
// The callback is a plain function pointer and cannot capture, so its results go through globals.
std::atomic<int> g_callback_calls{0};

TEST_F(CommsTest, MonitorRunsBelowNormalAndLogsTheCallbacksErrorText) {
    pttest::LogCapture log;
    g_callback_calls = 0;
    auto callback = [](int64_t*) -> uint32_t {
        if (g_callback_calls++ == 0) return 0; // the call from the caller's thread
        // getpriority may rightly return -1, so errno is the only sign of failure and is cleared
        // first. On Linux a thread id selects the nice value of that one thread.
        errno = 0;
        g_monitor_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        return 2021;
    };
    ProgressMonitor* m = nullptr;
    ASSERT_EQ(CreateProgress(kChild, kParent, 0, 10, callback, 0, &m), 0u);
    const std::string line = "ProgressMonitorThread callback returned error SCSI I/O error: 2021";
    // The line comes from the monitor thread, so the test polls for it, for up to about 20
    // seconds.
    for (int i = 0; i < 1000 && !log.has(line); ++i)
        plat::sleep_ms(20);
    EXPECT_TRUE(log.has(line)) << log.lines();
    // The starting value of -100 lies outside the range of nice values, so this also fails if the
    // monitor never made its call.
    EXPECT_GE(g_monitor_nice.load(), 5);
    // The monitor thread has already returned by itself, but it must still be joined and its
    // memory given back.
    EndProgress(&m);
}

TEST(ProgressTest, PercentTable) {
    struct Case {
        int64_t lo, hi, cur;
        int mode;
        int32_t expect;
    } cases[] = {
        {0, 256, 128, 0, 50},
        {0, 256, 300, 0, 100},
        {0, 256, 0, 0, 0},
        {0, 1000, 250, 1, 75},
        {10, 20, -5, 0, 0},
        {0, 3, 2, 0, 66},
        // A monitor whose limits are equal.
        {5, 5, 5, 0, 100},
        {5, 5, 4, 0, 0},
        {5, 5, 9, 0, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PtProgressPercent(c.lo, c.hi, c.cur, c.mode), c.expect)
            << c.lo << ".." << c.hi << " at " << c.cur << " mode " << c.mode;
    pttest::LogCapture log;
    PtProgressPercent(0, 256, 300, 0);
    EXPECT_TRUE(log.has("WARNING:Progress (300%) > Max (256%)"));
}

// The first and fourth cases lie exactly on a bound and so keep the smaller unit. The last two
// have no elapsed time and must give 0 instead of a division by zero.
TEST(ProgressTest, DataRateTexts) {
    struct Case {
        uint64_t bytes, ns;
        const char* expect;
    } cases[] = {
        {1000000, 1000000000, "1000.00 Kb/s"},
        {500, 1000000000, "500.00 bytes/s"},
        {3000000, 1000000000, "3.00 Mb/s"},
        {1000, 1000000000, "1000.00 bytes/s"},
        {1000, 0, "0.00 bytes/s"},
        {0, 0, "0.00 bytes/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatDataRate(c.bytes, c.ns), c.expect);
}

// The print callback has no argument for a context, so the list is reached through this pointer,
// which must be set before PrintToList is called.
std::vector<std::string>* g_printed = nullptr;

// The counters' print callback: the level, a blank and the line.
void PrintToList(int level, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_printed->push_back(std::to_string(level) + " " + text);
}

TEST(CountersTest, EightCountersMapOnePageSeenByAnotherOpener) {
    std::vector<std::string> printed;
    g_printed = &printed;
    ASSERT_EQ(bInstrumentInitProc(0, "PlaterunCounters", &PrintToList, 8), 1);
    EXPECT_EQ(PtCountersSize(), 4096u);
    PtCounters()[1] = 0x11223344;
    PtCounters()[6] = 77;
    // A second opening by name must see the values written through the first one, which proves
    // that the memory is shared.
    auto other = plat::NamedMapping::open("PlaterunCounters");
    ASSERT_TRUE(other);
    const auto* seen = static_cast<const uint32_t*>(other->data());
    EXPECT_EQ(seen[1], 0x11223344u);
    EXPECT_EQ(seen[6], 77u);
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[1], "1 bInstrumentInitProc INFO: completed OK\r\n");
    PtInstrumentClose();
    // Zero counters count as success but create no mapping, so after the close above there is
    // still no block to return.
    EXPECT_EQ(bInstrumentInitProc(0, "PlaterunCounters", nullptr, 0), 1);
    EXPECT_EQ(PtCounters(), nullptr);
}

} // namespace
