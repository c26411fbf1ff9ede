// The command table against real programs (the stand-in as viewer, editor
// and barcode program) without a display: replies, starts, quits, the
// barcode program's arguments and the log mails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <csignal>
#include <ctime>

#include "helper_fixture.h"
#include "platform/desktop_windows.h"
#include "sidekick/command_server.h"
#include "sidekick/log.h"
#include "sidekick/process_control.h"
#include "sidekick/settings.h"
#include "sidekick/sidekick.h"

using namespace sidekick;
using namespace sidekick_test;

namespace {

class FakeBrowser : public BrowserSink {
public:
    void SetPosition(int l, int t, int w, int h) override {
        calls.push_back("position " + std::to_string(l) + " " + std::to_string(t) + " " +
                        std::to_string(w) + " " + std::to_string(h));
    }
    void SetVisible(bool v) override { calls.push_back(v ? "show" : "hide"); }
    void SetUrl(const std::string& url) override { calls.push_back("url " + url); }
    std::vector<std::string> calls;
};

class Commands : public HelperFolder {
protected:
    void SetUp() override {
        HelperFolder::SetUp();
        ::unsetenv("DISPLAY");
        windows_ = plat::open_desktop_windows();
        viewer_ = StandIn("bin/viewer" + suffix_);
        editor_ = StandIn("bin/editor" + suffix_);
        barcode_ = StandIn("spool/bin/barcodeadd" + suffix_);
        Role("viewer" + suffix_, "stay=1\n");
        Role("editor" + suffix_, "stay=1\n");
        log_.SetPath(Path("sidekick.log"));
        log_.SetLevel(1);
    }

    void Settings(const std::string& extra) {
        WriteAll(Path(kSettingsFile), "application.viewer.path=" + viewer_ + "\r\n" +
                                          "application.viewer.autostart=0\r\n"
                                          "application.editor.path=" +
                                          editor_ + "\r\n" + "application.editor.autostart=no\r\n" +
                                          "application.ostrel.path=" + Path("spool/bin/ostrel") +
                                          "\r\n" + extra);
        ASSERT_TRUE(settings_.Load(Path(kSettingsFile), 0, "="));
    }

    // Sends the line and returns what came back ("" for nothing).
    std::string Send(Dispatcher& d, const std::string& line) {
        replies_.clear();
        d.Handle(line);
        std::string all;
        for (const auto& r : replies_)
            all += r;
        return all;
    }

    Dispatcher MakeDispatcher(MailSink* mail = nullptr) {
        return Dispatcher(settings_, log_, *processes_, &browser_, mail, root_, 0.1,
                          [this](const std::string& r) { replies_.push_back(r); });
    }

    std::unique_ptr<plat::DesktopWindows> windows_;
    Log log_;
    CPrefsFile settings_;
    std::unique_ptr<ProcessControl> processes_ =
        std::unique_ptr<ProcessControl>(); // made after the windows
    FakeBrowser browser_;
    std::vector<std::string> replies_;
    std::string viewer_, editor_, barcode_;

    void MakeProcesses() {
        processes_ = std::make_unique<ProcessControl>(settings_, log_, *windows_);
    }
};

} // namespace

