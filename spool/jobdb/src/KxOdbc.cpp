// The KxOdbc exports and CKxOdbc. Every database failure is caught here,
// logged through the support library's debug print with the operation's
// text, and returned as 1001; the process object stays usable.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "KxDBWIN.h"
#include "Tables.h"
#include "jobdb/KxJobdb.h"
#include "platform/clock.h"

using namespace jobdb;

namespace {

constexpr int32_t kFailed = 1001;
// Rows of this type are matched by their queue as well as by file name when a job is added, and
// are removed after the set-ups are written.
constexpr int32_t kMonitorJobType = 2;
// A row with this text as its file name or job path is neither copied to the history nor deleted.
const char* const kUndefined = "undefined";

// Created by the first export that needs it and freed by KxOdbcClose. Helpers that use its sets
// without a check rely on the export having called EnsureObject before them.
CKxOdbc* g_odbc = nullptr;
// Kept apart from the process object, so a registered function stays in place when the database is
// closed and opened again.
KxJobdbDebugFnT g_debugFn = nullptr;

void Forward(const char* module, const char* text) {
    // The text goes in as an argument and not as the format, so percent signs in a message are not
    // interpreted.
    if (g_debugFn) g_debugFn(0, "%s%s", module, text);
}

#define LOG(...) kxsup::KxDBprintf(0, 0, __VA_ARGS__)

// A text field of a caller's record: up to its NUL within `size` bytes.
std::string FieldText(const void* base, size_t offset, size_t size) {
    // The limit matters for a field filled to its last byte: it has no NUL, and the read must not
    // run on into the next field.
    const char* p = static_cast<const char*>(base) + offset;
    return std::string(p, strnlen(p, size));
}

uint32_t U16At(const void* base, size_t offset) {
    // Read byte by byte, low byte first, so the offset needs no alignment. The bytes 34 12
    // (hexadecimal) give 0x1234, which is 4660.
    const auto* p = static_cast<const uint8_t*>(base) + offset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

int32_t I32At(const void* base, size_t offset) {
    const auto* p = static_cast<const uint8_t*>(base) + offset;
    // The bytes are widened to unsigned before shifting, so the top byte never shifts into a sign
    // bit. Four bytes of FF give -1 after the final cast.
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) |
                                (static_cast<uint32_t>(p[3]) << 24));
}

// Turns a UTC file time into local calendar time with whole seconds. A time that cannot be
// converted becomes 1 January 1601, the start of the FILETIME scale, so the column still gets a
// date.
Value LocalDate(const FILETIME& ft) {
    plat::FileTime local = 0;
    plat::SystemTime st;
    if (!plat::file_time_to_local(KxFileTimeValue(ft), local) ||
        !plat::file_time_to_system_time(local, st))
        return Value::Date(Timestamp{1601, 1, 1, 0, 0, 0});
    return Value::Date(Timestamp{static_cast<int16_t>(st.wYear), st.wMonth, st.wDay, st.wHour,
                                 st.wMinute, st.wSecond});
}

const KxWorkFlowElement* FindWorkFlow(const KxWorkFlowElement* chain, int32_t id) {
    if (!chain) return nullptr;
    // The caller may hand in an element from the middle of the chain, so the search goes back to
    // the head first. The first element with the id wins. The cast below depends on hdr being the
    // first member.
    auto* hdr = kxsup::KxGetListHead(const_cast<kxsup::Kx_LISTHDR*>(&chain->hdr));
    for (; hdr; hdr = hdr->pNext) {
        const auto* e = reinterpret_cast<const KxWorkFlowElement*>(hdr);
        if (e->workFlowId == id) return e;
    }
    return nullptr;
}

std::string PointedText(const char* p) {
    return p ? std::string(p) : std::string();
}

bool IsUndefinedRow(const RecordSet& set) {
    // One of the two columns is enough to mark the row.
    return set.GetText("FileName") == kUndefined || set.GetText("JobPath") == kUndefined;
}

// Runs `body` inside one transaction; a DbError rolls everything back.
template <typename Body> void InTransaction(OdbcDatabase& db, Body body) {
    // Stands outside the try block: if the transaction cannot begin, there is nothing to roll
    // back.
    db.BeginTrans();
    try {
        body();
        // A failed commit is inside the try block too, so it ends in a rollback like a failed
        // body.
        db.CommitTrans();
    } catch (...) {
        // The handler takes every type, because the set-up writers throw StepFailure and not
        // DbError. The exception then goes on to the caller, which does the logging.
        db.Rollback();
        throw;
    }
}

// Carries an operation's own log text up to the step that owns the
// transaction, which logs it once after rolling back.
struct StepFailure {
    std::string format;
    std::string why;
};

[[noreturn]] void Fail(const char* format, const DbError& e) {
    throw StepFailure{format, e.what()};
}

void LogFailure(const StepFailure& f) {
    // The stored format must hold exactly one %s, which takes the reason.
    LOG(f.format.c_str(), f.why.c_str());
}

bool EnsureObject() {
    // An existing object is reused, so the database and the record sets stay open between calls.
    // Creating the object opens nothing; that is left to GetDatabase.
    if (g_odbc) return true;
    g_odbc = new (std::nothrow) CKxOdbc(nullptr, nullptr);
    return g_odbc != nullptr;
}

// Makes sure the set is open and returns 0 or 1001. A set that is already open gets the new filter
// and sort but keeps its present rows until a requery, which Select adds.
int32_t OpenTable(const char* connect, RecordSet& set, Filter filter, const char* sort,
                  const char* failText = "OpenTable ERROR: %s Failed to open pOdbc->m_database") {
    if (!EnsureObject()) {
        LOG("OpenTable ERROR: Database not yet open, class not initialised.");
        return kFailed;
    }
    set.SetFilter(std::move(filter));
    set.SetSort(sort ? sort : "");
    // The database comes before the set, because opening it decides which column layout the job
    // sets use.
    OdbcDatabase* db = g_odbc->GetDatabase(connect);
    if (!db) return kFailed;
    if (!set.IsOpen()) {
        try {
            set.Open(*db);
        } catch (const DbError& e) {
            LOG(failText, e.what());
            // Leaves the set closed after a failed open, so the next call tries again.
            set.Close();
            return kFailed;
        }
    }
    return 0;
}

