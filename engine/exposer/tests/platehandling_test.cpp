// Plate handling, registration, vacuum and the lamp flasher against the
// simulated board, whose operator script lays and takes the plate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "EngineCalibration.h"
#include "KxRegistry.h"
#include "LampFlasher.h"
#include "PlateHandler.h"
#include "Shutter.h"
#include "StatusRecorder.h"
#include "devices_fixture.h"

using KxErrors::KxErrorT;
using FlagsT = KxControlObjectProviderC::FlagsT;
using SM = StatusMonitorCommonC;
using PH = KxPlateHandlerC;

namespace {

// Signals the kill event if a blocking call overruns its bound, so that a
// broken wait fails the test instead of hanging it.
class KillAfter {
public:
    KillAfter(TestEvent& kill, unsigned long ms)
        : m_Thread([this, &kill, ms] {
              if (plat::wait(m_Done, static_cast<uint32_t>(ms)) != plat::kWaitObject0) {
                  m_Fired = true;
                  kill.set();
              }
          }) {}
    ~KillAfter() {
        m_Done.set();
        m_Thread.join();
    }
    bool Fired() const { return m_Fired; }

private:
    plat::Event m_Done{true, false};
    std::atomic<bool> m_Fired{false};
    std::thread m_Thread;
};

class PlateHandlingTest : public DevicesBoardTest {
protected:
    void MakeHandler() {
        handler = std::make_unique<KxBrakkaPlateHandlerC>(*provider, nullptr, nullptr, &recorder);
        KxBrakkaPlateHandlerC::WaitsT waits;
        waits.pollMS = 50;
        waits.sleepMS = 20;
        waits.coverWaitMS = 300;
        handler->SetWaits(waits); // the cover must stay open the full 1000 ms to release
        handler->SetCoverReadingPeriodMS(50);
    }
    void TearDown() override {
        handler.reset();
        DevicesBoardTest::TearDown();
    }
    // The states heard, with repeats of one state folded into one.
    std::vector<SM::StateT> Distinct() {
        std::vector<SM::StateT> states = recorder.States();
        states.erase(std::unique(states.begin(), states.end()), states.end());
        return states;
    }

    StatusRecorderC recorder;
    std::unique_ptr<KxBrakkaPlateHandlerC> handler;
};

TEST_F(PlateHandlingTest, OperatorLoadsThenUnloadsAPlate) {
    // The board's clock runs at half speed: the operator's press (100 ms of
    // board time) then lasts longer than the manual register's 166 ms poll.
    START_PROVIDER({"speed=0.5", "eeprom_image=2", "operator_step_ms=700", "carriage_um=600000"},
                   kAllDevices);
    provider->m_pRegister->SetDwellTimeout(150);
    provider->m_pRegister->SetFixingTimeout(150);
    MakeHandler();
    handler->SetPlateState(PH::UNLOADED);
    TestEvent kill, second;

    ASSERT_EQ(board->Control("operator load"), "ok");
    {
        KillAfter bound(kill, 30000);
        EXPECT_EQ(handler->LoadPlate(0, 0, 0, kill.handle(), second.handle(), nullptr, 0, 0, 0), 0);
        ASSERT_FALSE(bound.Fired());
    }
    EXPECT_EQ(handler->GetPlateState(), PH::UNEXPOSED);
    EXPECT_EQ(board->Get("vacuum_pump"), "1");
    // Waiting for the plate, the plate registered while the cover is open,
    // waiting for the cover, loaded.
    EXPECT_EQ(Distinct(), (std::vector<SM::StateT>{SM::WAITING_USER_LOAD_PLATE, SM::PLATE_LOADED,
                                                   SM::WAITING_CLOSE_COVER, SM::PLATE_LOADED}));

    recorder.Clear();
    handler->SetPlateState(PH::EXPOSED);
    ASSERT_TRUE(board->Knob("operator_step_ms", "1000"));
    {
        // The operator opens the cover once the carriage is parked and the
        // plate is asked for (state 25).
        KillAfter bound(kill, 30000);
        std::atomic<KxErrorT> result{static_cast<KxErrorT>(-1)};
        std::thread unloader([&] {
            result =
                handler->UnloadPlate(0, 0, kill.handle(), second.handle(), nullptr, 0, 1, 0, 0);
        });
        const bool asked = WaitUntil(
            [&] {
                const auto s = recorder.States();
                return std::find(s.begin(), s.end(), SM::WAITING_USER_UNLOAD_PLATE) != s.end();
            },
            20000);
        EXPECT_TRUE(asked);
        EXPECT_EQ(board->Control("operator unload"), "ok");
        unloader.join();
        EXPECT_EQ(result.load(), 0);
        ASSERT_FALSE(bound.Fired());
    }
    EXPECT_EQ(handler->GetPlateState(), PH::UNLOADED_EXPOSED);
    EXPECT_EQ(board->Get("vacuum_pump"), "0");
    EXPECT_GE(std::stol(board->Get("carriage.um")), 650000); // parked at the away end
    const auto states = Distinct();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), SM::WAITING_USER_UNLOAD_PLATE);
    EXPECT_EQ(states.back(), SM::ENGINE_READY);
    EXPECT_EQ(states.size(), 2u);
}

