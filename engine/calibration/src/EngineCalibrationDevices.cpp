// The device groups of the engine calibration (the secondary parameters) and
// the GUID checks made before an exposure.
//
// The ball-screw group lives in the ball-screw board's EEPROM when an image
// is the store and the board is attached: the record reads and writes only
// the ranges of its three values, through a local copy of the board's
// 256-byte window. While a value is moved, the base's image fields point at
// that value's place in the local copy, with room for the value's reserved
// size; the local copy has slack after its end so that the reserved size of
// the GUID (20 bytes at 0xEE) stays inside it.
#include <cstring>

#include "Buslink.h"
#include "CalibrationLog.h"
#include "EngineCalibration.h"
#include "LogMod.h"

using namespace KxErrors;

namespace {
// The answer of VerifyGUIDs() while m_bLoaded is 0.
constexpr KxErrorT kNotLoaded = KxErrorT(9305);

// A null device and a device without a name both give the fallback, so the result can be streamed
// as long as the fallback is not null.
const char* LocationOf(BasicControlObjectC* device, const char* fallback) {
    const char* name = device ? device->GetHardwareLocationName() : nullptr;
    return name ? name : fallback;
}

// Compares the plain GUID values only. Equality says nothing about validity, which is why
// VerifyGUIDs() tests IsValid() as well.
bool SameGuid(const GuidC& a, const GuidC& b) {
    const GUID x = a;
    const GUID y = b;
    return x == y;
}
} // namespace

// The listener has the last word: what it returns replaces the code, so it can turn a device
// failure into success. Without a listener the code passes through unchanged.
KxErrorT EngineCalibrationC::ConfirmFailure(BasicControlObjectC* device, KxErrorT code) {
    if (!m_pConfirmErrorListener) return code;
    // If both pointers are null they compare equal and the name is "Shutter"; with only the ball
    // screw null, it is "BallScrew".
    const char* fallback = device == m_pBallScrew && device != m_pShutter ? "BallScrew" : "Shutter";
    return m_pConfirmErrorListener->ConfirmDeviceError(LocationOf(device, fallback), code);
}

// Braced initialisers are evaluated left to right, so the order is cross bar, ball screw, tilt
// table.
KxErrorT EngineCalibrationC::SaveSecondaryParameters() {
    // Every group runs; the first failure is the result, so that a caller
    // never takes a save that left a group unsaved for a good one.
    const KxErrorT results[] = {LoadSaveCrossBarParameters(1), LoadSaveBallScrewParameters(1),
                                LoadSaveTiltTableParameters(1)};
    KxErrorT result = e_NoError;
    for (KxErrorT r : results)
        if (!result) result = r;
    // Logged after a failure too, so the entry shows the values the record held at that point.
    callog::Info([&](std::ostream& os) {
        os << "EngineCalibrationC::SaveSecondaryParameters(): " << *this;
    });
    return result;
}

// Runs all three groups like the save. After an error the record may hold fresh values from one
// group beside old values from another.
KxErrorT EngineCalibrationC::LoadSecondaryParameters() {
    const KxErrorT results[] = {LoadSaveCrossBarParameters(0), LoadSaveBallScrewParameters(0),
                                LoadSaveTiltTableParameters(0)};
    KxErrorT result = e_NoError;
    for (KxErrorT r : results)
        if (!result) result = r;
    callog::Info([&](std::ostream& os) {
        os << "EngineCalibrationC::LoadSecondaryParameters(): " << *this;
    });
    return result;
}

// Callers must look at both outputs. With a device present, or when no EEPROM image is in use,
// bIgnore is 0 and there is no error. A null device gives either a nonzero bIgnore without error,
// if m_bIgnoreNullDevices is set, or an error with bIgnore 0.
KxErrorT EngineCalibrationC::CheckIgnoreDevice(void* const device, const char* name, int& bIgnore) {
    bIgnore = 0;
    if (!IsEEPromLoadSave() || device) return e_NoError;
    bIgnore = m_bIgnoreNullDevices;
    if (bIgnore) {
        LogModNS::LogInfo("EngineCalibrationC::CheckIgnoreDevice()", "Ignoring Device", name);
        return e_NoError;
    }
    LogModNS::LogError("EngineCalibrationC::CheckIgnoreDevice()", name,
                       "The device is NULL and it should not be so!");
    return e_BadCommandLineArguments;
}

KxErrorT EngineCalibrationC::IgnoreShutter(int& bIgnore) {
    return CheckIgnoreDevice(m_pShutter, "Shutter", bIgnore);
}

