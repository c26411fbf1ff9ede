// The preferences and user dialogs without a window.
#include <gtest/gtest.h>

#include "editor_fixture.h"
#include "spoolcfg/forms.h"

namespace {

using namespace spoolcfg;
using editor_test::Boxes;

// The form works directly on the list it is given: index -1 adds an entry, any other index edits
// that one. A refused Accept shows one message and leaves the form open to correction, so the same
// object is tried again and again here.
TEST(UserForm, ChecksNamesAndPasswords) {
    std::vector<spool::UserEntry> users = {{"alice", "03616263"}};
    Boxes boxes;
    UserForm add(users, -1);
    EXPECT_EQ(add.Caption(), "Add user");
    // Differs from "alice" only in case, which is enough to clash.
    add.name = "Alice";
    EXPECT_FALSE(add.Accept());
    EXPECT_EQ(boxes.texts.back(), "The username already exists");
    add.name = "";
    EXPECT_FALSE(add.Accept());
    EXPECT_EQ(boxes.texts.back(), "Please enter a username");
    add.name = "bob";
    add.password = "pw1";
    add.confirm = "pw2";
    EXPECT_FALSE(add.Accept());
    EXPECT_EQ(boxes.texts.back(), "The confirmation doesn't match the password");
    // Both fields are emptied after a mismatch, since nobody can tell which of the two was
    // mistyped.
    EXPECT_TRUE(add.password.empty() && add.confirm.empty());
    add.password = add.confirm = "pw1";
    ASSERT_TRUE(add.Accept());
    ASSERT_EQ(users.size(), 2u);
    EXPECT_TRUE(spool::VerifyPassword(users[1].stored, "pw1"));

    UserForm edit(users, 0);
    EXPECT_EQ(edit.Caption(), "Edit user");
    EXPECT_EQ(edit.name, "alice");
    EXPECT_TRUE(edit.password.empty()) << "the stored password is never shown";
    // The flag tells fields that were never touched from fields that were emptied on purpose; the
    // texts alone are empty in both cases.
    EXPECT_TRUE(edit.keepPassword);
    // The check for duplicates has to pass over the entry being edited, or this would clash with
    // itself.
    edit.name = "Alice";
    ASSERT_TRUE(edit.Accept()) << "a user may change the case of its own name";
    EXPECT_EQ(users[0].name, "Alice");
    EXPECT_EQ(users[0].stored, "03616263") << "unedited password fields keep the password";
    // Edited to nothing, they set an empty password.
    UserForm empty(users, 0);
    empty.keepPassword = false;
    ASSERT_TRUE(empty.Accept());
    EXPECT_TRUE(spool::VerifyPassword(users[0].stored, ""));
    EXPECT_FALSE(spool::VerifyPassword(users[0].stored, "abc"));

    // The input has 46 characters and is cut to 32. Only the length is checked, not which
    // characters are dropped; a password is cut at 33.
    EXPECT_EQ(UserForm::CleanName("a b-c." + std::string(40, 'x')).size(), 32u);
    EXPECT_EQ(UserForm::CleanPassword(std::string(40, 'p')).size(), 33u);
}

class AdministrationTest : public editor_test::HomeTest {};

TEST_F(AdministrationTest, TheLogInSwitchNeedsUsers) {
    Write("Preferences.cfg", "REQUIRE_LOGIN TRUE\r\n");
    Write("Users.cfg", "alice 03616263\r\nbob 00\r\ncarol 00\r\n");
    DataSet data(home);
    AdministrationForm form(data);
    form.Open();
    EXPECT_EQ(form.Names(), (std::vector<std::string>{"alice", "bob", "carol"}));
    // Both indexes refer to the list as shown before the deletion: 2 is carol and 0 is alice,
    // which leaves bob. Their order must not matter, although each removal shifts the entries
    // behind it.
    form.Delete({2, 0});
    EXPECT_EQ(form.Names(), std::vector<std::string>{"bob"});
    form.requireLogin = true;
    ASSERT_TRUE(form.Accept());
    EXPECT_TRUE(data.globals.requireLogin);
    // Accept writes the users file at once and replaces bob's older stored password with a hash on
    // the way.
    EXPECT_EQ(Read("Users.cfg").rfind("bob $y$", 0), 0u);

    form.Delete({0});
    ASSERT_TRUE(form.Accept());
    // The form still had the switch ticked, but without users nobody could log in, so Accept turns
    // it off.
    EXPECT_FALSE(data.globals.requireLogin);
    EXPECT_EQ(Read("Users.cfg"), "");
    // On disk at once, with no later write of the preferences: a console
    // started now asks nobody to log in to an empty users file.
    const std::string prefs = Read("Preferences.cfg");
    EXPECT_EQ(prefs.find("REQUIRE_LOGIN TRUE"), std::string::npos) << prefs;
}

// With users to log in, the switch waits for the next write of the
// preferences, and a re-read of the file before it does not undo it.
TEST_F(AdministrationTest, TheLogInSwitchReachesTheFileWithTheNextPreferencesWrite) {
    // The file begins with the opposite of what is ticked, so each pass can tell a value that came
    // from the form from one read back.
    for (const bool ticked : {true, false}) {
        SCOPED_TRACE(ticked ? "ticked" : "unticked");
        const std::string before = std::string("SPOOLER_FILE_SETTLE_TIME 15\r\nREQUIRE_LOGIN ") +
                                   (ticked ? "FALSE" : "TRUE") + "\r\n";
        Write("Preferences.cfg", before);
        Write("Users.cfg", "bob 00\r\n");
        DataSet data(home);
        data.Get_SpoolerGlobals();
        AdministrationForm form(data);
        form.Open();
        form.requireLogin = ticked;
        ASSERT_TRUE(form.Accept());
        EXPECT_EQ(data.globals.requireLogin, ticked);
        EXPECT_EQ(Read("Preferences.cfg"), before);

        GeneralPrefsForm general(data);
        // Open reads the preferences again, and the file still has the old value; the switch that
        // waits to be written must win over it.
        general.Open();
        EXPECT_EQ(data.globals.requireLogin, ticked);
        ASSERT_TRUE(general.Accept());
        const std::string after = Read("Preferences.cfg");
        EXPECT_NE(after.find(ticked ? "REQUIRE_LOGIN TRUE" : "REQUIRE_LOGIN FALSE"),
                  std::string::npos)
            << after;
        // Written, the file speaks for itself again.
        Write("Preferences.cfg", before);
        // Once written, nothing is waiting any more, so the old value put back into the file is
        // taken over.
        general.Open();
        EXPECT_EQ(data.globals.requireLogin, !ticked);
    }
}

class PreferencesFormTest : public editor_test::HomeTest {};

TEST_F(PreferencesFormTest, OkChecksTheNumbersAndWritesTheFile) {
    Write("Preferences.cfg", "COMMS_SERVER_PORT 0x1F90\r\nSPOOLER_JOBNAME_GROUPMASK 1>011.TIF\r\n"
                             "SPOOLER_JOBNAME_SEPIDMASK 0>100.TIF\r\n");
    DataSet data(home);
    GeneralPrefsForm form(data);
    form.Open();
    EXPECT_EQ(form.port, "0x1F90");
    EXPECT_EQ(form.RipText(), "My separation files are created and named automatically by "
                              "Quillon RIP (V4.1 or V5.0 without sep numbers).");
    // Boxes answers No unless told otherwise, so "Continue and ignore changes?" is declined and
    // Accept returns false.
    Boxes boxes;
    form.settle = "0";
    // Starts at -1 because 0 is a real answer, the index of the settle time field; the smallest
    // log size reports 2.
    int failed = -1;
    EXPECT_FALSE(form.Accept(&failed));
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(boxes.texts.back(), "A number entered is out of range.\r\nMaximum = 1200, Minimum = "
                                  "1\r\nContinue and ignore changes?");
    form.settle = "30";
    form.minLog = "1000";
    EXPECT_FALSE(form.Accept(&failed));
    EXPECT_EQ(failed, 2);
    EXPECT_NE(boxes.texts.back().find("Maximum = 999, Minimum = 1"), std::string::npos);
    form.minLog = "50";
    form.port = "  8080";
    // This call carries the typed text into the settings. Leading blanks are accepted, so "  8080"
    // is written as 8080, while "x1" further down gives -1.
    form.PortChanged();
    // The path contains a blank, so the file holds it in quotes; reading it back from the form
    // gives it without them.
    form.SetPlateSearchProgram("/bin/search tool");
    ASSERT_TRUE(form.Accept());
    const std::string text = Read("Preferences.cfg");
    EXPECT_NE(text.find("\r\nSPOOLER_FILE_SETTLE_TIME 30\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nCOMMS_SERVER_PORT 8080\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nPLATE_SEARCH_APP \"/bin/search tool\"\r\n"), std::string::npos);
    EXPECT_EQ(form.PlateSearchProgram(), "/bin/search tool");

    form.port = "x1";
    form.PortChanged();
    EXPECT_EQ(data.globals.commsPort, -1);
}

TEST(JobNamesForm, ManualMasksNeedThreeToSixtyFourCharacters) {
    SpoolerGlobals g;
    JobNamesForm form(g, "Plate Editor");
    EXPECT_TRUE(form.automatic);
    // Choosing a row fills in its ready-made masks, and Accept then stores both the row and the
    // masks.
    form.ChooseRow(1);
    EXPECT_EQ(form.jobMask, "1>011.TIF");
    ASSERT_TRUE(form.Accept());
    EXPECT_EQ(g.ripRow, 1);
    EXPECT_EQ(g.sepIdMask, "0>100.TIF");

    Boxes boxes;
    form.SetAutomatic(false);
    // Two characters, one below the minimum. The colour mask further down has 65, one above the
    // maximum, and is tried only after the job mask has become valid.
    form.jobMask = "1>";
    EXPECT_FALSE(form.Accept());
    EXPECT_EQ(boxes.texts.back(), "The Job name mask is less than 3 characters long. Custom "
                                  "configured masks should be a minimum of 3 characters.");
    form.jobMask = "11>0";
    form.colourMask = std::string(65, '0');
    EXPECT_FALSE(form.Accept());
    EXPECT_EQ(boxes.texts.back(), "The colour info mask is longer than 64 characters. String masks "
                                  "are limited to 64 characters.");
    EXPECT_EQ(boxes.captions, std::vector<std::string>(2, "Plate Editor"))
        << "the program's caption";
    form.colourMask = "0>1";
    ASSERT_TRUE(form.Accept());
    // Row -1 marks masks that were typed by hand, so no ready-made row is taken to apply.
    EXPECT_EQ(g.ripRow, -1);
    EXPECT_EQ(g.groupMask, "11>0");
    EXPECT_EQ(std::string(JobNamesForm::HelpText())
                  .rfind("Only attempt to create a string mask "
                         "yourself",
                         0),
              0u);
}

} // namespace
