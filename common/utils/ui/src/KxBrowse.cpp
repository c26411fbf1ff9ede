/*
 * Lets the operator pick a computer, printer, folder or file and hands the choice back as text.
 * The public overloads only settle the flags, the title and whether a path is wanted; they all end
 * in the BrowseFor that takes a title text. That one turns the type into a root and a
 * preselection, passes them to RunBrowser in a KxBrowseRequestT and copies the path or display
 * name into the caller's result. RunBrowser shows the Qt dialog and fills the request only when it
 * returns TRUE, so a cancelled dialog leaves the result as it was.
 */
#include "KxBrowse.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QPrinterInfo>
#include <cstdlib>
#include <unistd.h>

#include "KxLogStream.h"
#include "KxQtWindow.h"
#include "KxUiStrings.h"

using namespace KxErrors;

namespace {
// A titleId of -1 asks for the fallback title; any other id is loaded as given.
KxCString Title(int titleId, UINT fallback) {
    return KxLoadString(titleId == -1 ? fallback : UINT(titleId));
}

// The folder that stands for the system's drives: where removable and other
// file systems are mounted.
KxCString DrivesRoot() {
    // PLATE_DRIVES_DIR replaces /media; a variable that is set but empty counts as not set.
    const char* media = std::getenv("PLATE_DRIVES_DIR");
    return media && *media ? media : "/media";
}

QString LocalHostName() {
    // The buffer starts zeroed and gethostname gets one byte less than its size, so a name cut to
    // fit still ends in a zero.
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? QString::fromUtf8(name) : QString();
}

// Compares cleaned path texts, without resolving links. The slash added to the root keeps
// neighbours out: "/media2/x" is not inside "/media", "/media/x" is. A root of "/" already ends in
// a slash and gets no second one.
bool Inside(const QString& path, const QString& root) {
    const QString r = QDir::cleanPath(root), p = QDir::cleanPath(path);
    return p == r || p.startsWith(r.endsWith('/') ? r : r + '/');
}
} // namespace

KxBrowseC::KxBrowseC(const KxBrowseC& other) {
    *this = other;
}

// Takes over the level and mode of the log and the start selection, not the text gathered in the
// log. The const_cast only serves to reach the other object's buffer, which is read and not
// changed.
KxBrowseC& KxBrowseC::operator=(const KxBrowseC& other) {
    if (this == &other) return *this;
    KxLogStrstreambufC& from = const_cast<KxBrowseC&>(other).m_Log.GetBuffer();
    m_Log.GetBuffer().SetMessageLevel(from.GetMessageLevel());
    m_Log.GetBuffer().SetMode(from.GetMode());
    m_StartSelection = other.m_StartSelection;
    return *this;
}

// A computer has no path, so wantPath is FALSE and the result is the display name.
KxErrorT KxBrowseC::BrowseForComputer(QWidget* owner, KxCString& result, int titleId) {
    return BrowseFor(owner, result, 2, KX_BIF_BROWSEFORCOMPUTER,
                     Title(titleId, IDS_KX_CHOOSE_COMPUTER), FALSE, KxCString());
}
KxErrorT KxBrowseC::BrowseForComputer(QWidget* owner, KxCString& result, const KxCString& title) {
    return BrowseFor(owner, result, 2, KX_BIF_BROWSEFORCOMPUTER, title, FALSE, KxCString());
}
KxErrorT KxBrowseC::BrowseForPrinter(QWidget* owner, KxCString& result, BrowseFlagsT type,
                                     int titleId) {
    return BrowseFor(owner, result, type, KX_BIF_BROWSEFORPRINTER,
                     Title(titleId, IDS_KX_CHOOSE_PRINTER), TRUE, KxCString());
}
KxErrorT KxBrowseC::BrowseForPrinter(QWidget* owner, KxCString& result, const KxCString& title,
                                     BrowseFlagsT type) {
    return BrowseFor(owner, result, type, KX_BIF_BROWSEFORPRINTER, title, TRUE, KxCString());
}
KxErrorT KxBrowseC::BrowseForDirectory(QWidget* owner, KxCString& result, BrowseFlagsT type,
                                       const KxCString& start, int titleId) {
    return BrowseFor(owner, result, type, 0, Title(titleId, IDS_KX_CHOOSE_FOLDER), TRUE, start);
}
KxErrorT KxBrowseC::BrowseForDirectory(QWidget* owner, KxCString& result, const KxCString& title,
                                       BrowseFlagsT type, const KxCString& start) {
    return BrowseFor(owner, result, type, 0, title, TRUE, start);
}
KxErrorT KxBrowseC::BrowseForFile(QWidget* owner, KxCString& result, BrowseFlagsT type,
                                  const KxCString& start, int titleId) {
    return BrowseFor(owner, result, type, KX_BIF_BROWSEINCLUDEFILES,
                     Title(titleId, IDS_KX_CHOOSE_FILE), TRUE, start);
}
KxErrorT KxBrowseC::BrowseForFile(QWidget* owner, KxCString& result, const KxCString& title,
                                  BrowseFlagsT type, const KxCString& start) {
    return BrowseFor(owner, result, type, KX_BIF_BROWSEINCLUDEFILES, title, TRUE, start);
}

