#pragma once
// TCP sockets in the form the system was written against: the sockets
// library's calls with its error numbering (10035 would block, 10036 in
// progress, 10038 not a socket, ...). Every call that fails returns -1 (or
// false / kInvalidSocket) and leaves its error number in last_error().
// Sends never raise SIGPIPE; a broken connection is an error number.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

using Socket = int;
constexpr Socket kInvalidSocket = -1;

enum : uint32_t {
    kWsaEIntr = 10004,
    kWsaEBadf = 10009,
    kWsaEAcces = 10013,
    kWsaEFault = 10014,
    kWsaEInval = 10022,
    kWsaEMfile = 10024,
    kWsaEWouldBlock = 10035,
    kWsaEInProgress = 10036,
    kWsaEAlready = 10037,
    kWsaENotSock = 10038,
    kWsaEMsgSize = 10040,
    kWsaEAddrInUse = 10048,
    kWsaEAddrNotAvail = 10049,
    kWsaENetDown = 10050,
    kWsaENetUnreach = 10051,
    kWsaEConnAborted = 10053,
    kWsaEConnReset = 10054,
    kWsaENoBufs = 10055,
    kWsaEIsConn = 10056,
    kWsaENotConn = 10057,
    kWsaEShutdown = 10058,
    kWsaETimedOut = 10060,
    kWsaEConnRefused = 10061,
    kWsaEHostUnreach = 10065,
    kWsaHostNotFound = 11001,
    kWsaTryAgain = 11002,
    kWsaNoData = 11004,
};

// The sockets library's version record: the version asked for is granted
// when it is 2.x or lower; the library offers 2.2.
struct SocketsVersion {
    uint8_t major = 2;
    uint8_t minor = 2;
};
// Returns 0, or an error number when no version fits.
uint32_t sockets_startup(uint8_t major, uint8_t minor, SocketsVersion& granted);

// Maps an errno value to the sockets numbering.
uint32_t socket_error_from_errno(int err) noexcept;

Socket socket_tcp();
bool socket_close(Socket s);
// how: 0 receive, 1 send, 2 both.
bool socket_shutdown(Socket s, int how);
// Binds to an IPv4 address given as text ("127.0.0.1", "0.0.0.0") and a port.
bool socket_bind(Socket s, const std::string& address, uint16_t port);
bool socket_listen(Socket s, int backlog);
// kInvalidSocket with 10035 when nothing waits on a non-blocking socket.
Socket socket_accept(Socket s);
bool socket_connect(Socket s, uint32_t ipv4_host_order, uint16_t port);
// Resolves a host name to its first IPv4 address (host byte order). False
// with 11001 (or another resolver number) when it cannot be resolved.
bool resolve_host(const std::string& name, uint32_t& ipv4_host_order);
// Reverse lookup; false when the address has no name.
bool host_name_of(uint32_t ipv4_host_order, std::string& name);
// The address and port at the other end, in host byte order.
bool socket_peer(Socket s, uint32_t& ipv4_host_order, uint16_t& port);
// The local port a socket is bound to.
bool socket_local_port(Socket s, uint16_t& port);
// The local address and port, in host byte order.
bool socket_local_address(Socket s, uint32_t& ipv4_host_order, uint16_t& port);

// Bytes sent or received, 0 when the peer closed (receive), -1 on failure.
long socket_send(Socket s, const void* data, std::size_t size);
long socket_recv(Socket s, void* data, std::size_t size, bool peek = false);
// Non-blocking peek of one byte: 1 a byte waits, 0 the peer closed, -1 with
// 10035 when nothing waits, -1 with another number on failure.
long socket_peek_byte(Socket s);

bool socket_set_nonblocking(Socket s, bool on);
bool socket_set_nodelay(Socket s, bool on);
bool socket_get_nodelay(Socket s, bool& on);
bool socket_set_reuse_address(Socket s, bool on);
// Bytes that can be read without blocking.
bool socket_bytes_available(Socket s, unsigned long& count);
// Waits until the socket can be read (or has an error/hang-up) or `ms`
// passed; 1 readable, 0 time-out, -1 failure.
int socket_wait_readable(Socket s, uint32_t ms);

} // namespace plat
