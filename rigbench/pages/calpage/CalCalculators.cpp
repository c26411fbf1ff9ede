// The three calculators: imaging start, drum radius and drum start angle.
#include <QButtonGroup>
#include <QCoreApplication>
#include <QGridLayout>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "LogMod.h"
#include "CalMath.h"
#include "CalStrings.h"
#include "CalpageUi.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxQtWindow.h"
#include "platform/notify.h"

using KxErrors::KxErrorT;

namespace calpage {
namespace {

// Pads with zeros to at least 14 characters, ten of them decimals, so the figures line up under
// each other in the log: 1.5 becomes 001.5000000000.
std::string Fixed(double value) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(10) << std::setfill('0') << std::setw(14) << value;
    return os.str();
}

// One line of a calculator's working in the log.
void Info(const std::string& text, const char* where = "") {
    KxLogStreamC log;
    KxSetMessageLevel(log, 6) << " INFO: " << where << text << std::endl;
}

// The current plate's thickness; a failure is stacked under `where` with
// the step that failed.
KxErrorT PlateThickness(double& out, const char* where) {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CPlateParams* plate = nullptr;
    // A missing host and a missing plate end in the same error code, so callers have one failure
    // to handle.
    KxErrorT r = host ? host->GetPlateParams(&plate) : KxErrors::e_NullObjectProvided;
    // A success code that comes with no plate is turned into an error, because the thickness call
    // below dereferences the pointer.
    if (r == KxErrors::e_NoError && !plate) r = KxErrors::e_NullObjectProvided;
    if (r) {
        KxErrorC::Stack(where, r, "from: CRigbenchParams::GetPlateParams()");
        return r;
    }
    if ((r = plate->GetPlateThicknessMM(&out)))
        KxErrorC::Stack(where, r, "from: PlateParams:;GetPlateThicknessMM()");
    return r;
}

} // namespace

// The calculators use m_pCal without a null check from OnInitDialog onwards, so `cal` must be
// non-null and must outlive the page.
CCalculatePage::CCalculatePage(UINT dialogId, const char* name, QWidget* parent,
                               EngineCalibrationC* cal)
    : CalPageBase(dialogId, name, parent, 0xFFFFFFFFul), m_pCal(cal) {
    m_TestData.m_bRunDisabled = 1;
    m_TestData.m_bPokeDisabled = 0;
}

// `text` replaces the string of `id` when it isn't empty, which lets a caller pass a message whose
// placeholder is already filled in. The return value is the button pressed; the drum start angle's
// Finish compares it with plat::kIdOk.
int CCalculatePage::Box(unsigned id, unsigned buttons, const std::string& text) {
    return plat::message_box(text.empty() ? CalString(id) : text,
                             static_cast<const char*>(KxApplicationName()), buttons);
}

// Holds both looks of a picture in one icon, the highlighted one under the On state. A checkable
// button then swaps them by itself when it is checked, and no handler has to change icons.
QIcon PlatePicture(CalPictureT set, int which) {
    QIcon icon;
    for (bool selected : {false, true})
        icon.addPixmap(DrawPlatePicture(set, which, selected), QIcon::Normal,
                       selected ? QIcon::On : QIcon::Off);
    return icon;
}

// The calibration can change while the page is hidden, so the fields are read from it again on
// each show.
void CCalculatePage::showEvent(QShowEvent* event) {
    CalPageBase::showEvent(event);
    OnUpdateContent(0, nullptr);
}

