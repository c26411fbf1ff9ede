// The test page base: the repeat loop, the thread and its end event, the
// messages to the host page (order, own texts, a library unloaded under a
// queued message), the Ex frame, log hooks, strings, and the card sheet.
#include <gtest/gtest.h>

#include <QLabel>
#include <QThread>
#include <QVBoxLayout>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "KxPrefs.h"
#include "KxQtWindow.h"
#include "platform/module.h"
#include "rigbench/Rigbench.h"
#include "wait_helpers.h"

using KxErrors::KxErrorT;
using namespace RigbenchMsg;

namespace {

// The number matters: the loop's error text is searched for 2034, and the frame tests expect it in
// "PostambleTest(2034)".
constexpr KxErrorT kFail = static_cast<KxErrorT>(2034);

// A copy of what a message held on arrival. hasText is kept apart from text so that a message
// without text differs from one with an empty text, which would otherwise compare equal.
struct Seen {
    uint32_t code;
    uintptr_t wParam;
    std::string text;
    bool hasText;
    bool operator==(const Seen& o) const {
        return code == o.code && wParam == o.wParam && text == o.text && hasText == o.hasText;
    }
};

// Lets a failed comparison print readable messages. Code and wParam are in hexadecimal, so dialog
// id 77 alone shows as 0x4d.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{0x" << std::hex << s.code << ", 0x" << s.wParam << std::dec << ", \"" << s.text
              << "\"" << (s.hasText ? "" : " (none)") << "}";
}

// Stands in for the host page and keeps messages in order of arrival. The list has no lock:
// delivery goes through posted events on the thread that made the collector, and the tests read it
// on that same thread, so it fills only while that thread handles events.
class Collector : public CTestMessageTarget {
public:
    void OnTestMessage(const CTestMessage& m) override {
        got.push_back({m.m_Code, m.m_wParam, m.m_Text, m.Text() != nullptr});
        // Only recorded here, and checked by the test that expects delivery on the window's
        // thread.
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offThread = true;
    }
    bool Has(uint32_t code) const {
        for (const Seen& s : got)
            if (s.code == code) return true;
        return false;
    }
    std::vector<uint32_t> Codes() const {
        std::vector<uint32_t> codes;
        for (const Seen& s : got)
            codes.push_back(s.code);
        return codes;
    }
    std::vector<Seen> got;
    bool offThread = false; // a message arrived on another thread than the window's
};

// A test whose passes a test scripts.
class ScriptedTest : public CComponentTest {
public:
    // The id 77 returns in the low word of the outcome messages, which is why the expected values
    // below use MakeParam(77, ...).
    ScriptedTest() : CComponentTest(77, "Scripted", nullptr) {}
    // Stopped here and not left to the base class: the test thread calls this class's overrides
    // and body, which no longer exist once this destructor is done.
    ~ScriptedTest() override { (void)StopTest(); }
    KxErrorT DoRunTest() override {
        // Counts from 0 over the object's whole life and not per run, so a body that looks at the
        // number must allow for earlier runs.
        const int n = passes++;
        return body ? body(*this, n) : KxErrors::e_NoError;
    }
    KxErrorT DoPokeDevice() override {
        ++pokes;
        return KxErrors::e_NoError;
    }
    // Called on the test thread, so it is set or replaced only while no run is under way.
    std::function<KxErrorT(ScriptedTest&, int)> body;
    // Counted on the test thread and read on the window's thread, hence atomic.
    std::atomic<int> passes{0};
    std::atomic<int> pokes{0};
};

Seen Msg(uint32_t code, uintptr_t wParam) {
    return {code, wParam, "", false};
}

} // namespace

// --- the repeat loop without window or thread ---------------------------------------

