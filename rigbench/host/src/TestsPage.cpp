// The component and system test pages and their statistics window.
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QTabBar>
#include <QVBoxLayout>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxPrefs.h"
#include "KxQtWindow.h"
#include "RigbenchUi.h"
#include "platform/notify.h"

using KxErrors::KxErrorT;
using namespace RigbenchMsg;

namespace {

constexpr const char* kPageWhere = "CComponentTestsPage::";

void Log(unsigned level, const char* kind, const std::string& text) {
    RigbenchHost::LogLine(level, kind, text);
}

// The page's own strings.
const std::map<unsigned, const char*>& PageStrings() {
    // These are the texts the page falls back on when no test is active, and the ones handed to
    // the placeholder test. The ids arrive in the high word of a message parameter: MakeParam(0,
    // 116) ends up as "Failed Loading DLL Tests".
    static const std::map<unsigned, const char*> strings = {
        {105, "Test was cancelled"},
        {106, "Test completed OK"},
        {116, "Failed Loading DLL Tests"},
        {117, "An error occured cancelling the test"},
        {142, "Cancelling Test, please wait..."},
    };
    return strings;
}
std::string PageString(unsigned id) {
    // An id missing from the table gives an empty string rather than an error, so a caller can
    // pass whatever id a message carried.
    const auto it = PageStrings().find(id);
    return it == PageStrings().end() ? "" : it->second;
}

// A label that reports double clicks (the elapsed time, the status line).
class CClickLabel : public QLabel {
public:
    // The handler is a plain std::function instead of a signal, so the class needs no Q_OBJECT in
    // this source file. An empty handler makes the double click do nothing.
    CClickLabel(QWidget* parent, std::function<void()> onDouble)
        : QLabel(parent), m_OnDouble(std::move(onDouble)) {}

protected:
    void mouseDoubleClickEvent(QMouseEvent*) override {
        if (m_OnDouble) m_OnDouble();
    }

private:
    std::function<void()> m_OnDouble;
};

// Returns the whole error stack as text, or an empty string when nothing is stacked. ToString
// hands over a new[] buffer, which the unique_ptr frees once the text has been copied into the
// returned string.
std::string StackText() {
    KxErrorC* top = KxErrorC::GetStack();
    if (!top) return "";
    std::unique_ptr<char[]> text(top->ToString(false, false));
    return text ? text.get() : "";
}

} // namespace

