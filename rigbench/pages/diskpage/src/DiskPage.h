#pragma once
// The disk profile plug-in's two pages: CdiskpagePage, "Disk Profile" (the
// drives and their results in a tree, the run, the reports) and CProfileTest,
// "Test Settings" (one drive's test settings). The measurement itself is
// CDiskProfiler (DiskProfile.h), which the main page owns and the settings
// page edits.
//
// Threads: the run (DoRunTest) is on the main page's test thread and
// reaches the tree only through the report tree's lock; the view refreshes
// on the window thread. Buttons and menu commands run on the window thread.
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "DiskProfile.h"
#include "KxEdit.h"
#include "reportkit/CardPair.h"
#include "reportkit/ReportTree.h"
#include "rigbench/Rigbench.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPrinter;
class QPushButton;
class QRadioButton;
namespace reportkit {
class CReportTreeView;
}

namespace diskpage {

class CdiskpagePage;

// Control, menu and string ids of the pages.
enum : UINT {
    kDlgMain = 2001,
    kIdTree = 2000,
    kIdPrint = 2001,
    kIdMail = 2002,
    kIdSave = 2005,
    kCmdSetOptions = 1501,
    kCmdProfile = 1502,
    kCmdPrintSelection = 32783,
    kCmdMailSelection = 32785,

    kDlgSettings = 20011,
    kIdSet = 1013,
    kIdCancel = 1014,
    kIdFile = 1015,
    kIdFileName = 1016,
    kIdLimit = 1017,
    kIdBrowse = 1018,
    kIdRead = 1019,
    kIdDisk = 1020,
    kIdLimitTest = 1021,
    kIdWrite = 1022,

    kStrChooseFile = 1004,
    kStrNoRecipients = 1009,
    kStrReportTitle = 1010,
    kStrMailFailed = 1012,
    kStrSaveFilter = 1014,
    kStrOpenFailed = 1015,
    kStrFor = 1016,
    kStrUnknownMachine = 1017,
    kStrOn = 1018,
    kStrTreeTip = 1019,
};

// The settings page of one drive at a time.
class CProfileTest : public CComponentTest {
public:
    explicit CProfileTest(QWidget* parent);
    ~CProfileTest() override;

    void SetMainPage(CdiskpagePage* page) { m_pMainPage = page; }
    void SetProfiler(CDiskProfiler* profiler) { m_pProfiler = profiler; }

    BOOL OnInitDialog() override;
    void EnableButtons(int enable) override;

    // Makes the slot current and shows its settings.
    void LoadRecord(int slot);
    // The display shows FileName for a file test, else the scratch file.
    void ShowName();
    int GetCurrentIndex() const { return m_Current; }
    const DriveTestRecord& GetWorkingRecord() const { return m_Working; }

    // The controls' handlers.
    void OnFile();
    void OnDisk();
    void OnRead();
    void OnWrite();
    void OnBrowse();
    void OnLimitTest();
    void OnSet();
    void OnCancel();

    // The controls (for the page's tests).
    QRadioButton* FileButton() const { return m_pFile; }
    QRadioButton* DiskButton() const { return m_pDisk; }
    QCheckBox* ReadBox() const { return m_pRead; }
    QCheckBox* WriteBox() const { return m_pWrite; }
    QCheckBox* LimitBox() const { return m_pLimitTest; }
    QLineEdit* LimitEdit() const { return m_pLimit; }
    QLabel* NameDisplay() const { return m_pName; }
    QPushButton* BrowseButton() const { return m_pBrowse; }

private:
    void ReadControls();

    CdiskpagePage* m_pMainPage = nullptr;
    CDiskProfiler* m_pProfiler = nullptr;
    DriveTestRecord m_Working;
    int m_Current = -1;

