// 10,000 new jobs added one by one through KxOdbcAddJobByName into an empty
// job database, on SQLite and on PostgreSQL. Each add is timed on its own;
// the counters give the mean per add over all, over the first and over the
// last thousand, so that a cost that grows with the table shows as a ratio
// above 1; the mean of every thousand is given too.
//
//   jobdb_add_bench                      SQLite in a temporary folder
//   JOBDB_PG_PORT=N jobdb_add_bench      also PostgreSQL on 127.0.0.1:N
//                                        (database "jobdb", user postgres)
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jobdb/KxJobdb.h"

namespace {

constexpr int kJobs = 10000;
constexpr int kWindow = 1000;
const char* const kTables[] = {"Ostrel",    "Ostrelhistory",      "TaskList",
                               "AppList",   "WorkFlowList",       "VersionFlowList",
                               "Customers", "JobTrackingTemplate"};

// Runs plain statements on a connection of its own: drops the tables and
// loads the schema script.
bool ResetDatabase(const std::string& driverString, const std::string& leg, std::string& why) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string text = driverString;
    bool ok = SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                             SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT));
    const auto exec = [&](const std::string& sql) {
        SQLHSTMT st;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
        const SQLRETURN rc =
            SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            why = "failed: " + sql;
            ok = false;
        }
    };
    if (!ok) why = "cannot connect: " + driverString;
    for (const char* t : kTables)
        if (ok) exec(std::string("DROP TABLE IF EXISTS \"") + t + "\"");
    std::ifstream in(std::string(JOBDB_SCHEMA_DIR) + "/" + leg + ".sql");
    std::string statement, line;
    while (ok && std::getline(in, line)) {
        if (line.rfind("--", 0) == 0) continue;
        statement += line + "\n";
        if (!line.empty() && line.back() == ';') {
            exec(statement);
            statement.clear();
        }
    }
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return ok;
}

KxJobRecord MakeJob(int i) {
    KxJobRecord j{};
    std::snprintf(j.fileName, sizeof j.fileName, "ABCD_%d_plate%05d.tif", i, i);
    j.jobId = static_cast<uint16_t>(i);
    j.queueId = i % 8;
    j.priority = 4;
    j.copiesTarget = 1;
    j.status = 0;
    j.jobType = 1;
    j.pagesTarget = 1;
    std::snprintf(j.message, sizeof j.message, "waiting");
    std::snprintf(j.displayName, sizeof j.displayName, "plate %d", i);
    std::snprintf(j.jobPath, sizeof j.jobPath, "/spool/jobs/%d", i);
    return j;
}

std::string TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jobdb-bench.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// One folder of ODBC settings for the whole run: the driver manager keeps
// the first settings it reads until the process ends.
struct Settings {
    std::string dir, sqliteDriver, pgDriver;
    Settings() {
        dir = TempFolder();
        const std::string db = dir + "/jobs.db";
        sqliteDriver = "Driver=BenchSQLite;Database=" + db + ";";
        std::ofstream(dir + "/odbcinst.ini") << "[BenchSQLite]\nDriver=" JOBDB_SQLITE_DRIVER
                                                "\n[BenchPostgreSQL]\nDriver=" JOBDB_PG_DRIVER "\n";
        std::ofstream ini(dir + "/odbc.ini");
        ini << "[jobdb_sqlite]\nDriver=BenchSQLite\nDatabase=" << db << "\n";
        if (const char* port = std::getenv("JOBDB_PG_PORT"); port && *port) {
            pgDriver = std::string("Driver=BenchPostgreSQL;Server=127.0.0.1;Port=") + port +
                       ";Database=jobdb;Uid=postgres;";
            ini << "[jobdb_postgresql]\nDriver=BenchPostgreSQL\nServername=127.0.0.1\nPort=" << port
                << "\nDatabase=jobdb\nUsername=postgres\n";
        }
        ::setenv("ODBCSYSINI", dir.c_str(), 1);
        ::setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    }
    ~Settings() { std::filesystem::remove_all(dir); }
};

Settings& TheSettings() {
    static Settings settings;
    return settings;
}

void AddJobs(benchmark::State& state, const std::string& leg) {
    const Settings& settings = TheSettings();
    const std::string driverString = leg == "sqlite" ? settings.sqliteDriver : settings.pgDriver;
    if (driverString.empty()) {
        state.SkipWithError("JOBDB_PG_PORT is not set (spool/jobdb/tests/pg-cluster start)");
        return;
    }
    const std::string connect = "ODBC;DSN=jobdb_" + leg + ";";

    std::vector<double> ms(kJobs);
    for (auto _ : state) {
        std::string why;
        if (!ResetDatabase(driverString, leg, why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        KxOdbcClose();
        if (KxOdbcOpen(connect.c_str()) != 0) {
            state.SkipWithError("KxOdbcOpen failed");
            break;
        }
        double total = 0;
        for (int i = 0; i < kJobs; ++i) {
            const KxJobRecord job = MakeJob(i);
            const auto start = std::chrono::steady_clock::now();
            const int32_t rc = KxOdbcAddJobByName(connect.c_str(), &job, 0, 0, nullptr);
            const auto end = std::chrono::steady_clock::now();
            if (rc != 0) {
                state.SkipWithError("KxOdbcAddJobByName failed");
                break;
            }
            ms[i] = std::chrono::duration<double, std::milli>(end - start).count();
            total += ms[i];
        }
        state.SetIterationTime(total / 1000.0);
        KxOdbcClose();
    }
    double first = 0, last = 0, all = 0;
    for (int i = 0; i < kJobs; ++i) {
        all += ms[i];
        if (i < kWindow) first += ms[i];
        if (i >= kJobs - kWindow) last += ms[i];
    }
    // Each thousand on its own: a flat cost shows as a flat row of figures.
    for (int w = 0; w < kJobs / kWindow; ++w) {
        double sum = 0;
        for (int i = w * kWindow; i < (w + 1) * kWindow; ++i)
            sum += ms[i];
        state.counters["ms_per_add_" + std::to_string(w + 1) + "k"] = sum / kWindow;
    }
    state.counters["ms_per_add"] = all / kJobs;
    state.counters["first_1000_ms_per_add"] = first / kWindow;
    state.counters["last_1000_ms_per_add"] = last / kWindow;
    state.counters["last_to_first"] = first > 0 ? last / first : 0;
    state.counters["adds"] = kJobs;
}

} // namespace

BENCHMARK_CAPTURE(AddJobs, sqlite, std::string("sqlite"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AddJobs, postgresql, std::string("postgresql"))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
