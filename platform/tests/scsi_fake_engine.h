#pragma once
// A small fake SCSI engine for tests: it serves the simulated engine's frame
// protocol on "port<n>.sock" in the SCSI folder from threads of the test,
// records every request and answers through a handler the test gives.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scsi.h"

namespace scsitest {

struct WireRequest {
    uint8_t type = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
    uint8_t direction = 0;
    uint8_t cdb_length = 0;
    uint32_t timeout_ms = 0;
    uint32_t out_length = 0;
    uint32_t in_length = 0;
    std::vector<uint8_t> cdb; // cdb_length bytes
    std::vector<uint8_t> data;
};

struct WireReply {
    bool swallow = false; // never answer
    bool drop = false;    // close the connection instead of answering
    uint8_t status = 0;
    uint8_t host_status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    uint32_t residue = 0;
    uint32_t caps[4] = {65536, 17, 1, 0};
    // Overrides of the header's lengths (to send lies); -1: the real ones.
    int64_t claimed_data_length = -1;
};

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Hex text of bytes, "2A 00 ..".
inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

class FakeEngine {
public:
    using Handler = std::function<WireReply(const WireRequest&)>;

    explicit FakeEngine(unsigned port = 0, Handler handler = {}) : handler_(std::move(handler)) {
        const std::string dir = plat::scsi_sim_dir();
        path_ = dir + "/port" + std::to_string(port) + ".sock";
        ::unlink(path_.c_str());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listen_fd_, 8) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        ::pipe(wake_);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeEngine() {
        stop_ = true;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        if (accept_thread_.joinable()) accept_thread_.join();
        for (auto& t : conn_threads_)
            t.join();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
    }
    bool ok() const { return listen_fd_ >= 0; }
    const std::string& path() const { return path_; }

    void set_handler(Handler h) {
        std::lock_guard<std::mutex> lock(mu_);
        handler_ = std::move(h);
    }
    std::vector<WireRequest> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    // Requests of type 1 (commands) only.
    std::vector<WireRequest> commands() const {
        std::vector<WireRequest> out;
        for (const WireRequest& r : requests())
            if (r.type == 1) out.push_back(r);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.clear();
    }
    int connections() const { return connections_.load(); }

private:
    void accept_loop() {
        for (;;) {
            pollfd pfds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(pfds, 2, -1) < 0) continue;
            if (stop_ || (pfds[1].revents & POLLIN)) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            conn_threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool read_all(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(pfds, 2, -1) < 0) continue;
            if (stop_ || (pfds[1].revents & POLLIN)) return false;
            const ssize_t k = ::recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    static void write_all(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return;
            p += k;
            n -= static_cast<size_t>(k);
        }
    }

    void serve(int fd) {
        for (;;) {
            uint8_t h[64];
            if (!read_all(fd, h, sizeof(h))) break;
            WireRequest r;
            r.type = h[4];
            r.target = h[5];
            r.lun = h[6];
            r.direction = h[7];
            r.cdb_length = h[8];
            r.timeout_ms = get32(h + 12);
            r.out_length = get32(h + 16);
            r.in_length = get32(h + 20);
            r.cdb.assign(h + 24, h + 24 + (r.cdb_length <= 16 ? r.cdb_length : 16));
            r.data.resize(r.out_length);
            if (r.out_length && !read_all(fd, r.data.data(), r.out_length)) break;
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(r);
                handler = handler_;
            }
            WireReply a = handler ? handler(r) : WireReply{};
            if (a.drop) break;
            if (a.swallow) continue;
            uint8_t out[64] = {};
            std::memcpy(out, "SCR1", 4);
            out[4] = r.type;
            out[5] = a.status;
            out[6] = a.host_status;
            out[7] = static_cast<uint8_t>(a.sense.size());
            put32(out + 8, a.claimed_data_length >= 0 ? static_cast<uint32_t>(a.claimed_data_length)
                                                      : static_cast<uint32_t>(a.data.size()));
            put32(out + 12, a.residue);
            if (r.type == 2)
                for (int i = 0; i < 4; ++i)
                    put32(out + 16 + 4 * i, a.caps[i]);
            std::vector<uint8_t> frame(out, out + 64);
            frame.insert(frame.end(), a.sense.begin(), a.sense.end());
            frame.insert(frame.end(), a.data.begin(), a.data.end());
            write_all(fd, frame.data(), frame.size());
        }
        ::close(fd);
    }

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread accept_thread_;
    std::vector<std::thread> conn_threads_;
    mutable std::mutex mu_;
    Handler handler_;
    std::vector<WireRequest> requests_;
};

} // namespace scsitest
