// The control-object provider, thermometers, cover monitor and the engine's
// ball screw against the simulated board.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <sstream>
#include <vector>

#include "BallScrewSwitches.h"
#include "BrakkaVideo.h"
#include "Shutter.h"
#include "Spinner.h"
#include "devices_fixture.h"

using KxErrors::KxErrorT;
using FlagsT = KxControlObjectProviderC::FlagsT;
using SM = StatusMonitorCommonC;

namespace {

// --- the provider -----------------------------------------------------------------

using ProviderTest = DevicesBoardTest;

// Makes the full set of devices on a board whose EEPROM image already holds a learned distance,
// then follows them through listing, look-up, three stop and restart rounds and destruction. The
// pointers are checked with ASSERT because the lines further down dereference several of them.
TEST_F(ProviderTest, AllDevicesBecomeReadyAndStopAndRestartRepeatedly) {
    START_PROVIDER({"eeprom_image=2"}, kAllDevices);
    ZADControlObjectProviderC& p = *provider;
    ASSERT_NE(p.m_pVideo, nullptr);
    ASSERT_NE(p.m_pBallScrew, nullptr);
    ASSERT_NE(p.m_pLaser, nullptr);
    ASSERT_NE(p.m_pOffsetTimer, nullptr);
    ASSERT_NE(p.m_pShutter, nullptr);
    ASSERT_NE(p.m_pSpinner, nullptr);
    ASSERT_NE(p.m_pRegister, nullptr);
    ASSERT_NE(p.m_pVacuum, nullptr);
    ASSERT_NE(p.m_pThermometers, nullptr);
    ASSERT_NE(p.m_pCoverSwitch, nullptr);
    ASSERT_NE(p.m_pPlateRegistration, nullptr);
    // The mask is the sum of the seven listed flags: 0x20000 + 0x8000 + 0x800 + 0x80 + 0x40 + 0x10
    // + 0x2 = 0x288D2. The vacuum, thermometers, cover switch and plate registration exist as well
    // but add no bit to it.
    EXPECT_EQ(p.DevicesInitialised(),
              0x288D2u); // video, screw, laser, timer, shutter, spinner, register
    EXPECT_EQ(p.m_pBallScrew->IsReady(), 1);
    EXPECT_EQ(p.m_pLaser->IsReady(), 1);
    EXPECT_EQ(p.m_pRegister->IsReady(), 1);

    // The list keeps the order of creation.
    std::vector<unsigned> order;
    // Walks the list forwards and checks each back link on the way, so a node linked in one
    // direction only is noticed.
    for (auto* e = p.m_pDeviceList; e; e = e->m_pNext) {
        order.push_back(e->m_Flag);
        if (e->m_pNext) {
            EXPECT_EQ(e->m_pNext->m_pPrev, e);
        }
    }
    // The flags are not in numerical order, so code that walks the list must not take it as sorted
    // by flag.
    EXPECT_EQ(order, (std::vector<unsigned>{0x8000, 0x2, 0x10, 0x800, 0x40, 0x80, 0x20000}));

    BasicControlObjectC* device = nullptr;
    EXPECT_EQ(p.GetControlObject(FlagsT::BALL_SCREW, &device), 0);
    EXPECT_EQ(device, static_cast<BasicControlObjectC*>(p.m_pBallScrew));
    // A look-up takes one device at a time: two flags joined together are a bad argument, even
    // though both devices exist.
    EXPECT_EQ(p.GetControlObject(static_cast<FlagsT>(FlagsT::BALL_SCREW | FlagsT::LASER), &device),
              KxErrors::e_BadCommandLineArguments);
    p.DumpDeviceList();

    // Three rounds show that a restart leaves the devices fit to be stopped again. The mask 0xFFFF
    // covers the six flags up to 0x8000 but not the register's 0x20000.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(p.StopDevices(static_cast<FlagsT>(0xFFFF), 0xFFFFFFFF), 0) << round;
        EXPECT_EQ(p.RestartDevices(nullptr, static_cast<FlagsT>(0xFFFF), 10000), 0) << round;
    }
    // Destruction clears the provider's own pointers, the list and the mask. The copy held in
    // device is not cleared and must not be used from here on.
    EXPECT_EQ(p.DestroyObjects(), 0);
    EXPECT_EQ(p.m_pDeviceList, nullptr);
    EXPECT_EQ(p.m_pBallScrew, nullptr);
    EXPECT_EQ(p.m_pRegister, nullptr);
    EXPECT_EQ(p.m_pCoverSwitch, nullptr);
    EXPECT_EQ(p.DevicesInitialised(), 0u);
}

