/*
 * Turns the selected lines of the queue list into job and queue slots and decides from them which
 * commands can be used and which are ticked; it also gives commands their help text and log name.
 * BuildSelection makes the slots; MenuEntryChecked and MenuEntryEnabled read them for the menu,
 * while JobContextEntry and QueueContextEntry judge a single job or queue. Another part finds a
 * job's file on disk, for the test whether it is in use. The functions keep no state between calls
 * and take no lock on the book themselves.
 */
#include "sguiapp/Selection.h"
#include "sgui/Workflow.h"

#include <filesystem>
#include <functional>
#include <strings.h>

#include "sgui/ConsoleLog.h"
#include "sgui/StatusText.h"

namespace sguiapp {

std::vector<SelectionSlot> BuildSelection(const LineModel& model, const std::set<int>& selected,
                                          const sgui::QueueBook& book) {
    std::vector<SelectionSlot> out;
    int skip_to = -1;
    for (int line : selected) {
        if (line <= skip_to) continue;
        auto rec = model.RecordOf(line);
        // A line without a record ends the walk; slots found so far are kept and later lines are
        // not looked at. The same holds for a job that is no longer in the book.
        if (!rec) break;
        SelectionSlot s;
        s.is_job = rec->is_job;
        s.queue = rec->queue;
        if (rec->is_job) {
            const sgui::QEntry* job = book.FindJobRecord(rec->job_id);
            if (!job) break;
            s.job_id = job->job_id;
            s.state = job->state;
            sgui::DebugLog("Got Selected Job %d from line %d\n", job->job_id, line);
            skip_to = std::max(line, model.JobLastLine(job->job_id));
        } else {
            sgui::DebugLog("Got queue header %d from line %d\n", rec->queue, line);
            skip_to = std::max(line, model.HeaderLastLine(rec->queue));
        }
        if (book.ValidQueue(s.queue))
            s.queue_suspended = book.targets[std::size_t(s.queue)].suspended;
        out.push_back(s);
    }
    return out;
}

// Needs an app of more than one member that is not marked parallel. A queue that is a spreader
// input, has no app or is not valid gives false.
bool QueueRunsSeriesGroup(const sgui::QueueBook& book, int queue) {
    if (!book.ValidQueue(queue)) return false;
    const auto& t = book.targets[std::size_t(queue)];
    if (t.spreader_input) return false;
    const sgui::AppRecord* app = book.QueueApp(queue);
    return app && app->member_count > 1 && !app->parallel;
}

bool IsSpreaderQueue(const sgui::QueueBook& book, int queue) {
    const sgui::AppRecord* app = book.QueueApp(queue);
    // The added Spreader entry is named by its path; its file name is empty.
    return app && app->path == "Spreader";
}

std::string HomePath(const sgui::QueueBook& book, const std::string& path) {
    return sgui::SpoolHomePath(book, path);
}

std::string HotDirectory(const sgui::QueueBook& book, int queue) {
    return sgui::QueueHotDirectory(book, queue);
}

// Finds a path whose letters differ in case from the names on disk, going part by part from the
// root or, for a relative path, from the current folder. If the disk holds /data/Hot/a.TIF, then
// /Data/hot/A.tif comes back as /data/Hot/a.TIF. A path that exists, is empty or cannot be matched
// to the end is returned as given.
std::string ResolveWithoutCase(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.empty() || fs::exists(path, ec)) return path;
    fs::path have = path[0] == '/' ? fs::path("/") : fs::path();
    for (const auto& part : fs::path(path).relative_path()) {
        const fs::path exact = have / part;
        if (fs::exists(exact, ec)) {
            have = exact;
            continue;
        }
        // An empty path cannot be listed, so "." takes its place for the listing only; have stays
        // empty and the result stays relative.
        const fs::path folder = have.empty() ? fs::path(".") : have;
        fs::path found;
        // The first entry that fits is taken, so among names that differ only in case the folder's
        // own order decides. An error while reading ends the loop and leaves found empty.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (strcasecmp(it->path().filename().c_str(), part.c_str()) == 0) {
                found = it->path().filename();
                break;
            }
        if (found.empty()) return path;
        have /= found;
    }
    return have.string();
}

