// The plate parameters tab with a plate list of one plate: the plate is
// loaded when the tab shows it and when it is chosen again, and a plate of
// no size is saved as the fields give it; with no plate the tab is left
// and applied.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "KxEdit.h"
#include "KxErrorC.h"
#include "KxQtWindow.h"
#include "KxPrefs.h"
#include "RigbenchUi.h"
#include "platform/module.h"
#include "platform/notify.h"
#include "platetest/dialogs.h"

namespace fs = std::filesystem;

namespace {

std::string ProgramFolder() {
    KxCString folder;
    CKxAppUtils::GetModulePath(folder, true);
    return static_cast<const char*>(folder);
}

class OnePlate : public testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"System Tests", "Component Tests"})
            fs::create_directories(fs::path(ProgramFolder()) / sub);
        // One plate, 400 mm along the fast scan, 500 mm along the slow scan.
        std::ofstream(fs::path(ProgramFolder()) / "plotter.dat", std::ios::binary)
            << "VERSION 1\r\nPLATE_NAME_1 Solo\r\nPLATE_HEIGHT_1 50000\r\nPLATE_WIDTH_1 "
               "40000\r\nPLATE_TYPE_1 POSITIVE\r\nPLATE_LASER_1 80\r\nPLATE_THICKNESS_1 "
               "30\r\nPLATE_CALIBRATION_1 Cal1\r\nPLATE_CASSETTE_1 1\r\n";
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string&, unsigned flags) {
                std::lock_guard<std::mutex> g(lock_);
                boxes_.push_back(text);
                return plat::default_answer(flags);
            });
        app_ = std::make_unique<CRigbenchApp>();
        // Settings an earlier session left: a plate name (perhaps of a plate
        // that is not in the list any more) and overrides of no size, in use
        // or not.
        CKxPrefs prefs = Prefs("Preferences");
        prefs.SaveUsrParam("First Load", 0ul, 0); // no first-load dialog
        prefs.SaveUsrParam("Plate Name", SavedPlateName(), 0);
        prefs.SaveUsrParam("Plate Override", SavedOverride(), 0);
        prefs.SaveUsrParam("Plate Override Width", 0.0, 0);
        prefs.SaveUsrParam("Plate Override Height", 0.0, 0);
        prefs.SaveUsrParam("Plate Override Power", 0.0, 0);
        CKxPrefs main = Prefs("Main Dialog");
        main.SaveAppParam("NoCheckEngineer", 1ul); // an engineer may override
        app_->SetLibraryCheck([](std::string&) { return KxErrors::e_NoError; });
        ASSERT_EQ(app_->InitInstance(), 0);
        dlg_ = app_->MakeMainWindow();
        dlg_->show();
        page_ = dynamic_cast<CPlateParamsPage*>(dlg_->FindPage("Plate Parameters"));
        ASSERT_NE(page_, nullptr);
        ASSERT_EQ(app_->GetPlateParams(&plate_), KxErrors::e_NoError);
    }
    void TearDown() override {
        app_.reset();
        plat::set_message_box_handler({});
        KxErrorC::ClearStack();
    }
    // The plate name the earlier session saved.
    virtual const char* SavedPlateName() const { return ""; }
    // Whether the earlier session's overrides are in use.
    virtual int SavedOverride() const { return 0; }

    // Millimetres on the preferences tab, as the engineer chooses them: the
    // units are the process's, and an earlier window may have left inches.
    void ChooseMillimetres() {
        auto* prefs = dynamic_cast<CPreferences*>(dlg_->FindPage("Preferences"));
        ASSERT_NE(prefs, nullptr);
        prefs->Millimetres()->click();
    }
    CKxPrefs Prefs(const char* section) {
        version_ = static_cast<const char*>(app_->GetVersion());
        return CKxPrefs(app_->GetProgramName(), version_.c_str(), section);
    }
    // What Apply saved, read back as the next session reads it.
    COverrides Saved() {
        CPlateParams next(app_->GetHostPrefs(), (ProgramFolder() + "/plotter.dat").c_str());
        EXPECT_EQ(next.Load(0), KxErrors::e_NoError);
        KxCString name;
        EXPECT_EQ(next.GetPlateName(name), KxErrors::e_NoError);
        EXPECT_STREQ(static_cast<const char*>(name), "Solo");
        return next.GetOverrides();
    }

    std::mutex lock_;
    std::vector<std::string> boxes_;
    std::string version_;
    std::unique_ptr<CRigbenchApp> app_;
    CRigbenchDlg* dlg_ = nullptr;
    CPlateParamsPage* page_ = nullptr;
    CPlateParams* plate_ = nullptr;
};

