#pragma once
// The debug monitor: `p` stamps each line with the local time and the
// calling thread and writes it to the standard output and to the monitor
// file, which is opened and closed for every line. It is off until
// EnableOutput; the first line after that starts the file afresh with a
// start line and the executable-details block.
namespace kxsup {

// The monitor file's name, relative to the current folder ("debug.log").
// A program may point it elsewhere before enabling.
extern const char* g_MonitorFileName;

void EnableOutput();
void p(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pTime();
void Log_File(const char* format, ...) __attribute__((format(printf, 1, 2)));
void p_header();
void pClose();
// An information message box (plat::message_box).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace kxsup
