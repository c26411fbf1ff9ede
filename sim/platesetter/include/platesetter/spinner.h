#pragma once
// The spinner: the rotating mirror on the drum axis and its speed servo.
// One revolution sweeps one scan line, so its speed is the video line rate.
//
// Page 36 (SpinnerCommandAndStatus): byte 0 status (bit 2
// ScaleFactorOutOfRange, 3 FastSpinnerFitted, 4 ServoOverSpeed, 5
// ServoLocked, 6 StartingOrStopping, 7 SpinnerStopped); byte 1 bit 6
// UseScalingFactor, bit 7 Run; bytes 2-3 the scale factor (big-endian).
// Bytes 1-3 read back what the host wrote.
//
// The commanded scale factor is 0 while Run is clear, 128000 (the slow idle
// speed) while Run is set and UseScalingFactor clear, else the 16-bit field,
// which must lie within 27392..45055 (else ScaleFactorOutOfRange latches and
// the speed stays). Speed in revolutions per second = 3.2e9 / (125 x scale
// factor). A speed above the limit of the fitted spinner (934.58 rps with the
// fast spinner, 641.67 rps without) latches ServoOverSpeed and is not taken.
// A stop command (Run clear) clears both latched faults.
//
// Every change of the commanded speed drops ServoLocked: the speed moves
// linearly to the new one over the spin-up time (at least 30 ms), then the
// servo locks (a non-zero speed) or the spinner reports SpinnerStopped.
// StartingOrStopping is set while it runs up from a standstill or down to one.
#include <cstdint>

#include "platesetter/device.h"

namespace psim {

class Spinner : public Device {
public:
    static constexpr uint32_t kSlowScaleFactor = 128000;
    static constexpr uint32_t kMinScaleFactor = 27392;
    static constexpr uint32_t kMaxScaleFactor = 45055;

    static double rps_of(uint32_t scale_factor) {
        return scale_factor == 0 ? 0.0 : 3.2e9 / (125.0 * scale_factor);
    }

    const char* name() const override { return "spinner"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return ramping_; }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;
    // The command is forgotten and the latched faults cleared: the spinner
    // runs down to a stop.
    void logic_reset() override;

    // Revolutions per second now (0 while stopped or stalled).
    double rps() const { return stalled_ ? 0.0 : actual_rps_; }
    bool locked() const;

    void read_page(uint8_t* out) const;
    void write_page(const uint8_t* in);

private:
    void start_ramp(double to);
    double limit_rps() const;

    uint64_t now_ns_ = 0;
    uint8_t command_ = 0; // byte 1 as written
    uint16_t field_ = 0;  // bytes 2-3 as written
    double target_rps_ = 0;
    double actual_rps_ = 0;
    double from_rps_ = 0;
    bool ramping_ = false;
    uint64_t spinups_ = 0; // runs started from a standstill
    uint64_t ramp_start_ns_ = 0;
    uint64_t ramp_ns_ = 0;
    uint64_t spinup_ns_ = 2000 * 1000000ull;
    // The standard spinner: its speed suits the calibrated drum's 2540 dpi.
    bool fast_fitted_ = false;
    bool out_of_range_ = false;
    bool over_speed_ = false;
    int over_speed_knob_ = 0; // 2: stuck
    bool stalled_ = false;
};

} // namespace psim
