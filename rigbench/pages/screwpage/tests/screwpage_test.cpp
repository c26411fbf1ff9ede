// screwpage.so loaded by the host's loader from "Component Tests" and run
// against the simulated controller board (fast clock, calibrated EEPROM):
// the board's carriage position, trace and program page are the witness.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <cmath>
#include <fstream>
#include <sstream>

#include "../../../../engine/usb/tests/sim_board.h"
#include "KxEdit.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "page_harness.h"
#include "platetest/typed_edit.h"
#include "platform/sync.h"

using namespace KxErrors;
using namespace RigbenchMsg;

namespace {

enum : UINT {
    kGotoLeft = 1001,
    kGotoRight = 1002,
    kMoveLeft = 1003,
    kMoveRight = 1004,
    kGetPosition = 1005,
    kGotoPosition = 1006,
    kOffset = 1007,
    kTimeOut = 1008,
    kSpeed = 1009,
    kDistance = 1010,
    kPosition = 1012,
    kStatusText = 1013,
};

std::vector<std::string> Knobs(std::vector<std::string> more = {}) {
    std::vector<std::string> knobs = {"eeprom_image=2"};
    knobs.insert(knobs.end(), more.begin(), more.end());
    return knobs;
}

// A board with the knobs, its clock running `speed` times faster.
bool Start(SimBoard& board, const char* speed = "20") {
    return board.Up() && board.Knob("speed", speed);
}

std::string StackText() {
    char* text = KxErrorC::GetStack()->ToString(false, false);
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

void SetEdit(pagetest::LoadedPage& page, UINT id, const char* text) {
    auto* edit = qobject_cast<QLineEdit*>(page.Item(id));
    ASSERT_NE(edit, nullptr);
    edit->setText(text);
    // The page reads what its typed edit has taken in, not the field.
    ASSERT_TRUE(platetest::TakenIn(edit));
}

class ScrewPage : public ::testing::Test {
protected:
    void SetUp() override {
        KxErrorC::ClearStack();
        CComponentTest::SetDefaultStopTimeout(60000);
    }
    double CarriageMetres(SimBoard& board) { return std::stod(board.Get("carriage.um")) * 1e-6; }
    CRigbenchParams host;
};

TEST_F(ScrewPage, LoadsFromTheComponentTestsFolderWithItsTag) {
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    EXPECT_EQ(page.LoadResult(), e_NoError);
    ASSERT_NE(page.Test(), nullptr);
    EXPECT_STREQ(page.Test()->GetTestName(), "screwpage");
    EXPECT_EQ(page.Test()->IsSystemTest(), 0);
    EXPECT_EQ(page.Test()->GetTestData().m_bRunDisabled, 1);
    EXPECT_EQ(page.Test()->GetTestData().m_bHasDefaults, 1);
    EXPECT_EQ(page.ItemText(kStatusText), "Idle");
}

TEST_F(ScrewPage, GotoRightSwitchThenRepeatsAlternateTheSides) {
    SimBoard board(Knobs());
    ASSERT_TRUE(Start(board));
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});

    ASSERT_TRUE(page.PressAndRun(kGotoRight));
    EXPECT_TRUE(page.messages.Has(kStatus, 131)) << StackText();
    EXPECT_TRUE(page.messages.Has(kTestCompleted, 0) || !page.messages.Has(kError, 0));
    const double right = CarriageMetres(board);
    EXPECT_LT(std::fabs(right), 0.005);
    ASSERT_TRUE(pagetest::WaitFor([&] {
        return page.ItemText(kStatusText).find("M from right limit switch") != std::string::npos;
    }));
    const std::string text = page.ItemText(kStatusText);
    ASSERT_EQ(text.rfind("Current Position: ", 0), 0u) << text;
    const double shown = std::stod(text.substr(18));
    EXPECT_LT(std::fabs(shown - right), 0.002) << text << " board " << right;
    EXPECT_EQ(page.messages.LastProgress(), 100);