TEST_F(ProviderTest, VideoAloneMakesTheObjectsEveryEngineHasAndListsOneEntry) {
    START_PROVIDER({}, FlagsT::VIDEO);
    EXPECT_NE(provider->m_pVideo, nullptr);
    EXPECT_NE(provider->m_pCoverSwitch, nullptr);
    EXPECT_NE(provider->m_pThermometers, nullptr);
    EXPECT_NE(provider->m_pPlateRegistration, nullptr);
    EXPECT_EQ(provider->m_pRegister, nullptr);
    EXPECT_EQ(provider->DevicesInitialised(), 0x8000u);
    // A marker address that is compared but never dereferenced. Asking for a device that was not
    // made returns 0 and leaves the caller's pointer as it was, so a caller must set the pointer
    // beforehand and test it afterwards instead of trusting the return value.
    BasicControlObjectC* untouched = reinterpret_cast<BasicControlObjectC*>(0x1);
    EXPECT_EQ(provider->GetControlObject(FlagsT::BALL_SCREW, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<BasicControlObjectC*>(0x1));
    ASSERT_NE(provider->m_pDeviceList, nullptr);
    EXPECT_EQ(provider->m_pDeviceList->m_pNext, nullptr);
    EXPECT_EQ(static_cast<unsigned>(provider->m_pDeviceList->m_Flag), 0x8000u);
}

TEST(ProviderWaits, TransportThatNeverBecomesReadyIsABoundedFailure) {
    // A transport that is never attached never becomes ready.
    DetachingTransport usb;
    ZADControlObjectProviderC p;
    // The short bounds have to be set before Init, which does the waiting; with the defaults this
    // test would run for a long time.
    p.SetReadyTimeOuts(300, 300);
    EXPECT_EQ(p.Init(usb, kAllDevices, nullptr), KxErrors::e_CommandTimedOut);
    // A failed Init leaves nothing half made: no devices, no list, no cover switch and no
    // transport held.
    EXPECT_EQ(p.m_pLaser, nullptr);
    EXPECT_EQ(p.m_pDeviceList, nullptr);
    EXPECT_EQ(p.m_pCoverSwitch, nullptr);
    EXPECT_EQ(p.GetTransport(), nullptr);
}

TEST(ProviderWaits, KillEventEndsTheWaitForTheTransport) {
    DetachingTransport usb;
    TestEvent kill;
    // Set before Init is entered, so the wait finds the event already signalled.
    kill.set();
    ZADControlObjectProviderC p; // default (long) bounds: the event ends the wait
    // Any non-zero result will do here, unlike the timeout above, where the exact code is
    // demanded.
    EXPECT_NE(p.Init(usb, kAllDevices, kill.handle()), 0);
    EXPECT_EQ(p.m_pDeviceList, nullptr);
    EXPECT_EQ(p.m_pRegister, nullptr);
}

TEST(ProviderWithoutBoard, FlagsPrinterAndMissingTransport) {
    std::ostringstream text;
    // The printer writes each name it knows followed by a bar. 0x20012 is 0x20000 + 0x10 + 0x2,
    // and the 0x20000 part is left out of the text without any sign, so the printed form can show
    // less than the value holds.
    text << static_cast<FlagsT>(0x8000);
    EXPECT_EQ(text.str(), "ZADControlObjectProviderC::FlagsT = { VIDEO | }");
    text.str("");
    text << static_cast<FlagsT>(0);
    EXPECT_EQ(text.str(), "ZADControlObjectProviderC::FlagsT = { }");
    text.str("");
    text << static_cast<FlagsT>(0x20012);
    EXPECT_EQ(text.str(), "ZADControlObjectProviderC::FlagsT = { BALL_SCREW | LASER | }");

    ZADControlObjectProviderC p;
    // A null transport is refused as soon as a device is asked for, and the device is not made.
    EXPECT_EQ(p.Init(nullptr, FlagsT::VIDEO, nullptr), KxErrors::e_NullObjectProvided);
    EXPECT_EQ(p.m_pVideo, nullptr);
    // Without devices and transport only the registration is made.
    EXPECT_EQ(p.Init(nullptr, 0x2000, nullptr), 0);
    EXPECT_NE(p.m_pPlateRegistration, nullptr);
    int open = 0;
    // The cover switch and the thermometers can be called without a transport; the missing
    // transport shows up as an error from the reading itself.
    EXPECT_EQ(p.m_pCoverSwitch->IsCoverOpen(nullptr, open), KxErrors::e_NullObjectProvided);
    double start = 0, now = 0;
    EXPECT_EQ(p.m_pThermometers->GetTemperatures(start, now, nullptr, 0),
              KxErrors::e_NullObjectProvided);
}

// --- thermometers --------------------------------------------------------------------

TEST_F(ProviderTest, ThermometersReadTheChipInHalfDegrees) {
    START_PROVIDER({}, FlagsT::VIDEO);
    KxBrakkaThermometersC& t = *provider->m_pThermometers;
    int can = 0;
    EXPECT_EQ(t.CanReadTemperatures(nullptr, can, 0), 0);
    EXPECT_EQ(can, 1);
    // The knob takes the chip's raw value in half degrees, so 47 stands for 23.5. The case -1
    // gives -0.5 and shows that the sign survives the conversion.
    struct {
        const char* knob;
        double celsius;
    } cases[] = {{"50", 25.0}, {"47", 23.5}, {"-1", -0.5}, {"0", 0.0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(board->Knob("temperature", c.knob));
        // Set afresh for each case to a value no case expects, so a reading that writes nothing
        // cannot pass on the result of the case before.
        double start = -99, now = -99;
        EXPECT_EQ(t.GetTemperatures(start, now, nullptr, 0), 0) << c.knob;
        EXPECT_DOUBLE_EQ(start, 25.0) << c.knob; // at the chip's start (default 50 half degrees)
        EXPECT_DOUBLE_EQ(now, c.celsius) << c.knob;
    }
    EXPECT_EQ(t.ReportTemperatures(nullptr), 0);

    // -600 half degrees would be -300 degrees Celsius, below absolute zero, so the reading is
    // refused instead of being handed on.
    ASSERT_TRUE(board->Knob("temperature", "-600"));
    double start = -99, now = 123.0;
    EXPECT_EQ(t.GetTemperatures(start, now, nullptr, 0), KxErrors::e_BadTemperature);
    EXPECT_DOUBLE_EQ(start, 25.0); // the first reading is still made
    EXPECT_DOUBLE_EQ(now, 123.0);  // a refused reading writes nothing

    BrakkaThermometerC raw(usb.get());
    double c = 1.0;
    // Each of the two refusals has just one wrong argument, the location here and the reading type
    // in the next, so each error code has a single possible cause.
    EXPECT_EQ(raw.GetReading(static_cast<BrakkaThermometerC::LocationT>(1),
                             BrakkaThermometerC::rt_Now, c),
              KxErrors::e_BadLocation);
    EXPECT_EQ(raw.GetReading(BrakkaThermometerC::l_Cypress,
                             static_cast<BrakkaThermometerC::ReadingTypeT>(2), c),
              KxErrors::e_BadReadingType);
    std::ostringstream names;
    // A value outside the enumeration prints as Unknown with its type and number instead of
    // failing.
    names << BrakkaThermometerC::rt_Now << " " << static_cast<BrakkaThermometerC::LocationT>(3);
    EXPECT_EQ(names.str(), "rt_Now Unknown (BrakkaThermometerC::LocationT)3");
}

// --- the cover -----------------------------------------------------------------------

class RecordingCoverMonitor : public CoverMonitorC {
public:
    using CoverMonitorC::CoverMonitorC;
    // Records the state instead of showing it to a user. The lock keeps the list whole should the
    // call come from another thread than the one that reads it.
    KxErrorT NotifyStateChange(void*, SM::StateT state, KxErrorT) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        states.push_back(state);
        return KxErrors::e_NoError;
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<SM::StateT> States() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return states;
    }
    std::mutex m_Mutex;
    // Guarded by m_Mutex; read it through States().
    std::vector<SM::StateT> states;
};

TEST_F(ProviderTest, CoverWaitsReadingsAndChanges) {
    START_PROVIDER({}, FlagsT::LASER);
    RecordingCoverMonitor monitor(*provider);
    // With a reading every 20 ms, the 200 ms wait further down has room for about ten readings,
    // which makes the demand for at least two notifications an easy one.
    monitor.SetCoverReadingPeriodMS(20);
    TestEvent kill;
    void* handles[1] = {kill.handle()};

    int open = -1;
    EXPECT_EQ(monitor.IsCoverOpen(nullptr, &open), 0);
    EXPECT_EQ(open, 0);
    // This call reports closed, the opposite sense to IsCoverOpen. Its first use counts as a
    // change even though IsCoverOpen has just read the cover, so that reading does not serve as
    // its starting point.
    int closed = -1;
    EXPECT_EQ(monitor.IsCoverStateChanged(nullptr, &closed), 1); // the first reading
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(monitor.IsCoverStateChanged(nullptr, &closed), 0);

    // Closed already: two closed readings.
    EXPECT_EQ(monitor.WaitCoverClosed(handles, 1, 5000), 0);
    EXPECT_EQ(monitor.IsWaitingCoverClosed(), 0);
    // A cover that is closed from the start leads to no request to the user.
    EXPECT_TRUE(monitor.States().empty());

    ASSERT_TRUE(board->Knob("cover_closed", "0"));
    EXPECT_EQ(monitor.IsCoverStateChanged(nullptr, &closed), 1);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(monitor.WaitCoverOpen(handles, 1, 5000), 0);
    // Open: every open reading asks for the cover (23) until the time runs out.
    EXPECT_EQ(monitor.WaitCoverClosed(handles, 1, 200), KxErrors::e_Phs_TimedOut);
    const auto states = monitor.States();
    ASSERT_GE(states.size(), 2u);
    for (SM::StateT s : states)
        EXPECT_EQ(s, SM::WAITING_CLOSE_COVER);
    // A limit of 0 fails at once on an open cover. It does not mean no limit; that is 0xFFFFFFFF,
    // used below.
    EXPECT_EQ(monitor.WaitCoverClosed(handles, 1, 0), KxErrors::e_Phs_TimedOut);

    // A signalled handle ends the wait with 0; the notifications stop.
    kill.set();
    EXPECT_EQ(
        monitor.SafeNotifyStateChange(kill.handle(), SM::WAITING_CLOSE_COVER, KxErrors::e_NoError),
        KxErrors::e_CoverMonitorSignalled);
    // The cover is still open here and the result is 0 all the same. A 0 from this wait therefore
    // does not prove a closed cover: a caller that passes handles must also check them or read the
    // cover.
    EXPECT_EQ(monitor.WaitCoverClosed(handles, 1, 0xFFFFFFFF), 0);
    EXPECT_EQ(monitor.IsWaitingCoverClosed(), 0);

    // Closing ends an unbounded wait.
    TestEvent quiet;
    // A new event that is never set. With the signalled one the wait would return the same 0, and
    // nothing would show that closing the cover ended it.
    void* quietHandles[1] = {quiet.handle()};
    ASSERT_TRUE(board->Knob("cover_closed", "1"));
    EXPECT_EQ(monitor.WaitCoverClosed(quietHandles, 1, 0xFFFFFFFF), 0);
}

TEST(CoverCodes, WhichErrorsMeanAnOpenedCover) {
    for (int code : {21030, 21536, 21787, 22305, 22805, 40981, 23328})
        EXPECT_EQ(CoverMonitorC::WasCoverOpened(static_cast<KxErrorT>(code)), 1) << code;
    // Includes 0 for no error and 21031, the neighbour of the accepted 21030, so the match is on
    // exact codes and not on a range.
    for (int code : {0, 40970, 23842, 21031})
        EXPECT_EQ(CoverMonitorC::WasCoverOpened(static_cast<KxErrorT>(code)), 0) << code;
    // The tilt table has a test of its own, which does not accept the ball screw's cover code.
    EXPECT_EQ(CoverMonitorC::WasTiltTableCoverOpened(KxErrors::e_TiltTable_CoversOpen), 1);
    EXPECT_EQ(CoverMonitorC::WasTiltTableCoverOpened(KxErrors::e_BallScrew_CoversOpen), 0);
}

// --- the engine's ball screw ----------------------------------------------------------

TEST(BallScrewLimits, FixedValues) {
    // At the top velocity checked below, 0.015 m takes 249.96 ms; the expected figure is that plus
    // 10000 ms with the fraction dropped.
    EXPECT_EQ(KxBallScrewC::GetMaxRetraceTimeoutMS(0.015), 10249u);
    EXPECT_NEAR(BallScrewC::GetMaxRampDistanceM(), 0.00336, 1e-12);
    EXPECT_DOUBLE_EQ(BallScrewC::GetShippingPositionM(), 0.6885);
    EXPECT_NEAR(BallScrewC::GetMaxVelocityMperSec(), 0.0600096, 1e-7);
    EXPECT_NEAR(BallScrewC::GetMinVelocityMperSec(), 0.0019074, 1e-7);
    EXPECT_DOUBLE_EQ(BallScrewC::GetReferenceFlagTravelM(), 0.015);
    EXPECT_EQ(BallScrewC::GetMaxTimeoutMS(), 0xFFFFFFFFul);
    EXPECT_DOUBLE_EQ(KxBallScrewC::GetMaximumDefaultTravelM(), 0.55);
    EXPECT_DOUBLE_EQ(KxBallScrewC::GetMinCurrentOffsetPercent(), 0.0);
    EXPECT_DOUBLE_EQ(KxBallScrewC::GetMaxCurrentOffsetPercent(), 130.0);
    EXPECT_DOUBLE_EQ(KxBallScrewC::GetDefaultCurrentOffsetPercent(), 130.0);
    // Zero is accepted although it lies below the minimum. 0.001 is under the minimum of about
    // 0.0019 and 0.07 is over the maximum of about 0.06, each with its own code.
    struct {
        double v;
        int code;
    } velocities[] = {{0.0, 0}, {0.001, 21039}, {0.07, 21038}, {0.05, 0}};
    for (const auto& c : velocities)
        EXPECT_EQ(BallScrewC::IsValidVelocity(c.v), c.code) << c.v;
    // One line pitch per revolution: 1 pixel per clock at 100 dots per mm.
    const double v = BallScrewC::RequiredVelocity(2.0 * 3.14159265359 * 0.27 * 1e5 * 1e5, 0.0, 1e5);
    // The circumference 2 x pi x 0.27 m at 1e5 dots per metre, divided into the clock, gives 1e5
    // revolutions per second; at 1e-5 m a line that is 1 m/s. This is far above the maximum
    // velocity, so the function neither limits nor checks its result.
    EXPECT_NEAR(v, 1.0, 1e-9);
}

using BallScrewTest = DevicesBoardTest;

TEST_F(BallScrewTest, EepromFlagDistanceAndParkingTypes) {
    START_PROVIDER({"eeprom_image=2"}, FlagsT::BALL_SCREW);
    KxBallScrewC& screw = *provider->m_pBallScrew;
    bool learned = false;
    EXPECT_EQ(screw.HasLearnedLimits(nullptr, learned), 0);
    EXPECT_TRUE(learned);
    double d = 0;
    EXPECT_EQ(screw.GetSwitchDistanceM(nullptr, d), 0);
    EXPECT_NEAR(d, 0.65, 1e-9);

    // Distances are stored as 16-bit counts of 20 micrometres, low byte first. 0.015 m comes to a
    // hair under 750 in floating point and is cut to 749, which reads back as 0.01498 m: a stored
    // distance can be up to one count short of the one given.
    EXPECT_EQ(screw.SetSwitchDistanceM(nullptr, 0.015), 0);
    const auto bytes = board->Dump("eeprom", 0xFF20, 2);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), 749);
    EXPECT_EQ(screw.GetSwitchDistanceM(nullptr, d), 0);
    EXPECT_NEAR(d, 0.01498, 1e-12);
    unsigned long ms = 0;
    EXPECT_EQ(screw.GetMaxRetraceTimeoutMS(nullptr, ms), 0);
    // The timeout follows the distance read back from the EEPROM, not the 0.015 m handed in.
    EXPECT_EQ(ms, KxBallScrewC::GetMaxRetraceTimeoutMS(0.01498));
    // 1.4 m would be 70000 counts, more than 16 bits can hold.
    EXPECT_EQ(screw.SetSwitchDistanceM(nullptr, 1.4), KxErrors::e_BadCommandLineArguments);
    EXPECT_EQ(screw.SetSwitchDistanceM(nullptr, -0.1), KxErrors::e_BadCommandLineArguments);

    // The flag is bit 0; the other bits of the byte stay.
    ASSERT_EQ(screw.SetLearnedLimits(nullptr, false), 0);
    EXPECT_EQ(board->Dump("eeprom", 0xFFFE, 1).at(0), 0x00);
    EXPECT_EQ(screw.HasLearnedLimits(nullptr, learned), 0);
    EXPECT_FALSE(learned);
    EXPECT_EQ(screw.IsReady(), 1); // not learned: ready without loading a distance
    ASSERT_EQ(screw.SetLearnedLimits(nullptr, true), 0);
    EXPECT_EQ(board->Dump("eeprom", 0xFFFE, 1).at(0), 0x01);

    int good = 0;
    EXPECT_EQ(screw.IsGoodSafety(nullptr, good), 0);
    EXPECT_EQ(good, 1);
    CallBackClient client(screw.GetUserCallBackMagic());
    unsigned long t = 0;
    // Starts as true so that the false below can only have been written by ForcePark.
    bool moving = true;
    EXPECT_EQ(
        screw.ForcePark(nullptr, client.callBack, t, &moving, static_cast<KxBallScrewC::ParkT>(1)),
        KxErrors::e_BadCommandLineArguments);
    EXPECT_FALSE(moving);
    EXPECT_EQ(client.calls.load(), 0);
}

