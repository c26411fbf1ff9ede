// The job list and cancellation, the command line and job files, and the
// raster check of a job's image.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "BufferLog.h"
#include "Imager.h"
#include "KxDBContext.h"
#include "KxDBWIN.h"
#include "ThreadedReader.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

// An entry's address as the dumps print it: "0x%lx" of an unsigned long,
// which holds a whole pointer here.
static unsigned long Addr(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// ---------------------------------------------------------------- the lock

namespace {

std::shared_ptr<plat::SharedSemaphore> g_generalLock;
std::atomic<uint32_t> g_lockOwner{0};
int g_lockDepth = 0; // touched by the owner only

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string BaseName(const std::string& path) {
    std::string name = path;
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return name;
}

std::string StemOf(const std::string& path) {
    std::string name = BaseName(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string Extension(const std::string& path) {
    const std::string name = BaseName(path);
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : Lower(name.substr(dot));
}

} // namespace

void SetGeneralLock(std::shared_ptr<plat::SharedSemaphore> lock) {
    g_generalLock = std::move(lock);
}

// The general lock is a semaphore of count 1. Mends a self-deadlock:
// operations that already hold it (a cancel moving and releasing entries)
// take it again, so the holder's nested takes are counted instead of waiting
// for itself.
void GetLock() {
    const uint32_t self = plat::current_thread_id();
    if (g_lockOwner.load() == self) {
        ++g_lockDepth;
        return;
    }
    if (g_generalLock) {
        const uint32_t r = plat::wait(*g_generalLock, 0xFFFFFFFFu);
        if (r != plat::kWaitObject0)
            LogWarning(&g.process, 0, 0, "GetLock(): Wait for the general lock %p failed (%u)\r\n",
                       static_cast<void*>(g_generalLock.get()), r);
    }
    g_lockOwner = self;
    g_lockDepth = 1;
}

void ReleaseLock() {
    if (g_lockOwner.load() != plat::current_thread_id()) return;
    if (--g_lockDepth > 0) return;
    g_lockOwner = 0;
    if (g_generalLock) g_generalLock->release();
}

int SuspendLock() {
    if (g_lockOwner.load() != plat::current_thread_id()) return 0;
    const int depth = g_lockDepth;
    g_lockDepth = 1;
    ReleaseLock();
    return depth;
}

void ResumeLock(int depth) {
    if (depth <= 0) return;
    GetLock();
    g_lockDepth = depth;
}

// ------------------------------------------------------------ the job list

static void DumpInfo(const char* title, JobEntryT* ctx) {
    const long id = ctx->logId;
    if (KxDBGetContextLevel(id) < 10) return;
    LogInfo(ctx, 10, 0, "DumpInfo(): ----------------------------------\r\n");
    if (title && *title) LogInfo(ctx, 10, 0, "DumpInfo(): %s\r\n", title);
    LogInfo(ctx, 10, 0,
            "DumpInfo(): JLP_head = 0x%lx, JLP_in = 0x%lx, JLP_out = 0x%lx, JLP_cur = 0x%lx\r\n",
            Addr(g.head), Addr(g.in), Addr(g.out), Addr(g.cur));
    if (g.queued > 0) {
        if (g.head) LogInfo(ctx, 10, 0, "DumpInfo(): Head = '%s'\r\n", g.head->imagePath);
        if (g.in) LogInfo(ctx, 10, 0, "DumpInfo(): In   = '%s'\r\n", g.in->imagePath);
        if (g.out) LogInfo(ctx, 10, 0, "DumpInfo(): Out  = '%s'\r\n", g.out->imagePath);
        if (g.cur) LogInfo(ctx, 10, 0, "DumpInfo(): Cur  = '%s'\r\n", g.cur->imagePath);
    }
    LogInfo(ctx, 10, 0, "DumpLinkedList(): ++++++++++++++++++++++++++++++++++\r\n");
    for (JobEntryT* e = g.head; e; e = e->pNext)
        LogInfo(ctx, 10, 0, "DumpLinkedList(): |->Entry at 0x%08lx (%s)\r\n", Addr(e),
                e->imagePath);
    LogInfo(ctx, 10, 0, "DumpInfo(): ----------------------------------\r\n");
}

void DumpJobList(const char* title) {
    if (g.process.logId) DumpInfo(title, &g.process);
}

int BuildLinkedList() {
    const uint32_t count = std::clamp<uint32_t>(g.process.control.maxActiveJobs, 1, kMaxJobEntries);
    for (uint32_t i = 0; i < count; ++i) {
        void* block = vdGetMemory(sizeof(JobEntryT));
        if (!block) {
            FreeJobList();
            return 0;
        }
        g.pool[i] = new (block) JobEntryT(g.process);
    }
    RelinkList();
    DumpJobList("List Dump after BuildLinkedList");
    return 1;
}

void FreeJobList() {
    // Mends a use after free: a listener that would not end at close-down
    // may still fill or clear entries for a job command it is handling. The
    // pool is then left to the process end.
    if (ListenerRunning()) return;
    for (JobEntryT*& e : g.pool) {
        if (!e) continue;
        // Mend: the ticket, open image and buffer log of an entry a quit
        // left in place are given back with it; freeing the entry alone
        // leaked them.
        if (e->ticket) kxsup::JT_FreeTicket(&e->ticket);
        if (e->image) KxImageCloseHandle(e->image);
        CloseBufferLog(e);
        e->~JobEntryT();
        vdFreeMemory(e, sizeof(JobEntryT));
        e = nullptr;
    }
    g.head = g.in = g.cur = g.out = nullptr;
}

bool AnyJobEntryInUse() {
    GetLock();
    bool used = false;
    for (const JobEntryT* e : g.pool)
        used = used || (e && (e->reserved || e->imagePath[0] || e->jobName[0]));
    ReleaseLock();
    return used;
}

void RelinkList() {
    GetLock();
    JobEntryT* prev = nullptr;
    for (JobEntryT* e : g.pool) {
        if (!e) continue;
        if (prev) prev->pNext = e;
        e->pNext = nullptr;
        prev = e;
    }
    g.queued = 0;
    g.head = g.in = g.out = g.cur = g.pool[0];
    ReleaseLock();
}

static JobEntryT* FindListTail() {
    JobEntryT* e = g.head;
    while (e && e->pNext)
        e = e->pNext;
    return e;
}

static void AppendJobToTail(JobEntryT* entry) {
    entry->pNext = nullptr;
    if (!g.head) {
        g.head = entry;
        return;
    }
    FindListTail()->pNext = entry;
}

void MoveJobToTail(JobEntryT* entry) {
    GetLock();
    if (entry && entry->pNext) {
        if (entry == g.head) {
            g.head = entry->pNext;
            AppendJobToTail(entry);
        } else {
            JobEntryT* prev = g.head;
            while (prev && prev->pNext != entry)
                prev = prev->pNext;
            if (prev) {
                prev->pNext = entry->pNext;
                AppendJobToTail(entry);
            }
        }
    }
    ReleaseLock();
}

void TakeFinishedJobOffList(JobEntryT* finished) {
    GetLock();
    g.queued = std::max(g.queued - 1, 0);
    // After a quit the list is left as it is: close-down frees the entry.
    if (g.quit) {
        ReleaseLock();
        return;
    }
    if (g.process.control.maxActiveJobs > 1) {
        g.cur = finished->pNext ? finished->pNext : g.head;
        MoveJobToTail(finished);
        // Mends a pool that runs dry: moved to the tail, the entry is also
        // released; it would otherwise keep its image path, never count as
        // free again, and after as many jobs as there are entries no further
        // job could be taken. The preloading pointer, which may still name
        // the released entry (a job that ended before its output moved it
        // on), follows the new current job.
        ClearJobEntry(finished);
        g.out = g.cur;
    } else {
        ClearJobEntry(finished);
    }
    ReleaseLock();
    DumpJobList("List Dump after Job Completion");
    if (static_cast<uint32_t>(g.queued.load() + 1) < g.process.control.maxActiveJobs)
        LogInfo(&g.process, 15, 0, "WinMain(): Room for more images\r\n");
    if (g.queued > 0) {
        LogInfo(&g.process, 5, 0, "WinMain(): %d files in linked list\r\n", g.queued.load());
        return;
    }
    DumpJobList("No files in queue - Relink list");
    // A job that arrived meanwhile may already hold an entry (it is counted
    // only once read in): relinking would point the list at another entry
    // and lose it.
    GetLock();
    if (g.queued <= 0 && !AnyJobEntryInUse()) RelinkList();
    ReleaseLock();
}

namespace {

// Neither taken for a job being read in nor holding one.
bool IsFreeEntry(const JobEntryT* e) {
    return !e->reserved && !e->imagePath[0] && !e->jobName[0];
}

} // namespace

JobEntryT* FindJobByCommsOffset(uint16_t offset) {
    // Mends a command acting on no job: a free entry keeps the comms offset
    // of the template it was reset from, so a cancel or abort whose job id
    // decodes to that offset would find it, count a queued job off or abort
    // the job being output. Free entries are passed over.
    for (JobEntryT* e = g.head; e; e = e->pNext)
        if (!IsFreeEntry(e) && e->commsOffset == offset) return e;
    return nullptr;
}

JobEntryT* FindFreeJobEntry() {
    GetLock();
    JobEntryT* found = nullptr;
    JobEntryT* start = g.cur ? g.cur : g.head;
    if (start) {
        JobEntryT* e = start;
        do {
            if (IsFreeEntry(e)) {
                found = e;
                break;
            }
            e = e->pNext ? e->pNext : g.head;
        } while (e != start);
    }
    // Mends a lost job: the entry is reserved until it is cleared, so that
    // the list is not relinked under a job that is still being read in.
    if (found) found->reserved = true;
    ReleaseLock();
    return found;
}

void CopyEntryState(const JobEntryT* from, JobEntryT* to) {
    to->pNext = from->pNext;
    to->info = from->info;
    to->blockSize = from->blockSize;
    to->blockCount = from->blockCount;
    to->lastBlockPadding = from->lastBlockPadding;
    to->firstBlockIndex = from->firstBlockIndex;
    to->blocksLoaded = from->blocksLoaded;
    to->bytesLoaded = from->bytesLoaded;
    to->preloadBlocksInUse = from->preloadBlocksInUse;
    to->outputBlocksInUse = from->outputBlocksInUse;
    to->image = from->image;
    to->commsOffset = from->commsOffset;
    to->logId = from->logId;
    to->copyInfoReceived = from->copyInfoReceived;
    to->copiesDone = from->copiesDone;
    to->totalCopies = from->totalCopies;
    std::memcpy(to->imagePath, from->imagePath, sizeof to->imagePath);
}

void ClearJobEntry(JobEntryT* entry) {
    if (!entry || entry == &g.process) return;
    // The process log gets the time-stamp line also for a job whose own log
    // was closed already (a job refused while it was read).
    if (entry->imagePath[0] && !g.nonResident) {
        char text[kPathSize + 64];
        std::snprintf(text, sizeof text, " Processing job '%s' completed at ", entry->jobName);
        if (entry->logId) LogTimeStampAlways(entry, text);
        LogTimeStampAlways(&g.process, text);
        if (entry->logId) LogInfo(entry, 0, 0, "##########  END  FILE ##########\r\n");
    }
    // A reader still reading the job's image ends before the image closes.
    GetLock();
    if (ReaderReadsFor(entry)) StopJobReader(entry, false);
    ReleaseLock();
    // In non-resident mode the job's log stays open: close-down closes it
    // with the log library. Mends a leak of the few log contexts: in
    // resident mode a job refused before its image was named closes its log
    // here too.
    if (!g.nonResident && entry->logId && entry->logId != g.process.logId)
        KxDBCloseContext(entry->logId);
    // Mends a leak: a queued job that is cancelled before its output still
    // holds its open image (and its ticket and buffer log); copying the
    // template over the entry would drop the handles with the file left
    // open. They are closed and freed first.
    if (entry->image) CloseTargetFile(&entry->image);
    if (entry->ticket) kxsup::JT_FreeTicket(&entry->ticket);
    CloseBufferLog(entry);
    GetLock();
    JobEntryT* link = entry->pNext;
    *entry = g.process;
    entry->pNext = link;
    entry->logId = 0;
    entry->errorDumped = 0;
    entry->ticket = nullptr;
    entry->image = nullptr;
    ReleaseLock();
}

void ZapJob(JobEntryT* entry, uint16_t reason) {
    if (!entry || !entry->imagePath[0]) return;
    LogInfo(entry, 2, 0,
            reason == 5 ? "ZapJob(): Aborting job '%s'\r\n" : "ZapJob(): Cancelling job '%s'\r\n",
            entry->imagePath);
    if (reason == 192) JobMessage(entry, 0, 192, 0, "OK", nullptr);
    if (reason != 0) {
        GetLock();
        ClearJobEntry(entry);
        ReleaseLock();
    }
}

namespace {

// Stops the preloading of `entry` (a later job, or a further copy of the job
// being output): its reader ends and the places it loaded are freed.
void StopPreloading(JobEntryT* entry) {
    g.preloadContext = 1;
    entry->preloadAllowed = 0;
    StopJobReader(entry, true);
    g.preloadContext = 0;
}

} // namespace

void CancelJobs(uint16_t reason) {
    if (g.queued <= 0) return;
    LogInfo(&g.process, 5, 0, "CancelJobs(): CancelJobs(%u).\r\n", reason);
    LogInfo(&g.process, 10, 0, "CancelJobs(): JLP_head = 0x%lx.\r\n", Addr(g.head));
    LogInfo(&g.process, 10, 0, "CancelJobs(): JLP_out  = 0x%lx.\r\n", Addr(g.out));
    LogInfo(&g.process, 10, 0, "CancelJobs(): JLP_cur  = 0x%lx.\r\n", Addr(g.cur));
    GetLock();
    if (g.out && g.cur != g.out) {
        const char* text = "CancelJobs(): JLP_cur != JLP_out - stopping JLP_out!\r\n";
        LogInfo(&g.process, 5, 0, "%s", text);
        if (HoldsQueuedJob(g.out)) LogInfo(g.out, 5, 0, "%s", text);
        StopPreloading(g.out);
    } else if (g.cur && g.cur->outputBlocksInUse) {
        for (JobEntryT* ctx : {&g.process, g.cur}) {
            LogInfo(ctx, 5, 0, "CancelJobs(): JLP_cur == JLP_out - stopping future copies!\r\n");
            LogInfo(ctx, 5, 0,
                    "CancelJobs(): Stop preloading copy but leave current copy running.\r\n");
        }
        StopPreloading(g.cur);
    } else {
        LogInfo(&g.process, 10, 0, "CancelJobs(): JLP_cur == JLP_out - nothing to stop\r\n");
    }
    LogInfo(&g.process, 2, 0,
            "CancelJobs(): Moving jobs to make JLP_cur the head of the queue.\r\n");
    while (g.cur && g.head != g.cur) {
        LogInfo(&g.process, 5, 0, "CancelJobs(): Moving job at 0x%lx (%s).\r\n", Addr(g.head),
                g.head->imagePath);
        MoveJobToTail(g.head);
    }
    LogInfo(&g.process, 10, 0, "CancelJobs(): Clearing jobs after JLP_cur.\r\n");
    for (JobEntryT* e = g.cur ? g.cur->pNext : nullptr; e; e = e->pNext) {
        LogInfo(&g.process, 10, 0, "CancelJobs(): Clearing job at 0x%lx (%s).\r\n", Addr(e),
                e->imagePath);
        ZapJob(e, reason);
    }
    if (g.out != g.cur) g.out = g.cur && g.cur->pNext ? g.cur->pNext : g.head;
    g.queued = 1;
    if (reason != 0) DumpJobList("List Dump after Cancelling ALL active jobs, except current");
    ReleaseLock();
}

void CancelJob(JobEntryT* entry, uint16_t reason) {
    GetLock();
    if (entry) {
        LogInfo(&g.process, 5, 0, "CancelJob(): Cancelling (%s).\r\n", entry->imagePath);
        LogInfo(entry, 5, 0, "CancelJob(): Cancelling (%s).\r\n", entry->imagePath);
        if (entry != g.cur) {
            LogInfo(&g.process, 3, 0, "CancelJob(): JLP_cur != JLP_out.\r\n");
            if (entry == g.out) {
                LogInfo(&g.process, 5, 0, "CancelJob(): Clearing preloading job.\r\n");
                LogInfo(entry, 5, 0, "CancelJob(): Clearing preloading job.\r\n");
                StopPreloading(entry);
                g.out = g.cur && g.cur->pNext ? g.cur->pNext : g.head;
            }
            LogInfo(&g.process, 10, 0, "CancelJob(): Moving Job entry (%s).\r\n", entry->imagePath);
            MoveJobToTail(entry);
            LogInfo(&g.process, 10, 0, "CancelJob(): Clearing Job Structure.\r\n");
            ZapJob(entry, reason);
            if (g.queued > 0) --g.queued;
        } else if (g.out == entry && entry->outputBlocksInUse) {
            LogInfo(entry, 5, 0, "CancelJob(): Stop pre-loading next copy of current job.\r\n");
            StopPreloading(entry);
        }
    }
    DumpJobList("List Dump after Cancelling single job");
    ReleaseLock();
}

// ------------------------------------------------- command line, job files

namespace {

const char* const kDelimiters = " \t\r\n\"";

struct ArgCursor {
    const char* text;
    std::size_t pos = 0;
    const char* prefix;

    bool Next(std::string& token) {
        const std::size_t rest = std::strlen(text + pos);
        LogInfo(&g.process, 2, 0, "%s Remaining arglist ='%s'\r\n", prefix, text + pos);
        if (rest < 2) return false;
        while (text[pos] && std::strchr(kDelimiters, text[pos]))
            ++pos;
        if (!text[pos]) return false;
        const std::size_t start = pos;
        while (text[pos] && !std::strchr(kDelimiters, text[pos]))
            ++pos;
        token.assign(text + start, pos - start);
        return true;
    }
    // A path: one blank, then the path in double quotes; the path runs from
    // the character after the opening quote to the next double quote or the
    // end of the text.
    std::string Path() {
        std::size_t p = pos;
        for (int skip = 0; skip < 2 && text[p]; ++skip)
            ++p;
        const char* end = std::strchr(text + p, '"');
        const std::size_t stop = end ? static_cast<std::size_t>(end - text) : std::strlen(text);
        pos = end ? stop + 1 : stop;
        return std::string(text + p, stop - p);
    }
};

} // namespace

int32_t ReadICFInto(JobEntryT* ctx, const char* path, uint32_t* level) {
    std::error_code ec;
    plat::set_last_error(0); // what the inspection below reports, if anything
    const fs::file_status st = fs::status(path, ec);
    // The attributes in the system's numbering: -1 for no file, 16 for a
    // folder, 1 for a read-only file, 128 for a plain one.
    long attributes = -1;
    if (fs::is_directory(st))
        attributes = 16;
    else if (fs::exists(st))
        attributes = (st.permissions() & fs::perms::owner_write) == fs::perms::none ? 1 : 128;
    LogInfo(ctx, 10, 0, "ReadICF(): Attributes for file <%s> are %ld\r\n", path, attributes);
    int32_t r = 0;
    if (!fs::exists(st)) {
        r = 2061;
    } else if (fs::is_directory(st)) {
        // The system's last error with bit 0x20000000, or 2061 when it
        // reports none (inspecting a folder fails nothing here).
        const uint32_t error = plat::last_error();
        r = error ? static_cast<int32_t>(error | 0x20000000u) : 2061;
    }
    if (r) {
        LogError(ctx, 0, "ReadICF(): Missing/Invalid/Unsuitable ICF File <%s> - Error %s\r\n", path,
                 ErrText(r).c_str());
        return r;
    }
    return ReadICF(path, &ctx->control, level);
}

int32_t ParseParams(const char* commandLine) {
    if (std::strlen(commandLine) >= 260) {
        std::snprintf(g.startupError, sizeof g.startupError, "Command line too long.");
        return 2005;
    }
    char line[260];
    std::snprintf(line, sizeof line, "%s", commandLine);
    LogInfo(&g.process, 2, 0, "ParseParams(): Arguments = '%s'\r\n", line);
    ArgCursor args{line, 0, "ParseParams(): "};
    std::string token;
    bool haveId = false, havePid = false;
    if (!args.Next(token)) {
        std::snprintf(g.startupError, sizeof g.startupError, "Too few arguments.");
        return 2005;
    }
    do {
        if (g.quit) {
            std::snprintf(g.startupError, sizeof g.startupError, "Process terminated.");
            return 2044;
        }
        std::string value;
        if (token == "-id" || token == "-pid" || token == "-jobid") {
            if (!args.Next(value)) break;
            const auto number = static_cast<uint16_t>(std::strtol(value.c_str(), nullptr, 10));
            if (token == "-id") {
                g.ownId = number;
                haveId = true;
                LogInfo(&g.process, 2, 0, "ParseParams(): Child Comms ID = %u\r\n", number);
            } else if (token == "-pid") {
                g.parentId = number;
                havePid = true;
                LogInfo(&g.process, 2, 0, "ParseParams(): Parent Comms ID = %u\r\n", number);
            } else {
                g.jobIndex = number;
                g.jobIndexGiven = 1;
                LogInfo(&g.process, 2, 0, "ParseParams(): Job Index = %u\r\n", number);
            }
        } else if (token == "-pr") {
            std::snprintf(g.controlPath, sizeof g.controlPath, "%s", args.Path().c_str());
            LogInfo(&g.process, 2, 0, "ParseParams(): ICF file = '%s'\r\n", g.controlPath);
        } else if (token == "-fl") {
            std::snprintf(g.jobFile, sizeof g.jobFile, "%s", args.Path().c_str());
            g.nonResident = 1;
            LogInfo(&g.process, 2, 0, "ParseParams(): Job Name = '%s'\r\n", g.jobFile);
        } else if (token == "-nip") {
            g.spoolerMode = 0;
            LogInfo(&g.process, 2, 0, "ParseParams(): Command line has %s section\r\n", "-nip");
        } else {
            LogWarning(&g.process, 1, 0,
                       "ParseParams(): Unknown argument found - '%s' - parsing stopped\r\n",
                       token.c_str());
            break;
        }
    } while (args.Next(token));
    if (!haveId || !havePid) {
        std::snprintf(g.startupError, sizeof g.startupError,
                      "Missing ID and/or Process ID arguments");
        return 2005;
    }
    g.process.destId = g.parentId;
    g.process.senderId = g.ownId;
    if (g.controlPath[0]) {
        if (g.spoolerMode && !g.nonResident) {
            LogWarning(&g.process, 1, 0,
                       "ParseParams(): ICF file specification not supported with selected "
                       "startup options - ignoring\r\n");
            g.controlPath[0] = 0;
            return 0;
        }
        const std::size_t n = std::strlen(g.controlPath);
        if (n < 4 || std::strcmp(g.controlPath + n - 4, ".icf") != 0) {
            LogWarning(&g.process, 1, 0,
                       "ParseParams(): Warning: Appending missing .icf to ICF file\r\n");
            std::strncat(g.controlPath, ".icf", sizeof g.controlPath - n - 1);
        }
        uint32_t level = 0;
        if (const int32_t r = ReadICFInto(&g.process, g.controlPath, &level)) {
            std::snprintf(g.startupError, sizeof g.startupError,
                          "Missing/Invalid/Unsuitable ICF File");
            return r;
        }
        g.debugLevel = std::max(g.debugLevel, level);
        KxDBSetContextLevel(g.process.logId, g.debugLevel);
        Child_SetDllDebugLevel(g.debugLevel);
    }
    return 0;
}

int32_t ProcessOstrelCmd(const char* text) {
    JobEntryT* entry = g.in;
    ArgCursor args{text, 0, "ProcessOstrelCmd(): "};
    std::string token;
    if (!args.Next(token)) return 2005;
    entry->commsOffset = 1;
    LogInfo(entry, 5, 0, "ProcessOstrelCmd(): Storing information in entry at0x%08lx\r\n",
            Addr(entry));
    char controlPath[516] = {};
    do {
        if (token == "-jobid") {
            std::string value;
            if (!args.Next(value)) break;
            entry->commsOffset = static_cast<uint16_t>(std::strtol(value.c_str(), nullptr, 10));
            LogInfo(entry, 2, 0, "ProcessOstrelCmd(): Job Comms Offset = 0x%u\r\n",
                    entry->commsOffset);
        } else if (token == "-fl") {
            const std::string path = args.Path();
            // Mends a truncated path naming another file: a path longer than
            // the field is refused.
            if (path.size() >= sizeof entry->jobName) {
                LogError(&g.process, 0, "ProcessOstrelCmd(): Job file name too long\r\n");
                return 2005;
            }
            std::snprintf(entry->jobName, sizeof entry->jobName, "%s", path.c_str());
            LogInfo(entry, 2, 0, "ProcessOstrelCmd(): Got JobName = '%s'\r\n", entry->jobName);
        } else if (token == "-pr") {
            const std::string path = args.Path();
            // Mends a truncated path naming another file (the control
            // file's name is extended later): a path that would not fit
            // once ".icf" is added is refused.
            const bool hasIcf = path.size() >= 4 && Lower(path.c_str() + path.size() - 4) == ".icf";
            if (path.size() + (hasIcf ? 0 : 4) >= sizeof controlPath) {
                LogError(&g.process, 0, "ProcessOstrelCmd(): Control file name too long\r\n");
                return 2005;
            }
            std::snprintf(controlPath, sizeof controlPath, "%s", path.c_str());
            LogInfo(entry, 2, 0, "ProcessOstrelCmd(): Got ICF File = '%s'\r\n", controlPath);
        } else {
            break;
        }
    } while (args.Next(token));
    if (!entry->jobName[0]) {
        LogError(&g.process, 0, "ProcessOstrelCmd(): No image file specified\r\n");
        return 2005;
    }
    if (controlPath[0]) {
        const std::size_t n = std::strlen(controlPath);
        if (n < 4 || Lower(controlPath + n - 4) != ".icf")
            std::strncat(controlPath, ".icf", sizeof controlPath - n - 1);
        std::snprintf(g.controlPath, sizeof g.controlPath, "%s", controlPath);
        uint32_t level = 0;
        if (const int32_t r = ReadICFInto(entry, controlPath, &level)) return r;
        entry->debugLevel = std::max(level, g.debugLevel);
        KxDBSetContextLevel(entry->logId, entry->debugLevel);
        Child_SetDllDebugLevel(entry->debugLevel);
    }
    return 0;
}

// A failure leaves the system's last error saying why: no folder named, a
// folder that cannot be listed, or no image in it.
static int32_t FindTicketImage(JobEntryT* entry) {
    const char* jobPath = kxsup::JT_GetStringEntry(&entry->ticket, "JOBPATH");
    if (!jobPath) {
        plat::set_last_error(plat::kErrPathNotFound);
        return 2020;
    }
    std::error_code ec;
    std::string found;
    for (fs::directory_iterator it(jobPath, ec), end; !ec && it != end; it.increment(ec))
        if (Lower(it->path().extension().string()) == ".tif") {
            found = it->path().filename().string();
            break;
        }
    if (found.empty()) {
        if (ec)
            (void)plat::set_last_error_from_errno(ec.value());
        else
            plat::set_last_error(plat::kErrFileNotFound);
        return 2020;
    }
    // The folder is listed and its first TIFF file taken: no "*.tif" search
    // pattern is built here.
    MakePath(jobPath, found.c_str(), entry->imagePath, sizeof entry->imagePath);
    return 0;
}

static int32_t ReadTicketICF(JobEntryT* entry) {
    LogInfo(entry, 5, 0, "ReadICF called\r\n");
    entry->control = g.process.control;
    const char* icf = kxsup::JT_GetStringEntry(&entry->ticket, "ICFFILEPATH");
    if (!icf || !*icf) {
        LogError(entry, 0, "Missing ICF File reference\r\n");
        return 2061;
    }
    std::string path = icf;
    const char* jobPath = kxsup::JT_GetStringEntry(&entry->ticket, "JOBPATH");
    if (path.find_first_of("/\\") == std::string::npos && jobPath)
        path = std::string(jobPath) + "/" + path;
    LogInfo(entry, 0, 0, "SerratImager debug level = %u\r\n", g.debugLevel);
    LogInfo(entry, 0, 0, "Start of Job Specific Settings (ICF)\r\n");
    LogInfo(entry, 0, 0, "==================================================\r\n");
    uint32_t level = 0;
    const int32_t r = ReadICFInto(entry, path.c_str(), &level);
    LogInfo(entry, 0, 0, "==================================================\r\n");
    if (r) return r;
    entry->debugLevel = std::max(level, g.debugLevel);
    KxDBSetContextLevel(entry->logId, entry->debugLevel);
    Child_SetDllDebugLevel(entry->debugLevel);
    std::snprintf(entry->controlPath, sizeof entry->controlPath, "%s", path.c_str());
    return 0;
}

namespace {

// The support library prints a ticket's entries through its own debug
// print: while a ticket is dumped, its lines go into the job's log.
thread_local JobEntryT* t_ticketLog = nullptr;

void TicketLine(const char* /*module*/, const char* text) {
    if (t_ticketLog) LogInfo(t_ticketLog, 3, 0, "%s", text);
}

void DumpTicket(JobEntryT* entry) {
    static std::once_flag routed;
    std::call_once(routed, [] {
        kxsup::KxDBRegisterCallbacks(TicketLine, nullptr, nullptr, nullptr);
        kxsup::KxDBSetLevel(3);
    });
    t_ticketLog = entry;
    kxsup::JT_DumpTicket(&entry->ticket);
    t_ticketLog = nullptr;
}

} // namespace

static int32_t DetermineFileType(JobEntryT* entry) {
    const std::string ext = Extension(entry->jobName);
    if (ext == ".tif") {
        if (g.spoolerMode && !g.nonResident) {
            std::snprintf(g.startupError, sizeof g.startupError,
                          "TIFF files cannot be passed directly to this process. Pass this file "
                          "through a ticketgen queue to generate a suitable format");
            LogError(entry, 0, "DetermineFileType(): %s\r\n", g.startupError);
            return 2015;
        }
        LogInfo(entry, 5, 0, "DetermineFileType(): File is a TIFF Image\r\n");
        std::snprintf(entry->imagePath, sizeof entry->imagePath, "%s", entry->jobName);
        entry->fileType = 1;
        return 0;
    }
    if (ext == ".tkt") {
        kxsup::JT_FreeTicket(&entry->ticket);
        if (kxsup::ReadJobTicket(&entry->ticket, entry->jobName) != 0) {
            std::snprintf(g.startupError, sizeof g.startupError, "File is NOT a valid Job Ticket");
            LogError(entry, 0, "DetermineFileType(): %s\r\n", g.startupError);
            return 2015;
        }
        LogInfo(entry, 5, 0, "DetermineFileType(): File is a Job Ticket\r\n");
        entry->fileType = 2;
        if (KxDBGetContextLevel(entry->logId ? entry->logId : g.process.logId) >= 3)
            DumpTicket(entry);
        if (FindTicketImage(entry) != 0) {
            LogError(entry, 0, "DetermineFileType(): Failed to find TIFF file - error %s\r\n",
                     ErrText(static_cast<int32_t>(plat::last_error() | 0x20000000u)).c_str());
            std::snprintf(g.startupError, sizeof g.startupError, "Missing or Invalid Image file");
            return 2020;
        }
        if (const int32_t r = ReadTicketICF(entry)) {
            std::snprintf(g.startupError, sizeof g.startupError,
                          "Missing/Invalid/Unsuitable ICF File");
            LogError(entry, 0, "DetermineFileType(): %s - %s\r\n", g.startupError,
                     ErrText(r).c_str());
            return r;
        }
        return 0;
    }
    std::snprintf(g.startupError, sizeof g.startupError,
                  "File <%s> is of an Unknown/Unsupported file type", entry->jobName);
    LogError(entry, 0, "DetermineFileType(): %s\r\n", g.startupError);
    return 2015;
}

namespace {

// A job refused while it is read ends its own log there: the entry's later
// release writes its " Processing job '...' completed at " line into the
// process log only.
void CloseJobLog(JobEntryT* entry) {
    if (entry->logId && entry->logId != g.process.logId) KxDBCloseContext(entry->logId);
    entry->logId = 0;
}

} // namespace

int32_t ReadFileInfo(JobEntryT* entry) {
    if (!entry->jobName[0]) return 0;
    const std::string base = StemOf(entry->jobName);
    entry->logId = KxDBOpenContext();
    if (entry->logId > 0) {
        KxDBSetContextLevel(entry->logId, std::max(entry->debugLevel, g.debugLevel));
        SetUpLogContext(entry->logId, base.c_str(), g.processFolder, base.c_str());
    } else {
        entry->logId = 0;
    }
    char text[kPathSize + 64];
    std::snprintf(text, sizeof text, "Processing job '%s' started at ", entry->jobName);
    // Both lines go into the job log and into the process log; a job whose
    // log could not be opened writes into the process log, once.
    const bool ownLog = entry->logId != 0 && entry->logId != g.process.logId;
    LogInfo(entry, 0, 0, "########## BEGIN FILE ##########\r\n");
    if (ownLog) LogInfo(&g.process, 0, 0, "########## BEGIN FILE ##########\r\n");
    LogTimeStampAlways(entry, text);
    if (ownLog) LogTimeStampAlways(&g.process, text);
    if (KxDBGetContextLevel(entry->logId ? entry->logId : g.process.logId) >= 2) {
        char logPath[1024];
        KxDBGetContextLogPath(entry->logId, logPath, sizeof logPath);
        LogInfo(entry, 5, 0, "ReadFileInfo(): ++++++++++++++++++++++++++++++++++\r\n");
        LogInfo(entry, 0, 0, "ReadFileInfo(): LogFile = '%s'\r\n", logPath);
        LogInfo(entry, 5, 0, "ReadFileInfo(): DbgRefNum = 0x%lx\r\n",
                static_cast<unsigned long>(entry->logId));
        LogInfo(entry, 5, 0, "ReadFileInfo(): Debug Level is %d\r\n",
                static_cast<int>(KxDBGetContextLevel(entry->logId)));
        LogInfo(entry, 5, 0, "ReadFileInfo(): ++++++++++++++++++++++++++++++++++\r\n");
    }
    if (const int32_t r = DetermineFileType(entry)) {
        LogError(entry, 0, "ReadFileInfo(): Failed to Determine file type for '%s'\r\n",
                 entry->jobName);
        StoreRecordedError(entry, r, g.startupError, entry->jobName, nullptr);
        CloseJobLog(entry);
        return r;
    }
    if (const int32_t r = Read_TIFF_Header(entry)) {
        LogError(entry, 0, "ReadFileInfo(): Failed to Read TIFF Header for '%s'\r\n",
                 entry->imagePath);
        CloseJobLog(entry);
        return r;
    }
    LogInfo(entry, 5, 0, "ReadFileInfo(): Job Info for '%s' [ CommsOffset = %u ]\r\n",
            entry->imagePath, entry->commsOffset);
    LogInfo(entry, 5, 0, "ReadFileInfo(): ----------------------------------------\r\n");
    GetLock();
    // Mends lost copies: in non-resident mode the copy information is asked
    // for before the job file is read, and the parent's reply (stored by the
    // listener under the lock) may come first. Reset here, the copy count
    // would be lost and the job output once after the wait for a reply that
    // has come already. A count received for this job is kept.
    if (!g.nonResident || !entry->copyInfoReceived) {
        entry->copyInfoReceived = 0;
        entry->copiesDone = 0;
        entry->totalCopies = 1;
        entry->firstCopy = 1;
    }
    entry->copiesPreloaded = 0;
    entry->copiesOutput = 0;
    ResetPreloadState(entry);
    entry->queuedJob = 1;
    ++g.queued;
    ReleaseLock();
    return 0;
}

// ------------------------------------------------------------ raster check

static void* ImageAlloc(uint32_t size) {
    return vdGetMemory(size);
}
static void ImageFree(void* block, uint32_t size) {
    vdFreeMemory(block, size);
}

static int32_t OpenTargetFile(JobEntryT* ctx, const char* path, KxImageT* image) {
    KxImageRegisterDebugFn(LogImageLibraryMessage, GetRoutedLogLevel);
    *image = KxImageCreate(ImageAlloc, ImageFree);
    if (!*image) {
        LogError(ctx, 0, "OpenTargetFile(): Failed to Create File Handle - %s\r\n",
                 ErrText(2001).c_str());
        return 1001;
    }
    const int32_t r = KxImageOpen(*image, path, 1, 0, 0);
    if (r != 0) {
        LogError(ctx, 0, "OpenTargetFile(): Failed to Open Image File - %s\r\n",
                 ErrText(r).c_str());
        CloseTargetFile(image);
        return 1001;
    }
    LogInfo(ctx, 10, 0, "OpenTargetFile(): Created File Handle [ %p ] %s\r\n",
            static_cast<void*>(*image), path);
    return 0;
}

void CloseTargetFile(KxImageT* image) {
    if (!image) return;
    // Mends a close under a reader that is still being stopped on its own
    // thread: it may be inside a read of this image, so the close waits for
    // it to end. Mends a hang as well: a read that does not return (a file
    // that stopped giving data) would hold the close, and the job, for ever;
    // after one step the image is left to the stop, which closes it once the
    // read has ended.
    bool handedOver = false;
    if (*image && ThreadedKxImageReaderReads(*image)) {
        (void)ThreadedKxImageReaderStop();
        handedOver = !ThreadedKxImageReaderWaitIdle(kReaderStopPollMs) &&
                     ThreadedKxImageReaderCloseAfterStop(*image);
    }
    JobEntryT* ctx = CurrentLogContext();
    const char* path = ctx->imagePath;
    LogInfo(ctx, 10, 0, "File Handle - PreDestroy [ %p ] %s\r\n", static_cast<void*>(*image), path);
    if (*image && !handedOver) KxImageCloseHandle(*image);
    LogInfo(ctx, 10, 0, "File Handle - Pre-Null [ %p ] %s\r\n", static_cast<void*>(*image), path);
    *image = nullptr;
    LogInfo(ctx, 10, 0, "File Handle - Post-Null [ %p ] %s\r\n", static_cast<void*>(*image), path);
}

void ExtractLRGFilePath(JobEntryT* ctx, const char* source, char* dest, const char* marker) {
    LogInfo(ctx, 5, 0, "ExtractLRGFilePath.Src = <%s>\r\n", source);
    std::string src = source;
    std::replace(src.begin(), src.end(), '\\', '/');
    const auto slash = src.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : Lower(src.substr(0, slash + 1));
    LogInfo(ctx, 5, 0, "ExtractLRGFilePath.NewPath = <%s>\r\n", folder.c_str());
    std::string mark = Lower(marker);
    std::replace(mark.begin(), mark.end(), '\\', '/');
    const auto at = folder.find(mark);
    std::string result = at == std::string::npos ? "" : folder.substr(at + mark.size());
    result += StemOf(source) + ".jpg";
    std::snprintf(dest, 257, "%s", result.c_str());
    LogInfo(ctx, 5, 0, "ExtractLRGFilePath.Dest = <%s>\r\n", dest);
    if (const char* lrg =
            ctx->ticket ? kxsup::JT_GetStringEntry(&ctx->ticket, "LRGPATH") : nullptr) {
        std::snprintf(dest, 257, "%s", lrg);
        LogInfo(ctx, 5, 0, "ExtractLRGFilePath.Dest = <%s>\r\n", dest);
    }
}

static void SetJobNames(JobEntryT* e) {
    std::snprintf(e->info.imageFileName, sizeof e->info.imageFileName, "%s",
                  BaseName(e->imagePath).c_str());
    std::snprintf(e->info.displayName, sizeof e->info.displayName, "%s",
                  StemOf(e->imagePath).c_str());
    std::snprintf(e->info.layoutName, sizeof e->info.layoutName, "%s",
                  StemOf(e->controlPath).c_str());
    e->info.lowResPath[0] = 0;
    if (e->ticket) {
        if (const char* v = kxsup::JT_GetStringEntry(&e->ticket, "LAYOUTNAME"))
            std::snprintf(e->info.layoutName, sizeof e->info.layoutName, "%s", v);
        if (const char* v = kxsup::JT_GetStringEntry(&e->ticket, "DISPLAYNAME"))
            std::snprintf(e->info.displayName, sizeof e->info.displayName, "%s", v);
    }
    ExtractLRGFilePath(e, e->imagePath, e->info.lowResPath, "bitmaps\\");
}

static uint32_t Dots(double mm, double dpi) {
    const double v = mm * dpi / 25.4 + 0.5;
    if (!(v > 0)) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// A refusal of the page: the recorded error (code and text, naming the
// file) and the check's result.
static int32_t Refuse(JobEntryT* e, int32_t recorded, const char* text, int32_t result) {
    StoreRecordedError(e, recorded, text, e->imagePath, nullptr);
    return result;
}

// A refusal once the image is open: the image is closed first.
static int32_t RefuseOpen(JobEntryT* e, int32_t recorded, const char* text, int32_t result) {
    CloseTargetFile(&e->image);
    return Refuse(e, recorded, text, result);
}

// What the open image says of itself: its coding, its resolution (into
// xres and yres) and its bits a pixel. The refusal's result, or 0.
static int32_t RefuseUnsuitableImage(JobEntryT* e, double* xres, double* yres) {
    const uint32_t compression = KxImageGetCompression(e->image);
    if (compression != 1 && compression != 4 && compression != 5 && compression != 32773) {
        LogError(e, 0, "Read_TIFF_Header(): Cannot handle compressed file format %u\r\n",
                 compression);
        return RefuseOpen(e, 2003, "Cannot handle this file's compressed TIFF file format.", 9007);
    }
    KxImageGetResolutionDPI(e->image, xres, yres);
    if (*xres == 0.0 || *yres == 0.0) {
        LogError(e, 0, "Read_TIFF_Header(): Tiff File Header Resolution Incorrect\r\n");
        return RefuseOpen(e, 578, "Tiff File Header Resolution Incorrect.", 2003);
    }
    if (KxImageGetBitsPerPixel(e->image) != 1) {
        LogError(e, 0, "Read_TIFF_Header(): File is not a bitmap\r\n");
        return RefuseOpen(e, 2003, "File is not a bitmap.", 2003);
    }
    return 0;
}

// Mends a raster the transfer ring cannot carry whole, refused as a bad file
// whatever the size checking says: a raster past the record's 32-bit sizes
// wraps them, and a line longer than a transfer block whose last byte takes
// the padding mask (PackLastByte, a width that is not a whole number of
// bytes) would reach the plate without its pad bits: its lines are split
// across blocks, and the reader sets the pad bits only at line ends counted
// from each block's start, of which such a block holds none. Without pad
// bits such a line streams as it is (SetBlock). The refusal's result, or 0.
static int32_t RefuseOversizedRaster(JobEntryT* e, uint32_t width, uint32_t lines) {
    const uint64_t bpl = (uint64_t(width) + 7) / 8;
    const uint32_t block = g.process.control.maxXferSize;
    if (bpl > block && e->control.packLastByte && width % 8 != 0) {
        LogError(e, 0,
                 "Read_TIFF_Header(): A line of %llu bytes with %u pad bits exceeds the "
                 "transfer block of %u bytes\r\n",
                 static_cast<unsigned long long>(bpl), 8 - width % 8, block);
        return RefuseOpen(e, 2003,
                          "A line of the image that takes pad bits is longer than a transfer "
                          "block.",
                          2003);
    }
    if (bpl * lines > 0xFFFFFFFFull - 4 * bpl) {
        LogError(e, 0, "Read_TIFF_Header(): A raster of %u lines of %llu bytes is too large\r\n",
                 lines, static_cast<unsigned long long>(bpl));
        return RefuseOpen(e, 2003, "The image is too large to be output.", 2003);
    }
    return 0;
}

// The page, the window, the expose area and the plate, in dots.
struct PageSizesT {
    uint32_t width, lines, windowW, windowL, exposeW, exposeL, plateW, plateL;
};

static PageSizesT SizesInDots(const ControlRecordT& c, uint32_t width, uint32_t lines, double xres,
                              double yres) {
    return {width,
            lines,
            Dots(c.windowEndF - c.windowStartF, xres),
            Dots(c.windowEndS - c.windowStartS, yres),
            Dots(c.exposeEndF - c.exposeStartF, xres),
            Dots(c.exposeEndS - c.exposeStartS, yres),
            Dots(c.plateSizeF, xres),
            Dots(c.plateSizeS, yres)};
}

static void LogSizes(JobEntryT* e, const PageSizesT& s, double xres, double yres) {
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Job Width     = %u pixels\r\n", s.width);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Job Length    = %u lines\r\n", s.lines);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Window Width  = %u pixels\r\n", s.windowW);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Window Length = %u lines\r\n", s.windowL);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Expose Width  = %u pixels\r\n", s.exposeW);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Expose Length = %u lines\r\n", s.exposeL);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Plate Width   = %u pixels\r\n", s.plateW);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): Plate Length  = %u lines\r\n", s.plateL);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): ResolutionF   = %.2f dpi\r\n", xres);
    LogInfo(e, 5, 0, "Read_TIFF_Header(): ResolutionS   = %.2f dpi\r\n", yres);
}

