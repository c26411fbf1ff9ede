// The debug print with its outputs and weekday log files.
//
// Process-wide state below is written by the program's main thread at
// start-up and shutdown, and when a hook is set or removed. Lines are
// serialised by the debug mutex: the window, debugger and file outputs run
// under it; the message-box output and every box raised under it are shown
// once it is released. A line being printed holds its own reference to the
// debug mutex, so removing the hooks on one thread while another prints
// cannot destroy the mutex between its wait and its release.
#include "KxDBWIN.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KxFileIO.h"
#include "KxInternal.h"
#include "KxMessageQueue.h"
#include "KxTracewin.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/named.h"
#include "platform/notify.h"
#include "platform/sync.h"

namespace kxsup {
namespace {

// The older message queue's trace lines: the program's debug print at
// level 1, to the log file.
void LegacyQueueTrace(const char* line) {
    KxDBprintf(1, kKxDBFile, "%s", line);
}

constexpr const char* kDefaultModule = "KxDB";
constexpr int kModuleNameSize = 264;
constexpr int kTodaysNameSize = 264;
constexpr std::size_t kMaxModuleInFileName = 255;

uint32_t g_level = 0;
uint32_t g_forcedType = 0;
// Each output is read once per line: a hook removed meanwhile is not called
// through a pointer that has gone null.
std::atomic<KxDBOutputFn> g_fileOut{nullptr};
std::atomic<KxDBOutputFn> g_windowOut{nullptr};
std::atomic<KxDBOutputFn> g_debuggerOut{nullptr};
std::atomic<KxDBOutputFn> g_boxOut{nullptr};
// The debug mutex: one of this process, or the one named "CorvaneDebugMutex"
// that every process of the programs asking for it shares.
struct DebugMutex {
    std::shared_ptr<plat::Mutex> local;
    std::shared_ptr<plat::NamedMutex> named;
    explicit operator bool() const { return local || named; }
    plat::Waitable& waitable() { return local ? static_cast<plat::Waitable&>(*local) : *named; }
    bool release() { return local ? local->release() : named->release(); }
    void reset() {
        local.reset();
        named.reset();
    }
};
DebugMutex g_mutex;
// Guards the handles in g_mutex while they are copied, made or dropped.
std::mutex g_mutexHandles;

DebugMutex CurrentMutex() {
    std::lock_guard<std::mutex> hold(g_mutexHandles);
    return g_mutex;
}
bool g_namedMutex = false;
constexpr const char* kSharedMutexName = "CorvaneDebugMutex";
char g_module[kModuleNameSize] = "KxDB";
char g_todaysName[kTodaysNameSize] = "";
KxFileHandle g_logFile = kKxInvalidHandle;

// A box to show, or a message-box output to call, once the mutex is free.
struct PendingBox {
    std::string text, caption;
    unsigned flags;
    KxDBOutputFn output;
};

// Boxes raised while this thread prints under the debug mutex.
thread_local int t_printDepth = 0;
thread_local std::vector<PendingBox>* t_pendingBoxes = nullptr;

void ShowPendingBoxes(std::vector<PendingBox>& boxes) {
    for (const PendingBox& b : boxes) {
        if (b.output)
            b.output(b.caption.c_str(), b.text.c_str());
        else
            plat::message_box(b.text, b.caption, b.flags);
    }
    boxes.clear();
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buf[600];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

constexpr unsigned kErrorBox = plat::kMbIconError | plat::kMbSystemModal;

std::string LogFileName(const char* module) {
    std::string name(module ? module : "");
    if (name.size() > kMaxModuleInFileName) name.resize(kMaxModuleInFileName);
    return name + ".log";
}

// Opens the log file for appending; tells the user in a message box when it
// cannot.
bool OpenLogFile(const char* module, uint32_t share) {
    const std::string name = LogFileName(module);
    g_logFile = KxOpenFileEx(name.c_str(), share, kKxGenericWrite, kKxOpenAlways, 0);
    if (g_logFile == kKxInvalidHandle)
        detail::ShowBox(Format("Failed to create/open log file %s, error %ld", name.c_str(),
                               static_cast<long>(plat::last_error())),
                        module ? module : "", kErrorBox);
    return g_logFile != kKxInvalidHandle;
}

void WritePart(const char* module, const char* text) {
    const std::size_t len = std::strlen(text);
    if (KxwriteFile(g_logFile, text, static_cast<uint32_t>(len)) != static_cast<int32_t>(len))
        detail::ShowBox(Format("Failed to write to %s log file, error %ld", module,
                               static_cast<long>(plat::last_error())),
                        "WHOOPS", kErrorBox);
}

} // namespace

namespace detail {

bool ContractFailed(const char* condition, const char* file, int line) {
    KxDBprintf(0, 1, "Contract failed: %s (%s:%d)\r\n", condition, file, line);
    std::fprintf(stderr, "Contract failed: %s (%s:%d)\n", condition, file, line);
    return false;
}

void ShowBox(const std::string& text, const std::string& caption, unsigned flags) {
    if (t_printDepth > 0 && t_pendingBoxes) {
        t_pendingBoxes->push_back(PendingBox{text, caption, flags, nullptr});
        return;
    }
    plat::message_box(text, caption, flags);
}

} // namespace detail

void KxDBprintf(uint32_t level, uint32_t types, const char* format, ...) {
    if (level > g_level || !format) return;
    DebugMutex mutex;
    KxDBOutputFn windowOut = nullptr, debuggerOut = nullptr, fileOut = nullptr;
    for (;;) {
        // Own reference: hooks removed on another thread cannot destroy the
        // mutex between this line's wait and its release.
        mutex = CurrentMutex();
        if (mutex) {
            const uint32_t r = plat::wait(mutex.waitable(), plat::kInfinite);
            // An abandoned mutex (its holder died) is printed as odd too, and
            // counts as taken: printing goes on either way.
            if (r != plat::kWaitObject0)
                std::printf("KxDBprintf - odd result %ld waiting for mutex 0x%08lX\n",
                            static_cast<long>(plat::last_error()), static_cast<unsigned long>(r));
        }
        std::lock_guard<std::mutex> hold(g_mutexHandles);
        // Mend: a line that waited for a mutex which a shutdown forgot
        // meanwhile would print beside the lines under the new one, through
        // outputs that the next shutdown closes; it waits for the mutex now
        // in use instead. The outputs are taken with the mutex they run under.
        if (mutex.local == g_mutex.local && mutex.named == g_mutex.named) {
            windowOut = g_windowOut.load();
            debuggerOut = g_debuggerOut.load();
            fileOut = g_fileOut.load();
            break;
        }
        if (mutex) (void)mutex.release();
    }
    const bool locked = static_cast<bool>(mutex);
    const uint32_t effective = g_forcedType ? g_forcedType : types;
    char line[kKxDBLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);

    std::vector<PendingBox> boxes;
    std::vector<PendingBox>* outer = t_pendingBoxes;
    t_pendingBoxes = &boxes;
    ++t_printDepth;
    const char* module = g_module;
    if ((effective & kKxDBWindow) && windowOut) windowOut(module, line);
    if ((effective & kKxDBSystemDebugger) && debuggerOut) debuggerOut(module, line);
    if (fileOut) fileOut(module, line);
    --t_printDepth;
    t_pendingBoxes = outer;

    if (locked && !mutex.release())
        std::printf("KxDBprintf - error %ld releasing mutex\n",
                    static_cast<long>(plat::last_error()));
    // Boxes wait for the user: never while other threads wait for the mutex.
    const KxDBOutputFn boxOut = g_boxOut.load();
    if ((effective & kKxDBMessageBox) && boxOut)
        boxes.push_back(PendingBox{line, module, 0, boxOut});
    if (outer && t_printDepth > 0) {
        outer->insert(outer->end(), boxes.begin(), boxes.end());
    } else {
        ShowPendingBoxes(boxes);
    }
}

uint32_t KxDBSetLevel(uint32_t level) {
    return g_level = level;
}
uint32_t KxDBGetLevel() {
    return g_level;
}

uint32_t KxDBForceMsgType(uint32_t type) {
    g_forcedType = (type == 0 || type == 1 || type == 2 || type == 4 || type == 8) ? type : 0;
    return type;
}

void KxDBRegisterCallbacks(KxDBOutputFn file, KxDBOutputFn window, KxDBOutputFn debugger,
                           KxDBOutputFn messageBox) {
    std::unique_lock<std::mutex> hold(g_mutexHandles);
    g_fileOut = file;
    g_windowOut = window;
    g_debuggerOut = debugger;
    g_boxOut = messageBox;
    if (!file && !window && !debugger && !messageBox) {
        const KxLegacyCommsNS::VdTraceSinkT previous = KxLegacyCommsNS::VdSetTraceSink(nullptr);
        if (previous != &LegacyQueueTrace) (void)KxLegacyCommsNS::VdSetTraceSink(previous);
        // Mend: a line already printing on another thread would go on
        // writing to the log file and the debug window that the shutdown
        // closes. The shutdown takes the debug mutex first, so that line
        // finishes; later lines find the hooks null.
        DebugMutex old = g_mutex;
        hold.unlock();
        bool held = false;
        if (old) {
            const uint32_t r = plat::wait(old.waitable(), plat::kInfinite);
            held = r == plat::kWaitObject0 || r == plat::kWaitAbandoned0;
        }
        hold.lock();
        g_mutex.reset();
        hold.unlock();
        // With the shared mutex only the mutex is given up.
        if (!g_namedMutex) KxDBCloseDebug();
        if (held) old.release();
        return;
    }
    (void)KxLegacyCommsNS::VdSetTraceSink(&LegacyQueueTrace);
    if (g_mutex) return;
    if (!g_namedMutex) {
        g_mutex.local = std::make_shared<plat::Mutex>(false);
        return;
    }
    g_mutex.named = plat::NamedMutex::create(kSharedMutexName, false);
    if (!g_mutex.named)
        std::printf("Error creating debug mutex 0x%08lX\n",
                    static_cast<unsigned long>(plat::last_error()));
    else if (g_mutex.named->existed())
        std::printf("Unique debug mutex created\n");
}

void KxDBUseSharedMutex(bool shared) {
    std::lock_guard<std::mutex> hold(g_mutexHandles);
    if (!g_mutex) g_namedMutex = shared;
}

void KxDBSetModuleName(const char* name) {
    if (!name || !*name) name = kDefaultModule;
    std::snprintf(g_module, sizeof g_module, "%s", name);
}

const char* KxDBGetModuleName() {
    return g_module;
}

const char* KxDBGetTodaysLogName(const char* base) {
    static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const plat::SystemTime now = plat::system_time();
    std::snprintf(g_todaysName, sizeof g_todaysName, "%.259s_%s", base ? base : "",
                  kDays[now.wDayOfWeek % 7]);
    const std::string wanted = std::string(g_todaysName) + ".LOG";
    char found[1024];
    const char* path = KxResolveFileName(wanted.c_str(), found, sizeof found);
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        plat::SystemTime written;
        plat::file_time_to_system_time(
            plat::file_time_from_unix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)),
            written);
        if (written.wDay != now.wDay || written.wMonth != now.wMonth) Kxremove(path);
    }
    return g_todaysName;
}

