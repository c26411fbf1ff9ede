// The inner pages of the calibration frame: geometry, sleep and identity
// (page 1), the register bars (page 4) and the laser (page 5).
#include <QGridLayout>
#include <QMetaObject>
#include <cfloat>
#include <cmath>

#include "CalMath.h"
#include "CalStrings.h"
#include "CalpageUi.h"
#include "KxErrorC.h"

using KxErrors::KxErrorT;

namespace calpage {

// Ends by installing a default real edit, because Value() and SetValue() use m_pEdit without a
// null check. A page that needs other units, limits or a whole number replaces it through SetReal,
// SetSigned or SetUnsigned.
CalNumberEdit::CalNumberEdit(QWidget* parent) : QLineEdit(parent) {
    m_pWindow = std::make_unique<KxQtWindowC>(this, static_cast<KxControlI*>(this));
    SetReal(0.0, 0x210, 6, 0.0, 0.0, 0);
}

CalNumberEdit::~CalNumberEdit() {
    // The edit stops its timer through the window: it goes first.
    m_pEdit.reset();
    m_pWindow.reset();
}

// Swaps the typed edit behind the same widget. Assigning m_pEdit destroys the previous edit while
// m_pWindow still exists, and m_bShown is cleared because the remembered text came from that edit.
// The kind must match the constructor the edit was made with, since Value() and SetValue() choose
// their overload by it.
void CalNumberEdit::Attach(std::unique_ptr<CKxEdit> edit, Kind kind) {
    m_bShown = false;
    m_pEdit = std::move(edit);
    m_Kind = kind;
    (void)m_pEdit->SubclassWindow(m_pWindow.get());
}

// The start value goes to the edit only and is not remembered in m_Shown, so Value() reads the
// edit itself until SetValue() is called.
void CalNumberEdit::SetReal(double value, UINT units, UINT width, double min, double max,
                            UINT precision) {
    Attach(std::make_unique<CKxEdit>(value, units, width, min, max, precision), Kind::Real);
    m_pEdit->SetValue(value);
}

void CalNumberEdit::SetSigned(int value, UINT units, UINT width, int min, int max) {
    Attach(std::make_unique<CKxEdit>(value, units, width, min, max), Kind::Signed);
    m_pEdit->SetValue(value);
}

void CalNumberEdit::SetUnsigned(UINT value, UINT units, UINT width, UINT min, UINT max) {
    Attach(std::make_unique<CKxEdit>(value, units, width, min, max), Kind::Unsigned);
    m_pEdit->SetValue(value);
}

double CalNumberEdit::Value() {
    // Mend: the text shows the value rounded to the field's precision; a
    // store read back from it would write the rounded value over a
    // calibration value nobody typed.
    if (m_bShown && text() == m_ShownText) return m_Shown;
    // Once a changed text has been read, the remembered value is gone: typing the old text again
    // gives the parsed number, until the next SetValue(). A text changed and put back between two
    // reads still gives the full value.
    m_bShown = false;
    switch (m_Kind) {
    case Kind::Signed:
        // The null pointer carries no data; its type picks the GetValue overload for the kind.
        return m_pEdit->GetValue(static_cast<int*>(nullptr));
    case Kind::Unsigned:
        return m_pEdit->GetValue(static_cast<UINT*>(nullptr));
    case Kind::Real:
        break;
    }
    return m_pEdit->GetValue(static_cast<double*>(nullptr));
}

// Whole-number kinds drop the fraction, so 3.9 becomes 3 and -3.9 becomes -3. m_bShown stays false
// until the edit has taken the new number, so a Value() call made from a change notice in between
// does not return the previous one.
void CalNumberEdit::SetValue(double value) {
    m_bShown = false;
    switch (m_Kind) {
    case Kind::Signed:
        m_pEdit->SetValue(static_cast<int>(value));
        break;
    case Kind::Unsigned:
        // Converting a negative double to an unsigned type is undefined in C++, so negative values
        // become 0 first.
        m_pEdit->SetValue(static_cast<UINT>(value < 0 ? 0 : value));
        break;
    case Kind::Real:
        m_pEdit->SetValue(value);
        m_Shown = value;
        // The text is read back after the edit has formatted it, since Value() compares against
        // exactly this string. If 12.3456 appears as 12, Value() still returns 12.3456 for as long
        // as the field says 12.
        m_ShownText = text();
        m_bShown = true;
        break;
    }
}

// The typed edit sees each code first, and one it claims by returning nonzero never reaches
// m_OnChange. The result is TRUE either way.
BOOL CalNumberEdit::OnReflect(UINT code) {
    if (m_pEdit && m_pEdit->OnReflect(code)) return TRUE;
    // The typed edit passes a change on once the value was taken in.
    if (code == KX_EN_CHANGE && m_OnChange) m_OnChange();
    return TRUE;
}

void CalNumberEdit::OnPaint() {
    // m_pEdit is null while the constructor creates the window and again after the destructor has
    // dropped the edit, hence the check here and in OnTimer and OnReflect.
    if (m_pEdit) m_pEdit->OnPaint();
}

void CalNumberEdit::OnTimer(UINT id) {
    if (m_pEdit) m_pEdit->OnTimer(id);
}

CalPageBase::CalPageBase(UINT dialogId, const char* name, QWidget* parent, unsigned long number)
    : CComponentTest(dialogId, name, parent, true, number) {
    // Each page gets its own copy of the whole string table, so ErrorStatus can be given the
    // table's ids on whichever page reports.
    ForEachCalString([this](unsigned id, const char* text) { SetString(id, text); });
    // The layout installs itself on the widget, which then owns it. AddRow and the derived pages
    // cast layout() to QGridLayout without a check, so it must stay a grid.
    new QGridLayout(this);
}

BOOL CalPageBase::OnApply() {
    m_bParamsChanged = 0;
    return TRUE;
}

void CalPageBase::OnUpdateContent(int, CComponentStart*) {
    m_bParamsChanged = 1;
}

// Fills row m_Row with the label, the control and an optional extra control, then moves on one
// row. After the call the new row is therefore m_Row - 1. The ids are registered with SetDlgItem,
// and the label is returned for callers that need to hide it.
QWidget* CalPageBase::AddRow(const char* label, QWidget* control, UINT id, QWidget* extra,
                             UINT extraId) {
    auto* grid = static_cast<QGridLayout*>(layout());
    auto* text = new QLabel(label, this);
    grid->addWidget(text, m_Row, 0);
    grid->addWidget(control, m_Row, 1);
    SetDlgItem(control, id);
    if (extra) {
        grid->addWidget(extra, m_Row, 2);
        SetDlgItem(extra, extraId);
    }
    ++m_Row;
    return text;
}

// The new edit still has the constructor's default units and limits; the caller sets the real ones
// afterwards. The label is not handed back.
CalNumberEdit* CalPageBase::AddNumber(const char* label, UINT id, QWidget* extra, UINT extraId) {
    auto* edit = new CalNumberEdit(this);
    AddRow(label, edit, id, extra, extraId);
    return edit;
}

// --- page 1 ---------------------------------------------------------------------------

CcalpagePage1::CcalpagePage1(QWidget* parent) : CalPageBase(1024, "calpage", parent, 3000) {
    m_TestData.m_bNoWarning = m_TestData.m_bRunDisabled = m_TestData.m_bPokeDisabled = 1;
    m_TestData.m_bHasDefaults = m_TestData.m_bHasSubPages = 1;
    m_TestData.m_Reserved1 = m_TestData.m_Reserved2 = 1;
    // The three calculators work on this page's m_Cal, the same object the frame gives to its run
    // and to pages 4 and 5. They have no parent widget, so the unique_ptrs own them.
    m_pLinearity = std::make_unique<CCalculateLinearity>(nullptr, &m_Cal);
    m_pHOffset = std::make_unique<CCalculateHOffset>(nullptr, &m_Cal);
    m_pVOffset = std::make_unique<CCalculateVOffset>(nullptr, &m_Cal);
}

CcalpagePage1::~CcalpagePage1() = default;

BOOL CcalpagePage1::OnInitDialog() {
    CComponentTest::OnInitDialog();
    // The extra controls are made first because AddNumber places them in the same row as their
    // field.
    m_pCalcRHS = new QPushButton("Calculate", this);
    m_pCalcRadius = new QPushButton("Calculate", this);
    m_pCalcAngle = new QPushButton("Calculate", this);
    m_pSleepEnable = new QCheckBox("Enable", this);
    m_pRHS = AddNumber("RHS Reference Opto to Imaging Start:", 3026, m_pCalcRHS, 3010);
    m_pRadius = AddNumber("Nominal Drum Radius:", 3036, m_pCalcRadius, 3017);
    m_pAngle = AddNumber("Spinner Index to Drum Start Angle:", 3004, m_pCalcAngle, 3003);
    m_pBrightup = AddNumber("Brightup angle:", 3044);
    m_pTravel = AddNumber("Maximum Travel:", 3006);
    m_pClamp = AddNumber("Length of Plate in Clamp:", 3008);
    m_pRHS->SetReal(0.0, kLength, 6, 0.0, 0.0, 0);
    m_pRadius->SetReal(0.0, kLength, 6, 0.0, DBL_MAX, 0);
    m_pAngle->SetReal(0.0, kAngle, 11, 0.0, 0.0, 7);
    m_pBrightup->SetReal(0.0, kAngle, 11, 0.0, 0.0, 7);
    m_pTravel->SetReal(0.0, kLength, 6, 0.0, DBL_MAX, 0);
    m_pClamp->SetReal(0.0, kLength, 6, 0.0, DBL_MAX, 0);
    // AddNumber does not return its label, so it is fetched from the last row filled. This has to
    // come before the next AddRow or AddNumber, or it would pick up another row's label.
    m_pClampLabel = static_cast<QLabel*>(
        static_cast<QGridLayout*>(layout())->itemAtPosition(m_Row - 1, 0)->widget());
    SetDlgItem(m_pClampLabel, 3107);
    m_pIdentity = new QLineEdit(this);
    m_pIdentity->setMaxLength(32);
    AddRow("Engine Identity:", m_pIdentity, 3005);
    m_pSleep = AddNumber("Spinner Sleep Time:", 3049, m_pSleepEnable, 3050);
    m_pSleep->SetReal(0.0, 0x800210, 6, 0.0, kMaxSleepSeconds, 0);
    // The clamp row is hidden, yet UpdateValues still loads and stores its field, so the
    // calibration's clamp length passes through unchanged.
    m_pClamp->hide();
    m_pClampLabel->hide();
    // These three fields cannot be typed in; their Calculate buttons lead to the calculators.
    // EnableButtons leaves them out of its list so that they stay disabled.
    m_pRHS->setEnabled(false);
    m_pRadius->setEnabled(false);
    m_pAngle->setEnabled(false);
    QObject::connect(m_pCalcRHS, &QPushButton::clicked, this,
                     [this] { OpenCalculator(m_pHOffset.get()); });
    QObject::connect(m_pCalcRadius, &QPushButton::clicked, this,
                     [this] { OpenCalculator(m_pLinearity.get()); });
    QObject::connect(m_pCalcAngle, &QPushButton::clicked, this,
                     [this] { OpenCalculator(m_pVOffset.get()); });
    // clicked is not emitted by setChecked, so after UpdateValues(0) ticks or clears the box it is
    // EnableButtons that brings the sleep field into line.
    QObject::connect(m_pSleepEnable, &QCheckBox::clicked, this,
                     [this](bool on) { m_pSleep->setEnabled(on); });
    // textEdited fires for typing but not for setText. UpdateValues(0) sets the identity before
    // the sleep fields, so a signal on setText would store the old sleep time back into m_Cal
    // halfway through a load.
    QObject::connect(m_pIdentity, &QLineEdit::textEdited, this, [this] { IdentityChanged(); });
    UpdateValues(0);
    return TRUE;
}

BOOL CcalpagePage1::PreCreate(QWidget*) {
    return TRUE;
}

// Initialises every part even after one has failed, and returns the first nonzero result, counting
// the caller's own. With a result of 0 and parts returning 0, 5 and 7 the answer is 5; with a
// result of 3 it is 3. The frame uses it for its inner pages, and page 1 passes the call on to its
// calculators.
int InitialiseParts(int result, std::initializer_list<CComponentTest*> parts,
                    KxModuleHandleT module, const char* fileName, unsigned debugLevel, int flag,
                    KxDBFnT write, KxDBSetLogNameFnT setName, KxDBSetLevelFnT setLevel,
                    KxDBGetLevelFnT getLevel, const char* testFolder, const char* language) {
    for (CComponentTest* part : parts) {
        const int r = part->Initialise(module, fileName, debugLevel, flag, write, setName, setLevel,
                                       getLevel, testFolder, language);
        if (!result) result = r;
    }
    return result;
}

int CcalpagePage1::Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel,
                              int flag, KxDBFnT write, KxDBSetLogNameFnT setName,
                              KxDBSetLevelFnT setLevel, KxDBGetLevelFnT getLevel,
                              const char* testFolder, const char* language) {
    const int result =
        CComponentTest::Initialise(module, fileName, debugLevel, flag, write, setName, setLevel,
                                   getLevel, testFolder, language);
    return InitialiseParts(result, {m_pLinearity.get(), m_pHOffset.get(), m_pVOffset.get()}, module,
                           fileName, debugLevel, flag, write, setName, setLevel, getLevel,
                           testFolder, language);
}

