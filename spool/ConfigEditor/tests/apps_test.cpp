// The applications file, the process table and its renumbering.
#include <gtest/gtest.h>

#include "editor_fixture.h"
#include "spoolcfg/dataset.h"
#include "spoolcfg/files.h"

namespace {

using namespace spoolcfg;

// Takes the queues by value, so a test using this helper sees the tables and notes but not what
// ParseApps does to the queues, its result or the problem record. Tests that need those call
// ParseApps directly.
AppTables Parse(const std::string& text, std::vector<OutputQueue> outputs = {},
                ReadNotes* notes = nullptr) {
    AppTables tables;
    LoadProblem problem;
    ParseApps(text, tables, outputs, problem, notes);
    return tables;
}

TEST(ApplicationsFile, ShortLinesTakeTheDefaults) {
    std::vector<OutputQueue> outputs(2);
    outputs[0].appNumber = 0;
    outputs[1].appNumber = 1;
    const AppTables t = Parse("\"/bin/job.BAT\"::a::X\r\n/bin/tool.exe::P::H", outputs);
    // Both lines stop after three fields. The expected values cover the missing fields and also
    // the letters: the lower case "a" reads as run mode 1 and the unknown priority "X" becomes
    // 'N'.
    ASSERT_TRUE(t.apps[0].used && t.apps[1].used);
    EXPECT_EQ(t.apps[0].oldMessages, 2);
    EXPECT_EQ(t.apps[0].showWindow, 6);
    EXPECT_EQ(t.apps[0].runMode, 1);
    EXPECT_EQ(t.apps[0].priority, 'N');
    EXPECT_EQ(t.apps[1].showWindow, 0);
    EXPECT_EQ(t.apps[1].priority, 'H');
}

// An empty line ends the read, as it ends the console's, so that both
// programs number the entries alike; lines with text after it are reported
// as not read.
TEST(ApplicationsFile, AnEmptyLineEndsTheRead) {
    // line is the number, from 1, of the empty line that ended the read, and 0 when nothing was
    // lost. notRead counts only later lines with text: in the last case two empty lines precede
    // /b, yet the count is 1. Empty lines at the very end still make a complete read.
    struct Case {
        const char* text;
        int entries;
        bool complete;
        int line, notRead;
    } cases[] = {
        {"/a::P::N\r\n/b::P::N\r\n", 2, true, 0, 0},
        {"/a::P::N\r\n/b::P::N\r\n\r\n", 2, true, 0, 0},
        {"/a::P::N\r\n\r\n/b::P::N\r\n/c::P::N", 1, false, 2, 2},
        {"\n/a::P::N", 0, false, 1, 1},
        {"/a::P::N\n\n\n/b::P::N", 1, false, 2, 1},
    };
    for (const auto& k : cases) {
        AppTables t;
        std::vector<OutputQueue> outputs;
        LoadProblem problem;
        EXPECT_EQ(ParseApps(k.text, t, outputs, problem, nullptr), k.complete) << k.text;
        int entries = 0;
        // A line of the file fills the same index in one of the two tables, either as an
        // application or as a group, so one pass over both counts the entries.
        for (int i = 0; i < kMaxApps; ++i)
            entries += t.apps[i].used || t.groups[i].used;
        EXPECT_EQ(entries, k.entries) << k.text;
        EXPECT_EQ(problem.line, k.line) << k.text;
        EXPECT_EQ(problem.linesNotRead, k.notRead) << k.text;
    }
}

struct SplitCase {
    const char* field;
    const char* path;
    const char* args;
};

class ProgramSplit : public ::testing::TestWithParam<SplitCase> {};

// Without quotes the path may itself contain blanks, so the split cannot simply be at the first
// one.
TEST_P(ProgramSplit, SplitsPathAndArguments) {
    std::string path, args;
    SplitProgram(GetParam().field, path, args);
    EXPECT_EQ(path, GetParam().path);
    EXPECT_EQ(args, GetParam().args);
}

// The first case splits behind ".exe" and not at the blank in the directory name, while a path
// without an extension splits at its blank. Quotes end the path where they close, and an unclosed
// quote takes the rest of the text.
INSTANTIATE_TEST_SUITE_P(Fields, ProgramSplit,
                         ::testing::Values(SplitCase{"/Prog Files/tool.exe -x -y",
                                                     "/Prog Files/tool.exe", "-x -y"},
                                           SplitCase{"  /bin/tool -x", "/bin/tool", "-x"},
                                           SplitCase{"\"/a b/tool\"   -q", "/a b/tool", "-q"},
                                           SplitCase{"/bin/TOOL.EXE", "/bin/TOOL.EXE", ""},
                                           SplitCase{"\"/unclosed", "/unclosed", ""}));

TEST(ApplicationsFile, GroupsNeedTwoToFourMembersInTheTable) {
    ReadNotes notes;
    // Lines count from 0, so the group lines land at 2 and 3. The fourth line lists five members,
    // of which four stay, and its ":0" sets the chain to series. "5" and "0,,250:1" fail as groups
    // and are read as program names instead.
    const AppTables t =
        Parse("/a::P::N\r\n/b::P::N\r\n0,,1::P::N\r\n0,,1,,0,,1,,0:0::A::R\r\n5\r\n0,,250:1::P::N",
              {}, &notes);
    ASSERT_TRUE(t.groups[2].used);
    EXPECT_EQ(t.groups[2].chain, 1) << "no chain flag: parallel";
    ASSERT_TRUE(t.groups[3].used);
    EXPECT_EQ(t.groups[3].count, 4) << "the first four members are kept";
    EXPECT_EQ(t.groups[3].chain, 0);
    EXPECT_EQ(t.groups[3].priority, 'R');
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_TRUE(t.apps[4].used) << "one number is not a group";
    EXPECT_TRUE(t.apps[5].used) << "a member outside the table is not a group";
}

// The first path already ends in its arguments, so "-x" must not be written again; the second path
// lacks "-y", which follows the closing quote. Both applications hold priority 'U' but are written
// with H, the priority of the group they belong to. The last line has no line break.
TEST(ApplicationsFile, WritesArgumentsOnceAndMembersWithTheirGroup) {
    AppTables t;
    t.apps[0] = {true, "/bin/tool -x", "-x", 1, 'U', 1, false, 0, false, false, ""};
    t.apps[1] = {true, "/bin/other", "-y", 0, 'U', 0, true, 6, false, false, ""};
    t.groups[2] = {true, 2, {0, 1}, 1, 'H', 0};
    EXPECT_EQ(FormatApps(t), "\"/bin/tool -x\"::A::H::1::0::0::0::0\r\n"
                             "\"/bin/other\" -y::A::H::0::1::6::0::0\r\n"
                             "0,,1:0::A::H");
}

ProcessList Single(const std::string& path, char priority = 'N', int runMode = 0) {
    ProcessList list;
    list.processes.push_back({path, "", 1, false, false, false, 0, ""});
    list.priority = priority;
    list.runMode = runMode;
    return list;
}

// chain 1 runs the members in parallel and 0 in series; priority and run mode are the same for
// every list made here.
ProcessList Group(std::vector<std::string> paths, int chain) {
    ProcessList list;
    for (const std::string& p : paths)
        list.processes.push_back({p, "", 1, false, false, false, 0, ""});
    list.priority = 'H';
    list.runMode = 1;
    list.chain = chain;
    return list;
}

TEST(AddTargetApps, SharesEqualEntriesAndMatchesGroups) {
    AppTables t;
    const int a = AddTargetApps(t, Single("/a"));
    EXPECT_EQ(AddTargetApps(t, Single("/a")), a);
    EXPECT_NE(AddTargetApps(t, Single("/a", 'H')), a) << "another priority, another entry";

    const int parallel = AddTargetApps(t, Group({"/p", "/q", "/r"}, 1));
    // Parallel members have no order, so the same three paths in another sequence must find the
    // existing group.
    EXPECT_EQ(AddTargetApps(t, Group({"/r", "/p", "/q"}, 1)), parallel);
    const int series = AddTargetApps(t, Group({"/p", "/q"}, 0));
    EXPECT_NE(series, parallel);
    EXPECT_EQ(AddTargetApps(t, Group({"/p", "/q"}, 0)), series);
    EXPECT_NE(AddTargetApps(t, Group({"/q", "/p"}, 0)), series) << "series keeps its order";
    // Members made for a group stand by themselves until a queue runs them.
    EXPECT_EQ(t.apps[t.groups[parallel].members[0]].priority, 'U');
    const int p = t.groups[parallel].members[0];
    // The member still has priority 'U', so a queue that runs the same path takes over that entry
    // and gives it its own priority. An entry with a real priority is not taken over, as the 'N'
    // and 'H' pair above shows.
    EXPECT_EQ(AddTargetApps(t, Single("/p", 'I', 1)), p);
    EXPECT_EQ(t.apps[p].priority, 'I');
}

// Applications and groups are numbered apart: each takes the first free
// entry of its own table.
TEST(AddTargetApps, EachTableGivesItsFirstFreeEntry) {
    AppTables t;
    const int first = AddTargetApps(t, Group({"/p", "/q"}, 1));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(t.groups[0].members[0], 0);
    EXPECT_EQ(t.groups[0].members[1], 1);
    EXPECT_EQ(AddTargetApps(t, Single("/s")), 2);
    // Both members exist already as entries 2 and 0, so no application is added. The group gets 1
    // although application 1 is in use, since the tables are numbered apart.
    EXPECT_EQ(AddTargetApps(t, Group({"/s", "/p"}, 0)), 1);
    t.apps[0].used = false;
    // Moves the group's reference off entry 0, so that the entry just released really has no user
    // left.
    t.groups[0].members[0] = 1;
    EXPECT_EQ(AddTargetApps(t, Single("/t")), 0) << "group 0 in use does not hold entry 0";
}

TEST(AddTargetApps, FullTablesLeaveTheTablesAsTheyWere) {
    AppTables t;
    // Leaves exactly one application entry free, one short of the two new members the next group
    // needs.
    for (int i = 0; i < kMaxApps - 1; ++i)
        ASSERT_EQ(AddTargetApps(t, Single("/p" + std::to_string(i))), i);
    const AppTables before = t;
    EXPECT_EQ(AddTargetApps(t, Group({"/x", "/y"}, 1)), -1);
    // The failed call must not leave a half-made group behind, such as /x occupying the last
    // entry. The "/last" call afterwards proves that the entry is still available.
    for (int i = 0; i < kMaxApps; ++i) {
        EXPECT_EQ(t.apps[i].used, before.apps[i].used) << i;
        EXPECT_EQ(t.groups[i].used, before.groups[i].used) << i;
    }
    EXPECT_EQ(AddTargetApps(t, Single("/last")), kMaxApps - 1);
    EXPECT_EQ(AddTargetApps(t, Single("/more")), -1);
}

class Renumbering : public editor_test::HomeTest {};

// Queue i runs application i. Deleting queue 0 leaves /bin/a without a user, so it leaves the
// file, /bin/b and /bin/c move up to 0 and 1, and the remaining queues must be written with the
// new numbers.
TEST_F(Renumbering, DeletingTheOnlyUserOfAnEntryRenumbersTheFiles) {
    Write("Applications.cfg", "\"/bin/a\"::P::N::1::0::0::0::0\r\n\"/bin/b\"::P::N::1::0::0::0::0"
                              "\r\n\"/bin/c\"::P::N::1::0::0::0::0");
    std::string queues;
    // The loop number goes into the name, the directory and the application field right behind the
    // directory, which is the field checked at the end.
    for (int i = 0; i < 3; ++i)
        queues += "Q" + std::to_string(i) + "::0::" + home + "/q" + std::to_string(i) +
                  "::" + std::to_string(i) + ":: ::-3::4::1::" + home +
                  "/Done::0::1::0::0::5:: :: ::0::0::0::1::1::0::-1::"
                  "300::" +
                  home +
                  "/Timed Out Waiting::0::2:: ::0::0::0::10::0::0:: :: ::0:: ::"
                  "1:: :: ::0\r\n";
    Write("Queues.cfg", queues);
    Write("SPPrefs.cfg", "");
    spoolcfg::DataSet data(home);
    ASSERT_TRUE(data.InitData());
    data.DeleteOutputQueue(0);
    editor_test::Boxes boxes;
    ASSERT_TRUE(data.StoreSetup());
    EXPECT_EQ(Read("Applications.cfg"),
              "\"/bin/b\"::P::N::1::0::0::0::0\r\n\"/bin/c\"::P::N::1::0::0::0::0");
    const std::string written = Read("Queues.cfg");
    EXPECT_EQ(written.find("Q0::"), std::string::npos);
    // The application number follows the directory: Q1 goes from 1 to 0 and Q2 from 2 to 1. A
    // stale number would make a queue run the wrong program.
    EXPECT_NE(written.find("Q1::0::" + home + "/q1::0:: ::"), std::string::npos) << written;
    EXPECT_NE(written.find("Q2::0::" + home + "/q2::1:: ::"), std::string::npos) << written;
}

} // namespace