// Backslashes become slashes first, so a name that starts with either is taken as a full path;
// others lie below the queue's hot folder. A name sub\a.tif in a queue with the folder /hot gives
// /hot/sub/a.tif, before letter case is resolved.
std::string JobFilePath(const sgui::QueueBook& book, const sgui::QEntry& job) {
    std::string name = job.name;
    for (auto& c : name)
        if (c == '\\') c = '/';
    if (!name.empty() && name[0] == '/') return ResolveWithoutCase(name);
    return ResolveWithoutCase(HotDirectory(book, job.target) + "/" + name);
}

// Compares resolved paths, not names, as jobs of different queues can share a name or reach one
// file by different spellings.
bool IsFileInUseElsewhere(const sgui::QueueBook& book, const sgui::QEntry& job) {
    const std::string path = JobFilePath(book, job);
    for (const auto& t : book.targets)
        for (const auto& j : t.jobs) {
            if (j.state != sgui::JOB_ACTIVE && j.state != sgui::JOB_BEING_MOVED_OUT) continue;
            if (strcasecmp(JobFilePath(book, j).c_str(), path.c_str()) == 0) return true;
        }
    return false;
}

bool AnyJobActive(const sgui::QueueBook& book) {
    for (const auto& t : book.targets)
        for (const auto& j : t.jobs)
            if (j.state == sgui::JOB_ACTIVE) return true;
    return false;
}

namespace {

bool StateIn(int32_t s, std::initializer_list<int> set) {
    for (int v : set)
        if (s == v) return true;
    return false;
}

bool MovesToDone(const sgui::QueueBook& book, int queue) {
    return book.ValidQueue(queue) && book.targets[std::size_t(queue)].after_completion == -2;
}

// Queue headers are passed over before f is asked, so f can rely on the job fields. A selection
// without jobs gives false, which is what turns the job commands off when nothing is selected.
bool AnyJob(const std::vector<SelectionSlot>& sel,
            const std::function<bool(const SelectionSlot&)>& f) {
    for (const auto& s : sel)
        if (s.is_job && f(s)) return true;
    return false;
}

bool AnyQueue(const std::vector<SelectionSlot>& sel,
              const std::function<bool(const SelectionSlot&)>& f) {
    for (const auto& s : sel)
        if (!s.is_job && f(s)) return true;
    return false;
}

} // namespace

// An empty result means there is no tick state to give: the id has none here, the selection is
// empty or its record cannot be found. Only the first slot is looked at, so with several selected
// the tick shows the first one's state.
std::optional<bool> MenuEntryChecked(int id, const std::vector<SelectionSlot>& sel,
                                     const sgui::QueueBook& book, const LineModel& lines,
                                     const std::function<int(int32_t job_id)>& thumbnail_state) {
    switch (id) {
    case kCmdCompactJob:
    case kCmdThumbnail: {
        if (sel.empty() || !sel.front().is_job) return std::nullopt;
        const sgui::QEntry* j = book.FindJobRecord(sel.front().job_id);
        if (!j) return std::nullopt;
        if (id == kCmdCompactJob) return j->lines_expanded == 0;
        return j->lines_expanded != 0 && thumbnail_state && thumbnail_state(j->job_id) == 3;
    }
    case kCmdCompactQueueHeader:
    case kCmdCompactQueueJobs:
    case kCmdHideQueueJobs: {
        if (sel.empty() || !book.ValidQueue(sel.front().queue)) return std::nullopt;
        const int q = sel.front().queue;
        if (id == kCmdHideQueueJobs) return book.targets[std::size_t(q)].jobs_hidden != 0;
        // lines.queues is a separate list from book.targets, so an index that was valid for the
        // book is checked again against its size.
        if (q < 0 || std::size_t(q) >= lines.queues.size()) return std::nullopt;
        const QueueDisplay& d = lines.queues[std::size_t(q)];
        return (id == kCmdCompactQueueHeader ? d.header : d.jobs) == 0;
    }
    default:
        return std::nullopt;
    }
}

