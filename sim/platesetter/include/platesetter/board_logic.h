#pragma once
// The board logic behind the USB chip and the ports the chip handles for it.
//
// States: InReset (held by ForceHardwareReset, I/O-ports page byte 2 bit 0),
// Starting (reset released, or power-up), Ready (BrakkaReady, byte 2 bit 2).
// Starting becomes Ready after the ready delay of simulated time, unless the
// never-ready fault is set. A reset of the logic clears the software reset
// flag of page 59. Pages that are not chip-local are answered only while the
// logic is Ready.
//
// Pages served here:
//  59 UsbBoardCommandAndStatus (chip-local): byte 0 bits 0-3 DIL switches,
//     byte 1 rail monitor, byte 2 bits 0-2 version, byte 3 bit 7 ResetFlag
//     (a write with bit 7 set sets it; only a reset of the logic clears it).
//  128 IoPorts (chip-local): byte 0 sensors and switches (inputs), byte 1
//     indicators and lamps (outputs), byte 2 bit 0 ForceHardwareReset, bit 1
//     SenseReset (logic not ready), bit 2 BrakkaReady, bit 5 SpareSwitch,
//     bit 6 UserLamp3, bit 7 VacuumPumpOn; byte 3 unused.
//  39 CarriageBoardStatus: byte 0 bits 0-1 the -5 V rail, bit 7
//     ProtocolError (cleared by writing the page with bit 7 set); byte 1
//     rails; byte 2 bits 0-2 version.
#include <cstdint>
#include <functional>

#include "platesetter/device.h"

namespace psim {

class BoardLogic : public Device {
public:
    enum class State { InReset, Starting, Ready };

    explicit BoardLogic(uint64_t ready_delay_ns = 200 * 1000000ull);

    const char* name() const override { return "logic"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return state_ == State::Starting; }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;

    bool ready() const { return state_ == State::Ready; }
    bool cover_closed() const { return inputs_ & 0x80; }
    // Called when ForceHardwareReset puts the logic into reset.
    void on_reset(std::function<void()> f) { on_reset_ = std::move(f); }
    // A fault on the link to the carriage board: sets ProtocolError.
    void set_link_fault() {
        if (protocol_error_ == 0) protocol_error_ = 1;
    }
    State state() const { return state_; }

private:
    void start(uint64_t now_ns);
    void read_io_ports(uint8_t* out) const;
    void write_io_ports(const uint8_t* in);

    State state_ = State::Starting;
    uint64_t now_ns_ = 0;
    uint64_t start_ns_ = 0;
    uint64_t ready_delay_ns_;
    bool never_ready_ = false;
    bool reset_flag_ = false;
    uint8_t dil_ = 0;
    uint8_t inputs_ = 0x80; // cover closed
    uint8_t outputs_ = 0;
    uint8_t port2_out_ = 0; // ForceHardwareReset, UserLamp3, VacuumPumpOn
    // 0 none, 1 set (a write clears it), 2 set and stuck.
    int protocol_error_ = 0;
    std::function<void()> on_reset_;
};

} // namespace psim
