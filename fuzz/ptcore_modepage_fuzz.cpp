// MODE SENSE answers as the driver locates a page in them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ptcore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t page = data[0] & 0x3F;
    // A copy of exactly the received bytes, so that any read past them shows.
    std::vector<uint8_t> answer(data + 1, data + size);
    uint32_t offset = 0, length = 0;
    if (PtLocateModePage(answer.data(), static_cast<uint32_t>(answer.size()), page, &offset,
                         &length) == 0) {
        if (offset + length > answer.size()) std::abort();
    }
    return 0;
}
