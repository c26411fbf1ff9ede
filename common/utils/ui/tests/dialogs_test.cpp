// The warning dialog, the status line and the file-name controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <thread>

#include "KxEdit.h"
#include "KxFilenameEdit.h"
#include "KxQtWindow.h"
#include "KxStatus.h"
#include "platetest/dialogs.h"
#include "platform/notify.h"
#include "ui_test_support.h"

namespace {

// Acts as the operator on the next modal dialog once it is shown.
class Operator {
public:
    explicit Operator(std::function<void(QDialog*)> act)
        : answer_([act = std::move(act)](QWidget* w) {
              auto* d = qobject_cast<QDialog*>(w);
              ASSERT_NE(d, nullptr);
              act(d);
          }) {}
    bool seen() const { return answer_.seen(); }

private:
    platetest::ModalAnswer answer_;
};

QPushButton* Button(QDialog* d, int id) {
    return qobject_cast<QPushButton*>(KxGetDlgItem(d, UINT(id)));
}

} // namespace

TEST(Warning, SilencedWarningIsNotShownAgainUntilReset) {
    CWarning warning("The plate is not loaded.");
    {
        Operator op([](QDialog* d) {
            auto* box = qobject_cast<QCheckBox*>(KxGetDlgItem(d, 14902));
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), QString("Do not show this message again."));
            EXPECT_EQ(qobject_cast<QLabel*>(KxGetDlgItem(d, 14901))->text(),
                      QString("The plate is not loaded."));
            box->setChecked(true);
            QTest::mouseClick(Button(d, KX_IDOK), Qt::LeftButton);
        });
        EXPECT_FALSE(warning.Warn(0, 0)); // OK
        EXPECT_TRUE(op.seen());
    }
    EXPECT_FALSE(warning.ShowDialog());
    {
        Operator op([](QDialog* d) { d->reject(); });
        EXPECT_FALSE(warning.Warn(0, 0));
        QTest::qWait(50);
        EXPECT_FALSE(op.seen());
    }
    warning.Reset();
    warning.SetText("Again.");
    {
        Operator op([](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
        EXPECT_TRUE(warning.Warn(0, 0)); // Escape counts as Cancel
        EXPECT_TRUE(op.seen());
    }
}

TEST(Warning, ButtonsAreLaidOutAsAsked) {
    CWarning warning("Text", nullptr, 0, 1);
    {
        // Cancel only, no help: Cancel alone, centred.
        Operator op([](QDialog* d) {
            QPushButton* cancel = Button(d, KX_IDCANCEL);
            EXPECT_FALSE(Button(d, KX_IDOK)->isVisible());
            EXPECT_FALSE(Button(d, KX_ID_HELP)->isVisible());
            EXPECT_FALSE(KxGetDlgItem(d, 14902)->isVisible());
            EXPECT_EQ(cancel->geometry().left(), (d->width() - cancel->width()) / 2);
            d->reject();
        });
        EXPECT_TRUE(warning.Warn(1, 1));
    }
    {
        // No help: OK and Cancel symmetric about the centre.
        Operator op([](QDialog* d) {
            const QRect cancel = Button(d, KX_IDCANCEL)->geometry();
            const QRect ok = Button(d, KX_IDOK)->geometry();
            EXPECT_NEAR((cancel.center().x() + ok.center().x()) / 2.0, d->width() / 2.0, 2.0);
            d->reject();
        });
        EXPECT_TRUE(warning.Warn(0, 1));
    }
}

TEST(Status, FlashingColoursAndStopping) {
    FakeWindow w;
    CStatus status;
    w.control = &status;
    ASSERT_TRUE(status.SubclassWindow(&w));
    status.FlashWindow(TRUE, TRUE);
    ASSERT_EQ(w.timers.count(1), 1u);
    EXPECT_EQ(w.timers[1], 500ul);
    w.FireTimer(1);
    EXPECT_EQ(w.textColour, 0xFFFFFF);
    EXPECT_EQ(w.backColour, 0x0000FF);
    status.FlashWindow(FALSE, TRUE); // goes on, now green, same timer
    EXPECT_TRUE(status.IsFlashing());
    EXPECT_EQ(w.backColour, 0x00FF00);
    status.SetWindowText("Ready");
    EXPECT_FALSE(status.IsFlashing());
    EXPECT_EQ(w.timers.count(1), 0u);
    EXPECT_EQ(w.backColour, -1);
    EXPECT_EQ(w.text, "Ready");
}

namespace {
std::string g_Status, g_Detail;
void Callback(const char* s, const char* d) {
    g_Status = s;
    g_Detail = d;
}
} // namespace

TEST(Status, DetailsOnDoubleClick) {
    FakeWindow w;
    CStatus status(&Callback);
    w.control = &status;
    ASSERT_TRUE(status.SubclassWindow(&w));
    status.SetWindowText("Busy");
    status.ShowError(); // no detail: nothing posted
    EXPECT_TRUE(w.posted.empty());
    status.OnLButtonDblClk();
    EXPECT_EQ(g_Detail, "There is no detail for this status.");
    status.SetDetailText("Drum stalled at 120 rpm");
    status.ShowError();
    w.Pump();
    EXPECT_EQ(g_Status, "Busy");
    EXPECT_EQ(g_Detail, "Drum stalled at 120 rpm");
    status.Clear();
    EXPECT_EQ(std::string(status.GetDetailText()), "There is no detail for this status.");
    EXPECT_TRUE(status.IsFirstError());
}

namespace {
// A browse button whose file dialog is a scripted operator.
class ScriptedBrowse : public CBrowseButton {
public:
    using CBrowseButton::CBrowseButton;
    int answer = KX_IDOK;
    KxCString chosen = "/plates/new.tif";
    KxFileDialogT seen;
    int opened = 0;
    BOOL allow = TRUE;
    BOOL PreCreateFileDialog() override { return allow; }

protected:
    int RunFileDialog(KxFileDialogT& d) override {
        ++opened;
        seen = d;
        d.path = chosen;
        return answer;
    }
};
} // namespace

TEST(Browse, StartingNameIsCleanedAndTheChoiceWrittenBack) {
    struct Case {
        const char* start;
        const char* name;
        const char* folder;
    };
    const Case cases[] = {
        {"/plates/old.tif", "/plates/old.tif", "/plates/"},
        {"/plates/*.tif", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        KxCString folder;
        EXPECT_STREQ(CBrowseButton::CleanName(c.start, folder), c.name) << c.start;
        EXPECT_STREQ(folder, c.folder) << c.start;
    }

    FakeWindow buddyWindow;
    CFilenameEdit buddy;
    buddyWindow.control = &buddy;
    ASSERT_TRUE(buddy.SubclassWindow(&buddyWindow));
    buddy.SetFilename("/plates/old.tif");
    KxCString target = "unchanged";
    ScriptedBrowse browse(&buddyWindow, &target, nullptr, "tif", TRUE, 6, nullptr);
    browse.answer = KX_IDCANCEL;
    EXPECT_TRUE(browse.OnClicked()); // cancelled: the parent never sees it
    EXPECT_STREQ(target, "unchanged");
    EXPECT_STREQ(buddy.GetFilename(), "/plates/old.tif");
    EXPECT_STREQ(browse.seen.fileName, "/plates/old.tif");

    browse.answer = KX_IDOK;
    EXPECT_FALSE(browse.OnClicked()); // confirmed: the parent sees the click
    EXPECT_STREQ(target, "/plates/new.tif");
    EXPECT_STREQ(buddy.GetFilename(), "/plates/new.tif");
    EXPECT_EQ(buddyWindow.tip, "/plates/new.tif");

    browse.allow = FALSE;
    EXPECT_TRUE(browse.OnClicked());
    EXPECT_EQ(browse.opened, 2);
}

TEST(Browse, LongNamesAreShortenedInTheMiddleAndTheEditIsReadOnly) {
    QWidget dialog;
    auto* line = new QLineEdit(&dialog);
    line->setGeometry(0, 0, 120, 24);
    KxSetDlgCtrlID(line, 7);
    CFilenameEdit edit;
    ASSERT_TRUE(edit.SubclassDlgItem(7, &dialog));
    const char* path = "/srv/plates/incoming/customer/a-very-long-folder-name/job-1234-front.tif";
    edit.SetFilename(path);
    EXPECT_TRUE(line->isReadOnly());
    EXPECT_STREQ(edit.GetFilename(), path);
    EXPECT_EQ(line->toolTip(), QString(path));
    EXPECT_TRUE(line->text().contains(QChar(0x2026)));
    EXPECT_TRUE(line->text().endsWith("tif"));
    EXPECT_TRUE(line->text().startsWith("/"));
}

// The message boxes of the notifier under the installed Qt handler, asked
// for from other threads than the window's.
namespace {

class ThreadBoxes : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = plat::set_message_box_handler({});
        KxInstallQtMessageBox();
    }
    void TearDown() override { plat::set_message_box_handler(previous_); }

    plat::MessageBoxHandler previous_;
};

} // namespace