void CcalpagePage1::EnableButtons(int enable) {
    // The control pointers are set in OnInitDialog, and the frame may call this before that has
    // run for the page.
    if (!IsCreated()) return;
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_pCalcRHS, m_pCalcRadius, m_pCalcAngle, m_pBrightup,
                                         m_pTravel, m_pClamp, m_pIdentity, m_pSleepEnable})
        w->setEnabled(enable != 0);
    // The sleep time needs both the page enabled and its own box ticked.
    m_pSleep->setEnabled(enable && m_pSleepEnable->isChecked());
    m_pClamp->hide();
    m_pClampLabel->hide();
}

// Only the three fields that belong to the calculators are read again from m_Cal. The other fields
// are left alone, so values typed there but not yet stored survive.
void CcalpagePage1::OnUpdateContent(int reset, CComponentStart* start) {
    if (!IsCreated()) return;
    for (CCalculatePage* c : std::initializer_list<CCalculatePage*>{
             m_pLinearity.get(), m_pHOffset.get(), m_pVOffset.get()})
        if (c->IsCreated()) c->OnUpdateContent(reset, start);
    m_pRHS->SetValue(m_Cal.GetRHSLimitToImageStartMM());
    m_pRadius->SetValue(m_Cal.GetNominalDrumRadiusMM());
    m_pAngle->SetValue(m_Cal.GetDrumStartAngle());
    m_bParamsChanged = 1;
}

