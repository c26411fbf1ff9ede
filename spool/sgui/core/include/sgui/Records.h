#pragma once
// The console's picture of the spool engine: the application table, the
// target (queue) table and, per queue, its job records in the engine's
// order, with an index from job number to record.
//
// Ownership and threads: a QueueBook is built once at start-up (Tables.h)
// and then changed only by the window's thread, which applies the events
// that the engine receiver queues (EventApply.h). The receiver's thread reads
// the tables (read-only after start-up) and, under `lock`, a job's names for
// an error text; every change of job records takes `lock` too.
//
// Texts longer than their place in a record are cut to it: name 263,
// status 277, display name 260, image path 267, process message 260.
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sgui {

constexpr int kMaxTargets = 200; // queues plus the "End Of List" record
constexpr int kMaxQueues = kMaxTargets - 1;
constexpr int kMaxApps = 200; // entries read plus the two the console adds
constexpr int kMaxAppsRead = kMaxApps - 2;
constexpr int kProcessesPerJob = 4;
constexpr int kMaxGroupMembers = kProcessesPerJob;

constexpr std::size_t kJobNameMax = 263;
constexpr std::size_t kStatusTextMax = 277;
constexpr std::size_t kDisplayNameMax = 260;
constexpr std::size_t kImagePathMax = 267;
constexpr std::size_t kProcessMessageMax = 260;
constexpr std::size_t kRunningTextMax = 263;

enum JobState : int32_t {
    JOB_WAITING = 0,
    JOB_SUSPENDED = 1,
    JOB_ACTIVE = 2,
    JOB_DIED = 3,
    JOB_COMPLETED_OK = 4,
    JOB_COMPLETED_ERROR = 5,
    JOB_ABORTED = 6,
    JOB_PERMANENTLY_HELD = 7,
    JOB_INITIALISING = 8,
    JOB_BEING_MOVED_OUT = 9,
    JOB_BEING_MOVED_IN = 10,
    JOB_CREATED = 11,
    JOB_COMMS_STARTED = 12,
    JOB_COMPLETED_CANCELLED = 13,
};

enum ChangeFlag : uint8_t {
    kChangedInPlace = 1,
    kChangedName = 2,
    kChangedCopies = 8,
    kChangedPriority = 16,
    kChangedState = 32,
    kChangedStatus = 64,
};

// Kinds of SetProcessStatus.
enum ProcessUpdate : int {
    kProcessStart = 0,
    kProcessProgress = 1,
    kProcessCompleted = 2,
    kProcessError = 3,
    kProcessAborted = 4,
    kProcessDied = 5,
    kProcessCancelled = 6,
};

struct ProcessRecord {
    int16_t state = 0;
    int16_t percent = 0;
    std::string message;
};

// One job (QEntry).
struct QEntry {
    int32_t job_id = 0;
    int32_t target = 0;
    std::string name;
    int32_t copies_done = 0;
    int32_t copies = 0;
    int32_t priority = 0;
    int32_t state = 0;
    std::string status;
    uint8_t change_flags = 0;
    std::array<ProcessRecord, kProcessesPerJob> processes{};
    int32_t current_process = 0;
    int32_t separation = 0;
    int32_t thumbnail_state = 0;
    int16_t entry_kind = 0;
    std::string display_name;
    std::string image_path;
    int32_t workflow_group = 0;
    uint64_t error_time = 0;
    int32_t identifier_job = 0;
    int32_t lines_expanded = 0;

    uint16_t Key() const { return uint16_t(job_id & 0xFFFF); }
};

// One entry of the application table (AppRecord).
struct AppRecord {
    std::string file_name;
    std::string path;
    uint16_t member_count = 1;
    std::vector<uint16_t> members;
    uint16_t parallel = 0;
    int icon = 0; // icon resource number, or 0 for the program's own
    std::string icon_path;
};

// Icon resources.
enum : int {
    kIconParallelGroup = 202,
    kIconSeriesGroup = 203,
    kIconDefault = 204,
    kIconUnknownApp = 211,
    kIconSpreader = 1
};

// One queue (TargetRecord): what Queues.cfg says and what the engine's
// messages set at run time.
struct TargetRecord {
    std::list<QEntry> jobs;

    std::string name;
    int32_t include_subdirs = 0;
    std::string hot_dir;
    int32_t application = 0;
    std::string parameters;
    int32_t after_completion = -3;
    std::string done_dir;
    uint16_t beep_on_completion = 0;
    uint16_t force_overwrite_done = 1;
    uint16_t alert_on_error = 0;
    uint16_t suspend_on_error = 0;
    std::string mutex_group;
    std::string identity;
    int32_t initial_state = 0;
    int32_t job_grouping = 0;
    int32_t thumbnail_every_job = 0;
    int32_t count_down = 1;
    int32_t jobs_at_a_time = 1;
    int32_t field22 = 1;
    int32_t time_out_action = -1;
    int32_t time_out = 300;
    std::string time_out_dir;
    int32_t force_overwrite_waiting = 1;
    int32_t open_file_rule = 2;
    std::string thumbnail_dir;
    int32_t thumbnail_only_active = 0;
    int32_t hidden = 0;
    int32_t monitor_processes = 0;
    int32_t no_processes = 0;
    std::string icon_path;
    std::string field41;
    int32_t number = 0;
    bool spreader_input = false;
    bool initialised = false;

    // Run-time values.
    bool suspended = false;
    int32_t running_process = -1;
    bool running = false;
    std::string running_text;
    bool show_group_name = false;
    std::string note;
    int note_kind = 0; // 0 none, 1 error, 2 status
    bool jobs_hidden = false;
    bool files_in_use = false;
    int jobs_display = 0; // 0 expanded as needed, 1 compact
    uint16_t order_retries = 0;
    std::vector<std::string> workflows;
};

// What the window does with records that change; the window implements it,
// tests fake it. Every call comes from the window's thread.
class WindowHooks {
public:
    virtual ~WindowHooks() = default;
    virtual void InsertJobLines(const QEntry& /*job*/) {}
    virtual void DeleteJobLines(const QEntry& /*job*/) {}
    virtual void RedrawJob(const QEntry& /*job*/) {}
    virtual void RedrawProcessLine(const QEntry& /*job*/, int /*process*/) {}
    virtual void RedrawQueueHeader(int /*target*/) {}
    // The queue started running or waits for files in use (`shown`), or
    // went idle: a window that lists only active jobs lists or drops the
    // queue's lines; otherwise its header is redrawn.
    virtual void QueueActivityChanged(int target, bool /*shown*/) { RedrawQueueHeader(target); }
    virtual void ShowQueue(int /*target*/, bool /*show*/) {}
    virtual void ThumbnailSettle(const QEntry& /*job*/) {}
    // The job's record goes (removed, moved to another queue, or freed with
    // its queue's records): its thumbnail image and state go with it.
    virtual void CloseThumbnail(const QEntry& /*job*/) {}
    // A process of the job started in a queue that shows thumbnails: a
    // thumbnail hidden after completion shows again, an expanded job loads
    // its thumbnail, a compact one is expanded when its low-res file is there.
    virtual void ThumbnailProcessStarted(QEntry& /*job*/) {}
    // A process of the job completed in a queue that shows the thumbnail
    // only while the job is active: a shown thumbnail is hidden.
    virtual void ThumbnailJobCompleted(QEntry& /*job*/) {}
    // A process of the job completed: a queue whose jobs are shown compact
    // compacts the job again.
    virtual void CompactCompletedJob(QEntry& /*job*/) {}
};

// Values set once at start-up (command line and Preferences.cfg).
struct ConsoleSettings {
    std::string home;
    bool hidden_start = false;  // "-hidden"
    bool resume = false;        // "-resume"
    bool workflow_mode = false; // SPOOLER_WORKFLOW_MANAGEMENT
    bool pim = false;           // SPOOLER_PIM
    bool show_percentages = true;
};

class WorkflowList;

class QueueBook {
public:
    explicit QueueBook(WindowHooks* hooks = nullptr);
    ~QueueBook();
    QueueBook(const QueueBook&) = delete;
    QueueBook& operator=(const QueueBook&) = delete;

    std::vector<AppRecord> apps;
    std::vector<TargetRecord> targets; // the queues; "End Of List" follows
    ConsoleSettings settings;
    // Guards the job records against the receiver's reads.
    mutable std::mutex lock;
    // While set, the stop boxes the record operations would show are kept
    // here instead, for the holder of `lock` to show once it has let go.
    std::vector<std::string>* held_boxes = nullptr;
    // Workflow mode: the workflow list (null otherwise) and the display
    // status of each workflow by name.
    std::unique_ptr<WorkflowList> workflow;
    std::map<std::string, int32_t> workflow_display;

    void SetHooks(WindowHooks* hooks) { hooks_ = hooks ? hooks : &no_hooks_; }
    WindowHooks& Hooks() { return *hooks_; }

    int QueueCount() const { return int(targets.size()); }
    bool ValidQueue(int64_t q) const { return q >= 0 && q < QueueCount(); }
    // The application table entry of a queue's application (the group "2"
    // stands in for a queue without one), or null.
    const AppRecord* QueueApp(int target) const;
    // Processes of the queue's application group (1 for a single program),
    // at most four.
    int ProcessCount(int target) const;
    bool GroupInSeries(int target) const;

    // Record operations (window thread).
    QEntry* FindJobRecord(int32_t job_id);
    const QEntry* FindJobRecord(int32_t job_id) const;
    bool ExtractLineData(std::string_view line, QEntry& record) const;
    void AddQEntry(int32_t job_id, std::string_view line);
    bool UpdateQEntry(QEntry& fresh);
    void AppendQEntry(QEntry&& record);
    bool RemoveQEntry(int32_t job_id);
    bool MoveQEntry(int32_t job_id, int32_t before);
    void SetProcessStatus(int32_t job_id, int process, int kind, int percent,
                          const std::string& text);
    uint16_t CountWaitingJobs(int target, int process) const;
    void FreeQueueRecords(int target);
    // Position of a job in its queue's list (0 for the first), or -1.
    int JobPosition(const QEntry& job) const;
    std::size_t JobCount() const { return index_.size(); }

private:
    struct Where {
        int target;
        std::list<QEntry>::iterator it;
    };
    std::list<QEntry>::iterator Unlink(Where w);
    void Insert(QEntry&& record, int target, std::list<QEntry>::iterator before);

    WindowHooks no_hooks_;
    WindowHooks* hooks_;
    std::unordered_map<uint16_t, Where> index_;
};

// Cuts a text to a record field's length.
std::string CutTo(std::string_view text, std::size_t max);

} // namespace sgui