class OnePlateNamed : public OnePlate, public testing::WithParamInterface<const char*> {
protected:
    const char* SavedPlateName() const override { return GetParam(); }
};

// The earlier session applied overrides while no plate showed: their size
// is 0.
class OnePlateOverriddenWithNoSize : public OnePlate {
protected:
    int SavedOverride() const override { return 1; }
};

} // namespace

// Whatever plate name the earlier session saved, the one plate shows with
// its own size and power, and Apply saves those.
TEST_P(OnePlateNamed, TheOnePlateShowsAndIsSavedWithItsOwnValues) {
    ASSERT_EQ(page_->PlateList()->count(), 1);
    EXPECT_EQ(page_->PlateList()->currentText(), "Solo");
    EXPECT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 400);
    EXPECT_DOUBLE_EQ(page_->m_pHeight->ValueMM(), 500);
    EXPECT_DOUBLE_EQ(page_->m_pPower->value(), 80);
    EXPECT_TRUE(page_->OnApply());
    const COverrides saved = Saved();
    EXPECT_DOUBLE_EQ(saved.m_Width, 0.4);
    EXPECT_DOUBLE_EQ(saved.m_Height, 0.5);
    EXPECT_DOUBLE_EQ(saved.m_Power, 80);
}
INSTANTIATE_TEST_SUITE_P(SavedNames, OnePlateNamed, testing::Values("", "Solo", "Gone"));

// Choosing the one plate again (the list's selection does not change) loads
// its values over what was typed.
TEST_F(OnePlate, ChoosingTheOnePlateAgainLoadsIt) {
    page_->m_pWidth->SetValueMM(12);
    page_->m_pPower->setValue(3);
    emit page_->PlateList()->activated(0);
    EXPECT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 400);
    EXPECT_DOUBLE_EQ(page_->m_pPower->value(), 80);
}

// A rewritten plate file refills the list and nothing else: what the
// engineer typed stays in the fields, and the current plate stays selected.
TEST_F(OnePlate, ARewrittenPlateFileRefillsOnlyTheList) {
    ChooseMillimetres();
    page_->m_pWidth->setFocus();
    page_->m_pWidth->selectAll();
    QTest::keyClicks(page_->m_pWidth, "123");
    QTest::keyClick(page_->m_pWidth, Qt::Key_Return);
    page_->m_pPower->setFocus();
    page_->m_pPower->selectAll();
    QTest::keyClicks(page_->m_pPower, "12");
    QTest::keyClick(page_->m_pPower, Qt::Key_Return);
    page_->m_pNegative->click();
    ASSERT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 123);
    std::ofstream(fs::path(ProgramFolder()) / "plotter.dat", std::ios::binary)
        << "VERSION 1\r\nPLATE_NAME_1 Solo\r\nPLATE_HEIGHT_1 50000\r\nPLATE_WIDTH_1 "
           "40000\r\nPLATE_TYPE_1 POSITIVE\r\nPLATE_LASER_1 80\r\nPLATE_THICKNESS_1 "
           "30\r\nPLATE_CALIBRATION_1 Cal1\r\nPLATE_CASSETTE_1 1\r\nPLATE_NAME_2 "
           "Duo\r\nPLATE_HEIGHT_2 60000\r\nPLATE_WIDTH_2 45000\r\nPLATE_TYPE_2 "
           "POSITIVE\r\nPLATE_LASER_2 70\r\nPLATE_THICKNESS_2 "
           "30\r\nPLATE_CALIBRATION_2 Cal2\r\nPLATE_CASSETTE_2 2\r\n";
    // The plate definitions' own notice of a change, as the programs that
    // write the file give it.
    plat::Module platedefs;
    ASSERT_TRUE(platedefs.load("libplatedefs.so")) << platedefs.error();
    auto notify = platedefs.function<KxErrors::KxErrorT (*)()>("UpdateNotify");
    ASSERT_NE(notify, nullptr);
    ASSERT_EQ(notify(), 0);
    ASSERT_TRUE(platetest::WaitFor([&] { return page_->PlateList()->count() == 2; }, 60000));
    QApplication::processEvents();
    EXPECT_EQ(page_->PlateList()->currentText(), "Solo");
    EXPECT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 123);
    EXPECT_DOUBLE_EQ(page_->m_pPower->value(), 12);
    EXPECT_TRUE(page_->m_pNegative->isChecked());
}

