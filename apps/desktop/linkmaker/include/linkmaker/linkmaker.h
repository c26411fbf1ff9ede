#pragma once
// linkmaker: makes a shortcut to a program for an installer. The shortcut is
// a freedesktop desktop entry (Type=Application): a link path ending in
// ".lnk" is written with ".desktop" instead. The program talks only through
// message boxes titled "linkmaker" (the platform notifier) and its exit code.
//
// The rules live here, free of windows, so that tests drive them directly;
// the program only installs the Qt message box when there is a display.
#include <string>
#include <vector>

class CPathName;

namespace linkmaker {

inline constexpr const char* kTitle = "linkmaker";

// Exit codes. 3 (the component library could not be started) never occurs
// here; the usage code -1 reaches the caller as exit status 255.
enum ExitCode : int {
    kSaved = 0,
    kNotAdministrator = 1,
    // Nothing was made: an exit code of its own, so that an installer does
    // not take a command line without -linkpath or -objpath for a saved
    // shortcut.
    kMissingSwitch = 2,
    kLinkFailed = 4,
    kFoldersFailed = 5,
    kUsageShown = -1,
};

// What the command line asks for.
struct LinkRequest {
    std::string linkPath;
    std::string linkDesc;
    std::string objPath;
    std::string objArgs;
    // Empty: the folder of objPath (none when objPath has no folder).
    std::string workPath;
    std::string iconFile;
    int iconIndex = 0;
    bool minimised = false;
    bool maximised = false;
};

// The usage box's text, each line ending in a line end.
std::string UsageText();

// The outcome of reading the switches: a request, the usage asked for, or
// the first needed switch that is missing ("-linkpath" or "-objpath").
struct ParsedLine {
    bool usage = false;
    std::string missing;
    LinkRequest request;
};
ParsedLine ParseCommandLine(CPathName& line);

// The file the shortcut is written to: ".lnk" (any case) becomes ".desktop".
std::string DesktopEntryPath(const std::string& linkPath);

// The working folder the shortcut starts the program in (may be empty).
std::string WorkingFolder(const LinkRequest& request);

// One value as a desktop entry writes it: "\" as "\\", line breaks and tabs
// as "\n", "\r", "\t", so that no value can start another key.
std::string EscapeValue(const std::string& text);
// The Exec key's value: the program and its arguments, each quoted where
// the format asks, "%" as "%%", then escaped as every value.
std::string ExecValue(const std::string& program, const std::vector<std::string>& args);
// The whole desktop entry.
std::string DesktopEntry(const LinkRequest& request);

// Checks the user, reads the command line, makes the folders and writes the
// shortcut; every message is one box. Returns the exit code.
int Run(const std::string& commandLine);

} // namespace linkmaker
