#pragma once
// The barcode creator's run: arguments, the log "bar.log", the code to draw,
// the image and its file. Exit codes: 0 the image was written; 1 an
// argument, set-up, code or drawing failure; 2 the image could not be saved.
#include <string>
#include <vector>

namespace barcode {

enum : int { kExitOk = 0, kExitFailed = 1, kExitNotSaved = 2 };

// One run with the arguments after the program's name. The log goes to
// "bar.log" in the folder PLOTHOME names, which is set first when missing
// (see PlotHomeFor).
int RunBarcode(const std::vector<std::string>& args);

// The folder of the program at `programPath`, or the folder above it when
// the program's folder holds the controller console ("controller.exe", or
// "Controller" in any letter case).
std::string PlotHomeFor(const std::string& programPath);

// The elapsed-time text of the log: milliseconds below one second, seconds
// below a minute, else minutes ("%2.2f %s").
std::string ElapsedText(uint32_t startTick, uint32_t nowTick);

} // namespace barcode
