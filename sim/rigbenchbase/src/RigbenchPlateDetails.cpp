// The plate details field over the host's current plate.
#include "rigbench/RigbenchPlateDetails.h"

#include "rigbench/RigbenchParams.h"

// Refreshes the details field from the host's current plate: it finds the published host, which
// loads its records on first use, copies the plate out and hands it to Update, and any error on
// the way is returned before Update is reached.
KxErrors::KxErrorT CRigbenchPlateDetails::UpdatePlateDetails() {
    CRigbenchParams* app = CRigbenchParams::GetRigbenchParams();
    if (!app) return KxErrors::e_NullObjectProvided;
    CPlateParams* plates = nullptr;
    KxErrors::KxErrorT rc = app->GetPlateParams(&plates);
    if (rc != KxErrors::e_NoError) return rc;
    KxPlateC plate;
    rc = plates->GetCurrentPlate(plate);
    if (rc != KxErrors::e_NoError) return rc;
    return Update(plate);
}
