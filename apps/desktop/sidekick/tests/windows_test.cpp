// Closing, ending and raising other programs' windows on an X server of the
// test's own (Xvfb, no window manager), and the GUI window thread's daily
// pass.
#include <cmath>
#include <mutex>

#include "helper_fixture.h"
#include "xvfb.h"
#include "platform/desktop_windows.h"
#include "sidekick/log.h"
#include "sidekick/process_control.h"

using namespace sidekick;
using namespace sidekick_test;

namespace {

class Windows : public HelperFolder {
protected:
    void SetUp() override {
        HelperFolder::SetUp();
        if (!xvfb_.display().empty()) {
            ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        windows_ = plat::open_desktop_windows();
        log_.SetPath(Path("sidekick.log"));
        log_.SetLevel(1);
        processes_ = std::make_unique<ProcessControl>(settings_, log_, *windows_);
    }
    void TearDown() override {
        processes_.reset();
        HelperFolder::TearDown();
    }

    // Starts the stand-in `name` with windows of these titles ('|' between)
    // and waits until they all show.
    int StartWithWindows(const std::string& name, const std::string& titles, int count) {
        const std::string path = StandIn("bin/" + name);
        Role(name, "title=" + titles + "\n");
        const int pid = processes_->StartApplicationWithArgv(path, {path}, "yes", "", false);
        EXPECT_TRUE(
            Eventually([&] { return Titles(pid).size() == static_cast<std::size_t>(count); }));
        return pid;
    }

    // Titles of the visible windows of `pid`, bottom to top.
    std::vector<std::string> Titles(int pid) {
        std::vector<std::string> out;
        for (const auto& w : windows_->list())
            if (w.pid == pid && w.visible) out.push_back(w.title);
        return out;
    }

    Xvfb xvfb_;
    std::unique_ptr<plat::DesktopWindows> windows_;
    Log log_;
    CPrefsFile settings_;
    std::unique_ptr<ProcessControl> processes_;
};

// Records what the GUI window thread asks of the windows.
class RecordingWindows : public plat::DesktopWindows {
public:
    explicit RecordingWindows(int pid, bool minimiseFails = false, bool maximiseFails = false)
        : pid_(pid), minimiseFails_(minimiseFails), maximiseFails_(maximiseFails) {}
    std::vector<plat::DesktopWindow> list() override {
        plat::DesktopWindow shown{1, pid_, "GUI", true, false};
        plat::DesktopWindow small{2, pid_, "GUI", true, true};
        plat::DesktopWindow hidden{3, pid_, "GUI", false, false};
        plat::DesktopWindow other{4, pid_ + 1, "GUI", true, false};
        return {shown, small, hidden, other};
    }
    bool close(uint32_t) override { return true; }
    bool show_normal(uint32_t) override { return true; }
    bool raise(uint32_t) override { return true; }
    bool minimise(uint32_t id) override {
        return Note("min " + std::to_string(id)) && !minimiseFails_;
    }
    bool maximise(uint32_t id) override {
        return Note("max " + std::to_string(id)) && !maximiseFails_;
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    bool Note(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return true;
    }
    int pid_;
    bool minimiseFails_;
    bool maximiseFails_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

} // namespace

// An empty program path is tried like any other and fails: the log shows
// the attempt before the failure.
TEST_F(Windows, AnEmptyProgramPathIsTriedAndFails) {
    EXPECT_EQ(processes_->StartApplicationWithArguments("", "", "yes", "", false), -1);
    const std::string log = ReadAll(Path("sidekick.log"));
    std::size_t at = 0;
    for (const char* line : {"StartApplicationWithCommandLine called with CommandLine = \"\"",
                             "Calling CreateProcess for .", "Failed to start."}) {
        SCOPED_TRACE(line);
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos);
    }
}

TEST_F(Windows, QuitClosesOnlyMatchingTitlesOrEndsTheProgram) {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    const int pid = StartWithWindows("tool" + suffix_, "Main - Tool|Palette", 2);
    const std::string path = Path("bin/tool" + suffix_);

    processes_->QuitApplication(path, "TOOL");
    EXPECT_TRUE(Eventually([&] { return Titles(pid) == std::vector<std::string>{"Palette"}; }));
    EXPECT_TRUE(Alive(pid));

    processes_->QuitApplication(path, ""); // every titled window
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));

    // A program without windows is ended.
    const std::string quiet = StandIn("bin/quiet" + suffix_);
    Role("quiet" + suffix_, "stay=1\n");
    const int quietPid = processes_->StartApplicationWithArgv(quiet, {quiet}, "yes", "", false);
    ASSERT_TRUE(Eventually([&] { return RunPid(Record("quiet" + suffix_)) == quietPid; }));
    processes_->QuitApplication(quiet, "");
    EXPECT_TRUE(Eventually([&] { return !Alive(quietPid); }));
    EXPECT_NE(ReadAll(Path("sidekick.log")).find("Didn't find application; terminating it."),
              std::string::npos);
}

