#pragma once
// KxGetMagic: the export by which loaders recognise the engine-status
// library; it writes the library's tag of the foundation's table
// (KxMagic::kSetterStatus) whatever the sub-system identifier. A null tag
// pointer gives 2006.
#include <cstdint>

#include "KxErrors.h"

extern "C" KxErrors::KxErrorT KxGetMagic(const char* subsystemId, uint64_t* tag);
