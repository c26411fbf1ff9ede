// File times from statx: the birth time when the file system gives it.
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/error.h"

namespace plat {

bool file_times(const std::string& path, FileTimes& times) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) != 0) {
        set_last_error_from_errno();
        return false;
    }
    times.last_write = file_time_from_unix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    times.creation = (st.stx_mask & STATX_BTIME)
                         ? file_time_from_unix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                         : times.last_write;
    return true;
}

} // namespace plat