// Builds the widgets the calculators share, and must run before a page touches m_pResult. Without
// `rulers` the ruler buttons and m_pReading are not created, so such a page needs its own
// Recalculate and Finish that stay away from them. The pages configure m_pResult themselves, since
// its unit differs between them.
void CCalculatePage::BuildCommon(const char* instructions, CalPictureT pictures, bool rulers,
                                 UINT imageRulerId, UINT resultId) {
    // The cast is unchecked: the page's layout must already exist and be a QGridLayout, so the
    // base OnInitDialog has to come first.
    auto* grid = static_cast<QGridLayout*>(layout());
    m_pInstructions = new QListWidget(this);
    const QStringList lines = QString::fromUtf8(instructions).split('\n');
    m_pInstructions->addItems(lines);
    m_pInstructions->setCurrentRow(0);
    grid->addWidget(m_pInstructions, m_Row++, 0, 1, 3);
    SetDlgItem(m_pInstructions, 3025);
    grid->addWidget(new QLabel("Click the icon that looks most like your plate:", this), m_Row++, 0,
                    1, 3);
    // The plate pictures: one group, one picture pressed at a time.
    const char* tips[3] = {"Good Plate", "Bad Plate", "Bad Plate"};
    for (int which = 0; which < 3; ++which) {
        auto* picture = new QToolButton(this);
        picture->setText("Good Plate");
        picture->setCheckable(true);
        picture->setAutoExclusive(false);
        picture->setIcon(PlatePicture(pictures, which));
        picture->setIconSize(QSize(kPictureWidth, kPictureHeight));
        picture->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        picture->setText(tips[which]);
        picture->setToolTip(QString::fromUtf8(PlatePictureTip(pictures, which)));
        (which == 0 ? m_pGood : which == 1 ? m_pBad1 : m_pBad2) = picture;
    }
    auto* group = new QButtonGroup(this);
    // An exclusive group doesn't let a click release the pressed picture; checking another one
    // does. ChoosePicture relies on this and only ever checks a picture.
    group->setExclusive(true);
    group->addButton(m_pGood);
    group->addButton(m_pBad1);
    group->addButton(m_pBad2);
    grid->addWidget(m_pGood, m_Row, 0);
    grid->addWidget(m_pBad1, m_Row, 1);
    grid->addWidget(m_pBad2, m_Row++, 2);
    SetDlgItem(m_pGood, 3033);
    SetDlgItem(m_pBad1, 3032);
    SetDlgItem(m_pBad2, 3034);
    if (!rulers) {
        // With no ruler choice to make, the pictures serve as illustrations and can't be clicked.
        for (QToolButton* picture : {m_pGood, m_pBad1, m_pBad2})
            picture->setEnabled(false);
    } else {
        m_pImageRuler = new QRadioButton("I am using the image ruler", this);
        m_pOwnRuler = new QRadioButton("I am using my own ruler", this);
        grid->addWidget(m_pImageRuler, m_Row, 0);
        grid->addWidget(m_pOwnRuler, m_Row++, 1);
        SetDlgItem(m_pImageRuler, imageRulerId);
        SetDlgItem(m_pOwnRuler, 3021);
        m_pReading = AddNumber("Reading:", 3022);
        m_pReading->SetReal(0.0, kLength, 6, 0.0, DBL_MAX, 0);
        // A disabled reading counts as no correction in Recalculate, so the result shows the
        // stored value until a picture or ruler is chosen.
        m_pReading->setEnabled(false);
        // These handlers hang on clicked, not toggled. ChoosePicture calls setChecked on pictures
        // and rulers, which emits toggled alone, so it doesn't call itself again.
        QObject::connect(m_pGood, &QToolButton::clicked, this, [this] { ChoosePicture(0); });
        QObject::connect(m_pBad1, &QToolButton::clicked, this, [this] { ChoosePicture(1); });
        QObject::connect(m_pBad2, &QToolButton::clicked, this, [this] { ChoosePicture(2); });
        QObject::connect(m_pImageRuler, &QRadioButton::clicked, this, [this] { ChoosePicture(1); });
        QObject::connect(m_pOwnRuler, &QRadioButton::clicked, this, [this] { ChoosePicture(2); });
        m_pReading->SetChangeHandler([this] { ReadingChanged(); });
    }
    m_pResult = AddNumber("Result:", resultId);
    m_pResult->setEnabled(false);
    m_pFinish = new QPushButton("Finish", this);
    m_pCancel = new QPushButton("Cancel", this);
    grid->addWidget(m_pFinish, m_Row, 1);
    grid->addWidget(m_pCancel, m_Row++, 2);
    SetDlgItem(m_pFinish, 3018);
    SetDlgItem(m_pCancel, 3007);
    QObject::connect(m_pFinish, &QPushButton::clicked, this, [this] { Finish(); });
    QObject::connect(m_pCancel, &QPushButton::clicked, this, [this] { Cancel(); });
}

