// The ball screw against the simulated board: gotos to both limits learn
// the switch separation, moves arrive where asked, bad requests send nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "../../usb/tests/sim_board.h"
#include "ballscrew_board.h"
#include "board_client.h"
#include "BallScrew.h"
#include "SystemCalls.h"
#include "platform/sync.h"

using KxErrors::KxErrorT;

namespace {

using Transport = DetachingTransport;

class BallScrewTest : public ::testing::Test {
protected:
    void SetUp() override {
        BallScrewSwitchRecordsC::Process().Reset();
        board = std::make_unique<SimBoard>();
        ASSERT_TRUE(board->Up());
        usb = std::make_unique<Transport>();
        ASSERT_EQ(usb->Attach(0, false, true), 0);
        screw = std::make_unique<BallScrewC>(*usb);
        for (int i = 0; i < 500 && screw->IsReady() == 0; ++i)
            plat::sleep_ms(10);
        ASSERT_EQ(screw->IsReady(), 1);
        for (int i = 0; i < 500 && usb->BrakkaIsReady() != 0; ++i)
            plat::sleep_ms(10);
        ASSERT_EQ(usb->BrakkaIsReady(), KxErrorT(0));
        plat::sleep_ms(1500); // a worker cycle or two with the engine ready
    }
    void TearDown() override {
        screw.reset();
        usb.reset();
        board.reset();
        BallScrewSwitchRecordsC::Process().Reset();
    }
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<Transport> usb;
    std::unique_ptr<BallScrewC> screw;
};
// The position the screw reports is the one its worker read at the start of
// its last cycle: when an operation's call-back comes, it may still be the
// one read while the carriage was moving. The next cycle reads where the
// carriage came to rest, so wait for the report to reach the target (on a
// busy machine a cycle can come late) and then judge the last one read.
double SettledPosition(BallScrewC& screw, double target) {
    double pos = 0;
    for (int i = 0; i < 1000; ++i) {
        if (screw.GetPosition(pos) == KxErrorT(0) && std::fabs(pos - target) <= 0.0005) break;
        plat::sleep_ms(10);
    }
    EXPECT_EQ(screw.GetPosition(pos), KxErrorT(0));
    return pos;
}
} // namespace

