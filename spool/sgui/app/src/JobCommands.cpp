/*
 * Turns what the user does with selected lines into numbered messages for the handler in send_.
 * The selection methods look each job up again by its id, skip those whose state does not allow
 * the action, ask the user through ui_ where needed, and then send one message per job or queue.
 * The records in the book are left alone, except that RequeueJob and SuspendEngine also change
 * them directly. Message values often pack two numbers, the second in the low 16 bits.
 * ProcessCompletionText stands apart and only words the state of one process.
 */
#include "sguiapp/JobCommands.h"

#include <filesystem>
#include <strings.h>

#include "platform/notify.h"
#include "platform/process.h"
#include "platform/sound.h"
#include "sgui/ConsoleLog.h"
#include "sgui/StatusText.h"
#include "sguiapp/Helpers.h"

namespace fs = std::filesystem;

namespace sguiapp {

namespace {

bool StateIn(int32_t s, std::initializer_list<int> set) {
    for (int v : set)
        if (s == v) return true;
    return false;
}

constexpr unsigned kStop =
    plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal | plat::kMbSetForeground;

bool DirExists(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// True for a folder as well as a file, unlike the is_regular_file tests in Helpers.cpp.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

} // namespace

// Seven names, as many as there are values in the range 1 to 7 that ChangePriority works with. The
// list is built once and handed out by reference.
const std::vector<std::string>& PriorityNames() {
    static const std::vector<std::string> names = {"Highest",      "High", "Above Normal", "Normal",
                                                   "Below Normal", "Low",  "Lowest"};
    return names;
}

// A single blank stands for no application, as with the thumbnail and done folders, and is
// returned as "".
std::string LaunchApplicationPath(const sgui::QueueBook& book, int queue) {
    if (!book.ValidQueue(queue)) return "";
    std::string p = book.targets[std::size_t(queue)].field41;
    if (p == " ") p.clear();
    return p;
}

// A leading quote is the sign that the text is a command line with arguments. Text without one is
// taken whole, so arguments can be given only when the program is quoted.
std::vector<std::string> ApplicationArguments(const std::string& text) {
    if (text.empty()) return {};
    // An unquoted path is one program even when it holds blanks: split into
    // words it started the wrong program ("/opt/my viewer/view" ran
    // "/opt/my").
    if (text[0] != '"') return {text};
    return plat::split_arguments(text);
}

// Without a handler the message is dropped and the result is 0. The methods here ignore the
// result, so a failed send goes unnoticed by them.
int JobCommands::Send(int cls, int code, int value, const std::string& s1, const std::string& s2) {
    return send_ ? send_(cls, code, value, s1, s2) : 0;
}

// Null for a queue line and for a job that no longer exists, so callers must test the pointer. It
// points into the book's own record, and changes made through it are changes to the book.
sgui::QEntry* JobCommands::Job(const SelectionSlot& s) {
    if (!s.is_job) return nullptr;
    // The record may have gone since the selection was made.
    return book_.FindJobRecord(s.job_id);
}

// When this returns true the user has already been told, and the caller only has to skip the job.
// Entries of kind 2 are exempt and never looked up. The deleting flag changes nothing but the
// wording.
bool JobCommands::InUseElsewhere(const sgui::QEntry& job, bool deleting) {
    if (job.entry_kind == 2 || !IsFileInUseElsewhere(book_, job)) return false;
    const std::string text =
        deleting ? "The file \"" + job.name +
                       "\" is currently being processed in another queue.  It cannot be removed "
                       "until it is no longer being processed."
                 : "The file \"" + job.name +
                       "\" is currently being processed in another queue. The requested "
                       "operation cannot be performed until it is no longer being processed.";
    ui_.Box(text, kStop);
    return true;
}

// Acts as a toggle: a waiting job gets the message that SuspendJobs sends, a permanently held one
// that of ResumeJobs. Other states are ignored.
void JobCommands::DoubleClickJob(int32_t job_id, bool engine_active) {
    sgui::QEntry* job = book_.FindJobRecord(job_id);
    if (!job) return;
    switch (job->state) {
    case sgui::JOB_WAITING:
        Send(3, 30, job->job_id);
        break;
    case sgui::JOB_PERMANENTLY_HELD:
        Send(3, 17, job->job_id);
        break;
    case sgui::JOB_SUSPENDED:
        // A suspended job is resumed only while the engine runs, the same condition as in
        // ResumeJobs; otherwise it gets code 30.
        Send(3, engine_active ? 17 : 30, job->job_id);
        break;
    default:
        break;
    }
}

// Uses the codes of SuspendQueues (15) and ResumeQueues (16), picking the one that reverses the
// queue's present state.
void JobCommands::DoubleClickQueue(int queue) {
    if (!book_.ValidQueue(queue)) return;
    Send(3, book_.targets[std::size_t(queue)].suspended ? 16 : 15, queue);
}

// Asks for each job until the user answers yes to all. Returns false only when the user cancels;
// messages sent for earlier jobs are not taken back. Active jobs are passed over without a word.
bool JobCommands::DeleteJobs(const std::vector<SelectionSlot>& sel, bool recycle) {
    bool to_all = false;
    for (std::size_t i = 0; i < sel.size(); ++i) {
        sgui::QEntry* job = Job(sel[i]);
        if (!job || job->state == sgui::JOB_ACTIVE) continue;
        // This comes before the to_all test, so a job in use elsewhere is held back with its box
        // even after yes to all.
        if (InUseElsewhere(*job, !recycle)) continue;
        if (!to_all) {
            const bool file = job->entry_kind == 0;
            const std::string& name = file ? job->name : sgui::JobShownName(*job);
            std::string text;
            if (recycle)
                text = std::string(file ? "Send the file \"" : "Send the job \"") + name +
                       "\" to the Recycle Bin?";
            else
                text =
                    std::string(file ? "Delete the file \"" : "Delete the job \"") + name + "\"?";
            // Tells the dialog whether further jobs follow. It looks only for job lines and not at
            // their state, so it can be true although the remaining jobs will all be skipped.
            bool more = false;
            for (std::size_t k = i + 1; k < sel.size(); ++k)
                if (sel[k].is_job) more = true;
            const int answer = ui_.YesToAll(sgui::Identity().caption, text, more);
            if (answer == kAnswerCancel) return false;
            if (answer == kAnswerYesToAll) {
                to_all = true;
            } else if (answer != kAnswerYes) {
                sgui::DebugLog("ret = %d\n", answer);
                continue;
            }
        }
        // The recycle choice travels as bit 16 above the job id: job 7 is sent as 7 to delete it
        // and as 65543 to recycle it.
        Send(3, 10, job->job_id + (recycle ? 0x10000 : 0));
    }
    return true;
}

// The dialog changes copies in place, starting from the job's present number. Returns false only
// on cancel, and changes already sent stay in force.
bool JobCommands::ChangeCopies(const std::vector<SelectionSlot>& sel) {
    bool to_all = false;
    bool told = false;
    uint32_t all_value = 0;
    for (std::size_t i = 0; i < sel.size(); ++i) {
        sgui::QEntry* job = Job(sel[i]);
        if (!job || !StateIn(job->state, {0, 1, 3, 4, 5, 6, 7})) continue;
        // A negative count is raised to 0 before the cast, which would otherwise turn it into a
        // huge unsigned number.
        uint32_t copies = to_all ? all_value : uint32_t(std::max(job->copies, 0));
        if (!to_all) {
            bool more = false;
            for (std::size_t k = i + 1; k < sel.size(); ++k)
                if (sel[k].is_job) more = true;
            const int answer =
                ui_.OkToAllNumber(job->name, "Enter number of copies up to 1000", more, copies);
            if (answer == kAnswerCancel) return false;
            if (answer != kAnswerOkNumber && answer != kAnswerOkToAll) {
                sgui::DebugLog("ret = %d\n", answer);
                continue;
            }
            // A number out of range skips this job, and the warning appears once per call however
            // often it happens. Because the test comes before the answer is evaluated, a bad
            // number given with OK to all is not carried over and the next job is asked about
            // afresh.
            if (copies < 1 || copies > kMaxCopies) {
                if (!told)
                    ui_.Box("Number out of range.\r\n\r\nPlease enter number of copies in the "
                            "range 1 to " +
                                std::to_string(kMaxCopies) + ".",
                            plat::kMbOk | plat::kMbIconWarning);
                told = true;
                to_all = false;
                continue;
            }
            if (answer == kAnswerOkToAll) {
                to_all = true;
                all_value = copies;
            }
        }
        // The copies go in the upper half and the job id in the lower: 3 copies of job 7 make 3 *
        // 65536 + 7 = 196615. The shift is done unsigned and converted afterwards.
        Send(3, 18, int((copies << 16) + uint32_t(job->job_id & 0xFFFF)));
    }
    return true;
}

// Works like ChangeCopies, with a list in place of a number. The clamp gives the list a valid
// entry to start on when the record holds something outside 1 to 7.
bool JobCommands::ChangePriority(const std::vector<SelectionSlot>& sel) {
    bool to_all = false;
    int all_value = 0;
    for (std::size_t i = 0; i < sel.size(); ++i) {
        sgui::QEntry* job = Job(sel[i]);
        if (!job || !StateIn(job->state, {0, 1, 3, 4, 5, 6, 7})) continue;
        int priority = to_all ? all_value : std::clamp(job->priority, 1, 7);
        if (!to_all) {
            bool more = false;
            for (std::size_t k = i + 1; k < sel.size(); ++k)
                if (sel[k].is_job) more = true;
            const int answer = ui_.OkToAllList("Select priority", job->name, more, priority);
            if (answer == kAnswerCancel) return false;
            if (answer != kAnswerOkNumber && answer != kAnswerOkToAll) {
                sgui::DebugLog("ret = %d\n", answer);
                continue;
            }
            if (answer == kAnswerOkToAll) {
                to_all = true;
                all_value = priority;
            }
        }
        // Priority in the upper half, job id in the lower: priority 2 for job 7 is 131079.
        Send(3, 8, (priority << 16) + (job->job_id & 0xFFFF));
    }
    return true;
}

void JobCommands::AbortJobs(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel) {
        sgui::QEntry* job = Job(s);
        if (!job || job->state != sgui::JOB_ACTIVE) continue;
        // Only a queue that processes several jobs at a time can have more
        // than this one active.
        int scope = 0;
        if (book_.targets[std::size_t(job->target)].jobs_at_a_time > 1) {
            // The question comes for each active job of such a queue. Cancel skips only this job
            // and goes on with the next, whereas in DeleteJobs it ends the whole run.
            scope = ui_.AbortScope();
            if (scope == kAbortScopeCancel) continue;
        }
        if (scope == 1) {
            // To abort everything in the queue, -3 takes the place of the job id and the queue
            // number goes along as text.
            Send(3, 5, -3, "", std::to_string(job->target));
            sgui::DebugLog("Sent Abort message for queue %d\n", job->target);
        } else {
            Send(3, 5, job->job_id);
            sgui::DebugLog("Sent Abort message for single job, %d\n", job->job_id);
        }
    }
}

// Waiting and similar states get code 30. A permanently held job gets 17, the same message that
// ResumeJobs sends for it.
void JobCommands::SuspendJobs(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel) {
        sgui::QEntry* job = Job(s);
        if (!job) continue;
        if (StateIn(job->state, {0, 1}))
            Send(3, 30, job->job_id);
        else if (job->state == sgui::JOB_PERMANENTLY_HELD)
            Send(3, 17, job->job_id);
    }
}