// EnableReading goes first because it renews m_bReady from the ruler buttons, and the test after
// it depends on that. The ruler prompt is held back on a hidden page, where no one could have
// picked a ruler.
void CCalculatePage::ReadingChanged() {
    EnableReading();
    if (!m_bReady && isVisible()) Box(kStrCheckRuler, plat::kMbOk);
    Recalculate(false);
}

// Keeps picture and ruler in step, whichever was clicked: 1 pairs the first bad plate with the
// image ruler, 2 the second with the engineer's own ruler. The ruler decides the sign of the
// correction. For imaging start the image ruler adds the reading and the own ruler subtracts it;
// for the drum start angle it is the other way round.
void CCalculatePage::ChoosePicture(int which) {
    if (which == 0) {
        // A good plate: no ruler, no reading, and Finish stays off.
        for (QRadioButton* r : {m_pImageRuler, m_pOwnRuler}) {
            // Qt ignores setChecked(false) on the checked button of an auto-exclusive set, so
            // exclusivity is lifted while the button is cleared and then restored.
            r->setAutoExclusive(false);
            r->setChecked(false);
            r->setAutoExclusive(true);
        }
        m_pGood->setChecked(true);
        // Must come before Recalculate, which looks at the enabled state to decide whether the
        // number typed earlier still counts.
        m_pReading->setEnabled(false);
        m_pFinish->setEnabled(false);
        m_bReady = false;
        Recalculate(false);
        return;
    }
    (which == 1 ? m_pBad1 : m_pBad2)->setChecked(true);
    (which == 1 ? m_pImageRuler : m_pOwnRuler)->setChecked(true);
    // The ruler has to be checked by now, since EnableReading derives m_bReady and the Finish
    // button from it.
    EnableReading();
    Recalculate(false);
}

// Opens the reading for input once SideReady agrees. If it doesn't, the engineer gets a prompt,
// and the reading, m_bReady and Finish stay as they were.
void CCalculatePage::EnableReading() {
    if (!SideReady()) {
        std::string text = CalString(kStrSelectSide);
        // The string must contain "%s": find would otherwise return npos, and replace throws
        // std::out_of_range for it. The other "%s" replacements on these pages have the same need.
        text.replace(text.find("%s"), 2, static_cast<const char*>(KxApplicationName()));
        Box(kStrSelectSide, plat::kMbOk, text);
        return;
    }
    m_pReading->setEnabled(true);
    m_bReady = m_pImageRuler->isChecked() || m_pOwnRuler->isChecked();
    m_pFinish->setEnabled(m_bReady);
}

// A calculator must store its value in m_pCal before calling this, because page 1 is refreshed
// from here. Without a frame nothing happens.
void CCalculatePage::ReturnToFrame() {
    if (!m_pFrame) return;
    if (CCardSheet* sheet = m_pFrame->HostSheet()) sheet->SetSelection(m_pFrame->GetTitle());
    // postEvent takes ownership of the event, so it has to be on the heap. It is delivered after
    // control is back in the event loop, hence later than the page 1 refresh below.
    QCoreApplication::postEvent(m_pFrame, new CalReturnEvent(GetDlgCtrlID(), 0));
    // Mend: page 1 shows the value the calculator stored: its edits otherwise keep
    // the old value, which page 1's next store (a typed identity, another
    // calculator opened, Apply) writes back over the calculator's result.
    m_pFrame->Page1().OnUpdateContent(0, nullptr);
}

