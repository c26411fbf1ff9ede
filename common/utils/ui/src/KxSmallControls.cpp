/*
 * Implements small dialog controls on top of the window wrapper: a latching button, a combo box
 * that can undo a choice, an icon label, a pair of list boxes that scroll together and a field
 * with plate data. The button and the combo box work through OnReflect, whose result decides
 * whether the parent also hears of the event. They and the plate field need a window attached
 * through one of the Subclass calls before they can show anything. The list boxes are real Qt
 * widgets and talk to each other directly through their scroll bars.
 */
#include "KxSmallControls.h"

#include <QFontMetrics>
#include <QLabel>
#include <QScrollBar>
#include <cstdio>

#include "KxInfoWnd.h"
#include "KxQtWindow.h"
#include "KxUiStrings.h"

// ---------------------------------------------------------------------------
// CKxBitmapButton

CKxBitmapButton::~CKxBitmapButton() = default;

// A null window detaches the button and returns FALSE; the methods that use m_pWnd then skip the
// window.
BOOL CKxBitmapButton::SubclassWindow(KxWindowI* window) {
    m_pWnd = window;
    return window ? TRUE : FALSE;
}

BOOL CKxBitmapButton::SubclassDlgItem(UINT id, QWidget* parent) {
    if (!KxAttachDlgItem(id, parent, this, m_pOwnedWnd)) return FALSE;
    return SubclassWindow(m_pOwnedWnd.get());
}

// Locked and pushed go together: a locked button stays down and takes no further clicks until it
// is unlocked.
void CKxBitmapButton::SetState(BOOL locked) {
    m_bLocked = locked;
    if (m_pWnd) m_pWnd->SetState(locked);
}

void CKxBitmapButton::SetCheck(int check) {
    (void)OnClicked();
    if (m_pWnd) m_pWnd->SetCheck(check);
}

BOOL CKxBitmapButton::OnReflect(UINT code) {
    return code == KX_BN_CLICKED ? OnClicked() : FALSE;
}

// Makes the buttons of a group exclusive. With A, B and C in a group and A locked, a click on B
// releases A, locks B and leaves C released. The FALSE at the end lets the click go on to the
// parent.
BOOL CKxBitmapButton::OnClicked() {
    if (m_bLocked) {
        // Releasing the mouse lets the button come up, so it is pushed down again. TRUE then keeps
        // the click from the parent.
        if (m_pWnd) m_pWnd->SetState(TRUE);
        return TRUE;
    }
    auto* node = m_pRadioGroup ? m_pRadioGroup->GetNode() : nullptr;
    if (!node) return FALSE;
    // The group may hand out a node from the middle of the list, so the walk first goes back to
    // the head; otherwise the buttons before that node would stay down.
    while (node->m_pPrev)
        node = node->m_pPrev;
    for (; node; node = node->m_pNext)
        if (node->m_pButton) node->m_pButton->SetState(node->m_pButton == this);
    return FALSE;
}

// ---------------------------------------------------------------------------
// KxComboBox

KxComboBox::~KxComboBox() = default;

BOOL KxComboBox::SubclassWindow(KxWindowI* window) {
    m_pWnd = window;
    return window ? TRUE : FALSE;
}

BOOL KxComboBox::SubclassDlgItem(UINT id, QWidget* parent) {
    if (!KxAttachDlgItem(id, parent, this, m_pOwnedWnd)) return FALSE;
    return SubclassWindow(m_pOwnedWnd.get());
}

// Remembers the index when the list is about to drop down and puts it back after a choice, if
// restoring is on. With item 2 shown, picking item 5 leaves item 2 selected. The parent is still
// told, but by then GetCurSel already gives the old index.
BOOL KxComboBox::OnReflect(UINT code) {
    if (code == KX_CBN_DROPDOWN && m_pWnd) m_nSel = m_pWnd->GetCurSel();
    if (code == KX_CBN_SELCHANGE && m_pWnd && bAutoRestoreSelect()) m_pWnd->SetCurSel(m_nSel);
    return FALSE;
}

// ---------------------------------------------------------------------------
// CIconWnd

CIconWnd::CIconWnd(const QIcon& icon) : m_Icon(icon) {}

