#pragma once
// The test base library (librigbench): everything the test host and its
// plug-ins use of it.
#include <cstdint>

#include "KxErrors.h"
#include "rigbench/CardSheet.h"
#include "rigbench/ComponentTest.h"
#include "rigbench/KxImageUtils.h"
#include "rigbench/RigbenchImager.h"
#include "rigbench/RigbenchMessages.h"
#include "rigbench/RigbenchParams.h"
#include "rigbench/RigbenchPlateDetails.h"
#include "rigbench/RigbenchRecords.h"

// The library's own tag (KxMagic::kRigBench), whatever the sub-system id; 2006
// for a null pointer.
extern "C" KxErrors::KxErrorT KxGetMagic(const char* subsystemId, uint64_t* tag);
