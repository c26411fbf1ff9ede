#pragma once
// Frames of the socket between a SCSI port's stand-in back end and this
// engine: a 64-byte little-endian header, then payload. One request, one
// reply; the reply may be withheld (never-complete knob) or replaced by a
// closed connection (drop knob).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scsisim {

inline constexpr size_t kFrameHeader = 64;
inline constexpr uint32_t kMaxDataOut = 64u << 20;
inline constexpr size_t kMaxSense = 32;

enum class RequestType : uint8_t { Command = 1, Capabilities = 2, Rescan = 3 };
enum class Direction : uint8_t { Out = 0, In = 1, None = 2 };

enum HostStatus : uint8_t {
    kHostOk = 0,
    kHostNoTarget = 1,
    kHostReset = 2,
    kHostBadRequest = 3,
};

enum ScsiStatus : uint8_t {
    kGood = 0x00,
    kCheckCondition = 0x02,
    kBusy = 0x08,
    kReservationConflict = 0x18,
};

// A request header as it came off the wire, checked for the shape the wire
// allows (magic, type, CDB length, data-out bound).
struct Request {
    RequestType type = RequestType::Command;
    uint8_t target = 0;
    uint8_t lun = 0;
    Direction direction = Direction::None;
    uint8_t cdb_length = 0;
    uint32_t timeout_ms = 0;
    uint32_t data_out_length = 0;
    uint32_t data_in_length = 0;
    std::array<uint8_t, 16> cdb{};
};

// Parses a 64-byte request header. False (with the reason) when the wire
// says the request gets host status 3 and the connection is closed.
bool parse_request(const uint8_t* header, size_t size, Request& out, std::string& reason);

// Builds a request header (the tests' raw client uses the same layout from
// its own code; this one is for the engine's fuzz target and tools).
std::array<uint8_t, kFrameHeader> build_request(const Request& r);

struct Capabilities {
    uint32_t max_transfer = 65536;
    uint32_t max_pages = 17;
    uint32_t async_events = 1;
    uint32_t alignment_mask = 0;
};

// What the engine answers to one request.
struct Reply {
    RequestType type = RequestType::Command;
    uint8_t status = kGood;
    uint8_t host_status = kHostOk;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    uint32_t residue = 0;
    Capabilities caps{};
};

// The reply frame: header, sense, data. Sense is cut to 32 bytes.
std::vector<uint8_t> build_reply(const Reply& r);

} // namespace scsisim
