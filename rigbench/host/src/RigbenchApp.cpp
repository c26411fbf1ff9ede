// The application object and the main window.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QTabBar>
#include <QVBoxLayout>
#include <cstring>
#include <iostream>

#include "KxAppIcon.h"
#include "KxEdit.h"
#include "KxInfoWnd.h"
#include "KxLibrary.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxQtWindow.h"
#include "RigbenchUi.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/presence.h"

using KxErrors::KxErrorT;

namespace {

void Log(unsigned level, const char* kind, const std::string& text) {
    RigbenchHost::LogLine(level, kind, text);
}

// KxDBprintf's callback, registered last in the CRigbenchApp constructor, so that debug prints
// land in the same log as the host's own messages. Level 1, mode 0 and text "x" give " INFO:
// KxDBprintf(1, 0): x"; a null text is logged as an empty one.
int DebugPrintToLog(unsigned level, int mode, const char* text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << " INFO: "
                                  << "KxDBprintf(" << int(level) << ", " << mode
                                  << "): " << (text ? text : "") << std::endl;
    return 0;
}

} // namespace

// Hands out a new[] copy with its terminating zero, as the text itself is a local that dies on
// return. Nothing here keeps the pointer, so the buffer belongs to the caller and has to be
// released with delete[].
char* CHostLogFile::GetExtraHeaderInfo() {
    const std::string text = RigbenchHost::LogHeaderText();
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

unsigned HostDisplayUnits() {
    return CKxInfoWnd::DefaultDisplayFlags() & CKxInfoWnd::kUnitMask;
}

// --- the application ------------------------------------------------------------

CRigbenchApp::CRigbenchApp() {
    // The daily log goes to "Logs" beside the program. Without the program's
    // folder no log file is named: the empty folder would put "Logs" at the
    // root of the file system. The failure goes to the error output, as no
    // log file takes it.
    KxCString folder;
    const KxErrors::KxErrorT found = CKxAppUtils::GetModulePath(folder, true);
    if (found == KxErrors::e_NoError) {
        KxCString name;
        (void)CKxAppUtils::GetModuleName(name, true);
        // A folder "/opt/rig" and a name "rigbench" give "/opt/rig/Logs/rigbench.log". The folder
        // has to be made before the log file is named in it.
        const std::string logs = std::string(static_cast<const char*>(folder)) + "/Logs";
        (void)CKxAppUtils::MakeFolder(logs.c_str());
        const std::string path = logs + "/" + static_cast<const char*>(name) + ".log";
        KxLogFileC::SetName(path.c_str(), true, true);
    } else {
        std::cerr << "CRigbenchApp::CRigbenchApp(): ERROR: no log file, GetModulePath() returned: "
                  << KxErrToStr(found) << std::endl;
    }
    KxLogFileC::SetDebugLevel(1);
    KxDBSetLevel(1);
    Log(0, " INFO: ", "CRigbenchApp::CRigbenchApp(): ########## BEGIN APPLICATION ##########");
    KxDBNewRegisterCallback(DebugPrintToLog);
    // The check is held as a function object so that it can be replaced or emptied between
    // construction and Run(); InitInstance() skips an empty one.
    m_LibraryCheck = [](std::string& message) {
        return RigbenchTables::CheckStartupLibraries(nullptr, message);
    };
}

// The order matters. Presence ends first, because its handler and the requests it queued use this
// object and m_pDlg. The window goes next, while the application it refers to still stands and its
// pages can still log. Only then is the log shut down. After a normal run EndPresence() has
// already been called and returns at once.
CRigbenchApp::~CRigbenchApp() {
    EndPresence();
    m_pDlg.reset();
    RigbenchHost::LogShutdown();
    KxDBNewRegisterCallback(nullptr);
}

std::string CRigbenchApp::LogPath() {
    const char* name = KxLogFileC::GetLogName();
    // A std::string must not be built from a null pointer, so a missing log name becomes an empty
    // path.
    return name ? name : "";
}

// Sets the output on every path: the stored "Language", or "English" when the preferences cannot
// be opened or no text comes back. Both the preferences object and the loaded text are owned here
// and freed on return.
void CRigbenchApp::GetPreferredLanguage(KxCString& out) {
    std::unique_ptr<CKxPrefs> prefs(GetPreferences());
    if (!prefs) {
        Log(0, " ERROR: ", "Failed to load prefs defaulting to: English");
        out = "English";
        return;
    }
    std::unique_ptr<char[]> language(prefs->LoadAppParam("Language", "English"));
    out = language ? language.get() : "English";
}

// The caller owns the returned object. The settings are addressed by program name, version and
// section, so a new version starts without those of an older one until CFirstLoad copies them.
std::unique_ptr<CKxPrefs> CRigbenchApp::SectionPrefs(const char* section) {
    return std::make_unique<CKxPrefs>(GetProgramName(), static_cast<const char*>(GetVersion()),
                                      section);
}

void CRigbenchApp::EndPresence() {
    // Another start's request that the presence service handed over after
    // the window's loop ended is still waiting as an event: once no request
    // can come any more, the waiting ones are run (the window is no longer
    // shown, so they do nothing) and freed with it.
    if (!m_pInstance) return;
    // Set before the service is let go, so that each request delivered by sendPostedEvents() below
    // sees it and returns without touching the window. The requests capture this object, so none
    // may stay queued beyond its life.
    m_Ending = true;
    m_pInstance.reset();
    // This delivers every event posted to objects of the calling thread, not just the presence
    // requests, so other queued work may run here too.
    if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents();
}

// The queued call makes the window thread the only one that reads m_pDlg here. The window is
// looked up when the request runs, not when it arrives: a request that runs during the first-load
// dialog finds no window and is dropped, while one still waiting when the window's loop starts is
// carried out.
void CRigbenchApp::OnPresence(int request) {
    // The presence service calls on its own thread: the window thread acts.
    QMetaObject::invokeMethod(
        qApp,
        [this, request] {
            CRigbenchDlg* dlg = m_pDlg.get();
            if (!dlg || m_Ending) return;
            if (request == int(plat::PresenceRequest::Show)) {
                Log(0, " INFO: ",
                    "CSingleInstance::ActivateFirstInstance(): another start "
                    "brings the first instance forward");
                dlg->showNormal();
                dlg->raise();
                dlg->activateWindow();
            } else if (request == int(plat::PresenceRequest::Close)) {
                // Takes the same path as closing the window by hand, so the pages and the selected
                // tab are saved here too.
                dlg->CloseSheet();
            }
        },
        Qt::QueuedConnection);
}

// Returns 0 to go on to the window, kEndQuietly when another instance has been asked to show
// itself, and kStartFailed on an error. The instance is claimed before anything else, so a second
// start leaves without reading or writing preferences or closing other programs.
int CRigbenchApp::InitInstance() {
    // 1. One instance: a second start brings the first forward.
    auto handler = [this](plat::PresenceRequest request) { OnPresence(int(request)); };
    m_pInstance = plat::Presence::announce(RigbenchHost::kInstanceClass, "rigbench", handler);
    if (!m_pInstance) {
        if (plat::last_error() == 183) {
            (void)plat::presence_request(RigbenchHost::kInstanceClass, plat::PresenceRequest::Show);
            return kEndQuietly;
        }
        return kStartFailed;
    }

    // 2. Display flags.
    CKxInfoWnd::DefaultDisplayFlags(0x2000000);

    // 3. Preferences.
    unsigned long units = 0x200000;
    // The current delay is the starting value and also the default for the load below, so without
    // preferences or a stored value it stays as it was.
    unsigned long typing = CKxEdit::GetTypeRateDelayMS();
    if (std::unique_ptr<CKxPrefs> prefs(GetPreferences()); prefs) {
        // A missing "First Load" counts as 1, so a version without settings shows the dialog. It
        // runs before the units and the delay are read, so that settings copied there already
        // apply to this start.
        if (prefs->LoadUsrParam("First Load", 1ul, 0) != 0) {
            CFirstLoad first(*this);
            first.exec();
        }
        (void)prefs->SaveUsrParam("First Load", 0ul, 0);
        // Read only after the first-load step. Without a stored value the units stay at 0x200000,
        // the same value used when there are no preferences.
        units = prefs->LoadUsrParam("Display Units", 0x200000ul, 0);
        typing = prefs->LoadUsrParam("EditVerifyPos", typing, 0);
    }

    // 4. Units and typing delay.
    CKxInfoWnd::SetDefaultDisplayUnits(static_cast<UINT>(units), 1.0);
    // Only units of exactly 0x100000 get precision 4; any other value, the default 0x200000
    // included, gets 2.
    CKxInfoWnd::SetDefaultPrecision(units == 0x100000 ? 4 : 2);
    CKxEdit::SetTypeRateDelayMS(typing);

    // 5. Language.
    KxCString language;
    GetPreferredLanguage(language);
    CKxInfoWnd::SetLocale(RigbenchHost::ApplyLanguage(static_cast<const char*>(language)).c_str());

    // 6. The libraries the host and its tests link.
    std::string message;
    // A failed check ends the start before other programs are closed and before the window is
    // built. The message goes to the log as well as to the box.
    if (m_LibraryCheck && m_LibraryCheck(message) != KxErrors::e_NoError) {
        Log(0, " ERROR: ", "CRigbenchApp::InitInstance(): " + message);
        plat::message_box(message, static_cast<const char*>(KxApplicationName()),
                          plat::kMbOk | plat::kMbIconError);
        return kStartFailed;
    }

    // 7. Programs the host does not run beside (best effort).
    for (const auto& target : RigbenchHost::ProgramsToClose())
        (void)FindAndCloseApplication(target.windowClass, target.program, target.checkProgram, 0);
    return 0;
}

// The application keeps ownership and the returned pointer is only borrowed. From here on presence
// requests find a window through m_pDlg.
CRigbenchDlg* CRigbenchApp::MakeMainWindow() {
    m_pDlg = std::make_unique<CRigbenchDlg>(*this);
    return m_pDlg.get();
}

// Turns the start result into the exit code: kStartFailed gives 1, any other non-zero result, such
// as kEndQuietly, gives 0 without a window, and 0 runs the window.
int CRigbenchApp::Run() {
    const int start = InitInstance();
    if (start == kStartFailed) return 1;
    if (start != 0) return 0;
    return RunMainWindow();
}

int CRigbenchApp::RunMainWindow() {
    CRigbenchDlg* dlg = MakeMainWindow();
    dlg->exec();
    // Presence ends as soon as the window's loop does, so a later start is not answered by a
    // program on its way out. The dialog object itself lives on until the application is
    // destroyed.
    EndPresence();
    return 0;
}

// --- first load -------------------------------------------------------------------

CFirstLoad::CFirstLoad(CRigbenchApp& app, QWidget* parent) : QDialog(parent), m_App(app) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Rigbench has detected this is the first time you have run the "
                                 "program since it has been re-installed.",
                                 this));
    layout->addWidget(new QLabel(
        "If you wish to copy your settings from an older installation, select the installation "
        "from the list below, and click OK.\n\nClick Cancel to continue with the rigbench using "
        "default settings.",
        this));
    m_pList = new QListWidget(this);
    // The list is sorted as text, so a row need not match the position in the vector of versions.
    // OnOK() therefore works from the item's text, not its row.
    m_pList->setSortingEnabled(true);
    layout->addWidget(m_pList);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A double click does the same as selecting a version and pressing OK.
    connect(m_pList, &QListWidget::itemDoubleClicked, this, [this] { OnOK(); });

    QString title = ToQString(KxApplicationName());
    std::unique_ptr<CKxPrefs> prefs(m_App.GetPreferences());
    if (!prefs) {
        Log(0, " ERROR: ", "CFirstLoad::OnInitDialog(): failed to get preferences.");
        setWindowTitle(title);
        return;
    }
    const char* version = static_cast<const char*>(m_App.GetVersion());
    setWindowTitle(title + " " + version);
    std::vector<std::string> versions;
    // An error is logged but does not end the dialog: whatever versions were collected are still
    // listed, and with none exec() returns without showing.
    const KxErrorT err = RigbenchHost::ListOlderVersions(*prefs, version, versions);
    if (err != KxErrors::e_NoError)
        Log(0, " ERROR: ",
            std::string("CFirstLoad::OnInitDialog(): failed to get product key for: ") +
                static_cast<const char*>(m_App.GetProductName()) + " " + KxErrToStr(err));
    for (const auto& v : versions)
        m_pList->addItem(QString::fromStdString(v));
    m_bEmpty = versions.empty();
}

