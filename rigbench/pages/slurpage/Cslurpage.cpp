// The "Slur Test" page.
#include "Cslurpage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "KxAppUtils.h"
#include "KxBrowse.h"
#include "KxErrorC.h"
#include "KxImage.h"
#include "KxMixedData.h"
#include "KxPrefs.h"
#include "rigbench/KxImageUtils.h"
#include "rigbench/RigbenchParams.h"

using KxErrors::KxErrorT;

namespace {

// Builds the slur test's page, keeps its settings in the preferences and hands the test itself to
// a SlurRunC object. OnInitDialog creates the widgets and connects their handlers before
// LoadParams fills them; OnApply writes the values back, also when the page closes. Power, reload
// and ignore flags are held in atomics and the folder behind a lock, beside the widgets, so they
// can be read without touching Qt objects. Progress comes back through a queued call that updates
// the bar in the page's own thread.
constexpr const char* kFolderKey = "Test Image Path";
constexpr const char* kPowerKey = "Start Power";
constexpr const char* kReloadKey = "Reload";
constexpr const char* kReclampKey = "Reclamp";
constexpr const char* kIgnoreKey = "IgnoreVacSequencer";
// Read as an application parameter, while the keys above are user parameters. When it is 0, or
// there are no preferences, the ignore box stays hidden.
constexpr const char* kAllowKey = "AllowIgnoreVacuumSequencer";

} // namespace

Cslurpage::Cslurpage(QWidget* parent)
    : exposekit::ExposeTestPageT<slurpage::SlurPageI>(kDialogId, "slurpage", parent),
      m_pRun(std::make_unique<slurpage::SlurRunC>(*this)) {
    m_TestData.m_bHasDefaults = 1;
    SetCaption("Slur Test");
    m_TestData.m_bSystemTest = 0;
    for (unsigned id : slurpage::SlurStringIds())
        SetString(id, slurpage::SlurString(id));
    (void)KxImageRegisterDebugFn(CKxImageUtils::Debug, CKxImageUtils::GetLevel);
}

// The test is stopped before m_pRun is released, because DoRunTest works through that object. The
// explicit reset also destroys the run while the page it was given is still whole.
Cslurpage::~Cslurpage() {
    (void)StopTest();
    m_pRun.reset();
}

const char* Cslurpage::PageString(unsigned id) {
    return slurpage::SlurString(id);
}

// Without a host, or with an empty program folder, the "none selected" text is returned in place
// of a path, so callers get a string to show in either case.
std::string Cslurpage::DefaultFolder() {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    const std::string folder = host ? host->GetProgramFolder() : std::string();
    if (folder.empty()) {
        {
            // The reason, as the program's folder is asked for again.
            KxCString module;
            KxErrors::KxErrorT rc = CKxAppUtils::GetModulePath(module, true);
            // If the second request succeeds there is no error to report, so one is put in its
            // place and the log line still names a reason.
            if (rc == KxErrors::e_NoError) rc = KxErrors::e_NullObjectProvided;
            LogLine(0, " ERROR: ", "Cslurpage::LoadParams(): ",
                    (std::string("Failed to get module path:") + KxErrToStr(rc)).c_str());
        }
        return slurpage::SlurString(slurpage::kStrNoneSelected);
    }
    return folder + "/Calibration Jobs/Slur/SM52 full";
}

unsigned long Cslurpage::GetAllowIgnoreVacuum() {
    CKxPrefs* prefs = GetPrefs();
    return prefs ? prefs->LoadAppParam(kAllowKey, 0ul) : 0ul;
}

// Both flags are needed: a tick saved earlier is loaded even while the box is hidden, and must not
// count then.
bool Cslurpage::IsIgnoreVacuumTicked() {
    return m_bIgnoreVacuum.load() && m_bIgnoreShown.load();
}

BOOL Cslurpage::PreCreate(QWidget*) {
    return TRUE;
}

