// The queue dialog and its property pages as plain models.
#include "spoolcfg/queue_pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "editor_fixture.h"
#include "spoolcfg/files.h"
#include "spoolcfg/queue_list.h"

namespace {

using editor_test::Boxes;
using spoolcfg::DataSet;
using spoolcfg::OutputQueue;
namespace fs = std::filesystem;

// The tests count on the two queues loaded here: index 0 is Proof and index 1 is Plate. Index 2,
// one past the end of the table, opens the dialog on a new queue.
class PagesTest : public editor_test::HomeTest {
protected:
    // The base class sets up first, and then InitData loads the tables. Both checks are fatal, so
    // a test body that indexes outputs[0] or outputs[1] doesn't run when loading has failed.
    void SetUp() override {
        HomeTest::SetUp();
        ASSERT_TRUE(data.InitData());
        ASSERT_EQ(data.tables.outputs.size(), 2u); // Proof, Plate
    }
    editor_test::QuietSound quiet;
    // dir belongs to a base class, so it is already constructed when this initializer asks for its
    // path. Nothing is loaded until SetUp calls InitData.
    DataSet data{dir.path()};
};

// The accepted case has to stay last. Each refused one must leave the table at two queues, and
// once " Fresh " is saved, index 2 is an existing queue and no longer a new one.
TEST_F(PagesTest, NewQueueNamesAreCheckedAtOk) {
    struct Case {
        const char* name;
        const char* refusal; // "" when accepted
    };
    const Case cases[] = {
        {"[New Output Queue]", "You must enter a name for this queue before continuing."},
        {"   ", "You must enter a name for this queue before continuing."},
        {"Left/Right", "The name of a queue cannot contain any of the following characters"},
        {"a:b", "The name of a queue cannot contain any of the following characters"},
        {"PROOF ", "This queue has the same name as queue 1.  Cannot save this queue."},
        {" Fresh ", ""},
    };
    for (const Case& c : cases) {
        Boxes boxes;
        spoolcfg::QueueDialogModel dlg(data, 2);
        EXPECT_TRUE(dlg.IsNew());
        // Without this the dialog would also refuse for want of a process, and the case meant to
        // succeed could not.
        dlg.work.noProcesses = true;
        dlg.name = c.name;
        const bool accepted = dlg.Accept();
        EXPECT_EQ(accepted, *c.refusal == '\0') << c.name;
        if (*c.refusal) {
            EXPECT_TRUE(boxes.Saw(c.refusal)) << c.name;
            EXPECT_EQ(data.tables.outputs.size(), 2u);
        }
    }
    ASSERT_EQ(data.tables.outputs.size(), 3u);
    // The blanks around " Fresh " are gone from the stored name, just as the trailing blank of
    // "PROOF " did not keep it from clashing with Proof.
    EXPECT_EQ(data.tables.outputs[2].name, "Fresh");
    ASSERT_TRUE(data.Store_TargetData());
    // The leading line break anchors the match to the start of a record, so a blank left before
    // the name would fail here. The test never set a hot folder: Hot Folder 3 is what the dialog
    // proposed for the third queue.
    EXPECT_NE(Read("Queues.cfg").find("\r\nFresh::0::" + home + "/Hot Folders/Hot Folder 3::202::"),
              std::string::npos);
}

// Two queues may share a hot folder: a copy, which starts on its original's
// folder, and a hot folder changed to another queue's are kept without a
// question.
TEST_F(PagesTest, ASharedHotFolderIsKeptWithoutAQuestion) {
    spoolcfg::QueueListModel list(data);
    // The copy is appended to the table, so with two queues loaded its index is 2.
    const int copy = list.Copy_Target(0);
    ASSERT_EQ(copy, 2);
    struct Case {
        const char* what;
        int index;
        std::string hotDir;
    } cases[] = {
        {"a copy on its original's folder", copy, home + "/Proof"},
        {"a copy on the input queue's folder", copy, home + "/In"},
        {"a copy on a folder of its own", copy, home + "/Proof copy"},
        {"a queue moved onto another's folder", 0, home + "/Plate"},
    };
    // The cases share one data set and build on each other. From the second case on, the copy is
    // already called "Proof again", which also shows that a queue does not clash with its own
    // name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Boxes boxes(plat::kIdNo);
        spoolcfg::QueueDialogModel dlg(data, c.index);
        if (c.index == copy) dlg.name = "Proof again";
        dlg.work.hotDir = c.hotDir;
        EXPECT_TRUE(dlg.Accept());
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
        EXPECT_EQ(data.tables.outputs.at(c.index).hotDir, c.hotDir);
    }
    // The last case moved Proof onto Plate's folder. Comparing the two table entries proves that
    // the folder really is shared, and that Plate was not moved away from it.
    EXPECT_EQ(data.tables.outputs[0].hotDir, data.tables.outputs[1].hotDir);
}

