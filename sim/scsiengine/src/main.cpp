// scsiengine: the simulated SCSI plate engine as a program.
//
//   scsiengine [--port N | --socket PATH] [--target N] [--store DIR]
//              [--script FILE] [--record FILE] [--capture PATH]
//              [--knob NAME=VALUE ...]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/runtime.h"
#include "scsiengine/engine.h"
#include "scsiengine/server.h"

namespace {

// The self-pipe that turns a signal into something poll can see: on_signal writes to one end and
// Server::run watches the other.
int g_stop_pipe[2] = {-1, -1};

// Calls nothing but write, which is allowed inside a signal handler. The byte's value does not
// matter, as Server::run just checks for an event and does not read it.
void on_signal(int) {
    char b = 1;
    ssize_t r = ::write(g_stop_pipe[1], &b, 1);
    (void)r;
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "scsiengine: %s\n"
                 "usage: scsiengine [--port N | --socket PATH] [--target N] [--store DIR]\n"
                 "                  [--script FILE] [--record FILE] [--capture PATH]\n"
                 "                  [--knob NAME=VALUE ...]\n",
                 why);
    return 2;
}

// Needs the whole text to be a number from 0 to max and leaves out alone on failure. With max 7,
// "07" gives 7, while "" fails on the first test, "7x" on the leftover character and "8" on the
// range.
bool small_number(const char* text, int max, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > max) return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    int target = 6;
    std::string socket_path, script;
    scsisim::EngineOptions options;
    std::vector<std::string> knobs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Taking the value also advances i, so the loop does not see it again as an option. Gives
        // nullptr when the option is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--port") {
            if (!(v = value()) || !small_number(v, 7, port)) return usage("--port takes 0-7");
        } else if (a == "--target") {
            if (!(v = value()) || !small_number(v, 15, target)) return usage("--target takes 0-15");
        } else if (a == "--socket" || a == "--store" || a == "--script" || a == "--record" ||
                   a == "--capture" || a == "--knob") {
            if (!(v = value())) return usage((a + " needs a value").c_str());
            if (a == "--socket") socket_path = v;
            if (a == "--store") options.store = v;
            if (a == "--script") script = v;
            if (a == "--record") options.record = v;
            if (a == "--capture") options.capture = v;
            // Held back until the engine exists; repeated options keep their order.
            if (a == "--knob") knobs.push_back(v);
        } else if (a == "--help" || a == "-h") {
            usage("the simulated SCSI plate engine");
            return 0;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    options.target = static_cast<uint8_t>(target);

    // The port matters just here, as part of the socket's name. With --port 3 and a runtime folder
    // /run/x the socket becomes /run/x/scsi/port3.sock, whereas a folder from PLATE_SCSI_DIR is
    // used as it is, without /scsi.
    if (socket_path.empty()) {
        const char* env = std::getenv("PLATE_SCSI_DIR");
        std::string dir = env && *env ? env : plat::runtime_dir();
        if (dir.empty()) {
            std::fprintf(stderr, "scsiengine: no runtime folder\n");
            return 1;
        }
        if (!(env && *env)) dir += "/scsi";
        if (!plat::ensure_private_dir(dir)) {
            std::fprintf(stderr, "scsiengine: cannot use the folder %s\n", dir.c_str());
            return 1;
        }
        socket_path = dir + "/port" + std::to_string(port) + ".sock";
    }
    // Derived from the socket path, so engines on different sockets get different stores by
    // default.
    if (options.store.empty()) options.store = socket_path + ".store";

    scsisim::Engine engine(options);
    std::string error;
    if (!engine.ready(error)) {
        std::fprintf(stderr, "scsiengine: %s\n", error.c_str());
        return 1;
    }
    if (!script.empty() && !engine.run_script(script, error)) {
        std::fprintf(stderr, "scsiengine: %s: %s\n", script.c_str(), error.c_str());
        return 1;
    }
    // Applied after the script has run, so a knob given here is set later than whatever the script
    // did. The split is at the first '=', so "a=b=c" sets a to "b=c".
    for (const auto& k : knobs) {
        size_t eq = k.find('=');
        if (eq == std::string::npos || !engine.set_knob(k.substr(0, eq), k.substr(eq + 1), error)) {
            std::fprintf(stderr, "scsiengine: --knob %s: %s\n", k.c_str(),
                         eq == std::string::npos ? "NAME=VALUE expected" : error.c_str());
            return 1;
        }
    }

    // The pipe must exist before the handlers are installed, because on_signal writes to it.
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Declared after the engine and so destroyed before it: the server's destructor joins the
    // connection threads, which still use the engine.
    scsisim::Server server(engine);
    if (!server.listen(socket_path, error)) {
        std::fprintf(stderr, "scsiengine: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "scsiengine: target %d on %s\n", target, socket_path.c_str());
    server.run(g_stop_pipe[0]);
    return 0;
}
