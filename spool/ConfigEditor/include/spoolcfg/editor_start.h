#pragma once
// How the editor program starts: its command line, the spool home it works
// on, the single-instance and running-console names, and the save that the
// silent and update modes run without a window.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/runtime.h"
#include "spoolcfg/dataset.h"

namespace spoolcfg {

// The names under which the editor and the console announce their main
// windows (plat::Presence).
inline constexpr const char* kEditorWindowClass =
    "ConfigDlgClass{ECB00F06-6A37-4bce-AA7B-9120BB152E4F}";
inline constexpr const char* kEditorPlainClass = "ConfigDlgClass";
inline constexpr const char* kConsoleWindowClass =
    "OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}";
inline constexpr const char* kConsolePlainClass = "PrivateWindowClass";

enum class EditorMode { Interactive, Update, Preferences, Silent };

struct StartRequest {
    EditorMode mode = EditorMode::Interactive;
    std::string home; // update and preferences modes
    bool ok = true;   // false: the box below is shown, the program ends
    int exitCode = 0; // when !ok
    std::string box;  // when !ok: the usage or home-folder text
};

// Reads the whole command line after the program name and shows nothing.
// The home of "-update" and "-preferences" follows a blank, may be in
// double quotes and is created level by level when missing. Unknown text
// gets the usage text in `box`; a home that is missing or cannot be made
// gets the home-folder text.
StartRequest ReadEditorCommandLine(const std::string& commandLine);

// False for the update, which runs in the background and whose boxes take
// their default answer; true for the others, the silent run included (its
// save shows the running-console notice).
bool ModeShowsBoxes(EditorMode mode);

// Reads the command line, then runs `installBoxes` (which puts up the
// window box handler) when the mode shows boxes, then shows the usage or
// home-folder box of a refused command line (with `caption`).
StartRequest ParseEditorCommandLine(const std::string& commandLine, const std::string& caption,
                                    const std::function<void()>& installBoxes = {});

// The spool home of the interactive and silent modes: the parent of the
// program's folder, which must be named "System" (any case). Empty when it
// is not; the caller shows the folder message.
std::string HomeFromProgramFolder(const std::string& programPath);
inline constexpr const char* kWrongFolderText =
    "Application not running in the correct folder; can't continue.";

// The runtime folder holds the names by which the editor and the console
// find each other. Why it cannot be used, with its path and what it must be:
// "" when it can be used as it stands or is missing and can be made;
// `error` (the platform's last error) names the fault when the folder is
// fine to look at but still could not be made or used.
std::string RuntimeFolderText(const plat::RuntimeDirInfo& info, uint32_t error);

// Checks the runtime folder as the console does before anything uses it.
// When it cannot be used the reason goes to the debug log and into a box
// (stop icon, `caption`) and false is returned: the program ends with 1.
bool RuntimeFolderUsable(const std::string& caption);

// Shows the running-console notice when the console holds its name.
void RunningConsoleNotice(const std::string& productName, const std::string& caption);

// The save of the silent mode (and the common steps of the main dialog's
// OK): program paths checked without asking, queue names unique, folders
// made (quietly when `quiet`), the running-console notice, then the data
// set stored. False, with the reason in the debug log, when any step
// refuses, when the data set was read only partly, or when a file could not
// be written.
bool SilentSave(DataSet& data, bool quiet);

// The update mode: load and store; a partly read data set is not stored.
// The program's exit code.
int UpdateConfiguration(DataSet& data);

} // namespace spoolcfg