CComponentTestsPage::CComponentTestsPage(CRigbenchDlg* dlg, bool systemPage)
    : CRigbenchPage(dlg, systemPage ? "System Tests" : "Component Tests"), m_bSystem(systemPage),
      m_Section(systemPage ? "System Tests" : "Component Tests") {
    // The table is copied into m_Table because the loader is given a raw pointer into it. Fill the
    // vector before making the loader and leave its size alone afterwards, since growing it would
    // move the entries.
    if (systemPage) {
        const auto table = RigbenchTables::SystemTestTable();
        m_Table.assign(table.begin(), table.end());
    } else {
        const auto table = RigbenchTables::ComponentTestTable();
        m_Table.assign(table.begin(), table.end());
    }
    m_pLoader = std::make_unique<TestDLLLoader>(m_Table.data(), int(m_Table.size()), &dlg->App());

    auto* layout = new QVBoxLayout(this);
    m_pSelector = new CCardSheetCtrl(this);
    layout->addWidget(m_pSelector);
    m_pSheet = new CCardSheet(this);
    m_pSheet->setMinimumHeight(220);
    m_pSheet->AttachCtrl(m_pSelector);
    layout->addWidget(m_pSheet, 1);

    auto* grid = new QGridLayout;
    m_pRun = new QPushButton("Run Test", this);
    m_pCancel = new QPushButton("Cancel Test", this);
    m_pPoke = new QPushButton("Poke Device", this);
    m_pBench = new QRadioButton("Bench Testing", this);
    m_pInSitu = new QRadioButton("In-situ Machine Test", this);
    m_pRepeat = new QCheckBox("Repeat Test", this);
    m_pRepeatCount = new QSpinBox(this);
    m_pRepeatCount->setRange(0, 999999);
    m_pRepeatLabel = new QLabel("times (0 means infinite)", this);
    grid->addWidget(m_pRun, 0, 0);
    grid->addWidget(m_pCancel, 0, 1);
    grid->addWidget(m_pPoke, 0, 2);
    grid->addWidget(m_pBench, 1, 0);
    grid->addWidget(m_pInSitu, 1, 1);
    grid->addWidget(m_pRepeat, 2, 0);
    grid->addWidget(m_pRepeatCount, 2, 1);
    grid->addWidget(m_pRepeatLabel, 2, 2);
    layout->addLayout(grid);
    // Double clicking the status line opens the error report, and double clicking the elapsed time
    // opens the statistics window.
    m_pStatus = new CClickLabel(this, [this] { ShowErrorReport(); });
    m_pStatus->setObjectName("status");
    m_pStatus->setFrameShape(QFrame::StyledPanel);
    m_pStatus->setWordWrap(true);
    layout->addWidget(m_pStatus);
    auto* row = new QHBoxLayout;
    m_pProgress = new QProgressBar(this);
    m_pProgress->setRange(0, 100);
    m_pProgress->setValue(0);
    m_pPass = new QLabel(this);
    m_pPass->setObjectName("pass");
    m_pElapsed = new CClickLabel(this, [this] { OpenStatistics(); });
    m_pElapsed->setObjectName("elapsed");
    m_pElapsed->setMinimumWidth(160);
    row->addWidget(m_pProgress, 1);
    row->addWidget(m_pPass);
    row->addWidget(m_pElapsed);
    layout->addLayout(row);

    connect(m_pRun, &QPushButton::clicked, this, [this] { OnPressStartTest(0); });
    connect(m_pPoke, &QPushButton::clicked, this, [this] { OnPressStartTest(1); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { OnCancelTest(); });
    // Shared by all four option widgets: it copies their state into the active test's record,
    // which is what a later start reads, then gives the test the same options as a start record
    // with poke 0. Nothing is started here. The count and its label are usable only while Repeat
    // Test is ticked.
    auto options = [this] {
        if (CComponentTest* test = ActiveTest()) {
            CComponentData& data = test->GetTestData();
            data.m_bInSituSelected = m_pInSitu->isChecked() ? 1 : 0;
            data.m_bRepeat = m_pRepeat->isChecked() ? 1 : 0;
            data.m_RepeatCount = m_pRepeatCount->value();
            m_pRepeatCount->setEnabled(data.m_bRepeat);
            m_pRepeatLabel->setEnabled(data.m_bRepeat);
            PostSelection();
            CComponentStart start = RigbenchHost::BuildStart(
                0, data.m_bRepeat, !data.m_bInSituSelected, data.m_RepeatCount);
            test->OnUpdateContent(0, &start);
        }
    };
    connect(m_pBench, &QRadioButton::clicked, this, options);
    connect(m_pInSitu, &QRadioButton::clicked, this, options);
    connect(m_pRepeat, &QCheckBox::clicked, this, options);
    connect(m_pRepeatCount, &QSpinBox::valueChanged, this, options);

    // The first two callbacks do not touch the page where they are called. They queue a call to
    // the application's thread, and the QPointer is tested there, so a call still waiting when the
    // page is destroyed finds null and does nothing.
    QPointer<CComponentTestsPage> self(this);
    m_Timer.SetCallbacks(
        [self] {
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self) self->RefreshTimer();
                },
                Qt::QueuedConnection);
        },
        [self] {
            QMetaObject::invokeMethod(
                qApp,
                [self] {
                    if (self) self->OpenStatistics();
                },
                Qt::QueuedConnection);
        },
        [this](const std::string& name, int cancel) { OnTimerEnd(name, cancel); });

    // The tests are loaded only after the widgets and the timer callbacks exist, because loading
    // adds pages to the sheet and can post an error to this page.
    LoadTests();
    std::unique_ptr<CKxPrefs> prefs = dlg->App().SectionPrefs(m_Section);
    int current = static_cast<int>(prefs->LoadUsrParam("Current Test", 0ul, 0));
    // The saved index may not fit the tests found this time. With 7 saved and three tests loaded,
    // the first test is chosen instead.
    if (current < 0 || current >= m_pSelector->count()) current = 0;
    m_pSelector->SetSelection(current);
    // Connected after the saved selection is restored, so restoring it does not run OnSelect. The
    // EnableControls call that follows sets up the controls for the restored test, and it uses the
    // dialog's tab bar, so the dialog must have made its tabs before it makes this page.
    connect(m_pSelector, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelect(i); });
    EnableControls(true);
}

CComponentTestsPage::~CComponentTestsPage() {
    // The order matters. The canceller threads hold a bare pointer to a test, so they are all
    // joined before the loader and the placeholder go. The timer's end callback uses the page
    // itself, so the timer is joined while the members still exist. The statistics window reads
    // that timer and is deleted only afterwards. A canceller stuck in its test's stop holds up
    // this destructor until it returns.
    if (m_State.TestRunning()) OnCancelTest();
    if (m_Canceller.joinable()) m_Canceller.join();
    for (std::thread& late : m_LateCancellers)
        late.join();
    m_Timer.Join();
    delete m_pStatistics;
    m_pStatistics = nullptr;
    m_pLoader.reset();
    m_pPlaceholder.reset();
}

