// The four dialogs, offscreen: they show their forms and keep themselves
// open while a check fails.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTest>

#include "editor_fixture.h"
#include "platetest/dialogs.h"
#include "spoolcfg_ui/dialogs.h"

namespace {

using namespace spoolcfg;
using namespace spoolcfg_ui;
using editor_test::Boxes;

// Gives each test a home folder with a small preferences file: a settle time of 15 and the port in
// hexadecimal, 0x1F90 = 8080. The base SetUp has to run first, because the file is written into
// the home it prepares.
class DialogTest : public editor_test::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        Write("Preferences.cfg", "SPOOLER_FILE_SETTLE_TIME 15\r\nCOMMS_SERVER_PORT 0x1F90\r\n");
    }
};

TEST_F(DialogTest, GeneralPreferencesStayOpenOnABadNumberAndWriteOnOk) {
    DataSet data(home);
    GeneralPrefsDialog dialog(data);
    dialog.show();
    EXPECT_EQ(dialog.settleField()->text(), "15");
    // The port appears as it is written in the file and isn't converted to decimal.
    EXPECT_EQ(dialog.portField()->text(), "0x1F90");
    EXPECT_EQ(dialog.ripLabel()->text().toStdString(),
              "My separation files are created and named automatically by Quillon RIP (V4.5 or "
              "V5.0 with sep numbers).");

    // Answers the message boxes with No and keeps their texts. No means the bad value isn't to be
    // ignored, so the dialog must stay open.
    Boxes boxes(plat::kIdNo);
    dialog.settleField()->setText("0");
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(boxes.texts.back(), "A number entered is out of range.\r\nMaximum = 1200, Minimum = "
                                  "1\r\nContinue and ignore changes?");
    // The refused text is still there and wholly selected, ready to be typed over.
    EXPECT_EQ(dialog.settleField()->selectedText(), "0");

    boxes.Answer(plat::kIdYes);
    dialog.settleField()->setText("abc");
    dialog.accept();
    EXPECT_EQ(dialog.settleField()->text(), "15") << "Yes puts the old value back";

    dialog.settleField()->setText("20");
    QTest::keyClicks(dialog.portField(), "");
    dialog.portField()->clear();
    // Typed key by key, because setText wouldn't send the textEdited signal that the port's
    // handler listens to.
    QTest::keyClicks(dialog.portField(), "8080");
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const std::string text = Read("Preferences.cfg");
    // The line breaks on both sides make sure that the entry is a whole line and not part of
    // another.
    EXPECT_NE(text.find("\r\nSPOOLER_FILE_SETTLE_TIME 20\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nCOMMS_SERVER_PORT 8080\r\n"), std::string::npos);
}

TEST_F(DialogTest, FileNamingConventionSwitchesBetweenRipAndMasks) {
    DataSet data(home);
    GeneralPrefsDialog prefs(data);
    prefs.show();
    // Must exist before changeNaming(), which blocks in exec() until the naming dialog is closed;
    // the function given here acts on that dialog meanwhile.
    platetest::ModalAnswer answer([](QWidget* w) {
        auto* dialog = static_cast<JobNamesDialog*>(w);
        EXPECT_TRUE(dialog->ripCombo()->isEnabled());
        EXPECT_FALSE(dialog->jobMaskField()->isEnabled());
        dialog->ripCombo()->setCurrentIndex(1);
        // setCurrentIndex changes the row silently, so the signal of a user's choice is sent by
        // hand. It makes the form fill the masks from row 1.
        emit dialog->ripCombo()->activated(1);
        EXPECT_EQ(dialog->jobMaskField()->text(), "1>011.TIF");
        dialog->accept();
    });
    prefs.changeNaming();
    // Without this the test could pass with the dialog never shown and the checks inside the
    // function never run.
    EXPECT_TRUE(answer.seen());
    EXPECT_EQ(prefs.ripLabel()->text().toStdString(),
              "My separation files are created and named automatically by Quillon RIP (V4.1 or "
              "V5.0 without sep numbers).");

    JobNamesDialog manual(data.globals, "Editor");
    manual.show();
    // Unticks Automatic through the exclusive buttons, and it is that button's signal that swaps
    // the enabled fields.
    manual.manualButton()->setChecked(true);
    EXPECT_TRUE(manual.jobMaskField()->isEnabled());
    EXPECT_FALSE(manual.ripCombo()->isEnabled());
    // Two characters, one short of the three the form asks for.
    manual.jobMaskField()->setText("1>");
    Boxes boxes;
    manual.accept();
    EXPECT_TRUE(manual.isVisible());
    EXPECT_TRUE(boxes.Saw("The Job name mask is less than 3 characters long."));
    manual.jobMaskField()->setText("11>00.TIF");
    manual.accept();
    EXPECT_EQ(manual.result(), QDialog::Accepted);
    // Masks entered by hand belong to no RIP row, which the record holds as -1; the job name mask
    // is kept in groupMask.
    EXPECT_EQ(data.globals.ripRow, -1);
    EXPECT_EQ(data.globals.groupMask, "11>00.TIF");
}