// The comparison ignores case and trailing blanks, so "Queue 1 " equals "queue 1". The number in
// the message counts from 1, so index 0 is reported as queue 1.
TEST_F(PagesTest, TrailingBlankNamesClashWithOtherCase) {
    Boxes boxes;
    data.tables.outputs[0].name = "queue 1";
    spoolcfg::QueueDialogModel dlg(data, 1);
    dlg.work.noProcesses = true;
    dlg.name = "Queue 1 ";
    EXPECT_FALSE(dlg.Accept());
    EXPECT_TRUE(boxes.Saw("This queue has the same name as queue 1."));
    // The dialog edits its own name and work, so a refused OK leaves the table entry as it was.
    EXPECT_EQ(data.tables.outputs[1].name, "Plate");
}

// One dialog is corrected step by step, and a refused Accept leaves it usable for the next try.
// First the process is missing, then the hot folder is a bare relative name. The last folder
// doesn't exist yet and is still accepted, so a path need not be on disk.
TEST_F(PagesTest, ANewQueueNeedsAProcessAndAUsableHotFolder) {
    Boxes boxes;
    spoolcfg::QueueDialogModel dlg(data, 2);
    dlg.name = "Fresh";
    EXPECT_FALSE(dlg.Accept());
    EXPECT_TRUE(boxes.Saw("You have no applications configured.  Cannot save this queue."));
    dlg.work.noProcesses = true;
    dlg.work.hotDir = "New";
    EXPECT_FALSE(dlg.Accept());
    EXPECT_TRUE(boxes.Saw("The chosen hot directory is not a valid path name."));
    dlg.work.hotDir = home + "/not yet made";
    EXPECT_TRUE(dlg.Accept());
}

