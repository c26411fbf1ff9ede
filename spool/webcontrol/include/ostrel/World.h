#pragma once
// The spool state that the web control reads afresh before each page: the
// queues of Queues.cfg (a queue's position is its task number), which of
// them are suspended (state/queues.sta, one task number a line) and the
// jobs of queue/engine.q. Lines are split into fields at each "::"; a
// queue line needs at least 4 fields and a job line at least 17, shorter
// lines are dropped. Each list holds at most 1001 items; later lines are
// not added.
//
// Not locked: the web control's page gate lets one page at a time use it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct QueueItem {
    std::u16string name;    // field 1, up to 260 characters
    int16_t number = 0;     // field 2
    std::u16string folder;  // field 3, up to 260 characters
    int type = 0;           // field 4; 101 marks a load-balanced queue
    std::u16string picture; // field 40 unless type is 101, up to 519 characters
    int suspended = 0;
};

struct JobItem {
    int number = 0;          // field 1: the job's id
    int queue = 0;           // field 2: the task number of its queue
    std::u16string fileName; // field 3, up to 260 characters
    int priority = 0;        // field 4
    int copies = 0;          // field 5
    int state = 0;           // field 6
    std::u16string display;  // field 7, up to 259 characters
    int field13 = 0, field14 = 0;
    int16_t field17 = 0;
};

// Where a page's messages go (UTF-16 text).
using PageWriter = std::function<void(std::u16string_view)>;

class CWorld {
public:
    static constexpr std::size_t kMaxItems = 1001;

    // Builds the paths the first time (from OstrelHOME and WORKFLOWHOME;
    // a missing OstrelHOME is told to the page), then reloads every list.
    void Refresh(const PageWriter& page);

    // Parses one line into a new item at the end of its list; false when
    // the line has too few fields or the list is full.
    bool AddItem(std::vector<QueueItem>& list, std::u16string_view line);
    bool AddItem(std::vector<JobItem>& list, std::u16string_view line);

    std::vector<QueueItem> queues;
    std::vector<JobItem> jobs;
    int workflowMode = 1;
    std::string queuesPath, statePath, jobsPath;
    std::u16string workflowFolder;
    // The pause after a failed open (500 ms); tests shorten it.
    uint32_t retryPauseMs = 500;
    // Takes that pause; empty: sleeps. Tests watch the attempts through it.
    std::function<void(uint32_t ms)> pause;

private:
    void SetUp(const PageWriter& page);
    void LoadQueues();
    void LoadSuspended();
    void LoadJobs();

    bool setUp_ = false;
};

// The process-wide world and its refresh.
CWorld& World();
void WorldRefresh(const PageWriter& page);

// Reads a logical line of a settings file: pieces of up to 260 characters
// until a piece ends with a line feed, a carriage return or nothing.
class CVuVuzi;
std::u16string ReadLogicalLine(CVuVuzi& file);

} // namespace ostrel
