#pragma once
// The program's main thread: a Qt application showing the status window and
// the operator dialogs when a display is there, else a plain wait for the
// work thread.
#include <string>
#include <vector>

// True when a window system is named: QT_QPA_PLATFORM, WAYLAND_DISPLAY or
// DISPLAY set and not empty.
bool PtHaveDisplay();

// The run over the arguments with the main thread in the running
// QApplication's event loop: the status window and the operator dialogs
// are installed for the run and removed after it. Returns the exit code.
int PtRunPlaterunWithWindows(const std::vector<std::string>& arguments);

// The program's whole run from main(): a QApplication when a display is
// there (it sees none of the arguments), else the plain wait.
int PtRunPlaterunMain(int argc, char** argv);
