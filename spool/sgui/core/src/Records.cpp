/*
 * Keeps each queue's jobs in a std::list, with index_ leading from the low 16 bits of a job number
 * to the record's place. AddQEntry turns a line into a QEntry through ExtractLineData, then
 * overwrites the record already held or appends a new one. Insert and Unlink keep lists, index and
 * display hooks in step, and adding, moving and removing go through them. List iterators stay
 * valid while other records come and go, which lets the index store them. SetProcessStatus changes
 * a job's processes in place.
 */
#include "sgui/Records.h"

#include <cstdio>
#include <cstdlib>

#include "sgui/ConsoleLog.h"
#include "sgui/Workflow.h"
#include "spool/fields.h"

namespace sgui {

std::string CutTo(std::string_view text, std::size_t max) {
    return std::string(text.substr(0, max));
}

QueueBook::QueueBook(WindowHooks* hooks) : hooks_(hooks ? hooks : &no_hooks_) {}
QueueBook::~QueueBook() = default;

// An application number outside the table falls back to entry 2. Null is left for a bad queue
// number or a table too short for that entry.
const AppRecord* QueueBook::QueueApp(int target) const {
    if (!ValidQueue(target)) return nullptr;
    int app = targets[std::size_t(target)].application;
    if (app < 0 || app >= int(apps.size())) app = 2;
    if (app < 0 || app >= int(apps.size())) return nullptr;
    return &apps[std::size_t(app)];
}

// The result lies between 1 and kProcessesPerJob, so it can bound loops over a job's fixed process
// array. A missing application or a member count of 0 gives 1.
int QueueBook::ProcessCount(int target) const {
    const AppRecord* app = QueueApp(target);
    if (!app) return 1;
    const int n = app->member_count < 1 ? 1 : app->member_count;
    return n > kProcessesPerJob ? kProcessesPerJob : n;
}

bool QueueBook::GroupInSeries(int target) const {
    const AppRecord* app = QueueApp(target);
    return app && app->member_count >= 2 && !app->parallel;
}

// Only the low 16 bits count, so 65537 finds job 1. The pointer holds until that record is removed
// or moved.
QEntry* QueueBook::FindJobRecord(int32_t job_id) {
    auto it = index_.find(uint16_t(job_id & 0xFFFF));
    return it == index_.end() ? nullptr : &*it->second.it;
}

const QEntry* QueueBook::FindJobRecord(int32_t job_id) const {
    auto it = index_.find(uint16_t(job_id & 0xFFFF));
    return it == index_.end() ? nullptr : &*it->second.it;
}

// Compares addresses, so job must be the record held in the book; a copy gives -1.
int QueueBook::JobPosition(const QEntry& job) const {
    if (!ValidQueue(job.target)) return -1;
    int pos = 0;
    for (const auto& e : targets[std::size_t(job.target)].jobs) {
        if (&e == &job) return pos;
        ++pos;
    }
    return -1;
}

namespace {

// One "::" field: a ':' directly after a ':' ends it (both taken), a line
// break ends it and the line; a single ':' belongs to the field. False when
// the field holds nothing but colons.
bool NextField(std::string_view& rest, std::string& out) {
    out.clear();
    std::size_t i = 0;
    bool ended_line = false;
    while (i < rest.size()) {
        const char c = rest[i];
        if (c == '\r' || c == '\n' || c == '\0') {
            ended_line = true;
            break;
        }
        // The first two colons of a run are the separator: "a:::b" gives "a" and leaves ":b" for
        // the next call.
        if (c == ':' && i + 1 < rest.size() && rest[i + 1] == ':') {
            i += 2;
            break;
        }
        out.push_back(c);
        ++i;
    }
    rest = ended_line ? std::string_view() : rest.substr(i);
    return out.find_first_not_of(':') != std::string::npos;
}

bool ScanUnsigned(const std::string& text, uint32_t& value) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!*p) return false;
    char* end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (end == p) return false;
    // The cast keeps the low 32 bits, so "-1" gives 4294967295.
    value = uint32_t(v);
    return true;
}

} // namespace

