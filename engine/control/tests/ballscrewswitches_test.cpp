// The process-wide switch records: learning edges and the separation,
// losing trust on spontaneous moves and faults, position queries, and
// readers on other threads that always see whole records.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "BallScrewSwitches.h"

using KxErrors::KxErrorT;
using Flags = BallScrewSwitchFlagsT;

namespace {
class SwitchRecords : public ::testing::Test {
protected:
    void SetUp() override { r.Reset(); }
    void TearDown() override { r.Reset(); }
    BallScrewSwitchRecordsC& r = BallScrewSwitchRecordsC::Process();
    const Flags none{}, left{true, false}, right{false, true};
};
} // namespace

TEST(SwitchFlags, StatusBitsGiveTheEnds) {
    EXPECT_TRUE(Flags::FromStatus(0x80).InLeft);
    EXPECT_FALSE(Flags::FromStatus(0x80).InRight);
    EXPECT_TRUE(Flags::FromStatus(0xA0).InRight);
    EXPECT_FALSE(Flags::FromStatus(0xA0).InLeft);
    EXPECT_FALSE(Flags::FromStatus(0x20).InLeft);
    EXPECT_FALSE(Flags::FromStatus(0x20).InRight);
}

TEST_F(SwitchRecords, LearnsBothEdgesAndTheSeparation) {
    double pos = 123, sep = 456;
    EXPECT_EQ(r.GetPosition(0.1, pos), KxErrors::e_BallScrew_PositionNotKnown);
    EXPECT_EQ(pos, 123);
    r.NoteSwitchState(right, none, 0.002); // first sample: right known, left seen only
    auto s = r.Snapshot();
    EXPECT_TRUE(s.Right.PositionKnown);
    EXPECT_TRUE(s.Left.Seen);
    EXPECT_FALSE(s.Left.PositionKnown);
    ASSERT_EQ(r.GetPosition(0.102, pos), KxErrorT(0));
    EXPECT_NEAR(pos, 0.1, 1e-12);
    EXPECT_EQ(r.GetSwitchSeparation(sep), KxErrors::e_BallScrew_PositionNotKnown);
    EXPECT_EQ(sep, 456);

    r.NoteSwitchState(none, right, 0.3);
    r.NoteSwitchState(left, none, 0.652);
    ASSERT_EQ(r.GetSwitchSeparation(sep), KxErrorT(0));
    EXPECT_NEAR(sep, 0.65, 1e-12);

    // Re-entering a switch moves its edge to where it is now seen.
    r.NoteSwitchState(none, left, 0.6);
    r.NoteSwitchState(left, none, 0.6535);
    EXPECT_NEAR(r.Snapshot().Left.Position, 0.6535, 1e-12);
    ASSERT_EQ(r.GetSwitchSeparation(sep), KxErrorT(0));
    EXPECT_NEAR(sep, 0.6515, 1e-12);
}

TEST_F(SwitchRecords, SpontaneousMovesAndFaultsRemoveTrust) {
    r.NoteSwitchState(right, none, 0.0);
    r.NoteSwitchState(left, none, 0.65);
    // Leaving the right switch by hand while idle: no position any more.
    r.NoteIdleChange(none, right, 0.001);
    auto s = r.Snapshot();
    EXPECT_FALSE(s.Right.PositionKnown);
    EXPECT_FALSE(s.Left.PositionKnown);
    double pos = 7;
    EXPECT_EQ(r.GetPosition(0.2, pos), KxErrors::e_BallScrew_PositionNotKnown);
    // Entering the right switch again makes it the reference once more.
    r.NoteIdleChange(right, none, 0.0005);
    EXPECT_EQ(r.GetPosition(0.1005, pos), KxErrorT(0));
    EXPECT_NEAR(pos, 0.1, 1e-12);
    r.ForgetPositions();
    EXPECT_EQ(r.GetPosition(0.2, pos), KxErrors::e_BallScrew_PositionNotKnown);
    double sep = 0;
    EXPECT_EQ(r.GetSwitchSeparation(sep), KxErrorT(0)); // the separation stays learned
}

TEST_F(SwitchRecords, SetSeparationReplacesTheValue) {
    double sep = 0;
    EXPECT_EQ(r.SetSwitchSeparation(0.65), KxErrorT(0));
    EXPECT_EQ(r.SetSwitchSeparation(0.6505), KxErrorT(0));
    ASSERT_EQ(r.GetSwitchSeparation(sep), KxErrorT(0));
    EXPECT_EQ(sep, 0.6505);
    EXPECT_EQ(r.SetSwitchSeparation(0.652), KxErrorT(0));
    ASSERT_EQ(r.GetSwitchSeparation(sep), KxErrorT(0));
    EXPECT_EQ(sep, 0.652);
}

// A reader on another thread never sees a position from one learning mixed
// with the known flag of another.
TEST_F(SwitchRecords, ReadersSeeWholeRecordsWhileWorkersWrite) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            const auto s = r.Snapshot();
            if (s.Right.PositionKnown && std::isnan(s.Right.Position)) ++bad;
            double pos = 0;
            if (r.GetPosition(1.0, pos) == KxErrorT(0) && !(pos == 1.0 || pos == 0.5)) ++bad;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        r.NoteIdleChange(right, none, (i % 2) ? 0.5 : 0.0);
        r.NoteIdleChange(none, right, 0.0);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(BallScrewCurrentSteps, PercentagesBothWays) {
    struct Case {
        double percent;
        KxErrorT rc;
        unsigned step;
    };
    const Case cases[] = {
        {130, KxErrorT(0), 7},
        {129.9, KxErrorT(0), 6},
        {100, KxErrorT(0), 6},
        {27, KxErrorT(0), 1},
        {26.9, KxErrorT(0), 0},
        {0, KxErrorT(0), 0},
        {-0.1, KxErrors::e_BallScrew_BadCurrentOffset, 99},
        {130.1, KxErrors::e_BallScrew_BadCurrentOffset, 99},
        {std::nan(""), KxErrorT(0), 0}, // no step lies at or below it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        unsigned step = 99;
        EXPECT_EQ(BallScrewCurrents::PercentageAsCurrent(c.percent, step), c.rc);
        EXPECT_EQ(step, c.step);
    }
    EXPECT_EQ(BallScrewCurrents::CurrentAsPercentage(0), 0);
    EXPECT_EQ(BallScrewCurrents::CurrentAsPercentage(3), 42);
    EXPECT_EQ(BallScrewCurrents::CurrentAsPercentage(7), 130);
    EXPECT_TRUE(std::isnan(BallScrewCurrents::CurrentAsPercentage(8)));
}