void CComponentTestsPage::LoadTests() {
    // A failed load does not stop the page: the entries that were loaded are still added below,
    // and the error is stacked and posted afterwards.
    const KxErrorT err = m_pLoader->LoadDLLTests(m_Section);
    for (const auto& entry : m_pLoader->GetEntries()) {
        // The target is set before PreCreate, so the test already knows where to send messages
        // while it builds its further pages.
        entry.test->SetPostTarget(this);
        m_pSheet->Add(entry.test);
        // The test's own further pages (a settings or advanced page, the
        // calibration's calculators) join the sheet after it.
        (void)entry.test->PreCreate(m_pSheet);
    }
    // Every page of the sheet reports to this page, the further pages too.
    for (int i = 0; i < m_pSheet->GetPageCount(); ++i)
        if (auto* page = dynamic_cast<CComponentTest*>(m_pSheet->GetPage(i)))
            page->SetPostTarget(this);
    if (err != KxErrors::e_NoError) {
        KxErrorC::Stack("CComponentTestsPage::LoadDLLTests(): ", err,
                        (std::string("While searching: ") + m_Section).c_str());
        // The error is posted rather than handled on the spot. It then takes the same path as a
        // test's error, through OnError, which reads 116 from the high word and adds the stack
        // text built up just above.
        PostTestMessage(CTestMessage(kError, MakeParam(0, 116), nullptr));
    }
    if (m_pLoader->GetCount() == 0) {
        m_pPlaceholder = std::make_unique<CComponentTest>(147, "No Tests Found", nullptr);
        // The host's own test: its texts are the page's.
        for (const auto& [id, text] : PageStrings())
            m_pPlaceholder->SetString(id, text);
        auto* layout = new QVBoxLayout(m_pPlaceholder.get());
        layout->addWidget(new QLabel("No Tests were found in:", m_pPlaceholder.get()));
        auto* folder =
            new QLabel(QString::fromStdString(m_pLoader->GetFolder()), m_pPlaceholder.get());
        layout->addWidget(folder);
        layout->addStretch(1);
        m_pPlaceholder->SetDlgItem(folder, 1069);
        m_pPlaceholder->SetPostTarget(this);
        m_pSheet->Add(m_pPlaceholder.get());
    }
}

CComponentTest* CComponentTestsPage::ActiveTest() const {
    // Null when the sheet has no active page or the page is not a test, so callers must check the
    // result.
    return dynamic_cast<CComponentTest*>(m_pSheet->GetActivePage());
}

std::string CComponentTestsPage::TitleOf(CComponentTest* test) const {
    return test ? test->GetTitle() : "";
}

void CComponentTestsPage::SetStatus(const std::string& text, bool error, bool flash) {
    // The text and both flags are remembered as well as shown, because OnCancelTest has to put the
    // previous status back if its thread cannot be started. An error outranks a flash in the
    // colour: OnError passes both as true and gets red, while an alert passes only flash and gets
    // amber.
    m_StatusText = text;
    m_bStatusError = error;
    m_bStatusFlash = flash;
    m_pStatus->setText(QString::fromStdString(text));
    m_pStatus->setStyleSheet(error ? "color: #b00000;" : (flash ? "color: #b06000;" : ""));
}

void CComponentTestsPage::PostSelection() {
    CComponentTest* test = ActiveTest();
    if (!test) return;
    const CComponentData& data = test->GetTestData();
    CCardPage* visible = test->GetVisibleSubPage();
    // The dialog's buttons are not set directly but through posted messages, so they change only
    // after the current handler has returned to the event loop. Next and Previous follow the
    // position of the sub-page now visible within the test.
    m_pDlg->PostButtonMessage(kEnableLoadDefaults, data.m_bHasDefaults);
    m_pDlg->PostButtonMessage(kEnableSubPages, data.m_bHasSubPages ? 5 : 0);
    m_pDlg->PostButtonMessage(kEnableNext, !visible->IsLast());
    m_pDlg->PostButtonMessage(kEnablePrevious, !visible->IsFirst());
}

void CComponentTestsPage::OnSelect(int) {
    // The index passed in is not used: the test is asked from the sheet, which is the one source
    // for the active test throughout this page.
    PostSelection();
    CComponentTest* test = ActiveTest();
    if (test) test->OnUpdateContent(0, nullptr);
    // Mend: Run Test, Poke Device and the option buttons were left as the
    // previous test set them, so a test chosen after one that runs from its
    // own buttons (or opened on one, from "Current Test") could not be run,
    // and such a test could be run with Run Test. While idle they follow the
    // test now shown.
    if (!m_State.Busy()) EnableTestControls(test, true);
}

void CComponentTestsPage::OnSetActive() {
    PostSelection();
    if (CComponentTest* test = ActiveTest()) {
        const CComponentData& data = test->GetTestData();
        // The test is given its stored options in the same form the option buttons use. The
        // "bench" argument is the opposite of the record's in-situ flag.
        CComponentStart start = RigbenchHost::BuildStart(0, data.m_bRepeat, !data.m_bInSituSelected,
                                                         data.m_RepeatCount);
        test->OnUpdateContent(0, &start);
        test->EnableButtons(1);
    }
}

