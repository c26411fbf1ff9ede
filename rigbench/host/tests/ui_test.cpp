// The host's windows in this process: start-up steps, tabs, the test pages
// with the test-only plug-ins beside the program's copy, the parameter pages
// and the error report mail through the stand-in mail program.
#include <gtest/gtest.h>

#include <initializer_list>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTabBar>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "KxComposeDialog.h"
#include "KxErrorC.h"
#include "KxInfoWnd.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxQtWindow.h"
#include "KxRegistry.h"
#include "RigbenchUi.h"
#include "host_fixture.h"
#include "platform/notify.h"
#include "platform/presence.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"

namespace fs = std::filesystem;

namespace {

using hosttest::Boxed;
using hosttest::Capture;
using hosttest::LevelHook;
using hosttest::Logged;
using hosttest::ProgramFolder;
using hosttest::WriteHook;

std::string Plate(int n, const std::string& name, const char* height, const char* width,
                  const char* type, const char* laser, const char* thickness) {
    const std::string k = std::to_string(n);
    return "PLATE_NAME_" + k + " " + name + "\r\nPLATE_HEIGHT_" + k + " " + height +
           "\r\nPLATE_WIDTH_" + k + " " + width + "\r\nPLATE_TYPE_" + k + " " + type +
           "\r\nPLATE_LASER_" + k + " " + laser + "\r\nPLATE_THICKNESS_" + k + " " + thickness +
           "\r\nPLATE_CALIBRATION_" + k + " Cal" + k + "\r\nPLATE_CASSETTE_" + k + " " + k + "\r\n";
}

class HostUi : public hosttest::HostFixture {
protected:
    void SetUp() override {
        for (const char* sub : {"System Tests", "Component Tests"}) {
            fs::remove_all(fs::path(ProgramFolder()) / sub);
            fs::create_directories(fs::path(ProgramFolder()) / sub);
        }
        HostFixture::SetUp();
        std::ofstream(fs::path(ProgramFolder()) / "plotter.dat", std::ios::binary)
            << "VERSION 1\r\n"
            << Plate(1, "Alpha", "50000", "40000", "POSITIVE", "80", "30")
            << Plate(2, "Beta", "103000", "74500", "NEGATIVE", "72.5", "20");
        ::setenv("RIGBENCH_GOODPAGE_CONTROL", control_.c_str(), 1);
        std::ofstream(control_).close();
    }
    void AddPage(const char* sub, const char* name = "goodpage.so") {
        fs::copy_file(fs::path(RIGBENCH_TEST_PAGES_DIR) / name,
                      fs::path(ProgramFolder()) / sub / name, fs::copy_options::overwrite_existing);
    }
    void Script(const std::string& text) { std::ofstream(control_) << text; }

    // The application with its start-up steps and its window.
    CRigbenchDlg* Start(bool engineerForced = true, int selectedTab = -1) {
        return StartHost(engineerForced, [&](CKxPrefs& main, CKxPrefs&) {
            if (selectedTab >= 0) main.SaveUsrParam("Selected Tab", unsigned(selectedTab), 0);
        });
    }

    // As Start, engineer mode forced, without the first-load question that
    // older versions left in the registry would ask.
    CRigbenchDlg* StartQuietly() {
        return StartHost(
            true, [](CKxPrefs&, CKxPrefs& prefs) { prefs.SaveUsrParam("First Load", 0ul, 0); });
    }

    // The component tests page of a started host, its runs started without
    // the warnings (and with the other preference values given).
    CComponentTestsPage*
    StartComponentTests(std::initializer_list<std::pair<const char*, int>> values = {}) {
        AddPage("Component Tests");
        Start();
        {
            CKxPrefs prefs = Prefs("Preferences");
            prefs.SaveUsrParam("DisableWarnings", 1, 0);
            for (const auto& [name, value] : values)
                prefs.SaveUsrParam(name, value, 0);
        }
        return Page("Component Tests");
    }

    static bool Idle(CComponentTestsPage* page) {
        return page->RunButton()->isEnabled() && !page->State().Busy();
    }

    platetest::TempDir dir_{"hostui"};
    std::string control_ = dir_.file("control.txt");
};

QStringList TabTitles(CRigbenchDlg* dlg) {
    QStringList titles;
    for (int i = 0; i < dlg->Tabs()->count(); ++i)
        titles << dlg->Tabs()->tabText(i);
    return titles;
}

} // namespace

