// The USB driver stand-in against a small fake board that serves the board's
// socket protocol from a thread of the test, in a temporary PLATE_USB_DIR.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"
#include "platform/usb.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGuidText = "f618a337-2b7a-4115-aeaf-578a16a66677";
constexpr const char* kOtherGuidText = "ae18aa60-7f6a-11d4-97dd-00010229b959";

// A text that does not parse is reported as a failure and leaves the GUID zeroed. EXPECT is used
// because ASSERT cannot leave a function that returns a value.
plat::GUID guid_of(const char* text) {
    plat::GUID g{};
    EXPECT_EQ(plat::uuid_from_string(text, g), 0u);
    return g;
}

// Little-endian, the byte order of the frames and of the transfer blocks: 1048577 becomes 01 00 10
// 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A stream socket may hand over fewer bytes than asked, so it reads on until `n` are in. End of
// stream and errors both give false, which may leave part of the buffer filled.
bool read_full(int fd, uint8_t* p, size_t n) {
    while (n) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// One request as read from the wire. The 16-byte header holds the payload length at 0, kind at 4,
// endpoint at 5, tag at 8 and value at 12, little-endian. The length is not kept, since the
// payload's size says the same.
struct Frame {
    uint8_t kind = 0;
    uint8_t endpoint = 0;
    uint32_t tag = 0;
    uint32_t value = 0;
    std::vector<uint8_t> payload;
};

// Control requests the fake board knows (bRequest).
enum : uint8_t {
    kEcho = 0x10,   // IN: answers `answer_bytes` bytes 0, 1, 2, ...; OUT: keeps the data
    kSilent = 0x11, // never answered until release_silent()
    kStall = 0x12,  // answered with STALL
};

// A board with one endpoint-0 device and a FIFO it fills only when told.
class FakeBoard {
public:
    // The socket is named <guid>-<instance>.sock, the form discovery looks for. It is bound and
    // listening before the constructor returns, so a test can open the board straight away. The
    // thread starts last, when the listening socket it uses is ready.
    FakeBoard(const fs::path& dir, const std::string& guid, int instance) {
        path_ = (dir / (guid + "-" + std::to_string(instance) + ".sock")).string();
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // `addr` starts zeroed and the copy leaves its last byte alone, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(listen_fd_, 8), 0);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // stop() does its work once only, so a board that has already vanished or been stopped can
    // still be destroyed.
    ~FakeBoard() { stop(); }

    const std::string& path() const { return path_; }

    // Knobs, set before the requests they affect.
    std::atomic<uint32_t> answer_bytes{16};
    std::atomic<bool> hold_bulk_out{false}; // BULK OUT stays pending
    std::atomic<uint32_t> taken_so_far{0};  // reported when a held OUT is cancelled
    std::atomic<bool> stall_hello{false};
    std::atomic<bool> silent_hello{false};

    // Every request received, in order.
    std::vector<Frame> requests() {
        // Returns a copy taken under the lock, so a test can walk it while the serving threads add
        // more.
        std::lock_guard lock(mu_);
        return requests_;
    }
    size_t count_kind(uint8_t kind) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& f : requests_)
            n += f.kind == kind;
        return n;
    }
    // Waits (bounded) until `n` requests of the kind arrived.
    bool wait_for_kind(uint8_t kind, size_t n) {
        std::unique_lock lock(mu_);
        // The serving thread records a request and acts on it under one hold of the lock. When
        // this returns true the board has therefore also answered or held the request, and
        // complete(), forget() or vanish() may follow at once.
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
            size_t k = 0;
            for (const auto& f : requests_)
                k += f.kind == kind;
            return k >= n;
        });
    }

    // Answers the held transfers of an endpoint with OK: OUT takes all its
    // bytes, IN gets `data`.
    void complete(uint8_t endpoint, const std::vector<uint8_t>& data = {}) {
        std::lock_guard lock(mu_);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.frame.endpoint != endpoint) {
                ++it;
                continue;
            }
            // The two directions answer differently: OUT returns a 4-byte count of the bytes
            // taken, IN returns the data itself.
            if (endpoint == 0x02) {
                uint8_t taken[4];
                put32(taken, static_cast<uint32_t>(it->second.frame.payload.size()));
                reply(it->second.fd, it->second.frame, 0, taken, 4);
            } else {
                reply(it->second.fd, it->second.frame, 0, data.data(),
                      static_cast<uint32_t>(data.size()));
            }
            // Erasing yields the next element, so the loop steps forward only for entries it
            // keeps.
            it = held_.erase(it);
        }
    }

    // Sends the answer of the last unanswered control request: `data`.
    void release_silent(const std::vector<uint8_t>& data) {
        // The stored request still has its tag, so the answer goes out under the tag of a request
        // the driver may have given up long before.
        std::lock_guard lock(mu_);
        reply(silent_fd_, silent_, 0, data.data(), static_cast<uint32_t>(data.size()));
    }
    uint32_t silent_tag() {
        std::lock_guard lock(mu_);
        return silent_.tag;
    }

    // Sends a frame header announcing more than the protocol allows.
    void send_oversized() {
        std::lock_guard lock(mu_);
        uint8_t h[16] = {};
        // One byte above the limit of 1048576. Only the header is sent, so the driver has to
        // refuse on the announced length, without waiting for data.
        put32(h, 1048577);
        h[4] = 0x81;
        for (int fd : clients_)
            (void)!::send(fd, h, sizeof(h), MSG_NOSIGNAL);
    }

    // The board drops its held transfers without answering them.
    void forget() {
        // A later cancel of such a transfer finds nothing and is answered with status 6.
        std::lock_guard lock(mu_);
        held_.clear();
    }

    // The board goes away: with `answer_gone` it first answers everything
    // held with GONE.
    void vanish(bool answer_gone) {
        {
            // The lock is held in its own block because stop() takes it again and then joins
            // threads that may be waiting for it; holding on would deadlock.
            std::lock_guard lock(mu_);
            if (answer_gone)
                for (auto& [tag, h] : held_)
                    reply(h.fd, h.frame, 5, nullptr, 0);
            held_.clear();
        }
        stop();
    }

    void stop() {
        // The first caller does the work and later ones return, as when the destructor follows
        // vanish().
        if (stopped_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // Once the acceptor is joined, no connection or thread can be added, so the lists below
        // are final.
        if (acceptor_.joinable()) acceptor_.join();
        {
            // Shutting the connections down wakes serving threads blocked in recv. The lock is
            // dropped before they are joined, since one of them may need it to finish its last
            // frame.
            std::lock_guard lock(mu_);
            for (int fd : clients_)
                ::shutdown(fd, SHUT_RDWR);
        }
        // The sockets are closed only after the joins; otherwise a descriptor number could be
        // reused while a thread still reads from it.
        for (auto& t : servers_)
            t.join();
        for (int fd : clients_)
            ::close(fd);
        ::unlink(path_.c_str());
    }

private:
    // A transfer not yet answered, kept with its connection and the whole request so that the
    // reply can repeat its kind, endpoint and tag.
    struct Held {
        int fd;
        Frame frame;
    };

    // Runs until accept fails, which stop() brings about by shutting the listening socket down.
    // Each connection gets its own serving thread, registered under the lock together with its
    // descriptor.
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            clients_.push_back(fd);
            servers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // mu_ held.
    void reply(int fd, const Frame& req, uint32_t status, const uint8_t* data, uint32_t n) {
        // Header and data go into one buffer and out in one send. The kind of an answer is that of
        // the request with the top bit set, 0x02 giving 0x82, and the tag is returned unchanged so
        // that the driver can match them. The length field counts the data only, not the 16 header
        // bytes.
        std::vector<uint8_t> out(16 + n);
        put32(out.data(), n);
        out[4] = req.kind | 0x80;
        out[5] = req.endpoint;
        put32(out.data() + 8, req.tag);
        put32(out.data() + 12, status);
        if (n) std::memcpy(out.data() + 16, data, n);
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    // Reads whole frames from one connection until it closes. The lock is taken only once a frame
    // is complete, so a slow or idle client never keeps the test or another connection from it.
    void serve(int fd) {
        for (;;) {
            uint8_t h[16];
            if (!read_full(fd, h, 16)) return;
            Frame f;
            const uint32_t length = get32(h);
            f.kind = h[4];
            f.endpoint = h[5];
            f.tag = get32(h + 8);
            f.value = get32(h + 12);
            f.payload.resize(length);
            if (length && !read_full(fd, f.payload.data(), length)) return;
            // Held to the end of the loop body, so that recording, waking the waiters and handling
            // the request form one step for other threads.
            std::lock_guard lock(mu_);
            requests_.push_back(f);
            cv_.notify_all();
            handle(fd, f);
        }
    }

    // mu_ held.
    void handle(int fd, const Frame& f) {
        switch (f.kind) {
        case 0x08:
            // The greeting is accepted with 0 only when its value is 1; another value, or the
            // `stall_hello` knob, gives status 1. With `silent_hello` nothing is sent and the
            // opener has to run into its time-out.
            if (!silent_hello) reply(fd, f, stall_hello ? 1 : f.value == 1 ? 0 : 1, nullptr, 0);
            break;
        case 0x01: {
            // A control payload starts with the 8-byte USB setup packet: direction in the top bit
            // of byte 0, the request in byte 1 and the length in bytes 6 and 7, low byte first. A
            // shorter payload counts as all zeros and gets an empty OK.
            const uint8_t request = f.payload.size() >= 8 ? f.payload[1] : 0;
            const uint16_t wlength = f.payload.size() >= 8 ? f.payload[6] | f.payload[7] << 8 : 0;
            const bool to_host = f.payload.size() >= 8 && (f.payload[0] & 0x80);
            if (request == kSilent) {
                // Keeps only the latest such request, with the connection to answer it on.
                silent_ = f;
                silent_fd_ = fd;
            } else if (request == kStall) {
                reply(fd, f, 1, nullptr, 0);
            } else if (to_host) {
                // The board never sends more than the host asked for: with 5 bytes set and a
                // length of 16 it sends 5, with 16 set and a length of 1 it sends 1.
                std::vector<uint8_t> data(std::min<uint32_t>(answer_bytes, wlength));
                for (size_t i = 0; i < data.size(); ++i)
                    data[i] = static_cast<uint8_t>(i);
                reply(fd, f, 0, data.data(), static_cast<uint32_t>(data.size()));
            } else {
                reply(fd, f, 0, nullptr, 0);
            }
            break;
        }
        case 0x02:
            if (hold_bulk_out) {
                // Kept under its tag with no answer. It ends through complete(), a cancel, an
                // abort of its endpoint or vanish(); forget() drops it silently.
                held_[f.tag] = {fd, f};
            } else {
                uint8_t taken[4];
                put32(taken, static_cast<uint32_t>(f.payload.size()));
                reply(fd, f, 0, taken, 4);
            }
            break;
        case 0x03:
            // Bulk IN is held whatever the knobs say, since the board has data only when a test
            // supplies it.
            held_[f.tag] = {fd, f};
            break;
        case 0x04: {
            // The value of a cancel frame names the tag of the transfer to end; the frame's own
            // tag is used only for its own answer.
            auto it = held_.find(f.value);
            if (it == held_.end()) {
                reply(fd, f, 6, nullptr, 0);
                break;
            }
            // The transfer is answered before the cancel itself, so by the time the driver sees
            // the cancel confirmed it has had the final count.
            answer_ended(it->second, 2);
            held_.erase(it);
            reply(fd, f, 0, nullptr, 0);
            break;
        }
        case 0x06:
            // Ends every held transfer of the endpoint and leaves the others. As with a cancel,
            // their answers go out before the one to the abort request.
            for (auto it = held_.begin(); it != held_.end();) {
                if (it->second.frame.endpoint == f.endpoint) {
                    answer_ended(it->second, 3);
                    it = held_.erase(it);
                } else {
                    ++it;
                }
            }
            reply(fd, f, 0, nullptr, 0);
            break;
        default:
            reply(fd, f, 0, nullptr, 0);
            break;
        }
    }

    // mu_ held: a held transfer ends cancelled (2) or aborted (3).
    void answer_ended(const Held& h, uint32_t status) {
        // An OUT that is cut short still reports how many bytes the board had taken; an IN ends
        // without data.
        if (h.frame.kind == 0x02) {
            uint8_t taken[4];
            put32(taken, taken_so_far);
            reply(h.fd, h.frame, status, taken, 4);
        } else {
            reply(h.fd, h.frame, status, nullptr, 0);
        }
    }

    std::string path_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::atomic<bool> stopped_{false};
    // Guards the lists and the silent request below and keeps replies from interleaving. stop()
    // walks the threads without it, but only after the acceptor is joined.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int> clients_;
    std::vector<std::thread> servers_;
    std::vector<Frame> requests_;
    std::map<uint32_t, Held> held_;
    Frame silent_;
    int silent_fd_ = -1;
};

// A transfer block: the 38-byte header and room for data.
struct Block {
    // The same bytes serve as input and output of a request. Data starts as 0xAA, so a test can
    // tell bytes the driver wrote from bytes it left alone.
    std::vector<uint8_t> bytes;
    Block(uint8_t request_type, uint8_t request, uint16_t wlength, uint32_t buffer_length,
          uint8_t endpoint = 0, uint32_t timeout = 1000)
        : bytes(38 + buffer_length, 0xAA) {
        std::fill(bytes.begin(), bytes.begin() + 38, 0);
        bytes[0] = request_type;
        bytes[1] = request;
        // Puts 0x1234 into bytes 2 and 3, low byte first; the endpoint 0 test looks for the same
        // value in the setup packet the board receives.
        bytes[2] = 0x34;
        bytes[3] = 0x12;
        bytes[6] = static_cast<uint8_t>(wlength);
        bytes[7] = static_cast<uint8_t>(wlength >> 8);
        put32(&bytes[8], timeout);
        bytes[13] = endpoint;
        // Where the data starts, 38 for right after the header, or 0 when there is none. The field
        // sits at offset 30, which is no multiple of 4, so it is written byte by byte.
        put32(&bytes[30], buffer_length ? 38 : 0);
        put32(&bytes[34], buffer_length);
    }
    uint8_t* data() { return bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

Block bulk_block(uint8_t endpoint, uint32_t length) {
    // Bulk transfers use only the endpoint and the buffer fields, so the setup fields stay 0. The
    // data pattern steps by 7 and wraps at a byte, byte 37 being 259 - 256 = 3, so data moved by a
    // few places would not compare equal.
    Block b(0, 0, 0, length, endpoint, 0);
    for (uint32_t i = 0; i < length; ++i)
        b.bytes[38 + i] = static_cast<uint8_t>(i * 7);
    return b;
}

// Gives each test an empty private board folder, a captured log and a request time-out of 2
// seconds. These settings are process-wide. The boards are locals of the test body, so they are
// gone before TearDown removes the folder.
class Usb : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into the array, so it has to be writable. It creates the
        // folder with mode 0700, which the driver insists on: the discovery test shows 0755
        // refused.
        char tmpl[] = "/tmp/usbtest.XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("PLATE_USB_DIR", dir_.c_str(), 1);
        // A value inherited from the environment could bring real boards into the counts.
        unsetenv("PLATE_USB_IDS");
        // The lock lets lines arrive from another thread while a test reads the log.
        plat::set_usb_log_sink([this](const std::string& line) {
            std::lock_guard lock(log_mu_);
            log_ += line + "\n";
        });
        plat::set_usb_request_timeout_ms(2000);
    }
    void TearDown() override {
        // The sink points into this fixture, so it has to be taken out before the fixture is
        // destroyed.
        plat::set_usb_log_sink({});
        unsetenv("PLATE_USB_DIR");
        unsetenv("PLATE_USB_IDS");
        fs::remove_all(dir_);
    }
    std::string log() {
        std::lock_guard lock(log_mu_);
        return log_;
    }
    plat::UsbHandle open(FakeBoard& board) {
        plat::UsbHandle h = plat::usb_open(board.path());
        EXPECT_NE(h, nullptr) << plat::last_error();
        return h;
    }

    fs::path dir_;
    std::mutex log_mu_;
    std::string log_;
};

// Starts a bulk transfer expected to stay pending.
void start_pending(plat::UsbHandle h, Block& b, plat::Completion& c) {
    // Starts at 123 so that the check below proves the call wrote 0. The block and the completion
    // record must stay alive until the transfer ends, because the driver goes on using them after
    // this returns.
    uint32_t returned = 123;
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlBulkTransfer, b.data(), b.size(),
                                         b.data(), b.size(), &returned, &c));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrIoPending));
    EXPECT_EQ(returned, 0u);
}

