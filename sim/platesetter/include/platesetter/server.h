#pragma once
// The board's two Unix sockets and its one loop.
//
// The USB socket (PATH) speaks the board side of the simulated USB wire (see
// README.md): 16-byte frame headers, HELLO first, endpoint-0 CONTROL
// transfers, BULK OUT on 0x02 and BULK IN on 0x86, CANCEL, RESET/ABORT
// ENDPOINT and RESET PORT. Several connections reach the same board.
//
// The control socket (PATH + ".ctl") takes text lines for tests: knobs,
// state queries, memory dumps and quit.
//
// Both sockets are created with mode 0600 and refuse a peer that runs as
// another user. One thread runs everything: poll, frames, board time; the
// board is never touched from elsewhere while `run` runs. `request_stop` may
// be called from a signal handler or another thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platesetter/board.h"

namespace psim {

class Server {
public:
    Server(Board& board, std::string socket_path);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates both sockets; false with the reason in `error`.
    bool start(std::string& error);
    // Serves until a stop is asked for; then answers every pending request
    // with GONE, closes the connections and removes the socket files.
    void run();
    void request_stop();

private:
    struct Connection;
    struct Pending {
        uint8_t kind = 0;
        uint64_t transfer = 0;
    };

    void accept_on(int listener, bool control);
    void read_from(Connection& c);
    void handle_frame(Connection& c, const uint8_t* header, const uint8_t* payload,
                      uint32_t length);
    void handle_control_line(Connection& c, const std::string& line);
    void reply(Connection& c, uint8_t kind, uint8_t endpoint, uint32_t tag, uint32_t value,
               const uint8_t* payload = nullptr, uint32_t length = 0);
    void deliver(const struct Completion& done);
    void answer_controls(Connection& c, uint32_t status);
    void cancel(Connection& c, uint32_t tag, uint32_t status);
    void write_to(Connection& c);
    void drop(uint64_t id);
    void shut_down();

    Board& board_;
    std::string path_;
    std::string control_path_;
    int listener_ = -1;
    int control_listener_ = -1;
    int wake_[2] = {-1, -1};
    bool stopping_ = false;
    uint64_t next_connection_ = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    // Transfer id of the board -> (connection, tag).
    std::map<uint64_t, std::pair<uint64_t, uint32_t>> transfers_;
};

} // namespace psim
