// The archive pages as the host drives them: loaded from "System Tests"
// with the tag check, the default archive folder, runs on the test thread
// with their information box and outcome, and the advanced page finding the
// folders from startup entries.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "ArchivePage.h"
#include "KxAppUtils.h"
#include "KxErrorC.h"
#include "KxPrefs.h"
#include "KxRegistry.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "rigbench/RigbenchParams.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"

using namespace archivepage;
using KxErrors::KxErrorT;
namespace fs = std::filesystem;

namespace {

// Stands in for the host: it keeps each message the page posts, in order, so that a test can wait
// for a code and afterwards check what was sent.
class Collector : public CTestMessageTarget {
public:
    void OnTestMessage(const CTestMessage& m) override { got.push_back(m); }
    // With a text the code and the text must belong to the same message; without one the code
    // alone decides.
    bool Has(uint32_t code, const char* text = nullptr) const {
        return std::any_of(got.begin(), got.end(), [&](const auto& m) {
            return m.m_Code == code && (!text || m.m_Text == text);
        });
    }
    // The run's failure: the page's string "Test Failed" (53) once, with no
    // text that the host would append to it.
    bool FailedOnce() const {
        // The count allows one such message and the second test wants one without text, so
        // together they describe the same single message.
        return std::count_if(got.begin(), got.end(),
                             [](const auto& m) {
                                 return m.m_Code == RigbenchMsg::kError &&
                                        RigbenchMsg::HighWord(m.m_wParam) == kStrTestFailed;
                             }) == 1 &&
               std::any_of(got.begin(), got.end(), [](const auto& m) {
                   return m.m_Code == RigbenchMsg::kError &&
                          RigbenchMsg::HighWord(m.m_wParam) == kStrTestFailed && !m.m_bHasText;
               });
    }
    std::vector<CTestMessage> got;
};

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
std::string ProgramFolder() {
    KxCString folder;
    EXPECT_EQ(CKxAppUtils::GetModulePath(folder, true), KxErrors::e_NoError);
    return static_cast<const char*>(folder);
}

// Writes the registry value from which a page derives its default archive folder, so it has to run
// before that page's Initialise. A failing ASSERT leaves only this helper, not the test that
// called it.
void SetEngineData(const std::string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE,
                                   "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations", 1, &key),
              KxErrors::e_NoError);
    ASSERT_EQ(KxRegistryC::SaveKeyData(key, "EngineStatsDir", folder.c_str()), KxErrors::e_NoError);
    (void)KxRegistryC::CloseKey(key, 1);
}