// Another thread may store the status while the transfer is pending, so it is read atomically.
// Tests read the field directly only once the event, or the close, has shown the transfer to be
// over.
uint32_t status_of(plat::Completion& c) {
    return std::atomic_ref<uint32_t>(c.status).load();
}

} // namespace

TEST_F(Usb, DiscoveryListsLiveBoardsOfTheGuidInInstanceOrder) {
    // Created out of order, and with an instance whose text sorts wrongly: as text 10 comes before
    // 2, as a number after it.
    FakeBoard b10(dir_, kGuidText, 10);
    FakeBoard b0(dir_, kGuidText, 0);
    FakeBoard b2(dir_, kGuidText, 2);
    FakeBoard other(dir_, kOtherGuidText, 1);
    {
        // A socket nobody listens on any more: stale.
        FakeBoard stale(dir_, kGuidText, 1);
        // stop() removes the socket file, and the bind below puts one back without a listener. As
        // the board is already stopped, its destructor does not remove the file again.
        stale.stop();
        const std::string p = stale.path();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd); // the file stays, nobody listens
    }
    std::ofstream(dir_ / (std::string(kGuidText) + "-3.sock")) << "not a socket";
    std::ofstream(dir_ / (std::string(kGuidText) + "-x.sock")) << "bad name";

    const plat::GUID g = guid_of(kGuidText);
    std::vector<std::string> paths;
    ASSERT_TRUE(plat::usb_enumerate_interfaces(g, paths));
    // Left out are the board of the other GUID, the stale socket, the plain file and the name
    // without a number.
    EXPECT_EQ(paths, (std::vector<std::string>{b0.path(), b2.path(), b10.path()}));
    uint32_t count = 0;
    ASSERT_TRUE(plat::usb_interface_count(g, count));
    EXPECT_EQ(count, 3u);
    std::string path;
    EXPECT_FALSE(plat::usb_interface_path(g, 3, path));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrNoMoreItems));
    EXPECT_EQ(plat::usb_open_interface(g, 3), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrNoMoreItems));

    // The index is a position in the sorted list, not an instance number: 1 is the second live
    // board, instance 2.
    plat::UsbHandle h = plat::usb_open_interface(g, 1, &path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(path, b2.path());
    char name[256] = {};
    uint32_t returned = 0;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlGetDeviceName, nullptr, 0, name,
                                        sizeof(name), &returned, nullptr));
    EXPECT_EQ(std::string(name), b2.path());
    // The terminating zero is part of the returned size.
    EXPECT_EQ(returned, b2.path().size() + 1);
    EXPECT_TRUE(b2.wait_for_kind(0x08, 1)); // HELLO first
    EXPECT_EQ(b2.requests().front().value, 1u);
    EXPECT_TRUE(plat::usb_close(h));

    // A class with no board: count 0, index 0 is past the end.
    const plat::GUID none = guid_of("00000000-1111-2222-3333-444444444444");
    // Finding no board is a success with count 0; only opening by index reports an error.
    ASSERT_TRUE(plat::usb_interface_count(none, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(plat::usb_open_interface(none, 0), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrNoMoreItems));

    // A folder others may enter is not used: the enumeration itself fails.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    EXPECT_FALSE(plat::usb_interface_count(g, count));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrAccessDenied));
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
}

