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
#include "platform/clock.h"
#include "platform/process.h"
#include "platesetter/control_client.h"
#include "platetest/board_road.h"
#include "platetest/child_messages.h"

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

// An uncompressed single-strip 1-bit TIFF at 2540 dpi with its own pattern.
void WritePage(const std::string& path, uint32_t seed) {
    const uint32_t bpl = (kWidth + 7) / 8;
    std::string data(std::size_t{bpl} * kLines, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * (7 + seed) + i / bpl * 13) & 0xFF);
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t rationals = 8 + 2 + 12 * 12 + 4;
    const uint32_t dataOffset = rationals + 16;
    const Entry entries[] = {{256, 4, 1, kWidth},
                             {257, 4, 1, kLines},
                             {258, 3, 1, 1},
                             {259, 3, 1, 1},
                             {262, 3, 1, 0},
                             {273, 4, 1, dataOffset},
                             {277, 3, 1, 1},
                             {278, 4, 1, kLines},
                             {279, 4, 1, uint32_t(data.size())},
                             {282, 5, 1, rationals},
                             {283, 5, 1, rationals + 8},
                             {296, 3, 1, 2}};
    std::string out("II*\0", 4);
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    u32(8);
    u16(12);
    for (const Entry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        u32(e.value);
    }
    u32(0);
    for (int i = 0; i < 2; ++i) {
        u32(254000);
        u32(100);
    }
    std::ofstream(path, std::ios::binary) << out << data;
}

