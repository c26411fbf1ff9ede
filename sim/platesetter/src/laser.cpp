/*
 * Models the laser's state machine and its two register pages. Writing the command page sets power
 * and flags and may shut the laser down, hold it cooling, start a calibration or begin warming up.
 * Warm-up and calibration set a deadline, and the time step moves the state to operating once that
 * passes. Reading the page returns the state, fault bits and power, while the set-up page only
 * stores masked values.
 */
#include "platesetter/laser.h"

#include <algorithm>
#include <string>

#include "platesetter/clock.h"
#include "platesetter/pages.h"

namespace psim {

void Laser::advance(uint64_t now_ns, uint64_t) {
    now_ns_ = now_ns;
    if (timed_ && now_ns >= operate_at_ns_) {
        timed_ = false;
        state_ = Operating;
    }
}

void Laser::read_page(uint8_t* out) const {
    // The state takes the top two bits, leaving the lower ones for the fault flags.
    uint8_t status = static_cast<uint8_t>(state_ << 6);
    if (interlock_open_) status |= 0x08;
    if (over_temperature_) status |= 0x10;
    if (override_on_) status |= 0x20;
    out[0] = status;
    // Measured output is the 10-bit power scaled to a byte, so 1023 reads 255 and 512 reads 127.
    // It is zero unless the laser is operating.
    out[1] = state_ == Operating ? static_cast<uint8_t>(power_ * 255u / 1023u) : 0;
    // The flags keep only bits 3 to 7, so the two high power bits fit beneath them without
    // overlap.
    out[2] = static_cast<uint8_t>(flags_ | (power_ >> 8));
    out[3] = static_cast<uint8_t>(power_);
}

void Laser::write_page(const uint8_t* in) {
    flags_ = in[2] & 0xF8;
    power_ = static_cast<uint16_t>((in[2] & 3) << 8 | in[3]);
    // Shut-down wins over hold-cooling, which wins over calibration. The first two cancel a
    // running deadline.
    if (flags_ & 0x80) {
        state_ = ShutDown;
        timed_ = false;
    } else if (flags_ & 0x40) {
        state_ = Cooling;
        timed_ = false;
    } else if (flags_ & 0x08) {
        state_ = Calibrating;
        timed_ = true;
        // Repeating the calibration bit restarts the full calibration time.
        operate_at_ns_ = now_ns_ + calibration_ns_;
    } else if (state_ == ShutDown || (state_ == Cooling && !timed_)) {
        state_ = Cooling;
        timed_ = true;
        operate_at_ns_ = now_ns_ + warmup_ns_;
    }
}

void Laser::logic_reset() {
    // Cooling with no deadline lasts until a command write starts the warm-up; time alone does not
    // end it.
    state_ = Cooling;
    power_ = 0;
    flags_ = 0;
    timed_ = false;
    setup_ = {};
}

void Laser::register_pages(PageRegistry& pages) {
    PageHandler command;
    command.read = [this](uint8_t* out) { read_page(out); };
    command.write = [this](const uint8_t* in) {
        write_page(in);
        return true;
    };
    pages.add(kPageLaserCommandAndStatus, std::move(command));

    PageHandler setup;
    setup.read = [this](uint8_t* out) { std::copy(setup_.begin(), setup_.end(), out); };
    setup.write = [this](const uint8_t* in) {
        setup_ = {static_cast<uint8_t>(in[0] & 0x7F), static_cast<uint8_t>(in[1] & 0x1F),
                  static_cast<uint8_t>(in[2] & 0x0F), static_cast<uint8_t>(in[3] & 0x07)};
        return true;
    };
    pages.add(kPageLaserSetUp, std::move(setup));
}

bool Laser::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "laser_warmup_ms" || name == "laser_calibration_ms") {
        if (value < 0 || value > 600000) {
            error = std::string(name) + " must lie between 0 and 600000";
            return true;
        }
        (name == "laser_warmup_ms" ? warmup_ns_ : calibration_ns_) =
            static_cast<uint64_t>(value) * kNsPerMs;
        return true;
    }
    if (name == "laser_over_temperature") {
        over_temperature_ = value != 0;
        return true;
    }
    if (name == "laser_interlock_open") {
        interlock_open_ = value != 0;
        return true;
    }
    if (name == "laser_shut_down") {
        // A fault that shuts the laser down, as its own shut-down command does.
        if (value != 0) {
            state_ = ShutDown;
            timed_ = false;
        }
        return true;
    }
    if (name == "laser_override") {
        override_on_ = value != 0;
        return true;
    }
    return false;
}

bool Laser::get(std::string_view name, std::string& value) const {
    // Indexed by state_, so the order must match the state values.
    static const char* const names[] = {"shut_down", "cooling", "operating", "calibrating"};
    if (name == "laser.state")
        value = names[state_];
    else if (name == "laser.power")
        value = std::to_string(power_);
    else
        return false;
    return true;
}

} // namespace psim
