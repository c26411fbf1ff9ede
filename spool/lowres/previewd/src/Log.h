#pragma once
// One formatted, time-stamped line of the daemon's log.
#include <cstdint>
#include <string>

namespace previewd {

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The platform's text for an error number in the system's numbering.
std::string ErrorText(uint32_t error);

} // namespace previewd