// When this returns false, r may already be partly filled and has to be thrown away, as AddQEntry
// does.
bool QueueBook::ExtractLineData(std::string_view line, QEntry& r) const {
    auto refuse = [&] {
        std::string text = "Extract line data could not interpret a queue data entry.\r\n\r\n\"" +
                           std::string(line) + "\"\r\n\r\nThis item will not be displayed.";
        // Under the book's lock the box waits for the lock to be let go (see
        // ApplyEngineEvent).
        if (held_boxes)
            held_boxes->push_back(std::move(text));
        else
            StopBox(text);
        return false;
    };
    std::string_view rest = line;
    std::string f;
    std::array<std::string, 32> fields;
    for (int i = 0; i < 30; ++i) {
        // Each of the first 30 fields must hold something other than colons, so one empty field
        // refuses the whole line. The last two may be missing and then count as 0.
        if (!NextField(rest, f)) return refuse();
        fields[std::size_t(i)] = f;
    }
    for (int i = 30; i < 32; ++i) {
        if (NextField(rest, f)) fields[std::size_t(i)] = f;
    }
    auto number = [&](int field, int32_t& out) {
        auto v = spool::ParseInt(fields[std::size_t(field - 1)]);
        if (!v) return false;
        out = *v;
        return true;
    };
    int32_t entry_kind = 0;
    if (!number(1, r.job_id) || !number(2, r.target) || !number(4, r.priority) ||
        !number(5, r.copies) || !number(6, r.state) || !number(11, r.current_process) ||
        !number(19, entry_kind) || !number(23, r.copies_done) || !number(29, r.workflow_group))
        return refuse();
    // Mends an out-of-range access: the queue number indexes the target
    // table, so a line naming a queue that is not configured is refused.
    if (!ValidQueue(r.target)) {
        ReportInternalError("ExtractLineData", "Queue %d of job %d is not a configured queue",
                            r.target, r.job_id);
        return refuse();
    }
    r.entry_kind = int16_t(entry_kind);
    r.name = CutTo(fields[2], kJobNameMax);
    r.status = CutTo(fields[6], kStatusTextMax);
    r.display_name = CutTo(fields[23], kDisplayNameMax);
    uint32_t low = 0, high = 0;
    if (!ScanUnsigned(fields[30], low)) low = 0;
    if (!ScanUnsigned(fields[31], high)) high = 0;
    // With low 5 and high 1 the result is 4294967301.
    r.error_time = (uint64_t(high) << 32) | low;

    // The process states are worked out from the job's state. A job in state 0 with
    // current_process 2 and four processes gets 3, 3, 0, 0: those before the current one count as
    // passed.
    const int n = ProcessCount(r.target);
    for (int i = 0; i < kProcessesPerJob; ++i)
        r.processes[std::size_t(i)] = ProcessRecord{};
    for (int i = 0; i < n; ++i) {
        int16_t s;
        switch (r.state) {
        case 0:
        case 1:
        case 7:
        case 8:
        case 9:
        case 10:
            s = i < r.current_process ? 3 : 0;
            break;
        case 4:
            s = 4;
            break;
        default:
            s = n >= 2 ? 3 : int16_t(r.state);
            break;
        }
        r.processes[std::size_t(i)].state = s;
    }
    r.separation = 0;
    r.thumbnail_state = 0;
    return true;
}

// The number inside the line decides which job is meant; job_id is only logged. If the job sits in
// another queue, UpdateQEntry removes it there and returns false, so the new record is appended to
// its new queue.
void QueueBook::AddQEntry(int32_t job_id, std::string_view line) {
    DebugLog("AddQEntry %d\n", job_id);
    QEntry fresh;
    if (!ExtractLineData(line, fresh)) return;
    if (FindJobRecord(fresh.job_id) && UpdateQEntry(fresh)) return;
    // Saved here because the record is moved away by the next call.
    const int32_t id = fresh.job_id;
    AppendQEntry(std::move(fresh));
    if (QEntry* added = FindJobRecord(id); added && added->entry_kind == 1)
        ReadJobImageName(*this, *added);
}

