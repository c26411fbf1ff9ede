/*
 * Sets up and takes down the world each balancer test runs in. SetUp makes an empty spool home,
 * points the balancer's clock, sleeper, message boxes and engine link at members of the test
 * object, and resets the state that lives outside it. TearDown unhooks them again, since the hooks
 * hold pointers into that object. In between, tests fill queues and groups with the helpers, feed
 * in entry lines, and read back what the recorder and the message box handler caught.
 */
#include "balancer_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "balancer/Spreader.h"
#include "platform/clock.h"
#include "platform/notify.h"

using namespace spreader;

int32_t Recorder::IPCMessage(int32_t msgClass, int32_t msgCode, int32_t parameter, const char* s1,
                             const char* s2, int32_t pipeId) {
    // A message for another pipe is answered with 0 and leaves no trace, so the list of sent
    // messages holds engine traffic only.
    if (pipeId != SP_ENGINE_PIPE_ID) return 0;
    // Null texts are kept as empty strings, because building a std::string from a null pointer is
    // undefined.
    sent.push_back({msgClass, msgCode, parameter, s1 ? s1 : "", s2 ? s2 : ""});
    return 1;
}

int32_t Recorder::SPWaitForWorld() {
    ++worldRequests;
    // Ready is raised before onWorld runs, so a test's callback sees a ready engine and can still
    // clear the flag.
    SPEngineFlags().ready = 1;
    return onWorld ? onWorld() : 0;
}

void BalancerTest::SetUp() {
    const char* tmp = std::getenv("TEST_TMPDIR");
    static int counter = 0;
    // The counter gives each test of a run its own directory; remove_all clears what an earlier
    // run left under the same number.
    home_ = std::string(tmp ? tmp : "/tmp") + "/spool-" + std::to_string(++counter);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    setenv("PLATE_SPOOL_HOME", home_.c_str(), 1);
    clock_ = At(2026, 3, 10, 10, 0, 30);
    SPSetLocalClock([this] { return clock_; });
    // A sleep returns at once and only moves the clock: 1000 ms adds 10000000 units of 100 ns.
    SPSetSleeper([this](uint32_t ms) { Advance(ms); });
    plat::set_message_box_handler([this](const std::string& text, const std::string&, unsigned) {
        boxes_.push_back(text);
        return plat::kIdOk;
    });
    SPCloseLogFile();
    SPSetDebugLevel(0);
    SPDestroyWorldModel();
    SPResetJobGroups();
    SPInitialisePendingJobs();
    SPInitJobSplitPendings();
    SPInitLastDestinations();
    SPResetEngineFlags();
    SPResetEntryArena();
    SPSetJobNameMaskTest(nullptr, nullptr);
    SPSetEngineLink(&engine_);
    // Comes after SPResetEngineFlags, so that the reset cannot undo it.
    SPEngineFlags().ready = 1;
}

void BalancerTest::TearDown() {
    SPSetEngineLink(nullptr);
    SPCloseLogFile();
    SPDestroyWorldModel();
    SPResetJobGroups();
    SPResetEntryArena();
    SPSetLocalClock(nullptr);
    SPSetSleeper(nullptr);
    plat::set_message_box_handler(nullptr);
    unsetenv("PLATE_SPOOL_HOME");
}

// The result counts units of 100 ns, the same unit Advance and AddJob reckon in.
uint64_t BalancerTest::At(int y, int mo, int d, int h, int mi, int s) {
    plat::SystemTime st;
    st.wYear = uint16_t(y);
    st.wMonth = uint16_t(mo);
    st.wDay = uint16_t(d);
    st.wHour = uint16_t(h);
    st.wMinute = uint16_t(mi);
    st.wSecond = uint16_t(s);
    plat::FileTime ft = 0;
    plat::system_time_to_file_time(st, ft);
    return ft;
}

// Binary mode keeps line ends exactly as the test wrote them, which matters for files compared
// byte by byte.
void BalancerTest::WriteHomeFile(const std::string& name, const std::string& text) {
    std::ofstream(home_ + "/" + name, std::ios::binary) << text;
}

std::string BalancerTest::ReadHomeFile(const std::string& name) {
    std::ifstream in(home_ + "/" + name, std::ios::binary);
    // A missing file reads back as an empty string, just like an empty one.
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A failed ASSERT leaves only this helper; the calling test runs on.
void BalancerTest::MakeGroup(int32_t group, int32_t input, std::vector<int32_t> outputs) {
    ASSERT_EQ(SPInitQGroup(group, 0, -1, "(unspecified)", 0, -1), 0);
    SPSetQGroupTimePriority(group, 50);
    for (int32_t q : outputs)
        ASSERT_EQ(SPAddQGroupOutputQ(group, q, 1, 0, 0), 0);
    ASSERT_EQ(SPSetQGroupInputQ(group, input), 0);
    ASSERT_EQ(SPSetQStatus(input, 0), 0);
}

void BalancerTest::AddJob(int32_t queue, int32_t id, const std::string& name, int32_t status,
                          int32_t pages, int32_t copies, int32_t priority, int64_t ageSeconds,
                          int32_t jobType) {
    // An age of 60 seconds puts the arrival 600000000 units before the clock, so a greater age
    // means an earlier arrival.
    const SPTime arrival = SPTimeFrom(clock_ - uint64_t(ageSeconds) * 10000000ull);
    const SPTime none{};
    ASSERT_EQ(SPAddJobToQ(queue, -1, id, name.c_str(), priority, status, 0, &arrival, &none, 1,
                          jobType, pages, 0, 0, copies, -1, 1),
              0);
}

void BalancerTest::MakeQueueTable(int32_t n) {
    std::string text;
    for (int32_t i = 0; i < n; ++i)
        text += "Q" + std::to_string(i) + "::2::/spool/q" + std::to_string(i) + "::101::x\r\n";
    std::FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    // Writing left the position at the end; the reader needs it at the start.
    std::rewind(f);
    SPReadQueuesStream(f);
    std::fclose(f);
}

std::string BalancerTest::EntryLine(int32_t id, int32_t queue, const std::string& name,
                                    int32_t status, int32_t copies, int32_t pages, int32_t jobType,
                                    int32_t userMoved) {
    // The order is that of the entry line, not of the parameters: userMoved, jobType and pages sit
    // at positions 16, 17 and 18. The literals are filler.
    const std::string f[25] = {std::to_string(id),
                               std::to_string(queue),
                               name,
                               "10",
                               std::to_string(copies),
                               std::to_string(status),
                               "msg",
                               "a",
                               "b",
                               "0",
                               "c",
                               "d",
                               "1",
                               "1000",
                               "100",
                               "0",
                               std::to_string(userMoved),
                               std::to_string(jobType),
                               std::to_string(pages),
                               "0",
                               "0",
                               "0",
                               "e",
                               "f",
                               "0"};
    std::string line = f[0];
    for (int i = 1; i < 25; ++i)
        line += "::" + f[i];
    return line;
}

// Returns copies in the order of sending, so they outlast a later clear of the recorder's list.
std::vector<SentMessage> BalancerTest::Sent(int32_t msgClass, int32_t code) const {
    std::vector<SentMessage> out;
    for (const SentMessage& m : engine_.sent)
        if (m.msgClass == msgClass && m.code == code) out.push_back(m);
    return out;
}
