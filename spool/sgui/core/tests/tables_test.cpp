// The application and queue tables and the preference readers.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "debug_capture.h"
#include "sgui/Tables.h"

using consoletest::QueueLine;
using consoletest::WriteFile;

namespace {

// Passes texts straight to ReadGroupMembers, with no configuration file involved. Double commas
// separate the members and a single colon brings in the chain flag, 1 for parallel and 0 for
// series.
TEST(GroupMembers, ListsAndChainFlags) {
    struct Case {
        std::string text;
        int is_group;
        std::vector<uint16_t> members;
        int parallel;
    };
    const std::vector<Case> cases = {
        {"3,,4,,7:1", 1, {3, 4, 7}, 1},
        {"3,,4:0", 1, {3, 4}, 0},
        {"3,,4", 1, {3, 4}, 1}, // no flag: parallel
        {"12,,105,,7:0", 1, {12, 105, 7}, 0},
        {"3", 0, {}, 1},
        {"proofer.exe", 0, {}, 1},
        {"", 0, {}, 1},
        {"1,,2,,3,,4,,5,,6:0", 1, {1, 2, 3, 4}, 0}, // at most four members
    };
    for (const auto& c : cases) {
        // A new record for each case, so members left by an earlier text cannot make a later one
        // pass.
        sgui::AppRecord a;
        EXPECT_EQ(sgui::ReadGroupMembers(c.text, a), c.is_group) << c.text;
        // For a text that is no group only the return value counts; the members and flag listed in
        // the case are not compared.
        if (c.is_group) {
            EXPECT_EQ(a.members, c.members) << c.text;
            EXPECT_EQ(a.member_count, c.members.size());
            // The flag is still read when members before it are dropped: "1,,2,,3,,4,,5,,6:0"
            // keeps 1 to 4 and gives 0.
            EXPECT_EQ(a.parallel, c.parallel) << c.text;
        }
    }
}

// Loads both files together, because the queues refer to applications by number and the groups
// refer to other entries of the same table.
TEST(Tables, ApplicationsAndQueues) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    const std::string& home = h.home;
    // An entry's number is its line position counted from 0, so "0,,1:0" chains proofer.exe and
    // imager.exe in series. Moving a line changes what the groups and queues below point to.
    WriteFile(home + "/Applications.cfg",
              "\"" + home + "/bin/proofer.exe\"::P::N::1::0::0::0::0\n" + "\"" + home +
                  "/bin/imager.exe\" -x::A::N::1::0::0::0::0\n" + "\"" + home +
                  "/bin/gone.exe\"::A::N::1::0::0::0::0\n" + // missing program
                  "0,,1:0::A::N\n" + "0,,1,,2:1::A::N\n" +
                  "0,,9:0::A::N\n"); // member 9 is no application
    std::string queues;
    // 201 and 202 are not line positions: they select the two entries appended after those read,
    // here 6 and 7. 40 and -7 match no entry, and 5 is the group with the unknown member.
    const std::vector<std::pair<std::string, int>> lines = {
        {"Proof", 0},   {"Spread", 201}, {"Group", 3}, {"None", 202},
        {"Beyond", 40}, {"Neg", -7},     {"Mixed", 5},
    };
    for (const auto& [name, app] : lines)
        queues += QueueLine(name, "hot/" + name, app) + "\n";
    queues += "\n"; // a line without a name leaves its number unused
    queues += QueueLine("Last", "hot/last", 0) + "\n";
    WriteFile(home + "/Queues.cfg", queues);

    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    ASSERT_EQ(book.apps.size(), 8u); // six read, Spreader, Application Unknown
    EXPECT_EQ(book.apps[0].file_name, "proofer.exe");
    EXPECT_EQ(book.apps[2].file_name, "") << "a missing program has no name";
    // A single program counts as one member, even when the program is missing.
    EXPECT_EQ(book.apps[2].member_count, 1);
    EXPECT_EQ(book.apps[3].file_name, "proofer & imager running in series");
    EXPECT_EQ(book.apps[3].icon, sgui::kIconSeriesGroup);
    // The third member is entry 2, whose name is empty, which leaves two blanks after the "&".
    EXPECT_EQ(book.apps[4].file_name, "proofer, imager &  running in parallel");
    EXPECT_EQ(book.apps[4].icon, sgui::kIconParallelGroup);
    // The unknown member is replaced by 7, the place of "Application Unknown", and not dropped, so
    // the group still has two members.
    EXPECT_EQ(book.apps[5].members, (std::vector<uint16_t>{0, 7})) << "member 9 is unknown";
    EXPECT_EQ(book.apps[6].path, "Spreader");
    EXPECT_EQ(book.apps[7].path, "Application Unknown");

