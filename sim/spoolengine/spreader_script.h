#pragma once
// The engine's side of the load-balancing process's pipe as a scenario
// drives it: lines beginning with "sp" (and the switches "spreader",
// "spnoready", "spnoend") are read here into their own list of steps, run
// by SpreaderRun over a SpreaderFace whose queues and jobs come from the
// engine's queue world.
//
// States: connecting -> announced (3/4, unless switched off) -> running the
// steps while answering -> answering only; the run ends once its steps are
// done and the Spreader's end has closed (or the engine's end was dropped),
// when an `sp expect` or `sp wait` step is not satisfied in time (3), or
// when it is asked to stop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "world.h"

namespace spoolengine {

struct SpreaderStep {
    enum Kind { Send, Expect, Absent, Sleep, Drop, Deaf, Listen, Wait } kind = Send;
    std::string text; // Send: the text; Expect, Absent: "class;code[;value]"
    uint32_t ms = 0;  // Sleep, Absent
};

struct SpreaderScenario {
    bool enabled = false; // "spreader"
    bool noready = false; // "spnoready": no 3/4
    bool noend = false;   // "spnoend": no 0/43 after the world
    std::vector<SpreaderStep> steps;
};

// Reads one scenario line whose first word is `word`: 1 when it was a line
// of the Spreader's side (taken into `sc`), 0 when it is not one, -1 when it
// is one that cannot be read (`why` says why).
int parse_spreader_line(const std::string& word, const std::string& rest, SpreaderScenario& sc,
                        std::string& why);

class SpreaderRun {
public:
    using Recorder = std::function<void(const std::string& line)>;

    SpreaderRun(SpreaderScenario scenario, World world, Recorder record);
    // Connects, announces and runs the steps; the exit code (0, 1 when no
    // Spreader came, 3 when a step was not satisfied in time).
    int run(const std::atomic<bool>& stop);

    uint32_t connect_ms = 20000;
    uint32_t expect_timeout_ms = 10000;

private:
    SpreaderScenario scenario_;
    World world_; // its own copy: the console's side changes its world
    Recorder record_;
};

} // namespace spoolengine
