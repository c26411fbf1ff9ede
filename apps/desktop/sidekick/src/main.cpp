// sidekick: the helper of the Java operator GUI. The main thread runs the
// hidden main window and the browser window; the worker runs the start-up
// and the command server, and ends the program when it is done.
#include <QApplication>
#include <QMetaObject>
#include <QWidget>
#include <thread>

#include "platform/desktop_windows.h"
#include "platform/process.h"
#include "sidekick/browser_window.h"
#include "sidekick/main_window.h"
#include "KxComposeDialog.h"
#include "sidekick/settings.h"
#include "sidekick/sidekick.h"

#if defined(__SANITIZE_ADDRESS__)
// The browser engine library frees some of its objects through a base of
// another size; that check is left to its own builds.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
#endif

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    sidekick::MainWindow main; // hidden; its window menu holds the About box
    sidekick::BrowserWindow browser;
    sidekick::BrowserPoster poster(&browser);
    kxsup::InstallComposeDialog(&app);

    const auto windows = plat::open_desktop_windows();
    sidekick::Options options;
    options.program_file = plat::current_program_path();
    options.folder = sidekick::FolderOf(options.program_file);
    sidekick::Sidekick helper(options, *windows, &poster);

    int status = 0;
    std::thread worker([&] {
        status = helper.Run();
        QMetaObject::invokeMethod(
            &app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    return status;
}
