/*
 * Builds the control file for one exposure by copying a template and then setting individual keys
 * in the copy from an ExposeInfoC. Save() fixes the target path in m_ControlFile, makes the copy
 * and hands over to WriteExposeInfo(). From there each value passes through helpers that pick the
 * section and turn it into text, and ends in WriteKey(), the one place that touches the profile
 * file. Since WriteKey() relies on m_ControlFile, Save() has to come before any key write. A key
 * that is not written keeps whatever the template holds.
 */
#include "KxImagerControl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "KxModulePaths.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/profile.h"

using KxErrors::KxErrorT;

namespace {
// These strings are passed on as section names, so their spelling decides where in the control
// file a key lands.
constexpr const char* kLayout = "ZadLayout";
constexpr const char* kEngine = "VeDAvozur";
constexpr const char* kMargins = "Margins";
constexpr const char* kDebug = "Debug";
} // namespace

ICFC::ICFC(const char* templatePath) : m_TemplateFile(templatePath) {}

ICFC::~ICFC() = default;

// Cuts the path at its last dot and appends the new extension, so "job.txt" with "icf" gives
// "job.icf", and a name without a dot just gains one. A null path gives an empty string; a null
// extension leaves the name ending in a dot.
KxCString ICFC::ReplaceExtension(const char* path, const char* extension) {
    if (!path) return KxCString();
    std::string p = path;
    if (const std::size_t dot = p.rfind('.'); dot != std::string::npos) p.erase(dot);
    p += '.';
    p += extension ? extension : "";
    return KxCString(p.c_str());
}

KxErrorT ICFC::Save(const char* path, const ExposeInfoC& info) {
    m_ControlFile = ReplaceExtension(path, "icf");
    // Checked first so that a missing template returns its own error code instead of the operating
    // system's code for a failed open.
    if (!CKxAppUtils::FileExists(m_TemplateFile)) {
        m_Log.Format(0, 1, "CICF::Save: ERROR: could not find: %s\r\n",
                     static_cast<const char*>(m_TemplateFile));
        return KxErrors::e_UnableToFindFile;
    }
    // Binary mode copies the bytes unchanged, including CR LF line ends.
    std::ifstream in(static_cast<const char*>(m_TemplateFile), std::ios::binary);
    std::string content;
    uint32_t error = in.is_open() ? 0u : plat::from_errno(errno);
    if (error == 0) {
        // Mend: the template is read in pieces, and a read that fails is a
        // failed copy. Read through a stream iterator, a template that opens
        // but cannot be read (a folder) threw and ended the program.
        char chunk[8192];
        // The last, short piece makes read() fail although it delivered bytes, hence the gcount()
        // test. A template of 10000 bytes arrives as 8192, then 1808, then 0, which ends the loop.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
            content.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Only bad() marks a real read error here; fail() is also set by reaching the end
        // normally.
        if (in.bad()) error = plat::kErrReadFault;
    }
    // Runs only once the whole template is in memory, so a failed read never puts partial content
    // in the control file.
    if (error == 0) error = plat::replace_file_contents(std::string(m_ControlFile), content);
    if (error != 0) {
        m_Log.Format(0, 1, "CICF::Save: ERROR: Failed to copy %s to %s\r\n",
                     static_cast<const char*>(m_TemplateFile),
                     static_cast<const char*>(m_ControlFile));
        return KxErrors::KxOSErrorCode(error);
    }
    // A read-only template gives a copy the client can write.
    chmod(m_ControlFile, S_IRUSR | S_IWUSR);
    // The keys go in last, because the copy replaces the file's contents and would wipe out
    // earlier writes.
    return WriteExposeInfo(info);
}

