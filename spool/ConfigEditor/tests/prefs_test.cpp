// "Preferences.cfg" and "SPPrefs.cfg".
#include <gtest/gtest.h>

#include "editor_fixture.h"
#include "spool/fields.h"
#include "spoolcfg/files.h"

namespace {

using namespace spoolcfg;

TEST(PreferencesFile, DefaultsAreWrittenInTheFixedLayout) {
    const std::string text = FormatPreferences(SpoolerGlobals{});
    // Searching backwards from position 0 can match only at the very start, so this checks how the
    // text begins.
    EXPECT_EQ(text.rfind("\r\n#    c o n f i g    f i l e   f o r    S  P  O  O  L  E  R   2\r\n"
                         "\r\n\r\n\r\n\r\nSPOOLER_FILE_SETTLE_TIME 15\r\n",
                         0),
              0u);
    EXPECT_NE(text.find("\r\nSPOOLER_MAX_LOGSIZE  1000\r\nSPOOLER_MIN_LOGSIZE  100\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("PLATE_SEARCH_APP"), std::string::npos);
    EXPECT_EQ(text.find("COMMS_SERVER_PORT"), std::string::npos);
    EXPECT_NE(text.find("\r\nHONOUR_SUBDIRS TRUE\r\n"), std::string::npos);
    // A blank line is CR LF CR LF, so two LFs stand side by side only where a CR has been left
    // out.
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "CR LF throughout";

    SpoolerGlobals back;
    // Moves one setting off its default, so that the equal texts below show that parsing brought
    // back 15 and did not just leave the defaults alone.
    back.settleTime = 1;
    ParsePreferences(text, back);
    // Comparing the two formatted texts covers each setting that is written, without naming them
    // one by one.
    EXPECT_EQ(FormatPreferences(back), text);
    EXPECT_EQ(back.ripRow, 0);
}

TEST(PreferencesFile, ValuesAreReadByTheirRules) {
    SpoolerGlobals g;
    // One text mixes values beyond both ends of their ranges, a key in the wrong case and a
    // commented line. 5000 is cut to 1200, and 0 records are raised to 1.
    ParsePreferences("SPOOLER_FILE_SETTLE_TIME 5000\n"
                     "require_login TRUE\n"
                     "SPOOLER_PIM true\n"
                     "SPOOLER_LOGFILE_ADDRESS a@b;  c@d\n"
                     "PLATE_SEARCH_APP /bin/search -x\n"
                     "SPOOLER_MAX_HIST_RECORDS 0\n"
                     "# SPOOLER_DRAW_WHOLE_IMAGES_ONLY TRUE\n"
                     "SPOOLER_JOBNAME_GROUPMASK 1>011.TIF\n"
                     "SPOOLER_JOBNAME_SEPIDMASK 0>100.tif\n",
                     g);
    EXPECT_EQ(g.settleTime, 1200);
    EXPECT_FALSE(g.requireLogin) << "keys are matched in their case";
    EXPECT_TRUE(g.pim) << "TRUE in any case";
    EXPECT_EQ(g.logfileAddress, "a@b;  c@d");
    // The whole value is put in one pair of quotes, the blank and "-x" included.
    EXPECT_EQ(g.plateSearchApp, "\"/bin/search -x\"");
    EXPECT_EQ(g.maxHistRecords, 1);
    EXPECT_FALSE(g.wholeImagesOnly);
    // The row is worked out from the masks and is not a key of its own. This pair belongs to row
    // 1, and the lower-case ".tif" does not prevent the match.
    EXPECT_EQ(g.ripRow, 1);

    // Parses into the same settings again. The new group mask fits no known row, and -1 must
    // replace the 1 found before.
    ParsePreferences("SPOOLER_JOBNAME_GROUPMASK 1>0X1.TIF\n", g);
    EXPECT_EQ(g.ripRow, -1) << "hand-made masks";
}

// Blanks before the key are skipped; an empty plate search application stays
// empty and is not written back as a program of "".
TEST(PreferencesFile, LeadingBlanksAndAnEmptySearchApplication) {
    struct Case {
        const char* text;
        bool requireLogin;
        const char* plateSearchApp;
    } cases[] = {
        {"  REQUIRE_LOGIN TRUE\n", true, ""}, {" REQUIRE_LOGIN   TRUE\n", true, ""},
        {"REQUIRE_LOGIN TRUE\n", true, ""},   {"PLATE_SEARCH_APP\n", false, ""},
        {"PLATE_SEARCH_APP   \n", false, ""}, {"   PLATE_SEARCH_APP /bin/s\n", false, "\"/bin/s\""},
    };
    for (const auto& k : cases) {
        SpoolerGlobals g;
        ParsePreferences(k.text, g);
        EXPECT_EQ(g.requireLogin, k.requireLogin) << k.text;
        EXPECT_EQ(g.plateSearchApp, k.plateSearchApp) << k.text;
        // A key that was not recognised would be kept among the other lines, so an empty list
        // shows that these were read as settings in spite of blanks or a missing value.
        EXPECT_TRUE(g.otherLines.empty()) << k.text;
    }
    SpoolerGlobals g;
    ParsePreferences("PLATE_SEARCH_APP\n", g);
    EXPECT_EQ(FormatPreferences(g).find("PLATE_SEARCH_APP"), std::string::npos);
}

// A number field that does not begin with a number leaves its setting as
// it was before the line; the range rules still apply.
TEST(PreferencesFile, ANumberThatDoesNotParseKeepsTheSetting) {
    struct Case {
        const char* line;
        // A pointer to member lets one loop set and check a different setting in each case.
        int SpoolerGlobals::*field;
        int before, after;
    } cases[] = {
        {"SPOOLER_FILE_SETTLE_TIME abc", &SpoolerGlobals::settleTime, 15, 15},
        {"SPOOLER_FILE_SETTLE_TIME", &SpoolerGlobals::settleTime, 5000, 1200},
        {"SPOOLER_FILE_SETTLE_TIME 7x", &SpoolerGlobals::settleTime, 15, 7},
        {"SPOOLER_MAX_HIST_RECORDS none", &SpoolerGlobals::maxHistRecords, 5000, 5000},
        {"SPOOLER_TRUNC_HIST_EVERY -", &SpoolerGlobals::truncHistEvery, 7200, 7200},
        {"SPOOLER_MAX_LOGSIZE x", &SpoolerGlobals::maxLogSize, 1000, 1000},
        {"SPOOLER_MIN_LOGSIZE x", &SpoolerGlobals::minLogSize, 100, 100},
    };
    for (const auto& k : cases) {
        SpoolerGlobals g;
        // Puts the old value in place before parsing. In the second case 5000 survives the missing
        // number but is then cut to 1200, so the range check runs even when no number was read.
        g.*k.field = k.before;
        ParsePreferences(std::string(k.line) + "\r\n", g);
        EXPECT_EQ(g.*k.field, k.after) << k.line;
    }
}

TEST(PreferencesFile, LogSizesKeepTheirOrder) {
    SpoolerGlobals g;
    // The limits are compared when the maximum is read and not when the minimum is, so the order
    // of the lines matters: a minimum of 80 after a maximum of 50 stays.
    ParsePreferences("SPOOLER_MAX_LOGSIZE 50\nSPOOLER_MIN_LOGSIZE 80\n", g);
    EXPECT_EQ(g.maxLogSize, 50);
    EXPECT_EQ(g.minLogSize, 80) << "as read; the dialog's check keeps them apart";
    // With the maximum last, the minimum is pulled to one below it: 50 - 1 = 49.
    ParsePreferences("SPOOLER_MIN_LOGSIZE 80\nSPOOLER_MAX_LOGSIZE 50\n", g);
    EXPECT_EQ(g.minLogSize, 49);
}

TEST(PreferencesFile, ThePortKeepsItsForm) {
    // 0x1F90 is 8080, so both lines mean the same port. Each must still be written back in the
    // form in which it was read.
    for (const char* line : {"COMMS_SERVER_PORT 0x1F90", "COMMS_SERVER_PORT 8080"}) {
        SpoolerGlobals g;
        ParsePreferences(std::string(line) + "\r\n", g);
        EXPECT_NE(FormatPreferences(g).find(std::string("\r\n") + line + "\r\n"), std::string::npos)
            << line;
    }
    // Only a lower-case "0x" marks a hexadecimal port; "0X1F" reads as a
    // decimal number, which stops at the X.
    {
        SpoolerGlobals g;
        ParsePreferences("COMMS_SERVER_PORT 0X1F\r\n", g);
        EXPECT_EQ(g.commsPort, 0);
        EXPECT_FALSE(g.commsPortHex);
    }
    SpoolerGlobals g;
    // The 5 must not outlive the parse: the port is reset when the text has no line for it.
    g.commsPort = 5;
    ParsePreferences("SPOOLER_PIM FALSE\n", g);
    EXPECT_EQ(g.commsPort, -1) << "a file without the key has no port";
}

class SpreaderFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Two outputs and one input queue fix the numbers used below. In an OUTPUT_QUEUE line the
        // outputs count on after the input queues, so here 1 and 2 are valid and mean places 0 and
        // 1.
        tables.outputs.resize(2);
        tables.spreaders.resize(1);
        tables.spreaders[0].name = "In";
    }
    // Returns the debug level read from the text. Notes gather in the fixture, while range errors
    // show up as boxes.
    int Parse(const std::string& text) {
        return ParseSpreaderPrefs(text, tables, "Editor", &notes);
    }
    QueueTables tables;
    ReadNotes notes;
    editor_test::Boxes boxes;
};

TEST_F(SpreaderFile, ReadsWhatItWrites) {
    SpreaderRules& r = tables.spreaders[0].rules;
    // The values go by the order in which the rules are declared, so a member inserted among them
    // would shift these numbers.
    r = {2, 1, 3, 77, 600, 12, 3, 0};
    tables.spreaders[0].members[1] = true;
    const std::string text = FormatSpreaderPrefs(tables, 4);
    EXPECT_NE(text.find("\r\nINPUT_QUEUE 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nFILE_GROUP_ID_RULE *C*\r\n"), std::string::npos);
    // The member at place 1 is written as 2, its place plus the one input queue.
    EXPECT_NE(text.find("\r\nOUTPUT_QUEUE 2\r\n\r\nDEBUG_LEVEL 4\r\n"), std::string::npos);

    // The copy keeps the queues and their names, which parsing needs for matching. Rules and
    // members are cleared, so they can come back only from the text.
    QueueTables copy = tables;
    copy.spreaders[0].rules = {};
    copy.spreaders[0].members = {};
    EXPECT_EQ(ParseSpreaderPrefs(text, copy, "Editor"), 4);
    EXPECT_EQ(FormatSpreaderPrefs(copy, 4), text);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(SpreaderFile, ValuesOutOfRangeAreResetWithABox) {
    // With two outputs, INPUT_QUEUE 2 is the older numbering of the first input queue: 2 - 2 =
    // place 0.
    Parse("INPUT_QUEUE 2\nTIME_PRIORITY_VALUE 0\nFILE_GROUP_PURGE_MINUTES 2000\n"
          "job_reassignment_rule all\nMINIMUM_COPIES_SPLIT_SIZE -1\n");
    const SpreaderRules& r = tables.spreaders[0].rules;
    EXPECT_EQ(r.timePriority, 1);
    // 1439 is one minute short of a day of 24 * 60 = 1440 minutes.
    EXPECT_EQ(r.purgeMinutes, 1439);
    EXPECT_EQ(r.reassignRule, 2) << "rule lines in any case";
    EXPECT_EQ(r.minCopiesSplit, 0) << "-1 is no number";
    // Two boxes for the two values out of range. The -1 for the copies is treated as no number and
    // raises no box.
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[0], "Found an inconsistency in the configuration files for the load "
                              "balanced input queue \"In\".  The token TIME_PRIORITY_VALUE is set "
                              "below the minimum. Resetting from 0 to 1.");
    EXPECT_NE(boxes.texts[1].find("above the maximum. Resetting from 2000 to 1439."),
              std::string::npos);
}

TEST_F(SpreaderFile, QueuesThatDoNotExistAreIgnored) {
    // The 9 comes before any INPUT_QUEUE, and the 8 follows one that names no queue, so neither
    // may reach the queue chosen later by INPUT_QUEUE 2.
    Parse("TIME_PRIORITY_VALUE 9\nINPUT_QUEUE 7\nTIME_PRIORITY_VALUE 8\nINPUT_QUEUE 2\n"
          "OUTPUT_QUEUE 0\nOUTPUT_QUEUE 3\nOUTPUT_QUEUE 2\n");
    EXPECT_EQ(tables.spreaders[0].rules.timePriority, 50);
    EXPECT_FALSE(tables.spreaders[0].members[0]);
    EXPECT_TRUE(tables.spreaders[0].members[1]);
    // The box shows the place and not the number in the file: with one input queue, OUTPUT_QUEUE 0
    // gives -1 and OUTPUT_QUEUE 3 gives 2.
    EXPECT_TRUE(boxes.Saw("The queue \"-1\" does not exist."));
    EXPECT_TRUE(boxes.Saw("The queue \"2\" does not exist."));
    // The 8 gets no note of its own, because the note on INPUT_QUEUE 7 already covers the settings
    // after it.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "line 1: TIME_PRIORITY_VALUE stands before the INPUT_QUEUE line of its "
                        "group and applies to no queue; it is ignored");
    EXPECT_EQ(notes[1], "INPUT_QUEUE 7 names no Spreader input queue; its settings are ignored");
}