KxErrorT EngineCalibrationC::IgnoreBallScrew(int& bIgnore) {
    return CheckIgnoreDevice(m_pBallScrew, "BallScrew", bIgnore);
}

// Wraps the load or save so that the steps inside may redirect the image fields. An ignored device
// counts as success and leaves everything untouched.
KxErrorT EngineCalibrationC::LoadSaveBallScrewParameters(int bSave) {
    int ignore = 0;
    KxErrorT r = IgnoreBallScrew(ignore);
    if (!r && ignore) return e_NoError;
    if (!r) {
        unsigned char* const mem = m_pMem;
        const uint32_t offset = m_nMemOffset;
        const uint32_t size = m_nMemSize;
        r = bSave ? DoSaveBallScrewParameters() : DoLoadBallScrewParameters();
        // Done on failure as well: otherwise the tilt-table group, which runs next, would work on
        // the ball-screw window instead of the record's image.
        SetMemParams(mem, offset, size);
    }
    // A missing device and a failed transfer both go through the listener, which may accept
    // either.
    return r ? ConfirmFailure(m_pBallScrew, r) : e_NoError;
}

// The offset restarts at 0 because the pointer already includes the address. Call this before each
// LoadParameter() or SaveParameter() meant for the board, with the value's reserved size as room.
void EngineCalibrationC::AtBallScrewWindow(unsigned address, unsigned room) {
    SetMemParams(m_BallScrewWindow + address, 0, room);
}

// A board address is also the index into the window, so the bytes land where AtBallScrewWindow()
// will point. m_pBallScrew must not be null.
KxErrorT EngineCalibrationC::ReadBallScrewWindow(unsigned address, unsigned length) {
    BasicEepromC& board = *m_pBallScrew;
    return board.Read(address, m_BallScrewWindow + address, length, nullptr);
}

// The bytes must already be in the window. A write counts as good only when Verify() accepts the
// same bytes; after a failed write it is skipped.
KxErrorT EngineCalibrationC::WriteBallScrewWindow(unsigned address, unsigned length) {
    BasicEepromC& board = *m_pBallScrew;
    KxErrorT code = board.Write(address, m_BallScrewWindow + address, length, nullptr);
    if (!code) code = board.Verify(address, m_BallScrewWindow + address, length, nullptr);
    return code;
}

KxErrorT EngineCalibrationC::DoLoadBallScrewParameters() {
    std::memset(m_BallScrewWindow, 0, sizeof(m_BallScrewWindow));
    LogModNS::LogInfo("EngineCalibrationC::DoLoadBallScrewParameters()", "called");
    // Both are needed for the board route: an image as the store and an attached board. Otherwise
    // the values come from the record's own store.
    const int eeprom = m_pMem && m_pBallScrew ? 1 : 0;
    KxErrorT r = e_NoError;
    if (eeprom) {
        unsigned char version = 0;
        // Only the status matters here; the version number is not used. e_NoSoftwareVersion is
        // tolerated, while other errors end the load before any value is read.
        r = m_pBallScrew->GetSoftwareVersion(&version, GetEventHandle(), kSoftwareVersionTimeOutMS);
        if (r && r != e_NoSoftwareVersion) return r;
    }
    if ((r = LoadBallScrewSwitchDistance(eeprom))) return r;
    // Older records than subclass 3 skip the GUID, and m_BallScrewGUID keeps its present value.
    if (eeprom && m_SubClassVersion >= 3 && (r = LoadBallScrewGUID())) return r;
    if (eeprom) {
        // On the board route the flags are read for every subclass version; in the record's own
        // store they are expected only from version 4 on.
        if ((r = ReadBallScrewWindow(kBallScrewGPFlagsAddress, 1))) return r;
        AtBallScrewWindow(kBallScrewGPFlagsAddress, 1);
        if ((r = LoadParameterU8("m_BallScrewGPFlags", m_BallScrewGPFlags.m_Byte, 1, 16))) return r;
    } else if (m_SubClassVersion >= 4) {
        if ((r = LoadParameterU8("m_BallScrewGPFlags", m_BallScrewGPFlags.m_Byte, 1, 16))) return r;
    }
    return e_NoError;
}

