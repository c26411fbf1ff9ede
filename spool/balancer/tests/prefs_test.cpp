// SPPrefs.cfg into the world model, and Queues.cfg into the queue table.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "balancer_fixture.h"
#include "platform/notify.h"

using namespace spreader;

namespace {

class PrefsTest : public BalancerTest {
protected:
    // Runs `reads` on an empty world with a fresh log, then checks that the
    // log holds `logged` ("": that nothing was logged).
    void ExpectLogged(const std::function<void()>& reads, const char* logged) {
        SPDestroyWorldModel();
        SPCloseLogFile();
        std::filesystem::remove(home_ + "/SPLogfile.log");
        SPOpenLogFile();
        reads();
        SPCloseLogFile();
        const std::string log = ReadHomeFile("SPLogfile.log");
        if (*logged) {
            EXPECT_NE(log.find(logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
};

TEST_F(PrefsTest, GroupKeysSetTheWorld) {
    WriteHomeFile("SPPrefs.cfg", "# groups\n"
                                 "DEBUG_LEVEL 3\n"
                                 "QUEUE_GROUP 4\n"
                                 "QUEUE_GROUP_ENABLED 1\n"
                                 "INPUT_QUEUE 7\n"
                                 "OUTPUT_QUEUE 8\n"
                                 "QUEUE_PRIORITY 5\n"
                                 "OUTPUT_QUEUE 9\n"
                                 "FILE_GROUP_ID_RULE same.*\n"
                                 "FILE_GROUP_RULE NONE\n"
                                 "JOB_REASSIGNMENT_RULE NOSPLIT\n"
                                 "TIME_PRIORITY_VALUE 30\n"
                                 "FILE_GROUP_PURGE_MINUTES 45\n"
                                 "MINIMUM_COPIES_SPLIT_SIZE 3\n"
                                 "\r\n"
                                 "QUEUE_GROUP 5\n"
                                 "QUEUE_GROUP_ENABLED 2\n"
                                 "FILE_GROUP_RULE ANY_DEVICE\n"
                                 "JOB_REASSIGNMENT_RULE all\n");
    ASSERT_EQ(SPReadPrefs(), 0);
    EXPECT_EQ(SPGetDebugLevel(), 3);
    EXPECT_EQ(SPGetQGroupStatus(4), 0);
    EXPECT_EQ(SPGetQGroupInputQ(4)->ID, 7);
    EXPECT_EQ(SPGetQGroupOutputQs(4)->ID, 8);
    EXPECT_EQ(SPGetQGroupOutputQs(4)->QPriority, 5);
    EXPECT_EQ(SPGetQGroupOutputQs(4)->pNextQ->ID, 9);
    EXPECT_STREQ(SPGetQGroupJobGroupIDRule(4), "same.*");
    EXPECT_EQ(SPGetQGroupJobGroupRule(4), -1);
    EXPECT_EQ(SPGetQGroupReassignmentRule(4), 3);
    EXPECT_EQ(SPGetQGroupTimePriority(4), 30);
    EXPECT_EQ(SPGetQGroupPurgeMinutes(4), 45);
    EXPECT_EQ(SPGetQGroupMinCopiesSplit(4), 3);
    EXPECT_EQ(SPGetQGroupStatus(5), 4);
    EXPECT_EQ(SPGetQGroupJobGroupRule(5), 2);
    EXPECT_EQ(SPGetQGroupReassignmentRule(5), -1); // words are case-sensitive
    EXPECT_EQ(SPGetNumQGroups(), 2);
}

TEST_F(PrefsTest, ReadingStopsOrFails) {
    struct Case {
        const char* name;
        const char* text;
        int32_t result;
        int32_t groups;
    } cases[] = {
        {"shared input queue", "QUEUE_GROUP 1\nINPUT_QUEUE 3\nQUEUE_GROUP 2\nINPUT_QUEUE 3\n",
         SP_ERR_QUEUE_EXISTS, 2},
        {"line of blanks ends the reading", "QUEUE_GROUP 1\n   \nQUEUE_GROUP 2\n", 0, 1},
        {"priority before any queue line", "QUEUE_GROUP 1\nQUEUE_PRIORITY 5\nQUEUE_GROUP 2\n",
         SP_ERR_NO_QUEUE, 1},
        {"comment and empty lines skipped", "#x\n\nQUEUE_GROUP 1\n\r\nQUEUE_GROUP 2\n", 0, 2},
        // Mended: groups outside 0..99 and keys before any group touch nothing.
        {"group out of range", "QUEUE_GROUP 100\nINPUT_QUEUE 3\nQUEUE_GROUP -2\n", 0, 0},
        {"key before the first group", "INPUT_QUEUE 3\nOUTPUT_QUEUE 4\nQUEUE_GROUP 1\n", 0, 1},
        {"queue outside the table", "QUEUE_GROUP 1\nINPUT_QUEUE 500\nOUTPUT_QUEUE -4\n", 0, 1},
    };
    for (const Case& c : cases) {
        SPDestroyWorldModel();
        WriteHomeFile("SPPrefs.cfg", c.text);
        EXPECT_EQ(SPReadPrefs(), c.result) << c.name;
        EXPECT_EQ(SPGetNumQGroups(), c.groups) << c.name;
        EXPECT_EQ(SPGetQueue(500), nullptr) << c.name;
    }
    SPDestroyWorldModel();
    WriteHomeFile("SPPrefs.cfg", "QUEUE_GROUP 1\nINPUT_QUEUE 500\nOUTPUT_QUEUE 4\n");
    ASSERT_EQ(SPReadPrefs(), 0);
    EXPECT_EQ(SPGetQGroupInputQ(1), nullptr);
    EXPECT_EQ(SPGetQGroupOutputQs(1)->ID, 4);
}

TEST_F(PrefsTest, RepeatedLinesReplaceWhatTheyOwn) {
    // A group named twice is set up anew, and a second input queue replaces
    // the first; the records they held are released (the sanitizer's leak
    // check sees any that are not).
    WriteHomeFile("SPPrefs.cfg", "QUEUE_GROUP 1\nINPUT_QUEUE 3\nINPUT_QUEUE 4\nOUTPUT_QUEUE 5\n"
                                 "QUEUE_GROUP 2\nOUTPUT_QUEUE 6\nQUEUE_GROUP 2\nOUTPUT_QUEUE 7\n");
    ASSERT_EQ(SPReadPrefs(), 0);
    EXPECT_EQ(SPGetQGroupInputQ(1)->ID, 4);
    EXPECT_EQ(SPGetQueue(3), nullptr);
    EXPECT_EQ(SPGetQGroupOutputQs(2)->ID, 7);
    EXPECT_EQ(SPGetQGroupOutputQs(2)->pNextQ, nullptr);
    EXPECT_EQ(SPGetQueue(6), nullptr);
}

TEST_F(PrefsTest, MissingFileIsAnError) {
    EXPECT_EQ(SPReadPrefs(), SP_ERR_PREFS_OPEN);
    unsetenv("PLATE_SPOOL_HOME");
    // Without a spool home the world just stays empty (when the program's
    // folder is not named "System").
    EXPECT_EQ(SPReadPrefs(), 0);
}

TEST_F(PrefsTest, QueueTableReadsFourFieldsPerLine) {
    WriteHomeFile("Applications.cfg", "\"App One\"::x\r\nTwo::y\r\n");
    WriteHomeFile("Queues.cfg", "Input::1::/q/in::101::more::fields\r\n"
                                "Out:A::2::/q/a::notanumber::x\r\n"
                                "Out B::3::/q/b::101\r\n"
                                "\r\n");
    ASSERT_EQ(InitialliseQ(), 1);
    EXPECT_EQ(SPQueueRecordCount(), 3);
    EXPECT_STREQ(SPQueueTable()[0].Name, "Input");
    EXPECT_STREQ(SPQueueTable()[1].Name, "Out:A");
    EXPECT_EQ(SPQueueTable()[1].Field3, 0);
    EXPECT_STREQ(SPQueueTable()[2].Field2, "3");
    EXPECT_STREQ(SPQueueTable()[3].Name, "End Of List");
    EXPECT_EQ(SPQueueRecord(3), nullptr);
}

// Whatever SPPrefs.cfg holds, the reading goes on to its end: a value that
// is no number reads as 0, a line that is no key is passed over, a file with
// nothing to apply leaves the world without groups, and a last line without
// its end is applied as far as it goes.
TEST_F(PrefsTest, EveryLineIsReadAsFarAsItGoes) {
    struct Case {
        const char* name;
        std::string text;
        int32_t groups;
        int32_t status;   // of group 1 when there is one
        int32_t output;   // the first output queue of group 1, -1 for none
        int32_t minPages; // of group 1
    } cases[] = {
        {"empty file", "", 0, 0, -1, 0},
        {"comments only", "# nothing yet\n#\n", 0, 0, -1, 0},
        {"no line that is a key", std::string("\x89PNG\r\n\x1a\n\0\0\x0dIHDR\n", 15), 0, 0, -1, 0},
        {"enabled by a word", "QUEUE_GROUP 1\nQUEUE_GROUP_ENABLED yes\n", 1, 4, -1, 0},
        {"enabled by a number and more", "QUEUE_GROUP 1\nQUEUE_GROUP_ENABLED 1st\n", 1, 0, -1, 0},
        {"output queue without a number", "QUEUE_GROUP 1\nOUTPUT_QUEUE x\n", 1, -1, 0, 0},
        {"garbage within a group", "QUEUE_GROUP 1\n\x01\xfe\x7f garbage\nOUTPUT_QUEUE 4\n", 1, -1,
         4, 0},
        {"last line cut inside its key", "QUEUE_GROUP 1\nOUTPUT_QUEUE 4\nOUTPUT_QU", 1, -1, 4, 0},
        {"last line cut inside its value",
         "QUEUE_GROUP 1\nOUTPUT_QUEUE 4\nMINIMUM_PAGES_SPLIT_SIZE 1", 1, -1, 4, 1},
        {"key without a value", "QUEUE_GROUP 1\nMINIMUM_PAGES_SPLIT_SIZE\nOUTPUT_QUEUE 4\n", 1, -1,
         4, 0},
        {"lines ended CR LF", "QUEUE_GROUP 1\r\nQUEUE_GROUP_ENABLED 1\r\nOUTPUT_QUEUE 4\r\n", 1, 0,
         4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SPDestroyWorldModel();
        WriteHomeFile("SPPrefs.cfg", c.text);
        ASSERT_EQ(SPReadPrefs(), 0);
        EXPECT_EQ(SPGetNumQGroups(), c.groups);
        if (c.groups == 0) continue;
        EXPECT_EQ(SPGetQGroupStatus(1), c.status);
        const SPQueue* out = SPGetQGroupOutputQs(1);
        EXPECT_EQ(out ? out->ID : -1, c.output);
        EXPECT_EQ(SPGetQGroupMinPagesSplit(1), c.minPages);
    }
    SPDestroyWorldModel();
}

// Queues.cfg gives the table up to its first line with an empty field among
// the first four; a queue of SPPrefs.cfg beyond the table is logged, and the
// table is still set up.
TEST_F(PrefsTest, QueueTableEndsAtAShortLine) {
    WriteHomeFile("Applications.cfg", "\"/bin/true\"::P::N\r\n");
    struct Case {
        const char* name;
        const char* prefs;
        std::string queues;
        int32_t records;
        const char* logged;
    } cases[] = {
        {"all queues there", "QUEUE_GROUP 0\nINPUT_QUEUE 0\nOUTPUT_QUEUE 1\nOUTPUT_QUEUE 2\n",
         "In::0::/in::201\r\nA::0::/a::202\r\nB::0::/b::202\r\n", 3, ""},
        {"a queue line cut short", "QUEUE_GROUP 0\nINPUT_QUEUE 0\nOUTPUT_QUEUE 1\n",
         "In::0::/in::201\r\nA::0::/a::202\r\nB::0", 2, ""},
        {"a short line in the middle", "QUEUE_GROUP 0\nINPUT_QUEUE 0\nOUTPUT_QUEUE 1\n",
         "In::0::/in::201\r\nA::0::/a::202\r\nB::0\r\nC::0::/c::202\r\n", 2, ""},
        {"an output queue beyond the file",
         "QUEUE_GROUP 0\nINPUT_QUEUE 0\nOUTPUT_QUEUE 1\nOUTPUT_QUEUE 2\n",
         "In::0::/in::201\r\nA::0::/a::202\r\n", 2,
         "SPPrefs.cfg line 4: OUTPUT_QUEUE 2 names no queue of Queues.cfg, which holds 2 queue(s)"},
        {"an empty queue file", "QUEUE_GROUP 0\nINPUT_QUEUE 0\n", "", 0,
         "SPPrefs.cfg line 2: INPUT_QUEUE 0 names no queue of Queues.cfg, which holds 0 queue(s)"},
        {"garbage queue file", "QUEUE_GROUP 0\n", "\x01\x02garbage\nmore\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteHomeFile("SPPrefs.cfg", c.prefs);
        WriteHomeFile("Queues.cfg", c.queues);
        ExpectLogged(
            [&] {
                EXPECT_EQ(SPReadPrefs(), 0);
                EXPECT_EQ(InitialliseQ(), 1);
                EXPECT_EQ(SPQueueRecordCount(), c.records);
                EXPECT_STREQ(SPQueueTable()[c.records].Name, "End Of List");
            },
            c.logged);
    }
    SPDestroyWorldModel();
}

// An input queue that is already a group's queue is refused with its code
// and no line of its own in the log.
TEST_F(PrefsTest, SharedInputQueueIsRefused) {
    WriteHomeFile("Queues.cfg", "In::0::/in::201\r\nPlateA::0::/a::202\r\nPlateB::0::/b::202\r\n");
    WriteHomeFile("SPPrefs.cfg", "QUEUE_GROUP 0\nINPUT_QUEUE 2\nOUTPUT_QUEUE 1\nOUTPUT_QUEUE 2\n");
    ExpectLogged([] { EXPECT_EQ(SPReadPrefs(), SP_ERR_QUEUE_EXISTS); }, "");
    SPDestroyWorldModel();
}

TEST_F(PrefsTest, QueueTableHoldsAtMost199Records) {
    MakeQueueTable(300);
    EXPECT_EQ(SPQueueRecordCount(), 199);
    EXPECT_STREQ(SPQueueTable()[199].Name, "End Of List");
}

// Application names of Applications.cfg lines: quotes, the space-tab end
// and number lists.
TEST_F(PrefsTest, ApplicationNamesFollowTheirLineRules) {
    struct Case {
        const char* line;
        int32_t read;
        const char* name;
    } cases[] = {
        {"\"App One\"::x\r\n", 1, "App One"},
        {"\"Tab \tinside\" quoted::x\r\n", 1, "Tab \tinside"},
        {"\"No closing quote::x\r\n", 1, "No closing quote"},
        {"\"\"::x\r\n", 1, ""},
        {"Plain name \tcomment::x\r\n", 1, "Plain name"},
        {"Tab\tonly::x\r\n", 1, "Tab\tonly"},
        {"Two::y\r\n", 1, "Two"},
        {"Last", 1, "Last"},
        {"::x\r\n", 0, ""},
        {"", 0, ""},
        {"3,,4::x\r\n", 1, "app group"},
        {"12,,7,,300::x\r\n", 1, "app group"},
        {"\"12,,7\"::x\r\n", 1, "app group"},
        {"3::x\r\n", 1, "3"},
        {"3,,::x\r\n", 1, "3,,"},
        {"3,4::x\r\n", 1, "3,4"},
        {"3,,a::x\r\n", 1, "3,,a"},
        {"3,,,4::x\r\n", 1, "3,,,4"},
    };
    for (const Case& c : cases) {
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fputs(c.line, file);
        std::rewind(file);
        char name[261] = "unset";
        EXPECT_EQ(SPReadAppName(file, name, sizeof name), c.read) << c.line;
        SPMarkAppGroup(name, sizeof name);
        EXPECT_STREQ(name, c.name) << c.line;
        std::fclose(file);
    }
}

// The entry heap grows with the engine's queues: an entry far past its
// first size is still taken, and released entries are taken again.
TEST_F(PrefsTest, TheEntryHeapGrowsAsEntriesAreAdded) {
    const int32_t count = (1 << 18) + 2;
    int32_t last = SP_NO_ENTRY;
    for (int32_t i = 0; i < count; ++i) {
        last = SPAllocEntry();
        ASSERT_NE(last, SP_NO_ENTRY) << i;
    }
    EXPECT_EQ(SPEntriesInUse(), count);
    ASSERT_NE(SPEntryAt(last), nullptr);
    ASSERT_TRUE(SPReleaseEntry(last));
    EXPECT_EQ(SPAllocEntry(), last);
    SPResetEntryArena();
    EXPECT_EQ(SPEntriesInUse(), 0);
}

// The entry heap is created before the set-up reads anything; when its
// room cannot be had the set-up stops with a box. Once created it stays.
TEST_F(PrefsTest, AnEntryHeapThatCannotBeCreatedStopsTheSetUp) {
    WriteHomeFile("Applications.cfg", "A\r\n");
    WriteHomeFile("Queues.cfg", "Q0::2::/spool/q0::101::x\r\n");
    struct Shown {
        std::string text, caption;
        unsigned flags;
    };
    std::vector<Shown> shown;
    plat::set_message_box_handler(
        [&shown](const std::string& text, const std::string& caption, unsigned flags) {
            shown.push_back({text, caption, flags});
            return plat::kIdOk;
        });
    MakeQueueTable(3);
    SPSetEntryHeapBytes(SIZE_MAX);
    EXPECT_EQ(InitialliseQ(), 0);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Could not create heap for Q items");
    EXPECT_EQ(shown[0].caption, "Engine");
    EXPECT_EQ(shown[0].flags, unsigned(plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal |
                                       plat::kMbSetForeground));
    EXPECT_EQ(SPQueueRecordCount(), 3); // the table was not touched

    SPSetEntryHeapBytes(3376000);
    EXPECT_EQ(InitialliseQ(), 1);
    EXPECT_EQ(SPQueueRecordCount(), 1);
    SPSetEntryHeapBytes(SIZE_MAX);
    EXPECT_EQ(InitialliseQ(), 1);
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(PrefsTest, MissingFilesAreReportedInBoxes) {
    EXPECT_EQ(InitialliseQ(), 0);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].find("Could not open the Spooler Apps File"), std::string::npos);
    WriteHomeFile("Applications.cfg", "A\r\n");
    EXPECT_EQ(InitialliseQ(), 0);
    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_NE(boxes_[1].find("Could not open the Spooler Lookup File"), std::string::npos);
}

} // namespace
