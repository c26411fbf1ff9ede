/*
 * Reads and writes the engine's queue list and queue state, and carries both over to new queue
 * numbers once the configuration has been edited. TakeSnapshot stamps the queues with running
 * numbers, spreaders first, and copies the settings that matter. CompareWithSnapshot uses those
 * stamps to fill a change row under a queue's old number. ApplyEntryRule and RenumberQueueState
 * then look up the old numbers in these rows, so the snapshot must come before the edits and the
 * comparison before either of them.
 */
#include "spoolcfg/engine_files.h"

#include <algorithm>
#include <cctype>

#include "spool/fields.h"
#include "spoolcfg/files.h"

namespace spoolcfg {

// Fills the process text of spreaders in a snapshot. CompareWithSnapshot passes no process for a
// spreader, so this text is not compared there.
const char* const kSpreaderProcessText = "<Spreader input queue>";

namespace {

// Reads "%d" at the start of `text` and moves past it.
std::optional<int> TakeInt(std::string_view& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    std::size_t j = i;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    const std::size_t digits = j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
        ++j;
    // Without a digit `text` stays where it was; a lone sign counts as no number.
    if (j == digits) return std::nullopt;
    const auto value = spool::ParseInt(text.substr(i, j - i));
    text.remove_prefix(j);
    return value;
}

// Takes a whole run of colons as one separator, so "::" and ":" read alike and an empty field
// cannot be told from a longer separator.
bool SkipColons(std::string_view& text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ':')
        ++i;
    text.remove_prefix(i);
    return i > 0;
}

// The states in which a job survives a change of its queue's process and takes over edited copies
// and priority (see ApplyEntryRule).
bool IsKept(int state) {
    return state == kJobWaiting || state == kJobSuspended || state == kJobHeld ||
           state == kJobInitialising;
}

} // namespace

// Takes the fields strictly in order and gives up at the first one that does not fit.
// "7::2::Job.tif::4::1::3::abc" gives job 7, queue 2, name "Job.tif", priority 4, copies 1, state
// 3 and rest "abc".
std::optional<EngineEntry> ParseEngineEntry(std::string_view line) {
    EngineEntry e;
    std::string_view t = line;
    auto id = TakeInt(t);
    if (!id || !SkipColons(t)) return std::nullopt;
    auto queue = TakeInt(t);
    if (!queue || !SkipColons(t)) return std::nullopt;
    // The name ends at the next colon, so a job name cannot hold one.
    const std::size_t nameEnd = t.find(':');
    if (nameEnd == 0 || nameEnd == std::string_view::npos) return std::nullopt;
    e.jobName = std::string(t.substr(0, nameEnd));
    t.remove_prefix(nameEnd);
    if (!SkipColons(t)) return std::nullopt;
    auto priority = TakeInt(t);
    if (!priority || !SkipColons(t)) return std::nullopt;
    auto copies = TakeInt(t);
    if (!copies || !SkipColons(t)) return std::nullopt;
    auto state = TakeInt(t);
    if (!state) return std::nullopt;
    // The rest is optional and kept unread, further colons included, so that FormatEngineQueue can
    // write it back unchanged.
    const std::size_t sep = t.find("::");
    e.rest = sep == std::string_view::npos ? std::string() : std::string(t.substr(sep + 2));
    e.jobId = *id;
    e.queue = *queue;
    e.priority = *priority;
    e.copies = *copies;
    e.state = *state;
    return e;
}

EngineQueueFile ParseEngineQueue(std::string_view text) {
    EngineQueueFile file;
    // Lines are taken whole at any length: a line cut at a fixed buffer
    // size came in as two entries, the second one made of its tail.
    for (std::string_view line : spool::SplitLines(text)) {
        // A line under five characters ends the list just as the end mark does; what follows is
        // neither read nor counted as skipped.
        if (line.size() < 5 || line.substr(0, kEndOfQueue.size()) == kEndOfQueue) break;
        if (auto entry = ParseEngineEntry(line))
            file.entries.push_back(std::move(*entry));
        else
            ++file.skipped;
    }
    return file;
}

