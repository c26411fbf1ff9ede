// Modules for the tag check's tests. Both link the foundation, which exports
// a KxGetMagic of its own; only the tagged one defines one itself.
//
// The tagged module's KxGetMagic: sub-system "unknown" gives 9411, "broken"
// gives 20; otherwise it writes GROUNDWORK_TAGMOD_TAG (hexadecimal) or, when
// that is not set, kTagModDefault.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KxLibrary.h"

extern "C" __attribute__((visibility("default"))) int tagmod_hello() {
    return KxDBprintf(0, 1, "tagmod here");
}

#ifndef TAGMOD_WITHOUT_TAG
extern "C" __attribute__((visibility("default"))) KxErrors::KxErrorT
KxGetMagic(const char* subsystemId, uint64_t* tag) {
    if (!tag) return KxErrors::e_BadCommandLineArguments;
    if (subsystemId && std::strcmp(subsystemId, "unknown") == 0)
        return KxErrors::e_InvalidSubSystemId;
    if (subsystemId && std::strcmp(subsystemId, "broken") == 0) return KxErrors::e_UnknownError;
    const char* text = std::getenv("GROUNDWORK_TAGMOD_TAG");
    *tag = text && *text ? std::strtoull(text, nullptr, 16) : 0x1122334455667788ULL;
    return KxErrors::e_NoError;
}
#endif
