// The job record of one exposure: its defaults and its log printer.
#include "KxExposer.h"

// The defaults describe a full job: the flags that leave out a device or a step start at 0, and
// the listeners are null until the owner sets them. Some values feed the geometry directly: the
// 0.2 mm plate thickness is taken off the nominal drum radius, so 100 mm becomes 99.8 mm, and the
// 2.0 mm scrub distance lengthens the margins of a positive plate only.
KxExposerC::ExposeDataC::ExposeDataC()
    : m_PlateThicknessMM(0.2), m_LaserPower_Percent(100.0), m_bNoFlyback(0), m_bNoUseTransport(0),
      m_bNoLoadPlate(0), m_bNoUnloadPlate(0), m_bNoNewPlate(0), m_bReservedFlag(0),
      m_bFailCoverOpen(0), m_bIgnoreUserLoadPlate(0), m_bWaitUnload(0), m_bNoUseAutoUnloader(0),
      m_bNoUseBridge(0), m_bNoUsePWS(0), m_bNoUsePressureRoller(0), m_bNoUseVacuumSequencer(0),
      m_nReservedCount(1), m_bIgnoreUnknownLimits(0), m_bIgnoreSizeChecking(0),
      m_bAlwaysCycleVacSequencer(0), m_LaserCalibrateTimeoutMS(20000), m_pErrorListener(nullptr),
      m_pJobCompleteListener(nullptr), m_pPreloadCompleteListener(nullptr), m_bPositivePlate(0),
      m_PlateTypeId(0), m_PlateFastScanSizeM(0.0), m_PlateSlowScanSizeM(0.0),
      m_ReservedLength(26.0), m_ExtraScrubDistanceMM(2.0), m_bTrueRightMargin(0),
      m_bWaitSpinnerBusy(0), m_bQuietSpinner(0), m_bIgnoreSpuriousExposeErrors(0),
      m_bNoRecoverEngine(0), m_bIgnoreClamp(0), m_bNoUseBallScrew(0), m_bAlwaysCycleClamp(0),
      m_bNoUseLaser(0) {}

namespace {

const char* const kWhere = "KxExposerC::ExposeData: ";

// Any non-zero value prints as TRUE, so the log does not tell a 1 from a 2.
void Flag(KxLogStreamC& log, const char* name, int32_t value) {
    log << " INFO: " << kWhere << name << " = " << (value ? "TRUE" : "FALSE") << std::endl;
}

void Value(KxLogStreamC& log, const char* name, double value) {
    log << " INFO: " << kWhere << name << " = " << value << std::endl;
}

// Prints the address alone and does not touch the object, so a listener that is null or already
// gone can be logged.
void Pointer(KxLogStreamC& log, const char* name, const void* value) {
    log << " INFO: " << kWhere << name << " = " << value << std::endl;
}

} // namespace

// Fields are listed by hand and only some of them appear: m_bPositivePlate, m_ExtraScrubDistanceMM
// and m_LaserCalibrateTimeoutMS, for example, do not. A field added to the record shows up in the
// log only when a line is added here.
KxLogStreamC& operator<<(KxLogStreamC& log, KxExposerC::ExposeDataC& d) {
    log << " INFO: " << kWhere << std::endl;
    log << "ExposeData: {" << std::endl;
    Flag(log, "m_bNoFlyback", d.m_bNoFlyback);
    Flag(log, "m_bNoNewPlate", d.m_bNoNewPlate);
    Flag(log, "m_bNoUseTransport", d.m_bNoUseTransport);
    Flag(log, "m_bNoLoadPlate", d.m_bNoLoadPlate);
    Flag(log, "m_bNoUnloadPlate", d.m_bNoUnloadPlate);
    Flag(log, "m_bFailCoverOpen", d.m_bFailCoverOpen);
    Flag(log, "m_bIgnoreUserLoadPlate", d.m_bIgnoreUserLoadPlate);
    Flag(log, "m_bWaitUnload", d.m_bWaitUnload);
    Flag(log, "m_bNoUsePWS", d.m_bNoUsePWS);
    Flag(log, "m_bNoUsePressureRoller", d.m_bNoUsePressureRoller);
    Flag(log, "m_bQuietSpinner", d.m_bQuietSpinner);
    Flag(log, "m_bWaitSpinnerBusy", d.m_bWaitSpinnerBusy);
    Value(log, "m_PlateThicknessMM", d.m_PlateThicknessMM);
    Value(log, "m_LaserPower_Percent", d.m_LaserPower_Percent);
    Pointer(log, "m_pErrorListener", d.m_pErrorListener);
    Pointer(log, "m_pJobCompleteListener", d.m_pJobCompleteListener);
    Pointer(log, "m_pPreloadCompleteListener", d.m_pPreloadCompleteListener);
    Flag(log, "m_bIgnoreSizeChecking", d.m_bIgnoreSizeChecking);
    Flag(log, "m_bIgnoreSpuriousExposeErrors", d.m_bIgnoreSpuriousExposeErrors);
    Flag(log, "m_bNoRecoverEngine", d.m_bNoRecoverEngine);
    Flag(log, "m_bIgnoreClamp", d.m_bIgnoreClamp);
    Flag(log, "m_bNoUseAutoUnloader", d.m_bNoUseAutoUnloader);
    Flag(log, "m_bNoUseBridge", d.m_bNoUseBridge);
    Flag(log, "m_bNoUseVacuumSequencer", d.m_bNoUseVacuumSequencer);
    Flag(log, "m_bAlwaysCycleVacSequencer", d.m_bAlwaysCycleVacSequencer);
    Flag(log, "m_bAlwaysCycleClamp", d.m_bAlwaysCycleClamp);
    log << " INFO: " << kWhere << "}" << std::endl;
    // The cast picks the printer of the base record. Without it the call would choose this same
    // operator again and recurse without end.
    log << static_cast<const CtPDMAVideoDeviceC::ZaDExposeDataC&>(d) << std::endl;
    return log;
}
