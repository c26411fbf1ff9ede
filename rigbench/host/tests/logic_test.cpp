// The host's display-free logic: texts, page state, timer, plate arithmetic,
// log header, shutdown dump.
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxRegistry.h"
#include "rigbenchcore/ElapsedTimer.h"
#include "rigbenchcore/HostLogic.h"

using namespace RigbenchHost;

namespace {

// Most checks call a plain function with fixed input and compare the whole text or number, while
// the page state is stepped through its events in chosen orders. The timer checks start a real
// timer, stop it and wait for its end before they trust the snapshot. The shutdown check routes
// log output through WriteHook into g_Lines, which Logged joins for searching. The log header
// check plants registry values with SetSuiteKey and reads them back through LogHeaderText. Both
// g_Lines and the registry values outlast the step that wrote them, so the order of steps inside
// those tests matters.
std::mutex g_Lock;
std::vector<std::string> g_Lines;
void WriteHook(unsigned, int, char* text) {
    std::lock_guard<std::mutex> guard(g_Lock);
    // A null text is stored as an empty line, because a std::string must not be built from a null
    // pointer.
    g_Lines.emplace_back(text ? text : "");
}
unsigned LevelHook() {
    return 100;
}
std::string Logged() {
    std::lock_guard<std::mutex> guard(g_Lock);
    // The lines are joined with no separator, so a phrase logged in several pieces is still found
    // by one search.
    std::string all;
    for (const auto& l : g_Lines)
        all += l;
    return all;
}

// A null argument leaves that value as it was, which lets a test change the service pack and keep
// the version. The function returns void because ASSERT_EQ needs it, and a failed assert leaves
// this helper but not the calling test.
void SetSuiteKey(const char* product, const char* sp) {
    HKEY key = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, kSuiteKey, 1, &key), KxErrors::e_NoError);
    if (product) KxRegistryC::SaveKeyData(key, "ProductVersion", product);
    if (sp) KxRegistryC::SaveKeyData(key, "SPVersion", sp);
    KxRegistryC::CloseKey(key, 1);
}

} // namespace

TEST(HostTexts, DurationTexts) {
    struct Case {
        double seconds;
        bool ms, round;
        const char* text;
    } cases[] = {
        {0, false, false, ""},
        {61, false, false, "1m, 1s"},
        {61, false, true, "1m, 1s"},
        {90061.25, true, false, "1 day, 1h, 1m, 1.250s"},
        {172800, false, false, "2 days"},
        {3600, false, false, "1h"},
        {0.4, false, true, ""},
        {0.25, true, false, "0.250s"},
    };
    // Units of zero are left out: 90061.25 s is 86400 + 3600 + 60 + 1.25, hence "1 day, 1h, 1m,
    // 1.250s", while 3600 s is just "1h". With rounding, 0.4 s becomes 0 and gives the empty text.
    for (const Case& c : cases)
        EXPECT_EQ(DurationText(c.seconds, c.ms, c.round), c.text) << c.seconds;
}

TEST(HostTexts, DatesPassesAndStates) {
    SYSTEMTIME t{};
    t.wYear = 2007;
    t.wMonth = 3;
    t.wDay = 15;
    t.wHour = 14;
    t.wMinute = 25;
    t.wSecond = 1;
    t.wMilliseconds = 250;
    EXPECT_EQ(DateText(t, false), "15/03/2007 14:25:01");
    EXPECT_EQ(DateText(t, true), "15/03/2007 14:25:01.250");
    // The pass index counts from 0, so index 2 shows as pass 3. A count of -1 has no total to
    // show, and a false first argument gives no text although index and count are set.
    EXPECT_EQ(PassText(true, 2, 3), "Pass 3 of 3");
    EXPECT_EQ(PassText(true, 6, -1), "Pass 7");
    EXPECT_EQ(PassText(false, 2, 3), "");
    struct {
        bool running;
        int result;
        const char* text;
        int picture; // a cancelled run shows the failed run's picture
    } states[] = {{true, 33542, "BUSY", 134},
                  {false, 0, "PASS", 133},
                  {false, 20, "FAIL", 132},
                  {false, 2050, "CANCELLED", 132},
                  {false, 33542, "????", 135}};
    for (const auto& s : states) {
        EXPECT_STREQ(StatisticsStateText(StatisticsState(s.running, s.result)), s.text);
        EXPECT_EQ(StatisticsPicture(StatisticsState(s.running, s.result)), s.picture) << s.text;
    }
}

