// Small controls, tool tips of dialogs and the browse dialogs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTest>

#include "KxBrowse.h"
#include "KxInfoWnd.h"
#include "KxSmallControls.h"
#include "KxToolTip.h"
#include "ui_test_support.h"

// The buttons form a doubly linked list with null at both ends. A click on one has to reach the
// others through that list, whichever node the group was given.
TEST(BitmapButtons, ARadioGroupLocksTheClickedButtonAndReleasesTheOthers) {
    FakeWindow w[3];
    CKxBitmapButton b[3];
    CKxRadioGroup<CKxBitmapButton> group;
    CKxRadioGroup<CKxBitmapButton>::NodeT nodes[3];
    for (int i = 0; i < 3; ++i) {
        w[i].control = &b[i];
        ASSERT_TRUE(b[i].SubclassWindow(&w[i]));
        b[i].SetRadioGroup(&group);
        nodes[i].m_pButton = &b[i];
        nodes[i].m_pNext = i < 2 ? &nodes[i + 1] : nullptr;
        nodes[i].m_pPrev = i > 0 ? &nodes[i - 1] : nullptr;
    }
    group.SetNode(&nodes[2]); // any node: the walk goes back to the first
    // Both neighbours of the middle button start pressed, so the click must release one button
    // before it in the list and one after it.
    b[0].SetState(TRUE);
    b[2].SetState(TRUE);
    w[1].Deliver(KX_BN_CLICKED);
    EXPECT_EQ(w[1].Notices(KX_BN_CLICKED), 1); // the parent is told
    EXPECT_FALSE(b[0].GetState());
    EXPECT_TRUE(b[1].GetState());
    EXPECT_FALSE(b[2].GetState());
    w[1].Deliver(KX_BN_CLICKED); // locked: stays pressed, the parent hears nothing
    EXPECT_EQ(w[1].Notices(KX_BN_CLICKED), 1);
    EXPECT_TRUE(b[1].GetState());
}

namespace {
// Asks KxComboBox to put the remembered choice back after a selection change.
class SnapBackCombo : public KxComboBox {
public:
    BOOL bAutoRestoreSelect() override { return TRUE; }
};
} // namespace

TEST(ComboBox, AutoRestoreSnapsBackAndTheParentStillHears) {
    CountingDialog dialog;
    auto* combo = new QComboBox(&dialog);
    combo->addItems({"A", "B", "C"});
    combo->setCurrentIndex(1);
    // SubclassDlgItem finds the control by this number, so it has to be set first.
    KxSetDlgCtrlID(combo, 5);
    SnapBackCombo snap;
    ASSERT_TRUE(snap.SubclassDlgItem(5, &dialog));
    // Never dropped down: the remembered choice is none.
    combo->setCurrentIndex(2);
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(dialog.Count(5, KX_CBN_SELCHANGE), 1);
    {
        const QSignalBlocker quiet(combo); // as the program sets it: no notice
        combo->setCurrentIndex(0);
    }
    // Dropping down makes the combo remember its current entry, now 0. The change to 2 that
    // follows is therefore taken back to 0, where the first change fell back to -1, no selection.
    snap.OnReflect(KX_CBN_DROPDOWN);
    combo->setCurrentIndex(2);
    EXPECT_EQ(combo->currentIndex(), 0);
}

TEST(PlateDetails, DetailsTextInTheDisplayUnits) {
    // The display flags are shared by all windows of the class, so the old value is kept here and
    // put back at the end for the tests that follow.
    const UINT saved = CKxInfoWnd::DefaultDisplayFlags();
    CKxInfoWnd::DefaultDisplayFlags(0x100000);
    FakeWindow w;
    // Each bit of the mask selects one part of the text: 0x1 the name, 0x2 the width, 0x10 the
    // type. 0x3 therefore gives the name and width only.
    CPlateDetails details(0x3);
    w.control = &details;
    ASSERT_TRUE(details.SubclassWindow(&w));
    KxPlateC plate("P1", 0.5, 0.7, 30, 1, 120.0, KxPlateC::ENERGY_DENSITY, "", 2);
    EXPECT_EQ(details.Update(plate), KxErrors::e_NoError);
    // The plate holds metres and the flag 0x100000 asks for inches: 0.5 / 0.0254 = 19.685039. The
    // tool tip gets the details, the window text just the name.
    EXPECT_EQ(w.tip, "P1: Width 19.685039 \", ");
    EXPECT_EQ(w.text, "P1");

    // Only the units change, with no new Update: the text follows the flags in force when it is
    // asked for. 0x7F selects all seven parts, and 0.5 m now reads 500.00 mm.
    CKxInfoWnd::DefaultDisplayFlags(0x200000);
    EXPECT_STREQ(details.ToString(0x7F),
                 "P1: Width 500.00 mm, Height 700.00 mm, Thickness 0.30 mm, Type Positive, "
                 "Power  120.00 uJ cm^2, Cassette 2, ");
    KxPlateC unnamed("", 0.5, 0.7, 30, 0, 50.0, KxPlateC::PERCENT, "", 0);
    details.Update(unnamed);
    // 0x11 keeps the name and type bits. Type 0 reads Negative, where the first plate's 1 read
    // Positive.
    EXPECT_STREQ(details.ToString(0x11), "Invalid Plate: Type Negative, ");
    CKxInfoWnd::DefaultDisplayFlags(saved);
}

