#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/error.h"
#include "platform/thread.h"
#include "priority_base.h"

extern char** environ;

namespace plat {
namespace {

bool is_executable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool ends_with_exe(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".exe";
}

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file to run for a program name, following the PATH search and the
// "Name.exe" convention. A file that runs wins; failing that, the first file
// found that may not be run, so that the start fails with "access denied"
// as it does for that file named by its own path; otherwise the name
// unchanged, so that the start fails with "not found".
std::string resolve_program(const std::string& name) {
    std::vector<std::string> candidates{name};
    if (ends_with_exe(name)) candidates.push_back(name.substr(0, name.size() - 4));
    std::vector<std::string> files;
    if (name.find('/') != std::string::npos) {
        files = candidates;
    } else {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        for (const auto& c : candidates) {
            std::stringstream ss(dirs);
            std::string dir;
            while (std::getline(ss, dir, ':')) {
                std::string full = dir.empty() ? std::string(".") : dir;
                full += '/';
                full += c;
                files.push_back(std::move(full));
            }
        }
    }
    for (const auto& f : files)
        if (is_executable(f)) return f;
    for (const auto& f : files)
        if (is_file(f)) return f;
    return name;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& x : extra)
            if (x.compare(0, key.size(), key) == 0) replaced = true;
        if (!replaced) env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Fields of /proc/<pid>/stat after the command name: state is field 3 and
// the start time field 22.
bool read_stat(const std::string& path, char& state, uint64_t& start) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    rest >> state;
    for (int i = 4; i <= 22; ++i) {
        if (!(rest >> field)) return false;
    }
    start = std::strtoull(field.c_str(), nullptr, 10);
    return true;
}

} // namespace

std::string find_program(const std::string& name) {
    if (name.empty()) return "";
    const std::string file = resolve_program(name);
    return is_executable(file) ? file : "";
}

ProcessHandle::~ProcessHandle() = default;

uint32_t ProcessHandle::exit_code() const {
    // The code is written under the wait lock before the handle is signalled,
    // so a wait that saw the signal also sees the code.
    if (running()) return kStillActive;
    return exit_code_;
}

bool ProcessHandle::running() const {
    return wait(const_cast<ProcessHandle&>(*this), 0) != kWaitObject0;
}

