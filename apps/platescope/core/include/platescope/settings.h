#pragma once
// The viewer's settings: the members kept in its plain-text settings file,
// the run-hex text form of the saved printer blocks, the memory figures and
// the defaults derived from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platescope {

struct ViewerSettings {
    int minRamMB = 32;
    int maxRamMB = 0;
    int cacheBalance = 25;
    int units = 0; // 0 mm, 1 in, 2 pt, 3 px
    bool flip = false;
    bool mirror = false;
    int rotation = 0; // 0..3 for 0, 90, 180, 270 degrees
    bool hairline = false;
    bool cropValid = false;
    double cropLeft = 0, cropTop = 0, cropRight = 0, cropBottom = 0;
};

// Setting keys as they stand in the file.
inline constexpr const char* kKeyUnits = "Units";
inline constexpr const char* kKeyHairline = "PrintHairline";
inline constexpr const char* kKeyRotation = "InitialRotation";
inline constexpr const char* kKeyMirror = "Mirror";
inline constexpr const char* kKeyFlip = "Flip";
inline constexpr const char* kKeyMinRam = "MinRAM";
inline constexpr const char* kKeyMaxRam = "MaxRAM";
inline constexpr const char* kKeyCacheBalance = "CacheBalance";
inline constexpr const char* kKeyCrop = "Crop";
inline constexpr const char* kKeyPrinterMarker = "PrinterSettings";
inline constexpr const char* kKeyDevMode = "PrinterDeviceMode";
inline constexpr const char* kKeyDevNames = "PrinterDeviceNames";

// The settings file: the file $PLATESCOPE_SETTINGS names when it is set and
// not empty, else the file beside the program (SettingsPathFor of its full
// path, "platescope.ini" for the program "platescope").
inline constexpr const char* kSettingsVariable = "PLATESCOPE_SETTINGS";
inline constexpr const char* kSettingsSuffix = ".ini";
std::string DefaultSettingsPath();
// The settings file of the program at `programPath`: a dot within the
// path's last 5 characters is cut with all that follows it, then
// kSettingsSuffix is appended.
std::string SettingsPathFor(const std::string& programPath);

struct MemoryFigures {
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;
};
// From the kernel's memory figures; zeros when they cannot be read.
MemoryFigures ReadMemoryFigures();
// The default maximum: total MB less a quarter below 516 MB, else less 128.
int DefaultMaxRamMB(uint64_t totalBytes);

// The image library's cache folder: $PLATESCOPE_TEMP when set and not
// empty, else the user's cache folder ($XDG_CACHE_HOME or ~/.cache) with
// "platescope", created with mode 0700 when missing.
inline constexpr const char* kTempVariable = "PLATESCOPE_TEMP";
std::string LibraryCacheFolder();

// True when the path is a regular file that opens and holds only tab, LF,
// CR, 32..126 and 128..255 (a pipe or device is never opened).
bool IsPlainTextFile(const std::string& path);
// Reads the file into `s` (limits applied with `totalMB` of memory); nothing
// changes when the file is missing or not plain text.
void LoadViewerSettings(const std::string& path, ViewerSettings& s, int totalMB);
// Writes the members; false when nothing was written.
bool SaveViewerSettings(const std::string& path, const ViewerSettings& s);

// The recent-file list: at most four paths, the latest first, under the
// keys "RecentFile1" to "RecentFile4".
inline constexpr size_t kRecentFiles = 4;
std::vector<std::string> LoadRecentFiles(const std::string& path);
bool SaveRecentFiles(const std::string& path, const std::vector<std::string>& files);
// Puts `file` first, once, and keeps at most four.
void AddRecentFile(std::vector<std::string>& files, const std::string& file);

// Printer blocks kept as run-hex text.
std::string EncodeRunHex(const uint8_t* data, size_t size);
std::vector<uint8_t> DecodeRunHex(const std::string& text);
// The two printer blocks; false unless both are present and decode.
bool ReadPrinterBlocks(const std::string& path, std::vector<uint8_t>& devMode,
                       std::vector<uint8_t>& devNames);
bool WritePrinterBlocks(const std::string& path, const ViewerSettings& s,
                        const std::vector<uint8_t>& devMode, const std::vector<uint8_t>& devNames);

} // namespace platescope
