// The carriage interpreter and the carriage on the ball screw, driven
// in-process with a hand-moved clock, with programs built as the host builds
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platesetter/board.h"
#include "wire_client.h"

using namespace psim;

namespace {

constexpr uint64_t ms = kNsPerMs;
constexpr double kPullIn = 125.0 / 65534.0;

// A program as the host writes it: op codes and operands from offset 0.
class Program {
public:
    Program& op(uint8_t code) {
        bytes_.push_back(code);
        return *this;
    }
    Program& word(int value) {
        bytes_.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
        bytes_.push_back(static_cast<uint8_t>(value & 0xFF));
        return *this;
    }
    Program& scale(double velocity) {
        auto quarters = static_cast<long>(std::floor(125.0 / velocity * 4 + 0.5));
        return op(static_cast<uint8_t>(27 + quarters % 4)).word(static_cast<int>(quarters / 4));
    }
    // The stop code: down to the pull-in velocity, then to standstill.
    Program& stop_code(double velocity) {
        auto t1 = static_cast<uint8_t>(std::ceil(std::abs(velocity - kPullIn) / 0.05 + 1.0));
        op(27).word(0xFFFE).op(10).op(21).op(40).op(t1);
        return op(27).word(0xFFFF).op(10).op(12).op(21).op(41).op(2).op(0);
    }
    int pc() const { return static_cast<int>(bytes_.size()); }
    std::vector<uint8_t> page() const {
        std::vector<uint8_t> p(64, 0);
        std::copy(bytes_.begin(), bytes_.end(), p.begin() + 2);
        return p;
    }
    std::vector<uint8_t> bytes_;
};

// A goto program ending with the switch check: one stage at 0.012 m/s, or,
// given a slow-down point (metres), a fast stage up to it first.
Program goto_limit(bool left, int timeout = 60, double slow_down = -1) {
    Program p;
    p.op(slow_down < 0 || left ? 19 : 20);
    if (slow_down >= 0) {
        p.op(27).word(2083).op(18).op(10).op(left ? 1 : 2).op(21);
        p.op(left ? 38 : 39).word(static_cast<int>(std::lround(slow_down / 4e-5))).op(20);
        p.scale(0.012).op(21);
    } else {
        p.scale(0.012).op(18).op(10).op(left ? 1 : 2).op(21);
    }
    p.op(32).op(static_cast<uint8_t>(timeout));
    p.stop_code(0.012);
    p.bytes_.pop_back(); // the check replaces the final Stop
    p.op(left ? 35 : 34).op(0).op(0);
    return p;
}

class CarriageTest : public ::testing::Test {
protected:
    void SetUp() override { b.advance_sim(200 * ms); }

    void start(const Program& p) {
        std::vector<uint8_t> page = p.page();
        ControlAnswer a = b.chip().control({0x40, 0xB0, 132, 0, 64}, page.data(), 64);
        ASSERT_EQ(a.kind, ControlAnswer::Kind::Data);
    }
    std::vector<uint8_t> read(uint8_t page, uint16_t size = 4) {
        ControlAnswer a = b.chip().control({0xC0, 0xB0, page, 0, size}, nullptr, 0);
        a.data.resize(size);
        return a.data;
    }
    // Runs until the program ends or the time is up; the Result byte.
    uint8_t run(uint64_t limit_ms) {
        for (uint64_t t = 0; t < limit_ms; t += 10) {
            b.advance_sim(10 * ms);
            uint8_t result = read(132, 64)[1];
            if (result > 1) return result;
        }
        return read(132, 64)[1];
    }
    void knob(const char* name, int64_t value) { ASSERT_EQ(b.set_knob(name, value), "") << name; }
    double x_mm() { return b.carriage().position() * 1e3; }

