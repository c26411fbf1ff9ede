// Message output of the page-buffer library.
//
// The library writes no log of its own. Assertion lines ("ASSERT: in <unit>
// line <n> - <text>") go to the standard error stream and never stop the
// program; informational messages of the band coders go to the standard
// output stream, as the callers of the library expect.
#pragma once

#include <cstdarg>

namespace pgbkit {

// Writes "ASSERT: in %s line %d - %s\n" with the base name of `unit`.
void assert_line(const char* unit, int line, const char* text);

// printf-style message to the standard output stream.
void message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style message to the standard error stream.
void error_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Drops every message (fuzz targets run millions of bad inputs).
void set_quiet(bool quiet);

} // namespace pgbkit

#define PGB_ASSERT_LINE(text) ::pgbkit::assert_line(__FILE__, __LINE__, (text))