TEST_F(DialogTest, UserFieldsTakeLettersAndDigitsOnly) {
    std::vector<spool::UserEntry> users = {{"alice", "03616263"}};
    UserDialog add(users, -1);
    add.show();
    EXPECT_EQ(add.windowTitle(), "Add user");
    // The blank, the dot and the dash go, which leaves bob and 40 x. The name is then cut to 32
    // characters: 3 + 29.
    QTest::keyClicks(add.nameField(), "b o.b-" + QString(40, 'x'));
    EXPECT_EQ(add.nameField()->text().toStdString(), "bob" + std::string(29, 'x'));
    QTest::keyClicks(add.passwordField(), "pw!1");
    QTest::keyClicks(add.confirmField(), "pw2");
    EXPECT_EQ(add.passwordField()->text(), "pw1");
    Boxes boxes;
    add.accept();
    EXPECT_TRUE(add.isVisible());
    EXPECT_EQ(boxes.texts.back(), "The confirmation doesn't match the password");
    EXPECT_TRUE(add.passwordField()->text().isEmpty());
    EXPECT_TRUE(add.confirmField()->text().isEmpty());
    // Names are compared without regard to case, so ALICE collides with alice. The mismatch before
    // has emptied both password fields; they agree now, and the name is what gets refused.
    add.nameField()->setText("ALICE");
    add.accept();
    EXPECT_EQ(boxes.texts.back(), "The username already exists");
    add.nameField()->setText("carol");
    // The password fields are still empty, so carol is taken with an empty password.
    add.accept();
    EXPECT_EQ(add.result(), QDialog::Accepted);
    ASSERT_EQ(users.size(), 2u);

    // Editing a user: untouched password fields keep the password; emptied
    // by the operator they set an empty one.
    const std::string before = users[0].stored;
    // The untouched round has to come first: the emptied round changes users[0], and its stored
    // text would no longer equal before.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "emptied" : "untouched");
        UserDialog edit(users, 0);
        edit.show();
        EXPECT_EQ(edit.windowTitle(), "Edit user");
        EXPECT_EQ(edit.nameField()->text(), "alice");
        EXPECT_EQ(edit.passwordField()->text(), edit.confirmField()->text());
        if (empty)
            for (QLineEdit* field : {edit.passwordField(), edit.confirmField()}) {
                field->setFocus();
                field->selectAll();
                // A real key press sends textEdited, which ends the keeping of the old password.
                // clear() would empty the field without that signal, and the old password would
                // stay.
                QTest::keyClick(field, Qt::Key_Backspace);
                ASSERT_TRUE(field->text().isEmpty());
            }
        edit.accept();
        ASSERT_EQ(edit.result(), QDialog::Accepted) << boxes.texts.back();
        if (empty) {
            EXPECT_TRUE(spool::VerifyPassword(users[0].stored, ""));
        } else {
            EXPECT_EQ(users[0].stored, before);
        }
    }
}

// A password that differs from its confirmation, either of them empty
// included, empties both fields and puts the focus in the password field.
TEST_F(DialogTest, UserPasswordMismatchEmptiesBothFields) {
    const struct {
        const char* password;
        const char* confirm;
    } cases[] = {{"pw1", "pw2"}, {"", "abc"}, {"abc", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " / " + c.confirm);
        std::vector<spool::UserEntry> users;
        UserDialog add(users, -1);
        add.show();
        QTest::keyClicks(add.nameField(), "dave");
        QTest::keyClicks(add.passwordField(), c.password);
        QTest::keyClicks(add.confirmField(), c.confirm);
        // Takes the focus away from the password fields, so the focus check below proves that the
        // refused OK moved it there.
        add.nameField()->setFocus();
        Boxes boxes;
        // Goes through the button and not accept(), which tests the connection as well.
        add.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        EXPECT_TRUE(add.isVisible());
        // Compares the whole list, so a second message box would fail the test too.
        EXPECT_EQ(boxes.texts,
                  std::vector<std::string>{"The confirmation doesn't match the password"});
        EXPECT_EQ(add.passwordField()->text(), "");
        EXPECT_EQ(add.confirmField()->text(), "");
        // focusWidget() gives the child that has the focus within this dialog, even if the window
        // isn't the active one.
        EXPECT_EQ(add.focusWidget(), add.passwordField());
        EXPECT_TRUE(users.empty());
    }
}