TEST_F(Usb, OpenRefusesMissingForeignAndUnwillingBoards) {
    EXPECT_EQ(plat::usb_open((dir_ / "nothing.sock").string()), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrFileNotFound));

    FakeBoard stalls(dir_, kGuidText, 0);
    stalls.stall_hello = true;
    EXPECT_EQ(plat::usb_open(stalls.path()), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrGenFailure));

    FakeBoard mute(dir_, kGuidText, 2);
    mute.silent_hello = true;
    // Shortened before the open that will never be answered, so the test does not sit through the
    // fixture's 2 seconds.
    plat::set_usb_request_timeout_ms(50);
    EXPECT_EQ(plat::usb_open(mute.path()), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrSemTimeout));

    FakeBoard foreign(dir_, kGuidText, 1);
    // Only root may give a file to another user; run by anyone else, the test ends here as
    // skipped.
    if (::chown(foreign.path().c_str(), 54321, 54321) != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(plat::usb_open(foreign.path()), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrAccessDenied));
    uint32_t count = 9;
    ASSERT_TRUE(plat::usb_interface_count(guid_of(kGuidText), count));
    // The stalling and the mute board are still counted: discovery does not ask whether a board
    // would accept being opened.
    EXPECT_EQ(count, 2u); // only the boards of this user
}