// Suspended jobs are resumed only while the engine is active; permanently held ones are released
// in either case.
void JobCommands::ResumeJobs(const std::vector<SelectionSlot>& sel, bool engine_active) {
    for (const auto& s : sel) {
        sgui::QEntry* job = Job(s);
        if (!job) continue;
        if (job->state == sgui::JOB_PERMANENTLY_HELD ||
            (job->state == sgui::JOB_SUSPENDED && engine_active))
            Send(3, 17, job->job_id);
    }
}

// Applies only to jobs in queues whose after_completion is -2; others are skipped without a
// message. The in-use check comes last because it can open a box, which should not appear for a
// job that is skipped anyway.
void JobCommands::SendToDone(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel) {
        sgui::QEntry* job = Job(s);
        if (!job || StateIn(job->state, {2, 8, 9, 10})) continue;
        if (book_.targets[std::size_t(job->target)].after_completion != -2) continue;
        if (InUseElsewhere(*job, false)) continue;
        Send(3, 28, job->job_id);
    }
}

// Job lines in the selection are ignored, and a queue already suspended gets no second message.
void JobCommands::SuspendQueues(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel)
        if (!s.is_job && book_.ValidQueue(s.queue) &&
            !book_.targets[std::size_t(s.queue)].suspended)
            Send(3, 15, s.queue);
}

