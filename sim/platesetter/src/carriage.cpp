/*
 * Models a motor-driven carriage on a ball screw, with its limit switches, position counters and
 * controller status. A command arrives through the page handlers or a direct send and sets a
 * target speed; each time step then ramps the velocity towards that target and integrates the
 * position. Switches, state and counters are computed from the position, velocity and distance
 * travelled when asked for, so they follow the last step. Knobs inject faults or move the
 * carriage, and an optional trace file records notes and motion samples.
 */
#include "platesetter/carriage.h"

#include <algorithm>
#include <cmath>

#include "platesetter/clock.h"
#include "platesetter/pages.h"

namespace psim {

namespace {
// Speed in metres per second, about 1.9 mm/s, at which the carriage may start or stop without a
// ramp. It is what a scale of 65534 gives.
constexpr double kPullIn = 125.0 / 65534.0;
} // namespace

Carriage::Carriage() = default;

Carriage::~Carriage() {
    if (trace_) std::fclose(trace_);
}

void Carriage::send(const MotorCommand& command) {
    last_ = command;
    commands_.push_back(command);
    // The record keeps only the latest commands, while command_count_ goes on counting all of
    // them.
    if (commands_.size() > kCommandRecord) commands_.pop_front();
    ++command_count_;
    // A new command releases a latched emergency stop and restarts the distance behind hi_res(),
    // so that counter is relative to the last command.
    emergency_ = false;
    travelled_ = 0;
    direction_left_ = !command.right;
    double scale = command.integer + command.quarters / 4.0;
    // Integer 65535 or a zero scale means stop. The velocity is left alone here, so advance()
    // ramps it down instead of stopping dead; the zero test also keeps the division below from
    // dividing by zero.
    if (command.integer == 65535 || scale == 0) {
        over_speed_ = false;
        commanded_ = 0;
    } else if (scale < 2048) {
        // A scale under 2048 asks for more than about 61 mm/s. It is refused: the carriage stops
        // at once and the status byte shows over-speed until a later command or a logic reset.
        over_speed_ = true;
        commanded_ = 0;
        velocity_ = 0;
    } else {
        over_speed_ = false;
        // Speed is inversely proportional to scale: 2500 gives 0.05 m/s and 5000 gives 0.025 m/s.
        commanded_ = 125.0 / scale;
    }
    char text[96];
    std::snprintf(text, sizeof text, "command scale=%.2f %s v=%.6f current=%u cruising=%u", scale,
                  command.right ? "right" : "left", commanded_, command.current & 7u,
                  command.cruising_current & 7u);
    note(text);
}

// Position and total distance moved survive, since resetting the logic does not move the carriage.
void Carriage::logic_reset() {
    last_ = MotorCommand{};
    commanded_ = 0;
    velocity_ = 0;
    emergency_ = false;
    over_speed_ = false;
    travelled_ = 0;
    note("logic reset");
}

// Stops without a ramp, unlike a stop command. The last command stays readable on its page.
void Carriage::halt() {
    commanded_ = 0;
    velocity_ = 0;
    note("halt");
}

void Carriage::advance(uint64_t now_ns, uint64_t step_ns) {
    now_ns_ = now_ns;
    const double dt = static_cast<double>(step_ns) * 1e-9;
    const double want = target();
    const double before = velocity_;
    double v = velocity_;
    if (v == 0) {
        // From rest the carriage jumps straight to the pull-in speed, or to the commanded speed if
        // that is lower.
        if (want != 0) v = std::copysign(std::min(kPullIn, commanded_), want);
    } else if (want == 0 || (v > 0) != (want > 0)) {
        // A stop or a reversal first slows down to the pull-in speed and then drops to zero. A
        // reversal starts the other way on the following step, so velocity never changes sign
        // within one step.
        double slower = std::abs(v) - kAcceleration * dt;
        v = slower <= kPullIn ? 0.0 : std::copysign(slower, v);
    } else if (std::abs(v) < std::abs(want)) {
        // The min, and the max in the branch below, keep a long step from overshooting the target
        // speed.
        v = std::copysign(std::min(std::abs(want), std::abs(v) + kAcceleration * dt), v);
    } else if (std::abs(v) > std::abs(want)) {
        v = std::copysign(std::max(std::abs(want), std::abs(v) - kAcceleration * dt), v);
    }
    velocity_ = v;
    if (dt > 0 && (before != 0 || v != 0)) {
        // Averaging the old and new velocity integrates the ramp exactly. A start from rest uses
        // the new velocity alone, because the jump to pull-in speed takes no time.
        double step = (before == 0 ? v : (before + v) / 2) * dt;
        double from = x_;
        x_ = std::clamp(x_ + step, -end_, separation_ + end_);
        // Distance is taken from the clamped position, so pushing against a hard end adds nothing.
        // Both directions add up.
        travelled_ += std::abs(x_ - from);
        moved_ += std::abs(x_ - from);
        if (x_ == -end_ || x_ == separation_ + end_) velocity_ = 0; // against the hard end
        // Beyond an overrun sensor and still going out: an emergency stop
        // (a carriage driven back in may leave).
        if (overrun_ > 0 &&
            ((x_ < -overrun_ && step < 0) || (x_ > separation_ + overrun_ && step > 0))) {
            // Clearing the commanded speed keeps the next step from starting the motor again. The
            // flag stays set until a new command, a logic reset or a repositioning knob clears it.
            emergency_ = true;
            velocity_ = 0;
            commanded_ = 0;
            note("emergency stop");
        }
    }
    sample(false);
}

// At zero velocity with a target still set, the state is Accelerating, not Stopped. A wait for
// Stopped therefore does not succeed between a move command and the first step.
Carriage::ControllerState Carriage::state() const {
    const double want = target();
    if (velocity_ == 0) return want == 0 ? Stopped : Accelerating;
    if (want == 0 || (velocity_ > 0) != (want > 0)) return Decelerating;
    if (std::abs(velocity_) < std::abs(want)) return Accelerating;
    if (std::abs(velocity_) > std::abs(want)) return Decelerating;
    return Cruising;
}

// One signal serves both ends of travel, so it alone cannot tell which end was reached. Bits 0 and
// 2 of dead_switches_ silence the right and left switch separately.
bool Carriage::switch1() const {
    bool right = x_ <= 0 && !(dead_switches_ & 1);
    bool left = x_ >= separation_ && !(dead_switches_ & 4);
    return right || left;
}

bool Carriage::switch2() const {
    // With the wrong-switch fault, the left end's switch answers in place of switch 2, and so
    // obeys that switch's dead bit.
    if (wrong_switch_) return x_ >= separation_ && !(dead_switches_ & 4);
    return x_ <= kSwitch2 && !(dead_switches_ & 2);
}

uint16_t Carriage::hi_res() const {
    // The small addition keeps rounding error from losing a count at an exact multiple. Going
    // through a 64-bit integer makes the counter wrap modulo 65536 on long moves.
    return static_cast<uint16_t>(static_cast<int64_t>(std::floor(travelled_ / kHiRes + 1e-6)));
}

int16_t Carriage::lo_res() const {
    // Signed position from the right-hand zero, not distance travelled, so it is negative beyond
    // the right switch.
    return static_cast<int16_t>(std::lround(x_ / kLoRes));
}

uint8_t Carriage::status_byte() const {
    // The controller state fills the low bits; the flags above must not overlap it.
    uint8_t s = state();
    if (emergency_) s |= 0x10;
    if (switch2()) s |= 0x20;
    if (over_speed_) s |= 0x40;
    if (switch1()) s |= 0x80;
    return s;
}

void Carriage::register_pages(PageRegistry& pages) {
    PageHandler command;
    command.read = [this](uint8_t* out) {
        put_be16(out, last_.integer);
        out[2] = static_cast<uint8_t>((last_.quarters & 3) | (last_.right ? 0x80 : 0));
        out[3] = static_cast<uint8_t>((last_.current & 7) | (last_.strobe ? 0x40 : 0));
    };
    command.write = [this](const uint8_t* in) {
        // The page has no field for the cruising current, so starting from the last command
        // carries the earlier value over.
        MotorCommand c = last_;
        c.integer = get_be16(in);
        c.quarters = in[2] & 3;
        c.right = in[2] & 0x80;
        c.current = in[3] & 7;
        c.strobe = in[3] & 0x40;
        send(c);
        return true;
    };
    pages.add(kPageBallScrewCommand, std::move(command));

    PageHandler status;
    status.read = [this](uint8_t* out) {
        out[0] = status_byte();
        out[1] = 0;
        out[2] = version_;
        out[3] = 0;
    };
    pages.add(kPageBallScrewStatus, std::move(status));

    PageHandler position;
    position.read = [this](uint8_t* out) {
        put_be16(out, hi_res());
        put_be16(out + 2, static_cast<uint16_t>(lo_res()));
    };
    pages.add(kPageBallScrewPosition, std::move(position));
}

bool Carriage::set_trace(const std::string& path) {
    if (trace_) std::fclose(trace_);
    trace_ = nullptr;
    if (path.empty()) return true;
    trace_ = std::fopen(path.c_str(), "w");
    if (!trace_) return false;
    std::fprintf(trace_, "# t_ms x_mm v_mm_s state switch1 switch2 emergency\n");
    // A forced sample gives the trace a starting row even while the carriage is at rest.
    sample(true);
    return true;
}

void Carriage::note(const std::string& text) {
    if (!trace_) return;
    std::fprintf(trace_, "# %.3f %s\n", static_cast<double>(now_ns_) * 1e-6, text.c_str());
    std::fflush(trace_);
}

void Carriage::sample(bool force) {
    if (!trace_) return;
    bool moving = velocity_ != 0;
    // A carriage at rest writes nothing, except for one row just after it stops, which records the
    // final position.
    if (!force && !moving && !was_moving_) return;
    // While moving, rows are thinned to the trace period; starting and stopping rows bypass the
    // limit.
    if (!force && moving && was_moving_ && now_ns_ - last_sample_ns_ < trace_period_ns_) return;
    was_moving_ = moving;
    last_sample_ns_ = now_ns_;
    std::fprintf(trace_, "%.3f %.4f %.4f %d %d %d %d\n", static_cast<double>(now_ns_) * 1e-6,
                 x_ * 1e3, velocity_ * 1e3, static_cast<int>(state()), switch1() ? 1 : 0,
                 switch2() ? 1 : 0, emergency_ ? 1 : 0);
    if (!moving) std::fflush(trace_);
}

// Returns true when the name belongs here, even if the value is refused. A refusal shows only in
// error and leaves the setting unchanged.
bool Carriage::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "ballscrew_version") {
        if (value < 0 || value > 255)
            error = "ballscrew_version is one byte (0 to 255)";
        else
            version_ = static_cast<uint8_t>(value);
        return true;
    }
    if (name == "carriage_um") {
        if (value < -25000 || value > 700000) {
            error = "carriage_um must lie between -25000 and 700000";
        } else {
            // Placing the carriage also stops it and clears the emergency, but does not touch the
            // distance counters.
            x_ = static_cast<double>(value) * 1e-6;
            velocity_ = 0;
            commanded_ = 0;
            emergency_ = false;
        }
        return true;
    }
    if (name == "switch_separation_um") {
        if (value < 100000 || value > 675000)
            error = "switch_separation_um must lie between 100000 and 675000";
        else
            separation_ = static_cast<double>(value) * 1e-6;
        return true;
    }
    if (name == "overrun_um") {
        if (value < 0 || value > 25000)
            error = "overrun_um must lie between 0 (no overrun sensor) and 25000";
        else
            overrun_ = static_cast<double>(value) * 1e-6;
        return true;
    }
    if (name == "switch_dead") {
        if (value < 0 || value > 7)
            error =
                "switch_dead takes bits 0 (right switch 1), 1 (right switch 2), 2 (left switch 1)";
        else
            dead_switches_ = static_cast<int>(value);
        return true;
    }
    if (name == "wrong_switch") {
        wrong_switch_ = value != 0;
        return true;
    }
    if (name == "trace_period_ms") {
        if (value < 1 || value > 10000)
            error = "trace_period_ms must lie between 1 and 10000";
        else
            trace_period_ns_ = static_cast<uint64_t>(value) * kNsPerMs;
        return true;
    }
    return false;
}

