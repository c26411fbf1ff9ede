/*
 * Wraps a Qt widget behind a Win32-like window interface, so that a control can drive the widget
 * and hear from it. Widget signals, some filtered events and posted codes become KX_ notification
 * codes that pass through Deliver: the attached control sees them first, and the nearest parent
 * that is a command target gets what the control does not take. Timer, paint and double-click
 * calls go straight to the control. Widgets are looked up by a numeric id kept as a dynamic
 * property, and a map leads from a widget back to its wrapper. One flash hook, guarded by a mutex,
 * serves the whole process.
 */
#include "KxQtWindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QSignalBlocker>
#include <QTimer>
#include <mutex>

#include "platform/sound.h"

namespace {

const char* const kIdProperty = "kxDlgCtrlId";

std::mutex& HookLock() {
    static std::mutex m;
    return m;
}
KxFlashHookT& FlashHook() {
    static KxFlashHookT hook;
    return hook;
}

// The lowest byte is red, as in a Win32 COLORREF: 0x0000FF gives QColor(255, 0, 0) and 0x00FF00
// gives pure green.
QColor ToQColor(int32_t bgr) {
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

} // namespace

void KxMessageBeep() {
    (void)plat::message_beep(plat::kMbSimpleBeep);
}

void KxSetDlgCtrlID(QWidget* widget, UINT id) {
    if (widget) widget->setProperty(kIdProperty, id);
}

UINT KxGetDlgCtrlID(const QWidget* widget) {
    return widget ? widget->property(kIdProperty).toUInt() : 0;
}

// The search covers all descendants, not just direct children, and the first match wins. A widget
// that was never given an id reads as 0, so asking for id 0 finds the first such widget.
QWidget* KxGetDlgItem(QWidget* parent, UINT id) {
    if (!parent) return nullptr;
    for (QWidget* w : parent->findChildren<QWidget*>())
        if (KxGetDlgCtrlID(w) == id) return w;
    return nullptr;
}

// Hands back the hook that was in force, so that a caller can put it back later. An empty hook
// restores the built-in flash.
KxFlashHookT KxSetFlashHook(KxFlashHookT hook) {
    std::lock_guard<std::mutex> g(HookLock());
    KxFlashHookT previous = std::move(FlashHook());
    FlashHook() = std::move(hook);
    return previous;
}

namespace {
std::map<QWidget*, KxQtWindowC*>& Attached() {
    static std::map<QWidget*, KxQtWindowC*> windows;
    return windows;
}
} // namespace

KxQtWindowC* KxQtWindowC::FromWidget(QWidget* widget) {
    auto it = Attached().find(widget);
    return it == Attached().end() ? nullptr : it->second;
}

// Shortens the middle of the text until it fits the widget, and returns it whole when there is no
// widget.
KxCString KxQtWindowC::CompactPath(const char* text) const {
    if (!m_pWidget) return KxCString(text);
    int width = m_pWidget->contentsRect().width();
    // An edit loses its text margins and 6 more pixels: 200 pixels with margins of 2 on both sides
    // leave 190. A result below zero is raised to 0 further down.
    if (auto* edit = qobject_cast<QLineEdit*>(m_pWidget))
        width -= edit->textMargins().left() + edit->textMargins().right() + 6;
    const QString shown = m_pWidget->fontMetrics().elidedText(QString::fromUtf8(text ? text : ""),
                                                              Qt::ElideMiddle, std::max(width, 0));
    return KxCString(shown.toUtf8().constData());
}

KxQtWindowC::KxQtWindowC(QWidget* widget, KxControlI* control)
    : m_pWidget(widget), m_pControl(control) {
    if (!widget) return;
    // Only a wrapper with a control can be found by FromWidget; a later wrapper for the same
    // widget replaces the entry.
    if (control) Attached()[widget] = this;
    widget->installEventFilter(this);
    // Passing this as the context object ends the connection when the wrapper is destroyed, so the
    // lambdas never run on a dead one.
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        QObject::connect(edit, &QLineEdit::textChanged, this, [this] { Deliver(KX_EN_CHANGE); });
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        QObject::connect(button, &QAbstractButton::clicked, this,
                         [this] { Deliver(KX_BN_CLICKED); });
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        QObject::connect(combo, &QComboBox::currentIndexChanged, this,
                         [this] { Deliver(KX_CBN_SELCHANGE); });
}

KxQtWindowC::~KxQtWindowC() {
    // Compares the stored wrapper, not the widget key, so an entry that another wrapper has since
    // taken over for the same widget stays.
    for (auto it = Attached().begin(); it != Attached().end();)
        it = it->second == this ? Attached().erase(it) : std::next(it);
    if (m_pWidget) m_pWidget->removeEventFilter(this);
}

KxCString KxQtWindowC::GetWindowText() const {
    QString text;
    if (!m_pWidget) return KxCString();
    if (auto* edit = qobject_cast<QLineEdit*>(m_pWidget))
        text = edit->text();
    else if (auto* label = qobject_cast<QLabel*>(m_pWidget))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(m_pWidget))
        text = button->text();
    else if (auto* combo = qobject_cast<QComboBox*>(m_pWidget))
        text = combo->currentText();
    else
        text = m_pWidget->windowTitle();
    return KxCString(text.toUtf8().constData());
}

