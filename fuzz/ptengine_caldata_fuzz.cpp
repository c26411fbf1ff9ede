// Calibration data files as the driver reads them, and the block it builds
// from what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ptengine.h"
#include "ptengine_quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = ptengine_quiet();
    (void)quiet;
    std::vector<char> text(data, data + size);
    CalibrationData d;
    const uint32_t rc = ParseCalData(text.data(), text.size(), &d);
    if (rc == 0) {
        if (d.qualifier == kPtQualNone) std::abort();
        if (d.count > 65535) std::abort();
        std::string block;
        if (BuildCalDataBlock(d, &block) == 0) {
            if (block.size() < 72 || block.size() > 90 + 4 * 65535) std::abort();
            if (block[63] != '\0') std::abort();
        }
    }
    FreeCalData(&d);
    return 0;
}
