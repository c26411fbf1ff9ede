// The sound controls page with its window (offscreen): the theme-name timer,
// the rows' immediate saves, the requests through the test thread, and the
// plug-in as the host's loader sees it.
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QPixmap>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KxAppUtils.h"
#include "SoundPage.h"
#include "platetest/dialogs.h"
#include "platform/notify.h"
#include "rigbench/RigbenchParams.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"
#include "sound_fixture.h"

using namespace soundpage;
using namespace soundpage::testing;
namespace fs = std::filesystem;

namespace {

class SoundPageTest : public SoundFolderTest {
protected:
    void SetUp() override {
        SoundFolderTest::SetUp();
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string& title, unsigned f) {
                boxes.push_back(text);
                titles.push_back(title);
                if (answers.empty()) return plat::default_answer(f);
                const int a = answers.front();
                answers.pop_front();
                return a;
            });
        page = std::make_unique<CsoundpagePage>(nullptr);
        ASSERT_TRUE(page->Create(nullptr));
        page->EnableButtons(1);
    }
    void TearDown() override {
        page.reset();
        plat::set_message_box_handler({});
        SoundFolderTest::TearDown();
    }
    // Runs the request the page set up, as the host would on Run.
    void RunRequest() {
        ASSERT_NE(page->RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return page->HasEnded(); }, 30000));
        QApplication::processEvents();
        page->EnableButtons(1);
    }
    void Type(const QString& text) {
        page->Themes()->setEditText(text);
        emit page->Themes()->lineEdit()->textEdited(text);
    }
    void WaitForTimer() {
        ASSERT_TRUE(page->TimerRunning());
        ASSERT_TRUE(platetest::WaitFor([&] { return !page->TimerRunning(); }, 10000));
    }

    std::unique_ptr<CsoundpagePage> page;
    std::vector<std::string> boxes;
    std::vector<std::string> titles;
    std::deque<int> answers;
};

} // namespace

TEST_F(SoundPageTest, TypedNamesAreCutAndCompletedAfterTheTimer) {
    Type("Night");
    page->OnNew();
    RunRequest();
    EXPECT_TRUE(Exists("Night.xml"));
    EXPECT_EQ(page->Themes()->currentText().toStdString(), "Night");
    EXPECT_FALSE(page->NewButton()->isEnabled()); // listed

    Type("my theme");
    WaitForTimer();
    EXPECT_EQ(page->Themes()->currentText().toStdString(), "my");
    EXPECT_TRUE(page->NewButton()->isEnabled());

    Type("Ni");
    WaitForTimer();
    EXPECT_EQ(page->Themes()->currentText().toStdString(), "Night");

    // Pressed before the timer: the request cuts the name itself.
    Type("a/b");
    page->OnNew();
    RunRequest();
    EXPECT_TRUE(Exists("a.xml"));
    const auto files = Files();
    Type("/x");
    page->OnNew();
    RunRequest();
    EXPECT_EQ(Files(), files);
}

// A theme chosen from the list's drop-down as the operator does (the
// entry made current in the open list and Return pressed): only a change
// of the selection asks for a switch.
TEST_F(SoundPageTest, OnlyAnotherThemeChosenFromTheListSwitches) {
    for (const char* name : {"Day", "Night"}) {
        Type(name);
        page->OnNew();
        RunRequest();
    }
    QComboBox* themes = page->Themes();
    ASSERT_EQ(themes->count(), 2);
    const int night = themes->findText("Night");
    const int day = themes->findText("Day");
    ASSERT_EQ(themes->currentIndex(), night);
    auto choose = [&](int index) {
        themes->showPopup();
        themes->view()->setCurrentIndex(themes->model()->index(index, 0));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(themes->view(), &press);
        QApplication::processEvents();
    };

    // The selected theme again: no request, so nothing is saved.
    page->Model().m_Request = kNone;
    page->Model().m_RequestTheme.clear();
    choose(night);
    EXPECT_FALSE(themes->view()->isVisible());
    EXPECT_EQ(page->Model().m_Request.load(), int(kNone));
    EXPECT_TRUE(page->Model().m_RequestTheme.empty());

    // Another theme: the switch to it.
    choose(day);
    EXPECT_EQ(themes->currentIndex(), day);
    EXPECT_EQ(page->Model().m_Request.load(), int(kSwitchTheme));
    EXPECT_EQ(page->Model().m_RequestTheme, "Day");
    RunRequest();
    EXPECT_EQ(themes->currentText().toStdString(), "Day");
    ASSERT_NE(page->Model().m_Beep.GetCurrentTheme(), nullptr);
    EXPECT_STREQ(page->Model().m_Beep.GetCurrentTheme(), "Day");
}

