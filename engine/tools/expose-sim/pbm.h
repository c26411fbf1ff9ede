#pragma once
// Reading a binary PBM (P4) raster: the header "P4", the width and the
// height (decimal, separated by white space, comments starting with '#'),
// one white-space byte, then height rows of (width + 7) / 8 bytes, a set bit
// being a pixel the laser writes.
#include <cstdint>
#include <string>
#include <vector>

struct PbmImageT {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rows; // height x BytesPerRow()
    uint32_t BytesPerRow() const { return (width + 7) / 8; }
};

// Parses a whole file's bytes; false with a reason for anything that is not
// a complete P4 image (sizes are bounded by the data: 1 to 1,000,000 pixels
// a side and the rows the data holds).
bool ParsePbm(const std::vector<uint8_t>& data, PbmImageT& image, std::string& reason);
bool ReadPbmFile(const std::string& path, PbmImageT& image, std::string& reason);
