#pragma once
// The driver's log line.
#include <cstdarg>
#include <cstdio>

#include "KxDBWIN.h"

namespace ptcore {
void logl(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void logl(uint32_t level, const char* format, ...) {
    char line[kxsup::kKxDBLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    kxsup::KxDBprintf(level, kxsup::kKxDBFile, "%s\r\n", line);
}
void program_error(const char* text, bool with_system_error);
} // namespace ptcore
