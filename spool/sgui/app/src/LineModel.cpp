/*
 * Holds the queue window's rows as a flat vector of ids, each packing a queue number or job key
 * with a code for the kind of row. Positions are not stored anywhere: each operation searches the
 * vector for neighbouring rows and inserts, replaces or erases from there, so indexes found
 * earlier go stale after a change. Headers and jobs have a compact one-row form and an expanded
 * form, chosen by the options in queues. SetShowActiveOnly builds the list from the book, the
 * other methods adjust it piece by piece, and RecordOf leads from a row back to its queue or job.
 */
#include "sguiapp/LineModel.h"

#include "sgui/ConsoleLog.h"

namespace sguiapp {

// A job with a nonzero identifier_job passes the filter as well, even if it is not active.
bool ShownWhenActiveOnly(const sgui::QEntry& job) {
    return job.state == sgui::JOB_ACTIVE || job.identifier_job != 0;
}

// Existing queues keep their options; only those added since the last call get the defaults. If
// the book has shrunk, the surplus entries are dropped.
void LineModel::SyncQueues() {
    queues.resize(std::size_t(book_.QueueCount()), QueueDisplay{default_header, default_jobs});
}

// Catches up with the book when a queue was added after the last sync. A number the book does not
// have still fails, as at() throws. The reference is invalid once queues is resized.
QueueDisplay& LineModel::Display(int queue) {
    if (queue >= int(queues.size())) SyncQueues();
    return queues.at(std::size_t(queue));
}

// A position outside the list appends the row instead of failing. Note the order of arguments:
// code then index here, index then code in LineId.
void LineModel::InsertLine(int line, uint16_t code, uint16_t index) {
    sgui::DebugLog("Inserting entry with code %d, index %d, at line %d\n", code, index, line);
    if (line < 0 || line > int(lines.size())) line = int(lines.size());
    lines.insert(lines.begin() + line, LineId(index, code));
}

// Runs backwards so that erasing a row does not shift those still to be looked at.
void LineModel::DeleteLinesWithCode(uint16_t code) {
    for (int i = int(lines.size()) - 1; i >= 0; --i)
        if (LineCodeOf(lines[std::size_t(i)]) == code) {
            sgui::DebugLog("Deleting line %d\n", i);
            lines.erase(lines.begin() + i);
        }
}

void LineModel::ConvertLines(uint16_t from, uint16_t to) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (LineCodeOf(lines[i]) == from) {
            sgui::DebugLog("Converting entry from code %d to code %d, at line %d\n", from, to,
                           int(i));
            lines[i] = LineId(LineIndexOf(lines[i]), to);
        }
}

int LineModel::FindLine(uint16_t index, uint16_t code) const {
    const uint32_t id = LineId(index, code);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == id) return int(i);
    return -1;
}

int LineModel::FirstLineWithCode(uint16_t code) const {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (LineCodeOf(lines[i]) == code) return int(i);
    return -1;
}

// The row after which the queue's jobs begin: the bottom row of an expanded header or the single
// compact one. -1 means that the queue has no header in the list.
int LineModel::HeaderLastLine(int queue) const {
    int l = FindLine(uint16_t(queue), kHeaderBottom);
    return l >= 0 ? l : FindLine(uint16_t(queue), kHeaderCompact);
}

// Rows carry only the low 16 bits of the job id, so the id is cut down before searching. A compact
// row is both the first and the last row of its job, which is why both lookups accept it.
int LineModel::JobFirstLine(int32_t job_id) const {
    const uint16_t k = uint16_t(job_id & 0xFFFF);
    int l = FindLine(k, kJobFirst);
    return l >= 0 ? l : FindLine(k, kJobCompact);
}

int LineModel::JobLastLine(int32_t job_id) const {
    const uint16_t k = uint16_t(job_id & 0xFFFF);
    int l = FindLine(k, kJobCompact);
    return l >= 0 ? l : FindLine(k, kJobLast);
}

bool LineModel::JobHasLines(int32_t job_id) const {
    return JobFirstLine(job_id) >= 0;
}

