// The engine calibration record: defaults, versions, the upgrade of older
// records and the small accessors.
#include "EngineCalibration.h"

#include <cstring>

#include "CalibrationLog.h"
#include "ControlObjectProvider.h"
#include "KxBallScrew.h"
#include "Shutter.h"

using namespace KxErrors;

namespace {
// The initial GUID of every new record: never set.
const GuidC& UnsetGuid() {
    // Built on the first call and then shared: each new record passes this same object to its base
    // constructor, so it must stay unmodified.
    static const GuidC guid;
    return guid;
}

// A NaN fails the first test and so gives 255. 57.49 gives 57, and a small negative value wraps as
// a byte does: -1.0 gives 255.
uint8_t CappedByte(double value) {
    // Truncation toward zero; above 255 is 255, and there is no lower bound
    // beyond what a byte holds.
    if (!(value < 256.0)) return 255;
    // Returns before the cast below, because converting a double outside the 64-bit integer range
    // is undefined.
    if (value < -1e18) return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(value));
}
} // namespace

// The initialisers only put each member in a known state; the working values come from
// SetDefaults() in the body. The device pointers stay null until a device is attached, and
// m_bLoaded stays 0, which makes VerifyGUIDs() refuse the record.
EngineCalibrationC::EngineCalibrationC(ConfirmErrorListenerC* listener)
    : CalibrationC(UnsetGuid(), kRecordName, kSubClassVersion, ENGINE), m_NominalDrumRadiusMM(0),
      m_MaxTravelMM(0), m_PlateInClampLengthMM(0), m_RHSLimitToImageStartMM(0), m_DrumStartAngle(0),
      m_BrightupAngle(0), m_Identity(), m_MinLaserPower(0), m_MaxLaserPower100UW(0),
      m_SleepTimeHalfMinutes(0), m_LaserPreCompensation(0), m_LaserPixelBalance(0),
      m_LaserDiodeDischarge(0), m_FastImagebleDrumAngleDegrees(0), u{0}, m_CrossBarMinOverTravel(0),
      m_CrossBarMaxOverTravel(0), m_PastStopDutyCycle(0), m_PastStopTimeout(0), m_NearlyUp(0),
      m_NearlyDown(0), m_BallScrewSwitchDistance(0), m_BallScrewGPFlags{0}, m_FurtherDouble0(0),
      m_FurtherDouble1(0), m_pShutter(nullptr), m_pBallScrew(nullptr), m_bLoaded(0),
      m_bIsDefaultValues(0), m_bIgnoreNullDevices(0) {
    m_pConfirmErrorListener = listener;
    SetDefaults();
}

// A member-by-member copy, so a new field must be added here by hand. The device pointers are
// copied as pointers: afterwards both records use the same shutter and ball screw.
// m_BallScrewWindow is left out, since each ball-screw load or save clears it before use.
EngineCalibrationC& EngineCalibrationC::operator=(const EngineCalibrationC& other) {
    if (this == &other) return *this;
    CalibrationC::operator=(other);
    m_NominalDrumRadiusMM = other.m_NominalDrumRadiusMM;
    m_MaxTravelMM = other.m_MaxTravelMM;
    m_PlateInClampLengthMM = other.m_PlateInClampLengthMM;
    m_RHSLimitToImageStartMM = other.m_RHSLimitToImageStartMM;
    m_DrumStartAngle = other.m_DrumStartAngle;
    m_BrightupAngle = other.m_BrightupAngle;
    std::memcpy(m_Identity, other.m_Identity, sizeof(m_Identity));
    m_MinLaserPower = other.m_MinLaserPower;
    m_MaxLaserPower100UW = other.m_MaxLaserPower100UW;
    m_SleepTimeHalfMinutes = other.m_SleepTimeHalfMinutes;
    m_LaserPreCompensation = other.m_LaserPreCompensation;
    m_LaserPixelBalance = other.m_LaserPixelBalance;
    m_LaserDiodeDischarge = other.m_LaserDiodeDischarge;
    m_FastImagebleDrumAngleDegrees = other.m_FastImagebleDrumAngleDegrees;
    u = other.u;
    m_CrossBarMinOverTravel = other.m_CrossBarMinOverTravel;
    m_CrossBarMaxOverTravel = other.m_CrossBarMaxOverTravel;
    m_PastStopDutyCycle = other.m_PastStopDutyCycle;
    m_PastStopTimeout = other.m_PastStopTimeout;
    m_NearlyUp = other.m_NearlyUp;
    m_NearlyDown = other.m_NearlyDown;
    m_BallScrewSwitchDistance = other.m_BallScrewSwitchDistance;
    m_BallScrewGPFlags = other.m_BallScrewGPFlags;
    m_FurtherDouble0 = other.m_FurtherDouble0;
    m_FurtherDouble1 = other.m_FurtherDouble1;
    m_pShutter = other.m_pShutter;
    m_pBallScrew = other.m_pBallScrew;
    m_bLoaded = other.m_bLoaded;
    m_TiltTableGUID = other.m_TiltTableGUID;
    m_CrossBarGUID = other.m_CrossBarGUID;
    m_BallScrewGUID = other.m_BallScrewGUID;
    m_RegisterBars[0] = other.m_RegisterBars[0];
    m_RegisterBars[1] = other.m_RegisterBars[1];
    m_bIsDefaultValues = other.m_bIsDefaultValues;
    m_bIgnoreNullDevices = other.m_bIgnoreNullDevices;
    return *this;
}

