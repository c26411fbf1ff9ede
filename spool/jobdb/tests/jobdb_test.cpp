// The job database library against a real database: SQLite through the
// sqliteodbc driver, or PostgreSQL through psqlodbc (JOBDB_LEG). Each test
// starts from the schema script on an empty database; the test's own
// odbcinst.ini and odbc.ini live in its temporary folder. The checks read the
// tables with plain ODBC calls of their own.
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jobdb/KxJobdb.h"

namespace fs = std::filesystem;

// The ODBC drivers keep what their installer library read until the process
// ends (the build's leak suppressions name them). Slow unwinding is needed to
// see the driver's frame behind the library it loads and unloads itself;
// eight frames reach it and keep the run quick.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=8";
}

namespace {

// Picks the schema script to load (`kLeg` + ".sql") and the branch in SetUp. "sqlite" is the one
// value compared; another value takes the PostgreSQL path.
const std::string kLeg = JOBDB_LEG;
// SetUp drops these before loading the schema. On PostgreSQL the same database serves one test
// after another, so a table left out here would carry its rows into the next test.
const char* const kTables[] = {"Ostrel",    "Ostrelhistory",      "TaskList",
                               "AppList",   "WorkFlowList",       "VersionFlowList",
                               "Customers", "JobTrackingTemplate"};

using Rows = std::vector<std::vector<std::string>>;

// A plain ODBC connection of the test, apart from the library's.
class Sql {
public:
    // Connects at once but reports through `ok()` and `error()`, because a fatal gtest assertion
    // cannot be used in a constructor. The caller has to check `ok()` before running statements.
    explicit Sql(const std::string& connect) {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        // ODBC wants the version set on the environment before a connection handle is allocated
        // from it; in the other order the next call fails with a sequence error.
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        // SQLDriverConnect takes a non-const character pointer, so it gets a writable copy of the
        // string.
        std::string text = connect;
        const SQLRETURN rc =
            SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        ok_ = SQL_SUCCEEDED(rc);
        if (!ok_) error_ = Diag(SQL_HANDLE_DBC, dbc_);
    }
    // The order matters to ODBC: a connection handle cannot be freed while connected, nor the
    // environment while it still has a connection handle.
    ~Sql() {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Runs one statement and drops its result. The assertion is fatal for this helper alone: it
    // returns from Exec, and the calling test goes on with a recorded failure.
    void Exec(const std::string& sql) {
        SQLHSTMT st;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
        const SQLRETURN rc =
            SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        // ODBC 3 drivers answer SQL_NO_DATA when an UPDATE or DELETE matches no row, so clearing
        // an already empty table is no failure. The diagnostic text is copied before the statement
        // handle that holds it is freed.
        const std::string why =
            SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA ? "" : Diag(SQL_HANDLE_STMT, st);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        ASSERT_EQ(why, "") << sql;
    }

    // Every value as text; NULL as "<null>".
    Rows Query(const std::string& sql) {
        Rows rows;
        SQLHSTMT st;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
        SQLRETURN rc =
            SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        // A non-fatal check, because the fatal ones need a void function. After a failure the
        // fetch loop is skipped and the caller gets an empty result, which then usually fails its
        // own comparison too.
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << sql << ": " << Diag(SQL_HANDLE_STMT, st);
        SQLSMALLINT columns = 0;
        SQLNumResultCols(st, &columns);
        while (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(st))) {
            std::vector<std::string> row;
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                // Holds 1023 bytes and the terminator; SQLGetData cuts longer text to fit. The
                // long file names in these tests have 261 characters. A test that reads longer
                // values needs a bigger buffer.
                char buffer[1024] = {};
                SQLLEN ind = 0;
                SQLGetData(st, c, SQL_C_CHAR, buffer, sizeof buffer, &ind);
                // Keeps NULL apart from an empty string. The tests depend on the difference: a
                // missing job code is expected as "<null>", an unset low-resolution folder as "".
                row.push_back(ind == SQL_NULL_DATA ? "<null>" : buffer);
            }
            rows.push_back(row);
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return rows;
    }

    std::string One(const std::string& sql) {
        const Rows r = Query(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }

private:
    // Returns the first diagnostic record of the handle. The fallback text must not be empty: Exec
    // takes an empty reason as success, so a failure without a diagnostic would pass unnoticed.
    static std::string Diag(SQLSMALLINT type, SQLHANDLE h) {
        SQLCHAR state[6], msg[1024];
        SQLINTEGER native;
        SQLSMALLINT len;
        if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len)))
            return reinterpret_cast<char*>(msg);
        return "failed";
    }
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool ok_ = false;
    std::string error_;
};

// Global because the library's log callback is a plain function with no context argument. It
// collects the second string of each log call, and SetUp empties it for the next test.
std::vector<std::string> g_log;
// Goes false at the first log call of an unexpected form and stays so until the next SetUp.
// TearDown turns it into a test failure.
bool g_logShapeOk = true;

// Stands in for the host program's log function. The library is expected to log at level 0 with
// the format "%s%s" and two strings, which is why two `const char*` are read from the argument
// list.
void CaptureLog(uint32_t level, const char* format, ...) {
    if (level != 0 || std::strcmp(format, "%s%s") != 0) g_logShapeOk = false;
    va_list args;
    va_start(args, format);
    const char* first = va_arg(args, const char*);
    const char* second = va_arg(args, const char*);
    va_end(args);
    // The first string is not kept, but it must be present. A null second string is recorded as an
    // empty line instead.
    if (!first) g_logShapeOk = false;
    g_log.push_back(second ? second : "");
}