TEST(TestRunLoop, PassesThenOneOutcomeThenEnded) {
    // The loop is called directly with plain functions in place of page, pass and end event, so
    // each row can state the exact order of messages without waiting.
    struct Case {
        const char* name;
        int count;
        int failAt;   // -1: no pass fails
        int endAfter; // -1: never ended; else the end event is set after that pass
        std::vector<uint32_t> codes;
        std::vector<int> passNumbers;
        KxErrorT result;
    };
    const Case cases[] = {
        {"one pass", 1, -1, -1, {kPass, kTestCompleted, kTestEnded}, {0}, KxErrors::e_NoError},
        {"count 0 is one pass",
         0,
         -1,
         -1,
         {kPass, kTestCompleted, kTestEnded},
         {0},
         KxErrors::e_NoError},
        {"three passes",
         3,
         -1,
         -1,
         {kPass, kPass, kPass, kTestCompleted, kTestEnded},
         {0, 1, 2},
         KxErrors::e_NoError},
        {"second pass fails", 3, 1, -1, {kPass, kPass, kError, kTestEnded}, {0, 1}, kFail},
        {"endless until ended",
         -1,
         -1,
         3,
         {kPass, kPass, kPass, kPass, kTestEnded},
         {0, 1, 2, 3},
         static_cast<KxErrorT>(2050)},
        {"a failure after the end is a cancel",
         -1,
         2,
         2,
         {kPass, kPass, kPass, kTestEnded},
         {0, 1, 2},
         kFail},
    };
    // Each row starts with fresh records, so nothing from one run can satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> codes;
        std::vector<int> passNumbers;
        std::vector<uintptr_t> params;
        // A plain bool is enough, as all three callbacks run on this thread inside Run.
        bool ended = false;
        const KxErrorT rc = CTestRunLoop::Run(
            c.count, 77,
            [&](uint32_t code, uintptr_t w, const char* text) {
                codes.push_back(code);
                params.push_back(w);
                if (code == kPass) passNumbers.push_back(static_cast<int>(w));
                // The failure text must name the error number, so that the page can show which
                // error it was.
                if (code == kError) {
                    ASSERT_NE(text, nullptr);
                    EXPECT_NE(std::string(text).find("2034"), std::string::npos) << text;
                }
            },
            [&](int pass) {
                // The end is set during the pass, so the loop notices it only afterwards: with
                // endAfter 3, passes 0 to 3 are posted, the check before pass 4 stops the loop,
                // and the result is 2050.
                if (pass == c.endAfter) ended = true;
                // In the last row pass 2 both sets the end and fails. The loop then counts the
                // failure as a cancel: no kError is posted, but the pass's own error is still
                // returned.
                return pass == c.failAt ? kFail : KxErrors::e_NoError;
            },
            [&] { return ended; });
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(passNumbers, c.passNumbers);
        EXPECT_EQ(rc, c.result);
        // Outcome and end carry the dialog id in the low word.
        EXPECT_EQ(LowWord(params.back()), 77u);
    }
}

// --- a run on the test thread -------------------------------------------------------------

TEST(ComponentTestRun, RepeatThreePostsPassesCompletedEndedInOrder) {
    Collector page;
    ScriptedTest test;
    test.SetPostTarget(&page);
    CComponentStart start;
    start.m_bRepeat = 1;
    start.m_Count = 3;
    // A result other than 0 means that the run was started. Its messages stay queued until the
    // wait below lets this thread handle them.
    ASSERT_NE(test.RunTest(&start), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    // The whole list is compared, so an extra, missing or misplaced message fails the test as well
    // as a wrong parameter.
    const std::vector<Seen> expected{
        Msg(kPass, 0), Msg(kPass, 1), Msg(kPass, 2),
        Msg(kTestCompleted, MakeParam(77, CTestRunLoop::kStrCompleted)),
        Msg(kTestEnded, MakeParam(77, 0))};
    EXPECT_EQ(page.got, expected);
    EXPECT_FALSE(page.offThread);
    EXPECT_EQ(test.passes, 3);
    EXPECT_EQ(test.pokes, 0);

    // The test runs again after its thread has ended.
    page.got.clear();
    CComponentStart poke;
    poke.m_Count = 1;
    ASSERT_NE(test.PokeDevice(&poke), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    EXPECT_EQ(test.pokes, 1);
    EXPECT_EQ(page.Codes(), (std::vector<uint32_t>{kPass, kTestCompleted, kTestEnded}));
    // A poke's completion names no string: the host keeps what the poke
    // showed last.
    EXPECT_EQ(page.got[1], Msg(kTestCompleted, MakeParam(77, 0)));
}

// The start that follows the test's own request (PressStartTest with 1)
// runs the test with the poke flag in its record, by either start form; a
// request the host turned down (ResetTest) is forgotten, so that a later
// poke pokes.
TEST(ComponentTestRun, AStartTheTestAskedForRunsItsTest) {
    Collector page;
    ScriptedTest test;
    test.SetPostTarget(&page);
    CComponentStart start;
    // The poke flag is set in every case, so that only the pending request can make the difference
    // between a test and a poke.
    start.m_bPoke = 1;
    const struct {
        const char* how;
        bool reset; // the host turned the request down first
        int passes, pokes;
    } cases[] = {{"run", false, 1, 0}, {"poke", false, 1, 0}, {"poke", true, 0, 1}};
    // Without a reset, both start forms run one test pass and no poke. With a reset between
    // request and start, PokeDevice pokes once and runs no test pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how) + (c.reset ? " after a reset" : ""));
        test.passes = 0;
        test.pokes = 0;
        // Without this the kTestEnded of the previous case would end the wait at once.
        page.got.clear();
        test.PressStartTest(1);
        if (c.reset) test.ResetTest(0);
        const int started =
            std::strcmp(c.how, "run") == 0 ? test.RunTest(&start) : test.PokeDevice(&start);
        ASSERT_NE(started, 0);
        ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
        EXPECT_EQ(test.passes, c.passes);
        EXPECT_EQ(test.pokes, c.pokes);
        // The request changes what is run, not the start record: the flag is still there
        // afterwards.
        EXPECT_EQ(test.GetStart().m_bPoke, 1);
    }
}

TEST(ComponentTestRun, TheEndEventStopsAnEndlessRun) {
    Collector page;
    ScriptedTest test;
    test.SetPostTarget(&page);
    test.body = [](ScriptedTest& t, int) {
        // A long step that ends early when the test is told to end.
        t.Sleep(100000);
        return KxErrors::e_NoError;
    };
    CComponentStart start;
    start.m_Count = -1;
    ASSERT_NE(test.RunTest(&start), 0);
    // Waiting for the first pass makes sure that the run is under way; an end set earlier could
    // stop the loop before it posts any pass.
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kPass); }));
    // A second start while it runs does not start anything.
    EXPECT_EQ(test.RunTest(&start), 0);
    EXPECT_EQ(test.StopTest(), KxErrors::e_NoError);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    // The body returns no error, so the loop finds the end before the next pass and reports
    // neither completion nor failure, only the end.
    EXPECT_FALSE(page.Has(kTestCompleted));
    EXPECT_FALSE(page.Has(kError));
    EXPECT_EQ(page.got.back().code, kTestEnded);
    EXPECT_FALSE(test.IsAlive());
}

