// The engine's status bit names.
#include "SetterstatusBitVector.h"

namespace {
// Indexed by StatusBitIndexT, so the order must follow that enumeration. The assertion below
// catches a missing name, not two that have changed places.
const char* const kBitNames[] = {
    "BallScrew_AtLeft", "BallScrew_AtRight", "BallScrew_Stable", "Cover_Open",
    "Laser_Ready",      "Laser_Broken",      "Spinner_Ready",    "Spinner_Slow",
    "Spinner_Stopped",  "Spinner_Broken",    "Shutter_Open",     "Shutter_Broken",
    "Vacuum_On",
};
static_assert(sizeof(kBitNames) / sizeof(kBitNames[0]) == SetterstatusBitVectorC::AllBits);
} // namespace

// Returns null past the last name; the stream operator relies on that to print the number instead.
const char* StatusBitIndexToString(const StatusBitVectorC::StatusBitIndexT& index) {
    return index < SetterstatusBitVectorC::AllBits ? kBitNames[index] : nullptr;
}

std::ostream& operator<<(std::ostream& os, const StatusBitVectorC::StatusBitIndexT& index) {
    if (const char* name = StatusBitIndexToString(index)) return os << name;
    return os << "Unknown (SetterstatusBitVectorC::StatusBitIndexT)"
              << static_cast<unsigned>(index);
}
