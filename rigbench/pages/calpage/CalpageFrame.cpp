// The calibration frame page: its buttons start runs of the test thread,
// its inner sheet holds the three inner pages, and it hosts the run.
#include <QCoreApplication>
#include <QDialog>
#include <QFileInfo>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include "CalStrings.h"
#include "CalpageUi.h"
#include "KxPrefs.h"
#include "platform/notify.h"
#include "platform/sync.h"

using KxErrors::KxErrorT;

namespace calpage {
namespace {

constexpr const char* kFilter = "Calibration Files (*.txt);;All Files (*)";

// Dialog 3011: the controller's calibration header is uninitialised.
int ShowHeaderDialog(QWidget* parent, std::string& path) {
    QDialog dialog(parent);
    dialog.setWindowTitle("Dialog");
    auto* box = new QVBoxLayout(&dialog);
    box->addWidget(new QLabel(
        "The calibration header is un-initialised.\n \nThis could indicate a re-programmed PIC, "
        "in which case the recommended action is to retrieve your old calibrations and save "
        "them to the engine.\n \n",
        &dialog));
    auto* warning = new QHBoxLayout;
    auto* icon = new QLabel(&dialog);
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    warning->addWidget(icon);
    auto* text = new QLabel(
        "If this is a new build engine (factory only) you may wish to load default settings. "
        "Choosing this option will load default values for ALL calibration settings, which may "
        "cause damage to the machine. DO NOT select this option if in doubt.",
        &dialog);
    text->setWordWrap(true);
    warning->addWidget(text, 1);
    box->addLayout(warning);
    auto* buttons = new QHBoxLayout;
    auto* retrieve = new QPushButton("Retrieve (Recommended)", &dialog);
    auto* defaults = new QPushButton("Load Defaults (Factory Only)", &dialog);
    auto* cancel = new QPushButton("Cancel", &dialog);
    buttons->addWidget(retrieve);
    buttons->addWidget(defaults);
    buttons->addWidget(cancel);
    box->addLayout(buttons);
    QObject::connect(retrieve, &QPushButton::clicked, &dialog, [&] {
        const QString file = QFileDialog::getOpenFileName(&dialog, "Retrieve",
                                                          QString::fromStdString(path), kFilter);
        if (file.isEmpty()) return;
        path = file.toStdString();
        dialog.done(kHeaderRetrieve);
    });
    QObject::connect(defaults, &QPushButton::clicked, &dialog,
                     [&] { dialog.done(kHeaderDefaults); });
    QObject::connect(cancel, &QPushButton::clicked, &dialog, [&] { dialog.done(kHeaderCancel); });
    const int answer = dialog.exec();
    return answer == kHeaderRetrieve || answer == kHeaderDefaults ? answer : kHeaderCancel;
}

// The folder a file dialog opens in and the name in its name field, for a
// dialog that starts from the file `start`. The dialog is given a folder
// that is there and a name relative to it: handed a whole path in a folder
// that is missing, the dialog opens in the working folder and keeps the path
// without its leading "/", so the file would land under the working folder.
// Where the folder is missing, the dialog opens in the nearest folder that
// is there with the rest of the path in its name field; nothing is made, and
// an archive into a missing folder fails with its reason instead of writing
// elsewhere.
void StartOfDialog(const std::string& start, QString& folder, QString& name) {
    const QFileInfo file(QString::fromStdString(start));
    folder = file.absolutePath();
    name = file.fileName();
    while (!QFileInfo(folder).isDir()) {
        const QFileInfo up(folder);
        if (up.absolutePath() == folder) break; // the root
        name = up.fileName() + "/" + name;
        folder = up.absolutePath();
    }
}

// The Archive and Retrieve file dialogs, both starting with the name of
// `start` in their name field: a name typed without an extension gets ".txt".
QString ChooseFile(QWidget* owner, const char* title, const std::string& start, bool save) {
    QString folder, name;
    StartOfDialog(start, folder, name);
    QFileDialog dialog(owner, title, folder, kFilter);
    dialog.setDefaultSuffix("txt");
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The Archive dialog names the file to write without asking about one
    // that is there already.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, save);
    dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().front();
}

} // namespace

CcalpageFrame::CcalpageFrame(QWidget* parent) : CalPageBase(1029, "calpage", parent, 3000) {
    m_TestData.m_bNoWarning = m_TestData.m_bRunDisabled = m_TestData.m_bPokeDisabled = 1;
    m_TestData.m_bHasDefaults = 0;
    m_TestData.m_bHasSubPages = 0;
    m_TestData.m_Reserved1 = m_TestData.m_Reserved2 = 1;
    m_pPage1 = std::make_unique<CcalpagePage1>(nullptr);
    m_pPage4 = std::make_unique<CcalpagePage4>(nullptr);
    m_pPage5 = std::make_unique<CcalpagePage5>(nullptr);
    m_pRun = std::make_unique<CalRun>(m_pPage1->Calibration(), *this);
    m_pRun->m_hCancel = GetEndEvent();
    m_pPage1->SetFrame(this);
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams()) {
        (void)host->GetEngineCalLastModified(&m_LastSeen);
        m_pRun->m_Version = static_cast<const char*>(host->GetVersion());
    }
}

