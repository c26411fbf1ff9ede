#pragma once
// The Qt side of the dialog controls: KxQtWindowC implements KxWindowI over
// a widget and hands the widget's events to its control (KxControlI):
//   text changed (line edits)        -> OnReflect(KX_EN_CHANGE)
//   focus lost                       -> OnReflect(KX_EN_KILLFOCUS)
//   clicked (buttons)                -> OnReflect(KX_BN_CLICKED)
//   paint                            -> OnPaint() before the widget paints
//   timers                           -> OnTimer(id)
//   double click                     -> OnLButtonDblClk()
// A notice the control does not keep goes to the nearest parent widget that
// is a KxCommandTargetI.
//
// Dialog items are found by the id set with KxSetDlgCtrlID.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "KxUiTypes.h"

class QTimer;

inline QString ToQString(const KxCString& text) {
    return QString::fromUtf8(static_cast<const char*>(text));
}

void KxSetDlgCtrlID(QWidget* widget, UINT id);
UINT KxGetDlgCtrlID(const QWidget* widget);
// The child of parent with that id, or null.
QWidget* KxGetDlgItem(QWidget* parent, UINT id);

// The caption of message boxes and dialogs: the application's name, else
// the program's file name.
KxCString KxApplicationName();
// Makes the notifier's message boxes (platform/notify.h) Qt message boxes;
// a window program calls it once after making its application object.
// Boxes are built on the window's (application's) thread only: a box that
// another thread asks for is handed to that thread, and the asking thread
// waits for its answer. While the window's thread cannot show it (it waits
// for other threads, see KxGuiThreadWait, or the application is quitting)
// such a box is not shown: it is written to the error stream and takes its
// default answer, so that neither thread waits for the other forever.
void KxInstallQtMessageBox();

// A box asked for on another thread is also given up (default answer) when
// the window's thread has not run its event loop for this long while the
// box waited to be shown (10 s unless changed): that thread is blocked,
// perhaps waiting for the asking thread.
void KxSetQtMessageBoxStall(unsigned ms);

// Held by the window's thread while it waits for other threads (joining
// them, waiting for them to stop): boxes those threads ask for meanwhile take
// their default answer instead of waiting for the window's thread.
class KxGuiThreadWait {
public:
    KxGuiThreadWait();
    ~KxGuiThreadWait();
    KxGuiThreadWait(const KxGuiThreadWait&) = delete;
    KxGuiThreadWait& operator=(const KxGuiThreadWait&) = delete;
};

// How a window is flashed: by default the window is alerted and shown in
// inverted colours for a moment. Tests install a hook that records it.
using KxFlashHookT = std::function<void(QWidget*)>;
KxFlashHookT KxSetFlashHook(KxFlashHookT hook);

class KxQtWindowC : public QObject, public KxWindowI {
public:
    KxQtWindowC(QWidget* widget, KxControlI* control);
    ~KxQtWindowC() override;

    QWidget* Widget() const { return m_pWidget; }

    KxCString GetWindowText() const override;
    void SetWindowText(const char* text) override;
    UINT GetDlgCtrlID() const override;
    void SetToolTipText(const char* text) override;
    void SetCaretToEnd() override;
    UINT SetTimer(UINT id, unsigned long ms) override;
    void KillTimer(UINT id) override;
    void PostNotify(UINT code) override;
    void Invalidate() override;
    void FlashWindow() override;
    void SetColours(int32_t text, int32_t background) override;
    KxCString CompactPath(const char* text) const override;
    KxControlI* GetControl() const override { return m_pControl; }
    void SetState(BOOL pushed) override;
    void SetCheck(int check) override;
    int GetCurSel() const override;
    void SetCurSel(int index) override;
    // The window that a control has attached to this widget, if any.
    static KxQtWindowC* FromWidget(QWidget* widget);

    // Offers the notice to the control, then to the parent.
    void Deliver(UINT code);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_pWidget;
    KxControlI* m_pControl;
    std::map<UINT, QTimer*> m_Timers;
    bool m_bPainting = false;
};

// Puts a KxQtWindowC over the dialog item of that id (of type W) for the
// control, kept in `owned`. The item, or null when there is none.
template <class W = QWidget>
W* KxAttachDlgItem(UINT id, QWidget* parent, KxControlI* control,
                   std::unique_ptr<KxWindowI>& owned) {
    auto* widget = qobject_cast<W*>(KxGetDlgItem(parent, id));
    if (widget) owned = std::make_unique<KxQtWindowC>(widget, control);
    return widget;
}
