// The helper as a program: started in a folder of its own with the GUI
// stand-in as `java` first on PATH, served over 127.0.0.1:18519.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include "helper_fixture.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/sync.h"
#include "sidekick/settings.h"

using namespace sidekick_test;

namespace {

int ConnectHelper() {
    for (int attempt = 0; attempt < 400; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(18519);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            timeval tv{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// Sends the lines, half-closes and returns all that came back.
std::string Converse(int fd, const std::string& lines) {
    (void)!send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return got;
}

class Program : public HelperFolder {
protected:
    void SetUp() override {
        HelperFolder::SetUp();
        std::filesystem::create_directories(Path("app"));
        std::filesystem::create_directories(Path("path"));
        std::filesystem::copy_file(BinDir() + "/sidekick", Path("app/sidekick"));
        for (const char* jar : {"a.jar", "B.JAR"})
            WriteAll(Path("app/") + jar, "jar");
        StandIn("path/java");
        viewer_ = StandIn("bin/viewer" + suffix_);
        StandIn("spool/bin/barcodeadd");
        Role("viewer" + suffix_, "stay=1\n");
    }

    void Settings(const std::string& extra) {
        WriteAll(Path("app/sidekickgui.ini"),
                 "application.viewer.path=" + viewer_ + "\r\n" +
                     "application.ostrel.path=" + Path("spool/bin/ostrel") + "\r\n" + extra);
    }

    void GuiScript(const std::string& lines, const std::string& fault = "") {
        WriteAll(Path("script.txt"), lines);
        Role("java", "script=" + Path("script.txt") + "\nreplies=" + Path("replies.txt") +
                         (fault.empty() ? "" : "\nfault=" + fault) + "\n");
    }

    std::shared_ptr<plat::ProcessHandle> Start(const std::string& folder = "app") {
        plat::ProcessOptions options;
        options.working_dir = Path(folder);
        const char* path = std::getenv("PATH");
        options.environment = {"PATH=" + Path("path") + ":" + (path ? path : "/usr/bin:/bin"),
                               "QT_QPA_PLATFORM=offscreen", "QTWEBENGINE_DISABLE_SANDBOX=1",
                               "DISPLAY="};
        auto h = plat::start_process({Path("app/sidekick")}, options);
        EXPECT_TRUE(h);
        return h;
    }

    // Waits (bounded) for the helper to end and returns its exit code.
    static uint32_t Finish(const std::shared_ptr<plat::ProcessHandle>& h) {
        if (plat::wait(*h, 180000) != 0) {
            h->terminate(99);
            (void)plat::wait(*h, 10000);
            return 99;
        }
        return h->exit_code();
    }

    std::string Log() const { return ReadAll(Path("app/Logs/sidekick.log")); }

    std::string viewer_;
};

} // namespace

TEST_F(Program, StartsTheGuiAndServesIt) {
    const std::string job = Path("my job"), fresh = Path("new");
    GuiScript("isapplicationrunning viewer\n"
              "StartApplication viewer\n"
              "StartApplication viewer\n"
              // Quit closes the viewer: it has to have begun first.
              "#await " +
              Record("viewer" + suffix_) +
              "\n"
              "QuitX\n"
              "\n"
              "IsApplicationRunning\n"
              "SetBrowserPosition 10 -20 300 200\n"
              "ChangeBarcodeJobFolder \"" +
              job + "\" " + fresh +
              "\n"
              "Quit\n");
    Settings("gui.maxmemory=512m\r\ndebuglevel=1\r\napplication.viewer.autostart=0\r\n");
    auto helper = Start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);

    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Path("replies.txt")); }));
    EXPECT_EQ(ReadAll(Path("replies.txt")), "No\nSuccess\nSuccess\nOK\nOK\n");
    EXPECT_EQ(Runs(Record("java")),
              (std::vector<std::vector<std::string>>{
                  {"-Xmx512m", "-cp", "a.jar:B.JAR", sidekick::kGuiMainClass}}));
    EXPECT_EQ(Runs(Record("viewer" + suffix_)).size(), 1u);
    EXPECT_EQ(Runs(Record("barcodeadd")),
              (std::vector<std::vector<std::string>>{{"-fl", job, "-nf", fresh}}));
    // Quit closed the viewer (autostart "0" counts when quitting).
    EXPECT_TRUE(Eventually([&] { return !Alive(RunPid(Record("viewer" + suffix_))); }));

    const std::string log = Log();
    for (const char* line :
         {"Received isapplicationrunning viewer\\n.", "Sent No\\n.", "Version 1.0.3 built ",
          "BringToFrontDelay is 0.100s.", "Disconnected from client.",
          "The Java command line is java -Xmx512m -cp \"a.jar:B.JAR\" ostrel.gui.OperatorGui."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // Each start logs the command line its caller built: the Java line, and
    // the program in quotes followed by its arguments as written.
    for (const std::string& line :
         {std::string("StartApplicationWithCommandLine called with CommandLine = java -Xmx512m "
                      "-cp \"a.jar:B.JAR\" ostrel.gui.OperatorGui, Autostart = yes,"),
          "StartApplicationWithCommandLine called with CommandLine = \"" +
              Path("spool/bin/barcodeadd.exe") + "\" -fl \"" + job + "\" -nf \"" + fresh +
              "\", Autostart = yes,"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    const std::string ini = ReadAll(Path("app/sidekickgui.ini"));
    EXPECT_NE(ini.find("application.barcodeadd.args=-fl \"<job path>\" -nf \"<new folder>\"\r\n"),
              std::string::npos);
}

TEST_F(Program, DelayIsLoggedOnlyAtLevelOne) {
    const struct {
        const char* level;
        bool logged;
    } cases[] = {{"0", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Settings(std::string("bringtofrontdelay=0.05\r\ndebuglevel=") + c.level + "\r\n");
        std::filesystem::remove(Path("replies.txt"));
        GuiScript("Quit\n");
        auto helper = Start();
        ASSERT_TRUE(helper);
        EXPECT_EQ(Finish(helper), 0u);
        EXPECT_EQ(Log().find("BringToFrontDelay is 0.100s.") != std::string::npos, c.logged);
    }
}

TEST_F(Program, PartialLastLineIsACommand) {
    Settings("");
    // Half of "Quit    " arrives, then the GUI goes.
    GuiScript("IsApplicationRunning viewer\nQuit    \n", "drop");
    auto helper = Start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Path("replies.txt")); }));
    EXPECT_EQ(ReadAll(Path("replies.txt")), "No\nOK\n");
}

