#pragma once
// Helpers shared by the library's sources.
#include <string>
#include <vector>

#include "KxErrors.h"
#include "KxPlate.h"

class CKxAppUtils;

namespace rigbench_internal {

// A CKxAppUtils that lives as long as the process: the foundation's cached
// names are cleared by the destructor of any CKxAppUtils, so the library
// never makes short-lived ones.
CKxAppUtils& AppUtils();
// The running program's folder ("" when unknown).
std::string ProgramFolder();

} // namespace rigbench_internal
