// Per-context debug log (see KxDBContext.h).
#include "KxDBContext.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/error.h"
#include "platform/notify.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace {

// Unit for the fixed text buffers: names take one unit, a folder two and a full path three. Longer
// text is cut by Copy rather than overflowing.
constexpr std::size_t kNameSize = 260;
const char* const kDays[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// One log slot of the fixed table. Slots are reused after closing, so a new field also needs its
// start value in ResetContext. Apart from a few unlocked reads, the fields are used with lock
// held.
struct Context {
    long id = 0;
    uint32_t level = 0;
    // Level of the line now being printed. Hooks have a fixed signature, so KxDBContextPrint
    // leaves the level here for KxDBFileHook to put in the prefix.
    uint32_t lineLevel = 0;
    KxDBHookT hooks[4] = {};
    // Weekday of the file last written, or 0xFFFF while no day has been noted. CheckDayChange then
    // skips the switch-over notes.
    uint16_t weekday = 0xFFFF;
    char appName[kNameSize] = {};
    char folder[kNameSize * 2] = {};
    char logName[kNameSize] = {};
    char moduleName[kNameSize] = {};
    // 0 keeps one file, 1 adds the weekday to the file name, 2 puts the file in a weekday folder.
    uint16_t naming = 0;
    int timeStamp = 0;
    // Set once the tag line is in the current file. The file is reopened for every line, so
    // without this the tag line would repeat.
    int headerWritten = 0;
    int newFile = 0;
    int inUse = 0;
    int raw = 0;
    int noModule = 0;
    int dateStamp = 0;
    KxDBErrorCallbackT errorCallback = nullptr;
    KxDBFirstWriteCallbackT firstWrite = nullptr;
    int firstWritePending = 1;
    // Linked list in order of occurrence, owned by the context until KxDBCloseContext detaches it.
    KxDBErrorRecordT* errors = nullptr;
    int errorCount = 0;
    // A latch: the first error sets it and ResetContext clears it, so later errors are recorded
    // without a callback.
    int errorInProgress = 0;
    // Recursive because ReportError runs the error callback with the lock held, and that callback
    // may call the setters on the same thread.
    std::recursive_mutex lock;
    std::FILE* file = nullptr;
    // Path left behind by a weekday switch. Together with dayChanged it waits here until
    // KxDBFileHook writes it into the new file.
    char oldPath[kNameSize * 3] = {};
    int dayChanged = 0;
};

bool g_initialised = false;
plat::SystemTime g_started{};
// Guards initialisation and the handing out of slots. Where both locks are needed, this one is
// taken before a context's lock.
std::mutex g_tableLock;
Context g_contexts[kKxDBMaxContexts];
KxDBClockT g_clock = nullptr;

plat::SystemTime Now() {
    return g_clock ? g_clock() : plat::local_time();
}

// Accepts two forms of id. Slot ids count down from -1, so -3 is slot 2; context ids are single
// bits, so 4 is slot 2 as well. Zero and mixed bits such as 3 give -1.
int SlotOf(long id) {
    if (id <= -1 && id >= -kKxDBMaxContexts) return static_cast<int>(-id - 1);
    for (int i = 0; i < kKxDBMaxContexts; ++i)
        if (id == (1L << i)) return i;
    return -1;
}

// The context of an id for the accessors: none for negative or unknown ids.
Context* Find(long id) {
    if (!g_initialised || id <= 0) return nullptr;
    const int slot = SlotOf(id);
    if (slot < 0) return nullptr;
    Context& c = g_contexts[slot];
    // A closed slot has id 0, so its old id finds nothing. Once the slot is opened again it gets
    // the same id back, and a stale copy of the id then matches the new context.
    return c.id == id ? &c : nullptr;
}

// Cuts text that is too long, ends it with a zero and takes null as empty. A size of 0 leaves the
// target untouched.
void Copy(char* to, std::size_t size, const char* from) {
    if (!size) return;
    std::snprintf(to, size, "%s", from ? from : "");
}

// Brings a slot back to its start values and closes its file. The error list is dropped, not
// freed, so the caller must free or detach it first.
void ResetContext(Context& c, uint32_t level) {
    c.id = 0;
    c.level = level;
    c.lineLevel = 0;
    for (auto& h : c.hooks)
        h = nullptr;
    c.weekday = 0xFFFF;
    c.appName[0] = c.folder[0] = c.logName[0] = c.moduleName[0] = 0;
    c.naming = 0;
    c.timeStamp = c.headerWritten = c.newFile = c.inUse = c.raw = c.noModule = c.dateStamp = 0;
    c.errorCallback = nullptr;
    c.firstWrite = nullptr;
    c.firstWritePending = 1;
    c.errors = nullptr;
    c.errorCount = 0;
    c.errorInProgress = 0;
    if (c.file) std::fclose(c.file);
    c.file = nullptr;
    c.oldPath[0] = 0;
    c.dayChanged = 0;
}

void FreeErrors(Context& c) {
    for (KxDBErrorRecordT* r = c.errors; r;) {
        KxDBErrorRecordT* next = r->pNext;
        delete r;
        r = next;
    }
    c.errors = nullptr;
    c.errorCount = 0;
}

// Records one failed logging step; the first one goes to the error callback.
void ReportError(Context& c, const char* step, uint32_t error, int line) {
    // Once the list is full, further errors leave no record and reach no callback.
    if (c.errorCount >= kKxDBMaxErrorRecords) return;
    auto* r = new KxDBErrorRecordT;
    Copy(r->step, sizeof r->step, step);
    Copy(r->sourceFile, sizeof r->sourceFile, "KxDBContext.cpp");
    // The flag goes into the stored code alone; the text below is looked up with the plain error.
    // Error 5 is stored as 0x20000005.
    r->errorCode = error | 0x20000000u;
    std::string text;
    if (!plat::error_message(error, text)) text = "Unknown error " + std::to_string(error);
    Copy(r->errorText, sizeof r->errorText, text.c_str());
    // An unset weekday would be out of range for a day, so index 0 stands in for it, and the
    // recorded path shows SUN if the naming uses weekdays.
    KxDBMakeLogPath(c.folder, c.logName, c.naming, c.weekday == 0xFFFF ? 0 : c.weekday, 1,
                    r->logFile, sizeof r->logFile);
    r->line = static_cast<uint16_t>(line);
    r->context = c.id;
    r->time = Now();
    r->threadId = plat::current_thread_id();
    r->threadPriority = plat::current_thread_priority();
    r->level = c.lineLevel;
    // Walks the links rather than the records, so an empty list needs no case of its own: the
    // first record lands in c.errors itself.
    KxDBErrorRecordT** tail = &c.errors;
    while (*tail)
        tail = &(*tail)->pNext;
    *tail = r;
    ++c.errorCount;
    // The callback gets the record with a second argument of 0, while the context still owns it
    // and its lock is held. The call at closing passes the whole list with 1.
    if (!c.errorInProgress) {
        c.errorInProgress = 1;
        if (c.errorCallback) c.errorCallback(r, 0);
    }
}

// A step can fail with ec clear, for example when is_directory just answers false because a file
// has that name. The platform's last error is used then.
uint32_t ErrnoError(const std::error_code& ec) {
    return ec ? plat::from_errno(ec.value()) : plat::last_error();
}

// Needs an open c.file. The flush makes a failure that buffering would hide show up here, where
// step still names the piece being written.
bool WriteChunk(Context& c, const std::string& text, const char* step) {
    if (std::fwrite(text.data(), 1, text.size(), c.file) != text.size() || std::fflush(c.file)) {
        ReportError(c, step, plat::set_last_error_from_errno(), __LINE__);
        return false;
    }
    return true;
}

// Uses today's weekday, not c.weekday, so the result can differ from the path of the last written
// line until CheckDayChange has run.
void CurrentPath(Context& c, char* out, std::size_t size) {
    const plat::SystemTime now = Now();
    KxDBMakeLogPath(c.folder, c.logName, c.naming, now.wDayOfWeek, 1, out, size);
}

bool SameDate(const plat::SystemTime& a, const plat::SystemTime& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

// Opens (creating or truncating) the current file; writes the header into a
// file created here, and the tag line once per context and file.
void OpenLogFile(Context& c) {
    // Callers look at c.file for the outcome. It stays null if the folder or the file cannot be
    // had; a failure after fopen is reported but leaves the file open.
    char path[kNameSize * 3];
    CurrentPath(c, path, sizeof path);
    const plat::SystemTime now = Now();
    std::error_code ec;
    bool truncate = false, created = false;
    if (fs::exists(path, ec)) {
        const auto written = fs::last_write_time(path, ec);
        // Weekday names come round again after a week. A file last written on Monday the 1st and
        // opened on Monday the 8th is emptied; one written earlier the same day is kept, since the
        // date matches.
        if (!ec) {
            const auto sys = std::chrono::file_clock::to_sys(written);
            const int64_t seconds =
                std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
            plat::FileTime local = 0;
            plat::SystemTime st{};
            // The write time is converted to local time because Now() is compared with it. If a
            // conversion fails, the file keeps its content.
            if (plat::file_time_to_local(plat::file_time_from_unix(seconds), local) &&
                plat::file_time_to_system_time(local, st) && st.wDayOfWeek == now.wDayOfWeek &&
                !SameDate(st, now))
                truncate = true;
        }
    } else {
        const fs::path parent = fs::path(path).parent_path();
        bool made = parent.empty() || fs::is_directory(parent, ec);
        // Success is judged by is_directory, because create_directories also returns false when
        // the folder is already there.
        for (int attempt = 0; !made && attempt < 10; ++attempt) {
            fs::create_directories(parent, ec);
            made = fs::is_directory(parent, ec);
        }
        if (!made) {
            ReportError(
                c, (std::string("Rebuilding log file path: <") + parent.string() + ">").c_str(),
                ErrnoError(ec), __LINE__);
            return;
        }
        created = true;
    }
    // Append mode sends writes to the current end, also after the truncation by path below. Binary
    // mode keeps the \r\n pairs as they are written.
    c.file = std::fopen(path, "a+b");
    if (!c.file) {
        ReportError(c, "Opening log file", plat::set_last_error_from_errno(), __LINE__);
        return;
    }
    if (truncate) {
        fs::resize_file(path, 0, ec);
        // A failed truncation is recorded, and logging goes on behind the old content.
        if (ec) ReportError(c, "Truncating log file", ErrnoError(ec), __LINE__);
    }
    if (created) {
        char header[kNameSize * 4];
        const std::string rule(64, '=');
        std::snprintf(header, sizeof header,
                      "%s\r\nFile: %s%sCreated at %02d:%02d:%02d.%03d on %02d/%02d/%04d%s%s\r\n",
                      rule.c_str(), path, "\r\n", now.wHour, now.wMinute, now.wSecond,
                      now.wMilliseconds, now.wDay, now.wMonth, now.wYear, "\r\n", rule.c_str());
        if (!WriteChunk(c, header, "Writing file creation info to log file")) return;
    }
    if (std::fseek(c.file, 0, SEEK_END) != 0) {
        ReportError(c, "Setting log file append point", plat::set_last_error_from_errno(),
                    __LINE__);
        return;
    }
    // Raw lines have no columns to explain, so the tag line waits for the first line with a
    // prefix. The flag is set after a successful write, so a failed one is tried again at the next
    // opening.
    if (!c.headerWritten && !c.raw) {
        std::string tag = "TagFields:\r\nTimeStamp    Lvl  ThrdIDPrty ";
        if (!c.noModule) tag += "Module ";
        tag += " Message\r\n";
        if (WriteChunk(c, tag, "Writing tag line to log file")) c.headerWritten = 1;
    }
}

void CloseFile(Context& c) {
    if (c.file) std::fclose(c.file);
    c.file = nullptr;
}

// Weekday switch: notes the old file, makes the new weekday's folder.
void CheckDayChange(Context& c) {
    // Without a weekday in the path there is nothing to switch.
    if (c.naming == 0) return;
    const plat::SystemTime now = Now();
    if (c.weekday == now.wDayOfWeek) return;
    char oldPath[kNameSize * 3] = {};
    const bool hadDay = c.weekday != 0xFFFF;
    // Built before the folder step, which may set naming to 0; after that the old weekday path
    // could no longer be derived.
    if (hadDay)
        KxDBMakeLogPath(c.folder, c.logName, c.naming, c.weekday, 1, oldPath, sizeof oldPath);
    if (c.naming == 2) {
        // Joined by the same rules as in KxDBMakeLogPath. The two must agree, or the folder made
        // here is not the one the log is opened in.
        std::string folder = c.folder[0] ? c.folder : ".";
        if (folder.back() != '/' && folder.back() != '\\') folder += '/';
        folder += kDays[now.wDayOfWeek % 7];
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!fs::is_directory(folder, ec)) {
            char text[kNameSize * 3];
            std::string why;
            plat::error_message(plat::from_errno(ec ? ec.value() : ENOENT), why);
            std::snprintf(text, sizeof text, "Failed to create folder '%s' - error %s\r\n",
                          folder.c_str(), why.c_str());
            if (!c.file) OpenLogFile(c);
            if (c.file) WriteChunk(c, text, "Writing log message to log file");
            // Without the weekday folder the context falls back to one file in its base folder.
            // The check at the top then returns early, so this lasts until the naming is set
            // again.
            c.naming = 0;
            CloseFile(c);
        } else {
            // The folder may still hold files from the same weekday a week ago. They are removed
            // on a separate thread, so the line being logged does not wait for it.
            KxDBStartOldLogRemoval(folder.c_str(), 7);
        }
    }
    if (hadDay) {
        char newPath[kNameSize * 3];
        KxDBMakeLogPath(c.folder, c.logName, c.naming, now.wDayOfWeek, 1, newPath, sizeof newPath);
        // The closing note goes into the old file through a handle of its own; KxDBFileHook writes
        // the matching note at the other end.
        std::FILE* old = std::fopen(oldPath, "ab");
        if (old) {
            std::fprintf(old, "Logging changing to '%s'\r\n", newPath);
            std::fclose(old);
        }
        CloseFile(c);
        // The new weekday's file needs its own tag line.
        c.headerWritten = 0;
        Copy(c.oldPath, sizeof c.oldPath, oldPath);
        c.dayChanged = 1;
    }
    // Stored last: the steps above, and error records made by them, still refer to the old day.
    c.weekday = now.wDayOfWeek;
}

} // namespace