// Judges one job, where MenuEntryEnabled judges the whole selection. A field the switch does not
// set stays as it was made, so an id that is not listed changes nothing.
ContextEntryState JobContextEntry(int id, const sgui::QueueBook& book, const sgui::QEntry& job,
                                  bool engine_active, int thumbnail_state, bool lowres_folder) {
    const int32_t s = job.state;
    // The states 0 to 7 except 2; the commands that launch, change or remove a job share this
    // list.
    const bool editable = StateIn(s, {0, 1, 3, 4, 5, 6, 7});
    ContextEntryState out;
    switch (id) {
    case kCmdAbortJob:
        out.enabled = s == sgui::JOB_ACTIVE;
        break;
    case kCmdSendToDone:
        out.enabled = editable && MovesToDone(book, job.target);
        break;
    case kCmdDeleteJob:
    case kCmdRecycleJob:
    case kCmdLaunchApp:
    case kCmdChangeCopies:
    case kCmdChangePriority:
        out.enabled = editable;
        break;
    case kCmdSuspendJob:
        out.enabled = StateIn(s, {0, 1});
        break;
    case kCmdResumeJob:
        // A permanently held job can be resumed at any time, a suspended one only while the engine
        // is active.
        out.enabled =
            s == sgui::JOB_PERMANENTLY_HELD || (s == sgui::JOB_SUSPENDED && engine_active);
        break;
    case kCmdRequeueJob:
        // In a queue that runs a series group, a job in any state but JOB_ACTIVE can be requeued;
        // elsewhere one of the four listed states is needed.
        out.enabled = StateIn(s, {3, 4, 5, 6}) ||
                      (QueueRunsSeriesGroup(book, job.target) && s != sgui::JOB_ACTIVE);
        break;
    case kCmdCompactJob:
        out.enabled = true;
        out.checked = !job.lines_expanded;
        break;
    case kCmdThumbnail:
        if (!editable) break;
        if (lowres_folder) {
            out.enabled = !(job.lines_expanded && thumbnail_state == 2);
            out.checked = job.lines_expanded && thumbnail_state == 3;
        } else {
            out.enabled = false;
            out.checked = false;
        }
        break;
    case kCmdJobError:
        out.enabled = StateIn(s, {3, 5});
        if (!*out.enabled) out.checked = false;
        break;
    case kCmdOpenImage:
        out.enabled = editable;
        if (!editable) out.checked = false;
        break;
    default:
        break;
    }
    return out;
}

ContextEntryState QueueContextEntry(int id, const sgui::QueueBook& book, int queue) {
    ContextEntryState out;
    if (!book.ValidQueue(queue)) return out;
    const bool suspended = book.targets[std::size_t(queue)].suspended;
    switch (id) {
    case kCmdSuspendQueue:
        out.enabled = !suspended;
        break;
    case kCmdResumeQueue:
        out.enabled = suspended;
        break;
    case kCmdRequeueDone:
        out.enabled = MovesToDone(book, queue);
        break;
    case kCmdBrowseNewJob:
    case kCmdCompactQueueHeader:
    case kCmdCompactQueueJobs:
    case kCmdHideQueueJobs:
        out.enabled = true;
        break;
    default:
        break;
    }
    return out;
}

