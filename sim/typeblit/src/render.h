#pragma once
#include <string>

#include "settings.h"

namespace typeblit {

// Draws the text as the settings say and writes the TIFF file. The file
// appears whole or not at all (it is written beside the target and renamed).
// True, or false with `error` set.
bool Render(const Settings& settings, std::string& error);

// The options' text wrapped to lines no wider than `width` pixels at the
// font dibkit draws `points` with at `yPelsPerMeter`: the text's own line
// ends start new lines, and a line is broken at blanks where it would pass
// the width (a single word longer than the width stays whole).
std::string WrapText(const std::string& text, int32_t points, int32_t yPelsPerMeter, int32_t width);

} // namespace typeblit
