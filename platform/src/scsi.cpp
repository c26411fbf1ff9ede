// The SCSI port: the parts both back ends share, and the back end that
// speaks to the simulated engine over a Unix stream socket (platform/scsi.md).
//
// One connection is one open port. The client sends one request and waits
// for its answer before the next (no pipelining), so the socket carries at
// most one command at a time; `mu_` serialises the threads of the process
// that use the same port. A command whose answer does not come within its
// time-out, a malformed answer or a closed connection leaves the connection
// broken: it is shut and every later command fails with 1236.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "local_server.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/runtime.h"
#include "platform/scsi.h"
#include "scsi_backend.h"

namespace plat {

namespace scsi_detail {
namespace {

std::mutex g_log_mu;
ScsiLogSink g_log_sink;

} // namespace

void scsi_log(const std::string& line) {
    // The sink is copied under the lock and called after it is released, so a sink that itself
    // logs or calls set_scsi_log_sink does not deadlock on g_log_mu.
    ScsiLogSink sink;
    {
        std::lock_guard<std::mutex> lock(g_log_mu);
        sink = g_log_sink;
    }
    if (sink)
        sink(line);
    else
        std::cerr << "scsi: " << line << '\n';
}

bool finish(Completion* completion, uint32_t error, uint32_t bytes) {
    // The record is complete before the event is set, since a thread waiting on the event may read
    // bytes_done and status as soon as it wakes. The last error is left alone on success, so
    // callers must go by the return value.
    if (completion) {
        completion->bytes_done = bytes;
        completion->status = error;
        if (completion->event) completion->event->set();
    }
    if (error) set_last_error(error);
    return error == 0;
}

uint32_t check_command(const ScsiCommand& c) {
    // SimPort copies cdb_length bytes into a fixed header and SgPort passes the length on with a
    // 16-byte buffer, so both rely on this check having run first.
    if (c.cdb_length != 6 && c.cdb_length != 10 && c.cdb_length != 12 && c.cdb_length != 16)
        return kErrInvalidParameter;
    if (c.target > kScsiMaxTarget) return kErrInvalidParameter;
    switch (c.direction) {
    case ScsiDirection::none:
        if (c.data_length != 0) return kErrInvalidParameter;
        break;
    case ScsiDirection::out:
    case ScsiDirection::in:
        // A transfer of zero bytes is accepted in either direction; only a length without a buffer
        // is refused.
        if (c.data_length != 0 && c.data == nullptr) return kErrInvalidParameter;
        break;
    default:
        return kErrInvalidParameter;
    }
    return 0;
}

} // namespace scsi_detail

using scsi_detail::scsi_log;

// Hands back the old sink so that a caller can restore it; an empty one brings back standard
// error. A scsi_log already running may still call its copy of the old sink after this returns, so
// what that sink refers to must outlive such calls.
ScsiLogSink set_scsi_log_sink(ScsiLogSink sink) {
    std::lock_guard<std::mutex> lock(scsi_detail::g_log_mu);
    ScsiLogSink previous = std::move(scsi_detail::g_log_sink);
    scsi_detail::g_log_sink = std::move(sink);
    return previous;
}

std::string scsi_device_name(unsigned port) {
    return "\\\\.\\scsi" + std::to_string(port) + ":";
}

ScsiPort::ScsiPort(unsigned port) : port_(port), name_(scsi_device_name(port)) {}

// Gives the directory the sockets are looked up in, or an empty string on failure; open_sim_port
// then returns null without setting an error of its own. An unset or empty PLATE_SCSI_DIR selects
// the runtime directory instead.
std::string scsi_sim_dir() {
    if (const char* v = std::getenv("PLATE_SCSI_DIR"); v && *v) {
        std::string dir = v;
        // A lone root is kept: /tmp/x// becomes /tmp/x, and / stays as it is.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (!ensure_private_dir(dir)) return {};
        return dir;
    }
    return runtime_subdir("scsi");
}

namespace {

constexpr uint32_t kHeaderSize = 64;
constexpr uint32_t kMaxSenseOnWire = 32;

enum FrameType : uint8_t { kCommand = 1, kCapabilities = 2, kRescan = 3 };

// Stores the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01, and
// get32 reads it back.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The error a host status of the wire stands for.
uint32_t host_error(uint8_t host_status) {
    switch (host_status) {
    case 0:
        return 0;
    case 1:
        return kErrDeviceNotConnected;
    case 2:
        return kErrOperationAborted;
    case 3:
        return kErrInvalidParameter;
    default:
        return kErrGenFailure;
    }
}

// A port whose commands travel over one connected socket. The object owns fd_; -1 means the
// connection is broken, and it is not reopened, so a caller needs a new port object to go on.
class SimPort : public ScsiPort {
public:
    SimPort(unsigned port, int fd) : ScsiPort(port), fd_(fd) {}
    ~SimPort() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool capabilities(ScsiCapabilities& caps) override {
        std::lock_guard<std::mutex> lock(mu_);
        uint8_t header[kHeaderSize] = {};
        // Time-out 0 makes exchange wait without limit, with the port's lock held. The capacity
        // passed to it is 0, so an answer that brings data bytes breaks the connection.
        fill_header(header, kCapabilities, 0, ScsiDirection::none, 6, 0, 0, 0, nullptr);
        uint8_t reply[kHeaderSize];
        uint32_t err = exchange(header, nullptr, 0, kCapabilities, 0, reply, nullptr, 0, nullptr,
                                nullptr, nullptr);
        // The reply is read only if the exchange succeeded, as its bytes may not be set otherwise.
        // caps is written after both checks, so a failure leaves the caller's record as it was.
        if (!err) err = host_error(reply[6]);
        if (err) {
            set_last_error(err);
            return false;
        }
        caps.max_transfer_length = get32(reply + 16);
        caps.max_physical_pages = get32(reply + 20);
        caps.supports_async_events = get32(reply + 24) ? 1 : 0;
        caps.alignment_mask = get32(reply + 28);
        return true;
    }

