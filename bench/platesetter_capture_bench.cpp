// One plate page through the simulated board, in-process:
//   BM_PlatePage/0   the video takes the lines and puts them out (no capture)
//   BM_PlatePage/1   the same with the capture written to a file
// The page is 19,840 x 14,030 pixels (2,480 bytes a line, about 35 MB), fed
// to the FIFO (2 MiB) in blocks while the page runs at 600 lines a second of board
// time. The capture file lives in a folder of the run's own.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platesetter/board.h"

namespace {

using psim::Board;
using psim::ControlAnswer;
using psim::kNsPerMs;

void write_page(Board& b, uint8_t page, std::vector<uint8_t> bytes) {
    (void)b.chip().control({0x40, 0xB0, page, 0, 4}, bytes.data(), 4);
}

void run_page(Board& b, uint32_t lines, uint32_t bytes_per_line) {
    const uint32_t values[] = {0, 10, lines, 10, 4, bytes_per_line, 4, 0};
    for (uint8_t id = 0; id < 8; ++id)
        write_page(b, 58,
                   {id, static_cast<uint8_t>(values[id] >> 16),
                    static_cast<uint8_t>(values[id] >> 8), static_cast<uint8_t>(values[id])});
    write_page(b, 57, {0, 0, 0x10 | 2 << 5, 0});
    write_page(b, 57, {0, 0, 0x80 | 2 << 5, 0});
    write_page(b, 129, {0x01, 0, 0, 0});
    // Half a second of lines at a time, into the board's 2 MiB FIFO.
    std::vector<uint8_t> block(static_cast<size_t>(bytes_per_line) * 300, 0x5A);
    for (uint32_t y = 0; y < lines; y += 300) {
        (void)b.chip().submit_out(block);
        b.advance_sim(500 * kNsPerMs);
    }
    b.advance_sim(2000 * kNsPerMs);
}

void BM_PlatePage(benchmark::State& state) {
    const bool capture = state.range(0) != 0;
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/platebench.XXXXXX";
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const uint32_t lines = 14030, bytes_per_line = 2480;
    for (auto _ : state) {
        state.PauseTiming();
        Board b;
        b.advance_sim(200 * kNsPerMs);
        (void)b.set_knob("usb_rate", 1000000000);
        (void)b.set_knob("spinner_spinup_ms", 0);
        write_page(b, 36, {0, 0xC0, 0xA6, 0x6B}); // 600 revolutions a second
        b.advance_sim(30 * kNsPerMs);
        if (capture) b.video().set_capture(folder + "/plate.pbm");
        state.ResumeTiming();
        run_page(b, lines, bytes_per_line);
        std::string end;
        if (!b.get("video.last_end", end) || end != "ended")
            state.SkipWithError("page did not end");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * lines * bytes_per_line);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_PlatePage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