// Does nothing if the header is already there, so callers may call it freely. The new header goes
// in front of the next higher queue that is listed, or at the end, which keeps the queues in book
// order.
void LineModel::AddQueueHeader(int queue) {
    if (!book_.ValidQueue(queue) || HeaderLastLine(queue) >= 0) return;
    sgui::DebugLog("Adding queue header %d and all its entry lines\n", queue);
    int at = int(lines.size());
    for (int q = queue + 1; q < book_.QueueCount(); ++q) {
        int l = FindLine(uint16_t(q), kHeaderCompact);
        if (l < 0) {
            l = FindLine(uint16_t(q), kHeaderBottom);
            // An expanded header has three rows and its bottom one was found, so its band lies two
            // higher: bottom at row 12 means inserting at row 10.
            if (l >= 0) l -= 2;
        }
        if (l >= 0) {
            at = l;
            break;
        }
    }
    const int option = Display(queue).header;
    if (option == 1) {
        InsertLine(at, kHeaderBand, uint16_t(queue));
        InsertLine(at + 1, kHeaderTop, uint16_t(queue));
        InsertLine(at + 2, kHeaderBottom, uint16_t(queue));
    } else if (option == 0) {
        InsertLine(at, kHeaderCompact, uint16_t(queue));
    }
}

// Removes the header rows in whichever form they are and leaves job rows alone; ShowQueue deletes
// those itself beforehand.
void LineModel::DeleteQueueHeader(int queue) {
    sgui::DebugLog("Deleting queue header %d and all its entry lines\n", queue);
    for (uint16_t code : {kHeaderCompact, kHeaderBand, kHeaderTop, kHeaderBottom}) {
        int l = FindLine(uint16_t(queue), code);
        if (l >= 0) lines.erase(lines.begin() + l);
    }
}

// True means that the job may still be added: it has no rows yet and passes the active-only
// filter. The insert methods rely on it to avoid duplicates.
bool LineModel::JobListed(const sgui::QEntry& job) const {
    if (JobHasLines(job.job_id)) return false;
    if (show_active_only && !ShownWhenActiveOnly(job)) return false;
    return true;
}

// Expects a checked position, as it does not look for duplicates. The form follows the queue's
// option, and lines_expanded is set on the book's own record because job is const and may be a
// copy.
void LineModel::InsertJobAt(const sgui::QEntry& job, int at) {
    sgui::DebugLog("Inserting job %d at line %d\n", job.job_id, at);
    sgui::QEntry* rec = book_.FindJobRecord(job.job_id);
    const uint16_t k = job.Key();
    const int option = Display(job.target).jobs;
    if (option == 1) {
        for (uint16_t c = kJobFirst; c <= kJobLast; ++c)
            InsertLine(at + (c - kJobFirst), c, k);
        if (rec) rec->lines_expanded = 1;
    } else if (option == 0) {
        InsertLine(at, kJobCompact, k);
        if (rec) rec->lines_expanded = 0;
    }
}

// The row where the next listed queue's header starts, hence the place for appending to this
// queue. Without a later header it is the end of the list.
int LineModel::QueueBlockEnd(int queue) const {
    for (int q = queue + 1; q < book_.QueueCount(); ++q) {
        int l = FindLine(uint16_t(q), kHeaderCompact);
        if (l < 0) l = FindLine(uint16_t(q), kHeaderBand);
        if (l >= 0) return l;
    }
    return int(lines.size());
}

// Places the job below the rows of previous, or directly under the header if previous is -1 or has
// no rows. The header is added first because that can shift the rows, and positions are looked up
// only afterwards.
void LineModel::InsertJobLinesAfter(const sgui::QEntry& job, int queue, int32_t previous) {
    if (!book_.ValidQueue(queue) || !JobListed(job)) return;
    AddQueueHeader(queue);
    int at = -1;
    if (previous != -1) {
        int l = JobLastLine(previous);
        if (l >= 0) at = l + 1;
    }
    if (at < 0) {
        int h = HeaderLastLine(queue);
        at = h >= 0 ? h + 1 : int(lines.size());
    }
    InsertJobAt(job, at);
}

void LineModel::InsertJobLinesInPlace(const sgui::QEntry& job) {
    if (!book_.ValidQueue(job.target)) return;
    int32_t previous = -1;
    for (const sgui::QEntry& o : book_.targets[std::size_t(job.target)].jobs) {
        if (o.job_id == job.job_id) break;
        previous = o.job_id;
    }
    InsertJobLinesAfter(job, job.target, previous);
}