// The queue dialog beeps and shows the stop icon when it refuses a name or a
// queue without a process; a path or queue name that a page cannot use is
// told in the information box, without a beep.
TEST_F(PagesTest, OnlyTheQueueChecksBeepWhenTheyRefuse) {
    using spoolcfg::QueueDialogModel;
    constexpr unsigned kStop = plat::kMbIconError, kInfo = plat::kMbIconInformation;
    constexpr unsigned kModal = plat::kMbTaskModal, kFront = plat::kMbSetForeground;
    struct Case {
        const char* what;
        // The function gets a scratch queue to build its page on, and returns what Accept
        // returned. Each case here is expected to return false.
        std::function<bool(OutputQueue&)> accept;
        const char* text;
        bool beep;
        unsigned style; // icon and modality
    };
    // Builds the accept function for the queue dialog cases. These open a new queue at index 2 and
    // ignore the scratch queue they are handed. A null hotDir keeps the folder the dialog
    // proposes.
    auto queue = [this](const char* name, bool noProcesses, const char* hotDir) {
        // The parameters are captured by value because the returned function runs later, in the
        // loop below, when this call has long ended.
        return [=, this](OutputQueue&) {
            QueueDialogModel dlg(data, 2);
            dlg.name = name;
            dlg.work.noProcesses = noProcesses;
            if (hotDir) dlg.work.hotDir = hotDir;
            return dlg.Accept();
        };
    };
    const Case cases[] = {
        {"queue without a name", queue("", true, nullptr),
         "You must enter a name for this queue before continuing.", true, kStop | kModal},
        {"queue name with a colon", queue("a:b", true, nullptr),
         "The name of a queue cannot contain", true, kStop | kModal},
        {"queue hot directory", queue("Fresh", true, "New"),
         "The chosen hot directory is not a valid path name.", false, kInfo | kModal | kFront},
        {"queue without a process", queue("Fresh", false, nullptr),
         "You have no applications configured.  Cannot save this queue.", true, kStop | kFront},
        {"queue name taken", queue("proof", true, nullptr),
         "This queue has the same name as queue 1.", true, kStop | kFront},
        {"Inputs hot directory",
         [this](OutputQueue& work) {
             spoolcfg::InputsPage page(data, work);
             page.hotDir = "New";
             return page.Accept();
         },
         "The chosen hot directory is not a valid path name.", false, kInfo | kModal | kFront},
        {"thumbnail directory",
         [this](OutputQueue& work) {
             spoolcfg::ThumbnailPage page(data, work, 0);
             page.dir = "New";
             return page.Accept();
         },
         "The chosen directory is not a valid path name.", false, kInfo | kModal | kFront},
        {"excluded files' directory",
         [this](OutputQueue& work) {
             spoolcfg::JobSettingsPage page(data, work);
             page.excludeDir = "New";
             return page.Accept();
         },
         "The chosen Filter directory for excluded files", false, kInfo | kModal | kFront},
        {"included files' directory",
         [this](OutputQueue& work) {
             // The include directory is put into the queue before the page is built, so the page
             // starts out with the bad value. The exclude directory above is instead changed on
             // the open page. Accept refuses both.
             work.includeDir = "New";
             spoolcfg::JobSettingsPage page(data, work);
             return page.Accept();
         },
         "The chosen Filter directory for included files", false, kInfo | kModal | kFront},
        {"waiting jobs' directory",
         [this](OutputQueue& work) {
             spoolcfg::MultiJobPage page(data, work, 0);
             // Two jobs are needed to get as far as the directory check: with one job at a time
             // the page accepts and resets the time-out action to never, as MultiJobSettings
             // shows.
             page.jobs = "2";
             page.ChooseAction(spoolcfg::kTimeoutMove);
             page.target = "New";
             return page.Accept();
         },
         "The chosen follow on directory is not a valid path name.", false,
         kInfo | kModal | kFront},
        {"waiting jobs' queue",
         [this](OutputQueue& work) {
             spoolcfg::MultiJobPage page(data, work, 0);
             page.jobs = "2";
             page.QueueChosen(1);
             // The typed text replaces the name of the queue chosen just before. Accept goes by
             // the text, so the earlier choice of queue 1 does not rescue an unknown name.
             page.target = "nowhere";
             return page.Accept();
         },
         "The chosen follow on queue has not been recognised.", false, kInfo | kModal | kFront},
        {"done directory",
         [this](OutputQueue& work) {
             spoolcfg::CleanUpPage page(data, work, 0);
             page.ChooseAction(spoolcfg::kActionMoveToDone);
             page.target = "New";
             return page.Accept();
         },
         "The chosen done directory for completed files", false, kInfo | kModal | kFront},
        {"completed jobs' queue",
         [this](OutputQueue& work) {
             spoolcfg::CleanUpPage page(data, work, 0);
             page.ChooseAction(spoolcfg::kActionPassUnchosen);
             page.target = "nowhere";
             return page.Accept();
         },
         "The chosen follow on queue has not been recognised.", false, kInfo | kModal | kFront},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works on a fresh copy of Proof, so changes made by one page reach neither the
        // table nor the next case.
        OutputQueue work = data.tables.outputs[0];
        Boxes boxes;
        // The sound recorder belongs to the fixture and lives through all the cases, so beeps from
        // the previous one must be cleared before counting.
        quiet.Clear();
        EXPECT_FALSE(c.accept(work));
        // Exactly one box is required: a refusal must not be told twice. The check is fatal
        // because the lines below read element 0 of both lists.
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_NE(boxes.texts[0].find(c.text), std::string::npos) << boxes.texts[0];
        EXPECT_EQ(quiet.Beeps(), c.beep ? 1u : 0u);
        // The mask keeps the icon and the two modality bits, so other style bits, such as the
        // choice of buttons, do not affect the comparison.
        EXPECT_EQ(boxes.styles[0] & (plat::kMbIconMask | kModal | kFront), c.style);
    }
}