    ASSERT_EQ(book.QueueCount(), 9);
    // Expected entries for the seven named queues in file order: 201 becomes 6, while 202, 40 and
    // -7 all end at 7.
    const std::vector<int> apps = {0, 6, 3, 7, 7, 7, 5};
    for (std::size_t i = 0; i < apps.size(); ++i)
        EXPECT_EQ(book.targets[i].application, apps[i]) << book.targets[i].name;
    EXPECT_TRUE(book.targets[1].spreader_input);
    // The empty line takes number 7 and leaves a placeholder there, so "Last" keeps number 8, its
    // place in the file.
    EXPECT_EQ(book.targets[7].name, "Not Initialised");
    EXPECT_EQ(book.targets[8].name, "Last");
    // Queue 2 uses entry 3, the series group of two, so it has two processes; queue 0 runs a
    // single program.
    EXPECT_EQ(book.ProcessCount(2), 2);
    EXPECT_EQ(book.ProcessCount(0), 1);

    std::string name;
    EXPECT_EQ(sgui::GetProcessName(book, 2, 1, name), 1);
    EXPECT_EQ(name, "imager.exe");
    // Processes count from 0, so 2 is past the end of a group of two. The result is 0 and the name
    // left by the call before is cleared.
    EXPECT_EQ(sgui::GetProcessName(book, 2, 2, name), 0);
    EXPECT_EQ(name, "");
    EXPECT_EQ(sgui::GetProcessName(book, 0, 0, name), 1);
    EXPECT_EQ(name, "proofer.exe");
    EXPECT_EQ(sgui::GetProcessName(book, 40, 0, name), 0);
    // Missing programs and unknown numbers are handled without a message box.
    EXPECT_TRUE(boxes.Texts().empty());
}

TEST(Tables, QueueFieldsAreCorrected) {
    consoletest::SpoolHome h;
    // Every field starts as a blank, so a field not set below shows what a blank one turns into;
    // the mutex group, for one, becomes an empty text.
    std::vector<std::string> f(41, " ");
    f[0] = "Odd";
    f[2] = "hot/odd";
    f[3] = "0";
    f[5] = "250"; // after-completion action out of range
    f[16] = "5";  // initial state
    f[19] = "0";  // count-down below 1
    f[20] = "99"; // jobs at a time above 16
    f[22] = "-3"; // time-out action -3 with a folder that is missing
    f[24] = h.home + "/nowhere";
    f[26] = "9"; // open-file rule
    f[28] = "1"; // thumbnails only while active
    f[18] = "1";
    f[29] = "1"; // hidden
    // The fields are joined with "::", so an index in f is the field's position in the queue line.
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i)
        line += (i ? "::" : "") + f[i];
    WriteFile(h.home + "/Queues.cfg", line + "\n");
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    const sgui::TargetRecord& t = book.targets[0];
    EXPECT_EQ(t.after_completion, -3);
    EXPECT_EQ(t.initial_state, 0);
    EXPECT_EQ(t.count_down, 1);
    EXPECT_EQ(t.jobs_at_a_time, 16);
    // The action falls back to -1 and the folder is emptied with it, so no path to a missing
    // folder stays in the record.
    EXPECT_EQ(t.time_out_action, -1);
    EXPECT_EQ(t.time_out_dir, "");
    EXPECT_EQ(t.open_file_rule, 2);
    EXPECT_EQ(t.thumbnail_only_active, 1);
    EXPECT_EQ(t.thumbnail_every_job, 0);
    EXPECT_EQ(t.hidden, 1);
    EXPECT_EQ(t.mutex_group, "");
}

