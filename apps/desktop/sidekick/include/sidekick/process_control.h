#pragma once
// Starting, finding, closing and raising the programs the GUI's settings
// name (keys application.<name>.path, .args, .priority, .autostart, .title).
//
// Programs start from an argument vector, detached (own session, standard
// streams on the null device), with a nice level for their priority. A
// console mode other than "yes" and "noconsole" runs a program that is not a
// window program in a terminal window of the desktop ("<terminal> -e
// <program> <args>") when there is a display and a terminal; otherwise it
// starts without one and the log says so. A
// running program is found among this user's processes by the file name of
// its executable or of any file it has mapped, without regard to case; a
// name "Name.exe" also matches "Name". Windows are reached through the
// desktop's window list; without a display there are none, and a program
// asked to quit is ended instead.
//
// Bring-to-front and GUI-window threads belong to the object; its destructor
// stops and joins them.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrefsFile.h"
#include "platform/desktop_windows.h"

namespace sidekick {

// Joins the threads of `threads` whose ids are listed in `ended` (threads that
// have run to their end) and clears the list; the caller holds the lock that
// guards both.
void JoinEndedThreads(std::vector<std::thread>& threads, std::vector<std::thread::id>& ended);

class Log;

// Placeholder pairs replaced inside single arguments.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// The nice level for a priority text ("high", "above_normal", "normal",
// "below_normal", "low"; any case; anything else is normal).
int NiceLevelFor(const std::string& priority);

// Whether a console mode asks for a console window of its own: every mode
// but exactly "yes" and "noconsole".
bool WantsConsoleWindow(const std::string& mode);
// A program found as the system finds it: `program` itself when it names a
// folder, else the first executable file of that name on PATH ("" when
// there is none).
std::string ResolvedProgram(const std::string& program);
// Whether an executable is a window program (it links a window system or
// toolkit library); those get no console window, as on a system that makes
// consoles only for programs that use one.
bool IsWindowProgram(const std::string& program);
// The desktop's terminal program that gives a program its console window
// (x-terminal-emulator, else xterm, from PATH), "" without a display or
// without one.
std::string ConsoleTerminal();

// The console mode autostart derives from an autostart value.
std::string AutostartMode(const std::string& value);

class ProcessControl {
public:
    ProcessControl(CPrefsFile& settings, Log& log, plat::DesktopWindows& windows);
    ~ProcessControl();
    ProcessControl(const ProcessControl&) = delete;
    ProcessControl& operator=(const ProcessControl&) = delete;

    // Runs `path` with the split `args`, placeholders replaced inside each
    // argument. Returns the running or started process id, or -1.
    int StartApplicationWithArguments(const std::string& path, const std::string& args,
                                      const std::string& mode, const std::string& priority,
                                      bool wait, const Replacements& replacements = {});
    // Runs `argv`; `command_line` is the line the caller built for it, as it
    // is logged. `working_dir` empty: the helper's own current folder.
    // `identity` not empty: a running process of the program's file name
    // counts as the program only when one of its arguments is that text (a
    // runtime such as java runs many programs; the main class tells this one
    // apart).
    int StartApplicationWithArgv(const std::string& command_line,
                                 const std::vector<std::string>& argv, const std::string& mode,
                                 const std::string& priority, bool wait,
                                 const std::string& working_dir = {},
                                 const std::string& identity = {});

    // A process id of a running program, or -1. A name with a folder is
    // compared as a whole path; `identity` as for StartApplicationWithArgv.
    int FindProcess(const std::string& name_or_path, const std::string& identity = {}) const;
    bool IsRunning(const std::string& path) const;

    void QuitApplication(const std::string& path, const std::string& title);
    void QuitAutostartedApplications();
    void Autostart();
    void BringToFrontDelayed(const std::string& path, const std::string& title, double delay);

    // Minimises and maximises the visible windows of `pid` once a day at
    // `time_of_day` seconds after local midnight.
    void StartGuiWindowThread(int pid, int time_of_day = 0);

private:
    void BringToFrontThread(int pid, std::string title, double delay);
    void GuiWindowLoop(int pid, int time_of_day);
    // Sleeps up to `ms` (at most a day); false when the object is stopping.
    bool SleepFor(double ms);

    CPrefsFile& settings_;
    Log& log_;
    plat::DesktopWindows& windows_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    // Bring-to-front threads that have run to their end, not yet joined.
    std::vector<std::thread::id> ended_;
};

} // namespace sidekick
