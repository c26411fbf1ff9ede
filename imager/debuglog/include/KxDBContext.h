#pragma once
// Per-context debug log: up to ten independent log contexts in one process,
// each with its own debug level, module name, folder, file and output hooks.
//
// A line is handed to a context with a level and flags (KxDBContextPrint);
// when the level is not above the context's level the context's hooks get
// it: hook 1 always, hook 2 with flag bit 2, hook 3 with bit 4, hook 4 with
// bit 8. The file hook (KxDBFileHook) writes the line, with time stamp,
// thread details and module name, into a file named after the weekday
// (naming mode 2: "<folder>/<DAY>/<name>.log"), opened and closed for every
// line so that other programs may read and truncate it at any time.
//
// Failures of the logging itself never reach the log: each is kept as an
// error record (at most 100 per context) and given to the context's error
// callback, once with the closing flag 0 at the first failure and once with
// the whole list and the flag 1 when the context is closed.
//
// Context ids: an opened context is 1 << slot (1 .. 512); -1 .. -10 address
// slots 0 .. 9 directly; a negative id given to KxDBContextPrint means every
// opened context.
//
// Threads: any thread may print. One lock guards the table, one per context
// guards its fields and file, so the lines of one context never interleave.
#include <cstdint>

#include "platform/clock.h"

constexpr int kKxDBMaxContexts = 10;
constexpr int kKxDBMaxErrorRecords = 100;
constexpr uint32_t kKxDBRawFlag = 0x80;

using KxDBHookT = void (*)(long id, const char* moduleName, const char* text);

struct KxDBErrorRecordT {
    KxDBErrorRecordT* pNext = nullptr;
    char step[128] = {};
    char sourceFile[64] = {};
    uint32_t caller = 0;
    char errorText[256] = {};
    char logFile[512] = {};
    uint16_t line = 0;
    uint32_t errorCode = 0; // system error with bit 0x20000000
    long context = 0;
    plat::SystemTime time{};
    uint32_t threadId = 0;
    int threadPriority = 0;
    uint32_t level = 0;
};

// (error list, closing flag)
using KxDBErrorCallbackT = void (*)(KxDBErrorRecordT* list, int closing);
// (context id)
using KxDBFirstWriteCallbackT = void (*)(long id);

void KxDBInitialise(uint32_t level, const char* appName, const char* modulePath, KxDBHookT hook1,
                    KxDBHookT hook2, KxDBHookT hook3, KxDBHookT hook4);
void KxDBDeinitialise();
int KxDBIsInitialised();
long KxDBOpenContext();
void KxDBCloseContext(long id);
void KxDBContextPrint(long id, uint32_t level, uint32_t flags, const char* text);

// The library's hooks: the file writer and the message box.
void KxDBFileHook(long id, const char* moduleName, const char* text);
void KxDBMessageBoxHook(long id, const char* moduleName, const char* text);

char* KxDBGetContextModuleName(long id, char* buffer, std::size_t size);
void KxDBGetContextLogPath(long id, char* buffer, std::size_t size);
void KxDBCloseContextFile(long id);
uint64_t KxDBCheckContextLogSize(long id, uint64_t size, int truncate);
void KxDBStartLogCleanup(long id, int days);
void KxDBStartOldLogRemoval(const char* folder, int days);

void KxDBSetContextLevel(long id, uint32_t level);
long KxDBGetContextLevel(long id);
void KxDBRegisterContextCallbacks(long id, KxDBHookT hook1, KxDBHookT hook2, KxDBHookT hook3,
                                  KxDBHookT hook4);
void KxDBSetContextAppName(long id, const char* name);
void KxDBGetContextAppName(long id, char* buffer, std::size_t size);
void KxDBSetContextLogName(long id, const char* path);
void KxDBSetContextFolder(long id, const char* folder);
void KxDBGetContextLogFolderAndName(long id, char* buffer, std::size_t size);
void KxDBSetContextModuleName(long id, const char* name);
void KxDBGetContextModuleNameField(long id, char* buffer, std::size_t size);
void KxDBSetContextNaming(long id, uint16_t mode);
uint16_t KxDBGetContextNaming(long id);
void KxDBSetContextTimeStamp(long id, int flag);
int KxDBGetContextTimeStamp(long id);
void KxDBSetContextNewFileFlag(long id, int flag);
int KxDBGetContextNewFileFlag(long id);
void KxDBSetContextNoModule(long id, int flag);
int KxDBGetContextNoModule(long id);
void KxDBSetContextDateStamp(long id, int flag);
int KxDBGetContextDateStamp(long id);
void KxDBSetContextErrorCallback(long id, KxDBErrorCallbackT callback);
KxDBErrorCallbackT KxDBGetContextErrorCallback(long id);
void KxDBSetContextFirstWriteCallback(long id, KxDBFirstWriteCallbackT callback);
KxDBFirstWriteCallbackT KxDBGetContextFirstWriteCallback(long id);

// "<folder>/" [DAY "/"] name ["_" DAY] [".log"] for naming modes 0, 2, 1.
void KxDBMakeLogPath(const char* folder, const char* name, uint16_t mode, uint16_t weekday,
                     int addExtension, char* out, std::size_t size);

// Test seam: the local time that the library takes for "now" (null: the
// clock's). Lets tests cross midnight and weeks without waiting.
using KxDBClockT = plat::SystemTime (*)();
void KxDBSetClock(KxDBClockT clock);