// A candidate is skipped for either of two reasons. Number 3 exists on disk though no queue uses
// it, and number 4 is Proof's hot folder though it was never created, so 5 is the first one free.
TEST_F(PagesTest, NewHotFolderSkipsFoldersOnDiskAndInUse) {
    fs::create_directories(home + "/Hot Folders/Hot Folder 3");
    data.tables.outputs[0].hotDir = home + "/Hot Folders/Hot Folder 4";
    EXPECT_EQ(spoolcfg::Get_NewHotDir(data, 2), home + "/Hot Folders/Hot Folder 5");
    spoolcfg::QueueDialogModel dlg(data, 2);
    EXPECT_EQ(dlg.work.hotDir, home + "/Hot Folders/Hot Folder 5");
    EXPECT_EQ(dlg.work.doneDir, home + "/Done");
}

TEST_F(PagesTest, JobSettingsSummary) {
    struct Case {
        int state, copies, priority, jobs;
        const char* line;
    };
    // Copies and jobs at a time are mentioned only when above one, so the second case gives
    // nothing but the priority. A lower priority number is more urgent: 1 is 'Highest', 4 'Normal'
    // and 7 'Lowest'.
    const Case cases[] = {
        {7, 3, 2, 1, "Suspend jobs on arrival., run 3 copies per job. Default priority is 'High'."},
        {0, 1, 4, 1, "Default priority is 'Normal'."},
        {0, 2, 7, 3,
         "Run 2 copies per job. Default priority is 'Lowest'. Process 3 jobs at a time."},
        {7, 1, 1, 1, "Suspend jobs on arrival.. Default priority is 'Highest'."},
    };
    for (const Case& c : cases) {
        OutputQueue q;
        q.initialState = c.state;
        q.copies = c.copies;
        q.priority = c.priority;
        q.jobsAtATime = c.jobs;
        EXPECT_EQ(spoolcfg::JobSettingsLine(q), c.line);
    }
}

// The exclude directory chosen with "Browse...": the filter flags mark it
// chosen (bit 32 on, bit 16 off) and keep their other bits; OK stores both.
TEST_F(PagesTest, JobSettingsExcludeDirectoryChosenByBrowse) {
    struct Case {
        int before, after;
    };
    // In the third case 1 + 16 + 64 = 81 becomes 1 + 32 + 64 = 97: bit 16 goes, bit 32 comes, and
    // bits 1 and 64 stay. The last case already has bit 32 on and stays at 160.
    const Case cases[] = {{0, 32}, {16, 32}, {1 | 16 | 64, 1 | 32 | 64}, {32 | 128, 32 | 128}};
    for (const Case& c : cases) {
        // This is a reference into the table, not a copy as in most tests, so every round has to
        // set the flags again before it builds a page.
        OutputQueue& work = data.tables.outputs[0];
        work.filterFlags = c.before;
        spoolcfg::JobSettingsPage page(data, work);
        const std::string excluded = dir.path() + "/excluded";
        fs::create_directories(excluded);
        page.ExcludeDirChosen(excluded);
        // The choice first lands in the page's own copy of the queue. Accept then carries the
        // flags and the directory over to work.
        EXPECT_EQ(page.copy.filterFlags, c.after) << c.before;
        EXPECT_EQ(page.excludeDir, excluded);
        ASSERT_TRUE(page.Accept()) << c.before;
        EXPECT_EQ(work.filterFlags, c.after) << c.before;
        EXPECT_EQ(work.excludeDir, excluded);
    }
}

