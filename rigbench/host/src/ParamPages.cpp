// The preferences, plate and banner pages and the error report.
#include <QApplication>
#include <QButtonGroup>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QVBoxLayout>
#include <cfloat>
#include <climits>
#include <cmath>
#include <chrono>

#include "KxEdit.h"
#include "KxInfoWnd.h"
#include "KxLibrary.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxQtWindow.h"
#include "RigbenchUi.h"
#include "platform/notify.h"

using KxErrors::KxErrorT;

namespace {

void Log(unsigned level, const char* kind, const std::string& text) {
    RigbenchHost::LogLine(level, kind, text);
}

// Holds the length edits of all pages, so that a change of units in the preferences reaches each
// of them. An edit adds itself on construction and is taken out when it is destroyed.
std::vector<CLengthEdit*>& LengthEdits() {
    static std::vector<CLengthEdit*> edits;
    return edits;
}

} // namespace

// --- checked numbers ---------------------------------------------------------------

CCheckedSpinBox::CCheckedSpinBox(QWidget* parent) : QDoubleSpinBox(parent) {
    // Without keyboard tracking valueChanged is not sent for each keystroke, but when the text is
    // taken in: on Enter, on leaving the field or by interpretText() in Commit.
    setKeyboardTracking(false);
    // The typing delay: each keystroke starts it again, and when it runs out
    // what was typed is taken in while the field keeps the focus.
    m_pTyping = new QTimer(this);
    m_pTyping->setSingleShot(true);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
        const unsigned long delay = CKxEdit::GetTypeRateDelayMS();
        // The timer takes an int, so a delay above INT_MAX is cut to it instead of turning
        // negative.
        m_pTyping->start(static_cast<int>(std::min<unsigned long>(delay, INT_MAX)));
    });
    connect(m_pTyping, &QTimer::timeout, this, [this] { Commit(true); });
    // Enter and leaving the field have taken the text in already.
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] { Commit(false); });
}

// The timer is stopped first, so that a commit by Enter is not followed by a second one when the
// delay runs out. interpretText() may call fixup(), which notes a correction; Complain() then
// reports it, and the handler runs last and sees the final value.
void CCheckedSpinBox::Commit(bool interpret) {
    m_pTyping->stop();
    if (interpret) interpretText();
    Complain();
    if (m_OnCommit) m_OnCommit();
}

// Leaves the bare number for the parser: with the suffix " mm", the text "12.50 mm" becomes
// "12.50".
QString CCheckedSpinBox::Typed(const QString& input) const {
    QString text = input;
    if (!prefix().isEmpty() && text.startsWith(prefix())) text.remove(0, prefix().size());
    if (!suffix().isEmpty() && text.endsWith(suffix())) text.chop(suffix().size());
    return text.trimmed();
}

// Qt refuses a keystroke that makes the text Invalid, whereas Intermediate text stays and goes
// through fixup() when it is taken in. In a field from 0 to 100, 250 is Invalid to the base class
// but Intermediate here, and so can end up as 100. Text that is no number, such as "12x", stays
// refused.
QValidator::State CCheckedSpinBox::validate(QString& input, int& pos) const {
    const QValidator::State state = QDoubleSpinBox::validate(input, pos);
    if (state != QValidator::Invalid) return state;
    // A number outside the range stays typed, to be replaced by the nearest
    // limit as a whole; so does the sign that begins one.
    const QString typed = Typed(input);
    if (typed == "-" || typed == "+") return QValidator::Intermediate;
    bool number = false;
    (void)locale().toDouble(typed, &number);
    return number ? QValidator::Intermediate : QValidator::Invalid;
}

// Runs when the text taken in is not acceptable. In a field from 0 to 100, "-5" becomes 0 and
// "250" becomes 100, both noted in m_bCorrected for Complain(). Other text, such as an empty
// field, is left to the base class.
void CCheckedSpinBox::fixup(QString& input) const {
    bool number = false;
    const QString text = Typed(input);
    const double typed = locale().toDouble(text, &number);
    // A minus sign alone or before 0 is rewritten as 0 (within the range),
    // with a beep and a flash, as the shared number edit does, instead of
    // silently putting back the value shown before.
    if (text.startsWith('-') && (text == "-" || (number && typed == 0))) {
        // The prefix and suffix go back on, because the spin box expects its whole text here and
        // not the number alone.
        input = prefix() + textFromValue(std::clamp(0.0, minimum(), maximum())) + suffix();
        m_bCorrected = true;
        return;
    }
    if (number && (typed < minimum() || typed > maximum())) {
        input = prefix() + textFromValue(std::clamp(typed, minimum(), maximum())) + suffix();
        m_bCorrected = true;
        return;
    }
    QDoubleSpinBox::fixup(input);
}

// Clearing the flag gives one beep and one flash for each correction, even if the editingFinished
// signal commits the same text again.
void CCheckedSpinBox::Complain() {
    if (!m_bCorrected) return;
    m_bCorrected = false;
    KxMessageBeep();
    KxQtWindowC(this, nullptr).FlashWindow();
}

