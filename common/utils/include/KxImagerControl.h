#pragma once
// ICFC: writes the control file of one plate job for the plate imager. The
// control file is a copy of the template control file that the imager was
// started with, with the job's own keys written into it ("[section]" and
// "key=value" lines); every other key of the template stays as it was.
//
// Sections and value formats:
//   "ZadLayout"  plate and layout      reals "%#0.2f" (210 -> 210.00)
//   "VeDAvozur"  engine options        flags "0" / "1"
//   "Margins"    margin colour         integers "%ld"
//   "Debug"      imager debug level    texts unchanged
// No units are converted: lengths go in as the caller gives them (mm).
#include <cstdint>

#include "KxCString.h"
#include "KxErrors.h"
#include "KxLogStream.h"

class ICFC {
public:
    // The exposure settings of one job, filled by the caller. F is the
    // fast-scan direction, S the slow-scan direction; flags are ints.
    class ExposeInfoC {
    public:
        const char* m_pImagePath = nullptr;       // the job's 1-bit image (job file)
        uint32_t m_JobId = 0;                     // job file and job message
        const char* m_pCalibrationName = nullptr; // "loadcal"; none when null
        int32_t m_nCallerValue = 0;               // not read here
        double m_ExposeStartF = 0, m_ExposeEndF = 0, m_ExposeStartS = 0, m_ExposeEndS = 0;
        double m_WindowStartF = 0, m_WindowEndF = 0, m_WindowStartS = 0, m_WindowEndS = 0;
        double m_OtherStartF = 0, m_OtherEndF = 0, m_OtherStartS = 0,
               m_OtherEndS = 0; // not read here
        int m_bNoNewPlate = 0;
        int m_bNegativePlate = 0; // 0 positive
        double m_PlateSizeF = 0, m_PlateSizeS = 0;
        double m_PlateThickness = 0;
        double m_ExtraScrubDistance = 0;
        double m_Rotation = 0;
        double m_LaserPower = 0;
        int m_bAlignTop = 0;  // 0 bottom
        int m_bAlignLeft = 0; // 0 right
        int m_bCentreHorizontally = 0;
        int m_bCentreVertically = 0;
        int m_bNoLoadPlate = 0, m_bNoUnloadPlate = 0, m_bNoFlyBack = 0, m_bTrueRightMargin = 0;
        int m_DebugLevel = -1; // -1 leaves the template's value
        int m_bQuietSpinner = 0, m_bIgnoreUserPlateLoad = 0, m_bNoPws = 0, m_bNoRoller = 0,
            m_bNoVacuumSequencer = 0;
        int m_bForceMarginColour = 0, m_bInvertImage = 0, m_bMarginColour = 0;
        int m_bIgnoreUnknownLimits = 0, m_bIgnoreSizeChecking = 0,
            m_bIgnoreSpuriousExposeErrors = 0, m_bNoRecoverEngine = 0, m_bIgnoreClamp = 0,
            m_bNoAutoUnloader = 0, m_bNoBridge = 0, m_bAlwaysCycleVacSequencer = 0;
        int m_bAlwaysCycleClamp = 0;
    };

    explicit ICFC(const char* templatePath);
    ~ICFC();
    ICFC(const ICFC&) = delete;
    ICFC& operator=(const ICFC&) = delete;

    // Makes the control file at `path` (its extension replaced by "icf")
    // from the template and writes the job's keys. 1014 when the template is
    // missing; the copy's failure as a system error.
    KxErrors::KxErrorT Save(const char* path, const ExposeInfoC& info);
    // Writes the job's keys into the current control file; the first failed
    // write ends it.
    virtual KxErrors::KxErrorT WriteExposeInfo(const ExposeInfoC& info);
    KxErrors::KxErrorT WriteKey(const char* key, const char* value, const char* section);

    KxErrors::KxErrorT WriteLayoutDouble(const char* key, double value);
    KxErrors::KxErrorT WriteLayoutLong(const char* key, long value);
    KxErrors::KxErrorT WriteLayoutFlag(const char* key, int flag);
    KxErrors::KxErrorT WriteEngineDouble(const char* key, double value);
    KxErrors::KxErrorT WriteEngineLong(const char* key, long value);
    KxErrors::KxErrorT WriteEngineFlag(const char* key, int flag);
    KxErrors::KxErrorT WriteEngineKey(const char* key, const char* value);
    KxErrors::KxErrorT WriteMarginsFlag(const char* key, int flag);
    KxErrors::KxErrorT WriteMarginsKey(const char* key, const char* value);

    // The path cut before its last "." (anywhere in it) with "." and the
    // extension added; empty for a null path.
    static KxCString ReplaceExtension(const char* path, const char* extension);

    const KxCString& GetControlFile() const { return m_ControlFile; }

private:
    KxErrors::KxErrorT WriteDouble(const char* section, const char* key, double value);
    KxErrors::KxErrorT WriteLong(const char* section, const char* key, long value);

    KxLogStreamC m_Log;
    KxCString m_ControlFile;
    KxCString m_TemplateFile;
};
