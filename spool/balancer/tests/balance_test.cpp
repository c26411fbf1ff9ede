// Balancing one group: the input queue over two output queues, reorders
// within a queue, blocked queues, and splitting ticket jobs.
#include <filesystem>

#include "balancer_fixture.h"

using namespace spreader;

namespace {

class BalanceTest : public BalancerTest {
protected:
    void SetUp() override {
        BalancerTest::SetUp();
        MakeGroup(0, 0, {1, 2}); // 1 is A, 2 is B
    }
    std::vector<int32_t> Parameters(int32_t msgClass, int32_t code) const {
        std::vector<int32_t> out;
        for (const SentMessage& m : Sent(msgClass, code))
            out.push_back(m.parameter);
        return out;
    }
};

TEST_F(BalanceTest, FiveEqualInputJobsFillBothQueuesInTurn) {
    for (int32_t id = 1; id <= 5; ++id)
        AddJob(0, id, "job" + std::to_string(id) + ".tif");
    ASSERT_EQ(SPBalanceQueueGroups(), 0);
    ASSERT_EQ(engine_.sent.size(), 12u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(engine_.sent[i * 3].msgClass, 1);
        EXPECT_EQ(engine_.sent[i * 3].code, 20);
        EXPECT_EQ(engine_.sent[i * 3].s1, "Turning SP Errors OFF in Spooler");
        EXPECT_EQ(engine_.sent[i * 3].s2, "Turning SP Errors OFF in Spooler");
        EXPECT_EQ(engine_.sent[i * 3 + 1].code, 13);
        EXPECT_EQ(engine_.sent[i * 3 + 2].code, 11);
    }
    EXPECT_EQ(Parameters(0, 13), (std::vector<int32_t>{65537, 131074, 65539, 131076}));
    EXPECT_EQ(Parameters(0, 11), (std::vector<int32_t>{-65535, -65534, -65533, -65532}));
    EXPECT_EQ(SPGetJob(5, 0)->Status, SP_JOB_INACTIVE);
    EXPECT_EQ(SPGetQIDOfJob(SPGetJob(5, 0)), 0);
    // The moves wait for the engine: the group is skipped while they are pending.
    EXPECT_EQ(SPJobPending(0), 1);
    engine_.sent.clear();
    SPClearArrivingLeaving();
    ASSERT_EQ(SPBalanceQueueGroups(), 0);
    EXPECT_TRUE(engine_.sent.empty());
}

TEST_F(BalanceTest, ABetterPlaceInItsOwnQueueIsAReorder) {
    SPSetQGroupReassignmentRule(0, SP_REASSIGN_ALL);
    // Queue A: an old job behind a newer one; queue B holds more work.
    AddJob(1, 1, "new.tif", 0, 1, 1, 10, 10);
    AddJob(1, 2, "old.tif", 0, 1, 1, 10, 5000);
    AddJob(2, 3, "b1.tif", 0, 50, 1, 10, 20);
    AddJob(2, 4, "b2.tif", 0, 50, 1, 10, 20);
    ASSERT_EQ(SPBalanceQueueGroups(), 0);
    EXPECT_TRUE(Sent(0, 13).empty());
    ASSERT_EQ(Sent(0, 11).size(), 1u);
    EXPECT_EQ(Sent(0, 11)[0].parameter, (1 << 16) + 2);
    EXPECT_EQ(SPGetJob(2, 0)->Status, SP_JOB_ARRIVING);
    EXPECT_EQ(SPGetQueue(1)->pFirstJob->JobID, 2);
}

TEST_F(BalanceTest, NosplitKeepsBlockedJobsOutOfOtherOutputQueues) {
    struct Case {
        int32_t rule;
        int32_t destination;
    } cases[] = {{SP_REASSIGN_NOSPLIT, 0}, {SP_REASSIGN_ALL, 2}};
    for (const Case& c : cases) {
        SPDestroyWorldModel();
        SPInitLastDestinations();
        SPInitialisePendingJobs();
        engine_.sent.clear();
        MakeGroup(0, 0, {1, 2});
        SPSetQGroupReassignmentRule(0, c.rule);
        AddJob(1, 1, "stuck.tif");
        ASSERT_EQ(SPSetQStatus(1, SP_Q_BLOCKED), 0);
        ASSERT_EQ(SPReassignBlockedQueues(0, 0.5f, 0.5f, nullptr), 0);
        ASSERT_EQ(Sent(0, 13).size(), 1u) << c.rule;
        EXPECT_EQ(Sent(0, 13)[0].parameter, (c.destination << 16) + 1) << c.rule;
    }
}

// A job out of a blocked queue is logged with its own reorder line; an
// input job's move with the comms line and the reorder line of the request.
TEST_F(BalanceTest, BlockedQueueMovesLogTheirOwnReorderLine) {
    SPSetQGroupReassignmentRule(0, SP_REASSIGN_ALL);
    AddJob(1, 1, "stuck.tif");
    ASSERT_EQ(SPSetQStatus(1, SP_Q_BLOCKED), 0);
    SPSetDebugLevel(3);
    ASSERT_EQ(SPOpenLogFile(), 1);
    ASSERT_EQ(SPReassignBlockedQueues(0, 0.5f, 0.5f, nullptr), 0);
    SPCloseLogFile();
    std::string log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("Sending Reorder message\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending comms move msg"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending reorder message."), std::string::npos) << log;

    SPDestroyWorldModel();
    SPInitialisePendingJobs();
    SPInitLastDestinations();
    MakeGroup(0, 0, {1, 2});
    AddJob(0, 5, "in.tif");
    std::filesystem::remove(home_ + "/SPLogfile.log");
    ASSERT_EQ(SPOpenLogFile(), 1);
    ASSERT_EQ(SPBalanceQueueGroups(), 0);
    SPCloseLogFile();
    log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("Sending comms move msg \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Sending reorder message.\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending Reorder message"), std::string::npos) << log;
}

// An input job's move logs its reorder line even at debug level 0.
TEST_F(BalanceTest, InputMoveLogsItsReorderLineAtLevelZero) {
    AddJob(0, 5, "in.tif");
    SPSetDebugLevel(0);
    ASSERT_EQ(SPOpenLogFile(), 1);
    ASSERT_EQ(SPBalanceQueueGroups(), 0);
    SPCloseLogFile();
    ASSERT_EQ(Sent(0, 13).size(), 1u);
    const std::string log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("Sending reorder message.\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sending comms move msg"), std::string::npos) << log;
}

