// webhost: the stand-in web server of the web control.
//
//   webhost [--port N] [--features N] [--refresh MS] [--allow-host NAME]...
//           [--workers N] [--idle-timeout S]
//
// Serves on 127.0.0.1 (port 0: any free port); prints "port N" once it
// listens. Answers only requests whose Host is 127.0.0.1:N or an allowed
// name with the port N. Loads the control's module through its registered keys. Ends on
// SIGTERM or SIGINT.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host.h"

namespace {
httplib::Server* g_server = nullptr;
void on_signal(int) {
    if (g_server) g_server->stop();
}
} // namespace

int main(int argc, char** argv) {
    int port = 0;
    webhost::HostOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--port")
            port = v;
        else if (a == "--features")
            options.features = v;
        else if (a == "--refresh")
            options.refreshRate = v;
        else if (a == "--allow-host")
            options.allowedHosts.push_back(argv[i + 1]);
        else if (a == "--workers" && v > 0)
            options.workers = std::size_t(v);
        else if (a == "--idle-timeout" && v > 0)
            options.idleTimeoutSec = v;
        else {
            std::fprintf(stderr, "webhost: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    webhost::ControlModule module;
    std::string error;
    if (!module.Load(error)) {
        std::fprintf(stderr, "webhost: %s\n", error.c_str());
        return 1;
    }
    httplib::Server server;
    int bound = -1;
    webhost::Configure(server, options, bound);
    webhost::AddRoutes(server, module, options);
    g_server = &server;
    ::signal(SIGTERM, on_signal);
    ::signal(SIGINT, on_signal);
    bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                      : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::fprintf(stderr, "webhost: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("port %d\n", bound);
    std::fflush(stdout);
    server.listen_after_bind();
    g_server = nullptr;
    return 0;
}