// Copies the fields into m_Cal when store is nonzero, and m_Cal into the fields when it is 0. A
// loaded calibration also passes its identity to the machine parameters as the engine name; if
// that cannot be done, the function returns 0 before the remaining fields are stored or shown.
int CcalpagePage1::UpdateValues(int store) {
    if (!IsCreated()) return 0;
    if (m_Cal.bIsLoaded()) {
        CMachineParams* machine = nullptr;
        CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
        if (!host || host->GetMachineParams(&machine) || !machine) return 0;
        // The typed identity must be in m_Cal before SetEngineName reads it from there two steps
        // on.
        if (store) m_Cal.SetIdentity(m_pIdentity->text().toUtf8().constData());
        if (machine->SetEngineName(m_Cal.GetIdentity())) return 0;
    }
    if (store) {
        m_Cal.SetRHSLimitToImageStartMM(m_pRHS->Value());
        m_Cal.SetNominalDrumRadiusMM(m_pRadius->Value());
        m_Cal.SetDrumStartAngle(m_pAngle->Value());
        m_Cal.SetBrightupAngle(m_pBrightup->Value());
        m_Cal.SetMaxTravelMM(m_pTravel->Value());
        m_Cal.SetPlateInClampLengthMM(m_pClamp->Value());
        // Needed for a calibration that is not loaded, where the block above, which also stores
        // the identity, is skipped.
        m_Cal.SetIdentity(m_pIdentity->text().toUtf8().constData());
        // One word holds both the seconds and the enabled state, so the two controls are stored
        // together and split again by SleepSeconds and SleepEnabled.
        m_Cal.SetSleepTimeWord(SleepWord(m_pSleep->Value(), m_pSleepEnable->isChecked()));
    } else {
        m_pRHS->SetValue(m_Cal.GetRHSLimitToImageStartMM());
        m_pRadius->SetValue(m_Cal.GetNominalDrumRadiusMM());
        m_pAngle->SetValue(m_Cal.GetDrumStartAngle());
        m_pBrightup->SetValue(m_Cal.GetBrightupAngle());
        m_pTravel->SetValue(m_Cal.GetMaxTravelMM());
        m_pClamp->SetValue(m_Cal.GetPlateInClampLengthMM());
        m_pIdentity->setText(QString::fromUtf8(m_Cal.GetIdentity()));
        // Makes the loaded identity the one IdentityChanged compares with, so the archive name is
        // rebuilt only when typing really changes it.
        m_LastIdentity = m_Cal.GetIdentity();
        m_pSleep->SetValue(SleepSeconds(m_Cal.GetSleepTimeWord()));
        m_pSleepEnable->setChecked(SleepEnabled(m_Cal.GetSleepTimeWord()));
    }
    return 1;
}

