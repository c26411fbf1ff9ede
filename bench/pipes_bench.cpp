// The spool pipe library and the console's view of the engine:
//   BM_PipeLibraryFrames   frames a second from a client slot to the server
//                          slot's handler through the pipe library (send,
//                          listen thread, frame reader, handler)
//   BM_RawSocketFrames     the same frames written to a Unix socket pair and
//                          taken apart by a plain reader thread: what a
//                          program without the library would do
//   BM_EngineWorld         the whole world of a 10,000-job engine.q: 3/32 to
//                          the stand-in engine until 0/43 has arrived
// Pipes live in a runtime folder of the run's own; the engine's home is a
// temporary folder. The stand-in engine is found in PLATE_BIN_DIR (set at
// build time; the environment may override it).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "plugincomms/PipeComms.h"
#include "plugincomms/PipeFrame.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBurst = 1000;
const char* kText = "0;44;1;4711;4711::1::plate-0001.tif::4::1::2::Active::0::0::0::1;";

struct Counter {
    std::mutex lock;
    std::condition_variable cv;
    long count = 0;
    long worlds = 0;

    void add(bool world_end) {
        std::lock_guard<std::mutex> g(lock);
        ++count;
        if (world_end) ++worlds;
        cv.notify_all();
    }
    bool wait_count(long n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return count >= n; });
    }
    bool wait_worlds(long n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return worlds >= n; });
    }
};

Counter g_counter;

void count_handler(void*, const char* text) {
    g_counter.add(std::strncmp(text, "0;43;", 5) == 0);
}

void count_default(const char* text) {
    count_handler(nullptr, text);
}

std::string temp_folder(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

struct RunFolder {
    std::string path = temp_folder("plate-pipes-bench-");
    RunFolder() { ::setenv("PLATE_RUNTIME_DIR", (path + "/run").c_str(), 1); }
    ~RunFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

RunFolder& run_folder() {
    static RunFolder f;
    return f;
}

void BM_PipeLibraryFrames(benchmark::State& state) {
    run_folder();
    using namespace plugincomms;
    PipeTimings t;
    t.connect_wait_ms = 5;
    PipeSetTimings(t);
    if (PipeOpen("\\\\.\\pipe\\Bench", count_handler, nullptr, true, true, 0, false, 0, 40) != 0 ||
        PipeOpen("\\\\.\\pipe\\Bench", nullptr, nullptr, true, false, 0, false, 0, 41) != 0) {
        state.SkipWithError("cannot open the pipes");
        return;
    }
    // The client runs its listen thread too: a slot counts as connected once
    // that thread has found the pipe readable.
    long expected = g_counter.count;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            if (PipeSendMessage(kText, 100, 41) != 0) state.SkipWithError("send failed");
        expected += kBurst;
        if (!g_counter.wait_count(expected)) state.SkipWithError("frames lost");
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    PipeClose(41);
    PipeClose(40);
}
BENCHMARK(BM_PipeLibraryFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawSocketFrames(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::atomic<long> received{0};
    std::thread reader([&] {
        plugincomms::PipeFrameReader frames;
        const plugincomms::PipeFrameReader::Sink sink = [&](const char*, uint32_t) { ++received; };
        uint8_t buf[65536];
        for (;;) {
            const ssize_t n = ::read(sv[1], buf, sizeof buf);
            if (n <= 0) return;
            frames.Feed(buf, std::size_t(n), sink);
        }
    });
    plugincomms::PipeFrame f;
    (void)plugincomms::PipeBuildFrame(kText, f);
    long expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            if (::write(sv[0], f.bytes.data(), f.size) != ssize_t(f.size))
                state.SkipWithError("write failed");
        expected += kBurst;
        while (received.load() < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    ::close(sv[0]);
    reader.join();
    ::close(sv[1]);
}
BENCHMARK(BM_RawSocketFrames)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EngineWorld(benchmark::State& state) {
    const int jobs = int(state.range(0));
    RunFolder& run = run_folder();
    const std::string home = run.path + "/home" + std::to_string(jobs);
    fs::create_directories(home + "/queue");
    {
        std::ofstream q(home + "/Queues.cfg");
        for (int i = 0; i < 10; ++i)
            q << "Queue" << i << "::0::hot" << i << "::202:: ::-3::4::1\n";
        std::ofstream e(home + "/queue/engine.q", std::ios::binary);
        for (int id = 1; id <= jobs; ++id) {
            e << id << "::" << id % 10 << "::plate-" << id << ".tif::4::1::0::Queued";
            for (int f = 8; f <= 32; ++f)
                e << "::" << (f == 24 ? "plate-" + std::to_string(id) + ".tif" : "0");
            e << "\n";
        }
        e << "END OF QUEUE";
    }
    using namespace plugincomms;
    PipeSetDefaultHandler(count_default);
    if (!OpenSpoolerViewerPipeServer()) {
        state.SkipWithError("cannot open the console pipe");
        return;
    }
    const char* bin = std::getenv("PLATE_BIN_DIR");
    plat::ProcessOptions opt;
    opt.environment = {"PLATE_SPOOL_HOME=" + home, "PLATE_SIM_ENGINE_WAIT_MS=5"};
    auto engine = plat::start_process({std::string(bin ? bin : PLATE_BIN_DIR) + "/Engine"}, opt);
    if (!engine) {
        state.SkipWithError("cannot start the engine");
        PipeCloseAll();
        PipeResetQuitForTesting();
        return;
    }
    // The engine says ready with 3/4; wait for that one message.
    if (!g_counter.wait_count(g_counter.count + 1)) state.SkipWithError("no engine");
    long worlds = g_counter.worlds;
    for (auto _ : state) {
        if (PipeSendMessage("3;32;1;0;;", 100, 2) != 0) state.SkipWithError("send failed");
        if (!g_counter.wait_worlds(++worlds)) state.SkipWithError("no world");
    }
    state.SetItemsProcessed(state.iterations() * jobs);
    PipeCloseAll();
    PipeResetQuitForTesting();
    plat::wait(*engine, 10000);
    PipeSetDefaultHandler(nullptr);
}
BENCHMARK(BM_EngineWorld)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