BOOL CIconWnd::SubclassDlgItem(UINT id, QWidget* parent) {
    m_pLabel = qobject_cast<QLabel*>(KxGetDlgItem(parent, id));
    if (!m_pLabel) return FALSE;
    Prepare();
    return TRUE;
}

void CIconWnd::SetIcon(const QIcon& icon) {
    m_Icon = icon;
    Prepare();
}

// Does nothing until a label is attached, so an icon set earlier is kept and drawn once
// SubclassDlgItem succeeds. The pixmap is made for the label's size at this moment; a later resize
// does not redo it.
void CIconWnd::Prepare() {
    if (!m_pLabel) return;
    if (m_Icon.isNull())
        m_pLabel->clear();
    else
        m_pLabel->setPixmap(m_Icon.pixmap(m_pLabel->contentsRect().size()));
    m_pLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_pLabel->update();
}

// ---------------------------------------------------------------------------
// CLinkedListBox

CLinkedListBox::CLinkedListBox(QWidget* parent) : QListWidget(parent) {
    // Uses actionTriggered rather than valueChanged, because setValue does not emit it; moves made
    // that way from code are not passed on.
    QObject::connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this,
                     [this](int action) { Track(0, action); });
    QObject::connect(verticalScrollBar(), &QScrollBar::actionTriggered, this,
                     [this](int action) { Track(1, action); });
}

// The link goes one way. For scrolling in both directions, each list must be attached to the
// other. A null partner ends the link.
BOOL CLinkedListBox::AttachLB(CLinkedListBox* partner) {
    m_pPartner = partner;
    return TRUE;
}

// Decides what this list sends to its partner; moves coming from the partner are followed
// regardless.
void CLinkedListBox::EnableTrack(int vertical, BOOL enable) {
    (vertical ? m_bVertical : m_bHorizontal) = enable;
}

void CLinkedListBox::Track(int direction, int action) {
    // A move that came from the partner is not sent back to it.
    if (m_bFollowing || !m_pPartner || !(direction ? m_bVertical : m_bHorizontal)) return;
    if (action == QAbstractSlider::SliderNoAction) return;
    QScrollBar* mine = direction ? verticalScrollBar() : horizontalScrollBar();
    QScrollBar* theirs =
        direction ? m_pPartner->verticalScrollBar() : m_pPartner->horizontalScrollBar();
    // triggerAction makes the partner's scroll bar emit actionTriggered too. With the flag set,
    // the partner's Track returns at once and the two lists do not call each other without end.
    m_pPartner->m_bFollowing = true;
    // Qt emits the signal before the bar's value changes, so the new place is read from
    // sliderPosition; value would still be the old one.
    if (action == QAbstractSlider::SliderMove)
        theirs->setValue(mine->sliderPosition()); // a thumb move carries its position
    else
        theirs->triggerAction(static_cast<QAbstractSlider::SliderAction>(action)); // the step
    m_pPartner->m_bFollowing = false;
}

void CLinkedListBox::SetHorizontalExtent(int extent) {
    m_nExtent = extent;
    // Items at least as wide as the extent make the list scroll over it.
    for (int i = 0; i < count(); ++i) {
        QListWidgetItem* it = item(i);
        // An item without a size hint has height -1 and gets the font height plus 2, so a 16-pixel
        // font gives 18. A height set earlier is kept.
        it->setSizeHint(QSize(extent, it->sizeHint().height() > 0 ? it->sizeHint().height()
                                                                  : fontMetrics().height() + 2));
    }
}

int CLinkedListBox::AddString(const char* text) {
    addItem(QString::fromUtf8(text ? text : ""));
    const int index = count() - 1;
    const int width = fontMetrics().horizontalAdvance(QString::fromUtf8(text ? text : ""));
    // The extent only grows here. With an extent of 100, a text 140 pixels wide raises it to 140,
    // and a partner below 140 is raised as well, so that both lists have the same range to scroll.
    if (m_nExtent < width) SetHorizontalExtent(width);
    if (m_pPartner && m_pPartner->GetHorizontalExtent() < m_nExtent)
        m_pPartner->SetHorizontalExtent(m_nExtent);
    return index;
}

// ---------------------------------------------------------------------------
// CPlateDetails

