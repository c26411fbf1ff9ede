// The web control against the stand-in engine serving its pipe: status,
// commands, and the spool files the engine rewrites, read back by the pages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ostrel/Control.h"
#include "ostrel/PipeW.h"
#include "platetest/temp.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

// Keeps one byte for each UTF-16 unit, so ASCII text can be searched as it stands; a unit from
// 0x80 up becomes '?', and a surrogate pair becomes two.
std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

// Stands in for the web server's page: cookies and server variables read as empty but succeed, and
// what the control writes piles up in `written`, which is never cleared between calls.
class Page : public PageContext {
public:
    HRESULT RequestCookie(std::u16string_view, std::u16string& v) override {
        v.clear();
        return S_OK;
    }
    HRESULT ServerVariable(std::u16string_view, std::u16string& v) override {
        v.clear();
        return S_OK;
    }
    HRESULT Write(std::u16string_view t) override {
        written += Narrow(t);
        return S_OK;
    }
    HRESULT SetResponseCookie(std::u16string_view, std::u16string_view,
                              std::u16string_view) override {
        return S_OK;
    }
    std::string written;
};

// Builds one queue line of 32 fields: seven set here, then 25 zeros for fields 8 to 32. Entry(3,
// 0, "a.tif") starts "3::0::a.tif::4::1::0::a.tif::0".
std::string Entry(int id, int queue, const std::string& name) {
    std::string line =
        std::to_string(id) + "::" + std::to_string(queue) + "::" + name + "::4::1::0::" + name;
    for (int i = 8; i <= 32; ++i)
        line += "::0";
    return line;
}

// Gives each test its own temporary home, named to this process through OstrelHOME and to the
// engine through PLATE_SPOOL_HOME, so both sides work on the same spool files.
class EngineWeb : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = platetest::MakeTempFolder("ostrelengine");
        fs::create_directories(home_ + "/queue");
        fs::create_directories(home_ + "/state");
        platetest::WriteFile(home_ + "/Queues.cfg", "Proof::0::" + home_ +
                                                        "/proof::202\r\nPlates::0::" + home_ +
                                                        "/plates::202\r\n");
        platetest::WriteFile(home_ + "/queue/engine.q", Entry(3, 0, "a.tif") + "\n" +
                                                            Entry(5, 0, "b.tif") + "\n" +
                                                            "END OF QUEUE");
        ::setenv("OstrelHOME", home_.c_str(), 1);
        ::unsetenv("WORKFLOWHOME");
        PipeTimingsW t;
        t.reconnectPauseMs = 20;
        t.connectWaitMs = 50;
        t.sendRetryPauseMs = 20;
        PipeSetTimingsW(t);
    }
    void TearDown() override {
        // The engine is stopped and waited for before its folder is removed, since it keeps its
        // files there. The handle is null if no engine was started.
        if (engine_ && engine_->running()) engine_->terminate(1);
        if (engine_) plat::wait(*engine_, 5000);
        fs::remove_all(home_);
    }
    void Start(const std::string& scenario) {
        platetest::WriteFile(home_ + "/scenario", scenario);
        plat::ProcessOptions opt;
        opt.environment = {"PLATE_SPOOL_HOME=" + home_,
                           "PLATE_SIM_ENGINE_SCRIPT=" + home_ + "/scenario",
                           "PLATE_SIM_ENGINE_RECORD=" + home_ + "/record"};
        // The scenario file is already written when the process starts. The assertion below needs
        // a function that returns void, so the handle is left in the fixture.
        engine_ = plat::start_process({std::string(std::getenv("PLATE_BIN_DIR")) + "/Engine"}, opt);
        ASSERT_TRUE(engine_);
    }
    // Connects until the engine has answered a status request (it may not
    // serve yet, and a request that waits out its tries keeps the link from
    // connecting meanwhile; its greeting alone tells only that it runs).
    std::string Connect(Ostrelcontrol& c, const ControlProcess& process) {
        Ostrelcontrol::Out v;
        // Ends early only when all three hold: a value came back, it is not "0", and a status
        // reply was received. After 100 tries the last value is returned, or an empty string if
        // there was none.
        for (int i = 0; i < 100 && (!v || *v == u"0" || !process.status.received); ++i) {
            // Cleared so that a value from an earlier try cannot pass for this one's.
            v.reset();
            c.Connect(v);
        }
        return v ? Narrow(*v) : "";
    }

    std::string home_;
    std::shared_ptr<plat::ProcessHandle> engine_;
};

} // namespace

