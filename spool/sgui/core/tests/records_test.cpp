// Job records: reading entry lines, the process states a line gives, and
// the operations that add, change, move and remove records.
#include <gtest/gtest.h>

#include <functional>

#include "console_fixture.h"
#include "sgui/EventApply.h"
#include "sgui/Records.h"
#include "sgui/StatusText.h"

using consoletest::EntryLine;

namespace {

// Window hooks that count what the list view would have drawn.
struct CountingHooks : sgui::WindowHooks {
    int inserted = 0, deleted = 0, headers = 0;
    void InsertJobLines(const sgui::QEntry&) override { ++inserted; }
    void DeleteJobLines(const sgui::QEntry&) override { ++deleted; }
    void RedrawQueueHeader(int) override { ++headers; }
    std::vector<std::string> thumbnail_calls;
    void ThumbnailProcessStarted(sgui::QEntry& j) override {
        thumbnail_calls.push_back("started " + std::to_string(j.job_id));
    }
    void ThumbnailJobCompleted(sgui::QEntry& j) override {
        thumbnail_calls.push_back("hidden " + std::to_string(j.job_id));
    }
    void CompactCompletedJob(sgui::QEntry& j) override {
        thumbnail_calls.push_back("compact " + std::to_string(j.job_id));
    }
    std::vector<int32_t> closed;
    void CloseThumbnail(const sgui::QEntry& j) override { closed.push_back(j.job_id); }
};

class Records : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.Load(book_)); }

    std::vector<int> Ids(int queue) const {
        std::vector<int> ids;
        for (const auto& j : book_.targets[std::size_t(queue)].jobs)
            ids.push_back(j.job_id);
        return ids;
    }

    // A line of `count` fields, field 1 to 6 as given and "1" elsewhere.
    static std::string Fields(int count, const std::string& third = "a.tif") {
        std::string line = "5::1::" + third + "::4::2::0";
        for (int i = 7; i <= count; ++i)
            line += "::1";
        return line;
    }

    consoletest::SpoolHome home_;
    consoletest::BoxCatcher boxes_;
    CountingHooks hooks_;
    sgui::QueueBook book_{&hooks_};
};

TEST_F(Records, EntryLinesAreReadFieldByField) {
    struct Case {
        std::string line;
        bool ok;
        std::string name; // expected job name when ok
    };
    const std::vector<Case> cases = {
        {Fields(32), true, "a.tif"},
        {Fields(31), true, "a.tif"},                              // field 32 may be absent
        {Fields(30), true, "a.tif"},                              // so may field 31
        {Fields(29), false, ""},                                  // field 30 may not
        {Fields(32, "C:\\jobs\\a.tif"), true, "C:\\jobs\\a.tif"}, // a drive letter keeps its colon
        {Fields(32, "a::b.tif"), false,
         ""},                         // a "::" inside a name splits it: field 4 reads "b.tif"
        {Fields(32, ":"), false, ""}, // a field of colons only is empty
        {Fields(32) + "\r\nignored", true, "a.tif"},
        {"x::1::a.tif::4::2::0" + Fields(32).substr(20), false, ""}, // job id not a number
        {"5::2::a.tif::4::2::0" + Fields(32).substr(20), false, ""}, // queue 2 is not configured
        {"5::-1::a.tif::4::2::0" + Fields(32).substr(20), false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        boxes_.Clear();
        sgui::QEntry r;
        EXPECT_EQ(book_.ExtractLineData(c.line, r), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(r.name, c.name) << c.line;
            EXPECT_TRUE(boxes_.Texts().empty());
        } else {
            EXPECT_TRUE(boxes_.Saw("Extract line data could not interpret a queue data entry."))
                << c.line;
        }
    }
}

TEST_F(Records, ErrorTimeComesFromFields31And32) {
    std::string line = EntryLine(3, 0, "a.tif", 5);
    // Field 31 is read as unsigned: 4294967295 is the whole low half.
    line = line.substr(0, line.rfind("::0::0")) + "::4294967295::2";
    sgui::QEntry r;
    ASSERT_TRUE(book_.ExtractLineData(line, r));
    EXPECT_EQ(r.error_time, (uint64_t(2) << 32) | 0xFFFFFFFFu);
    line = line.substr(0, line.rfind("::4294967295")) + "::junk";
    ASSERT_TRUE(book_.ExtractLineData(line, r));
    EXPECT_EQ(r.error_time, 0u);
}

TEST_F(Records, OverlongTextsAreCutToTheirFields) {
    const std::string long_name(400, 'n');
    std::vector<std::string> f(32, "1");
    f[0] = "5";
    f[1] = "0";
    f[2] = long_name;
    f[6] = std::string(400, 's');
    f[23] = std::string(400, 'd');
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i)
        line += (i ? "::" : "") + f[i];
    sgui::QEntry r;
    ASSERT_TRUE(book_.ExtractLineData(line, r));
    EXPECT_EQ(r.name.size(), sgui::kJobNameMax);
    EXPECT_EQ(r.status.size(), sgui::kStatusTextMax);
    EXPECT_EQ(r.display_name.size(), sgui::kDisplayNameMax);
}

