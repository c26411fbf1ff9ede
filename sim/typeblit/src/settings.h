#pragma once
// What one run of the banner renderer is asked to make, taken from the
// options of its command file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_file.h"

namespace typeblit {

struct Settings {
    std::string output;      // -o: the TIFF file to write
    std::string image;       // -i: draw over this image (empty: a new one)
    std::string text;        // -t
    std::string compression; // -cmp: g4, pb (packbits), lzw or none
    bool haveResolution = false;
    double resolution[2] = {0, 0}; // -r: x and y dots per inch
    double rotation = 0;           // -tr: degrees, anticlockwise
    int32_t points = 10;           // -p
    double offset[2] = {0, 0};     // -ro (given y x): x and y in millimetres
    bool haveBox = false;
    double box[4] = {0, 0, 0, 0};        // -box (given y0 x0 y1 x1): x0 y0 x1 y1, mm
    bool noWrap = false;                 // -nowrap
    bool clip = false;                   // -clip
    bool invert = false;                 // -invert
    std::optional<uint32_t> colourValue; // -colourvalue (-1: every byte 0xFF)
    std::string colourFormat;            // -colourformat: MONO, RGB or CMYK
    bool planar = false;                 // -planeformat plane
};

// The settings of the options (the last of a repeated option counts);
// false with `error` set for a value that cannot be used or a missing one.
bool MakeSettings(const std::vector<Option>& options, Settings& settings, std::string& error);

} // namespace typeblit
