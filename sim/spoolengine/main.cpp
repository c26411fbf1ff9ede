// Engine: the stand-in spool engine (see README.md).
//
//   Engine [-resume] [-debug] [-telvar] [-noprompt] [noconsole]
//
// Environment: PLATE_SPOOL_HOME (the spool home; otherwise the parent of the
// program's folder when that is named System, else the current folder),
// PLATE_SIM_ENGINE_SCRIPT (scenario file), PLATE_SIM_ENGINE_RECORD (record
// file), PLATE_SIM_ENGINE_WAIT_MS (one wait for the console's pipe, 500),
// PLATE_SIM_ENGINE_EXPECT_MS (an expect step's bound, 10000).
//
// A scenario with a `child` step runs the engine's side for its children
// (child_face.h) instead of the console's: no pipe, no queue world. One with
// the switch `web` serves the web control's pipe instead (web_face.h). One
// with "sp" lines also runs the engine's side of the Spreader's pipe
// (spreader_script.h): beside the console's side, or alone with noconsole.
//
// Exit codes: 0 ended normally, 1 no console pipe (or no Spreader), 2 bad
// scenario or the presence name is taken, 3 an expect step (or a child's
// end, or a Spreader step) timed out, 99 a crash step.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "child_face.h"
#include "console_face.h"
#include "spreader_script.h"
#include "web_face.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/version.h"

namespace {

constexpr const char* kConsolePipe = "\\\\.\\pipe\\Spooler Viewer Pipe";
constexpr int kConsoleWaits = 20;

std::atomic<bool> g_close{false};

void on_signal(int) {
    g_close = true;
}

uint32_t env_ms(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    return *end ? fallback : uint32_t(n);
}

std::string spool_home() {
    if (const char* h = std::getenv("PLATE_SPOOL_HOME"); h && *h) return h;
    std::string dir = plat::current_program_path();
    dir = dir.substr(0, dir.rfind('/'));
    const std::string last = dir.substr(dir.rfind('/') + 1);
    std::string lower;
    for (char c : last)
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "system") return dir.substr(0, dir.rfind('/'));
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? cwd : ".";
}

std::string weekday() {
    static const char* days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    return days[plat::local_time().wDayOfWeek % 7];
}

// Lines come from the console's side and the Spreader's side at once.
class RecordFile {
public:
    RecordFile() {
        if (const char* p = std::getenv("PLATE_SIM_ENGINE_RECORD"); p && *p)
            out_.open(p, std::ios::app);
    }
    void operator()(const std::string& line) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!out_.is_open()) return;
        out_ << line << "\n";
        out_.flush();
    }

private:
    std::mutex lock_;
    std::ofstream out_;
};

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTERM, on_signal);
    ::signal(SIGINT, on_signal);
    RecordFile record;
    bool console = true;
    for (int i = 0; i < argc; ++i) {
        record(std::string("argv ") + argv[i]);
        if (i > 0 && std::string(argv[i]) == "noconsole") console = false;
    }

    spoolengine::Scenario scenario;
    if (const char* path = std::getenv("PLATE_SIM_ENGINE_SCRIPT"); path && *path) {
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "Engine: cannot read the scenario %s\n", path);
            record("note bad scenario: cannot read it");
            return 2;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        auto parsed = spoolengine::parse_scenario(text.str(), error);
        if (!parsed) {
            std::fprintf(stderr, "Engine: scenario %s: %s\n", path, error.c_str());
            record("note bad scenario: " + error);
            return 2;
        }
        scenario = std::move(*parsed);
    }

    auto presence = plat::Presence::announce("Engine", "Engine.exe", [](plat::PresenceRequest r) {
        if (r == plat::PresenceRequest::Close) g_close = true;
    });
    if (!presence) {
        std::fprintf(stderr, "Engine: another engine runs (error %u)\n", plat::last_error());
        record("note presence name taken");
        return 2;
    }

    if (scenario.children) {
        // A child's run needs no console and no queue world.
        spoolengine::ChildFace children(std::move(scenario), std::ref(record));
        children.expect_timeout_ms = env_ms("PLATE_SIM_ENGINE_EXPECT_MS", 10000);
        const std::string self = plat::current_program_path();
        children.program_dir = self.substr(0, self.rfind('/'));
        return children.run([] { return g_close.load(); });
    }

    spoolengine::World world;
    world.load(spool_home());
    if (scenario.web) {
        // The web control's engine: its pipe only, no console.
        spoolengine::WebFace web(std::move(world), scenario.web_knobs, std::ref(record));
        return web.run([] { return g_close.load(); });
    }
    const std::string logs = world.home + "/logs";
    ::mkdir(logs.c_str(), 0755);

    // The Spreader's side: alone without a console, else beside it.
    std::optional<spoolengine::SpreaderRun> spreader;
    if (scenario.spreader.enabled) {
        spreader.emplace(scenario.spreader, world, std::ref(record));
        spreader->expect_timeout_ms = env_ms("PLATE_SIM_ENGINE_EXPECT_MS", 10000);
        if (!console) return spreader->run(g_close);
    }
    std::atomic<bool> spreader_stop{false};
    int spreader_code = 0;
    std::thread spreader_side;
    if (spreader)
        spreader_side = std::thread([&] {
            spreader_code = spreader->run(spreader_stop);
            record("note Spreader side ended " + std::to_string(spreader_code));
        });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& side;
        ~Joiner() {
            stop = true;
            if (side.joinable()) side.join();
        }
    } joiner{spreader_stop, spreader_side};

    std::unique_ptr<plat::NamedPipe> pipe;
    if (console) {
        const uint32_t wait_ms = env_ms("PLATE_SIM_ENGINE_WAIT_MS", 500);
        const uint64_t give_up = plat::tick_count64() + uint64_t(kConsoleWaits) * wait_ms;
        for (int failed = 0; failed < kConsoleWaits && !g_close;) {
            pipe = plat::NamedPipe::open_client(kConsolePipe);
            if (pipe) break;
            const uint32_t err = plat::last_error();
            if (err == plat::kErrPipeBusy || err == plat::kErrAccessDenied) {
                plat::sleep_ms(wait_ms);
                ++failed;
            } else if (!plat::wait_named_pipe(kConsolePipe, wait_ms)) {
                ++failed;
            } else {
                plat::sleep_ms(1);
            }
            if (plat::tick_count64() >= give_up) break;
        }
        if (!pipe) {
            std::fprintf(stderr, "Engine: no console on %s\n", kConsolePipe);
            record("note no console");
            return 1;
        }
    }

    spoolengine::ConsoleFace engine(std::move(world), std::move(scenario),
                                    spoolengine::Wire(std::move(pipe)), std::ref(record));
    engine.expect_timeout_ms = env_ms("PLATE_SIM_ENGINE_EXPECT_MS", 10000);
    engine.log_path = logs + "/Engine_" + weekday() + ".log";
    // The version built into the program, as the console's About box shows it.
    std::string version = "not found";
    plat::version_query(plat::current_program_path(), "\\StringFileInfo\\040904B0\\FileVersion",
                        version);
    engine.log("Engine version " + version);
    const int code = engine.run([] { return g_close.load(); });
    if (!spreader_side.joinable()) return code;
    // The console's side has ended; the Spreader's ends with it.
    spreader_stop = true;
    spreader_side.join();
    return code != 0 ? code : spreader_code;
}