// A box asked for by a worker is built and shown on the window's thread; the
// worker gets the answer the operator clicked.
TEST_F(ThreadBoxes, WorkerBoxIsShownOnTheWindowThreadAndAnswered) {
    QThread* box_thread = nullptr;
    QString text;
    platetest::ModalAnswer answer([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        box_thread = box->thread();
        text = box->text();
        QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
    });
    std::atomic<int> result{0};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        result = plat::message_box("Overwrite the plate?", "Worker", plat::kMbYesNo);
        finished = true;
    });
    EXPECT_TRUE(platetest::WaitFor([&] { return finished.load(); }, 60000));
    worker.join();
    EXPECT_TRUE(answer.seen());
    EXPECT_EQ(box_thread, qApp->thread());
    EXPECT_EQ(text, QString("Overwrite the plate?"));
    EXPECT_EQ(result.load(), int(plat::kIdNo));
}

// Each icon flag gives its own picture: information is a flag of its own,
// not a part of the warning's bits.
TEST_F(ThreadBoxes, EachIconFlagShowsItsPicture) {
    struct Case {
        unsigned flags;
        QMessageBox::Icon icon;
    } cases[] = {
        {plat::kMbOk, QMessageBox::NoIcon},
        {plat::kMbIconError, QMessageBox::Critical},
        {plat::kMbIconQuestion | plat::kMbYesNo, QMessageBox::Question},
        {plat::kMbIconWarning, QMessageBox::Warning},
        {plat::kMbIconInformation, QMessageBox::Information},
        {plat::kMbIconInformation | plat::kMbTaskModal | plat::kMbSetForeground,
         QMessageBox::Information},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        platetest::ModalAnswer answer([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            shown = box->icon();
            box->done(0);
        });
        plat::message_box("Plate loaded", "Icons", c.flags);
        EXPECT_TRUE(answer.seen());
        EXPECT_EQ(shown, c.icon);
    }
}