void KxDBSetModuleNameToday(const char* base) {
    char copy[kTodaysNameSize];
    std::snprintf(copy, sizeof copy, "%s", KxDBGetTodaysLogName(base));
    KxDBSetModuleName(copy);
}

void KxDBLogToFile(const char* module, const char* text) {
    if (!module) module = "";
    if (g_logFile == kKxInvalidHandle) {
        const bool opened = OpenLogFile(module, kKxShareRead | kKxShareWrite);
        if (!opened || !Kxlseek(g_logFile, 0, kKxFileEnd)) {
            detail::ShowBox("Failed to set file pointer to end", module, kErrorBox);
            if (!opened) return;
        }
    }
    WritePart(module, module);
    WritePart(module, ": ");
    WritePart(module, text ? text : "");
}

void KxDBFindLogSize(const char* module, uint32_t* size, int32_t truncate) {
    if (!size) return;
    if (!module) module = "";
    if (g_logFile == kKxInvalidHandle) {
        if (!OpenLogFile(module, kKxShareWrite)) return;
        // Mend: the log is opened at its start; without going to its end the
        // next lines written through it would overwrite the existing log.
        (void)Kxlseek(g_logFile, 0, kKxFileEnd);
    }
    struct stat st {};
    if (::fstat(g_logFile, &st) != 0) {
        plat::set_last_error_from_errno();
        detail::ShowBox(Format("Failed to get size of log file %s, error %ld",
                               LogFileName(module).c_str(), static_cast<long>(plat::last_error())),
                        module, kErrorBox);
        *size = 0xFFFFFFFFu;
        return;
    }
    uint32_t current = static_cast<uint32_t>(st.st_size);
    if (truncate == 1 && current >= *size) {
        if (!Kxlseek(g_logFile, 0, kKxFileBegin)) {
            detail::ShowBox("Failed to set file pointer to beginning", module, kErrorBox);
            *size = current;
            return;
        }
        KxSetEOF(g_logFile);
        current = 0;
    }
    *size = current;
}

void KxDBCheckLogSize(uint32_t* size, int32_t truncate) {
    KxDBFindLogSize(g_module, size, truncate);
}

void KxDBShowInDialog(const char* module, const char* text) {
    detail::ShowBox(text ? text : "", module ? module : "", kErrorBox);
}

void KxDBSystemDebug(const char* module, const char* text) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s : %s", module ? module : "", text ? text : "");
    std::fputs(buf, stderr);
    std::fflush(stderr);
}

void KxDBbreak() {}

void KxDBCloseDebug() {
    if (g_logFile != kKxInvalidHandle) {
        ::fsync(g_logFile);
        KxCloseFile(g_logFile);
        g_logFile = kKxInvalidHandle;
    }
    StopTracewindow();
    g_module[0] = '\0';
}

char* GetLogTimeStr(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return buffer;
    const plat::SystemTime t = plat::local_time();
    std::snprintf(buffer, static_cast<std::size_t>(size), "%02d:%02d:%02d:%03d ", t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return buffer;
}

} // namespace kxsup