TEST_F(DialogTest, AdministrationAddsAndDeletesUsers) {
    Write("Users.cfg", "alice 03616263\r\nbob 00\r\ncarol 00\r\n");
    DataSet data(home);
    AdministrationDialog dialog(data);
    dialog.show();
    ASSERT_EQ(dialog.userList()->count(), 3);
    // Two rows with one between them, so removing the first must not shift what the second one
    // refers to.
    dialog.userList()->item(0)->setSelected(true);
    dialog.userList()->item(2)->setSelected(true);
    dialog.deleteUsers();
    ASSERT_EQ(dialog.userList()->count(), 1);
    EXPECT_EQ(dialog.userList()->item(0)->text(), "bob");

    // Set up before addUser(), which waits in exec() for the user dialog to be closed.
    platetest::ModalAnswer answer([](QWidget* w) {
        auto* user = static_cast<UserDialog*>(w);
        user->nameField()->setText("dave");
        user->passwordField()->setText("pw");
        user->confirmField()->setText("pw");
        user->accept();
    });
    dialog.addUser();
    EXPECT_TRUE(answer.seen());
    ASSERT_EQ(dialog.userList()->count(), 2);
    dialog.requireLoginBox()->setChecked(true);
    dialog.accept();
    EXPECT_TRUE(data.globals.requireLogin);
    // The log-in reads the file written on OK, and the name matches in another case. Bob went
    // through the rewrite unchanged, and alice is gone, so her log-in fails.
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "Dave", "pw"));
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "bob", ""));
    EXPECT_FALSE(spool::CheckLogIn(home + "/Users.cfg", "alice", "abc"));
}

// A users file that cannot be written takes the log-in switch with it: the
// switch stays as it was on disk and in memory, whichever way it was ticked,
// and the dialog stays open with the users entered.
TEST_F(DialogTest, AdministrationKeepsTheLogInSwitchWhenTheUsersCannotBeWritten) {
    struct Case {
        bool before; // REQUIRE_LOGIN in Preferences.cfg
        bool ticked; // the box at OK
    };
    // In both cases the tick differs from the value on disk, so a switch stored by mistake would
    // show.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string("before ") + (c.before ? "on" : "off") + ", ticked " +
                     (c.ticked ? "on" : "off"));
        // Clears what an earlier round left at this path, whether a file, a folder or nothing.
        std::filesystem::remove_all(home + "/Users.cfg");
        Write("Users.cfg", "bob 00\r\n");
        const std::string prefs = std::string("SPOOLER_FILE_SETTLE_TIME 15\r\nREQUIRE_LOGIN ") +
                                  (c.before ? "TRUE" : "FALSE") + "\r\n";
        Write("Preferences.cfg", prefs);
        DataSet data(home);
        // Loads the switch into memory before the dialog opens; the check after it confirms the
        // starting state that the later comparisons depend on.
        data.Get_SpoolerGlobals();
        ASSERT_EQ(data.globals.requireLogin, c.before);
        AdministrationDialog dialog(data);
        dialog.show();
        ASSERT_EQ(dialog.userList()->count(), 1);
        // The users file turns into a folder: it cannot be replaced.
        std::filesystem::remove(home + "/Users.cfg");
        // Done after the dialog has read its users, so reading succeeds and only the writing
        // fails.
        std::filesystem::create_directory(home + "/Users.cfg");
        dialog.requireLoginBox()->setChecked(c.ticked);
        Boxes boxes;
        dialog.accept();
        EXPECT_TRUE(boxes.Saw("Could not open the user data file for writing. Data will not be "
                              "saved.\r\n\"" +
                              home + "/Users.cfg\""));
        EXPECT_EQ(data.globals.requireLogin, c.before);
        // The whole file is compared, so even a rewrite with the same switch but other lines would
        // be noticed.
        EXPECT_EQ(Read("Preferences.cfg"), prefs);
        // A later read of the preferences keeps the switch as it was too.
        {
            // The constructor reads the preferences file again into data, which would bring out a
            // switch that had changed on disk.
            GeneralPrefsDialog general(data);
            EXPECT_EQ(data.globals.requireLogin, c.before);
        }
        // The dialog stays open with the users, and takes them once the file
        // can be written.
        EXPECT_TRUE(dialog.isVisible());
        ASSERT_EQ(dialog.userList()->count(), 1);
        EXPECT_EQ(dialog.userList()->item(0)->text(), "bob");
        // The folder is empty, so a plain remove is enough to free the name for the file.
        std::filesystem::remove(home + "/Users.cfg");
        // The same dialog is tried again with its box and users as they were left, and this time
        // the switch follows the tick.
        dialog.accept();
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "bob", ""));
        EXPECT_EQ(data.globals.requireLogin, c.ticked);
    }
}

} // namespace
