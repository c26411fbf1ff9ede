// The world model: adding, replacing, reordering, the Arriving/Leaving pair,
// status changes and the short dump.
#include "balancer_fixture.h"

#include <cstring>

using namespace spreader;

namespace {

class WorldTest : public BalancerTest {};

std::vector<int32_t> Ids(int32_t queue) {
    std::vector<int32_t> ids;
    for (SPJob* j = SPGetQueue(queue)->pFirstJob; j; j = j->pNextJob)
        ids.push_back(j->JobID);
    return ids;
}

TEST_F(WorldTest, AddingPlacesAndReplaces) {
    MakeGroup(0, 0, {1, 2});
    AddJob(1, 10, "a.tif");
    AddJob(1, 11, "b.tif");
    const SPTime t{};
    // Before a job, appended with -1, and an existing ID replaced wherever it was.
    ASSERT_EQ(SPAddJobToQ(1, 10, 12, "c.tif", 1, 0, 0, &t, &t, 7, 0, 0, 0, 0, -3, -1, 0), 0);
    EXPECT_EQ(Ids(1), (std::vector<int32_t>{12, 10, 11}));
    const SPJob* c = SPGetJob(12, 0);
    EXPECT_EQ(c->Pages, 1);
    EXPECT_EQ(c->Copies, 1);
    EXPECT_EQ(c->Complexity, 1);
    ASSERT_EQ(SPAddJobToQ(2, -1, 10, "a2.tif", 1, 0, 0, &t, &t, 1, 0, 1, 0, 0, 1, -1, 0), 0);
    EXPECT_EQ(Ids(1), (std::vector<int32_t>{12, 11}));
    EXPECT_EQ(Ids(2), (std::vector<int32_t>{10}));
    // A failed add (position job absent) leaves neither the old nor the new record.
    EXPECT_EQ(SPAddJobToQ(2, 99, 11, "b2.tif", 1, 0, 0, &t, &t, 1, 0, 1, 0, 0, 1, -1, 0),
              SP_ERR_NO_JOB);
    EXPECT_EQ(SPGetJob(11, 0), nullptr);
    EXPECT_EQ(Ids(1), (std::vector<int32_t>{12}));
    EXPECT_EQ(SPAddJobToQ(7, -1, 13, "x", 1, 0, 0, &t, &t, 1, 0, 1, 0, 0, 1, -1, 0),
              SP_ERR_NO_QUEUE);
}

TEST_F(WorldTest, ReorderKeepsLeavingCopyUntilTidied) {
    MakeGroup(0, 0, {1});
    AddJob(1, 1, "a");
    AddJob(1, 2, "b");
    AddJob(1, 3, "c");
    ASSERT_EQ(SPReorderJob(3, 1), 0);
    SPJob* arriving = SPGetJob(3, 0);
    SPJob* leaving = SPGetJob(3, 1);
    ASSERT_NE(arriving, nullptr);
    ASSERT_NE(leaving, nullptr);
    EXPECT_NE(arriving, leaving);
    EXPECT_EQ(arriving->Status, SP_JOB_ARRIVING);
    EXPECT_EQ(leaving->Status, SP_JOB_LEAVING);
    EXPECT_EQ(Ids(1), (std::vector<int32_t>{3, 1, 2, 3}));
    EXPECT_EQ(SPCheckJobMovable(3), SP_ERR_JOB_ARRIVING);
    EXPECT_EQ(SPClearArrivingLeaving(), 0);
    EXPECT_EQ(Ids(1), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(SPGetJob(3, 0), leaving);
    EXPECT_EQ(leaving->Status, SP_JOB_INACTIVE);
    EXPECT_EQ(SPGetJob(3, 1), nullptr);
}

TEST_F(WorldTest, StatusChangesAndTheJobGroupDatabase) {
    MakeGroup(0, 0, {1});
    SPSetQGroupJobGroupIDRule(0, "same.*");
    ASSERT_EQ(SPLoadJobGroups(), 0);
    AddJob(1, 5, "done.tif", SP_JOB_ACTIVE);
    AddJob(1, 6, "dead.tif", SP_JOB_ACTIVE);
    // Added jobs are recorded; clear them to see what the status changes add.
    SPPurgeJobGroups(0xFFFFFFFFu);
    ASSERT_NE(SPGetJob(5, 0)->pActiveTime, nullptr);
    EXPECT_EQ(SPSetJobStatus(5, SP_JOB_COMPLETED), 0);
    EXPECT_EQ(SPSetJobStatus(6, SP_JOB_DIED), 0);
    std::vector<int32_t> recorded;
    for (int32_t s = 0; s < SP_JOB_GROUP_SLOTS; ++s)
        if (SPGetJobGroupSlot(s).JobID != -1) recorded.push_back(SPGetJobGroupSlot(s).JobID);
    EXPECT_EQ(recorded, std::vector<int32_t>{5});
    EXPECT_NE(SPGetJob(5, 0)->pActiveTime, nullptr); // kept when completed from Active
    // Inactive falls back to a Leaving record; any other status does not.
    AddJob(1, 7, "x");
    ASSERT_EQ(SPSetJobStatus(7, SP_JOB_LEAVING), 0);
    EXPECT_EQ(SPSetJobStatus(7, SP_JOB_HELD), SP_ERR_NO_JOB);
    EXPECT_EQ(SPSetJobStatus(7, SP_JOB_INACTIVE), 0);
    EXPECT_EQ(SPGetJob(7, 0)->Status, SP_JOB_INACTIVE);
}

TEST_F(WorldTest, ActiveAgainOnAJobWithAnActiveTimeIsRefused) {
    MakeGroup(0, 0, {1});
    // Each job went Active, then to the status given; setting Active again
    // is refused and leaves status and start time as they were.
    const int32_t after[] = {SP_JOB_ACTIVE, SP_JOB_DIED, SP_JOB_ERROR, SP_JOB_ABORTED,
                             SP_JOB_COMPLETED};
    int32_t id = 1;
    for (const int32_t status : after) {
        SCOPED_TRACE(status);
        AddJob(1, id, "run.tif", SP_JOB_ACTIVE);
        SPJob* job = SPGetJob(id, 0);
        ASSERT_NE(job->pActiveTime, nullptr);
        const SPTime* started = job->pActiveTime;
        const uint64_t startedAt = SPTimeValue(*started);
        if (status != SP_JOB_ACTIVE) {
            ASSERT_EQ(SPSetJobStatus(id, status), 0);
        }
        Advance(60000);
        EXPECT_EQ(SPSetJobStatus(id, SP_JOB_ACTIVE), SP_ERR_NO_JOB);
        EXPECT_EQ(job->Status, status);
        EXPECT_EQ(job->pActiveTime, started);
        EXPECT_EQ(SPTimeValue(*job->pActiveTime), startedAt);
        ++id;
    }
    // A job whose active time went with an earlier status starts afresh.
    AddJob(1, id, "again.tif", SP_JOB_ACTIVE);
    ASSERT_EQ(SPSetJobStatus(id, SP_JOB_INACTIVE), 0);
    EXPECT_EQ(SPGetJob(id, 0)->pActiveTime, nullptr);
    Advance(60000);
    EXPECT_EQ(SPSetJobStatus(id, SP_JOB_ACTIVE), 0);
    EXPECT_EQ(SPGetJob(id, 0)->Status, SP_JOB_ACTIVE);
    ASSERT_NE(SPGetJob(id, 0)->pActiveTime, nullptr);
    EXPECT_EQ(SPTimeValue(*SPGetJob(id, 0)->pActiveTime), Clock());
}

TEST_F(WorldTest, MoveAndDeleteRefusals) {
    MakeGroup(0, 0, {1, 2});
    AddJob(1, 1, "active", SP_JOB_ACTIVE);
    AddJob(1, 2, "idle");
    struct Case {
        int32_t job;
        int32_t dest;
        int32_t expected;
    } cases[] = {
        {1, 2, SP_ERR_JOB_ACTIVE}, {2, 9, SP_ERR_NO_QUEUE}, {3, 2, SP_ERR_NO_JOB}, {2, 2, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(SPIsMoveAllowed(c.job, c.dest, 0), c.expected) << c.job;
    EXPECT_EQ(SPIsDeleteAllowed(1), SP_ERR_JOB_ACTIVE);
    // Deleting goes ahead although the test refuses it.
    EXPECT_EQ(SPDeleteJob(1), 0);
    EXPECT_EQ(SPGetJob(1, 0), nullptr);
    ASSERT_EQ(SPMoveJob(2, 2, -1), 0);
    EXPECT_EQ(SPGetJob(2, 0)->Status, SP_JOB_ARRIVING);
    EXPECT_EQ(SPGetQIDOfJob(SPGetJob(2, 0)), 2);
    EXPECT_EQ(SPMoveJob(2, 1, -1), SP_ERR_JOB_ARRIVING);
}

TEST_F(WorldTest, RatingUsesPriorityAndAgeWithFloorsOfOne) {
    MakeGroup(0, 0, {1});
    AddJob(1, 1, "old", 0, 1, 1, 100, 200);
    AddJob(1, 2, "urgent", 0, 1, 1, 65000, 200);
    AddJob(1, 3, "future", 0, 1, 1, 100, -50);
    const SPTime now = SPTimeFrom(Clock());
    const double old = SPGetJobRating(1, &now, 0.5f, 0.5f);
    EXPECT_DOUBLE_EQ(old, 0.25 * 64900.0 * 2000000000.0);
    EXPECT_DOUBLE_EQ(SPGetJobRating(2, &now, 0.5f, 0.5f), 0.25 * 2000000000.0);
    EXPECT_DOUBLE_EQ(SPGetJobRating(3, &now, 0.5f, 0.5f), 0.25 * 64900.0);
    EXPECT_DOUBLE_EQ(SPGetJobRating(9, &now, 0.5f, 0.5f), -102.0);
    EXPECT_DOUBLE_EQ(SPGetJobRating(1, nullptr, 0.5f, 0.5f), -102.0);
}

TEST_F(WorldTest, LongNamesAndRulesAreCutToTheirFields) {
    MakeGroup(0, 0, {1});
    const std::string rule(40, 'r');
    ASSERT_EQ(SPSetQGroupJobGroupIDRule(0, rule.c_str()), 0);
    EXPECT_EQ(std::string(SPGetQGroupJobGroupIDRule(0)), rule.substr(0, 31));
    const std::string name(400, 'n');
    AddJob(1, 1, name);
    EXPECT_EQ(std::string(SPGetJob(1, 0)->JobName), name.substr(0, 255));
    EXPECT_EQ(SPInitQGroup(100, 0, -1, "x", 0, 0), SP_ERR_NO_QGROUP);
    EXPECT_EQ(SPInitQGroup(-1, 0, -1, "x", 0, 0), SP_ERR_NO_QGROUP);
}

TEST_F(WorldTest, GroupSetUpAgainKeepsAnotherGroupsOutputList) {
    MakeGroup(0, 0, {1, 2, 3});
    MakeGroup(1, 10, {11});
    auto outputs = [](int32_t group) {
        std::vector<int32_t> ids;
        for (SPQueue* q = SPGetQGroupOutputQs(group); q; q = q->pNextQ)
            ids.push_back(q->ID);
        return ids;
    };
    // Group 1 set up again with group 0's middle output as its input queue:
    // group 0's list stays whole.
    ASSERT_EQ(SPInitQGroup(1, 0, 2, "x", 0, -1), 0);
    EXPECT_EQ(outputs(0), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(outputs(1), std::vector<int32_t>{});
    ASSERT_NE(SPGetQueue(3), nullptr);
    EXPECT_EQ(SPGetQueue(3)->pPrevQ, SPGetQueue(2));
    // Queue 2's record now stands in both groups: group 0 set up again
    // keeps it for group 1, whose input it stays, and the world's tear-down
    // (in the fixture) releases every record once.
    ASSERT_EQ(SPInitQGroup(0, 0, -1, "x", 0, -1), 0);
    EXPECT_EQ(outputs(0), std::vector<int32_t>{});
    ASSERT_NE(SPGetQGroupInputQ(1), nullptr);
    EXPECT_EQ(SPGetQGroupInputQ(1)->ID, 2);
    EXPECT_EQ(SPGetQueue(2), SPGetQGroupInputQ(1));
    EXPECT_EQ(SPGetQueue(3), nullptr);
    MakeGroup(3, 30, {31, 32});
    ASSERT_EQ(SPInitQGroup(4, 0, 31, "x", 0, -1), 0);
    ASSERT_EQ(SPSetQGroupInputQ(4, 40), 0);
    EXPECT_EQ(outputs(3), (std::vector<int32_t>{31, 32}));
    // Its own output taken as its input drops out of the list it had.
    MakeGroup(2, 20, {21, 22, 23});
    ASSERT_EQ(SPInitQGroup(2, 0, 22, "x", 0, -1), 0);
    EXPECT_EQ(outputs(2), std::vector<int32_t>{});
    SPQueue* own = SPGetQGroupInputQ(2);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->ID, 22);
    EXPECT_EQ(own->pPrevQ, nullptr);
    EXPECT_EQ(own->pNextQ, nullptr);
}

TEST_F(WorldTest, ShortDumpMarksEachStatus) {
    MakeGroup(0, 0, {1});
    AddJob(1, 1, "gone.tif", SP_JOB_ACTIVE);
    ASSERT_EQ(SPSetJobStatus(1, SP_JOB_DIED), 0);
    AddJob(1, 2, "run.tif", SP_JOB_ACTIVE);
    AddJob(1, 3, "hold.tif", SP_JOB_HELD);
    SPSetDebugLevel(2);
    ASSERT_EQ(SPOpenLogFile(), 1);
    SPPrintWorld(1);
    SPCloseLogFile();
    const std::string log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("DIED1:gone.tif+ "), std::string::npos) << log;
    EXPECT_NE(log.find("{2:run.tif} "), std::string::npos);
    EXPECT_NE(log.find("<3:hold.tif> "), std::string::npos);
    EXPECT_NE(log.find("\tInput  queue 0, P-1, Active. \tEmpty\r\n"), std::string::npos);
}

} // namespace
