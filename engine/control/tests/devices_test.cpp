// Laser, spinner, shutter and offset timer: their conversions, and their
// commands against the simulated board (which runs its clock ten times
// faster than real time).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>

#include "Laser.h"
#include "Shutter.h"
#include "Spinner.h"
#include "../../support/tests/engine_log_capture.h"
#include "optics_fixture.h"

using namespace BrakkaUsbStuff;
using KxErrors::KxErrorT;

namespace {

// Handed to StartBoard by the fixtures. The clients wait 20 s by default while a spinner stop
// reports a time-out of 71000 ms, so the tests count on changes ending well before their reported
// limit.
const std::vector<std::string> kFastBoard = {"speed=10"};

// Polls for state 2 for up to 1000 x 10 ms, about 10 s. The state is read once more after the
// loop, so a device that gets there during the last sleep still counts. A template, because LaserC
// and SpinnerC are both waited for in this way.
template <typename Device> bool WaitRunning(Device& device) {
    for (int i = 0; i < 1000 && device.GetMachineState() != 2; ++i)
        plat::sleep_ms(10);
    return device.GetMachineState() == 2;
}

// --- conversions -----------------------------------------------------------------

TEST(SpinnerConversions, ScaleFactorsSpeedsAndPixelFrequencies) {
    // The factor is inversely proportional to the speed: 25600000 / 200 = 128000. Results go to
    // the nearest integer: 25600000 / 934.5833 = 27391.89 gives 27392, and 25600000 / 568.19 =
    // 45055.35 gives 45055.
    EXPECT_EQ(SpinnerC::ConvertToScaleFactor(200), 128000u);
    EXPECT_EQ(SpinnerC::ConvertToScaleFactor(934.5833), 27392u);
    EXPECT_EQ(SpinnerC::ConvertToScaleFactor(568.19), 45055u);
    EXPECT_EQ(SpinnerC::ConvertToScaleFactor(300), 85333u);
    // Zero is the speed that Set takes as a stop. It has its own factor of 0 instead of a division
    // by zero.
    EXPECT_EQ(SpinnerC::ConvertToScaleFactor(0), 0u);
    // Speeds whose factor does not fit are out of every range, never wrapped.
    EXPECT_EQ(SpinnerC::ConvertToScaleFactor(-5), 0xFFFFFFFFu);
    EXPECT_EQ(SpinnerC::ConvertToScaleFactor(std::numeric_limits<double>::quiet_NaN()),
              0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(SpinnerC::ConvertToRPS(128000), 200.0);
    EXPECT_DOUBLE_EQ(SpinnerC::GetDefaultMinimumSpeedInRPS(), 200.0);

    // The frequencies are not simply proportional to speed: at 50 lpmm, going from 600 to 800 rps
    // would turn 50 MHz into 66.7 MHz, yet 75 MHz is expected. A pair without a frequency, such as
    // 800 rps at 100 lpmm, gives an error, and its hz is then not checked.
    struct {
        double rps, lpmm, hz;
        KxErrorT rc;
    } cases[] = {{600, 100, 100e6, KxErrors::e_NoError},
                 {800, 50, 75e6, KxErrors::e_NoError},
                 {600, 50, 50e6, KxErrors::e_NoError},
                 {800, 100, 0, KxErrors::e_Spinner_InvalidSpeed}};
    for (const auto& c : cases) {
        double hz = 0;
        EXPECT_EQ(SpinnerC::GetPixelFrequencyHz(c.rps, c.lpmm, hz), c.rc) << c.rps << " " << c.lpmm;
        if (c.rc == 0) {
            EXPECT_DOUBLE_EQ(hz, c.hz);
        }
    }

    SpinnerCommandAndStatusPageT page{};
    EXPECT_TRUE(SpinnerC::InsertScaleFactor(page, 128000));
    EXPECT_EQ(SpinnerC::ExtractScaleFactor(page), 128000u);
    EXPECT_TRUE(SpinnerC::InsertScaleFactor(page, 30000));
    EXPECT_EQ(SpinnerC::ExtractScaleFactor(page), 30000u);
    // A refused factor does not leave the previous one in place: the page held 30000 before this
    // call and reads back as 0 after it. A caller that ignores the false result would therefore go
    // on with a factor of 0.
    EXPECT_FALSE(SpinnerC::InsertScaleFactor(page, 50000));
    EXPECT_EQ(SpinnerC::ExtractScaleFactor(page), 0u);
}

TEST(LaserConversions, PowerTakesTenBitsAndRoundsHalvesUp) {
    LaserCommandAndStatusPageT page{};
    // The upper six bits of this byte are set beforehand to show that they survive. 1023 is 0x3FF:
    // its top two bits go into the low bits of b[2], turning 0xFC into 0xFF, and its low eight
    // bits fill b[3].
    page.b[2] = 0xFC;
    EXPECT_TRUE(LaserC::InsertLaserPower(page, 1023));
    EXPECT_EQ(page.b[2], 0xFF);
    EXPECT_EQ(page.b[3], 0xFF);
    EXPECT_EQ(LaserC::ExtractLaserPower(page), 1023);
    EXPECT_FALSE(LaserC::InsertLaserPower(page, 1024));
    EXPECT_EQ(LaserC::PercentToRaw(100), 1023);
    EXPECT_EQ(LaserC::PercentToRaw(50), 512); // 511.5 goes up
}

// --- laser -------------------------------------------------------------------------

class LaserTest : public OpticsBoardTest {
protected:
    void SetUp() override {
        StartBoard(kFastBoard);
        // A fatal failure inside StartBoard returns from StartBoard alone, not from SetUp. Without
        // this check the next line would go on to use usb after a failed start.
        if (HasFatalFailure()) return;
        laser = std::make_unique<LaserC>(*usb);
        ASSERT_TRUE(WaitRunning(*laser));
    }
    void TearDown() override {
        // The laser was built on *usb, so it is destroyed before the base fixture's tear-down
        // runs. The pointer may still be null when SetUp gave up early, and reset accepts that.
        laser.reset();
        OpticsBoardTest::TearDown();
    }
    std::unique_ptr<LaserC> laser;
};

TEST_F(LaserTest, HalfPowerComesUpAndReadsBack) {
    CallBackClient client(LaserC::kCallBackMagic);
    unsigned long timeout = 0;
    ASSERT_EQ(laser->Set(client.callBack, 50.0, timeout), 0);
    EXPECT_EQ(timeout, 41300u); // from shut down: (32000 + 1000) x 1.1 + 5000
    // The record carries the client's address for Done to write to, so a client must outlive its
    // call-back. Waiting for each accepted Set before the client goes out of scope keeps that
    // rule.
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), 0);
    EXPECT_EQ(board->Get("laser.state"), "operating");
    EXPECT_EQ(board->Get("laser.power"), "512");
    double power = 0, current = 0;
    EXPECT_EQ(laser->GetDiodeCurrent(power, current), 0);
    // The raw value is read back, not the requested percentage: 50 became 512, and 512 / 1023 is
    // 50.05 percent.
    EXPECT_NEAR(power, 50.05, 0.01);
    EXPECT_GT(current, 0.0);
    EXPECT_EQ(laser->GetStatus(0, nullptr), KxErrors::e_Laser_GoodPower);

    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::Laser_Ready);
    EXPECT_EQ(laser->ReadCondition(nullptr, 0, value, wanted), 0);
    EXPECT_TRUE(value[SetterstatusBitVectorC::Laser_Ready]);
    EXPECT_FALSE(value[SetterstatusBitVectorC::Laser_Broken]);
    EXPECT_FALSE(value[SetterstatusBitVectorC::Cover_Open]);
}

