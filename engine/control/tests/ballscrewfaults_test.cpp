// The ball screw's faults as the simulated board makes them: each fault
// knob ends a running program with its own result, a stop ends a traverse
// where it stands, and a second operation is refused while one runs and
// leaves the running one to end as it would alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../support/tests/engine_log_capture.h"
#include "ballscrew_board.h"

using KxErrors::KxErrorT;

namespace {

enum class OpT { GotoLeft, MoveLeft };

struct FaultCaseT {
    const char* name;
    std::vector<std::string> knobs;
    OpT op;
    bool spontaneousErrors; // the object reports spontaneous device errors
    KxErrorT expected;
    const char* speed = "1"; // the board clock's speed during the program
    // The level of the switch checks' report of the fault ("" none): it
    // shows the instruction page the program ran from.
    const char* report = "";
};

std::ostream& operator<<(std::ostream& os, const FaultCaseT& c) {
    return os << c.name;
}

class BallScrewFaultTest : public ::testing::TestWithParam<FaultCaseT> {};

} // namespace

TEST_P(BallScrewFaultTest, ProgramEndsWithTheFaultsResult) {
    const FaultCaseT& c = GetParam();
    EngineLogCapture capture;
    BallScrewOnBoard rig(c.knobs);
    ASSERT_TRUE(rig.Start());
    if (c.spontaneousErrors) rig.screw->EnableSpontaneousErrors(true);
    ASSERT_TRUE(rig.board.Knob("speed", c.speed));
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    const long programs = rig.Programs();
    KxErrorT started = KxErrorT(0);
    if (c.op == OpT::GotoLeft)
        started = rig.screw->GotoLimit(client.callBack, BallScrewC::Left, t);
    else
        started = rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t);
    ASSERT_EQ(started, KxErrorT(0));
    EXPECT_GT(rig.Programs(), programs);
    EXPECT_EQ(client.WaitResult(30000), c.expected);
    EXPECT_EQ(client.calls.load(), 1);
    if (*c.report) {
        std::string report;
        for (const std::string& line : EngineLogCapture::Texts())
            if (line.find("BallScrewC::CheckSwitchesAndThings(): Result: ") != std::string::npos)
                report = line;
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
        EXPECT_NE(report.find("\nStatus: "), std::string::npos) << report;
        EXPECT_NE(report.find("\nPosition: "), std::string::npos) << report;
        EXPECT_NE(report.find("\nCypressInstructionPage: PC="), std::string::npos) << report;
    }
    // The object is idle again: a condition read finds it stable.
    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::BallScrew_Stable);
    EXPECT_EQ(rig.screw->ReadCondition(nullptr, 0, value, wanted), KxErrorT(0));
    EXPECT_TRUE(value[SetterstatusBitVectorC::BallScrew_Stable]);
}

INSTANTIATE_TEST_SUITE_P(Knobs, BallScrewFaultTest,
                         ::testing::Values(
                             // The interpreter stops a program whose cover opens.
                             FaultCaseT{"CoverOpens",
                                        {"cover_open_after_ms=300"},
                                        OpT::MoveLeft,
                                        false,
                                        KxErrors::e_BallScrew_CoversOpen},
                             // The left end reads as the right switch while going left.
                             FaultCaseT{"WrongSwitch",
                                        {"wrong_switch=1", "carriage_um=630000"},
                                        OpT::GotoLeft,
                                        false,
                                        KxErrors::e_BallScrew_WrongSwitch,
                                        "1",
                                        " ERROR: "},
                             // A dead left switch without an overrun sensor: the carriage stalls
                             // at the hard end and the wait for switch 1 times out (60 s of a
                             // board clock that runs 20 times faster).
                             FaultCaseT{"DeadSwitchTimesOut",
                                        {"switch_dead=4", "overrun_um=0", "carriage_um=640000"},
                                        OpT::GotoLeft,
                                        false,
                                        KxErrors::e_BallScrew_CommandDidNotFinish,
                                        "20"},
                             // A dead left switch with the overrun sensor: an emergency stop
                             // outside the switch of travel.
                             FaultCaseT{"DeadSwitchEmergencyStop",
                                        {"switch_dead=4", "carriage_um=640000"},
                                        OpT::GotoLeft,
                                        false,
                                        KxErrors::e_BallScrew_OverRun,
                                        "1",
                                        " INFO: "},
                             FaultCaseT{"InterpreterNeverStarts",
                                        {"interpreter_never_starts=1"},
                                        OpT::MoveLeft,
                                        false,
                                        KxErrors::e_BallScrew_CypressInstructionError},
                             // A link fault fails the program's command; the protocol error it
                             // raises is a spontaneous error, ignored unless enabled.
                             FaultCaseT{"LinkFault",
                                        {"carriage_link_fault=1"},
                                        OpT::MoveLeft,
                                        false,
                                        KxErrors::e_BallScrew_CypressInstructionError},
                             FaultCaseT{"LinkFaultReported",
                                        {"carriage_link_fault=1"},
                                        OpT::MoveLeft,
                                        true,
                                        KxErrors::e_CarriageBoard_ProtocolError}),
                         [](const ::testing::TestParamInfo<FaultCaseT>& info) {
                             return std::string(info.param.name);
                         });

