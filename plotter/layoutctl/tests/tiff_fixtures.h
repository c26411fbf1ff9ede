#pragma once
// Small TIFF files for the tests, written field by field.
#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

struct TiffFields {
    uint32_t width = 60, height = 40;
    uint16_t bits = 8, samples = 1, compression = 1, photometric = 1, planar = 1;
    uint32_t xNum = 2540, xDen = 1, yNum = 2540, yDen = 1;
    uint16_t unit = 2; // 2 inch, 3 centimetre
    bool bigEndian = false;
    uint32_t strips = 1; // strips (or planes for photometric 5, planar 2)
    uint8_t value = 255; // every sample
    bool withPixels = true;
};

std::vector<uint8_t> MakeTiff(const TiffFields& fields);
void WriteTiff(const std::string& path, const TiffFields& fields);

} // namespace fixtures
