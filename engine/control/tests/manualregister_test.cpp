// The manual register against the simulated board: its polling thread
// follows the operator's switch and the register pins through dwell and
// fixing, drives the vacuum and the lamps, and ends with its owner.
#include <gtest/gtest.h>

#include <memory>

#include "BrakkaManualRegister.h"
#include "EngineLocks.h"
#include "optics_fixture.h"

using KxErrors::KxErrorT;
using MR = BrakkaManualRegisterC;

// Works the register's pin indicators on its page image, under the mutex the
// polling thread holds across its cycle; the image is put back afterwards.
class ManualRegisterPins {
public:
    // The indicator bits (page byte 1, bits 0-5) that ShowSensorsOr leaves
    // for the sensor bits `sensors` (page byte 0, bits 0-5).
    static unsigned ShowSensorsOr(MR& reg, int centred0, int centred1, unsigned sensors, int bar,
                                  bool value) {
        KX_CRITICAL_SECTION(lock, reg.m_hMutex, 0xFFFFFFFFul);
        EXPECT_TRUE(lock.IsGood());
        const BrakkaUsbStuff::IoPortsPageT saved = reg.m_Page;
        const int savedCentred[2] = {reg.m_Centred[0], reg.m_Centred[1]};
        reg.m_Centred[0] = centred0;
        reg.m_Centred[1] = centred1;
        reg.m_Page.b[0] = static_cast<uint8_t>(sensors);
        reg.m_Page.b[1] = 0x3F & ~sensors; // indicators start opposite to their sensors
        reg.ShowSensorsOr(bar, value);
        const unsigned indicators = reg.m_Page.b[1] & 0x3Fu;
        reg.m_Page = saved;
        reg.m_Centred[0] = savedCentred[0];
        reg.m_Centred[1] = savedCentred[1];
        return indicators;
    }
};