TEST_F(HostUi, TabsForEngineersAndOthers) {
    CRigbenchDlg* dlg = Start(true);
    EXPECT_EQ(TabTitles(dlg), QStringList({"System Tests", "Component Tests", "Plate Parameters",
                                           "Banner Text Parameters", "Preferences"}));
    // The last tab is reopened next time; load defaults is off there.
    dlg->Tabs()->setCurrentIndex(4);
    EXPECT_TRUE(platetest::WaitFor([&] { return !dlg->m_pLoadDefaults->isEnabled(); }));
    dlg->CloseSheet();
    app_.reset();

    dlg = Start(true);
    EXPECT_EQ(dlg->Tabs()->currentIndex(), 4);
    app_.reset();

    // A non-engineer: no component tests; the saved fifth tab is past the
    // last one, so the first opens.
    dlg = Start(false, 4);
    EXPECT_EQ(TabTitles(dlg), QStringList({"System Tests", "Plate Parameters",
                                           "Banner Text Parameters", "Preferences"}));
    EXPECT_EQ(dlg->Tabs()->currentIndex(), 0);
    EXPECT_TRUE(
        Logged("CRigbenchDlg::Initialise(): NOT in engineer mode so disabling component tests"));
    // Help has nothing behind it: greyed.
    ASSERT_NE(dlg->HelpButton(), nullptr);
    EXPECT_FALSE(dlg->HelpButton()->isEnabled());
    // About is in the tabs' context menu.
    const auto actions = dlg->Tabs()->tabBar()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), "&About rigbench...");
    // Non-engineers cannot edit the plate.
    auto* plate = dynamic_cast<CPlateParamsPage*>(dlg->FindPage("Plate Parameters"));
    ASSERT_TRUE(plate);
    EXPECT_FALSE(plate->m_pHeight->isEnabled());
    EXPECT_TRUE(plate->m_pStripCount->isEnabled());
}

// The window carries the application icon at both sizes, and the About box
// shows it beside the version.
TEST_F(HostUi, TheWindowAndTheAboutBoxShowTheApplicationIcon) {
    CRigbenchDlg* dlg = Start(true);
    const QIcon icon = dlg->windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16))) << sizes.size();
    EXPECT_TRUE(sizes.contains(QSize(32, 32))) << sizes.size();
    const std::unique_ptr<QDialog> about = dlg->MakeAbout();
    auto* picture = qobject_cast<QLabel*>(KxGetDlgItem(about.get(), 1083));
    ASSERT_TRUE(picture);
    EXPECT_FALSE(picture->pixmap().isNull());
    auto* version = qobject_cast<QLabel*>(KxGetDlgItem(about.get(), 1079));
    ASSERT_TRUE(version);
    EXPECT_FALSE(version->text().isEmpty());
}

// Escape is the sheet's Cancel, which stays disabled: the host stays open,
// idle or not; the window's close ends it, saving the pages.
TEST_F(HostUi, EscapeLeavesTheHostOpenAndTheCloseSavesIt) {
    CRigbenchDlg* dlg = Start(true);
    dlg->Tabs()->setCurrentIndex(2);
    QTest::keyClick(dlg, Qt::Key_Escape);
    QTest::keyClick(dlg->Tabs()->currentWidget(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), 0);
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), int(QDialog::Accepted));
    EXPECT_EQ(Prefs("Main Dialog").LoadUsrParam("Selected Tab", 0ul, 0), 2ul);
}

TEST_F(HostUi, FailingLibraryCheckShowsOneBoxAndNoWindow) {
    app_ = std::make_unique<CRigbenchApp>();
    app_->SetLibraryCheck([](std::string& message) {
        auto table = RigbenchTables::StartupTable();
        table[1].expected ^= 1; // a wrong tag for the engine-status library
        return RigbenchTables::CheckLibraries(table.data(), RigbenchTables::kStartupRows, nullptr,
                                              message);
    });
    // The program ends with a failure status, without a main window.
    EXPECT_EQ(app_->Run(), 1);
    EXPECT_EQ(app_->GetMainWindow(), nullptr);
    std::lock_guard<std::mutex> g(Capture().lock);
    ASSERT_EQ(Capture().boxes.size(), 1u);
    EXPECT_EQ(Capture().boxes[0],
              "The library is out of date or incompatible:  setterstatus.so\r\n");
}

TEST_F(HostUi, InchesFromTheFirstWindow) {
    app_ = std::make_unique<CRigbenchApp>();
    {
        CKxPrefs prefs = Prefs("Preferences");
        prefs.SaveUsrParam("Display Units", 0x100000ul, 0);
    }
    app_.reset();
    CRigbenchDlg* dlg = Start();
    EXPECT_EQ(HostDisplayUnits(), 0x100000u);
    EXPECT_EQ(CKxInfoWnd::m_nDefaultPrecision, 4u);
    auto* plate = dynamic_cast<CPlateParamsPage*>(dlg->FindPage("Plate Parameters"));
    EXPECT_EQ(plate->m_pHeight->decimals(), 4);
    // Millimetres at once, saved on Apply.
    auto* prefs = dynamic_cast<CPreferences*>(dlg->FindPage("Preferences"));
    prefs->Millimetres()->click();
    EXPECT_EQ(plate->m_pHeight->decimals(), 2);
    dlg->PressApply();
    EXPECT_EQ(Prefs("Preferences").LoadUsrParam("Display Units", 0ul, 0), 0x200000ul);
    // The debug level is set on leaving.
    prefs->DebugLevel()->setValue(7);
    EXPECT_TRUE(prefs->OnKillActive());
    EXPECT_EQ(KxLogFileC::GetDebugLevel(), 7u);
    KxLogFileC::SetDebugLevel(1);
}

