#pragma once
// What the plate road's benchmarks share to run the resident imager on the
// simulated board: a run folder of their own, the board started with its
// quick knobs and stopped again, the imager asked to end, and the parent's
// record of the imager's messages that a benchmark waits on.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxMessageQueue.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platesetter/control_client.h"
#include "platetest/board_road.h"
#include "platetest/child_messages.h"

namespace benchroad {

// A folder of the run's own below TMPDIR ("<name>.XXXXXX") with runtime,
// registry, device, engine data and imager folders, the first three set in
// the environment before anything opens the message queue or the registry.
// Empty when no folder could be made.
inline std::string MakeRunFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    for (const char* sub : {"run", "registry", "usb", "engine-data", "imager"}) {
        fs::create_directories(pattern + "/" + sub);
        chmod((pattern + "/" + sub).c_str(), 0700);
    }
    setenv("PLATE_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
    setenv("PLATE_REGISTRY_DIR", (pattern + "/registry").c_str(), 1);
    setenv("PLATE_USB_DIR", (pattern + "/usb").c_str(), 1);
    return pattern;
}

// Starts the simulated board of `bin` on `socket` (with `args` besides)
// into `board`, waits until it answers and sets the quick knobs and then
// `knobs`. False with `why` when any of it fails (`board` then holds the
// process when there is one, for StopBoard).
inline bool StartBoard(std::shared_ptr<plat::ProcessHandle>& board, const std::string& bin,
                       const std::string& socket, const std::vector<std::string>& args,
                       const std::vector<std::string>& knobs, std::string& why) {
    std::vector<std::string> command = {bin + "/platesetter", "--socket", socket};
    command.insert(command.end(), args.begin(), args.end());
    board = plat::start_process(command);
    if (!board) {
        why = "cannot start the simulated board";
        return false;
    }
    bool up = false;
    for (int i = 0; i < 500 && !(up = platesetter::ControlLine(socket, "ping").rfind("ok", 0) == 0);
         ++i)
        plat::sleep_ms(10);
    if (!up) {
        why = "the simulated board does not answer";
        return false;
    }
    std::vector<std::string> all = platetest::QuickBoardKnobs();
    all.insert(all.end(), knobs.begin(), knobs.end());
    for (const std::string& knob : all)
        if (platesetter::ControlLine(socket, "knob " + knob).rfind("ok", 0) != 0) {
            why = "the board refused the knob " + knob;
            return false;
        }
    return true;
}

// Asks the board to quit; ends it when it does not within five seconds.
inline void StopBoard(const std::shared_ptr<plat::ProcessHandle>& board,
                      const std::string& socket) {
    if (!board || !board->running()) return;
    platesetter::ControlLine(socket, "quit");
    if (plat::wait(*board, 5000) != plat::kWaitObject0) board->terminate(1);
}

// Asks the resident imager to end (3/134 from its parent); ends it when it
// does not within twenty seconds.
inline void StopImager(const std::shared_ptr<plat::ProcessHandle>& imager, uint32_t child,
                       int parent) {
    if (!imager || !imager->running()) return;
    (void)platetest::SendToChild(child, 3, 134, parent, 0, "");
    if (plat::wait(*imager, 20000) != plat::kWaitObject0) imager->terminate(9);
}

// The messages the parent has heard, in order, for the benchmark's thread
// to wait on while the listener adds them.
template <typename Msg> class MessageLog {
public:
    void Add(Msg m) {
        std::lock_guard<std::mutex> g(lock_);
        all_.push_back(std::move(m));
        changed_.notify_all();
    }

    std::size_t Count() {
        std::lock_guard<std::mutex> g(lock_);
        return all_.size();
    }

    // True once a message from the `from`th on matches (at once for 0 ms).
    template <typename Match> bool WaitFor(Match match, int ms, std::size_t from = 0) {
        std::unique_lock<std::mutex> g(lock_);
        return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            return std::any_of(all_.begin() + static_cast<std::ptrdiff_t>(from), all_.end(), match);
        });
    }

    // The messages from the `from`th on.
    std::vector<Msg> Since(std::size_t from) {
        std::lock_guard<std::mutex> g(lock_);
        return {all_.begin() + static_cast<std::ptrdiff_t>(std::min(from, all_.size())),
                all_.end()};
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Msg> all_;
};

// The benchmark as the resident imager's parent: its message queue open, a
// listener that hands each message the imager's road sends to `hear` (on
// the listener's thread) and then keeps it in `log`, and the imager itself.
template <typename Msg> class ImagerParent {
public:
    ImagerParent() = default;
    ImagerParent(const ImagerParent&) = delete;
    ImagerParent& operator=(const ImagerParent&) = delete;
    ~ImagerParent() { Stop(); }

    // Opens the queue as `parent`, starts the listener and the imager at
    // `imager` as `child`, and waits until it says it is ready. False with
    // `why` when any of it fails.
    bool Start(const std::string& imager, int parent, uint32_t child,
               std::function<void(Msg&)> hear, std::string& why) {
        parent_ = parent;
        child_ = child;
        if (VdOpenComms(static_cast<uint16_t>(parent)) != 0) {
            why = "cannot open the message queue";
            return false;
        }
        comms_ = true;
        listener_ = std::thread([this, hear = std::move(hear)] {
            while (!stop_) {
                Msg m{};
                if (!platetest::ReceiveChildMessage(m, 100)) continue;
                hear(m);
                log.Add(std::move(m));
            }
        });
        imager_ = plat::start_process(
            {imager, "-pid", std::to_string(parent), "-id", std::to_string(child), "-nip"});
        if (!imager_) {
            why = "cannot start the imager";
            return false;
        }
        if (!log.WaitFor([](const Msg& m) { return m.cls == 0 && m.code == 0; }, 120000)) {
            why = "the imager did not become ready";
            return false;
        }
        return true;
    }

    // Ends the imager, then the listener, then closes the queue.
    void Stop() {
        StopImager(imager_, child_, parent_);
        imager_.reset();
        stop_ = true;
        if (listener_.joinable()) listener_.join();
        if (comms_) VdCloseComms();
        comms_ = false;
    }

    MessageLog<Msg> log;

private:
    int parent_ = 0;
    uint32_t child_ = 0;
    std::shared_ptr<plat::ProcessHandle> imager_;
    bool comms_ = false;
    std::atomic<bool> stop_{false};
    std::thread listener_;
};

} // namespace benchroad
