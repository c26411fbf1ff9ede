#pragma once
// Character checks and conversions, text files that may be 16-bit Unicode,
// and small file-system helpers.
//
// A Unicode text file holds UTF-16 little-endian characters behind the
// byte-order mark FF FE (a file that starts with FE FF is taken as Unicode
// too and read the same way). 8-bit texts are UTF-8. The "unicode" flag of
// the file functions is 1 for Unicode, 0 for plain 8-bit text.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "KxCString.h"
#include "KxErrors.h"
#include "platform/clock.h"

// 0 and a bounded copy (as strncpy: zero padding, no terminator when the
// source fills the size) when every character is ASCII; 2035 and nothing
// copied otherwise. Null texts give 2006.
int TchrToAscii(char* destination, const char* source, int size);
// An all-ASCII text is converted into at most size bytes (terminated when
// there is room) and gives 0; otherwise only the characters before the first
// one of 128 or above are copied (at most size bytes, no terminator) and the
// result is 2035. Null texts give 2006.
int WsToAscii(char* destination, const char16_t* source, int size);
// First occurrence of part in text, ignoring case; null when either text is
// empty or null or there is none.
const char* UiStrStr(const char* text, const char* part);
char* UiStrStr(char* text, const char* part);

// Opens a file. Reading or appending sets *unicode from the file's
// byte-order mark and reads on behind it; writing with *unicode 1 writes the
// mark first. Null when the file cannot be opened (*unicode unchanged).
FILE* FOpen(const char* path, const char* mode, int* unicode);
// 1 for a file starting with FF FE, -1 for FE FF, else 0; the position is
// kept.
int FileIsUnicode(FILE* file);
// One line of at most size - 1 characters (16-bit ones for Unicode, given as
// UTF-8 within size bytes), without its last line feed. Null at the end of
// the file, on a read error and for a null file.
char* FGets(char* buffer, int size, FILE* file, int unicode);
// Formats into a work buffer of size bytes (longer text is cut) and writes
// it: plain text as it is, Unicode as 16-bit characters. Returns the number
// of characters written (16-bit ones for Unicode), -1 for a null file.
int FPrint(FILE* file, int unicode, int size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int vFPrint(FILE* file, int unicode, int size, const char* format, va_list args);

// File-system helpers of the engine library. Failures are logged and given
// back as codes (or as 0 where the result is a success flag).
class VuVuziUtilsC {
public:
    VuVuziUtilsC() = default;
    VuVuziUtilsC(const VuVuziUtilsC&) = default;
    VuVuziUtilsC& operator=(const VuVuziUtilsC&) { return *this; }

    // Files here have no hidden attribute (and a leading dot would rename
    // the file): the file's existence is checked and nothing is changed.
    static KxErrors::KxErrorT HideFile(const char* name, int hide);
    // Creates every folder of the path in turn; 0 when the whole path is a
    // folder afterwards.
    static KxErrors::KxErrorT MakeFolder(const char* path);
    // 1 when the name is a file or a folder.
    static int FileExists(const char* name);
    // Without force a missing file counts as deleted (1). Otherwise non-zero
    // on success, 0 on failure (logged).
    static int DeleteFile(const char* name, int force);
    // Copies through a temporary file beside the destination, so a failed
    // copy leaves the destination as it was. Non-zero on success.
    static int CopyFile(const char* source, const char* destination, int failIfExists);
    // Splits "drive:folder/name.ext" ('/' and '\' both separate folders);
    // null outputs are skipped. A path without a colon has an empty drive; a
    // file name without a dot is all name. The folder is the text before the
    // last separator, without it: empty for a file in the root folder as for
    // a bare name.
    static void SplitPath(const char* path, KxCString* drive, KxCString* folder, KxCString* name,
                          KxCString* extension);
    // Joins drive ":" (when not empty), folder "/" (whenever a folder is
    // given, an empty one too, so that an empty folder is the root; '\' in
    // the folder becomes '/'), name, "." and extension (when not empty).
    static void MakePath(KxCString& result, const KxCString* drive, const KxCString* folder,
                         const KxCString* name, const KxCString* extension);
    // The file's last-write time (UTC file time): 2006 for a null name,
    // 1014 for a missing file, the operating-system error form otherwise.
    static KxErrors::KxErrorT GetLastWriteTime(const char* name, plat::FileTime& time);
};
