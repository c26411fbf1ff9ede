/*
 * Serves the simulated board over two Unix sockets: one carries binary frames that stand for USB
 * transfers, the other text commands. A single loop in run() polls the sockets, handles input,
 * advances the board by the real time that passed and sends the replies. Bulk transfers are handed
 * to the chip and answered when their completion comes back; transfers_ links the chip's id to the
 * connection and tag that asked. Connections are only marked as closing while work is in progress,
 * and run() removes them at the end of a round. start() must succeed before run().
 */
#include "platesetter/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace psim {

namespace {

// Frame header, little-endian: payload length at byte 0, kind at 4, endpoint at 5, tag at 8 and
// value at 12. Replies use the same layout with 0x80 set in the kind.
constexpr uint32_t kHeader = 16;
// 1 MiB, the limit for a frame's payload and also for the length a bulk IN request may ask for.
constexpr uint32_t kMaxPayload = 1u << 20;
// 256 MiB of unsent replies; reply() closes a frame connection that goes beyond it.
constexpr size_t kMaxOutput = 256u << 20;
// Limits an unfinished command line, so a client that never sends a newline cannot grow the input
// buffer without end.
constexpr size_t kMaxLine = 4096;
// Control requests left unanswered are kept (so that they can be cancelled)
// up to this many per connection; beyond it the oldest is forgotten.
constexpr size_t kMaxUnanswered = 256;

enum Kind : uint8_t {
    kControl = 0x01,
    kBulkOut = 0x02,
    kBulkIn = 0x03,
    kCancel = 0x04,
    kResetEndpoint = 0x05,
    kAbortEndpoint = 0x06,
    kResetPort = 0x07,
    kHello = 0x08,
};

constexpr uint32_t kProtocolVersion = 1;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. The bytes
// 10 00 02 00 give 0x00020010.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Asks the kernel for the user at the other end of the socket. If it cannot tell, the peer counts
// as a different user.
bool peer_is_same_user(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    return cred.uid == geteuid();
}

// Returns a non-blocking listening socket, or -1 with error set. It replaces a socket file that
// nobody answers on, but refuses to touch any other kind of file or the socket of a running board.
int make_listener(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, so a length equal to the size of sun_path is
    // already too long.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "socket path is empty or too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link counts as "not a socket" and is not
    // followed.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        // A socket file outlives the process that made it. Only a trial connection tells a live
        // board from a leftover file, and bind() would fail on either.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 &&
                    connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            error = "a board already listens on " + path;
            return -1;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket(): ") + std::strerror(errno);
        return -1;
    }
    // The umask keeps group and others out from the moment bind() creates the file, before chmod()
    // runs. It is process-wide, so it is restored at once.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

std::string hex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Accepts decimal, 0x hexadecimal and leading-zero octal, and leaves value alone on failure. errno
// is cleared first because strtoll sets it on overflow but does not reset it on success.
bool parse_number(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    value = v;
    return true;
}

} // namespace

// State of one client. Once closing is set, no more output is sent to it and run() erases it at
// the end of the round; until then references to it stay valid. Both pending and its tags belong
// to this connection, so two clients may use the same tag.
struct Server::Connection {
    uint64_t id = 0;
    int fd = -1;
    bool control_channel = false;
    bool greeted = false;
    bool closing = false;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    // Bytes of out before this offset are already sent; the rest still waits.
    size_t out_offset = 0;
    std::map<uint32_t, Pending> pending;
    std::deque<uint32_t> unanswered; // tags of pending CONTROL requests, oldest first
};

Server::Server(Board& board, std::string socket_path)
    : board_(board), path_(std::move(socket_path)), control_path_(path_ + ".ctl") {}

// Socket files are removed only if this server got its listener. A start() that failed because
// another board was listening therefore leaves that board's file in place.
Server::~Server() {
    for (auto& [id, c] : connections_)
        close(c->fd);
    if (listener_ >= 0) {
        close(listener_);
        unlink(path_.c_str());
    }
    if (control_listener_ >= 0) {
        close(control_listener_);
        unlink(control_path_.c_str());
    }
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

// The pipe comes first so that request_stop() has something to write to. The control socket opens
// last, so once it accepts clients the USB socket is listening too. Whatever was opened before a
// failure is released by the destructor.
bool Server::start(std::string& error) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe2(): ") + std::strerror(errno);
        return false;
    }
    listener_ = make_listener(path_, error);
    if (listener_ < 0) return false;
    control_listener_ = make_listener(control_path_, error);
    return control_listener_ >= 0;
}

