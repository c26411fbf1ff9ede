// The numeric edit, the spin buttons and the value displays: their rules on
// a window without a display, and the typing of an operator into a real
// line edit (offscreen).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "KxEdit.h"
#include "KxInfoWnd.h"
#include "KxQtControls.h"
#include "KxQtWindow.h"
#include "ui_test_support.h"

namespace {

// Restores the process-wide display settings after each test.
class ValueControls : public ::testing::Test {
protected:
    // DefaultDisplayFlags() reads the flags when called without an argument and sets them when
    // given one. The values are static and shared by every control, so a test that changes them
    // would alter the next one.
    void SetUp() override {
        flags_ = CKxInfoWnd::DefaultDisplayFlags();
        delay_ = CKxEdit::GetTypeRateDelayMS();
    }
    void TearDown() override {
        CKxInfoWnd::DefaultDisplayFlags(flags_);
        // The unit scale is not saved in SetUp; each test simply leaves it at 0.0, the value that
        // the units test also passes.
        CKxInfoWnd::m_DefaultUnitScale = 0.0;
        CKxEdit::SetTypeRateDelayMS(delay_);
    }
    UINT flags_ = 0;
    unsigned long delay_ = 0;
    // As a member it is built before SetUp runs and destroyed after TearDown, so the recording
    // back ends cover the whole test, and its counts start at zero for each test.
    FeedbackRecorder feedback_;
};

// Counts the paint events that reach a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    // Returning false lets the event go on to the widget, so counting does not disturb the
    // painting.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Bits of the display flags. The tests combine one unit with kConvert for the process-wide
// default; kNoConvert is given to a single control and overrides the conversion there.
constexpr UINT kInches = 0x100000;
constexpr UINT kMillimetres = 0x200000;
constexpr UINT kConvert = 0x2000000;
constexpr UINT kNoConvert = 0x4000000;

} // namespace

// Runs the real chain: key events reach the line edit, the control restarts nothing visible to the
// parent while keys arrive, and the dialog hears one change after the delay. Typing 20 against the
// limits 1 to 10 ends as 10.
TEST_F(ValueControls, TypingOutOfRangeGivesOneNoticeAfterTheDelayClampedWithOneBeepAndFlash) {
    CKxEdit::SetTypeRateDelayMS(100);
    CountingDialog dialog;
    auto* line = new QLineEdit(&dialog);
    KxSetDlgCtrlID(line, 1001);
    CKxEdit edit(5, 0, 0, 1, 10);
    // The control finds its widget by ID among the children of the dialog, so KxSetDlgCtrlID must
    // have been called before this.
    ASSERT_TRUE(edit.SubclassDlgItem(1001, &dialog));
    edit.SetValue(5);
    dialog.show();
    QApplication::processEvents();
    ASSERT_EQ(dialog.notices.size(), 0u); // the program's own SetValue never reaches the parent

    QTest::keyClicks(line, "20");
    EXPECT_EQ(dialog.Count(1001, KX_EN_CHANGE), 0); // not while typing
    QTRY_COMPARE_WITH_TIMEOUT(dialog.Count(1001, KX_EN_CHANGE), 1, 5000);
    // Waits one more typing delay, so that a second notice caused by rewriting 20 to 10 would have
    // time to arrive.
    QTest::qWait(100); // nothing else follows
    EXPECT_EQ(dialog.notices.size(), 1u);

    int value = 0;
    EXPECT_EQ(edit.GetValue(&value), 10);
    EXPECT_EQ(line->text(), QString("10"));
    EXPECT_EQ(feedback_.Beeps(), 1u);
    EXPECT_EQ(feedback_.flashes, 1);
    EXPECT_EQ(feedback_.lastFlashed, line);
    EXPECT_EQ(line->toolTip(), QString("Value: 10, (min: 1, max: 10)"));
}

