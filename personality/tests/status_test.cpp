// The engine object's status side without an engine: greeting, picture
// re-sends on request, the engine-id text, broadcasts of command 2005, and
// the error dump with the host's error flag and child-error event.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "KxCommsMessage.h"
#include "SerratDll.h"
#include "SerratStatusServer.h"
#include "StatusClient.h"
#include "platform/clock.h"
#include "platetest/free_port.h"

namespace {

using KxErrors::KxErrorT;

// Filled by ReportMessage, which keeps the class and code of a message and drops its third number
// and both texts. This and the other globals outlive a single test, so SetUp clears them before
// each one.
std::vector<std::pair<uint32_t, uint32_t>> g_Messages; // class, code
void ReportMessage(uint32_t msgClass, uint32_t code, uint32_t, const char*, const char*) {
    g_Messages.emplace_back(msgClass, code);
}

std::atomic<uint32_t> g_Flag{0};
std::atomic<int32_t> g_Code{0};
std::vector<std::string> g_Texts;
// Stores each flag value, but records code and text only when flag and code are both nonzero, so a
// call that lowers the flag leaves the last code in g_Code. The size of g_Texts thus counts how
// often an error was raised. A null text is stored as "" because std::string can't be built from a
// null pointer.
void SetFlag(uint32_t flag, int32_t code, const char* text) {
    g_Flag = flag;
    if (flag && code) {
        g_Code = code;
        g_Texts.push_back(text ? text : "");
    }
}
uint32_t GetFlag() {
    return g_Flag.load();
}

using platetest::FreePort;

class StatusTest : public ::testing::Test {
protected:
    // Gives each test a fresh engine object with a running status server on a free port. A failed
    // ASSERT here keeps the test body from running, so the tests may rely on port_ and server_.
    void SetUp() override {
        g_Flag = 0;
        g_Code = 0;
        g_Texts.clear();
        g_Messages.clear();
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        PERS_CMD_PORT_ST cmd{port_};
        PERSONALITY_ERROR_ST e{};
        KxErrorC* r = dll_.VeDAvozur_SerialCmd(kPersCmdStartStatusServer, &cmd, &e);
        ASSERT_TRUE(KxErrorC::IsEmpty(r));
        server_ = dll_.GetStatusServer();
        ASSERT_NE(server_, nullptr);
        // The same command again keeps the first server.
        r = dll_.VeDAvozur_SerialCmd(kPersCmdStartStatusServer, &cmd, &e);
        ASSERT_TRUE(KxErrorC::IsEmpty(r));
        EXPECT_EQ(dll_.GetStatusServer(), server_);
    }

    // Must come before Drain or Next in a test: it takes the greeting off the connection, which
    // would otherwise be counted as the first message. It uses port_ as it is at the time of the
    // call. A failing ASSERT leaves only this helper, and the test body goes on.
    void Connect(StatusClientC& viewer) {
        bool connected = false;
        // The assignment in the condition ends the loop at the first success. With 500 tries and a
        // 10 ms pause after each failure, it gives up after 5 seconds or a little more.
        for (int i = 0; i < 500 && !(connected = viewer.Connect(port_)); ++i)
            plat::sleep_ms(10);
        ASSERT_TRUE(connected);
        KxCommMsgC greeting(true);
        ASSERT_EQ(viewer.Next(greeting, 5000), 0);
        EXPECT_EQ(greeting.m_Type, 0);
        EXPECT_EQ(greeting.m_Code, 194);
        EXPECT_EQ(greeting.m_Val, 4);
        EXPECT_STREQ(greeting.GetMessageString(), "CKxStatusServer");
    }

    // Every message that arrives within `ms`.
    static std::vector<std::pair<int32_t, std::string>> Drain(StatusClientC& viewer, uint32_t ms) {
        std::vector<std::pair<int32_t, std::string>> got;
        KxCommMsgC msg(true);
        // Each Next call gets the full wait again, so with 300 the loop ends after the first gap
        // of 300 ms, not 300 ms after the start. Any nonzero result ends it too.
        while (viewer.Next(msg, ms) == 0)
            got.emplace_back(msg.m_Code, msg.GetMessageString() ? msg.GetMessageString() : "");
        return got;
    }

    // Sends the viewer's request for a re-send, type 3 with code 32. The flags travel as the
    // message value: 0 masks nothing, 15 masks out every picture.
    static void Request(StatusClientC& viewer, int32_t flags) {
        KxCommMsgC request(true);
        request.m_Type = 3;
        request.m_Code = 32;
        request.m_Val = flags;
        ASSERT_EQ(viewer.SendMsg(request), 0);
    }