void KxQtWindowC::SetWindowText(const char* text) {
    if (!m_pWidget) return;
    const QString t = QString::fromUtf8(text ? text : "");
    if (auto* edit = qobject_cast<QLineEdit*>(m_pWidget)) {
        // The edit control tells of every text it is given, also an unchanged
        // one, so that a control waiting to swallow its own change sees it.
        if (edit->text() == t)
            Deliver(KX_EN_CHANGE);
        else
            edit->setText(t);
    } else if (auto* label = qobject_cast<QLabel*>(m_pWidget)) {
        label->setText(t);
    } else if (auto* button = qobject_cast<QAbstractButton*>(m_pWidget)) {
        button->setText(t);
    } else {
        m_pWidget->setWindowTitle(t);
    }
}

UINT KxQtWindowC::GetDlgCtrlID() const {
    return KxGetDlgCtrlID(m_pWidget);
}

void KxQtWindowC::SetToolTipText(const char* text) {
    if (m_pWidget) m_pWidget->setToolTip(QString::fromUtf8(text ? text : ""));
}

void KxQtWindowC::SetCaretToEnd() {
    if (auto* edit = qobject_cast<QLineEdit*>(m_pWidget))
        edit->setCursorPosition(int(edit->text().size()));
}

// Keeps one QTimer for each id. Calling again with a known id restarts that timer with the new
// period and does not connect it a second time. A return of 0 means that no timer was started.
UINT KxQtWindowC::SetTimer(UINT id, unsigned long ms) {
    if (!m_pWidget) return 0;
    QTimer*& timer = m_Timers[id];
    if (!timer) {
        timer = new QTimer(this);
        QObject::connect(timer, &QTimer::timeout, this, [this, id] {
            if (m_pControl) m_pControl->OnTimer(id);
        });
    }
    // QTimer takes an int, so a longer period is cut to the largest int instead of turning
    // negative.
    timer->start(int(std::min<unsigned long>(ms, 0x7FFFFFFF)));
    return id;
}

// Stops the timer but leaves it in the map, where the next SetTimer with this id picks it up
// again.
void KxQtWindowC::KillTimer(UINT id) {
    auto it = m_Timers.find(id);
    if (it != m_Timers.end()) it->second->stop();
}

// The code is delivered later from the event loop, so the caller returns before any handler runs.
// If the wrapper is destroyed first, Qt drops the call.
void KxQtWindowC::PostNotify(UINT code) {
    QMetaObject::invokeMethod(
        this, [this, code] { Deliver(code); }, Qt::QueuedConnection);
}

void KxQtWindowC::Deliver(UINT code) {
    // A control that returns TRUE has used up the code, and the parents hear nothing of it.
    if (m_pControl && m_pControl->OnReflect(code)) return;
    // Climbs past plain containers such as group boxes. Only the first command target found is
    // told, even if it has no use for the code.
    for (QWidget* p = m_pWidget ? m_pWidget->parentWidget() : nullptr; p; p = p->parentWidget()) {
        if (auto* target = dynamic_cast<KxCommandTargetI*>(p)) {
            target->OnControlNotify(GetDlgCtrlID(), code);
            return;
        }
    }
}

