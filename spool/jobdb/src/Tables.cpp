/*
 * Describes each database table as a TableDef: the table name, the key column and the bound
 * columns in binding order. RecordSet builds its work on these layouts and keeps only a pointer to
 * the one it is given, so every accessor hands out a reference to a function-local static that is
 * built on the first call and then stays at one address. The live job table and its history table
 * draw on one shared column list and each exist in two layouts, chosen by a flag; the other tables
 * have a single fixed layout.
 */
#include "Tables.h"

namespace jobdb {

namespace {
// The alias decides how a value is carried. A T column takes Value::Text, which cuts to 255
// characters, a W column takes Value::WholeText, which does not, and an L column travels as a
// signed 32-bit number.
constexpr ColumnType L = ColumnType::Long;
constexpr ColumnType T = ColumnType::Text;
constexpr ColumnType D = ColumnType::Date;
constexpr ColumnType W = ColumnType::WholeText;

// Ostrel from [JobCode] on; the history table repeats them after [History].
// [FullFileName] holds the whole file name, which [FileName] holds cut to
// 255 characters: jobs are found by it, so that two long names that share
// their first 255 characters stay two jobs.
std::vector<ColumnDef> JobColumnsFromJobCode() {
    // FullFileName is the sole W column and stands last, so leaving it out shifts no other column:
    // both layouts of a table agree on every position before it.
    return {{"JobCode", L},           {"JobID", L},
            {"FileName", T},          {"JobDisplayName", T},
            {"JobPath", T},           {"JobPriority", L},
            {"TaskQueueID", L},       {"Status", L},
            {"JobType", L},           {"CopiesTarget", L},
            {"Complexity", L},        {"CopiesDone", L},
            {"CopiesSplitFlag", L},   {"PagesSplitFlag", L},
            {"JobSize", L},           {"Message", T},
            {"NumberofProcesses", L}, {"PagesDone", L},
            {"WorkFlowID", L},        {"WorkFlowName", T},
            {"PagesTarget", L},       {"PartMessage", T},
            {"PartStatus", L},        {"UserMoveFlag", L},
            {"ArrivalDateTime", D},   {"CompletionDateTime", D},
            {"LastWriteDateTime", D}, {"FullFileName", W}};
}

// `whole`: with [FullFileName]; without it the table is laid out as the
// plain job table, whose rows are found by [FileName].
TableDef MakeJob(bool whole) {
    // OstrelID is named as the key but not bound as a column; a row holds its key apart from its
    // fields. CustomerID comes first, so the shared list starts at position 1.
    TableDef d{"Ostrel", "OstrelID", {{"CustomerID", L}}};
    // The filter goes by type, not by name: any further W column added to the shared list would
    // also vanish from the plain layout. The 28 shared columns give 29 here when whole is true and
    // 28 when it is false.
    for (const ColumnDef& c : JobColumnsFromJobCode())
        if (whole || c.type != W) d.columns.push_back(c);
    return d;
}

TableDef MakeJobHist(bool whole) {
    // Here the key History is also a bound column, so it can be read and set by name like any
    // field. It pushes the shared list one place on: JobCode is at position 1 in Ostrel but at 2
    // here, so a row copied between the two tables must be matched by column name, not by
    // position.
    TableDef d{"Ostrelhistory", "History", {{"CustomerID", L}, {"History", L}}};
    for (const ColumnDef& c : JobColumnsFromJobCode())
        if (whole || c.type != W) d.columns.push_back(c);
    return d;
}
} // namespace

// The first call builds both layouts, whichever one is asked for. They are separate objects, so a
// set already bound to one keeps it until UseDef switches it, which is allowed only while the set
// is closed.
const TableDef& JobTable(bool whole) {
    static const TableDef withWhole = MakeJob(true);
    static const TableDef plain = MakeJob(false);
    return whole ? withWhole : plain;
}

const TableDef& JobHistTable(bool whole) {
    static const TableDef withWhole = MakeJobHist(true);
    static const TableDef plain = MakeJobHist(false);
    return whole ? withWhole : plain;
}

const TableDef& TaskTable() {
    // ColumnType has no boolean kind, so the flag columns are bound as Long, like the counters.
    static const TableDef d{"TaskList",
                            "RecordID",
                            {{"After", L},
                             {"AppNumber", L},
                             {"bAppIsValid", L},
                             {"bBeep", L},
                             {"bChangeTimerActive", L},
                             {"bCurrentlyActive", L},
                             {"bGroupingActive", L},
                             {"bHideQueue", L},
                             {"bIncSubDirs", L},
                             {"bLimitFilesCheck", L},
                             {"bMFITimeoutOverwrite", L},
                             {"bMonitorProc", L},
                             {"bNextJobWaiting", L},
                             {"bNextQueueWaiting", L},
                             {"bNoProcess", L},
                             {"bWorkFlow", L},
                             {"bOldMessages", L},
                             {"bOnErrorAlert", L},
                             {"bOnErrorSuspend", L},
                             {"bOverwrite", L},
                             {"bProcessStarvedJobs", L},
                             {"bViewLowRes", L},
                             {"CopiesTarget", L},
                             {"dwFileRemoveTime", L},
                             {"dwTimerStartTickCount", L},
                             {"HotDirName", T},
                             {"nCopiesStepSize", L},
                             {"nCurrentSequentialProcess", L},
                             {"nFileCount", L},
                             {"nInitJobStatus", L},
                             {"nLimitFilesNum", L},
                             {"nMFITimeoutAction", L},
                             {"nMFITimeoutTime", L},
                             {"nNextJobQID", L},
                             {"nNextQueueIndex", L},
                             {"PagesTarget", L},
                             {"ParamPathName", T},
                             {"QueuePriority", L},
                             {"State", L},
                             {"szDoneDir", T},
                             {"szIdentityCode", T},
                             {"szLowResDir", T},
                             {"szMFITimeoutDir", T},
                             {"szMutexGroup", T},
                             {"TaskQueueID", L},
                             {"TaskString", T}}};
    return d;
}

const TableDef& AppsTable() {
    // RunAlone and AppPriority are bound as Text, unlike NumTasks or bInParallel, so SetText is
    // the setter that matches them, not SetLong.
    static const TableDef d{"AppList",
                            "RecordID",
                            {{"AppListID", L},
                             {"AppFileName", T},
                             {"AppPathName", T},
                             {"RunAlone", T},
                             {"AppPriority", T},
                             {"NumTasks", L},
                             {"TaskNos", L},
                             {"bInParallel", L},
                             {"hIcon", L},
                             {"bv30Messages", L},
                             {"bkeepproc", L},
                             {"wShowWindow", L},
                             {"bNonOstrelProcess", L}}};
    return d;
}

const TableDef& WorkTable() {
    // The key is RecordID, not WorkFlowID, so several rows may share a WorkFlowID and still be
    // edited or deleted one at a time.
    static const TableDef d{"WorkFlowList",
                            "RecordID",
                            {{"WorkFlowID", L},
                             {"WorkFlowName", T},
                             {"ActionName", T},
                             {"HotDirectory", T},
                             {"ActionType", L}}};
    return d;
}

const TableDef& VersionTable() {
    // VersionID is both key and bound column, so a new row can be given its number through Set
    // before Update inserts it.
    static const TableDef d{"VersionFlowList", "VersionID", {{"VersionID", L}, {"Version", T}}};
    return d;
}

const TableDef& CustomerTable() {
    // CustomerID is likewise key and field at once. Notes is an ordinary Text column: a note of
    // 300 plain characters set through SetText keeps its first 255.
    static const TableDef d{"Customers",
                            "CustomerID",
                            {{"CustomerID", L},
                             {"PrefixCode", T},
                             {"CompanyName", T},
                             {"ContactTitle", T},
                             {"ContactFirstName", T},
                             {"ContactLastName", T},
                             {"CompanyOrDepartment", T},
                             {"BillingAddress", T},
                             {"City", T},
                             {"StateOrProvince", T},
                             {"PostalCode", T},
                             {"Country", T},
                             {"PhoneNumber", T},
                             {"Extension", T},
                             {"FaxNumber", T},
                             {"EmailAddress", T},
                             {"WebAddress", T},
                             {"Notes", T}}};
    return d;
}

const TableDef& TrackingTable() {
    // Some column names here contain spaces, so they work in a statement only when quoted, and
    // callers must pass them with the spaces, as in "Job Suffix Name".
    static const TableDef d{"JobTrackingTemplate",
                            "RecordID",
                            {{"CustomerID", L},
                             {"Delimiter1", T},
                             {"JobCode", L},
                             {"Job Code From Live Job", L},
                             {"Delimiter2", T},
                             {"Job Suffix Name", T},
                             {"ActivityID", L},
                             {"Booking Signature", T}}};
    return d;
}

} // namespace jobdb
