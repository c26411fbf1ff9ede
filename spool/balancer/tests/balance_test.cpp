// Balancing one group: the input queue over two output queues, reorders
// within a queue, blocked queues, and splitting ticket jobs.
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
    struct Case {
        std::string text;
        int32_t readable;
        int32_t job;
        int32_t parts;
    } cases[] = {
        {"7::1::2::1::1::5::2::6::10::0", 1, 7, 2},
        {"7::1::0::4", 1, 7, 0},
        {"7::1::1::3::1::2::9::8::1::0::5", 1, 8, 0}, // a second record replaces the first
        {"7::1::1::3::1::2", 1, 7, 1},                // no last value
        {"7::1", 0, 0, 0},
        {"", 0, 0, 0},
        {"7::1::2::1::1::5::2::6", 0, 0, 0}, // part list breaks off
        {"7::1::32" + std::string(32 * 9, ':'), 0, 0, 0},
        {"7::1::-1::0", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SPSplitText parsed;
        EXPECT_EQ(SPParseSplitText(c.text.c_str(), &parsed), c.readable) << c.text;
        if (!c.readable) continue;
        EXPECT_EQ(parsed.JobID, c.job) << c.text;
        EXPECT_EQ(parsed.Parts, c.parts) << c.text;
    }
}

} // namespace
