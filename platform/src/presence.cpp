// The presence service; see presence.h.
//
// Holder: announce() takes the name's lock (open-file-description write lock
// on <name>.lock, retried when the file was replaced between opening and
// locking), binds <name>.sock and starts one thread that accepts askers.
// The thread waits on the socket and on a wake-up pipe; the destructor
// writes to the pipe, joins the thread, removes both files and only then
// drops the lock, so a new holder never finds the files of an old one.
//
// Wire (both directions little-endian, fixed sizes):
//   ask:    RequestFrame (magic, request); a Text request follows it with a
//           32-bit length and that many bytes (the text and its terminator)
//   answer: AnswerFrame (magic, pid, program length, title length), then the
//           two texts, each at most kMaxText bytes; a Text request's answer
//           ends with a 32-bit 1 (taken) or 0.
#include "platform/presence.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "escaped_name.h"
#include "local_server.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace plat {

namespace {

using detail::peer_is_same_user;
using detail::socket_address;

constexpr uint32_t kMagic = 0x50524553; // "PRES"
constexpr uint32_t kMaxText = 4096;
// How long finding a holder's process may wait for its connection.
constexpr uint32_t kHolderConnectMS = 1000;

struct RequestFrame {
    uint32_t magic;
    uint32_t request;
};
static_assert(sizeof(RequestFrame) == 8);

struct AnswerFrame {
    uint32_t magic;
    int32_t pid;
    uint32_t program_length;
    uint32_t title_length;
};
static_assert(sizeof(AnswerFrame) == 16);

// The machine is little-endian (checked at build time), so frames are
// written as they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// The two file paths of a name; false (last error set) when the folder
// cannot be had or the name is empty.
bool name_paths(const std::string& name, std::string& lock_path, std::string& sock_path) {
    if (name.empty()) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    const std::string folder = runtime_subdir("presence");
    if (folder.empty()) return false;
    const std::string base = folder + "/" + detail::escaped_object_name(name);
    lock_path = base + ".lock";
    sock_path = base + ".sock";
    if (sock_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        set_last_error(kErrFilenameExcedRange);
        return false;
    }
    return true;
}

// Sends or receives exactly `size` bytes before the deadline (a tick_count64
// value); false on failure or time-out.
bool transfer(int fd, void* data, std::size_t size, uint64_t deadline, bool sending) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const uint64_t now = tick_count64();
        if (now >= deadline) {
            set_last_error(kErrTimeout);
            return false;
        }
        pollfd pfd{fd, short(sending ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&pfd, 1, int(std::min<uint64_t>(deadline - now, 1u << 30)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            set_last_error(r == 0 ? kErrTimeout : from_errno(errno));
            return false;
        }
        const ssize_t n = sending ? ::send(fd, p, size, MSG_NOSIGNAL) : ::recv(fd, p, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            set_last_error(kErrBrokenPipe);
            return false;
        }
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

uint64_t deadline_after(uint32_t timeout_ms) {
    return timeout_ms == kInfinite ? UINT64_MAX : tick_count64() + timeout_ms;
}

// Opens the lock file and tells whether a process holds its lock.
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

// A hand-over text as the wire carries it: at least the terminator, at
// most kPresenceMaxText bytes, no zero byte before the last.
bool valid_hand_over(const std::string& wire) {
    return !wire.empty() && wire.size() <= kPresenceMaxText && wire.back() == '\0' &&
           wire.find('\0') == wire.size() - 1;
}

// A connection to the holder of `name`, checked to be this user's; -1 with
// the last error set when there is none. The socket does not block: a
// holder that has stopped taking connections fills its queue, and a
// blocking connect would then wait for ever; this one gives up at the
// deadline (time-out).
int connect_to_holder(const std::string& name, uint64_t deadline) {
    std::string lock_path, sock_path;
    if (!name_paths(name, lock_path, sock_path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_last_error_from_errno();
        return -1;
    }
    const sockaddr_un a = socket_address(sock_path);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const bool queueFull = errno == EAGAIN;
        // A holder takes its lock before it binds its socket: one that is
        // starting (the lock held, the socket not yet there or not yet
        // listening) is waited for like a full queue, not taken as absent.
        const bool starting = (errno == ENOENT || errno == ECONNREFUSED) && lock_held(lock_path);
        if (errno == EINTR || ((queueFull || starting) && tick_count64() < deadline)) {
            if (queueFull || starting) sleep_ms(10);
            continue;
        }
        ::close(fd);
        set_last_error(queueFull ? kErrTimeout : kErrFileNotFound);
        return -1;
    }
    if (!peer_is_same_user(fd)) {
        ::close(fd);
        set_last_error(kErrAccessDenied);
        return -1;
    }
    return fd;
}

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// Connects to the holder, checks it is this user's and exchanges one frame
// (with `text`, the hand-over's; `taken` receives the holder's answer).
bool ask(const std::string& name, PresenceRequest request, PresenceInfo* info, uint32_t timeout_ms,
         const std::string* text = nullptr, bool* taken = nullptr) {
    const uint64_t deadline = deadline_after(timeout_ms);
    const int fd = connect_to_holder(name, deadline);
    if (fd < 0) return false;
    const Closer closer{fd};
    RequestFrame rq{kMagic, uint32_t(request)};
    AnswerFrame an{};
    if (!transfer(fd, &rq, sizeof rq, deadline, true)) return false;
    if (text) {
        uint32_t length = uint32_t(text->size());
        if (!transfer(fd, &length, sizeof length, deadline, true) ||
            !transfer(fd, const_cast<char*>(text->data()), text->size(), deadline, true))
            return false;
    }
    if (!transfer(fd, &an, sizeof an, deadline, false)) return false;
    if (an.magic != kMagic || an.program_length > kMaxText || an.title_length > kMaxText) {
        set_last_error(kErrInvalidData);
        return false;
    }
    std::string program(an.program_length, '\0'), title(an.title_length, '\0');
    if (!transfer(fd, program.data(), program.size(), deadline, false) ||
        !transfer(fd, title.data(), title.size(), deadline, false))
        return false;
    if (taken) {
        uint32_t answer = 0;
        if (!transfer(fd, &answer, sizeof answer, deadline, false)) return false;
        *taken = answer == 1;
    }
    if (info) {
        info->pid = an.pid;
        info->program = std::move(program);
        info->title = std::move(title);
    }
    return true;
}

} // namespace

struct Presence::State {
    std::string name;
    std::string lock_path;
    std::string sock_path;
    Handler handler;
    std::mutex title_lock;
    std::string title;
    TextHandler text_handler;   // guarded by title_lock
    detail::LocalServer server; // last: its thread stops before the rest goes

    ~State() { server.stop(); }

    void answer(int fd) {
        RequestFrame rq{};
        PresenceRequest request = PresenceRequest::Query;
        bool act = false;
        const uint64_t read_deadline = tick_count64() + 1000;
        std::string text;
        bool valid = peer_is_same_user(fd) && transfer(fd, &rq, sizeof rq, read_deadline, false) &&
                     rq.magic == kMagic && rq.request <= uint32_t(PresenceRequest::Text);
        if (valid && rq.request == uint32_t(PresenceRequest::Text)) {
            uint32_t length = 0;
            valid = transfer(fd, &length, sizeof length, read_deadline, false) && length > 0 &&
                    length <= kPresenceMaxText;
            if (valid) {
                text.resize(length);
                valid = transfer(fd, text.data(), length, read_deadline, false) &&
                        valid_hand_over(text);
            }
        }
        if (valid) {
            request = PresenceRequest(rq.request);
            uint32_t taken = 0;
            if (request == PresenceRequest::Text) {
                TextHandler take;
                {
                    std::lock_guard<std::mutex> g(title_lock);
                    take = text_handler;
                }
                text.pop_back(); // the terminator
                taken = take && take(text) ? 1 : 0;
            }
            std::string program = current_program_path();
            std::string t;
            {
                std::lock_guard<std::mutex> g(title_lock);
                t = title;
            }
            program.resize(std::min<std::size_t>(program.size(), kMaxText));
            t.resize(std::min<std::size_t>(t.size(), kMaxText));
            AnswerFrame an{kMagic, current_process_id(), uint32_t(program.size()),
                           uint32_t(t.size())};
            const uint64_t deadline = tick_count64() + 1000;
            act = transfer(fd, &an, sizeof an, deadline, true) &&
                  transfer(fd, program.data(), program.size(), deadline, true) &&
                  transfer(fd, t.data(), t.size(), deadline, true) &&
                  (request != PresenceRequest::Text ||
                   transfer(fd, &taken, sizeof taken, deadline, true));
        }
        ::close(fd);
        if (act && (request == PresenceRequest::Show || request == PresenceRequest::Close) &&
            handler)
            handler(request);
    }
};

Presence::Presence(std::unique_ptr<State> state) : state_(std::move(state)) {}
Presence::~Presence() = default;

const std::string& Presence::name() const {
    return state_->name;
}

void Presence::set_title(const std::string& title) {
    std::lock_guard<std::mutex> g(state_->title_lock);
    state_->title = title;
}

void Presence::set_text_handler(TextHandler handler) {
    std::lock_guard<std::mutex> g(state_->title_lock);
    state_->text_handler = std::move(handler);
}

std::unique_ptr<Presence> Presence::announce(const std::string& name, const std::string& title,
                                             Handler handler) {
    auto st = std::make_unique<State>();
    if (!name_paths(name, st->lock_path, st->sock_path)) return nullptr;
    st->name = name;
    st->title = title;
    st->handler = std::move(handler);

    if (!st->server.open(st->lock_path, st->sock_path, 8, kErrAlreadyExists)) return nullptr;
    State* raw = st.get();
    st->server.start(SOCK_CLOEXEC, [raw](int fd) { raw->answer(fd); });
    return std::unique_ptr<Presence>(new Presence(std::move(st)));
}

bool presence_find(const std::string& name, PresenceInfo& info, uint32_t timeout_ms) {
    return ask(name, PresenceRequest::Query, &info, timeout_ms);
}

int presence_holder(const std::string& name) {
    const int fd = connect_to_holder(name, deadline_after(kHolderConnectMS));
    if (fd < 0) return 0;
    const Closer closer{fd};
    // The credentials of the process that listens on the socket: the holder.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        set_last_error(kErrFileNotFound);
        return 0;
    }
    return cred.pid;
}

bool presence_request(const std::string& name, PresenceRequest request, uint32_t timeout_ms) {
    return ask(name, request, nullptr, timeout_ms);
}

bool presence_hand_over(const std::string& name, const std::string& text, uint32_t timeout_ms) {
    const std::string wire = text + '\0';
    if (!valid_hand_over(wire)) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    bool taken = false;
    if (!ask(name, PresenceRequest::Text, nullptr, timeout_ms, &wire, &taken)) return false;
    if (!taken) set_last_error(kErrNotSupported);
    return taken;
}

bool presence_held(const std::string& name) {
    std::string lock_path, sock_path;
    return name_paths(name, lock_path, sock_path) && lock_held(lock_path);
}

bool presence_wait_gone(const std::string& name, uint32_t timeout_ms) {
    std::string lock_path, sock_path;
    if (!name_paths(name, lock_path, sock_path)) return false;
    const uint64_t deadline = deadline_after(timeout_ms);
    while (lock_held(lock_path)) {
        if (tick_count64() >= deadline) {
            set_last_error(kErrTimeout);
            return false;
        }
        sleep_ms(10);
    }
    return true;
}

} // namespace plat