int CComponentTestsPage::LoadSettings(bool defaults) {
    // Only the test now shown reloads its values; the other tests of the page are left as they
    // are.
    if (CComponentTest* test = ActiveTest()) test->OnUpdateContent(defaults ? 1 : 0, nullptr);
    return 0;
}

// Next and previous step the test selector (the tests of this page).
void CComponentTestsPage::Next() {
    const BOOL last = m_pSelector->SelNext();
    m_pDlg->PostButtonMessage(kEnableNext, !last);
    m_pDlg->PostButtonMessage(kEnablePrevious, last);
}

void CComponentTestsPage::Previous() {
    const BOOL first = m_pSelector->SelPrev();
    m_pDlg->PostButtonMessage(kEnableNext, first);
    m_pDlg->PostButtonMessage(kEnablePrevious, !first);
}

bool CComponentTestsPage::OnApply() {
    std::unique_ptr<CKxPrefs> prefs = m_pDlg->App().SectionPrefs(m_Section);
    (void)prefs->SaveUsrParam("Current Test",
                              static_cast<unsigned long>(m_pSelector->currentIndex()), 0);
    // The sheet passes the apply on to its pages. OnPressStartTest relies on this through the
    // dialog's PressApply, so that a run uses the values now in the edits.
    m_pSheet->PressButton(CCardSheet::kApplyButton);
    return true;
}

// Switches the page between idle (true) and running (false). While a test runs, the selector and
// the tab bar are locked, which keeps ActiveTest() on the running test. OnTestMessage depends on
// that, because it credits each message to the active test without checking who sent it. Cancel
// Test is the one button enabled in the opposite sense.
void CComponentTestsPage::EnableControls(bool enable) {
    CComponentTest* test = ActiveTest();
    if (test) {
        test->OnUpdateContent(0, nullptr);
        test->EnableButtons(enable ? 1 : 0);
        if (enable)
            test->unsetCursor();
        else
            test->setCursor(Qt::WaitCursor);
    }
    m_pSelector->setEnabled(enable);
    EnableTestControls(test, enable);
    m_pCancel->setEnabled(!enable);
    m_pProgress->setRange(0, 100);
    m_pProgress->setValue(0);
    m_pDlg->Tabs()->tabBar()->setEnabled(enable);
}

// Run Test and the option buttons as the test's record allows.
void CComponentTestsPage::EnableTestControls(CComponentTest* test, bool enable) {
    // Works on a copy of the record, and on a default-made one when there is no test, so Run Test
    // can be set without a null check.
    const CComponentData data = test ? test->GetTestData() : CComponentData{};
    m_pRun->setEnabled(enable && !data.m_bRunDisabled);
    if (m_bSystem) {
        for (QWidget* w : std::initializer_list<QWidget*>{m_pBench, m_pInSitu, m_pPoke, m_pRepeat,
                                                          m_pRepeatCount, m_pRepeatLabel, m_pPass})
            w->hide();
    } else if (test) {
        m_pInSitu->setVisible(!data.m_bBenchOnly);
        m_pBench->setVisible(!data.m_bInSituOnly);
        // A test limited to one mode overrides the stored choice. With m_bInSituSelected 1 and
        // m_bBenchOnly 1, Bench Testing is checked and the in-situ button is hidden. The record
        // itself is not changed.
        bool inSitu = data.m_bInSituSelected != 0;
        if (data.m_bBenchOnly) inSitu = false;
        if (data.m_bInSituOnly) inSitu = true;
        m_pBench->setEnabled(enable);
        m_pInSitu->setEnabled(enable);
        m_pBench->setChecked(!inSitu);
        m_pInSitu->setChecked(inSitu);
        m_pPoke->setEnabled(enable && !data.m_bPokeDisabled);
        m_pRepeat->setEnabled(enable);
        m_pRepeat->setChecked(data.m_bRepeat);
        m_pRepeatCount->setEnabled(data.m_bRepeat && enable);
        m_pRepeatLabel->setEnabled(data.m_bRepeat && enable);
        // setChecked does not emit clicked, but setValue does emit valueChanged. Without the
        // blocker, filling in the count would run the options handler, which writes the widgets
        // back into the record and updates the test.
        const QSignalBlocker block(m_pRepeatCount);
        m_pRepeatCount->setValue(data.m_RepeatCount);
    }
}

