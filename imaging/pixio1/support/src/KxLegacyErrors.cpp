// The error text of the legacy libraries.
#include <cstdint>
#include <cstdio>

#include "KxLegacy.h"

namespace kxlegacy {

const char* KxErrToStr(KxErrors::KxErrorT code) {
    // A code carrying a system or run-time error number (0x20000000 or
    // 0x40000000) is no row of the table: these libraries name it as unknown
    // rather than showing the system's message for the number.
    if (static_cast<uint32_t>(code) & 0x60000000u) {
        thread_local char text[64];
        std::snprintf(text, sizeof text, "%s: %ld", "Unrecognised Error Code",
                      static_cast<long>(code));
        return text;
    }
    // Every other code reads as the foundation library gives it.
    return ::KxErrToStr(code);
}

} // namespace kxlegacy
