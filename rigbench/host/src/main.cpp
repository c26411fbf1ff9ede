// rigbench: the engineering test host.
#include <QApplication>

#include "KxComposeDialog.h"
#include "KxQtWindow.h"
#include "RigbenchUi.h"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    KxInstallQtMessageBox();
    kxsup::InstallComposeDialog(&qt);
    int result = 0;
    {
        CRigbenchApp app;
        result = app.Run();
    }
    return result;
}
