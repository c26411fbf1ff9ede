#pragma once
// Named pipes "\\.\pipe\Name" between processes of one user, in the form the
// system was written against: a server end made with a number of instances,
// client ends that connect to a free instance, a non-blocking look at what
// waits, and reads and writes with millisecond time-outs.
//
// Each pipe name has two files in runtime_subdir("pipes") (mode 0700):
//   <name>.lock  locked by the process that serves the name, for as long as
//                any of its instances is open; the probe reads only this;
//   <name>.sock  the Unix-domain stream socket that clients connect to.
// Names are matched without regard to ASCII case and escaped like presence
// names. One process serves a name; its instances share the socket, and an
// acceptor thread hands each arriving client to an instance that has none.
// A server end serves one client: a client that finds every instance taken
// is closed at once and sees 231. Both ends check the peer's credentials:
// a peer that runs as another user is closed at once (server) or refused
// with 5 (client).
//
// The bytes of one write are kept together (writes on one end are taken one
// at a time); the stream carries no boundaries of its own, so the programs'
// frames carry their own lengths.
//
// Error numbers (last_error()): 2 no server of that name, 5 the peer or the
// folder belongs to another user, 109 the other end has closed, 123 not a
// pipe name, 206 the name's socket path is too long, 231 every instance is
// taken (or the name is served by another process), 233 a server end with
// no client yet, 258 a time-out.
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

class NamedPipe {
public:
    // Makes one instance of the server end of `name`; the first instance
    // fixes the number allowed (1 to 255). Null with last error set.
    static std::unique_ptr<NamedPipe> create_server(const std::string& name,
                                                    uint32_t max_instances);
    // One attempt to connect to a free instance; waits at most
    // `answer_timeout_ms` for the server to take the connection in.
    static std::unique_ptr<NamedPipe> open_client(const std::string& name,
                                                  uint32_t answer_timeout_ms = 2000);
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    bool is_server() const;
    // A server end: a client has been taken in (it stays true after that
    // client left). A client end: always true.
    bool has_client() const;

    // Looks without taking anything out and without waiting: copies up to
    // `size` bytes into `data` (may be null with size 0) and tells how many
    // bytes wait. False with 233 (no client yet) or 109 (the other end closed
    // and nothing is left to read).
    bool peek(void* data, uint32_t size, uint32_t* copied, uint32_t* available);
    // Waits up to `timeout_ms` for at least one byte, then takes up to `size`
    // bytes of what is there. False with 258 when nothing came, 109, 233.
    bool read(void* data, uint32_t size, uint32_t& got, uint32_t timeout_ms);
    // Writes all `size` bytes unless the time-out comes first (258, with the
    // bytes written so far in `written`), or the other end closed (109).
    bool write(const void* data, uint32_t size, uint32_t& written, uint32_t timeout_ms);
    // Waits up to `timeout_ms` until there is something to read, the other
    // end has closed, or (server) a client has come. True when one of them
    // happened.
    bool wait_readable(uint32_t timeout_ms);

private:
    struct State;
    explicit NamedPipe(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// True when a process serves `name`; otherwise waits up to `timeout_ms` for
// one to appear. False with 2 (timeout_ms 0 and no server), 258 (no server
// within the time), or 123/206/5 for a name that cannot be used.
bool wait_named_pipe(const std::string& name, uint32_t timeout_ms);

// True while a process serves `name`; makes no connection, so the server
// sees nothing. False with 2 when none does (or 123/206/5 as above).
bool named_pipe_exists(const std::string& name);

// The socket path that serves `name` ("" with last error set); for
// diagnostics and tests.
std::string named_pipe_socket_path(const std::string& name);

} // namespace plat
