#pragma once
// Controls for choosing files.
//
// CFilenameEdit: a read-only edit holding a full file name, shown shortened
// with an ellipsis in its middle to fit its width; the tool tip shows the
// whole name.
//
// CBrowseButton: a push button that opens the file dialog, starting from
// the name shown in a buddy window, and writes the chosen path back into the
// buddy (a CFilenameEdit, a CKxInfo, a CKxEdit or any other window) and into
// the owner's target string when one is given. A confirmed choice lets the
// parent see the click afterwards; a cancel keeps the click from it.
#include <memory>

#include "KxCString.h"
#include "KxUiTypes.h"

class QWidget;

class CFilenameEdit : public KxControlI {
public:
    CFilenameEdit();
    ~CFilenameEdit() override;

    // Makes the dialog's line edit of that id read-only and attaches to it;
    // the tool tip is made then.
    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    BOOL SubclassWindow(KxWindowI* window);
    KxWindowI* GetWindow() const { return m_pWnd; }

    void SetFilename(const KxCString& name);
    const KxCString& GetFilename() const { return m_Filename; }

protected:
    // The full name shortened to the window's width.
    virtual KxCString GetDisplayName() const;
    KxWindowI* m_pWnd = nullptr;

private:
    bool CreateTooltipControl();

    KxCString m_Filename;
    bool m_bToolTip = false;
    std::unique_ptr<KxWindowI> m_pOwnedWnd;
};

// What the file dialog is opened with and what it gives back.
struct KxFileDialogT {
    BOOL open = TRUE;
    KxCString defaultExtension;
    KxCString fileName;         // the cleaned starting name
    KxCString initialDirectory; // drive and folder of the starting name
    DWORD flags = 6;
    KxCString filter; // "Text (*.txt)|*.txt|All (*.*)|*.*||"
    KxCString path;   // the chosen full path
};

enum : DWORD {
    KX_OFN_OVERWRITEPROMPT = 0x2,
    KX_OFN_HIDEREADONLY = 0x4,
    KX_OFN_FILEMUSTEXIST = 0x1000,
};

class CBrowseButton : public KxControlI {
public:
    CBrowseButton();
    CBrowseButton(KxWindowI* buddy, KxCString* target, QWidget* parent,
                  const char* defaultExtension, BOOL open, DWORD flags, const char* filter);
    ~CBrowseButton() override;

    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    BOOL SubclassWindow(KxWindowI* window);

    // A non-null buddy replaces the buddy; null leaves it.
    void Attach(KxWindowI* buddy);
    // The dialog's widget as buddy (the control attached to it, if any).
    void AttachWidget(QWidget* buddy);
    // The text must outlive the button.
    void SetFilter(const char* filter) { m_pFilter = filter; }
    virtual BOOL PreCreateFileDialog() { return TRUE; }

    BOOL OnReflect(UINT code) override;
    // TRUE keeps the click from the parent.
    BOOL OnClicked();

    // The starting name with wildcards and reserved characters dropped.
    static KxCString CleanName(const KxCString& name, KxCString& initialDirectory);

protected:
    // Runs the file dialog modally: KX_IDOK with the path filled in, or
    // KX_IDCANCEL. The Qt file dialog here.
    virtual int RunFileDialog(KxFileDialogT& dialog);

private:
    KxWindowI* m_pBuddy = nullptr;
    KxCString* m_pTarget = nullptr;
    const char* m_pDefExt = nullptr;
    DWORD m_dwFlags = 6;
    const char* m_pFilter = nullptr;
    BOOL m_bOpen = TRUE;
    QWidget* m_pParent = nullptr;
    KxWindowI* m_pWnd = nullptr;
    std::unique_ptr<KxWindowI> m_pOwnedWnd;
    std::unique_ptr<KxWindowI> m_pOwnedBuddy;
};
