// The disk profile pages as the host drives them: loaded from "System
// Tests" with the tag check, placed in a card sheet, run on their test
// thread, the tree's menu, the run's operations, the report's file, print
// and mail, and the settings page.
#include <gtest/gtest.h>

#include <QPrinter>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DiskPage.h"
#include "KxAppUtils.h"
#include "KxErrorC.h"
#include "KxPrefs.h"
#include "KxRegistry.h"
#include "fixture_query.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "reportkit/ReportText.h"
#include "reportkit/ReportTreeView.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

using namespace diskpage;
using namespace diskpage_test;
using KxErrors::KxErrorT;
using reportkit::CReportItem;
namespace fs = std::filesystem;

namespace {

class Collector : public CTestMessageTarget {
public:
    void OnTestMessage(const CTestMessage& m) override { got.push_back(m); }
    bool Has(uint32_t code) const {
        return std::any_of(got.begin(), got.end(), [&](const auto& m) { return m.m_Code == code; });
    }
    std::vector<CTestMessage> got;
};

std::string ProgramFolder() {
    KxCString folder;
    EXPECT_EQ(CKxAppUtils::GetModulePath(folder, true), KxErrors::e_NoError);
    return static_cast<const char*>(folder);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Page : public ::testing::Test {
protected:
    void SetUp() override {
        drives_.Make("pages");
        KxErrorC::ClearStack();
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string&, unsigned) {
                boxes_.push_back(text);
                return int(plat::kIdOk);
            });
        page_ = new CdiskpagePage(nullptr);
        ASSERT_TRUE(page_->PreCreate(&sheet_));
        const std::string tests = folder_ + "/System Tests";
        ASSERT_TRUE(page_->Initialise(nullptr, "diskpage.so", 1, 0, nullptr, nullptr, nullptr,
                                      nullptr, tests.c_str(), "English"));
        sheet_.Add(page_);
        ASSERT_TRUE(page_->IsCreated());
        page_->SetPostTarget(&collector_);
    }
    void TearDown() override {
        delete page_;
        CdiskpagePage::SetPrinterChooser({});
        CdiskpagePage::SetSaveChooser({});
        plat::set_message_box_handler({});
        KxErrorC::ClearStack();
        drives_.Remove();
    }
    CReportItem* Drive(int i) {
        return page_->GetTree().TopLevel()[static_cast<std::size_t>(i)].get();
    }
    // Starts a run as the host does and waits for its end.
    void Run() {
        collector_.got.clear();
        ASSERT_TRUE(page_->RunTest(nullptr));
        ASSERT_TRUE(
            platetest::WaitFor([&] { return collector_.Has(RigbenchMsg::kTestEnded); }, 60000));
    }

    FixtureDrives drives_;
    const std::string& folder_ = drives_.folder;
    const std::string& root0_ = drives_.root0;
    const std::string& root1_ = drives_.root1;
    FixtureQuery& query_ = drives_.query;
    CCardSheet sheet_;
    CdiskpagePage* page_ = nullptr;
    Collector collector_;
    std::vector<std::string> boxes_;
};

} // namespace

TEST(Plugin, LoadsFromSystemTestsWithItsTag) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string built = std::string(bin) + "/System Tests/diskpage.so";
    ASSERT_TRUE(fs::exists(built)) << built;
    auto table = RigbenchTables::SystemTestTable();
    ASSERT_TRUE(std::any_of(table.begin(), table.end(), [](const LIBRARY_CHECK_ST& row) {
        return row.fileName && std::string(row.fileName) == "diskpage.dll";
    }));
    const std::string sub = "diskpage-load/System Tests";
    fs::create_directories(ProgramFolder() + "/" + sub);
    fs::copy_file(built, ProgramFolder() + "/" + sub + "/diskpage.so",
                  fs::copy_options::overwrite_existing);
    TestDLLLoader loader(table.data(), int(table.size()));
    ASSERT_EQ(loader.LoadDLLTests(sub.c_str()), KxErrors::e_NoError);
    ASSERT_EQ(loader.GetCount(), 1);
    EXPECT_STREQ(loader.GetTest(0)->GetTestName(), "Disk Profile");
    EXPECT_EQ(loader.GetTest(0)->IsSystemTest(), 1);
    loader.UnloadAll();
    fs::remove_all(ProgramFolder() + "/diskpage-load");
}

