// The calibration pages with their windows (offscreen): the inner pages'
// conversions, the calculators, the frame's buttons and the plug-in as the
// host's loader sees it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <QThread>
#include <deque>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>

#include "../../../../engine/usb/tests/sim_board.h"
#include "CalMath.h"
#include "CalStrings.h"
#include "CalpageUi.h"
#include "KxAppUtils.h"
#include "KxEdit.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxQtWindow.h"
#include "platetest/typed_edit.h"
#include "platetest/dialogs.h"
#include "platetest/temp.h"
#include "platform/notify.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"

using namespace calpage;
using KxErrors::KxErrorT;
namespace fs = std::filesystem;

namespace {

using platetest::TakenIn;

class Boxes {
public:
    Boxes() {
        plat::set_message_box_handler(
            [this](const std::string& text, const std::string&, unsigned flags) {
                texts.push_back(text);
                onWindowThread.push_back(QThread::currentThread() == qApp->thread());
                if (answers.empty()) return plat::default_answer(flags);
                const int a = answers.front();
                answers.pop_front();
                return a;
            });
    }
    ~Boxes() { plat::set_message_box_handler({}); }
    std::vector<std::string> texts;
    std::vector<bool> onWindowThread;
    std::deque<int> answers;
};

// The board up on a clock twenty times as fast, with its calibrated EEPROM
// image; the step that failed otherwise.
::testing::AssertionResult CalibratedBoard(SimBoard& board) {
    if (!board.Up()) return ::testing::AssertionFailure() << "the board is not up";
    if (!board.Knob("speed", "20")) return ::testing::AssertionFailure() << "no speed 20";
    if (!board.Knob("eeprom_image", "2"))
        return ::testing::AssertionFailure() << "no calibrated EEPROM image";
    return ::testing::AssertionSuccess();
}

// The host with one plate of 0.15 mm in its plate list.
class CalPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dat, std::ios::binary)
            << "VERSION 1\r\nPLATE_NAME_1 Thin\r\nPLATE_HEIGHT_1 50000\r\nPLATE_WIDTH_1 "
               "40000\r\nPLATE_TYPE_1 POSITIVE\r\nPLATE_LASER_1 80\r\nPLATE_THICKNESS_1 "
               "15\r\nPLATE_CALIBRATION_1 Cal1\r\nPLATE_CASSETTE_1 1\r\n";
        CPlateParams* plates = nullptr;
        ASSERT_EQ(host.GetPlateParams(&plates), 0);
        plates->SetPlotterDatPath(dat.c_str());
        ASSERT_EQ(plates->Load(1), 0);
        ASSERT_EQ(plates->SetCurrentPlate("Thin"), 0);
        ASSERT_EQ(plates->GetPlateThicknessMM(&thickness), 0);
    }
    platetest::TempDir dir{"calpages"};
    std::string dat = dir.file("plotter.dat");
    CRigbenchParams host;
    Boxes boxes;
    double thickness = 0;
};

// The flashes of refused input, and a short typing delay: the typed edit
// takes the text in soon after the last key.
class Typing {
public:
    Typing() : m_Delay(CKxEdit::SetTypeRateDelayMS(20)) {
        m_Previous = KxSetFlashHook([this](QWidget* w) { flashed.push_back(w); });
    }
    ~Typing() {
        KxSetFlashHook(m_Previous);
        CKxEdit::SetTypeRateDelayMS(m_Delay);
    }
    // Types into the field through its keys, then lets the typed edit take
    // the text in.
    void Type(QLineEdit* field, const char* keys) {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, keys);
        EXPECT_TRUE(TakenIn(field));
    }
    std::vector<QWidget*> flashed;

private:
    unsigned long m_Delay;
    KxFlashHookT m_Previous;
};

} // namespace

