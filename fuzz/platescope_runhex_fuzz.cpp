// Decodes arbitrary run-hex text; whatever decodes must encode and decode
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platescope/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<uint8_t> bytes = platescope::DecodeRunHex(text);
    const std::string again = platescope::EncodeRunHex(bytes.data(), bytes.size());
    if (platescope::DecodeRunHex(again) != bytes) std::abort();
    return 0;
}