// An erased EEPROM reads all ones, its learned flag included; its distance
// field is no distance, and nothing of it reaches the switch separation.
TEST_F(BallScrewTest, AnErasedEepromHasLearnedNothing) {
    // Clears the switch records before the provider starts, so that a separation left by an
    // earlier test cannot answer for the one that is missing here.
    BallScrewSwitchRecordsC::Process().Reset();
    START_PROVIDER({"eeprom_image=1"}, FlagsT::BALL_SCREW);
    KxBallScrewC& screw = *provider->m_pBallScrew;
    // Bit 0 of this byte is set, so the flag alone would say learned. The false below shows that
    // the distance field counts too.
    ASSERT_EQ(board->Dump("eeprom", 0xFFFE, 1).at(0), 0xFF);
    bool learned = true;
    EXPECT_EQ(screw.HasLearnedLimits(nullptr, learned), 0);
    EXPECT_FALSE(learned);
    EXPECT_EQ(screw.IsReady(), 1);
    double d = 0;
    EXPECT_EQ(screw.GetSwitchDistanceM(nullptr, d), KxErrors::e_BallScrew_PositionNotKnown);
    // All ones (65535 counts) cannot be stored as a distance.
    EXPECT_EQ(screw.SetSwitchDistanceM(nullptr, 1.31071), KxErrors::e_BadCommandLineArguments);
    // 0.65 m is 32500 counts, a usable distance. Storing it is enough here to turn the answer to
    // learned, with no call to SetLearnedLimits.
    ASSERT_EQ(screw.SetSwitchDistanceM(nullptr, 0.65), 0);
    EXPECT_EQ(screw.HasLearnedLimits(nullptr, learned), 0);
    EXPECT_TRUE(learned);
}

