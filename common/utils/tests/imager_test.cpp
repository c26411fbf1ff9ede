// The imager client against the stand-in imager (sim/imager), and the
// control file writer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KxErrorC.h"
#include "KxImagerClient.h"
#include "KxImagerControl.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/system_info.h"
#include "platetest/bin_dir.h"
#include "platetest/temp.h"

namespace {

using platetest::BinDir;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

bool StackHolds(KxErrors::KxErrorT code) {
    for (KxErrorC* e = KxErrorC::GetStack(); e && e != KxErrorC::NoError; e = e->GetNext())
        if (e->GetError() == code) return true;
    return false;
}

class TestImagerUser : public ImagerUserC {
public:
    using ImagerUserC::ImagerUserC;
    ~TestImagerUser() override { (void)stop(); }
    KxErrors::KxErrorT NotifyImagerMessage(const KxErrors::KxMessagePacketT& p) override {
        std::lock_guard<std::mutex> g(lock);
        messages.push_back({p.nClass, p.nCode, p.nParameter});
        if (p.nClass == 0 && p.nCode == 133) completed.set();
        return p.nClass == 0 && p.nCode == 194 ? refuseWhoAmI : KxErrors::e_NoError;
    }
    void NotifyImagerDied(const char* text) override {
        std::lock_guard<std::mutex> g(lock);
        died.push_back(text);
    }
    struct Seen {
        int cls, code, value;
    };
    std::mutex lock;
    std::vector<Seen> messages;
    std::vector<std::string> died;
    KxErrors::KxErrorT refuseWhoAmI = KxErrors::e_NoError;
    plat::Event completed{true, false};
};

// The first child process of this process's threads (0 when none).
int ChildPid() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        int pid = 0;
        if (in >> pid) return pid;
    }
    return 0;
}

class Imager : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_ = platetest::MakeTempFolder("imager");
        setenv("PLATE_RUNTIME_DIR", (tmp_ + "/run").c_str(), 1);
        record_ = tmp_ + "/record.txt";
        setenv("PLATE_SIM_IMAGER_RECORD", record_.c_str(), 1);
        unsetenv("PLATE_SIM_IMAGER_MODE");
        mkdir((tmp_ + "/cfg").c_str(), 0700);
        template_ = tmp_ + "/cfg/plate.icf";
        std::ofstream(template_)
            << "[ZadLayout]\r\nloadcal=standing\r\nautocentre=hv\r\nrotate=9.99\r\n"
               "[Debug]\r\nDebugLevel=4\r\n[Personality]\r\nname=setterdrive\r\n";
        KxErrorC::ClearStack();
        plat::set_message_box_handler({});
    }
    void TearDown() override {
        plat::set_message_box_handler({});
        unsetenv("PLATE_RUNTIME_DIR");
        unsetenv("PLATE_SIM_IMAGER_RECORD");
        unsetenv("PLATE_SIM_IMAGER_MODE");
        unsetenv("PLATE_SIM_IMAGER_JOIN_DELAY_MS");
        KxErrorC::ClearStack();
        (void)!std::system(("rm -rf '" + tmp_ + "'").c_str());
    }
    ImagerUserC::ImagerStartDataC StartData() {
        ImagerUserC::ImagerStartDataC d;
        d.m_ControlTemplate = template_.c_str();
        d.m_ParentCommsID = 7;
        d.m_ChildCommsID = 8;
        d.m_DeviceIndex = 2;
        return d;
    }
    std::string Program() const { return BinDir() + "/sim_imager"; }
    // Sends a message of no meaning to the client's own id: it wakes the
    // client's listener, which then looks at the process again.
    static void NudgeListener() {
        char wake[KX_MESSAGE_TEXT_SIZE];
        KxErrors::KxMessagePacketT nudge{0, 99, 8, 0, nullptr, 0, nullptr, 0};
        ASSERT_EQ(KxCreateMessageFromPacket(&nudge, wake, sizeof wake), 0);
        (void)VdSendMessage(wake, 100, 7);
    }
    // Kills the client's imager and nudges its listener until the client is
    // told of the death; that notice is then cleared. False when there was
    // no imager to kill or its death was never seen.
    static bool KillImagerAndSeeItDie(TestImagerUser& client) {
        const int child = ChildPid();
        if (child == 0 || kill(child, SIGKILL) != 0) return false;
        for (int i = 0; i < 1000; ++i) {
            NudgeListener();
            plat::sleep_ms(5);
            std::lock_guard<std::mutex> g(client.lock);
            if (!client.died.empty()) {
                client.died.clear();
                return true;
            }
        }
        return false;
    }
    std::string tmp_, record_, template_;
};

