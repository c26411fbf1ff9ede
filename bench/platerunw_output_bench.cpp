// One plate through the plate output program's run:
//   BM_PlateOutput/0   the buffer pool and send loop without an engine
//   BM_PlateOutput/1   the same into the simulated SCSI engine (its own
//                      process, started from the build's bin folder)
// The plate is 558.8 x 762 mm at 1200 dpi: 26,400 x 36,000 pixels, 3,300
// bytes a line, about 119 MB. Bytes per second are the benchmark's rate.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KxDBWIN.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/scsi.h"
#include "platform/sync.h"
#include "ptrun.h"
#include "ptscsi.h"

namespace {

// 3,300 bytes of 8 pixels make 26,400 pixels a line, and 3,300 x 36,000 gives 118,800,000 bytes.
// details() and area_mm() describe the same plate, so a change here must be carried through to the
// millimetres there.
constexpr uint32_t kBytesPerLine = 3300;
constexpr uint32_t kLines = 36000;

// A plate of lines that repeat one pattern.
class PlateSource : public prun::ExposeArea {
public:
    // Only the low byte of i * 7 is kept: 0, 7, 14 and so on to 252, then 3. As 7 is odd, all 256
    // byte values occur before the sequence repeats.
    PlateSource() : line_(kBytesPerLine) {
        for (uint32_t i = 0; i < kBytesPerLine; ++i)
            line_[i] = static_cast<uint8_t>(i * 7);
    }
    bool has_images() const override { return true; }
    uint64_t image_bytes() const override { return uint64_t{kBytesPerLine} * kLines; }
    // Hands out the next bytes of the plate, at most capacity, and moves done_ on. A source
    // therefore serves one pass only; once it is used up, further calls fill 0 bytes and report
    // the end again.
    uint32_t fill(uint8_t* dest, uint32_t capacity, uint32_t* filled) override {
        const uint64_t left = image_bytes() - done_;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, capacity));
        for (uint32_t at = 0; at < n;) {
            // A buffer need not end on a line boundary, so copying resumes in the middle of the
            // pattern. With a capacity of 1,048,576 the first call ends 2,476 bytes into a line;
            // the second starts at offset 2,476 and copies a piece of 824 bytes before whole lines
            // follow.
            const uint32_t offset = static_cast<uint32_t>((done_ + at) % kBytesPerLine);
            const uint32_t piece = std::min(n - at, kBytesPerLine - offset);
            std::memcpy(dest + at, line_.data() + offset, piece);
            at += piece;
        }
        done_ += n;
        *filled = n;
        // The end is reported together with the last bytes, not by an extra empty call, so a
        // caller must still use what was filled when it sees kEndOfData.
        return done_ == image_bytes() ? prun::kEndOfData : 0;
    }
    prun::ExposeDetails details() const override {
        prun::ExposeDetails d;
        // The corners are inclusive, hence the -1: the area runs from 0 to 35,999 in lines and
        // from 0 to 26,399 in pixels.
        d.expose = PtRect{0, 0, kLines - 1, kBytesPerLine * 8 - 1};
        d.data = d.expose;
        d.x_numerator = d.y_numerator = 1200;
        return d;
    }
    // Same order as the pixel rectangle, lines first: 36,000 / 1200 x 25.4 = 762.0 and 26,400 /
    // 1200 x 25.4 = 558.8.
    PtRectMm area_mm() const override { return PtRectMm{0, 0, 762.0, 558.8}; }
    std::vector<prun::ImageInfo> images() const override { return {{"plate.tif", 0xFFFF}}; }
    uint16_t comms_id() const override { return 0; }
    uint32_t block_length() const override { return 512; }

private:
    std::vector<uint8_t> line_;
    uint64_t done_ = 0;
};

// Puts fixed answers in place of the engine queries, each returning 0. It is used with and without
// the simulated engine, so both variants see the same answers.
void InstallEngineOperations() {
    prun::EngineHooks& e = prun::ptEngineHooks();
    e.read_units = [](uint32_t* unit, uint32_t* divisor) {
        *unit = 1;
        *divisor = 100;
        return 0u;
    };
    e.write_units = [](uint32_t, uint32_t) { return 0u; };
    // Divided by the 100 that read_units reports, these are 558.80 and 762.00, exactly the plate's
    // size in area_mm().
    e.read_max_area = [](uint32_t* fast, uint32_t* slow) {
        *fast = 55880;
        *slow = 76200;
        return 0u;
    };
    prun::PlotHooks& p = prun::ptPlotHooks();
    p.is_vandrel = [](bool* autoloader) {
        *autoloader = false;
        return 0u;
    };
    p.read_state = [](uint8_t* status, uint32_t* position) {
        *status = 0;
        *position = 0;
        return 0u;
    };
}

std::string BinFolder() {
    if (const char* bin = std::getenv("PLATE_BIN_DIR")) return bin;
    // readlink does not terminate its result; the zeroed array and the byte held back do. The
    // program's folder is then swapped for its sibling bin, so /build/bench/prog gives /build/bin.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    return (std::filesystem::path(self).parent_path().parent_path() / "bin").string();
}

void BM_PlateOutput(benchmark::State& state) {
    const bool engine = state.range(0) != 0;
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/platerunbench.XXXXXX";
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // The working folder belongs to the whole process. It is kept here so that it can be restored
    // before the temporary folder is deleted.
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    // The relative name lands in the temporary folder because the working folder was changed just
    // above.
    std::ofstream("PLOTTER.CFG") << "PLATERUN_TMPDIR work\r\n";
    ::setenv("PLOTDATADIR", folder.c_str(), 1);
    ::setenv("PLATE_SCSI_DIR", (folder + "/ports").c_str(), 1);
    kxsup::KxDBSetLevel(0);
    ptOpenMemory();
    InstallEngineOperations();

    std::shared_ptr<plat::ProcessHandle> sim;
    if (engine) {
        sim = plat::start_process({BinFolder() + "/scsiengine", "--port", "0", "--knob",
                                   "autoloader=0", "--knob", "max_transfer=1048576", "--knob",
                                   "max_pages=257"});
        bool ready = false;
        // The engine starts in its own process, so its port is probed until it opens: at most 500
        // tries 10 ms apart, about five seconds, ending early if the process dies. The probe's
        // port object is dropped at once, before ptScsiOpen makes the lasting connection.
        for (int i = 0; i < 500 && sim && sim->running() && !ready; ++i) {
            ready = static_cast<bool>(plat::ScsiPort::open(0));
            if (!ready) plat::sleep_ms(10);
        }
        if (!ready || ptScsiOpen(0, 7, 6, false) != 0) {
            state.SkipWithError("no simulated engine");
            if (sim) sim->terminate(0);
            std::filesystem::current_path(old_cwd);
            std::filesystem::remove_all(folder);
            return;
        }
    }
    prun::RunParams params;
    prun::ptInitRunParams(&params);
    if (!engine) params.flags = prun::kRunNoScsi;
    uint64_t bytes = 0;
    for (auto _ : state) {
        // A new source for each run, since done_ only counts up and a used one would report its
        // end at once.
        PlateSource plate;
        if (prun::runPlot({&plate}, params, nullptr) != 0) {
            state.SkipWithError("the run failed");
            // Leaves the loop rather than the function, so that the shared teardown below still
            // runs.
            break;
        }
        bytes += plate.image_bytes();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (engine) {
        // The port is closed while the engine still runs; then the engine is ended and waited for,
        // all before the folder holding its ports is removed.
        ptScsiClose();
        sim->terminate(0);
        plat::wait(*sim, 10000);
    }
    ptCloseMemory();
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PlateOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
