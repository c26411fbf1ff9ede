// The requeue configuration's dialogs on the offscreen platform: what the
// controls show and store, the filters of the numeric edits, Preferences,
// the setup and Add queues dialogs, the running check and OK.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "dialogs.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "platform/presence.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the "\r\n" ends as they are on disk. A file that cannot be opened reads as an
// empty string, so a later find for text in it fails the check instead of throwing.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the parent folders first and replaces a file that already exists. The stream is a
// temporary, so the text is flushed and the file closed before the next statement, and a dialog
// opened right after reads it whole.
void WriteAll(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Maps each path below root to the file's bytes, or to "<dir>" for a folder. Two equal snapshots
// therefore show that nothing was added, removed or rewritten with other content in between; a
// rewrite with the same bytes goes unnoticed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] =
            e.is_regular_file() ? ReadAll(e.path().string()) : "<dir>";
    return out;
}

// Builds one line of Queues.cfg: 42 fields joined by "::", with a single space for a field that is
// not given. Record({{0, "North"}, {3, "0"}}) starts "North:: :: ::0:: ". Keys from 42 up are
// ignored. The map is taken by value because operator[] needs one that is not const.
std::string Record(std::map<int, std::string> set) {
    std::string out;
    for (int i = 0; i < 42; ++i)
        out += (i ? "::" : "") + (set.count(i) ? set[i] : std::string(" "));
    return out + "\r\n";
}

// The controls carry their number as object name, so 1001 is looked up as "1001". A miss is
// recorded with EXPECT and returned as null, since ASSERT cannot be used in a function that
// returns a value.
template <typename T> T* Find(QWidget* w, int id) {
    T* c = w->findChild<T*>(QString::number(id));
    EXPECT_NE(c, nullptr) << id;
    return c;
}

// Each test gets its own fixture and with it a fresh folder holding a small setup. Message boxes
// are answered by a handler instead of a user, so a test can check which texts came up and go on
// without waiting.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        h = dir.path();
        WriteAll(h + "/Applications.cfg",
                 "ticketgen.exe::P::N::1::0::0::0::1\r\nImager.exe::P::N::1::0::0::0::1\r\n"
                 "other.exe::P::N::1::0::0::0::1\r\n");
        // Field 3 ties a queue to a line of Applications.cfg, counted from 0. North and South (0)
        // belong to ticketgen.exe and come up as the barcode queues, Plate (1) belongs to
        // Imager.exe and becomes the imager queue, and Middle and Tail (2) are the ones left for
        // the Add queues dialog. Hold, with 201, is in none of these groups.
        WriteAll(h + "/Queues.cfg", Record({{0, "North"}, {3, "0"}, {5, "-1"}}) +
                                        Record({{0, "Hold"}, {3, "201"}, {5, "-1"}}) +
                                        Record({{0, "Middle"}, {3, "2"}, {5, "-1"}}) +
                                        Record({{0, "South"}, {3, "0"}, {5, "-1"}}) +
                                        Record({{0, "Plate"}, {3, "1"}, {5, "-1"}}) +
                                        Record({{0, "Tail"}, {3, "2"}, {5, "-1"}}));
        // An empty file is enough for a readable setup; OkWritesAndClosesOrStaysOpen removes it to
        // get one that is not.
        WriteAll(h + "/Preferences.cfg", "");
        fs::create_directories(h + "/Requeue");
        // The handler reads answer at the time of the call, so a test may change it between two
        // boxes.
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string&, unsigned) {
                boxes.push_back(text);
                return answer;
            });
    }
    // The handler holds this, so it has to be gone before the fixture is destroyed.
    void TearDown() override { plat::set_message_box_handler({}); }

    // "-nowarning" skips the running check, which RunningCheck tests by itself. The tests change
    // state behind the open dialog and read it back, so state must be declared before the dialog
    // and outlive it.
    std::unique_ptr<CRequeuecfgDlg> Open(rqc::Requeue& state) {
        auto d = std::make_unique<CRequeuecfgDlg>(state);
        EXPECT_TRUE(d->Init("-nowarning"));
        d->show();
        return d;
    }

    platetest::TempDir dir{"rqui"};
    std::string h;
    // Texts of the boxes shown so far, oldest first. Tests with several steps clear it so that
    // they count one step's boxes.
    std::vector<std::string> boxes;
    int answer = plat::kIdOk;
};

