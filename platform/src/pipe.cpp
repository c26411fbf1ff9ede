// Named pipes; see pipe.h.
//
// Server side: the instances of one name in this process share a Listener
// (the name's lock, its listening socket and one acceptor thread). The
// acceptor takes every arriving connection, closes it at once when its peer
// runs as another user, gives it to the first instance without a client
// and answers kTaken, or answers kBusy and closes it when there is none.
// Locks: the table lock (listeners by name) is taken before a listener's
// lock; an instance's lock is taken after its listener's. The last instance
// of a name tears its listener down under the table lock, so a new server
// of the same name never meets the files of the old one.
//
// Client side: connect, check the server's credentials, wait for the
// acceptor's one-byte answer.
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ascii_name.h"
#include "escaped_name.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/runtime.h"

namespace plat {

namespace {

constexpr char kTaken = 'A';
constexpr char kBusy = 'B';
constexpr const char* kPrefix = "\\\\.\\pipe\\";

// The name behind the "\\.\pipe\" prefix; false (123) when there is none.
bool pipe_base_name(const std::string& name, std::string& base) {
    const std::string prefix = kPrefix;
    // A name equal to the bare prefix is refused too, so base is never empty on success. The
    // prefix has 9 characters: "\\.\pipe\abc" gives "abc".
    if (name.size() <= prefix.size() ||
        !detail::same_ascii_name(std::string_view(name).substr(0, prefix.size()), prefix)) {
        set_last_error(kErrInvalidName);
        return false;
    }
    base = name.substr(prefix.size());
    return true;
}

bool name_paths(const std::string& name, std::string& lock_path, std::string& sock_path) {
    std::string base;
    if (!pipe_base_name(name, base)) return false;
    const std::string folder = runtime_subdir("pipes");
    if (folder.empty()) return false;
    const std::string stem = folder + "/" + detail::escaped_object_name(base);
    lock_path = stem + ".lock";
    sock_path = stem + ".sock";
    // Uses >= because sun_path must also hold the terminating zero; with Linux's 108 bytes the
    // longest path is 107.
    if (sock_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        set_last_error(kErrFilenameExcedRange);
        return false;
    }
    return true;
}

// The path must have passed the length check in name_paths, since the copy takes its terminator
// along and checks no bounds.
sockaddr_un socket_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// Compares the peer's user with this process's effective user. When the credentials cannot be
// read, the peer counts as another user.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Asks about the lock without taking it: the kernel sets l_type to F_UNLCK when nothing would
// conflict. A missing file or a failed query reads as not held.
bool lock_held(const std::string& lock_path) {
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Milliseconds left before `deadline` (a tick_count64 value), for poll().
int remaining_ms(uint64_t deadline) {
    const uint64_t now = tick_count64();
    // The cap of 2^30 ms keeps the value inside an int, so a distant deadline never turns into a
    // negative, endless poll. Callers that loop compute the rest again each time.
    return now >= deadline ? 0 : int(std::min<uint64_t>(deadline - now, 1u << 30));
}

// Maps a failed send or receive on a connected socket.
uint32_t stream_error(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN ? kErrBrokenPipe : from_errno(err);
}

// One server end, shared by its NamedPipe and the acceptor. fd and had_client are set together
// under lock; had_client is never cleared, so an instance takes one client in its whole life, even
// if that client leaves.
struct Instance {
    std::mutex lock;
    std::condition_variable arrived;
    int fd = -1;
    bool had_client = false;
};

// Owned jointly by the server ends of one name through shared_ptr. The descriptors start at -1, so
// the destructor can also clean up a listener that was only partly opened.
struct Listener {
    std::string key;
    std::string lock_path;
    std::string sock_path;
    // Set by the server that opens the listener; the value given by later servers of the name is
    // not used.
    uint32_t max_instances = 1;
    int lock_fd = -1;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::mutex lock; // guards instances
    std::vector<std::shared_ptr<Instance>> instances;

    // The order matters. The thread is woken and joined before the descriptors it polls are
    // closed, and the files are removed before lock_fd is closed, because closing it releases the
    // lock and lets a new server create its own files.
    ~Listener() {
        if (wake[1] >= 0) {
            const char c = 0;
            (void)!::write(wake[1], &c, 1);
        }
        if (thread.joinable()) thread.join();
        // listen_fd is set only after the lock was won, so a listener that lost the lock leaves
        // the other server's files alone.
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(sock_path.c_str());
        }
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
        if (lock_fd >= 0) {
            ::unlink(lock_path.c_str());
            ::close(lock_fd);
        }
    }

    // Body of the acceptor thread. It sleeps without a time limit, so only a connection or the
    // byte from the destructor gets it moving.
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the socket, so a shutdown wins over connections still in the queue.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            take(fd);
        }
    }

