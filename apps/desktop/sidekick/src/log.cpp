/*
 * Composes log entries and appends them to a file that is opened and closed again for each one, so
 * no handle stays open in between. Write and WriteAt both pass through WriteLine, WriteAt only
 * after comparing its level with the stored one. One mutex guards the path, the level and the
 * writing; Append does not lock, so its callers must already hold the mutex.
 */
#include "sidekick/log.h"

#include <cstdarg>
#include <cstdio>
#include <sys/time.h>

#include "platform/process.h"
#include "platform/thread.h"

namespace sidekick {
namespace {

// Measures first, then writes: for "id %d" with 7 the first pass gives n = 4, the buffer gets 5
// bytes and is cut back to 4. A formatting error and an empty result both come out as an empty
// string.
std::string Format(const char* format, va_list args) {
    va_list copy;
    // A pass over a va_list uses it up, so the measuring pass needs a copy of its own.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = Format(format, args);
    va_end(args);
    return s;
}

// A dot counts only in the last path component: "/opt/tool.exe" becomes "/opt/tool", while
// "/opt/a.b/tool" stays as it is.
std::string WithoutExtension(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return path;
    return path.substr(0, dot);
}

} // namespace

Log::Log() : path_(WithoutExtension(plat::current_program_path()) + ".log") {}

void Log::SetPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
}

std::string Log::Path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void Log::Delete() {
    std::lock_guard lock(mutex_);
    std::remove(path_.c_str());
}

void Log::SetLevel(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

int Log::Level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

// Binary mode keeps the "\r\n" endings as they are given. When the file cannot be opened the text
// is dropped, and the caller is not told.
void Log::Append(const std::string& text) {
    std::FILE* f = std::fopen(path_.c_str(), "ab");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string Log::VersionLine(const std::string& version, std::time_t file_time) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t{};
    gmtime_r(&file_time, &t);
    return Printf("Version %s built %d %s %d at %02d:%02d:%2d UTC\r\n", version.c_str(), t.tm_mday,
                  kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

void Log::WriteHeader(const std::string& version, std::time_t file_time) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const std::string text = Printf("Started %02d/%02d/%04d at %02d:%02d:%02d\r\n", t.tm_mday,
                                    t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec) +
                             VersionLine(version, file_time);
    // Both header lines go out in one Append, so no entry of another thread can land between them.
    std::lock_guard lock(mutex_);
    Append(text);
}

void Log::WriteLine(const char* format, va_list args) {
    // A null format writes a bare empty line, without time or thread id.
    if (!format) {
        std::lock_guard lock(mutex_);
        Append("\r\n");
        return;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm t{};
    localtime_r(&tv.tv_sec, &t);
    // Microseconds are cut to milliseconds, not rounded: 45678 prints as 045.
    std::string line = Printf("[%02d:%02d:%02d.%03d] {0x%X} ", t.tm_hour, t.tm_min, t.tm_sec,
                              static_cast<int>(tv.tv_usec / 1000), plat::current_thread_id());
    line += Format(format, args);
    line += "\r\n";
    std::lock_guard lock(mutex_);
    Append(line);
}

void Log::Write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

void Log::WriteAt(int level, const char* format, ...) {
    // Level() releases the mutex before WriteLine takes it for the entry.
    if (level > Level()) return;
    va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

} // namespace sidekick