// The page must fit the window, and the window the expose area and the
// plate: the first that does not is refused with both sizes logged.
static int32_t RefuseOutsideControl(JobEntryT* e, const PageSizesT& s) {
    struct Test {
        uint32_t a, b;
        const char* la;
        const char* lb;
        int32_t code;
        const char* text;
        bool secondFirst; // the second size is logged before the first
    };
    const Test tests[] = {
        {s.width, s.windowW, "Job Width     = %u pixels", "Window Width  = %u pixels", 130,
         "Job is too wide for specified window size.", false},
        {s.lines, s.windowL, "Job Length    = %u lines", "Window Length = %u lines", 166,
         "Job is too long for specified window size.", false},
        {s.windowW, s.exposeW, "Window Width  = %u pixels", "Expose Width  = %u pixels", 130,
         "Job window is too wide for specified expose size.", false},
        {s.windowL, s.exposeL, "Window Length = %u lines", "Expose Length = %u lines", 166,
         "Job window is too long for specified expose size.", false},
        {s.windowW, s.plateW, "Window Width  = %u pixels", "Plate Width   = %u pixels", 130,
         "Job window is too wide for specified plate size.", false},
        {s.windowL, s.plateL, "Window Length = %u lines", "Plate Length  = %u lines", 166,
         "Job window is too long for specified plate size.", true},
    };
    for (const Test& t : tests) {
        if (t.a <= t.b) continue;
        char first[128], second[128];
        std::snprintf(first, sizeof first, t.la, t.a);
        std::snprintf(second, sizeof second, t.lb, t.b);
        LogError(e, 0, "Read_TIFF_Header(): %s\r\n", t.secondFirst ? second : first);
        LogError(e, 0, "Read_TIFF_Header(): %s\r\n", t.secondFirst ? first : second);
        std::string message = t.text;
        message.pop_back();
        LogError(e, 0, "Read_TIFF_Header(): %s\r\n", message.c_str());
        return RefuseOpen(e, t.code, t.text, 2003);
    }
    return 0;
}