TEST_F(Dialogs, NumericEditsSlotsAndRotation) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    // North and South, in the order of Queues.cfg; the indexes 0 and 1 below rely on this.
    ASSERT_EQ(state.queues.size(), 2u);
    QLineEdit* x = Find<QLineEdit>(d.get(), 1001);
    QLineEdit* slotEdit = Find<QLineEdit>(d.get(), 1034);
    // In "1a2.3.4-" the letter, the second point and the minus after a digit are dropped, which
    // leaves "12.34". A leading minus stays. The slot edit takes no point, so "2.5" becomes 25 and
    // not 2.
    struct Case {
        QLineEdit* edit;
        const char* typed;
        const char* shown;
    } cases[] = {{x, "1a2.3.4-", "12.34"}, {x, "-5-", "-5"}, {slotEdit, "2.5", "25"}};
    for (const Case& c : cases) {
        c.edit->clear();
        QTest::keyClicks(c.edit, c.typed);
        EXPECT_EQ(c.edit->text().toStdString(), c.shown) << c.typed;
    }
    // The slot count is brought into 1 to 99 when it is stored, not while it is edited: 150 is
    // stored as 99 and 0 as 1.
    for (const auto& [typed, stored] :
         std::vector<std::pair<const char*, int>>{{"150", 99}, {"0", 1}, {"7", 7}}) {
        slotEdit->setText(typed);
        d->StoreQueueSettings(0);
        EXPECT_EQ(state.queues[0]->slotCount, stored) << typed;
    }
    QComboBox* rotation = Find<QComboBox>(d.get(), 1003);
    // The entries go up in steps of 90 degrees, so index 3 is 270.
    rotation->setCurrentIndex(3);
    d->StoreQueueSettings(0);
    EXPECT_EQ(state.queues[0]->rotate, 270);
    state.queues[1]->rotate = 90;
    d->ShowQueueSettings(1);
    EXPECT_EQ(rotation->currentText(), "90 degrees");
    // No entry stands for 45 degrees. The box then keeps what it showed before, here the 90 of the
    // second queue.
    state.queues[0]->rotate = 45;
    d->ShowQueueSettings(0);
    EXPECT_EQ(rotation->currentText(), "90 degrees");
}

// A dropped character moves the caret by one position of the edit, however
// many bytes its UTF-8 form has; the text after the caret stays.
TEST_F(Dialogs, NumericFilterCountsCharacters) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    QLineEdit* x = Find<QLineEdit>(d.get(), 1001);
    const struct {
        const char* before; // the caret at its end, "|" marks the text after it
        const char* inserted;
        const char* shown;
        int caret;
    } cases[] = {
        {"", "1\u00e92", "12", 2}, // two bytes
        {"", "1\u20ac2", "12", 2}, // three bytes
        {"",
         "1\U0001F600"
         "2",
         "12", 2},                          // four bytes, two positions
        {"|34", "\u00e9\u00e91", "134", 1}, // text after the caret
        {"5|", "\u00e9-.", "5.", 2},        // a minus after a digit goes too
    };
    // Without a bar indexOf gives -1 and the caret goes to the end. "|34" has the bar at 0: the
    // edit holds "34" with the caret in front, and inserting two dropped characters and a 1 gives
    // "134" with the caret at 1. insert() hands over the whole text at once, as a paste would.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inserted);
        const QString before = QString::fromUtf8(c.before);
        const qsizetype bar = before.indexOf('|');
        x->setText(QString(before).remove('|'));
        x->setCursorPosition(static_cast<int>(bar < 0 ? before.size() : bar));
        x->insert(QString::fromUtf8(c.inserted));
        EXPECT_EQ(x->text().toStdString(), c.shown);
        EXPECT_EQ(x->cursorPosition(), c.caret);
    }
    // The same with key events, where the dropped character arrives alone. A caret moved back too
    // far would put the 8 in front of the 7.
    x->clear();
    QTest::keyClicks(x, "7");
    QTest::sendKeyEvent(QTest::Click, x, Qt::Key_Eacute, QString::fromUtf8("\u00e9"),
                        Qt::NoModifier);
    QTest::keyClicks(x, "8");
    EXPECT_EQ(x->text(), "78");
    EXPECT_EQ(x->cursorPosition(), 2);
}

