#pragma once
// Set-up shared by the debug window tests: a runtime folder of their own for
// the named objects, and the window program's output file.
#include <cstdlib>
#include <string>

#include "support_temp.h"

namespace support_test {

inline void UseOwnRuntimeDir() {
    const std::string dir = TempDir() + "/runtime";
    ::setenv("PLATE_RUNTIME_DIR", dir.c_str(), 1);
}

inline std::string TracewinProgram() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/tracewin";
}

} // namespace support_test
