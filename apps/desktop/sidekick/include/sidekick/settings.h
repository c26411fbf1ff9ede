#pragma once
// The GUI's settings file as the helper reads and amends it: the update
// merge, the barcode program's block, and the values the start-up derives
// from the settings (heap option, bring-to-front delay, the GUI's command).
#include <string>
#include <vector>

#include "PrefsFile.h"

namespace sidekick {

class Log;

constexpr const char* kSettingsFile = "sidekickgui.ini";
constexpr const char* kUpdateFile = "sidekickgui.newini";
constexpr const char* kVersion = "1.0.3";
// The GUI's main class, the last argument of its command.
constexpr const char* kGuiMainClass = "ostrel.gui.OperatorGui";

// The version text as the log header shows it: ", " becomes "." and a
// trailing ".0" is dropped.
std::string HeaderVersion(std::string version);

// Merges the update file that the caller has loaded into `settings`:
// "override " keys keep the update's value, other keys take a non-empty value
// of the old file (`old_path`), with doubled backslashes made single and an
// autostart "0"/"1" made "no"/"yes". Keys of the old file that the update
// does not name are dropped. False when the old file cannot be read. The
// update file is left in place: the caller deletes it after saving.
bool MergeOldValues(CPrefsFile& settings, const std::string& old_path);

// Inserts the barcode program's block when `application.barcodeadd.path`
// is empty: after the last non-empty line before the first "##" line that
// follows `application.ostrel.path` (or at the end). False when nothing was
// inserted.
bool InsertBarcodeBlock(CPrefsFile& settings);

// "-Xmx<n><unit>" / "-Xmx<n>" from `gui.maxmemory`, "" when it holds no
// leading number.
std::string HeapOption(const std::string& maxmemory);

// Seconds from `bringtofrontdelay`: at least 0.1; 0.1 for a value that is
// not a number.
double BringToFrontDelay(const std::string& value);

// The GUI's argument vector: java, the heap option, -cp, the ".jar" names of
// `folder` sorted without regard to case and joined with ':', the main class.
std::vector<std::string> GuiArguments(const std::string& folder, const std::string& maxmemory);

// The folder part of a path that may use '/' or '\\' ("" for a bare name).
std::string FolderOf(const std::string& path);
// Joins a folder and a name with one '/'.
std::string JoinPath(std::string folder, std::string name);
// The part after the last '/' or '\\'.
std::string FileNameOf(const std::string& path);

// Case-insensitive (ASCII) comparisons.
bool StartsWithNoCase(const std::string& text, const std::string& prefix);
bool EndsWithNoCase(const std::string& text, const std::string& suffix);
bool EqualsNoCase(const std::string& a, const std::string& b);

} // namespace sidekick