// A QUEUE_GROUP line ends the queue before it: the keys of the new group
// that stand before its INPUT_QUEUE apply to no queue and are noted, and the
// previous queue keeps what its own lines set.
TEST(SpreaderFileGroups, KeysAfterANewGroupLineLeaveThePreviousQueueAlone) {
    QueueTables tables;
    tables.outputs.resize(2);
    tables.spreaders.resize(2);
    tables.spreaders[0].name = "InA";
    tables.spreaders[1].name = "InB";
    ReadNotes notes;
    editor_test::Boxes boxes;
    // With two input queues, OUTPUT_QUEUE 2 means output place 0 and 3 means place 1. Both exist,
    // so the 3 is turned down for its position in the group and not for its number.
    ParseSpreaderPrefs("QUEUE_GROUP 0\nINPUT_QUEUE 0\nTIME_PRIORITY_VALUE 11\nOUTPUT_QUEUE 2\n"
                       "QUEUE_GROUP 1\nTIME_PRIORITY_VALUE 99\nOUTPUT_QUEUE 3\n"
                       "FILE_GROUP_RULE ANY_DEVICE\nQUEUE_PRIORITY 4\nINPUT_QUEUE 1\n"
                       "MINIMUM_COPIES_SPLIT_SIZE 6\n",
                       tables, "Editor", &notes);
    const SpreaderQueue& a = tables.spreaders[0];
    const SpreaderQueue& b = tables.spreaders[1];
    EXPECT_EQ(a.rules.timePriority, 11);
    EXPECT_EQ(a.rules.groupOutputRule, 0);
    EXPECT_TRUE(a.members[0]);
    EXPECT_FALSE(a.members[1]);
    EXPECT_TRUE(a.otherLines.empty());
    // The 99 is not held back for the group's own queue either, which keeps its default of 50.
    EXPECT_EQ(b.rules.timePriority, 50);
    EXPECT_EQ(b.rules.groupOutputRule, 0);
    EXPECT_EQ(b.rules.minCopiesSplit, 6);
    EXPECT_FALSE(b.members[1]);
    ASSERT_EQ(b.otherLines.size(), 1u) << "an unknown key waits for its group's INPUT_QUEUE";
    EXPECT_EQ(b.otherLines[0].text, "QUEUE_PRIORITY 4");
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].rfind("line 6: TIME_PRIORITY_VALUE stands before", 0), 0u) << notes[0];
    EXPECT_EQ(notes[1].rfind("line 7: OUTPUT_QUEUE stands before", 0), 0u) << notes[1];
    EXPECT_EQ(notes[2].rfind("line 8: FILE_GROUP_RULE stands before", 0), 0u) << notes[2];
    EXPECT_TRUE(boxes.texts.empty());
}