TEST_F(Dialogs, UnitsAndPreferences) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    // Positions are held in millimetres whatever units is, and converted for display: 25.4 shows
    // as "1.00" with units 1 (inches, two decimals) and as "25.4" with units 0 (one decimal).
    state.queues[0]->positionX = 25.4;
    state.units = 1;
    d->ShowQueueSettings(0);
    QLineEdit* x = Find<QLineEdit>(d.get(), 1001);
    EXPECT_EQ(x->text(), "1.00");
    EXPECT_EQ(Find<QLabel>(d.get(), 1014)->text(), "in");

    // Margins of 12.7 mm in the Preferences dialog, switched to inches.
    state.margins[0] = 12.7;
    // The hook stands in for the user at the modal dialog: it works the controls, closes the
    // dialog and returns true for accepted, false for cancelled. It must be set before
    // OnPreferences is called.
    d->runPreferences = [](CPreferencesDlg& p) {
        QLineEdit* left = Find<QLineEdit>(&p, 1004);
        EXPECT_EQ(left->text(), "0.50");
        // The units are switched there and back, and the margin has to follow each time: 12.7 /
        // 25.4 = 0.50. The last switch leaves millimetres chosen for the accept.
        Find<QComboBox>(&p, 1020)->setCurrentIndex(0);
        EXPECT_EQ(left->text(), "12.7");
        Find<QComboBox>(&p, 1020)->setCurrentIndex(1);
        EXPECT_EQ(left->text(), "0.50");
        Find<QComboBox>(&p, 1020)->setCurrentIndex(0);
        // Stored as the whole number 14: the part after the point is cut off, neither rounded up
        // nor joined on as 145.
        Find<QLineEdit>(&p, 1034)->setText("14.5");
        p.accept();
        return true;
    };
    d->OnPreferences();
    EXPECT_EQ(state.units, 0);
    EXPECT_EQ(x->text(), "25.4");
    EXPECT_NEAR(state.margins[0], 12.7, 1e-9);
    EXPECT_EQ(state.expiry, 14);

    // Cancel changes nothing.
    d->runPreferences = [](CPreferencesDlg& p) {
        Find<QComboBox>(&p, 1020)->setCurrentIndex(1);
        p.reject();
        return false;
    };
    d->OnPreferences();
    EXPECT_EQ(state.units, 0);
}

// The imager queue is not a barcode queue at first. Turning stitching on puts it in both the name
// box and state.queues, and turning it off takes it out of both; the two must stay in step.
// FindBarcodeQueue gives a negative index for a name it does not find.
TEST_F(Dialogs, StitchingAddsAndRemovesTheImagerQueue) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    ASSERT_EQ(state.imager_queue, "Plate");
    QComboBox* names = Find<QComboBox>(d.get(), 1000);
    for (bool on : {true, false}) {
        d->runPreferences = [on](CPreferencesDlg& p) {
            Find<QCheckBox>(&p, 1029)->setChecked(on);
            p.accept();
            return true;
        };
        d->OnPreferences();
        EXPECT_EQ(names->findText("Plate") >= 0, on);
        EXPECT_EQ(state.FindBarcodeQueue("Plate") >= 0, on);
    }
}