// InitInstance() ignores the result: the copying is done in OnOK(), and Cancel simply leaves the
// defaults in place.
int CFirstLoad::exec() {
    // Nothing to copy from: closes as Cancel without showing.
    if (m_bEmpty) return QDialog::Rejected;
    return QDialog::exec();
}

void CFirstLoad::OnOK() {
    QListWidgetItem* item = m_pList->currentItem();
    // The current item can exist without being selected, so both are checked. With nothing
    // selected OK does nothing and the dialog stays open.
    if (!item || !item->isSelected()) return;
    const std::string from = item->text().toStdString();
    const KxErrorT err = RigbenchHost::CopyVersionSettings(
        m_App.GetProgramName(), from.c_str(), static_cast<const char*>(m_App.GetVersion()));
    if (err == KxErrors::e_NoError) {
        accept();
        return;
    }
    // After a failed copy, OK in the box leaves this dialog open for another choice; any other
    // answer closes it as Cancel.
    if (plat::message_box("Failed to copy settings from older version.\n\nClick OK to choose "
                          "another version.\n\nClick Cancel to continue with default settings.",
                          static_cast<const char*>(KxApplicationName()),
                          plat::kMbOkCancel | plat::kMbIconWarning) != plat::kIdOk)
        reject();
}

// --- the main window --------------------------------------------------------------