// The window's thread that waits for a worker does not show the worker's
// box, and the worker does not wait for it: the box takes its default
// answer, before and while the window's thread waits.
TEST_F(ThreadBoxes, WindowThreadWaitingForTheWorkerDoesNotDeadlock) {
    struct Case {
        bool asked_before_the_wait;
        unsigned flags;
        int answer;
    } cases[] = {
        {true, plat::kMbYesNo, plat::kIdYes},
        {false, plat::kMbOkCancel | plat::kMbDefButton2, plat::kIdCancel},
    };
    for (const auto& c : cases) {
        std::atomic<bool> asking{false};
        std::atomic<int> result{0};
        std::atomic<bool> go{false};
        std::thread worker([&] {
            while (!c.asked_before_the_wait && !go)
                std::this_thread::yield();
            asking = true;
            result = plat::message_box("Pipe comms aborted", "Worker", c.flags);
        });
        if (c.asked_before_the_wait) {
            while (!asking)
                std::this_thread::yield();
            // Let the worker hand its box over before the wait begins.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        {
            KxGuiThreadWait waiting;
            go = true;
            worker.join(); // returns: the box did not wait for this thread
        }
        EXPECT_EQ(result.load(), c.answer) << c.asked_before_the_wait;
        // Nothing is left to show afterwards.
        QApplication::processEvents();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// A window's thread that blocks on a worker without saying so (a plain
// join) does not deadlock either: once its event loop has stood still for
// the stall time, the waiting box takes its default answer.
TEST_F(ThreadBoxes, BlockedWindowThreadIsNoticed) {
    KxSetQtMessageBoxStall(300);
    int result = 0;
    std::thread worker(
        [&] { result = plat::message_box("Pipe comms aborted", "Worker", plat::kMbYesNo); });
    worker.join();
    EXPECT_EQ(result, int(plat::kIdYes));
    KxSetQtMessageBoxStall(10000);
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Once the application quits, a worker's box is not shown and is not
// waited for.
TEST_F(ThreadBoxes, BoxAfterTheApplicationQuitsTakesItsDefault) {
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    int result = 0;
    std::thread worker([&] {
        result = plat::message_box("Comms send message timeout", "Worker",
                                   plat::kMbRetryCancel | plat::kMbDefButton2);
    });
    worker.join();
    EXPECT_EQ(result, int(plat::kIdCancel));
}
