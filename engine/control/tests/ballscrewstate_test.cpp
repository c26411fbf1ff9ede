// The ball screw's worker states as its log and the simulated board show
// them: the state information on state changes and worker cycles, the
// supervisor's first cycle, the stopping state's early finish, and the
// position counter before it has been read and after a failed read.
#include <algorithm>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../support/tests/engine_log_capture.h"
#include "EngineLocks.h"
#include "ballscrew_board.h"

using KxErrors::KxErrorT;

namespace {

// A ball screw whose state logging a test chooses.
class LoggingBallScrewC : public BallScrewC {
public:
    using BallScrewC::BallScrewC;
    void SetLogOptions(uint8_t options) { m_LogOptions = options; }
    uint8_t LogOptions() const { return m_LogOptions.load(); }
    void AlsoLogEveryCycle() { m_LogOptions = m_LogOptions.load() | LogEveryCycle; }
};

std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& part : parts)
            all = all && line.find(part) != std::string::npos;
        if (all) out.push_back(line);
    }
    return out;
}

bool Has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

// A call-back that notes, when it is called, the board's clock and the
// carriage's velocity.
struct WitnessClient {
    explicit WitnessClient(const SimBoard& board) : board(board) {
        event = CreateEventA("WitnessClient", nullptr, true, false, nullptr);
        callBack = {BallScrewC::kCallBackMagic, event, StopAndCallBackImmediately, &Done, this};
    }
    ~WitnessClient() { CloseHandle("WitnessClient", event); }
    static void Done(KxErrorT result, const void* user) {
        auto* self = static_cast<WitnessClient*>(const_cast<void*>(user));
        self->boardMS = std::stod(self->board.Get("clock.ns")) / 1e6;
        self->velocity = self->board.Get("carriage.velocity_um_s");
        self->result = result;
        self->done.set();
    }
    bool Wait(uint32_t ms) { return plat::wait(done, ms) == plat::kWaitObject0; }

    const SimBoard& board;
    KxHandle event = nullptr;
    CallBackT callBack{};
    std::atomic<KxErrorT> result{KxErrorT(-1)};
    double boardMS = 0;
    std::string velocity;
    plat::Event done{true, false};
};

// Ends the ball screw before the call-back records that a test declared
// after its board go: an operation still in hand is called back then.
struct ScrewFirst {
    BallScrewOnBoard& rig;
    ~ScrewFirst() { rig.screw.reset(); }
};

// A stop test's rig: the engine's log caught, the ball screw on its board
// (made with `knobs`), the witness's call-back, and the ball screw ended
// first.
struct StopRig {
    explicit StopRig(const std::vector<std::string>& knobs = {}) : rig(knobs) {}
    EngineLogCapture capture;
    BallScrewOnBoard rig;
    WitnessClient client{rig.board};
    const ScrewFirst screwFirst{rig};
};

} // namespace