// Opens the set with the selection, or requeries an open set with it.
int32_t Select(const char* connect, RecordSet& set, Filter filter, const char* sort) {
    // Must be read before OpenTable, which may open the set. A set opened just now has already
    // been read with this selection and needs no second query. Failure has two forms: opening
    // gives a result code, requerying throws, so callers handle both.
    const bool wasOpen = set.IsOpen();
    if (const int32_t rc = OpenTable(connect, set, filter, sort)) return rc;
    if (wasOpen) set.Requery(); // throws DbError
    return 0;
}

// ---------------------------------------------------------------------------
// Live jobs and their history.

int32_t ArchiveJob(const char* connect, RecordSet& live) {
    // Copies the current live row into the history and leaves the live row in place; deleting or
    // overwriting it is the caller's step. Returns 0 when the row was written, and also when an
    // "undefined" row was passed over.
    RecordSet& hist = g_odbc->sets().jobhist;
    if (!hist.IsOpen()) {
        // Only rows are added here: the history is never read in.
        OdbcDatabase* db = g_odbc->GetDatabase(connect);
        if (!db) return kFailed;
        try {
            hist.OpenForAdding(*db);
        } catch (const DbError& e) {
            LOG("OpenTable ERROR: %s Failed to open pOdbc->m_database", e.what());
            return kFailed;
        }
    }
    if (IsUndefinedRow(live)) return 0;
    try {
        hist.AddNew();
        // Columns are copied by name from the live table's definition, so the history must have
        // each of them. A column added to the live table has to be added there as well.
        for (const ColumnDef& c : live.Def().columns)
            hist.Set(c.name, live.Get(c.name));
    } catch (const DbError& e) {
        // Drops the half-filled row, so the history set is not left in the middle of an add.
        hist.CancelUpdate();
        LOG("ArchiveJob ERROR: %s Failed to Archive data base record", e.what());
        return kFailed;
    }
    try {
        hist.Update();
    } catch (const DbError& e) {
        hist.CancelUpdate();
        LOG("ArchiveJob ERROR: %s Failed to update data base record", e.what());
        return kFailed;
    }
    return 0;
}

// Decides whether a known job needs a history row and an update. The three date columns are not
// compared, so a record that differs only in its times counts as unchanged and its row is left
// alone.
bool JobInfoChanged(const RecordSet& set, const KxJobRecord& job, const KxWorkFlowElement* chain) {
    if (!set.HasCurrent()) return false;
    const auto differs = [&](const char* column, int32_t value) {
        const Value& v = set.Get(column);
        // A null column counts as a difference even when the record holds 0, so the row is filled
        // on the next write.
        return v.null || v.number != value;
    };
    const auto textDiffers = [&](const char* column, const char* field, size_t size) {
        const Value& v = set.Get(column);
        // The record's text is compared after its conversion by Value::Text, not as raw bytes.
        return v.null || v.text != Value::Text(FieldText(field, 0, size)).text;
    };
    if (differs("JobID", job.jobId) || differs("Complexity", job.complexity) ||
        differs("CopiesDone", job.copiesDone) || differs("CopiesSplitFlag", job.copiesSplitFlag) ||
        differs("PagesSplitFlag", job.pagesSplitFlag) ||
        differs("CopiesTarget", job.copiesTarget) || differs("JobType", job.jobType) ||
        differs("JobPriority", job.priority) || differs("JobSize", job.jobSize) ||
        differs("NumberofProcesses", job.numberOfProcesses) ||
        differs("PagesDone", job.pagesDone) || differs("WorkFlowID", job.workFlowId) ||
        differs("PagesTarget", job.pagesTarget) || differs("PartStatus", job.partStatus) ||
        differs("TaskQueueID", job.queueId) || differs("UserMoveFlag", job.userMoveFlag) ||
        differs("Status", job.status))
        return true;
    if (textDiffers("FileName", job.fileName, sizeof job.fileName) ||
        textDiffers("JobDisplayName", job.displayName, sizeof job.displayName) ||
        textDiffers("JobPath", job.jobPath, sizeof job.jobPath) ||
        textDiffers("Message", job.message, sizeof job.message) ||
        textDiffers("PartMessage", job.partMessage, sizeof job.partMessage))
        return true;
    // The workflow name is compared only when the chain knows the job's workflow id; otherwise the
    // stored name is no reason for an update.
    if (const KxWorkFlowElement* wf = FindWorkFlow(chain, job.workFlowId)) {
        const Value& v = set.Get("WorkFlowName");
        return v.null || v.text != Value::Text(PointedText(wf->workFlowName)).text;
    }
    return false;
}

// Fills a row that the caller has already put into edit or add mode; nothing is stored until the
// caller's Update. Customer and job code are not set here, so a changed job keeps the ones it got
// when it was added.
void WriteJobColumns(RecordSet& set, const KxJobRecord& job, const KxWorkFlowElement* chain) {
    set.SetLong("JobID", job.jobId);
    set.SetText("FileName", FieldText(job.fileName, 0, sizeof job.fileName));
    // The column is written only when both job tables have it, since the row is later copied to
    // the history column by column.
    if (g_odbc->sets().wholeNames)
        set.Set("FullFileName", Value::WholeText(FieldText(job.fileName, 0, sizeof job.fileName)));
    set.SetText("JobDisplayName", FieldText(job.displayName, 0, sizeof job.displayName));
    set.SetText("JobPath", FieldText(job.jobPath, 0, sizeof job.jobPath));
    set.SetLong("JobPriority", job.priority);
    set.SetLong("TaskQueueID", job.queueId);
    set.SetLong("Status", job.status);
    set.SetLong("JobType", job.jobType);
    set.SetLong("CopiesTarget", job.copiesTarget);
    set.SetLong("Complexity", job.complexity);
    set.SetLong("CopiesDone", job.copiesDone);
    set.SetLong("CopiesSplitFlag", job.copiesSplitFlag);
    set.SetLong("PagesSplitFlag", job.pagesSplitFlag);
    set.SetLong("JobSize", job.jobSize);
    set.SetText("Message", FieldText(job.message, 0, sizeof job.message));
    set.SetLong("NumberofProcesses", job.numberOfProcesses);
    set.SetLong("PagesDone", job.pagesDone);
    set.SetLong("WorkFlowID", job.workFlowId);
    // Without a matching workflow the column is not touched, so an existing row keeps its earlier
    // name.
    if (const KxWorkFlowElement* wf = FindWorkFlow(chain, job.workFlowId))
        set.SetText("WorkFlowName", PointedText(wf->workFlowName));
    set.SetLong("PagesTarget", job.pagesTarget);
    set.SetText("PartMessage", FieldText(job.partMessage, 0, sizeof job.partMessage));
    set.SetLong("PartStatus", job.partStatus);
    set.SetLong("UserMoveFlag", job.userMoveFlag);
    set.Set("ArrivalDateTime", LocalDate(job.arrivalTime));
    set.Set("CompletionDateTime", LocalDate(job.completionTime));
    set.Set("LastWriteDateTime", LocalDate(job.lastWriteTime));
}

