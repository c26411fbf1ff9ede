/*
 * Reads the spooler's configuration files from one home folder into tables in memory, offers
 * operations on those tables, and writes them back. InitData loads preferences, queues, Spreader
 * settings and applications in that order, because the later parsers are handed tables the earlier
 * ones filled, and then takes a snapshot. Moving or deleting a queue changes the tables alone;
 * deletions are also flagged by snapshot number. StoreSetup uses the snapshot and those flags to
 * bring the engine's own queue and state files into line before it writes the configuration.
 * Faults met while loading gather in problems_ and make a save ask first; files that could not be
 * written gather in writeFailures_, which a caller must look at besides the return value.
 */
#include "spoolcfg/dataset.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "KxMonitor.h"
#include "KxPrompts.h"
#include "paths.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "spool/fields.h"
#include "spool/textfile.h"

namespace spoolcfg {

namespace fs = std::filesystem;

DataSet::DataSet(std::string home, DataSetOptions options)
    : home_(std::move(home)), options_(std::move(options)) {
    // Path building needs a home without trailing separators, but a lone one is kept:
    // "/srv/spool//" becomes "/srv/spool", while "/" stays the root instead of turning into an
    // empty string.
    while (home_.size() > 1 && (home_.back() == '/' || home_.back() == '\\'))
        home_.pop_back();
}

// A name that the system looks up is taken in another letter case when the
// exact one is missing.
std::string DataSet::Resolve(const std::string& name) const {
    const std::string exact = PathOf(name);
    std::error_code ec;
    // The exact name wins even if the folder also holds the same name in another case.
    if (fs::exists(exact, ec)) return exact;
    // With the error_code form, a home that cannot be opened gives an empty range instead of
    // throwing, so the loop is skipped and the exact path comes back.
    for (const auto& entry : fs::directory_iterator(home_, ec)) {
        const std::string found = entry.path().filename().string();
        if (spool::EqualsNoCase(found, name)) return entry.path().string();
    }
    // A missing file still gives a usable path; the caller finds out when its read fails and can
    // then try an older file name.
    return exact;
}

void DataSet::LogNotes(const char* where, const ReadNotes& notes) const {
    for (const std::string& note : notes)
        kxsup::p("%s: %s\n", where, note.c_str());
}

// Mends a loss of data: saving over a file whose lines could not be read
// would drop those lines, so the operator is told at load time. In the
// update run (and without a screen) no box handler is installed, so the text
// goes to the error output and the log and nobody waits on it.
void DataSet::ReportProblem(const LoadProblem& problem) {
    // StoreSetup lists these entries in its question, so a fault has to be recorded here and not
    // just shown.
    problems_.push_back(problem);
    kxsup::p("InitData(): %s line %d: %s; %d line(s) from there on were not read.\n",
             problem.file.c_str(), problem.line, problem.reason.c_str(), problem.linesNotRead);
    kxsup::SayWithTitle(options_.caption.c_str(),
                        "The file \"%s\" cannot be read whole: line %d: %s.\r\n\r\nSaving the "
                        "configuration would write over it and the files that depend on it with "
                        "what could be read.",
                        PathOf(problem.file).c_str(), problem.line, problem.reason.c_str());
}

// A fault that only shows between files: a queue file that lost its queues
// while the other files still hold applications or Spreader input queues
// (a save would drop every application and empty the backup). (A queue that runs an entry the
// applications file does not hold is read as it stands.)
void DataSet::CheckAcrossFiles(bool queuesRead, bool queuesEmpty) {
    // When Partial() already holds, a save will ask anyway and a second report adds nothing. A
    // queue file that is absent, as in a new home, is no fault either; the check is about one that
    // was read and held nothing but blanks.
    if (!Partial() && queuesRead && queuesEmpty) {
        bool named = false;
        for (int i = 0; i < kMaxApps; ++i)
            named = named || apps.apps[i].used || apps.groups[i].used;
        // The raw text is searched because InitData calls Get_SPConfig only when the queue file
        // yielded Spreader queues, so the tables may hold nothing from SPPrefs.cfg at this point.
        const auto spreaderText = spool::ReadWholeFile(Resolve("SPPrefs.cfg"));
        // The key is 11 characters long and a line must be longer to count, so "INPUT_QUEUE1" is
        // evidence of a configured queue while a bare "INPUT_QUEUE" is not.
        if (spreaderText)
            for (std::string_view line : spool::SplitLines(*spreaderText))
                named = named || (line.size() > 11 &&
                                  spool::EqualsNoCase(line.substr(0, 11), "INPUT_QUEUE"));
        if (named)
            ReportProblem({"Queues.cfg", 1, 1,
                           "the file is empty while Applications.cfg still holds applications or "
                           "SPPrefs.cfg Spreader input queues"});
    }
}

// ---- reading -------------------------------------------------------------

bool DataSet::Get_SpoolerGlobals() {
    // Spooler.cfg is the fallback for a home without a readable Preferences.cfg. If neither can be
    // read, globals keeps the values it had before the call.
    auto text = spool::ReadWholeFile(Resolve("Preferences.cfg"));
    if (!text) text = spool::ReadWholeFile(Resolve("Spooler.cfg"));
    if (!text) return false;
    ParsePreferences(*text, globals);
    return true;
}

bool DataSet::Get_TargetData() {
    auto text = spool::ReadWholeFile(Resolve("Queues.cfg"));
    if (!text) text = spool::ReadWholeFile(Resolve("Spooler.lkp"));
    if (!text) {
        // Emptied so that a reload does not go on showing the queues of an earlier load.
        // queuesEmpty_ is not touched on this path, which is why InitData resets it before the
        // call.
        tables = {};
        return false;
    }
    LoadProblem problem;
    ReadNotes notes;
    // A parse fault is reported but does not make the result false: true means that a queue file
    // was found, and Partial() tells whether it was read whole.
    if (!ParseQueues(*text, home_, tables, problem, &notes)) ReportProblem(problem);
    LogNotes("Get_TargetData()", notes);
    // Text of nothing but blanks, tabs and line ends counts as empty, so a file holding a single
    // "\r\n" is caught by CheckAcrossFiles like one of zero length.
    queuesEmpty_ = text->find_first_not_of(" \t\r\n") == std::string::npos;
    return true;
}

bool DataSet::Get_SPConfig() {
    // Reset first, so that a missing file leaves level 0 and not the level of an earlier load.
    debugLevel = 0;
    const std::string path = PathOf("SPPrefs.cfg");
    const auto text = spool::ReadWholeFile(Resolve("SPPrefs.cfg"));
    if (!text) {
        kxsup::SayWithTitle(options_.caption.c_str(),
                            "Could not open the Spreader configuration file %s. Setting all input "
                            "queue entries to default, with no listed ouput targets.",
                            path.c_str());
        return false;
    }
    ReadNotes notes;
    // The settings go into the tables that Get_TargetData filled, so the queue file must have been
    // read before this.
    debugLevel = ParseSpreaderPrefs(*text, tables, options_.caption, &notes);
    LogNotes("Get_SPConfig()", notes);
    return true;
}

bool DataSet::Get_AppsData() {
    auto text = spool::ReadWholeFile(Resolve("Applications.cfg"));
    if (!text) text = spool::ReadWholeFile(Resolve("Spooler.aps"));
    if (!text) {
        // Without an applications file there are no groups, so a queue still marked as running one
        // would point at an empty group entry. Clearing runsGroup makes its appNumber count as a
        // single application.
        apps = {};
        for (OutputQueue& q : tables.outputs)
            q.runsGroup = false;
        return false;
    }
    LoadProblem problem;
    ReadNotes notes;
    // The parser gets the output queues as well as the application table, so this too must follow
    // Get_TargetData; read the other way round, the queues would be replaced afterwards.
    if (!ParseApps(*text, apps, tables.outputs, problem, &notes)) ReportProblem(problem);
    LogNotes("Get_AppsData()", notes);
    return true;
}

bool DataSet::InitData() {
    // Problems and deletion flags belong to one load. Old flags would be matched against the new
    // snapshot's numbers and make UpdateEngineFiles treat live queues as deleted.
    problems_.clear();
    deleted = {};
    const bool prefs = Get_SpoolerGlobals();
    queuesEmpty_ = false;
    const bool queues = Get_TargetData();
    // Skipped when no Spreader queue is configured, since Get_SPConfig puts up a box if
    // SPPrefs.cfg is missing, and a home without a Spreader has no need of that file.
    if (!tables.spreaders.empty()) Get_SPConfig();
    const bool applications = Get_AppsData();
    CheckAcrossFiles(queues, queuesEmpty_);
    for (std::size_t i = 0; i < tables.outputs.size(); ++i)
        tables.outputs[i].position = static_cast<int>(i);

    // Older queue files carry the old-messages setting that older
    // applications files lack.
    for (const OutputQueue& q : tables.outputs) {
        // The value 2 means that no setting was given, so such a queue has nothing to hand on. The
        // range check keeps special application numbers from being used as an index into the
        // tables below.
        if (q.oldMessages == 2 || q.appNumber < 0 || q.appNumber >= kMaxApps) continue;
        std::vector<int> members;
        if (q.runsGroup) {
            const GroupEntry& g = apps.groups[q.appNumber];
            members.assign(g.members.begin(), g.members.begin() + g.count);
        } else {
            members.push_back(q.appNumber);
        }
        // The first queue with a setting wins: if queues with 0 and then 1 both run an application
        // that still has 2, it takes 0 and the second queue no longer finds a 2 to replace. A
        // value from the applications file itself is kept.
        for (int m : members)
            if (apps.apps[m].used && apps.apps[m].oldMessages == 2)
                apps.apps[m].oldMessages = q.oldMessages;
    }
    // Applications that no queue supplied with a setting get 1. The scan ends at the first unused
    // slot, so it relies on the used entries standing together from slot 0.
    for (int i = 0; i < kMaxApps && apps.apps[i].used; ++i)
        if (apps.apps[i].oldMessages == 2) apps.apps[i].oldMessages = 1;

    // Taken after the loading steps and the settling of positions, so that the comparison at save
    // time shows the operator's edits and not changes made by the load itself.
    snapshot = TakeSnapshot(tables, apps);
    // One file found is enough for success. The Spreader file does not count, and a damaged file
    // still does.
    return prefs || queues || applications;
}

// ---- writing -------------------------------------------------------------

void DataSet::CopyFileToDebugLog(const std::string& path) const {
    // Users.cfg holds the users' password hashes; a copy in the debug log
    // would hand them to anyone who may read the log.
    if (spool::EqualsNoCase(fs::path(path).filename().string(), "Users.cfg")) return;
    // The path goes through "%s" so that a percent sign in a folder name is not taken as a format.
    kxsup::Log_File("%s", path.c_str());
}

// The text in failure is a format string and must hold exactly one %s, which receives the full
// path.
bool DataSet::WriteFile(const std::string& name, const std::string& text, const char* failure,
                        bool backup) {
    const std::string path = PathOf(name);
    // The old content has to be read before the replacement, but it is written out afterwards: if
    // the new file cannot be written, the backup from the last good save stays as it is.
    const auto previous = backup ? spool::ReadWholeFile(path) : std::nullopt;
    if (spool::ReplaceFile(path, text) != 0) {
        kxsup::p("WriteFile(): could not write \"%s\"; the file is left as it was.\n",
                 path.c_str());
        kxsup::SayWithTitle(options_.caption.c_str(), failure, path.c_str());
        // Callers such as StoreSetup go on after a failure, so this list is how the failure
        // reaches the end of a save.
        writeFailures_.push_back(path);
        return false;
    }
    if (previous) {
        // The extension is exchanged, not added: "Queues.cfg" is kept as "Queues.old". Failing to
        // keep it is logged and does not fail the save, because the new file is already in place.
        const std::string old = fs::path(path).replace_extension(".old").string();
        if (spool::ReplaceFile(old, *previous) != 0)
            kxsup::p("WriteFile(): could not keep the previous file as \"%s\".\n", old.c_str());
    }
    CopyFileToDebugLog(path);
    return true;
}

bool DataSet::Store_TargetData() {
    return WriteFile("Queues.cfg", FormatQueues(tables),
                     "Could not open the queue data file for writing. Data will not be "
                     "saved.\r\n\"%s\"",
                     true);
}

bool DataSet::Store_AppsData() {
    return WriteFile("Applications.cfg", FormatApps(apps),
                     "Could not open the application data file for writing. Data will not be "
                     "saved.\r\n\"%s\"",
                     true);
}

bool DataSet::Store_SpoolerGlobals() {
    // On failure the choice in requireLoginChosen stays set, since the file does not hold it yet.
    if (!WriteFile("Preferences.cfg", FormatPreferences(globals),
                   "Could not open the global data file for writing. Data will not be "
                   "saved.\r\n\"%s\"",
                   false))
        return false;
    // The log-in switch Administration chose is in the file now.
    requireLoginChosen.reset();
    return true;
}

bool DataSet::StoreRequireLogin(bool on) {
    // Stores the log-in switch by itself. The file's present settings are parsed over a copy of
    // globals and just the switch is changed, so unsaved edits to settings the file holds are not
    // written along. The member globals is left alone; without a file its values are what gets
    // written.
    SpoolerGlobals onDisk = globals;
    auto text = spool::ReadWholeFile(Resolve("Preferences.cfg"));
    if (!text) text = spool::ReadWholeFile(Resolve("Spooler.cfg"));
    if (text) ParsePreferences(*text, onDisk);
    onDisk.requireLogin = on;
    return WriteFile("Preferences.cfg", FormatPreferences(onDisk),
                     "Could not open the global data file for writing. Data will not be "
                     "saved.\r\n\"%s\"",
                     false);
}

// Mends a failure reported as success: a Spreader file that cannot be
// written is told as the other files are (it went unnoticed, and the Spreader
// went on balancing by the old rules).
bool DataSet::Store_SPConfig() {
    return WriteFile("SPPrefs.cfg", FormatSpreaderPrefs(tables, debugLevel),
                     "Could not open the Spreader configuration file for writing. Data will not "
                     "be saved.\r\n\"%s\"",
                     false);
}

bool DataSet::Empty_Queue() {
    const std::string path = PathOf("queue/engine.q");
    // An emptied queue file is not one of zero length: it holds the end marker, the same content
    // UpdateEngineFiles gives a file that is missing.
    if (spool::ReplaceFile(path, kEndOfQueue) != 0) {
        kxsup::SayWithTitle(options_.caption.c_str(),
                            "Could not open the queue file for emptying.\r\n\"%s\"", path.c_str());
        return false;
    }
    return true;
}

std::vector<spool::UserEntry> DataSet::LoadUserTable() const {
    spool::UsersFile file;
    spool::LoadUsers(UsersPath(), file);
    return file.users;
}

// The list is passed on by reference that can be written through, so a caller should expect its
// entries to differ after the call.
bool DataSet::SaveUserTable(std::vector<spool::UserEntry>& users) {
    // Mend: a Users.cfg that cannot be written would otherwise lose the
    // users just entered while the dialog closes as if they were saved; the
    // operator is told, as for the other configuration files, and the
    // Administration dialog stays open with them.
    if (spool::SaveUsers(UsersPath(), users) != 0) {
        kxsup::SayWithTitle(options_.caption.c_str(),
                            "Could not open the user data file for writing. Data will not be "
                            "saved.\r\n\"%s\"",
                            UsersPath().c_str());
        writeFailures_.push_back(UsersPath());
        return false;
    }
    return true;
}

bool DataSet::MigrateUsers() {
    std::error_code ec;
    // No users file means nothing to migrate, which counts as success and does not create one.
    if (!fs::exists(UsersPath(), ec)) return true;
    auto users = LoadUserTable();
    if (!spool::NeedsRehash(users)) return true;
    kxsup::p("MigrateUsers(): storing the passwords of \"%s\" as hashes.\n", UsersPath().c_str());
    // There is no hashing step here; writing the table back through SaveUsers is what replaces the
    // stored passwords.
    return SaveUserTable(users);
}

void DataSet::UpdateEngineFiles() {
    const std::string enginePath = PathOf("queue/engine.q");
    const std::string statePath = PathOf("state/queues.sta");
    const char* caption = options_.caption.c_str();
    std::error_code ec;

    bool engineReady = true;
    if (!fs::exists(enginePath, ec)) engineReady = spool::ReplaceFile(enginePath, kEndOfQueue) == 0;
    // Remembered before the file is made, because a state file created just now is empty and has
    // nothing to renumber.
    const bool stateExisted = fs::exists(statePath, ec);
    if (!stateExisted) (void)spool::ReplaceFile(statePath, "");

    // Without a snapshot nothing says which queue a job belonged to; the
    // engine's files are then left as they are.
    if (!snapshot.taken) return;
    ChangeTable changes;
    // The result does not decide whether engine.q is rewritten; that happens either way. It only
    // picks what the operator is told if the rewrite cannot start.
    const bool changed = CompareWithSnapshot(snapshot, tables, apps, changes);
    const bool anyDeleted = std::any_of(deleted.begin(), deleted.end(), [](bool d) { return d; });

    if (stateExisted && anyDeleted) {
        // The state file is read whole: a fixed-size read cut the list of
        // suspended queues short, and the rewrite then dropped the rest.
        const auto text = spool::ReadWholeFile(statePath);
        // A failed read and a failed replacement share one message, and neither stops the engine
        // queue from being updated below.
        const bool ok = text && spool::ReplaceFile(statePath, FormatQueueState(RenumberQueueState(
                                                                  ParseQueueState(*text), snapshot,
                                                                  changes, deleted))) == 0;
        if (!ok)
            kxsup::SayErrorWithOSText(
                caption, "Error updating the queue status file.  There may be some queues "
                         "suspended which were not suspended before editing the configuration.  "
                         "This is a non-fatal (recoverable) error");
    }
    // The queue file was missing and could not be made, so there are no entries to carry over.
    if (!engineReady) return;

    // Set once the temporary file could be opened. Failures after that have their own message and
    // leave the old file in place, so they skip the closing question; a file that could not be
    // read or a temporary that could not be opened leads on to it.
    bool opened = false;
    if (const auto text = spool::ReadWholeFile(enginePath)) {
        const EngineQueueFile file = ParseEngineQueue(*text);
        // ApplyEntryRule gives back the entry as it should now read, or nothing if it is to be
        // dropped. The survivors keep their order.
        std::vector<EngineEntry> kept;
        for (const EngineEntry& entry : file.entries)
            if (auto out = ApplyEntryRule(entry, snapshot, changes, deleted, tables))
                kept.push_back(std::move(*out));
        // The kept entries go whole into "engine.q.temp", which then takes
        // the old file's place (the rename replaces it, so the old file is
        // never deleted on its own); any failure leaves the old file as it
        // was and removes the temporary one.
        const std::string temp = enginePath + ".temp";
        // A leftover from an interrupted run is cleared away first; if there is none, remove does
        // nothing.
        fs::remove(temp, ec);
        if (FILE* created = std::fopen(temp.c_str(), "wb")) {
            // It opens; it is then written whole, so that a write that fails
            // (or a process that ends) leaves no part of it behind.
            opened = true;
            std::fclose(created);
            std::error_code moved;
            fs::remove(temp, moved);
            if (spool::ReplaceFile(temp, FormatEngineQueue(kept)) != 0) {
                kxsup::SayErrorWithOSText(caption, "Error writing entries to the new queue file.");
                fs::remove(temp, moved);
                return;
            }
            // The file keeps its mode when it is replaced.
            if (const auto old = fs::status(enginePath, moved); !moved && fs::exists(old))
                fs::permissions(temp, old.permissions(), moved);
            fs::rename(temp, enginePath, moved);
            if (moved) {
                // The filesystem library reports through its error_code, while SayErrorWithOSText
                // takes no error argument, so the number is put where the platform layer keeps its
                // last error. The fopen failure below does the same with errno.
                plat::set_last_error_from_errno(moved.value());
                kxsup::SayErrorWithOSText(caption,
                                          "Error closing and renaming the updated queue file.");
                fs::remove(temp, moved);
            }
        } else {
            plat::set_last_error_from_errno(errno);
            kxsup::SayErrorWithOSText(
                caption, "Could not open a temporary file for writing out updated queue data.");
        }
    } else {
        kxsup::SayErrorWithOSText(caption, "Could not open the current queue file for updating");
    }
    if (opened) return;
    // If no queue or application changed, the entries are not out of date and there is no reason
    // to offer deletion; the operator just hears that the file's format could not be brought up to
    // date.
    if (!changed) {
        kxsup::SayErrorWithOSText(caption,
                                  "Could not open the current queue file for updating.\r\n\r\n"
                                  "Cannot guarantee that this file is in the correct format for "
                                  "the current version of %s.",
                                  options_.productName.c_str());
        return;
    }
    const int answer = plat::message_box(
        "Could not update the current queue file:\r\n\r\n Entries in the queue may now be out of "
        "date.  Deleting this file will cause the system to rebuild the information on "
        "start-up.  However, this may result in already completed jobs being requeued. Leaving "
        "the file in tact will allow the system to maintain job status information, but may "
        "mean that some files are reported as missing.\n\nDo you want to delete this file?",
        options_.caption, plat::kMbYesNo | plat::kMbIconError | plat::kMbTaskModal);
    if (answer != plat::kIdYes) return;
    // Remove also gives false when the file is already gone, so that case takes the error branch.
    if (fs::remove(enginePath, ec))
        kxsup::SayWithTitle(caption, "The queue file was deleted successfully.");
    else
        kxsup::SayErrorWithOSText(caption, "Could not delete the current queue file.");
}

bool DataSet::StoreSetup() {
    if (!saveEnabled) return false;
    // The list describes one save, so failures from an earlier try must not make this one look
    // failed. With saving disabled the return above leaves the old list standing.
    writeFailures_.clear();
    // Mends a loss of data: a save over a file read only in part writes
    // what could be read and loses the rest, so it takes the operator's
    // word (unattended runs take the default answer, No).
    if (Partial()) {
        std::string text = "Some of the configuration could not be read whole:\r\n";
        for (const LoadProblem& problem : problems_)
            text += "\r\n" + problem.file + " line " + std::to_string(problem.line) + ": " +
                    problem.reason;
        text += "\r\n\r\nSaving now writes over these files and the files that depend on them "
                "with what could be read. Save anyway?";
        const int answer = plat::message_box(text, options_.caption,
                                             plat::kMbYesNo | plat::kMbIconWarning |
                                                 plat::kMbTaskModal | plat::kMbDefButton2);
        // Any answer but Yes ends here, before a table or file has been touched.
        if (answer != plat::kIdYes) {
            kxsup::p("StoreSetup(): the configuration was read incompletely; not saved.\n");
            return false;
        }
    }
    // Has to come first: it works on the application table and the queues that refer to it
    // together, and the comparison with the snapshot and both written files must see the same
    // numbering.
    Defrag_AppsArray(apps, tables.outputs);
    // Must run while the snapshot still exists, as Free_Resources drops it at the end.
    UpdateEngineFiles();
    // The results are not combined: one file that cannot be written does not keep the others from
    // being saved. True from StoreSetup therefore means that the save was carried through, and
    // writeFailures_ tells what did not reach the disk.
    Store_TargetData();
    Store_SPConfig();
    Store_AppsData();
    Store_SpoolerGlobals();
    MigrateUsers();
    Free_Resources();
    return true;
}

void DataSet::Free_Resources() {
    // Another save that should adjust the engine's files needs a new InitData first, because
    // UpdateEngineFiles stops early without a snapshot.
    snapshot = {};
}

// ---- program checks ------------------------------------------------------

bool DataSet::Check_TargetAppPath(int queue, const std::string& path, bool quiet) {
    if (queue < 0 || queue >= static_cast<int>(tables.outputs.size())) return false;
    const OutputQueue& q = tables.outputs[queue];
    // A queue marked noProcesses passes even if its program is missing.
    if (detail::ProgramExists(path) || q.noProcesses) return true;
    // Quiet callers get the plain finding. Otherwise the operator may overrule it, and Yes makes a
    // missing program count as accepted.
    if (quiet) return false;
    const std::string text = "The application\n\n\t\"" + path +
                             "\"\n\nconfigured to be run by queue\n\n\t\"" + q.name +
                             "\"\n\nis invalid.\n\n\nIf you do not change this setting the queue "
                             "will not be able to run.\n\nContinue shutdown and ignore problem?.";
    return plat::message_box(text, options_.caption,
                             plat::kMbYesNo | plat::kMbIconWarning | plat::kMbTaskModal) ==
           plat::kIdYes;
}

bool DataSet::Check_AppPaths(bool quiet) {
    for (std::size_t i = 0; i < tables.outputs.size(); ++i) {
        const OutputQueue& q = tables.outputs[i];
        if (q.appNumber == kNoProcess) continue;
        // A queue may yield several programs, and each is checked by itself. The first one refused
        // ends the whole check, so the operator is not asked about the rest.
        for (const std::string& program : QueuePrograms(apps, q))
            if (!Check_TargetAppPath(static_cast<int>(i), program, quiet)) return false;
    }
    return true;
}

// ---- table operations ----------------------------------------------------

void DataSet::MoveOutputQueue(int from, int to) {
    const int count = static_cast<int>(tables.outputs.size());
    if (from == to || from < 0 || to < 0 || from >= count || to >= count) return;
    // Holds the new position for each old one, so that references by position can follow the move.
    // With queues A B C D E, moving 1 to 3 gives the map 0 3 1 2 4 and the order A C D B E.
    std::vector<int> map(count);
    for (int i = 0; i < count; ++i)
        map[i] = i;
    map[from] = to;
    if (from < to) {
        for (int i = from + 1; i <= to; ++i)
            map[i] = i - 1;
        std::rotate(tables.outputs.begin() + from, tables.outputs.begin() + from + 1,
                    tables.outputs.begin() + to + 1);
    } else {
        // The mirror case: moving 3 to 1 shifts positions 1 and 2 up by one, and A B C D E becomes
        // A D B C E.
        for (int i = to; i < from; ++i)
            map[i] = i + 1;
        std::rotate(tables.outputs.begin() + to, tables.outputs.begin() + from,
                    tables.outputs.begin() + from + 1);
    }
    for (int i = 0; i < count; ++i) {
        OutputQueue& q = tables.outputs[i];
        // Values outside the queue range are not positions but fixed actions, so they must not go
        // through the map.
        if (q.completionAction >= 0 && q.completionAction < count)
            q.completionAction = map[q.completionAction];
        if (q.timeoutAction >= 0 && q.timeoutAction < count) q.timeoutAction = map[q.timeoutAction];
        q.position = i;
    }
    for (SpreaderQueue& s : tables.spreaders) {
        // Built in a fresh array because writing the flags in place would overwrite some that have
        // not been read yet. Slots beyond the last queue come out false.
        std::array<bool, kMaxQueues> moved{};
        for (int i = 0; i < count; ++i)
            moved[map[i]] = s.members[i];
        s.members = moved;
        for (SpreaderQueue::OtherLine& other : s.otherLines)
            if (other.after >= 0 && other.after < count) other.after = map[other.after];
    }
}

void DataSet::DeleteOutputQueue(int position) {
    const int count = static_cast<int>(tables.outputs.size());
    if (position < 0 || position >= count) return;
    // Read before the erase. The flag is kept by snapshot number and not by position, so it stays
    // right however queues are moved or deleted afterwards; a queue with no valid snapshot number
    // needs no flag.
    const int s = tables.outputs[position].snapshotNumber;
    if (s >= 0 && s < kMaxQueues) deleted[s] = true;
    tables.outputs.erase(tables.outputs.begin() + position);
    // Closes the gap in references between queues. After deleting position 2, an action that named
    // 2 falls back to doing nothing, 3 becomes 2, and 1 stays.
    for (int i = 0; i < count - 1; ++i) {
        OutputQueue& q = tables.outputs[i];
        if (q.completionAction == position)
            q.completionAction = kActionNothing;
        else if (q.completionAction > position)
            --q.completionAction;
        if (q.timeoutAction == position)
            q.timeoutAction = kTimeoutNever;
        else if (q.timeoutAction > position)
            --q.timeoutAction;
        q.position = i;
    }
    for (SpreaderQueue& sq : tables.spreaders) {
        // The flags move down with the queues. The bound stops one short because the body reads
        // the next slot, and the last slot is then cleared so that its old value is not left there
        // twice.
        for (int i = position; i + 1 < kMaxQueues; ++i)
            sq.members[i] = sq.members[i + 1];
        sq.members[kMaxQueues - 1] = false;
        // A line that followed the deleted queue gets -1, a value MoveOutputQueue leaves unmapped.
        for (SpreaderQueue::OtherLine& other : sq.otherLines)
            if (other.after == position)
                other.after = -1;
            else if (other.after > position)
                --other.after;
    }
}

void DataSet::MakeConfiguredFolders(bool quiet) {
    std::vector<std::string> folders;
    for (const OutputQueue& q : tables.outputs) {
        if (!q.monitorProcesses) folders.push_back(q.hotDir);
        if (q.completionAction == kActionMoveToDone) folders.push_back(q.doneDir);
        // The timeout folder matters only if the queue runs at least two jobs at a time and moves
        // jobs on timeout; otherwise the operator is not bothered with it.
        if (q.jobsAtATime >= 2 && q.timeoutAction == kTimeoutMove) folders.push_back(q.timeoutDir);
    }
    for (const OutputQueue& q : tables.outputs)
        folders.push_back(q.thumbnailDir);
    for (const SpreaderQueue& s : tables.spreaders)
        folders.push_back(s.hotDir);

    const char* caption = options_.caption.c_str();
    for (const std::string& folder : folders) {
        // An empty name and a single blank both mean that no folder is set.
        if (folder.empty() || folder == " ") continue;
        const std::string path = detail::NormalisePath(folder);
        std::error_code ec;
        // Also covers a folder named by several queues: once made for the first, it is passed over
        // for the next.
        if (fs::exists(path, ec)) continue;
        if (!quiet) {
            const std::string question = "Create the directory \"" + folder + "\"?";
            if (plat::message_box(question, caption, plat::kMbYesNo | plat::kMbIconQuestion) !=
                plat::kIdYes)
                continue;
        }
        fs::create_directories(path, ec);
        // Success is judged by the folder being there, since create_directories also returns false
        // when it had nothing to make.
        if (!fs::is_directory(path, ec))
            kxsup::SayErrorWithOSText(caption, "Failed to create the directory \"%s.\"",
                                      folder.c_str());
    }
    std::error_code ec;
    // The program's own folders are made without asking, even when quiet is false, and must exist
    // before the queue file is written into one of them.
    for (const char* name : {"queue", "logs", "state"})
        fs::create_directories(PathOf(name), ec);
    // An existing queue file is left alone, as emptying it would discard its entries.
    if (!fs::exists(PathOf("queue/engine.q"), ec)) Empty_Queue();
}

} // namespace spoolcfg
