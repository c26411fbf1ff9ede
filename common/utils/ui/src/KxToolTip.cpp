/*
 * Shows tooltips for dialogs and property pages through one active window. A window becomes active
 * when it is shown or when the mouse moves over it, and the application object looks at each event
 * before Qt delivers it. Events for the active window or its children are relayed to that window's
 * tooltip control, which picks the matching tool and shows its text. The control is made on first
 * use and belongs to its window, which must release it before it goes, since the active pointer is
 * static and outlives single windows.
 */
#include "KxToolTip.h"

#include <QHelpEvent>
#include <QToolTip>
#include <new>

#include "KxLogStream.h"
#include "KxUiStrings.h"
#include "platform/error.h"

using namespace KxErrors;

namespace {
void LogLine(unsigned level, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << text.c_str() << std::endl;
}

// Marks a system error code with the bit 0x20000000 so that it fits among the KxErrorT values:
// code 87, or 0x57, becomes 0x20000057. No error stays e_NoError.
KxErrorT LastSystemError() {
    const uint32_t e = plat::last_error();
    return e ? KxErrorT(0x20000000 | e) : e_NoError;
}
} // namespace

// ---------------------------------------------------------------------------
// CToolTipCtrl

BOOL CToolTipCtrl::Create(QWidget* owner, DWORD style) {
    if (!owner) {
        // A failure is reported through the last system error, which the callers read with
        // LastSystemError.
        plat::set_last_error(plat::kErrInvalidWindowHandle);
        return FALSE;
    }
    m_pOwner = owner;
    m_Style = style;
    return TRUE;
}

BOOL CToolTipCtrl::AddTool(QWidget* tool, const char* text, const QRect* rect, UINT id) {
    if (!IsCreated() || !tool || !text) {
        plat::set_last_error(plat::kErrInvalidParameter);
        return FALSE;
    }
    ToolT t;
    t.text = text;
    if (rect) {
        t.rect = *rect;
        t.hasRect = true;
    }
    // Widget and id together form the key. Adding the same pair again replaces the text and the
    // rectangle; another id gives the same widget a further tool, for example for a second area.
    m_Tools[{tool, id}] = t;
    return TRUE;
}

void CToolTipCtrl::DelTool(QWidget* tool, UINT id) {
    m_Tools.erase({tool, id});
}

// Looks at the widget alone, so with several tools on it the first in the map answers. The pointer
// is good only until that tool is replaced or deleted.
const char* CToolTipCtrl::GetToolText(QWidget* tool) const {
    for (const auto& [key, t] : m_Tools)
        if (key.first == tool) return t.text;
    return nullptr;
}

