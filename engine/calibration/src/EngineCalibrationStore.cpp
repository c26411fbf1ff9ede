// Storing and restoring the engine calibration: the primary parameters with
// their version gates, the register-bar block at the end of the image, the
// loads and saves of the engine and of files, change detection and archive
// names.
#include <cstring>
#include <iomanip>
#include <string>

#include "Buslink.h"
#include "CalibrationLog.h"
#include "EngineCalibration.h"

using namespace KxErrors;

namespace {
// ReloadIfChanged() returns this when the calibration loaded but its registry key could not be
// opened with code 2.
constexpr KxErrorT kUnmatchedGuid = KxErrorT(9308);

// What the engine load passes for a missing shutter: nothing is read from it.
class NoEepromC final : public BasicEepromC {
public:
    // Read, Write and Verify below fail with e_NoEeprom, so an access that reaches this device
    // ends in an error and its buffer is left as it was.
    NoEepromC() : BasicEepromC("Shutter") {}
    KxErrorT Read(uint32_t, unsigned char*, uint32_t, void*) override { return e_NoEeprom; }
    KxErrorT Write(uint32_t, const unsigned char*, uint32_t, void*) override { return e_NoEeprom; }
    KxErrorT Verify(uint32_t, const unsigned char*, uint32_t, void*) override { return e_NoEeprom; }
    uint32_t GetMaxTotalEepromSizeBytes() override { return 0; }
};

// Builds the parameter name that saving and loading share. The bar number joins the prefix without
// a separator, so bar 1 and "m_dGripMM" give "m_RegisterBars1.m_dGripMM". Changing the form here
// would leave values stored under the old names unmatched.
std::string BarName(unsigned bar, const char* field) {
    return "m_RegisterBars" + std::to_string(bar) + "." + field;
}
} // namespace

// --- primary parameters ----------------------------------------------------------

KxErrorT EngineCalibrationC::SaveParameters() {
    const KxErrorT result = SavePrimaryParameters();
    return result ? ConfirmFailure(m_pShutter, result) : e_NoError;
}

// Without a memory image the three part GUIDs are first set equal to m_GUID. With an image they
// keep what they held. This happens before the parameters are read, so it holds even if that read
// then fails.
KxErrorT EngineCalibrationC::LoadParameters() {
    if (!m_pMem) {
        m_TiltTableGUID = m_GUID;
        m_CrossBarGUID = m_GUID;
        m_BallScrewGUID = m_GUID;
    }
    const KxErrorT result = LoadPrimaryParameters();
    return result ? ConfirmFailure(m_pShutter, result) : e_NoError;
}