// The kill event ends the wait with 0; the caller tells it from a load by the
// event, and the handler takes the plate as loaded.
TEST_F(PlateHandlingTest, FailedRegistrationShowsBadRegisterUntilTheKill) {
    START_PROVIDER({}, FlagsT::MANUAL_REGISTER | FlagsT::LASER);
    MakeHandler();
    handler->SetPlateState(PH::UNLOADED);
    provider->m_pRegister->SetDwellTimeout(100);
    provider->m_pRegister->SetFixingTimeout(60000);
    TestEvent kill, second;
    std::atomic<KxErrorT> result{static_cast<KxErrorT>(-1)};
    std::thread loader([&] {
        result = handler->LoadPlate(0, 0, 0, kill.handle(), second.handle(), nullptr, 0, 0, 0);
    });
    // However the test ends, the load is killed and its thread joined.
    struct EndLoad {
        TestEvent& kill;
        std::thread& loader;
        ~EndLoad() {
            kill.set();
            if (loader.joinable()) loader.join();
        }
    } endLoad{kill, loader};
    // The switch is held until the register, polling at its own pace, has
    // taken the press: a press shorter than a late poll is never seen.
    ASSERT_TRUE(board->Knob("vacuum_switch", "1"));
    const bool primed = WaitUntil([&] {
        return provider->m_pRegister->GetInternalState() == BrakkaManualRegisterC::is_Primed;
    });
    ASSERT_TRUE(board->Knob("vacuum_switch", "0"));
    ASSERT_TRUE(primed);
    ASSERT_TRUE(board->Knob("register_pins", "7"));
    ASSERT_TRUE(WaitUntil([&] {
        return provider->m_pRegister->GetInternalState() == BrakkaManualRegisterC::is_Fixing;
    }));
    ASSERT_TRUE(board->Knob("register_pins", "3")); // a pin let go while fixing
    const bool bad = WaitUntil([&] {
        const auto s = recorder.States();
        return std::find(s.begin(), s.end(), SM::PLATE_BAD_REGISTER) != s.end();
    });
    kill.set();
    loader.join();
    EXPECT_TRUE(bad);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(handler->GetPlateState(), PH::UNEXPOSED);
    EXPECT_EQ(Distinct().front(), SM::WAITING_USER_LOAD_PLATE);
}