TEST_F(Usb, Endpoint0TransfersReturnHeaderPlusDataMoved) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    struct Case {
        const char* name;
        uint8_t request_type;
        uint8_t request;
        uint16_t wlength;
        uint32_t board_answers;
        bool ok;
        uint32_t error;
        uint32_t returned;
    };
    // `returned` is the 38-byte header plus the data moved: a short answer of 5 gives 43, 8 bytes
    // sent give 46, and no data gives 38.
    const Case cases[] = {
        {"in, full answer", 0xC0, kEcho, 16, 16, true, 0, 54},
        {"in, short answer", 0xC0, kEcho, 16, 5, true, 0, 43},
        {"in, no data", 0xC0, kEcho, 16, 0, true, 0, 38},
        {"out with data", 0x40, kEcho, 8, 0, true, 0, 46},
        {"out without data", 0x00, 9, 0, 0, true, 0, 38},
        {"stall", 0xC0, kStall, 4, 0, false, plat::kErrGenFailure, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.answer_bytes = c.board_answers;
        Block b(c.request_type, c.request, c.wlength, c.wlength);
        // Fills the data for OUT requests only; for IN the 0xAA filling has to stay.
        for (uint32_t i = 0; i < c.wlength && !(c.request_type & 0x80); ++i)
            b.bytes[38 + i] = static_cast<uint8_t>(0x50 + i);
        const std::vector<uint8_t> before = b.bytes;
        uint32_t returned = 999;
        EXPECT_EQ(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, b.data(), b.size(),
                                          b.data(), b.size(), &returned, nullptr),
                  c.ok);
        if (!c.ok) {
            EXPECT_EQ(plat::last_error(), c.error);
            continue;
        }
        EXPECT_EQ(returned, c.returned);
        // The driver may write behind the header but must leave the 38 header bytes as they were.
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + 38, b.bytes.begin()));
        if (c.request_type & 0x80) {
            // After a short answer the rest of the buffer keeps its filling, so nothing beyond the
            // bytes received was written.
            for (uint32_t i = 0; i < c.wlength; ++i)
                EXPECT_EQ(b.bytes[38 + i], i < c.board_answers ? i : 0xAA) << i;
        } else {
            const Frame sent = board.requests().back();
            // On the wire comes the 8-byte setup packet and then the data. The block's own header
            // fields are not sent along.
            ASSERT_EQ(sent.payload.size(), 8u + c.wlength);
            EXPECT_EQ(sent.payload[2] | sent.payload[3] << 8, 0x1234);
            EXPECT_TRUE(
                std::equal(sent.payload.begin() + 8, sent.payload.end(), before.begin() + 38));
        }
    }

    // Malformed blocks never reach the board.
    const size_t sent = board.requests().size();
    Block small(0xC0, kEcho, 4, 4);
    uint32_t returned = 0;
    // 37 bytes cannot even hold the 38-byte header.
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, small.data(), 37,
                                         small.data(), 37, &returned, nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidParameter));
    Block longer(0xC0, kEcho, 8, 4); // wLength beyond the buffer
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, longer.data(),
                                         longer.size(), longer.data(), longer.size(), &returned,
                                         nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidParameter));
    Block past(0xC0, kEcho, 4, 4);
    // The block has 42 bytes in all, so a data length of 400 would reach far beyond it.
    put32(&past.bytes[34], 400); // BufferLength past the block
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, past.data(),
                                         past.size(), past.data(), past.size(), &returned,
                                         nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidParameter));
    EXPECT_EQ(board.requests().size(), sent);
    EXPECT_TRUE(plat::usb_close(h));
}