// ---------------------------------------------------------------------------
// Customer, job code and the tracking row of a new job.

std::string PrefixOf(const std::string& name) {
    // Takes the four characters before the first underscore: "XXABCD_12_a" has it at index 6 and
    // gives "ABCD". With no underscore, or one nearer the start than that as in "AB_12", the whole
    // name is used. The length test first gives names under four characters a fixed code.
    if (name.size() < 4) return "----";
    const size_t us = name.find('_');
    if (us != std::string::npos && us >= 4) return name.substr(us - 4, 4);
    return name;
}

// Reads the number between the first two underscores: "ABCD_123_cover" gives 123. Without a second
// underscore, or with no number there, the result is 0.
int32_t JobCodeOf(const std::string& name) {
    const size_t first = name.find('_');
    if (first == std::string::npos) return 0;
    const size_t second = name.find('_', first + 1);
    if (second == std::string::npos) return 0;
    const std::string part = name.substr(first + 1, second - first - 1);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    const long long n = std::strtoll(part.c_str(), &end, 10);
    // The range is checked before the cast to 32 bits. Digits followed by other characters are
    // accepted, so "12x" gives 12, while -1 is turned into 0.
    if (end == part.c_str() || errno || n < INT32_MIN || n > INT32_MAX || n == -1) return 0;
    return static_cast<int32_t>(n);
}

// Looks the prefix code up; true when a customer row was found.
bool FindCustomer(const char* connect, const std::string& prefix, int32_t& id) {
    RecordSet& customer = g_odbc->sets().customer;
    // A table that cannot be opened is thrown and not returned as false, so it is not mistaken for
    // an unknown prefix.
    if (Select(connect, customer, Filter::Eq("PrefixCode", Value::Text(prefix)), "CustomerID"))
        throw DbError("customer table not open");
    // When several customers share the prefix, the last one in CustomerID order is taken.
    customer.MoveLast();
    if (!customer.HasCurrent()) return false;
    id = customer.GetLong("CustomerID");
    return true;
}

// 0 with `fallback` telling whether the "UDEF" customer (or none) was used.
int32_t SetCutomerIDandJobCodeFromPrefixFileName(const char* connect, RecordSet& live,
                                                 const std::string& name, bool& fallback) {
    fallback = false;
    try {
        // Names of five characters or fewer leave JobCode unset.
        if (name.size() > 5) live.SetLong("JobCode", JobCodeOf(name));
        int32_t id = 0;
        if (FindCustomer(connect, PrefixOf(name), id)) {
            live.SetLong("CustomerID", id);
            return 0;
        }
        id = 0;
        // An unknown prefix is booked to the "UDEF" customer, or to 0 when that row does not exist
        // either. The flag set below tells the caller to add no tracking row.
        if (!FindCustomer(connect, "UDEF", id)) id = 0;
        live.SetLong("CustomerID", id);
        fallback = true;
        return 0;
    } catch (const DbError& e) {
        LOG("SetCutomerIDandJobCodeFromPrefixFileName ERROR: %s Failed to add data base record",
            e.what());
        return kFailed;
    }
}

// Adds a tracking row for the customer and job code of the pending live row, unless one exists.
// The tracking set must already be selected by these two values, as
// VerifyJobCodeandCustomerIDinBookin does. A name without both delimiters needs no row and returns
// 0.
int32_t AddJobToJobTrackingTemplate(RecordSet& live, const std::string& name) {
    RecordSet& tracking = g_odbc->sets().tracking;
    try {
        tracking.MoveFirst();
        // Underscores apply unless the first selected row names a delimiter of exactly one
        // character.
        char d1 = '_', d2 = '_';
        if (tracking.HasCurrent()) {
            const std::string t1 = tracking.GetText("Delimiter1");
            const std::string t2 = tracking.GetText("Delimiter2");
            if (t1.size() == 1) d1 = t1[0];
            if (t2.size() == 1) d2 = t2[0];
        }
        // With underscores, "ABCD_12_cover" has its delimiters at 4 and 7, which leaves "cover" as
        // the suffix.
        const size_t p1 = name.find(d1);
        if (p1 == std::string::npos) return 0;
        const size_t p2 = name.find(d2, p1 + 1);
        if (p2 == std::string::npos || d2 != '_') return 0;
        const std::string suffix = name.substr(p2 + 1);
        const Value customer = live.Get("CustomerID");
        const Value code = live.Get("JobCode");
        for (tracking.MoveFirst(); !tracking.IsEOF(); tracking.MoveNext()) {
            const Value& c = tracking.Get("CustomerID");
            const Value& j = tracking.Get("JobCode");
            // The null flags are compared along with the numbers, so a null code does not match a
            // stored 0.
            if (c.null == customer.null && c.number == customer.number && j.null == code.null &&
                j.number == code.number)
                return 0;
        }
        tracking.AddNew();
        tracking.Set("CustomerID", customer);
        tracking.Set("JobCode", code);
        tracking.SetLong("ActivityID", 10);
        // A name that ends at the second delimiter has no suffix, and the column stays unset.
        if (!suffix.empty()) tracking.SetText("Job Suffix Name", suffix);
        tracking.SetText("Booking Signature", "Auto Tracking");
    } catch (const DbError& e) {
        tracking.CancelUpdate();
        LOG("AddJobToJobTrackingTemplate ERROR: %s Failed to add data base record to Bookin table",
            e.what());
        return kFailed;
    }
    try {
        tracking.Update();
    } catch (const DbError& e) {
        tracking.CancelUpdate();
        LOG("AddJobToJobTrackingTemplate ERROR: %s Failed to update data base record to Bookin "
            "table",
            e.what());
        return kFailed;
    }
    return 0;
}

