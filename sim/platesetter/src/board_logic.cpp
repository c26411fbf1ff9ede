/*
 * Keeps the state of the board logic (in reset, starting or ready) and serves the pages that show
 * and control it. The host holds the logic in reset through the I/O ports page; releasing it
 * begins a start-up delay, which `advance` ends by making the logic ready. Page writes carry no
 * time of their own, so they use the time stored by the latest `advance`. Two of the pages are
 * chip-local and can therefore be reached while the logic is not ready, as they must be for the
 * host to release it.
 */
#include "platesetter/board_logic.h"

#include "platesetter/clock.h"
#include "platesetter/pages.h"

namespace psim {

namespace {
constexpr uint8_t kBoardVersion = 3;
constexpr uint8_t kCarriageVersion = 2;
} // namespace

BoardLogic::BoardLogic(uint64_t ready_delay_ns) : ready_delay_ns_(ready_delay_ns) {}

void BoardLogic::start(uint64_t now_ns) {
    state_ = State::Starting;
    start_ns_ = now_ns;
}

void BoardLogic::advance(uint64_t now_ns, uint64_t step_ns) {
    now_ns_ = now_ns;
    // With a start at 500 ms and a delay of 2000 ms, the first step ending at 2500 ms or later
    // makes the logic ready. A logic held in reset never gets here.
    if (state_ == State::Starting && !never_ready_ && now_ns - start_ns_ >= ready_delay_ns_)
        state_ = State::Ready;
}

void BoardLogic::read_io_ports(uint8_t* out) const {
    out[0] = inputs_;
    out[1] = outputs_;
    // Bits 0, 6 and 7 are the host's; bits 1 and 2 are derived from the state. After a write of
    // 0x81 this reads 0x83, after 0x80 it reads 0x82, and 0x84 once ready.
    uint8_t port2 = port2_out_ & 0xC1;
    if (state_ != State::Ready) port2 |= 0x02;
    if (state_ == State::Ready) port2 |= 0x04;
    out[2] = port2;
    out[3] = 0;
}

void BoardLogic::write_io_ports(const uint8_t* in) {
    outputs_ = in[1];
    // Must be taken before `port2_out_` is overwritten, or a release could not be told from a bit
    // that was clear all along.
    bool was_held = port2_out_ & 0x01;
    port2_out_ = in[2] & 0xC1;
    bool hold = port2_out_ & 0x01;
    if (hold) {
        bool was_in_reset = state_ == State::InReset;
        state_ = State::InReset;
        reset_flag_ = false;
        // Called only on entering reset, not when the hold bit is written again, and after the
        // state has changed, so the devices see a logic in reset.
        if (!was_in_reset && on_reset_) on_reset_();
    } else if (was_held) {
        // Only a release restarts the logic. A write that changes other bits while the hold bit
        // stays clear leaves it ready.
        start(now_ns_);
    }
}

void BoardLogic::register_pages(PageRegistry& pages) {
    PageHandler usb_board;
    usb_board.chip_local = true;
    usb_board.read = [this](uint8_t* out) {
        out[0] = dil_ & 0x0F;
        out[1] = 0;
        out[2] = kBoardVersion;
        out[3] = reset_flag_ ? 0x80 : 0;
    };
    usb_board.write = [this](const uint8_t* in) {
        // Writing the bit as 0 does not clear the flag; holding the logic in reset does.
        if (in[3] & 0x80) reset_flag_ = true;
        return true;
    };
    pages.add(kPageUsbBoardCommandAndStatus, std::move(usb_board));

    PageHandler io;
    io.chip_local = true;
    io.read = [this](uint8_t* out) { read_io_ports(out); };
    io.write = [this](const uint8_t* in) {
        write_io_ports(in);
        return true;
    };
    pages.add(kPageIoPorts, std::move(io));

    PageHandler carriage;
    carriage.read = [this](uint8_t* out) {
        out[0] = protocol_error_ ? 0x80 : 0;
        out[1] = 0;
        out[2] = kCarriageVersion;
        out[3] = 0;
    };
    carriage.write = [this](const uint8_t* in) {
        // Writing 1 to bit 7 clears an error of 1; an error of 2 survives the write.
        if ((in[0] & 0x80) && protocol_error_ == 1) protocol_error_ = 0;
        return true;
    };
    pages.add(kPageCarriageBoardStatus, std::move(carriage));
}

// Returns true for each name it knows, even when the value is refused, so that the board stops
// asking other devices and reports `error`.
bool BoardLogic::set_knob(std::string_view name, int64_t value, std::string& error) {
    if (name == "never_ready") {
        never_ready_ = value != 0;
        if (never_ready_ && state_ == State::Ready) state_ = State::Starting;
        // The whole delay runs again from now; time spent in never-ready does not count towards
        // it.
        if (!never_ready_ && state_ == State::Starting) start_ns_ = now_ns_;
        return true;
    }
    if (name == "ready_delay_ms") {
        if (value < 0 || value > 3600000)
            error = "ready_delay_ms must lie between 0 and 3600000";
        else
            ready_delay_ns_ = static_cast<uint64_t>(value) * kNsPerMs;
        return true;
    }
    if (name == "protocol_error") {
        if (value < 0 || value > 2)
            error = "protocol_error is 0 (none), 1 (set) or 2 (set and stuck)";
        else
            protocol_error_ = static_cast<int>(value);
        return true;
    }
    if (name == "dil_switches") {
        // Higher bits are dropped, not refused: 0x1F is stored as 0x0F.
        dil_ = static_cast<uint8_t>(value & 0x0F);
        return true;
    }
    if (name == "register_pins") {
        if (value < 0 || value > 63)
            error = "register_pins takes bits 0-2 (bar 0 L, M, R) and 3-5 (bar 1 L, M, R)";
        else
            inputs_ = static_cast<uint8_t>((inputs_ & 0xC0) | value);
        // Bits 6 and 7 belong to the vacuum switch and the cover and are kept: inputs 0xC7 with
        // value 8 become 0xC8.
        return true;
    }
    if (name == "vacuum_switch") {
        inputs_ = static_cast<uint8_t>(value ? inputs_ | 0x40 : inputs_ & ~0x40);
        return true;
    }
    if (name == "cover_closed") {
        inputs_ = static_cast<uint8_t>(value ? inputs_ | 0x80 : inputs_ & ~0x80);
        return true;
    }
    return false;
}

// Leaves `value` untouched for a name it does not know, and the board goes on to the next device.
bool BoardLogic::get(std::string_view name, std::string& value) const {
    if (name == "ready")
        value = ready() ? "1" : "0";
    else if (name == "logic")
        value = state_ == State::Ready ? "ready" : state_ == State::Starting ? "starting" : "reset";
    else if (name == "reset_flag")
        value = reset_flag_ ? "1" : "0";
    else if (name == "protocol_error")
        value = std::to_string(protocol_error_);
    else if (name == "io.inputs")
        value = std::to_string(inputs_);
    else if (name == "io.outputs")
        value = std::to_string(outputs_);
    else if (name == "vacuum_pump")
        value = (port2_out_ & 0x80) ? "1" : "0";
    else
        return false;
    return true;
}

} // namespace psim
