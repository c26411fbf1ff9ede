// The "Calibration Strips" page.
#include "CStrippage.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "KxAppUtils.h"
#include "KxImage.h"
#include "KxMixedData.h"
#include "KxPrefs.h"
#include "StripStrings.h"
#include "rigbench/KxImageUtils.h"
#include "platform/notify.h"
#include "rigbench/RigbenchParams.h"

using KxErrors::KxErrorT;

namespace {

// These preference keys are shared by LoadParams and OnApply. Renaming one makes the value already
// saved under the old key unreachable, so the page falls back to its default.
constexpr const char* kImageKey = "Test Image";
constexpr const char* kStartKey = "Start Power";
constexpr const char* kStepKey = "Step Power";

// Uses the same 0 and 6 arguments as the parser in LoadParams, so both sides handle a power alike.
// The text is copied into the returned string before the local KxCString is destroyed.
std::string MixedText(double value) {
    KxMixedDataC mixed(value, 0, 6);
    KxCString text;
    return static_cast<const char*>(mixed.AToString(text, 0));
}

} // namespace

// The run receives a reference to a page that is still being built: m_pRun is declared ahead of
// the powers, the image lock and the path, so the constructor of StripRunC must not call back into
// them.
CStrippage::CStrippage(QWidget* parent)
    : exposekit::ExposeTestPageT<strippage::StripPageI>(kDialogId, "CalStrip", parent),
      m_pRun(std::make_unique<strippage::StripRunC>(*this)) {
    m_TestData.m_bSystemTest = 1;
    m_TestData.m_bHasDefaults = 1;
    SetCaption("Calibration Strips");
    for (unsigned id : strippage::StripStringIds())
        SetString(id, strippage::StripString(id));
    (void)KxImageRegisterDebugFn(CKxImageUtils::Debug, CKxImageUtils::GetLevel);
}

CStrippage::~CStrippage() {
    // The run's threads use the page: they end first.
    (void)StopTest();
    // Reset by hand because members are destroyed in reverse order of declaration: left alone,
    // m_pRun would go last, after the lock, path and powers that the run reads through the page.
    m_pRun.reset();
}

const char* CStrippage::PageString(unsigned id) {
    return strippage::StripString(id);
}

// Gives the image used when none is saved. Without a program folder it returns the "none selected"
// text instead of a path, and LoadParams stores and shows that text like any other image.
std::string CStrippage::DefaultImage() {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    const std::string folder = host ? host->GetProgramFolder() : std::string();
    if (folder.empty()) {
        {
            // The reason, as the program's folder is asked for again.
            KxCString module;
            KxErrors::KxErrorT rc = CKxAppUtils::GetModulePath(module, true);
            // The folder was empty even if this second query succeeds, so a no-error code is
            // replaced to keep the log line from reporting success as the reason.
            if (rc == KxErrors::e_NoError) rc = KxErrors::e_NullObjectProvided;
            LogLine(0, " ERROR: ", "CStrippage::LoadParams(): ",
                    (std::string("Failed to get module path:") + KxErrToStr(rc)).c_str());
        }
        return strippage::StripString(strippage::kStrNoneSelected);
    }
    return folder + "/Calibration Jobs/CalStrip_175lscr.TIF";
}

BOOL CStrippage::PreCreate(QWidget*) {
    return TRUE;
}