TEST_F(Usb, UnansweredControlTimesOutAndItsLateReplyIsIgnored) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    // The block's own time-out of 50 ms applies here, well below the fixture's 2 seconds.
    Block silent(0xC0, kSilent, 4, 4, 0, 50);
    uint32_t returned = 7;
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, silent.data(),
                                         silent.size(), silent.data(), silent.size(), &returned,
                                         nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrSemTimeout));
    EXPECT_EQ(returned, 0u);
    // The abandoned request is cancelled on the wire.
    ASSERT_TRUE(board.wait_for_kind(0x04, 1));
    // Tags are chosen by the driver, so the test asks the board which one the unanswered request
    // had and looks for a cancel naming it.
    const uint32_t tag = board.silent_tag();
    bool cancelled = false;
    for (const auto& f : board.requests())
        cancelled = cancelled || (f.kind == 0x04 && f.value == tag);
    EXPECT_TRUE(cancelled);

    // The late answer comes in before the next request's own answer.
    board.release_silent({0xEE, 0xEE, 0xEE, 0xEE});
    board.answer_bytes = 4;
    Block next(0xC0, kEcho, 4, 4);
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, next.data(),
                                        next.size(), next.data(), next.size(), &returned, nullptr));
    EXPECT_EQ(returned, 42u);
    // The echo sends 0, 1, 2, 3. Had the driver matched answers by order and not by tag, the late
    // 0xEE bytes would be here.
    EXPECT_EQ(next.bytes[38], 0);
    EXPECT_EQ(next.bytes[41], 3);
    EXPECT_TRUE(plat::usb_close(h));
}