// Preferences that change the units and the stitching at once: the shown
// queue is stored in the units it was shown in, and the edits end in the new
// units, converted once.
TEST_F(Dialogs, StitchWithAUnitsChangeKeepsThePositions) {
    // Turning stitching on moves the selection to Plate, whose position is 0, hence "0.00" in the
    // first row although 25.4 was typed for North. In the other rows Plate goes away and a
    // ticketgen queue is shown, with its 25.4 mm in the new units.
    const struct {
        const char* name;
        int from_units;
        const char* typed; // into North's horizontal position; none: the
                           // imager queue is shown, North and South hold 25.4 mm
        int to_units;
        bool stitch_before, stitch_after;
        const char* shown;
    } cases[] = {
        {"mm to in, stitch on", 0, "25.4", 1, false, true, "0.00"},
        {"mm to in, stitch off", 0, "25.4", 1, true, false, "1.00"},
        {"in to mm, stitch off", 1, "1.00", 0, true, false, "25.4"},
        {"mm to in, stitch off from the imager queue", 0, nullptr, 1, true, false, "1.00"},
        {"in to mm, stitch off from the imager queue", 1, nullptr, 0, true, false, "25.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rqc::Requeue state(h + "/Requeue/requeuecfg");
        auto d = Open(state);
        ASSERT_EQ(state.imager_queue, "Plate");
        QComboBox* names = Find<QComboBox>(d.get(), 1000);
        QLineEdit* x = Find<QLineEdit>(d.get(), 1001);
        // Goes through the Preferences button, so the click's own path is tested together with the
        // dialog. The hook copies units and stitch, while d is held by reference.
        auto preferences = [&](int units, bool stitch) {
            d->runPreferences = [units, stitch](CPreferencesDlg& p) {
                Find<QComboBox>(&p, 1020)->setCurrentIndex(units);
                Find<QCheckBox>(&p, 1029)->setChecked(stitch);
                p.accept();
                return true;
            };
            QTest::mouseClick(Find<QPushButton>(d.get(), 1013), Qt::LeftButton);
        };
        // The first run only brings the dialog to the row's starting units and stitching; the
        // second one, below, is the change under test.
        preferences(c.from_units, c.stitch_before);
        if (c.typed) {
            d->ShowQueueSettings(0); // North
            // Typed, not set in state, so the value exists only in the edit until the dialog
            // stores it. That is what makes the order of storing and changing units visible.
            x->clear();
            QTest::keyClicks(x, c.typed);
        } else {
            ASSERT_EQ(names->currentText(), "Plate");
            // Both get the same value, so the expected text holds whichever of them is shown once
            // Plate is gone.
            for (int i : {0, 1}) // North and South
                state.queues[static_cast<size_t>(i)]->positionX = 25.4;
        }
        preferences(c.to_units, c.stitch_after);
        EXPECT_EQ(names->findText("Plate") >= 0, c.stitch_after);
        // Catches a value read in the wrong units: "1.00" taken as millimetres would store 1, and
        // "25.4" taken as inches would store 645.16.
        EXPECT_NEAR(state.queues[0]->positionX, 25.4, 1e-9);
        EXPECT_EQ(x->text().toStdString(), c.shown);
        // North is loaded again from state, which shows that the stored value and the new units
        // agree even where another queue was on display before.
        d->ShowQueueSettings(0);
        EXPECT_EQ(x->text().toStdString(), c.to_units == 1 ? "1.00" : "25.4");
    }
}

// Stitching with an imager queue that is already a barcode queue adds no
// second record of it: on OK its own settings reach its file.
TEST_F(Dialogs, StitchInABarcodeQueueKeepsItsSettings) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    QComboBox* names = Find<QComboBox>(d.get(), 1000);
    // Makes North, already a barcode queue, the imager queue as well.
    d->runSetup = [](CSetupDlg& s) {
        QComboBox* imager = Find<QComboBox>(&s, 1028);
        imager->setCurrentIndex(imager->findText("North"));
        s.accept();
        return true;
    };
    QTest::mouseClick(Find<QPushButton>(d.get(), 1023), Qt::LeftButton);
    ASSERT_EQ(state.imager_queue, "North");
    ASSERT_EQ(names->currentText(), "North");
    QLineEdit* slotEdit = Find<QLineEdit>(d.get(), 1034);
    // The 5 is still only in the edit when Preferences opens. If stitching added a second North or
    // reloaded the old record, the 5 would be lost by the time OK writes the file.
    slotEdit->clear();
    QTest::keyClicks(slotEdit, "5");
    d->runPreferences = [](CPreferencesDlg& p) {
        Find<QCheckBox>(&p, 1029)->setChecked(true);
        p.accept();
        return true;
    };
    QTest::mouseClick(Find<QPushButton>(d.get(), 1013), Qt::LeftButton);
    EXPECT_TRUE(state.stitch);
    ASSERT_EQ(state.queues.size(), 2u);
    EXPECT_EQ(names->count(), 2);
    EXPECT_EQ(names->currentText(), "North");
    EXPECT_EQ(slotEdit->text(), "5");
    QTest::mouseClick(Find<QPushButton>(d.get(), 1), Qt::LeftButton);
    // The text after << is evaluated only when the check fails, so at(0) is not reached while
    // boxes is empty.
    EXPECT_TRUE(boxes.empty()) << boxes.at(0);
    EXPECT_NE(ReadAll(h + "/barcodes/North.cfg").find("slotCount 5"), std::string::npos)
        << ReadAll(h + "/barcodes/North.cfg");
    // North and South, each once.
    const std::string ini = ReadAll(h + "/Requeue/requeuecfg.ini");
    // Counts the occurrences of the key, moving on by one character after each hit.
    int listed = 0;
    for (size_t at = ini.find("barcodeQueue"); at != std::string::npos;
         at = ini.find("barcodeQueue", at + 1))
        ++listed;
    EXPECT_EQ(listed, 2) << ini;
}