void CCalculatePage::Finish() {
    ReturnToFrame();
}

// There is nothing to roll back, as the calculators write to m_pCal in Finish and nowhere else.
void CCalculatePage::Cancel() {
    ReturnToFrame();
}

// --- imaging start ----------------------------------------------------------------------

CCalculateHOffset::CCalculateHOffset(QWidget* parent, EngineCalibrationC* cal)
    : CCalculatePage(1027, "CCalculateHOffset", parent, cal) {
    SetTitle("Calculate Imaging Start");
}

BOOL CCalculateHOffset::OnInitDialog() {
    CComponentTest::OnInitDialog();
    // The temporary string lives until the call ends, which is enough because BuildCommon copies
    // the text into the list.
    BuildCommon((std::string(CalString(kStrHOffset1)) + CalString(kStrHOffset2)).c_str(),
                CalPictureT::ImagingStart, true, 3020, 3023);
    m_pResult->SetReal(0.0, kLength, 6, 0.0, 0.0, 0);
    m_pCurrent = AddNumber("Current value:", 3024);
    m_pCurrent->SetReal(0.0, kLength, 6, 0.0, 0.0, 0);
    m_pCurrent->setEnabled(false);
    // Comes last: OnUpdateContent checks m_pResult alone but also uses m_pCurrent, so both fields
    // must exist.
    OnUpdateContent(0, nullptr);
    return TRUE;
}

// Starts from the stored offset and not from the result on display, so repeated calls while typing
// don't add up. With 10 stored and a reading of 2.5, the image ruler gives 12.5 and the own ruler
// 7.5; an own ruler reading of 12 is held at 0.
void CCalculateHOffset::Recalculate(bool log) {
    const double current = m_pCal->GetRHSLimitToImageStartMM();
    const bool enabled = m_pReading->isEnabled();
    const double result =
        HOffsetResult(current, m_pReading->Value(), enabled, m_pImageRuler->isChecked());
    m_pResult->SetValue(result);
    if (log) {
        const std::string line = "                                  ______________";
        if (!enabled) Info("Reading is disabled so forcing value to original");
        Info("                        Reading = " +
             Fixed(enabled ? std::fabs(m_pReading->Value()) : 0));
        Info("                Original Offset = " + Fixed(current));
        Info(line);
        Info("                     New Offset = " + Fixed(result));
        Info(line);
    }
}

void CCalculateHOffset::OnUpdateContent(int reset, CComponentStart* start) {
    // An update can arrive before OnInitDialog has built the fields; there is nothing to fill in
    // then.
    if (!m_pResult) return;
    m_pCurrent->SetValue(m_pCal->GetRHSLimitToImageStartMM());
    m_pResult->SetValue(m_pCal->GetRHSLimitToImageStartMM());
    Recalculate(false);
    CalPageBase::OnUpdateContent(reset, start);
}

void CCalculateHOffset::Reset() {
    if (!m_pResult) return;
    m_pReading->SetValue(0);
    m_pCurrent->SetValue(m_pCal->GetRHSLimitToImageStartMM());
    m_pResult->SetValue(m_pCal->GetRHSLimitToImageStartMM());
}

void CCalculateHOffset::Finish() {
    // The ruler is demanded on a visible page only. On a hidden one with the reading still
    // disabled, the correction is 0.
    if (m_pImageRuler->isChecked() || m_pOwnRuler->isChecked() || !isVisible()) {
        // Brings the result up to date with the stored offset and logs the working just before the
        // value is saved.
        Recalculate(true);
        m_pCal->SetRHSLimitToImageStartMM(m_pResult->Value());
        ReturnToFrame();
    } else {
        Box(kStrCheckRuler, plat::kMbOk);
    }
}

// --- drum radius --------------------------------------------------------------------------

CCalculateLinearity::CCalculateLinearity(QWidget* parent, EngineCalibrationC* cal)
    : CCalculatePage(1025, "Calculate Linearity", parent, cal) {
    SetTitle("Image Linearity");
}

