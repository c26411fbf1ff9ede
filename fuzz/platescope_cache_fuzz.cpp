// Unpacks arbitrary packed display data into a buffer of a size taken from
// the input; packing the result must unpack to it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platescope/display_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t want = (static_cast<size_t>(data[0]) << 8 | data[1]) % 4096;
    std::vector<uint8_t> out(want);
    if (!platescope::UnpackBytes(data + 2, size - 2, out.data(), out.size())) return 0;
    std::vector<uint8_t> packed;
    platescope::PackBytes(out.data(), out.size(), packed);
    std::vector<uint8_t> back(want);
    if (!platescope::UnpackBytes(packed.data(), packed.size(), back.data(), back.size()) ||
        back != out)
        std::abort();
    return 0;
}