// A group may name another group as a member: its description is taken as
// it stands. The icons and group names are given after the queues are read.
TEST(Tables, GroupOfGroupsAndTheIconPassAfterTheQueues) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    const std::string& home = h.home;
    WriteFile(home + "/Applications.cfg",
              "\"" + home + "/bin/proofer.exe\"::P::N::1::0::0::0::0\n" + "\"" + home +
                  "/bin/imager.exe\"::A::N::1::0::0::0::0\n" + "0,,3:0::A::N\n" + "0,,1:1::A::N\n");
    // Must exist before Load, since the order of the messages written during loading is checked
    // below.
    consoletest::DebugCapture debug;
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    ASSERT_EQ(book.apps.size(), 6u);
    EXPECT_EQ(book.apps[2].members, (std::vector<uint16_t>{0, 3})) << "a group member is kept";
    EXPECT_EQ(book.apps[3].file_name, "proofer & imager running in parallel");
    // Entry 2 comes before its member, entry 3, yet its name contains that group's full
    // description, so naming cannot be done in one go as the lines are read.
    EXPECT_EQ(book.apps[2].file_name,
              "proofer & proofer & imager running in parallel running in series");
    EXPECT_FALSE(h.MoreLog().find("which is no application entry") != std::string::npos);
    const std::string log = debug.Text();
    // The last "Added target" is compared with the first icon message, which proves that all
    // queues were added before the icon pass began.
    const std::size_t queues = log.rfind("Added target");
    const std::size_t icons = log.find("Assigning application icons... \n");
    ASSERT_NE(queues, std::string::npos) << log;
    // Without this check a missing icon message would go unnoticed: npos is the largest value, so
    // the comparison below would still hold.
    ASSERT_NE(icons, std::string::npos) << log;
    EXPECT_LT(queues, icons) << log;
}

// A program configured as "Name.exe" runs "Name": it counts as present
// when the process starter finds it.
TEST(Tables, AProgramNamedWithExeIsFoundWithoutIt) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    const std::string& home = h.home;
    // The file is written without the ".exe" that the table gives it, and then gets its execute
    // permission.
    WriteFile(home + "/bin/tool", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(home + "/bin/tool", std::filesystem::perms::owner_all);
    WriteFile(home + "/Applications.cfg",
              "\"" + home + "/bin/tool.exe\"::P::N::1::0::0::0::0\n" + "\"" + home +
                  "/bin/proofer.exe\"::A::N::1::0::0::0::0\n" + "\"" + home +
                  "/bin/none.exe\"::A::N::1::0::0::0::0\n" + "0,,1:0::A::N\n");
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    // The name keeps the configured ".exe" although the file found is "tool"; the group's name
    // below drops the extension.
    EXPECT_EQ(book.apps[0].file_name, "tool.exe");
    EXPECT_EQ(book.apps[2].file_name, "") << "no program for it";
    EXPECT_EQ(book.apps[3].file_name, "tool & proofer running in series");
}

TEST(Tables, LimitsAndMissingFiles) {
    consoletest::SpoolHome h;
    consoletest::BoxCatcher boxes;
    std::string queues;
    // 230 lines exceed both limits. Loading still succeeds: the surplus is left out and reported
    // in the log.
    for (int i = 0; i < 230; ++i)
        queues += QueueLine("Q" + std::to_string(i), "hot", 0) + "\n";
    WriteFile(h.home + "/Queues.cfg", queues);
    std::string apps;
    for (int i = 0; i < 230; ++i)
        apps += "\"" + h.home + "/bin/proofer.exe\"::P::N::1::0::0::0::0\n";
    WriteFile(h.home + "/Applications.cfg", apps);
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    EXPECT_EQ(book.QueueCount(), sgui::kMaxQueues);
    // This size includes the two appended entries, whereas the 198 in the log counts entries of
    // the file.
    EXPECT_EQ(book.apps.size(), std::size_t(sgui::kMaxApps));
    const std::string more = h.MoreLog();
    EXPECT_NE(more.find("holds more than 199 queues"), std::string::npos) << more;
    EXPECT_NE(more.find("holds more than 198 entries"), std::string::npos) << more;

    // Applications.cfg is still there, so this failure can only come from the queue file. Once
    // both are gone, the applications file is reported too.
    std::filesystem::remove(h.home + "/Queues.cfg");
    sgui::QueueBook none;
    EXPECT_FALSE(h.Load(none));
    EXPECT_TRUE(boxes.Saw("Could not open the queue configuration file,\r\n"));
    std::filesystem::remove(h.home + "/Applications.cfg");
    EXPECT_FALSE(h.Load(none));
    EXPECT_TRUE(boxes.Saw("Could not open the configured applications file,\r\n"));
}

