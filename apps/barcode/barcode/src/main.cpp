// barcode: draws a Code 39 or Code 128 barcode into a 1-bit image file.
#include <cstdlib>
#include <string>
#include <vector>

#include <QGuiApplication>

#include "barcode/barcode_run.h"

int main(int argc, char** argv) {
    // Fonts need a GUI application object; the program shows no window, so
    // the offscreen platform serves unless the environment names another.
    // Qt sees only the program's name: every argument is the program's own.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QGuiApplication app(qtArgc, qtArgv);
    return barcode::RunBarcode(std::vector<std::string>(argv + 1, argv + argc));
}
