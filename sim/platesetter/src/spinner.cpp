/*
 * Models a motor that spins up, holds a speed and runs down, controlled through a 4-byte page.
 * write_page() checks a command and starts a ramp, advance() moves the actual speed along it, and
 * read_page() derives the status bits from the same state. Knobs set the ramp time and inject
 * faults such as a stall or an overspeed.
 */
#include "platesetter/spinner.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platesetter/clock.h"
#include "platesetter/pages.h"

namespace psim {

namespace {
// Shortest ramp, so every speed change drops the lock for at least 30 ms, even with a spin-up time
// of 0.
constexpr uint64_t kMinUnlockNs = 30 * kNsPerMs;
} // namespace

double Spinner::limit_rps() const {
    // Revolutions per minute turned into per second: about 934.6 with the fast spinner and 641.7
    // without.
    return (fast_fitted_ ? 56075.0 : 38500.0) / 60.0;
}

bool Spinner::locked() const {
    return !ramping_ && !stalled_ && target_rps_ > 0;
}

void Spinner::start_ramp(double to) {
    // Counts only starts from rest; a new target during a ramp or at speed is not another spin-up.
    if (to > 0 && actual_rps_ == 0 && !ramping_) ++spinups_;
    from_rps_ = actual_rps_;
    target_rps_ = to;
    ramping_ = true;
    ramp_start_ns_ = now_ns_;
    // Fixed when the ramp starts, so a changed spinner_spinup_ms applies from the next one.
    ramp_ns_ = std::max(spinup_ns_, kMinUnlockNs);
}

void Spinner::advance(uint64_t now_ns, uint64_t) {
    now_ns_ = now_ns;
    if (!ramping_) return;
    uint64_t gone = now_ns - ramp_start_ns_;
    if (gone >= ramp_ns_) {
        actual_rps_ = target_rps_;
        ramping_ = false;
    } else {
        // Straight-line ramp: from 0 to 600 rps in 2000 ms, the speed after 500 ms is 0 + 600 *
        // 0.25 = 150.
        double f = static_cast<double>(gone) / static_cast<double>(ramp_ns_);
        actual_rps_ = from_rps_ + (target_rps_ - from_rps_) * f;
    }
}

void Spinner::read_page(uint8_t* out) const {
    uint8_t status = 0;
    if (out_of_range_) status |= 0x04;
    if (fast_fitted_) status |= 0x08;
    if (over_speed_ || over_speed_knob_ == 2) status |= 0x10;
    if (locked()) status |= 0x20;
    // Set only while starting from rest or running down to it. A change between two speeds shows
    // neither this bit nor the locked bit.
    if (!stalled_ && ramping_ && (from_rps_ == 0 || target_rps_ == 0)) status |= 0x40;
    if (stalled_ || (!ramping_ && actual_rps_ == 0)) status |= 0x80;
    out[0] = status;
    out[1] = command_;
    put_be16(out + 2, field_);
}

void Spinner::write_page(const uint8_t* in) {
    // Stored before any check, so a rejected command still reads back as written. Only the top two
    // bits count: 0x80 runs the spinner, and 0x40 takes the scale factor from the field.
    command_ = in[1] & 0xC0;
    field_ = get_be16(in + 2);
    bool run = command_ & 0x80;
    bool scaled = command_ & 0x40;
    if (!run) {
        // A stop clears both error flags. A later valid run command does not, so they stay visible
        // until a stop or logic_reset().
        out_of_range_ = false;
        over_speed_ = false;
        if (target_rps_ != 0 || ramping_ || stalled_) {
            stalled_ = false;
            start_ramp(0);
        }
        return;
    }
    uint32_t factor = kSlowScaleFactor;
    if (scaled) {
        // A rejected factor leaves the spinner at the speed it had; so does one over the limit
        // below.
        if (field_ < kMinScaleFactor || field_ > kMaxScaleFactor) {
            out_of_range_ = true;
            return;
        }
        factor = field_;
    }
    double to = rps_of(factor);
    if (to > limit_rps()) {
        over_speed_ = true;
        return;
    }
    // Repeating the current command does not start a new ramp, so the lock is kept.
    if (to != target_rps_ || stalled_) {
        stalled_ = false;
        start_ramp(to);
    }
}

void Spinner::logic_reset() {
    command_ = 0;
    field_ = 0;
    out_of_range_ = false;
    over_speed_ = false;
    if (target_rps_ != 0 || ramping_) start_ramp(0);
}

void Spinner::register_pages(PageRegistry& pages) {
    // The handlers hold a pointer to this object, so it must outlive their use by the registry.
    PageHandler h;
    h.read = [this](uint8_t* out) { read_page(out); };
    h.write = [this](const uint8_t* in) {
        write_page(in);
        return true;
    };
    pages.add(kPageSpinnerCommandAndStatus, std::move(h));
}

bool Spinner::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "spinner_spinup_ms") {
        if (value < 0 || value > 600000)
            error = "spinner_spinup_ms must lie between 0 and 600000";
        else
            spinup_ns_ = static_cast<uint64_t>(value) * kNsPerMs;
        return true;
    }
    if (name == "fast_spinner") {
        fast_fitted_ = value != 0;
        return true;
    }
    if (name == "spinner_stall") {
        // The target survives a stall, so releasing it ramps up to the same speed again from 0.
        if (value && !stalled_) {
            stalled_ = true;
            ramping_ = false;
            actual_rps_ = 0;
        } else if (!value && stalled_) {
            stalled_ = false;
            if (target_rps_ > 0) start_ramp(target_rps_);
        }
        return true;
    }
    if (name == "spinner_overspeed") {
        if (value < 0 || value > 2) {
            error = "spinner_overspeed is 0 (none), 1 (latched) or 2 (stuck)";
        } else {
            over_speed_knob_ = static_cast<int>(value);
            // 1 sets the flag once, and a stop command clears it. 2 keeps the status bit on
            // whatever is commanded. 0 ends the stuck state but leaves a flag already set.
            if (value == 1) over_speed_ = true;
        }
        return true;
    }
    return false;
}

bool Spinner::get(std::string_view name, std::string& value) const {
    char text[32];
    if (name == "spinner.rps") {
        std::snprintf(text, sizeof text, "%.3f", rps());
        value = text;
    } else if (name == "spinner.target_rps") {
        std::snprintf(text, sizeof text, "%.3f", target_rps_);
        value = text;
    } else if (name == "spinner.locked") {
        value = locked() ? "1" : "0";
    } else if (name == "spinner.spinups") {
        value = std::to_string(spinups_);
    } else {
        return false;
    }
    return true;
}

} // namespace psim
