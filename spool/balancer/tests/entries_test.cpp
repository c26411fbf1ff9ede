// Engine messages: entry lines into the queue table and the world, and the
// answers to the engine's questions.
#include <cstdio>

#include "balancer_fixture.h"

#include "KxMessageText.h"
#include "balancer/SPLog.h"
#include "balancer/Spreader.h"

using namespace spreader;

namespace {

class EntriesTest : public BalancerTest {
protected:
    void SetUp() override {
        BalancerTest::SetUp();
        MakeQueueTable(4);
        MakeGroup(0, 0, {1, 2});
    }
    void Apply(int32_t code, int32_t parameter, const std::string& s1 = "") {
        SPApplyEngineMessage(0, code, parameter, s1.c_str());
    }
};

TEST_F(EntriesTest, EntryLinesAddUpdateAndRemoveJobs) {
    Apply(42, 0, EntryLine(3, 1, "j3.tif", 0, 4, 2));
    SPJob* job = SPGetJob(3, 0);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(SPGetQIDOfJob(job), 1);
    EXPECT_EQ(job->Copies, 4);
    EXPECT_EQ(job->Pages, 2);
    EXPECT_EQ(job->UserMovedToQID, -1);
    EXPECT_EQ(SPEntriesInUse(), 1);
    Apply(44, 0, EntryLine(3, 1, "j3.tif", SP_JOB_ACTIVE, 6, 2));
    EXPECT_EQ(SPGetJob(3, 0)->Copies, 6);
    EXPECT_EQ(SPGetJob(3, 0)->Status, SP_JOB_ACTIVE);
    EXPECT_EQ(SPEntriesInUse(), 1);
    // A new queue ID moves the entry to that queue's list; the world job
    // waits for the engine's move notice.
    Apply(44, 0, EntryLine(3, 2, "j3.tif", SP_JOB_ACTIVE, 6, 2));
    EXPECT_EQ(SPQueueTable()[1].head, SP_NO_ENTRY);
    ASSERT_NE(SPQueueTable()[2].head, SP_NO_ENTRY);
    EXPECT_EQ(SPEntryAt(SPQueueTable()[2].head)->JobID, 3);
    EXPECT_EQ(SPGetQIDOfJob(SPGetJob(3, 0)), 1);
    // The same ID under another name is a second entry whose job replaces the first.
    Apply(42, 0, EntryLine(3, 2, "other.tif"));
    EXPECT_EQ(SPEntriesInUse(), 2);
    EXPECT_EQ(SPGetQIDOfJob(SPGetJob(3, 0)), 2);
    Apply(45, 0, EntryLine(3, 2, "other.tif"));
    EXPECT_EQ(SPGetJob(3, 0), nullptr);
    EXPECT_EQ(SPEntriesInUse(), 1);
    // A removal notice for an unknown job changes nothing and answers nothing.
    Apply(45, 0, EntryLine(9, 2, "nine.tif"));
    EXPECT_TRUE(engine_.sent.empty());
    EXPECT_TRUE(SPGetEngineLink() == &engine_);
}

// An entry whose job the world does not take (queue 3 is in the table but
// in no group of the world) goes again as a removal notice takes it.
TEST_F(EntriesTest, AnEntryTheWorldRefusesGoesAsARemovalNoticeTakesIt) {
    SPSetDebugLevel(3);
    ASSERT_EQ(SPOpenLogFile(), 1);
    Apply(42, 0, EntryLine(5, 3, "five.tif"));
    EXPECT_EQ(SPEntriesInUse(), 0);
    EXPECT_EQ(SPGetJob(5, 0), nullptr);
    SPCloseLogFile();
    EXPECT_NE(ReadHomeFile("SPLogfile.log").find("Deleting job 5"), std::string::npos);
    SPSetDebugLevel(0);
}

TEST_F(EntriesTest, UnreadableLinesAreReportedAndDropped) {
    const std::string lines[] = {"", "END OF QUEUE", "1::2::3",
                                 EntryLine(1, 1, "x").replace(0, 1, "")};
    for (const std::string& line : lines)
        Apply(42, 0, line);
    EXPECT_EQ(boxes_.size(), 4u);
    EXPECT_EQ(SPEntriesInUse(), 0);
    EXPECT_EQ(SPGetJob(1, 0), nullptr);
}

TEST_F(EntriesTest, QuestionsAboutUnknownJobsAreAccepted) {
    struct Case {
        int32_t code;
        int32_t parameter;
        std::string s1;
        int32_t answer;
        int32_t answerParameter;
    } cases[] = {
        {48, (2 << 16) + 9, "", 13, (2 << 16) + 9},
        {53, (4 << 16) + 9, "", 11, (4 << 16) + 9},
        {49, 0, EntryLine(9, 1, "nine.tif"), 10, 9},
        {38, 0, "9::1::2::1::1::5::2::6::10::0", 37, 0},
    };
    for (const Case& c : cases) {
        engine_.sent.clear();
        Apply(c.code, c.parameter, c.s1);
        ASSERT_EQ(engine_.sent.size(), 1u) << c.code;
        EXPECT_EQ(engine_.sent[0].code, c.answer) << c.code;
        EXPECT_EQ(engine_.sent[0].parameter, c.answerParameter) << c.code;
    }
    EXPECT_EQ(engine_.sent[0].s1, "9::1::2::1::1::5::2::6::10::0");
}

TEST_F(EntriesTest, FinishedJobsAndSplitQuestions) {
    Apply(42, 0, EntryLine(4, 1, "done.tif", SP_JOB_ACTIVE));
    Apply(44, 0, EntryLine(4, 1, "done.tif", SP_JOB_COMPLETED));
    engine_.sent.clear();
    Apply(13, (2 << 16) + 4);
    ASSERT_EQ(engine_.sent.size(), 1u);
    EXPECT_EQ(engine_.sent[0].code, 13);
    EXPECT_EQ(engine_.sent[0].parameter, (2 << 16) + 4);
    EXPECT_EQ(SPEntriesInUse(), 0);

    Apply(42, 0, EntryLine(3, 1, "j3.tif"));
    engine_.sent.clear();
    Apply(38, 0, "3::1::2::1::1::5::2::6::10::0");
    ASSERT_EQ(engine_.sent.size(), 2u);
    EXPECT_EQ(engine_.sent[0].msgClass, 1);
    EXPECT_EQ(engine_.sent[0].code, 20);
    EXPECT_EQ(engine_.sent[0].s1, "Job 3, file \"j3.tif\" Spreader Split denied Err -1");
    EXPECT_EQ(engine_.sent[0].s2, "Split job failed");
    EXPECT_EQ(engine_.sent[1].code, 54);
    EXPECT_EQ(engine_.sent[1].parameter, 3);
    // The notice of the split deletes the job; its parts come as new entries.
    Apply(37, 0, "3::1::2::1::1::5::2::6::10::0");
    EXPECT_EQ(SPGetJob(3, 0), nullptr);
}

TEST_F(EntriesTest, MoveQuestionsFollowTheWorld) {
    Apply(42, 0, EntryLine(5, 1, "busy.tif", SP_JOB_ACTIVE));
    Apply(42, 0, EntryLine(6, 1, "idle.tif"));
    engine_.sent.clear();
    Apply(48, (2 << 16) + 5);
    ASSERT_EQ(engine_.sent.size(), 2u);
    EXPECT_EQ(engine_.sent[0].s1, "Job 5, file \"busy.tif\" Spreader move denied Err -110");
    EXPECT_EQ(engine_.sent[0].s2, "Move job failed");
    EXPECT_EQ(engine_.sent[1].code, 52);
    engine_.sent.clear();
    Apply(48, (2 << 16) + 6);
    ASSERT_EQ(engine_.sent.size(), 1u);
    EXPECT_EQ(engine_.sent[0].code, 13);
    // The notice moves the job in the world.
    Apply(13, (2 << 16) + 6);
    EXPECT_EQ(SPGetQIDOfJob(SPGetJob(6, 0)), 2);
    // A reorder question about a job that may not move gets no answer.
    engine_.sent.clear();
    Apply(53, (6 << 16) + 5);
    EXPECT_TRUE(engine_.sent.empty());
}

TEST_F(EntriesTest, ReorderHalvesAreUnsigned) {
    Apply(42, 0, EntryLine(1, 1, "a.tif"));
    Apply(42, 0, EntryLine(2, 1, "b.tif"));
    // 0xFFFF names job 65535, which is not in the queue: nothing moves.
    Apply(11, int32_t(0xFFFF0000u) + 1);
    EXPECT_EQ(SPGetQueue(1)->pFirstJob->JobID, 1);
    EXPECT_EQ(SPGetQueue(1)->pFirstJob->pNextJob->JobID, 2);
    EXPECT_EQ(SPGetQueue(1)->pFirstJob->pNextJob->pNextJob, nullptr);
    Apply(11, (2 << 16) + 1); // before job 2: already there
    Apply(11, (1 << 16) + 2);
    EXPECT_EQ(SPGetQueue(1)->pFirstJob->JobID, 2);
}

TEST_F(EntriesTest, QueueIDsWithoutARecordChangeNothing) {
    // Mended: such IDs used to index the queue table directly.
    Apply(42, 0, EntryLine(1, 500, "far.tif"));
    Apply(21, 500);
    Apply(22, 70000);
    Apply(21, 4); // past the last record read
    EXPECT_EQ(SPEntriesInUse(), 0);
    EXPECT_EQ(SPGetJob(1, 0), nullptr);
    for (int32_t q = 0; q < 4; ++q)
        EXPECT_EQ(SPQueueTable()[q].Blocked, 0);
    EXPECT_STREQ(SPQueueTable()[4].Name, "End Of List");
    Apply(21, 2);
    EXPECT_EQ(SPQueueTable()[2].Blocked, 1);
    EXPECT_EQ(SPGetQStatus(2), SP_Q_BLOCKED);
    Apply(22, 2);
    EXPECT_EQ(SPGetQStatus(2), SP_Q_ACTIVE);
}

TEST_F(EntriesTest, HandlerParsesTextsAndKeepsTheFlags) {
    char text[2304];
    struct Case {
        int32_t msgClass;
        int32_t code;
    } steps[] = {{0, 65}, {0, 43}, {3, 5}};
    for (const Case& s : steps) {
        ASSERT_EQ(KxCreateMessage(s.msgClass, s.code, 2, 0, "", "", text, sizeof text), 0);
        App_KxMessageHandler(text);
    }
    EXPECT_EQ(SPEngineFlags().suspended, 1);
    EXPECT_EQ(SPEngineFlags().worldSent, 1);
    EXPECT_EQ(SPEngineFlags().ready, 0);
    App_KxMessageHandler("not a message");
    App_KxMessageHandler("");
    SPEngineFlags().ready = 1;
    SPEngineQuitMarker();
    EXPECT_EQ(SPEngineFlags().ready, 0);
    EXPECT_EQ(SPEngineFlags().commsDied, 1);
    // After an aborted send nothing more goes out, answers included.
    SPEngineFlags().commsAborted = 1;
    Apply(48, (2 << 16) + 9);
    EXPECT_TRUE(engine_.sent.empty());
}

} // namespace
