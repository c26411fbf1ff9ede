#pragma once
// The simulated SCSI plate engine: one target behind the socket, shared by
// every connection (one reservation, one file store, one state).
//
// Engine::handle() takes one checked request and gives the reply; the server
// (server.h) carries requests and replies over the socket. All state is
// guarded by one mutex, taken for the whole of a command; a reply's delay is
// served by the caller outside it.
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scsiengine/filestore.h"
#include "scsiengine/wire.h"

namespace scsisim {

// One entry of the state sequence that MODE SENSE page 0x27 steps through.
struct StateEntry {
    uint8_t code = 0;
    uint8_t flags = 0;
    std::optional<uint32_t> value_b;
};

struct Filter {
    int32_t id = 0;
    int32_t value = 0;
};
struct Thermometer {
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    uint32_t value = 0;
};

// Bits of the zero_divisors knob: which reported divisor reads 0.
enum ZeroDivisor : uint32_t {
    kZeroPowerDetector = 0x01, // diagnostic page 127
    kZeroLaser = 0x02,         // diagnostic page 129
    kZeroFilters = 0x04,       // VPD page 0xFE
    kZeroThermometers = 0x08,  // VPD page 0xFD
    kZeroUnits = 0x10,         // mode page 3
};

// Everything a test or a script can set. Counts (not_ready, never_complete,
// ...) count down as the engine meets what they name.
struct Knobs {
    // Identity.
    uint8_t device_type = 0x0A;
    uint8_t type_modifier = 0;
    std::string vendor = "CORVANE ";
    std::string product = "VANDREL PLATE";
    std::string revision = "9.2";
    std::string version = "9.2";
    // Readiness and reservation.
    uint32_t not_ready = 0;
    uint32_t reserve_conflicts = 0;
    // Engine error code (value B of state 130, vendor sense) and its text.
    uint32_t error_code = 0;
    std::string error_text;
    // Vendor sense on the nth WRITE(10) from now (0 = never).
    uint32_t vendor_sense_write = 0;
    uint8_t vendor_sense_byte2 = 0x09;
    uint8_t vendor_sense_ascq = 0x00;
    // Completion: the nth command from now gets no reply, or a closed
    // connection; every reply waits delay_ms.
    uint32_t never_complete = 0;
    uint32_t drop_after = 0;
    uint32_t delay_ms = 0;
    // READ BUFFER of buffer 1 returns its first byte inverted.
    bool flip_read = false;
    Capabilities caps{};
    // Lying lengths.
    bool lie_diag_length = false;      // diagnostic page length 1000
    uint32_t diag_cut = 0;             // result page cut to this many bytes (0: whole)
    bool lie_vpd_count = false;        // VPD 0xFD/0xFE count 100, two entries
    bool lie_block_descriptor = false; // MODE SENSE block-descriptor length 600
    bool lie_inquiry_length = false;   // INQUIRY additional length 255
    bool lie_identity_count = false;   // page 0x3A text count 200
    bool bad_names = false;            // "../x.log" and "a/b" in listings
    uint32_t zero_divisors = 0;
    // Engine facts.
    uint32_t area_fast = 55880; // largest expose area, 1/100 mm
    uint32_t area_slow = 76200;
    bool autoloader = true;
    uint16_t loader_status = 0x3003;
    uint32_t loader_word = 0;
    uint8_t cassette = 1;
    bool health_due = false;
    uint32_t on_time = 0;
    uint16_t saved_value2 = 0; // page 0x3B bytes 62-63 (only the engine sets them)
    bool config_exact = false; // page 0x3B answered in the 98 bytes its length byte counts
    std::deque<StateEntry> states;
    std::vector<Filter> filters{{0, 0}, {1, 3010}, {2, 6020}};
    int32_t filter_divisor = 10000;
    std::vector<Thermometer> thermometers{{1, 0x10, 2150}, {2, 0x11, 2475}};
    uint32_t thermometer_divisor = 100;
    // Scripted diagnostic results: 32-bit fields from page byte 4 on.
    std::map<uint8_t, std::deque<std::vector<uint32_t>>> diag_results;
};

// What the server does with a reply.
struct Outcome {
    Reply reply;
    bool withhold = false; // never-complete: no reply at all
    bool drop = false;     // close the connection instead of replying
    uint32_t delay_ms = 0;
};

struct EngineOptions {
    uint8_t target = 6;
    std::string store;   // file-store folder
    std::string record;  // record file (none: no record)
    std::string capture; // capture path prefix (none: no capture files)
};

class Engine {
public:
    explicit Engine(EngineOptions options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // False when the store, record or capture files cannot be used.
    bool ready(std::string& error) const;

    // Knobs by name ("not_ready", "states", ...); false with the reason for
    // an unknown name or a bad value.
    bool set_knob(const std::string& name, const std::string& value, std::string& error);
    // A script: one line each, "name value..." ("#" starts a comment).
    bool run_script_text(const std::string& text, std::string& error);
    bool run_script(const std::string& path, std::string& error);

    int connect();
    void disconnect(int connection);

    Outcome handle(int connection, const Request& request, const std::vector<uint8_t>& data_out);
    // A malformed request, for the record.
    void record_bad(int connection, const std::string& reason);

private:
    struct Command;
    struct Capture;

    // An operation code and the function that answers it.
    struct Operation {
        uint8_t code;
        void (Engine::*answer)(Command& c);
    };
    static const Operation kOperations[];

    // The steps of handle: an answer that needs no command (capabilities,
    // rescan, another target, the withholding and dropping knobs), the
    // command's checks and its function, and the residue and sense after it.
    bool answer_before_command(Command& c);
    void answer_command(Command& c);
    void finish_command(Command& c);

    // One function per command; each fills the reply.
    void inquiry(Command& c);
    void vpd_page(Command& c, uint8_t page);
    void test_unit_ready(Command& c);
    void reserve(Command& c);
    void release(Command& c);
    void request_sense(Command& c);
    void mode_sense(Command& c);
    void mode_select(Command& c);
    void read10(Command& c);
    void write10(Command& c);
    void read_buffer(Command& c);
    void write_buffer(Command& c);
    void send_diagnostic(Command& c);
    void receive_diagnostic(Command& c);

    std::vector<uint8_t> mode_page(uint8_t code);
    std::vector<uint8_t> state_page();
    bool apply_page(Command& c, uint8_t code, const uint8_t* page, size_t size);
    void file_store_command(Command& c, const uint8_t* page, size_t size);
    void raster(Command& c, const uint8_t* data, size_t size);
    void start_capture();
    uint32_t to_units(double mm) const;
    void record(int connection, const Request& r, const std::vector<uint8_t>& out, const Outcome& o,
                const char* what);

    mutable std::mutex mutex_;
    EngineOptions options_;
    Knobs knobs_;
    FileStore store_;
    std::ofstream record_;
    bool record_failed_ = false;
    std::string store_error_;

    int next_connection_ = 1;
    int reserved_by_ = 0;
    std::map<int, std::vector<uint8_t>> last_sense_;

    uint32_t block_length_ = 512;
    uint8_t unit_ = 1;       // page 3: 0 inch, 1 millimetre, else point
    uint16_t divisor_ = 100; // page 3: units per step are 1 / divisor
    std::vector<uint8_t> expose_page_;
    std::vector<uint8_t> config_page_;
    std::string engine_id_;
    bool engine_id_present_ = false;
    StateEntry state_{};
    uint32_t last_diag_page_ = 0;
    std::vector<uint32_t> diag_fields_;
    uint32_t mark_ = 0;
    std::vector<uint8_t> buffer1_;

    std::unique_ptr<Capture> capture_;
    int capture_count_ = 0;
};

} // namespace scsisim
