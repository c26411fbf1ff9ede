/*
 * Lets calibration code run against memory instead of hardware, with results a test can inspect or
 * force. A board owns its EEPROM and hands it out through conversion operators, so code given the
 * board reaches the byte vector that the test fills, damages or compares. The fakes count calls
 * and return codes held in public fields, which stay in force until the test changes them. The
 * record subclass reopens protected members with using-declarations, and a helper class reaches
 * into register bars through member pointers. The fixture points the registry at a temporary
 * folder before the test body runs.
 */
#pragma once
// Test doubles of the calibration tests: an EEPROM held in memory, a control
// object that carries one, a transport for it to stand on, a listener that
// records what it is asked, and a record whose stored fields tests can set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../../common/utils/tests/log_capture.h"
#include "../../../common/utils/tests/persist_temp.h"
#include "Buslink.h"
#include "EngineCalibration.h"
#include "idle_transport.h"

// An EEPROM of `size` bytes in memory. Accesses outside it answer 20506;
// each operation can be made to fail with a code of the test's choosing.
class MemoryEepromC final : public BasicEepromC {
public:
    MemoryEepromC(const char* name, uint32_t size, uint8_t fill = 0xFF)
        : BasicEepromC(name), bytes(size, fill) {}

    KxErrors::KxErrorT Read(uint32_t address, unsigned char* buffer, uint32_t length,
                            void*) override {
        // The count goes up before the checks, so refused and out-of-range reads are counted as
        // well.
        ++reads;
        // A forced code wins over the range check. The default e_NoError has to test as false
        // here, or no read would get as far as the copy.
        if (failRead) return failRead;
        if (!Inside(address, length)) return KxErrors::e_Memory_BadAddress;
        std::memcpy(buffer, bytes.data() + address, length);
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT Write(uint32_t address, const unsigned char* buffer, uint32_t length,
                             void*) override {
        ++writes;
        if (failWrite) return failWrite;
        // Both checks come before the copy, so a write that fails leaves the stored bytes as they
        // were.
        if (!Inside(address, length)) return KxErrors::e_Memory_BadAddress;
        std::memcpy(bytes.data() + address, buffer, length);
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT Verify(uint32_t address, const unsigned char* buffer, uint32_t length,
                              void*) override {
        ++verifies;
        if (failVerify) return failVerify;
        // A bad range and a difference in content give separate codes, so a test can tell which of
        // the two happened.
        if (!Inside(address, length)) return KxErrors::e_Memory_BadAddress;
        return std::memcmp(bytes.data() + address, buffer, length) == 0
                   ? KxErrors::e_NoError
                   : KxErrors::e_Memory_VerificationFailed;
    }
    uint32_t GetMaxTotalEepromSizeBytes() override { return static_cast<uint32_t>(bytes.size()); }

    // Compares the length with the room left instead of adding it to the address, so a large
    // address and length cannot wrap round and pass. With 256 bytes, address 250 takes a length of
    // 6 but not 7, and address 256 takes a length of 0.
    bool Inside(uint32_t address, uint32_t length) const {
        return address <= bytes.size() && length <= bytes.size() - address;
    }

    std::vector<unsigned char> bytes;
    KxErrors::KxErrorT failRead = KxErrors::e_NoError;
    KxErrors::KxErrorT failWrite = KxErrors::e_NoError;
    KxErrors::KxErrorT failVerify = KxErrors::e_NoError;
    int reads = 0;
    int writes = 0;
    int verifies = 0;
};

// A controller board with an EEPROM in memory; its software-version query
// answers `softwareVersion` (the "no software version" code by default).
class MemoryBoardC final : public BasicControlObjectC {
public:
    MemoryBoardC(IdleTransportC& transport, const char* name, const char* location,
                 uint32_t eepromSize)
        : BasicControlObjectC(transport, name, location), eeprom(name, eepromSize) {}

    KxErrors::KxErrorT Stop() override { return KxErrors::e_NoError; }
    int IsReady() const override { return 1; }
    KxErrors::KxErrorT GetStatus(unsigned long, void*) override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT GetStatusStr(void*, std::ostream&) override { return KxErrors::e_NoError; }
    // Stores one byte, 1, when the configured answer is e_NoError; with another answer the buffer
    // is left untouched. The query is counted either way.
    KxErrors::KxErrorT GetSoftwareVersion(unsigned char* buffer, void*, unsigned long) override {
        ++versionQueries;
        if (!softwareVersion) *buffer = 1;
        return softwareVersion;
    }
    // Both conversions expose the member itself, not a copy, so the board must outlive whatever
    // keeps the pointer or reference.
    operator BasicEepromC*() override { return &eeprom; }
    operator BasicEepromC&() override { return eeprom; }

    MemoryEepromC eeprom;
    KxErrors::KxErrorT softwareVersion = KxErrors::e_NoSoftwareVersion;
    int versionQueries = 0;
};

// Records every question and answers with the code the test sets.
class RecordingListenerC final : public CalibrationC::ConfirmErrorListenerC {
public:
    KxErrors::KxErrorT ConfirmDeviceError(const char* deviceName,
                                          KxErrors::KxErrorT error) override {
        // A std::string cannot be built from a null pointer, so a null name is recorded as a
        // visible text.
        devices.emplace_back(deviceName ? deviceName : "(null)");
        errors.push_back(error);
        return answer;
    }
    KxErrors::KxErrorT GUIDVerifyError(const char* deviceName, KxErrors::KxErrorT error) override {
        guidReports.emplace_back(deviceName ? deviceName : "(null)");
        // Both callbacks append to the same `errors` list, so its positions match those of
        // `devices` or `guidReports` only while a single kind of callback has been made.
        errors.push_back(error);
        return answer;
    }
    KxErrors::KxErrorT answer = KxErrors::e_NoError;
    std::vector<std::string> devices;
    std::vector<std::string> guidReports;
    std::vector<KxErrors::KxErrorT> errors;
};

// Reaches the protected members of a register bar.
class BarAccessC : public EngineCalibrationC::RegisterBarDataC {
public:
    using EngineCalibrationC::RegisterBarDataC::SetIsCalibrated;
    using EngineCalibrationC::RegisterBarDataC::SetIsCentred;
    // Naming the members through BarAccessC satisfies the protected access check, yet the
    // resulting pointers belong to the base class. They can therefore be applied to a plain bar
    // inside a record, which is not a BarAccessC object.
    static void Set(RegisterBarDataC& bar, double grip, double offset, uint8_t flags) {
        (bar.*(&BarAccessC::SetGripMM))(grip);
        (bar.*(&BarAccessC::SetOffsetMM))(offset);
        (bar.*(&BarAccessC::m_Flags)).m_Byte = flags;
    }
    static uint8_t Flags(const RegisterBarDataC& bar) {
        return (bar.*(&BarAccessC::m_Flags)).m_Byte;
    }
};

// The engine record with its stored fields opened to the tests.
class TestEngineCalibrationC : public EngineCalibrationC {
public:
    using EngineCalibrationC::EngineCalibrationC;
    using EngineCalibrationC::Load;
    using EngineCalibrationC::Save;
    // The base's image save into any EEPROM region.
    KxErrors::KxErrorT Save(BasicEepromC& eeprom, unsigned address, unsigned size, int noWrite) {
        // The qualified name selects the base's function. An unqualified call with these arguments
        // would choose this overload again and recurse without end.
        return CalibrationC::Save(eeprom, address, size, noWrite);
    }
    using EngineCalibrationC::bIsEEpromLoadSave;
    using EngineCalibrationC::GetMemParams;
    using EngineCalibrationC::GetName;
    using EngineCalibrationC::GetTiltTableParameters;
    using EngineCalibrationC::IsEEPromLoadSave;
    using EngineCalibrationC::IsToFile;
    using EngineCalibrationC::SetDefaults;
    using EngineCalibrationC::SetIsDefaultValues;
    using EngineCalibrationC::SetMaxLaserPowerW;
    using EngineCalibrationC::SetMemParams;
    using EngineCalibrationC::SetName;
    using EngineCalibrationC::SetTiltTableParameters;

    using EngineCalibrationC::m_BallScrewGPFlags;
    using EngineCalibrationC::m_BallScrewGUID;
    using EngineCalibrationC::m_BallScrewSwitchDistance;
    using EngineCalibrationC::m_bLoaded;
    using EngineCalibrationC::m_BrightupAngle;
    using EngineCalibrationC::m_ClassVersion;
    using EngineCalibrationC::m_CrossBarGUID;
    using EngineCalibrationC::m_DrumStartAngle;
    using EngineCalibrationC::m_FastImagebleDrumAngleDegrees;
    using EngineCalibrationC::m_FurtherDouble0;
    using EngineCalibrationC::m_FurtherDouble1;
    using EngineCalibrationC::m_Identity;
    using EngineCalibrationC::m_LaserDiodeDischarge;
    using EngineCalibrationC::m_LaserPixelBalance;
    using EngineCalibrationC::m_LaserPreCompensation;
    using EngineCalibrationC::m_LastModified;
    using EngineCalibrationC::m_MaxLaserPower100UW;
    using EngineCalibrationC::m_MaxTravelMM;
    using EngineCalibrationC::m_MinLaserPower;
    using EngineCalibrationC::m_NearlyDown;
    using EngineCalibrationC::m_NearlyUp;
    using EngineCalibrationC::m_NominalDrumRadiusMM;
    using EngineCalibrationC::m_PastStopDutyCycle;
    using EngineCalibrationC::m_PastStopTimeout;
    using EngineCalibrationC::m_PlateInClampLengthMM;
    using EngineCalibrationC::m_RegisterBars;
    using EngineCalibrationC::m_RHSLimitToImageStartMM;
    using EngineCalibrationC::m_SleepTimeHalfMinutes;
    using EngineCalibrationC::m_SubClassVersion;
    using EngineCalibrationC::m_TiltTableGUID;
    using EngineCalibrationC::u;

    // The index is used without a check of its own; a record has bars 0 and 1.
    void SetBar(unsigned bar, double grip, double offset, uint8_t flags) {
        BarAccessC::Set(m_RegisterBars[bar], grip, offset, flags);
    }
    uint8_t BarFlags(unsigned bar) const { return BarAccessC::Flags(m_RegisterBars[bar]); }
    static void SetCentred(RegisterBarDataC& bar, int on) {
        (bar.*(&BarAccessC::SetIsCentred))(on);
    }
    static void SetCalibrated(RegisterBarDataC& bar, int on) {
        (bar.*(&BarAccessC::SetIsCalibrated))(on);
    }
    void SetIdentity(const std::string& text) {
        // Clearing first removes the rest of a longer earlier text and leaves zeros after a short
        // one. At most 64 bytes are copied, so a text of that length gets no terminator from this
        // copy.
        std::memset(m_Identity, 0, sizeof(m_Identity));
        std::memcpy(m_Identity, text.data(), std::min<std::size_t>(text.size(), 64));
    }
    void SetLastModifiedTo(const SYSTEMTIME& time) { m_LastModified = time; }
};

// A GUID of the test's choosing, set.
inline GuidC MakeGuid(uint32_t data1) {
    GUID g{};
    g.Data1 = data1;
    g.Data2 = 0xBEEF;
    g.Data3 = 0x4A11;
    // Fills the tail with 0x10 to 0x17. Since everything but Data1 is constant, two of these GUIDs
    // are equal exactly when their `data1` arguments are.
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<uint8_t>(0x10 + i);
    return GuidC(g);
}

// The arguments run day, month, year and are all 16-bit integers, so a swapped pair still
// compiles. The weekday is not derived from the date; it stays zero from the initialisation.
inline SYSTEMTIME MakeTime(uint16_t day, uint16_t month, uint16_t year, uint16_t hour,
                           uint16_t minute, uint16_t second, uint16_t ms) {
    SYSTEMTIME t{};
    t.wDay = day;
    t.wMonth = month;
    t.wYear = year;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

// Each test gets its own registry folder and a quiet log that the test can
// read back.
class CalibrationTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PLATE_REGISTRY_DIR", tmp_.file("reg").c_str(), 1);
        // The level is static and outlives a test, so it is set again here in case an earlier test
        // lowered it.
        LogCapture::SetLevel(100);
    }
    // Runs before the fixture's members are destroyed, so the variable is gone before the folder
    // object it refers to.
    void TearDown() override { unsetenv("PLATE_REGISTRY_DIR"); }

    PersistTempFolder tmp_;
    LogCapture log_;
};
