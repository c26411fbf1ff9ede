// Message ports: the stand-in for windows that other processes post to.
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/shm.h"
#include "platetest/temp.h"

namespace {

// Names of this test program are kept apart from every other run.
class MessagePorts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string dir = platetest::MakeTempFolder("shm_test");
        ::setenv("PLATE_RUNTIME_DIR", dir.c_str(), 1);
    }
};

} // namespace

TEST_F(MessagePorts, FoundPostedToAndTakenOverAcrossProcesses) {
    EXPECT_EQ(plat::register_message("DebugMsgDisplay"), plat::register_message("debugmsgdisplay"));
    EXPECT_NE(plat::register_message("DebugMsgDisplay"),
              plat::register_message("TracewindowTitle"));
    EXPECT_GE(plat::register_message("x"), 0xC000u);
    EXPECT_LE(plat::register_message("x"), 0xFFFFu);

    plat::MessagePort client;
    EXPECT_FALSE(client.find("Class", "Title"));

    // A child owns the port, answers one message and ends.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        plat::MessagePort port;
        char ok = port.create("Class", "Title") ? 1 : 0;
        (void)!::write(ready[1], &ok, 1);
        plat::MessagePort::Message m;
        char got =
            port.receive(m, 5000) && m.msg == 0xC123 && m.wparam == 7 && m.lparam == -3 ? 1 : 0;
        (void)!::write(done[1], &got, 1);
        char wait;
        (void)!::read(ready[0], &wait, 1);
        ::_exit(0); // leaves its port behind, as a process that dies does
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    ASSERT_TRUE(client.find("Class", "Title"));
    EXPECT_EQ(client.owner_pid(), uint32_t(child));
    plat::MessagePort rival;
    EXPECT_FALSE(rival.create("Class", "Title"));
    EXPECT_EQ(plat::last_error(), plat::kErrAlreadyExists);
    EXPECT_TRUE(client.post(0xC123, 7, -3));
    char got = 0;
    ASSERT_EQ(::read(done[0], &got, 1), 1);
    EXPECT_EQ(got, 1);
    (void)!::write(ready[1], &got, 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // The owner is gone: posting fails and the port can be made anew.
    EXPECT_FALSE(client.post(1));
    EXPECT_EQ(plat::last_error(), 1400u);
    EXPECT_FALSE(client.find("Class", "Title"));
    plat::MessagePort fresh;
    ASSERT_TRUE(fresh.create("Class", "Title"));
    ASSERT_TRUE(client.find("Class", "Title"));
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_TRUE(client.post(i));
    EXPECT_FALSE(client.post(64)); // the queue is full
    plat::MessagePort::Message m;
    EXPECT_TRUE(fresh.receive(m, 0));
    EXPECT_EQ(m.msg, 0u);
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(fresh.receive(m, 0));
    EXPECT_FALSE(fresh.receive(m, 20));
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}
