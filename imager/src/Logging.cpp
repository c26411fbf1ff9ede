// Imager logging and error reports: the log folders, the three line
// writers, the routing of lines that have no job at hand, the error-dump
// frame, the file header and the reports of a failed personality call.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "Imager.h"
#include "KxDBContext.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/notify.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/version.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace {

// PersonalityDebug searches incoming text for this same marker, without the line end, to see that
// a dump is already framed. The wording must change in both places together.
const char* const kBeginDump = "////////// BEGIN ERROR DUMP //////////\r\n";
const char* const kEndDump = "//////////  END  ERROR DUMP //////////\r\n";
// Indexed by the weekday number with Sunday as 0. Callers take the index modulo 7, so a bad
// weekday still stays inside the table.
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A null context and a job whose logId is 0 both fall back to the process log, so a line has a log
// to go to even before the job has its own.
long LogIdOf(JobEntryT* ctx) {
    return ctx && ctx->logId ? ctx->logId : g.process.logId;
}

// "<%03ld of %03ld> - " for a job log line, or nothing.
std::string BuildCopyPrefix(JobEntryT* ctx) {
    // The context only decides whether there is a prefix at all. The numbers themselves come from
    // g.out or g.cur below. Lines for the process log get none.
    if (!ctx || ctx == &g.process || ctx->logId == g.process.logId) return {};
    if (!g.running || g.commandInProgress) return {};
    char text[48];
    auto prefix = [&text](const JobEntryT* job, long done) {
        // The number is held at the total. With firstCopy 1, three copies done and a total of 3,
        // the sum is 4 but the prefix reads "<003 of 003> - ".
        const long copy = std::min<long>(job->firstCopy + done, job->totalCopies);
        std::snprintf(text, sizeof text, "<%03ld of %03ld> - ", copy,
                      static_cast<long>(job->totalCopies));
        return std::string(text);
    };
    // The job being preloaded counts its preloaded copies; without its copy
    // information the job being output gives the prefix.
    if (g.preloadContext && g.out && g.out->copyInfoReceived)
        return prefix(g.out, g.out->copiesPreloaded);
    if (g.cur && g.cur->copyInfoReceived) return prefix(g.cur, g.cur->copiesOutput);
    return {};
}

void Write(long id, uint32_t level, uint32_t flags, const std::string& text) {
    KxDBContextPrint(id, level, flags, text.c_str());
}

