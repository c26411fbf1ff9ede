// The ball screw's interpreter programs: whole program pages compared with
// tables worked out by hand, the velocity code, the velocity checks of the
// move and expose forms, the time-out bytes and the time-out list.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/tests/engine_log_capture.h"
#include "BallScrew.h"
#include "BallScrewProgram.h"

using namespace BallScrewPlan;
using KxErrors::KxErrorT;

namespace {
const BallScrewCurrentsT currents{}; // non-expose 7, expose 3, stop cruising 1

// The stop code for a velocity whose ramp to the pull-in velocity takes t1.
std::vector<uint8_t> StopCode(uint8_t t1) {
    // The two three-byte groups led by 27 hold scale factors, high byte first: 0xFFFE is 65534,
    // the code of the pull-in velocity, and 0xFFFF is 65535, the code of standstill. So the
    // carriage ramps down first and stops second. The waits are t1 and the fixed 2, in seconds,
    // which is why the stop adds t1 + 2 seconds to a program's time-out. The code is 16 bytes
    // long, and a test below relies on that length.
    return {27, 0xFF, 0xFE, 10, 21, 40, t1, 27, 0xFF, 0xFF, 10, 12, 21, 41, 2, 0};
}

// The first vector is taken by value, so the shared head of the expose programs can be extended by
// one case and used again unchanged by the next.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The whole page: PC and Result zero, the program, zeros to the end.
void ExpectPage(const BallScrewProgramC& p, const std::vector<uint8_t>& program) {
    // Two of the page's 64 bytes come before the program. A longer table would make the copy below
    // run past the end of the vector, so the check must come first and must be an ASSERT. It
    // leaves this helper, not the test that called it.
    ASSERT_LE(program.size(), 62u);
    std::vector<uint8_t> want(64, 0);
    std::copy(program.begin(), program.end(), want.begin() + 2);
    const std::vector<uint8_t> got(p.Page().b, p.Page().b + 64);
    EXPECT_EQ(got, want);
}

// Looks up a program counter and returns its text, passing the error on through the reference. The
// pointer starts as null and a null becomes an empty string, because building a std::string from a
// null pointer is undefined.
std::string TextAt(const BallScrewProgramC& p, int pc, KxErrorT& error) {
    const char* text = nullptr;
    p.LookUpTimeOutPoint(pc, error, text);
    return text ? text : "";
}
} // namespace

// The code of a velocity is 125 / v, rounded to quarters: 125 / 0.012 is 10416.67, which becomes
// 10416.75. A larger code therefore means a slower carriage. Zero velocity has its own code,
// 65535, and converts back to exactly 0.
TEST(BallScrewProgram, ScaleFactorConversions) {
    EXPECT_EQ(double(BallScrewScaleFactorC::ConvertToScaleFactor(0.0)), 65535.0);
    EXPECT_EQ(BallScrewScaleFactorC::ConvertToScaleFactor(0.0).ConvertToVelocity(), 0.0);
    const BallScrewScaleFactorC slow = BallScrewScaleFactorC::ConvertToScaleFactor(0.012);
    EXPECT_EQ(double(slow), 10416.75);
    EXPECT_NEAR(slow.ConvertToVelocity(), 0.012, 1e-6);
    // Both ends of the range: 125 / 0.07 is about 1786, below the fastest code of 2048, and a
    // negative velocity has no code, so both give 0. For 0.0015 the quotient is about 83333, too
    // large for 16 bits, and the code is held at 65534, one short of the code for standstill.
    EXPECT_EQ(double(BallScrewScaleFactorC::ConvertToScaleFactor(0.07)), 0.0);
    EXPECT_EQ(double(BallScrewScaleFactorC::ConvertToScaleFactor(-0.01)), 0.0);
    EXPECT_EQ(double(BallScrewScaleFactorC::ConvertToScaleFactor(0.0015)), 65534.0);
    {
        // The value 0 stands for no velocity at all: an error, not a warning.
        EngineLogCapture capture;
        EXPECT_TRUE(std::isinf(BallScrewScaleFactorC(0, 0).ConvertToVelocity()));
        const std::vector<std::string> lines = EngineLogCapture::Texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" ERROR: BallScrewC::ScaleFactorC::ConvertToVelocity()"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("Bad scale factor"), std::string::npos) << lines[0];
    }
    // The constructor rounds to the nearest quarter and a tie goes up: 2.3 is 9.2 quarters, so 9,
    // or 2 and 1/4; 2.375 is 9.5 quarters, so 10, or 2 and 2/4. The comparisons below work on
    // these rounded values.
    const BallScrewScaleFactorC a(2.3), b(2.375);
    EXPECT_EQ(a.Integer(), 2);
    EXPECT_EQ(a.Fraction(), 1);
    EXPECT_EQ(b.Integer(), 2);
    EXPECT_EQ(b.Fraction(), 2);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b >= a);
}

