#pragma once
// The test host's windows: the application object, the main window with
// its tabs, the test pages, the parameter pages, the statistics window and
// the error report. What they decide lives in rigbenchcore
// (rigbenchcore/HostLogic.h, rigbenchcore/ElapsedTimer.h); these classes
// show it and forward the operator's input.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <atomic>
#include <cfloat>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KxLogFile.h"
#include "rigbench/Rigbench.h"
#include "rigbenchcore/ElapsedTimer.h"
#include "rigbenchcore/HostLogic.h"
#include "rigbenchcore/LibraryTables.h"
#include "rigbenchcore/TestDLLLoader.h"

namespace plat {
class Presence;
}

class CRigbenchDlg;

// The application icon: the program's own when it has one, else one drawn
// here.
QIcon RigbenchAppIcon();

// The process log: its header names the suite's version.
class CHostLogFile : public KxLogFileC {
public:
    CHostLogFile() : KxLogFileC(true) {}
    char* GetExtraHeaderInfo() override;
};

// The host application: the parameters every page reads, the log, the
// start-up steps and the main window.
class CRigbenchApp : public CRigbenchParams {
public:
    // Sets up the daily log in "Logs" of the program's folder.
    CRigbenchApp();
    // Logs the error stack when it holds errors, and the end.
    ~CRigbenchApp() override;

    // The start-up library check (tests give another).
    using LibraryCheckT = std::function<KxErrors::KxErrorT(std::string& message)>;
    void SetLibraryCheck(LibraryCheckT check) { m_LibraryCheck = std::move(check); }

    // The start-up steps up to the main window: 0 to go on (the window is
    // then made by RunMainWindow), kEndQuietly when another instance was
    // brought forward, kStartFailed when the start failed (the instance
    // could not be announced, a library check failure). A cancelled first
    // load is no end.
    static constexpr int kEndQuietly = 1;
    static constexpr int kStartFailed = 2;
    int InitInstance();
    // The whole program: the start-up steps, then the main window modally.
    // The exit status: 0 after a normal close or when another instance was
    // brought forward, 1 after a failed start.
    int Run();
    // Builds and shows the main window (non-modal when `modal` is false, for
    // tests); runs it modally otherwise.
    CRigbenchDlg* MakeMainWindow();
    int RunMainWindow();
    CRigbenchDlg* GetMainWindow() const { return m_pDlg.get(); }

    void GetPreferredLanguage(KxCString& out) override;
    // "Main Dialog" preferences of the host.
    std::unique_ptr<CKxPrefs> SectionPrefs(const char* section);

    // The process's current log file.
    static std::string LogPath();

private:
    void OnPresence(int request);
    // Withdraws the presence and runs the requests it had already handed over.
    void EndPresence();

    CHostLogFile m_LogFile;
    LibraryCheckT m_LibraryCheck;
    std::unique_ptr<plat::Presence> m_pInstance;
    // Set once the presence is being withdrawn: late requests do nothing.
    bool m_Ending = false;
    std::unique_ptr<CRigbenchDlg> m_pDlg;
};

// The first-load dialog: settings of an older installation.
class CFirstLoad : public QDialog {
public:
    CFirstLoad(CRigbenchApp& app, QWidget* parent = nullptr);
    int exec() override;
    QListWidget* List() const { return m_pList; }

private:
    void OnOK();
    CRigbenchApp& m_App;
    QListWidget* m_pList;
    bool m_bEmpty = false;
};

// Base of the host's tabs.
class CRigbenchPage : public QWidget {
public:
    CRigbenchPage(CRigbenchDlg* dlg, const char* title);
    const char* Title() const { return m_Title; }
    virtual int LoadSettings(bool defaults);
    virtual void Next() {}
    virtual void Previous() {}
    virtual void OnSetActive() {}
    // False keeps the page.
    virtual bool OnKillActive() { return true; }
    virtual bool OnApply() { return true; }

protected:
    CRigbenchDlg* m_pDlg;
    const char* m_Title;
};

class CStatisticsWindow;

// The component and system test pages.
class CComponentTestsPage : public CRigbenchPage, public CTestMessageTarget {
public:
    CComponentTestsPage(CRigbenchDlg* dlg, bool systemPage);
    ~CComponentTestsPage() override;

    void OnTestMessage(const CTestMessage& message) override;
    void OnSetActive() override;
    bool OnApply() override;
    int LoadSettings(bool defaults) override;
    void Next() override;
    void Previous() override;

    // The operator's buttons.
    void OnPressStartTest(int poke);
    void OnCancelTest();
    void OnSelect(int index);
    void OpenStatistics();
    void ShowErrorReport();
    // The timer's end: the run's timer has ended (cancel 0), or the
    // statistics window asks to cancel the test the timer times (cancel 1).
    void OnTimerEnd(const std::string& name, int cancel);

