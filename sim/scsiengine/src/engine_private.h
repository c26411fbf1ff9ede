/*
 * Builds and reads the big-endian fields, sense data and text that the engine's commands have in
 * common. Engine::handle() makes one Command for a request, and the opcode functions answer
 * through it: check() and illegal() fail the command, data() sets what it returns. Status and data
 * stay in its outcome until finish_command() trims the data and works out the residue.
 */
#pragma once
// What the engine's command files share: byte helpers, sense data, and the
// records of one command and of one raster capture.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scsiengine/engine.h"

namespace scsisim {

constexpr uint32_t kBuffer1Size = 1u << 20;
constexpr uint32_t kMaxBlockLength = 1u << 20;
constexpr uint32_t kMaxTransfer = 64u << 20;

enum SenseKey : uint8_t {
    kNoSense = 0x00,
    kNotReady = 0x02,
    kIllegalRequest = 0x05,
    kBlankCheck = 0x08,
};

enum Asc : uint8_t {
    kAscNone = 0x00,
    kAscNotReady = 0x04,
    kAscParameterLength = 0x1A,
    kAscInvalidOpcode = 0x20,
    kAscInvalidCdbField = 0x24,
    kAscLunNotSupported = 0x25,
    kAscInvalidParameter = 0x26,
};

inline uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t be24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(be16(p)) << 16 | be16(p + 2);
}
// Keeps just the low 16 bits of v; put24() and put32() count on that when they pass the wider
// value.
inline void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    put16(p + 1, v);
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// Two digits a byte with spaces between, as in "12 00 24". The buffer just holds a space, two
// digits and the NUL.
inline std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    s.reserve(n * 3);
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Cuts longer text and fills shorter text with spaces, so the result has exactly `width`
// characters.
inline std::string padded(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

// Fixed-format sense data; `info` sets the VALID bit and bytes 3..6.
inline std::vector<uint8_t> fixed_sense(uint8_t byte2, uint8_t asc, uint8_t ascq,
                                        std::optional<uint32_t> info = std::nullopt,
                                        uint32_t command_info = 0) {
    std::vector<uint8_t> s(18, 0);
    s[0] = info ? 0xF0 : 0x70;
    s[2] = byte2;
    put32(&s[3], info.value_or(0));
    // Counts the bytes after this one: 18 - 8 = 10. It must change if the size does.
    s[7] = 10;
    put32(&s[8], command_info);
    s[12] = asc;
    s[13] = ascq;
    return s;
}

// Refers to the caller's request and data-out without copying them, so it must not outlive the
// handle() call. handle() fills it by position, so the order of the fields matters.
struct Engine::Command {
    int connection;
    const Request& request;
    const std::vector<uint8_t>& out;
    const uint8_t* cdb;
    Outcome outcome;
    // Bytes of data-out taken; when unset, finish_command() decides by the status.
    std::optional<uint32_t> moved_out;

    // Drops data set earlier, so that a failed command returns sense and no data-in.
    void check(uint8_t key, uint8_t asc, uint8_t ascq = 0,
               std::optional<uint32_t> info = std::nullopt, uint32_t command_info = 0) {
        outcome.reply.status = kCheckCondition;
        outcome.reply.sense = fixed_sense(key, asc, ascq, info, command_info);
        outcome.reply.data.clear();
    }
    void illegal(uint8_t asc, uint8_t ascq = 0) { check(kIllegalRequest, asc, ascq); }
    // Cuts to the CDB's allocation length, which is not an error; finish_command() cuts again to
    // the host's own buffer length.
    void data(std::vector<uint8_t> d, size_t allocation) {
        if (d.size() > allocation) d.resize(allocation);
        outcome.reply.data = std::move(d);
    }
    // The data-out holds at least n bytes; else a parameter-list error.
    bool have_out(size_t n) {
        // On false the error reply is already set, so the caller only has to return.
        if (out.size() >= n) return true;
        illegal(kAscParameterLength);
        return false;
    }
};

struct Engine::Capture {
    int number = 0;
    std::ofstream file;
    uint64_t received = 0;
    uint64_t expected = 0;
    uint32_t bytes_per_line = 0;
    uint32_t y_resolution = 0;
};

} // namespace scsisim