// A plate of no width or height is applied and saved like any other, with
// no message.
TEST_F(OnePlate, APlateOfNoSizeIsAppliedAndSaved) {
    ASSERT_TRUE(page_->OnApply());
    page_->m_pWidth->SetValueMM(0);
    EXPECT_TRUE(page_->OnApply());
    {
        std::lock_guard<std::mutex> g(lock_);
        EXPECT_TRUE(boxes_.empty());
    }
    EXPECT_DOUBLE_EQ(Saved().m_Width, 0);
}

// Choosing a plate keeps what was overridden: the shown values are the
// overrides', and Apply saves them.
TEST_F(OnePlate, ChoosingAPlateKeepsTheOverrides) {
    page_->m_pWidth->SetValueMM(300);
    page_->m_pPower->setValue(40.123456);
    ASSERT_TRUE(page_->OnApply());
    emit page_->PlateList()->activated(0);
    EXPECT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 300);
    EXPECT_DOUBLE_EQ(page_->m_pPower->value(), 40.123456);
    ASSERT_TRUE(page_->OnApply());
    const COverrides saved = Saved();
    EXPECT_EQ(saved.m_bOverride, 1);
    EXPECT_DOUBLE_EQ(saved.m_Width, 0.3);
    EXPECT_DOUBLE_EQ(saved.m_Power, 40.123456);
}

// Overrides of no size are overrides like any other: the tab shows them,
// choosing the plate keeps them, and Apply saves them as they were.
TEST_F(OnePlateOverriddenWithNoSize, ThePlateShowsTheOverridesAndChoosingItKeepsThem) {
    EXPECT_EQ(page_->PlateList()->currentText(), "Solo");
    EXPECT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 0);
    EXPECT_DOUBLE_EQ(page_->m_pHeight->ValueMM(), 0);
    emit page_->PlateList()->activated(0);
    EXPECT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 0);
    EXPECT_EQ(plate_->GetOverrides().m_bOverride, 1);
    ASSERT_TRUE(page_->OnApply());
    const COverrides saved = Saved();
    EXPECT_EQ(saved.m_bOverride, 1);
    EXPECT_DOUBLE_EQ(saved.m_Width, 0);
    EXPECT_DOUBLE_EQ(saved.m_Height, 0);
}

