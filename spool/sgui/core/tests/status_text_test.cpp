// The texts of queue headers and job lines.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "sgui/StatusText.h"

using consoletest::EntryLine;

namespace {

class StatusTexts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.Load(book_)); }
    sgui::QEntry& Add(int id, int queue, int state, int process = 0, int priority = 4) {
        book_.AddQEntry(
            id, EntryLine(id, queue, "j" + std::to_string(id) + ".tif", state, process, priority));
        return *book_.FindJobRecord(id);
    }
    consoletest::SpoolHome home_;
    sgui::QueueBook book_;
};

TEST_F(StatusTexts, PriorityNames) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Highest"}, {1, "Highest"}, {3, "Above Normal"}, {4, "Normal"},
        {7, "Lowest"},  {9, "Lowest"},  {-5, "Highest"},
    };
    for (const auto& [priority, name] : cases) {
        sgui::QEntry& j = Add(1, 0, 0, 0, priority);
        EXPECT_EQ(sgui::JobPriorityName(j), name) << priority;
        EXPECT_EQ(sgui::JobPriorityText(book_, j), "Priority: " + name);
    }
}

TEST_F(StatusTexts, WaitingTexts) {
    Add(1, 0, 0);
    Add(2, 0, 0);
    Add(3, 0, 2);
    Add(4, 0, 0);
    Add(5, 0, 0, 1);
    // A queue that processes n jobs at a time: a waiting job needs n less its
    // place among the waiting jobs; one job at a time never waits for more.
    struct Case {
        int atATime;
        int job;
        int process;
        int count;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1, 1, -1, 0, ""},
        {1, 4, -1, 0, ""},
        {3, 1, -1, 2, "Waiting for 2 more jobs"},
        {3, 2, -1, 1, "Waiting for 1 more job"},
        {3, 4, -1, 0, ""},
        {3, 3, -1, 0, "Active"},
        {5, 5, -1, 1, "Waiting for 1 more job"},
        // Only the jobs waiting at the same process count.
        {5, 5, 1, 4, "Waiting for 1 more job"},
        {5, 4, 0, 2, "Waiting for 2 more jobs"},
        {5, 5, 0, 0, "Waiting for 1 more job"},
    };
    for (const Case& c : cases) {
        book_.targets[0].jobs_at_a_time = c.atATime;
        const sgui::QEntry& job = *book_.FindJobRecord(c.job);
        EXPECT_EQ(sgui::WaitingCount(book_, job, c.process), c.count)
            << c.atATime << " at a time, job " << c.job << ", process " << c.process;
        EXPECT_EQ(sgui::JobStateText(book_, job), c.text)
            << c.atATime << " at a time, job " << c.job;
    }

    // The queue's running-process text follows when the job waits at the
    // process that runs.
    book_.targets[0].jobs_at_a_time = 3;
    sgui::QEntry& second = *book_.FindJobRecord(2);
    book_.targets[0].running_process = 0;
    book_.targets[0].running_text = "Proofing page 3";
    EXPECT_EQ(sgui::JobStateText(book_, second), "Waiting for 1 more job (Proofing page 3)");

    EXPECT_EQ(sgui::ProcessStateText(second, 0, 3), "Waiting for 3 more jobs");
    EXPECT_EQ(sgui::ProcessStateText(second, 0, 0), "Not Started");
}

TEST_F(StatusTexts, QueueHeaders) {
    EXPECT_EQ(sgui::QueueHeaderText(book_, 0), "Proof        [ Jobs: \"hot/proof\" ]");
    sgui::TargetRecord& t = book_.targets[0];
    t.mutex_group = "M";
    t.identity = "I";
    t.suspended = true;
    t.files_in_use = true;
    t.jobs_hidden = true;
    t.note = "first\r\nsecond\nthird\n\rfourth";
    t.note_kind = 2;
    EXPECT_EQ(sgui::QueueHeaderText(book_, 0),
              "Proof        [ Mutex Group: \"M\"   Identity: \"I\"   Jobs: \"hot/proof\" ]"
              "        [ JOBS HIDDEN ]         [ SUSPENDED ] "
              "        [ WAITING - FILES BEING USED ] "
              "        [ STATUS: first second third fourth ] ");

    // A series group shows the member that runs.
    sgui::TargetRecord& plate = book_.targets[1];
    plate.show_group_name = true;
    EXPECT_NE(sgui::QueueHeaderText(book_, 1).find("[ proofer & imager running in series ]"),
              std::string::npos);
    plate.running_process = 1;
    EXPECT_NE(sgui::QueueHeaderText(book_, 1).find("[ imager.exe ]"), std::string::npos);

    book_.settings.workflow_mode = true;
    plate.workflows = {"Day", "Night"};
    EXPECT_NE(sgui::QueueHeaderText(book_, 1).find("        [ Workflow(s): \"Day\", \"Night\" ]"),
              std::string::npos);
    EXPECT_EQ(sgui::QueueHeaderText(book_, 5), "");
}

