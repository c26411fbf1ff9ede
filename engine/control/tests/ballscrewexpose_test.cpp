// The ball screw's exposures against the simulated board: the carriage's
// traced motion of a new-plate traverse, the pre-image line register that
// an exposure adds its start to (and puts back when it does not start), the
// strip exposure, and the condition bits.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ballscrew_board.h"

using KxErrors::KxErrorT;
using namespace BrakkaUsbStuff;

namespace {

struct SampleT {
    double ms, mm, mmPerS;
};

struct TraceT {
    std::vector<SampleT> samples;
    double armedMs = -1;
};

TraceT ReadTrace(const std::string& path) {
    TraceT trace;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            std::istringstream note(line.substr(2));
            double ms = 0;
            std::string text;
            if (note >> ms && std::getline(note, text) &&
                text.find("video armed") != std::string::npos && trace.armedMs < 0)
                trace.armedMs = ms;
            continue;
        }
        std::istringstream fields(line);
        SampleT s{};
        if (fields >> s.ms >> s.mm >> s.mmPerS) trace.samples.push_back(s);
    }
    return trace;
}

constexpr double kRightSwitch2EdgeMM = 15.0;

} // namespace

TEST(BallScrewExposeTest, NewExposeCrossesTheImageAtTheExposeVelocityWithTheVideoArmedBefore) {
    BallScrewOnBoard rig({"carriage_um=-2000"});
    ASSERT_TRUE(rig.Start());
    ASSERT_EQ(rig.SetPreImageLines(1000), KxErrorT(0));
    const std::string trace = rig.board.Dir() + "/trace.txt";
    ASSERT_EQ(rig.board.Control("trace " + trace).rfind("ok", 0), 0u);

    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    const double vE = 0.01, start = 0.1, end = 0.15; // the fast path
    ASSERT_EQ(rig.screw->NewExpose(client.callBack, vE, start, end, OneStepPerScanLine, t),
              KxErrorT(0));
    // The start of imaging in scan lines of 10 um, read back from the board.
    EXPECT_EQ(rig.PreImageLines(), 1000 + 10000);
    ASSERT_EQ(client.WaitResult(40000), KxErrorT(0));
    ASSERT_EQ(rig.board.Control("trace off").rfind("ok", 0), 0u);
    EXPECT_EQ(rig.PreImageLines(), 11000); // an exposure that ran keeps its lines

    const TraceT tr = ReadTrace(trace);
    ASSERT_GE(tr.armedMs, 0) << "the video was never armed";
    ASSERT_FALSE(tr.samples.empty());
    // Where the carriage stood when the video was armed.
    double armedMM = NAN, armedV = NAN;
    for (const SampleT& s : tr.samples)
        if (s.ms >= tr.armedMs) {
            armedMM = s.mm;
            armedV = s.mmPerS;
            break;
        }
    ASSERT_FALSE(std::isnan(armedMM));
    EXPECT_NEAR(armedV, vE * 1000, 0.01) << "armed while not cruising at the expose velocity";
    // Armed after the fast stage, before the start of imaging.
    EXPECT_GT(armedMM, kRightSwitch2EdgeMM + start * 1000 - 10.0);
    EXPECT_LT(armedMM, kRightSwitch2EdgeMM + start * 1000);
    // Over the whole imaging distance after arming: the expose velocity.
    int imaging = 0;
    double furthest = 0;
    for (const SampleT& s : tr.samples) {
        if (s.mm < armedMM || s.mm > armedMM + (end - start) * 1000) continue;
        if (s.ms < tr.armedMs) continue;
        ++imaging;
        furthest = std::max(furthest, s.mm);
        EXPECT_NEAR(s.mmPerS, vE * 1000, 0.01) << "at " << s.mm << " mm";
    }
    EXPECT_GT(imaging, 100); // 50 mm at 10 mm/s, a sample every 5 ms
    EXPECT_GT(furthest, armedMM + (end - start) * 1000 - 1.0);
    // And the traverse went on beyond it (the lead-out), then stopped.
    EXPECT_GT(tr.samples.back().mm, armedMM + (end - start) * 1000);
    EXPECT_EQ(tr.samples.back().mmPerS, 0.0);
}

