// Three plates in a row through the resident plate imager, setterdrive and
// the engine library onto the simulated board at its tenfold clock, with the
// next job read ahead into the transfer ring while the last blocks of a plate
// are exposed (two job entries) and without (one entry: the next job is
// given and read only once the plate before it is done).
//
//   BM_PlatesInARow/preload:1   two job entries (the parent gives a job
//                               whenever the imager says it has room)
//   BM_PlatesInARow/preload:0   one job entry
//
// The time of an iteration is the mean gap between plates: from the last
// block of one plate completing to the first block of the next plate handed
// to the personality, as the jobs' preload buffer logs time them (to the
// millisecond). The counters give the two gaps of the last iteration, and
// first_load_ms the time from the last block of a plate to the next plate's
// first block being read into the ring (negative: read while the plate
// before was still being exposed).
//
// Nothing here is a test: the figures are for reading side by side.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxMessageQueue.h"
#include "board_run.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platesetter/control_client.h"
#include "platetest/board_road.h"
#include "platetest/child_messages.h"
#include "platetest/imager_road.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 2400; // 300 bytes a line
constexpr uint32_t kLines = 3000; // 900 KB: fourteen 64 KB blocks through eight places
constexpr int kParent = 7;
constexpr int kChild = 64;
constexpr const char* kGuid = "f618a337-2b7a-4115-aeaf-578a16a66677";

std::string BinDir() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return bin && *bin ? bin : PRELOAD_BENCH_BIN_DIR;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run: a board, an imager with `entries` job entries, and the
// benchmark as the imager's parent and the operator at the board.
class Run {
public:
    explicit Run(int entries) : entries_(entries) {}

    bool Start(std::string& why) {
        dir_ = benchroad::MakeRunFolder("preloadbench");
        if (dir_.empty()) return Fail(why, "no temporary folder");
        if (!platetest::WriteEngineKeys(dir_ + "/engine-data", true))
            return Fail(why, "cannot write the engine's keys");
        socket_ = dir_ + "/usb/" + kGuid + "-0.sock";
        if (!benchroad::StartBoard(board_, BinDir(), socket_, {"--eeprom", dir_ + "/eeprom.bin"},
                                   {}, why))
            return false;

        char settings[200];
        std::snprintf(settings, sizeof settings,
                      "statusport %x\ntransferbuffersize 64\ntransferbuffers 8\ndebuglevel 5\n"
                      "maxactivejobs %d\n",
                      platetest::FreePort(), entries_);
        std::string imager;
        try {
            imager = platetest::MakeRoadFolder(dir_ + "/imager", settings, BinDir());
        } catch (const std::exception&) {
            return Fail(why, "no imager in " + BinDir());
        }
        const double mm = std::max(20.0, kLines * 25.4 / 2540 + 1);
        const double wmm = std::max(20.0, kWidth * 25.4 / 2540 + 1);
        control_ = dir_ + "/plate.icf";
        std::ofstream(control_, std::ios::binary)
            << platetest::ControlFile(wmm, mm, "[VeDAvozur]\r\nIgnoreUnknownLimits=1\r\n");

        return parent_.Start(
            imager, kParent, kChild, [this](platetest::ChildMessage& m) { Hear(m); }, why);
    }

