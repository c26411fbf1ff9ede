// The engine calibration stored in the simulated controller board's EEPROM
// through the engine USB transport: the record's image in the shutter's
// window, the ball-screw group in the window at 0xFF00.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "../../usb/tests/sim_board.h"
#include "BallScrew.h"
#include "BrakkaControlObject.h"
#include "calibration_testing.h"

using namespace KxErrors;

namespace {

// A control object that only owns its window of the board's EEPROM.
class WindowBoardC final : public BrakkaControlObjectC {
public:
    WindowBoardC(BrakkaUsbC& usb, uint32_t start, const char* name, const char* location)
        : BrakkaControlObjectC(usb, start, 0x100, name, location) {}
    KxErrorT Stop() override { return e_NoError; }
    int IsReady() const override { return 1; }
    KxErrorT GetStatus(unsigned long, void*) override { return e_NoError; }
    KxErrorT GetStatusStr(void*, std::ostream&) override { return e_NoError; }
};

struct Transport : BrakkaUsbC {
    ~Transport() override {
        while (IsReady())
            Detach();
    }
};

class BoardCalibrationTest : public CalibrationTestBase {
protected:
    void SetUp() override {
        CalibrationTestBase::SetUp();
        board = std::make_unique<SimBoard>();
        ASSERT_TRUE(board->Up());
        usb = std::make_unique<Transport>();
        ASSERT_EQ(usb->Attach(0, false, true), 0);
        for (int i = 0; i < 500 && usb->BrakkaIsReady() != 0; ++i)
            plat::sleep_ms(10);
        shutter = std::make_unique<WindowBoardC>(*usb, 0xFE00, "Shutter", "Shutter board");
        ballScrew = std::make_unique<WindowBoardC>(*usb, 0xFF00, "BallScrewC", "Carriage board");
    }
    void TearDown() override {
        ballScrew.reset();
        shutter.reset();
        usb.reset();
        board.reset();
        CalibrationTestBase::TearDown();
    }

    std::unique_ptr<SimBoard> board;
    std::unique_ptr<Transport> usb;
    std::unique_ptr<WindowBoardC> shutter;
    std::unique_ptr<WindowBoardC> ballScrew;
};

TEST_F(BoardCalibrationTest, SavedToTheBoardAndLoadedBack) {
    TestEngineCalibrationC cal;
    cal.SetShutter(shutter.get());
    cal.SetBallScrew(ballScrew.get());
    cal.SetGUID(MakeGuid(0x0B0A4D));
    cal.m_NominalDrumRadiusMM = 262.5;
    cal.SetIdentity("Board engine");
    cal.m_BallScrewSwitchDistance = 812.34;
    cal.SetBar(0, 11.5, -0.25, 3);
    ASSERT_EQ(cal.Save(nullptr), e_NoError);

    // The header's GUID is at the start of the image at 32 of the window.
    EXPECT_EQ(board->Control("dump eeprom 65056 4"), "ok 4d0a0b00");
    // The switch distance in units of 0.02 mm at 32 of the ball-screw window.
    EXPECT_EQ(board->Control("dump eeprom 65312 2"), "ok a99e"); // 40617 = 0x9EA9

    TestEngineCalibrationC loaded;
    loaded.SetShutter(shutter.get());
    loaded.SetBallScrew(ballScrew.get());
    ASSERT_EQ(loaded.ReloadIfChanged(), e_NoError);
    EXPECT_EQ(loaded.m_NominalDrumRadiusMM, 262.5);
    EXPECT_STREQ(loaded.m_Identity, "Board engine");
    EXPECT_NEAR(loaded.m_BallScrewSwitchDistance, 812.34, 0.02);
    EXPECT_EQ(loaded.m_RegisterBars[0].GetOffsetMM(), -0.25);
    Kxstrstream report;
    EXPECT_EQ(loaded.VerifyGUIDs(report, 0, 0, 0), e_NoError);
}

// The ball-screw object itself has no software version: its group goes on
// past that answer and stores its values, also while the ball screw's status
// page answers no more.
TEST_F(BoardCalibrationTest, TheBallScrewGroupGoesOnPastTheBallScrewsMissingVersion) {
    BallScrewC screw(*usb);
    ASSERT_TRUE(board->Knob("silent_page", "33"));
    TestEngineCalibrationC cal;
    cal.SetShutter(shutter.get());
    cal.SetBallScrew(&screw);
    cal.SetGUID(MakeGuid(0x0C0B0A));
    cal.m_BallScrewSwitchDistance = 800.0;
    EXPECT_EQ(cal.Save(nullptr), e_NoError);
    EXPECT_EQ(board->Control("dump eeprom 65312 2"), "ok 409c"); // 40000 = 0x9C40

    TestEngineCalibrationC loaded;
    loaded.SetShutter(shutter.get());
    loaded.SetBallScrew(&screw);
    EXPECT_EQ(loaded.ReloadIfChanged(), e_NoError);
    EXPECT_EQ(loaded.m_BallScrewSwitchDistance, 800.0);
    ASSERT_TRUE(board->Knob("silent_page", "-1"));
}

} // namespace
