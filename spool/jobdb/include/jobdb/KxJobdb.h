#pragma once
// The job database library (libjobdb.so): keeps an ODBC database in step with
// the spool system. Live jobs are rows of Ostrel, finished or replaced rows
// move to Ostrelhistory, and the queue, application and workflow set-ups are
// written to TaskList, AppList and WorkFlowList on request.
//
// Every export takes the ODBC connect string ("ODBC;DSN=name;..." or a driver
// string) first; it is only used to open the database when it is not open
// yet. Results are 0 or 1001 (database failure, logged). One process-wide
// object, no locks: call from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "KxTime.h"
#include "kxlist.h"

#define JOBDB_EXPORT __attribute__((visibility("default")))

// The caller's job record, byte-exact.
struct KxJobRecord {
    char fileName[262];         // 0
    uint16_t jobId;             // 262
    int32_t queueId;            // 264
    int32_t priority;           // 268
    int32_t copiesTarget;       // 272
    int32_t status;             // 276
    char message[264];          // 280
    FILETIME completionTime;    // 544, UTC
    FILETIME arrivalTime;       // 552, UTC
    FILETIME lastWriteTime;     // 560, UTC
    int32_t partStatus;         // 568
    char partMessage[268];      // 572
    int32_t complexity;         // 840
    uint16_t jobSize;           // 844
    uint16_t userMoveFlag;      // 846
    uint16_t reserved848;       // 848
    uint16_t numberOfProcesses; // 850
    int32_t jobType;            // 852
    int32_t pagesTarget;        // 856
    int32_t pagesSplitFlag;     // 860
    int32_t copiesSplitFlag;    // 864
    char displayName[264];      // 868
    int32_t copiesDone;         // 1132
    char jobPath[264];          // 1136
    int32_t pagesDone;          // 1400
    int32_t workFlowId;         // 1404
};
static_assert(offsetof(KxJobRecord, jobId) == 262);
static_assert(offsetof(KxJobRecord, queueId) == 264);
static_assert(offsetof(KxJobRecord, message) == 280);
static_assert(offsetof(KxJobRecord, completionTime) == 544);
static_assert(offsetof(KxJobRecord, arrivalTime) == 552);
static_assert(offsetof(KxJobRecord, lastWriteTime) == 560);
static_assert(offsetof(KxJobRecord, partStatus) == 568);
static_assert(offsetof(KxJobRecord, partMessage) == 572);
static_assert(offsetof(KxJobRecord, complexity) == 840);
static_assert(offsetof(KxJobRecord, jobSize) == 844);
static_assert(offsetof(KxJobRecord, userMoveFlag) == 846);
static_assert(offsetof(KxJobRecord, numberOfProcesses) == 850);
static_assert(offsetof(KxJobRecord, jobType) == 852);
static_assert(offsetof(KxJobRecord, pagesTarget) == 856);
static_assert(offsetof(KxJobRecord, pagesSplitFlag) == 860);
static_assert(offsetof(KxJobRecord, copiesSplitFlag) == 864);
static_assert(offsetof(KxJobRecord, displayName) == 868);
static_assert(offsetof(KxJobRecord, copiesDone) == 1132);
static_assert(offsetof(KxJobRecord, jobPath) == 1136);
static_assert(offsetof(KxJobRecord, pagesDone) == 1400);
static_assert(offsetof(KxJobRecord, workFlowId) == 1404);
static_assert(sizeof(KxJobRecord) == 1408);

// Queue records (an array ended by a record whose name is shorter than two
// characters) and application records (an array with a count) are read by
// offset.
constexpr size_t kKxQueueRecordSize = 40444;
constexpr size_t kKxAppRecordSize = 820;

// One element of the caller's workflow chain: a support-library list element
// (in-process, native pointers, fields in the caller's order).
struct KxWorkFlowElement {
    kxsup::Kx_LISTHDR hdr;
    int32_t workFlowId;
    const char* actionName;
    uint32_t reserved1;
    int32_t actionType;
    const char* workFlowName;
    uint32_t reserved2[4];
    int32_t queueIndex; // index of the queue whose hot folder the workflow watches
};

// Receives every line of the library's debug log as (0, "%s%s", module, text).
using KxJobdbDebugFnT = void (*)(uint32_t level, const char* format, ...);

namespace jobdb {
class OdbcDatabase;
struct Sets;
} // namespace jobdb

class JOBDB_EXPORT CKxOdbc {
public:
    using AllocFn = void* (*)(size_t size);
    using ReleaseFn = void (*)(void* block, size_t size);

    CKxOdbc(AllocFn allocate, ReleaseFn release);
    ~CKxOdbc();
    CKxOdbc(const CKxOdbc&) = delete;
    CKxOdbc& operator=(const CKxOdbc&) = delete;

    static void RegisterDebugFn(KxJobdbDebugFnT fn);
    // The open database, opening it with the connect string (never a
    // dialog) when it is not open yet; null on failure (logged).
    jobdb::OdbcDatabase* GetDatabase(const char* connect);
    int32_t Close();

    // The database and the record sets, in the library's order.
    jobdb::Sets& sets() { return *sets_; }

private:
    std::unique_ptr<jobdb::Sets> sets_;
    jobdb::OdbcDatabase* m_pDatabase = nullptr;
    ReleaseFn m_release;
};

extern "C" {
JOBDB_EXPORT void KxjobdbDebugFn(KxJobdbDebugFnT fn);
JOBDB_EXPORT int32_t KxOdbcOpen(const char* connect);
JOBDB_EXPORT int32_t KxOdbcClose();
JOBDB_EXPORT int32_t KxOdbcAddJobByName(const char* connect, const KxJobRecord* job,
                                        intptr_t ignored1, intptr_t ignored2,
                                        const KxWorkFlowElement* workflows);
JOBDB_EXPORT int32_t KxOdbcDeleteJob(const char* connect, const KxJobRecord* job);
JOBDB_EXPORT int32_t KxOdbcArchiveJob(const char* connect, const KxJobRecord* job);
JOBDB_EXPORT int32_t KxOdbcWirteTasksAndAppsSetups(const char* connect, int32_t appCount,
                                                   const void* queues, const void* apps);
JOBDB_EXPORT int32_t KxOdbcWirteWorkFlowSetups(const char* connect, intptr_t ignored1,
                                               const void* queues, intptr_t ignored2,
                                               const KxWorkFlowElement* workflows);
JOBDB_EXPORT int32_t KxOdbcTruncateHistoryTable(const char* connect, uint32_t keep);
}