// Every wait ends at once with 0 under a signalled kill event, and the load
// or unload goes on to its end as after the operator's step.
TEST_F(PlateHandlingTest, AKilledWaitEndsTheLoadOrUnload) {
    START_PROVIDER({}, FlagsT::MANUAL_REGISTER | FlagsT::LASER);
    MakeHandler();
    handler->EnableBallScrew(0);
    const struct {
        bool load;
        PH::PlateStateT before, after;
    } cases[] = {
        {true, PH::UNLOADED, PH::UNEXPOSED},
        {true, PH::UNLOADED_EXPOSED, PH::UNEXPOSED},
        {false, PH::EXPOSED, PH::UNLOADED_EXPOSED},
        {false, PH::UNEXPOSED, PH::UNLOADED},
    };
    for (const auto& c : cases) {
        TestEvent kill, second;
        kill.set();
        handler->SetPlateState(c.before);
        const KxErrorT r =
            c.load
                ? handler->LoadPlate(0, 0, 0, kill.handle(), second.handle(), nullptr, 0, 0, 0)
                : handler->UnloadPlate(0, 0, kill.handle(), second.handle(), nullptr, 0, 1, 0, 0);
        EXPECT_EQ(r, 0) << c.before;
        EXPECT_EQ(handler->GetPlateState(), c.after) << c.before;
    }
    // No notification passes a signalled kill event.
    EXPECT_TRUE(recorder.States().empty());
}