TEST_F(Commands, RepliesStartsAndQuit) {
    Settings("");
    MakeProcesses();
    Dispatcher d = MakeDispatcher();
    EXPECT_EQ(Send(d, "isapplicationrunning viewer"), "No\n");
    EXPECT_EQ(Send(d, "StartApplication viewer"), "Success\n");
    ASSERT_TRUE(Eventually([&] { return Runs(Record("viewer" + suffix_)).size() == 1; }));
    EXPECT_EQ(Send(d, "StartApplication viewer"), "Success\n");
    EXPECT_EQ(Send(d, "IsApplicationRunning viewer"), "Yes\n");
    EXPECT_EQ(Runs(Record("viewer" + suffix_)).size(), 1u);
    EXPECT_EQ(Send(d, "StartApplication \"no such\""), "Failure\n");

    const char* silent[] = {"QuitX",
                            "",
                            "IsApplicationRunning",
                            "StartApplication",
                            "SetBrowserPosition 10 -20 300 200",
                            "SetBrowserPosition 1 2 3",
                            "SetBrowserVisible",
                            "SetBrowserURL",
                            "IsApplicationRunningviewer",
                            "Unknown words"};
    for (const char* line : silent)
        EXPECT_EQ(Send(d, line), "") << line;
    EXPECT_TRUE(browser_.calls.empty());

    EXPECT_EQ(Send(d, "SetBrowserPosition 10 20 300 200"), "");
    EXPECT_EQ(Send(d, "setbrowservisible 1"), "");
    EXPECT_EQ(Send(d, "SetBrowserURL \"file:///a b.html\""), "");
    EXPECT_EQ(browser_.calls,
              (std::vector<std::string>{"position 10 20 300 200", "show", "url file:///a b.html"}));

    // The editor runs but is not autostarted; the viewer's "0" counts as
    // autostarted when quitting.
    ASSERT_NE(processes_->StartApplicationWithArgv(editor_, {editor_}, "yes", "", false), -1);
    ASSERT_TRUE(Eventually([&] { return RunPid(Record("editor" + suffix_)) > 0; }));
    const int viewer = RunPid(Record("viewer" + suffix_));
    const int editor = RunPid(Record("editor" + suffix_));
    EXPECT_FALSE(d.QuitReceived());
    EXPECT_EQ(Send(d, "Quit"), "OK\n");
    EXPECT_TRUE(d.QuitReceived());
    EXPECT_TRUE(Eventually([&] { return !Alive(viewer); }));
    EXPECT_TRUE(Alive(editor));

    const std::string log = ReadAll(Path("sidekick.log"));
    EXPECT_NE(log.find("Sent No\\n."), std::string::npos);
    EXPECT_NE(log.find("Didn't find application; terminating it."), std::string::npos);
}

// A console mode that asks for a console window runs a console program in
// the desktop's terminal window (a recording stand-in of x-terminal-emulator
// here); "yes" and "noconsole" start it without one, a window program never
// gets one, and without a display every program starts without one, which
// the log says.
TEST_F(Commands, ConsoleModesGetATerminalWindowOfTheDesktop) {
    Settings("");
    MakeProcesses();
    std::filesystem::create_directories(Path("term"));
    const std::string terminal = Path("term/x-terminal-emulator");
    WriteAll(terminal, "#!/bin/sh\nprintf 'terminal %s\\n' \"$*\" >> \"$TERMINAL_RECORD\"\n"
                       "[ \"$1\" = -e ] && shift\nexec \"$@\"\n");
    std::filesystem::permissions(terminal, std::filesystem::perms::owner_all);
    // A console program: records its runs as the stand-in does.
    auto consoleProgram = [this](const std::string& name) {
        const std::string program = Path("bin/" + name);
        WriteAll(program, "#!/bin/sh\n{ echo \"run $$\"; for a in \"$@\"; do echo \"arg $a\"; "
                          "done; echo end; } >> \"$SIDEKICKGUI_RECORD/" +
                              name + ".args\"\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return program;
    };
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (Path("term") + ":" + oldPath).c_str(), 1);
    ::setenv("TERMINAL_RECORD", Path("term.txt").c_str(), 1);
    ::setenv("DISPLAY", ":7", 1);
    const struct {
        const char* mode;
        bool window;   // the program is a window program
        bool terminal; // it runs in a terminal window
    } cases[] = {
        {"console", false, true}, {"no", false, true},   {"Yes", false, true},
        {"", false, true},        {"yes", false, false}, {"noconsole", false, false},
        {"console", true, false}, {"no", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + (c.window ? "\", window program" : "\""));
        const std::string name = "prog" + std::to_string(n++) + suffix_;
        const std::string program = c.window ? StandIn("bin/" + name) : consoleProgram(name);
        EXPECT_EQ(IsWindowProgram(program), c.window);
        EXPECT_NE(processes_->StartApplicationWithArgv(program + " \"one arg\"",
                                                       {program, "one arg"}, c.mode, "", true),
                  -1);
        const auto runs = Runs(Record(name));
        ASSERT_EQ(runs.size(), 1u) << "the program ran";
        EXPECT_EQ(runs[0], (std::vector<std::string>{"one arg"}));
        const bool inTerminal =
            ReadAll(Path("term.txt")).find("terminal -e " + program + " one arg") !=
            std::string::npos;
        EXPECT_EQ(inTerminal, c.terminal);
    }
    ::unsetenv("DISPLAY");
    const std::string name = "headless" + suffix_;
    const std::string program = consoleProgram(name);
    EXPECT_NE(processes_->StartApplicationWithArgv(program, {program}, "console", "", true), -1);
    EXPECT_EQ(Runs(Record(name)).size(), 1u);
    EXPECT_EQ(ReadAll(Path("term.txt")).find(program), std::string::npos);
    EXPECT_NE(
        ReadAll(Path("sidekick.log"))
            .find("No terminal window for the console of " + program + ": started without one."),
        std::string::npos);
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("TERMINAL_RECORD");
}