TEST_F(BallScrewTest, ParkLearnAndPlateLoadPosition) {
    START_PROVIDER({"speed=10", "carriage_um=30000"}, FlagsT::BALL_SCREW);
    KxBallScrewC& screw = *provider->m_pBallScrew;
    int atLoad = 7;
    // Nothing is known of the position yet.
    EXPECT_EQ(screw.IsAtPlateLoad(nullptr, atLoad), KxErrors::e_BallScrew_PositionNotKnown);
    // A failed query leaves the caller's value alone.
    EXPECT_EQ(atLoad, 7);

    CallBackClient home(screw.GetUserCallBackMagic());
    unsigned long t = 0;
    bool moving = false;
    // ForcePark only starts the motion; its outcome arrives through the call-back. Wait for that
    // result before giving the next command.
    ASSERT_EQ(screw.ForcePark(nullptr, home.callBack, t, &moving, KxBallScrewC::PARK_HOME), 0);
    ASSERT_TRUE(moving);
    ASSERT_EQ(home.WaitResult(), 0);
    ASSERT_EQ(screw.ForcePark(nullptr, home.callBack, t, &moving, KxBallScrewC::PARK_HOME), 0);
    EXPECT_FALSE(moving); // parked already

    // Learning on the way to the left-hand limit.
    CallBackClient learn(screw.GetUserCallBackMagic());
    // Relies on the park at home above, so that the run passes the right-hand edge from which the
    // distance is counted.
    ASSERT_EQ(screw.GotoLimitAndLearn(learn.callBack, BallScrewC::Left, t), 0);
    ASSERT_EQ(learn.WaitResult(30000), 0);
    double d = 0;
    EXPECT_EQ(screw.GetSwitchDistanceM(nullptr, d), 0);
    // The distance travelled from the right-hand edge to where the carriage
    // stopped beyond the left-hand one.
    EXPECT_GT(d, 0.65);
    // The edges are 0.65 m apart, so this allows the carriage up to 30 mm to stop in.
    EXPECT_LT(d, 0.68);
    EXPECT_EQ(screw.IsAtPlateLoad(nullptr, atLoad), 0);
    EXPECT_EQ(atLoad, 1);

    CallBackClient away(screw.GetUserCallBackMagic());
    // The learning run has left the carriage at the plate load position, so there is nothing to
    // do: the call succeeds without a motion, and the test waits for no call-back.
    ASSERT_EQ(screw.ForcePark(nullptr, away.callBack, t, &moving, KxBallScrewC::PARK_AWAY), 0);
    EXPECT_FALSE(moving);
    // The shipping position lies 38.5 mm beyond the left edge: it moves.
    CallBackClient ship(screw.GetUserCallBackMagic());
    ASSERT_EQ(screw.ForcePark(nullptr, ship.callBack, t, &moving, KxBallScrewC::PARK_SHIPPING), 0);
    // Only the start of the motion is checked. The wait after it still matters, because the client
    // is a local object and has to outlive the motion that reports to it.
    EXPECT_TRUE(moving);
    (void)ship.WaitResult(30000);
}