// INPUT_QUEUE holds the input queue's own number in "Queues.cfg"; files that
// numbered it after the output queues still load.
TEST(SpreaderFileLayout, InputQueueNumbersOfBothForms) {
    struct Case {
        // The own number is the place itself if below the count of input queues. The older form is
        // the number less the count of outputs: 4 with three outputs gives 1. The group is needed
        // only where both readings name a queue, as 1 does with two inputs and one output.
        int number, group, spreaders, outputs, expected;
    } cases[] = {
        {0, 0, 1, 2, 0},   // own number
        {2, 0, 1, 2, 0},   // older form: two outputs plus place 0
        {1, 1, 2, 3, 1},   // own number of the second input queue
        {4, 1, 2, 3, 1},   // its older form
        {1, 0, 2, 1, 0},   // both forms name a queue: the group says place 0
        {1, 1, 2, 1, 1},   // ... or place 1
        {1, 7, 2, 1, 1},   // a group that says neither: the own number
        {5, 0, 2, 2, -1},  // neither
        {-1, 0, 2, 2, -1}, // no number
    };
    for (const Case& c : cases)
        EXPECT_EQ(spoolcfg::SpreaderInputIndex(c.number, c.group, c.spreaders, c.outputs),
                  c.expected)
            << c.number << " group " << c.group;

    // Two input queues over three outputs, written in the older form and
    // read back into the right queues.
    QueueTables tables;
    tables.outputs.resize(3);
    tables.spreaders.resize(2);
    tables.spreaders[0].name = "InA";
    tables.spreaders[1].name = "InB";
    editor_test::Boxes boxes;
    // Inputs 3 and 4 are places 0 and 1 after the three outputs. Outputs 2 and 4 are places 0 and
    // 2 after the two inputs.
    ParseSpreaderPrefs("QUEUE_GROUP 0\nINPUT_QUEUE 3\nTIME_PRIORITY_VALUE 11\nOUTPUT_QUEUE 2\n"
                       "QUEUE_GROUP 1\nINPUT_QUEUE 4\nTIME_PRIORITY_VALUE 22\nOUTPUT_QUEUE 4\n",
                       tables, "Editor");
    EXPECT_EQ(tables.spreaders[0].rules.timePriority, 11);
    EXPECT_TRUE(tables.spreaders[0].members[0]);
    EXPECT_EQ(tables.spreaders[1].rules.timePriority, 22);
    EXPECT_TRUE(tables.spreaders[1].members[2]);
    // Writing uses the queue's own number, so a file read in the older form is changed over when
    // it is saved.
    const std::string text = FormatSpreaderPrefs(tables, 0);
    EXPECT_NE(text.find("QUEUE_GROUP 0\r\nINPUT_QUEUE 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("QUEUE_GROUP 1\r\nINPUT_QUEUE 1\r\n"), std::string::npos) << text;
    EXPECT_TRUE(boxes.texts.empty());
}

TEST(SpreaderFileLayout, OneInputQueueOverTwoOutputQueues) {
    QueueTables tables;
    tables.outputs.resize(2);
    tables.spreaders.resize(1);
    tables.spreaders[0].name = "Input";
    tables.spreaders[0].members[0] = tables.spreaders[0].members[1] = true;
    // Compares the whole text and not parts of it, so any change of layout, order or blank lines
    // shows up here.
    EXPECT_EQ(FormatSpreaderPrefs(tables, 0), editor_test::kSpreaderTemplate);
    const auto lines = spool::SplitLines(editor_test::kSpreaderTemplate);
    EXPECT_EQ(lines.size(), 16u);
}

} // namespace