    Board b;
};

TEST_F(CarriageTest, GotoLimitsEndInTheirSwitchesAndThePositionCounterTellsTheDistance) {
    // From 100 mm to the left end at 0.012 m/s, then back to the right end.
    start(goto_limit(true));
    EXPECT_EQ(read(132, 64)[1], 0); // not started yet
    b.advance_sim(20 * ms);
    EXPECT_EQ(read(132, 64)[1], 1);
    ASSERT_EQ(run(60000), 2) << "pc " << int(read(132, 64)[0]) << " x " << x_mm();
    uint8_t status = read(33)[0];
    EXPECT_EQ(status & 0xA7, 0x80); // stopped, switch 1 alone: the left switch
    EXPECT_NEAR(x_mm(), 650, 3);
    auto position = read(34);
    int16_t left = static_cast<int16_t>(get_be16(position.data() + 2));
    EXPECT_NEAR(left * 0.04, x_mm(), 0.05);

    // Out of the left switch: a fast stage first, as the host plans it.
    start(goto_limit(false, 10, 0.0395715));
    ASSERT_EQ(run(60000), 2) << "pc " << int(read(132, 64)[0]) << " x " << x_mm();
    status = read(33)[0];
    EXPECT_EQ(status & 0xA7, 0xA0); // switch 1 and switch 2: the right switch
    int16_t right = static_cast<int16_t>(get_be16(read(34).data() + 2));
    // The separation learnt from the two switch edges is the board's.
    EXPECT_NEAR((left - right) * 0.04, 650, 4);
    EXPECT_NEAR(x_mm(), 0, 3);
}

TEST_F(CarriageTest, AMoveRampsAtTheAccelerationAndStopsPastItsDecelerationPoint) {
    knob("carriage_um", 100000);
    const double v = 125.0 / 2083;
    // Left by 0.2 m: deceleration point 0.2 m - dD on from 100 mm.
    double tU = (v - kPullIn) / 0.05, dD = (v + kPullIn) / 2 * tU;
    Program p;
    p.op(19).op(27).word(2083).op(18).op(10).op(1).op(21);
    p.op(38).word(static_cast<int>(std::lround((0.1 + 0.2 - dD) / 4e-5))).op(10);
    p.stop_code(v);
    start(p);
    b.advance_sim(20 * ms + 600 * ms);
    // Half a second into the ramp: 0.025 m/s and more.
    EXPECT_NEAR(b.carriage().velocity(), kPullIn + 0.05 * 0.6, 0.002);
    ASSERT_EQ(run(20000), 2);
    EXPECT_EQ(read(33)[0] & 7, 0);
    EXPECT_NEAR(x_mm(), 300, 1.0);
    // The high-resolution counter counts from the last command.
    uint16_t hi = get_be16(read(34).data());
    EXPECT_LT(hi, 200u);
    // The controller's record: the cruise with the program's cruising current
    // 7, the pull-in stage keeping it, the stop with cruising current 1.
    std::string commands;
    ASSERT_TRUE(b.get("carriage.commands", commands));
    EXPECT_EQ(commands, "2083.00/left/7/7/0 65534.00/left/7/7/0 65535.00/left/7/1/0");
}

TEST_F(CarriageTest, TheCommandRecordKeepsTheLastCommandsWithTheirCurrents) {
    // Page 32 writes are commands too; they keep the cruising current that
    // the last program set. The record keeps the last 64 of 70.
    Program p;
    p.op(13).op(5).op(2).op(28).word(40000).op(21).op(0); // cruising 2, current 2, right
    start(p);
    ASSERT_EQ(run(1000), 2);
    for (int i = 1; i <= 69; ++i) {
        uint8_t page[4] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x02,
                           static_cast<uint8_t>(0x40 | (i & 7))};
        ControlAnswer a = b.chip().control({0x40, 0xB0, 32, 0, 4}, page, 4);
        ASSERT_EQ(a.kind, ControlAnswer::Kind::Data);
    }
    std::string count, commands;
    ASSERT_TRUE(b.get("carriage.command_count", count));
    EXPECT_EQ(count, "70");
    ASSERT_TRUE(b.get("carriage.commands", commands));
    std::istringstream in(commands);
    std::vector<std::string> entries{std::istream_iterator<std::string>(in),
                                     std::istream_iterator<std::string>()};
    ASSERT_EQ(entries.size(), 64u);
    EXPECT_EQ(entries.front(), "6.50/left/6/2/1"); // the sixth write
    EXPECT_EQ(entries.back(), "69.50/left/5/2/1");
}