TEST(BallScrewStateLogTest, OneStateLineForEachStateChangeAndOnePerCycleWhenAskedFor) {
    EngineLogCapture capture;
    BallScrewOnBoard rig;
    ASSERT_TRUE(rig.Start<LoggingBallScrewC>());
    auto& screw = static_cast<LoggingBallScrewC&>(*rig.screw);
    ASSERT_TRUE(rig.board.Knob("speed", "5"));
    EXPECT_EQ(screw.LogOptions(), 0x09); // on every state change, with the position page
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    ASSERT_EQ(screw.GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(60000), KxErrorT(0));
    plat::sleep_ms(700); // past the settle delay

    EngineLogCapture::Take();
    t = 0;
    ASSERT_EQ(screw.Move(client.callBack, BallScrewC::Left, false, 0.04, 0.03, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    std::vector<std::string> lines = EngineLogCapture::Texts();
    const auto entering = Matching(lines, {" INFO: BallScrewC::NewState(): Entering "});
    const auto states = Matching(lines, {" INFO: BallScrewC::NewState(): ", ": StartedAt: "});
    ASSERT_EQ(entering.size(), 2u);
    EXPECT_TRUE(Has(entering[0], "Entering RunCypressInstructions"));
    EXPECT_TRUE(Has(entering[1], "Entering IdleStateMachine_Idling"));
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(Has(states[0], "BallScrewC::NewState(): RunCypressInstructions: StartedAt: "));
    EXPECT_TRUE(Has(states[1], "BallScrewC::NewState(): IdleStateMachine_Idling: StartedAt: "));
    for (const std::string& line : states) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(Has(line, ", TimeRemaining=INFINITE, first call"));
        EXPECT_TRUE(Has(line, ", RightSwitchAt="));
        EXPECT_TRUE(Has(line, ", Position: HighResolutionCounter="));
        EXPECT_FALSE(Has(line, ", Status: "));
        EXPECT_FALSE(Has(line, ", Command: "));
    }
    EXPECT_TRUE(Matching(lines, {"BallScrewC::PerformStateProcessing()"}).empty());

    // Every cycle, with the status page only: the idle worker's cycles (one
    // a second) each log a line, state changes none. Waits for two of them,
    // however long a busy machine holds the worker back.
    screw.SetLogOptions(0x02 | 0x04);
    EngineLogCapture::Take();
    const std::string idling =
        " INFO: BallScrewC::PerformStateProcessing(): IdleStateMachine_Idling: StartedAt: ";
    for (int i = 0; i < 6000 && EngineLogCapture::Count(idling) < 2; ++i)
        plat::sleep_ms(10);
    lines = EngineLogCapture::Texts();
    const auto cycles = Matching(lines, {idling});
    EXPECT_GE(cycles.size(), 2u);
    EXPECT_EQ(Matching(lines, {"BallScrewC::PerformStateProcessing()"}).size(), cycles.size());
    for (const std::string& line : cycles) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(Has(line, ", Status: "));
        EXPECT_FALSE(Has(line, ", Position: "));
    }

    // Both, with every page: a move's cycles are logged as it runs.
    screw.SetLogOptions(0x3F);
    EngineLogCapture::Take();
    t = 0;
    ASSERT_EQ(screw.Move(client.callBack, BallScrewC::Right, false, 0.04, 0.03, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    lines = EngineLogCapture::Texts();
    EXPECT_EQ(Matching(lines, {" INFO: BallScrewC::NewState(): ", ": StartedAt: "}).size(), 2u);
    const auto running = Matching(
        lines, {"BallScrewC::PerformStateProcessing(): RunCypressInstructions: StartedAt: "});
    // A running program is polled once a second: at least the state's first
    // cycle and the one that sees the program's end.
    EXPECT_GE(running.size(), 2u);
    for (const std::string& line : running) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(Has(line, ", Status: "));
        EXPECT_TRUE(Has(line, ", Position: "));
        EXPECT_TRUE(Has(line, ", Command: ScaleFactorInteger="));
        EXPECT_TRUE(Has(line, ", Command: PC="));
    }
}

// A stop in the middle of a 50 mm/s traverse, with the stop program held
// back on the board (`knobs` set just before the stop); the board's clock
// when the stop was asked for.
static double StopMidTraverse(BallScrewOnBoard& rig, WitnessClient& client,
                              const std::vector<std::pair<std::string, std::string>>& knobs) {
    unsigned long t = 0;
    EXPECT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.05, 0.3, t), KxErrorT(0));
    for (int i = 0; i < 500 && rig.CarriageMM() < 110.0; ++i)
        plat::sleep_ms(5);
    EXPECT_GE(rig.CarriageMM(), 110.0);
    for (const auto& knob : knobs)
        EXPECT_TRUE(rig.board.Knob(knob.first, knob.second)) << knob.first;
    const double stopMS = rig.BoardMS();
    EXPECT_EQ(rig.screw->Stop(), KxErrorT(0));
    return stopMS;
}