TEST_F(ValueControls, ClampingRulesOfTheTypedNumber) {
    struct Case {
        const char* what;
        bool isUnsigned;
        int lower, upper;
        const char* typed;
        int expected;
        int complaints; // beeps and flashes
    };
    // Equal limits mean no limits, so 12345 passes with 0 and 0. A complaint goes with a rewritten
    // text, not just a changed number: -0 is still 0 but counts one, while 3 within 0 to 10 counts
    // none.
    const Case cases[] = {
        {"within", false, 1, 10, "7", 7, 0},
        {"above", false, 1, 10, "20", 10, 1},
        {"below", false, 1, 10, "-3", 1, 1},
        {"limits 0..0 never clamp", false, 0, 0, "12345", 12345, 0},
        {"minus zero is rewritten", false, 0, 0, "-0", 0, 1},
        {"unsigned with lower 0 clamps above", true, 0, 10, "11", 10, 1},
        {"unsigned with lower 0, below upper", true, 0, 10, "3", 3, 0},
    };
    for (const Case& c : cases) {
        FakeWindow w;
        // The type of the arguments picks the constructor: UINT makes an unsigned edit, plain int
        // a signed one. Only the unsigned cases need the casts.
        std::unique_ptr<CKxEdit> edit =
            c.isUnsigned ? std::make_unique<CKxEdit>(UINT(0), 0, 0, UINT(c.lower), UINT(c.upper))
                         : std::make_unique<CKxEdit>(0, 0, 0, c.lower, c.upper);
        // FakeWindow hands its notices and timers to this pointer; without it they would go
        // straight to the parent's list and FireTimer would do nothing.
        w.control = edit.get();
        ASSERT_TRUE(edit->SubclassWindow(&w));
        // The recorder lives through all the cases, so its beeps add up and only the difference
        // belongs to this case. The flashes are counted by the window, which is new each time.
        const std::size_t beepsBefore = feedback_.Beeps();
        w.Type(c.typed);
        // Stands in for the end of the typing delay. It reaches the control only if typing has
        // really started timer 1.
        w.FireTimer(1);
        int value = 0;
        edit->GetValue(&value);
        EXPECT_EQ(value, c.expected) << c.what;
        EXPECT_EQ(w.flashes, c.complaints) << c.what;
        EXPECT_EQ(feedback_.Beeps() - beepsBefore, std::size_t(c.complaints)) << c.what;
        // Posted notices wait in the window until they are pumped, so the parent's count is
        // complete only after this call.
        w.Pump();
        EXPECT_EQ(w.Notices(KX_EN_CHANGE), 1) << c.what;
    }
}

TEST_F(ValueControls, BadCharactersAreMendedAtOnce) {
    FakeWindow w;
    CKxEdit edit(0, 0, 0, 0, 100);
    w.control = &edit;
    ASSERT_TRUE(edit.SubclassWindow(&w));
    // The control removes the x by setting the text again, which delivers a second change from
    // inside the first. The single flash and caret move below show that this nested change is not
    // treated as another mistake.
    w.Type("4x2");
    EXPECT_EQ(w.text, "42");
    EXPECT_EQ(w.flashes, 1);
    EXPECT_EQ(w.caretMoves, 1);
    EXPECT_EQ(w.timers.count(1), 1u); // the typing delay runs
    // The map's operator[] would add a missing timer with a delay of 0, which is why its presence
    // is checked first.
    EXPECT_EQ(w.timers[1], CKxEdit::GetTypeRateDelayMS());
}

TEST_F(ValueControls, SpinStepsWithinTheLimitsOnly) {
    struct Case {
        const char* what;
        int start, lower, upper;
        UINT step;
        int delta;
        int expected;
    };
    // A step that would pass a limit is dropped, not shortened: 9 plus 5 is 14, above 10, so the
    // value stays 9 and does not become 10. With equal limits 50 plus 10 gives 60.
    const Case cases[] = {
        {"up by the step", 4, 0, 10, 2, +1, 6},
        {"down by the step", 4, 0, 10, 2, -1, 2},
        {"at the upper limit nothing changes", 10, 0, 10, 1, +1, 10},
        {"a step past the limit is ignored", 9, 0, 10, 5, +1, 9},
        {"equal limits: no limits", 50, 0, 0, 10, +1, 60},
    };
    for (const Case& c : cases) {
        FakeWindow w;
        CKxEdit edit(c.start, 0, 0, c.lower, c.upper);
        w.control = &edit;
        ASSERT_TRUE(edit.SubclassWindow(&w));
        edit.SetValue(c.start);
        CSpinEditCtrl spin(edit, c.step);
        // The spin has no window here; the arrow notice is called directly, with the sign of the
        // delta giving the direction. It reports the notice as handled even when the step is
        // refused.
        EXPECT_TRUE(spin.OnDeltaposSpinValueNotifyReflect(c.delta)) << c.what;
        int value = 0;
        EXPECT_EQ(edit.GetValue(&value), c.expected) << c.what;
        EXPECT_EQ(w.flashes, 0) << c.what; // a refused step is silent
    }
    // Real values step by the real step.
    FakeWindow w;
    // The double arguments select the edit of real values, and the last one is the number of
    // decimals. The step must be a double too: 1.0 less 0.25 gives 0.75.
    CKxEdit real(1.0, 0, 0, 0.0, 2.0, 2);
    w.control = &real;
    ASSERT_TRUE(real.SubclassWindow(&w));
    real.SetValue(1.0);
    CSpinEditCtrl spin(real, 0.25);
    spin.OnDeltaposSpinValueNotifyReflect(-1);
    double v = 0;
    EXPECT_DOUBLE_EQ(real.GetValue(&v), 0.75);
}

