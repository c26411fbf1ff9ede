#pragma once
// Numbers in the user's format and the Image info dialog's nine texts.
#include <string>

#include "platescope/render.h"

namespace platescope {

struct NumberFormat {
    std::string decimal = ".";
    std::string thousands = ",";
};
// The separators of the locale in LC_NUMERIC; "." and "," where the locale
// gives none.
NumberFormat UserNumberFormat();
std::string FormatNumber(double value, int decimals, const NumberFormat& f);
std::string FormatNumber(double value, int decimals);

struct ImageFacts {
    SourceInfo info;
    std::string compression; // the library's texts
    std::string photometric;
};

struct ImageInfoTexts {
    std::string width, height, bitsPerPixel, resolution, compression, strips, photometric, planar,
        size;
};
ImageInfoTexts MakeImageInfo(const ImageFacts& facts, int units, const NumberFormat& f);

} // namespace platescope