CcalpageFrame::~CcalpageFrame() {
    (void)StopTest();
    if (m_pInner) {
        m_pInner->Remove(m_pPage1.get());
        m_pInner->Remove(m_pPage4.get());
        m_pInner->Remove(m_pPage5.get());
    }
    if (m_pHostSheet) {
        for (CCardPage* c : std::initializer_list<CCardPage*>{
                 m_pPage1->Linearity(), m_pPage1->HOffset(), m_pPage1->VOffset()})
            m_pHostSheet->Remove(c);
    }
}

BOOL CcalpageFrame::OnInitDialog() {
    CComponentTest::OnInitDialog();
    auto* grid = static_cast<QGridLayout*>(layout());
    if (!m_pInner) m_pInner = new CCardSheet(this);
    SetDlgItem(m_pInner, 3059);
    grid->addWidget(m_pInner, 0, 0, 1, 6);
    auto* switcher = new QWidget(this);
    auto* row = new QHBoxLayout(switcher);
    m_pDown = new QPushButton("<", switcher);
    m_pUp = new QPushButton(">", switcher);
    m_pPageName = new QLabel(switcher);
    row->addWidget(m_pDown);
    row->addWidget(m_pPageName, 1);
    row->addWidget(m_pUp);
    switcher->setToolTip(CalString(kStrSwitchTip));
    SetDlgItem(switcher, 3062);
    grid->addWidget(switcher, 1, 0, 1, 6);
    m_pSave = new QPushButton("Save", this);
    m_pRevert = new QPushButton("Revert to last saved", this);
    m_pLoad = new QPushButton("Load", this);
    m_pRetrieve = new QPushButton("Retrieve", this);
    m_pArchive = new QPushButton("Archive", this);
    const std::pair<QPushButton*, UINT> buttons[] = {{m_pSave, 3034},
                                                     {m_pRevert, 3007},
                                                     {m_pLoad, 3045},
                                                     {m_pRetrieve, 3047},
                                                     {m_pArchive, 3048}};
    int column = 0;
    for (const auto& [button, id] : buttons) {
        SetDlgItem(button, id);
        grid->addWidget(button, 2, column++);
    }
    QObject::connect(m_pSave, &QPushButton::clicked, this, [this] { OnSave(); });
    QObject::connect(m_pRevert, &QPushButton::clicked, this, [this] { OnRevert(); });
    QObject::connect(m_pLoad, &QPushButton::clicked, this, [this] { OnLoad(); });
    QObject::connect(m_pArchive, &QPushButton::clicked, this, [this] {
        const QString file = ChooseFile(this, "Archive", m_pRun->m_ArchivePath, true);
        if (!file.isEmpty()) OnArchive(file.toStdString());
    });
    QObject::connect(m_pRetrieve, &QPushButton::clicked, this, [this] {
        const QString file = ChooseFile(this, "Retrieve", m_pRun->m_RetrievePath, false);
        if (!file.isEmpty()) OnRetrieve(file.toStdString());
    });
    QObject::connect(m_pUp, &QPushButton::clicked, this, [this] { OnSwitch(1); });
    QObject::connect(m_pDown, &QPushButton::clicked, this, [this] { OnSwitch(-1); });

    OnSwitch(0);
    KxCString archive;
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
        host && !host->GetCalibrationArchivePath(archive))
        m_pRun->m_ArchivePath = std::string(static_cast<const char*>(archive)) + "/engine.txt";
    m_pRun->m_RetrievePath = m_pRun->m_ArchivePath;
    return TRUE;
}