QIcon RigbenchAppIcon() {
    QIcon icon = KxLoadAppIcon(128);
    if (!icon.isNull()) return icon;
    // The program carries no icon of its own: a small one drawn here, a
    // test tube in a rounded square, at both sizes.
    for (const int size : {16, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The drawing is laid out on a 16 by 16 grid and scaled by u. At size 16 u is 1 and the
        // tube is 4 by 12 at (6, 2); at 32 u is 2 and it is 8 by 24 at (12, 4). The green filling
        // runs from 8u to 14u, the lower half of the tube.
        const qreal u = size / 16.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x20, 0x60, 0xc0));
        painter.drawRoundedRect(QRectF(0, 0, size, size), 3 * u, 3 * u);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(6 * u, 2 * u, 4 * u, 12 * u), 2 * u, 2 * u);
        painter.setBrush(QColor(0x20, 0xa0, 0x20));
        painter.drawRoundedRect(QRectF(6 * u, 8 * u, 4 * u, 6 * u), 2 * u, 2 * u);
        // Painting has to be finished before the icon takes its copy of the pixmap.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The page starts without a parent; adding it to the tabs gives it one. The dialog pointer is only
// borrowed.
CRigbenchPage::CRigbenchPage(CRigbenchDlg* dlg, const char* title)
    : QWidget(nullptr), m_pDlg(dlg), m_Title(title) {}