TEST_F(Imager, StartsTheImagerSendsAJobAndStopsIt) {
    TestImagerUser client(Program().c_str(), "Strip");
    client.SetControlFolder((tmp_ + "/control").c_str());
    ASSERT_EQ(client.StartImager(StartData()), 0);

    const std::vector<std::string> expectedArgs{"arg:-pid", "arg:7",   "arg:-id",         "arg:8",
                                                "arg:-nip", "arg:-pr", "arg:" + template_};
    auto rec = Lines(record_);
    ASSERT_GE(rec.size(), expectedArgs.size());
    EXPECT_EQ(std::vector<std::string>(rec.begin(), rec.begin() + 7), expectedArgs);

    ICFC::ExposeInfoC job;
    const std::string image = tmp_ + "/img a.tif";
    job.m_pImagePath = image.c_str();
    job.m_JobId = 17;
    std::ostringstream controlName, jobName;
    ASSERT_EQ(client.StartExpose(job, controlName, jobName), 0);
    const std::string control = controlName.str(), jobFile = jobName.str();
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control.back(), '\0');
    EXPECT_EQ(control.c_str(), tmp_ + "/control/plate_000.icf");
    EXPECT_EQ(jobFile.c_str(), tmp_ + "/control/plate_000.txt");
    EXPECT_EQ(ReadFile(jobFile.c_str()),
              "-jobid 17 -fl \"" + image + "\" -pr \"" + std::string(control.c_str()) + "\"\r\n");
    ASSERT_EQ(plat::wait(client.completed, 10000), plat::kWaitObject0);

    EXPECT_EQ(client.ReplyCopyInfo(2, 5, 40), 0);
    EXPECT_EQ(client.StopImager(), 0);
    rec = Lines(record_);
    auto has = [&](const std::string& line) {
        return std::find(rec.begin(), rec.end(), line) != rec.end();
    };
    EXPECT_TRUE(has("whoami:Strip_2_sim_imager"));
    EXPECT_TRUE(has("job:25:" + std::string(jobFile.c_str())));
    EXPECT_TRUE(has("jobline:-jobid 17 -fl \"" + image + "\" -pr \"" +
                    std::string(control.c_str()) + "\""));
    EXPECT_TRUE(has("jobend:crlf"));
    EXPECT_TRUE(has("copyinfo:48:2;5"));
    EXPECT_TRUE(has("abort"));
    EXPECT_TRUE(has("quit"));
    std::lock_guard<std::mutex> g(client.lock);
    bool ready = false, started = false;
    for (const auto& m : client.messages) {
        ready |= m.cls == 0 && m.code == 0;
        started |= m.cls == 0 && m.code == 131 && m.value == 25;
    }
    EXPECT_TRUE(ready);
    EXPECT_TRUE(started);
    EXPECT_TRUE(client.died.empty());
}

TEST_F(Imager, DefaultClientRunsImagerExeFromThePath) {
    const std::string bin = tmp_ + "/bin";
    mkdir(bin.c_str(), 0700);
    ASSERT_EQ(symlink(Program().c_str(), (bin + "/imager").c_str()), 0);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    {
        class Default : public TestImagerUser {
        public:
            Default() : TestImagerUser() {}
        } client;
        const KxErrors::KxErrorT r = client.StartImager(StartData());
        setenv("PATH", path.c_str(), 1);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(client.StopImager(), 0);
    }
    EXPECT_FALSE(Lines(record_).empty());
}

// A stop with no imager has no process to wait for: the wait fails as for an
// invalid handle, and the stop reports it.
TEST_F(Imager, StopWithoutAnImagerReportsTheFailedWait) {
    TestImagerUser client(Program().c_str(), "Strip");
    const KxErrors::KxErrorT invalidHandle = KxErrors::KxOSErrorCode(plat::kErrInvalidHandle);
    EXPECT_EQ(client.StopImager(), invalidHandle);
    EXPECT_TRUE(StackHolds(invalidHandle));
}

