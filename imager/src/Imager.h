#pragma once
// The plate imager's process-wide state, job entry and functions.
//
// Threads: the main thread (start-up, the application loop, all output,
// close-down) and the listener (commands from the parent over the message
// queue). The job list is changed under the general lock; the flags below
// are words written by one thread and polled by the other.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "IcfReader.h"
#include "KxErrors.h"
#include "KxImage.h"
#include "KxJobTicket.h"
#include "PersonalityApi.h"
#include "platform/named.h"

struct BufferLogT;

constexpr int kMaxJobEntries = 10;
constexpr int kMaxTransferBlocks = 50;
constexpr int kPathSize = 260;
// The image's data end before its last line ("Error Premature File End").
constexpr int32_t kPrematureImageEnd = 2042;

// The recorded error of a context (the first error of a job).
struct RecordedErrorT {
    int32_t stored = 0;
    int32_t code = 0;
    char string[257] = {};
    char qualifier[257] = {};
    char time[257] = {};
};

// The connection to the personality for one output.
struct ConnectionT {
    int32_t finishDone = 0;
    int32_t errorFlag = 0;
    int32_t recordOpen = 0;
    int32_t abort = 0;
    int32_t connected = 0;
    uint32_t deviceRef = 0;
    int32_t retryLimit = 0; // reported in the set-up report; nothing retries
    RECORD_INFO_ST info{};
    PERSONALITY_ERROR_ST error{};
    int32_t connectState = 0;
    int32_t finishState = 0;
    PLATE_INFO_ST plate{};
    char personality[140] = {};
};

struct JobEntryT {
    JobEntryT* pNext = nullptr;
    uint16_t destId = 0;
    uint16_t senderId = 0;
    char jobName[kPathSize] = {};
    char imagePath[kPathSize] = {};
    // Taken for a job being read in: the entry is not free until cleared.
    bool reserved = false;
    // Set under the list lock once the job is read in and counted queued:
    // from then on the output thread may preload it.
    int32_t queuedJob = 0;
    uint16_t commsOffset = 1;
    RECORD_INFO_ST info{};
    KxImageT image = nullptr;
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
    int32_t imageBeingSent = 0;
    uint32_t deviceRef = 0;
    PERSONALITY_ERROR_ST persError{};
    int32_t errorDumped = 0;
    RecordedErrorT recorded{};
    long logId = 0;
    uint32_t debugLevel = 0;
    ConnectionT connection{};
    int32_t copyInfoReceived = 0;
    int32_t copiesDone = 0;
    int32_t totalCopies = 1;
    int32_t firstCopy = 1;
    int32_t copiesPreloaded = 0;
    int32_t copiesOutput = 0;
    int32_t fileType = 0;
    kxsup::JobTicketEntry* ticket = nullptr;
    char controlPath[kPathSize * 2] = {};
    ControlRecordT control{};
    // The status server's port (the process context's only): the
    // `statusport` setting, 4660 without it.
    uint32_t statusPort = 4660;
    // Block geometry and preload state of the transfer ring.
    uint32_t lastBlockPadding = 0;
    uint32_t paddingMask = 0;
    uint32_t firstBlockIndex = 0;
    uint32_t blocksLoaded = 0;
    uint64_t bytesLoaded = 0;
    uint32_t preloadBlocksInUse = 0;
    uint32_t outputBlocksInUse = 0;
    int32_t preloadAllowed = 0;
    int32_t preloadInfoSet = 0;
    int32_t lastBuffer = 0;
    BufferLogT* bufferLog = nullptr; // owned; made per job output (BufferLog.h)
};

