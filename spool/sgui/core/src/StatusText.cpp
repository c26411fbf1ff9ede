/*
 * Builds the strings shown for queues, jobs and processes from the records of a QueueBook. State
 * and priority numbers go through fixed name tables, and longer texts are put together from those
 * names, counts and application file names. WaitingCount decides whether a waiting job is
 * described by a count or by its state name. Nothing is kept between calls and the book is only
 * read, but JobProgressText can clear the status of the job passed to it.
 */
#include "sgui/StatusText.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sgui {

namespace {

// The format must take exactly one int. Results longer than 63 characters are cut.
std::string Format(const char* format, int a) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, format, a);
    return buffer;
}

// A note on one line: each CR, LF, CR LF or LF CR becomes one blank.
std::string OneLine(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // Two different break characters side by side count as one break, so CR LF gives one
            // blank while LF LF gives two.
            if (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n') &&
                text[i + 1] != c)
                ++i;
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

const char* JobStateName(int state) {
    static const char* const kNames[] = {"",
                                         "",
                                         "Active",
                                         "Died",
                                         "Complete",
                                         "Error",
                                         "Aborted",
                                         "Suspended",
                                         "New File; Waiting to settle..",
                                         "Moving!",
                                         "Writing...",
                                         "Created",
                                         "Comms Started",
                                         "Cancelled"};
    // A state outside the table gives an empty string rather than null, so callers can append the
    // result directly.
    return state >= 0 && state <= 13 ? kNames[state] : "";
}

// Unlike in the job table, states 0, 1, 7 and 8 all read "Not Started" here.
const char* ProcessStateName(int state) {
    static const char* const kNames[] = {
        "Not Started", "Not Started", "Active",        "Job Died",     "Job Completed",
        "Job Failed",  "Job Aborted", "Not Started",   "Not Started",  "Moving!",
        "Writing...",  "Created",     "Comms Started", "Job Cancelled"};
    return state >= 0 && state <= 13 ? kNames[state] : "";
}

const char* PriorityName(int priority) {
    static const char* const kNames[] = {"Highest",      "High", "Above Normal", "Normal",
                                         "Below Normal", "Low",  "Lowest"};
    // Priorities count from 1 and are forced into the table: 0 gives "Highest" and 9 gives
    // "Lowest".
    if (priority < 1) priority = 1;
    if (priority > 7) priority = 7;
    return kNames[priority - 1];
}

std::string RunningApplicationName(const QueueBook& book, int target) {
    const AppRecord* app = book.QueueApp(target);
    if (!app) return "";
    const TargetRecord& t = book.targets[std::size_t(target)];
    // While a series group runs, the member at work is named instead of the group. A
    // running_process of -1 means that none is known, and the group's own name is used.
    if (app->member_count >= 2 && !app->parallel && t.show_group_name && t.running_process >= 0 &&
        t.running_process < int(app->members.size())) {
        const uint16_t m = app->members[std::size_t(t.running_process)];
        if (m < book.apps.size()) return book.apps[m].file_name;
    }
    return app->file_name;
}

std::string QueueHeaderText(const QueueBook& book, int target) {
    if (!book.ValidQueue(target)) return "";
    const TargetRecord& t = book.targets[std::size_t(target)];
    std::string s = t.name + "        [";
    if (!t.mutex_group.empty()) s += " Mutex Group: \"" + t.mutex_group + "\"  ";
    if (!t.identity.empty()) s += " Identity: \"" + t.identity + "\"  ";
    s += " Jobs: \"" + t.hot_dir + "\" ]";
    if (book.settings.workflow_mode && !t.workflows.empty()) {
        s += "        [ Workflow(s): \"";
        // Workflows A and B come out as "A", "B": the separator closes one pair of quotes and
        // opens the next.
        for (std::size_t i = 0; i < t.workflows.size(); ++i)
            s += (i ? "\", \"" : "") + t.workflows[i];
        s += "\" ]";
    }
    if (t.show_group_name) {
        const std::string app = RunningApplicationName(book, target);
        if (!app.empty()) s += "        [ " + app + " ]";
    }
    if (t.jobs_hidden) s += "        [ JOBS HIDDEN ] ";
    if (t.suspended) s += "        [ SUSPENDED ] ";
    if (t.files_in_use) s += "        [ WAITING - FILES BEING USED ] ";
    if (!t.note.empty()) {
        static const char* const kPrefix[] = {"", "ERROR: ", "STATUS: "};
        // An unknown kind takes the empty prefix, which keeps the index inside the table.
        const int kind = t.note_kind >= 0 && t.note_kind <= 2 ? t.note_kind : 0;
        s += std::string("        [ ") + kPrefix[kind] + OneLine(t.note) + " ] ";
    }
    return s;
}

std::string JobCopiesDoneText(const QEntry& job) {
    return std::to_string(job.copies_done);
}

std::string JobPriorityName(const QEntry& job) {
    return PriorityName(job.priority);
}

// A job in JOB_WAITING gives false here.
bool JobWaitingOrHeld(const QEntry& job) {
    return job.state == JOB_SUSPENDED || job.state == JOB_PERMANENTLY_HELD;
}

bool JobMovingOrSettling(const QEntry& job) {
    return job.state >= 8 && job.state <= 10;
}

bool JobActive(const QEntry& job) {
    return job.state == JOB_ACTIVE;
}

// The reference points into the job, so it must not outlive it.
const std::string& JobShownName(const QEntry& job) {
    return job.entry_kind != 0 ? job.display_name : job.name;
}

// With four jobs at a time, the second waiting job gives 2, and the fourth and later ones give 0.
// The job is found by address, so it must be the record in the queue's list; a copy gives 0.
int WaitingCount(const QueueBook& book, const QEntry& job, int process) {
    if (job.state != JOB_WAITING || !book.ValidQueue(job.target)) return 0;
    if (process != -1 && (job.current_process & 0xFFFF) != process) return 0;
    // A queue that processes several jobs at a time waits for that many: a
    // waiting job still needs that count less its place among the waiting
    // jobs (counted from 1).
    const TargetRecord& queue = book.targets[std::size_t(job.target)];
    const int count = queue.jobs_at_a_time;
    if (count <= 1) return 0;
    int position = 0;
    for (const auto& j : queue.jobs) {
        if (j.state == JOB_WAITING && (process == -1 || (j.current_process & 0xFFFF) == process))
            ++position;
        if (&j == &job) return std::max(0, count - position);
    }
    return 0;
}

namespace {

std::string WaitingText(int n) {
    return n == 1 ? std::string("Waiting for 1 more job") : Format("Waiting for %d more jobs", n);
}

} // namespace

std::string JobStateText(const QueueBook& book, const QEntry& job) {
    const int n = WaitingCount(book, job, -1);
    if (job.state == JOB_WAITING && n > 0) {
        std::string s = WaitingText(n);
        const TargetRecord& t = book.targets[std::size_t(job.target)];
        // The running text is added only for jobs whose current process is the one the queue is
        // running.
        if (job.current_process == t.running_process && !t.running_text.empty())
            s += " (" + t.running_text + ")";
        return s;
    }
    return JobStateName(job.state);
}

std::string JobStateTextPlain(const QEntry& job) {
    return JobStateName(job.state);
}

std::string ProcessStateText(const QEntry& job, int process, int waiting) {
    if (process < 0 || process >= kProcessesPerJob) return "";
    const ProcessRecord& p = job.processes[std::size_t(process)];
    if (p.state == 0 && waiting > 0) return WaitingText(waiting);
    return ProcessStateName(p.state);
}

std::string JobProgressText(const QueueBook& book, QEntry& job, bool show_percentages) {
    const int n = book.ProcessCount(job.target);
    // Processes in state 2 show their own percentage and those in state 4 show 100%; others add
    // nothing. A finished process and one at 7 give "100%   7% " ahead of the status.
    if (job.state == JOB_ACTIVE && show_percentages) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            const ProcessRecord& p = job.processes[std::size_t(i)];
            if (p.state == 2)
                s += Format("%3d%% ", p.percent);
            else if (p.state == 4)
                s += "100% ";
        }
        return s + job.status;
    }
    if ((job.state == 0 || job.state == 1 || job.state == 7) && book.GroupInSeries(job.target)) {
        const AppRecord* app = book.QueueApp(job.target);
        // The text counts processes from 1, so current_process 0 reads "(process 1)". If no member
        // matches, the name stays empty.
        const int cp = job.current_process & 0xFFFF;
        std::string name;
        if (app && cp < int(app->members.size()) &&
            app->members[std::size_t(cp)] < book.apps.size())
            name = book.apps[app->members[std::size_t(cp)]].file_name;
        return "Waiting for " + name + Format(" (process %d)", cp + 1);
    }
    if (job.state == JOB_COMPLETED_ERROR) {
        job.status.clear();
        std::string last;
        for (const auto& p : job.processes) {
            // A process with neither message nor state ends the search, and the last message found
            // before it is shown.
            if (p.message.empty() && p.state == 0) break;
            if (!p.message.empty()) last = p.message;
        }
        return last;
    }
    return "";
}

std::string ProcessErrorText(const QEntry& job, int process) {
    if (process < 0 || process >= kProcessesPerJob) return "";
    const ProcessRecord& p = job.processes[std::size_t(process)];
    // This test has to come first: in job states 3 to 6 a process still at 0 would otherwise be
    // reported as "[data missing]".
    if (job.state >= 3 && job.state <= 6 && (p.state == 0 || p.state == 2)) return "";
    if (process < job.current_process && p.state == 0) return "[data missing]";
    return p.message;
}

std::string JobCopiesText(const QueueBook& book, const QEntry& job) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "Copies: %d / %d", job.copies_done, job.copies);
    // In workflow mode the text gives way to blanks of the same length, so "Copies: 1 / 3" becomes
    // 13 blanks.
    if (book.settings.workflow_mode) return std::string(strlen(buffer), ' ');
    return buffer;
}

std::string JobPriorityText(const QueueBook& book, const QEntry& job) {
    const std::string s = std::string("Priority: ") + PriorityName(job.priority);
    // Blanks of equal length again: "Priority: Normal" becomes 16 of them.
    if (book.settings.workflow_mode) return std::string(s.size(), ' ');
    return s;
}

} // namespace sgui