// Runs on each edit of the identity and stores the whole page, not just the name. The comparison
// uses the identity m_Cal gives back rather than the field's text, so the archive name stays as it
// is when the stored identity did not change.
void CcalpagePage1::IdentityChanged() {
    UpdateValues(1);
    if (m_LastIdentity != m_Cal.GetIdentity()) {
        m_LastIdentity = m_Cal.GetIdentity();
        if (m_pFrame) m_pFrame->Run().RebuildArchiveName(false);
    }
}

// The fields are stored first so that the calculator resets with m_Cal holding what was just
// typed. The host's sheet is then asked for the calculator by its title; without a host sheet the
// calculator is only reset.
void CcalpagePage1::OpenCalculator(CCalculatePage* calculator) {
    UpdateValues(1);
    calculator->Reset();
    if (m_pHostSheet) m_pHostSheet->SetSelection(calculator->GetTitle());
}

// --- page 4 ---------------------------------------------------------------------------

CcalpagePage4::CcalpagePage4(QWidget* parent) : CalPageBase(3014, "calpage4", parent, 3000) {
    m_TestData.m_bNoWarning = m_TestData.m_bRunDisabled = m_TestData.m_bPokeDisabled = 1;
    m_TestData.m_bHasDefaults = m_TestData.m_bHasSubPages = 1;
    m_TestData.m_Reserved1 = m_TestData.m_Reserved2 = 1;
}