// Places the job above the last job in the queue's book order, provided that this is another job
// and has rows. Otherwise, or under the active-only filter when identifier_job is 0, it goes to
// the end of the queue's block.
void LineModel::InsertJobLines(const sgui::QEntry& job) {
    const int queue = job.target;
    if (!book_.ValidQueue(queue) || !JobListed(job)) return;
    AddQueueHeader(queue);
    const auto& jobs = book_.targets[std::size_t(queue)].jobs;
    if (!jobs.empty() && jobs.back().job_id != job.job_id &&
        (job.identifier_job != 0 || !show_active_only)) {
        int l = JobFirstLine(jobs.back().job_id);
        if (l >= 0) {
            InsertJobAt(job, l);
            return;
        }
    }
    InsertJobAt(job, QueueBlockEnd(queue));
}

void LineModel::DeleteJobLines(int32_t job_id) {
    sgui::DebugLog("Deleting job %d and all its entry lines\n", job_id);
    const uint16_t k = uint16_t(job_id & 0xFFFF);
    for (int i = int(lines.size()) - 1; i >= 0; --i) {
        const uint32_t id = lines[std::size_t(i)];
        // The code must be tested along with the key, since a queue number can equal a job key and
        // its header would be deleted too.
        if (LineIndexOf(id) == k && LineCodeOf(id) >= kJobFirst && LineCodeOf(id) <= kJobCompact)
            lines.erase(lines.begin() + i);
    }
}

// Turns the compact row into the first row in place and adds the rest below, each code's distance
// from kJobFirst being its offset. A job without a compact row is left as it is, including its
// lines_expanded flag.
void LineModel::ExpandJob(sgui::QEntry& job) {
    int l = FindLine(job.Key(), kJobCompact);
    if (l < 0) return;
    lines[std::size_t(l)] = LineId(job.Key(), kJobFirst);
    for (uint16_t c = kJobProcess1; c <= kJobLast; ++c)
        lines.insert(lines.begin() + l + (c - kJobFirst), LineId(job.Key(), c));
    job.lines_expanded = 1;
}

void LineModel::CompactJob(sgui::QEntry& job) {
    int l = FindLine(job.Key(), kJobFirst);
    if (l < 0) return;
    for (uint16_t c = kJobProcess1; c <= kJobLast; ++c) {
        int p = FindLine(job.Key(), c);
        if (p >= 0) lines.erase(lines.begin() + p);
    }
    // l is still right after the erasing, because the removed rows all lay below it.
    lines[std::size_t(l)] = LineId(job.Key(), kJobCompact);
    job.lines_expanded = 0;
}

// Sets the default for queues added later, the option of each present queue and the rows already
// in the list. Any nonzero option expands.
void LineModel::SetAllJobs(int option) {
    default_jobs = option;
    SyncQueues();
    for (auto& q : queues)
        q.jobs = option;
    for (auto& t : book_.targets)
        for (auto& j : t.jobs)
            option ? ExpandJob(j) : CompactJob(j);
}

void LineModel::SetAllHeaders(int option) {
    default_header = option;
    SyncQueues();
    for (int q = 0; q < book_.QueueCount(); ++q)
        SetQueueHeader(q, option);
}

// The option is stored before the rows are looked at, so a queue not listed at present gets the
// right header when AddQueueHeader runs later. A header already in the wanted form is left alone.
void LineModel::SetQueueHeader(int queue, int option) {
    if (!book_.ValidQueue(queue)) return;
    Display(queue).header = option;
    const uint16_t k = uint16_t(queue);
    if (option == 1) {
        int l = FindLine(k, kHeaderCompact);
        if (l < 0) return;
        lines[std::size_t(l)] = LineId(k, kHeaderBand);
        lines.insert(lines.begin() + l + 1, LineId(k, kHeaderTop));
        lines.insert(lines.begin() + l + 2, LineId(k, kHeaderBottom));
    } else {
        int l = FindLine(k, kHeaderBand);
        if (l < 0) return;
        for (uint16_t c : {kHeaderTop, kHeaderBottom}) {
            int p = FindLine(k, c);
            if (p >= 0) lines.erase(lines.begin() + p);
        }
        lines[std::size_t(l)] = LineId(k, kHeaderCompact);
    }
}

void LineModel::SetQueueJobs(int queue, int option) {
    if (!book_.ValidQueue(queue)) return;
    Display(queue).jobs = option;
    for (auto& j : book_.targets[std::size_t(queue)].jobs)
        option ? ExpandJob(j) : CompactJob(j);
}