TEST_F(PlateHandlingTest, SwitchesParkAndListenerAnswers) {
    START_PROVIDER({}, FlagsT::MANUAL_REGISTER | FlagsT::LASER);
    MakeHandler();
    TestEvent kill, second;

    // Without a ball screw to park the unload says so, and still asks for
    // the plate to be taken.
    EXPECT_EQ(handler->UnloadPlate(0, 0, kill.handle(), second.handle(), nullptr, 0, 0, 0, 0),
              KxErrors::e_NullObjectProvided);
    EXPECT_EQ(recorder.States(), (std::vector<SM::StateT>{SM::WAITING_USER_UNLOAD_PLATE}));
    handler->EnableBallScrew(0);
    handler->SetPlateState(PH::EXPOSED);
    EXPECT_EQ(handler->UnloadPlate(0, 0, kill.handle(), second.handle(), nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(handler->GetPlateState(), PH::EXPOSED);

    // The listener's answer to a state does not end or change the wait:
    // with no plate in the clamp the load goes on asking for one until its
    // time runs out, and the unload is over.
    const struct {
        const char* name;
        int loading;
        KxErrorT expected;
        SM::StateT sent;
    } refused[] = {
        {"load, no plate", 1, KxErrors::e_Phs_Operator_Action_TimedOut,
         SM::WAITING_USER_LOAD_PLATE},
        {"unload, no plate", 0, KxErrors::e_NoError, SM::ENGINE_READY},
    };
    recorder.SetAnswer(KxErrors::e_CommandTimedOut);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        EXPECT_EQ(handler->WaitForPlateInClamp(kill.handle(), c.loading, 500, 1), c.expected);
        const std::vector<SM::StateT> heard = Distinct();
        EXPECT_EQ(heard, (std::vector<SM::StateT>{c.sent}));
        if (c.loading) {
            EXPECT_GE(recorder.States().size(), 2u);
        }
    }
    recorder.SetAnswer(KxErrors::e_NoError);

    // Skipping the wait with the clamp disabled loads at once.
    handler->EnableClamp(0);
    EXPECT_EQ(provider->m_pPlateRegistration->IsClampDisabled(), 1);
    EXPECT_EQ(handler->LoadPlate(0, 0, 0, kill.handle(), second.handle(), nullptr, 0, 1, 0), 0);
    EXPECT_EQ(handler->GetPlateState(), PH::UNEXPOSED);

    // An operator who never comes: the bounded wait gives 40987.
    handler->EnableClamp(1);
    EXPECT_EQ(handler->WaitForPlateInClamp(kill.handle(), 1, 300, 1),
              KxErrors::e_Phs_Operator_Action_TimedOut);
    kill.set();
    EXPECT_EQ(handler->WaitForPlateInClamp(kill.handle(), 1, 0xFFFFFFFF, 1), 0);
}

// A park that asks for a move has the move refused (another client's move
// holds the ball screw): the park is waited for all the same, and with no
// call-back to come the wait ends at once with its time-out. The unload
// still asks for the plate and leaves the plate state alone.
TEST_F(PlateHandlingTest, AParkWhoseMoveIsRefusedEndsWithTheWaitsTimeOut) {
    // A slow board clock: the other client's move is far from its end
    // while the park runs.
    START_PROVIDER({"speed=0.25", "carriage_um=300000"},
                   FlagsT::MANUAL_REGISTER | FlagsT::LASER | FlagsT::BALL_SCREW);
    MakeHandler();
    KxBallScrewC& screw = *provider->m_pBallScrew;
    CallBackClient other(screw.GetUserCallBackMagic());
    unsigned long t = 0;
    ASSERT_EQ(screw.GotoLimit(other.callBack, BallScrewC::Left, t), 0);

    TestEvent kill, second;
    handler->SetPlateState(PH::EXPOSED);
    EXPECT_EQ(handler->UnloadPlate(0, 0, kill.handle(), second.handle(), nullptr, 0, 0, 0, 0),
              KxErrors::e_CommandTimedOut);
    EXPECT_EQ(handler->GetPlateState(), PH::EXPOSED);
    EXPECT_EQ(recorder.States(), (std::vector<SM::StateT>{SM::WAITING_USER_UNLOAD_PLATE}));

    // The other client's move was left alone and ends as its own.
    ASSERT_TRUE(board->Knob("speed", "20"));
    EXPECT_EQ(other.WaitResult(30000), 0);
    EXPECT_EQ(other.calls.load(), 1);
}

TEST(PlateStates, PrinterAndQuestions) {
    ZADControlObjectProviderC provider;
    StatusRecorderC recorder;
    KxBrakkaPlateHandlerC handler(provider, nullptr, nullptr, nullptr);
    std::ostringstream text;
    text << PH::UNLOADED_EXPOSED << " " << static_cast<PH::PlateStateT>(7);
    EXPECT_EQ(text.str(), "KxPlateHandlerC::UNLOADED_EXPOSED illegal plate state: 0x7");
    struct {
        PH::PlateStateT state;
        int exposed, unloaded;
    } cases[] = {{PH::UNKNOWN, 0, 0},
                 {PH::EXPOSED, 1, 0},
                 {PH::UNEXPOSED, 0, 0},
                 {PH::UNLOADED, 0, 1},
                 {PH::UNLOADED_EXPOSED, 1, 1}};
    for (const auto& c : cases) {
        handler.SetPlateState(c.state);
        EXPECT_EQ(handler.IsPlateExposed(), c.exposed) << c.state;
        EXPECT_EQ(handler.IsPlateUnloaded(), c.unloaded) << c.state;
    }
    EXPECT_EQ(handler.SetPlateState(PH::UNKNOWN), PH::UNLOADED_EXPOSED);
    // Without a listener nothing is sent and nothing fails.
    EXPECT_EQ(handler.NotifyStateChange(SM::PLATE_LOADED, KxErrors::e_NoError), 0);
    EXPECT_EQ(handler.NotifyStateProgress(0.5), 0);
    // An opened cover is no error while covers are ignored.
    handler.SetStateNotificationListener(&recorder);
    handler.NotifyIgnoreCoversOpen(1);
    EXPECT_EQ(handler.NotifyStateChange(SM::ERROR_COVER, KxErrors::e_Laser_CoversOpen), 0);
    handler.NotifyIgnoreCoversOpen(0);
    EXPECT_EQ(handler.NotifyStateChange(SM::ERROR_COVER, KxErrors::e_Laser_CoversOpen), 0);
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].error, KxErrors::e_NoError);
    EXPECT_EQ(events[1].error, KxErrors::e_Laser_CoversOpen);
}

// --- registration and vacuum ------------------------------------------------------------

using RegistrationTest = DevicesBoardTest;