TEST_F(Usb, BulkOutPendsThenCompletesThroughTheRecord) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    board.hold_bulk_out = true;
    // Starts set, so that finding it unset further down proves the driver cleared it.
    plat::Event ev(true, true);
    plat::Completion c;
    c.event = &ev;
    Block b = bulk_block(0x02, 3000);
    start_pending(h, b, c);
    EXPECT_EQ(status_of(c), static_cast<uint32_t>(plat::kErrIoPending));
    EXPECT_FALSE(ev.is_set()); // reset when the transfer started
    uint32_t bytes = 0;
    // Asked not to wait, the call reports the transfer as unfinished and returns at once.
    EXPECT_FALSE(plat::get_overlapped_result(h, c, &bytes, false));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrIoIncomplete));

    // Endpoint 0 still works while the bulk transfer waits.
    Block ctl(0xC0, kEcho, 2, 2);
    uint32_t returned = 0;
    EXPECT_TRUE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, ctl.data(), ctl.size(),
                                        ctl.data(), ctl.size(), &returned, nullptr));

    ASSERT_TRUE(board.wait_for_kind(0x02, 1));
    // Entry 0 is the greeting sent on opening. The bulk transfer was started before the control
    // request, so it is entry 1.
    const Frame sent = board.requests()[1];
    EXPECT_EQ(sent.endpoint, 0x02);
    EXPECT_TRUE(std::equal(sent.payload.begin(), sent.payload.end(), b.bytes.begin() + 38));
    board.complete(0x02);
    ASSERT_EQ(plat::wait(ev, 5000), plat::kWaitObject0);
    ASSERT_TRUE(plat::get_overlapped_result(h, c, &bytes, true));
    EXPECT_EQ(bytes, 38u + 3000);
    EXPECT_EQ(c.status, 0u);

    // Without a record the call waits; above the frame limit the data goes
    // in several frames and the count covers all of them.
    board.hold_bulk_out = false;
    // Ten bytes more than one frame may carry, so it goes out as 1048576 and then 10.
    Block big = bulk_block(0x02, 1048576 + 10);
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlBulkTransfer, big.data(), big.size(),
                                        big.data(), big.size(), &returned, nullptr));
    EXPECT_EQ(returned, 38u + 1048576 + 10);
    std::vector<size_t> sizes;
    for (const auto& f : board.requests())
        if (f.kind == 0x02) sizes.push_back(f.payload.size());
    // The 3000 is the transfer from the first half of the test.
    EXPECT_EQ(sizes, (std::vector<size_t>{3000, 1048576, 10}));
    EXPECT_TRUE(plat::usb_close(h));
}

TEST_F(Usb, BulkInDeliversShortDataAndRefusesBadBlocks) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    plat::Event ev(false, false);
    plat::Completion c;
    c.event = &ev;
    Block b(0, 0, 0, 1024, 0x86, 0);
    start_pending(h, b, c);
    ASSERT_TRUE(board.wait_for_kind(0x03, 1));
    // An IN request has no data to send; its value tells the board how many bytes are wanted.
    EXPECT_EQ(board.requests().back().value, 1024u);
    board.complete(0x86, {1, 2, 3});
    ASSERT_EQ(plat::wait(ev, 5000), plat::kWaitObject0);
    uint32_t bytes = 0;
    ASSERT_TRUE(plat::get_overlapped_result(h, c, &bytes, true));
    // The board gave 3 of the 1024 bytes: 38 + 3 = 41. Byte 41 is the first one past them and
    // still has its filling.
    EXPECT_EQ(bytes, 41u);
    EXPECT_EQ(b.bytes[38], 1);
    EXPECT_EQ(b.bytes[40], 3);
    EXPECT_EQ(b.bytes[41], 0xAA);

    struct Bad {
        const char* name;
        uint8_t endpoint;
        uint32_t length;
    };
    for (const Bad& bad : {Bad{"endpoint 0x81", 0x81, 16}, Bad{"empty IN", 0x86, 0},
                           Bad{"IN above the frame limit", 0x86, 1048577}}) {
        SCOPED_TRACE(bad.name);
        Block x(0, 0, 0, bad.length, bad.endpoint, 0);
        uint32_t returned = 0;
        // Bad blocks fail at once with a parameter error and never become pending, even though a
        // completion record is passed.
        EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlBulkTransfer, x.data(), x.size(),
                                             x.data(), x.size(), &returned, &c));
        EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidParameter));
    }
    EXPECT_EQ(board.count_kind(0x03), 1u);
    EXPECT_TRUE(plat::usb_close(h));
}

TEST_F(Usb, CancelIoEndsOnlyTheCallingThreadsTransfersWith995) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    board.hold_bulk_out = true;
    // The board will say it took 512 of the 4096 bytes before the cancel.
    board.taken_so_far = 512;
    plat::Event ev(true, false);
    plat::Completion c;
    c.event = &ev;
    Block b = bulk_block(0x02, 4096);
    start_pending(h, b, c);

    // Another thread's CancelIo leaves it alone.
    std::thread([h] { EXPECT_TRUE(plat::cancel_io(h)); }).join();
    Block ctl(0xC0, kEcho, 1, 1); // a round trip after any cancel would have gone out
    uint32_t returned = 0;
    EXPECT_TRUE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, ctl.data(), ctl.size(),
                                        ctl.data(), ctl.size(), &returned, nullptr));
    EXPECT_EQ(board.count_kind(0x04), 0u);
    EXPECT_EQ(status_of(c), static_cast<uint32_t>(plat::kErrIoPending));

    // Called on the thread that started the transfer, so this time it takes effect.
    EXPECT_TRUE(plat::cancel_io(h));
    ASSERT_EQ(plat::wait(ev, 5000), plat::kWaitObject0);
    uint32_t bytes = 0;
    EXPECT_FALSE(plat::get_overlapped_result(h, c, &bytes, true));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrOperationAborted));
    // An aborted transfer still reports what was moved before it ended, 38 + 512 = 550.
    EXPECT_EQ(bytes, 38u + 512);
    EXPECT_EQ(board.count_kind(0x04), 1u);

    // A board that lost the transfer answers the cancel NOT_FOUND: it ends
    // as cancelled all the same.
    start_pending(h, b, c);
    // Waits for the second bulk request in the board's list, the first being the one cancelled
    // above; forget() would otherwise find nothing to drop.
    ASSERT_TRUE(board.wait_for_kind(0x02, 2));
    board.forget();
    EXPECT_TRUE(plat::cancel_io(h));
    ASSERT_EQ(plat::wait(ev, 5000), plat::kWaitObject0);
    EXPECT_FALSE(plat::get_overlapped_result(h, c, &bytes, true));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrOperationAborted));
    // The board no longer knew the transfer and sent no count, so only the header is counted.
    EXPECT_EQ(bytes, 38u);
    EXPECT_TRUE(plat::usb_close(h));
}

