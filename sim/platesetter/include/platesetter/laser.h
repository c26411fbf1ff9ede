#pragma once
// The imaging laser on the carriage and its set-up.
//
// Page 37 (LaserCommandAndStatus): byte 0 bit 3 InterlockOpen, bit 4
// OverTemperature, bit 5 OverRideOn, bits 6-7 the laser state (0 shut down,
// 1 cooling, 2 operating, 3 calibrating); byte 1 DiodeCurrent; byte 2 bits
// 0-1 the power's bits 8-9, bit 3 ForceCalibration, 4 ForcedLaserOn, 5
// ForceLaserOutput, 6 StandByLaser, 7 ShutDownLaser; byte 3 the power's bits
// 0-7. The power (10 bits) and the command bits read back as written.
//
// States: the laser starts shut down. ShutDownLaser shuts it down;
// StandByLaser holds it cooling; ForceCalibration calibrates it for the
// calibration time, then it operates. Any other command (a power with every
// flag clear) brings a shut-down or standing-by laser up: it cools for the
// warm-up time, then operates; an operating laser takes the new power at
// once. The diode current follows the power while the laser operates.
//
// Page 38 (LaserSetUp): byte 0 bits 0-6 CalibrationPulse, byte 1 bits 0-4
// VideoPrecompensation, byte 2 bits 0-3 PixelBalance, byte 3 bits 0-2
// DiodeDischarge; other bits read as 0.
#include <array>
#include <cstdint>

#include "platesetter/device.h"

namespace psim {

class Laser : public Device {
public:
    enum State : uint8_t { ShutDown = 0, Cooling = 1, Operating = 2, Calibrating = 3 };

    const char* name() const override { return "laser"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return timed_; }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;
    void logic_reset() override;

    State state() const { return state_; }
    uint16_t power() const { return power_; }

private:
    void read_page(uint8_t* out) const;
    void write_page(const uint8_t* in);

    uint64_t now_ns_ = 0;
    // A laser that is powered stands by (cooling) until it is given a power;
    // shut down is what its own shut-down command or a fault leaves.
    State state_ = Cooling;
    uint16_t power_ = 0;
    uint8_t flags_ = 0; // byte 2 bits 3-7 as written
    bool timed_ = false;
    uint64_t operate_at_ns_ = 0;
    uint64_t warmup_ns_ = 2000 * 1000000ull;
    uint64_t calibration_ns_ = 1000 * 1000000ull;
    bool over_temperature_ = false;
    bool interlock_open_ = false;
    bool override_on_ = false;
    std::array<uint8_t, 4> setup_{};
};

} // namespace psim
