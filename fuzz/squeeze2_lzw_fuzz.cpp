// Fuzz target of the squeeze2 lzw decoder (see squeeze2_fuzz_driver.h).
#include "squeeze2_fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return squeeze2fuzz::run(SQUEEZE2_COMPRESSION_LZW, data, size);
}
