// Sustained reading of plate-sized 1-bit TIFFs: pixio1's block loop (as the
// plate imager reads) beside libtiff reading the same file strip by strip.
// Throughput is in bytes of decoded raster. The files come from
// bench_make_inputs in the folder PLATE_BENCH_INPUTS; without it, or without a
// file, the benchmark reports that it skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tiffio.h>
#include <vector>

#include "KxImage.h"

namespace {

void* Alloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void Free(void* block, uint32_t) {
    std::free(block);
}

std::string Input(const char* name) {
    const char* dir = std::getenv("PLATE_BENCH_INPUTS");
    if (!dir) return {};
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    return std::filesystem::exists(p) ? p.string() : std::string();
}

// The imager's loop: fixed blocks until the end of the image.
void Pixio1Read(benchmark::State& state, const char* name) {
    const std::string path = Input(name);
    if (path.empty()) {
        state.SkipWithError("PLATE_BENCH_INPUTS does not hold the input");
        return;
    }
    std::vector<uint8_t> block(1 << 20);
    uint64_t raster = 0;
    for (auto _ : state) {
        KxImageT image = KxImageCreate(Alloc, Free);
        if (KxImageOpen(image, path.c_str(), KX_IMAGE_READ, 1, 0) != 0) {
            KxImageCloseHandle(image);
            state.SkipWithError("pixio1 cannot open the input");
            return;
        }
        raster = 0;
        uint32_t got = 0;
        int32_t rc;
        while ((rc = KxImageRead(image, block.data(), uint32_t(block.size()), &got)) == 0)
            raster += got;
        benchmark::DoNotOptimize(block.data());
        KxImageCloseHandle(image);
        if (rc != 2007) {
            state.SkipWithError("pixio1 read failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(raster * state.iterations()));
}

void LibtiffStrips(benchmark::State& state, const char* name) {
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
        std::vector<uint8_t> strip(static_cast<size_t>(TIFFStripSize(t)));
        raster = 0;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
            const tmsize_t n =
                TIFFReadEncodedStrip(t, s, strip.data(), static_cast<tmsize_t>(strip.size()));
            if (n < 0) break;
            raster += static_cast<uint64_t>(n);
        }
        benchmark::DoNotOptimize(strip.data());
        TIFFClose(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(raster * state.iterations()));
}

const char* kFiles[] = {"plate_g4_r64.tif", "plate_g4_strip1.tif", "plate_none_r64.tif"};

} // namespace

int main(int argc, char** argv) {
    // squeeze2 lies beside the other programs of the build.
    setenv("PLATE_MODULE_PATH", PIXIO1_BENCH_BIN_DIR, 0);
    for (const char* file : kFiles) {
        benchmark::RegisterBenchmark((std::string("pixio1/") + file).c_str(), Pixio1Read, file)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("libtiff/") + file).c_str(), LibtiffStrips, file)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
