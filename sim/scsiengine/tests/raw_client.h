/*
 * Carries a test's bytes to the engine and back over a Unix-domain stream socket. The CDB builders
 * and parameter_list make the payloads, Client::command puts them behind a 64-byte request header,
 * and Client::receive splits the answer into a Reply. Two byte orders meet here: frame header
 * fields are little-endian (le32, get_le32), while fields inside CDBs, sense and page data are
 * big-endian (be). A connection carries one exchange at a time, because replies are taken in
 * arrival order and are not matched to a request. Missing replies and lost connections come back
 * as empty results, not exceptions.
 */
#pragma once
// The test side of the engine's socket, written from the frame layout alone:
// a temporary folder, the engine started as its own process, and a client
// that sends one request frame and reads one reply frame. Every wait is
// bounded.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. EngineProcess::start hands it to the child, so a
// variable the test sets before start reaches the engine.
extern char** environ;

namespace rawscsi {

class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TEST_TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/scsi.XXXXXX";
        // mkdtemp replaces the XXXXXX in the string's own buffer. If it fails, path_ stays empty
        // and the destructor deletes nothing.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string s = read_text(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}
inline void write_text(const std::string& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on. An existing file is overwritten, and a failed open goes
    // unreported.
    std::ofstream(path, std::ios::binary) << text;
}

// The engine program, stopped (SIGTERM, then SIGKILL) when the object goes.
class EngineProcess {
public:
    // True means that the process was created, not that its socket is listening; the retry loop in
    // Client's constructor covers that gap. One object tracks one child, so a second start would
    // lose the first pid.
    bool start(const std::vector<std::string>& args) {
        const char* dir = std::getenv("PLATE_BIN_DIR");
        std::string program = std::string(dir ? dir : ".") + "/scsiengine";
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings inside `all`, so `all` must be complete before this
        // loop; a later insertion could move the strings and leave argv dangling.
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    }
    // Exit status, or -1 when it did not end within the wait.
    int wait_exit(int wait_ms = 60000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Forgetting the pid once the child is reaped keeps a later stop() from signalling
                // an unrelated process that was given the same number.
                pid_ = -1;
                // A death by signal is reported the way a shell does: SIGKILL, 9, gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = wait_exit();
        // A negative status with pid_ still set means that the wait ran out and the child is still
        // there, which is the case that needs SIGKILL.
        if (status < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            status = wait_exit();
        }
        return status;
    }
    ~EngineProcess() { stop(); }

private:
    pid_t pid_ = -1;
};

// Unscoped with a one-byte base, so a value converts directly to the uint8_t that goes into header
// byte 7.
enum Dir : uint8_t { kOut = 0, kIn = 1, kNone = 2 };

// One decoded reply frame. `host` reports trouble in reaching the target or reading the frame,
// apart from the SCSI `status`; a request for another target has host 1 with status 0, so both
// need checking.
struct Reply {
    uint8_t type = 0;
    uint8_t status = 0;
    uint8_t host = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    uint32_t residue = 0;
    uint8_t caps[48] = {};
};

inline void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t* p) {
    // The top byte is widened to unsigned before its shift, because as a promoted int a value of
    // 0x80 or more would not fit after moving 24 bits.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t be(const std::vector<uint8_t>& d, size_t at, int bytes) {
    uint32_t v = 0;
    // Earlier bytes end up higher: 01 2C gives 0x012C, 300. at() throws when the field runs past
    // the end, so a short reply fails the test instead of being read beyond its data.
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | d.at(at + static_cast<size_t>(i));
    return v;
}