// While the stop program waits to start the stop says so; once the program
// has run, the pending result is reported at the next poll, before the
// stop's five seconds are up.
TEST(BallScrewStopStateTest, AStopWaitsForItsProgramAndThenReportsThePendingResult) {
    StopRig stop;
    BallScrewOnBoard& rig = stop.rig;
    WitnessClient& client = stop.client;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.board.Knob("speed", "0.4"));
    // Programs loaded from now on start 0.9 s (board time, 2.25 s of ours)
    // after loading: the stopping state's one-second polls see it not
    // started.
    const double stopMS = StopMidTraverse(rig, client, {{"interpreter_start_ms", "900"}});
    ASSERT_TRUE(client.Wait(30000));
    EXPECT_EQ(client.result.load(), KxErrors::e_BallScrew_Stopped);
    EXPECT_GE(client.boardMS - stopMS, 900.0);
    EXPECT_LT(client.boardMS - stopMS, 2000.0); // the stop's 5000 ms at speed 0.4
    EXPECT_TRUE(EngineLogCapture::Contains(" WARNING: BallScrewC::StoppingStateMachine_"
                                           "WaitForStopped(): Instructions not started after: "));
    EXPECT_FALSE(EngineLogCapture::Contains("Did not stop the motor in time"));
    // The stop's samples were logged, each page on its own line as its
    // printer writes it, with nothing in front.
    const std::string where = " INFO: BallScrewC::StoppingStateMachine_WaitForStopped(): ";
    bool status = false;
    for (const char* state : {"Stopped", "Accelerating", "Decelerating", "Cruising"})
        status = status || EngineLogCapture::Contains(where + state) ||
                 EngineLogCapture::Contains(where + "Was" + state);
    EXPECT_TRUE(status);
    EXPECT_TRUE(EngineLogCapture::Contains(where + "HighResolutionCounter="));
    EXPECT_TRUE(EngineLogCapture::Contains(where + "PC="));
    for (const char* label : {"Status: ", "Position: ", "CypressInstructionPage: "})
        EXPECT_FALSE(EngineLogCapture::Contains(where + label)) << label;
}

// A stop program that fails cannot stop the motor: the pending result is
// reported at the next poll, not after the stop's time-out.
TEST(BallScrewStopStateTest, AFailedStopProgramReportsThePendingResultAtOnce) {
    StopRig stop;
    BallScrewOnBoard& rig = stop.rig;
    WitnessClient& client = stop.client;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.board.Knob("speed", "2"));
    // The stop program starts 0.3 s after loading and fails at its command.
    const double stopMS = StopMidTraverse(
        rig, client, {{"interpreter_start_ms", "300"}, {"carriage_link_fault", "1"}});
    ASSERT_TRUE(client.Wait(30000));
    EXPECT_EQ(client.result.load(), KxErrors::e_BallScrew_Stopped);
    // The carriage still runs at 50 mm/s: it would reach the left end's
    // switch some 10 s (board time) after the stop.
    EXPECT_NE(client.velocity, "0");
    EXPECT_GE(client.boardMS - stopMS, 300.0);
    EXPECT_LT(client.boardMS - stopMS, 10000.0); // the stop's 5000 ms at speed 2
    EXPECT_FALSE(EngineLogCapture::Contains("Did not stop the motor in time"));
    ASSERT_TRUE(rig.board.Knob("carriage_link_fault", "0"));
}

// A program that the interpreter never starts: the supervisor warns on its
// first cycle, gives up after a second, and the stop that follows finds the
// motor at rest and reports at once.
TEST(BallScrewStopStateTest, AProgramNeverStartedIsWarnedOfAndItsStopFinishesAtOnce) {
    StopRig stop({"interpreter_never_starts=1"});
    BallScrewOnBoard& rig = stop.rig;
    WitnessClient& client = stop.client;
    ASSERT_TRUE(rig.Start());
    unsigned long t = 0;
    const double startMS = rig.BoardMS();
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t),
              KxErrorT(0));
    ASSERT_TRUE(client.Wait(30000));
    EXPECT_EQ(client.result.load(), KxErrors::e_BallScrew_CypressInstructionError);
    EXPECT_EQ(client.velocity, "0");
    EXPECT_LT(client.boardMS - startMS, 5000.0);
    EXPECT_TRUE(EngineLogCapture::Contains(
        " WARNING: BallScrewC::RunCypressInstructions(): Cypress program is not running"));
    EXPECT_FALSE(EngineLogCapture::Contains("Did not stop the motor in time"));
}

// Before its first reading the position counter is unknown: no position,
// whatever the switch records say.
TEST(BallScrewPositionTest, NoPositionBeforeTheCounterIsRead) {
    BallScrewSwitchRecordsC::Process().Reset();
    BallScrewSwitchRecordsC::Process().NoteSwitchState({false, true}, {false, false}, 0.002);
    {
        DetachingTransport usb; // never attached: the worker never reads a page
        BallScrewC screw(usb);
        double position = 7.0;
        EXPECT_EQ(screw.GetPosition(position), KxErrors::e_BallScrew_PositionNotKnown);
        EXPECT_EQ(position, 7.0);
        EXPECT_EQ(screw.PositionKnown(), KxErrors::e_BallScrew_PositionNotKnown);
    }
    BallScrewSwitchRecordsC::Process().Reset();
}