// A second helper keeps the first's log, merges an update into the settings
// file, loads, saves and autostarts, and only then quits; the first goes on
// serving.
TEST_F(Program, SecondHelperLeavesTheFirstAlone) {
    Settings("");
    GuiScript("", "noconnect");
    auto first = Start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(
        Eventually([&] { return Log().find("Listening for client.") != std::string::npos; }));
    WriteAll(Path("app/sidekickgui.newini"), "override application.viewer.path=/elsewhere\r\n");

    auto second = Start();
    ASSERT_TRUE(second);
    EXPECT_EQ(Finish(second), 0u);
    const std::string log = Log();
    EXPECT_NE(log.find("Listening for client."), std::string::npos); // the first's lines are kept
    const std::size_t merged = log.find("Update the preferences from ");
    EXPECT_NE(merged, std::string::npos);
    const std::size_t autostarted = log.find("Autostarting the applications.", merged);
    EXPECT_NE(autostarted, std::string::npos);
    EXPECT_NE(log.find("There's another sidekick already running; quitting.", autostarted),
              std::string::npos);
    EXPECT_NE(ReadAll(Path("app/sidekickgui.ini")).find("application.viewer.path=/elsewhere\r\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Path("app/sidekickgui.newini")));
    EXPECT_EQ(Runs(Record("java")).size(), 1u);

    // A peer that runs as another user is closed unread.
    if (geteuid() == 0) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
            const int fd = ConnectHelper();
            if (fd < 0) _exit(101);
            const std::string got = Converse(fd, "IsApplicationRunning viewer\n");
            _exit(got.empty() ? 0 : 102);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(Log().find("Refused a client that does not run as this user."),
                  std::string::npos);
    }

    // The first still serves.
    const int fd = ConnectHelper();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Converse(fd, "IsApplicationRunning viewer\nQuit\n"), "No\nOK\n");
    EXPECT_EQ(Finish(first), 0u);
}

