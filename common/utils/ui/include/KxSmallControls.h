#pragma once
// Small dialog controls:
//   CKxBitmapButton  a button that can stay pressed and act as one of a radio
//                    group (a click locks it and releases the others);
//   KxComboBox       a combo box that can snap back to its previous choice;
//   CIconWnd         a window that shows one icon;
//   CLinkedListBox   a list box that scrolls a partner list along with it;
//   CPlateDetails    a read-only field with a plate's name, whose tool tip
//                    holds all its details.
#include <QIcon>
#include <QListWidget>
#include <QPointer>
#include <memory>

#include "KxCString.h"
#include "KxErrors.h"
#include "KxFilenameEdit.h"
#include "KxPlate.h"
#include "KxUiTypes.h"

class QLabel;

// The shape a radio group of buttons gives: one of its nodes (null when
// empty); nodes linked both ways, each with its button (may be null). How
// buttons are added and removed belongs to the group's users.
template <class Button> class CKxRadioGroup {
public:
    struct NodeT {
        NodeT* m_pNext = nullptr;
        NodeT* m_pPrev = nullptr;
        Button* m_pButton = nullptr;
    };
    virtual ~CKxRadioGroup() = default;
    NodeT* GetNode() const { return m_pNode; }
    void SetNode(NodeT* node) { m_pNode = node; }

private:
    NodeT* m_pNode = nullptr;
};

class CKxBitmapButton : public KxControlI {
public:
    CKxBitmapButton() = default;
    ~CKxBitmapButton() override;

    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    BOOL SubclassWindow(KxWindowI* window);

    void SetState(BOOL locked);
    BOOL GetState() const { return m_bLocked; }
    void SetCheck(int check);
    void SetRadioGroup(CKxRadioGroup<CKxBitmapButton>* group) { m_pRadioGroup = group; }

    BOOL OnReflect(UINT code) override;
    // TRUE keeps the click from the parent (a locked button).
    BOOL OnClicked();

private:
    BOOL m_bLocked = FALSE;
    CKxRadioGroup<CKxBitmapButton>* m_pRadioGroup = nullptr;
    KxWindowI* m_pWnd = nullptr;
    std::unique_ptr<KxWindowI> m_pOwnedWnd;
};

class KxComboBox : public KxControlI {
public:
    KxComboBox() = default;
    ~KxComboBox() override;

    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    BOOL SubclassWindow(KxWindowI* window);
    virtual BOOL bAutoRestoreSelect() { return FALSE; }

    // Both notices go on to the parent as well.
    BOOL OnReflect(UINT code) override;

private:
    int m_nSel = -1;
    KxWindowI* m_pWnd = nullptr;
    std::unique_ptr<KxWindowI> m_pOwnedWnd;
};

class CIconWnd {
public:
    explicit CIconWnd(const QIcon& icon = QIcon());
    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    void SetIcon(const QIcon& icon);

private:
    void Prepare();
    QIcon m_Icon;
    QPointer<QLabel> m_pLabel;
};

class CLinkedListBox : public QListWidget {
public:
    explicit CLinkedListBox(QWidget* parent = nullptr);
    // The partner (null: none) scrolls with this list. Returns TRUE.
    BOOL AttachLB(CLinkedListBox* partner);
    // vertical non-zero: vertical tracking, else horizontal.
    void EnableTrack(int vertical, BOOL enable);
    // Adds the text; both lists' horizontal extents grow to its width.
    int AddString(const char* text);
    int GetHorizontalExtent() const { return m_nExtent; }
    void SetHorizontalExtent(int extent);

private:
    // Relays a scroll bar action: thumb moves by position, other steps as steps.
    void Track(int direction, int action);
    QPointer<CLinkedListBox> m_pPartner;
    BOOL m_bHorizontal = TRUE;
    BOOL m_bVertical = TRUE;
    bool m_bFollowing = false;
    int m_nExtent = 0;
};

class CPlateDetails : public CFilenameEdit {
public:
    using FlagsT = uint32_t;
    enum : FlagsT {
        NAME = 0x1,
        WIDTH = 0x2,
        HEIGHT = 0x4,
        THICKNESS = 0x8,
        TYPE = 0x10,
        POWER = 0x20,
        CASSETTE = 0x40
    };

    explicit CPlateDetails(FlagsT flags = FlagsT(-1));
    BOOL SubclassDlgItem(UINT id, QWidget* parent);
    BOOL SubclassWindow(KxWindowI* window);
    KxErrors::KxErrorT Update(const KxPlateC& plate);
    KxErrors::KxErrorT Update();
    KxPlateC GetPlate() const { return m_Plate; }
    double GetThicknessMM() const { return m_Plate.GetThicknessMM(); }
    KxCString ToString(FlagsT flags) const;

protected:
    KxCString ToString() const { return ToString(m_Flags); }

private:
    KxPlateC m_Plate;
    FlagsT m_Flags;
};
