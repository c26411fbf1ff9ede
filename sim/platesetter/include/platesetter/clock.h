#pragma once
// The board's one clock. Simulated time starts at 0 when the board powers up
// and runs `speed` times faster than real time, so that waits of the board's
// mechanics and logic pass quickly in tests. The server advances it from the
// real time that passed; tests that drive the model in-process advance it by
// hand. Not thread-safe: the board's loop owns it.
#include <cstdint>

namespace psim {

class SimClock {
public:
    explicit SimClock(double speed = 1.0) : speed_(speed > 0 ? speed : 1.0) {}

    uint64_t now_ns() const { return now_ns_; }
    double speed() const { return speed_; }
    // A speed of 0 or below is refused (false).
    bool set_speed(double speed);

    void advance_sim(uint64_t sim_ns) { now_ns_ += sim_ns; }

private:
    double speed_;
    uint64_t now_ns_ = 0;
};

constexpr uint64_t kNsPerMs = 1000000;

} // namespace psim
