#pragma once
// CKxAppUtils: the running program's folder and file name, splitting and
// joining paths, a free variant of a file name, and creating a folder with
// its missing parents. Static operations without state.
//
// A path splits into drive (text before the first ":", without it), folder
// (without its final separator), name and extension (without its "."). Both
// "/" and "\" separate folders in what is read; joined paths use "/".
//
// (The rest of the application utilities join this class where they are
// built; this header holds the operations that the imager client and the
// browse button need.)
#include "KxCString.h"
#include "KxErrors.h"
#include "KxLibrary.h"

class CKxAppUtils {
public:
    // The full path of the running program, or with folderOnly its folder.
    static KxErrors::KxErrorT GetModulePath(KxCString& out, bool folderOnly);
    // The same for the module (program or library) that holds `module`, an
    // address inside it; null means the running program.
    static KxErrors::KxErrorT GetModulePath(KxModuleHandleT module, KxCString& out, bool folderOnly);
    // The file name of the running program / of a module, optionally without
    // its extension.
    static KxErrors::KxErrorT GetModuleName(KxCString& out, bool noExtension);
    static KxErrors::KxErrorT GetModuleName(KxModuleHandleT module, KxCString& out, bool noExtension);

    // Null outputs are skipped. A file name without "." is all name.
    static void SplitPath(const KxCString& path, KxCString* drive, KxCString* folder, KxCString* name,
                          KxCString* extension);
    // drive + ":", folder + "/", name, "." + extension; each when given and
    // not empty.
    static void MakePath(KxCString& out, const KxCString* drive, const KxCString* folder, const KxCString* name,
                         const KxCString* extension);
    // As MakePath, with "_" and the local time ("%02d%02d%04d_%02d%02d%02d":
    // day, month, year, hour, minute, second) after the name.
    static void MakeTimeStampedPath(KxCString& out, const KxCString* drive, const KxCString* folder,
                                    const KxCString* name, const KxCString* extension);

    // 1 when something matches the path ("*" and "?" match in the last
    // part; a folder counts; letter case is ignored when the exact name is
    // missing), else 0.
    static int FileExists(const char* path);
    // The first of path's name with "_000" .. "_998" added whose file could
    // be created anew: that file is created (empty, mode 0600), so the name
    // is the caller's and no other caller can be given it. Empty when none
    // could be created.
    static KxCString MakeUniqueName(const char* path);
    // Creates the folder and its missing parents; 0 when it exists.
    static KxErrors::KxErrorT MakeFolder(const char* path);
};
