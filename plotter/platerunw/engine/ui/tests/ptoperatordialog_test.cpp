/*
 * Runs the operator dialogs without a person by pressing their buttons from timers. A dialog
 * blocks its caller in a nested event loop, so the click is scheduled before the dialog opens and
 * fires inside that loop. The dialogs are reached directly through their window class, through the
 * installed hook on the window thread, and from a worker thread whose request the test's own event
 * loop serves. The tests share one QApplication, and the hook is removed after each.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <thread>

#include "ptengine.h"
#include "ptoperatordialog.h"

namespace {

// Clicks the button of identifier `id` of the modal dialog once it shows
// (looks again every 5 ms, at most `tries` times).
void click_when_shown(int id, int tries = 2000) {
    // With the default 2000 tries of 5 ms, the search lasts about 10 seconds.
    if (tries <= 0) return;
    QTimer::singleShot(5, [id, tries] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) {
                if (auto* b = dialog->findChild<QPushButton*>(QStringLiteral("button%1").arg(id)))
                    b->click();
                return;
            }
        }
        click_when_shown(id, tries - 1);
    });
}

class OperatorDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The platform is chosen when QApplication is constructed, so this must come first. A
        // value already set in the environment is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv, which therefore have to outlive this
        // function.
        static int argc = 1;
        static char name[] = "ptoperatordialog_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void TearDown() override { PtRemoveOperatorDialogs(); }
    static QApplication* app_;
};
QApplication* OperatorDialogTest::app_ = nullptr;

TEST_F(OperatorDialogTest, HealthCheckDialogShowsItsTextsAndButtons) {
    PtDialogSpec spec;
    ASSERT_TRUE(PtOperatorDialogSpec(kPtDialogHealthCheck, &spec));
    PtOperatorDialogWindow dialog(spec);
    EXPECT_EQ(dialog.windowTitle(), "PlaterunW");
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    QStringList texts;
    // Children are found in the order they were added: the main text first, then the detail.
    for (auto* label : dialog.findChildren<QLabel*>())
        texts << label->text();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0], "\nEngine Health Check is now due.");
    EXPECT_TRUE(
        texts[1].startsWith("You may be asked to remove media if you click \"Do It Now\"."));
    QStringList names;
    for (auto* b : dialog.findChildren<QPushButton*>())
        names << b->text();
    EXPECT_EQ(names, (QStringList{"Do It Now", "Remind Me Later", "Ignore"}));
    EXPECT_TRUE(dialog.findChild<QPushButton*>("button2")->isDefault());
}

TEST_F(OperatorDialogTest, EachButtonEndsTheDialogWithItsIdentifier) {
    PtInstallOperatorDialogs();
    struct Case {
        int dialog;
        int button;
    } cases[] = {{kPtDialogHealthCheck, 1},
                 {kPtDialogHealthCheck, 2},
                 {kPtDialogHealthCheck, 7},
                 {kPtDialogQueueChange, 1}};
    for (const Case& c : cases) {
        click_when_shown(c.button);
        EXPECT_EQ(PtShowOperatorDialog(c.dialog), c.button) << c.dialog;
    }
}

TEST_F(OperatorDialogTest, WorkerThreadsGetTheDialogOnTheWindowThread) {
    PtInstallOperatorDialogs();
    // 0 means no answer yet; the buttons use 1, 2 and 7.
    std::atomic<int> answer{0};
    std::thread worker([&answer] { answer = PtShowOperatorDialog(kPtDialogHealthCheck); });
    click_when_shown(7);
    // The worker's request runs in this loop (bounded: the clicker gives up
    // after its tries, and so does this loop).
    for (int i = 0; i < 4000 && answer.load() == 0; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (answer.load() == 0) {
        // Nobody clicked: end the dialog so the worker can finish.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
                dialog->done(99);
        for (int i = 0; i < 400 && answer.load() == 0; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Joined only after the loop has served the request. Joining first would leave the worker
    // waiting for this thread and this thread waiting for the worker.
    worker.join();
    EXPECT_EQ(answer.load(), 7);
}

} // namespace
