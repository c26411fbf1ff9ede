#pragma once
// CComponentTest: the base of every test page of the test host. A test is
// a card page (its window, with control ids) and a named thread (KxThreadC)
// whose run is the test: RunTest starts the thread, the thread's end event
// is the cancel request, and the test reports to the host page with the
// messages of RigbenchMessages.h.
//
// A run: the start record's count passes (a negative count runs until
// cancelled or until a pass fails). Each pass posts the pass message 0x8014
// with the pass number (0 first) as it begins, then runs DoPokeDevice (the
// poke flag of the start record) or DoRunTest. After the last pass, the
// completed message 0x800A, or, when a pass failed, the error message
// 0x800D with the failure's text; a cancelled run (end event set) posts
// neither, the host's canceller posts the cancelled message. Last comes the
// ended message 0x8009, always.
//
// CComponentTestEx frames each pass: GetObject, PreambleTest, RunTest() or
// PokeDevice(), PostambleTest, and ReleaseObject always, also when an
// earlier step failed.
//
// The host calls Initialise once after loading the library: the test then
// logs through the host's log hooks and keeps its settings in the host's
// preferences (section: the test folder and the test's name).
//
// Threads: the window thread constructs, initialises, starts, pokes, resets
// and destroys the test; the test thread runs the passes. The reporting
// operations (Status, Progress, ...) may be called from either.
//
// Plug-in libraries export GetTest and KxGetMagic; RIGBENCH_DECLARE_TEST
// writes both.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "KxCString.h"
#include "KxErrors.h"
#include "KxLibrary.h"
#include "KxLogStream.h"
#include "KxMagic.h"
#include "KxThread.h"
#include "rigbench/CardSheet.h"
#include "rigbench/RigbenchMessages.h"

class CKxPrefs;

// The test record that the host page reads and writes through GetTestData.
// All 32-bit words, in this order.
struct CComponentData {
    // The system-test word before the test or Initialise sets it: the test
    // then takes it from the folder it was loaded from ("System Tests": 1).
    static constexpr int32_t kUnset = -1;

    int32_t m_bSystemTest = kUnset;
    int32_t m_bNoWarning = 0;
    int32_t m_bRunDisabled = 0;
    int32_t m_bPokeDisabled = 0;
    int32_t m_bBenchOnly = 0;
    int32_t m_bInSituOnly = 0;
    int32_t m_bHasDefaults = 0;
    int32_t m_Reserved1 = 0;
    int32_t m_bInSituSelected = 0;
    int32_t m_bRepeat = 0;
    int32_t m_RepeatCount = 1;
    int32_t m_Reserved2 = 0;
    int32_t m_bHasSubPages = 0;
};
static_assert(sizeof(CComponentData) == 13 * 4, "thirteen 32-bit words");

// The start record of a run, built by the host page.
struct CComponentStart {
    int32_t m_bPoke = 0;   // 1: poke the device, 0: run the test
    int32_t m_bRepeat = 0; // repeat mode
    int32_t m_bBench = 0;  // the Bench Testing button is checked
    int32_t m_Reserved[5] = {0, 0, 0, 0, 0};
    int32_t m_Count = 1; // passes; -1 (any negative count): until cancelled
};
static_assert(sizeof(CComponentStart) == 9 * 4, "nine 32-bit words");

// The repeat loop of a run, apart from the window and the thread.
class CTestRunLoop {
public:
    using PostFnT = std::function<void(uint32_t code, uintptr_t wParam, const char* text)>;
    using PassFnT = std::function<KxErrors::KxErrorT(int pass)>;
    using EndedFnT = std::function<bool()>;

    // The base's own string ids that the loop's messages carry.
    static constexpr unsigned kStrCompleted = 0xFF01; // "Test completed OK"
    static constexpr unsigned kStrFailed = 0xFF02;    // "Test failed:"

