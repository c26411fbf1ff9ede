#pragma once
// Plate registration and vacuum, between the exposer and the manual
// register.
//
// KxPlateRegistrationC answers which register bar holds the plate (0, side
// A, or 1, side B) and whether the plate is registered, and corrects the
// exposure's grip and offset from the selected bar's calibration (the engine
// calibration that SetCalibration gives it; 34305 before that).
//
// KxVacuumC switches the plate vacuum through the manual register, whose
// thread carries the request out and calls the caller's record back.
//
// Both run on the caller's thread; the kill events are passed on, never
// waited on here. Without a manual register every answer is 2100.
#include <cstdint>

#include "CallBack.h"
#include "KxErrors.h"

class ZADControlObjectProviderC;
class EngineCalibrationC;

class KxPlateRegistrationC {
public:
    explicit KxPlateRegistrationC(ZADControlObjectProviderC& provider) : m_Provider(provider) {}

    void EnableClamp(int on);
    // Tells the manual register which bars are centred.
    KxErrors::KxErrorT SetCalibration(EngineCalibrationC* calibration);
    KxErrors::KxErrorT GetSelectedRegisterBar(void* hKillEvent, int& bar);
    KxErrors::KxErrorT IsPlateInClamp(void* hKillEvent, int& registered, int& badlyRegistered,
                                      int bNoBadRegisterReporting);
    KxErrors::KxErrorT IsEdgeRegister(void* hKillEvent, int& edge, int bIgnoreUncalibratedBar);
    KxErrors::KxErrorT AdjustGripMM(void* hKillEvent, double plateSizeMM, const char* name,
                                    double& valueMM, int bIgnoreUncalibratedBar);
    KxErrors::KxErrorT AdjustOffsetMM(void* hKillEvent, double plateWidthMM, const char* name,
                                      double& valueMM, int bIgnoreUncalibratedBar);

    int IsClampDisabled() const { return m_bClampDisabled; }
    EngineCalibrationC* GetCalibration() const { return m_pCalibration; }

private:
    // The selected bar's calibration (34305 without a calibration, 34306
    // for an uncalibrated bar unless it is to be ignored).
    KxErrors::KxErrorT SelectedBarData(void* hKillEvent, const char* where,
                                       int bIgnoreUncalibratedBar, int& bar, double& gripMM,
                                       double& offsetMM, int& centred);

    ZADControlObjectProviderC& m_Provider;
    int m_bClampDisabled = 0;
    EngineCalibrationC* m_pCalibration = nullptr;
};

class KxVacuumC : public CallBackC {
public:
    explicit KxVacuumC(ZADControlObjectProviderC& provider) : m_Provider(provider) {}
    ~KxVacuumC() override = default;

    uint64_t GetUserCallBackMagic() const override;
    const char* MyName() const override { return "KxVacuumC"; }
    KxErrors::KxErrorT MapCallBackError(CallBackErrorT error) const override {
        return static_cast<KxErrors::KxErrorT>(error);
    }

    // The record's magic is the manual register's (GetUserCallBackMagic).
    KxErrors::KxErrorT Set(const CallBackT& callBack, int on);
    KxErrors::KxErrorT IsVacuumOn(void* hEvent, int& on);
    KxErrors::KxErrorT Stop() { return KxErrors::e_NoError; }

private:
    ZADControlObjectProviderC& m_Provider;
};