BOOL CCalculateLinearity::OnInitDialog() {
    CComponentTest::OnInitDialog();
    // No ruler buttons here: this page compares two lengths, typed into the two fields added
    // below.
    BuildCommon(CalString(kStrLinearity), CalPictureT::DrumRadius, false, 0, 3009);
    m_pResult->SetReal(0.0, kLength, 6, 0.0, 0.0, 0);
    m_pImageRule = AddNumber("Image Ruler:", 3020);
    m_pMyRule = AddNumber("My own Rule:", 3000);
    m_pNominal = AddNumber("Nominal radius:", 3042);
    m_pThickness = AddNumber("Plate thickness:", 3043);
    // The handlers are set once all four fields exist, because Recalculate reads every one of them
    // and checks m_pResult alone.
    for (CalNumberEdit* e : {m_pImageRule, m_pMyRule}) {
        e->SetReal(0.0, kLength, 6, 0.0, DBL_MAX, 0);
        e->SetChangeHandler([this] { Recalculate(false); });
    }
    m_pNominal->setEnabled(false);
    m_pThickness->setEnabled(false);
    OnUpdateContent(0, nullptr);
    return TRUE;
}

void CCalculateLinearity::Recalculate(bool log) {
    if (!m_pResult) return;
    const double myRule = m_pMyRule->Value(), imageRule = m_pImageRule->Value();
    const double nominal = m_pNominal->Value(), thickness = m_pThickness->Value();
    // A ruler at 0 means not yet measured. The stored radius is shown, which also avoids dividing
    // by zero, and no working is logged.
    if (myRule == 0 || imageRule == 0) {
        m_pResult->SetValue(m_pCal->GetNominalDrumRadiusMM());
        return;
    }
    // The plate's thickness is taken off before scaling and put back after. Nominal 100, thickness
    // 0.2, own rule 500 and image ruler 499 give 99.8 * 500 / 499 = 100, so the new radius is
    // 100.2.
    const double result = LinearityResult(nominal, thickness, myRule, imageRule);
    m_pResult->SetValue(result);
    if (log) {
        const struct {
            const char* name;
            double value;
        } lines[] = {{"             myRule = ", myRule},
                     {"          imageRule = ", imageRule},
                     {"              scale = ", myRule / imageRule},
                     {"      nominalRadius = ", nominal},
                     {"          thickness = ", thickness},
                     {"    effectiveRadius = ", nominal - thickness},
                     {"new effectiveRadius = ", result - thickness},
                     {"         new radius = ", result}};
        for (const auto& l : lines) {
            std::ostringstream os;
            os << l.name << l.value;
            Info(os.str(), "CCalculateLinearity::OnCalculate(): ");
        }
    }
}

void CCalculateLinearity::OnUpdateContent(int reset, CComponentStart* start) {
    if (!m_pResult) return;
    // Filled before Recalculate, which takes the nominal radius from this field and not from
    // m_pCal.
    m_pNominal->SetValue(m_pCal->GetNominalDrumRadiusMM());
    double thickness = 0;
    // If the thickness can't be read, its field and the result keep what they showed;
    // PlateThickness has already stacked the error.
    if (PlateThickness(thickness, "CCalculateLinearity::OnUpdateContent(): ") ==
        KxErrors::e_NoError) {
        m_pThickness->SetValue(thickness);
        Recalculate(false);
    }
    CalPageBase::OnUpdateContent(reset, start);
}

void CCalculateLinearity::Reset() {
    if (!m_pResult) return;
    m_pMyRule->SetValue(0);
    m_pImageRule->SetValue(0);
    m_pNominal->SetValue(m_pCal->GetNominalDrumRadiusMM());
    m_pResult->SetValue(m_pCal->GetNominalDrumRadiusMM());
}