    // Runs the passes as the header comment says; returns the failing
    // pass's code, 2050 when cancelled, else 0. count 0 runs one pass.
    static KxErrors::KxErrorT Run(int count, unsigned dialogId, const PostFnT& post,
                                  const PassFnT& pass, const EndedFnT& ended);
};

// Names the thread: held in a base constructed before KxThreadC, which
// keeps only the pointer.
struct CComponentTestName {
    explicit CComponentTestName(const char* name) : m_TestName(name ? name : "") {}
    std::string m_TestName;
};

class CComponentTest : private CComponentTestName, public CCardPage, public KxThreadC {
public:
    // Base string ids (above every test's own).
    static constexpr UINT kStrTestCompleted = CTestRunLoop::kStrCompleted;
    static constexpr UINT kStrTestFailed = CTestRunLoop::kStrFailed;
    static constexpr UINT kStrTestCancelled = 0xFF03; // "Test was cancelled"

    // dialogId: the page's dialog id (the low word of every message's
    // parameter); name: the test's name (its thread's name and the title of
    // the page); isTest and number are kept (GetIsTest, GetTestNumber).
    CComponentTest(UINT dialogId, const char* name, QWidget* parent, bool isTest = true,
                   unsigned long number = 0xFFFFFFFFul);
    // Stops a running test thread first. A derived class whose passes use its
    // own members stops the thread in its own destructor (StopTest).
    ~CComponentTest() override;
    CComponentTest(const CComponentTest&) = delete;
    CComponentTest& operator=(const CComponentTest&) = delete;

