// Runs one plate update monitor until the named stop event is set.
//   platedefs_monitor_child <folder> <stop event name>
// Writes <folder>/ready once the monitor runs, <folder>/count after every
// callback and <folder>/result ("<callbacks> <Result>") at the end.
#include <atomic>
#include <cstdio>
#include <string>

#include "platedefs/platedefs.h"
#include "platform/named.h"

namespace {

std::string g_folder;
std::atomic<int> g_callbacks{0};

void Write(const std::string& name, const std::string& text) {
    const std::string tmp = g_folder + "/" + name + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), (g_folder + "/" + name).c_str());
    }
}

void OnUpdate(uint32_t userData) {
    const int n = ++g_callbacks;
    Write("count", std::to_string(n) + " " + std::to_string(userData));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    g_folder = argv[1];
    auto stop = plat::NamedEvent::create(argv[2], true, false);
    if (!stop) return 3;
    PlateUpdateMonitor monitor;
    monitor.StopEvent = stop.get();
    monitor.Callback = OnUpdate;
    monitor.UserData = 77;
    if (StartMonitorThread(&monitor) != 0) return 4;
    Write("ready", "1");
    plat::wait(*monitor.ThreadHandle, plat::kInfinite);
    Write("result", std::to_string(g_callbacks.load()) + " " + std::to_string(monitor.Result));
    return 0;
}
