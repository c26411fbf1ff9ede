#pragma once
// The lines of the queue list: one 32-bit identity per line, (index << 16) |
// code, where the index is a queue number for header lines and a job id for
// job lines. The model places, converts and removes lines as the display
// modes and the record changes ask; the window draws each line from its
// identity. Main window thread only.
//
// Codes: 0, 1, 2 the three lines of an expanded queue header (0 an empty
// band), 3 a compact header; 10 the first line of an expanded job, 11 to 14
// its process lines, 15 its last line; 16 a compact job.
#include <cstdint>
#include <optional>
#include <vector>

#include "sgui/Records.h"

namespace sguiapp {

enum LineCode : uint16_t {
    kHeaderBand = 0,
    kHeaderTop = 1,
    kHeaderBottom = 2,
    kHeaderCompact = 3,
    kJobFirst = 10,
    kJobProcess1 = 11,
    kJobLast = 15,
    kJobCompact = 16,
};

constexpr uint32_t LineId(uint32_t index, uint32_t code) {
    return (index << 16) | code;
}
constexpr uint16_t LineCodeOf(uint32_t id) {
    return uint16_t(id & 0xFFFF);
}
constexpr uint16_t LineIndexOf(uint32_t id) {
    return uint16_t(id >> 16);
}

// The display options of one queue: 1 expanded, 0 compact.
struct QueueDisplay {
    int header = 1;
    int jobs = 0;
};

// What a line stands for (the line-to-record table).
struct LineRecord {
    bool is_job = false;
    int queue = -1;
    int32_t job_id = 0;
};

class LineModel {
public:
    explicit LineModel(sgui::QueueBook& book) : book_(book) {}

    std::vector<uint32_t> lines;
    std::vector<QueueDisplay> queues; // one per queue of the book
    bool show_active_only = false;
    bool show_job_ids = false;
    int default_header = 1;
    int default_jobs = 0;

    // Sizes the per-queue options to the book (new queues take the defaults).
    void SyncQueues();
    QueueDisplay& Display(int queue);

    void InsertLine(int line, uint16_t code, uint16_t index);
    void DeleteLinesWithCode(uint16_t code);
    void ConvertLines(uint16_t from, uint16_t to);
    int FindLine(uint16_t index, uint16_t code) const;
    int FirstLineWithCode(uint16_t code) const;

    void AddQueueHeader(int queue);
    void DeleteQueueHeader(int queue);
    void InsertJobLines(const sgui::QEntry& job);
    void InsertJobLinesAfter(const sgui::QEntry& job, int queue, int32_t previous);
    // InsertJobLinesAfter with the job directly before it in its queue's
    // list (-1 when it is the first): a job appended or moved by the engine.
    void InsertJobLinesInPlace(const sgui::QEntry& job);
    void DeleteJobLines(int32_t job_id);
    bool JobHasLines(int32_t job_id) const;

    void ExpandJob(sgui::QEntry& job);
    void CompactJob(sgui::QEntry& job);
    void SetAllJobs(int option);
    void SetAllHeaders(int option);
    void SetQueueHeader(int queue, int option);
    void SetQueueJobs(int queue, int option);
    void SetShowActiveOnly(bool on);
    void ShowQueue(int queue, bool hide);
    // While only active jobs are shown: a queue is shown in full when it has
    // jobs, they are not hidden and every one of them is listed.
    bool QueueShownInFull(int queue) const;
    // While only active jobs are shown: lists the queue's jobs that are
    // shown (active or identifier jobs) in queue order and drops the others;
    // the header stays while the queue is `shown` (running, or waiting for
    // files in use) or lists a job, and goes otherwise. A hidden queue keeps
    // no lines.
    void ReEvaluateQueue(int queue, bool shown);
    // The lines of every queue and job as the window starts.
    void Build();

    // The queue's header's last line, the job's first and last line; -1 when
    // missing.
    int HeaderLastLine(int queue) const;
    int JobFirstLine(int32_t job_id) const;
    int JobLastLine(int32_t job_id) const;

    std::optional<LineRecord> RecordOf(int line) const;

private:
    void InsertJobAt(const sgui::QEntry& job, int at);
    int QueueBlockEnd(int queue) const;
    bool JobListed(const sgui::QEntry& job) const;
    void InsertQueueJobs(int queue);

    sgui::QueueBook& book_;
};

// Whether a job is shown while only active jobs are shown.
bool ShownWhenActiveOnly(const sgui::QEntry& job);

} // namespace sguiapp
