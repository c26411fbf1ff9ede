/*
 * Translates between the fixed-size frame headers of the wire and the Request and Reply structs.
 * parse_request checks a header and fills the caller's Request only when all of it is accepted,
 * build_request writes the same layout back, and build_reply lays out header, sense bytes and data
 * in one buffer. Four-byte numbers travel little-endian through le32 and put_le32, whatever the
 * byte order of the host.
 */
#include "scsiengine/wire.h"

#include <algorithm>
#include <cstring>

namespace scsisim {

namespace {

// The casts come before the shifts because a uint8_t would be promoted to signed int, where a top
// byte of 0x80 or more shifted by 24 does not fit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

bool parse_request(const uint8_t* header, size_t size, Request& out, std::string& reason) {
    if (size < kFrameHeader) {
        reason = "short header";
        return false;
    }
    if (std::memcmp(header, "SCQ1", 4) != 0) {
        reason = "wrong magic";
        return false;
    }
    uint8_t type = header[4];
    if (type < 1 || type > 3) {
        reason = "unknown type " + std::to_string(type);
        return false;
    }
    Request r;
    r.type = static_cast<RequestType>(type);
    r.target = header[5];
    r.lun = header[6];
    uint8_t direction = header[7];
    r.cdb_length = header[8];
    r.timeout_ms = le32(header + 12);
    r.data_out_length = le32(header + 16);
    r.data_in_length = le32(header + 20);
    std::memcpy(r.cdb.data(), header + 24, 16);
    if (r.data_out_length > kMaxDataOut) {
        reason = "data-out length " + std::to_string(r.data_out_length) + " over 64 MiB";
        return false;
    }
    if (r.type == RequestType::Command) {
        // This check also keeps the fill below in range: a 6-byte CDB has bytes 6 to 15 cleared,
        // and no length above 16 gets that far.
        if (r.cdb_length != 6 && r.cdb_length != 10 && r.cdb_length != 12 && r.cdb_length != 16) {
            reason = "CDB length " + std::to_string(r.cdb_length);
            return false;
        }
        if (direction > 2) {
            reason = "direction " + std::to_string(direction);
            return false;
        }
        // Bytes past the CDB length are not part of the command.
        std::fill(r.cdb.begin() + r.cdb_length, r.cdb.end(), 0);
    } else {
        // The direction byte is not range-checked on this path, so the received value is replaced
        // before the cast.
        direction = 2;
    }
    r.direction = static_cast<Direction>(direction);
    // Data-in is accepted only for an incoming command; payload announced
    // by data-out is read in every case, so the stream stays in step.
    if (r.direction != Direction::In) r.data_in_length = 0;
    out = r;
    return true;
}

std::array<uint8_t, kFrameHeader> build_request(const Request& r) {
    // Zero-filled, so bytes 9 to 11, which no field uses, go out as 0.
    std::array<uint8_t, kFrameHeader> h{};
    std::memcpy(h.data(), "SCQ1", 4);
    h[4] = static_cast<uint8_t>(r.type);
    h[5] = r.target;
    h[6] = r.lun;
    h[7] = static_cast<uint8_t>(r.direction);
    h[8] = r.cdb_length;
    put_le32(h.data() + 12, r.timeout_ms);
    put_le32(h.data() + 16, r.data_out_length);
    put_le32(h.data() + 20, r.data_in_length);
    std::memcpy(h.data() + 24, r.cdb.data(), 16);
    return h;
}

std::vector<uint8_t> build_reply(const Reply& r) {
    // One capped count sizes the buffer, fills byte 7 and places the data, so the data starts
    // right behind the sense bytes that were really sent.
    size_t sense = std::min(r.sense.size(), kMaxSense);
    std::vector<uint8_t> f(kFrameHeader + sense + r.data.size());
    std::memcpy(f.data(), "SCR1", 4);
    f[4] = static_cast<uint8_t>(r.type);
    f[5] = r.status;
    f[6] = r.host_status;
    f[7] = static_cast<uint8_t>(sense);
    put_le32(f.data() + 8, static_cast<uint32_t>(r.data.size()));
    put_le32(f.data() + 12, r.residue);
    if (r.type == RequestType::Capabilities) {
        put_le32(f.data() + 16, r.caps.max_transfer);
        put_le32(f.data() + 20, r.caps.max_pages);
        put_le32(f.data() + 24, r.caps.async_events);
        put_le32(f.data() + 28, r.caps.alignment_mask);
    }
    // An empty vector may hand out a null pointer, which memcpy must not be given even for a
    // length of 0.
    if (sense) std::memcpy(f.data() + kFrameHeader, r.sense.data(), sense);
    if (!r.data.empty()) std::memcpy(f.data() + kFrameHeader + sense, r.data.data(), r.data.size());
    return f;
}

} // namespace scsisim
