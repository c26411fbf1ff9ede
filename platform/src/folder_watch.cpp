/*
 * Watches one folder through inotify and tells only that something changed, not what. signalled
 * waits without consuming anything, so it stays true until rearm has emptied the queue. Call rearm
 * before looking at the folder, so that a later change signals again.
 */
#include "platform/folder_watch.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

std::unique_ptr<FolderWatch> FolderWatch::create(const std::string& folder) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    // Covers changed contents or attributes, finished writes and files moved in; IN_ONLYDIR makes
    // anything but a folder fail.
    const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;
    if (inotify_add_watch(fd, folder.c_str(), mask) < 0) {
        set_last_error_from_errno();
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<FolderWatch>(new FolderWatch(fd));
}

FolderWatch::~FolderWatch() {
    close(fd_);
}

bool FolderWatch::signalled(uint32_t timeout_ms) {
    struct pollfd p {
        fd_, POLLIN, 0
    };
    int rc;
    do {
        // poll takes an int, and a larger value would turn negative and wait for ever.
        rc = poll(&p, 1, int(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & POLLIN);
}

// Reads and discards events until EAGAIN, which needs the non-blocking descriptor made in create.
bool FolderWatch::rearm() {
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd_, buffer, sizeof buffer);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return true;
        set_last_error_from_errno(got == 0 ? EIO : errno);
        return false;
    }
}

} // namespace plat
