#include "EngineLibrary.h"

#include "KxMagic.h"

using KxErrors::KxErrorT;

extern "C" KxErrorT KxGetMagic(const char* /*subsystemId*/, uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kEngineLink;
    return KxErrors::e_NoError;
}