// Finds `part` anywhere inside a line, so a test can check the fixed beginning of a message
// without knowing the driver's own error text behind it.
bool Logged(const std::string& part) {
    for (const std::string& l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// A FILETIME counts steps of 100 nanoseconds from 1601, so the seconds are shifted by the span
// from 1601 to 1970 and scaled. Example: 1709294400 + 11644473600 = 13353768000 seconds, which
// gives 133537680000000000 steps.
FILETIME FromUnix(int64_t seconds) {
    return KxMakeFileTime(static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL);
}

// Builds a record from its arguments and constants alone, so two calls with the same arguments
// give equal field values. Tests use that to add an unchanged job again, then alter one field to
// make a real change.
KxJobRecord MakeJob(const std::string& name, uint16_t id, int32_t queue) {
    // Zeroes the fields not set below, among them `copiesDone`, `pagesDone` and `workFlowId`.
    // Tests expect "0" for copies done until they set it.
    KxJobRecord j{};
    std::snprintf(j.fileName, sizeof j.fileName, "%s", name.c_str());
    j.jobId = id;
    j.queueId = queue;
    j.priority = 3;
    j.copiesTarget = 2;
    j.status = 1;
    std::snprintf(j.message, sizeof j.message, "queued");
    j.completionTime = FromUnix(1709294400); // 2024-03-01 12:00:00 UTC
    // One hour before the completion time, so that a mix-up of the two date columns shows in the
    // test of the dates.
    j.arrivalTime = FromUnix(1709290800);
    j.lastWriteTime = FromUnix(1709294400);
    std::snprintf(j.partMessage, sizeof j.partMessage, "part");
    j.jobSize = 40000; // above 32767: widened without sign
    j.numberOfProcesses = 1;
    j.jobType = 1;
    j.pagesTarget = 4;
    std::snprintf(j.displayName, sizeof j.displayName, "display %s", name.c_str());
    std::snprintf(j.jobPath, sizeof j.jobPath, "/spool/jobs/%u", id);
    return j;
}

// Builds the caller's queue records as one raw block of `kKxQueueRecordSize` bytes each, addressed
// by record index and byte offset.
struct Queues {
    std::vector<uint8_t> bytes;
    // One zeroed record more than asked for. Its empty name ends the list when the library is told
    // to look past the last real queue, and a test may write to index `count` as well.
    explicit Queues(size_t count) : bytes((count + 1) * kKxQueueRecordSize, 0) {}
    uint8_t* at(size_t i, size_t offset) { return bytes.data() + i * kKxQueueRecordSize + offset; }
    // Copied bytewise because a record offset need not be aligned for the number's type.
    void u16(size_t i, size_t off, uint16_t v) { std::memcpy(at(i, off), &v, 2); }
    void i32(size_t i, size_t off, int32_t v) { std::memcpy(at(i, off), &v, 4); }
    // Copies the terminator too. The length is not checked against the field, so the text must be
    // short enough not to run into the next offset a test uses.
    void text(size_t i, size_t off, const char* v) {
        std::memcpy(at(i, off), v, std::strlen(v) + 1);
    }
};

// Owns a set of work flow elements and links them into the library's chain. The vector gets its
// size in the constructor and does not grow, so the links between the elements stay valid.
struct WorkFlows {
    std::vector<KxWorkFlowElement> elements;
    kxsup::Kx_LISTHDR* list = nullptr;
    explicit WorkFlows(size_t n) : elements(n) {}
    // Fills element `i` and appends it to the chain. Call it once for each index, in ascending
    // order: it resets the header, which would break the links of an element already in the chain.
    void Set(size_t i, int32_t id, const char* name, const char* action, int32_t queue) {
        KxWorkFlowElement& e = elements[i];
        e = KxWorkFlowElement{};
        // The header has to be initialised after the element was reset and before it is linked.
        kxsup::KxInitListHdr(&e.hdr);
        e.workFlowId = id;
        e.workFlowName = name;
        e.actionName = action;
        // Gives each element an action type of its own, 30 for the first and 31 for the second, so
        // that the written rows can be told apart.
        e.actionType = 30 + static_cast<int32_t>(i);
        e.queueIndex = queue;
        EXPECT_EQ(kxsup::KxAddListElement(&list, &e.hdr), 0);
    }
    // Hands the library an element in the middle: lookups start at the head.
    const KxWorkFlowElement* Any() const { return &elements.back(); }
    const KxWorkFlowElement* Head() const { return &elements.front(); }
};

// Holds two separate ways into one database: `connect_` is handed to the library, `sql_` is the
// test's own connection for preparing and checking rows. The library opens its side at its first
// call in the test body, so a test can still replace the tables before that.
class JobDb : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder comes from the test runner. Without it there is no place for the database or
        // the ini files, so the test stops here.
        const char* tmp = std::getenv("TEST_TMPDIR");
        ASSERT_NE(tmp, nullptr);
        dir_ = tmp;
        // The library stores local times. A fixed zone without daylight saving makes the expected
        // texts the same on every machine; `tzset` makes the C library take up the new value.
        setenv("TZ", "EST5", 1); // UTC-5 all year
        tzset();
        if (kLeg == "sqlite") {
            const std::string db = (dir_ / "jobs.db").string();
            // Starting from no file also removes the view and triggers that one test creates,
            // which the DROP TABLE statements below would not do. Removing a file that does not
            // exist is no error.
            fs::remove(db);
            // Names the driver entry of odbcinst.ini directly, whereas `connect_` goes through the
            // data source in odbc.ini. Both must lead to the same database, or the checks would
            // read different tables from those the library writes.
            driver_ = "Driver=JobdbSQLite;Database=" + db + ";";
            WriteIni("[JobdbSQLite]\nDriver=" JOBDB_SQLITE_DRIVER "\n",
                     "[jobdb]\nDriver=JobdbSQLite\nDatabase=" + db + "\n");
        } else {
            const char* port = std::getenv("JOBDB_PG_PORT");
            // Returns before `sql_` and the log function are set. The test body is then not run,
            // but TearDown still is.
            if (!port || !*port) GTEST_SKIP() << "no PostgreSQL cluster (scripts/test starts one)";
            driver_ = std::string("Driver=JobdbPostgreSQL;Server=127.0.0.1;Port=") + port +
                      ";Database=jobdb;Uid=postgres;";
            WriteIni("[JobdbPostgreSQL]\nDriver=" JOBDB_PG_DRIVER "\n",
                     std::string("[jobdb]\nDriver=JobdbPostgreSQL\nServername=127.0.0.1\nPort=") +
                         port + "\nDatabase=jobdb\nUsername=postgres\n");
        }
        connect_ = "ODBC;DSN=jobdb;";
        // Must come after WriteIni, since the driver name in the string is looked up in the file
        // written there.
        sql_ = std::make_unique<Sql>(driver_);
        ASSERT_TRUE(sql_->ok()) << sql_->error();
        // The names are quoted because PostgreSQL folds unquoted ones to lower case, and would
        // then not find "Ostrel".
        for (const char* t : kTables)
            sql_->Exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
        LoadSchema();
        // The log and its flag are globals that outlive a test, so lines of the previous one have
        // to go before the function is registered again.
        g_log.clear();
        g_logShapeOk = true;
        KxjobdbDebugFn(CaptureLog);
    }

    // Closes first and looks at the log flag last, so that the message logged by the close is
    // checked as well.
    void TearDown() override {
        // Expected to give 0 also when the library has nothing open, as after a skipped SetUp.
        EXPECT_EQ(KxOdbcClose(), 0);
        // Unregistered after the close, whose message still has to reach CaptureLog.
        KxjobdbDebugFn(nullptr);
        EXPECT_TRUE(g_logShapeOk);
    }

    // Writes the driver and data source files and points the ODBC driver manager at them, so the
    // machine's own settings are not used. Both streams are temporaries that close at the end of
    // their statement, so the files are complete before a connection reads them.
    void WriteIni(const std::string& inst, const std::string& odbc) {
        std::ofstream(dir_ / "odbcinst.ini") << inst;
        std::ofstream(dir_ / "odbc.ini") << odbc;
        // ODBCSYSINI names the folder that holds odbcinst.ini, while ODBCINI names the odbc.ini
        // file itself.
        setenv("ODBCSYSINI", dir_.c_str(), 1);
        setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
    }

    // `older`: the tables as they were before the whole file name was kept;
    // `bare` too, and without the key columns: only the named columns.
    void LoadSchema(bool older = false, bool bare = false) {
        // Reads the script from its folder by the name of the leg and runs it through the test's
        // own connection, one statement at a time.
        std::ifstream in(std::string(JOBDB_SCHEMA_DIR) + "/" + kLeg + ".sql");
        ASSERT_TRUE(in);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        if (older) {
            // Cuts the column together with the comma that ends the line before it. Dropping just
            // the column's line would leave that comma in front of the closing bracket. The search
            // starts over after each cut until no such column is left.
            for (size_t at; (at = text.find(",\n  \"FullFileName\" TEXT")) != std::string::npos;)
                text.erase(at, std::strlen(",\n  \"FullFileName\" TEXT"));
        }
        std::istringstream lines(text);
        std::string statement, line;
        while (std::getline(lines, line)) {
            // Comment lines are left out before the search for the end of a statement, so that a
            // semicolon at the end of a comment does not cut a statement in two.
            if (line.rfind("--", 0) == 0) continue;
            // After the columns were cut above, this drops whatever other lines of the script
            // still name the column.
            if (older && line.find("FullFileName") != std::string::npos) continue;
            // Drops the whole line of a key column, its comma included. This works as long as such
            // a column stands on a line of its own and is not the last one in its table.
            if (bare && (line.find("\"OstrelID\"") != std::string::npos ||
                         line.find("\"RecordID\"") != std::string::npos))
                continue;
            statement += line + "\n";
            // A statement ends at a line whose last character is a semicolon. One inside a line
            // does not split it, and text after the last such line is not run.
            if (!line.empty() && line.back() == ';') {
                sql_->Exec(statement);
                statement.clear();
            }
        }
    }

    // Adds a job the way most tests need it: through `connect_`, with both number arguments 0 and,
    // unless given, no work flow chain. No open call is needed before it.
    int32_t Add(const KxJobRecord& j, const KxWorkFlowElement* wf = nullptr) {
        return KxOdbcAddJobByName(connect_.c_str(), &j, 0, 0, wf);
    }
    // Gives the count as text, so it is compared with "0" or "1", not with a number. `where` goes
    // into the statement as it stands.
    std::string Count(const char* table, const std::string& where = "") {
        return sql_->One(std::string("SELECT COUNT(*) FROM \"") + table + "\"" +
                         (where.empty() ? "" : " WHERE " + where));
    }
    // Selects the whole row, key column included, so that comparing two results shows a change in
    // any column. The name is pasted into the statement and must not contain a quote.
    Rows LiveRow(const std::string& name) {
        return sql_->Query("SELECT * FROM \"Ostrel\" WHERE \"FileName\" = '" + name + "'");
    }

    fs::path dir_;
    std::string driver_, connect_;
    // A pointer because the connection can be made only in SetUp, after the ini files exist. It is
    // released with the fixture, after TearDown has closed the library's connection.
    std::unique_ptr<Sql> sql_;
};