// Gives each test a temporary installation, a page in a sheet and a message box that answers by
// itself. The tests set answer_ before a run and read questions_ and titles_ after it.
class Page : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = platetest::MakeTempFolder("archivepage");
        engine_ = root_ + "/engine";
        spooler_ = root_ + "/spool";
        fs::create_directories(engine_);
        fs::create_directories(spooler_ + "/system");
        // One file for each of the two items that Choose can tick, enough for "*.icf" and "*.cfg"
        // to match.
        platetest::WriteFile(engine_ + "/plate.icf", "icf");
        platetest::WriteFile(spooler_ + "/queues.cfg", "queues");
        // Settings of each test in a registry of its own.
        ::setenv("PLATE_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
        // The engine's data folder is there; the archive folder is made in it.
        fs::create_directories(root_ + "/data");
        // Has to follow the change of PLATE_REGISTRY_DIR, so that the value goes into the test's
        // own registry, and come before Initialise below, which reads it.
        SetEngineData(root_ + "/data");
        ::setenv("PLATE_HOMES_ROOT", (root_ + "/homes").c_str(), 1);
        // The error stack is shared by the whole process, so entries of an earlier test would
        // otherwise be found by this one.
        KxErrorC::ClearStack();
        // Answers in place of a real box, which would wait for a click. It reads answer_ at the
        // time of the question, so a test can change its mind between two runs.
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned) {
                questions_.push_back(text);
                titles_.push_back(title);
                return answer_;
            });
        page_ = new CarchivepagePage(nullptr);
        ASSERT_TRUE(page_->PreCreate(&sheet_));
        const std::string tests = root_ + "/System Tests";
        ASSERT_TRUE(page_->Initialise(nullptr, "archivepage.so", 1, 0, nullptr, nullptr, nullptr,
                                      nullptr, tests.c_str(), "English"));
        sheet_.Add(page_);
        page_->SetPostTarget(&collector_);
    }
    // The page goes first, while the sheet and the collector it posts to still exist. The handler
    // is then replaced because it holds a pointer to this fixture.
    void TearDown() override {
        delete page_;
        plat::set_message_box_handler({});
        ::unsetenv("PLATE_HOMES_ROOT");
        KxErrorC::ClearStack();
        fs::remove_all(root_);
    }
    // Ticks the items and names their folders on the advanced page, then
    // applies it (as Finished does).
    void Choose(bool engine, bool spooler) {
        CarchivepageAdvanced* adv = page_->GetAdvancedPage();
        static_cast<QCheckBox*>(adv->GetDlgItem(kIdEngineItem))->setChecked(engine);
        static_cast<QCheckBox*>(adv->GetDlgItem(kIdSpoolerItem))->setChecked(spooler);
        // Sets the folders directly, so no startup entry is needed. Both are named even when their
        // box is not ticked.
        adv->ShowFolder(kIdEngineFolder, engine_);
        adv->ShowFolder(kIdSpoolerFolder, spooler_);
        // The run works with the applied choice; without this the ticks would only be on screen.
        ASSERT_TRUE(adv->OnApply());
    }
    // Starts a run as the host does and waits for its end.
    void Run(int operation) {
        // The page must be on screen, as a hidden one writes no information and the tests read
        // that text.
        sheet_.show();
        ASSERT_TRUE(sheet_.SetSelection(page_->GetTitle()));
        ASSERT_TRUE(page_->isVisible());
        // Otherwise the end message of an earlier run would satisfy the wait below at once.
        collector_.got.clear();
        page_->SetOperation(operation);
        ASSERT_TRUE(page_->RunTest(nullptr));
        ASSERT_TRUE(
            platetest::WaitFor([&] { return collector_.Has(RigbenchMsg::kTestEnded); }, 60000));
        // Lets events still in the queue reach the widgets before the test reads the list and the
        // information box.
        QApplication::processEvents();
    }
    // Clicks a button of the page, as the engineer does.
    void Click(UINT id) {
        auto* button = static_cast<QPushButton*>(page_->GetDlgItem(id));
        // The id is printed on failure, since the line number here is the same for every button.
        ASSERT_NE(button, nullptr) << id;
        ASSERT_TRUE(button->isEnabled()) << id;
        button->click();
    }
    // Clicks an operation's button and, as the host does on the request it
    // gets from the page, starts the run.
    void StartFrom(UINT id) {
        // Cleared before the click, because the request may be posted while the click is still
        // being handled.
        collector_.got.clear();
        Click(id);
        ASSERT_TRUE(
            platetest::WaitFor([&] { return collector_.Has(RigbenchMsg::kStartRequest); }, 60000));
        // Only starts the run; the caller waits for its end.
        ASSERT_TRUE(page_->RunTest(nullptr));
    }
    // Returns the rows as shown. An empty archive folder still gives one row, the "No archives
    // present" line, so a size of 1 alone does not prove that there is an archive.
    std::vector<std::string> Listed() {
        auto* list = static_cast<QListWidget*>(page_->GetDlgItem(kIdList));
        std::vector<std::string> names;
        for (int i = 0; i < list->count(); ++i)
            names.push_back(list->item(i)->text().toStdString());
        return names;
    }

    std::string root_, engine_, spooler_;
    CCardSheet sheet_;
    CarchivepagePage* page_ = nullptr;
    Collector collector_;
    std::vector<std::string> questions_;
    std::vector<std::string> titles_;
    // Yes unless a test says otherwise, so a run that asks goes ahead.
    int answer_ = plat::kIdYes;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// Loads the built plug-in through the real loader and the real table. It fails, and is not