// Leaves the device pointers and m_bIgnoreNullDevices alone, so a record can be reset while its
// devices stay attached. The subclass version is set after the base call, so that this class's
// number stands whatever the base wrote.
void EngineCalibrationC::SetDefaults() {
    CalibrationC::SetDefaults();
    m_SubClassVersion = kSubClassVersion;
    m_NominalDrumRadiusMM = 0.27 * 1000.0;
    // 550 + 138 = 688 mm.
    m_MaxTravelMM = 0.55 * 1000.0 + 138.0;
    m_PlateInClampLengthMM = 0.0;
    m_RHSLimitToImageStartMM = 10.0;
    m_DrumStartAngle = 165.0;
    m_BrightupAngle = -100.0;
    // Three bytes: the two letters and the terminating NUL, which ends the text for readers
    // whatever older characters follow it.
    std::memcpy(m_Identity, "Zt", 3);
    m_MinLaserPower = 10.0;
    // In units of 100 uW, as SetMaxLaserPowerW() stores it: 600 / 10000 = 0.06 W.
    m_MaxLaserPower100UW = 600;
    m_SleepTimeHalfMinutes = 20;
    m_LaserPreCompensation = 4;
    m_LaserPixelBalance = 0xFFFE;
    m_LaserDiodeDischarge = 3;
    m_FastImagebleDrumAngleDegrees = 132.6291195;
    u.m_Word = 0;
    m_CrossBarMinOverTravel = 5.5;
    m_CrossBarMaxOverTravel = 5.75;
    // Both this and the time-out are bytes on a 0 to 255 scale. GetTiltTableParameters() turns
    // 0x39 (57) into about 22.35 percent, and 0xFA (250) into 1003.
    m_PastStopDutyCycle = 0x39;
    m_PastStopTimeout = 0xFA;
    m_NearlyUp = 0xE5;
    m_NearlyDown = 0x74;
    m_BallScrewSwitchDistance = 800.0;
    m_BallScrewGPFlags.m_Byte = 0;
    m_FurtherDouble0 = 476.78;
    m_FurtherDouble1 = 607.28;
    m_RegisterBars[1].SetGripMM(12.0);
    m_RegisterBars[1].SetIsCentred(1);
}

// Both levels must be current: the base's own check and the subclass version held here.
int EngineCalibrationC::IsLatestVersion() const {
    return CalibrationC::IsLatestVersion() && m_SubClassVersion == kSubClassVersion ? 1 : 0;
}

KxErrorT EngineCalibrationC::Transform() {
    if (m_SubClassVersion > kSubClassVersion) {
        callog::Error([&](std::ostream& os) {
            os << "EngineCalibrationC::Transform(): cannot transform newer subclass, version: "
               << m_SubClassVersion << " to latests current version: " << kSubClassVersion;
        });
        // Refused before the base runs, so a record newer than this code keeps its contents and
        // version number.
        return KxErrorT(9301);
    }
    // Taken before the base call, so that the test and the warning below use the version the
    // record arrived with, whatever that call does to m_SubClassVersion.
    const unsigned version = m_SubClassVersion;
    const KxErrorT result = CalibrationC::Transform(kSubClassVersion, CALIBRATION_CLASS_VERSION);
    if (version <= 6)
        callog::Warning([&](std::ostream& os) {
            os << "EngineCalibrationC::Transform(): Latest Calibration verion is: "
               << kSubClassVersion
               << ". Forcing autounloader defaults into older calibration (version: " << version
               << ")";
        });
    return result;
}

// The type passed in is ignored: an engine record answers ENGINE whatever was found.
CalibrationC::CalTypeT EngineCalibrationC::VerifySubClassType(CalTypeT) const {
    return ENGINE;
}

// Lowers a version above the newest known one to kSubClassVersion; older numbers pass unchanged,
// so the version tests in the load and save steps still see them.
unsigned EngineCalibrationC::VerifySubClassVersion(unsigned found) const {
    return found <= kSubClassVersion ? found : kSubClassVersion;
}

