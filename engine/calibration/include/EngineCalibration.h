#pragma once
// EngineCalibrationC: the calibration record of one platesetter engine (drum
// and carriage geometry, laser limits and video settings, sleep time, option
// words, the ball-screw switch distance and the two register bars, with the
// GUIDs of the devices the values belong to).
//
// Storage (EngineCalibrationStore.cpp): the primary parameters live in a
// 222-byte image at address 32 of the shutter board's EEPROM, with a copy in
// the registry written after every EEPROM save; calibration files hold the
// same values by name. The ball-screw group (EngineCalibrationDevices.cpp)
// lives in the ball-screw board's EEPROM when an image is the store: the
// switch distance at 0x20, the record's GUID at 0xEE and the option byte at
// 0xFE of its 256-byte window (the board's region 0xFF00).
//
// The owner attaches the shutter and ball-screw control objects, calls
// ReloadIfChanged when the devices attach and VerifyGUIDs before every
// exposure. One record is used from one thread at a time; the store
// operations hold the base's lock.
#include <cstdint>
#include <ostream>

#include "Calibration.h"

class ZADControlObjectProviderC;

class BasicControlObjectC;
namespace calpage {
class CcalpagePage4;
}
class KxLogStreamC;

class EngineCalibrationC : public CalibrationC {
public:
    static constexpr unsigned kSubClassVersion = 8;
    static constexpr const char* kRecordName = "calpage";
    // The image in the shutter board's EEPROM.
    static constexpr unsigned kEepromAddress = 32;
    static constexpr unsigned kEepromSize = 222;
    static constexpr unsigned kRegisterBarBlockSize = 34;
    // The ball-screw board's EEPROM window and the places of the group.
    static constexpr unsigned kBallScrewWindowSize = 256;
    static constexpr unsigned kSwitchDistanceAddress = 0x20;
    static constexpr unsigned kBallScrewGUIDAddress = 0xEE;
    static constexpr unsigned kBallScrewGPFlagsAddress = 0xFE;
    static constexpr unsigned long kSoftwareVersionTimeOutMS = 10000;

#pragma pack(push, 1)
    // One register bar; byte-packed (17 bytes, as in the image's block).
    class RegisterBarDataC {
    public:
        RegisterBarDataC() : m_dGripMM(10.0), m_dOffsetMM(0.0), m_Flags{0} {}
        RegisterBarDataC(const RegisterBarDataC&) = default;
        RegisterBarDataC& operator=(const RegisterBarDataC&) = default;

        double GetGripMM() const { return m_dGripMM; }
        double GetOffsetMM() const { return m_dOffsetMM; }
        int IsCentred() const { return m_Flags.m_Byte & 0x01 ? 1 : 0; }
        int IsCalibrated() const { return m_Flags.m_Byte & 0x02 ? 1 : 0; }

    protected:
        // The record's own defaults and the engine calibration page's
        // register-bar editor set the bars.
        friend class EngineCalibrationC;
        friend class calpage::CcalpagePage4;

        void SetGripMM(double grip) { m_dGripMM = grip; }
        void SetOffsetMM(double offset) { m_dOffsetMM = offset; }
        void SetIsCentred(int on) { SetFlag(0x01, on); }
        void SetIsCalibrated(int on) { SetFlag(0x02, on); }

        void SetFlag(uint8_t bit, int on) {
            m_Flags.m_Byte =
                static_cast<uint8_t>(on ? (m_Flags.m_Byte | bit) : (m_Flags.m_Byte & ~bit));
        }

        double m_dGripMM;
        double m_dOffsetMM;
        struct {
            uint8_t m_Byte;
        } m_Flags;
    };
#pragma pack(pop)
    static_assert(sizeof(RegisterBarDataC) == 17, "a register bar is 17 bytes");

    explicit EngineCalibrationC(ConfirmErrorListenerC* listener = nullptr);
    EngineCalibrationC(const EngineCalibrationC& other) = default;
    EngineCalibrationC& operator=(const EngineCalibrationC& other);
    ~EngineCalibrationC() override = default;

    // The devices whose EEPROMs hold the record (null: not present). The
    // record does not own them.
    void SetShutter(BasicControlObjectC* shutter) {
        m_pShutter = shutter;
    }
    void SetBallScrew(BasicControlObjectC* ballScrew) {
        m_pBallScrew = ballScrew;
    }
    // The record set to its defaults and attached to the provider's shutter
    // and ball screw; the second form also gives it the GUID.
    void Init(ZADControlObjectProviderC& provider);
    void Init(const GuidC& guid, ZADControlObjectProviderC& provider);

