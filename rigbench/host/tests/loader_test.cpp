// TestDLLLoader against the test-only plug-ins (pages/testpage.cpp), copied
// into test folders beside the running copy of this program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KxAppUtils.h"
#include "KxErrorC.h"
#include "KxLogStream.h"
#include "KxMagic.h"
#include "KxQtWindow.h"
#include "platform/module_self.h"
#include "platform/notify.h"
#include "platetest/dialogs.h"
#include "rigbench/ComponentTest.h"
#include "rigbench/RigbenchMessages.h"
#include "rigbenchcore/TestDLLLoader.h"

namespace fs = std::filesystem;

namespace {

// What the process's log hooks and message boxes receive.
struct Captured {
    // Guards both vectors: a plug-in's test logs through WriteHook from its own thread while the
    // test's thread may be searching the lines.
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> boxes; // text, title
};
// One instance for the process, built at first use. The hooks are plain functions with no context
// argument, so they can reach their storage only through a call like this.
Captured& Capture() {
    static Captured captured;
    return captured;
}
// The text is copied, so the caller's buffer need not outlive the call; a null text is kept as an
// empty line. The function's address is also compared in the hand-over test.
void WriteHook(unsigned, int, char* text) {
    std::lock_guard<std::mutex> guard(Capture().lock);
    Capture().lines.emplace_back(text ? text : "");
}
// The hand-over test expects this same 100 back from GetInitialDebugLevel, so change both
// together.
unsigned LevelHook() {
    return 100;
}

// The EXPECT inside a helper marks the running test as failed but lets it go on with whatever the
// folder string holds.
std::string ProgramFolder() {
    KxCString folder;
    EXPECT_EQ(CKxAppUtils::GetModulePath(folder, true), KxErrors::e_NoError);
    return static_cast<const char*>(folder);
}

// RTLD_NOLOAD gives a handle only when the library is already in the process, so asking never
// loads it. A successful call still adds a reference, which dlclose gives back; without that the
// check itself would keep the library loaded and spoil later checks.
bool IsLoaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

// The names of destroyed test objects, each followed by a semicolon, in the order they went. The
// environment belongs to the process, so the record is still readable after the library that held
// the object is gone. Unset reads as empty.
std::string Deleted() {
    const char* text = std::getenv("RIGBENCH_TESTPAGES_DELETED");
    return text ? text : "";
}

// Waits without running the event loop (queued messages stay queued).
bool WaitQuietly(const std::function<bool()>& condition, int ms = 60000) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        // The condition is tried before the time, so one that already holds succeeds even with a
        // limit of 0.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Keeps copies of the messages as the event loop delivers them, so a test can look at them after
// the sender and its library are gone.
class Recorder : public CTestMessageTarget {
public:
    void OnTestMessage(const CTestMessage& message) override { messages.push_back(message); }
    std::vector<CTestMessage> messages;
};

// Answers with a fixed language, so the hand-over test can tell that the plug-in's language came
// from the application object given to the loader.
class LanguageApp : public CKxAppUtils {
public:
    void GetPreferredLanguage(KxCString& out) override { out = "Deutsch"; }
};

// The template for table rows: it expects the test plug-ins' tag and names no file yet. PageRow
// copies it and fills in the names.
const LIBRARY_CHECK_ST kPage = {nullptr, nullptr, KxMagic::kTestPlugin, 0, 0, 0, 0, 0, 0};
// With no id the row accepts the tag of whichever sub-system answers; the mismatch text then says
// "from sub-system: Any".
LIBRARY_CHECK_ST PageRow(const char* name, const char* id = nullptr) {
    LIBRARY_CHECK_ST row = kPage;
    row.fileName = name;
    row.subsystemId = id;
    return row;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        // The object is gone at the end of SetUp, but the hooks it installs belong to the process
        // and stay in force for the test.
        KxLogStreamC install(&WriteHook, nullptr, nullptr, &LevelHook);
        {
            std::lock_guard<std::mutex> guard(Capture().lock);
            // The storage is shared by the tests of this program, so lines left from an earlier
            // one could satisfy a Logged() check here.
            Capture().lines.clear();
            Capture().boxes.clear();
        }
        // Answers at once with OK, so a box raised by the loader is recorded and does not wait for
        // a user.
        plat::set_message_box_handler(
            [](const std::string& text, const std::string& title, unsigned) {
                std::lock_guard<std::mutex> guard(Capture().lock);
                Capture().boxes.emplace_back(text, title);
                return plat::kIdOk;
            });
        // The error stack outlives a test too. A leftover entry would be the first one, and the
        // box shows the first one.
        KxErrorC::ClearStack();
        // These variables steer the test pages and the tests do not unset them afterwards, so each
        // test starts by removing what the one before it set.
        unsetenv("RIGBENCH_TESTPAGES_DELETED");
        unsetenv("RIGBENCH_GOODPAGE_CONTROL");
        unsetenv("RIGBENCH_HUNGPAGE_RELEASE");
        unsetenv("RIGBENCH_WRONGTAG_TAG");
    }
    void TearDown() override {
        plat::set_message_box_handler({});
        KxErrorC::ClearStack();
    }