TEST_F(LaserTest, BadPowersAreRefusedWithoutACommand) {
    CallBackClient client(LaserC::kCallBackMagic);
    // The first two values lie just outside 0 to 100. NaN needs its own case because it compares
    // false with both limits, so a check that merely looks for too low or too high would let it
    // pass.
    for (double power : {100.01, -0.01, std::numeric_limits<double>::quiet_NaN()}) {
        unsigned long timeout = 0;
        EXPECT_EQ(laser->Set(client.callBack, power, timeout), KxErrors::e_Laser_BadPower);
    }
    EXPECT_EQ(board->Get("laser.power"), "0");
    EXPECT_EQ(client.calls.load(), 0);
    // A copy that differs in its magic alone, used with a valid power, so that nothing but the
    // magic can cause the refusal.
    CallBackT bad = client.callBack;
    bad.Magic = SpinnerC::kCallBackMagic;
    unsigned long timeout = 0;
    EXPECT_EQ(laser->Set(bad, 50, timeout), KxErrors::e_Laser_BadMagic);
}

TEST_F(LaserTest, OverTemperatureReachesTheCallBack) {
    // Over temperature counts once the laser operates: it comes up during
    // the change and ends it with 21785.
    ASSERT_TRUE(board->Knob("laser_over_temperature", "1"));
    CallBackClient client(LaserC::kCallBackMagic);
    unsigned long timeout = 0;
    ASSERT_EQ(laser->Set(client.callBack, 50.0, timeout), 0);
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), KxErrors::e_Laser_OverTemperature);
    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::Laser_Broken);
    EXPECT_EQ(laser->ReadCondition(nullptr, 0, value, wanted), 0);
    EXPECT_TRUE(value[SetterstatusBitVectorC::Laser_Broken]);
    // Its status says so, not that the power was set.
    EXPECT_EQ(board->Get("laser.state"), "operating");
    EXPECT_EQ(laser->GetStatus(0, nullptr), KxErrors::e_Laser_OverTemperature);
    // An operating laser that is too hot refuses a new power at once.
    CallBackClient next(LaserC::kCallBackMagic);
    timeout = 0;
    EXPECT_EQ(laser->Set(next.callBack, 40.0, timeout), KxErrors::e_Laser_OverTemperature);
}

