// The exposure geometry (see ExposeGeometry.h).
#include "ExposeGeometry.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include "ExposerCodes.h"
#include "LogMod.h"

using KxErrors::KxErrorT;

namespace {

const char* const kWhere = "KxExposerC::InitiateExpose(): ";
constexpr double kMMPerInch = 25.4;
constexpr double kInchPerMM = 0.03937007874015748;
constexpr double kPerDegree = 0.002777777777777778;

// A margin as the signed pixel count the record carries in its unsigned
// field.
int32_t Signed(uint32_t margin) {
    return static_cast<int32_t>(margin);
}

unsigned Unsigned(int32_t pixels) {
    return pixels > 0 ? static_cast<unsigned>(pixels) : 0u;
}

// The slow-scan extent of the page with its margins, in lines. A total
// below zero is no extent the transform can take: it is handed on as the
// transform's unsigned count, whose travel no engine has.
unsigned SlowScanPixels(const KxExposerC::ExposeDataC& d) {
    const int64_t lines = int64_t{Signed(d.m_nTopMargin)} + int64_t{Signed(d.m_nBottomMargin)} +
                          int64_t{d.m_nLineCount};
    return static_cast<unsigned>(lines);
}

// A margin in millimetres with its sign.
double SignedMM(MachineTransformC& t, int32_t pixels, int axis) {
    return pixels < 0 ? -t.PixelsToMM(static_cast<unsigned>(-int64_t{pixels}), axis)
                      : t.PixelsToMM(static_cast<unsigned>(pixels), axis);
}

template <typename T> void Info(const char* text, const T& value, const char* unit = nullptr) {
    if (!KxIsValidLevel(LogModNS::kInfoLevel)) return;
    std::ostringstream line;
    line << text << value;
    if (unit) line << unit;
    LogModNS::LogInfo(kWhere, line.str().c_str());
}

void Error(const std::string& text) {
    LogModNS::LogError(kWhere, text.c_str());
}

// Steps of the resolution check: the fast and slow resolutions in dots per
// inch, selected in the transform.
KxErrorT SelectResolution(ExposeGeometryC& g, MachineTransformC& t,
                          const KxExposerC::ExposeDataC& d) {
    if (d.m_nFastScanDivisor == 0) {
        std::ostringstream text;
        text << KxErrToStr(ExposerCodes::e_InvalidFastScanResolution)
             << ", divisor = " << d.m_nFastScanDivisor;
        Error(text.str());
        return ExposerCodes::e_InvalidFastScanResolution;
    }
    if (d.m_nSlowScanDivisor == 0) {
        std::ostringstream text;
        text << KxErrToStr(ExposerCodes::e_InvalidSlowScanResolution)
             << ", divisor = " << d.m_nSlowScanDivisor;
        Error(text.str());
        return ExposerCodes::e_InvalidSlowScanResolution;
    }
    double f = 0.0;
    if (d.m_nResolutionUnits == 2) {
        f = 1.0;
    } else if (d.m_nResolutionUnits == 3) {
        f = 2.54;
    } else {
        LogModNS::LogError(kWhere, "unsupported resolution units", d.m_nResolutionUnits);
        return ExposerCodes::e_UnableToSelectResolution;
    }
    g.m_FastDPI = d.m_nFastScanResolution * f / d.m_nFastScanDivisor;
    g.m_SlowDPI = d.m_nSlowScanResolution * f / d.m_nSlowScanDivisor;
    KxErrorT r = t.SetResolution(g.m_FastDPI, 1);
    if (r) return r;
    r = t.SetResolution(g.m_SlowDPI, 0);
    if (r) return r;
    if (t.GetResolution(0) != t.GetResolution(1)) {
        std::ostringstream text;
        text << "Fast axis Resolution (" << t.GetResolution(1) << ") != "
             << "Slow axis Resolution (" << t.GetResolution(0) << ")";
        Error(text.str());
        return ExposerCodes::e_UnableToSelectResolution;
    }
    // One selection serves both axes: a record whose two resolutions are
    // different table entries would leave the slow one for both and expose
    // the page at the wrong fast-scan pitch, so the record's own values are
    // compared as well.
    if (g.m_FastDPI != g.m_SlowDPI) {
        std::ostringstream text;
        text << "Fast axis Resolution (" << g.m_FastDPI << ") != "
             << "Slow axis Resolution (" << g.m_SlowDPI << ")";
        Error(text.str());
        return ExposerCodes::e_UnableToSelectResolution;
    }
    return KxErrors::e_NoError;
}

// Re-exposing the plate on the drum: the top margin becomes the image
// offset along the carriage, and the carriage skips the reference flag.
void ApplyPlateOnDrum(ExposeGeometryC& g, MachineTransformC& t, KxExposerC::ExposeDataC& d) {
    auto& p = d.GetPrivateData();
    g.m_OptoFlagWidthMM = ExposeGeometryC::kOptoFlagWidthMM;
    if (d.m_bNoNewPlate) {
        // A negative top margin is an offset of 0: taken as the transform's
        // unsigned count it would be some four thousand million lines, an
        // image offset of kilometres that the carriage would be sent to.
        p.m_SlowAxisImageOffsetMM = t.PixelsToMM(Unsigned(Signed(d.m_nTopMargin)), 0);
        if (d.m_nTopMargin != 0) g.m_OptoFlagWidthMM = 0.0;
        d.m_nTopMargin = 0;
        d.m_nBottomMargin = 0;
        LogModNS::LogWarning(kWhere, "m_bNoNewPlate is set so m_nTopMargin adjusted to: ", 0);
        LogModNS::LogWarning(kWhere, "m_bNoNewPlate is set so m_nBottomMargin adjusted to: ", 0);
    } else {
        p.m_SlowAxisImageOffsetMM = 0.0;
    }
}

// The plate held in the clamp cannot be imaged: the right margin must
// cover it, and is reduced by it. A negative margin covers nothing.
KxErrorT TakeClampFromRightMargin(const ExposeGeometryC& g, MachineTransformC& t,
                                  KxExposerC::ExposeDataC& d) {
    if (d.m_bTrueRightMargin) return KxErrors::e_NoError;
    const double clamp = g.m_PlateInClampLengthMM;
    const double margin = t.PixelsToMM(Unsigned(Signed(d.m_nRightMargin)), 1);
    if (margin < clamp) {
        std::ostringstream text;
        text << "Right margin (" << margin
             << "mm) is smaller than the Unimageable Plate At Clamp distance (" << clamp << "mm)";
        Error(text.str());
        return KxErrors::e_KxExposer_RightMarginTooSmall;
    }
    unsigned n = t.MMToPixels(clamp, 1);
    if (n > Unsigned(Signed(d.m_nRightMargin))) n = Unsigned(Signed(d.m_nRightMargin));
    d.m_nRightMargin -= n;
    Info("m_ExposeData.m_nRightMargin is NOT a true right margin, reducing by:", n);
    Info("m_ExposeData.m_nRightMargin is now:", d.m_nRightMargin);
    return KxErrors::e_NoError;
}

// A record that asks for no size checking has its negative margins set to 0.
void ClearNegativeMargins(KxExposerC::ExposeDataC& d) {
    if (d.m_bIgnoreSizeChecking != 1) return;
    struct {
        uint32_t& margin;
        const char* text;
    } margins[] = {
        {d.m_nTopMargin, "IgnoringSizeChecking so resetting negative top margin to ZERO"},
        {d.m_nBottomMargin, "IgnoringSizeChecking so resetting negative bottom margin to ZERO"},
        {d.m_nLeftMargin, "IgnoringSizeChecking so resetting negative left margin to ZERO"},
        {d.m_nRightMargin, "IgnoringSizeChecking so resetting negative right margin to ZERO"},
    };
    for (auto& m : margins)
        if (Signed(m.margin) < 0) {
            m.margin = 0;
            LogModNS::LogInfo(kWhere, m.text);
        }
}

// Spinner and carriage speed: one pixel pitch passes per pixel clock, one
// line pitch of carriage per revolution.
KxErrorT ComputeSpeeds(ExposeGeometryC& g, const KxExposerC::ExposeDataC& d,
                       const PixelFrequencyFnT& pixelFrequency) {
    const double pi = std::acos(-1.0);
    g.m_EffectiveDrumRadiusM = (g.m_NominalDrumRadiusMM - d.m_PlateThicknessMM) * 0.001;
    g.m_CircumferenceM = 2.0 * pi * g.m_EffectiveDrumRadiusM;
    const KxErrorT r = pixelFrequency(g.m_FastDPI * kInchPerMM, g.m_PixelHz);
    if (r) return r;
    g.m_Spinner_RevsPerSec = (0.0254 / g.m_FastDPI) * g.m_PixelHz / g.m_CircumferenceM;
    g.m_CarriageSpeed_MMPerSec = g.m_Spinner_RevsPerSec * kMMPerInch / g.m_SlowDPI;
    return KxErrors::e_NoError;
}

// A positive plate is scrubbed beyond the image: the lead-in comes out of
// the approach from the right-hand limit as far as it reaches, and both go
// into the margins. Returns the approach that is left.
double AddScrubToMargins(MachineTransformC& t, KxExposerC::ExposeDataC& d, double rhs) {
    if (d.m_bPositivePlate != 1) return rhs;
    const double scrub = d.m_ExtraScrubDistanceMM;
    double lead;
    if (rhs > scrub) {
        lead = scrub;
        rhs -= scrub;
    } else {
        lead = rhs;
        rhs = 0.0;
    }
    d.m_nTopMargin += t.MMToPixels(lead, 0);
    d.m_nBottomMargin += t.MMToPixels(scrub, 0);
    return rhs;
}

// Carriage travel: the image with its margins, the ramps, the reference
// flag and the approach from the right-hand limit to the image start.
// Returns the approach in `rhs`.
KxErrorT ComputeCarriageTravel(ExposeGeometryC& g, MachineTransformC& t, KxExposerC::ExposeDataC& d,
                               double& rhs) {
    // The margins count with their signs: a negative top or bottom margin
    // shortens the travel.
    const double origSlowScanJobSize = t.PixelsToMM(SlowScanPixels(d), 0);
    rhs = AddScrubToMargins(t, d, g.m_RHSLimitToImageStartMM);
    const double scrub = d.m_ExtraScrubDistanceMM;
    const double ramp = ExposeGeometryC::kRampTravelMM;
    g.m_CarriageDistance_MM = t.PixelsToMM(SlowScanPixels(d), 0) + ramp + g.m_OptoFlagWidthMM + rhs;
    Info("            NewTopMargin = ", SignedMM(t, Signed(d.m_nTopMargin), 0), " mm");
    Info("         NewBottomMargin = ", SignedMM(t, Signed(d.m_nBottomMargin), 0), " mm");
    Info("               JobLength = ", t.PixelsToMM(d.m_nLineCount, 0), " mm");
    Info("  RHSLimitToImageStartMM = ", rhs, " mm");
    Info("   ExtraScrubDistance_MM = ", scrub, " mm");
    Info("            rampTravelMM = ", ramp, " mm");
    Info("         optoFlagWidthMM = ", g.m_OptoFlagWidthMM, " mm");
    Info("   m_CarriageDistance_MM = ", g.m_CarriageDistance_MM, " mm");
    Info("     OrigSlowScanJobSize = ", origSlowScanJobSize, " mm");
    if (g.m_CarriageDistance_MM > g.m_MaxTravelMM) {
        std::ostringstream text;
        text << KxErrToStr(KxErrors::e_KxExposer_CarriageTravelTooLong)
             << " m_CarriageDistance_MM = " << g.m_CarriageDistance_MM
             << " mm, m_EngineCalibration.m_MaxTravelMM = " << g.m_MaxTravelMM << " mm";
        Error(text.str());
        return KxErrors::e_KxExposer_CarriageTravelTooLong;
    }
    return KxErrors::e_NoError;
}

// The operation's time-out and the bed the record reports back.
void SetTimeoutAndBed(ExposeGeometryC& g, KxExposerC::ExposeDataC& d, double rhs) {
    auto& p = d.GetPrivateData();
    g.m_ExposeTimeoutMS =
        static_cast<uint32_t>(g.m_CarriageDistance_MM / g.m_CarriageSpeed_MMPerSec * 1000.0 +
                              ExposeGeometryC::kTimeOutMarginMS);
    p.m_BedLengthMM = g.m_MaxTravelMM;
    p.m_RHSLimitToImageStartMM = rhs;
    p.m_BedWidthMM = g.m_CircumferenceM * 1000.0 * g.m_FastImagebleDrumAngleDegrees * kPerDegree;
    p.m_UnimageablePlateAtClampMM = g.m_PlateInClampLengthMM;
}

// Drum start position: the sector and the pixel within it.
KxErrorT ComputeDrumStart(const ExposeGeometryC& g, KxExposerC::ExposeDataC& d) {
    auto& p = d.GetPrivateData();
    double a = g.m_DrumStartAngle;
    if (std::fabs(a) > ExposeGeometryC::kMaxDrumStartAngle) {
        std::ostringstream text;
        text << "720.0 < abs(" << a << "), "
             << KxErrToStr(KxErrors::e_KxExposer_ExcessiveDrumStartAngle);
        Error(text.str());
        return KxErrors::e_KxExposer_ExcessiveDrumStartAngle;
    }
    while (a < 0.0)
        a += 360.0;
    const unsigned sectors = 125;
    const double x = a * sectors * kPerDegree;
    p.m_Sector = static_cast<uint32_t>(x);
    const double pixelsPerSector = (g.m_PixelHz / g.m_Spinner_RevsPerSec) / sectors;
    p.m_Offset = static_cast<uint32_t>((x - p.m_Sector) * pixelsPerSector + 0.5);
    return KxErrors::e_NoError;
}

// The image's place on the plate in millimetres, after the logged speeds.
void SetImageArea(ExposeGeometryC& g, MachineTransformC& t, const KxExposerC::ExposeDataC& d) {
    Info("     effectiveDrumRadius = ", g.m_EffectiveDrumRadiusM, " metres");
    Info("m_CarriageSpeed_MMPerSec = ", g.m_CarriageSpeed_MMPerSec);
    Info("   m_CarriageDistance_MM = ", g.m_CarriageDistance_MM);
    Info("    m_Spinner_RevsPerSec = ", g.m_Spinner_RevsPerSec);
    // A negative right or top margin counts as 0: taken as the transform's
    // unsigned count it would place the image kilometres off the plate in
    // what the status listener is told.
    const double right = t.PixelsToMM(Unsigned(Signed(d.m_nRightMargin)), 1);
    const double top = t.PixelsToMM(Unsigned(Signed(d.m_nTopMargin)), 0);
    g.m_ImageArea =
        StatusMonitorCommonC::EngineAreaC(right, top, right + t.PixelsToMM(d.m_nPixelCount, 1),
                                          top + t.PixelsToMM(d.m_nLineCount, 0));
}

} // namespace

KxErrorT ComputeExposeGeometry(ExposeGeometryC& g, MachineTransformC& t, KxExposerC::ExposeDataC& d,
                               const PixelFrequencyFnT& pixelFrequency) {
    KxErrorT r = SelectResolution(g, t, d);
    if (r) return r;
    ApplyPlateOnDrum(g, t, d);
    if ((r = TakeClampFromRightMargin(g, t, d))) return r;
    ClearNegativeMargins(d);
    if ((r = ComputeSpeeds(g, d, pixelFrequency))) return r;
    double rhs = 0.0;
    if ((r = ComputeCarriageTravel(g, t, d, rhs))) return r;
    SetTimeoutAndBed(g, d, rhs);
    if ((r = ComputeDrumStart(g, d))) return r;
    SetImageArea(g, t, d);
    return KxErrors::e_NoError;
}