struct ImagerState {
    // OEM names and program name.
    char manufacturer[256] = "Corvane Designs Ltd.";
    char product[256] = "imager";
    char programName[256] = "imager";
    char programFolder[1024] = {};
    // Log folders.
    char logRoot[1024] = {};
    char processFolderName[516] = {};
    char processFolder[1024] = {};
    // The process context: template of every job entry.
    JobEntryT process{};
    uint32_t debugLevel = 0;
    std::atomic<int> quit{0};
    std::atomic<int> announceEnd{0};
    std::atomic<int> running{0};
    int deviceOpen = 0;
    int nonResident = 0;
    int spoolerMode = 1;
    int jobIndexGiven = 0;
    uint16_t jobIndex = 0;
    char jobFile[kPathSize] = {};
    char controlPath[516] = {};
    char startupError[516] = {};
    char personality[kPathSize] = {};
    std::shared_ptr<plat::NamedEvent> childErrorEvent;
    // Comms.
    uint16_t ownId = 0xFFFF;
    uint16_t parentId = 0xFFFF;
    std::atomic<int> commsClosed{1};
    std::atomic<int> listenerStop{0};
    std::atomic<int> commandInProgress{0};
    std::atomic<int> abortSet{0};
    std::atomic<int> cancelling{0};
    std::shared_ptr<plat::NamedEvent> abortEvent;
    // Job list.
    JobEntryT* pool[kMaxJobEntries] = {};
    JobEntryT* head = nullptr;
    JobEntryT* in = nullptr;
    JobEntryT* cur = nullptr;
    JobEntryT* out = nullptr;
    std::atomic<int> queued{0};
    std::atomic<int> preloadContext{0};
    // Logging.
    std::atomic<long> headerOverride{-1};
    // Waits that tests shorten.
    uint32_t copyInfoWaitMs = 5000;
    // How long a conflicting program asked to close may take.
    uint32_t closeWaitMs = 60000;
    // How long close-down waits for a stopping reader before it leaves the
    // image to the stop.
    uint32_t readerCloseDownWaitMs = 5000;
};

extern ImagerState g;

