// The two exposing pages as the host sees them: loaded by the host's loader
// from its test folders (the strip page's tag checked, the slur page's not),
// run offscreen against the stand-in imager, and their screenshots during a
// run.
#include <QApplication>
#include <QPushButton>
#include <QFileInfo>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QProgressBar>
#include <QRegularExpression>
#include <filesystem>
#include <memory>

#include "ExposeTestSupport.h"
#include "PageRecorder.h"
#include "KxEdit.h"
#include "KxQtWindow.h"
#include "platetest/typed_edit.h"
#include "platetest/bilevel_tiff.h"
#include "platetest/dialogs.h"
#include "platform/notify.h"
#include "rigbench/ComponentTest.h"
#include "rigbench/RigbenchMessages.h"
#include "rigbenchcore/HostLogic.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"

namespace fs = std::filesystem;
using exposetest::Jobs;

namespace {

using platetest::TakenIn;

using exposetest::ProgramFolder;
using exposetest::Recorder;

// Both plug-ins in the host's test folders beside this program's copy.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(ProgramFolder() + "/System Tests");
        fs::create_directories(ProgramFolder() + "/Component Tests");
        // Copied once: a library the process has loaded stays mapped, and a
        // copy over it would change it under the process.
        fs::copy_file(STRIPPAGE_MODULE, ProgramFolder() + "/System Tests/strippage.so",
                      fs::copy_options::skip_existing);
        fs::copy_file(SLURPAGE_MODULE, ProgramFolder() + "/Component Tests/slurpage.so",
                      fs::copy_options::skip_existing);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        record = ProgramFolder() + "/pages-record-" + name + ".txt";
        fs::create_directories(ProgramFolder() + "/Calibration Jobs");
        platetest::BilevelTiff tiff;
        tiff.width = tiff.height = 2000;
        tiff.dpiX = tiff.dpiY = 2540;
        tiff.compression = COMPRESSION_NONE;
        ASSERT_TRUE(
            platetest::WriteBilevelTiff(ProgramFolder() + "/Calibration Jobs/CalStrip_175lscr.TIF",
                                        tiff, platetest::BilevelPattern(2000, 2000)));
        slurFolder = ProgramFolder() + "/Calibration Jobs/Slur/SM52 full";
        fs::create_directories(slurFolder);
        tiff.width = 1000;
        tiff.height = 100;
        ASSERT_TRUE(platetest::WriteBilevelTiff(slurFolder + "/b.TIF", tiff,
                                                platetest::BilevelPattern(1000, 100)));
        std::ofstream(slurFolder + "/a.pgb") << "page";
    }
    std::unique_ptr<exposetest::Host> MakeHost(const std::string& script) {
        auto host = std::make_unique<exposetest::Host>(ProgramFolder(), record, script);
        host->strips->m_Width = 50;
        host->strips->m_Height = 10;
        host->strips->m_Count = 3;
        host->banner->m_OriginX = 1;
        host->banner->m_OriginY = 1;
        host->banner->m_Width = 15;
        host->banner->m_Height = 10;
        host->banner->m_PointSize = 6;
        return host;
    }
    // Shows the page and runs it; the run's messages go to the recorder.
    void Start(CComponentTest* test, Recorder& recorder) {
        ASSERT_NE(test, nullptr);
        ASSERT_TRUE(test->Create(nullptr));
        test->resize(620, 420);
        test->show();
        test->SetPostInbox(recorder.GetInbox());
        recorder.page = test;
        ASSERT_NE(test->RunTest(nullptr), 0);
    }
    // The strip page loaded by the host's loader and shown, as the operator
    // sees it before typing; its messages go to the recorder, `start` is its
    // start power field.
    void ShowStripPage(TestDLLLoader& loader, Recorder& recorder, CComponentTest*& page,
                       QLineEdit*& start) {
        ASSERT_EQ(loader.LoadDLLTests("System Tests"), 0);
        page = loader.GetTest(0);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->Create(nullptr));
        page->show();
        QTest::qWait(50); // shown (and painted) before the operator types
        recorder.page = page;
        page->SetPostInbox(recorder.GetInbox());
        start = dynamic_cast<QLineEdit*>(page->GetDlgItem(20011));
        ASSERT_NE(start, nullptr);
    }
    std::string record, slurFolder;
};

