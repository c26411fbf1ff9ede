#pragma once
// The page description that the PageBuffer and raster handlers keep for
// their callers, in its wide form and the narrow copy made on request.
#include <vector>

#include "pixio2/PixIO2.h"

namespace pixio2 {

struct PageText {
    HeaderTextW wide{};
    std::vector<SeparationInfoW> separations;
    HeaderTextA narrow{};
    std::vector<SeparationInfoA> separationsA;
    bool haveNarrow = false;

    // Points the wide record at the separations.
    void Publish() {
        wide.SeparationCount = static_cast<int32_t>(separations.size());
        wide.Separations = separations.empty() ? nullptr : separations.data();
    }
    // Makes the narrow copy on first use; null when it cannot be made.
    const HeaderTextA* Narrow();

private:
    const HeaderTextA* MakeNarrow();
};

// Copies a narrow text of at most `size` bytes (terminated or not) into a
// wide field of `capacity` characters, always terminated.
void WidenInto(wchar_t* out, std::size_t capacity, const char* text, std::size_t size);

} // namespace pixio2
