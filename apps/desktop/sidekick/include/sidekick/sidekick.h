#pragma once
// The helper's worker: start-up (single-instance test, log, settings update
// and merge, autostart, the barcode block, the GUI) and then the command
// server until the GUI has said Quit and gone.
//
// States: starting -> serving -> ending. A second helper goes from the
// single-instance test straight to ending; before that test it has, like
// the first, merged the update into the settings file, saved it, written
// its lines to the log and autostarted (starting nothing that runs
// already).
#include <cstdint>
#include <memory>
#include <string>

#include "PrefsFile.h"
#include "platform/desktop_windows.h"
#include "sidekick/command_server.h"
#include "sidekick/log.h"

namespace sidekick {

class ProcessControl;

struct Options {
    // The program folder: settings, logs and the GUI's ".jar" files.
    std::string folder;
    uint16_t port = kServerPort;
    // When the GUI window thread acts, in seconds after local midnight.
    int gui_time_of_day = 0;
    // The program file whose date the log header shows.
    std::string program_file;
};

class Sidekick {
public:
    // Mail goes through the support library's mail sender, made on first use.
    Sidekick(Options options, plat::DesktopWindows& windows, BrowserSink* browser);
    ~Sidekick();

    // The whole run; returns the exit code (0).
    int Run();

    CPrefsFile& Settings() { return settings_; }
    Log& GetLog() { return log_; }

private:
    void MergeUpdate();
    // Writes the settings back, unless the file is there but did not read.
    void SaveSettings();
    void StartGui(ProcessControl& processes);

    Options options_;
    plat::DesktopWindows& windows_;
    BrowserSink* browser_;
    CPrefsFile settings_;
    bool settings_readable_ = true;
    Log log_;
};

// Mail through the support library's mail sender, each message on a thread
// of its own with the compose dialog asked for; threads are joined at the
// end.
std::unique_ptr<MailSink> MakeKxMapiMail(Log& log);

} // namespace sidekick
