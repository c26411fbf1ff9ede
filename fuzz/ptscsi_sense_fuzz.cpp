// Decodes arbitrary sense bytes: only the bytes given may be read, and the
// result is one of the layer's codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ptscsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> sense(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(sense.get(), data, size);
    uint32_t residue = 0, engine = 0;
    const uint32_t rc = ptDecodeSense(sense.get(), static_cast<uint32_t>(size), &residue, &engine);
    if (rc != kPtScsiIoError && rc != kPtHostTooSlow && rc != kPtTargetSystemError) std::abort();
    if (size < 7 && residue != 0) std::abort();
    return 0;
}