// Qt's hint follows the text of the range limits, which is long for a limit such as DBL_MAX. The
// width is held to ten digits, the point and the decimals, so 17 characters for 6 decimals, plus
// 40 pixels for the frame and buttons. A smaller hint from Qt stays.
QSize CCheckedSpinBox::sizeHint() const {
    QSize hint = QDoubleSpinBox::sizeHint();
    const int digits = fontMetrics().horizontalAdvance(QString(10 + decimals() + 1, QChar('0')) +
                                                       prefix() + suffix());
    hint.setWidth(std::min(hint.width(), digits + 40));
    return hint;
}

// Held to the width of sizeHint(), since a minimum above the preferred width would undo the limit
// set there.
QSize CCheckedSpinBox::minimumSizeHint() const {
    QSize hint = QDoubleSpinBox::minimumSizeHint();
    hint.setWidth(std::min(hint.width(), sizeHint().width()));
    return hint;
}

// --- lengths in the display units ------------------------------------------------

CLengthEdit::CLengthEdit(QWidget* parent, double maximumMM)
    : CCheckedSpinBox(parent), m_MaxMM(maximumMM) {
    LengthEdits().push_back(this);
    // When this signal comes, the derived parts of the edit are gone already. The pointer is
    // merely compared with those in the list, not followed.
    connect(this, &QObject::destroyed, [this] { std::erase(LengthEdits(), this); });
    // Input by the user sets the length anew: 2.0000 in gives 50.8 mm. SetValueMM and UpdateUnits
    // block this signal, so that the rounded number they show does not replace the exact length.
    connect(this, &QDoubleSpinBox::valueChanged, this,
            [this](double shown) { m_ValueMM = m_bInches ? shown * 25.4 : shown; });
    UpdateUnits();
}

double CLengthEdit::ValueMM() const {
    return m_ValueMM;
}

// The exact length is kept beside the rounded one on show. In inches 10 mm appears as 0.3937,
// which would come back as 9.99998 mm, yet ValueMM() still gives 10. As the signals are blocked, a
// caller has to do itself what depends on the new value.
void CLengthEdit::SetValueMM(double mm) {
    m_ValueMM = std::clamp(mm, 0.0, m_MaxMM);
    const QSignalBlocker block(this);
    setValue(m_bInches ? m_ValueMM / 25.4 : m_ValueMM);
}

// The new range is applied while the box still holds the number of the old unit. With a maximum of
// 655.35 mm, a shown 300 is cut to about 25.8 when the range turns to inches. The length is
// therefore put aside in millimetres and shown again at the end, as 11.8110 in, and the signals
// are blocked so that the cut number is not taken for input.
void CLengthEdit::UpdateUnits() {
    m_bInches = HostDisplayUnits() == 0x100000;
    const double keep = m_ValueMM;
    const QSignalBlocker block(this);
    setDecimals(m_bInches ? 4 : 2);
    setSuffix(m_bInches ? " in" : " mm");
    setRange(0, m_bInches ? m_MaxMM / 25.4 : m_MaxMM);
    setValue(m_bInches ? keep / 25.4 : keep);
    m_ValueMM = keep;
}

// --- preferences -----------------------------------------------------------------