namespace {
// Two list boxes side by side in one dialog, each attached to the other,
// filled with numbered entries.
struct LinkedListPair {
    LinkedListPair(int leftEntries, int rightEntries)
        : left(new CLinkedListBox(&dialog)), right(new CLinkedListBox(&dialog)) {
        // At 60 pixels high, the lists are far too short for the 40 to 80 entries the tests put
        // in, so there is always something to scroll.
        left->setGeometry(0, 0, 100, 60);
        right->setGeometry(110, 0, 100, 60);
        // Attached in both directions before any entry is added, so the lists are already linked
        // when the first text arrives.
        left->AttachLB(right);
        right->AttachLB(left);
        for (int i = 0; i < leftEntries; ++i)
            left->AddString(("left " + std::to_string(i)).c_str());
        for (int i = 0; i < rightEntries; ++i)
            right->AddString(("right " + std::to_string(i)).c_str());
    }
    // Shows the dialog; true once it is on screen.
    bool Show() {
        // Qt settles the range and page step of the scroll bars when the lists are laid out, so a
        // test has to show the dialog before it scrolls.
        dialog.show();
        return QTest::qWaitForWindowExposed(&dialog);
    }
    // Has to stay ahead of the two lists: members are initialised in the order of declaration, and
    // both lists are constructed with this dialog's address.
    QWidget dialog;
    CLinkedListBox* left;
    CLinkedListBox* right;
};
} // namespace

TEST(LinkedListBoxes, ScrollingOneScrollsTheOtherAndExtentsAreShared) {
    LinkedListPair lists(50, 50);
    CLinkedListBox* left = lists.left;
    CLinkedListBox* right = lists.right;
    // Only the left list gets the long entry, so the right one can reach the same extent only
    // through the link.
    left->AddString("a much longer entry than any other in either list");
    EXPECT_EQ(right->GetHorizontalExtent(), left->GetHorizontalExtent());
    ASSERT_TRUE(lists.Show());
    // setSliderPosition reports a slider action as a dragged thumb does, while setValue only
    // changes the value. The lists follow actions.
    left->verticalScrollBar()->setSliderPosition(10); // a thumb move
    EXPECT_EQ(right->verticalScrollBar()->value(), 10);
    // With tracking off, the right list no longer passes its moves on: it goes to 3 and the left
    // one stays at 10.
    right->EnableTrack(1, FALSE);
    right->verticalScrollBar()->setSliderPosition(3);
    EXPECT_EQ(left->verticalScrollBar()->value(), 10);
}

TEST(LinkedListBoxes, StepsAreRepeatedByThePartnerAndThumbMovesCarryThePosition) {
    // The lists stand at different positions: a line, page, top or bottom
    // step moves the partner by its own step; only a thumb move copies.
    using A = QAbstractSlider;
    struct Case {
        A::SliderAction action;
        // Works out where a bar should stand after the action, from that bar's own step and range.
        // Page steps are clamped because they can pass an end: from 10, a page of more than 10
        // upwards stops at 0. The -1 for any other action is no valid position, so an unplanned
        // case fails.
        int expected(QScrollBar* bar, int from) const {
            switch (action) {
            case A::SliderSingleStepAdd:
                return from + bar->singleStep();
            case A::SliderSingleStepSub:
                return from - bar->singleStep();
            case A::SliderPageStepAdd:
                return std::min(from + bar->pageStep(), bar->maximum());
            case A::SliderPageStepSub:
                return std::max(from - bar->pageStep(), 0);
            case A::SliderToMinimum:
                return bar->minimum();
            case A::SliderToMaximum:
                return bar->maximum();
            default:
                return -1;
            }
        }
    };
    for (const Case c :
         {Case{A::SliderSingleStepAdd}, Case{A::SliderSingleStepSub}, Case{A::SliderPageStepAdd},
          Case{A::SliderPageStepSub}, Case{A::SliderToMinimum}, Case{A::SliderToMaximum}}) {
        SCOPED_TRACE(static_cast<int>(c.action));
        // Different entry counts give the bars different maxima, so a position copied from the
        // left would show up in the jump to the bottom.
        LinkedListPair lists(80, 40);
        ASSERT_TRUE(lists.Show());
        QScrollBar* l = lists.left->verticalScrollBar();
        QScrollBar* r = lists.right->verticalScrollBar();
        l->setValue(30); // set directly: no step, so the partner stays
        r->setValue(10);
        ASSERT_EQ(r->value(), 10);
        // Taken before the action, while the bars still stand at 30 and 10.
        const int wantLeft = c.expected(l, 30), wantRight = c.expected(r, 10);
        l->triggerAction(c.action);
        EXPECT_EQ(r->value(), wantRight) << "the partner did not repeat the step";
        // If the partner's move were sent back, the left list would step twice: with a step of 1,
        // from 30 to 32 instead of 31.
        EXPECT_EQ(l->value(), wantLeft) << "the step came back";
        l->setSliderPosition(5); // a thumb move carries its position
        EXPECT_EQ(r->value(), 5);
    }
}

