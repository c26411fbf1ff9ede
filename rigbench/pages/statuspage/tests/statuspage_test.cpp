// statuspage.so loaded by the host's loader from "System Tests" and run
// against the simulated controller board (fast clock, calibrated EEPROM);
// the board's knobs make its faults, the registry and the statistics file
// witness that a scan writes nothing, the sendmail stand-in receives the
// mail and pdftotext reads the printed report.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QPrinter>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../../../../engine/usb/tests/sim_board.h"
#include "../../screwpage/tests/page_harness.h"
#include "BrakkaUsb.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxRegistry.h"
#include "StatusReport.h"
#include "StatusScan.h"
#include "mime_reader.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "reportkit/ReportOutput.h"
#include "reportkit/ReportText.h"
#include "reportkit/ReportTreeView.h"

using namespace KxErrors;
using namespace RigbenchMsg;
using reportkit::CReportItem;
using reportkit::CReportTree;
namespace fs = std::filesystem;

namespace {

enum : UINT { kTree = 2000, kFullDetails = 2001, kMail = 2002, kSave = 2005 };

using pagetest::WasLogged;

void Outline(const CReportItem* item, int depth, std::string& out) {
    out += std::string(2 * depth, ' ') + item->GetText() + "\n";
    for (const auto& child : item->Children())
        Outline(child.get(), depth + 1, out);
}

const CReportItem* Find(const CReportItem* item, const std::string& prefix) {
    if (item->GetText().rfind(prefix, 0) == 0) return item;
    for (const auto& child : item->Children())
        if (const CReportItem* found = Find(child.get(), prefix)) return found;
    return nullptr;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Every file below the folder with its contents.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return files;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file()) files[e.path().string()] = Slurp(e.path().string());
    return files;
}

class StatusPage : public ::testing::Test {
protected:
    void SetUp() override {
        KxErrorC::ClearStack();
        pagetest::ClearLogged();
        // The engine's statistics folder, named in the machine registry.
        setenv("PLATE_REGISTRY_DIR", (m_Dir.path() + "/registry").c_str(), 1);
        HKEY key = nullptr;
        ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE,
                                       "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations", 1, &key),
                  e_NoError);
        ASSERT_EQ(KxRegistryC::SaveKeyData(key, "EngineStatsDir", (m_Dir.path() + "/data").c_str()),
                  e_NoError);
        (void)KxRegistryC::CloseKey(key, 1);
        fs::create_directories(m_Dir.path() + "/data/stats");
        m_pHost = std::make_unique<CRigbenchParams>();
    }
    void TearDown() override {
        m_pHost.reset();
        unsetenv("PLATE_REGISTRY_DIR");
    }

    std::unique_ptr<pagetest::LoadedPage> Load() {
        auto page = std::make_unique<pagetest::LoadedPage>("System Tests", "statuspage.so", true);
        EXPECT_EQ(page->LoadResult(), e_NoError);
        return page;
    }
    static CReportTree& Tree(pagetest::LoadedPage& page) {
        return *static_cast<reportkit::CReportTreeView*>(page.Item(kTree))->GetModel();
    }
    static std::string Outline(pagetest::LoadedPage& page) {
        CReportTree& tree = Tree(page);
        const auto hold = tree.Lock();
        std::string out;
        for (const auto& top : tree.TopLevel())
            ::Outline(top.get(), 0, out);
        return out;
    }
    static const CReportItem* Item(pagetest::LoadedPage& page, const std::string& prefix) {
        CReportTree& tree = Tree(page);
        for (const auto& top : tree.TopLevel())
            if (const CReportItem* found = Find(top.get(), prefix)) return found;
        return nullptr;
    }
    static void SetFull(pagetest::LoadedPage& page, bool full) {
        static_cast<QCheckBox*>(page.Item(kFullDetails))->setChecked(full);
    }

    KxLogStreamC m_Hooks{&pagetest::WriteHook, nullptr, nullptr, &pagetest::LevelHook};
    platetest::TempDir m_Dir{"statuspage"};
    std::unique_ptr<CRigbenchParams> m_pHost;
};

