// Reads arbitrary bytes as a binary PBM raster. An image that reads holds
// exactly its rows, and they come from inside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pbm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    PbmImageT image;
    std::string reason;
    if (ParsePbm(bytes, image, reason)) {
        if (image.rows.size() != size_t{image.BytesPerRow()} * image.height) std::abort();
        if (image.rows.size() > size) std::abort();
    } else if (reason.empty()) {
        std::abort();
    }
    return 0;
}