// Needs no ruler check: with either length at 0, Recalculate falls back to the stored radius and
// that is what gets saved.
void CCalculateLinearity::Finish() {
    Recalculate(true);
    m_pCal->SetNominalDrumRadiusMM(m_pResult->Value());
    ReturnToFrame();
}

// --- drum start angle --------------------------------------------------------------------

CCalculateVOffset::CCalculateVOffset(QWidget* parent, EngineCalibrationC* cal)
    : CCalculatePage(3016, "CCalculateVOffset", parent, cal) {
    SetTitle("Calculate Sector and Offset");
}

BOOL CCalculateVOffset::OnInitDialog() {
    CComponentTest::OnInitDialog();
    BuildCommon("", CalPictureT::DrumStartAngle, true, 3016, 3038);
    m_pResult->SetReal(0.0, kAngle, 11, 0.0, 0.0, 7);
    m_pCurrent = AddNumber("Current value:", 3039);
    m_pCurrent->SetReal(0.0, kAngle, 11, 0.0, 0.0, 7);
    m_pCurrent->setEnabled(false);
    m_pSide = new QComboBox(this);
    m_pSide->addItems({"A", "B"});
    // Adding items to an empty combo box selects the first, so the choice is cleared to make the
    // engineer pick a side. This is done before the signal is connected, so the setup doesn't run
    // SideChanged.
    m_pSide->setCurrentIndex(-1);
    AddRow("Register Bar Side:", m_pSide, 3108);
    m_pSideInfo = new QLabel(CalString(kStrNoSide), this);
    AddRow("", m_pSideInfo, 3109);
    QObject::connect(m_pSide, &QComboBox::currentIndexChanged, this, [this] { SideChanged(); });
    // The instructions opened with no side chosen: the side prompt.
    QObject::connect(m_pInstructions, &QListWidget::itemPressed, this, [this] {
        if (!SideReady()) EnableReading();
    });
    OnUpdateContent(0, nullptr);
    return TRUE;
}

// The new angle is written to the calibration by Finish, so Apply has only the changed flag to
// clear.
BOOL CCalculateVOffset::OnApply() {
    m_bParamsChanged = 0;
    return TRUE;
}

// Gives the chosen register bar's grip, or the calibration's general length when no side is
// chosen. `out` is set to the general length first, so it holds a usable number after a failure
// too. `report` adds the error stack and the status line to the log entry; the content refresh
// passes false to stay quiet.
KxErrorT CCalculateVOffset::GetPlateInClampMM(bool report, double& out) {
    out = m_pCal->GetPlateInClampLengthMM();
    if (m_pSide && m_pSide->currentIndex() >= 0) {
        const EngineCalibrationC::RegisterBarDataC* bar = nullptr;
        // The combo index doubles as the register bar number: A is 0 and B is 1.
        const KxErrorT r =
            m_pCal->GetRegisterBarData(static_cast<unsigned>(m_pSide->currentIndex()), bar);
        if (r) {
            LogModNS::LogError("CCalculateVOffset::GetPlateInClampMM(): ",
                               "Error fetching register bar data");
            if (report) {
                KxErrorC::Stack("CCalculateVOffset::GetPlateInClampMM(): ", r,
                                "Error fetching register bar data");
                ErrorStatus(kStrReadCalFailed);
            }
            return r;
        }
        out = bar->GetGripMM();
    }
    return KxErrors::e_NoError;
}