TEST_F(StatusPage, TheTreeShowsTheHostTheBoardsAndTheSoftware) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    // Beside the host: a folder that is not listed.
    KxCString here;
    ASSERT_EQ(CKxAppUtils::GetModulePath(here, true), e_NoError);
    fs::create_directories(std::string(static_cast<const char*>(here)) + "/Logs");
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    EXPECT_EQ(page->Test()->IsSystemTest(), 1);
    EXPECT_EQ(Outline(*page), "Press Run Test to obtain statuspage Report.\n");
    EXPECT_FALSE(page->Item(kMail)->isEnabled());

    ASSERT_TRUE(page->Run());
    EXPECT_TRUE(page->messages.Has(kStatus, 7));
    const std::string parallel = Outline(*page);
    EXPECT_TRUE(WasLogged("Devices are being tested In Parallel")) << parallel;
    const CReportTree& tree = Tree(*page);
    ASSERT_EQ(tree.TopLevel().size(), 1u);
    const CReportItem* root = tree.GetRootItem();
    // The scan ends with its root selected.
    auto* view = static_cast<reportkit::CReportTreeView*>(page->Item(kTree));
    EXPECT_TRUE(platetest::WaitFor([&] { return view->ModelItem(view->currentItem()) == root; }));
    KxCString version;
    KxCString path;
    ASSERT_EQ(CKxAppUtils::GetModulePath(path, false), e_NoError);
    ASSERT_EQ(CKxAppUtils::GetFileVersionString(path, version, true, true), e_NoError);
    EXPECT_EQ(root->GetText(), static_cast<const char*>(version));
    const CReportItem* hardware = root->GetFirstChild();
    ASSERT_NE(hardware, nullptr);
    EXPECT_EQ(hardware->GetText(), "Hardware");
    const CReportItem* transport = hardware->GetFirstChild();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->GetImage(), statuspage::kImgTransport);
    ASSERT_NE(transport->GetFirstChild(), nullptr);
    EXPECT_EQ(transport->GetFirstChild()->GetText().rfind("v2.01, ", 0), 0u) << parallel;
    const CReportItem* motor = Find(transport, "Motor Board");
    ASSERT_NE(motor, nullptr) << parallel;
    ASSERT_NE(motor->GetFirstChild(), nullptr);
    EXPECT_EQ(motor->GetFirstChild()->GetText(), "Ball Screw  No Error: 0");
    EXPECT_EQ(motor->GetFirstChild()->GetImage(), statuspage::kImgDeviceOk);
    EXPECT_NE(Find(transport, "USB Board"), nullptr) << parallel;
    EXPECT_NE(Find(transport, "Spinner Board"), nullptr) << parallel;
    for (const char* device : {"Shutter ", "Laser ", "Spinner "})
        EXPECT_NE(Find(transport, device), nullptr) << device << "\n" << parallel;
    EXPECT_EQ(Find(transport, "Eeprom"), nullptr);
    EXPECT_EQ(Find(transport, "EngineStatistics"), nullptr);

    const CReportItem* software = hardware->GetNextSibling();
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(software->GetText(), "Software");
    const CReportItem* tests = Find(software, "System Tests");
    ASSERT_NE(tests, nullptr) << parallel;
    ASSERT_NE(tests->GetFirstChild(), nullptr);
    EXPECT_EQ(tests->GetFirstChild()->GetText().rfind("statuspage.so ", 0), 0u);
    // A page carries the suite's version, as the host does.
    EXPECT_EQ(tests->GetFirstChild()->GetText().rfind("statuspage.so v" PLATE_SUITE_VERSION, 0), 0u)
        << tests->GetFirstChild()->GetText();
    EXPECT_EQ(Find(software, "Logs"), nullptr);
    EXPECT_TRUE(page->Item(kMail)->isEnabled());

    // Sequentially: the same tree.
    ASSERT_EQ(page->Test()->GetPrefs()->SaveUsrParam("Test Devices Sequentially", 1, 0), e_NoError);
    ASSERT_TRUE(page->Run());
    EXPECT_TRUE(WasLogged("Devices are being tested Sequentially"));
    EXPECT_EQ(Outline(*page), parallel);
}