// Takes key, value, section, while WriteDouble() and WriteLong() take the section first. All are
// plain strings, so the compiler will not catch a swapped order.
KxErrorT ICFC::WriteKey(const char* key, const char* value, const char* section) {
    if (plat::write_private_profile_string(section, key, value, m_ControlFile))
        return KxErrors::e_NoError;
    const KxErrorT code = KxErrors::KxOSErrorCode(plat::last_error());
    if (code == KxErrors::e_NoError) return code;
    // A null value is logged as empty text, since %s must not be given a null pointer.
    m_Log.Format(0, 1,
                 "ICFC::WriteKey: ERROR: failed writing section [%s] key %s = %s in %s, %s\r\n",
                 section, key, value ? value : "", static_cast<const char*>(m_ControlFile),
                 KxErrToStr(code));
    return code;
}

KxErrorT ICFC::WriteDouble(const char* section, const char* key, double value) {
    // Mend: the buffer holds the longest "%#0.2f" text of a double (309
    // digits, sign, point and two decimals); a shorter one wrote large
    // values cut short, and reported the write as done.
    char text[320];
    // Always two decimals, rounded: 1.5 becomes "1.50" and 0.126 becomes "0.13".
    std::snprintf(text, sizeof text, "%#0.2f", value);
    return WriteKey(key, text, section);
}

KxErrorT ICFC::WriteLong(const char* section, const char* key, long value) {
    // Room enough for a 64-bit long, which needs at most 20 characters plus the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%ld", value);
    return WriteKey(key, text, section);
}

KxErrorT ICFC::WriteLayoutDouble(const char* key, double value) {
    return WriteDouble(kLayout, key, value);
}
KxErrorT ICFC::WriteLayoutLong(const char* key, long value) {
    return WriteLong(kLayout, key, value);
}
// Any non-zero flag is stored as 1, so -1 and 5 both read back as 1.
KxErrorT ICFC::WriteLayoutFlag(const char* key, int flag) {
    return WriteLong(kLayout, key, flag ? 1 : 0);
}
KxErrorT ICFC::WriteEngineDouble(const char* key, double value) {
    return WriteDouble(kEngine, key, value);
}
KxErrorT ICFC::WriteEngineLong(const char* key, long value) {
    return WriteLong(kEngine, key, value);
}
KxErrorT ICFC::WriteEngineFlag(const char* key, int flag) {
    return WriteLong(kEngine, key, flag ? 1 : 0);
}
KxErrorT ICFC::WriteEngineKey(const char* key, const char* value) {
    return WriteKey(key, value, kEngine);
}
KxErrorT ICFC::WriteMarginsFlag(const char* key, int flag) {
    return WriteLong(kMargins, key, flag ? 1 : 0);
}
KxErrorT ICFC::WriteMarginsKey(const char* key, const char* value) {
    return WriteKey(key, value, kMargins);
}