BOOL CcalpagePage4::OnInitDialog() {
    CComponentTest::OnInitDialog();
    // One row for each side, in the order grip, offset, right hand edge, notch. Some of these
    // numbers also name different controls on other pages, such as 3107 on page 1 and 3070 on page
    // 5.
    const UINT ids[2][4] = {{3070, 3071, 3105, 3106}, {3072, 3073, 3107, 3108}};
    for (int side = 0; side < 2; ++side) {
        // Radio buttons exclude each other among the children of one parent, so each bar needs its
        // own group widget; with a shared parent, choosing for bar B would clear the choice for
        // bar A. UpdateValues relies on this too, as it checks one button and lets the other clear
        // itself.
        auto* group = new QWidget(this);
        auto* box = new QGridLayout(group);
        box->addWidget(new QLabel(side ? "Register bar B" : "Register bar A", group), 0, 0, 1, 2);
        m_pGrip[side] = new CalNumberEdit(group);
        m_pOffset[side] = new CalNumberEdit(group);
        m_pGrip[side]->SetReal(0.0, kLength, 6, 0.0, DBL_MAX, 0);
        m_pOffset[side]->SetReal(0.0, kLength, 6, 0.0, 0.0, 0);
        m_pRight[side] = new QRadioButton("Register to right hand edge", group);
        m_pNotch[side] = new QRadioButton("Notch Register", group);
        box->addWidget(new QLabel("Unimageable plate in clamp:", group), 1, 0);
        box->addWidget(m_pGrip[side], 1, 1);
        box->addWidget(new QLabel("Offset:", group), 2, 0);
        box->addWidget(m_pOffset[side], 2, 1);
        box->addWidget(m_pRight[side], 3, 0, 1, 2);
        box->addWidget(m_pNotch[side], 4, 0, 1, 2);
        SetDlgItem(m_pGrip[side], ids[side][0]);
        SetDlgItem(m_pOffset[side], ids[side][1]);
        SetDlgItem(m_pRight[side], ids[side][2]);
        SetDlgItem(m_pNotch[side], ids[side][3]);
        static_cast<QGridLayout*>(layout())->addWidget(group, 0, side);
    }
    UpdateValues(0);
    return TRUE;
}