// Text beyond 2047 characters is cut, including a line end at its tail. Prefixes such as "INFO: "
// are added by the writers afterwards and do not count towards this limit. The caller owns the
// argument list and must start and end it.
std::string Format(const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

// The job whose log takes a context-free line, or the process context.
JobEntryT* RoutedContext(bool needQueued) {
    if (g.running && (!needQueued || g.queued > 0)) {
        // The order of these tests is the priority: preloading first, then a command, then the
        // current job. g.out and g.in are returned even without a log of their own, and LogIdOf
        // then sends their lines to the process log.
        if (g.preloadContext && g.out) return g.out;
        if (g.commandInProgress && g.in) return g.in;
        if (g.cur && g.cur->logId) return g.cur;
    } else if (g.commandInProgress && g.in && g.in->logId) {
        return g.in;
    }
    return &g.process;
}

bool MakeFolder(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    // create_directories returns true only when it made something, so the second test accepts a
    // folder that came into being in the meantime. The error_code overloads keep a failure from
    // throwing; the caller just gets false.
    return fs::create_directories(path, ec) || fs::is_directory(path, ec);
}

// Builds one record as labelled fields joined by the separator: line ends for the operator's
// dialog, a single space for the summary, where a record takes one line.
std::string LoggingFailureText(const KxDBErrorRecordT* r, const char* separator) {
    static const char* const months[12] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
    const int day = r->time.wDay;
    // Only the listed days get a special ending, so 11, 12 and 13 come out as "th" while 21, 22
    // and 23 become "21st", "22nd" and "23rd".
    const char* suffix = (day == 1 || day == 21 || day == 31) ? "st"
                         : (day == 2 || day == 22)            ? "nd"
                         : (day == 3 || day == 23)            ? "rd"
                                                              : "th";
    char line[1024];
    std::string out;
    // The month counts from 1, so adding 11 modulo 12 gives the table index: 1 becomes 0 (January)
    // and 12 becomes 11 (December). A month of 0 also lands on 11 instead of in front of the
    // table.
    std::snprintf(line, sizeof line, "At:       %02d:%02d:%02d.%03d on %s, %2d%s %s %4d",
                  r->time.wHour, r->time.wMinute, r->time.wSecond, r->time.wMilliseconds,
                  kShortDays[r->time.wDayOfWeek % 7], day, suffix,
                  months[(r->time.wMonth + 11) % 12], r->time.wYear);
    out += line;
    // A null or empty value drops the whole field, label and separator included, so no bare labels
    // appear in the report.
    auto add = [&](const char* label, const char* value) {
        if (!value || !*value) return;
        out += separator;
        out += label;
        out += value;
    };
    add("Context:  ", r->step);
    add("Error:    ", r->errorText);
    add("LogFile:  ", r->logFile);
    std::snprintf(line, sizeof line, "Location: %s (%ld)", r->sourceFile,
                  static_cast<long>(r->line));
    out += separator;
    out += line;
    std::snprintf(line, sizeof line, "Details:  DebugLevel=%ld, Thread [ ID=%ld, Priority=%d ]",
                  static_cast<long>(r->level), static_cast<long>(r->threadId), r->threadPriority);
    out += separator;
    out += line;
    return out;
}

// The log library's error callback: the first failure asks the operator
// whether the output may go on; the list is summarised when a context closes.
void OnLoggingFailure(KxDBErrorRecordT* list, int summary) {
    if (!list) return;
    if (summary == 0) {
        // The text is built here, before the thread starts, and captured by value. The thread
        // therefore never touches the record list, which belongs to the caller.
        std::string text = LoggingFailureText(list, "\r\n");
        text += "\r\n\r\nFurther logging errors for this image will not be reported.\r\nClick OK "
                "to continue output, or Cancel to stop output.";
        // The question runs on its own thread so that the code that was writing a log line need
        // not wait for the operator's answer.
        auto thread = plat::start_thread(
            [text]() -> uint32_t {
                const int answer = plat::message_box(text, "Logging Error",
                                                     plat::kMbOkCancel | plat::kMbDefButton2 |
                                                         plat::kMbSystemModal | plat::kMbTopmost);
                // The queue is checked after the answer, not before the question, because the jobs
                // may have finished while the box was open. Cancel then does nothing.
                if (answer == plat::kIdCancel && g.queued > 0) SetAbort();
                return 0;
            },
            "logging failure");
        (void)thread;
        return;
    }
    int count = 0;
    std::string lines;
    // Follows the pNext links to a null end, counting the records while it joins their texts, one
    // line each.
    for (KxDBErrorRecordT* r = list; r; r = r->pNext, ++count)
        lines += LoggingFailureText(r, " ") + "\n";
    char head[64];
    if (count == 1)
        std::snprintf(head, sizeof head, "There was 1 logging failure.");
    else if (count < 100)
        std::snprintf(head, sizeof head, "There were %d logging failures.", count);
    else
        std::snprintf(head, sizeof head, "There were at least 100 logging failures.");
    plat::message_box(std::string(head) + "\n\n" + lines, "Logging Failure Report",
                      plat::kMbOkCancel);
}

} // namespace

std::string ErrText(int32_t code) {
    return KxErrToStr(static_cast<KxErrors::KxErrorT>(code));
}

// Each step has a fallback: without a "Logs" folder the program folder becomes the root, and
// without a process folder the logs go straight into the root. MoveLogFiles and AdjustDebugFiles
// build their paths from the values stored here, so this must run before them.
void SetUpLogFolders() {
    std::string root = std::string(g.programFolder) + "/Logs/";
    if (!MakeFolder(root)) root = std::string(g.programFolder) + "/";
    // The stored root ends in a slash. Later code appends folder names to it directly, so that
    // slash has to stay.
    std::snprintf(g.logRoot, sizeof g.logRoot, "%s", root.c_str());
    // The process id keeps instances of the same program apart. It is padded to at least four
    // digits: a program "Imager" with id 42 gives "Imager_0042", while a longer id is kept whole.
    std::snprintf(g.processFolderName, sizeof g.processFolderName, "%s_%04ld", g.programName,
                  static_cast<long>(plat::current_process_id()));
    std::string folder = root + g.processFolderName;
    if (!MakeFolder(folder)) folder = root;
    std::snprintf(g.processFolder, sizeof g.processFolder, "%s", folder.c_str());
}