TEST_F(LaserTest, OverTemperatureAtTheEndOfTheWaitIsNoSuccess) {
    CallBackClient first(LaserC::kCallBackMagic);
    unsigned long timeout = 0;
    ASSERT_EQ(laser->Set(first.callBack, 50.0, timeout), 0);
    ASSERT_TRUE(first.Wait());
    // The second change must start from an operating laser, since the short time-out expected
    // below applies to that case and not to one coming up from shut down.
    ASSERT_EQ(first.result.load(), 0);
    // A change of an operating laser waits one second; the fault arrives
    // within it and is the result whenever the worker sees it.
    CallBackClient second(LaserC::kCallBackMagic);
    timeout = 0;
    ASSERT_EQ(laser->Set(second.callBack, 60.0, timeout), 0);
    // One second by the same rule as for the start from shut down: 1000 x 1.1 + 5000 = 6100.
    EXPECT_EQ(timeout, 6100u);
    // Raised after Set has accepted the change. Raised earlier, the fault would make an operating
    // laser refuse the command at once and no call-back would follow.
    ASSERT_TRUE(board->Knob("laser_over_temperature", "1"));
    ASSERT_TRUE(second.Wait());
    EXPECT_EQ(second.result.load(), KxErrors::e_Laser_OverTemperature);
}

// --- spinner -----------------------------------------------------------------------

class SpinnerTest : public OpticsBoardTest {
protected:
    void SetUp() override {
        StartBoard(kFastBoard);
        if (HasFatalFailure()) return;
        spinner = std::make_unique<SpinnerC>(*usb);
        ASSERT_TRUE(WaitRunning(*spinner));
    }
    void TearDown() override {
        // The same order as for the laser: the spinner goes before the base fixture takes down
        // what it was built on.
        spinner.reset();
        OpticsBoardTest::TearDown();
    }
    std::unique_ptr<SpinnerC> spinner;
};