// skipped, when PLATE_BIN_DIR is not set or the library has not been built.
TEST(Plugin, LoadsFromSystemTestsWithItsTag) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string built = std::string(bin) + "/System Tests/archivepage.so";
    ASSERT_TRUE(fs::exists(built)) << built;
    // The table lists the library under its ".dll" name, although the file loaded here ends in
    // ".so".
    auto table = RigbenchTables::SystemTestTable();
    ASSERT_TRUE(std::any_of(table.begin(), table.end(), [](const LIBRARY_CHECK_ST& row) {
        return row.fileName && std::string(row.fileName) == "archivepage.dll";
    }));
    // A folder of its own below the program's folder, so that archivepage.so is the one library
    // the loader finds and the count below is exactly 1.
    const std::string sub = "archivepage-load/System Tests";
    fs::create_directories(ProgramFolder() + "/" + sub);
    fs::copy_file(built, ProgramFolder() + "/" + sub + "/archivepage.so",
                  fs::copy_options::overwrite_existing);
    TestDLLLoader loader(table.data(), int(table.size()));
    ASSERT_EQ(loader.LoadDLLTests(sub.c_str()), KxErrors::e_NoError);
    ASSERT_EQ(loader.GetCount(), 1);
    EXPECT_STREQ(loader.GetTest(0)->GetTestName(), "System Archive/Restore");
    EXPECT_EQ(loader.GetTest(0)->IsSystemTest(), 1);
    // Unloaded before the folder is removed, so the library is no longer in use when its file
    // goes.
    loader.UnloadAll();
    fs::remove_all(ProgramFolder() + "/archivepage-load");
}

TEST_F(Page, TheDefaultFolderComesFromTheEnginesDataFolder) {
    EXPECT_EQ(page_->GetArchiveFolder(), root_ + "/data/Engine Archive");
    // No archives there yet.
    EXPECT_EQ(Listed(), std::vector<std::string>{"*** No archives present in selected directory."});
    EXPECT_FALSE(page_->ArchivesPresent());
    EXPECT_FALSE(page_->GetDlgItem(kIdRestore)->isEnabled());

    // Without the registry value the edit asks for a folder.
    SetEngineData("");
    CarchivepagePage other(nullptr);
    other.Initialise(nullptr, "archivepage.so", 1, 0, nullptr, nullptr, nullptr, nullptr,
                     (root_ + "/System Tests").c_str(), "English");
    ASSERT_TRUE(other.CreatePage());
    EXPECT_EQ(static_cast<QLineEdit*>(other.GetDlgItem(kIdFolder))->text().toStdString(),
              "<Browse to select a directory>");
    std::string folder;
    EXPECT_EQ(other.GetArchivePath(folder), KxErrorT(9205));
}

TEST_F(Page, ArchivesAreListedNewestFirst) {
    const std::string folder = root_ + "/list";
    // Made oldest first, so a list in order of creation would fail the check.
    for (const char* d : {"ArchivedOn_20070101_000000", "ArchivedOn_20070315_142501"})
        fs::create_directories(folder + "/" + d);
    page_->SetArchiveFolder(folder);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"ArchivedOn_20070315_142501",
                                                  "ArchivedOn_20070101_000000"}));
    EXPECT_TRUE(page_->ArchivesPresent());
    page_->EnableButtons(1);
    EXPECT_TRUE(page_->GetDlgItem(kIdDelete)->isEnabled());
}

