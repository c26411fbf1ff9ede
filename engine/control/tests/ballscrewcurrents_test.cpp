// The ball screw's motor currents as the simulated board's controller
// receives them: the expose and non-expose currents last until they are set
// again, the current offset sets the non-expose current, and each setter
// gives the current before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ballscrew_board.h"

using KxErrors::KxErrorT;
using CommandT = BallScrewOnBoard::CommandT;

namespace {

constexpr double kStopScale = 65535.0;

// The cruising currents of the commands that move the carriage (every
// command but the final stop).
std::vector<int> MovingCurrents(const std::vector<CommandT>& commands) {
    std::vector<int> currents;
    for (const CommandT& c : commands)
        if (c.scale != kStopScale) currents.push_back(c.cruising);
    return currents;
}

class BallScrewCurrentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.board.Knob("speed", "5"));
    }
    // A move of 20 mm at 40 mm/s (left, then right on the next call, so the
    // carriage stays near where it started); the moving commands' cruising
    // currents.
    std::vector<int> MoveOnce() {
        const long since = rig.CommandCount();
        unsigned long t = 0;
        const BallScrewC::DirectionT d = left ? BallScrewC::Left : BallScrewC::Right;
        left = !left;
        EXPECT_EQ(rig.screw->Move(client.callBack, d, false, 0.04, 0.02, t), KxErrorT(0));
        EXPECT_EQ(client.WaitResult(30000), KxErrorT(0));
        const std::vector<CommandT> commands = rig.CommandsSince(since);
        EXPECT_FALSE(commands.empty());
        if (!commands.empty()) {
            EXPECT_EQ(commands.back().scale, kStopScale);
            EXPECT_EQ(commands.back().cruising, 1); // the stop's own cruising current
        }
        return MovingCurrents(commands);
    }

    BallScrewOnBoard rig;
    CallBackClient client{BallScrewC::kCallBackMagic};
    bool left = true;
};

} // namespace

TEST_F(BallScrewCurrentsTest, TheNonExposeCurrentLastsForEveryMoveUntilSetAgain) {
    EXPECT_EQ(MoveOnce(), (std::vector<int>{7, 7})); // the cruise and the pull-in stage

    EXPECT_EQ(rig.screw->SetNonExposeCurrent(BallScrewC::Current_2), BallScrewC::Current_7);
    EXPECT_EQ(MoveOnce(), (std::vector<int>{2, 2}));
    EXPECT_EQ(MoveOnce(), (std::vector<int>{2, 2}));

    // 60 % is step 4 (59 %), for this move and the next.
    EXPECT_EQ(rig.screw->SetMoveCurrentOffsetPercent(60.0), KxErrorT(0));
    EXPECT_EQ(MoveOnce(), (std::vector<int>{4, 4}));
    EXPECT_EQ(MoveOnce(), (std::vector<int>{4, 4}));

    // A percentage beyond the limits changes nothing.
    EXPECT_EQ(rig.screw->SetMoveCurrentOffsetPercent(130.1),
              KxErrors::e_BallScrew_BadCurrentOffset);
    EXPECT_EQ(rig.screw->SetMoveCurrentOffsetPercent(-0.1), KxErrors::e_BallScrew_BadCurrentOffset);
    // Nor does a step the programs cannot carry; the setter answers the one
    // in force.
    EXPECT_EQ(rig.screw->SetNonExposeCurrent(static_cast<BallScrewC::CurrentT>(8)),
              BallScrewC::Current_4);
    EXPECT_EQ(rig.screw->SetNonExposeCurrent(static_cast<BallScrewC::CurrentT>(-1)),
              BallScrewC::Current_4);
    EXPECT_EQ(MoveOnce(), (std::vector<int>{4, 4}));

    // The expose current plays no part in a move.
    EXPECT_EQ(rig.screw->SetExposeCurrent(BallScrewC::Current_0), BallScrewC::Current_3);
    EXPECT_EQ(MoveOnce(), (std::vector<int>{4, 4}));
    EXPECT_EQ(rig.screw->SetExposeCurrent(BallScrewC::Current_3), BallScrewC::Current_0);
    EXPECT_EQ(rig.screw->SetNonExposeCurrent(BallScrewC::Current_7), BallScrewC::Current_4);
}

TEST_F(BallScrewCurrentsTest, TheNonExposeCurrentDrivesTheGotos) {
    EXPECT_EQ(rig.screw->SetNonExposeCurrent(BallScrewC::Current_5), BallScrewC::Current_7);
    for (BallScrewC::DirectionT d : {BallScrewC::Right, BallScrewC::Left}) {
        SCOPED_TRACE(d);
        const long since = rig.CommandCount();
        unsigned long t = 0;
        ASSERT_EQ(rig.screw->GotoLimit(client.callBack, d, t), KxErrorT(0));
        ASSERT_EQ(client.WaitResult(120000), KxErrorT(0));
        const std::vector<int> currents = MovingCurrents(rig.CommandsSince(since));
        ASSERT_FALSE(currents.empty());
        for (int c : currents)
            EXPECT_EQ(c, 5);
    }
}

// The exposing traverse cruises through the image at the expose current;
// its approach at the maximum velocity, and every later move, at the
// non-expose current.
TEST(BallScrewExposeCurrentTest, TheExposeCurrentIsTheExposingTraversesOnly) {
    BallScrewOnBoard rig({"carriage_um=-2000"});
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.board.Knob("speed", "4"));
    EXPECT_EQ(rig.screw->SetExposeCurrent(BallScrewC::Current_5), BallScrewC::Current_3);
    EXPECT_EQ(rig.screw->SetNonExposeCurrent(BallScrewC::Current_6), BallScrewC::Current_7);

    CallBackClient client{BallScrewC::kCallBackMagic};
    const long since = rig.CommandCount();
    unsigned long t = 0;
    const double vE = 0.01; // scale factor 12500
    ASSERT_EQ(
        rig.screw->NewExpose(client.callBack, vE, 0.1, 0.15, BrakkaUsbStuff::OneStepPerScanLine, t),
        KxErrorT(0));
    ASSERT_EQ(client.WaitResult(60000), KxErrorT(0));
    const std::vector<CommandT> commands = rig.CommandsSince(since);
    int exposing = 0, approaching = 0;
    for (const CommandT& c : commands) {
        SCOPED_TRACE(c.scale);
        EXPECT_FALSE(c.right);
        if (c.scale == 12500.0) {
            ++exposing;
            EXPECT_EQ(c.cruising, 5);
        } else if (c.scale == 2083.0) {
            ++approaching;
            EXPECT_EQ(c.cruising, 6);
        }
    }
    EXPECT_EQ(exposing, 2); // out of the switch, and through the image
    EXPECT_EQ(approaching, 1);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().scale, kStopScale);
    EXPECT_EQ(commands.back().cruising, 1);

    BrakkaUsbStuff::ArmVideoPageT disarm{};
    ASSERT_EQ(rig.usb->SetArmVideoPage(disarm), KxErrorT(0));
    const long moveSince = rig.CommandCount();
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Right, false, 0.04, 0.02, t),
              KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    EXPECT_EQ(MovingCurrents(rig.CommandsSince(moveSince)), (std::vector<int>{6, 6}));
}