BOOL CcalpageFrame::PreCreate(QWidget* hostSheet) {
    BOOL ok = TRUE;
    // The inner sheet is placed in the window by OnInitDialog, which the
    // host's sheet may run before or after this.
    if (!m_pInner) m_pInner = new CCardSheet(this);
    for (CCardPage* inner :
         std::initializer_list<CCardPage*>{m_pPage1.get(), m_pPage4.get(), m_pPage5.get()})
        if (m_pInner->Add(inner) < 0) ok = FALSE;
    m_pHostSheet = dynamic_cast<CCardSheet*>(hostSheet);
    for (CCalculatePage* c : std::initializer_list<CCalculatePage*>{
             m_pPage1->Linearity(), m_pPage1->HOffset(), m_pPage1->VOffset()}) {
        c->SetFrame(this);
        if (m_pHostSheet && m_pHostSheet->Add(c) < 0) ok = FALSE;
    }
    m_pPage1->SetHostSheet(m_pHostSheet);
    m_pPage4->SetCalibration(&m_pPage1->Calibration());
    m_pPage5->SetCalibration(&m_pPage1->Calibration());
    if (m_pPageName) OnSwitch(0);
    return ok;
}

BOOL CcalpageFrame::OnApply() {
    if (CKxPrefs* prefs = GetPrefs())
        (void)prefs->SaveUsrParam("Archive File", m_pRun->m_ArchivePath.c_str(), 0);
    m_bParamsChanged = 0;
    return TRUE;
}

int CcalpageFrame::Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel,
                              int flag, KxDBFnT write, KxDBSetLogNameFnT setName,
                              KxDBSetLevelFnT setLevel, KxDBGetLevelFnT getLevel,
                              const char* testFolder, const char* language) {
    const int result =
        CComponentTest::Initialise(module, fileName, debugLevel, flag, write, setName, setLevel,
                                   getLevel, testFolder, language);
    return InitialiseParts(result, {m_pPage1.get(), m_pPage4.get(), m_pPage5.get()}, module,
                           fileName, debugLevel, flag, write, setName, setLevel, getLevel,
                           testFolder, language);
}

void CcalpageFrame::EnableButtons(int enable) {
    m_bEnabled = enable;
    KxFileTimeT now = 0;
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
        host && !host->GetEngineCalLastModified(&now) && now != m_LastSeen) {
        m_LastSeen = now;
        m_pRun->m_OpCode = kOpLoadDue;
    }
    if (!IsCreated()) return;
    const bool ready = m_pRun->m_OpCode.load() != kOpLoadDue && enable;
    m_pArchive->setEnabled(ready);
    m_pSave->setEnabled(ready);
    m_pRetrieve->setEnabled(enable != 0);
    m_pUp->setEnabled(enable != 0);
    m_pDown->setEnabled(enable != 0);
    m_pLoad->setEnabled(enable != 0);
    m_pRevert->setEnabled(ready && m_pRun->HaveRevert());
    m_pPage1->EnableButtons(ready);
    m_pPage4->EnableButtons(ready);
    m_pPage5->EnableButtons(ready);
}

void CcalpageFrame::OnUpdateContent(int reset, CComponentStart* start) {
    if (reset) {
        const int code = m_pRun->m_OpCode.load();
        if (code == kOpIdle || code == kOpLoadDue) {
            m_pRun->m_OpCode = kOpDefaults;
            PressStartTest(1);
        }
        return;
    }
    m_pPage1->OnUpdateContent(0, start);
    m_pPage4->OnUpdateContent(0, start);
    m_pPage5->OnUpdateContent(0, start);
    m_bParamsChanged = 1;
}

KxErrorT CcalpageFrame::DoRunTest() {
    return m_pRun->Run();
}