// The default for pages that have nothing to load. The LoadDefaults button calls it with true on
// the active page.
int CRigbenchPage::LoadSettings(bool) {
    return 0;
}

// Builds the buttons first, then the pages, and only then selects the stored tab, since choosing
// and activating a page needs both the tabs and m_Pages complete.
CRigbenchDlg::CRigbenchDlg(CRigbenchApp& app) : QDialog(nullptr), m_App(app) {
    setWindowTitle(QString::fromUtf8(static_cast<const char*>(app.GetProductName())) + " rigbench");
    // The large and small icons: one icon of both sizes.
    setWindowIcon(RigbenchAppIcon());
    m_pTabs = new QTabWidget(this);
    m_pTabs->setObjectName("tabs");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pTabs);
    auto* row = new QHBoxLayout;
    row->addStretch();
    m_pPrevious = new QPushButton("<< Prev", this);
    m_pNext = new QPushButton("Next >>", this);
    m_pLoadDefaults = new QPushButton("LoadDefaults", this);
    m_pHelp = new QPushButton("Help", this);
    for (QPushButton* b : {m_pPrevious, m_pNext, m_pLoadDefaults, m_pHelp}) {
        // Without this a push button in a dialog can become the default one, and Enter in an edit
        // field would press it.
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    layout->addLayout(row);
    // Previous and Next start hidden and disabled, and LoadDefaults starts disabled. Pages change
    // this through PostButtonMessage(), where showing the pair and enabling each button are
    // separate messages.
    m_pPrevious->hide();
    m_pNext->hide();
    m_pPrevious->setEnabled(false);
    m_pNext->setEnabled(false);
    m_pLoadDefaults->setEnabled(false);
    // There is no help system here (no help file, no context help of the
    // pages): the button stays greyed so that it does not look live.
    m_pHelp->setEnabled(false);

    // The tabs: system tests always; component tests for engineers only.
    // The forced engineer mode is set before any page is built: the test
    // pages ask for it when the host builds them.
    std::unique_ptr<CKxPrefs> prefs = app.SectionPrefs("Main Dialog");
    if (prefs->LoadAppParam("NoCheckEngineer", 0ul) != 0) app.m_bForceEngineerMode = 1;
    std::vector<CRigbenchPage*> pages;
    pages.push_back(new CComponentTestsPage(this, true));
    int engineer = 0;
    // Both the call and the flag must say yes; a failed query counts as not being an engineer.
    if (app.IsEngineer(&engineer) == KxErrors::e_NoError && engineer) {
        pages.push_back(new CComponentTestsPage(this, false));
    } else {
        Log(0, " ERROR: ",
            "CRigbenchDlg::Initialise(): NOT in engineer mode so disabling component tests");
    }
    pages.push_back(new CPlateParamsPage(this));
    pages.push_back(new CBannerParamsPage(this));
    pages.push_back(new CPreferences(this));
    // Both lists are filled in the same order, so a tab's index is also its page's index in
    // m_Pages. Page(), ActivePage() and OnTabChanged() depend on this: a tab must not be added,
    // moved or removed in one list alone.
    for (CRigbenchPage* page : pages) {
        m_Pages.push_back(page);
        m_pTabs->addTab(page, page->Title());
    }

    // About in the tabs' context menu: it stands in for the item of the
    // window's system menu, which has no counterpart here.
    auto* about = new QAction("&About rigbench...", this);
    m_pTabs->tabBar()->setContextMenuPolicy(Qt::ActionsContextMenu);
    m_pTabs->tabBar()->addAction(about);
    connect(about, &QAction::triggered, this, [this] { ShowAbout(); });

    // The page is looked up at each click, so the button acts on whichever tab is showing at that
    // moment.
    connect(m_pLoadDefaults, &QPushButton::clicked, this, [this] {
        if (CRigbenchPage* page = ActivePage()) page->LoadSettings(true);
    });
    connect(m_pNext, &QPushButton::clicked, this, [this] {
        if (CRigbenchPage* page = ActivePage()) page->Next();
    });
    connect(m_pPrevious, &QPushButton::clicked, this, [this] {
        if (CRigbenchPage* page = ActivePage()) page->Previous();
    });

    const int saved = static_cast<int>(prefs->LoadUsrParam("Selected Tab", 0ul, 0));
    // There are five tabs with the component tests and four without, so a stored index of 4 may
    // have no tab in this run. The count is passed along for that reason.
    const int index = RigbenchHost::SelectedTabIndex(saved, m_pTabs->count());
    m_pTabs->setCurrentIndex(index);
    // Called directly because the signal is connected only on the next line. The signal alone
    // would not do: the first tab is current from the moment it is added, so selecting index 0
    // changes nothing and emits nothing.
    OnTabChanged(index);
    connect(m_pTabs, &QTabWidget::currentChanged, this, [this](int i) { OnTabChanged(i); });
    resize(720, 560);
}