TEST_F(CalPagesTest, PageOneStoresTheSleepTimeInHalfMinutes) {
    Typing typing;
    CcalpagePage1 page(nullptr);
    ASSERT_TRUE(page.Create(nullptr));
    page.EnableButtons(1);
    auto* sleep = static_cast<CalNumberEdit*>(page.GetDlgItem(3049));
    auto* enable = static_cast<QCheckBox*>(page.GetDlgItem(3050));
    ASSERT_TRUE(sleep && enable);
    EXPECT_FALSE(page.GetDlgItem(3026)->isEnabled()); // calculated values only
    EXPECT_TRUE(page.GetDlgItem(3008)->isHidden());

    const struct {
        const char* typed;
        bool on;
        uint16_t word;
        const char* shown;
    } cases[] = {{"0:0:59", true, 1, "00000000:00:30"},
                 {"273:3:30", true, 32767, "00000273:03:30"},
                 {"0:10:0", false, 0x8014, "00000000:10:00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        enable->setChecked(true);
        page.EnableButtons(1);
        typing.Type(sleep, c.typed);
        enable->setChecked(c.on);
        ASSERT_EQ(page.UpdateValues(1), 1);
        EXPECT_EQ(page.Calibration().GetSleepTimeWord(), c.word);
        ASSERT_EQ(page.UpdateValues(0), 1);
        EXPECT_EQ(sleep->text().toStdString(), c.shown);
        EXPECT_EQ(enable->isChecked(), c.on);
        page.EnableButtons(1);
        EXPECT_EQ(sleep->isEnabled(), c.on);
    }
}

// The fields of page 1 reach the working calibration (and the identity the
// host's engine name) also when the host's settings store cannot be written:
// a save after it writes the engineer's edits, not the calibration as loaded.
TEST_F(CalPagesTest, PageOneStoresItsFieldsWhenTheSettingsCannotBeWritten) {
    CcalpagePage1 page(nullptr);
    ASSERT_TRUE(page.Create(nullptr));
    const std::string file = dir.file("loaded.txt");
    page.Calibration().SetIdentity("before");
    ASSERT_EQ(page.Calibration().GetGUID().CreateGUID(), 0);
    ASSERT_EQ(page.Calibration().Save(file.c_str()), 0);
    ASSERT_EQ(page.Calibration().Load(file.c_str()), 0);
    ASSERT_TRUE(page.Calibration().bIsLoaded());
    ASSERT_EQ(page.UpdateValues(0), 1);
    static_cast<QLineEdit*>(page.GetDlgItem(3005))->setText("after");
    static_cast<CalNumberEdit*>(page.GetDlgItem(3036))->setText("123.5");

    std::ofstream(dir.file("not-a-folder")) << "a file where the store would be\n";
    const char* before = std::getenv("PLATE_REGISTRY_DIR");
    const std::string kept = before ? before : "";
    ::setenv("PLATE_REGISTRY_DIR", dir.file("not-a-folder/registry").c_str(), 1);
    const int stored = page.UpdateValues(1);
    if (before)
        ::setenv("PLATE_REGISTRY_DIR", kept.c_str(), 1);
    else
        ::unsetenv("PLATE_REGISTRY_DIR");
    EXPECT_EQ(stored, 1);
    EXPECT_STREQ(page.Calibration().GetIdentity(), "after");
    EXPECT_EQ(page.Calibration().GetNominalDrumRadiusMM(), 123.5);
    CMachineParams* machine = nullptr;
    ASSERT_EQ(host.GetMachineParams(&machine), 0);
    EXPECT_EQ(machine->GetEngineName(), "after");
}

TEST_F(CalPagesTest, PageFiveEnablesByVersionAndShowsSignedWords) {
    EngineCalibrationC cal;
    CcalpagePage5 page(nullptr);
    page.SetCalibration(&cal);
    ASSERT_TRUE(page.Create(nullptr));
    cal.SetVideoPixelBalance(0xFFFE);
    ASSERT_EQ(page.UpdateValues(0), 1);
    EXPECT_EQ(static_cast<QLineEdit*>(page.GetDlgItem(3111))->text().toStdString(), "-2");

    // An older record, loaded from a file of sub-class version 6.
    const std::string file =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/six.txt";
    cal.SetIdentity("six");
    ASSERT_EQ(cal.GetGUID().CreateGUID(), 0);
    ASSERT_EQ(cal.Save(file.c_str()), 0);
    {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        const auto at = text.find("m_SubClassVersion = \"8\"");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 23, "m_SubClassVersion = \"6\"");
        std::ofstream(file) << text;
    }
    ASSERT_EQ(cal.Load(file.c_str()), 0);
    ASSERT_EQ(cal.GetSubClassVersion(), 6u);
    page.EnableButtons(1);
    const UINT ids[] = {3071, 3102, 3070, 3111, 3112};
    const bool six[] = {true, true, false, false, false};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(page.GetDlgItem(ids[i])->isEnabled(), six[i]) << ids[i];
    ASSERT_EQ(cal.Transform(), 0);
    page.EnableButtons(1);
    for (UINT id : ids)
        EXPECT_TRUE(page.GetDlgItem(id)->isEnabled()) << id;

    // The largest power the field holds.
    Typing typing;
    auto* power = static_cast<CalNumberEdit*>(page.GetDlgItem(3102));
    typing.Type(power, "500000000"); // milliwatts, the field's display unit
    ASSERT_EQ(page.UpdateValues(1), 1);
    EXPECT_EQ(cal.GetMaxLaserPower100UW(), 0xFFFFFFFFu);
    EXPECT_EQ(power->Value(), 429496.7295);
}

// The laser fields through their keys: text that is no number is refused
// as it is typed, a number outside the field's limits is corrected to the
// nearest limit (with a flash), and only what the field then holds reaches
// the calibration.
TEST_F(CalPagesTest, LaserFieldsRefuseTextAndKeepToTheirLimits) {
    Typing typing;
    EngineCalibrationC cal;
    CcalpagePage5 page(nullptr);
    page.SetCalibration(&cal);
    ASSERT_TRUE(page.Create(nullptr));
    page.show();
    page.EnableButtons(1);
    struct Case {
        UINT id;
        const char* typed;
        const char* shown;
        int stored; // the field's word, read as the page shows it
        bool flashed;
    } cases[] = {
        // A corrected value is shown in the field's width of three (the sign
        // counts).
        {3111, "abc", "000", 0, true}, {3111, "20", "007", 7, true},  {3111, "-20", "-8", -8, true},
        {3111, "-3", "-3", -3, false}, {3070, "40", "031", 31, true}, {3070, "12", "12", 12, false},
        {3112, "9", "007", 7, true},   {3112, "5", "5", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.typed);
        auto* field = static_cast<CalNumberEdit*>(page.GetDlgItem(c.id));
        ASSERT_TRUE(field && field->isEnabled());
        typing.flashed.clear();
        typing.Type(field, c.typed);
        EXPECT_EQ(field->text().toStdString(), c.shown);
        EXPECT_EQ(!typing.flashed.empty(), c.flashed);
        ASSERT_EQ(page.UpdateValues(1), 1);
        uint16_t word = 0;
        if (c.id == 3111) (void)cal.GetVideoPixelBalance(word);
        if (c.id == 3070) (void)cal.GetVideoPrecompensation(word);
        if (c.id == 3112) (void)cal.GetVideoDiodeDischarge(word);
        EXPECT_EQ(c.id == 3070 ? int(word) : VideoSigned(word), c.stored);
    }
    // The minimum power: 0 to 100 %.
    auto* minimum = static_cast<CalNumberEdit*>(page.GetDlgItem(3071));
    typing.Type(minimum, "150");
    ASSERT_EQ(page.UpdateValues(1), 1);
    EXPECT_DOUBLE_EQ(cal.GetMinLaserPower(), 100.0);
}