void CcalpagePage4::EnableButtons(int enable) {
    if (!IsCreated()) return;
    for (int side = 0; side < 2; ++side)
        for (QWidget* w : std::initializer_list<QWidget*>{m_pGrip[side], m_pOffset[side],
                                                          m_pRight[side], m_pNotch[side]})
            w->setEnabled(enable != 0);
}

// Turns a calibration that has not been set into an error code, so UpdateValues has a single
// failure path for both cases.
KxErrorT CcalpagePage4::GetBar(unsigned side, EngineCalibrationC::RegisterBarDataC*& out) {
    if (!m_pCal) return KxErrors::e_NullObjectProvided;
    return m_pCal->GetRegisterBarData(side, out);
}

// Side 0 is bar A and side 1 is bar B. The first side whose data cannot be had ends the loop with
// an error status and 0, so a failure on B comes after A has already been stored or shown.
int CcalpagePage4::UpdateValues(int store) {
    if (!IsCreated()) return 0;
    for (unsigned side = 0; side < 2; ++side) {
        EngineCalibrationC::RegisterBarDataC* bar = nullptr;
        if (const KxErrorT r = GetBar(side, bar); r || !bar) {
            KxErrorC::Stack("CcalpagePage4::UpdateValues(): ", r, "from GetRegisterBarData");
            std::string text = CalString(kStrSideLoadFailed);
            // The string must keep its %s: without it find returns npos and replace throws
            // std::out_of_range. For side 1 the placeholder becomes "B".
            text.replace(text.find("%s"), 2, side ? "B" : "A");
            ErrorStatus(kStrSideFailed, text.c_str());
            return 0;
        }
        if (store) {
            bar->SetGripMM(m_pGrip[side]->Value());
            bar->SetOffsetMM(m_pOffset[side]->Value());
            // The notch button alone decides; if neither button is checked, the bar is stored as
            // registering to the right hand edge.
            bar->SetIsCentred(m_pNotch[side]->isChecked() ? 1 : 0);
            // Any store marks the bar as calibrated, whether or not its values changed.
            bar->SetIsCalibrated(1);
        } else {
            m_pGrip[side]->SetValue(bar->GetGripMM());
            m_pOffset[side]->SetValue(bar->GetOffsetMM());
            (bar->IsCentred() ? m_pNotch[side] : m_pRight[side])->setChecked(true);
        }
    }
    return 1;
}

// --- page 5 ---------------------------------------------------------------------------

