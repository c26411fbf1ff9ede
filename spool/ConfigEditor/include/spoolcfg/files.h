#pragma once
// Readers and writers of the configuration files, working on text so that
// they can be tested and fuzzed without a spool home. The data set
// (dataset.h) reads and writes the files themselves.
//
// Writers produce CR LF line ends; readers take LF, CR LF and CR CR LF.
#include <string>
#include <string_view>
#include <vector>

#include "spoolcfg/records.h"

namespace spoolcfg {

// What a reader could not read. A partly read queue or applications file
// loses the lines after the damage when it is saved, so the data set asks
// before saving one.
struct LoadProblem {
    std::string file;     // file name, e.g. "Queues.cfg"
    int line = 0;         // 1-based line where reading stopped
    int linesNotRead = 0; // non-empty lines from there on
    std::string reason;
};

// Notes of a reader about values it changed to keep within the tables
// (logged by the data set).
using ReadNotes = std::vector<std::string>;

// ---- Queues.cfg ----------------------------------------------------------
// `home` fills the defaults that name folders of the spool home ("" leaves
// them empty). Returns false with `problem` filled when reading stopped before
// the end of the text.
bool ParseQueues(std::string_view text, const std::string& home, QueueTables& tables,
                 LoadProblem& problem, ReadNotes* notes = nullptr);
// The text of the queue file. Applies the writer's rules to the records
// (fields 36, 38, 40 and 41 of an empty value become " ").
std::string FormatQueues(QueueTables& tables);
std::string FormatSpreaderLine(const SpreaderQueue& queue, bool last);
std::string FormatOutputLine(OutputQueue& queue, int spreaderCount);

// ---- Applications.cfg ----------------------------------------------------
// Marks the tables free and reads the entries; sets the group flags of the
// queues and marks entries that no queue names directly (run mode -1,
// priority 'U'). False with `problem` filled when reading stopped early.
bool ParseApps(std::string_view text, AppTables& tables, std::vector<OutputQueue>& outputs,
               LoadProblem& problem, ReadNotes* notes = nullptr);
// Gives group members their group's run mode and priority, then the text.
std::string FormatApps(AppTables& tables);

// Splits the first field of an application line into program and arguments.
void SplitProgram(std::string_view field, std::string& path, std::string& args);
// The member list of a group ("3,,4,,7:1"); false when the text is not one.
bool ParseMemberList(std::string_view text, GroupEntry& group, ReadNotes* notes = nullptr);

// Returns the application or group number for the process list, or -1 when
// the tables are full (the tables are then as they were).
int AddTargetApps(AppTables& tables, const ProcessList& list);
// Drops the entries no queue uses and renumbers the rest: applications
// first, then groups. Queue field 4 and group members follow.
void Defrag_AppsArray(AppTables& tables, std::vector<OutputQueue>& outputs);
// The program paths a queue runs (one, the group's members, or none).
std::vector<std::string> QueuePrograms(const AppTables& tables, const OutputQueue& queue);

// ---- Preferences.cfg -----------------------------------------------------
// Lines with keys the editor does not know are kept in `otherLines` and
// written back after the known ones; other lines are skipped.
void ParsePreferences(std::string_view text, SpoolerGlobals& globals);
std::string FormatPreferences(const SpoolerGlobals& globals);
// Looks up the RIP row that the masks select (keeps a selected row that
// still matches).
void MatchRip(SpoolerGlobals& globals);

// ---- SPPrefs.cfg ---------------------------------------------------------
// Reads the balancing rules into the Spreader input queues. Inconsistencies
// are shown in information boxes with `caption`. Lines with keys the editor
// does not know are kept (`otherLines`) and written back. Returns the debug
// level. An INPUT_QUEUE that names no Spreader input queue is noted in
// `notes`, and the lines behind it, up to the next QUEUE_GROUP or
// INPUT_QUEUE, are ignored. A key of a group (a rule, a number setting,
// QUEUE_GROUP_ENABLED, OUTPUT_QUEUE) that stands where no queue is current
// (before any valid INPUT_QUEUE, or between a QUEUE_GROUP line and its
// INPUT_QUEUE) applies to no queue: it is noted in `notes` and ignored, and
// so not written back. An OUTPUT_QUEUE that names no output queue is shown
// in a box and dropped.
int ParseSpreaderPrefs(std::string_view text, QueueTables& tables, const std::string& caption,
                       ReadNotes* notes = nullptr);
std::string FormatSpreaderPrefs(const QueueTables& tables, int debugLevel);
// The Spreader input queue (its place) that an INPUT_QUEUE number names: its
// own queue number in "Queues.cfg", or the older form that counted the output
// queues first; when both name a queue, the one equal to the last QUEUE_GROUP
// number wins (else the own number). -1 when neither names one.
int SpreaderInputIndex(int number, int group, int spreaders, int outputs);
// The combo texts and file lines of the three rule tables.
struct RuleText {
    const char* combo;
    const char* line; // empty: no line is written
};
extern const std::array<RuleText, 3> kGroupIdRules;
extern const std::array<RuleText, 3> kGroupOutputRules;
extern const std::array<RuleText, 4> kReassignRules;

} // namespace spoolcfg
