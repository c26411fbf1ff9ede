#pragma once
// Where the debug window tests find the window program.
#include <cstdlib>
#include <string>

#include "support_temp.h"

namespace support_test {

inline std::string TracewinProgram() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/tracewin";
}

} // namespace support_test
