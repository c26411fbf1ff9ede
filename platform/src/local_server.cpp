/*
 * Serves a name on a Unix-domain socket for one process at a time. open takes the lock file and
 * only then touches the socket; start runs serve on a thread, which waits for connections and for
 * a byte in the wake_ pipe; stop writes that byte, joins the thread and undoes the rest. The order
 * is open, start, stop.
 */
#include "local_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace plat::detail {

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// The kernel supplies the credentials, not the peer; if they cannot be read the answer is no.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// On false, part of the data may already have been sent.
bool send_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send may take only part of the data, so the rest goes in the next round.
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool LocalServer::open(const std::string& lock_path, const std::string& sock_path, int backlog,
                       uint32_t busy_error) {
    lock_path_ = lock_path;
    sock_path_ = sock_path;
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            set_last_error_from_errno();
            return false;
        }
        struct flock fl {};
        // The zeroed start and length cover the whole file. An OFD lock belongs to this opening of
        // the file, so a second server in the same process is refused too.
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            const int err = errno;
            ::close(fd);
            // A lock held elsewhere may be reported by either value.
            if (err == EAGAIN || err == EACCES)
                set_last_error(busy_error);
            else
                set_last_error_from_errno(err);
            return false;
        }
        // The file may have been replaced by a holder that ended between
        // opening and locking: lock the file that is there now.
        struct stat a {
        }, b{};
        // Example: we open the file, its holder removes it and ends, and another process creates a
        // new one. Our lock is then on a file without a name, the inode numbers differ, and we try
        // again.
        if (::fstat(fd, &a) == 0 && ::stat(lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
            a.st_dev == b.st_dev) {
            lock_fd_ = fd;
            break;
        }
        ::close(fd);
        if (attempt > 100) {
            set_last_error(busy_error);
            return false;
        }
    }
    // A socket file left by a holder that died.
    ::unlink(sock_path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        set_last_error_from_errno();
        return false;
    }
    const sockaddr_un a = socket_address(sock_path);
    // The mask applies when bind creates the socket file, so at no moment can group or others use
    // it. It belongs to the whole process and is therefore put back at once.
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::umask(old_mask);
    // On failure the descriptors stay in the members, and stop(), which the destructor calls,
    // releases them.
    if (bound != 0 || ::listen(listen_fd_, backlog) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        set_last_error_from_errno();
        return false;
    }
    return true;
}

// Call after open has succeeded. The members are set before the thread exists, because serve reads
// them without a lock.
void LocalServer::start(int accept_flags, std::function<void(int)> on_accept) {
    accept_flags_ = accept_flags;
    on_accept_ = std::move(on_accept);
    thread_ = std::thread([this] { serve(); });
}

// Runs on_accept_ on this thread, so a slow callback delays both the next connection and stop().
void LocalServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at first, so a request to stop wins over waiting connections.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, accept_flags_);
        // The client may have gone away between poll and accept; that is no reason to end.
        if (fd < 0) continue;
        on_accept_(fd);
    }
}

// The thread is joined before any descriptor is closed, so it cannot poll a number that has been
// reused. Must not be called from on_accept, as the thread would then join itself.
void LocalServer::stop() {
    if (wake_[1] >= 0) {
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(sock_path_.c_str());
        listen_fd_ = -1;
    }
    for (int& fd : wake_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    // The lock goes last, when the socket file is gone, and its file is removed while still
    // locked. A process that already opened it notices the change in open.
    if (lock_fd_ >= 0) {
        ::unlink(lock_path_.c_str());
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

} // namespace plat::detail
