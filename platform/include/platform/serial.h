#pragma once
// Serial ports over termios, with the port settings record, event mask and
// modem status the system was written against. A port name "COMn" means
// /dev/ttyS(n-1); any other name is a device path (a pseudo-terminal in tests).
//
// Reads and writes do not block: a call moves one byte when it can and says
// so otherwise; the waits below sleep until the port is ready, one of the
// caller's objects is signalled or the time is up. The waits look at the
// caller's objects at least every 10 ms.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "platform/sync.h"

namespace plat {

// The port settings record (the fields the system sets and reads).
struct SerialControlBlock {
    uint32_t baud_rate = 9600;
    uint8_t byte_size = 8;
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stop_bits = 0; // 0 one, 1 one and a half, 2 two
    bool binary = true;
    bool parity_check = false;
    bool outx_cts_flow = false;
    bool outx_dsr_flow = false;
    uint8_t dtr_control = 1; // 0 disable, 1 enable, 2 handshake
    bool dsr_sensitivity = false;
    bool tx_continue_on_xoff = false;
    bool out_x = false; // XON/XOFF on output
    bool in_x = false;  // XON/XOFF on input
    bool error_char = false;
    bool null_discard = false;
    uint8_t rts_control = 0; // 0 disable, 1 enable, 2 handshake, 3 toggle
    bool abort_on_error = false;
};

enum : uint8_t {
    kNoParity = 0,
    kOddParity = 1,
    kEvenParity = 2,
    kMarkParity = 3,
    kSpaceParity = 4
};
enum : uint8_t { kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2 };
enum : uint8_t { kDtrControlDisable = 0, kDtrControlEnable = 1, kDtrControlHandshake = 2 };
enum : uint8_t {
    kRtsControlDisable = 0,
    kRtsControlEnable = 1,
    kRtsControlHandshake = 2,
    kRtsControlToggle = 3
};

// Port events.
enum : uint32_t {
    kEvRxChar = 0x1,
    kEvRxFlag = 0x2,
    kEvTxEmpty = 0x4,
    kEvCts = 0x8,
    kEvDsr = 0x10,
    kEvRlsd = 0x20,
    kEvBreak = 0x40,
    kEvErr = 0x80,
    kEvRing = 0x100,
    kEvAll = 0x1FF,
};
// Modem status bits.
enum : uint32_t { kMsCtsOn = 0x10, kMsDsrOn = 0x20, kMsRingOn = 0x40, kMsRlsdOn = 0x80 };

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device for reading and writing, not shared with other
    // openers, in raw mode. False with last error set.
    bool open(const std::string& name);
    void close();
    bool is_open() const { return fd_ >= 0; }
    const std::string& device() const { return device_; }

    // The driver's queues have a fixed size; the request is accepted.
    bool set_queue_sizes(uint32_t input, uint32_t output);
    bool get_state(SerialControlBlock& block) const;
    // False (last error 87) for a rate or byte size termios cannot express.
    bool set_state(const SerialControlBlock& block);

    // 1 a byte moved, 0 nothing to read / no room to write, -1 failure.
    int read_byte(uint8_t& byte);
    int write_byte(uint8_t byte);
    // kWaitObject0 when the port is ready, kWaitObject0 + 1 + i when
    // others[i] was signalled (and taken), kWaitTimeout, or kWaitFailed.
    uint32_t wait_readable(std::span<Waitable* const> others, uint32_t ms);
    uint32_t wait_writable(std::span<Waitable* const> others, uint32_t ms);

    bool set_event_mask(uint32_t mask);
    uint32_t event_mask() const { return mask_; }
    // Waits for one of the masked events (received bytes, modem line
    // changes, output drained); results as for wait_readable, with the
    // events seen in `events`.
    uint32_t wait_event(uint32_t& events, std::span<Waitable* const> others, uint32_t ms);
    // The modem lines (kMs... bits); 0 for a device without them.
    bool modem_status(uint32_t& status) const;
    // Nothing stays pending after a call returns, so there is nothing to
    // cancel; true for an open port.
    bool cancel_io();

private:
    uint32_t wait_ready(short events, std::span<Waitable* const> others, uint32_t ms);
    int fd_ = -1;
    std::string device_;
    SerialControlBlock soft_{}; // the fields termios does not keep
    uint32_t mask_ = 0;
    unsigned long last_rx_ = 0;
    uint32_t last_modem_ = 0;
    std::atomic<bool> tx_busy_{false}; // set by writers, cleared by the event wait
};

} // namespace plat