TEST_F(StatusTexts, CopiesAndProgress) {
    sgui::QEntry& j = Add(7, 1, 2);
    EXPECT_EQ(sgui::JobCopiesText(book_, j), "Copies: 1 / 2");
    j.processes[0] = {2, 50, ""};
    j.processes[1] = {0, 0, ""};
    EXPECT_EQ(sgui::JobProgressText(book_, j, true), " 50% Status of j7.tif");
    j.processes[0] = {4, 0, ""};
    j.processes[1] = {2, 7, ""};
    EXPECT_EQ(sgui::JobProgressText(book_, j, true), "100%   7% Status of j7.tif");

    // Waiting in a series group: the program of the job's process.
    sgui::QEntry& w = Add(8, 1, 0, 1);
    EXPECT_EQ(sgui::JobProgressText(book_, w, true), "Waiting for imager.exe (process 2)");

    // An error job shows the last process message; the status goes.
    sgui::QEntry& e = Add(9, 1, 5);
    e.processes[0] = {3, 0, "first"};
    e.processes[1] = {5, 0, "second"};
    EXPECT_EQ(sgui::JobProgressText(book_, e, true), "second");
    EXPECT_EQ(e.status, "");

    // In workflow mode the copies and priority texts become blanks.
    book_.settings.workflow_mode = true;
    sgui::QEntry& c = Add(10, 0, 0);
    c.copies_done = 2;
    c.copies = 5;
    EXPECT_EQ(sgui::JobCopiesText(book_, c), std::string(13, ' '));
    EXPECT_EQ(sgui::JobPriorityText(book_, c), std::string(16, ' '));
}

// The status column of a compact job line: an active job's running and
// completed processes as percentages before the engine's text, the program
// a job in a series group waits for, the error of a job that ended with
// one; nothing else. Without percentages an active job shows nothing.
TEST_F(StatusTexts, CompactLineForms) {
    using P = sgui::ProcessRecord;
    struct Case {
        int queue, state, process;
        std::vector<P> processes;
        bool percentages;
        std::string text;
    };
    const std::vector<Case> cases = {
        // Queue 0 runs one program, queue 1 a series group of two.
        {0, 2, 0, {{2, 40, ""}}, true, " 40% Status of j20.tif"},
        {0, 2, 0, {{2, 5, ""}}, true, "  5% Status of j20.tif"},
        {0, 2, 0, {{2, 100, ""}}, true, "100% Status of j20.tif"},
        {0, 2, 0, {{4, 0, ""}}, true, "100% Status of j20.tif"},
        {0, 2, 0, {{0, 0, ""}}, true, "Status of j20.tif"},
        {1, 2, 1, {{4, 0, ""}, {2, 63, ""}}, true, "100%  63% Status of j20.tif"},
        // Died, failed and aborted processes add nothing; nor does a
        // process past the queue's group.
        {1, 2, 1, {{3, 0, ""}, {2, 7, ""}}, true, "  7% Status of j20.tif"},
        {1, 2, 1, {{5, 0, "x"}, {6, 0, ""}}, true, "Status of j20.tif"},
        {0, 2, 0, {{2, 10, ""}, {2, 90, ""}}, true, " 10% Status of j20.tif"},
        {0, 2, 0, {{2, 40, ""}}, false, ""},
        // Waiting, suspended and held jobs of a series group.
        {1, 0, 0, {}, true, "Waiting for proofer.exe (process 1)"},
        {1, 1, 1, {}, true, "Waiting for imager.exe (process 2)"},
        {1, 7, 1, {}, false, "Waiting for imager.exe (process 2)"},
        {0, 0, 0, {}, true, ""},
        // An error job: the last process text met before an empty entry.
        {1, 5, 1, {{3, 0, "first"}, {5, 0, "second"}}, true, "second"},
        {1, 5, 1, {{5, 0, "first"}, {0, 0, ""}, {5, 0, "later"}}, true, "first"},
        {1, 5, 1, {{3, 0, ""}, {5, 0, ""}}, true, ""},
        // Finished and moving jobs show nothing.
        {0, 4, 0, {{4, 0, ""}}, true, ""},
        {0, 3, 0, {{3, 0, "gone"}}, true, ""},
        {0, 8, 0, {}, true, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        sgui::QEntry& j = Add(20, c.queue, c.state, c.process);
        for (std::size_t p = 0; p < std::size_t(sgui::kProcessesPerJob); ++p)
            j.processes[p] = p < c.processes.size() ? c.processes[p] : P{};
        EXPECT_EQ(sgui::JobProgressText(book_, j, c.percentages), c.text) << "case " << i;
        book_.RemoveQEntry(20);
    }
}

TEST_F(StatusTexts, ProcessErrorTexts) {
    sgui::QEntry& j = Add(7, 1, 0, 1);
    j.processes[0] = {0, 0, ""};
    EXPECT_EQ(sgui::ProcessErrorText(j, 0), "[data missing]");
    j.processes[1] = {5, 0, "bad"};
    EXPECT_EQ(sgui::ProcessErrorText(j, 1), "bad");
    j.state = 5;
    EXPECT_EQ(sgui::ProcessErrorText(j, 0), "");
    EXPECT_EQ(sgui::ProcessErrorText(j, 4), "");
}

TEST_F(StatusTexts, StateNames) {
    const std::vector<std::pair<int, std::string>> jobs = {
        {0, ""},
        {1, ""},
        {2, "Active"},
        {7, "Suspended"},
        {8, "New File; Waiting to settle.."},
        {13, "Cancelled"},
        {14, ""},
        {-1, ""},
    };
    for (const auto& [state, text] : jobs)
        EXPECT_EQ(sgui::JobStateName(state), text) << state;
    const std::vector<std::pair<int, std::string>> processes = {
        {0, "Not Started"},
        {7, "Not Started"},
        {4, "Job Completed"},
        {13, "Job Cancelled"},
    };
    for (const auto& [state, text] : processes)
        EXPECT_EQ(sgui::ProcessStateName(state), text) << state;
}

} // namespace