// The settings and callbacks belong to one log id, so the call is needed for every log that should
// get the file header and the failure dialogs of this code.
void SetUpLogContext(long id, const char* module, const char* folder, const char* file) {
    KxDBSetContextModuleName(id, module);
    KxDBSetContextFolder(id, folder);
    KxDBSetContextLogName(id, file);
    KxDBSetContextNaming(id, 2);
    KxDBSetContextNewFileFlag(id, 1);
    KxDBSetContextTimeStamp(id, 1);
    KxDBSetContextDateStamp(id, 0);
    KxDBRegisterContextCallbacks(id, KxDBFileHook, nullptr, nullptr, nullptr);
    KxDBSetContextErrorCallback(id, OnLoggingFailure);
    KxDBSetContextFirstWriteCallback(id, WriteLogFileHeader);
    KxDBSetContextNoModule(id, 1);
}

// While a file header is being written, the line goes to that header's log instead of the
// context's, at level 0 and without a copy prefix. An override of -1 means that no header is in
// progress.
void LogInfo(JobEntryT* ctx, uint32_t level, uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    // Read once into a local, so that the id tested is also the id written to.
    const long override = g.headerOverride;
    if (override != -1) {
        Write(override, 0, flags, "INFO: " + text);
        return;
    }
    Write(LogIdOf(ctx), level, flags, BuildCopyPrefix(ctx) + "INFO: " + text);
}

// Unlike LogInfo, this does not look at the header override. A warning raised while a header is
// being written still goes to the log of its own context.
void LogWarning(JobEntryT* ctx, uint32_t level, uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    Write(LogIdOf(ctx), level, flags, BuildCopyPrefix(ctx) + "WARNING: " + text);
}

// Only the first error of a context is framed by the begin and end markers; later ones are single
// lines. Errors are written at level 0, and an empty text is dropped without using up the frame.
void LogError(JobEntryT* ctx, uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    if (text.empty()) return;
    // A null context becomes the process context here, because the errorDumped flag is read and
    // set through this pointer.
    JobEntryT* c = ctx ? ctx : &g.process;
    const long id = LogIdOf(c);
    const bool first = !c->errorDumped;
    if (first) Write(id, 0, flags, kBeginDump);
    Write(id, 0, flags, BuildCopyPrefix(c) + "ERROR: " + text);
    if (first) {
        Write(id, 0, flags, kEndDump);
        // Set on the context rather than on the log. A job without its own log writes to the
        // process log but still marks only itself.
        c->errorDumped = 1;
    }
}

JobEntryT* CurrentLogContext() {
    return RoutedContext(false);
}

// For callers that have no job at hand. The context is picked for each line and needs a queued
// job, so successive lines may go to different logs as the work moves on.
void LogInfoRouted(uint32_t level, uint32_t flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    const long override = g.headerOverride;
    if (override != -1) {
        Write(override, 0, flags, "INFO: " + text);
        return;
    }
    JobEntryT* ctx = RoutedContext(true);
    Write(LogIdOf(ctx), level, flags, BuildCopyPrefix(ctx) + "INFO: " + text);
}

// Level 0 stays 0 and higher levels are moved up by 10, so 1 becomes 11 and 3 becomes 13. That
// keeps the library's chatter apart from the imager's own low levels.
void LogImageLibraryMessage(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    // The finished text is passed through "%s" because it would otherwise be read as a format
    // again, and a percent sign in it would consume arguments that do not exist.
    LogInfoRouted(level == 0 ? 0u : static_cast<uint32_t>(level) + 10u, 0, "%s", text.c_str());
}