// Old and new move forms with velocities below, at and above their bounds.
TEST(BallScrewProgram, VelocityChecksOfTheMoveForms) {
    struct Case {
        const char* name;
        bool oldForm;
        double velocity;   // new form
        double scale;      // old form
        KxErrorT expected; // result before anything is sent
    };
    // The old form passes a scale factor, so its bounds run the other way: 2082.75 is a quarter
    // below the code of the maximum velocity and is therefore too fast, and 0 counts as too fast
    // as well. Zero means opposite things in the two forms: as a new-form velocity it is accepted
    // and stands for pull-in, while the old form's code for standstill, 65535, is refused as too
    // low.
    const Case cases[] = {
        {"new, 0 means pull-in", false, 0.0, 0, KxErrorT(0)},
        {"new, pull-in", false, PullInVelocity, 0, KxErrorT(0)},
        {"new, below pull-in", false, 0.0015, 0, KxErrors::e_BallScrew_VelocityTooLow},
        {"new, negative", false, -0.01, 0, KxErrors::e_BallScrew_VelocityTooLow},
        {"new, slow", false, 0.012, 0, KxErrorT(0)},
        {"new, maximum", false, MaximumVelocity, 0, KxErrorT(0)},
        {"new, above maximum", false, 0.061, 0, KxErrors::e_BallScrew_VelocityTooHigh},
        {"old, stopped code", true, 0, 65535.0, KxErrors::e_BallScrew_VelocityTooLow},
        {"old, pull-in", true, 0, 65534.0, KxErrorT(0)},
        {"old, maximum", true, 0, 2083.0, KxErrorT(0)},
        {"old, above maximum", true, 0, 2082.75, KxErrors::e_BallScrew_VelocityTooHigh},
        {"old, zero code", true, 0, 0.0, KxErrors::e_BallScrew_VelocityTooHigh},
        {"old, slow", true, 0, 10416.75, KxErrorT(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row fills the field of its own form and leaves the other at 0, so the flag must
        // choose the check. A zero from the unused field would be judged as a real value.
        const KxErrorT rc = c.oldForm ? CheckMoveScaleFactor(BallScrewScaleFactorC(c.scale))
                                      : CheckMoveVelocity(c.velocity);
        EXPECT_EQ(rc, c.expected);
    }
}

TEST(BallScrewProgram, ExposeVelocityIsRefusedOutsideItsRangeAndDoubtfulNearIt) {
    struct Case {
        double v;
        KxErrorT expected;
        bool doubtful;
    };
    // The result and the doubtful flag are independent: 0.02 is accepted yet doubtful, and not a
    // number is refused without being doubtful. The upper limit is the fastest code, 125 / 2048 or
    // about 0.06104 m/s, and not MaximumVelocity, so an exposure may run at 0.0605 where a
    // new-form move may not.
    const Case cases[] = {
        {0.0, KxErrors::e_BallScrew_VelocityTooLow, true},
        {-0.01, KxErrors::e_BallScrew_VelocityTooLow, true},
        {std::nan(""), KxErrors::e_BallScrew_VelocityTooLow, false},
        {0.002, KxErrorT(0), true},
        {0.01, KxErrorT(0), false},
        {0.02, KxErrorT(0), true},
        {MaximumVelocity, KxErrorT(0), true},
        {0.0605, KxErrorT(0), true},
        {125.0 / 2048.0, KxErrorT(0), true},
        {0.0611, KxErrors::e_BallScrew_VelocityTooHigh, true},
        {0.07, KxErrors::e_BallScrew_VelocityTooHigh, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        // Reset for each row, so that a flag raised by an earlier velocity cannot pass for this
        // row's answer.
        bool doubtful = false;
        EXPECT_EQ(CheckExposeVelocity(c.v, doubtful), c.expected);
        EXPECT_EQ(doubtful, c.doubtful);
    }
}

// Every velocity a caller can hand over, through each conversion and check:
// not a number and the infinities are refused or coded as a bad velocity,
// tiny ones take the slowest code with a warning, and no conversion leaves
// the range of the integer it is made into (the sanitizer's build would
// stop on one that did).
TEST(BallScrewProgram, VelocityTableThroughEveryConversionAndCheck) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const KxErrorT ok = KxErrorT(0), low = KxErrors::e_BallScrew_VelocityTooLow,
                   high = KxErrors::e_BallScrew_VelocityTooHigh;
    struct Case {
        const char* name;
        double v;
        double code;     // ConvertToScaleFactor's code
        const char* log; // what the conversion logs ("" nothing)
        KxErrorT move;   // CheckMoveVelocity and IsValidVelocity
        KxErrorT expose; // CheckExposeVelocity
    };
    // The tiny rows matter because of 125 / v: 1e-17 gives 1.25e19, too large for a signed 64-bit
    // integer, 1e-20 gives 1.25e22, too large for an unsigned one, and the smallest subnormal
    // gives infinity. The quotient must be limited while it is still a double. The last two
    // columns differ on purpose: a move takes zero as pull-in and refuses 1e-17, while an exposure
    // refuses zero and accepts 1e-17.
    const Case cases[] = {
        {"not a number", nan, 0.0, "Bad velocity (m/s)", low, low},
        {"-not a number", -nan, 0.0, "Bad velocity (m/s)", low, low},
        {"+infinity", inf, 0.0, "Bad velocity (m/s)", high, high},
        {"-infinity", -inf, 0.0, "Bad velocity (m/s)", low, low},
        {"zero", 0.0, 65535.0, "", ok, low},
        {"-zero", -0.0, 65535.0, "", ok, low},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), 65534.0,
         "Very low velocity (m/s)", low, ok},
        {"smallest normal", std::numeric_limits<double>::min(), 65534.0, "Very low velocity (m/s)",
         low, ok},
        {"1e-17", 1e-17, 65534.0, "Very low velocity (m/s)", low, ok},
        {"1e-20", 1e-20, 65534.0, "Very low velocity (m/s)", low, ok},
        {"-1e-20", -1e-20, 0.0, "Bad velocity (m/s)", low, low},
        {"just below pull-in", 0.0019, 65534.0, "Very low velocity (m/s)", low, ok},
        {"pull-in", PullInVelocity, 65534.0, "", ok, ok},
        {"slow", 0.012, 10416.75, "", ok, ok},
        {"maximum", MaximumVelocity, 2083.0, "", ok, ok},
        {"just above maximum", 0.0601, 2079.75, "", high, ok},
        {"fastest code", 125.0 / 2048.0, 2048.0, "", high, ok},
        {"beyond the fastest code", 0.062, 0.0, "Bad velocity (m/s)", high, high},
        {"largest", std::numeric_limits<double>::max(), 0.0, "Bad velocity (m/s)", high, high},
        {"lowest", std::numeric_limits<double>::lowest(), 0.0, "Bad velocity (m/s)", low, low},
    };
    EngineLogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture serves the whole table, so lines logged for earlier rows have to be gone
        // before this row's lines are counted.
        EngineLogCapture::Take();
        const BallScrewScaleFactorC code = BallScrewScaleFactorC::ConvertToScaleFactor(c.v);
        EXPECT_EQ(double(code), c.code);
        // The log is read before the checks further down run, so the count of one line, or none,
        // belongs to the conversion alone.
        const std::vector<std::string> lines = EngineLogCapture::Texts();
        if (*c.log) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(std::string("BallScrewC::ConvertToScaleFactor(): ") + c.log),
                      std::string::npos)
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        EXPECT_EQ(CheckMoveVelocity(c.v), c.move);
        // The control object's public check has to agree with the plan's own check on every row,
        // so that a caller who asks beforehand gets the same answer as the move.
        EXPECT_EQ(BallScrewC::IsValidVelocity(c.v), c.move);
        bool doubtful = false;
        EXPECT_EQ(CheckExposeVelocity(c.v, doubtful), c.expose);
        // The velocity of the code is finite and never negative.
        const double back = code.ConvertToVelocity();
        EXPECT_FALSE(std::isnan(back));
        EXPECT_GE(back, 0.0);
    }
}

