// The log viewer opening a 200 MB log of 2.6 million lines: the time from
// Open to the text shown, and the process's peak resident memory while it
// loads (the peak is reset before each load). The log is written once into
// LOGPAD_BENCH_DIR (default: the temporary folder) and removed at the end.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "panes.h"

namespace {

std::string g_log;
std::size_t g_logBytes = 0;

// Lines shaped like an engine log: a time, a thread, a level and a message.
void WriteLog(const std::string& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937 random(200);
    static const char* const kLevels[] = {"INFO", "WARNING", "ERROR"};
    static const char* const kWords[] = {"plate", "exposed", "queue", "job",   "timeout", "drum",
                                         "laser", "ready",   "page",  "strip", "engine",  "raster"};
    std::string line;
    std::size_t written = 0, n = 0;
    while (written < bytes) {
        char head[64];
        std::snprintf(head, sizeof head,
                      "[%02zu:%02zu:%02zu.%03zu] {0x%04X} %s: ", n / 3600000 % 24, n / 60000 % 60,
                      n / 1000 % 60, n % 1000, unsigned(random() & 0xFFFF), kLevels[random() % 3]);
        line = head;
        for (int w = 0; w < 4; ++w) {
            line += kWords[random() % 12];
            line += ' ';
        }
        line += std::to_string(n);
        line += "\r\n";
        out << line;
        written += line.size();
        ++n;
    }
    g_logBytes = written;
}

long PeakKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_OpenLargeLog(benchmark::State& state) {
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        state.ResumeTiming();
        {
            logpad_ui::ChildFrame frame(false);
            if (!frame.Open(g_log)) {
                state.SkipWithError("the log did not open");
                return;
            }
            benchmark::DoNotOptimize(frame.Document()->text->blockCount());
            state.PauseTiming();
            peak = std::max(peak, PeakKiB());
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_logBytes));
    state.counters["file_MB"] = double(g_logBytes) / 1e6;
    state.counters["peak_rss_MB"] = double(peak) * 1024 / 1e6;
    state.counters["peak_per_file"] = double(peak) * 1024 / double(g_logBytes);
}
BENCHMARK(BM_OpenLargeLog)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const char* folder = std::getenv("LOGPAD_BENCH_DIR");
    g_log = std::string(folder && *folder ? folder : "/tmp") + "/logpad_bench_200MB.log";
    WriteLog(g_log, std::size_t(200) * 1000 * 1000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(g_log.c_str());
    return 0;
}
