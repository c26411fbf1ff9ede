#pragma once
// Text fitting, path splitting and folder helpers of the plain-function
// programs.
//
// Paths are written with '/'; '\' is accepted as a separator in every path
// read (paths from configuration files). Output buffers for paths hold
// kKxMaxPath characters (terminator included) unless a size is given. No
// function here changes the process's current folder.
#include <cstdint>

namespace kxsup {

constexpr int32_t kKxMaxPath = 260;

// Measures the first `length` characters of `text` in pixels, in whatever
// font `context` stands for. The window side (kxsupport_ui) measures with a
// painter's font; tests measure with fixed widths.
using KxTextMeasureFn = int32_t (*)(void* context, const char* text, int32_t length);

// Makes the text exactly `width` characters long: blanks pad a shorter one, a
// longer one keeps its first three characters, "..." and its last width - 6.
// The buffer holds width + 1 characters. 0 and no change for a width below 7.
int32_t Fit_String(char* text, int32_t width);

// Fits the text (in place, room for 264 characters) to `width` pixels less a
// margin of 4, cutting characters off its end and appending "...". The
// result is also limited to `largest` characters. 1 when it fitted (or fitted
// after cutting), 0 when even one character and "..." do not fit (the text is
// then "...").
int32_t FitTextToWidthWith(KxTextMeasureFn measure, void* context, char* text, int32_t largest,
                           int32_t width);

// Shortens a path with "..." until it is at most `width` pixels wide, into
// `out` (4096 bytes). Placement 1 cuts characters after a leading "...", 2
// before a trailing "...", 3 (paths holding a separator) whole folder names
// after "first part/..." ("/data/jobs/plate.tif" becomes "/...data/jobs/plate.tif",
// then "/.../jobs/plate.tif", "/.../plate.tif" and at last "/..."). A path
// that fits is copied unchanged. 0 for a bad placement (the output then
// holds the path as it is), else 1.
int32_t FitPathToWidthWith(KxTextMeasureFn measure, void* context, const char* path, char* out,
                           int32_t width, int32_t placement);

// The file name after the last separator, cut at its last dot.
void Get_FileName(char* out, const char* path);
// Name after the last separator into `name`, the part before it into `dir`
// (empty when there is none). Returns the name's length + 1.
int32_t ParseFilePath(const char* path, char* dir, char* name);
// Keeps the part after the last separator (in place).
void DitchTheDir(char* path);
// Cuts the path at its last separator: 1, or 0 (unchanged) when there is none.
int32_t GetTheDir(char* path);
// `buffer` = the name up to its last dot when a dot follows the first
// character; returns the buffer, or the name itself when there is no such dot.
const char* RemoveFileExtn(const char* name, char* buffer);
// 1 when the lower-cased name's part from its last dot equals `extension`.
int32_t CheckFileExtn2(const char* name, const char* extension);
// 1 when the name ends with `ending`, letter case ignored.
int32_t CheckFileExtn3(const char* name, const char* ending);
// A text holding a double quote loses the run of quotes at its start and is
// cut at the next quote.
void StripQuotes(char* text);

// Existence tests; quoted paths are accepted. Links are followed.
int32_t FileExists(const char* path);
int32_t DirExists(const char* path);
// 1 for an absolute path (one that begins with '/').
int32_t DirFormatCorrect(const char* path);
// The deepest existing folder on the path into `out`; 0 when not even the
// first level exists (a file name without a folder part names no folder).
int32_t Get_ExistingDirRoot(const char* path, char* out);
// Creates every missing folder of the path (a trailing separator is
// ignored). 1 on success; 0 with *error = 1018 when no level exists, else
// the system error of the failed creation.
int32_t CreateDirectory_Multiple(const char* path, uint32_t* error);
// Replaces the path (buffer of `size` bytes) by its full path, resolved from
// the path's own folder. 0 when the path has no folder part, that folder
// cannot be entered, or the result does not fit.
int32_t GetFullFileName(char* path, uint32_t size);
// Searches the folder and the folders below it, depth first in name order,
// for the name (wildcards allowed, case ignored); links to folders are not
// entered. 1 when found: FoundFile() then gives the folder joined with the
// name as written.
int32_t FindFirstFileAnywhere(const char* name, const char* folder);
const char* FoundFile();

} // namespace kxsup