// Queue A holds four old jobs, queue B two new ones: B would take each of
// A's later jobs ahead of its own, but B is full. A full queue other than
// the job's own is no destination, and the search ends without one.
TEST_F(BalanceTest, FullDestinationIsNoAlternativeLocation) {
    for (int32_t id = 1; id <= 4; ++id)
        AddJob(1, id, "a" + std::to_string(id) + ".tif", 0, 1, 1, 10, 5000 - id);
    AddJob(2, 5, "b1.tif", 0, 1, 1, 10, 20);
    AddJob(2, 6, "b2.tif", 0, 1, 1, 10, 10);
    SPSetDebugLevel(3);
    ASSERT_EQ(SPOpenLogFile(), 1);
    ASSERT_EQ(SPBalanceQueues(0, 0, 0.5f, 0.5f, nullptr), 0);
    SPCloseLogFile();
    EXPECT_TRUE(Sent(0, 13).empty());
    EXPECT_TRUE(Sent(0, 11).empty());
    const std::string log = ReadHomeFile("SPLogfile.log");
    EXPECT_NE(log.find("Queue is full.\r\nNo alternative location.\r\n"), std::string::npos) << log;
}

TEST_F(BalanceTest, SameDeviceSendsGroupMembersAfterEachOther) {
    struct Case {
        const char* rule;
        int32_t jobGroupRule;
        int32_t destination;
    } cases[] = {
        {"same.*", SP_JOBGROUP_SAME_DEVICE, 2},
        {"same.*", SP_JOBGROUP_NONE, 1},
        {"(unspecified)", SP_JOBGROUP_SAME_DEVICE, 1},
    };
    for (const Case& c : cases) {
        SPDestroyWorldModel();
        SPInitialisePendingJobs();
        SPInitLastDestinations();
        engine_.sent.clear();
        MakeGroup(0, 0, {1, 2});
        SPSetQGroupJobGroupIDRule(0, c.rule);
        SPSetQGroupJobGroupRule(0, c.jobGroupRule);
        AddJob(2, 10, "abc.1.tif");
        AddJob(0, 11, "abc.2.tif");
        ASSERT_EQ(SPBalanceQueueGroups(), 0) << c.jobGroupRule;
        ASSERT_EQ(Sent(0, 13).size(), 1u) << c.jobGroupRule;
        EXPECT_EQ(Sent(0, 13)[0].parameter, (c.destination << 16) + 11)
            << c.rule << " " << c.jobGroupRule;
    }
}

