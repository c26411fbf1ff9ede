/*
 * Passes an error's place, code and reason text on to KxErrorC::Stack and drops its result.
 */
#include "KxImagerStack.h"

#include "KxErrorC.h"

void KxImagerPushError(const char* where, KxErrors::KxErrorT code, const std::string& reason) {
    (void)KxErrorC::Stack(where, code, reason.c_str());
}