// A line counts as on when its level is not above the level of the log: at log level 5, level 5 is
// on and 6 is off. A null context asks the process log.
bool LogLevelOn(JobEntryT* ctx, uint32_t level) {
    return KxDBGetContextLevel(LogIdOf(ctx)) >= static_cast<long>(level);
}

// Routes without asking for a queued job, as CurrentLogContext does, whereas LogInfoRouted does
// ask for one.
int GetRoutedLogLevel() {
    return static_cast<int>(KxDBGetContextLevel(LogIdOf(RoutedContext(false))));
}

// The text is passed on as it came, without a prefix or "INFO: ". The context must not be null,
// since it may be marked here; both callers see to that.
static int PersonalityDebug(JobEntryT* ctx, unsigned level, int flags, const char* text) {
    if (!text) return 0;
    // A dump that arrives already framed counts as this context's first error, so a later LogError
    // does not write a second frame.
    if (std::strstr(text, "////////// BEGIN ERROR DUMP //////////")) ctx->errorDumped = 1;
    KxDBContextPrint(LogIdOf(ctx), level, static_cast<uint32_t>(flags), text);
    return 0;
}

int OnPersonalityDebugProcess(unsigned level, int flags, const char* text) {
    return PersonalityDebug(&g.process, level, flags, text);
}

int OnPersonalityDebugJob(unsigned level, int flags, const char* text) {
    // The current job gets the text only if jobs are queued and it has a log of its own. Otherwise
    // both the text and the dump mark go to the process context.
    JobEntryT* ctx = g.queued > 0 && g.cur && g.cur->logId ? g.cur : &g.process;
    return PersonalityDebug(ctx, level, flags, text);
}

void LogTimeStamp(JobEntryT* ctx, const char* text, uint32_t level) {
    const plat::SystemTime t = plat::local_time();
    // The day comes before the month, so 03/06 is the third of June.
    LogInfo(ctx, level, 0, "%s: %02d.%02d.%02d on %s, %02d/%02d/%04d\r\n", text, t.wHour, t.wMinute,
            t.wSecond, kShortDays[t.wDayOfWeek % 7], t.wDay, t.wMonth, t.wYear);
}

void LogTimeStampAlways(JobEntryT* ctx, const char* text) {
    LogTimeStamp(ctx, text, 0);
}

// Tells whether an error dump has been noted for the current job, or for the process when no job
// is queued. LogError and PersonalityDebug set the flag it reads.
uint32_t GetErrorReportedFlag() {
    if (g.queued > 0 && g.cur) return static_cast<uint32_t>(g.cur->errorDumped);
    return static_cast<uint32_t>(g.process.errorDumped);
}

// The first line is written for any failure; the details need a record, and fields that are zero
// or empty are left out. Every line is routed on its own.
void ReportError(int32_t code, const char* call, const PERSONALITY_ERROR_ST* record) {
    LogInfoRouted(0, 0, "ReportError: %s returned Error: %s\r\n", call, ErrText(code).c_str());
    if (!record) return;
    const KxErrors::KxERROR_ST& r = record->record;
    if (r.firstError)
        LogInfoRouted(0, 0, "ReportError: Task:     %s\r\n", ErrText(r.firstError).c_str());
    if (r.error) LogInfoRouted(0, 0, "ReportError: Error:    %s\r\n", ErrText(r.error).c_str());
    if (r.value) LogInfoRouted(0, 0, "ReportError: SysError: %ld\r\n", static_cast<long>(r.value));
    // The precision stops the read after 128 characters, even if the name has no terminator by
    // then.
    if (r.file[0]) LogInfoRouted(0, 0, "ReportError: File:     %.128s\r\n", r.file);
    if (r.line) LogInfoRouted(0, 0, "ReportError: Line:     %ld\r\n", static_cast<long>(r.line));
}