    // <program folder>/<sub> with the test pages (source file, name there).
    std::string Folder(const std::string& sub,
                       const std::vector<std::pair<std::string, std::string>>& pages) {
        const std::string folder = ProgramFolder() + "/" + sub;
        // An existing folder is no error, so repeated runs work.
        fs::create_directories(folder);
        // One source may be copied under several names; each copy is a file of its own and so
        // loads as a separate library.
        for (const auto& [source, name] : pages)
            fs::copy_file(std::string(RIGBENCH_TEST_PAGES_DIR) + "/" + source, folder + "/" + name,
                          fs::copy_options::overwrite_existing);
        return folder;
    }

    static bool Logged(const std::string& part) {
        std::lock_guard<std::mutex> guard(Capture().lock);
        for (const std::string& line : Capture().lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // ToString returns an array that the caller must free with delete[], so the text is copied out
    // first. A null result reads as empty.
    static std::string StackText() {
        char* text = KxErrorC::GetStack()->ToString(false, false);
        std::string out = text ? text : "";
        delete[] text;
        return out;
    }
};

TEST_F(Loader, AFolderWithoutPlugInsGives2032) {
    LIBRARY_CHECK_ST rows[] = {PageRow("goodpage.dll")};
    // "Empty Tests" holds just a text file and "Missing Tests" is not created here: a folder
    // without plug-ins and an absent folder must give the same error and the same log line.
    Folder("Empty Tests", {});
    std::ofstream(ProgramFolder() + "/Empty Tests/readme.txt") << "not a plug-in\n";
    for (const char* sub : {"Missing Tests", "Empty Tests"}) {
        SCOPED_TRACE(sub);
        TestDLLLoader loader(rows, 1);
        EXPECT_EQ(loader.LoadDLLTests(sub), KxErrors::e_UnableToOpenLibrary);
        EXPECT_EQ(loader.GetCount(), 0);
        EXPECT_TRUE(Logged(" INFO: CTestDLLLoader::LoadDLLTests(): No dll tests located in:" +
                           ProgramFolder() + "/" + sub));
    }
}

TEST_F(Loader, FilesThatGiveNoTestAreSkippedAndFreed) {
    // The prefixes a_ to d_ fix the scan order. The good page comes last, so finding it shows that
    // the scan went on after each of the three bad files.
    const std::string folder = Folder("Skip Tests", {{"notalibrary.so", "a_notalibrary.so"},
                                                     {"nogettestpage.so", "b_nogettest.so"},
                                                     {"nulltestpage.so", "c_nulltest.so"},
                                                     {"goodpage.so", "d_good.so"}});
    // The row says .dll while the file on disk ends in .so; the loader matches them regardless of
    // the extension.
    LIBRARY_CHECK_ST rows[] = {PageRow("d_good.dll")};
    TestDLLLoader loader(rows, 1);
    EXPECT_EQ(loader.LoadDLLTests("Skip Tests"), KxErrors::e_NoError);
    ASSERT_EQ(loader.GetCount(), 1);
    EXPECT_STREQ(loader.GetTest(0)->GetTestName(), "Good Page");
    EXPECT_TRUE(Logged(" WARNING: CTestDLLLoader::LoadDLLTests(): unable to load: " + folder +
                       "/a_notalibrary.so "));
    EXPECT_TRUE(Logged(" WARNING: CTestDLLLoader::LoadDLLTests(): unable to locate function "
                       "\"GetTest\" in: " +
                       folder + "/b_nogettest.so "));
    EXPECT_TRUE(Logged(" WARNING: CTestDLLLoader::LoadDLLTests(): GetTest returned no test "
                       "object in: " +
                       folder + "/c_nulltest.so"));
    // These two could be opened but gave no test, so the loader must have closed them again.
    EXPECT_FALSE(IsLoaded(folder + "/b_nogettest.so"));
    EXPECT_FALSE(IsLoaded(folder + "/c_nulltest.so"));
    EXPECT_TRUE(IsLoaded(folder + "/d_good.so"));
    EXPECT_TRUE(Capture().boxes.empty());
}

TEST_F(Loader, InitialiseHandsOverTheHostsSettingsInNameOrder) {
    // The files are listed in reverse of the expected order, and one has its extension in
    // capitals, which must still count as a plug-in.
    const std::string folder =
        Folder("Init Tests", {{"goodpage.so", "zeta.so"}, {"goodpage.so", "Alpha.SO"}});
    LanguageApp app;
    // With no table there is no row to name a file, so no tag is checked.
    TestDLLLoader loader(nullptr, 0, &app);
    ASSERT_EQ(loader.LoadDLLTests("Init Tests"), KxErrors::e_NoError);
    ASSERT_EQ(loader.GetCount(), 2);
    const char* names[] = {"Alpha.SO", "zeta.so"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        CComponentTest* test = loader.GetTest(i);
        EXPECT_STREQ(test->GetFileName(), names[i]);
        EXPECT_EQ(loader.GetEntries()[static_cast<std::size_t>(i)].fileName, names[i]);
        EXPECT_EQ(test->GetTestFolder(), folder);
        EXPECT_STREQ(test->GetLanguage(), "Deutsch");
        EXPECT_EQ(test->GetInitialDebugLevel(), 100u);
        const TestDLLLoader::Entry& entry = loader.GetEntries()[static_cast<std::size_t>(i)];
        // The handle given to the test must be that of the plug-in itself, found here from the
        // address of its own GetTest.
        EXPECT_EQ(test->GetModule(), plat::module_containing(entry.module->own_symbol("GetTest")));
        // Without this, the comparison above would also pass if both sides were null.
        EXPECT_NE(test->GetModule(), nullptr);
        KxDBFnT write = nullptr;
        // Null is passed for the hooks that are not asked for.
        test->GetHooks(&write, nullptr, nullptr, nullptr);
        EXPECT_EQ(write, &WriteHook);
    }
    EXPECT_EQ(loader.GetTest(2), nullptr);
}

TEST_F(Loader, ALibraryWithoutItsOwnTagLoadsWithAWarning) {
    // The base library it links reports a tag of its own: that one must not
    // be taken for the plug-in's.
    const std::string folder = Folder("NoTag Tests", {{"notagpage.so", "notagpage.so"}});
    // The row names the file, so the tag check does run; with no row the missing tag would go
    // unnoticed.
    LIBRARY_CHECK_ST rows[] = {PageRow("notagpage.dll")};
    TestDLLLoader loader(rows, 1);
    EXPECT_EQ(loader.LoadDLLTests("NoTag Tests"), KxErrors::e_NoError);
    EXPECT_EQ(loader.GetCount(), 1);
    EXPECT_TRUE(Logged(" WARNING: TestDLLLoader::VerifyMagic(): DLL: notagpage.so while looking "
                       "for: KxGetMagic, "));
    // A missing tag gives a log line but no entry on the error stack, unlike a wrong tag.
    EXPECT_TRUE(KxErrorC::IsEmpty());
}

TEST_F(Loader, AWrongTagStopsTheScanKeepingEarlierTestsAndFreeingItsOwn) {
    // The bad file sits between two good ones: the first must stay, and the third must not be
    // reached.
    const std::string folder = Folder("Wrong Tests", {{"goodpage.so", "a_good.so"},
                                                      {"wrongtagpage.so", "b_wrong.so"},
                                                      {"goodpage.so", "c_good.so"}});
    // Names match as the platform maps them, letter case ignored.
    LIBRARY_CHECK_ST rows[] = {PageRow("A_GOOD.dll"), PageRow("B_Wrong.DLL"),
                               PageRow("c_good.dll")};
    TestDLLLoader loader(rows, 3);
    EXPECT_EQ(loader.LoadDLLTests("Wrong Tests"), KxErrors::e_BadMagicNumber);
    ASSERT_EQ(loader.GetCount(), 1);
    EXPECT_EQ(loader.GetEntries()[0].fileName, "a_good.so");
    EXPECT_TRUE(IsLoaded(folder + "/a_good.so"));
    EXPECT_FALSE(IsLoaded(folder + "/b_wrong.so"));
    EXPECT_FALSE(IsLoaded(folder + "/c_good.so"));
    // Only the rejected page has been destroyed; the test from a_good.so is still alive in the
    // loader.
    EXPECT_EQ(Deleted(), "Wrong Tag Page;");

    // Tags are printed as 16 hex digits, so the expected 4B785450 appears with eight leading
    // zeros.
    const std::string expected = "The DLL: b_wrong.so is out of date, expected magic "
                                 "0x000000004B785450, got 0x0BADBADBADBADBAD, from sub-system: Any";
    EXPECT_NE(StackText().find(expected), std::string::npos) << StackText();
    EXPECT_NE(StackText().find("TestDLLLoader::VerifyMagic(): "), std::string::npos);
    ASSERT_EQ(Capture().boxes.size(), 1u);
    EXPECT_NE(Capture().boxes[0].first.find(expected), std::string::npos);
    EXPECT_NE(Capture().boxes[0].first.find("ERROR: 0x000007d2"), std::string::npos); // code 2002

    loader.UnloadAll();
    EXPECT_FALSE(IsLoaded(folder + "/a_good.so"));
    // The list grows at its end, so the good page's name follows the one recorded during the scan.
    EXPECT_EQ(Deleted(), "Wrong Tag Page;Good Page;");
}

// The box shows the top entry of the stack, its first one, titled with the
// application's name.
TEST_F(Loader, AWrongTagShowsTheTopOfTheStackTitledWithTheApplication) {
    Folder("Top Tests", {{"wrongtagpage.so", "wrong.so"}});
    LIBRARY_CHECK_ST rows[] = {PageRow("wrong.dll")};
    // Put on the stack before the load, so it is the first entry and the loader's own error comes
    // after it.
    KxErrorC::Stack("Earlier::Step(): ", KxErrors::e_MemoryAllocationFailed, "an earlier failure");
    TestDLLLoader loader(rows, 1);
    EXPECT_EQ(loader.LoadDLLTests("Top Tests"), KxErrors::e_BadMagicNumber);
    EXPECT_NE(StackText().find("The DLL: wrong.so is out of date"), std::string::npos);
    ASSERT_EQ(Capture().boxes.size(), 1u);
    const std::string& text = Capture().boxes[0].first;
    EXPECT_NE(text.find("REASON: an earlier failure"), std::string::npos) << text;
    // The mismatch is on the stack, as checked above, yet the box must not show it.
    EXPECT_EQ(text.find("out of date"), std::string::npos) << text;
    EXPECT_EQ(Capture().boxes[0].second, static_cast<const char*>(KxApplicationName()));
    // Rules out the case where both titles are empty and the comparison above proves nothing.
    EXPECT_FALSE(Capture().boxes[0].second.empty());
}

TEST_F(Loader, TagCheckCases) {
    // One file serves all the cases; its tag is read as hex from the environment, so "1234" is
    // reported as 0x0000000000001234.
    Folder("Tag Tests", {{"wrongtagpage.so", "tagged.so"}});
    struct Case {
        const char* what;
        LIBRARY_CHECK_ST row;
        const char* tag; // RIGBENCH_WRONGTAG_TAG
        KxErrors::KxErrorT result;
        const char* stacked; // the text on the stack, or null
    } cases[] = {
        {"tag agrees", PageRow("Tagged.dll"), "4B785450", KxErrors::e_NoError, nullptr},
        {"unknown sub-system", PageRow("tagged.dll", "unknown"), "4B785450",
         KxErrors::e_InvalidSubSystemId,
         "The DLL tagged.so does not contain a subsystem with ID unknown"},
        {"tag of a named sub-system differs", PageRow("tagged.dll", "engine"), "1234",
         KxErrors::e_BadMagicNumber,
         "The DLL: tagged.so is out of date, expected magic 0x000000004B785450, got "
         "0x0000000000001234, from sub-system: engine"},
        {"a file that no row names is not checked", PageRow("other.dll"), "1234",
         KxErrors::e_NoError, nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failing case leaves its entries behind, which would break the IsEmpty check of a later
        // one.
        KxErrorC::ClearStack();
        // Must be set before the load, because the loader asks for the tag while it scans.
        setenv("RIGBENCH_WRONGTAG_TAG", c.tag, 1);
        // The row is passed as a table of one. The loader lives for one turn of the loop, so the
        // library is freed before the next case loads it with another tag.
        TestDLLLoader loader(&c.row, 1);
        EXPECT_EQ(loader.LoadDLLTests("Tag Tests"), c.result);
        // e_NoError is zero, so a failed case expects no tests and a successful one expects the
        // single page.
        EXPECT_EQ(loader.GetCount(), c.result ? 0 : 1);
        if (c.stacked) {
            EXPECT_NE(StackText().find(c.stacked), std::string::npos) << StackText();
            // The stacked text carries code 2002 (0x7d2) in both kinds of failure, even where
            // LoadDLLTests returns e_InvalidSubSystemId.
            EXPECT_NE(StackText().find("ERROR: 0x000007d2"), std::string::npos);
        } else {
            EXPECT_TRUE(KxErrorC::IsEmpty());
        }
    }
}

TEST_F(Loader, AMessageOutlivesItsLibrary) {
    const std::string folder = Folder("Message Tests", {{"goodpage.so", "goodpage.so"}});
    const std::string control = folder + "/control.txt";
    // The page's script: the first word of a line is the command and the rest its argument, so the
    // first line sends the status "text from the plug-in".
    std::ofstream(control) << "status text from the plug-in\nprogress 40\nlog a plug-in line\n";
    setenv("RIGBENCH_GOODPAGE_CONTROL", control.c_str(), 1);
    Recorder recorder;
    {
        TestDLLLoader loader(nullptr, 0);
        ASSERT_EQ(loader.LoadDLLTests("Message Tests"), KxErrors::e_NoError);
        ASSERT_EQ(loader.GetCount(), 1);
        CComponentTest* test = loader.GetTest(0);
        test->SetPostInbox(recorder.GetInbox());
        CComponentStart start;
        // Two passes, so the script's status and progress messages are expected twice.
        start.m_Count = 2;
        ASSERT_NE(test->RunTest(&start), 0);
        // Waiting with the event loop running would deliver the messages while the library is
        // still loaded, and the test would prove nothing.
        ASSERT_TRUE(WaitQuietly([&] { return !test->IsAlive(); }));
        // The messages are still queued when the loader frees the library.
    }
    EXPECT_FALSE(IsLoaded(folder + "/goodpage.so"));
    // This wait does run the event loop, so the queued messages arrive now, after their library
    // has gone. The end message is the last, so the whole sequence is in by then.
    ASSERT_TRUE(platetest::WaitFor(
        [&] {
            return !recorder.messages.empty() &&
                   recorder.messages.back().m_Code == RigbenchMsg::kTestEnded;
        },
        30000));
    std::vector<uint32_t> codes;
    for (const CTestMessage& m : recorder.messages)
        codes.push_back(m.m_Code);
    using namespace RigbenchMsg;
    // Pass, status and progress for each of the two passes, then completion and end: eight
    // messages.
    EXPECT_EQ(codes, (std::vector<uint32_t>{kPass, kStatus, kProgress, kPass, kStatus, kProgress,
                                            kTestCompleted, kTestEnded}));
    ASSERT_NE(recorder.messages[1].Text(), nullptr);
    EXPECT_STREQ(recorder.messages[1].Text(), "text from the plug-in");
    // Progress travels in the high word of wParam; 40 is the figure from the control file.
    EXPECT_EQ(HighWord(recorder.messages[2].m_wParam), 40u);
    // The plug-in logs through the hooks the loader handed it.
    EXPECT_TRUE(Logged(" INFO: GoodPage::DoRunTest(): a plug-in line"));
}

TEST_F(Loader, AHungTestThreadKeepsItsLibraryUntilItEnds) {
    const std::string folder = Folder("Hung Tests", {{"hungpage.so", "hungpage.so"}});
    // The page's thread keeps running until this file appears.
    const std::string release = folder + "/release";
    setenv("RIGBENCH_HUNGPAGE_RELEASE", release.c_str(), 1);
    // The stop wait is shared by all tests of the class, so the old value is kept and put back
    // below.
    const unsigned long stopWait = CComponentTest::GetDefaultStopTimeout();
    // Short, so that UnloadAll soon gives up on a thread that will not end.
    CComponentTest::SetDefaultStopTimeout(200);
    Recorder recorder;
    {
        TestDLLLoader loader(nullptr, 0);
        ASSERT_EQ(loader.LoadDLLTests("Hung Tests"), KxErrors::e_NoError);
        ASSERT_EQ(loader.GetCount(), 1);
        CComponentTest* test = loader.GetTest(0);
        test->SetPostInbox(recorder.GetInbox());
        ASSERT_NE(test->RunTest(nullptr), 0);
        // The pass message comes as the pass begins: the thread is then in
        // the test's own code.
        ASSERT_TRUE(platetest::WaitFor([&] { return !recorder.messages.empty(); }, 30000));
        EXPECT_EQ(recorder.messages[0].m_Code, RigbenchMsg::kPass);
        // The thread cannot be stopped in time, so the loader drops the entry from its list but
        // parks the test and its library. Freeing them would pull the code out from under the
        // running thread.
        loader.UnloadAll();
        EXPECT_EQ(loader.GetCount(), 0);
    }
    CComponentTest::SetDefaultStopTimeout(stopWait);
    EXPECT_TRUE(Logged(" WARNING: TestDLLLoader::UnloadAll(): the test thread of hungpage.so did "
                       "not end; its test and library stay loaded"));
    EXPECT_TRUE(IsLoaded(folder + "/hungpage.so"));
    // The test object must not have been destroyed either, since its thread still uses it.
    EXPECT_EQ(Deleted(), "");
    // Returns how many libraries remain parked after trying to free them; the thread is still
    // running, so the count stays at 1.
    EXPECT_EQ(TestDLLLoader::ReleaseParked(), 1);

    std::ofstream(release) << "go\n";
    // Each poll tries the release again, and the count reaches 0 once the thread has ended.
    EXPECT_TRUE(WaitQuietly([] { return TestDLLLoader::ReleaseParked() == 0; }));
    EXPECT_FALSE(IsLoaded(folder + "/hungpage.so"));
    EXPECT_EQ(Deleted(), "Hung Page;");
}

} // namespace
