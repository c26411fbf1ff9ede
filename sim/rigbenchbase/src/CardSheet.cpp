// Card pages, the card sheet and its drop-down list.
#include "rigbench/CardSheet.h"

#include <QLayout>
#include <QStackedLayout>

#include "KxQtWindow.h"

namespace {

// Puts `widget` where the placeholder child of parent with that id is: same
// parent, place, size and id, in the placeholder's layout slot when it has
// one. FALSE when there is no such child.
BOOL TakePlace(QWidget* widget, UINT id, QWidget* parent) {
    // With a null parent there is nothing to search, so the lookup is skipped and the caller gets
    // FALSE.
    QWidget* placeholder = parent ? KxGetDlgItem(parent, id) : nullptr;
    if (!placeholder || placeholder == widget) return FALSE;
    // The placeholder's direct parent can differ from the parent searched. Its geometry is
    // relative to that direct parent, so the widget moves there before taking it over.
    QWidget* owner = placeholder->parentWidget();
    widget->setParent(owner);
    widget->setGeometry(placeholder->geometry());
    if (owner && owner->layout()) {
        // replaceWidget hands the old layout item to the caller, who must delete it; null means
        // the placeholder was not in this layout.
        if (QLayoutItem* item = owner->layout()->replaceWidget(placeholder, widget)) delete item;
    }
    placeholder->hide();
    // The placeholder stays alive but hidden. It gives up its id first, so that a later lookup of
    // the id finds the widget.
    KxSetDlgCtrlID(placeholder, 0);
    KxSetDlgCtrlID(widget, id);
    widget->show();
    return TRUE;
}

} // namespace

// --- CCardPage -----------------------------------------------------------------

CCardPage::CCardPage(UINT dialogId, const char* title, QWidget* parent)
    : QWidget(parent), m_DialogId(dialogId), m_Title(title) {
    KxSetDlgCtrlID(this, dialogId);
}

CCardPage::~CCardPage() {
    // Leaves no pointer to this page behind in the sheet, which may activate a neighbour as a
    // result.
    if (m_pSheet) m_pSheet->Remove(this);
}

QWidget* CCardPage::GetDlgItem(UINT id) const {
    return KxGetDlgItem(const_cast<CCardPage*>(this), id);
}

void CCardPage::SetDlgItem(QWidget* child, UINT id) {
    if (!child) return;
    if (!child->parentWidget()) child->setParent(this);
    KxSetDlgCtrlID(child, id);
}

BOOL CCardPage::OnInitDialog() {
    return TRUE;
}
BOOL CCardPage::OnSetActive() {
    return TRUE;
}
BOOL CCardPage::OnKillActive() {
    return TRUE;
}
BOOL CCardPage::OnApply() {
    return TRUE;
}

BOOL CCardPage::IsFirst() const {
    // With an active sub page the question goes down to that page, however deep the sheets are
    // nested, and this page's own position is not looked at.
    if (m_pSubSheet && m_pSubSheet->GetActivePage()) return m_pSubSheet->GetActivePage()->IsFirst();
    return !m_pSheet || m_pSheet->GetPageIndex(this) <= 0;
}

BOOL CCardPage::IsLast() const {
    if (m_pSubSheet && m_pSubSheet->GetActivePage()) return m_pSubSheet->GetActivePage()->IsLast();
    return !m_pSheet || m_pSheet->GetPageIndex(this) >= m_pSheet->GetPageCount() - 1;
}

// Follows the active pages down through nested sheets and ends at the first page without an active
// sub page.
CCardPage* CCardPage::GetVisibleSubPage() {
    if (m_pSubSheet)
        if (CCardPage* active = m_pSubSheet->GetActivePage()) return active->GetVisibleSubPage();
    return this;
}

BOOL CCardPage::CreatePage() {
    if (m_bCreated) return TRUE;
    // Set before OnInitDialog runs, so initialisation happens at most once: a nested call returns
    // at once, and a failed one is not repeated.
    m_bCreated = 1;
    return OnInitDialog();
}

// --- CCardSheetCtrl --------------------------------------------------------------

CCardSheetCtrl::CCardSheetCtrl(QWidget* parent) : QComboBox(parent) {
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
        // The index comparison ends the loop between list and sheet: a change that the sheet
        // already shows needs no page switch.
        if (m_pSheet && index >= 0 && index != m_pSheet->GetActiveIndex()) {
            if (!m_pSheet->SetActivePage(index)) {
                // The page refused to be left: the list follows the sheet.
                const QSignalBlocker block(this);
                setCurrentIndex(m_pSheet->GetActiveIndex());
            }
        }
    });
}

BOOL CCardSheetCtrl::SubclassDlgItem(UINT id, QWidget* parent) {
    return TakePlace(this, id, parent);
}

int CCardSheetCtrl::AddEntry(const char* text) {
    // Qt selects the first item put into an empty combo box. Blocking the signal keeps that from
    // switching pages.
    const QSignalBlocker block(this);
    addItem(QString::fromUtf8(text ? text : ""));
    return count() - 1;
}

KxCString CCardSheetCtrl::GetEntryText(int index) const {
    if (index < 0 || index >= count()) return KxCString();
    return KxCString(itemText(index).toUtf8().constData());
}

BOOL CCardSheetCtrl::SetSelection(int index) {
    if (index < 0 || index >= count()) return FALSE;
    setCurrentIndex(index);
    // The change handler has already run by now and may have put the old entry back. From entry 0,
    // SetSelection(2) gives FALSE when page 0 refuses to be left.
    return currentIndex() == index ? TRUE : FALSE;
}