    uint16_t port_ = 0;
    KxSerratDllC dll_;
    CSerratStatusServer* server_ = nullptr;
};

TEST_F(StatusTest, EngineIdIsKeptAndResentOnRequest) {
    StatusClientC viewer;
    Connect(viewer);
    // Before an engine id was reported, an empty one sends nothing.
    EXPECT_EQ(dll_.NotifyInfo(90, ""), 0);
    Request(viewer, 0);
    EXPECT_TRUE(Drain(viewer, 300).empty()) << "no record active and no engine id";

    // Kinds 90 and 91 both reach the viewer under code 212, but only the text of kind 90 is kept.
    // The requests below therefore bring back "ZaD-0042" alone, though "other info" was sent
    // later.
    EXPECT_EQ(dll_.NotifyInfo(90, "ZaD-0042"), 0);
    EXPECT_EQ(dll_.NotifyInfo(91, "other info"), 0);
    auto got = Drain(viewer, 300);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(212, std::string("ZaD-0042")));
    EXPECT_EQ(got[1], std::make_pair(212, std::string("other info")));

    // A request while no record is active: the engine id only, also with
    // every picture masked out.
    for (int32_t flags : {0, 15}) {
        SCOPED_TRACE(flags);
        Request(viewer, flags);
        got = Drain(viewer, 300);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::make_pair(212, std::string("ZaD-0042")));
    }
}

// An engine id reported while there is no status server is not kept: a
// server started later has none to re-send.
TEST_F(StatusTest, AnEngineIdReportedWithoutAServerIsNotKept) {
    // A second engine object without a server, separate from the fixture's dll_. NotifyInfo still
    // returns 0, so the caller isn't told that the text went nowhere.
    KxSerratDllC lone;
    EXPECT_EQ(lone.NotifyInfo(90, "ZaD-0042"), 0);
    // Replaces the fixture's port so that Connect reaches the server of lone and not the one SetUp
    // started.
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    PERS_CMD_PORT_ST cmd{port_};
    PERSONALITY_ERROR_ST e{};
    ASSERT_TRUE(KxErrorC::IsEmpty(lone.VeDAvozur_SerialCmd(kPersCmdStartStatusServer, &cmd, &e)));
    StatusClientC viewer;
    Connect(viewer);
    Request(viewer, 0);
    EXPECT_TRUE(Drain(viewer, 300).empty());
    EXPECT_EQ(lone.NotifyInfo(90, ""), 0);
    EXPECT_TRUE(Drain(viewer, 300).empty());
}

TEST_F(StatusTest, PicturesAreBuiltStoredAndBroadcast) {
    StatusClientC viewer;
    Connect(viewer);
    StatusMonitorCommonC::EngineAreaC bed(0.0, 0.0, 700.0, 500.0);
    EXPECT_EQ(dll_.NotifyPlateBedInfo(bed, StatusMonitorCommonC::ORIGIN_TOP_LEFT,
                                      StatusMonitorCommonC::ORIGIN_TOP_LEFT,
                                      StatusMonitorCommonC::ORIGIN_TOP_LEFT, 270.0, 0),
              0);
    // The last two numbers are the far edges, not a size: 510 - 10 gives the 500 and 420 - 20 the
    // 400 expected in the 209 message. The media and layout texts don't show up in that message.
    StatusMonitorCommonC::EngineAreaC plate(10.0, 20.0, 510.0, 420.0);
    EXPECT_EQ(dll_.NotifyPlateInfo(plate, 0.3, 1, 95.0, "media", "fallback layout"), 0);
    // The expected pixel counts fit sizes in millimetres and resolutions per inch: 25.4 / 25.4 *
    // 2540 = 2540 across and 12.7 / 25.4 * 1270 = 635 down. In the 210 message the second
    // resolution, 1270, comes before the first.
    StatusMonitorCommonC::EngineAreaC image(0.0, 0.0, 25.4, 12.7);
    EXPECT_EQ(dll_.NotifyImageInfo(image, 2540.0, 1270.0), 0);
    const auto got = Drain(viewer, 300);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(208, std::string("700.000000::500.000000::270.000000")));
    EXPECT_EQ(got[1], std::make_pair(209, std::string("500.000000::400.000000::0.300000::POS::"
                                                      "95.000000")));
    EXPECT_EQ(got[2], std::make_pair(210, std::string("2540::635::1270.000000::2540.000000::0::0:"
                                                      ":0::0")));
}