TEST(BallScrewStopTest, StopEndsATraverseWhereItStandsAndABusyObjectRefusesMore) {
    BallScrewOnBoard rig;
    ASSERT_TRUE(rig.Start());
    CallBackClient client{BallScrewC::kCallBackMagic};
    CallBackClient other{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    EXPECT_EQ(rig.screw->Stop(), KxErrorT(BrakkaStateMachineC::sme_StoppedWhenIdle));
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.3, t), KxErrorT(0));
    EXPECT_GT(t, 15000ul); // 300 mm at 20 mm/s and the allowances
    for (int i = 0; i < 300 && rig.CarriageMM() < 115.0; ++i)
        plat::sleep_ms(10);
    ASSERT_GE(rig.CarriageMM(), 115.0);

    // Busy: a second operation is refused and its call-back never called.
    unsigned long t2 = 0;
    EXPECT_EQ(rig.screw->GotoLimit(other.callBack, BallScrewC::Right, t2),
              KxErrorT(BrakkaStateMachineC::sme_AlreadyHaveCallBack));
    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::BallScrew_Stable);
    EXPECT_EQ(rig.screw->ReadCondition(nullptr, 0, value, wanted), KxErrorT(0));
    EXPECT_FALSE(value[SetterstatusBitVectorC::BallScrew_Stable]);

    ASSERT_EQ(rig.screw->Stop(), KxErrorT(0));
    EXPECT_EQ(client.WaitResult(), KxErrors::e_BallScrew_Stopped);
    EXPECT_EQ(other.calls.load(), 0);
    // The carriage has come to a halt well short of the move's end.
    const double at = rig.CarriageMM();
    EXPECT_EQ(rig.board.Get("carriage.velocity_um_s"), "0");
    EXPECT_GT(at, 115.0);
    EXPECT_LT(at, 300.0);
    plat::sleep_ms(300);
    EXPECT_DOUBLE_EQ(rig.CarriageMM(), at);
    // A stopped traverse leaves the object ready for the next one.
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Right, false, 0.02, 0.01, t),
              KxErrorT(0));
    EXPECT_EQ(client.WaitResult(), KxErrorT(0));
    EXPECT_NEAR(rig.CarriageMM(), at - 10.0, 0.5);
}

// A second operation asked for while a goto runs is refused, and the refusal
// changes nothing of the running goto: it reaches its switch with 0 and
// learns the switch's edge, as it would alone. The second operation goes the
// other way, so that its direction taken for the goto's would make the
// goto's own switch the wrong one.
TEST(BallScrewBusyTest, ARefusedSecondCallLeavesTheRunningGotoWhole) {
    struct Case {
        const char* name;
        std::function<KxErrorT(BallScrewC&, const CallBackT&, unsigned long&)> second;
    } cases[] = {
        {"GotoLimit", [](BallScrewC& s, const CallBackT& cb,
                         unsigned long& t) { return s.GotoLimit(cb, BallScrewC::Right, t); }},
        {"Move(new)",
         [](BallScrewC& s, const CallBackT& cb, unsigned long& t) {
             return s.Move(cb, BallScrewC::Right, false, 0.02, 0.05, t);
         }},
        {"Move(old)",
         [](BallScrewC& s, const CallBackT& cb, unsigned long& t) {
             return s.Move(cb, BallScrewC::Right, BallScrewC::Current_7,
                           BallScrewC::ScaleFactorC::ConvertToScaleFactor(0.02), 2500, t);
         }},
        // With nothing to do the running operation's call-back is kept too.
        {"Move(new) of no distance",
         [](BallScrewC& s, const CallBackT& cb, unsigned long& t) {
             return s.Move(cb, BallScrewC::Right, false, 0.02, 0.0, t);
         }},
        {"Move(old) of no distance",
         [](BallScrewC& s, const CallBackT& cb, unsigned long& t) {
             return s.Move(cb, BallScrewC::Right, BallScrewC::Current_7,
                           BallScrewC::ScaleFactorC::ConvertToScaleFactor(0.02), 0, t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BallScrewOnBoard rig({"carriage_um=450000"});
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(rig.board.Knob("speed", "2"));
        CallBackClient client{BallScrewC::kCallBackMagic};
        CallBackClient other{BallScrewC::kCallBackMagic};
        unsigned long t = 0;
        ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Left, t), KxErrorT(0));
        // The goto's slow stage has some 200 mm to go: the second call comes
        // while it runs, however late this thread is scheduled.
        for (int i = 0; i < 1000 && rig.CarriageMM() < 452.0; ++i)
            plat::sleep_ms(10);
        ASSERT_GE(rig.CarriageMM(), 452.0);
        ASSERT_FALSE(client.done.is_set());
        unsigned long t2 = 0;
        EXPECT_EQ(c.second(*rig.screw, other.callBack, t2),
                  KxErrorT(BrakkaStateMachineC::sme_AlreadyHaveCallBack));
        EXPECT_EQ(client.WaitResult(t + 5000), KxErrorT(0));
        EXPECT_EQ(client.calls.load(), 1);
        EXPECT_EQ(other.calls.load(), 0);
        EXPECT_NEAR(rig.CarriageMM(), 650.0, 5.0);
        EXPECT_TRUE(BallScrewSwitchRecordsC::Process().Snapshot().Left.PositionKnown);
    }
}