TEST_F(HostUi, RunsRepeatsAndCompletes) {
    CComponentTestsPage* page = StartComponentTests();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->Selector()->count(), 1);
    page->Timer().SetTickMS(20);
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);

    page->RunButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    EXPECT_EQ(page->StatusLabel()->text(), "Test completed OK");
    EXPECT_TRUE(Logged("Test completed OK: Good Page"));
    EXPECT_EQ(page->LastResult(), 0);

    page->RepeatCheck()->click();
    page->RepeatCount()->setValue(3);
    page->RunButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    EXPECT_EQ(page->PassLabel()->text(), "Pass 3 of 3");

    // Endless: cancelled while it runs.
    Script("wait\n");
    page->RepeatCount()->setValue(0);
    page->RunButton()->click();
    EXPECT_TRUE(page->CancelButton()->isEnabled());
    EXPECT_EQ(page->Timer().Snapshot().count, -1);
    EXPECT_TRUE(platetest::WaitFor([&] {
        const QString pass = page->PassLabel()->text();
        return pass.startsWith("Pass ") && !pass.contains("of");
    }));
    page->CancelButton()->click();
    EXPECT_EQ(page->StatusLabel()->text(), "Cancelling Test, please wait...");
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    EXPECT_EQ(page->StatusLabel()->text(), "Test was cancelled");
    EXPECT_EQ(page->LastResult(), 2050);

    // The statistics window after the run; double-clicking the time reopens it.
    QTest::mouseDClick(page->ElapsedLabel(), Qt::LeftButton);
    ASSERT_TRUE(page->Statistics());
    EXPECT_TRUE(page->Statistics()->isVisible());
    EXPECT_FALSE(page->Statistics()->isModal());
    EXPECT_EQ(page->Statistics()->StatusText()->text(), "CANCELLED");
    EXPECT_EQ(page->Statistics()->PictureId(), 132); // the picture of a failed run
    EXPECT_EQ(page->Statistics()->CancelButton()->text(), "Close");
}

// While a run goes on: a status whose id the test has no text for shows the
// test's (empty) text, not the page's text of that id; the tab becoming
// active again enables the test's own buttons (EnableButtons 1).
TEST_F(HostUi, ARunsStatusIsTheTestsTextAndActivationEnablesItsButtons) {
    CComponentTestsPage* page = StartComponentTests();
    ASSERT_TRUE(page);
    page->Timer().SetTickMS(20);
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
    Script("statusid 106 from the test\nwait\n");
    page->RunButton()->click();
    ASSERT_TRUE(
        platetest::WaitFor([&] { return page->StatusLabel()->text() == " from the test"; }, 60000))
        << page->StatusLabel()->text().toStdString();
    {
        std::lock_guard<std::mutex> g(hosttest::Capture().lock);
        hosttest::Capture().lines.clear();
    }
    page->OnSetActive();
    EXPECT_TRUE(Logged("GoodPage::EnableButtons(): 1"));
    EXPECT_FALSE(Logged("GoodPage::EnableButtons(): 0"));
    page->CancelButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
}

// A canceller that cannot be created: the error is stacked and reported
// with string 117, the state put aside comes back (the dump is still armed,
// so the error opens one) and Cancel Test can be pressed again, which then
// cancels the run.
TEST_F(HostUi, ACancellerThatCannotStartLeavesCancelUsable) {
    CComponentTestsPage* page = StartComponentTests({{"AlwaysShowError", 0}});
    ASSERT_TRUE(page);
    page->Timer().SetTickMS(20);
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
    Script("wait\n");
    page->RunButton()->click();
    ASSERT_TRUE(page->CancelButton()->isEnabled());
    ASSERT_TRUE(platetest::WaitFor([&] { return page->ActiveTest()->IsAlive(); }, 60000));

    page->SetCancellerStarter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    page->CancelButton()->click();
    EXPECT_TRUE(page->CancelButton()->isEnabled());
    EXPECT_NE(page->StatusLabel()->text(), "Cancelling Test, please wait...");
    ASSERT_TRUE(platetest::WaitFor([&] { return Logged("////////// BEGIN ERROR DUMP //////////"); },
                                   60000));
    EXPECT_NE(page->StatusDetail().find("while creating CTestCancel"), std::string::npos)
        << page->StatusDetail();
    EXPECT_TRUE(page->ActiveTest()->IsAlive());

    page->SetCancellerStarter(nullptr);
    page->CancelButton()->click();
    EXPECT_TRUE(platetest::WaitFor(
        [&] { return Idle(page) && page->StatusLabel()->text() == "Test was cancelled"; }, 60000))
        << page->StatusLabel()->text().toStdString();
}

