/*
 * Runs a status line that can flash and offer details, and a warning that the user can switch off.
 * The status object holds no text of its own beyond the detail: it writes to the attached window,
 * and a timer of that window calls back to swap the colours. A double click, real or posted by
 * ShowError, ends in the same handler, which shows the detail. The warning gathers its texts into
 * a setup, has a dialog run on it and reads the answer back from it.
 */
#include "KxStatus.h"

#include "KxLogStream.h"
#include "KxUiStrings.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace {
constexpr UINT kFlashTimer = 1;
constexpr unsigned long kFlashPeriod = 500;
// These are in the byte order that SetColours expects, with red in the lowest byte.
constexpr int32_t kWhite = 0xFFFFFF;
constexpr int32_t kRed = 0x0000FF;
constexpr int32_t kGreen = 0x00FF00;
} // namespace

// The caption of message boxes and dialogs: the application's name (the Qt
// side supplies it; without it the program's file name).
KxCString KxApplicationName();

CStatus::CStatus(DetailCallbackT callback)
    : m_Detail(KxLoadString(IDS_KX_NO_STATUS_DETAIL)), m_pCallback(callback) {}

CStatus::~CStatus() {
    // Stops the timer so that the window does not call OnTimer on a destroyed object.
    if (m_pWnd && m_nTimerID) m_pWnd->KillTimer(m_nTimerID);
}

BOOL CStatus::SubclassWindow(KxWindowI* window) {
    m_pWnd = window;
    m_bSubclassed = window ? TRUE : FALSE;
    return m_bSubclassed;
}

void CStatus::SetWindowText(const char* text) {
    if (!m_pWnd) return;
    // New text ends any flashing, but the error state is passed on unchanged.
    FlashWindow(m_bErrorColour, FALSE);
    m_pWnd->SetWindowText(text);
}

void CStatus::FlashWindow(BOOL error, BOOL flash) {
    m_bErrorColour = error;
    if (flash) {
        // A nonzero m_nTimerID means that flashing is under way, so asking again does not restart
        // the period. The first highlight comes one period, 500 ms, after the start.
        if (!m_nTimerID && m_pWnd) m_nTimerID = m_pWnd->SetTimer(kFlashTimer, kFlashPeriod);
    } else {
        if (m_pWnd && m_nTimerID) m_pWnd->KillTimer(m_nTimerID);
        m_nTimerID = 0;
        // Without this, stopping in the middle of a flash would leave the highlight colours on the
        // window.
        m_bHighlighted = false;
    }
    ApplyColours();
    if (m_pWnd) m_pWnd->Invalidate();
}

void CStatus::Clear() {
    m_bFirstError = TRUE;
    m_Detail = KxLoadString(IDS_KX_NO_STATUS_DETAIL);
    if (!m_pWnd) return;
    FlashWindow(m_bErrorColour, FALSE);
    m_pWnd->SetWindowText("");
}

// Whether there is something to show is judged by comparing the detail with the standard no-detail
// text. The double click is posted, so this returns before the detail appears.
void CStatus::ShowError() {
    if (m_Detail.Compare(KxLoadString(IDS_KX_NO_STATUS_DETAIL)) != 0) {
        if (m_pWnd) m_pWnd->PostNotify(KX_WM_LBUTTONDBLCLK);
        return;
    }
    KxLogStreamC log;
    KxSetMessageLevel(log, 5) << "CStatus::ShowError(): There is no error to report" << std::endl;
}

BOOL CStatus::OnReflect(UINT code) {
    if (code != KX_WM_LBUTTONDBLCLK) return FALSE;
    OnLButtonDblClk();
    // Keeps the posted code from going on to the parent.
    return TRUE;
}

void CStatus::OnTimer(UINT) {
    m_bHighlighted = !m_bHighlighted;
    ApplyColours();
    if (m_pWnd) m_pWnd->Invalidate();
}

void CStatus::ApplyColours() {
    if (!m_pWnd) return;
    // A value of -1 gives back the standard colour. Errors flash white on red; other messages keep
    // their text colour on green.
    if (!m_bHighlighted)
        m_pWnd->SetColours(-1, -1);
    else if (m_bErrorColour)
        m_pWnd->SetColours(kWhite, kRed);
    else
        m_pWnd->SetColours(-1, kGreen);
}

void CStatus::OnLButtonDblClk() {
    const KxCString status = m_pWnd ? m_pWnd->GetWindowText() : KxCString();
    // The callback replaces the message box and gets the current status text along with the
    // detail.
    if (m_pCallback) {
        m_pCallback(status, m_Detail);
        return;
    }
    (void)plat::message_box(static_cast<const char*>(m_Detail),
                            static_cast<const char*>(KxApplicationName()),
                            plat::kMbTaskModal | plat::kMbIconInformation);
}

// ---------------------------------------------------------------------------
// CWarning

CWarning::CWarning(const char* text, QWidget* parent, UINT helpId, int hideCheckBox, int cancelOnly)
    : m_Text(text), m_nHelpId(helpId ? helpId : IDD_KX_WARNING), m_nHideCheckBox(hideCheckBox),
      m_nCancelOnly(cancelOnly), m_pParent(parent) {}

// The loaded string is a temporary that lives until the delegated constructor has finished, so the
// pointer stays valid there.
CWarning::CWarning(UINT textId, QWidget* parent, UINT helpId, int hideCheckBox, int cancelOnly)
    : CWarning(static_cast<const char*>(KxLoadString(textId)), parent, helpId, hideCheckBox,
               cancelOnly) {}

CWarning::~CWarning() = default;

void CWarning::SetText(UINT id) {
    m_Text = KxLoadString(id);
}

// Brings back a warning that the user had switched off. All texts are emptied too, so they must be
// set again before the next Warn.
void CWarning::Reset() {
    m_bShowAgain = TRUE;
    m_nCancelOnly = 0;
    m_nNoHelp = 0;
    ResetAllText();
}

void CWarning::ResetAllText() {
    m_Text.Empty();
    m_OkText.Empty();
    m_CancelText.Empty();
}

// TRUE means that the user did not confirm and the caller should stop. A warning that was switched
// off returns FALSE at once, as if confirmed with OK.
BOOL CWarning::Warn(int cancelOnly, int noHelp) {
    if (!m_bShowAgain) return FALSE;
    KxWarningSetupT setup;
    setup.text = m_Text;
    setup.okText = m_OkText;
    setup.cancelText = m_CancelText;
    setup.helpId = m_nHelpId;
    setup.hideCheckBox = m_nHideCheckBox;
    setup.cancelOnly = cancelOnly;
    setup.noHelp = noHelp;
    RunDialog(setup);
    // A hidden check box says nothing about the user's wish, so the flag then stays as it was.
    if (m_nHideCheckBox == 0) m_bShowAgain = setup.checked ? FALSE : TRUE;
    return setup.result != KX_IDOK ? TRUE : FALSE;
}