TEST_F(ValueControls, SpinArrowsOfTheDialogStepTheEdit) {
    CountingDialog dialog;
    auto* line = new QLineEdit(&dialog);
    auto* arrows = new KxSpinButtonC(&dialog);
    KxSetDlgCtrlID(line, 10);
    KxSetDlgCtrlID(arrows, 11);
    CKxEdit edit(3, 0, 0, 0, 5);
    CSpinEditCtrl spin(edit, UINT(1));
    // The third argument ties the arrows to the line edit, which Buddy() confirms below. The spin
    // itself knows the edit from its constructor, before either has a window.
    ASSERT_TRUE(edit.SubclassDlgItem(10, &dialog, arrows));
    ASSERT_TRUE(spin.SubclassDlgItem(11, &dialog));
    edit.SetValue(3);
    EXPECT_EQ(arrows->Buddy(), line);
    // The clicks take 3 to 4, then to 5; the third would give 6 and is refused, so the one click
    // down ends at 4.
    QTest::mouseClick(arrows->UpButton(), Qt::LeftButton);
    QTest::mouseClick(arrows->UpButton(), Qt::LeftButton);
    QTest::mouseClick(arrows->UpButton(), Qt::LeftButton); // past 5: ignored
    EXPECT_EQ(line->text(), QString("5"));
    QTest::mouseClick(arrows->DownButton(), Qt::LeftButton);
    EXPECT_EQ(line->text(), QString("4"));
}

TEST_F(ValueControls, MillimetresShownInInches) {
    CKxInfoWnd::DefaultDisplayFlags(kInches | kConvert);
    FakeWindow w;
    // Values are held in millimetres and converted only for display: 25.4 divided by 25.4 is shown
    // as 1.00 with the inch postfix. The limits 0.0 and 0.0 set no range.
    CKxInfo info(25.4, 0, 0, 0.0, 0.0, 2);
    w.control = &info;
    ASSERT_TRUE(info.SubclassWindow(&w));
    info.SetValue(25.4);
    EXPECT_EQ(w.text, "1.00 \"");
    double v = 0;
    EXPECT_DOUBLE_EQ(info.GetValue(&v), 25.4); // the stored value, whatever is shown

    // Its own "no conversion" bit wins: 25.4 with the inch postfix.
    FakeWindow w2;
    CKxInfo raw(25.4, kNoConvert, 0, 0.0, 0.0, 2);
    ASSERT_TRUE(raw.SubclassWindow(&w2));
    raw.SetValue(25.4);
    EXPECT_EQ(w2.text, "25.40 \"");

    // A precision of 0 takes the default precision.
    FakeWindow w3;
    CKxInfo plain(25.4, 0, 0, 0.0, 0.0, 0);
    ASSERT_TRUE(plain.SubclassWindow(&w3));
    plain.SetValue(25.4);
    EXPECT_EQ(w3.text, "1.00 \"");

    // The edit: 1 typed in inches is 25.4 mm inside.
    FakeWindow we;
    // The inch flags set at the start of the test still apply, so the conversion runs the other
    // way for typed text: 1 times 25.4 is stored.
    CKxEdit edit(0.0, 0, 0, 0.0, 0.0, 3);
    we.control = &edit;
    ASSERT_TRUE(edit.SubclassWindow(&we));
    we.Type("1");
    we.FireTimer(1);
    EXPECT_DOUBLE_EQ(edit.GetValue(&v), 25.4);
}