bool ProcessHandle::terminate(uint32_t exit_code) {
    struct Args {
        ProcessHandle* self;
        uint32_t code;
        bool finished;
    } args{this, exit_code, false};
    change_and_wake(
        [](Waitable& w, void* p) {
            auto* a = static_cast<Args*>(p);
            auto& self = static_cast<ProcessHandle&>(w);
            a->finished = self.finished_;
            if (!self.finished_) {
                self.terminated_ = true;
                self.terminate_code_ = a->code;
            }
        },
        &args);
    if (args.finished) return true;
    // The child is not reaped before the reaper thread sees its end, so its id
    // cannot have been reused here.
    if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

bool ProcessHandle::ready_for(uint64_t) const {
    return finished_;
}
bool ProcessHandle::take(uint64_t) {
    return false;
}

void ProcessHandle::reap(std::shared_ptr<ProcessHandle> self) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(self->pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    self->change_and_wake(
        [](Waitable& w, void* p) {
            auto& h = static_cast<ProcessHandle&>(w);
            const int st = *static_cast<int*>(p);
            if (WIFEXITED(st)) {
                h.exit_code_ = static_cast<uint32_t>(WEXITSTATUS(st));
            } else if (h.terminated_) {
                h.exit_code_ = h.terminate_code_;
            } else if (WIFSIGNALED(st)) {
                h.exit_code_ = 0xC0000000u + static_cast<uint32_t>(WTERMSIG(st));
            } else {
                h.exit_code_ = 0xC0000000u;
            }
            h.finished_ = true;
        },
        &status);
}

std::shared_ptr<ProcessHandle> start_process(const std::vector<std::string>& argv,
                                             const ProcessOptions& options) {
    if (argv.empty()) {
        set_last_error(kErrInvalidParameter);
        return nullptr;
    }
    return start_program(argv[0], argv, options);
}

std::shared_ptr<ProcessHandle> start_program(const std::string& file,
                                             const std::vector<std::string>& argv,
                                             const ProcessOptions& options) {
    if (argv.empty() || file.empty()) {
        set_last_error(kErrInvalidParameter);
        return nullptr;
    }
    const std::string program = resolve_program(file);
    if (!is_executable(program)) {
        set_last_error(access(program.c_str(), F_OK) == 0 ? kErrAccessDenied : kErrFileNotFound);
        return nullptr;
    }

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env_strings = merged_environment(options.environment);
    std::vector<char*> env;
    for (const auto& e : env_strings)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (!options.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    short spawn_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.detached) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        spawn_flags |= POSIX_SPAWN_SETSID;
    }
    if (options.null_input && !options.detached)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.standard_streams_only) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with no blocked signals and default handlers for the
    // ones a parent commonly changes.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, spawn_flags);

    pid_t pid = 0;
    auto spawn = [&] {
        return posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
    };
    int rc = 0;
    // The level the child starts at: the one asked for; else normal, unless
    // the caller's class is below normal, which the child shares (a child
    // of a raised process or of a raised thread does not run raised).
    const int nice = options.normal_priority ? 0
                     : options.nice != 0     ? options.nice
                                             : std::max(detail::process_nice(), 0);
    errno = 0;
    const int here = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (errno != 0 || here != nice) {
        // The child takes the nice value of the thread that spawns it, before
        // it runs anything: a thread of its own takes the level asked for
        // and spawns the child, and the caller's threads keep theirs.
        try {
            std::thread([&] {
                std::lock_guard<std::mutex> hold(detail::priority_lock());
                (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
                rc = spawn();
            }).join();
        } catch (const std::system_error&) {
            // Without that thread the child is moved once it runs.
            rc = spawn();
            if (rc == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice);
        }
    } else {
        rc = spawn();
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        set_last_error_from_errno(rc);
        return nullptr;
    }

    std::shared_ptr<ProcessHandle> h(new ProcessHandle);
    h->pid_ = pid;
    try {
        std::thread(&ProcessHandle::reap, h).detach();
    } catch (const std::system_error& e) {
        // Without a reaper nobody could report the end: do not leave a child
        // that no one watches.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        set_last_error_from_errno(e.code().value());
        return nullptr;
    }
    set_last_error(kErrSuccess);
    return h;
}

std::vector<std::string> split_arguments(const std::string& text) {
    auto white = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && white(text[i]))
            ++i;
        if (i >= text.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < text.size() && (quoted || !white(text[i]))) {
            if (text[i] == '"')
                quoted = !quoted;
            else
                arg += text[i];
            ++i;
        }
        out.push_back(arg);
    }
    return out;
}

std::string current_program_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        set_last_error_from_errno();
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

uint64_t process_start_time(int pid) {
    char state = 0;
    uint64_t start = 0;
    if (pid <= 0 || !read_stat("/proc/" + std::to_string(pid) + "/stat", state, start)) return 0;
    return start;
}

bool process_alive(int pid, uint64_t start_time, int tid) {
    char state = 0;
    uint64_t start = 0;
    if (pid <= 0 || !read_stat("/proc/" + std::to_string(pid) + "/stat", state, start))
        return false;
    // A zombie has ended; only its parent has not collected it yet.
    if (state == 'Z' || state == 'X' || start != start_time) return false;
    if (tid != 0 && tid != pid) {
        char tstate = 0;
        uint64_t tstart = 0;
        const std::string task =
            "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
        if (!read_stat(task, tstate, tstart) || tstate == 'Z' || tstate == 'X') return false;
    }
    return true;
}

int current_process_id() noexcept {
    return static_cast<int>(getpid());
}

int parent_process_id() noexcept {
    return static_cast<int>(getppid());
}

uint64_t current_process_start_time() {
    // Kept per process id, so that a forked child reads its own.
    static std::mutex lock;
    static int cached_pid = 0;
    static uint64_t cached = 0;
    const int pid = current_process_id();
    std::lock_guard<std::mutex> g(lock);
    if (cached_pid != pid) {
        cached = process_start_time(pid);
        cached_pid = pid;
    }
    return cached;
}

} // namespace plat