TEST_F(Page, ShowsTheDrivesAndKeepsOutputsOffUntilARun) {
    EXPECT_EQ(sheet_.GetPageCount(), 2);
    EXPECT_EQ(sheet_.GetPage(0), page_->GetSettingsPage());
    ASSERT_EQ(page_->GetTree().TopLevel().size(), 2u);
    EXPECT_EQ(Drive(0)->GetText(), root0_ + "   (fixture0), FreeSpace = 500.00 Mb");
    EXPECT_EQ(page_->GetTreeView()->topLevelItemCount(), 2);
    auto* print = static_cast<QPushButton*>(page_->GetDlgItem(kIdPrint));
    EXPECT_FALSE(print->isEnabled());
    Run();
    EXPECT_TRUE(collector_.Has(RigbenchMsg::kTestCompleted));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Drive(i)->Children().size(), 2u) << i;
        EXPECT_EQ(Drive(i)->Children()[0]->GetText(), "Write Statistics");
        EXPECT_EQ(Drive(i)->Children()[1]->GetText(), "Read Statistics");
    }
    EXPECT_TRUE(page_->HasResults());
    page_->EnableButtons(1);
    EXPECT_TRUE(print->isEnabled());
    page_->EnableButtons(0);
    EXPECT_FALSE(print->isEnabled());
    EXPECT_FALSE(page_->GetTreeView()->isEnabled());
}

// A scratch file left by a disk test that ended early is written over by
// the next disk test of its drive, which passes, and is gone afterwards;
// the runs after it pass too.
TEST_F(Page, ALeftoverScratchFileIsWrittenOverAndDeleted) {
    const std::string scratch = root1_ + "/protest.txt";
    const struct { const char* leftover; } cases[] = {{"left over"}, {""}, {nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leftover ? c.leftover : "(no file)");
        if (c.leftover) platetest::WriteFile(scratch, c.leftover);
        Run();
        ASSERT_EQ(Drive(1)->Children().size(), 2u);
        EXPECT_EQ(Drive(1)->Children()[0]->GetText(), "Write Statistics");
        EXPECT_EQ(Drive(1)->Children()[1]->GetText(), "Read Statistics");
        EXPECT_FALSE(fs::exists(scratch));
    }
}

TEST_F(Page, MenusOfDrivesAndResults) {
    Run();
    EXPECT_EQ(page_->MenuFor(Drive(0)), (std::vector<UINT>{kCmdSetOptions, kCmdProfile,
                                                           kCmdPrintSelection, kCmdMailSelection}));
    EXPECT_EQ(page_->MenuFor(Drive(0)->GetFirstChild()),
              (std::vector<UINT>{kCmdPrintSelection, kCmdMailSelection}));
    EXPECT_TRUE(page_->MenuFor(nullptr).empty());
}

TEST_F(Page, ProfileFromTheMenuDoesOneDrive) {
    page_->SelectItem(Drive(1));
    page_->OnCommand(kCmdProfile);
    ASSERT_TRUE(platetest::WaitFor([&] { return collector_.Has(RigbenchMsg::kStartRequest); }));
    Run();
    EXPECT_TRUE(Drive(0)->Children().empty());
    EXPECT_EQ(Drive(1)->Children().size(), 2u);
    EXPECT_EQ(page_->GetSelectedItem(), nullptr);
    // The next run is of every drive again.
    Run();
    EXPECT_EQ(Drive(0)->Children().size(), 2u);
}