BOOL Cslurpage::OnInitDialog() {
    (void)CComponentTest::OnInitDialog();
    auto* grid = new QGridLayout(this);
    auto* images = new QGroupBox("Test Images", this);
    auto* form = new QGridLayout(images);
    form->addWidget(new QLabel("Folder:", images), 0, 0);
    m_pFolder = new QLineEdit(images);
    m_pFolder->setReadOnly(true);
    SetDlgItem(m_pFolder, kFolder);
    form->addWidget(m_pFolder, 0, 1);
    m_pBrowse = new QPushButton("Browse", images);
    SetDlgItem(m_pBrowse, kBrowse);
    form->addWidget(m_pBrowse, 0, 2);
    form->addWidget(new QLabel("Laser power:", images), 1, 0);
    m_pPower = new exposekit::PowerEditC(images);
    SetDlgItem(m_pPower, kPower);
    form->addWidget(m_pPower, 1, 1);
    m_pIgnoreVacuum = new QCheckBox("Ignore Vacuum Sequencer", images);
    SetDlgItem(m_pIgnoreVacuum, kIgnoreVacuum);
    form->addWidget(m_pIgnoreVacuum, 2, 1);
    grid->addWidget(images, 0, 0, 1, 2);

    auto* between = new QGroupBox("Between Images:", this);
    auto* column = new QVBoxLayout(between);
    m_pReload = new QCheckBox("Always Reload Plate", between);
    SetDlgItem(m_pReload, kReload);
    column->addWidget(m_pReload);
    m_pReclamp = new QCheckBox("Always Reclamp Plate", between);
    SetDlgItem(m_pReclamp, kReclamp);
    // Hidden but still loaded, saved and enabled along with the reload box, so a stored value is
    // carried through Apply.
    m_pReclamp->hide();
    column->addWidget(m_pReclamp);
    grid->addWidget(between, 1, 0);

    auto* plateBox = new QGroupBox("Plate", this);
    auto* plateColumn = new QVBoxLayout(plateBox);
    auto* plate = new QLineEdit(plateBox);
    // SubclassDlgItem finds the edit by this id, so the id has to be set first.
    SetDlgItem(plate, kPlateDetails);
    plateColumn->addWidget(plate);
    (void)m_PlateDetails.SubclassDlgItem(kPlateDetails, this);
    m_PlateDetails.SetFilename(slurpage::SlurString(slurpage::kStrSelectPlate));
    grid->addWidget(plateBox, 1, 1);

    auto* progress = new QGroupBox("Test Progress:", this);
    auto* progressColumn = new QVBoxLayout(progress);
    m_pProgress = new QProgressBar(progress);
    SetDlgItem(m_pProgress, kProgressBar);
    progressColumn->addWidget(m_pProgress);
    m_pProgressText = new QLabel(progress);
    SetDlgItem(m_pProgressText, kProgressText);
    progressColumn->addWidget(m_pProgressText);
    grid->addWidget(progress, 2, 0, 1, 2);
    grid->setRowStretch(3, 1);

    const bool allow = GetAllowIgnoreVacuum() != 0;
    m_pIgnoreVacuum->setVisible(allow);
    // Keeps the visibility in an atomic, so that IsIgnoreVacuumTicked need not ask the widget.
    m_bIgnoreShown.store(allow);

    m_pPower->SetChangeHandler([this](double value) { PowerChanged(value); });
    QObject::connect(m_pReload, &QCheckBox::toggled, this, [this](bool on) {
        m_bReload.store(on);
        if (m_pReclamp) m_pReclamp->setEnabled(on);
    });
    QObject::connect(m_pIgnoreVacuum, &QCheckBox::toggled, this,
                     [this](bool on) { m_bIgnoreVacuum.store(on); });
    QObject::connect(m_pBrowse, &QPushButton::clicked, this, [this] { OnBrowseImage(); });
    (void)LoadParams(0);
    OnUpdateContent(0, nullptr);
    return TRUE;
}

void Cslurpage::OnBrowseImage() {
    KxCString folder(GetImageFolder().c_str());
    KxBrowseC browser;
    // The same string goes in as the starting folder and comes back as the choice. It is taken
    // over only on success; a cancel leaves the current folder and reports nothing, and other
    // errors are stacked and shown.
    const KxErrorT rc = browser.BrowseForDirectory(this, folder, 0, folder, -1);
    if (rc == KxErrors::e_NoError) {
        SetImageFolder(static_cast<const char*>(folder));
    } else if (rc != exposekit::kCancelled) {
        (void)KxErrorC::Stack("Cslurpage::OnBrowseImage(): ", rc, "while browsing for directory");
        ErrorStatus(exposekit::kStrProgramError);
    }
}

// The lock covers only the string and is released before the widgets are updated, so a reader in
// GetImageFolder does not wait for Qt.
void Cslurpage::SetImageFolder(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(m_FolderLock);
        m_FolderPath = folder;
    }
    if (m_pFolder) {
        m_pFolder->setText(QString::fromStdString(folder));
        m_pFolder->setToolTip(QString::fromStdString(folder));
    }
}

std::string Cslurpage::GetImageFolder() {
    std::lock_guard<std::mutex> lock(m_FolderLock);
    return m_FolderPath;
}

// Fills both the stored values and the widgets, skipping widgets that do not exist yet. Power
// stays at 33 when nothing is saved. On a reset the saved folder is not read and the default one
// is used.
int Cslurpage::LoadParams(int reset) {
    CKxPrefs* prefs = GetPrefs();
    double power = 33;
    if (prefs) {
        char* text = prefs->LoadUsrParam(kPowerKey, "", reset ? 1 : 0);
        if (text && *text) {
            KxMixedDataC mixed(33.0, 0, 6);
            (void)mixed.FromString(text, power, 0);
        }
        // The strings returned by LoadUsrParam are released here by the caller; delete[] accepts
        // null.
        delete[] text;
    }
    m_Power.store(power);
    if (m_pPower) m_pPower->SetValue(power);
    std::string folder = DefaultFolder();
    if (!reset && prefs) {
        char* saved = prefs->LoadUsrParam(kFolderKey, folder.c_str(), 0);
        if (saved && *saved) folder = saved;
        delete[] saved;
    }
    SetImageFolder(folder);
    const int reload = prefs ? prefs->LoadUsrParam(kReloadKey, 1, 0) : 1;
    const int reclamp = prefs ? prefs->LoadUsrParam(kReclampKey, 0, 0) : 0;
    const int ignore = prefs ? prefs->LoadUsrParam(kIgnoreKey, 0, 0) : 0;
    // Stored directly as well as through the boxes, because toggled is emitted only on a change:
    // setting an unticked box to unticked would not reach the handler.
    m_bReload.store(reload != 0);
    m_bIgnoreVacuum.store(ignore != 0);
    if (m_pReload) m_pReload->setChecked(reload != 0);
    if (m_pReclamp) m_pReclamp->setChecked(reclamp != 0);
    if (m_pIgnoreVacuum) m_pIgnoreVacuum->setChecked(ignore != 0);
    return 1;
}