TEST_F(Imager, ImagerRunsAtThePriorityClassOfTheStartData) {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    if (own > 10) GTEST_SKIP() << "this process already runs below the normal class";
    TestImagerUser client(Program().c_str(), "Strip");
    ImagerUserC::ImagerStartDataC start = StartData();
    start.m_CreationFlags = static_cast<int32_t>(plat::kBelowNormalPriorityClass);
    ASSERT_EQ(client.StartImager(start), 0);
    const int child = ChildPid();
    ASSERT_NE(child, 0);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
    EXPECT_EQ(client.StopImager(), 0);
}

TEST_F(Imager, ImagerDyingAtStartFailsWith2207) {
    setenv("PLATE_SIM_IMAGER_MODE", "exit-at-start", 1);
    TestImagerUser client(Program().c_str(), "Strip");
    EXPECT_EQ(client.StartImager(StartData()), 2207);
    EXPECT_TRUE(StackHolds(KxErrors::KxErrorT(2207)));
    std::lock_guard<std::mutex> g(client.lock);
    EXPECT_EQ(client.died.size(), 1u);
}

TEST_F(Imager, StartAfterAnImagerDiedAtStartStartsANewOne) {
    // The imager that died during the start leaves no handle behind: the
    // next start runs a new imager rather than reporting success at once.
    setenv("PLATE_SIM_IMAGER_MODE", "exit-at-start", 1);
    TestImagerUser client(Program().c_str(), "Strip");
    ASSERT_EQ(client.StartImager(StartData()), 2207);
    unsetenv("PLATE_SIM_IMAGER_MODE");
    ASSERT_EQ(client.StartImager(StartData()), 0);
    const auto rec = Lines(record_);
    EXPECT_EQ(std::count(rec.begin(), rec.end(), "arg:-pid"), 2) << "the imager ran once only";
    {
        std::lock_guard<std::mutex> g(client.lock);
        bool ready = false;
        for (const auto& m : client.messages)
            ready |= m.cls == 0 && m.code == 0;
        EXPECT_TRUE(ready);
    }
    EXPECT_EQ(client.StopImager(), 0);
}

// True when none of this process's threads has a child process left: a
// stopped imager has ended and been collected.
bool NoChildLeft() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        std::string pid;
        if (in >> pid) return false;
    }
    return !ec;
}

// A killed child is collected by its reaper a little later: wait for that.
bool NoChildLeftSoon() {
    for (int i = 0; i < 1000; ++i) {
        if (NoChildLeft()) return true;
        plat::sleep_ms(20);
    }
    return NoChildLeft();
}

TEST_F(Imager, StopAfterTheImagerDiedLeavesTheListenerSound) {
    // The imager is killed; the client sees it die and is then stopped, which
    // closes the process handle while the listener still watches it. Run
    // under the address sanitizer, a listener polling a freed handle fails
    // this test; many rounds give the two threads their chances to meet.
    TestImagerUser client(Program().c_str(), "Strip");
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(client.StartImager(StartData()), 0);
        ASSERT_TRUE(KillImagerAndSeeItDie(client));
        (void)client.StopImager();
        ASSERT_TRUE(NoChildLeftSoon());
    }
}

TEST_F(Imager, ListenerOfADeadImagerIdles) {
    // Once the imager died the listener waits to be told to end: it takes no
    // more messages from the queue meanwhile.
    TestImagerUser client(Program().c_str(), "Strip");
    ASSERT_EQ(client.StartImager(StartData()), 0);
    ASSERT_TRUE(KillImagerAndSeeItDie(client));
    size_t seen = 0;
    {
        std::lock_guard<std::mutex> g(client.lock);
        seen = client.messages.size();
    }
    for (int i = 0; i < 5; ++i) {
        NudgeListener();
        plat::sleep_ms(100);
    }
    {
        std::lock_guard<std::mutex> g(client.lock);
        EXPECT_EQ(client.messages.size(), seen) << "the listener of a dead imager still receives";
    }
    EXPECT_TRUE(client.IsAlive()) << "the listener ended before it was told to";
    (void)client.StopImager();
    EXPECT_TRUE(NoChildLeftSoon());
}