CPlateDetails::CPlateDetails(FlagsT flags)
    : m_Plate("", 0.0, 0.0, 0, 1, 0.0, KxPlateC::PERCENT, "", 0), m_Flags(flags) {}

BOOL CPlateDetails::SubclassDlgItem(UINT id, QWidget* parent) {
    const BOOL ok = CFilenameEdit::SubclassDlgItem(id, parent);
    if (ok) (void)Update();
    return ok;
}

// The plate may have been set before there was a window, so its text is written as soon as one is
// attached.
BOOL CPlateDetails::SubclassWindow(KxWindowI* window) {
    const BOOL ok = CFilenameEdit::SubclassWindow(window);
    if (ok) (void)Update();
    return ok;
}

KxErrors::KxErrorT CPlateDetails::Update(const KxPlateC& plate) {
    m_Plate = plate;
    return Update();
}

KxErrors::KxErrorT CPlateDetails::Update() {
    SetFilename(ToString());
    if (m_pWnd) m_pWnd->SetWindowText(m_Plate.m_Name);
    return KxErrors::e_NoError;
}

namespace {
// Divides millimetres by the divisor: 508 with 25.4 and six decimals prints as 20.000000. snprintf
// cuts a number too long for the buffer.
KxCString ShowSizeMM(const KxCString& label, double mm, const char* format, const char* postfix,
                     double scale, double divisor) {
    char number[64];
    std::snprintf(number, sizeof number, format, mm * scale / divisor);
    return label + " " + number + postfix;
}
} // namespace

KxCString CPlateDetails::ToString(FlagsT flags) const {
    // The unit sits in bits 20 to 23 of the shared display flags. Unit 1 shows inches with six
    // decimals, 2 shows millimetres with two, and any other value shows the millimetre figure
    // without a unit.
    int unit = int((CKxInfoWnd::m_DefaultDisplayFlags >> 20) & 0xF);
    // The value 0xF reads as 15 and becomes -1.
    if (unit & 0x8) unit -= 16; // a signed 4-bit field
    const char* postfix = "";
    double divisor = 1.0;
    const char* format = "%2.2f";
    if (unit == 1) {
        postfix = " \"";
        divisor = 25.4;
        format = "%2.6f";
    } else if (unit == 2) {
        postfix = " mm";
    }
    const char* sep = ", ";
    KxCString text;
    if (flags & NAME) {
        // An empty name marks a plate that was not set, and a fixed text stands in its place.
        text += m_Plate.m_Name[0] ? m_Plate.m_Name
                                  : static_cast<const char*>(KxLoadString(IDS_KX_INVALID_PLATE));
        text += ": ";
    }
    if (flags & WIDTH) {
        text += ShowSizeMM(KxLoadString(IDS_KX_WIDTH), m_Plate.m_dHeight * 1000, format, postfix,
                           1.0, divisor);
        text += sep;
    }
    if (flags & HEIGHT) {
        text += ShowSizeMM(KxLoadString(IDS_KX_HEIGHT), m_Plate.m_dWidth * 1000, format, postfix,
                           1.0, divisor);
        text += sep;
    }
    if (flags & THICKNESS) {
        text += ShowSizeMM(KxLoadString(IDS_KX_THICKNESS), GetThicknessMM(), format, postfix, 1.0,
                           divisor);
        text += sep;
    }
    if (flags & TYPE) {
        text += KxLoadString(IDS_KX_TYPE) + " " +
                KxLoadString(m_Plate.IsPositivePlate() ? IDS_KX_POSITIVE : IDS_KX_NEGATIVE);
        text += sep;
    }
    if (flags & POWER) {
        char number[64];
        std::snprintf(number, sizeof number, format, m_Plate.m_dLaserPower);
        text += KxLoadString(IDS_KX_POWER) + " " + number + " " +
                KxLoadString(m_Plate.m_PowerType == KxPlateC::ENERGY_DENSITY ? IDS_KX_ENERGY_UNITS
                                                                             : IDS_KX_PERCENT);
        text += sep;
    }
    if (flags & CASSETTE) {
        char number[32];
        std::snprintf(number, sizeof number, "%d", int(m_Plate.m_nCassette));
        text += KxLoadString(IDS_KX_CASSETTE) + " " + number;
        text += sep;
    }
    return text;
}