TEST(HostTexts, StatisticsAverageDividesByPasses) {
    TimerSnapshot s;
    s.running = false;
    s.repeat = true;
    s.count = -1;
    // The index is zero-based, so the average is 10.0 / (3 + 1) = 2.5 s and the pass shows as 4.
    s.passIndex = 3; // four passes
    s.duration = 10.0;
    s.result = 0;
    const StatisticsTexts t = MakeStatisticsTexts(s);
    EXPECT_EQ(t.average, "2.500s");
    EXPECT_EQ(t.elapsed, "10.000s");
    EXPECT_EQ(t.pass, "4");
    EXPECT_EQ(t.status, "PASS");
    EXPECT_EQ(t.cancelButton, "Close");
    // The same snapshot set back to running must change the button and hide the average, although
    // the pass index and duration are still filled in.
    s.running = true;
    s.elapsed = 5;
    EXPECT_EQ(MakeStatisticsTexts(s).cancelButton, "Cancel Test");
    EXPECT_FALSE(MakeStatisticsTexts(s).showAverage);
}

TEST(HostTexts, StartRecordsAndWrongKind) {
    // With the second argument 0 the count is 1 and the 5 is ignored. With the second and third
    // set it is -1, the count PassText shows without a total; with the third 0 the given number is
    // taken.
    EXPECT_EQ(BuildStart(0, 0, 1, 5).m_Count, 1);
    EXPECT_EQ(BuildStart(0, 1, 1, 0).m_Count, -1);
    EXPECT_EQ(BuildStart(1, 1, 0, 3).m_Count, 3);
    EXPECT_EQ(BuildStart(1, 1, 0, 3).m_bPoke, 1);
    EXPECT_EQ(WrongKindText(true, "Good Page"),
              "The test: Good Page is NOT a system test you cannot run it from this page.");
    const std::string warning = WarningText(true, "Zad");
    EXPECT_NE(warning.find("All safety interlocks will be overridden, you will NOT be prompted for "
                           "any safety overrides."),
              std::string::npos);
    EXPECT_NE(warning.find("damage caused to the Zad Engine if you proceed with this test."),
              std::string::npos);
}

TEST(HostPageState, ControlsComeBackAfterBothEndsInEitherOrder) {
    for (bool testFirst : {true, false}) {
        // A fresh state for each order keeps the flags of the first round from answering for the
        // second. The first end must return false and the second true, whichever comes first.
        CTestPageState state;
        state.ClearFlags();
        state.Started(true, true);
        if (testFirst) {
            EXPECT_FALSE(state.TestEnded());
            EXPECT_TRUE(state.TimerEnded());
        } else {
            EXPECT_FALSE(state.TimerEnded());
            EXPECT_TRUE(state.TestEnded());
        }
    }
    // A test that did not start: the timer's end alone gives the controls.
    CTestPageState state;
    state.ClearFlags();
    state.Started(false, true);
    EXPECT_TRUE(state.TimerEnded());
}

TEST(HostPageState, OnlyTheFirstErrorDumpsUntilRearmed) {
    CTestPageState state;
    state.ClearFlags();
    EXPECT_FALSE(state.DumpArmed()); // clearing the flags leaves the dump as it was
    state.RearmDump();
    state.Started(true, true);
    EXPECT_TRUE(state.DumpArmed());
    EXPECT_TRUE(state.TakesDetail());
    // Disarming stands for the first error having been dumped: further detail is refused until the
    // dump is armed again, even though the test is still started.
    state.DisarmDump();
    EXPECT_FALSE(state.TakesDetail());
    state.RearmDump();
    EXPECT_TRUE(state.TakesDetail());
    const auto lines = ErrorDumpLines(true, "Good Page", "Script:", "boom", "STACK");
    EXPECT_EQ(lines.front(), "////////// BEGIN ERROR DUMP //////////");
    EXPECT_EQ(lines.back(), "//////////  END  ERROR DUMP //////////");
    // The search compares whole lines, so page, string and error text must share one line in
    // exactly this form.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "While testing: Good Page : Script: boom"),
              lines.end());
    // With the first argument false there is no BEGIN line, and a null error text leaves no
    // trailing colon.
    EXPECT_EQ(ErrorDumpLines(false, "G", "S", nullptr, "X").front(), "While testing: G : S");
}

