#pragma once
// Finding a program's folder from the entry that starts it when a user logs
// in: a freedesktop desktop entry "<name>.desktop" in a home's
// ".config/autostart/" folder. The homes are searched with the file search
// (every folder below them); the first autostart entry found gives the
// program of its Exec key, and the folder is that program's path with
// `levels` trailing components cut off.
//
// The homes: $PLATE_HOMES_ROOT when set, else "/home" and "/root".
#include <atomic>
#include <string>
#include <vector>

namespace archivepage {

std::vector<std::string> HomeRoots();

// The folder, or "" when no autostart entry of that name (or no program in
// it) is found. A set `stop` ends the walk early (nothing is found).
std::string FindStartupShortcut(const std::string& name, int levels,
                                const std::atomic<bool>* stop = nullptr);

// The program of a desktop entry's Exec key (its first argument, quotes
// and escapes undone); "" when the file has none.
std::string DesktopEntryProgram(const std::string& path);

// The path with `levels` trailing components cut off, each at its last
// "/"; a text without "/" stays whole.
std::string CutLevels(std::string path, int levels);

} // namespace archivepage
