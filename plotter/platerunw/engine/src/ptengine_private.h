#pragma once
// What the engine requests share: the log line, big-endian fields, error
// texts, mode-page reads, the pauses and names sent to the engine.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KxDBWIN.h"
#include "KxErrors.h"
#include "ptlog.h"

namespace ptengine {

using ptcore::logl;

inline uint32_t be32(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint16_t be16(const uint8_t* b) {
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline void put32(uint8_t* b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}
inline void put16(uint8_t* b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

// The error table's text of a code.
inline std::string error_text(uint32_t code) {
    const char* t = KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
    return t ? t : "";
}

// Reads a MODE SENSE page into `data` (`size` bytes) and finds it: 0 with
// the page's start, or the command's error, or 20 when the page is not
// inside the bytes the engine returned (logged). `received`: the bytes of
// the answer that hold data.
uint32_t sense_page(uint8_t page, uint8_t* data, uint32_t size, uint32_t* at, uint32_t* length,
                    uint32_t* received = nullptr);

// Waits `ms` on the process's kill event: true when it is set.
bool killed_within(uint32_t ms);
uint32_t state_pause_ms();
uint32_t diagnostic_pause_ms();

// A name copied for the engine: 2035 for a byte of 128 or more, 20 for a
// name of 64 characters or more (it would lose its terminator).
uint32_t engine_name(const char* name, char (&out)[64], const char* who);

} // namespace ptengine