// What the status line shows for a test's message: the string, then, when
// the message brought a text, a blank and that text; a "%s" in the string
// is no place for the text.
TEST(HostStatusText, TheStringAndItsTextOnce) {
    const struct {
        const char* string;
        const char* text;
        const char* shown;
    } cases[] = {
        {"Test failed:", "e_Laser_DeviceBroken: 21767", "Test failed: e_Laser_DeviceBroken: 21767"},
        {"Test failed.", nullptr, "Test failed."},
        {"Starting Imager, please wait...", nullptr, "Starting Imager, please wait..."},
        {"The test image cannot be read:", "a.tif", "The test image cannot be read: a.tif"},
        {"%s", "Connecting...", "%s Connecting..."},
        {"Failed opening file:%s", nullptr, "Failed opening file:%s"},
        {"", "Connecting...", " Connecting..."},
    };
    // A null text adds nothing, not even the blank, whereas an empty string followed by a text
    // still gets the blank in front.
    for (const auto& c : cases)
        EXPECT_EQ(StatusText(c.string, c.text), c.shown) << c.string;
}

TEST(HostPlate, StripsAndOverrides) {
    // 41 strips of 20 with 40 gaps of 5 take 1020 of the 1030, and a 42nd would need 1045. Zero
    // strip height and gap must give 0 strips.
    EXPECT_EQ(CalculateStrips(1030, 20, 5), 41);
    EXPECT_EQ(CalculateStrips(1030, 0, 0), 0);
    EXPECT_EQ(LimitStripCount(50, 41), 41);
    // A count of 0 is replaced by the fitting number, just as one above it is; 12 lies within the
    // limit and stays.
    EXPECT_EQ(LimitStripCount(0, 41), 41);
    EXPECT_EQ(LimitStripCount(12, 41), 12);
    // Lengths go in as millimetres and come out in metres, 1030 as 1.03, but the thickness is in
    // hundredths of a millimetre, 0.3 as 30. At 700 mm that would be 70000, above the 16-bit limit
    // of 65535.
    const COverrides o = BuildOverrides(745, 1030, 0.3, 80, true, true, true);
    EXPECT_DOUBLE_EQ(o.m_Height, 1.03);
    EXPECT_DOUBLE_EQ(o.m_Thickness, 30);
    EXPECT_EQ(o.m_PowerType, 0);
    EXPECT_EQ(o.m_bOverride, 1);
    // The 16-bit hundredths never wrap: 700 mm is kept at the largest value.
    EXPECT_DOUBLE_EQ(BuildOverrides(1, 1, 700, 0, false, false, false).m_Thickness, 65535);
    EXPECT_EQ(BuildOverrides(1, 1, 1, 0, false, false, false).m_PowerType, 1);
}

TEST(HostStartup, SelectedTabAndLanguage) {
    // Indexes run from 0 to count - 1, so 4 of 4 is already outside and falls back to the first
    // tab, as -1 does.
    EXPECT_EQ(SelectedTabIndex(4, 4), 0);
    EXPECT_EQ(SelectedTabIndex(3, 4), 3);
    EXPECT_EQ(SelectedTabIndex(-1, 4), 0);
    const std::string before = ApplyLanguage("C");
    // The two calls must return the same text; what that text is stays open here.
    EXPECT_EQ(ApplyLanguage("English"), before);
}

TEST(HostTexts, AboutVersionKeepsUnknownWhenTheVersionIsUnread) {
    const struct {
        bool read;
        const char* version;
        const char* servicePack;
        const char* label;
    } cases[] = {{true, "2.1.0.7", "", "2.1.0.7"},
                 {true, "2.1.0.7", "3", "2.1.0.7 [ SP3 ] "},
                 {false, "", "3", "Unknown"},
                 {false, "", "", "Unknown"}};
    // An unread version gives "Unknown" even when a service pack was found. The blank after the
    // closing bracket belongs to the label.
    for (const auto& c : cases)
        EXPECT_EQ(AboutVersionText(c.read, c.version, c.servicePack), c.label)
            << c.version << "/" << c.servicePack;
}

TEST(HostStartup, LogHeaderNamesTheVersion) {
    // No key yet: the reason.
    EXPECT_EQ(LogHeaderText().rfind("Unable to get software version: ", 0), 0u) << LogHeaderText();
    SetSuiteKey("4.2", "1");
    EXPECT_EQ(LogHeaderText(), "Software Version:4.2 SP 1");
    // The version is still 4.2 from the call before. A service pack of "0" counts as none, but the
    // blank after the version remains.
    SetSuiteKey(nullptr, "0");
    EXPECT_EQ(LogHeaderText(), "Software Version:4.2 ");
}