TEST(ToolTips, ActiveWindowAndTools) {
    CToolTipDlg dlg;
    QWidget plain;
    auto* child = new QLabel("x", &dlg);
    // SetToolTip returns the window that was active before. Null is expected here, so earlier
    // tests must leave no window active.
    EXPECT_EQ(CToolTipApp::SetToolTip(&dlg), nullptr);
    EXPECT_EQ(CToolTipApp::GetActiveToolTipWnd(), &dlg);
    EXPECT_EQ(CToolTipApp::SetToolTip(&plain), &dlg); // not a tool-tip window: cleared
    EXPECT_EQ(CToolTipApp::GetActiveToolTipWnd(), nullptr);

    EXPECT_EQ(dlg.AddTool(child, "Laser power in percent"), KxErrors::e_NoError);
    CToolTipCtrl* first = nullptr;
    CToolTipCtrl* second = nullptr;
    // The control is made once and handed out again, so both calls give the same pointer.
    EXPECT_EQ(dlg.GetToolTipCtrl(&first, 0), KxErrors::e_NoError);
    EXPECT_EQ(dlg.GetToolTipCtrl(&second, 0), KxErrors::e_NoError);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first->GetToolText(child), "Laser power in percent");
    // A tool without text is refused with an error. The cast gives the null pointer the type of a
    // text argument.
    EXPECT_NE(dlg.AddTool(child, static_cast<const char*>(nullptr)), KxErrors::e_NoError);

    dlg.ShowWindow(KX_SW_SHOW);
    EXPECT_EQ(CToolTipApp::GetActiveToolTipWnd(), &dlg);
    // Hiding the active window clears the entry, which also leaves none active for the next test.
    dlg.ShowWindow(KX_SW_HIDE);
    EXPECT_EQ(CToolTipApp::GetActiveToolTipWnd(), nullptr);
}

// A window that became active without ever making its tool-tip control is
// no longer the active one once it is gone (AddressSanitizer reports the
// read of a freed window otherwise).
TEST(ToolTips, DestroyedWindowWithoutControlIsNoLongerActive) {
    // Each row pairs the function that makes a window with one that activates it. The static_casts
    // rely on that pairing: an activate function must only be given a window of its own row's
    // type.
    const struct {
        const char* what;
        std::function<QWidget*()> make;
        std::function<void(QWidget*)> activate;
    } cases[] = {
        {"dialog shown", [] { return new CToolTipDlg; },
         [](QWidget* w) { static_cast<CToolTipDlg*>(w)->ShowWindow(KX_SW_SHOW); }},
        {"page shown", [] { return new CToolTipPropertyPage; },
         [](QWidget* w) { static_cast<CToolTipPropertyPage*>(w)->ShowWindow(KX_SW_SHOW); }},
        {"dialog under the mouse", [] { return new CToolTipDlg; },
         [](QWidget* w) {
             QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), QPointF(2, 2), Qt::NoButton,
                              Qt::NoButton, Qt::NoModifier);
             // sendEvent delivers the event before it returns, so the event can live on the stack.
             QCoreApplication::sendEvent(w, &move);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget* window = c.make();
        c.activate(window);
        // Without this check the test could pass for nothing: a window that never became active
        // would leave a null pointer after the delete as well.
        ASSERT_EQ(CToolTipApp::GetActiveToolTipWnd(), window);
        delete window;
        EXPECT_EQ(CToolTipApp::GetActiveToolTipWnd(), nullptr);
    }
}

