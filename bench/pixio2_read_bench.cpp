// Reading TIFFs line by line: PixIO2ReadLine (plain reading, and the image
// viewer's mode with a budget and a spill file) beside libtiff's
// TIFFReadScanline over the same file. Throughput is in bytes of decoded
// lines. The files are read from the folder PLATE_BENCH_INPUTS; without it,
// or without a file, the benchmark reports that it skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tiffio.h>
#include <vector>

#include "pixio2/PixIO2.h"

namespace {

// An unset folder variable and an absent file both give an empty string, so callers need only one
// test, path.empty(), to decide on skipping.
std::string Input(const char* name) {
    const char* dir = std::getenv("PLATE_BENCH_INPUTS");
    if (!dir) return {};
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    return std::filesystem::exists(p) ? p.string() : std::string();
}

// The caller's mode is the only difference between the plain and the viewer runs. Every iteration
// creates, opens, reads and destroys its own image, so opening is part of the measured time and no
// image handle carries over from one iteration to the next.
void Pixio2Lines(benchmark::State& state, const char* name, uint32_t mode) {
    const std::string path = Input(name);
    if (path.empty()) {
        state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
        return;
    }
    uint64_t raster = 0;
    for (auto _ : state) {
        PixIO2Image* image = PixIO2Create(nullptr, nullptr);
        if (PixIO2OpenA(image, path.c_str(), mode, 0) != 0) {
            PixIO2Destroy(image);
            state.SkipWithError("PixIO2 cannot open the input");
            return;
        }
        // The line length is known only after a successful open, so the buffer is sized here and
        // not before the loop.
        std::vector<uint8_t> line(PixIO2GetBytesPerLine(image));
        const uint32_t planes = PixIO2GetPlanesPerPixel(image);
        const uint32_t height = PixIO2GetHeightPixels(image);
        // Reset for each iteration: raster holds the bytes of one pass over the file and is
        // multiplied by the iteration count at the end.
        raster = 0;
        for (uint32_t p = 0; p < planes; ++p) {
            // PixIO2ReadLine is given no line number, so the image keeps the position itself. The
            // absolute seek selects plane p before its lines are read in order.
            PixIO2SeekPlane(image, static_cast<int32_t>(p), PIXIO2_SEEK_SET);
            for (uint32_t y = 0; y < height; ++y) {
                if (PixIO2ReadLine(image, line.data()) != 0) {
                    // The image is a plain pointer without a scope guard, so each early return has
                    // to destroy it first.
                    PixIO2Destroy(image);
                    state.SkipWithError("PixIO2 read failed");
                    return;
                }
                benchmark::DoNotOptimize(line.data());
                raster += line.size();
            }
        }
        PixIO2Destroy(image);
    }
    state.SetBytesProcessed(static_cast<int64_t>(raster * state.iterations()));
}

// Keeps the shape of Pixio2Lines, with open, buffer, planes, lines and close inside the iteration,
// so that the two byte rates can be compared.
void LibtiffScanlines(benchmark::State& state, const char* name) {
    const std::string path = Input(name);
    if (path.empty()) {
        state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
        return;
    }
    uint64_t raster = 0;
    for (auto _ : state) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        if (!t) {
            state.SkipWithError("libtiff cannot open the input");
            return;
        }
        uint32_t height = 0;
        // Both tags may be absent from a file; the Defaulted calls then supply the TIFF default of
        // 1, which for the planar tag means interleaved samples.
        uint16_t samples = 1, planar = 1;
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
        // Interleaved samples share one scanline, so three samples need one pass; stored as
        // separate planes, they need three passes of shorter lines.
        const uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
        std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(t)));
        raster = 0;
        for (uint16_t p = 0; p < planes; ++p) {
            for (uint32_t y = 0; y < height; ++y) {
                // Lines are asked for in ascending order, since libtiff decodes a compressed strip
                // sequentially and going back would mean decoding it again from its start.
                if (TIFFReadScanline(t, line.data(), y, p) < 0) break;
                benchmark::DoNotOptimize(line.data());
                raster += line.size();
            }
        }
        TIFFClose(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(raster * state.iterations()));
}

// The benchmarks keep these pointers until they run, which works because string literals live as
// long as the program.
const char* kFiles[] = {"plate_g4_r64.tif", "plate_g4_strip1.tif", "contone_lzw_r64.tif",
                        "contone_lzw2_strip1.tif", "contone_rgb_lzw2_r64.tif"};

} // namespace

// Benchmarks are registered at run time because their names are built from the file list. The
// final 0 of setenv leaves a value already in the environment untouched.
int main(int argc, char** argv) {
    // squeeze2 lies beside the other programs of the build.
    setenv("PLATE_MODULE_PATH", PIXIO2_BENCH_BIN_DIR, 0);
    for (const char* file : kFiles) {
        benchmark::RegisterBenchmark((std::string("pixio2/") + file).c_str(), Pixio2Lines, file,
                                     uint32_t{PIXIO2_MODE_READ})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            (std::string("pixio2_viewer/") + file).c_str(), Pixio2Lines, file,
            uint32_t{PIXIO2_MODE_READ | PIXIO2_MODE_CACHE_BUDGET | PIXIO2_MODE_SPILL_FILE})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("libtiff/") + file).c_str(), LibtiffScanlines,
                                     file)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    // Registration has to be finished before the run starts. Initialize takes the library's own
    // options, such as a filter, out of argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