void JobCommands::ResumeQueues(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel)
        if (!s.is_job && book_.ValidQueue(s.queue) && book_.targets[std::size_t(s.queue)].suspended)
            Send(3, 16, s.queue);
}

void JobCommands::RequeueJobs(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel)
        if (sgui::QEntry* job = Job(s)) RequeueJob(*job);
}

// Starts again from process 0 unless the queue runs a series group, in which case the user chooses
// the process. Cancelling or a number outside the queue's processes leaves the job untouched.
void JobCommands::RequeueJob(sgui::QEntry& job) {
    if (!StateIn(job.state, {0, 1, 3, 4, 5, 6, 7})) return;
    int process = 0;
    const int processes = book_.ProcessCount(job.target);
    if (QueueRunsSeriesGroup(book_, job.target)) {
        process = ui_.ChooseProcess(job, processes);
        if (process == kAbortScopeCancel || process < 0 || process >= processes) return;
    }
    Send(3, 12, job.job_id, "", std::to_string(process));
    // Clears the chosen process and all after it in the local record, up to the full array size
    // and not just the processes in use. Restarting at process 1 therefore keeps the result of
    // process 0.
    for (int p = process; p < sgui::kProcessesPerJob; ++p) {
        job.processes[std::size_t(p)].state = 0;
        job.processes[std::size_t(p)].percent = 0;
        job.processes[std::size_t(p)].message.clear();
    }
}

