// The plate road's throughput: a plate-sized 1-bit Group 4 page from its
// TIFF file through the plate imager, the personality setterdrive, the
// engine library and the USB layer into the simulated board's capture,
// beside the same file's plain Group 4 decode with pixio1 in the same run.
//
//   BM_Pixio1Decode  the page decoded into memory in the imager's transfer
//                    block size (256 KB), as the imager's reader reads it
//   BM_Road          one plate job an iteration on the resident imager:
//                    the time from the record's opening ("Imaging", after
//                    the plate is laid) until the engine has exposed the
//                    last line (progress 100 %), for the raster that was
//                    not yet read when the record opened. The counter
//                    stream_MiBps is the raster rate while the engine takes
//                    data: from the first transfer block's completion to
//                    the last one's, as the job log (level 5) times them.
//
// The board drains its FIFO as fast as it can: the bus runs at 1 GB a
// second, the FIFO holds 64 MiB (the whole page fits below its half-full
// mark, so the traverse starts once the page is in the FIFO) and the board
// clock runs 1000 times faster than real time while the page is exposed
// (ten times while the operator lays and takes off the plate).
//
// The page: the first 13,000 lines of the plate of bench_make_inputs
// (plate_g4_strip1.tif, 19,840 pixels wide), written again by pixio1 at
// 2540 dpi, the engine's resolution. Without PLATE_BENCH_INPUTS, or without
// that file, the benchmarks report that they skipped.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxImage.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "board_run.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platetest/board_road.h"
#include "platetest/child_messages.h"
#include "platetest/imager_road.h"
#include "platesetter/control_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPageLines = 13000;
constexpr uint32_t kBlockKB = 256;
constexpr uint32_t kRingBlocks = 8;
constexpr uint32_t kReaderSlots = 4;
constexpr int kParent = 7;
constexpr int kChild = 64;
constexpr const char* kGuid = "f618a337-2b7a-4115-aeaf-578a16a66677";

void* Alloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void Free(void* block, uint32_t) {
    std::free(block);
}

std::string BinDir() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return bin && *bin ? bin : ROAD_BENCH_BIN_DIR;
}

struct Image {
    KxImageT h = KxImageCreate(Alloc, Free);
    ~Image() {
        if (h) KxImageCloseHandle(h);
    }
};

// The run's folder: runtime, registry and device folders of its own, set
// before anything opens the message queue or the registry.
struct Folder {
    std::string path;
    Folder() : path(benchroad::MakeRunFolder("roadbench")) {}
    ~Folder() {
        std::error_code ec;
        if (Keep())
            std::fprintf(stderr, "road_bench: the run's folder is kept: %s\n", path.c_str());
        else if (!path.empty())
            fs::remove_all(path, ec);
    }
    // ROAD_BENCH_KEEP=1 keeps the folder (the imager's logs, the board's
    // capture) to see where the time goes.
    static bool Keep() {
        const char* keep = std::getenv("ROAD_BENCH_KEEP");
        return keep && std::string(keep) == "1";
    }
};
Folder* g_Folder = nullptr;

