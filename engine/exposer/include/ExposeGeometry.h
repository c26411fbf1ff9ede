#pragma once
// The geometry of one exposure on the internal drum: from the job record and
// the engine calibration to the spinner speed, carriage speed and travel,
// the traverse time-out, the drum start position and the bed and image
// areas. The spinner turns the beam across the plate (fast-scan axis, axis
// 1, one line per revolution); the carriage moves the spinner along the drum
// (slow-scan axis, axis 0).
//
// ComputeExposeGeometry works on the record in place (margins and private
// data) and on the machine transform whose resolution it selects; the
// exposer calls it once per attempt on a fresh copy of the record as it was
// received, so that a repeated attempt starts from the same margins.
#include <cstdint>
#include <functional>
#include <string>

#include "KxErrors.h"
#include "KxExposer.h"
#include "KxPlate.h"
#include "StatusMonitorCommon.h"

struct ExposeGeometryC {
    // From the engine calibration.
    double m_NominalDrumRadiusMM = 0.0;
    double m_MaxTravelMM = 0.0;
    double m_PlateInClampLengthMM = 0.0;
    double m_RHSLimitToImageStartMM = 0.0;
    double m_DrumStartAngle = 0.0;
    double m_FastImagebleDrumAngleDegrees = 0.0;

    // Results.
    double m_FastDPI = 0.0;
    double m_SlowDPI = 0.0;
    double m_PixelHz = 0.0;
    double m_EffectiveDrumRadiusM = 0.0;
    double m_CircumferenceM = 0.0;
    double m_Spinner_RevsPerSec = 0.0;
    double m_CarriageSpeed_MMPerSec = 0.0;
    double m_CarriageDistance_MM = 0.0;
    uint32_t m_ExposeTimeoutMS = 0;
    double m_OptoFlagWidthMM = 0.0;
    StatusMonitorCommonC::EngineAreaC m_ImageArea;

    // Reference-flag travel, ramp travel, the largest drum start angle and
    // the time-out margin of the traverse.
    static constexpr double kOptoFlagWidthMM = 15.0;
    static constexpr double kRampTravelMM = (1.0 + 0.006 / 0.05) * 0.003 * 1000.0;
    static constexpr double kMaxDrumStartAngle = 720.0;
    static constexpr double kTimeOutMarginMS = 10000.0;
};

// The pixel clock in Hz for a fast-scan resolution in dots per millimetre.
using PixelFrequencyFnT = std::function<KxErrors::KxErrorT(double dotsPerMM, double& hz)>;

// 0, or the first check that failed: 608/602 (divisor 0), 469 (units other
// than 2 or 3, or axes that differ), 578 (a resolution the table lacks),
// 36909 (right margin shorter than the clamp), 37409 (travel above the
// maximum), 36910 (drum start angle beyond 720 degrees), or the pixel
// clock's error.
[[nodiscard]] KxErrors::KxErrorT ComputeExposeGeometry(ExposeGeometryC& geometry,
                                                       MachineTransformC& transform,
                                                       KxExposerC::ExposeDataC& data,
                                                       const PixelFrequencyFnT& pixelFrequency);