std::vector<std::string> JobCommands::LaunchCommand(int queue) const {
    const std::string path = LaunchApplicationPath(book_, queue);
    if (path.empty()) return {};
    return ApplicationArguments(path);
}

// Passes each job's file to the queue's own application, or to the desktop's default program if
// none is set. An active job is opened without the in-use check, unlike in OpenImage, which skips
// active jobs altogether.
void JobCommands::LaunchApplication(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel) {
        sgui::QEntry* job = Job(s);
        if (!job) continue;
        if (job->state != sgui::JOB_ACTIVE && InUseElsewhere(*job, false)) continue;
        const std::string file = JobFilePath(book_, *job);
        std::vector<std::string> argv = LaunchCommand(job->target);
        const bool own = !argv.empty();
        if (!own)
            argv = OpenWithDesktop(file);
        else
            argv.push_back(file);
        ui_.Launch(argv);
    }
}

// Uses the viewer from the home folder even if the queue has an application of its own. The file
// is checked before the viewer, so a job lacking both reports the missing file.
void JobCommands::OpenImage(const std::vector<SelectionSlot>& sel) {
    for (const auto& s : sel) {
        sgui::QEntry* job = Job(s);
        if (!job) continue;
        if (job->state == sgui::JOB_ACTIVE) continue;
        if (InUseElsewhere(*job, false)) continue;
        const std::string file = JobFilePath(book_, *job);
        if (!FileExists(file)) {
            ui_.Box("No High Resolution image file was found.\r\n", kStop);
            continue;
        }
        const std::string viewer = FindViewer(book_);
        if (viewer.empty()) {
            ui_.Box(kNoViewerText, kStop);
            continue;
        }
        ui_.Launch({viewer, file});
    }
}

// Waiting jobs in suspended queues are marked suspended, locally and by message, before the engine
// itself is told to stop with code 6. Waiting jobs in running queues keep their state.
void JobCommands::SuspendEngine() {
    for (auto& t : book_.targets) {
        if (!t.suspended) continue;
        for (auto& j : t.jobs)
            if (j.state == sgui::JOB_WAITING) {
                j.state = sgui::JOB_SUSPENDED;
                Send(3, 9, j.job_id);
            }
    }
    Send(3, 6, 0);
}

// Copy or move is told by a suffix on the path: "a.tif" dropped without Ctrl is sent as
// "a.tif::MOVE".
void JobCommands::DropFiles(int queue, const std::vector<std::string>& files, bool ctrl) {
    if (!book_.ValidQueue(queue)) return;
    for (const auto& f : files)
        Send(3, 64, queue, f + (ctrl ? "::COPY" : "::MOVE"));
}

