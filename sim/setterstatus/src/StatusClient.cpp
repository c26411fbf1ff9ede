/*
 * A blocking viewer connection built on one socket and one receiver. Next drives the reading: it
 * takes a frame from the receiver if one is held, and otherwise lets ReceiveBytes add more bytes
 * and tries again. Connect must succeed before anything is sent or read.
 */
#include "StatusClient.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/error.h"

using KxErrors::KxErrorT;

bool StatusClientC::Connect(uint16_t port) {
    Close();
    plat::SocketsVersion granted{};
    (void)plat::sockets_startup(2, 0, granted);
    m_Socket = plat::socket_tcp();
    if (m_Socket == plat::kInvalidSocket) return false;
    if (!plat::socket_connect(m_Socket, 0x7F000001u, port)) {
        Close();
        return false;
    }
    return true;
}

void StatusClientC::Close() {
    if (m_Socket != plat::kInvalidSocket) {
        plat::socket_shutdown(m_Socket, 2);
        plat::socket_close(m_Socket);
    }
    m_Socket = plat::kInvalidSocket;
    // Bytes left from the old connection must go, or half a frame would be joined to the first
    // frame of the next one.
    m_Receiver.Clear();
}

bool StatusClientC::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    // A send may take only part of the bytes, so the rest is offered again from where it stopped.
    while (sent < bytes.size()) {
        const long n = plat::socket_send(m_Socket, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

KxErrorT StatusClientC::SendText(const char* text) {
    return SendRaw(text) ? KxErrors::e_NoError : KxErrors::KxOSErrorCode();
}

KxErrorT StatusClientC::ReceiveBytes(ReceiverC& receiver, std::size_t limit) {
    if (m_Socket == plat::kInvalidSocket) return KxErrors::e_NullObjectProvided;
    const int ready = plat::socket_wait_readable(m_Socket, 50);
    if (ready == 0) return KxErrors::e_NoError;
    if (ready < 0) return KxErrors::KxOSErrorCode();
    char buffer[4096];
    const long n = plat::socket_recv(m_Socket, buffer, std::min(limit, sizeof(buffer)));
    // An orderly close sets no system error, so the reset code is supplied here.
    if (n == 0) return KxErrors::KxOSErrorCode(plat::kWsaEConnReset);
    if (n < 0) return KxErrors::KxOSErrorCode();
    return receiver.Append(buffer, static_cast<std::size_t>(n));
}

// Held frames are returned before the clock is looked at, so with `ms` 0 a buffered message still
// arrives but the socket is not read. Each wait lasts up to 50 ms and may overrun the deadline:
// with 120, silent waits end near 50, 100 and 150, and then 258 is returned.
KxErrorT StatusClientC::Next(KxCommMsgC& message, uint32_t ms) {
    const uint64_t end = plat::tick_count64() + ms;
    for (;;) {
        bool got = false;
        if (const KxErrorT r = m_Receiver.ProcessResidue(message, got)) return r;
        if (got) return KxErrors::e_NoError;
        if (plat::tick_count64() >= end) return static_cast<KxErrorT>(258);
        if (const KxErrorT r = ReceiveBytes(m_Receiver, 4096)) return r;
    }
}
