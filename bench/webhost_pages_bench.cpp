// 100 page loads at once on the web host: each load fetches the queue page
// and then, as a browser does, every style sheet, script and picture the
// page names. The host runs with the control's module against the stand-in
// engine over a spool home of three queues and thirty jobs, all in a
// temporary folder of the benchmark's own. Counters: the loads answered
// whole (every request 200) of the 100, the requests made, and the slowest
// load.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

constexpr int kLoads = 100;

using webhosttest::Child;

std::string Entry(int id, int queue, const std::string& name) {
    std::string line = std::to_string(id) + "::" + std::to_string(queue) + "::" + name +
                       "::4::1::" + std::to_string(id % 6) + "::shown";
    for (int i = 8; i <= 32; ++i)
        line += "::0";
    return line + "\n";
}

// The host and the engine over a spool home of their own.
struct Host {
    std::string dir;
    Child engine, host;
    int port = 0;

    Host() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "webhost-bench.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        namespace fs = std::filesystem;
        for (const char* sub : {"queue", "state", "rt", "registry", "q0", "q1", "q2"})
            fs::create_directories(dir + "/" + sub);
        fs::permissions(dir + "/rt", fs::perms::owner_all);
        std::ofstream(dir + "/Queues.cfg") << "Proof::0::" << dir << "/q0::202\r\n"
                                           << "Plates::1::" << dir << "/q1::202\r\n"
                                           << "Archive::2::" << dir << "/q2::202\r\n";
        std::ofstream jobs(dir + "/queue/engine.q");
        for (int i = 1; i <= 30; ++i)
            jobs << Entry(i, i % 3, "page" + std::to_string(i) + ".tif");
        jobs << "END OF QUEUE";
        jobs.close();
        std::ofstream(dir + "/scenario") << "web\n";
        ::setenv("OstrelHOME", dir.c_str(), 1);
        ::setenv("PLATE_SPOOL_HOME", dir.c_str(), 1);
        ::setenv("PLATE_SIM_ENGINE_SCRIPT", (dir + "/scenario").c_str(), 1);
        ::setenv("PLATE_SIM_ENGINE_RECORD", (dir + "/record").c_str(), 1);
        ::setenv("PLATE_RUNTIME_DIR", (dir + "/rt").c_str(), 1);
        ::setenv("PLATE_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
        ::unsetenv("WORKFLOWHOME");
        if (!engine.Start({ENGINE_PROGRAM}) ||
            !host.Start({WEBHOST_PROGRAM, "--port", "0", "--features", "1"}))
            return;
        const std::string line = host.Line();
        if (line.rfind("port ", 0) == 0) port = std::atoi(line.c_str() + 5);
    }
    ~Host() {
        host.Stop();
        engine.Stop();
        std::filesystem::remove_all(dir);
    }
};

// The files a page names: src="..." and href="..." that are not links to
// other pages (.asp).
std::set<std::string> Resources(const std::string& page) {
    std::set<std::string> out;
    for (const char* key : {"src=\"", "SRC=\"", "href=\""}) {
        const std::string k = key;
        for (std::size_t at = page.find(k); at != std::string::npos; at = page.find(k, at + 1)) {
            const std::size_t end = page.find('"', at + k.size());
            if (end == std::string::npos) break;
            std::string ref = page.substr(at + k.size(), end - at - k.size());
            if (ref.find(".asp") != std::string::npos) continue;
            if (ref.rfind("./", 0) == 0) ref = ref.substr(1);
            if (ref.empty() || ref[0] != '/') ref = "/" + ref;
            out.insert(ref);
        }
    }
    return out;
}

void PageLoads(benchmark::State& state) {
    Host host;
    if (host.port <= 0) {
        state.SkipWithError("the web host did not start");
        return;
    }
    // Once, so that the host's link has reached the engine.
    for (int i = 0; i < 40; ++i) {
        httplib::Client c("127.0.0.1", host.port);
        c.set_read_timeout(30, 0);
        auto r = c.Get("/ostrelviewer.asp");
        if (r && r->body.find("responding and running") != std::string::npos) break;
    }
    int answered = 0;
    long requests = 0;
    double slowest = 0;
    for (auto _ : state) {
        std::atomic<int> whole{0};
        std::atomic<long> made{0};
        std::vector<double> seconds(kLoads, 0);
        std::vector<std::thread> loads;
        for (int i = 0; i < kLoads; ++i)
            loads.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                httplib::Client c("127.0.0.1", host.port);
                c.set_read_timeout(120, 0);
                c.set_keep_alive(true);
                auto page = c.Get("/ostrelviewer.asp");
                ++made;
                bool ok = page && page->status == 200;
                if (ok)
                    for (const std::string& ref : Resources(page->body)) {
                        auto r = c.Get(ref.c_str());
                        ++made;
                        ok = ok && r && r->status == 200;
                    }
                seconds[i] =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (ok) ++whole;
            });
        for (std::thread& t : loads)
            t.join();
        answered = whole;
        requests = made;
        for (double s : seconds)
            slowest = std::max(slowest, s);
    }
    state.counters["loads_answered"] = answered;
    state.counters["loads"] = kLoads;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["slowest_load_s"] = slowest;
}

} // namespace

BENCHMARK(PageLoads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