TEST_F(ValueControls, ChangingTheProcessUnitsRewritesEachDisplayWhenItPaintsNext) {
    CKxInfoWnd::DefaultDisplayFlags(kMillimetres | kConvert);
    QWidget dialog;
    auto* a = new QLabel(&dialog);
    auto* b = new QLabel(&dialog);
    auto* e = new QLineEdit(&dialog);
    // The three widgets lie inside the 220 by 100 dialog without overlapping, so a repaint of the
    // dialog reaches each of them.
    a->setGeometry(0, 0, 200, 20);
    b->setGeometry(0, 30, 200, 20);
    e->setGeometry(0, 60, 200, 20);
    KxSetDlgCtrlID(a, 1);
    KxSetDlgCtrlID(b, 2);
    KxSetDlgCtrlID(e, 3);
    CKxInfo width(254.0, 0, 0, 0.0, 0.0, 2);
    CKxInfo height(50.8, 0, 0, 0.0, 0.0, 2);
    CKxEdit gap(12.7, 0, 0, 0.0, 0.0, 2);
    ASSERT_TRUE(width.SubclassDlgItem(1, &dialog));
    ASSERT_TRUE(height.SubclassDlgItem(2, &dialog));
    ASSERT_TRUE(gap.SubclassDlgItem(3, &dialog));
    width.SetValue(254.0);
    height.SetValue(50.8);
    gap.SetValue(12.7);
    dialog.resize(220, 100);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(a->text(), QString("254.00 mm"));

    // The change itself repaints nothing: the displays keep their text until
    // they paint next, which the program asks for.
    PaintCounter counter;
    dialog.installEventFilter(&counter);
    // Let the paints of the first showing pass.
    do {
        // Repeats until a whole round of events brings no paint. A late paint from the showing
        // would otherwise be counted against the change of units.
        counter.paints = 0;
        QApplication::processEvents();
    } while (counter.paints != 0);
    CKxInfoWnd::SetDefaultDisplayUnits(kInches, 0.0);
    // Two rounds, so that a repaint posted while the first one runs would be noticed as well.
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    EXPECT_EQ(a->text(), QString("254.00 mm"));
    EXPECT_EQ(b->text(), QString("50.80 mm"));
    // Painting is what makes a display compare its text with the current units. The stored 254.0,
    // 50.8 and 12.7 then appear as 10.00, 2.00 and 0.50 inches.
    dialog.update();
    QTRY_COMPARE_WITH_TIMEOUT(a->text(), QString("10.00 \""), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(b->text(), QString("2.00 \""), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(e->text(), QString("0.50 \""), 5000);
    EXPECT_EQ(CKxInfoWnd::DefaultDisplayFlags() & kConvert, kConvert); // other bits kept
    double v = 0;
    EXPECT_DOUBLE_EQ(gap.GetValue(&v), 12.7);
}

// The tip of a display is its text as checked: showing a value does not
// change it, text set into the display (and checked) does.
TEST_F(ValueControls, DisplayTipFollowsOnlyCheckedText) {
    CKxInfoWnd::DefaultDisplayFlags(kInches | kConvert);
    FakeWindow w;
    CKxInfo info(25.4, 0, 0, 0.0, 0.0, 2);
    w.control = &info;
    ASSERT_TRUE(info.SubclassWindow(&w));
    info.SetValue(25.4);
    EXPECT_EQ(w.text, "1.00 \"");
    EXPECT_EQ(w.tip, "");
    // The overload for text puts the string into the display and checks it, which sets the tip;
    // the overload for numbers leaves the tip alone.
    info.SetValue("2.5");
    EXPECT_EQ(w.tip, "2.5");
    info.SetValue(50.8);
    EXPECT_EQ(w.text, "2.00 \"");
    EXPECT_EQ(w.tip, "2.5");
    CKxInfoWnd::DefaultDisplayFlags(kMillimetres | kConvert);
    // Called directly because the Invalidate of FakeWindow does nothing, so no paint would follow
    // the change of flags.
    info.OnPaint();
    EXPECT_EQ(w.text, "50.80 mm");
    EXPECT_EQ(w.tip, "2.5");
}

TEST_F(ValueControls, ToolTipShowsTheLimitsThatAreReal) {
    struct Case {
        int lower, upper;
        const char* tip;
    };
    // A limit at the extreme of int counts as absent and is left out of the tip; equal limits
    // leave out both. The cast is needed because 0x80000000 is an unsigned literal, which the
    // braces would refuse to narrow to int.
    const Case cases[] = {
        {1, 10, "Value: 5, (min: 1, max: 10)"},
        {int(0x80000000), 10, "Value: 5, (max: 10)"},
        {1, 0x7FFFFFFF, "Value: 5, (min: 1)"},
        {3, 3, "Value: 5"},
    };
    for (const Case& c : cases) {
        FakeWindow w;
        CKxEdit edit(5, 0, 0, c.lower, c.upper);
        w.control = &edit;
        ASSERT_TRUE(edit.SubclassWindow(&w));
        edit.SetValue(5);
        EXPECT_EQ(w.tip, c.tip);
    }
}

// The limits in the tip are written in their own locale (the environment's
// when none was named), not in the locale the control parses with.
TEST_F(ValueControls, ToolTipLimitsKeepTheirOwnLocale) {
    const char* previous = std::getenv("LC_ALL");
    // The text is copied because setenv may invalidate what getenv returned; afterwards the old
    // pointer is used only to tell whether the variable was set.
    const std::string saved = previous ? previous : "";
    ::setenv("LC_ALL", "C", 1);
    CKxInfoWnd::SetLocale("en_US.utf8");
    FakeWindow w;
    // The upper limit has five digits so that a grouping separator would show: en_US would write
    // 12,345, the C locale writes 12345.
    CKxEdit edit(5, 0, 0, 1, 12345);
    w.control = &edit;
    ASSERT_TRUE(edit.SubclassWindow(&w));
    edit.SetValue(5);
    EXPECT_EQ(w.tip, "Value: 5, (min: 1, max: 12345)");
    // TearDown does not deal with the locale, which is process-wide, so the test has to set it
    // again itself.
    CKxInfoWnd::SetLocale("");
    if (previous)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}
