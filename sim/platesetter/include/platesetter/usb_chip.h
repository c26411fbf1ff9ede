#pragma once
// The board's USB controller chip (a small CPU core with endpoint buffers) as the
// host sees it over USB:
//  - endpoint 0: the standard requests (descriptors, configuration, status),
//    the chip loader's requests 0xA0 (internal RAM, including the CPU control
//    register CPUCS at 0xE600, whose bit 0 holds the chip's CPU in reset) and 0xA2
//    (boot EEPROM), and the firmware's request 0xB0 (parameter pages);
//  - bulk OUT endpoint 0x02 feeding the board FIFO and bulk IN endpoint 0x86
//    fed by it, each with four 512-byte packet buffers in the chip;
//  - the chip-local pages 130 (endpoint management) and 131 (chip status).
//
// Endpoint 0 rules: 0xA0 and 0xA2 are served by the chip's loader at any
// time. 0xB0 is served by the firmware, so it is not answered at all while
// CPUCS holds the CPU; a page that is not chip-local is not answered while
// the board logic is not ready. Releasing CPUCS restarts the firmware (an
// initial program load: the ticks and the temperature at IPL start again).
//
// Bulk rules: transfers are served in the order they came, at the bus rate
// (bytes per real second: the bus keeps the host's pace, not the board clock's). A BULK OUT
// completes once all its bytes are in the chip's OUT buffers; full and short packets pass on into
// the FIFO while it fills from USB and has room. The FIFO passes data to the IN buffers in 512-byte
// packets while it empties into USB; a remainder below 512 bytes stays in the
// FIFO until page 130 commits it as a short packet (or ForceShortFifoMode is
// set). A BULK IN completes when it has the bytes it wants, or early when it
// takes the last byte of a short packet.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platesetter/device.h"

namespace psim {

class SimClock;
class Eeprom;
class Fifo;
class BoardLogic;

struct Setup {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

struct ControlAnswer {
    enum class Kind { Data, Stall, None } kind = Kind::Stall;
    std::vector<uint8_t> data; // device-to-host data (may be short)
};

// Status of a finished transfer, numbered as on the wire.
enum class XferStatus : uint32_t {
    Ok = 0,
    Stall = 1,
    Cancelled = 2,
    Aborted = 3,
    Overflow = 4,
    Gone = 5,
    NotFound = 6,
    Busy = 7,
};

struct Completion {
    uint64_t id = 0;
    bool in = false;
    XferStatus status = XferStatus::Ok;
    uint32_t taken = 0;        // BULK OUT: bytes the board took
    std::vector<uint8_t> data; // BULK IN: bytes read
};

class UsbChip : public Device {
public:
    static constexpr uint16_t kCpucs = 0xE600;
    static constexpr uint32_t kPacket = 512;
    static constexpr uint32_t kPacketsPerEndpoint = 4;
    static constexpr uint32_t kMaxControlData = 4096;
    static constexpr uint32_t kDefaultRate = 40000000; // bytes per real second

    UsbChip(SimClock& clock, Eeprom& eeprom, Fifo& fifo, BoardLogic& logic,
            const PageRegistry& pages);

    const char* name() const override { return "chip"; }
    void register_pages(PageRegistry& pages) override;
    void advance(uint64_t now_ns, uint64_t step_ns) override;
    bool busy() const override { return !outs_.empty() || !ins_.empty(); }
    bool set_knob(std::string_view name, int64_t value, std::string& error) override;
    bool get(std::string_view name, std::string& value) const override;

    // Power-up: the loader takes a boot image with code records (0xC2) from
    // the EEPROM into RAM, then the firmware starts.
    void power_up();
    void set_serial(const std::u16string& ten_units);

    ControlAnswer control(const Setup& setup, const uint8_t* data, uint32_t length);

    uint64_t submit_out(std::vector<uint8_t> data);
    uint64_t submit_in(uint32_t wanted);
    // Ends a pending transfer with `status`, returning what it had moved;
    // nothing when the id is not pending.
    std::optional<Completion> finish(uint64_t id, XferStatus status);
    // Ends every pending transfer of an endpoint (0x02 or 0x86).
    std::vector<Completion> finish_endpoint(uint8_t endpoint, XferStatus status);
    std::vector<Completion> take_completed();
    // A bus reset: pending transfers are aborted; the host's enumeration
    // configures the device again.
    std::vector<Completion> bus_reset();

    bool held() const { return ram_[kCpucs] & 1; }
    const std::array<uint8_t, 65536>& ram() const { return ram_; }

private:
    struct OutXfer {
        uint64_t id;
        std::vector<uint8_t> data;
        uint32_t taken = 0;
    };
    struct InXfer {
        uint64_t id;
        uint32_t wanted;
        std::vector<uint8_t> data;
    };
    struct Packet {
        std::vector<uint8_t> bytes;
        uint32_t offset = 0;
        bool short_packet = false;
    };

    ControlAnswer standard_request(const Setup& setup, const uint8_t* data, uint32_t length);
    ControlAnswer descriptor(const Setup& setup) const;
    ControlAnswer memory_request(const Setup& setup, const uint8_t* data, uint32_t length);
    ControlAnswer page_request(const Setup& setup, const uint8_t* data, uint32_t length);
    void write_ram(uint16_t address, const uint8_t* data, uint32_t length);
    void initial_program_load();
    void read_status_page(uint8_t* out) const;
    void manage_endpoint(const uint8_t* in);
    void move_data(uint64_t budget);
    uint32_t ep2_room() const;
    uint32_t ep6_bytes() const;
    bool commit_in_packet(uint32_t max_bytes);

    SimClock& clock_;
    Eeprom& eeprom_;
    Fifo& fifo_;
    BoardLogic& logic_;
    const PageRegistry& pages_;

    std::array<uint8_t, 65536> ram_{};
    uint64_t ipl_ns_ = 0;
    uint32_t ipl_count_ = 0;
    uint8_t configuration_ = 1;
    std::u16string serial_ = u"ZD00000001";
    std::array<uint8_t, 8> last_setup_{};
    uint8_t setup_count_ = 0;
    uint8_t error_count_ = 0;
    uint32_t mismatched_reads_ = 0;
    std::array<uint8_t, 4> manage_page_{};

    std::vector<uint8_t> ep2_;
    std::deque<Packet> ep6_;
    std::deque<OutXfer> outs_;
    std::deque<InXfer> ins_;
    std::vector<Completion> completed_;
    uint64_t next_id_ = 1;
    double budget_ = 0;

    // Knobs.
    uint64_t rate_ = kDefaultRate;
    int64_t short_ep0_ = -1;
    int64_t short_ep0_page_ = -1;
    uint8_t chip_revision_ = 1;
    int16_t temperature_ = 50; // 0.5 degree units
    int16_t temperature_at_ipl_ = 50;
    // A page that falls silent (no answer) silent_after_ns_ of board time
    // after its first request since the knob was set; -1: none.
    int64_t silent_page_ = -1;
    uint64_t silent_after_ns_ = 0;
    mutable int64_t silent_from_ns_ = -1;
    // Bulk transfers that end at once, well, having moved nothing: bit 0 the
    // OUT endpoint (EP2), bit 1 the IN endpoint (EP6).
    uint8_t empty_bulk_ = 0;
    // Read requests answered, per page number (get reads.N).
    std::map<uint16_t, uint64_t> page_reads_;
};

} // namespace psim
