#pragma once
// Dialog furniture: a status line and a reusable warning dialog.
//
// CStatus shows one line of status on a static text, can flash red (error)
// or green (not an error) every 500 ms to draw the operator's eye, keeps a
// detail text for the current status and shows it when the line is
// double-clicked (through the owner's callback, else a message box).
// States: idle, or flashing (timer 1 runs); FlashWindow(x, TRUE) enters
// flashing, FlashWindow(x, FALSE), SetWindowText and Clear leave it.
//
// CWarning: the owner sets the text and optional captions once; each Warn()
// shows a fresh modal dialog with OK, Cancel, an optional Help button and an
// optional "Do not show this message again." check box, whose answer the
// object remembers (hide-check-box 0): once ticked, Warn() returns FALSE
// without showing anything until Reset().
#include <memory>

#include "KxCString.h"
#include "KxUiTypes.h"

class QWidget;

enum : UINT {
    KX_WM_LBUTTONDBLCLK = 0x0203, // posted to a status line by ShowError
};

class CStatus : public KxControlI {
public:
    using DetailCallbackT = void (*)(const char* statusText, const char* detailText);

    explicit CStatus(DetailCallbackT callback = nullptr);
    ~CStatus() override;

    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    BOOL SubclassWindow(KxWindowI* window);
    BOOL IsSubclassed() const { return m_bSubclassed; }

    // Stops flashing, then sets the text (nothing without a window).
    void SetWindowText(const char* text);
    void SetDetailText(const char* text) { m_Detail = text; }
    const KxCString& GetDetailText() const { return m_Detail; }
    void SetFirstError(BOOL first) { m_bFirstError = first; }
    BOOL IsFirstError() const { return m_bFirstError; }
    void FlashWindow(BOOL error, BOOL flash);
    void Clear();
    void ShowError();

    BOOL IsFlashing() const { return m_nTimerID != 0; }
    BOOL IsHighlighted() const { return m_bHighlighted; }

    BOOL OnReflect(UINT code) override;
    void OnTimer(UINT id) override;
    void OnLButtonDblClk() override;

private:
    // Colours for the current phase (white on red, the normal text on
    // green, or the window's own).
    void ApplyColours();

    BOOL m_bErrorColour = FALSE;
    bool m_bHighlighted = false;
    UINT m_nTimerID = 0;
    KxCString m_Detail;
    DetailCallbackT m_pCallback;
    BOOL m_bSubclassed = FALSE;
    BOOL m_bFirstError = TRUE;
    KxWindowI* m_pWnd = nullptr;
    std::unique_ptr<KxWindowI> m_pOwnedWnd;
};

// What the shown warning dialog is set up with and what it answers.
struct KxWarningSetupT {
    KxCString text;
    KxCString okText;
    KxCString cancelText;
    UINT helpId = 149;
    int hideCheckBox = 0;
    int cancelOnly = 0;
    int noHelp = 0;
    // Answers: the button (KX_IDOK, KX_IDCANCEL) and whether the box was
    // ticked when the dialog closed.
    int result = KX_IDCANCEL;
    BOOL checked = FALSE;
};

class CWarning {
public:
    CWarning(const char* text, QWidget* parent = nullptr, UINT helpId = 0, int hideCheckBox = 0,
             int cancelOnly = 0);
    CWarning(UINT textId, QWidget* parent = nullptr, UINT helpId = 0, int hideCheckBox = 0,
             int cancelOnly = 0);
    virtual ~CWarning();

    void SetText(const char* text) { m_Text = text; }
    void SetText(UINT id);
    void SetOkText(const char* text) { m_OkText = text; }
    void SetCancelText(const char* text) { m_CancelText = text; }
    void SetNoHelp(int noHelp) { m_nNoHelp = noHelp; }
    void Reset();
    void ResetAllText();
    BOOL ShowDialog() const { return m_bShowAgain; }

    // FALSE at once when silenced. Otherwise shows the dialog; TRUE when it
    // was not closed with OK.
    BOOL Warn(int cancelOnly = 0, int noHelp = 0);

protected:
    // Shows the dialog modally and fills in the answers. The Qt dialog
    // here; tests put a scripted operator in its place.
    virtual void RunDialog(KxWarningSetupT& setup);

private:
    BOOL m_bShowAgain = TRUE;
    KxCString m_Text;
    UINT m_nHelpId;
    int m_nHideCheckBox;
    int m_nCancelOnly;
    QWidget* m_pParent;
    int m_nNoHelp = 0;
    KxCString m_OkText;
    KxCString m_CancelText;
};
