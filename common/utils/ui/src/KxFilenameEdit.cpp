/*
 * Shows a chosen file name and lets a button change it through a file dialog. CFilenameEdit holds
 * the full name and shows it shortened, with the full name as its tip. On a click CBrowseButton
 * takes a start name from its buddy window or, without one, from its target string, cleans it,
 * runs the dialog and writes the path back to whichever of the two it has. How the buddy is
 * written depends on the control attached to it.
 */
#include "KxFilenameEdit.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QStringList>

#include "KxEdit.h"
#include "KxInfoWnd.h"
#include "KxModulePaths.h"
#include "KxQtWindow.h"

// ---------------------------------------------------------------------------
// CFilenameEdit

CFilenameEdit::CFilenameEdit() = default;
CFilenameEdit::~CFilenameEdit() = default;

BOOL CFilenameEdit::SubclassWindow(KxWindowI* window) {
    m_pWnd = window;
    if (!window) return FALSE;
    (void)CreateTooltipControl();
    return TRUE;
}

BOOL CFilenameEdit::SubclassDlgItem(UINT id, QWidget* parent) {
    auto* edit = KxAttachDlgItem<QLineEdit>(id, parent, this, m_pOwnedWnd);
    if (!edit) return FALSE;
    // The window may show a shortened name, and typing would not reach m_Filename, so the operator
    // cannot edit it.
    edit->setReadOnly(true);
    return SubclassWindow(m_pOwnedWnd.get());
}

bool CFilenameEdit::CreateTooltipControl() {
    // Runs once per control; later calls must not wipe a tip that SetFilename has set.
    if (m_bToolTip) return true;
    if (!m_pWnd) return false;
    m_pWnd->SetToolTipText("");
    m_bToolTip = true;
    return true;
}

void CFilenameEdit::SetFilename(const KxCString& name) {
    // Stored before the window is looked at, so a name set without a window is kept.
    m_Filename = name;
    if (!m_bToolTip) (void)CreateTooltipControl();
    if (!m_pWnd) return;
    m_pWnd->SetToolTipText(m_Filename);
    m_pWnd->SetWindowText(GetDisplayName());
}

// For display only: a shortened name no longer leads to the file. Without a window the full name
// is returned.
KxCString CFilenameEdit::GetDisplayName() const {
    return m_pWnd ? m_pWnd->CompactPath(m_Filename) : m_Filename;
}

// ---------------------------------------------------------------------------
// CBrowseButton

namespace {
bool HasAny(const KxCString& text, const char* characters) {
    for (const char* c = characters; *c; ++c)
        if (text.Find(*c) >= 0) return true;
    return false;
}
} // namespace

CBrowseButton::CBrowseButton() = default;

// The buddy and the target are held as plain pointers and used on each click, so both must outlive
// the button or its last click.
CBrowseButton::CBrowseButton(KxWindowI* buddy, KxCString* target, QWidget* parent,
                             const char* defaultExtension, BOOL open, DWORD flags,
                             const char* filter)
    : m_pBuddy(buddy), m_pTarget(target), m_pDefExt(defaultExtension), m_dwFlags(flags),
      m_pFilter(filter), m_bOpen(open), m_pParent(parent) {}

CBrowseButton::~CBrowseButton() = default;

BOOL CBrowseButton::SubclassWindow(KxWindowI* window) {
    m_pWnd = window;
    return window ? TRUE : FALSE;
}

BOOL CBrowseButton::SubclassDlgItem(UINT id, QWidget* parent) {
    if (!KxAttachDlgItem(id, parent, this, m_pOwnedWnd)) return FALSE;
    // A parent given to the constructor stays the owner of the dialog.
    if (!m_pParent) m_pParent = parent;
    return SubclassWindow(m_pOwnedWnd.get());
}

void CBrowseButton::Attach(KxWindowI* buddy) {
    // Null is ignored, and an earlier buddy stays in place.
    if (buddy) m_pBuddy = buddy;
}

void CBrowseButton::AttachWidget(QWidget* buddy) {
    if (!buddy) return;
    // A window object that is already attached is reused, so that OnClicked can find the control
    // behind it. Otherwise the button creates one and owns it.
    if (KxQtWindowC* attached = KxQtWindowC::FromWidget(buddy)) {
        m_pBuddy = attached;
        return;
    }
    m_pOwnedBuddy = std::make_unique<KxQtWindowC>(buddy, nullptr);
    m_pBuddy = m_pOwnedBuddy.get();
}

BOOL CBrowseButton::OnReflect(UINT code) {
    return code == KX_BN_CLICKED ? OnClicked() : FALSE;
}

