// The Controller program as a process: the command line, the installation
// check, the single instance, a leftover engine and a whole run that ends
// with a quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "sguiapp/StartUp.h"

namespace fs = std::filesystem;
using apptest::EntryLine;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = std::getenv("PLATE_BIN_DIR");
        consoletest::WriteFile(home_.home + "/queue/engine.q",
                               EntryLine(7, 1, "job7.tif", 0) + "\r\nEND OF QUEUE");
        consoletest::WriteFile(home_.home + "/scenario", "");
        work_ = platetest::MakeTempFolder("cwd");
    }
    void TearDown() override {
        for (auto& p : started_)
            if (p && p->running()) {
                p->terminate(1);
                plat::wait(*p, 5000);
            }
    }

    std::vector<std::string> Environment(bool with_home = true) const {
        std::vector<std::string> env = {
            "QT_QPA_PLATFORM=offscreen", "PLATE_SIM_ENGINE_RECORD=" + home_.home + "/record",
            "PLATE_SIM_ENGINE_SCRIPT=" + home_.home + "/scenario", "PLATE_SIM_ENGINE_WAIT_MS=20"};
        env.push_back(with_home ? "PLATE_SPOOL_HOME=" + home_.home : "PLATE_SPOOL_HOME=");
        return env;
    }

    // Runs the console with its error output in `err` (the boxes of an
    // offscreen console are written there).
    std::shared_ptr<plat::ProcessHandle> Run(const std::vector<std::string>& args,
                                             const std::string& err, bool with_home = true,
                                             const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ERRFILE\"",
                                         bin_ + "/Controller"};
        argv.insert(argv.end(), args.begin(), args.end());
        plat::ProcessOptions o;
        o.environment = Environment(with_home);
        o.environment.push_back("ERRFILE=" + err);
        o.environment.insert(o.environment.end(), extra.begin(), extra.end());
        o.working_dir = work_;
        o.null_input = true;
        auto p = plat::start_process(argv, o);
        started_.push_back(p);
        return p;
    }

    bool WaitFor(const std::function<bool()>& done, int bound_ms = 20000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool Ended(plat::ProcessHandle& p) { return plat::wait(p, 20000) == plat::kWaitObject0; }
    std::string Record() const { return consoletest::ReadFile(home_.home + "/record"); }
    bool Recorded(const std::string& text) const {
        return Record().find("recv " + text + "\n") != std::string::npos;
    }

    consoletest::SpoolHome home_;
    std::string bin_;
    std::string work_;
    std::vector<std::shared_ptr<plat::ProcessHandle>> started_;
};

TEST_F(ProgramTest, CommandLineAndInstallation) {
    // The usage text is an answer; a console that cannot start fails.
    struct Case {
        std::vector<std::string> args;
        bool with_home;
        std::string shown;
        uint32_t exit_code;
    } cases[] = {
        {{"-bogus"}, true, "Command line options:", 0},
        {{"-ns"}, false, "This program has not been installed correctly yet.", 1},
    };
    for (const auto& k : cases) {
        const std::string err = work_ + "/err";
        auto p = Run(k.args, err, k.with_home);
        ASSERT_TRUE(p);
        ASSERT_TRUE(Ended(*p)) << k.shown;
        EXPECT_EQ(p->exit_code(), k.exit_code) << k.shown;
        EXPECT_NE(consoletest::ReadFile(err).find(k.shown), std::string::npos) << k.shown;
    }
}

// A runtime folder that other users may enter cannot hold the console's pipe:
// the console says which folder and what mode it needs in a box and in
// Engine_More.log, and ends with a failure.
TEST_F(ProgramTest, ARuntimeFolderOpenToOthersFailsTheStart) {
    const std::string runtime = work_ + "/runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0755));
    const std::string err = work_ + "/err";
    auto p = Run({}, err, true, {"PLATE_RUNTIME_DIR=" + runtime});
    ASSERT_TRUE(p);
    ASSERT_TRUE(Ended(*p));
    EXPECT_NE(p->exit_code(), 0u);
    const std::string box = consoletest::ReadFile(err);
    for (const std::string& part : {"The runtime folder\n\n\"" + runtime + "\"",
                                    std::string("it has mode 0755"), std::string("mode 0700")})
        EXPECT_NE(box.find(part), std::string::npos) << part << "\n" << box;
    // The refusal is logged as well, on one line.
    const std::string more = consoletest::ReadFile(home_.home + "/logs/Engine_More.log");
    EXPECT_NE(
        more.find("The runtime folder  \"" + runtime + "\"  cannot be used: it has mode 0755"),
        std::string::npos)
        << more;
    // Nothing was started without it.
    EXPECT_FALSE(fs::exists(home_.home + "/record"));
}

// The console's presence stands for its window class: when it cannot be
// announced the console says so as a class it could not register, and ends.
TEST_F(ProgramTest, APresenceThatCannotBeAnnouncedFailsTheStart) {
    const std::string runtime = work_ + "/runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms(0700));
    consoletest::WriteFile(runtime + "/presence", "not a folder");
    const std::string err = work_ + "/err";
    auto p = Run({}, err, true, {"PLATE_RUNTIME_DIR=" + runtime});
    ASSERT_TRUE(p);
    ASSERT_TRUE(Ended(*p));
    EXPECT_EQ(p->exit_code(), 1u);
    const std::string box = consoletest::ReadFile(err);
    EXPECT_NE(box.find("Windows could not enable this program to run.  The window class used for "
                       "this application was not successfully registered.  Cannot continue.  Try "
                       "re-starting your system."),
              std::string::npos)
        << box;
    EXPECT_FALSE(fs::exists(home_.home + "/record"));
}

