// The host with its stock plug-ins beside the program's copy, against the
// simulated controller board: the pages' own buttons go through the base
// library's start request and the host's handler to the test's run, and
// the board (its carriage, its EEPROM) is the witness. Engineer mode with
// every stock plug-in, the status scan's error items, and the program
// itself started and closed as an operator does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "../../../engine/usb/tests/sim_board.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxRegistry.h"
#include "RigbenchUi.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/sound.h"
#include "host_fixture.h"
#include "imager_test_support.h"
#include "platetest/board_road.h"
#include "platetest/dialogs.h"
#include "platetest/free_port.h"
#include "platetest/temp.h"
#include "rigbench/KxImageUtils.h"

namespace fs = std::filesystem;

namespace {

using hosttest::Capture;
using hosttest::Logged;
using hosttest::LogText;
using hosttest::ProgramFolder;

// The stock plug-ins of the build, beside this program's copy. Copied once
// per build of them: a library the process has loaded stays mapped, and a
// copy over it would change it under the process; a newer build replaces an
// older copy before any test of the process loads it.
void CopyStockPlugIns() {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    for (const char* sub : {"System Tests", "Component Tests"}) {
        const fs::path from = fs::path(bin ? bin : ".") / sub;
        const fs::path to = fs::path(ProgramFolder()) / sub;
        fs::create_directories(to);
        for (const auto& e : fs::directory_iterator(from))
            if (e.path().extension() == ".so")
                fs::copy_file(e.path(), to / e.path().filename(),
                              fs::copy_options::update_existing);
    }
}

// The board's carriage position in metres from the right switch.
double CarriageMetres(const SimBoard& board) {
    return std::stod(board.Get("carriage.um")) * 1e-6;
}

class HostRoad : public hosttest::HostFixture {
protected:
    void SetUp() override {
        CopyStockPlugIns();
        HostFixture::SetUp();
        KxErrorC::ClearStack();
    }
    void TearDown() override {
        HostFixture::TearDown();
        if (HasFailure()) std::cout << LogText();
    }

    // The host's start-up steps and its window; the safety warnings and
    // the error report off, as an engineer at the bench sets them.
    CRigbenchDlg* Start(bool engineer) {
        return StartHost(engineer, [](CKxPrefs&, CKxPrefs& prefs) {
            prefs.SaveUsrParam("DisableWarnings", 1, 0);
        });
    }

    // Shows the page's test of that title; the test.
    CComponentTest* Choose(CComponentTestsPage* page, const char* title) {
        CRigbenchDlg* dlg = app_->GetMainWindow();
        for (int i = 0; i < dlg->Tabs()->count(); ++i)
            if (dlg->Page(i) == page) dlg->Tabs()->setCurrentIndex(i);
        const int index = page->Selector()->findText(title);
        EXPECT_GE(index, 0) << title;
        page->Selector()->setCurrentIndex(index);
        QApplication::processEvents();
        CComponentTest* test = page->ActiveTest();
        EXPECT_NE(test, nullptr);
        EXPECT_STREQ(test ? test->GetCaption() : "", title);
        return test;
    }

    // Presses one of the test's own buttons and waits for the run it asks
    // the host for to end: true when the host says it completed.
    bool Press(CComponentTestsPage* page, CComponentTest* test, UINT button) {
        {
            std::lock_guard<std::mutex> g(Capture().lock);
            Capture().lines.clear();
        }
        auto* b = qobject_cast<QPushButton*>(test->GetDlgItem(button));
        EXPECT_NE(b, nullptr) << button;
        if (!b) return false;
        EXPECT_TRUE(b->isEnabled()) << button;
        b->click();
        const std::string title = test->GetTitle();
        // The end of the run: its completion or its error dump, and the
        // host idle again.
        EXPECT_TRUE(platetest::WaitFor(
            [&] {
                return (Logged("Test completed OK: " + title) ||
                        Logged("While testing: " + title)) &&
                       !page->State().Busy();
            },
            120000))
            << button << " test " << page->State().TestRunning() << " timer "
            << page->State().TimerRunning() << " started " << page->Timer().IsStarted();
        return page->LastResult() == 0 && Logged("Test completed OK: " + title);
    }