    // The host's repeat runs the same test again: now the left switch.
    ASSERT_TRUE(page.Run());
    EXPECT_TRUE(page.messages.Has(kStatus, 131)) << StackText();
    const double left = CarriageMetres(board);
    EXPECT_GT(left, 0.64);
    // Full at the right limit, empty at 775 mm.
    EXPECT_EQ(page.messages.LastProgress(),
              100 - static_cast<int>(std::lround(left / 0.775 * 100)));

    // And back to the right from inside the left switch, where the goto
    // stopped within the switch over-travel.
    ASSERT_TRUE(page.Run());
    EXPECT_TRUE(page.messages.Has(kStatus, 131)) << StackText();
    EXPECT_LT(std::fabs(CarriageMetres(board)), 0.005);
}

TEST_F(ScrewPage, GotoPositionPutsTheCarriageThereWithTheBarHalfFull) {
    SimBoard board(Knobs());
    ASSERT_TRUE(Start(board));
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    ASSERT_TRUE(page.PressAndRun(kGotoRight));
    SetEdit(page, kPosition, "387.5");
    ASSERT_TRUE(page.PressAndRun(kGotoPosition));
    EXPECT_TRUE(page.messages.Has(kStatus, 131)) << StackText();
    EXPECT_LT(std::fabs(CarriageMetres(board) - 0.3875), 0.002) << board.Get("carriage.um");
    EXPECT_EQ(page.messages.LastProgress(), 50);
}

TEST_F(ScrewPage, NoSwitchSeenRefusesMoveAndGotoPosition) {
    for (UINT button : {kMoveRight, kGotoPosition}) {
        KxErrorC::ClearStack();
        SimBoard board(Knobs());
        ASSERT_TRUE(Start(board));
        pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
        ASSERT_NE(page.Test(), nullptr);
        pagetest::WarningOperator operatorAtTheMachine({true});
        SetEdit(page, kDistance, "10");
        SetEdit(page, kPosition, "200");
        ASSERT_TRUE(page.PressAndRun(button));
        ASSERT_EQ(operatorAtTheMachine.shown.size(), 1u);
        EXPECT_NE(operatorAtTheMachine.shown[0].find("position of the BallScrew is unknown"),
                  std::string::npos);
        EXPECT_TRUE(page.messages.Has(kError, 132));
        EXPECT_NE(StackText().find("21020"), std::string::npos) << StackText();
        EXPECT_EQ(board.Get("interpreter.programs"), "0");
    }
}

TEST_F(ScrewPage, AnOpenCoverStopsTheTestUnlessOnTheBench) {
    SimBoard board(Knobs({"cover_closed=0"}));
    ASSERT_TRUE(Start(board));
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({false});
    ASSERT_TRUE(page.PressAndRun(kGotoRight));
    ASSERT_EQ(operatorAtTheMachine.shown.size(), 1u);
    EXPECT_NE(operatorAtTheMachine.shown[0].find("while the cover is open"), std::string::npos);
    EXPECT_TRUE(pagetest::WaitFor(
        [&] { return page.ItemText(kStatusText) == "Test was stopped for reasons of safety"; }));
    EXPECT_NE(page.messages.TextOf(kError, 0xFF02).find("2050"), std::string::npos)
        << page.messages.TextOf(kError, 0xFF02);
    EXPECT_EQ(board.Get("interpreter.programs"), "0");

    // On the bench the page does not ask: the command starts (and the
    // board's interpreter refuses to move with the cover open).
    ASSERT_TRUE(page.Run(60000, false, true));
    EXPECT_EQ(operatorAtTheMachine.shown.size(), 1u);
    EXPECT_NE(board.Get("interpreter.programs"), "0");
    EXPECT_NE(StackText().find("21030"), std::string::npos) << StackText();
}