TEST(BallScrewExposeTest, PreImageLinesGainTheStartAndKeepItWhenTheExposureDoesNotStart) {
    BallScrewOnBoard rig({"carriage_um=-2000"});
    ASSERT_TRUE(rig.Start());
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    // 0x012345: the register's value crosses its byte boundaries.
    ASSERT_EQ(rig.SetPreImageLines(0x12345), KxErrorT(0));
    ASSERT_EQ(rig.PreImageLines(), 0x12345);

    // Two steps per scan line: 50 mm is 2500 lines (the short path).
    ASSERT_EQ(rig.screw->NewExpose(client.callBack, 0.01, 0.05, 0.06, TwoStepsPerScanLine, t),
              KxErrorT(0));
    EXPECT_EQ(rig.PreImageLines(), 0x12345 + 2500);
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    // No page data follows here: disarm the page, so the video is not busy.
    ArmVideoPageT disarm{};
    ASSERT_EQ(rig.usb->SetArmVideoPage(disarm), KxErrorT(0));
    t = 0;
    ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    plat::sleep_ms(1200); // past the settle delay, the switch seen by the idle worker

    struct FailCaseT {
        const char* name;
        double velocity, start, end;
        std::vector<std::pair<std::string, std::string>> knobs;
        KxErrorT expected;
    };
    const FailCaseT cases[] = {
        // 700 mm at 2.5 mm/s: a wait longer than its byte, so no program.
        {"ProgramDoesNotBuild", 0.0025, 0.05, 0.75, {}, KxErrors::e_SystemError},
        // The instruction page does not read back: not accepted.
        {"ProgramNotAccepted",
         0.01,
         0.05,
         0.06,
         {{"short_ep0_page", "132"}, {"short_ep0", "0"}},
         KxErrors::e_Transport_NoBytes},
    };
    for (const FailCaseT& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = rig.PreImageLines();
        for (const auto& [knob, value] : c.knobs)
            ASSERT_TRUE(rig.board.Knob(knob, value));
        t = 0;
        EXPECT_EQ(rig.screw->NewExpose(client.callBack, c.velocity, c.start, c.end,
                                       OneStepPerScanLine, t),
                  c.expected);
        // The lines were added before the program was built; they stay
        // (the next exposure's arm writes the register anew). 50 mm is
        // 5000 lines.
        EXPECT_EQ(rig.PreImageLines(), before + 5000);
        ASSERT_TRUE(rig.board.Knob("short_ep0", "-1"));
        ASSERT_TRUE(rig.board.Knob("short_ep0_page", "-1"));
        EXPECT_EQ(client.calls.load(), 2); // no call-back for a refused start
    }

    // A program held back by the settle delay after a stop, then not
    // accepted when the worker sends it: the call-back has the error.
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.01, t),
              KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    t = 0;
    ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    {
        const long held = rig.PreImageLines();
        ASSERT_TRUE(rig.board.Knob("short_ep0_page", "132"));
        ASSERT_TRUE(rig.board.Knob("short_ep0", "0"));
        t = 0;
        ASSERT_EQ(rig.screw->NewExpose(client.callBack, 0.01, 0.05, 0.06, OneStepPerScanLine, t),
                  KxErrorT(0));
        EXPECT_EQ(client.WaitResult(30000), KxErrors::e_Transport_NoBytes);
        EXPECT_EQ(rig.PreImageLines(), held + 5000);
        ASSERT_TRUE(rig.board.Knob("short_ep0", "-1"));
        ASSERT_TRUE(rig.board.Knob("short_ep0_page", "-1"));
        plat::sleep_ms(1200);
    }

    // Arguments that are refused leave the register alone; so does a
    // carriage outside the right switch. (The program that was not accepted
    // has run on the board all the same: the carriage goes back first.)
    t = 0;
    ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    const long before = rig.PreImageLines();
    t = 0;
    EXPECT_EQ(rig.screw->NewExpose(client.callBack, 0.01, 0.05, 0.06, ArmScaleFactorT(2), t),
              KxErrors::e_BallScrew_ArmScaleFactor);
    EXPECT_EQ(rig.screw->NewExpose(client.callBack, 0.01, -0.001, 0.06, OneStepPerScanLine, t),
              KxErrors::e_BallScrew_BadPosition);
    EXPECT_EQ(rig.screw->NewExpose(client.callBack, 0.01, 0.05, 0.04, OneStepPerScanLine, t),
              KxErrors::e_BallScrew_DistanceOverflow);
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.03, t),
              KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    plat::sleep_ms(1200);
    // Outside the right switch the position is refused before any argument
    // is looked at.
    struct Refused {
        const char* name;
        double v, s, e;
        ArmScaleFactorT a;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Refused outside[] = {
        {"good arguments", 0.01, 0.05, 0.06, OneStepPerScanLine},
        {"reserved arm scale factor", 0.01, 0.05, 0.06, ArmScaleFactorT(2)},
        {"negative start", 0.01, -0.001, 0.06, OneStepPerScanLine},
        {"end before start", 0.01, 0.05, 0.04, OneStepPerScanLine},
        {"zero velocity", 0.0, 0.05, 0.06, OneStepPerScanLine},
        {"velocity not a number", nan, 0.05, 0.06, OneStepPerScanLine},
    };
    for (const Refused& c : outside) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.screw->NewExpose(client.callBack, c.v, c.s, c.e, c.a, t),
                  KxErrors::e_BallScrew_BadPosition);
    }
    EXPECT_EQ(rig.PreImageLines(), before);
}