void CcalpageFrame::CalChangeNoted() {
    if (CRigbenchParams* host = CRigbenchParams::GetRigbenchParams())
        (void)host->GetEngineCalLastModified(&m_LastSeen);
}

void CcalpageFrame::UpdateAllValues(int store) {
    m_pPage1->UpdateValues(store);
    m_pPage4->UpdateValues(store);
    m_pPage5->UpdateValues(store);
}

void CcalpageFrame::OnSave() {
    m_pRun->m_OpCode = kOpSave;
    UpdateAllValues(1);
    PressStartTest(1);
}

void CcalpageFrame::OnArchive(const std::string& path) {
    m_pRun->m_ArchivePath = path;
    m_pRun->m_OpCode = kOpArchive;
    UpdateAllValues(1);
    PressStartTest(1);
}

void CcalpageFrame::OnRetrieve(const std::string& path) {
    m_pRun->m_RetrievePath = path;
    m_pRun->m_OpCode = kOpRetrieve;
    PressStartTest(1);
}

void CcalpageFrame::OnRevert() {
    // The run is over by the time the host enables the button again. The
    // window thread keeps serving the run's window operations between the
    // polls: a run waiting for one would otherwise never reach 0 or 1.
    for (int code = m_pRun->m_OpCode.load(); code != kOpIdle && code != kOpLoadDue;
         code = m_pRun->m_OpCode.load()) {
        (void)SleepEx(100, false);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    m_pRun->m_OpCode = kOpRevert;
    PressStartTest(1);
}

void CcalpageFrame::OnLoad() {
    m_pRun->m_OpCode = kOpLoad;
    PressStartTest(1);
}

void CcalpageFrame::OnSwitch(int delta) {
    if (!m_pInner) return;
    const unsigned index = static_cast<unsigned>(m_pInner->GetActiveIndex() + delta);
    if (index < static_cast<unsigned>(m_pInner->GetPageCount()))
        m_pInner->SetActivePage(static_cast<int>(index));
    if (CCardPage* page = m_pInner->GetActivePage()) m_pPageName->setText(page->GetTitle());
}

int CcalpageFrame::AskWindowThread(const std::function<int(std::string&)>& call, std::string& text,
                                   int ended) {
    if (QThread::currentThread() == thread()) return call(text);
    // Mend: the run used to wait for the window thread with a blocking call,
    // so a window thread that stopped the test meanwhile (the host closing
    // while a box was open) and the run waited for each other until the
    // stop time-out, and the test was left running. The call is posted; the
    // run waits for its answer or for its end, and an ended run takes
    // `ended` as the answer (the call, if it runs later, changes nothing).
    if (IsEndEventSignalled()) return ended;
    struct CallT {
        plat::Event done{true, false};
        std::string text;
        int answer = 0;
    };
    auto pending = std::make_shared<CallT>();
    pending->text = text;
    QMetaObject::invokeMethod(
        this,
        [pending, call] {
            pending->answer = call(pending->text);
            pending->done.set();
        },
        Qt::QueuedConnection);
    if (WaitForSingleObject(&pending->done, plat::kInfinite) != plat::kWaitObject0) return ended;
    text = pending->text;
    return pending->answer;
}

int CcalpageFrame::HeaderDialog(std::string& path) {
    return AskWindowThread([this](std::string& p) { return ShowHeaderDialog(this, p); }, path,
                           kHeaderCancel);
}

int CcalpageFrame::Box(const std::string& text, unsigned flags) {
    // Boxes belong to the window thread; the run waits for the answer.
    std::string shown = text;
    return AskWindowThread([this, flags](std::string& t) { return CalRunHostI::Box(t, flags); },
                           shown, plat::kIdCancel);
}

void CcalpageFrame::ShowCalibration() {
    // Posted to the window thread; the run does not wait for it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            UpdateAllValues(0);
            EnableButtons(m_bEnabled);
        },
        Qt::QueuedConnection);
}

void CcalpageFrame::Log(const char* kind, const std::string& text) {
    LogLine(kind[1] == 'E' ? 1 : kind[1] == 'W' ? 3 : 6, kind, "", text.c_str());
}

} // namespace calpage