// Overwrites the record where it lies, so its place in the list and its index entry stay valid.
bool QueueBook::UpdateQEntry(QEntry& fresh) {
    QEntry* old = FindJobRecord(fresh.job_id);
    if (!old) return false;
    if (old->target != fresh.target) {
        RemoveQEntry(old->job_id);
        return false;
    }
    // The differences must be gathered before the old record is overwritten.
    uint8_t flags = 0;
    if (old->name != fresh.name || old->display_name != fresh.display_name) flags |= kChangedName;
    if (old->copies_done != fresh.copies_done || old->copies != fresh.copies)
        flags |= kChangedCopies;
    if (old->state != fresh.state) flags |= kChangedState;
    if (old->current_process != fresh.current_process) {
        // Going from process 0 to 2 sets processes 0 and 1 to state 3 if they are still at 0;
        // other states are left alone.
        flags |= kChangedState;
        for (int i = 0; i < kProcessesPerJob && i < fresh.current_process; ++i)
            if (old->processes[std::size_t(i)].state == 0) old->processes[std::size_t(i)].state = 3;
    }
    if (old->priority != fresh.priority) flags |= kChangedPriority;
    if (old->status != fresh.status) flags |= kChangedStatus;
    flags |= kChangedInPlace;

    const int32_t old_state = old->state;
    // These values are carried over because the whole record is about to be replaced. The process
    // states that ExtractLineData worked out give way to the ones tracked so far.
    fresh.thumbnail_state = old->thumbnail_state;
    fresh.lines_expanded = old->lines_expanded;
    fresh.identifier_job = old->identifier_job;
    fresh.processes = old->processes;
    fresh.change_flags = flags;
    *old = fresh;
    // The new line names no image: a job ticket's is read again.
    if (old->entry_kind == 1) ReadJobImageName(*this, *old);
    hooks_->RedrawJob(*old);

    // kChangedState is also set when only the current process changed, so the states themselves
    // are compared as well.
    if (flags & kChangedState && old_state != old->state) {
        if (old_state == JOB_ACTIVE)
            for (auto& p : old->processes)
                p.percent = 0;
        if (old->state == 0 || old->state == 1) {
            const TargetRecord& t = targets[std::size_t(old->target)];
            const int last = ProcessCount(old->target) - 1;
            // A job that returns to state 0 or 1 in a running queue, with its last process no
            // longer at 0, starts over with all processes at 0.
            if (t.running && old->processes[std::size_t(last)].state != 0)
                for (auto& p : old->processes)
                    p.state = 0;
        }
        if ((old_state == 10 || old_state == 8) &&
            (old->state == 0 || old->state == 1 || old->state == 7))
            hooks_->ThumbnailSettle(*old);
    }
    return true;
}

// The target must be valid and the job's key not in use, or the index entry of the other record
// would be overwritten. Display lines are made only if neither the queue nor its jobs are hidden.
void QueueBook::Insert(QEntry&& record, int target, std::list<QEntry>::iterator before) {
    auto& jobs = targets[std::size_t(target)].jobs;
    auto it = jobs.insert(before, std::move(record));
    index_[it->Key()] = Where{target, it};
    const TargetRecord& t = targets[std::size_t(target)];
    if (!t.hidden && !t.jobs_hidden) hooks_->InsertJobLines(*it);
}

void QueueBook::AppendQEntry(QEntry&& record) {
    if (!ValidQueue(record.target)) return;
    // Mend: one record per job number. A record left under the same number
    // would stay in the queue's chain while the index named only the new one.
    if (index_.count(record.Key())) RemoveQEntry(record.job_id);
    record.change_flags = kChangedName;
    const int target = record.target;
    Insert(std::move(record), target, targets[std::size_t(target)].jobs.end());
}

// The hook runs first, while the record is still whole and indexed. The record itself stays in the
// list, and the caller has to erase it.
std::list<QEntry>::iterator QueueBook::Unlink(Where w) {
    hooks_->DeleteJobLines(*w.it);
    index_.erase(w.it->Key());
    return w.it;
}

bool QueueBook::RemoveQEntry(int32_t job_id) {
    auto found = index_.find(uint16_t(job_id & 0xFFFF));
    if (found == index_.end()) return false;
    // A copy, because Unlink destroys the index entry that found points to.
    const Where w = found->second;
    Unlink(w);
    hooks_->CloseThumbnail(*w.it);
    targets[std::size_t(w.target)].jobs.erase(w.it);
    return true;
}

bool QueueBook::MoveQEntry(int32_t job_id, int32_t before) {
    // Both 65535 and -1 stand for the tail of the queue.
    if (before == 65535) before = -1;
    auto found = index_.find(uint16_t(job_id & 0xFFFF));
    if (found == index_.end()) return false;
    const Where w = found->second;
    auto& jobs = targets[std::size_t(w.target)].jobs;
    auto next = std::next(w.it);
    // The job already stands in the right place, so no hook is called and its lines are left as
    // they are.
    if (before == -1 ? next == jobs.end()
                     : (next != jobs.end() && next->Key() == uint16_t(before & 0xFFFF)))
        return true;
    Unlink(w);
    QEntry record = std::move(*w.it);
    jobs.erase(w.it);
    auto place = jobs.end();
    // Mends corrupted lists: a job named to stand before that belongs to
    // another queue would put the record into that queue's list while it
    // still names its own; the record goes to its own queue's tail instead.
    if (before != -1) {
        // Looked up after Unlink, so a job told to stand before itself is not found and goes to
        // the tail.
        auto b = index_.find(uint16_t(before & 0xFFFF));
        if (b != index_.end() && b->second.target == w.target) place = b->second.it;
    }
    Insert(std::move(record), w.target, place);
    return true;
}