TEST_F(PagesTest, IdentityStoresBlankGroupsEmptyAndClearsTheSwitch) {
    OutputQueue work = data.tables.outputs[0];
    spoolcfg::IdentityPage page(data, work);
    page.mutexGroup = "   ";
    // The switch is stored only along with a group. Here the group is blank, so a ticked switch
    // still ends up as 0.
    page.switchQueue = true;
    page.outputIdentity = "\t";
    ASSERT_TRUE(page.Accept());
    EXPECT_EQ(work.mutexGroup, "");
    EXPECT_EQ(work.outputIdentity, "");
    EXPECT_EQ(work.switchQueue, 0);
}

TEST_F(PagesTest, IdentityChangeReachesTheWholeGroup) {
    data.tables.outputs[0].mutexGroup = "Setters";
    data.tables.outputs[1].mutexGroup = "Setters";
    spoolcfg::QueueDialogModel dlg(data, 0);
    spoolcfg::IdentityPage page(data, dlg.work);
    // Both queues name the group, yet it is listed once.
    EXPECT_EQ(page.MutexGroups(), std::vector<std::string>{"Setters"});
    page.switchQueue = true;
    ASSERT_TRUE(page.Accept());
    // The page has changed only the dialog's working queue. This call passes the switch on to the
    // other queues with the same group, so Plate changes although the dialog itself was never
    // accepted.
    dlg.IdentityClosed();
    EXPECT_EQ(data.tables.outputs[1].switchQueue, 1);
}