// The page: the generator's plate, cut to kPageLines, at 2540 dpi.
std::string RoadPage(std::string& why) {
    static std::string page;
    static std::string failure;
    if (!page.empty() || !failure.empty()) {
        why = failure;
        return page;
    }
    const char* dir = std::getenv("PLATE_BENCH_INPUTS");
    const fs::path source = fs::path(dir ? dir : "") / "plate_g4_strip1.tif";
    if (!dir || !fs::exists(source)) {
        why = failure = "PLATE_BENCH_INPUTS does not hold plate_g4_strip1.tif";
        return {};
    }
    const std::string out = g_Folder->path + "/road.tif";
    Image in, written;
    bool ok =
        KxImageOpen(in.h, source.c_str(), KX_IMAGE_READ, KX_IMAGE_TIFF, 0) == 0 &&
        uint32_t(KxImageGetDepth(in.h)) >= kPageLines &&
        KxImageOpenEx(written.h, out.c_str(), KX_IMAGE_WRITE, KX_IMAGE_TIFF, 0, 4, in.h) == 0 &&
        KxImageSetDepth(written.h, kPageLines) == 0;
    if (ok) {
        kxsup::tiff& t = KxImageGetHeader(written.h)->tif;
        t.xres = t.yres = 2540;
        t.xres_div = t.yres_div = 1;
        t.res_unit = 2;
    }
    const uint64_t size = uint64_t{KxImageGetBytesPerLine(in.h)} * kPageLines;
    std::vector<uint8_t> block(uint64_t{KxImageGetBytesPerLine(in.h)} * 256);
    for (uint64_t done = 0; ok && done < size;) {
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(block.size(), size - done));
        uint32_t got = 0, put = 0;
        ok = KxImageRead(in.h, block.data(), want, &got) == 0 && got == want &&
             KxImageWrite(written.h, block.data(), want, &put) == 0 && put == want;
        done += want;
    }
    if (!ok) KxImageSetDeleteOnClose(written.h, 1);
    ok = KxImageCloseHandle(written.h) == 0 && ok;
    written.h = nullptr;
    if (!ok) {
        why = failure = "cannot write the road's page through pixio1";
        return {};
    }
    page = out;
    return page;
}

// A message from the imager, with the time it was heard.
struct Msg : platetest::ChildMessage {
    Clock::time_point at;
};

// The simulated board, the resident imager with setterdrive, and the test's
// parent and operator: everything the road needs, started once.
class Road {
public:
    bool Start(const std::string& page, std::string& why) {
        page_ = page;
        const std::string dir = g_Folder->path;
        if (!platetest::WriteEngineKeys(dir + "/engine-data", true))
            return Fail(why, "cannot write the engine's keys");
        socket_ = dir + "/usb/" + kGuid + "-0.sock";
        capture_ = dir + "/plate.pbm";
        if (!benchroad::StartBoard(board_, BinDir(), socket_,
                                   {"--eeprom", dir + "/eeprom.bin", "--capture", capture_},
                                   {"usb_rate 1000000000", "fifo_size 67108864"}, why))
            return false;

        char settings[200];
        std::snprintf(settings, sizeof settings,
                      "statusport %x\ntransferbuffersize %u\ntransferbuffers %u\nreaderbuffers "
                      "%u\ndebuglevel %d\n",
                      platetest::FreePort(), kBlockKB, kRingBlocks, kReaderSlots, 5);
        std::string imager;
        try {
            imager = platetest::MakeRoadFolder(dir + "/imager", settings, BinDir());
        } catch (const std::exception&) {
            return Fail(why, "no imager in " + BinDir());
        }
        Image image;
        if (KxImageOpen(image.h, page.c_str(), KX_IMAGE_READ, KX_IMAGE_TIFF, 0) != 0)
            return Fail(why, "cannot read the page");
        bytes_ = uint64_t{KxImageGetBytesPerLine(image.h)} * uint32_t(KxImageGetDepth(image.h));
        auto mm = [](int32_t pixels) { return std::max(20.0, pixels * 25.4 / 2540 + 1); };
        const double wmm = mm(KxImageGetWidth(image.h)), lmm = mm(KxImageGetDepth(image.h));
        control_ = dir + "/road.icf";
        std::ofstream(control_, std::ios::binary)
            << platetest::ControlFile(wmm, lmm, "[VeDAvozur]\r\nIgnoreUnknownLimits=1\r\n");

        return parent_.Start(
            imager, kParent, kChild, [this](Msg& m) { Hear(m); }, why);
    }

    ~Road() {
        parent_.Stop();
        benchroad::StopBoard(board_, socket_);
    }

