// The program's main thread on Qt Widgets.
#include "ptmainloop.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <cstdlib>

#include "ptoperatordialog.h"
#include "ptrun.h"
#include "ptstatuswindow.h"

namespace {

// The application's event loop as the run's main loop. The end is posted to
// the application, so an end asked for before `run` still ends it.
class QtMainLoop : public prun::MainLoop {
public:
    void run() override { QCoreApplication::exec(); }
    void quit() override {
        QCoreApplication* app = QCoreApplication::instance();
        if (app)
            QMetaObject::invokeMethod(
                app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }
};

bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

} // namespace

bool PtHaveDisplay() {
    return named("QT_QPA_PLATFORM") || named("WAYLAND_DISPLAY") || named("DISPLAY");
}

int PtRunPlaterunWithWindows(const std::vector<std::string>& arguments) {
    PtInstallStatusWindow();
    PtInstallOperatorDialogs();
    QtMainLoop loop;
    const int code = prun::RunPlaterun(arguments, &loop);
    PtRemoveOperatorDialogs();
    PtRemoveStatusWindow();
    // Texts posted to the window after the loop ended go with it.
    QCoreApplication::processEvents();
    PtRemoveStatusWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}

int PtRunPlaterunMain(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!PtHaveDisplay() || argc < 1) return prun::RunPlaterun(arguments);
    // The switches are the program's own: the application gets the name only.
    int app_argc = 1;
    char* app_argv[] = {argv[0], nullptr};
    QApplication app(app_argc, app_argv);
    return PtRunPlaterunWithWindows(arguments);
}
