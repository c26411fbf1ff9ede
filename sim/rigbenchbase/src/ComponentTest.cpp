// The test page base: strings, reports, the test thread and the Ex frame.
#include "rigbench/ComponentTest.h"

#include <cstring>
#include <utility>

#include "KxAppUtils.h"
#include "KxPrefs.h"
#include "RigbenchInternal.h"

using KxErrors::KxErrorT;

namespace {

// Runs a test page's work on a thread and reports to the host by posting messages to an inbox.
// RunTest and PokeDevice both enter StartThread, which copies the start record, sets the run's
// flags and finds the inbox before run() begins; run() then hands CTestRunLoop the callbacks for
// messages, work and the end event. Reports end in PostToHost, which takes the inbox under
// m_PostLock, while the string tables have their own m_StringLock. CComponentTestEx joins the same
// path by wrapping the work in a frame of get, preamble, work, postamble and release.
std::atomic<unsigned long> g_DefaultStopTimeout{60000};

const std::map<UINT, const char*>& BaseStrings() {
    static const std::map<UINT, const char*> strings{
        {CComponentTest::kStrTestCompleted, "Test completed OK"},
        {CComponentTest::kStrTestFailed, "Test failed:"},
        {CComponentTest::kStrTestCancelled, "Test was cancelled"},
    };
    return strings;
}

// The last part of a folder path ("/" or "\" separated).
std::string LastPart(const std::string& path) {
    std::string p = path;
    // Trailing separators go first, so "C:\Rig\System Tests\" gives "System Tests" rather than an
    // empty name; a path of separators alone gives "".
    while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    const auto cut = p.find_last_of("/\\");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool SameNoCase(const std::string& a, const char* b) {
    return KxCString(a.c_str()).CompareNoCase(b) == 0;
}

} // namespace

// m_TestName must already be built when KxThreadC receives its c_str(). Bases are initialised in
// the order of the class declaration, not in the order written here.
CComponentTest::CComponentTest(UINT dialogId, const char* name, QWidget* parent, bool isTest,
                               unsigned long number)
    : CComponentTestName(name), CCardPage(dialogId, name, parent),
      KxThreadC(m_TestName.c_str(), nullptr, g_DefaultStopTimeout.load()), m_bIsTest(isTest),
      m_TestNumber(number) {}

// Members are destroyed after this body, so the thread is stopped while the inbox and start record
// that run() uses still exist.
CComponentTest::~CComponentTest() {
    (void)stop();
}

void CComponentTest::SetDefaultStopTimeout(unsigned long ms) {
    // Pages already built keep their timeout: the constructor reads this value once and passes it
    // to KxThreadC.
    g_DefaultStopTimeout.store(ms);
}
unsigned long CComponentTest::GetDefaultStopTimeout() {
    return g_DefaultStopTimeout.load();
}

// --- the virtual operations -----------------------------------------------------

BOOL CComponentTest::PreCreate(QWidget*) {
    return TRUE;
}

BOOL CComponentTest::Create(QWidget* parent) {
    // A null parent leaves the present one in place. The parent chain also decides where messages
    // go, because ResolveInbox walks it.
    if (parent && parentWidget() != parent) setParent(parent);
    return CreatePage();
}

BOOL CComponentTest::OnApply() {
    return TRUE;
}

BOOL CComponentTest::ShowWindow(int show) {
    // isVisible() is false while an ancestor is hidden, so the result says whether the page was
    // really showing, not whether it had been asked to show.
    const BOOL was = isVisible() ? TRUE : FALSE;
    setVisible(show != 0);
    return was;
}

int CComponentTest::Initialise(KxModuleHandleT module, const char* fileName, unsigned debugLevel,
                               int, KxDBFnT write, KxDBSetLogNameFnT setName,
                               KxDBSetLevelFnT setLevel, KxDBGetLevelFnT getLevel,
                               const char* testFolder, const char* language) {
    m_hModule = module;
    m_FileName = fileName ? fileName : "";
    m_DebugLevel = debugLevel;
    m_TestFolder = testFolder ? testFolder : "";
    m_Language = language ? language : "";
    m_pWrite = write;
    m_pSetName = setName;
    m_pSetLevel = setLevel;
    m_pGetLevel = getLevel;
    // Installs the host's hooks (those given) for every log stream of the
    // process, so the test's lines go to the host's log.
    { KxLogStreamC hooks(write, setName, setLevel, getLevel); }
    // A value the test has set itself is kept. Otherwise the folder decides, ignoring case:
    // "D:/Rig/system tests/" gives 1, any other last part gives 0, and an empty folder leaves it
    // unset.
    if (m_TestData.m_bSystemTest == CComponentData::kUnset && !m_TestFolder.empty())
        m_TestData.m_bSystemTest = SameNoCase(LastPart(m_TestFolder), "System Tests") ? 1 : 0;
    return 1;
}

void CComponentTest::EnableButtons(int) {}

void CComponentTest::ResetTest(int) {
    m_bStart.store(0);
    // Drops a pending request from PressStartTest, so the next start follows the poke flag of its
    // record.
    m_bOwnStart.store(0);
}

int CComponentTest::RunTest(CComponentStart* start) {
    // A record with the poke flag set starts a poke (StartThread keeps it).
    return StartThread(start, start && start->m_bPoke ? 1 : 0);
}

int CComponentTest::PokeDevice(CComponentStart* start) {
    return StartThread(start, 1);
}

// Looks in the table of the current language, then the test's English strings, then the base
// strings. The result is a fresh copy that the caller hands back through ReleaseString.
char* CComponentTest::GetString(UINT id, int) {
    {
        // This scope must close before GetStringEnglish is called: that method locks the same
        // non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(m_StringLock);
        if (!m_Language.empty() && !SameNoCase(m_Language, "English")) {
            auto table = m_Local.find(m_Language);
            if (table != m_Local.end()) {
                auto text = table->second.find(id);
                if (text != table->second.end()) return AllocString(text->second.c_str());
            }
        }
    }
    return GetStringEnglish(id);
}

char* CComponentTest::GetStringEnglish(UINT id) {
    std::lock_guard<std::mutex> lock(m_StringLock);
    auto text = m_English.find(id);
    if (text != m_English.end()) return AllocString(text->second.c_str());
    auto base = BaseStrings().find(id);
    // An unknown id gives an allocated empty string; null comes back only when the allocation
    // fails.
    return AllocString(base != BaseStrings().end() ? base->second : "");
}

void CComponentTest::OnUpdateContent(int, CComponentStart*) {}

KxErrorT CComponentTest::DoRunTest() {
    return KxErrors::e_NoError;
}
KxErrorT CComponentTest::DoPokeDevice() {
    return KxErrors::e_NoError;
}

// --- the thread ----------------------------------------------------------------------

int CComponentTest::StartThread(CComponentStart* start, int poke) {
    // Refuses with 0 while a run is going. Once the end message is on its way the run counts as
    // over, even if its thread is still returning.
    if (IsAlive() && !m_bRunEnded.load()) return 0;
    // A thread that ran before has ended (or is returning after its end
    // message); closing it lets start run anew.
    (void)stop();
    // Cleared after stop(), because the old thread sets this flag as it ends; a late set would
    // make the new run look finished.
    m_bRunEnded.store(0);
    // The record is copied, so the host's own need not outlive this call. Null gives a default
    // record.
    m_Start = start ? *start : CComponentStart{};
    if (poke) m_Start.m_bPoke = 1;
    // A start the test asked for with its own command runs the test: the
    // record keeps the poke flag the host gave it.
    const bool own = m_bOwnStart.exchange(0) != 0;
    // The exchange above uses up the request, so one PressStartTest affects one start. With the
    // record's poke flag at 1 and a request pending, m_bPoking becomes 0 while m_Start.m_bPoke
    // stays 1.
    m_bPoking.store(m_Start.m_bPoke && !own ? 1 : 0);
    m_bBench.store(m_Start.m_bBench ? 1 : 0);
    {
        // Resolved before m_PostLock is taken, since ResolveInbox locks it too. Doing it here also
        // keeps the walk over the widgets on the caller's thread instead of the test thread.
        std::shared_ptr<CTestInbox> inbox = ResolveInbox();
        std::lock_guard<std::mutex> lock(m_PostLock);
        m_pInbox = std::move(inbox);
    }
    return this->start() == KxErrors::e_NoError ? 1 : 0;
}

KxErrorT CComponentTest::run() {
    const bool poke = m_bPoking.load() != 0;
    // Reset for each run, or an error shown in the previous run would suppress this run's general
    // failure message.
    m_bErrorShown.store(false);
    return CTestRunLoop::Run(
        m_Start.m_Count, GetDlgCtrlID(),
        [this, poke](uint32_t code, uintptr_t wParam, const char* text) {
            // Set before the message is posted: a host that answers it by starting again would
            // otherwise be refused by StartThread, as this thread is still alive.
            if (code == RigbenchMsg::kTestEnded) m_bRunEnded.store(1);
            // A poke ends on what it read: its completion carries no string,
            // so the host keeps the page's last status (a version, say).
            if (poke && code == RigbenchMsg::kTestCompleted)
                wParam = RigbenchMsg::MakeParam(RigbenchMsg::LowWord(wParam), 0);
            // A failure the test has already shown in its own words is not
            // said again in the loop's general ones.
            if (code == RigbenchMsg::kError &&
                RigbenchMsg::HighWord(wParam) == CTestRunLoop::kStrFailed && m_bErrorShown.load())
                return;
            PostToHost(code, wParam, text);
        },
        [this, poke](int) { return poke ? DoPokeDevice() : DoRunTest(); },
        [this] { return IsEndEventSignalled(); });
}

// --- strings ---------------------------------------------------------------------------

char* CComponentTest::AllocString(const char* text) {
    if (!text) text = "";
    const std::size_t n = std::strlen(text);
    // The extra byte holds the terminator. A failed allocation yields null instead of an
    // exception, so callers can receive null.
    char* copy = new (std::nothrow) char[n + 1];
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

void CComponentTest::ReleaseString(char* text) {
    delete[] text;
}

void CComponentTest::SetString(UINT id, const char* english) {
    std::lock_guard<std::mutex> lock(m_StringLock);
    // Null is stored as an empty string, which still counts as found and therefore hides the base
    // string of the same id.
    m_English[id] = english ? english : "";
}

void CComponentTest::SetLocalString(const char* language, UINT id, const char* text) {
    if (!language) return;
    std::lock_guard<std::mutex> lock(m_StringLock);
    m_Local[language][id] = text ? text : "";
}

// --- reports ------------------------------------------------------------------------------

void CComponentTest::Status(UINT id, const char* text) {
    // The control id goes in the low word and the string id in the high word; run() depends on
    // this split when it compares the high word with kStrFailed.
    PostToHost(RigbenchMsg::kStatus, RigbenchMsg::MakeParam(GetDlgCtrlID(), id), text);
}

void CComponentTest::AlertStatus(UINT id, const char* text) {
    PostToHost(RigbenchMsg::kAlert, RigbenchMsg::MakeParam(GetDlgCtrlID(), id), text);
}

void CComponentTest::ErrorStatus(UINT id, const char* text) {
    // Raised before the work returns its error, so that run() drops the general failure message
    // that would follow.
    m_bErrorShown.store(true);
    PostToHost(RigbenchMsg::kError, RigbenchMsg::MakeParam(GetDlgCtrlID(), id), text);
}

void CComponentTest::RepeatStatus(UINT id, const char* text) {
    PostToHost(RigbenchMsg::kClearStatus, RigbenchMsg::MakeParam(GetDlgCtrlID(), id), text);
}

void CComponentTest::Progress(int percent) {
    // Clamped before the cast to unsigned, where a negative value would become huge: -5 is sent as
    // 0 and 130 as 100.
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    PostToHost(RigbenchMsg::kProgress,
               RigbenchMsg::MakeParam(GetDlgCtrlID(), static_cast<unsigned>(percent)), nullptr);
}

void CComponentTest::PressStartTest(int poke) {
    // Set before the request is posted, since the host may start the thread at once and
    // StartThread must find the flag.
    m_bOwnStart.store(1);
    PostToHost(RigbenchMsg::kStartRequest, static_cast<uintptr_t>(poke ? 1 : 0), nullptr);
}

void CComponentTest::RearmErrorDump() {
    PostToHost(RigbenchMsg::kRearmErrorDump, RigbenchMsg::MakeParam(GetDlgCtrlID(), 0), nullptr);
}

void CComponentTest::PostToHost(uint32_t code, uintptr_t wParam, const char* text) {
    std::shared_ptr<CTestInbox> inbox;
    {
        std::lock_guard<std::mutex> lock(m_PostLock);
        // The shared pointer is copied so that Post runs without the lock, and the inbox stays
        // alive even if SetPostInbox replaces it meanwhile.
        inbox = m_pInbox;
    }
    if (inbox) {
        inbox->Post(CTestMessage(code, wParam, text));
        return;
    }
    KxLogStreamC log;
    KxSetMessageLevel(log, 1)._LogWarning()
        << "CComponentTest::PostToHost(): no page to post message 0x" << std::hex << code
        << std::dec << " of test " << m_TestName << " to" << std::endl;
}

void CComponentTest::SetPostTarget(CTestMessageTarget* target) {
    SetPostInbox(target ? target->GetInbox() : nullptr);
}

void CComponentTest::SetPostInbox(std::shared_ptr<CTestInbox> inbox) {
    std::lock_guard<std::mutex> lock(m_PostLock);
    m_pInbox = std::move(inbox);
    // An inbox set here takes precedence over the search through the parents. Setting null brings
    // that search back at the next start.
    m_bInboxSet = m_pInbox != nullptr;
}

std::shared_ptr<CTestInbox> CComponentTest::ResolveInbox() {
    {
        std::lock_guard<std::mutex> lock(m_PostLock);
        if (m_bInboxSet) return m_pInbox;
    }
    // The nearest ancestor that is a message target wins. With none, the result is null and
    // PostToHost logs a warning instead of posting.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* target = dynamic_cast<CTestMessageTarget*>(w)) return target->GetInbox();
    return nullptr;
}

// --- state -------------------------------------------------------------------------------

CKxPrefs* CComponentTest::GetPrefs() {
    // The first successful call fixes the product, version and section; a later change of test
    // folder does not move the preferences.
    if (m_pPrefs) return m_pPrefs.get();
    // Never a short-lived CKxAppUtils here: its destructor clears the
    // process's cached names, which the host's own preferences point into.
    CKxAppUtils& app = rigbench_internal::AppUtils();
    // Kept in members, not locals, so the pointers passed to CKxPrefs stay valid after this method
    // returns.
    m_PrefsProduct = app.GetProgramName() ? app.GetProgramName() : "";
    m_PrefsVersion = static_cast<const char*>(app.GetVersion());
    const std::string folder = LastPart(m_TestFolder);
    // Folder "C:\Rig\Laser Tests" with test "Focus" gives "Laser Tests\Focus"; with both empty it
    // is "Tests\Test".
    m_PrefsSection = (folder.empty() ? std::string("Tests") : folder) + "\\" +
                     (m_TestName.empty() ? std::string("Test") : m_TestName);
    m_pPrefs.reset(new (std::nothrow) CKxPrefs(m_PrefsProduct.c_str(), m_PrefsVersion.c_str(),
                                               m_PrefsSection.c_str()));
    return m_pPrefs.get();
}

void CComponentTest::GetHooks(KxDBFnT* write, KxDBSetLogNameFnT* setName, KxDBSetLevelFnT* setLevel,
                              KxDBGetLevelFnT* getLevel) const {
    if (write) *write = m_pWrite;
    if (setName) *setName = m_pSetName;
    if (setLevel) *setLevel = m_pSetLevel;
    if (getLevel) *getLevel = m_pGetLevel;
}

void CComponentTest::LogLine(unsigned level, const char* kind, const char* where,
                             const char* text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level) << (kind ? kind : " INFO: ") << (where ? where : "")
                                  << (text ? text : "") << std::endl;
}

// --- CComponentTestEx ----------------------------------------------------------------------

KxErrorT CComponentTestEx::GetObject(int) {
    return KxErrors::e_NoError;
}
void CComponentTestEx::ReleaseObject() {}
KxErrorT CComponentTestEx::PreambleTest(int) {
    return KxErrors::e_NoError;
}
KxErrorT CComponentTestEx::PostambleTest(KxErrorT result) {
    return result;
}
KxErrorT CComponentTestEx::RunTest() {
    return KxErrors::e_NoError;
}
KxErrorT CComponentTestEx::PokeDevice() {
    return KxErrors::e_NoError;
}

KxErrorT CComponentTestEx::DoRunTest() {
    return Frame(0);
}
KxErrorT CComponentTestEx::DoPokeDevice() {
    return Frame(1);
}

// A failed GetObject skips straight to the release, and a failed PreambleTest skips both the work
// and PostambleTest.
KxErrorT CComponentTestEx::Frame(int poke) {
    KxErrorT result = GetObject(poke);
    if (result == KxErrors::e_NoError) {
        result = PreambleTest(poke);
        if (result == KxErrors::e_NoError) {
            const KxErrorT work = poke ? PokeDevice() : RunTest();
            result = PostambleTest(work);
            // A postamble that reports success cannot hide a failure of the work, but an error of
            // its own replaces the work's result.
            if (result == KxErrors::e_NoError) result = work;
        }
    }
    // Reached even when GetObject failed, so an override must cope with an object that was not
    // obtained.
    ReleaseObject();
    return result;
}