// A value typed outside a field's range is replaced by the nearest limit,
// with a beep and a flash of the field and no message; a length has no upper
// limit but the largest double, the thickness stops at 655.35 mm (its 16-bit
// hundredths).
TEST_F(OnePlate, ATypedValueOutsideItsRangeBecomesTheNearestLimit) {
    ChooseMillimetres();
    struct Case {
        const char* field;
        QDoubleSpinBox* edit;
        const char* typed;
        double value; // percent, millimetres, count
        bool flashed;
        std::function<double()> read;
    };
    auto* banner = dynamic_cast<CBannerParamsPage*>(dlg_->FindPage("Banner Text Parameters"));
    ASSERT_NE(banner, nullptr);
    banner->m_pRotation->setValue(40);
    banner->m_pPointSize->setValue(12);
    page_->m_pStripCount->setValue(1); // fewer than fit on the plate
    std::vector<QWidget*> flashed;
    const KxFlashHookT before = KxSetFlashHook([&](QWidget* w) { flashed.push_back(w); });
    // 999 strips do not fit on the plate: the page then limits the count to
    // those that do.
    const double fitting =
        RigbenchHost::CalculateStrips(page_->m_pHeight->ValueMM(), page_->m_pStripHeight->ValueMM(),
                                      page_->m_pStripGap->ValueMM());
    const Case cases[] = {
        {"Laser Power", page_->m_pPower, "150", 100, true,
         [this] { return page_->m_pPower->value(); }},
        {"Thickness", page_->m_pThickness, "700", 655.35, true,
         [this] { return page_->m_pThickness->ValueMM(); }},
        {"Width", page_->m_pWidth, "-3", 0, true, [this] { return page_->m_pWidth->ValueMM(); }},
        {"Strip Count", page_->m_pStripCount, "1500", fitting, true,
         [this] { return page_->m_pStripCount->value(); }},
        {"Rotation", banner->m_pRotation, "-5", 0, true,
         [&] { return banner->m_pRotation->value(); }},
        {"Point Size", banner->m_pPointSize, "-1.5", 0, true,
         [&] { return banner->m_pPointSize->value(); }},
        {"Height", page_->m_pHeight, "5000000000", 5e9, false,
         [this] { return page_->m_pHeight->ValueMM(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        flashed.clear();
        c.edit->setFocus();
        c.edit->selectAll();
        QTest::keyClicks(c.edit, c.typed);
        QTest::keyClick(c.edit, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(c.read(), c.value);
        if (c.flashed)
            EXPECT_EQ(flashed, std::vector<QWidget*>{c.edit});
        else
            EXPECT_TRUE(flashed.empty());
        std::lock_guard<std::mutex> g(lock_);
        EXPECT_TRUE(boxes_.empty());
    }
    KxSetFlashHook(before);
    // A value in range is taken as typed.
    page_->m_pPower->selectAll();
    QTest::keyClicks(page_->m_pPower, "55");
    QTest::keyClick(page_->m_pPower, Qt::Key_Return);
    EXPECT_DOUBLE_EQ(page_->m_pPower->value(), 55);
    EXPECT_TRUE(page_->OnApply());
    EXPECT_DOUBLE_EQ(Saved().m_Power, 55);
    // Rotation and point size keep six decimals, and a rotation beyond a
    // whole turn is a value like any other.
    const struct {
        QDoubleSpinBox* edit;
        const char* typed;
        double value;
    } taken[] = {{banner->m_pRotation, "400", 400}, {banner->m_pPointSize, "7.123456", 7.123456}};
    for (const auto& t : taken) {
        t.edit->setFocus();
        t.edit->selectAll();
        QTest::keyClicks(t.edit, t.typed);
        QTest::keyClick(t.edit, Qt::Key_Return);
        EXPECT_DOUBLE_EQ(t.edit->value(), t.value) << t.typed;
    }
    EXPECT_TRUE(banner->OnApply());
    CBannerParams saved(app_->GetHostPrefs());
    ASSERT_EQ(saved.Load(0), KxErrors::e_NoError);
    EXPECT_DOUBLE_EQ(saved.m_Rotation, 400);
    EXPECT_DOUBLE_EQ(saved.m_PointSize, 7.123456);
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_TRUE(boxes_.empty());
}

// What is typed is taken in once the typing has stopped for the edits'
// typing delay, while the field keeps the focus (nothing is left, no Enter):
// a strip count of 0 or above the fitting number is replaced by it, a height,
// strip height or strip gap recounts the strips, and a number outside a
// field's range or a lone minus sign becomes the nearest value in range with
// a beep and a flash. Until the delay has passed nothing is taken in; Enter
// still takes it in at once.
TEST_F(OnePlate, TypedValuesAreTakenInAfterTheTypingDelay) {
    ChooseMillimetres();
    auto* banner = dynamic_cast<CBannerParamsPage*>(dlg_->FindPage("Banner Text Parameters"));
    ASSERT_NE(banner, nullptr);
    banner->m_pRotation->setValue(40);
    banner->m_pPointSize->setValue(12);
    // 500 mm of plate fits 20 strips of 20 mm with gaps of 5 mm.
    page_->m_pHeight->SetValueMM(500);
    page_->m_pStripHeight->SetValueMM(20);
    page_->m_pStripGap->SetValueMM(5);
    page_->m_pStripCount->setValue(3);
    const unsigned long delay = CKxEdit::SetTypeRateDelayMS(20);
    std::vector<QWidget*> flashed;
    const KxFlashHookT before = KxSetFlashHook([&](QWidget* w) { flashed.push_back(w); });
    auto count = [this] { return page_->m_pStripCount->value(); };
    struct Case {
        const char* what;
        QDoubleSpinBox* edit;
        const char* typed;
        std::function<double()> read;
        double value;
        bool flashed;
    };
    const Case cases[] = {
        {"a count that fits", page_->m_pStripCount, "7", count, 7, false},
        {"a count above the fitting number", page_->m_pStripCount, "60", count, 20, false},
        {"a count that fits again", page_->m_pStripCount, "9", count, 9, false},
        {"a count of 0", page_->m_pStripCount, "0", count, 20, false},
        {"a height recounts", page_->m_pHeight, "1030", count, 41, false},
        {"a strip gap recounts", page_->m_pStripGap, "0", count, 51, false},
        {"a strip height recounts", page_->m_pStripHeight, "0", count, 0, false},
        {"a power above the range", page_->m_pPower, "150",
         [this] { return page_->m_pPower->value(); }, 100, true},
        {"a negative rotation", banner->m_pRotation, "-5",
         [&] { return banner->m_pRotation->value(); }, 0, true},
        {"a lone minus sign", banner->m_pPointSize, "-",
         [&] { return banner->m_pPointSize->value(); }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.edit->setFocus();
        c.edit->selectAll();
        int finished = 0;
        const QMetaObject::Connection seen = QObject::connect(
            c.edit, &QAbstractSpinBox::editingFinished, [&finished] { ++finished; });
        flashed.clear();
        QTest::keyClicks(c.edit, c.typed);
        EXPECT_TRUE(platetest::WaitFor([&] { return c.read() == c.value; }, 10000))
            << "read " << c.read();
        EXPECT_EQ(finished, 0);
        QObject::disconnect(seen);
        if (c.flashed)
            EXPECT_EQ(flashed, std::vector<QWidget*>{c.edit});
        else
            EXPECT_TRUE(flashed.empty());
    }
    KxSetFlashHook(before);
    // A long delay: nothing is taken in while the engineer types, Enter
    // takes it in at once.
    CKxEdit::SetTypeRateDelayMS(60000);
    page_->m_pHeight->SetValueMM(500);
    page_->m_pStripHeight->SetValueMM(20);
    page_->m_pStripGap->SetValueMM(5);
    page_->m_pStripCount->setValue(3);
    page_->m_pStripCount->setFocus();
    page_->m_pStripCount->selectAll();
    QTest::keyClicks(page_->m_pStripCount, "60");
    QTest::qWait(100);
    EXPECT_EQ(count(), 3);
    QTest::keyClick(page_->m_pStripCount, Qt::Key_Return);
    EXPECT_EQ(count(), 20);
    CKxEdit::SetTypeRateDelayMS(delay);
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_TRUE(boxes_.empty());
}

// Load Defaults whose plate file cannot be read any more leaves the list
// and the fields as they were: nothing is refilled from the failed load.
TEST_F(OnePlate, AFailedLoadKeepsTheListAndFields) {
    dlg_->Tabs()->setCurrentWidget(page_);
    QApplication::processEvents();
    page_->m_pWidth->SetValueMM(300);
    fs::remove(fs::path(ProgramFolder()) / "plotter.dat");
    ASSERT_TRUE(dlg_->m_pLoadDefaults->isEnabled());
    dlg_->m_pLoadDefaults->click();
    QApplication::processEvents();
    ASSERT_EQ(page_->PlateList()->count(), 1);
    EXPECT_EQ(page_->PlateList()->currentText(), "Solo");
    EXPECT_DOUBLE_EQ(page_->m_pWidth->ValueMM(), 300);
}

// Apply of the banner tab copies the fields back, saves and accepts, also
// when the record cannot be saved; the record holds what the fields show.
TEST_F(OnePlate, BannerApplyAcceptsWhenTheSaveFails) {
    auto* banner = dynamic_cast<CBannerParamsPage*>(dlg_->FindPage("Banner Text Parameters"));
    ASSERT_NE(banner, nullptr);
    CBannerParams* params = nullptr;
    ASSERT_EQ(app_->GetBannerParams(&params), KxErrors::e_NoError);
    banner->m_pRotation->setValue(90);
    // The settings store below a plain file cannot be written.
    const char* before = std::getenv("PLATE_REGISTRY_DIR");
    const std::string kept = before ? before : "";
    const fs::path blocker = fs::path(ProgramFolder()) / "not-a-folder";
    std::ofstream(blocker).flush();
    ::setenv("PLATE_REGISTRY_DIR", (blocker / "registry").c_str(), 1);
    const KxErrors::KxErrorT save = params->Save();
    const bool applied = banner->OnApply();
    if (before)
        ::setenv("PLATE_REGISTRY_DIR", kept.c_str(), 1);
    else
        ::unsetenv("PLATE_REGISTRY_DIR");
    fs::remove(blocker);
    ASSERT_NE(save, KxErrors::e_NoError);
    EXPECT_TRUE(applied);
    EXPECT_DOUBLE_EQ(params->m_Rotation, 90);
}

namespace {

// No plate to choose: the plate file missing, or empty.
class NoPlate : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        for (const char* sub : {"System Tests", "Component Tests"})
            fs::create_directories(fs::path(ProgramFolder()) / sub);
        const fs::path dat = fs::path(ProgramFolder()) / "plotter.dat";
        fs::remove(dat);
        if (GetParam()) std::ofstream(dat, std::ios::binary).flush();
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string&, unsigned flags) {
                std::lock_guard<std::mutex> g(lock_);
                boxes_.push_back(text);
                return plat::default_answer(flags);
            });
        app_ = std::make_unique<CRigbenchApp>();
        version_ = static_cast<const char*>(app_->GetVersion());
        CKxPrefs(app_->GetProgramName(), version_.c_str(), "Preferences")
            .SaveUsrParam("First Load", 0ul, 0);
        CKxPrefs(app_->GetProgramName(), version_.c_str(), "Main Dialog")
            .SaveAppParam("NoCheckEngineer", 1ul);
        app_->SetLibraryCheck([](std::string&) { return KxErrors::e_NoError; });
        ASSERT_EQ(app_->InitInstance(), 0);
        dlg_ = app_->MakeMainWindow();
        dlg_->show();
        page_ = dynamic_cast<CPlateParamsPage*>(dlg_->FindPage("Plate Parameters"));
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override {
        app_.reset();
        plat::set_message_box_handler({});
        KxErrorC::ClearStack();
        fs::remove(fs::path(ProgramFolder()) / "plotter.dat");
    }
    // Clicks the tab of that title, as the operator does.
    void ClickTab(const QString& title) {
        QTabBar* bar = dlg_->Tabs()->tabBar();
        for (int i = 0; i < bar->count(); ++i)
            if (bar->tabText(i) == title) {
                QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
                QApplication::processEvents();
                return;
            }
        ADD_FAILURE() << "no tab " << title.toStdString();
    }

    std::mutex lock_;
    std::vector<std::string> boxes_;
    std::string version_;
    std::unique_ptr<CRigbenchApp> app_;
    CRigbenchDlg* dlg_ = nullptr;
    CPlateParamsPage* page_ = nullptr;
};

} // namespace

// With no plate the tab is left as any other: what the fields hold is
// applied and saved, the strips too.
TEST_P(NoPlate, TheTabIsLeftAppliedAndSaved) {
    ClickTab("Plate Parameters");
    ASSERT_EQ(dlg_->Tabs()->currentWidget(), page_);
    EXPECT_EQ(page_->PlateList()->count(), 0);
    page_->m_pWidth->SetValueMM(250);
    page_->m_pHeight->SetValueMM(120);
    page_->m_pStripGap->SetValueMM(7);
    ClickTab("System Tests");
    EXPECT_NE(dlg_->Tabs()->currentWidget(), page_);
    EXPECT_EQ(dlg_->Tabs()->tabText(dlg_->Tabs()->currentIndex()), "System Tests");
    {
        std::lock_guard<std::mutex> g(lock_);
        EXPECT_TRUE(boxes_.empty());
    }
    CPlateParams next(app_->GetHostPrefs(), (ProgramFolder() + "/plotter.dat").c_str());
    (void)next.Load(0);
    const COverrides saved = next.GetOverrides();
    EXPECT_EQ(saved.m_bOverride, 1);
    EXPECT_DOUBLE_EQ(saved.m_Width, 0.25);
    EXPECT_DOUBLE_EQ(saved.m_Height, 0.12);
    CStripParams strips(app_->GetHostPrefs());
    ASSERT_EQ(strips.Load(0), KxErrors::e_NoError);
    EXPECT_DOUBLE_EQ(strips.m_Gap, 7);
}
INSTANTIATE_TEST_SUITE_P(PlateFile, NoPlate, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Empty" : "Missing";
                         });