TEST_F(RegistrationTest, BarFromThePinsAndCorrectionsFromItsCalibration) {
    START_PROVIDER({"eeprom_image=2"},
                   FlagsT::MANUAL_REGISTER | FlagsT::SHUTTER | FlagsT::VACUUM | FlagsT::BALL_SCREW);
    KxPlateRegistrationC& registration = *provider->m_pPlateRegistration;
    EngineCalibrationC calibration;
    calibration.SetShutter(provider->m_pShutter);
    calibration.SetBallScrew(provider->m_pBallScrew);
    ASSERT_EQ(calibration.Load(nullptr), 0);

    double value = 3.0;
    EXPECT_EQ(registration.AdjustGripMM(nullptr, 0, "grip", value, 1),
              KxErrors::e_Registration_NoCalibrations);
    ASSERT_EQ(registration.SetCalibration(&calibration), 0);

    // No plate.
    int bar = 7, registered = 7, bad = 7, edge = 7;
    EXPECT_EQ(registration.GetSelectedRegisterBar(nullptr, bar),
              KxErrors::e_Registration_NoBarSelected);
    EXPECT_EQ(bar, -1);
    EXPECT_EQ(registration.IsPlateInClamp(nullptr, registered, bad, 0), 0);
    EXPECT_EQ(registered, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(registration.AdjustGripMM(nullptr, 0, "grip", value, 1),
              KxErrors::e_Registration_NoBarSelected);

    struct {
        const char* pins;
        int bar;
        int edge;
        double grip;
        double offset; // from 5 mm, plate 450 mm wide
    } cases[] = {{"7", 0, 1, 10.0, 5.0}, {"56", 1, 0, 12.0, 55.0}};
    for (const auto& c : cases) {
        RegisterPlate(c.pins);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(registration.GetSelectedRegisterBar(nullptr, bar), 0);
        EXPECT_EQ(bar, c.bar);
        EXPECT_EQ(registration.IsPlateInClamp(nullptr, registered, bad, 0), 0);
        EXPECT_EQ(registered, 1);
        EXPECT_EQ(registration.IsEdgeRegister(nullptr, edge, 1), 0);
        EXPECT_EQ(edge, c.edge);
        // The board's engine image leaves both bars uncalibrated.
        value = 3.0;
        EXPECT_EQ(registration.AdjustGripMM(nullptr, 0, "grip", value, 0),
                  KxErrors::e_Registration_SideUncalibrated);
        EXPECT_DOUBLE_EQ(value, 3.0);
        EXPECT_EQ(registration.AdjustGripMM(nullptr, 0, "grip", value, 1), 0);
        EXPECT_DOUBLE_EQ(value, c.grip);
        value = 5.0;
        EXPECT_EQ(registration.AdjustOffsetMM(nullptr, 450.0, "offset", value, 1), 0);
        EXPECT_DOUBLE_EQ(value, c.offset);

        // The vacuum control releases the plate; the register goes idle.
        KxVacuumC& vacuum = *provider->m_pVacuum;
        int on = 0;
        EXPECT_EQ(vacuum.IsVacuumOn(nullptr, on), 0);
        EXPECT_EQ(on, 1);
        CallBackClient off(vacuum.GetUserCallBackMagic());
        ASSERT_EQ(vacuum.Set(off.callBack, 0), 0);
        EXPECT_EQ(off.WaitResult(), 0);
        EXPECT_EQ(vacuum.IsVacuumOn(nullptr, on), 0);
        EXPECT_EQ(on, 0);
        EXPECT_TRUE(WaitFor("vacuum_pump", "0"));
        ASSERT_TRUE(board->Knob("register_pins", "0"));
        EXPECT_EQ(registration.GetSelectedRegisterBar(nullptr, bar),
                  KxErrors::e_Registration_NoBarSelected);
    }
    CallBackClient wrong(0x1234);
    EXPECT_NE(provider->m_pVacuum->Set(wrong.callBack, 1), 0);
    EXPECT_EQ(wrong.calls.load(), 0);

    // Taking the calibration away leaves none to correct from.
    EXPECT_EQ(registration.SetCalibration(nullptr), 0);
    value = 3.0;
    EXPECT_EQ(registration.AdjustOffsetMM(nullptr, 450.0, "offset", value, 1),
              KxErrors::e_Registration_NoCalibrations);
    EXPECT_DOUBLE_EQ(value, 3.0);
}

// --- the lamp flasher -------------------------------------------------------------------

class LampFlasherTest : public DevicesBoardTest {
protected:
    int Outputs() { return std::stoi(board->Get("io.outputs")); }
    bool Lamps(int lamp1, int lamp2) {
        return WaitUntil([&] {
            const int o = Outputs();
            return ((o >> 6) & 1) == lamp1 && ((o >> 7) & 1) == lamp2;
        });
    }
    // Lamp 2 is seen both lit and dark.
    bool Lamp2Flashes() {
        bool lit = false, dark = false;
        for (int i = 0; i < 300 && !(lit && dark); ++i) {
            ((Outputs() & 0x80) ? lit : dark) = true;
            plat::sleep_ms(10);
        }
        return lit && dark;
    }
};

TEST_F(LampFlasherTest, FollowsEngineStatesStopsWithItsOwnerAndStartsAgain) {
    START_PROVIDER({}, FlagsT::MANUAL_REGISTER);
    auto flasher = std::make_unique<KxLampFlasherC>(*provider, 1);
    flasher->SetSettleMS(20);
    KxLampFlasherC::PatternT p{};

    ASSERT_EQ(flasher->Reset(), 0);
    EXPECT_TRUE(Lamps(1, 0));
    // A state that is no error leaves the latch clear.
    ASSERT_EQ(flasher->Flash(SM::WAITING_USER_LOAD_PLATE, KxErrors::e_NoError), 0);
    ASSERT_EQ(flasher->Flash(SM::ENGINE_READY, KxErrors::e_NoError), 0);
    ASSERT_EQ(flasher->GetPattern(p), 0);
    EXPECT_EQ(p.errorLatch, 0);
    EXPECT_EQ(p.lamp2, KxLampFlasherC::LAMP_OFF);

    // An error state latches; lamp 2 flashes once the engine is at rest.
    ASSERT_EQ(flasher->Flash(SM::ERROR_BALL_SCREW, KxErrors::e_NoError), 0);
    ASSERT_EQ(flasher->GetPattern(p), 0);
    EXPECT_EQ(p.errorLatch, 1);
    EXPECT_EQ(p.lamp2, KxLampFlasherC::LAMP_OFF);
    ASSERT_EQ(flasher->Flash(SM::WAITING_USER_UNLOAD_PLATE, KxErrors::e_NoError), 0);
    ASSERT_EQ(flasher->GetPattern(p), 0);
    EXPECT_EQ(p.lamp2, KxLampFlasherC::LAMP_FLASH);
    EXPECT_EQ(p.onMS, 500u);
    EXPECT_TRUE(Lamp2Flashes());

    // Reset clears the latch; an error code latches in any other state.
    ASSERT_EQ(flasher->Reset(), 0);
    ASSERT_EQ(flasher->Flash(SM::WAITING_CLOSE_COVER, KxErrors::e_CommandTimedOut), 0);
    ASSERT_EQ(flasher->Flash(SM::ENGINE_READY, KxErrors::e_NoError), 0);
    ASSERT_EQ(flasher->GetPattern(p), 0);
    EXPECT_EQ(p.lamp2, KxLampFlasherC::LAMP_FLASH);

    // Exposing: lamp 1 flashes, slowly while data flows.
    ASSERT_EQ(flasher->Reset(), 0);
    ASSERT_EQ(flasher->SetExposing(1), 0);
    ASSERT_EQ(flasher->Flash(SM::EXPOSING_0, KxErrors::e_NoError), 0);
    ASSERT_EQ(flasher->GetPattern(p), 0);
    EXPECT_EQ(p.lamp1, KxLampFlasherC::LAMP_FLASH);
    EXPECT_EQ(p.lamp2, KxLampFlasherC::LAMP_OFF);
    EXPECT_EQ(p.onMS, 1000u);
    EXPECT_EQ(p.offMS, 1000u);
    ASSERT_EQ(flasher->SetExposing(0), 0);
    ASSERT_EQ(flasher->GetPattern(p), 0);
    EXPECT_EQ(p.onMS, 200u);
    ASSERT_EQ(flasher->Flash(SM::EXPOSING_50, KxErrors::e_CommandTimedOut), 0);
    ASSERT_EQ(flasher->Flash(SM::ENGINE_READY, KxErrors::e_NoError), 0);
    ASSERT_EQ(flasher->GetPattern(p), 0);
    EXPECT_EQ(p.exposingState, 0);
    EXPECT_EQ(p.lamp1, KxLampFlasherC::LAMP_ON);
    EXPECT_EQ(p.lamp2, KxLampFlasherC::LAMP_FLASH);

    // The owner stops it: both lamps dark. A later change starts the thread
    // again, which lights the lamps once more; a second stop darkens them.
    ASSERT_TRUE(flasher->IsAlive());
    EXPECT_EQ(flasher->stop(), 0);
    EXPECT_TRUE(Lamps(0, 0));
    EXPECT_FALSE(flasher->IsAlive());
    ASSERT_EQ(flasher->Reset(), 0);
    EXPECT_TRUE(flasher->IsAlive());
    EXPECT_TRUE(Lamps(1, 0));
    EXPECT_EQ(flasher->stop(), 0);
    EXPECT_TRUE(Lamps(0, 0));
    flasher.reset();

    // Destroying a running flasher ends its thread and darkens the lamps.
    {
        KxLampFlasherC second(*provider, 1);
        ASSERT_EQ(second.Reset(), 0);
        EXPECT_TRUE(Lamps(1, 0));
    }
    EXPECT_TRUE(Lamps(0, 0));
}

TEST(LampStates, SequencesAndMissingRegister) {
    using LF = KxLampFlasherC;
    struct {
        int sequence;
        int phase0, phase1;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 0, 1}, {3, 1, 0}, {7, 0, 0}};
    for (const auto& c : cases) {
        const auto s = static_cast<LF::FlashSequenceT>(c.sequence);
        EXPECT_EQ(LF::GetNewLampState(s, 0), c.phase0) << c.sequence;
        EXPECT_EQ(LF::GetNewLampState(s, 1), c.phase1) << c.sequence;
    }
    EXPECT_EQ(LF::IsSteadyState(LF::LAMP_ON), 1);
    EXPECT_EQ(LF::IsSteadyState(LF::LAMP_FLASH_INVERSE), 0);

    // Without a manual register the thread ends at once with 2100.
    ZADControlObjectProviderC provider;
    LF flasher(provider, 1);
    EXPECT_EQ(flasher.Reset(), 0);
    for (int i = 0; i < 500 && flasher.IsAlive(); ++i)
        plat::sleep_ms(10);
    EXPECT_FALSE(flasher.IsAlive());
}

} // namespace