namespace {

void Interrupted(int) {}

// Sends the lines to 127.0.0.1:`port`, half-closes and returns all that came
// back (waiting at most 20 s for it).
std::string Converse(uint16_t port, const std::string& lines) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "(no connection)";
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)!send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return got;
}

} // namespace

// A signal that interrupts the wait for a client (no restart asked) does not
// end serving: the next client is served.
TEST_F(Commands, AnInterruptedAcceptGoesOnServing) {
    Settings("");
    MakeProcesses();
    Dispatcher d = MakeDispatcher();
    CommandServer server(log_, d);
    ASSERT_TRUE(server.Bind(0));
    struct sigaction quiet {
    }, old{};
    quiet.sa_handler = Interrupted;
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
    std::atomic<bool> ended{false};
    std::thread serving([&] {
        server.Serve();
        ended = true;
    });
    ASSERT_TRUE(Eventually([&] {
        return ReadAll(Path("sidekick.log")).find("Listening for client.") != std::string::npos;
    }));
    // Several, so that some reach the thread inside its wait.
    for (int i = 0; i < 20 && !ended; ++i) {
        pthread_kill(serving.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Converse(server.Port(), "IsApplicationRunning viewer\nQuit\n"), "No\nOK\n");
    EXPECT_TRUE(Eventually([&] { return ended.load(); }));
    serving.join();
    sigaction(SIGUSR1, &old, nullptr);
}

namespace {

// Whether a thread of this process waits in a sleep, read through
// `syscall_file`, the thread's "syscall" file opened beforehand (no
// descriptor may be free when this is asked).
bool Sleeping(int syscall_file) {
    char buf[64] = {};
    if (pread(syscall_file, buf, sizeof buf - 1, 0) <= 0) return false;
    const long number = std::strtol(buf, nullptr, 10);
    return std::isdigit(static_cast<unsigned char>(buf[0])) &&
           (number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

} // namespace

// An accept made while no descriptor is free fails (EMFILE): the server waits
// and accepts again, and the next client is served once a descriptor is free.
TEST_F(Commands, AnAcceptWithNoDescriptorFreeGoesOnServing) {
    Settings("");
    MakeProcesses();
    Dispatcher d = MakeDispatcher();
    CommandServer server(log_, d);
    ASSERT_TRUE(server.Bind(0));
    std::atomic<pid_t> tid{0};
    // Waits without sleeping: only the server's sleep is looked for. The
    // thread ends only once descriptors are free again.
    std::atomic<bool> go{false}, freed{false}, ended{false};
    std::thread serving([&] {
        tid = gettid();
        go.wait(false);
        server.Serve();
        ended = true;
        freed.wait(false);
    });
    struct Release {
        std::atomic<bool>& go;
        std::atomic<bool>& freed;
        std::thread& thread;
        ~Release() {
            go = freed = true;
            go.notify_one();
            freed.notify_one();
            thread.join();
        }
    } release{go, freed, serving};
    ASSERT_TRUE(Eventually([&] { return tid != 0; }));
    // Opened beforehand: no descriptor is free while the server is watched.
    const int syscallFile =
        open(("/proc/self/task/" + std::to_string(tid.load()) + "/syscall").c_str(),
             O_RDONLY | O_CLOEXEC);
    ASSERT_GE(syscallFile, 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    go = true;
    go.notify_one();
    // Only a failed accept makes the server sleep; one that ends serving
    // ends Serve.
    const bool failedAccept = Eventually([&] { return ended || Sleeping(syscallFile); });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    close(syscallFile);
    EXPECT_TRUE(failedAccept);
    ASSERT_FALSE(ended) << "serving ended at the failed accept";
    EXPECT_EQ(Converse(server.Port(), "IsApplicationRunning viewer\nQuit\n"), "No\nOK\n");
    // A server that took no Quit is given one, so that it ends.
    if (!Eventually([&] { return ended.load(); })) (void)Converse(server.Port(), "Quit\n");
    EXPECT_TRUE(ended);
}

TEST_F(Commands, AutostartSkipsNoAndZero) {
    Settings("application.broken.autostart=yes\r\n" // no path
             "application.autostart=yes\r\n");      // a single dot
    MakeProcesses();
    processes_->Autostart();
    // Neither "no" nor "0" starts anything.
    EXPECT_FALSE(std::filesystem::exists(Record("viewer" + suffix_)));
    EXPECT_FALSE(std::filesystem::exists(Record("editor" + suffix_)));

    settings_.SetValue("application.editor.autostart", "1");
    settings_.SetValue("application.editor.args", "-x \"two words\"");
    processes_->Autostart();
    ASSERT_TRUE(Eventually([&] { return Runs(Record("editor" + suffix_)).size() == 1; }));
    EXPECT_EQ(Runs(Record("editor" + suffix_))[0], (std::vector<std::string>{"-x", "two words"}));
    processes_->Autostart(); // already running: not started again
    EXPECT_EQ(Runs(Record("editor" + suffix_)).size(), 1u);
}

TEST_F(Commands, BarcodeJobFolderArguments) {
    // A name of this test's own: a program of the same name that another
    // test runs at the same time would count as already running.
    Settings("application.barcodeadd.path=" + Path("spool/bin/barcodeadd" + suffix_ + ".exe") +
             "\r\napplication.barcodeadd.args=-fl \"<job path>\" -nf \"<new folder>\"\r\n");
    MakeProcesses();
    Dispatcher d = MakeDispatcher();
    const std::string job = Path("my job"), fresh = Path("new");
    const struct {
        std::string line;
        std::vector<std::string> args;
    } cases[] = {
        {"ChangeBarcodeJobFolder \"" + job + "\" " + fresh, {"-fl", job, "-nf", fresh}},
        {"ChangeBarcodeJobFolder \"a; touch " + Path("pwned") + "\" \"$(id)\"",
         {"-fl", "a; touch " + Path("pwned"), "-nf", "$(id)"}},
        // A quote inside a path is part of that one argument.
        {"ChangeBarcodeJobFolder a\"b c", {"-fl", "a\"b", "-nf", "c"}},
        {"ChangeBarcodeJobFolder a b\"\" -x", {"-fl", "a", "-nf", "b\"\""}},
    };
    std::size_t runs = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(Send(d, c.line), "OK\n") << c.line;
        // The reply comes after the program has ended: its record is there.
        const auto all = Runs(Record("barcodeadd" + suffix_));
        ASSERT_EQ(all.size(), ++runs);
        EXPECT_EQ(all.back(), c.args);
    }
    EXPECT_FALSE(std::filesystem::exists(Path("pwned")));
    // The start is logged with the arguments the program was given.
    const std::string log = ReadAll(Path("sidekick.log"));
    EXPECT_NE(log.find("StartApplicationWithArguments called with Path = " +
                       Path("spool/bin/barcodeadd" + suffix_ + ".exe") + ", Arguments = -fl \"" +
                       job + "\" -nf \"" + fresh +
                       "\", Autostart = yes, Priority = , Wait = true."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("<job path>"), std::string::npos) << log;

    const char* refused[] = {"ChangeBarcodeJobFolder onlyone", "ChangeBarcodeJobFolder",
                             "ChangeBarcodeJobFolder \"\" b"};
    for (const char* line : refused)
        EXPECT_EQ(Send(d, line), "Failed\n") << line;
    EXPECT_EQ(Runs(Record("barcodeadd" + suffix_)).size(), runs);

    settings_.SetValue("application.barcodeadd.args", "");
    ASSERT_TRUE(settings_.Save("", CPrefsFile::kKeepFlags, ""));
    EXPECT_EQ(Send(d, "ChangeBarcodeJobFolder a b"), "Failed\n");
}

TEST_F(Commands, ShowPictureStartsTheViewerWithOneArgument) {
    Settings("");
    MakeProcesses();
    Dispatcher d = MakeDispatcher();
    // Each run ends at once, so every picture starts the viewer anew.
    Role("viewer" + suffix_, "");
    const struct {
        std::string line;
        std::string arg;
    } cases[] = {
        {"ShowPicture \"" + Path("a picture.tif") + "\"", Path("a picture.tif")},
        // A file name may hold a double quote: it goes to the viewer as it is.
        {"ShowPicture " + Path("bad\"name.tif"), Path("bad\"name.tif")},
    };
    std::size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(Eventually([&] { return !processes_->IsRunning(viewer_); }));
        EXPECT_EQ(Send(d, c.line), "");
        ++runs;
        ASSERT_TRUE(Eventually([&] { return Runs(Record("viewer" + suffix_)).size() == runs; }));
        EXPECT_EQ(Runs(Record("viewer" + suffix_)).back(), (std::vector<std::string>{c.arg}));
    }
    // Started as StartApplicationWithArguments starts a program: its two
    // lines, then the command line with the image path in double quotes.
    const std::string log = ReadAll(Path("sidekick.log"));
    const std::string picture = Path("a picture.tif");
    const std::size_t called =
        log.find("StartApplicationWithArguments called with Path = " + viewer_ +
                 ", Arguments = \"" + picture + "\", Autostart = yes, Priority = , Wait = false.");
    ASSERT_NE(called, std::string::npos) << log;
    const std::size_t calling = log.find("Calling StartApplicationWithCommandLine.", called);
    ASSERT_NE(calling, std::string::npos) << log;
    EXPECT_NE(log.find("StartApplicationWithCommandLine called with CommandLine = \"" + viewer_ +
                           "\" \"" + picture + "\", Autostart = yes",
                       calling),
              std::string::npos)
        << log;
}

TEST_F(Commands, EmailLogFile) {
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const std::string spoolLog = std::string("Engine_") + kDays[t.tm_wday] + ".log";
    Settings("");
    MakeProcesses();
    log_.Write("helper line");

    for (const bool withSpoolLog : {true, false}) {
        SCOPED_TRACE(withSpoolLog);
        for (const auto& e : std::filesystem::directory_iterator(Path("outbox")))
            std::filesystem::remove(e.path());
        if (withSpoolLog)
            WriteAll(Path("spool/logs/" + spoolLog), "engine line\n");
        else
            std::filesystem::remove(Path("spool/logs/" + spoolLog));
        {
            const auto mail = MakeKxMapiMail(log_);
            Dispatcher d = MakeDispatcher(mail.get());
            EXPECT_EQ(Send(d, "EmailLogFile ops@example.org"), "");
            EXPECT_EQ(Send(d, "EmailLogFile"), ""); // no recipients: nothing
        }                                           // the mail thread has ended here
        const auto mails = Outbox();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_NE(mails[0].find("Subject: Ostrel Logfile"), std::string::npos);
        EXPECT_NE(mails[0].find("ops@example.org"), std::string::npos);
        EXPECT_NE(mails[0].find("sidekick.log"), std::string::npos);
        EXPECT_EQ(mails[0].find(spoolLog) != std::string::npos, withSpoolLog);
    }
    const std::string log = ReadAll(Path("sidekick.log"));
    EXPECT_NE(log.find("Spooler logfile doesn't exist."), std::string::npos);
    // The recipients are the whole argument text, with the blank after the
    // command word.
    EXPECT_NE(log.find("Email address is  ops@example.org."), std::string::npos) << log;
    EXPECT_NE(log.find("SendFilesViaEmail called with EmailAddress =  ops@example.org, "),
              std::string::npos)
        << log;
}