// Milliseconds of the day of the first (or last) preload buffer log line
// that holds every mark: the table's own "hh:mm:ss:mmm:" before its tab.
long LogTime(const std::string& log, const std::vector<std::string>& marks, bool last) {
    long found = -1;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!std::all_of(marks.begin(), marks.end(),
                         [&](const std::string& m) { return line.find(m) != std::string::npos; }))
            continue;
        const std::size_t tab = line.find(":\t");
        int h = 0, m = 0, s = 0, ms = 0;
        if (tab == std::string::npos || tab < 12 ||
            std::sscanf(line.c_str() + tab - 12, "%2d:%2d:%2d:%3d", &h, &m, &s, &ms) != 4)
            continue;
        found = ((h * 60L + m) * 60L + s) * 1000L + ms;
        if (!last) break;
    }
    return found;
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
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/preloadbench.XXXXXX";
        if (!mkdtemp(pattern.data())) return Fail(why, "no temporary folder");
        dir_ = pattern;
        for (const char* sub : {"run", "registry", "usb", "engine-data", "imager"}) {
            fs::create_directories(dir_ + "/" + sub);
            chmod((dir_ + "/" + sub).c_str(), 0700);
        }
        setenv("PLATE_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("PLATE_REGISTRY_DIR", (dir_ + "/registry").c_str(), 1);
        setenv("PLATE_USB_DIR", (dir_ + "/usb").c_str(), 1);
        if (!platetest::WriteEngineKeys(dir_ + "/engine-data", true))
            return Fail(why, "cannot write the engine's keys");
        socket_ = dir_ + "/usb/" + kGuid + "-0.sock";
        board_ = plat::start_process(
            {BinDir() + "/platesetter", "--socket", socket_, "--eeprom", dir_ + "/eeprom.bin"});
        if (!board_) return Fail(why, "cannot start the simulated board");
        bool up = false;
        for (int i = 0; i < 500 && !(up = Control("ping").rfind("ok", 0) == 0); ++i)
            plat::sleep_ms(10);
        if (!up) return Fail(why, "the simulated board does not answer");
        for (const std::string& knob : platetest::QuickBoardKnobs())
            if (Control("knob " + knob).rfind("ok", 0) != 0)
                return Fail(why, "the board refused the knob " + knob);

        const std::string folder = dir_ + "/imager";
        std::error_code ec;
        fs::copy_file(BinDir() + "/imager", folder + "/imager",
                      fs::copy_options::overwrite_existing, ec);
        if (ec) return Fail(why, "no imager in " + BinDir());
        for (const auto& entry : fs::directory_iterator(BinDir(), ec))
            if (entry.path().extension() == ".so")
                fs::create_symlink(entry.path(), folder + "/" + entry.path().filename().string(),
                                   ec);
        char settings[200];
        std::snprintf(settings, sizeof settings,
                      "statusport %x\ntransferbuffersize 64\ntransferbuffers 8\ndebuglevel 5\n"
                      "maxactivejobs %d\n",
                      platetest::FreePort(), entries_);
        std::ofstream(folder + "/imager.ini") << settings;
        const double mm = std::max(20.0, kLines * 25.4 / 2540 + 1);
        const double wmm = std::max(20.0, kWidth * 25.4 / 2540 + 1);
        char control[600];
        std::snprintf(control, sizeof control,
                      "[ZadLayout]\r\nplate=pos\r\nplatesizeF=%.3f\r\nplatesizeS=%.3f\r\n"
                      "windowStartF=0\r\nwindowEndF=%.3f\r\nwindowStartS=0\r\nwindowEndS=%.3f\r\n"
                      "exposeStartF=0\r\nexposeEndF=%.3f\r\nexposeStartS=0\r\nexposeEndS=%.3f\r\n"
                      "laserpower=80\r\n[VeDAvozur]\r\nIgnoreUnknownLimits=1\r\n",
                      wmm, mm, wmm, mm, wmm, mm);
        control_ = dir_ + "/plate.icf";
        std::ofstream(control_, std::ios::binary) << control;

        if (VdOpenComms(kParent) != 0) return Fail(why, "cannot open the message queue");
        comms_ = true;
        listener_ = std::thread([this] { Listen(); });
        imager_ = plat::start_process({folder + "/imager", "-pid", std::to_string(kParent), "-id",
                                       std::to_string(kChild), "-nip"});
        if (!imager_) return Fail(why, "cannot start the imager");
        if (!WaitFor([](const platetest::ChildMessage& m) { return m.cls == 0 && m.code == 0; },
                     120000))
            return Fail(why, "the imager did not become ready");
        return true;
    }

    ~Run() {
        if (imager_ && imager_->running()) {
            (void)platetest::SendToChild(kChild, 3, 134, kParent, 0, "");
            if (plat::wait(*imager_, 20000) != plat::kWaitObject0) imager_->terminate(9);
        }
        stop_ = true;
        if (listener_.joinable()) listener_.join();
        if (comms_) VdCloseComms();
        if (board_ && board_->running()) {
            Control("quit");
            if (plat::wait(*board_, 5000) != plat::kWaitObject0) board_->terminate(1);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Three plates in a row: the gaps between them in milliseconds (two),
    // and the first block's read of each next plate against the last block
    // of the plate before it. False when a job failed.
    bool ThreePlates(std::vector<double>& gaps, std::vector<double>& loads, std::string& why) {
        const std::size_t from = Count();
        std::vector<std::string> names;
        std::vector<int> ids;
        for (int k = 0; k < 3; ++k) {
            const int id = 1 + (plates_ % 30);
            names.push_back("plate" + std::to_string(++plates_));
            ids.push_back(id);
            WritePage(dir_ + "/" + names.back() + ".tif", static_cast<uint32_t>(plates_));
        }
        // The parent gives the next job when the imager says it has room
        // for it, else once a job has ended.
        std::size_t ended = 0;
        for (int k = 0; k < 3; ++k) {
            const std::size_t mark = Count();
            const std::string job = dir_ + "/job" + std::to_string(k) + ".txt";
            std::ofstream(job, std::ios::binary)
                << "-jobid " << ids[k] << " -fl \"" << dir_ << "/" << names[k] << ".tif\" -pr \""
                << control_ << "\"\r\n";
            (void)platetest::SendToChild(kChild, 3, 135, kParent, kChild + ids[k], job);
            const int sender = kChild + ids[k];
            if (!WaitFor(
                    [&](const platetest::ChildMessage& m) {
                        return m.sender == sender && m.cls == 0 && m.code == 193;
                    },
                    60000, mark))
                return Fail(why, "no room answer");
            if (k == 2 || HasRoom(sender, mark)) continue;
            const int waitFor = kChild + ids[ended++];
            if (!WaitFor(
                    [&](const platetest::ChildMessage& m) {
                        return m.sender == waitFor && (m.code == 133 || m.cls == 1);
                    },
                    600000, from))
                return Fail(why, "a plate did not end");
        }
        for (int k = 0; k < 3; ++k) {
            const int sender = kChild + ids[k];
            if (!WaitFor(
                    [&](const platetest::ChildMessage& m) {
                        return m.sender == sender && (m.code == 133 || m.cls == 1);
                    },
                    600000, from))
                return Fail(why, "a plate did not end");
            if (!WaitFor(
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
            const long end = LogTime(logs[k], {"Empty    ", "EOF Write"}, true);
            const long written = LogTime(logs[k + 1], {"Emptying "}, false);
            const long read = LogTime(logs[k + 1], {"Full     "}, false);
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

    bool HasRoom(int sender, std::size_t from) {
        std::lock_guard<std::mutex> g(lock_);
        return std::any_of(all_.begin() + static_cast<std::ptrdiff_t>(from), all_.end(),
                           [&](const platetest::ChildMessage& m) {
                               return m.sender == sender && m.code == 193 && m.value == 1;
                           });
    }

    std::string Control(const std::string& line) const {
        return platesetter::ControlLine(socket_, line);
    }

    std::size_t Count() {
        std::lock_guard<std::mutex> g(lock_);
        return all_.size();
    }

    template <typename Match> bool WaitFor(Match match, int ms, std::size_t from = 0) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            return std::any_of(all_.begin() + static_cast<std::ptrdiff_t>(from), all_.end(), match);
        });
    }

    // The parent and the operator: answers the copy question, lays a plate
    // when the engine asks for one (24) and takes it off when asked (25).
    void Listen() {
        int lastState = -1;
        while (!stop_) {
            platetest::ChildMessage m{};
            if (!platetest::ReceiveChildMessage(m, 100)) continue;
            if (m.cls == 0 && m.code == 144) {
                (void)platetest::AnswerCopies(kChild, kParent, m.sender, 1);
            } else if (m.cls == 0 && m.code == 205 && m.value != lastState) {
                lastState = m.value;
                for (const std::string& line : platetest::OperatorLines(m.value))
                    Control(line);
            }
            std::lock_guard<std::mutex> g(lock_);
            all_.push_back(std::move(m));
            changed_.notify_all();
        }
    }

    int entries_;
    int plates_ = 0;
    std::string dir_, control_, socket_;
    std::shared_ptr<plat::ProcessHandle> board_, imager_;
    bool comms_ = false;
    std::atomic<bool> stop_{false};
    std::thread listener_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<platetest::ChildMessage> all_;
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