// Replaces the time source for every context; null goes back to the system's local time. The age
// limit for old logs does not use this clock.
void KxDBSetClock(KxDBClockT clock) {
    g_clock = clock;
}

// Folder "logs", name "app" and weekday 1 with extension give "logs/app.log" for mode 0,
// "logs/app_MON.log" for mode 1 and "logs/MON/app.log" for mode 2. An empty folder becomes ".",
// which also keeps path.back() valid.
void KxDBMakeLogPath(const char* folder, const char* name, uint16_t mode, uint16_t weekday,
                     int addExtension, char* out, std::size_t size) {
    std::string path = folder && *folder ? folder : ".";
    if (path.back() != '/' && path.back() != '\\') path += '/';
    if (mode == 2) path += std::string(kDays[weekday % 7]) + "/";
    path += name ? name : "";
    if (mode == 1) path += std::string("_") + kDays[weekday % 7];
    if (addExtension) path += ".log";
    Copy(out, size, path.c_str());
}

// Prepares the whole table before a context can be opened. A second call changes nothing until
// KxDBDeinitialise has run.
void KxDBInitialise(uint32_t level, const char* appName, const char* modulePath, KxDBHookT hook1,
                    KxDBHookT hook2, KxDBHookT hook3, KxDBHookT hook4) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (g_initialised) return;
    g_started = plat::local_time();
    for (Context& c : g_contexts) {
        ResetContext(c, level);
        Copy(c.appName, sizeof c.appName, appName);
        // The log name defaults to the module's file name without folder and extension:
        // "bin/tool.dll" gives "tool".
        if (modulePath && *modulePath)
            Copy(c.logName, sizeof c.logName, fs::path(modulePath).stem().string().c_str());
        c.hooks[0] = hook1;
        c.hooks[1] = hook2;
        c.hooks[2] = hook3;
        c.hooks[3] = hook4;
    }
    g_initialised = true;
}