int32_t VerifyJobCodeandCustomerIDinBookin(const char* connect, RecordSet& live,
                                           const std::string& name) {
    try {
        Filter f;
        // The values come from the live row still being added, so customer and job code must have
        // been set on it before this call.
        f.Add("JobCode", live.Get("JobCode")).Add("CustomerID", live.Get("CustomerID"));
        if (const int32_t rc = Select(connect, g_odbc->sets().tracking, f, "JobCode")) return rc;
    } catch (const DbError& e) {
        LOG("VerifyJobCodeandCustomerIDinBookin ERROR: %s Failed to add data base record",
            e.what());
        return kFailed;
    }
    return AddJobToJobTrackingTemplate(live, name);
}

// ---------------------------------------------------------------------------
// Set-ups.

int32_t CountQueues(const void* queues) {
    int32_t n = 0;
    // Mends a read through a null pointer: a missing list of queue records
    // counts no queues, so no task rows are written from it.
    if (!queues) return 0;
    // The name starts at byte 4 of each record, and the first name under two characters ends the
    // list. Two named records and an empty third give 2. The caller must supply that ending
    // record, because no count limits the loop.
    while (strnlen(static_cast<const char*>(queues) + n * kKxQueueRecordSize + 4, 261) >= 2)
        ++n;
    return n;
}

void DeleteAllRecordsFromTable(const char* connect, RecordSet& set) {
    try {
        if (Select(connect, set, Filter::None(), "")) throw DbError("table not open");
        // Rows are deleted one at a time, and nothing is committed here. Any failure leaves as a
        // StepFailure, so the function belongs inside the transaction of RewriteTable.
        for (set.MoveFirst(); !set.IsEOF(); set.MoveNext())
            set.Delete();
    } catch (const DbError& e) {
        Fail("DeleteAllRecordsFromTable ERROR: %s Failed to Delete data base record", e);
    }
}

// Says where a task column gets its value. Three kinds are not plain copies: Zero stores 0, Index
// stores the record's position in the array, and AppNumber replaces one number with -1.
enum class Src { U16, I32, Text, Zero, AppNumber, Index };
struct TaskField {
    const char* column;
    Src src;
    size_t offset;
    size_t size; // text fields: bytes up to the next field
};

// Each row ties a column to a byte offset within one queue record, so the offsets must follow the
// caller's layout exactly. Text sizes reach up to the next field: HotDirName at 265 with 261 bytes
// ends where bIncSubDirs begins, at 526.
const TaskField kTaskFields[] = {
    {"After", Src::I32, 808, 0},
    {"AppNumber", Src::AppNumber, 792, 0},
    {"bAppIsValid", Src::U16, 12532, 0},
    {"bBeep", Src::U16, 1078, 0},
    {"bChangeTimerActive", Src::I32, 13088, 0},
    {"bCurrentlyActive", Src::U16, 12516, 0},
    {"bGroupingActive", Src::U16, 1224, 0},
    {"bHideQueue", Src::I32, 13080, 0},
    {"bIncSubDirs", Src::U16, 526, 0},
    {"bLimitFilesCheck", Src::I32, 13096, 0},
    {"bMFITimeoutOverwrite", Src::I32, 12808, 0},
    {"bMonitorProc", Src::I32, 13104, 0},
    {"bNextJobWaiting", Src::U16, 12528, 0},
    {"bNextQueueWaiting", Src::U16, 12520, 0},
    {"bNoProcess", Src::I32, 13108, 0},
    {"bWorkFlow", Src::Zero, 0, 0},
    {"bOldMessages", Src::U16, 1232, 0},
    {"bOnErrorAlert", Src::U16, 1082, 0},
    {"bOnErrorSuspend", Src::U16, 1084, 0},
    {"bOverwrite", Src::U16, 1080, 0},
    {"bProcessStarvedJobs", Src::I32, 13092, 0},
    {"bViewLowRes", Src::U16, 1226, 0},
    {"CopiesTarget", Src::I32, 800, 0},
    {"dwFileRemoveTime", Src::I32, 1088, 0},
    {"dwTimerStartTickCount", Src::I32, 13084, 0},
    {"HotDirName", Src::Text, 265, 261},
    {"nCopiesStepSize", Src::U16, 1228, 0},
    {"nCurrentSequentialProcess", Src::U16, 12518, 0},
    {"nFileCount", Src::U16, 1230, 0},
    {"nInitJobStatus", Src::U16, 1222, 0},
    {"nLimitFilesNum", Src::I32, 13100, 0},
    {"nMFITimeoutAction", Src::I32, 12540, 0},
    {"nMFITimeoutTime", Src::I32, 12536, 0},
    {"nNextJobQID", Src::U16, 12530, 0},
    {"nNextQueueIndex", Src::I32, 12524, 0},
    {"PagesTarget", Src::I32, 804, 0},
    {"ParamPathName", Src::Text, 528, 264},
    {"QueuePriority", Src::I32, 796, 0},
    {"State", Src::I32, 812, 0},
    {"szDoneDir", Src::Text, 816, 262},
    {"szIdentityCode", Src::Text, 1157, 65},
    {"szLowResDir", Src::Text, 12816, 264},
    {"szMFITimeoutDir", Src::Text, 12544, 264},
    {"szMutexGroup", Src::Text, 1092, 65},
    {"TaskQueueID", Src::Index, 0, 0},
    {"TaskString", Src::Text, 4, 261},
};

