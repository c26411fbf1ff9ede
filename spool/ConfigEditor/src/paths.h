#pragma once
// Path functions of the editor: existence tests that take quoted paths
// and '\' separators, and joining below the spool home.
#include <string>
#include <string_view>

namespace spoolcfg::detail {

// The path without surrounding double quotes and with '\' turned into '/'.
std::string NormalisePath(std::string_view path);
bool FileExists(std::string_view path);
// A configured program: the file exists as named, or the process starter
// finds a program for it ("Name.exe" runs "Name").
bool ProgramExists(std::string_view path);
bool DirExists(std::string_view path);
bool IsAbsolutePath(std::string_view path);
// "<home>/<name>", or "" when there is no home.
std::string HomeFolder(const std::string& home, const char* name);

} // namespace spoolcfg::detail
