#pragma once
// The debug print of the plain-function programs and libraries.
//
// Each call carries a detail level and a set of output types; the line is
// formatted once and handed, with the program's debug module name, to the
// output routines the program registered: a log file (every printed line),
// the debug window (type bit 2), the system debugger output (bit 4) and a
// message box (bit 8). The module also names the log files: a fixed module
// name, or one that cycles over the weekdays ("<base>_MON" ...).
//
// Namespace. The foundation library (libgroundwork.so) exports global
// functions named KxDBprintf, KxDBSetLevel and KxDBGetLevel with other
// meanings. A global function of the same name in this static library would
// interpose the shared library's for the whole program, so everything of the
// support library lives in namespace kxsup. Inside the namespace the names
// are the usual ones; a program that uses both facilities writes
// kxsup::KxDBprintf for this one and ::KxDBprintf for the foundation hook.
//
// Locking. Lines are serialised by the debug mutex, which exists once a
// routine is registered. The window, debugger and file outputs run under
// it; the message-box output and every box the outputs raise (failures of
// the log file or of the debug window) are shown after it is released, so a
// box waiting for the user never holds other printing threads.
#include <cstdint>

namespace kxsup {

enum : uint32_t {
    kKxDBFile = 1,
    kKxDBWindow = 2,
    kKxDBSystemDebugger = 4,
    kKxDBMessageBox = 8,
};

// An output routine: module name and formatted line (with its own line end).
using KxDBOutputFn = void (*)(const char* module, const char* text);

constexpr int kKxDBLineSize = 2052;

void KxDBprintf(uint32_t level, uint32_t types, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t KxDBSetLevel(uint32_t level);
uint32_t KxDBGetLevel();
// Stores 0, 1, 2, 4 or 8 (anything else stores 0); returns the argument.
uint32_t KxDBForceMsgType(uint32_t type);
// Registering any routine creates the debug mutex; four nulls close it and
// call KxDBCloseDebug.
void KxDBRegisterCallbacks(KxDBOutputFn file, KxDBOutputFn window, KxDBOutputFn debugger,
                           KxDBOutputFn messageBox);
// Programs whose processes print under one mutex (the plate output driver,
// the drawing library, the job database library) call this before
// registering: the debug mutex is then the named "CorvaneDebugMutex", and
// registering four nulls only gives it up, leaving the log file and the
// debug window open. No effect while a mutex exists.
void KxDBUseSharedMutex(bool shared);
void KxDBSetModuleName(const char* name);
const char* KxDBGetModuleName();
// "<base>_DAY" for today's weekday (UTC); deletes "<base>_DAY.LOG" when it
// was last written on another day of the month.
const char* KxDBGetTodaysLogName(const char* base);
void KxDBSetModuleNameToday(const char* base);
void KxDBLogToFile(const char* module, const char* text);
void KxDBFindLogSize(const char* module, uint32_t* size, int32_t truncate);
void KxDBCheckLogSize(uint32_t* size, int32_t truncate);
void KxDBShowInDialog(const char* module, const char* text);
// Writes "<module> : <text>" (at most 255 characters) to the standard error
// stream, which stands for the system debugger here.
void KxDBSystemDebug(const char* module, const char* text);
void KxDBbreak();
void KxDBCloseDebug();
// "hh:mm:ss:mmm " in local time, cut to size - 1 characters.
char* GetLogTimeStr(char* buffer, int32_t size);

// The debug window output (KxTracewin.h).
void KxDBLogToWindow(const char* module, const char* text);

} // namespace kxsup