// A condition read in a base state that is none of broken, initialising and
// ready breaks the object.
TEST(BallScrewConditionTest, AnUnknownBaseStateBreaksTheObject) {
    struct OddStateScrewC : BallScrewC {
        using BallScrewC::BallScrewC;
        void SetBaseState(int state) { m_State = state; }
    };
    EngineLogCapture capture;
    DetachingTransport usb; // never attached: the worker leaves the state alone
    OddStateScrewC screw(usb);
    screw.SetBaseState(5);
    EngineLogCapture::Take();
    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::BallScrew_AtLeft);
    EXPECT_EQ(screw.ReadCondition(nullptr, 0, value, wanted),
              KxErrors::e_BallScrew_StateMachineBroken);
    EXPECT_TRUE(screw.IsBroken());
    // The read adds the breaking line and no "Unknown state" line of its
    // own; the worker may note the odd state on a cycle of its own when a
    // busy machine lets it run in between.
    const std::vector<std::string> lines = EngineLogCapture::Texts();
    const auto count = [&](auto&& pick) { return std::count_if(lines.begin(), lines.end(), pick); };
    EXPECT_EQ(count([](const std::string& l) {
                  return Has(l, " ERROR: ") && Has(l, "Setting state to broken") &&
                         Has(l, "Bad state in ReadCondition()");
              }),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(count([](const std::string& l) { return Has(l, "Unknown state"); }), 0)
        << ::testing::PrintToString(lines);
}

// An operation with nothing to do completes at once with 0, also on an
// object that could start no program (its transport never attached).
TEST(BallScrewNothingToDoTest, ANotReadyScrewCompletesAnOperationWithNothingToDo) {
    struct Case {
        const char* name;
        std::function<KxErrorT(BallScrewC&, const CallBackT&, unsigned long&)> op;
    } cases[] = {
        {"Move(new) of no distance",
         [](BallScrewC& s, const CallBackT& cb, unsigned long& t) {
             return s.Move(cb, BallScrewC::Left, false, 0.02, 0.0, t);
         }},
        {"Move(new) under half a unit",
         [](BallScrewC& s, const CallBackT& cb, unsigned long& t) {
             return s.Move(cb, BallScrewC::Right, false, 0.0, 0.00001, t);
         }},
        {"Move(old) of no distance",
         [](BallScrewC& s, const CallBackT& cb, unsigned long& t) {
             return s.Move(cb, BallScrewC::Left, BallScrewC::Current_7,
                           BallScrewC::ScaleFactorC::ConvertToScaleFactor(0.02), 0, t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetachingTransport usb; // never attached: no operation can start
        BallScrewC screw(usb);
        ASSERT_EQ(screw.IsReady(), 0);
        CallBackClient client{BallScrewC::kCallBackMagic};
        unsigned long t = 0;
        EXPECT_EQ(c.op(screw, client.callBack, t), KxErrorT(0));
        EXPECT_EQ(client.calls.load(), 1); // called before the operation returned
        EXPECT_EQ(client.result.load(), KxErrorT(0));
    }
}

// A failed read of the position page leaves the last position read.
TEST(BallScrewPositionTest, AFailedPositionReadKeepsTheLastPosition) {
    EngineLogCapture capture;
    BallScrewOnBoard rig;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.board.Knob("speed", "5"));
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_EQ(client.WaitResult(60000), KxErrorT(0));
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.04, 0.05, t),
              KxErrorT(0));
    ASSERT_EQ(client.WaitResult(30000), KxErrorT(0));
    double before = NAN;
    ASSERT_EQ(rig.screw->GetPosition(before), KxErrorT(0));
    EXPECT_NEAR(before, 0.05, 0.003); // the right edge as a 5x clock samples it

    EngineLogCapture::Take();
    ASSERT_TRUE(rig.board.Knob("silent_page", "34")); // the position page answers no more
    for (int i = 0;
         i < 1000 && !EngineLogCapture::Contains("BallScrewC::GetWhatTheStateMachineNeeds(): "
                                                 "GetBallScrewPositionPage()");
         ++i)
        plat::sleep_ms(10);
    ASSERT_TRUE(EngineLogCapture::Contains(
        "BallScrewC::GetWhatTheStateMachineNeeds(): GetBallScrewPositionPage()"));
    double during = NAN;
    ASSERT_EQ(rig.screw->GetPosition(during), KxErrorT(0));
    EXPECT_EQ(during, before);
    ASSERT_TRUE(rig.board.Knob("silent_page", "-1"));
}