TEST_F(Imager, DeathAtStartStaysTheTopError) {
    // After an imager died during the start the listener idles: it does not
    // receive on the closed queue and push that failure over the 2207.
    setenv("PLATE_SIM_IMAGER_MODE", "exit-at-start", 1);
    TestImagerUser client(Program().c_str(), "Strip");
    ASSERT_EQ(client.StartImager(StartData()), 2207);
    plat::sleep_ms(1000); // several of the listener's passes
    EXPECT_TRUE(client.IsAlive()) << "the listener ended on its own";
    KxErrorC* top = KxErrorC::GetStack(); // the latest error is pushed last
    for (KxErrorC* e = top; e && e != KxErrorC::NoError; e = e->GetNext())
        top = e;
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->GetError(), KxErrors::KxErrorT(2207));
    (void)client.StopImager();
}

TEST_F(Imager, ImagerNeverReadyTimesOutAndIsStopped) {
    setenv("PLATE_SIM_IMAGER_MODE", "silent", 1);
    TestImagerUser client(Program().c_str(), "Strip");
    // The start waits 60 s for the ready message. A quit sent before the
    // imager opened its queue would be lost; the imager is then ended once
    // the user says not to wait for it.
    int asked = 0;
    plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned) {
        ++asked;
        EXPECT_NE(text.find("did not die in time"), std::string::npos);
        return static_cast<int>(plat::kIdNo);
    });
    EXPECT_EQ(client.StartImager(StartData()), 2013);
    EXPECT_TRUE(StackHolds(KxErrors::e_CommandTimedOut));
    const auto rec = Lines(record_);
    const bool quit = std::find(rec.begin(), rec.end(), "quit") != rec.end();
    EXPECT_TRUE(quit || asked == 1) << "neither quit nor ended";
    EXPECT_LE(asked, 1);
    EXPECT_TRUE(NoChildLeftSoon());
}

TEST_F(Imager, ImagerIgnoringQuitIsWaitedForOnYesAndEndedOnNo) {
    // The imager never ends by itself. After 60 s the user is asked: Yes
    // waits another 60 s and asks again; No ends the imager.
    setenv("PLATE_SIM_IMAGER_MODE", "ignore-quit", 1);
    TestImagerUser client(Program().c_str(), "Strip");
    ASSERT_EQ(client.StartImager(StartData()), 0);
    // The boxes are answered by the script (no handler): each box and its
    // answer are written to the standard error.
    setenv("PLATE_BOX_ANSWERS", "Yes,No", 1);
    testing::internal::CaptureStderr();
    const KxErrors::KxErrorT r = client.StopImager();
    const std::string boxes = testing::internal::GetCapturedStderr();
    unsetenv("PLATE_BOX_ANSWERS");
    EXPECT_EQ(r, 2013);
    std::size_t asked = 0;
    for (std::size_t at = boxes.find("did not die in time"); at != std::string::npos;
         at = boxes.find("did not die in time", at + 1))
        ++asked;
    EXPECT_EQ(asked, 2u) << boxes;
    EXPECT_NE(boxes.find("answer: Yes"), std::string::npos) << boxes;
    EXPECT_TRUE(StackHolds(KxErrors::e_CommandTimedOut));
    EXPECT_TRUE(NoChildLeftSoon());
}

TEST_F(Imager, ListenerEndingBeforeReadyIsNoSuccess) {
    // Without a WhoAmI name the imager's question goes to the derived class,
    // which refuses it: the listener ends before the ready message.
    TestImagerUser client(Program().c_str(), nullptr);
    client.refuseWhoAmI = KxErrors::KxErrorT(4711);
    EXPECT_EQ(client.StartImager(StartData()), 4711);
    EXPECT_TRUE(StackHolds(KxErrors::KxErrorT(4711)));
}