TEST_F(Dialogs, NoQueuesShowsThePlaceholder) {
    // With neither ticketgen.exe nor Imager.exe listed, the one queue belongs to other.exe and the
    // dialog starts with no barcode queue.
    WriteAll(h + "/Applications.cfg", "other.exe::P::N::1::0::0::0::1\r\n");
    WriteAll(h + "/Queues.cfg", Record({{0, "Only"}, {3, "0"}}));
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    QComboBox* names = Find<QComboBox>(d.get(), 1000);
    EXPECT_EQ(names->currentText(), "(Please define Ostrel setup)");
    // The queue's own controls are disabled without a queue, while the rotation box (1003) stays
    // enabled. A selection of -1 means that no queue is chosen, although the name box shows the
    // placeholder.
    for (int id : {1000, 1022, 1001, 1002, 1034})
        EXPECT_FALSE(Find<QWidget>(d.get(), id)->isEnabled()) << id;
    EXPECT_TRUE(Find<QWidget>(d.get(), 1003)->isEnabled());
    EXPECT_EQ(d->selection(), -1);

    // Defining one queue in the setup removes the placeholder.
    d->runSetup = [](CSetupDlg& s) {
        s.runAdd = [](CAddQueuesDlg& a) {
            QListWidget* list = Find<QListWidget>(&a, 1025);
            list->item(0)->setSelected(true);
            a.accept();
            return true;
        };
        s.OnAdd();
        s.accept();
        return true;
    };
    d->OnSetup();
    EXPECT_EQ(names->count(), 1);
    EXPECT_EQ(names->currentText(), "Only");
    EXPECT_TRUE(Find<QWidget>(d.get(), 1022)->isEnabled());
}

TEST_F(Dialogs, SetupAddRemoveAndImagerChoice) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    // A mark to recognise the record by: if the setup dialog built its queues anew from their
    // names, South would come back without the 5.
    state.queues[1]->slotCount = 5; // South
    std::vector<std::string> offered;
    d->runSetup = [&offered](CSetupDlg& s) {
        QListWidget* list = Find<QListWidget>(&s, 1025);
        EXPECT_FALSE(Find<QPushButton>(&s, 1027)->isEnabled());
        // Selects the second entry before the first, so the order of the result cannot come from
        // the order of selection. The names are copied to offered because the dialog's list is
        // gone when they are checked.
        s.runAdd = [&offered](CAddQueuesDlg& a) {
            QListWidget* avail = Find<QListWidget>(&a, 1025);
            for (int i = 0; i < avail->count(); ++i)
                offered.push_back(avail->item(i)->text().toStdString());
            avail->item(1)->setSelected(true); // Tail
            avail->item(0)->setSelected(true); // Middle
            a.accept();
            return true;
        };
        s.OnAdd();
        std::vector<std::string> shown;
        for (int i = 0; i < list->count(); ++i)
            shown.push_back(list->item(i)->text().toStdString());
        // New queues are placed by their order in Queues.cfg, not put at the end: Middle comes
        // between North and South.
        EXPECT_EQ(shown, (std::vector<std::string>{"North", "Middle", "South", "Tail"}));
        list->item(0)->setSelected(true);
        EXPECT_TRUE(Find<QPushButton>(&s, 1027)->isEnabled());
        s.OnRemove();
        // The first entry stands for no choice and is stored as an empty imager queue name.
        Find<QComboBox>(&s, 1028)->setCurrentIndex(0); // (Please select)
        s.accept();
        return true;
    };
    d->OnSetup();
    // North and South are barcode queues already, and Plate and Hold are not offered either.
    EXPECT_EQ(offered, (std::vector<std::string>{"Middle", "Tail"}));
    ASSERT_EQ(state.queues.size(), 3u);
    EXPECT_EQ(state.queues[0]->name, "Middle");
    EXPECT_EQ(state.queues[1]->name, "South");
    EXPECT_EQ(state.queues[1]->slotCount, 5);
    EXPECT_EQ(state.imager_queue, "");

    // Cancel leaves the list as it is.
    d->runSetup = [](CSetupDlg& s) {
        // The list is emptied before the cancel, so a dialog that copied its list back in spite of
        // it would leave no queues.
        Find<QListWidget>(&s, 1025)->clear();
        s.reject();
        return false;
    };
    d->OnSetup();
    EXPECT_EQ(state.queues.size(), 3u);
}