CcalpagePage5::CcalpagePage5(QWidget* parent) : CalPageBase(3015, "calpage5", parent, 3000) {
    m_TestData.m_bNoWarning = m_TestData.m_bRunDisabled = m_TestData.m_bPokeDisabled = 1;
    m_TestData.m_bHasDefaults = m_TestData.m_bHasSubPages = 1;
    m_TestData.m_Reserved1 = m_TestData.m_Reserved2 = 1;
}

BOOL CcalpagePage5::OnInitDialog() {
    CComponentTest::OnInitDialog();
    m_pMinPower = AddNumber("Minimum Laser Power:", 3071);
    m_pMaxPower = AddNumber("Maximum Laser Power:", 3102);
    m_pPrecomp = AddNumber("Pre-compensation:", 3070);
    m_pBalance = AddNumber("Pixel Balance:", 3111);
    m_pDischarge = AddNumber("Diode Discharge:", 3112);
    m_pMinPower->SetReal(25.0, 0x400210, 6, 0.0, 100.0, 0);
    // Mend: the largest power the stored field holds (units of 0.0001 W in
    // 32 bits) is the field's upper limit; above it the field showed a power
    // that the calibration does not hold.
    m_pMaxPower->SetReal(60.0, 0xC00210, 6, 0.0, kMaxLaserPowerW, 0);
    m_pPrecomp->SetUnsigned(0u, 0x1010110, 3, 0u, 31u);
    m_pBalance->SetSigned(0, 0x1000110, 3, -8, 7);
    m_pDischarge->SetSigned(0, 0x1000110, 3, 0, 7);
    // Without a calibration UpdateValues returns at once, and the start values given above stay in
    // the fields.
    UpdateValues(0);
    return TRUE;
}

void CcalpagePage5::EnableButtons(int enable) {
    if (!IsCreated()) return;
    // The calibration's sub-class version decides which fields can be edited. With version 7, for
    // example, both powers, the pre-compensation and the pixel balance are enabled while the diode
    // discharge stays off. Without a calibration every field is off.
    const unsigned sub = m_pCal ? m_pCal->GetSubClassVersion() : 0;
    const bool on = enable && m_pCal;
    m_pMinPower->setEnabled(on);
    m_pMaxPower->setEnabled(on && sub >= 6);
    m_pPrecomp->setEnabled(on && sub >= 7);
    m_pBalance->setEnabled(on && sub >= 7);
    m_pDischarge->setEnabled(on && sub >= 8);
}

// Copies all five values in either direction whatever the sub-class version, so fields that
// EnableButtons left disabled are stored as well.
int CcalpagePage5::UpdateValues(int store) {
    if (!IsCreated() || !m_pCal) return 0;
    if (store) {
        m_pCal->SetMinLaserPower(m_pMinPower->Value());
        // The maximum power is held in units of 0.0001 W, so 60 W corresponds to 600000; the
        // minimum power is passed on as it stands in the field.
        m_pCal->SetMaxLaserPower100UW(MaxPowerUnits(m_pMaxPower->Value()));
        m_pCal->SetVideoPrecompensation(VideoWord(m_pPrecomp->Value()));
        m_pCal->SetVideoPixelBalance(VideoWord(m_pBalance->Value()));
        m_pCal->SetVideoDiodeDischarge(VideoWord(m_pDischarge->Value()));
    } else {
        uint16_t word = 0;
        m_pMinPower->SetValue(m_pCal->GetMinLaserPower());
        m_pMaxPower->SetValue(MaxPowerWatts(m_pCal->GetMaxLaserPower100UW()));
        (void)m_pCal->GetVideoPrecompensation(word);
        m_pPrecomp->SetValue(word);
        (void)m_pCal->GetVideoPixelBalance(word);
        // The balance can go down to -8, which an unsigned word cannot express directly, so it
        // passes through VideoSigned. The pre-compensation runs from 0 to 31 and is shown as read.
        m_pBalance->SetValue(VideoSigned(word));
        (void)m_pCal->GetVideoDiodeDischarge(word);
        m_pDischarge->SetValue(VideoSigned(word));
    }
    return 1;
}

} // namespace calpage