    int IsLatestVersion() const;
    // Upgrades a record loaded in an older sub-class version to version 8;
    // 9301 for a newer one (unchanged).
    [[nodiscard]] KxErrors::KxErrorT Transform();
    CalTypeT VerifySubClassType(CalTypeT found) const override;
    unsigned VerifySubClassVersion(unsigned found) const override;

    KxErrors::KxErrorT GetVideoPrecompensation(uint16_t& value) const;
    KxErrors::KxErrorT GetVideoPixelBalance(uint16_t& value) const;
    KxErrors::KxErrorT GetVideoDiodeDischarge(uint16_t& value) const;
    // 2006 for a bar side of 2 or more (out unchanged).
    [[nodiscard]] KxErrors::KxErrorT GetRegisterBarData(unsigned nBarSideID,
                                                        const RegisterBarDataC*& out) const;

    // A file name loads / saves the file; null the engine: the shutter
    // EEPROM (and, on save, the registry copy after it).
    [[nodiscard]] KxErrors::KxErrorT Load(const char* const file);
    [[nodiscard]] KxErrors::KxErrorT Load(const unsigned char* image, unsigned offset,
                                          unsigned size);
    [[nodiscard]] KxErrors::KxErrorT Save(const char* const file);

    // 1 until a load has succeeded.
    int IsChanged() const {
        return m_bLoaded ? 0 : 1;
    }
    // Loads from the engine when changed, then checks that this computer's
    // registry knows the loaded GUID (9308 when it does not).
    [[nodiscard]] KxErrors::KxErrorT ReloadIfChanged();

    // identity_root_version_ddmmyyyy.ext into out; 2006 for a null text.
    static KxErrors::KxErrorT CreateNewArchiveName(EngineCalibrationC& cal, const char* pszVersion,
                                                   const char* pszRoot, std::ostream& out);
    static KxErrors::KxErrorT CreateNewArchiveName(EngineCalibrationC& cal, const char* pszVersion,
                                                   std::ostream& out);
    KxErrors::KxErrorT CreateNewArchiveName(const char* pszVersion, std::ostream& out) {
        return CreateNewArchiveName(*this, pszVersion, out);
    }

    // 21032 when the ball-screw board does not carry the record's GUID, 9305
    // when nothing is loaded; the boards that failed are named in the report.
    [[nodiscard]] KxErrors::KxErrorT VerifyGUIDs(Kxstrstream& report, int bIgnoreBallScrew, int,
                                                 int);
    [[nodiscard]] KxErrors::KxErrorT VerifyGUIDs(ConfirmErrorListenerC* const listener,
                                                 int bIgnoreBallScrew, int, int);

    // The one-line dump of the values the flags select
    // (KxControlObjectProviderC::SHUTTER, BALL_SCREW).
    std::ostream& FormatToBuffer(std::ostream& out, unsigned int flags) const;
    friend std::ostream& operator<<(std::ostream& os, const EngineCalibrationC& cal);
    friend KxLogStreamC& operator<<(KxLogStreamC& log, const EngineCalibrationC& cal);

    int bIsLoaded() const {
        return m_bLoaded;
    }
    int bIsSleepEnabled() const {
        return (m_SleepTimeHalfMinutes & 0x8000) ? 0 : 1;
    }
    unsigned GetSleepTimeMS() const {
        return (m_SleepTimeHalfMinutes & 0x7FFFu) * 30000u;
    }
    double GetMaxLaserPowerW() const {
        return static_cast<unsigned>(m_MaxLaserPower100UW) * 0.0001;
    }
    void SetConfirmErrorListener(ConfirmErrorListenerC* listener) {
        m_pConfirmErrorListener = listener;
    }
    int IsDefaultValues() const {
        return m_bIsDefaultValues;
    }
    void SetIgnoreNullDevices(int ignore) {
        m_bIgnoreNullDevices = ignore;
    }

    // Optional hardware this engine does not have.
    int IsAutoUnloaderFitted() const {
        return 0;
    }
    int IsPWSFitted() const {
        return 0;
    }
    int IsVacuumSequencerFitted() const {
        return 0;
    }
    int IsPowerMeterFitted() const {
        return 0;
    }
    int IsBridgeFitted() const {
        return 0;
    }
    unsigned GetBridgeComportID() const {
        return 0xFFFFFFFFu;
    }
    double GetEngineToBridgeDistanceMM() const {
        return -1.0;
    }
    double GetCrawlToPinchDistanceMM() const {
        return -1.0;
    }
    double GetRollerSpeedMMperSec() const {
        return -1.0;
    }
    double GetPlateInBridgeDelaySec() const {
        return -1.0;
    }
    int GetUseBridgeProtocol() const {
        return -1;
    }
    void EnableAutoUnloader(int) {}
    void EnablePWS(int) {}
    void EnableVacuumSequencer(int) {}
    void EnablePowerMeter(int) {}
    void SetBridgeComportID(unsigned) {}
    void SetEngineToBridgeDistanceMM(double) {}
    void SetCrawlToPinchDistanceMM(double) {}
    void SetRollerSpeedMMperSec(double) {}
    void SetPlateInBridgeDelaySec(double) {}
    void SetUseBridgeProtocol(int) {}

