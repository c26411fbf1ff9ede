// The viewer's rendering of a 19,840 x 14,030 plate into a 1600 x 1000 view:
// open to the first complete pass and to the finished fit picture; three
// click-zoom steps in at the centre and back out, cold and from the display
// cache; Flip and Rotate at fit; one page of scrolling at zoom 1. Beside them
// the yardstick: libtiff decoding the whole page. Times are wall-clock of the
// worker (manual time). Without PLATE_BENCH_INPUTS the benchmarks skip.
#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platescope/display_cache.h"
#include "platescope/geometry.h"
#include "platescope/image_file.h"
#include "platescope/render.h"

using namespace platescope;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kViewW = 1600, kViewH = 1000;

// Returns an empty string when the folder variable is unset or the file does not exist; callers
// treat both alike and skip.
std::string Input(const char* name) {
    const char* dir = std::getenv("PLATE_BENCH_INPUTS");
    if (!dir) return {};
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    return std::filesystem::exists(p) ? p.string() : std::string();
}

// Yields seconds, the unit SetIterationTime expects, from a steady clock that changes to the
// system time cannot disturb.
double Seconds(Clock::time_point a) {
    return std::chrono::duration<double>(Clock::now() - a).count();
}

// Runs a job to its first complete pass (firstOnly) or to its end.
double RenderTime(RenderJob& job, const RenderParams& p, bool firstOnly) {
    const auto t0 = Clock::now();
    job.Start(p);
    // The job works on its own while this thread polls every 200 microseconds, so a result may be
    // noticed about that much late. If the job ends before a poll has seen a completed pass, the
    // loop falls through and the time of the whole run is returned, in first-pass mode too.
    while (job.Active()) {
        if (firstOnly) {
            for (const PassRecord& r : job.Passes())
                if (r.completed) {
                    // The time is taken before Stop, so winding down the unfinished rest is not
                    // counted. The normal end below reads the clock after Stop.
                    const double s = Seconds(t0);
                    job.Stop();
                    return s;
                }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    job.Stop();
    return Seconds(t0);
}

// The orientation goes into the zoom calculation as well as the parameters, because a turned page
// can need a different zoom to fit the same view. Scroll stays at its default.
RenderParams FitParams(ImageFile& image, int orientation) {
    const SourceInfo i = image.Info();
    RenderParams p;
    p.zoom = FitZoom({i.width, i.height, i.dpiX, i.dpiY}, orientation, kViewW, kViewH);
    p.orientation = orientation;
    p.width = kViewW;
    p.height = kViewH;
    return p;
}

void Yardstick(benchmark::State& state, const char* name) {
    const std::string path = Input(name);
    if (path.empty()) return state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
    for (auto _ : state) {
        // Opening, allocating the line buffer and closing all count, so the yardstick covers the
        // complete cost of getting at the page's lines once.
        const auto t0 = Clock::now();
        TIFF* t = TIFFOpen(path.c_str(), "r");
        std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(t)));
        uint32_t h = 0;
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        // Ascending order lets libtiff go through each compressed strip once.
        for (uint32_t y = 0; y < h; ++y)
            TIFFReadScanline(t, line.data(), y, 0);
        TIFFClose(t);
        state.SetIterationTime(Seconds(t0));
    }
}

void OpenToPicture(benchmark::State& state, const char* name, bool firstOnly) {
    const std::string path = Input(name);
    if (path.empty()) return state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
    for (auto _ : state) {
        // The clock starts before the image object exists, so opening the file counts. That is why
        // the figure from RenderTime is discarded and the clock is read again below; RenderTime
        // has stopped the job by then, so stopping counts here in both modes.
        const auto t0 = Clock::now();
        ImageFile image;
        if (image.Open(path).error) return state.SkipWithError("cannot open the input");
        RenderJob job(&image, nullptr);
        const double render = RenderTime(job, FitParams(image, 0), firstOnly);
        (void)render;
        state.SetIterationTime(Seconds(t0));
    }
}