TEST_F(Records, ProcessStatesFollowTheJobState) {
    // Queue 0 runs one program, queue 1 a series of two.
    struct Case {
        int queue, state, current;
        std::vector<int> expected; // per process of the queue
    };
    const std::vector<Case> cases = {
        {1, 0, 1, {3, 0}}, // waiting at process 1: process 0 is done
        {1, 0, 0, {0, 0}}, {1, 7, 2, {3, 3}},
        {1, 4, 0, {4, 4}},                 // complete: every process completed
        {0, 4, 0, {4}},    {0, 5, 0, {5}}, // error, one process: that process failed
        {1, 5, 1, {3, 3}},                 // error, two processes: all marked died
        {1, 2, 0, {3, 3}}, {0, 2, 0, {2}},
        {0, 12, 0, {12}},
    };
    for (const auto& c : cases) {
        sgui::QEntry r;
        ASSERT_TRUE(book_.ExtractLineData(EntryLine(9, c.queue, "x.tif", c.state, c.current), r));
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(r.processes[i].state, c.expected[i])
                << "queue " << c.queue << " state " << c.state << " process " << i;
        for (std::size_t i = c.expected.size(); i < 4; ++i)
            EXPECT_EQ(r.processes[i].state, 0);
    }
}

TEST_F(Records, AddModifyMoveAndRemove) {
    // A MODIFY for an unknown job adds it; jobs are listed in arrival order.
    for (int id : {1, 2, 3})
        book_.AddQEntry(id, EntryLine(id, 0, "j" + std::to_string(id) + ".tif", 0));
    EXPECT_EQ(Ids(0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(hooks_.inserted, 3);

    // A change in place keeps the place and reports what changed.
    book_.AddQEntry(2, EntryLine(2, 0, "j2.tif", 7, 0, 1));
    EXPECT_EQ(Ids(0), (std::vector<int>{1, 2, 3}));
    const sgui::QEntry* j2 = book_.FindJobRecord(2);
    ASSERT_TRUE(j2);
    EXPECT_EQ(j2->change_flags,
              sgui::kChangedInPlace | sgui::kChangedState | sgui::kChangedPriority);
    EXPECT_EQ(sgui::JobStateTextPlain(*j2), "Suspended");

    // An ADD with another queue moves the job to the end of that queue.
    book_.AddQEntry(2, EntryLine(2, 1, "j2.tif", 0));
    EXPECT_EQ(Ids(0), (std::vector<int>{1, 3}));
    EXPECT_EQ(Ids(1), (std::vector<int>{2}));
    EXPECT_EQ(book_.FindJobRecord(2)->target, 1);

    // Moves: to where it is (nothing), before another, to the end.
    book_.AddQEntry(4, EntryLine(4, 0, "j4.tif", 0));
    const int deleted = hooks_.deleted;
    EXPECT_TRUE(book_.MoveQEntry(3, 4));
    EXPECT_EQ(hooks_.deleted, deleted) << "a job already in place is not touched";
    EXPECT_TRUE(book_.MoveQEntry(4, 1));
    EXPECT_EQ(Ids(0), (std::vector<int>{4, 1, 3}));
    EXPECT_TRUE(book_.MoveQEntry(4, -1));
    EXPECT_EQ(Ids(0), (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(book_.MoveQEntry(1, 65535));
    EXPECT_EQ(Ids(0), (std::vector<int>{3, 4, 1}));
    // Before itself: once taken out it is no known job, so it goes last.
    EXPECT_TRUE(book_.MoveQEntry(3, 3));
    EXPECT_EQ(Ids(0), (std::vector<int>{4, 1, 3}));
    EXPECT_FALSE(book_.MoveQEntry(99, -1));

    EXPECT_TRUE(book_.RemoveQEntry(3));
    EXPECT_FALSE(book_.RemoveQEntry(3));
    EXPECT_EQ(Ids(0), (std::vector<int>{4, 1}));
    EXPECT_EQ(book_.FindJobRecord(3), nullptr);

    book_.FreeQueueRecords(0);
    EXPECT_TRUE(Ids(0).empty());
    EXPECT_EQ(book_.JobCount(), 1u);
    EXPECT_EQ(book_.FindJobRecord(4), nullptr);
}

// Every way a record goes closes its thumbnail: a removal, an ADD that
// moves the job to another queue, the order check's freeing of a queue.
// A change in place and a move within the queue keep it.
TEST_F(Records, ARecordThatGoesClosesItsThumbnail) {
    struct Case {
        const char* what;
        std::function<void(sgui::QueueBook&)> act;
        std::vector<int32_t> closed;
    };
    const std::vector<Case> cases = {
        {"removed", [](sgui::QueueBook& b) { b.RemoveQEntry(2); }, {2}},
        {"moved to another queue by an ADD",
         [](sgui::QueueBook& b) { b.AddQEntry(2, EntryLine(2, 1, "j2.tif", 0)); },
         {2}},
        {"queue freed", [](sgui::QueueBook& b) { b.FreeQueueRecords(0); }, {1, 2}},
        {"changed in place",
         [](sgui::QueueBook& b) { b.AddQEntry(2, EntryLine(2, 0, "j2.tif", 7)); },
         {}},
        {"moved within its queue", [](sgui::QueueBook& b) { b.MoveQEntry(2, 1); }, {}},
    };
    for (const auto& c : cases) {
        CountingHooks hooks;
        sgui::QueueBook book{&hooks};
        ASSERT_TRUE(home_.Load(book));
        for (int id : {1, 2})
            book.AddQEntry(id, EntryLine(id, 0, "j" + std::to_string(id) + ".tif", 0));
        c.act(book);
        EXPECT_EQ(hooks.closed, c.closed) << c.what;
    }
}

TEST_F(Records, ProcessUpdates) {
    book_.AddQEntry(7, EntryLine(7, 1, "job7.tif", 2));
    sgui::QEntry* j = book_.FindJobRecord(7);
    ASSERT_TRUE(j);
    const auto processes = [&] { return j->processes; };

    book_.SetProcessStatus(7, 1, sgui::kProcessStart, 0, "");
    EXPECT_EQ(j->processes[1].state, 2);
    EXPECT_EQ(book_.targets[1].running_process, 1) << "a series group runs one process";
    book_.SetProcessStatus(7, 1, sgui::kProcessProgress, 40, "");
    EXPECT_EQ(j->processes[1].percent, 40);

    // A job has four process records; other indexes change nothing.
    const auto before = processes();
    for (int bad : {4, 5, -1, 255}) {
        book_.SetProcessStatus(7, bad, sgui::kProcessError, 0, "x");
        book_.SetProcessStatus(7, bad, sgui::kProcessProgress, 10, "");
    }
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(j->processes[i].state, before[i].state);
        EXPECT_EQ(j->processes[i].percent, before[i].percent);
    }
    EXPECT_NE(home_.MoreLog().find("Process index 4 for job 7 is out of range"), std::string::npos);

    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> errors = {
        {"2026-1-2-3-4-5: Disk full", " Disk full"}, // the time stamp goes
        {"Disk full", "Disk full"},
        {"", "No error reported."},
    };
    for (const auto& c : errors) {
        book_.SetProcessStatus(7, 0, sgui::kProcessError, 0, c.text);
        EXPECT_EQ(j->processes[0].state, 5);
        EXPECT_EQ(j->processes[0].message, c.message) << c.text;
    }
    book_.SetProcessStatus(7, 0, sgui::kProcessCancelled, 0, "");
    EXPECT_EQ(j->processes[0].state, 13);
    EXPECT_EQ(j->processes[0].message, "No error reported.");
    book_.SetProcessStatus(7, 0, sgui::kProcessDied, 0, "");
    EXPECT_EQ(j->processes[0].state, 3);
    book_.SetProcessStatus(7, 0, 7, 0, ""); // no such kind
    EXPECT_EQ(j->processes[0].state, 3);
    book_.SetProcessStatus(7, 1, sgui::kProcessCompleted, 0, "");
    EXPECT_EQ(j->processes[1].state, 4);
    EXPECT_EQ(book_.targets[1].running_process, -1);
}

// A process start reaches the thumbnail only in a queue that shows
// thumbnails (for every job, or only while active); a completion hides the
// thumbnail only in a queue that shows it while active, and always lets
// the list compact the job.
TEST_F(Records, ProcessStartAndCompletionReachTheThumbnail) {
    struct Case {
        int every_job, only_active;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {0, 0, {"compact 7"}},
        {1, 0, {"started 7", "compact 7"}},
        {0, 1, {"started 7", "hidden 7", "compact 7"}},
    };
    for (const auto& c : cases) {
        book_.targets[1].thumbnail_every_job = c.every_job;
        book_.targets[1].thumbnail_only_active = c.only_active;
        book_.RemoveQEntry(7);
        book_.AddQEntry(7, EntryLine(7, 1, "job7.tif", 2));
        hooks_.thumbnail_calls.clear();
        for (int kind : {sgui::kProcessStart, sgui::kProcessProgress, sgui::kProcessCompleted,
                         sgui::kProcessError, sgui::kProcessDied})
            book_.SetProcessStatus(7, 0, kind, 50, "");
        EXPECT_EQ(hooks_.thumbnail_calls, c.calls) << c.every_job << c.only_active;
    }
}

TEST_F(Records, ModifyKeepsProcessesAndMarksPassedOnes) {
    book_.AddQEntry(7, EntryLine(7, 1, "job7.tif", 2, 0));
    book_.SetProcessStatus(7, 0, sgui::kProcessProgress, 30, "");
    // The job moves on to process 1 and waits there: process 0 counts as
    // passed, and the percent of an active job is cleared.
    book_.AddQEntry(7, EntryLine(7, 1, "job7.tif", 0, 1));
    const sgui::QEntry* j = book_.FindJobRecord(7);
    EXPECT_EQ(j->processes[0].state, 3);
    EXPECT_EQ(j->processes[0].percent, 0);
    EXPECT_TRUE(j->change_flags & sgui::kChangedState);
    EXPECT_EQ(book_.CountWaitingJobs(1, 1), 1);
    EXPECT_EQ(book_.CountWaitingJobs(1, 0), 0);
    EXPECT_EQ(book_.CountWaitingJobs(1, -1), 1);
}

TEST_F(Records, JobTicketsNameTheirImage) {
    const std::string& home = home_.home;
    book_.settings.home = home;
    consoletest::WriteFile(home + "/pages/b.tif", "x");
    consoletest::WriteFile(home + "/pages/c.txt", "x");
    consoletest::WriteFile(home + "/hot/plate/job.tkt",
                           "VERSION 1\r\nJOBPATH " + home + "/pages\r\n");
    std::string line = EntryLine(8, 1, "job.tkt", 0);
    line.replace(line.find("::0::0::0::0::1::job.tkt"), 24, "::1::0::0::0::1::job.tkt");
    // The hot directory as Queues.cfg may give it: the ticket is found in
    // each form.
    for (const std::string& hot :
         {home + "/hot/plate", std::string("hot/plate"), std::string("hot\\plate")}) {
        book_.targets[1].hot_dir = hot;
        consoletest::WriteFile(home + "/pages/a.TIF", "x");
        book_.AddQEntry(8, line);
        const sgui::QEntry* j = book_.FindJobRecord(8);
        ASSERT_TRUE(j);
        ASSERT_EQ(j->entry_kind, 1);
        EXPECT_EQ(j->image_path, "a.TIF") << hot;
        // A change of the line takes the new line whole, which names no
        // image, and reads the ticket again.
        book_.AddQEntry(8, line);
        EXPECT_EQ(book_.FindJobRecord(8)->image_path, "a.TIF") << hot;
        std::filesystem::remove(home + "/pages/a.TIF");
        book_.AddQEntry(8, line);
        EXPECT_EQ(book_.FindJobRecord(8)->image_path, "b.tif") << hot;
        book_.RemoveQEntry(8);
    }
}

// A queue's header is redrawn when its suspended mark changes, and only then.
TEST_F(Records, QueueSuspendRedrawsTheHeaderOnlyOnAChange) {
    struct Case {
        uint32_t message;
        bool suspended; // the mark afterwards
        int redraws;    // header redraws so far
    } cases[] = {
        {sgui::SGUI_MESSAGE__QUEUE_SUSPENDED, true, 1},
        {sgui::SGUI_MESSAGE__QUEUE_SUSPENDED, true, 1},
        {sgui::SGUI_MESSAGE__QUEUE_RESUMED, false, 2},
        {sgui::SGUI_MESSAGE__QUEUE_RESUMED, false, 2},
    };
    book_.targets[1].suspended = false;
    hooks_.headers = 0;
    for (const auto& k : cases) {
        sgui::GuiEvent e;
        e.message = k.message;
        e.wparam = 1;
        ASSERT_TRUE(sgui::ApplyEngineEvent(book_, nullptr, e));
        EXPECT_EQ(book_.targets[1].suspended, k.suspended);
        EXPECT_EQ(hooks_.headers, k.redraws);
    }
}

} // namespace