// One fitting slot is enough to enable most selection commands, so a mixed selection can hold jobs
// that the command does not fit. In the queue view with a ready engine, selecting the headers of
// one suspended and one running queue enables both kCmdSuspendQueue and kCmdResumeQueue.
bool MenuEntryEnabled(int id, const WindowState& w, const std::vector<SelectionSlot>& sel,
                      const sgui::QueueBook& book) {
    // normal asks for a ready engine and no quit or log-out under way; list also asks for the
    // queue view. Entries below that can do without a ready engine spell out their own test.
    const bool normal = !w.quit_requested && !w.logout_pending && w.engine_ready;
    const bool list = normal && !w.log_view_shown;
    // Queue commands need a selection of headers alone: a single job in it turns them off.
    const bool job_selected = AnyJob(sel, [](const SelectionSlot&) { return true; });
    const int last_queue = sel.empty() ? -1 : sel.back().queue;
    const std::initializer_list<int> editable = {0, 1, 3, 4, 5, 6, 7};
    switch (id) {
    case kCmdSuspendEngine:
        return !w.quit_requested && !w.logout_pending && w.engine_active && !w.suspend_pending;
    case kCmdResumeEngine:
        return normal && !w.engine_active;
    case kCmdAbort:
        // quit_requested is not tested, so a quit under way can still be turned into an abort.
        return w.active_jobs && !w.abort_requested && w.engine_active;
    case kCmdQuit:
        return !w.quit_requested;
    case kCmdTruncateLog:
    case kCmdMailLog:
        return normal;
    case kCmdSuspendQueue:
        return list && !job_selected &&
               AnyQueue(sel, [](const SelectionSlot& s) { return !s.queue_suspended; });
    case kCmdResumeQueue:
        return list && !job_selected &&
               AnyQueue(sel, [](const SelectionSlot& s) { return s.queue_suspended; });
    case kCmdBrowseNewJob:
        return list && !job_selected && AnyQueue(sel, [](const SelectionSlot&) { return true; });
    case kCmdRequeueDone: {
        bool done = false;
        for (const auto& s : sel)
            if (MovesToDone(book, s.queue)) done = true;
        return list && !job_selected && done;
    }
    case kCmdProcessById:
        return list;
    case kCmdAbortJob:
        return list &&
               AnyJob(sel, [](const SelectionSlot& s) { return s.state == sgui::JOB_ACTIVE; });
    case kCmdDeleteJob:
    case kCmdLaunchApp:
    case kCmdChangePriority:
    case kCmdChangeCopies:
        return list &&
               AnyJob(sel, [&](const SelectionSlot& s) { return StateIn(s.state, editable); });
    case kCmdRecycleJob:
        return list && AnyJob(sel, [](const SelectionSlot& s) {
                   return StateIn(s.state, {0, 1, 4, 5, 6, 7});
               });
    case kCmdSuspendJob:
        return list && AnyJob(sel, [](const SelectionSlot& s) { return StateIn(s.state, {0, 1}); });
    case kCmdResumeJob:
        return list && AnyJob(sel, [&](const SelectionSlot& s) {
                   return s.state == sgui::JOB_PERMANENTLY_HELD ||
                          (s.state == sgui::JOB_SUSPENDED && w.engine_active);
               });
    case kCmdRequeueJob: {
        // The last slot's queue decides for the whole selection. With a series group the two lists
        // together give 0, 1 and 3 to 7.
        const bool series = QueueRunsSeriesGroup(book, last_queue);
        return list && AnyJob(sel, [&](const SelectionSlot& s) {
                   return StateIn(s.state, {3, 4, 5, 6}) || (series && StateIn(s.state, {0, 1, 7}));
               });
    }
    case kCmdJobError:
        return list && AnyJob(sel, [](const SelectionSlot& s) { return StateIn(s.state, {3, 5}); });
    case kCmdSendToDone:
        return list && AnyJob(sel, [&](const SelectionSlot& s) {
                   return StateIn(s.state, editable) && MovesToDone(book, s.queue);
               });
    case kCmdThumbnail:
        // No ready engine is needed, so list is not used. State 2 is allowed, unlike for the
        // editing commands, and a spreader queue in the last slot refuses the command.
        return !w.quit_requested && !w.logout_pending && !w.log_view_shown &&
               !IsSpreaderQueue(book, last_queue) &&
               AnyJob(sel, [](const SelectionSlot& s) { return s.state >= 0 && s.state <= 7; });
    case kCmdOpenImage:
        return !w.quit_requested && !w.logout_pending && !w.log_view_shown &&
               !IsSpreaderQueue(book, last_queue) &&
               AnyJob(sel, [](const SelectionSlot& s) { return s.state >= 0 && s.state <= 7; });
    case kCmdCompactJob:
        return !sel.empty() && sel.front().is_job;
    case kCmdDisplayLog:
    case kCmdOpenLog:
        return !w.log_view_shown;
    case kCmdDisplayQueue:
        return w.log_view_shown;
    case kCmdActiveOnly:
    case kCmdShowJobIds:
    case kCmdCompactHeaders:
    case kCmdExpandHeaders:
    case kCmdCompactJobs:
    case kCmdExpandJobs:
        return !w.log_view_shown;
    case kCmdAbout:
        return !w.quit_requested && !w.logout_pending;
    case kCmdLogOut:
        // Greyed while a log-out waits for the active jobs.
        return !w.logout_pending;
    default:
        // An id that is not listed stays enabled, so a new command needs its own case to be
        // greyed.
        return true;
    }
}