// Adds one job three times. The second add finds an equal row and leaves both tables alone; the
// third differs in `copiesDone`, so the old row goes to history before the live one is updated.
TEST_F(JobDb, AddingAnUnchangedJobWritesNothingAndAChangeIsArchivedFirst) {
    const KxJobRecord job = MakeJob("plate_1_a.tif", 11, 2);
    ASSERT_EQ(Add(job), 0);
    const Rows first = LiveRow("plate_1_a.tif");
    ASSERT_EQ(first.size(), 1u);

    EXPECT_EQ(Add(job), 0);
    EXPECT_EQ(Count("Ostrelhistory"), "0");
    EXPECT_EQ(LiveRow("plate_1_a.tif"), first);

    KxJobRecord changed = job;
    changed.copiesDone = 1;
    EXPECT_EQ(Add(changed), 0);
    EXPECT_EQ(Count("Ostrel"), "1");
    // The history row must hold the values from before the change: CopiesDone 0 here, while the
    // live row below has 1. The size 40000 also shows that it did not turn negative on its way.
    EXPECT_EQ(sql_->Query("SELECT \"CopiesDone\", \"JobSize\", \"JobPath\" FROM \"Ostrelhistory\""),
              (Rows{{"0", "40000", "/spool/jobs/11"}}));
    EXPECT_EQ(sql_->One("SELECT \"CopiesDone\" FROM \"Ostrel\""), "1");
}

// Two monitor rows (JobType 2) wait in queues 3 and 4. Job 12 for queue 3 replaces row 900, which
// is copied to history, and row 901 of the other queue must stay as it was.
TEST_F(JobDb, AMonitorRowOfTheQueueIsArchivedAndTakenOverByTheFirstJob) {
    sql_->Exec("INSERT INTO \"Ostrel\" (\"JobID\", \"FileName\", \"JobPath\", \"JobType\", "
               "\"TaskQueueID\") VALUES (900, 'monitor', '/q3', 2, 3)");
    sql_->Exec("INSERT INTO \"Ostrel\" (\"JobID\", \"FileName\", \"JobPath\", \"JobType\", "
               "\"TaskQueueID\") VALUES (901, 'monitor4', '/q4', 2, 4)");
    ASSERT_EQ(Add(MakeJob("first.tif", 12, 3)), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"JobType\", \"TaskQueueID\" FROM \"Ostrel\" "
                          "ORDER BY \"JobID\""),
              (Rows{{"12", "1", "3"}, {"901", "2", "4"}}));
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FileName\", \"JobType\" FROM \"Ostrelhistory\""),
              (Rows{{"900", "monitor", "2"}}));
}

TEST_F(JobDb, NewJobsTakeCustomerJobCodeAndTrackingRowFromTheirNames) {
    sql_->Exec("INSERT INTO \"Customers\" (\"CustomerID\", \"PrefixCode\") VALUES "
               "(7, 'BCDE'), (8, 'AB_1'), (99, 'UDEF')");
    // "ABCDE_123_final.pdf" matches prefix BCDE, the first part without its first letter, and
    // yields code 123 and the rest "final.pdf". "AB_1" equals a prefix as a whole and has no code.
    // The last two match no prefix and get the UDEF customer 99; "abc" is no number and becomes 0.
    // Just the first case expects a tracking row.
    struct Case {
        const char* name;
        const char* customer;
        const char* jobCode;
        Rows tracking;
    } cases[] = {
        {"ABCDE_123_final.pdf", "7", "123", {{"7", "123", "10", "final.pdf", "Auto Tracking"}}},
        {"AB_1", "8", "<null>", {}},
        {"QRST_45_x.pdf", "99", "45", {}},
        {"WXYZ_abc_x.pdf", "99", "0", {}},
    };
    uint16_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets each case see only the tracking row it made itself, or none.
        sql_->Exec("DELETE FROM \"JobTrackingTemplate\"");
        ASSERT_EQ(Add(MakeJob(c.name, id++, 1)), 0);
        EXPECT_EQ(sql_->Query(std::string("SELECT \"CustomerID\", \"JobCode\" FROM \"Ostrel\" "
                                          "WHERE \"FileName\" = '") +
                              c.name + "'"),
                  (Rows{{c.customer, c.jobCode}}));
        EXPECT_EQ(sql_->Query("SELECT \"CustomerID\", \"JobCode\", \"ActivityID\", "
                              "\"Job Suffix Name\", \"Booking Signature\" FROM "
                              "\"JobTrackingTemplate\""),
                  c.tracking);
    }
}

