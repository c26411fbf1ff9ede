#pragma once
// The low-res programs' log: one plain-text file in a "Logs" folder beside
// the program (or the program folder itself when "Logs" cannot be made). The
// file is opened, appended to, trimmed and closed for every line, so it can
// be read or deleted while the program runs; one process-wide lock keeps each
// line's sequence whole. Lines end in CR LF in the file and LF on the console.
#include <cstdint>
#include <string>

namespace LowResNS {

// A file larger than this is cut to its last kLogKeepBytes at the next line.
constexpr int64_t kLogTrimAbove = 0x210000;
constexpr int64_t kLogKeepBytes = 0x200000;

int initLogFile(const char* name);
int logMessage(const char* text);
int logmess(const char* text);
int printDateAndTime();
int truncateLogFile();
int closeLogFile();
void lrg_report(int messageClass, int code, int value, const char* text, const char* extra);

// The folder the log is written in ("" until the first open).
std::string LogFolder();
// The program folder the "Logs" folder is made in; empty restores the
// running program's own folder.
void SetLogProgramFolder(const std::string& folder);
// Where the log's own faults are reported ("LRG: logMessage: Disk Full",
// the failed trims): by default on the console only, as
// lrg_report(1, 0, 0, text, ""). The per-job process sends them to the
// spool engine. Called with the log's lock held.
using LogFaultFn = void (*)(const char* text);
LogFaultFn SetLogFaultReporter(LogFaultFn reporter);
// Whether a written line is flushed to the disk before the trim: the
// per-job process switches it on at start; off by default. Returns the
// previous setting.
bool SetLogFlushBeforeTrim(bool on);
// Where console lines go (standard output by default).
using LogConsoleFn = void (*)(const char* text);
LogConsoleFn SetLogConsole(LogConsoleFn console);

} // namespace LowResNS