// Runs one archive forward and back: archive the file, decline a restore, change the live file,
// then restore and find the first content again.
TEST_F(Page, ArchiveThenRestoreThroughTheRun) {
    CRigbenchParams host;
    Choose(true, true);
    Run(kOpArchive);
    const std::string info = page_->GetInfoText();
    // rfind with position 0 looks at the start only, so this asks that the heading is the very
    // first line.
    EXPECT_EQ(info.rfind("*** Archive ***\r\n", 0), 0u) << info;
    EXPECT_TRUE(Contains(info, "Copying file: plate.icf\r\n")) << info;
    EXPECT_TRUE(Contains(info, "*** Archive completed OK ***\r\n")) << info;
    ASSERT_EQ(Listed().size(), 1u);
    // Needed besides the size, as the line for an empty folder would also be a single row.
    EXPECT_EQ(Listed()[0].rfind("ArchivedOn_", 0), 0u);
    EXPECT_FALSE(collector_.Has(RigbenchMsg::kError));

    // Restore: the question first; No keeps the box and cancels.
    auto* list = static_cast<QListWidget*>(page_->GetDlgItem(kIdList));
    // Restore takes the archive that is selected in the list.
    list->setCurrentRow(0);
    answer_ = plat::kIdNo;
    Run(kOpRestore);
    EXPECT_EQ(questions_.back(), "Restoring from an archive will overwrite any existing "
                                 "settings.\n\nAre you sure you want to continue?");
    // Titled with the application, as a plain Yes/No box is.
    EXPECT_EQ(titles_.back(), static_cast<const char*>(host.GetProductName()));
    EXPECT_FALSE(titles_.back().empty());
    // The old text plus one line: the declined run neither clears the box nor writes its heading.
    EXPECT_EQ(page_->GetInfoText(), info + "*** Restore Cancelled ***\r\n");

    answer_ = plat::kIdYes;
    // Makes the live file differ from the archived one; otherwise the last check would hold even
    // if nothing had been copied.
    platetest::WriteFile(engine_ + "/plate.icf", "changed");
    Run(kOpRestore);
    EXPECT_TRUE(Contains(page_->GetInfoText(), "*** Restore completed OK ***"))
        << page_->GetInfoText();
    EXPECT_EQ(platetest::ReadFile(engine_ + "/plate.icf"), "icf");
}

// The information box and its log lines belong to the page on screen: a
// run of a page that is not shown archives all the same and writes none.
TEST_F(Page, AHiddenPageRunsWithoutInformation) {
    Choose(true, true);
    // Run is not used here because it shows the sheet.
    ASSERT_FALSE(page_->isVisible());
    collector_.got.clear();
    page_->SetOperation(kOpArchive);
    ASSERT_TRUE(page_->RunTest(nullptr));
    ASSERT_TRUE(platetest::WaitFor([&] { return collector_.Has(RigbenchMsg::kTestEnded); }, 60000));
    QApplication::processEvents();
    // The archive listed below shows that the run did its work, so the empty text is not just the
    // sign of a run that never began.
    EXPECT_EQ(page_->GetInfoText(), "");
    EXPECT_FALSE(collector_.Has(RigbenchMsg::kError));
    ASSERT_EQ(Listed().size(), 1u);
    EXPECT_EQ(Listed()[0].rfind("ArchivedOn_", 0), 0u);
}

TEST_F(Page, FailedCopiesFailTheRun) {
    // A link to nothing matches "*.icf" but cannot be opened. Its name sorts before plate.icf, so
    // the line for plate.icf shows that copying goes on after a failure.
    fs::create_symlink(root_ + "/nowhere", engine_ + "/broken.icf");
    Choose(true, false);
    Run(kOpArchive);
    const std::string info = page_->GetInfoText();
    EXPECT_TRUE(Contains(info, "Error copying file: broken.icf - ")) << info;
    EXPECT_TRUE(Contains(info, "Copying file: plate.icf")) << info;
    EXPECT_FALSE(Contains(info, "completed OK")) << info;
    EXPECT_TRUE(collector_.FailedOnce());
    EXPECT_STREQ(ArchiveString(kStrTestFailed), "Test Failed");
    // The text is an array that the caller has to delete, and the check allows for a null.
    char* stack = KxErrorC::GetStack()->ToString(false, false);
    EXPECT_TRUE(Contains(stack ? stack : "", "There was an error during Archive."));
    delete[] stack;
}