    bool rescan() override {
        std::lock_guard<std::mutex> lock(mu_);
        uint8_t header[kHeaderSize] = {};
        fill_header(header, kRescan, 0, ScsiDirection::none, 6, 0, 0, 0, nullptr);
        uint8_t reply[kHeaderSize];
        uint32_t err =
            exchange(header, nullptr, 0, kRescan, 0, reply, nullptr, 0, nullptr, nullptr, nullptr);
        if (!err) err = host_error(reply[6]);
        if (err) set_last_error(err);
        return err == 0;
    }

    bool pass_through(const ScsiCommand& c, ScsiOutcome& outcome, Completion* completion) override {
        outcome = ScsiOutcome{};
        // A refused command does not reach the lock or the socket, so a bad argument cannot break
        // the connection.
        if (const uint32_t bad = scsi_detail::check_command(c))
            return scsi_detail::finish(completion, bad, 0);
        std::lock_guard<std::mutex> lock(mu_);
        const bool out = c.direction == ScsiDirection::out;
        const bool in = c.direction == ScsiDirection::in;
        uint8_t header[kHeaderSize] = {};
        fill_header(header, kCommand, c.target, c.direction, c.cdb_length, c.timeout_ms,
                    out ? c.data_length : 0, in ? c.data_length : 0, c.cdb);
        // fill_header leaves byte 6 alone, so the logical unit goes in here; the other two
        // requests send 0 there.
        header[6] = c.lun;
        uint8_t reply[kHeaderSize];
        uint32_t received = 0;
        uint8_t sense_length = 0;
        uint32_t err = exchange(header, out ? static_cast<const uint8_t*>(c.data) : nullptr,
                                out ? c.data_length : 0, kCommand, c.timeout_ms, reply,
                                in ? static_cast<uint8_t*>(c.data) : nullptr,
                                in ? c.data_length : 0, &received, &sense_length, outcome.sense);
        if (!err) err = host_error(reply[6]);
        if (err) return scsi_detail::finish(completion, err, 0);
        outcome.scsi_status = reply[5];
        outcome.sense_length = sense_length;
        uint32_t residue = get32(reply + 12);
        // The residue is capped so that the subtraction below cannot wrap: a write of 512 bytes
        // with residue 112 counts 400. For a read the count is the number of bytes received,
        // whatever residue the answer gives.
        if (residue > c.data_length) residue = c.data_length;
        outcome.residue = residue;
        outcome.data_transferred = in ? received : (out ? c.data_length - residue : 0);
        return scsi_detail::finish(completion, 0, outcome.data_transferred);
    }

private:
    // The caller must pass a zeroed header, as byte 6, bytes 9 to 11 and those behind the CDB are
    // not written here. The CDB starts at byte 24 and, at 16 bytes at most, ends well within the
    // 64.
    static void fill_header(uint8_t* h, uint8_t type, uint8_t target, ScsiDirection dir,
                            uint8_t cdb_length, uint32_t timeout_ms, uint32_t out_length,
                            uint32_t in_length, const uint8_t* cdb) {
        std::memcpy(h, "SCQ1", 4);
        h[4] = type;
        h[5] = target;
        h[7] = static_cast<uint8_t>(dir);
        h[8] = cdb_length;
        put32(h + 12, timeout_ms);
        put32(h + 16, out_length);
        put32(h + 20, in_length);
        if (cdb) std::memcpy(h + 24, cdb, cdb_length);
    }

    // Marks the connection broken and gives the error of a broken one.
    uint32_t broken(const std::string& why) {
        // Only the first call logs and closes. The -1 makes later commands fail at the start of
        // exchange and keeps the destructor from closing a number that may by then belong to
        // another file.
        if (fd_ >= 0) {
            scsi_log(device_name() + " connection to the engine ended: " + why);
            ::close(fd_);
            fd_ = -1;
        }
        return kErrConnectionAborted;
    }

    bool send_all(const uint8_t* p, size_t n) { return detail::send_all(fd_, p, n); }