// A pixel balance of 20 typed into the field and saved reaches the engine
// as 7, the most the field holds: the board's EEPROM, loaded again, says so.
TEST_F(CalPagesTest, ATypedPixelBalanceReachesTheEngineWithinItsLimits) {
    Typing typing;
    SimBoard board;
    ASSERT_TRUE(CalibratedBoard(board));
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.show();
    auto run = [&] {
        ASSERT_NE(frame.RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
        QApplication::processEvents();
    };
    frame.OnLoad();
    run();
    auto* balance = static_cast<CalNumberEdit*>(frame.Page5().GetDlgItem(3111));
    ASSERT_TRUE(platetest::WaitFor([&] { return balance->text() == "-2"; }, 10000))
        << balance->text().toStdString();
    frame.EnableButtons(1);
    frame.Page5().EnableButtons(1);
    typing.Type(balance, "20");
    EXPECT_EQ(balance->text(), "007");
    frame.OnSave();
    run();
    // Another value in the field, then the engine's own loaded again.
    typing.Type(balance, "1");
    frame.OnLoad();
    run();
    ASSERT_TRUE(platetest::WaitFor([&] { return balance->text() == "007"; }, 10000))
        << balance->text().toStdString();
}

// The plate pictures tell the two bad plates apart: each picture is drawn
// differently, selected or not, and each names what it shows.
TEST(CalPictures, EveryPictureOfACalculatorDiffers) {
    for (CalPictureT set :
         {CalPictureT::ImagingStart, CalPictureT::DrumStartAngle, CalPictureT::DrumRadius}) {
        std::vector<QImage> images;
        std::vector<std::string> tips;
        for (int which = 0; which < 3; ++which) {
            for (bool selected : {false, true})
                images.push_back(DrawPlatePicture(set, which, selected).toImage());
            tips.push_back(PlatePictureTip(set, which));
        }
        for (std::size_t a = 0; a < images.size(); ++a)
            for (std::size_t b = a + 1; b < images.size(); ++b)
                EXPECT_NE(images[a], images[b]) << int(set) << " " << a << " " << b;
        EXPECT_NE(tips[1], tips[2]);
        EXPECT_EQ(tips[1].rfind("Bad Plate", 0), 0u);
        EXPECT_EQ(tips[2].rfind("Bad Plate", 0), 0u);
    }
}

namespace {
class FailingSideA : public CcalpagePage4 {
public:
    using CcalpagePage4::CcalpagePage4;

protected:
    KxErrorT GetBar(unsigned side, EngineCalibrationC::RegisterBarDataC*& out) override {
        if (side == 0) return KxErrors::e_BadCommandLineArguments;
        return CcalpagePage4::GetBar(side, out);
    }
};
} // namespace

TEST_F(CalPagesTest, PageFourStopsAtASideThatCannotBeRead) {
    EngineCalibrationC cal;
    FailingSideA page(nullptr);
    page.SetCalibration(&cal);
    ASSERT_TRUE(page.Create(nullptr));
    const EngineCalibrationC::RegisterBarDataC* b = nullptr;
    ASSERT_EQ(cal.GetRegisterBarData(1, b), 0);
    const double before = b->GetGripMM();
    static_cast<CalNumberEdit*>(page.GetDlgItem(3072))->setText("14.5");
    EXPECT_EQ(page.UpdateValues(1), 0);
    EXPECT_EQ(b->GetGripMM(), before); // side B untouched

    // Without the fault both sides are stored, notch register as centred.
    CcalpagePage4 good(nullptr);
    good.SetCalibration(&cal);
    ASSERT_TRUE(good.Create(nullptr));
    static_cast<CalNumberEdit*>(good.GetDlgItem(3072))->setText("14.5");
    static_cast<QRadioButton*>(good.GetDlgItem(3108))->setChecked(true);
    ASSERT_EQ(good.UpdateValues(1), 1);
    EXPECT_EQ(b->GetGripMM(), 14.5);
    EXPECT_EQ(b->IsCentred(), 1);
    EXPECT_EQ(b->IsCalibrated(), 1);
}

TEST_F(CalPagesTest, ImagingStartCalculator) {
    Typing typing;
    EngineCalibrationC cal;
    cal.SetRHSLimitToImageStartMM(10.0);
    CCalculateHOffset calc(nullptr, &cal);
    ASSERT_TRUE(calc.Create(nullptr));
    calc.Reset();
    calc.OwnRuler()->click();
    EXPECT_TRUE(calc.Reading()->isEnabled());
    EXPECT_TRUE(calc.FinishButton()->isEnabled());
    // The own ruler's reading is taken off the current value; the reading
    // lies between 0 and the largest number: -3 is corrected to 0.
    typing.Type(calc.Reading(), "3");
    EXPECT_EQ(calc.Result()->Value(), 7.0);
    typing.flashed.clear();
    typing.Type(calc.Reading(), "-3");
    EXPECT_FALSE(typing.flashed.empty());
    EXPECT_EQ(calc.Reading()->Value(), 0.0);
    EXPECT_EQ(calc.Result()->Value(), 10.0);
    typing.Type(calc.Reading(), "12");
    EXPECT_EQ(calc.Result()->Value(), 0.0);
    calc.Finish();
    EXPECT_EQ(cal.GetRHSLimitToImageStartMM(), 0.0);

    // "Good Plate" leaves Finish off.
    calc.GoodPlate()->click();
    EXPECT_FALSE(calc.FinishButton()->isEnabled());
    EXPECT_FALSE(calc.Reading()->isEnabled());
}

// The frame's inner pages 1, 4 and 5 join its inner sheet before the frame
// is created, and their adds count in the result.
TEST_F(CalPagesTest, PreCreateAddsTheInnerPages) {
    CcalpageFrame frame(nullptr);
    EXPECT_FALSE(frame.isAncestorOf(&frame.Page1()));
    ASSERT_TRUE(frame.PreCreate(nullptr));
    for (QWidget* inner :
         std::initializer_list<QWidget*>{&frame.Page1(), &frame.Page4(), &frame.Page5()})
        EXPECT_TRUE(frame.isAncestorOf(inner));
    ASSERT_TRUE(frame.Create(nullptr));
    ASSERT_NE(frame.GetDlgItem(3059), nullptr);
    EXPECT_TRUE(frame.GetDlgItem(3059)->isAncestorOf(&frame.Page1()));
}

// A calculator that returns to the frame posts 0x8013 with its control id
// to the frame's window, and its result is what page 1 stores next.
TEST_F(CalPagesTest, ACalculatorReturnsToTheFrameWithItsIdAndKeepsItsResult) {
    Typing typing;
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr)); // the calculators learn their frame
    ASSERT_TRUE(frame.Create(nullptr));
    frame.Run().m_OpCode = kOpIdle;
    frame.Page1().Calibration().SetRHSLimitToImageStartMM(10.0);
    frame.Page1().UpdateValues(0);
    frame.EnableButtons(1);
    struct Catcher : QObject {
        std::vector<std::pair<uintptr_t, intptr_t>> posted;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == CalReturnEvent::kType) {
                const auto* m = static_cast<CalReturnEvent*>(e);
                posted.emplace_back(m->m_wParam, m->m_lParam);
            }
            return false;
        }
    } catcher;
    frame.installEventFilter(&catcher);
    auto* open = qobject_cast<QPushButton*>(frame.Page1().GetDlgItem(3010));
    ASSERT_NE(open, nullptr);
    open->click();
    CCalculateHOffset& calc = *frame.Page1().HOffset();
    if (!calc.IsCreated()) {
        ASSERT_TRUE(calc.Create(nullptr));
    }
    calc.Reset();
    calc.OwnRuler()->click();
    typing.Type(calc.Reading(), "3");
    calc.Finish();
    QApplication::processEvents();
    ASSERT_EQ(catcher.posted.size(), 1u);
    EXPECT_EQ(catcher.posted[0].first, uintptr_t{calc.GetDlgCtrlID()});
    EXPECT_EQ(catcher.posted[0].second, 0);
    EXPECT_EQ(frame.Page1().Calibration().GetRHSLimitToImageStartMM(), 7.0);
    // Page 1 stores its fields when a calculator opens: the result stays.
    open->click();
    EXPECT_EQ(frame.Page1().Calibration().GetRHSLimitToImageStartMM(), 7.0);
    frame.removeEventFilter(&catcher);
}