    // One job: the seconds from the record's opening to the last line
    // exposed; 0 when the job failed (why says how).
    double Job(std::string& why) {
        const int id = 1 + jobs_++ % 30;
        const std::size_t from = log_.Count();
        current_ = id;
        // A name of its own for each job's page, so that each has its own log.
        const std::string name = "road" + std::to_string(jobs_);
        const std::string page = g_Folder->path + "/" + name + ".tif";
        std::error_code ec;
        fs::create_symlink(page_, page, ec);
        const std::string job = g_Folder->path + "/job.txt";
        std::ofstream(job, std::ios::binary)
            << "-jobid " << id << " -fl \"" << page << "\" -pr \"" << control_ << "\"\r\n";
        Send(3, 135, kChild + id, job);
        const int sender = kChild + id;
        if (!log_.WaitFor(
                [&](const Msg& m) { return m.sender == sender && (m.code == 133 || m.cls == 1); },
                600000, from)) {
            why = "the job did not end";
            return 0;
        }
        Clock::time_point opened{}, exposed{};
        std::string failure;
        {
            for (const Msg& m : log_.Since(from)) {
                if (m.sender != sender) continue;
                if (m.cls == 1 && failure.empty())
                    failure = "job error " + std::to_string(m.code) + ": " + m.text;
                if (m.cls == 0 && m.code == 115 && m.text == "Imaging" &&
                    opened == Clock::time_point{})
                    opened = m.at;
                if (m.cls == 0 &&
                    ((m.code == 205 && m.value == 15) ||
                     (m.code == 132 && m.value == 100 && m.text == "Imaging ...")) &&
                    exposed == Clock::time_point{})
                    exposed = m.at;
            }
        }
        if (!failure.empty()) {
            why = failure;
            return 0;
        }
        if (Record("end") != "ended" || Record("underrun_lines") != "0") {
            why = "the board's capture is incomplete (underrun or not ended)";
            return 0;
        }
        if (opened == Clock::time_point{} || exposed <= opened) {
            why = "the job's progress was not heard";
            return 0;
        }
        Stream(name);
        return std::chrono::duration<double>(exposed - opened).count();
    }

    // Bytes and seconds of the last jobs' streaming (see stream_MiBps).
    double streamBytes = 0, streamSeconds = 0;

    // The raster read from the file inside the timed window: what was not
    // already in the ring and the reader's slots when the record opened.
    uint64_t TimedBytes() const {
        const uint64_t preloaded = uint64_t{kBlockKB} * 1024 * (kRingBlocks + kReaderSlots);
        return bytes_ > preloaded ? bytes_ - preloaded : 0;
    }
    uint64_t Bytes() const { return bytes_; }

private:
    static bool Fail(std::string& why, const std::string& text) {
        why = text;
        return false;
    }

    std::string Control(const std::string& line) const {
        return platesetter::ControlLine(socket_, line);
    }