// A park that goes on to a move says a motion was asked for and gives the
// move's refusal; a park refused before it asks for none. Either way the
// carriage stays where it is and no call-back comes.
TEST_F(BallScrewTest, ARefusedParkGivesTheRefusal) {
    // At 300 mm the carriage is at none of the three parking positions, so each valid park has to
    // go on to a move.
    START_PROVIDER({"carriage_um=300000"}, FlagsT::BALL_SCREW);
    KxBallScrewC& screw = *provider->m_pBallScrew;
    const struct {
        KxBallScrewC::ParkT park;
        KxErrorT result;
        bool moving;
    } cases[] = {
        {KxBallScrewC::PARK_HOME, KxErrors::e_BallScrew_BadMagic, true},
        {KxBallScrewC::PARK_AWAY, KxErrors::e_BallScrew_BadMagic, true},
        {KxBallScrewC::PARK_SHIPPING, KxErrors::e_BallScrew_BadMagic, true},
        {static_cast<KxBallScrewC::ParkT>(1), KxErrors::e_BadCommandLineArguments, false},
    };
    for (const auto& c : cases) {
        // A record made out for another object: the ball screw refuses it.
        CallBackClient stranger(screw.GetUserCallBackMagic() + 1);
        unsigned long t = 0;
        // Starts as the opposite of the expected value, so ForcePark must write it in both kinds
        // of refusal.
        bool moving = !c.moving;
        EXPECT_EQ(screw.ForcePark(nullptr, stranger.callBack, t, &moving, c.park), c.result)
            << c.park;
        EXPECT_EQ(moving, c.moving) << c.park;
        EXPECT_EQ(stranger.calls.load(), 0) << c.park;
    }
    EXPECT_EQ(board->Get("carriage.um"), "300000");
}

TEST_F(BallScrewTest, CoverOpenedDuringAParkGivesTheCoverCode) {
    START_PROVIDER({"carriage_um=300000"}, FlagsT::BALL_SCREW);
    KxBallScrewC& screw = *provider->m_pBallScrew;
    // Has to be set before the park. From 300 mm to the left edge at 650 mm takes more than five
    // seconds even at top velocity, so the cover opens well within the travel.
    ASSERT_TRUE(board->Knob("cover_open_after_ms", "100"));
    CallBackClient client(screw.GetUserCallBackMagic());
    unsigned long t = 0;
    bool moving = false;
    // The start succeeds because the cover is still closed; the opening is reported only by the
    // result of the call-back.
    ASSERT_EQ(screw.ForcePark(nullptr, client.callBack, t, &moving, KxBallScrewC::PARK_AWAY), 0);
    ASSERT_TRUE(moving);
    const KxErrorT result = client.WaitResult(30000);
    EXPECT_EQ(result, KxErrors::e_BallScrew_CoversOpen);
    // Ties the code the motion really ends with to the list that WasCoverOpened recognises.
    EXPECT_EQ(CoverMonitorC::WasCoverOpened(result), 1);
}

} // namespace