TEST_F(SpinnerTest, LocksAtSpeedChangesSpeedAndStops) {
    // The fast spinner: 800 rps lies above the standard spinner's limit.
    ASSERT_TRUE(board->Knob("fast_spinner", "1"));
    CallBackClient start(SpinnerC::kCallBackMagic);
    unsigned long timeout = 0;
    ASSERT_EQ(spinner->Set(start.callBack, 600.0, timeout), 0);
    EXPECT_EQ(timeout, 38000u);
    ASSERT_TRUE(start.Wait());
    EXPECT_EQ(start.result.load(), 0);
    EXPECT_EQ(board->Get("spinner.locked"), "1");
    EXPECT_NEAR(std::stod(board->Get("spinner.rps")), 600.0, 0.1);
    EXPECT_TRUE(spinner->AtSpeed(600.0));
    EXPECT_EQ(spinner->GetStatus(0, nullptr), KxErrors::e_Spinner_Ready);
    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::Spinner_Ready);
    EXPECT_EQ(spinner->ReadCondition(nullptr, 0, value, wanted), 0);
    EXPECT_TRUE(value[SetterstatusBitVectorC::Spinner_Ready]);
    EXPECT_FALSE(value[SetterstatusBitVectorC::Spinner_Slow]);

    // A speed change drops the lock and regains it.
    CallBackClient change(SpinnerC::kCallBackMagic);
    timeout = 0;
    ASSERT_EQ(spinner->Set(change.callBack, 800.0, timeout), 0);
    // Read straight after Set without waiting: by the time Set returns, the lock must already be
    // gone, or AtSpeed and GetStatus could still report the old speed as ready. The change must
    // also still be running at this point.
    EXPECT_EQ(board->Get("spinner.locked"), "0");
    EXPECT_EQ(spinner->GetStatus(0, nullptr), KxErrors::e_Spinner_StateMachineNotIdle);
    ASSERT_TRUE(change.Wait());
    EXPECT_EQ(change.result.load(), 0);
    EXPECT_EQ(board->Get("spinner.locked"), "1");
    EXPECT_TRUE(spinner->AtSpeed(800.0));
    EXPECT_FALSE(spinner->AtSpeed(600.0));

    CallBackClient stop(SpinnerC::kCallBackMagic);
    timeout = 0;
    ASSERT_EQ(spinner->Set(stop.callBack, 0.0, timeout), 0);
    EXPECT_EQ(timeout, 71000u);
    ASSERT_TRUE(stop.Wait());
    EXPECT_EQ(stop.result.load(), 0);
    EXPECT_EQ(std::stod(board->Get("spinner.rps")), 0.0);
    // The earlier read left Spinner_Ready in value, so both vectors start afresh for the question
    // about the stopped spinner.
    value = SetterstatusBitVectorC();
    wanted = SetterstatusBitVectorC(SetterstatusBitVectorC::Spinner_Stopped);
    EXPECT_EQ(spinner->ReadCondition(nullptr, 0, value, wanted), 0);
    EXPECT_TRUE(value[SetterstatusBitVectorC::Spinner_Stopped]);
    // Counted at the end so that a second call-back for an earlier change, arriving during a later
    // one, would show up. Three accepted commands give three calls.
    EXPECT_EQ(start.calls.load() + change.calls.load() + stop.calls.load(), 3);
}

TEST_F(SpinnerTest, SpeedsOutsideTheRangeAndBusyObjectsAreRefused) {
    CallBackClient client(SpinnerC::kCallBackMagic);
    unsigned long timeout = 0;
    EXPECT_EQ(spinner->Set(client.callBack, 500.0, timeout), KxErrors::e_Spinner_SpeedTooLow);
    EXPECT_EQ(spinner->Set(client.callBack, 1000.0, timeout), KxErrors::e_Spinner_SpeedTooHigh);
    // Valid speeds do not form one unbroken range: 200 is accepted although 500 above it is
    // refused as too low.
    EXPECT_EQ(spinner->IsValidSpeed(200), 0);
    ASSERT_EQ(spinner->Set(client.callBack, 600.0, timeout), 0);
    CallBackClient other(SpinnerC::kCallBackMagic);
    // A speed that every spinner takes, so only the busy object refuses it.
    timeout = 0;
    EXPECT_EQ(spinner->Set(other.callBack, 620.0, timeout),
              static_cast<KxErrorT>(BrakkaStateMachineC::sme_AlreadyHaveCallBack));
    // A stop while busy ends the change with the spinner's code.
    EXPECT_EQ(spinner->Stop(), 0);
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), KxErrors::e_Spinner_StoppedWhenBusy);
    // A command refused by Set reports through the return value alone; its record is not called.
    EXPECT_EQ(other.calls.load(), 0);
}

TEST_F(SpinnerTest, OverSpeedEndsTheChangeThroughTheCallBack) {
    // The board hides the fault while the spinner stands; once it runs, the
    // latched over-speed ends the change.
    ASSERT_TRUE(board->Knob("spinner_overspeed", "2"));
    CallBackClient client(SpinnerC::kCallBackMagic);
    unsigned long timeout = 0;
    ASSERT_EQ(spinner->Set(client.callBack, 600.0, timeout), 0);
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), KxErrors::e_Spinner_OverSpeed);
    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::Spinner_Broken);
    EXPECT_EQ(spinner->ReadCondition(nullptr, 0, value, wanted), 0);
    EXPECT_TRUE(value[SetterstatusBitVectorC::Spinner_Broken]);
}