void Server::request_stop() {
    char byte = 1;
    // write() is allowed in a signal handler. The result can be ignored: if the non-blocking pipe
    // is full, bytes that will wake the loop are already in it.
    if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
}

void Server::run() {
    using steady = std::chrono::steady_clock;
    auto last = steady::now();
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!stopping_) {
        fds.clear();
        ids.clear();
        // The first three slots are fixed, so the connection ids[i] belongs to fds[i + 3].
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        fds.push_back({control_listener_, POLLIN, 0});
        for (auto& [id, c] : connections_) {
            short events = POLLIN;
            // POLLOUT is asked for only while output waits; an idle socket is nearly always
            // writable and would make poll() return at once every time.
            if (c->out.size() > c->out_offset) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            ids.push_back(id);
        }
        // The timeout also paces the simulation: the board advances at least about every 1 ms
        // while busy and every 10 ms otherwise.
        int timeout = board_.busy() ? 1 : 10;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

        if (fds[0].revents & POLLIN) {
            char buffer[64];
            while (read(wake_[0], buffer, sizeof buffer) > 0) {
            }
            stopping_ = true;
        }
        // Clients accepted here have no slot in fds yet and are first read in the next round.
        if (fds[1].revents & POLLIN) accept_on(listener_, false);
        if (fds[2].revents & POLLIN) accept_on(control_listener_, true);
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = connections_.find(ids[i]);
            if (it == connections_.end()) continue;
            Connection& c = *it->second;
            short revents = fds[i + 3].revents;
            // Hang-ups and errors go through read_from() too, where recv() returns 0 or fails and
            // marks the connection as closing.
            if (revents & (POLLIN | POLLHUP | POLLERR)) read_from(c);
            if (!c.closing && (revents & POLLOUT)) write_to(c);
        }

        auto now = steady::now();
        auto real_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
        last = now;
        // The board gets the measured time, not the poll timeout, so a slow round is caught up in
        // the next call.
        board_.advance_real(static_cast<uint64_t>(std::max<int64_t>(real_ns, 0)));
        for (const Completion& done : board_.chip().take_completed())
            deliver(done);

        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection& c = *it->second;
            // Tries to send straight away, so a reply made in this round need not wait for the
            // next poll().
            if (!c.closing && c.out.size() > c.out_offset) write_to(c);
            if (c.closing) {
                // Bulk transfers of a leaving client are withdrawn from the chip. Control requests
                // have no transfer there, so they simply vanish with the connection.
                for (auto& [tag, p] : c.pending)
                    if (p.kind != kControl) drop(p.transfer);
                close(c.fd);
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    shut_down();
}

void Server::accept_on(int listener, bool control) {
    // The listener is non-blocking, so this takes every waiting client and stops when accept4()
    // fails.
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Checked before a Connection exists, so no byte from a refused peer is ever read.
        if (!peer_is_same_user(fd)) {
            std::fprintf(stderr, "platesetter: refused a peer of another user\n");
            close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = next_connection_++;
        c->fd = fd;
        c->control_channel = control;
        connections_[c->id] = std::move(c);
    }
}

void Server::read_from(Connection& c) {
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            c.closing = true;
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true;
            break;
        }
        c.in.insert(c.in.end(), buffer, buffer + n);
        // A short read means the socket is most likely drained; anything that arrives later shows
        // up in the next poll().
        if (static_cast<size_t>(n) < sizeof buffer) break;
    }
    size_t offset = 0;
    if (c.control_channel) {
        for (;;) {
            // Only complete lines are handled; a partial one stays in the buffer until its newline
            // arrives.
            auto nl = std::find(c.in.begin() + static_cast<ptrdiff_t>(offset), c.in.end(), '\n');
            if (nl == c.in.end()) break;
            std::string line(c.in.begin() + static_cast<ptrdiff_t>(offset), nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            offset = static_cast<size_t>(nl - c.in.begin()) + 1;
            handle_control_line(c, line);
        }
        if (c.in.size() - offset > kMaxLine) c.closing = true;
    } else {
        while (!c.closing && c.in.size() - offset >= kHeader) {
            const uint8_t* header = c.in.data() + offset;
            uint32_t length = le32(header);
            if (length > kMaxPayload) {
                std::fprintf(stderr, "platesetter: frame of %u bytes; closing\n", length);
                c.closing = true;
                break;
            }
            // The payload is still incomplete: header and data stay in the buffer and are parsed
            // again after the next read.
            if (c.in.size() - offset < kHeader + length) break;
            handle_frame(c, header, header + kHeader, length);
            offset += kHeader + length;
        }
    }
    // Consumed input is removed only after the loop, because header and payload point into c.in
    // while a frame is handled.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(offset));
}