void KxDBDeinitialise() {
    if (!g_initialised) return;
    // Contexts are closed while g_initialised is still set, because Find returns nothing once it
    // is cleared. The table lock is taken afterwards, so it is not held while error callbacks run.
    for (Context& c : g_contexts)
        if (c.id) KxDBCloseContext(c.id);
    std::lock_guard<std::mutex> guard(g_tableLock);
    g_initialised = false;
}

int KxDBIsInitialised() {
    return g_initialised ? 1 : 0;
}

// Hands out the first free slot, with ids 1, 2, 4 and so on. Callers must check for -1, as
// KxDBContextPrint takes a negative id to mean every opened context.
long KxDBOpenContext() {
    if (!g_initialised) return -1;
    std::lock_guard<std::mutex> guard(g_tableLock);
    for (int i = 0; i < kKxDBMaxContexts; ++i) {
        Context& c = g_contexts[i];
        std::lock_guard<std::recursive_mutex> inner(c.lock);
        // A slot used for the first time has the level, names and hooks from KxDBInitialise. A
        // slot that was closed before starts at level 0 without hooks or names until they are set.
        if (!c.inUse) {
            c.id = 1L << i;
            c.inUse = 1;
            return c.id;
        }
    }
    return -1;
}

void KxDBCloseContext(long id) {
    Context* c = Find(id);
    if (!c) return;
    KxDBErrorCallbackT callback = nullptr;
    KxDBErrorRecordT* list = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(c->lock);
        for (auto& h : c->hooks)
            h = nullptr;
        callback = c->errorCallback;
        // The list leaves the context here: the callback may show a message
        // box, and runs once the context's lock is released.
        list = c->errors;
        // With the list detached, FreeErrors has nothing to delete and just resets the count.
        c->errors = nullptr;
        FreeErrors(*c);
        const uint32_t level = c->level;
        ResetContext(*c, level);
        c->level = 0;
    }
    // Runs if at least one error was recorded. The records are deleted right after the call, so
    // the callback must not keep pointers to them.
    if (callback && list) callback(list, 1);
    for (KxDBErrorRecordT* r = list; r;) {
        KxDBErrorRecordT* next = r->pNext;
        delete r;
        r = next;
    }
}