TEST_F(SpinnerTest, EachNewStateLogsTheStateInformationLine) {
    // Created before Set, so that the line for the first state entered by the change is captured
    // too.
    EngineLogCapture capture;
    CallBackClient client(SpinnerC::kCallBackMagic);
    unsigned long timeout = 0;
    ASSERT_EQ(spinner->Set(client.callBack, 600.0, timeout), 0);
    ASSERT_TRUE(client.Wait());
    // Entering each state writes the line: the state, its start and time
    // left, the reported faults in parentheses and the servo lock's progress.
    const std::regex shape(" INFO: .*: \\w+: StartedAt: [^,]+, "
                           "TimeRemaining=[^,]+(, first call)?HaveReported\\( (LossOfLock )?"
                           "(ChangeOfScaleFactor )?(Stalled )?\\)ServoWasUnlocked: (true|false), "
                           "LastLockSeen: [^,]+, TargetScaleFactor: \\d+\r?\n?");
    int states = 0;
    for (const std::string& line : EngineLogCapture::Texts()) {
        // Other log lines are skipped. A line that has this marker must then match the pattern
        // from start to end, since regex_match does not accept a partial match.
        if (line.find("StartedAt: ") == std::string::npos) continue;
        ++states;
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
    EXPECT_GE(states, 3); // out of lock, stable lock, idle again
}

// --- shutter and offset timer ---------------------------------------------------

class ShutterTest : public OpticsBoardTest {
protected:
    // No device is made here: each test builds its own as a local object, which is destroyed when
    // the test body ends and so before the base tear-down.
    void SetUp() override { StartBoard(kFastBoard); }
};

TEST_F(ShutterTest, OpensAndClosesThroughItsCallBack) {
    ShutterC shutter(*usb);
    // The action must be named, because the client's default, StopAndCallBackImmediately, is one
    // that the shutter refuses.
    CallBackClient open(ShutterC::kCallBackMagic, CallBackImmediately);
    unsigned long timeout = 0;
    ASSERT_EQ(shutter.Set(open.callBack, true, timeout), 0);
    EXPECT_EQ(open.calls.load(), 1); // completed before Set returned
    EXPECT_EQ(open.result.load(), 0);
    // The time-out goes both ways: 0 is replaced by 5000, while the 2000 given for closing below
    // comes back unchanged.
    EXPECT_EQ(timeout, 5000u);
    EXPECT_EQ(shutter.GetStatus(0, nullptr), KxErrors::e_Shutter_Open);
    SetterstatusBitVectorC value, wanted(SetterstatusBitVectorC::Shutter_Open);
    EXPECT_EQ(shutter.ReadCondition(nullptr, 0, value, wanted), 0);
    EXPECT_TRUE(value[SetterstatusBitVectorC::Shutter_Open]);

    CallBackClient close(ShutterC::kCallBackMagic, CallBackImmediately);
    timeout = 2000;
    ASSERT_EQ(shutter.Set(close.callBack, false, timeout), 0);
    EXPECT_EQ(close.calls.load(), 1);
    EXPECT_EQ(timeout, 2000u);
    EXPECT_EQ(shutter.GetStatus(0, nullptr), KxErrors::e_Shutter_Closed);
    // value still has Shutter_Open set from the first read, so this also shows that a read clears
    // a bit that no longer holds.
    EXPECT_EQ(shutter.ReadCondition(nullptr, 0, value, wanted), 0);
    EXPECT_FALSE(value[SetterstatusBitVectorC::Shutter_Open]);

    for (SignalActionT action : {StopAndCallBackImmediately, StopAndCallBackWhenStopped}) {
        CallBackClient other(ShutterC::kCallBackMagic, action);
        timeout = 0;
        EXPECT_EQ(shutter.Set(other.callBack, true, timeout), KxErrors::e_Shutter_BadSignalAction);
        EXPECT_EQ(other.calls.load(), 0);
    }
    EXPECT_FALSE(shutter.IsOpen());
}

TEST_F(ShutterTest, OffsetTimerWritesTheLaserSetUpPage) {
    OffsetTimerC timer(*usb);
    unsigned long timeout = 0;
    // Sends one complete setting through a fresh client. It checks on each use that an accepted
    // command has called back once before Set returned and that a refused one has not called back.
    auto set = [&](double degrees, uint8_t pre, int8_t balance, uint8_t discharge) {
        CallBackClient client(OffsetTimerC::kCallBackMagic, CallBackImmediately);
        const KxErrorT rc = timer.Set(client.callBack, degrees, pre, balance, discharge, timeout);
        if (rc == 0) {
            EXPECT_EQ(client.calls.load(), 1);
            EXPECT_EQ(client.result.load(), 0);
        } else {
            EXPECT_EQ(client.calls.load(), 0);
        }
        return rc;
    };
    EXPECT_EQ(set(90.0, 0, 0, 2), 0);
    EXPECT_EQ(board->Get("page.38"), "1f000002"); // 125 x 90 / 360 = 31.25
    EXPECT_EQ(set(360.0, 31, -8, 7), 0);
    // The bytes are offset, precompensation, balance and discharge: 125 x 360 / 360 = 125 is 7d,
    // 31 is 1f, the low four bits of -8 are 08, and 7 is 07.
    EXPECT_EQ(board->Get("page.38"), "7d1f0807"); // -8 is the nibble 8
    // Puts back a known good setting, against which the refusals below are compared.
    EXPECT_EQ(set(90.0, 0, 0, 2), 0);

    // Values out of range are refused before anything is kept.
    EXPECT_EQ(set(std::numeric_limits<double>::quiet_NaN(), 0, 0, 2),
              KxErrors::e_OffsetTimer_BadParameter);
    // Each of these three is one step past a limit that was accepted or is implied above: 31 for
    // precompensation, 7 for a signed four-bit balance and 7 for discharge.
    EXPECT_EQ(set(0, 32, 0, 2), KxErrors::e_OffsetTimer_BadParameter);
    EXPECT_EQ(set(0, 0, 8, 2), KxErrors::e_OffsetTimer_BadParameter);
    EXPECT_EQ(set(0, 0, 0, 8), KxErrors::e_OffsetTimer_BadParameter);
    EXPECT_EQ(board->Get("page.38"), "1f000002");
    // The settings are read through the class and not through timer, so they are shared and not
    // tied to one object. They still hold the last accepted values.
    EXPECT_DOUBLE_EQ(OffsetTimerC::GetTargetTimingOffsetInDegrees(), 90.0);
    EXPECT_EQ(OffsetTimerC::GetTargetDiodeDischarge(), 2);

    // An offset that makes no page is kept as the setting before the page
    // refuses it; the board keeps its page, and a single-value setter that
    // sends the kept offset is refused in turn until a good offset is set.
    EXPECT_EQ(set(-10.0, 5, 0, 2), KxErrors::e_OffsetTimer_BadParameter);
    EXPECT_EQ(board->Get("page.38"), "1f000002");
    EXPECT_DOUBLE_EQ(OffsetTimerC::GetTargetTimingOffsetInDegrees(), -10.0);
    // The whole setting was kept, not just the offset: the precompensation of 5 from the refused
    // command is here although the board did not receive it.
    EXPECT_EQ(OffsetTimerC::GetTargetVideoPrecompensation(), 5);
    CallBackClient refused(OffsetTimerC::kCallBackMagic, CallBackImmediately);
    EXPECT_EQ(timer.SetVideoPrecompensation(refused.callBack, 6, timeout),
              KxErrors::e_OffsetTimer_BadParameter);
    EXPECT_EQ(refused.calls.load(), 0);
    EXPECT_EQ(board->Get("page.38"), "1f000002");

    // Replaces the kept offset of -10, without which the single-value setter below would be
    // refused again.
    EXPECT_EQ(set(90.0, 0, 0, 2), 0);
    CallBackClient client(OffsetTimerC::kCallBackMagic, CallBackImmediately);
    EXPECT_EQ(timer.SetVideoPrecompensation(client.callBack, 5, timeout), 0);
    // The setter changes its own byte, 00 to 05, and fills the others from the kept setting, so
    // offset 1f, balance 00 and discharge 02 stay as they were.
    EXPECT_EQ(board->Get("page.38"), "1f050002");
}

} // namespace