// Returns the first error met. Keys written before it stay in the file; StartExpose() deletes the
// file when Save() fails.
KxErrorT ICFC::WriteExposeInfo(const ExposeInfoC& i) {
    KxErrorT r = KxErrors::e_NoError;
    // Each write runs only while the ones before it succeeded.
    auto step = [&r](auto&& write) {
        if (r == KxErrors::e_NoError) r = write();
    };
    // Without a calibration name the template's loadcal entry is left as it is.
    if (i.m_pCalibrationName)
        step([&] { return WriteKey("loadcal", i.m_pCalibrationName, kLayout); });
    step([&] { return WriteLayoutDouble("rotate", i.m_Rotation); });
    step([&] { return WriteLayoutDouble("laserpower", i.m_LaserPower); });
    step([&] { return WriteLayoutFlag("NoNewPlate", i.m_bNoNewPlate); });
    step([&] { return WriteKey("plate", i.m_bNegativePlate ? "neg" : "pos", kLayout); });
    step([&] { return WriteLayoutDouble("platesizeF", i.m_PlateSizeF); });
    step([&] { return WriteLayoutDouble("platesizeS", i.m_PlateSizeS); });
    step([&] { return WriteLayoutDouble("platethickness", i.m_PlateThickness); });
    step([&] { return WriteLayoutDouble("exposeStartF", i.m_ExposeStartF); });
    step([&] { return WriteLayoutDouble("exposeStartS", i.m_ExposeStartS); });
    step([&] { return WriteLayoutDouble("exposeEndF", i.m_ExposeEndF); });
    step([&] { return WriteLayoutDouble("exposeEndS", i.m_ExposeEndS); });
    step([&] { return WriteLayoutDouble("windowStartF", i.m_WindowStartF); });
    step([&] { return WriteLayoutDouble("windowStartS", i.m_WindowStartS); });
    step([&] { return WriteLayoutDouble("windowEndF", i.m_WindowEndF); });
    step([&] { return WriteLayoutDouble("windowEndS", i.m_WindowEndS); });
    // Vertical letter first, then horizontal: top and left give "tl", neither gives "br".
    const char align[3] = {i.m_bAlignTop ? 't' : 'b', i.m_bAlignLeft ? 'l' : 'r', 0};
    step([&] { return WriteKey("align", align, kLayout); });
    // Gives "h", "v" or "hv". With both flags off the key is not written, so a template's own
    // autocentre stays in force.
    if (i.m_bCentreHorizontally || i.m_bCentreVertically) {
        std::string centre;
        if (i.m_bCentreHorizontally) centre += 'h';
        if (i.m_bCentreVertically) centre += 'v';
        step([&] { return WriteKey("autocentre", centre.c_str(), kLayout); });
    }
    step([&] { return WriteLayoutFlag("NoFlyBack", i.m_bNoFlyBack); });
    step([&] { return WriteLayoutFlag("TrueRightMargin", i.m_bTrueRightMargin); });
    step([&] { return WriteEngineFlag("NoLoadPlate", i.m_bNoLoadPlate); });
    step([&] { return WriteEngineFlag("NoUnloadPlate", i.m_bNoUnloadPlate); });
    step([&] { return WriteEngineDouble("ExtraScrubDistance", i.m_ExtraScrubDistance); });
    // -1 means keep the template's debug level; any other value, 0 included, is written.
    if (i.m_DebugLevel != -1) step([&] { return WriteLong(kDebug, "DebugLevel", i.m_DebugLevel); });
    step([&] { return WriteEngineFlag("QuietSpinner", i.m_bQuietSpinner); });
    step([&] { return WriteEngineFlag("IgnoreUserPlateLoad", i.m_bIgnoreUserPlateLoad); });
    step([&] { return WriteEngineFlag("NoPws", i.m_bNoPws); });
    step([&] { return WriteEngineFlag("NoRoller", i.m_bNoRoller); });
    step([&] { return WriteEngineFlag("NoVacuumSequencer", i.m_bNoVacuumSequencer); });
    // This flag goes to the margins section, while ForceMarginColour just below goes to the engine
    // section.
    step([&] { return WriteMarginsFlag("Colour", i.m_bMarginColour); });
    step([&] { return WriteEngineFlag("ForceMarginColour", i.m_bForceMarginColour); });
    step([&] { return WriteEngineFlag("InvertImage", i.m_bInvertImage); });
    step([&] { return WriteEngineFlag("IgnoreUnknownLimits", i.m_bIgnoreUnknownLimits); });
    step([&] { return WriteEngineFlag("IgnoreSizeChecking", i.m_bIgnoreSizeChecking); });
    step([&] {
        return WriteEngineFlag("IgnoreSpuriousExposeErrors", i.m_bIgnoreSpuriousExposeErrors);
    });
    step([&] { return WriteEngineFlag("NoRecoverEngine", i.m_bNoRecoverEngine); });
    step([&] { return WriteEngineFlag("IgnoreClamp", i.m_bIgnoreClamp); });
    step([&] { return WriteEngineFlag("NoAutoUnloader", i.m_bNoAutoUnloader); });
    step([&] { return WriteEngineFlag("NoBridge", i.m_bNoBridge); });
    step([&] { return WriteEngineFlag("AlwaysCycleVacSequencer", i.m_bAlwaysCycleVacSequencer); });
    step([&] { return WriteEngineFlag("AlwaysCycleClamp", i.m_bAlwaysCycleClamp); });
    return r;
}
