// The slur page's laser power field as the operator types into it: the page
// loaded by the host's loader, offscreen, running against the stand-in
// imager. A typed power outside 0 to 100 % is corrected to the nearest limit
// (the edit beeps and flashes, with no message of the page); the saved
// setting and the run take the corrected value, never a part of
// the keystrokes (150 once became 15).
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "ExposeTestSupport.h"
#include "PageRecorder.h"
#include "KxEdit.h"
#include "KxLogStream.h"
#include "KxQtWindow.h"
#include "platetest/typed_edit.h"
#include "platetest/dialogs.h"
#include "rigbench/ComponentTest.h"
#include "rigbench/RigbenchMessages.h"
#include "rigbenchcore/HostLogic.h"
#include "rigbenchcore/TestDLLLoader.h"

namespace fs = std::filesystem;
using exposetest::Jobs;

namespace {

using platetest::TakenIn;

using exposetest::ProgramFolder;
using exposetest::Recorder;

constexpr UINT kPowerField = 1033;

// The host's log, as its write hook receives it.
std::mutex g_LogLock;
std::vector<std::string> g_Log;
void WriteHook(unsigned, int, char* text) {
    std::lock_guard<std::mutex> guard(g_LogLock);
    g_Log.emplace_back(text ? text : "");
}
unsigned LevelHook() {
    return 20;
}
bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(g_LogLock);
    for (const std::string& line : g_Log)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// The page in the host's "Component Tests" folder with one test image, shown
// and ready for typing; a short typing pause unless a test says otherwise.
class SlurPower : public ::testing::Test {
protected:
    void SetUp() override {
        KxLogStreamC hooks(&WriteHook, nullptr, nullptr, &LevelHook);
        fs::create_directories(ProgramFolder() + "/Component Tests");
        fs::copy_file(SLURPAGE_MODULE, ProgramFolder() + "/Component Tests/slurpage.so",
                      fs::copy_options::skip_existing);
        const std::string folder = ProgramFolder() + "/Calibration Jobs/Slur/SM52 full";
        fs::create_directories(folder);
        std::ofstream(folder + "/a.pgb") << "page";
        record = ProgramFolder() + "/slur-power-record.txt";
        host = std::make_unique<exposetest::Host>(ProgramFolder(), record, "");
        delay = CKxEdit::SetTypeRateDelayMS(20);
        previousFlash = KxSetFlashHook([this](QWidget* w) { flashed.push_back(w); });
        ASSERT_EQ(loader.LoadDLLTests("Component Tests"), 0);
        ASSERT_EQ(loader.GetCount(), 1);
        page = loader.GetTest(0);
        ASSERT_TRUE(page->Create(nullptr));
        page->show();
        QTest::qWait(50); // shown (and painted) before the operator types
        recorder.page = page;
        page->SetPostInbox(recorder.GetInbox());
        field = dynamic_cast<QLineEdit*>(page->GetDlgItem(kPowerField));
        ASSERT_NE(field, nullptr);
    }
    void TearDown() override {
        KxSetFlashHook(previousFlash);
        CKxEdit::SetTypeRateDelayMS(delay);
    }
    // Empties the field and types `text` through the keyboard.
    void Type(const char* text) {
        recorder.messages.clear();
        flashed.clear();
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    // The saved "Start Power" setting.
    double SavedPower() {
        CKxPrefs* prefs = page->GetPrefs();
        if (!prefs) return -1;
        char* text = prefs->LoadUsrParam("Start Power", "", 0);
        const double value = text && *text ? std::strtod(text, nullptr) : -1;
        delete[] text;
        return value;
    }
    // Runs the page over its folder; the power of its one exposure.
    std::string RunPower() {
        std::remove(record.c_str());
        if (page->RunTest(nullptr) == 0) return "not started";
        if (!platetest::WaitFor([&] { return recorder.Ended(); }, 120000)) return "not ended";
        const auto jobs = Jobs(record);
        if (jobs.size() != 1) return std::to_string(jobs.size()) + " jobs";
        const auto power = jobs[0].keys.find("laserpower");
        return power == jobs[0].keys.end() ? "no power" : power->second;
    }

    std::string record;
    std::unique_ptr<exposetest::Host> host;
    TestDLLLoader loader{nullptr, 0};
    CComponentTest* page = nullptr;
    QLineEdit* field = nullptr;
    Recorder recorder;
    std::vector<QWidget*> flashed;
    KxFlashHookT previousFlash;
    unsigned long delay = 0;
};

// Browse (1026) opens the folder browser at the current folder: a chosen
// folder goes into 1027 and its tool tip; a cancel changes nothing.
TEST_F(SlurPower, BrowseChoosesTheImageFolder) {
    constexpr UINT kBrowse = 1026, kFolder = 1027;
    auto* folderField = dynamic_cast<QLineEdit*>(page->GetDlgItem(kFolder));
    auto* browse = dynamic_cast<QPushButton*>(page->GetDlgItem(kBrowse));
    ASSERT_NE(folderField, nullptr);
    ASSERT_NE(browse, nullptr);
    // The chosen folder holds an image too: the page keeps it for later runs.
    const std::string chosen = ProgramFolder() + "/Calibration Jobs/Slur/Other";
    fs::create_directories(chosen);
    std::ofstream(chosen + "/a.pgb") << "page";
    const std::string before = folderField->text().toStdString();
    QString startedAt;
    {
        platetest::ModalAnswer choose([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog) return;
            startedAt = dialog->directory().absolutePath();
            const QFileInfo info(QString::fromStdString(chosen));
            dialog->setDirectory(info.absolutePath());
            if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(info.fileName());
            static_cast<QDialog*>(dialog)->accept();
        });
        browse->click();
        EXPECT_TRUE(choose.seen());
    }
    EXPECT_EQ(startedAt.toStdString(), fs::weakly_canonical(before).string());
    EXPECT_EQ(folderField->text().toStdString(), chosen);
    EXPECT_EQ(folderField->toolTip().toStdString(), chosen);
    recorder.messages.clear();
    {
        platetest::ModalAnswer cancel([](QWidget* w) {
            if (auto* dialog = qobject_cast<QFileDialog*>(w))
                static_cast<QDialog*>(dialog)->reject();
        });
        browse->click();
        EXPECT_TRUE(cancel.seen());
    }
    EXPECT_EQ(folderField->text().toStdString(), chosen);
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(SlurPower, TypedPowersAreTakenInOrHeldAtTheNearestLimit) {
    struct Case {
        const char* typed;
        double taken;
        const char* exposed; // the control file's laser power
        bool refused;        // the edit flashes
    } cases[] = {
        {"150", 100.0, "100.00", true},
        {"37.5", 37.5, "37.50", false},
        {"100", 100.0, "100.00", false},
        {"0.25", 0.25, "0.25", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        Type(c.typed);
        ASSERT_TRUE(TakenIn(field)); // the operator pauses: the edit takes the text in
        EXPECT_EQ(!flashed.empty(), c.refused);
        const auto alerts = recorder.Texts(RigbenchMsg::kAlert);
        EXPECT_TRUE(alerts.empty()) << alerts.front();
        EXPECT_FALSE(Logged("was changed to"));
        EXPECT_TRUE(page->OnApply());
        EXPECT_DOUBLE_EQ(SavedPower(), c.taken);
        EXPECT_EQ(RunPower(), c.exposed);
    }
}

// Apply or Run pressed while the operator is still typing: the text is taken
// in (and held at the nearest limit) then.
TEST_F(SlurPower, TextTypedJustBeforeApplyOrRunIsTakenIn) {
    CKxEdit::SetTypeRateDelayMS(60000);
    Type("250");
    EXPECT_EQ(RunPower(), "100.00");
    EXPECT_FALSE(flashed.empty());

    Type("42");
    EXPECT_TRUE(page->OnApply());
    EXPECT_DOUBLE_EQ(SavedPower(), 42.0);
    Type("101");
    EXPECT_TRUE(page->OnApply());
    EXPECT_DOUBLE_EQ(SavedPower(), 100.0);
    QTest::qWait(50); // the page's messages reach the host
    for (const std::string& alert : recorder.Texts(RigbenchMsg::kAlert))
        EXPECT_EQ(alert.find("was changed to"), std::string::npos) << alert;
    EXPECT_FALSE(Logged("was changed to"));
}

} // namespace