bool Carriage::get(std::string_view name, std::string& value) const {
    char text[48];
    if (name == "carriage.commands") {
        // "integer.quarters/direction/current/cruising/strobe" per command.
        value.clear();
        for (const MotorCommand& c : commands_) {
            std::snprintf(text, sizeof text, "%s%u.%02u/%s/%u/%u/%u", value.empty() ? "" : " ",
                          static_cast<unsigned>(c.integer), (c.quarters & 3u) * 25u,
                          c.right ? "right" : "left", c.current & 7u, c.cruising_current & 7u,
                          c.strobe ? 1u : 0u);
            value += text;
        }
        return true;
    }
    if (name == "carriage.command_count") {
        value = std::to_string(command_count_);
        return true;
    }
    if (name == "carriage.um") {
        std::snprintf(text, sizeof text, "%.0f", x_ * 1e6);
    } else if (name == "carriage.velocity_um_s") {
        std::snprintf(text, sizeof text, "%.0f", velocity_ * 1e6);
    } else if (name == "carriage.state") {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(state()));
    } else if (name == "carriage.emergency") {
        std::snprintf(text, sizeof text, "%d", emergency_ ? 1 : 0);
    } else if (name == "carriage.moved_um") {
        std::snprintf(text, sizeof text, "%.0f", moved_ * 1e6);
    } else {
        return false;
    }
    value = text;
    return true;
}

} // namespace psim
