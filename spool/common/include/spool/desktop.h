#pragma once
// The desktop's program for text files, which stands where the system's
// ".txt" association stood.
#include <string>
#include <vector>

namespace spool {

// The Exec line of the first text/plain program named by the mimeapps.list
// files (the configuration folders, then the data folders' "applications";
// the chosen defaults before the added associations) or, failing them, by
// the data folders' mimeinfo.cache. An entry counts only when its .desktop
// file is found in a data folder's "applications" and has an Exec line.
// A program that runs in a terminal (Terminal=true) is passed over for one
// that does not; when only such programs are named, the first is given and
// `terminal` (when given) is set. Empty when none is set up.
std::string TextFileProgram(bool* terminal = nullptr);

// The argument vector of an Exec line for a file: %f, %F, %u and %U give the
// file, other field codes nothing and "%%" a percent sign; without any of
// them the file goes last. Empty when the line names no program.
std::vector<std::string> TextFileCommand(const std::string& exec, const std::string& path);

// Why a text file can or cannot be opened with the desktop's program.
enum class TextOpen { ready, no_association, program_missing, no_terminal };
// The argument vector that opens the file in the desktop's program for text
// files. A program that runs in a terminal is run in the desktop's terminal
// (x-terminal-emulator -e ...): started without one it would end at once
// and nothing would show. Empty with the reason when there is none, its
// program is not found (on PATH, or at its path), or it needs a terminal
// and none is found.
std::vector<std::string> TextFileOpenCommand(const std::string& path, TextOpen& why);

} // namespace spool