// The one way into a run, for Run Test, Poke Device (poke 1) and a test's own start request. Every
// early return comes before EnableControls(false), so a refused or cancelled start leaves the page
// idle with nothing to undo.
void CComponentTestsPage::OnPressStartTest(int poke) {
    CComponentTest* test = ActiveTest();
    if (!test) return;
    m_State.ClearFlags();
    test->m_bStart = 1;
    // All pages save first, so the record and the preferences read below hold what the operator
    // last entered.
    m_pDlg->PressApply();

    // The test must suit the page.
    if (test->IsSystemTest() != (m_bSystem ? 1 : 0)) {
        plat::message_box(RigbenchHost::WrongKindText(m_bSystem, TitleOf(test)),
                          static_cast<const char*>(KxApplicationName()),
                          plat::kMbOk | plat::kMbIconWarning);
        test->setEnabled(false);
        return;
    }

    const CComponentData& data = test->GetTestData();
    const bool bench = m_pBench->isChecked();
    if (!m_bSystem && !data.m_bNoWarning) {
        // The two "do not show again" ticks hold only for the test warned about last. Tick the
        // bench warning for one test, start a second one that also warns, then go back to the
        // first, and the question is asked again.
        if (test != m_pLastWarned) {
            m_bNoShow[0] = m_bNoShow[1] = false;
            m_pLastWarned = test;
        }
        std::unique_ptr<CKxPrefs> prefs(m_pDlg->App().GetPreferences());
        const std::string name = TitleOf(test);
        const std::string mode = bench ? " Bench test " : " In-situ test ";
        const std::string where = std::string(kPageWhere) + "OnPressStartTest(): ";
        // The preference is looked at first, then the tick for this mode, and only then is the
        // dialog shown. Each of these ways leaves a line in the log, so it records why the
        // operator was not asked or what was answered.
        if (prefs && prefs->LoadUsrParam("DisableWarnings", 0, 0)) {
            Log(0, " WARNING: ",
                where + "Warning dialog for test: " + name + " skipped due to Preference setting");
        } else if (m_bNoShow[bench ? 0 : 1]) {
            Log(0, " WARNING: ",
                where + "Warning dialog for" + mode + "of: " + name +
                    " skipped due to having previously set no-show check-box");
        } else {
            const std::string product = static_cast<const char*>(m_pDlg->App().GetProductName());
            QMessageBox box(QMessageBox::Warning, ToQString(KxApplicationName()),
                            QString::fromStdString(RigbenchHost::WarningText(bench, product)),
                            QMessageBox::Ok | QMessageBox::Cancel, this);
            // The message box takes ownership of the check box, so its state has to be read before
            // the box goes out of scope. A tick is kept only when the operator accepts: cancelling
            // returns before it is stored.
            auto* check = new QCheckBox("Do not show this warning again");
            box.setCheckBox(check);
            const bool cancelled = box.exec() != QMessageBox::Ok;
            if (cancelled) {
                Log(0, " WARNING: ", where + "User cancelled" + mode + "of: " + name);
                test->ResetTest(0);
                return;
            }
            m_bNoShow[bench ? 0 : 1] = check->isChecked();
            Log(0, " WARNING: ", where + "User ignored warning for" + mode + "of: " + name);
        }
    }

    EnableControls(false);
    const int repeat = data.m_bRepeat;
    CComponentStart start = RigbenchHost::BuildStart(poke, repeat, bench, data.m_RepeatCount);
    // What the previous run left is cleared before the test can report anything. With the dump
    // flag armed again and the stack and detail emptied, the first error of this run gets a full
    // record of its own, without older errors mixed in.
    m_State.RearmDump();
    m_Detail.clear();
    SetStatus("", false, false);
    KxErrorC::ClearStack();

    std::unique_ptr<CKxPrefs> prefs(m_pDlg->App().GetPreferences());
    const bool stats = prefs && prefs->LoadUsrParam("AlwaysShowStats", 0, 0);
    // The timer is started before the test, so the elapsed time covers the start itself. The
    // answer tells whether timing really began, and the state needs it to know which endings to
    // wait for.
    const bool timing = m_Timer.Start(TitleOf(test), repeat != 0, start.m_Count, stats);
    // Set before RunTest and held until a message replaces it: 0 for completed, 20 for an error,
    // 2050 for cancelled.
    m_LastResult = 33542;
    // The start record carries the poke flag: the test's RunTest starts the
    // poke (a test that overrides RunTest sees every start).
    const int running = test->RunTest(&start);
    m_State.Started(running != 0, timing);
    // A test that did not start sends no ended message to rely on. Stopping the timer leads to
    // kTimerEnded, and its handler can then enable the controls again.
    if (!running) m_Timer.Stop();
}