// A position page that cannot be read when the engine comes up still leaves
// the switch flags taken from the status page, now and as the previous
// sample: once the page reads again, the switch the carriage stood in all
// along is learned without being taken for a spontaneous entry.
TEST(BallScrewPositionTest, AFailedPositionReadAtReadyStillTakesTheSwitchFlags) {
    EngineLogCapture capture;
    BallScrewOnBoard rig({"carriage_um=-2000", "silent_page=34"});
    ASSERT_TRUE(rig.Start<LoggingBallScrewC>());
    auto& screw = static_cast<LoggingBallScrewC&>(*rig.screw);
    screw.AlsoLogEveryCycle();
    // The read that fails waits out the transport's request time-out; the
    // worker's next cycle comes after the ready engine's sample.
    const std::string failed = "BallScrewC::EngineIsNowReady(): GetBallScrewPositionPage()";
    for (int i = 0; i < 2000 && !EngineLogCapture::Contains(failed); ++i)
        plat::sleep_ms(10);
    ASSERT_TRUE(EngineLogCapture::Contains(failed));
    const std::string cycle = "BallScrewC::PerformStateProcessing(): ";
    int cycles = EngineLogCapture::Count(cycle);
    for (int i = 0; i < 2000 && EngineLogCapture::Count(cycle) <= cycles; ++i)
        plat::sleep_ms(10);
    ASSERT_GT(EngineLogCapture::Count(cycle), cycles);
    EXPECT_FALSE(BallScrewSwitchRecordsC::Process().Snapshot().Right.Seen);

    // In the right switch already: a goto there has nothing to do.
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    const long programs = rig.Programs();
    ASSERT_EQ(screw.GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    EXPECT_EQ(client.calls.load(), 1);
    EXPECT_EQ(client.result.load(), KxErrorT(0));
    EXPECT_EQ(rig.Programs(), programs);

    ASSERT_TRUE(rig.board.Knob("silent_page", "-1"));
    for (int i = 0; i < 1000 && !BallScrewSwitchRecordsC::Process().Snapshot().Right.Seen; ++i)
        plat::sleep_ms(10);
    ASSERT_TRUE(BallScrewSwitchRecordsC::Process().Snapshot().Right.PositionKnown);
    // Two more worker cycles: the one that learned the edge has ended.
    cycles = EngineLogCapture::Count(cycle);
    for (int i = 0; i < 2000 && EngineLogCapture::Count(cycle) < cycles + 2; ++i)
        plat::sleep_ms(10);
    ASSERT_GE(EngineLogCapture::Count(cycle), cycles + 2);
    EXPECT_FALSE(EngineLogCapture::Contains("spontaneously"));
}

// The information lines an engineer follows an operation by: the object's
// address, the direction, each program sent, and the result handed to the
// call-back, also when there is nothing to move or the object ends with an
// operation in hand.
TEST(BallScrewStateLogTest, AnOperationLogsWhatItSendsAndTheResultItReports) {
    StopRig stop;
    BallScrewOnBoard& rig = stop.rig;
    WitnessClient& client = stop.client;
    ASSERT_TRUE(rig.Start());
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: BallScrewC::BallScrewC(): Called, this: "));
    ASSERT_TRUE(rig.board.Knob("speed", "5"));

    EngineLogCapture::Take();
    unsigned long t = 0;
    ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_TRUE(client.Wait(60000));
    ASSERT_EQ(client.result.load(), KxErrorT(0));
    std::vector<std::string> lines = EngineLogCapture::Texts();
    EXPECT_EQ(Matching(lines, {" INFO: BallScrewC::GotoLimit(): Direction: right"}).size(), 1u);
    EXPECT_FALSE(Matching(lines, {" INFO: BallScrewC::SendCommand(): Sending: "}).empty());
    EXPECT_EQ(
        Matching(lines, {" INFO: BallScrewC::RunCypressInstructions(): Result: ", ": 0\n"}).size(),
        1u);

    // Already in the right switch: called back at once with 0.
    client.done.reset();
    plat::sleep_ms(700); // past the settle delay
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Right, false, 0.02, 0.01, t),
              KxErrorT(0));
    ASSERT_TRUE(client.Wait(1000));
    lines = EngineLogCapture::Texts();
    EXPECT_EQ(Matching(lines, {" INFO: BallScrewC::Move(new): Result: ", ": 0\n"}).size(), 1u);
    EXPECT_TRUE(Matching(lines, {"BallScrewC::SendCommand()"}).empty());

    // Ended in the middle of a move: the call-back hears that the object
    // was signalled while busy.
    client.done.reset();
    plat::sleep_ms(700);
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t),
              KxErrorT(0));
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: BallScrewC::Move(new): MotorScaleFactor: "));
    rig.screw.reset();
    ASSERT_TRUE(client.Wait(1000));
    EXPECT_EQ(client.result.load(), KxErrorT(32837));
    lines = EngineLogCapture::Texts();
    EXPECT_EQ(Matching(lines, {" INFO: BallScrewC::~BallScrewC(): Called, this: "}).size(), 1u);
    EXPECT_EQ(Matching(lines, {" INFO: BallScrewC::~BallScrewC(): Result: ", "32837"}).size(), 1u);
}