// Adds one row for each queue record. It must run after the table was emptied and within the same
// transaction, since a failure is thrown for RewriteTable to roll back.
void WirteTaskListTable(const char* connect, RecordSet& task, const void* queues) {
    const int32_t count = CountQueues(queues);
    for (int32_t i = 0; i < count; ++i) {
        const void* rec = static_cast<const uint8_t*>(queues) + i * kKxQueueRecordSize;
        try {
            // For the first record the set is still open from the emptying step. Each round closes
            // it at the end, so later records open it again here.
            if (!task.IsOpen() && OpenTable(connect, task, Filter::None(), ""))
                throw DbError("TaskList not open");
            task.AddNew();
            for (const TaskField& f : kTaskFields) {
                switch (f.src) {
                case Src::U16:
                    task.SetLong(f.column, static_cast<int32_t>(U16At(rec, f.offset)));
                    break;
                case Src::I32:
                    task.SetLong(f.column, I32At(rec, f.offset));
                    break;
                case Src::Text:
                    task.SetText(f.column, FieldText(rec, f.offset, f.size));
                    break;
                case Src::Zero:
                    task.SetLong(f.column, 0);
                    break;
                case Src::Index:
                    task.SetLong(f.column, i);
                    break;
                case Src::AppNumber: {
                    const int32_t n = I32At(rec, f.offset);
                    // The number 101 is stored as -1; other numbers go in as they are.
                    task.SetLong(f.column, n == 101 ? -1 : n);
                    break;
                }
                }
            }
        } catch (const DbError& e) {
            // The pending row is dropped before the failure is passed on, so the set is out of add
            // mode when the rollback runs.
            task.CancelUpdate();
            Fail("WirteTaskListTable ERROR: %s Failed to add data base record", e);
        }
        try {
            task.Update();
        } catch (const DbError& e) {
            task.CancelUpdate();
            Fail("WirteTaskListTable ERROR: %s Failed to update data base record", e);
        }
        task.Close();
    }
}

void WirteAppsListTable(const char* connect, RecordSet& apps, int32_t count, const void* records) {
    for (int32_t i = 0; i < count; ++i) {
        const void* rec = static_cast<const uint8_t*>(records) + i * kKxAppRecordSize;
        try {
            // Open from the emptying step in the first round, opened again in each later one.
            if (!apps.IsOpen() && OpenTable(connect, apps, Filter::None(), ""))
                throw DbError("AppList not open");
            const auto byteText = [&](size_t offset) {
                const char c = static_cast<const char*>(rec)[offset];
                // A zero byte becomes an empty text, not a one-character string holding a NUL.
                return c ? std::string(1, c) : std::string();
            };
            const uint32_t tasks = U16At(rec, 788);
            apps.AddNew();
            // The position in the array serves as the id only for an application with tasks. One
            // without tasks gets -1, so that value can occur in several rows.
            apps.SetLong("AppListID", tasks != 0 ? i : -1);
            apps.SetText("AppFileName", FieldText(rec, 0, 262));
            // The path takes bytes 262 to 784; the byte at 785 is the next column's.
            apps.SetText("AppPathName", FieldText(rec, 262, 523));
            apps.SetText("RunAlone", byteText(785));
            apps.SetText("AppPriority", byteText(786));
            apps.SetLong("NumTasks", static_cast<int32_t>(tasks));
            // The first number of the task-number area, never its address.
            apps.SetLong("TaskNos", static_cast<int32_t>(U16At(rec, 790)));
            apps.SetLong("bInParallel", static_cast<int32_t>(U16At(rec, 798)));
            apps.SetLong("hIcon", I32At(rec, 800));
            apps.SetLong("bv30Messages", I32At(rec, 804));
            apps.SetLong("bkeepproc", I32At(rec, 808));
            apps.SetLong("wShowWindow", static_cast<int32_t>(U16At(rec, 812)));
            apps.SetLong("bNonOstrelProcess", I32At(rec, 816));
        } catch (const DbError& e) {
            apps.CancelUpdate();
            Fail("WirteAppsListTable ERROR: %s Failed to add data base record", e);
        }
        try {
            apps.Update();
        } catch (const DbError& e) {
            apps.CancelUpdate();
            Fail("WirteAppsListTable ERROR: %s Failed to update data base record", e);
        }
        apps.Close();
    }
}

void WirteWorkFlowTable(const char* connect, RecordSet& work, const void* queues,
                        const KxWorkFlowElement* chain) {
    // Counted once, as the limit for every queue index in the chain. A missing queue list counts
    // 0, so each workflow is then written with an empty HotDirectory.
    const int32_t queueCount = CountQueues(queues);
    // The walk starts at the element given and does not go back to the head as FindWorkFlow does,
    // so elements before it are not written.
    for (const KxWorkFlowElement* e = chain; e;
         e = reinterpret_cast<const KxWorkFlowElement*>(e->hdr.pNext)) {
        try {
            if (!work.IsOpen() && OpenTable(connect, work, Filter::None(), ""))
                throw DbError("WorkFlowList not open");
            work.AddNew();
            work.SetLong("WorkFlowID", e->workFlowId);
            // A null name or action is stored as an empty text.
            work.SetText("WorkFlowName", PointedText(e->workFlowName));
            work.SetText("ActionName", PointedText(e->actionName));
            std::string hot;
            // Mends a read outside the queue records: an element whose queue
            // index names no queue gets an empty HotDirectory.
            if (e->queueIndex >= 0 && e->queueIndex < queueCount)
                hot = FieldText(queues, e->queueIndex * kKxQueueRecordSize + 265, 261);
            work.SetText("HotDirectory", hot);
            work.SetLong("ActionType", e->actionType);
        } catch (const DbError& err) {
            work.CancelUpdate();
            Fail("WirteWorkFlowTable ERROR: %s Failed to add data base record", err);
        }
        try {
            work.Update();
        } catch (const DbError& err) {
            work.CancelUpdate();
            Fail("WirteWorkFlowTable ERROR: %s Failed to update data base record", err);
        }
        work.Close();
    }
}

