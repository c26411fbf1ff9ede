#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace plat {
namespace {

// The kernel's table writes an IPv4 address as the 32-bit word in host
// order, in hexadecimal; an IPv6 address as four such words.
std::string table_address(const sockaddr_storage& a, bool six) {
    char buf[64];
    if (!six) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        std::snprintf(buf, sizeof buf, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
        return buf;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t w[4];
    static_assert(sizeof w == sizeof in6.sin6_addr);
    std::memcpy(w, &in6.sin6_addr, sizeof w);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3],
                  ntohs(in6.sin6_port));
    return buf;
}

bool find_owner(const char* table, const std::string& local, const std::string& remote,
                uint32_t& uid) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // sl local rem st tx:rx tr:tm retrnsmt uid ...
        char sl[32], loc[80], rem[80], st[8], txrx[40], trtm[40], retr[16];
        unsigned owner = 0;
        if (std::sscanf(line.c_str(), "%31s %79s %79s %7s %39s %39s %15s %u", sl, loc, rem, st,
                        txrx, trtm, retr, &owner) != 8)
            continue;
        if (local == loc && remote == rem) {
            uid = owner;
            return true;
        }
    }
    return false;
}

} // namespace

bool socket_peer_owner(Socket s, uint32_t& uid) {
    sockaddr_storage mine{}, peer{};
    socklen_t ml = sizeof mine, pl = sizeof peer;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&mine), &ml) != 0 ||
        getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return false;
    if (mine.ss_family != peer.ss_family) return false;
    const bool six = mine.ss_family == AF_INET6;
    if (!six && mine.ss_family != AF_INET) return false;
    // The peer's entry has the two end points the other way round.
    return find_owner(six ? "/proc/net/tcp6" : "/proc/net/tcp", table_address(peer, six),
                      table_address(mine, six), uid);
}

uint32_t current_user_id() noexcept {
    return static_cast<uint32_t>(geteuid());
}

} // namespace plat