    // --- the virtual operations, in slot order after the dialog's -----------
    // Before Create; TRUE to go on.
    virtual BOOL PreCreate(QWidget* parent);
    // Makes parent the page's parent (when given) and runs OnInitDialog once.
    virtual BOOL Create(QWidget* parent);
    // The sheet's Apply (CCardPage): the test saves its settings.
    BOOL OnApply() override;
    // Shows (non-zero) or hides the page; the previous visibility.
    virtual BOOL ShowWindow(int show);
    // The host's hand-over after loading: module, library file name, debug
    // level, a flag, the four log hooks, the test folder and the language.
    // Non-zero on success.
    virtual int Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel,
                           int flag, KxDBFnT write, KxDBSetLogNameFnT setName,
                           KxDBSetLevelFnT setLevel, KxDBGetLevelFnT getLevel,
                           const char* testFolder, const char* language);
    // The host enables (1) or disables (0) the test's controls.
    virtual void EnableButtons(int enable);
    // Back to idle after a start that did not happen (the start flag clear).
    virtual void ResetTest(int reason);
    // Starts the test thread with a copy of the start record (null: one
    // pass); non-zero once it runs, 0 when it is running already or could
    // not start.
    virtual int RunTest(CComponentStart* start);
    // A heap text of the test's string table (the test's language when it
    // has one, else English); never null: an unknown id gives "". Free it
    // with ReleaseString. Overrides allocate with AllocString.
    virtual char* GetString(UINT id, int ownResources = TRUE);
    virtual char* GetStringEnglish(UINT id);
    // The host shows the page again (reset 1: load the defaults).
    virtual void OnUpdateContent(int reset, CComponentStart* start);
    // As RunTest with the poke flag set.
    virtual int PokeDevice(CComponentStart* start);
    // One pass of a run / of a poke, on the test thread. The bases return 0.
    virtual KxErrors::KxErrorT DoRunTest();
    virtual KxErrors::KxErrorT DoPokeDevice();

    // The thread body: the repeat loop.
    KxErrors::KxErrorT run() override;

    // --- strings --------------------------------------------------------------
    static char* AllocString(const char* text);
    static void ReleaseString(char* text);
    // The test's string table: English, and a language's own texts.
    void SetString(UINT id, const char* english);
    void SetLocalString(const char* language, UINT id, const char* text);

    // --- reports to the host page ------------------------------------------------
    // Status 0x800C, alert 0x8011, error 0x800D, clear status 0x8010 (the
    // string id in the high word, the text copied into the message).
    void Status(UINT id, const char* text = nullptr);
    void AlertStatus(UINT id, const char* text = nullptr);
    void ErrorStatus(UINT id, const char* text = nullptr);
    void RepeatStatus(UINT id, const char* text = nullptr);
    // 0x800E with the percentage in the high word.
    void Progress(int percent);
    // 0x800F with the argument as the parameter (1: start with the poke
    // flag): asks the host to start the test. The start that follows runs
    // DoRunTest whatever the record's poke flag, which the test can read in
    // GetStart; a ResetTest forgets the request.
    void PressStartTest(int poke);
    // 0x8012: the host's next error opens a new error dump.
    void RearmErrorDump();
    // Any message, to the post target.
    void PostToHost(uint32_t code, uintptr_t wParam, const char* text);

    // Where the messages go: set by the host page; without one, RunTest
    // takes the nearest parent widget that is a CTestMessageTarget.
    void SetPostTarget(CTestMessageTarget* target);
    void SetPostInbox(std::shared_ptr<CTestInbox> inbox);

    // --- state --------------------------------------------------------------------
    BOOL IsWindowVisible() const { return isVisible() ? TRUE : FALSE; }
    CComponentData& GetTestData() { return m_TestData; }
    const CComponentData& GetTestData() const { return m_TestData; }
    // The start record of the current (or last) run.
    const CComponentStart& GetStart() const { return m_Start; }
    // 1 while the current run pokes.
    int IsPoking() const { return m_bPoking.load(); }
    // 1 when the system-test word is set (an unset word counts as 0).
    int IsSystemTest() const { return m_TestData.m_bSystemTest == 1 ? 1 : 0; }
    const char* GetTestName() const { return m_TestName.c_str(); }
    bool GetIsTest() const { return m_bIsTest; }
    unsigned long GetTestNumber() const { return m_TestNumber; }
    // The test's preferences: the host's, in a section of the test's own
    // (test folder + "\" + name); made on first use.
    CKxPrefs* GetPrefs();
    // Stops the test thread (sets the end event and waits for it).
    KxErrors::KxErrorT StopTest() { return stop(); }

    // What Initialise received.
    KxModuleHandleT GetModule() const { return m_hModule; }
    const char* GetFileName() const { return m_FileName.c_str(); }
    const char* GetTestFolder() const { return m_TestFolder.c_str(); }
    const char* GetLanguage() const { return m_Language.c_str(); }
    unsigned GetInitialDebugLevel() const { return m_DebugLevel; }
    void GetHooks(KxDBFnT* write, KxDBSetLogNameFnT* setName, KxDBSetLevelFnT* setLevel,
                  KxDBGetLevelFnT* getLevel) const;

    // One log line through the host's hooks: kind (" INFO: ", " WARNING: ",
    // " ERROR: "), the location text and the text.
    void LogLine(unsigned level, const char* kind, const char* where, const char* text);

    // The flags the host and the test share.
    std::atomic<int> m_bParamsChanged{0};
    std::atomic<int> m_bBench{0};
    std::atomic<int> m_bStart{0};
    // The host keeps the previous cursor of the page here while a test runs.
    void* m_hPreviousCursor = nullptr;

    // The wait allowed for the test thread to end on stop (default 60000
    // ms), for tests constructed after the call.
    static void SetDefaultStopTimeout(unsigned long ms);
    static unsigned long GetDefaultStopTimeout();

protected:
    CComponentData m_TestData;