// Order matters here: controls get their ids before SubclassDlgItem looks them up, and the fields,
// label and change handlers exist before LoadParams fills them.
BOOL CStrippage::OnInitDialog() {
    (void)CComponentTest::OnInitDialog();
    auto* grid = new QGridLayout(this);
    auto* settings = new QGroupBox("Strips", this);
    auto* form = new QGridLayout(settings);
    form->addWidget(new QLabel("Start power:", settings), 0, 0);
    m_pStart = new exposekit::PowerEditC(settings);
    SetDlgItem(m_pStart, kStartPower);
    form->addWidget(m_pStart, 0, 1);
    form->addWidget(new QLabel("Power step:", settings), 1, 0);
    m_pStep = new exposekit::PowerEditC(settings);
    SetDlgItem(m_pStep, kStepPower);
    form->addWidget(m_pStep, 1, 1);
    form->addWidget(new QLabel("Test image:", settings), 2, 0);
    m_pImage = new QLabel(settings);
    m_pImage->setWordWrap(true);
    SetDlgItem(m_pImage, kImagePath);
    form->addWidget(m_pImage, 2, 1);
    m_pBrowse = new QPushButton("Browse...", settings);
    SetDlgItem(m_pBrowse, kBrowseButton);
    form->addWidget(m_pBrowse, 2, 2);
    grid->addWidget(settings, 0, 0, 1, 2);

    grid->addWidget(new QLabel("Plate:", this), 1, 0);
    auto* plate = new QLineEdit(this);
    SetDlgItem(plate, kPlateDetails);
    grid->addWidget(plate, 1, 1);
    (void)m_PlateDetails.SubclassDlgItem(kPlateDetails, this);
    // A prompt that stands in until the OnUpdateContent call at the end asks for the real plate
    // details.
    m_PlateDetails.SetFilename(strippage::StripString(strippage::kStrSelectPlate));

    auto* progress = new QGroupBox("Test Progress:", this);
    auto* column = new QVBoxLayout(progress);
    m_pProgress = new QProgressBar(progress);
    SetDlgItem(m_pProgress, kProgressBar);
    column->addWidget(m_pProgress);
    m_pProgressText = new QLabel(progress);
    SetDlgItem(m_pProgressText, kProgressText);
    column->addWidget(m_pProgressText);
    grid->addWidget(progress, 2, 0, 1, 2);
    m_pAdvanced = new QPushButton("Advanced ...", this);
    // The test base library gives "Advanced ..." no action: it stays greyed
    // (see EnableButtons).
    m_pAdvanced->setEnabled(false);
    SetDlgItem(m_pAdvanced, kAdvancedButton);
    grid->addWidget(m_pAdvanced, 3, 1, Qt::AlignRight);
    grid->setRowStretch(4, 1);

    // Each edit goes straight into the atomic that the run reads, so a typed power is available
    // without OnApply.
    m_pStart->SetChangeHandler([this](double value) { PowerChanged(m_Start, value); });
    m_pStep->SetChangeHandler([this](double value) { PowerChanged(m_Step, value); });
    (void)LoadParams(0);
    m_Browse.AttachWidget(m_pImage);
    (void)m_Browse.SubclassDlgItem(kBrowseButton, this);
    // After the chooser (connected first) has written its choice into
    // 20005: the run reads the path from here, on its own thread.
    QObject::connect(m_pBrowse, &QPushButton::clicked, this, [this] {
        std::lock_guard<std::mutex> lock(m_ImageLock);
        m_ImagePath = m_pImage->text().toStdString();
    });
    // A reset of 0 refreshes only the plate details; the settings were loaded just above and are
    // not read a second time.
    OnUpdateContent(0, nullptr);
    return TRUE;
}

// Fills the atomics, the locked path and, where they exist, the widgets, so the run and the window
// show the same settings. It can be called before the widgets are created, since each one is
// tested first.
int CStrippage::LoadParams(int reset) {
    CKxPrefs* prefs = GetPrefs();
    // Asks for the value with an empty default, so null or empty text means nothing is stored and
    // the fallback stays. The returned text belongs to the caller and is released with delete[],
    // which accepts null.
    auto number = [&](const char* key, double fallback) {
        char* text = prefs ? prefs->LoadUsrParam(key, "", reset ? 1 : 0) : nullptr;
        double value = fallback;
        if (text && *text) {
            KxMixedDataC mixed(fallback, 0, 6);
            (void)mixed.FromString(text, value, 0);
        }
        delete[] text;
        return value;
    };
    // With nothing stored, the start power is 12 and the step is 3, matching the members' initial
    // values in the header.
    const double start = number(kStartKey, 12), step = number(kStepKey, 3);
    m_Start.store(start);
    m_Step.store(step);
    if (m_pStart) m_pStart->SetValue(start);
    if (m_pStep) m_pStep->SetValue(step);
    std::string image = DefaultImage();
    // On a reset the saved image is skipped altogether, so the default one wins, while the powers
    // above are still looked up with the reset flag set to 1.
    if (!reset && prefs) {
        char* saved = prefs->LoadUsrParam(kImageKey, image.c_str(), 0);
        if (saved && *saved) image = saved;
        delete[] saved;
    }
    {
        std::lock_guard<std::mutex> lock(m_ImageLock);
        m_ImagePath = image;
    }
    if (m_pImage) m_pImage->setText(QString::fromStdString(image));
    return 1;
}