// Brings the board's laser up at a power, operating, as a plate run leaves
// it: its command page is written as the engine writes a power.
bool LaserOperating(SimBoard& board) {
    if (!board.Knob("laser_warmup_ms", "0")) return false;
    BrakkaUsbC usb;
    if (usb.Attach(0, false, true)) return false;
    for (int i = 0; i < 500 && usb.BrakkaIsReady(); ++i)
        plat::sleep_ms(10);
    BrakkaUsbStuff::LaserCommandAndStatusPageT command{};
    command.b[2] = 0x01; // power 0x18f of 0x3ff
    command.b[3] = 0x8f;
    const bool written = !usb.BrakkaIsReady() && !usb.SetLaserCommandAndStatusPage(command);
    usb.Detach();
    return written && platetest::WaitFor([&] { return board.Get("laser.state") == "operating"; });
}

// The saved report tells a device at fault from a working one in words: each
// device's line carries its status as text, so an operating laser over
// temperature reads as that fault, not as the power it was asked for, and a
// working ball screw as "No Error". A status that was read, a fault's too,
// keeps the read-device picture.
TEST_F(StatusPage, TheSavedReportNamesAFaultInWords) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    ASSERT_TRUE(LaserOperating(board));
    ASSERT_TRUE(board.Knob("laser_over_temperature", "1"));
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    ASSERT_TRUE(page->Run());
    const CReportItem* hot = Item(*page, "Laser ");
    ASSERT_NE(hot, nullptr) << Outline(*page);
    EXPECT_NE(hot->GetText().find("Error: e_Laser_OverTemperature: 21785"), std::string::npos)
        << Outline(*page);
    EXPECT_EQ(hot->GetImage(), statuspage::kImgDeviceOk);
    EXPECT_EQ(hot->GetColour(), reportkit::kDefaultColour);
    const std::string saved = m_Dir.path() + "/report.txt";
    QObject guard; // drops the answering timer once the test ends
    QTimer::singleShot(0, &guard, [&] {
        ASSERT_TRUE(platetest::WaitFor([] {
            return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr;
        }));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(saved));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    auto* save = qobject_cast<QPushButton*>(page->Item(kSave));
    ASSERT_NE(save, nullptr);
    save->click();
    std::ifstream in(saved);
    ASSERT_TRUE(in.good()) << saved;
    std::string laser, screw, all;
    for (std::string line; std::getline(in, line);) {
        all += line + "\n";
        if (line.find("-- Laser ") != std::string::npos) laser = line;
        if (line.find("-- Ball Screw ") != std::string::npos) screw = line;
    }
    EXPECT_NE(laser.find("Error: e_Laser_OverTemperature: 21785"), std::string::npos) << all;
    EXPECT_EQ(laser.find("e_Laser_GoodPower"), std::string::npos) << all;
    EXPECT_NE(screw.find("No Error: 0"), std::string::npos) << all;
}

// The laser's silence reaches the scan as the transport's own time-out,
// which is none of the devices' time-out codes: the line shows its text, as
// it shows any other status, with the picture of a device that answered.
TEST_F(StatusPage, ASilentLaserShowsTheTransportsTimeOut) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    // The laser's page falls silent as its thread is about to ask for its
    // status (the thread logs first).
    pagetest::OnLogged([&board](const std::string& line) {
        if (line.find("Fetching Status for: Laser") != std::string::npos)
            (void)board.Knob("silent_page", "37");
    });
    ASSERT_TRUE(page->Run(120000));
    pagetest::OnLogged(nullptr);
    const std::string outline = Outline(*page);
    const CReportItem* laser = Item(*page, "Laser ");
    ASSERT_NE(laser, nullptr) << outline;
    EXPECT_EQ(laser->GetText(), "Laser  The semaphore timeout period has expired.") << outline;
    EXPECT_EQ(laser->GetImage(), statuspage::kImgDeviceOk);
}