// A screenshot of the page, into PAGES_SCREENSHOTS (else the program's folder).
void SaveShot(QWidget* page, const char* name) {
    const char* target = std::getenv("PAGES_SCREENSHOTS");
    const std::string folder = target && *target ? target : ProgramFolder();
    fs::create_directories(folder);
    QApplication::processEvents();
    const QPixmap shot = page->grab();
    ASSERT_FALSE(shot.isNull());
    const std::string path = folder + "/" + name;
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
    EXPECT_GT(fs::file_size(path), 1000u);
}

QString ProgressText(QWidget* page, UINT id) {
    auto* label = dynamic_cast<QLabel*>(static_cast<CCardPage*>(page)->GetDlgItem(id));
    return label ? label->text() : QString();
}

TEST_F(Pages, TheLoaderTakesTheStripPageCheckedAndTheSlurPageUnchecked) {
    auto system = RigbenchTables::SystemTestTable();
    TestDLLLoader systemLoader(system.data(), int(system.size()));
    ASSERT_EQ(systemLoader.LoadDLLTests("System Tests"), 0);
    ASSERT_EQ(systemLoader.GetCount(), 1);
    EXPECT_STREQ(systemLoader.GetTest(0)->GetTestName(), "CalStrip");
    EXPECT_EQ(systemLoader.GetTest(0)->IsSystemTest(), 1);
    // Its tag is the one the system tests' table holds for it.
    bool listed = false;
    for (const LIBRARY_CHECK_ST& row : system)
        listed = listed || std::string(row.fileName ? row.fileName : "") == "strippage.dll";
    EXPECT_TRUE(listed);
    EXPECT_EQ(systemLoader.VerifyMagic(*systemLoader.GetEntries()[0].module, "strippage.so"), 0);

    auto component = RigbenchTables::ComponentTestTable();
    TestDLLLoader componentLoader(component.data(), int(component.size()));
    ASSERT_EQ(componentLoader.LoadDLLTests("Component Tests"), 0);
    ASSERT_EQ(componentLoader.GetCount(), 1);
    EXPECT_STREQ(componentLoader.GetTest(0)->GetTestName(), "slurpage");
    EXPECT_EQ(componentLoader.GetTest(0)->IsSystemTest(), 0);
    for (const LIBRARY_CHECK_ST& row : component)
        EXPECT_NE(std::string(row.fileName ? row.fileName : ""), "slurpage.dll");
}

TEST_F(Pages, TheStripPageRunsItsStripsAndShowsTheirProgress) {
    auto host = MakeHost("");
    auto system = RigbenchTables::SystemTestTable();
    TestDLLLoader loader(system.data(), int(system.size()));
    ASSERT_EQ(loader.LoadDLLTests("System Tests"), 0);
    Recorder recorder;
    CComponentTest* page = loader.GetTest(0);
    Start(page, recorder);
    ASSERT_TRUE(platetest::WaitFor([&] { return recorder.Ended(); }, 120000));
    EXPECT_EQ(Jobs(record).size(), 3u);
    const auto statuses = recorder.Texts(RigbenchMsg::kStatus);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Test Completed OK.");
    EXPECT_TRUE(recorder.Texts(RigbenchMsg::kError).empty());
    EXPECT_TRUE(
        exposetest::Has(recorder.Texts(RigbenchMsg::kAlert), "Starting Imager, please wait..."));
    ASSERT_TRUE(platetest::WaitFor(
        [&] { return ProgressText(page, 20010) == "Strip 3 of 3, power = 18.00 %"; }));

    // The progress follows the strip messages only: a later run that fails
    // before its first strip leaves the bar and its text as they were.
    host->strips->m_Count = 0;
    recorder.messages.clear();
    ASSERT_NE(page->RunTest(nullptr), 0);
    ASSERT_TRUE(platetest::WaitFor([&] { return recorder.Ended(); }, 120000));
    EXPECT_TRUE(
        exposetest::Has(recorder.Texts(RigbenchMsg::kError), "There are zero strips to output."))
        << recorder.Texts(RigbenchMsg::kError).size();
    (void)platetest::WaitFor([] { return false; }, 200); // what the run posted is shown
    EXPECT_EQ(ProgressText(page, 20010).toStdString(), "Strip 3 of 3, power = 18.00 %");
}

