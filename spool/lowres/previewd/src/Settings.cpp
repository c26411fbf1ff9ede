// Start-up of the daemon: settings, command line, keyword file, plotter.cfg
// keys and the version text.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Daemon.h"
#include "KxErrors.h"
#include "Log.h"
#include "PersonalityPrefs.h"
#include "lowres/InkDuct.h"
#include "lowres/LowRes.h"
#include "lowres/LrgLog.h"
#include "platform/clock.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/version.h"

namespace previewd {

// The settings are plain globals that the rest of the daemon reads directly. main fills them in a
// fixed order: process_args, then configure_rip, then read_ini_file, and rip_dir completes the
// tree paths on each pass. Their starting values are repeated in ResetSettings, so a changed
// default must be changed in both places.
std::string psbitmapsdir;
std::string view_path;
std::string proof_path;
std::string mr_ink_duct_path;
// Holds the kinds asked for at start-up. makefifo copies it to conf_low_types before each
// directory entry, because the due test and the engine clear bits in that copy.
int32_t master_conf_low_types = LowResNS::kLowTypeTIFF;
float view_res = 72.0f;
// Set by -vres so that configure_rip does not read VIEWRES over the command line's value.
bool bViewResSet = false;
int32_t view_method = 1;
int32_t proof_res = 0;
int32_t proof_method = 1;
// This value survives configure_rip only when MR_ID_RES is present but not a number. A missing key
// reads as "0", which turns the ink-duct copies off.
float manr_ink_duct_res = 10.16f;
int32_t manr_ink_duct_method = 1;
// In seconds; found_new_file multiplies it by 10000000 to add it to a file time, and a negative
// value is allowed.
int32_t lowrestime = 40;
int32_t conf_age_limit = 1;
double scan_sleep = 10.0;
std::vector<std::string> szFileTypes;
std::vector<std::string> szIgnoreFolders;

void Log(const char* format, ...) {
    // A longer message is cut to 4095 characters plus the terminator.
    char line[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    LowResNS::logmess(line);
}

std::string ErrorText(uint32_t error) {
    const long value = static_cast<long>(error);
    const char* text = KxGetLastErrorMsg(&value);
    // A std::string must not be built from a null pointer, so an error without a text gives an
    // empty one.
    return text ? text : "";
}

void ResetSettings() {
    psbitmapsdir.clear();
    view_path.clear();
    proof_path.clear();
    mr_ink_duct_path.clear();
    master_conf_low_types = LowResNS::kLowTypeTIFF;
    // The quality lives in the LowResNS library but is a setting of the daemon, so it is reset
    // here with the others.
    LowResNS::conf_low_quality = 5;
    view_res = 72.0f;
    bViewResSet = false;
    view_method = 1;
    proof_res = 0;
    proof_method = 1;
    manr_ink_duct_res = 10.16f;
    manr_ink_duct_method = 1;
    lowrestime = 40;
    conf_age_limit = 1;
    scan_sleep = 10.0;
    szFileTypes.clear();
    szIgnoreFolders.clear();
}

// ---- command line ------------------------------------------------------------------

void LogUsage() {
    static const char* const kLines[] = {
        "PREVIEWD: Low Res Generator Daemon",
        "",
        "Usage: [-src <srcpath>] [-dest <destpath>] [-vres N] [ [=jpeg | +jpeg] [-jq N] ]",
        "       -src <srcpath>   - source directory to scan for images to process",
        "       -dest <destpath> - destination directory to scan for images to process",
        "       -vres resDpi     - Target resolution",
        "       =jpeg            - Create JPEG lowres files only",
        "       +jpeg            - Create JPEG and TIFF lowres files",
        "       -jq quality      - JPEG compression quality (valid for jpeg lowres only",
    };
    for (const char* line : kLines)
        LowResNS::logmess(line);
}

// Applies the options from left to right, ignoring case. The first argument it does not know logs
// the usage and returns false, upon which main ends; options before it have already been stored.
bool process_args(const std::vector<std::string>& args) {
    auto is = [](const std::string& arg, const char* option) {
        return strcasecmp(arg.c_str(), option) == 0;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option that needs a value but stands last is a usage error.
        const bool hasValue = i + 1 < args.size();
        if (is(arg, "-src") && hasValue) {
            psbitmapsdir = args[++i];
        } else if (is(arg, "-dest") && hasValue) {
            view_path = args[++i];
        } else if (is(arg, "-vres") && hasValue) {
            // atoi drops a fraction and gives 0 for text that is no number; at 0 makefifo makes no
            // view copies.
            view_res = static_cast<float>(std::atoi(args[++i].c_str()));
            bViewResSet = true;
        } else if (is(arg, "=jpeg")) {
            // Replaces the mask, while "+jpeg" adds to it. So "=jpeg +jpeg" still means JPEG only,
            // and "+jpeg" alone means TIFF and JPEG.
            master_conf_low_types = LowResNS::kLowTypeJPEG;
        } else if (is(arg, "+jpeg")) {
            master_conf_low_types |= LowResNS::kLowTypeJPEG;
        } else if (is(arg, "-jq") && hasValue) {
            LowResNS::conf_low_quality = std::atoi(args[++i].c_str());
        } else {
            LogUsage();
            return false;
        }
    }
    return true;
}

// ---- keyword file ------------------------------------------------------------------

namespace {

enum : uint32_t { kRem = 1, kType = 2, kOrphanage = 3, kIgnoreFolder = 4, kSleep = 5 };

// The table is passed without a count, so the empty entry marks its end and must stay last. The
// ids come back as the third argument of tagsPrefsProc; "rem" has no case there, so its line is
// ignored.
const PREFS_KEY_ST typeTags[] = {{"rem", kRem},
                                 {"type", kType},
                                 {"orphanage", kOrphanage},
                                 {"ignore_folder", kIgnoreFolder},
                                 {"sleep_between_scans", kSleep},
                                 {"", 0}};

// Each byte goes through unsigned char because tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The rest of a keyword line: leading white space skipped and the line end
// dropped; trailing blanks belong to the value.
std::string ValueText(const char* value) {
    std::string text(value ? value : "");
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    // When only the line end is left, as in "\r\n", start is 0 and end is npos. The length npos -
    // 0 + 1 then wraps to 0, and the result is empty.
    const std::size_t end = text.find_last_not_of("\r\n");
    return text.substr(start, end - start + 1);
}

// Called by the reader for a keyword line, with the id from typeTags. It stores straight into the
// globals, and a value that does not parse leaves its setting unchanged.
uint8_t tagsPrefsProc(const char*, const char* value, uint32_t id) {
    const std::string text = ValueText(value);
    switch (id) {
    case kType: {
        // Lowered because excludefiletype searches a lowered file name, and cut before the
        // duplicate check, so ".tiff" is held as ".tif" and a later ".tif" adds nothing. Types
        // beyond kMaxFileTypes are dropped.
        const std::string type = Lower(text).substr(0, kFileTypeChars);
        if (static_cast<int>(szFileTypes.size()) >= kMaxFileTypes) break;
        if (std::find(szFileTypes.begin(), szFileTypes.end(), type) != szFileTypes.end()) break;
        szFileTypes.push_back(type);
        break;
    }
    case kOrphanage: {
        long days = 0;
        // Read as a long and clamped, so that where long has 64 bits 3000000000 becomes 2147483647
        // instead of wrapping to a negative age.
        if (std::sscanf(text.c_str(), "%ld", &days) == 1)
            conf_age_limit = static_cast<int32_t>(std::clamp<long>(days, INT32_MIN, INT32_MAX));
        break;
    }
    case kIgnoreFolder: {
        // A folder pair written with "\" names the same levels as with "/",
        // the separator of the paths it is compared with.
        std::string folder = Lower(text);
        std::replace(folder.begin(), folder.end(), '\\', '/');
        // Compared after lowering and changing the separators, so "Jobs\Temp" followed by
        // "jobs/temp" leaves one entry.
        if (std::find(szIgnoreFolders.begin(), szIgnoreFolders.end(), folder) ==
            szIgnoreFolders.end())
            szIgnoreFolders.push_back(folder);
        break;
    }
    case kSleep: {
        double seconds = 0;
        // A pause so long that it overflows the millisecond count is refused
        // like a negative one.
        if (std::sscanf(text.c_str(), "%lf", &seconds) == 1 && seconds >= 0 &&
            seconds * 1000.0 < 4294967295.0)
            scan_sleep = seconds;
        break;
    }
    default:
        break;
    }
    return 1;
}

} // namespace

std::string IniFilePath(const std::string& programPath) {
    // The ending is added, not exchanged: "/prog/previewd" gives "/prog/previewd.ini".
    return programPath + ".ini";
}

int read_ini_file(const std::string& path) {
    // A keyword file that is missing or cannot be read is logged with the
    // reader's code (202 when it cannot be opened); the built-in settings
    // and whatever was read before the failure hold.
    KxErrors::KxERROR_ST error{};
    const KxErrors::KxErrorT result = ReadPrefs(path.c_str(), typeTags, tagsPrefsProc, &error);
    if (result != 0) Log("LRG error %d, Failed to read INI file.", static_cast<int>(result));
    return static_cast<int>(result);
}

// Works like read_ini_file on text in memory, but does not log a failure. The text needs no
// terminator, and lowering is done on a copy, so the caller's text is unchanged.
int ReadIniText(const char* text, std::size_t length) {
    std::string lower(text, length);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    KxErrors::KxERROR_ST error{};
    return static_cast<int>(PrefsNS::ReadPrefsText("previewd.ini", lower.data(), lower.size(),
                                                   typeTags, tagsPrefsProc, &error));
}

uint32_t ScanPauseMs() {
    // Truncates to whole milliseconds, so 2.5 gives 2500. The conversion is defined only while the
    // product fits 32 bits, which the limit in tagsPrefsProc ensures; any other place that sets
    // scan_sleep must keep the same limit.
    return static_cast<uint32_t>(scan_sleep * 1000.0);
}

// ---- plotter.cfg -------------------------------------------------------------------

std::string getconfig(const char* key, const char* defaultText) {
    char value[500];
    if (LowResNS::get_config_string(key, value, sizeof value)) {
        // An empty default marks a key that is required and must name an existing folder. If
        // either condition fails, the process logs it, waits five seconds and exits, so the caller
        // gets no error back.
        if (*defaultText == '\0') {
            std::error_code ec;
            if (!std::filesystem::is_directory(value, ec)) {
                Log("**** directory %s **** not found\n", value);
                plat::sleep_ms(5000);
                std::exit(1);
            }
        }
        return value;
    }
    if (*defaultText == '\0') {
        Log("**** Configuration key %s **** not found\n", key);
        plat::sleep_ms(5000);
        std::exit(1);
    }
    return defaultText;
}

// Tries the two string tables in turn and returns the first FileVersion found. Without one it
// returns a placeholder text, so the start-up banner is still logged.
std::string GetOurVersionResource(const std::string& programPath) {
    std::string version;
    for (const char* table : {"040904B0", "080904B0"})
        if (plat::version_query(
                programPath, std::string("\\StringFileInfo\\") + table + "\\FileVersion", version))
            return version;
    Log("Failed to get version resource\n");
    return "- Not found";
}

namespace {

// A missing key and a bad value differ: the first stores the number in defaultText, the second
// keeps what the setting already held. ReadFloat follows the same rule.
void ReadInt(const char* key, const char* defaultText, int32_t& setting) {
    int value = 0;
    if (std::sscanf(getconfig(key, defaultText).c_str(), "%d", &value) == 1) setting = value;
}

void ReadFloat(const char* key, const char* defaultText, float& setting) {
    float value = 0;
    if (std::sscanf(getconfig(key, defaultText).c_str(), "%f", &value) == 1) setting = value;
}

} // namespace

// Must run after process_args, since it fills in only the source folder and view resolution that
// the command line left open. It returns -1 when there is neither -src nor PLOTDATADIR, and main
// then ends with that status.
int configure_rip() {
    Log("***************");
    Log("LOW RES GENERATOR V%s - May 2004",
        GetOurVersionResource(plat::current_program_path()).c_str());
    Log("With Corvane INK DUCT GENERATOR ammendments v1.0 22nd July 1997");
    if (psbitmapsdir.empty()) {
        const char* data = std::getenv("PLOTDATADIR");
        if (!data) {
            plat::message_box("PLOTDATADIR variable not installed", "PREVIEWdaemon",
                              plat::kMbOk | plat::kMbIconError | plat::kMbSetForeground);
            Log("PLOTDATADIR variable not installed");
            return -1;
        }
        // rip_dir puts the output trees beside this folder: with PLOTDATADIR "/D" the source is
        // "/D/plotdata/bitmaps" and the view tree "/D/plotdata/view".
        psbitmapsdir = std::string(data) + "/plotdata/bitmaps";
    }
    Log("Using files from %s", psbitmapsdir.c_str());
    // Without -dest the path is still empty here, because rip_dir derives it on the first pass.
    if (!view_path.empty()) Log("Generating files into %s", view_path.c_str());

    ReadInt("LRGSETTLETIME", "40", lowrestime);
    Log("Using LRGSETTLETIME %d", lowrestime);
    ReadInt("PROOFRES", "0", proof_res);
    // Zero means no proof copies, so their method is neither read nor logged. The ink-duct keys
    // below work the same way.
    if (proof_res != 0) {
        Log("Using PROOFRES %d", proof_res);
        ReadInt("PROOFLOWMETHOD", "1", proof_method);
        Log("Using PROOFLOWMETHOD %d", proof_method);
    }
    if (!bViewResSet) ReadFloat("VIEWRES", "72", view_res);
    Log("Using VIEWRES %g", static_cast<double>(view_res));
    ReadInt("VIEWLOWMETHOD", "1", view_method);
    Log("Using VIEWLOWMETHOD %d", view_method);
    if (master_conf_low_types & LowResNS::kLowTypeTIFF) Log("Using TARGETTYPE: TIFF");
    if (master_conf_low_types & LowResNS::kLowTypeJPEG) {
        Log("Using TARGETTYPE: JPEG");
        // The cast makes the argument match %ld.
        Log("Using QUALITY: %ld", static_cast<long>(LowResNS::conf_low_quality));
    }
    ReadFloat("MR_ID_RES", "0", manr_ink_duct_res);
    if (manr_ink_duct_res != 0.0f) {
        Log("Using MR_ID_RES %g", static_cast<double>(manr_ink_duct_res));
        ReadInt("MR_ID_METHOD", "1", manr_ink_duct_method);
        Log("Using MR_ID_METHOD %d", manr_ink_duct_method);
    }
    return 0;
}

} // namespace previewd
