/*
 * Answers a loader's query with a constant tag, leaving the identifier unread.
 */
#include "SetterStatusLibrary.h"

#include "KxMagic.h"

extern "C" KxErrors::KxErrorT KxGetMagic(const char* /*subsystemId*/, uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    *tag = KxMagic::kSetterStatus;
    return KxErrors::e_NoError;
}
