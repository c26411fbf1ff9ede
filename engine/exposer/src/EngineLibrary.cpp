#include "EngineLibrary.h"

#include "KxMagic.h"

using KxErrors::KxErrorT;

extern "C" KxErrorT KxGetMagic(const char* /*subsystemId*/, uint64_t* tag) {
    // Mends a crash: a caller that passes no place for the tag gets 2006
    // instead of a write through a null pointer.
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kEngineLink;
    return KxErrors::e_NoError;
}
