// The low-res log file and console reports.
#include "lowres/LrgLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace LowResNS {

namespace {

// Recursive because logMessage calls initLogFile, truncateLogFile and closeLogFile while holding
// it, and each of them locks again.
std::recursive_mutex g_logLock;
plat::File g_log;
// Remembered by initLogFile so that logMessage can reopen the log, which it closes after each line
// written.
std::string g_logName;
std::string g_logFolder;
// When set, replaces the folder worked out from the program's path.
std::string g_programFolder;

void ToStdout(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
LogConsoleFn g_console = ToStdout;

void Console(const char* text) {
    if (g_console) g_console(text);
}

// A program path of "/srv/app/daemon" gives "/srv/app"; a path without a slash gives the current
// folder.
std::string ProgramFolder() {
    if (!g_programFolder.empty()) return g_programFolder;
    std::string path = plat::current_program_path();
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    char text[64] = "";
    ctime_r(&now, text);
    const std::size_t length = std::strlen(text);
    // ctime_r ends its text with a newline, which would split the log line because callers put
    // their own text after the stamp.
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
    return text;
}

LogFaultFn g_faultReporter = nullptr;
// When on, logMessage flushes the new line before the trim.
bool g_flushBeforeTrim = false;

// Faults of the log itself go to the reporter or the console, not back into the log file that has
// just failed.
void ReportLogFault(const char* text) {
    if (g_faultReporter)
        g_faultReporter(text);
    else
        lrg_report(1, 0, 0, text, "");
}

} // namespace

std::string LogFolder() {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    return g_logFolder;
}

// Affects the next initLogFile; a log already open stays where it is.
void SetLogProgramFolder(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    g_programFolder = folder;
}

LogFaultFn SetLogFaultReporter(LogFaultFn reporter) {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    LogFaultFn previous = g_faultReporter;
    g_faultReporter = reporter;
    return previous;
}

bool SetLogFlushBeforeTrim(bool on) {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    const bool previous = g_flushBeforeTrim;
    g_flushBeforeTrim = on;
    return previous;
}

LogConsoleFn SetLogConsole(LogConsoleFn console) {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    LogConsoleFn previous = g_console;
    g_console = console;
    return previous;
}

// Returns 1 when the log is open and 0 otherwise. An empty or null name changes nothing, so a log
// opened earlier stays open.
int initLogFile(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    if (!name || !*name) return 0;
    g_logName = name;
    const std::string program = ProgramFolder();
    std::string folder = program + "/Logs";
    // mkdir also fails when the folder exists, so the failure counts only if no folder is there;
    // then the log goes straight into the program folder.
    if (::mkdir(folder.c_str(), 0777) != 0 && !IsFolder(folder)) folder = program;
    g_logFolder = folder;
    g_log.close();
    const std::string path = folder + "/" + g_logName;
    return g_log.open(path, plat::FileAccess::read_write, plat::FileCreate::open_always) ? 1 : 0;
}

// Returns 1 when the log is short enough or has been trimmed, 0 on failure or when it is not open.
// The cut is made by byte count, so the first line kept may be a partial one.
int truncateLogFile() {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    if (!g_log.is_open()) return 0;
    uint64_t bytes = 0;
    if (!g_log.size(bytes)) return 0;
    const int64_t size = static_cast<int64_t>(bytes);
    // The limit must not be below kLogKeepBytes, or the read offset size - kLogKeepBytes would
    // turn negative.
    if (size <= kLogTrimAbove) return 1;
    std::vector<uint8_t> keep;
    try {
        keep.resize(static_cast<std::size_t>(kLogKeepBytes));
    } catch (const std::bad_alloc&) {
        ReportLogFault("LRG: truncateLogFile: Cannot malloc buffer");
        return 0;
    }
    uint32_t done = 0;
    // The tail is read into memory in full before anything is written, so a failed or short read
    // leaves the file as it was.
    if (!g_log.read_at(keep.data(), static_cast<uint32_t>(keep.size()),
                       static_cast<uint64_t>(size - kLogKeepBytes), &done) ||
        done != keep.size()) {
        ReportLogFault("LRG: truncateLogFile: Cannot truncate log file, read error");
        return 0;
    }
    // The tail goes to the start first and the file is cut afterwards; cutting first would lose
    // the bytes behind the new end if the write then failed.
    if (!g_log.write_at(keep.data(), static_cast<uint32_t>(keep.size()), 0, &done) ||
        done != keep.size() || !g_log.truncate(static_cast<uint64_t>(kLogKeepBytes))) {
        ReportLogFault("LRG: truncateLogFile: Cannot truncate log file, write error");
        return 0;
    }
    return 1;
}

int closeLogFile() {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    g_log.close();
    return 1;
}

// Opens the log if needed, shows the text on the console, appends it to the file, trims and
// closes. It returns 0 when all of that worked and -1 otherwise.
int logMessage(const char* text) {
    std::lock_guard<std::recursive_mutex> lock(g_logLock);
    if (!text) text = "";
    if (!g_log.is_open() && (g_logName.empty() || !initLogFile(g_logName.c_str()))) return -1;
    uint64_t end = 0;
    // Mends lost data: without the file's size the line has no place at its
    // end, and written at offset 0 it would overwrite the start of the log.
    // Such a line is not written; it fails like any other failed write.
    const bool atEnd = g_log.size(end);
    std::string line;
    bool noBuffer = false;
    try {
        // The console comes before the file, so the text is shown even when the write fails. It
        // gets a bare newline, while the file gets CR LF.
        Console((std::string(text) + "\n").c_str());
        line = std::string(text) + "\r\n";
    } catch (const std::bad_alloc&) {
        // No line buffer: the file says so instead, and the call fails.
        noBuffer = true;
        line = "Malloc error in LogMessage\r\n";
    }
    if (!atEnd) {
        Console("Error from WriteFile in logMessage\n");
        return -1;
    }
    uint32_t done = 0;
    if (!g_log.write_at(line.data(), static_cast<uint32_t>(line.size()), end, &done) ||
        done != line.size()) {
        if (noBuffer) {
            ReportLogFault(plat::last_error() == 112 ? "LRG: logMessage: Disk Full"
                                                     : "LRG: logMessage: Error from WriteFile");
        } else if (plat::last_error() == 112) {
            ReportLogFault("LRG: logMessage: Disk Full");
            // Never blocks: without a handler the notifier logs the box and
            // gives its default answer.
            plat::message_box("Disk Full. Delete some files and click OK ", "previewdaemon",
                              plat::kMbOk | plat::kMbSetForeground);
        } else {
            Console("Error from WriteFile in logMessage\n");
        }
        return -1;
    }
    if (g_flushBeforeTrim) (void)g_log.flush();
    // The trim needs the file open, so closing comes last. A failed trim makes the call return -1
    // although the line was written.
    const int trimmed = truncateLogFile();
    closeLogFile();
    return trimmed == 1 && !noBuffer ? 0 : -1;
}

// The time goes in front of the text, and the result is that of logMessage.
int logmess(const char* text) {
    std::string line;
    try {
        line = TimeStamp() + ": " + (text ? text : "");
    } catch (const std::bad_alloc&) {
        // No room for the combined line: the text goes without its time.
        return logMessage(text);
    }
    return logMessage(line.c_str());
}

int printDateAndTime() {
    return logMessage(TimeStamp().c_str());
}

// Writes to the console only. Class 0 with code 1 is progress and shows value as a percentage;
// class 1 adds a second line with code as the engine's error and value as the system's.
void lrg_report(int messageClass, int code, int value, const char* text, const char* extra) {
    std::string line = TimeStamp() + ": " + (text ? text : "");
    if (extra && *extra) line += std::string(" - ") + extra;
    // The carriage return instead of a newline lets the next progress line overwrite this one.
    if (messageClass == 0 && code == 1) {
        char percent[32];
        std::snprintf(percent, sizeof percent, "%d%%\r", value);
        Console((line + percent).c_str());
        return;
    }
    line += "\n";
    if (messageClass == 1) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "\tLRG error %d, OS error %d\n", code, value);
        line += detail;
    }
    Console(line.c_str());
}

} // namespace LowResNS
