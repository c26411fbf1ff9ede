#pragma once
// The helper's log: one object shared by all its threads. Every line opens
// the file, appends and closes it again, so the log can be read and mailed
// while the helper runs. Lines are "[hh:mm:ss.mmm] {0xTID} text" with CR LF.
// A line that cannot be written is dropped.
#include <ctime>
#include <mutex>
#include <string>

namespace sidekick {

class Log {
public:
    // The path starts as the program's own name with ".log".
    Log();

    void SetPath(const std::string& path);
    std::string Path() const;
    // Deletes the file at the path.
    void Delete();
    void SetLevel(int level);
    int Level() const;

    // "Started dd/mm/yyyy at hh:mm:ss" (local time) and "Version v built d Mon
    // yyyy at hh:mm:ss UTC" of `file_time` (the seconds blank-padded).
    void WriteHeader(const std::string& version, std::time_t file_time);
    // Always written.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Written when `level` is not above the object's level.
    void WriteAt(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The header's second line for a version and a file time.
    static std::string VersionLine(const std::string& version, std::time_t file_time);

private:
    void Append(const std::string& text);
    void WriteLine(const char* format, va_list args);

    mutable std::mutex mutex_;
    std::string path_;
    int level_ = 0;
};

} // namespace sidekick