TEST_F(StatusPage, FullDetailsShowTheCalibrationAndWriteNothing) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    SetFull(*page, true);
    const auto registryBefore = Snapshot(m_Dir.path() + "/registry");
    const auto dataBefore = Snapshot(m_Dir.path() + "/data");
    ASSERT_TRUE(page->Run());
    ASSERT_TRUE(page->Run());
    const std::string outline = Outline(*page);
    const CReportItem* shutter = Item(*page, "Shutter ");
    ASSERT_NE(shutter, nullptr) << outline;
    const CReportItem* eeprom = shutter->GetFirstChild();
    ASSERT_NE(eeprom, nullptr) << outline;
    EXPECT_EQ(eeprom->GetText(), "Eeprom");
    EXPECT_TRUE(eeprom->HasChildren()) << outline;
    // Only the shutter keeps one.
    int eepromItems = 0;
    for (std::size_t at = outline.find("Eeprom\n"); at != std::string::npos;
         at = outline.find("Eeprom\n", at + 1))
        ++eepromItems;
    EXPECT_EQ(eepromItems, 1) << outline;
    const CReportItem* stats = Item(*page, "EngineStatistics");
    ASSERT_NE(stats, nullptr) << outline;
    EXPECT_EQ(stats->GetParent(), Item(*page, "Hardware")->GetFirstChild());
    // Two scans counted nothing: the statistics and the registry are as
    // they were.
    EXPECT_EQ(Snapshot(m_Dir.path() + "/data"), dataBefore);
    EXPECT_EQ(Snapshot(m_Dir.path() + "/registry"), registryBefore);

    // An erased EEPROM: the calibration cannot be read.
    ASSERT_TRUE(board.Knob("eeprom_image", "1"));
    ASSERT_TRUE(page->Run());
    const std::string erased = Outline(*page);
    EXPECT_NE(erased.find("EngineCalibrationC - Failed to interpret EEprom data."),
              std::string::npos)
        << erased;

    // Unticked: neither item.
    SetFull(*page, false);
    ASSERT_TRUE(page->Run());
    EXPECT_EQ(Item(*page, "Eeprom"), nullptr);
    EXPECT_EQ(Item(*page, "EngineStatistics"), nullptr);
}

TEST_F(StatusPage, WithoutABoardOrWithABoardInUse) {
    {
        platetest::TempDir empty("noboard");
        setenv("PLATE_USB_DIR", empty.path().c_str(), 1);
        auto page = Load();
        ASSERT_NE(page->Test(), nullptr);
        ASSERT_TRUE(page->Run());
        const CReportItem* hardware = Item(*page, "Hardware");
        ASSERT_NE(hardware, nullptr);
        ASSERT_EQ(hardware->Children().size(), 1u) << Outline(*page);
        EXPECT_EQ(hardware->GetFirstChild()->GetText(), "No Hardware Controller found.");
        // The transport's picture, not a failed device's.
        EXPECT_EQ(hardware->GetFirstChild()->GetImage(), statuspage::kImgTransport);
        EXPECT_NE(hardware->GetFirstChild()->GetColour(), reportkit::kRed);
        // The tree says why; the scan itself completes.
        EXPECT_FALSE(page->messages.Has(RigbenchMsg::kError, 8));
        EXPECT_TRUE(page->messages.Has(RigbenchMsg::kTestCompleted, CTestRunLoop::kStrCompleted));
        EXPECT_NE(Item(*page, "Software"), nullptr);
    }
    SimBoard board({"eeprom_image=2", "held=1"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    ASSERT_TRUE(page->Run());
    const CReportItem* hardware = Item(*page, "Hardware");
    ASSERT_NE(hardware, nullptr);
    ASSERT_EQ(hardware->Children().size(), 1u) << Outline(*page);
    EXPECT_EQ(hardware->GetFirstChild()->GetText(),
              "The driver is being used by another process. Ensure Ostrel is not running or that "
              "you are not already using another copy of rigbench with this adapter.");
    EXPECT_EQ(hardware->GetFirstChild()->GetImage(), statuspage::kImgTransport);
    EXPECT_NE(hardware->GetFirstChild()->GetColour(), reportkit::kRed);
}

// The page closed as its scan starts: the run's calls to the window thread
// (its buttons, the full-details box) stay pending while the window thread
// stops the test. The run gives them up at the test's end, so the close
// ends instead of both threads waiting for each other.
TEST_F(StatusPage, ClosingThePageDuringAScanDoesNotFreeze) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    // Were the two threads to wait for each other, this says so and ends
    // the program instead of hanging.
    std::atomic<bool> closed{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 18000 && !closed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!closed.load()) {
            std::fprintf(stderr, "closing the page waits for its scan for ever\n");
            std::_Exit(1);
        }
    });
    CComponentStart start;
    ASSERT_TRUE(page->Test()->RunTest(&start));
    // The window thread takes no events from here on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The stop waits for the run's end (a stop that gives up at its time-out
    // leaves the run waiting on).
    EXPECT_EQ(page->Test()->StopTest(), e_NoError);
    EXPECT_TRUE(page->Test()->HasEnded());
    page.reset();
    closed = true;
    watchdog.join();
}

