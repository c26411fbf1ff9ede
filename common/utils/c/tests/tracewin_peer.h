#pragma once
// Where the debug window tests find the window program.
#include <cstdlib>
#include <string>
#include <vector>

#include "KxDBWIN.h"
#include "platform/notify.h"
#include "support_temp.h"

namespace support_test {

inline std::string TracewinProgram() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    return std::string(bin ? bin : ".") + "/tracewin";
}

// Prints two lines to the window (starting it as the print does) and
// returns the message boxes shown meanwhile, as "caption|text".
inline std::vector<std::string> BoxesOfTwoWindowLines() {
    std::vector<std::string> boxes;
    plat::set_message_box_handler(
        [&](const std::string& t, const std::string& caption, unsigned f) {
            boxes.push_back(caption + "|" + t);
            return plat::default_answer(f);
        });
    kxsup::KxDBRegisterCallbacks(nullptr, kxsup::KxDBLogToWindow, nullptr, nullptr);
    kxsup::KxDBprintf(0, 2, "first\r\n");
    kxsup::KxDBprintf(0, 2, "second\r\n");
    kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    plat::set_message_box_handler({});
    return boxes;
}

} // namespace support_test
