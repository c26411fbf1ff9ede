#pragma once
// The driver's log line.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KxDBWIN.h"

namespace ptcore {
void logl(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void logl(uint32_t level, const char* format, ...) {
    char line[kxsup::kKxDBLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // A text that already ends its line is written as it stands.
    const std::size_t n = std::strlen(line);
    if (n && line[n - 1] == '\n')
        kxsup::KxDBprintf(level, kxsup::kKxDBFile, "%s", line);
    else
        kxsup::KxDBprintf(level, kxsup::kKxDBFile, "%s\r\n", line);
}
void program_error(const char* text, bool with_system_error);
} // namespace ptcore