// Writes to the context it is given instead of routing. With a record, the opening and closing
// brackets appear even when none of its fields is set.
void ReportTestError(JobEntryT* ctx, int32_t code, const char* text,
                     const PERSONALITY_ERROR_ST* record) {
    LogInfo(ctx, 0, 0, "ReportTestError(): Context: %s\r\n", text ? text : "");
    LogInfo(ctx, 0, 0, "ReportTestError(): Error:   %s\r\n", ErrText(code).c_str());
    if (!record) return;
    const KxErrors::KxERROR_ST& r = record->record;
    LogInfo(ctx, 0, 0, "ReportTestError(): Error Structure [\r\n");
    if (r.firstError)
        LogInfo(ctx, 0, 0, "ReportTestError():   Task:         %s\r\n",
                ErrText(r.firstError).c_str());
    if (r.error)
        LogInfo(ctx, 0, 0, "ReportTestError():   Error:        %s\r\n", ErrText(r.error).c_str());
    if (r.value)
        LogInfo(ctx, 0, 0, "ReportTestError():   System Error: %ld\r\n",
                static_cast<long>(r.value));
    if (r.line)
        LogInfo(ctx, 0, 0, "ReportTestError():   Line:         %ld\r\n", static_cast<long>(r.line));
    if (r.file[0]) LogInfo(ctx, 0, 0, "ReportTestError():   File:         '%.128s'\r\n", r.file);
    LogInfo(ctx, 0, 0, "ReportTestError(): ]\r\n");
}

// Moves a file or a folder. Mends a move to another file system, where a
// rename cannot go: the logs are copied there and the originals removed.
static void MovePath(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::rename(from, to, ec);
    // A successful rename also leaves here, with ec clear. Any other failure is handed back in ec
    // for the caller to report.
    if (ec != std::errc::cross_device_link) return;
    ec.clear();
    // Files of the same name at the destination are replaced.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    // The originals go only after the whole copy succeeded, so a failed copy leaves the source
    // logs in place.
    if (!ec) fs::remove_all(from, ec);
}

// Operation 1 merges the contents of one folder into another, 3 deletes "from" and ignores "to",
// and any other value moves the path as a whole. Returns 1 on success, or 0 after logging the
// error.
static int PerformFileOp(JobEntryT* ctx, const std::string& from, const std::string& to, int op,
                         const char* description) {
    std::error_code ec;
    if (op == 1) { // move the contents of a folder into another
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path target = fs::path(to) / it->path().filename();
            // A subfolder present on both sides is merged by recursion, because a rename cannot
            // replace a folder that has contents. The emptied source subfolder stays behind;
            // AdjustDebugFiles removes it with the old folder.
            if (fs::is_directory(target) && it->is_directory()) {
                PerformFileOp(ctx, it->path().string(), target.string(), 1, description);
                continue;
            }
            MovePath(it->path(), target, ec);
            if (ec) break;
        }
    } else if (op == 3) {
        fs::remove_all(from, ec);
    } else {
        MovePath(from, to, ec);
    }
    if (ec) {
        LogError(ctx, 0, "PerformFileOp(): Error %s - %s\r\n", description,
                 ErrText(static_cast<int32_t>(plat::from_errno(ec.value()) | 0x20000000u)).c_str());
        return 0;
    }
    return 1;
}

// A null or empty root means that the logs stay where they are. A missing separator is added, so
// "/data/logs" becomes "/data/logs/", as the stored log root needs one at its end.
void MoveLogFiles(const char* newRoot) {
    std::string root = newRoot ? newRoot : "";
    if (root.empty()) return;
    if (root.back() != '/' && root.back() != '\\') root += '/';
    const std::string from = std::string(g.logRoot) + g.processFolderName;
    const std::string to = root + g.processFolderName;
    LogInfo(&g.process, 2, 0, "MoveLogFiles(): Moving log folder '%s' from '%s' to '%s'\r\n",
            g.processFolderName, g.logRoot, to.c_str());
    // The debug lock keeps the folder moves apart; the file is closed first,
    // so that no line goes to a folder on the move.
    DebugLock();
    KxDBCloseContextFile(g.process.logId);
    std::error_code ec;
    // A rename needs an existing parent folder. The result is not tested here, because a root that
    // could not be made shows up as a failure of the move below.
    fs::create_directories(root, ec);
    if (PerformFileOp(&g.process, from, to, 4, "moving log folder")) {
        // Mends logs split between two roots: the root moves with the
        // folder. A later AdjustDebugFiles looks for the folder below the log
        // root, and with the old root left here it would rename a folder
        // that is gone.
        std::snprintf(g.logRoot, sizeof g.logRoot, "%s", root.c_str());
        // The folder records and the log context change only after a successful move. After a
        // failure they still name the old folder, where the files remain.
        std::snprintf(g.processFolder, sizeof g.processFolder, "%s", to.c_str());
        KxDBSetContextFolder(g.process.logId, g.processFolder);
    }
    DebugUnlock();
}