TEST_F(CalPagesTest, DrumRadiusCalculatorKeepsTheRadiusWithARulerAtZero) {
    Typing typing;
    EngineCalibrationC cal;
    CCalculateLinearity calc(nullptr, &cal);
    ASSERT_TRUE(calc.Create(nullptr));
    calc.Reset();
    typing.Type(calc.ImageRule(), "100");
    EXPECT_EQ(calc.Result()->Value(), 270.0);
    typing.Type(calc.OwnRule(), "101");
    ASSERT_DOUBLE_EQ(thickness, 0.15);
    EXPECT_EQ(static_cast<CalNumberEdit*>(calc.GetDlgItem(3043))->Value(), 0.15);
    EXPECT_NEAR(calc.Result()->Value(), 272.6985, 1e-6)
        << calc.Result()->text().toStdString() << " " << calc.OwnRule()->text().toStdString();
    typing.Type(calc.ImageRule(), "0");
    EXPECT_EQ(calc.Result()->Value(), 270.0);
}

TEST_F(CalPagesTest, DrumStartAngleCalculator) {
    Typing typing;
    EngineCalibrationC cal;
    cal.SetPlateInClampLengthMM(12.0);
    CCalculateVOffset calc(nullptr, &cal);
    ASSERT_TRUE(calc.Create(nullptr));
    calc.Reset();
    // No side: the prompt, nothing enabled.
    calc.OwnRuler()->click();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Select a register bar side.", 0), 0u);
    EXPECT_FALSE(calc.Reading()->isEnabled());

    calc.Side()->setCurrentIndex(1); // bar B: its grip of 12 mm
    EXPECT_EQ(calc.SideInfo()->text().toStdString(), "Unimageable Plate In Clamp: 12.00 mm");
    calc.OwnRuler()->click();
    ASSERT_TRUE(calc.Reading()->isEnabled());
    typing.Type(calc.Reading(), "5");
    EXPECT_EQ(calc.LastResult(), kMeasurementTooSmall);
    EXPECT_EQ(calc.Result()->Value(), 165.0);

    // Exactly 10 degrees: accepted without the warning; 10.5 asks.
    const double perDegree = 2 * std::acos(-1.0) * (270.0 - thickness) / 360;
    calc.ImageRuler()->click();
    boxes.texts.clear();
    typing.Type(calc.Reading(), (QString::number(10 * perDegree, 'f', 9)).toUtf8().constData());
    calc.Finish();
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_NEAR(cal.GetDrumStartAngle(), 155.0, 1e-6);
    calc.Reset();
    calc.OnUpdateContent(0, nullptr);
    calc.ImageRuler()->click();
    typing.Type(calc.Reading(), (QString::number(10.5 * perDegree, 'f', 9)).toUtf8().constData());
    boxes.answers = {plat::kIdCancel};
    calc.Finish();
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], CalString(kStrAngleWarning));
    EXPECT_NEAR(cal.GetDrumStartAngle(), 155.0, 1e-6); // cancelled
}