TEST_F(JobDb, QuotesInFileNamesAreDataNotStatementText) {
    ASSERT_EQ(Add(MakeJob("other.pdf", 30, 1)), 0);
    // The second name, pasted into a WHERE clause, would turn it into a condition that holds for
    // every row. The tests below therefore count on the name being matched as one value.
    const char* names[] = {"O'Brien_12_x.pdf", "x' OR '1'='1"};
    uint16_t id = 31;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const KxJobRecord job = MakeJob(name, id++, 1);
        ASSERT_EQ(Add(job), 0);
        EXPECT_EQ(Add(job), 0); // found by its name: nothing changes
        EXPECT_EQ(Count("Ostrelhistory"), "0");
        EXPECT_EQ(sql_->One("SELECT \"FileName\" FROM \"Ostrel\" WHERE \"JobID\" = " +
                            std::to_string(job.jobId)),
                  name);
    }
    EXPECT_EQ(Count("Ostrel"), "3");
    // Uses id 32 because the loop gave 31 to the first name and 32 to this one. The delete must
    // take out that single row and leave the other two.
    const KxJobRecord crafted = MakeJob(names[1], 32, 1);
    EXPECT_EQ(KxOdbcDeleteJob(connect_.c_str(), &crafted), 0);
    EXPECT_EQ(sql_->Query("SELECT \"FileName\" FROM \"Ostrel\" ORDER BY \"JobID\""),
              (Rows{{"other.pdf"}, {"O'Brien_12_x.pdf"}}));
}

// Covers the ways a row leaves the live table: archiving copies it to history, deleting does not,
// and a set-up rewrite clears the table. Rows whose file name or path is "undefined" survive all
// three.
TEST_F(JobDb, ArchiveMovesTheRowToHistoryAndUndefinedRowsStay) {
    ASSERT_EQ(Add(MakeJob("done.tif", 40, 1)), 0);
    KxJobRecord job = MakeJob("done.tif", 40, 1);
    EXPECT_EQ(KxOdbcArchiveJob(connect_.c_str(), &job), 0);
    EXPECT_EQ(Count("Ostrel"), "0");
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FileName\" FROM \"Ostrelhistory\""),
              (Rows{{"40", "done.tif"}}));

    ASSERT_EQ(Add(MakeJob("gone.tif", 41, 1)), 0);
    EXPECT_EQ(KxOdbcDeleteJob(connect_.c_str(), &(job = MakeJob("gone.tif", 41, 1))), 0);
    EXPECT_EQ(Count("Ostrel"), "0");
    // Still the one row from the archive above: a delete leaves no trace in history.
    EXPECT_EQ(Count("Ostrelhistory"), "1");

    // Row 50 has the marker in its file name and row 51 in its path; either is enough to keep the
    // row.
    sql_->Exec("INSERT INTO \"Ostrel\" (\"JobID\", \"FileName\", \"JobPath\", \"JobType\", "
               "\"Status\") VALUES (50, 'undefined', '/a', 1, 1), (51, 'b', 'undefined', 2, 1)");
    for (uint16_t id : {50, 51}) {
        job = MakeJob("x", id, 1);
        EXPECT_EQ(KxOdbcDeleteJob(connect_.c_str(), &job), 0);
        EXPECT_EQ(KxOdbcArchiveJob(connect_.c_str(), &job), 0);
    }
    ASSERT_EQ(Add(MakeJob("live.tif", 52, 1)), 0);
    KxJobRecord finished = MakeJob("finished.tif", 53, 1);
    // Status 9 makes the difference in the rewrite below: job 52 with status 1 is copied to
    // history, while this one is removed without a copy.
    finished.status = 9;
    ASSERT_EQ(Add(finished), 0);
    Queues q(1);
    q.text(0, 4, "Queue");
    // The number is the index of the last queue, not a count, so 0 stands for one queue. Besides
    // writing the set-ups, this call clears the live jobs.
    EXPECT_EQ(KxOdbcWirteTasksAndAppsSetups(connect_.c_str(), 0, q.bytes.data(), nullptr), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\" FROM \"Ostrel\" ORDER BY \"JobID\""),
              (Rows{{"50"}, {"51"}}));
    // The live job was archived; the finished one (status 9) was not.
    EXPECT_EQ(sql_->Query("SELECT \"JobID\" FROM \"Ostrelhistory\" ORDER BY \"History\""),
              (Rows{{"40"}, {"52"}}));
}

