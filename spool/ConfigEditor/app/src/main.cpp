// Editor: the spool configuration editor.
//
//   Editor                          the Queue Configuration window
//   Editor -update <home>           rewrite the home's files, no window
//   Editor -preferences <home>      only the General Preferences dialog
//   Editor -silent                  check and save without a window
//
// Without -update or -preferences the spool home is the parent of the
// program's own "System" folder.
//
// PLATE_EDITOR_ANSWER ("ok" or "cancel"), for tests: the General
// Preferences dialog of -preferences is answered so once it shows.
#include <QApplication>
#include <QGuiApplication>
#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "KxMonitor.h"
#include "KxQtWindow.h"
#include "editor_ui/profiles.h"
#include "editor_ui/windows.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "spoolcfg/editor_start.h"
#include "spoolcfg/queue_pages.h"
#include "spoolcfg_ui/dialogs.h"

namespace {

const spoolcfg::DataSetOptions kOptions{"Editor", "Ostrel Output Controller"};
constexpr uint32_t kSplashMs = 5000;

// The profiles of the home: the caption, product name and window icon.
spoolcfg::DataSetOptions LoadProfiles(editor_ui::EditorProfiles& profiles,
                                      const std::string& home) {
    profiles.Load(home);
    if (!profiles.EditorIcon().isNull()) QApplication::setWindowIcon(profiles.EditorIcon());
    return profiles.Options();
}

// The scripted answer to the first dialog, for tests: "ok", "cancel" or
// none.
void AnswerWhenShown(QDialog& dialog) {
    const char* env = std::getenv("PLATE_EDITOR_ANSWER");
    const std::string answer = env ? env : "";
    if (answer != "ok" && answer != "cancel") return;
    QTimer::singleShot(0, &dialog, [&dialog, answer] {
        if (answer == "ok")
            dialog.accept();
        else
            dialog.reject();
    });
}

std::string CommandLineText(const QStringList& arguments) {
    std::string text;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!text.empty()) text += ' ';
        text += arguments[i].toLocal8Bit().toStdString();
    }
    return text;
}

bool AnotherEditorRuns() {
    for (const char* name : {spoolcfg::kEditorWindowClass, spoolcfg::kEditorPlainClass}) {
        if (!plat::presence_held(name)) continue;
        kxsup::p("InitApp(): the editor already runs; bringing it to the front.\n");
        plat::presence_request(name, plat::PresenceRequest::Show);
        return true;
    }
    return false;
}

// Mend: with no display named, the window system's start-up aborted the
// program before it did anything, also in the update that installers run in
// the background. Without a display the editor runs on the offscreen
// platform, and its boxes go to the error output and the log.
void UseOffscreenWithoutADisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (std::getenv(name)) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace

int main(int argc, char** argv) {
    UseOffscreenWithoutADisplay();
    QApplication app(argc, argv);
    // A queue's icon is any picture that Qt reads.
    spoolcfg::SetIconProbe([](const std::string& path) {
        return QImageReader(QString::fromStdString(path)).canRead();
    });
    kxsup::g_MonitorFileName = "editor.log";
    kxsup::EnableOutput();
    const std::string commandLine = CommandLineText(app.arguments());
    // Boxes are shown where someone can answer them, in every mode but the
    // update; without a screen (and in the update) they go to the error
    // output and take their default answer.
    const spoolcfg::StartRequest request =
        spoolcfg::ParseEditorCommandLine(commandLine, kOptions.caption, [] {
            if (QGuiApplication::platformName() != "offscreen") KxInstallQtMessageBox();
        });
    if (!request.ok) return request.exitCode;

    editor_ui::EditorProfiles profiles;
    if (request.mode == spoolcfg::EditorMode::Update) {
        spoolcfg::DataSet data(request.home, LoadProfiles(profiles, request.home));
        return spoolcfg::UpdateConfiguration(data);
    }
    // Every mode but the update finds or announces the editor and the
    // console by name in the runtime folder: one that others may enter is
    // refused as the console refuses it.
    if (request.mode == spoolcfg::EditorMode::Preferences) {
        if (!spoolcfg::RuntimeFolderUsable(kOptions.caption)) return 1;
        spoolcfg::DataSet data(request.home, LoadProfiles(profiles, request.home));
        spoolcfg_ui::GeneralPrefsDialog dialog(data);
        // The dialog goes by the editor's class name, so that the console's
        // Options brings it forward instead of starting another editor.
        QPointer<QDialog> shown(&dialog);
        auto presence = plat::Presence::announce(
            spoolcfg::kEditorWindowClass, "General Preferences", [shown](plat::PresenceRequest r) {
                QMetaObject::invokeMethod(qApp, [shown, r] {
                    if (!shown) return;
                    if (r == plat::PresenceRequest::Close) {
                        shown->reject();
                        return;
                    }
                    kxsup::p("Globals_Dlg(): asked to come to the front.\n");
                    shown->showNormal();
                    shown->raise();
                    shown->activateWindow();
                });
            });
        AnswerWhenShown(dialog);
        dialog.exec();
        presence.reset();
        return 0;
    }

    const std::string home = spoolcfg::HomeFromProgramFolder(plat::current_program_path());
    if (home.empty()) {
        plat::message_box(spoolcfg::kWrongFolderText, kOptions.caption,
                          plat::kMbOk | plat::kMbIconError);
        return 1;
    }
    if (!spoolcfg::RuntimeFolderUsable(kOptions.caption)) return 1;
    if (AnotherEditorRuns()) return 1;

    spoolcfg::DataSet data(home, LoadProfiles(profiles, home));
    data.saveEnabled = true;
    if (request.mode == spoolcfg::EditorMode::Silent) {
        data.InitData();
        editor_ui::DropUnusableIcons(data);
        return spoolcfg::SilentSave(data, true) ? 0 : 1;
    }

    editor_ui::QueueConfigWindow* window = nullptr;
    QPointer<editor_ui::QueueConfigWindow> target;
    // A close asked for while the data set still loads (the splash runs the
    // event loop) is carried out once the window is there.
    bool closeAsked = false;
    auto presence =
        plat::Presence::announce(spoolcfg::kEditorWindowClass, "Queue Configuration",
                                 [&target, &closeAsked](plat::PresenceRequest r) {
                                     QMetaObject::invokeMethod(qApp, [&target, &closeAsked, r] {
                                         if (!target) {
                                             if (r == plat::PresenceRequest::Close)
                                                 closeAsked = true;
                                             return;
                                         }
                                         if (r == plat::PresenceRequest::Close) {
                                             target->reject();
                                             return;
                                         }
                                         target->showNormal();
                                         target->raise();
                                         target->activateWindow();
                                     });
                                 });
    // The splash shows while the data set loads.
    if (profiles.ShowSplash(kSplashMs)) {
        kxsup::p("InitApp(): splash screen shown.\n");
        QApplication::processEvents();
    }
    data.InitData();
    editor_ui::DropUnusableIcons(data);
    editor_ui::QueueConfigWindow mainWindow(data);
    window = &mainWindow;
    target = window;
    QObject::connect(&app, &QGuiApplication::commitDataRequest, window,
                     [window](QSessionManager& manager) {
                         if (!window->endSession()) manager.cancel();
                     });
    QObject::connect(window, &QDialog::finished, &app, [](int) { QApplication::quit(); });
    window->show();
    window->raise();
    window->activateWindow();
    if (closeAsked) QTimer::singleShot(0, window, [window] { window->reject(); });
    app.exec();
    target = nullptr;
    presence.reset();
    return 0;
}