namespace {
// The process's log lines, from any thread (the hooks stay for the tests
// after this one).
std::mutex g_LogLock;
std::vector<std::string>& LogLines() {
    static std::vector<std::string> lines;
    return lines;
}
void KeepLine(unsigned, int, char* text) {
    std::lock_guard<std::mutex> hold(g_LogLock);
    LogLines().emplace_back(text ? text : "");
}
unsigned AllLevels() {
    return 100;
}
void ClearLog() {
    std::lock_guard<std::mutex> hold(g_LogLock);
    LogLines().clear();
}
bool LogHas(const std::string& part) {
    std::lock_guard<std::mutex> hold(g_LogLock);
    for (const std::string& line : LogLines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}
// A log statement of one line that holds `part`.
bool LogLineHas(const std::string& part) {
    std::lock_guard<std::mutex> hold(g_LogLock);
    for (std::string line : LogLines()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.find(part) != std::string::npos && line.find('\n') == std::string::npos)
            return true;
    }
    return false;
}
} // namespace

// The drum start angle's working in the log, as the engineer reads it back;
// the result fields' ids; the side prompt when the instructions are opened
// before a side is chosen.
TEST_F(CalPagesTest, DrumStartAngleLogsItsWorking) {
    KxLogStreamC hooks(KeepLine, nullptr, nullptr, AllLevels);
    Typing typing;
    EngineCalibrationC cal;
    cal.SetPlateInClampLengthMM(12.0);
    CCalculateHOffset imaging(nullptr, &cal);
    CCalculateLinearity radius(nullptr, &cal);
    CCalculateVOffset calc(nullptr, &cal);
    for (CCalculatePage* page : std::initializer_list<CCalculatePage*>{&imaging, &radius, &calc})
        ASSERT_TRUE(page->Create(nullptr));
    const struct {
        CCalculatePage* page;
        UINT id;
    } results[] = {{&imaging, 3023}, {&calc, 3038}, {&radius, 3009}};
    for (const auto& r : results)
        EXPECT_EQ(r.page->GetDlgItem(r.id), r.page->Result()) << r.id;

    auto* instructions = static_cast<QListWidget*>(calc.GetDlgItem(3025));
    ASSERT_NE(instructions, nullptr);
    emit instructions->itemPressed(instructions->item(0));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Select a register bar side.", 0), 0u);

    calc.Side()->setCurrentIndex(0);
    calc.ImageRuler()->click();
    typing.Type(calc.Reading(), "25");
    ClearLog();
    calc.Finish();
    // One statement per line, each opening " INFO: ".
    for (const char* part :
         {"USER is applying changes:", " Using Image Ruler.", "    Reading: 25",
          "                        Reading = 025.0000000000",
          "                         Radius = 270.0000000000",
          "        (minus) Plate Thickness = 000.1500000000",
          "               Effective Radius = 269.8500000000",
          "                             Pi = 003.1415926536", "                  Circumference = ",
          "Adjustment around circumference = 025.0000000000", "           (minus) Adjust Angle = ",
          "                      New Angle = ", "                                  ______________"})
        EXPECT_TRUE(LogLineHas(std::string(" INFO: ") + part)) << part;
    EXPECT_FALSE(LogHas("CCalculateVOffset::DoCalculate("));

    // The drum radius: each line after the calculator's name.
    typing.Type(radius.OwnRule(), "101");
    typing.Type(radius.ImageRule(), "100");
    ClearLog();
    radius.Finish();
    for (const char* part :
         {"             myRule = 101", "          imageRule = 100", "         new radius = "})
        EXPECT_TRUE(LogHas(std::string(" INFO: CCalculateLinearity::OnCalculate(): ") + part))
            << part;

    // The imaging start: lines after " INFO: " alone.
    imaging.ImageRuler()->click();
    typing.Type(imaging.Reading(), "3");
    ClearLog();
    imaging.Finish();
    EXPECT_TRUE(LogLineHas(" INFO:                         Reading = 003.0000000000"));
    EXPECT_TRUE(LogLineHas(" INFO:                                   ______________"));
    EXPECT_FALSE(LogHas("CCalculateHOffset::"));

    // A good plate: the reading is off and the angle stays.
    calc.GoodPlate()->click();
    ClearLog();
    const double before = cal.GetDrumStartAngle();
    calc.Finish();
    EXPECT_TRUE(LogHas("Ruler reading is disabled so retrurning original value."));
    EXPECT_EQ(cal.GetDrumStartAngle(), before);
}

TEST_F(CalPagesTest, ANewerCalibrationTimeDisablesSaveUntilALoad) {
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.Run().m_OpCode = kOpIdle;
    frame.EnableButtons(1);
    EXPECT_TRUE(frame.GetDlgItem(3034)->isEnabled());
    EXPECT_FALSE(frame.GetDlgItem(3007)->isEnabled()); // nothing to revert to yet
    ASSERT_EQ(host.SetEngineCalModified(), 0);         // another page saved
    frame.EnableButtons(1);
    EXPECT_EQ(frame.Run().m_OpCode.load(), kOpLoadDue);
    for (UINT id : {3034u, 3048u, 3007u})
        EXPECT_FALSE(frame.GetDlgItem(id)->isEnabled()) << id;
    for (UINT id : {3045u, 3047u})
        EXPECT_TRUE(frame.GetDlgItem(id)->isEnabled()) << id;
}