// Empties one set-up table and writes it again in one transaction: a failure
// leaves the rows it had before. Mends lost set-ups: emptied and written row
// by row, a failure half-way would leave the table empty or cut short.
template <typename Write> void RewriteTable(const char* connect, RecordSet& set, Write write) {
    // Fetched before anything is deleted. When the database cannot be opened, GetDatabase has
    // logged the reason, and the table stays as it is.
    OdbcDatabase* db = g_odbc ? g_odbc->GetDatabase(connect) : nullptr;
    if (!db) return;
    try {
        InTransaction(*db, [&] {
            DeleteAllRecordsFromTable(connect, set);
            write();
        });
    } catch (const StepFailure& f) {
        // By the time this runs, InTransaction has rolled back, so the log line is written outside
        // the transaction. The failure goes no further, and the calling export carries on.
        LogFailure(f);
    } catch (const DbError& e) {
        // Takes the failures that carry no text of their own, such as those from beginning or
        // committing the transaction.
        LOG("DeleteAllRecordsFromTable ERROR: %s Failed to Delete data base record", e.what());
    }
    // Closed after success and failure alike, so no later call works with rows read inside this
    // transaction.
    set.Close();
}

// Archives (unless finished) and deletes every live row whose selection the
// set holds; rows named "undefined" stay.
void ArchiveAndDeleteRows(const char* connect, RecordSet& live, bool skipFinished,
                          bool onlyMonitors, const char* failText) {
    // No transaction surrounds the loop: rows handled before a failure stay archived and deleted,
    // and the rest stay live.
    try {
        for (live.MoveFirst(); !live.IsEOF(); live.MoveNext()) {
            if (onlyMonitors && live.GetLong("JobType") != kMonitorJobType) continue;
            // With skipFinished, a row of status 9 or 10 goes straight to the deletion without a
            // history row. Any other status is archived first.
            const int32_t status = live.GetLong("Status");
            // Mends lost data: a live row whose archive failed is kept
            // rather than deleted without its history row.
            if (!(skipFinished && (status == 9 || status == 10)) && ArchiveJob(connect, live))
                continue;
            // Tested again because ArchiveJob also returns 0 for "undefined" rows, which it did
            // not copy; without the test they would be deleted.
            if (!IsUndefinedRow(live)) live.Delete();
        }
    } catch (const DbError& e) {
        LOG(failText, e.what());
    }
}

int32_t DeleteOrArchive(const char* connect, const KxJobRecord* job, bool archive) {
    const char* failText = archive ? "KxOdbcArchiveJob ERROR: %s Failed to Archive data base record"
                                   : "KxOdbcDeleteJob ERROR: %s Failed to Delete data base record";
    // Mends a crash: a null job record is refused with the operation's
    // failure text instead of being read.
    if (!job) {
        LOG(failText, "no job record");
        return kFailed;
    }
    if (!EnsureObject()) {
        LOG("OpenTable ERROR: Database not yet open, class not initialised.");
        return kFailed;
    }
    const int32_t id = job->jobId;
    int32_t rc = 0;
    try {
        // Selects by job id alone; the file name in the record plays no part.
        rc = Select(connect, g_odbc->sets().job, Filter::Eq("JobID", Value::Long(id)), "JobCode");
    } catch (const DbError& e) {
        LOG(failText, e.what());
        rc = kFailed;
    }
    if (rc) {
        // Closed on failure as well, so the next operation starts with a fresh open.
        if (g_odbc) g_odbc->sets().job.Close();
        return rc;
    }
    RecordSet& live = g_odbc->sets().job;
    try {
        live.Requery();
        // When several rows carry the id, only the last one in the sort order is handled.
        live.MoveLast();
        // If no row matches, or it is marked "undefined", nothing happens and the result is still
        // 0: a job already gone is not a failure.
        if (live.HasCurrent() && live.GetLong("JobID") == id && !IsUndefinedRow(live)) {
            if (archive) {
                // Mends lost data: an archive that only deleted, as a delete
                // does, would drop the job's record for good. The row goes to
                // the history before it leaves the live table, in one
                // transaction, so a failed copy keeps the live row.
                InTransaction(g_odbc->sets().database, [&] {
                    // ArchiveJob reports failure by its result, and only an exception makes
                    // InTransaction roll back, so the result is turned into one.
                    if (ArchiveJob(connect, live)) throw DbError("archive failed");
                    live.Delete();
                });
            } else {
                live.Delete();
            }
        }
    } catch (const DbError& e) {
        LOG(failText, e.what());
        rc = kFailed;
    }
    // Drops the selection by id, so the next user of this shared set opens it with its own.
    live.Close();
    return rc;
}