TEST_F(BalanceTest, SuspendedEngineBalancesNothing) {
    AddJob(0, 1, "a.tif");
    SPEngineFlags().suspended = 1;
    SPSetDebugLevel(1);
    ASSERT_EQ(SPOpenLogFile(), 1);
    EXPECT_EQ(SPBalanceQueueGroups(), 0);
    SPCloseLogFile();
    EXPECT_TRUE(engine_.sent.empty());
    EXPECT_NE(ReadHomeFile("SPLogfile.log").find("Spreader suspended"), std::string::npos);
}

class SplitTest : public BalanceTest {
protected:
    void SetUp() override {
        BalanceTest::SetUp();
        SPSetQGroupMinCopiesSplit(0, 3);
    }
};

TEST_F(SplitTest, TenCopiesSplitFiveAndFive) {
    AddJob(0, 7, "ticket.tkt", 0, 1, 10, 10, 60, 1);
    ASSERT_EQ(SPBalanceQueueGroups(), 0);
    ASSERT_EQ(Sent(0, 37).size(), 1u);
    EXPECT_EQ(Sent(0, 37)[0].s1, "7::1::2::1::1::5::2::6::10::0");
    EXPECT_EQ(Sent(0, 37)[0].parameter, 0);
    EXPECT_EQ(WasJobSplitQGrp(0), 1);
    EXPECT_TRUE(Sent(0, 13).empty());
    SPSplitText parsed;
    ASSERT_EQ(SPParseSplitText(Sent(0, 37)[0].s1.c_str(), &parsed), 1);
    EXPECT_EQ(parsed.Boundaries[1].QID, 2);
    EXPECT_EQ(parsed.Boundaries[1].Low, 6);
    EXPECT_EQ(parsed.Boundaries[1].High, 10);
}

TEST_F(SplitTest, WorkAheadInTheSecondQueuePreventsTheSplit) {
    AddJob(2, 3, "eight.tif", 0, 8, 1);
    AddJob(0, 7, "ticket.tkt", 0, 1, 10, 10, 60, 1);
    ASSERT_EQ(SPBalanceQueueGroups(), 0);
    EXPECT_TRUE(Sent(0, 37).empty());
    EXPECT_EQ(WasJobSplitQGrp(0), 0);
    // Not split, so it is placed as an ordinary job in the emptier queue.
    ASSERT_EQ(Sent(0, 13).size(), 1u);
    EXPECT_EQ(Sent(0, 13)[0].parameter, (1 << 16) + 7);
}