// A change another page records while this page runs something that does
// not touch the calibration is still seen afterwards; the page's own loads
// are not taken for a foreign change.
TEST_F(CalPagesTest, OnlyThePagesOwnLoadsAndSavesCountAsSeen) {
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.Run().m_OpCode = kOpIdle;
    frame.EnableButtons(1);
    ASSERT_EQ(host.SetEngineCalModified(), 0); // another page saved
    (void)frame.DoRunTest();                   // a run with nothing to do
    frame.EnableButtons(1);
    EXPECT_EQ(frame.Run().m_OpCode.load(), kOpLoadDue);

    frame.Run().m_OpCode = kOpDefaults; // the page's own load
    (void)frame.DoRunTest();
    frame.EnableButtons(1);
    EXPECT_EQ(frame.Run().m_OpCode.load(), kOpIdle);
}

// Every text the run reports reaches the status line: the page knows it by
// its id (a text it did not know would leave the line blank).
TEST_F(CalPagesTest, TheFrameKnowsEveryTextTheRunReports) {
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    for (unsigned id : {kStrLoadError, kStrLoading, kStrSaveError, kStrLoadedOk, kStrSavedOk,
                        kStrSaveCancelled, kStrTransformError}) {
        std::unique_ptr<char[]> text(frame.GetString(id));
        EXPECT_STREQ(text.get(), CalString(id)) << id;
    }
}

// A file that is there already is chosen in the Archive dialog at once: no
// question about writing over it comes up.
TEST_F(CalPagesTest, TheArchiveDialogTakesAnExistingFileWithoutAsking) {
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.Run().m_OpCode = kOpIdle;
    frame.EnableButtons(1);
    frame.show();
    const std::string existing = dir.file("there.txt");
    std::ofstream(existing) << "earlier archive\n";
    bool asked = false;
    QObject guard; // drops the answering timer once the test ends
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(platetest::WaitFor([] {
            return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr;
        }));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(existing));
        // A question would block the dialog: answer it Yes and note it.
        QTimer::singleShot(0, &guard, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                asked = true;
                box->button(QMessageBox::Yes)->click();
            }
        });
        QTest::keyClick(name, Qt::Key_Return);
    });
    qobject_cast<QPushButton*>(frame.GetDlgItem(3048))->click();
    EXPECT_FALSE(asked);
    EXPECT_EQ(frame.Run().m_ArchivePath, existing);
    EXPECT_EQ(frame.Run().m_OpCode.load(), kOpArchive);
}

// A name typed into the Archive dialog without an extension archives to
// that name with ".txt".
TEST_F(CalPagesTest, TheArchiveDialogAddsTheTextExtension) {
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.Run().m_OpCode = kOpIdle;
    frame.EnableButtons(1);
    frame.show();
    const std::string typed = dir.file("mine");
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(platetest::WaitFor([] {
            return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr;
        }));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(typed));
        QTest::keyClick(name, Qt::Key_Return);
    });
    qobject_cast<QPushButton*>(frame.GetDlgItem(3048))->click();
    EXPECT_EQ(frame.Run().m_ArchivePath, typed + ".txt");
    EXPECT_EQ(frame.Run().m_OpCode.load(), kOpArchive);
}

// Archives from the frame's Archive dialog on a new set-up, whose
// calibration archive folder is not there yet (the host makes it when the
// page asks for it): the default name after a load and a name typed while
// the dialog shows that folder are written into it, never under the working
// folder. A folder that cannot be made (its parent is a file) keeps the
// chosen path, and the archive fails with the save error instead of landing
// elsewhere.
TEST_F(CalPagesTest, TheArchiveGoesIntoTheFolderTheDialogShows) {
    SimBoard board;
    ASSERT_TRUE(CalibratedBoard(board));
    struct Case {
        const char* what;
        const char* work;  // the host's work folder, under the test's folder
        const char* typed; // typed into the name field; null keeps the default
        bool written;
    };
    const Case cases[] = {{"the default name", "new", nullptr, true},
                          {"a typed name", "typed", "mycal.txt", true},
                          {"a folder that cannot be made", "plain/work", nullptr, false}};
    std::ofstream(dir.file("plain")) << "a file where a folder would be\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string work = dir.file(c.work);
        const std::string archives = work + "/Calibrations";
        ASSERT_EQ(host.GetHostPrefs()->SaveAppParam("WorkFolder", work.c_str()), 0);
        CcalpageFrame frame(nullptr);
        ASSERT_TRUE(frame.PreCreate(nullptr));
        ASSERT_TRUE(frame.Create(nullptr));
        EXPECT_EQ(frame.Run().m_ArchivePath, archives + "/engine.txt");
        frame.OnLoad();
        ASSERT_NE(frame.RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
        const std::string loadedName = fs::path(frame.Run().m_ArchivePath).filename().string();
        EXPECT_EQ(frame.Run().m_ArchivePath, archives + "/" + loadedName);
        const std::string expected = archives + "/" + (c.typed ? c.typed : loadedName);
        frame.EnableButtons(1);
        frame.show();
        QString shown, inField;
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(platetest::WaitFor([] {
                return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr;
            }));
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            shown = dialog->directory().absolutePath();
            inField = name->text();
            if (c.typed) {
                name->selectAll();
                QTest::keyClick(name, Qt::Key_Backspace);
                QTest::keyClicks(name, c.typed);
            }
            QTest::keyClick(name, Qt::Key_Return);
        });
        qobject_cast<QPushButton*>(frame.GetDlgItem(3048))->click();
        ASSERT_EQ(frame.Run().m_ArchivePath, expected);
        if (c.written) {
            EXPECT_EQ(shown.toStdString(), archives);
            EXPECT_EQ(inField.toStdString(), loadedName);
        } else {
            // The nearest folder that is there, with the rest of the path.
            EXPECT_EQ(shown.toStdString(), dir.path());
            EXPECT_EQ(inField.toStdString(), "plain/work/Calibrations/" + loadedName);
        }
        KxErrorC::ClearStack();
        ASSERT_NE(frame.RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
        EXPECT_EQ(fs::exists(expected), c.written);
        // The test's program folder has no "plotter.cfg": only the failure
        // of the archive itself counts here.
        KxErrorC* top = KxErrorC::GetStack();
        std::unique_ptr<char[]> stack(top ? top->ToString(false, false) : nullptr);
        const std::string text = stack ? stack.get() : "";
        EXPECT_EQ(text.find("from m_Calibrations.Save()") == std::string::npos, c.written) << text;
        EXPECT_FALSE(fs::exists(fs::current_path() / fs::path(expected).relative_path()));
        EXPECT_FALSE(fs::exists(fs::current_path() / fs::path(expected).filename()));
    }
}