// The whole error stack as text, then cleared.
std::string StackText() {
    KxErrorC* top = KxErrorC::GetStack();
    if (!top || top == KxErrorC::NoError) return "";
    char* text = top->ToString(false, true);
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

TEST_F(Imager, PathsWithADoubleQuoteAreRefused) {
    // The refusal names the path that holds the quote: the template's or the
    // program's.
    const std::string quotedTemplate = tmp_ + "/cfg/pl\"ate.icf";
    const std::string quotedProgram = tmp_ + "/bin/ima\"ger";
    struct Case {
        std::string program, controlTemplate, named;
    } cases[] = {
        {Program(), quotedTemplate, quotedTemplate},
        {quotedProgram, template_, quotedProgram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        TestImagerUser client(c.program.c_str(), "Strip");
        auto data = StartData();
        data.m_ControlTemplate = c.controlTemplate.c_str();
        EXPECT_EQ(client.StartImager(data), 2006);
        EXPECT_TRUE(Lines(record_).empty()); // nothing was started
        EXPECT_NE(StackText().find("double quote: " + c.named), std::string::npos);
    }

    TestImagerUser client(Program().c_str(), "Strip");

    ICFC::ExposeInfoC job;
    job.m_pImagePath = "/img/a\".tif";
    std::ostringstream a, b;
    EXPECT_EQ(client.StartExpose(job, a, b), 2006);
}

TEST_F(Imager, ImagerIgnoringQuitIsEndedWhenTheUserSaysNo) {
    setenv("PLATE_SIM_IMAGER_MODE", "ignore-quit", 1);
    TestImagerUser client(Program().c_str(), "Strip");
    int asked = 0;
    plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned flags) {
        ++asked;
        EXPECT_NE(text.find("did not die in time"), std::string::npos);
        EXPECT_EQ(flags & plat::kMbButtonMask, plat::kMbYesNo);
        return static_cast<int>(plat::kIdNo);
    });
    ASSERT_EQ(client.StartImager(StartData()), 0);
    EXPECT_EQ(client.StopImager(), 2013);
    EXPECT_EQ(asked, 1);
}

TEST_F(Imager, FailedJobLeavesNoFilesBehind) {
    TestImagerUser client(Program().c_str(), "Strip");
    client.SetControlFolder((tmp_ + "/control").c_str());
    ASSERT_EQ(client.StartImager(StartData()), 0);
    ASSERT_EQ(client.StopImager(), 0);
    // The imager is gone and the queue closed: the job message cannot go.
    ICFC::ExposeInfoC job;
    job.m_pImagePath = "/img/a.tif";
    std::ostringstream a, b;
    // Wait for the listener to close the queue.
    for (int i = 0; i < 300 && client.IsAlive(); ++i)
        plat::sleep_ms(20);
    EXPECT_EQ(client.StartExpose(job, a, b), 33283);
    EXPECT_FALSE(a.str().empty()); // the names were handed out ...
    struct stat st {};
    EXPECT_NE(stat(a.str().c_str(), &st), 0); // ... and the files removed again
    EXPECT_NE(stat(b.str().c_str(), &st), 0);
}

// ---- the control file ---------------------------------------------------------