// Mends unsafe input: a queue name from the parent becomes a folder below the
// log root, and a name that could reach outside it or is no folder name (a
// folder separator, ".", ".." or nothing at all) is refused. A name that the
// process folder records cannot hold whole is refused too: cut short, they
// would name a folder that the move never made, and later lines and moves
// would go astray.
static bool SafeFolderName(const char* name) {
    if (!name || !*name) return false;
    if (std::strpbrk(name, "/\\")) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    const std::size_t length = std::strlen(name);
    // Strictly less leaves room for the terminating zero: a buffer of 64 bytes takes 63 characters
    // and refuses 64. The second test measures the full path, the log root plus the name.
    return length < sizeof g.processFolderName &&
           std::strlen(g.logRoot) + length < sizeof g.processFolder;
}

// Renames the process folder to the queue name below the same log root. If that folder already
// exists, the logs are merged into it and the old folder is deleted. All open logs are closed
// before the move and pointed to the new folder after it.
void AdjustDebugFiles(const char* queueName) {
    if (!SafeFolderName(queueName)) {
        LogWarning(&g.process, 0, 0,
                   "AdjustDebugFiles(): Queue name '%s' cannot name a log folder - logs stay in "
                   "'%s'\r\n",
                   queueName ? queueName : "", g.processFolder);
        return;
    }
    LogInfo(&g.process, 0, 0, "AdjustDebugFiles(): Renaming log folder from '%s' to '%s'\r\n",
            g.processFolderName, queueName);
    LogInfo(&g.process, 0, 0,
            "AdjustDebugFiles(): Will update information for all log files for this process\r\n");
    const std::string to = std::string(g.logRoot) + queueName;
    const std::string from = std::string(g.logRoot) + g.processFolderName;
    std::error_code ec;
    // Decides between merge and move: an existing target gets the contents (1), otherwise the
    // whole folder is renamed (4).
    const bool exists = fs::is_directory(to, ec);
    LogInfo(&g.process, 5, 0, "AdjustDebugFiles(): Source = '%s'\r\n", from.c_str());
    LogInfo(&g.process, 5, 0, "AdjustDebugFiles(): Dest   = '%s'\r\n", to.c_str());
    // The debug lock keeps two folder moves apart; every file is closed
    // first, so that no line goes to a folder on the move.
    DebugLock();
    KxDBCloseContextFile(g.process.logId);
    // The pool is locked only while it is walked and not during the file work. The lock is taken
    // inside the debug lock, here and again below; other code that needs both must keep this order
    // or risk a deadlock.
    GetLock();
    for (JobEntryT* e : g.pool)
        if (e && e->logId) KxDBCloseContextFile(e->logId);
    ReleaseLock();
    int ok = PerformFileOp(&g.process, from, to, exists ? 1 : 4, "moving files");
    // The result is not kept: the files have been moved by then, so a leftover old folder is
    // logged but does not stop the update of the paths.
    if (ok && exists) PerformFileOp(&g.process, from, {}, 3, "deleting old folder");
    if (ok) {
        std::snprintf(g.processFolder, sizeof g.processFolder, "%s", to.c_str());
        std::snprintf(g.processFolderName, sizeof g.processFolderName, "%s", queueName);
        // The context is pointed to the new folder before the next lines are logged, because a
        // line written earlier would still use the old path.
        KxDBSetContextFolder(g.process.logId, g.processFolder);
        KxDBSetContextModuleName(g.process.logId, g.processFolderName);
        LogInfo(&g.process, 0, 0, "AdjustDebugFiles(): Updated default LogPath to '%s'\r\n",
                g.processFolder);
        LogInfo(&g.process, 0, 0, "AdjustDebugFiles(): Updated default ModuleName to '%s'\r\n",
                g.processFolderName);
        GetLock();
        for (JobEntryT* e : g.pool) {
            if (!e || !e->logId) continue;
            KxDBSetContextFolder(e->logId, g.processFolder);
            // Zeroed first, so that it is a valid empty string if the call below stores nothing.
            char name[260] = {};
            KxDBGetContextModuleName(e->logId, name, sizeof name);
            // The change is noted twice, in the job's own log and in the process log, so that
            // either one shows where the job's lines went.
            LogInfo(e, 0, 0, "AdjustDebugFiles(): Updated log path for '%s' to '%s'\r\n", name,
                    g.processFolder);
            LogInfo(&g.process, 0, 0, "AdjustDebugFiles(): Updated log path for '%s' to '%s'\r\n",
                    name, g.processFolder);
        }
        ReleaseLock();
    }
    DebugUnlock();
}

