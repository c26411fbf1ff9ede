#pragma once
// The spool engine's job file "queue/engine.q" and its list of suspended
// queues "state/queues.sta", kept in step with the queue configuration when
// the editor saves it.
//
// Both name queues by queue number (Spreader input queues first). At load
// the editor takes a snapshot of every queue; at save it compares and
// rewrites the job entries whose queue moved or changed.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spoolcfg/records.h"

namespace spoolcfg {

constexpr std::string_view kEndOfQueue = "END OF QUEUE";

// Job states that count as not yet started.
enum : int { kJobWaiting = 0, kJobSuspended = 1, kJobHeld = 7, kJobInitialising = 8 };

struct EngineEntry {
    int jobId = 0;
    int queue = 0;
    std::string jobName;
    int priority = 0;
    int copies = 0;
    int state = 0;
    std::string rest; // the further fields of the engine's entry line, as read
};

struct EngineQueueFile {
    std::vector<EngineEntry> entries;
    int skipped = 0; // lines whose first six fields did not parse
};

// Reads the entries (lines of any length) up to the end marker or a line of
// fewer than five characters.
EngineQueueFile ParseEngineQueue(std::string_view text);
std::string FormatEngineQueue(const std::vector<EngineEntry>& entries);
// One entry from a line; nothing when its first six fields do not parse.
std::optional<EngineEntry> ParseEngineEntry(std::string_view line);

// Queue numbers of "queues.sta" (split at line breaks and commas); words
// that are not numbers are left out.
std::vector<int> ParseQueueState(std::string_view text);
std::string FormatQueueState(const std::vector<int>& numbers);

// One queue as it was at load time.
struct SnapshotEntry {
    std::string hotDir;
    std::string processText;
    int priority = 0;
    int copies = 0;
};

struct Snapshot {
    std::vector<SnapshotEntry> entries; // by load-time queue number
    int outputCount = 0;
    int spreaderCount = 0;
    bool taken = false;
};

struct ChangeRow {
    bool hotDir = false;
    bool process = false;
    bool priority = false;
    bool copies = false;
    bool position = false;
    int newNumber = -1;
};
using ChangeTable = std::array<ChangeRow, kMaxQueues>;
using DeletedFlags = std::array<bool, kMaxQueues>;

// The process text of a queue: empty, one program path, or the group's
// program paths each followed by "\n".
std::string ProcessText(const AppTables& apps, const OutputQueue& queue);
extern const char* const kSpreaderProcessText;

// Takes the snapshot and gives every queue its snapshot number.
Snapshot TakeSnapshot(QueueTables& tables, const AppTables& apps);
// Fills the change table; true when anything changed.
bool CompareWithSnapshot(const Snapshot& snapshot, const QueueTables& tables, const AppTables& apps,
                         ChangeTable& changes);

// The entry rule: the entry as it is to be kept (with its new queue number),
// or nothing when it is dropped.
std::optional<EngineEntry> ApplyEntryRule(const EngineEntry& entry, const Snapshot& snapshot,
                                          const ChangeTable& changes, const DeletedFlags& deleted,
                                          const QueueTables& tables);
// The renumbered suspended-queue list (only used after a deletion).
std::vector<int> RenumberQueueState(const std::vector<int>& numbers, const Snapshot& snapshot,
                                    const ChangeTable& changes, const DeletedFlags& deleted);

} // namespace spoolcfg