// Logging.
void SetUpLogFolders();
void SetUpLogContext(long id, const char* module, const char* folder, const char* file);
void LogInfo(JobEntryT* ctx, uint32_t level, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogWarning(JobEntryT* ctx, uint32_t level, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void LogError(JobEntryT* ctx, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The log that a line without a context goes to: the job being output,
// read ahead or received, or the process.
JobEntryT* CurrentLogContext();
void LogInfoRouted(uint32_t level, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogImageLibraryMessage(int level, const char* format, ...);
int GetRoutedLogLevel();
// True when the context's log takes lines of this level: a caller with many
// lines to format asks first.
bool LogLevelOn(JobEntryT* ctx, uint32_t level);
int OnPersonalityDebugProcess(unsigned level, int flags, const char* text);
int OnPersonalityDebugJob(unsigned level, int flags, const char* text);
void LogTimeStamp(JobEntryT* ctx, const char* text, uint32_t level);
void LogTimeStampAlways(JobEntryT* ctx, const char* text);
uint32_t GetErrorReportedFlag();
void ReportError(int32_t code, const char* call, const PERSONALITY_ERROR_ST* record);
void ReportTestError(JobEntryT* ctx, int32_t code, const char* text,
                     const PERSONALITY_ERROR_ST* record);
void MoveLogFiles(const char* newRoot);
void AdjustDebugFiles(const char* queueName);
void WriteLogFileHeader(long id);
void DumpVersions();
std::string ErrText(int32_t code);

// Comms.
int32_t InitComms(int priority);
void CloseComms();
void RequestListenerStop();
// Ends the listener (bounded wait); CloseComms does it too. False when it
// would not end: it still runs, and what it uses (the job pool, the abort
// event) must be kept.
bool WaitForListenerEnd();
// Whether the listener thread still runs.
bool ListenerRunning();
void TargetMessage(JobEntryT* ctx, int cls, int code, int value, const char* text,
                   const char* qualifier);
void JobMessage(JobEntryT* job, int cls, int code, int value, const char* text,
                const char* qualifier);
int32_t BuildAndSendMessage(JobEntryT* ctx, int cls, int code, uint16_t sender, int value,
                            const char* text, const char* qualifier);
int TrimAtWord(char* text);
int CheckForEngine();
void SetAbort();
void HandleMessage(const char* message); // one received message (the listener's dispatch)

// Close-down: stops the reader, frees the ring and unloads the personality.
void CloseDevice();

// Job list.
int BuildLinkedList();
void FreeJobList();
void RelinkList();
// Whether any entry holds a job or is taken for one being read in.
bool AnyJobEntryInUse();
void MoveJobToTail(JobEntryT* entry);
// Takes the job just output off the list; the next one becomes current.
void TakeFinishedJobOffList(JobEntryT* finished);
JobEntryT* FindJobByCommsOffset(uint16_t offset);
JobEntryT* FindFreeJobEntry();
void ClearJobEntry(JobEntryT* entry);
void CopyEntryState(const JobEntryT* from, JobEntryT* to);
void CancelJobs(uint16_t reason);
void CancelJob(JobEntryT* entry, uint16_t reason);
void ZapJob(JobEntryT* entry, uint16_t reason);
void DumpJobList(const char* title);
// The general lock (none: GetLock only counts), set up at start-up.
void SetGeneralLock(std::shared_ptr<plat::SharedSemaphore> lock);
void GetLock();
void ReleaseLock();
// Lets go of the general lock wholly while this thread holds it, for a wait
// that others must be able to end; returns the depth that ResumeLock takes
// back (0: not held).
int SuspendLock();
void ResumeLock(int depth);

// Command line and job files.
int32_t ParseParams(const char* commandLine);
int32_t ProcessOstrelCmd(const char* text);
int32_t ReadFileInfo(JobEntryT* entry);
int32_t ReadICFInto(JobEntryT* ctx, const char* path, uint32_t* level);

// Raster check.
int32_t Read_TIFF_Header(JobEntryT* entry);
void CloseTargetFile(KxImageT* image);
void ExtractLRGFilePath(JobEntryT* ctx, const char* source, char* dest, const char* marker);

// Output and block streaming over the transfer ring.
int32_t ProcessJobs();
void SetBlock(JobEntryT* job);
void SetPaddingMask(JobEntryT* job);
[[nodiscard]] int32_t AllocateBuffers();
int32_t FreeBuffers();
[[nodiscard]] int32_t PreloadImageBuffers(JobEntryT* job, bool reportProgress);
[[nodiscard]] int32_t PlotImage(JobEntryT* job);
void ResetPreloadState(JobEntryT* job);
// Whether the entry holds a job that is read in (read under the list lock).
bool HoldsQueuedJob(const JobEntryT* entry);
// Whether the process's one image reader runs for this job.
bool ReaderReadsFor(const JobEntryT* job);
// Frees every place of the ring but those `keep` has loaded (null: all).
void ClearRingExcept(const JobEntryT* keep);
// Frees the places the job has loaded and not handed over.
void ClearLoadedBlocks(JobEntryT* job);
// Stops the job's own reader; with clearBlocks also frees its loaded places
// (its loading then starts afresh).
void StopJobReader(JobEntryT* job, bool clearBlocks);
// Whether the job being output has already logged and recorded an error,
// with the recorded code.
bool ErrorAlreadyReported(int32_t* code);

// Video memory buffer provider calls through the personality.
int32_t OpenVideoMemoryBufferProvider(void** provider, void* (*allocate)(uint32_t),
                                      int (*release)(void*, uint32_t));
int32_t CloseVideoMemoryBufferProvider(void* provider);
int32_t AllocateVideoBuffer(void* provider, uint32_t size, void** buffer);
int32_t FreeVideoBuffer(void* provider, void* buffer, uint32_t size);
// The folder, a separator and the name, written into `out` (of `size`
// bytes); returns `out`.
char* MakePath(const char* folder, const char* name, char* out, std::size_t size);
// Copies the built-in default preference record into `record`.
void CopyDefaultPreferences(ControlRecordT* record);
void ReportProgress(JobEntryT* job, int percent);
void AbortOutput(JobEntryT* job, int reason);
void SetUp4CTS(JobEntryT* job);

// Callbacks and recorded errors.
int32_t Child_StartupFunction(uint32_t device, PERSONALITY_ERROR_ST* error);
int32_t Child_StartStatusServer(uint32_t port);
void Child_StopStatusServer();
void Child_SendStatusMessage(int cls, int code, int value, const char* text, const char* qualifier);
int32_t Child_SetDllDebugLevel(uint32_t level);
int32_t Child_SetErrorEvent(plat::Waitable* event);
int32_t StoreRecordedError(JobEntryT* ctx, int32_t code, const char* string, const char* qualifier,
                           const plat::SystemTime* time);
int32_t ReportRecordedError(JobEntryT* ctx);
void ClearRecordedError(JobEntryT* ctx);

// Settings.
void ReadOEMConfig();
void ResetProcessContext(); // zeroes the process context (the entries' template)
void SetImagerDefaults();
void ReadImagerPrefs();
// The settings file's per-key handler: (file, value text, key id) -> 1.
uint8_t ImagerPrefsCallback(const char* file, const char* value, uint32_t id);
// The handler for a key given by its name (for tests).
void ImagerPrefsValue(const char* key, const char* value);

// Environment.
int32_t TestLibraries();
void CreateLocks();
void CloseLocks();
// The debug lock: held while the log folder moves.
void DebugLock();
void DebugUnlock();
bool CheckForConflictingPrograms();
// The check as seen from a parent whose program file is `parentProgram`.
bool CheckForConflictingPrograms(const std::string& parentProgram);
// Whether a program of the table (other than the parent) is running.
bool AnyConflictingProgramRunning();
int32_t CloseConflictingProgram(const char* windowClass, const char* programFile, bool compare,
                                bool quiet);
// The program file (base name) of this process's parent; "" when unknown.
std::string ParentProgramFile();
void DumpLibraryVersions(JobEntryT* ctx);
// The product version of a file, as the log header gives it ("Unknown").
std::string GetFileProductVersion(const std::string& file);

// Language: the program's texts by string id, from the language
// library of the user's language when there is one.
const char* TranslateString(long id, char* out);
void InitLanguage(const char* folder, char* language);
int32_t GetLanguageResourceHandle(const char* folder, const char* language, void** handle);
// The English name of the user's language ("English" when none is set).
std::string UserLanguageName();
// Forgets the language chosen (tests).
void ResetLanguage();

// Memory and OS version.
int vdOpenMemory();
int vdCloseMemory();
void* vdGetMemory(uint32_t size);
int vdFreeMemory(void* block, uint32_t size);
// The operating system's version record: the extended form (156 bytes) or,
// when the system does not take that size, the basic form (148 bytes,
// without the fields from the service pack's numbers on).
struct OsVersionRecordT {
    uint32_t size = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platformId = 0;
    char servicePack[128] = {};
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;
    uint8_t reserved = 0;
};
static_assert(sizeof(OsVersionRecordT) == 156);
constexpr uint32_t kOsVersionRecordSize = 156;
constexpr uint32_t kOsVersionBasicSize = 148;
// Fills the record: 0, or the system's error (logged). A null record: 0.
uint32_t vdGetOSVersion(OsVersionRecordT* record);
// Logs the record at level 1; nothing for a null record.
void vdLogOSVersion(const OsVersionRecordT* record);

// Priorities.
int ThreadPriorityFromLevel(int level);
int PriorityClassFromLevel(int level);

// The whole program (start-up, loop, close-down); returns the exit code.
int ImagerMainProgram(int argc, char** argv);