// SetUpLogContext registers this as the first-write callback. Setting the override sends info
// lines into the new log: for id 7, the level 5 lines of DumpVersions are written to log 7 at
// level 0.
void WriteLogFileHeader(long id) {
    g.headerOverride = id;
    KxDBContextPrint(id, 0, 0, "+*+*+*+*+*+*+*+*+*+*+*+*\r\n");
    OsVersionRecordT version;
    vdGetOSVersion(&version);
    vdLogOSVersion(&version);
    KxDBContextPrint(id, 0, 0, "+*+*+*+*+*+*+*+*+*+*+*+*\r\n");
    DumpVersions();
    KxDBContextPrint(id, 0, 0, "+*+*+*+*+*+*+*+*+*+*+*+*\r\n");
    // Has to be reached on every way out. If the override stayed set, later info lines of all jobs
    // would keep going into this one log.
    g.headerOverride = -1;
}

// "ProductVersion" of the product's machine key, with its service pack.
static std::string GetProductVersion() {
    plat::HKEY key = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane Designs\\Vessik",
                           plat::KEY_READ, &key) != 0)
        return "Unknown";
    auto query = [&](const char* name, std::string& out) {
        char value[256] = {};
        // One byte less than the buffer, which starts zeroed, so the value stays terminated even
        // when it fills all the space offered.
        uint32_t size = sizeof value - 1;
        unsigned long type = 0;
        const uint32_t r = plat::reg_query_value(key, name, &type, value, &size);
        // Only plain string values are accepted. On failure the output string is left untouched,
        // so the caller's default survives.
        if (r != 0 || type != plat::REG_SZ) {
            LogWarning(&g.process, 5, 0, "RegQueryValueEx ( hKey, %s ) failed - %s\r\n", name,
                       ErrText(static_cast<int32_t>(r | 0x20000000u)).c_str());
            return false;
        }
        out = value;
        return true;
    };
    std::string version = "Unknown", sp;
    // The result can be ignored, since the version stays "Unknown" when the value cannot be read.
    query("ProductVersion", version);
    // With version "11", a service pack of "0" gives "11", "2" gives "11 SP2", and an unreadable
    // one gives "11 SP ?".
    if (!query("SPVersion", sp))
        version += " SP ?";
    else if (sp != "0")
        version += " SP" + sp;
    plat::reg_close_key(key);
    return version;
}

// Called from WriteLogFileHeader, the routed lines land in the new log at level 0. Called with no
// header in progress, they go to the routed job's log at level 5.
void DumpVersions() {
    LogInfoRouted(5, 0, "Company Name: %s\r\n", g.manufacturer);
    LogInfoRouted(5, 0, "Product Name: %s\r\n", g.product);
    LogInfoRouted(5, 0, "Product Version: %s\r\n", GetProductVersion().c_str());
    LogInfoRouted(5, 0, "Application Name: %s\r\n", g.programName);
    LogInfoRouted(5, 0, "Application Version: %s\r\n",
                  GetFileProductVersion(plat::current_program_path()).c_str());
    DumpLibraryVersions(&g.process);
}
