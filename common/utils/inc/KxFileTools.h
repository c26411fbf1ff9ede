#pragma once
// File utilities of the spool programs: keyword values of settings files
// (above all "plotter.cfg" in the folder named by PLOTHOME), text and path
// conversions, deleting, moving, copying and recycling the files of a
// folder, counting and sizing files, whole text files as growable strings,
// making sure a folder exists and finding a free file name.
//
// Paths are written with '/'; '\' is accepted in paths read. Diagnostics go
// to the debug monitor `p` (KxMonitor.h); the keyword lookups hand their
// message to the caller instead.
//
// Links. The folder walks never follow a symbolic link: a link inside a
// folder is deleted, moved or copied as a link, and its target is never
// entered, changed or read. The recycle bin is the user's freedesktop Trash
// (platform/trash.h).
#include <cstdint>
#include <cstdio>

#include "kxlist.h"

namespace kxsup {

// Keyword lookups. A line whose first characters are the keyword (case
// counts) carries the value behind it, after one character and any run of
// blanks, tabs and '='. The result is the length of the value copied (cut to
// fit the buffer with its terminator), 0 when the keyword is absent or its
// value empty, or minus the length of a message when the search could not be
// made; the message is copied when a buffer is given and it fits.
int16_t GetPlotterCfgString(const char* keyword, char* value, uint32_t size, char* message,
                            uint32_t messageSize);
int16_t GetEnvPathCfgString(const char* keyword, char* value, uint32_t size, const char* variable,
                            const char* fileName, char* message, uint32_t messageSize);
int16_t GetConfigString_File(const char* keyword, char* value, uint32_t size, const char* path,
                             char* message, uint32_t messageSize);
// Lines are read in pieces of up to 1022 characters; line ends (LF, CR LF,
// CR CR LF) are not part of the value.
int16_t GetConfigString_Stream(const char* keyword, char* value, uint32_t size, FILE* file,
                               char* message, uint32_t messageSize);

// `destination` = source with every occurrence of `find` replaced (left to
// right, replacements not searched again); the destination is large enough.
void ConvertSubStrings(const char* source, char* destination, const char* find,
                       const char* replacement);
// Components holding "~" are looked up; there are no short names here, so a
// component that exists keeps its name and a missing one leaves the
// destination untouched. Returns the result's length, or 0.
int32_t ConvertToLongPath(const char* path, char* destination);
// The running program's folder; 1, or 0 (also when it does not fit the
// buffer).
int32_t GetProcessDirectory(char* buffer, uint32_t size);

// 1 when the file cannot be opened for reading or another open of it exists
// (any other open: ...ForRead; an open for writing: ...ForWrite). Another
// open is detected through a file lease where the file system offers one.
int32_t FileIsOpenForRead(const char* path);
int32_t FileIsOpenForWrite(const char* path);

// Free bytes for the user on the file system holding the path (or its
// deepest existing folder); 0 when it cannot be queried.
uint64_t KxGetDiskFreeSpace(const char* path);
// Total size of the regular files matching the pattern (wildcards in its
// last component); with `recurse`, of every file in the matching folders too.
uint64_t KxGetFileSize(const char* pattern, int32_t recurse);

// Deletes the files (not folders, not names beginning with '.') directly in
// the folder; 1 when all went.
int32_t KxDeleteFilesInFolder(const char* folder);
// Moves (copy 0) or copies the files directly in `source` into
// `destination`; an existing destination file is never replaced. 1 when all
// were transferred.
int32_t KxXferFilesInFolder(const char* source, const char* destination, int32_t copy);
// Moves a file or folder into the Trash; 1 on success and when the path does
// not exist.
int32_t FolderOrFileToRecycleBin(const char* path);
// The text after the last separator (one trailing separator ignored).
void GetLastFolderName(const char* path, char* out);
// Deletes a file or a folder with all its contents. `subPath` is empty or
// begins with a separator.
int32_t DeleteEntireFolder(char* path, char* subPath, int32_t recurse);
// Deletes the files of root + subPath and, with `recurse`, its folders. One
// trailing separator is removed from both texts in place.
int32_t DeleteEntireContentsOfFolder(char* root, char* subPath, int32_t recurse);
// Entries directly in the folder that are not folders; 1 when the path is not
// an existing folder; 0 for a path of 256 characters or more.
int32_t NumFilesInDir(const char* folder);

// The whole text file with LF line ends as a new growable string (delete it
// with KxStringDelete); null for an empty or unreadable file.
KxString* VuVuziToString(const char* path);
// 1 when the folder exists afterwards (all missing levels created).
int32_t KxCreateDir(const char* path);
// Finds a free name: the path itself or, when taken, the base name followed
// by 1, 2, ... before the extension. A name is free when it cannot be opened
// for reading and nothing of that name exists (a file that exists but cannot
// be read counts as taken). Nothing is created: the name is only handed out,
// and another caller may be handed it too until a file of it exists.
// *result is a new 260-byte text (free()); 1, or 0 with *result null.
int32_t Kx_GetUniqueFileName(const char* path, char** result);

} // namespace kxsup