TEST(ComponentTestRun, AFailingPassPostsTheErrorAndEnds) {
    Collector page;
    ScriptedTest test;
    test.SetPostTarget(&page);
    // Passes count from 0, so the second one fails and the other three of the five never start.
    test.body = [](ScriptedTest&, int pass) { return pass == 1 ? kFail : KxErrors::e_NoError; };
    CComponentStart start;
    start.m_Count = 5;
    ASSERT_NE(test.RunTest(&start), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    EXPECT_EQ(page.Codes(), (std::vector<uint32_t>{kPass, kPass, kError, kTestEnded}));
    // The high word names the string to show. This failure came without a report of its own, so it
    // is the loop's general one.
    EXPECT_EQ(HighWord(page.got[2].wParam), CTestRunLoop::kStrFailed);
    EXPECT_EQ(test.passes, 2);

    // A failure the test showed itself: its own error only, and the next
    // run's failure without one gets the general text again.
    page.got.clear();
    test.body = [](ScriptedTest& t, int) {
        t.ErrorStatus(103, "the reason");
        return kFail;
    };
    start.m_Count = 1;
    ASSERT_NE(test.RunTest(&start), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    EXPECT_EQ(page.Codes(), (std::vector<uint32_t>{kPass, kError, kTestEnded}));
    // String 103 comes from the body's own ErrorStatus call; the loop's general error must not
    // follow it, as the page would then show that in place of the reason.
    EXPECT_EQ(HighWord(page.got[1].wParam), 103u);
    page.got.clear();
    test.body = [](ScriptedTest&, int) { return kFail; };
    ASSERT_NE(test.RunTest(&start), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    EXPECT_EQ(page.Codes(), (std::vector<uint32_t>{kPass, kError, kTestEnded}));
    EXPECT_EQ(HighWord(page.got[1].wParam), CTestRunLoop::kStrFailed);
}

TEST(ComponentTestRun, ThePostTargetIsTheNearestParentThatTakesMessages) {
    // A widget and a message target in one, as the test looks for its page among its parents;
    // SetPostTarget is not called here.
    class PageWidget : public QWidget, public Collector {};
    PageWidget page;
    // The holder is a plain widget that takes no messages, so the search has to go past it. It
    // also owns the test and is owned by the page, so Qt deletes both and no delete is needed.
    auto* holder = new QWidget(&page);
    auto* test = new ScriptedTest();
    test->setParent(holder);
    CComponentStart start;
    ASSERT_NE(test->RunTest(&start), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    EXPECT_EQ(page.Codes(), (std::vector<uint32_t>{kPass, kTestCompleted, kTestEnded}));
}

// --- reports ------------------------------------------------------------------------------------

TEST(ComponentTestReports, EachReportPostsItsCodeWithItsOwnCopyOfTheText) {
    Collector page;
    ScriptedTest test;
    test.SetPostTarget(&page);
    char text[32];
    // The first text is sent from a buffer that is overwritten before any message is delivered, so
    // it arrives intact only if the report made its copy during the call.
    std::strcpy(text, "first text");
    test.Status(101, text);
    std::strcpy(text, "overwritten");
    // A null text must arrive as no text and not as an empty one.
    test.AlertStatus(102, nullptr);
    test.ErrorStatus(103, "error text");
    test.RepeatStatus(104);
    test.Progress(42);
    // Progress above 100 is limited: 250 is expected as 100.
    test.Progress(250);
    // The start request carries its argument as the whole wParam, without the dialog id that the
    // other reports put in the low word.
    test.PressStartTest(1);
    test.RearmErrorDump();
    // Eight reports were made above, one message each; the comparison below also fixes their
    // order.
    ASSERT_TRUE(WaitUntil([&] { return page.got.size() == 8; }));
    const std::vector<Seen> expected{
        {kStatus, MakeParam(77, 101), "first text", true},
        {kAlert, MakeParam(77, 102), "", false},
        {kError, MakeParam(77, 103), "error text", true},
        {kClearStatus, MakeParam(77, 104), "", false},
        {kProgress, MakeParam(77, 42), "", false},
        {kProgress, MakeParam(77, 100), "", false},
        {kStartRequest, 1, "", false},
        {kRearmErrorDump, MakeParam(77, 0), "", false},
    };
    EXPECT_EQ(page.got, expected);
}

TEST(ComponentTestReports, PostsToAPageThatHasGoneAreDropped) {
    // Declared outside the block so that the test outlives its page.
    ScriptedTest test;
    {
        Collector page;
        test.SetPostTarget(&page);
        // Still queued when the page goes: the target's destructor deletes the receiver, and the
        // queued event goes with it.
        test.Status(1, "queued, never delivered");
    }
    // The inbox has no receiver any more, so posting is refused and nothing is queued.
    test.Status(2, "after the page");
    // Handles whatever is still queued; an event left for the deleted page would show itself here.
    // Getting past this call is the whole check.
    QCoreApplication::processEvents();
    SUCCEED();
}

// A message still queued when the library of its test has been unloaded is
// delivered from the message's own copy; nothing of the library is called.
TEST(ComponentTestReports, AMessageOutlivesTheLibraryOfItsTest) {
    // The page is declared outside the block because it must still be there to take the messages
    // after the library has been unloaded.
    Collector page;
    {
        plat::Module library;
        ASSERT_TRUE(library.load(RIGBENCH_PROBE_PAGE)) << library.error();
        auto getTest = library.function<RigbenchGetTestFnT>("GetTest");
        auto getMagic = library.function<RigbenchGetMagicFnT>("KxGetMagic");
        ASSERT_NE(getTest, nullptr);
        ASSERT_NE(getMagic, nullptr);
        uint64_t tag = 0;
        EXPECT_EQ(getMagic(nullptr, &tag), 0);
        // A test library answers with the plug-in tag, which the base library's own test below
        // does not expect: the tag tells the kinds of library apart.
        EXPECT_EQ(tag, KxMagic::kTestPlugin);
        // Without a place for the tag the call must report an error and write nothing.
        EXPECT_EQ(getMagic(nullptr, nullptr), KxErrors::e_BadCommandLineArguments);

        CComponentTest* test = getTest(nullptr);
        ASSERT_NE(test, nullptr);
        test->SetPostTarget(&page);
        CComponentStart start;
        ASSERT_NE(test->RunTest(&start), 0);
        // The run ends on its thread; its messages wait in the queue.
        ASSERT_TRUE(WaitUntil([&] { return test->HasEnded(); }));
        // The object goes before its library, since its destructor's code is in the library.
        delete test;
        library.unload();
    }
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    // Guards the two indexed reads below; the message at index 0 is the pass.
    ASSERT_GE(page.got.size(), 3u);
    EXPECT_EQ(page.got[1], (Seen{kStatus, MakeParam(4242, 100), "text from the probe", true}));
    EXPECT_EQ(page.got[2], (Seen{kProgress, MakeParam(4242, 50), "", false}));
}

TEST(BaseLibrary, ReportsItsOwnTag) {
    plat::Module library;
    ASSERT_TRUE(library.load("librigbench.so")) << library.error();
    auto getMagic = library.function<RigbenchGetMagicFnT>("KxGetMagic");
    ASSERT_NE(getMagic, nullptr);
    uint64_t tag = 0;
    // The base library ignores the first argument, so a text does as well as the null passed to
    // the probe.
    EXPECT_EQ(getMagic("Any", &tag), 0);
    EXPECT_EQ(tag, KxMagic::kRigBench);
}

// --- the Ex frame ------------------------------------------------------------------------------

namespace {

// Notes each call of the frame in order and fails the step it is told to fail, so that the tests
// can compare the frame's sequence as a list of texts.
class FramedTest : public CComponentTestEx {
public:
    FramedTest() : CComponentTestEx(88, "Framed", nullptr) {}
    // Stopped here for the same reason as in ScriptedTest: a running thread calls the overrides of
    // this class.
    ~FramedTest() override { (void)StopTest(); }
    KxErrorT GetObject(int poke) override { return Note("GetObject", poke, failGet); }
    void ReleaseObject() override { Note("ReleaseObject", -1, KxErrors::e_NoError); }
    KxErrorT PreambleTest(int poke) override { return Note("PreambleTest", poke, failPreamble); }
    // Notes the result of the work it was given and passes it on, so a failure of the work is
    // still the result of the whole pass.
    KxErrorT PostambleTest(KxErrorT result) override {
        Note("PostambleTest", static_cast<int>(result), KxErrors::e_NoError);
        return result;
    }
    // Hides the base class's RunTest that takes a start record, so starting this test on its
    // thread needs the base class's name in the call.
    KxErrorT RunTest() override { return Note("RunTest", -1, failWork); }
    KxErrorT PokeDevice() override { return Note("PokeDevice", -1, failWork); }

    // A negative value leaves the brackets out: ("RunTest", -1) is noted as "RunTest",
    // ("GetObject", 0) as "GetObject(0)".
    KxErrorT Note(const char* what, int value, KxErrorT rc) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(value < 0 ? std::string(what)
                                  : what + std::string("(") + std::to_string(value) + ")");
        return rc;
    }
    // Returns a copy under the lock, as the notes may come from the test thread while a test reads
    // them.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
    std::mutex m;
    std::vector<std::string> calls;
    KxErrorT failGet = KxErrors::e_NoError, failPreamble = KxErrors::e_NoError,
             failWork = KxErrors::e_NoError;
};

} // namespace

// The frame is called directly on this thread. A failed object or preamble skips both the work and
// the postamble, while failed work still gets its postamble. ReleaseObject comes last in every
// row, even when GetObject failed, so an implementation must cope with having no object to
// release.
TEST(ComponentTestEx, EveryPassIsFramedAndReleaseAlwaysRuns) {
    struct Case {
        const char* name;
        int poke;
        KxErrorT failGet, failPreamble, failWork;
        std::vector<std::string> calls;
        KxErrorT result;
    };
    const KxErrorT ok = KxErrors::e_NoError;
    const Case cases[] = {
        {"run",
         0,
         ok,
         ok,
         ok,
         {"GetObject(0)", "PreambleTest(0)", "RunTest", "PostambleTest(0)", "ReleaseObject"},
         ok},
        {"poke",
         1,
         ok,
         ok,
         ok,
         {"GetObject(1)", "PreambleTest(1)", "PokeDevice", "PostambleTest(0)", "ReleaseObject"},
         ok},
        {"failed preamble",
         0,
         ok,
         kFail,
         ok,
         {"GetObject(0)", "PreambleTest(0)", "ReleaseObject"},
         kFail},
        {"failed object", 0, kFail, ok, ok, {"GetObject(0)", "ReleaseObject"}, kFail},
        {"failed work",
         0,
         ok,
         ok,
         kFail,
         {"GetObject(0)", "PreambleTest(0)", "RunTest", "PostambleTest(2034)", "ReleaseObject"},
         kFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramedTest test;
        test.failGet = c.failGet;
        test.failPreamble = c.failPreamble;
        test.failWork = c.failWork;
        // The two entries share one frame; the poke form passes 1 to GetObject and PreambleTest
        // and calls PokeDevice in place of RunTest.
        EXPECT_EQ(c.poke ? test.DoPokeDevice() : test.DoRunTest(), c.result);
        EXPECT_EQ(test.Calls(), c.calls);
    }
}

TEST(ComponentTestEx, AFailedPreambleOnTheTestThreadReleasesAndReportsTheError) {
    Collector page;
    FramedTest test;
    test.SetPostTarget(&page);
    test.failPreamble = kFail;
    CComponentStart start;
    // Two passes are asked for, so a single set of frame calls below shows that the first failure
    // ended the run.
    start.m_Count = 2;
    // Names the base class because the RunTest without arguments in FramedTest hides this one.
    ASSERT_NE(test.CComponentTest::RunTest(&start), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    EXPECT_EQ(test.Calls(),
              (std::vector<std::string>{"GetObject(0)", "PreambleTest(0)", "ReleaseObject"}));
    EXPECT_EQ(page.Codes(), (std::vector<uint32_t>{kPass, kError, kTestEnded}));
}

namespace {
// A plain test without a frame, whose different id and name give it a settings section apart from
// that of ScriptedTest.
class FramedTestName : public CComponentTest {
public:
    FramedTestName() : CComponentTest(99, "Other", nullptr) {}
};
} // namespace

// --- Initialise: log hooks, system-test word
// ------------------------------------------------------

namespace {
// Guards the lines because the hook is called from the test thread as well as from the window's.
std::mutex g_LogLock;
std::vector<std::string> g_LogLines;
// The log hook handed to Initialise. The lines are never cleared between tests, so each test must
// look for a text that no other test writes.
void HostWrite(unsigned, int, char* text) {
    std::lock_guard<std::mutex> lock(g_LogLock);
    g_LogLines.emplace_back(text ? text : "");
}
// Looks for a part of a line, so whatever the log puts before or after the text does not matter.
bool LoggedContaining(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_LogLock);
    for (const std::string& line : g_LogLines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}
} // namespace

TEST(ComponentTestInitialise, PlugInLinesReachTheHostsLogHooks) {
    Collector page;
    ScriptedTest test;
    test.SetPostTarget(&page);
    // Only the write hook is given and the other three are null; a result other than 0 means
    // success.
    ASSERT_NE(test.Initialise(nullptr, "probe.so", 3, 1, &HostWrite, nullptr, nullptr, nullptr,
                              "/opt/bench/Component Tests", "English"),
              0);
    KxDBFnT write = nullptr;
    // Hooks that are not wanted are passed as null.
    test.GetHooks(&write, nullptr, nullptr, nullptr);
    EXPECT_EQ(write, &HostWrite);
    test.LogLine(0, " INFO: ", "Scripted::Initialise(): ", "from the window thread");
    // Logs from inside a pass, to show that the hooks work on the test thread and not just where
    // they were set.
    test.body = [](ScriptedTest& t, int) {
        t.LogLine(0, " WARNING: ", "Scripted::DoRunTest(): ", "from the test thread");
        return KxErrors::e_NoError;
    };
    CComponentStart start;
    ASSERT_NE(test.RunTest(&start), 0);
    ASSERT_TRUE(WaitUntil([&] { return page.Has(kTestEnded); }));
    // The parts given to LogLine must arrive joined in one line, in the order they were passed.
    EXPECT_TRUE(LoggedContaining(" INFO: Scripted::Initialise(): from the window thread"));
    EXPECT_TRUE(LoggedContaining(" WARNING: Scripted::DoRunTest(): from the test thread"));
    EXPECT_STREQ(test.GetFileName(), "probe.so");
    // The 3 is the level passed to Initialise above.
    EXPECT_EQ(test.GetInitialDebugLevel(), 3u);
}

TEST(ComponentTestInitialise, AnUnsetSystemTestWordTakesTheFolders) {
    struct Case {
        int32_t preset;
        const char* folder;
        int32_t expected;
    };
    // An unset word is decided by the folder's last part, in either letter case, with either kind
    // of slash and with a slash at the end. A word already set to 0 or 1 stays, even where the
    // folder says otherwise, as the last two rows show.
    const Case cases[] = {
        {CComponentData::kUnset, "/opt/bench/System Tests", 1},
        {CComponentData::kUnset, "C:\\bench\\system tests\\", 1},
        {CComponentData::kUnset, "/opt/bench/Component Tests", 0},
        {0, "/opt/bench/System Tests", 0},
        {1, "/opt/bench/Component Tests", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ScriptedTest test;
        // Set before Initialise, which is the call that settles an unset word.
        test.GetTestData().m_bSystemTest = c.preset;
        test.Initialise(nullptr, "x.so", 1, 1, nullptr, nullptr, nullptr, nullptr, c.folder,
                        "English");
        EXPECT_EQ(test.GetTestData().m_bSystemTest, c.expected);
        EXPECT_EQ(test.IsSystemTest(), c.expected);
    }
}

TEST(ComponentTestPrefs, SettingsLiveInASectionOfTheTestsOwn) {
    {
        ScriptedTest test;
        test.Initialise(nullptr, "x.so", 1, 1, nullptr, nullptr, nullptr, nullptr,
                        "/opt/bench/System Tests", "English");
        // Asked for twice to show that the test keeps one settings object and does not make a new
        // one for each call.
        CKxPrefs* prefs = test.GetPrefs();
        ASSERT_NE(prefs, nullptr);
        EXPECT_EQ(test.GetPrefs(), prefs);
        ASSERT_EQ(prefs->SaveUsrParam("Start Power", "12.5", 0), 0);
    }
    // The first object is gone by now, so the value can only come from the stored settings and not
    // from its memory.
    ScriptedTest again;
    again.Initialise(nullptr, "x.so", 1, 1, nullptr, nullptr, nullptr, nullptr,
                     "/opt/bench/System Tests", "English");
    // The text is a new[] buffer that the caller frees. The check is an EXPECT, so the delete[]
    // below runs even when it fails.
    char* text = again.GetPrefs()->LoadUsrParam("Start Power", "none", 0);
    EXPECT_STREQ(text, "12.5");
    delete[] text;
    // Another test's section does not see it.
    FramedTestName other;
    other.Initialise(nullptr, "y.so", 1, 1, nullptr, nullptr, nullptr, nullptr,
                     "/opt/bench/System Tests", "English");
    // The fallback coming back shows that the key was not found in this test's section.
    text = other.GetPrefs()->LoadUsrParam("Start Power", "none", 0);
    EXPECT_STREQ(text, "none");
    delete[] text;
}

TEST(KxImageUtils, MemoryAndDebugLinesForTheImageLibrary) {
    // The block must come back filled with zeros, and it is released with the size it was asked
    // for.
    auto* block = static_cast<unsigned char*>(CKxImageUtils::VAllocFN(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(block[i], 0);
    CKxImageUtils::VFreeFN(block, 64);
    // A request for nothing gives null and not an empty block, so there is nothing to free.
    EXPECT_EQ(CKxImageUtils::VAllocFN(0), nullptr);
    EXPECT_EQ(CKxImageUtils::GetLevel(), static_cast<int>(KxLogStreamC::GetDebugLevel()));
    { KxLogStreamC hooks(&HostWrite, nullptr, nullptr, nullptr); }
    // The stream object that set the hook is already gone here, so the line arrives only if the
    // hook outlives it.
    CKxImageUtils::Debug(0, "decoded %d lines", 17);
    EXPECT_TRUE(LoggedContaining("decoded 17 lines"));
}

TEST(ComponentTestStrings, OwnTableLanguageAndBaseTexts) {
    ScriptedTest test;
    test.SetString(10, "Testing ... please wait");
    test.SetLocalString("Deutsch", 10, "Test läuft ...");
    // Each text handed out belongs to the caller and goes back through ReleaseString, so it is
    // copied first. A null shows as "(null)" and cannot pass for the empty text expected below.
    auto text = [](char* s) {
        std::string copy = s ? s : "(null)";
        CComponentTest::ReleaseString(s);
        return copy;
    };
    EXPECT_EQ(text(test.GetString(10)), "Testing ... please wait");
    // An id without a text gives an empty string, not null.
    EXPECT_EQ(text(test.GetString(11)), "");
    // This text was never set on the test, so it comes from the base class's own strings.
    EXPECT_EQ(text(test.GetString(CComponentTest::kStrTestCompleted)), "Test completed OK");
    // The language takes effect here: before this call id 10 gave the English text although the
    // German one was already set.
    test.Initialise(nullptr, "x.so", 1, 1, nullptr, nullptr, nullptr, nullptr, "", "Deutsch");
    EXPECT_EQ(text(test.GetString(10)), "Test läuft ...");
    EXPECT_EQ(text(test.GetStringEnglish(10)), "Testing ... please wait");
}

// --- card sheet
// ------------------------------------------------------------------------------------

namespace {
// A page whose answers a test can switch: keep makes it refuse to be left, refuseApply makes it
// refuse an Apply.
class Card : public CCardPage {
public:
    Card(const char* title, int* applied) : CCardPage(500, title, nullptr), m_pApplied(applied) {}
    BOOL OnInitDialog() override {
        ++inits;
        return TRUE;
    }
    BOOL OnKillActive() override { return keep ? FALSE : TRUE; }
    BOOL OnApply() override {
        // Counted before the answer, so a refused Apply counts as well.
        ++*m_pApplied;
        return refuseApply ? FALSE : TRUE;
    }
    int inits = 0;
    bool keep = false;
    bool refuseApply = false;
    int* m_pApplied;
};
} // namespace

TEST(CardSheet, SelectsPagesByListNameAndNeighbours) {
    QWidget dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* selectorPlace = new QLabel("selector", &dialog);
    auto* sheetPlace = new QLabel("There are no tests defined", &dialog);
    // The ids link each placeholder to the control that takes its place in the SubclassDlgItem
    // calls below.
    KxSetDlgCtrlID(selectorPlace, 1003);
    KxSetDlgCtrlID(sheetPlace, 1013);
    layout->addWidget(selectorPlace);
    layout->addWidget(sheetPlace);

    auto* ctrl = new CCardSheetCtrl();
    auto* sheet = new CCardSheet();
    ASSERT_TRUE(ctrl->SubclassDlgItem(1003, &dialog));
    ASSERT_TRUE(sheet->SubclassDlgItem(1013, &dialog));
    // The sheet has taken over the placeholder's id, so looking it up finds the sheet and no
    // longer the label.
    EXPECT_EQ(KxGetDlgItem(&dialog, 1013), sheet);
    // The dialog is never shown, so isVisible would be false for everything in it; isVisibleTo
    // tells whether the label itself was hidden.
    EXPECT_FALSE(sheetPlace->isVisibleTo(&dialog));
    sheet->AttachCtrl(ctrl);

    int applied = 0;
    auto* a = new Card("Alpha", &applied);
    auto* b = new Card("Beta", &applied);
    auto* c = new Card("Gamma", &applied);
    EXPECT_EQ(sheet->Add(a), 0);
    EXPECT_EQ(sheet->Add(b), 1);
    EXPECT_EQ(sheet->Add(c), 2);
    // Adding a page again gives its existing index and adds nothing; the list still counts three
    // entries below.
    EXPECT_EQ(sheet->Add(b), 1);
    EXPECT_EQ(a->inits, 1);
    EXPECT_EQ(ctrl->count(), 3);
    EXPECT_STREQ(ctrl->GetEntryText(1), "Beta");
    // The first page added became the active one and stayed so when the others were added.
    EXPECT_EQ(sheet->GetActivePage(), a);
    EXPECT_TRUE(a->IsFirst());
    EXPECT_FALSE(a->IsLast());

    EXPECT_TRUE(sheet->SetSelection("Gamma"));
    EXPECT_EQ(ctrl->GetCurrentIndex(), 2);
    EXPECT_TRUE(c->IsLast());
    // An unknown name is refused and leaves the selection on Gamma, from where the next step back
    // reaches Beta.
    EXPECT_FALSE(sheet->SetSelection("Delta"));

    // The result tells whether the page reached is the first, not whether the move worked; SelNext
    // does the same for the last page.
    EXPECT_FALSE(ctrl->SelPrev()); // on Beta: not the first
    EXPECT_EQ(sheet->GetActivePage(), b);
    EXPECT_TRUE(ctrl->SelPrev()); // on Alpha: the first
    EXPECT_EQ(sheet->GetActivePage(), a);
    EXPECT_FALSE(ctrl->SelNext());
    EXPECT_TRUE(ctrl->SelNext());
    EXPECT_TRUE(ctrl->SelNext()); // stays on the last
    EXPECT_EQ(sheet->GetActiveIndex(), 2);

    // A page that refuses to be left keeps the sheet and the list.
    c->keep = true;
    // The page is asked before the change, so after a refusal the list and the sheet still agree
    // on index 2.
    EXPECT_FALSE(ctrl->SetSelection(0));
    EXPECT_EQ(sheet->GetActivePage(), c);
    EXPECT_EQ(ctrl->GetCurrentIndex(), 2);
    c->keep = false;

    b->refuseApply = true;
    EXPECT_FALSE(sheet->PressButton(CCardSheet::kApplyButton));
    // All three pages were asked although Beta refused; one refusal is enough to make the whole
    // result false.
    EXPECT_EQ(applied, 3);

    // A page deleted by its owner leaves the sheet and the list.
    delete b;
    EXPECT_EQ(sheet->GetPageCount(), 2);
    EXPECT_EQ(ctrl->count(), 2);
    EXPECT_STREQ(ctrl->GetEntryText(1), "Gamma");
    // Gamma moved from index 2 to 1, so the sheet has to follow the active page itself and not its
    // old index.
    EXPECT_EQ(sheet->GetActivePage(), c);
}

TEST(CardSheet, TheVisibleSubPageIsTheInnerSheetsActivePage) {
    int applied = 0;
    CCardSheet outer;
    auto* frame = new Card("Frame", &applied);
    outer.Add(frame);
    // The inner sheet is made on the frame page and then registered with it, which is what lets
    // the page answer for its sub pages.
    auto* inner = new CCardSheet(frame);
    frame->SetSubSheet(inner);
    auto* one = new Card("One", &applied);
    auto* two = new Card("Two", &applied);
    inner->Add(one);
    inner->Add(two);
    EXPECT_EQ(frame->GetVisibleSubPage(), one);
    // The frame is the only page of the outer sheet, so by that alone it would be first and last.
    // With a sub sheet the inner position counts too: on the first of two sub pages it is not yet
    // the last.
    EXPECT_TRUE(frame->IsFirst());
    EXPECT_FALSE(frame->IsLast());
    // Moving the inner sheet to its second page turns both answers round, though the outer sheet
    // has not changed.
    inner->SetActivePage(1);
    EXPECT_EQ(frame->GetVisibleSubPage(), two);
    EXPECT_FALSE(frame->IsFirst());
    EXPECT_TRUE(frame->IsLast());
}