namespace {

class ManualRegisterTest : public OpticsBoardTest {
protected:
    void SetUp() override {
        StartBoard({});
        if (HasFatalFailure()) return;
        reg = std::make_unique<MR>(*usb, false);
        ASSERT_TRUE(WaitUntil([&] { return reg->IsReady() == 1; }));
        reg->SetDwellTimeout(200);
        reg->SetFixingTimeout(200);
    }
    void TearDown() override {
        reg.reset();
        OpticsBoardTest::TearDown();
    }
    MR::ExternalStateT State() {
        int bar = -1;
        return reg->GetState(bar);
    }
    bool WaitState(MR::InternalStateT state) {
        return WaitUntil([&] { return reg->GetInternalState() == state; });
    }
    void Press() {
        ASSERT_TRUE(board->Knob("vacuum_switch", "1"));
        plat::sleep_ms(400); // held down over several cycles: still one press
        ASSERT_TRUE(board->Knob("vacuum_switch", "0"));
    }
    std::unique_ptr<MR> reg;
};

TEST_F(ManualRegisterTest, PlateIsRegisteredFixedAndReleased) {
    EXPECT_EQ(State(), MR::es_Idle);
    Press();
    ASSERT_TRUE(WaitState(MR::is_Primed));
    EXPECT_EQ(State(), MR::es_Busy);
    // All three pins of bar 1.
    ASSERT_TRUE(board->Knob("register_pins", "0x38"));
    ASSERT_TRUE(WaitState(MR::is_Fixed));
    int bar = -1;
    EXPECT_EQ(reg->GetState(bar), MR::es_Fixed);
    EXPECT_EQ(bar, 1);
    EXPECT_TRUE(reg->IsVacuumOn());
    EXPECT_EQ(board->Get("vacuum_pump"), "1");

    Press();
    ASSERT_TRUE(WaitState(MR::is_Idle));
    ASSERT_TRUE(WaitFor("vacuum_pump", "0"));
    EXPECT_EQ(State(), MR::es_Idle);
}

TEST_F(ManualRegisterTest, LostPinWhileFixingFailsWithTheVacuumOn) {
    reg->SetFixingTimeout(5000);
    Press();
    ASSERT_TRUE(WaitState(MR::is_Primed));
    ASSERT_TRUE(board->Knob("register_pins", "7"));
    ASSERT_TRUE(WaitState(MR::is_Fixing));
    ASSERT_TRUE(board->Knob("register_pins", "3"));
    ASSERT_TRUE(WaitState(MR::is_Failed));
    EXPECT_EQ(State(), MR::es_FailedRegister);
    EXPECT_TRUE(reg->IsVacuumOn());
    ASSERT_TRUE(board->Knob("register_pins", "7"));
    ASSERT_TRUE(WaitState(MR::is_Fixing));
}

TEST_F(ManualRegisterTest, LampsAndForcedVacuum) {
    EXPECT_EQ(reg->SetIndicator(MR::il_UserLamp3, true), 0);
    bool on = false;
    EXPECT_EQ(reg->GetIndicator(MR::il_UserLamp3, on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(reg->SetIndicator(MR::il_UserLamp1, true), 0);
    EXPECT_EQ(reg->GetIndicator(MR::il_UserLamp1, on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(reg->SetIndicator(static_cast<MR::IndicatorLampT>(7), true),
              static_cast<KxErrorT>(9498));

    CallBackClient client(MR::kCallBackMagic);
    ASSERT_EQ(BrakkaVacuumC::Set(*reg, client.callBack, true), 0);
    ASSERT_TRUE(client.Wait());
    EXPECT_EQ(client.result.load(), 0);
    EXPECT_EQ(board->Get("vacuum_pump"), "1");
    CallBackClient off(MR::kCallBackMagic);
    ASSERT_EQ(BrakkaVacuumC::Set(*reg, off.callBack, false), 0);
    ASSERT_TRUE(off.Wait());
    EXPECT_EQ(board->Get("vacuum_pump"), "0");
    EXPECT_EQ(State(), MR::es_Idle);
}

TEST_F(ManualRegisterTest, AnUnknownLampIsJudgedAfterThePageRead) {
    // With the I/O-ports page unreadable the read's failure is the answer,
    // for a known lamp and an unknown one alike; with the page readable an
    // unknown lamp gives 9498.
    const auto unknown = static_cast<MR::IndicatorLampT>(7);
    struct {
        const char* name;
        bool failing;
        MR::IndicatorLampT lamp;
        KxErrorT code;
    } const cases[] = {
        {"failing board, known lamp", true, MR::il_UserLamp2, KxErrors::e_Transport_NoBytes},
        {"failing board, unknown lamp", true, unknown, KxErrors::e_Transport_NoBytes},
        {"good board, unknown lamp", false, unknown, static_cast<KxErrorT>(9498)},
    };
    ASSERT_TRUE(board->Knob("short_ep0_page", "128"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(board->Knob("short_ep0", c.failing ? "0" : "-1"));
        bool on = false;
        EXPECT_EQ(reg->SetIndicator(c.lamp, true), c.code);
        EXPECT_EQ(reg->GetIndicator(c.lamp, on), c.code);
    }
}

TEST_F(ManualRegisterTest, ForcedVacuumWaitsForTheThreadAndIsTakenOnce) {
    // With the thread ended, a request waits; a second one is refused rather
    // than replacing the first; the vacuum door restarts the thread, which
    // answers the first.
    ASSERT_EQ(reg->stop(), 0);
    CallBackClient first(MR::kCallBackMagic), second(MR::kCallBackMagic);
    ASSERT_EQ(reg->ForceVacuum(first.callBack, true, true), 0);
    EXPECT_EQ(reg->ForceVacuum(second.callBack, true, true),
              KxErrors::e_Vacuum_AlreadyHaveCallBack);
    int bar = -1;
    EXPECT_EQ(reg->GetState(bar), MR::es_Broken); // "Vacuum is currently forced"
    CallBackClient door(MR::kCallBackMagic);
    // The restarted thread may answer the first before the door asks.
    const KxErrorT doorRc = BrakkaVacuumC::Set(*reg, door.callBack, true);
    EXPECT_TRUE(doorRc == 0 || doorRc == KxErrors::e_Vacuum_AlreadyHaveCallBack) << doorRc;
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.result.load(), 0);
    if (doorRc == 0) {
        EXPECT_TRUE(door.Wait());
    }
    EXPECT_TRUE(WaitFor("vacuum_pump", "1"));
    EXPECT_EQ(second.calls.load(), 0);
}

TEST_F(ManualRegisterTest, RequestWithoutForceIsAnsweredAndLeavesTheVacuum) {
    // Asking without force leaves the vacuum as it is, but the caller is still
    // answered and the next request is taken.
    ASSERT_EQ(board->Get("vacuum_pump"), "0");
    CallBackClient unforced(MR::kCallBackMagic);
    ASSERT_EQ(reg->ForceVacuum(unforced.callBack, false, true), 0);
    ASSERT_TRUE(unforced.Wait());
    EXPECT_EQ(unforced.result.load(), 0);
    EXPECT_EQ(board->Get("vacuum_pump"), "0");
    CallBackClient on(MR::kCallBackMagic);
    ASSERT_EQ(BrakkaVacuumC::Set(*reg, on.callBack, true), 0);
    ASSERT_TRUE(on.Wait());
    EXPECT_EQ(on.result.load(), 0);
}

TEST_F(ManualRegisterTest, ThreadEndsWithItsOwner) {
    ASSERT_TRUE(reg->IsAlive());
    reg.reset(); // joins the polling thread
    SUCCEED();
}

// Each indicator shows its sensor, or is lit for the value; a centred bar's
// left indicator shows left-and-middle (or the value), its middle indicator
// the middle sensor alone. A bar outside 0 to 2 changes nothing.
TEST_F(ManualRegisterTest, IndicatorsShowTheirSensorsOrTheValue) {
    const struct {
        int centred0, centred1;
        unsigned sensors;
        int bar;
        bool value;
        unsigned indicators;
    } cases[] = {
        {0, 0, 0x15, 2, false, 0x15}, // bar 0 left, right; bar 1 middle
        {0, 0, 0x15, 2, true, 0x3F},  {0, 0, 0x15, 0, false, 0x2D}, // bar 1's indicators untouched
        {0, 0, 0x15, 1, false, 0x12},                               // bar 0's indicators untouched
        {1, 0, 0x01, 0, false, 0x38}, // centred: left alone is not lit
        {1, 0, 0x03, 0, false, 0x3B}, // centred: left and middle light the left
        {0, 1, 0x10, 1, false, 0x17}, // bar 1 centred: middle alone
        {1, 1, 0x00, 2, true, 0x2D},  // centred: the value leaves both middles dark
        {0, 1, 0x00, 1, true, 0x2F},  // bar 1 centred: its middle dark, bar 0 untouched
        {1, 0, 0x02, 0, true, 0x3F},  // centred: the middle sensor lights its own
        {0, 0, 0x15, 3, true, 0x2A},  // no such bar: nothing changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "sensors " << c.sensors << " bar " << c.bar << " value "
                                        << c.value << " centred " << c.centred0 << c.centred1);
        EXPECT_EQ(ManualRegisterPins::ShowSensorsOr(*reg, c.centred0, c.centred1, c.sensors, c.bar,
                                                    c.value),
                  c.indicators);
    }
}

TEST(ManualRegisterParts, BlinkPeriodsAndNames) {
    BlinkTimerC blink;
    blink.SetPeriods(5, 20000);
    EXPECT_EQ(blink.GetOnMS(), 20u);
    EXPECT_EQ(blink.GetOffMS(), 10000u);
    EXPECT_EQ(blink.Start(false), 10000u);
    unsigned long toChange = 0;
    EXPECT_FALSE(blink.IsOn(toChange));
    EXPECT_EQ(blink.Start(true), 20u);
    MR::InternalStateT state;
    EXPECT_TRUE(Unmap("is_Dwell", state));
    EXPECT_EQ(state, MR::is_Dwell);
    EXPECT_FALSE(Unmap("is_dwell", state));
    std::ostringstream text;
    text << static_cast<MR::ExternalStateT>(9);
    EXPECT_EQ(text.str(), "Unknown (BrakkaManualRegisterC::ExternalStateT)9");
}

} // namespace