TEST_F(SplitTest, Splittability) {
    struct Case {
        int32_t copies;
        int32_t pages;
        int32_t copySplitFlag;
        int32_t minCopies;
        int32_t minPages;
        int32_t copySplittable;
        int32_t pageSplittable;
    } cases[] = {
        {5, 1, 0, 3, 0, 0, 0},  {6, 1, 0, 3, 0, 1, 0}, {10, 1, 1, 3, 0, 0, 0},
        {10, 1, 0, 0, 0, 0, 0}, {1, 6, 0, 0, 3, 0, 0}, {1, 8, 0, 0, 3, 0, 1},
    };
    for (const Case& c : cases) {
        SPDestroyWorldModel();
        MakeGroup(0, 0, {1, 2});
        SPSetQGroupMinCopiesSplit(0, c.minCopies);
        SPSetQGroupMinPagesSplit(0, c.minPages);
        AddJob(0, 1, "t", 0, c.pages, c.copies, 10, 60, 1);
        SPSetJobCopySplit(1, c.copySplitFlag);
        EXPECT_EQ(SPIsCopySplittable(0, SPGetJob(1, 0)), c.copySplittable) << c.copies;
        EXPECT_EQ(SPIsPageSplittable(0, SPGetJob(1, 0)), c.pageSplittable) << c.pages;
    }
}

