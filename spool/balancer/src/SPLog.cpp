#include "balancer/SPLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/notify.h"
#include "platform/version.h"
#include "plugincomms/SpoolHome.h"
#include "platform/process.h"

namespace spreader {

namespace {

std::mutex g_hookLock;
std::function<uint64_t()> g_clock;
std::function<void(uint32_t)> g_sleeper;
int32_t g_debugLevel = 0;
std::mutex g_logLock;
std::FILE* g_logFile = nullptr;

constexpr uint64_t kTicksPerMinute = 600000000ull;

} // namespace

SpreaderTimings& SPTimings() {
    static SpreaderTimings timings;
    return timings;
}

void SPSetLocalClock(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> g(g_hookLock);
    g_clock = std::move(clock);
}

void SPSetSleeper(std::function<void(uint32_t)> sleeper) {
    std::lock_guard<std::mutex> g(g_hookLock);
    g_sleeper = std::move(sleeper);
}

void SPSleep(uint32_t ms) {
    std::function<void(uint32_t)> sleeper;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        sleeper = g_sleeper;
    }
    if (sleeper)
        sleeper(ms);
    else
        plat::sleep_ms(ms);
}

static uint64_t LocalNow() {
    std::function<uint64_t()> clock;
    {
        std::lock_guard<std::mutex> g(g_hookLock);
        clock = g_clock;
    }
    if (clock) return clock();
    plat::FileTime local = 0;
    plat::file_time_to_local(plat::file_time_now(), local);
    return local;
}

void SPGetLocalFileTime(SPTime* out) {
    const uint64_t now = LocalNow();
    plat::SystemTime st;
    if (!plat::file_time_to_system_time(now, st))
        SPLogPrint(1, 2, "Failed to convert system time to filetime%s", "\r\n");
    if (out) *out = SPTimeFrom(now);
}

plat::SystemTime SPGetLocalSystemTime() {
    plat::SystemTime st;
    plat::file_time_to_system_time(LocalNow(), st);
    return st;
}

uint32_t SPGetTimeInMinutes() {
    SPTime now;
    SPGetLocalFileTime(&now);
    // The two halves contribute separately, as the time was always counted.
    const uint64_t high = uint64_t(now.dwHighDateTime) * 4294967296ull / kTicksPerMinute;
    const uint64_t low = uint64_t(now.dwLowDateTime) / kTicksPerMinute;
    return uint32_t(high + low);
}

int32_t SPTimeElapsed(const plat::SystemTime& earlier, const plat::SystemTime& later,
                      int32_t minutes) {
    if (later.wYear > earlier.wYear || later.wMonth > earlier.wMonth || later.wDay > earlier.wDay)
        return 1;
    if (minutes < 60) {
        if (later.wHour != earlier.wHour) return 1;
        return int32_t(later.wMinute) - int32_t(earlier.wMinute) >= minutes ? 1 : 0;
    }
    if (minutes < 1440) {
        const int32_t diff = (int32_t(later.wHour) - int32_t(earlier.wHour)) * 60 -
                             int32_t(earlier.wMinute) + int32_t(later.wMinute);
        return diff >= minutes ? 1 : 0;
    }
    return 1;
}

int32_t SPGetDebugLevel() {
    return g_debugLevel;
}
void SPSetDebugLevel(int32_t level) {
    g_debugLevel = level;
}

void SPShowWarning(const char* text) {
    plat::message_box(text ? text : "", "Warning",
                      plat::kMbOk | plat::kMbIconError | plat::kMbTaskModal);
}

void SPWriteLogFile(const char* text) {
    std::lock_guard<std::mutex> g(g_logLock);
    if (!g_logFile || !text) return;
    std::fputs(text, g_logFile);
    std::fflush(g_logFile);
}