TEST_F(ProgramTest, SecondStartAndQuit) {
    auto first = Run({}, work_ + "/err1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(WaitFor([&] { return Recorded("3;32;1;0;;"); }));

    // A second console asks the first to show itself and ends silently.
    auto second = Run({}, work_ + "/err2");
    ASSERT_TRUE(Ended(*second));
    EXPECT_EQ(second->exit_code(), 0u);
    EXPECT_EQ(consoletest::ReadFile(work_ + "/err2").find("] "), std::string::npos);
    EXPECT_TRUE(first->running());

    // Closing the window quits as the menu's Quit does.
    ASSERT_TRUE(plat::presence_request(sguiapp::kConsoleWindowClass, plat::PresenceRequest::Close));
    ASSERT_TRUE(Ended(*first));
    EXPECT_EQ(first->exit_code(), 0u);
    EXPECT_FALSE(fs::exists(work_ + "/Quit.log"));
    EXPECT_TRUE(Recorded("3;5;1;-4;;"));
}

TEST_F(ProgramTest, ALeftoverEngineIsEndedBeforeTheNewOneStarts) {
    plat::ProcessOptions o;
    o.environment = Environment();
    o.environment.push_back("PLATE_SIM_ENGINE_RECORD=" + home_.home + "/leftover");
    auto leftover = plat::start_process({bin_ + "/Engine.exe", "noconsole"}, o);
    ASSERT_TRUE(leftover);
    started_.push_back(leftover);
    ASSERT_TRUE(WaitFor([] { return plat::presence_held(sguiapp::kEnginePresenceName); }));

    auto console = Run({}, work_ + "/err");
    ASSERT_TRUE(Ended(*leftover));
    ASSERT_TRUE(WaitFor([&] { return Recorded("3;32;1;0;;"); }));
    EXPECT_TRUE(console->running());
    ASSERT_TRUE(plat::presence_request(sguiapp::kConsoleWindowClass, plat::PresenceRequest::Close));
    EXPECT_TRUE(Ended(*console));
}

// A leftover engine that does not end when asked (here the request is held
// off: the stand-in engine runs with it blocked) is ended all the same.
TEST_F(ProgramTest, ALeftoverEngineThatIgnoresTheRequestToEndIsEnded) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        env_text.push_back(*e);
    for (const std::string& e : Environment())
        env_text.push_back(e);
    env_text.push_back("PLATE_SIM_ENGINE_RECORD=" + home_.home + "/leftover");
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = bin_ + "/Engine", word = "noconsole";
    char* argv[] = {program.data(), word.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t leftover = 0;
    ASSERT_EQ(posix_spawn(&leftover, program.c_str(), nullptr, &attr, argv, env.data()), 0);
    posix_spawnattr_destroy(&attr);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reaper{leftover};
    ASSERT_TRUE(WaitFor([] { return plat::presence_held(sguiapp::kEnginePresenceName); }));
    // It stays when asked to end.
    ASSERT_EQ(::kill(leftover, SIGTERM), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(leftover, &status, WNOHANG), 0);

    auto console = Run({}, work_ + "/err");
    ASSERT_EQ(::waitpid(leftover, &status, 0), leftover);
    reaper.pid = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Recorded("3;32;1;0;;"); }));
    EXPECT_TRUE(console->running());
    const std::string err = consoletest::ReadFile(work_ + "/err");
    EXPECT_EQ(err.find("Found a dormant part of"), std::string::npos) << err;
    ASSERT_TRUE(plat::presence_request(sguiapp::kConsoleWindowClass, plat::PresenceRequest::Close));
    EXPECT_TRUE(Ended(*console));
}

TEST_F(ProgramTest, ALeftoverEngineFromAnotherFolderIsEndedToo) {
    // Whatever program of this user holds the engine's name is the
    // leftover: it is ended and the console starts its own engine.
    plat::ProcessOptions o;
    o.environment = Environment();
    const std::string other = work_ + "/other/Engine";
    fs::create_directories(work_ + "/other");
    fs::copy_file(bin_ + "/Engine", other);
    auto stranger = plat::start_process({other, "noconsole"}, o);
    ASSERT_TRUE(stranger);
    started_.push_back(stranger);
    ASSERT_TRUE(WaitFor([] { return plat::presence_held(sguiapp::kEnginePresenceName); }));

    // The console's profile gives its caption.
    consoletest::WriteFile(home_.home + "/Profile/Viewer/ViewerProfile.cfg",
                           "SYSTEM_NAME = Plate Hub\nPRODUCT_NAME = Night Shift\n"
                           "ABBREVIATED_SYSTEM_NAME = Hub\n");
    auto console = Run({}, work_ + "/err");
    ASSERT_TRUE(Ended(*stranger));
    ASSERT_TRUE(WaitFor([&] { return Recorded("3;32;1;0;;"); }));
    EXPECT_TRUE(console->running());
    plat::PresenceInfo info;
    ASSERT_TRUE(plat::presence_find(sguiapp::kConsoleWindowClass, info, 2000));
    EXPECT_EQ(info.title, "Plate Hub : Night Shift");
    const std::string err = consoletest::ReadFile(work_ + "/err");
    EXPECT_EQ(err.find("Found a dormant part of"), std::string::npos) << err;
    EXPECT_EQ(err.find("Could not get the application profile resources."), std::string::npos)
        << err;
    ASSERT_TRUE(plat::presence_request(sguiapp::kConsoleWindowClass, plat::PresenceRequest::Close));
    EXPECT_TRUE(Ended(*console));
}

} // namespace