CPreferences::CPreferences(CRigbenchDlg* dlg) : CRigbenchPage(dlg, "Preferences") {
    auto* layout = new QVBoxLayout(this);
    auto* unitsBox = new QGroupBox("Display Units", this);
    auto* unitsRow = new QHBoxLayout(unitsBox);
    m_pMillimetres = new QRadioButton("Millimetres", unitsBox);
    m_pInches = new QRadioButton("Inches", unitsBox);
    unitsRow->addWidget(m_pMillimetres);
    unitsRow->addWidget(m_pInches);
    layout->addWidget(unitsBox);
    auto* form = new QFormLayout;
    m_pRecipients = new QLineEdit(this);
    m_pShowMail = new QCheckBox("Always display mail before sending", this);
    m_pDebug = new QSpinBox(this);
    m_pDebug->setRange(0, 1000);
    m_pShowError = new QCheckBox("Always show a dialog when errors are reported.", this);
    m_pShowStats = new QCheckBox("Always show statistics during test.", this);
    m_pSlider = new QSlider(Qt::Horizontal, this);
    form->addRow("Mail recipients:", m_pRecipients);
    form->addRow("", m_pShowMail);
    form->addRow("Debug level:", m_pDebug);
    form->addRow("", m_pShowError);
    form->addRow("", m_pShowStats);
    auto* sliderRow = new QHBoxLayout;
    sliderRow->addWidget(new QLabel("Fast", this));
    sliderRow->addWidget(m_pSlider, 1);
    sliderRow->addWidget(new QLabel("Slow", this));
    form->addRow("Typing delay:", sliderRow);
    layout->addLayout(form);
    layout->addStretch();

    // The preferences object belongs to the caller and is freed at the end of the constructor. If
    // there is none, the values set below stay in force.
    std::unique_ptr<CKxPrefs> prefs(dlg->App().GetPreferences());
    // The typing delay in use is the fallback for the slider, so that a missing preference does
    // not change it.
    unsigned long units = 0x200000, verifyPos = CKxEdit::GetTypeRateDelayMS(), verifyMin = 700,
                  verifyMax = 1300;
    int showError = 1, showStats = 0;
    if (prefs) {
        units = prefs->LoadUsrParam("Display Units", 0x200000ul, 0);
        verifyPos = prefs->LoadUsrParam("EditVerifyPos", verifyPos, 0);
        verifyMin = prefs->LoadUsrParam("EditVerifyMin", 700ul, 0);
        verifyMax = prefs->LoadUsrParam("EditVerifyMax", 1300ul, 0);
        showError = prefs->LoadUsrParam("AlwaysShowError", 1, 0);
        showStats = prefs->LoadUsrParam("AlwaysShowStats", 0, 0);
    }
    (units != 0x200000 ? m_pInches : m_pMillimetres)->setChecked(true);
    // Unlike the preferences object, the mail parameters stay with the application and are not
    // freed here.
    CMailParams* mail = nullptr;
    if (dlg->App().GetMailParams(&mail) == KxErrors::e_NoError && mail) {
        m_pRecipients->setText(QString::fromStdString(mail->m_Recipients));
        m_pShowMail->setChecked(mail->m_bShowMail != 0);
    }
    m_pDebug->setValue(static_cast<int>(KxLogStreamC::GetDebugLevel()));
    m_pShowError->setChecked(showError);
    m_pShowStats->setChecked(showStats);
    // The range has to come before the position: a new slider goes from 0 to 99, and a saved
    // position of 900 would be cut to 99.
    m_pSlider->setRange(static_cast<int>(verifyMin), static_cast<int>(verifyMax));
    m_pSlider->setValue(static_cast<int>(verifyPos));
    m_pSlider->setTickInterval(50);
    m_pSlider->setTickPosition(QSlider::TicksBelow);

    // clicked comes from the user alone, not from setChecked(), so filling in the page does not
    // set the units. A click takes effect at once on all pages, but the choice is saved in
    // OnApply.
    connect(m_pInches, &QRadioButton::clicked, this, [this] { SetUnits(true); });
    connect(m_pMillimetres, &QRadioButton::clicked, this, [this] { SetUnits(false); });
    // Saves a flag at the click, without waiting for OnApply. The handlers below copy this lambda,
    // because it ends with the constructor while they live on.
    auto saveFlag = [this](const char* key, QCheckBox* box) {
        if (std::unique_ptr<CKxPrefs> p(m_pDlg->App().GetPreferences()); p)
            (void)p->SaveUsrParam(key, box->isChecked() ? 1 : 0, 0);
    };
    connect(m_pShowError, &QCheckBox::clicked, this,
            [saveFlag, this] { saveFlag("AlwaysShowError", m_pShowError); });
    connect(m_pShowStats, &QCheckBox::clicked, this,
            [saveFlag, this] { saveFlag("AlwaysShowStats", m_pShowStats); });
}

// The defaults are set before the edits are refreshed, because UpdateUnits asks for the display
// units again. The factor is the millimetres in one unit, and the precisions 4 and 2 match the
// decimals the edits show.
void CPreferences::SetUnits(bool inches) {
    CKxInfoWnd::SetDefaultDisplayUnits(inches ? 0x100000 : 0x200000, inches ? 25.4 : 1.0);
    CKxInfoWnd::SetDefaultPrecision(inches ? 4 : 2);
    for (CLengthEdit* edit : LengthEdits())
        edit->UpdateUnits();
}

// Sends 0, where the plate and banner pages, which have a LoadSettings, send 1.
void CPreferences::OnSetActive() {
    m_pDlg->PostButtonMessage(RigbenchMsg::kEnableLoadDefaults, 0);
}

// Puts the page's values into use for the running program; OnApply is what saves them. Without
// mail parameters it returns false after the debug level is set, but before the mail fields and
// the typing delay are.
bool CPreferences::OnKillActive() {
    const unsigned level = static_cast<unsigned>(m_pDebug->value());
    KxLogFileC::SetDebugLevel(level);
    KxDBSetLevel(level);
    CMailParams* mail = nullptr;
    if (m_pDlg->App().GetMailParams(&mail) != KxErrors::e_NoError || !mail) return false;
    mail->m_Recipients = m_pRecipients->text().toStdString();
    mail->m_bShowMail = m_pShowMail->isChecked() ? 1 : 0;
    (void)mail->Update();
    CKxEdit::SetTypeRateDelayMS(static_cast<unsigned long>(m_pSlider->value()));
    return true;
}

