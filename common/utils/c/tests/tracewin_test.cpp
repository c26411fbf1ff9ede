// The debug window client against the tracewin stand-in and a scripted peer.
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "KxDBWIN.h"
#include "KxTracewin.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/named.h"
#include "platform/shm.h"
#include "shutdown_race.h"
#include "tracewin_peer.h"

extern char** environ;

using namespace kxsup;

namespace {

bool WindowShown() {
    plat::MessagePort port;
    return port.find("TracewindowClass", "Debug Window");
}

class TraceWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        support_test::UseOwnRuntimeDir();
        support_test::EnterTempDir();
        ::unlink("tracewin");
        ASSERT_EQ(::symlink(support_test::TracewinProgram().c_str(), "tracewin"), 0);
        SetTracewindowCloseDelay(0);
        // A loaded machine can take longer than the default to start a program.
        SetTracewindowStartWait(60000);
    }
    void SetUp() override {
        output_ = support_test::TempDir() + "/" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".out";
        ::setenv("TRACEWIN_OUTPUT", output_.c_str(), 1);
        plat::set_message_box_handler([this](const std::string& t, const std::string&, unsigned f) {
            boxes_.push_back(t);
            return plat::default_answer(f);
        });
    }
    void TearDown() override {
        KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
        plat::set_message_box_handler({});
    }
    // Starts the window program on its own and waits until its window shows.
    static void StartWindowProgram(pid_t& pid) {
        const std::string program = support_test::TracewinProgram();
        char* argv[] = {const_cast<char*>("tracewin"), nullptr};
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        for (int i = 0; i < 500 && !WindowShown(); ++i)
            plat::sleep_ms(10);
        ASSERT_TRUE(WindowShown());
    }
    std::string output_;
    std::vector<std::string> boxes_;
};

} // namespace

TEST_F(TraceWindow, StartsTheProgramAndItReceivesTheLines) {
    KxDBRegisterCallbacks(nullptr, KxDBLogToWindow, nullptr, nullptr);
    KxDBSetModuleName("WinMod");
    KxDBprintf(0, 2, "hello %d\r\n", 1);
    KxDBprintf(0, 1, "file only\r\n");
    KxDBprintf(0, 2, "second\r\n");
    // Shutting the print down stops the window program this process started.
    KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(WindowShown());
    EXPECT_EQ(support_test::ReadFile(output_), "TITLE: WinMod\nhello 1\r\nsecond\r\n");
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(TraceWindow, AWindowAlreadyRunningIsUsedAndLeftRunning) {
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(StartWindowProgram(pid));

    StartTracewindow(nullptr); // a null title still takes the semaphore and posts
    KxDBRegisterCallbacks(nullptr, KxDBLogToWindow, nullptr, nullptr);
    KxDBSetModuleName("Other");
    KxDBprintf(0, 2, "to the running window\r\n");
    KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    const std::string expected = "TITLE: \nto the running window\r\n";
    for (int i = 0; i < 500 && support_test::ReadFile(output_) != expected; ++i)
        plat::sleep_ms(10);

    EXPECT_TRUE(WindowShown());
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(support_test::ReadFile(output_), expected);
}

TEST_F(TraceWindow, AWindowWithoutItsSharedAreaIsRetriedQuietly) {
    // A scripted peer: the window exists before its shared area and semaphore.
    plat::MessagePort window;
    ASSERT_TRUE(window.create("TracewindowClass", "Debug Window"));
    KxDBRegisterCallbacks(nullptr, KxDBLogToWindow, nullptr, nullptr);
    KxDBSetModuleName("Peer");
    KxDBprintf(0, 2, "lost\r\n");
    EXPECT_TRUE(boxes_.empty());

    auto semaphore = plat::SharedSemaphore::create("KxDebugSemaphore", 1, 1);
    auto shared = plat::NamedMapping::create("TracewinSharedData", 2052);
    ASSERT_TRUE(semaphore && shared);
    // Take out each text and release the semaphore, as the window does.
    std::vector<std::string> received;
    std::thread peer([&] {
        for (int i = 0; i < 2; ++i) {
            plat::MessagePort::Message m;
            if (!window.receive(m, 10000)) return;
            received.push_back(std::to_string(m.msg == plat::register_message("DebugMsgDisplay")) +
                               ":" + static_cast<const char*>(shared->data()));
            semaphore->release();
        }
    });
    KxDBprintf(0, 2, "kept\r\n"); // connects (title), then passes the line
    peer.join();
    EXPECT_EQ(received, (std::vector<std::string>{"0:Peer", "1:kept\r\n"}));
    EXPECT_TRUE(boxes_.empty());
    KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
}

// The print shut down and set up again on one thread while another prints
// to a running debug window: the shutdown never drops the connection under
// a line being passed, and every line reaches the window whole.
TEST_F(TraceWindow, ShutdownWaitsForALineInFlightToTheWindow) {
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(StartWindowProgram(pid));

    support_test::RunShutdownRace({2, KxDBLogToWindow, support_test::InTwoPieces<KxDBLogToWindow>},
                                  20, 300);
    const std::string end = "last line\r\n";
    std::string text;
    for (int i = 0; i < 6000; ++i) {
        text = support_test::ReadFile(output_);
        if (text.size() >= end.size() &&
            text.compare(text.size() - end.size(), end.size(), end) == 0)
            break;
        plat::sleep_ms(10);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // Whole lines only, and a line begun in two pieces is ended right after.
    const std::regex whole(
        R"(TITLE: Race|line (\d{6}) (begun|of the printing thread)\r|last line\r)");
    std::istringstream lines(text);
    std::string line, open;
    int bad = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        const bool ok =
            std::regex_match(line, m, whole) && (open.empty() || (m[1] == open && m[2] != "begun"));
        if (!ok && ++bad <= 3) ADD_FAILURE() << "torn line: " << line;
        open = ok && m[2] == "begun" ? m[1].str() : "";
    }
    EXPECT_EQ(bad, 0);
}
