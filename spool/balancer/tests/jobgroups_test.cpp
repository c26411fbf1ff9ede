// The job-group database, its file and the jobs lists.
#include "balancer_fixture.h"

#include <filesystem>

using namespace spreader;

namespace {

// Runs on group 0 with input queue 0 and output queues 1 and 2. The "same.*" rule matters beyond
// the comparisons: under it a job added to an output queue is also recorded in the database, which
// several tests rely on.
class JobGroupsTest : public BalancerTest {
protected:
    void SetUp() override {
        BalancerTest::SetUp();
        MakeGroup(0, 0, {1, 2});
        SPSetQGroupJobGroupIDRule(0, "same.*");
    }
    // A slot with JobID -1 is free. The IDs come in slot order, so comparing them checks the order
    // of the records as well.
    std::vector<int32_t> UsedIDs() const {
        std::vector<int32_t> ids;
        for (int32_t s = 0; s < SP_JOB_GROUP_SLOTS; ++s)
            if (SPGetJobGroupSlot(s).JobID != -1) ids.push_back(SPGetJobGroupSlot(s).JobID);
        return ids;
    }
};

// Under "same.*" two names match when the parts before their first dot are equal, case included:
// "abc.1.tif" and "abc.2.tif" share "abc", and a name without a dot is all head. The mask "*C*"
// matches nothing here, not even equal names, because the fixture has cleared the mask test.
TEST_F(JobGroupsTest, SameHeadRule) {
    struct Case {
        const char* a;
        const char* b;
        const char* rule;
        int32_t same;
    } cases[] = {
        {"abc.1.tif", "abc.2.tif", "same.*", 1}, {"abc", "abc.tif", "same.*", 1},
        {"Abc.tif", "abc.tif", "same.*", 0},     {"abd.tif", "abc.tif", "same.*", 0},
        {"abc.tif", "abc.tif", "other", 0},      {"abc.tif", "abc.tif", "*C*", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SPJobsInSameGroup(c.a, c.b, c.rule), c.same) << c.a << " " << c.b;
    EXPECT_EQ(SPJobsInSameGroup(nullptr, "a", "same.*"), 0);
    // With a comparison installed the mask rule follows it: "x1" and "x2" begin with the same
    // letter.
    SPSetJobNameMaskTest(nullptr, [](const char* a, const char* b) { return a[0] == b[0]; });
    EXPECT_EQ(SPJobsInSameGroup("x1", "x2", "*C*"), 1);
}

TEST_F(JobGroupsTest, FileRecordsReadBackWithCommasInNames) {
    // Only the first three commas divide a record, so "a, b.tif" stays one name. The two lines
    // with fewer commas are passed over, and so is the last one, which has its commas but no line
    // end.
    WriteHomeFile("JobGroups", "12, 1000, 3, a, b.tif\r\r\n"
                               "13,2000,4,   plain.tif\n"
                               "no commas here\r\n"
                               "14, 7\r\n"
                               "15, 3000, 1, last.tif\r\n"
                               "16, 1, 1, unterminated");
    ASSERT_EQ(SPLoadJobGroups(), 0);
    EXPECT_EQ(UsedIDs(), (std::vector<int32_t>{12, 13, 15}));
    EXPECT_EQ(SPGetJobGroupSlot(0).JobName, "a, b.tif");
    EXPECT_EQ(SPGetJobGroupSlot(0).RecordedMinutes, 1000u);
    EXPECT_EQ(SPGetJobGroupSlot(0).QID, 3);
    EXPECT_EQ(SPGetJobGroupSlot(1).JobName, "plain.tif");
    // Saving writes a uniform form whatever was read: "13,2000,4,   plain.tif" comes back with one
    // space after each comma and the line end "\r\r\n".
    ASSERT_EQ(SPSaveJobGroups(), 0);
    EXPECT_EQ(ReadHomeFile("JobGroups"),
              "12, 1000, 3, a, b.tif\r\r\n13, 2000, 4, plain.tif\r\r\n15, 3000, 1, last.tif\r\r\n");
}

// Each of the three numbers is read as a decimal conversion reads it: a part
// without digits reads as 0 and the record keeps its slot; only a line
// without its three commas is passed over.
TEST_F(JobGroupsTest, NumbersWithoutDigitsReadAsZero) {
    // Reading a number stops at the first character that does not fit, so "  14abc " gives 14, and
    // a sign counts only with digits behind it: "+9" is 9 but " - " is 0. Even ",,," fills a slot,
    // with ID 0 and an empty name.
    struct Case {
        const char* line;
        int32_t id;
        uint32_t minutes;
        int32_t queue;
        const char* name;
    } cases[] = {
        {"x, 1000, 3, a.tif", 0, 1000, 3, "a.tif"}, {"12, , 3, b.tif", 12, 0, 3, "b.tif"},
        {"13, 5, q, c.tif", 13, 5, 0, "c.tif"},     {"  14abc , 6 ,7,d.tif", 14, 6, 7, "d.tif"},
        {" - , +9, -2, e.tif", 0, 9, -2, "e.tif"},  {",,,", 0, 0, 0, ""},
    };
    std::string text;
    // The line put behind each record has a single comma and must take no slot; otherwise the
    // slots checked below would no longer follow the cases one by one.
    for (const Case& c : cases)
        text += std::string(c.line) + "\r\nno commas, here\r\n";
    text += "20, 1, 1, after.tif\r\n";
    WriteHomeFile("JobGroups", text);
    ASSERT_EQ(SPLoadJobGroups(), 0);
    int32_t slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const SPJobRecord& r = SPGetJobGroupSlot(slot++);
        EXPECT_EQ(r.JobID, c.id);
        EXPECT_EQ(r.RecordedMinutes, c.minutes);
        EXPECT_EQ(r.QID, c.queue);
        EXPECT_EQ(r.JobName, c.name);
    }
    EXPECT_EQ(SPGetJobGroupSlot(slot).JobID, 20);
    EXPECT_EQ(SPGetJobGroupSlot(slot + 1).JobID, -1);
}

// Blank lines take no slot and put no limit on the read: records behind a
// long run of them are read.
TEST_F(JobGroupsTest, RecordsBehindManyBlankLinesAreRead) {
    std::string text = "1, 1, 1, a\r\n";
    for (int i = 0; i < 300000; ++i)
        text += "\r\n";
    text += "2, 1, 1, b\r\n";
    WriteHomeFile("JobGroups", text);
    ASSERT_EQ(SPLoadJobGroups(), 0);
    EXPECT_EQ(UsedIDs(), (std::vector<int32_t>{1, 2}));
}

// The overlong record is dropped together with everything behind it, so record 3 is lost too, yet
// the load still answers 0.
TEST_F(JobGroupsTest, OverlongLineEndsTheLoad) {
    WriteHomeFile("JobGroups",
                  "1, 1, 1, a\r\n2, 1, 1, " + std::string(300, 'x') + "\r\n3, 1, 1, c\r\n");
    ASSERT_EQ(SPLoadJobGroups(), 0);
    EXPECT_EQ(UsedIDs(), std::vector<int32_t>{1});
}

// The cut-off itself is kept: with 100, the record of minute 99 goes and that of minute 100 stays.
TEST_F(JobGroupsTest, PurgeCutOff) {
    WriteHomeFile("JobGroups", "1, 99, 1, a\r\n2, 100, 1, b\r\n3, 101, 1, c\r\n");
    ASSERT_EQ(SPLoadJobGroups(), 0);
    SPPurgeJobGroups(100);
    EXPECT_EQ(UsedIDs(), (std::vector<int32_t>{2, 3}));
}

TEST_F(JobGroupsTest, MemberIterationRemembersItsPlace) {
    // The new home has no JobGroups file yet; loading without one succeeds and leaves the database
    // empty.
    ASSERT_EQ(SPLoadJobGroups(), 0);
    AddJob(1, 4, "abc.1.tif");
    AddJob(1, 5, "abc.2.tif");
    AddJob(1, 6, "xyz.tif");
    int32_t q = 0;
    // Job 4 shares the head "abc" with job 5, which is not reported as its own partner; q receives
    // the queue of the member found.
    EXPECT_EQ(SPGetNextJobGroupMember(5, "same.*", &q), 4);
    EXPECT_EQ(q, 1);
    EXPECT_EQ(SPGetNextJobGroupMember(5, "same.*", &q), -1);
    EXPECT_EQ(q, -1);
    // A finished search stays finished for the same job. Asking about job 6 begins another one,
    // after which job 5 starts afresh and finds job 4 again.
    EXPECT_EQ(SPGetNextJobGroupMember(5, "same.*", &q), -1);
    EXPECT_EQ(SPGetNextJobGroupMember(6, "same.*", &q), -1);
    EXPECT_EQ(SPGetNextJobGroupMember(5, "same.*", &q), 4);
    EXPECT_EQ(SPGetNextJobGroupMember(77, "same.*", &q), SP_ERR_NO_JOB);
}

// Without a spool home the database cannot load: no slot is usable, as with
// a full table. The next use tries the load again.
TEST_F(JobGroupsTest, NoSlotIsUsableUntilTheDatabaseLoads) {
    // The job has to enter the world first; the reset then empties only the database, so the next
    // use must load it and finds no home.
    AddJob(1, 4, "abc.1.tif");
    SPResetJobGroups();
    unsetenv("PLATE_SPOOL_HOME");
    EXPECT_EQ(SPAddJobToGroupDatabaseLow(SPGetJob(4, 0), 1), -1);
    EXPECT_TRUE(UsedIDs().empty());
    setenv("PLATE_SPOOL_HOME", home_.c_str(), 1);
    EXPECT_EQ(SPAddJobToGroupDatabaseLow(SPGetJob(4, 0), 1), 0);
    EXPECT_EQ(UsedIDs(), std::vector<int32_t>{4});
}

TEST_F(JobGroupsTest, UnspecifiedRuleRecordsNothing) {
    ASSERT_EQ(SPLoadJobGroups(), 0);
    // The text counts as unspecified wherever it stands in the rule, not only when it is the whole
    // rule.
    SPSetQGroupJobGroupIDRule(0, "x(unspecified)y");
    AddJob(1, 4, "abc.1.tif");
    EXPECT_TRUE(UsedIDs().empty());
}

// With SP_JOBGROUP_ANY_DEVICE, jobs that have a fellow member in the input queue go behind those
// that have none: b.1 and c.1 come first, then the three of head "a". SP_JOBGROUP_SAME_DEVICE
// leaves the order alone.
TEST_F(JobGroupsTest, AnyDeviceGathersInputMembers) {
    const char* names[] = {"a.1", "b.1", "a.2", "c.1", "a.3"};
    struct Case {
        int32_t rule;
        std::vector<std::string> order;
    } cases[] = {
        {SP_JOBGROUP_ANY_DEVICE, {"b.1", "c.1", "a.1", "a.2", "a.3"}},
        {SP_JOBGROUP_SAME_DEVICE, {"a.1", "b.1", "a.2", "c.1", "a.3"}},
    };
    for (int32_t i = 0; i < 5; ++i)
        AddJob(0, i + 1, names[i], 0, 1, 1, 10, 100 - i);
    for (const Case& c : cases) {
        SPJobListNode* list = SPAddQueueToJobsList(0, nullptr, SPGetQueue(0), 0.5f, 0.5f, nullptr);
        // Without a time every rating is equal: the list keeps ID order.
        list = SPSortJobsList(0, 0, "same.*", c.rule, list);
        std::vector<std::string> order;
        for (SPJobListNode* n = list; n; n = n->pNext)
            order.push_back(n->pJob->JobName);
        EXPECT_EQ(order, c.order) << c.rule;
        // Frees the list only; the jobs stay in the queue and serve the next case.
        SPFreeJobsList(list);
    }
}

TEST_F(JobGroupsTest, JobsListHoldsOnlyCandidatesOfActiveQueues) {
    AddJob(1, 1, "a");
    AddJob(1, 2, "moved");
    // Any queue here marks the job as moved by the user, even the one it is already in; an unmoved
    // job holds -1. Job 3 drops out because it is active and job 4 because its queue is blocked,
    // which leaves job 1.
    SPGetJob(2, 0)->UserMovedToQID = 1;
    AddJob(1, 3, "run", SP_JOB_ACTIVE);
    AddJob(2, 4, "b");
    SPSetQStatus(2, SP_Q_BLOCKED);
    SPJobListNode* list = SPBuildJobsList(0, 0, 0.5f, 0.5f, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->pJob->JobID, 1);
    EXPECT_EQ(list->pNext, nullptr);
    SPFreeJobsList(list);
}

TEST_F(JobGroupsTest, InterruptedSaveLeavesTheOldFileWhole) {
    const std::string old = "1, 5, 1, kept.tif\r\r\n";
    WriteHomeFile("JobGroups", old);
    ASSERT_EQ(SPLoadJobGroups(), 0);
    AddJob(1, 4, "abc.1.tif");
    // The save cannot write its temporary file: the old file stays as it was.
    std::filesystem::create_directory(home_ + "/JobGroups.tmp");
    // The answer is 0 although nothing was written, so only the file's content shows the
    // difference.
    EXPECT_EQ(SPSaveJobGroups(), 0);
    EXPECT_EQ(ReadHomeFile("JobGroups"), old);
    std::filesystem::remove(home_ + "/JobGroups.tmp");
    // The records are still in memory, so the same save succeeds once the directory is out of the
    // way, with the loaded record first and job 4 behind it.
    EXPECT_EQ(SPSaveJobGroups(), 0);
    const std::string saved = ReadHomeFile("JobGroups");
    EXPECT_EQ(saved.substr(0, old.size()), old);
    EXPECT_NE(saved.find("4, "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home_ + "/JobGroups.tmp"));
}

} // namespace
