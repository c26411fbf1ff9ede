// The library's tag and the helpers its sources share.
#include <cstring>

#include "KxAppUtils.h"
#include "KxLibrary.h"
#include "KxMagic.h"
#include "RigbenchInternal.h"

extern "C" __attribute__((visibility("default"))) KxErrors::KxErrorT KxGetMagic(const char*,
                                                                                uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kRigBench;
    return KxErrors::e_NoError;
}

namespace rigbench_internal {

CKxAppUtils& AppUtils() {
    // Never destroyed (see the header).
    static CKxAppUtils* utils = new CKxAppUtils();
    return *utils;
}

std::string ProgramFolder() {
    KxCString folder;
    if (CKxAppUtils::GetModulePath(folder, true) != KxErrors::e_NoError) return std::string();
    return static_cast<const char*>(folder);
}

} // namespace rigbench_internal
