#pragma once
// "KEY value" settings files ("Preferences.cfg", "SPPrefs.cfg").
#include <string_view>

namespace spoolcfg::detail {

// True for a line that starts with a key of letters, digits and '_' and
// holds no control character.
bool IsKeyLine(std::string_view line);

} // namespace spoolcfg::detail