void CCalculateVOffset::Recalculate(bool log) {
    if (!m_pResult) return;
    const double oldAngle = m_pCal->GetDrumStartAngle();
    double result = oldAngle;
    // Cleared ahead of the early return below, so an old failure can't make Finish refuse a later
    // result.
    m_LastResult = KxErrors::e_NoError;
    const bool enabled = m_pReading->isEnabled();
    const bool image = m_pImageRuler->isChecked();
    double reading = 0;
    if (enabled) {
        reading = std::fabs(m_pReading->Value());
        // Without a ruler the sign of the correction is unknown, so the result field is left
        // alone.
        if (!image && !m_pOwnRuler->isChecked()) return;
    }
    if (log) {
        Info("USER is applying changes:");
        Info(enabled ? std::string(" Using ") + (image ? "Image Ruler." : "Users own Ruler.")
                     : std::string("Ruler reading is disabled so retrurning original value."));
        std::ostringstream os;
        os << "    Reading: " << reading;
        Info(os.str());
    }
    // On failure DoCalculate leaves the old angle in `result`, so the field falls back to the
    // stored value.
    if (enabled) m_LastResult = DoCalculate(reading, oldAngle, result, image, log);
    m_pResult->SetValue(result);
}

KxErrorT CCalculateVOffset::DoCalculate(double reading, double oldAngle, double& newAngle,
                                        bool imageRuler, bool log) {
    constexpr const char* kWhere = "CCalculateVOffset::DoCalculate(EngineCalibrationC&): ";
    RepeatStatus(0);
    newAngle = oldAngle;
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    CPlateParams* plate = nullptr;
    KxErrorT r = host ? host->GetPlateParams(&plate) : KxErrors::e_NullObjectProvided;
    if (r == KxErrors::e_NoError && !plate) r = KxErrors::e_NullObjectProvided;
    if (r) {
        KxErrorC::Stack(kWhere, r, "from CRigbenchParams::GetPlateParams()");
        ErrorStatus(kStrNoPlateParams);
        return r;
    }
    const double radius = m_pCal->GetNominalDrumRadiusMM();
    double thickness = 0;
    if ((r = plate->GetPlateThicknessMM(&thickness))) {
        KxErrorC::Stack(kWhere, r, "from: PlateParams:;GetPlateThicknessMM()");
        ErrorStatus(kStrNoPlateParams);
        m_pFinish->setEnabled(false);
        return r;
    }
    double pic = 0;
    if (!imageRuler) {
        // An own ruler reading is taken from the plate's edge, while the drum reference lies a
        // clamp length further in, so that length is needed to take it off. The image ruler
        // doesn't use it.
        if ((r = GetPlateInClampMM(true, pic))) return r;
    }
    double adjustAngle = 0;
    // Turns a length along the plate's surface into degrees. Radius 100.2 and thickness 0.2 give a
    // circumference of 628.3185. An image ruler reading of 10 is then 5.7296 degrees, and 90
    // becomes 84.2704. An own ruler reading of 10 with 4 in the clamp leaves 6, or 3.4377 degrees,
    // and 90 becomes 93.4377.
    r = VOffsetResult(radius, thickness, reading, oldAngle, imageRuler, pic, newAngle,
                      &adjustAngle);
    if (r == kMeasurementTooSmall) {
        // Reported when Finish asks for the log, not while typing, where a half-typed number is
        // often shorter than the clamp length.
        if (log) {
            char text[160];
            // The string is used as a printf format, so it must take exactly two doubles, the
            // reading first and the clamp length second. Longer text is cut to fit the buffer.
            std::snprintf(text, sizeof text, CalString(kStrLessThanClamp), reading, pic);
            KxErrorC::Stack(kWhere, r, text);
            ErrorStatus(kStrTooSmall);
        }
        return r;
    }
    if (log) {
        // Works out again, for the log, what VOffsetResult computes internally. A change to that
        // formula has to be repeated here or the logged working won't match the result.
        const double effective = radius - thickness;
        const double pi = std::acos(-1.0);
        const double adjustment = imageRuler ? reading : reading - pic;
        const char* line = "                                  ______________";
        double again = 0;
        const bool thicknessKnown = plate->GetPlateThicknessMM(&again) == KxErrors::e_NoError;
        Info("                        Reading = " + Fixed(reading));
        Info("                         Radius = " + Fixed(radius));
        Info(
            "        (minus) Plate Thickness = " +
            (thicknessKnown ? Fixed(thickness) : std::string("**UNKNOWN - Bad Plate Information")));
        Info(line);
        Info("               Effective Radius = " + Fixed(effective));
        Info(line);
        Info("");
        Info("                             Pi = " + Fixed(pi));
        Info("                  Circumference = " + Fixed(2 * pi * effective));
        Info("Adjustment around circumference = " + Fixed(adjustment));
        Info("");
        Info("                      Old Angle = " + Fixed(oldAngle));
        Info(std::string("           ") + (imageRuler ? "(minus)" : " (plus)") +
             " Adjust Angle = " + Fixed(adjustAngle));
        Info(line);
        Info("                      New Angle = " + Fixed(newAngle));
        Info(line);
    }
    // Lifts the disabling done above when the thickness couldn't be read; m_bReady still keeps
    // Finish off while no ruler is chosen.
    m_pFinish->setEnabled(m_bReady);
    return KxErrors::e_NoError;
}

