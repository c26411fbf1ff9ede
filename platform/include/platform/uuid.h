#pragma once
// Globally unique identifiers: the 16-byte record, new random identifiers and
// the standard text form (8-4-4-4-12 hexadecimal digits, written lower-case,
// read in either case).
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

bool operator==(const GUID& a, const GUID& b) noexcept;

// The identifier's text is not a well-formed identifier.
constexpr uint32_t kErrInvalidStringUuid = 1705;

// A new random (version 4) identifier. Returns 0 or an error in the system's
// numbering (also set as the last error); `out` is changed only on success.
uint32_t uuid_create(GUID& out) noexcept;

// The 36-character text form, lower-case, without braces.
std::string uuid_to_string(const GUID& id);

// Reads exactly the 36-character text form (either case). Returns 0 or
// kErrInvalidStringUuid; `out` is changed only on success.
uint32_t uuid_from_string(std::string_view text, GUID& out) noexcept;

} // namespace plat