TEST_F(Page, AnUnknownOperationIs2006AndTheNextRunProfiles) {
    page_->SetOpcode(5);
    EXPECT_EQ(page_->DoRunTest(), KxErrors::e_BadCommandLineArguments);
    EXPECT_EQ(page_->GetOpcode(), 1);
    char* stack = KxErrorC::GetStack()->ToString(false, false);
    EXPECT_NE(std::string(stack ? stack : "").find("Invalid test opcode!!!!"), std::string::npos);
    delete[] stack;
    Run();
    EXPECT_EQ(Drive(0)->Children().size(), 2u);
}

TEST_F(Page, SavedUnderTheMachineNames) {
    const char* key = "SOFTWARE\\Corvane Designs\\Rigbench Tests";
    HKEY hk = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, key, 1, &hk), KxErrors::e_NoError);
    const std::string data = folder_ + "/appdata";
    fs::create_directories(data);
    ASSERT_EQ(KxRegistryC::SaveKeyData(hk, "DataDir", data.c_str()), KxErrors::e_NoError);
    (void)KxRegistryC::CloseKey(hk, 1);
    CRigbenchParams host(key, "DataDir");
    CMachineParams* machine = nullptr;
    ASSERT_EQ(host.GetMachineParams(&machine), KxErrors::e_NoError);
    machine->SetEngineName("Plate 8");
    machine->SetSystemName("Line 3");

    Run();
    std::string proposed;
    const std::string target = folder_ + "/report.txt";
    CdiskpagePage::SetSaveChooser([&](const std::string& p) {
        proposed = p;
        return target;
    });
    EXPECT_EQ(page_->DoSave(), KxErrors::e_NoError);
    EXPECT_EQ(fs::path(proposed).parent_path().string(), data);
    const std::string name = fs::path(proposed).filename().string();
    EXPECT_EQ(name.rfind("Plate 8_", 0), 0u) << name;
    EXPECT_NE(name.find(" Disk Profile_"), std::string::npos) << name;
    const std::string text = Slurp(target);
    EXPECT_EQ(text.rfind("Disk Profile Report  for  Plate 8  on  Line 3\n\n+-+- " + root0_, 0), 0u)
        << text;
    EXPECT_EQ(text.substr(text.find("\n\n") + 2), reportkit::TreeText(page_->GetTree()));

    // The titles carry the names.
    EXPECT_EQ(page_->LongTitle(), "Disk Profile Report  for  Plate 8  on  Line 3");
    EXPECT_EQ(page_->SelectionTitle(), "Disk Profile Report for Plate 8 on Line 3");
    EXPECT_EQ(page_->SelectionPrintTitle(), " for Line 3");

    // A file that cannot be written: the box, nothing else.
    CdiskpagePage::SetSaveChooser([&](const std::string&) { return folder_ + "/no/such/r.txt"; });
    EXPECT_EQ(page_->DoSave(), KxErrors::e_NoError);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], "Failed to open file: " + folder_ + "/no/such/r.txt");
}

TEST_F(Page, TitlesWithoutAHost) {
    EXPECT_EQ(page_->LongTitle(), "Disk Profile Report  for  Unknown Engine, Unknown system");
    EXPECT_EQ(page_->PrintTitle(), "Disk Profile Report  for  Unknown");
    EXPECT_EQ(page_->SelectionTitle(), "Disk Profile Report for Unknown Engine, Unknown system");
    EXPECT_EQ(page_->SelectionPrintTitle(), " for Unknown");
    EXPECT_EQ(page_->ProposedSavePath(), "");
}