void CComponentTestsPage::OnCancelTest() {
    // The status shown with its first error's detail and the dump flag are
    // put aside while the cancel is shown, for a canceller that cannot start.
    const std::string shown = m_StatusText;
    const bool shownError = m_bStatusError, shownFlash = m_bStatusFlash;
    const std::string detail = m_Detail;
    const bool dumpArmed = m_State.DumpArmed();
    SetStatus(PageString(142), false, false);
    // Raised before the thread starts, so its messages are judged with the request in view:
    // kTestCancelled is accepted even after the test has ended, and kTestEnded does not open the
    // error report.
    m_State.RequestCancel();
    CComponentTest* test = ActiveTest();
    // The previous canceller is waited for at most 1000 ms: one that hangs in
    // its test's stop keeps running and is joined when the page goes.
    if (m_Canceller.joinable()) {
        // Polls in steps of 10 ms, so at most 100 sleeps, during which the window thread is
        // blocked. The flag is set after the canceller's last post, so once it is seen the join
        // returns almost at once.
        for (int waited = 0; waited < 1000 && m_pCancellerDone && !m_pCancellerDone->load();
             waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_pCancellerDone || m_pCancellerDone->load())
            m_Canceller.join();
        else
            m_LateCancellers.push_back(std::move(m_Canceller));
    }
    if (!test || !test->IsAlive()) return;
    // The thread gets the inbox, the id and the done flag by value and does not use the page. The
    // test is the one bare pointer it holds, and it stays valid because the destructor joins the
    // cancellers before releasing the loader.
    std::shared_ptr<CTestInbox> inbox = GetInbox();
    const unsigned id = test->GetDlgCtrlID();
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_pCancellerDone = done;
    try {
        std::function<void()> body = [test, inbox, id, done] {
            plat::set_current_thread_name("CComponentTestsPage::OnCancelTest()");
            // StopTest runs on this thread so that a slow stop does not freeze the window. If it
            // fails, the error is posted first and the cancelled message still follows.
            const KxErrorT err = test->StopTest();
            if (err != KxErrors::e_NoError) {
                KxErrorC::Stack("CTestCancel::run(): ", err, "returned from m_pTest->stop()");
                inbox->Post(CTestMessage(kError, MakeParam(id, 117), nullptr));
            }
            inbox->Post(CTestMessage(kTestCancelled, MakeParam(id, 0), nullptr));
            done->store(true);
        };
        m_Canceller =
            m_StartCanceller ? m_StartCanceller(std::move(body)) : std::thread(std::move(body));
        // Reached only when the thread exists. If starting it throws, the button stays usable and
        // the operator can try again.
        m_pCancel->setEnabled(false);
    } catch (...) {
        m_pCancellerDone.reset();
        KxErrorC::Stack("CComponentTestsPage::OnCancelTest()", KxErrors::e_MemoryAllocationFailed,
                        "while creating CTestCancel");
        // The state put aside comes back; Cancel Test stays enabled.
        SetStatus(shown, shownError, shownFlash);
        m_Detail = detail;
        if (dumpArmed)
            m_State.RearmDump();
        else
            m_State.DisarmDump();
        // Posted after the status, the detail and the dump flag are back, so OnError works on the
        // run's own state. A first error taken earlier keeps its detail.
        PostTestMessage(CTestMessage(kError, MakeParam(id, 117), nullptr));
    }
}

void CComponentTestsPage::OnTimerEnd(const std::string& name, int cancel) {
    // The normal end may be reported from the timer's thread, so it is only posted and the
    // controls are changed later in OnTestMessage. The cancel branch touches widgets and must run
    // on the window thread, as it does from the statistics window's button.
    if (!cancel) {
        PostTestMessage(CTestMessage(kTimerEnded, 0, nullptr));
        return;
    }
    CComponentTest* test = ActiveTest();
    if (test && TitleOf(test) == name) {
        OnCancelTest();
    } else {
        Log(0, " WARNING: ",
            std::string(kPageWhere) + "LoadDLLTests(): Attempt to cancel " + name +
                " when currently active test is" + TitleOf(test));
    }
}

void CComponentTestsPage::RefreshTimer() {
    // One snapshot feeds both labels, so the pass and the elapsed time belong to the same moment.
    // This runs on each tick and once more at kTimerEnded, to show the final time.
    const RigbenchHost::TimerSnapshot s = m_Timer.Snapshot();
    m_pPass->setText(
        QString::fromStdString(RigbenchHost::PassText(s.repeat, s.passIndex, s.count)));
    m_pElapsed->setText(QString::fromStdString(RigbenchHost::DurationText(s.elapsed, false, true)));
    if (m_pStatistics && m_pStatistics->isVisible()) m_pStatistics->Refresh();
}

void CComponentTestsPage::OpenStatistics() {
    // Made on first use and then kept. Closing the dialog only hides it, so the pointer stays
    // valid until the destructor deletes it. The refresh after showing is needed because
    // RefreshTimer skips a hidden window.
    if (!m_pStatistics) m_pStatistics = new CStatisticsWindow(this);
    m_pStatistics->show();
    m_pStatistics->raise();
    m_pStatistics->Refresh();
}

void CComponentTestsPage::ShowErrorReport() {
    // Without detail there is nothing to report, so the call does nothing. As the detail is
    // emptied at each start, a run without errors opens no report even when kTestEnded asks for
    // one.
    if (m_Detail.empty() || m_Detail == "There is no detail for this status.") return;
    CErrorReport report(m_StatusText, m_Detail, this);
    report.exec();
}

