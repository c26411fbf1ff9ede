/*
 * Appends lines to a log file that several writers may share. Building a LogWriter removes the old
 * file; each Write then opens, appends and closes under a named mutex, so no file handle is held
 * between lines.
 */
#include "platescope/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/named.h"
#include "platform/sync.h"

namespace platescope {

LogWriter::LogWriter(const std::string& path) : path_(path) {
    std::remove(path.c_str());
    std::string name = "platescope-log";
    const size_t slash = path.rfind('/');
    name += "-" + (slash == std::string::npos ? path : path.substr(slash + 1));
    mutex_ = plat::NamedMutex::create(name, false);
}

LogWriter::~LogWriter() = default;

void LogWriter::Write(const std::string& text) {
    Write(text.c_str());
}

void LogWriter::Write(const char* text) {
    const uint32_t got = mutex_ ? plat::wait(*mutex_, plat::kInfinite) : plat::kWaitTimeout;
    // An abandoned mutex has still been acquired and must be released. If none was obtained the
    // line is written all the same.
    const bool locked = got == plat::kWaitObject0 || got == plat::kWaitAbandoned0;
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
        if (text) {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            tm local{};
            localtime_r(&tv.tv_sec, &local);
            std::fprintf(f, "%02d:%02d:%02d.%03d %s", local.tm_hour, local.tm_min, local.tm_sec,
                         static_cast<int>(tv.tv_usec / 1000), text);
        }
        // Null text leaves an empty line with no time.
        std::fputc('\n', f);
        std::fclose(f);
    }
    if (locked) mutex_->release();
}

} // namespace platescope