// "Advanced ..." (20001) has no action: it is greyed from the page's
// creation on, for an engineer and for anyone else, before and after a run,
// and wherever the host enables the page.
TEST_F(Pages, TheStripPagesAdvancedButtonIsGreyed) {
    auto host = MakeHost("");
    host->strips->m_Count = 1;
    for (const int engineer : {0, 1}) {
        SCOPED_TRACE(engineer ? "engineer" : "operator");
        host->host.m_bForceEngineerMode = engineer;
        auto system = RigbenchTables::SystemTestTable();
        TestDLLLoader loader(system.data(), int(system.size()));
        ASSERT_EQ(loader.LoadDLLTests("System Tests"), 0);
        CComponentTest* page = loader.GetTest(0);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->Create(nullptr));
        QWidget* advanced = page->GetDlgItem(20001);
        ASSERT_NE(advanced, nullptr);
        EXPECT_FALSE(advanced->isEnabled()) << "created";
        for (const int enable : {1, 0, 1}) {
            page->EnableButtons(enable);
            EXPECT_FALSE(advanced->isEnabled()) << "enable " << enable;
        }
        Recorder recorder;
        Start(page, recorder);
        ASSERT_TRUE(platetest::WaitFor([&] { return recorder.Ended(); }, 120000));
        page->EnableButtons(1);
        EXPECT_FALSE(advanced->isEnabled()) << "after a run";
    }
}

// Browse (20004) opens the file dialog at the image shown in 20005; the
// chosen image is shown there and is the one the page keeps.
TEST_F(Pages, TheStripPageChoosesItsTestImage) {
    auto host = MakeHost("");
    auto system = RigbenchTables::SystemTestTable();
    TestDLLLoader loader(system.data(), int(system.size()));
    Recorder recorder;
    CComponentTest* page = nullptr;
    QLineEdit* start = nullptr;
    ShowStripPage(loader, recorder, page, start);
    const std::string chosen = ProgramFolder() + "/Calibration Jobs/Other strip.TIF";
    std::ofstream(chosen) << "image";
    auto* shown = dynamic_cast<QLabel*>(page->GetDlgItem(20005));
    ASSERT_NE(shown, nullptr);
    const QString before = shown->text();
    // Chooses `path` in the dialog that Browse opens; where it opened.
    auto choose = [&](const std::string& path) {
        QString startedIn;
        platetest::ModalAnswer answer([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog) return;
            startedIn = dialog->directory().absolutePath();
            const QFileInfo info(QString::fromStdString(path));
            dialog->setDirectory(info.absolutePath());
            if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(info.fileName());
            static_cast<QDialog*>(dialog)->accept();
        });
        static_cast<QPushButton*>(page->GetDlgItem(20004))->click();
        EXPECT_TRUE(answer.seen());
        return startedIn;
    };
    EXPECT_EQ(choose(chosen), QFileInfo(before).absolutePath());
    EXPECT_EQ(shown->text().toStdString(), chosen);
    ASSERT_TRUE(page->OnApply());
    char* saved = page->GetPrefs()->LoadUsrParam("Test Image", "", 0);
    EXPECT_STREQ(saved, chosen.c_str());
    delete[] saved;
    // Back to the image the other tests expose.
    (void)choose(before.toStdString());
    EXPECT_EQ(shown->text(), before);
    ASSERT_TRUE(page->OnApply());
}

// Powers are typed into the page's fields: one outside 0 to 100 % is
// refused by the edit (a flash, no message) and the nearest limit is taken,
// never a part of what was typed (150 once became 15).
TEST_F(Pages, TypedPowersOutsideTheirRangeAreHeldAtTheNearestLimit) {
    const unsigned long delay = CKxEdit::SetTypeRateDelayMS(20);
    std::vector<QWidget*> flashed;
    const KxFlashHookT previous = KxSetFlashHook([&](QWidget* w) { flashed.push_back(w); });
    auto host = MakeHost("");
    host->strips->m_Count = 1;
    auto system = RigbenchTables::SystemTestTable();
    TestDLLLoader loader(system.data(), int(system.size()));
    Recorder recorder;
    CComponentTest* page = nullptr;
    QLineEdit* start = nullptr;
    ASSERT_NO_FATAL_FAILURE(ShowStripPage(loader, recorder, page, start));
    struct Case {
        const char* typed;
        const char* power; // of the strip exposed
        bool refused;
        bool clear; // the field emptied first
    } cases[] = {{"150", "100.00", true, true},
                 {"abc", "100.00", true, false}, // letters after the value
                 {"40", "40.00", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        std::remove(record.c_str());
        recorder.messages.clear();
        flashed.clear();
        start->setFocus();
        if (c.clear) {
            start->selectAll();
            QTest::keyClick(start, Qt::Key_Backspace);
        } else {
            start->end(false);
        }
        QTest::keyClicks(start, c.typed);
        ASSERT_TRUE(TakenIn(start)); // the operator pauses: the edit takes the text in
        EXPECT_EQ(!flashed.empty(), c.refused);
        EXPECT_EQ(start->text().contains(QRegularExpression("[a-z]")), false)
            << start->text().toStdString();
        for (const std::string& alert : recorder.Texts(RigbenchMsg::kAlert))
            EXPECT_EQ(alert.find("was changed to"), std::string::npos) << alert;
        ASSERT_NE(page->RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return recorder.Ended(); }, 120000));
        const auto jobs = Jobs(record);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].keys.at("laserpower"), c.power);
    }
    KxSetFlashHook(previous);
    CKxEdit::SetTypeRateDelayMS(delay);
}

