/*
 * Connects tests to a running board over Unix stream sockets, one carrying binary frames and the
 * other text lines. Connecting retries until the board listens, so a client can be built straight
 * after the process is spawned. A frame is a 16-byte little-endian header and a payload; requests
 * carry a tag, and replies that arrive before the wanted one are kept in order for later calls.
 * Failed connects, waits and reads come back as values such as -1, false, an empty optional or the
 * text "timeout", so callers have to look at them.
 */
#pragma once
// Test side of the board's wire: a temporary folder, the board started as its
// own process, a raw frame client and a control-channel client. Every wait is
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn is given it so that the board inherits
// the test's environment.
extern char** environ;

namespace wire {

class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TEST_TMPDIR");
        // mkdtemp needs the six X characters at the end and overwrites them in place, so pattern
        // holds the real name afterwards. An empty TEST_TMPDIR counts as unset.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/board.XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        // With an error code remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A board started under a sanitizer on a busy machine can take seconds to
// listen: the wait is generous, and a board that does listen answers at once.
inline int connect_unix(const std::string& path, int wait_ms = 30000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // A socket whose connect failed is not reused; each try opens a new one and closes it on
        // failure.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying one byte less than the field holds leaves the zero from the initialiser as
        // terminator. A longer path is cut.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        // The deadline is looked at after a try, so even a wait of 0 ms makes one attempt.
        if (std::chrono::steady_clock::now() > until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The board program, stopped (SIGTERM, then SIGKILL) when the object goes.
class BoardProcess {
public:
    // True means the process was spawned, not that it listens yet; connect_unix covers that gap by
    // retrying.
    bool start(const std::vector<std::string>& args) {
        const char* dir = std::getenv("PLATE_BIN_DIR");
        program_ = std::string(dir ? dir : ".") + "/platesetter";
        // These strings own the characters argv points to, so they must stay in place until
        // posix_spawn has returned.
        std::vector<std::string> all{program_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
    }
    // Exit status, or -1 when it did not end within the wait.
    int wait_exit(int wait_ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (pid_ > 0) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once reaped, the process number may be given to another process. Forgetting it
                // here keeps a later stop from signalling that one.
                pid_ = -1;
                // A death by signal is reported the way shells do it: SIGTERM, 15, gives 143 and
                // SIGKILL, 9, gives 137.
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
        // A pid_ still set means the wait ran out with the board alive. The second wait after
        // SIGKILL also reaps it, so no zombie is left.
        if (status < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            status = wait_exit();
        }
        return status;
    }
    ~BoardProcess() { stop(); }

private:
    std::string program_;
    pid_t pid_ = -1;
};

enum Kind : uint8_t {
    kControl = 1,
    kBulkOut = 2,
    kBulkIn = 3,
    kCancel = 4,
    kResetEndpoint = 5,
    kAbortEndpoint = 6,
    kResetPort = 7,
    kHello = 8,
};
enum Status : uint32_t {
    kOk = 0,
    kStall = 1,
    kCancelled = 2,
    kAborted = 3,
    kGone = 5,
    kNotFound = 6
};

// The header's length is not kept as a field, since payload.size() gives it.
struct Frame {
    uint8_t kind = 0;
    uint8_t endpoint = 0;
    uint32_t tag = 0;
    uint32_t value = 0;
    std::vector<uint8_t> payload;
};

// Writes the low byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before the shift, because a value of 0x80 or more would
// otherwise reach the sign bit of an int.
inline uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class Client {
public:
    explicit Client(const std::string& path) : fd_(connect_unix(path)) {}
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // A length_field other than UINT32_MAX goes out in place of the payload's real size, which
    // lets a test send a header that does not match its data. UINT32_MAX itself stands for the
    // real size.
    void send_frame(uint8_t kind, uint8_t endpoint, uint32_t tag, uint32_t value,
                    const std::vector<uint8_t>& payload = {}, uint32_t length_field = UINT32_MAX) {
        // The layout is length at 0, kind at 4, endpoint at 5, tag at 8 and value at 12. Bytes 6
        // and 7 stay zero.
        uint8_t h[16] = {};
        put32(h, length_field == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length_field);
        h[4] = kind;
        h[5] = endpoint;
        put32(h + 8, tag);
        put32(h + 12, value);
        write_all(h, 16);
        if (!payload.empty()) write_all(payload.data(), payload.size());
    }

    // The next frame (one put aside by receive_tag first), or nothing when
    // none came within the wait or the board closed the connection (then
    // closed() is true).
    std::optional<Frame> receive(int wait_ms = 5000) {
        if (!stash_.empty()) {
            Frame f = std::move(stash_.front());
            stash_.erase(stash_.begin());
            return f;
        }
        return receive_wire(wait_ms);
    }
    // The reply to one tag; other replies that come first are put aside.
    std::optional<Frame> receive_tag(uint32_t tag, int wait_ms = 5000) {
        // The stash is searched first, because the reply may have come in while another tag was
        // awaited.
        for (auto it = stash_.begin(); it != stash_.end(); ++it)
            if (it->tag == tag) {
                Frame f = std::move(*it);
                stash_.erase(it);
                return f;
            }
        for (;;) {
            // The wait applies to each frame read, so it starts again after a reply to another
            // tag.
            auto f = receive_wire(wait_ms);
            if (!f || f->tag == tag) return f;
            stash_.push_back(std::move(*f));
        }
    }

private:
    std::optional<Frame> receive_wire(int wait_ms) {
        uint8_t h[16];
        if (!read_all(h, 16, wait_ms)) return std::nullopt;
        Frame f;
        uint32_t length = get32(h);
        f.kind = h[4];
        f.endpoint = h[5];
        f.tag = get32(h + 8);
        f.value = get32(h + 12);
        f.payload.resize(length);
        // Once a header is in, the payload gets its own 5 seconds, however short the caller's wait
        // was.
        if (length && !read_all(f.payload.data(), length, 5000)) return std::nullopt;
        return f;
    }

public:
    bool closed() const { return closed_; }

    // Takes the next frame without comparing tags, so it belongs before other requests are
    // outstanding. 0xFFFFFFFF means that no reply came.
    uint32_t hello(uint32_t version = 1) {
        send_frame(kHello, 0, next_tag_++, version);
        auto f = receive();
        return f ? f->value : 0xFFFFFFFF;
    }

    uint32_t new_tag() { return next_tag_++; }

    // Sends a control request and returns its tag.
    uint32_t send_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                          uint16_t length, const std::vector<uint8_t>& data = {}) {
        // The payload opens with the eight setup bytes in USB order, low byte first. Writing 4
        // bytes to page 57 gives 40 B0 39 00 00 00 04 00, and the data follows in the same frame.
        std::vector<uint8_t> p{type,
                               request,
                               static_cast<uint8_t>(value),
                               static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(index),
                               static_cast<uint8_t>(index >> 8),
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8)};
        p.insert(p.end(), data.begin(), data.end());
        uint32_t tag = next_tag_++;
        send_frame(kControl, 0, tag, 0, p);
        return tag;
    }
    // Sends and then waits for its own tag, so replies to earlier requests are put aside and not
    // lost.
    std::optional<Frame> control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, const std::vector<uint8_t>& data = {},
                                 int wait_ms = 5000) {
        uint32_t tag = send_control(type, request, value, index, length, data);
        return receive_tag(tag, wait_ms);
    }
    std::optional<Frame> read_page(uint8_t page, uint16_t size = 4, int wait_ms = 5000) {
        return control(0xC0, 0xB0, page, 0, size, {}, wait_ms);
    }
    std::optional<Frame> write_page(uint8_t page, const std::vector<uint8_t>& bytes) {
        return control(0x40, 0xB0, page, 0, static_cast<uint16_t>(bytes.size()), bytes);
    }

private:
    void write_all(const uint8_t* p, size_t n) {
        while (n > 0) {
            // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the board into an error return where SIGPIPE would end the test; the
            // caller notices at its next receive.
            ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
            if (w <= 0) return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    bool read_all(uint8_t* p, size_t n, int wait_ms) {
        // One deadline covers all n bytes, however many pieces they arrive in.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (n > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            // Zero milliseconds left still polls once, so data that is already there can be read
            // with a wait of 0.
            if (left < 0) return false;
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
            ssize_t r = recv(fd_, p, n, 0);
            // A read of 0 bytes is the peer's orderly close. A timeout leaves closed_ false, which
            // is how callers tell the two apart.
            if (r == 0) {
                closed_ = true;
                return false;
            }
            if (r < 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
    uint32_t next_tag_ = 1;
    bool closed_ = false;
    // Frames read while waiting for another tag, oldest first; receive hands them out before it
    // reads the socket.
    std::vector<Frame> stash_;
};

// Text lines to the control channel.
class Control {
public:
    explicit Control(const std::string& path) : fd_(connect_unix(path)) {}
    ~Control() {
        if (fd_ >= 0) close(fd_);
    }
    // Sends one line and returns the answer without its newline. A connection that ends before the
    // newline also gives "timeout", and the part already read is dropped.
    std::string ask(const std::string& line) {
        std::string l = line + "\n";
        (void)!::send(fd_, l.data(), l.size(), MSG_NOSIGNAL);
        std::string answer;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            // Reading byte by byte stops exactly at the newline, so nothing of a following line is
            // swallowed.
            if (recv(fd_, &c, 1, 0) != 1) break;
            if (c == '\n') return answer;
            answer += c;
        }
        return "timeout";
    }
    // The value of "get NAME" without its "ok ".
    std::string get(const std::string& name) {
        std::string a = ask("get " + name);
        // rfind from position 0 is a prefix test: "ok 2" gives "2", and an answer without the
        // prefix is returned whole so that a failed check shows it.
        return a.rfind("ok ", 0) == 0 ? a.substr(3) : a;
    }

private:
    int fd_ = -1;
};

} // namespace wire