// Filters a line by level and passes it to the hooks, which do the output. The context carries the
// level and raw flag to them.
void KxDBContextPrint(long id, uint32_t level, uint32_t flags, const char* text) {
    if (!g_initialised || !text) return;
    // A negative id, the slot ids -1 to -10 among them, means every opened
    // context.
    if (id < 0) {
        // The inner call gets a positive id, so it goes one level deep, and each context applies
        // its own level limit.
        for (Context& c : g_contexts)
            if (c.id) KxDBContextPrint(c.id, level, flags, text);
        return;
    }
    const int slot = SlotOf(id);
    if (slot < 0) return;
    Context& c = g_contexts[slot];
    // Lower numbers matter more: a context at level 3 takes levels 0 to 3 and drops 4.
    if (!c.inUse || level > c.level) return;
    KxDBHookT hooks[4];
    char module[kNameSize];
    {
        std::lock_guard<std::recursive_mutex> guard(c.lock);
        c.lineLevel = level;
        c.raw = (flags & kKxDBRawFlag) ? 1 : 0;
        // The hooks are copied so that they can run without the lock; one of them may block, as
        // KxDBMessageBoxHook does.
        for (int i = 0; i < 4; ++i)
            hooks[i] = c.hooks[i];
        KxDBGetContextModuleName(c.id, module, sizeof module);
    }
    // The first hook needs no flag; the others need bits 2, 4 and 8. Flags of 10 therefore run the
    // first, second and fourth hooks, where set.
    if (hooks[0]) hooks[0](c.id, module, text);
    if (hooks[1] && (flags & 2)) hooks[1](c.id, module, text);
    if (hooks[2] && (flags & 4)) hooks[2](c.id, module, text);
    if (hooks[3] && (flags & 8)) hooks[3](c.id, module, text);
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.lineLevel = 0;
    c.raw = 0;
}

