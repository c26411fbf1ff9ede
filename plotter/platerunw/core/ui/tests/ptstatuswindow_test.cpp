/*
 * Drives the status window through the driver's message calls and reads its label back, then
 * checks the path without a window. The first test owns the QApplication, so the window must be
 * gone before that test ends.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "ptcore.h"
#include "ptstatuswindow.h"

namespace {

QString shown() {
    QWidget* w = PtStatusWindow();
    if (!w) return QString();
    auto* label = w->findChild<QLabel*>(QStringLiteral("statusText"));
    return label ? label->text() : QString();
}

TEST(StatusWindowTest, TextsShownAsWrittenAndEndClosesIt) {
    int argc = 1;
    char name[] = "ptstatuswindow_test";
    char* argv[] = {name, nullptr};
    // Lets the test run without a display, but respects a platform already chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PtInstallStatusWindow();
    SetCommsIds(0xFFFF, 0xFFFF);
    ptSendParentMessage(0, 0, 0, "Process Started", "");
    ASSERT_NE(PtStatusWindow(), nullptr);
    EXPECT_EQ(PtStatusWindow()->windowTitle(), "PLATERUNW Status");
    EXPECT_EQ(shown(), "Process Started");
    // Percent signs and markup must appear unchanged. The second text is shown only when the first
    // is empty.
    struct Case {
        const char* text1;
        const char* text2;
        const char* expect;
    } cases[] = {
        {"%s%n%d", "", "%s%n%d"},
        {"", "/plates/job 100%s.tif", "/plates/job 100%s.tif"},
        {"<b>bold</b>", "x", "<b>bold</b>"},
    };
    for (const Case& c : cases) {
        ptSendParentMessage(1, 1001, 0, c.text1, c.text2);
        EXPECT_EQ(shown(), QString::fromUtf8(c.expect)) << c.expect;
    }
    ptSendParentMessage(0, 2, 0, "Process Finished", "");
    // Runs what closing has left in the event queue.
    QApplication::processEvents();
    EXPECT_EQ(PtStatusWindow(), nullptr);
    PtRemoveStatusWindow();
    SetCommsIds(0, 0);
}

TEST(StatusWindowTest, WithoutTheWindowTextsAreLogged) {
    char buffer[16];
    Msg2Dlg(0, 20, "a long status text that is cut", "", buffer, sizeof buffer);
    // 16 bytes hold 15 characters and the terminator.
    EXPECT_STREQ(buffer, "a long status t");
}

} // namespace