// Only queues the reply; write_to() sends it. It does nothing on a closing connection, so callers
// need not check that first.
void Server::reply(Connection& c, uint8_t kind, uint8_t endpoint, uint32_t tag, uint32_t value,
                   const uint8_t* payload, uint32_t length) {
    if (c.closing) return;
    uint8_t header[kHeader] = {};
    put_le32(header, length);
    header[4] = static_cast<uint8_t>(kind | 0x80);
    header[5] = endpoint;
    put_le32(header + 8, tag);
    put_le32(header + 12, value);
    c.out.insert(c.out.end(), header, header + kHeader);
    if (length) c.out.insert(c.out.end(), payload, payload + length);
    if (c.out.size() - c.out_offset > kMaxOutput) {
        std::fprintf(stderr, "platesetter: a client does not read its replies; closing\n");
        c.closing = true;
    }
}

void Server::handle_frame(Connection& c, const uint8_t* header, const uint8_t* payload,
                          uint32_t length) {
    uint8_t kind = header[4];
    uint8_t endpoint = header[5];
    uint32_t tag = le32(header + 8);
    uint32_t value = le32(header + 12);
    const auto ok = static_cast<uint32_t>(XferStatus::Ok);
    const auto stall = static_cast<uint32_t>(XferStatus::Stall);

    // Closing also discards replies queued but not yet sent.
    if (!c.greeted && kind != kHello) {
        std::fprintf(stderr, "platesetter: first frame is not HELLO; closing\n");
        c.closing = true;
        return;
    }
    // Only these kinds leave a tag pending. For CANCEL and the resets the tag merely marks their
    // own reply.
    bool starts_transfer = kind == kControl || kind == kBulkOut || kind == kBulkIn;
    if (starts_transfer && c.pending.count(tag)) {
        std::fprintf(stderr, "platesetter: tag %u is already pending; closing\n", tag);
        c.closing = true;
        return;
    }
    switch (kind) {
    case kHello:
        if (board_.refuses_new_connections()) {
            // In use elsewhere: refused, the connection stays ungreeted.
            reply(c, kind, 0, tag, static_cast<uint32_t>(XferStatus::Busy));
            return;
        }
        // A wrong version is answered with a stall and leaves the client ungreeted: it may send
        // HELLO again, but any other frame closes the connection.
        c.greeted = value == kProtocolVersion;
        reply(c, kind, 0, tag, c.greeted ? ok : stall);
        return;
    case kControl: {
        if (length < 8) {
            c.closing = true;
            return;
        }
        // The first 8 payload bytes are the USB setup packet, with its 16-bit fields in
        // little-endian order.
        Setup setup{payload[0], payload[1], le16(payload + 2), le16(payload + 4),
                    le16(payload + 6)};
        bool out = !(setup.request_type & 0x80);
        // Bit 0x80 of the request type means device to host. Host to device, the data follows the
        // setup packet, so a wLength of 4 needs a payload of 12 bytes; in the other direction it
        // is exactly 8.
        if (length != 8u + (out ? setup.length : 0u)) {
            std::fprintf(stderr, "platesetter: CONTROL payload does not match wLength; closing\n");
            c.closing = true;
            return;
        }
        ControlAnswer a = board_.chip().control(setup, payload + 8, out ? setup.length : 0);
        if (a.kind == ControlAnswer::Kind::Stall) {
            reply(c, kind, 0, tag, stall);
        } else if (a.kind == ControlAnswer::Kind::Data) {
            reply(c, kind, 0, tag, ok, a.data.data(),
                  out ? 0 : static_cast<uint32_t>(a.data.size()));
        } else {
            // The chip gave no answer. The request stays pending until it is cancelled, aborted,
            // reset or ended by shutdown.
            c.pending[tag] = {kControl, 0};
            c.unanswered.push_back(tag);
            while (c.unanswered.size() > kMaxUnanswered) {
                // A forgotten tag gets no reply. It can be used again, and cancelling it yields
                // NotFound.
                c.pending.erase(c.unanswered.front());
                c.unanswered.pop_front();
            }
        }
        return;
    }
    case kBulkOut: {
        if (endpoint != 0 && endpoint != 0x02) {
            // Bulk OUT replies carry a 4-byte count of the bytes taken, here zero.
            uint8_t none[4] = {};
            reply(c, kind, endpoint, tag, stall, none, 4);
            return;
        }
        // The data is copied, since the input buffer is erased once the frames are handled. The
        // reply comes later from deliver(), found through the two entries below.
        uint64_t id = board_.chip().submit_out(std::vector<uint8_t>(payload, payload + length));
        c.pending[tag] = {kBulkOut, id};
        transfers_[id] = {c.id, tag};
        return;
    }
    case kBulkIn: {
        if ((endpoint != 0 && endpoint != 0x86) || value == 0 || value > kMaxPayload) {
            reply(c, kind, endpoint, tag, stall);
            return;
        }
        uint64_t id = board_.chip().submit_in(value);
        c.pending[tag] = {kBulkIn, id};
        transfers_[id] = {c.id, tag};
        return;
    }
    case kCancel: {
        bool was_pending = c.pending.count(value) != 0;
        // The cancelled request is answered first under its own tag, then the CANCEL frame under
        // its tag.
        if (was_pending) cancel(c, value, static_cast<uint32_t>(XferStatus::Cancelled));
        reply(c, kind, 0, tag, was_pending ? ok : static_cast<uint32_t>(XferStatus::NotFound));
        return;
    }
    case kResetEndpoint:
        reply(c, kind, endpoint, tag,
              endpoint == 0 || endpoint == 0x02 || endpoint == 0x86 ? ok : stall);
        return;
    case kAbortEndpoint:
        if (endpoint == 0) {
            // Endpoint 0 affects only this client's control requests. For the bulk endpoints the
            // chip ends transfers without regard to who submitted them, and deliver() sends each
            // result to its owner.
            answer_controls(c, static_cast<uint32_t>(XferStatus::Aborted));
        } else if (endpoint == 0x02 || endpoint == 0x86) {
            for (const Completion& done :
                 board_.chip().finish_endpoint(endpoint, XferStatus::Aborted))
                deliver(done);
        } else {
            reply(c, kind, endpoint, tag, stall);
            return;
        }
        reply(c, kind, endpoint, tag, ok);
        return;
    case kResetPort:
        // A port reset hits the whole device, so the control requests of every connection are
        // aborted, not just those of the sender.
        for (auto& [id, other] : connections_)
            answer_controls(*other, static_cast<uint32_t>(XferStatus::Aborted));
        for (const Completion& done : board_.chip().bus_reset())
            deliver(done);
        reply(c, kind, 0, tag, ok);
        return;
    default:
        reply(c, kind, endpoint, tag, stall);
        return;
    }
}