// A theme file that the test hands out itself: a reader of it waits until
// Release(), so that a request that loads the theme is held there.
class HeldFile {
public:
    explicit HeldFile(std::string path) : path_(std::move(path)) {
        std::ifstream in(path_, std::ios::binary);
        text_.assign(std::istreambuf_iterator<char>(in), {});
        fs::remove(path_);
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    }
    ~HeldFile() { Release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool made() const { return made_; }
    // True once a reader has opened the file: it now waits for its text.
    bool Opened() {
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        return fd_ >= 0;
    }
    // The reader gets the file's text; a reader still to come finds the
    // file as it was.
    void Release() {
        if (fd_ >= 0) {
            (void)::fcntl(fd_, F_SETFL, 0);
            (void)!::write(fd_, text_.data(), text_.size());
            ::close(fd_);
            fd_ = -1;
        }
        if (made_) {
            fs::remove(path_);
            std::ofstream(path_, std::ios::binary) << text_;
            made_ = false;
        }
    }

private:
    std::string path_;
    std::string text_;
    bool made_ = false;
    int fd_ = -1;
};

// A name typed while a removal runs on the test thread is completed from
// the list as it is shown: the removal has already taken the theme out of
// the page's model, and the list shows it until the request has ended.
TEST_F(SoundPageTest, ATypedNameIsCompletedFromTheShownListWhileARemovalRuns) {
    for (const char* name : {"Day", "Night"}) {
        Type(name);
        page->OnNew();
        RunRequest();
    }
    QComboBox* themes = page->Themes();
    ASSERT_EQ(themes->count(), 2);
    const int day = themes->findText("Day");
    const int night = themes->findText("Night");
    ASSERT_LT(day, night);
    themes->setCurrentIndex(day);
    RunRequest();
    ASSERT_EQ(themes->currentText().toStdString(), "Day");

    // Removing "Day" makes "Night" current and loads it: that load waits
    // for the test.
    HeldFile night_file(root + "/Night.xml");
    ASSERT_TRUE(night_file.made());
    answers = {plat::kIdYes};
    ASSERT_TRUE(page->RemoveButton()->isEnabled());
    page->RemoveButton()->click();
    ASSERT_NE(page->RunTest(nullptr), 0);
    ASSERT_TRUE(platetest::WaitFor([&] { return night_file.Opened(); }, 30000));
    ASSERT_FALSE(page->HasEnded());
    ASSERT_EQ(themes->count(), 2);

    Type("Ni");
    WaitForTimer();
    EXPECT_EQ(themes->currentIndex(), night);
    EXPECT_EQ(themes->currentText().toStdString(), "Night");

    night_file.Release();
    ASSERT_TRUE(platetest::WaitFor([&] { return page->HasEnded(); }, 30000));
    QApplication::processEvents();
    EXPECT_FALSE(Exists("Day.xml"));
    ASSERT_EQ(themes->count(), 1);
    EXPECT_EQ(themes->currentText().toStdString(), "Night");
}

TEST_F(SoundPageTest, RowsAndFlagsAreSavedAtOnce) {
    Type("Night");
    page->OnNew();
    RunRequest();
    // A row's Enable check.
    page->RowEnable(2)->click();
    EXPECT_NE(Read("Night.xml").find("m_bEnabled = \"0\""), std::string::npos);
    // Browse opens the file dialog with the sound files' filter at the file
    // the row shows; a confirmed file's full path is the row's sound.
    const std::string wave = Wave("chosen.wav");
    page->RowName(0)->setText(QString::fromStdString(Wave("shown.wav")));
    QStringList filters;
    QString startedIn;
    {
        platetest::ModalAnswer choose([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog) return;
            filters = dialog->nameFilters();
            startedIn = dialog->directory().absolutePath();
            const QFileInfo info(QString::fromStdString(wave));
            dialog->setDirectory(info.absolutePath());
            if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                name->setText(info.fileName());
            static_cast<QDialog*>(dialog)->accept();
        });
        page->RowBrowse(0)->click();
        EXPECT_TRUE(choose.seen());
    }
    EXPECT_EQ(filters, (QStringList{"Sound Files (*.wav)", "All Files (*)"}));
    EXPECT_EQ(startedIn, QFileInfo(QString::fromStdString(wave)).absolutePath());
    EXPECT_EQ(page->RowName(0)->text().toStdString(), wave);
    EXPECT_NE(Read("Night.xml").find(wave), std::string::npos);
    // A cancelled Browse changes nothing.
    {
        platetest::ModalAnswer cancel([](QWidget* w) {
            if (auto* dialog = qobject_cast<QFileDialog*>(w))
                static_cast<QDialog*>(dialog)->reject();
        });
        page->RowBrowse(0)->click();
        EXPECT_TRUE(cancel.seen());
    }
    EXPECT_EQ(page->RowName(0)->text().toStdString(), wave);