    // Receives exactly n bytes before the deadline (tick count; none when
    // `limited` is false). 0, kErrSemTimeout or kErrConnectionAborted.
    uint32_t recv_all(uint8_t* p, size_t n, bool limited, uint64_t deadline) {
        while (n > 0) {
            int wait = -1;
            // The time left is worked out anew on each round, so interrupted polls and an answer
            // that trickles in do not extend the deadline. A long wait is cut into slices: with
            // 150000 ms left, the first is 60000.
            if (limited) {
                const uint64_t now = tick_count64();
                if (now >= deadline) return kErrSemTimeout;
                const uint64_t left = deadline - now;
                wait = left > 60000 ? 60000 : static_cast<int>(left);
            }
            pollfd pfd{fd_, POLLIN, 0};
            const int r = ::poll(&pfd, 1, wait);
            if (r < 0) {
                if (errno == EINTR) continue;
                return kErrConnectionAborted;
            }
            if (r == 0) continue;
            const ssize_t k = ::recv(fd_, p, n, 0);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Zero means the peer closed its end, which in the middle of an answer is as final as
            // an error.
            if (k <= 0) return kErrConnectionAborted;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return 0;
    }

    // Sends one request and reads its answer: the reply header, the sense
    // bytes (the first kScsiSenseBytes kept) and the data (into `in`).
    uint32_t exchange(const uint8_t* header, const uint8_t* out, uint32_t out_length, uint8_t type,
                      uint32_t timeout_ms, uint8_t* reply, uint8_t* in, uint32_t in_capacity,
                      uint32_t* received, uint8_t* sense_length, uint8_t* sense) {
        if (fd_ < 0) return kErrConnectionAborted;
        if (!send_all(header, kHeaderSize) || (out_length && !send_all(out, out_length)))
            return broken("send failed");
        const bool limited = timeout_ms != 0;
        // The clock starts once the request has been sent and covers header, sense and data
        // together.
        const uint64_t deadline = tick_count64() + timeout_ms;
        uint32_t err = recv_all(reply, kHeaderSize, limited, deadline);
        if (err == kErrSemTimeout) {
            scsi_log(device_name() + " no answer within " + std::to_string(timeout_ms) + " ms");
            // The connection is given up because a late answer would otherwise be read as the
            // answer to the next command. The result of broken is dropped so that the caller
            // learns of the time-out.
            broken("time-out");
            return kErrSemTimeout;
        }
        if (err) return broken("closed by the engine");
        if (std::memcmp(reply, "SCR1", 4) != 0 || reply[4] != type)
            return broken("malformed answer");
        const uint32_t sense_bytes = reply[7];
        const uint32_t data_bytes = get32(reply + 8);
        // Both lengths come from the peer, so they are checked before anything is read into the
        // local array or the caller's buffer.
        if (sense_bytes > kMaxSenseOnWire || data_bytes > in_capacity)
            return broken("answer longer than asked for");
        uint8_t wire_sense[kMaxSenseOnWire];
        if (sense_bytes && recv_all(wire_sense, sense_bytes, limited, deadline))
            return broken("answer cut short");
        if (data_bytes && recv_all(in, data_bytes, limited, deadline))
            return broken("answer cut short");
        // Sense bytes beyond kScsiSenseBytes were still read off the socket, so that the data
        // behind them starts at the right place; only the copy is shortened.
        const uint32_t kept = sense_bytes < kScsiSenseBytes ? sense_bytes : kScsiSenseBytes;
        if (sense) std::memcpy(sense, wire_sense, kept);
        if (sense_length) *sense_length = static_cast<uint8_t>(kept);
        if (received) *received = data_bytes;
        return 0;
    }

    std::mutex mu_;
    int fd_;
};

// Connects to the socket of port n; null with last error set.
std::unique_ptr<ScsiPort> open_sim_port(unsigned port) {
    const std::string dir = scsi_sim_dir();
    if (dir.empty()) return nullptr;
    const std::string path = dir + "/port" + std::to_string(port) + ".sock";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        set_last_error(kErrFileNotFound);
        return nullptr;
    }
    if (st.st_uid != ::geteuid()) {
        set_last_error(kErrAccessDenied);
        return nullptr;
    }
    // The path needs room for its terminating zero as well, hence >= and not >.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        set_last_error(kErrFilenameExcedRange);
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_last_error_from_errno();
        return nullptr;
    }
    const sockaddr_un addr = detail::socket_address(path);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        // Nobody listening: a stale socket counts as absent.
        set_last_error(err == ECONNREFUSED || err == ENOENT ? kErrFileNotFound : from_errno(err));
        return nullptr;
    }
    // The owner of the socket file was checked above; this checks the process that answers, before
    // a command is sent to it.
    if (!detail::peer_is_same_user(fd)) {
        ::close(fd);
        scsi_log(path + ": the engine runs as another user; refused");
        set_last_error(kErrAccessDenied);
        return nullptr;
    }
    return std::make_unique<scsi_detail::PortMaker<SimPort>>(port, fd);
}

} // namespace

std::unique_ptr<ScsiPort> ScsiPort::open(unsigned port) {
    if (port >= kScsiPorts) {
        set_last_error(kErrFileNotFound);
        return nullptr;
    }
    // A device the setting names for the port takes precedence.
    if (scsi_detail::sg_names_port(port)) return scsi_detail::open_sg_port(port);
    return open_sim_port(port);
}

} // namespace plat
