// modepage.so loaded by the host's loader from "System Tests" and run
// against the simulated controller board (fast clock, calibrated EEPROM):
// the carriage position and trace of the board are the witness.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include "../../../../engine/usb/tests/sim_board.h"
#include "../../screwpage/tests/page_harness.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "StatusMonitorCommon.h"
#include "platetest/temp.h"
#include "platform/sync.h"

using namespace KxErrors;
using namespace RigbenchMsg;

namespace {

enum : UINT {
    kServiceMode = 1001,
    kShippingMode = 1002,
    kUserMode = 1003,
    kScrewText = 1009,
    kStatusText = 1010,
};

using pagetest::WasLogged;

std::string StateText(int state) {
    std::ostringstream text;
    StatusMonitorCommonC::GetEngineStateMessage(text,
                                                static_cast<StatusMonitorCommonC::StateT>(state));
    return text.str();
}

class ModePage : public ::testing::Test {
protected:
    void SetUp() override {
        KxErrorC::ClearStack();
        pagetest::ClearLogged();
    }
    // A failed run shows what the engine logged.
    void TearDown() override {
        if (!HasFailure()) return;
        std::lock_guard<std::mutex> hold(pagetest::Logged().lock);
        for (const std::string& line : pagetest::Logged().lines)
            std::cout << line << (line.empty() || line.back() != '\n' ? "\n" : "");
    }
    double CarriageMetres(SimBoard& board) { return std::stod(board.Get("carriage.um")) * 1e-6; }
    // A board just started is not ready for a while, and until then the
    // run cannot read the cover: it warns, and the operator here cancels.
    // A quick page load would press before that time is over.
    static bool Ready(SimBoard& board) {
        return pagetest::WaitFor([&] { return board.Get("ready") == "1"; });
    }

    // Presses the button and waits for the end of the run, keeping every
    // text the status control showed.
    bool PressAndWatch(pagetest::LoadedPage& page, UINT button, std::vector<std::string>& texts) {
        page.messages.Clear();
        qobject_cast<QPushButton*>(page.Item(button))->click();
        CComponentStart start;
        if (!page.Test()->RunTest(&start)) return false;
        return pagetest::WaitFor([&] {
            const std::string now = page.ItemText(kStatusText);
            if (texts.empty() || texts.back() != now) texts.push_back(now);
            return page.messages.ended > 0;
        });
    }

    KxLogStreamC hooks{&pagetest::WriteHook, nullptr, nullptr, &pagetest::LevelHook};
    CRigbenchParams host;
};

TEST_F(ModePage, LoadsFromTheSystemTestsFolderAndShowsTheModesOfTheUser) {
    for (int engineer : {0, 1}) {
        host.m_bForceEngineerMode = engineer;
        pagetest::LoadedPage page("System Tests", "modepage.so", true);
        EXPECT_EQ(page.LoadResult(), e_NoError);
        ASSERT_NE(page.Test(), nullptr);
        EXPECT_STREQ(page.Test()->GetTestName(), "Engine Modes");
        EXPECT_EQ(page.Test()->IsSystemTest(), 1);
        EXPECT_EQ(page.Test()->GetTestData().m_bInSituOnly, 1);
        QWidget* widget = page.Test();
        // Shown to an engineer only; enabled with the other mode.
        for (int enable : {1, 0, 1}) {
            page.Test()->EnableButtons(enable);
            EXPECT_FALSE(page.Item(kServiceMode)->isVisibleTo(widget));
            EXPECT_EQ(page.Item(kShippingMode)->isVisibleTo(widget), engineer == 1);
            EXPECT_TRUE(page.Item(kUserMode)->isVisibleTo(widget));
            EXPECT_EQ(page.Item(kShippingMode)->isEnabled(), enable == 1) << engineer;
            EXPECT_EQ(page.Item(kUserMode)->isEnabled(), enable == 1);
        }
    }
    host.m_bForceEngineerMode = 0;
}

TEST_F(ModePage, UserModeParksTheCarriageAtTheLeft) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20") && Ready(board));
    pagetest::LoadedPage page("System Tests", "modepage.so", true);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    std::vector<std::string> texts;
    ASSERT_TRUE(PressAndWatch(page, kUserMode, texts));
    EXPECT_TRUE(page.messages.Has(kStatus, 131));
    EXPECT_GT(CarriageMetres(board), 0.64);
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "Restoring the ZAD Engine to default position."),
        texts.end());
    EXPECT_TRUE(pagetest::WaitFor([&] {
        return page.ItemText(kStatusText) == "Machine components are in the requested state";
    }));
    EXPECT_TRUE(pagetest::WaitFor([&] { return page.ItemText(kScrewText) == "At Left Switch"; }))
        << page.ItemText(kScrewText);
    // The engine states are information lines of the engine library's
    // module log.
    EXPECT_TRUE(WasLogged(" INFO: CSerratModePage::NotifyStateChange: " + StateText(25)));
    EXPECT_TRUE(WasLogged(" INFO: CSerratModePage::NotifyStateChange: " + StateText(0)));
    EXPECT_TRUE(operatorAtTheMachine.shown.empty());
}

