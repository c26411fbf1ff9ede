#pragma once
// The engine library's plain exports and machine settings.
//
// KxGetMagic: the export by which loaders recognise the engine library; it
// writes the engine library's tag of the foundation's table (KxMagic.h,
// shared with the personality module) whatever the subsystem identifier.
//
// The register-bar times: the machine-wide values "RegisterBarDwellMS" and
// "RegisterBarFixingMS" under "SOFTWARE\Corvane Designs\Vessik". A missing
// value is no error: ms stays 0 and the manual register keeps its own
// defaults (2000 ms dwell, 1000 ms fixing).
#include <cstdint>

#include "KxErrors.h"

class BrakkaManualRegisterC;

extern "C" KxErrors::KxErrorT KxGetMagic(const char* subsystemId, uint64_t* tag);

namespace EngineSettingsNS {

inline constexpr const char* kVessikKey = "SOFTWARE\\Corvane Designs\\Vessik";

KxErrors::KxErrorT GetRegisterBarDwellTimeMS(unsigned long& ms);
KxErrors::KxErrorT GetRegisterBarFixingTimeMS(unsigned long& ms);
// Gives the manual register each of the two times that is set (non-zero).
void ApplyRegisterBarTimes(BrakkaManualRegisterC& manualRegister);

} // namespace EngineSettingsNS