// Writes the values in a fixed order and stops at the first failure. When IgnoreShutter() sets its
// flag, nothing is written and its own result, a success at that point, is returned. The order and
// the version gates must stay in step with LoadPrimaryParameters() and LoadParametersV2().
KxErrorT EngineCalibrationC::SavePrimaryParameters() {
    int ignore = 0;
    KxErrorT r = IgnoreShutter(ignore);
    if (r || ignore) return r;
    // The gates add up: version 6 writes the values of versions 2, 3 and 6 but none of those of 7
    // or 8. A new value needs a new version and the same gate on the loading side.
    const unsigned v = m_SubClassVersion;
    if ((r = SaveParameter("m_NominalDrumRadiusMM", m_NominalDrumRadiusMM, 8, 8, 16))) return r;
    if ((r = SaveParameter("m_MaxTravelMM", m_MaxTravelMM, 8, 6, 16))) return r;
    if ((r = SaveParameter("m_PlateInClampLengthMM", m_PlateInClampLengthMM, 8, 6, 16))) return r;
    if ((r = SaveParameter("m_RHSLimitToImageStartMM", m_RHSLimitToImageStartMM, 8, 6, 16)))
        return r;
    // The drum start angle, like m_FastImagebleDrumAngleDegrees further down, is written with 14
    // where most values have 6, so a text form keeps more of its digits.
    if ((r = SaveParameter("m_DrumStartAngle", m_DrumStartAngle, 8, 14, 16))) return r;
    if ((r = SaveParameter("m_BrightupAngle", m_BrightupAngle, 8, 6, 16))) return r;
    if ((r = SaveParameter("m_Identity", m_Identity, 64, 6, 16))) return r;
    if (v >= 2) {
        if ((r = SaveParameter("m_MinLaserPower", m_MinLaserPower, 8, 6, 16))) return r;
        if ((r = SaveParameter("m_SleepTimeHalfMinutes", m_SleepTimeHalfMinutes, 2, 6, 16)))
            return r;
    }
    if (v >= 3 && (r = SaveParameter("m_GPFlags", u.m_Word, 2, 6, 16))) return r;
    if (v >= 6 && (r = SaveParameter("m_MaxLaserPower100UW", m_MaxLaserPower100UW, 4, 6, 16)))
        return r;
    if (v >= 7) {
        if ((r = SaveParameter("m_LaserPreCompensation", m_LaserPreCompensation, 2, 6, 16)))
            return r;
        if ((r = SaveParameter("m_LaserPixelBalance", m_LaserPixelBalance, 2, 6, 16))) return r;
        if ((r = SaveParameter("m_FastImagebleDrumAngleDegrees", m_FastImagebleDrumAngleDegrees, 8,
                               14, 16)))
            return r;
    }
    if (v >= 8 && (r = SaveParameter("m_LaserDiodeDischarge", m_LaserDiodeDischarge, 2, 6, 16)))
        return r;
    return LoadSaveRegisterBarParameters(1);
}

// Here a failure on any of the values up to m_MinLaserPower ends the load, and the register bars
// are then not read. The later values are left to LoadParametersV2(), whose failure is tolerated.
KxErrorT EngineCalibrationC::LoadPrimaryParameters() {
    int ignore = 0;
    KxErrorT r = IgnoreShutter(ignore);
    if (r || ignore) return r;
    if ((r = LoadParameter("m_NominalDrumRadiusMM", m_NominalDrumRadiusMM, 8, 16))) return r;
    if ((r = LoadParameter("m_MaxTravelMM", m_MaxTravelMM, 8, 16))) return r;
    if ((r = LoadParameter("m_PlateInClampLengthMM", m_PlateInClampLengthMM, 8, 16))) return r;
    if ((r = LoadParameter("m_RHSLimitToImageStartMM", m_RHSLimitToImageStartMM, 8, 16))) return r;
    if ((r = LoadParameter("m_DrumStartAngle", m_DrumStartAngle, 8, 16))) return r;
    if ((r = LoadParameter("m_BrightupAngle", m_BrightupAngle, 8, 16))) return r;
    if ((r = LoadParameter("m_Identity", m_Identity, 64, 16))) return r;
    if (m_SubClassVersion >= 2 && (r = LoadParameter("m_MinLaserPower", m_MinLaserPower, 8, 16)))
        return r;
    // Values added after the first version are read as far as they are
    // there; the register bars follow whatever they gave.
    (void)LoadParametersV2();
    return LoadSaveRegisterBarParameters(0);
}

