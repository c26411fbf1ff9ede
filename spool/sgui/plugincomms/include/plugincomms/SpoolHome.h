#pragma once
// The spool home folder as the console finds it, and one-line shorthands for
// values under the machine-wide registry hive.
#include <cstdint>
#include <string>

namespace plugincomms {

// The spool home: $PLATE_SPOOL_HOME when it is set; otherwise the parent of
// the running program's folder when that folder is named "System" (any
// case); otherwise none (""). The result is kept by the module.
const std::string& GetHomeFromProcessDir();
// The rule above for a given program folder (no trailing '/'): its parent
// when its last component is "System", else "".
std::string HomeFromProgramDir(const std::string& programDir);

// HKEY_LOCAL_MACHINE, no kept copies. Set...: 1 on success, 0 on failure
// (the key path is created as needed).
int32_t SetMachineDword(const char* keyPath, const char* valueName, uint32_t value);
int32_t SetMachineString(const char* keyPath, const char* valueName, const char* text);
// 1 with the value stored in `value`; 0 when it cannot be read (`value`
// keeps what it held).
int32_t GetMachineDword(const char* keyPath, const char* valueName, uint32_t* value);
int32_t GetMachineString(const char* keyPath, const char* valueName, char* buffer, uint32_t size);

} // namespace plugincomms
