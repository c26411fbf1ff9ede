// The simulated-board back end of the USB driver stand-in: one Unix stream
// connection per open handle, spoken to with the board's frame protocol
// (platform/usb.md).
//
// Requests in flight are kept by tag. A synchronous request (HELLO,
// CONTROL, endpoint reset and abort, port reset) has an entry that its caller
// waits on; a bulk transfer has one entry per frame it was sent as (a BULK OUT
// above the frame limit is several frames) and a record that gathers their
// answers. CANCEL requests have entries that name the tag they cancel.
//
// The reader thread reads one reply at a time and settles the entry of its
// tag; a tag that has no entry (a CONTROL given up after its time-out) is
// dropped. When the connection ends, the board breaks the protocol or the
// handle is closed, the reader fails everything still open and marks the
// connection broken, so later requests fail at once.
//
// Locks: `write_mu_` serialises whole frames on the socket; `mu_` guards the
// entries, the bulk records and the broken flag. They are never held
// together, and TransferSink::finish is called with neither held.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/error.h"
#include "platform/runtime.h"
#include "platform/usb.h"
#include "usb_backend.h"
#include "local_server.h"

namespace plat {

// The folder of the board sockets; an empty string means failure. A non-empty PLATE_USB_DIR takes
// the place of the runtime folder.
std::string usb_sim_dir() {
    if (const char* v = std::getenv("PLATE_USB_DIR"); v && *v) {
        std::string dir = v;
        // "/tmp/boards//" becomes "/tmp/boards"; the size check keeps a lone "/" from becoming
        // empty.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (!ensure_private_dir(dir)) return {};
        return dir;
    }
    return runtime_subdir("usb");
}

namespace usb_detail {
namespace {

constexpr uint32_t kFrameHeaderSize = 16;
// Holds in both directions: start_bulk() splits OUT data at this size, and read_loop() ends the
// connection on a longer reply.
constexpr uint32_t kMaxPayload = 1048576;
constexpr uint32_t kProtocolVersion = 1;

// A reply carries the kind of its request with the kReply bit set, so a BULK OUT (0x02) is
// answered by 0x82. dispatch() checks this against the entry of the tag.
enum Kind : uint8_t {
    kControl = 0x01,
    kBulkOut = 0x02,
    kBulkIn = 0x03,
    kCancel = 0x04,
    kResetEndpoint = 0x05,
    kAbortEndpoint = 0x06,
    kResetPort = 0x07,
    kHello = 0x08,
    kReply = 0x80,
};

// Travels in the value field of a reply header.
enum WireStatus : uint32_t {
    kOk = 0,
    kStall = 1,
    kCancelled = 2,
    kAborted = 3,
    kOverflow = 4,
    kGone = 5,
    kNotFound = 6,
    kBusy = 7,
};

// Cancelled and aborted both become kErrOperationAborted. kNotFound falls to the default; for a
// CANCEL, dispatch() looks at the raw status instead.
uint32_t error_of(uint32_t status) {
    switch (status) {
    case kOk:
        return 0;
    case kStall:
        return kErrGenFailure;
    case kCancelled:
    case kAborted:
        return kErrOperationAborted;
    case kOverflow:
        return kErrCrc;
    case kGone:
        return kErrDeviceNotConnected;
    case kBusy:
        return kErrSharingViolation;
    default:
        return kErrGenFailure;
    }
}

// Writes the low byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    // Widened before the shift, because a byte of 0x80 or more shifted by 24 does not fit a signed
    // int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
    return detail::send_all(fd, p, n);
}

// A stream may deliver a frame in pieces, so this reads on until n bytes are there. False means
// error or end of stream; bytes read so far are lost to the caller, which has to give up the
// connection.
bool recv_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Connects to a socket path; -1 with errno set on failure.
int connect_socket(const std::string& path) {
    sockaddr_un addr{};
    // An equal size is refused too, since the terminating zero needs a place in sun_path.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR) continue;
        // close() may change errno, which the callers read.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A socket file of the calling user; else the error that opening gives.
uint32_t check_socket_file(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a socket fails the S_ISSOCK test and
    // counts as not found.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? kErrFileNotFound : from_errno(errno);
    if (!S_ISSOCK(st.st_mode)) return kErrFileNotFound;
    if (st.st_uid != geteuid()) return kErrAccessDenied;
    return 0;
}

// Owns the socket and one reader thread. Requests register an entry under a tag and send a frame;
// the reader matches replies to entries. hello() has to be the first request on the connection, as
// sim_open() does it.
class SimBackend final : public Backend {
public:
    SimBackend(int fd, std::string path, TransferSink& sink)
        : fd_(fd), path_(std::move(path)), sink_(sink) {
        // Started in the body, when the members declared after reader_ that the loop uses are
        // initialised.
        reader_ = std::thread([this] { read_loop(); });
    }
    ~SimBackend() override {
        shutdown();
        // Closed only after the reader has been joined. Until then the descriptor stays open,
        // though shut down, so a late send_frame() meets a dead socket and not a reused descriptor
        // number.
        if (fd_ >= 0) ::close(fd_);
    }

    uint32_t hello() {
        return request(kHello, 0, kProtocolVersion, {}, request_timeout_ms(), nullptr, false);
    }

    uint32_t control(const SetupPacket& s, uint8_t* data, uint32_t timeout_ms,
                     uint32_t& transferred) override {
        transferred = 0;
        const bool to_host = (s.request_type & 0x80) != 0;
        // The payload is the 8-byte setup packet, low byte first in its 16-bit fields, followed by
        // the data when the host sends. A read of 64 bytes sends 8 bytes, a write of 64 sends 72.
        std::vector<uint8_t> payload(8 + (to_host ? 0 : s.length));
        payload[0] = s.request_type;
        payload[1] = s.request;
        payload[2] = static_cast<uint8_t>(s.value);
        payload[3] = static_cast<uint8_t>(s.value >> 8);
        payload[4] = static_cast<uint8_t>(s.index);
        payload[5] = static_cast<uint8_t>(s.index >> 8);
        payload[6] = static_cast<uint8_t>(s.length);
        payload[7] = static_cast<uint8_t>(s.length >> 8);
        if (!to_host && s.length) std::memcpy(payload.data() + 8, data, s.length);
        std::vector<uint8_t> answer;
        const uint32_t err = request(kControl, 0, 0, payload, timeout_ms, &answer, true);
        if (err) return err;
        if (to_host) {
            // A longer answer would not fit the caller's room of s.length bytes. A shorter one is
            // fine and sets `transferred`.
            if (answer.size() > s.length) {
                usb_log("board sent " + std::to_string(answer.size()) +
                        " bytes for a control request of " + std::to_string(s.length));
                return kErrCrc;
            }
            if (!answer.empty()) std::memcpy(data, answer.data(), answer.size());
            transferred = static_cast<uint32_t>(answer.size());
        } else {
            // Success is taken to mean the whole length; the answer's payload is not looked at for
            // a write.
            transferred = s.length;
        }
        return 0;
    }

    uint32_t start_bulk(uint64_t id, uint8_t endpoint, std::span<const uint8_t> out_data,
                        uint32_t in_length) override {
        const bool is_in = endpoint == kUsbBulkInEndpoint;
        // A BULK OUT of n bytes goes as ceil(n / limit) frames (one for 0).
        std::vector<std::pair<uint32_t, uint32_t>> chunks; // offset, size
        // An IN transfer is one frame that names the wanted length, so its answer has to fit
        // kMaxPayload.
        if (is_in) {
            chunks.emplace_back(0, in_length);
        } else {
            uint32_t at = 0;
            // 2,500,000 bytes become frames of 1,048,576, 1,048,576 and 402,848 bytes. The test at
            // the end gives an empty transfer its one frame.
            do {
                const uint32_t n =
                    std::min<uint32_t>(kMaxPayload, static_cast<uint32_t>(out_data.size()) - at);
                chunks.emplace_back(at, n);
                at += n;
            } while (at < out_data.size());
        }
        // A copy of the tags for sending: once the lock is released, the reader may finish the
        // transfer and erase its record.
        std::vector<uint32_t> tags;
        {
            // All frames are registered before the first is sent. Otherwise an early answer to the
            // first frame could leave the tag list empty and finish the transfer too soon.
            std::lock_guard lock(mu_);
            if (broken_) return kErrDeviceNotConnected;
            Bulk& b = bulks_[id];
            b.endpoint = endpoint;
            for (size_t i = 0; i < chunks.size(); ++i) {
                const uint32_t tag = new_tag();
                Entry& e = entries_[tag];
                e.kind = is_in ? kBulkIn : kBulkOut;
                e.bulk_id = id;
                b.tags.push_back(tag);
                tags.push_back(tag);
            }
        }
        for (size_t i = 0; i < chunks.size(); ++i) {
            const bool ok = is_in ? send_frame(kBulkIn, endpoint, tags[i], in_length, nullptr, 0)
                                  : send_frame(kBulkOut, endpoint, tags[i], 0,
                                               out_data.data() + chunks[i].first, chunks[i].second);
            if (!ok) break; // the reader fails the transfer as the connection ends
        }
        // Also returned after a failed send: the transfer is registered, so its end comes through
        // finish() and must not be reported here as well.
        return 0;
    }

    void cancel(uint64_t id) override {
        std::vector<std::pair<uint32_t, uint32_t>> cancels; // cancel tag, target tag
        {
            std::lock_guard lock(mu_);
            auto it = bulks_.find(id);
            if (it == bulks_.end() || broken_) return;
            // One CANCEL per frame still unanswered. The transfer does not end here but when the
            // board answers its frames, or answers the CANCEL with NOT_FOUND.
            for (uint32_t target : it->second.tags) {
                const uint32_t tag = new_tag();
                Entry& e = entries_[tag];
                e.kind = kCancel;
                e.cancel_target = target;
                cancels.emplace_back(tag, target);
            }
        }
        for (auto [tag, target] : cancels)
            send_frame(kCancel, 0, tag, target, nullptr, 0);
    }

    uint32_t abort_endpoint(uint8_t endpoint) override {
        const uint32_t err =
            request(kAbortEndpoint, endpoint, 0, {}, request_timeout_ms(), nullptr, false);
        // The board answers the transfers of the endpoint before the abort;
        // any it left open end here.
        std::vector<Finished> done;
        {
            // Runs even when the request failed or timed out, so the transfers of the endpoint end
            // in any case. Later answers to their frames find no entry and are dropped.
            std::lock_guard lock(mu_);
            for (auto it = bulks_.begin(); it != bulks_.end();) {
                if (it->second.endpoint == endpoint) {
                    done.push_back(close_bulk(it->first, it->second, kErrOperationAborted));
                    it = bulks_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        report(done);
        return err;
    }

    uint32_t reset_endpoint(uint8_t endpoint) override {
        return request(kResetEndpoint, endpoint, 0, {}, request_timeout_ms(), nullptr, false);
    }

    uint32_t reset_port() override {
        return request(kResetPort, 0, 0, {}, request_timeout_ms(), nullptr, false);
    }

    uint8_t endpoint_count() override { return 2; }

    std::string friendly_name() override {
        // Takes the file name and cuts the five characters of ".sock": "/run/x-3.sock" gives
        // "x-3".
        std::string stem = path_.substr(path_.find_last_of('/') + 1);
        if (stem.size() > 5) stem.resize(stem.size() - 5);
        return "Simulated board " + stem;
    }

    // Setting stopping_ before the socket is shut makes fail_all() report an abort, not a lost
    // device. The lock is released before the join because the reader needs it. Must not be called
    // from a finish() on the reader thread, which cannot join itself.
    void shutdown() override {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
    }

private:
    // One frame awaiting its reply. The reader removes the entries of bulk and CANCEL frames; that
    // of a synchronous request stays until its caller in request() has read the result.
    struct Entry {
        uint8_t kind = 0;
        uint64_t bulk_id = 0;       // bulk frames
        uint32_t cancel_target = 0; // CANCEL
        bool done = false;          // synchronous requests
        uint32_t error = 0;
        std::vector<uint8_t> payload;
    };
    // Finished when `tags` is empty. `error` keeps the first failure among the frames; `bytes`
    // adds up OUT answers, while IN data is counted by its size.
    struct Bulk {
        uint8_t endpoint = 0;
        std::vector<uint32_t> tags; // frames not yet answered
        uint32_t bytes = 0;
        uint32_t error = 0;
        std::vector<uint8_t> data;
    };
    // What finish() needs, moved out of the record so that the report can be made without a lock.
    struct Finished {
        uint64_t id;
        uint32_t error;
        uint32_t bytes;
        std::vector<uint8_t> data;
        bool in;
    };

    // mu_ held.
    uint32_t new_tag() {
        // Skips 0 and tags still in use, which matters once the 32-bit counter has wrapped around.
        do {
            ++next_tag_;
        } while (next_tag_ == 0 || entries_.count(next_tag_));
        return next_tag_;
    }

    // mu_ held: drops the frames of the record and gives what to report.
    Finished close_bulk(uint64_t id, Bulk& b, uint32_t error) {
        for (uint32_t tag : b.tags)
            entries_.erase(tag);
        b.tags.clear();
        // An earlier error wins: a stall followed by a lost connection is reported as the stall.
        // settle_bulk() passes 0 so that the frames' own result stands.
        if (!b.error) b.error = error;
        const bool in = b.endpoint == kUsbBulkInEndpoint;
        // A braced list is evaluated from left to right, so the size is read before the data is
        // moved away. Keep the fields in this order.
        return Finished{id, b.error, in ? static_cast<uint32_t>(b.data.size()) : b.bytes,
                        std::move(b.data), in};
    }

    // Call with no lock held. The data pointer leads into `done` and holds only while that vector
    // lives.
    void report(std::vector<Finished>& done) {
        for (auto& f : done)
            sink_.finish(f.id, f.error, f.in ? f.data.data() : nullptr, f.bytes);
    }

    bool send_frame(uint8_t kind, uint8_t endpoint, uint32_t tag, uint32_t value,
                    const uint8_t* payload, uint32_t size) {
        // Bytes 0-3 payload size, 4 kind, 5 endpoint, 6-7 zero, 8-11 tag, 12-15 value. Three bytes
        // to endpoint 1 under tag 7 start with 03 00 00 00 02 01 00 00 07 00 00 00 00 00 00 00.
        uint8_t h[kFrameHeaderSize] = {};
        put32(h, size);
        h[4] = kind;
        h[5] = endpoint;
        put32(h + 8, tag);
        put32(h + 12, value);
        // Covers header and payload together, so that frames from two threads cannot mix on the
        // stream.
        std::lock_guard lock(write_mu_);
        if (!send_all(fd_, h, sizeof(h)) || (size && !send_all(fd_, payload, size))) {
            // A half-sent frame leaves the stream unusable: end it.
            ::shutdown(fd_, SHUT_RDWR);
            return false;
        }
        return true;
    }

    // One synchronous request; the answer's payload goes to `answer`.
    uint32_t request(uint8_t kind, uint8_t endpoint, uint32_t value,
                     const std::vector<uint8_t>& payload, uint32_t timeout_ms,
                     std::vector<uint8_t>* answer, bool cancel_on_timeout) {
        uint32_t tag = 0;
        {
            // Registered before sending, since the reply may arrive before send_frame() returns.
            std::lock_guard lock(mu_);
            if (broken_) return stopping_ ? kErrOperationAborted : kErrDeviceNotConnected;
            tag = new_tag();
            entries_[tag].kind = kind;
        }
        // The result is not needed: a failed send shuts the socket, the reader stops, and
        // fail_all() settles the entry with an error.
        send_frame(kind, endpoint, tag, value, payload.data(),
                   static_cast<uint32_t>(payload.size()));
        std::unique_lock lock(mu_);
        // The reference survives the waits: an unordered_map keeps its elements in place when
        // others come and go, and entries of synchronous requests are erased nowhere but in this
        // function.
        Entry& e = entries_[tag];
        auto settled = [&] { return e.done; };
        // A time-out of 0 means no limit; the wait then ends by a reply or by fail_all().
        if (timeout_ms == 0)
            cv_.wait(lock, settled);
        else
            cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
        // Tested under the lock, so a reply that came just as the time ran out still counts.
        // Erasing the entry makes dispatch() drop a later one.
        if (!e.done) {
            entries_.erase(tag);
            if (!cancel_on_timeout) return kErrSemTimeout;
            // Nobody waits for the answer to this CANCEL; its entry goes when the reply comes or
            // the connection ends.
            const uint32_t cancel_tag = new_tag();
            Entry& c = entries_[cancel_tag];
            c.kind = kCancel;
            c.cancel_target = tag;
            lock.unlock();
            send_frame(kCancel, 0, cancel_tag, tag, nullptr, 0);
            return kErrSemTimeout;
        }
        const uint32_t err = e.error;
        if (answer) *answer = std::move(e.payload);
        entries_.erase(tag);
        return err;
    }

    void read_loop() {
        std::vector<uint8_t> payload;
        for (;;) {
            uint8_t h[kFrameHeaderSize];
            if (!recv_all(fd_, h, sizeof(h))) break;
            const uint32_t length = get32(h);
            // Checked before the resize, as the length field could otherwise ask for almost 4 GiB.
            if (length > kMaxPayload) {
                usb_log(path_ + ": frame of " + std::to_string(length) +
                        " bytes refused (at most " + std::to_string(kMaxPayload) +
                        "); connection closed");
                break;
            }
            payload.resize(length);
            if (length && !recv_all(fd_, payload.data(), length)) break;
            if (!dispatch(h[4], get32(h + 8), get32(h + 12), payload)) break;
        }
        // Reached by every way out of the loop, so no waiter or transfer is left open when the
        // reader ends.
        fail_all();
    }

    // False when the board broke the protocol.
    bool dispatch(uint8_t kind, uint32_t tag, uint32_t value, std::vector<uint8_t>& payload) {
        std::vector<Finished> done;
        {
            std::lock_guard lock(mu_);
            auto it = entries_.find(tag);
            // Refuses a frame without the reply bit even for an unknown tag, and a reply whose
            // kind differs from that of the request: 0x83 for a BULK OUT entry ends the
            // connection.
            if ((kind & kReply) == 0 ||
                (it != entries_.end() && it->second.kind != (kind & 0x7F))) {
                usb_log(path_ + ": unexpected frame of kind " + std::to_string(kind) + " for tag " +
                        std::to_string(tag) + "; connection closed");
                return false;
            }
            if (it == entries_.end()) return true; // given up already
            Entry& e = it->second;
            switch (e.kind) {
            case kBulkOut:
            case kBulkIn:
                settle_bulk(it, value, payload, done);
                break;
            case kCancel: {
                // Copied first, because erasing the entry ends the life of `e`.
                const uint32_t target = e.cancel_target;
                entries_.erase(it);
                auto t = entries_.find(target);
                // NOT_FOUND while the transfer is open here: the board has
                // lost it, so it ends as cancelled.
                if (value == kNotFound && t != entries_.end() &&
                    (t->second.kind == kBulkOut || t->second.kind == kBulkIn)) {
                    std::vector<uint8_t> none;
                    settle_bulk(t, kCancelled, none, done);
                }
                break;
            }
            default:
                // The synchronous kinds: the result is left in the entry and the caller woken.
                // There is one condition variable for all callers, so notify_all is needed to
                // reach the right one.
                e.done = true;
                e.error = error_of(value);
                e.payload = std::move(payload);
                // read_loop() uses this vector again, and a moved-from vector has no defined
                // content until it is cleared.
                payload.clear();
                cv_.notify_all();
                break;
            }
        }
        report(done);
        return true;
    }

    // mu_ held: one frame of a bulk transfer was answered.
    void settle_bulk(std::unordered_map<uint32_t, Entry>::iterator it, uint32_t status,
                     const std::vector<uint8_t>& payload, std::vector<Finished>& done) {
        // Read before the erase, which makes `it` invalid.
        const uint64_t id = it->second.bulk_id;
        const uint32_t tag = it->first;
        const bool in = it->second.kind == kBulkIn;
        entries_.erase(it);
        auto b = bulks_.find(id);
        if (b == bulks_.end()) return;
        Bulk& bulk = b->second;
        std::erase(bulk.tags, tag);
        uint32_t error = error_of(status);
        if (in) {
            bulk.data = payload;
        } else if (payload.size() == 4) {
            bulk.bytes += get32(payload.data());
        } else if (status == kOk) {
            usb_log(path_ + ": BULK OUT answer of " + std::to_string(payload.size()) +
                    " bytes, 4 expected");
            error = kErrCrc;
        }
        if (error && !bulk.error) bulk.error = error;
        // The last answer ends the transfer, even if an earlier frame has failed, so there is one
        // report for all frames.
        if (bulk.tags.empty()) {
            done.push_back(close_bulk(id, bulk, 0));
            bulks_.erase(b);
        }
    }

    void fail_all() {
        std::vector<Finished> done;
        {
            std::lock_guard lock(mu_);
            // Set under the same lock as the sweep below: a request is either registered before
            // and failed here, or sees the flag and is refused.
            broken_ = true;
            const uint32_t error = stopping_ ? kErrOperationAborted : kErrDeviceNotConnected;
            for (auto& [id, b] : bulks_)
                done.push_back(close_bulk(id, b, error));
            bulks_.clear();
            for (auto it = entries_.begin(); it != entries_.end();) {
                // A CANCEL has no waiter, so its entry can go. Bulk entries went with close_bulk()
                // above, and the synchronous ones left are only marked, because request() still
                // refers to them.
                if (it->second.kind == kCancel) {
                    it = entries_.erase(it);
                    continue;
                }
                it->second.done = true;
                it->second.error = error;
                ++it;
            }
            cv_.notify_all();
        }
        report(done);
    }

    int fd_;
    std::string path_;
    TransferSink& sink_;
    std::thread reader_;
    std::mutex write_mu_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<uint32_t, Entry> entries_;
    std::unordered_map<uint64_t, Bulk> bulks_;
    // The last tag handed out; new_tag() counts up before use, so the first is 1.
    uint32_t next_tag_ = 0;
    bool broken_ = false;
    // Blocks a second shutdown and picks the error for what is still open; new requests are
    // refused by broken_.
    bool stopping_ = false;
};

struct Found {
    unsigned long instance;
    std::string path;
};

} // namespace

// False means the folder cannot be used; a folder without boards gives true and adds nothing.
// Socket files are named by the interface GUID, a dash, the instance number and ".sock".
bool sim_enumerate(const GUID& interface_class, std::vector<std::string>& paths) {
    const std::string dir = usb_sim_dir();
    if (dir.empty()) {
        usb_log("folder of simulated boards not usable (error " + std::to_string(last_error()) +
                ")");
        return false;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        set_last_error_from_errno();
        return false;
    }
    const std::string prefix = uuid_to_string(interface_class) + "-";
    std::vector<Found> found;
    while (dirent* ent = readdir(d)) {
        const std::string name = ent->d_name;
        // The size test leaves room for at least one character between the prefix and ".sock".
        if (name.size() <= prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 5, 5, ".sock") != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 5);
        // Nine digits at most, so stoul cannot overflow even where unsigned long has 32 bits.
        if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(),
                                              [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        const std::string path = dir + "/" + name;
        if (check_socket_file(path) != 0) continue;
        // A trial connection, closed at once, tells a running board from a leftover file. The
        // board sees a connection on which no frame arrives.
        const int fd = connect_socket(path);
        if (fd < 0) continue; // nobody listens: stale
        ::close(fd);
        found.push_back({std::stoul(digits), path});
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        // Compares numbers, so instance 2 comes before 10; "1" and "01" are equal and go by path.
        return a.instance != b.instance ? a.instance < b.instance : a.path < b.path;
    });
    for (auto& f : found)
        paths.push_back(std::move(f.path));
    return true;
}

std::unique_ptr<Backend> sim_open(const std::string& path, TransferSink& sink, uint32_t& error) {
    error = check_socket_file(path);
    if (error) return nullptr;
    const int fd = connect_socket(path);
    if (fd < 0) {
        const int err = errno;
        // Refused means that the file exists but nobody listens, which counts as no board, just as
        // if the file were gone.
        error = err == ECONNREFUSED || err == ENOENT ? kErrFileNotFound
                : err == ENAMETOOLONG                ? kErrFilenameExcedRange
                                                     : from_errno(err);
        return nullptr;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The file's owner was checked above; this asks the kernel for the user of the process at the
    // other end. No back end owns the descriptor yet, so it is closed by hand on refusal.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        usb_log(path + ": board runs as another user; refused");
        ::close(fd);
        error = kErrAccessDenied;
        return nullptr;
    }
    auto backend = std::make_unique<SimBackend>(fd, path, sink);
    // On failure the back end is destroyed on return, which ends the reader and closes the socket.
    error = backend->hello();
    if (error) {
        usb_log(path + ": board did not accept the protocol (error " + std::to_string(error) + ")");
        return nullptr;
    }
    return backend;
}

} // namespace usb_detail
} // namespace plat
