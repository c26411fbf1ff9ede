#pragma once
// Helpers of the window-side tests: a temporary folder, files of a given
// content, waiting on the event loop, and answering a modal dialog.
#include <filesystem>
#include <string>

#include "platetest/dialogs.h"
#include "platetest/temp.h"

namespace ui_test {

inline const std::string& TempDir() {
    return platetest::ProgramFolder();
}

inline std::string Fresh(const std::string& name) {
    const std::string dir = TempDir() + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

using platetest::WriteFile;

// Bounded waits on the event loop and answers to modal dialogs.
using platetest::ModalAnswer;
using platetest::WaitFor;

} // namespace ui_test
