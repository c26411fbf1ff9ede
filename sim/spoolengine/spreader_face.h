#pragma once
// The stand-in engine's side of "\\.\pipe\Spreader Pipe": a client of the
// load-balancing process's pipe that announces itself, answers the world
// request with its queues and jobs, carries out the moves, reorders and
// splits it is asked for and reports each back as entry lines, and records
// every text it receives. Questions of a user (0/48, 0/49, 0/53, 0/38),
// suspend and resume, quit and a broken pipe are sent when the driver says.
//
// It writes its own frames and entry lines (wire.h), so that a misread
// field fails a test instead of agreeing with the Spreader's own code.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wire.h"

namespace spoolengine {

struct SpreaderQueue {
    std::string name;
    bool active = true; // 0/22 when active, 0/21 when blocked
};

struct SpreaderJob {
    int id = 0;
    int queue = 0;
    std::string name;
    int copies = 1;
    int pages = 1;
    int status = 0;
    int priority = 10;
    int type = 0;
    int copy_split = 0;
    uint64_t arrival = 0; // file-time count
};

// The 25 fields of one job's entry line.
std::string spreader_entry_line(const SpreaderJob& job);

class SpreaderFace {
public:
    using Recorder = std::function<void(const std::string& line)>;

    explicit SpreaderFace(Recorder record = {}) : record_(std::move(record)) {}

    // Connects to the Spreader's pipe: false when no server came in `ms`.
    bool connect(uint32_t ms);
    // Closes the engine's end (the Spreader sees a broken pipe).
    void break_pipe() { wire_.close(); }
    bool connected() const { return wire_.open(); }

    // Knobs: send 0/43 after the world; read at all.
    bool send_world_end = true;
    bool reading = true;

    std::vector<SpreaderQueue> queues;
    std::vector<SpreaderJob> jobs;

    // "3;4;2;0;;", the engine is ready.
    bool announce() { return send("3;4;2;0;;"); }
    // The world: every queue's state, one 0/42 per job (queue order, list
    // order), then 0/43 unless switched off.
    bool send_world();
    bool send(const std::string& text);

    // Reads for up to `ms` (nothing while reading is off), acting on each
    // text; returns when `until` is satisfied by the record so far.
    bool pump(uint32_t ms, const std::function<bool()>& until = {});

    // Every text received, in order.
    const std::vector<std::string>& received() const { return received_; }
    void forget_received() { received_.clear(); }
    SpreaderJob* job(int id);
    int next_job_id() const;

private:
    void act(const std::string& text);
    void move(int job, int dest);
    void reorder(int job, int before);
    void split(const std::string& text);

    Wire wire_{nullptr};
    Recorder record_;
    std::vector<std::string> received_;
};

} // namespace spoolengine
