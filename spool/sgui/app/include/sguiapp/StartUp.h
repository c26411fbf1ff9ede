#pragma once
// The console's start-up decisions that need no window: the command line,
// the engine's and the editor's argument vectors, the leftover-engine check
// and the single-instance names.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/notify.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace sguiapp {

// The presence name of the console's main window (other programs find the
// console by it) and of the spool engine.
constexpr const char* kConsoleWindowClass =
    "OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}";
constexpr const char* kEnginePresenceName = "Engine";
constexpr const char* kEditorWindowClass = "ConfigDlgClass{ECB00F06-6A37-4bce-AA7B-9120BB152E4F}";
constexpr const char* kEditorPlainClass = "ConfigDlgClass";

struct StartSettings {
    bool resume = false;
    bool start_engine = true;
    bool debug = false;
    bool splash = true;
    bool no_prompt = false;
    bool hidden = false;
    bool telvar = false;
    bool minimised = false;
};

// Options are found anywhere in the text as plain substrings. False when the
// text is not empty and holds none of them (the usage text is then shown).
bool ParseCommandLine(const std::string& text, StartSettings& settings);
const std::string& UsageText();

// The engine program: "Engine.exe" in the console's own folder, else in the
// home's "System" folder; "" when neither exists.
std::string FindEngineProgram(const std::string& console_dir, const std::string& home);
std::string EngineMissingText(const std::string& home);
// The engine's argument vector: the program, then -resume, -debug, -telvar
// and (hidden) -noprompt when set.
std::vector<std::string> EngineArguments(const std::string& program, const StartSettings& s);
// The engine's command line as the start-failure box shows it: the
// arguments joined by blanks, the program's path in double quotes when it is
// the one in the console's own folder.
std::string EngineCommandLine(const std::string& console_dir, const std::vector<std::string>& argv);

// The editor's argument vector for an argument text (quotes honoured).
std::vector<std::string> EditorArguments(const std::string& program, const std::string& args);

// Ends the configuration editor this console started, at close-down: a
// running editor is terminated at once with exit code 0 and collected
// (waiting at most `wait_ms`). The handle is then forgotten. True when an
// editor was running.
constexpr uint32_t kEditorCloseWaitMs = 3000;
bool KillEditor(std::shared_ptr<plat::ProcessHandle>& editor, uint32_t wait_ms);

// The console's identity from its application profile ("Profile/Viewer"):
// the title is the profile's system name ("Ostrel Output Controller" when it
// has none), followed by " : " and the product name when the profile gives
// one; the engine's short name is the abbreviated name ("" when absent).
struct ProfileTexts {
    std::string system_name, product_name, abbreviated_name; // "" when absent
};
std::string ProfileCaption(const ProfileTexts& texts);
constexpr const char* kProfileFailedText =
    "Could not get the application profile resources.\r\n\r\n";
constexpr uint32_t kSplashMs = 4000;

// What CheckSingleInstance decided about a leftover engine.
enum class LeftoverResult { None, Ended, Refused };

// A leftover engine is the holder of the engine's presence name (the
// presence service finds only this user's). It is ended; the start is
// refused when it cannot be ended or has not gone within the bound.
struct LeftoverProbe {
    // Finds the holder: true with its pid and program path.
    std::function<bool(int& pid, std::string& program)> find;
    // Ends the process; true once it has gone within the bound.
    std::function<bool(int pid)> end;
};
LeftoverResult CheckLeftoverEngine(const LeftoverProbe& probe);
std::string DormantPartText(const std::string& title);
LeftoverProbe SystemLeftoverProbe(uint32_t wait_ms = 1000);

// Exit codes of the program: a normal end (also a second console that hands
// over to the first, and the usage text) and a start that failed.
constexpr int kExitNormal = 0;
constexpr int kExitStartFailed = 1;

// The information box of the start-up's notices (the application profile,
// the running editor, the dormant engine, the data environment): task-modal
// and brought to the foreground.
constexpr unsigned kSayFlags =
    plat::kMbOk | plat::kMbIconInformation | plat::kMbTaskModal | plat::kMbSetForeground;
void Say(const std::string& text, const std::string& caption);

// A start-up that cannot go on: the operator is told (a box with `flags`
// and `caption`; nothing is logged) and the program ends with
// kExitStartFailed, which this returns.
int StartUpFailure(const std::string& text, const std::string& caption, unsigned flags);
// The same for a start that is refused because of how the machine is set up
// (not a fault of the program): the box, and the text (on one line) in the
// console's debug log and in Engine_More.log of the home's "logs" folder.
int StartUpRefusal(const std::string& text, const std::string& caption, unsigned flags,
                   const std::string& home);

// Why the runtime folder (pipes, presence, named objects) cannot be used:
// its path and what it must be ("" when it is usable as it stands, or is
// missing and can be made).
std::string RuntimeFolderText(const plat::RuntimeDirInfo& info);

// With -debug the console's own trace lines go to its debug log beside the
// image library's texts: the debug print hands every line of level 1 to the
// log's writer (which writes once output is enabled).
void SendTracesToTheDebugLog();

} // namespace sguiapp