    // The job log's block completions: "HH:MM:SS:mmm ... IO Block n complete.
    // B bytes completed of T".
    void Stream(const std::string& name) {
        std::string log;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(g_Folder->path + "/imager/Logs", ec), end;
             !ec && it != end; it.increment(ec))
            if (it->path().filename() == name + ".log") log = it->path().string();
        std::ifstream in(log);
        std::string line;
        double firstMs = -1, lastMs = 0, firstBytes = 0, lastBytes = 0;
        while (std::getline(in, line)) {
            const std::size_t at = line.find("IO Block ");
            unsigned h = 0, m = 0, sec = 0, ms = 0, block = 0;
            unsigned long long bytes = 0, total = 0;
            if (at == std::string::npos ||
                std::sscanf(line.c_str(), "%u:%u:%u:%u", &h, &m, &sec, &ms) != 4 ||
                std::sscanf(line.c_str() + at, "IO Block %u complete. %llu bytes completed of %llu",
                            &block, &bytes, &total) != 3)
                continue;
            const double t = ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + ms;
            if (firstMs < 0) {
                firstMs = t;
                firstBytes = static_cast<double>(bytes);
            }
            lastMs = t;
            lastBytes = static_cast<double>(bytes);
        }
        if (firstMs >= 0 && lastMs > firstMs) {
            streamBytes += lastBytes - firstBytes;
            streamSeconds += (lastMs - firstMs) / 1000.0;
        }
    }

    std::string Record(const std::string& key) const {
        return platetest::CaptureRecordValue(capture_ + ".txt", key);
    }

    void Send(int cls, int code, int value, const std::string& text) {
        (void)platetest::SendToChild(kChild, cls, code, kParent, value, text);
    }

    // The parent and the operator: answers the copy question, speeds the
    // board up while the page is exposed, lays the plate when the engine
    // asks for one (24) and takes it off when asked (25).
    void Hear(Msg& m) {
        m.at = Clock::now();
        if (m.cls == 0 && m.code == 144) {
            (void)platetest::AnswerCopies(kChild, kParent, m.sender, 1);
        } else if (m.cls == 0 && m.code == 115 && m.text == "Imaging" &&
                   m.sender == kChild + current_) {
            Control("knob speed 1000");
        } else if (m.cls == 0 && m.code == 205 && m.value != lastState_) {
            lastState_ = m.value;
            // The page may have left the board fast: a plate is laid at
            // the usual speed too.
            if (m.value == platetest::kEngineWantsPlate) Control("knob speed 10");
            for (const std::string& line : platetest::OperatorLines(m.value))
                Control(line);
        }
    }

    std::string page_, control_, socket_, capture_;
    uint64_t bytes_ = 0;
    int jobs_ = 0;
    std::atomic<int> current_{0};
    int lastState_ = -1; // on the listener's thread
    std::shared_ptr<plat::ProcessHandle> board_;
    benchroad::ImagerParent<Msg> parent_;
    benchroad::MessageLog<Msg>& log_ = parent_.log;
};
std::unique_ptr<Road> g_Road;
std::string g_RoadFailure;

void BM_Pixio1Decode(benchmark::State& state) {
    std::string why;
    const std::string page = RoadPage(why);
    if (page.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<uint8_t> block(kBlockKB * 1024);
    uint64_t raster = 0;
    for (auto _ : state) {
        Image image;
        if (KxImageOpen(image.h, page.c_str(), KX_IMAGE_READ, KX_IMAGE_TIFF, 0) != 0) {
            state.SkipWithError("pixio1 cannot open the page");
            return;
        }
        raster = 0;
        uint32_t got = 0;
        int32_t rc;
        while ((rc = KxImageRead(image.h, block.data(), uint32_t(block.size()), &got)) == 0)
            raster += got;
        benchmark::DoNotOptimize(block.data());
        if (rc != 2007) {
            state.SkipWithError("pixio1 read failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(raster * state.iterations()));
}

void BM_Road(benchmark::State& state) {
    std::string why;
    const std::string page = RoadPage(why);
    if (page.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (!g_Road && g_RoadFailure.empty()) {
        g_Road = std::make_unique<Road>();
        if (!g_Road->Start(page, g_RoadFailure)) g_Road.reset();
    }
    if (!g_Road) {
        state.SkipWithError(g_RoadFailure.c_str());
        return;
    }
    for (auto _ : state) {
        const double seconds = g_Road->Job(why);
        if (seconds <= 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(g_Road->TimedBytes() * state.iterations()));
    state.counters["page_MB"] = static_cast<double>(g_Road->Bytes()) / 1e6;
    if (g_Road->streamSeconds > 0)
        state.counters["stream_MiBps"] = g_Road->streamBytes / g_Road->streamSeconds / 1048576.0;
}

BENCHMARK(BM_Pixio1Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Road)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    Folder folder;
    if (folder.path.empty()) {
        std::fprintf(stderr, "road_bench: no temporary folder\n");
        return 1;
    }
    g_Folder = &folder;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    g_Road.reset();
    benchmark::Shutdown();
    return 0;
}