    // The value shown in an edit of one of the test's card pages (its inner
    // pages included).
    static std::string Shown(CComponentTest* test, UINT id) {
        QList<QWidget*> pages = test->findChildren<QWidget*>();
        pages.prepend(test);
        for (QWidget* w : pages) {
            auto* card = dynamic_cast<CCardPage*>(w);
            if (!card) continue;
            if (auto* edit = qobject_cast<QLineEdit*>(card->GetDlgItem(id)))
                return edit->text().trimmed().toStdString();
        }
        return "";
    }
};

// The buttons of the pages: modepage's "Enter User Mode" (1003), calpage's
// "Load" (3045) and screwpage's "Goto Left" (1001).
constexpr UINT kUserMode = 1003;
constexpr UINT kCalLoad = 3045;
constexpr UINT kScrewGotoLeft = 1001;
constexpr UINT kDrumRadius = 3036;

TEST_F(HostRoad, UserModeMovesTheCarriageToTheLeftSwitch) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    // The run reads the cover first, which a board still starting cannot
    // answer: the button is pressed once the board is ready.
    ASSERT_TRUE(platetest::WaitFor([&] { return board.Get("ready") == "1"; }, 60000));
    platetest::TempDir dir("road");
    const std::string trace = dir.file("trace.txt");
    ASSERT_EQ(board.Control("trace " + trace).rfind("ok", 0), 0u);
    const double before = CarriageMetres(board);
    Start(false);
    CComponentTestsPage* page = Page("System Tests");
    ASSERT_TRUE(page);
    CComponentTest* modes = Choose(page, "Engine Modes");
    ASSERT_TRUE(modes);
    EXPECT_TRUE(Press(page, modes, kUserMode)) << page->StatusLabel()->text().toStdString();
    board.Control("trace off");
    // The carriage went from where it stood to the left switch, and the
    // board's trace recorded its travel.
    EXPECT_LT(before, 0.2);
    EXPECT_GT(CarriageMetres(board), 0.64);
    const auto [lowest, highest] = hosttest::TraceSpan(trace);
    EXPECT_GT(highest - lowest, 500.0) << lowest << " .. " << highest;
    EXPECT_NE(page->StatusLabel()->text().toStdString(), "");
}

TEST_F(HostRoad, CalpageLoadShowsWhatTheBoardsEepromNowHolds) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    Start(true);
    CComponentTestsPage* page = Page("Component Tests");
    ASSERT_TRUE(page);
    CComponentTest* cal = Choose(page, "calpage");
    ASSERT_TRUE(cal);
    ASSERT_TRUE(Press(page, cal, kCalLoad)) << page->StatusLabel()->text().toStdString();
    EXPECT_EQ(std::stod(Shown(cal, kDrumRadius)), 270.0);
    // The engine's EEPROM is written anew with another drum radius: Load
    // reads it from the board again.
    ASSERT_TRUE(board.Knob("drum_radius_um", "281500"));
    ASSERT_TRUE(board.Knob("eeprom_image", "2"));
    ASSERT_TRUE(Press(page, cal, kCalLoad)) << page->StatusLabel()->text().toStdString();
    EXPECT_EQ(std::stod(Shown(cal, kDrumRadius)), 281.5);
}

TEST_F(HostRoad, BallScrewGotoMovesTheCarriage) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    Start(true);
    CComponentTestsPage* page = Page("Component Tests");
    ASSERT_TRUE(page);
    CComponentTest* screw = Choose(page, "BallScrew Test");
    ASSERT_TRUE(screw);
    const double before = CarriageMetres(board);
    ASSERT_TRUE(Press(page, screw, kScrewGotoLeft)) << page->StatusLabel()->text().toStdString();
    EXPECT_LT(before, 0.2);
    EXPECT_GT(CarriageMetres(board), 0.64);
}

// Without a board every button's run fails, and the host says so: never
// "Test completed OK".
TEST_F(HostRoad, WithoutABoardEachButtonReportsItsFailure) {
    platetest::TempDir empty("noboard");
    ::setenv("PLATE_USB_DIR", empty.path().c_str(), 1);
    plat::set_usb_request_timeout_ms(3000);
    Start(true);
    const struct {
        const char* tab;
        const char* test;
        UINT button;
    } buttons[] = {
        {"System Tests", "Engine Modes", kUserMode},
        {"Component Tests", "calpage", kCalLoad},
        {"Component Tests", "BallScrew Test", kScrewGotoLeft},
    };
    for (const auto& b : buttons) {
        CComponentTestsPage* page = Page(b.tab);
        ASSERT_TRUE(page) << b.tab;
        CComponentTest* test = Choose(page, b.test);
        ASSERT_TRUE(test) << b.test;
        EXPECT_FALSE(Press(page, test, b.button)) << b.test;
        EXPECT_EQ(page->LastResult(), 20) << b.test;
        EXPECT_NE(page->StatusLabel()->text(), "Test completed OK") << b.test;
        EXPECT_FALSE(page->StatusDetail().empty()) << b.test;
    }
}

// Engineer mode with every stock plug-in: the component tab lists its
// three tests, and the system tests page was built knowing the mode.
TEST_F(HostRoad, EngineerModeListsTheComponentTestsAndShippingMode) {
    CRigbenchDlg* dlg = Start(true);
    CComponentTestsPage* component = Page("Component Tests");
    ASSERT_TRUE(component);
    std::vector<std::string> titles;
    for (int i = 0; i < component->Selector()->count(); ++i)
        titles.push_back(component->Selector()->itemText(i).toStdString());
    std::sort(titles.begin(), titles.end());
    // The entries read as the pages' captions; the calibration's calculators
    // are pages of the host's sheet too.
    EXPECT_EQ(titles, (std::vector<std::string>{"BallScrew Test", "Calculate Imaging Start",
                                                "Calculate Sector and Offset", "Image Linearity",
                                                "Slur Test", "calpage"}));
    for (const char* title : {"BallScrew Test", "calpage", "Slur Test"}) {
        CComponentTest* test = Choose(component, title);
        ASSERT_TRUE(test);
        // Their settings come through the host's preferences.
        ASSERT_NE(test->GetPrefs(), nullptr);
        EXPECT_EQ(test->GetPrefs()->SaveUsrParam("Road", 1, 0), KxErrors::e_NoError);
    }
    // The host's own preferences still work after the tests made theirs.
    CPlateParams* plate = nullptr;
    EXPECT_EQ(app_->GetPlateParams(&plate), KxErrors::e_NoError);
    EXPECT_EQ(app_->SaveParams(), KxErrors::e_NoError);

    CComponentTestsPage* system = Page("System Tests");
    ASSERT_TRUE(system);
    CComponentTest* modes = Choose(system, "Engine Modes");
    ASSERT_TRUE(modes);
    auto* shipping = modes->GetDlgItem(1002);
    ASSERT_TRUE(shipping);
    EXPECT_TRUE(shipping->isVisibleTo(modes));
    EXPECT_EQ(dlg->Tabs()->tabText(1), "Component Tests");
}