// One gesture has three meanings: with Ctrl the job is copied, without it a drop in its own queue
// changes the order, and a drop on another queue moves it. A problem with one job skips that job
// only, while an invalid target queue ends the call.
void JobCommands::DragDrop(const LineRecord& target, const std::vector<SelectionSlot>& sel) {
    if (!book_.ValidQueue(target.queue)) {
        ui_.Box("Drag & Drop: Could not locate new queue's record\r\n in internal data structures.",
                kStop);
        return;
    }
    const int to_queue = target.queue;
    for (const auto& s : sel) {
        sgui::QEntry* job = Job(s);
        if (!job) continue;
        if (StateIn(job->state, {2, 8, 9, 10})) continue;
        if (!book_.ValidQueue(job->target)) {
            ui_.Box("Drag & Drop: Failed to retrieve current\r\nqueue's record.", kStop);
            plat::message_beep(plat::kMbIconWarning); // the exclamation sound
            continue;
        }
        // The key is read anew for each job, so letting go of it while a box is open changes what
        // happens to the jobs that follow.
        const bool ctrl = ui_.LeftCtrlDown();
        if (!ctrl && to_queue == job->target) {
            // Changing the order needs another job as its target; a drop on the queue's header or
            // on the job itself does nothing. The target job goes in the upper half: job 7 dropped
            // on job 5 is sent as 327687.
            if (target.is_job && target.job_id != job->job_id)
                Send(3, 11, ((target.job_id & 0xFFFF) << 16) + (job->job_id & 0xFFFF));
            continue;
        }
        if (job->entry_kind != 2 && InUseElsewhere(*job, false)) continue;
        // Two queues may share an input folder, and a move between them would leave the file where
        // it is. Case is ignored in the comparison. A copy is not stopped here.
        if (!ctrl && strcasecmp(HotDirectory(book_, job->target).c_str(),
                                HotDirectory(book_, to_queue).c_str()) == 0) {
            ui_.Box("Cannot move the file \"" + job->name +
                        "\" into the selected queue.  Both the source queue and the destination "
                        "queue are using the same directory.",
                    kStop);
            continue;
        }
        if (!DirExists(HotDirectory(book_, to_queue))) {
            ui_.Box("Cannot move files to the specified queue.  Its input directory does not "
                    "exist.",
                    kStop);
            continue;
        }
        // Here the upper half holds the destination queue. Code 55 copies and 13 moves.
        Send(3, ctrl ? 55 : 13, (to_queue << 16) + (job->job_id & 0xFFFF));
    }
}

} // namespace sguiapp

namespace sguiapp {

// Chooses the wording from the process's own state, after three corrections for records that
// cannot be taken literally. A process number out of range, or a state without a text, gives an
// empty result.
CompletionText ProcessCompletionText(const sgui::QueueBook& book, const sgui::QEntry& job,
                                     int process) {
    if (process < 0 || process >= sgui::kProcessesPerJob) return {};
    const auto& pr = job.processes[std::size_t(process)];
    int state = pr.state;
    const bool finished = StateIn(job.state, {3, 4, 5, 6, 13});
    // With one process at most, the state of the finished job replaces that of the process. A job
    // in state 4 is thus reported as completed even if its process record still says 0.
    if (finished && book.ProcessCount(job.target) <= 1) {
        state = job.state;
    } else if (finished && (state == 0 || state == 2)) {
        return {"[no information is currently held on this process]", 0};
    } else if (process < job.current_process && state == 0) {
        return {"[completion state not known]", 0};
    }
    switch (state) {
    case 0:
        return {"The process has not started on this job yet.", 205};
    case 2:
        return {"The process is currently working on this job.", 206};
    case 3:
        return {"The process died.", 208};
    case 4:
        return {"The job was completed successfully.", 207};
    case 5:
        return {"An error occured as follows: " + pr.message + ".", 209};
    case 6:
        return {"The job was aborted.", 210};
    case 13:
        return {"The job was cancelled.", 205};
    default:
        return {};
    }
}

} // namespace sguiapp
