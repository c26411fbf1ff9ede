#pragma once
// Silences the driver's log for the fuzz targets of ptengine.
#include "KxDBWIN.h"

inline bool ptengine_quiet() {
    auto none = [](const char*, const char*) {};
    kxsup::KxDBRegisterCallbacks(none, none, none, none);
    kxsup::KxDBSetLevel(0);
    return true;
}