BOOL Cslurpage::OnApply() {
    // Taken from the edit itself, so that text not yet reported by the change handler is saved
    // too.
    if (m_pPower) m_Power.store(m_pPower->Value());
    if (CKxPrefs* prefs = GetPrefs()) {
        // Power is saved as text, made by the same type and with the same last two arguments that
        // LoadParams uses to read it back.
        KxMixedDataC mixed(m_Power.load(), 0, 6);
        KxCString text;
        (void)prefs->SaveUsrParam(kFolderKey, GetImageFolder().c_str(), 0);
        (void)prefs->SaveUsrParam(kPowerKey, static_cast<const char*>(mixed.AToString(text, 0)), 0);
        (void)prefs->SaveUsrParam(kReloadKey, m_bReload.load() ? 1 : 0, 0);
        (void)prefs->SaveUsrParam(kReclampKey, m_pReclamp && m_pReclamp->isChecked() ? 1 : 0, 0);
        (void)prefs->SaveUsrParam(kIgnoreKey, m_bIgnoreVacuum.load() ? 1 : 0, 0);
    }
    m_bParamsChanged.store(0);
    return TRUE;
}

// The flag marks settings that differ from the saved ones; OnApply clears it.
void Cslurpage::PowerChanged(double value) {
    m_Power.store(value);
    m_bParamsChanged.store(1);
}

int Cslurpage::RunTest(CComponentStart* start) {
    // Text typed a moment ago counts before the run.
    if (m_pPower) m_Power.store(m_pPower->Value());
    return exposekit::ExposeTestPageT<slurpage::SlurPageI>::RunTest(start);
}

// Closing the page saves the settings, even if they were never applied.
void Cslurpage::closeEvent(QCloseEvent* event) {
    (void)OnApply();
    CComponentTest::closeEvent(event);
}

void Cslurpage::EnableButtons(int enable) {
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_pPower, m_pBrowse, m_pReload, m_pIgnoreVacuum})
        if (control) control->setEnabled(enable != 0);
    // Reclamp follows the reload box as well: enabling the page with reload unticked leaves it
    // disabled, the same rule the toggled handler keeps.
    if (m_pReclamp) m_pReclamp->setEnabled(enable && m_pReload && m_pReload->isChecked());
}

void Cslurpage::OnUpdateContent(int reset, CComponentStart*) {
    if (m_PlateDetails.UpdatePlateDetails() != KxErrors::e_NoError)
        m_PlateDetails.SetFilename(slurpage::SlurString(slurpage::kStrSelectPlate));
    // Values put back by a reset are not saved yet, so the page is marked as changed until
    // OnApply.
    if (reset && LoadParams(reset)) m_bParamsChanged.store(1);
}

KxErrorT Cslurpage::DoRunTest() {
    return m_pRun->Run();
}

// Queued, so the caller returns at once and the widgets are touched only in the page's thread. The
// number is captured by value, and Qt drops the pending call if the page is destroyed first.
void Cslurpage::PostImageProgress(unsigned number) {
    QMetaObject::invokeMethod(
        this, [this, number] { OnImageProgress(number); }, Qt::QueuedConnection);
}

void Cslurpage::OnImageProgress(unsigned number) {
    if (!m_pProgress || !m_pProgressText) return;
    // Mend: the range is set again once the image list exists. The run
    // posts image 0 before it first reads the folder, so that message finds
    // an empty list (or the last run's), and the bar would keep that range,
    // showing no progress or a wrong one, for the whole run.
    const int images = int(m_pRun->GetImageList().size());
    // For example, image 0 with an empty list sets 0 to 0, which Qt draws as a busy bar. If image
    // 1 then finds 5 images, the maximum of 0 differs from 5, so the range becomes 0 to 5 and the
    // bar stands at 1. Later images find the maximum equal and leave the range alone.
    if (number == 0 || (images > 0 && m_pProgress->maximum() != images))
        m_pProgress->setRange(0, images);
    m_pProgress->setValue(int(number));
    const std::string text = m_pRun->ProgressText(number);
    // An empty text leaves the previous line standing.
    if (!text.empty()) m_pProgressText->setText(QString::fromStdString(text));
}

RIGBENCH_DECLARE_TEST(Cslurpage)