// Writes the form ParseEngineEntry reads. An entry without a rest still gets its last "::", and
// the end mark closes the text with no line break after it.
std::string FormatEngineQueue(const std::vector<EngineEntry>& entries) {
    std::string t;
    for (const EngineEntry& e : entries)
        t += std::to_string(e.jobId) + "::" + std::to_string(e.queue) + "::" + e.jobName +
             "::" + std::to_string(e.priority) + "::" + std::to_string(e.copies) +
             "::" + std::to_string(e.state) + "::" + e.rest + "\r\n";
    t += kEndOfQueue;
    return t;
}

// Commas and line ends both separate numbers, and a word that gives no number is passed over. A
// text that ends in a separator leads to one last pass over an empty word, which is why `i` may
// equal the size.
std::vector<int> ParseQueueState(std::string_view text) {
    std::vector<int> numbers;
    std::size_t i = 0;
    while (i <= text.size()) {
        const std::size_t end = text.find_first_of(",\r\n", i);
        const std::string_view word =
            text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (auto n = spool::ParseInt(word)) numbers.push_back(*n);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return numbers;
}

std::string FormatQueueState(const std::vector<int>& numbers) {
    std::string t;
    for (int n : numbers)
        t += std::to_string(n) + "\r\n";
    return t;
}

// A queue that runs a group gives all its programs, each followed by a line feed: "A" and "B"
// become "A\nB\n". Other queues give just the first program, so a change further down their list
// does not show in a comparison.
std::string ProcessText(const AppTables& apps, const OutputQueue& q) {
    const auto programs = QueuePrograms(apps, q);
    if (!q.runsGroup) return programs.empty() ? std::string() : programs[0];
    std::string text;
    for (const std::string& p : programs)
        text += p + "\n";
    return text;
}

// Writes the running number into the tables as well as filling the snapshot, so a queue can be
// traced to its entry after it has been moved. With two spreaders the first output gets number 2.
Snapshot TakeSnapshot(QueueTables& tables, const AppTables& apps) {
    Snapshot s;
    s.spreaderCount = static_cast<int>(tables.spreaders.size());
    s.outputCount = static_cast<int>(tables.outputs.size());
    int number = 0;
    for (SpreaderQueue& q : tables.spreaders) {
        q.snapshotNumber = number++;
        s.entries.push_back({q.hotDir, kSpreaderProcessText, q.priority, q.copies});
    }
    for (OutputQueue& q : tables.outputs) {
        q.snapshotNumber = number++;
        s.entries.push_back({q.hotDir, ProcessText(apps, q), q.priority, q.copies});
    }
    s.taken = true;
    return s;
}

bool CompareWithSnapshot(const Snapshot& snapshot, const QueueTables& tables, const AppTables& apps,
                         ChangeTable& changes) {
    // Clears rows left from an earlier comparison, since queues that are gone are not visited
    // below.
    changes = {};
    const int spreaders = static_cast<int>(tables.spreaders.size());
    // A different count is a change by itself: a removed queue is in no table any more, so no row
    // would report it.
    bool changed = static_cast<int>(tables.outputs.size()) != snapshot.outputCount ||
                   spreaders != snapshot.spreaderCount;
    const int known = static_cast<int>(snapshot.entries.size());
    auto compare = [&](int s, int newNumber, const std::string& hot, const std::string* process,
                       int priority, int copies) {
        // A queue whose stamp lies outside the snapshot has no old state to compare with and fills
        // no row.
        if (s < 0 || s >= known || s >= kMaxQueues) return;
        const SnapshotEntry& e = snapshot.entries[s];
        ChangeRow& row = changes[s];
        row.hotDir = !spool::EqualsNoCase(hot, e.hotDir);
        row.process = process && !spool::EqualsNoCase(*process, e.processText);
        row.priority = priority != e.priority;
        row.copies = copies != e.copies;
        // The old number picks the row and the new one is stored in it, even when nothing else
        // differs, because the job entries are renumbered from here.
        row.position = newNumber != s;
        row.newNumber = newNumber;
        if (row.hotDir || row.process || row.priority || row.copies || row.position) changed = true;
    };
    for (int p = 0; p < spreaders; ++p) {
        const SpreaderQueue& q = tables.spreaders[p];
        compare(q.snapshotNumber, p, q.hotDir, nullptr, q.priority, q.copies);
    }
    for (std::size_t p = 0; p < tables.outputs.size(); ++p) {
        const OutputQueue& q = tables.outputs[p];
        const std::string process = ProcessText(apps, q);
        // Outputs are numbered after the spreaders: with two spreaders, the output at index 1 has
        // number 3.
        compare(q.snapshotNumber, spreaders + static_cast<int>(p), q.hotDir, &process, q.priority,
                q.copies);
    }
    return changed;
}

std::optional<EngineEntry> ApplyEntryRule(const EngineEntry& entry, const Snapshot& snapshot,
                                          const ChangeTable& changes, const DeletedFlags& deleted,
                                          const QueueTables& tables) {
    const int s = entry.queue;
    // A number that names no queue of the loaded configuration belongs to
    // no queue any more.
    if (s < 0 || s >= static_cast<int>(snapshot.entries.size()) || s >= kMaxQueues)
        return std::nullopt;
    const ChangeRow& row = changes[s];
    // Jobs go with a deleted queue, and also when the hot folder changed or no new number is
    // known.
    if (deleted[s] || row.hotDir || row.newNumber < 0) return std::nullopt;
    // After a change of process only jobs in a kept state stay; the others are dropped.
    if (row.process && !IsKept(entry.state)) return std::nullopt;
    EngineEntry out = entry;
    out.queue = row.newNumber;
    const int spreaders = static_cast<int>(tables.spreaders.size());
    bool includeSubdirs = false;
    int priority = entry.priority, copies = entry.copies;
    if (row.newNumber < spreaders) {
        const SpreaderQueue& q = tables.spreaders[row.newNumber];
        includeSubdirs = q.includeSubdirs;
        priority = q.priority;
        copies = q.copies;
    } else if (row.newNumber - spreaders < static_cast<int>(tables.outputs.size())) {
        // Undoes the numbering of CompareWithSnapshot: new number 3 with two spreaders is the
        // output at index 1.
        const OutputQueue& q = tables.outputs[row.newNumber - spreaders];
        includeSubdirs = q.includeSubdirs;
        priority = q.priority;
        copies = q.copies;
    } else {
        return std::nullopt;
    }
    // A job name that holds a folder: '/' is the separator here, '\\' as read.
    if (!includeSubdirs && (entry.jobName.find('\\') != std::string::npos ||
                            entry.jobName.find('/') != std::string::npos))
        return std::nullopt;
    if (IsKept(entry.state)) {
        // Only an edited setting is handed on, so a job with its own priority or copies keeps them
        // while the queue's value is unchanged. The priority is held to 1 to 7: a queue value of 9
        // gives 7.
        if (row.copies) out.copies = copies;
        if (row.priority) out.priority = std::clamp(priority, 1, 7);
    }
    return out;
}

// Translates old numbers to new ones in the order given and drops those of deleted or unknown
// queues. If queue 0 moved to 1, was not deleted and 5 lies beyond the snapshot, the list 0, 5
// becomes 1.
std::vector<int> RenumberQueueState(const std::vector<int>& numbers, const Snapshot& snapshot,
                                    const ChangeTable& changes, const DeletedFlags& deleted) {
    std::vector<int> out;
    const int total = snapshot.spreaderCount + snapshot.outputCount;
    for (int n : numbers) {
        if (n < 0 || n >= total || n >= kMaxQueues || deleted[n]) continue;
        if (changes[n].newNumber < 0) continue;
        out.push_back(changes[n].newNumber);
    }
    return out;
}

} // namespace spoolcfg
