#pragma once
// Browse dialogs, text fitted to a width, and bitmap loading.
//
// The dialogs are Qt's own (non-native) file dialog, shown modally on the
// calling (GUI) thread and centred on the work area; without an application
// object they return 0 at once. No function here changes the process's
// current folder.
#include <cstdint>

#include "KxUiHandles.h"

namespace kxsup {

// The file types of BrowseForFile; the filter index is 1-based:
// 1 "Calibration Files (*.CAL)", 2 "Text Files (*.TXT)", 3 "System Files
// (*.SYS)", 4 "Image Files (*.TIF)", 5 "Executable Files (*.EXE)", 6 "Log
// Files (*.LOG,*.TXT)", 7 "All Files (*.*)". Patterns match any letter case.
constexpr int32_t kKxFileTypes = 7;

// `path` (260 bytes) in: a starting path, may be quoted; out: the chosen
// file's full path. The dialog starts in the deepest existing folder of the
// path with the rest of the path as the file name. With `mustExist` only an
// existing file is accepted. 1, or 0 when cancelled (the path then holds the
// starting path without its quotes).
int32_t BrowseForFile(HWND owner, const char* title, char* path, int32_t filterIndex,
                      int32_t mustExist);
// A folder: the folder the dialog shows, joined with the name typed into its
// name box (which may name a folder that does not exist yet). 1 with the
// folder in `path`, 0 when nothing was chosen.
int32_t BrowseForDirectory(HWND owner, const char* title, char* path);
// As BrowseForDirectory, then creates the folder with every missing level;
// 0 (after a message box) when that fails.
int32_t BrowseForNewDirectory(HWND owner, const char* title, char* path);
// 1 when the path names an existing file, or the user chose one in its place
// after being told the file is missing.
int32_t LocateFile(const char* displayName, char* path, int32_t filterIndex);

// Text fitting measured in the painter's font (the plain algorithms are in
// KxPaths.h).
int32_t FitTextToWidth(HDC dc, char* text, int32_t largest, int32_t width);
int32_t FitPathToWidth(HDC dc, const char* path, char* out, int32_t width, int32_t placement);
// Sets the control's text (labels, line edits, buttons: any widget with a
// "text" property) to the path fitted to its width in its parent's font.
// 1 when the text was set.
int32_t SetWindowTextToFit(HWND control, const char* path, int32_t placement);

// A ".BMP" file as a bitmap. The file's headers are checked against the file
// before anything is decoded (type, sizes, planes, bit count, compression,
// colour table, pixel data within the file); `text` (of `size` bytes) is
// empty after a clean load and holds the reason otherwise.
HBITMAP LoadBitmapFile(const char* path, char* text, uint32_t size);

} // namespace kxsup