TEST_F(ModePage, ShippingModeParksAtHomeFirstWhenThePositionIsUnknown) {
    platetest::TempDir dir("modepage");
    SimBoard board({"eeprom_image=2", "carriage_um=300000"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20") && Ready(board));
    const std::string trace = dir.path() + "/trace.txt";
    ASSERT_EQ(board.Control("trace " + trace).rfind("ok", 0), 0u);
    host.m_bForceEngineerMode = 1;
    pagetest::LoadedPage page("System Tests", "modepage.so", true);
    host.m_bForceEngineerMode = 0;
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    std::vector<std::string> texts;
    ASSERT_TRUE(PressAndWatch(page, kShippingMode, texts));
    EXPECT_TRUE(page.messages.Has(kStatus, 131)) << page.ItemText(kStatusText);
    EXPECT_NE(
        std::find(texts.begin(), texts.end(), "Putting ZAD engine into safe mode for Shipping"),
        texts.end());
    board.Control("trace off");
    // The trace (time, x in mm, ...) goes home (x about 0) before it goes
    // out to the away end.
    std::ifstream in(trace);
    std::string line;
    double lowest = 1e9, afterHome = -1e9;
    bool home = false;
    while (std::getline(in, line)) {
        double t = 0, x = 0;
        std::istringstream fields(line);
        if (!(fields >> t >> x)) continue;
        if (x < 2.0) home = true;
        lowest = std::min(lowest, x);
        if (home) afterHome = std::max(afterHome, x);
    }
    EXPECT_TRUE(home) << "lowest " << lowest;
    EXPECT_GT(afterHome, 640.0);
    EXPECT_GT(CarriageMetres(board), 0.64);
}

TEST_F(ModePage, AnOpenCoverAndCancelMovesNothing) {
    SimBoard board({"eeprom_image=2", "cover_closed=0"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20") && Ready(board));
    pagetest::LoadedPage page("System Tests", "modepage.so", true);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({false});
    std::vector<std::string> texts;
    ASSERT_TRUE(PressAndWatch(page, kUserMode, texts));
    ASSERT_EQ(operatorAtTheMachine.shown.size(), 1u);
    EXPECT_NE(operatorAtTheMachine.shown[0].find("while the cover is open"), std::string::npos);
    EXPECT_NE(page.messages.TextOf(kError, 0xFF02).find("2050"), std::string::npos)
        << page.messages.TextOf(kError, 0xFF02);
    EXPECT_TRUE(
        pagetest::WaitFor([&] { return page.ItemText(kStatusText) == "Test was cancelled"; }));
    EXPECT_EQ(board.Get("interpreter.programs"), "0");
}

TEST_F(ModePage, ACancelDuringTheCommandsStopsTheCarriage) {
    // The run resets the board, and the cover cannot be read until the
    // board is ready again: on the real clock that takes longer than a few
    // quick answers to the warning, so the board here is ready at once.
    SimBoard board({"eeprom_image=2", "ready_delay_ms=0"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "1") && Ready(board));
    pagetest::LoadedPage page("System Tests", "modepage.so", true);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    page.messages.Clear();
    qobject_cast<QPushButton*>(page.Item(kUserMode))->click();
    CComponentStart start;
    ASSERT_TRUE(page.Test()->RunTest(&start));
    ASSERT_TRUE(pagetest::WaitFor([&] { return CarriageMetres(board) > 0.11; }));
    static_cast<plat::Event*>(page.Test()->GetEndEvent())->set();
    ASSERT_TRUE(pagetest::WaitFor([&] { return page.messages.ended > 0; }));
    EXPECT_TRUE(
        pagetest::WaitFor([&] { return page.ItemText(kStatusText) == "Test was cancelled"; }));
    ASSERT_TRUE(pagetest::WaitFor([&] { return board.Get("carriage.velocity_um_s") == "0"; }));
    EXPECT_LT(CarriageMetres(board), 0.6);
    // The command the cancel interrupted is stopped and completes: none is
    // left running with its waiter kept.
    EXPECT_FALSE(WasLogged("no completion of an abandoned command"));
    // The cancel is a warning of the engine library's module log.
    EXPECT_TRUE(WasLogged(" WARNING: CSerratModePage::RunTest: Operation was cancelled by User"));
    EXPECT_FALSE(page.messages.Has(kStatus, 131));
}

TEST_F(ModePage, ACarriageLinkFaultFailsTheTestWithTheScrewsText) {
    SimBoard board({"eeprom_image=2", "carriage_link_fault=1"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20") && Ready(board));
    pagetest::LoadedPage page("System Tests", "modepage.so", true);
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    std::vector<std::string> texts;
    ASSERT_TRUE(PressAndWatch(page, kUserMode, texts));
    EXPECT_TRUE(page.messages.Has(kError, 132));
    EXPECT_TRUE(pagetest::WaitFor([&] {
        // The error's text follows the words at once.
        const std::string text = page.ItemText(kStatusText);
        return text.rfind("Test Failed", 0) == 0 && text.rfind("Test Failed: ", 0) != 0;
    })) << page.ItemText(kStatusText);
}

} // namespace

namespace {

TEST_F(ModePage, ScreenshotAfterUserMode) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20") && Ready(board));
    host.m_bForceEngineerMode = 1;
    pagetest::LoadedPage page("System Tests", "modepage.so", true);
    host.m_bForceEngineerMode = 0;
    ASSERT_NE(page.Test(), nullptr);
    pagetest::WarningOperator operatorAtTheMachine({});
    std::vector<std::string> texts;
    ASSERT_TRUE(PressAndWatch(page, kUserMode, texts));
    page.Test()->EnableButtons(1);
    ASSERT_TRUE(pagetest::WaitFor([&] { return page.ItemText(kScrewText) == "At Left Switch"; }));
    const std::string path = pagetest::SaveScreenshot(page.Test(), "modepage.png");
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

} // namespace
