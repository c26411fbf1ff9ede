#pragma once
// A server of this user's processes on a Unix-domain socket in the runtime
// folder: a lock file says who serves the name (one process at a time), the
// socket beside it takes the connections, and a thread hands each accepted
// connection on. Named pipes and presence names are served this way.
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace plat::detail {

// The socket address of a path that fits sun_path (callers check).
sockaddr_un socket_address(const std::string& path);
// Whether the process at the other end of a connected socket runs as this
// process's effective user.
bool peer_is_same_user(int fd);
// Sends all `n` bytes on a connected socket (no SIGPIPE), retrying after
// signals; false when the connection fails.
bool send_all(int fd, const void* data, std::size_t n);

class LocalServer {
public:
    LocalServer() = default;
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    ~LocalServer() { stop(); }

    // Takes the lock file (a file replaced between open and lock by an
    // ending holder is opened again), replaces a socket file left by a
    // holder that died, and binds and listens (mode 0600). False with the
    // last error set: `busy_error` when another process holds the lock.
    bool open(const std::string& lock_path, const std::string& sock_path, int backlog,
              uint32_t busy_error);
    // Starts the thread that accepts connections (accept4 with
    // `accept_flags`) and hands each to `on_accept`, which owns it.
    void start(int accept_flags, std::function<void(int)> on_accept);
    // Ends the thread, then closes and removes the socket and the lock
    // file. Owners whose `on_accept` uses their own members call it first
    // in their destructor. Safe to call more than once.
    void stop();

private:
    void serve();

    std::string lock_path_, sock_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int accept_flags_ = 0;
    std::function<void(int)> on_accept_;
    std::thread thread_;
};

} // namespace plat::detail