// A page's own button asks for a start with the poke flag (1): the host
// passes the flag on in the start record, and the run the page asked for
// runs its test; the host's Poke Device button still pokes. Both starts go
// through the test's RunTest with the flag in the record.
TEST_F(HostUi, APageStartsItsOwnRunWithThePokeFlag) {
    CComponentTestsPage* page = StartComponentTests();
    ASSERT_TRUE(page);
    app_->GetMainWindow()->Tabs()->setCurrentWidget(page);
    QApplication::processEvents();
    CComponentTest* test = page->ActiveTest();
    ASSERT_TRUE(test);
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
    auto button = [](QWidget* parent, const QString& text) -> QPushButton* {
        for (QPushButton* b : parent->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    };
    QPushButton* own = button(test, "Start Here");
    QPushButton* poke = button(page, "Poke Device");
    ASSERT_TRUE(own && poke);

    QTest::mouseClick(own, Qt::LeftButton);
    ASSERT_TRUE(platetest::WaitFor(
        [&] { return Idle(page) && page->StatusLabel()->text() == "Test completed OK"; }, 60000));
    EXPECT_EQ(test->GetStart().m_bPoke, 1);
    EXPECT_TRUE(Logged("GoodPage::RunTest(): poke 1"));
    EXPECT_FALSE(Logged("GoodPage::DoPokeDevice()"));
    {
        std::lock_guard<std::mutex> g(hosttest::Capture().lock);
        hosttest::Capture().lines.clear();
    }

    ASSERT_TRUE(poke->isEnabled());
    QTest::mouseClick(poke, Qt::LeftButton);
    EXPECT_TRUE(platetest::WaitFor(
        [&] { return Idle(page) && Logged("GoodPage::DoPokeDevice(): poked"); }, 60000));
    EXPECT_EQ(test->GetStart().m_bPoke, 1);
    EXPECT_TRUE(Logged("GoodPage::RunTest(): poke 1"));
}

TEST_F(HostUi, ErrorDumpsOnceAndBecomesTheDetail) {
    AddPage("System Tests");
    Start();
    CComponentTestsPage* page = Page("System Tests");
    ASSERT_TRUE(page);
    page->Timer().SetTickMS(20);
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
    Script("error 2002 the board is gone\n");
    page->RunButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    EXPECT_TRUE(Logged("////////// BEGIN ERROR DUMP //////////"));
    EXPECT_TRUE(Logged("While testing: Good Page : Script: the board is gone"));
    EXPECT_TRUE(Logged("//////////  END  ERROR DUMP //////////"));
    EXPECT_EQ(page->LastResult(), 20);
    EXPECT_NE(page->StatusDetail().find("the board is gone"), std::string::npos);
    const std::string first = page->StatusDetail();

    // A second error in the same run opens no dump and keeps the detail.
    {
        std::lock_guard<std::mutex> g(Capture().lock);
        Capture().lines.clear();
    }
    page->PostTestMessage(CTestMessage(RigbenchMsg::kError, RigbenchMsg::MakeParam(0, 1), "again"));
    EXPECT_TRUE(
        platetest::WaitFor([&] { return Logged("While testing: Good Page : Script: again"); }));
    EXPECT_FALSE(Logged("BEGIN ERROR DUMP"));
    EXPECT_EQ(page->StatusDetail(), first);

    // A start refused for the wrong kind of test leaves the dump as it was.
    CComponentTest* test = page->ActiveTest();
    ASSERT_TRUE(test);
    const int32_t kind = test->GetTestData().m_bSystemTest;
    test->GetTestData().m_bSystemTest = 0;
    page->RunButton()->click();
    EXPECT_TRUE(
        Boxed("The test: Good Page is NOT a system test you cannot run it from this page."));
    test->GetTestData().m_bSystemTest = kind;
    test->setEnabled(true);
    page->PostTestMessage(
        CTestMessage(RigbenchMsg::kError, RigbenchMsg::MakeParam(0, 1), "refused"));
    EXPECT_TRUE(
        platetest::WaitFor([&] { return Logged("While testing: Good Page : Script: refused"); }));
    EXPECT_FALSE(Logged("BEGIN ERROR DUMP"));

    page->PostTestMessage(CTestMessage(RigbenchMsg::kRearmErrorDump, 0, nullptr));
    page->PostTestMessage(CTestMessage(RigbenchMsg::kError, RigbenchMsg::MakeParam(0, 1), "third"));
    EXPECT_TRUE(platetest::WaitFor([&] { return Logged("BEGIN ERROR DUMP"); }));

    // The error report: no recipients, then mail through the stand-in.
    CErrorReport report("Script: the board is gone", page->StatusDetail(), nullptr);
    EXPECT_FALSE(report.StackShown());
    report.OnMail();
    EXPECT_TRUE(Boxed("No recipients defined."));

    CMailParams* mail = nullptr;
    ASSERT_EQ(app_->GetMailParams(&mail), KxErrors::e_NoError);
    mail->m_Recipients = "night@example.org";
    mail->m_bShowMail = 0;
    fs::create_directories(dir_.file("outbox"));
    ::setenv("SENDMAIL_OUTBOX", dir_.file("outbox").c_str(), 1);
    std::ofstream(dir_.file("mail.ini"))
        << "[MAIL]\r\nProgram=" << std::getenv("PLATE_BIN_DIR") << "/sendmail\r\n";
    ::setenv("PLATE_MAIL_SETTINGS", dir_.file("mail.ini").c_str(), 1);
    report.OnMail();
    std::vector<std::string> mails;
    for (const auto& e : fs::directory_iterator(dir_.file("outbox"))) {
        std::ifstream in(e.path(), std::ios::binary);
        mails.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Subject: Zad Support Request"), std::string::npos);
    EXPECT_NE(mails[0].find("Rigbench reported problem:"), std::string::npos);
    EXPECT_NE(mails[0].find("Script: the board is gone"), std::string::npos);
    const std::string log = fs::path(CRigbenchApp::LogPath()).filename().string();
    EXPECT_NE(mails[0].find(log), std::string::npos) << log;

    // Shown first: cancelled in the compose dialog, no box.
    kxsup::InstallComposeDialog(qApp);
    mail->m_bShowMail = 1;
    const size_t boxes = Capture().boxes.size();
    {
        platetest::ModalAnswer cancel([](QWidget* dialog) {
            for (auto* b : dialog->findChildren<QPushButton*>())
                if (b->text().remove('&') == "Cancel") b->click();
        });
        report.OnMail();
        EXPECT_TRUE(cancel.seen());
    }
    EXPECT_EQ(Capture().boxes.size(), boxes);
    plat::set_mail_compose_handler({});
    mail->m_bShowMail = 0;

    // A failed log-on is no success.
    ::setenv("SENDMAIL_EXIT", "77", 1);
    report.OnMail();
    ::unsetenv("SENDMAIL_EXIT");
    EXPECT_TRUE(Boxed("Failed to send mail "));
}

TEST_F(HostUi, WrongKindAndEmptyFolder) {
    AddPage("System Tests");
    Start();
    CComponentTestsPage* system = Page("System Tests");
    CComponentTest* test = system->ActiveTest();
    ASSERT_TRUE(test);
    test->GetTestData().m_bSystemTest = 0;
    system->RunButton()->click();
    EXPECT_TRUE(
        Boxed("The test: Good Page is NOT a system test you cannot run it from this page."));
    EXPECT_FALSE(system->State().Busy());

    // The component folder is empty: the placeholder and the error.
    CComponentTestsPage* component = Page("Component Tests");
    ASSERT_TRUE(component);
    ASSERT_TRUE(component->ActiveTest());
    EXPECT_STREQ(component->ActiveTest()->GetTitle(), "No Tests Found");
    EXPECT_TRUE(platetest::WaitFor(
        [&] { return component->StatusLabel()->text() == "Failed Loading DLL Tests"; }));
    // Its control 1069 shows the folder searched; its record is the base's.
    auto* folder = qobject_cast<QLabel*>(component->ActiveTest()->GetDlgItem(1069));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->text().toStdString(), ProgramFolder() + "/Component Tests");
    const CComponentData plain;
    EXPECT_EQ(component->ActiveTest()->GetTestData().m_bSystemTest, plain.m_bSystemTest);
    EXPECT_EQ(component->ActiveTest()->GetTestData().m_bRunDisabled, plain.m_bRunDisabled);
    EXPECT_EQ(component->ActiveTest()->GetTestData().m_bPokeDisabled, plain.m_bPokeDisabled);
}

// The system page passes the test's repeat and count in the start record as
// the component page does.
TEST_F(HostUi, TheSystemPagePassesTheTestsRepeat) {
    AddPage("System Tests");
    Start();
    CComponentTestsPage* page = Page("System Tests");
    ASSERT_TRUE(page);
    page->Timer().SetTickMS(20);
    CComponentTest* test = page->ActiveTest();
    ASSERT_TRUE(test);
    test->GetTestData().m_bRepeat = 1;
    test->GetTestData().m_RepeatCount = 2;
    page->RunButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    EXPECT_EQ(test->GetStart().m_bRepeat, 1);
    EXPECT_EQ(test->GetStart().m_Count, 2);
}

TEST_F(HostUi, PlateStripsAndBannerMessage) {
    CRigbenchDlg* dlg = Start();
    auto* plate = dynamic_cast<CPlateParamsPage*>(dlg->FindPage("Plate Parameters"));
    ASSERT_TRUE(plate);
    plate->m_pStripHeight->SetValueMM(20);
    plate->m_pStripGap->SetValueMM(5);
    plate->m_pHeight->setValue(1030);
    EXPECT_EQ(plate->m_pStripCount->value(), 41);
    plate->m_pStripCount->setValue(60);
    emit plate->m_pStripCount->editingFinished();
    EXPECT_EQ(plate->m_pStripCount->value(), 41);
    plate->m_pStripCount->setValue(0);
    emit plate->m_pStripCount->editingFinished();
    EXPECT_EQ(plate->m_pStripCount->value(), 41);
    plate->m_pStripHeight->setValue(0);
    plate->m_pStripGap->setValue(0);
    EXPECT_EQ(plate->m_pStripCount->value(), 0);
    plate->m_pThickness->setValue(700);
    EXPECT_DOUBLE_EQ(plate->m_pThickness->ValueMM(), 655.35);

    auto* banner = dynamic_cast<CBannerParamsPage*>(dlg->FindPage("Banner Text Parameters"));
    ASSERT_TRUE(banner);
    banner->Message()->clear();
    QTest::keyClicks(banner->Message(), QString(40, 'x'));
    EXPECT_EQ(banner->Message()->text().size(), 32);
    // Load defaults saves nothing until Apply.
    CBannerParams* params = nullptr;
    ASSERT_EQ(app_->GetBannerParams(&params), KxErrors::e_NoError);
    banner->Message()->setText("Saved message");
    EXPECT_TRUE(banner->OnApply());
    banner->LoadSettings(true);
    EXPECT_EQ(banner->Message()->text(), "Test Exposure");
    CBannerParams reread(app_->GetHostPrefs());
    EXPECT_EQ(reread.Load(0), KxErrors::e_NoError);
    EXPECT_STREQ(reread.GetMessage(), "Saved message");
}

// Each tab, the statistics window after a pass and the unfolded error
// report, saved where RIGBENCH_SCREENSHOTS says (the screenshot run under a
// virtual X server), else into the test's folder.
TEST_F(HostUi, ScreenshotsOfTabsStatisticsAndErrorReport) {
    AddPage("System Tests");
    CRigbenchDlg* dlg = Start();
    const fs::path folder = hosttest::ShotFolder(dir_.file("shots"));
    auto save = [&](QWidget* w, const std::string& name) { hosttest::SaveShot(folder, w, name); };
    const char* names[] = {"rigbench-system", "rigbench-component", "rigbench-plate",
                           "rigbench-banner", "rigbench-preferences"};
    for (int i = 0; i < dlg->Tabs()->count(); ++i) {
        dlg->Tabs()->setCurrentIndex(i);
        save(dlg, names[i]);
    }
    dlg->Tabs()->setCurrentIndex(0);
    CComponentTestsPage* page = Page("System Tests");
    page->Timer().SetTickMS(20);
    page->RunButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    save(dlg, "rigbench-system-after-run");
    page->OpenStatistics();
    save(page->Statistics(), "rigbench-statistics");
    Script("error 2002 the board is gone\n");
    page->RunButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    CErrorReport report(page->StatusLabel()->text().toStdString(), page->StatusDetail(), dlg);
    report.SetStackShown(true);
    report.show();
    save(&report, "rigbench-error-report");
}

TEST_F(HostUi, PlateApplyPassesMetresAndHundredths) {
    CRigbenchDlg* dlg = Start();
    auto* plate = dynamic_cast<CPlateParamsPage*>(dlg->FindPage("Plate Parameters"));
    ASSERT_TRUE(plate);
    ASSERT_EQ(plate->PlateList()->count(), 2);
    plate->PlateList()->setCurrentIndex(1);
    // An engineer's fields are the overrides, whichever plate is chosen.
    plate->m_pHeight->SetValueMM(1030);
    plate->m_pNegative->setChecked(true);
    plate->m_pThickness->setValue(0.3);
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
    EXPECT_TRUE(plate->OnApply());
    CPlateParams* params = nullptr;
    ASSERT_EQ(app_->GetPlateParams(&params), KxErrors::e_NoError);
    const COverrides o = params->GetOverrides();
    EXPECT_DOUBLE_EQ(o.m_Height, 1.03);
    EXPECT_DOUBLE_EQ(o.m_Thickness, 30);
    EXPECT_EQ(o.m_bOverride, 1);
    EXPECT_TRUE(Logged("*pPlateParams = {"));
    EXPECT_TRUE(Logged("       PlateName = Beta"));
}

TEST_F(HostUi, TheBenchWarningCanStopTheRun) {
    AddPage("Component Tests");
    Start();
    CComponentTestsPage* page = Page("Component Tests");
    ASSERT_TRUE(page);
    page->Timer().SetTickMS(20);
    {
        CKxPrefs prefs = Prefs("Preferences");
        prefs.SaveUsrParam("DisableWarnings", 0, 0);
    }
    page->BenchButton()->click();
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
    QString shown;
    {
        platetest::ModalAnswer cancel([&](QWidget* box) {
            shown = qobject_cast<QMessageBox*>(box)->text();
            qobject_cast<QMessageBox*>(box)->button(QMessageBox::Cancel)->click();
        });
        page->RunButton()->click();
        EXPECT_TRUE(cancel.seen());
    }
    EXPECT_TRUE(shown.contains("All safety interlocks will be overridden, you will NOT be prompted "
                               "for any safety overrides."));
    EXPECT_FALSE(page->State().Busy());
    EXPECT_TRUE(Logged("CComponentTestsPage::OnPressStartTest(): User cancelled Bench test of: "
                       "Good Page"));
    // "DisableWarnings" runs it without asking.
    {
        CKxPrefs prefs = Prefs("Preferences");
        prefs.SaveUsrParam("DisableWarnings", 1, 0);
    }
    page->RunButton()->click();
    EXPECT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    EXPECT_EQ(page->StatusLabel()->text(), "Test completed OK");
    EXPECT_TRUE(Logged("skipped due to Preference setting"));
}

TEST_F(HostUi, ProgramsAlongsideAreClosedOnlyWhenTheOperatorSaysYes) {
    const char* kConsole = "OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}";
    std::unique_ptr<plat::Presence> holder;
    std::atomic<int> closes{0};
    holder = plat::Presence::announce(kConsole, "console", [&](plat::PresenceRequest r) {
        if (r == plat::PresenceRequest::Close) ++closes;
    });
    ASSERT_TRUE(holder);
    // "No": the console stays.
    {
        std::lock_guard<std::mutex> g(Capture().lock);
        Capture().answers = {plat::kIdNo};
    }
    Start();
    EXPECT_TRUE(Boxed("Do you wish to shutdown Ostrel now?"));
    EXPECT_EQ(closes.load(), 0);
    EXPECT_TRUE(plat::presence_held(kConsole));
    app_.reset();
    // "Yes": the console is asked to close (it goes when asked).
    CKxAppUtils::SetCloseTimeoutMS(10000);
    std::thread closer([&] {
        for (int i = 0; i < 1000 && closes.load() == 0; ++i)
            plat::sleep_ms(10);
        holder.reset();
    });
    {
        std::lock_guard<std::mutex> g(Capture().lock);
        Capture().answers = {plat::kIdYes};
    }
    Start();
    closer.join();
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(plat::presence_held(kConsole));
    EXPECT_TRUE(app_->GetMainWindow());
}

TEST_F(HostUi, FirstLoadOffersOlderVersionsAndCopiesOne) {
    app_ = std::make_unique<CRigbenchApp>();
    const std::string product = app_->GetProgramName();
    const std::string current = static_cast<const char*>(app_->GetVersion());
    {
        CKxPrefs old(product.c_str(), "3.9", "Preferences");
        old.SaveUsrParam("Display Units", 0x100000ul, 0);
        CKxPrefs now(product.c_str(), current.c_str(), "Preferences");
        now.SaveUsrParam("First Load", 1ul, 0);
    }
    CFirstLoad first(*app_);
    ASSERT_EQ(first.List()->count(), 1);
    EXPECT_EQ(first.List()->item(0)->text(), "3.9");
    first.List()->setCurrentRow(0);
    platetest::ModalAnswer ok(
        [&](QWidget*) { emit first.List()->itemDoubleClicked(first.List()->item(0)); });
    EXPECT_EQ(first.exec(), QDialog::Accepted);
    EXPECT_EQ(Prefs("Preferences").LoadUsrParam("Display Units", 0ul, 0), 0x100000ul);
}

TEST_F(HostUi, ProgramKeepsOneInstanceAndClosesWhenTheImagerAsks) {
    const std::string program = std::string(std::getenv("PLATE_BIN_DIR")) + "/rigbench";
    // The program carries the build's version: its settings' key and its
    // title. No first-load question under it.
    KxCString version;
    ASSERT_EQ(CKxAppUtils::GetFileVersionString(program.c_str(), version, true, false),
              KxErrors::e_NoError);
    EXPECT_EQ(std::string(static_cast<const char*>(version)), "v" PLATE_SUITE_VERSION);
    CKxPrefs("rigbench", version, "Preferences").SaveUsrParam("First Load", 0ul, 0);
    HKEY key = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, RigbenchHost::kSuiteKey, 1, &key), 0);
    KxRegistryC::SaveKeyData(key, "ProductVersion", "4.2");
    KxRegistryC::SaveKeyData(key, "SPVersion", "1");
    KxRegistryC::CloseKey(key, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The log is in "Logs" beside the program; a new log file gets a header.
    const fs::path logs = fs::path(program).parent_path() / "Logs";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec))
        if (e.path().filename().string().rfind("rigbench_", 0) == 0) fs::remove(e.path(), ec);
    auto first = plat::start_process({program});
    ASSERT_TRUE(first);
    EXPECT_TRUE(platetest::WaitFor([] { return plat::presence_held(RigbenchHost::kInstanceClass); },
                                   60000));
    auto second = plat::start_process({program});
    ASSERT_TRUE(second);
    EXPECT_EQ(plat::wait(*second, 60000), plat::kWaitObject0);
    EXPECT_EQ(second->exit_code(), 0u);
    EXPECT_TRUE(first->running());
    // The plate imager asks the host's main window class to close.
    ASSERT_TRUE(plat::presence_request(RigbenchHost::kInstanceClass, plat::PresenceRequest::Close));
    EXPECT_EQ(plat::wait(*first, 60000), plat::kWaitObject0);
    // Closed as asked: a normal end.
    EXPECT_EQ(first->exit_code(), 0u);
    EXPECT_FALSE(plat::presence_held(RigbenchHost::kInstanceClass));
    // The weekday log beside the program, its header naming the version.
    std::string log;
    for (const auto& e : fs::directory_iterator(logs)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("rigbench_", 0) == 0 &&
            name.size() == std::string("rigbench_TUE.log").size())
            log = e.path().string();
    }
    ASSERT_FALSE(log.empty());
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Software Version:4.2 SP 1"), std::string::npos);
    EXPECT_NE(text.find("another start brings the first instance forward"), std::string::npos);
}

