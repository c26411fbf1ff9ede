// blanker: see include/blanker/blanker.h.
#include <QApplication>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blanker_window.h"
#include "platform/screen_saver.h"

namespace {

// Whether Qt draws without any window system (tests).
bool Headless() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform &&
           (std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0);
}

} // namespace

int main(int argc, char** argv) {
    if (!Headless() && !plat::display_available()) {
        std::fprintf(stderr, "blanker: no display to cover: DISPLAY is not set or its window "
                             "system cannot be reached\n");
        return 1;
    }
    QApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "blanker: the display has no screen to cover\n");
        return 1;
    }
    // Held from before the window shows until the program ends, and dropped
    // by the window system and the bus even when the program is killed.
    plat::ScreenSaverHold saver("blanker", "The screen is blanked");

    blanker::BlankerWindow window(screen->geometry());
    window.show();
    window.raise();
    window.activateWindow();
    window.Park();
    return QApplication::exec();
}
