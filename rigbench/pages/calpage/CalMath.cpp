#include "CalMath.h"

#include <cmath>

namespace calpage {

uint16_t SleepWord(double seconds, bool enabled) {
    if (!(seconds > 0)) seconds = 0;
    if (seconds > kMaxSleepSeconds) seconds = kMaxSleepSeconds;
    auto units = static_cast<uint16_t>(static_cast<unsigned>(seconds * (1.0 / 30.0)) & 0x7FFFu);
    return static_cast<uint16_t>(units | (enabled ? 0 : 0x8000u));
}

double SleepSeconds(uint16_t word) {
    return (word & 0x7FFFu) * 30.0;
}

bool SleepEnabled(uint16_t word) {
    return (word & 0x8000u) == 0;
}

uint32_t MaxPowerUnits(double watts) {
    if (!(watts > 0)) return 0;
    if (watts >= kMaxLaserPowerW) return 0xFFFFFFFFu;
    const double units = watts * 10000.0;
    return units >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(units);
}

double MaxPowerWatts(uint32_t units) {
    return units * 0.0001;
}

uint16_t VideoWord(double value) {
    return static_cast<uint16_t>(static_cast<int32_t>(std::trunc(value)) & 0xFFFF);
}

int VideoSigned(uint16_t word) {
    return static_cast<int16_t>(word);
}

double HOffsetResult(double current, double reading, bool readingEnabled, bool imageRuler) {
    const double r = readingEnabled ? std::fabs(reading) : 0.0;
    const double result = imageRuler ? current + r : current - r;
    return result < 0 ? 0 : result;
}

double LinearityResult(double nominalRadius, double thickness, double myRule, double imageRule) {
    if (myRule == 0 || imageRule == 0) return nominalRadius;
    const double effective = nominalRadius - thickness;
    return myRule * effective / imageRule + thickness;
}

KxErrors::KxErrorT VOffsetResult(double radius, double thickness, double reading, double oldAngle,
                                 bool imageRuler, double pic, double& newAngle,
                                 double* adjustAngle) {
    newAngle = oldAngle;
    double adjustment = reading;
    if (!imageRuler) {
        if (pic > reading) return kMeasurementTooSmall;
        adjustment = reading - pic;
    }
    const double pi = std::acos(-1.0);
    const double circumference = 2 * pi * (radius - thickness);
    const double adjust = adjustment * 360.0 / circumference;
    if (adjustAngle) *adjustAngle = adjust;
    double result = imageRuler ? oldAngle - adjust : oldAngle + adjust;
    // Mend: subtracting 360 until the angle is at most 360 never ended for an
    // infinite angle (a zero effective radius) or a huge reading, where
    // result - 360 == result, and hung the window thread. A non-finite angle
    // keeps the old one; a finite one comes down by fmod, which gives what
    // the repeated subtraction gives (a whole turn stays 360, values below 0
    // are left as they are).
    if (!std::isfinite(result)) return KxErrors::e_NoError;
    if (result > 360) {
        result = std::fmod(result, 360.0);
        if (result == 0) result = 360;
    }
    newAngle = result;
    return KxErrors::e_NoError;
}

bool VOffsetNeedsWarning(double oldAngle, double newAngle) {
    return std::fabs(newAngle - oldAngle) > 10.0;
}

} // namespace calpage
