#pragma once
// The engine's data folder: the machine-wide registry value "EngineStatsDir"
// under the calibrations' key names the folder below which the statistics
// ("stats"), the laser history ("history") and the sounds ("Beep") live.
#include <string>

#include "KxErrors.h"

namespace EngineStatsFolder {

constexpr const char* kCalibrationsKey = "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations";
constexpr const char* kValueName = "EngineStatsDir";

// Reads the value (the key is opened without creating it). 0 with `present`
// false when the value does not exist or holds no text; the registry's code
// when the key cannot be opened or the value read. '\' in the text become
// '/', trailing separators are dropped.
[[nodiscard]] KxErrors::KxErrorT Read(std::string& folder, bool& present);

// folder + "/" + name.
std::string Join(const std::string& folder, const char* name);

} // namespace EngineStatsFolder