TEST_F(Page, PrintsTheTreeAndASelection) {
    Run();
    const std::string pdf = folder_ + "/tree.pdf";
    CdiskpagePage::SetPrinterChooser([&](QPrinter& printer) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        return true;
    });
    EXPECT_EQ(page_->PrintReport(), KxErrors::e_NoError);
    const std::string txt = folder_ + "/tree.txt";
    ASSERT_EQ(std::system(("pdftotext -layout '" + pdf + "' '" + txt + "'").c_str()), 0);
    std::string text = Slurp(txt);
    EXPECT_NE(text.find("Disk Profile Report"), std::string::npos) << text;
    EXPECT_NE(text.find(root0_), std::string::npos) << text;
    EXPECT_NE(text.find(root1_), std::string::npos) << text;
    EXPECT_NE(text.find("Write Statistics"), std::string::npos) << text;

    fs::remove(pdf);
    page_->SelectItem(Drive(1));
    page_->OnCommand(kCmdPrintSelection);
    EXPECT_EQ(page_->GetSelectedItem(), nullptr);
    ASSERT_EQ(std::system(("pdftotext -layout '" + pdf + "' '" + txt + "'").c_str()), 0);
    text = Slurp(txt);
    EXPECT_EQ(text.find(root0_), std::string::npos) << text;
    EXPECT_NE(text.find(root1_), std::string::npos) << text;

    // A cancelled dialog prints nothing.
    fs::remove(pdf);
    CdiskpagePage::SetPrinterChooser([](QPrinter&) { return false; });
    EXPECT_EQ(page_->PrintReport(), KxErrors::e_NoError);
    EXPECT_FALSE(fs::exists(pdf));
}

TEST_F(Page, MailWithoutRecipientsShowsTheBox) {
    page_->SelectItem(Drive(0));
    page_->OnCommand(kCmdMailSelection);
    EXPECT_EQ(page_->MailReport(), KxErrors::e_NoError);
    EXPECT_EQ(boxes_, std::vector<std::string>(2, "No recipients defined. Please set them up on "
                                                  "the Preferences Panel."));
    EXPECT_EQ(page_->GetSelectedItem(), nullptr);
}

