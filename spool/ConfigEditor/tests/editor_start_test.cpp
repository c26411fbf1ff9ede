// The editor's command line, its update and silent saves, and the
// running-console notice.
#include "spoolcfg/editor_start.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "editor_fixture.h"
#include "KxMonitor.h"
#include "platform/presence.h"
#include "platform/runtime.h"
#include "spool/users.h"

namespace {

using editor_test::Boxes;
using spoolcfg::EditorMode;
namespace fs = std::filesystem;

// Every test starts from the home that HomeTest::SetUp writes into a temporary folder, so what one
// test saves never reaches the next. The sound recorder stands in for the sound card for as long
// as the test object lives.
class StartTest : public editor_test::HomeTest {
protected:
    editor_test::QuietSound quiet;
};

TEST_F(StartTest, CommandLineModes) {
    // The blank in the name is why the update row puts quotes round it. The folder does not exist
    // yet: the check after the loop shows that parsing the command line made it.
    const std::string blank = home + "/Spool Home";
    // "file" is an ordinary file, so no folder can be made below it, whatever rights the user
    // running the test has.
    const std::string blocked = home + "/file/below";
    platetest::WriteFile(home + "/file", "");
    struct Case {
        std::string line;
        bool ok;
        EditorMode mode;
        std::string home;
        const char* box; // "" when none
    };
    const Case cases[] = {
        {"", true, EditorMode::Interactive, "", ""},
        {"-silent", true, EditorMode::Silent, "", ""},
        {"-update \"" + blank + "\"", true, EditorMode::Update, blank, ""},
        {"-preferences " + home, true, EditorMode::Preferences, home, ""},
        {"-x", false, EditorMode::Interactive, "", "Command line options:\r\n\r\n-update "},
        {"-preferences " + blocked, false, EditorMode::Interactive, "",
         "Could not find the specified home directory in the command line:\n\n"},
        {"-update " + blocked, false, EditorMode::Interactive, "", "Command line options:"},
        // The home follows a blank: no folder is made from the rest of the
        // option word.
        {"-preferences" + home + "/Glued", false, EditorMode::Interactive, "",
         "Could not find the specified home directory in the command line:\n\n-preferences/"},
        {"-preferences", false, EditorMode::Interactive, "",
         "Could not find the specified home directory in the command line:\n\n-preferences\n"},
        {"-update" + home + "/Glued", false, EditorMode::Interactive, "", "Command line options:"},
    };
    // Each row gets its own Boxes, so the count of boxes starts at zero and the handler from
    // before is put back when the row ends.
    for (const Case& c : cases) {
        Boxes boxes;
        const auto request = spoolcfg::ParseEditorCommandLine(c.line, "Editor");
        EXPECT_EQ(request.ok, c.ok) << c.line;
        // The mode and home are compared only for accepted lines; in the refused rows those two
        // columns are filler.
        if (c.ok) {
            EXPECT_EQ(request.mode, c.mode) << c.line;
            EXPECT_EQ(request.home, c.home) << c.line;
            EXPECT_TRUE(boxes.texts.empty()) << c.line;
        } else {
            ASSERT_EQ(boxes.texts.size(), 1u) << c.line;
            // Searching backwards from position 0 can only match at the very start, so this is a
            // "starts with" test. The rest of the text, which may hold paths, is left open.
            EXPECT_EQ(boxes.texts[0].rfind(c.box, 0), 0u) << boxes.texts[0];
            EXPECT_EQ(boxes.captions[0], "Editor");
            EXPECT_EQ(boxes.styles[0],
                      plat::kMbOk | plat::kMbIconInformation | plat::kMbSetForeground);
        }
    }
    EXPECT_TRUE(fs::is_directory(blank));
    EXPECT_FALSE(fs::exists(home + "/Glued"));
}

// The mode is known before any box: every mode but the update puts up its
// box handler first (the silent run too, whose save shows the running-
// console notice), so that the usage and home-folder boxes reach it; the
// update never installs it.
TEST_F(StartTest, CommandLineBoxesComeAfterTheWindowHandler) {
    platetest::WriteFile(home + "/file", "");
    struct Case {
        std::string line;
        bool installs;
        const char* box; // what the installed handler shows ("": nothing)
    };
    const Case cases[] = {
        {"", true, ""},
        {"-preferences " + home, true, ""},
        {"-silent", true, ""},
        {"-update " + home, false, ""},
        {"-x", true, "Command line options:\r\n\r\n-update "},
        {"-update " + home + "/file/below", true, "Command line options:"},
        {"-preferences " + home + "/file/below", true,
         "Could not find the specified home directory in the command line:"},
        {"-preferencesX", true, "Could not find the specified home directory in the command line:"},
        {"-updateX", true, "Command line options:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // No handler to start with: a box shown before the install would
        // only reach the error output.
        const plat::MessageBoxHandler previous = plat::set_message_box_handler({});
        // The previous handler is kept by hand here because Boxes would install its own at once,
        // and the row needs to begin with none.
        std::vector<std::string> shown;
        int installs = 0;
        spoolcfg::ParseEditorCommandLine(c.line, "Editor", [&] {
            ++installs;
            plat::set_message_box_handler(
                [&](const std::string& text, const std::string&, unsigned) {
                    shown.push_back(text);
                    return plat::kIdOk;
                });
        });
        // Put back before the checks: the installed handler refers to this row's local list, and a
        // failing ASSERT below would leave the test with that handler still in place.
        plat::set_message_box_handler(previous);
        EXPECT_EQ(installs, c.installs ? 1 : 0);
        // An empty text stands for "no box", so looking at its first character is enough to tell
        // the two kinds of row apart.
        if (*c.box) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].rfind(c.box, 0), 0u) << shown[0];
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
    // With "-updateX" or "-preferencesX", taking the rest of the word as a relative home would
    // leave a folder "X" in the working directory.
    EXPECT_FALSE(fs::exists("X"));
}

// The home is the parent of the program's folder, and only when that folder is called "System" in
// any of the spellings tried here. Any other folder gives an empty text, not a guess.
TEST(HomeFromProgramFolder, OnlyFromASystemFolder) {
    EXPECT_EQ(spoolcfg::HomeFromProgramFolder("/spool/System/Editor"), "/spool");
    EXPECT_EQ(spoolcfg::HomeFromProgramFolder("/spool/SYSTEM/Editor"), "/spool");
    EXPECT_EQ(spoolcfg::HomeFromProgramFolder("/spool/bin/Editor"), "");
}

// The runtime folder's text names the folder and what is wrong with it, and
// is empty for a folder that can be used or made.
TEST_F(StartTest, RuntimeFolderTexts) {
    struct Case {
        const char* what;
        // After the path come three flags and the mode. As the rows use them, the flags say that
        // the path exists, that it is a folder and that it belongs to this user.
        plat::RuntimeDirInfo info;
        // The error decides where the folder's state alone cannot: a private folder with mode 0700
        // gives no text with error 0, but "could not be used (error 5)" with error 5.
        uint32_t error;
        std::string says; // "" when the folder is fine
    };
    const Case cases[] = {
        {"open to others",
         {"/run/x", true, true, true, 0755},
         0,
         "cannot be used: it has mode 0755, which lets other users in."},
        {"open to the group",
         {"/run/x", true, true, true, 0750},
         0,
         "cannot be used: it has mode 0750, which lets other users in."},
        {"closed to its user",
         {"/run/x", true, true, true, 0500},
         0,
         "cannot be used: it has mode 0500, which keeps this user out."},
        {"another user's",
         {"/run/x", true, true, false, 0700},
         0,
         "cannot be used: it belongs to another user."},
        {"a file", {"/run/x", true, false, true, 0600}, 0, "cannot be used: it is not a folder."},
        {"missing, cannot be made",
         {"/run/x", false, false, false, 0},
         13,
         "could not be made (error 13)."},
        {"private but unusable",
         {"/run/x", true, true, true, 0700},
         5,
         "could not be used (error 5)."},
        {"private", {"/run/x", true, true, true, 0700}, 0, ""},
        {"missing, can be made", {"/run/x", false, false, false, 0}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = spoolcfg::RuntimeFolderText(c.info, c.error);
        if (c.says.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(text.rfind("The runtime folder\n\n\"/run/x\"\n\n", 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// A runtime folder that other users may enter stops the editor with a box
// and a log line; a private one lets it go on without a word.
TEST_F(StartTest, ARuntimeFolderOpenToOthersIsRefused) {
    // The value is copied at once, because setenv may make the pointer from getenv invalid. Later
    // the pointer is only tested for null, to choose between restoring the variable and removing
    // it.
    const char* old = std::getenv("PLATE_RUNTIME_DIR");
    const std::string kept = old ? old : "";
    const std::string runtime = home + "/runtime";
    fs::create_directories(runtime);
    // The mode is set explicitly because the one create_directories gives depends on the umask of
    // whoever runs the test.
    fs::permissions(runtime, fs::perms(0755));
    ::setenv("PLATE_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string log = home + "/editor.log";
    const char* oldLog = kxsup::g_MonitorFileName;
    // The monitor gets a bare pointer into "log", so that string must live until the old pointer
    // is put back at the end.
    kxsup::g_MonitorFileName = log.c_str();
    kxsup::EnableOutput();
    {
        Boxes boxes;
        EXPECT_FALSE(spoolcfg::RuntimeFolderUsable("Editor"));
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_NE(boxes.texts[0].find("\"" + runtime + "\""), std::string::npos);
        EXPECT_NE(boxes.texts[0].find("it has mode 0755"), std::string::npos) << boxes.texts[0];
        EXPECT_EQ(boxes.captions[0], "Editor");
        EXPECT_EQ(boxes.styles[0] & plat::kMbIconMask, unsigned(plat::kMbIconError));
        EXPECT_NE(platetest::ReadFile(log).find("InitApp(): The runtime folder"), std::string::npos)
            << platetest::ReadFile(log);
    }
    // Only the mode changes between the two halves, so it alone turns the refusal into a silent
    // yes.
    fs::permissions(runtime, fs::perms(0700));
    {
        Boxes boxes;
        EXPECT_TRUE(spoolcfg::RuntimeFolderUsable("Editor"));
        EXPECT_TRUE(boxes.texts.empty());
    }
    kxsup::pClose();
    kxsup::g_MonitorFileName = oldLog;
    if (old)
        ::setenv("PLATE_RUNTIME_DIR", kept.c_str(), 1);
    else
        ::unsetenv("PLATE_RUNTIME_DIR");
}

// The older stored form must be gone from the file, yet the same password still has to log in: the
// update changes how it is kept, not what the user types.
TEST_F(StartTest, UpdateRewritesTheFilesAndHashesOlderPasswords) {
    Write("Users.cfg", "alice 03616263\r\n");
    spoolcfg::DataSet data(home);
    EXPECT_EQ(spoolcfg::UpdateConfiguration(data), 0);
    EXPECT_EQ(Read("Users.cfg").find("03616263"), std::string::npos);
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "alice", "abc"));
    // SetUp writes no "Queues.old", so its presence shows that the update really went through a
    // save of the queues.
    EXPECT_TRUE(fs::exists(home + "/Queues.old"));
}

TEST_F(StartTest, DamagedQueueFileIsNeverSavedWithoutAnOperator) {
    Write("Queues.cfg", std::string(editor_test::kQueuesTemplate) +
                            "Broken::x\r\nLost::0::" + "@HOME@/Lost::202\r\n");
    // Taken after the damaged file is in place, so the comparison at the end covers the damaged
    // lines as well.
    const auto before = editor_test::Take(home);
    {
        Boxes boxes(plat::kIdYes); // even an eager answer must not be asked for
        spoolcfg::DataSet data(home);
        data.InitData();
        // Partial() is the state that makes both saves below refuse. It is asserted first, so that
        // a refusal for another reason cannot pass for this one.
        ASSERT_TRUE(data.Partial());
        EXPECT_FALSE(spoolcfg::SilentSave(data, true));
        // A new DataSet goes through the update route, which reports the refusal as 1 where a
        // finished update gives 0.
        spoolcfg::DataSet again(home);
        EXPECT_EQ(spoolcfg::UpdateConfiguration(again), 1);
    }
    auto after = editor_test::Take(home);
    // The logs may be written during a refused save, so they are left out. Erasing a name that is
    // not in the map does nothing.
    after.erase("editor.log");
    after.erase("debug.log");
    // Comparing whole pictures also catches a new file, such as a backup, and not just changed
    // content.
    EXPECT_EQ(after, before);
}

TEST_F(StartTest, SavingWhileTheConsoleRunsTellsAndStillWrites) {
    // The announcement counts only while this object is held, which is how the test switches the
    // "console" on and off.
    auto console = plat::Presence::announce(spoolcfg::kConsoleWindowClass, "console", nullptr);
    ASSERT_NE(console, nullptr);
    Boxes boxes;
    spoolcfg::DataSet data(home);
    ASSERT_TRUE(data.InitData());
    // A visible change proves that the notice only informs: the new name must still reach
    // "Queues.cfg".
    data.tables.outputs[0].name = "Renamed";
    EXPECT_TRUE(spoolcfg::SilentSave(data, true));
    EXPECT_TRUE(boxes.Saw("You are currently running Ostrel Output Controller.\n\nChanges made "
                          "now will not take effect until you restart the application."));
    EXPECT_NE(Read("Queues.cfg").find("Renamed::"), std::string::npos);

    console.reset();
    // This local hides the fixture's sound recorder of the same name; here it collects the boxes
    // of the second save.
    Boxes quiet;
    spoolcfg::DataSet second(home);
    ASSERT_TRUE(second.InitData());
    EXPECT_TRUE(spoolcfg::SilentSave(second, true));
    EXPECT_FALSE(quiet.Saw("You are currently running"));
}

} // namespace