TEST_F(Windows, BringToFrontRaisesMatchingVisibleWindows) {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    const int pid = StartWithWindows("viewer" + suffix_, "Back - Viewer|Middle|Front", 3);
    ASSERT_EQ(Titles(pid), (std::vector<std::string>{"Back - Viewer", "Middle", "Front"}));

    processes_->BringToFrontDelayed(Path("bin/viewer" + suffix_), "viewer", 0.1);
    EXPECT_TRUE(Eventually([&] { return Titles(pid).back() == "Back - Viewer"; }));
    EXPECT_EQ(Titles(pid), (std::vector<std::string>{"Middle", "Front", "Back - Viewer"}));

    // An empty title raises every visible window of the program.
    processes_->BringToFrontDelayed(Path("bin/viewer" + suffix_), "", 0.1);
    EXPECT_TRUE(Eventually([&] {
        return ReadAll(Path("sidekick.log")).find("Window title is Middle.") != std::string::npos;
    }));
    const std::string log = ReadAll(Path("sidekick.log"));
    EXPECT_NE(log.find("Sleeping for 0.100s."), std::string::npos);
    EXPECT_NE(log.find("Window title is Back - Viewer."), std::string::npos);
}

// A delay far beyond what the clock counts still waits (a day at most) and
// never turns into no wait at all: the window is not raised while the
// helper runs on, and stopping ends the wait.
TEST(BringToFrontThread, AHugeDelayStillWaits) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const double delay : {1e300, 1e10, HUGE_VAL}) {
        SCOPED_TRACE(delay);
        platetest::TempDir dir("front");
        Log log;
        log.SetPath(dir.file("sidekick.log"));
        CPrefsFile settings;
        RecordingWindows windows(::getpid());
        {
            ProcessControl processes(settings, log, windows);
            processes.BringToFrontDelayed(self, "", delay);
            EXPECT_TRUE(Eventually([&] {
                return ReadAll(dir.file("sidekick.log")).find("Sleeping for ") != std::string::npos;
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(ReadAll(dir.file("sidekick.log")).find("Bringing application to the front."),
                  std::string::npos);
    }
}

// The local time of day, in seconds, `ahead` seconds from now.
int SecondsFromNow(int ahead) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + ahead) % (24 * 3600);
}

// Starts the window thread with a time of day just ahead and waits for its
// two calls. The thread waits for a time in whole seconds, and one that has
// passed when it starts is tomorrow's: a machine busy enough to start it
// late gets another thread with a later time (the late one never fires
// while the test runs).
bool StartAndSeeBothCalls(ProcessControl& processes, RecordingWindows& windows) {
    for (int attempt = 0; attempt < 5 && windows.Calls().empty(); ++attempt) {
        processes.StartGuiWindowThread(4242, SecondsFromNow(2));
        for (int i = 0; i < 500 && windows.Calls().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Eventually([&] { return windows.Calls().size() >= 2; });
}

TEST(GuiWindowThread, MinimisesAndMaximisesShownWindowsAtItsTime) {
    platetest::TempDir dir("gui");
    Log log;
    log.SetPath(dir.file("sidekick.log"));
    CPrefsFile settings;
    RecordingWindows windows(4242);
    ProcessControl processes(settings, log, windows);
    EXPECT_TRUE(StartAndSeeBothCalls(processes, windows));
    EXPECT_EQ(windows.Calls(), (std::vector<std::string>{"min 1", "max 1"}));
}

// Both calls are made whatever the first gives, and each one that fails
// logs its own line.
TEST(GuiWindowThread, EachFailingCallLogsALine) {
    const struct {
        bool minimiseFails, maximiseFails;
        std::size_t lines;
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}, {true, true, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minimiseFails << " " << c.maximiseFails);
        platetest::TempDir dir("gui");
        Log log;
        log.SetPath(dir.file("sidekick.log"));
        CPrefsFile settings;
        RecordingWindows windows(4242, c.minimiseFails, c.maximiseFails);
        {
            ProcessControl processes(settings, log, windows);
            EXPECT_TRUE(StartAndSeeBothCalls(processes, windows));
        } // the thread has ended here: its lines are written
        EXPECT_EQ(windows.Calls(), (std::vector<std::string>{"min 1", "max 1"}));
        const std::string text = ReadAll(dir.file("sidekick.log"));
        std::size_t lines = 0;
        for (std::size_t at = 0;
             (at = text.find("ShowWindowAsync(...) returned FALSE.", at)) != std::string::npos;
             ++at)
            ++lines;
        EXPECT_EQ(lines, c.lines) << text;
    }
}
