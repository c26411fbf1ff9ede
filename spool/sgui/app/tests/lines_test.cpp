// The queue list's lines, the selection built from them and the menu
// states.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "sguiapp/LineModel.h"
#include "sguiapp/Selection.h"

using apptest::EntryLine;
using namespace sguiapp;

namespace {

std::vector<std::string> Codes(const LineModel& m) {
    std::vector<std::string> out;
    for (uint32_t id : m.lines)
        out.push_back(std::to_string(LineIndexOf(id)) + ":" + std::to_string(LineCodeOf(id)));
    return out;
}

using V = std::vector<std::string>;

TEST(LineModel, HeadersAndJobsInQueueOrder) {
    apptest::Console c(
        {EntryLine(7, 1, "a.tif", 0), EntryLine(8, 1, "b.tif", 0), EntryLine(9, 0, "c.tif", 0)});
    LineModel m(c.book);
    m.Build();
    // Headers expanded, jobs compact by default.
    EXPECT_EQ(Codes(m), (V{"0:0", "0:1", "0:2", "9:16", "1:0", "1:1", "1:2", "7:16", "8:16"}));

    m.SetQueueHeader(0, 0);
    m.SetQueueJobs(1, 1);
    EXPECT_EQ(Codes(m), (V{"0:3", "9:16", "1:0", "1:1", "1:2", "7:10", "7:11", "7:12", "7:13",
                           "7:14", "7:15", "8:10", "8:11", "8:12", "8:13", "8:14", "8:15"}));
    EXPECT_EQ(c.book.FindJobRecord(7)->lines_expanded, 1);

    m.SetAllJobs(0);
    m.SetAllHeaders(1);
    EXPECT_EQ(Codes(m), (V{"0:0", "0:1", "0:2", "9:16", "1:0", "1:1", "1:2", "7:16", "8:16"}));
}

TEST(LineModel, NewJobGoesBeforeTheQueuesLastJobOrAtTheBlockEnd) {
    apptest::Console c({EntryLine(7, 0, "a.tif", 0)});
    LineModel m(c.book);
    m.Build();
    c.book.AddQEntry(0, EntryLine(8, 0, "b.tif", 0));
    m.InsertJobLines(*c.book.FindJobRecord(8));
    // The new job is its queue's last job: its lines end the queue's block,
    // before the next queue's header.
    EXPECT_EQ(Codes(m), (V{"0:0", "0:1", "0:2", "7:16", "8:16", "1:0", "1:1", "1:2"}));
    m.DeleteJobLines(7);
    EXPECT_EQ(m.FindLine(7, kJobCompact), -1);
    EXPECT_EQ(m.JobFirstLine(8), 3);
}

// A job the engine appends or moves gets its lines right after those of the
// job directly before it in its queue, or right after the queue header when
// that job has none (with only active jobs shown, one that is not listed).
TEST(LineModel, AppendedAndMovedJobsFollowTheJobBeforeThem) {
    struct Case {
        const char* what;
        bool active_only;
        int32_t job;    // appended (new) or moved
        int32_t before; // the move's place (-1 the end); 0 for an append
        V lines;
    } cases[] = {
        {"append", false, 11, 0, {"1:0", "1:1", "1:2", "7:16", "8:16", "9:16", "10:16", "11:16"}},
        {"append behind an unlisted tail",
         true,
         11,
         0,
         {"1:0", "1:1", "1:2", "11:16", "7:16", "9:16", "10:16"}},
        {"move behind an unlisted job",
         true,
         10,
         9,
         {"1:0", "1:1", "1:2", "10:16", "7:16", "9:16"}},
        {"move to the end", false, 7, -1, {"1:0", "1:1", "1:2", "8:16", "9:16", "10:16", "7:16"}},
        {"move before another",
         false,
         10,
         8,
         {"1:0", "1:1", "1:2", "7:16", "10:16", "8:16", "9:16"}},
        {"move before itself", false, 8, 8, {"1:0", "1:1", "1:2", "7:16", "9:16", "10:16", "8:16"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Queue 1: 7 active, 8 waiting, 9 and 10 active (with only active
        // jobs shown, 8 has no lines); for the unlisted tail, 8 goes last.
        apptest::Console c({EntryLine(7, 1, "a.tif", sgui::JOB_ACTIVE), EntryLine(8, 1, "b.tif", 0),
                            EntryLine(9, 1, "c.tif", sgui::JOB_ACTIVE),
                            EntryLine(10, 1, "e.tif", sgui::JOB_ACTIVE)});
        if (k.active_only && k.before == 0) c.book.MoveQEntry(8, -1);
        LineModel m(c.book);
        m.show_active_only = k.active_only;
        m.Build();
        m.DeleteQueueHeader(0);
        if (k.before == 0) {
            c.book.AddQEntry(k.job, EntryLine(k.job, 1, "d.tif", sgui::JOB_ACTIVE));
        } else {
            ASSERT_TRUE(c.book.MoveQEntry(k.job, k.before));
            m.DeleteJobLines(k.job);
        }
        m.InsertJobLinesInPlace(*c.book.FindJobRecord(k.job));
        EXPECT_EQ(Codes(m), k.lines);
    }
}

TEST(LineModel, ActiveOnlyListsQueuesWithAShownJob) {
    apptest::Console c({EntryLine(7, 1, "a.tif", sgui::JOB_ACTIVE), EntryLine(8, 1, "b.tif", 0),
                        EntryLine(9, 0, "c.tif", 0)});
    LineModel m(c.book);
    m.show_active_only = true;
    m.Build();
    EXPECT_EQ(Codes(m), (V{"1:0", "1:1", "1:2", "7:16"}));
    m.SetShowActiveOnly(false);
    EXPECT_EQ(m.lines.size(), 9u);
}

// Only active jobs listed: a queue that runs or waits for files is listed
// with the jobs that are shown, in queue order; going idle it keeps its
// header only while a job is shown. Hidden queues and hidden jobs stay out.
TEST(LineModel, ActiveOnlyQueueReEvaluation) {
    apptest::Console c({EntryLine(7, 1, "a.tif", 0), EntryLine(8, 1, "b.tif", 0),
                        EntryLine(9, 1, "c.tif", 0), EntryLine(10, 0, "d.tif", 0)});
    LineModel m(c.book);
    m.show_active_only = true;
    m.Build();
    EXPECT_TRUE(m.lines.empty());
    EXPECT_FALSE(m.QueueShownInFull(1));

    m.ReEvaluateQueue(1, true);
    EXPECT_EQ(Codes(m), (V{"1:0", "1:1", "1:2"})) << "the header alone";
    // Jobs that became active behind the list's back go in queue order.
    c.book.FindJobRecord(9)->state = sgui::JOB_ACTIVE;
    c.book.FindJobRecord(7)->identifier_job = 1;
    m.ReEvaluateQueue(1, true);
    EXPECT_EQ(Codes(m), (V{"1:0", "1:1", "1:2", "7:16", "9:16"}));
    EXPECT_FALSE(m.QueueShownInFull(1)) << "job 8 is not listed";
    // Idle: the identifier job stays with its header, the ended job goes.
    c.book.FindJobRecord(9)->state = sgui::JOB_COMPLETED_OK;
    m.ReEvaluateQueue(1, false);
    EXPECT_EQ(Codes(m), (V{"1:0", "1:1", "1:2", "7:16"}));
    c.book.FindJobRecord(7)->identifier_job = 0;
    m.ReEvaluateQueue(1, false);
    EXPECT_TRUE(m.lines.empty());

    // Every job listed: shown in full.
    c.book.FindJobRecord(10)->state = sgui::JOB_ACTIVE;
    m.ReEvaluateQueue(0, true);
    EXPECT_TRUE(m.QueueShownInFull(0));
    // Jobs hidden: the header while it runs, no job.
    c.book.targets[0].jobs_hidden = true;
    EXPECT_FALSE(m.QueueShownInFull(0));
    m.ReEvaluateQueue(0, true);
    EXPECT_EQ(Codes(m), (V{"0:0", "0:1", "0:2"}));
    // A hidden queue keeps no lines.
    c.book.targets[0].jobs_hidden = false;
    c.book.targets[0].hidden = true;
    m.ReEvaluateQueue(0, true);
    EXPECT_TRUE(m.lines.empty());
}

TEST(LineModel, HiddenQueueAndHiddenJobs) {
    apptest::Console c({EntryLine(7, 1, "a.tif", 0), EntryLine(9, 0, "c.tif", 0)});
    LineModel m(c.book);
    m.Build();
    m.ShowQueue(0, true);
    EXPECT_EQ(Codes(m), (V{"1:0", "1:1", "1:2", "7:16"}));
    c.book.targets[0].jobs_hidden = true;
    m.ShowQueue(0, false);
    EXPECT_EQ(Codes(m), (V{"0:0", "0:1", "0:2", "1:0", "1:1", "1:2", "7:16"}));
}

TEST(LineModel, LineToRecord) {
    apptest::Console c({EntryLine(7, 1, "a.tif", 0)});
    LineModel m(c.book);
    m.SetAllJobs(1);
    m.Build();
    struct Case {
        int line;
        bool found;
        bool is_job;
        int queue;
    } cases[] = {
        {0, true, false, 0},   // queue 0's band: queue 0 (index 0)
        {3, true, false, 0},   // queue 1's band belongs to the queue before it
        {4, true, false, 1},   // queue 1's header text line
        {6, true, true, 1},    // job 7's first line
        {10, true, true, 1},   // its fourth process line
        {11, false, false, 0}, // its last line stands for nothing
        {99, false, false, 0},
    };
    for (const auto& k : cases) {
        auto r = m.RecordOf(k.line);
        ASSERT_EQ(r.has_value(), k.found) << k.line;
        if (!r) continue;
        EXPECT_EQ(r->is_job, k.is_job) << k.line;
        EXPECT_EQ(r->queue, k.queue) << k.line;
    }
}

TEST(Selection, OneSlotPerJobAndHeader) {
    apptest::Console c({EntryLine(7, 1, "a.tif", 0), EntryLine(8, 1, "b.tif", 2)});
    LineModel m(c.book);
    m.SetAllJobs(1);
    m.Build();
    // Two lines of job 7 and one of job 8, and queue 1's header line.
    const int j7 = m.JobFirstLine(7), j8 = m.JobFirstLine(8);
    auto sel = BuildSelection(m, {4, j7, j7 + 2, j8 + 1}, c.book);
    ASSERT_EQ(sel.size(), 3u);
    EXPECT_FALSE(sel[0].is_job);
    EXPECT_EQ(sel[1].job_id, 7);
    EXPECT_EQ(sel[2].job_id, 8);
    EXPECT_EQ(sel[2].state, sgui::JOB_ACTIVE);
}

TEST(Selection, EndsAtTheFirstLineWithoutARecord) {
    apptest::Console c({EntryLine(7, 1, "a.tif", 0), EntryLine(8, 1, "b.tif", 2)});
    LineModel m(c.book);
    m.SetAllJobs(1);
    m.Build();
    const int j7 = m.JobFirstLine(7), j7_last = m.JobLastLine(7), j8 = m.JobFirstLine(8);
    ASSERT_FALSE(m.RecordOf(j7_last)) << "a job's last line stands for nothing";
    // A selected line without a record ends the selection: the lines after
    // it are not acted on.
    auto sel = BuildSelection(m, {4, j7_last, j8}, c.book);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_FALSE(sel[0].is_job);
    // So does a job line whose record is gone.
    ASSERT_TRUE(c.book.RemoveQEntry(7));
    EXPECT_TRUE(BuildSelection(m, {j7, j8}, c.book).empty());
    sel = BuildSelection(m, {j8}, c.book);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].job_id, 8);
}

TEST(MenuStates, EntriesFollowStateAndSelection) {
    apptest::Console c({EntryLine(7, 1, "a.tif", 0), EntryLine(8, 1, "b.tif", 1),
                        EntryLine(9, 0, "c.tif", 7), EntryLine(10, 0, "d.tif", 2)});
    WindowState ready;
    ready.engine_ready = true;
    WindowState active = ready;
    active.engine_active = true;
    active.active_jobs = true;
    WindowState quitting = active;
    quitting.quit_requested = true;
    WindowState log = active;
    log.log_view_shown = true;

    auto job = [&](int id) {
        SelectionSlot s;
        s.is_job = true;
        s.job_id = id;
        s.state = c.book.FindJobRecord(id)->state;
        s.queue = c.book.FindJobRecord(id)->target;
        return s;
    };
    SelectionSlot queue0;
    queue0.queue = 0;
    struct Case {
        int id;
        WindowState w;
        std::vector<SelectionSlot> sel;
        bool enabled;
    } cases[] = {
        {kCmdSuspendEngine, active, {}, true},
        {kCmdSuspendEngine, ready, {}, false},
        {kCmdResumeEngine, ready, {}, true},
        {kCmdResumeEngine, active, {}, false},
        {kCmdAbort, active, {}, true},
        {kCmdAbort, ready, {}, false},
        {kCmdQuit, quitting, {}, false},
        {kCmdAbortJob, active, {job(10)}, true},
        {kCmdAbortJob, active, {job(7)}, false},
        {kCmdDeleteJob, active, {job(10)}, false},
        {kCmdDeleteJob, active, {job(10), job(7)}, true},
        {kCmdDeleteJob, quitting, {job(7)}, false},
        {kCmdDeleteJob, log, {job(7)}, false},
        {kCmdResumeJob, active, {job(8)}, true},
        {kCmdResumeJob, ready, {job(8)}, false}, // suspended job, engine suspended
        {kCmdResumeJob, ready, {job(9)}, true},  // held job
        {kCmdSuspendJob, active, {job(7)}, true},
        // Queue 1 runs a series group: a waiting job may be requeued.
        {kCmdRequeueJob, active, {job(7)}, true},
        {kCmdRequeueJob, active, {job(9)}, false},
        {kCmdSuspendQueue, active, {queue0}, true},
        {kCmdSuspendQueue, active, {queue0, job(9)}, false},
        {kCmdResumeQueue, active, {queue0}, false},
        {kCmdDisplayLog, log, {}, false},
        {kCmdOpenLog, log, {}, false},
        {kCmdOpenLog, active, {}, true},
        {kCmdDisplayQueue, log, {}, true},
        {kCmdOpenImage, WindowState{}, {job(7)}, true}, // needs no ready engine
        // Offered for a job in any state up to held, the active one too (the
        // command itself passes an active job over).
        {kCmdOpenImage, active, {job(10)}, true},
        {kCmdOpenImage, active, {job(10), job(7)}, true},
        {kCmdThumbnail, active, {job(10)}, true},
    };
    for (const auto& k : cases)
        EXPECT_EQ(MenuEntryEnabled(k.id, k.w, k.sel, c.book), k.enabled)
            << "entry " << k.id << " selection " << k.sel.size();
}

TEST(MenuStates, ChecksFollowTheDisplayModes) {
    apptest::Console c({EntryLine(7, 0, "a.tif", 0), EntryLine(8, 0, "b.tif", 0)});
    LineModel lines(c.book);
    lines.SyncQueues();
    c.book.FindJobRecord(8)->lines_expanded = 1;
    lines.queues[1].header = 0;
    lines.queues[1].jobs = 1;
    c.book.targets[1].jobs_hidden = 1;
    // Job 8's thumbnail is shown, job 7's is loading.
    const auto thumb = [](int32_t id) { return id == 8 ? 3 : 2; };
    auto job = [&](int id) {
        SelectionSlot s;
        s.is_job = true;
        s.job_id = id;
        s.queue = c.book.FindJobRecord(id)->target;
        return s;
    };
    auto queue = [](int q) {
        SelectionSlot s;
        s.queue = q;
        return s;
    };
    SelectionSlot gone = job(7);
    gone.job_id = 99;
    struct Case {
        int id;
        std::vector<SelectionSlot> sel;
        std::optional<bool> checked;
    } cases[] = {
        {kCmdCompactJob, {job(7)}, true},
        {kCmdCompactJob, {job(8), job(7)}, false},
        {kCmdCompactJob, {queue(0)}, std::nullopt},
        {kCmdCompactJob, {gone}, std::nullopt},
        {kCmdThumbnail, {job(8)}, true},
        {kCmdThumbnail, {job(7)}, false}, // compact
        {kCmdCompactQueueJobs, {queue(0)}, true},
        {kCmdCompactQueueJobs, {queue(1)}, false},
        {kCmdCompactQueueHeader, {queue(0)}, false},
        {kCmdCompactQueueHeader, {queue(1)}, true},
        {kCmdHideQueueJobs, {queue(1)}, true},
        {kCmdHideQueueJobs, {queue(0)}, false},
        {kCmdCompactQueueJobs, {queue(40)}, std::nullopt},
        {kCmdCompactQueueJobs, {}, std::nullopt},
        {kCmdDeleteJob, {job(7)}, std::nullopt},
    };
    for (const auto& k : cases)
        EXPECT_EQ(MenuEntryChecked(k.id, k.sel, c.book, lines, thumb), k.checked)
            << "entry " << k.id << " selection " << k.sel.size();
    // A job whose thumbnail is not shown leaves the entry unchecked.
    c.book.FindJobRecord(7)->lines_expanded = 1;
    EXPECT_EQ(MenuEntryChecked(kCmdThumbnail, {job(7)}, c.book, lines, thumb), false);
}

TEST(MenuStates, HelpTexts) {
    EXPECT_EQ(MenuHelpText(kCmdQuit, "Console", false),
              "Quit Console when all active jobs are complete.");
    EXPECT_EQ(MenuHelpText(kCmdLogOut, "Console", true),
              "Log user out when all active jobs are complete.");
    EXPECT_EQ(MenuHelpText(kCmdLogOut, "Console", false), "Log user out.");
    EXPECT_EQ(MenuHelpText(1, "Console", false), "");
}

TEST(RecordTests, InUseElsewhereAndSeriesGroups) {
    apptest::Console c({EntryLine(7, 0, "a.tif", 0), EntryLine(8, 0, "b.tif", 9),
                        EntryLine(9, 0, "b.tif", 0), EntryLine(10, 0, "c.tif", 0)});
    EXPECT_FALSE(IsFileInUseElsewhere(c.book, *c.book.FindJobRecord(7)));
    EXPECT_TRUE(IsFileInUseElsewhere(c.book, *c.book.FindJobRecord(9)));
    EXPECT_FALSE(QueueRunsSeriesGroup(c.book, 0));
    EXPECT_TRUE(QueueRunsSeriesGroup(c.book, 1));
    EXPECT_FALSE(QueueRunsSeriesGroup(c.book, 5));
}

TEST(RecordTests, SpreaderInputQueues) {
    consoletest::SpoolHome h;
    consoletest::WriteFile(h.home + "/Queues.cfg",
                           "In::0::hot/proof::201::0::-3::0::0\n" +
                               consoletest::QueueLine("Proof", "hot/proof", 0) + "\n");
    sgui::QueueBook book;
    ASSERT_TRUE(h.Load(book));
    ASSERT_EQ(book.QueueCount(), 2);
    EXPECT_TRUE(IsSpreaderQueue(book, 0));
    EXPECT_FALSE(IsSpreaderQueue(book, 1));
    EXPECT_FALSE(IsSpreaderQueue(book, 7));

    // The thumbnail and image entries are off for a job of the Spreader's
    // queue and on for one of an output queue.
    book.AddQEntry(0, EntryLine(7, 0, "a.tif", 0));
    book.AddQEntry(0, EntryLine(8, 1, "b.tif", 0));
    auto job = [&](int id) {
        SelectionSlot s;
        s.is_job = true;
        s.job_id = id;
        s.state = book.FindJobRecord(id)->state;
        s.queue = book.FindJobRecord(id)->target;
        return s;
    };
    WindowState w;
    for (int id : {kCmdThumbnail, kCmdOpenImage}) {
        EXPECT_FALSE(MenuEntryEnabled(id, w, {job(7)}, book)) << id;
        EXPECT_TRUE(MenuEntryEnabled(id, w, {job(8)}, book)) << id;
    }
}

} // namespace
