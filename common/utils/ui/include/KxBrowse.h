#pragma once
// KxBrowseC: choosing a computer on the network, a printer, a directory or
// a file. The root and the first selection come from the browse type and
// a start path; the title from the library's string table or the caller.
//
// Types: 0 the desktop ("/") as root, the start path selected; 1 the drives
// (mount points) as root; 2 the network as root; 3 and above 4 the desktop,
// start path unused; 4 the start path as root (nothing outside it can be
// chosen).
//
// Results: 0 when an item was chosen (the result string then holds its path,
// or its display name for computers), 2050 when none was (the result string
// is left alone).
#include "KxCString.h"
#include "KxErrors.h"
#include "KxLogStream.h"
#include "KxUiTypes.h"

class QWidget;

enum : UINT {
    KX_BIF_BROWSEFORCOMPUTER = 0x1000,
    KX_BIF_BROWSEFORPRINTER = 0x2000,
    KX_BIF_BROWSEINCLUDEFILES = 0x4000,
};

// What the browser is opened with and what it gives back.
struct KxBrowseRequestT {
    KxCString title;
    UINT flags = 0;
    KxCString root;      // what the browser shows (and nothing above it)
    KxCString selection; // selected first; empty: none
    KxCString path;      // the chosen item's path (empty when it has none)
    KxCString displayName;
};

class KxBrowseC {
public:
    using BrowseFlagsT = uint32_t;

    KxBrowseC() = default;
    // A copy takes the logging stream's settings (message level and mode)
    // and the start selection.
    KxBrowseC(const KxBrowseC& other);
    KxBrowseC& operator=(const KxBrowseC& other);
    virtual ~KxBrowseC() = default;

    KxErrors::KxErrorT BrowseForComputer(QWidget* owner, KxCString& result, int titleId = -1);
    KxErrors::KxErrorT BrowseForComputer(QWidget* owner, KxCString& result, const KxCString& title);
    KxErrors::KxErrorT BrowseForPrinter(QWidget* owner, KxCString& result, BrowseFlagsT type = 0,
                                        int titleId = -1);
    KxErrors::KxErrorT BrowseForPrinter(QWidget* owner, KxCString& result, const KxCString& title,
                                        BrowseFlagsT type);
    KxErrors::KxErrorT BrowseForDirectory(QWidget* owner, KxCString& result, BrowseFlagsT type,
                                          const KxCString& start, int titleId = -1);
    KxErrors::KxErrorT BrowseForDirectory(QWidget* owner, KxCString& result, const KxCString& title,
                                          BrowseFlagsT type, const KxCString& start);
    KxErrors::KxErrorT BrowseForFile(QWidget* owner, KxCString& result, BrowseFlagsT type,
                                     const KxCString& start, int titleId = -1);
    KxErrors::KxErrorT BrowseForFile(QWidget* owner, KxCString& result, const KxCString& title,
                                     BrowseFlagsT type, const KxCString& start);

protected:
    KxErrors::KxErrorT BrowseFor(QWidget* owner, KxCString& result, BrowseFlagsT type,
                                 UINT browserFlags, UINT titleId, BOOL wantPath,
                                 const KxCString& start);
    KxErrors::KxErrorT BrowseFor(QWidget* owner, KxCString& result, BrowseFlagsT type,
                                 UINT browserFlags, const KxCString& title, BOOL wantPath,
                                 const KxCString& start);
    // Runs the browser modally; TRUE when an item was chosen. The Qt
    // dialogs here; tests put a scripted operator in its place.
    virtual BOOL RunBrowser(QWidget* owner, KxBrowseRequestT& request);

    // The object's own error lines.
    KxLogStreamC m_Log;
    // The item selected first (type 0: the start path); it lives only while
    // one browse runs, and is empty otherwise.
    KxCString m_StartSelection;
};
