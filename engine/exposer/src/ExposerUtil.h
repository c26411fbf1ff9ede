#pragma once
// Small helpers the exposer's source files share: error texts for log
// lines, a look at an event without waiting, and the last system error in
// the system-wide code table.
#include <string>

#include "ExposerCodes.h"
#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "platform/error.h"
#include "platform/sync.h"

namespace ExposerUtil {

inline std::string ErrText(KxErrors::KxErrorT err) {
    const char* text = KxErrToStr(err);
    return text ? text : "";
}

inline bool Signalled(KxHandle h) {
    return h && plat::wait(*h, 0) == plat::kWaitObject0;
}

inline KxErrors::KxErrorT LastSystemError() {
    const uint32_t e = plat::last_error();
    return e ? KxErrors::KxErrorT(e | ExposerCodes::kSystemErrorBit) : KxErrors::e_NoError;
}

} // namespace ExposerUtil