TEST_F(JobDb, SetUpsAreWrittenFromTheCallersRecords) {
    Queues q(2);
    q.text(0, 4, "Queue A");
    q.text(0, 265, "/hot/a");
    // Expected in the table as -1, while the 7 of the second queue is written unchanged.
    q.i32(0, 792, 101);
    // The largest 16-bit value must come back as 65535 and not as -1; the -3 on the next line must
    // keep its sign.
    q.u16(0, 1078, 0xFFFF);
    q.i32(0, 13108, -3);
    q.text(1, 4, "Queue B");
    q.text(1, 265, "/hot/b");
    q.i32(1, 792, 7);
    q.text(1, 12816, "/lowres/b");
    q.text(2, 4, "Q"); // shorter than two characters: the end
    // Two application records in a row. The copies below include the terminator, for example 9
    // bytes for the eight characters of "idle.exe".
    std::vector<uint8_t> apps(2 * kKxAppRecordSize, 0);
    std::memcpy(apps.data(), "idle.exe", 9);
    std::memcpy(apps.data() + kKxAppRecordSize, "rip.exe", 8);
    std::memcpy(apps.data() + kKxAppRecordSize + 262, "/apps/rip", 10);
    apps[kKxAppRecordSize + 785] = 'Y';
    // The record with three tasks is expected with AppListID 1, its index in the block. The first
    // record, which has no tasks, is expected with -1.
    const uint16_t tasks = 3, firstTask = 42;
    std::memcpy(apps.data() + kKxAppRecordSize + 788, &tasks, 2);
    std::memcpy(apps.data() + kKxAppRecordSize + 790, &firstTask, 2);

    EXPECT_EQ(KxOdbcWirteTasksAndAppsSetups(connect_.c_str(), 2, q.bytes.data(), apps.data()), 0);
    EXPECT_EQ(sql_->Query("SELECT \"TaskQueueID\", \"TaskString\", \"HotDirName\", \"AppNumber\", "
                          "\"bBeep\", \"bNoProcess\", \"bWorkFlow\", \"szLowResDir\" FROM "
                          "\"TaskList\" ORDER BY \"TaskQueueID\""),
              (Rows{{"0", "Queue A", "/hot/a", "-1", "65535", "-3", "0", ""},
                    {"1", "Queue B", "/hot/b", "7", "0", "0", "0", "/lowres/b"}}));
    EXPECT_EQ(sql_->Query("SELECT \"AppListID\", \"AppFileName\", \"AppPathName\", \"RunAlone\", "
                          "\"NumTasks\", \"TaskNos\" FROM \"AppList\" ORDER BY \"AppFileName\""),
              (Rows{{"-1", "idle.exe", "", "", "0", "0"},
                    {"1", "rip.exe", "/apps/rip", "Y", "3", "42"}}));

    WorkFlows wf(2);
    // The last argument is a queue index: 1 brings in the folder "/hot/b" of that queue. The 99 of
    // the next element points at no queue, and its folder is expected to be empty.
    wf.Set(0, 5, "Flow five", "Proof", 1);
    wf.Set(1, 6, "Flow six", "Plate", 99); // no such queue
    EXPECT_EQ(KxOdbcWirteWorkFlowSetups(connect_.c_str(), 0, q.bytes.data(), 0, wf.Head()), 0);
    EXPECT_EQ(
        sql_->Query("SELECT \"WorkFlowID\", \"WorkFlowName\", \"ActionName\", "
                    "\"HotDirectory\", \"ActionType\" FROM \"WorkFlowList\" ORDER BY "
                    "\"WorkFlowID\""),
        (Rows{{"5", "Flow five", "Proof", "/hot/b", "30"}, {"6", "Flow six", "Plate", "", "31"}}));

    // A rewrite that fails half-way keeps the rows there were.
    if (kLeg == "sqlite")
        sql_->Exec("CREATE TRIGGER no_bad BEFORE INSERT ON \"TaskList\" WHEN NEW.\"TaskString\" = "
                   "'Bad' BEGIN SELECT RAISE(ABORT, 'bad queue'); END");
    else
        sql_->Exec(
            "ALTER TABLE \"TaskList\" ADD CONSTRAINT no_bad CHECK (\"TaskString\" <> 'Bad')");
    // The second of three queues breaks the rule set up above, after the old rows were deleted and
    // "New one" was inserted. The rewrite has to be undone as a whole, bringing back Queue A and
    // Queue B.
    Queues bad(3);
    bad.text(0, 4, "New one");
    bad.text(1, 4, "Bad");
    bad.text(2, 4, "New three");
    // The result is 0 in spite of the failed table; the failure shows in the log alone.
    EXPECT_EQ(KxOdbcWirteTasksAndAppsSetups(connect_.c_str(), 2, bad.bytes.data(), apps.data()), 0);
    EXPECT_TRUE(Logged("WirteTaskListTable ERROR: "));
    EXPECT_EQ(sql_->Query("SELECT \"TaskString\" FROM \"TaskList\" ORDER BY \"TaskQueueID\""),
              (Rows{{"Queue A"}, {"Queue B"}}));
    EXPECT_EQ(Count("AppList"), "2"); // the next table is still rewritten
}

// The library is given the last element, with id 6, and must still find id 5 at the head of the
// chain.
TEST_F(JobDb, WorkFlowNameComesFromTheChainElementWithTheJobsId) {
    WorkFlows wf(2);
    wf.Set(0, 5, "Flow five", "Proof", 0);
    wf.Set(1, 6, "Flow six", "Plate", 0);
    KxJobRecord named = MakeJob("named.tif", 60, 1);
    named.workFlowId = 5;
    ASSERT_EQ(Add(named, wf.Any()), 0);
    EXPECT_EQ(sql_->One("SELECT \"WorkFlowName\" FROM \"Ostrel\" WHERE \"JobID\" = 60"),
              "Flow five");

    KxJobRecord stray = MakeJob("stray.tif", 61, 1);
    // No element has this id, so a new row gets no name. COALESCE lets the check accept NULL as
    // well as an empty text.
    stray.workFlowId = 77;
    ASSERT_EQ(Add(stray, wf.Any()), 0);
    EXPECT_EQ(
        sql_->One("SELECT COALESCE(\"WorkFlowName\", '') FROM \"Ostrel\" WHERE \"JobID\" = 61"),
        "");
    // Puts in a name behind the library's back, to show that an update with an unknown work flow
    // id leaves an existing name alone.
    sql_->Exec("UPDATE \"Ostrel\" SET \"WorkFlowName\" = 'kept' WHERE \"JobID\" = 61");
    KxOdbcClose(); // the library reads the row again
    // A changed field is needed here: an equal record would write nothing, and the name would
    // survive without being tested.
    stray.pagesDone = 2;
    ASSERT_EQ(Add(stray, wf.Any()), 0);
    EXPECT_EQ(sql_->Query("SELECT \"WorkFlowName\", \"PagesDone\" FROM \"Ostrel\" WHERE "
                          "\"JobID\" = 61"),
              (Rows{{"kept", "2"}}));
}