    QRadioButton* m_pFile = nullptr;
    QRadioButton* m_pDisk = nullptr;
    QCheckBox* m_pRead = nullptr;
    QCheckBox* m_pWrite = nullptr;
    QCheckBox* m_pLimitTest = nullptr;
    QLineEdit* m_pLimit = nullptr;
    // The limit's unsigned edit, bound to 1017: typed text is mended and
    // clamped to 0 .. 4294967295 bytes.
    CKxEdit m_Limit{10485760u, 0x1000110u, 1u, 0u, 4294967295u};
    QLabel* m_pName = nullptr;
    QPushButton* m_pBrowse = nullptr;
};

class CdiskpagePage : public reportkit::CCardPairPage, private IProfileHostC {
public:
    explicit CdiskpagePage(QWidget* parent);
    ~CdiskpagePage() override;

    // --- the host's operations ----------------------------------------------
    BOOL OnInitDialog() override;
    BOOL OnApply() override { return TRUE; }
    void EnableButtons(int enable) override;
    KxErrors::KxErrorT DoRunTest() override;

    // --- commands -----------------------------------------------------------------
    // The menu of the item (its command ids; empty for none) and a command
    // on the selected item.
    std::vector<UINT> MenuFor(const reportkit::CReportItem* item) const;
    void SelectItem(reportkit::CReportItem* item) { m_pSelected = item; }
    reportkit::CReportItem* GetSelectedItem() const { return m_pSelected; }
    void OnCommand(UINT id);
    KxErrors::KxErrorT PrintReport();
    KxErrors::KxErrorT MailReport();
    KxErrors::KxErrorT DoSave();
    // The run's operation: 1 profile, 2 save, 3 mail, 4 print.
    void SetOpcode(int opcode) { m_Opcode = opcode; }
    int GetOpcode() const { return m_Opcode; }

    // --- titles -------------------------------------------------------------------
    std::string LongTitle();
    std::string PrintTitle();
    std::string SelectionTitle();
    std::string SelectionPrintTitle();
    // The proposed file of Save ("" when no application data folder).
    std::string ProposedSavePath();
    // Writes the report (long title, two line ends, the tree) to the file;
    // false when it cannot be opened.
    bool SaveReport(const std::string& path);

    // How a printer and a save file are chosen: the standard dialogs unless
    // a test puts its own (false / "" for cancel).
    using PrinterChooserT = std::function<bool(QPrinter&)>;
    using SaveChooserT = std::function<std::string(const std::string& proposed)>;
    static void SetPrinterChooser(PrinterChooserT chooser);
    static void SetSaveChooser(SaveChooserT chooser);

    reportkit::CReportTree& GetTree() { return m_Tree; }
    reportkit::CReportTreeView* GetTreeView() const { return m_pView; }
    CDiskProfiler& GetProfiler() { return m_Profiler; }
    CProfileTest* GetSettingsPage() const { return m_pSettings; }
    bool HasResults() const { return m_bResults; }

private:
    // IProfileHostC
    void Status(unsigned id, const char* text) override;
    void Progress(int percent) override;
    bool StopRequested() override;
    void MessageBox(unsigned id) override;
    void Log(const char* kind, const char* where, const std::string& text) override;

    KxErrors::KxErrorT ProfileDrives();
    std::string Str(UINT id);
    bool ChoosePrinter(QPrinter& printer);
    // Runs fn on the window thread (at once when called there).
    // Runs fn on the window thread (at once when already there); false when
    // the call had not begun a while after the test's end (it is then not
    // made).
    bool OnWindowThread(const std::function<void()>& fn);
    void ShowContextMenu(const QPoint& viewportPoint);

    reportkit::CReportTree m_Tree;
    CDiskProfiler m_Profiler;
    QPointer<CProfileTest> m_pSettings;
    reportkit::CReportTreeView* m_pView = nullptr;
    QPushButton* m_pPrint = nullptr;
    QPushButton* m_pMail = nullptr;
    QPushButton* m_pSave = nullptr;
    reportkit::CReportItem* m_pSelected = nullptr;
    std::atomic<bool> m_bResults{false};
    std::atomic<bool> m_bSingleDrive{false};
    std::atomic<int> m_Opcode{1};
    int m_bEnabled = 1;
};

} // namespace diskpage