// Run Test and Poke Device follow the test chosen in the selector: a test
// driven by its own buttons turns them off, the next one chosen turns them
// on again, also when the host opens on the first one (the selection the
// host kept when it was closed).
TEST_F(HostRoad, RunTestAndPokeDeviceFollowTheChosenTest) {
    const struct {
        const char* tab;
        const char* ownButtons; // run and poke disabled
        const char* runnable;
    } pages[] = {
        {"System Tests", "Engine Modes", "statuspage"},
        {"Component Tests", "calpage", "Slur Test"},
    };
    auto check = [&](CComponentTestsPage* page, const char* title, bool runnable) {
        ASSERT_TRUE(Choose(page, title));
        EXPECT_EQ(page->RunButton()->isEnabled(), runnable) << title;
        if (page->IsSystemPage()) return; // no Poke Device there
        QPushButton* poke = nullptr;
        for (QPushButton* b : page->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
            if (b->text() == "Poke Device") poke = b;
        ASSERT_TRUE(poke);
        EXPECT_EQ(poke->isEnabled(), runnable) << title;
    };
    CRigbenchDlg* dlg = Start(true);
    for (const auto& p : pages) {
        CComponentTestsPage* page = Page(p.tab);
        ASSERT_TRUE(page) << p.tab;
        for (const bool runnable : {true, false, true, false})
            check(page, runnable ? p.runnable : p.ownButtons, runnable);
    }
    // Closed on the tests with their own buttons and opened again.
    dlg->CloseSheet();
    app_.reset();
    Start(true);
    for (const auto& p : pages) {
        CComponentTestsPage* page = Page(p.tab);
        ASSERT_TRUE(page) << p.tab;
        ASSERT_TRUE(page->ActiveTest());
        EXPECT_STREQ(page->ActiveTest()->GetCaption(), p.ownButtons);
        EXPECT_FALSE(page->RunButton()->isEnabled()) << p.tab;
        check(page, p.runnable, true);
    }
}

// The status scan of an engine whose laser the test shuts down (the board's
// laser_shut_down knob): the scan completes OK and the laser's line, the
// only red one, shows the fault. Without a board the scan completes OK as
// well, and a red line says that no controller was found.
TEST_F(HostRoad, TheScanShowsAShutDownLaserAsAFaultAndNoControllerWithoutABoard) {
    auto scan = [&](CComponentTestsPage* page) {
        page->RunButton()->click();
        EXPECT_TRUE(platetest::WaitFor(
            [&] {
                return (Logged("Test completed OK: statuspage") ||
                        Logged("While testing: statuspage")) &&
                       !page->State().Busy();
            },
            120000));
    };
    auto lines = [](QTreeWidget* tree) {
        std::vector<QTreeWidgetItem*> all;
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            all.push_back(*it);
        return all;
    };
    Start(false);
    CComponentTestsPage* page = Page("System Tests");
    CComponentTest* status = Choose(page, "statuspage");
    ASSERT_TRUE(status);
    auto* tree = status->findChild<QTreeWidget*>();
    ASSERT_TRUE(tree);
    {
        SimBoard board({"eeprom_image=2"});
        ASSERT_TRUE(board.Up() && board.Knob("speed", "20") && board.Knob("laser_shut_down", "1"));
        ASSERT_EQ(board.Get("laser.state"), "shut_down");
        scan(page);
        EXPECT_EQ(page->StatusLabel()->text(), "Test completed OK");
        QTreeWidgetItem* laser = nullptr;
        // The view shows the scan's tree once it has refreshed.
        ASSERT_TRUE(platetest::WaitFor([&] {
            laser = nullptr;
            for (QTreeWidgetItem* item : lines(tree))
                if (item->text(0).startsWith("Laser ")) laser = item;
            return laser != nullptr;
        }));
        EXPECT_TRUE(laser->text(0).contains("e_Laser_DeviceBroken"))
            << laser->text(0).toStdString();
        // A status that was read is shown by its text, in the tree's own
        // colour: no line is red.
        for (QTreeWidgetItem* item : lines(tree))
            EXPECT_NE(item->foreground(0).color(), QColor(255, 0, 0))
                << item->text(0).toStdString();
    }
    {
        std::lock_guard<std::mutex> g(Capture().lock);
        Capture().lines.clear();
    }
    // Without a board the tree says so, as a transport line (not a failed
    // device's red); the scan itself completes.
    scan(page);
    EXPECT_EQ(page->StatusLabel()->text(), "Test completed OK");
    EXPECT_EQ(page->LastResult(), 0);
    ASSERT_TRUE(platetest::WaitFor([&] {
        for (QTreeWidgetItem* item : lines(tree))
            if (item->text(0) == "No Hardware Controller found.")
                return item->foreground(0).color() != QColor(255, 0, 0);
        return false;
    }));
}

// Pictures of the two, saved where RIGBENCH_SCREENSHOTS says (the screenshot
// run under a virtual X server), else into the test's folder.
TEST_F(HostRoad, ScreenshotsOfTheFaultyLaserScanAndTheEngineersComponentTab) {
    SimBoard board({"eeprom_image=2", "laser_over_temperature=1"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    platetest::TempDir dir("shots");
    const fs::path folder = hosttest::ShotFolder(dir.file("shots"));
    auto save = [&](QWidget* w, const std::string& name) { hosttest::SaveShot(folder, w, name); };
    CRigbenchDlg* dlg = Start(true);
    dlg->resize(900, 640);
    CComponentTestsPage* page = Page("System Tests");
    CComponentTest* status = Choose(page, "statuspage");
    ASSERT_TRUE(status);
    page->RunButton()->click();
    ASSERT_TRUE(platetest::WaitFor(
        [&] { return Logged("Test completed OK: statuspage") && !page->State().Busy(); }, 120000));
    save(dlg, "rigbench-status-faulty-laser");
    CComponentTestsPage* component = Page("Component Tests");
    ASSERT_TRUE(Choose(component, "BallScrew Test"));
    save(dlg, "rigbench-engineer-component");
}

// What the imager tells a page that starts it.
class ImagerEar : public RigbenchImagerUserC::ImagerListenerC {
public:
    KxErrors::KxErrorT NotifyImagerMessage(const KxErrors::KxMessagePacketT& packet) override {
        std::lock_guard<std::mutex> g(lock);
        if (packet.nClass == 1 || packet.nClass == 2)
            errors.push_back(std::to_string(packet.nParameter) + " " +
                             (packet.pString1 ? packet.pString1 : "") + " / " +
                             (packet.pString2 ? packet.pString2 : ""));
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT NotifyImagerDied(const char* reason) override {
        std::lock_guard<std::mutex> g(lock);
        died.push_back(reason ? reason : "");
        diedAfterErrors = errors.size();
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT SetImagerUser(RigbenchImagerUserC*) override { return KxErrors::e_NoError; }
    std::string Errors() {
        std::lock_guard<std::mutex> g(lock);
        std::string all;
        for (const auto& e : errors)
            all += e + "\n";
        return all;
    }
    std::mutex lock;
    std::vector<std::string> errors, died;
    std::size_t diedAfterErrors = 0;
};

// An engine whose calibration the machine does not know: the imager that
// a page starts refuses to start it and says why to the page before it
// ends.
TEST_F(HostRoad, AnImagerThatCannotStartTheEngineSaysWhy) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up());
    for (const std::string& knob : platetest::QuickBoardKnobs()) {
        const std::size_t blank = knob.find(' ');
        ASSERT_TRUE(board.Knob(knob.substr(0, blank), knob.substr(blank + 1))) << knob;
    }
    char settings[160];
    std::snprintf(settings, sizeof settings, "statusport %x\ndebuglevel 5\n",
                  platetest::FreePort());
    const std::string imager = imagertest::MakeRoadFolder(ProgramFolder() + "/road", settings);
    Start(false);
    {
        CKxPrefs prefs = Prefs("Preferences");
        prefs.SaveAppParam("ImagerProgram", imager.c_str());
    }
    ImagerEar ear;
    RigbenchImagerUserC* client = nullptr;
    const KxErrors::KxErrorT rc = app_->GetImager(&client, &ear, 0, "road");
    EXPECT_NE(rc, KxErrors::e_NoError);
    EXPECT_EQ(client, nullptr);
    // The imager's own reason came first, before its end: the engine's
    // start is refused while the personality initialises, and the
    // personality records its failed start (33341 around 33326).
    const std::string errors = ear.Errors();
    EXPECT_NE(errors.find("33326"), std::string::npos) << errors;
    {
        std::lock_guard<std::mutex> g(ear.lock);
        if (!ear.died.empty()) {
            EXPECT_GE(ear.diedAfterErrors, 1u);
        }
    }
}

// The host program started as an operator starts it and shown: `whileUp`
// looks at it while its window runs; then it is closed as the plate
// imager asks. Its exit status.
struct ProgramRun {
    std::string log; // its log file(s)
    uint32_t exitCode = 0xFFFFFFFFu;
};
ProgramRun RunProgram(const std::string& program,
                      const std::function<void(const plat::ProcessHandle&)>& whileUp) {
    ProgramRun run;
    {
        // Its settings: engineer mode, and no first-load question, under the
        // version the program carries.
        KxCString carried;
        EXPECT_EQ(CKxAppUtils::GetFileVersionString(program.c_str(), carried, true, false),
                  KxErrors::e_NoError);
        EXPECT_FALSE(carried.IsEmpty());
        const std::string version = static_cast<const char*>(carried);
        CKxPrefs main("rigbench", version.c_str(), "Main Dialog");
        EXPECT_EQ(main.SaveAppParam("NoCheckEngineer", 1ul), KxErrors::e_NoError);
        CKxPrefs prefs("rigbench", version.c_str(), "Preferences");
        EXPECT_EQ(prefs.SaveUsrParam("First Load", 0, 0), KxErrors::e_NoError);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The log is in "Logs" beside the program.
    const fs::path logs = fs::path(program).parent_path() / "Logs";
    auto logText = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs, ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    };
    // The log of this run alone.
    std::error_code ec;
    fs::remove_all(logs, ec);
    auto host = plat::start_process({program});
    EXPECT_TRUE(host);
    if (!host) return run;
    EXPECT_TRUE(platetest::WaitFor([] { return plat::presence_held(RigbenchHost::kInstanceClass); },
                                   60000));
    // Asked to show itself, it answers once its window runs.
    EXPECT_TRUE(platetest::WaitFor(
        [&] {
            (void)plat::presence_request(RigbenchHost::kInstanceClass, plat::PresenceRequest::Show);
            plat::sleep_ms(100);
            return logText().find("another start brings the first instance forward") !=
                   std::string::npos;
        },
        120000));
    if (whileUp) whileUp(*host);
    // The plate imager asks the host's main window class to close.
    EXPECT_TRUE(plat::presence_request(RigbenchHost::kInstanceClass, plat::PresenceRequest::Close));
    EXPECT_EQ(plat::wait(*host, 120000), plat::kWaitObject0);
    run.log = logText();
    run.exitCode = host->exit_code();
    return run;
}

// Engineer mode, every stock plug-in of the build: it ends with 0 (under
// the sanitizers a report would end it otherwise).
TEST_F(HostRoad, TheProgramInEngineerModeStartsAndEndsCleanly) {
    const ProgramRun run =
        RunProgram(std::string(std::getenv("PLATE_BIN_DIR")) + "/rigbench", nullptr);
    EXPECT_EQ(run.log.find("NOT in engineer mode"), std::string::npos);
    EXPECT_NE(run.log.find("slurpage"), std::string::npos);
    EXPECT_EQ(run.exitCode, 0u);
}

// Every text `folder` in the copy's programs and modules (their run paths)
// becomes a folder of the same length that does not exist.
void ForgetBuildRunPath(const fs::path& copy, const std::string& folder) {
    const std::string nowhere = "/" + std::string(folder.size() - 1, 'x');
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
        if (!e.is_regular_file() || e.is_symlink()) continue;
        // Read whole in one piece: a character at a time, the build's
        // programs and modules take most of the case's time.
        std::string bytes(static_cast<std::size_t>(e.file_size()), '\0');
        {
            std::ifstream in(e.path(), std::ios::binary);
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            ASSERT_TRUE(in.good()) << e.path();
        }
        if (bytes.compare(0, 4, "\177ELF") != 0) continue;
        bool changed = false;
        for (std::size_t at = bytes.find(folder); at != std::string::npos;
             at = bytes.find(folder, at + folder.size())) {
            bytes.replace(at, folder.size(), nowhere);
            changed = true;
        }
        if (!changed) continue;
        std::ofstream out(e.path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << e.path();
    }
}

// A copy of the build's bin/ elsewhere runs on its own libraries: the
// program, its plug-ins and the libraries its start-up check opens are all
// the copy's, never the build's as well.
// The program with a library of its start-up check missing: the check's box
// (answered unattended) and a failed start's exit status, no window.
TEST_F(HostRoad, TheProgramWithAMissingLibraryExitsNonZero) {
    platetest::TempDir dir("missing");
    const fs::path bin = std::getenv("PLATE_BIN_DIR");
    const fs::path copy = fs::path(dir.path()) / "bin";
    fs::copy(bin, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(fs::remove(copy / "squeeze2.so"));
    // The build's programs and modules carry the build's bin/ in their run
    // paths, so the loader's own search would find the missing library
    // there; the copy's run paths lose that folder, as an installed copy
    // has none of it.
    ForgetBuildRunPath(copy, bin.string());
    {
        CKxPrefs prefs("rigbench", "v" PLATE_SUITE_VERSION, "Preferences");
        prefs.SaveUsrParam("First Load", 0ul, 0);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("PLATE_BOX_ANSWERS", "OK", 1);
    // Modules are found beside the program only (the build's folder would
    // hold the missing one).
    const std::string binDir = bin.string();
    ::unsetenv("PLATE_BIN_DIR");
    const fs::path logs = copy / "Logs";
    std::error_code ec;
    fs::remove_all(logs, ec);
    auto host = plat::start_process({(copy / "rigbench").string()});
    ::unsetenv("PLATE_BOX_ANSWERS");
    ::setenv("PLATE_BIN_DIR", binDir.c_str(), 1);
    ASSERT_TRUE(host);
    const uint32_t waited = plat::wait(*host, 120000);
    // A program that started after all would hold the single instance for
    // the tests after this one.
    if (waited != plat::kWaitObject0) (void)host->terminate(1);
    ASSERT_EQ(waited, plat::kWaitObject0);
    EXPECT_EQ(host->exit_code(), 1u);
    std::string log;
    for (const auto& e : fs::directory_iterator(logs, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(log.find("CRigbenchApp::InitInstance(): Failed to load the Dynamic Linked Library:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("squeeze2.so"), std::string::npos) << log;
}

TEST_F(HostRoad, ACopyOfTheProgramFolderRunsOnItsOwnLibraries) {
    platetest::TempDir dir("copy");
    const fs::path bin = std::getenv("PLATE_BIN_DIR");
    const fs::path copy = fs::path(dir.path()) / "elsewhere" / "bin";
    fs::create_directories(copy.parent_path());
    fs::copy(bin, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::vector<std::string> build, own;
    const ProgramRun run =
        RunProgram((copy / "rigbench").string(), [&](const plat::ProcessHandle& p) {
            std::ifstream maps("/proc/" + std::to_string(p.pid()) + "/maps");
            for (std::string line; std::getline(maps, line);) {
                const std::size_t at = line.find('/');
                if (at == std::string::npos) continue;
                const std::string path = line.substr(at);
                if (path.rfind(bin.string() + "/", 0) == 0) build.push_back(path);
                if (path.rfind(copy.string() + "/", 0) == 0) own.push_back(path);
            }
        });
    EXPECT_TRUE(build.empty()) << build.front();
    auto has = [&](const std::string& name) {
        return std::any_of(own.begin(), own.end(), [&](const std::string& p) {
            return p.find("/" + name) != std::string::npos;
        });
    };
    for (const char* name : {"rigbench", "libgroundwork.so", "librigbench.so", "modepage.so",
                             "calpage.so", "libsetterstatus.so"})
        EXPECT_TRUE(has(name)) << name << " " << own.size() << " "
                               << (own.empty() ? "" : own.back());
    EXPECT_EQ(run.exitCode, 0u);
}

} // namespace

namespace {

// The engine's data folder in the machine's registry (the archive page's
// default folder lies in it).
void SetEngineData(const std::string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE,
                                   "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations", 1, &key),
              KxErrors::e_NoError);
    ASSERT_EQ(KxRegistryC::SaveKeyData(key, "EngineStatsDir", folder.c_str()), KxErrors::e_NoError);
    (void)KxRegistryC::CloseKey(key, 1);
}

// The stand-in imager's record holds no job.
bool NoJob(const std::string& record) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("jobline:", 0) == 0) return false;
    return true;
}

template <class T> T* Item(CComponentTest* test, UINT id) {
    return test ? dynamic_cast<T*>(test->GetDlgItem(id)) : nullptr;
}

} // namespace

// Archive and Restore through the host: a run with nothing chosen fails and
// says so once; "Advanced ..." opens the advanced settings in the host, where
// the spooler's files are chosen (its folder found from its startup entry);
// Archive saves them and Restore brings them back.
TEST_F(HostRoad, ArchiveAndRestoreThroughTheHostWithTheAdvancedSettings) {
    platetest::TempDir dir("archive");
    const std::string spool = dir.file("ostrel");
    fs::create_directories(spool + "/system");
    fs::create_directories(spool + "/bin");
    platetest::WriteFile(spool + "/queues.cfg", "queues");
    fs::create_directories(dir.file("homes/eve/.config/autostart"));
    platetest::WriteFile(dir.file("homes/eve/.config/autostart/Corvane Ostrel.desktop"),
                         "[Desktop Entry]\nExec=" + spool + "/bin/ostrel\n");
    ::setenv("PLATE_HOMES_ROOT", dir.file("homes").c_str(), 1);
    SetEngineData(dir.file("data"));
    Start(false);
    CComponentTestsPage* page = Page("System Tests");
    ASSERT_TRUE(page);
    CComponentTest* archive = Choose(page, "System Archive/Restore");
    ASSERT_TRUE(archive);

    // Nothing chosen yet: the run fails, and its failure text reads once.
    EXPECT_FALSE(Press(page, archive, 4004));
    EXPECT_TRUE(Logged("While testing: System Archive/Restore : Test Failed"));
    EXPECT_FALSE(Logged("Test Failed Test Failed"));
    EXPECT_FALSE(page->StatusLabel()->text().contains("Test Failed Test Failed"));

    // Advanced ...: its page in the host, the spooler's folder found.
    Item<QPushButton>(archive, 4007)->click();
    QApplication::processEvents();
    CComponentTest* advanced = page->ActiveTest();
    ASSERT_TRUE(advanced);
    ASSERT_STREQ(advanced->GetTitle(), "System Archive/Restore Advanced");
    // The further pages of the archive and disk tests are listed by their
    // cards' captions, not by the names their settings are kept under.
    EXPECT_STREQ(advanced->GetCaption(), "Advanced Settings");
    EXPECT_EQ(page->Selector()->currentText(), "Advanced Settings");
    EXPECT_GE(page->Selector()->findText("Test Settings"), 0);
    EXPECT_LT(page->Selector()->findText("diskpageSettings"), 0);
    EXPECT_LT(page->Selector()->findText("System Archive/Restore Advanced"), 0);
    ASSERT_TRUE(platetest::WaitFor([&] {
        QApplication::processEvents();
        return Item<QLineEdit>(advanced, 4105)->text().toStdString() == spool;
    }));
    Item<QCheckBox>(advanced, 4101)->setChecked(true);
    Item<QPushButton>(advanced, 1)->click(); // Finished
    QApplication::processEvents();
    ASSERT_EQ(page->ActiveTest(), archive);

    ASSERT_TRUE(Press(page, archive, 4004)) << page->StatusLabel()->text().toStdString();
    auto* list = Item<QListWidget>(archive, 4003);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    EXPECT_TRUE(list->item(0)->text().startsWith("ArchivedOn_"));
    platetest::WriteFile(spool + "/queues.cfg", "changed");
    list->setCurrentRow(0);
    ASSERT_TRUE(Press(page, archive, 4005)) << page->StatusLabel()->text().toStdString();
    EXPECT_TRUE(hosttest::Boxed("Restoring from an archive will overwrite any existing settings."));
    EXPECT_EQ(platetest::ReadFile(spool + "/queues.cfg"), "queues");
    ::unsetenv("PLATE_HOMES_ROOT");
}

// The host's Load Defaults on the slur page: its power from the machine-wide
// setting and its folder the built-in one.
TEST_F(HostRoad, LoadDefaultsThroughTheHostResetsTheSlurPage) {
    CRigbenchDlg* dlg = Start(true);
    CComponentTestsPage* page = Page("Component Tests");
    ASSERT_TRUE(page);
    CComponentTest* slur = Choose(page, "Slur Test");
    ASSERT_TRUE(slur);
    QApplication::processEvents();
    ASSERT_TRUE(dlg->m_pLoadDefaults->isEnabled());
    auto* folder = Item<QLineEdit>(slur, 1027);
    auto* power = Item<QLineEdit>(slur, 1033);
    ASSERT_TRUE(folder && power);
    folder->setText("/somewhere/else");
    power->setText("55");
    ASSERT_TRUE(slur->OnApply());
    dlg->m_pLoadDefaults->click();
    QApplication::processEvents();
    EXPECT_EQ(folder->text().toStdString(), ProgramFolder() + "/Calibration Jobs/Slur/SM52 full");
    EXPECT_EQ(power->text().split(' ').front().toDouble(), 33.0) << power->text().toStdString();
}

// A slur run through the host: a missing folder fails while its images are
// located, and an image object that cannot be made fails with 2011; in
// neither the imager gets a job.
TEST_F(HostRoad, SlurRunsThatCannotExposeStopBeforeAnyJob) {
    platetest::TempDir dir("slur");
    const std::string record = dir.file("imager-record.txt");
    ::setenv("PLATE_SIM_IMAGER_RECORD", record.c_str(), 1);
    // A plate list of one plate beside the host (chosen as the first).
    std::ofstream(fs::path(ProgramFolder()) / "plotter.dat", std::ios::binary)
        << "VERSION 1\r\nPLATE_NAME_1 Solo\r\nPLATE_HEIGHT_1 50000\r\nPLATE_WIDTH_1 "
           "40000\r\nPLATE_TYPE_1 POSITIVE\r\nPLATE_LASER_1 80\r\nPLATE_THICKNESS_1 "
           "30\r\nPLATE_CALIBRATION_1 Cal1\r\nPLATE_CASSETTE_1 1\r\n";
    Start(true);
    {
        CKxPrefs prefs = Prefs("Preferences");
        prefs.SaveAppParam("ImagerProgram", SIM_IMAGER_PROGRAM);
    }
    CComponentTestsPage* page = Page("Component Tests");
    CComponentTest* slur = Choose(page, "Slur Test");
    ASSERT_TRUE(slur);
    auto* folder = Item<QLineEdit>(slur, 1027);
    ASSERT_TRUE(folder);
    // The folder chosen as the engineer does: Browse, and the folder in its
    // dialog.
    auto browse = [&](const std::string& path) {
        platetest::ModalAnswer choose([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog) return;
            // The folder typed into the dialog's name field, then accepted.
            const QFileInfo info(QString::fromStdString(path));
            dialog->setDirectory(info.absolutePath());
            if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(info.fileName());
            static_cast<QDialog*>(dialog)->accept();
        });
        Item<QPushButton>(slur, 1026)->click();
        EXPECT_TRUE(choose.seen());
        EXPECT_EQ(folder->text().toStdString(), path);
    };

    // A folder that is gone by the time the run starts.
    const std::string missing = dir.file("gone");
    fs::create_directories(missing);
    browse(missing);
    fs::remove(missing);
    page->RunButton()->click();
    ASSERT_TRUE(platetest::WaitFor(
        [&] { return Logged("While testing: slurpage") && !page->State().Busy(); }, 120000));
    EXPECT_TRUE(Logged("While testing: slurpage : Image Expose Failed."));
    EXPECT_TRUE(Logged("locating test images"));
    EXPECT_TRUE(NoJob(record));

    // An image object the image library cannot make.
    const std::string images = dir.file("images");
    fs::create_directories(images);
    fs::copy_file(std::string(std::getenv("PLATE_BIN_DIR")) +
                      "/Calibration Jobs/CalStrip_175lscr.TIF",
                  images + "/a.tif");
    browse(images);
    {
        std::lock_guard<std::mutex> g(Capture().lock);
        Capture().lines.clear();
    }
    CKxImageUtils::FailAllocations(true);
    page->RunButton()->click();
    const bool ended = platetest::WaitFor(
        [&] { return Logged("While testing: slurpage") && !page->State().Busy(); }, 120000);
    CKxImageUtils::FailAllocations(false);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(Logged("from KxImageCreate()"));
    EXPECT_TRUE(Logged("2011"));
    EXPECT_TRUE(NoJob(record));
    ::unsetenv("PLATE_SIM_IMAGER_RECORD");
}

// Play on the sound page with nothing that can sound (no such file, and no
// device for the beep in its place): the run fails, never "completed OK".
TEST_F(HostRoad, PlayWithNothingToPlayFails) {
    platetest::TempDir dir("sound");
    SetEngineData(dir.path());
    auto sound = std::make_shared<plat::RecordingSoundBackend>();
    sound->fail_tones(1167);
    const auto previous = plat::set_sound_backend(sound);
    Start(false);
    CComponentTestsPage* page = Page("System Tests");
    CComponentTest* sounds = Choose(page, "Sound Controls");
    ASSERT_TRUE(sounds);
    EXPECT_FALSE(Press(page, sounds, 5023)); // the first row's Play
    EXPECT_FALSE(Logged("Test completed OK: Sound Controls"));
    EXPECT_TRUE(Logged("While testing: Sound Controls : Action failed."));
    plat::set_sound_backend(previous);
}

// A calibration strip run through the host's Run Test onto the simulated
// board, the plate imager between them and the operator at the board: the
// host's progress bar follows the imager's progress of the exposure (it
// reads more than 0 before the run ends) and is back at 0 once the host's
// controls are enabled again.
TEST_F(HostRoad, TheProgressBarMovesThroughAStripRun) {
    platetest::TempDir dir("strip");
    ASSERT_TRUE(platetest::WriteEngineKeys(dir.file("data"), true));
    SimBoard board;
    ASSERT_TRUE(board.Up());
    for (const std::string& knob : platetest::QuickBoardKnobs()) {
        const std::size_t blank = knob.find(' ');
        ASSERT_TRUE(board.Knob(knob.substr(0, blank), knob.substr(blank + 1))) << knob;
    }
    // After the EEPROM image that the quick knobs load.
    ASSERT_TRUE(board.Knob("register_bars_calibrated", "1"));
    ASSERT_EQ(board.Control("capture " + board.Dir() + "/strip.pbm").rfind("ok", 0), 0u);
    const unsigned port = platetest::FreePort();
    char settings[160];
    std::snprintf(settings, sizeof settings, "statusport %x\ndebuglevel 5\n", port);
    const std::string imager = imagertest::MakeRoadFolder(ProgramFolder() + "/road", settings);
    // The operator lays the plate when the engine asks and takes it off.
    const std::string bin = std::getenv("PLATE_BIN_DIR");
    auto hands = plat::start_process({bin + "/platejob", "operator",
                                      board.Dir() + "/" + SimBoard::kGuid + "-0.sock",
                                      std::to_string(port)});
    ASSERT_TRUE(hands);
    // The page's default test image beside the host, one plate in its list.
    fs::create_directories(ProgramFolder() + "/Calibration Jobs");
    fs::copy_file(bin + "/Calibration Jobs/CalStrip_175lscr.TIF",
                  ProgramFolder() + "/Calibration Jobs/CalStrip_175lscr.TIF",
                  fs::copy_options::overwrite_existing);
    std::ofstream(fs::path(ProgramFolder()) / "plotter.dat", std::ios::binary)
        << "VERSION 1\r\nPLATE_NAME_1 Solo\r\nPLATE_HEIGHT_1 50000\r\nPLATE_WIDTH_1 "
           "40000\r\nPLATE_TYPE_1 POSITIVE\r\nPLATE_LASER_1 80\r\nPLATE_THICKNESS_1 "
           "30\r\nPLATE_CALIBRATION_1 Cal1\r\nPLATE_CASSETTE_1 1\r\n";
    StartHost(false, [&](CKxPrefs&, CKxPrefs& prefs) {
        prefs.SaveUsrParam("DisableWarnings", 1, 0);
        prefs.SaveAppParam("ImagerProgram", imager.c_str());
        prefs.SaveUsrParam("Strip Count", 1u, 0);
    });
    CComponentTestsPage* page = Page("System Tests");
    ASSERT_TRUE(page);
    CComponentTest* strips = Choose(page, "Calibration Strips");
    ASSERT_TRUE(strips);

    std::vector<int> shown;
    bool ended = false;
    QObject::connect(page->Progress(), &QProgressBar::valueChanged, [&](int value) {
        if (!ended) shown.push_back(value);
    });
    page->RunButton()->click();
    ASSERT_TRUE(platetest::WaitFor([&] { return page->State().Busy(); }, 60000));
    const bool done = platetest::WaitFor([&] { return !page->State().Busy(); }, 900000);
    ended = true;
    hands->terminate(0);
    ASSERT_TRUE(done);
    std::string seen;
    for (int v : shown)
        seen += std::to_string(v) + " ";
    EXPECT_EQ(page->LastResult(), 0) << page->StatusLabel()->text().toStdString();
    EXPECT_TRUE(Logged("Test completed OK: ")) << hosttest::LogText();
    // After the exposure starts (the page shows 0), the imager's own
    // progress moves the bar.
    const auto exposing = std::find(shown.begin(), shown.end(), 0);
    EXPECT_NE(std::find_if(exposing, shown.end(), [](int v) { return v > 0; }), shown.end())
        << seen;
    EXPECT_EQ(page->Progress()->value(), 0) << seen;
}