    // The fields an engineer edits, as stored (lengths in mm, angles in
    // degrees, the maximum laser power in units of 0.0001 W, the sleep word
    // with bits 0-14 in 30 s units and bit 15 set when sleep is disabled).
    double GetNominalDrumRadiusMM() const {
        return m_NominalDrumRadiusMM;
    }
    void SetNominalDrumRadiusMM(double mm) {
        m_NominalDrumRadiusMM = mm;
    }
    double GetMaxTravelMM() const {
        return m_MaxTravelMM;
    }
    void SetMaxTravelMM(double mm) {
        m_MaxTravelMM = mm;
    }
    double GetPlateInClampLengthMM() const {
        return m_PlateInClampLengthMM;
    }
    void SetPlateInClampLengthMM(double mm) {
        m_PlateInClampLengthMM = mm;
    }
    double GetRHSLimitToImageStartMM() const {
        return m_RHSLimitToImageStartMM;
    }
    void SetRHSLimitToImageStartMM(double mm) {
        m_RHSLimitToImageStartMM = mm;
    }
    double GetDrumStartAngle() const {
        return m_DrumStartAngle;
    }
    void SetDrumStartAngle(double degrees) {
        m_DrumStartAngle = degrees;
    }
    double GetBrightupAngle() const {
        return m_BrightupAngle;
    }
    void SetBrightupAngle(double degrees) {
        m_BrightupAngle = degrees;
    }
    // At most 32 characters are kept.
    const char* GetIdentity() const {
        return m_Identity;
    }
    void SetIdentity(const char* identity);
    double GetMinLaserPower() const {
        return m_MinLaserPower;
    }
    void SetMinLaserPower(double percent) {
        m_MinLaserPower = percent;
    }
    uint32_t GetMaxLaserPower100UW() const {
        return m_MaxLaserPower100UW;
    }
    void SetMaxLaserPower100UW(uint32_t units) {
        m_MaxLaserPower100UW = units;
    }
    uint16_t GetSleepTimeWord() const {
        return m_SleepTimeHalfMinutes;
    }
    void SetSleepTimeWord(uint16_t word) {
        m_SleepTimeHalfMinutes = word;
    }
    void SetVideoPrecompensation(uint16_t value) {
        m_LaserPreCompensation = value;
    }
    void SetVideoPixelBalance(uint16_t value) {
        m_LaserPixelBalance = value;
    }
    void SetVideoDiodeDischarge(uint16_t value) {
        m_LaserDiodeDischarge = value;
    }
    void SetIsDefaultValues(int isDefault) {
        m_bIsDefaultValues = isDefault;
    }
    // The bar side's record to change; 2006 for a side of 2 or more.
    [[nodiscard]] KxErrors::KxErrorT GetRegisterBarData(unsigned nBarSideID,
                                                        RegisterBarDataC*& out);

protected:
    // The base's slots: primary parameters with the header, device groups
    // apart.
    [[nodiscard]] KxErrors::KxErrorT SaveParameters() override;
    [[nodiscard]] KxErrors::KxErrorT LoadParameters() override;
    [[nodiscard]] KxErrors::KxErrorT SaveSecondaryParameters() override;
    [[nodiscard]] KxErrors::KxErrorT LoadSecondaryParameters() override;

    void SetDefaults();
    // Watts x 10,000, truncated. A negative, non-finite or too large power
    // has no value in the field's 100 uW units: the record keeps the power
    // it holds.
    void SetMaxLaserPowerW(double watts);
    void GetTiltTableParameters(double* dutyPercent, unsigned* timeOut, unsigned* nearlyUp,
                                unsigned* nearlyDown) const;
    void SetTiltTableParameters(double dutyPercent, unsigned timeOut, unsigned nearlyUp,
                                unsigned nearlyDown);

    KxErrors::KxErrorT SavePrimaryParameters();
    KxErrors::KxErrorT LoadPrimaryParameters();