// Real numbers that no 16.2 code holds saturate at its ends; the code of a
// command page is its scale-factor field and the low bits of its fraction.
TEST(BallScrewProgram, ScaleFactorFromRealsOutOfRangeAndFromACommandPage) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double d;
        uint16_t integer;
        uint8_t fraction;
    };
    // The largest value is 65535.75: 16 integer bits and two fraction bits. At 65536.0 a plain
    // cast to 16 bits would wrap to 0, which is the code for a bad velocity, so the value is held
    // at the top instead. Not a number and negative values go to 0.
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {-inf, 0, 0},
        {-1.0, 0, 0},
        {65535.75, 65535, 3},
        {65536.0, 65535, 3},
        {1e300, 65535, 3},
        {inf, 65535, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        const BallScrewScaleFactorC s(c.d);
        EXPECT_EQ(s.Integer(), c.integer);
        EXPECT_EQ(s.Fraction(), c.fraction);
    }
    // The integer part fills the first two bytes and the fraction is the low two bits of byte 2:
    // 0x87 & 3 is 3, or 0.75, which makes 10416.75. The extra bits set in bytes 2 and 3 would show
    // up in the fraction if the mask were too wide.
    BrakkaUsbStuff::BallScrewCommandPageT page{};
    page.SetU16(0, 10416);  // the record holds the field in host order
    page.b[2] = 0x80 | 0x7; // direction bit and other bits beside the fraction
    page.b[3] = 0x47;
    const BallScrewScaleFactorC fromPage(page);
    EXPECT_EQ(fromPage.Integer(), 10416);
    EXPECT_EQ(fromPage.Fraction(), 3);
    EXPECT_EQ(double(fromPage), 10416.75);
}