CRigbenchDlg::~CRigbenchDlg() {
    // Makes CloseSheet() return at once should anything call it while the pages are being torn
    // down.
    m_bDestroyed = true;
    // Pages first (the test pages stop their tests), while the dialog stands;
    // the tab changes that removing them makes are no page changes.
    m_pTabs->blockSignals(true);
    std::vector<CRigbenchPage*> pages;
    // Emptying m_Pages before the deletions makes Page() and FindPage() return null from here on,
    // instead of a pointer to a page already deleted.
    pages.swap(m_Pages);
    for (CRigbenchPage* page : pages)
        delete page;
}

// Gives null for any index outside the list, including the -1 that the tab widget reports when it
// has no current tab, so callers test the result.
CRigbenchPage* CRigbenchDlg::Page(int index) const {
    return index >= 0 && index < int(m_Pages.size()) ? m_Pages[size_t(index)] : nullptr;
}

CRigbenchPage* CRigbenchDlg::ActivePage() const {
    return Page(m_pTabs->currentIndex());
}

// The title must match exactly, including case; if two pages share one, the first in tab order is
// returned.
CRigbenchPage* CRigbenchDlg::FindPage(const char* title) const {
    for (CRigbenchPage* page : m_Pages)
        if (std::strcmp(page->Title(), title) == 0) return page;
    return nullptr;
}

// The tab widget has already switched when this runs, so a refusal has to switch it back. With
// page 1 active and tab 3 clicked, a false from page 1's OnKillActive() returns the tabs to 1,
// leaves m_Active at 1 and activates nothing. The blocker keeps that step back from being
// announced as another change.
void CRigbenchDlg::OnTabChanged(int index) {
    if (index == m_Active) return;
    if (CRigbenchPage* old = Page(m_Active); old && !old->OnKillActive()) {
        const QSignalBlocker block(m_pTabs);
        m_pTabs->setCurrentIndex(m_Active);
        return;
    }
    m_Active = index;
    if (CRigbenchPage* page = Page(index)) page->OnSetActive();
}