    ~Run() {
        parent_.Stop();
        benchroad::StopBoard(board_, socket_);
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Three plates in a row: the gaps between them in milliseconds (two),
    // and the first block's read of each next plate against the last block
    // of the plate before it. False when a job failed.
    bool ThreePlates(std::vector<double>& gaps, std::vector<double>& loads, std::string& why) {
        const std::size_t from = log_.Count();
        std::vector<std::string> names;
        std::vector<int> ids;
        for (int k = 0; k < 3; ++k) {
            const int id = 1 + (plates_ % 30);
            names.push_back("plate" + std::to_string(++plates_));
            ids.push_back(id);
            platetest::TiffLayout page;
            page.width = kWidth;
            page.lines = kLines;
            page.xdpi = page.ydpi = 2540;
            page.seed = static_cast<uint32_t>(plates_);
            platetest::WriteTiff(dir_ + "/" + names.back() + ".tif", page);
        }
        // The parent gives the next job when the imager says it has room
        // for it, else once a job has ended.
        std::size_t ended = 0;
        for (int k = 0; k < 3; ++k) {
            const std::size_t mark = log_.Count();
            const std::string job = dir_ + "/job" + std::to_string(k) + ".txt";
            std::ofstream(job, std::ios::binary)
                << "-jobid " << ids[k] << " -fl \"" << dir_ << "/" << names[k] << ".tif\" -pr \""
                << control_ << "\"\r\n";
            (void)platetest::SendToChild(kChild, 3, 135, kParent, kChild + ids[k], job);
            const int sender = kChild + ids[k];
            if (!log_.WaitFor(
                    [&](const platetest::ChildMessage& m) {
                        return m.sender == sender && m.cls == 0 && m.code == 193;
                    },
                    60000, mark))
                return Fail(why, "no room answer");
            if (k == 2 || log_.WaitFor(
                              [&](const platetest::ChildMessage& m) {
                                  return m.sender == sender && m.code == 193 && m.value == 1;
                              },
                              0, mark))
                continue;
            const int waitFor = kChild + ids[ended++];
            if (!log_.WaitFor(
                    [&](const platetest::ChildMessage& m) {
                        return m.sender == waitFor && (m.code == 133 || m.cls == 1);
                    },
                    600000, from))
                return Fail(why, "a plate did not end");
        }
        for (int k = 0; k < 3; ++k) {
            const int sender = kChild + ids[k];
            if (!log_.WaitFor(
                    [&](const platetest::ChildMessage& m) {
                        return m.sender == sender && (m.code == 133 || m.cls == 1);
                    },
                    600000, from))
                return Fail(why, "a plate did not end");
            if (!log_.WaitFor(
                    [&](const platetest::ChildMessage& m) {
                        return m.sender == sender && m.code == 133;
                    },
                    0, from))
                return Fail(why, "a plate failed");
        }
        std::vector<std::string> logs;
        for (const std::string& name : names)
            logs.push_back(ReadFile(JobLog(name)));
        gaps.clear();
        loads.clear();
        for (int k = 0; k < 2; ++k) {
            const long end = platetest::BufferLogTime(logs[k], {"Empty    ", "EOF Write"}, true);
            const long written = platetest::BufferLogTime(logs[k + 1], {"Emptying "}, false);
            const long read = platetest::BufferLogTime(logs[k + 1], {"Full     "}, false);
            if (end < 0 || written < 0 || read < 0) return Fail(why, "no buffer log in a job log");
            gaps.push_back(static_cast<double>(written - end));
            loads.push_back(static_cast<double>(read - end));
        }
        return true;
    }

private:
    static bool Fail(std::string& why, const std::string& text) {
        why = text;
        return false;
    }

    std::string JobLog(const std::string& name) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir_ + "/imager/Logs", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().filename() == name + ".log") return it->path().string();
        return {};
    }

    std::string Control(const std::string& line) const {
        return platesetter::ControlLine(socket_, line);
    }

    // The parent and the operator: answers the copy question, lays a plate
    // when the engine asks for one (24) and takes it off when asked (25).
    void Hear(const platetest::ChildMessage& m) {
        if (m.cls == 0 && m.code == 144) {
            (void)platetest::AnswerCopies(kChild, kParent, m.sender, 1);
        } else if (m.cls == 0 && m.code == 205 && m.value != lastState_) {
            lastState_ = m.value;
            for (const std::string& line : platetest::OperatorLines(m.value))
                Control(line);
        }
    }

    int entries_;
    int plates_ = 0;
    std::string dir_, control_, socket_;
    int lastState_ = -1; // on the listener's thread
    std::shared_ptr<plat::ProcessHandle> board_;
    benchroad::ImagerParent<platetest::ChildMessage> parent_;
    benchroad::MessageLog<platetest::ChildMessage>& log_ = parent_.log;
};

void BM_PlatesInARow(benchmark::State& state) {
    const bool preload = state.range(0) != 0;
    Run run(preload ? 2 : 1);
    std::string why;
    if (!run.Start(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<double> gaps, loads;
    for (auto _ : state) {
        if (!run.ThreePlates(gaps, loads, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime((gaps[0] + gaps[1]) / 2 / 1000.0);
    }
    state.counters["gap1_ms"] = gaps[0];
    state.counters["gap2_ms"] = gaps[1];
    state.counters["first_load1_ms"] = loads[0];
    state.counters["first_load2_ms"] = loads[1];
}

BENCHMARK(BM_PlatesInARow)
    ->ArgName("preload")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

} // namespace

BENCHMARK_MAIN();