TEST_F(Page, AFreshPagesRunIsAnUnknownOperation) {
    // kOpNone is 0, which gives both the name "<Unknown>" and the 0 in the message.
    Run(kOpNone);
    const std::string info = page_->GetInfoText();
    EXPECT_TRUE(Contains(info, "*** <Unknown> ***")) << info;
    EXPECT_TRUE(Contains(info, "Error: Unknown State 0")) << info;
    EXPECT_FALSE(Contains(info, "completed OK")) << info;
    EXPECT_TRUE(collector_.FailedOnce());
}

// A No has to leave the archive on disk and a Yes has to remove it, so both halves look at the
// folder itself and not only at the line in the box.
TEST_F(Page, DeleteYesAndNo) {
    Choose(true, false);
    Run(kOpArchive);
    auto* list = static_cast<QListWidget*>(page_->GetDlgItem(kIdList));
    list->setCurrentRow(0);
    // Kept now, because after the deletion the list no longer shows it.
    const std::string name = Listed()[0];
    answer_ = plat::kIdNo;
    Run(kOpDelete);
    EXPECT_TRUE(Contains(page_->GetInfoText(), "*** Delete Cancelled ***"));
    EXPECT_TRUE(fs::exists(page_->GetArchiveFolder() + "/" + name));
    answer_ = plat::kIdYes;
    list->setCurrentRow(0);
    Run(kOpDelete);
    EXPECT_TRUE(Contains(page_->GetInfoText(), "*** Delete completed OK ***"));
    EXPECT_FALSE(fs::exists(page_->GetArchiveFolder() + "/" + name));
    EXPECT_FALSE(page_->ArchivesPresent());
}

