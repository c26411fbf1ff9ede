#pragma once
// The editor's data set: the whole spool configuration of one spool home in
// memory, loaded once, changed by the dialogs and saved in one pass.
//
// Loading reads "Preferences.cfg", "Queues.cfg", "SPPrefs.cfg" (when there
// are Spreader input queues) and "Applications.cfg", then takes the snapshot
// that keeps the engine's "queue/engine.q" and "state/queues.sta" in step.
// Saving writes every file through a temporary file and a rename, so a failed
// or interrupted save leaves each file as it was. A queue or applications
// file that could only be read partly is saved only after the operator says
// so, since the lines not read would be lost.
#include <optional>
#include <string>
#include <vector>

#include "spool/users.h"
#include "spoolcfg/engine_files.h"
#include "spoolcfg/files.h"
#include "spoolcfg/records.h"

namespace spoolcfg {

struct DataSetOptions {
    std::string caption = "Editor";                       // message boxes
    std::string productName = "Ostrel Output Controller"; // version message
};

class DataSet {
public:
    explicit DataSet(std::string home, DataSetOptions options = {});

    const std::string& Home() const { return home_; }
    const DataSetOptions& Options() const { return options_; }
    std::string PathOf(const std::string& name) const { return home_ + "/" + name; }

    QueueTables tables;
    AppTables apps;
    SpoolerGlobals globals;
    // The log-in switch as Administration last set it, kept until the
    // preferences are next written (a re-read of the file must not undo it).
    std::optional<bool> requireLoginChosen;
    int debugLevel = 0;
    Snapshot snapshot;
    DeletedFlags deleted{};
    bool saveEnabled = true;

    // Files that could not be read whole and sound at the last load (a line
    // that cannot be read, a file cut short or empty, a queue number that
    // names no queue, a queue running an entry the applications file does
    // not hold). Nothing is saved over them unless the operator says so.
    const std::vector<LoadProblem>& Problems() const { return problems_; }
    bool Partial() const { return !problems_.empty(); }
    // Paths of files that could not be written at the last save.
    const std::vector<std::string>& WriteFailures() const { return writeFailures_; }

    // Loads everything; true when any of "Preferences.cfg", "Queues.cfg" and
    // "Applications.cfg" was read.
    bool InitData();
    // Saves everything (when saving is enabled) and frees the snapshot. A
    // partly read data set is saved only when the operator answers Yes.
    // True when the files were written (a failure of one file does not stop
    // the others; see WriteFailures).
    bool StoreSetup();
    void Free_Resources();

    // The single readers and writers.
    bool Get_SpoolerGlobals();
    bool Store_SpoolerGlobals();
    bool Get_TargetData();
    bool Store_TargetData();
    bool Get_SPConfig();
    bool Store_SPConfig();
    bool Get_AppsData();
    bool Store_AppsData();
    bool Empty_Queue();
    // Rewrites "engine.q" and "queues.sta" for the changes since the load.
    void UpdateEngineFiles();
    // Rewrites "Users.cfg" when it still holds passwords in the older form.
    bool MigrateUsers();

    // True when the program path is usable for the output queue: it names a
    // file, or the queue runs no processes. Otherwise, unless quiet, the
    // operator is asked whether to go on anyway (Yes counts as usable).
    bool Check_TargetAppPath(int queue, const std::string& path, bool quiet);
    // Checks every program that the output queues run; stops at the first
    // one that is not usable.
    bool Check_AppPaths(bool quiet);

    // Moves an output queue; follow-on references and Spreader memberships
    // follow their queues.
    void MoveOutputQueue(int from, int to);
    // Removes an output queue: references to it become "do nothing further"
    // (-3) and "never time out" (-1), later references move down, and its
    // jobs go from "engine.q" at the next save.
    void DeleteOutputQueue(int position);
    // Creates the folders the configuration names (asking for each unless
    // quiet), then "queue", "logs", "state" and an empty "engine.q".
    void MakeConfiguredFolders(bool quiet);
    // Copies a written file into the debug log (never the users file).
    void CopyFileToDebugLog(const std::string& path) const;

    // The users file.
    std::string UsersPath() const { return PathOf("Users.cfg"); }
    std::vector<spool::UserEntry> LoadUserTable() const;
    // Writes the users (hashing older entries); false with a box naming the
    // path when the file cannot be written.
    bool SaveUserTable(std::vector<spool::UserEntry>& users);
    // Writes the log-in switch into Preferences.cfg as the file stands
    // (the other settings as they are there); false when it cannot be
    // written (told as Store_SpoolerGlobals tells it).
    bool StoreRequireLogin(bool on);

private:
    std::string Resolve(const std::string& name) const;
    bool WriteFile(const std::string& name, const std::string& text, const char* failure,
                   bool backup);
    void ReportProblem(const LoadProblem& problem);
    void CheckAcrossFiles(bool queuesRead, bool queuesEmpty);
    void LogNotes(const char* where, const ReadNotes& notes) const;

    std::string home_;
    DataSetOptions options_;
    std::vector<LoadProblem> problems_;
    bool queuesEmpty_ = false;
    std::vector<std::string> writeFailures_;
};

} // namespace spoolcfg
