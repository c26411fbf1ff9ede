#pragma once
// "KEY value" settings files ("Preferences.cfg", "SPPrefs.cfg"): what makes
// such a file whole and sound before the editor writes over it.
#include <functional>
#include <string_view>

#include "spoolcfg/files.h"

namespace spoolcfg::detail {

// True for a line that starts with a key of letters, digits and '_' and
// holds no control character.
bool IsKeyLine(std::string_view line);

// Checks a settings file: it is not empty, every line that is neither empty
// nor a comment is a key line, and a last line without its line end is one
// that `whole` accepts (the editor ends every line, so anything else was cut
// short). Returns false with `problem` filled at the first fault.
bool CheckKeyFile(std::string_view text, const char* file,
                  const std::function<bool(std::string_view line)>& whole, LoadProblem& problem);

} // namespace spoolcfg::detail
