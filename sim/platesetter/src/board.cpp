/*
 * Builds the simulated board out of its devices and passes time, knobs and queries on to them.
 * Real time is scaled by the clock's speed and cut into steps; each step moves the clock first and
 * then advances the devices in the order of `devices_`. The same order decides who takes over a
 * page that is registered twice and who is first asked about a knob or a name. Page handlers must
 * be registered before the host or a `page.N` query can reach them, which the constructor sees to.
 */
#include "platesetter/board.h"

#include <algorithm>
#include <cstdio>

#include "platesetter/calibration_image.h"

namespace psim {

namespace {
// One device step covers this much simulated time where it can, so that a
// stretch is walked in steps a device can follow.
constexpr uint64_t kMaxStepNs = 5 * kNsPerMs;
} // namespace

Board::Board(double speed)
    : clock_(speed), video_(fifo_, spinner_), interpreter_(carriage_, video_, logic_),
      operator_(logic_), chip_(clock_, eeprom_, fifo_, logic_, pages_) {
    // Later devices take over pages of earlier ones (the video wraps the
    // FIFO's page). The chip comes last so that data it moves in a step
    // meets devices that have already followed the clock.
    devices_ = {&eeprom_,   &fifo_,        &logic_,    &stored_, &spinner_, &laser_,
                &operator_, &interpreter_, &carriage_, &video_,  &chip_};
    for (Device* d : devices_)
        d->register_pages(pages_);
    // Runs inside the page write that puts the logic into reset, so the devices are already reset
    // when that write returns. The logic is itself in `devices_` and gets the call too.
    logic_.on_reset([this] {
        for (Device* d : devices_)
            d->logic_reset();
    });
    chip_.power_up();
}

bool Board::open_eeprom(const std::string& path, std::string& error) {
    if (!eeprom_.open_file(path, error)) return false;
    // The boot image is read at power-up, so a newly opened EEPROM file needs another one to reach
    // the chip's RAM.
    chip_.power_up();
    return true;
}

void Board::step(uint64_t sim_ns) {
    // `advance_sim` has already moved the clock, so devices get the time at the end of the step,
    // not at its start.
    uint64_t now = clock_.now_ns();
    for (Device* d : devices_)
        d->advance(now, sim_ns);
}

void Board::advance_real(uint64_t real_ns) {
    // The fraction of a nanosecond is carried over so that slow speeds lose no time. At speed 0.5,
    // 3 ns give 1.5: 1 is walked and 0.5 kept; the next 3 ns give 2.0 and 2 are walked.
    double total = static_cast<double>(real_ns) * clock_.speed() + carry_ns_;
    auto whole = static_cast<uint64_t>(total);
    carry_ns_ = total - static_cast<double>(whole);
    advance_sim(whole);
}

void Board::advance_sim(uint64_t sim_ns) {
    if (sim_ns == 0) {
        // With no board time to pass, the devices still get one call, and the clock stays put.
        step(0);
        return;
    }
    // A long stretch (a fast clock, or a late loop) is walked in at most a
    // thousand steps.
    uint64_t largest = std::max(kMaxStepNs, sim_ns / 1000);
    // `largest` is fixed before the loop, since `sim_ns` shrinks in it. 12 ms are walked as 5, 5
    // and 2 ms; 10 s as a thousand steps of 10 ms.
    while (sim_ns > 0) {
        uint64_t s = std::min(sim_ns, largest);
        clock_.advance_sim(s);
        step(s);
        sim_ns -= s;
    }
}

bool Board::busy() const {
    return std::any_of(devices_.begin(), devices_.end(), [](Device* d) { return d->busy(); });
}

std::string Board::set_speed(double speed) {
    return clock_.set_speed(speed) ? "" : "speed must lie above 0 and at most 1000000";
}

// Returns an empty string on success, else the reason. The board's own names are tried before
// those of the devices.
std::string Board::set_knob(std::string_view name, int64_t value) {
    if (name == "held") {
        held_ = value != 0;
        return "";
    }
    if (name == "drum_radius_um") {
        if (value < 100000 || value > 400000)
            return "drum_radius_um must lie between 100000 and 400000";
        // Only stored here: `eeprom_image` 2 and 3 read it, and `eeprom_writes`, when they write,
        // so both must be set first. 270000 is passed on as 270.0 mm.
        drum_radius_um_ = value;
        return "";
    }
    if (name == "eeprom_writes") {
        if (value < 0 || value > 0xFFFFFFFFll)
            return "eeprom_writes must lie between 0 and 4294967295";
        eeprom_writes_ = value;
        return "";
    }
    if (name == "eeprom_image") {
        if (value == 1) {
            std::vector<uint8_t> erased(Eeprom::kSize, 0xFF);
            if (!eeprom_.write(0, erased.data(), Eeprom::kSize))
                return "the EEPROM was not written";
            return "";
        }
        if (value == 2 || value == 3) {
            if (!write_calibrated_engine(eeprom_, static_cast<double>(drum_radius_um_) / 1000.0,
                                         carriage_.separation(),
                                         static_cast<uint32_t>(eeprom_writes_)))
                return "the EEPROM was not written";
            // Image 3 is image 2 with a second write on top, so it needs the first one to have
            // succeeded.
            if (value == 3 && !zero_engine_header(eeprom_)) return "the EEPROM was not written";
            return "";
        }
        return "eeprom_image is 1 (erased), 2 (a calibrated engine) or 3 (its header zeroed)";
    }
    if (name == "register_bars_calibrated") {
        if (value != 1) return "register_bars_calibrated is 1 (both bars marked calibrated)";
        return mark_register_bars_calibrated(eeprom_) ? "" : "the EEPROM was not written";
    }
    for (Device* d : devices_) {
        std::string error;
        // True means the device knows the name, even if it refused the value; the refusal is then
        // in `error`, which is empty on success.
        if (d->set_knob(name, value, error)) return error;
    }
    return "unknown knob " + std::string(name);
}

// Kept by hand: `set_knob` does not consult it, so a new knob has to be added here separately.
std::vector<std::string> Board::knob_names() const {
    return {"speed",
            "never_ready",
            "ready_delay_ms",
            "short_ep0",
            "short_ep0_page",
            "protocol_error",
            "eeprom_verify_mismatch",
            "fifo_never_fills",
            "fifo_size",
            "usb_rate",
            "chip_revision",
            "temperature",
            "dil_switches",
            "cover_closed",
            "register_pins",
            "vacuum_switch",
            "spinner_spinup_ms",
            "fast_spinner",
            "spinner_stall",
            "spinner_overspeed",
            "laser_warmup_ms",
            "laser_calibration_ms",
            "laser_over_temperature",
            "laser_interlock_open",
            "laser_override",
            "video_underrun",
            "video_never_ends",
            "ballscrew_version",
            "silent_page",
            "silent_after_ms",
            "empty_bulk",
            "held"};
}

// On false, `value` holds the error message instead of a result.
bool Board::get(std::string_view name, std::string& value) const {
    if (name == "clock.ns") {
        value = std::to_string(clock_.now_ns());
        return true;
    }
    if (name == "speed") {
        char text[32];
        std::snprintf(text, sizeof text, "%g", clock_.speed());
        value = text;
        return true;
    }
    if (name.substr(0, 5) == "page.") {
        unsigned id = 0;
        if (std::sscanf(std::string(name.substr(5)).c_str(), "%u", &id) == 1) {
            const PageHandler* page = pages_.find(static_cast<uint16_t>(id));
            if (page) {
                std::vector<uint8_t> bytes(page->size);
                // Uses the same read handler that serves the page, whatever state the logic is in.
                // Bytes 0x0a and 0xff come out as "0aff". A bad number or an unregistered page
                // falls through to the devices.
                page->read(bytes.data());
                value.clear();
                for (uint8_t b : bytes) {
                    char hex[3];
                    std::snprintf(hex, sizeof hex, "%02x", b);
                    value += hex;
                }
                return true;
            }
        }
    }
    for (const Device* d : devices_)
        if (d->get(name, value)) return true;
    value = "unknown name " + std::string(name);
    return false;
}

} // namespace psim
