#pragma once
// The operator at the machine, as a script that runs on the board's clock:
// puts a plate on the bed against a register bar, presses the
// vacuum-disable switch, opens and closes the cover. It moves the inputs of
// the I/O-ports page (128) that the board logic holds.
//
// A script is a comma-separated list of steps, run in order:
//   cover=0|1     the cover opened (0) or closed (1)
//   pins=N        the register-bar pin sensors (bits 0-2 bar 0 L, M, R;
//                 bits 3-5 bar 1 L, M, R)
//   switch=0|1    the vacuum-disable switch held down (1) or let go (0)
//   press         a press of the switch: down, 100 ms, up
//   wait=MS       board time to the next step
// Two scripts are built in, with S the operator's step time:
//   load   = cover=0,wait=S,press,wait=S,pins=7,wait=S,cover=1
//   unload = cover=0,wait=2S,pins=0,wait=S,cover=1
#include <cstdint>
#include <string>
#include <vector>

#include "platesetter/device.h"

namespace psim {

class BoardLogic;

class Operator : public Device {
public:
    explicit Operator(BoardLogic& logic) : logic_(logic) {}

    const char* name() const override { return "operator"; }
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return next_ < steps_.size(); }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;

    // Starts a script (or "load", "unload"; "stop" ends the one running).
    // False with the reason in `error` when it does not parse; the script
    // running then goes on.
    bool start(const std::string& script, std::string& error);

private:
    struct Step {
        enum Kind { Cover, Pins, Switch, Wait } kind;
        int64_t value;
    };

    BoardLogic& logic_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    uint64_t now_ns_ = 0;
    uint64_t resume_ns_ = 0;
    uint64_t step_ms_ = 1000;
    std::string script_;
};

} // namespace psim