TEST_F(StatusTest, BroadcastCommandReachesViewers) {
    StatusClientC viewer;
    Connect(viewer);
    // Type, code, value, text and qualifier must arrive at the viewer exactly as they are set
    // here.
    PERS_CMD_BROADCAST_ST cmd{1, 117, 9, "job text", "qualifier"};
    PERSONALITY_ERROR_ST e{};
    EXPECT_TRUE(KxErrorC::IsEmpty(dll_.VeDAvozur_SerialCmd(kPersCmdBroadcast, &cmd, &e)));
    KxCommMsgC msg(true);
    ASSERT_EQ(viewer.Next(msg, 5000), 0);
    EXPECT_EQ(msg.m_Type, 1);
    EXPECT_EQ(msg.m_Code, 117);
    EXPECT_EQ(msg.m_Val, 9);
    EXPECT_STREQ(msg.GetMessageString(), "job text");
    EXPECT_STREQ(msg.GetQualifierString(), "qualifier");
}

// Progress and information reach the status viewers; neither is handed on
// to the host's message reporter, while a state change is.
TEST_F(StatusTest, ProgressAndInfoAreNotHandedToTheHost) {
    PERS_CMD_REPORTERS_ST reporters{&ReportMessage, nullptr, &SetFlag, &GetFlag};
    PERSONALITY_ERROR_ST e{};
    ASSERT_TRUE(KxErrorC::IsEmpty(dll_.VeDAvozur_SerialCmd(kPersCmdSetReporters, &reporters, &e)));
    for (double value : {0.0, 12.5, 100.0})
        EXPECT_EQ(dll_.NotifyStateProgress(value), 0);
    EXPECT_EQ(dll_.NotifyInfo(91, "other info"), 0);
    EXPECT_TRUE(g_Messages.empty()) << g_Messages.size() << " messages, first code "
                                    << (g_Messages.empty() ? 0 : g_Messages[0].second);
    // Shows that the reporter really is connected. Without this step the empty list above would
    // also pass if no message could ever reach ReportMessage.
    EXPECT_EQ(dll_.NotifyStateChange(StatusMonitorCommonC::ENGINE_READY, KxErrors::e_NoError), 0);
    EXPECT_FALSE(g_Messages.empty()) << "a state change reaches the host";
}

TEST_F(StatusTest, OnlyTheFirstErrorIsStoredAndSignalled) {
    plat::Event childError(true, false);
    PERS_CMD_EVENT_ST event{&childError};
    PERS_CMD_REPORTERS_ST reporters{nullptr, nullptr, &SetFlag, &GetFlag};
    PERSONALITY_ERROR_ST e{};
    ASSERT_TRUE(KxErrorC::IsEmpty(dll_.VeDAvozur_SerialCmd(kPersCmdChildErrorEvent, &event, &e)));
    ASSERT_TRUE(KxErrorC::IsEmpty(dll_.VeDAvozur_SerialCmd(kPersCmdSetReporters, &reporters, &e)));

    // Error returns the code it was given, both for the stored first error and for the later one
    // that is only logged.
    EXPECT_EQ(dll_.Error("first", static_cast<KxErrorT>(23049), RealSecondsC()), 23049);
    EXPECT_TRUE(childError.is_set());
    EXPECT_EQ(g_Flag.load(), 1u);
    EXPECT_EQ(g_Code.load(), 23049);
    // Reset by hand so that the check after the second error can tell a new signal from the one
    // left by the first.
    childError.reset();
    EXPECT_EQ(dll_.Error("second", static_cast<KxErrorT>(21767), RealSecondsC()), 21767);
    EXPECT_FALSE(childError.is_set()) << "a later error only reaches the log";

    PERSONALITY_ERROR_ST stored{};
    KxErrorC* r = dll_.VeDAvozur_GetRecordError(&stored);
    EXPECT_TRUE(KxErrorC::IsEmpty(r));
    // The reported code 23049 is found in error, while firstError holds 33336. The host likewise
    // gets 23049 as its code, but with a general text in place of "first".
    EXPECT_EQ(stored.record.firstError, 33336);
    EXPECT_EQ(stored.record.error, 23049);
    ASSERT_EQ(g_Texts.size(), 1u);
    EXPECT_EQ(g_Texts[0], "Error reported while not imaging.");

    // Without the host's flag nothing is handed out.
    g_Flag = 0;
    r = dll_.VeDAvozur_GetRecordError(&stored);
    // The handle must be read before DisposeHandle releases it. This call returns a real error,
    // 33335, so unlike the empty results above it has to be disposed of.
    EXPECT_EQ(KxErrorC::ToError(r).GetError(), 33335);
    KxErrorC::DisposeHandle(r);
}

} // namespace
