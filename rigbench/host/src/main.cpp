// rigbench: the engineering test host.
#include <QApplication>
#include <cstdlib>

#include "KxComposeDialog.h"
#include "KxQtWindow.h"
#include "RigbenchUi.h"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    // An unattended run (PLATE_BOX_ANSWERS set) has its boxes answered as the
    // platform's notifier answers them: the text on stderr, the scripted or
    // the default answer. Otherwise they are windows.
    if (!std::getenv("PLATE_BOX_ANSWERS")) KxInstallQtMessageBox();
    kxsup::InstallComposeDialog(&qt);
    int result = 0;
    {
        CRigbenchApp app;
        result = app.Run();
    }
    return result;
}