// Follows the advanced page through a whole visit: the folders found on opening, a Cancel that
// saves nothing, and a Finished that saves.
TEST_F(Page, AdvancedFindsFoldersFromStartupEntries) {
    // SetUp has already pointed PLATE_HOMES_ROOT here, so the real homes are not searched.
    const std::string homes = root_ + "/homes";
    fs::create_directories(homes + "/anna/.config/autostart");
    fs::create_directories(homes + "/bert/.config/autostart");
    platetest::WriteFile(homes + "/anna/.config/autostart/Status Monitor.desktop",
                         "[Desktop Entry]\nExec=/opt/zad/bin/statusmonitor\n");
    platetest::WriteFile(homes + "/bert/.config/autostart/Corvane Ostrel.desktop",
                         "[Desktop Entry]\nExec=/opt/corvane/ostrel/bin/ostrel -x\n");
    CarchivepageAdvanced* adv = page_->GetAdvancedPage();
    sheet_.resize(600, 420);
    sheet_.show();
    page_->OnAdvanced();
    EXPECT_EQ(sheet_.GetActivePage(), adv);
    // The homes are walked on the window thread: Advanced returns with the
    // folders shown.
    EXPECT_EQ(adv->Folder(kIdEngineFolder), "/opt/zad/bin");
    EXPECT_EQ(adv->Folder(kIdSpoolerFolder), "/opt/corvane/ostrel");
    // No entry was written for the RIP, so its folder stays empty, its flag is missing from both
    // sets and its row is hidden.
    EXPECT_EQ(adv->Folder(kIdRipFolder), "");
    EXPECT_EQ(adv->GetFoundFolders(), unsigned(kFoundEngine | kFoundSpooler));
    EXPECT_EQ(adv->GetExpectedFolders(), unsigned(kFoundEngine | kFoundSpooler));
    EXPECT_TRUE(adv->GetDlgItem(kIdRipItem)->isHidden());
    EXPECT_FALSE(adv->GetDlgItem(kIdRipItem)->isEnabled());

    // Cancel saves nothing, and the next refresh shows the saved state.
    auto* spooler = static_cast<QCheckBox*>(adv->GetDlgItem(kIdSpoolerItem));
    spooler->setChecked(true);
    adv->OnCancel();
    EXPECT_EQ(sheet_.GetActivePage(), page_);
    // 7 is the default to give back when nothing is stored. A saved box would be 0 or 1, so
    // getting 7 proves that Cancel wrote nothing.
    EXPECT_EQ(adv->GetPrefs()->LoadUsrParam("DoOstrel", 7u, 0), 7u);
    char* saved = adv->GetPrefs()->LoadUsrParam("OstrelPath", "none", 0);
    EXPECT_STREQ(saved, "none");
    // LoadUsrParam hands over an array for texts; it is released before the pointer is used again.
    delete[] saved;
    adv->Refresh(0);
    // The tick set before Cancel is gone once the page shows the stored state again.
    EXPECT_FALSE(spooler->isChecked());

    // Finished saves the boxes and folders.
    spooler->setChecked(true);
    adv->OnFinished();
    EXPECT_EQ(adv->GetPrefs()->LoadUsrParam("DoOstrel", 7u, 0), 1u);
    saved = adv->GetPrefs()->LoadUsrParam("OstrelPath", "none", 0);
    EXPECT_STREQ(saved, "/opt/corvane/ostrel");
    delete[] saved;
    // A placeholder is not saved.
    saved = adv->GetPrefs()->LoadUsrParam("RipPath", "none", 0);
    EXPECT_STREQ(saved, "none");
    delete[] saved;
}