// The added line is the fourth application, so Fast with 3 in its record belongs to it. That queue
// wins over the settings file, which names Plate as the imager queue and Fast as a barcode queue.
// The choice is then shown but locked, and after the setup is accepted Fast is no barcode queue
// any more.
TEST_F(Dialogs, VariantImagerLocksTheImagerChoice) {
    WriteAll(h + "/Applications.cfg", ReadAll(h + "/Applications.cfg") +
                                          "\"C:\\x\\NewImager.exe\"::P::N::1::0::0::0::1\r\n");
    WriteAll(h + "/Queues.cfg", ReadAll(h + "/Queues.cfg") + Record({{0, "Fast"}, {3, "3"}}));
    WriteAll(h + "/Requeue/requeuecfg.ini", "imagerQueue Plate\r\nbarcodeQueue Fast\r\n");
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    EXPECT_EQ(state.imager_queue, "Fast");
    d->runSetup = [](CSetupDlg& s) {
        EXPECT_FALSE(Find<QComboBox>(&s, 1028)->isEnabled());
        EXPECT_EQ(Find<QComboBox>(&s, 1028)->currentText(), "Fast");
        EXPECT_TRUE(Find<QListWidget>(&s, 1025)->findItems("Fast", Qt::MatchExactly).isEmpty());
        s.accept();
        return true;
    };
    d->OnSetup();
    EXPECT_LT(state.FindBarcodeQueue("Fast"), 0);
}

TEST_F(Dialogs, RunningCheck) {
    // Makes the main program look as if it were running for as long as held lives, which is to the
    // end of the test.
    auto held = plat::Presence::announce(
        "OstrelGUIWindowClass{FB2A4C56-5A8A-4443-B017-1D4B30421681}", "", nullptr);
    ASSERT_TRUE(held);
    const auto before = Snapshot(h);
    answer = plat::kIdCancel;
    {
        rqc::Requeue state(h + "/Requeue/requeuecfg");
        CRequeuecfgDlg d(state);
        // This command line has no switch, so the box appears. Cancel makes Init return false, and
        // the folder must be as it was before.
        EXPECT_FALSE(d.Init("/x/requeuecfg"));
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Ostrel is running. Please quit it before continuing.\r\n\r\nThis "
                        "configuration editor will change the current Ostrel setup.");
    EXPECT_EQ(Snapshot(h), before);
    // The switch is recognised in capitals and in quotes, and then no box appears even though the
    // program still counts as running.
    for (const char* line : {"-NOWARNING", "\"-nowarning\""}) {
        boxes.clear();
        rqc::Requeue state(h + "/Requeue/requeuecfg");
        CRequeuecfgDlg d(state);
        EXPECT_TRUE(d.Init(line));
        EXPECT_TRUE(boxes.empty()) << line;
    }
    // With OK instead of Cancel, Init goes on after the warning.
    answer = plat::kIdOk;
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    CRequeuecfgDlg d(state);
    EXPECT_TRUE(d.Init(""));
}

// The program's icon is the dialog's window icon at the small and the big
// size, and the About box, opened from the window menu, shows it beside the
// version.
TEST_F(Dialogs, ProgramIconInTheWindowAndTheAboutBox) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    ASSERT_FALSE(d->windowIcon().isNull());
    for (const int size : {16, 32})
        EXPECT_FALSE(d->windowIcon().pixmap(size, size).isNull()) << size;
    QAction* about = nullptr;
    for (QAction* a : d->actions())
        if (a->text() == "&About RequeueSetup...") about = a;
    ASSERT_NE(about, nullptr);
    QString title, version;
    QImage shown;
    {
        // Has to exist before the trigger, because the About box is modal and is answered while
        // trigger() is still running. The texts and the image are copied out here, since the box
        // is closed at the end of the call. This answer hides the fixture's member of the same
        // name.
        platetest::ModalAnswer answer([&](QWidget* modal) {
            title = modal->windowTitle();
            if (auto* icon = modal->findChild<QLabel*>("icon")) shown = icon->pixmap().toImage();
            for (QLabel* label : modal->findChildren<QLabel*>())
                if (label->text().startsWith("requeuecfg")) version = label->text();
            platetest::CloseModal(modal);
        });
        about->trigger();
        EXPECT_TRUE(answer.seen());
    }
    EXPECT_EQ(title, "About RequeueSetup");
    EXPECT_EQ(version, "requeuecfg Version 1.2.1");
    ASSERT_FALSE(shown.isNull()) << "no icon in the About box";
    // Comparing the pixels shows that it is the program's icon, not just some picture.
    EXPECT_EQ(shown, d->windowIcon().pixmap(32, 32).toImage());
}