TEST_F(ScrewPage, ACancelMidMoveStopsTheCarriage) {
    // The run resets the board, and the cover cannot be read until the
    // board is ready again: on the real clock that takes longer than a few
    // quick answers to the warning, so the board here is ready at once.
    SimBoard board(Knobs({"ready_delay_ms=0"}));
    ASSERT_TRUE(Start(board, "1"));
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    // The laser may still warm up: the cover cannot be read yet.
    pagetest::WarningOperator operatorAtTheMachine({true, true, true, true, true, true});
    page.messages.Clear();
    qobject_cast<QPushButton*>(page.Item(kGotoLeft))->click();
    CComponentStart start;
    ASSERT_TRUE(page.Test()->RunTest(&start));
    ASSERT_TRUE(pagetest::WaitFor([&] { return CarriageMetres(board) > 0.11; }));
    static_cast<plat::Event*>(page.Test()->GetEndEvent())->set();
    ASSERT_TRUE(pagetest::WaitFor([&] { return page.messages.ended > 0; }));
    EXPECT_TRUE(
        pagetest::WaitFor([&] { return page.ItemText(kStatusText) == "Test was cancelled"; }));
    ASSERT_TRUE(pagetest::WaitFor([&] { return board.Get("carriage.velocity_um_s") == "0"; }));
    const double stopped = CarriageMetres(board);
    EXPECT_LT(stopped, 0.6);
    plat::sleep_ms(300);
    EXPECT_EQ(CarriageMetres(board), stopped);
    EXPECT_FALSE(page.messages.Has(kStatus, 131));
}

TEST_F(ScrewPage, TheCurrentOffsetReachesTheMoveProgram) {
    SimBoard board(Knobs());
    ASSERT_TRUE(Start(board));
    // The board's carriage log, shown with any failure below.
    const std::string tracePath = board.Dir() + "/carriage.txt";
    ASSERT_EQ(board.Control("trace " + tracePath), "ok");
    auto carriageLog = [&] {
        std::ifstream in(tracePath);
        std::ostringstream text;
        text << in.rdbuf();
        return StackText() + "\n" + text.str();
    };
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    ASSERT_TRUE(page.PressAndRun(kGotoRight));
    ASSERT_TRUE(page.messages.Has(kStatus, 131)) << carriageLog();
    ASSERT_LT(CarriageMetres(board), 0.003) << carriageLog();
    SetEdit(page, kDistance, "20");
    SetEdit(page, kSpeed, "40");
    SetEdit(page, kOffset, "130");
    // The highest offset is the non-expose current (step 7, op 18); the
    // lowest is step 0 (op 11), each followed by the current 7 (op 10).
    ASSERT_TRUE(page.PressAndRun(kMoveLeft));
    EXPECT_TRUE(page.messages.Has(kStatus, 131)) << carriageLog();
    EXPECT_NE(board.Get("interpreter.last_program").find("120a"), std::string::npos)
        << board.Get("interpreter.last_program");
    EXPECT_LT(std::fabs(CarriageMetres(board) - 0.020), 0.003) << carriageLog();
    SetEdit(page, kOffset, "0");
    ASSERT_TRUE(page.PressAndRun(kMoveLeft));
    EXPECT_TRUE(page.messages.Has(kStatus, 131)) << carriageLog();
    const std::string program = board.Get("interpreter.last_program");
    EXPECT_NE(program.find("0b0a"), std::string::npos) << program;
    EXPECT_LT(std::fabs(CarriageMetres(board) - 0.040), 0.003) << carriageLog();
}

// The ball screw's controller has no software version: a poke asks for it,
// gets "no software version" (20494) and takes the page's failure path: the
// text shown, 16960 stacked with it and error 132; no version is logged.
TEST_F(ScrewPage, PokeOfABallScrewWithoutAVersionFails) {
    KxLogStreamC hooks{&pagetest::WriteHook, nullptr, nullptr, &pagetest::LevelHook};
    pagetest::ClearLogged();
    SimBoard board(Knobs());
    ASSERT_TRUE(Start(board));
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    ASSERT_TRUE(page.Run(60000, true));
    EXPECT_TRUE(page.messages.Has(kError, 132));
    EXPECT_FALSE(page.messages.Has(kStatus, 141));
    const std::string shown =
        std::string("Failed to load Software Revision: ") + KxErrToStr(e_NoSoftwareVersion);
    ASSERT_TRUE(pagetest::WaitFor([&] { return page.ItemText(kStatusText) == shown; }))
        << page.ItemText(kStatusText);
    const std::string stack = StackText();
    EXPECT_NE(stack.find("16960"), std::string::npos) << stack;
    EXPECT_NE(stack.find("CscrewpagePage::ReadObjectVersion"), std::string::npos) << stack;
    EXPECT_NE(stack.find(shown), std::string::npos) << stack;
    std::lock_guard<std::mutex> hold(pagetest::Logged().lock);
    for (const std::string& line : pagetest::Logged().lines)
        EXPECT_EQ(line.find("Software Revision: v"), std::string::npos) << line;
}