// A missing RIP start-up entry hides the Rip row and disables its box, so a
// run leaves the RIP out; once the page's buttons are enabled again the box
// counts, and a saved Rip choice without a folder fails the run.
TEST_F(Page, TheRipItemFollowsItsBoxOnceTheButtonsAreEnabled) {
    CarchivepageAdvanced* adv = page_->GetAdvancedPage();
    // Saved before the page looks for the startup entry, so the choice is already stored when the
    // missing entry hides the row.
    static_cast<QCheckBox*>(adv->GetDlgItem(kIdRipItem))->setChecked(true);
    ASSERT_TRUE(adv->OnApply());
    sheet_.resize(600, 420);
    sheet_.show();
    page_->OnAdvanced();
    ASSERT_TRUE(adv->GetDlgItem(kIdRipItem)->isHidden());
    ASSERT_EQ(adv->Folder(kIdRipFolder), "");
    // The order matters: the buttons stay enabled once the second case has enabled them, so the
    // case with the disabled box has to come first.
    const struct {
        bool enableButtons;
        const char* text;
    } cases[] = {
        {false, "*** Nothing selected to process."},
        {true, "No Rip path has been selected. Use the Advanced panel to set up the correct path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.enableButtons) adv->EnableButtons(1);
        EXPECT_EQ(adv->GetDlgItem(kIdRipItem)->isEnabled(), c.enableButtons);
        // Without this the second case could find its function name and code in the entries left
        // by the first.
        KxErrorC::ClearStack();
        Run(kOpArchive);
        const std::string info = page_->GetInfoText();
        EXPECT_TRUE(Contains(info, c.text)) << info;
        EXPECT_FALSE(Contains(info, "completed OK")) << info;
        EXPECT_TRUE(collector_.FailedOnce());
        // Copied into a string and freed at once, so that a failing check below cannot leak it.
        char* stack = KxErrorC::GetStack()->ToString(false, false);
        const std::string text = stack ? stack : "";
        delete[] stack;
        EXPECT_TRUE(Contains(text, "CarchivepagePage::ValidateSettings")) << text;
        // Both refusals come from the settings check and carry the same code; only the text tells
        // them apart.
        EXPECT_TRUE(Contains(text, "2066")) << text;
        EXPECT_TRUE(Contains(text, c.text)) << text;
    }
}

// An archive whose refresh walks the homes again (the start-up entry
// appeared after the last walk) archives from the folder that walk finds,
// not from what the page showed before.
TEST_F(Page, ARunArchivesFromTheFolderItsRefreshFinds) {
    CarchivepageAdvanced* adv = page_->GetAdvancedPage();
    sheet_.resize(600, 420);
    sheet_.show();
    Click(kIdAdvanced);
    // No entry exists yet, so this first walk finds no engine folder.
    ASSERT_EQ(adv->GetFoundFolders() & kFoundEngine, 0u);
    // Choose is not used, as it would fill in the engine folder itself and hide where the run got
    // it from.
    static_cast<QCheckBox*>(adv->GetDlgItem(kIdEngineItem))->setChecked(true);
    static_cast<QCheckBox*>(adv->GetDlgItem(kIdSpoolerItem))->setChecked(false);
    ASSERT_TRUE(adv->OnApply());
    const std::string autostart = root_ + "/homes/anna/.config/autostart";
    fs::create_directories(autostart);
    // One component off this program path gives engine_, the folder that holds plate.icf.
    platetest::WriteFile(autostart + "/Status Monitor.desktop",
                         "[Desktop Entry]\nExec=" + engine_ + "/statusmonitor\n");
    // The advanced page stays on screen: its refresh walks the homes.
    StartFrom(kIdArchive);
    ASSERT_TRUE(platetest::WaitFor([&] { return collector_.Has(RigbenchMsg::kTestEnded); }, 60000));
    QApplication::processEvents();
    EXPECT_FALSE(collector_.Has(RigbenchMsg::kError));
    EXPECT_EQ(adv->Folder(kIdEngineFolder), engine_);
    ASSERT_EQ(Listed().size(), 1u);
    bool copied = false;
    // Searched at every level, because the file lies in the archive's "VEDAvozur_Files" and not
    // directly in the archive.
    for (const auto& e :
         fs::recursive_directory_iterator(page_->GetArchiveFolder() + "/" + Listed()[0]))
        if (e.path().filename() == "plate.icf") copied = true;
    EXPECT_TRUE(copied);
}

TEST_F(Page, ScreenshotOfTheTwoPages) {
    const char* target = std::getenv("ARCHIVEPAGE_SCREENSHOTS");
    // Without the variable the pictures go to the test's own folder and are removed with it; set
    // it to keep them.
    const std::string out = target && *target ? target : root_;
    fs::create_directories(out);
    const std::string homes = root_ + "/homes";
    fs::create_directories(homes + "/anna/.config/autostart");
    platetest::WriteFile(homes + "/anna/.config/autostart/Status Monitor.desktop",
                         "[Desktop Entry]\nExec=/opt/zad/bin/statusmonitor\n");
    // An archive is made first so that the list in the picture has a real entry.
    Choose(true, true);
    Run(kOpArchive);
    sheet_.resize(600, 440);
    sheet_.show();
    sheet_.SetActivePage(sheet_.GetPageIndex(page_));
    page_->EnableButtons(1);
    QApplication::processEvents();
    // Taken before OnAdvanced, which brings the other page to the front.
    ASSERT_TRUE(page_->grab().save(QString::fromStdString(out + "/archivepage-main.png"), "PNG"));
    page_->OnAdvanced();
    ASSERT_TRUE(page_->GetAdvancedPage()->grab().save(
        QString::fromStdString(out + "/archivepage-advanced.png"), "PNG"));
    // A rough check on the size, enough to notice an empty file but not what the picture shows.
    EXPECT_GT(fs::file_size(out + "/archivepage-main.png"), 1000u);
}