// Has the hook signature, so it can be registered as one. It writes a line into the context's
// file, which is opened and closed again for that line.
void KxDBFileHook(long id, const char* moduleName, const char* text) {
    const int slot = SlotOf(id);
    if (slot < 0 || !text) return;
    Context& c = g_contexts[slot];
    KxDBFirstWriteCallbackT firstWrite = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(c.lock);
        if (!c.inUse) return;
        // Must come before the opening, since it can change the naming, close the file and ask for
        // a new tag line.
        CheckDayChange(c);
        if (!c.file) OpenLogFile(c);
        if (c.file) {
            // Each piece of the line is its own write, so that a failure
            // names the piece it failed on.
            if (c.dayChanged && c.oldPath[0]) {
                const std::string moved =
                    std::string("Logging changed from '") + c.oldPath + "'\r\n";
                // Cleared before the write, so a note that fails is not repeated with the next
                // line.
                c.dayChanged = 0;
                c.oldPath[0] = 0;
                if (!WriteChunk(c, moved, "Writing log message to log file")) {
                    CloseFile(c);
                    return;
                }
            }
            bool ok = true;
            if (!c.raw) {
                const plat::SystemTime t = Now();
                char piece[128] = {};
                if (c.timeStamp) {
                    // The date is part of the time stamp piece, so dateStamp has no effect unless
                    // timeStamp is set too.
                    if (c.dateStamp)
                        std::snprintf(piece, sizeof piece, "%02d:%02d:%02d:%03d %02d/%02d/%04d ",
                                      t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDay,
                                      t.wMonth, t.wYear);
                    else
                        std::snprintf(piece, sizeof piece, "%02d:%02d:%02d:%03d ", t.wHour,
                                      t.wMinute, t.wSecond, t.wMilliseconds);
                    ok = WriteChunk(c, piece, "Writing Timestamp to log file");
                }
                if (ok) {
                    // The mask keeps a negative priority to two digits: -1 is shown as 0xff.
                    std::snprintf(piece, sizeof piece, "%04u 0x%04x 0x%02x ", c.lineLevel,
                                  plat::current_thread_id(),
                                  plat::current_thread_priority() & 0xFF);
                    ok = WriteChunk(c, piece, "Writing Thread details to log file");
                }
                if (ok && !c.noModule) {
                    const std::string module =
                        std::string("[ ") +
                        (moduleName && *moduleName ? moduleName : c.moduleName) + " ] ";
                    ok = WriteChunk(c, module, "Writing ModuleName to log file");
                }
            }
            // No line end is added; the text has to bring its own.
            if (ok) WriteChunk(c, text, "Writing log message to log file");
            CloseFile(c);
        }
        // Stays pending until a callback is set, so one registered after some lines still fires at
        // the next line. It does not depend on the file having opened.
        if (c.firstWritePending && c.firstWrite) {
            c.firstWritePending = 0;
            firstWrite = c.firstWrite;
        }
    }
    // Called after the lock is released, so the callback can use the log from other threads
    // without blocking them.
    if (firstWrite) firstWrite(id);
}