TEST_F(StatusPage, TheReportIsMailedAndPrinted) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    ASSERT_TRUE(page->Run());
    const std::string report = statuspage::ReportText(Tree(*page));

    // The mail: through the sendmail stand-in.
    const std::string outbox = m_Dir.path() + "/outbox";
    fs::create_directories(outbox);
    const std::string settings = m_Dir.path() + "/mail.ini";
    const char* bin = std::getenv("PLATE_BIN_DIR");
    std::ofstream(settings) << "[MAIL]\nProgram=" << (bin ? bin : ".") << "/sendmail\n";
    setenv("PLATE_MAIL_SETTINGS", settings.c_str(), 1);
    setenv("SENDMAIL_OUTBOX", outbox.c_str(), 1);
    std::vector<std::string> boxes;
    plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned) {
        boxes.push_back(text);
        return int(plat::kIdOk);
    });
    CMailParams* mail = nullptr;
    ASSERT_EQ(m_pHost->GetMailParams(&mail), e_NoError);
    mail->m_Recipients.clear();
    qobject_cast<QPushButton*>(page->Item(kMail))->click();
    EXPECT_EQ(boxes, std::vector<std::string>{"No recipients defined."});
    EXPECT_TRUE(fs::is_empty(outbox));

    mail->m_Recipients = "service@example.com";
    mail->m_bShowMail = 0;
    CMachineParams* machine = nullptr;
    ASSERT_EQ(m_pHost->GetMachineParams(&machine), e_NoError);
    ASSERT_EQ(machine->SetEngineName("Zt-7"), e_NoError);
    ASSERT_EQ(machine->SetSystemName("Bay 3"), e_NoError);
    qobject_cast<QPushButton*>(page->Item(kMail))->click();
    plat::set_message_box_handler({});
    std::vector<std::string> sent;
    for (const auto& e : fs::directory_iterator(outbox))
        if (e.path().extension() == ".eml") sent.push_back(Slurp(e.path().string()));
    ASSERT_EQ(sent.size(), 1u);
    const mime_test::Part message = mime_test::Parse(sent[0]);
    EXPECT_EQ(message.Header("Subject"), "statuspage Report for Zt-7 on Bay 3");
    const std::string body = message.parts.empty() ? message.Decoded() : message.parts[0].Decoded();
    EXPECT_EQ(body, "statuspage:\n\n" + report);

    // Printed as the page prints: read back from the PDF.
    const std::string pdf = m_Dir.path() + "/report.pdf";
    QPrinter printer(QPrinter::HighResolution);
    const statuspage::MachineNamesT names = statuspage::GetMachineNames();
    ASSERT_EQ(reportkit::PrintText(printer, report, "statuspage" + statuspage::TitleSuffix(names),
                                   pdf.c_str()),
              e_NoError);
    const std::string txt = m_Dir.path() + "/report.txt";
    ASSERT_EQ(std::system(("pdftotext -layout '" + pdf + "' '" + txt + "'").c_str()), 0);
    const std::string printed = Slurp(txt);
    EXPECT_NE(printed.find("Ball Screw No Error: 0"), std::string::npos) << printed;
    EXPECT_NE(printed.find("+-+- Hardware"), std::string::npos) << printed;
    unsetenv("PLATE_MAIL_SETTINGS");
    unsetenv("SENDMAIL_OUTBOX");
}

TEST_F(StatusPage, ScreenshotAfterAFullScan) {
    SimBoard board({"eeprom_image=2"});
    ASSERT_TRUE(board.Up() && board.Knob("speed", "20"));
    auto page = Load();
    ASSERT_NE(page->Test(), nullptr);
    SetFull(*page, true);
    ASSERT_TRUE(page->Run());
    page->Test()->EnableButtons(1);
    auto* view = static_cast<reportkit::CReportTreeView*>(page->Item(kTree));
    view->Refresh();
    const std::string path = pagetest::SaveScreenshot(page->Test(), "statuspage.png");
    EXPECT_GT(fs::file_size(path), 1000u);
}

} // namespace