// Whole programs against tables worked out by hand from the planning rules.
TEST(BallScrewProgram, WholeProgramPages) {
    const double vE = 0.01;
    const BallScrewScaleFactorC expose = BallScrewScaleFactorC::ConvertToScaleFactor(vE);
    // These figures repeat the planning sums for the goto cases: the time to ramp from rest to the
    // maximum, then the time and distance of the ramp down to 0.012 m/s, the distance being the
    // mean velocity times the time. The last two are the extra seconds at the slow velocity in
    // case the switch lies farther off than estimated, and for running on past it.
    const double tRF = MaximumVelocity / Acceleration;
    const double tFS = (MaximumVelocity - 0.012) / Acceleration;
    const double dFS = (MaximumVelocity + 0.012) / 2 * tFS;
    const double extra = (NominalTravel - EstimatedSwitchSeparation) / 0.012;
    const double overTravel = SwitchOverTravel / 0.012;

    struct Case {
        const char* name;
        // Builds into a program the loop supplies and hands back the time-out in milliseconds. The
        // lambdas capture the locals above by reference, so they may run only while this test's
        // frame lives.
        std::function<KxErrorT(BallScrewProgramC&, unsigned long&)> build;
        std::vector<uint8_t> program;
        unsigned long timeOutMS;
    };
    // The opening shared by both new-expose programs: 0x30D4 is 12500, the code of 0.01 m/s, and
    // the final 2 is the wait in seconds for leaving switch 1.
    const std::vector<uint8_t> exposeHead = {19, 27, 0x30, 0xD4, 14, 10, 1, 21, 33, 2};
    // Positions are in counts of 4e-5 m, high byte first, and a wait is the last byte of its
    // instruction. In the first case 0x13EC is 5100 counts or 0.204 m, 20.4 s at 0.01 m/s; 3 s of
    // allowance makes 23.4, rounded up to 24. The time-out is the sum of all the waits, with those
    // of the stop code written as the first term. The byte that arms the video is 23 for one step
    // per scan line and 24 for two. In the old move 0x15C2 is 5570, about 0.0224 m/s, since 500
    // units are too short to reach the maximum.
    const Case cases[] = {
        {"new expose, start 0.1 m at 0.01 m/s: fast path, K = 1550, T3 = 7",
         [&](BallScrewProgramC& p, unsigned long& t) {
             return MakeNewExpose(p, currents, expose, 2500, 5000,
                                  BrakkaUsbStuff::OneStepPerScanLine, t);
         },
         Cat(Cat(exposeHead, {35,   4,    27, 0x08, 0x23, 18, 10, 21, 22, 0x06, 0x0E, 7, 27,
                              0x30, 0xD4, 14, 10,   21,   40, 3,  23, 22, 0x13, 0xEC, 24}),
             StopCode(2)),
         (2 + 2) * 1000 + (2 + 4 + 7 + 3 + 24) * 1000},
        {"new expose, start 0.05 m: short path, armed at pc 14",
         [&](BallScrewProgramC& p, unsigned long& t) {
             return MakeNewExpose(p, currents, expose, 1250, 5000,
                                  BrakkaUsbStuff::TwoStepsPerScanLine, t);
         },
         Cat(Cat(exposeHead, {40, 3, 35, 4, 24, 22, 0x18, 0x83, 29}), StopCode(2)),
         4000 + (2 + 3 + 4 + 29) * 1000},
        {"expose strip of 0.2 m at 0.01 m/s",
         [&](BallScrewProgramC& p, unsigned long& t) {
             return MakeExposeStrip(p, currents, expose, 5000, BrakkaUsbStuff::OneStepPerScanLine,
                                    t);
         },
         Cat({19, 10,   27,   0xFF, 0xFF, 2,  21, 37, 0,  1,  1,    41,   1, 10,
              27, 0x30, 0xD4, 14,   1,    21, 40, 2,  23, 22, 0x13, 0x88, 23},
             StopCode(2)),
         4000 + (1 + 1 + 2 + 23) * 1000},
        {"two-stage goto left from 0.1 m, right switch at 0, separation estimated",
         [&](BallScrewProgramC& p, unsigned long& t) {
             const double target = EstimatedSwitchSeparation;
             return MakeTwoStageGotoLimit(
                 p, currents, MaximumVelocity, (target - 0.1) / MaximumVelocity + tRF,
                 target - (dFS + SwitchOverTravel), 0.012, tFS + extra + overTravel, 1, t);
         },
         {19, 27,   0x08, 0x23, 18, 10, 1, 21, 38,   0x3B, 0x9D, 12, 30, 0x28, 0xB0, 21, 32, 7,
          27, 0xFF, 0xFE, 10,   21, 40, 2, 27, 0xFF, 0xFF, 10,   12, 21, 41,   2,    35, 0,  0},
         4000 + (12 + 7) * 1000},
        {"single-stage goto right with no switch known",
         [&](BallScrewProgramC& p, unsigned long& t) {
             return MakeSingleStageGotoLimit(p, currents, 0.012, NominalTravel / 0.012, 0, t);
         },
         {19, 30, 0x28, 0xB0, 18,   10,   2,  21, 32, 60, 27, 0xFF, 0xFE, 10,
          21, 40, 2,    27,   0xFF, 0xFF, 10, 12, 21, 41, 2,  34,   0,    0},
         64000},
        {"old move of 500 units at the maximum velocity: peak velocity only",
         [&](BallScrewProgramC& p, unsigned long& t) {
             return MakeMove(p, currents, 1, 8, BallScrewScaleFactorC(2083.0),
                             500 * OldMoveDistanceUnit, 0.2, t);
         },
         Cat({19, 27, 0x15, 0xC2, 18, 10, 1, 21, 38, 0x14, 0x05, 4}, StopCode(2)), 8000},
        {"move right at the pull-in velocity with current 2",
         [&](BallScrewProgramC& p, unsigned long& t) {
             return MakeMove(p, currents, 0, 2, BallScrewScaleFactorC(65534.0), 0.004, 0.3, t);
         },
         // r = 0.3 - 0.004 = 0.296 m = 7400 = 0x1CE8; T = ceil(0.004 / vP + 3) = 6
         Cat({19, 27, 0xFF, 0xFE, 13, 10, 2, 21, 39, 0x1C, 0xE8, 6}, StopCode(1)), 3000 + 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh program for each row: the page is compared to its last byte, so bytes left from
        // a longer program would fail a shorter one.
        BallScrewProgramC p;
        unsigned long timeOut = 0;
        ASSERT_EQ(c.build(p, timeOut), KxErrorT(0));
        ExpectPage(p, c.program);
        // A goto leaves pc at its switch check, three bytes before the end.
        const bool endsWithCheck = c.program.size() >= 3 && c.program[c.program.size() - 3] >= 34 &&
                                   c.program[c.program.size() - 3] <= 35;
        EXPECT_EQ(p.Pc() + (endsWithCheck ? 3 : 0), static_cast<int>(c.program.size()));
        EXPECT_EQ(timeOut, c.timeOutMS);
    }

    // The stop page sets the standstill code at once, with no ramp through the pull-in velocity
    // and no waits, which is why MakeStop returns no time-out.
    BallScrewProgramC stop;
    MakeStop(stop, currents);
    ExpectPage(stop, {19, 27, 0xFF, 0xFF, 12, 10, 21, 0});
}

// The program counters index the program and not the page, whose first two bytes are the header.
// They can be read off the first table of the whole-page test, which is built from the same
// arguments: index 8 holds 33, the wait for leaving switch 1, and index 48 holds 41, the last wait
// of the stop code.
TEST(BallScrewProgram, TimeOutPointsOfTheFastExpose) {
    BallScrewProgramC p;
    unsigned long t = 0;
    ASSERT_EQ(MakeNewExpose(p, currents, BallScrewScaleFactorC::ConvertToScaleFactor(0.01), 2500,
                            5000, BrakkaUsbStuff::OneStepPerScanLine, t),
              KxErrorT(0));
    struct Point {
        int pc;
        KxErrorT error;
        const char* text;
    };
    // Each known point is the byte that names a wait, such as 22 at 18 and 31, or 40 at 28 and 40.
    // Index 12 holds 27, which sets a scale factor and waits for nothing, so it has no entry and
    // the lookup answers with a system error. Any change to the program's length before a point
    // moves the counters here.
    const Point points[] = {
        {8, KxErrors::e_BallScrew_DidNotLeaveSwitch, "We did not leave switch 1"},
        {10, KxErrors::e_BallScrew_DidNotLeaveSwitch, "We did not leave switch 2"},
        {18, KxErrors::e_BallScrew_CommandDidNotFinish,
         "Did not reach pre-expose deceleration point"},
        {28, KxErrors::e_BallScrew_CommandDidNotFinish,
         "We never reached cruise so never armed the video"},
        {31, KxErrors::e_BallScrew_CommandDidNotFinish, "We never reached the end of the expose"},
        {40, KxErrors::e_BallScrew_CommandDidNotFinish,
         "We never reached cruise at pullin velocity"},
        {48, KxErrors::e_BallScrew_CommandDidNotFinish, "We never stopped"},
        {12, KxErrors::e_SystemError, "Not a PC which is a known timeout"},
    };
    for (const Point& pt : points) {
        SCOPED_TRACE(pt.pc);
        KxErrorT error = KxErrorT(0);
        EXPECT_EQ(TextAt(p, pt.pc, error), pt.text);
        EXPECT_EQ(error, pt.error);
    }
}

TEST(BallScrewProgram, StopCodeFitsExactlyAtTheEndOfThePage) {
    BallScrewProgramC p;
    unsigned long s = 0;
    // The program area has 62 bytes and the stop code takes 16, so 46 is the last place where it
    // fits: 46 + 16 = 62.
    p.SetPc(46);
    EXPECT_EQ(p.AddStopCode(0.012, 1, s), KxErrorT(0));
    EXPECT_EQ(s, 4000u);
    EXPECT_EQ(p.Pc(), 62);
    p.Reset();
    // One byte further on it would need 63. The refusal must come before anything is written: the
    // caller's seconds keep their 123 and the page stays zero, so no half-written stop code can be
    // left behind.
    p.SetPc(47);
    s = 123;
    EXPECT_EQ(p.AddStopCode(0.012, 1, s), KxErrors::e_SystemError);
    EXPECT_EQ(s, 123u);
    for (int i = 2; i < 64; ++i)
        EXPECT_EQ(p.Page().b[i], 0) << i;
    p.Reset();
    // From the maximum velocity the ramp's wait is 3 s instead of 2, and the fixed 2 s make 5000
    // ms. The time is assigned and not added, or the 123 left from above would show.
    EXPECT_EQ(p.AddStopCode(MaximumVelocity, 1, s), KxErrorT(0));
    EXPECT_EQ(s, 5000u);
}

TEST(BallScrewProgram, TimeOutListKeepsTenPointsAndPrefersTheHigherEntry) {
    BallScrewProgramC p;
    // The list fills from slot 9 down to slot 0, so point i lands in slot 9 - i. The eleventh
    // finds no room and is dropped without disturbing the others, and its counter is then unknown
    // to the lookup.
    for (int i = 0; i < 11; ++i)
        p.AddTimeOutPoint(i, KxErrorT(21000 + i), "point");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p.TimeOutPoint(9 - i).ProgramCounter, i);
    KxErrorT error = KxErrorT(0);
    EXPECT_EQ(TextAt(p, 10, error), "Not a PC which is a known timeout");
    p.ResetTimeOutList();
    // Two entries for one counter go to slots 9 and 8. The lookup prefers the higher slot, so the
    // entry added first wins.
    p.AddTimeOutPoint(5, KxErrorT(1), "first");
    p.AddTimeOutPoint(5, KxErrorT(2), "second");
    EXPECT_EQ(TextAt(p, 5, error), "first");
    EXPECT_EQ(error, KxErrorT(1));
    // The third entry after the reset takes slot 7. The counter is kept as a byte, so 300 becomes
    // 44, and the text is cut to 260 characters.
    p.AddTimeOutPoint(300, KxErrorT(3), std::string(400, 'x').c_str());
    EXPECT_EQ(p.TimeOutPoint(7).ProgramCounter, 300 & 0xFF);
    EXPECT_EQ(p.TimeOutPoint(7).Text.size(), 260u);
}