void QueueBook::SetProcessStatus(int32_t job_id, int p, int kind, int percent,
                                 const std::string& text) {
    QEntry* job = FindJobRecord(job_id);
    if (!job || kind < 0 || kind > kProcessCancelled) return;
    // Mend: a job has four process records; another index (bits 16-23 of the
    // message, up to 255) would write past them.
    if (p < 0 || p >= kProcessesPerJob) {
        ReportInternalError("SetProcessStatus", "Process index %d for job %d is out of range", p,
                            job_id);
        return;
    }
    // running_process belongs to the queue, not the job. Progress sets it to p and the kinds that
    // end a process set it to -1, while a start sets it only for a group run in series.
    TargetRecord& t = targets[std::size_t(job->target)];
    ProcessRecord& pr = job->processes[std::size_t(p)];
    switch (kind) {
    case kProcessStart:
        pr.state = 2;
        pr.percent = 0;
        pr.message.clear();
        if (GroupInSeries(job->target)) t.running_process = p;
        if (t.thumbnail_every_job || t.thumbnail_only_active) hooks_->ThumbnailProcessStarted(*job);
        break;
    case kProcessProgress:
        pr.percent = int16_t(percent);
        t.running_process = p;
        break;
    case kProcessCompleted:
        pr.state = 4;
        pr.percent = 0;
        t.running_process = -1;
        if (t.thumbnail_only_active) hooks_->ThumbnailJobCompleted(*job);
        hooks_->CompactCompletedJob(*job);
        break;
    case kProcessError: {
        pr.state = 5;
        pr.percent = 0;
        if (text.empty()) {
            pr.message = "No error reported.";
        } else {
            int a, b, c, d, e, f;
            // A text that begins with six numbers joined by dashes loses everything up to its
            // first colon: "1-2-3-4-5-6:Disk full" is stored as "Disk full". Without a colon the
            // earlier message stays.
            if (sscanf(text.c_str(), "%d-%d-%d-%d-%d-%d", &a, &b, &c, &d, &e, &f) == 6) {
                const std::size_t colon = text.find(':');
                if (colon != std::string::npos)
                    pr.message = CutTo(text.substr(colon + 1), kProcessMessageMax);
            } else {
                pr.message = CutTo(text, kProcessMessageMax);
            }
        }
        t.running_process = -1;
        break;
    }
    case kProcessAborted:
    case kProcessDied:
        pr.state = kind == kProcessAborted ? 6 : 3;
        pr.percent = 0;
        t.running_process = -1;
        break;
    case kProcessCancelled:
        pr.state = 13;
        pr.percent = 0;
        pr.message = text.empty() ? "No error reported." : CutTo(text, kProcessMessageMax);
        t.running_process = -1;
        break;
    }
    hooks_->RedrawJob(*job);
    hooks_->RedrawProcessLine(*job, p);
    if (kind != kProcessProgress && kind != kProcessCompleted)
        hooks_->RedrawQueueHeader(job->target);
}

// Process -1 counts the jobs in state 0 whatever their process; another value counts only those
// whose current process matches.
uint16_t QueueBook::CountWaitingJobs(int target, int process) const {
    if (!ValidQueue(target)) return 0;
    uint16_t n = 0;
    for (const auto& j : targets[std::size_t(target)].jobs)
        if (j.state == 0 && (process == -1 || (j.current_process & 0xFFFF) == process)) ++n;
    return n;
}

void QueueBook::FreeQueueRecords(int target) {
    if (!ValidQueue(target)) return;
    auto& jobs = targets[std::size_t(target)].jobs;
    while (!jobs.empty()) {
        // The same order as in RemoveQEntry: the hooks and the index still need the record, so it
        // is erased last.
        Unlink(Where{target, jobs.begin()});
        hooks_->CloseThumbnail(jobs.front());
        jobs.erase(jobs.begin());
    }
}

} // namespace sgui