// The ids are plain numbers here, so the compiler does not point to this list when a command
// constant is renumbered. An id without a text gives an empty string.
std::string MenuHelpText(int id, const std::string& caption, bool jobs_active) {
    // Replaces the first %s by hand, so a percent sign in the caption is just text: with the
    // caption Viewer, "Quit %s when" becomes "Quit Viewer when".
    auto with = [&](const char* fmt) {
        std::string s = fmt;
        auto p = s.find("%s");
        if (p != std::string::npos) s.replace(p, 2, caption);
        return s;
    };
    switch (id) {
    case 40001:
        return with("Put %s into suspended state.");
    case 40002:
        return with("Resume %s back into active state.");
    case 40021:
        return with("Abort %s and all active jobs.");
    case 40004:
        return with("Quit %s when all active jobs are complete.");
    case 40061:
        return "View and edit preferences.";
    case 40023:
        return "Resume all held jobs for this queue.";
    case 40024:
        return "Place all waiting jobs for this queue on hold.";
    case 40005:
        return "Abort a currently active job.";
    case 40006:
        return "Delete a queued job.";
    case 40111:
        return "Launch configured app.";
    case 40050:
        return "Send a queued job to the Recycle Bin.";
    case 40047:
        return "Suspend a waiting job. Job will not be resumed until user resumes it.";
    case 40022:
        return "Resume a suspended job.";
    case 40027:
        return "Requeue a completed or dead job.";
    case 40069:
        return "Display the image for the selected job if \"Launch Application Path\" has been "
               "configured.";
    case 40123:
        return "Uses platescope to display the high resolution image for the selected job.";
    case 40035:
        return "Move a job out of its queue and into its 'Done Directory'.";
    case 40028:
        return "Requeue a job from the 'Done Directory'.";
    case 40119:
        return "Requeue plate using ID.";
    case 40008:
        return "Give a job a new priority in the range 1 to 65000.";
    case 40025:
        return "Change the number of copies of a job.";
    case 40010:
        return with("View the %s activity log file.");
    case 40121:
        return with("Open the %s activity log file in a text editor.");
    case 40013:
        return "Switch back to queue view.";
    case 40032:
        return "Show only currently active jobs.";
    case 40033:
        return with("Truncate the %s activity log file.");
    case 40124:
        return "Send logfile via e-mail.";
    case 40080:
        return "Display queue headers in a single line.";
    case 40082:
        return "Summarise each job into a single line.";
    case 40078:
        return "Show numbers Ostrel assigns to jobs.";
    case 40034:
        return "Display version information.";
    case 40120:
        return jobs_active ? "Log user out when all active jobs are complete." : "Log user out.";
    case 40122:
        return "Display the error message for the selected job.";
    default:
        return "";
    }
}