void KxDBMessageBoxHook(long id, const char* moduleName, const char* text) {
    plat::message_box(text ? text : "", moduleName ? moduleName : "",
                      plat::kMbOk | plat::kMbIconError | plat::kMbSystemModal);
}

// Without a stored name the id makes one: 4 gives "DLL-04". The same happens for an id that is not
// open.
char* KxDBGetContextModuleName(long id, char* buffer, std::size_t size) {
    Context* c = Find(id);
    if (!buffer || !size) return buffer;
    if (c && c->moduleName[0])
        Copy(buffer, size, c->moduleName);
    else
        std::snprintf(buffer, size, "DLL-%02ld", id);
    return buffer;
}

void KxDBGetContextLogPath(long id, char* buffer, std::size_t size) {
    if (!buffer || !size) return;
    buffer[0] = 0;
    Context* c = Find(id);
    if (!c || !c->inUse) return;
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    CurrentPath(*c, buffer, size);
}

// The next line opens the file again, so this does not stop logging.
void KxDBCloseContextFile(long id) {
    Context* c = Find(id);
    if (!c) return;
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    CloseFile(*c);
}

// Returns the size after the call: 0 for a missing or just emptied file, the old size if emptying
// failed. The file is emptied when it has reached size and truncate is exactly 1.
uint64_t KxDBCheckContextLogSize(long id, uint64_t size, int truncate) {
    Context* c = Find(id);
    if (!c) return 0;
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    char path[kNameSize * 3];
    CurrentPath(*c, path, sizeof path);
    std::error_code ec;
    const uint64_t now = fs::exists(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec) {
        ReportError(*c, "Getting log file size", ErrnoError(ec), __LINE__);
        return 0;
    }
    if (now >= size && truncate == 1) {
        CloseFile(*c);
        fs::resize_file(path, 0, ec);
        if (ec) {
            ReportError(*c, "Truncating log file", ErrnoError(ec), __LINE__);
            return now;
        }
        return 0;
    }
    return now;
}

