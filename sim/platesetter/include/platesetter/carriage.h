#pragma once
// The carriage on the ball screw and its stepper controller.
//
// Positions are metres from the right end's switch-1 edge, growing to the
// left. The right end has switch 1 (made at x <= 0) and switch 2 (made at
// x <= 0.015, so it is met 15 mm before switch 1 when coming from the left);
// the left end has switch 1 only (made at x >= the switch separation, 0.65 m
// by default). The screw's hard ends lie 25 mm beyond the switch-1 edges
// (about 0.7 m of travel): the carriage stalls there. An overrun sensor
// 10 mm beyond each switch-1 edge makes an emergency stop: the motor stops
// at once and EmergencyStop stays set until the next command.
//
// The controller takes latched commands (page 32, or SendCommand of the
// interpreter): a scale factor s (integer + quarters) gives the velocity
// 125 / s m/s; 65535 and 0 stop; below 2048 the command is refused with
// OverSpeed (set until the next good command) and the motor stops. The
// motor starts from standstill at the pull-in velocity (125/65534 m/s, or
// the commanded one when slower), ramps at 0.05 m/s^2 and stops once it
// has slowed to the pull-in velocity. Every command restarts the
// high-resolution counter, which counts the travel since in 10 um steps.
//
// Pages served here:
//  32 BallScrewCommand: the last command (bytes 0-1 the scale factor's
//     integer, big-endian; byte 2 bits 0-1 quarters, bit 7 direction right;
//     byte 3 bits 0-2 current, bit 6 strobe). Writing it sends a command.
//  33 BallScrewStatus: byte 0 bits 0-2 controller state (0 stopped, 1
//     accelerating, 2 decelerating, 3 cruising), bit 4 EmergencyStop, bit 5
//     CarriageSwitch2, bit 6 OverSpeed, bit 7 CarriageSwitch1; byte 2 the
//     version.
//  34 BallScrewPosition: bytes 0-1 the high-resolution counter (10 um),
//     bytes 2-3 the position counter (signed, 40 um), both big-endian.
//
// The controller keeps a record of the last commands it took (page 32 or
// SendCommand), with the cruising current that came with each, so that a
// test can see which currents a program ran with.
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "platesetter/device.h"

namespace psim {

struct MotorCommand {
    uint16_t integer = 0;
    uint8_t quarters = 0;
    bool right = false;
    uint8_t current = 0;
    uint8_t cruising_current = 0;
    bool strobe = false;
};

class Carriage : public Device {
public:
    enum ControllerState : uint8_t {
        Stopped = 0,
        Accelerating = 1,
        Decelerating = 2,
        Cruising = 3
    };
    static constexpr double kAcceleration = 0.05;
    static constexpr double kSwitch2 = 0.015;
    static constexpr double kHiRes = 1e-5;
    static constexpr double kLoRes = 4e-5;

    Carriage();
    ~Carriage() override;

    const char* name() const override { return "carriage"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return velocity_ != 0 || target() != 0; }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;

    // The controller stops the motor at once and forgets its command; the
    // carriage stays where it is.
    void logic_reset() override;

    void send(const MotorCommand& command);
    // Stops the motor at once (covers opened).
    void halt();

    double position() const { return x_; }
    double separation() const { return separation_; }
    double velocity() const { return velocity_; }
    ControllerState state() const;
    bool switch1() const;
    bool switch2() const;
    uint16_t hi_res() const;
    int16_t lo_res() const;
    uint8_t status_byte() const;

    // The trace: one line per sample while the carriage moves, and notes.
    // "" ends it. False when the file cannot be made.
    bool set_trace(const std::string& path);
    void note(const std::string& text);

private:
    double target() const { return commanded_ * (direction_left_ ? 1.0 : -1.0); }
    void sample(bool force);

    uint64_t now_ns_ = 0;
    double x_ = 0.1;
    double velocity_ = 0;
    double commanded_ = 0; // speed, m/s
    bool direction_left_ = true;
    MotorCommand last_{};
    double travelled_ = 0;
    bool emergency_ = false;
    bool over_speed_ = false;
    double separation_ = 0.65;
    double overrun_ = 0.010;
    double end_ = 0.025;
    int dead_switches_ = 0; // bit 0 right 1, bit 1 right 2, bit 2 left 1
    bool wrong_switch_ = false;
    std::FILE* trace_ = nullptr;
    uint64_t trace_period_ns_ = 5000000;
    uint64_t last_sample_ns_ = 0;
    bool was_moving_ = false;
    // The last kCommandRecord commands taken, oldest first, and their count.
    static constexpr std::size_t kCommandRecord = 64;
    std::deque<MotorCommand> commands_;
    uint64_t command_count_ = 0;
    double moved_ = 0;    // metres travelled since the board started, either way
    uint8_t version_ = 2; // the controller's software version (status page byte 2)
};

} // namespace psim
