#pragma once
// The Configuration dialog's rules without the dialog: the memory fields
// accept digits only, and OK checks the two limits against the memory.
#include <string>

#include "platescope/settings.h"

namespace platescope {

// Removes every character that is not a decimal digit; the selection
// [start, end) (positions in the text) moves left by the removed characters
// before each of its ends.
std::string DigitsOnly(const std::string& text, int& start, int& end);

struct ConfigCheck {
    bool accepted = false;
    int minRamMB = 10;
    int maxRamMB = 0;
    // Information shown before accepting (a limit lowered to the memory),
    // and the warning that keeps the dialog open.
    std::string minNotice, maxNotice, warning;
};
// The two edit texts with P MB of physical memory.
ConfigCheck CheckMemoryFields(const std::string& minText, const std::string& maxText,
                              int physicalMB);

inline constexpr const char* kMsgLimitedToMemory =
    "The value was limited to the installed memory (%d MB).";
inline constexpr const char* kMsgMaxBelowMin =
    "The maximum memory must not be below the minimum memory.";

} // namespace platescope
