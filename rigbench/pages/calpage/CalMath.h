#pragma once
// The conversions between the calibration's stored words and what the
// engineer types, and the three calculators' formulas.
#include <cstdint>

#include "KxErrors.h"

namespace calpage {

// Spinner sleep: bits 0-14 in 30 s units, bit 15 set when sleep is off.
constexpr double kMaxSleepSeconds = 983010.0; // 32767 units
uint16_t SleepWord(double seconds, bool enabled);
double SleepSeconds(uint16_t word);
bool SleepEnabled(uint16_t word);

// Maximum laser power in 0.0001 W units (32 bits): the largest power the
// field holds is 429496.7295 W; more is stored as that, less than 0 as 0.
constexpr double kMaxLaserPowerW = 429496.7295;
uint32_t MaxPowerUnits(double watts);
double MaxPowerWatts(uint32_t units);

// The video words: the low 16 bits of the typed number; shown unsigned
// (pre-compensation) or sign-extended (pixel balance, diode discharge).
uint16_t VideoWord(double value);
int VideoSigned(uint16_t word);

// Imaging start: current + |reading| with the image ruler, current -
// |reading| with the own ruler; a disabled reading counts 0; never below 0.
double HOffsetResult(double current, double reading, bool readingEnabled, bool imageRuler);

// Drum radius: a ruler at 0 keeps the nominal radius; otherwise the
// effective radius (nominal - thickness) scaled by myRule / imageRule, plus
// the thickness.
double LinearityResult(double nominalRadius, double thickness, double myRule, double imageRule);

// Drum start angle from a reading; with the own ruler the plate in clamp
// `pic` is taken off the reading first (33547 when it is longer than the
// reading, newAngle = oldAngle). Angles above 360 come down by 360; values
// below 0 stay.
constexpr KxErrors::KxErrorT kMeasurementTooSmall = KxErrors::KxErrorT(33547);
KxErrors::KxErrorT VOffsetResult(double radius, double thickness, double reading, double oldAngle,
                                 bool imageRuler, double pic, double& newAngle,
                                 double* adjustAngle = nullptr);
// A change of more than 10 degrees asks before it is accepted.
bool VOffsetNeedsWarning(double oldAngle, double newAngle);

} // namespace calpage