KxErrorT EngineCalibrationC::LoadBallScrewSwitchDistance(int bEEProm) {
    if (bEEProm) {
        KxErrorT r = ReadBallScrewWindow(kSwitchDistanceAddress, 2);
        if (r) return r;
        AtBallScrewWindow(kSwitchDistanceAddress, 2);
        uint16_t raw = 0;
        if ((r = LoadParameter("m_BallScrewSwitchDistance", raw, 2, 16))) return r;
        // The board holds a 16-bit count of 0.02 mm steps: 40000 reads as 800 mm, and the largest
        // count, 65535, as 1310.7 mm.
        m_BallScrewSwitchDistance = raw * 0.02;
        return e_NoError;
    }
    // An older record has no such value in its store; that is not an error, and the present
    // distance stays.
    if (m_SubClassVersion < 4) return e_NoError;
    return LoadParameter("m_BallScrewSwitchDistance", m_BallScrewSwitchDistance, 8, 16);
}

KxErrorT EngineCalibrationC::LoadBallScrewGUID() {
    const KxErrorT r = ReadBallScrewWindow(kBallScrewGUIDAddress, 16);
    if (r) return r;
    // Sixteen bytes were read, but LoadParameter() is asked for the reserved 20. From 0xEE these
    // end at 0x102, two bytes past the 256-byte window, and so need the slack.
    AtBallScrewWindow(kBallScrewGUIDAddress, 20);
    return LoadParameter("m_BallScrewGUID", m_BallScrewGUID, 20, 16);
}

// The GUID goes first and only to a board; distance and flags follow from subclass 4 on. The first
// failure ends the save, so values written before it stay on the board.
KxErrorT EngineCalibrationC::DoSaveBallScrewParameters() {
    std::memset(m_BallScrewWindow, 0, sizeof(m_BallScrewWindow));
    const int eeprom = m_pMem && m_pBallScrew ? 1 : 0;
    KxErrorT r = e_NoError;
    if (eeprom) {
        unsigned char version = 0;
        r = m_pBallScrew->GetSoftwareVersion(&version, GetEventHandle(), kSoftwareVersionTimeOutMS);
        if (r && r != e_NoSoftwareVersion) return r;
        if ((r = SaveBallScrewGUID())) return r;
    }
    if (m_SubClassVersion >= 4) {
        if ((r = SaveBallScrewSwitchDistance(eeprom))) return r;
        if ((r = SaveBallScrewGPFlags())) return r;
    }
    return e_NoError;
}

KxErrorT EngineCalibrationC::SaveBallScrewGUID() {
    // The board receives the record's own GUID, which is the match VerifyGUIDs() later looks for.
    // The member changes even if the write then fails.
    m_BallScrewGUID = m_GUID;
    AtBallScrewWindow(kBallScrewGUIDAddress, 20);
    const KxErrorT r = SaveParameter("m_BallScrewGUID", m_BallScrewGUID, 20, 6, 16);
    return r ? r : WriteBallScrewWindow(kBallScrewGUIDAddress, 16);
}

KxErrorT EngineCalibrationC::SaveBallScrewSwitchDistance(int bEEProm) {
    if (!bEEProm)
        return SaveParameter("m_BallScrewSwitchDistance", m_BallScrewSwitchDistance, 8, 6, 16);
    // Units of 0.02 mm; the low 16 bits of the truncated product. Mend: a
    // product that is NaN or beyond any 64-bit integer is stored as 0, as
    // its conversion to an integer would be undefined.
    const double product = m_BallScrewSwitchDistance * 50.0;
    const int64_t whole = product > -9e18 && product < 9e18 ? static_cast<int64_t>(product) : 0;
    // 800 mm gives 40000. Distances from 0 to 1310.7 mm fit; 1400 mm gives 70000, of which 4464 is
    // kept, read back as 89.28 mm.
    const uint16_t raw = static_cast<uint16_t>(whole);
    AtBallScrewWindow(kSwitchDistanceAddress, 2);
    const KxErrorT r = SaveParameter("m_BallScrewSwitchDistance", raw, 2, 6, 16);
    // SaveParameter() fills the window first; if it fails, nothing is sent to the board.
    return r ? r : WriteBallScrewWindow(kSwitchDistanceAddress, 2);
}

KxErrorT EngineCalibrationC::SaveBallScrewGPFlags() {
    // This test still holds after the earlier steps redirected m_pMem: they do so only on the
    // board route, and the window's address is not null.
    if (!(m_pMem && m_pBallScrew))
        return SaveParameterU8("m_BallScrewGPFlags", m_BallScrewGPFlags.m_Byte, 1, 6, 16);
    AtBallScrewWindow(kBallScrewGPFlagsAddress, 1);
    const KxErrorT r = SaveParameterU8("m_BallScrewGPFlags", m_BallScrewGPFlags.m_Byte, 1, 6, 16);
    return r ? r : WriteBallScrewWindow(kBallScrewGPFlagsAddress, 1);
}

