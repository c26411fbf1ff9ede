#pragma once
// The simulated board's control channel as its users speak it: one line
// out, one line back, over the Unix socket "<board socket>.ctl" (see the
// README: ping, get, knob, press, quit, ...). Header only, for the tests,
// tools and benchmarks that drive the board.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platesetter {

// Sends `line` to the board listening on `boardSocket` and returns its
// answer without the line end; "" when the board cannot be reached or does
// not answer within `timeoutSeconds`.
inline std::string ControlLine(const std::string& boardSocket, const std::string& line,
                               int timeoutSeconds = 10) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = boardSocket + ".ctl";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string out = line + "\n";
        if (::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                reply += c;
        }
    }
    ::close(fd);
    return reply;
}

} // namespace platesetter