// The engine record attached through the provider: Init with a GUID gives
// the record that GUID and the provider's shutter and ball screw, so that
// it is saved into the board's EEPROM; a record given only the provider
// loads it back from there.
TEST_F(RegistrationTest, AnEngineRecordInitialisedFromTheProviderReachesTheBoard) {
    START_PROVIDER({"eeprom_image=2"}, FlagsT::SHUTTER | FlagsT::BALL_SCREW);
    GUID value{};
    value.Data1 = 0x0B0A4D;
    value.Data4[7] = 0x5A;
    const GuidC guid(value);
    const auto text = [](const GuidC& g) {
        std::ostringstream os;
        os << g;
        return os.str();
    };
    EngineCalibrationC saved;
    ASSERT_EQ(saved.Save(nullptr), KxErrors::KxErrorT(2006)); // no devices yet
    saved.Init(guid, *provider);
    EXPECT_EQ(text(saved.GetGUID()), text(guid));
    ASSERT_EQ(saved.Save(nullptr), 0);
    // The record's header starts 32 bytes into the shutter's EEPROM window
    // (0xFC80) with the GUID, its first field low byte first.
    EXPECT_EQ(board->Control("dump eeprom 64672 4"), "ok 4d0a0b00");

    EngineCalibrationC loaded;
    loaded.Init(*provider);
    ASSERT_EQ(loaded.Load(nullptr), 0);
    EXPECT_EQ(text(loaded.GetGUID()), text(guid));
}