// Members of the cross-bar and tilt-table groups that no group operation
// calls; kept for the record's users.
KxErrorT EngineCalibrationC::SaveCrossBarGUID() {
    return SaveParameter("m_CrossBarGUID", m_CrossBarGUID, 20, 6, 16);
}

// Records below subclass 3 succeed with nothing written. The names, sizes and order match
// LoadTTParams(), so change the two together.
KxErrorT EngineCalibrationC::SaveTTParams() {
    if (m_SubClassVersion < 3) return e_NoError;
    KxErrorT r = SaveParameterU8("m_PastStopDutyCycle", m_PastStopDutyCycle, 1, 6, 16);
    if (!r) r = SaveParameterU8("m_PastStopTimeout", m_PastStopTimeout, 1, 6, 16);
    if (!r) r = SaveParameterU8("m_NearlyUp", m_NearlyUp, 1, 6, 16);
    if (!r) r = SaveParameterU8("m_NearlyDown", m_NearlyDown, 1, 6, 16);
    return r;
}

// Stops at the first failure; values loaded before it stay in the record.
KxErrorT EngineCalibrationC::LoadTTParams() {
    if (m_SubClassVersion < 3) return e_NoError;
    KxErrorT r = LoadParameterU8("m_PastStopDutyCycle", m_PastStopDutyCycle, 1, 16);
    if (!r) r = LoadParameterU8("m_PastStopTimeout", m_PastStopTimeout, 1, 16);
    if (!r) r = LoadParameterU8("m_NearlyUp", m_NearlyUp, 1, 16);
    if (!r) r = LoadParameterU8("m_NearlyDown", m_NearlyDown, 1, 16);
    return r;
}

KxErrorT EngineCalibrationC::SaveTTGUID() {
    return SaveParameter("m_TiltTableGUID", m_TiltTableGUID, 20, 6, 16);
}

KxErrorT EngineCalibrationC::LoadTTGUID() {
    return LoadParameter("m_TiltTableGUID", m_TiltTableGUID, 20, 16);
}

// --- GUID checks -------------------------------------------------------------------

KxErrorT EngineCalibrationC::VerifyGUIDs(Kxstrstream& report, int bIgnoreBallScrew, int, int) {
    // Without a loaded record there is nothing to compare, and the report stays empty, without
    // even its terminator.
    if (!m_bLoaded) {
        callog::Error([](std::ostream& os) {
            os << "EngineCalibrationC::VerifyGUIDs(Kxstrstream): Called without calibration "
                  "loaded";
        });
        return kNotLoaded;
    }
    KxErrorT result = e_NoError;
    GuidC guid = m_GUID;
    // An invalid record GUID puts the shutter in the report but does not set the result; only the
    // ball-screw check below does.
    if (!m_GUID.IsValid()) report << LocationOf(m_pShutter, "Shutter") << ", ";
    if (!bIgnoreBallScrew) {
        // With no valid record GUID the ball screw's own becomes the reference. The comparison
        // then passes trivially, and only its validity decides.
        if (!guid.IsValid()) guid = m_BallScrewGUID;
        if (!(m_BallScrewGUID.IsValid() && SameGuid(m_BallScrewGUID, guid))) {
            report << LocationOf(m_pBallScrew, "BallScrew") << ", ";
            result = e_BallScrew_InvalidObject;
        }
    }
    // Adds a terminating NUL, so the text also reads correctly as a C string.
    report << std::ends;
    return result;
}

KxErrorT EngineCalibrationC::VerifyGUIDs(ConfirmErrorListenerC* const listener,
                                         int bIgnoreBallScrew, int a, int b) {
    Kxstrstream report;
    const KxErrorT result = VerifyGUIDs(report, bIgnoreBallScrew, a, b);
    // The warning is logged even when the check succeeded; the result is returned as it is.
    if (!listener) {
        LogModNS::LogWarning("EngineCalibrationC::VerifyGUIDs(ConfirmErrorListenerC):",
                             "No ConfirmErrorListenerC was supplied");
        return result;
    }
    // On success the listener is not called, so names already in the report are dropped.
    if (!result) return e_NoError;
    // Held in a local so that the pointer from c_str() stays valid during the listener's call.
    const std::string text = report.str();
    return listener->GUIDVerifyError(text.c_str(), result);
}
