#pragma once
// Who is at the other end of a TCP connection on this machine: the user
// that owns the peer's socket, found in the kernel's table of TCP sockets
// (/proc/net/tcp and tcp6) by the connection's two end points. Servers on
// the loopback address use it to serve only their own user.
#include <cstdint>

#include "platform/socket.h"

namespace plat {

// The owner of the socket at the other end of `s`. False when the peer is
// not on this machine or its entry cannot be found (the caller then serves
// nobody).
bool socket_peer_owner(Socket s, uint32_t& uid);

// This process's effective user.
uint32_t current_user_id() noexcept;

} // namespace plat