TEST_F(SplitTest, SplitTextsRoundTripAndRefuseBadInput) {
    SPSplitBoundary parts[2] = {{1, 5, 1}, {6, 10, 2}};
    char text[128];
    ASSERT_GT(SPFormatSplitText(text, sizeof text, 7, 1, 2, parts, 0), 0);
    EXPECT_STREQ(text, "7::1::2::1::1::5::2::6::10::0");
    EXPECT_EQ(SPFormatSplitText(text, 8, 7, 1, 2, parts, 0), -1);
    // A negative n, as read from the engine, is rebuilt as it came.
    ASSERT_GT(SPFormatSplitText(text, sizeof text, 7, 1, -1, nullptr, 0), 0);
    EXPECT_STREQ(text, "7::1::-1::0");
    struct Case {
        std::string text;
        int32_t readable;
        int32_t job;
        int32_t splitType;
        int32_t parts;
        int32_t last;
    } cases[] = {
        {"7::1::2::1::1::5::2::6::10::0", 1, 7, 1, 2, 0},
        {"7::1::0::4", 1, 7, 1, 0, 4},
        {"7::1::1::3::1::2::9::8::0::0::5", 1, 8, 0, 0, 5}, // a second record replaces the first
        {"7::1::1::3::1::2", 1, 7, 1, 1, 0},                // no last value
        // A later record that stops short keeps the values it did read.
        {"7::1::1::3::1::2::4::9", 1, 9, 1, 1, 4},                          // job ID only
        {"7::1::1::3::1::2::4::9::0", 1, 9, 0, 1, 4},                       // and split type
        {"7::1::2::1::1::5::2::6::10::0::8::0::1::4::1::3", 1, 8, 0, 1, 0}, // no last value
        {"7::1", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
        {"7::1::2::1::1::5::2::6", 0, 0, 0, 0, 0}, // part list breaks off
        {"7::1::32" + std::string(32 * 9, ':'), 0, 0, 0, 0, 0},
        {"7::1::1::3::1::2::4::9::0::32", 0, 0, 0, 0, 0}, // a later record of 32 parts
        {"7::1::-1::0", 1, 7, 1, -1, 0},                  // a negative n holds no parts
    };
    for (const Case& c : cases) {
        SPSplitText parsed;
        EXPECT_EQ(SPParseSplitText(c.text.c_str(), &parsed), c.readable) << c.text;
        if (!c.readable) continue;
        EXPECT_EQ(parsed.JobID, c.job) << c.text;
        EXPECT_EQ(parsed.SplitType, c.splitType) << c.text;
        EXPECT_EQ(parsed.Parts, c.parts) << c.text;
        EXPECT_EQ(parsed.LastValue, c.last) << c.text;
    }
    // A later record's parts replace the earlier ones one by one.
    SPSplitText parsed;
    ASSERT_EQ(SPParseSplitText("7::1::2::1::1::5::2::6::10::0::8::0::1::4::1::3", &parsed), 1);
    EXPECT_EQ(parsed.Boundaries[0].QID, 4);
    EXPECT_EQ(parsed.Boundaries[0].High, 3);
    EXPECT_EQ(parsed.Boundaries[1].QID, 2);
}

// The ANY_DEVICE choices over three output queues (1, 2, 3) of group 0, for
// a job 100 of one page in the input queue. Each queue is described by its
// jobs: 'A' an Active job, 'W' a waiting job, 'U' a waiting job the user
// placed, 'T' an Active member of job group "grp" (its mate stands in
// another queue of the group), with the pages as the number after the
// letter; "blocked" closes the queue.
class AnyDeviceChoice : public BalanceTest {
protected:
    struct QueueSpec {
        std::vector<std::pair<char, int32_t>> jobs;
        bool blocked = false;
    };
    // Builds the world; the waiting jobs get IDs 10 * queue + place.
    void Build(const std::vector<QueueSpec>& queues) {
        SPDestroyWorldModel();
        SPResetJobGroups();
        SPInitialisePendingJobs();
        SPInitLastDestinations();
        MakeGroup(0, 0, {1, 2, 3});
        SPSetQGroupJobGroupIDRule(0, "same.*");
        SPSetQGroupJobGroupRule(0, SP_JOBGROUP_ANY_DEVICE);
        for (int32_t q = 1; q <= 3; ++q) {
            const QueueSpec& spec = queues[static_cast<std::size_t>(q - 1)];
            int32_t place = 0;
            for (const auto& [kind, pages] : spec.jobs) {
                const int32_t id = 10 * q + place++;
                const bool active = kind == 'A' || kind == 'T';
                const std::string name =
                    kind == 'T' ? "grp." + std::to_string(id) + ".tif" : "j" + std::to_string(id);
                AddJob(q, id, name, active ? SP_JOB_ACTIVE : SP_JOB_INACTIVE, pages, 1, 10, 60);
                if (kind == 'U') {
                    SPGetJob(id, 0)->UserMovedToQID = q;
                }
            }
            if (spec.blocked) {
                ASSERT_EQ(SPSetQStatus(q, SP_Q_BLOCKED), 0);
            }
        }
        // The job to place: urgent and older, so that it ranks before every
        // waiting job.
        AddJob(0, 100, "new.tif", SP_JOB_INACTIVE, 1, 1, 1, 600);
    }
    SPJob* Job() { return SPGetJob(100, 0); }
};

TEST_F(AnyDeviceChoice, NearestRatingPicksTheQueueAndPlace) {
    struct Case {
        const char* what;
        uint32_t target;
        std::vector<QueueSpec> queues;
        int32_t queue;    // expected, 0 for none
        int32_t position; // expected
    };
    const Case cases[] = {
        {"a queue at or above the target beats any below it",
         5,
         {{{{'A', 2}}}, {{{'A', 4}}}, {{{'A', 9}}}},
         3,
         -1},
        {"above the target the nearest wins", 5, {{{{'A', 6}}}, {{{'A', 9}}}, {{{'A', 5}}}}, 3, -1},
        {"below the target the nearest wins", 9, {{{{'A', 2}}}, {{{'A', 7}}}, {{{'A', 4}}}}, 2, -1},
        {"an equal distance takes the queue with fewer jobs ahead",
         4,
         {{{{'A', 3}, {'A', 3}}}, {{{'A', 6}}}, {{{'A', 8}}}},
         2,
         -1},
        {"a blocked queue is passed over",
         5,
         {{{{'A', 2}}}, {{{'A', 5}}, true}, {{{'A', 3}}}},
         3,
         -1},
        {"the job stands before a waiting job where the work ahead is nearest",
         1,
         {{{{'A', 2}, {'W', 5}}}, {{{'A', 5}}}, {{{'A', 9}}}},
         1,
         11},
        {"a job the user placed is no place to stand before",
         1,
         {{{{'A', 2}, {'U', 5}}}, {{{'A', 5}}}, {{{'A', 9}}}},
         2,
         -1},
        {"a full queue still takes the job before one of its waiting jobs",
         0,
         {{{{'W', 1}, {'W', 1}}}, {{{'A', 3}}}, {{{'A', 4}}}},
         1,
         10},
        {"a full queue without a place is passed over",
         0,
         {{{{'U', 1}, {'U', 1}}}, {{{'A', 3}}}, {{{'A', 4}}}},
         2,
         -1},
        {"no active queue: none", 5, {{{}, true}, {{}, true}, {{}, true}}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(c.queues);
        const SPTime now = SPTimeFrom(Clock());
        int32_t position = -7;
        SPQueue* q = SPGetOutputQWithNearestRating(0, Job(), c.target, 0.5f, 0.5f, &now, "same.*",
                                                   &position);
        EXPECT_EQ(q ? q->ID : 0, c.queue);
        if (c.queue) {
            EXPECT_EQ(position, c.position);
        }
    }
}

TEST_F(AnyDeviceChoice, LowestRatingSlotAvoidsTiedAndUserPlacedJobs) {
    struct Case {
        const char* what;
        std::vector<QueueSpec> queues;
        int32_t queue;    // expected, 0 for none
        int32_t position; // expected
    };
    const Case cases[] = {
        {"the first waiting job is the slot; the lowest work ahead wins",
         {{{{'A', 4}, {'W', 3}}}, {{{'W', 1}}}, {{}}},
         2,
         20},
        {"an equal rating keeps the first queue", {{{}}, {{}}, {{}}}, 1, -1},
        {"blocked queues offer no slot", {{{}, true}, {{{'A', 3}}}, {{{'A', 5}}}}, 2, -1},
        {"a job the user placed is passed, the next one is the slot",
         {{{{'U', 1}, {'W', 4}}}, {{{'A', 2}}}, {{{'A', 3}}}},
         1,
         11},
        {"after a tied job the queue offers only its end",
         {{{{'T', 1}, {'W', 1}}}, {{{'T', 5}}}, {{}, true}},
         1,
         -1},
        {"a full queue without a slot is passed over",
         {{{{'A', 1}, {'U', 1}, {'U', 1}}}, {{{'A', 6}}}, {{}, true}},
         2,
         -1},
        {"no queue with a place: none", {{{}, true}, {{}, true}, {{}, true}}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Build(c.queues);
        int32_t position = -7;
        SPQueue* q = SPGetSlotWithLowestOutputRating(0, Job(), "same.*", &position);
        EXPECT_EQ(q ? q->ID : 0, c.queue);
        if (c.queue) {
            EXPECT_EQ(position, c.position);
        }
    }
}

// A member of the job's group that has left the world but is still in the
// job-group database, in its last slot: the walk of the database wraps to
// its first slot after each answer and must still end, and the general
// choice then places the job.
TEST_F(AnyDeviceChoice, MemberGoneFromTheWorldInTheLastSlotEndsTheWalk) {
    Build({{{{'A', 2}}}, {{{'A', 4}}}, {{{'A', 9}}}});
    std::string records;
    for (int32_t slot = 0; slot < SP_JOB_GROUP_SLOTS - 1; ++slot)
        records +=
            std::to_string(1000 + slot) + ", 1, 1, other." + std::to_string(slot) + ".tif\r\r\n";
    records += "999999, 1, 2, new.1.tif\r\r\n";
    WriteHomeFile("JobGroups", records);
    SPResetJobGroups();
    ASSERT_EQ(SPLoadJobGroups(), 0);
    ASSERT_EQ(SPGetJobGroupSlot(SP_JOB_GROUP_SLOTS - 1).JobID, 999999);
    ASSERT_EQ(SPGetJob(999999, 0), nullptr);

    const SPTime now = SPTimeFrom(Clock());
    int32_t position = -7;
    SPQueue* q = SPGetDestinationQ(0, Job(), 0, 1, nullptr, 0, 0.5f, 0.5f, &now, &position);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->ID, 1);
    EXPECT_EQ(position, -1);
}

} // namespace
