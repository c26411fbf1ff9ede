// genlow on the 2400-dpi Group 4 plate (plate_g4_strip1.tif) to a 150-dpi
// averaged 8-bit TIFF, with and without ink-duct accumulation, beside
// `vips shrink` of the same file by 16 at one thread and at its default
// concurrency. Throughput is in input pixels. Without PLATE_BENCH_INPUTS,
// the file or the vips program, a benchmark reports that it skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>

#include "lowres/InkDuct.h"
#include "lowres/LowResGen.h"
#include "lowres/LowResUtil.h"
#include "lowres/LrgLog.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "pixio2/PixIO2.h"

namespace {

namespace fs = std::filesystem;

// An unset variable and a missing file both give an empty string, which the benchmarks test before
// they do any work.
std::string Input(const char* name) {
    const char* dir = std::getenv("PLATE_BENCH_INPUTS");
    if (!dir) return {};
    const fs::path p = fs::path(dir) / name;
    return fs::exists(p) ? p.string() : std::string();
}

// The folder is made on the first call and kept for the rest of the process. The process id in its
// name keeps two runs at the same time from writing over each other's output.
const fs::path& Scratch() {
    static const fs::path folder = [] {
        fs::path p = fs::temp_directory_path() / ("lowres-bench-" + std::to_string(::getpid()));
        fs::create_directories(p / "data");
        return p;
    }();
    return folder;
}

// Gives 0 when the image does not open. The width is widened before the multiplication, so the
// product is formed in 64 bits: a 19840 x 14030 plate gives 278,355,200.
int64_t Pixels(const std::string& path) {
    PixIO2Image* image = PixIO2Create(nullptr, nullptr);
    int64_t pixels = 0;
    if (PixIO2OpenA(image, path.c_str(), 1, 0) == 0)
        pixels = int64_t{PixIO2GetWidthPixels(image)} * PixIO2GetHeightPixels(image);
    PixIO2Destroy(image);
    return pixels;
}

// The static flag makes later calls return at once, so the setup runs once however many benchmarks
// call it. The callbacks with empty bodies drop whatever text or percentage they are handed.
void Quiet() {
    static bool done = false;
    if (done) return;
    done = true;
    LowResNS::SetLogProgramFolder(Scratch().string());
    LowResNS::SetLogConsole([](const char*) {});
    LowResNS::initLogFile("bench.log");
    LowResNS::LRSsetLogger([](const char*) {});
    LowResNS::SetDebugSink(nullptr);
    LowResNS::SetPcntPrinter([](int) {});
    LowResNS::SetLowResGen(LowResNS::low_res_gen);
}

void Genlow(benchmark::State& state, bool inkDuct) {
    const std::string path = Input("plate_g4_strip1.tif");
    if (path.empty()) {
        state.SkipWithError("PLATE_BENCH_INPUTS does not hold plate_g4_strip1.tif");
        return;
    }
    Quiet();
    // Ink-duct files go below the data folder; the image is named as if it
    // lay there.
    ::setenv("PLOTDATADIR", (Scratch() / "data").c_str(), 1);
    const std::string out = (Scratch() / "preview.tif").string();
    for (auto _ : state) {
        // The reset comes before the two assignments, so that it cannot undo them, and is repeated
        // so that each pass starts from the same options.
        LowResNS::IDGResetOptions();
        LowResNS::generate_data = inkDuct ? 1 : 0;
        LowResNS::conf_low_types = LowResNS::kLowTypeTIFF;
        if (LowResNS::genlow(path.c_str(), out.c_str(), 1, 150.0f, 8, nullptr, nullptr) != 0) {
            state.SkipWithError("genlow failed");
            return;
        }
    }
    // The pixels are counted after the loop, which keeps this extra opening of the file out of the
    // measured time.
    state.SetItemsProcessed(Pixels(path) * state.iterations());
}

// Each pass starts a new process, so the time includes program start-up, which the in-process
// genlow call does not pay.
void VipsShrink(benchmark::State& state, bool oneThread) {
    const std::string path = Input("plate_g4_strip1.tif");
    if (path.empty()) {
        state.SkipWithError("PLATE_BENCH_INPUTS does not hold plate_g4_strip1.tif");
        return;
    }
    const std::string out = (Scratch() / "vips.tif").string();
    plat::ProcessOptions options;
    if (oneThread) options.environment.push_back("VIPS_CONCURRENCY=1");
    for (auto _ : state) {
        // The factor 16 on both axes matches genlow's reduction: 2400 / 16 = 150 dpi.
        auto child = plat::start_process({"vips", "shrink", path, out, "16", "16"}, options);
        if (!child) {
            state.SkipWithError("vips is not installed (libvips-tools)");
            return;
        }
        plat::wait(*child, 600000);
        if (child->exit_code() != 0) {
            state.SkipWithError("vips failed");
            return;
        }
    }
    state.SetItemsProcessed(Pixels(path) * state.iterations());
}

// Wall-clock time is used throughout, because the CPU time of this process would leave out the
// work done in the vips child.
BENCHMARK_CAPTURE(Genlow, averaged_150dpi, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Genlow, averaged_150dpi_inkduct, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(VipsShrink, one_thread, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(VipsShrink, default_threads, false)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