TEST_F(Imager, ControlFileHoldsEveryKeyInItsFormat) {
    ICFC::ExposeInfoC i;
    i.m_pCalibrationName = "cal7";
    i.m_Rotation = 90;
    i.m_LaserPower = 1234.5;
    i.m_bNoNewPlate = -3; // any non-zero flag is 1
    i.m_bNegativePlate = 1;
    i.m_PlateSizeF = 510;
    i.m_PlateSizeS = 400.25;
    i.m_PlateThickness = 0.3;
    i.m_ExposeStartF = 1;
    i.m_ExposeStartS = 2;
    i.m_ExposeEndF = 3;
    i.m_ExposeEndS = -3.25;
    i.m_WindowStartF = 5;
    i.m_WindowStartS = 6;
    i.m_WindowEndF = 7;
    i.m_WindowEndS = 8;
    i.m_bAlignTop = 1;
    i.m_bAlignLeft = 1;
    i.m_bCentreVertically = 1;
    i.m_bNoFlyBack = 1;
    i.m_bNoLoadPlate = 1;
    i.m_ExtraScrubDistance = 0.5;
    i.m_DebugLevel = 0;
    i.m_bMarginColour = 1;
    i.m_bAlwaysCycleClamp = 1;
    ICFC icf(template_.c_str());
    const std::string out = tmp_ + "/job_001.txt";
    ASSERT_EQ(icf.Save(out.c_str(), i), 0);
    const std::string control = tmp_ + "/job_001.icf";
    EXPECT_STREQ(icf.GetControlFile(), control.c_str());

    const std::map<std::pair<std::string, std::string>, std::string> expected{
        {{"ZadLayout", "loadcal"}, "cal7"},
        {{"ZadLayout", "rotate"}, "90.00"},
        {{"ZadLayout", "laserpower"}, "1234.50"},
        {{"ZadLayout", "NoNewPlate"}, "1"},
        {{"ZadLayout", "plate"}, "neg"},
        {{"ZadLayout", "platesizeF"}, "510.00"},
        {{"ZadLayout", "platesizeS"}, "400.25"},
        {{"ZadLayout", "platethickness"}, "0.30"},
        {{"ZadLayout", "exposeStartF"}, "1.00"},
        {{"ZadLayout", "exposeStartS"}, "2.00"},
        {{"ZadLayout", "exposeEndF"}, "3.00"},
        {{"ZadLayout", "exposeEndS"}, "-3.25"},
        {{"ZadLayout", "windowStartF"}, "5.00"},
        {{"ZadLayout", "windowStartS"}, "6.00"},
        {{"ZadLayout", "windowEndF"}, "7.00"},
        {{"ZadLayout", "windowEndS"}, "8.00"},
        {{"ZadLayout", "align"}, "tl"},
        {{"ZadLayout", "autocentre"}, "v"},
        {{"ZadLayout", "NoFlyBack"}, "1"},
        {{"ZadLayout", "TrueRightMargin"}, "0"},
        {{"VeDAvozur", "NoLoadPlate"}, "1"},
        {{"VeDAvozur", "NoUnloadPlate"}, "0"},
        {{"VeDAvozur", "ExtraScrubDistance"}, "0.50"},
        {{"Debug", "DebugLevel"}, "0"},
        {{"VeDAvozur", "QuietSpinner"}, "0"},
        {{"VeDAvozur", "IgnoreUserPlateLoad"}, "0"},
        {{"VeDAvozur", "NoPws"}, "0"},
        {{"VeDAvozur", "NoRoller"}, "0"},
        {{"VeDAvozur", "NoVacuumSequencer"}, "0"},
        {{"Margins", "Colour"}, "1"},
        {{"VeDAvozur", "ForceMarginColour"}, "0"},
        {{"VeDAvozur", "InvertImage"}, "0"},
        {{"VeDAvozur", "IgnoreUnknownLimits"}, "0"},
        {{"VeDAvozur", "IgnoreSizeChecking"}, "0"},
        {{"VeDAvozur", "IgnoreSpuriousExposeErrors"}, "0"},
        {{"VeDAvozur", "NoRecoverEngine"}, "0"},
        {{"VeDAvozur", "IgnoreClamp"}, "0"},
        {{"VeDAvozur", "NoAutoUnloader"}, "0"},
        {{"VeDAvozur", "NoBridge"}, "0"},
        {{"VeDAvozur", "AlwaysCycleVacSequencer"}, "0"},
        {{"VeDAvozur", "AlwaysCycleClamp"}, "1"},
        {{"Personality", "name"}, "setterdrive"}, // the template's own key stays
    };
    const std::string text = ReadFile(control);
    for (const auto& [where, value] : expected) {
        std::string got;
        EXPECT_TRUE(plat::profile_find(text, where.first, where.second, got))
            << where.first << "/" << where.second;
        EXPECT_EQ(got, value) << where.first << "/" << where.second;
    }
    // Each key is written once, in the key's own spelling.
    EXPECT_EQ(text.find("exposeStartF="), text.rfind("exposeStartF="));
}