// The main window's Next and Previous step the page's test selector, and
// say which way it can go on.
TEST_F(HostUi, NextAndPreviousStepTheTestSelector) {
    AddPage("Component Tests");
    AddPage("Component Tests", "notagpage.so");
    CRigbenchDlg* dlg = StartQuietly();
    CComponentTestsPage* page = Page("Component Tests");
    ASSERT_TRUE(page);
    dlg->Tabs()->setCurrentWidget(page);
    ASSERT_EQ(page->Selector()->count(), 2);
    page->Selector()->setCurrentIndex(0);
    QApplication::processEvents();
    const QString first = page->Selector()->itemText(0), second = page->Selector()->itemText(1);
    dlg->m_pNext->setEnabled(true);
    dlg->m_pNext->click();
    QApplication::processEvents();
    EXPECT_EQ(page->Selector()->currentIndex(), 1);
    EXPECT_EQ(QString(page->ActiveTest()->GetCaption()), second);
    EXPECT_FALSE(dlg->m_pNext->isEnabled());
    EXPECT_TRUE(dlg->m_pPrevious->isEnabled());
    dlg->m_pPrevious->click();
    QApplication::processEvents();
    EXPECT_EQ(page->Selector()->currentIndex(), 0);
    EXPECT_EQ(QString(page->ActiveTest()->GetCaption()), first);
    EXPECT_TRUE(dlg->m_pNext->isEnabled());
    EXPECT_FALSE(dlg->m_pPrevious->isEnabled());

    // A failed run's status stays when the operator chooses another test.
    const int good = page->Selector()->findText("Good Page");
    page->Selector()->setCurrentIndex(good);
    QApplication::processEvents();
    Script("error 2011 broken\n");
    page->RunButton()->click();
    ASSERT_TRUE(platetest::WaitFor([&] { return Idle(page); }, 60000));
    ASSERT_FALSE(page->StatusLabel()->text().isEmpty());
    (good == 0 ? dlg->m_pNext : dlg->m_pPrevious)->click();
    QApplication::processEvents();
    EXPECT_NE(page->Selector()->currentIndex(), good);
    EXPECT_FALSE(page->StatusLabel()->text().isEmpty());
}