    CComponentTest* ActiveTest() const;
    CCardSheetCtrl* Selector() const { return m_pSelector; }
    QPushButton* RunButton() const { return m_pRun; }
    QPushButton* CancelButton() const { return m_pCancel; }
    QCheckBox* RepeatCheck() const { return m_pRepeat; }
    QSpinBox* RepeatCount() const { return m_pRepeatCount; }
    QRadioButton* BenchButton() const { return m_pBench; }
    QLabel* StatusLabel() const { return m_pStatus; }
    QLabel* PassLabel() const { return m_pPass; }
    QLabel* ElapsedLabel() const { return m_pElapsed; }
    QProgressBar* Progress() const { return m_pProgress; }
    const std::string& StatusDetail() const { return m_Detail; }
    const RigbenchHost::CTestPageState& State() const { return m_State; }
    RigbenchHost::CElapsedTimer& Timer() { return m_Timer; }
    CStatisticsWindow* Statistics() const { return m_pStatistics; }
    int LastResult() const { return m_LastResult; }
    bool IsSystemPage() const { return m_bSystem; }
    // Starts the canceller's thread (a std::thread by default); a starter
    // that throws stands for a canceller that cannot be created.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    void SetCancellerStarter(ThreadStarter starter) { m_StartCanceller = std::move(starter); }

private:
    void LoadTests();
    void EnableControls(bool enable);
    void EnableTestControls(CComponentTest* test, bool enable);
    void PostSelection();
    void SetStatus(const std::string& text, bool error, bool flash);
    void RefreshTimer();
    void OnError(const CTestMessage& message);
    std::string TitleOf(CComponentTest* test) const;

    bool m_bSystem;
    const char* m_Section;
    std::vector<LIBRARY_CHECK_ST> m_Table;
    std::unique_ptr<TestDLLLoader> m_pLoader;
    CCardSheet* m_pSheet;
    CCardSheetCtrl* m_pSelector;
    std::unique_ptr<CComponentTest> m_pPlaceholder;
    QPushButton *m_pRun, *m_pCancel, *m_pPoke;
    QRadioButton *m_pBench, *m_pInSitu;
    QCheckBox* m_pRepeat;
    QSpinBox* m_pRepeatCount;
    QLabel *m_pRepeatLabel, *m_pStatus, *m_pPass, *m_pElapsed;
    QProgressBar* m_pProgress;
    std::string m_Detail;
    std::string m_StatusText;
    bool m_bStatusError = false, m_bStatusFlash = false;
    RigbenchHost::CTestPageState m_State;
    RigbenchHost::CElapsedTimer m_Timer;
    CStatisticsWindow* m_pStatistics = nullptr;
    CComponentTest* m_pLastWarned = nullptr;
    // The two safety warnings' "do not show again" states: bench, in-situ.
    bool m_bNoShow[2] = {false, false};
    std::thread m_Canceller;
    // Set when m_Canceller has posted its last message.
    std::shared_ptr<std::atomic<bool>> m_pCancellerDone;
    // Cancellers that did not end within the wait of a later cancel: joined
    // when the page goes.
    std::vector<std::thread> m_LateCancellers;
    ThreadStarter m_StartCanceller;
    int m_LastResult = 0;
};

// The statistics window of a test page: non-modal, on the window thread.
class CStatisticsWindow : public QDialog {
public:
    CStatisticsWindow(CComponentTestsPage* page);
    void Refresh();
    QLabel* Field(int index) const { return m_Fields[index]; }
    QLabel* StatusText() const { return m_pStatusText; }
    QPushButton* CancelButton() const { return m_pCancel; }
    // The bitmap id of the picture shown.
    int PictureId() const { return m_PictureId; }

private:
    CComponentTestsPage* m_pPage;
    int m_PictureId = 135;
    QLabel* m_Fields[5];
    QLabel *m_pPassLabel, *m_pAvgLabel, *m_pStatusText, *m_pPicture;
    QPushButton* m_pCancel;
};

// The error report: the first error, the stack on request, and the mail.
class CErrorReport : public QDialog {
public:
    CErrorReport(const std::string& status, const std::string& detail, QWidget* parent);
    void SetStackShown(bool shown);
    bool StackShown() const { return m_bShown; }
    void OnMail();
    QPushButton* MailButton() const { return m_pMail; }
    QPushButton* ShowButton() const { return m_pShow; }
    QLabel* FirstError() const { return m_pFirst; }

private:
    std::string m_Status, m_Detail;
    QLabel* m_pFirst;
    QPlainTextEdit* m_pStack;
    QPushButton *m_pShow, *m_pHide, *m_pMail;
    bool m_bShown = true;
};

class CPreferences : public CRigbenchPage {
public:
    explicit CPreferences(CRigbenchDlg* dlg);
    void OnSetActive() override;
    bool OnKillActive() override;
    bool OnApply() override;
    QRadioButton* Inches() const { return m_pInches; }
    QRadioButton* Millimetres() const { return m_pMillimetres; }
    QSpinBox* DebugLevel() const { return m_pDebug; }
    QLineEdit* Recipients() const { return m_pRecipients; }

private:
    void SetUnits(bool inches);
    QRadioButton *m_pMillimetres, *m_pInches;
    QLineEdit* m_pRecipients;
    QCheckBox *m_pShowMail, *m_pShowError, *m_pShowStats;
    QSpinBox* m_pDebug;
    QSlider* m_pSlider;
};