class Client {
public:
    explicit Client(const std::string& path, int wait_ms = 30000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            // A new socket is made for each attempt, since the state of one whose connect failed
            // is not specified. The deadline is checked after the attempt, so at least one is
            // made.
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // The structure starts zeroed and its last byte is left alone, so the path stays
            // terminated; one too long for sun_path is cut.
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
            close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // A raw header; fields not given are 0.
    static std::vector<uint8_t> header(uint8_t type, uint8_t target, uint8_t lun, uint8_t dir,
                                       const std::vector<uint8_t>& cdb, uint32_t out_length,
                                       uint32_t in_length, uint32_t timeout_ms = 30000) {
        std::vector<uint8_t> h(64, 0);
        std::memcpy(h.data(), "SCQ1", 4);
        h[4] = type;
        h[5] = target;
        h[6] = lun;
        h[7] = dir;
        // This is the CDB's real size even though at most 16 bytes are copied below, so a test can
        // announce a length that the engine should refuse.
        h[8] = static_cast<uint8_t>(cdb.size());
        le32(&h[12], timeout_ms);
        le32(&h[16], out_length);
        le32(&h[20], in_length);
        if (!cdb.empty()) std::memcpy(&h[24], cdb.data(), std::min<size_t>(cdb.size(), 16));
        return h;
    }

    void send_raw(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            // A stream socket may take part of the buffer, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error instead of a SIGPIPE that would kill the
            // test; the caller learns of it from the missing reply.
            ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }

    // One command; nothing when no reply came within the wait.
    std::optional<Reply> command(const std::vector<uint8_t>& cdb, uint8_t dir,
                                 const std::vector<uint8_t>& out = {}, uint32_t in_length = 0,
                                 uint8_t target = 6, uint8_t lun = 0, int wait_ms = 5000) {
        auto h = header(1, target, lun, dir, cdb, static_cast<uint32_t>(out.size()), in_length);
        h.insert(h.end(), out.begin(), out.end());
        send_raw(h);
        return receive(wait_ms);
    }
    std::optional<Reply> in(const std::vector<uint8_t>& cdb, uint32_t length) {
        return command(cdb, kIn, {}, length);
    }
    std::optional<Reply> out(const std::vector<uint8_t>& cdb, const std::vector<uint8_t>& data) {
        return command(cdb, data.empty() ? kNone : kOut, data);
    }
    std::optional<Reply> none(const std::vector<uint8_t>& cdb) { return command(cdb, kNone); }

    std::optional<Reply> receive(int wait_ms = 5000) {
        uint8_t h[64];
        // wait_ms covers the header; the sense and the data that follow get up to 5 seconds each.
        // If they fall short, the stream no longer stands at a frame start and the connection
        // cannot be used for another reply.
        if (!read_all(h, 64, wait_ms)) return std::nullopt;
        if (std::memcmp(h, "SCR1", 4) != 0) return std::nullopt;
        Reply r;
        r.type = h[4];
        r.status = h[5];
        r.host = h[6];
        r.sense.resize(h[7]);
        r.data.resize(get_le32(h + 8));
        r.residue = get_le32(h + 12);
        std::memcpy(r.caps, h + 16, 48);
        if (!r.sense.empty() && !read_all(r.sense.data(), r.sense.size(), 5000))
            return std::nullopt;
        if (!r.data.empty() && !read_all(r.data.data(), r.data.size(), 5000)) return std::nullopt;
        return r;
    }

    // True when the engine closed the connection within the wait.
    bool closed(int wait_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        uint8_t b;
        // Readable with zero bytes means end of stream. Peeking leaves a waiting reply byte in
        // place, and such unread data makes the answer false.
        return ::recv(fd_, &b, 1, MSG_PEEK) == 0;
    }

private:
    bool read_all(uint8_t* p, size_t n, int wait_ms) {
        // The deadline is fixed once for the whole read, so bytes that trickle in do not extend
        // it.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            if (left < 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, left) <= 0) return false;
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
};

// CDB builders, from the command layouts.
inline std::vector<uint8_t> cdb_inquiry(uint8_t alloc, bool evpd = false, uint8_t page = 0) {
    return {0x12, static_cast<uint8_t>(evpd ? 1 : 0), page, 0, alloc, 0};
}
inline std::vector<uint8_t> cdb_tur() {
    return {0, 0, 0, 0, 0, 0};
}
inline std::vector<uint8_t> cdb_mode_sense(uint8_t page, uint16_t alloc) {
    return {
        0x5A, 0, page, 0, 0, 0, 0, static_cast<uint8_t>(alloc >> 8), static_cast<uint8_t>(alloc),
        0};
}
inline std::vector<uint8_t> cdb_mode_select(uint16_t length) {
    return {
        0x55, 0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
        0};
}
inline std::vector<uint8_t> cdb_rw(uint8_t op, uint8_t kind, uint16_t id, uint32_t blocks) {
    // The count is in blocks and has 24 bits: 300 becomes 00 01 2C. Higher bits are dropped.
    return {op,
            0,
            kind,
            0,
            static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id),
            static_cast<uint8_t>(blocks >> 16),
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}
inline std::vector<uint8_t> cdb_buffer(uint8_t op, uint8_t mode, uint8_t id, uint32_t offset,
                                       uint32_t length) {
    return {op,
            mode,
            id,
            static_cast<uint8_t>(offset >> 16),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}
inline std::vector<uint8_t> cdb_send_diag(uint16_t length, bool self_test = false) {
    return {0x1D,
            static_cast<uint8_t>(self_test ? 0x14 : 0x10),
            0,
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}
inline std::vector<uint8_t> cdb_receive_diag(uint16_t alloc) {
    return {0x1C, 0, 0, static_cast<uint8_t>(alloc >> 8), static_cast<uint8_t>(alloc), 0};
}

// MODE SELECT parameter data: 8-byte header with a block-descriptor length
// of 8, one descriptor with `block`, then the page bytes.
inline std::vector<uint8_t> parameter_list(const std::vector<uint8_t>& page, uint32_t block = 512) {
    std::vector<uint8_t> d(16, 0);
    // Low byte of the descriptor length. The descriptor fills bytes 8 to 15 and its last three
    // hold the block length, 00 02 00 for 512, so the page starts at byte 16 and its own length
    // byte is at 17.
    d[7] = 8;
    d[13] = static_cast<uint8_t>(block >> 16);
    d[14] = static_cast<uint8_t>(block >> 8);
    d[15] = static_cast<uint8_t>(block);
    d.insert(d.end(), page.begin(), page.end());
    return d;
}

// The page of a MODE SENSE reply: after the header and the descriptors.
inline std::vector<uint8_t> page_of(const std::vector<uint8_t>& reply) {
    if (reply.size() < 8) return {};
    // With one 8-byte descriptor this gives 16. A reply too short for its header or its
    // descriptors yields an empty page.
    size_t at = 8 + be(reply, 6, 2);
    if (at > reply.size()) return {};
    return std::vector<uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(at), reply.end());
}

inline std::string hex(const std::vector<uint8_t>& d) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < d.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", d[i]);
        s += b;
    }
    return s;
}

} // namespace rawscsi
