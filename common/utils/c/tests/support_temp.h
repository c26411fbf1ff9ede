#pragma once
// The test program's temporary folder. Tests that write relative file names
// change into it.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platetest/temp.h"

namespace support_test {

inline const std::string& TempDir() {
    return platetest::ProgramFolder();
}

// Changes into the temporary folder; returns it.
inline const std::string& EnterTempDir() {
    if (::chdir(TempDir().c_str()) != 0) std::abort();
    return TempDir();
}

using platetest::ReadFile;

// Named objects of the test live in a runtime folder of its own.
inline void UseOwnRuntimeDir() {
    const std::string dir = TempDir() + "/runtime";
    ::setenv("PLATE_RUNTIME_DIR", dir.c_str(), 1);
}

} // namespace support_test