// A number field as the shared number edit behaves: a typed value outside
// its range is replaced by the nearest limit, with a beep and a flash of the
// field. What was typed is taken in once the operator has stopped typing for
// the edits' typing delay (CKxEdit::GetTypeRateDelayMS), while the field
// still has the focus, and again on Enter and on leaving the field (a plain
// spin box would drop the keystroke that leaves the range: 150 typed into 0
// to 100 would read 15).
class CCheckedSpinBox : public QDoubleSpinBox {
public:
    explicit CCheckedSpinBox(QWidget* parent);
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    // Called each time what was typed has been taken in (after the typing
    // delay, on Enter, on leaving the field), after valueChanged.
    void SetCommitHandler(std::function<void()> handler) { m_OnCommit = std::move(handler); }
    // A range up to the largest double would size the field for its 309
    // digits: the width is that of a field of ten whole digits.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    // The typed text, without prefix and suffix.
    QString Typed(const QString& input) const;
    void Complain();
    // Takes in what was typed: the value, the beep and flash of a
    // correction, the commit handler.
    void Commit(bool interpret);
    mutable bool m_bCorrected = false;
    QTimer* m_pTyping;
    std::function<void()> m_OnCommit;
};

// A length edit shown in the display units, valued in millimetres, from 0
// to the largest double unless a smaller maximum is given.
class CLengthEdit : public CCheckedSpinBox {
public:
    explicit CLengthEdit(QWidget* parent, double maximumMM = DBL_MAX);
    double ValueMM() const;
    void SetValueMM(double mm);
    // Shows the same value in the current display units.
    void UpdateUnits();

private:
    double m_MaxMM;
    double m_ValueMM = 0;
    bool m_bInches = false;
};

class CPlateParamsPage : public CRigbenchPage {
public:
    explicit CPlateParamsPage(CRigbenchDlg* dlg);
    ~CPlateParamsPage() override;
    int LoadSettings(bool defaults) override;
    void OnSetActive() override;
    bool OnKillActive() override;
    bool OnApply() override;

    QComboBox* PlateList() const { return m_pPlates; }
    CLengthEdit *m_pWidth, *m_pHeight, *m_pThickness, *m_pStripWidth, *m_pStripHeight, *m_pStripGap;
    QDoubleSpinBox* m_pPower;
    CCheckedSpinBox* m_pStripCount;
    QRadioButton *m_pPositive, *m_pNegative, *m_pPercent, *m_pMicrojoules;

private:
    void LoadPlateSettings(bool defaults);
    void LoadStripSettings(bool defaults);
    void ShowCurrentPlate();
    void FillPlates();
    // The plate chosen in the list: its own values shown.
    void ChoosePlate(const QString& name);
    void RecalculateStrips();
    void CopyStrips();
    QComboBox* m_pPlates;
    bool m_bEngineer = false;
    bool m_bFilling = false;
    std::atomic<bool> m_bStopWatch{false};
    std::thread m_Watcher;
};

class CBannerParamsPage : public CRigbenchPage {
public:
    explicit CBannerParamsPage(CRigbenchDlg* dlg);
    int LoadSettings(bool defaults) override;
    void OnSetActive() override;
    bool OnKillActive() override;
    bool OnApply() override;
    QLineEdit* Message() const { return m_pMessage; }
    CLengthEdit* m_pFields[6];
    CCheckedSpinBox *m_pPointSize, *m_pRotation;
    QCheckBox *m_pWrap, *m_pEnabled;

private:
    bool CopyBack();
    QLineEdit* m_pMessage;
};

// The main window: the tabs and the load-defaults, next and previous
// buttons that the pages drive.
class CRigbenchDlg : public QDialog {
public:
    explicit CRigbenchDlg(CRigbenchApp& app);
    ~CRigbenchDlg() override;

    CRigbenchApp& App() { return m_App; }
    QTabWidget* Tabs() const { return m_pTabs; }
    QPushButton* HelpButton() const { return m_pHelp; }
    CRigbenchPage* Page(int index) const;
    CRigbenchPage* ActivePage() const;
    // The page titled so, or null.
    CRigbenchPage* FindPage(const char* title) const;
    // The pages' messages 0x8002 .. 0x8005 (posted: any thread).
    void PostButtonMessage(uint32_t code, int value);
    // Every page saves its settings.
    bool PressApply();
    // Saves and closes (what closing the window does).
    void CloseSheet();
    void ShowAbout();
    // The About box, not yet shown.
    std::unique_ptr<QDialog> MakeAbout();

    QPushButton *m_pLoadDefaults, *m_pNext, *m_pPrevious, *m_pHelp;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void OnTabChanged(int index);
    CRigbenchApp& m_App;
    QTabWidget* m_pTabs;
    std::vector<CRigbenchPage*> m_Pages;
    int m_Active = -1;
    bool m_bDestroyed = false;
};

// The display units of the lengths the host shows (0x200000 millimetres,
// 0x100000 inches).
unsigned HostDisplayUnits();
