#pragma once
// The code-to-text table behind KxErrToStr.
#include <cstddef>
#include <cstdint>

namespace KxErrors {

struct KxErrorRowT {
    int32_t code;
    const char* text;
};

extern const KxErrorRowT g_KxErrorTable[];
extern const std::size_t g_KxErrorTableSize;
extern const KxErrorRowT g_KxConsoleErrorRows[];
extern const std::size_t g_KxConsoleErrorRowsSize;

} // namespace KxErrors
