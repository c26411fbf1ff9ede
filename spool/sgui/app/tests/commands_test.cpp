// The job and queue commands: what each asks and what reaches the engine.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixture.h"
#include "sguiapp/Helpers.h"
#include "sguiapp/JobCommands.h"

using apptest::EntryLine;
using namespace sguiapp;
using V = std::vector<std::string>;

namespace {

SelectionSlot Job(const sgui::QueueBook& book, int id) {
    SelectionSlot s;
    s.is_job = true;
    s.job_id = id;
    if (const sgui::QEntry* j = book.FindJobRecord(id)) {
        s.state = j->state;
        s.queue = j->target;
    }
    return s;
}

struct Fixture : ::testing::Test {
    apptest::Console c{{EntryLine(7, 1, "a.tif", 0), EntryLine(8, 1, "b.tif", 0),
                        EntryLine(9, 1, "c.tif", 0), EntryLine(10, 0, "d.tif", 2),
                        EntryLine(11, 0, "e.tif", 0)}};
    JobCommands cmd{c.book, c.sent.Sender(), c.ui};
    std::vector<SelectionSlot> Sel(std::initializer_list<int> ids) {
        std::vector<SelectionSlot> out;
        for (int id : ids)
            out.push_back(Job(c.book, id));
        return out;
    }
};

TEST_F(Fixture, DoubleClickByState) {
    struct Case {
        int state;
        bool engine_active;
        std::string sent;
    } cases[] = {
        {sgui::JOB_WAITING, false, "3;30;7;;"},
        {sgui::JOB_PERMANENTLY_HELD, false, "3;17;7;;"},
        {sgui::JOB_SUSPENDED, true, "3;17;7;;"},
        {sgui::JOB_SUSPENDED, false, "3;30;7;;"},
        {sgui::JOB_ACTIVE, true, ""},
    };
    for (const auto& k : cases) {
        c.book.FindJobRecord(7)->state = k.state;
        c.sent.texts.clear();
        cmd.DoubleClickJob(7, k.engine_active);
        EXPECT_EQ(c.sent.texts, k.sent.empty() ? V{} : V{k.sent}) << k.state;
    }
    c.sent.texts.clear();
    cmd.DoubleClickQueue(1);
    c.book.targets[1].suspended = true;
    cmd.DoubleClickQueue(1);
    EXPECT_EQ(c.sent.texts, (V{"3;15;1;;", "3;16;1;;"}));
}

TEST_F(Fixture, DeleteYesToAllAndCancel) {
    c.ui.answers = {kAnswerYesToAll};
    EXPECT_TRUE(cmd.DeleteJobs(Sel({7, 8, 9}), false));
    EXPECT_EQ(c.sent.texts, (V{"3;10;7;;", "3;10;8;;", "3;10;9;;"}));
    EXPECT_EQ(c.ui.questions, (V{"Delete the file \"a.tif\"?"}));
    EXPECT_EQ(c.ui.to_all_enabled, (std::vector<bool>{true}));

    c.sent.texts.clear();
    c.ui.questions.clear();
    c.ui.answers = {kAnswerYes, kAnswerCancel};
    EXPECT_FALSE(cmd.DeleteJobs(Sel({7, 8, 9}), false));
    EXPECT_EQ(c.sent.texts, (V{"3;10;7;;"}));
    EXPECT_EQ(c.ui.questions.size(), 2u);

    // A single job: the to-all button is off. Recycle adds 0x10000.
    c.sent.texts.clear();
    c.ui.to_all_enabled.clear();
    c.ui.answers = {kAnswerYes};
    cmd.DeleteJobs(Sel({7}), true);
    EXPECT_EQ(c.sent.texts, (V{"3;10;65543;;"}));
    EXPECT_EQ(c.ui.to_all_enabled, (std::vector<bool>{false}));
}

TEST_F(Fixture, ASelectedJobThatHasGoneIsSkipped) {
    auto sel = Sel({7, 8});
    c.book.RemoveQEntry(7);
    c.ui.answers = {kAnswerYes};
    cmd.DeleteJobs(sel, false);
    EXPECT_EQ(c.sent.texts, (V{"3;10;8;;"}));
}

TEST_F(Fixture, CopiesRange) {
    struct Case {
        uint32_t copies;
        V sent;
        bool told;
    } cases[] = {
        {10000, {"3;18;655360007;;"}, false},
        {1, {"3;18;65543;;"}, false},
        {10001, {}, true},
        {0, {}, true},
    };
    for (const auto& k : cases) {
        c.sent.texts.clear();
        c.ui.boxes.clear();
        c.ui.numbers = {k.copies};
        c.ui.answers = {kAnswerOkNumber};
        cmd.ChangeCopies(Sel({7}));
        EXPECT_EQ(c.sent.texts, k.sent) << k.copies;
        EXPECT_EQ(c.ui.boxes.empty(), !k.told) << k.copies;
    }
    EXPECT_EQ(c.ui.boxes.at(0), "Number out of range.\r\n\r\nPlease enter number of copies in the "
                                "range 1 to 10000.");
    // The prompt is the dialog's own text, whatever the range.
    EXPECT_EQ(c.ui.questions.at(0), "Enter number of copies up to 1000");
}

TEST_F(Fixture, CopiesAndPriorityOkToAll) {
    c.ui.numbers = {5};
    c.ui.answers = {kAnswerOkToAll};
    cmd.ChangeCopies(Sel({7, 10, 8}));
    // The active job is passed over; the value holds for the rest.
    EXPECT_EQ(c.sent.texts, (V{"3;18;327687;;", "3;18;327688;;"}));

    c.sent.texts.clear();
    c.ui.priorities = {2};
    c.ui.answers = {kAnswerOkNumber, kAnswerNo};
    cmd.ChangePriority(Sel({7, 10, 8}));
    EXPECT_EQ(c.sent.texts, (V{"3;8;131079;;"}));
}

TEST_F(Fixture, AbortScope) {
    // Queue 0 processes two jobs at a time: the operator is asked.
    c.book.targets[0].jobs_at_a_time = 2;
    c.ui.abort_scope = 1;
    cmd.AbortJobs(Sel({10, 11}));
    EXPECT_EQ(c.sent.texts, (V{"3;5;-3;;0"}));
    c.sent.texts.clear();
    c.ui.abort_scope = 0;
    cmd.AbortJobs(Sel({10}));
    EXPECT_EQ(c.sent.texts, (V{"3;5;10;;"}));
    c.sent.texts.clear();
    c.ui.abort_scope = kAbortScopeCancel;
    cmd.AbortJobs(Sel({10}));
    EXPECT_TRUE(c.sent.texts.empty());
    // One job at a time: no question, however many jobs the queue holds.
    c.book.targets[0].jobs_at_a_time = 1;
    c.ui.abort_scope = kAbortScopeCancel;
    cmd.AbortJobs(Sel({10}));
    EXPECT_EQ(c.sent.texts, (V{"3;5;10;;"}));
    // Alone in a queue that processes two at a time: still asked.
    c.sent.texts.clear();
    c.book.targets[0].jobs_at_a_time = 2;
    c.book.RemoveQEntry(11);
    cmd.AbortJobs(Sel({10}));
    EXPECT_TRUE(c.sent.texts.empty());
}

TEST_F(Fixture, DropAndDrag) {
    cmd.DropFiles(1, {"/x/a b.tif", "/x/c.tif"}, true);
    cmd.DropFiles(0, {"/x/d.tif"}, false);
    EXPECT_EQ(c.sent.texts,
              (V{"3;64;1;/x/a b.tif::COPY;", "3;64;1;/x/c.tif::COPY;", "3;64;0;/x/d.tif::MOVE;"}));

    c.sent.texts.clear();
    LineRecord onto9{true, 1, 9};
    cmd.DragDrop(onto9, Sel({7}));
    cmd.DragDrop(LineRecord{true, 1, 7}, Sel({7}));
    EXPECT_EQ(c.sent.texts, (V{"3;11;589831;;"})); // (9 << 16) + 7; onto itself nothing

    // Into another queue: move, or copy with Ctrl.
    c.sent.texts.clear();
    cmd.DragDrop(LineRecord{false, 0, 0}, Sel({7}));
    c.ui.ctrl = true;
    cmd.DragDrop(LineRecord{false, 0, 0}, Sel({7}));
    EXPECT_EQ(c.sent.texts, (V{"3;13;7;;", "3;55;7;;"}));

    c.sent.texts.clear();
    cmd.DragDrop(LineRecord{false, 42, 0}, Sel({7}));
    EXPECT_TRUE(c.sent.texts.empty());
    EXPECT_NE(c.ui.boxes.back().find("Could not locate new queue's record"), std::string::npos);
}

TEST_F(Fixture, SuspendEngineHoldsWaitingJobsOfSuspendedQueues) {
    c.book.targets[1].suspended = true;
    cmd.SuspendEngine();
    EXPECT_EQ(c.sent.texts, (V{"3;9;7;;", "3;9;8;;", "3;9;9;;", "3;6;0;;"}));
}

TEST_F(Fixture, RequeueInASeriesQueueClearsLaterProcesses) {
    sgui::QEntry& j = *c.book.FindJobRecord(7);
    j.state = sgui::JOB_COMPLETED_OK;
    for (auto& p : j.processes)
        p.state = 4;
    c.ui.process_choice = 1;
    cmd.RequeueJob(j);
    EXPECT_EQ(c.sent.texts, (V{"3;12;7;;1"}));
    EXPECT_EQ(j.processes[0].state, 4);
    EXPECT_EQ(j.processes[1].state, 0);
    c.sent.texts.clear();
    j.state = sgui::JOB_COMPLETED_CANCELLED;
    cmd.RequeueJob(j);
    EXPECT_TRUE(c.sent.texts.empty());
}

TEST_F(Fixture, LaunchUsesArgumentVectors) {
    // A configured application with a quoted path and an argument; the job
    // file is one argument whatever it holds.
    c.book.targets[1].field41 = "\"/opt/my viewer/view\" -fast";
    c.book.FindJobRecord(7)->name = "a; rm -rf x.tif";
    consoletest::WriteFile(c.c_home() + "/hot/plate/a; rm -rf x.tif", "x");
    consoletest::WriteFile(c.c_home() + "/hot/proof/e.tif", "x");
    cmd.LaunchApplication(Sel({7, 11}));
    ASSERT_EQ(c.ui.launched.size(), 2u);
    EXPECT_EQ(c.ui.launched[0],
              (V{"/opt/my viewer/view", "-fast", c.c_home() + "/hot/plate/a; rm -rf x.tif"}));
    EXPECT_EQ(c.ui.launched[1], (V{"xdg-open", c.c_home() + "/hot/proof/e.tif"}));
}

// A configured application path with blanks and no quotes is one program,
// for Launch Application and for the requeue dialog's viewer alike.
TEST_F(Fixture, ApplicationPathsWithBlanks) {
    const std::string file = c.c_home() + "/hot/plate/a.tif";
    struct Case {
        std::string field41;
        V argv; // without the file
    } cases[] = {
        {"/opt/my viewer/view", {"/opt/my viewer/view"}},
        {"/opt/viewer", {"/opt/viewer"}},
        {"\"/opt/my viewer/view\"", {"/opt/my viewer/view"}},
        {"\"/opt/my viewer/view\" -fast", {"/opt/my viewer/view", "-fast"}},
        {"\"/opt/my viewer/view", {"/opt/my viewer/view"}},
    };
    for (const auto& k : cases) {
        c.book.targets[1].field41 = k.field41;
        V want = k.argv;
        want.push_back(file);
        EXPECT_EQ(sguiapp::ViewerCommand(c.book, 1, file), want) << k.field41;
        c.ui.launched.clear();
        cmd.LaunchApplication(Sel({7}));
        ASSERT_EQ(c.ui.launched.size(), 1u) << k.field41;
        EXPECT_EQ(c.ui.launched[0].size(), want.size()) << k.field41;
        EXPECT_EQ(c.ui.launched[0].front(), want.front()) << k.field41;
    }
}

// Launch Application starts the queue's program, or hands the file to the
// desktop when the queue has none, without looking at the file first; what
// becomes of the start is not reported.
TEST_F(Fixture, LaunchStartsAndReportsNothing) {
    struct Case {
        int job;
        bool starts;
    } cases[] = {
        {11, true},
        {11, false},
        {7, true}, // its file does not exist: the program is started all the same
    };
    for (const auto& k : cases) {
        c.ui.boxes.clear();
        c.ui.launched.clear();
        c.ui.launch_result = k.starts;
        cmd.LaunchApplication(Sel({k.job}));
        ASSERT_EQ(c.ui.launched.size(), 1u) << k.job;
        EXPECT_TRUE(c.ui.boxes.empty()) << k.job << " " << k.starts;
    }
}

// The image of a job is the file the engine's record names: a name below
// the hot directory, a full path, a path written with backslashes, or a name
// whose case differs from the file's; the viewer opens the file that exists.
TEST_F(Fixture, OpenImageFindsTheFileTheEngineNames) {
    consoletest::WriteFile(c.c_home() + "/platescope/platescope", "x");
    consoletest::WriteFile(c.c_home() + "/hot/proof/sub/Page1.TIF", "x");
    const std::string file = c.c_home() + "/hot/proof/sub/Page1.TIF";
    const std::string names[] = {"sub/Page1.TIF", file, "sub\\Page1.TIF", "SUB/page1.tif"};
    for (const auto& name : names) {
        c.ui.boxes.clear();
        c.ui.launched.clear();
        c.book.FindJobRecord(11)->name = name;
        cmd.OpenImage(Sel({11}));
        EXPECT_TRUE(c.ui.boxes.empty()) << name;
        ASSERT_EQ(c.ui.launched.size(), 1u) << name;
        EXPECT_EQ(c.ui.launched[0], (V{c.c_home() + "/platescope/platescope", file})) << name;
    }
}

// An active job's image is not opened, and nothing is said.
TEST_F(Fixture, OpenImageLeavesAnActiveJob) {
    consoletest::WriteFile(c.c_home() + "/platescope/platescope", "x");
    cmd.OpenImage(Sel({10}));
    EXPECT_TRUE(c.ui.launched.empty());
    EXPECT_TRUE(c.ui.boxes.empty());
}

TEST_F(Fixture, OpenImageNeedsTheFileAndTheViewer) {
    const std::string programs = c.c_home() + "/bin";
    cmd.OpenImage(Sel({11}));
    EXPECT_EQ(c.ui.boxes.back(), "No High Resolution image file was found.\r\n");
    consoletest::WriteFile(c.c_home() + "/hot/proof/e.tif", "x");
    cmd.OpenImage(Sel({11}));
    // A viewer beside the console is not looked for: only the one under
    // the spool home.
    EXPECT_EQ(c.ui.boxes.back(), "No viewing application found.\r\n\r\nPlease install platescope.");
    consoletest::WriteFile(programs + "/platescope", "x");
    c.ui.boxes.clear();
    cmd.OpenImage(Sel({11}));
    EXPECT_TRUE(c.ui.launched.empty());
    EXPECT_EQ(c.ui.boxes.size(), 1u);
    const std::string home_viewer = c.c_home() + "/platescope/platescope";
    consoletest::WriteFile(home_viewer, "x");
    cmd.OpenImage(Sel({11}));
    ASSERT_EQ(c.ui.launched.size(), 1u);
    EXPECT_EQ(c.ui.launched[0], (V{home_viewer, c.c_home() + "/hot/proof/e.tif"}));
}

} // namespace

