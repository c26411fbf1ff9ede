/*
 * Runs read and write tests on disk drives and shows the results as a tree that can be printed,
 * mailed or saved. The main page holds the profiler and the tree, while the settings page edits a
 * copy of one drive's record and writes it back on Set. Opcode 1 profiles the drives into the
 * tree; opcodes 2 to 4 hand saving, mailing and printing over to the window thread. The tree's
 * menu leaves its drive in m_pSelected, where a single-drive run picks it up. The output buttons
 * stay disabled until a profiling run has set m_bResults.
 */
#include "DiskPage.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QVBoxLayout>
#include <QFileDialog>
#include <cstdio>
#include <mutex>

#include "KxAppUtils.h"
#include "KxBrowse.h"
#include "KxErrorC.h"
#include "KxPrefs.h"
#include "platform/atomic_file.h"
#include "platform/notify.h"
#include "reportkit/ReportOutput.h"
#include "reportkit/ReportText.h"
#include "reportkit/ReportTreeView.h"
#include "reportkit/WindowCall.h"

namespace diskpage {

using KxErrors::KxErrorT;
using reportkit::CReportItem;

namespace {

// Guards both choosers below. Users copy the chooser out under the lock and call it after release,
// so an open chooser does not block the setters and may even call them.
std::mutex g_ChooserLock;
CdiskpagePage::PrinterChooserT g_PrinterChooser;
CdiskpagePage::SaveChooserT g_SaveChooser;

// The tree's images: a drive, an open and a closed group, a value.
std::vector<QIcon> TreeImages() {
    // An icon's place in the vector is its image number, so the kImage constants have to stay
    // within 0 to 3 and agree with the loop index.
    std::vector<QIcon> icons;
    for (int i = 0; i < 4; ++i) {
        QPixmap pixmap(17, 16);
        pixmap.fill(Qt::white);
        QPainter p(&pixmap);
        switch (i) {
        case kImageDrive:
            p.setBrush(QColor(160, 160, 160));
            p.drawRect(1, 4, 14, 8);
            p.setBrush(QColor(0, 160, 0));
            p.drawRect(11, 9, 2, 1);
            break;
        case kImageGroupSelected:
        case kImageGroup:
            p.setBrush(i == kImageGroup ? QColor(230, 200, 90) : QColor(250, 225, 120));
            p.drawRect(1, 4, 14, 10);
            p.drawRect(1, 2, 6, 2);
            break;
        case kImageValue:
            p.setBrush(QColor(40, 90, 200));
            p.drawEllipse(5, 5, 6, 6);
            break;
        }
        // The painter lets go of the pixmap before the icon takes its copy.
        p.end();
        icons.emplace_back(pixmap);
    }
    return icons;
}

constexpr const char* kWhereRun = "CdiskpagePage::RunTest(): ";
// Result of an output run whose call to the window thread was given up, so that it does not pass
// for a success.
constexpr KxErrors::KxErrorT kCancelled = KxErrors::KxErrorT(2050);

} // namespace

// ===========================================================================
// CProfileTest

CProfileTest::CProfileTest(QWidget* parent)
    : CComponentTest(kDlgSettings, "diskpageSettings", parent, true, 0xFFFFFFFFul) {
    SetCaption("Test Settings");
    SetString(kStrChooseFile, "Choose a file from the current disk.");
    auto* layout = new QVBoxLayout(this);

    auto* mode = new QGroupBox("Test Mode:", this);
    auto* modeRow = new QHBoxLayout(mode);
    m_pFile = new QRadioButton("File", mode);
    m_pDisk = new QRadioButton("Disk", mode);
    // In an auto-exclusive group Qt refuses to uncheck the checked button. The handlers set both
    // buttons themselves, so the exclusion is turned off and OnFile() and OnDisk() keep the pair
    // opposite.
    m_pFile->setAutoExclusive(false);
    m_pDisk->setAutoExclusive(false);
    modeRow->addWidget(m_pFile);
    modeRow->addWidget(m_pDisk);
    layout->addWidget(mode);

    auto* type = new QGroupBox("Test Type:", this);
    auto* typeRow = new QHBoxLayout(type);
    m_pRead = new QCheckBox("Read", type);
    m_pWrite = new QCheckBox("Write", type);
    typeRow->addWidget(m_pRead);
    typeRow->addWidget(m_pWrite);
    layout->addWidget(type);

    auto* nameRow = new QHBoxLayout();
    nameRow->addWidget(new QLabel("File Name:", this));
    m_pName = new QLabel(this);
    m_pName->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_pName->setMinimumWidth(200);
    nameRow->addWidget(m_pName, 1);
    m_pBrowse = new QPushButton("Browse ...", this);
    nameRow->addWidget(m_pBrowse);
    layout->addLayout(nameRow);

    auto* limitRow = new QHBoxLayout();
    limitRow->addWidget(new QLabel("Test size limit (in bytes):", this));
    m_pLimit = new QLineEdit(this);
    limitRow->addWidget(m_pLimit, 1);
    m_pLimitTest = new QCheckBox("Limit Test", this);
    limitRow->addWidget(m_pLimitTest);
    layout->addLayout(limitRow);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* set = new QPushButton("Set", this);
    auto* cancel = new QPushButton("Cancel", this);
    buttons->addWidget(set);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    layout->addStretch(1);

    // The ids must be attached before OnInitDialog() runs, because the limit edit is subclassed
    // there through kIdLimit.
    SetDlgItem(m_pFile, kIdFile);
    SetDlgItem(m_pDisk, kIdDisk);
    SetDlgItem(m_pRead, kIdRead);
    SetDlgItem(m_pWrite, kIdWrite);
    SetDlgItem(m_pName, kIdFileName);
    SetDlgItem(m_pBrowse, kIdBrowse);
    SetDlgItem(m_pLimit, kIdLimit);
    SetDlgItem(m_pLimitTest, kIdLimitTest);
    SetDlgItem(set, kIdSet);
    SetDlgItem(cancel, kIdCancel);

    // The handlers hang on clicked, which setChecked() does not emit. They can therefore set the
    // buttons from code without calling each other again.
    connect(m_pFile, &QRadioButton::clicked, this, [this] { OnFile(); });
    connect(m_pDisk, &QRadioButton::clicked, this, [this] { OnDisk(); });
    connect(m_pRead, &QCheckBox::clicked, this, [this] { OnRead(); });
    connect(m_pWrite, &QCheckBox::clicked, this, [this] { OnWrite(); });
    connect(m_pBrowse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_pLimitTest, &QCheckBox::clicked, this, [this] { OnLimitTest(); });
    connect(set, &QPushButton::clicked, this, [this] { OnSet(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

CProfileTest::~CProfileTest() {
    (void)StopTest();
}

BOOL CProfileTest::OnInitDialog() {
    CComponentTest::OnInitDialog();
    // The check keeps a second initialisation from subclassing the same edit twice.
    if (!m_Limit.IsSubclassed()) (void)m_Limit.SubclassDlgItem(kIdLimit, this);
    ShowName();
    return TRUE;
}

void CProfileTest::EnableButtons(int enable) {
    setEnabled(enable != 0);
}

// The label is more than display: OnDisk() and ReadControls() read the file test's name back from
// it. It has to be refreshed whenever TestFile or the name changes.
void CProfileTest::ShowName() {
    m_pName->setText(
        QString::fromStdString(m_Working.TestFile ? m_Working.FileName : m_Working.diskTestFile));
}

// Loads a copy of the drive's record, so edits stay on this card until OnSet() writes them back. A
// slot outside 0 to the drive count minus 1, or a missing profiler, leaves m_Current at -1 with a
// default record, and Set then stores nothing.
void CProfileTest::LoadRecord(int slot) {
    if (m_pProfiler && slot >= 0 && slot < m_pProfiler->GetDriveCount()) {
        m_Current = slot;
        m_Working = m_pProfiler->Record(slot);
    } else {
        m_Current = -1;
        m_Working = DriveTestRecord();
    }
    const DriveTestRecord& r = m_Working;
    m_pFile->setChecked(r.TestFile);
    m_pDisk->setChecked(!r.TestFile);
    m_pRead->setChecked(r.TestRead);
    m_pWrite->setChecked(r.TestWrite);
    m_pLimitTest->setChecked(r.DoLimitSize);
    ShowName();
    m_Limit.SetValue(static_cast<UINT>(r.LimitSize));
    // Writing is offered for a disk test only and browsing for a file test only, the same rule
    // that OnFile() and OnDisk() apply on a switch.
    m_pWrite->setEnabled(!r.TestFile);
    m_pBrowse->setEnabled(r.TestFile);
    m_pLimit->setEnabled(r.DoLimitSize);
}

// A file test reads and never writes, so the chosen file is not overwritten. Both boxes are forced
// to that state and locked, which leaves the operator no way to set another combination.
void CProfileTest::OnFile() {
    m_Working.TestFile = true;
    m_Working.TestRead = true;
    m_Working.TestWrite = false;
    m_pFile->setChecked(true);
    m_pDisk->setChecked(false);
    m_pRead->setChecked(true);
    m_pRead->setEnabled(false);
    m_pWrite->setChecked(false);
    m_pWrite->setEnabled(false);
    m_pBrowse->setEnabled(true);
    ShowName();
}

void CProfileTest::OnDisk() {
    // Keeps the file test's name when Disk is pressed again in disk mode:
    // the display then shows the scratch file's name, and taking it would
    // lose the operator's file name. The shown name is the file test's only
    // while the file mode is on.
    if (m_Working.TestFile) m_Working.FileName = m_pName->text().toStdString();
    // Cleared only after the name was taken above, since that step depends on the old mode.
    m_Working.TestFile = false;
    // In a disk test, Read is allowed only together with Write. Coming from file mode, with Read
    // on and Write off, this turns Read off; with both on in disk mode it leaves them on.
    m_Working.TestRead = m_Working.TestRead && m_Working.TestWrite;
    m_pDisk->setChecked(true);
    m_pFile->setChecked(false);
    m_pWrite->setChecked(m_Working.TestWrite);
    m_pWrite->setEnabled(true);
    m_pRead->setChecked(m_Working.TestRead);
    m_pRead->setEnabled(m_Working.TestWrite);
    m_pBrowse->setEnabled(false);
    ShowName();
}

// The record leads and the box follows: the flag is flipped, then pushed into the box. The two
// stay in step because the other handlers also set record and box together.
void CProfileTest::OnRead() {
    m_Working.TestRead = !m_Working.TestRead;
    m_pRead->setChecked(m_Working.TestRead);
}

// Turning Write off takes Read with it and locks the Read box. Turning Write on only unlocks Read
// and does not tick it again.
void CProfileTest::OnWrite() {
    m_Working.TestWrite = !m_Working.TestWrite;
    m_pWrite->setChecked(m_Working.TestWrite);
    if (m_Working.TestWrite) {
        m_pRead->setEnabled(true);
    } else {
        m_Working.TestRead = false;
        m_pRead->setChecked(false);
        m_pRead->setEnabled(false);
    }
}

void CProfileTest::OnBrowse() {
    char* title = GetString(kStrChooseFile);
    // One string serves both ways: it goes in holding the prompt and comes back holding the chosen
    // file. If browsing does not succeed, the record keeps its earlier name.
    KxCString result(title);
    ReleaseString(title);
    KxBrowseC browser;
    if (browser.BrowseForFile(this, result, 4, KxCString(m_Working.root.c_str()), -1) ==
        KxErrors::e_NoError) {
        m_Working.FileName = static_cast<const char*>(result);
        ShowName();
    }
}

void CProfileTest::OnLimitTest() {
    m_Working.DoLimitSize = !m_Working.DoLimitSize;
    m_pLimitTest->setChecked(m_Working.DoLimitSize);
    m_pLimit->setEnabled(m_Working.DoLimitSize);
}

// Takes the state from the controls afresh and applies the mode rules once more, so the stored
// record obeys them whatever the boxes show. A disk test with Read ticked and Write clear ends
// with both off.
void CProfileTest::ReadControls() {
    DriveTestRecord& r = m_Working;
    r.TestFile = m_pFile->isChecked();
    if (r.TestFile) {
        r.TestRead = true;
        r.TestWrite = false;
    } else {
        r.TestWrite = m_pWrite->isChecked();
        r.TestRead = m_pRead->isChecked() && r.TestWrite;
    }
    r.DoLimitSize = m_pLimitTest->isChecked();
    if (r.TestFile) r.FileName = m_pName->text().toStdString();
    // The edit commits its text (mended and clamped) and gives its value.
    r.LimitSize = m_Limit.GetValue(static_cast<UINT*>(nullptr));
}

void CProfileTest::OnSet() {
    // Mend: with no drive current (a settings card opened on its own) there
    // is no slot to write; Set then only closes the card.
    if (m_pProfiler && m_Current >= 0 && m_Current < m_pProfiler->GetDriveCount()) {
        ReadControls();
        // This is a reference into the profiler, so the copy changes the record the next run will
        // use. SaveSettings() comes after it, because it is handed that updated record.
        DriveTestRecord& slot = m_pProfiler->Record(m_Current);
        slot.CopySettingsFrom(m_Working);
        m_pProfiler->SaveSettings(slot);
    }
    OnCancel();
}

// Set and Cancel both leave through here. With m_Current back at -1, a further Set stores nothing
// until LoadRecord() picks a drive again, and that call also replaces any abandoned edits.
void CProfileTest::OnCancel() {
    if (m_pMainPage && GetSheet()) GetSheet()->SetSelection(m_pMainPage->GetTitle());
    m_Current = -1;
}

// ===========================================================================
// CdiskpagePage

CdiskpagePage::CdiskpagePage(QWidget* parent)
    : CCardPairPage(kDlgMain, "Disk Profile", parent, true, 0xFFFFFFFFul) {
    static const struct {
        UINT id;
        const char* text;
    } kStrings[] = {
        {kStrChooseFile, "Choose a file from the current disk."},
        {kStrReading, "Reading..."},
        {kStrWriting, "Writing..."},
        {kStrNoRecipients, "No recipients defined. Please set them up on the Preferences Panel."},
        {kStrReportTitle, "Disk Profile Report"},
        {kStrMailFailed, "Failed to send mail."},
        {kStrClearStatus, "  "},
        {kStrSaveFilter, "Text Files (*.txt)||"},
        {kStrOpenFailed, "Failed to open file: %s"},
        {kStrFor, " for "},
        {kStrUnknownMachine, "Unknown Engine, Unknown system"},
        {kStrOn, " on "},
        {kStrTreeTip, "To configure test settings click right mouse over appropriate disk drive."},
        {kStrFileSizeUnknown, "Failed to determine file size - use test limit size"},
    };
    // The strings go in first, since Str() looks them up by id for the titles, boxes and tooltip.
    // The text of kStrOpenFailed is used as a printf format by DoSave() and must keep exactly one
    // %s.
    for (const auto& s : kStrings)
        SetString(s.id, s.text);

    // Both pages work on the one profiler: this page runs it, and the settings page edits its
    // records through the pointer given here.
    m_pSettings = new CProfileTest(parent);
    m_pSettings->SetMainPage(this);
    m_pSettings->SetProfiler(&m_Profiler);
    SetSecondPage(m_pSettings);

    auto* layout = new QVBoxLayout(this);
    m_pView = new reportkit::CReportTreeView(this);
    // Without this policy the view would not emit the signal that opens ShowContextMenu().
    m_pView->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_pView, 1);
    auto* buttons = new QHBoxLayout();
    m_pPrint = new QPushButton("Print", this);
    m_pMail = new QPushButton("Mail", this);
    m_pSave = new QPushButton("Save", this);
    buttons->addStretch(1);
    buttons->addWidget(m_pPrint);
    buttons->addWidget(m_pMail);
    buttons->addWidget(m_pSave);
    layout->addLayout(buttons);
    SetDlgItem(m_pView, kIdTree);
    SetDlgItem(m_pPrint, kIdPrint);
    SetDlgItem(m_pMail, kIdMail);
    SetDlgItem(m_pSave, kIdSave);
    connect(m_pPrint, &QPushButton::clicked, this, [this] { (void)PrintReport(); });
    connect(m_pMail, &QPushButton::clicked, this, [this] { (void)MailReport(); });
    connect(m_pSave, &QPushButton::clicked, this, [this] { (void)DoSave(); });
    connect(m_pView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { ShowContextMenu(p); });
    // There is nothing to output yet; EnableButtons() turns these on once m_bResults is set.
    m_pPrint->setEnabled(false);
    m_pMail->setEnabled(false);
    m_pSave->setEnabled(false);
}

CdiskpagePage::~CdiskpagePage() {
    (void)StopTest();
    // Members are destroyed before the base deletes the child widgets, so the view would outlive
    // the tree it shows. It is detached here, after the test has been stopped.
    if (m_pView) m_pView->SetModel(nullptr);
    // The settings page goes with the base; it must not reach the profiler.
    if (m_pSettings) m_pSettings->SetProfiler(nullptr);
}

// Copies the text and releases the buffer at once, so callers own a plain string. A null from
// GetString() becomes an empty string.
std::string CdiskpagePage::Str(UINT id) {
    char* text = GetString(id);
    std::string s = text ? text : "";
    ReleaseString(text);
    return s;
}

BOOL CdiskpagePage::OnInitDialog() {
    CComponentTest::OnInitDialog();
    m_pView->SetImages(TreeImages());
    m_pView->SetModel(&m_Tree);
    // The preferences are in place before the drives are filled in. They come from the settings
    // page, or from this page when there is none.
    m_Profiler.SetPrefs(m_pSettings ? m_pSettings->GetPrefs() : GetPrefs());
    m_Profiler.FillDrives(m_Tree);
    m_pView->Refresh();
    m_pView->setToolTip(QString::fromStdString(Str(kStrTreeTip)));
    EnableButtons(TRUE);
    return TRUE;
}

// Output needs both results and an enabled page: before the first run, enable 1 opens the tree but
// leaves Print, Mail and Save off. Enable 0 also locks the tree, and with it the menu that changes
// m_pSelected.
void CdiskpagePage::EnableButtons(int enable) {
    m_bEnabled = enable;
    const bool outputs = m_bResults && enable;
    m_pPrint->setEnabled(outputs);
    m_pMail->setEnabled(outputs);
    m_pSave->setEnabled(outputs);
    m_pView->setEnabled(enable != 0);
}

// --- the run ---------------------------------------------------------------------

KxErrorT CdiskpagePage::DoRunTest() {
    KxErrorT result = KxErrors::e_NoError;
    // Read once, so the whole run acts on one opcode even if the member changes meanwhile.
    const int opcode = m_Opcode.load();
    switch (opcode) {
    case 1:
        result = ProfileDrives();
        break;
    // An output the test's end kept from being made is not a success.
    case 2:
        if (!OnWindowThread([&] { result = DoSave(); })) result = kCancelled;
        break;
    case 3:
        if (!OnWindowThread([&] { result = MailReport(); })) result = kCancelled;
        break;
    case 4:
        if (!OnWindowThread([&] { result = PrintReport(); })) result = kCancelled;
        break;
    default: {
        const std::string text = std::string("Invalid test opcode!!!!: ") +
                                 KxErrToStr(KxErrors::e_BadCommandLineArguments) + ": " +
                                 std::to_string(opcode);
        LogLine(1, " ERROR: ", kWhereRun, text.c_str());
        KxErrorC::Stack(kWhereRun, KxErrors::e_BadCommandLineArguments, "Invalid test opcode!!!!");
        result = KxErrors::e_BadCommandLineArguments;
        break;
    }
    }
    // Falls back to profiling, so an output opcode serves for one run only and has to be set again
    // for the next.
    m_Opcode = 1;
    if (result != KxErrors::e_NoError) KxErrorC::Stack(kWhereRun, result, "");
    return result;
}

KxErrorT CdiskpagePage::ProfileDrives() {
    // The root item and its siblings are the drives. A single run takes just the item the menu
    // selected, while a full run walks the siblings from the first.
    const bool single = m_bSingleDrive.load();
    CReportItem* item = single ? m_pSelected : m_Tree.GetRootItem();
    // Below the top level an item stands for a group or value, and its data is not a drive index
    // to hand to the profiler.
    if (single && item && item->GetParent()) item = nullptr; // a drive item only
    if (!StopRequested()) {
        while (item) {
            // Old results go before the new ones are added, so a repeated run does not list a
            // drive twice. A run stopped before it begins skips this and keeps the earlier
            // results.
            m_Tree.DeleteChildren(item);
            (void)m_Profiler.ProfileDrive(static_cast<int>(item->GetData()), *this);
            // After a stop, the drives not yet reached keep the children they had.
            if (single || StopRequested()) break;
            item = item->GetNextSibling();
        }
    }
    // The selection serves for one run; without this reset the next plain start would again be
    // taken as a single-drive run.
    m_bSingleDrive = false;
    m_pSelected = nullptr;
    // Set after a stopped run too, so a partial report can still be printed, mailed or saved.
    m_bResults = true;
    return KxErrors::e_NoError;
}

void CdiskpagePage::Status(unsigned id, const char* text) {
    CComponentTest::Status(id, text);
}

void CdiskpagePage::Progress(int percent) {
    CComponentTest::Progress(percent);
}

bool CdiskpagePage::StopRequested() {
    return IsEndEventSignalled();
}

void CdiskpagePage::MessageBox(unsigned id) {
    // A box is a window: it opens on the window thread, also when the run asks.
    const std::string text = Str(id);
    // The result is not checked: if the call is given up, the box is not shown and the run goes
    // on.
    OnWindowThread([&] {
        plat::message_box(text, reportkit::GetProductName(), plat::kMbOk | plat::kMbIconWarning);
    });
}

void CdiskpagePage::Log(const char* kind, const char* where, const std::string& text) {
    LogLine(1, kind, where, text.c_str());
}

// Returns false when the call was given up. DoRunTest() turns that into kCancelled.
bool CdiskpagePage::OnWindowThread(const std::function<void()>& fn) {
    // A call not begun a while after the test's end is given up: a blocking
    // call would hang both threads when the window thread waits for the
    // test thread (the page deleted or its test stopped during a run).
    return reportkit::CallOnWindowThread(this, fn, [this] { return IsEndEventSignalled(); });
}

// --- titles ----------------------------------------------------------------------

std::string CdiskpagePage::LongTitle() {
    // The stored words " for " and " on " carry their own spaces and more are added here, giving
    // "Disk Profile Report  for  E  on  S" with double spaces. SelectionTitle() adds none and has
    // single ones.
    std::string engine, system;
    const bool named = reportkit::GetMachineNames(engine, system);
    return Str(kStrReportTitle) + " " + Str(kStrFor) + " " +
           (named ? engine + " " + Str(kStrOn) + " " + system : Str(kStrUnknownMachine));
}

// Same wording as LongTitle(), except that an unnamed machine becomes plain "Unknown".
std::string CdiskpagePage::PrintTitle() {
    std::string engine, system;
    const bool named = reportkit::GetMachineNames(engine, system);
    return Str(kStrReportTitle) + " " + Str(kStrFor) + " " +
           (named ? engine + " " + Str(kStrOn) + " " + system : std::string("Unknown"));
}

std::string CdiskpagePage::SelectionTitle() {
    std::string engine, system;
    const bool named = reportkit::GetMachineNames(engine, system);
    return Str(kStrReportTitle) + Str(kStrFor) +
           (named ? engine + Str(kStrOn) + system : Str(kStrUnknownMachine));
}

// Names only the system and begins with the space of the stored word, for instance " for S".
std::string CdiskpagePage::SelectionPrintTitle() {
    std::string engine, system;
    const bool named = reportkit::GetMachineNames(engine, system);
    return Str(kStrFor) + (named ? system : std::string("Unknown"));
}

// --- outputs ---------------------------------------------------------------------

void CdiskpagePage::SetPrinterChooser(PrinterChooserT chooser) {
    // Passing an empty chooser brings the normal print dialog back.
    std::lock_guard<std::mutex> lock(g_ChooserLock);
    g_PrinterChooser = std::move(chooser);
}

void CdiskpagePage::SetSaveChooser(SaveChooserT chooser) {
    std::lock_guard<std::mutex> lock(g_ChooserLock);
    g_SaveChooser = std::move(chooser);
}

bool CdiskpagePage::ChoosePrinter(QPrinter& printer) {
    PrinterChooserT chooser;
    {
        std::lock_guard<std::mutex> lock(g_ChooserLock);
        chooser = g_PrinterChooser;
    }
    // The lock is already released here, so the chooser can take as long as it likes. False means
    // the operator cancelled.
    if (chooser) return chooser(printer);
    QPrintDialog dialog(&printer, this);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
    return dialog.exec() == QDialog::Accepted;
}

KxErrorT CdiskpagePage::PrintReport() {
    QPrinter printer(QPrinter::HighResolution);
    // A cancelled dialog counts as a normal end, so a run with opcode 4 does not report it as an
    // error.
    if (!ChoosePrinter(printer)) return KxErrors::e_NoError;
    (void)reportkit::PrintText(printer, reportkit::TreeText(m_Tree), PrintTitle());
    return KxErrors::e_NoError;
}

// The texts for missing recipients and for failed mail are handed to MailText(), and its result is
// not passed on. The wait cursor lasts until the method returns.
KxErrorT CdiskpagePage::MailReport() {
    reportkit::CWaitCursor wait;
    const std::string title = LongTitle();
    (void)reportkit::MailText(reportkit::TreeText(m_Tree), title, title,
                              {Str(kStrNoRecipients), Str(kStrMailFailed), std::string()});
    return KxErrors::e_NoError;
}

// Builds a time-stamped name in the application data folder, starting from "E_" plus the product
// name and " Disk Profile" for an engine E. With no host or no folder it gives an empty string,
// and DoSave() then opens its dialog without a suggested file.
std::string CdiskpagePage::ProposedSavePath() {
    CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
    KxCString folder;
    if (!host || host->GetApplicationDataPath(folder) != KxErrors::e_NoError) {
        LogLine(1, " WARNING: ", "CdiskpagePage::DoSave(): ",
                "GetApplicationDataPath() Failed - defaulting to no initial path");
        return std::string();
    }
    std::string engine, system;
    const bool named = reportkit::GetMachineNames(engine, system);
    const std::string name = (named ? engine : Str(kStrUnknownMachine)) + "_" +
                             reportkit::GetProductName() + " Disk Profile";
    KxCString stampedName(name.c_str());
    KxCString out;
    CKxAppUtils::MakeTimeStampedPath(out, nullptr, &folder, &stampedName, nullptr);
    return static_cast<const char*>(out);
}

// Writes the title, an empty line and the tree's text. The replacing call returns 0 on success,
// and the caller tells the operator about a failure.
bool CdiskpagePage::SaveReport(const std::string& path) {
    const std::string text = LongTitle() + "\n\n" + reportkit::TreeText(m_Tree);
    return plat::replace_file_contents(path, text) == 0;
}

KxErrorT CdiskpagePage::DoSave() {
    reportkit::CWaitCursor wait;
    const std::string proposed = ProposedSavePath();
    SaveChooserT chooser;
    {
        std::lock_guard<std::mutex> lock(g_ChooserLock);
        chooser = g_SaveChooser;
    }
    std::string path;
    if (chooser) {
        path = chooser(proposed);
    } else {
        QFileDialog dialog(this);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix("txt");
        dialog.setNameFilter("Text Files (*.txt)");
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
        if (!proposed.empty()) dialog.selectFile(QString::fromStdString(proposed));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            path = dialog.selectedFiles().front().toStdString();
    }
    // An empty path means the chooser or dialog was cancelled; nothing is written and no box
    // appears.
    if (path.empty()) return KxErrors::e_NoError;
    if (!SaveReport(path)) {
        const std::string format = Str(kStrOpenFailed);
        // Room for the format, the path and the closing zero. With the 23-character format and a
        // 10-character path the buffer is 49 bytes; 31 are written, and the resize cuts the string
        // to those 31.
        std::string text(format.size() + path.size() + 16, '\0');
        text.resize(static_cast<std::size_t>(
            std::snprintf(text.data(), text.size(), format.c_str(), path.c_str())));
        plat::message_box(text, reportkit::GetProductName(), plat::kMbOk | plat::kMbIconWarning);
    }
    return KxErrors::e_NoError;
}

// --- the tree's menu -----------------------------------------------------------------

std::vector<UINT> CdiskpagePage::MenuFor(const CReportItem* item) const {
    if (!item) return {};
    // An item without a parent is a drive, which has test settings and can be profiled. The items
    // below it offer only print and mail.
    if (!item->GetParent())
        return {kCmdSetOptions, kCmdProfile, kCmdPrintSelection, kCmdMailSelection};
    return {kCmdPrintSelection, kCmdMailSelection};
}

void CdiskpagePage::ShowContextMenu(const QPoint& viewportPoint) {
    CReportItem* item = m_pView->ModelItemAt(viewportPoint);
    if (!item) return;
    // Stored before the menu opens, because OnCommand() is given just the command id and finds its
    // item here.
    m_pSelected = item;
    static const struct {
        UINT id;
        const char* text;
    } kTexts[] = {{kCmdSetOptions, "Set Test Options"},
                  {kCmdProfile, "Profile"},
                  {kCmdPrintSelection, "Print this selection"},
                  {kCmdMailSelection, "Mail this selection"}};
    QMenu menu(this);
    // The outer loop keeps the order that MenuFor() gives, and each action carries its id as data
    // for OnCommand().
    for (UINT id : MenuFor(item))
        for (const auto& t : kTexts)
            if (t.id == id) menu.addAction(t.text)->setData(id);
    QAction* chosen = menu.exec(m_pView->viewport()->mapToGlobal(viewportPoint));
    if (chosen) OnCommand(chosen->data().toUInt());
}

void CdiskpagePage::OnCommand(UINT id) {
    // The tree may have changed since the item was picked, so the pointer is looked up in the tree
    // before use. An item that is gone counts as no selection.
    CReportItem* item = m_Tree.Contains(m_pSelected) ? m_pSelected : nullptr;
    switch (id) {
    case kCmdSetOptions:
        if (item && m_pSettings) {
            // The record is loaded before the card is shown, so the operator sees this drive's
            // settings and Set knows which slot to write.
            m_pSettings->LoadRecord(static_cast<int>(item->GetData()));
            if (m_pSettings->GetSheet())
                m_pSettings->GetSheet()->SetSelection(m_pSettings->GetTitle());
            m_pSettings->ShowName();
        }
        m_pSelected = nullptr;
        break;
    case kCmdProfile:
        if (item) {
            // The flag has to be up before the start, as the run reads it. Unlike the other
            // commands, this one leaves m_pSelected set, because ProfileDrives() needs the item
            // and clears it at its end.
            m_bSingleDrive = true;
            PressStartTest(1);
        }
        break;
    case kCmdPrintSelection: {
        // The member is cleared before the print dialog opens; the local item carries the
        // selection from here on.
        m_pSelected = nullptr;
        QPrinter printer(QPrinter::HighResolution);
        if (item && ChoosePrinter(printer))
            (void)reportkit::PrintText(printer, reportkit::ItemText(m_Tree, item),
                                       SelectionPrintTitle());
        break;
    }
    case kCmdMailSelection:
        m_pSelected = nullptr;
        if (item) {
            reportkit::CWaitCursor wait;
            const std::string title = SelectionTitle();
            (void)reportkit::MailText(reportkit::ItemText(m_Tree, item), title, title,
                                      {Str(kStrNoRecipients), Str(kStrMailFailed), std::string()});
        }
        break;
    default:
        break;
    }
}

} // namespace diskpage
