#pragma once
// CRigbenchPlateDetails: the plate details field of a test page, showing
// the host's current plate (CPlateParams, overrides applied).
#include "KxErrors.h"
#include "KxSmallControls.h"

class CRigbenchPlateDetails : public CPlateDetails {
public:
    explicit CRigbenchPlateDetails(FlagsT flags = FlagsT(-1)) : CPlateDetails(flags) {}
    // Shows the current plate: 0; the error (and nothing changed) when the
    // host has no plate parameters or no current plate.
    KxErrors::KxErrorT UpdatePlateDetails();
};
