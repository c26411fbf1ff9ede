#pragma once
// The build's program folder, where the test programs find the suite's
// programs and libraries: $PLATE_BIN_DIR when set, else "bin" beside the
// test program's own folder.
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace platetest {

inline std::string BinDir() {
    if (const char* b = std::getenv("PLATE_BIN_DIR"); b && *b) return b;
    std::string self = plat::current_program_path();
    return self.substr(0, self.rfind('/')) + "/../bin";
}

} // namespace platetest