    double m_NominalDrumRadiusMM;
    double m_MaxTravelMM;
    double m_PlateInClampLengthMM;
    double m_RHSLimitToImageStartMM;
    double m_DrumStartAngle;
    double m_BrightupAngle;
    char m_Identity[64];
    double m_MinLaserPower;
    uint32_t m_MaxLaserPower100UW;
    uint16_t m_SleepTimeHalfMinutes;
    uint16_t m_LaserPreCompensation;
    uint16_t m_LaserPixelBalance;
    uint16_t m_LaserDiodeDischarge;
    double m_FastImagebleDrumAngleDegrees;
    union {
        uint16_t m_Word;
    } u;
    double m_CrossBarMinOverTravel;
    double m_CrossBarMaxOverTravel;
    uint8_t m_PastStopDutyCycle;
    uint8_t m_PastStopTimeout;
    uint8_t m_NearlyUp;
    uint8_t m_NearlyDown;
    double m_BallScrewSwitchDistance;
    struct {
        uint8_t m_Byte;
    } m_BallScrewGPFlags;
    // Two further values of the record (476.78 and 607.28 by default): held
    // and copied; nothing stores, loads or prints them.
    double m_FurtherDouble0;
    double m_FurtherDouble1;
    BasicControlObjectC* m_pShutter;
    BasicControlObjectC* m_pBallScrew;
    int m_bLoaded;
    GuidC m_TiltTableGUID;
    GuidC m_CrossBarGUID;
    GuidC m_BallScrewGUID;
    RegisterBarDataC m_RegisterBars[2];
    int m_bIsDefaultValues;
    int m_bIgnoreNullDevices;

private:
    KxErrors::KxErrorT LoadParametersV2();
    KxErrors::KxErrorT LoadSaveRegisterBarParameters(int bSave);
    KxErrors::KxErrorT DoSaveRegisterBarParameters();
    KxErrors::KxErrorT DoLoadRegisterBarParameters();
    KxErrors::KxErrorT SaveRegisterBarOffset(unsigned bar);
    KxErrors::KxErrorT LoadRegisterBarOffset(unsigned bar);
    KxErrors::KxErrorT SaveRegisterBarFlags(unsigned bar);
    KxErrors::KxErrorT LoadRegisterBarFlags(unsigned bar);

    // Device groups. This engine has no cross bar, tilt table or drum frame
    // of its own: their group members do nothing and succeed.
    KxErrors::KxErrorT LoadSaveCrossBarParameters(int) {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT DoLoadCrossBarParameters() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT DoSaveCrossBarParameters() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadCrossBarAutoUnloadParams() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadCrossBarAutoUnloadParams2() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadCrossBarAutoUnloadProtocolGUID() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadCrossBarGPFlags() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadCrossBarSwitchDistance(int) {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT SaveCrossBarAutoUnloadParams() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT SaveCrossBarAutoUnloadProtocolGUID() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT SaveCrossBarGPFlags() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT SaveCrossBarSwitchDistance(int) {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadSaveTiltTableParameters(int) {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT DoLoadTiltTableParameters() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT DoSaveTiltTableParameters() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadDrumFrameGPFlags() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT SaveDrumFrameGPFlags() {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT LoadSaveBallScrewParameters(int bSave);
    KxErrors::KxErrorT DoLoadBallScrewParameters();
    KxErrors::KxErrorT DoSaveBallScrewParameters();
    // The ball-screw group's values, each in the board's EEPROM (bEEProm,
    // through m_BallScrewWindow) or in the text store.
    KxErrors::KxErrorT LoadBallScrewSwitchDistance(int bEEProm);
    KxErrors::KxErrorT SaveBallScrewSwitchDistance(int bEEProm);
    KxErrors::KxErrorT LoadBallScrewGUID();
    KxErrors::KxErrorT SaveBallScrewGUID();
    KxErrors::KxErrorT SaveBallScrewGPFlags();
    // Points the base's image fields at `address` of m_BallScrewWindow, with
    // room for `room` bytes.
    void AtBallScrewWindow(unsigned address, unsigned room);
    KxErrors::KxErrorT ReadBallScrewWindow(unsigned address, unsigned length);
    KxErrors::KxErrorT WriteBallScrewWindow(unsigned address, unsigned length);
    KxErrors::KxErrorT SaveCrossBarGUID();
    KxErrors::KxErrorT SaveTTParams();
    KxErrors::KxErrorT LoadTTParams();
    KxErrors::KxErrorT SaveTTGUID();
    KxErrors::KxErrorT LoadTTGUID();
    KxErrors::KxErrorT IgnoreShutter(int& bIgnore);
    KxErrors::KxErrorT IgnoreBallScrew(int& bIgnore);
    KxErrors::KxErrorT CheckIgnoreDevice(void* const device, const char* name, int& bIgnore);
    // Offers a failure of a group to the listener with the board's name.
    KxErrors::KxErrorT ConfirmFailure(BasicControlObjectC* device, KxErrors::KxErrorT code);

    // The local copy of the ball-screw board's window that the group works
    // on, with slack after its end so that the GUID's reserved size (20
    // bytes at 0xEE) stays inside it.
    unsigned char m_BallScrewWindow[kBallScrewWindowSize + 4] = {};

    void ToString(std::ostream& out, unsigned int flags) const;
};