// 150 typed and Run pressed at once: the run takes the field's text in and
// exposes at the nearest limit, with no box to answer first.
TEST_F(Pages, APowerTypedJustBeforeTheRunIsTakenInAtItsLimit) {
    const unsigned long delay = CKxEdit::SetTypeRateDelayMS(60000); // no intake while typing
    std::vector<std::string> boxes;
    plat::set_message_box_handler([&](const std::string& text, const std::string&, unsigned) {
        boxes.push_back(text);
        return plat::kIdCancel;
    });
    auto host = MakeHost("");
    host->strips->m_Count = 1;
    auto system = RigbenchTables::SystemTestTable();
    TestDLLLoader loader(system.data(), int(system.size()));
    Recorder recorder;
    CComponentTest* page = nullptr;
    QLineEdit* start = nullptr;
    ASSERT_NO_FATAL_FAILURE(ShowStripPage(loader, recorder, page, start));
    std::remove(record.c_str());
    recorder.messages.clear();
    start->setFocus();
    start->selectAll();
    QTest::keyClick(start, Qt::Key_Backspace);
    QTest::keyClicks(start, "150");
    // The host applies every page first, then starts the run.
    (void)page->OnApply();
    ASSERT_NE(page->RunTest(nullptr), 0);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    ASSERT_TRUE(platetest::WaitFor([&] { return recorder.Ended(); }, 120000));
    const auto jobs = Jobs(record);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].keys.at("laserpower"), "100.00");
    // The saved start power back to its default for the tests after.
    start->selectAll();
    QTest::keyClick(start, Qt::Key_Backspace);
    QTest::keyClicks(start, "12");
    (void)page->OnApply();
    plat::set_message_box_handler({});
    CKxEdit::SetTypeRateDelayMS(delay);
}

TEST_F(Pages, TheSlurPageRunsItsFolder) {
    auto host = MakeHost("");
    auto component = RigbenchTables::ComponentTestTable();
    TestDLLLoader loader(component.data(), int(component.size()));
    ASSERT_EQ(loader.LoadDLLTests("Component Tests"), 0);
    Recorder recorder;
    CComponentTest* page = loader.GetTest(0);
    Start(page, recorder);
    ASSERT_TRUE(platetest::WaitFor([&] { return recorder.Ended(); }, 120000));
    EXPECT_EQ(Jobs(record).size(), 2u);
    EXPECT_TRUE(recorder.Texts(RigbenchMsg::kError).empty());
    ASSERT_TRUE(
        platetest::WaitFor([&] { return ProgressText(page, 1068) == "Image 2 of 2, b.TIF"; }));
}

// Each page during a run: the imager holds the first job at half way.
TEST_F(Pages, ScreenshotsOfBothPagesDuringARun) {
    auto host = MakeHost("progress:50;status20:Exposing strip;hold");
    struct Shot {
        const char* folder;
        const char* file;
        UINT text;
        const char* shown;
    } shots[] = {{"System Tests", "strippage-run.png", 20010, "Strip 1 of 3, power = 12.00 %"},
                 {"Component Tests", "slurpage-run.png", 1068, "Image 1 of 2, a.pgb"}};
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.file);
        std::remove(record.c_str());
        TestDLLLoader loader(nullptr, 0);
        ASSERT_EQ(loader.LoadDLLTests(shot.folder), 0);
        Recorder recorder;
        CComponentTest* page = loader.GetTest(0);
        Start(page, recorder);
        ASSERT_TRUE(
            platetest::WaitFor([&] { return ProgressText(page, shot.text) == shot.shown; }, 60000))
            << ProgressText(page, shot.text).toStdString();
        ASSERT_TRUE(platetest::WaitFor([&] { return Jobs(record).size() == 1; }, 60000));
        SaveShot(page, shot.file);
        (void)page->StopTest(); // the cancel: the held job is aborted
        ASSERT_TRUE(platetest::WaitFor([&] { return recorder.Ended(); }, 60000));
        EXPECT_EQ(Jobs(record).size(), 1u);
    }
}

} // namespace
