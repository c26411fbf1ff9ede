// The Qt side of the value controls: attaching CKxInfo, CKxEdit and
// CSpinEditCtrl to the widgets of a dialog.
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "KxEdit.h"
#include "KxInfoWnd.h"
#include "KxQtControls.h"
#include "KxQtWindow.h"

// Ties the value controls to the widgets of a dialog, found by control id, and builds the spin
// widget from two small stacked buttons. A click on either button goes as +1 or -1 to a single
// handler, which CSpinEditCtrl sets when it attaches. An edit can also be given a spin, which then
// takes its buddy, number base and range from that edit.
KxSpinButtonC::KxSpinButtonC(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_pUp = new QToolButton(this);
    m_pDown = new QToolButton(this);
    m_pUp->setArrowType(Qt::UpArrow);
    m_pDown->setArrowType(Qt::DownArrow);
    // A button held down keeps sending clicked, so the handler gets one step per repeat.
    m_pUp->setAutoRepeat(true);
    m_pDown->setAutoRepeat(true);
    for (QToolButton* b : {m_pUp, m_pDown}) {
        b->setFixedSize(16, 11);
        layout->addWidget(b);
    }
    QObject::connect(m_pUp, &QToolButton::clicked, this, [this] {
        if (m_Handler) m_Handler(+1);
    });
    QObject::connect(m_pDown, &QToolButton::clicked, this, [this] {
        if (m_Handler) m_Handler(-1);
    });
}

BOOL CKxInfo::SubclassDlgItem(UINT id, QWidget* parent) {
    auto* label = KxAttachDlgItem<QLabel>(id, parent, this, m_pOwnedWnd);
    if (!label) return FALSE;
    // Mouse events for the tip (the static control's notify style).
    label->setAttribute(Qt::WA_Hover, true);
    return SubclassWindow(m_pOwnedWnd.get());
}

BOOL CKxEdit::SubclassDlgItem(UINT id, QWidget* parent) {
    if (!KxAttachDlgItem<QLineEdit>(id, parent, this, m_pOwnedWnd)) return FALSE;
    return SubclassWindow(m_pOwnedWnd.get());
}

BOOL CKxEdit::SubclassDlgItem(UINT id, QWidget* parent, QWidget* spin) {
    (void)SubclassDlgItem(id, parent);
    // A null spin or a widget of another type gives null here, and the edit stays attached without
    // one.
    if (auto* s = dynamic_cast<KxSpinButtonC*>(spin)) {
        s->SetBuddy(KxGetDlgItem(parent, id));
        // The low three bits of the flags choose the base: 0x9 gives 1 and so 16, 0xA gives 2 and
        // so 10.
        s->SetBase((m_Value.GetFlags() & 0x7) == 1 ? 16 : 10);
        s->SetRange(m_Min.value.GetValue(static_cast<int*>(nullptr)),
                    m_Max.value.GetValue(static_cast<int*>(nullptr)));
    }
    return m_bSubclassed;
}

BOOL CSpinEditCtrl::SubclassDlgItem(UINT id, QWidget* parent) {
    auto* spin = dynamic_cast<KxSpinButtonC*>(KxGetDlgItem(parent, id));
    if (!spin) return FALSE;
    spin->SetRange(-32767, 32767);
    spin->SetDeltaHandler([this](int delta) { (void)OnDeltaposSpinValueNotifyReflect(delta); });
    // The handler points at this object: it is taken away again with it.
    QPointer<KxSpinButtonC> guard(spin);
    // A shared_ptr with a deleter runs it even for a null pointer, when the last owner goes. The
    // QPointer turns null if the widget is destroyed first, so either may go before the other.
    m_pSpinLink = std::shared_ptr<void>(nullptr, [guard](void*) {
        if (guard) guard->SetDeltaHandler(nullptr);
    });
    return TRUE;
}