// The statistics window's Cancel Test cancels the test it times, and only
// when that test is the page's active one.
TEST_F(HostUi, TheStatisticsWindowCancelsOnlyTheTestItTimes) {
    AddPage("Component Tests");
    AddPage("Component Tests", "notagpage.so");
    CRigbenchDlg* dlg = StartQuietly();
    CComponentTestsPage* page = Page("Component Tests");
    ASSERT_TRUE(page);
    dlg->Tabs()->setCurrentWidget(page);
    const int good = page->Selector()->findText("Good Page");
    ASSERT_GE(good, 0);
    page->Selector()->setCurrentIndex(good);
    QApplication::processEvents();
    Script("wait\n");
    page->RunButton()->click();
    ASSERT_TRUE(platetest::WaitFor([&] { return page->Timer().Snapshot().running; }, 60000));
    page->OpenStatistics();
    ASSERT_TRUE(page->Statistics());
    // Another test shown: the window's cancel is refused with a warning.
    page->Selector()->setCurrentIndex(good == 0 ? 1 : 0);
    QApplication::processEvents();
    page->Statistics()->CancelButton()->click();
    EXPECT_TRUE(Logged(" WARNING: CComponentTestsPage::LoadDLLTests(): Attempt to cancel Good Page "
                       "when currently active test isNo Tag Page"));
    EXPECT_TRUE(page->Timer().Snapshot().running);
    EXPECT_NE(page->StatusLabel()->text(), "Cancelling Test, please wait...");
    // The timed test shown again: the window cancels it.
    page->Selector()->setCurrentIndex(good);
    QApplication::processEvents();
    page->Statistics()->CancelButton()->click();
    // The canceller reports once the thread's stop has seen it end, which
    // can be after the thread's own end has made the page idle.
    EXPECT_TRUE(platetest::WaitFor(
        [&] { return Idle(page) && page->StatusLabel()->text() == "Test was cancelled"; }, 60000))
        << page->StatusLabel()->text().toStdString();
    EXPECT_EQ(page->LastResult(), 2050);
}
