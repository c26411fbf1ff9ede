#pragma once
// The viewer's log file: lines with a local time prefix, appended by every
// running viewer in turn under a named mutex.
#include <memory>
#include <string>

namespace plat {
class NamedMutex;
}

namespace platescope {

class LogWriter {
public:
    // Removes any file at `path` and creates the mutex named after the file.
    explicit LogWriter(const std::string& path);
    ~LogWriter();
    // Writes "HH:MM:SS.mmm text" and a line feed, also for an empty text;
    // no text (null) writes the line feed alone.
    void Write(const std::string& text);
    void Write(const char* text);

private:
    std::string path_;
    std::shared_ptr<plat::NamedMutex> mutex_;
};

} // namespace platescope
