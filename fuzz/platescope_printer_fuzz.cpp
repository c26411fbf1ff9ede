// Decodes arbitrary printer blocks; a record that decodes must encode to a
// block that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platescope/printing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> block(data, data + size);
    if (const auto record = platescope::DecodePrinterRecord(block)) {
        const auto again =
            platescope::DecodePrinterRecord(platescope::EncodePrinterRecord(*record));
        if (!again || !(*again == *record)) std::abort();
    }
    (void)platescope::DecodePrinterNames(block);
    return 0;
}
