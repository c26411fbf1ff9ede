#pragma once
// The driver's user texts by number, from the text library
// "PlaterunWResources.dll" in the home folder (STITCH_HOME, else PLOTHOME),
// loaded for each look-up. Every text has a built-in default.
#include <string>

// The home folder; empty when neither variable is set.
std::string PtHomeFolder();
// The text library holds strings only, so its dialogs are the program's own:
// logs why the library's dialog `dialog` is not used, under `who`.
void PtLogLibraryDialog(const char* who, const char* dialog);
// 0 with the text; 1 when the library cannot be loaded (its path in
// `detail`); 2 when it holds no string of that number. Fits the SCSI
// layer's text loader.
int PtLoadText(int id, std::string& text, std::string& detail);
// The text of `id`, or `fallback` with a log line naming the library that
// could not be loaded or the identifier that is missing. `who`, when given,
// begins the log line.
std::string PtText(int id, const char* fallback, const char* identifier, const char* who = nullptr);
// The export of the text library: copies string `id` into `buffer` (at most
// size - 1 characters and a terminator); returns its length, 0 when missing.
using PtLoadStringFn = int (*)(unsigned id, char* buffer, int size);
constexpr const char* kPtTextLibrary = "PlaterunWResources.dll";
constexpr const char* kPtLoadStringExport = "PlaterunLoadString";
// Makes the SCSI layer take its texts from here.
void PtInstallTextLoader();