// The Archive and Retrieve dialogs both start with the name of their path in
// the name field, in its folder or, where that is missing, in the nearest
// folder that is there with the rest of the path. Cancelling either makes no
// folder, starts no run and keeps the paths.
TEST_F(CalPagesTest, TheFileDialogsStartWithTheNameAndCreateNothing) {
    struct Case {
        const char* what;
        int button;
        const char* start; // below the test's folder
        const char* shown; // the folder shown, below the test's folder
        const char* inField;
    };
    fs::create_directories(dir.file("there"));
    const Case cases[] = {
        {"Archive, folder there", 3048, "there/engine.txt", "there", "engine.txt"},
        {"Retrieve, folder there", 3047, "there/engine.txt", "there", "engine.txt"},
        {"Archive, folder missing", 3048, "gone/deeper/engine.txt", "", "gone/deeper/engine.txt"},
        {"Retrieve, folder missing", 3047, "gone/deeper/old.txt", "", "gone/deeper/old.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CcalpageFrame frame(nullptr);
        ASSERT_TRUE(frame.PreCreate(nullptr));
        ASSERT_TRUE(frame.Create(nullptr));
        frame.Run().m_OpCode = kOpIdle;
        const std::string start = dir.file(c.start);
        frame.Run().m_ArchivePath = frame.Run().m_RetrievePath = start;
        frame.EnableButtons(1);
        frame.show();
        QString shown, inField;
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(platetest::WaitFor([] {
                return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr;
            }));
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            shown = dialog->directory().absolutePath();
            inField = name->text();
            dialog->reject();
        });
        qobject_cast<QPushButton*>(frame.GetDlgItem(c.button))->click();
        EXPECT_EQ(shown.toStdString(), *c.shown ? dir.file(c.shown) : dir.path());
        EXPECT_EQ(inField.toStdString(), c.inField);
        EXPECT_FALSE(fs::exists(dir.file("gone")));
        EXPECT_EQ(frame.Run().m_OpCode.load(), kOpIdle);
        EXPECT_EQ(frame.Run().m_ArchivePath, start);
        EXPECT_EQ(frame.Run().m_RetrievePath, start);
    }
}

TEST_F(CalPagesTest, TheFrameLoadsFromTheBoardOnItsTestThread) {
    SimBoard board;
    ASSERT_TRUE(CalibratedBoard(board));
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.OnLoad();
    ASSERT_NE(frame.RunTest(nullptr), 0);
    ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
    ASSERT_TRUE(platetest::WaitFor(
        [&] { return static_cast<QLineEdit*>(frame.Page1().GetDlgItem(3005))->text() == "Zt"; },
        10000));
    frame.EnableButtons(1);
    EXPECT_TRUE(frame.GetDlgItem(3007)->isEnabled()); // Revert once loaded
    EXPECT_EQ(static_cast<CalNumberEdit*>(frame.Page1().GetDlgItem(3036))->Value(), 270.0);
    // Archive, then retrieve the archive: the run's question is asked on
    // the window thread, which keeps serving the run meanwhile.
    const std::string file = dir.file("frame-archive.txt");
    frame.OnArchive(file);
    ASSERT_NE(frame.RunTest(nullptr), 0);
    ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
    ASSERT_TRUE(fs::exists(file));
    boxes.answers = {plat::kIdNo};
    frame.OnRetrieve(file);
    ASSERT_NE(frame.RunTest(nullptr), 0);
    ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], CalString(kStrRetrievedAskSave));
    EXPECT_TRUE(boxes.onWindowThread[0]);

    // The page switcher stops at both ends.
    EXPECT_EQ(frame.InnerSheet().GetActiveIndex(), 0);
    frame.OnSwitch(-1);
    EXPECT_EQ(frame.InnerSheet().GetActiveIndex(), 0);
    frame.OnSwitch(1);
    frame.OnSwitch(1);
    frame.OnSwitch(1);
    EXPECT_EQ(frame.InnerSheet().GetActiveIndex(), 2);
}

// The window thread stops the test while the run waits for its answer (the
// host closing while the run's box is open): the run ends at once with the
// box's Cancel, and the stop finds it ended instead of giving up on it.
TEST_F(CalPagesTest, AStopWhileTheRunWaitsForABoxEndsTheRun) {
    SimBoard board;
    ASSERT_TRUE(CalibratedBoard(board));
    const unsigned long previous = CComponentTest::GetDefaultStopTimeout();
    CComponentTest::SetDefaultStopTimeout(30000);
    {
        CcalpageFrame frame(nullptr);
        ASSERT_TRUE(frame.PreCreate(nullptr));
        ASSERT_TRUE(frame.Create(nullptr));
        frame.OnLoad();
        ASSERT_NE(frame.RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
        const std::string file = dir.file("stop-archive.txt");
        frame.OnArchive(file);
        ASSERT_NE(frame.RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 60000));
        ASSERT_TRUE(fs::exists(file));

        bool endedByStop = false;
        plat::set_message_box_handler([&](const std::string&, const std::string&, unsigned) {
            (void)frame.stop();
            endedByStop = frame.HasEnded();
            return int(plat::kIdYes);
        });
        frame.OnRetrieve(file);
        ASSERT_NE(frame.RunTest(nullptr), 0);
        ASSERT_TRUE(platetest::WaitFor([&] { return frame.HasEnded(); }, 90000));
        plat::set_message_box_handler({});
        EXPECT_TRUE(endedByStop);
    }
    CComponentTest::SetDefaultStopTimeout(previous);
}