// Short lines, a process number that is no number and older lines without
// the include-subdirectories flag are read and corrected, never refused.
TEST(Tables, OddQueueLinesAreReadAndCorrected) {
    struct Case {
        const char* what;
        std::string line;
        std::string name, hot;
        int include;
        int app; // -1: "Application Unknown"
        int after;
    } cases[] = {
        // A missing or unreadable after-completion action stays 0 from the
        // all-zero record; only one out of range becomes -3.
        {"a line of one field", "Hello there", "Hello there", "INVALID DIRECTORY", 0, -1, 0},
        {"a line cut short", "Plate::1::hot/pl", "Plate", "hot/pl", 1, -1, 0},
        {"letters for the process number", "A::0::hot/a::x:: ::-2::4::1", "A", "hot/a", 0, -1, -3},
        {"an older line without the flag", "Old::hot/old::1:: ::-4::4::1", "Old", "hot/old", 0, 1,
         -4},
        {"an older short line", "Older::hot/older::0", "Older", "hot/older", 0, 0, 0},
        {"a flag that is a letter is the hot folder", "L::x::1", "L", "x", 0, 1, 0},
        {"an action that is no number", "N::0::hot/n::0:: ::x", "N", "hot/n", 0, 0, 0},
        {"an action below -4", "M::0::hot/m::0:: ::-5", "M", "hot/m", 0, 0, -3},
        {"an action of 200", "H::0::hot/h::0:: ::200", "H", "hot/h", 0, 0, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        consoletest::SpoolHome h;
        consoletest::BoxCatcher boxes;
        WriteFile(h.home + "/Queues.cfg",
                  c.line + "\n" + QueueLine("Proof", "hot/proof", 0) + "\n");
        sgui::QueueBook book;
        ASSERT_TRUE(h.Load(book));
        EXPECT_TRUE(boxes.Texts().empty());
        ASSERT_EQ(book.QueueCount(), 2);
        const sgui::TargetRecord& t = book.targets[0];
        EXPECT_EQ(t.name, c.name);
        EXPECT_EQ(t.hot_dir, c.hot);
        EXPECT_EQ(t.include_subdirs, c.include);
        // "Application Unknown" is the last entry of the table, so its number is derived from the
        // size and does not depend on how many programs the fixture sets up.
        EXPECT_EQ(t.application, c.app < 0 ? int(book.apps.size()) - 1 : c.app);
        EXPECT_EQ(t.after_completion, c.after);
        EXPECT_EQ(book.targets[1].name, "Proof");
        EXPECT_EQ(book.targets[1].hot_dir, "hot/proof");
    }
}

// A switch is on only for the exact value TRUE: lower case or a trailing blank leaves it off. A
// blank or "=" may follow the key.
TEST(Preferences, SwitchesAndValues) {
    consoletest::SpoolHome h;
    struct Case {
        std::string file;
        bool login, open_folder;
        std::string search, mail;
    };
    // Values keep their quotes and inner blanks but lose the line end, "\r" included. An address
    // of 400 characters is cut to 255.
    const std::vector<Case> cases = {
        {"", false, false, "", ""},
        {"REQUIRE_LOGIN true\n", false, false, "", ""},
        {"REQUIRE_LOGIN TRUE\n", true, false, "", ""},
        {"REQUIRE_LOGIN TRUE \n", false, false, "", ""}, // a blank after TRUE
        {"OPEN_QUEUE_FOLDER=TRUE\n", false, true, "", ""},
        {"PLATE_SEARCH_APP\n", false, false, "", ""},
        {"PLATE_SEARCH_APP \"/opt/find plate\" -q\r\nSPOOLER_LOGFILE_ADDRESS a@b;c@d\r\n", false,
         false, "\"/opt/find plate\" -q", "a@b;c@d"},
        {"SPOOLER_LOGFILE_ADDRESS " + std::string(400, 'm') + "\n", false, false, "",
         std::string(255, 'm')},
    };
    for (const auto& c : cases) {
        // All cases share one folder, so the file of the case before must go; an empty text then
        // stands for no file at all, which gives the defaults.
        std::filesystem::remove(h.home + "/Preferences.cfg");
        if (!c.file.empty()) WriteFile(h.home + "/Preferences.cfg", c.file);
        const sgui::ConsolePrefs p = sgui::ReadConsolePrefs(h.home);
        EXPECT_EQ(p.require_login, c.login) << c.file;
        EXPECT_EQ(p.open_queue_folder, c.open_folder) << c.file;
        EXPECT_EQ(p.plate_search_app, c.search) << c.file;
        EXPECT_EQ(p.log_mail_address, c.mail) << c.file;
    }
}

} // namespace