TEST_F(JobDb, TruncatingHistoryKeepsTheNewestRows) {
    // Five rows are cut down to 0, to 10 and to 2. Zero empties the table, a number above the row
    // count removes nothing, and 2 leaves the last two inserted, 4 and 5.
    struct Case {
        uint32_t keep;
        Rows left;
    } cases[] = {{0, {}}, {10, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}}, {2, {{"4"}, {"5"}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        // Each case starts again from five fresh rows, because the one before has removed some or
        // all of them.
        sql_->Exec("DELETE FROM \"Ostrelhistory\"");
        for (int i = 1; i <= 5; ++i)
            sql_->Exec("INSERT INTO \"Ostrelhistory\" (\"JobID\", \"FileName\") VALUES (" +
                       std::to_string(i) + ", 'f')");
        EXPECT_EQ(KxOdbcTruncateHistoryTable(connect_.c_str(), c.keep), 0);
        EXPECT_EQ(sql_->Query("SELECT \"JobID\" FROM \"Ostrelhistory\" ORDER BY \"History\""),
                  c.left);
    }
    EXPECT_TRUE(Logged("KxOdbcTruncateHistoryTable Done.\r\n"));
}

TEST_F(JobDb, OpenFailuresGive1001AndTheLibraryStaysUsable) {
    // With nothing open, a null connect string is a failed open. Further down the same call gives
    // 0, because the database is open by then.
    EXPECT_EQ(KxOdbcOpen(nullptr), 1001);
    EXPECT_TRUE(Logged("CKxOdbc::GetDatabase ERROR: Failed to open data base"));
    // Without this, the message of the first failure would still be in the log and break the check
    // that the second one does not log it too.
    g_log.clear();
    EXPECT_EQ(KxOdbcOpen("ODBC;DSN=nosuchsource;"), 1001);
    EXPECT_TRUE(Logged("CKxOdbc::GetDatabase ERROR: Failed to open database - CDBException"));
    // One failure, one text.
    EXPECT_FALSE(Logged("Failed to open data base"));
    EXPECT_EQ(KxOdbcOpen(connect_.c_str()), 0);
    EXPECT_EQ(KxOdbcOpen(nullptr), 0); // open already
    EXPECT_EQ(Add(MakeJob("after.tif", 70, 1)), 0);
    EXPECT_EQ(Count("Ostrel"), "1");
    g_log.clear();
    EXPECT_EQ(KxOdbcClose(), 0);
    EXPECT_EQ(g_log, (std::vector<std::string>{"KxOdbcClose Closing ODBC Database..."}));
    // A driver string works as well as a data source name.
    EXPECT_EQ(KxOdbcOpen(driver_.c_str()), 0);
    EXPECT_EQ(Add(MakeJob("driver.tif", 71, 1)), 0);
    EXPECT_EQ(Count("Ostrel"), "2");
}

// Missing job records are refused; missing set-up records leave TaskList
// and AppList emptied, as every rewrite empties them first.
TEST_F(JobDb, MissingCallerRecordsAddNothing) {
    Queues q(1);
    q.text(0, 4, "Queue");
    std::vector<uint8_t> apps(kKxAppRecordSize, 0);
    std::memcpy(apps.data(), "rip.exe", 8);
    // One queue but last index 1: the library comes to the zeroed extra record, whose empty name
    // ends the list, so one row is expected.
    ASSERT_EQ(KxOdbcWirteTasksAndAppsSetups(connect_.c_str(), 1, q.bytes.data(), apps.data()), 0);
    EXPECT_EQ(Count("TaskList"), "1");
    EXPECT_EQ(Count("AppList"), "1");
    // The same code as for a failed open, although the database is open at this point.
    EXPECT_EQ(KxOdbcAddJobByName(connect_.c_str(), nullptr, 0, 0, nullptr), 1001);
    EXPECT_EQ(KxOdbcDeleteJob(connect_.c_str(), nullptr), 1001);
    // Null records with a last index of 3 count as an empty set and not as an error, hence the 0.
    EXPECT_EQ(KxOdbcWirteTasksAndAppsSetups(connect_.c_str(), 3, nullptr, nullptr), 0);
    EXPECT_EQ(Count("TaskList"), "0");
    EXPECT_EQ(Count("AppList"), "0");
    EXPECT_EQ(Count("Ostrel"), "0");
}

TEST_F(JobDb, DatesHoldTheLocalTimeOfTheFileTimes) {
    ASSERT_EQ(Add(MakeJob("dated.tif", 80, 1)), 0);
    const Rows r = sql_->Query("SELECT \"ArrivalDateTime\", \"CompletionDateTime\", "
                               "\"LastWriteDateTime\" FROM \"Ostrel\"");
    ASSERT_EQ(r.size(), 1u);
    // The arrival time 1709290800 is 11:00 UTC, which is 06:00 in the zone set by SetUp. The first
    // 19 characters end with the seconds, so a fraction added by a driver does not matter.
    EXPECT_EQ(r[0][0].substr(0, 19), "2024-03-01 06:00:00");
    EXPECT_EQ(r[0][1].substr(0, 19), "2024-03-01 07:00:00");
    EXPECT_EQ(r[0][2].substr(0, 19), "2024-03-01 07:00:00");
}

// Names longer than the 255 characters of [FileName] that share their first
// 255: each is its own job, found again by its whole name.
TEST_F(JobDb, LongNamesSharingTheirFirst255CharactersStayTwoJobs) {
    // Exactly the 255 characters that [FileName] holds. With the six-character endings both names
    // have 261, and their stored short names are equal.
    const std::string stem(255, 'n');
    const std::string a = stem + "_a.tif", b = stem + "_b.tif";
    ASSERT_EQ(Add(MakeJob(a, 8, 1)), 0);
    ASSERT_EQ(Add(MakeJob(b, 9, 1)), 0);
    EXPECT_EQ(Count("Ostrel"), "2");
    EXPECT_EQ(Count("Ostrelhistory"), "0");
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FullFileName\", \"FileName\" FROM \"Ostrel\" "
                          "ORDER BY \"JobID\""),
              (Rows{{"8", a, stem}, {"9", b, stem}}));

    // Each is updated in its own row; the other is untouched.
    KxJobRecord changed = MakeJob(a, 8, 1);
    changed.copiesDone = 2;
    ASSERT_EQ(Add(changed), 0);
    // Adding the second job again without a change must find its own row. If it were matched to
    // the first one, history would gain a row or the copies done would change.
    ASSERT_EQ(Add(MakeJob(b, 9, 1)), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"CopiesDone\" FROM \"Ostrel\" ORDER BY \"JobID\""),
              (Rows{{"8", "2"}, {"9", "0"}}));
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FullFileName\" FROM \"Ostrelhistory\""),
              (Rows{{"8", a}}));
}

// Bytes of a name that are not UTF-8 are stored escaped, the same on both
// databases; UTF-8 names are stored as they are. The same job added again is
// found by its stored name.
TEST_F(JobDb, NamesThatAreNotUtf8AreStoredEscapedAndFoundAgain) {
    // Compares the stored bytes as hex digits, so that no character conversion in a driver can
    // hide a difference. PostgreSQL's `encode` writes small letters, hence the `upper`.
    const std::string hex = kLeg == "sqlite"
                                ? "hex(\"FileName\"), hex(\"FullFileName\")"
                                : "upper(encode(convert_to(\"FileName\", 'UTF8'), 'hex')), "
                                  "upper(encode(convert_to(\"FullFileName\", 'UTF8'), 'hex'))";
    const auto hexOf = [](const std::string& text) {
        std::string out;
        char two[3];
        // Unsigned, because a plain char of 0xFC may be negative and would then print as FFFFFFFC,
        // cut to "FF" by the buffer.
        for (unsigned char c : text) {
            std::snprintf(two, sizeof two, "%02X", c);
            out += two;
        }
        return out;
    };
    // A byte that is no valid UTF-8 becomes four characters: 0xFC is stored as a backslash, "x",
    // "F" and "C". The pair C3 BC is a valid letter and stays two bytes.
    struct Case {
        const char* name;
        const char* stored;
    } cases[] = {
        {"latin1_\xFC\xE9.tif", "latin1_\\xFC\\xE9.tif"},
        {"M\xC3\xBCller.tif", "M\xC3\xBCller.tif"},
        {"cut_\xE2\x82.tif", "cut_\\xE2\\x82.tif"},   // a sequence cut short
        {"over_\xC0\xAF.tif", "over_\\xC0\\xAF.tif"}, // an overlong form
    };
    uint16_t id = 90;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        sql_->Exec("DELETE FROM \"Ostrel\"");
        ASSERT_EQ(Add(MakeJob(c.name, id, 1)), 0);
        EXPECT_EQ(sql_->Query("SELECT " + hex + " FROM \"Ostrel\""),
                  (Rows{{hexOf(c.stored), hexOf(c.stored)}}));
        // The same raw name and id once more, with one field changed. One row with 3 pages done
        // shows that the escaped name was matched and updated, not added as a second job.
        KxJobRecord again = MakeJob(c.name, id++, 1);
        again.pagesDone = 3;
        ASSERT_EQ(Add(again), 0);
        EXPECT_EQ(Count("Ostrel"), "1");
        EXPECT_EQ(sql_->One("SELECT \"PagesDone\" FROM \"Ostrel\""), "3");
    }
    // Nothing may be logged for these names, neither an error nor a notice.
    EXPECT_EQ(g_log, std::vector<std::string>{});
}

