#pragma once
// Card pages, the card sheet that shows one of them at a time, and the
// drop-down list that selects the page of a sheet.
//
// A card page is a widget with a dialog id (its resource number) and a
// title; its controls carry control ids (KxSetDlgCtrlID) and are found with
// GetDlgItem. A page may hold a sheet of its own (sub-pages); then the page
// that the operator sees is that sheet's active page (GetVisibleSubPage).
//
// The sheet owns the pages added to it only as their Qt parent: a test page
// that is deleted by its owner (the host's loader) leaves the sheet first.
#include <QComboBox>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "KxCString.h"
#include "KxUiTypes.h"

class CCardSheet;
class CCardSheetCtrl;

class CCardPage : public QWidget {
public:
    CCardPage(UINT dialogId, const char* title, QWidget* parent);
    ~CCardPage() override;
    CCardPage(const CCardPage&) = delete;
    CCardPage& operator=(const CCardPage&) = delete;

    // The page's dialog id.
    UINT GetDlgCtrlID() const { return m_DialogId; }
    const char* GetTitle() const { return m_Title; }
    void SetTitle(const char* title) { m_Title = title; }
    // The dialog's caption, the page's window text: its entry in the sheet's
    // selector. The title when the page has no caption of its own.
    const char* GetCaption() const { return m_Caption.IsEmpty() ? m_Title : m_Caption; }
    void SetCaption(const char* caption) { m_Caption = caption ? caption : ""; }

    // The child with that control id, or null.
    QWidget* GetDlgItem(UINT id) const;
    // Gives a child its control id (and makes the page its parent when it
    // has none).
    void SetDlgItem(QWidget* child, UINT id);

    // The dialog's own notifications. OnInitDialog runs once, when the page
    // is created; OnSetActive / OnKillActive when the sheet shows or leaves
    // it (a FALSE from OnKillActive keeps the page).
    virtual BOOL OnInitDialog();
    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    // The sheet's Apply: the page saves its settings; FALSE refuses.
    virtual BOOL OnApply();

    // Whether the page (or, with sub-pages, the visible sub-page) is the
    // first / last of its sheet; a page in no sheet is both.
    BOOL IsFirst() const;
    BOOL IsLast() const;
    // The sub-page the operator sees (recursively), or this page.
    CCardPage* GetVisibleSubPage();
    // The sheet of the sub-pages (null without).
    CCardSheet* GetSubSheet() const { return m_pSubSheet; }
    void SetSubSheet(CCardSheet* sheet) { m_pSubSheet = sheet; }
    // The sheet the page is in (null when none).
    CCardSheet* GetSheet() const { return m_pSheet; }

    // 1 once OnInitDialog has run.
    int IsCreated() const { return m_bCreated; }
    // Runs OnInitDialog once.
    BOOL CreatePage();

private:
    friend class CCardSheet;
    UINT m_DialogId;
    KxCString m_Title;
    KxCString m_Caption;
    CCardSheet* m_pSheet = nullptr;
    QPointer<CCardSheet> m_pSubSheet;
    int m_bCreated = 0;
};

// The drop-down list of a card sheet: one entry per page, in page order.
class CCardSheetCtrl : public QComboBox {
public:
    explicit CCardSheetCtrl(QWidget* parent = nullptr);
    // Takes over the placeholder child of parent with that control id (same
    // place, size and id; the placeholder is hidden).
    BOOL SubclassDlgItem(UINT id, QWidget* parent);

    int AddEntry(const char* text);
    KxCString GetEntryText(int index) const;
    int GetCurrentIndex() const { return currentIndex(); }

    // Selects the entry (and so the sheet's page); FALSE for an index out of
    // range.
    BOOL SetSelection(int index);
    // Moves one entry on / back (not beyond the ends). SelNext returns TRUE
    // when the selection is then the last entry, SelPrev when it is then the
    // first.
    BOOL SelNext();
    BOOL SelPrev();

private:
    friend class CCardSheet;
    QPointer<CCardSheet> m_pSheet;
};

class CCardSheet : public QWidget {
public:
    enum ButtonT : int { kApplyButton = 0 };

    explicit CCardSheet(QWidget* parent = nullptr);
    ~CCardSheet() override;

    // Takes the place of the placeholder child of parent with that id.
    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    // The drop-down that selects the pages; entries are added for pages
    // already in the sheet and for every later Add.
    void AttachCtrl(CCardSheetCtrl* ctrl);
    CCardSheetCtrl* GetCtrl() const { return m_pCtrl; }

    // Adds the page (created first when it was not); its index.
    int Add(CCardPage* page);
    // Takes the page out of the sheet (and its entry out of the list).
    void Remove(CCardPage* page);
    int GetPageCount() const { return static_cast<int>(m_Pages.size()); }
    CCardPage* GetPage(int index) const;
    int GetPageIndex(const CCardPage* page) const;

    CCardPage* GetActivePage() const;
    int GetActiveIndex() const { return m_Active; }
    // Shows the page of that index; FALSE when out of range or the current
    // page refuses to be left.
    BOOL SetActivePage(int index);
    // By title (exact); FALSE when no page has it.
    BOOL SetSelection(const char* name);

    // kApplyButton: every page's OnApply, TRUE when all accepted.
    BOOL PressButton(int button);

private:
    std::vector<QPointer<CCardPage>> m_Pages;
    QPointer<CCardSheetCtrl> m_pCtrl;
    int m_Active = -1;
    bool m_bSelecting = false;
};