// A database made before the whole file name was kept gets its column
// (filled from [FileName]) and the look-up index; its rows stay as they are.
// A database that may not be altered keeps the plain job tables: the result
// says whether both job tables carry the column, and without it jobs are
// found by [FileName] as the plain tables allow.
bool UpgradeSchema(OdbcDatabase& db) {
    const std::string column = db.QuoteName("FullFileName");
    // Runs each time the database is opened, so every step can be repeated: the column is added
    // only when missing, only null names are filled, and the index is created only if it does not
    // exist. The first failure skips the remaining steps and is logged, not passed on.
    try {
        for (const char* table : {"Ostrel", "Ostrelhistory"}) {
            const std::string t = db.QuoteName(table);
            if (!db.HasColumn(table, "FullFileName"))
                db.Execute("ALTER TABLE " + t + " ADD COLUMN " + column + " TEXT");
            // Mends jobs found twice: rows written while only one job table
            // had the column (the other could not be altered) left it empty,
            // and a look-up by the whole name would miss them once both have
            // it. Only empty whole names are filled, from [FileName].
            db.Execute("UPDATE " + t + " SET " + column + " = " + db.QuoteName("FileName") +
                       " WHERE " + column + " IS NULL");
        }
        db.Execute("CREATE INDEX IF NOT EXISTS " + db.QuoteName("OstrelFullFileName") + " ON " +
                   db.QuoteName("Ostrel") + " (" + column + ")");
    } catch (const DbError& e) {
        LOG("CKxOdbc::GetDatabase ERROR: %s Failed to add the whole file name column", e.what());
    }
    // The tables are asked again and the outcome above is not relied on. A failed index alone
    // therefore still gives true, while a column in just one of the tables gives false.
    try {
        return db.HasColumn("Ostrel", "FullFileName") &&
               db.HasColumn("Ostrelhistory", "FullFileName");
    } catch (const DbError&) {
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------

CKxOdbc::CKxOdbc(AllocFn, ReleaseFn release)
    : sets_(std::make_unique<Sets>()), m_release(release) {}

CKxOdbc::~CKxOdbc() {
    (void)Close();
}

void CKxOdbc::RegisterDebugFn(KxJobdbDebugFnT fn) {
    // Stored before the callbacks are registered, so Forward already finds the new function when
    // the first message arrives.
    g_debugFn = fn;
    if (fn) {
        kxsup::KxDBUseSharedMutex(true);
        kxsup::KxDBRegisterCallbacks(Forward, Forward, Forward, Forward);
    } else {
        kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    }
}

OdbcDatabase* CKxOdbc::GetDatabase(const char* connect) {
    // An open database is returned as it is, and the connect string is then ignored; reaching
    // another database takes KxOdbcClose first.
    if (sets_->database.IsOpen()) return m_pDatabase = &sets_->database;
    m_pDatabase = nullptr;
    if (!connect) {
        LOG("CKxOdbc::GetDatabase ERROR: Failed to open data base");
        return nullptr;
    }
    try {
        sets_->database.Open(connect);
        // Set before the upgrade, whose failure only decides the layout: the database counts as
        // open either way.
        m_pDatabase = &sets_->database;
        const bool whole = UpgradeSchema(sets_->database);
        sets_->wholeNames = whole;
        // Both job sets get their layout here, before OpenTable or ArchiveJob opens them. They
        // must agree, because history rows are copied column by column from the live row.
        sets_->job.UseDef(JobTable(whole));
        sets_->jobhist.UseDef(JobHistTable(whole));
    } catch (const DbError&) {
        LOG("CKxOdbc::GetDatabase ERROR: Failed to open database - CDBException");
    } catch (const std::bad_alloc&) {
        LOG("CKxOdbc::GetDatabase ERROR: Failed to open database - MemoryException");
    }
    return m_pDatabase;
}

int32_t CKxOdbc::Close() {
    return 0;
}

extern "C" {

void KxjobdbDebugFn(KxJobdbDebugFnT fn) {
    CKxOdbc::RegisterDebugFn(fn);
}

int32_t KxOdbcOpen(const char* connect) {
    // An object whose database failed to open is not an open database: try
    // again rather than report success.
    if (g_odbc && g_odbc->sets().database.IsOpen()) return 0;
    if (!EnsureObject()) {
        LOG("OpenTable ERROR: Database not yet open, class not initialised.");
        return kFailed;
    }
    // Opening the live job table opens the database on the way, so success means that both can be
    // used. The set stays open, and a later Select requeries it.
    return OpenTable(connect, g_odbc->sets().job, Filter::None(), "",
                     "KxOdbcOpen ERROR: %s Failed to open pOdbc->m_database");
}

int32_t KxOdbcClose() {
    LOG("KxOdbcClose Closing ODBC Database...");
    // Nothing to close is not an error: the call can be repeated and returns 0.
    if (g_odbc) {
        Sets& s = g_odbc->sets();
        // The record sets are closed before the database they read from. The next export then
        // starts with a new object and opens the database named in its own connect string.
        s.job.Close();
        s.work.Close();
        s.task.Close();
        s.apps.Close();
        s.jobhist.Close();
        s.customer.Close();
        s.tracking.Close();
        s.database.Close();
        delete g_odbc;
        g_odbc = nullptr;
    }
    return 0;
}

// Adds a job, or updates its row when it is already known, first copying the old values to the
// history. An unchanged job causes no write at all. The ids in the record do not identify the job;
// the file name does, or the queue for a row of the monitor type.
int32_t KxOdbcAddJobByName(const char* connect, const KxJobRecord* job, intptr_t, intptr_t,
                           const KxWorkFlowElement* workflows) {
    const char* addText = "KxOdbcAddJobByNameJob ERROR: %s Failed to add data base record";
    const char* updateText = "KxOdbcAddJobByNameJob ERROR: %s Failed to update data base record";
    // Mends a crash: a null job record is refused with the add's failure
    // text instead of being read.
    if (!job) {
        LOG(addText, "no job record");
        return kFailed;
    }
    if (!EnsureObject()) {
        LOG("OpenTable ERROR: Database not yet open, class not initialised.");
        return kFailed;
    }
    RecordSet& live = g_odbc->sets().job;
    const std::string raw = FieldText(job->fileName, 0, sizeof job->fileName);
    // This converted name serves for the prefix and the job code, while the look-up key below may
    // use the whole raw name.
    const std::string name = Value::Text(raw).text;
    bool isNew = false;
    try {
        // Opening the database settles the tables' layout.
        if (!g_odbc->GetDatabase(connect)) return kFailed;
        // Jobs are told apart by their whole names where the tables keep
        // them, never by the cut [FileName]; plain tables have only that.
        const bool wholeNames = g_odbc->sets().wholeNames;
        const char* nameColumn = wholeNames ? "FullFileName" : "FileName";
        const Value key = wholeNames ? Value::WholeText(raw) : Value::Text(raw);
        if (const int32_t rc = Select(connect, live, Filter::Eq(nameColumn, key), "JobCode"))
            return rc;
        // The selection is widened to take in every monitor row, whatever its queue. The loop
        // below then narrows these to the job's own queue: for a job of queue 3, a monitor row of
        // queue 5 is read but passed over.
        Filter either = Filter::Eq(nameColumn, key);
        either.join = Filter::Join::Or;
        either.Add("JobType", Value::Long(kMonitorJobType));
        live.SetFilter(either);
        live.Requery();
        bool found = false;
        for (live.MoveFirst(); !live.IsEOF(); live.MoveNext()) {
            if (live.GetText(nameColumn) == key.text ||
                (live.GetLong("JobType") == kMonitorJobType &&
                 live.GetLong("TaskQueueID") == job->queueId)) {
                // The loop stops with the matching row current, and the edit below works on that
                // row. The first match in JobCode order wins.
                found = true;
                break;
            }
        }
        if (found) {
            // Edit mode starts before the comparison, so each early return below has to cancel it.
            // The columns still hold the old values until WriteJobColumns runs, which is why the
            // history copy is made in between.
            live.Edit();
            bool changed = false;
            try {
                changed = JobInfoChanged(live, *job, workflows);
            } catch (const DbError& e) {
                live.CancelUpdate();
                LOG("JobInfoChanged ERROR: %s Failed to Archive data base record", e.what());
                return kFailed;
            }
            if (!changed) {
                live.CancelUpdate();
                return 0;
            }
            // Mends lost history: the old values are overwritten below, so
            // when their history row cannot be written the row is left as it
            // was and the failure returned.
            if (const int32_t rc = ArchiveJob(connect, live)) {
                live.CancelUpdate();
                return rc;
            }
        } else {
            // No row of this job: the whole table, at its last row, takes
            // the new one.
            isNew = true;
            live.SetFilter(Filter::None());
            live.Requery();
            live.MoveLast();
            live.AddNew();
            live.SetLong("JobID", job->jobId);
            // Gives the new row a customer number even if the customer look-up fails later.
            live.SetLong("CustomerID", 0);
        }
        WriteJobColumns(live, *job, workflows);
        // Only a new row gets its customer, job code and tracking row from the file name; an
        // update leaves them alone.
        if (isNew) {
            bool fallback = false;
            // A failed customer look-up does not stop the job: it is stored with customer 0. The
            // result of the tracking step is dropped for the same reason, so the job row is saved
            // even when its tracking row is not.
            if (SetCutomerIDandJobCodeFromPrefixFileName(connect, live, name, fallback)) {
                live.SetLong("CustomerID", 0);
            } else if (!fallback) {
                (void)VerifyJobCodeandCustomerIDinBookin(connect, live, name);
            }
        }
    } catch (const DbError& e) {
        live.CancelUpdate();
        LOG(addText, e.what());
        return kFailed;
    }
    try {
        // Up to here the row exists only as a pending edit or add; this call stores it and logs
        // its failure with a text of its own.
        live.Update();
    } catch (const DbError& e) {
        live.CancelUpdate();
        LOG(updateText, e.what());
        return kFailed;
    }
    return 0;
}

int32_t KxOdbcDeleteJob(const char* connect, const KxJobRecord* job) {
    return DeleteOrArchive(connect, job, false);
}

int32_t KxOdbcArchiveJob(const char* connect, const KxJobRecord* job) {
    return DeleteOrArchive(connect, job, true);
}

// Works in a fixed order: live jobs are archived and removed, the task and application tables are
// rewritten, then monitor rows still in the live table are taken out. A step that fails is logged
// and the next one runs all the same, so the result is always 0.
int32_t KxOdbcWirteTasksAndAppsSetups(const char* connect, int32_t appCount, const void* queues,
                                      const void* apps) {
    if (!EnsureObject()) {
        LOG("OpenTable ERROR: Database not yet open, class not initialised.");
        return 0;
    }
    Sets& s = g_odbc->sets();
    const char* archiveText = "ArchiveOstrelLiveJobsTable ERROR: %s Failed to add data base record";
    try {
        // Select returns 0 on success, hence the negation. This pass covers all job types and
        // drops finished rows without a history copy.
        if (!Select(connect, s.job, Filter::None(), "JobCode"))
            ArchiveAndDeleteRows(connect, s.job, true, false, archiveText);
    } catch (const DbError& e) {
        LOG(archiveText, e.what());
    }
    // Closed between the passes, so the second one opens the set with its own filter.
    s.job.Close();

    // Both tables are emptied first; missing records then add no rows.
    RewriteTable(connect, s.task, [&] { WirteTaskListTable(connect, s.task, queues); });
    // Mends a read through a null pointer: a missing list of applications,
    // or a negative count, writes no application rows.
    if (appCount < 0 || !apps) appCount = 0;
    RewriteTable(connect, s.apps, [&] { WirteAppsListTable(connect, s.apps, appCount, apps); });

    const char* monitorText = "RemoveMonitorJobEntries ERROR: %s Failed to add data base record";
    try {
        // Here finished rows are archived too, unlike in the first pass.
        if (!Select(connect, s.job, Filter::Eq("JobType", Value::Long(kMonitorJobType)), "JobCode"))
            ArchiveAndDeleteRows(connect, s.job, false, true, monitorText);
    } catch (const DbError& e) {
        LOG(monitorText, e.what());
    }
    s.job.Close();
    return 0;
}

int32_t KxOdbcWirteWorkFlowSetups(const char* connect, intptr_t, const void* queues, intptr_t,
                                  const KxWorkFlowElement* workflows) {
    if (!EnsureObject()) {
        LOG("OpenTable ERROR: Database not yet open, class not initialised.");
        return 0;
    }
    Sets& s = g_odbc->sets();
    // The table is emptied even when no workflows are given, so a null chain leaves it with no
    // rows.
    RewriteTable(connect, s.work, [&] { WirteWorkFlowTable(connect, s.work, queues, workflows); });
    return 0;
}

// Keeps at most `keep` history rows and deletes the rest. Failures are only logged, and the result
// is 0 in every case.
int32_t KxOdbcTruncateHistoryTable(const char* connect, uint32_t keep) {
    LOG("KxOdbcTruncateHistoryTable Truncating history table...");
    if (!EnsureObject()) {
        LOG("OpenTable ERROR: Database not yet open, class not initialised.");
    } else {
        RecordSet& hist = g_odbc->sets().jobhist;
        try {
            if (!Select(connect, hist, Filter::None(), "History")) {
                uint32_t seen = 0;
                // Walks from the last row in "History" order back to the first and deletes once
                // the count passes the limit. With 250 rows and a limit of 100, the last 100 stay
                // and the first 150 go; a limit of 0 deletes them all.
                for (hist.MoveLast(); !hist.IsBOF(); hist.MovePrev())
                    if (++seen > keep) hist.Delete();
            }
        } catch (const DbError& e) {
            LOG("TruncateTable ERROR: %s Failed to Delete data base record", e.what());
        }
        // Closing lets the next ArchiveJob open the history for adding only, without the rows read
        // here.
        hist.Close();
    }
    LOG("KxOdbcTruncateHistoryTable Done.\r\n");
    return 0;
}
}