void Server::answer_controls(Connection& c, uint32_t status) {
    for (uint32_t tag : c.unanswered) {
        auto it = c.pending.find(tag);
        if (it == c.pending.end() || it->second.kind != kControl) continue;
        reply(c, kControl, 0, tag, status);
        c.pending.erase(it);
    }
    c.unanswered.clear();
}

// Ends one request early and sends its reply. The tag must be pending, because the lookup with []
// would otherwise create an empty entry.
void Server::cancel(Connection& c, uint32_t tag, uint32_t status) {
    Pending p = c.pending[tag];
    if (p.kind == kControl) {
        c.pending.erase(tag);
        c.unanswered.erase(std::remove(c.unanswered.begin(), c.unanswered.end(), tag),
                           c.unanswered.end());
        reply(c, kControl, 0, tag, status);
        return;
    }
    auto done = board_.chip().finish(p.transfer, static_cast<XferStatus>(status));
    // The chip no longer holds the transfer, so a result without data is made up. Should its real
    // completion still turn up, deliver() finds no entry in transfers_ and ignores it.
    if (!done) {
        done = Completion{};
        done->id = p.transfer;
        done->in = p.kind == kBulkIn;
        done->status = static_cast<XferStatus>(status);
    }
    deliver(*done);
}

// Turns a chip completion into a reply for whoever submitted the transfer. The entry in transfers_
// is removed first, so each id is answered at most once.
void Server::deliver(const Completion& done) {
    auto it = transfers_.find(done.id);
    if (it == transfers_.end()) return;
    auto [connection, tag] = it->second;
    transfers_.erase(it);
    auto ct = connections_.find(connection);
    if (ct == connections_.end()) return;
    Connection& c = *ct->second;
    c.pending.erase(tag);
    auto status = static_cast<uint32_t>(done.status);
    if (done.in) {
        // The reply names the real endpoint, 0x86 or 0x02, even if the request used 0.
        reply(c, kBulkIn, 0x86, tag, status, done.data.data(),
              static_cast<uint32_t>(done.data.size()));
    } else {
        uint8_t taken[4];
        put_le32(taken, done.taken);
        reply(c, kBulkOut, 0x02, tag, status, taken, 4);
    }
}

// Like cancel(), but with no reply. The caller is walking c.pending, so that map must not change
// here.
void Server::drop(uint64_t id) {
    (void)board_.chip().finish(id, XferStatus::Cancelled);
    transfers_.erase(id);
}