// Three zoom steps in at the centre, then three out; `cached` runs the
// sequence once beforehand so that every geometry is in the display cache.
void ZoomSteps(benchmark::State& state, const char* name, bool cached, bool firstOnly) {
    const std::string path = Input(name);
    if (path.empty()) return state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
    // The image is opened once for all steps and iterations; only rendering is measured.
    ImageFile image;
    if (image.Open(path).error) return state.SkipWithError("cannot open the input");
    const SourceInfo i = image.Info();
    const ImageShape shape{i.width, i.height, i.dpiX, i.dpiY};
    std::vector<RenderParams> steps;
    RenderParams p = FitParams(image, 0);
    // Works out the six views beforehand, so this arithmetic stays out of the measurement. Steps 0
    // to 2 zoom in and steps 3 to 5 zoom out. The starting fit view is not in the list.
    for (int k = 0; k < 6; ++k) {
        View v{shape, p.zoom, 0, p.scrollX, p.scrollY};
        // Finds the image point at the middle of the view, using the old zoom and scroll; it must
        // be taken before v is changed.
        const PointD centre = ClientToImage(v, kViewW / 2.0, kViewH / 2.0);
        p.zoom = ClickZoom(shape, 0, p.zoom, k >= 3);
        v.zoom = p.zoom;
        // With scroll at zero, ImageToClient gives the point's place on the unscrolled picture at
        // the new zoom. Subtracting half the view yields the scroll that brings it back to the
        // middle: 2,000 across gives 2,000 - 800 = 1,200, while 500 gives -300, which becomes 0.
        v.scrollX = v.scrollY = 0;
        const PointD at = ImageToClient(v, centre.x, centre.y);
        p.scrollX = std::max(0, int(at.x - kViewW / 2.0));
        p.scrollY = std::max(0, int(at.y - kViewH / 2.0));
        steps.push_back(p);
    }
    for (auto _ : state) {
        state.PauseTiming();
        // A new cache for each iteration, so that a cold run starts empty. It is shared by all six
        // steps, so cold describes the first step and not a cache emptied before each one.
        // Declared before the job, it outlives the job that points to it.
        DisplayCache cache;
        RenderJob job(&image, &cache);
        // The warm-up renders every step to its end, even when only first passes are measured. Its
        // times are thrown away and never reach SetIterationTime.
        if (cached)
            for (const RenderParams& s : steps)
                RenderTime(job, s, false);
        state.ResumeTiming();
        double total = 0;
        for (const RenderParams& s : steps)
            total += RenderTime(job, s, firstOnly);
        // Reports the mean of the six steps, not the length of the whole sequence.
        state.SetIterationTime(total / steps.size());
    }
}

// Renders the whole fit picture in the turned orientation. The job has no display cache, so no
// earlier picture can be reused, and the image is opened outside the loop, so opening is not
// counted.
void Turn(benchmark::State& state, const char* name, bool rotate) {
    const std::string path = Input(name);
    if (path.empty()) return state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
    ImageFile image;
    if (image.Open(path).error) return state.SkipWithError("cannot open the input");
    for (auto _ : state) {
        RenderJob job(&image, nullptr);
        // Both turns start from orientation 0, so each iteration measures the same turn and not a
        // growing series of them.
        const int o = rotate ? RotateOrientation(0) : FlipOrientation(0);
        state.SetIterationTime(RenderTime(job, FitParams(image, o), false));
    }
}

void ScrollPage(benchmark::State& state, const char* name) {
    const std::string path = Input(name);
    if (path.empty()) return state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
    ImageFile image;
    if (image.Open(path).error) return state.SkipWithError("cannot open the input");
    for (auto _ : state) {
        // A new job without a cache makes this the cost of a full view of fresh content, not of a
        // narrow strip uncovered by a small scroll.
        RenderJob job(&image, nullptr);
        RenderParams p;
        p.zoom = 1;
        p.width = kViewW;
        p.height = kViewH;
        // Four view heights down, 4 x 1,000, so the picture does not begin at the top of the page.
        p.scrollY = 4000;
        state.SetIterationTime(RenderTime(job, p, false));
    }
}

} // namespace

// Registers one function for both files. There is no comma before __VA_ARGS__, so extra arguments
// must bring their own: PLATES(fn, , true) passes true after the file name. The last registration
// lacks its semicolon, which the place of use supplies.
#define PLATES(fn, ...)                                                                            \
    BENCHMARK_CAPTURE(fn, r64, "plate_g4_r64.tif" __VA_ARGS__)                                     \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->Iterations(2);                                                                           \
    BENCHMARK_CAPTURE(fn, strip1, "plate_g4_strip1.tif" __VA_ARGS__)                               \
        ->UseManualTime()                                                                          \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->Iterations(2)

PLATES(Yardstick);
// The last argument is firstOnly. Manual time makes the library report what SetIterationTime was
// given, and the fixed iteration count stops it from repeating these long runs until its usual
// minimum time is reached.
BENCHMARK_CAPTURE(OpenToPicture, first_pass_r64, "plate_g4_r64.tif", true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(OpenToPicture, finished_r64, "plate_g4_r64.tif", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(OpenToPicture, first_pass_strip1, "plate_g4_strip1.tif", true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(OpenToPicture, finished_strip1, "plate_g4_strip1.tif", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
// The two flags are cached, then firstOnly. A single iteration already holds six renders.
BENCHMARK_CAPTURE(ZoomSteps, cold_first_pass, "plate_g4_r64.tif", false, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(ZoomSteps, cold_finished, "plate_g4_r64.tif", false, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// With cached set, one iteration makes twelve full renders, of which the last six are timed.
BENCHMARK_CAPTURE(ZoomSteps, cached_finished, "plate_g4_r64.tif", true, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// The flag chooses the turn: false flips, true rotates.
BENCHMARK_CAPTURE(Turn, flip_strip1, "plate_g4_strip1.tif", false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(Turn, rotate_strip1, "plate_g4_strip1.tif", true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(ScrollPage, zoom1_r64, "plate_g4_r64.tif")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();