private:
    int StartThread(CComponentStart* start, int poke);
    std::shared_ptr<CTestInbox> ResolveInbox();

    bool m_bIsTest;
    unsigned long m_TestNumber;
    CComponentStart m_Start;
    std::atomic<int> m_bPoking{0};
    // Set by PressStartTest until the next start takes it.
    std::atomic<int> m_bOwnStart{0};
    // Set once a run has posted its end: its thread may still be returning,
    // but a new start need not be refused for it.
    std::atomic<int> m_bRunEnded{1};
    // The test showed an error of its own during this run: the loop's
    // general "Test failed:" would only replace it on the host's status line.
    std::atomic<bool> m_bErrorShown{false};

    KxModuleHandleT m_hModule = nullptr;
    std::string m_FileName;
    std::string m_TestFolder;
    std::string m_Language;
    unsigned m_DebugLevel = 1;
    KxDBFnT m_pWrite = nullptr;
    KxDBSetLogNameFnT m_pSetName = nullptr;
    KxDBSetLevelFnT m_pSetLevel = nullptr;
    KxDBGetLevelFnT m_pGetLevel = nullptr;

    std::mutex m_StringLock;
    std::map<UINT, std::string> m_English;
    std::map<std::string, std::map<UINT, std::string>> m_Local;

    std::mutex m_PostLock;
    std::shared_ptr<CTestInbox> m_pInbox;
    bool m_bInboxSet = false;

    std::string m_PrefsProduct, m_PrefsVersion, m_PrefsSection;
    std::unique_ptr<CKxPrefs> m_pPrefs;
};

// A test with an object to drive: each pass is framed by GetObject,
// PreambleTest, PostambleTest and ReleaseObject.
class CComponentTestEx : public CComponentTest {
public:
    using CComponentTest::CComponentTest;
    using CComponentTest::PokeDevice;
    using CComponentTest::RunTest;

    // The object the pass drives (the engine, the imager ...). 0 to go on.
    virtual KxErrors::KxErrorT GetObject(int poke);
    // Runs after every pass, also when GetObject or PreambleTest failed.
    virtual void ReleaseObject();
    // Before the pass's work; a failure skips the work and PostambleTest.
    virtual KxErrors::KxErrorT PreambleTest(int poke);
    // After the work, with its result; returns the pass's result.
    virtual KxErrors::KxErrorT PostambleTest(KxErrors::KxErrorT result);
    // The work of one run pass / one poke. The bases return 0.
    // A class that overrides one of these adds "using
    // CComponentTestEx::RunTest;" (and PokeDevice) to keep the start forms
    // visible.
    virtual KxErrors::KxErrorT RunTest();
    virtual KxErrors::KxErrorT PokeDevice();

    KxErrors::KxErrorT DoRunTest() override;
    KxErrors::KxErrorT DoPokeDevice() override;

private:
    KxErrors::KxErrorT Frame(int poke);
};

// The exports of a test plug-in, as the host binds them by name.
using RigbenchGetTestFnT = CComponentTest* (*)(QWidget* parent);
using RigbenchGetMagicFnT = KxErrors::KxErrorT (*)(const char* subsystemId, uint64_t* tag);

#define RIGBENCH_EXPORT extern "C" __attribute__((visibility("default")))

// Writes the plug-in's two exports for a page class constructed from its
// parent: GetTest (a new page, null when it cannot be made) and KxGetMagic
// (KxMagic::kTestPlugin as two 32-bit words, low word first; 2006 for a null
// pointer, which mends a write through a null pointer). KxGetMagic touches
// nothing outside the plug-in.
#define RIGBENCH_DECLARE_TEST(PageClass)                                                           \
    RIGBENCH_EXPORT CComponentTest* GetTest(QWidget* parent) {                                     \
        return new (std::nothrow) PageClass(parent);                                               \
    }                                                                                              \
    RIGBENCH_EXPORT KxErrors::KxErrorT KxGetMagic(const char*, uint64_t* tag) {                    \
        /* Mend: a null out pointer would be written through (2006). */                            \
        if (!tag) return KxErrors::e_BadCommandLineArguments;                                      \
        const uint32_t words[2] = {static_cast<uint32_t>(KxMagic::kTestPlugin & 0xFFFFFFFFu),      \
                                   static_cast<uint32_t>(KxMagic::kTestPlugin >> 32)};             \
        std::memcpy(tag, words, sizeof words);                                                     \
        return KxErrors::e_NoError;                                                                \
    }