namespace {

TEST(CompletionSummary, Texts) {
    apptest::Console c({EntryLine(7, 0, "one.tif", sgui::JOB_COMPLETED_OK),
                        EntryLine(8, 1, "two.tif", sgui::JOB_WAITING, 1),
                        EntryLine(9, 1, "three.tif", sgui::JOB_COMPLETED_ERROR)});
    // A single-process queue shows the job's own state.
    EXPECT_EQ(ProcessCompletionText(c.book, *c.book.FindJobRecord(7), 0).text,
              "The job was completed successfully.");
    sgui::QEntry& two = *c.book.FindJobRecord(8);
    two.processes[0].state = 0; // before the current process, no report
    EXPECT_EQ(ProcessCompletionText(c.book, two, 0).text, "[completion state not known]");
    EXPECT_EQ(ProcessCompletionText(c.book, two, 1).text,
              "The process has not started on this job yet.");
    sgui::QEntry& three = *c.book.FindJobRecord(9);
    three.processes[0].state = 5;
    three.processes[0].message = "disk full";
    three.processes[1].state = 2;
    EXPECT_EQ(ProcessCompletionText(c.book, three, 0).text,
              "An error occured as follows: disk full.");
    EXPECT_EQ(ProcessCompletionText(c.book, three, 0).icon, 209);
    EXPECT_EQ(ProcessCompletionText(c.book, three, 1).text,
              "[no information is currently held on this process]");
}

} // namespace