// A program that fails at once is left alone for the first 50 ms after the
// supervisor's state was entered: the stop that follows the failure is
// loaded on the board no earlier than that.
TEST(BallScrewSuperviseTest, TheFirst50msOfAProgramAreLeftAlone) {
    StopRig stop;
    BallScrewOnBoard& rig = stop.rig;
    WitnessClient& client = stop.client;
    ASSERT_TRUE(rig.Start());
    // Programs run as soon as they are loaded, and fail at their first
    // command.
    ASSERT_TRUE(rig.board.Knob("interpreter_start_ms", "0"));
    ASSERT_TRUE(rig.board.Knob("carriage_link_fault", "1"));
    const long programs = rig.Programs();
    const double startMS = rig.BoardMS();
    unsigned long t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t),
              KxErrorT(0));
    ASSERT_TRUE(client.Wait(30000));
    EXPECT_NE(client.result.load(), KxErrorT(0));
    ASSERT_EQ(rig.Programs(), programs + 2); // the move and the stop
    const double stopLoadedMS = rig.Number("interpreter.loaded_ns") / 1e6;
    // The board's clock moves in steps of up to 5 ms: a little is allowed
    // for that.
    EXPECT_GE(stopLoadedMS - startMS, 45.0);
    ASSERT_TRUE(rig.board.Knob("carriage_link_fault", "0"));
}

// A program that has not started after a second: the supervisor warns,
// reads the controller's status page and logs it, then ends with the
// instruction error; a status page that cannot be read is a warning only.
TEST(BallScrewSuperviseTest, AProgramNotStartedAfterASecondReadsTheControllerStatus) {
    for (const bool statusReadFails : {false, true}) {
        SCOPED_TRACE(statusReadFails ? "status page silent" : "status page read");
        StopRig stop({"interpreter_never_starts=1"});
        BallScrewOnBoard& rig = stop.rig;
        WitnessClient& client = stop.client;
        ASSERT_TRUE(rig.Start());
        if (statusReadFails) {
            ASSERT_TRUE(rig.board.Knob("silent_page", "131"));
        }
        const long reads = static_cast<long>(rig.Number("reads.131"));
        EngineLogCapture::Take();
        unsigned long t = 0;
        ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t),
                  KxErrorT(0));
        ASSERT_TRUE(client.Wait(60000));
        EXPECT_EQ(client.result.load(), KxErrors::e_BallScrew_CypressInstructionError);
        const std::vector<std::string> lines = EngineLogCapture::Texts();
        const std::string where = "BallScrewC::RunCypressInstructions(): ";
        std::vector<std::string> order;
        for (const std::string& line : lines) {
            if (Has(line, " WARNING: " + where +
                              "Does the Cypress chip have support for the CypressInstructionPage?"))
                order.push_back("support");
            if (Has(line, " INFO: " + where +
                              "Cypress instructions did not start; is this after 2 Sep 05?: Buil"))
                order.push_back("status");
            if (Has(line, " WARNING: " + where + "GetCypressStatusPage()"))
                order.push_back("status not read");
            if (Has(line, " ERROR: " + where + "Cypress instruction error: PC=0 Result="))
                order.push_back("error");
        }
        const std::vector<std::string> expected = {
            "support", statusReadFails ? "status not read" : "status", "error"};
        EXPECT_EQ(order, expected);
        if (statusReadFails) {
            ASSERT_TRUE(rig.board.Knob("silent_page", "-1"));
        } else {
            // The board answered exactly that one read of its status page.
            EXPECT_EQ(static_cast<long>(rig.Number("reads.131")), reads + 1);
        }
    }
}