void SPLogPrint(int32_t level, int32_t flags, const char* format, ...) {
    if (level > g_debugLevel || !format) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (flags & 2) {
        SPWriteLogFile(text);
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    if (flags & 1) SPShowWarning(text);
}

const std::string& SPSpoolHome() {
    return plugincomms::GetHomeFromProcessDir();
}

// Keeps the last SP_LOG_KEEP_BYTES bytes of an over-long log, then a blank
// line pair; logging goes on behind them. Gives the text of the "Warning"
// box for a failure (null when none), which the caller shows once the log
// lock is let go.
static const char* TrimLog(std::FILE* file, const std::string& path, long size) {
    std::unique_ptr<char[]> keep(new (std::nothrow) char[SP_LOG_KEEP_BYTES + 1]());
    if (!keep) {
        // Logging goes on from the end, where the position still stands.
        return "Failed to allocate memory for Keep Buffer. Information in logfile may be lost.";
    }
    if (std::fseek(file, size - long(SP_LOG_KEEP_BYTES), SEEK_SET) != 0 ||
        std::fread(keep.get(), 1, SP_LOG_KEEP_BYTES, file) != SP_LOG_KEEP_BYTES) {
        // Mends lost data: a failed read leaves the position inside the
        // lines that were to be kept, and writing from there would overwrite
        // them; logging goes on from the end instead.
        std::fseek(file, 0, SEEK_END);
        return "Unable to read logfile - information may be lost.";
    }
    // The kept bytes are written over the start of the open file first and
    // the file is cut behind them only after they are out, so a failed write
    // (disk full) leaves the file whole.
    if (std::fseek(file, 0, SEEK_SET) != 0 ||
        std::fwrite(keep.get(), 1, SP_LOG_KEEP_BYTES, file) != SP_LOG_KEEP_BYTES ||
        std::fputs("\r\n\r\n", file) < 0 || std::fflush(file) != 0) {
        return "Unable to preserve logfile information.";
    }
    std::error_code error;
    std::filesystem::resize_file(path, SP_LOG_KEEP_BYTES + 4, error);
    return nullptr;
}

// The "Warning" box of the open is shown after the log lock is let go, so
// that other threads' log lines are not held up behind a box nobody has
// answered yet.
int32_t SPOpenLogFile() {
    std::string warning;
    int32_t opened = 0;
    {
        std::lock_guard<std::mutex> g(g_logLock);
        if (g_logFile) return 1;
        const std::string& home = SPSpoolHome();
        if (home.empty()) {
            char text[128];
            std::snprintf(text, sizeof text, "Spreader: Environment variable %s not defined",
                          "SPOOLHOME");
            warning = text;
        } else {
            const std::string path = home + "/SPLogfile.log";
            std::FILE* file = std::fopen(path.c_str(), "r+b");
            if (!file) file = std::fopen(path.c_str(), "w+b");
            if (!file) {
                // The open's own failure: fopen tells it through errno only.
                const uint32_t error = plat::set_last_error_from_errno();
                char text[128];
                std::snprintf(text, sizeof text, "Failed to open spreader logfile. Error %ld",
                              long(error));
                warning = text;
            } else {
                std::fseek(file, 0, SEEK_END);
                const long size = std::ftell(file);
                if (size > long(SP_LOG_KEEP_BYTES)) {
                    if (const char* text = TrimLog(file, path, size)) warning = text;
                }
                g_logFile = file;
                opened = 1;
            }
        }
    }
    if (!warning.empty()) SPShowWarning(warning.c_str());
    return opened;
}

void SPCloseLogFile() {
    std::lock_guard<std::mutex> g(g_logLock);
    if (!g_logFile) return;
    std::fflush(g_logFile);
    std::fclose(g_logFile);
    g_logFile = nullptr;
}

bool SPGetFileVersion(const std::string& file, char* out) {
    std::string value;
    if (!plat::version_query(file, "\\StringFileInfo\\080904B0\\ProductVersion", value) &&
        !plat::version_query(file, "\\StringFileInfo\\040904B0\\ProductVersion", value)) {
        std::strcpy(out, "Unknown");
        return false;
    }
    std::snprintf(out, 10, "%s", value.c_str());
    return true;
}

void SPGetProgramVersion(char* out) {
    const std::string path = plat::current_program_path();
    if (path.empty()) {
        std::strcpy(out, "Unknown");
        return;
    }
    SPGetFileVersion(path, out);
}

} // namespace spreader