TEST_F(PagesTest, ThumbnailDirectoriesClashWhenSameOrNested) {
    struct Case {
        const char* a;
        const char* b;
        bool clash;
    };
    // The paths match when the shorter one equals the start of the longer, ignoring case, and the
    // longer then ends or goes on with a separator. "/d/low" is followed by '/' in "/d/Low/Q1", a
    // clash, but "/d/Low/Q1" is followed by '0' in "/d/Low/Q10", which is none. Leading blanks are
    // skipped, and an empty path clashes with nothing.
    const Case cases[] = {
        {"/d/Low/Q1", "/d/low", true},
        {"/d/Low/Q1", "/d/LOW/Q1", true},
        {"/d/Low/Q1", "/d/Low/Q10", false},
        {" \t/d/Low", "/d/low/", true},
        {"", "/d/Low", false},
        {"/d/Lower", "/d/Low", false},
        // Compared over the shorter one's length, a trailing separator
        // included: only the longer one's separator there makes a clash.
        {"/d/low/", "/d/low/q1", false},
        {"/d/low/", "/d/low//q1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spoolcfg::ThumbnailDirsClash(c.a, c.b), c.clash) << c.a << " " << c.b;
        // The arguments are swapped to show that the result does not depend on which queue is
        // being edited.
        EXPECT_EQ(spoolcfg::ThumbnailDirsClash(c.b, c.a), c.clash) << c.b << " " << c.a;
    }
    Boxes boxes;
    data.tables.outputs[1].thumbnailDir = home + "/Low/Q1";
    OutputQueue work = data.tables.outputs[0];
    spoolcfg::ThumbnailPage page(data, work, 0);
    page.dir = home + "/Low/Q10";
    EXPECT_TRUE(page.Accept());
    EXPECT_EQ(work.thumbnailDir, home + "/Low/Q10");
    // This is the parent of Plate's directory written in another case, so the check must ignore
    // case to refuse it.
    page.dir = home + "/low";
    EXPECT_FALSE(page.Accept());
    EXPECT_TRUE(boxes.Saw("The thumbnail directory should not be the parent or a child"));
    page.dir = "";
    EXPECT_TRUE(page.Accept());
    EXPECT_EQ(spoolcfg::ThumbnailLine(work), "No thumbnail image directory specified.");
}

TEST_F(PagesTest, MultiJobSettings) {
    OutputQueue q;
    q.jobsAtATime = 4;
    // 125 seconds are 2 minutes and 5 seconds, shown as 2:05 with the seconds padded to two
    // digits.
    q.timeoutSeconds = 125;
    q.timeoutAction = spoolcfg::kTimeoutRecycle;
    EXPECT_EQ(spoolcfg::MultiJobLine(q), "Wait up to 2:05 minutes for 4 jobs, then send all "
                                         "waiting jobs to the recycle bin.");

    Boxes boxes;
    OutputQueue jobPage = data.tables.outputs[0];
    jobPage.timeoutAction = spoolcfg::kTimeoutDelete;
    {
        spoolcfg::MultiJobPage page(data, jobPage, 0);
        // Nothing waits for further jobs when they run one at a time, so Accept drops the delete
        // action set above and stores never.
        page.jobs = "1";
        ASSERT_TRUE(page.Accept());
        EXPECT_EQ(jobPage.timeoutAction, spoolcfg::kTimeoutNever);
        EXPECT_EQ(spoolcfg::MultiJobLine(jobPage), "Process jobs individually.");
    }
    {
        spoolcfg::MultiJobPage page(data, jobPage, 0);
        page.jobs = "2";
        // The block before left the action at never, so the time-out has to be switched on before
        // passing to a queue can be chosen.
        page.ChooseTimeOut();
        page.ChoosePassToQueue();
        EXPECT_FALSE(page.Accept());
        EXPECT_TRUE(boxes.Saw("No queue for passing waiting jobs to has been chosen."));
        page.QueueChosen(1);
        page.target = "pLATE";
        ASSERT_TRUE(page.Accept());
        // The chosen queue is stored as its index in place of an action constant. "pLATE" is
        // matched without regard to case and gives index 1.
        EXPECT_EQ(jobPage.timeoutAction, 1);
    }
}

TEST_F(PagesTest, CleanUpStayTimeAndFollowOnQueue) {
    Boxes boxes;
    OutputQueue work = data.tables.outputs[0];
    spoolcfg::CleanUpPage page(data, work, 0);
    page.ChooseAction(spoolcfg::kActionPassUnchosen);
    // The four fields add up to seconds: 1 * 86400 + 2 * 3600 + 3 * 60 + 4 = 93784.
    page.days = "1";
    page.hours = "2";
    page.mins = "3";
    page.secs = "4";
    EXPECT_FALSE(page.Accept());
    EXPECT_TRUE(boxes.Saw("The chosen follow on queue has not been recognised.  Please correct "
                          "the entry or select another."));
    page.target = "plate";
    ASSERT_TRUE(page.Accept());
    EXPECT_EQ(work.completedDelay, 93784);
    EXPECT_EQ(work.completionAction, 1);

    page.ChooseAction(spoolcfg::kActionNothing);
    EXPECT_FALSE(page.StayTimeEnabled());
    EXPECT_FALSE(page.LimitEnabled());
}

// A leading quote ends the program at the closing quote. Otherwise it ends after ".exe" in either
// case, which lets an unquoted path contain blanks, and failing that at the first blank. Blanks
// around the arguments are dropped.
TEST(SplitPathText, ProgramEndsAtQuoteExeOrBlank) {
    struct Case {
        const char* text;
        const char* program;
        const char* args;
    };
    const Case cases[] = {
        {"/opt/Prog Files/tool.exe -x -y", "/opt/Prog Files/tool.exe", "-x -y"},
        {"  \"/opt/Prog Files/tool\"  -a ", "/opt/Prog Files/tool", "-a"},
        {"/usr/bin/tool -q", "/usr/bin/tool", "-q"},
        {"/a/TOOL.EXE", "/a/TOOL.EXE", ""},
    };
    for (const Case& c : cases) {
        std::string program, args;
        spoolcfg::SplitPathText(c.text, program, args);
        EXPECT_EQ(program, c.program) << c.text;
        EXPECT_EQ(args, c.args) << c.text;
    }
}

TEST_F(PagesTest, ProcessesPageBuildsASeriesGroup) {
    Boxes boxes;
    fs::create_directories(home + "/Prog Files");
    platetest::WriteFile(home + "/Prog Files/tool.exe", "");
    platetest::WriteFile(home + "/bin/next", "");
    OutputQueue work = data.tables.outputs[1]; // Plate: no process
    spoolcfg::ProcessesPage page(data, work);
    EXPECT_EQ(page.Count(), 0);

    page.pathEdit = "abc";
    EXPECT_FALSE(page.Commit());
    EXPECT_TRUE(boxes.Saw("String does not contain a valid application path"));

    page.pathEdit = home + "/Prog Files/tool.exe -x -y";
    // AddProcess saves the typed entry and moves on to an empty one, which Count leaves out. The
    // second program typed below therefore joins the list only when Accept commits it.
    ASSERT_TRUE(page.AddProcess());
    ASSERT_EQ(page.Count(), 1);
    EXPECT_EQ(page.list.processes[0].path, home + "/Prog Files/tool.exe");
    EXPECT_EQ(page.list.processes[0].args, "-x -y");
    page.pathEdit = home + "/bin/next";
    page.SetChain(0);
    page.SetAlone(true);
    page.list.priority = 'H';
    ASSERT_TRUE(page.Accept());
    EXPECT_TRUE(work.runsGroup);
    // With runsGroup set, appNumber is an index into the groups, and the group's members hold the
    // numbers of the single programs.
    const spoolcfg::GroupEntry& g = data.apps.groups[work.appNumber];
    ASSERT_EQ(g.count, 2);
    const std::string line =
        std::to_string(g.members[0]) + ",," + std::to_string(g.members[1]) + ":0::A::H";
    EXPECT_NE(spoolcfg::FormatApps(data.apps).find(line), std::string::npos) << line;
    EXPECT_EQ(spoolcfg::ProcessesLine(data, work), "2 processes running in series.");
}

TEST_F(PagesTest, ProcessesPageButtonsFollowTheList) {
    platetest::WriteFile(home + "/bin/p", "");
    OutputQueue work = data.tables.outputs[1];
    spoolcfg::ProcessesPage page(data, work);
    // AddProcess saves three entries, and Commit then saves the fourth without opening another. At
    // four the list is full, so Add and Insert go off, and Next is off because the last entry is
    // showing. Removing one entry turns Add and Insert back on.
    for (int i = 0; i < 3; ++i) {
        page.pathEdit = home + "/bin/p";
        ASSERT_TRUE(page.AddProcess());
    }
    page.pathEdit = home + "/bin/p";
    ASSERT_TRUE(page.Commit());
    ASSERT_EQ(page.Count(), 4);
    auto c = page.Controls();
    EXPECT_FALSE(c.add);
    EXPECT_FALSE(c.insert);
    EXPECT_TRUE(c.remove && c.previous && c.chain);
    EXPECT_FALSE(c.next);
    page.RemoveProcess();
    EXPECT_EQ(page.Count(), 3);
    c = page.Controls();
    EXPECT_TRUE(c.add && c.insert);
    page.ToggleNoProcesses();
    c = page.Controls();
    EXPECT_FALSE(c.add || c.remove || c.next || c.previous);
    EXPECT_TRUE(c.holdAll);
}

TEST_F(PagesTest, ProcessInstructionsUtilityGetsTheParametersAsOneArgument) {
    // The utility notes its arguments, then waits (bounded) for a go-ahead.
    const std::string utility = home + "/bin/config tool";
    const std::string notes = home + "/notes.txt";
    const std::string go = home + "/go";
    // The script writes its argument count and first argument before it waits, so the notes are
    // there while it still runs. The wait ends after 200 rounds of 0.05 seconds, about 10 seconds,
    // even if the go file never appears.
    platetest::WriteFile(utility, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + notes +
                                      "'\ni=0\nwhile [ ! -e '" + go +
                                      "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n");
    fs::permissions(utility, fs::perms::owner_all);
    // The name has a blank and a semicolon, which a shell would treat as separators. A count of 1,
    // the unbroken path in the notes and no file called "pwned" show that it was passed as a plain
    // argument.
    const std::string params = home + "/my params; touch pwned";
    platetest::WriteFile(params, "");

    OutputQueue work = data.tables.outputs[0];
    spoolcfg::ProcessInstructionsPage page(data, work);
    EXPECT_EQ(page.Program(), home + "/bin/rip.exe");
    page.isFile = true;
    page.params = params;
    page.utility = utility;
    // Edit starts the utility and returns without waiting for it. Until the utility ends, the page
    // is busy: OK and the file controls are disabled, and Accept refuses even when called
    // directly.
    ASSERT_TRUE(page.Edit());
    EXPECT_FALSE(page.OkEnabled());
    EXPECT_FALSE(page.FileControlsEnabled());
    EXPECT_FALSE(page.Accept());
    platetest::WriteFile(go, "");
    // Polls for at most 400 * 25 ms, about 10 seconds, so a utility that hangs fails the check
    // below instead of blocking the test run.
    for (int i = 0; i < 400 && page.Busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(page.Busy());
    EXPECT_TRUE(page.OkEnabled());
    EXPECT_EQ(platetest::ReadFile(notes), "1\n" + params + "\n");
    EXPECT_FALSE(fs::exists("pwned"));
    ASSERT_TRUE(page.Accept());
    EXPECT_EQ(work.params, params);
    EXPECT_TRUE(work.paramsNameFile);
    EXPECT_NE(Read("OEMApps.cfg").find(utility), std::string::npos);
}

TEST_F(PagesTest, AnAssociationToARemovedProgramIsReplacedNotShadowed) {
    // The parameter file's program was removed; the operator picks a new one.
    const std::string key = home + "/bin/rip.exe";
    // "old tool" is never created, so the association points to a program that is not there. The
    // second line belongs to another key and must survive the change.
    Write("OEMApps.cfg",
          "@HOME@/bin/rip.exe : @HOME@/bin/old tool\r\nOther : @HOME@/bin/plate\r\n");
    const std::string utility = home + "/bin/new tool";
    const std::string notes = home + "/opened.txt";
    platetest::WriteFile(utility, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + notes + "'\n");
    fs::permissions(utility, fs::perms::owner_all);
    const std::string params = home + "/rip.params";
    platetest::WriteFile(params, "");

    OutputQueue work = data.tables.outputs[0];
    {
        spoolcfg::ProcessInstructionsPage page(data, work);
        ASSERT_EQ(page.Program(), key);
        EXPECT_EQ(page.utility, "") << "an association to a removed program is not offered";
        page.utility = utility;
        page.isFile = true;
        page.params = params;
        ASSERT_TRUE(page.Accept());
    }
    // The whole file is compared, so this also proves that the line was replaced in its place. A
    // second line for the same key, added at the end, would leave the dead one to be found first.
    EXPECT_EQ(Read("OEMApps.cfg"),
              key + " : " + utility + "\r\nOther : " + home + "/bin/plate\r\n");

    // Opened again, the page finds the new program and it opens the file.
    spoolcfg::ProcessInstructionsPage again(data, work);
    // This page gets only the data and the stored queue. The utility comes back through the
    // association, while the file and its path come from what Accept wrote into work, so Edit
    // needs no further input.
    EXPECT_EQ(again.utility, utility);
    ASSERT_TRUE(again.Edit());
    for (int i = 0; i < 400 && again.Busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_FALSE(again.Busy());
    EXPECT_EQ(platetest::ReadFile(notes), params + "\n");
}

} // namespace

namespace {

TEST_F(PagesTest, IconsComeOnlyFromPictureFiles) {
    Boxes boxes;
    platetest::WriteFile(home + "/notes.txt", "just text\r\n");
    // Only the eight-byte PNG signature is real, and what follows is no image data. The file is
    // still accepted, so the check does not decode the picture.
    platetest::WriteFile(home + "/queue.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    OutputQueue work = data.tables.outputs[0];
    spoolcfg::InputsPage page(data, work);
    EXPECT_TRUE(page.ChangeIcon(home + "/queue.png"));
    EXPECT_EQ(page.iconFile, home + "/queue.png");
    EXPECT_FALSE(page.ChangeIcon(home + "/notes.txt"));
    EXPECT_TRUE(boxes.Saw("The file selected did not contain a valid icon or bitmap."));
    // A refused file also clears the icon chosen before it, and Accept then stores the queue
    // without one.
    EXPECT_EQ(page.iconFile, "");
    ASSERT_TRUE(page.Accept());
    EXPECT_EQ(work.iconFile, "");
}

} // namespace