TEST_F(Imager, ControlFileLeavesTheTemplateWhereTheJobSetsNothing) {
    chmod(template_.c_str(), 0400);
    ICFC::ExposeInfoC i; // no calibration, debug level -1, no centring
    ICFC icf(template_.c_str());
    ASSERT_EQ(icf.Save((tmp_ + "/plain").c_str(), i), 0);
    const std::string control = tmp_ + "/plain.icf";
    const std::string text = ReadFile(control);
    std::string v;
    ASSERT_TRUE(plat::profile_find(text, "ZadLayout", "loadcal", v));
    EXPECT_EQ(v, "standing");
    ASSERT_TRUE(plat::profile_find(text, "ZadLayout", "autocentre", v));
    EXPECT_EQ(v, "hv");
    ASSERT_TRUE(plat::profile_find(text, "Debug", "DebugLevel", v));
    EXPECT_EQ(v, "4");
    ASSERT_TRUE(plat::profile_find(text, "ZadLayout", "align", v));
    EXPECT_EQ(v, "br");
    ASSERT_TRUE(plat::profile_find(text, "ZadLayout", "plate", v));
    EXPECT_EQ(v, "pos");
    struct stat st {};
    ASSERT_EQ(stat(control.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0600, 0600u); // a read-only template gives a writable copy
}

// A template that is not there, or that cannot be read (a folder opens but
// fails to read), gives an error and its log line, and no control file.
TEST_F(Imager, ControlFileFromATemplateThatCannotBeCopied) {
    mkdir((tmp_ + "/folder.icf").c_str(), 0700);
    const struct {
        const char* name;
        std::string templatePath;
        unsigned code; // 0: any error other than 1014
        const char* logged;
    } cases[] = {
        {"missing", tmp_ + "/none.icf", 1014, "CICF::Save: ERROR: could not find: "},
        {"folder", tmp_ + "/folder.icf", 0, "CICF::Save: ERROR: Failed to copy "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        ICFC::ExposeInfoC i;
        ICFC icf(c.templatePath.c_str());
        const KxErrors::KxErrorT code = icf.Save((tmp_ + "/x.txt").c_str(), i);
        if (c.code != 0) {
            EXPECT_EQ(code, KxErrors::KxErrorT(c.code));
        } else {
            EXPECT_NE(code, KxErrors::e_NoError);
            EXPECT_NE(code, KxErrors::e_UnableToFindFile);
        }
        EXPECT_TRUE(LogCapture::Contains(c.logged + c.templatePath));
        EXPECT_NE(access((tmp_ + "/x.icf").c_str(), F_OK), 0) << "no control file is left";
    }
}

TEST_F(Imager, ControlFileHoldsLargeRealsWhole) {
    // A real number is written with all its digits, however many it has.
    const double cases[] = {1e20, 1e100, -1.5e300, std::numeric_limits<double>::max()};
    for (const double value : cases) {
        ICFC::ExposeInfoC i;
        i.m_PlateSizeF = value;
        ICFC icf(template_.c_str());
        ASSERT_EQ(icf.Save((tmp_ + "/large.txt").c_str(), i), 0) << value;
        std::vector<char> expected(512);
        std::snprintf(expected.data(), expected.size(), "%#0.2f", value);
        std::string got;
        ASSERT_TRUE(
            plat::profile_find(ReadFile(tmp_ + "/large.icf"), "ZadLayout", "platesizeF", got));
        EXPECT_EQ(got, expected.data()) << value;
    }
}

TEST_F(Imager, ReplaceExtensionCutsAtTheLastDot) {
    EXPECT_STREQ(ICFC::ReplaceExtension("/jobs/plate_001.txt", "icf"), "/jobs/plate_001.icf");
    EXPECT_STREQ(ICFC::ReplaceExtension("/jobs/plate", "icf"), "/jobs/plate.icf");
    EXPECT_STREQ(ICFC::ReplaceExtension("/jo.bs/plate", "icf"), "/jo.icf");
    EXPECT_STREQ(ICFC::ReplaceExtension(nullptr, "icf"), "");
}

TEST(ImagerPacket, PrintsItsMessageText) {
    char a[8] = "x", b[8] = "y";
    KxErrors::KxMessagePacketT p{3, 135, 7, 25, a, 8, b, 8};
    std::ostringstream os;
    os << p;
    EXPECT_EQ(os.str(), "3;135;7;25;x;y");
    std::string longText(300, 'z');
    KxErrors::KxMessagePacketT q{3, 135, 7, 25, longText.data(), 0, nullptr, 0};
    std::ostringstream bad;
    bad << q;
    EXPECT_EQ(bad.str(), "Could not create message from packet");
}

} // namespace