TEST(CalpagePlugIn, TheLoaderLoadsItWithItsTagAndRefusesAWrongOne) {
    KxCString programFolder;
    ASSERT_EQ(CKxAppUtils::GetModulePath(programFolder, true), 0);
    const std::string folder = std::string(programFolder) + "/Calpage Tests";
    fs::create_directories(folder);
    fs::copy_file(CALPAGE_MODULE, folder + "/calpage.so", fs::copy_options::overwrite_existing);
    CRigbenchParams host;
    Boxes boxes;
    {
        auto rows = RigbenchTables::ComponentTestTable();
        TestDLLLoader loader(rows.data(), static_cast<int>(rows.size()));
        ASSERT_EQ(loader.LoadDLLTests("Calpage Tests"), 0);
        ASSERT_EQ(loader.GetCount(), 1);
        EXPECT_STREQ(loader.GetTest(0)->GetTestName(), "calpage");
        loader.UnloadAll();
    }
    LIBRARY_CHECK_ST row = {"calpage.dll", nullptr, 0x1234, 0, 0, 0, 0, 0, 0};
    KxErrorC::ClearStack(); // the box shows the top (first) entry of the stack
    TestDLLLoader loader(&row, 1);
    EXPECT_EQ(loader.LoadDLLTests("Calpage Tests"), KxErrors::e_BadMagicNumber);
    EXPECT_EQ(loader.GetCount(), 0);
    ASSERT_FALSE(boxes.texts.empty());
    EXPECT_NE(boxes.texts.back().find("The DLL: calpage.so is out of date"), std::string::npos)
        << boxes.texts.back();
    KxErrorC::ClearStack();
}

// The laser page as a refused value leaves it: 20 typed into the pixel
// balance, shown as 7 and flashed.
TEST_F(CalPagesTest, ScreenshotOfARefusedValue) {
    const char* target = std::getenv("RIGBENCH_SCREENSHOTS");
    const std::string folder =
        target && *target ? target : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    fs::create_directories(folder);
    Typing typing;
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.Run().m_OpCode = kOpIdle;
    frame.Page5().UpdateValues(0);
    frame.EnableButtons(1);
    frame.Page5().EnableButtons(1);
    frame.resize(640, 420);
    frame.show();
    frame.InnerSheet().SetActivePage(2);
    QApplication::processEvents();
    auto* balance = static_cast<CalNumberEdit*>(frame.Page5().GetDlgItem(3111));
    // The flash as the operator sees it: the field inverted for a moment.
    const std::string path = folder + "/calpage-refused-value.png";
    KxSetFlashHook([&](QWidget* w) {
        QPalette inverted = w->palette();
        inverted.setColor(QPalette::Base, Qt::black);
        inverted.setColor(QPalette::Text, Qt::white);
        const QPalette saved = w->palette();
        w->setPalette(inverted);
        QApplication::processEvents();
        (void)frame.grab().save(QString::fromStdString(path), "PNG");
        w->setPalette(saved);
        typing.flashed.push_back(w);
    });
    typing.Type(balance, "20");
    EXPECT_EQ(balance->text(), "007");
    ASSERT_FALSE(typing.flashed.empty());
    EXPECT_GT(fs::file_size(path), 1000u);
}

TEST_F(CalPagesTest, ScreenshotOfTheInnerPagesAndACalculator) {
    const char* target = std::getenv("RIGBENCH_SCREENSHOTS");
    const std::string folder =
        target && *target ? target : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    fs::create_directories(folder);
    CcalpageFrame frame(nullptr);
    ASSERT_TRUE(frame.PreCreate(nullptr));
    ASSERT_TRUE(frame.Create(nullptr));
    frame.Run().m_OpCode = kOpIdle;
    frame.Page1().Calibration().SetIdentity("PS-0042");
    frame.Page1().UpdateValues(0);
    frame.Page4().UpdateValues(0);
    frame.Page5().UpdateValues(0);
    frame.EnableButtons(1);
    frame.resize(640, 420);
    frame.show();
    CCalculateHOffset& calc = *frame.Page1().HOffset();
    ASSERT_TRUE(calc.Create(nullptr));
    calc.resize(720, 520);
    calc.show();
    calc.OwnRuler()->click();
    Typing typing;
    typing.Type(calc.Reading(), "3");
    const char* names[] = {"calpage-page1.png", "calpage-page4.png", "calpage-page5.png"};
    for (int i = 0; i < 3; ++i) {
        frame.InnerSheet().SetActivePage(i);
        QApplication::processEvents();
        const std::string path = folder + "/" + names[i];
        ASSERT_TRUE(frame.grab().save(QString::fromStdString(path), "PNG"));
        EXPECT_GT(fs::file_size(path), 1000u);
    }
    QApplication::processEvents();
    const std::string path = folder + "/calpage-imaging-start.png";
    ASSERT_TRUE(calc.grab().save(QString::fromStdString(path), "PNG"));
    EXPECT_GT(fs::file_size(path), 1000u);
}