// The result tells whether the list now stands on its last entry, not whether it moved: of three
// entries, going from 1 to 2 gives TRUE. SelPrev reports the first entry likewise.
BOOL CCardSheetCtrl::SelNext() {
    const int index = currentIndex();
    if (index + 1 < count()) setCurrentIndex(index + 1);
    return currentIndex() >= count() - 1 ? TRUE : FALSE;
}

BOOL CCardSheetCtrl::SelPrev() {
    const int index = currentIndex();
    if (index > 0) setCurrentIndex(index - 1);
    return currentIndex() <= 0 ? TRUE : FALSE;
}

// --- CCardSheet -------------------------------------------------------------------

CCardSheet::CCardSheet(QWidget* parent) : QWidget(parent) {
    auto* layout = new QStackedLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

CCardSheet::~CCardSheet() {
    // Child pages are destroyed by the QWidget base, after m_Pages is gone; with the pointer
    // cleared, their destructors don't call Remove.
    for (auto& page : m_Pages)
        if (page) page->m_pSheet = nullptr;
}

BOOL CCardSheet::SubclassDlgItem(UINT id, QWidget* parent) {
    return TakePlace(this, id, parent);
}

void CCardSheet::AttachCtrl(CCardSheetCtrl* ctrl) {
    m_pCtrl = ctrl;
    if (!ctrl) return;
    ctrl->m_pSheet = this;
    // Refilling the list would otherwise signal selections of its own and switch the sheet's page.
    const QSignalBlocker block(ctrl);
    ctrl->clear();
    for (auto& page : m_Pages)
        ctrl->AddEntry(page ? page->GetCaption() : "");
    ctrl->setCurrentIndex(m_Active);
}

int CCardSheet::Add(CCardPage* page) {
    if (!page) return -1;
    const int existing = GetPageIndex(page);
    if (existing >= 0) return existing;
    // The page is initialised before it joins the sheet, so OnInitDialog runs ahead of its first
    // OnSetActive. A FALSE result does not keep it out.
    page->CreatePage();
    page->m_pSheet = this;
    static_cast<QStackedLayout*>(layout())->addWidget(page);
    m_Pages.emplace_back(page);
    if (m_pCtrl) m_pCtrl->AddEntry(page->GetCaption());
    if (m_Active < 0) SetActivePage(0);
    return static_cast<int>(m_Pages.size()) - 1;
}

void CCardSheet::Remove(CCardPage* page) {
    const int index = GetPageIndex(page);
    if (index < 0) return;
    m_Pages.erase(m_Pages.begin() + index);
    page->m_pSheet = nullptr;
    static_cast<QStackedLayout*>(layout())->removeWidget(page);
    if (m_pCtrl) {
        // Removing the selected entry makes the combo box pick another; the sheet chooses the next
        // page itself below.
        const QSignalBlocker block(m_pCtrl);
        m_pCtrl->removeItem(index);
    }
    if (m_Active == index) {
        // With no active page, SetActivePage doesn't ask the removed page through OnKillActive.
        // The page that moved into its slot follows, or the new last one: removing active page 2
        // of three activates page 1.
        m_Active = -1;
        if (!m_Pages.empty()) SetActivePage(index < GetPageCount() ? index : GetPageCount() - 1);
    } else if (m_Active > index) {
        // The same page stays active and only its index shifts, so no page is notified.
        --m_Active;
    }
    if (m_pCtrl) {
        const QSignalBlocker block(m_pCtrl);
        m_pCtrl->setCurrentIndex(m_Active);
    }
}

CCardPage* CCardSheet::GetPage(int index) const {
    if (index < 0 || index >= GetPageCount()) return nullptr;
    return m_Pages[index];
}

int CCardSheet::GetPageIndex(const CCardPage* page) const {
    for (std::size_t i = 0; i < m_Pages.size(); ++i)
        if (m_Pages[i] == page) return static_cast<int>(i);
    return -1;
}

CCardPage* CCardSheet::GetActivePage() const {
    return GetPage(m_Active);
}

BOOL CCardSheet::SetActivePage(int index) {
    CCardPage* next = GetPage(index);
    if (!next) return FALSE;
    if (index == m_Active) return TRUE;
    // A refusal returns before anything has changed, so sheet and list keep the current page.
    if (CCardPage* current = GetActivePage())
        if (!current->OnKillActive()) return FALSE;
    // Set before the list and OnSetActive are reached, so code called from there already sees the
    // new page as active.
    m_Active = index;
    static_cast<QStackedLayout*>(layout())->setCurrentWidget(next);
    if (m_pCtrl && m_pCtrl->currentIndex() != index) {
        const QSignalBlocker block(m_pCtrl);
        m_pCtrl->setCurrentIndex(index);
    }
    next->OnSetActive();
    return TRUE;
}

BOOL CCardSheet::SetSelection(const char* name) {
    if (!name) return FALSE;
    // Caption or title may match, and the first page in sheet order wins.
    for (int i = 0; i < GetPageCount(); ++i)
        if (m_Pages[i] && (KxCString(m_Pages[i]->GetCaption()).Compare(name) == 0 ||
                           KxCString(m_Pages[i]->GetTitle()).Compare(name) == 0))
            return SetActivePage(i);
    return FALSE;
}

BOOL CCardSheet::PressButton(int button) {
    if (button != kApplyButton) return FALSE;
    BOOL all = TRUE;
    // A page that refuses doesn't stop the later ones from being applied; an empty sheet gives
    // TRUE.
    for (auto& page : m_Pages)
        if (page && !page->OnApply()) all = FALSE;
    return all;
}