TEST_F(CarriageTest, AnExposingTraverseArmsTheVideoAndCruisesThroughTheImage) {
    wire::TempFolder folder;
    const std::string trace = folder.file("trace.txt");
    ASSERT_TRUE(b.carriage().set_trace(trace));
    knob("carriage_um", -1000); // inside the right switch
    const double vE = 0.01;
    Program p;
    p.op(19).scale(vE).op(14).op(10).op(1).op(21).op(33).op(2);
    p.op(40).op(3).op(35).op(4);
    EXPECT_EQ(p.pc(), 14);
    p.op(23);
    const int n = 2500; // 100 mm of image
    p.op(22).word(n + 25).op(static_cast<uint8_t>(std::ceil((n + 25) * 4e-5 / vE + 3)));
    p.stop_code(vE);
    start(p);
    ASSERT_EQ(run(30000), 2);
    EXPECT_NE(b.video().phase(), Video::Phase::Idle); // armed by the program
    b.carriage().set_trace("");

    // Between the arming and the stop code the carriage runs at 10 mm/s.
    std::ifstream in(trace);
    std::string line;
    bool armed = false, stopping = false;
    int samples = 0;
    double first = 0, last = 0;
    while (std::getline(in, line)) {
        if (line.find("video armed") != std::string::npos) armed = true;
        if (armed && line.find("command scale=65534") != std::string::npos) stopping = true;
        if (!armed || stopping || line[0] == '#') continue;
        std::istringstream words(line);
        double t, x, v;
        words >> t >> x >> v;
        EXPECT_NEAR(v, 10.0, 1e-6) << line;
        if (samples++ == 0) first = x;
        last = x;
    }
    EXPECT_GT(samples, 100);
    EXPECT_NEAR(last - first, 101, 0.5);
}

TEST_F(CarriageTest, FaultsEndTheProgramWithTheirResults) {
    // Covers opened mid-program: result 7, the carriage stops at once.
    knob("cover_open_after_ms", 300);
    start(goto_limit(true));
    EXPECT_EQ(run(5000), 7);
    EXPECT_EQ(b.carriage().velocity(), 0.0);
    knob("cover_closed", 1);

    // A switch that never comes: with no overrun sensor the carriage stalls
    // at the end of the screw and the wait times out where it stands.
    knob("switch_dead", 4);
    knob("overrun_um", 0);
    knob("carriage_um", 600000);
    start(goto_limit(true, 5));
    EXPECT_EQ(run(10000), 6);
    EXPECT_EQ(read(132, 64)[0], 8);
    // With the overrun sensor it ends in an emergency stop.
    knob("overrun_um", 10000);
    knob("carriage_um", 600000);
    start(goto_limit(true, 10));
    EXPECT_EQ(run(15000), 6);
    EXPECT_EQ(read(33)[0] & 0x17, 0x10);
    EXPECT_NEAR(x_mm(), 660, 0.5);
    // Driven back in, it leaves the overrun.
    Program back;
    back.op(19).scale(0.012).op(18).op(10).op(2).op(21).op(39).word(16000).op(5).stop_code(0.012);
    start(back);
    EXPECT_EQ(run(10000), 2);
    EXPECT_EQ(read(33)[0] & 0x10, 0);
    EXPECT_LT(x_mm(), 641);
    knob("switch_dead", 0);

    // The wrong switch at the left end: the switch check fails.
    knob("carriage_um", 600000);
    knob("wrong_switch", 1);
    Program left = goto_limit(true);
    start(left);
    EXPECT_EQ(run(10000), 6);
    EXPECT_EQ(read(132, 64)[0], left.pc() - 3);
    EXPECT_EQ(read(33)[0] & 0xA0, 0xA0);
    knob("wrong_switch", 0);

    // A fault on the carriage link at the first command.
    knob("carriage_link_fault", 1);
    start(goto_limit(false));
    EXPECT_EQ(run(1000), 0x85);
    EXPECT_EQ(read(39)[0] & 0x80, 0x80);
    knob("carriage_link_fault", 0);

    // An interpreter that never starts.
    knob("interpreter_never_starts", 1);
    start(goto_limit(false));
    EXPECT_EQ(run(2000), 0);
    knob("interpreter_never_starts", 0);

    struct Case {
        const char* what;
        Program program;
        uint8_t result;
    };
    Program illegal, overflow, arm_twice;
    illegal.op(42).op(0);
    for (int i = 0; i < 62; ++i)
        overflow.op(19);
    arm_twice.op(23).op(23).op(0);
    for (const Case& c : {Case{"illegal op code", illegal, 4}, Case{"no Stop", overflow, 3},
                          Case{"arm while armed", arm_twice, 5}}) {
        start(c.program);
        EXPECT_EQ(run(1000), c.result) << c.what;
    }
}

} // namespace