// The side determines the clamp length, so the label, the length quoted in the instructions and
// the result all have to follow it.
void CCalculateVOffset::SideChanged() {
    double pic = 0;
    if (m_pSide->currentIndex() < 0) {
        m_pSideInfo->setText(CalString(kStrNoSide));
    } else if (GetPlateInClampMM(true, pic)) {
        m_pSideInfo->setText(CalString(kStrBadUnimageable));
    } else {
        std::string text = CalString(kStrUnimageable);
        text.replace(text.find("%s"), 2, QString::number(pic, 'f', 2).toStdString() + " mm");
        m_pSideInfo->setText(QString::fromStdString(text));
    }
    OnUpdateContent(0, nullptr);
    Recalculate(false);
}

void CCalculateVOffset::OnUpdateContent(int reset, CComponentStart* start) {
    if (!m_pResult) return;
    double pic = 0;
    (void)GetPlateInClampMM(false, pic);
    std::string first = CalString(kStrVOffset1);
    first.replace(first.find("%s"), 2, QString::number(pic, 'f', 2).toStdString() + " mm");
    // Clearing the list loses the selected row, so it is remembered and put back. No selection
    // (-1) becomes row 0, and a row past the new end becomes the last one: row 5 of a list now 4
    // long gives row 3.
    const int selected = std::max(0, m_pInstructions->currentRow());
    m_pInstructions->clear();
    m_pInstructions->addItems(QString::fromStdString(first + CalString(kStrVOffset2)).split('\n'));
    m_pInstructions->setCurrentRow(std::min(selected, m_pInstructions->count() - 1));
    m_pCurrent->SetValue(m_pCal->GetDrumStartAngle());
    m_pResult->SetValue(m_pCal->GetDrumStartAngle());
    Recalculate(false);
    CalPageBase::OnUpdateContent(reset, start);
}

void CCalculateVOffset::Reset() {
    if (m_pReading) m_pReading->SetValue(0);
}

void CCalculateVOffset::Finish() {
    if (!(m_pImageRuler->isChecked() || m_pOwnRuler->isChecked() || !isVisible())) {
        Box(kStrCheckRuler, plat::kMbOk);
        return;
    }
    // Must precede the lines below, as it sets both m_pResult and m_LastResult, which they read.
    Recalculate(true);
    const double oldAngle = m_pCal->GetDrumStartAngle();
    const double newAngle = m_pResult->Value();
    bool accept;
    // A change above 10 degrees needs the engineer's consent: 90 to 101 asks, 90 to 100 doesn't. A
    // failed calculation leaves the old angle, so it shows no change and is turned down through
    // m_LastResult instead.
    if (VOffsetNeedsWarning(oldAngle, newAngle))
        accept = Box(kStrAngleWarning, plat::kMbOkCancel) == plat::kIdOk;
    else
        accept = m_LastResult == KxErrors::e_NoError;
    // The page stays open with the calibration untouched, so the reading can be corrected.
    if (!accept) return;
    m_pCal->SetDrumStartAngle(newAngle);
    ReturnToFrame();
}

} // namespace calpage