TEST(BallScrewExposeTest, ExposeStripNeedsAKnownPositionThenRunsFromWhereTheCarriageStands) {
    BallScrewOnBoard rig; // the carriage starts outside the switches
    ASSERT_TRUE(rig.Start());
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    ASSERT_EQ(rig.SetPreImageLines(100), KxErrorT(0));
    const long programs = rig.Programs();
    EXPECT_EQ(rig.screw->ExposeStrip(client.callBack, 0.01, 0.005, 0.025, OneStepPerScanLine, t),
              KxErrors::e_BallScrew_PositionNotKnown);
    EXPECT_EQ(rig.Programs(), programs);
    EXPECT_EQ(rig.PreImageLines(), 100);

    ASSERT_EQ(rig.screw->GotoLimitAndLearn(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t),
              KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    double from = 0;
    ASSERT_EQ(rig.screw->GetPosition(from), KxErrorT(0));
    t = 0;
    ASSERT_EQ(rig.screw->ExposeStrip(client.callBack, 0.01, 0.005, 0.025, OneStepPerScanLine, t),
              KxErrorT(0));
    EXPECT_EQ(rig.PreImageLines(), 100 + 500);
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    plat::sleep_ms(1200);
    double to = 0;
    ASSERT_EQ(rig.screw->GetPosition(to), KxErrorT(0));
    // 20 mm of strip, the ramps up and down at 10 mm/s besides.
    EXPECT_GT(to - from, 0.020);
    EXPECT_LT(to - from, 0.020 + 0.004);
}

TEST(BallScrewExposeTest, OldMoveTakesAVelocityCodeAndUnitsOfTwentyMicrons) {
    BallScrewOnBoard rig;
    ASSERT_TRUE(rig.Start());
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    EXPECT_DOUBLE_EQ(BallScrewC::DistanceUnit(), 2e-5);
    const BallScrewC::ScaleFactorC sf = BallScrewC::ScaleFactorC::ConvertToScaleFactor(0.02);
    const double at = rig.CarriageMM();
    ASSERT_EQ(
        rig.screw->Move(client.callBack, BallScrewC::Left, BallScrewC::Current_7, sf, 1000, t),
        KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    EXPECT_NEAR(rig.CarriageMM(), at + 20.0, 0.5);
    // Nothing to go: done at once; velocity codes out of range: refused.
    const long programs = rig.Programs();
    t = 0;
    EXPECT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, BallScrewC::Current_7, sf, 0, t),
              KxErrorT(0));
    EXPECT_EQ(client.WaitResult(1000), KxErrorT(0));
    EXPECT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, BallScrewC::Current_7,
                              BallScrewC::ScaleFactorC(2000, 0), 100, t),
              KxErrors::e_BallScrew_VelocityTooHigh);
    EXPECT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, BallScrewC::Current_7,
                              BallScrewC::ScaleFactorC(65535, 0), 100, t),
              KxErrors::e_BallScrew_VelocityTooLow);
    EXPECT_EQ(rig.Programs(), programs);
}

TEST(BallScrewExposeTest, ReadConditionAnswersTheSwitchesOnceSeenAndStability) {
    BallScrewOnBoard rig({"carriage_um=-2000"});
    ASSERT_TRUE(rig.Start());
    using S = SetterstatusBitVectorC;
    // Only bits that are not the ball screw's: nothing changes.
    S value, wanted(S::Laser_Ready);
    EXPECT_EQ(rig.screw->ReadCondition(nullptr, 0, value, wanted), KxErrorT(0));
    EXPECT_EQ(uint64_t(value), 0u);
    EXPECT_EQ(uint64_t(wanted), uint64_t(S(S::Laser_Ready)));

    wanted = S(S::BallScrew_AtLeft);
    wanted |= S(S::BallScrew_AtRight);
    wanted |= S(S::BallScrew_Stable);
    wanted |= S(S::Laser_Ready);
    EXPECT_EQ(rig.screw->ReadCondition(nullptr, 0, value, wanted), KxErrorT(0));
    EXPECT_EQ(uint64_t(wanted), uint64_t(S(S::Laser_Ready))); // its own bits taken out
    EXPECT_FALSE(value[S::BallScrew_AtLeft]);
    EXPECT_TRUE(value[S::BallScrew_AtRight]);
    EXPECT_TRUE(value[S::BallScrew_Stable]);
}
