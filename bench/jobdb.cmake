# Adding new jobs to the job database: 10,000 adds on SQLite (sqliteodbc) and
# on PostgreSQL (psqlodbc; the cluster that spool/jobdb/tests/pg-cluster
# starts, named by JOBDB_PG_PORT), the time of each add recorded, so that the
# first and the last thousand can be compared.
if(TARGET jobdb)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JOBDB_BENCH_ODBC REQUIRED IMPORTED_TARGET odbc)
  find_file(JOBDB_BENCH_SQLITE_DRIVER libsqlite3odbc.so PATHS /usr/lib/x86_64-linux-gnu/odbc
            /usr/lib/odbc PATH_SUFFIXES odbc)
  find_file(JOBDB_BENCH_PG_DRIVER psqlodbca.so PATHS /usr/lib/x86_64-linux-gnu/odbc /usr/lib/odbc
            PATH_SUFFIXES odbc)
  plate_add_benchmark(jobdb_add_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jobdb_add_bench.cpp
                      LIBS jobdb PkgConfig::JOBDB_BENCH_ODBC)
  target_compile_definitions(jobdb_add_bench PRIVATE
    JOBDB_SQLITE_DRIVER="${JOBDB_BENCH_SQLITE_DRIVER}"
    JOBDB_PG_DRIVER="${JOBDB_BENCH_PG_DRIVER}"
    JOBDB_SCHEMA_DIR="${CMAKE_SOURCE_DIR}/spool/jobdb/schema")
endif()