TEST_F(Usb, AbortEndpointEndsItsTransfersOnly) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    board.hold_bulk_out = true;
    plat::Event in_ev(true, false), out_ev(true, false);
    plat::Completion in_c, out_c;
    in_c.event = &in_ev;
    out_c.event = &out_ev;
    Block in_b(0, 0, 0, 64, 0x86, 0);
    Block out_b = bulk_block(0x02, 64);
    start_pending(h, in_b, in_c);
    start_pending(h, out_b, out_c);
    ASSERT_TRUE(board.wait_for_kind(0x02, 1));

    const uint8_t ep_in = 0x86;
    uint32_t returned = 5;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlAbortEndpoint, &ep_in, 1, nullptr, 0,
                                        &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    ASSERT_EQ(plat::wait(in_ev, 5000), plat::kWaitObject0);
    EXPECT_EQ(in_c.status, static_cast<uint32_t>(plat::kErrOperationAborted));
    // The OUT transfer on the other endpoint has to stay pending until its own abort below.
    EXPECT_EQ(status_of(out_c), static_cast<uint32_t>(plat::kErrIoPending));

    const uint8_t ep_out = 0x02;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlAbortEndpoint, &ep_out, 1, nullptr, 0,
                                        &returned, nullptr));
    ASSERT_EQ(plat::wait(out_ev, 5000), plat::kWaitObject0);
    EXPECT_EQ(out_c.status, static_cast<uint32_t>(plat::kErrOperationAborted));
    const uint8_t bad = 0x81;
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlAbortEndpoint, &bad, 1, nullptr, 0,
                                         &returned, nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidParameter));
    EXPECT_TRUE(plat::usb_close(h));
}

TEST_F(Usb, ClosingWithTransfersPendingCompletesThemAsAborted) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    board.hold_bulk_out = true;
    plat::Event ev1(true, false), ev2(true, false);
    plat::Completion c1, c2;
    c1.event = &ev1;
    c2.event = &ev2;
    Block out_b = bulk_block(0x02, 100);
    Block in_b(0, 0, 0, 100, 0x86, 0);
    start_pending(h, out_b, c1);
    start_pending(h, in_b, c2);
    ASSERT_TRUE(board.wait_for_kind(0x03, 1));

    // A thread blocked in an unanswered control request is let go as well.
    std::atomic<uint32_t> blocked_error{0};
    std::thread blocked([&] {
        // With a time-out of 0 the request waits without limit, so only the close can let this
        // thread go.
        Block silent(0xC0, kSilent, 4, 4, 0, 0); // no time-out
        uint32_t returned = 0;
        EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, silent.data(),
                                             silent.size(), silent.data(), silent.size(), &returned,
                                             nullptr));
        // Read on the thread that made the failing call, then handed over for the test to check
        // after the join.
        blocked_error = plat::last_error();
    });
    // Makes sure the control request has reached the board, so that the close meets a thread which
    // is really waiting.
    ASSERT_TRUE(board.wait_for_kind(0x01, 1));

    ASSERT_TRUE(plat::usb_close(h));
    // Checked without waiting: usb_close() must have completed both transfers by the time it
    // returns, since their blocks and records may be released right after it.
    EXPECT_TRUE(ev1.is_set());
    EXPECT_TRUE(ev2.is_set());
    EXPECT_EQ(c1.status, static_cast<uint32_t>(plat::kErrOperationAborted));
    EXPECT_EQ(c2.status, static_cast<uint32_t>(plat::kErrOperationAborted));
    blocked.join();
    EXPECT_EQ(blocked_error.load(), static_cast<uint32_t>(plat::kErrOperationAborted));

    uint32_t bytes = 0;
    // Once closed, the handle is refused even for a transfer that has already ended, and a second
    // close fails the same way.
    EXPECT_FALSE(plat::get_overlapped_result(h, c1, &bytes, true));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidHandle));
    EXPECT_FALSE(plat::usb_close(h));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidHandle));
}

TEST_F(Usb, BoardGoneMidTransferFailsPendingAndLaterRequests) {
    // The board can say it is leaving or simply disappear. Callers must see the same error for
    // both, for the pending transfer and for later requests.
    for (bool answer_gone : {true, false}) {
        SCOPED_TRACE(answer_gone ? "answers GONE" : "connection drops");
        FakeBoard board(dir_, kGuidText, 0);
        plat::UsbHandle h = open(board);
        board.hold_bulk_out = true;
        plat::Event ev(true, false);
        plat::Completion c;
        c.event = &ev;
        Block b = bulk_block(0x02, 256);
        start_pending(h, b, c);
        ASSERT_TRUE(board.wait_for_kind(0x02, 1));
        board.vanish(answer_gone);
        ASSERT_EQ(plat::wait(ev, 5000), plat::kWaitObject0);
        EXPECT_EQ(c.status, static_cast<uint32_t>(plat::kErrDeviceNotConnected));
        Block ctl(0xC0, kEcho, 1, 1);
        uint32_t returned = 0;
        EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlEndpoint0Transfer, ctl.data(),
                                             ctl.size(), ctl.data(), ctl.size(), &returned,
                                             nullptr));
        EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrDeviceNotConnected));
        // A new transfer is refused at once.
        EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlBulkTransfer, b.data(), b.size(),
                                             b.data(), b.size(), &returned, &c));
        EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrDeviceNotConnected));
        EXPECT_TRUE(plat::usb_close(h));
    }
}

