#pragma once
// Codes of the system-wide table that the exposer returns and that the
// foundation's enumeration does not name, and the provider's device bits
// that name the exposer's call-backs and wait sets.
#include "KxErrors.h"

namespace ExposerCodes {
constexpr KxErrors::KxErrorT e_UnableToSelectResolution = KxErrors::KxErrorT(469);
constexpr KxErrors::KxErrorT e_ResolutionOutsideValidRange = KxErrors::KxErrorT(578);
constexpr KxErrors::KxErrorT e_InvalidSlowScanResolution = KxErrors::KxErrorT(602);
constexpr KxErrors::KxErrorT e_InvalidFastScanResolution = KxErrors::KxErrorT(608);
constexpr KxErrors::KxErrorT e_NoMethodBodyCode = KxErrors::KxErrorT(2115);
constexpr KxErrors::KxErrorT e_DeviceHasDisappeared = KxErrors::KxErrorT(33553);
constexpr KxErrors::KxErrorT e_NoDevicesPresent = KxErrors::KxErrorT(33554);
constexpr KxErrors::KxErrorT e_FailedToAttachToDevices = KxErrors::KxErrorT(33559);
constexpr KxErrors::KxErrorT e_IoPending = KxErrors::KxErrorT(997);
constexpr uint32_t kSystemErrorBit = 0x20000000u;
} // namespace ExposerCodes

namespace ExposerDevices {
constexpr unsigned BALL_SCREW = 0x2;
constexpr unsigned LASER = 0x10;
constexpr unsigned SHUTTER = 0x40;
constexpr unsigned SPINNER = 0x80;
constexpr unsigned OFFSET_TIMER = 0x800;
constexpr unsigned VIDEO = 0x8000;
constexpr unsigned EXPOSER = 0x10000;
constexpr unsigned LASER_CALIBRATE = 0x40000;
constexpr unsigned INITIALISE_ENGINE = 0x80000;
constexpr unsigned UNWIND_ENGINE = 0x100000;
constexpr unsigned SET_LASER = 0x200000; // the reset mask of the stand-alone laser setting
} // namespace ExposerDevices

#include "KxTime.h"

// Milliseconds since the stamp.
inline unsigned long ElapsedMS(const RealSecondsC& since) {
    return static_cast<unsigned long>(since.Ago() * 1000.0);
}
