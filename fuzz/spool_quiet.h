#pragma once
// Message boxes of the readers go nowhere while fuzzing.
#include "platform/notify.h"

inline void SpoolFuzzQuiet() {
    static const bool installed = [] {
        plat::set_message_box_handler(
            [](const std::string&, const std::string&, unsigned) { return plat::kIdNo; });
        return true;
    }();
    (void)installed;
}