TEST(HostShutdown, StackedErrorsAreDumped) {
    KxLogStreamC hooks(WriteHook, nullptr, nullptr, LevelHook);
    // Errors stacked by earlier tests would make the first shutdown report true.
    KxErrorC::ClearStack();
    EXPECT_FALSE(LogShutdown());
    // This must be checked before an error is stacked, because g_Lines is not emptied between the
    // two shutdowns.
    EXPECT_EQ(Logged().find("There are errors"), std::string::npos);
    KxErrorC::Stack("Somewhere::Fails(): ", KxErrors::e_BadMagicNumber, "left behind");
    EXPECT_TRUE(LogShutdown());
    const std::string all = Logged();
    EXPECT_NE(all.find("* !!!! There are errors on the error stack !!!! *"), std::string::npos);
    EXPECT_NE(all.find("left behind"), std::string::npos);
    EXPECT_NE(all.find("##########  END  APPLICATION ##########"), std::string::npos);
    // The stacked error must not reach tests that run later in this process.
    KxErrorC::ClearStack();
}

// The start and end times are the system time (UTC), not the local time:
// under a zone five hours off UTC the hours are the system clock's.
TEST(HostTimer, StartAndEndAreTheSystemTime) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
    // pointer serves just to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "XXX-5", 1);
    ::tzset();
    CElapsedTimer timer;
    timer.SetTickMS(10);
    const SYSTEMTIME before = GetSystemTime();
    ASSERT_TRUE(timer.Start("Good Page", false, 1, false));
    timer.SetResult(0);
    timer.Stop();
    // The snapshot is read after the join, when the timer's thread has finished and the end time
    // is set.
    timer.Join();
    const SYSTEMTIME after = GetSystemTime();
    const TimerSnapshot s = timer.Snapshot();
    // The hour may turn during the run, so the hour before or the hour after is accepted.
    for (const SYSTEMTIME& t : {s.start, s.end})
        EXPECT_TRUE(t.wHour == before.wHour || t.wHour == after.wHour) << t.wHour;
    // If the zone were ignored, local and system hours would agree and the loop above would prove
    // nothing.
    EXPECT_NE(GetLocalTime().wHour, after.wHour) << "the zone took no effect";
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(HostTimer, EndClearsStartedBeforeTheEndCallback) {
    CElapsedTimer timer;
    timer.SetTickMS(10);
    std::mutex lock;
    std::condition_variable cv;
    int ends = 0;
    // It starts as true so that the later check passes only if the callback itself saw the timer
    // as not started.
    bool startedAtEnd = true;
    // This counter is atomic because its callback does not take the lock that guards the other
    // two.
    std::atomic<int> refreshes{0};
    timer.SetCallbacks([&] { ++refreshes; }, nullptr,
                       [&](const std::string& name, int cancel) {
                           std::lock_guard<std::mutex> g(lock);
                           EXPECT_EQ(name, "Good Page");
                           EXPECT_EQ(cancel, 0);
                           startedAtEnd = timer.IsStarted();
                           ++ends;
                           cv.notify_all();
                       });
    ASSERT_TRUE(timer.Start("Good Page", true, 3, false));
    timer.OnPass(0, 7);
    // Pass 7 of a count of 3 is held at the last index, 3 - 1 = 2.
    EXPECT_EQ(timer.Snapshot().passIndex, 2); // below the count
    timer.SetResult(0);
    timer.Stop();
    {
        std::unique_lock<std::mutex> g(lock);
        // The predicate also covers an end that came before the wait began, and the 30 seconds
        // keep a lost callback from hanging the run.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return ends == 1; }));
    }
    EXPECT_FALSE(startedAtEnd);
    const TimerSnapshot s = timer.Snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.result, 0);
    // The next start gets a timer of its own.
    ASSERT_TRUE(timer.Start("Good Page", false, 1, false));
    EXPECT_TRUE(timer.Snapshot().running);
    timer.Stop();
    {
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return ends == 2; }));
    }
    // The callbacks hold references to locals that are destroyed before the timer, so its thread
    // must be finished before the test returns.
    timer.Join();
    EXPECT_GT(refreshes.load(), 0);
}