    // Enable All clear: Enable and Play off, Browse on.
    page->EnableAll()->click();
    RunRequest();
    EXPECT_NE(Read("Night.xml").find("m_bSilent = \"1\""), std::string::npos);
    EXPECT_FALSE(page->RowEnable(0)->isEnabled());
    EXPECT_FALSE(page->RowPlay(0)->isEnabled());
    EXPECT_TRUE(page->RowBrowse(0)->isEnabled());

    // Locked with Enable All: only Play; Remove off.
    page->EnableAll()->click();
    RunRequest();
    page->LockTheme()->setVisible(true);
    page->LockTheme()->click();
    RunRequest();
    EXPECT_TRUE(page->RowPlay(0)->isEnabled());
    EXPECT_FALSE(page->RowEnable(0)->isEnabled());
    EXPECT_FALSE(page->RowBrowse(0)->isEnabled());
    EXPECT_FALSE(page->RemoveButton()->isEnabled());
}

// The host's load defaults: the controls show the defaults the player holds,
// also when they cannot be saved.
TEST_F(SoundPageTest, LoadDefaultsShowsThemEvenWhenTheSaveFails) {
    for (bool saveFails : {false, true}) {
        SCOPED_TRACE(saveFails ? "save fails" : "saved");
        SetStatsDir(dir.path());
        Type("Night");
        page->OnNew();
        RunRequest();
        if (page->RowEnable(2)->isChecked()) page->RowEnable(2)->click(); // off, saved
        ASSERT_FALSE(page->RowEnable(2)->isChecked());
        if (saveFails) DropStatsDir();
        page->OnUpdateContent(1, nullptr);
        // The default sound of the row is on.
        EXPECT_TRUE(page->RowEnable(2)->isChecked());
    }
}

TEST_F(SoundPageTest, RemoveAsksFirst) {
    CRigbenchParams host;
    Type("Night");
    page->OnNew();
    RunRequest();
    answers = {plat::kIdNo};
    page->OnRemove();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Do you really want to delete the theme: Night?");
    // Titled with the application, as a plain Yes/No box is.
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], static_cast<const char*>(host.GetProductName()));
    EXPECT_FALSE(titles[0].empty());
    EXPECT_TRUE(Exists("Night.xml"));
    answers = {plat::kIdYes};
    page->OnRemove();
    RunRequest();
    EXPECT_FALSE(Exists("Night.xml"));
    EXPECT_EQ(page->Themes()->count(), 0);
}

TEST_F(SoundPageTest, ScreenshotOfTheSoundPage) {
    const char* target = std::getenv("RIGBENCH_SCREENSHOTS");
    const std::string folder = target && *target ? target : dir.path();
    fs::create_directories(folder);
    Type("Night");
    page->OnNew();
    RunRequest();
    page->LockTheme()->setVisible(true);
    page->resize(760, 320);
    page->show();
    QApplication::processEvents();
    const std::string path = folder + "/soundpage.png";
    ASSERT_TRUE(page->grab().save(QString::fromStdString(path), "PNG"));
    EXPECT_GT(fs::file_size(path), 1000u);
}

TEST(SoundpagePlugIn, TheLoaderLoadsItFromItsFolderWithItsTag) {
    KxCString programFolder;
    ASSERT_EQ(CKxAppUtils::GetModulePath(programFolder, true), 0);
    const std::string folder = std::string(programFolder) + "/Soundpage Tests";
    fs::create_directories(folder);
    fs::copy_file(SOUNDPAGE_MODULE, folder + "/soundpage.so", fs::copy_options::overwrite_existing);
    auto rows = RigbenchTables::SystemTestTable();
    TestDLLLoader loader(rows.data(), static_cast<int>(rows.size()));
    ASSERT_EQ(loader.LoadDLLTests("Soundpage Tests"), 0);
    ASSERT_EQ(loader.GetCount(), 1);
    EXPECT_STREQ(loader.GetTest(0)->GetTestName(), "soundpagePage");
    EXPECT_EQ(loader.GetTest(0)->GetTestData().m_bSystemTest, 1);
    loader.UnloadAll();
}