TEST_F(BallScrewTest, GotoLimitsLearnTheSeparationAndMovesReportPositions) {
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    double pos = 0;
    EXPECT_EQ(screw->GetPosition(pos), KxErrors::e_BallScrew_PositionNotKnown);
    ASSERT_EQ(screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(), KxErrorT(0));
    ASSERT_EQ(screw->GetPosition(pos), KxErrorT(0));
    EXPECT_NEAR(pos, 0.0, 0.005); // stopped within the switch's over-travel
    // Where the board has the carriage (from the right switch's true edge).
    const auto boardM = [&] { return std::stod(board->Get("carriage.um")) * 1e-6; };
    const double rightStop = boardM();
    t = 0;
    ASSERT_EQ(screw->GotoLimit(client.callBack, BallScrewC::Left, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(), KxErrorT(0));
    const double leftStop = boardM();
    double sep = 0;
    ASSERT_EQ(screw->GetSwitchSeparation(sep), KxErrorT(0));
    // An edge is learned at the first sample that finds the carriage in its
    // switch: anywhere from the edge to where the goto's stop code brought
    // the carriage to rest, depending on how late the host polled. The
    // learned separation therefore lies between the true one (650 mm on the
    // board) and the distance between the two places the carriage stopped,
    // give or take one count of the position counter.
    const double count = 4e-5;
    EXPECT_GE(sep, 0.65 - count);
    EXPECT_LE(sep, leftStop - rightStop + count);
    // The stop code slows from the slow velocity to the pull-in velocity
    // before it stops: each stop lies at most that ramp (1.4 mm) and a
    // little creep beyond its edge.
    const double ramp = BallScrewC::GetRampDistanceM(0.012, BallScrewPlan::PullInVelocity);
    EXPECT_LE(leftStop - 0.65, ramp + 0.0005);
    EXPECT_LE(-rightStop, ramp + 0.0005);

    for (double target : {0.3, 0.45, 0.1}) {
        SCOPED_TRACE(target);
        t = 0;
        ASSERT_EQ(screw->GotoPosition(client.callBack, target, t), KxErrorT(0));
        ASSERT_EQ(client.WaitResult(), KxErrorT(0));
        EXPECT_NEAR(SettledPosition(*screw, target), target, 0.0005);
    }
    t = 0;
    ASSERT_EQ(screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(), KxErrorT(0));
    EXPECT_NEAR(SettledPosition(*screw, 0.15), 0.15, 0.0005);
    t = 0;
    ASSERT_EQ(screw->Move(client.callBack, BallScrewC::Right, false, 0.02, 0.05, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(), KxErrorT(0));
    EXPECT_NEAR(SettledPosition(*screw, 0.1), 0.1, 0.0005);

    // A bad velocity is refused before anything is sent.
    const std::string programs = board->Get("interpreter.programs");
    t = 0;
    EXPECT_EQ(screw->Move(client.callBack, BallScrewC::Left, false, 0.07, 0.05, t),
              KxErrors::e_BallScrew_VelocityTooHigh);
    EXPECT_EQ(board->Get("interpreter.programs"), programs);
}

TEST_F(BallScrewTest, NewExposeFromOutsideTheRightSwitchIsRefused) {
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    // Where the carriage stands is checked before the arguments.
    EXPECT_EQ(
        screw->NewExpose(client.callBack, 0.0, 0.1, 0.3, BrakkaUsbStuff::OneStepPerScanLine, t),
        KxErrors::e_BallScrew_BadPosition);
    EXPECT_EQ(
        screw->NewExpose(client.callBack, 0.01, 0.1, 0.3, BrakkaUsbStuff::OneStepPerScanLine, t),
        KxErrors::e_BallScrew_BadPosition);
    EXPECT_EQ(client.calls.load(), 0);
}

// A carriage that starts inside a limit switch must leave it within the
// switch over-travel (5 mm): from 2 mm inside either switch, a goto to the
// other end leaves it and arrives; a move at the pull-in velocity that
// starts 9.9 mm inside is still in the switch for over two seconds after its
// first 5 mm (more than two of the supervisor's one-second polls), and ends
// with "did not leave switch".
TEST(BallScrewInSwitchAtStart, AnOperationMustLeaveItsStartSwitchWithinTheOverTravel) {
    struct Case {
        const char* knob;
        bool move; // a move left at the pull-in velocity, else a goto
        BallScrewC::DirectionT to;
        KxErrorT result;
        double arriveMM;
    } cases[] = {{"carriage_um=-2000", false, BallScrewC::Left, KxErrorT(0), 650.0},
                 {"carriage_um=652000", false, BallScrewC::Right, KxErrorT(0), 0.0},
                 {"carriage_um=-9900", true, BallScrewC::Left,
                  KxErrors::e_BallScrew_DidNotLeaveSwitch, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        BallScrewOnBoard rig({c.knob});
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.board.Knob("speed", c.move ? "1" : "5"));
        CallBackClient client{BallScrewC::kCallBackMagic};
        unsigned long t = 0;
        ASSERT_EQ(c.move ? rig.screw->Move(client.callBack, c.to, false, 0.0, 0.0095, t)
                         : rig.screw->GotoLimit(client.callBack, c.to, t),
                  KxErrorT(0));
        EXPECT_EQ(client.WaitResult(120000), c.result);
        if (!c.move) {
            EXPECT_NEAR(rig.CarriageMM(), c.arriveMM, 5.0);
        }
    }
}

// The ball screw's controller has no software version to give: the query
// answers "no software version" (20494) at once and leaves the buffer as it
// was, without asking the board (here its status page answers no more).
TEST(BallScrewSoftwareVersion, TheBallScrewHasNoSoftwareVersion) {
    BallScrewOnBoard rig;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.board.Knob("silent_page", "33"));
    unsigned char version = 0xA5;
    EXPECT_EQ(rig.screw->GetSoftwareVersion(&version, nullptr, 10000),
              KxErrors::e_NoSoftwareVersion);
    EXPECT_EQ(version, 0xA5);
    ASSERT_TRUE(rig.board.Knob("silent_page", "-1"));
}
