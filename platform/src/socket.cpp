/*
 * Wraps IPv4 TCP sockets and name lookup in calls that report failure through the last error, with
 * errno translated to the kWsa codes. Numeric addresses and ports cross this interface in host
 * byte order and are swapped only where a sockaddr_in is filled or read. Blocking calls such as
 * accept, send, receive and poll are repeated when a signal interrupts them. A client goes from
 * socket_tcp() to socket_connect(), a server through bind, listen and accept, and the caller
 * closes each socket it was given.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace plat {
namespace {

uint32_t fail_errno() {
    // errno has to be read before anything else runs, so this must directly follow the failing
    // call.
    const uint32_t code = socket_error_from_errno(errno);
    set_last_error(code);
    return code;
}

sockaddr_in make_address(uint32_t host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

} // namespace

uint32_t socket_error_from_errno(int err) noexcept {
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return kWsaEIntr;
    case EBADF:
        return kWsaENotSock;
    case ENOTSOCK:
        return kWsaENotSock;
    case EACCES:
    case EPERM:
        return kWsaEAcces;
    case EFAULT:
        return kWsaEFault;
    case EINVAL:
        return kWsaEInval;
    case EMFILE:
    case ENFILE:
        return kWsaEMfile;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a second case for it would not
    // compile.
    case EAGAIN:
        return kWsaEWouldBlock;
    case EINPROGRESS:
        return kWsaEInProgress;
    case EALREADY:
        return kWsaEAlready;
    case EMSGSIZE:
        return kWsaEMsgSize;
    case EADDRINUSE:
        return kWsaEAddrInUse;
    case EADDRNOTAVAIL:
        return kWsaEAddrNotAvail;
    case ENETDOWN:
        return kWsaENetDown;
    case ENETUNREACH:
        return kWsaENetUnreach;
    case ECONNABORTED:
        return kWsaEConnAborted;
    case ECONNRESET:
    // With signals suppressed in socket_send(), writing to a broken connection shows up as EPIPE,
    // and callers see it as a reset.
    case EPIPE:
        return kWsaEConnReset;
    case ENOBUFS:
    case ENOMEM:
        return kWsaENoBufs;
    case EISCONN:
        return kWsaEIsConn;
    case ENOTCONN:
        return kWsaENotConn;
    case ESHUTDOWN:
        return kWsaEShutdown;
    case ETIMEDOUT:
        return kWsaETimedOut;
    case ECONNREFUSED:
        return kWsaEConnRefused;
    case EHOSTUNREACH:
        return kWsaEHostUnreach;
    default:
        // Codes without a socket meaning use the general errno translation.
        return from_errno(err);
    }
}

uint32_t sockets_startup(uint8_t major, uint8_t minor, SocketsVersion& granted) {
    if (major == 0) {
        set_last_error(kWsaEInval);
        return kWsaEInval;
    }
    // A major version above 2 is lowered to 2.2, so a request for 3.0 is granted 2.2, while 1.1 is
    // granted as asked. A major of 0 is refused above and leaves granted untouched.
    granted.major = major > 2 ? 2 : major;
    granted.minor = major > 2 ? 2 : minor;
    set_last_error(0);
    return 0;
}

Socket socket_tcp() {
    // Close-on-exec keeps a program started later from inheriting the socket and holding the
    // connection open.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        fail_errno();
        return kInvalidSocket;
    }
    return s;
}

bool socket_close(Socket s) {
    // Not repeated on EINTR, unlike the calls below: Linux has released the descriptor by then,
    // and a second close could hit a new file with the same number.
    if (::close(s) != 0) {
        fail_errno();
        return false;
    }
    return true;
}

bool socket_shutdown(Socket s, int how) {
    // 0 ends receiving, 1 ends sending, and any other value ends both.
    const int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(s, h) != 0) {
        fail_errno();
        return false;
    }
    return true;
}

bool socket_bind(Socket s, const std::string& address, uint16_t port) {
    in_addr addr{};
    // Accepts dotted IPv4 text only; a host name fails here, as no lookup is done.
    if (inet_pton(AF_INET, address.c_str(), &addr) != 1) {
        set_last_error(kWsaEAddrNotAvail);
        return false;
    }
    // inet_pton() yields network order, so it is turned back first because make_address() swaps it
    // again.
    sockaddr_in a = make_address(ntohl(addr.s_addr), port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fail_errno();
        return false;
    }
    return true;
}

bool socket_listen(Socket s, int backlog) {
    if (::listen(s, backlog) != 0) {
        fail_errno();
        return false;
    }
    return true;
}

Socket socket_accept(Socket s) {
    int c;
    do {
        // The accepted socket does not take over the listener's close-on-exec flag, so it is asked
        // for again.
        c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        fail_errno();
        return kInvalidSocket;
    }
    return c;
}

bool socket_connect(Socket s, uint32_t host, uint16_t port) {
    sockaddr_in a = make_address(host, port);
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        fail_errno();
        return false;
    }
    return true;
}

bool resolve_host(const std::string& name, uint32_t& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo() from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        set_last_error(rc == EAI_AGAIN    ? kWsaTryAgain
                       : rc == EAI_NODATA ? kWsaNoData
                                          : kWsaHostNotFound);
        return false;
    }
    // Only the first address is used, and it is copied out before the list is freed. On failure
    // host keeps its old value.
    host = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

bool host_name_of(uint32_t host, std::string& name) {
    sockaddr_in a = make_address(host, 0);
    char buf[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the dotted number would come
    // back as if it were a name.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, buf, sizeof buf, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        set_last_error(kWsaHostNotFound);
        return false;
    }
    name = buf;
    return true;
}

bool socket_peer(Socket s, uint32_t& host, uint16_t& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail_errno();
        return false;
    }
    host = ntohl(a.sin_addr.s_addr);
    port = ntohs(a.sin_port);
    return true;
}

bool socket_local_address(Socket s, uint32_t& host, uint16_t& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // After a bind to port 0 this gives the port that the kernel picked.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fail_errno();
        return false;
    }
    host = ntohl(a.sin_addr.s_addr);
    port = ntohs(a.sin_port);
    return true;
}

bool socket_local_port(Socket s, uint16_t& port) {
    uint32_t host = 0;
    return socket_local_address(s, host, port);
}

long socket_send(Socket s, const void* data, std::size_t size) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL stops a closed connection from raising SIGPIPE, which would end the process
        // by default. The result may be less than size, so a caller with more to send has to
        // continue from there.
        n = ::send(s, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail_errno();
        return -1;
    }
    return static_cast<long>(n);
}

long socket_recv(Socket s, void* data, std::size_t size, bool peek) {
    ssize_t n;
    do {
        n = ::recv(s, data, size, peek ? MSG_PEEK : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail_errno();
        return -1;
    }
    // For a nonzero size, 0 means that the peer has finished sending. With peek the bytes stay
    // queued for the next call.
    return static_cast<long>(n);
}

long socket_peek_byte(Socket s) {
    char c;
    ssize_t n;
    do {
        // MSG_DONTWAIT applies to this call alone and leaves the socket's mode as it is. The
        // result is 1 when a byte waits, 0 when the peer has finished, and -1 with kWsaEWouldBlock
        // when nothing has arrived yet.
        n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail_errno();
        return -1;
    }
    return static_cast<long>(n);
}

bool socket_set_nonblocking(Socket s, bool on) {
    const int flags = fcntl(s, F_GETFL);
    // The flags are read first and only O_NONBLOCK is changed, since F_SETFL replaces the whole
    // set.
    if (flags < 0 || fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        fail_errno();
        return false;
    }
    return true;
}

bool socket_set_nodelay(Socket s, bool on) {
    const int v = on ? 1 : 0;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        fail_errno();
        return false;
    }
    return true;
}

bool socket_get_nodelay(Socket s, bool& on) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) {
        fail_errno();
        return false;
    }
    on = v != 0;
    return true;
}

bool socket_set_reuse_address(Socket s, bool on) {
    const int v = on ? 1 : 0;
    // Has to be set before socket_bind() to have an effect on that bind.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) != 0) {
        fail_errno();
        return false;
    }
    return true;
}

bool socket_bytes_available(Socket s, unsigned long& count) {
    int n = 0;
    if (ioctl(s, FIONREAD, &n) != 0) {
        fail_errno();
        return false;
    }
    count = static_cast<unsigned long>(n);
    return true;
}

int socket_wait_readable(Socket s, uint32_t ms) {
    pollfd p{s, POLLIN, 0};
    // poll() takes a signed int, where a negative value means no limit. 0xFFFFFFFF becomes -1, and
    // 3,000,000,000 is cut to 2,147,483,647 so that it does not turn negative.
    const int timeout =
        ms == 0xFFFFFFFFu ? -1 : static_cast<int>(ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms);
    int rc;
    do {
        rc = ::poll(&p, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        fail_errno();
        return -1;
    }
    // poll() also counts a hang-up or an error as ready, so 1 means that a receive will not block,
    // not that data is there.
    return rc > 0 ? 1 : 0;
}

} // namespace plat
