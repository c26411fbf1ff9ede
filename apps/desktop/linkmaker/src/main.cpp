// linkmaker: see include/linkmaker/linkmaker.h.
#include <QApplication>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KxQtWindow.h"
#include "linkmaker/linkmaker.h"
#include "pathname/PathName.h"
#include "platform/screen_saver.h"

int main(int argc, char** argv) {
    // The command line the arguments came from, before the window library
    // takes any of them.
    const std::string line =
        CPathName::JoinCommandLine(std::vector<std::string>(argv, argv + argc));

    // With a display every message is a box somebody can read; an installer
    // without one gets the text on standard error and the default answer.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool headless = platform && (std::strcmp(platform, "offscreen") == 0 ||
                                       std::strcmp(platform, "minimal") == 0);
    std::unique_ptr<QApplication> app;
    if (!headless && plat::display_available()) {
        app = std::make_unique<QApplication>(argc, argv);
        KxInstallQtMessageBox();
    }
    return linkmaker::Run(line);
}