KxErrorT KxBrowseC::BrowseFor(QWidget* owner, KxCString& result, BrowseFlagsT type,
                              UINT browserFlags, UINT titleId, BOOL wantPath,
                              const KxCString& start) {
    return BrowseFor(owner, result, type, browserFlags, KxLoadString(titleId), wantPath, start);
}

KxErrorT KxBrowseC::BrowseFor(QWidget* owner, KxCString& result, BrowseFlagsT type,
                              UINT browserFlags, const KxCString& title, BOOL wantPath,
                              const KxCString& start) {
    // m_StartSelection holds a value only while the dialog runs; it is cleared again after
    // RunBrowser so that no later call starts from an old selection.
    m_StartSelection.Empty();
    KxBrowseRequestT request;
    request.title = title;
    request.flags = browserFlags;
    request.root = "/";
    switch (type) {
    // Type 0 only preselects the start and leaves the whole tree open, whereas type 4 makes the
    // start the root. With type 4 and a start of "/home/a", choosing "/home/b" is refused by
    // RunBrowser.
    case 0:
        m_StartSelection = start;
        request.selection = m_StartSelection;
        break;
    case 1:
        request.root = DrivesRoot();
        break;
    case 2:
        request.root = "";
        break; // the network: no folder of its own
    case 4:
        if (!start.IsEmpty()) request.root = start;
        break;
    default:
        break;
    }
    const BOOL chosen = RunBrowser(owner, request);
    m_StartSelection.Empty();
    // A cancelled dialog, an empty host name, a system without printers and a choice outside the
    // root all end in this one code.
    if (!chosen) return KxErrorT(2050);
    if (!wantPath) {
        result = request.displayName;
    } else if (!request.path.IsEmpty()) {
        result = request.path;
    } else {
        KxSetMessageLevel(m_Log, 0)
            << " ERROR: "
            << "KxBrowseC::BrowseFor" << KxErrToStr(KxErrorT(0x20000000 | 2)) << std::endl;
    }
    return e_NoError;
}

BOOL KxBrowseC::RunBrowser(QWidget* owner, KxBrowseRequestT& request) {
    const QString title = ToQString(request.title);
    if (request.flags & KX_BIF_BROWSEFORCOMPUTER) {
        bool ok = false;
        const QString host =
            QInputDialog::getText(owner, title, title, QLineEdit::Normal, LocalHostName(), &ok);
        if (!ok || host.isEmpty()) return FALSE;
        request.displayName = host.toUtf8().constData();
        return TRUE;
    }
    if (request.flags & KX_BIF_BROWSEFORPRINTER) {
        const QStringList printers = QPrinterInfo::availablePrinterNames();
        // With nothing to choose from no dialog opens, and the caller sees the same result as
        // after a cancel.
        if (printers.isEmpty()) return FALSE;
        bool ok = false;
        const QString printer = QInputDialog::getItem(owner, title, title, printers, 0, false, &ok);
        if (!ok) return FALSE;
        // A printer has no folder: its name stands for it.
        request.displayName = printer.toUtf8().constData();
        request.path = request.displayName;
        return TRUE;
    }
    const QString root = ToQString(request.root);
    // Without a preselection the dialog opens at the root; an empty root leaves the folder to Qt.
    const QString first = request.selection.IsEmpty() ? root : ToQString(request.selection);
    const QString chosen = (request.flags & KX_BIF_BROWSEINCLUDEFILES)
                               ? QFileDialog::getOpenFileName(owner, title, first)
                               : QFileDialog::getExistingDirectory(owner, title, first);
    // The operator can leave the start folder inside the Qt dialog, so the root is enforced on the
    // chosen path afterwards. An empty root switches this check off.
    if (chosen.isEmpty() || (!root.isEmpty() && !Inside(chosen, root))) return FALSE;
    request.path = chosen.toUtf8().constData();
    request.displayName = QFileInfo(chosen).fileName().toUtf8().constData();
    return TRUE;
}
