// The fixed limits of the ball screw's interface.
#include "BallScrew.h"
#include "LogMod.h"

using KxErrors::KxErrorT;

double BallScrewC::GetShippingPositionM() {
    static const bool reported = [] {
        LogModNS::ReportUntestedCode("..\\BrakkaFiles\\BallScrew", 205);
        return true;
    }();
    (void)reported;
    return 0.6885;
}

double BallScrewC::RequiredVelocity(double pixelHz, double thicknessM, double dotsPerM) {
    const double pi = 3.14159265359;
    return pixelHz / (2.0 * pi * (0.27 - thicknessM) * dotsPerM) / dotsPerM;
}

KxErrorT BallScrewC::IsValidVelocity(double velocity) {
    if (velocity == 0.0) return KxErrors::e_NoError;
    // Not a number is no valid velocity: it is refused as too low.
    if (!(velocity >= GetMinVelocityMperSec())) return KxErrors::e_BallScrew_VelocityTooLow;
    if (velocity > GetMaxVelocityMperSec()) return KxErrors::e_BallScrew_VelocityTooHigh;
    return KxErrors::e_NoError;
}