// Hands out the stored word without scaling and cannot fail; the two getters below work the same
// way.
KxErrorT EngineCalibrationC::GetVideoPrecompensation(uint16_t& value) const {
    value = m_LaserPreCompensation;
    return e_NoError;
}

KxErrorT EngineCalibrationC::GetVideoPixelBalance(uint16_t& value) const {
    value = m_LaserPixelBalance;
    return e_NoError;
}

KxErrorT EngineCalibrationC::GetVideoDiodeDischarge(uint16_t& value) const {
    value = m_LaserDiodeDischarge;
    return e_NoError;
}

void EngineCalibrationC::SetMaxLaserPowerW(double watts) {
    const double units = watts * 10000.0;
    // Mends an undefined conversion: a negative, non-finite or too large
    // power has no value in the field's 100 uW units; the stored power stays.
    if (!(units >= 0.0 && units < 4294967296.0)) return;
    // The cast drops the fraction of a unit: 0.05 W gives 500, and 0.00019 W gives 1.
    m_MaxLaserPower100UW = static_cast<uint32_t>(units);
}

KxErrorT EngineCalibrationC::GetRegisterBarData(unsigned nBarSideID,
                                                const RegisterBarDataC*& out) const {
    // Only sides 0 and 1 exist. On a bad side the caller's pointer is left as it was, so the
    // result must be checked before the pointer is used.
    if (nBarSideID >= 2) {
        callog::Error([&](std::ostream& os) {
            os << "EngineCalibrationC::GetRegisterBarData(): nBarSideID out of range: do not "
                  "have: 0 <= "
               << nBarSideID << " < " << 2;
        });
        return e_BadCommandLineArguments;
    }
    out = &m_RegisterBars[nBarSideID];
    return e_NoError;
}

// The range check and its log entry come from the const overload; the address is then taken again
// from this object's own array, which avoids casting const away. The pointer refers into the
// record, so changes made through it change the record.
KxErrorT EngineCalibrationC::GetRegisterBarData(unsigned nBarSideID, RegisterBarDataC*& out) {
    const RegisterBarDataC* bar = nullptr;
    const KxErrorT r =
        static_cast<const EngineCalibrationC&>(*this).GetRegisterBarData(nBarSideID, bar);
    if (!r) out = &m_RegisterBars[nBarSideID];
    return r;
}

// A null identity clears the text, and at most 32 characters are kept. The argument must not point
// into m_Identity, because the buffer is wiped before the copy.
void EngineCalibrationC::SetIdentity(const char* identity) {
    std::memset(m_Identity, 0, sizeof m_Identity);
    if (identity) std::strncpy(m_Identity, identity, 32);
}

// All four pointers are written without a test and must not be null. The time-out is truncated,
// yet survives a round trip: byte 250 reads as 1003, and setting 1003 gives 249.77 + 0.5, stored
// as 250 again.
void EngineCalibrationC::GetTiltTableParameters(double* dutyPercent, unsigned* timeOut,
                                                unsigned* nearlyUp, unsigned* nearlyDown) const {
    *dutyPercent = m_PastStopDutyCycle * 100.0 / 255;
    *timeOut = static_cast<unsigned>(m_PastStopTimeout * 1024.0 / 255);
    *nearlyUp = m_NearlyUp;
    *nearlyDown = m_NearlyDown;
}

void EngineCalibrationC::SetTiltTableParameters(double dutyPercent, unsigned timeOut,
                                                unsigned nearlyUp, unsigned nearlyDown) {
    // The added 0.5 makes the truncation in CappedByte() round to nearest: 22.35 percent gives
    // 56.99, then 57.49, stored as 57.
    m_PastStopDutyCycle = CappedByte(dutyPercent * 255 * 0.01 + 0.5);
    // In double throughout: an unsigned product would wrap for a long
    // time-out and give a small byte instead of the cap.
    m_PastStopTimeout = CappedByte(timeOut * 255.0 * (1.0 / 1024) + 0.5);
    // The two positions are not capped like the values above; only the low byte is kept, so 300 is
    // stored as 44.
    m_NearlyUp = static_cast<uint8_t>(nearlyUp);
    m_NearlyDown = static_cast<uint8_t>(nearlyDown);
}

// Resets the calibration values first and then takes over the provider's two devices.
void EngineCalibrationC::Init(ZADControlObjectProviderC& provider) {
    SetDefaults();
    SetShutter(provider.m_pShutter);
    SetBallScrew(provider.m_pBallScrew);
}

void EngineCalibrationC::Init(const GuidC& guid, ZADControlObjectProviderC& provider) {
    Init(provider);
    // Set after Init(provider), so that the reset inside it cannot replace the caller's GUID.
    m_GUID = guid;
}
