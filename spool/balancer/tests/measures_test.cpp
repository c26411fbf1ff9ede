// Work, space, ranking and the pending-move lists.
#include "balancer_fixture.h"

using namespace spreader;

namespace {

// Builds small queue groups of known jobs and checks the figures worked out from them: free places
// and work in a queue, which of two jobs goes first, where a job is placed and how long a move
// stays pending. MakeGroup comes before AddJob, as jobs go into the group's queues. Ages and
// active time are measured on the fixture's clock, which a test can move on to get exact results.
class MeasuresTest : public BalancerTest {};

// An empty queue has two places and each job that is not held takes one, even while arriving. The
// given job, when active, takes none and adds one: with one inactive job beside it, 2 - 1 + 1 = 2.
TEST_F(MeasuresTest, SpaceInQueue) {
    struct Case {
        const char* name;
        std::vector<int32_t> statuses; // jobs 1, 2, ... in queue 1
        int32_t given;
        int32_t space;
    } cases[] = {
        {"empty", {}, 9, 2},
        {"two inactive", {0, 0}, 9, 0},
        {"one inactive and the given job active", {0, SP_JOB_ACTIVE}, 2, 2},
        {"only the given job, active", {SP_JOB_ACTIVE}, 1, 3},
        {"one arriving", {SP_JOB_ARRIVING}, 9, 1},
        {"held jobs take no place", {SP_JOB_HELD, SP_JOB_HELD}, 9, 2},
    };
    for (const Case& c : cases) {
        // Job IDs start again at 1 in each case, so the jobs of the case before must be gone.
        SPDestroyWorldModel();
        MakeGroup(0, 0, {1});
        int32_t id = 1;
        for (int32_t s : c.statuses)
            AddJob(1, id++, "j", s);
        EXPECT_EQ(SPGetSpaceInQ(SPGetQueue(1), c.given), c.space) << c.name;
    }
    EXPECT_EQ(SPGetSpaceInQ(nullptr, 1), 0);
}

// Only whole units of work done are taken off: 2999 s count as 29 of the 30 units and leave 1.
TEST_F(MeasuresTest, ActiveWorkIsReducedByTimeActive) {
    MakeGroup(0, 0, {1});
    AddJob(1, 1, "big", SP_JOB_ACTIVE, 10, 3); // W = 30
    struct Case {
        uint64_t activeSeconds;
        uint32_t work;
    } cases[] = {
        {0, 30},
        {100, 29}, // 100 s do 1 unit
        {2999, 1},
        {3000, 0}, // W x 100 / complexity seconds
    };
    const uint64_t start = Clock();
    for (const Case& c : cases) {
        // The clock runs at 10,000,000 ticks a second. Each case counts from the same start, so
        // the times do not add up.
        SetClock(start + c.activeSeconds * 10000000ull);
        EXPECT_EQ(SPCalcJobComplexity(SPGetJob(1, 0)), c.work) << c.activeSeconds;
    }
    // 25 hours count as 1 hour: 3600 s do 36 units, more than the 30.
    SetClock(start + 25ull * 3600 * 10000000ull);
    // The work is unsigned, so it has to stop at 0: 30 - 36 would wrap to a huge figure.
    EXPECT_EQ(SPCalcJobComplexity(SPGetJob(1, 0)), 0u);
    // The full day drops out and 1000 s remain, which do 10 of the 30 units.
    SetClock(start + (24ull * 3600 + 1000) * 10000000ull);
    EXPECT_EQ(SPCalcJobComplexity(SPGetJob(1, 0)), 20u);
}

TEST_F(MeasuresTest, OutputRatingCountsWorkAheadOfAPosition) {
    MakeGroup(0, 0, {1});
    AddJob(1, 1, "a", 0, 2, 2);                    // 4
    AddJob(1, 2, "b", SP_JOB_HELD, 5, 5);          // not counted
    AddJob(1, 3, "c", SP_JOB_ARRIVING, 3);         // 3
    AddJob(1, 4, "d", 0, 7);                       // 7
    EXPECT_EQ(SPGetJobOutputRating(4, 1, -1), 7u); // the given job itself not counted
    EXPECT_EQ(SPGetJobOutputRating(1, 1, -1), 10u);
    // Counting stops short of c, so only the 4 units of a are left; b is held.
    EXPECT_EQ(SPGetJobOutputRating(4, 1, 3), 4u);
    EXPECT_EQ(SPGetJobOutputRating(99, 1, -1), 0u);
    EXPECT_EQ(SPGetNumPrecedingJobs(4, 1), 2);
    // With -1 for the job, all three jobs that are not held count.
    EXPECT_EQ(SPGetNumPrecedingJobs(-1, 1), 3);
}

TEST_F(MeasuresTest, EqualJobsRankByLowerID) {
    MakeGroup(0, 0, {1, 2});
    AddJob(1, 7, "x", 0, 1, 1, 10, 60);
    AddJob(2, 3, "y", 0, 1, 1, 10, 60);
    AddJob(0, 5, "in", 0, 1, 1, 10, 600);
    AddJob(1, 8, "urgent", 0, 1, 1, 1, 60);
    const SPTime now = SPTimeFrom(Clock());
    // The result is the ID of the job that goes first, whichever way round the two are passed.
    EXPECT_EQ(SPCompareJobs(SPGetJob(7, 0), SPGetJob(3, 0), 0.5f, 0.5f, &now), 3);
    EXPECT_EQ(SPCompareJobs(SPGetJob(3, 0), SPGetJob(7, 0), 0.5f, 0.5f, &now), 3);
    // Same priority: an output-queue job goes before an input-queue job,
    // however old the input job is.
    EXPECT_EQ(SPCompareJobs(SPGetJob(5, 0), SPGetJob(7, 0), 0.5f, 0.5f, &now), 7);
    // Otherwise the higher rating (older, smaller priority number) first.
    EXPECT_EQ(SPCompareJobs(SPGetJob(7, 0), SPGetJob(8, 0), 0.5f, 0.5f, &now), 8);
    // A weight of 0 makes every rating 0: the lower ID goes first.
    EXPECT_EQ(SPCompareJobs(SPGetJob(7, 0), SPGetJob(8, 0), 1.0f, 0.0f, &now), 7);
}

TEST_F(MeasuresTest, PendingListKeepsTenNamesForThreePasses) {
    for (int i = 0; i < 11; ++i)
        SPAddJobToPendingList(3, ("job" + std::to_string(i)).c_str());
    SPRemoveJobFromPendingList(3, "job10"); // the eleventh was never kept
    for (int i = 0; i < 10; ++i)
        SPRemoveJobFromPendingList(3, ("job" + std::to_string(i)).c_str());
    EXPECT_EQ(SPJobPending(3), 0);
    for (int i = 0; i < 11; ++i)
        SPAddJobToPendingList(3, ("job" + std::to_string(i)).c_str());
    // Before the last removal only job9 can keep the list pending, so the tenth name was kept. The
    // 0 afterwards, with job10 not removed this time, shows that the eleventh was not.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(SPJobPending(3), 1);
        SPRemoveJobFromPendingList(3, ("job" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(SPJobPending(3), 0);
    SPAddJobToPendingList(4, "a");
    SPAddJobToPendingList(4, "a");
    SPAddJobToPendingList(-1, "b");
    SPAddJobToPendingList(4, "");
    for (int pass = 0; pass < 2; ++pass) {
        SPDecrementPendingCounts(4);
        EXPECT_EQ(SPJobPending(4), 1);
    }
    // The third count empties the list, so neither the repeated name nor the empty one outlasts
    // it.
    SPDecrementPendingCounts(4);
    EXPECT_EQ(SPJobPending(4), 0);
    EXPECT_EQ(SPJobPending(-1), 0);
}

TEST_F(MeasuresTest, PlacementNeverOvertakesAUserPlacedJob) {
    MakeGroup(0, 0, {1});
    AddJob(1, 1, "a", 0, 1, 1, 10, 10);
    AddJob(1, 2, "b", 0, 1, 1, 10, 10);
    AddJob(0, 9, "new", 0, 1, 1, 1, 10); // most urgent
    const SPTime now = SPTimeFrom(Clock());
    EXPECT_EQ(SPCalcJobPositionInQ(0, 0, SPGetJob(9, 0), 0, "(unspecified)", 0, nullptr, 1, 0.5f,
                                   0.5f, &now),
              1);
    // The user has now put b, the last job, in this very queue. Every place ahead of a job would
    // overtake b, so the result is -1.
    SPGetJob(2, 0)->UserMovedToQID = 1;
    EXPECT_EQ(SPCalcJobPositionInQ(0, 0, SPGetJob(9, 0), 0, "(unspecified)", 0, nullptr, 1, 0.5f,
                                   0.5f, &now),
              -1);
}

TEST_F(MeasuresTest, GroupsWithoutOutputQueuesCountAsFull) {
    MakeGroup(0, 0, {});
    EXPECT_EQ(SPAllOutputQsFull(0), 1);
    MakeGroup(1, 10, {11});
    EXPECT_EQ(SPAllOutputQsFull(1), 0);
    // One job still leaves a place in the group's only output queue; the second fills it.
    AddJob(11, 1, "a");
    AddJob(11, 2, "b");
    EXPECT_EQ(SPAllOutputQsFull(1), 1);
    // Starts at a value other than 0 to show that the failed call for a missing group still clears
    // it.
    int32_t active = 7;
    EXPECT_EQ(SPIsInputQActive(2, &active), SP_ERR_NO_QUEUE);
    EXPECT_EQ(active, 0);
}

} // namespace