KxCString CBrowseButton::CleanName(const KxCString& start, KxCString& initialDirectory) {
    static const char kWild[] = "*?\"<>|";
    // A start with a wildcard is dropped whole, its folder included: "/data/a*.txt" leaves neither
    // a name nor a start folder to split.
    KxCString name = HasAny(start, kWild) ? KxCString() : start;
    KxCString drive, folder, file, ext;
    CKxAppUtils::SplitPath(name, &drive, &folder, &file, &ext);
    // A separator left in the file or extension part clears that part only; drive and folder still
    // count.
    if (HasAny(file, kWild) || HasAny(file, ":\\/")) file.Empty();
    if (HasAny(ext, kWild) || HasAny(ext, ":\\/")) ext.Empty();
    KxCString cleaned;
    CKxAppUtils::MakePath(cleaned, &drive, &folder, &file, &ext);
    if (cleaned.GetLength() > 0 && cleaned[0] == ':') cleaned.Empty();
    // Built from drive and folder alone, so the dialog can open in the right folder even when the
    // file part was dropped.
    CKxAppUtils::MakePath(initialDirectory, &drive, &folder, nullptr, nullptr);
    return cleaned;
}

// TRUE keeps the click from the parent when no dialog was wanted or the operator cancelled. FALSE
// after a choice lets the parent see the click, with the new name already in place.
BOOL CBrowseButton::OnClicked() {
    if (!PreCreateFileDialog()) return TRUE;
    KxCString start;
    if (m_pBuddy) {
        // The window text of a CFilenameEdit may be shortened, so the full name is taken from the
        // control.
        auto* edit = dynamic_cast<CFilenameEdit*>(m_pBuddy->GetControl());
        start = edit ? edit->GetFilename() : m_pBuddy->GetWindowText();
    } else if (m_pTarget) {
        start = *m_pTarget;
    }
    KxFileDialogT dialog;
    dialog.open = m_bOpen;
    dialog.defaultExtension = m_pDefExt;
    dialog.flags = m_dwFlags;
    dialog.filter = m_pFilter;
    dialog.fileName = CleanName(start, dialog.initialDirectory);
    if (RunFileDialog(dialog) != KX_IDOK) return TRUE;

    if (m_pBuddy) {
        KxControlI* control = m_pBuddy->GetControl();
        // A CFilenameEdit needs the full path for its tip and later reads. A CKxInfo is written
        // through its window and then checked, while CKxEdit::SetValue does both itself. A plain
        // window just gets the text.
        if (auto* edit = dynamic_cast<CFilenameEdit*>(control)) {
            edit->SetFilename(dialog.path);
        } else if (auto* info = dynamic_cast<CKxInfo*>(control)) {
            m_pBuddy->SetWindowText(dialog.path);
            (void)info->ValidateInput();
        } else if (auto* value = dynamic_cast<CKxEdit*>(control)) {
            value->SetValue(static_cast<const char*>(dialog.path));
        } else {
            m_pBuddy->SetWindowText(dialog.path);
        }
    }
    // The target is written even when there is a buddy, although it is read only without one.
    if (m_pTarget) *m_pTarget = dialog.path;
    return FALSE;
}

int CBrowseButton::RunFileDialog(KxFileDialogT& dialog) {
    // "Text (*.txt)|*.txt|All (*.*)|*.*||" -> "Text (*.txt);;All (*)".
    QStringList filters;
    const QStringList parts = ToQString(dialog.filter).split('|');
    // Label and pattern come in pairs; an empty label, as left by the closing "||", ends the list.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString patterns = parts[i + 1];
        // Qt separates patterns by spaces, and its "*.*" would leave out names without a dot.
        patterns.replace(';', ' ').replace("*.*", "*");
        QString label = parts[i];
        const int paren = label.indexOf('(');
        // The pattern in the label is cut off, since it is added again below and would show twice.
        if (paren >= 0) label = label.left(paren).trimmed();
        filters << QString("%1 (%2)").arg(label, patterns);
    }
    QFileDialog fd(m_pParent, QString(), ToQString(dialog.initialDirectory));
    fd.setAcceptMode(dialog.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    fd.setFileMode(dialog.open && (dialog.flags & KX_OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile
                                                                        : QFileDialog::AnyFile);
    // Qt asks before overwriting by default, so the question is switched off unless the flag wants
    // it.
    if (!(dialog.flags & KX_OFN_OVERWRITEPROMPT))
        fd.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!filters.isEmpty()) fd.setNameFilters(filters);
    if (!dialog.defaultExtension.IsEmpty()) fd.setDefaultSuffix(ToQString(dialog.defaultExtension));
    if (!dialog.fileName.IsEmpty()) fd.selectFile(ToQString(dialog.fileName));
    if (fd.exec() != QDialog::Accepted || fd.selectedFiles().isEmpty()) return KX_IDCANCEL;
    dialog.path = fd.selectedFiles().first().toUtf8().constData();
    return KX_IDOK;
}
