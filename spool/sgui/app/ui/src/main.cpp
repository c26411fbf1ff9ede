// Controller: the operator console of the spool engine.
//
//   Controller [-resume] [-ns] [-debug] [-minimised] [-nosplash] [-noprompt]
//              [-hidden] [-telvar]
//
// Its spool home is $PLATE_SPOOL_HOME or the parent of its own "System"
// folder.
#include <QApplication>
#include <QSessionManager>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <cstdlib>
#include <filesystem>

#include "KxMonitor.h"
#include "KxQtWindow.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/system_info.h"
#include "plugincomms/SpoolHome.h"
#include "sgui/ConsoleLog.h"
#include "sguiapp_ui/ConsoleWindow.h"
#include "spoolprofile/app_profile.h"

namespace {

const char* kInstallText = "This program has not been installed correctly yet.\n\nPlease run the "
                           "Configuration Editor for this product to complete the installation "
                           "process.";

std::string CommandLineText(const QStringList& arguments) {
    std::string text;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!text.empty()) text += ' ';
        text += arguments[i].toLocal8Bit().toStdString();
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Mend: the loop ends when the main window is destroyed, and only then.
    // A hidden console shows no window, and closing a message box would
    // otherwise end the loop as the last window closed, without the quit.
    app.setQuitOnLastWindowClosed(false);
    if (QGuiApplication::platformName() != "offscreen") KxInstallQtMessageBox();
    std::string caption = sgui::Identity().caption;

    sguiapp_ui::ConsoleOptions opt;
    if (!sguiapp::ParseCommandLine(CommandLineText(app.arguments()), opt.start)) {
        plat::message_box(sguiapp::UsageText(), caption,
                          plat::kMbOk | plat::kMbIconInformation | plat::kMbSetForeground);
        return sguiapp::kExitNormal;
    }
    kxsup::g_MonitorFileName = "controller.log";
    if (opt.start.debug) {
        kxsup::EnableOutput();
        sguiapp::SendTracesToTheDebugLog();
    }
    const unsigned stop =
        plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal | plat::kMbSetForeground;
    opt.home = plugincomms::GetHomeFromProcessDir();
    if (opt.home.empty())
        return sguiapp::StartUpFailure(kInstallText, "Program Initialisation", stop);
    // The console's profile names its caption and the engine; a profile that
    // cannot be loaded is told and the defaults stay.
    spoolprofile::AppProfile profile(true);
    const std::string profile_folder = opt.home + "/Profile/Viewer";
    if (!profile.Load(profile_folder))
        sguiapp::Say(sguiapp::kProfileFailedText + profile_folder, caption);
    caption = sguiapp::ProfileCaption(
        {profile.SystemName(), profile.ProductName(), profile.AbbreviatedName()});
    sgui::Identity().caption = caption;
    sgui::Identity().engine_name = profile.AbbreviatedName();
    opt.console_profile = {profile.SystemName(), profile.ProductName(), profile.VersionNumber(),
                           profile.CompanyName(),
                           profile.HasOwnIcon() ? profile.Icon("").pixmap(32, 32) : QPixmap()};
    app.setWindowIcon(profile.Icon(opt.home + "/System/Controller.exe"));

    opt.program_dir = std::filesystem::path(plat::current_program_path()).parent_path().string();

    // The runtime folder holds the console's pipe and its presence: without
    // it nothing else can work, and the operator is told which folder it is
    // and what it must be.
    if (plat::runtime_dir().empty()) {
        const uint32_t error = plat::last_error();
        const plat::RuntimeDirInfo info = plat::runtime_dir_info();
        std::string text = sguiapp::RuntimeFolderText(info);
        if (text.empty())
            text = "The runtime folder\n\n\"" + info.path +
                   "\"\n\ncould not be made or used (error " + std::to_string(error) + ").";
        return sguiapp::StartUpRefusal(text, caption, stop, opt.home);
    }

    // A second console brings the first to the front and ends quietly.
    if (plat::presence_held(sguiapp::kConsoleWindowClass)) {
        plat::presence_request(sguiapp::kConsoleWindowClass, plat::PresenceRequest::Show);
        return 0;
    }
    QPointer<sguiapp_ui::ConsoleWindow> target;
    auto presence =
        plat::Presence::announce(sguiapp::kConsoleWindowClass, caption,
                                 [&target, hidden = opt.start.hidden](plat::PresenceRequest r) {
                                     QMetaObject::invokeMethod(qApp, [&target, r, hidden] {
                                         if (!target || target->Destroyed()) return;
                                         if (r == plat::PresenceRequest::Close) {
                                             target->close();
                                         } else if (!hidden) {
                                             target->showNormal();
                                             target->raise();
                                             target->activateWindow();
                                         }
                                     });
                                 });
    if (!presence) {
        // Another console came up at the same moment: it takes over.
        if (plat::presence_request(sguiapp::kConsoleWindowClass, plat::PresenceRequest::Show))
            return sguiapp::kExitNormal;
        return sguiapp::StartUpFailure(
            "Windows could not enable this program to run.  The window class used for this "
            "application was not successfully registered.  Cannot continue.  Try re-starting your "
            "system.",
            caption, stop);
    }
    // The editor announces itself only under its class name with the GUID;
    // the plain name alone would never find it, so both are looked for.
    if (plat::presence_held(sguiapp::kEditorPlainClass) ||
        plat::presence_held(sguiapp::kEditorWindowClass))
        sguiapp::Say("You are currently running the editor for this application.\n\nAny changes "
                     "you make in the editor will not take effect until you restart this "
                     "application.",
                     caption);

    // A leftover engine is ended before the new one starts.
    if (sguiapp::CheckLeftoverEngine(sguiapp::SystemLeftoverProbe()) ==
        sguiapp::LeftoverResult::Refused)
        return sguiapp::StartUpFailure(sguiapp::DormantPartText(caption), caption,
                                       sguiapp::kSayFlags);

    if (opt.start.splash) profile.ShowSplash(sguiapp::kSplashMs);
    opt.on_destroyed = [] { QCoreApplication::exit(0); };
    sguiapp_ui::ConsoleWindow window(opt);
    target = &window;
    // Start tells the operator why it failed.
    if (!window.Start()) return sguiapp::kExitStartFailed;
    // The console runs in the high priority class when the system lets it;
    // without the right to raise it, it keeps its own.
    plat::set_process_priority_class(plat::kHighPriorityClass);
    if (opt.start.hidden) {
    } else if (opt.start.minimised) {
        window.showMinimized();
    } else {
        window.show();
    }
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager& manager) {
                         if (!window.QueryEndSession()) manager.cancel();
                     });
    const int code = app.exec();
    sgui::DebugLog("Fell out of bottom of message loop. Calling CloseDown()\n");
    return code;
}