// A speed typed above the page's limit (70 mm/s) is held at the limit by the
// edit itself, with no message; one within it is taken as typed.
TEST_F(ScrewPage, ASpeedTypedAboveItsLimitIsHeldAtTheLimit) {
    const unsigned long delay = CKxEdit::SetTypeRateDelayMS(20);
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    page.Test()->show();
    QTest::qWait(50);
    auto* speed = qobject_cast<QLineEdit*>(page.Item(kSpeed));
    ASSERT_NE(speed, nullptr);
    const struct {
        const char* typed;
        double kept;
    } cases[] = {{"100", 70.0}, {"25", 25.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        page.messages.Clear();
        speed->setFocus();
        speed->selectAll();
        QTest::keyClick(speed, Qt::Key_Backspace);
        QTest::keyClicks(speed, c.typed);
        ASSERT_TRUE(platetest::WaitFor(
            [&] {
                QApplication::processEvents();
                return speed->text().split(' ').front().toDouble() == c.kept;
            },
            10000))
            << speed->text().toStdString();
        QTest::qWait(300);
        QApplication::processEvents();
        EXPECT_DOUBLE_EQ(speed->text().split(' ').front().toDouble(), c.kept);
        EXPECT_FALSE(page.messages.Has(RigbenchMsg::kAlert, 170));
    }
    CKxEdit::SetTypeRateDelayMS(delay);
}

// Each edit's value is saved as typed and shown again after a restart; the
// offset in percent, the edit's own unit.
TEST_F(ScrewPage, TheSettingsSurviveARestart) {
    {
        pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
        ASSERT_NE(page.Test(), nullptr);
        SetEdit(page, kOffset, "60");
        SetEdit(page, kTimeOut, "42");
        SetEdit(page, kSpeed, "12.5");
        SetEdit(page, kDistance, "33.25");
        SetEdit(page, kPosition, "101.5");
        EXPECT_TRUE(page.Test()->OnApply());
    }
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    auto text = [&](UINT id) {
        return qobject_cast<QLineEdit*>(page.Item(id))->text().toStdString();
    };
    EXPECT_EQ(std::stoi(text(kOffset)), 60);
    EXPECT_NE(text(kOffset).find('%'), std::string::npos) << text(kOffset);
    EXPECT_EQ(std::stoi(text(kTimeOut)), 42);
    EXPECT_DOUBLE_EQ(std::stod(text(kSpeed)), 12.5);
    EXPECT_DOUBLE_EQ(std::stod(text(kDistance)), 33.25);
    EXPECT_DOUBLE_EQ(std::stod(text(kPosition)), 101.5);
}

} // namespace

namespace {

TEST_F(ScrewPage, ScreenshotAfterGotoPosition) {
    SimBoard board(Knobs());
    ASSERT_TRUE(Start(board));
    pagetest::LoadedPage page("Component Tests", "screwpage.so", false);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    ASSERT_TRUE(page.PressAndRun(kGotoRight));
    SetEdit(page, kPosition, "387.5");
    ASSERT_TRUE(page.PressAndRun(kGotoPosition));
    page.Test()->EnableButtons(1);
    ASSERT_TRUE(pagetest::WaitFor(
        [&] { return page.ItemText(kStatusText).rfind("Current Position: 0.38", 0) == 0; }));
    const std::string path = pagetest::SaveScreenshot(page.Test(), "screwpage.png");
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

} // namespace