// The change is queued, not made at once, so a page may post while the dialog is still being
// built; it takes effect when the event loop runs, in the order posted. The guarded pointer turns
// a message for a dialog already gone into nothing, and unknown codes are ignored.
void CRigbenchDlg::PostButtonMessage(uint32_t code, int value) {
    QPointer<CRigbenchDlg> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, code, value] {
            if (!self) return;
            switch (code) {
            case RigbenchMsg::kEnableLoadDefaults:
                self->m_pLoadDefaults->setEnabled(value != 0);
                break;
            case RigbenchMsg::kEnableSubPages:
                self->m_pNext->setVisible(value != 0);
                self->m_pPrevious->setVisible(value != 0);
                break;
            case RigbenchMsg::kEnableNext:
                self->m_pNext->setEnabled(value != 0);
                break;
            case RigbenchMsg::kEnablePrevious:
                self->m_pPrevious->setEnabled(value != 0);
                break;
            default:
                break;
            }
        },
        Qt::QueuedConnection);
}

// Every page is asked to apply, even after one has failed, so one refusal does not keep the others
// from saving. The result is true only if all agreed.
bool CRigbenchDlg::PressApply() {
    bool all = true;
    for (CRigbenchPage* page : m_Pages)
        if (!page->OnApply()) all = false;
    return all;
}

void CRigbenchDlg::CloseSheet() {
    if (m_bDestroyed) return;
    // Set before the work, not after it, so that a second close arriving while the pages save
    // returns at once and the saving runs a single time.
    m_bDestroyed = true;
    // The active page is left first, as in a tab change, and then all pages apply. Neither result
    // is heeded: once begun, closing cannot be refused by a page.
    if (CRigbenchPage* page = ActivePage()) (void)page->OnKillActive();
    PressApply();
    std::unique_ptr<CKxPrefs> prefs = m_App.SectionPrefs("Main Dialog");
    (void)prefs->SaveUsrParam("Selected Tab", static_cast<unsigned long>(m_pTabs->currentIndex()),
                              0);
    // Ends the exec() in RunMainWindow(). It comes last so that the pages and the tab index are
    // saved before the loop is left.
    done(QDialog::Accepted);
}

// The base handler is not called because QDialog's own closes through reject(), which here only
// beeps and would leave the window open.
void CRigbenchDlg::closeEvent(QCloseEvent* event) {
    CloseSheet();
    event->accept();
}

void CRigbenchDlg::reject() {
    // Escape is the sheet's Cancel, which stays disabled: the host closes
    // only through its window's close (which saves every page first).
    QApplication::beep();
}

// Builds the box without showing it; ShowAbout() runs it. The dialog is its parent, but the
// returned pointer owns it: deleting it takes it out of the parent's children, so it is not freed
// twice.
std::unique_ptr<QDialog> CRigbenchDlg::MakeAbout() {
    auto about = std::make_unique<QDialog>(this);
    about->setWindowTitle("About rigbench");
    auto* layout = new QVBoxLayout(about.get());
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(about.get());
    icon->setPixmap(windowIcon().pixmap(32, 32));
    KxSetDlgCtrlID(icon, 1083);
    row->addWidget(icon);
    row->addWidget(new QLabel("rigbench", about.get()), 1);
    layout->addLayout(row);
    KxCString program, version, sp, service;
    (void)CKxAppUtils::GetModulePath(program, false);
    // The version is read from the program file itself, so the path is asked for with false here,
    // where the constructor passes true to get the folder. If reading fails the service
    // information is not fetched, and the flag is passed on so that the text can tell the two
    // cases apart.
    const bool read =
        CKxAppUtils::GetFileVersionString(program, version, true, true) == KxErrors::e_NoError;
    if (read) (void)m_App.GetSPVersionInfo(sp, service);
    auto* label =
        new QLabel(QString::fromStdString(RigbenchHost::AboutVersionText(
                       read, static_cast<const char*>(version), static_cast<const char*>(service))),
                   about.get());
    label->setObjectName("version");
    KxSetDlgCtrlID(label, 1079);
    layout->addWidget(label);
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, about.get());
    layout->addWidget(ok);
    connect(ok, &QDialogButtonBox::accepted, about.get(), &QDialog::accept);
    return about;
}

void CRigbenchDlg::ShowAbout() {
    // The temporary owner lives until the end of the statement, so the box exists for the whole of
    // exec() and is deleted right after it closes.
    MakeAbout()->exec();
}