// Reads the fields first, so text that has not yet reached PowerChanged is saved too. The image
// comes from m_ImagePath under its lock, not from the label.
BOOL CStrippage::OnApply() {
    if (m_pStart) m_Start.store(m_pStart->Value());
    if (m_pStep) m_Step.store(m_pStep->Value());
    if (CKxPrefs* prefs = GetPrefs()) {
        (void)prefs->SaveUsrParam(kImageKey, GetSelectedImage().c_str(), 0);
        (void)prefs->SaveUsrParam(kStartKey, MixedText(m_Start.load()).c_str(), 0);
        (void)prefs->SaveUsrParam(kStepKey, MixedText(m_Step.load()).c_str(), 0);
    }
    m_bParamsChanged.store(0);
    return TRUE;
}

void CStrippage::PowerChanged(std::atomic<double>& store, double value) {
    store.store(value);
    m_bParamsChanged.store(1);
}

// Runs before the base class starts the test, because the run takes its powers from the atomics
// through ReadPowers and does not touch the edit fields.
int CStrippage::RunTest(CComponentStart* start) {
    // Text typed a moment ago counts before the run.
    if (m_pStart) m_Start.store(m_pStart->Value());
    if (m_pStep) m_Step.store(m_pStep->Value());
    return exposekit::ExposeTestPageT<strippage::StripPageI>::RunTest(start);
}

// Closing the window saves the settings just as OnApply does, before the base class handles the
// event.
void CStrippage::closeEvent(QCloseEvent* event) {
    (void)OnApply();
    CComponentTest::closeEvent(event);
}

void CStrippage::EnableButtons(int enable) {
    for (QWidget* control : std::initializer_list<QWidget*>{m_pStart, m_pStep, m_pBrowse})
        if (control) control->setEnabled(enable != 0);
    // "Advanced ..." would be enabled for an engineer while the page is; what
    // it does belongs to the test base library, which gives it no action, so
    // it stays greyed rather than offer a button that does nothing.
    if (m_pAdvanced) m_pAdvanced->setEnabled(false);
}

// After a reset the loaded values are marked as changed, since they are in the fields but have not
// been written back by OnApply.
void CStrippage::OnUpdateContent(int reset, CComponentStart*) {
    if (m_PlateDetails.UpdatePlateDetails() != KxErrors::e_NoError)
        m_PlateDetails.SetFilename(strippage::StripString(strippage::kStrSelectPlate));
    if (reset && LoadParams(reset)) m_bParamsChanged.store(1);
}

KxErrorT CStrippage::DoRunTest() {
    return m_pRun->Run();
}

void CStrippage::ReadPowers(double* start, double* step) {
    *start = m_Start.load();
    *step = m_Step.load();
}

// Returns a copy made under the lock, so the run's thread can keep using its path while the window
// thread stores a new choice.
std::string CStrippage::GetSelectedImage() {
    std::lock_guard<std::mutex> lock(m_ImageLock);
    return m_ImagePath;
}

// Callable from the run's threads: the queued call carries the strip number by value and executes
// on the page's own thread, where widgets may be touched. Qt drops it if the page is destroyed
// first.
void CStrippage::PostStripProgress(unsigned strip) {
    QMetaObject::invokeMethod(
        this, [this, strip] { OnStripProgress(strip); }, Qt::QueuedConnection);
}

// Strip 0 sets the bar's range, so it has to be posted first, once the strip count is known. With
// 10 strips the range is 0 to 10, and strip 4 then shows 40 percent.
void CStrippage::OnStripProgress(unsigned strip) {
    if (!m_pProgress || !m_pProgressText) return;
    if (strip == 0) m_pProgress->setRange(0, int(m_pRun->GetStripCount()));
    m_pProgress->setValue(int(strip));
    m_pProgressText->setText(QString::fromStdString(m_pRun->ProgressText(strip)));
}

RIGBENCH_DECLARE_TEST(CStrippage)