// A wait longer than its byte is refused, never written wrapped.
TEST(BallScrewProgram, TimeOutsOverTheirByteAreRefused) {
    BallScrewProgramC p;
    unsigned stored = 0;
    // Waits are rounded up to whole seconds, so 255.0 just fits its byte and 255.01 would need
    // 256. The refused wait leaves the program counter at 1, where the first one put it.
    EXPECT_EQ(p.PutTimeOut(255.0, stored), KxErrorT(0));
    EXPECT_EQ(stored, 255u);
    EXPECT_EQ(p.PutTimeOut(255.01, stored), KxErrors::e_SystemError);
    EXPECT_EQ(p.Pc(), 1);

    // Long distances at low velocities need waits of several hundred seconds.
    unsigned long t = 0;
    // The travel alone is too long for one byte: 40000 counts are 1.6 m, or 800 s at 0.002 m/s,
    // 30000 counts are 1.2 m, or 600 s, and 0.6 m at the pull-in velocity takes over 310 s. The
    // builders have to pass the refusal on instead of returning a program with a shortened wait.
    const BallScrewScaleFactorC slow = BallScrewScaleFactorC::ConvertToScaleFactor(0.002);
    EXPECT_EQ(MakeExposeStrip(p, currents, slow, 40000, BrakkaUsbStuff::OneStepPerScanLine, t),
              KxErrors::e_SystemError);
    EXPECT_EQ(MakeNewExpose(p, currents, slow, 0, 30000, BrakkaUsbStuff::OneStepPerScanLine, t),
              KxErrors::e_SystemError);
    EXPECT_EQ(MakeMove(p, currents, 1, 8, BallScrewScaleFactorC(65534.0), 0.6, 0.0, t),
              KxErrors::e_SystemError);
}