    // Takes ownership of fd: it ends up either in an instance or closed. Holding the listener's
    // lock throughout keeps instances from joining or leaving during the search.
    void take(int fd) {
        if (!peer_is_same_user(fd)) {
            ::close(fd);
            return;
        }
        std::lock_guard<std::mutex> g(lock);
        for (auto& in : instances) {
            std::lock_guard<std::mutex> gi(in->lock);
            if (in->had_client) continue;
            // The answer goes out before fd is published and while the instance's lock is held, so
            // no write from the server end can get ahead of this byte. If the send fails, the
            // instance stays free for the next client.
            if (::send(fd, &kTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                ::close(fd);
                return;
            }
            in->fd = fd;
            in->had_client = true;
            // Wakes read() and wait_readable(), which may be waiting for a first client.
            in->arrived.notify_all();
            return;
        }
        (void)::send(fd, &kBusy, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }
};

std::mutex g_table_lock;
// Holds weak references, so an entry alone does not keep a listener running. The map is never
// destroyed, so listeners dropped while the program exits can still look themselves up. Use it
// under g_table_lock.
std::map<std::string, std::weak_ptr<Listener>>& listener_table() {
    static auto* table = new std::map<std::string, std::weak_ptr<Listener>>;
    return *table;
}

// Opens the name's listener: takes its lock and binds its socket. Null with
// last error set; 231 when another process serves the name.
std::shared_ptr<Listener> open_listener(const std::string& key, const std::string& lock_path,
                                        const std::string& sock_path, uint32_t max_instances) {
    // The deleter locks the table, so a caller must not hold g_table_lock here: each failing
    // return below drops the last reference and runs it.
    auto li = std::shared_ptr<Listener>(new Listener, [](Listener* l) {
        std::lock_guard<std::mutex> g(g_table_lock);
        auto& table = listener_table();
        auto it = table.find(l->key);
        // Only a dead entry is removed. When two threads open the same name at once, the loser's
        // key may already lead to the winner's live listener, which must stay.
        if (it != table.end() && it->second.expired()) table.erase(it);
        delete l;
    });
    li->key = key;
    li->lock_path = lock_path;
    li->sock_path = sock_path;
    li->max_instances = max_instances;
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            set_last_error_from_errno();
            return nullptr;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // The lock belongs to this open file, not to the process. It therefore also conflicts with
        // a second open in the same process, and it survives lock_held() opening and closing the
        // same file, which would drop an ordinary record lock.
        if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            // Saved because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            if (err == EAGAIN || err == EACCES)
                set_last_error(kErrPipeBusy);
            else
                set_last_error_from_errno(err);
            return nullptr;
        }
        // The file may have been replaced by a server that ended between
        // opening and locking: lock the file that is there now.
        struct stat a {
        }, b{};
        // Same inode and device means the path still leads to the locked file. Otherwise the lock
        // is on a file already removed, which another server would not see, and the loop opens the
        // path again.
        if (::fstat(fd, &a) == 0 && ::stat(lock_path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
            a.st_dev == b.st_dev) {
            // From here the listener owns the descriptor, and a failing return removes the files
            // and releases the lock through its destructor.
            li->lock_fd = fd;
            break;
        }
        ::close(fd);
        // Gives up on the pass with attempt 101, so a file that keeps being replaced cannot hold
        // the caller for ever.
        if (attempt > 100) {
            set_last_error(kErrPipeBusy);
            return nullptr;
        }
    }
    // A socket file left by a server that died.
    ::unlink(sock_path.c_str());
    li->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (li->listen_fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    const sockaddr_un a = socket_address(sock_path);
    // Lets bind create the socket file without rights for group and others. The mask applies to
    // the whole process, so it is put back straight after bind.
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(li->listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::umask(old_mask);
    // The wake-up pipe must exist before the thread starts, as serve() polls it from its first
    // pass.
    if (bound != 0 || ::listen(li->listen_fd, 16) != 0 || ::pipe2(li->wake, O_CLOEXEC) != 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    // The thread gets a plain pointer: a shared_ptr would keep the listener alive from its own
    // thread, and the destructor that stops the thread would never run.
    Listener* raw = li.get();
    li->thread = std::thread([raw] { raw->serve(); });
    return li;
}

} // namespace

// Either end of a pipe: a server uses listener and instance, a client only client_fd.
struct NamedPipe::State {
    bool server = false;
    // Server end.
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Instance> instance;
    // Client end.
    int client_fd = -1;
    // One write at a time, so that the bytes of each stay together.
    std::mutex write_lock;

    // The instance leaves the listener's list before its socket is closed, so the acceptor cannot
    // hand it a client afterwards. The listener reference goes after this body, with no lock held
    // here, as dropping the last one takes the table lock and joins the thread.
    ~State() {
        if (client_fd >= 0) ::close(client_fd);
        if (listener) {
            std::lock_guard<std::mutex> g(listener->lock);
            auto& v = listener->instances;
            v.erase(std::remove(v.begin(), v.end(), instance), v.end());
        }
        if (instance) {
            std::lock_guard<std::mutex> gi(instance->lock);
            if (instance->fd >= 0) ::close(instance->fd);
            instance->fd = -1;
        }
    }

    // The connected socket, or -1 with last error 233.
    int fd() const {
        if (!server) return client_fd;
        std::lock_guard<std::mutex> gi(instance->lock);
        if (instance->fd < 0) set_last_error(kErrPipeNotConnected);
        // The descriptor is used after the lock is released; that works because the socket is
        // closed only in ~State.
        return instance->fd;
    }
};

NamedPipe::NamedPipe(std::unique_ptr<State> state) : state_(std::move(state)) {}
NamedPipe::~NamedPipe() = default;

// Joins the name's listener in this process or opens a new one, then adds an instance if there is
// room. The new end has no client yet; read() and wait_readable() wait for one.
std::unique_ptr<NamedPipe> NamedPipe::create_server(const std::string& name,
                                                    uint32_t max_instances) {
    if (max_instances < 1 || max_instances > 255) {
        set_last_error(kErrInvalidParameter);
        return nullptr;
    }
    std::string lock_path, sock_path;
    if (!name_paths(name, lock_path, sock_path)) return nullptr;
    auto st = std::make_unique<State>();
    st->server = true;
    st->instance = std::make_shared<Instance>();
    // A listener's deleter takes the table lock: every listener reference
    // taken here is dropped only after the lock is released.
    std::shared_ptr<Listener> li;
    std::unique_lock<std::mutex> g(g_table_lock);
    // lock() gives null when the last instance is gone but the deleter has not yet removed the
    // entry.
    if (auto it = listener_table().find(sock_path); it != listener_table().end())
        li = it->second.lock();
    if (!li) {
        // open_listener may run the deleter, which takes this same mutex; keeping it locked would
        // deadlock on failure.
        g.unlock();
        li = open_listener(sock_path, lock_path, sock_path, max_instances);
        if (!li) return nullptr;
        g.lock();
        listener_table()[sock_path] = li;
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> gl(li->lock);
        // With max_instances 2, a third server end fails with kErrPipeBusy until one of the first
        // two is destroyed.
        if (li->instances.size() < li->max_instances) {
            li->instances.push_back(st->instance);
            added = true;
        }
    }
    g.unlock();
    if (!added) {
        set_last_error(kErrPipeBusy);
        return nullptr;
    }
    // Set only after the instance is in the list. On the failing returns above, ~State finds no
    // listener and skips the removal.
    st->listener = std::move(li);
    return std::unique_ptr<NamedPipe>(new NamedPipe(std::move(st)));
}

// Returns a client end only after the acceptor has given the connection to an instance. The time
// limit covers the wait for that answer, not the connect before it.
std::unique_ptr<NamedPipe> NamedPipe::open_client(const std::string& name,
                                                  uint32_t answer_timeout_ms) {
    std::string lock_path, sock_path;
    if (!name_paths(name, lock_path, sock_path)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    // The code is worked out before the call and stored after close, so closing cannot change the
    // error the caller sees.
    auto fail = [fd](uint32_t code) {
        ::close(fd);
        set_last_error(code);
        return nullptr;
    };
    const sockaddr_un a = socket_address(sock_path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return fail(errno == EACCES || errno == EPERM ? kErrAccessDenied : kErrFileNotFound);
    if (!peer_is_same_user(fd)) return fail(kErrAccessDenied);
    pollfd pfd{fd, POLLIN, 0};
    const uint64_t deadline = tick_count64() + answer_timeout_ms;
    int r;
    while ((r = ::poll(&pfd, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
    }
    char answer = 0;
    // A time-out, a closed connection and a busy answer all end as kErrPipeBusy. Exactly one byte
    // is taken, so data the server has already written stays in the socket for read().
    if (r <= 0 || ::recv(fd, &answer, 1, 0) != 1 || answer != kTaken) return fail(kErrPipeBusy);
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        const int err = errno;
        return fail(from_errno(err));
    }
    auto st = std::make_unique<State>();
    st->client_fd = fd;
    return std::unique_ptr<NamedPipe>(new NamedPipe(std::move(st)));
}

bool NamedPipe::is_server() const {
    return state_->server;
}

// Tells whether a client ever came: it stays true after that client has closed its end. A client
// end always answers true.
bool NamedPipe::has_client() const {
    if (!state_->server) return true;
    std::lock_guard<std::mutex> gi(state_->instance->lock);
    return state_->instance->had_client;
}

// Reports waiting bytes without removing them. A quiet pipe gives true with both counts 0; a
// closed one gives false with kErrBrokenPipe.
bool NamedPipe::peek(void* data, uint32_t size, uint32_t* copied, uint32_t* available) {
    if (copied) *copied = 0;
    if (available) *available = 0;
    const int fd = state_->fd();
    if (fd < 0) return false;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) {
        set_last_error_from_errno();
        return false;
    }
    if (waiting == 0) {
        // Nothing waits: tell a quiet pipe from one whose other end closed.
        char c;
        // A result of 0 means the other end closed, EAGAIN means it is just quiet. A byte that
        // arrives after the count was taken gives true with 0 reported; the next call counts it.
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            set_last_error(n == 0 ? kErrBrokenPipe : stream_error(errno));
            return false;
        }
        return true;
    }
    if (available) *available = uint32_t(waiting);
    if (data && size > 0) {
        // Asks for no more than was counted: with 5 bytes waiting and a size of 16, it copies at
        // most 5.
        const ssize_t n =
            ::recv(fd, data, std::min<uint32_t>(size, uint32_t(waiting)), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            set_last_error(stream_error(errno));
            return false;
        }
        if (copied) *copied = uint32_t(n);
    }
    return true;
}

// Returns as soon as some bytes are there, so got may be less than size. On a server end it first
// waits for a client.
bool NamedPipe::read(void* data, uint32_t size, uint32_t& got, uint32_t timeout_ms) {
    got = 0;
    // One deadline for both waits: if a client takes 300 of 1000 ms to come, about 700 remain for
    // its data.
    const uint64_t deadline = tick_count64() + timeout_ms;
    if (state_->server && !has_client()) {
        Instance& in = *state_->instance;
        std::unique_lock<std::mutex> gi(in.lock);
        if (!in.arrived.wait_for(gi, std::chrono::milliseconds(timeout_ms),
                                 [&] { return in.had_client; })) {
            set_last_error(kErrPipeNotConnected);
            return false;
        }
    }
    const int fd = state_->fd();
    if (fd < 0) return false;
    for (;;) {
        // Tried before any waiting, so bytes already there are returned even with a time limit of
        // 0.
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n > 0) {
            got = uint32_t(n);
            return true;
        }
        // With a size above 0, a result of 0 means the other end closed and everything it sent has
        // been read.
        if (n == 0 && size > 0) {
            set_last_error(kErrBrokenPipe);
            return false;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            set_last_error(stream_error(errno));
            return false;
        }
        // An empty read succeeds without waiting for data.
        if (size == 0) return true;
        pollfd pfd{fd, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0 || (::poll(&pfd, 1, wait) == 0)) {
            set_last_error(kErrWaitTimeout);
            return false;
        }
    }
}

// Sends all bytes or fails. After a failure, written tells how many bytes had already gone out.
// Unlike read(), a server end without a client fails at once.
bool NamedPipe::write(const void* data, uint32_t size, uint32_t& written, uint32_t timeout_ms) {
    written = 0;
    std::lock_guard<std::mutex> g(state_->write_lock);
    const int fd = state_->fd();
    if (fd < 0) return false;
    // Starts once write_lock is held, so time spent behind another writer is not counted.
    const uint64_t deadline = tick_count64() + timeout_ms;
    const auto* p = static_cast<const char*>(data);
    while (written < size) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal that could end the
        // process. If 4 of 10 bytes go out, the next pass sends 6 from offset 4.
        const ssize_t n = ::send(fd, p + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += uint32_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            set_last_error(stream_error(errno));
            return false;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0 || ::poll(&pfd, 1, wait) == 0) {
            set_last_error(kErrWaitTimeout);
            return false;
        }
    }
    return true;
}

bool NamedPipe::wait_readable(uint32_t timeout_ms) {
    const uint64_t deadline = tick_count64() + timeout_ms;
    int fd = state_->client_fd;
    if (state_->server) {
        Instance& in = *state_->instance;
        std::unique_lock<std::mutex> gi(in.lock);
        if (!in.had_client) {
            // For a server end without a client, the arrival itself ends the wait, whether or not
            // bytes have come with it.
            in.arrived.wait_for(gi, std::chrono::milliseconds(timeout_ms),
                                [&] { return in.had_client; });
            return in.had_client;
        }
        fd = in.fd;
    }
    if (fd < 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&pfd, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
    }
    // poll also reports a closed peer, so true can mean that the next read() returns at once with
    // kErrBrokenPipe.
    return r > 0;
}

// Polls the name's lock file, since a held lock marks a name that is being served. No connection
// is made, so no instance is used up.
bool wait_named_pipe(const std::string& name, uint32_t timeout_ms) {
    std::string lock_path, sock_path;
    if (!name_paths(name, lock_path, sock_path)) return false;
    const uint64_t deadline = tick_count64() + timeout_ms;
    for (;;) {
        if (lock_held(lock_path)) return true;
        // A limit of 0 means a single look, and its failure is "not found" rather than a time-out.
        if (timeout_ms == 0) {
            set_last_error(kErrFileNotFound);
            return false;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) {
            set_last_error(kErrWaitTimeout);
            return false;
        }
        // Sleeps at most 10 ms and never past the deadline: with 4 ms left it sleeps 4, then looks
        // at the lock once more before giving up.
        sleep_ms(uint32_t(std::min(left, 10)));
    }
}

// Looks once, without waiting; false comes with a last error, also when the name itself is
// refused.
bool named_pipe_exists(const std::string& name) {
    std::string lock_path, sock_path;
    if (!name_paths(name, lock_path, sock_path)) return false;
    if (lock_held(lock_path)) return true;
    set_last_error(kErrFileNotFound);
    return false;
}

// Only works out the path, whether or not a server exists; empty when the name is refused or the
// path would be too long.
std::string named_pipe_socket_path(const std::string& name) {
    std::string lock_path, sock_path;
    if (!name_paths(name, lock_path, sock_path)) return {};
    return sock_path;
}

} // namespace plat