TEST_F(EngineWeb, StatusDigitFollowsTheEngine) {
    const struct {
        const char* scenario;
        const char* digit;
    } cases[] = {{"web\n", "1"}, {"web\nwebsuspended\n", "2"}};
    for (const auto& k : cases) {
        Start(k.scenario);
        // A new object for each case, so a status received from the previous engine cannot end the
        // wait in Connect.
        ControlProcess process;
        process.settings.statusPollMs = 20;
        process.world.retryPauseMs = 1;
        Page page;
        Ostrelcontrol c(process);
        ASSERT_EQ(c.OnStartPage(&page), S_OK);
        EXPECT_EQ(Connect(c, process), k.digit);
        c.OnEndPage();
        // This engine must be gone before the next case starts another on the same home; TearDown
        // sees only the last handle.
        engine_->terminate(1);
        plat::wait(*engine_, 5000);
    }
}

TEST_F(EngineWeb, CommandsChangeTheSpoolFilesThatThePagesShow) {
    Start("web\n");
    ControlProcess process;
    process.settings.statusPollMs = 20;
    process.world.retryPauseMs = 1;
    Page page;
    Ostrelcontrol c(process);
    ASSERT_EQ(c.OnStartPage(&page), S_OK);
    ASSERT_EQ(Connect(c, process), "1");
    Ostrelcontrol::Out v;
    EXPECT_EQ(c.SuspendTask(1, v), S_OK);
    EXPECT_EQ(c.SuspendFile(3, v), S_OK);
    // The queue comes first, then the job: job 3 goes from queue 0 to queue 1.
    EXPECT_EQ(c.MoveFile(1, 3, v), S_OK);
    EXPECT_EQ(c.DeleteFile(5, v), S_OK);
    EXPECT_FALSE(v);
    // The engine applies the commands in order; the delete comes last.
    for (int i = 0; i < 500; ++i) {
        // Waits up to about 5 seconds (500 times 10 ms); if the job is still listed then, the
        // checks below fail.
        if (platetest::ReadFile(home_ + "/queue/engine.q").find("b.tif") == std::string::npos)
            break;
        plat::sleep_ms(10);
    }
    EXPECT_EQ(platetest::ReadFile(home_ + "/state/queues.sta"), "1\r\n");
    const std::string q = platetest::ReadFile(home_ + "/queue/engine.q");
    // Searching backwards from position 0 matches only at the start of the file. Against the line
    // set up for job 3, the second field went from 0 to 1 by the move and the sixth from 0 to 1 by
    // the suspension.
    EXPECT_EQ(q.rfind("3::1::a.tif::4::1::1::", 0), 0u) << q;
    EXPECT_EQ(q.find("b.tif"), std::string::npos);

    Ostrelcontrol::Out none;
    c.view(1, 0, none);
    // A link to resume, for the queue here and the job below, shows that the page read the
    // suspended state back from the files.
    EXPECT_NE(page.written.find("ctrl=ResumeTask&TaskID=1"), std::string::npos);
    EXPECT_NE(page.written.find("ctrl=ResumeFile&JobID=3"), std::string::npos);
    c.OnEndPage();

    const std::string record = platetest::ReadFile(home_ + "/record");
    // Each line is searched for on its own, so their order is not checked. In the move, 65539 is 1
    // * 65536 + 3: queue 1 in the high half, job 3 in the low.
    for (const char* line : {"web 3;33;1;65538;empty1;empty2", "web 3;15;1;1;empty1;empty2",
                             "web 3;30;1;3;empty1;empty2", "web 3;13;1;65539;empty1;empty2",
                             "web 3;10;1;5;empty1;empty2"})
        EXPECT_NE(record.find(line), std::string::npos) << line << "\n" << record;
}