void CComponentTestsPage::OnError(const CTestMessage& message) {
    m_Timer.Stop();
    CComponentTest* test = ActiveTest();
    const unsigned id = HighWord(message.m_wParam);
    std::string english;
    std::string shown;
    // Two versions of the text are fetched: the English one goes into the log, the other onto the
    // status line. Strings handed out by the test must be given back through ReleaseString, so
    // each is copied first.
    if (test) {
        char* e = test->GetStringEnglish(id);
        english = e ? e : "";
        CComponentTest::ReleaseString(e);
        char* s = test->GetString(id, TRUE);
        shown = s ? s : "";
        CComponentTest::ReleaseString(s);
    } else {
        english = shown = PageString(id);
    }
    // The flag and the stack are read before anything below changes them, because the lines to log
    // depend on whether the dump is still armed.
    const bool armed = m_State.DumpArmed();
    const std::string stack = StackText();
    for (const std::string& line :
         RigbenchHost::ErrorDumpLines(armed, TitleOf(test), english, message.Text(), stack))
        Log(0, "", line);
    SetStatus(RigbenchHost::StatusText(shown, message.Text()), true, true);
    // Keeps the detail of the first error. Once it is taken the dump is disarmed, so later errors
    // still change the status line but not the detail, until a new start or kRearmErrorDump arms
    // it again.
    if (m_State.TakesDetail()) {
        m_Detail = stack;
        m_State.DisarmDump();
    }
    m_LastResult = 20;
    m_Timer.SetResult(20);
}

void CComponentTestsPage::OnTestMessage(const CTestMessage& message) {
    CComponentTest* test = ActiveTest();
    const unsigned high = HighWord(message.m_wParam);
    // Builds the text only when called, which the status and alert cases do. The other cases use
    // the high word for something else, such as a progress value, and must not look it up as a
    // string.
    auto text = [&] {
        std::string string;
        if (test) {
            char* s = test->GetString(high, TRUE);
            string = s ? s : "";
            CComponentTest::ReleaseString(s);
        } else {
            string = PageString(high);
        }
        return RigbenchHost::StatusText(string, message.Text());
    };
    switch (message.m_Code) {
    case kTestEnded: {
        // A run can end in two messages, one for the test and one for its timer. The state answers
        // for each whether the controls may be enabled now, so neither case should enable them
        // without asking it.
        const bool enable = m_State.TestEnded();
        if (enable) EnableControls(true);
        std::unique_ptr<CKxPrefs> prefs(m_pDlg->App().GetPreferences());
        // The report opens by itself only when the run was not cancelled and the preference, which
        // defaults to 1, allows it. It is modal and comes after the controls are enabled.
        if (!m_State.CancelRequested() && prefs && prefs->LoadUsrParam("AlwaysShowError", 1, 0))
            ShowErrorReport();
        break;
    }
    case kTestCompleted:
        m_Timer.Stop();
        Log(0, "", "Test completed OK: " + TitleOf(test));
        // A high word of 0 leaves the current status standing, so a test can finish without losing
        // its own last text. The result is 0 either way.
        if (high) SetStatus(PageString(106), false, false);
        m_LastResult = 0;
        m_Timer.SetResult(0);
        break;
    case kTestCancelled:
        m_Timer.Stop();
        // Mend: the canceller posts after the test thread has ended, so the
        // ended message may come first and clear the running flag; without
        // the cancel request's flag this message was ignored and the status
        // stayed "Cancelling Test, please wait..." after the test had gone.
        if (!m_State.TestRunning() && !m_State.CancelRequested()) break;
        Log(0, "", "Test cancelled: " + TitleOf(test));
        SetStatus(PageString(105), false, false);
        m_LastResult = 2050;
        m_Timer.SetResult(2050);
        break;
    case kStatus:
        if (!test) {
            char hex[64];
            std::snprintf(hex, sizeof hex, "%X", high);
            char idd[32];
            std::snprintf(idd, sizeof idd, "%X", LowWord(message.m_wParam));
            Log(0, " WARNING: ",
                std::string(kPageWhere) +
                    "OnUpdateStatus(): Ignoring request to output message "
                    "ID: 0x" +
                    hex + "from IDD: 0x" + idd +
                    " because could not find active test (pTest==NULL)");
            break;
        }
        SetStatus(text(), false, false);
        break;
    case kError:
        OnError(message);
        break;
    case kProgress:
        // A value of 0 also restores the 0 to 100 range. QProgressBar ignores values outside its
        // range, so 140 would leave the bar where it was.
        if (high == 0) m_pProgress->setRange(0, 100);
        m_pProgress->setValue(static_cast<int>(high));
        break;
    case kStartRequest:
        // Exactly 1 asks for a poke; other values mean a normal start. The request passes the same
        // checks and warnings as the page's own buttons.
        OnPressStartTest(message.m_wParam == 1 ? 1 : 0);
        break;
    case kClearStatus:
        SetStatus("", false, false);
        break;
    case kAlert:
        SetStatus(text(), false, true);
        break;
    case kRearmErrorDump:
        m_State.RearmDump();
        break;
    case kPass:
        m_Timer.OnPass(HighWord(message.m_wParam), LowWord(message.m_wParam));
        break;
    case kTimerEnded:
        if (m_State.TimerEnded()) EnableControls(true);
        RefreshTimer();
        break;
    default:
        break;
    }
}