// A database made before the whole name was kept: the library adds the
// column, fills it from [FileName], and goes on with the rows it had.
TEST_F(JobDb, AnOlderDatabaseGetsTheWholeNameColumnAndKeepsItsRows) {
    for (const char* t : kTables)
        sql_->Exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
    // Replaces the tables from SetUp with the older layout. This has to happen before the first
    // Add, when the library connects and finds the column missing.
    LoadSchema(true);
    sql_->Exec("INSERT INTO \"Ostrel\" (\"JobID\", \"FileName\", \"JobPath\", \"JobType\", "
               "\"TaskQueueID\", \"CopiesDone\") VALUES (5, 'old.tif', '/spool/jobs/5', 1, 1, 0)");
    KxJobRecord job = MakeJob("old.tif", 5, 1);
    // The change forces a copy to history, so the check below also covers the new column of the
    // history table.
    job.copiesDone = 1;
    ASSERT_EQ(Add(job), 0);
    ASSERT_EQ(Add(MakeJob("new.tif", 6, 1)), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FullFileName\", \"CopiesDone\" FROM \"Ostrel\" "
                          "ORDER BY \"JobID\""),
              (Rows{{"5", "old.tif", "1"}, {"6", "new.tif", "0"}}));
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FullFileName\" FROM \"Ostrelhistory\""),
              (Rows{{"5", "old.tif"}}));
}

// The live table got the whole name column but the history table could not
// be altered: rows written then have no whole name. Once both have the
// column, those rows are still found by their names, not added a second time.
TEST_F(JobDb, RowsWrittenBeforeBothTablesHadTheWholeNameAreFoundAgain) {
    for (const char* t : kTables)
        sql_->Exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
    LoadSchema(true);
    // Recreates the half-altered state: the live table has the column, history does not. The row
    // inserted next leaves it NULL, so it can be matched by [FileName] alone.
    sql_->Exec("ALTER TABLE \"Ostrel\" ADD COLUMN \"FullFileName\" TEXT");
    sql_->Exec("INSERT INTO \"Ostrel\" (\"JobID\", \"FileName\", \"JobPath\", \"JobType\", "
               "\"TaskQueueID\", \"CopiesDone\") VALUES (5, 'half.tif', '/spool/jobs/5', 1, 1, 0)");
    KxJobRecord job = MakeJob("half.tif", 5, 1);
    job.copiesDone = 1;
    ASSERT_EQ(Add(job), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FullFileName\", \"CopiesDone\" FROM \"Ostrel\""),
              (Rows{{"5", "half.tif", "1"}}));
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FullFileName\" FROM \"Ostrelhistory\""),
              (Rows{{"5", "half.tif"}}));
}

// A database laid out as the plain job tables (no [FullFileName]) whose job
// table may not be altered: on SQLite the live table is a view over its rows
// (a view takes no new column), on PostgreSQL the library connects as a user
// that may change rows but not tables. Jobs are still added, found again by
// [FileName] and removed.
TEST_F(JobDb, ATableThatMayNotBeAlteredStillTakesFindsAndRemovesJobs) {
    for (const char* t : kTables)
        sql_->Exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
    LoadSchema(true);
    if (kLeg == "sqlite") {
        // The rows move to a table of another name, and a view takes over the name the library
        // uses.
        sql_->Exec("ALTER TABLE \"Ostrel\" RENAME TO \"OstrelRows\"");
        std::string names, news, sets;
        for (const auto& column : sql_->Query("PRAGMA table_info(\"OstrelRows\")")) {
            const std::string quoted = "\"" + column[1] + "\"";
            names += (names.empty() ? "" : ", ") + quoted;
            news += (news.empty() ? "NEW." : ", NEW.") + quoted;
            sets += (sets.empty() ? "" : ", ") + quoted + " = NEW." + quoted;
        }
        // SQLite refuses writes to a view unless INSTEAD OF triggers carry them out, so the three
        // below pass inserts, updates and deletes on to the real table.
        sql_->Exec("CREATE VIEW \"Ostrel\" AS SELECT * FROM \"OstrelRows\"");
        sql_->Exec("CREATE TRIGGER \"OstrelAdd\" INSTEAD OF INSERT ON \"Ostrel\" BEGIN "
                   "INSERT INTO \"OstrelRows\" (" +
                   names + ") VALUES (" + news + "); END");
        sql_->Exec("CREATE TRIGGER \"OstrelChange\" INSTEAD OF UPDATE ON \"Ostrel\" BEGIN "
                   "UPDATE \"OstrelRows\" SET " +
                   sets + " WHERE \"OstrelID\" = OLD.\"OstrelID\"; END");
        sql_->Exec("CREATE TRIGGER \"OstrelRemove\" INSTEAD OF DELETE ON \"Ostrel\" BEGIN "
                   "DELETE FROM \"OstrelRows\" WHERE \"OstrelID\" = OLD.\"OstrelID\"; END");
    } else {
        // Roles belong to the whole PostgreSQL cluster and survive dropped tables, so an earlier
        // run may have created this one already.
        sql_->Exec("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = "
                   "'jobdb_clerk') THEN CREATE ROLE jobdb_clerk LOGIN; END IF; END $$");
        // These rights cover the rows. Altering a table takes its owner in PostgreSQL, so adding
        // the column fails for this user.
        sql_->Exec("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO "
                   "jobdb_clerk");
        // Inserting a row with a generated key draws on a sequence, which needs a right of its
        // own.
        sql_->Exec("GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO jobdb_clerk");
        // The library connects as that user (the test's own connection
        // stays the owner's).
        connect_ = std::string("Driver=JobdbPostgreSQL;Server=127.0.0.1;Port=") +
                   std::getenv("JOBDB_PG_PORT") + ";Database=jobdb;Uid=jobdb_clerk;";
    }
    KxJobRecord job = MakeJob("ABCDE_7_plain.tif", 21, 1);
    ASSERT_EQ(Add(job), 0);
    ASSERT_EQ(Add(MakeJob("other.tif", 22, 1)), 0);
    EXPECT_EQ(Add(job), 0); // unchanged: nothing written
    job.copiesDone = 1;
    ASSERT_EQ(Add(job), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"FileName\", \"CopiesDone\" FROM \"Ostrel\" "
                          "ORDER BY \"JobID\""),
              (Rows{{"21", "ABCDE_7_plain.tif", "1"}, {"22", "other.tif", "0"}}));
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"CopiesDone\" FROM \"Ostrelhistory\""),
              (Rows{{"21", "0"}}));
    EXPECT_EQ(KxOdbcDeleteJob(connect_.c_str(), &job), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\" FROM \"Ostrel\""), (Rows{{"22"}}));
    EXPECT_EQ(sql_->One("SELECT COUNT(*) FROM \"Ostrelhistory\""), "1");
    // The failed change must be logged, while the calls above still succeed by going on without
    // the column.
    EXPECT_TRUE(Logged("Failed to add the whole file name column"));
}

