/*
 * Serves engine requests over a Unix stream socket, with one thread per connection. After listen
 * has succeeded, run accepts peers until its stop descriptor shows an event, and clears away
 * finished connections as it goes. A connection's thread reads a request header and its data,
 * passes them to the engine and writes the reply frame. The thread's last act is to set the done
 * flag; joining, closing and erasing are left to reap. The mutex guards the connection list, and
 * stopping_ tells the threads to give up.
 */
#include "scsiengine/server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace scsisim {

namespace {

// A stream read may return less than asked, hence the loop. End of stream counts as failure, even
// between requests, which is how serve notices that the peer has left.
bool read_all(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Asks the kernel who is at the other end; a failed lookup counts as another user.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    return cred.uid == geteuid();
}

} // namespace

Server::Server(Engine& engine) : engine_(engine) {}

// stopping_ comes first so that threads waiting out a delay leave early and can be joined. The
// socket file is removed only if listen succeeded, so a refused start does not delete another
// engine's socket.
Server::~Server() {
    stopping_ = true;
    reap(true);
    if (listener_ >= 0) {
        ::close(listener_);
        ::unlink(path_.c_str());
    }
}

bool Server::listen(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The limit keeps room for the terminating zero, which the copy below includes.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path is empty or too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path is refused as not being a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        // A successful connect means an engine is running there. Otherwise the file is a leftover,
        // and it has to go because bind fails on an existing path.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            error = "an engine already listens on " + path;
            return false;
        }
        ::unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Gives the socket file mode 0600 from the moment it appears. The mask belongs to the whole
    // process, so it is put back right after bind.
    mode_t old = umask(0177);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    listener_ = fd;
    path_ = path;
    return true;
}

void Server::run(int stop_fd) {
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // The timeout lets finished connections be reaped within about a second even when nobody
        // new connects.
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        reap(false);
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (!peer_is_same_user(fd)) {
            engine_.record_bad(0, "peer runs as another user");
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // The list holds pointers, so this reference stays valid for the thread when the pointer
        // is moved or the list grows.
        Connection& ref = *c;
        connections_.push_back(std::move(c));
        ref.thread = std::thread([this, &ref] { serve(ref); });
    }
    stopping_ = true;
    reap(true);
}

void Server::reap(bool all) {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = **it;
        // Wakes a thread blocked in a read or send, so the join below can finish. serve does not
        // take mutex_, so joining under the lock cannot deadlock on it.
        if (all && !c.done) ::shutdown(c.fd, SHUT_RDWR);
        if (all || c.done) {
            if (c.thread.joinable()) c.thread.join();
            ::close(c.fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::serve(Connection& c) {
    int id = engine_.connect();
    std::vector<uint8_t> data_out;
    for (;;) {
        uint8_t header[kFrameHeader];
        if (!read_all(c.fd, header, sizeof header)) break;
        Request request;
        std::string reason;
        // After a malformed header the start of the next request is unknown, so the peer gets one
        // error reply and the connection ends.
        if (!parse_request(header, sizeof header, request, reason)) {
            Reply bad;
            bad.type = static_cast<RequestType>(header[4]);
            bad.host_status = kHostBadRequest;
            auto frame = build_reply(bad);
            write_all(c.fd, frame.data(), frame.size());
            engine_.record_bad(id, reason);
            break;
        }
        data_out.resize(request.data_out_length);
        if (!data_out.empty() && !read_all(c.fd, data_out.data(), data_out.size())) break;
        // The engine acts at once; the delay holds back just the reply. Sleeping in 5 ms steps
        // lets a stop cut it short.
        Outcome o = engine_.handle(id, request, data_out);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.delay_ms);
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A dropped request ends the connection without a reply, while a withheld one also sends
        // nothing but goes on to the next request.
        if (o.drop || stopping_) break;
        if (o.withhold) continue;
        auto frame = build_reply(o.reply);
        if (!write_all(c.fd, frame.data(), frame.size())) break;
    }
    // The shutdown lets the peer see the end now, though the descriptor stays open until reap
    // closes it. done must be set last, because reap may free the connection after that.
    engine_.disconnect(id);
    ::shutdown(c.fd, SHUT_RDWR);
    c.done = true;
}

} // namespace scsisim
