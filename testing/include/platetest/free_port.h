#pragma once
// A loopback TCP port that nothing listens on at the moment, for a test's
// server (0 when none could be had).
#include <cstdint>

#include "platform/socket.h"

namespace platetest {

inline uint16_t FreePort() {
    plat::SocketsVersion granted{};
    (void)plat::sockets_startup(2, 0, granted);
    const plat::Socket s = plat::socket_tcp();
    uint16_t port = 0;
    if (plat::socket_bind(s, "127.0.0.1", 0)) (void)plat::socket_local_port(s, port);
    plat::socket_close(s);
    return port;
}

} // namespace platetest
