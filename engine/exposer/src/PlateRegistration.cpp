/*
 * Answers which of two register bars holds the plate, and corrects grip and offset values with the
 * calibration of that bar. GetSelectedRegisterBar turns the manual register's state into a bar
 * number or an error. IsPlateInClamp reinterprets that result, while IsEdgeRegister, AdjustGripMM
 * and AdjustOffsetMM reach it through SelectedBarData, which also needs SetCalibration to have
 * stored a calibration. The vacuum half switches and reads the vacuum through the same kind of
 * register object, held by its own provider.
 */
#include "PlateRegistration.h"

#include <sstream>
#include <string>

#include "BrakkaManualRegister.h"
#include "ControlObjectProvider.h"
#include "EngineCalibration.h"
#include "KxErrorC.h"
#include "LogMod.h"

using KxErrors::KxErrorT;
using namespace KxErrors;

namespace {

// Anything but 0 prints as B, so callers pass a bar already known to be 0 or 1.
const char* Side(int bar) {
    return bar == 0 ? "A" : "B";
}

// Hands the code back unchanged, so it can wrap a return statement; success is not logged.
KxErrorT Returning(const char* where, KxErrorT r) {
    if (r) LogModNS::LogWarning(where, "returning: ", KxErrToStr(r));
    return r;
}

} // namespace

// --- registration -------------------------------------------------------------------

void KxPlateRegistrationC::EnableClamp(int on) {
    // The flag is stored inverted: a non-zero argument clears it.
    m_bClampDisabled = on ? 0 : 1;
    LogModNS::LogInfoAlways("KxPlateRegistrationC::EnableClamp(): ", on ? "ENABLED" : "DISABLED");
}

KxErrorT KxPlateRegistrationC::SetCalibration(EngineCalibrationC* calibration) {
    static const char fn[] = "KxPlateRegistrationC::SetCalibration()";
    // Only the pointer is kept, so the calibration has to outlive its use by the corrections
    // below.
    m_pCalibration = calibration;
    // No calibration has no bars to read: the registration is left without
    // one (its corrections then give 34305) instead of reading through null.
    if (!calibration) return e_NoError;
    // The loop stops at the first bar that cannot be read; a failure on bar 1 leaves bar 0 already
    // passed to the register and the new calibration stored.
    for (unsigned bar = 0; bar < 2; ++bar) {
        const EngineCalibrationC::RegisterBarDataC* data = nullptr;
        if (const KxErrorT r = calibration->GetRegisterBarData(bar, data)) return Returning(fn, r);
        // A provider made without the manual register has none to tell.
        if (m_Provider.m_pRegister)
            m_Provider.m_pRegister->SetBarCentred(static_cast<int>(bar), data->IsCentred());
    }
    return e_NoError;
}

KxErrorT KxPlateRegistrationC::GetSelectedRegisterBar(void*, int& bar) {
    static const char fn[] = "KxPlateRegistrationC::GetSelectedRegisterBar()";
    // Stays -1 on each failure path, so a caller cannot mistake an old value for a selected bar.
    bar = -1;
    BrakkaManualRegisterC* reg = m_Provider.m_pRegister;
    // A missing device is refused with 2100, not called through a null pointer.
    if (!reg) return Returning(fn, e_NullObjectProvided);
    int selection = -1;
    switch (reg->GetState(selection)) {
    case BrakkaManualRegisterC::es_Broken:
        LogModNS::LogWarning(fn, "The registration system is broken!");
        return Returning(fn, e_Registration_Broken);
    case BrakkaManualRegisterC::es_FailedRegister:
        return Returning(fn, e_Registration_BadPlateRegister);
    case BrakkaManualRegisterC::es_Fixed:
        // Only 0 and 1 are valid bar numbers. A fixed plate with selection 2 is reported as a
        // multiple selection and bar remains -1.
        if (selection == 0 || selection == 1) {
            bar = selection;
            LogModNS::LogInfo(fn, "Pin set selected is: ", Side(selection));
            return e_NoError;
        }
        LogModNS::LogWarning(fn, "Invalid bar selection!!!", selection);
        return Returning(fn, e_Registration_MultipleBarSelection);
    // States not listed above count as no bar selected, which IsPlateInClamp treats as an ordinary
    // answer and not as a failure.
    default:
        return Returning(fn, e_Registration_NoBarSelected);
    }
}

KxErrorT KxPlateRegistrationC::IsPlateInClamp(void* hKillEvent, int& registered,
                                              int& badlyRegistered, int bNoBadRegisterReporting) {
    static const char fn[] = "KxPlateRegistrationC::Brakka_IsPlateInClamp()";
    registered = 0;
    badlyRegistered = 0;
    int bar = -1;
    KxErrorT r = GetSelectedRegisterBar(hKillEvent, bar);
    registered = r == e_NoError ? 1 : 0;
    // With bNoBadRegisterReporting set the flag stays 0, so the next line does not clear a
    // bad-register result and the caller gets it as an error instead.
    if (!bNoBadRegisterReporting) badlyRegistered = r == e_Registration_BadPlateRegister ? 1 : 0;
    // An unregistered plate is a valid answer here: the outputs carry it and the call succeeds.
    // Other errors, such as a broken register, are still returned.
    if (badlyRegistered || r == e_Registration_NoBarSelected) r = e_NoError;
    if (r) return Returning(fn, r);
    if (registered)
        LogModNS::LogInfo(fn, "Plate clamped and registered.");
    else
        LogModNS::LogWarning(fn, "Plate clamped but NOT registered.");
    return e_NoError;
}