// Stops at the first value that cannot be read, so the ones after it are not attempted and keep
// what they held. If version 7 data lacks m_LaserPixelBalance, m_LaserPreCompensation is already
// loaded while m_FastImagebleDrumAngleDegrees and m_LaserDiodeDischarge stay as they were.
KxErrorT EngineCalibrationC::LoadParametersV2() {
    const unsigned v = m_SubClassVersion;
    KxErrorT r = e_NoError;
    if (v >= 2 && (r = LoadParameter("m_SleepTimeHalfMinutes", m_SleepTimeHalfMinutes, 2, 16)))
        return r;
    if (v >= 3 && (r = LoadParameter("m_GPFlags", u.m_Word, 2, 16))) return r;
    if (v >= 6 && (r = LoadParameter("m_MaxLaserPower100UW", m_MaxLaserPower100UW, 4, 16)))
        return r;
    if (v >= 7) {
        if ((r = LoadParameter("m_LaserPreCompensation", m_LaserPreCompensation, 2, 16))) return r;
        if ((r = LoadParameter("m_LaserPixelBalance", m_LaserPixelBalance, 2, 16))) return r;
        if ((r = LoadParameter("m_FastImagebleDrumAngleDegrees", m_FastImagebleDrumAngleDegrees, 8,
                               16)))
            return r;
    }
    if (v >= 8 && (r = LoadParameter("m_LaserDiodeDischarge", m_LaserDiodeDischarge, 2, 16)))
        return r;
    return e_NoError;
}

// --- register bars ---------------------------------------------------------------

KxErrorT EngineCalibrationC::LoadSaveRegisterBarParameters(int bSave) {
    // Shared by saving and loading, so that both find the block at the same place and apply the
    // same overlap test.
    int ignore = 0;
    KxErrorT r = IgnoreShutter(ignore);
    if (r || ignore) return r;
    unsigned char* const mem = m_pMem;
    const uint32_t offset = m_nMemOffset;
    // The size is tested against the block before the subtraction because the numbers are
    // unsigned: 20 - 34 would wrap to a huge value and pass the offset test. With 256 bytes the
    // block starts at 222, so an offset of 200 is accepted and one of 230 is refused.
    const uint32_t size = m_nMemSize;
    // In an image the block is its last 34 bytes; it must not reach back
    // into the primary parameters (nor, in an image shorter than the block,
    // before the image's start).
    if (mem && (size < kRegisterBarBlockSize || size - kRegisterBarBlockSize < offset)) {
        callog::Error([](std::ostream& os) {
            os << "EngineCalibrationC::LoadSaveRegisterBarParameters(): Register bar data "
                  "overlaps primary parameters!";
        });
        r = e_UnknownError;
    } else {
        // Only an image needs the jump to the block. Without one the offset is left alone.
        if (mem) m_nMemOffset = size - kRegisterBarBlockSize;
        r = bSave ? DoSaveRegisterBarParameters() : DoLoadRegisterBarParameters();
    }
    // Puts back the image position on success and on failure, so the caller does not see the jump
    // to the end of the image.
    SetMemParams(mem, offset, size);
    return r ? ConfirmFailure(m_pShutter, r) : e_NoError;
}

// Bar 0 goes first, then bar 1, each as grip, offset and flags. That is 8 + 8 + 1 = 17 bytes a bar
// and 34 for the block. DoLoadRegisterBarParameters() must walk the same order, and a change in
// these sizes must be matched in kRegisterBarBlockSize.
KxErrorT EngineCalibrationC::DoSaveRegisterBarParameters() {
    KxErrorT r = e_NoError;
    for (unsigned bar = 0; bar < 2 && !r; ++bar)
        if (!(r = SaveRegisterBarOffset(bar))) r = SaveRegisterBarFlags(bar);
    return r;
}

// The first failure ends the loop, so a fault in bar 0 leaves bar 1 as it was.
KxErrorT EngineCalibrationC::DoLoadRegisterBarParameters() {
    KxErrorT r = e_NoError;
    for (unsigned bar = 0; bar < 2 && !r; ++bar)
        if (!(r = LoadRegisterBarOffset(bar))) r = LoadRegisterBarFlags(bar);
    return r;
}

KxErrorT EngineCalibrationC::SaveRegisterBarOffset(unsigned bar) {
    // The bars are byte-packed: their doubles are copied out, not referenced.
    const double grip = m_RegisterBars[bar].m_dGripMM;
    const double offset = m_RegisterBars[bar].m_dOffsetMM;
    KxErrorT r = SaveParameter(BarName(bar, "m_dGripMM").c_str(), grip, 8, 6, 16);
    if (!r) r = SaveParameter(BarName(bar, "m_dOffsetMM").c_str(), offset, 8, 6, 16);
    return r;
}