// A database laid out with only the named columns: no key column in the
// live-job, set-up and tracking tables. Jobs are still added, found again,
// archived and removed, and the set-ups and tracking rows written, one row
// at a time.
TEST_F(JobDb, ADatabaseWithoutKeyColumnsStillTakesFindsAndRemovesJobs) {
    for (const char* t : kTables)
        sql_->Exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
    LoadSchema(true, true);
    const std::string columns =
        kLeg == "sqlite" ? "SELECT COUNT(*) FROM pragma_table_info('Ostrel')"
                         : "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = "
                           "'Ostrel'";
    // Makes sure the filter in LoadSchema really took out the key and whole-name columns. With one
    // of them left, the test would pass without trying what it is for.
    ASSERT_EQ(sql_->One(columns), "28");
    g_log.clear();
    sql_->Exec("INSERT INTO \"Customers\" (\"CustomerID\", \"PrefixCode\") VALUES (7, 'BCDE')");

    KxJobRecord job = MakeJob("ABCDE_123_final.pdf", 61, 1);
    ASSERT_EQ(Add(job), 0);
    ASSERT_EQ(Add(MakeJob("other.tif", 62, 1)), 0);
    EXPECT_EQ(Add(job), 0); // unchanged: nothing written
    EXPECT_EQ(Count("Ostrelhistory"), "0");
    job.copiesDone = 1;
    ASSERT_EQ(Add(job), 0);
    // "other.tif" gets customer 0 and code 0: unlike in the test of the names, there is no UDEF
    // row here to fall back on.
    EXPECT_EQ(
        sql_->Query("SELECT \"JobID\", \"FileName\", \"CopiesDone\", \"CustomerID\", "
                    "\"JobCode\" FROM \"Ostrel\" ORDER BY \"JobID\""),
        (Rows{{"61", "ABCDE_123_final.pdf", "1", "7", "123"}, {"62", "other.tif", "0", "0", "0"}}));
    EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"CopiesDone\" FROM \"Ostrelhistory\""),
              (Rows{{"61", "0"}}));
    EXPECT_EQ(sql_->Query("SELECT \"CustomerID\", \"JobCode\", \"Booking Signature\" FROM "
                          "\"JobTrackingTemplate\""),
              (Rows{{"7", "123", "Auto Tracking"}}));

    EXPECT_EQ(KxOdbcDeleteJob(connect_.c_str(), &job), 0);
    EXPECT_EQ(sql_->Query("SELECT \"JobID\" FROM \"Ostrel\""), (Rows{{"62"}}));
    const KxJobRecord other = MakeJob("other.tif", 62, 1);
    // Archived, so it joins 61 in the history. The delete of job 61 just before added nothing
    // there; its row stems from the change.
    EXPECT_EQ(KxOdbcArchiveJob(connect_.c_str(), &other), 0);
    EXPECT_EQ(Count("Ostrel"), "0");
    EXPECT_EQ(sql_->Query("SELECT \"JobID\" FROM \"Ostrelhistory\" ORDER BY \"History\""),
              (Rows{{"61"}, {"62"}}));

    // Set-ups: written, then written again over the rows there were.
    ASSERT_EQ(Add(MakeJob("live.tif", 63, 1)), 0);
    // Two queues for the last index 1 passed below. Job 63, added just before, is still live when
    // the first rewrite clears the table, so it ends up as the third history row.
    Queues q(2);
    q.text(0, 4, "Queue A");
    q.text(1, 4, "Queue B");
    q.text(1, 265, "/hot/b");
    std::vector<uint8_t> apps(kKxAppRecordSize, 0);
    std::memcpy(apps.data(), "rip.exe", 8);
    WorkFlows wf(1);
    wf.Set(0, 5, "Flow five", "Proof", 1);
    // The second pass has to empty tables that already hold rows, without a key column to name
    // them by. Rows left behind would show up twice.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(KxOdbcWirteTasksAndAppsSetups(connect_.c_str(), 1, q.bytes.data(), apps.data()),
                  0);
        EXPECT_EQ(KxOdbcWirteWorkFlowSetups(connect_.c_str(), 0, q.bytes.data(), 0, wf.Head()), 0);
        EXPECT_EQ(sql_->Query("SELECT \"TaskString\" FROM \"TaskList\" ORDER BY \"TaskQueueID\""),
                  (Rows{{"Queue A"}, {"Queue B"}}));
        EXPECT_EQ(sql_->Query("SELECT \"AppFileName\" FROM \"AppList\""), (Rows{{"rip.exe"}}));
        EXPECT_EQ(sql_->Query("SELECT \"WorkFlowName\", \"HotDirectory\" FROM \"WorkFlowList\""),
                  (Rows{{"Flow five", "/hot/b"}}));
    }
    EXPECT_EQ(Count("Ostrel"), "0");
    EXPECT_EQ(sql_->Query("SELECT \"JobID\" FROM \"Ostrelhistory\" ORDER BY \"History\""),
              (Rows{{"61"}, {"62"}, {"63"}}));
    // A fallback that works but logs an error on the way is not accepted either.
    for (const std::string& line : g_log)
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// Without key columns, rows that differ only in their dates are still two
// rows: a job takes over one monitor row of its queue, and a delete removes
// one of two rows of one job.
TEST_F(JobDb, WithoutKeyColumnsOneCallTouchesOneRow) {
    for (const char* t : kTables)
        sql_->Exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
    LoadSchema(true, true);
    g_log.clear();
    struct Case {
        const char* what;
        int32_t jobId; // rows of this id differ only in their arrival date
        int32_t jobType;
        bool remove; // delete the job, else add a job to queue 3
        Rows live;
    };
    // In the first case job 12 takes over one of two monitor rows 900, so the other remains. In
    // the second, one of two rows of job 70 is deleted. A statement matching on the shared columns
    // alone would hit both rows.
    const Case cases[] = {
        {"monitor rows of one queue", 900, 2, false, {{"12", "1"}, {"900", "2"}}},
        {"rows of one job", 70, 1, true, {{"70", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql_->Exec("DELETE FROM \"Ostrel\"");
        // The two rows get the same values except for this date, which is all that tells them
        // apart.
        for (const char* date : {"2024-03-01 10:00:00", "2024-03-02 11:00:00"})
            sql_->Exec("INSERT INTO \"Ostrel\" (\"JobID\", \"FileName\", \"JobType\", "
                       "\"TaskQueueID\", \"Status\", \"ArrivalDateTime\") VALUES (" +
                       std::to_string(c.jobId) + ", 'row', " + std::to_string(c.jobType) +
                       ", 3, 1, '" + date + "')");
        if (c.remove) {
            const KxJobRecord job = MakeJob("row", static_cast<uint16_t>(c.jobId), 3);
            EXPECT_EQ(KxOdbcDeleteJob(connect_.c_str(), &job), 0);
        } else {
            EXPECT_EQ(Add(MakeJob("first.tif", 12, 3)), 0);
        }
        EXPECT_EQ(sql_->Query("SELECT \"JobID\", \"JobType\" FROM \"Ostrel\" ORDER BY "
                              "\"JobID\""),
                  c.live);
    }
    for (const std::string& line : g_log)
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

} // namespace