namespace {
// A ball screw whose lock a test can swap for one that cannot be taken.
class LocklessBallScrewC : public BallScrewC {
public:
    using BallScrewC::BallScrewC;
    KxHandle SwapMutex(KxHandle h) {
        const KxHandle before = m_hMutex;
        m_hMutex = h;
        return before;
    }
};
} // namespace

// An operation whose lock cannot be taken is refused with the wait's error
// and changes nothing; it never goes on without the lock.
TEST(BallScrewLockTest, OperationsAreRefusedWhenTheLockCannotBeTaken) {
    EngineLogCapture capture;
    BallScrewSwitchRecordsC::Process().Reset();
    DetachingTransport usb; // never attached: the worker waits and touches nothing
    LocklessBallScrewC screw(usb);
    KxErrorT expected = KxErrorT(0);
    {
        CriticalSectionC probe(nullptr, 0);
        expected = probe.Refused();
    }
    ASSERT_NE(expected, KxErrorT(0));
    const KxHandle mutex = screw.SwapMutex(nullptr);
    CallBackClient client{BallScrewC::kCallBackMagic};
    struct Case {
        const char* name;
        std::function<KxErrorT(unsigned long&)> call;
    };
    const Case cases[] = {
        {"GotoLimit",
         [&](unsigned long& t) { return screw.GotoLimit(client.callBack, BallScrewC::Left, t); }},
        {"Move (new)",
         [&](unsigned long& t) {
             return screw.Move(client.callBack, BallScrewC::Left, false, 0.02, 0.01, t);
         }},
        {"Move (old)",
         [&](unsigned long& t) {
             return screw.Move(client.callBack, BallScrewC::Left, BallScrewC::Current_7,
                               BallScrewC::ScaleFactorC(10416, 3), 500, t);
         }},
        // NewExpose reads where the carriage stands under the lock: a lock
        // that cannot be taken refuses it before the position is looked at.
        {"NewExpose",
         [&](unsigned long& t) {
             return screw.NewExpose(client.callBack, 0.01, 0.1, 0.3,
                                    BrakkaUsbStuff::OneStepPerScanLine, t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long t = 0;
        EXPECT_EQ(c.call(t), expected);
    }
    // The current is left as it was.
    EXPECT_EQ(screw.SetExposeCurrent(BallScrewC::Current_5), BallScrewC::Current_3);
    screw.SwapMutex(mutex);
    EXPECT_EQ(screw.SetExposeCurrent(BallScrewC::Current_3), BallScrewC::Current_3);
    EXPECT_EQ(client.calls.load(), 0);
    BallScrewSwitchRecordsC::Process().Reset();
}

// A ball screw whose lock a test can hold, as the worker holds it while it
// finishes an operation.
class LockableBallScrewC : public BallScrewC {
public:
    using BallScrewC::BallScrewC;
    KxHandle Mutex() const { return m_hMutex; }
};

// Destroying the object while an operation runs delivers the pending
// call-back under the object's lock, as the worker does: nothing is delivered
// while the lock is held elsewhere, and the operation is called back once.
TEST(BallScrewLockTest, DestructionDeliversThePendingCallBackOnceUnderTheLock) {
    BallScrewOnBoard rig;
    ASSERT_TRUE(rig.Start<LockableBallScrewC>());
    CallBackClient client{BallScrewC::kCallBackMagic};
    unsigned long t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.3, t), KxErrorT(0));
    const KxHandle mutex = static_cast<LockableBallScrewC&>(*rig.screw).Mutex();
    std::thread destroyer;
    {
        KX_CRITICAL_SECTION(held, mutex, BrakkaStateMachineC::kInfinite);
        ASSERT_TRUE(held.IsGood());
        destroyer = std::thread([&rig] { rig.screw.reset(); });
        EXPECT_FALSE(client.Wait(500));
    }
    destroyer.join();
    EXPECT_EQ(client.WaitResult(),
              KxErrorT(32837)); // signalled when busy
    EXPECT_EQ(client.calls.load(), 1);
}

// The lines an engineer follows the ball screw's planning by: the refused
// call-back printed, an unknown call-back error by its text, the goto's
// planning, GotoPosition's call, the move's opening line, the program held
// back by the settle delay, and the exposure builders' figures.
TEST(BallScrewStateLogTest, PlanningAndRefusalsAreLoggedWithTheirFigures) {
    StopRig stop;
    BallScrewOnBoard& rig = stop.rig;
    WitnessClient& client = stop.client;
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.board.Knob("speed", "5"));
    EngineLogCapture::Take();

    CallBackT wrong = client.callBack;
    wrong.Magic ^= 1;
    unsigned long t = 0;
    EXPECT_EQ(rig.screw->GotoLimit(wrong, BallScrewC::Right, t),
              rig.screw->MapCallBackError(CallBackC::cbe_BadMagic));
    EXPECT_TRUE(
        EngineLogCapture::Contains(" ERROR: BallScrewC::GotoLimit(): Bad call back: Magic="));
    EXPECT_EQ(rig.screw->MapCallBackError(static_cast<CallBackC::CallBackErrorT>(21007)),
              KxErrors::e_BallScrew_Stopped);
    EXPECT_TRUE(EngineLogCapture::Contains(
        std::string(" ERROR: BallScrewC::MapCallBackError(): Bad call back error: ") +
        KxErrToStr(KxErrors::e_BallScrew_Stopped)));

    // No switch known: the slow goto, planned under its own name.
    t = 0;
    ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_TRUE(client.Wait(60000));
    ASSERT_EQ(client.result.load(), KxErrorT(0));
    EXPECT_TRUE(EngineLogCapture::Contains(
        " INFO: BallScrewC::Start_GotoStateMachine(): No switch position known, MyTimeOut: 64000"));

    // Straight after the stop: the move is held back by the settle delay
    // and sent by the worker, which logs the page it starts from.
    client.done.reset();
    t = 0;
    ASSERT_EQ(rig.screw->Move(client.callBack, BallScrewC::Left, false, 0.02, 0.05, t),
              KxErrorT(0));
    ASSERT_TRUE(client.Wait(30000));
    ASSERT_EQ(client.result.load(), KxErrorT(0));
    EXPECT_TRUE(
        EngineLogCapture::Contains(" INFO: BallScrewC::Move(new): Go left at 20 mm/sec for 50 mm"));
    EXPECT_TRUE(EngineLogCapture::Contains(
        " INFO: BallScrewC::SendDelayedCommand(): Initial command=: PC=0 Result="));

    client.done.reset();
    plat::sleep_ms(700);
    t = 0;
    ASSERT_EQ(rig.screw->GotoPosition(client.callBack, 0.03, t), KxErrorT(0));
    ASSERT_TRUE(client.Wait(30000));
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: BallScrewC::GotoPosition(): Called"));
    EXPECT_TRUE(EngineLogCapture::Contains(
        " INFO: BallScrewC::Move(new): Go right at 60.0096 mm/sec for "));

    // The strip's figures: its expose velocity, ramp and imaging distance.
    client.done.reset();
    plat::sleep_ms(700);
    t = 0;
    ASSERT_EQ(rig.screw->ExposeStrip(client.callBack, 0.01, 0.04, 0.05,
                                     BrakkaUsbStuff::OneStepPerScanLine, t),
              KxErrorT(0));
    ASSERT_TRUE(client.Wait(30000));
    EXPECT_TRUE(
        EngineLogCapture::Contains(" INFO: BallScrewC::MakeExposeStrip(): vExpose=10 mm/sec, "
                                   "RampUpDistance=1 mm, ImagingDistance=10 mm"));

    // The new plate's figures, from within the right switch, with the
    // video the strip armed disarmed again.
    BrakkaUsbStuff::ArmVideoPageT disarm{};
    ASSERT_EQ(rig.usb->SetArmVideoPage(disarm), KxErrorT(0));
    client.done.reset();
    plat::sleep_ms(700);
    t = 0;
    ASSERT_EQ(rig.screw->GotoLimit(client.callBack, BallScrewC::Right, t), KxErrorT(0));
    ASSERT_TRUE(client.Wait(60000));
    client.done.reset();
    plat::sleep_ms(700);
    t = 0;
    ASSERT_EQ(rig.screw->NewExpose(client.callBack, 0.01, 0.05, 0.06,
                                   BrakkaUsbStuff::OneStepPerScanLine, t),
              KxErrorT(0));
    ASSERT_TRUE(client.Wait(60000));
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: BallScrewC::MakeNewExpose(): "
                                           "MinimumFastTravelDistance=73.023 mm, "
                                           "SettlingDistance=3 mm"));
}