// Shows the first tool of the widget that covers the mouse position; a tool without a rectangle
// covers the whole widget. The counter goes up for each event relayed, also for those that show
// nothing.
BOOL CToolTipCtrl::RelayEvent(QObject* receiver, QEvent* event) {
    ++m_nRelayed;
    if (!m_bActive || event->type() != QEvent::ToolTip) return FALSE;
    // Null for a receiver that is no widget. AddTool refuses null widgets, so no tool can match
    // it.
    auto* widget = qobject_cast<QWidget*>(receiver);
    for (const auto& [key, t] : m_Tools) {
        if (key.first != widget) continue;
        // The cast holds because Qt sends events of type ToolTip as QHelpEvent, and other types
        // have been turned away above.
        auto* help = static_cast<QHelpEvent*>(event);
        if (t.hasRect && !t.rect.contains(help->pos())) continue;
        QToolTip::showText(help->globalPos(), QString::fromUtf8(static_cast<const char*>(t.text)),
                           widget);
        return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// CToolTipCommon

CToolTipCommon::~CToolTipCommon() {
    ReleaseToolTip();
}

KxErrorT CToolTipCommon::GetToolTipCtrl(QWidget* owner, CToolTipCtrl** out, DWORD style) {
    if (out) *out = m_pToolTipCtrl;
    if (m_pToolTipCtrl) return e_NoError;
    // The nothrow form returns null when memory runs out; plain new would throw and the check
    // below would never see a failure.
    m_pToolTipCtrl = new (std::nothrow) CToolTipCtrl;
    if (!m_pToolTipCtrl) {
        LogLine(0, std::string(" ERROR: ") +
                       "CToolTipDlg::GetToolTipCtrl(): " + "failed allocating m_pToolTipCtrl");
        return e_MemoryAllocationFailed;
    }
    if (m_pToolTipCtrl->Create(owner, style | CToolTipApp::GetDefaultToolTipStyle())) {
        m_pToolTipCtrl->Activate(TRUE);
        if (out) *out = m_pToolTipCtrl;
        return e_NoError;
    }
    const KxErrorT err = LastSystemError();
    LogLine(0, std::string(" ERROR: ") + "CToolTipDlg::GetToolTipCtrl(): " +
                   "from m_pToolTipCtrl->Create(): " + KxErrToStr(err));
    return err;
}

KxErrorT CToolTipCommon::AddTool(QWidget* tool, const char* text, const QRect* rect, UINT toolId) {
    CToolTipCtrl* ctrl = nullptr;
    // This overload comes from the dialog or page, which passes itself as the owner. The control
    // is thus made when the first tool is added.
    const KxErrorT err = GetToolTipCtrl(&ctrl, 0);
    if (err != e_NoError) return err;
    if (ctrl && ctrl->AddTool(tool, text, rect, toolId)) return e_NoError;
    LogLine(0, std::string(" ERROR: ") +
                   "CToolTipDlg::AddTool(): failed adding tool for :" + (text ? text : "NULL"));
    return LastSystemError();
}

KxErrorT CToolTipCommon::AddTool(QWidget* tool, UINT textId, const QRect* rect, UINT toolId) {
    // The local string keeps the text alive during the call; AddTool gets only a pointer into it.
    const KxCString text = KxLoadString(textId);
    return AddTool(tool, static_cast<const char*>(text), rect, toolId);
}

KxErrorT CToolTipCommon::DelTool(QWidget* tool, UINT toolId) {
    CToolTipCtrl* ctrl = nullptr;
    const KxErrorT err = GetToolTipCtrl(&ctrl, 0);
    if (err == e_NoError && ctrl) ctrl->DelTool(tool, toolId);
    return err;
}

void CToolTipCommon::ReleaseToolTip() {
    // Mend: a window that became the active one (a mouse move or a show)
    // without ever making its control is still the active window; it stops
    // being so here, or the application's filter would read it after it is
    // gone.
    if (CToolTipApp::m_pActiveToolTipWnd == this) CToolTipApp::m_pActiveToolTipWnd = nullptr;
    if (!m_pToolTipCtrl) return;
    (void)CToolTipApp::SetToolTip(nullptr);
    // The active pointer was cleared before this, so the application's filter cannot reach the
    // deleted control.
    delete m_pToolTipCtrl;
    // Makes a second call harmless: the destructors of the dialog and the page release first, and
    // the base destructor calls this again.
    m_pToolTipCtrl = nullptr;
}

BOOL CToolTipCommon::SetToolTip(QWidget* window) {
    (void)CToolTipApp::SetToolTip(window);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Dialogs and pages

BOOL CToolTipCommon::ShowToolTipWindow(int command) {
    QWidget* window = ToolTipWindow();
    (void)CToolTipApp::SetToolTip(command == KX_SW_SHOW ? window : nullptr);
    // Read before the change, because the result tells whether the window was visible earlier, as
    // with ShowWindow in Win32.
    const bool wasVisible = window->isVisible();
    window->setVisible(command != KX_SW_HIDE);
    return wasVisible ? TRUE : FALSE;
}

void CToolTipCommon::NoteEvent(const QEvent* e) {
    // The window the mouse moves over becomes the active one.
    if (e->type() == QEvent::MouseMove) (void)CToolTipApp::SetToolTip(ToolTipWindow());
}

CToolTipDlg::CToolTipDlg(QWidget* parent) : QDialog(parent) {
    // Without tracking, Qt sends mouse moves only while a button is held, and NoteEvent would not
    // notice the mouse passing over the dialog.
    setMouseTracking(true);
}
CToolTipDlg::~CToolTipDlg() {
    // Released here while the dialog is still whole; in the base destructor its overrides can no
    // longer be called.
    ReleaseToolTip();
}
KxErrorT CToolTipDlg::GetToolTipCtrl(CToolTipCtrl** out, DWORD style) {
    return CToolTipCommon::GetToolTipCtrl(this, out, style);
}
BOOL CToolTipDlg::ShowWindow(int command) {
    return ShowToolTipWindow(command);
}
bool CToolTipDlg::event(QEvent* e) {
    const bool handled = QDialog::event(e);
    NoteEvent(e);
    return handled;
}

CToolTipPropertyPage::CToolTipPropertyPage(QWidget* parent) : QWidget(parent) {
    // Needed for the same reason as in the dialog: NoteEvent depends on moves without a pressed
    // button.
    setMouseTracking(true);
}
CToolTipPropertyPage::~CToolTipPropertyPage() {
    ReleaseToolTip();
}
KxErrorT CToolTipPropertyPage::GetToolTipCtrl(CToolTipCtrl** out, DWORD style) {
    return CToolTipCommon::GetToolTipCtrl(this, out, style);
}
BOOL CToolTipPropertyPage::ShowWindow(int command) {
    return ShowToolTipWindow(command);
}
bool CToolTipPropertyPage::event(QEvent* e) {
    // The page handles the event first; noting it afterwards does not change the result.
    const bool handled = QWidget::event(e);
    NoteEvent(e);
    return handled;
}

// ---------------------------------------------------------------------------
// CToolTipApp

CToolTipCommon* volatile CToolTipApp::m_pActiveToolTipWnd = nullptr;
DWORD CToolTipApp::m_dwDefaultToolTipStyle = 0;

// QApplication keeps the reference to argc, so argc and argv must live as long as this object. The
// default style is added to the style of each tooltip control made later.
CToolTipApp::CToolTipApp(int& argc, char** argv, const char* appName, DWORD defaultToolTipStyle)
    : QApplication(argc, argv) {
    if (appName) setApplicationName(QString::fromUtf8(appName));
    m_dwDefaultToolTipStyle = defaultToolTipStyle;
}

CToolTipApp::~CToolTipApp() {
    m_pActiveToolTipWnd = nullptr;
}

QWidget* CToolTipApp::GetActiveToolTipWnd() {
    // The volatile pointer is read once, so the test and the use see the same value.
    CToolTipCommon* active = m_pActiveToolTipWnd;
    return active ? active->ToolTipWindow() : nullptr;
}

// Returns the window that was active before, or null. A widget that is neither a tooltip dialog
// nor a tooltip page leaves no window active and logs a warning.
QWidget* CToolTipApp::SetToolTip(QWidget* window) {
    QWidget* previous = GetActiveToolTipWnd();
    if (!window) {
        m_pActiveToolTipWnd = nullptr;
    } else if (auto* dlg = dynamic_cast<CToolTipDlg*>(window)) {
        m_pActiveToolTipWnd = dlg;
    } else if (auto* page = dynamic_cast<CToolTipPropertyPage*>(window)) {
        m_pActiveToolTipWnd = page;
    } else {
        m_pActiveToolTipWnd = nullptr;
        LogLine(0, std::string(" WARNING: ") + "CToolTipApp::SetToolTip(): called with pWnd != "
                                               "IsKindOf(CToolTipDlg || CToolTipPropertyPage)");
    }
    return previous;
}

// Only watches: the result is false in every case, so no event is held back from its receiver.
bool CToolTipApp::ProcessMessageFilter(QObject* receiver, QEvent* event) {
    CToolTipCommon* active = m_pActiveToolTipWnd;
    if (!active || !active->m_pToolTipCtrl) return false;
    QWidget* window = active->ToolTipWindow();
    auto* widget = qobject_cast<QWidget*>(receiver);
    // Events for other windows are left out, so only tools inside the active window can show a
    // tip.
    if (widget && (widget == window || window->isAncestorOf(widget)))
        active->m_pToolTipCtrl->RelayEvent(receiver, event);
    return false;
}

bool CToolTipApp::notify(QObject* receiver, QEvent* event) {
    (void)ProcessMessageFilter(receiver, event);
    // Comes after the filter because delivery may destroy the receiver, and the filter still has
    // to look at it.
    return QApplication::notify(receiver, event);
}