void KxDBStartOldLogRemoval(const char* folder, int days) {
    if (!folder) return;
    // The thread outlives this call, so it works on its own copy; the callers pass pointers into a
    // local string or a context.
    const std::string where = folder;
    auto thread = plat::start_thread(
        [where, days]() -> uint32_t {
            std::error_code ec;
            // The cast comes before the multiplication, so a large number of days does not
            // overflow an int.
            const auto limit =
                fs::file_time_type::clock::now() - std::chrono::seconds(int64_t(days) * 86400);
            // Looks at the folder itself and not at its subfolders.
            for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
                const fs::path p = it->path();
                std::string ext = p.extension().string();
                for (char& ch : ext)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (ext != ".log" || !it->is_regular_file(ec)) continue;
                // A separate error code, because ec ends the loop: a file that cannot be read or
                // removed is passed over.
                std::error_code tec;
                const auto written = fs::last_write_time(p, tec);
                if (!tec && written < limit) fs::remove(p, tec);
            }
            return 0;
        },
        "old log removal");
    (void)thread;
}

// Covers the context's base folder. Weekday folders are handled when CheckDayChange enters them.
void KxDBStartLogCleanup(long id, int days) {
    Context* c = Find(id);
    if (!c) return;
    KxDBStartOldLogRemoval(c->folder[0] ? c->folder : ".", days);
}

// Stores the value under the lock and ignores ids that are not open. Nothing is reopened here; the
// new value counts from the next line.
#define KXDB_SETTER(name, field, type)                                                             \
    void name(long id, type value) {                                                               \
        Context* c = Find(id);                                                                     \
        if (!c) return;                                                                            \
        std::lock_guard<std::recursive_mutex> guard(c->lock);                                      \
        c->field = value;                                                                          \
    }
// An id that is not open gives 0 or null, which looks the same as a value that was set to that.
#define KXDB_GETTER(name, field, type)                                                             \
    type name(long id) {                                                                           \
        Context* c = Find(id);                                                                     \
        return c ? c->field : type{};                                                              \
    }

KXDB_SETTER(KxDBSetContextNaming, naming, uint16_t)
KXDB_GETTER(KxDBGetContextNaming, naming, uint16_t)
KXDB_SETTER(KxDBSetContextTimeStamp, timeStamp, int)
KXDB_GETTER(KxDBGetContextTimeStamp, timeStamp, int)
KXDB_SETTER(KxDBSetContextNewFileFlag, newFile, int)
KXDB_GETTER(KxDBGetContextNewFileFlag, newFile, int)
KXDB_SETTER(KxDBSetContextNoModule, noModule, int)
KXDB_GETTER(KxDBGetContextNoModule, noModule, int)
KXDB_SETTER(KxDBSetContextDateStamp, dateStamp, int)
KXDB_GETTER(KxDBGetContextDateStamp, dateStamp, int)
KXDB_SETTER(KxDBSetContextErrorCallback, errorCallback, KxDBErrorCallbackT)
KXDB_GETTER(KxDBGetContextErrorCallback, errorCallback, KxDBErrorCallbackT)
KXDB_SETTER(KxDBSetContextFirstWriteCallback, firstWrite, KxDBFirstWriteCallbackT)
KXDB_GETTER(KxDBGetContextFirstWriteCallback, firstWrite, KxDBFirstWriteCallbackT)