// Unlike MenuHelpText, an unknown id gives a null pointer, which the caller must test before using
// it as text. The names are string literals, so the pointer stays valid and is not to be freed.
// They do not always follow the constants' spelling: kCmdProcessById gives
// PROCESS_JOB_USING_IDENTIFIER.
const char* CommandName(int id) {
    switch (id) {
    case kCmdSuspendEngine:
        return "SUSPEND_SPOOLER";
    case kCmdResumeEngine:
        return "RESUME_SPOOLER";
    case kCmdAbortJob:
        return "ABORT_JOB";
    case kCmdDeleteJob:
        return "DELETE_JOB";
    case kCmdChangePriority:
        return "CHANGE_PRIORITY";
    case kCmdDisplayLog:
        return "DISPLAY_LOGFILE";
    case kCmdDisplayQueue:
        return "DISPLAY_QUEUE";
    case kCmdResumeJob:
        return "RESUME_JOB";
    case kCmdResumeQueue:
        return "RESUME_QUEUE";
    case kCmdSuspendQueue:
        return "SUSPEND_QUEUE";
    case kCmdChangeCopies:
        return "CHANGE_COPIES";
    case kCmdRequeueJob:
        return "REQUEUE_JOB";
    case kCmdRequeueDone:
        return "REQUEUE_DONE_JOB";
    case kCmdActiveOnly:
        return "SHOW_ACTIVE_JOBS_ONLY";
    case kCmdTruncateLog:
        return "TRUNCATE_LOGFILE";
    case kCmdAbout:
        return "ABOUT";
    case kCmdSendToDone:
        return "SEND_JOB_TO_DONE_DIR";
    case kCmdResumeHeld:
        return "RESUME_HELD_JOB";
    case kCmdSuspendJob:
        return "SUSPEND_JOB";
    case kCmdRecycleJob:
        return "RECYCLE_JOB";
    case kCmdBrowseNewJob:
        return "BROWSE_NEW_JOB";
    case kCmdOptions:
        return "OPTIONS";
    case kCmdSummary:
        return "JOB_SUMMARY";
    case kCmdThumbnail:
        return "DISPLAY_THUMBNAIL";
    case kCmdShowJobIds:
        return "SHOW_JOB_IDS";
    case kCmdCompactHeaders:
        return "COMPACT_ALL_QUEUE_HEADERS";
    case kCmdExpandHeaders:
        return "EXPAND_ALL_QUEUE_HEADERS";
    case kCmdCompactJobs:
        return "COMPACT_ALL_JOBS";
    case kCmdExpandJobs:
        return "EXPAND_ALL_JOBS";
    case kCmdCompactQueueJobs:
        return "COMPACT_QUEUE_JOBS";
    case kCmdCompactQueueHeader:
        return "COMPACT_QUEUE_HEADER";
    case kCmdCompactJob:
        return "COMPACT_JOB";
    case kCmdLaunchApp:
        return "LAUNCH_APP";
    case kCmdProcessById:
        return "PROCESS_JOB_USING_IDENTIFIER";
    case kCmdLogOut:
        return "LOG_OUT";
    case kCmdOpenLog:
        return "OPEN_LOGFILE";
    case kCmdJobError:
        return "DISPLAY_JOB_ERROR";
    case kCmdOpenImage:
        return "OPEN_IMAGE";
    case kCmdMailLog:
        return "MAIL_LOGFILE";
    case kCmdOpenFolder:
        return "OPEN_FOLDER";
    case kCmdHideQueueJobs:
        return "HIDE_QUEUE_JOBS";
    case kCmdDrop:
        return "DRAG_DROP";
    default:
        return nullptr;
    }
}

} // namespace sguiapp