TEST_F(Dialogs, OkWritesAndClosesOrStaysOpen) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    // The box sets barcodeadd for the shown queue, North. OK then writes two places: the queue's
    // own file and an entry for barcodeadd.exe in Applications.cfg.
    Find<QCheckBox>(d.get(), 1022)->setChecked(true);
    Find<QPushButton>(d.get(), 1)->click();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_NE(ReadAll(h + "/barcodes/North.cfg").find("barcodeadd 1"), std::string::npos);
    EXPECT_NE(ReadAll(h + "/Applications.cfg").find("barcodeadd.exe"), std::string::npos);

    // An unreadable setup: OK says so and the dialog stays open.
    fs::remove(h + "/Preferences.cfg");
    // Taken after the removal, so that the comparison at the end covers just what the second
    // dialog does.
    const auto before = Snapshot(h);
    rqc::Requeue broken(h + "/Requeue/requeuecfg");
    auto b = Open(broken);
    EXPECT_TRUE(boxes.empty()) << "the start says nothing: " << boxes.at(0);
    boxes.clear();
    b->setResult(QDialog::Rejected);
    Find<QPushButton>(b.get(), 1)->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Preferences.cfg"), std::string::npos) << boxes[0];
    EXPECT_TRUE(b->isVisible());
    EXPECT_EQ(Snapshot(h), before);
}

TEST_F(Dialogs, Screenshot) {
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    state.queues[0]->positionX = 12.5;
    state.queues[0]->slotCount = 4;
    d->ShowQueueSettings(0);
    // Lets the pending show, layout and paint events run before the dialog is grabbed.
    QApplication::processEvents();
    // Names the picture's place when the caller wants to keep it. Unset or empty, the picture goes
    // into the test's folder.
    const char* target = std::getenv("REQUEUECFG_SCREENSHOT");
    const std::string path = target && *target ? target : dir.path() + "/requeuecfg.png";
    fs::create_directories(fs::path(path).parent_path());
    const QPixmap shot = d->grab();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
}

} // namespace

namespace {

// The program itself with a settings file that is a folder: the dialog comes
// up without a message; OK writes the rest, leaves the folder and says so.
TEST_F(Dialogs, AFolderInPlaceOfTheSettingsFileIsReported) {
    // A folder under the file's name can be neither read nor replaced as a file. That holds for
    // any user, unlike a file with its permissions taken away.
    fs::create_directories(h + "/Requeue/requeuecfg.ini");
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    EXPECT_TRUE(boxes.empty()) << boxes.at(0);
    EXPECT_TRUE(d->isVisible());
    Find<QPushButton>(d.get(), 1)->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "\"" + h +
                            "/Requeue/requeuecfg.ini\" could not be read; it was left as it "
                            "was.");
    EXPECT_TRUE(fs::is_directory(h + "/Requeue/requeuecfg.ini"));
}

// A queue with a very long name keeps the dialog on the screen.
TEST_F(Dialogs, LongQueueNamesKeepTheDialogNarrow) {
    const std::string name(3000, 'Q');
    WriteAll(h + "/Queues.cfg", Record({{0, name}, {3, "0"}, {5, "-1"}}));
    rqc::Requeue state(h + "/Requeue/requeuecfg");
    auto d = Open(state);
    ASSERT_EQ(state.queues.size(), 1u);
    // Resizes the dialog to its size hint. If the name box took its width from the longest entry,
    // 3000 characters would go far past the limit of 900.
    d->adjustSize();
    EXPECT_LT(d->width(), 900);
    QPushButton* ok = Find<QPushButton>(d.get(), 1);
    // geometry() is relative to the button's parent, so it is moved into the dialog's coordinates
    // before the test that OK lies wholly inside.
    EXPECT_TRUE(d->rect().contains(
        ok->geometry().translated(ok->parentWidget()->mapTo(d.get(), QPoint(0, 0)))));
}

} // namespace