// Settings files that do not read and updates: the helper says what it
// found, keeps the settings it has (an update retires the keys it does not
// name) and still starts the GUI.
TEST_F(Program, SettingsThatDoNotReadAreReportedAndTheGuiStillStarts) {
    const std::string ini = Path("app/sidekickgui.ini"), update = Path("app/sidekickgui.newini");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> logged;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"settings file is a folder",
         [&] { std::filesystem::create_directories(ini); },
         {"Failed to load the preferences."},
         [&] { EXPECT_TRUE(std::filesystem::is_directory(ini)); }},
        {"update is a folder",
         [&] {
             Settings("debuglevel=1\r\n");
             std::filesystem::create_directories(update);
         },
         {},
         [&] {
             // Only a file is merged: the folder is left, the settings stay.
             EXPECT_NE(ReadAll(ini).find("debuglevel=1\r\n"), std::string::npos);
             EXPECT_NE(ReadAll(ini).find("application.viewer.path=" + viewer_), std::string::npos);
             EXPECT_TRUE(std::filesystem::is_directory(update));
             std::filesystem::remove_all(update);
         }},
        {"update names one key",
         [&] {
             Settings("debuglevel=1\r\n");
             WriteAll(update, "gui.maxmemory=256m\r\n");
         },
         {},
         [&] {
             // The keys the update does not name are retired.
             const std::string text = ReadAll(ini);
             EXPECT_NE(text.find("gui.maxmemory=256m\r\n"), std::string::npos) << text;
             EXPECT_EQ(text.find("debuglevel="), std::string::npos) << text;
             EXPECT_EQ(text.find("application.viewer.path="), std::string::npos) << text;
             EXPECT_EQ(Runs(Record("java")).back().front(), "-Xmx256m");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ini);
        std::filesystem::remove(Path("replies.txt"));
        c.make();
        const std::size_t started = Runs(Record("java")).size();
        GuiScript("Quit\n");
        auto helper = Start();
        ASSERT_TRUE(helper);
        EXPECT_EQ(Finish(helper), 0u);
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Path("replies.txt")); }));
        EXPECT_EQ(ReadAll(Path("replies.txt")), "OK\n");
        EXPECT_EQ(Runs(Record("java")).size(), started + 1) << "the GUI was started";
        const std::string log = Log();
        for (const std::string& line : c.logged)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        c.check();
    }
}

// Sets or clears the immutable flag of a file: even root then cannot
// replace it. False when the file system or the user cannot.
bool SetImmutable(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// An update whose merged settings cannot be saved stays for the next start,
// and the settings file is left as it was; the next start merges it.
TEST_F(Program, AnUpdateStaysWhenTheMergedSettingsCannotBeSaved) {
    const std::string ini = Path("app/sidekickgui.ini"), update = Path("app/sidekickgui.newini");
    Settings("debuglevel=1\r\n");
    const std::string before = ReadAll(ini);
    WriteAll(update, "override gui.maxmemory=256m\r\n");
    if (!SetImmutable(ini, true))
        GTEST_SKIP() << "this file system or user cannot make a file read-only for root";
    struct Unlock {
        std::string path;
        ~Unlock() { (void)SetImmutable(path, false); }
    } unlock{ini};

    GuiScript("Quit\n");
    auto helper = Start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);
    EXPECT_NE(Log().find("Update the preferences from "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(update)) << "the update is kept";
    EXPECT_EQ(ReadAll(ini), before);

    ASSERT_TRUE(SetImmutable(ini, false));
    std::filesystem::remove(Path("replies.txt"));
    helper = Start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);
    EXPECT_FALSE(std::filesystem::exists(update));
    EXPECT_NE(ReadAll(ini).find("gui.maxmemory=256m\r\n"), std::string::npos) << ReadAll(ini);
}