void Server::write_to(Connection& c) {
    while (c.out.size() > c.out_offset) {
        ssize_t n = send(c.fd, c.out.data() + c.out_offset, c.out.size() - c.out_offset,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) c.closing = true;
            break;
        }
        c.out_offset += static_cast<size_t>(n);
    }
    if (c.out_offset == c.out.size()) {
        c.out.clear();
        c.out_offset = 0;
    } else if (c.out_offset > (1u << 20)) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<ptrdiff_t>(c.out_offset));
        c.out_offset = 0;
    }
}

// Runs one text command and queues exactly one line starting with "ok" or "error". Counting the
// words is part of the match, so a known command with surplus words usually ends as unknown.
void Server::handle_control_line(Connection& c, const std::string& line) {
    std::istringstream words(line);
    std::string command, a, b, extra;
    words >> command >> a >> b >> extra;
    std::string answer;
    if (command == "knob" && !a.empty() && !b.empty() && extra.empty()) {
        std::string error;
        // Speed is handled apart from the other knobs because it may be a fraction, while
        // set_knob() takes integers.
        if (a == "speed") {
            char* end = nullptr;
            double speed = std::strtod(b.c_str(), &end);
            error = *end ? "speed must be a number" : board_.set_speed(speed);
        } else {
            int64_t value = 0;
            error = parse_number(b, value) ? board_.set_knob(a, value) : "value must be a number";
        }
        answer = error.empty() ? "ok" : "error " + error;
    } else if (command == "get" && !a.empty() && b.empty()) {
        std::string value;
        answer = board_.get(a, value) ? "ok " + value : "error " + value;
    } else if (command == "dump" && (a == "ram" || a == "eeprom")) {
        std::string length_text;
        words.clear();
        std::istringstream rest(line);
        std::string skip1, skip2, address_text;
        // The line is split again to name its four words: in "dump ram 0x100 16" the address is
        // 0x100 and the length 16, which is answered with 32 hex digits.
        rest >> skip1 >> skip2 >> address_text >> length_text;
        int64_t address = 0, length = 0;
        if (!parse_number(address_text, address) || !parse_number(length_text, length) ||
            address < 0 || length < 0 || address + length > 65536) {
            answer = "error dump takes an address and a length within 64 KB";
        } else if (a == "ram") {
            answer = "ok " + hex(board_.chip().ram().data() + address, static_cast<size_t>(length));
        } else {
            answer = "ok " +
                     hex(board_.eeprom().contents().data() + address, static_cast<size_t>(length));
        }
    } else if (command == "capture" && !a.empty() && b.empty()) {
        board_.video().set_capture(a == "off" ? std::string() : a);
        answer = "ok";
    } else if (command == "trace" && !a.empty() && b.empty()) {
        answer = board_.carriage().set_trace(a == "off" ? std::string() : a)
                     ? "ok"
                     : "error cannot write the trace " + a;
    } else if (command == "operator" && !a.empty() && b.empty()) {
        std::string error;
        answer = board_.operator_script().start(a, error) ? "ok" : "error " + error;
    } else if (command == "knobs" && a.empty()) {
        answer = "ok";
        for (const std::string& name : board_.knob_names())
            answer += " " + name;
    } else if (command == "ping" && a.empty()) {
        answer = "ok";
    } else if (command == "quit" && a.empty()) {
        answer = "ok";
        // The loop still finishes its round, so the "ok" is sent before shut_down() runs.
        stopping_ = true;
    } else {
        answer = "error unknown command: " + line;
    }
    answer += '\n';
    c.out.insert(c.out.end(), answer.begin(), answer.end());
}

void Server::shut_down() {
    const auto gone = static_cast<uint32_t>(XferStatus::Gone);
    for (auto& [id, c] : connections_) {
        if (c->closing) continue;
        // The tags are copied first because cancel() erases entries from pending as it goes.
        std::vector<uint32_t> tags;
        for (auto& [tag, p] : c->pending)
            tags.push_back(tag);
        for (uint32_t tag : tags)
            if (c->pending.count(tag)) cancel(*c, tag, gone);
    }
    // Give the replies a short while to leave.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // The 500 ms are shared by all connections, so one client that does not read can use up the
    // time of those after it.
    for (auto& [id, c] : connections_) {
        while (!c->closing && c->out.size() > c->out_offset &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{c->fd, POLLOUT, 0};
            if (poll(&p, 1, 50) < 0 && errno != EINTR) break;
            write_to(*c);
        }
        // Ends both directions, while the descriptor itself stays open until the destructor closes
        // it.
        shutdown(c->fd, SHUT_RDWR);
    }
}

} // namespace psim