// previous moves on only to jobs that really have rows, so a job after a filtered one still lands
// below its last visible predecessor. The queue number must be valid, as it is not checked here.
void LineModel::InsertQueueJobs(int queue) {
    int32_t previous = -1;
    for (auto& j : book_.targets[std::size_t(queue)].jobs) {
        if (show_active_only && !ShownWhenActiveOnly(j)) continue;
        InsertJobLinesAfter(j, queue, previous);
        if (JobHasLines(j.job_id)) previous = j.job_id;
    }
}

// Rebuilds the whole list, also when the setting does not change. With the filter on, no headers
// are added up front; a header then appears only through InsertJobLinesAfter, when a job of its
// queue is inserted.
void LineModel::SetShowActiveOnly(bool on) {
    show_active_only = on;
    lines.clear();
    for (int q = 0; q < book_.QueueCount(); ++q) {
        const auto& t = book_.targets[std::size_t(q)];
        if (t.hidden) continue;
        if (!on) AddQueueHeader(q);
        if (!t.jobs_hidden) InsertQueueJobs(q);
    }
}

// Changes only the rows and not the queue's hidden flag, which stays with the caller. With
// jobs_hidden set, the header remains and the job rows go.
void LineModel::ShowQueue(int queue, bool hide) {
    if (!book_.ValidQueue(queue)) return;
    auto& t = book_.targets[std::size_t(queue)];
    if (hide) {
        for (auto& j : t.jobs)
            DeleteJobLines(j.job_id);
        DeleteQueueHeader(queue);
        return;
    }
    AddQueueHeader(queue);
    if (t.jobs_hidden) {
        for (auto& j : t.jobs)
            DeleteJobLines(j.job_id);
    } else {
        InsertQueueJobs(queue);
    }
}

// A queue without jobs counts as not shown in full, as does one with a single job missing from the
// list.
bool LineModel::QueueShownInFull(int queue) const {
    if (!book_.ValidQueue(queue)) return false;
    const auto& t = book_.targets[std::size_t(queue)];
    if (t.hidden || t.jobs_hidden || t.jobs.empty()) return false;
    for (const auto& j : t.jobs)
        if (!JobHasLines(j.job_id)) return false;
    return true;
}

// Applies the active-only rule whatever show_active_only says, removing rows that no longer
// qualify and adding new ones in book order. Jobs already listed stay in place and still serve as
// previous for the next one.
void LineModel::ReEvaluateQueue(int queue, bool shown) {
    if (!book_.ValidQueue(queue)) return;
    auto& t = book_.targets[std::size_t(queue)];
    if (t.hidden) {
        ShowQueue(queue, true);
        return;
    }
    int32_t previous = -1;
    for (auto& j : t.jobs) {
        if (t.jobs_hidden || !ShownWhenActiveOnly(j)) {
            DeleteJobLines(j.job_id);
            continue;
        }
        InsertJobLinesAfter(j, queue, previous);
        if (JobHasLines(j.job_id)) previous = j.job_id;
    }
    // A queue is listed only while it has a job shown, unless it runs or
    // waits for files in use.
    if (shown || previous != -1)
        AddQueueHeader(queue);
    else
        DeleteQueueHeader(queue);
}

void LineModel::Build() {
    SyncQueues();
    SetShowActiveOnly(show_active_only);
}

std::optional<LineRecord> LineModel::RecordOf(int line) const {
    if (line < 0 || line >= int(lines.size())) return std::nullopt;
    const uint32_t id = lines[std::size_t(line)];
    const uint16_t code = LineCodeOf(id);
    const uint16_t index = LineIndexOf(id);
    LineRecord r;
    if (code == kHeaderBand) {
        // A band row counts as belonging to the queue before its own: the band of queue 3 gives
        // queue 2. Queue 0 has none before it and stays 0.
        r.queue = index == 0 ? 0 : index - 1;
        return r;
    }
    if (code >= kHeaderTop && code <= kHeaderCompact) {
        r.queue = index;
        return r;
    }
    if ((code >= kJobFirst && code <= 14) || code == kJobCompact) {
        // The row holds only the shortened key, so the full job id and the queue are taken from
        // the record. A row whose job has gone gives no result, which callers must expect.
        const sgui::QEntry* job = book_.FindJobRecord(index);
        if (!job) return std::nullopt;
        r.is_job = true;
        r.job_id = job->job_id;
        r.queue = job->target;
        return r;
    }
    return std::nullopt;
}

} // namespace sguiapp