void KxQtWindowC::Invalidate() {
    if (m_pWidget) m_pWidget->update();
}

void KxQtWindowC::FlashWindow() {
    if (!m_pWidget) return;
    // The hook is copied under the lock and called outside it. The mutex is not recursive, so a
    // hook that called KxSetFlashHook with the lock held would deadlock.
    KxFlashHookT hook;
    {
        std::lock_guard<std::mutex> g(HookLock());
        hook = FlashHook();
    }
    if (hook) {
        hook(m_pWidget);
        return;
    }
    QApplication::alert(m_pWidget->window(), 500);
    // Shown inverted for a moment, then as before.
    const QPalette saved = m_pWidget->palette();
    QPalette inverted = saved;
    inverted.setColor(QPalette::Base, saved.color(QPalette::Text));
    inverted.setColor(QPalette::Text, saved.color(QPalette::Base));
    m_pWidget->setPalette(inverted);
    // The widget may be deleted within the 150 ms; the guarded pointer is then null and nothing is
    // restored.
    QPointer<QWidget> w = m_pWidget;
    QTimer::singleShot(150, w, [w, saved] {
        if (w) w->setPalette(saved);
    });
}

// A negative value asks for the application's standard colour. Zero cannot serve for that, since
// it is black.
void KxQtWindowC::SetColours(int32_t text, int32_t background) {
    if (!m_pWidget) return;
    QPalette p = m_pWidget->palette();
    const QPalette standard = QApplication::palette(m_pWidget);
    p.setColor(QPalette::WindowText,
               text < 0 ? standard.color(QPalette::WindowText) : ToQColor(text));
    p.setColor(QPalette::Window,
               background < 0 ? standard.color(QPalette::Window) : ToQColor(background));
    // A child widget does not normally paint its own Window colour, so filling is switched on for
    // an explicit background and off again for the standard one.
    m_pWidget->setAutoFillBackground(background >= 0);
    m_pWidget->setPalette(p);
}

void KxQtWindowC::SetState(BOOL pushed) {
    if (auto* button = qobject_cast<QAbstractButton*>(m_pWidget)) button->setDown(pushed != FALSE);
}

void KxQtWindowC::SetCheck(int check) {
    if (auto* button = qobject_cast<QAbstractButton*>(m_pWidget)) {
        const QSignalBlocker quiet(button);
        button->setChecked(check != 0);
    }
}

int KxQtWindowC::GetCurSel() const {
    auto* combo = qobject_cast<QComboBox*>(m_pWidget);
    return combo ? combo->currentIndex() : -1;
}

void KxQtWindowC::SetCurSel(int index) {
    if (auto* combo = qobject_cast<QComboBox*>(m_pWidget)) {
        // Without the blocker, a selection set from code would come back as KX_CBN_SELCHANGE, and
        // KxComboBox, which sets the selection while handling that code, would be entered again.
        const QSignalBlocker quiet(combo);
        combo->setCurrentIndex(index);
    }
}

// Looks at events before the widget does and returns false on every path, so the widget still
// handles them itself.
bool KxQtWindowC::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_pWidget || !m_pControl) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // The list of a combo box is about to drop down.
        if (qobject_cast<QComboBox*>(m_pWidget)) Deliver(KX_CBN_DROPDOWN);
        break;
    case QEvent::FocusOut:
        // Sent for every kind of widget that loses the focus, not just for edits.
        Deliver(KX_EN_KILLFOCUS);
        break;
    case QEvent::Paint:
        // The flag keeps a paint event that arrives while OnPaint is running from calling OnPaint
        // again.
        if (!m_bPainting) {
            m_bPainting = true;
            m_pControl->OnPaint();
            m_bPainting = false;
        }
        break;
    case QEvent::MouseButtonDblClick:
        m_pControl->OnLButtonDblClk();
        break;
    default:
        break;
    }
    return false;
}