TEST_F(Usb, OversizedFrameClosesTheConnection) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    plat::Event ev(true, false);
    plat::Completion c;
    c.event = &ev;
    Block in_b(0, 0, 0, 16, 0x86, 0);
    start_pending(h, in_b, c);
    ASSERT_TRUE(board.wait_for_kind(0x03, 1));
    board.send_oversized();
    ASSERT_EQ(plat::wait(ev, 5000), plat::kWaitObject0);
    EXPECT_EQ(c.status, static_cast<uint32_t>(plat::kErrDeviceNotConnected));
    // The pending transfer only shows a lost device; the reason is found in the log.
    EXPECT_NE(log().find("frame of 1048577 bytes refused"), std::string::npos) << log();
    EXPECT_TRUE(plat::usb_close(h));
}

TEST_F(Usb, QueryAndControlCodes) {
    FakeBoard board(dir_, kGuidText, 0);
    plat::UsbHandle h = open(board);
    uint8_t four[4] = {};
    uint32_t returned = 0;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlGetDriverVersion, four, 4, four, 4,
                                        &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(get32(four), plat::kUsbDriverVersion);
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlGetHostControllerVersion, four, 4, four,
                                        4, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    uint8_t one = 0;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlGetNumberOfEndpoints, nullptr, 0, &one, 1,
                                        &returned, nullptr));
    EXPECT_EQ(returned, 1u);
    // The two are the bulk endpoints the other tests use, 0x02 and 0x86; endpoint 0 is not
    // counted.
    EXPECT_EQ(one, 2);
    uint8_t state = 4;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlSetDevicePowerState, &state, 1, &state, 1,
                                        &returned, nullptr));
    EXPECT_EQ(returned, 1u);
    // Cleared first, so the 4 read back has to come from the driver.
    state = 0;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlGetDevicePowerState, &state, 1, &state, 1,
                                        &returned, nullptr));
    EXPECT_EQ(state, 4);
    state = 9;
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlSetDevicePowerState, &state, 1, &state,
                                         1, &returned, nullptr));
    char name[64] = {};
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlGetFriendlyName, nullptr, 0, name,
                                        sizeof(name), &returned, nullptr));
    EXPECT_EQ(std::string(name), std::string("Simulated board ") + kGuidText + "-0");
    char tiny[4] = {};
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlGetDeviceName, nullptr, 0, tiny,
                                        sizeof(tiny), &returned, nullptr));
    // A name too long for the buffer is cut and still terminated, here 3 characters and a zero. A
    // version number is treated differently: with 3 bytes of room it is refused, as checked below.
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(tiny[3], 0);

    const uint8_t ep = 0x86;
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlResetEndpoint, &ep, 1, nullptr, 0,
                                        &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    ASSERT_TRUE(plat::device_io_control(h, plat::kUsbIoctlResetParentPort, nullptr, 0, nullptr, 0,
                                        &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    // The two resets are the last requests sent: kind 0x05 with its endpoint, then 0x07 for the
    // port.
    const auto reqs = board.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].kind, 0x05);
    EXPECT_EQ(reqs[reqs.size() - 2].endpoint, 0x86);
    EXPECT_EQ(reqs.back().kind, 0x07);

    EXPECT_FALSE(plat::device_io_control(h, 0x220008, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidFunction));
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlGetDriverVersion, four, 4, four, 3,
                                         &returned, nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInsufficientBuffer));
    EXPECT_TRUE(plat::usb_close(h));
    EXPECT_FALSE(plat::device_io_control(h, plat::kUsbIoctlGetDriverVersion, four, 4, four, 4,
                                         &returned, nullptr));
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrInvalidHandle));
}

TEST_F(Usb, RealBoardsConfiguredButAbsentCountZeroWithALogLine) {
    const plat::GUID g = guid_of(kOtherGuidText);
    // Three entries separated by commas: one for the GUID asked about, in braces, one that cannot
    // be parsed, and one for another GUID. The bad entry must be logged and skipped without
    // spoiling the rest. The test relies on no such device being attached.
    setenv("PLATE_USB_IDS",
           (std::string("{") + kOtherGuidText + "}=04b4:1004, nonsense, " + kGuidText + "=1:2")
               .c_str(),
           1);
    uint32_t count = 9;
    ASSERT_TRUE(plat::usb_interface_count(g, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(plat::usb_open_interface(g, 0), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrNoMoreItems));
    const std::string text = log();
    EXPECT_NE(text.find(std::string("no USB device 04b4:1004 present for interface {") +
                        kOtherGuidText + "}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("entry \"nonsense\" ignored"), std::string::npos) << text;
    // A path in the form used for real devices fails like a missing socket file when the device is
    // not there.
    EXPECT_EQ(plat::usb_open("libusb:999:999"), nullptr);
    EXPECT_EQ(plat::last_error(), static_cast<uint32_t>(plat::kErrFileNotFound));
}