// --- statistics window ----------------------------------------------------------------

CStatisticsWindow::CStatisticsWindow(CComponentTestsPage* page)
    : QDialog(page, Qt::Window), m_pPage(page) {
    setModal(false);
    auto* grid = new QGridLayout(this);
    const char* labels[] = {"Start Time:", "End Time:", "Elapsed:", "Pass:", "Avg. Time:"};
    for (int i = 0; i < 5; ++i) {
        auto* label = new QLabel(labels[i], this);
        m_Fields[i] = new QLabel(this);
        // Names the value labels field1027 to field1031 in row order, so they can be found by
        // object name.
        m_Fields[i]->setObjectName(QString("field%1").arg(1027 + i));
        grid->addWidget(label, i, 0);
        grid->addWidget(m_Fields[i], i, 1);
        // These two captions are kept because Refresh hides them together with their values when a
        // run has no pass or average to show.
        if (i == 3) m_pPassLabel = label;
        if (i == 4) m_pAvgLabel = label;
    }
    m_pPicture = new QLabel(this);
    m_pPicture->setMinimumSize(96, 48);
    m_pPicture->setAlignment(Qt::AlignCenter);
    m_pStatusText = new QLabel(this);
    m_pStatusText->setObjectName("statusText");
    QFont big = m_pStatusText->font();
    big.setPointSize(big.pointSize() * 2);
    big.setBold(true);
    m_pStatusText->setFont(big);
    grid->addWidget(m_pPicture, 0, 2, 3, 1);
    grid->addWidget(m_pStatusText, 3, 2, 2, 1);
    m_pCancel = new QPushButton("Cancel Test", this);
    grid->addWidget(m_pCancel, 5, 2);
    connect(m_pCancel, &QPushButton::clicked, this, [this] {
        // The state is read at the moment of the click, not at the last refresh. If the test ended
        // in between, the button closes the window instead of asking for a cancel.
        const RigbenchHost::TimerSnapshot s = m_pPage->Timer().Snapshot();
        // While the test runs, the timer's end callback with cancel set: the
        // page cancels its active test only when that is the timed test.
        if (!s.running)
            close();
        else
            m_pPage->OnTimerEnd(s.name, 1);
    });
    // Fills the fields at once, so the window is not blank before the first timer tick.
    Refresh();
}

void CStatisticsWindow::Refresh() {
    // All texts come from this one snapshot, so the times, the pass and the status cannot
    // contradict each other while the timer runs on.
    const RigbenchHost::TimerSnapshot s = m_pPage->Timer().Snapshot();
    const RigbenchHost::StatisticsTexts t = RigbenchHost::MakeStatisticsTexts(s);
    setWindowTitle(QString("Statistics for %1").arg(QString::fromStdString(s.name)));
    m_Fields[0]->setText(QString::fromStdString(t.startTime));
    m_Fields[1]->setText(QString::fromStdString(t.endTime));
    m_Fields[2]->setText(QString::fromStdString(t.elapsed));
    m_Fields[3]->setText(QString::fromStdString(t.pass));
    m_Fields[4]->setText(QString::fromStdString(t.average));
    m_pPassLabel->setVisible(t.showPass);
    m_Fields[3]->setVisible(t.showPass);
    m_pAvgLabel->setVisible(t.showAverage);
    m_Fields[4]->setVisible(t.showAverage);
    m_pStatusText->setText(QString::fromStdString(t.status));
    // The pictures, by bitmap id: 132 fail (and cancelled), 133 pass, 134
    // busy, 135 unknown.
    const char* colour = t.picture == 132   ? "#c02020"
                         : t.picture == 133 ? "#20a020"
                         : t.picture == 134 ? "#2060c0"
                                            : "#808080";
    // No bitmap is loaded: the id picks the colour for the status text and the picture's
    // background, and it is kept so that PictureId() can report it. Ids other than 132, 133 and
    // 134 give grey.
    m_PictureId = t.picture;
    m_pStatusText->setStyleSheet(QString("color: %1;").arg(colour));
    m_pPicture->setStyleSheet(QString("background: %1; border-radius: 24px;").arg(colour));
    m_pCancel->setText(QString::fromStdString(t.cancelButton));
}
