#pragma once
// The engine library's plain export.
//
// KxGetMagic: the export by which loaders recognise the engine library; it
// writes the engine library's tag of the foundation's table (KxMagic.h,
// shared with the personality module) whatever the subsystem identifier.
#include <cstdint>

#include "KxErrors.h"

extern "C" KxErrors::KxErrorT KxGetMagic(const char* subsystemId, uint64_t* tag);
