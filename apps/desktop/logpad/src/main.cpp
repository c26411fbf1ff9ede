// logpad: the log viewer.
#include <QApplication>
#include <QMetaObject>
#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

#include "KxQtWindow.h"
#include "logpad/command_line.h"
#include "logpad/instance.h"
#include "logpad/settings.h"
#include "main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    KxInstallQtMessageBox();
    // Translated texts, when "logpadres.qm" lies beside the program.
    QTranslator translation;
    if (translation.load("logpadres", QCoreApplication::applicationDirPath()))
        app.installTranslator(&translation);

    logpad::LoadApplicationFont();

    std::vector<std::string> args;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        args.push_back(arguments[i].toLocal8Bit().toStdString());
    const logpad::CommandLine line = logpad::ParseCommandLine(args);

    logpad_ui::MainWindow window(line);
    QPointer<logpad_ui::MainWindow> target(&window);
    logpad::InstanceCheck instance = logpad::CheckSingleInstance(
        line.file,
        [target](const std::string& path) {
            if (!target) return false;
            return QMetaObject::invokeMethod(
                target,
                [target, path] {
                    if (target) target->TakeHandOver(path);
                },
                Qt::QueuedConnection);
        },
        [target] {
            QMetaObject::invokeMethod(target, [target] {
                if (!target) return;
                target->raise();
                target->activateWindow();
            });
        });
    // Mends lost search strings: the Current list lives in the user's one
    // profile, so a copy that hands its file over and ends neither seeds nor
    // deletes it; the running copy's own strings stay.
    if (instance.role == logpad::StartRole::HandedOver) return 0;
    // This run's search strings start as the Default ones.
    logpad::CSearchList defaults;
    logpad::LoadSearchList(defaults, true);
    logpad::SaveSearchList(defaults, false);
    if (instance.presence) {
        plat::Presence* presence = instance.presence.get();
        QObject::connect(&window, &logpad_ui::MainWindow::TitleChanged, &window,
                         [presence](const QString& title) {
                             presence->set_title(title.toLocal8Bit().toStdString());
                         });
    }
    // The file of the command line loads before the window shows. A start
    // that fails ends the run: the Current search strings go with it.
    if (line.openFile && !window.OpenDocument(line.file)) {
        logpad::ClearSearchList();
        return 1;
    }
    if (line.maximise)
        window.showMaximized();
    else
        window.show();
    const int rc = app.exec();
    instance.presence.reset();
    logpad::ClearSearchList();
    return rc;
}