KxErrorT EngineCalibrationC::LoadRegisterBarOffset(unsigned bar) {
    // The locals start from the present values, so a read that fails without touching its argument
    // writes the old value back.
    double grip = m_RegisterBars[bar].m_dGripMM;
    double offset = m_RegisterBars[bar].m_dOffsetMM;
    KxErrorT r = LoadParameter(BarName(bar, "m_dGripMM").c_str(), grip, 8, 16);
    // Copied back before the result is tested. If the grip fails, the offset is not read at all.
    m_RegisterBars[bar].m_dGripMM = grip;
    if (r) return r;
    r = LoadParameter(BarName(bar, "m_dOffsetMM").c_str(), offset, 8, 16);
    m_RegisterBars[bar].m_dOffsetMM = offset;
    return r;
}

KxErrorT EngineCalibrationC::SaveRegisterBarFlags(unsigned bar) {
    const uint8_t flags = m_RegisterBars[bar].m_Flags.m_Byte;
    return SaveParameterU8(BarName(bar, "m_Flags.m_Byte").c_str(), flags, 1, 6, 16);
}

KxErrorT EngineCalibrationC::LoadRegisterBarFlags(unsigned bar) {
    // Goes through a local byte for the same reason as the doubles, and starts from the current
    // flags so that an untouched read changes nothing.
    uint8_t flags = m_RegisterBars[bar].m_Flags.m_Byte;
    const KxErrorT r = LoadParameterU8(BarName(bar, "m_Flags.m_Byte").c_str(), flags, 1, 16);
    m_RegisterBars[bar].m_Flags.m_Byte = flags;
    return r;
}

// --- loads and saves ---------------------------------------------------------------

KxErrorT EngineCalibrationC::Load(const char* const file) {
    // Cleared before the attempt and set only after success, so a failed load leaves the object
    // marked as not loaded even if it was loaded before. CreateNewArchiveName() relies on this
    // flag before it uses m_Identity.
    m_bLoaded = 0;
    KxErrorT result = e_NoError;
    if (file) {
        result = CalibrationC::Load(file);
    } else {
        // Stands in when there is no shutter, so that both cases go through the same base load. It
        // is static, so one object serves every call.
        static NoEepromC none;
        BasicEepromC& eeprom = m_pShutter ? static_cast<BasicEepromC&>(*m_pShutter) : none;
        result = CalibrationC::Load(eeprom, kEepromAddress, kEepromSize, m_pShutter ? 0 : 1);
    }
    if (!result) {
        m_bLoaded = 1;
        return result;
    }
    callog::Error([&](std::ostream& os) {
        os << "EngineCalibrationC::Load(void): failed to load calibration: " << *this;
    });
    return result;
}

KxErrorT EngineCalibrationC::Load(const unsigned char* image, unsigned offset, unsigned size) {
    m_bLoaded = 0;
    const KxErrorT result = CalibrationC::Load(image, offset, size);
    if (!result) {
        m_bLoaded = 1;
        return result;
    }
    callog::Error([&](std::ostream& os) {
        os << "EngineCalibrationC::Load(void): failed to load calibration: " << *this;
    });
    return result;
}

KxErrorT EngineCalibrationC::Save(const char* const file) {
    // Stamped before the destination is chosen, so the new time is already set when the values are
    // written.
    SetLastModified();
    if (file) return CalibrationC::Save(file);
    if (!m_pShutter) {
        callog::Error([](std::ostream& os) {
            os << "EngineCalibrationC::Save(): no shutter device to save the calibration to";
        });
        return e_BadCommandLineArguments;
    }
    BasicEepromC& eeprom = *m_pShutter;
    const KxErrorT result = CalibrationC::Save(eeprom, kEepromAddress, kEepromSize, 0);
    if (result) return result;
    // The registry is written only after the EEPROM save succeeded. A save to a file returns
    // earlier and leaves the registry alone.
    return SaveToRegistry();
}

