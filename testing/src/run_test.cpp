// plate_test_run: runs one test program in surroundings of its own.
//
//   plate_test_run --name NAME --timeout SECONDS -- PROGRAM [ARGS...]
//
// The program gets a fresh folder below $TMPDIR (else /tmp) holding its HOME,
// XDG folders, runtime and registry folders and TMPDIR; the folder is removed
// when the program ends, whatever way it ends. The program runs in a process
// group of its own: when it overruns its time, or when it is gone, whatever
// it started and left running is ended too. A program that passes but
// skipped some of its tests is reported with the line that CTest looks for.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kExitTimedOut = 124;
constexpr int kExitCannotRun = 125;
constexpr const char kSkipMark[] = "[  SKIPPED ]";

volatile sig_atomic_t g_stop = 0;

void OnSignal(int signal) {
    g_stop = signal;
}

bool MakeFolder(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return !error && ::chmod(path.c_str(), 0700) == 0;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: plate_test_run --name NAME --timeout SECONDS -- PROGRAM [ARGS...]\n");
}

// Copies the program's output through and notes GoogleTest's skip lines.
class OutputScan {
public:
    void Take(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                Line();
                line_.clear();
            } else {
                line_ += data[i];
            }
        }
    }
    void Finish() { Line(); }
    bool skipped() const { return skipped_; }

private:
    void Line() {
        if (line_.rfind(kSkipMark, 0) == 0) skipped_ = true;
    }
    std::string line_;
    bool skipped_ = false;
};

} // namespace

int main(int argc, char** argv) {
    std::string name;
    long timeout = 0;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--") {
            ++first;
            break;
        }
        if (first + 1 >= argc) {
            Usage();
            return kExitCannotRun;
        }
        if (arg == "--name") {
            name = argv[++first];
        } else if (arg == "--timeout") {
            timeout = std::strtol(argv[++first], nullptr, 10);
        } else {
            Usage();
            return kExitCannotRun;
        }
    }
    if (first >= argc || name.empty() || timeout <= 0) {
        Usage();
        return kExitCannotRun;
    }

    const char* tmp = std::getenv("TMPDIR");
    // A short name: local sockets made below it must stay within their
    // path limit of 108 bytes.
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/pt-XXXXXX";
    if (!::mkdtemp(root.data())) {
        std::fprintf(stderr, "plate_test_run: cannot make a folder in %s: %s\n",
                     tmp && *tmp ? tmp : "/tmp", std::strerror(errno));
        return kExitCannotRun;
    }
    struct Place {
        const char* variable;
        const char* folder;
    };
    const Place places[] = {
        {"HOME", "home"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"XDG_STATE_HOME", "home/.local/state"},
        {"XDG_RUNTIME_DIR", "xdg-runtime"},
        {"PLATE_RUNTIME_DIR", "runtime"},
        {"PLATE_REGISTRY_DIR", "registry"},
        {"TMPDIR", "tmp"},
        {"TEST_TMPDIR", "tmp"},
        {"PLATE_TEST_TMP", "tmp"},
    };
    bool made = true;
    for (const Place& p : places) {
        const std::string path = root + "/" + p.folder;
        made = MakeFolder(path) && made;
        ::setenv(p.variable, path.c_str(), 1);
    }
    ::unsetenv("XDG_CONFIG_DIRS");
    ::unsetenv("XDG_DATA_DIRS");
    auto removeRoot = [&root] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    };
    if (!made) {
        std::fprintf(stderr, "plate_test_run: cannot lay out %s\n", root.c_str());
        removeRoot();
        return kExitCannotRun;
    }

    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);

    int out[2];
    if (::pipe(out) != 0) {
        removeRoot();
        return kExitCannotRun;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        removeRoot();
        return kExitCannotRun;
    }
    if (child == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // The program runs from its own folder, found from where it was named.
        const std::string program = std::filesystem::absolute(argv[first]).string();
        if (::chdir((root + "/tmp").c_str()) == 0) ::execv(program.c_str(), argv + first);
        std::fprintf(stderr, "plate_test_run: cannot run %s: %s\n", argv[first],
                     std::strerror(errno));
        ::_exit(kExitCannotRun);
    }
    ::setpgid(child, child);
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    Clock::time_point drainUntil = Clock::time_point::max();
    OutputScan scan;
    int status = 0;
    bool exited = false, timedOut = false, outputOpen = true;
    char buffer[4096];
    while (!exited || (outputOpen && Clock::now() < drainUntil)) {
        if (outputOpen) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0) {
                    scan.Take(buffer, static_cast<std::size_t>(n));
                    std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
                    std::fflush(stdout);
                } else if (n == 0 || errno != EAGAIN) {
                    outputOpen = false;
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (exited) continue;
        if (::waitpid(child, &status, WNOHANG) == child) {
            // What the program started and left running ends with it.
            exited = true;
            ::kill(-child, SIGKILL);
            drainUntil = Clock::now() + std::chrono::seconds(5);
        } else if (g_stop || Clock::now() >= deadline) {
            timedOut = !g_stop;
            ::kill(-child, SIGKILL);
            ::waitpid(child, &status, 0);
            exited = true;
            drainUntil = Clock::now() + std::chrono::seconds(5);
        }
    }
    ::close(out[0]);
    scan.Finish();
    removeRoot();

    if (timedOut) {
        std::fprintf(stderr, "plate_test_run: %s did not end within %ld s and was stopped\n",
                     name.c_str(), timeout);
        return kExitTimedOut;
    }
    if (g_stop) return 128 + g_stop;
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "plate_test_run: %s ended by signal %d\n", name.c_str(),
                     WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitCannotRun;
    if (code == 0 && scan.skipped()) std::printf("plate_test_run: passed with skipped tests\n");
    return code;
}