// The limit edit takes what is typed as an unsigned byte count: text that
// is no whole number is mended, and a number past 4294967295 is held there.
TEST_F(Page, TheLimitIsMendedAndClampedAtSet) {
    CProfileTest* settings = page_->GetSettingsPage();
    struct Case {
        const char* typed;
        uint32_t limit;
    } cases[] = {{"2097152", 2097152u},
                 {"99999999999", 4294967295u},
                 {"4294967295", 4294967295u},
                 {"0", 0u},
                 {"12abc", 12u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        page_->SelectItem(Drive(1));
        page_->OnCommand(kCmdSetOptions);
        settings->LimitEdit()->setText(c.typed);
        settings->OnSet();
        EXPECT_EQ(page_->GetProfiler().Record(1).LimitSize, c.limit);
        page_->SelectItem(Drive(1));
        page_->OnCommand(kCmdSetOptions);
        EXPECT_EQ(settings->LimitEdit()->text().toStdString(), std::to_string(c.limit));
        settings->OnCancel();
    }
}

TEST_F(Page, SettingsOfOneDrive) {
    CProfileTest* settings = page_->GetSettingsPage();
    // Before any drive's settings are loaded the card shows its controls
    // as made, with the scratch file's name.
    EXPECT_EQ(settings->NameDisplay()->text(), "protest.txt");
    EXPECT_FALSE(settings->DiskButton()->isChecked());
    EXPECT_FALSE(settings->FileButton()->isChecked());
    EXPECT_TRUE(settings->LimitEdit()->text().isEmpty());
    page_->SelectItem(Drive(1));
    page_->OnCommand(kCmdSetOptions);
    EXPECT_EQ(settings->GetCurrentIndex(), 1);
    EXPECT_EQ(sheet_.GetActivePage(), settings);
    EXPECT_EQ(settings->NameDisplay()->text(), "protest.txt");
    EXPECT_TRUE(settings->DiskButton()->isChecked());

    // File mode: read only, browse on; the name shown is the file test's.
    settings->OnFile();
    EXPECT_TRUE(settings->ReadBox()->isChecked());
    EXPECT_FALSE(settings->ReadBox()->isEnabled());
    EXPECT_FALSE(settings->WriteBox()->isEnabled());
    EXPECT_TRUE(settings->BrowseButton()->isEnabled());
    settings->NameDisplay()->setText(QString::fromStdString(root1_ + "/big.bin"));
    // Back to the disk: the shown name is kept as the file test's.
    settings->OnDisk();
    EXPECT_EQ(settings->GetWorkingRecord().FileName, root1_ + "/big.bin");
    EXPECT_EQ(settings->NameDisplay()->text(), "protest.txt");
    settings->OnDisk(); // again: the scratch name does not become the file's
    EXPECT_EQ(settings->GetWorkingRecord().FileName, root1_ + "/big.bin");
    // The file mode left Write off: in disk mode Read is then off and
    // disabled; Write on enables it, Write off again takes it off.
    EXPECT_FALSE(settings->WriteBox()->isChecked());
    EXPECT_TRUE(settings->WriteBox()->isEnabled());
    EXPECT_FALSE(settings->ReadBox()->isChecked());
    EXPECT_FALSE(settings->ReadBox()->isEnabled());
    settings->OnWrite();
    EXPECT_TRUE(settings->ReadBox()->isEnabled());
    settings->OnRead();
    EXPECT_TRUE(settings->ReadBox()->isChecked());
    settings->OnWrite();
    EXPECT_FALSE(settings->ReadBox()->isChecked());
    EXPECT_FALSE(settings->ReadBox()->isEnabled());
    settings->LimitEdit()->setText("2097152");
    settings->OnSet();
    EXPECT_EQ(settings->GetCurrentIndex(), -1);
    EXPECT_EQ(sheet_.GetActivePage(), page_);
    const DriveTestRecord& r = page_->GetProfiler().Record(1);
    EXPECT_FALSE(r.TestWrite);
    EXPECT_FALSE(r.TestRead);
    EXPECT_EQ(r.LimitSize, 2097152u);
    EXPECT_EQ(r.FileName, root1_ + "/big.bin");
    EXPECT_EQ(settings->GetPrefs()->LoadUsrParam((root1_ + "_TestWrite").c_str(), 1, 0), 0);

    // Loading a drive's settings leaves Read enabled or not as the last
    // handler left it (here: disabled by Write off), whatever the drive's
    // Write setting.
    page_->SelectItem(Drive(0));
    page_->OnCommand(kCmdSetOptions);
    EXPECT_TRUE(settings->WriteBox()->isChecked());
    EXPECT_TRUE(settings->ReadBox()->isChecked());
    EXPECT_FALSE(settings->ReadBox()->isEnabled());
    settings->OnCancel();

    // Cancel keeps the slot as it was.
    page_->SelectItem(Drive(1));
    page_->OnCommand(kCmdSetOptions);
    settings->OnWrite();
    settings->OnCancel();
    EXPECT_FALSE(page_->GetProfiler().Record(1).TestWrite);
}

// A folder set as a drive's test file, through its settings card: the run
// takes the folder as having no size of its own, asks nothing, and shows
// under that drive that the test is too small to be made; the other drive
// is profiled as usual and the folder is left as it was.
TEST_F(Page, AFolderAsTheTestFileIsShownAsTooSmallToTest) {
    const std::string folder = root1_ + "/a folder";
    fs::create_directories(folder);
    platetest::WriteFile(folder + "/inside.bin", std::string(4096, 'x'));
    CProfileTest* settings = page_->GetSettingsPage();
    page_->SelectItem(Drive(1));
    page_->OnCommand(kCmdSetOptions);
    ASSERT_EQ(settings->GetCurrentIndex(), 1);
    settings->FileButton()->click();
    ASSERT_TRUE(settings->FileButton()->isChecked());
    settings->NameDisplay()->setText(QString::fromStdString(folder));
    settings->OnSet();
    ASSERT_TRUE(page_->GetProfiler().Record(1).TestFile);
    ASSERT_EQ(page_->GetProfiler().Record(1).FileName, folder);

    Run();
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
    ASSERT_EQ(Drive(1)->Children().size(), 1u);
    const CReportItem* result = Drive(1)->Children()[0].get();
    EXPECT_EQ(
        result->GetText().rfind("Profiling results = { Buffer size of 0 bytes is too small. ", 0),
        0u)
        << result->GetText();
    EXPECT_NE(result->GetText().find("Test will not be performed. }"), std::string::npos)
        << result->GetText();
    EXPECT_EQ(result->GetColour(), reportkit::kRed);
    ASSERT_EQ(Drive(0)->Children().size(), 2u);
    EXPECT_EQ(Drive(0)->Children()[1]->GetText().rfind("Read Statistics", 0), 0u);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::file_size(folder + "/inside.bin"), 4096u);
}

