/*
 * Prints each message at once and flushes it, so that lines on the two streams are not held back
 * in a buffer. One process-wide quiet flag is tested first by all three printers.
 */
#include "pgbkit/report.h"

#include <cstdio>
#include <cstring>

namespace pgbkit {

namespace {

bool g_quiet = false;

const char* base_name(const char* path) {
    // "a/b.cpp" gives "b.cpp"; a path without a slash is returned whole.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

void set_quiet(bool quiet) {
    g_quiet = quiet;
}

void assert_line(const char* unit, int line, const char* text) {
    if (g_quiet) return;
    std::fprintf(stderr, "ASSERT: in %s line %d - %s\n", base_name(unit), line, text);
    std::fflush(stderr);
}

void message(const char* format, ...) {
    if (g_quiet) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

void error_message(const char* format, ...) {
    if (g_quiet) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

} // namespace pgbkit
