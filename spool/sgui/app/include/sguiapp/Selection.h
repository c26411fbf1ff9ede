#pragma once
// The current selection of the queue list and the enabled states of the
// menu entries built from it.
//
// A selection keeps job ids and queue numbers, never record addresses: a
// command looks each job up when it runs, and a job that has gone in the
// meantime is skipped.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "sgui/Records.h"
#include "sguiapp/LineModel.h"

namespace sguiapp {

struct SelectionSlot {
    bool is_job = false;
    int32_t job_id = 0;
    int queue = -1;
    int32_t state = 0;
    bool queue_suspended = false;
};

// Turns the selected lines (ascending line numbers) into slots: one per job
// (the rest of its lines are passed over) and one per queue header.
std::vector<SelectionSlot> BuildSelection(const LineModel& model, const std::set<int>& selected,
                                          const sgui::QueueBook& book);

// Window-wide state that the menu states depend on.
struct WindowState {
    bool engine_ready = false;
    bool engine_active = false;
    bool suspend_pending = false;
    bool quit_requested = false;
    bool logout_pending = false;
    bool abort_requested = false;
    bool active_jobs = false;
    bool log_view_shown = false;
    bool hidden = false;
    bool login_required = false;
    bool plate_search = false;
    bool open_queue_folder = false;
};

// Lookups and tests of the records.
bool QueueRunsSeriesGroup(const sgui::QueueBook& book, int queue);
bool IsSpreaderQueue(const sgui::QueueBook& book, int queue);
bool IsFileInUseElsewhere(const sgui::QueueBook& book, const sgui::QEntry& job);
bool AnyJobActive(const sgui::QueueBook& book);
// The job file's full path: the queue's hot directory (relative to the home
// when not absolute) and the job's name, or the job's name itself when the
// engine names the file by its full path. '\\' is read as a folder
// separator, and a path that does not exist as written is looked up
// without regard to case (as the system the files come from did).
std::string JobFilePath(const sgui::QueueBook& book, const sgui::QEntry& job);
// `path` as it stands when it exists; else the existing path that matches it
// component by component without regard to case; else `path`.
std::string ResolveWithoutCase(const std::string& path);
std::string HotDirectory(const sgui::QueueBook& book, int queue);
std::string HomePath(const sgui::QueueBook& book, const std::string& path);

// Whether a menu entry is enabled for the state and selection, as the
// window re-evaluates it before a menu is shown.
bool MenuEntryEnabled(int id, const WindowState& w, const std::vector<SelectionSlot>& sel,
                      const sgui::QueueBook& book);

// Whether a checkable entry is checked, as the window sets it before a
// menu is shown: Compact Job while the first selected job is compact,
// Display Thumbnail while it is expanded with its thumbnail shown (state 3),
// the queue's display entries from the first selected line's queue.
// nullopt for an entry that keeps its check (not checkable here, or nothing
// selected that it applies to).
std::optional<bool> MenuEntryChecked(int id, const std::vector<SelectionSlot>& sel,
                                     const sgui::QueueBook& book, const LineModel& lines,
                                     const std::function<int(int32_t job_id)>& thumbnail_state);

// The list's context menu follows the line it was opened on, not the main
// menu's rules: a job entry's state for that job (`thumbnail_state` its
// thumbnail's state, `lowres_folder` whether its queue's low-res folder
// exists), a queue entry's for that queue. `enabled` and `checked` are set
// only for the entries they name.
struct ContextEntryState {
    std::optional<bool> enabled;
    std::optional<bool> checked;
};
ContextEntryState JobContextEntry(int id, const sgui::QueueBook& book, const sgui::QEntry& job,
                                  bool engine_active, int thumbnail_state, bool lowres_folder);
ContextEntryState QueueContextEntry(int id, const sgui::QueueBook& book, int queue);

// The help text shown while the entry is under the cursor ("" for none).
std::string MenuHelpText(int id, const std::string& caption, bool jobs_active);

// Command ids.
enum Command : int {
    kCmdSuspendEngine = 40001,
    kCmdResumeEngine = 40002,
    kCmdQuit = 40004,
    kCmdAbortJob = 40005,
    kCmdDeleteJob = 40006,
    kCmdChangePriority = 40008,
    kCmdDisplayLog = 40010,
    kCmdDisplayQueue = 40013,
    kCmdAbort = 40021,
    kCmdResumeJob = 40022,
    kCmdResumeQueue = 40023,
    kCmdSuspendQueue = 40024,
    kCmdChangeCopies = 40025,
    kCmdRequeueJob = 40027,
    kCmdRequeueDone = 40028,
    kCmdActiveOnly = 40032,
    kCmdTruncateLog = 40033,
    kCmdAbout = 40034,
    kCmdSendToDone = 40035,
    kCmdResumeHeld = 40046,
    kCmdSuspendJob = 40047,
    kCmdRecycleJob = 40050,
    kCmdBrowseNewJob = 40051,
    kCmdOptions = 40061,
    kCmdSummary = 40062,
    kCmdThumbnail = 40069,
    kCmdShowJobIds = 40078,
    kCmdCompactHeaders = 40080,
    kCmdExpandHeaders = 40081,
    kCmdCompactJobs = 40082,
    kCmdExpandJobs = 40083,
    kCmdCompactQueueJobs = 40084,
    kCmdCompactQueueHeader = 40085,
    kCmdCompactJob = 40086,
    kCmdLaunchApp = 40111,
    kCmdProcessById = 40119,
    kCmdLogOut = 40120,
    kCmdOpenLog = 40121,
    kCmdJobError = 40122,
    kCmdOpenImage = 40123,
    kCmdMailLog = 40124,
    kCmdOpenFolder = 40126,
    kCmdHideQueueJobs = 40127,
    kCmdDrop = 1140,
};

// The name a command logs when it starts ("SUSPEND_SPOOLER"); nullptr for
// an id that is not a command, and for Quit and Abort, which the quit
// sequence logs ("QUIT", "ABORT_SPOOLER") wherever it is started from.
const char* CommandName(int id);

} // namespace sguiapp