// The page's description in the job record, and its lines in the job log.
static void RecordImageInfo(JobEntryT* e, uint32_t width, uint32_t lines, double xres,
                            double yres) {
    e->info.pixelsPerLine = width;
    e->info.lines = lines;
    e->info.samplesPerPixel = KxImageGetSamplesPerPixel(e->image);
    e->info.bitsPerSample = KxImageGetBitsPerPixel(e->image);
    e->info.inverseVideo = static_cast<uint32_t>(KxImageGetPhotoMetric(e->image));
    e->info.xResNumerator = static_cast<uint32_t>(std::lround(xres * 1000));
    e->info.xResDenominator = 1000;
    e->info.yResNumerator = static_cast<uint32_t>(std::lround(yres * 1000));
    e->info.yResDenominator = 1000;
    e->info.bytesPerLine = (width + 7) / 8;
    e->info.imageSize = e->info.bytesPerLine * lines;
    LogInfo(e, 0, 0, "Read_TIFF_Header(): Job Width     = %u pixels\r\n", width);
    LogInfo(e, 0, 0, "Read_TIFF_Header(): Job Height    = %u lines\r\n", lines);
    LogInfo(e, 0, 0, "Read_TIFF_Header(): Xres          = %.2f dpi\r\n", xres);
    LogInfo(e, 0, 0, "Read_TIFF_Header(): Yres          = %.2f dpi\r\n", yres);
    LogInfo(e, 0, 0, "Read_TIFF_Header(): SamPix        = %u\r\n", e->info.samplesPerPixel);
    LogInfo(e, 0, 0, "Read_TIFF_Header(): BitsPerSample = %u\r\n", e->info.bitsPerSample);
    LogInfo(e, 0, 0, "Read_TIFF_Header(): PhotoMetric   = %u\r\n", e->info.inverseVideo);
}

int32_t Read_TIFF_Header(JobEntryT* e) {
    if (OpenTargetFile(e, e->imagePath, &e->image) != 0) {
        LogError(e, 0, "Read_TIFF_Header(): Unable to open file %s\r\n", e->imagePath);
        return Refuse(e, 1001, "Unable to open file.", 1001);
    }
    double xres = 0.0, yres = 0.0;
    if (const int32_t refused = RefuseUnsuitableImage(e, &xres, &yres)) return refused;
    SetJobNames(e);
    const uint32_t width = static_cast<uint32_t>(KxImageGetWidth(e->image));
    const uint32_t lines = static_cast<uint32_t>(KxImageGetDepth(e->image));
    if (const int32_t refused = RefuseOversizedRaster(e, width, lines)) return refused;
    if (!e->control.ignoreSizeChecking) {
        const PageSizesT sizes = SizesInDots(e->control, width, lines, xres, yres);
        LogSizes(e, sizes, xres, yres);
        if (const int32_t refused = RefuseOutsideControl(e, sizes)) return refused;
    }
    RecordImageInfo(e, width, lines, xres, yres);
    SetBlock(e);
    SetPaddingMask(e);
    return 0;
}
