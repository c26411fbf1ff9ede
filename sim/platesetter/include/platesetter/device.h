#pragma once
// The interface every device of the board implements (USB chip, EEPROM,
// FIFO, board logic, spinner, laser, video, and the mechanics). The board owns one
// object per device, calls `advance` on each as its clock moves, lets each
// register the parameter pages it serves, and routes knobs and state queries
// of the control channel to them by name. All calls come from the board's one
// loop thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace psim {

class PageRegistry;

class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;
    // Registers the pages the device serves (called once, at assembly).
    virtual void register_pages(PageRegistry&) {}
    // Simulated time moved to now_ns, step_ns after the last call.
    virtual void advance(uint64_t now_ns, uint64_t step_ns) {}
    // True when the device needs fine time steps (something is in motion).
    virtual bool busy() const { return false; }
    // A knob of this device: returns false when the name is not its own,
    // true with `error` empty when set, true with `error` set when refused.
    virtual bool set_knob(std::string_view name, int64_t value, std::string& error) {
        return false;
    }
    // The board logic was reset (ForceHardwareReset): the logic's devices
    // return to their power-up state.
    virtual void logic_reset() {}
    // A state value by name for the control channel; false when unknown.
    virtual bool get(std::string_view name, std::string& value) const { return false; }
};

} // namespace psim
