/*
 * Tests for an exclusive flock by trying a shared one without waiting, on a descriptor opened just
 * for the probe.
 */
#include "share_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platedefs::detail {

bool HeldByAnother(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = false;
    // Other readers' shared locks don't conflict, so EWOULDBLOCK means an exclusive holder.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        held = errno == EWOULDBLOCK;
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return held;
}

} // namespace platedefs::detail