// A command line past the bound is read to its end and refused; the next
// line is served and logged whole.
TEST_F(Program, AnOverlongCommandIsRefusedAndALongOneServed) {
    Settings("");
    const std::string huge = "IsApplicationRunning " + std::string(8 << 20, 'x');
    const std::string longOne = "IsApplicationRunning " + std::string(40000, 'y');
    GuiScript(huge + "\n" + longOne + "\nQuit\n");
    auto helper = Start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Path("replies.txt")); }));
    EXPECT_EQ(ReadAll(Path("replies.txt")), "No\nOK\n");
    const std::string log = Log();
    EXPECT_LT(log.size(), 2u * 64u * 1024u);
    EXPECT_NE(log.find("Refused a command line of more than 65536 bytes."), std::string::npos)
        << log.substr(0, 600);
    EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos) << "the refused line is not logged";
    EXPECT_NE(log.find(longOne), std::string::npos) << log.substr(0, 600);
}

// Another java program of the user is not the GUI: the GUI is started all
// the same, and the window thread is given the GUI's process.
TEST_F(Program, AnotherJavaProgramDoesNotStopTheGuiFromStarting) {
    std::filesystem::create_directories(Path("other"));
    std::filesystem::copy_file("/bin/sleep", Path("other/java"));
    auto other = plat::start_process({Path("other/java"), "600"}, {});
    ASSERT_TRUE(other);
    ASSERT_TRUE(Eventually([&] {
        const auto modules = plat::process_module_paths(static_cast<int>(other->pid()));
        return !modules.empty() && modules.front() == Path("other/java");
    }));
    Settings("debuglevel=1\r\n");
    GuiScript("Quit\n");
    auto helper = Start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);
    other->terminate(9);
    (void)plat::wait(*other, 10000);
    EXPECT_EQ(Runs(Record("java")).size(), 1u) << Log();
    EXPECT_EQ(Log().find("Already running."), std::string::npos);
    // The start is logged with the Java command line.
    EXPECT_NE(Log().find("StartApplicationWithCommandLine called with CommandLine = java -cp \""),
              std::string::npos)
        << Log();
}

// The GUI inherits the helper's current folder: started from another
// folder, the helper still finds its files beside its program, and the GUI
// runs where the helper was started.
TEST_F(Program, TheGuiRunsInTheHelpersCurrentFolder) {
    std::filesystem::create_directories(Path("elsewhere"));
    Settings("");
    GuiScript("Quit\n");
    Role("java",
         "script=" + Path("script.txt") + "\nreplies=" + Path("replies.txt") + "\nstay=1\n");
    auto helper = Start("elsewhere");
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);
    const int gui = RunPid(Record("java"));
    ASSERT_TRUE(Alive(gui));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(gui) + "/cwd", ec).string(),
              std::filesystem::canonical(Path("elsewhere")).string());
    EXPECT_TRUE(std::filesystem::exists(Path("app/Logs/sidekick.log")));
    ::kill(gui, SIGKILL);
}

// The browser engine's helper processes end with the helper, also while the
// GUI it started runs on.
TEST_F(Program, NoBrowserEngineProcessesStayAfterQuit) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Settings("");
    GuiScript("Quit\n");
    Role("java",
         "script=" + Path("script.txt") + "\nreplies=" + Path("replies.txt") + "\nstay=1\n");
    auto helper = Start();
    ASSERT_TRUE(helper);
    EXPECT_EQ(Finish(helper), 0u);
    EXPECT_TRUE(Alive(RunPid(Record("java")))) << "the GUI runs on";

    // Descendants left behind come to this process.
    auto engine = [] {
        std::vector<int> found;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = ReadAll("/proc/" + pid + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
            if (ppid != getpid() || state == 'Z') continue;
            if (ReadAll("/proc/" + pid + "/cmdline").find("QtWebEngineProcess") !=
                std::string::npos)
                found.push_back(std::stoi(pid));
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return found;
    };
    const bool gone = Eventually([&] { return engine().empty(); });
    for (const int pid : engine())
        ::kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    EXPECT_TRUE(gone);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}