// The supervisor's reading of the Result byte, for a goto program whose
// time-out points are known.
TEST(BallScrewProgram, ResultByteOutcomes) {
    BallScrewProgramC p;
    unsigned long t = 0;
    // This program has the layout of the single-stage goto in the whole-page test. Index 8 is the
    // wait for switch 1 and index 25 the switch check at the very end, so the same Result byte of
    // 6 means a missing switch at one and a wrong switch at the other.
    ASSERT_EQ(MakeSingleStageGotoLimit(p, currents, 0.012, 10, 0, t), KxErrorT(0));
    using O = BallScrewProgramOutcomeT;
    struct Case {
        const char* name;
        uint8_t result, pc;
        KxErrorT pending;
        unsigned long ms;
        bool tooBig;
        O::NextT next;
        KxErrorT expected;
    };
    const KxErrorT ok = KxErrorT(0);
    // A Result of 0 is tolerated until 1000 ms have passed, while 1 keeps running at 5000 ms, so
    // the time matters just for a program that has not started. An error already pending is kept
    // over the one for not starting. The tooBig flag separates an arm that came too late from
    // other arm failures. Stopping asks for a stop still to be made; an opened cover goes straight
    // to Finished although it carries an error.
    const Case cases[] = {
        {"not started yet", 0, 0, ok, 999, false, O::KeepRunning, ok},
        {"never started", 0, 0, ok, 1000, false, O::Stopping,
         KxErrors::e_BallScrew_CypressInstructionError},
        {"never started after an earlier fault", 0, 0, KxErrors::e_BallScrew_Stopped, 1000, false,
         O::Stopping, KxErrors::e_BallScrew_Stopped},
        {"running", 1, 8, ok, 5000, false, O::KeepRunning, ok},
        {"ran to its end", 2, 0, ok, 5000, false, O::Finished, ok},
        {"pc overflow", 3, 0, ok, 5000, false, O::Stopping, KxErrors::e_SystemError},
        {"illegal op code", 4, 0, ok, 5000, false, O::Stopping, KxErrors::e_SystemError},
        {"arm too late", 5, 0, ok, 5000, true, O::Stopping,
         KxErrors::e_BallScrew_TooLateToStartVideo},
        {"arm failed otherwise", 5, 0, ok, 5000, false, O::Stopping,
         KxErrors::e_BallScrew_CypressInstructionError},
        {"switch 1 never came", 6, 8, ok, 5000, false, O::Stopping,
         KxErrors::e_BallScrew_CommandDidNotFinish},
        {"wrong switch", 6, 25, ok, 5000, false, O::Stopping, KxErrors::e_BallScrew_WrongSwitch},
        {"time-out at an unknown pc", 6, 3, ok, 5000, false, O::Stopping, KxErrors::e_SystemError},
        {"covers opened", 7, 8, ok, 5000, false, O::Finished, KxErrors::e_BallScrew_CoversOpen},
        {"carriage link fault", 0x85, 7, ok, 5000, false, O::Stopping,
         KxErrors::e_BallScrew_CypressInstructionError},
        {"unknown result", 9, 0, ok, 5000, false, O::Stopping,
         KxErrors::e_BallScrew_CypressInstructionError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const O o = InterpretResult(c.result, c.pc, p, c.pending, c.ms, c.tooBig);
        EXPECT_EQ(o.Next, c.next);
        EXPECT_EQ(o.Result, c.expected);
    }
}

TEST(BallScrewProgram, ExposeArgumentsAreCheckedInOrder) {
    using A = BrakkaUsbStuff::ArmScaleFactorT;
    const A one = BrakkaUsbStuff::OneStepPerScanLine;
    struct Case {
        const char* name;
        double v, s, e;
        A a;
        KxErrorT expected;
    };
    // The row "velocity first" has every argument wrong and must report the velocity. Counts are
    // 16 bits of 4e-5 m, so positions and distances end near 2.62 m: 2.7 m would be 67500 counts.
    // An end before the start is reported as a distance overflow, not as a bad position, and a
    // doubtful velocity alone does not refuse the exposure.
    const Case cases[] = {
        {"the example", 0.01, 0.1, 0.3, one, KxErrorT(0)},
        {"doubtful but accepted", 0.02, 0.1, 0.3, BrakkaUsbStuff::TwoStepsPerScanLine, KxErrorT(0)},
        {"zero velocity", 0.0, 0.1, 0.3, one, KxErrors::e_BallScrew_VelocityTooLow},
        {"negative velocity", -0.01, 0.1, 0.3, one, KxErrors::e_BallScrew_VelocityTooLow},
        {"above the maximum, doubtful only", 0.0605, 0.1, 0.3, one, KxErrorT(0)},
        {"too fast", 0.08, 0.1, 0.3, one, KxErrors::e_BallScrew_VelocityTooHigh},
        {"velocity first", 0.0, -1.0, -2.0, A(2), KxErrors::e_BallScrew_VelocityTooLow},
        {"reserved arm scale factor", 0.01, 0.1, 0.3, A(2), KxErrors::e_BallScrew_ArmScaleFactor},
        {"negative start", 0.01, -0.001, 0.3, one, KxErrors::e_BallScrew_BadPosition},
        {"start beyond 16 bits", 0.01, 2.7, 2.8, one, KxErrors::e_BallScrew_BadPosition},
        {"end before start", 0.01, 0.1, 0.05, one, KxErrors::e_BallScrew_DistanceOverflow},
        {"distance beyond 16 bits", 0.01, 0.0, 2.7, one, KxErrors::e_BallScrew_DistanceOverflow},
        {"not a number", 0.01, std::nan(""), 0.3, one, KxErrors::e_BallScrew_BadPosition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckExposeArguments("BallScrewC::NewExpose()", c.v, c.s, c.e, c.a), c.expected);
    }
}

TEST(BallScrewProgram, ExposeCountsIgnoreRepresentationErrors) {
    EXPECT_EQ(StartCount(0.1), 2500);
    // The start is rounded down and the length up, each with a small tolerance. Plain truncation
    // would turn 0.3 into 7499, while 0.30003 is truly 7500.75 and does go down to 7500. A length
    // of 0.20001 m is 5000.25 counts and goes up to 5001.
    EXPECT_EQ(StartCount(0.3), 7500); // 0.3 / 4e-5 is 7499.999999999999 in doubles
    EXPECT_EQ(StartCount(0.30003), 7500);
    EXPECT_EQ(ImagingCount(0.1, 0.3), 5000);
    EXPECT_EQ(ImagingCount(0.1, 0.30001), 5001);
    EXPECT_EQ(ImagingCount(0.1, 0.1), 0);
}

// The supervisor's first cycle takes only the three operations that run
// programs.
TEST(BallScrewProgram, OnlyGotosMovesAndExposuresAreSupervised) {
    EngineLogCapture capture;
    const struct {
        int type;
        KxErrorT rc;
    } cases[] = {{1, KxErrorT(0)},
                 {2, KxErrorT(0)},
                 {3, KxErrorT(0)},
                 {0, KxErrors::e_SystemError},
                 {4, KxErrors::e_SystemError},
                 {-1, KxErrors::e_SystemError}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EngineLogCapture::Take();
        EXPECT_EQ(CheckOperationType(c.type), c.rc);
        const bool logged = EngineLogCapture::Contains(
            " ERROR: BallScrewC::RunCypressInstructions(): Bad operation type: " +
            std::to_string(c.type));
        // Checks both directions: a refused type must name itself in the log, and an accepted one
        // must not log the error.
        EXPECT_EQ(logged, c.rc != KxErrorT(0));
    }
}

// The control object's own names for the plan's figures and the current
// steps, and its printers.
TEST(BallScrewProgram, TheControlObjectsFiguresAndNames) {
    // At constant acceleration the distance is the difference of the squared velocities over twice
    // the acceleration: 0.05 squared over 2 x 0.05 m/s2 is 0.025 m. The order of the two
    // velocities makes no difference, so speeding up and slowing down need the same distance, and
    // equal velocities need none.
    EXPECT_DOUBLE_EQ(BallScrewC::GetRampDistanceM(0.0, 0.05), 0.025);
    EXPECT_DOUBLE_EQ(BallScrewC::GetRampDistanceM(0.05, 0.0), 0.025);
    EXPECT_DOUBLE_EQ(BallScrewC::GetRampDistanceM(0.012, 0.06),
                     BallScrewC::GetRampDistanceM(0.06, 0.012));
    EXPECT_DOUBLE_EQ(BallScrewC::GetRampDistanceM(0.03, 0.03), 0.0);
    EXPECT_EQ(BallScrewC::NominalSwitch1toSwitch2(), 0.015);
    // The values start outside the expected answers, so an output the call left unset would show.
    double lo = -1, hi = -1, standard = -1;
    BallScrewC::GetCurrentOffsetLimitsPercent(lo, hi, standard);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 130.0);
    EXPECT_EQ(standard, 130.0);
    EXPECT_EQ(BallScrewC::CurrentAsPercentage(BallScrewC::Current_4), 59.0);
    // A step outside the enumeration gives not a number instead of reading past the known steps.
    // It needs isnan, as not a number compares unequal even to itself.
    EXPECT_TRUE(std::isnan(BallScrewC::CurrentAsPercentage(static_cast<BallScrewC::CurrentT>(8))));
    BallScrewC::CurrentT step = BallScrewC::Current_1;
    // The percentage need not match a step exactly: 60 selects step 4, whose own figure is 59.
    // Above the limit of 130 the call is refused and the step keeps its earlier value, which the
    // last check here relies on.
    EXPECT_EQ(BallScrewC::PercentageAsCurrent(60.0, step), KxErrorT(0));
    EXPECT_EQ(step, BallScrewC::Current_4);
    EXPECT_EQ(BallScrewC::PercentageAsCurrent(131.0, step), KxErrors::e_BallScrew_BadCurrentOffset);
    EXPECT_EQ(step, BallScrewC::Current_4);

    // Prints through the stream operators, as a log line would. Values outside the enumerations
    // are included below: they must come out with their number, so that a corrupt state or
    // direction can still be read from the text.
    const auto text = [](auto value) {
        std::ostringstream os;
        os << value;
        return os.str();
    };
    EXPECT_EQ(text(BallScrewC::StateMachineStateT::IdleStateMachine_Idling),
              "IdleStateMachine_Idling");
    EXPECT_EQ(text(BallScrewC::StateMachineStateT::StoppingStateMachine_WaitForStopped),
              "StoppingStateMachine_WaitForStopped");
    EXPECT_EQ(text(BallScrewC::StateMachineStateT::RunCypressInstructions),
              "RunCypressInstructions");
    EXPECT_EQ(text(static_cast<BallScrewC::StateMachineStateT>(3)),
              "Unknown BallScrewC::StateMachineStateT(3)");
    EXPECT_EQ(text(BallScrewC::Right), "right");
    EXPECT_EQ(text(BallScrewC::Left), "left");
    EXPECT_EQ(text(static_cast<BallScrewC::DirectionT>(2)), "Bad DirectionT (2)");
}