void KxDBSetContextLevel(long id, uint32_t level) {
    // Unlike the accessors built on Find, this takes slot ids too: -2 reaches slot 1 even before
    // it is opened. A positive id must belong to an open context.
    if (!g_initialised) return;
    const int slot = SlotOf(id);
    if (slot < 0) return;
    Context& c = g_contexts[slot];
    if (id > 0 && c.id != id) return;
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.level = level;
}

// Gives -1 before initialisation and 0 for an unknown id, the same as for a context at level 0.
long KxDBGetContextLevel(long id) {
    if (!g_initialised) return -1;
    const int slot = SlotOf(id);
    if (slot < 0) return 0;
    Context& c = g_contexts[slot];
    if (id > 0 && c.id != id) return 0;
    return static_cast<long>(c.level);
}

// Replaces the four hooks together, so a null removes the one in that place. Ids follow the same
// rule as in KxDBSetContextLevel.
void KxDBRegisterContextCallbacks(long id, KxDBHookT hook1, KxDBHookT hook2, KxDBHookT hook3,
                                  KxDBHookT hook4) {
    if (!g_initialised) return;
    const int slot = SlotOf(id);
    if (slot < 0) return;
    Context& c = g_contexts[slot];
    if (id > 0 && c.id != id) return;
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.hooks[0] = hook1;
    c.hooks[1] = hook2;
    c.hooks[2] = hook3;
    c.hooks[3] = hook4;
}

void KxDBSetContextAppName(long id, const char* name) {
    Context* c = Find(id);
    // An empty name is ignored, so the earlier one stays.
    if (!c || !name || !*name) return;
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    Copy(c->appName, sizeof c->appName, name);
}

void KxDBGetContextAppName(long id, char* buffer, std::size_t size) {
    Context* c = Find(id);
    Copy(buffer, size, c ? c->appName : "");
}

void KxDBSetContextLogName(long id, const char* path) {
    Context* c = Find(id);
    if (!c) return;
    std::string name = path ? path : "";
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    // Drops the last extension: "logs/app.v2.log" becomes "app.v2". A dot in first place is part
    // of the name, so ".log" stays whole.
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    CloseFile(*c);
    Copy(c->logName, sizeof c->logName, name.c_str());
}

void KxDBSetContextFolder(long id, const char* folder) {
    Context* c = Find(id);
    if (!c) return;
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    // The open file belongs to the old folder. Closing it and clearing headerWritten gives the
    // next line a new file with its own tag line.
    CloseFile(*c);
    Copy(c->folder, sizeof c->folder, folder);
    c->headerWritten = 0;
}

void KxDBGetContextLogFolderAndName(long id, char* buffer, std::size_t size) {
    Context* c = Find(id);
    if (!c) {
        Copy(buffer, size, "");
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    // Mode 0 without extension gives the plain base, such as "logs/app", whatever naming the
    // context uses.
    KxDBMakeLogPath(c->folder, c->logName, 0, 0, 0, buffer, size);
}

void KxDBSetContextModuleName(long id, const char* name) {
    Context* c = Find(id);
    if (!c) return;
    std::lock_guard<std::recursive_mutex> guard(c->lock);
    Copy(c->moduleName, sizeof c->moduleName, name);
}

// Gives the stored field as it is, empty if unset, without the "DLL-" name that
// KxDBGetContextModuleName makes up.
void KxDBGetContextModuleNameField(long id, char* buffer, std::size_t size) {
    Context* c = Find(id);
    Copy(buffer, size, c ? c->moduleName : "");
}