namespace {
// Replaces the browser window with a fixed answer. It records the request and, while the browse is
// still running, the state of the object and of a copy made of it.
class ScriptedBrowser : public KxBrowseC {
public:
    BOOL answer = TRUE;
    KxBrowseRequestT seen;
    using KxBrowseC::BrowseFor;

    KxCString startDuringBrowse;
    KxCString startOfACopy;
    unsigned levelOfACopy = 0;
    const KxCString& Start() const { return m_StartSelection; }
    void SetLogLevel(unsigned level) { m_Log.GetBuffer().SetMessageLevel(level); }

protected:
    BOOL RunBrowser(QWidget*, KxBrowseRequestT& r) override {
        // Copied before the results are filled in, so seen holds the request as the caller built
        // it.
        seen = r;
        startDuringBrowse = m_StartSelection;
        // The copy has to be made here, inside the browse, since the start selection is empty
        // again afterwards. It is only read and never browses itself.
        ScriptedBrowser copy(*this);
        startOfACopy = copy.m_StartSelection;
        levelOfACopy = copy.m_Log.GetBuffer().GetMessageLevel();
        // Filled in on a cancelled browse too, so a caller that ignored the answer would be caught
        // taking these values. Path and display name differ, to show which one was used.
        r.path = "/data/jobs";
        r.displayName = "plate-host";
        return answer;
    }
};
} // namespace

// The start selection is the start path of a type 0 browse while that
// browse runs, and nothing before or after it; a copy takes it and the
// logging stream's settings.
TEST(BrowseDialogs, TheStartSelectionLivesForOneBrowse) {
    struct Case {
        BOOL answer;
        KxBrowseC::BrowseFlagsT type;
        const char* start;
    };
    // Type 0 runs both chosen and cancelled, as the selection must be cleared either way. Types 4
    // and 1 must never set it.
    for (const Case& c : {Case{TRUE, 0, "/data/cal"}, Case{FALSE, 0, "/data/cal"},
                          Case{TRUE, 4, "/data"}, Case{TRUE, 1, "/data"}}) {
        SCOPED_TRACE(std::to_string(c.type) + (c.answer ? " chosen" : " cancelled"));
        ScriptedBrowser b;
        b.answer = c.answer;
        b.SetLogLevel(5);
        KxCString result;
        b.BrowseForDirectory(nullptr, result, c.type, c.start);
        const char* expected = c.type == 0 ? c.start : "";
        EXPECT_STREQ(b.startDuringBrowse, expected);
        EXPECT_STREQ(b.startOfACopy, expected);
        EXPECT_EQ(b.levelOfACopy, 5u);
        EXPECT_STREQ(b.Start(), "") << "gone once the browse is over";
    }
}

TEST(BrowseDialogs, RootSelectionTitlesAndResults) {
    // One browser serves all the calls, so a root, selection or title left over from the call
    // before would show in the next request.
    ScriptedBrowser b;
    KxCString result = "before";
    EXPECT_EQ(b.BrowseForDirectory(nullptr, result, 0, "/data"), KxErrors::e_NoError);
    EXPECT_STREQ(result, "/data/jobs");
    // Type 0 browses from the top with the start path preselected. Type 4 below makes the start
    // path the root instead and selects nothing.
    EXPECT_STREQ(b.seen.root, "/");
    EXPECT_STREQ(b.seen.selection, "/data");
    EXPECT_STREQ(b.seen.title, "Choose Folder:");

    EXPECT_EQ(b.BrowseForFile(nullptr, result, 4, "/data"), KxErrors::e_NoError);
    EXPECT_STREQ(b.seen.root, "/data");
    EXPECT_STREQ(b.seen.selection, "");
    // Compared for equality, so the request carries this flag and no other; the 4 passed as type
    // does not turn up among the flags.
    EXPECT_EQ(b.seen.flags, UINT(KX_BIF_BROWSEINCLUDEFILES));
    EXPECT_STREQ(b.seen.title, "Choose File:");

    EXPECT_EQ(b.BrowseForDirectory(nullptr, result, 1, "/data"), KxErrors::e_NoError);
    EXPECT_STREQ(b.seen.selection, ""); // not used for type 1

    EXPECT_EQ(b.BrowseForComputer(nullptr, result), KxErrors::e_NoError);
    EXPECT_STREQ(result, "plate-host"); // the display name, not a path
    EXPECT_STREQ(b.seen.title, "Choose Computer:");

    b.answer = FALSE;
    result = "kept";
    // A cancelled browse returns 2050 and leaves the caller's string as it was.
    EXPECT_EQ(b.BrowseForPrinter(nullptr, result), KxErrors::KxErrorT(2050));
    EXPECT_STREQ(result, "kept");
    EXPECT_STREQ(b.seen.title, "Choose Printer:");
}
