// The editor's command line, its update and silent saves, and the
// running-console notice.
#include "spoolcfg/editor_start.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "editor_fixture.h"
#include "platform/presence.h"
#include "spool/users.h"

namespace {

using editor_test::Boxes;
using spoolcfg::EditorMode;
namespace fs = std::filesystem;

class StartTest : public editor_test::HomeTest {
protected:
    editor_test::QuietSound quiet;
};

TEST_F(StartTest, CommandLineModes) {
    const std::string blank = home + "/Spool Home";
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
    };
    for (const Case& c : cases) {
        Boxes boxes;
        const auto request = spoolcfg::ParseEditorCommandLine(c.line, "Editor");
        EXPECT_EQ(request.ok, c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(request.mode, c.mode) << c.line;
            EXPECT_EQ(request.home, c.home) << c.line;
            EXPECT_TRUE(boxes.texts.empty()) << c.line;
        } else {
            ASSERT_EQ(boxes.texts.size(), 1u) << c.line;
            EXPECT_EQ(boxes.texts[0].rfind(c.box, 0), 0u) << boxes.texts[0];
            EXPECT_EQ(boxes.captions[0], "Editor");
            EXPECT_EQ(boxes.styles[0],
                      plat::kMbOk | plat::kMbIconInformation | plat::kMbSetForeground);
        }
    }
    EXPECT_TRUE(fs::is_directory(blank));
    EXPECT_FALSE(fs::exists(home + "/Glued"));
}

// The mode is known before any box: the modes with a window put up their
// box handler first, so that the usage and home-folder boxes reach it; the
// background modes never install it.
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
        {"-silent", false, ""},
        {"-update " + home, false, ""},
        {"-x", true, "Command line options:\r\n\r\n-update "},
        {"-update " + home + "/file/below", true, "Command line options:"},
        {"-preferences " + home + "/file/below", true,
         "Could not find the specified home directory in the command line:"},
        {"-preferencesX", true, "Could not find the specified home directory in the command line:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // No handler to start with: a box shown before the install would
        // only reach the error output.
        const plat::MessageBoxHandler previous = plat::set_message_box_handler({});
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
        plat::set_message_box_handler(previous);
        EXPECT_EQ(installs, c.installs ? 1 : 0);
        if (*c.box) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].rfind(c.box, 0), 0u) << shown[0];
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
    EXPECT_FALSE(fs::exists("X"));
}

TEST(HomeFromProgramFolder, OnlyFromASystemFolder) {
    EXPECT_EQ(spoolcfg::HomeFromProgramFolder("/spool/System/Editor"), "/spool");
    EXPECT_EQ(spoolcfg::HomeFromProgramFolder("/spool/SYSTEM/Editor"), "/spool");
    EXPECT_EQ(spoolcfg::HomeFromProgramFolder("/spool/bin/Editor"), "");
}

TEST_F(StartTest, UpdateRewritesTheFilesAndHashesOlderPasswords) {
    Write("Users.cfg", "alice 03616263\r\n");
    spoolcfg::DataSet data(home);
    EXPECT_EQ(spoolcfg::UpdateConfiguration(data), 0);
    EXPECT_EQ(Read("Users.cfg").find("03616263"), std::string::npos);
    EXPECT_TRUE(spool::CheckLogIn(home + "/Users.cfg", "alice", "abc"));
    EXPECT_TRUE(fs::exists(home + "/Queues.old"));
}

TEST_F(StartTest, DamagedQueueFileIsNeverSavedWithoutAnOperator) {
    Write("Queues.cfg", std::string(editor_test::kQueuesTemplate) +
                            "Broken::x\r\nLost::0::" + "@HOME@/Lost::202\r\n");
    const auto before = editor_test::Take(home);
    {
        Boxes boxes(plat::kIdYes); // even an eager answer must not be asked for
        spoolcfg::DataSet data(home);
        data.InitData();
        ASSERT_TRUE(data.Partial());
        EXPECT_FALSE(spoolcfg::SilentSave(data, true));
        spoolcfg::DataSet again(home);
        EXPECT_EQ(spoolcfg::UpdateConfiguration(again), 1);
    }
    auto after = editor_test::Take(home);
    after.erase("editor.log");
    after.erase("debug.log");
    EXPECT_EQ(after, before);
}

TEST_F(StartTest, SavingWhileTheConsoleRunsTellsAndStillWrites) {
    auto console = plat::Presence::announce(spoolcfg::kConsoleWindowClass, "console", nullptr);
    ASSERT_NE(console, nullptr);
    Boxes boxes;
    spoolcfg::DataSet data(home);
    ASSERT_TRUE(data.InitData());
    data.tables.outputs[0].name = "Renamed";
    EXPECT_TRUE(spoolcfg::SilentSave(data, true));
    EXPECT_TRUE(boxes.Saw("You are currently running Ostrel Output Controller.\n\nChanges made "
                          "now will not take effect until you restart the application."));
    EXPECT_NE(Read("Queues.cfg").find("Renamed::"), std::string::npos);

    console.reset();
    Boxes quiet;
    spoolcfg::DataSet second(home);
    ASSERT_TRUE(second.InitData());
    EXPECT_TRUE(spoolcfg::SilentSave(second, true));
    EXPECT_FALSE(quiet.Saw("You are currently running"));
}

} // namespace
