/*
 * Makes random GUIDs, prints them as 36 characters of lower-case hexadecimal with dashes, and
 * parses that form back. Data1 to Data3 travel as numbers and Data4 byte by byte in both
 * directions, so a printed GUID parses to an equal one. Creating and parsing return 0 or an error
 * code and write their output only on success.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error.h"

namespace plat {

bool operator==(const GUID& a, const GUID& b) noexcept {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

uint32_t uuid_create(GUID& out) noexcept {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may give fewer bytes than asked or stop on a signal, so each pass asks only
        // for the rest: after 10 bytes, the 6 from bytes + 10.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return set_last_error_from_errno(errno);
        }
        got += static_cast<size_t>(n);
    }
    GUID id;
    std::memcpy(&id, bytes, sizeof id);
    // Only the top four bits change: 0xABCD becomes 0x4BCD.
    id.Data3 = static_cast<uint16_t>((id.Data3 & 0x0FFF) | 0x4000);  // version 4
    id.Data4[0] = static_cast<uint8_t>((id.Data4[0] & 0x3F) | 0x80); // standard variant
    out = id;
    return 0;
}

std::string uuid_to_string(const GUID& id) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(id.Data1), static_cast<unsigned>(id.Data2),
                  static_cast<unsigned>(id.Data3), id.Data4[0], id.Data4[1], id.Data4[2],
                  id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at `pos`; false when one is not a digit.
bool read_hex(std::string_view text, size_t pos, size_t digits, uint32_t& value) {
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int d = hex_value(text[pos + i]);
        if (d < 0) return false;
        // The digits 1f give 1, then 1 * 16 + 15 = 31; eight digits just fill the 32 bits.
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
}
} // namespace

uint32_t uuid_from_string(std::string_view text, GUID& out) noexcept {
    // The length test comes first, so the fixed indexes here and in read_hex stay inside the text.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-')
        return kErrInvalidStringUuid;
    GUID id{};
    uint32_t v = 0;
    if (!read_hex(text, 0, 8, v)) return kErrInvalidStringUuid;
    id.Data1 = v;
    if (!read_hex(text, 9, 4, v)) return kErrInvalidStringUuid;
    id.Data2 = static_cast<uint16_t>(v);
    if (!read_hex(text, 14, 4, v)) return kErrInvalidStringUuid;
    id.Data3 = static_cast<uint16_t>(v);
    // The step from 21 to 24 passes the dash at 23.
    static constexpr size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t i = 0; i < 8; ++i) {
        if (!read_hex(text, kBytePos[i], 2, v)) return kErrInvalidStringUuid;
        id.Data4[i] = static_cast<uint8_t>(v);
    }
    out = id;
    return 0;
}

} // namespace plat