// Writes the units, the two flags, the slider position and the mail settings. The debug level is
// not among them: it is set in OnKillActive.
bool CPreferences::OnApply() {
    if (std::unique_ptr<CKxPrefs> prefs(m_pDlg->App().GetPreferences()); prefs) {
        (void)prefs->SaveUsrParam("Display Units", m_pInches->isChecked() ? 0x100000ul : 0x200000ul,
                                  0);
        (void)prefs->SaveUsrParam("AlwaysShowError", m_pShowError->isChecked() ? 1 : 0, 0);
        (void)prefs->SaveUsrParam("AlwaysShowStats", m_pShowStats->isChecked() ? 1 : 0, 0);
        (void)prefs->SaveUsrParam("EditVerifyPos", static_cast<unsigned long>(m_pSlider->value()),
                                  0);
    }
    CMailParams* mail = nullptr;
    if (m_pDlg->App().GetMailParams(&mail) == KxErrors::e_NoError && mail) {
        mail->m_Recipients = m_pRecipients->text().toStdString();
        mail->m_bShowMail = m_pShowMail->isChecked() ? 1 : 0;
        (void)mail->Save();
    }
    return true;
}

// --- plate parameters ------------------------------------------------------------

CPlateParamsPage::CPlateParamsPage(CRigbenchDlg* dlg) : CRigbenchPage(dlg, "Plate Parameters") {
    auto* layout = new QVBoxLayout(this);
    auto* plateBox = new QGroupBox("Plate", this);
    auto* form = new QFormLayout(plateBox);
    m_pPlates = new QComboBox(plateBox);
    m_pWidth = new CLengthEdit(plateBox);
    m_pHeight = new CLengthEdit(plateBox);
    // Mend: the thickness is kept in hundredths of a millimetre in 16 bits,
    // so a thickness above 655.35 mm would overflow and be stored as a small,
    // wrong one: the edit stops at 655.35 mm.
    m_pThickness = new CLengthEdit(plateBox, RigbenchHost::kMaxThicknessMM);
    m_pPositive = new QRadioButton("Positive Working", plateBox);
    m_pNegative = new QRadioButton("Negative Working", plateBox);
    m_pPower = new CCheckedSpinBox(plateBox);
    m_pPower->setRange(0, 100);
    m_pPower->setDecimals(6);
    m_pPercent = new QRadioButton("Percent", plateBox);
    m_pMicrojoules = new QRadioButton("Microjoules per cm^2", plateBox);
    // The four radio buttons share one parent, which would make them a single set with one button
    // checked. The two groups let the sense and the power type be chosen apart from each other.
    auto* sense = new QButtonGroup(this);
    sense->addButton(m_pPositive);
    sense->addButton(m_pNegative);
    auto* powerType = new QButtonGroup(this);
    powerType->addButton(m_pPercent);
    powerType->addButton(m_pMicrojoules);
    form->addRow("Plate:", m_pPlates);
    form->addRow("Width (Fast):", m_pWidth);
    form->addRow("Height (Slow):", m_pHeight);
    form->addRow("Thickness:", m_pThickness);
    auto* senseRow = new QHBoxLayout;
    senseRow->addWidget(m_pPositive);
    senseRow->addWidget(m_pNegative);
    form->addRow("", senseRow);
    form->addRow("Laser Power:", m_pPower);
    auto* powerRow = new QHBoxLayout;
    powerRow->addWidget(m_pPercent);
    powerRow->addWidget(m_pMicrojoules);
    form->addRow("", powerRow);
    layout->addWidget(plateBox);
    auto* stripBox = new QGroupBox("Calibration Strips", this);
    auto* strips = new QFormLayout(stripBox);
    m_pStripWidth = new CLengthEdit(stripBox);
    m_pStripHeight = new CLengthEdit(stripBox);
    m_pStripGap = new CLengthEdit(stripBox);
    // A whole number from 0 to 999.
    m_pStripCount = new CCheckedSpinBox(stripBox);
    m_pStripCount->setDecimals(0);
    m_pStripCount->setRange(0, 999);
    strips->addRow("Strip Width (Fast):", m_pStripWidth);
    strips->addRow("Strip Height (Slow):", m_pStripHeight);
    strips->addRow("Strip Gap (Slow):", m_pStripGap);
    strips->addRow("Strip Count:", m_pStripCount);
    layout->addWidget(stripBox);
    layout->addStretch();

    int engineer = 0;
    // If the question fails, the user counts as no engineer. The plate's own fields are then
    // locked, while the plate list and the strip fields stay usable.
    if (dlg->App().IsEngineer(&engineer) != KxErrors::e_NoError) engineer = 0;
    m_bEngineer = engineer != 0;
    if (!m_bEngineer)
        for (QWidget* w :
             std::initializer_list<QWidget*>{m_pWidth, m_pHeight, m_pThickness, m_pPositive,
                                             m_pNegative, m_pPower, m_pPercent, m_pMicrojoules})
            w->setEnabled(false);
    // The settings are loaded before the handlers are connected and before the watcher starts, so
    // the first filling triggers neither a change of plate nor a new strip count.
    LoadPlateSettings(false);
    LoadStripSettings(false);

    // A plate chosen in the list, also the one already shown (a list of one
    // plate never changes its selection).
    connect(m_pPlates, &QComboBox::activated, this, [this](int index) {
        if (m_bFilling || index < 0) return;
        ChoosePlate(m_pPlates->itemText(index));
    });
    // Picking another plate sends both signals, so ChoosePlate runs twice with the same name and
    // has to bear that.
    connect(m_pPlates, &QComboBox::currentTextChanged, this, [this](const QString& name) {
        if (m_bFilling || name.isEmpty()) return;
        ChoosePlate(name);
    });
    // These lengths decide how many strips fit; the strip width does not enter the calculation.
    // RecalculateStrips sets the count and none of the three, so it does not call itself again.
    for (CLengthEdit* e : {m_pHeight, m_pStripHeight, m_pStripGap})
        connect(e, &QDoubleSpinBox::valueChanged, this, [this] {
            if (!m_bFilling) RecalculateStrips();
        });
    // The count limit, after the typing delay, on Enter and on leaving the
    // field.
    m_pStripCount->SetCommitHandler([this] {
        // The user may ask for fewer strips than fit. The field is rewritten just when
        // LimitStripCount returns another number than the one entered.
        const int fitting = RigbenchHost::CalculateStrips(
            m_pHeight->ValueMM(), m_pStripHeight->ValueMM(), m_pStripGap->ValueMM());
        const int count = static_cast<int>(m_pStripCount->value());
        const int limited = RigbenchHost::LimitStripCount(count, fitting);
        if (limited != count) m_pStripCount->setValue(limited);
    });
    // One connection serves both buttons, since choosing microjoules switches percent off and
    // sends toggled(false).
    connect(m_pPercent, &QRadioButton::toggled, this,
            [this](bool percent) { m_pPower->setSuffix(percent ? " %" : " uJ/cm^2"); });

    // The plate watcher: a rewritten plate file refills the list on the
    // window thread; what the fields show stays.
    QPointer<CPlateParamsPage> self(this);
    // The thread may use this, because the destructor waits for it. The refill it posts may still
    // be queued when the page is gone, so that one goes through the guarded pointer, made here on
    // the window thread.
    m_Watcher = std::thread([this, self] {
        CPlateParams* plate = nullptr;
        // Waits `ms` in short steps, so that a stop is seen at once.
        auto wait = [this](int ms) {
            // A wait of 1000 ms is ten naps of 100 ms, so the destructor is held up for about one
            // nap and not for the whole wait.
            for (int i = 0; i < ms / 100 && !m_bStopWatch.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        while (!m_bStopWatch.load()) {
            // The plate parameters are fetched once and then kept. Until they can be had, the
            // thread tries again every five seconds.
            if (!plate) {
                if (m_pDlg->App().GetPlateParams(&plate) != KxErrors::e_NoError || !plate) {
                    plate = nullptr;
                    wait(5000);
                }
                continue;
            }
            wait(1000);
            if (!m_bStopWatch.load() && plate->IsChanged()) {
                // Cleared before the refill is posted, so that a change flagged while the list is
                // being filled is seen in the next round and not wiped out.
                plate->SetChanged(0);
                QMetaObject::invokeMethod(
                    qApp,
                    [self] {
                        // Runs on the window thread, where the widgets may be touched and where
                        // the page is destroyed, so it cannot vanish between this check and the
                        // call.
                        if (!self) return;
                        self->FillPlates();
                    },
                    Qt::QueuedConnection);
            }
        }
    });
}

// The thread reads members of this page, so it has to end before they are destroyed. A std::thread
// destroyed while still joinable would also end the program.
CPlateParamsPage::~CPlateParamsPage() {
    m_bStopWatch.store(true);
    if (m_Watcher.joinable()) m_Watcher.join();
}

// With defaults set, both parts load their default values in place of the saved ones. The result
// is 0 even if a part could not be loaded; that is logged.
int CPlateParamsPage::LoadSettings(bool defaults) {
    LoadPlateSettings(defaults);
    LoadStripSettings(defaults);
    return 0;
}

void CPlateParamsPage::ChoosePlate(const QString& name) {
    CPlateParams* plate = nullptr;
    if (m_pDlg->App().GetPlateParams(&plate) != KxErrors::e_NoError || !plate) return;
    (void)plate->SetCurrentPlate(name.toStdString().c_str());
    ShowCurrentPlate();
    // Showing the plate sets its height with the signals blocked, so the strip count has to be
    // worked out here.
    RecalculateStrips();
}

void CPlateParamsPage::FillPlates() {
    CPlateParams* plate = nullptr;
    if (m_pDlg->App().GetPlateParams(&plate) != KxErrors::e_NoError || !plate) return;
    // Clearing and filling the list changes its current text, which would otherwise choose a plate
    // through the handlers. The flag is set after the last early return, so it cannot stay on.
    m_bFilling = true;
    m_pPlates->clear();
    for (const std::string& name : plate->GetPlateNames())
        m_pPlates->addItem(QString::fromStdString(name));
    // The refilled list keeps the current plate's name selected (a cleared
    // list would otherwise show its first name); the fields are left as
    // they are.
    KxCString name;
    // A name that is not in the list gives index -1, which leaves no plate selected.
    if (plate->GetPlateName(name) == KxErrors::e_NoError)
        m_pPlates->setCurrentIndex(m_pPlates->findText(ToQString(name), Qt::MatchExactly));
    m_bFilling = false;
}

// Each failure is logged and leaves the fields as they were. The list is filled before the plate
// is shown, because ShowCurrentPlate looks its name up there.
void CPlateParamsPage::LoadPlateSettings(bool defaults) {
    CPlateParams* plate = nullptr;
    KxErrorT err = m_pDlg->App().GetPlateParams(&plate);
    if (err != KxErrors::e_NoError || !plate) {
        Log(0, " ERROR: ",
            std::string("CPlateParamsPage::LoadPlateSettings: while getting PlateParams "
                        "reference ") +
                KxErrToStr(err));
        return;
    }
    err = plate->Load(defaults ? 1 : 0);
    if (err != KxErrors::e_NoError) {
        Log(0, " ERROR: ",
            std::string("CPlateParamsPage::LoadPlateSettings: while loading PlateParams ") +
                KxErrToStr(err));
        return;
    }
    // Done before the fields are filled, so that they show the plate as it stands without the
    // override.
    if (!m_bEngineer) plate->ClearOverride();
    FillPlates();
    ShowCurrentPlate();
}

void CPlateParamsPage::ShowCurrentPlate() {
    CPlateParams* plate = nullptr;
    if (m_pDlg->App().GetPlateParams(&plate) != KxErrors::e_NoError || !plate) return;
    // Selecting the name would otherwise call ChoosePlate, which calls this method again.
    m_bFilling = true;
    KxCString name;
    if (plate->GetPlateName(name) == KxErrors::e_NoError)
        m_pPlates->setCurrentIndex(m_pPlates->findText(ToQString(name), Qt::MatchExactly));
    // Shared by the getters below: each value is shown just if its getter succeeded, and the field
    // otherwise keeps what it had.
    double v = 0;
    if (plate->GetPlateFastScanMM(&v) == KxErrors::e_NoError) m_pWidth->SetValueMM(v);
    if (plate->GetPlateSlowScanMM(&v) == KxErrors::e_NoError) m_pHeight->SetValueMM(v);
    if (plate->GetPlateThicknessMM(&v) == KxErrors::e_NoError) m_pThickness->SetValueMM(v);
    int type = 1;
    (void)plate->GetPlateType(&type);
    (type ? m_pPositive : m_pNegative)->setChecked(true);
    int powerType = 0;
    (void)plate->GetPowerType(&powerType);
    (powerType > 0 ? m_pMicrojoules : m_pPercent)->setChecked(true);
    // Set here as well as in the toggled handler, which is not connected yet at the first load and
    // is silent when the button keeps its state.
    m_pPower->setSuffix(powerType > 0 ? " uJ/cm^2" : " %");
    if (plate->GetPower(&v) == KxErrors::e_NoError) m_pPower->setValue(v);
    m_bFilling = false;
}

void CPlateParamsPage::LoadStripSettings(bool defaults) {
    CStripParams* strips = nullptr;
    if (m_pDlg->App().GetStripParams(&strips) != KxErrors::e_NoError || !strips ||
        strips->Load(defaults ? 1 : 0) != KxErrors::e_NoError) {
        Log(0,
            " ERROR: ", "CPlateParamsPage::LoadPlateSettings: while getting StripParams reference");
        return;
    }
    // The saved count is shown as it is. The lengths are set without signals, so no recalculation
    // replaces it.
    m_bFilling = true;
    m_pStripWidth->SetValueMM(strips->m_Width);
    m_pStripHeight->SetValueMM(strips->m_Height);
    m_pStripGap->SetValueMM(strips->m_Gap);
    m_pStripCount->setValue(static_cast<int>(strips->m_Count));
    m_bFilling = false;
}

// Replaces the count by the number that fits, so a smaller count typed before is lost when the
// plate or one of the lengths changes. Passing the same number twice applies just the bounds
// LimitStripCount has of its own.
void CPlateParamsPage::RecalculateStrips() {
    const int fitting = RigbenchHost::CalculateStrips(
        m_pHeight->ValueMM(), m_pStripHeight->ValueMM(), m_pStripGap->ValueMM());
    m_pStripCount->setValue(RigbenchHost::LimitStripCount(fitting, fitting));
}

// Hands the fields to the shared strip parameters, in millimetres whatever unit is shown. Keeping
// them is up to the caller, by Update() or Save().
void CPlateParamsPage::CopyStrips() {
    CStripParams* strips = nullptr;
    if (m_pDlg->App().GetStripParams(&strips) != KxErrors::e_NoError || !strips) return;
    strips->m_Width = m_pStripWidth->ValueMM();
    strips->m_Height = m_pStripHeight->ValueMM();
    strips->m_Gap = m_pStripGap->ValueMM();
    // The field holds whole numbers from 0 to 999, so the conversion loses nothing.
    strips->m_Count = static_cast<uint32_t>(m_pStripCount->value());
}

void CPlateParamsPage::OnSetActive() {
    m_pDlg->PostButtonMessage(RigbenchMsg::kEnableLoadDefaults, 1);
}

// Leaving the page updates the strip parameters and then applies everything, so plate and strips
// are saved here too, and a failure to save is returned as false.
bool CPlateParamsPage::OnKillActive() {
    CopyStrips();
    CStripParams* strips = nullptr;
    if (m_pDlg->App().GetStripParams(&strips) == KxErrors::e_NoError && strips)
        (void)strips->Update();
    return OnApply();
}

// The plate comes first, but the strips are saved even if it fails. The first error is kept: a
// later success of the strips does not hide a failure of the plate.
bool CPlateParamsPage::OnApply() {
    KxErrorT first = KxErrors::e_NoError;
    CPlateParams* plate = nullptr;
    if (m_pDlg->App().GetPlateParams(&plate) == KxErrors::e_NoError && plate) {
        const COverrides overrides = RigbenchHost::BuildOverrides(
            m_pWidth->ValueMM(), m_pHeight->ValueMM(), m_pThickness->ValueMM(), m_pPower->value(),
            m_pPercent->isChecked(), m_pPositive->isChecked(), m_bEngineer);
        first = plate->Set(overrides);
        // Values that Set() refuses are neither saved nor logged.
        if (first == KxErrors::e_NoError) {
            first = plate->Save();
            std::string text = "CPlateParamsPage::OnApply(): ";
            for (const std::string& line : RigbenchHost::PlateParamsLogLines(*plate))
                text += line + "\r\n";
            Log(0, " INFO: ", text);
        }
    }
    CopyStrips();
    CStripParams* strips = nullptr;
    if (m_pDlg->App().GetStripParams(&strips) == KxErrors::e_NoError && strips) {
        const KxErrorT err = strips->Save();
        if (first == KxErrors::e_NoError) first = err;
    }
    return first == KxErrors::e_NoError;
}

// --- banner parameters -----------------------------------------------------------

CBannerParamsPage::CBannerParamsPage(CRigbenchDlg* dlg)
    : CRigbenchPage(dlg, "Banner Text Parameters") {
    auto* form = new QFormLayout(this);
    // The order is shared with values in LoadSettings and fields in CopyBack, which go by the same
    // index: 3 is Origin Y in all three. A new field has to be added at the same place in each,
    // and the counts of 6 raised.
    const char* labels[] = {"Width (Fast)",    "Height (Slow)",          "Origin X (Fast)",
                            "Origin Y (Slow)", "Repeat Offset X (Fast)", "Repeat Offset Y (Slow)"};
    for (int i = 0; i < 6; ++i) {
        m_pFields[i] = new CLengthEdit(this);
        form->addRow(QString(labels[i]) + ":", m_pFields[i]);
    }
    // Precision 6, from 0 to the largest double.
    m_pPointSize = new CCheckedSpinBox(this);
    m_pRotation = new CCheckedSpinBox(this);
    // The limit is too long to size a field by, which is why sizeHint() holds the width down.
    for (CCheckedSpinBox* edit : {m_pPointSize, m_pRotation}) {
        edit->setDecimals(6);
        edit->setRange(0, DBL_MAX);
    }
    m_pMessage = new QLineEdit(this);
    m_pMessage->setMaxLength(CBannerParams::kMaxMessage);
    m_pWrap = new QCheckBox("Wrap Text", this);
    m_pEnabled = new QCheckBox("Banner Enabled", this);
    form->addRow("Point Size:", m_pPointSize);
    form->addRow("Rotation:", m_pRotation);
    form->addRow("Message (32 Characters):", m_pMessage);
    form->addRow("", m_pWrap);
    form->addRow("", m_pEnabled);
    LoadSettings(false);
}

// Shows what the banner parameters hold after the load. Without parameters the fields stay as they
// are, and the result is 0 in either case.
int CBannerParamsPage::LoadSettings(bool defaults) {
    CBannerParams* banner = nullptr;
    if (m_pDlg->App().GetBannerParams(&banner) != KxErrors::e_NoError || !banner) return 0;
    (void)banner->Load(defaults ? 1 : 0);
    const double values[] = {banner->m_Width,   banner->m_Height,        banner->m_OriginX,
                             banner->m_OriginY, banner->m_RepeatOffsetX, banner->m_RepeatOffsetY};
    for (int i = 0; i < 6; ++i)
        m_pFields[i]->SetValueMM(values[i]);
    m_pPointSize->setValue(banner->m_PointSize);
    m_pRotation->setValue(banner->m_Rotation);
    m_pMessage->setText(QString::fromStdString(banner->GetMessage()));
    m_pWrap->setChecked(banner->m_bWrapText != 0);
    m_pEnabled->setChecked(banner->m_bEnabled != 0);
    return 0;
}

// Writes the fields into the shared parameters without saving them. It returns false, with nothing
// changed, if the parameters cannot be had.
bool CBannerParamsPage::CopyBack() {
    CBannerParams* banner = nullptr;
    if (m_pDlg->App().GetBannerParams(&banner) != KxErrors::e_NoError || !banner) return false;
    // Pointers to the members, in the order of the labels, so that one loop can store the six
    // lengths in millimetres.
    double* fields[] = {&banner->m_Width,   &banner->m_Height,        &banner->m_OriginX,
                        &banner->m_OriginY, &banner->m_RepeatOffsetX, &banner->m_RepeatOffsetY};
    for (int i = 0; i < 6; ++i)
        *fields[i] = m_pFields[i]->ValueMM();
    banner->m_PointSize = m_pPointSize->value();
    banner->m_Rotation = m_pRotation->value();
    banner->SetMessage(m_pMessage->text().toStdString().c_str());
    banner->m_bWrapText = m_pWrap->isChecked() ? 1 : 0;
    banner->m_bEnabled = m_pEnabled->isChecked() ? 1 : 0;
    return true;
}

void CBannerParamsPage::OnSetActive() {
    m_pDlg->PostButtonMessage(RigbenchMsg::kEnableLoadDefaults, 1);
}

// Passes the values on with Update() and leaves saving to OnApply, unlike the plate page, which
// saves when it is left.
bool CBannerParamsPage::OnKillActive() {
    if (!CopyBack()) return false;
    CBannerParams* banner = nullptr;
    if (m_pDlg->App().GetBannerParams(&banner) == KxErrors::e_NoError && banner)
        (void)banner->Update();
    return true;
}

// The result tells whether the fields could be copied; the outcome of Save() does not enter into
// it.
bool CBannerParamsPage::OnApply() {
    if (!CopyBack()) return false;
    CBannerParams* banner = nullptr;
    if (m_pDlg->App().GetBannerParams(&banner) != KxErrors::e_NoError || !banner) return false;
    (void)banner->Save();
    return true;
}

// --- error report ---------------------------------------------------------------------

CErrorReport::CErrorReport(const std::string& status, const std::string& detail, QWidget* parent)
    : QDialog(parent), m_Status(status), m_Detail(detail) {
    setWindowTitle(ToQString(KxApplicationName()));
    auto* layout = new QVBoxLayout(this);
    auto* box = new QGroupBox("First Error:", this);
    auto* boxLayout = new QVBoxLayout(box);
    // The first line is taken as the first error: "A\nB" gives "A". Without a line break find()
    // returns npos, and the whole text is used.
    const std::string first = detail.substr(0, detail.find('\n'));
    m_pFirst = new QLabel(QString::fromStdString(first), box);
    m_pFirst->setWordWrap(true);
    boxLayout->addWidget(m_pFirst);
    layout->addWidget(box);
    m_pStack = new QPlainTextEdit(QString::fromStdString(detail), this);
    m_pStack->setReadOnly(true);
    m_pStack->setMinimumHeight(160);
    layout->addWidget(m_pStack);
    auto* row = new QHBoxLayout;
    m_pShow = new QPushButton("<< Show Stack", this);
    m_pHide = new QPushButton("Hide Stack >>", this);
    m_pMail = new QPushButton("Mail", this);
    auto* ok = new QPushButton("OK", this);
    row->addWidget(m_pShow);
    row->addWidget(m_pHide);
    row->addStretch();
    row->addWidget(m_pMail);
    row->addWidget(ok);
    layout->addLayout(row);
    // Buttons in a dialog are auto-default, and Enter would press the first of them, Show Stack.
    // With these three switched off, Enter goes to OK.
    for (QPushButton* b : {m_pShow, m_pHide, m_pMail})
        b->setAutoDefault(false);
    connect(m_pShow, &QPushButton::clicked, this, [this] { SetStackShown(true); });
    connect(m_pHide, &QPushButton::clicked, this, [this] { SetStackShown(false); });
    connect(m_pMail, &QPushButton::clicked, this, [this] { OnMail(); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    resize(520, 200);
    SetStackShown(false);
}

// Of the two buttons just the one that can do something is visible. The dialog is then fitted to
// its contents, so hiding the stack also gives back its space.
void CErrorReport::SetStackShown(bool shown) {
    m_bShown = shown;
    m_pStack->setVisible(shown);
    m_pHide->setVisible(shown);
    m_pShow->setVisible(!shown);
    adjustSize();
}

void CErrorReport::OnMail() {
    CRigbenchParams* app = CRigbenchParams::GetRigbenchParams();
    CMailParams* mail = nullptr;
    // Without the application's parameters or mail settings the button does nothing, and no
    // message appears.
    if (!app || app->GetMailParams(&mail) != KxErrors::e_NoError || !mail) return;
    std::string box;
    const int code =
        RigbenchHost::SendErrorReport(*mail, m_Status, m_Detail, CRigbenchApp::LogPath(), box);
    (void)code;
    // The text decides whether the user sees a message, not the returned code: an empty one means
    // there is nothing to tell.
    if (!box.empty())
        plat::message_box(box, static_cast<const char*>(KxApplicationName()),
                          plat::kMbOk | plat::kMbIconWarning);
}