// A page deleted while its run waits for the window thread (here for the
// box that a file of unknown size asks for) is deleted: the run gives the
// call up at the test's end instead of both threads waiting for each other.
TEST_F(Page, DeletingThePageWhileItsRunWaitsForTheWindowEnds) {
    const std::thread::id window = std::this_thread::get_id();
    struct AskingQuery : FixtureQuery {
        std::thread::id window;
        std::atomic<bool> asked{false};
        bool FreeSpace(const std::string& root, uint32_t& sector, uint64_t& freeBytes) override {
            if (std::this_thread::get_id() != window) asked = true;
            return FixtureQuery::FreeSpace(root, sector, freeBytes);
        }
    } asking;
    asking.window = window;
    asking.drives = query_.drives;
    diskpage::SetDiskQuery(&asking);
    DriveTestRecord& r = page_->GetProfiler().Record(0);
    r.TestFile = true;
    r.TestRead = true;
    r.TestWrite = false;
    r.FileName = root0_ + "/no such file.bin";
    // Were the two threads to wait for each other, this says so and ends
    // the program: the deletion would wait for the test's stop time-out (a
    // minute) and then leave the run going on a deleted page. Given up, the
    // call lets the run end a few seconds after the stop.
    std::atomic<bool> deleted{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 4000 && !deleted.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!deleted.load()) {
            std::fprintf(stderr, "the page's deletion waits for its run for ever\n");
            std::_Exit(1);
        }
    });
    ASSERT_TRUE(page_->RunTest(nullptr));
    // The window thread takes no events from here on: the run's call to it
    // stays pending as the page is deleted.
    for (int i = 0; i < 12000 && !asking.asked.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(asking.asked.load());
    delete page_;
    page_ = nullptr;
    deleted = true;
    watchdog.join();
    diskpage::SetDiskQuery(&query_);
}

TEST_F(Page, ScreenshotOfTheTwoPages) {
    const char* target = std::getenv("DISKPAGE_SCREENSHOTS");
    const std::string out = target && *target ? target : folder_;
    fs::create_directories(out);
    platetest::WriteFile(root1_ + "/protest.txt", "kept");
    Run();
    page_->EnableButtons(1);
    sheet_.resize(560, 380);
    sheet_.show();
    sheet_.SetActivePage(sheet_.GetPageIndex(page_));
    page_->GetTreeView()->expandAll();
    QApplication::processEvents();
    const QPixmap main = page_->grab();
    ASSERT_TRUE(main.save(QString::fromStdString(out + "/diskpage-main.png"), "PNG"));
    page_->SelectItem(Drive(0));
    page_->OnCommand(kCmdSetOptions);
    QApplication::processEvents();
    const QPixmap settings = page_->GetSettingsPage()->grab();
    ASSERT_TRUE(settings.save(QString::fromStdString(out + "/diskpage-settings.png"), "PNG"));
    EXPECT_GT(fs::file_size(out + "/diskpage-main.png"), 1000u);
}
