// requeuecfg: marks spool queues as barcode queues and puts the barcode
// program into their chains. The module folder is the program's folder; the
// spool home is the folder above it.
#include <QApplication>
#include <QMessageBox>
#include <string>

#include "dialogs.h"
#include "platform/notify.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    plat::set_message_box_handler([](const std::string& text, const std::string& title,
                                     unsigned flags) {
        QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                        QString::fromStdString(text));
        if ((flags & plat::kMbButtonMask) == plat::kMbOkCancel) {
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            return static_cast<int>(box.exec() == QMessageBox::Ok ? plat::kIdOk : plat::kIdCancel);
        }
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return static_cast<int>(plat::kIdOk);
    });
    std::string line;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        line += (i > 1 ? " " : "") + (arg.find(' ') != std::string::npos ? "\"" + arg + "\"" : arg);
    }
    rqc::Requeue state(plat::current_program_path());
    CRequeuecfgDlg dlg(state);
    if (!dlg.Init(line)) return 0;
    dlg.exec();
    return 0;
}