// Checks in order that a calibration exists, that a bar is selected and that the bar is
// calibrated. Grip, offset and centred are written only on success, but bar may already be set
// when an error comes back.
KxErrorT KxPlateRegistrationC::SelectedBarData(void* hKillEvent, const char* where,
                                               int bIgnoreUncalibratedBar, int& bar, double& gripMM,
                                               double& offsetMM, int& centred) {
    if (!m_pCalibration) return e_Registration_NoCalibrations;
    if (const KxErrorT r = GetSelectedRegisterBar(hKillEvent, bar)) return r;
    const EngineCalibrationC::RegisterBarDataC* data = nullptr;
    if (const KxErrorT r = m_pCalibration->GetRegisterBarData(static_cast<unsigned>(bar), data))
        return r;
    // With bIgnoreUncalibratedBar set, the grip and offset held for the bar are used as they
    // stand.
    if (!data->IsCalibrated()) {
        if (!bIgnoreUncalibratedBar) {
            LogModNS::LogError(where, "side", Side(bar));
            KxErrorC::Stack(where, e_Registration_SideUncalibrated, Side(bar));
            return e_Registration_SideUncalibrated;
        }
        LogModNS::LogInfoAlways(
            where, "bIgnoreUncalibratedBar is TRUE so Ignoring uncalibrated register bar");
    }
    gripMM = data->GetGripMM();
    offsetMM = data->GetOffsetMM();
    centred = data->IsCentred();
    return e_NoError;
}

KxErrorT KxPlateRegistrationC::IsEdgeRegister(void* hKillEvent, int& edge,
                                              int bIgnoreUncalibratedBar) {
    static const char fn[] = "KxPlateRegistrationC::IsEdgeRegister(): ";
    // Edge registration is the answer left in place when the bar data cannot be had.
    edge = 1;
    int bar = -1, centred = 0;
    double grip = 0.0, offset = 0.0;
    const KxErrorT r =
        SelectedBarData(hKillEvent, fn, bIgnoreUncalibratedBar, bar, grip, offset, centred);
    if (r) return Returning(fn, r);
    edge = centred ? 0 : 1;
    return e_NoError;
}

KxErrorT KxPlateRegistrationC::AdjustGripMM(void* hKillEvent, double, const char* name,
                                            double& valueMM, int bIgnoreUncalibratedBar) {
    static const char fn[] = "KxPlateRegistrationC::AdjustGripMM(): ";
    int bar = -1, centred = 0;
    double grip = 0.0, offset = 0.0;
    const KxErrorT r =
        SelectedBarData(hKillEvent, fn, bIgnoreUncalibratedBar, bar, grip, offset, centred);
    if (r) return Returning(fn, r);
    const double old = valueMM;
    // The grip replaces the value, unlike the offset below, which is added. A value of 5 mm with a
    // bar grip of 7.5 mm becomes 7.5, logged as a change of 2.5.
    valueMM = grip;
    std::ostringstream text;
    text << "Adjusting " << (name ? name : "") << " from: " << old << " mm, by: " << grip - old
         << " mm, to:" << valueMM << " mm.";
    LogModNS::LogInfo(fn, text.str().c_str());
    return e_NoError;
}

KxErrorT KxPlateRegistrationC::AdjustOffsetMM(void* hKillEvent, double plateWidthMM,
                                              const char* name, double& valueMM,
                                              int bIgnoreUncalibratedBar) {
    static const char fn[] = "KxPlateRegistrationC::AdjustOffsetMM(): ";
    int bar = -1, centred = 0;
    double grip = 0.0, offset = 0.0;
    const KxErrorT r =
        SelectedBarData(hKillEvent, fn, bIgnoreUncalibratedBar, bar, grip, offset, centred);
    if (r) return Returning(fn, r);
    double delta = offset;
    // A centred bar also adds half the difference between 550 mm and the plate width. For a 450 mm
    // plate and an offset of 1.5 mm, delta is 50 + 1.5 = 51.5 mm; a plate wider than 550 mm makes
    // the first part negative.
    if (centred) delta = (0.55 * 1000.0 - plateWidthMM) / 2.0 + offset;
    const double old = valueMM;
    valueMM += delta;
    std::ostringstream text;
    text << "Adjusting (" << (centred ? "centred" : "RHS offset") << ") " << (name ? name : "")
         << " from: " << old << " mm, by: " << delta << " mm, to:" << valueMM << " mm.";
    LogModNS::LogInfo(fn, text.str().c_str());
    return e_NoError;
}

// --- vacuum ---------------------------------------------------------------------------

uint64_t KxVacuumC::GetUserCallBackMagic() const {
    // The register class is the one handed the call-back record in Set, so its magic value is the
    // one to report.
    return BrakkaManualRegisterC::kCallBackMagic;
}

KxErrorT KxVacuumC::Set(const CallBackT& callBack, int on) {
    // Checked before the record is stored, so a refused call-back does not replace the one already
    // held.
    if (const KxErrorT r = Acceptable(callBack)) return r;
    SetCallBack(callBack);
    BrakkaManualRegisterC* reg = m_Provider.m_pRegister;
    // A provider without its manual register has nothing to switch: refused
    // rather than followed through a null object.
    if (!reg) {
        // No command was issued, so the record stored just above must not stay behind as if one
        // were pending.
        ClearCallBack();
        return e_NullObjectProvided;
    }
    // The manual register completes the record itself.
    return BrakkaVacuumC::Set(*reg, callBack, on != 0);
}

KxErrorT KxVacuumC::IsVacuumOn(void*, int& on) {
    BrakkaManualRegisterC* reg = m_Provider.m_pRegister;
    // A missing device is refused with 2100, not called through a null pointer.
    if (!reg) return e_NullObjectProvided;
    on = BrakkaVacuumC::IsVacuumOn(*reg) ? 1 : 0;
    return e_NoError;
}