KxErrorT EngineCalibrationC::ReloadIfChanged() {
    if (!IsChanged()) {
        callog::Warning([&](std::ostream& os) {
            os << "Calibration has not changed so not re-loading." << *this;
        });
        return e_NoError;
    }
    callog::Info([](std::ostream& os) { os << "Calibration has changed so re-loading..."; });
    // Defaults go in first, so a value that the new data does not carry, because of its version or
    // a tolerated failure, does not keep its old content.
    SetDefaults();
    KxErrorT result = Load(static_cast<const char*>(nullptr));
    if (!result) {
        // The key is opened only to learn whether it can be opened, and is closed at once.
        HKEY key = nullptr;
        result = OpenRegistryKey(&key, 0);
        if (!result) {
            (void)KxRegistryC::CloseKey(key, 0);
            return e_NoError;
        }
        // The mask drops the 0x20000000 bit, so both 2 and 0x20000002 become kUnmatchedGuid. Other
        // codes, and a failure of the load itself, are returned unchanged.
        if ((static_cast<uint32_t>(result) & ~0x20000000u) == 2) result = kUnmatchedGuid;
    }
    callog::Warning([&](std::ostream& os) {
        os << "EngineCalibrationC::ReloadIfChanged(): returning :" << KxErrToStr(result);
    });
    return result;
}

// --- archive names -----------------------------------------------------------------

KxErrorT EngineCalibrationC::CreateNewArchiveName(EngineCalibrationC& cal, const char* pszVersion,
                                                  const char* pszRoot, std::ostream& out) {
    if (!pszVersion || !pszRoot) {
        callog::Error([&](std::ostream& os) {
            os << (pszVersion ? "EngineCalibrationC::CreateNewArchiveName(): NULL == pszRoot, "
                                "returning: "
                              : "EngineCalibrationC::CreateNewArchiveName(): NULL == "
                                "pszVersion, returning: ")
               << KxErrToStr(e_BadCommandLineArguments);
        });
        return e_BadCommandLineArguments;
    }
    // The identity may fill its array without a terminating zero, so its length is bounded by the
    // array size. An unloaded calibration or an empty identity gives "Unknown".
    if (cal.m_bLoaded && cal.m_Identity[0])
        out.write(cal.m_Identity,
                  static_cast<std::streamsize>(strnlen(cal.m_Identity, sizeof(cal.m_Identity))));
    else
        out << "Unknown";
    const std::string root(pszRoot);
    // Only the last dot separates the extension: "a.b.dat" splits into "a.b" and "dat". Without a
    // dot, substr() takes the whole root and the extension becomes "txt".
    const std::size_t dot = root.rfind('.');
    out << "_" << root.substr(0, dot);
    std::string version(pszVersion);
    // Dots in the version become underscores, so they cannot be taken for the start of the
    // extension.
    for (char& c : version)
        if (c == '.') c = '_';
    out << "_" << version;
    const SYSTEMTIME now = GetLocalTime();
    // The width holds for one output only and is therefore set again for the month. Identity
    // "A12", root "cal.dat", version "1.2" and 5 March 2024 give "A12_cal_1_2_05032024.dat".
    out << "_" << std::setfill('0') << std::dec << std::setw(2) << now.wDay << std::setw(2)
        << now.wMonth << now.wYear;
    out << "." << (dot == std::string::npos ? std::string("txt") : root.substr(dot + 1))
        << std::ends;
    return e_NoError;
}

KxErrorT EngineCalibrationC::CreateNewArchiveName(EngineCalibrationC& cal, const char* pszVersion,
                                                  std::ostream& out) {
    // This root has no dot, so the name ends in ".txt".
    return CreateNewArchiveName(cal, pszVersion, "enginecal", out);
}
